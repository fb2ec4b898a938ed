// The driver's seams: special routes, reader-backed sources, joins and one
// arm per sink kind. Operators that are not built yet answer "not
// applicable" (routes) or the Schema error "not built yet: {operation}".
#include "pipeline/mod/dispatch.h"

#include "io/csv/source.h"
#include "exec/asof/asof.h"
#include "exec/join/driver.h"
#include "exec/query.h"
#include "io/blockindex.h"
#include "io/sketch.h"
#include "io/native/reader_source.h"
#include "io/parquet/scan.h"
#include "pipeline/mod/matchcount.h"
#include "pipeline/mod/resident.h"
#include "pipeline/mod/run.h"
#include "pipeline/mod/streamjoin.h"
#include "pipeline/sinks/distinct.h"
#include "pipeline/sinks/globalagg.h"
#include "pipeline/sinks/group.h"
#include "pipeline/sinks/group_part.h"
#include "pipeline/sinks/group_sorted.h"
#include "pipeline/sinks/group_table.h"
#include "pipeline/sinks/group_vec.h"
#include "pipeline/sinks/group_vec_part.h"
#include "pipeline/sinks/joinprobe.h"
#include "pipeline/sinks/table.h"
#include "pipeline/sinks/topk.h"
#include "pipeline/source/table.h"

