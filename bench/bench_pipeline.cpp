// Queries end to end, optimised and run by run_query over a resident table, at one worker,
// at 2, 4, ... and at every worker: a filter keeping about half the rows plus
// a + b and a * b; x + y alone; the three-conjunct filter of the fast-path
// bench keeping x; a string equality filter keeping x; and the whole-column
// sum of x. Prints rows per second and
// the scaling from one worker to each count, and the same for plain loops
// over flat arrays of the same rows (the machine's memory ceiling). A first argument names the rows,
// a second keeps only the queries whose name holds it, a third caps the
// worker count.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench_util.h"
#include "blockpool/slab.h"
#include "builder/builder.h"
#include "exec/query.h"
#include "kernels/table.h"
#include "opt/optimize.h"
#include "plan/plan.h"
#include "pool/pool.h"
#include "runtime/host.h"

using namespace dravik;

namespace {

using bench::must;
using bench::random_ints;
using bench::random_unit_floats;

}  // namespace

int main(int argc, char** argv) {
    const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
    const char* only = argc > 2 ? argv[2] : "";
    // A third argument caps the worker counts (1: one worker only).
    const uint64_t cap = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    bench::XorShift64 rng;
    CellRef a = random_ints(rows, rng, 1000), b = random_ints(rows, rng, 1 << 20);
    CellRef x = random_ints(rows, rng, 1'000'000), y = random_ints(rows, rng, 1'000'000);
    CellRef f = random_unit_floats(rows, rng);
    // Sixteen words, pushed one by one as the Python binding builds a column.
    static const char* const WORDS[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                        "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
    StrBuilder sb = str_builder_new();
    for (uint64_t i = 0; i < rows; ++i) str_builder_push(sb, WORDS[rng() % 16]);
    CellRef w = str_builder_finish(std::move(sb));
    std::vector<std::string> names{"a", "b", "x", "y", "f", "w"};
    CellRef table = must(table_from_columns(names, {a, b, x, y, f, w}));
    Schema schema{{"a", Kind::Int}, {"b", Kind::Int}, {"x", Kind::Int}, {"y", Kind::Int}, {"f", Kind::Float}, {"w", Kind::Str}};

    auto bin = [](ArithOp op, Expr l, Expr r) { return must(Expr::make(Expr::BinOp{op, ExprBox(l), ExprBox(r)})); };
    auto alias = [](Expr e, const char* n) { return must(Expr::make(Expr::Alias{n, ExprBox(e)})); };
    auto cmp = [](CmpOp op, const char* c, Literal v) {
        return must(Expr::make(Expr::Cmp{op, ExprBox(Expr::col(c)), ExprBox(Expr::lit(v))}));
    };
    auto scan = [&] { return must(Plan::scan(schema, ScanSource{ScanSource::Table{table}})); };

    struct Query {
        const char* name;
        Plan plan;
        const char* out;  // a result column, for the kept-rows line
    };
    std::vector<Query> queries;
    queries.push_back({"pipeline_filter_arith",
                       must(Plan::with_columns(must(Plan::filter(scan(), cmp(CmpOp::Lt, "a", Literal::int_(500)))),
                                               {alias(bin(ArithOp::Add, Expr::col("a"), Expr::col("b")), "s"),
                                                alias(bin(ArithOp::Mul, Expr::col("a"), Expr::col("b")), "p")})),
                       "s"});
    queries.push_back({"pipeline_x_plus_y",
                       must(Plan::select(scan(), {alias(bin(ArithOp::Add, Expr::col("x"), Expr::col("y")), "z")})), "z"});
    Expr three = must(Expr::and_(must(Expr::and_(cmp(CmpOp::Ge, "x", Literal::int_(100'000)),
                                                 cmp(CmpOp::Lt, "y", Literal::int_(500'000)))),
                                 cmp(CmpOp::Lt, "f", Literal::float_(0.5))));
    queries.push_back({"pipeline_filter_3_conjuncts", must(Plan::select(must(Plan::filter(scan(), three)), {Expr::col("x")})), "x"});
    queries.push_back({"pipeline_filter_str_eq",
                       must(Plan::select(must(Plan::filter(scan(), cmp(CmpOp::Eq, "w", Literal::str("golf")))), {Expr::col("x")})),
                       "x"});
    queries.push_back({"pipeline_sum_x", must(Plan::select(scan(), {alias(must(Expr::sum(Expr::col("x"))), "z")})), "z"});

    const uint64_t saved = host_resources().workers.load();
    set_workers(0);
    const uint64_t all_workers = cap ? std::min(cap, bench::usable_cpus()) : bench::usable_cpus();
    for (const Query& q : queries) {
        if (!std::strstr(q.name, only)) continue;
        // As collect does: the optimised plan is what runs.
        const Plan optimized = optimize_plan(q.plan);
        uint64_t out_rows = 0;
        auto collect = [&] {
            QueryCtx ctx;
            auto r = run_query(optimized, ctx);
            if (!r) {
                std::fprintf(stderr, "query: %s\n", r.error().display().c_str());
                std::exit(1);
            }
            out_rows = table_column(r->get(), q.out)->lanes;
        };
        set_workers(1);
        const double one = bench::rows_per_sec(rows, 1.0, collect);
        std::printf("%s_1_worker: %.3e rows/s\n", q.name, one);
        for (uint64_t w = 2; w <= all_workers; w = w * 2 > all_workers && w < all_workers ? all_workers : w * 2) {
            set_workers(w);
            const double r = bench::rows_per_sec(rows, 1.0, collect);
            std::printf("%s_%llu_workers: %.3e rows/s\n", q.name, (unsigned long long)w, r);
            std::printf("%s_scaling_%llu_workers: %.2f x\n", q.name, (unsigned long long)w, r / one);
        }
        std::printf("%s_kept: %llu rows\n", q.name, (unsigned long long)out_rows);
    }
    // The machine's own ceiling for the same work: plain loops over flat
    // arrays of the same rows on the same pool, each lane over its own
    // contiguous range: a read of x (the sum's bytes) and x + y into a
    // written array (the projection's bytes). A query that streams memory
    // can scale no better than these do.
    if (std::strstr("machine_sum_x machine_x_plus_y", only)) {
        // Arrays on huge pages, as the engine's payload slabs are, and written
        // before they are timed.
        auto array = [&](uint64_t n) {
            const uint64_t bytes = (n * 8 + SLAB_BYTES - 1) / SLAB_BYTES * SLAB_BYTES;
            auto* p = static_cast<int64_t*>(std::aligned_alloc(SLAB_BYTES, bytes));
            if (!p) std::exit(1);
            advise_huge_pages(p, bytes);
            return std::unique_ptr<int64_t, void (*)(void*)>(p, std::free);
        };
        auto xs = array(rows), ys = array(rows), zs = array(rows);
        for (uint64_t i = 0; i < rows; ++i)
            xs.get()[i] = int64_t(rng() % 1'000'000), ys.get()[i] = int64_t(rng() % 1'000'000), zs.get()[i] = 0;
        auto lanes_over = [&](uint64_t lanes, auto&& body) {
            return bench::rows_per_sec(rows, 1.0, [&] {
                parallel_for(lanes, [&](uint64_t lane) {
                    body(rows * lane / lanes, rows * (lane + 1) / lanes);
                });
            });
        };
        volatile int64_t sink = 0;
        const int64_t* __restrict px = xs.get();
        const int64_t* __restrict py = ys.get();
        int64_t* __restrict pz = zs.get();
        // Four chains, so the adds never wait on each other.
        auto sum = [&](uint64_t from, uint64_t to) {
            int64_t t[4] = {0, 0, 0, 0};
            uint64_t i = from;
            for (; i + 4 <= to; i += 4)
                for (int k = 0; k < 4; ++k) t[k] += px[i + k];
            for (; i < to; ++i) t[0] += px[i];
            sink = sink + t[0] + t[1] + t[2] + t[3];
        };
        auto add = [&](uint64_t from, uint64_t to) {
            for (uint64_t i = from; i < to; ++i) pz[i] = px[i] + py[i];
        };
        auto reference = [&](const char* name, auto&& body) {
            const double one = lanes_over(1, body);
            std::printf("%s_1_worker: %.3e rows/s\n", name, one);
            for (uint64_t w = 2; w <= all_workers; w = w * 2 > all_workers && w < all_workers ? all_workers : w * 2) {
                const double r = lanes_over(w, body);
                std::printf("%s_%llu_workers: %.3e rows/s\n", name, (unsigned long long)w, r);
                std::printf("%s_scaling_%llu_workers: %.2f x\n", name, (unsigned long long)w, r / one);
            }
        };
        reference("machine_sum_x", sum);
        reference("machine_x_plus_y", add);
    }
    set_workers(saved);
    std::printf("pipeline_rows: %llu rows\n", (unsigned long long)rows);
    return 0;
}
