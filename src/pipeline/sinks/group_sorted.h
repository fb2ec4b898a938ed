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
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/opcounts.h"

namespace dravik {

// Aggregates whose per-group states fold run by run and join across lanes:
// Count, Sum, Mean, Std, Min and Max over int-laned or Float inputs, Corr.
bool sorted_kernels_ok(std::span<const AggSpec> aggs, std::span<const Kind> input_kinds);

// An 8-byte-at-most string as a word whose unsigned order is the bytes' order.
uint64_t sym8_word(std::string_view s);

struct SortedGroupSpec {
    GroupKey key;
    std::vector<AggSpec> aggs;
    std::vector<Kind> input_kinds;
    Kind key_kind = Kind::Int;
    std::shared_ptr<OpCounts> counts = std::make_shared<OpCounts>();
    // The query's budget, shared by the lanes (none: unbounded).
    std::shared_ptr<MemBudget> budget;
};

struct SortedGroupState {
    const SortedGroupSpec* spec = nullptr;  // shared, outlives the run
    std::vector<uint64_t> keys;  // one word per group, ascending
    AccTable accs;               // group-major accumulators
};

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
