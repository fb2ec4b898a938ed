// Column permutation: reorders a column by a sorted row order. Large
// fixed-width columns (text whose blocks all hold Sym8 keys among them)
// stream their input in row order and scatter each value through the
// inverse permutation into at most 256 buckets of consecutive output
// positions; other text, tables, small columns and partial orders gather
// with `take`. The table sort runs one task per column, chunks of tasks on
// scoped threads; a task may use further threads of its own, which split its
// decode, its pair pass and its buckets (or, for text, its output rows).
// Also the row-range fan-out, the threaded whole-column decode that the sort
// phases share, and the threaded column build from whole lane arrays that the
// window routes use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/parallel.h"
#include "runtime/raw_vector.h"

namespace dravik {

inline constexpr uint64_t PERMUTE_SCATTER_MIN_BYTES = 1048576;
inline constexpr uint64_t PERMUTE_MAX_BUCKETS = 256;

// Threads one sort phase over n rows uses: `workers` from PARALLEL_MIN_ROWS
// rows on, else 1.
uint64_t sort_phase_threads(uint64_t n, uint64_t workers);

// Runs fn(part, lo, hi) over the split_balanced(n, parts) consecutive ranges
// of 0..n, each on its own scoped thread (on the calling thread when there is
// one range). Returns the number of ranges.
template <class Fn>
uint64_t for_each_range(uint64_t n, uint64_t parts, Fn&& fn) {
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> ranges;
    uint64_t at = 0;
    for (uint64_t s : split_balanced(n, parts)) ranges.emplace_back(ranges.size(), at, at + s), at += s;
    const uint64_t count = ranges.size();
    if (count == 1) {
        fn(uint64_t(0), uint64_t(0), n);
        return 1;
    }
    (void)scoped_map(std::move(ranges), count, [&fn](std::tuple<uint64_t, uint64_t, uint64_t> r) {
        fn(std::get<0>(r), std::get<1>(r), std::get<2>(r));
        return uint8_t(0);
    });
    return count;
}

// The values and validity bytes (1 = valid) of every row of an Int-like,
// Float or Bool column, written to values[0..lanes) and valid[0..lanes); the
// column's leaves are cut into `threads` parts decoded on scoped threads.
// Returns whether every row is valid.
bool decode_lanes_into(const Cell* col, int64_t* values, uint8_t* valid, uint64_t threads);
bool decode_lanes_into(const Cell* col, double* values, uint8_t* valid, uint64_t threads);
bool decode_lanes_into(const Cell* col, uint8_t* values, uint8_t* valid, uint64_t threads);

// The sorted row order and, when it covers every row, its inverse.
struct SortPermutation {
    RawVector<uint64_t> order;
    RawVector<uint32_t> inverse;
};
// Builds the inverse when the order has exactly n > 0 entries and n < 2^32,
// on `threads` scoped threads from PARALLEL_MIN_ROWS rows.
std::shared_ptr<const SortPermutation> sort_permutation_new(RawVector<uint64_t> order, uint64_t n,
                                                             uint64_t threads = 1);

struct PermuteHint {
    bool from_radix = false;
    uint64_t distinct = 0;
    // Threads one column's permutation may use (the table sort hands each
    // column its share of the workers).
    uint64_t threads = 1;
    // The query's cancel flag (none when null), looked at before each column
    // and each range of a text gather.
    const std::atomic<uint8_t>* cancel = nullptr;
};

// Rows from which a text column of view blocks or of codes is gathered in
// ranges of output rows on scoped threads, the cancel flag looked at before
// each range; a range holds at most PERMUTE_STR_RANGE_ROWS rows.
inline constexpr uint64_t PERMUTE_PARALLEL_STR_MIN_ROWS = 262144;
inline constexpr uint64_t PERMUTE_STR_RANGE_ROWS = 131072;

struct ColumnTask {
    CellRef column;
    std::shared_ptr<const SortPermutation> perm;
    // Threads of this column when not 0 (else the hint's).
    uint64_t threads = 0;
};

// Bucket shift s (bucket width 2^s) and bucket count for n rows of a column
// whose values take 8 bytes (16 at least) or 1 byte (Bool, 19 at least).
struct PermuteBuckets {
    uint32_t shift;
    uint64_t count;
};
PermuteBuckets permute_buckets(uint64_t n, bool bool_values, const PermuteHint& hint);
// Whether a column of that kind, form and lane count scatters under the permutation.
bool permute_scatters(const Cell* column, const SortPermutation& perm);

// The column one builder fed values[0..n) with their validity bytes (null:
// every row valid) would finish, its stretches of whole blocks built on
// `threads` scoped threads from PARALLEL_MIN_ROWS rows.
CellRef int_column_of_lanes(Kind kind, const int64_t* values, const uint8_t* valid, uint64_t n, uint64_t threads);
CellRef float_column_of_lanes(const double* values, const uint8_t* valid, uint64_t n, uint64_t threads);

Result<CellRef> permute_column(ColumnTask task, const PermuteHint& hint);
// Runs permute_column over the tasks in order; stops at the first error, or
// with Cancelled when the hint's cancel flag is seen before a column.
Result<std::vector<CellRef>> permute_columns_thread(std::vector<ColumnTask> tasks, const PermuteHint& hint);

}  // namespace dravik
