// The row-table group sink: every lane folds its blocks into its own
// RowTable (keys packed and hashed in chunks of 4096 rows, aggregate inputs
// applied vector by vector); the finish splits every lane's rows by hash
// into one partition per lane and merges each partition on its own scoped
// thread. All tables of one query share its memory budget.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/group.h"
#include "exec/rowtable.h"
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/opcounts.h"

namespace dravik {

inline constexpr uint64_t GROUP_CHUNK_ROWS = 4096;

// ---- shared template ----

struct GroupSink {
    std::vector<GroupKey> keys;
    std::vector<AggSpec> aggs;
    RowLayout layout;
    std::vector<Kind> key_kinds;
    std::shared_ptr<OpCounts> counts = std::make_shared<OpCounts>();
    std::shared_ptr<MemBudget> budget;
};
// The template of a group-by whose keys and aggregate inputs have these kinds;
// none when some aggregate has no row-table form.
std::optional<GroupSink> group_sink_new(std::vector<GroupKey> keys, std::vector<AggSpec> aggs,
                                        std::vector<Kind> key_kinds, const std::vector<Kind>& input_kinds,
                                        uint64_t budget_bytes);

// The template for a segment whose columns have the given kinds: key and
// input kinds from one-row null probes, the budget from the query.
Result<GroupSink> group_sink_for(const std::vector<Kind>& column_kinds, const std::vector<GroupKey>& keys,
                                 const std::vector<AggSpec>& aggs, const QueryCtx& ctx);
// Key names, then aggregate names.
std::vector<std::string> group_output_names(const std::vector<GroupKey>& keys, const std::vector<AggSpec>& aggs);

// ---- per-lane state ----

struct GroupLaneState {
    RowTable table;
    std::vector<uint8_t> key_rows;
    std::vector<uint64_t> key_hashes;
    std::vector<uint64_t> probe_hashes;
    std::vector<uint8_t> text_flags;  // per aggregate: the slot takes strings
    std::vector<uint64_t> handles;
    const GroupSink* sink;
};
GroupLaneState group_new_state(const GroupSink& sink);

// ---- push ----

Result<void> group_push(GroupLaneState& state, Block block);

// ---- finish ----

// Key columns then aggregate columns.
// The lanes' tables merged partition by partition; Cancelled when the
// context (none when null) is cancelled while they merge.
Result<std::vector<CellRef>> group_finish(const GroupSink& sink, std::vector<GroupLaneState> states,
                                          const QueryCtx* ctx = nullptr);

// Lanes take contiguous morsel ranges, so merging the lanes in order sees the
// input in order: First, Last and the value lists follow the input.
struct GroupSinkKind {
    using Spec = GroupSink;
    using State = GroupLaneState;
    using Output = std::vector<CellRef>;
    static constexpr bool ordered = true;
    static State new_state(const Spec& s) { return group_new_state(s); }
    static Result<void> push(State& s, uint64_t, Block b) { return group_push(s, std::move(b)); }
    static Result<Output> finish(const Spec& s, std::vector<State> states, QueryCtx& ctx) {
        return group_finish(s, std::move(states), &ctx);
    }
};

}  // namespace dravik
