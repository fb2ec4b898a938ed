// Block evaluation with its fast paths over 10^7 rows in blocks of 2048:
// projections (x + y, x * 2 + y) on plain Int, plain Float and
// frame-of-reference columns, the three-conjunct filter, is_in with 10
// members, string equality on a dictionary column, and the whole-column sum,
// min and max of plain Int and Float columns; each on one thread and on all
// workers, and each projection and filter also with the fast paths off (the
// general path) for the ratio. The data follow closed formulas of the row
// number so bench_fastpath.py builds the same columns in numpy and DuckDB.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "bench_util.h"
#include "encode/encode.h"
#include "exec/parallel.h"
#include "exec/physical.h"
#include "exec/program.h"
#include "kernels/agg.h"
#include "pipeline/block.h"
#include "pipeline/eval.h"
#include "pipeline/mod/run.h"
#include "pipeline/predicate.h"
#include "pool/pool.h"
#include "runtime/host.h"

using namespace dravik;

namespace {

constexpr uint64_t ROWS = 10'000'000;
constexpr const char* WORDS[16] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                   "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};

// The formulas (kept in step with bench_fastpath.py).
int64_t x_at(uint64_t i) { return int64_t((i * 2654435761ull) % 1'000'000); }
int64_t y_at(uint64_t i) { return int64_t((i * 40503ull) % 2'000'000) - 1'000'000; }
double f_at(uint64_t i) { return double((i * 7919ull) % 1'000'000) / 1e6; }
double g_at(uint64_t i) { return double((i * 104729ull) % 1'000'000) / 1e6; }
uint64_t s_at(uint64_t i) { return (i * 31ull + i / 7) % 16; }

Expr ok(KernelResult<Expr> r) { return bench::must(std::move(r), "expression"); }
Program compile(const Expr& e, const Schema& s) { return bench::must(compile_program(e, s), "program"); }

// Per block: x, y plain Int; xf, yf the same values For-coded; f, g plain Float; s dictionary text.
// The blocks' cells lie in one flat array, block-major, as a table source keeps them.
constexpr uint64_t WIDTH = 7;
struct Table {
    std::vector<CellRef> cells;
    uint64_t blocks = 0;
    CellRef x_column, f_column;
    const CellRef& at(uint64_t b, uint64_t c) const { return cells[b * WIDTH + c]; }
};

Table make_table() {
    Table t;
    std::vector<CellRef> xs, fs;
    std::vector<int64_t> x, y;
    std::vector<double> f, g;
    std::vector<uint8_t> codes;
    std::vector<std::string_view> words(WORDS, WORDS + 16);
    for (uint64_t at = 0; at < ROWS; at += BLOCK_LANES) {
        const uint64_t n = std::min<uint64_t>(BLOCK_LANES, ROWS - at);
        x.resize(n), y.resize(n), f.resize(n), g.resize(n), codes.resize(n);
        for (uint64_t i = 0; i < n; ++i) {
            x[i] = x_at(at + i), y[i] = y_at(at + i), f[i] = f_at(at + i), g[i] = g_at(at + i);
            codes[i] = uint8_t(s_at(at + i));
        }
        CellRef xp = plain_int_block(x, NO_MASK), fp = plain_float_block(f, NO_MASK);
        xs.push_back(xp);
        fs.push_back(fp);
        for (CellRef& c : std::vector<CellRef>{xp, plain_int_block(y, NO_MASK), for_int_block(x, NO_MASK),
                                               for_int_block(y, NO_MASK), fp, plain_float_block(g, NO_MASK),
                                               dict_str_block(words, codes, NO_MASK)})
            t.cells.push_back(std::move(c));
        ++t.blocks;
    }
    t.x_column = directory_cell(Kind::Int, xs, ROWS, false);
    t.f_column = directory_cell(Kind::Float, fs, ROWS, false);
    return t;
}

const Schema SCHEMA{{"x", Kind::Int},   {"y", Kind::Int},   {"xf", Kind::Int}, {"yf", Kind::Int},
                    {"f", Kind::Float}, {"g", Kind::Float}, {"s", Kind::Str}};

volatile uint64_t sink;

// The block of the listed columns of block b, loaded as the table source
// loads a morsel: each cell retained into a cell column of the block, and
// the next block's headers (which its load bumps) fetched meanwhile.
Block load_block(const Table& t, uint64_t b, std::span<const uint64_t> cols) {
    Block out;
    out.rows = t.at(b, cols[0])->lanes;
    out.columns.reserve(cols.size());
    for (uint64_t c : cols) out.columns.push_back(BlockColumn::of(LaneSourceRc::make<CellLaneSource>(t.at(b, c))));
    if (b + 1 < t.blocks)
        for (uint64_t c : cols) __builtin_prefetch(t.at(b + 1, c).get(), 1);
    return out;
}

// Runs body(block, counts) over every block on one lane and on `all` lanes,
// whose lanes claim runs of neighbouring blocks from one counter as the lanes
// of an unordered pipeline run claim morsels (claim_size: a few blocks a
// claim, so the counter's line moves once per several blocks and a lane held
// up by a neighbour's burst leaves its blocks to the others); rows per second
// of the best run at each width. A run at eight lanes takes a few
// milliseconds, so the best is taken of at least MIN_RUNS runs and of as many
// as fit in MIN_SECONDS: five runs of 3 ms catch a neighbour's burst too often
// to show what the lanes can do. The two widths take turns of a few runs, so
// that a slow spell of this shared host falls on both and the scaling between
// them holds, while most runs of a turn find the workers awake, as the queries
// of a loop do.
constexpr int MIN_RUNS = 6;
constexpr int RUNS_IN_TURN = 3;
constexpr double MIN_SECONDS = 0.25;
struct Rates {
    double one = 0, all = 0;
};
template <class Body>
Rates run_blocks(const Table& t, std::span<const uint64_t> cols, uint64_t all, bool skip_one, bool fast,
                 Body&& body) {
    auto once = [&](uint64_t lanes) {
        const uint64_t claim = claim_size(t.blocks, lanes);
        std::atomic<uint64_t> total{0};
        struct alignas(64) Next {
            std::atomic<uint64_t> block{0};
        } next;
        OpCounts counts;
        parallel_for(lanes, [&](uint64_t) {
            std::optional<FastPathsOff> off;
            if (!fast) off.emplace();
            uint64_t mine = 0;
            for (;;) {
                uint64_t b = next.block.fetch_add(claim, std::memory_order_relaxed);
                if (b >= t.blocks) break;
                for (const uint64_t end = std::min(b + claim, t.blocks); b < end; ++b)
                    mine += body(load_block(t, b, cols), counts);
            }
            total.fetch_add(mine, std::memory_order_relaxed);
        });
        sink = total.load();
    };
    std::vector<uint64_t> widths;
    if (!skip_one) widths.push_back(1);
    widths.push_back(all);
    std::vector<double> best(widths.size(), 1e30), spent(widths.size(), 0);
    for (uint64_t w : widths) once(w);
    for (int r = 0; r < MIN_RUNS || *std::min_element(spent.begin(), spent.end()) < MIN_SECONDS; r += RUNS_IN_TURN)
        for (size_t i = 0; i < widths.size(); ++i)
            for (int k = 0; k < RUNS_IN_TURN; ++k) {
                const double s = bench::seconds([&] { once(widths[i]); });
                best[i] = std::min(best[i], s);
                spent[i] += s;
            }
    Rates out;
    out.all = double(ROWS) / best.back();
    if (!skip_one) out.one = double(ROWS) / best.front();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Table t = make_table();
    const uint64_t all = bench::usable_cpus();
    std::printf("workers: %llu count\n", (unsigned long long)all);
    auto c = [](const char* n) { return Expr::col(n); };
    auto li = [](int64_t v) { return Expr::lit(Literal::int_(v)); };
    auto lf = [](double v) { return Expr::lit(Literal::float_(v)); };

    // A projection reads only its own columns (as after projection pushdown).
    struct Projection {
        std::string name;
        Program prog;
    };
    auto only = [&](const Program& p) {
        std::vector<uint64_t> used;
        for (const Instr& ins : p.instrs)
            if (const auto* c = ins.as<Instr::Col>()) used.push_back(c->index);
        return used;
    };
    const char* filter = argc > 1 ? argv[1] : "";
    // A second argument "fast" skips the general-path runs, a third "allw"
    // the one-lane runs (for profiling).
    const bool fast_only = argc > 2 && std::strcmp(argv[2], "fast") == 0;
    const bool all_only = argc > 3 && std::strcmp(argv[3], "allw") == 0;
    // Prints a query's rates on one and on all lanes, its scaling, and unless
    // "fast" was given its speed-up over the general path at each width.
    auto report = [&](const char* name, std::span<const uint64_t> cols, auto&& body) {
        const Rates fast = run_blocks(t, cols, all, all_only, true, body);
        if (!all_only) std::printf("%s_1w: %.1f Mrows/s\n", name, fast.one / 1e6);
        std::printf("%s_allw: %.1f Mrows/s\n", name, fast.all / 1e6);
        if (!all_only) std::printf("%s_scaling: %.2f x\n", name, fast.all / fast.one);
        if (fast_only) return;
        const Rates slow = run_blocks(t, cols, all, all_only, false, body);
        if (!all_only) std::printf("%s_1w_vs_general: %.2f ratio\n", name, fast.one / slow.one);
        std::printf("%s_allw_vs_general: %.2f ratio\n", name, fast.all / slow.all);
    };
    std::vector<Projection> projections = {
        {"int_x_plus_y", compile(ok(Expr::add(c("x"), c("y"))), SCHEMA)},
        {"int_x_times_2_plus_y", compile(ok(Expr::add(ok(Expr::mul(c("x"), li(2))), c("y"))), SCHEMA)},
        {"for_x_plus_y", compile(ok(Expr::add(c("xf"), c("yf"))), SCHEMA)},
        {"for_x_times_2_plus_y", compile(ok(Expr::add(ok(Expr::mul(c("xf"), li(2))), c("yf"))), SCHEMA)},
        {"float_x_plus_y", compile(ok(Expr::add(c("f"), c("g"))), SCHEMA)},
        {"float_x_times_2_plus_y", compile(ok(Expr::add(ok(Expr::mul(c("f"), lf(2.0))), c("g"))), SCHEMA)},
        {"is_in_10", compile(ok(Expr::is_in(c("x"), {Literal::int_(1), Literal::int_(17), Literal::int_(4242),
                                                     Literal::int_(99), Literal::int_(500000), Literal::int_(7),
                                                     Literal::int_(123456), Literal::int_(31), Literal::int_(8),
                                                     Literal::int_(999999)})),
                             SCHEMA)},
    };
    for (const auto& p : projections) {
        if (!std::strstr(p.name.c_str(), filter)) continue;
        // The program's column indexes renumbered onto a block of just those columns.
        std::vector<uint64_t> used = only(p.prog);
        Program prog = p.prog;
        for (Instr& ins : prog.instrs)
            if (const auto* c = ins.as<Instr::Col>()) {
                const uint64_t at = uint64_t(std::find(used.begin(), used.end(), c->index) - used.begin());
                ins = Instr{Instr::Col{c->dst, at}};
            }
        auto body = [&](Block block, OpCounts& counts) -> uint64_t {
            auto v = eval_out_slot(prog, block.columns, block.rows, counts);
            return v ? (*v)->size() : 0;
        };
        report(p.name.c_str(), used, body);
    }

    // Filters through eval_predicate over blocks of just the columns they
    // read: x >= 100000 & y < 500000 & f < 0.5 (plain and For-coded), and s == "golf".
    auto schema_of = [&](std::vector<uint64_t> cols) {
        Schema s;
        for (uint64_t i : cols) s.entries.push_back(SCHEMA.entries[i]);
        return s;
    };
    struct Filter {
        const char* name;
        std::vector<uint64_t> cols;
        std::vector<Program> conjuncts;
    };
    std::vector<Filter> filters;
    for (auto [name, a, b] : {std::tuple{"filter_3_conjuncts", "x", "y"}, std::tuple{"filter_3_conjuncts_for", "xf", "yf"}}) {
        std::vector<uint64_t> cols = {std::string(a) == "x" ? 0u : 2u, std::string(a) == "x" ? 1u : 3u, 4u};
        Schema sc = schema_of(cols);
        filters.push_back({name, cols,
                           {compile(ok(Expr::ge(c(a), li(100'000))), sc), compile(ok(Expr::lt(c(b), li(500'000))), sc),
                            compile(ok(Expr::lt(c("f"), lf(0.5))), sc)}});
    }
    filters.push_back({"filter_str_eq_dict", {6}, {compile(ok(Expr::eq(c("s"), Expr::lit(Literal::str("golf")))), schema_of({6}))}});
    for (const Filter& fl : filters) {
        if (!std::strstr(fl.name, filter)) continue;
        auto body = [&](Block block, OpCounts& counts) -> uint64_t {
            auto r = eval_predicate(fl.conjuncts, std::move(block), false, counts);
            return r ? (r->selection ? r->selection->size() : r->rows) : 0;
        };
        report(fl.name, fl.cols, body);
    }

    // Whole-column aggregates (one thread: the kernels run on the caller).
    auto agg = [&](const char* name, auto&& f) {
        if (!std::strstr(name, filter)) return;
        double s = bench::best_seconds(5, f);
        std::printf("%s: %.1f Mrows/s\n", name, double(ROWS) / s / 1e6);
    };
    agg("sum_int", [&] { sink = agg_sum(t.x_column).has_value(); });
    agg("min_max_int", [&] { sink = uint64_t(int_min_max(t.x_column.get()).max); });
    agg("sum_float", [&] { sink = agg_sum(t.f_column).has_value(); });
    agg("min_max_float", [&] { sink = uint64_t(float_min_max(t.f_column.get()).max); });
    return 0;
}
