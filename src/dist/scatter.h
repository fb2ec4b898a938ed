// Scatter-gather: one logical plan run on several workers at once, the
// partial results merged here. Planning (scatter.cpp) finds the cut, a
// grouped or global aggregation under nothing but sorts, slices and selects,
// and divides its input into row slices of one dominant native table or key
// partitions of an Int-keyed join. The aggregates are split into partials,
// one encoded worker plan per division is run by one thread per worker, and a
// local plan merges the replies (merge.cpp). The error Type anywhere means
// "run the whole query locally".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "dist/wire.h"
#include "pipeline/mod/ctx.h"
#include "plan/plan.h"

namespace dravik {

// ---- planning ----

// The cut node and the Sort, Slice and Select nodes above it, root first.
struct Cut {
    const Plan* node = nullptr;
    std::vector<const Plan*> stack;
};
std::optional<Cut> find_cut(const Plan& plan);

struct DominantScan {
    const Plan* scan = nullptr;
    uint64_t rows = 0;
};
// The native scan holding at least eight ninths of the plan's native rows,
// reached from the root through row-wise nodes only.
std::optional<DominantScan> dominant_native_scan(const Plan& plan);
uint64_t total_native_rows(const Plan& plan);
// The Int-keyed inner or semi join under row-wise nodes, or null.
const Plan* find_shuffle_join(const Plan& plan);
bool join_key_is_int(const Plan& side, const std::string& key);

// A copy of the plan with the scan wrapped in a Slice.
KernelResult<Plan> slice_scan_plan(const Plan& plan, const Plan* scan, uint64_t offset, uint64_t len);
// A copy of the plan whose join keeps partition i of n on both sides.
KernelResult<Plan> shuffle_joins(const Plan& plan, const Plan* join, uint64_t i, uint64_t n);
// ((key % n) + n) % n == i
KernelResult<Expr> partition_predicate(uint64_t n, uint64_t i, const std::string& key);
// The row slices of a dominant table of R rows for w workers: (offset, len).
std::vector<std::pair<uint64_t, uint64_t>> slice_ranges(uint64_t rows, uint64_t workers);
// The sub-plans of the cut node's input, one per task; Type when it does not divide.
Result<std::vector<Plan>> divide_input(const Plan& input, uint64_t workers);

// ---- partial aggregates and merge ----

// "__p{i}_{tag}"
std::string partial_name(size_t i, std::string_view tag);

struct AggSplit {
    std::vector<Expr> partials;  // worker aggregates, aliased to partial names
    std::vector<Expr> merges;    // grouped merge aggregates, same names
    Expr final_grouped;          // over the merged partial columns
    Expr final_global;           // aggregates over the partial columns
};
// Nothing when the aggregate cannot be split (First, Last, Std, Median,
// NUnique, Quantile, a pair aggregate, a window inside its input).
std::optional<AggSplit> split_aggregate(const Expr& agg, size_t i);
KernelResult<Expr> variance_from_sums(Expr s, Expr ss, Expr n);

// The split of every aggregate of a cut node and its merge keys.
struct CutSplit {
    bool grouped = false;
    std::vector<Expr> keys;        // the cut's own keys (grouped)
    std::vector<Expr> merge_keys;  // Col of each key's output name
    std::vector<AggSplit> aggs;
};
Result<CutSplit> split_cut(const Plan& cut);
// The worker plan of one sub-plan.
Result<Plan> worker_plan(const CutSplit& split, Plan sub);
// The local plan over the replies (in task order) that gives the cut's
// result, with the stacked nodes applied again.
Result<Plan> merge_plan(const CutSplit& split, const Cut& cut, std::vector<CellRef> replies);

// ---- worker phase ----

// One thread per address; replies in task order, Cancelled, or Type when
// some task found no worker.
Result<std::vector<CellRef>> run_tasks_on_workers(const std::vector<std::string>& addrs,
                                                  const std::vector<WireBuf>& tasks, QueryCtx& ctx);

Result<CellRef> distribute_plan(const Plan& plan, const std::vector<std::string>& addrs, QueryCtx& ctx);
// The engine side of `collect_distributed`: a stored error as it is; the
// distributed result; or, on Type, a local run under the same record.
Result<CellRef> collect_distributed(LazyPlan plan, const std::vector<std::string>& addrs, QueryCtx& ctx);

}  // namespace dravik
