// The global-aggregate sink: aggregates without keys, one output row. Every
// lane folds its blocks into a keyless RowTable (exec/rowtable.h) holding the
// single group; the common aggregates (count, sums, mean, extremes) reduce a
// whole block to one partial - on the source's block cell with a whole-column
// kernel, or from the evaluated vector - and everything else goes row by row
// through the row table's vector update. The finish combines the lanes'
// tables in lane order (lanes take contiguous morsel ranges, so First, Last
// and value lists follow the input) and emits the row, or what every
// aggregate yields over no input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "exec/rowtable.h"
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/opcounts.h"
#include "pipeline/predicate.h"
#include "pipeline/sinks/joinprobe.h"

namespace dravik {

struct SegmentRun;
struct SegmentOutput;

// ---- shared template ----

struct GlobalAggSink {
    std::vector<AggSpec> aggs;
    std::vector<Kind> input_kinds;  // one per aggregate
    RowLayout layout;               // no keys, one slot per aggregate
    std::shared_ptr<OpCounts> counts = std::make_shared<OpCounts>();
    std::shared_ptr<MemBudget> budget;
    // The filter's conjuncts when the sink applies them itself: every
    // aggregate counts one column, and a block whose counted columns have
    // no null is only counted, its kept rows never listed.
    std::vector<Program> conjuncts = {};
    // The same conjuncts made ready for counting, when they all compare a
    // column with a numeric literal: a block of plain cells is then counted
    // without the general evaluator's per-block bookkeeping.
    std::optional<CountedConjuncts> counted = std::nullopt;
};
// None when some aggregate has no row-table slot for its input kind.
std::optional<GlobalAggSink> globalagg_sink_new(std::vector<AggSpec> aggs, std::vector<Kind> input_kinds,
                                                uint64_t budget_bytes);
// The same with the query's budget when some aggregate keeps a side state (a
// distinct set, a value list) that grows with the rows, or when a budget is
// set for the query or preset for the host; otherwise each lane holds one
// fixed row, which no budget bounds, and the host's budget (read from system
// files on every call, a tenth of a millisecond) is not computed.
std::optional<GlobalAggSink> globalagg_sink_new(std::vector<AggSpec> aggs, std::vector<Kind> input_kinds,
                                                const QueryCtx& ctx);
// The template over a segment whose columns have these kinds: input kinds
// from one-row null probes, the budget from the query.
Result<GlobalAggSink> globalagg_sink_for(const std::vector<Kind>& column_kinds, const std::vector<AggSpec>& aggs,
                                         const QueryCtx& ctx);

// Whether every aggregate is a count of one column read as it is.
bool globalagg_counts_columns(const std::vector<AggSpec>& aggs, const RowLayout& layout);

// ---- per-lane state ----

struct GlobalAggState {
    RowTable table;
    std::vector<uint8_t> text_flags;  // per aggregate: the slot takes strings
    std::vector<uint64_t> handles;    // every entry the single row
    std::vector<double> scratch;      // a block's values for its moments
    const GlobalAggSink* sink;
    // The single row's handle once inserted (a block's fold looks it up once).
    uint64_t row = NO_ROW;
    static constexpr uint64_t NO_ROW = ~uint64_t(0);
    // Per aggregate: full plain Int or Float blocks whose sums wait to be
    // taken four at a time, side by side (added to the slot in block order
    // before any other update).
    std::vector<std::vector<CellRef>> waiting_sums = {};
    // Blocks counted through `counted`: their kept rows and the column groups
    // answered in place, added to the row and the counters at the finish.
    bool counted_any = false;
    uint64_t counted_rows = 0, counted_encoded = 0;
};
GlobalAggState globalagg_new_state(const GlobalAggSink& sink);

// ---- push ----

// Folds one block into the lane's single row; a pending selection is
// applied first.
Result<void> globalagg_push(GlobalAggState& state, Block block);

// ---- finish ----

// One one-row column per aggregate.
// Cancelled when the context (none when null) is cancelled between lanes.
Result<std::vector<CellRef>> globalagg_finish(const GlobalAggSink& sink, std::vector<GlobalAggState> states,
                                              const QueryCtx* ctx = nullptr);

// A lane of the fused join-probe-and-aggregate route: the aggregate state,
// fed by the blocks its probe produces, and the probe's part (scratch reused
// from block to block and the join chain it probes).
struct GlobalAggJoinState {
    GlobalAggState agg;
    ProbeScratch probe;
    std::shared_ptr<const JoinChain> chain;
};
// The finish of the fused route: drops every lane's probe part and finishes
// the aggregate states as globalagg_finish does.
Result<std::vector<CellRef>> globalagg_finish_slots(const GlobalAggSink& sink, std::vector<GlobalAggJoinState> states);

struct GlobalAggSinkKind {
    using Spec = GlobalAggSink;
    using State = GlobalAggState;
    using Output = std::vector<CellRef>;
    static constexpr bool ordered = true;
    static State new_state(const Spec& s) { return globalagg_new_state(s); }
    static Result<void> push(State& s, uint64_t, Block b) { return globalagg_push(s, std::move(b)); }
    static Result<Output> finish(const Spec& s, std::vector<State> states, QueryCtx& ctx) {
        return globalagg_finish(s, std::move(states), &ctx);
    }
};

// The segment closed by a global aggregate: the parallel run, then the
// stage's post projection over the one-row result.
Result<SegmentOutput> globalagg_segment(SegmentRun& run, const std::vector<AggSpec>& aggs,
                                        const std::optional<std::vector<std::pair<std::string, Program>>>& post);

}  // namespace dravik
