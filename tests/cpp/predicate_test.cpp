// Predicate evaluation over blocks: grouped conditions answered by the
// source, statistics that decide a conjunct for the whole block, membership
// pruning, the fallback through the block evaluator, the selection and gather
// rules, and a differential check against whole-column evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bitpack/bitpack.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/eval_column.h"
#include "exec/program.h"
#include "fixtures.h"
#include "kernels/cmp_bits.h"
#include "kernels/compare_packed.h"
#include "blocks/layout.h"
#include "pipeline/compute_kernels.h"
#include "pipeline/eval.h"
#include "pipeline/predicate.h"
#include "runtime/host.h"
#include "test_util.h"

namespace dravik {
namespace {

Expr ok(KernelResult<Expr> r) {
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}
Expr col(std::string_view n) { return Expr::col(n); }
Expr lit(Literal l) { return Expr::lit(std::move(l)); }
Expr ilit(int64_t v) { return lit(Literal::int_(v)); }
Expr flit(double v) { return lit(Literal::float_(v)); }

Program compile(const Expr& e, const Schema& s) {
    auto p = compile_program(e, s);
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : Program{};
}

// A source column over one block cell that counts its decodes and can answer
// integer conditions on its stored (packed) values, as a file reader would.
class CountingSource final : public LaneSource {
public:
    CountingSource(CellRef c, bool answers) : cell_(std::move(c)), answers_(answers) {}
    Kind kind() const override { return cell_->kind_enum(); }
    ColumnStats stats() const override { return CellLaneSource::cell_column_stats(cell_.get()); }
    Result<Vector> to_vector() override {
        ++decodes;
        return vector_from_cell(cell_.get());
    }
    Result<Vector> to_vector_selected(Selection sel) override {
        ++decodes;
        return vector_from_cell_selected(cell_.get(), sel);
    }
    // Compares the packed codes of the block with each condition.
    Result<ConditionBytes> eval_conditions(std::span<const Condition> conds) override {
        condition_lists.push_back(conds.size());
        if (!answers_) return ConditionBytes{};
        std::vector<Leaf> leaves;
        vector_leaves(cell_.get(), leaves);
        const uint64_t n = cell_->lanes;
        std::vector<uint8_t> out(n, 1), valid, bytes;
        NarrowInts narrow;
        for (const Condition& c : conds) {
            bool own_mask = cmp_packed_scalar(c.op, leaves.at(0), n, c.literal.as_int(), narrow, valid, bytes);
            for (uint64_t i = 0; i < n; ++i) out[i] &= bytes[i] & (own_mask ? mask_lane(valid.data(), i) : 1);
        }
        out.resize(n - std::min(n, short_by));
        return ConditionBytes{std::move(out)};
    }
    CellRef cell() const override { return cell_; }

