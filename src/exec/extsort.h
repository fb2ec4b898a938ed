// The external sort: a resident table too large for the memory budget is cut
// into budget-sized runs; each run's keys and input row numbers are sorted
// and kept as a run table in a private spill directory, then the runs are
// merged and every output column is gathered from the resident table in
// chunks of 2048 rows for a receiver. Run tables reach storage through a
// `SpillRunIo` (native tables on disk unless a test gives its own); the spill
// directory is removed on every outcome.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/sort.h"
#include "exec/spill.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

// Bytes per row the sort reckons: 1 per Bool, 16 per Str and 8 per other column, at least 1.
uint64_t extsort_row_width(std::span<const CellRef> columns);

// What a run holds per row while it is sorted: the 64-bit codes and the radix
// sort's two buffers of (code, row) pairs, then its order; a key the codes
// cannot carry is held decoded instead, at about 8 bytes per row.
inline constexpr uint64_t EXTSORT_RUN_ORDER_BYTES = 40;
inline constexpr uint64_t EXTSORT_RUN_KEY_BYTES = 8;
// Bytes per row a run is sized by: the row width, or what the run holds while
// it is sorted when that is more. A run has at most budget / this many rows.
uint64_t extsort_run_row_bytes(std::span<const CellRef> columns, uint64_t keys);

// Sorts the columns' rows by the key columns and hands the sorted rows to the
// sink in chunks of 2048 rows (the last shorter); nothing reaches the sink for n = 0.
Result<void> extsort(std::span<const CellRef> columns, std::span<const uint64_t> key_positions,
                     std::span<const uint8_t> descending, uint64_t n, QueryCtx& ctx, SortOutputSink& sink,
                     const SpillRunIo& io = native_spill_io());

// The key columns of one run, taken at the run's rows, in key form.
Result<std::vector<SortKeyColumn>> run_sort_keys(std::span<const CellRef> columns,
                                                 std::span<const uint64_t> key_positions,
                                                 std::span<const uint64_t> rows);
// One key's value order between a row of one accessor and a row of another.
int8_t extsort_compare_keys(const SortKeyColumn& a, uint64_t row_a, const SortKeyColumn& b, uint64_t row_b);

}  // namespace dravik
