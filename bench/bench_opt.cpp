// The plan optimizer: the time to optimise plans of 1,000 nodes (a chain of
// 999 nodes over one scan, and a union of 50 branches of 20 nodes), and
// select([a, b, (c * 2).alias("d")]).filter(a < t) at 1% selectivity over a
// resident table of 10^7 rows and 8 Int columns, optimised against as built,
// at one worker and at every worker. bench_opt.py runs DuckDB on the query.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "builder/builder.h"
#include "exec/query.h"
#include "kernels/table.h"
#include "opt/filters.h"
#include "opt/fold.h"
#include "opt/optimize.h"
#include "opt/projection.h"
#include "opt/shared.h"
#include "opt/slices.h"
#include "plan/explain.h"
#include "plan/plan.h"
#include "runtime/host.h"

using namespace dravik;

namespace {

using bench::must;
using bench::random_ints;

Expr lit(int64_t v) { return Expr::lit(Literal::int_(v)); }
// Building an expression can fail, so the result goes through must, which keeps the plan code
// below free of error handling.
Expr bin(ArithOp op, Expr l, Expr r) { return must(Expr::arith(op, std::move(l), std::move(r))); }
Expr alias(Expr e, const char* n) { return must(Expr::alias(std::move(e), n)); }

// n nodes over `input`: filters, with-columns, selects and slices in turn.
Plan chain(Plan p, int n, int salt) {
    for (int i = 0; i < n; ++i) {
        // The with-columns step adds d just before the select that names it, so the order of the
        // cases matters. A chain of 999 ends on a select (998 % 4 = 2), one of 20 on a slice.
        switch (i % 4) {
            // The salt keeps filters different between branches: branch 0 compares b with 0, 4, up
            // to 16, branch 1 with 1000, 1004, up to 1016. Without it the branches would be
            // identical.
            case 0: p = must(Plan::filter(std::move(p), must(Expr::gt(Expr::col("b"), lit(i + salt))))); break;
            case 1: p = must(Plan::with_columns(std::move(p), {alias(bin(ArithOp::Add, Expr::col("a"), lit(i)), "d")})); break;
            case 2: p = must(Plan::select(std::move(p), {Expr::col("a"), Expr::col("b"), Expr::col("c"), Expr::col("d")})); break;
            default: p = must(Plan::slice(std::move(p), 0, 1'000'000 + uint64_t(i))); break;
        }
    }
    return p;
}

// Optimises from the same const plan each round, so no round starts from an already optimised one.
double optimise_micros(const Plan& plan) {
    double secs = bench::best_seconds(5, [&] {
        Plan o = optimize_plan(plan);
        (void)o;
    });
    return secs * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;

    // ---- optimisation time ----
    Schema abc{{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Int}};
    bench::XorShift64 small;
    std::vector<std::string> abc_names{"a", "b", "c"};
    // Four rows are enough, as the plans over this table are optimised but not run.
    CellRef tiny = must(table_from_columns(abc_names, {random_ints(4, small, 9), random_ints(4, small, 9),
                                                              random_ints(4, small, 9)}));
    Plan base = must(Plan::scan(abc, ScanSource{ScanSource::Table{tiny}}));
    // With the scan beneath it, this makes 1,000 nodes.
    Plan long_chain = chain(base, 999, 0);
    std::vector<Plan> branches;
    for (int i = 0; i < 50; ++i) {
        Plan b = chain(base, 20, i * 1000);
        // Gives each branch the same four columns in the same order for the union.
        branches.push_back(must(Plan::select(std::move(b), {Expr::col("a"), Expr::col("b"), Expr::col("c"), Expr::col("d")})));
    }
    Plan wide = must(Plan::union_(std::move(branches)));
    uint32_t chain_rounds = 0, union_rounds = 0;
    // Run once outside the timed calls, only to fetch the number of rounds.
    optimize_plan_counted(long_chain, chain_rounds);
    optimize_plan_counted(wide, union_rounds);
    std::printf("optimize_chain_999_nodes: %.1f us\n", optimise_micros(long_chain));
    std::printf("optimize_chain_999_nodes_rounds: %u rounds\n", chain_rounds);
    std::printf("optimize_union_50x20_nodes: %.1f us\n", optimise_micros(wide));
    std::printf("optimize_union_50x20_nodes_rounds: %u rounds\n", union_rounds);
    // One run of each pass over the chain as built.
    auto pass_micros = [&](const char* name, auto&& pass) {
        double secs = bench::best_seconds(5, [&] {
            Plan o = pass(Plan(long_chain));
            (void)o;
        });
        // A pass takes its plan by value, so each timed round above includes a copy. The copy is
        // timed alone and subtracted: 120 us with a 20 us copy prints as 100 us. For a pass much
        // cheaper than the copy, the difference is mostly noise.
        double copy = bench::best_seconds(5, [&] {
            Plan o(long_chain);
            (void)o;
        });
        std::printf("optimize_chain_pass_%s: %.1f us\n", name, (secs - copy) * 1e6);
    };
    pass_micros("shared", share_repeated_subplans);
    pass_micros("fold", fold_plan_constants);
    pass_micros("filters", pushdown_filters);
    // This pass also wants the names needed at the root, so the lambda supplies all four columns,
    // and nothing can be dropped there.
    pass_micros("projection", [](Plan p) {
        RequiredNames r{"a", "b", "c", "d"};
        return pushdown_projection(std::move(p), std::move(r));
    });
    pass_micros("slices", pushdown_slices);
    // Explain and schema do not rewrite the plan; they hand it back unchanged to fit the shape
    // pass_micros expects.
    pass_micros("explain", [](Plan p) {
        std::string t = explain_plan(p);
        return p;
    });
    pass_micros("schema", [](Plan p) {
        auto s = plan_schema(p);
        return p;
    });
    // Stops before the large table is built. The word is the second argument, so a row count must
    // come before it.
    if (argc > 2 && std::string(argv[2]) == "optimize-only") return 0;

    // ---- the query, optimised and as built ----
    bench::XorShift64 rng;
    std::vector<std::string> names;
    std::vector<CellRef> cols;
    Schema schema;
    for (int i = 0; i < 8; ++i) {
        std::string n(1, char('a' + i));
        names.push_back(n);
        // Values are drawn below 10,000, which is what makes a < 100 keep about 1% of the rows.
        cols.push_back(random_ints(rows, rng, 10'000));
        schema.push(n, Kind::Int);
    }
    CellRef table = must(table_from_columns(names, std::move(cols)));
    Plan scan = must(Plan::scan(schema, ScanSource{ScanSource::Table{table}}));
    Plan sel = must(Plan::select(std::move(scan), {Expr::col("a"), Expr::col("b"),
                                                   alias(bin(ArithOp::Mul, Expr::col("c"), lit(2)), "d")}));
    // The filter sits above the select, so in the plan as built the product c * 2 comes before the
    // rows are dropped.
    Plan query = must(Plan::filter(std::move(sel), must(Expr::lt(Expr::col("a"), lit(100)))));  // 1%
    // Optimised once here, so the rates below cover running the plan and not optimising it.
    Plan optimised = optimize_plan(query);

    uint64_t kept = 0;
    // Each run gets a fresh context. Reading d from the result confirms the column is there, and
    // kept holds the count of the latest run.
    auto run = [&](const Plan& p) {
        QueryCtx ctx;
        auto r = run_query(p, ctx);
        if (!r) {
            std::fprintf(stderr, "query: %s\n", r.error().display().c_str());
            std::exit(1);
        }
        kept = table_column(r->get(), "d")->lanes;
    };
    const uint64_t saved = host_resources().workers.load();
    // A count of 0 stands for every worker, so the label asks effective_workers for the actual
    // number once the setting is in place.
    for (uint64_t w : {uint64_t(1), uint64_t(0)}) {
        set_workers(w);
        std::string label = w == 1 ? "1_worker" : std::to_string(effective_workers()) + "_workers";
        double plain = bench::rows_per_sec(rows, 1.0, [&] { run(query); });
        double opt = bench::rows_per_sec(rows, 1.0, [&] { run(optimised); });
        std::printf("select_filter_as_built_%s: %.3e rows/s\n", label.c_str(), plain);
        std::printf("select_filter_optimised_%s: %.3e rows/s\n", label.c_str(), opt);
        // Both plans ran at the same worker count, so a value above 1 means the optimised plan is
        // faster.
        std::printf("select_filter_optimised_vs_as_built_%s: %.2f x\n", label.c_str(), opt / plain);
    }
    // Puts back the setting saved before the loop.
    set_workers(saved);
    std::printf("select_filter_kept: %llu rows\n", (unsigned long long)kept);
    return 0;
}