    int decodes = 0;
    std::vector<size_t> condition_lists;
    uint64_t short_by = 0;  // answers this many rows fewer than the block has

private:
    CellRef cell_;
    bool answers_;
};

struct Fixture {
    Block block;
    std::vector<CountingSource*> sources;
    std::vector<LaneSourceRc> keep;  // the sources outlive the block
};
Fixture counting_block(std::vector<CellRef> cells, bool answers = false) {
    Fixture f;
    f.block.rows = cells[0]->lanes;
    for (auto& c : cells) {
        auto rc = LaneSourceRc::make<CountingSource>(std::move(c), answers);
        f.sources.push_back(static_cast<CountingSource*>(rc.get()));
        f.keep.push_back(rc);
        f.block.columns.push_back(BlockColumn::of(std::move(rc)));
    }
    return f;
}

const Schema& xy() {
    static const Schema s{{"x", Kind::Int}, {"y", Kind::Int}};
    return s;
}
std::vector<Program> programs(std::vector<Expr> es, const Schema& s = xy()) {
    std::vector<Program> out;
    for (auto& e : es) out.push_back(compile(e, s));
    return out;
}

bool all_zero(const OpCounts& c) {
    for (auto& [n, v] : op_usage_counts(c))
        if (v) return false;
    return true;
}

// x: 1 2 3 (zone map [1, 3]); y: 10 .. 14 style values.
CellRef x123() {
    std::vector<int64_t> v = {1, 2, 3, 2};
    return for_int_block(v, NO_MASK);
}
CellRef y4() {
    std::vector<int64_t> v = {10, 15, 20, 25};
    return plain_int_block(v, NO_MASK);
}

TEST(Predicate, EmptyConjunctListReturnsTheBlockUnchanged) {
    auto f = counting_block({x123(), y4()});
    OpCounts counts;
    auto r = eval_predicate({}, std::move(f.block), true, counts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->rows, 4u);
    EXPECT_FALSE(r->selection);
    EXPECT_EQ(f.sources[0]->decodes, 0);
}

TEST(Predicate, StatisticsThatDecideTrueLeaveTheBlockUntouched) {
    auto f = counting_block({x123(), y4()});
    OpCounts counts;
    auto conj = programs({ok(Expr::ge(col("x"), ilit(1))), ok(Expr::le(col("x"), flit(3.0))),
                          ok(Expr::ne(col("x"), ilit(10)))});
    auto r = eval_predicate(conj, std::move(f.block), true, counts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->rows, 4u);
    EXPECT_FALSE(r->selection);
    ASSERT_TRUE(r->columns[0].source());  // not decoded
    EXPECT_EQ(f.sources[0]->decodes, 0);
    EXPECT_TRUE(all_zero(counts));
}

// A conjunct the statistics decide false empties the block at once: the
// conjuncts after it are neither evaluated nor counted.
TEST(Predicate, StatisticsThatDecideFalseEmptyTheBlockAtOnce) {
    for (Expr first : {ok(Expr::lt(col("x"), flit(0.5))), ok(Expr::gt(col("x"), ilit(3))),
                       ok(Expr::eq(ilit(7), col("x")))}) {
        auto f = counting_block({x123(), y4()});
        OpCounts counts;
        auto conj = programs({ok(Expr::gt(ok(Expr::add(col("y"), ilit(1))), ilit(0))), first,
                              ok(Expr::gt(ok(Expr::mul(col("y"), ilit(2))), ilit(0)))});
        // The first conjunct needs the evaluator; put the decided one first.
        std::swap(conj[0], conj[1]);
        auto r = eval_predicate(conj, std::move(f.block), false, counts);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->rows, 0u);
        EXPECT_EQ(r->columns.size(), 2u);
        EXPECT_TRUE(all_zero(counts));
        EXPECT_EQ(f.sources[1]->decodes, 0);
    }
}

TEST(Predicate, DecisionsFromStatistics) {
    ColumnStats ints;
    ints.tag = ColumnStats::Tag::IntRange;
    ints.int_min = 1;
    ints.int_max = 3;
    ints.all_valid = false;
    using D = StatsDecision;
    struct Case { CmpOp op; Literal v; D want; };
    const Case table[] = {
        {CmpOp::Lt, Literal::float_(0.5), D::Fails},    {CmpOp::Le, Literal::float_(3.0), D::PassesWhereValid},
        {CmpOp::Eq, Literal::int_(4), D::Fails},        {CmpOp::Eq, Literal::int_(2), D::Undecided},
        {CmpOp::Ne, Literal::int_(0), D::PassesWhereValid}, {CmpOp::Ne, Literal::int_(2), D::Undecided},
        {CmpOp::Gt, Literal::int_(3), D::Fails},        {CmpOp::Ge, Literal::int_(1), D::PassesWhereValid},
        {CmpOp::Lt, Literal::date(9), D::PassesWhereValid}, {CmpOp::Eq, Literal::str("a"), D::Undecided},
        {CmpOp::Lt, Literal::bool_(true), D::Undecided},
    };
    for (const auto& c : table) EXPECT_EQ(decide_from_stats(ints, c.op, c.v), c.want) << int(c.op);

    ColumnStats one = ints;
    one.int_min = one.int_max = 5;
    EXPECT_EQ(decide_from_stats(one, CmpOp::Ne, Literal::int_(5)), D::Fails);
    EXPECT_EQ(decide_from_stats(one, CmpOp::Eq, Literal::int_(5)), D::PassesWhereValid);
    one.all_valid = true;
    EXPECT_EQ(decide_from_stats(one, CmpOp::Eq, Literal::int_(5)), D::Passes);

    // A NaN literal is never decided, whatever the range and operator.
    ColumnStats floats;
    floats.tag = ColumnStats::Tag::FloatRange;
    floats.float_min = -1.0;
    floats.float_max = 1.0;
    floats.all_valid = true;
    for (CmpOp op : {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge}) {
        EXPECT_EQ(decide_from_stats(ints, op, Literal::float_(NAN)), D::Undecided);
        EXPECT_EQ(decide_from_stats(floats, op, Literal::float_(NAN)), D::Undecided);
    }
    EXPECT_EQ(decide_from_stats(floats, CmpOp::Gt, Literal::int_(1)), D::Fails);

    ColumnStats keys;
    keys.tag = ColumnStats::Tag::KeyRange;
    keys.key_min = *pack_sym8("b");
    keys.key_max = *pack_sym8("d");
    keys.all_valid = true;
    EXPECT_EQ(decide_from_stats(keys, CmpOp::Lt, Literal::str("b")), D::Fails);
    EXPECT_EQ(decide_from_stats(keys, CmpOp::Lt, Literal::str("e")), D::Passes);
    EXPECT_EQ(decide_from_stats(keys, CmpOp::Lt, Literal::str("a-long-literal")), D::Undecided);
}

TEST(Predicate, LiteralOnTheLeftAnswersAsTheMirroredConjunct) {
    std::vector<int64_t> v = {9, 3, 5, 4, 6, 1};
    for (bool as_vectors : {false, true}) {
        auto run = [&](Expr e) {
            std::vector<CellRef> cells{for_int_block(v, NO_MASK)};
            Block b = block_of_cells(cells);
            if (as_vectors) b.columns[0] = BlockColumn::of(VectorRc::make(vector_from_cell(cells[0].get())));
            OpCounts counts;
            auto r = eval_predicate(programs({std::move(e)}, Schema{{"x", Kind::Int}}), std::move(b), false, counts);
            EXPECT_TRUE(r.has_value());
            return r->selection.value_or(std::vector<uint32_t>{});
        };
        auto a = run(ok(Expr::gt(ilit(5), col("x"))));
        EXPECT_EQ(a, (std::vector<uint32_t>{1, 3, 5}));
        EXPECT_EQ(a, run(ok(Expr::lt(col("x"), ilit(5)))));
    }
}

// Conditions on one source column are offered together; a source that
// answers them counts one encoded comparison for the group. A single
// condition declined by the source goes on alone.
TEST(Predicate, ConditionsOnOneSourceColumnAreAnsweredAsOneGroup) {
    std::vector<int64_t> v(100);
    for (int i = 0; i < 100; ++i) v[i] = i % 30;
    auto f = counting_block({for_int_block(v, NO_MASK), for_int_block(v, NO_MASK)}, true);
    OpCounts counts;
    auto conj = programs({ok(Expr::ge(col("x"), ilit(10))), ok(Expr::lt(col("x"), ilit(20)))});
    auto r = eval_predicate(conj, std::move(f.block), true, counts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(counts.get(OpCounter::CmpEncoded), 1u);
    EXPECT_EQ(f.sources[0]->condition_lists, (std::vector<size_t>{2}));
    EXPECT_EQ(r->rows, 30u);
    for (auto& [name, n] : op_usage_counts(counts))
        if (name != "cmp_encoded") {
            EXPECT_EQ(n, 0u) << name;
        }

    auto g = counting_block({for_int_block(v, NO_MASK), for_int_block(v, NO_MASK)}, false);
    OpCounts counts2;
    auto one = programs({ok(Expr::ge(col("x"), ilit(10)))});
    auto s = eval_predicate(one, std::move(g.block), true, counts2);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->rows, 60u);
    EXPECT_EQ(g.sources[0]->condition_lists, (std::vector<size_t>{1}));
    // The declined single condition is answered on the cell's codes instead.
    EXPECT_EQ(counts2.get(OpCounter::CmpEncoded), 1u);
}

// A source answer that misses rows of its block is a broken invariant: the
// evaluation stops rather than dropping (or keeping) the rows it never saw,
// whichever conjunct the answer meets first.
TEST(Predicate, AnAnswerShorterThanItsBlockStops) {
    std::vector<int64_t> v(100);
    for (int i = 0; i < 100; ++i) v[i] = i % 30;
    const std::vector<std::vector<Expr>> filters = {
        {ok(Expr::ge(col("x"), ilit(10)))},
        {ok(Expr::lt(col("y"), ilit(25))), ok(Expr::ge(col("x"), ilit(10))), ok(Expr::lt(col("x"), ilit(20)))},
    };
    for (const auto& conj : filters) {
        auto f = counting_block({for_int_block(v, NO_MASK), for_int_block(v, NO_MASK)}, true);
        f.sources[0]->short_by = 1;
        OpCounts counts;
        auto ps = programs(conj);
        EXPECT_EQ(test_util::stop_text([&] { (void)eval_predicate(ps, std::move(f.block), false, counts); }),
                  "assertion failed: mask.len() >= rows");
    }
}

TEST(Predicate, ConstantConjuncts) {
    for (auto [pred, rows] : {std::pair{Literal::bool_(true), 4u}, std::pair{Literal::bool_(false), 0u},
                              std::pair{Literal::null(Kind::Bool), 0u}}) {
        auto f = counting_block({x123(), y4()});
        OpCounts counts;
        auto r = eval_predicate(programs({lit(pred)}), std::move(f.block), false, counts);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->rows, rows);
        EXPECT_FALSE(r->selection);
    }
}

