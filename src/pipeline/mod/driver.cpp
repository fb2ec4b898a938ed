// The pipeline driver: routes, source, segments.
#include "pipeline/mod/driver.h"

#include "exec/mapops.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "pipeline/mod/dispatch.h"
#include "pipeline/mod/run.h"
#include "pipeline/mod/streamjoin.h"
#include "pipeline/source/table.h"

namespace dravik {

// Turns a lowered plan into finished columns by trying shortcuts first and falling back to a loop
// over segments. In run_pipeline the first whole-plan route that returns a value, output or error,
// settles the plan. Otherwise a source is built, with run_pipeline calling itself for the inputs
// of joins and unions, and the result columns of one segment become the resident table that the
// next one reads. `names`, `built` and `usage` carry the state: `names` must fit the current
// source's columns, and `usage` gathers operation counts until it is moved into the output.
uint64_t pipeline_lanes(const PhysPlan& plan) { return plan.source.limit ? 1 : requested_workers(); }

// A conjunct could drop joined rows, so more than offset + len of them might be needed, and no
// bound is given. A leading Slice with offset 10 and len 5 gives 15, since the ten skipped rows
// have to be produced too.
std::optional<uint64_t> join_row_bound(const PhysPlan& plan) {
    if (plan.source.limit || !plan.source.conjuncts.empty() || plan.stages.empty()) return std::nullopt;
    const auto* s = std::get_if<Stage::Slice>(&plan.stages[0].v);
    if (!s) return std::nullopt;
    // Unsigned addition wraps, so a sum below the offset means overflow. The join then runs
    // without a bound instead of stopping at a small wrapped one.
    if (s->offset + s->len < s->offset) return std::nullopt;
    return s->offset + s->len;
}

std::vector<std::string_view> name_slices(const std::vector<std::string>& names) {
    return std::vector<std::string_view>(names.begin(), names.end());
}

std::optional<size_t> name_position(const std::vector<std::string>& names, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

void add_op_usage(const OpUsage& from, OpUsage& into) {
    // Counts are matched by name, not by position, and a name that `into` lacks is dropped. Adding
    // {a: 3} to {a: 2, b: 1} gives {a: 5, b: 1}.
    for (const auto& [name, n] : from)
        for (auto& e : into)
            if (e.first == name) {
                e.second += n;
                break;
            }
}

namespace {

// The source a segment reads and the kinds of its columns.
struct BuiltSource {
    std::unique_ptr<Source> source;
    std::vector<Kind> kinds;
    // The resident table under a table source, for the map-only path.
    CellRef table;
};

Result<BuiltSource> resident_source(CellRef table, const std::vector<std::string>& names) {
    std::span<const CellRef> tables(&table, 1);
    auto src = DV_TRY(table_source_new(tables, names));
    BuiltSource b;
    b.kinds = src->kinds();
    b.source = std::move(src);
    b.table = std::move(table);
    return b;
}

Result<BuiltSource> resident_source(std::vector<CellRef> columns, const std::vector<std::string>& names) {
    CellRef t = DV_TRY_K(table_from_columns(names, std::move(columns)));
    return resident_source(std::move(t), names);
}

// A plan that only passes columns of a resident table through, answered with
// the table's own columns before a table source is built (which walks every
// block header of every column); none when the plan does more.
std::optional<Result<PipelineOutput>> resident_passthrough(const PhysPlan& plan, const Cell* table,
                                                           const std::vector<std::string>& names, QueryCtx& ctx) {
    // The outer optional tells whether the shortcut applies, the inner Result whether it failed. A
    // limit or a conjunct can remove rows, and then the table's own columns are no longer the
    // answer.
    if (plan.source.limit || !plan.source.conjuncts.empty()) return std::nullopt;
    const std::vector<Segment> segments = split_segments(plan.stages);
    if (segments.size() != 1 || !segments[0].breaker.is<Breaker::None>()) return std::nullopt;
    std::vector<Kind> kinds;
    kinds.reserve(names.size());
    for (const std::string& name : names) {
        const Cell* c = table_column(table, name);
        if (!c) return std::nullopt;
        kinds.push_back(kind_from_byte(c->kind));
        (void)encoding_from_byte(c->encoding);
    }
    auto lineage = map_column_lineage(names.size(), names, flatten_map_steps(segments[0].map_stages));
    if (!lineage) return std::nullopt;
    // A null entry marks an output column that is not a plain copy of an input. A single one sends
    // the whole plan back to the table source and the segment loop.
    std::vector<CellRef> pass = passthrough_columns(table, names, *lineage);
    for (const CellRef& p : pass)
        if (!p) return std::nullopt;
    Result<SegmentSchema> out = segment_schema(kinds, names, segments[0].map_stages);
    if (!out) return Result<PipelineOutput>(fail(std::move(out).error()));
    // The morsels a table source would have cut: the first column's blocks of 2048 rows.
    const uint64_t rows = names.empty() ? 0 : table_column(table, names[0])->lanes;
    // Rounds up: 5000 rows make (5000 + 2047) / 2048 = 3 morsels, and 0 rows make none. The
    // context is told by hand because no segment run happens on this path.
    const uint64_t morsels = (rows + BLOCK_LANES - 1) / BLOCK_LANES;
    ctx.start_segment(0, 1, morsels);
    ctx.add_blocks(morsels);
    ctx.add_rows(pass.empty() ? 0 : pass[0]->lanes);
    return Result<PipelineOutput>(PipelineOutput{std::move(pass), std::move(out->names), {}});
}

// The caller has already tried to open `src`, but the field lookup is checked first, so its error
// is the one returned when both fail.
Result<BuiltSource> reader_source(Result<std::unique_ptr<Source>> src, const Schema& schema,
                                  const std::vector<std::string>& names) {
    Schema fields = DV_TRY(lookup_fields(names, schema));
    BuiltSource b;
    b.source = DV_TRY(std::move(src));
    for (const auto& e : fields.entries) b.kinds.push_back(e.kind);
    return b;
}

// Runs the inputs in turn and holds their outputs until the last is done, then concatenates column
// by column. Columns match by position: inputs (a, b) and (x, y) give a followed by x, and b
// followed by y, under the names a and b. An input with fewer columns than the first is a Shape
// error; surplus columns are ignored.
Result<PipelineOutput> union_inputs(const SourceKind::Union& u, QueryCtx& ctx, OpUsage& usage) {
    if (u.inputs.empty()) stop_unreachable("a union has at least one input");
    std::vector<PipelineOutput> outs;
    for (const auto& in : u.inputs) {
        PipelineOutput o = DV_TRY(run_pipeline(in, ctx));
        add_op_usage(o.op_usage, usage);
        outs.push_back(std::move(o));
    }
    PipelineOutput r;
    r.names = outs[0].names;
    for (size_t c = 0; c < r.names.size(); ++c) {
        std::vector<CellRef> parts;
        for (auto& o : outs) {
            if (c >= o.columns.size()) return fail(EngineError::shape());
            parts.push_back(o.columns[c]);
        }
        r.columns.push_back(DV_TRY_K(kernels::concat(std::move(parts))));
    }
    return r;
}

}  // namespace

Result<PipelineOutput> run_pipeline(const PhysPlan& plan, QueryCtx& ctx) {
    OpUsage usage = op_usage_new();
    const uint64_t lanes = pipeline_lanes(plan);
    // Here *r is the Result and **r the output. The route's own counts are folded into `usage`,
    // which is then moved out, so the caller has to return at once and not touch `usage` again.
    auto answered = [&](RouteResult<PipelineOutput> r) -> Result<PipelineOutput> {
        if (!*r) return fail(std::move(*r).error());
        PipelineOutput out = std::move(**r);
        add_op_usage(out.op_usage, usage);
        out.op_usage = std::move(usage);
        return out;
    };
    if (plan.stages.size() == 1)
        if (auto r = route_agg_from_metadata(plan)) return answered(std::move(r));
    if (plan.stages.size() <= 1)
        if (auto r = route_whole_scan(plan, ctx)) return answered(std::move(r));
    if (auto r = route_resident_topk(plan, ctx, lanes)) return answered(std::move(r));
    // This route is handed `usage` to add to directly, so the counts in its output are replaced
    // here. Folding them in as `answered` does could count the same work twice.
    if (auto r = route_match_count(plan, ctx, usage)) {
        if (!*r) return fail(std::move(*r).error());
        PipelineOutput out = std::move(**r);
        out.op_usage = std::move(usage);
        return out;
    }

    std::vector<std::string> names = plan.source.columns;
    BuiltSource built;
    const SourceKind& kind = plan.source.kind;
    if (const auto* t = std::get_if<SourceKind::Table>(&kind.v)) {
        if (auto r = resident_passthrough(plan, t->table.get(), names, ctx)) {
            if (!*r) return fail(std::move(*r).error());
            PipelineOutput out = std::move(**r);
            out.op_usage = std::move(usage);
            return out;
        }
        built = DV_TRY(resident_source(t->table, names));
    } else if (const auto* c = std::get_if<SourceKind::Csv>(&kind.v)) {
        built = DV_TRY(reader_source(source_csv(*c, names), c->schema, names));
    } else if (const auto* n = std::get_if<SourceKind::Native>(&kind.v)) {
        built = DV_TRY(reader_source(source_native(*n, names), n->schema, names));
    } else if (const auto* p = std::get_if<SourceKind::Parquet>(&kind.v)) {
        built = DV_TRY(reader_source(source_parquet(*p, names), p->schema, names));
    } else if (const auto* d = std::get_if<SourceKind::Dataset>(&kind.v)) {
        built = DV_TRY(reader_source(source_dataset(*d, names), d->schema, names));
    } else if (const auto* j = std::get_if<SourceKind::Join>(&kind.v)) {
        ChainHandover handover;
        if (auto r = route_join_aggregate(plan, *j, ctx, lanes, usage, handover)) {
            if (!*r) return fail(std::move(*r).error());
            PipelineOutput out = std::move(**r);
            out.op_usage = std::move(usage);
            return out;
        }
        if (auto r = route_stream_join(*j, ctx, lanes, usage, handover)) {
            if (!*r) return fail(std::move(*r).error());
            names = (**r).names;
            built = DV_TRY(resident_source(std::move((**r).columns), names));
        } else {
            // Used when neither join route applies. Both sides run to completion, the right one
            // first, and an error there returns before the left side starts.
            PipelineOutput right = DV_TRY(run_pipeline(*j->right, ctx));
            add_op_usage(right.op_usage, usage);
            PipelineOutput left = DV_TRY(run_pipeline(*j->left, ctx));
            add_op_usage(left.op_usage, usage);
            JoinedColumns joined =
                DV_TRY(run_hash_join(std::move(left), std::move(right), *j, join_row_bound(plan), ctx));
            names = std::move(joined.names);
            built = DV_TRY(resident_source(std::move(joined.columns), names));
        }
    } else if (const auto* a = std::get_if<SourceKind::JoinAsof>(&kind.v)) {
        PipelineOutput right = DV_TRY(run_pipeline(*a->right, ctx));
        add_op_usage(right.op_usage, usage);
        PipelineOutput left = DV_TRY(run_pipeline(*a->left, ctx));
        add_op_usage(left.op_usage, usage);
        JoinedColumns joined = DV_TRY(run_asof_join(std::move(left), std::move(right), *a, ctx));
        names = std::move(joined.names);
        built = DV_TRY(resident_source(std::move(joined.columns), names));
    } else if (const auto* u = std::get_if<SourceKind::Union>(&kind.v)) {
        PipelineOutput all = DV_TRY(union_inputs(*u, ctx, usage));
        names = std::move(all.names);
        built = DV_TRY(resident_source(std::move(all.columns), names));
    } else {
        stop_unreachable("every source variant has its source");
    }

    const std::vector<Segment> segments = split_segments(plan.stages);
    const uint64_t k = segments.size();
    std::vector<CellRef> columns;
    for (uint64_t i = 0; i < k; ++i) {
        const Segment& seg = segments[i];
        ctx.start_segment(i, k, built.source->morsel_count());
        BlockStages stages;
        // Limit and conjuncts belong to the plan's source, so the first segment alone gets them.
        // Later segments read rows already cut and filtered, perhaps without the columns the
        // conjuncts refer to.
        if (i == 0) {
            stages.set_limit(plan.source.limit);
            stages.conjuncts = plan.source.conjuncts;
        }
        stages.map_stages = seg.map_stages;
        stages.column_names = names;
        SegmentSchema out = DV_TRY(segment_schema(built.kinds, names, seg.map_stages));

        // A projection of a resident table that only passes columns through.
        std::vector<CellRef> pass;
        // With one segment and no breaker, limit or conjuncts, output row n is input row n, which
        // is what lets a table column stand in for an output column. The test is on the plan's
        // source kind, so tables built from join or union results do not qualify.
        const bool map_only = i == 0 && k == 1 && seg.breaker.is<Breaker::None>() && !plan.source.limit &&
                              plan.source.conjuncts.empty() && std::holds_alternative<SourceKind::Table>(kind.v);
        if (map_only) {
            if (auto lineage = map_column_lineage(names.size(), names, flatten_map_steps(seg.map_stages))) {
                pass = passthrough_columns(built.table.get(), names, *lineage);
                bool all = true;
                for (const auto& p : pass) all = all && bool(p);
                if (all) {
                    ctx.add_blocks(built.source->morsel_count());
                    ctx.add_rows(pass.empty() ? 0 : pass[0]->lanes);
                    return PipelineOutput{std::move(pass), std::move(out.names), std::move(usage)};
                }
            }
        }

        SegmentRun run{plan, *built.source, stages, segments, i, built.kinds, std::move(out), lanes, ctx, usage};
        SegmentOutput res = DV_TRY(run_segment(run));
        add_op_counts(stages.op_counts, usage);
        // `pass` can still be non-empty here when some outputs are copies and others are computed.
        // For a projection of a and a + b it holds {cell of a, null}: column 0 becomes the table's
        // own cell, column 1 stays as computed.
        for (size_t c = 0; c < pass.size() && c < res.columns.size(); ++c)
            if (pass[c]) res.columns[c] = std::move(pass[c]);
        columns = std::move(res.columns);
        names = std::move(res.names);
        // The run has answered the following segment too, so the loop steps over it. This must
        // precede the two tests below, which take `i` as the last segment done.
        if (res.consumed_next) ++i;

        if (i + 1 >= k) break;
        // The one segment left has no map stages and no breaker, so it would pass its input on
        // unchanged and the current columns are already the answer. With k = 3 this applies at i =
        // 1, looking at segment 2.
        if (i + 2 == k && segments[i + 1].map_stages.empty() && segments[i + 1].breaker.is<Breaker::None>()) break;
        built = DV_TRY(resident_source(std::move(columns), names));
        columns.clear();
    }
    return PipelineOutput{std::move(columns), std::move(names), std::move(usage)};
}

}  // namespace dravik
