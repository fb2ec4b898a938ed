// The first query end to end: a filter keeping about half the rows plus
// a + b and a * b over a resident table of two Int columns, collected by
// run_query at one worker and at every worker. Prints rows per second and
// the scaling between the two runs.
#include <cstdio>
#include <cstdlib>

#include "bench_util.h"
#include "builder/builder.h"
#include "exec/query.h"
#include "kernels/table.h"
#include "plan/plan.h"
#include "runtime/host.h"

using namespace dravik;

namespace {

using bench::must;
using bench::random_ints;

}  // namespace

int main(int argc, char** argv) {
    const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
    bench::XorShift64 rng;
    CellRef a = random_ints(rows, rng, 1000), b = random_ints(rows, rng, 1 << 20);
    std::vector<std::string> names{"a", "b"};
    CellRef table = must(table_from_columns(names, {a, b}));
    Schema schema{{"a", Kind::Int}, {"b", Kind::Int}};

    auto bin = [](ArithOp op, Expr l, Expr r) { return must(Expr::make(Expr::BinOp{op, ExprBox(l), ExprBox(r)})); };
    auto alias = [](Expr e, const char* n) { return must(Expr::make(Expr::Alias{n, ExprBox(e)})); };
    Plan scan = must(Plan::scan(schema, ScanSource{ScanSource::Table{table}}));
    Expr keep = must(Expr::make(Expr::Cmp{CmpOp::Lt, ExprBox(Expr::col("a")), ExprBox(Expr::lit(Literal::int_(500)))}));
    Plan filtered = must(Plan::filter(std::move(scan), keep));
    Plan plan = must(Plan::with_columns(
        std::move(filtered), {alias(bin(ArithOp::Add, Expr::col("a"), Expr::col("b")), "s"),
                              alias(bin(ArithOp::Mul, Expr::col("a"), Expr::col("b")), "p")}));

    uint64_t out_rows = 0;
    auto collect = [&] {
        QueryCtx ctx;
        auto r = run_query(plan, ctx);
        if (!r) {
            std::fprintf(stderr, "query: %s\n", r.error().display().c_str());
            std::exit(1);
        }
        out_rows = table_column(r->get(), "s")->lanes;
    };
    const uint64_t saved = host_resources().workers.load();
    set_workers(1);
    double one = bench::rows_per_sec(rows, 1.0, collect);
    set_workers(0);
    const uint64_t all_workers = effective_workers();
    double all = bench::rows_per_sec(rows, 1.0, collect);
    for (uint64_t w = 2; w < all_workers; w *= 2) {
        set_workers(w);
        double r = bench::rows_per_sec(rows, 1.0, collect);
        std::printf("pipeline_filter_arith_scaling_%llu_workers: %.2f x\n", (unsigned long long)w, r / one);
    }
    set_workers(saved);
    std::printf("pipeline_filter_arith_rows: %llu rows\n", (unsigned long long)rows);
    std::printf("pipeline_filter_arith_kept: %llu rows\n", (unsigned long long)out_rows);
    std::printf("pipeline_filter_arith_1_worker: %.3e rows/s\n", one);
    std::printf("pipeline_filter_arith_%llu_workers: %.3e rows/s\n", (unsigned long long)all_workers, all);
    std::printf("pipeline_filter_arith_scaling: %.2f x\n", all / one);
    return 0;
}