TEST(Predicate, SelectionOrGatherAndNullRowsNeverPass) {
    // x: 1 null 3 null 5 6 (nulls), y plain.
    std::vector<int64_t> xs = {1, 0, 3, 0, 5, 6};
    auto mask = fixtures::mask_of({1, 0, 1, 0, 1, 1});
    std::vector<int64_t> ys = {0, 1, 2, 3, 4, 5};
    for (bool gather : {false, true}) {
        // x != 100 passes wherever x is valid (the statistics cannot drop the
        // nulls, the evaluator does); y > 0 drops row 0.
        std::vector<CellRef> cells{plain_int_block(xs, mask), plain_int_block(ys, NO_MASK)};
        Block b = block_of_cells(cells);
        OpCounts counts;
        auto r = eval_predicate(programs({ok(Expr::ne(col("x"), ilit(100))), ok(Expr::gt(col("y"), ilit(0)))}),
                                std::move(b), gather, counts);
        ASSERT_TRUE(r.has_value());
        if (!gather) {
            EXPECT_EQ(r->rows, 6u);
            ASSERT_TRUE(r->selection);
            EXPECT_EQ(*r->selection, (std::vector<uint32_t>{2, 4, 5}));
            auto y = block_column_vector(r->columns[1]);  // all rows are still there
            ASSERT_TRUE(y.has_value());
            EXPECT_EQ((*y)->size(), 6u);
        } else {
            EXPECT_FALSE(r->selection);
            EXPECT_EQ(r->rows, 3u);
            auto y = block_column_vector(r->columns[1]);
            ASSERT_TRUE(y.has_value());
            EXPECT_EQ(vector_into_int(vector_to_cell(**y).get()).values, (std::vector<int64_t>{2, 4, 5}));
        }
        // Every row passing gives no selection; none passing gives zero rows.
        std::vector<CellRef> again{plain_int_block(xs, mask), plain_int_block(ys, NO_MASK)};
        auto all = eval_predicate(programs({ok(Expr::ge(col("y"), ilit(0)))}), block_of_cells(again), gather, counts);
        ASSERT_TRUE(all.has_value());
        EXPECT_FALSE(all->selection);
        EXPECT_EQ(all->rows, 6u);
        auto none = eval_predicate(programs({ok(Expr::eq(col("y"), ilit(2))), ok(Expr::eq(col("x"), ilit(3))),
                                             ok(Expr::ne(col("y"), ilit(2)))}),
                                   block_of_cells(again), gather, counts);
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->selection);
        EXPECT_EQ(none->rows, 0u);
    }
}

// Columns the tests leave unread are fetched at the kept rows on the way
// (plain lanes and packed codes); the gathered columns equal the rows a
// lane-by-lane reference keeps, under the one-test loop and the driver, in
// every instruction set's copy.
TEST(Predicate, UntestedColumnsGatherTheKeptRows) {
    fixtures::Rng rng{77};
    const uint64_t n = BLOCK_LANES;
    const char* words[] = {"alpha", "bravo", "golf", "kilo"};
    std::vector<std::string_view> w(n);
    std::vector<int64_t> y(n), x(n), big(n);
    for (uint64_t i = 0; i < n; ++i) {
        w[i] = words[rng.below(4)];
        y[i] = int64_t(rng.below(100));
        x[i] = int64_t(rng.below(1u << 20));
        big[i] = int64_t(rng.next());
    }
    const Schema s{{"w", Kind::Str}, {"y", Kind::Int}, {"x", Kind::Int}, {"b", Kind::Int}};
    for (Isa isa : test_util::runnable_isas()) {
        SCOPED_TRACE("instruction sets up to " + std::to_string(int(isa)));
        force_isa_cap(isa);
        for (bool two : {false, true}) {
            std::vector<CellRef> cells{try_sym8_block(w, NO_MASK), plain_int_block(y, NO_MASK),
                                       for_int_block(x, NO_MASK), plain_int_block(big, NO_MASK)};
            ASSERT_EQ(cells[0]->enc(), Encoding::Sym8);
            ASSERT_EQ(cells[2]->enc(), Encoding::For);
            std::vector<Expr> es;
            es.push_back(ok(Expr::eq(col("w"), lit(Literal::str("golf")))));
            if (two) es.push_back(ok(Expr::lt(col("y"), ilit(30))));
            std::vector<int64_t> want_x, want_b;
            for (uint64_t i = 0; i < n; ++i)
                if (w[i] == "golf" && (!two || y[i] < 30)) want_x.push_back(x[i]), want_b.push_back(big[i]);
            OpCounts counts;
            auto r = eval_predicate(programs(std::move(es), s), block_of_cells(cells), true, counts);
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ(r->rows, want_x.size()) << two;
            for (auto [c, want] : {std::pair{2, &want_x}, std::pair{3, &want_b}}) {
                auto v = block_column_vector(r->columns[size_t(c)]);
                ASSERT_TRUE(v.has_value());
                EXPECT_EQ(vector_into_int(vector_to_cell(**v).get()).values, *want) << "column " << c << " " << two;
            }
        }
    }
    force_isa_cap(Isa::Avx512);
}

