// The seams of the driver: one function per special route, per compound
// source, per source variant that is read by a reader of its own, and per
// sink kind. Each is a single call the module that builds the operator fills
// in; until then a route answers "not applicable" and an operator fails with
// the Schema error "not built yet: {operation}" - never with rows it did not
// compute.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/mod/driver.h"
#include "pipeline/mod/segments.h"
#include "pipeline/mod/source.h"
#include "pipeline/mod/stages.h"

namespace dravik {

struct ChainHandover;
struct JoinChain;

// "not built yet: {operation}" as a Schema error.
EngineError not_built(std::string_view operation);

// Everything one segment's run needs.
struct SegmentRun {
    const PhysPlan& plan;
    Source& source;
    BlockStages& stages;
    const std::vector<Segment>& segments;
    uint64_t index;  // of this segment among `segments`
    // The source's column kinds and the segment's output schema.
    std::vector<Kind> input_kinds;
    SegmentSchema out;
    uint64_t workers;
    QueryCtx& ctx;
    OpUsage& usage;

    const Segment& segment() const { return segments[index]; }
    uint64_t count() const { return segments.size(); }
};

struct SegmentOutput {
    std::vector<CellRef> columns;
    std::vector<std::string> names;
    // Set when the run also answered the segment after this one.
    bool consumed_next = false;
};

// ---- special routes (not applicable until built) ----
RouteResult<PipelineOutput> route_agg_from_metadata(const PhysPlan& plan);
RouteResult<PipelineOutput> route_whole_scan(const PhysPlan& plan, const QueryCtx& ctx);
RouteResult<PipelineOutput> route_resident_topk(const PhysPlan& plan, QueryCtx& ctx, uint64_t workers);
RouteResult<PipelineOutput> route_match_count(const PhysPlan& plan, QueryCtx& ctx, OpUsage& usage);
// A chain the fused join-aggregate route built and declined is left in
// `handover` for the stream join of the same join.
RouteResult<PipelineOutput> route_join_aggregate(const PhysPlan& plan, const SourceKind::Join& join, QueryCtx& ctx,
                                                 uint64_t workers, OpUsage& usage, ChainHandover& handover);
// The joined columns and names of a stream join.
RouteResult<PipelineOutput> route_stream_join(const SourceKind::Join& join, QueryCtx& ctx, uint64_t workers,
                                              OpUsage& usage, ChainHandover& handover);

// ---- sources read by readers of their own ----
// Each gives the source over the plan's projection.
Result<std::unique_ptr<Source>> source_csv(const SourceKind::Csv& csv, const std::vector<std::string>& columns);
Result<std::unique_ptr<Source>> source_native(const SourceKind::Native& native,
                                              const std::vector<std::string>& columns);
Result<std::unique_ptr<Source>> source_parquet(const SourceKind::Parquet& parquet,
                                               const std::vector<std::string>& columns);
Result<std::unique_ptr<Source>> source_dataset(const SourceKind::Dataset& dataset,
                                               const std::vector<std::string>& columns);

// ---- joins over the results of their inputs ----
struct JoinedColumns {
    std::vector<CellRef> columns;
    std::vector<std::string> names;
};
Result<JoinedColumns> run_hash_join(PipelineOutput left, PipelineOutput right, const SourceKind::Join& join,
                                    std::optional<uint64_t> row_bound, QueryCtx& ctx);
Result<JoinedColumns> run_asof_join(PipelineOutput left, PipelineOutput right, const SourceKind::JoinAsof& asof,
                                    QueryCtx& ctx);

// ---- segment runs, one per breaker ----
Result<SegmentOutput> run_segment(SegmentRun& run);

// ---- sink arms, one per sink kind ----
Result<SegmentOutput> sink_table(SegmentRun& run);                          // Breaker::None, Breaker::Slice
Result<SegmentOutput> sink_table_sort(SegmentRun& run, const Breaker::Sort& sort);
Result<SegmentOutput> sink_table_window(SegmentRun& run, const Breaker::Stage& stage);
Result<SegmentOutput> sink_table_group(SegmentRun& run, const Breaker::GroupAgg& group);
// Not applicable (nullopt) sends the sort to table-then-sort.
RouteResult<SegmentOutput> sink_topk(SegmentRun& run, TopkSpec spec);
Result<SegmentOutput> sink_distinct(SegmentRun& run, const Breaker::GlobalAgg& agg);
Result<SegmentOutput> sink_globalagg(SegmentRun& run, const Breaker::GlobalAgg& agg);
// The group route picks one of group, group_part, group_vec (table or
// partitions), group_sorted or table-then-group.
Result<SegmentOutput> route_group(SegmentRun& run, const Breaker::GroupAgg& group);
Result<SegmentOutput> sink_group(SegmentRun& run, const Breaker::GroupAgg& group);
Result<SegmentOutput> sink_group_part(SegmentRun& run, const Breaker::GroupAgg& group);
Result<SegmentOutput> sink_group_vec(SegmentRun& run, const Breaker::GroupAgg& group);
// The stream join's probe run: every lane probes its blocks through the chain.
Result<std::vector<CellRef>> sink_joinprobe(Source& probe, BlockStages& stages,
                                            const std::shared_ptr<const JoinChain>& chain, uint64_t workers,
                                            QueryCtx& ctx);
Result<SegmentOutput> sink_native_file(SegmentRun& run);

}  // namespace dravik
