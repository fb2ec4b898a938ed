// Materialised scans read the surviving row groups eagerly; pipeline scans go
// through the lazy source, one row group per morsel.
#include "io/parquet/scan.h"

#include "exec/mapops.h"
#include "io/parquet/files.h"
#include "io/parquet/read.h"
#include "io/parquet/stats.h"
#include "kernels/table.h"
#include "pipeline/source/parquet.h"
#include "plan/plan.h"
#include "runtime/stop.h"

namespace dravik {

// Connects columnar file paths to the query engine, first when a plan is built and again when it
// runs. Planning reads the path's schema and stores a copy of it in the plan next to the path; at
// run time column names are resolved against that stored copy. The data then comes from footer
// statistics, from an eager read or through a lazy source. Where a function returns an optional,
// an empty one means the plan does not suit it, while an engaged one is final, whether it holds
// columns or an error.
LazyPlan Plan::scan_parquet(std::string_view path) {
    Result<Schema> schema = open_parquet_file(path);
    if (!schema) return LazyPlan(std::move(schema).error());
    // The copy is made before the call because the arguments of scan have no fixed evaluation
    // order: copying inside the second argument could read a schema the first has already moved
    // from.
    Schema copy = *schema;
    return LazyPlan::from(scan(std::move(*schema), ScanSource{ScanSource::Parquet{std::string(path), std::move(copy)}}));
}

namespace {

// Keeps the order of names, so column i of a read made with the result belongs to names[i]. The
// kinds come from the stored schema, and the first unknown name ends the loop with a Type error.
Result<Schema> requested_columns(const SourceKind::Parquet& parquet, const std::vector<std::string>& names) {
    Schema requested;
    for (const std::string& n : names) {
        const SchemaEntry* e = parquet.schema.find(n);
        if (!e) return fail(EngineError::type());
        requested.push(e->name, e->kind);
    }
    return requested;
}

}  // namespace

// The ranges drop whole row groups only, so the table can still hold rows outside them.
Result<CellRef> materialize_parquet(const SourceKind::Parquet& parquet, const std::vector<std::string>& names) {
    const Schema requested = DV_TRY(requested_columns(parquet, names));
    std::vector<CellRef> columns = DV_TRY(read_parquet_files(parquet.path, requested, parquet.ranges));
    return DV_TRY_K(table_from_columns(names, std::move(columns)));
}

namespace {

// Precondition: the value holds an integer or a string. Any other alternative stops the program,
// so a caller has to rule out float extremes first.
Val stat_value_to_literal(const StatValue& v) {
    if (const auto* i = std::get_if<int64_t>(&v.v)) return Val{*i};
    if (const auto* s = std::get_if<std::string>(&v.v)) return Val{*s};
    stop_unreachable("float extremes never answer from metadata");
}

}  // namespace

std::optional<Result<NamedColumns>> answer_agg_from_metadata(const PhysPlan& plan) {
    const auto* parquet = std::get_if<SourceKind::Parquet>(&plan.source.kind.v);
    // Statistics describe whole row groups, so a filter or limit rules them out: over the values 1
    // to 100, a filter x > 50 has minimum 51 while the footer says 1.
    if (!parquet || !plan.source.conjuncts.empty() || plan.source.limit || plan.stages.empty()) return std::nullopt;
    const auto* agg = std::get_if<Stage::GlobalAgg>(&plan.stages.front().v);
    if (!agg) return std::nullopt;
    std::vector<uint64_t> column_of;
    for (const AggSpec& s : agg->aggs) {
        const auto* fn = std::get_if<AggFn>(&s.agg);
        if (!fn || s.second || (fn->code != AggFn::Min && fn->code != AggFn::Max && fn->code != AggFn::Count))
            return std::nullopt;
        // The input must be a bare column: one Col instruction that writes the program's own
        // output. Something like x + 1 cannot be read off the statistics. The index test also
        // keeps the later lookup by column_of inside the summary.
        if (s.input.instrs.size() != 1) return std::nullopt;
        const auto* col = std::get_if<Instr::Col>(&s.input.instrs[0].node);
        if (!col || col->dst != s.input.out || col->index >= plan.source.columns.size()) return std::nullopt;
        column_of.push_back(col->index);
    }
    Schema requested;
    // Requests all source columns in source order, so the indexes gathered in column_of address
    // the summary directly.
    for (const std::string& n : plan.source.columns) {
        const SchemaEntry* e = parquet->schema.find(n);
        if (!e) return Result<NamedColumns>(fail(EngineError::type()));
        requested.push(e->name, e->kind);
    }
    auto summary = parquet_stats_summary(parquet->path, requested);
    if (!summary) return Result<NamedColumns>(fail(std::move(summary).error()));
    std::vector<CellRef> columns;
    std::vector<std::string> names;
    for (size_t i = 0; i < agg->aggs.size(); ++i) {
        const AggSpec& s = agg->aggs[i];
        const ColumnStatsSummary& st = (*summary)[column_of[i]];
        ColumnBuilder b = builder_for_kind(s.kind);
        switch (std::get<AggFn>(s.agg).code) {
            case AggFn::Min:
            case AggFn::Max: {
                const SummaryExtreme& e = std::get<AggFn>(s.agg).code == AggFn::Min ? st.min : st.max;
                // One aggregate without a usable statistic gives up the whole answer, and the
                // columns built so far are dropped.
                if (e.state == SummaryExtreme::State::Unavailable) return std::nullopt;
                // With no value to take an extreme of, Min and Max yield null instead of leaving
                // the column without its row.
                if (e.state == SummaryExtreme::State::Empty) builder_push_null(b);
                else builder_push_val(b, stat_value_to_literal(*e.value));
                break;
            }
            case AggFn::Count:
                if (!st.count_exact) return std::nullopt;
                builder_push_val(b, Val{st.non_null_count});
                break;
            default: stop_unreachable("checked above");
        }
        columns.push_back(builder_finish(std::move(b)));
        names.push_back(s.name);
    }
    // Each column holds exactly one row here, and the aggregate's post step runs over those rows.
    return apply_map_stage(std::move(columns), std::move(names), agg->post);
}

namespace {

// The source columns a plan's one stage selects when it is a selection of
// bare columns (each output one column of the source, under any name).
std::optional<std::vector<std::pair<std::string, uint64_t>>> selected_columns(const PhysPlan& plan) {
    if (plan.stages.size() != 1) return std::nullopt;
    const auto* map = std::get_if<Stage::Map>(&plan.stages.front().v);
    if (!map || map->steps.size() != 1) return std::nullopt;
    const auto* project = std::get_if<MapStep::Project>(&map->steps.front().v);
    if (!project || !project->select) return std::nullopt;
    std::vector<std::pair<std::string, uint64_t>> out;
    for (const auto& [name, program] : project->exprs) {
        if (program.instrs.size() != 1) return std::nullopt;
        const auto* col = std::get_if<Instr::Col>(&program.instrs[0].node);
        // As with aggregate inputs, the instruction must write the program's output and name an
        // existing source column, which makes the index usable without another test.
        if (!col || col->dst != program.out || col->index >= plan.source.columns.size()) return std::nullopt;
        out.emplace_back(name, col->index);
    }
    return out;
}

}  // namespace

std::optional<Result<NamedColumns>> answer_whole_scan(const PhysPlan& plan, const QueryCtx& query) {
    const auto* parquet = std::get_if<SourceKind::Parquet>(&plan.source.kind.v);
    if (!parquet || !plan.source.conjuncts.empty() || plan.source.limit) return std::nullopt;
    std::optional<std::vector<std::pair<std::string, uint64_t>>> picks;
    // Without stages picks stays empty, which further down means that every source column is
    // returned under its own name.
    if (!plan.stages.empty()) {
        picks = selected_columns(plan);
        if (!picks) return std::nullopt;
    }
    // The eager reader keeps no account of a query's own memory budget, so
    // such a query takes the pipeline.
    if (query.memory_budget.load(std::memory_order_relaxed) != 0) return std::nullopt;
    auto requested = requested_columns(*parquet, plan.source.columns);
    if (!requested) return Result<NamedColumns>(fail(std::move(requested).error()));
    auto columns = read_parquet_files(parquet->path, *requested, parquet->ranges, &query);
    if (!columns) return Result<NamedColumns>(fail(std::move(columns).error()));
    if (!picks) return Result<NamedColumns>(NamedColumns{std::move(*columns), plan.source.columns});
    NamedColumns out;
    for (const auto& [name, index] : *picks) {
        // The cell reference is copied, not moved, because two outputs may select the same source
        // column.
        out.columns.push_back((*columns)[index]);
        out.names.push_back(name);
    }
    return Result<NamedColumns>(std::move(out));
}

Result<std::unique_ptr<Source>> parquet_scan_source(const SourceKind::Parquet& parquet,
                                                    const std::vector<std::string>& names) {
    const Schema requested = DV_TRY(requested_columns(parquet, names));
    return std::unique_ptr<Source>(DV_TRY(parquet_source_new(parquet.path, requested, parquet.ranges)));
}

}  // namespace dravik