TEST(Predicate, MembershipPruningFromKeyRanges) {
    Schema s{{"s", Kind::Str}};
    auto set_expr = [](std::vector<const char*> members) {
        std::vector<Literal> lits;
        for (auto* m : members) lits.push_back(Literal::str(m));
        return ok(Expr::is_in(col("s"), std::move(lits)));
    };
    std::vector<std::string_view> sv = {"ab", "ac", "ab"};
    {
        auto f = counting_block({try_sym8_block(sv, NO_MASK)});
        OpCounts counts;
        auto r = eval_predicate(programs({set_expr({"zz", "aa", "a-member-too-long"})}, s), std::move(f.block),
                                false, counts);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->rows, 0u);
        EXPECT_EQ(f.sources[0]->decodes, 0);
    }
    {
        std::vector<std::string_view> same = {"ab", "ab", "ab"};
        auto f = counting_block({try_constant_str_block(same, NO_MASK)});
        OpCounts counts;
        auto r = eval_predicate(programs({set_expr({"ab", "a-member-too-long"})}, s), std::move(f.block), false,
                                counts);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->rows, 3u);
        EXPECT_FALSE(r->selection);
        EXPECT_EQ(f.sources[0]->decodes, 0);
        EXPECT_TRUE(all_zero(counts));
    }
    {
        // Within the range but not decided: the evaluator answers.
        auto f = counting_block({try_sym8_block(sv, NO_MASK)});
        OpCounts counts;
        auto r = eval_predicate(programs({set_expr({"ac"})}, s), std::move(f.block), false, counts);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->selection);
        EXPECT_EQ(*r->selection, (std::vector<uint32_t>{1}));
    }
}

// Only bit 0 of each row byte counts; stretches past a block's lanes and
// tails shorter than a vector step are kept too, under both loops.
TEST(Predicate, KeptRowIndexesUnderBothLoops) {
    fixtures::Rng rng{77};
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable loop" : "vector loop where the processor has it");
        force_baseline_isa(portable);
        for (uint64_t n : {0, 1, 15, 16, 17, 31, 32, 33, 47, 2047, 2048, 2049, 5000}) {
            for (uint64_t density : {0, 1, 3, 4}) {  // none, a quarter, three quarters, all
                std::vector<uint8_t> rows(n);
                std::vector<uint32_t> want;
                for (uint64_t i = 0; i < n; ++i) {
                    const bool keep = rng.below(4) < density;
                    rows[i] = uint8_t((rng.below(128) << 1) | (keep ? 1 : 0));  // stray high bits
                    if (keep) want.push_back(uint32_t(i));
                }
                ASSERT_EQ(kept_row_indexes(rows), want) << "n=" << n << " density=" << density;
            }
        }
    }
    force_baseline_isa(false);
}

// Row tests against a lane-by-lane reference: integer and floating lanes
// (extremes, NaN, both zeros, infinities) under every operator, validity,
// frame-of-reference code ranges, and kept-row bytes with stray high bits,
// over lengths around the 64-row words, under every instruction set's copy.
// The first rounds of each length are one plain test alone with no kept rows,
// which takes a loop of its own. Each set of tests runs again with columns
// fetched at the rows it keeps.
TEST(Predicate, RowTestsUnderBothLoops) {
    fixtures::Rng rng{4242};
    const double specials[] = {NAN, 0.0, -0.0, INFINITY, -INFINITY, 0.5, -1.25};
    // Beside the limits, values either side of a 32-bit half's edge: the
    // baseline copy compares 64-bit lanes a half at a time.
    const int64_t extremes[] = {INT64_MIN,   INT64_MAX,   0, -1, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0x100000000,
                                -0x80000000, -0x80000001, INT64_MIN + 0x80000000};
    constexpr uint64_t EXTREMES = std::size(extremes);
    for (Isa cap : {Isa::Base, Isa::Avx2, Isa::Avx512}) {
        SCOPED_TRACE("instruction sets up to " + std::to_string(int(cap)));
        force_isa_cap(cap);
        for (uint64_t n : {1, 63, 64, 65, 700, 2047, 2048}) {
            for (int round = 0; round < 24; ++round) {
                const bool alone = round < 12;
                std::vector<int64_t> ints(n), small(n);
                std::vector<double> floats(n);
                // Code widths on both sides of the narrow types' limits (the
                // encoder takes value ranges within 63 bits).
                const unsigned spans[] = {3, 7, 8, 9, 16, 21, 31, 32, 33, 62};
                const unsigned span = spans[rng.below(10)];
                for (uint64_t i = 0; i < n; ++i) {
                    ints[i] = rng.below(4) == 0 ? extremes[rng.below(EXTREMES)] : int64_t(rng.below(41)) - 20;
                    floats[i] = rng.below(4) == 0 ? specials[rng.below(7)] : double(int64_t(rng.below(9)) - 4) / 2;
                    const uint64_t code = rng.next() & ((uint64_t(1) << span) - 1);
                    small[i] = int64_t(code - 500);
                }
                CellRef codes = for_int_block(small, NO_MASK);
                ASSERT_TRUE(codes && codes->enc() == Encoding::For);
                const ForView h = for_view(codes.get());
                std::vector<uint8_t> valid(MASK_BYTES), rows(n);
                for (auto& b : valid) b = uint8_t(rng.next());
                for (auto& b : rows) b = uint8_t(rng.next() | 2);  // bit 0 decides; the others are stray
                std::vector<RowTest> tests;
                for (uint64_t t = 0, m = alone ? 1 : 1 + rng.below(3); t < m; ++t) {
                    RowTest x;
                    x.op = alone ? CmpOp(round % 6) : CmpOp(rng.below(6));
                    x.valid = rng.below(3) == 0 ? valid.data() : nullptr;
                    switch (alone ? round / 6 : rng.below(4)) {
                        case 0:
                            x.form = RowTestLanes::I64, x.lanes = ints.data();
                            x.i = rng.below(4) == 0 ? extremes[rng.below(EXTREMES)] : ints[rng.below(n)];
                            break;
                        case 1:
                            x.form = RowTestLanes::F64, x.lanes = floats.data();
                            x.f = rng.below(3) == 0 ? specials[rng.below(7)] : floats[rng.below(n)];
                            break;
                        case 2: x.form = RowTestLanes::None; break;
                        default: {
                            x.form = RowTestLanes::ForCodes, x.lanes = h.codes, x.width = h.width;
                            x.len = h.codes_len, x.count = n, x.outside = rng.below(3) == 0;
                            const uint64_t top = h.width == 64 ? ~uint64_t(0) : (uint64_t(1) << h.width) - 1;
                            x.lo = rng.below(top / 2 + 1);
                            const uint64_t room = top - x.lo;  // hi in [lo, top]
                            x.hi = x.lo + (room == ~uint64_t(0) ? rng.next() : rng.below(room + 1));
                            if (h.width == 0) x.form = RowTestLanes::None;
                        }
                    }
                    tests.push_back(x);
                }
                const bool with_rows = !alone && rng.below(2);
                std::vector<uint32_t> want;
                for (uint64_t i = 0; i < n; ++i) {
                    bool keep = !with_rows || (rows[i] & 1);
                    for (const RowTest& x : tests) {
                        if (x.valid && !((x.valid[i / 8] >> (i % 8)) & 1)) keep = false;
                        if (x.form == RowTestLanes::I64) keep &= cmp_holds(x.op, ints[i], x.i);
                        if (x.form == RowTestLanes::F64) keep &= cmp_holds(x.op, floats[i], x.f);
                        if (x.form == RowTestLanes::ForCodes) {
                            const uint64_t code = uint64_t(small[i]) - h.base;
                            keep &= (code >= x.lo && code <= x.hi) != x.outside;
                        }
                    }
                    if (keep) want.push_back(uint32_t(i));
                }
                std::vector<uint32_t> got(n + 64);
                got.resize(rows_passing(tests, with_rows ? rows.data() : nullptr, n, got.data()));
                ASSERT_EQ(got, want) << "n=" << n << " round " << round;
                // Columns fetched at the kept rows (8-byte lanes and packed
                // codes, the codes' run ending inside a line) leave the rows as they are.
                const RowFetch fetch[] = {{reinterpret_cast<const uint8_t*>(floats.data()), 64, 8 * n},
                                          {h.codes, h.width, h.codes_len},
                                          {reinterpret_cast<const uint8_t*>(ints.data()), 64, 8 * n - 3}};
                got.assign(n + 64, 0);
                got.resize(rows_passing(tests, with_rows ? rows.data() : nullptr, n, got.data(),
                                        std::span<const RowFetch>(fetch, 1 + round % 3)));
                ASSERT_EQ(got, want) << "fetched, n=" << n << " round " << round;
                ASSERT_EQ(rows_passing_count(tests, with_rows ? rows.data() : nullptr, n), want.size())
                    << "n=" << n << " round " << round;
            }
        }
    }
    force_baseline_isa(false);
}

