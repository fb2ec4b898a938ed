// Block evaluation throughput on one thread: a three-conjunct filter through
// eval_predicate and a two-column arithmetic projection through
// eval_projection, over 10^7 rows in blocks of 2048 rows (rows per second).
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "encode/encode.h"
#include "exec/physical.h"
#include "exec/program.h"
#include "pipeline/block.h"
#include "pipeline/eval.h"
#include "pipeline/predicate.h"

using namespace dravik;

namespace {

constexpr uint64_t ROWS = 10'000'000;

bench::XorShift64 rnd;

// Unwraps the result of building an expression through bench::must, so the calls below can nest;
// compile does the same for programs.
Expr ok(KernelResult<Expr> r) { return bench::must(std::move(r), "expression"); }
Program compile(const Expr& e, const Schema& s) { return bench::must(compile_program(e, s), "program"); }

struct Table {
    // Per block: x (For codes), y (plain Int), f (plain Float).
    std::vector<std::vector<CellRef>> blocks;
};

Table make_table() {
    Table t;
    std::vector<int64_t> x(BLOCK_LANES), y(BLOCK_LANES);
    std::vector<double> f(BLOCK_LANES);
    for (uint64_t at = 0; at < ROWS; at += BLOCK_LANES) {
        // 10^7 is 4882 * 2048 + 1664, so the last block has only 1664 rows. The vectors are
        // resized to n because the encoders take the row count from their length.
        uint64_t n = std::min<uint64_t>(BLOCK_LANES, ROWS - at);
        x.resize(n);
        y.resize(n);
        f.resize(n);
        for (uint64_t i = 0; i < n; ++i) {
            // These ranges set what the filter in main keeps: 90% of x, 75% of y and 50% of f,
            // together 0.9 * 0.75 * 0.5 = 34%.
            x[i] = int64_t(rnd() % 1'000'000);
            y[i] = int64_t(rnd() % 2'000'000) - 1'000'000;
            f[i] = double(rnd() % 1'000'000) / 1e6;
        }
        // The cell order must match the column order of the schema in main, against which the
        // programs are compiled.
        t.blocks.push_back({for_int_block(x, NO_MASK), plain_int_block(y, NO_MASK), plain_float_block(f, NO_MASK)});
    }
    return t;
}

template <class F>
double rows_per_sec(F&& f) {
    // f must go over all blocks exactly once per call, since each call is counted as ROWS rows.
    return bench::rows_per_sec(ROWS, 1.0, f);
}

volatile uint64_t sink;

}  // namespace

int main() {
    Table t = make_table();
    const Schema schema{{"x", Kind::Int}, {"y", Kind::Int}, {"f", Kind::Float}};
    Expr x = Expr::col("x"), y = Expr::col("y"), f = Expr::col("f");

    // x >= 100000 & y < 500000 & f < 0.5: about a third of the rows survive.
    std::vector<Program> conjuncts = {
        compile(ok(Expr::ge(x, Expr::lit(Literal::int_(100'000)))), schema),
        compile(ok(Expr::lt(y, Expr::lit(Literal::int_(500'000)))), schema),
        compile(ok(Expr::lt(f, Expr::lit(Literal::float_(0.5)))), schema),
    };
    for (bool gather : {false, true}) {
        OpCounts counts;
        double r = rows_per_sec([&] {
            uint64_t kept = 0;
            for (const auto& cells : t.blocks) {
                auto b = eval_predicate(conjuncts, block_of_cells(cells), gather, counts);
                // Without a selection all rows of the returned block count as kept; with one, only
                // the rows it lists.
                kept += b->selection ? b->selection->size() : b->rows;
            }
            sink = kept;
        });
        std::printf("%s: %.0f rows/s\n", gather ? "filter_3_conjuncts_gather" : "filter_3_conjuncts", r);
    }

    // with_columns(z = x + y)
    std::vector<MapStep> steps;
    {
        MapStep::Project p;
        p.exprs.emplace_back("z", compile(ok(Expr::add(x, y)), schema));
        steps.push_back(MapStep{std::move(p)});
    }
    OpCounts counts;
    double r = rows_per_sec([&] {
        uint64_t total = 0;
        for (const auto& cells : t.blocks) {
            // Built anew for each block, inside the timed part, so eval_projection starts from the
            // three source names each time.
            std::vector<std::string> names{"x", "y", "f"};
            auto b = eval_projection(block_of_cells(cells), steps, names, true, counts);
            // Adds up columns, not rows; the sum merely keeps the result in use.
            total += b->columns.size();
        }
        sink = total;
    });
    std::printf("project_x_plus_y: %.0f rows/s\n", r);
    return 0;
}
