// The equi-join entry: `hash_join` estimates the memory an in-memory join of
// two resident inputs needs; within the query's budget it runs
// `join_in_memory` once, over it a grace join that spills both sides' row
// numbers into 32 hash partitions and joins them one by one. The pairs and
// output, which nothing spills, are counted against the host memory budget
// as they grow; going over is the Memory error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/join/kernels.h"
#include "exec/spill.h"
#include "pipeline/mod/ctx.h"
#include "plan/ops.h"
#include "plan/plan.h"

namespace dravik {

inline constexpr uint64_t JOIN_PARALLEL_MIN_ROWS = 65536;
inline constexpr uint64_t GRACE_PARTITIONS = 32;
inline constexpr uint64_t SPILL_FLUSH_ROWS = 4096;

// One side of a join: its columns and their names, borrowed.
struct JoinSide {
    std::span<const CellRef> columns;
    std::span<const std::string> names;
    uint64_t rows() const { return columns.empty() ? 0 : columns[0]->lanes; }
};
struct JoinOutput {
    std::vector<CellRef> columns;
    std::vector<std::string> names;
};

// The in-memory join estimate: 16 bytes per left row, 48 per right row and
// 24 per key word of every row (wrapping).
uint64_t join_memory_estimate(uint64_t left_rows, uint64_t right_rows, uint64_t key_pairs);

Result<JoinOutput> hash_join(JoinSide left, JoinSide right, std::span<const NamePair> on, JoinKind kind,
                             std::optional<uint64_t> row_limit, QueryCtx& ctx);
// The in-memory driver; `mem` counts the pairs and output.
Result<JoinOutput> join_in_memory(JoinSide left, JoinSide right, std::span<const NamePair> on, JoinKind kind,
                                  std::optional<uint64_t> row_limit, QueryCtx& ctx, JoinMemory& mem);

// ---- grace spill partitions ----

// A row's partition (0..31) is SipHash-1-3 with zero keys over, per key
// column, the value's variant index as 8 bytes little-endian and its payload
// (Int and Float bits 8 bytes, Bool 1 byte, Str its bytes and 0xff, Null
// nothing): `spill_row_hashes` without the count words.
// Splits one side by that partition into spill runs first_run + p holding the
// Int column "idx" of its row numbers, written every 4096 rows; element p is
// the run's path when one was written.
Result<std::vector<std::optional<std::string>>> spill_join_side(std::span<const CellRef> columns,
                                                                std::span<const uint64_t> key_cols,
                                                                const std::string& dir, uint64_t first_run,
                                                                QueryCtx& ctx, const SpillRunIo& io);
// The row numbers of a run; Format "join spill missing idx" without that column.
Result<std::vector<int64_t>> read_join_spill(const std::string& path, const SpillRunIo& io);
KernelResult<std::vector<CellRef>> empty_columns_like(std::span<const CellRef> columns);
KernelResult<std::vector<CellRef>> concat_join_spill_results(std::vector<std::vector<CellRef>> pieces);
// The grace route of `hash_join`, with the run store as a seam.
// Whether a grace partition of one non-text key takes its row pairs straight
// from the key-runs probe (on by default); the switch lets tests join the same
// partitions through the in-memory join's gathered output.
bool grace_pairs_route_enabled();
void set_grace_pairs_route(bool on);
// Whether such a partition of one integer-laned key joins its gathered key
// words itself (on by default) rather than through the key-runs probe.
bool grace_words_route_enabled();
void set_grace_words_route(bool on);
Result<JoinOutput> grace_join(JoinSide left, JoinSide right, std::span<const NamePair> on, JoinKind kind,
                              QueryCtx& ctx, JoinMemory& mem, const SpillRunIo& io);

}  // namespace dravik