// One code-range test alone, only counted, on every code width (each
// instruction-set copy; widths up to 32 take a counting loop of their own):
// lengths that end inside and on a word, the block's last words read through
// the word members, ranges at the codes' extremes and in and outside them.
TEST(Predicate, OneCodeRangeCountedOnEveryWidth) {
    fixtures::Rng rng{20};
    for (Isa isa : test_util::runnable_isas()) {
        SCOPED_TRACE("instruction set " + std::to_string(int(isa)));
        force_isa_cap(isa);
        // The encoder takes value ranges within 63 bits.
        for (uint32_t width = 1; width <= 63; ++width) {
            const uint64_t top = (uint64_t(1) << width) - 1;
            for (uint64_t n : {64, 100, 2047, 2048}) {
                std::vector<int64_t> v(n);
                const int64_t base = -int64_t(rng.below(1000));
                for (auto& x : v) x = int64_t(uint64_t(base) + (rng.next() & top));
                v[0] = base, v[n - 1] = int64_t(uint64_t(base) + top);
                CellRef cell = for_int_block(v, NO_MASK);
                ASSERT_TRUE(cell && cell->enc() == Encoding::For) << "width " << width;
                const ForView h = for_view(cell.get());
                ASSERT_EQ(h.width, width);
                for (int round = 0; round < 6; ++round) {
                    RowTest t;
                    t.form = RowTestLanes::ForCodes, t.lanes = h.codes, t.width = width;
                    t.len = h.codes_len, t.count = n, t.outside = round % 2 == 1;
                    const uint64_t a = round < 2 ? 0 : rng.next() & top, b = round < 2 ? top : rng.next() & top;
                    t.lo = std::min(a, b), t.hi = round == 4 ? t.lo : std::max(a, b);
                    uint64_t want = 0;
                    for (int64_t x : v) {
                        const uint64_t code = uint64_t(x) - uint64_t(base);
                        want += (code >= t.lo && code <= t.hi) != t.outside;
                    }
                    ASSERT_EQ(rows_passing_count(std::span<const RowTest>(&t, 1), nullptr, n), want)
                        << "width " << width << " n=" << n << " [" << t.lo << ", " << t.hi << "]"
                        << (t.outside ? " outside" : "");
                }
            }
        }
    }
    force_isa_cap(Isa::Avx512);
}

// The same count with and without validity bits, on codes packed by hand so
// that width 64 is among them: the buffer ends at the codes (every word from
// the last few through the word members) or runs past them (every whole word
// in place), the mask's bits past the block's lanes are set at random, and a
// block whose condition the statistics passed counts its valid lanes alone.
TEST(Predicate, OneCodeRangeCountedWithValidityOnEveryWidth) {
    fixtures::Rng rng{53};
    for (Isa isa : test_util::runnable_isas()) {
        SCOPED_TRACE("instruction set " + std::to_string(int(isa)));
        force_isa_cap(isa);
        for (uint32_t width = 1; width <= 64; ++width) {
            const uint64_t top = width_mask(width);
            for (uint64_t n : {64, 100, 2047, 2048}) {
                std::vector<uint64_t> codes(n);
                for (auto& c : codes) c = rng.next() & top;
                codes[0] = 0, codes[n - 1] = top;
                for (bool padded : {false, true}) {
                    std::vector<uint8_t> packed = pack_bits(codes, width);
                    if (padded)
                        for (uint64_t k = 0; k < 4 * uint64_t(width) + 8; ++k) packed.push_back(uint8_t(rng.next()));
                    // No mask, half the lanes null at random, a single valid lane.
                    for (int masking = 0; masking < 3; ++masking) {
                        std::vector<uint8_t> mask(MASK_BYTES);
                        for (auto& b : mask) b = uint8_t(rng.next());
                        if (masking == 2) {
                            for (uint64_t i = 0; i < n; ++i) mask[i >> 3] &= uint8_t(~(1u << (i & 7)));
                            mask[(n / 2) >> 3] |= uint8_t(1u << ((n / 2) & 7));
                        }
                        const uint8_t* valid = masking ? mask.data() : nullptr;
                        auto lane_valid = [&](uint64_t i) { return !valid || mask_lane(valid, i); };
                        for (int round = 0; round < 6; ++round) {
                            RowTest t;
                            t.form = RowTestLanes::ForCodes, t.lanes = packed.data(), t.width = width;
                            t.len = packed.size(), t.count = n, t.outside = round % 2 == 1, t.valid = valid;
                            const uint64_t a = round < 2 ? 0 : rng.next() & top, b = round < 2 ? top : rng.next() & top;
                            t.lo = std::min(a, b), t.hi = round == 4 ? t.lo : std::max(a, b);
                            uint64_t want = 0;
                            for (uint64_t i = 0; i < n; ++i)
                                want += lane_valid(i) && (codes[i] >= t.lo && codes[i] <= t.hi) != t.outside;
                            ASSERT_EQ(rows_passing_count(std::span<const RowTest>(&t, 1), nullptr, n), want)
                                << "width " << width << " n=" << n << (padded ? " padded" : "") << " masking "
                                << masking << " [" << t.lo << ", " << t.hi << "]" << (t.outside ? " outside" : "");
                        }
                        if (width == 1 && valid) {
                            RowTest only;
                            only.valid = valid;
                            uint64_t want = 0;
                            for (uint64_t i = 0; i < n; ++i) want += lane_valid(i);
                            ASSERT_EQ(rows_passing_count(std::span<const RowTest>(&only, 1), nullptr, n), want) << n;
                        }
                    }
                }
            }
        }
    }
    force_isa_cap(Isa::Avx512);
}

