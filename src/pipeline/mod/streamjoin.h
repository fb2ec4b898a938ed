// Stream joins: a join whose larger input is a file scan keeps that scan (the
// probe) streaming through the pipeline and joins each of its blocks, level
// after level, against key tables built beforehand from the other inputs.
// `build_join_chain` decides whether a join plan has that shape and whether
// streaming pays, runs the build sides and builds one level per join;
// `run_stream_join` runs the probe with the join-probe sink, and
// `run_join_aggregate` fuses the probe with the group-by or global aggregate
// that follows the join, so the joined rows are never materialised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/mod/driver.h"
#include "pipeline/mod/segments.h"
#include "pipeline/mod/source.h"
#include "pipeline/mod/stages.h"
#include "pipeline/sinks/joinprobe.h"

namespace dravik {

// The probe must have at least this many rows to stream.
inline constexpr uint64_t STREAM_JOIN_MIN_PROBE_ROWS = 65536;
// Most morsels the probe estimate samples.
inline constexpr uint64_t STREAM_JOIN_SAMPLE_MORSELS = 12;
// A one-key inner build side whose largest input is at least this large (and
// has wide text) becomes two levels instead of a materialised join.
inline constexpr uint64_t DEFERRED_BUILD_MIN_BYTES = 4194304;

// One planned level: a join between the probe stream and a build plan.
struct ChainStep {
    std::vector<NamePair> keys;
    const PhysPlan* build = nullptr;  // borrowed from the query's plan
    bool probe_is_left = true;
    JoinKind kind = JoinKind::Inner;
};

// What running a build side yields: a table, or an inner one-key join of two
// sides that the chain turns into two levels without joining them.
struct BuildSide {
    struct Table {
        std::vector<std::string> names;
        std::vector<Kind> kinds;
        std::vector<CellRef> columns;
    };
    struct DeferredJoin {
        std::vector<std::string> names;  // the inner join's output schema
        std::vector<Kind> kinds;
        std::string left_key;
        std::string right_key;
        std::unique_ptr<BuildSide> left;
        std::unique_ptr<BuildSide> right;
    };
    std::variant<Table, DeferredJoin> v;
};

// One level as laid out: the build side's cells, its (build column, joined
// position of the probe key) pairs, the kind and the joined position of the
// side's first column.
struct LevelSpec {
    std::vector<CellRef> columns;
    std::vector<std::pair<uint64_t, uint64_t>> key_pairs;
    JoinKind kind = JoinKind::Inner;
    uint64_t first_position = 0;
};

// The probe scan opened for streaming: its source and its row bound (the
// rows the scan can deliver at most, before its predicate). A native table
// gives its manifest's row count; a file format whose reader prunes row
// groups gives the sum of the surviving groups' rows.
struct ProbeScan {
    std::unique_ptr<Source> source;
    uint64_t bound = 0;
    bool native = false;  // the worth-it test samples native tables only
};

// What the chain builder hands to the stream-join run and the fused route.
struct StreamJoinPlan {
    std::unique_ptr<BlockStages> stages;  // the probe's block program
    std::shared_ptr<JoinChain> chain;
    std::vector<Kind> kinds;        // the join's output schema
    std::vector<std::string> names;
    std::unique_ptr<Source> source;  // the probe
};

// The probe scan's plan, appending the kept steps outermost join first; none
// when no orientation of the join has the stream-join shape.
const PhysPlan* plan_join_chain(const PhysPlan& left, const PhysPlan& right, const std::vector<NamePair>& keys,
                                JoinKind kind, std::vector<ChainStep>& steps);

// The row indexes of the morsels a probe estimate samples: every row of
// morsels 0, stride, 2 * stride, ... (`count` morsels of 2048 rows, cut at
// `rows`).
std::vector<uint64_t> sample_rows(uint64_t stride, uint64_t rows, uint64_t count);

// The worth-it test of a native probe: stream when the build rows are at
// most twice the estimated probe rows.
inline bool stream_join_pays(uint64_t builds, uint64_t probe_estimate) {
    return (unsigned __int128)(builds) <= 2 * (unsigned __int128)(probe_estimate);
}

Result<BuildSide> run_build_side(const PhysPlan& plan, bool one_key_inner, QueryCtx& ctx, OpUsage& usage);

// Appends the side's levels to the layout; the joined positions of the side's
// output columns, or not applicable.
struct ChainLayout {
    std::vector<std::string> names;
    std::vector<Kind> kinds;
    std::vector<LevelSpec> levels;
};
std::optional<std::vector<uint64_t>> add_build_side(const BuildSide& side,
                                                    const std::vector<std::pair<uint64_t, uint64_t>>& pairs,
                                                    JoinKind kind, ChainLayout& layout);

RouteResult<StreamJoinPlan> build_join_chain(const PhysPlan& left, const PhysPlan& right,
                                             const std::vector<NamePair>& keys, JoinKind kind, QueryCtx& ctx,
                                             OpUsage& usage);

// What the fused join-aggregate route leaves to the stream-join run of the
// same join when it declines: whether it asked for the chain, and the chain
// when one was built. A chain asked for and declined stays declined, so no
// build side runs twice.
struct ChainHandover {
    bool asked = false;
    std::optional<StreamJoinPlan> plan;
};

// The joined columns and names of a stream join, or not applicable. The
// chain comes from `handover` when the fused route asked for it.
RouteResult<PipelineOutput> run_stream_join(const PhysPlan& left, const PhysPlan& right,
                                            const std::vector<NamePair>& keys, JoinKind kind, QueryCtx& ctx,
                                            uint64_t workers, OpUsage& usage, ChainHandover* handover = nullptr);

// A join whose first non-Map stage is a group-by or a global aggregate,
// answered by probing and aggregating in one pass; not applicable otherwise.
// A chain built before declining is left in `handover`.
RouteResult<PipelineOutput> run_join_aggregate(const PhysPlan& plan, const SourceKind::Join& join, QueryCtx& ctx,
                                               uint64_t workers, OpUsage& usage, ChainHandover* handover = nullptr);

// Whether DVK_TRACE_STREAM is set: the chain and the run then print their
// decisions to standard error.
bool stream_trace_enabled();

}  // namespace dravik
