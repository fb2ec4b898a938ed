// The query entry: cancellation, shared sub-plans, lowering and the
// pipeline; whole-source reads and map stages over resident columns.
#include "exec/query.h"

#include <algorithm>

#include "exec/eval_column.h"
#include "exec/lower.h"
#include "io/csv/source.h"
#include "io/native/reader_source.h"
#include "io/parquet/scan.h"
#include "pipeline/mod/tofile.h"
#include "kernels/table.h"
#include "net/http.h"
#include "opt/optimize.h"
#include "pipeline/mod/driver.h"

namespace dravik {

namespace {

// Takes a plan from the cancellation check to a finished table or file. A run finds the scans that
// refer to shared sub-plans, executes each id it finds once through run_query itself, and rebuilds
// the plan with the resulting tables in their place; then it lowers the plan and hands it to the
// pipeline. Collecting and substituting walk the same node kinds, so a new kind has to be added to
// both. Column needs are merged by id: scans of {a} and {a, b} leave {a, b}, while a scan without
// a column list leaves none, which means all columns.
void collect_walk(const Plan& plan, std::vector<SharedSource>& out) {
    switch (plan.tag()) {
        case PlanTag::Scan: {
            const auto& scan = *plan.as<Plan::Scan>();
            const auto* shared = scan.source.as<ScanSource::Shared>();
            if (!shared) return;
            auto it = std::find_if(out.begin(), out.end(), [&](const SharedSource& s) { return s.id == shared->id; });
            if (it == out.end()) {
                // Starts with an empty list, not an absent one, because absent already means all
                // columns and the code below would then add no names.
                out.push_back(SharedSource{shared->id, shared->plan, std::vector<std::string>{}});
                // push_back may move the vector's storage, so the iterator is taken again.
                it = out.end() - 1;
            }
            if (!scan.columns) {
                // Widening to all columns is final: later scans add names only while there is
                // still a list.
                it->needed.reset();
            } else if (it->needed) {
                for (const auto& c : *scan.columns)
                    if (std::find(it->needed->begin(), it->needed->end(), c) == it->needed->end())
                        it->needed->push_back(c);
            }
            return;
        }
        case PlanTag::Select: return collect_walk(*plan.as<Plan::Select>()->input, out);
        case PlanTag::WithColumns: return collect_walk(*plan.as<Plan::WithColumns>()->input, out);
        case PlanTag::Filter: return collect_walk(*plan.as<Plan::Filter>()->input, out);
        case PlanTag::GroupBy: return collect_walk(*plan.as<Plan::GroupBy>()->input, out);
        case PlanTag::Sort: return collect_walk(*plan.as<Plan::Sort>()->input, out);
        case PlanTag::Slice: return collect_walk(*plan.as<Plan::Slice>()->input, out);
        case PlanTag::Join:
            collect_walk(*plan.as<Plan::Join>()->left, out);
            return collect_walk(*plan.as<Plan::Join>()->right, out);
        case PlanTag::JoinAsof:
            collect_walk(*plan.as<Plan::JoinAsof>()->left, out);
            return collect_walk(*plan.as<Plan::JoinAsof>()->right, out);
        case PlanTag::Union:
            for (const auto& in : plan.as<Plan::Union>()->inputs) collect_walk(in, out);
            return;
    }
}

}  // namespace

// Entries come in the order their scans are first met. The walk does not enter the shared plans
// themselves; shared sources nested in one are resolved when it is run.
std::vector<SharedSource> collect_shared_sources(const Plan& plan) {
    std::vector<SharedSource> out;
    collect_walk(plan, out);
    return out;
}

// Rebuilds the tree from the leaves up and leaves the input plan unchanged. An error from a child
// or from Plan::make ends the rebuild.
KernelResult<Plan> substitute_shared_tables(const Plan& plan, const std::vector<SharedResult>& results) {
    auto sub = [&](const Plan& p) { return substitute_shared_tables(p, results); };
    switch (plan.tag()) {
        case PlanTag::Scan: {
            const auto& scan = *plan.as<Plan::Scan>();
            const auto* shared = scan.source.as<ScanSource::Shared>();
            if (!shared) return plan;
            auto it = std::find_if(results.begin(), results.end(),
                                   [&](const SharedResult& r) { return r.id == shared->id; });
            // The results must cover every shared id in the plan; a missing one breaks that
            // precondition, so it stops instead of returning an error.
            if (it == results.end()) stop("no entry found for key");
            // The limit, columns and predicate stay with the scan, since several scans may read
            // one shared table differently. The schema comes from the result, which may hold fewer
            // columns than the shared plan produces.
            return Plan::make(Plan::Scan{scan.limit, it->schema, scan.columns, ScanSource{ScanSource::Table{it->table}},
                                         scan.predicate});
        }
        case PlanTag::Select: {
            const auto& n = *plan.as<Plan::Select>();
            return Plan::make(Plan::Select{n.exprs, PlanBox(DV_TRY(sub(*n.input)))});
        }
        case PlanTag::WithColumns: {
            const auto& n = *plan.as<Plan::WithColumns>();
            return Plan::make(Plan::WithColumns{n.exprs, PlanBox(DV_TRY(sub(*n.input)))});
        }
        case PlanTag::Filter: {
            const auto& n = *plan.as<Plan::Filter>();
            return Plan::make(Plan::Filter{n.predicate, PlanBox(DV_TRY(sub(*n.input)))});
        }
        case PlanTag::GroupBy: {
            const auto& n = *plan.as<Plan::GroupBy>();
            return Plan::make(Plan::GroupBy{n.keys, n.aggs, PlanBox(DV_TRY(sub(*n.input)))});
        }
        case PlanTag::Sort: {
            const auto& n = *plan.as<Plan::Sort>();
            return Plan::make(Plan::Sort{n.keys, PlanBox(DV_TRY(sub(*n.input)))});
        }
        case PlanTag::Slice: {
            const auto& n = *plan.as<Plan::Slice>();
            return Plan::make(Plan::Slice{PlanBox(DV_TRY(sub(*n.input))), n.offset, n.len});
        }
        case PlanTag::Join: {
            const auto& n = *plan.as<Plan::Join>();
            PlanBox l(DV_TRY(sub(*n.left)));
            PlanBox r(DV_TRY(sub(*n.right)));
            return Plan::make(Plan::Join{n.on, std::move(l), std::move(r), n.kind});
        }
        case PlanTag::JoinAsof: {
            const auto& n = *plan.as<Plan::JoinAsof>();
            PlanBox l(DV_TRY(sub(*n.left)));
            PlanBox r(DV_TRY(sub(*n.right)));
            return Plan::make(
                Plan::JoinAsof{n.tolerance, n.left_on, n.right_on, n.by, std::move(l), std::move(r), n.strategy});
        }
        case PlanTag::Union: {
            std::vector<Plan> inputs;
            for (const auto& in : plan.as<Plan::Union>()->inputs) inputs.push_back(DV_TRY(sub(in)));
            return Plan::make(Plan::Union{std::move(inputs)});
        }
    }
    stop_unreachable("every plan node is rebuilt");
}

Result<std::optional<Plan>> resolve_shared_sources(const Plan& plan, QueryCtx& ctx) {
    std::vector<SharedSource> shared = collect_shared_sources(plan);
    // An empty optional tells the caller to go on with its own plan, so nothing is rebuilt.
    if (shared.empty()) return std::optional<Plan>();
    std::vector<SharedResult> results;
    // In order of first sight, so the same plan always fails the same way.
    for (const auto& s : shared) {
        Plan sub = *s.plan;
        if (s.needed) {
            Schema schema = DV_TRY_K(plan_schema(sub));
            std::vector<Expr> cols;
            // Going through the schema keeps the columns in schema order, whatever order the scans
            // asked for them in.
            for (const auto& e : schema.entries)
                if (std::find(s.needed->begin(), s.needed->end(), e.name) != s.needed->end())
                    cols.push_back(Expr::col(e.name));
            sub = DV_TRY_K(Plan::make(Plan::Select{std::move(cols), PlanBox(std::move(sub))}));
        }
        // Taken after the narrowing, so that it describes the columns of the table, and before sub
        // is moved into the optimizer.
        Schema schema = DV_TRY_K(plan_schema(sub));
        Plan optimized = optimize_plan(std::move(sub));
        // This recursion resolves the shared sources inside the sub-plan, and it checks for
        // cancellation again before each sub-plan starts.
        CellRef table = DV_TRY(run_query(optimized, ctx));
        results.push_back(SharedResult{s.id, std::move(table), std::move(schema)});
    }
    return std::optional<Plan>(DV_TRY_K(substitute_shared_tables(plan, results)));
}

Result<CellRef> run_query(const Plan& plan, QueryCtx& ctx) {
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    // Objects fetched while the query opens its sources stop with it.
    FetchCancelScope fetch_cancel(&ctx.cancelled);
    std::optional<Plan> resolved = DV_TRY(resolve_shared_sources(plan, ctx));
    // Binds to the rebuilt plan or to the caller's without a copy, so resolved has to stay alive
    // while use is read.
    const Plan& use = resolved ? *resolved : plan;
    PhysPlan phys = DV_TRY_K(lower_to_physical(use));
    PipelineOutput out = DV_TRY(run_pipeline(phys, ctx));
    return DV_TRY_K(table_from_columns(out.names, std::move(out.columns)));
}

// Follows run_query up to lowering, but the pipeline writes to path and no result table is built
// here. Shared sub-plans still become tables in memory first.
Result<void> run_plan_to_native(const Plan& plan, const std::string& path, QueryCtx& ctx) {
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    FetchCancelScope fetch_cancel(&ctx.cancelled);
    std::optional<Plan> resolved = DV_TRY(resolve_shared_sources(plan, ctx));
    const Plan& use = resolved ? *resolved : plan;
    PhysPlan phys = DV_TRY_K(lower_to_physical(use));
    return run_pipeline_to_file(phys, path, ctx);
}

Result<CellRef> materialize_source(const SourceKind& kind, const std::vector<std::string>& names) {
    // A resident table comes back whole, without regard to names, so it can hold more columns than
    // were asked for.
    if (const auto* t = std::get_if<SourceKind::Table>(&kind.v)) return t->table;
    if (const auto* c = std::get_if<SourceKind::Csv>(&kind.v)) return materialize_csv_scan(*c, names);
    if (const auto* n = std::get_if<SourceKind::Native>(&kind.v)) return materialize_native(*n, names);
    if (const auto* p = std::get_if<SourceKind::Parquet>(&kind.v)) return materialize_parquet(*p, names);
    if (const auto* d = std::get_if<SourceKind::Dataset>(&kind.v)) return materialize_dataset(*d, names);
    stop_unreachable("join-family sources materialize inside the engine");
}

// Without a projection, columns and names pass through. Otherwise each program reads the incoming
// columns and not an earlier output: with x = a + 1 followed by a = 0, x still uses the old a. The
// result then holds the projected columns alone.
Result<NamedColumns> apply_map_stage(std::vector<CellRef> columns, std::vector<std::string> names,
                                     const std::optional<std::vector<std::pair<std::string, Program>>>& projection) {
    if (!projection) return NamedColumns{std::move(columns), std::move(names)};
    NamedColumns out;
    for (const auto& [name, prog] : *projection) {
        out.columns.push_back(DV_TRY_K(prog_eval(prog, columns)));
        out.names.push_back(name);
    }
    return out;
}

}  // namespace dravik