// One column-literal conjunct alone is answered by a route of its own (the
// source cell's statistics, then its row tests straight into the count or
// the selection, asking for the next block's lanes on the way). Against a
// lane-by-lane reference: plain Int lanes holding the 64-bit limits, plain
// Float lanes holding NaN, zeros and infinities, frame-of-reference codes of
// every width the encoder makes, each with and without nulls, under every
// operator, with literals at, between and beyond the lanes' extremes,
// through eval_predicate (gathered or not), eval_predicate_count and the count
// sink's form, on every instruction-set copy.
TEST(PredicateDifferential, OneConditionAgreesOnEveryFormAndCopy) {
    fixtures::Rng rng{5150};
    const int64_t limits[] = {INT64_MIN, INT64_MAX, 0, -1, 1, INT64_MIN + 1, INT64_MAX - 1};
    const double specials[] = {NAN, 0.0, -0.0, INFINITY, -INFINITY, 0.5, -1.25, 3.0};
    const uint64_t sizes[] = {1, 63, 64, 700, 2047, 2048};
    // A block the named next lanes point into (only ever prefetched).
    std::vector<int64_t> other(BLOCK_LANES, 7);
    const CellRef next_block = plain_int_block(other, NO_MASK);
    uint64_t selected = 0, emptied = 0, whole = 0;
    for (Isa isa : test_util::runnable_isas()) {
        SCOPED_TRACE("instruction sets up to " + std::to_string(int(isa)));
        force_isa_cap(isa);
        // Form 0 plain Int, 1 plain Float, 2 + w frame-of-reference codes of width w.
        for (int form = 0; form < 2 + 64; ++form) {
            for (bool nulls : {false, true}) {
                const uint64_t n = sizes[rng.below(std::size(sizes))];
                const bool floats = form == 1;
                const uint32_t width = form >= 2 ? uint32_t(form - 2) : 0;
                std::vector<int64_t> ints(n);
                std::vector<double> dbl(n);
                std::vector<uint8_t> mask(MASK_BYTES, 0);
                for (uint64_t i = 0; i < n; ++i)
                    if (!nulls || rng.below(4) != 0) mask[i >> 3] |= uint8_t(1u << (i & 7));
                const int64_t base = width >= 60 ? INT64_MIN + int64_t(rng.below(100)) : -int64_t(rng.below(1000));
                for (uint64_t i = 0; i < n; ++i) {
                    if (floats) dbl[i] = rng.below(4) == 0 ? specials[rng.below(8)] : double(int64_t(rng.below(41)) - 20) / 4;
                    else if (form == 0) ints[i] = rng.below(3) == 0 ? limits[rng.below(7)] : int64_t(rng.below(41)) - 20;
                    else ints[i] = int64_t(uint64_t(base) + (rng.next() & width_mask(width)));
                }
                // The codes' extremes on valid lanes make the width (a block of one lane has width 0).
                if (form >= 2) {
                    ints[0] = base, ints[n - 1] = int64_t(uint64_t(base) + width_mask(width));
                    mask[0] |= 1, mask[(n - 1) >> 3] |= uint8_t(1u << ((n - 1) & 7));
                }
                const MaskIn in = nulls ? MaskIn(mask.data(), MASK_BYTES) : NO_MASK;
                CellRef cell = floats ? plain_float_block(dbl, in) : form == 0 ? plain_int_block(ints, in)
                                                                               : for_int_block(ints, in);
                ASSERT_TRUE(cell);
                if (form >= 2) {
                    // Width 0 (a single value) may take another encoding; every other width is coded.
                    if (cell->enc() != Encoding::For) {
                        ASSERT_TRUE(width == 0 || n == 1) << width;
                        continue;
                    }
                    if (n > 1) ASSERT_EQ(for_view(cell.get()).width, width);
                }
                auto valid = [&](uint64_t i) { return !nulls || mask_lane(mask.data(), i); };
                const auto [lo_it, hi_it] = std::minmax_element(ints.begin(), ints.end());
                const int64_t lo = *lo_it, hi = *hi_it;
                const Schema schema{{"x", floats ? Kind::Float : Kind::Int}};
                for (int op = 0; op < 6; ++op) {
                    for (int pick = 0; pick < 5; ++pick) {
                        Literal l = Literal::int_(0);
                        if (floats) {
                            const double v = pick == 0 ? specials[rng.below(8)] : dbl[rng.below(n)];
                            l = pick == 4 ? Literal::int_(int64_t(rng.below(11)) - 5) : Literal::float_(v);
                        } else {
                            const int64_t at = ints[rng.below(n)];
                            const int64_t v[] = {at, at == INT64_MAX ? at : at + 1, lo == INT64_MIN ? lo : lo - 1,
                                                 hi == INT64_MAX ? hi : hi + 1, limits[rng.below(2)]};
                            l = Literal::int_(v[pick]);
                        }
                        const bool left = rng.below(2);  // the literal written first
                        const CmpOp written = left ? mirror_cmp(CmpOp(op)) : CmpOp(op);
                        Expr e = left ? ok(Expr::cmp(written, lit(l), col("x"))) : ok(Expr::cmp(written, col("x"), lit(l)));
                        std::vector<Program> conj{compile(e, schema)};
                        std::vector<uint32_t> want;
                        for (uint64_t i = 0; i < n; ++i) {
                            bool keep;
                            if (floats)
                                keep = cmp_holds(CmpOp(op), dbl[i],
                                                 l.tag() == Literal::Tag::Float ? l.as_float() : double(l.as_int()));
                            else
                                keep = cmp_holds(CmpOp(op), ints[i], l.as_int());
                            if (keep && valid(i)) want.push_back(uint32_t(i));
                        }
                        const std::string what = "form " + std::to_string(form) + (nulls ? " nulls" : "") + " n=" +
                                                 std::to_string(n) + " op " + std::to_string(op) + " pick " +
                                                 std::to_string(pick);
                        auto block = [&] {
                            Block b;
                            b.rows = n;
                            const void* next = rng.below(2) ? next_block->payload : nullptr;
                            b.columns.push_back(BlockColumn::of(LaneSourceRc::make<CellLaneSource>(cell, next)));
                            return b;
                        };
                        OpCounts counted_ops;
                        Block counted = block();
                        auto k = eval_predicate_count(conj, counted, counted_ops);
                        ASSERT_TRUE(k.has_value()) << what;
                        ASSERT_EQ(*k, want.size()) << what;
                        uint64_t encoded = 0;
                        auto ready = counted_conjuncts(conj);
                        ASSERT_TRUE(ready.has_value()) << what;
                        if (auto sink = count_plain_conjuncts(*ready, block(), encoded)) {
                            ASSERT_EQ(*sink, want.size()) << what;
                            ASSERT_EQ(encoded, counted_ops.get(OpCounter::CmpEncoded)) << what;
                        }
                        const bool gather = rng.below(2);
                        OpCounts counts;
                        auto r = eval_predicate(conj, block(), gather, counts);
                        ASSERT_TRUE(r.has_value()) << what;
                        ASSERT_EQ(counts.get(OpCounter::CmpEncoded), counted_ops.get(OpCounter::CmpEncoded)) << what;
                        if (r->selection) {
                            ASSERT_FALSE(gather) << what;
                            ASSERT_EQ(r->rows, n) << what;
                            ASSERT_EQ(*r->selection, want) << what;
                            ++selected;
                            continue;
                        }
                        if (r->rows == n) {
                            ASSERT_EQ(want.size(), n) << what;
                            ++whole;
                            continue;
                        }
                        // Gathered (or emptied): the kept lanes' values, bit for bit.
                        ASSERT_EQ(r->rows, want.size()) << what;
                        ASSERT_EQ(r->columns.size(), 1u) << what;
                        emptied += r->rows == 0;
                        auto v = block_column_vector(r->columns[0]);
                        ASSERT_TRUE(v.has_value()) << what;
                        ASSERT_EQ((*v)->kind, schema.entries[0].kind) << what;
                        ASSERT_EQ((*v)->size(), want.size()) << what;
                        if (want.empty()) continue;
                        CellRef got = vector_to_cell(**v);
                        if (floats) {
                            const auto vals = vector_into_float(got.get()).values;
                            for (size_t j = 0; j < want.size(); ++j)
                                ASSERT_EQ(std::memcmp(&vals[j], &dbl[want[j]], 8), 0) << what << " row " << j;
                        } else {
                            const auto vals = vector_into_int(got.get()).values;
                            for (size_t j = 0; j < want.size(); ++j) ASSERT_EQ(vals[j], ints[want[j]]) << what;
                        }
                    }
                }
            }
        }
    }
    force_isa_cap(Isa::Avx512);
    // Blocks narrowed with a selection, emptied and kept whole all came up.
    EXPECT_GT(selected, 100u);
    EXPECT_GT(emptied, 100u);
    EXPECT_GT(whole, 20u);
}

