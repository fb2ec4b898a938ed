// Partitioned windows: `eval_over` evaluates an `Over` node's inner expression
// within each partition of the table's rows and puts the results back at
// their rows. Five routes give the same column: the aggregate broadcast
// (row chunks aggregated on scoped threads, merged by key, broadcast), the
// run-clustered route (partitions that are contiguous runs evaluated in
// place on scoped threads), the segmented route (one window function of a
// column: rows grouped by partition on scoped threads, each chunk of
// partitions evaluated by one pass of a segment kernel), direct scans with
// per-partition state, and the general gather-evaluate-scatter route.
// Partitions are numbered by first appearance, or (segmented route) grouped
// by hash bucket where no partition's lanes or errors depend on another's,
// so no result depends on hashing, chunking or worker count.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/acc.h"
#include "exec/keys.h"
#include "exec/sort.h"
#include "plan/expr.h"

namespace dravik {

struct QueryCtx;

enum class OverRoute : uint8_t { None = 0, Aggregate = 1, RunClustered = 2, Segmented = 3, Direct = 4, General = 5 };

// The column of the Over node over the table (n rows), or a KernelError.
KernelResult<CellRef> eval_over(const Expr::Over& node, const std::vector<CellRef>& columns,
                                const std::vector<std::string>& names, uint64_t rows, const QueryCtx& ctx);

// The column of `node` when all that is read of it is how its ranks compare
// with a number up to `cap`: for a rank by Ordinal or Min of a column (or a
// literal) that the segmented route takes, ranks exact up to cap and every
// later ranked row cap + 1. None when the node is not such a rank or the
// route declines (the caller then evaluates the node in full).
KernelResult<std::optional<CellRef>> eval_over_top_ranks(const Expr::Over& node, uint64_t cap,
                                                         const std::vector<CellRef>& columns,
                                                         const std::vector<std::string>& names, uint64_t rows,
                                                         const QueryCtx& ctx);

// True on the threads a route fans partitions out to: work there starts no
// threads of its own.
bool over_chunk_thread();

// Test-only: routes before `first` are skipped (None: every route is tried);
// a route that declines still falls through to the next.
void set_over_first_route(OverRoute first);
// Which route answered the latest Over evaluation of the query run with ctx.
OverRoute last_over_route(const QueryCtx& ctx);

// ---- chunk-local partition aggregation ----

// Random access of an Int-laned window input by global row, asked in
// non-decreasing row order; consecutive Delta lanes cost one code read.
struct IntCursor {
    uint64_t block = 0;
    uint64_t delta_block = ~uint64_t(0);
    uint64_t delta_lane = ~uint64_t(0);
    int64_t delta_value = 0;
};
int64_t window_int_at(IntCursor& cur, const SortKeyColumn& values, uint64_t row);

// What one chunk of rows [start, end) is given: the aggregate, the key-id
// vectors of every row, the encoded input and its kind.
struct PartitionAggTask {
    uint8_t agg = 0;
    double q = 0.0;
    const std::vector<KeyIdList>* keys = nullptr;
    const SortKeyColumn* values = nullptr;
    uint64_t start = 0, end = 0;
    Kind kind = Kind::Int;
    // Looked at every CHUNK_CANCEL_ROWS rows (none: never); once it is set
    // the chunk stops part way and its groups are not to be used.
    const std::atomic<uint8_t>* cancel = nullptr;
};
inline constexpr uint64_t CHUNK_CANCEL_ROWS = 65536;

// The chunk's partitions in order of first appearance: their keys, their
// accumulators, and the local partition number of every row.
struct ChunkGroups {
    std::vector<std::vector<KeyId>> keys;
    std::vector<Acc> accs;
    std::vector<uint32_t> gids;
};
ChunkGroups aggregate_chunk_groups(const PartitionAggTask& task);

}  // namespace dravik
