// The resident top-k route: gating, the narrow first pass and the fetch of
// the winners' rows.
#include "pipeline/mod/resident.h"

#include <algorithm>

#include "decode/decode.h"
#include "exec/query.h"
#include "io/native/reader.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pipeline/mod/run.h"
#include "pipeline/mod/segments.h"
#include "pipeline/mod/stages.h"
#include "pipeline/sinks/topk.h"
#include "pipeline/source/table.h"

namespace dravik {

// Answers a sort plus slice in two reads: the first loads just the predicate and key columns and
// yields the winners' row positions, the second picks those rows out of every output column.
// resident_topk_pass is gate and planner in one: it changes nothing in the plan and returns the
// column subset with the predicates renumbered to it. resident_topk_route calls it first, runs the
// top-k over that subset, then hands the positions to the column-file scan or to take. Positions
// are the only link between the reads, so both must see the same rows in the same order.
std::optional<ResidentTopkPass> resident_topk_pass(const PhysPlan& plan) {
    if (plan.stages.size() != 2) return std::nullopt;
    const auto* sort = std::get_if<Stage::Sort>(&plan.stages[0].v);
    const auto* slice = std::get_if<Stage::Slice>(&plan.stages[1].v);
    if (!sort || !slice) return std::nullopt;
    // The sum must saturate: offset 2^64-1 with length 10 would wrap to 9 and pass. Offset 250
    // with length 6 is just accepted.
    if (saturating_add(slice->offset, slice->len) > TOPK_STREAM_MAX) return std::nullopt;
    // Nothing further down applies a source limit, so a plan carrying one has to be declined here.
    if (plan.source.limit) return std::nullopt;
    // Resident tables, and native tables read whole (their rows are fetched by position).
    const auto* native = std::get_if<SourceKind::Native>(&plan.source.kind.v);
    if (!std::holds_alternative<SourceKind::Table>(plan.source.kind.v) && !(native && !native->range))
        return std::nullopt;
    const std::vector<std::string>& proj = plan.source.columns;
    std::vector<uint64_t> keys;
    for (const SortKey& k : sort->keys) {
        auto it = std::find(proj.begin(), proj.end(), k.name);
        if (it == proj.end()) return std::nullopt;
        // Keys are kept as positions in the projection, the same numbering the conjuncts' column
        // operands use.
        keys.push_back(uint64_t(it - proj.begin()));
    }
    ResidentTopkPass pass;
    for (const Program& p : plan.source.conjuncts)
        for (const Instr& in : p.instrs)
            if (const auto* c = in.as<Instr::Col>()) pass.needed.push_back(c->index);
    pass.needed.insert(pass.needed.end(), keys.begin(), keys.end());
    // The binary search below needs ascending order. Conjuncts reading 4, 1 and 4 with a key at 1
    // leave {1, 4}.
    std::sort(pass.needed.begin(), pass.needed.end());
    pass.needed.erase(std::unique(pass.needed.begin(), pass.needed.end()), pass.needed.end());
    // With 5 projected columns, 3 needed ones go on (4 < 5) and 4 needed ones decline.
    if (pass.needed.size() + 1 >= proj.size()) return std::nullopt;
    for (uint64_t i : pass.needed) {
        if (i >= proj.size()) return std::nullopt;
        pass.needed_names.push_back(proj[i]);
    }
    for (const Program& p : plan.source.conjuncts) {
        // Works on a copy, because the plan must stay intact for whichever route runs if this one
        // declines.
        Program q = p;
        for (Instr& in : q.instrs)
            if (auto* c = std::get_if<Instr::Col>(&in.node)) {
                auto it = std::lower_bound(pass.needed.begin(), pass.needed.end(), c->index);
                if (it == pass.needed.end() || *it != c->index) stop("touched collected above");
                // Renumbers from projection to subset: with needed {1, 4}, column 4 becomes column
                // 1 of the narrow table.
                c->index = uint64_t(it - pass.needed.begin());
            }
        pass.conjuncts.push_back(std::move(q));
    }
    return pass;
}

// An empty result means the route declined; an error inside the result means it took the plan and
// failed.
RouteResult<PipelineOutput> resident_topk_route(const PhysPlan& plan, QueryCtx& ctx, uint64_t lanes) {
    auto pass = resident_topk_pass(plan);
    if (!pass) return std::nullopt;
    const auto& sort = std::get<Stage::Sort>(plan.stages[0].v);
    const auto& slice = std::get<Stage::Slice>(plan.stages[1].v);
    auto run = [&]() -> RouteResult<PipelineOutput> {
        using R = Result<PipelineOutput>;
        auto table = materialize_source(plan.source.kind, pass->needed_names);
        if (!table) return R(std::unexpected(table.error()));
        auto src = table_source_new(std::span<const CellRef>(&*table, 1), pass->needed_names);
        if (!src) return R(std::unexpected(src.error()));
        auto spec = resolve_column_indices((*src)->kinds(), pass->needed_names, sort.keys, slice.offset, slice.len, 0, 1);
        // The gate put every sort key's position into needed, so the lookup by name finds each
        // key.
        if (!spec) return std::nullopt;
        spec->row_stride = BLOCK_LANES;
        BlockStages stages;
        stages.conjuncts = std::move(pass->conjuncts);
        stages.column_names = pass->needed_names;
        // Positions count rows as loaded, so filtering must not renumber a block's survivors: were
        // row 7 packed down to row 2, the fetch would read the wrong row.
        stages.gather_selection = false;
        auto pos = parallel_run<TopkSinkKind>(**src, stages, *spec, lanes, ctx);
        if (!pos) return R(std::unexpected(pos.error()));
        if (pos->empty()) stop("index out of bounds: the len is 0 but the index is 0");
        Lanes<int64_t> ids = vector_into_int((*pos)[0].get());
        // No sort follows, so the order of the answer rests on the order of these positions.
        std::vector<uint64_t> rows(ids.values.begin(), ids.values.end());

        PipelineOutput out;
        out.op_usage = op_usage_new();
        add_op_counts(stages.op_counts, out.op_usage);
        if (const auto* native = std::get_if<SourceKind::Native>(&plan.source.kind.v)) {
            // Only the winners' rows are read from the column files.
            std::vector<std::string> names;
            // Takes the full output schema, including columns the first pass already read, since
            // that pass hands on positions only.
            for (const SchemaEntry& e : plan.schema.entries) names.push_back(e.name);
            auto fields = lookup_fields(names, native->schema);
            if (!fields) return R(std::unexpected(fields.error()));
            std::vector<RequestedColumn> requested;
            for (const SchemaEntry& e : fields->entries) requested.push_back(RequestedColumn{e.name, e.kind});
            auto fetched = scan_native_columns(native->path, requested, rows);
            if (!fetched) return R(std::unexpected(fetched.error()));
            out.columns = std::move(*fetched);
            out.names = std::move(names);
            return R(std::move(out));
        }
        const auto* resident = std::get_if<SourceKind::Table>(&plan.source.kind.v);
        if (!resident) stop_unreachable("gated to resident sources above");
        // Indexes the whole table, not the narrowed one, which lacks the remaining output columns.
        const Cell* whole = resident->table.get();
        for (const SchemaEntry& e : plan.schema.entries) {
            Cell* c = table_column(whole, e.name);
            if (!c) return R(std::unexpected(EngineError::type()));
            auto taken = take(CellRef::retain(c), rows);
            if (!taken) return R(std::unexpected(taken.error().to_engine()));
            out.columns.push_back(std::move(*taken));
            out.names.push_back(e.name);
        }
        return R(std::move(out));
    };
    return run();
}

}  // namespace dravik