// ---- differential: random blocks and random conjunctions ----

struct Columns {
    std::vector<CellRef> cells;  // id, x, f, s, d
    std::vector<fixtures::Expected> expected;
};

Columns random_columns(fixtures::Rng& rng, uint64_t n) {
    Columns c;
    std::vector<int64_t> ids(n);
    for (uint64_t i = 0; i < n; ++i) ids[i] = int64_t(i);
    c.cells.push_back(n >= 2 ? try_sequence_int_block(ids, NO_MASK) : plain_int_block(ids, NO_MASK));
    c.expected.push_back({});
    for (Kind k : {Kind::Int, Kind::Float, Kind::Str, Kind::Date}) {
        auto gens = fixtures::encodings_of(k);
        // Text also on a global dictionary of one-byte codes.
        if (k == Kind::Str)
            gens.push_back({"GlobalDictNarrow", Encoding::GlobalDict, true, [](uint64_t n, bool nulls, uint64_t seed) {
                                return fixtures::str_block(fixtures::StrShape::GlobalDictNarrow, n, nulls, seed);
                            }});
        const auto& g = gens[rng.below(gens.size())];
        bool nulls = g.nulls_allowed && rng.below(2);
        fixtures::Block b = fixtures::block_or_fallback(g, k, n, nulls, rng.below(1000) + 1);
        c.cells.push_back(b.cell);
        c.expected.push_back(b.expected);
    }
    return c;
}

Literal pick_literal(fixtures::Rng& rng, const fixtures::Expected& e, Kind k) {
    uint64_t i = rng.below(e.size());
    uint64_t mode = rng.below(5);
    switch (k) {
        case Kind::Int:
        case Kind::Date: {
            int64_t v = e.validity[i] ? e.ints[i] : 0;
            if (mode == 1) v += 1;
            if (mode == 2) v = int64_t(rng.next());
            if (mode == 3 && k == Kind::Int) return Literal::float_(double(v) + 0.5);
            return k == Kind::Date ? Literal::date(v) : Literal::int_(v);
        }
        case Kind::Float: {
            double v = e.validity[i] ? e.floats[i] : 1.5;
            if (mode == 1) return Literal::float_(NAN);
            if (mode == 2) return Literal::int_(int64_t(v));
            return Literal::float_(v);
        }
        default: {
            std::string s = e.validity[i] ? e.strs[i] : std::string("ke");
            if (mode == 1 && !s.empty()) s.pop_back();
            if (mode == 2) s += "zzzzzzzz";
            if (mode == 3) s = "";
            return Literal::str(s);
        }
    }
}

