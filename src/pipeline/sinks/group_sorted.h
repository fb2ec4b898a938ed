// The sorted-key group sink: one key column whose values arrive in
// ascending order (an int-laned key, or short text packed as 8-byte words)
// is grouped run by run without a hash table. Each lane of an ordered run
// folds its runs of equal keys into groups in key order; the finish chains
// the lanes, joining a group that continues from one lane into the next.
// Keys that descend anywhere are refused as a damaged input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/acc.h"
#include "exec/group.h"
#include "exec/rowtable.h"
#include "kernels/agg.h"
#include "kernels/walk_instances.h"
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/opcounts.h"

namespace dravik {

// Aggregates whose per-group states fold run by run and join across lanes:
// Count, Sum, Mean, Std, Min and Max over int-laned or Float inputs, Corr.
bool sorted_kernels_ok(std::span<const AggSpec> aggs, std::span<const Kind> input_kinds);

struct SortedGroupSpec {
    GroupKey key;
    std::vector<AggSpec> aggs;
    std::vector<Kind> input_kinds;
    Kind key_kind = Kind::Int;
    std::shared_ptr<OpCounts> counts = std::make_shared<OpCounts>();
    // The query's budget, shared by the lanes (none: unbounded).
    std::shared_ptr<MemBudget> budget;
};

// One aggregate's per-group states, one slot per group; the last slot is the
// open group. Std and Corr hold running moments joined by the pairwise rule.
struct FoldState {
    enum class Var : uint8_t { Count, SumInt, SumFloat, Mean, Std, Corr, MinMaxInt, MinMaxFloat };
    Var var = Var::Count;
    bool is_min = false;
    std::vector<uint64_t> counts;   // Count, Mean
    std::vector<int64_t> isums;     // SumInt
    std::vector<double> fsums;      // SumFloat, Mean
    std::vector<Moments> moments;   // Std
    std::vector<CoMoments> co;      // Corr
    std::vector<int64_t> ivals;     // MinMaxInt
    std::vector<double> fvals;      // MinMaxFloat
    std::vector<uint8_t> present;   // MinMaxInt, MinMaxFloat
    uint64_t slots() const;
};
FoldState fold_state_for(const AggSpec& a, Kind input);
void fold_new_group(FoldState& f);

struct SortedGroupState {
    const SortedGroupSpec* spec = nullptr;  // shared, outlives the run
    std::vector<uint64_t> keys;   // one word per group, ascending
    std::vector<FoldState> folds;  // one per aggregate
};

// The runs of a Sym8For key block: a lane whose symbol differs from the one
// before it (or the block's first lane) starts a run.
struct KeyRunCollector {
    Sym8LaneValidity validity;  // unused: sorted key blocks carry no nulls
    bool has_current = false;
    uint64_t current = 0;
    std::vector<uint64_t>* run_starts;
    std::vector<uint64_t>* run_keys;
};
void sorted_key_run_value(KeyRunCollector& c, uint64_t lane, uint64_t symbol);

// Member table: (instance, per-lane state, per-lane step); widths 1..64.
#define DV_SORTED_GROUP_WALKS(X) X(unpack_each_sorted_keys, KeyRunCollector, sorted_key_run_value)
#define DV_DECLARE_SORTED_GROUP_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_SORTED_GROUP_WALKS(DV_DECLARE_SORTED_GROUP_WALK)
#undef DV_DECLARE_SORTED_GROUP_WALK

// The finish seals its output columns in units of this many rows, each unit
// on its own pool lane.
inline constexpr uint64_t SORTED_UNIT_ROWS = 131072;

SortedGroupState group_sorted_new_state(const SortedGroupSpec& spec);
Result<void> group_sorted_push(SortedGroupState& s, Block block);
// Key column then one column per aggregate.
Result<std::vector<CellRef>> group_sorted_finish(const SortedGroupSpec& spec, std::vector<SortedGroupState> states,
                                                 QueryCtx& ctx);

struct SegmentRun;
struct SegmentOutput;
// The sorted-key run of a grouped segment when it applies: one plain key
// column of an int-laned or packed-text kind that the source proves
// ascending (dictionary-coded text counts as not ordered), no block stages,
// and aggregates that `sorted_kernels_ok` admits. None otherwise.
std::optional<Result<SegmentOutput>> group_sorted_route(SegmentRun& run, const std::vector<GroupKey>& keys,
                                                        const std::vector<AggSpec>& aggs);

// Sorted-key runs started so far in this process (diagnostics and tests).
uint64_t group_sorted_runs();

struct SortedGroupSinkKind {
    using Spec = SortedGroupSpec;
    using State = SortedGroupState;
    using Output = std::vector<CellRef>;
    static constexpr bool ordered = true;
    static State new_state(const Spec& spec) { return group_sorted_new_state(spec); }
    static Result<void> push(State& s, uint64_t, Block b) { return group_sorted_push(s, std::move(b)); }
    static Result<Output> finish(const Spec& spec, std::vector<State> states, QueryCtx& ctx) {
        return group_sorted_finish(spec, std::move(states), ctx);
    }
};

}  // namespace dravik
