// The vectorised group sink. Table mode: every lane folds its blocks into
// its own VecTable (dense, dictionary-code or hashed keying, one kernel per
// aggregate and chunk); the finish splits the lanes' groups into hash
// partitions and merges each partition on one scoped thread. Partition mode
// (group_vec_part.h) buffers rows by partition instead. The group route
// (pipeline driver) picks between them and the row-table sink.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/group.h"
#include "exec/parallel.h"
#include "exec/program.h"
#include "exec/vectable.h"
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/mod/dispatch.h"
#include "pipeline/opcounts.h"
#include "pipeline/sinks/joinprobe.h"

namespace dravik {

// ---- template ----

// Where an aggregate's inputs come out of the merged input program: its
// first input at position `first` of the requested slots, a pair's second
// at `second` (first + 1).
struct AggInputRef {
    uint64_t first = 0;
    bool paired = false;
    uint64_t second = 0;
};
// Every aggregate's input programs merged into one, so an expression shared
// by several aggregates (or both inputs of a pair) runs once per chunk.
struct AggInputProgram {
    MergedPrograms merged;
    std::vector<AggInputRef> refs;
};
AggInputProgram agg_input_program(std::span<const AggSpec> aggs);
// The inputs of one block, one vector per requested slot.
Result<std::vector<VectorRc>> eval_agg_inputs(const AggInputProgram& p, std::span<BlockColumn> columns, uint64_t n,
                                              OpCounts& counts);

struct GroupVecSink {
    std::vector<GroupKey> keys;
    std::vector<AggSpec> aggs;
    std::vector<Kind> key_kinds;
    std::vector<Kind> input_kinds;
    std::vector<Kind> agg_kinds;  // output kinds
    std::vector<uint8_t> text_keys;
    std::vector<KernelPair> kernels;
    std::vector<double> params;  // per aggregate: its quantile level, else 0
    // Per aggregate: for a Std / Var of the same input as a Median /
    // Quantile, that aggregate (the tables fold its moments from those held
    // values at the finish); else VT_NO_AGG.
    std::vector<uint32_t> moments_from;
    AggInputProgram inputs;
    std::optional<std::pair<int64_t, int64_t>> dense;  // one Int-laned key's bounds
    std::vector<std::pair<int64_t, int64_t>> dense_keys;  // or those of several
    uint64_t partitions = 64;                           // partition mode
    // Table mode over units: lanes claim units of this many morsels (0:
    // each lane its own range of the input), each unit ended in the lane's
    // table (`vectable_end_unit`) for the merge to read in unit order.
    uint64_t unit_morsels = 0;
    std::shared_ptr<OpCounts> counts = std::make_shared<OpCounts>();
    std::shared_ptr<MemBudget> budget;
};

// Key, input and second-input kinds of a group-by over columns of these kinds.
struct GroupKinds {
    std::vector<Kind> keys;
    std::vector<Kind> inputs;
    std::vector<Kind> seconds;  // KIND_NONE's stand-in (Table) without a second input
};
Result<GroupKinds> group_kinds_for(const std::vector<Kind>& column_kinds, const std::vector<GroupKey>& keys,
                                   const std::vector<AggSpec>& aggs);
// The template, none when an aggregate has no vectorised kernel.
std::optional<GroupVecSink> group_vec_sink_new(const std::vector<GroupKey>& keys, const std::vector<AggSpec>& aggs,
                                               const GroupKinds& kinds, bool extended, uint64_t budget_bytes);

// ---- table mode ----

struct GroupVecTableState {
    VecTable table;
    std::vector<VecKeyResolver> resolvers;
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> ids;
    const GroupVecSink* sink;
    uint64_t unit = VT_ALL_UNITS;  // the unit being fed, over units
};
GroupVecTableState group_vec_new_table_state(const GroupVecSink& sink);
// Ties a fresh table's Std / Var states to the held values they fold from
// (`moments_from`); only for a table that takes rows, never one merged into.
void group_vec_fold_moments(const GroupVecSink& sink, VecTable& t);
Result<void> group_vec_push_table(GroupVecTableState& st, Block block);
// The same for a block of morsel p, over units: a block of a new unit ends
// the one before.
Result<void> group_vec_push_unit(GroupVecTableState& st, uint64_t p, Block block);
Result<std::vector<CellRef>> group_vec_finish(const GroupVecSink& sink, std::vector<GroupVecTableState> states,
                                              QueryCtx& ctx);

// A lane of the fused join-probe-and-group route: the lane's table state,
// fed by the blocks its probe produces, and the probe's part (scratch reused
// from block to block and the join chain it probes).
struct GroupVecJoinState {
    GroupVecTableState group;
    ProbeScratch probe;
    std::shared_ptr<const JoinChain> chain;
};
// The finish of the fused route: drops every lane's probe part in place and
// finishes the table states as group_vec_finish does.
Result<std::vector<CellRef>> group_vec_finish_slots(const GroupVecSink& sink, std::vector<GroupVecJoinState> states,
                                                    QueryCtx& ctx);

// The merge partition count for T groups over W workers: one per 32,768
// groups rounded up to a power of two, at least W, at most 256.
uint64_t group_vec_merge_partitions(uint64_t groups, uint64_t workers);
// Partition of a row or group hash.
inline uint64_t group_vec_partition_of(uint64_t hash, uint64_t p) {
    const uint32_t x = uint32_t(hash >> 32) & 0xffff;
    if ((p & (p - 1)) == 0) return x & (p - 1);  // the usual power-of-two count, without a division
    return p > 0xffff ? x : x % uint32_t(p);
}

struct GroupVecSinkKind {
    using Spec = GroupVecSink;
    using State = GroupVecTableState;
    using Output = std::vector<CellRef>;
    static constexpr bool ordered = true;
    static State new_state(const Spec& s) { return group_vec_new_table_state(s); }
    static Result<void> push(State& s, uint64_t, Block b) { return group_vec_push_table(s, std::move(b)); }
    static Result<Output> finish(const Spec& s, std::vector<State> states, QueryCtx& ctx) {
        return group_vec_finish(s, std::move(states), ctx);
    }
};

// Table mode over units claimed in any order: held values come out as if
// the input had been read in its order, whatever lane took which unit.
struct GroupVecUnitSinkKind : GroupVecSinkKind {
    static constexpr bool ordered = false;
    static uint64_t claim(const Spec& s) { return s.unit_morsels; }
    static Result<void> push(State& s, uint64_t p, Block b) { return group_vec_push_unit(s, p, std::move(b)); }
};
// Morsels of a unit over m morsels and n lanes: about 16 units a lane, at
// least 4 and at most 64 morsels a unit.
inline uint64_t group_vec_unit_morsels(uint64_t m, uint64_t n) {
    return std::clamp<uint64_t>(m / (std::max<uint64_t>(n, 1) * 16), 4, 64);
}

// ---- route override (tests and benches) ----

// Which group sink the route takes: Auto (its own choice), or one forced.
// DenseTable: the vectorised table over the keys' bounds where they have
// them (else hashed), on any worker count.
enum class GroupRoute : uint8_t { Auto = 0, RowTable = 1, VecTable = 2, VecPartitions = 3, DenseTable = 4 };
std::atomic<uint8_t>& group_route_override();

// Empty key and aggregate columns of their output kinds.
std::vector<CellRef> group_vec_empty_columns(const GroupVecSink& sink);
// Concatenates per-partition column lists in order, dropping empty cells.
Result<std::vector<CellRef>> group_vec_concat_parts(const GroupVecSink& sink,
                                                    std::vector<std::vector<CellRef>> parts);
// The columns of partitions 0..p-1 in order, partition q's from part(q): up to
// `workers` scoped threads each take the next partition until none is left.
// The first failed partition's error is returned.
template <class Part>
Result<std::vector<CellRef>> group_vec_merge_parts(const GroupVecSink& sink, uint64_t p, uint64_t workers,
                                                   Part&& part) {
    std::vector<Result<std::vector<CellRef>>> results(p, std::vector<CellRef>{});
    std::atomic<uint64_t> next{0};
    auto body = [&](uint64_t) {
        for (;;) {
            const uint64_t q = next.fetch_add(1, std::memory_order_relaxed);
            if (q >= p) return;
            results[q] = part(q);
        }
    };
    const uint64_t threads = std::min(p, workers);
    if (threads <= 1) body(0);
    else detail::run_chunk_threads(threads, body);
    std::vector<std::vector<CellRef>> parts = DV_TRY(detail::values_or_first_error(std::move(results)));
    return group_vec_concat_parts(sink, std::move(parts));
}


// ---- route ----


inline constexpr uint64_t DENSE_KEY_SPAN = 8388608;
inline constexpr uint64_t GROUP_SAMPLE_MORSELS = 12;
inline constexpr double GROUP_ESTIMATE_LARGE = 1000000;
inline constexpr uint64_t GROUP_RANGE_SMALL = 20000;
// Held values over a dense range go to partitions on several workers when
// range * workers passes this share of the rows.
inline constexpr uint64_t HELD_DENSE_SHARE = 8;

struct GroupEstimate {
    bool decision = false;  // many groups
    bool known = false;
    double estimate = 0;
    uint64_t sampled_rows = 0;
};
// How many distinct keys the segment will make: from the columns' distinct
// estimates, a morsel range shortcut, or a hash count over sampled morsels.
// Never fails: an error gives no decision.
GroupEstimate estimate_group_count(Source& source, BlockStages& stages, const std::vector<GroupKey>& keys);
// The partition count of the partitioned route for an estimate over morsels.
uint64_t group_partition_count(const GroupEstimate& g, uint64_t morsels);
// The dense bounds of one Int-laned key read straight from a source column
// whose range spans fewer than DENSE_KEY_SPAN values; none otherwise.
std::optional<std::pair<int64_t, int64_t>> group_dense_range(Source& source, bool map_steps,
                                                             const std::vector<GroupKey>& keys,
                                                             const std::vector<Kind>& key_kinds);
// The bounds of 2 to 4 plain Int-laned keys whose spans (a null each
// included) multiply to at most VT_DENSE_KEYS_SPAN; empty otherwise.
std::vector<std::pair<int64_t, int64_t>> group_dense_key_ranges(Source& source, bool map_steps,
                                                                const std::vector<GroupKey>& keys,
                                                                const std::vector<Kind>& key_kinds);
// The column a one-instruction column-read program reads.
std::optional<uint64_t> plain_key_column(const Program& p);

// The grouped-aggregate run: a forced route, or dense range, many groups
// (partitions), vectorised table or row table, in that order.
Result<SegmentOutput> group_vec_route(SegmentRun& run, const Breaker::GroupAgg& group);
Result<SegmentOutput> group_vec_table_segment(SegmentRun& run, const Breaker::GroupAgg& group,
                                              std::optional<std::pair<int64_t, int64_t>> dense,
                                              std::vector<std::pair<int64_t, int64_t>> dense_keys = {});

}  // namespace dravik