Expr random_conjunct(fixtures::Rng& rng, const Columns& c) {
    static const char* names[] = {"id", "x", "f", "s", "d"};
    static const Kind kinds[] = {Kind::Int, Kind::Int, Kind::Float, Kind::Str, Kind::Date};
    size_t which = 1 + rng.below(4);
    Kind k = kinds[which];
    Expr column = col(names[which]);
    CmpOp op = CmpOp(rng.below(6));
    uint64_t shape = rng.below(10);
    if (shape == 0) {
        std::vector<Literal> set;
        for (int j = 0; j < 3; ++j) set.push_back(pick_literal(rng, c.expected[which], k));
        if (k == Kind::Float) set.erase(std::remove_if(set.begin(), set.end(), [](const Literal& l) {
                                            return l.tag() != Literal::Tag::Float; }), set.end());
        if (set.empty()) set.push_back(Literal::float_(1.5));
        return ok(Expr::is_in(column, std::move(set)));
    }
    if (shape == 1 && k == Kind::Int) return ok(Expr::cmp(op, column, col("id")));
    if (shape == 2) return ok(Expr::not_(ok(Expr::is_null(column))));
    Literal l = pick_literal(rng, c.expected[which], k);
    if (shape < 5) return ok(Expr::cmp(op, lit(l), column));
    return ok(Expr::cmp(op, column, lit(l)));
}

TEST(PredicateDifferential, EveryEncodingAgreesWithWholeColumnFiltering) {
    const Schema schema{{"id", Kind::Int}, {"x", Kind::Int}, {"f", Kind::Float}, {"s", Kind::Str}, {"d", Kind::Date}};
    fixtures::Rng rng{20261216};
    const uint64_t sizes[] = {1, 5, 37, 700, 2048};
    uint64_t partial = 0, emptied = 0, in_place = 0, for_codes = 0, text_codes = 0, counted_ready = 0;
    for (int round = 0; round < 400; ++round) {
        // Half the rounds run the portable comparison loops.
        force_baseline_isa(round % 2 == 1);
        const uint64_t n = sizes[rng.below(5)];
        Columns c = random_columns(rng, n);
        std::vector<Program> conj;
        std::vector<uint8_t> want(n, 1);
        std::string what = "round " + std::to_string(round) + " n=" + std::to_string(n) + ":";
        for (uint64_t j = 0, m = 1 + rng.below(4); j < m; ++j) {
            Expr e = random_conjunct(rng, c);
            auto p = compile_program(e, schema);
            while (!p) {  // a mix the typing refuses (an Int set holding a Float, ...)
                e = random_conjunct(rng, c);
                p = compile_program(e, schema);
            }
            debug_append(what += " & ", e);
            conj.push_back(std::move(*p));
            auto whole = prog_eval(conj.back(), c.cells);
            ASSERT_TRUE(whole.has_value()) << what;
            auto b = vector_into_bool(whole->get());
            for (uint64_t i = 0; i < n; ++i) want[i] &= b.values[i] & b.validity[i];
        }
        std::vector<uint32_t> want_sel;
        for (uint64_t i = 0; i < n; ++i)
            if (want[i]) want_sel.push_back(uint32_t(i));
        partial += !want_sel.empty() && want_sel.size() < n;
        emptied += want_sel.empty();

        const bool gather = rng.below(2);
        Block block = block_of_cells(c.cells);
        for (auto& column : block.columns)  // some columns arrive decoded
            if (rng.below(3) == 0)
                column = BlockColumn::of(VectorRc::make(vector_from_cell((*column.source())->cell().get())));
        // Conjuncts of a plain source column against a literal of its kind
        // compare straight from the payload (with AVX2, as row tests 64 rows
        // at a time, as frame-of-reference codes do against an integer, and
        // dictionary codes and packed words against text).
        for (const Program& p : conj)
            if (auto m = match_col_cmp_lit(p)) {
                const Cell* cell = c.cells[m->index].get();
                const bool source = block.columns[m->index].source() != nullptr;
                const auto t = m->lit->tag();
                const bool suits = cell->kind_enum() == Kind::Float ? t == Literal::Tag::Float || t == Literal::Tag::Int
                                                                    : m->lit->is_int_like();
                in_place += source && suits && cell->enc() == Encoding::Plain;
                for_codes += source && m->lit->is_int_like() && cell->enc() == Encoding::For;
                text_codes += source && t == Literal::Tag::Str &&
                              (cell->enc() == Encoding::Dict || cell->enc() == Encoding::Sym8 ||
                               cell->enc() == Encoding::GlobalDict);
            }
        // Counting the kept rows answers their number on the same columns.
        Block counted = block;
        OpCounts counted_ops;
        auto kept = eval_predicate_count(conj, counted, counted_ops);
        ASSERT_TRUE(kept.has_value()) << what;
        ASSERT_EQ(*kept, want_sel.size()) << what;
        ASSERT_EQ(counted.rows, n) << what;
        // The count sink's form of the conjuncts, made ready once, gives the
        // same number and the same in-place tally wherever it takes the block.
        if (auto ready = counted_conjuncts(conj)) {
            uint64_t encoded = 0;
            if (auto k = count_plain_conjuncts(*ready, block, encoded)) {
                ASSERT_EQ(*k, want_sel.size()) << what;
                ASSERT_EQ(encoded, counted_ops.get(OpCounter::CmpEncoded)) << what;
                ++counted_ready;
            }
        }
        OpCounts counts;
        auto r = eval_predicate(conj, std::move(block), gather, counts);
        ASSERT_TRUE(r.has_value()) << what;
        std::vector<uint32_t> got;
        if (r->selection) {
            ASSERT_FALSE(gather) << what;
            ASSERT_EQ(r->rows, n) << what;
            got = *r->selection;
        } else if (r->rows == n && want_sel.size() == n) {
            got = want_sel;
        } else {
            auto ids = block_column_vector(r->columns[0]);
            ASSERT_TRUE(ids.has_value());
            ASSERT_EQ((*ids)->size(), r->rows) << what;
            if (r->rows)
                for (int64_t v : vector_into_int(vector_to_cell(**ids).get()).values) got.push_back(uint32_t(v));
        }
        ASSERT_EQ(got, want_sel) << what;
    }
    force_baseline_isa(false);
    // The random conjunctions both narrow and empty blocks, and reach the
    // in-place comparisons.
    EXPECT_GT(partial, 40u);
    EXPECT_GT(emptied, 40u);
    EXPECT_GT(in_place, 40u);
    EXPECT_GT(for_codes, 20u);
    EXPECT_GT(text_codes, 20u);
    EXPECT_GT(counted_ready, 20u);
}

}  // namespace
}  // namespace dravik