namespace dravik {

// Builds the Schema error for an operator with no implementation, so not_built("native file
// output") reads "not built yet: native file output". It returns the bare error; a caller that
// returns a Result wraps it in fail, as sink_native_file does.
EngineError not_built(std::string_view operation) {
    return EngineError::schema("not built yet: " + std::string(operation));
}

namespace {

// Rebuilds the value field by field, since materialize_source is given a SourceKind of its own
// while the caller's stays untouched. A field added to Native has to be added here as well, or the
// copy will not carry it.
SourceKind::Native native_copy(const SourceKind::Native& n) { return SourceKind::Native{n.range, n.path, n.schema}; }

}  // namespace

// ---- special routes ----

RouteResult<PipelineOutput> route_agg_from_metadata(const PhysPlan& plan) {
    // The answer has three outcomes in two layers: an empty optional means the route does not
    // apply, an engaged one holds either the result or an error. The error is rewrapped inside an
    // engaged optional because an empty one would tell the caller to try another way and lose the
    // failure.
    auto r = answer_agg_from_metadata(plan);
    if (!r) return std::nullopt;
    if (!*r) return Result<PipelineOutput>(fail(std::move(*r).error()));
    return Result<PipelineOutput>(PipelineOutput{std::move((*r)->columns), std::move((*r)->names), {}});
}
RouteResult<PipelineOutput> route_whole_scan(const PhysPlan& plan, const QueryCtx& ctx) {
    // Unpacks the same three outcomes as route_agg_from_metadata: not applicable, failed, or
    // answered.
    auto r = answer_whole_scan(plan, ctx);
    if (!r) return std::nullopt;
    if (!*r) return Result<PipelineOutput>(fail(std::move(*r).error()));
    return Result<PipelineOutput>(PipelineOutput{std::move((*r)->columns), std::move((*r)->names), {}});
}
RouteResult<PipelineOutput> route_resident_topk(const PhysPlan& plan, QueryCtx& ctx, uint64_t workers) {
    return resident_topk_route(plan, ctx, workers);
}
RouteResult<PipelineOutput> route_match_count(const PhysPlan& plan, QueryCtx& ctx, OpUsage& usage) {
    return match_count_route(plan, ctx, usage);
}
RouteResult<PipelineOutput> route_join_aggregate(const PhysPlan& plan, const SourceKind::Join& join, QueryCtx& ctx,
                                                 uint64_t workers, OpUsage& usage, ChainHandover& handover) {
    return run_join_aggregate(plan, join, ctx, workers, usage, &handover);
}
RouteResult<PipelineOutput> route_stream_join(const SourceKind::Join& join, QueryCtx& ctx, uint64_t workers,
                                              OpUsage& usage, ChainHandover& handover) {
    // Both join inputs are dereferenced here, so left and right must be set before this route is
    // tried.
    return run_stream_join(*join.left, *join.right, join.on, join.kind, ctx, workers, usage, &handover);
}

// ---- sources read by readers of their own ----

Result<std::unique_ptr<Source>> source_csv(const SourceKind::Csv& csv, const std::vector<std::string>& columns) {
    return csv_scan_source(csv, columns);
}
// The native table read whole, under a table source that knows the columns'
// distinct estimates and, for a scan of the whole table, their block indexes.
// A failed estimate lookup leaves the source without that knowledge.
Result<std::unique_ptr<Source>> source_native(const SourceKind::Native& native,
                                              const std::vector<std::string>& columns) {
    CellRef table = DV_TRY(materialize_source(SourceKind{native_copy(native)}, columns));
    auto src = DV_TRY(table_source_new(std::span<const CellRef>(&table, 1), columns));
    if (auto est = estimate_distinct_counts(native.path, columns)) src->set_estimates(std::move(*est));
    // A damaged block index is refused, never used to skip blocks.
    if (!native.range) table_source_set_block_index(*src, DV_TRY(read_block_indexes(native.path, columns)));
    return std::unique_ptr<Source>(std::move(src));
}
Result<std::unique_ptr<Source>> source_parquet(const SourceKind::Parquet& parquet,
                                               const std::vector<std::string>& columns) {
    return parquet_scan_source(parquet, columns);
}
Result<std::unique_ptr<Source>> source_dataset(const SourceKind::Dataset& dataset,
                                               const std::vector<std::string>& columns) {
    return dataset_scan_source(dataset, columns);
}

// ---- joins ----

Result<JoinedColumns> run_hash_join(PipelineOutput left, PipelineOutput right, const SourceKind::Join& join,
                                    std::optional<uint64_t> row_bound, QueryCtx& ctx) {
    // The two sides are taken by value, so the columns and names the JoinSide values are built
    // from live until hash_join has returned. A failure leaves through DV_TRY before anything is
    // moved out.
    JoinOutput out = DV_TRY(hash_join(JoinSide{left.columns, left.names}, JoinSide{right.columns, right.names}, join.on,
                                      join.kind, row_bound, ctx));
    return JoinedColumns{std::move(out.columns), std::move(out.names)};
}
Result<JoinedColumns> run_asof_join(PipelineOutput left, PipelineOutput right, const SourceKind::JoinAsof& asof,
                                    QueryCtx& ctx) {
    AsofJoined j = DV_TRY_K(asof_join(left.columns, left.names, right.columns, right.names,
                                      NamePair{asof.left_on, asof.right_on}, asof.by, asof.strategy,
                                      AsofTolerance::of(asof.tolerance), ctx));
    return JoinedColumns{std::move(j.columns), std::move(j.names)};
}

// ---- segment runs ----

Result<SegmentOutput> run_segment(SegmentRun& run) {
    // Picks the one sink arm for the segment's breaker. Each matching test returns, so the order
    // matters only inside the Sort and GlobalAgg arms, where a narrower route comes before the
    // general one.
    const Breaker& b = run.segment().breaker;
    if (b.is<Breaker::None>()) return sink_table(run);
    if (const auto* s = b.as<Breaker::Slice>()) {
        // The slice is cut after the whole segment has been collected: offset 10 and len 5 still
        // run every block stage first, then row_range receives 10 and 5.
        SegmentOutput out = DV_TRY(sink_table(run));
        out.columns = DV_TRY(row_range(std::move(out.columns), s->offset, s->len));
        return out;
    }
    if (const auto* s = b.as<Breaker::Sort>()) {
        // The streaming top-k is tried only for a sliced sort whose offset plus len stays within
        // the limit and whose stages are not limited. The sum saturates because a plain unsigned
        // one could wrap for a huge offset, giving a small number that passes the test.
        if (s->slice && saturating_add(s->slice->offset, s->slice->len) <= TOPK_STREAM_MAX && !run.stages.limited) {
            auto spec = topk_spec_new(run.out.kinds, run.out.names, s->keys, s->slice->offset, s->slice->len,
                                      run.index, run.count());
            if (spec) {
                // Set before the attempt because the stages run inside sink_topk: selections are
                // gathered only if the segment has map steps.
                run.stages.gather_selection = run.segment().has_map_steps();
                // An engaged result, success or error, ends the segment here; only an empty one
                // falls through to the full sort. The sort reads the same source and stages, so
                // top-k must decline before it consumes any blocks.
                if (auto r = sink_topk(run, std::move(*spec))) return std::move(*r);
                // Top-k declined, so gathering is switched back on for the full sort, whatever the
                // map steps said.
                run.stages.gather_selection = true;
            }
        }
        return sink_table_sort(run, *s);
    }
    if (const auto* s = b.as<Breaker::Stage>()) return sink_table_window(run, *s);
    if (const auto* a = b.as<Breaker::GlobalAgg>()) {
        // A lone NUnique has a sink of its own. With a second aggregate beside it, such as NUnique
        // plus another function, the general sink computes both.
        if (a->aggs.size() == 1)
            if (const auto* fn = std::get_if<AggFn>(&a->aggs[0].agg); fn && fn->code == AggFn::NUnique)
                return sink_distinct(run, *a);
        return sink_globalagg(run, *a);
    }
    // Grouping runs first and its error returns at once; topk_after_group sees only a finished
    // group result.
    if (const auto* g = b.as<Breaker::GroupAgg>()) return topk_after_group(run, DV_TRY(route_group(run, *g)));
    stop_unreachable("every breaker has its run");
}

// ---- sink arms ----

Result<SegmentOutput> sink_table(SegmentRun& run) {
    // parallel_run yields columns only, so the names are attached afterwards. This arm changes no
    // columns, hence the incoming names serve as they are.
    auto cols = DV_TRY(parallel_run<TableSinkKind>(run.source, run.stages, run.out.kinds, run.workers, run.ctx));
    return SegmentOutput{std::move(cols), run.out.names};
}

Result<SegmentOutput> sink_table_sort(SegmentRun& run, const Breaker::Sort& sort) {
    // The optional slice travels inside the spec; nothing cuts the rows after the run, unlike the
    // Slice arm of run_segment.
    TableSortSink spec = table_sort_sink_new(run.out.kinds, run.out.names, sort.keys, sort.slice, run.index,
                                             run.count());
    auto cols = DV_TRY(parallel_run<TableSortSinkKind>(run.source, run.stages, spec, run.workers, run.ctx));
    return SegmentOutput{std::move(cols), run.out.names};
}

Result<SegmentOutput> sink_table_window(SegmentRun& run, const Breaker::Stage& stage) {
    // The breaker is borrowed as const, so the sink is given a clone of the stage expression.
    TableWindowSink spec = table_window_sink_new(run.out.kinds, run.out.names, stage_expr_clone(stage.stage),
                                                 run.index, run.count());
    auto cols = DV_TRY(parallel_run<TableWindowSinkKind>(run.source, run.stages, spec, run.workers, run.ctx));
    return SegmentOutput{std::move(cols), window_output_names(stage, run.out.names)};
}

Result<SegmentOutput> sink_table_group(SegmentRun& run, const Breaker::GroupAgg& group) {
    TableGroupSpec spec = table_group_spec_new(run.out.kinds, group.keys, group.aggs, run.index, run.count());
    auto cols = DV_TRY(parallel_run<TableGroupSinkKind>(run.source, run.stages, spec, run.workers, run.ctx));
    // The output holds keys and aggregates instead of the input columns, so its names are derived
    // from those two lists, not from run.out.names.
    return SegmentOutput{std::move(cols), group_output_names(group.keys, group.aggs)};
}
RouteResult<SegmentOutput> sink_topk(SegmentRun& run, TopkSpec spec) { return topk_segment(run, std::move(spec)); }
Result<SegmentOutput> sink_distinct(SegmentRun& run, const Breaker::GlobalAgg& agg) {
    return distinct_segment(run, agg.aggs, agg.post);
}
Result<SegmentOutput> sink_globalagg(SegmentRun& run, const Breaker::GlobalAgg& agg) {
    return globalagg_segment(run, agg.aggs, agg.post);
}

Result<SegmentOutput> route_group(SegmentRun& run, const Breaker::GroupAgg& group) {
    // Tries the sorted route, then the partitioned one, then group_vec_route, which takes whatever
    // is left. The first two need the override at Auto and a budget of 0, meaning the host budget;
    // a query with its own budget, say 1000000 bytes, skips both. An engaged result is final even
    // if it holds an error.
    if (group_route_override().load(std::memory_order_relaxed) == uint8_t(GroupRoute::Auto) &&
        run.ctx.memory_budget.load(std::memory_order_relaxed) == 0)
        if (auto sorted = group_sorted_route(run, group.keys, group.aggs)) return std::move(*sorted);
    // Reached also when the sorted route declined, so that route must leave the run's source
    // unread. Both settings are loaded afresh here.
    if (group_route_override().load(std::memory_order_relaxed) == uint8_t(GroupRoute::Auto) &&
        run.ctx.memory_budget.load(std::memory_order_relaxed) == 0)
        if (auto part = group_part_route(run, group.keys, group.aggs)) return std::move(*part);
    return group_vec_route(run, group);
}

Result<SegmentOutput> sink_group(SegmentRun& run, const Breaker::GroupAgg& group) {
    GroupSink spec = DV_TRY(group_sink_for(run.out.kinds, group.keys, group.aggs, run.ctx));
    auto cols = DV_TRY(parallel_run<GroupSinkKind>(run.source, run.stages, spec, run.workers, run.ctx));
    // The counts are added only after a successful run; a failed one has already returned through
    // DV_TRY and leaves run.usage unchanged by this step.
    add_op_counts(*spec.counts, run.usage);
    return SegmentOutput{std::move(cols), group_output_names(group.keys, group.aggs)};
}
Result<SegmentOutput> sink_group_part(SegmentRun& run, const Breaker::GroupAgg& group) {
    // Goes straight to the partitioned segment, without the override and budget tests of
    // route_group.
    return group_vec_part_segment(run, group, 64);
}
Result<SegmentOutput> sink_group_vec(SegmentRun& run, const Breaker::GroupAgg& group) {
    return group_vec_table_segment(run, group, std::nullopt);
}
Result<std::vector<CellRef>> sink_joinprobe(Source& probe, BlockStages& stages,
                                            const std::shared_ptr<const JoinChain>& chain, uint64_t workers,
                                            QueryCtx& ctx) {
    // The chain is the sink's spec, shared and const, so workers probe one chain that they cannot
    // modify through this pointer. Only columns come back; naming them is left to the caller.
    return parallel_run<JoinProbeSinkKind>(probe, stages, chain, workers, ctx);
}
// Fails without touching the run, so no block is read before the error is reported.
Result<SegmentOutput> sink_native_file(SegmentRun&) { return fail(not_built("native file output")); }

}  // namespace dravik
