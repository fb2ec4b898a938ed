// Block evaluation with its fast paths over 10^7 rows in blocks of 2048:
// projections (x + y, x * 2 + y) on plain Int, plain Float and
// frame-of-reference columns, is_in with 10 members on plain,
// frame-of-reference, delta, run-length and dictionary blocks, text equality
// on packed short strings (plain and frame-of-reference), string views and a
// dictionary, the filters of one condition (x > 500000, x == 4242, is_in; the
// two comparisons also with their kept rows only counted) and of three conjuncts, string equality as a filter on a dictionary column, and
// the whole-column sum, min and max of plain Int and Float columns; each on
// one thread and on all workers, and each projection and filter also through
// its general path (the fast paths off; for a filter, its conjuncts run
// through the block evaluator with them off) for the ratio, and on one lane
// through each instruction-set copy the processor runs. A fast path
// slower than its general path is flagged on a line of its own and fails the
// run (exit status 1). The data follow closed formulas of the row
// number so bench_fastpath.py builds the same columns in numpy and DuckDB.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "bench_util.h"
#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/parallel.h"
#include "exec/physical.h"
#include "exec/program.h"
#include "kernels/agg.h"
#include "kernels/take.h"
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
int64_t d_at(uint64_t i) { return int64_t(3 * i + (i * 40503ull) % 5); }
int64_t r_at(uint64_t i) { return x_at(i / 64 * 64); }
int64_t k_at(uint64_t i) { return int64_t((i * 31ull + i / 7) % 100) * 4242; }
// The random permutation of the takes: the rows ordered by a mixing
// bijection of their number (its keys are distinct, so the order is unique).
uint64_t perm_key(uint64_t i) {
    uint64_t z = i * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
std::vector<uint64_t> permutation() {
    std::vector<std::pair<uint64_t, uint64_t>> keyed(ROWS);
    for (uint64_t i = 0; i < ROWS; ++i) keyed[i] = {perm_key(i), i};
    std::sort(keyed.begin(), keyed.end());
    std::vector<uint64_t> perm(ROWS);
    for (uint64_t i = 0; i < ROWS; ++i) perm[i] = keyed[i].second;
    return perm;
}

Expr ok(KernelResult<Expr> r) { return bench::must(std::move(r), "expression"); }
Program compile(const Expr& e, const Schema& s) { return bench::must(compile_program(e, s), "program"); }

// Per block: x, y plain Int; xf, yf the same values For-coded; f, g plain
// Float; s dictionary text; xd delta-coded, xr run-length coded and xk
// dictionary-coded integers; the words of s as packed short strings (ws), as
// packed short strings over a base (wf) and as string views (wv).
// The blocks' cells lie in one flat array, block-major, as a table source keeps them.
constexpr uint64_t WIDTH = 13;
struct Table {
    std::vector<CellRef> cells;
    uint64_t blocks = 0;
    CellRef x_column, f_column;
    CellRef x_unzoned, f_unzoned;  // the same blocks without zone maps
    std::vector<const uint8_t*> payloads;  // of cells, as the table source notes them
    const CellRef& at(uint64_t b, uint64_t c) const { return cells[b * WIDTH + c]; }
};

Table make_table() {
    Table t;
    std::vector<CellRef> xs, fs;
    std::vector<int64_t> x, y;
    std::vector<double> f, g;
    std::vector<int64_t> d, r, k;
    std::vector<uint64_t> keys;
    std::vector<std::string_view> texts;
    std::vector<uint8_t> codes;
    std::vector<std::string_view> words(WORDS, WORDS + 16);
    auto coded = [](CellRef c, Encoding e) {
        if (!c || c->enc() != e) {
            std::fprintf(stderr, "a bench column did not take its block encoding\n");
            std::exit(1);
        }
        return c;
    };
    for (uint64_t at = 0; at < ROWS; at += BLOCK_LANES) {
        const uint64_t n = std::min<uint64_t>(BLOCK_LANES, ROWS - at);
        x.resize(n), y.resize(n), f.resize(n), g.resize(n), codes.resize(n);
        d.resize(n), r.resize(n), k.resize(n), keys.resize(n), texts.resize(n);
        for (uint64_t i = 0; i < n; ++i) {
            x[i] = x_at(at + i), y[i] = y_at(at + i), f[i] = f_at(at + i), g[i] = g_at(at + i);
            codes[i] = uint8_t(s_at(at + i));
            d[i] = d_at(at + i), r[i] = r_at(at + i), k[i] = k_at(at + i);
            texts[i] = words[codes[i]];
            keys[i] = *pack_sym8(texts[i]);
        }
        CellRef xp = plain_int_block(x, NO_MASK), fp = plain_float_block(f, NO_MASK);
        xs.push_back(xp);
        fs.push_back(fp);
        for (CellRef& c : std::vector<CellRef>{xp, plain_int_block(y, NO_MASK), for_int_block(x, NO_MASK),
                                               for_int_block(y, NO_MASK), fp, plain_float_block(g, NO_MASK),
                                               dict_str_block(words, codes, NO_MASK),
                                               coded(delta_int_block(d, NO_MASK), Encoding::Delta),
                                               coded(rle_int_block(r, NO_MASK), Encoding::Rle),
                                               coded(dict_int_block(k, NO_MASK), Encoding::Dict),
                                               coded(try_sym8_block(texts, NO_MASK), Encoding::Sym8),
                                               coded(sym8for_block(keys, NO_MASK), Encoding::Sym8For),
                                               coded(views_block(texts, NO_MASK), Encoding::Views)})
            t.cells.push_back(std::move(c));
        ++t.blocks;
    }
    std::vector<CellRef> xu, fu;
    for (uint64_t at = 0, b = 0; at < ROWS; at += BLOCK_LANES, ++b) {
        const uint64_t n = std::min<uint64_t>(BLOCK_LANES, ROWS - at);
        x.resize(n), f.resize(n);
        for (uint64_t i = 0; i < n; ++i) x[i] = x_at(at + i), f[i] = f_at(at + i);
        xu.push_back(plain_int_block(x, NO_MASK));
        fu.push_back(plain_float_block(f, NO_MASK));
        xu.back()->attrs &= uint8_t(~attrs::HAS_ZONEMAP);
        fu.back()->attrs &= uint8_t(~attrs::HAS_ZONEMAP);
    }
    for (const CellRef& c : t.cells) t.payloads.push_back(c->payload);
    t.x_unzoned = directory_cell(Kind::Int, xu, ROWS, false);
    t.f_unzoned = directory_cell(Kind::Float, fu, ROWS, false);
    t.x_column = directory_cell(Kind::Int, xs, ROWS, false);
    t.f_column = directory_cell(Kind::Float, fs, ROWS, false);
    return t;
}

const Schema SCHEMA{{"x", Kind::Int},   {"y", Kind::Int},   {"xf", Kind::Int}, {"yf", Kind::Int},
                    {"f", Kind::Float}, {"g", Kind::Float}, {"s", Kind::Str},  {"xd", Kind::Int},
                    {"xr", Kind::Int},  {"xk", Kind::Int},  {"ws", Kind::Str}, {"wf", Kind::Str},
                    {"wv", Kind::Str}};

volatile uint64_t sink;

// A general-path answer of a form the bench does not read: stop rather
// than time less work than the fast path does.
[[noreturn]] void unreadable(const char* name) {
    std::fprintf(stderr, "%s: the general path gave an answer the bench cannot read\n", name);
    std::exit(2);
}

// The block of the listed columns of block b, loaded as the table source
// loads a morsel: each cell retained into a cell column of the block that
// names where the column's next block lies (from payload addresses noted
// once, as the source notes them), and the next block's headers (which its
// load bumps) fetched meanwhile.
Block load_block(const Table& t, uint64_t b, std::span<const uint64_t> cols) {
    Block out;
    out.rows = t.at(b, cols[0])->lanes;
    out.columns.reserve(cols.size());
    for (uint64_t c : cols) {
        const void* next = b + 1 < t.blocks ? t.payloads[(b + 1) * WIDTH + c] : nullptr;
        out.columns.push_back(BlockColumn::of(LaneSourceRc::make<CellLaneSource>(t.at(b, c), next)));
    }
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
                 const Body& body) {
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
    // "fast" was given its speed-up over the general path at each width (the
    // general body with the fast paths off), flagging a fast path that is
    // slower than its general path.
    uint64_t slower = 0;
    auto report2 = [&](const char* name, std::span<const uint64_t> cols, auto&& body, auto&& general) {
        const Rates fast = run_blocks(t, cols, all, all_only, true, body);
        if (!all_only) std::printf("%s_1w: %.1f Mrows/s\n", name, fast.one / 1e6);
        std::printf("%s_allw: %.1f Mrows/s\n", name, fast.all / 1e6);
        if (!all_only) std::printf("%s_scaling: %.2f x\n", name, fast.all / fast.one);
        if (fast_only) return;
        const Rates slow = run_blocks(t, cols, all, all_only, false, general);
        auto ratio = [&](const char* w, double a, double b) {
            std::printf("%s_%s_vs_general: %.2f ratio\n", name, w, a / b);
            // Below 0.9: beyond this host's noise between two runs.
            if (a < 0.9 * b) {
                std::printf("%s_%s_fast_slower_than_general: 1 flag\n", name, w);
                ++slower;
            }
        };
        if (!all_only) ratio("1w", fast.one, slow.one);
        ratio("allw", fast.all, slow.all);
    };
    auto report = [&](const char* name, std::span<const uint64_t> cols, auto&& body) { report2(name, cols, body, body); };
    // The fast path on one lane through each instruction-set copy the
    // processor runs, side by side (name_base, name_avx2, name_avx512).
    const char* ISA_NAMES[] = {"base", "avx2", "avx512"};
    auto copies = [&](const char* name, std::span<const uint64_t> cols, auto&& body) {
        if (all_only) return;
        for (Isa isa : {Isa::Base, Isa::Avx2, Isa::Avx512}) {
            force_isa_cap(isa);
            if (wide_isa() != isa) continue;
            const Rates r = run_blocks(t, cols, 1, true, true, body);
            std::printf("%s_%s: %.1f Mrows/s\n", name, ISA_NAMES[uint8_t(isa)], r.all / 1e6);
        }
        force_isa_cap(Isa::Avx512);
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
    // The same membership on every integer block form, and text equality as a value on every text form.
    const std::vector<Literal> members = {Literal::int_(1),      Literal::int_(17), Literal::int_(4242), Literal::int_(99),
                                          Literal::int_(500000), Literal::int_(7),  Literal::int_(123456),
                                          Literal::int_(31),     Literal::int_(8),  Literal::int_(999999)};
    for (auto [name, col] : {std::pair{"is_in_10_for", "xf"}, std::pair{"is_in_10_delta", "xd"},
                             std::pair{"is_in_10_rle", "xr"}, std::pair{"is_in_10_dict", "xk"}})
        projections.push_back({name, compile(ok(Expr::is_in(c(col), members)), SCHEMA)});
    for (auto [name, col] : {std::pair{"str_eq_sym8", "ws"}, std::pair{"str_eq_sym8for", "wf"},
                             std::pair{"str_eq_views", "wv"}, std::pair{"str_eq_dict", "s"}})
        projections.push_back({name, compile(ok(Expr::eq(c(col), Expr::lit(Literal::str("golf")))), SCHEMA)});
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
        copies(p.name.c_str(), used, body);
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
    // Filters of one condition on a plain column, counting the kept rows.
    filters.push_back({"filter_gt", {0}, {compile(ok(Expr::gt(c("x"), li(500'000))), schema_of({0}))}});
    filters.push_back({"filter_eq", {0}, {compile(ok(Expr::eq(c("x"), li(4242))), schema_of({0}))}});
    filters.push_back({"filter_is_in_10", {0}, {compile(ok(Expr::is_in(c("x"), members)), schema_of({0}))}});
    for (const Filter& fl : filters) {
        if (!std::strstr(fl.name, filter)) continue;
        auto body = [&](Block block, OpCounts& counts) -> uint64_t {
            auto r = eval_predicate(fl.conjuncts, std::move(block), false, counts);
            if (!r) return 0;
            if (!r->selection) return r->rows;
            // Read, the selection leaves its buffer to the lane's next block,
            // as the pipeline's stages hand theirs back once gathered.
            const uint64_t kept = r->selection->size();
            keep_spare_selection(std::move(*r->selection));
            return kept;
        };
        // The general path: each conjunct through the block evaluator (the
        // fast paths off), the answers ANDed and turned into the kept rows.
        auto general_rows = [&](Block& block, OpCounts& counts) {
            std::vector<uint8_t> rows(block.rows, 1);
            for (const Program& p : fl.conjuncts) {
                auto v = eval_out_slot(p, block.columns, block.rows, counts);
                if (!v) unreadable(fl.name);
                const auto& valid = (*v)->validity;
                if (const auto* b = (*v)->lanes.as<vec::Lanes::Bool>()) {
                    for (uint64_t i = 0; i < block.rows; ++i) rows[i] &= b->values[i] & (valid ? (*valid)[i] : 1);
                } else if (const auto* bits = (*v)->lanes.as<vec::Lanes::BoolBits>()) {
                    const uint8_t* pb = bits->cell->payload;
                    for (uint64_t i = 0; i < block.rows; ++i)
                        rows[i] &= ((pb[i >> 3] >> (i & 7)) & 1) & (valid ? (*valid)[i] : 1);
                } else if (const auto* c = (*v)->lanes.as<vec::Lanes::Const>()) {
                    // A block the statistics decide: all rows or none.
                    if (!(c->value.tag == ConstValue::Tag::Bool && c->value.b)) std::fill(rows.begin(), rows.end(), 0);
                } else {
                    unreadable(fl.name);
                }
            }
            return rows;
        };
        auto general = [&](Block block, OpCounts& counts) -> uint64_t {
            return kept_row_indexes(general_rows(block, counts)).size();
        };
        report2(fl.name, fl.cols, body, general);
        copies(fl.name, fl.cols, body);
        // A filter of one condition whose rows are only counted (a count
        // over a filter): the kept rows are counted, never listed.
        if (std::strcmp(fl.name, "filter_gt") != 0 && std::strcmp(fl.name, "filter_eq") != 0) continue;
        const std::string counted = std::string(fl.name) + "_count";
        auto count = [&](Block block, OpCounts& counts) -> uint64_t {
            auto r = eval_predicate_count(fl.conjuncts, block, counts);
            return r ? *r : 0;
        };
        auto general_count = [&](Block block, OpCounts& counts) -> uint64_t {
            uint64_t k = 0;
            for (uint8_t r : general_rows(block, counts)) k += r & 1;
            return k;
        };
        report2(counted.c_str(), fl.cols, count, general_count);
        copies(counted.c_str(), fl.cols, count);
    }

    // A counted filter on frame-of-reference codes of other widths than the
    // table's, and on masked blocks: width 8 (x mod 256), width 40 (x times
    // a large odd factor, within 40 bits), width 20 with every seventh lane
    // null; one thread, the count sink's route beside the evaluator's count.
    for (auto [name, width, nulls] : {std::tuple{"count_codes_w8", 8, false}, std::tuple{"count_codes_w40", 40, false},
                                      std::tuple{"count_codes_w20_masked", 20, true}}) {
        if (!std::strstr(name, filter)) continue;
        std::vector<CellRef> blocks;
        std::vector<int64_t> v;
        alignas(64) uint8_t mask[MASK_BYTES];
        for (uint64_t at = 0; at < ROWS; at += BLOCK_LANES) {
            const uint64_t n = std::min<uint64_t>(BLOCK_LANES, ROWS - at);
            v.resize(n);
            std::memset(mask, 0, sizeof mask);
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t x = uint64_t(x_at(at + i));
                v[i] = int64_t(width == 8 ? x % 256 : width == 40 ? (x * 1'099'511ull) % (uint64_t(1) << 40) : x);
                if (!nulls || i == 0 || i + 1 == n || (at + i) % 7 != 3) mask[i >> 3] |= uint8_t(1u << (i & 7));
                else v[i] = 0;
            }
            v[0] = 0, v[n - 1] = int64_t(width_mask(uint32_t(width)));
            CellRef c = for_int_block(v, nulls ? MaskIn(mask, MASK_BYTES) : NO_MASK);
            if (!c || c->enc() != Encoding::For || for_view(c.get()).width != uint32_t(width)) {
                std::fprintf(stderr, "%s: the blocks did not take their code width\n", name);
                return 2;
            }
            blocks.push_back(std::move(c));
        }
        const int64_t cut = width == 8 ? 100 : int64_t(width_mask(uint32_t(width)) / 3);
        Schema one{{"v", Kind::Int}};
        std::vector<Program> conj{compile(ok(Expr::gt(c("v"), li(cut))), one)};
        const auto ready = counted_conjuncts(conj);
        if (!ready) return 2;
        auto block_of = [&](const CellRef& cell) {
            Block b;
            b.rows = cell->lanes;
            b.columns.push_back(BlockColumn::of(LaneSourceRc::make<CellLaneSource>(cell)));
            return b;
        };
        uint64_t want = 0;
        auto sink_route = [&] {
            uint64_t k = 0, encoded = 0;
            for (const CellRef& cell : blocks) {
                auto r = count_plain_conjuncts(*ready, block_of(cell), encoded);
                if (!r) std::abort();
                k += *r;
            }
            sink = k;
            want = k;
        };
        auto evaluator = [&] {
            uint64_t k = 0;
            OpCounts counts;
            for (const CellRef& cell : blocks) {
                Block b = block_of(cell);
                k += *eval_predicate_count(conj, b, counts);
            }
            if (want && k != want) std::abort();
            sink = k;
        };
        const double fast = double(ROWS) / bench::best_seconds(7, sink_route) / 1e6;
        const double general = double(ROWS) / bench::best_seconds(7, evaluator) / 1e6;
        std::printf("%s_1w: %.1f Mrows/s\n", name, fast);
        std::printf("%s_evaluator_1w: %.1f Mrows/s\n", name, general);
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
    // The kernels with copies per instruction set, each copy side by side
    // (min and max on blocks without zone maps, which would answer them).
    for (Isa isa : {Isa::Base, Isa::Avx2, Isa::Avx512}) {
        force_isa_cap(isa);
        if (wide_isa() != isa) continue;  // the processor lacks the set
        auto named = [&](const char* what) { return std::string(what) + "_" + ISA_NAMES[uint8_t(isa)]; };
        agg(named("sum_int").c_str(), [&] { sink = agg_sum(t.x_column).has_value(); });
        agg(named("sum_float").c_str(), [&] { sink = agg_sum(t.f_column).has_value(); });
        agg(named("min_max_int_unzoned").c_str(), [&] { sink = uint64_t(int_min_max(t.x_unzoned.get()).max); });
        agg(named("min_max_float_unzoned").c_str(), [&] { sink = uint64_t(float_min_max(t.f_unzoned.get()).max); });
    }
    force_isa_cap(Isa::Avx512);
    // Take by a random permutation (one thread: the kernel runs on the
    // caller), on each copy.
    if (std::strstr("take_perm_int take_perm_float", filter)) {
        const std::vector<uint64_t> perm = permutation();
        auto taken = [&](const CellRef& col) {
            auto r = take(col, perm);
            if (!r || (*r)->lanes != ROWS) std::abort();
            sink = (*r)->lanes;
        };
        agg("take_perm_int", [&] { taken(t.x_column); });
        agg("take_perm_float", [&] { taken(t.f_column); });
        for (Isa isa : {Isa::Base, Isa::Avx2}) {
            force_isa_cap(isa);
            if (active_isa() != isa) continue;
            const std::string at = std::string("_") + ISA_NAMES[uint8_t(isa)];
            agg(("take_perm_int" + at).c_str(), [&] { taken(t.x_column); });
            agg(("take_perm_float" + at).c_str(), [&] { taken(t.f_column); });
        }
        force_isa_cap(Isa::Avx512);
    }
    if (fast_only) return 0;
    // The check: every fast path at least as fast as its general path, else
    // the run fails.
    std::printf("fast_paths_slower_than_general: %llu count\n", (unsigned long long)slower);
    std::printf("fast_not_slower_than_general: %s check\n", slower ? "FAIL" : "pass");
    return slower ? 1 : 0;
}
