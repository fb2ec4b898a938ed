// Map steps over a block: filters gather the kept rows (true and valid),
// empty blocks end the steps when filters apply, projections add, replace or
// select columns by name and share bare column references.
#include <gtest/gtest.h>

#include <vector>

#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/physical.h"
#include "exec/program.h"
#include "fixtures.h"
#include "pipeline/eval.h"
#include "pipeline/vector.h"

namespace dravik {
namespace {

Expr ok(KernelResult<Expr> r) {
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}
Expr col(std::string_view n) { return Expr::col(n); }
Expr ilit(int64_t v) { return Expr::lit(Literal::int_(v)); }

const Schema& ab() {
    static const Schema s{{"a", Kind::Int}, {"b", Kind::Int}};
    return s;
}
Program compile(const Expr& e, const Schema& s = ab()) {
    auto p = compile_program(e, s);
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : Program{};
}
MapStep filter(const Expr& e, const Schema& s = ab()) { return MapStep{MapStep::Filter{compile(e, s)}}; }
MapStep project(std::vector<std::pair<std::string, Expr>> exprs, bool select, const Schema& s = ab()) {
    MapStep::Project p;
    p.select = select;
    for (auto& [n, e] : exprs) p.exprs.emplace_back(n, compile(e, s));
    return MapStep{std::move(p)};
}

// A block of two source columns a and b.
Block ab_block(std::vector<int64_t> a, std::vector<int64_t> b, std::vector<uint8_t> a_valid = {}) {
    std::vector<uint8_t> mask = a_valid.empty() ? std::vector<uint8_t>{} : fixtures::mask_of(a_valid);
    std::vector<CellRef> cells{plain_int_block(a, a_valid.empty() ? NO_MASK : MaskIn(mask)),
                               plain_int_block(b, NO_MASK)};
    return block_of_cells(cells);
}

// Column i of the block as (values, validity).
Lanes<int64_t> ints_of(Block& b, size_t i) {
    auto v = block_column_vector(b.columns[i]);
    EXPECT_TRUE(v.has_value());
    return vector_into_int(vector_to_cell(**v).get());
}

bool all_zero(const OpCounts& c) {
    for (auto& [n, v] : op_usage_counts(c))
        if (v) return false;
    return true;
}

TEST(MapSteps, ConstantTrueFilterKeepsEveryRow) {
    std::vector<std::string> names{"a", "b"};
    std::vector<MapStep> steps;
    steps.push_back(filter(Expr::lit(Literal::bool_(true))));
    OpCounts counts;
    auto r = eval_projection(ab_block({1, 2, 3}, {4, 5, 6}), steps, names, true, counts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->rows, 3u);
    EXPECT_FALSE(r->selection.has_value());
    EXPECT_EQ(ints_of(*r, 0).values, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(ints_of(*r, 1).values, (std::vector<int64_t>{4, 5, 6}));
}

// A false or null predicate empties the block, and with filters applied the
// steps after it do not run (nothing is evaluated or counted, no name added);
// with filters not applied the filter is ignored and projections still run.
TEST(MapSteps, FalseOrNullFilterEmptiesTheBlockAndEndsTheSteps) {
    for (Literal pred : {Literal::bool_(false), Literal::null(Kind::Bool)}) {
        std::vector<MapStep> steps;
        steps.push_back(filter(Expr::lit(pred)));
        steps.push_back(project({{"z", ok(Expr::add(col("a"), ilit(1)))}}, false));
        std::vector<std::string> names{"a", "b"};
        OpCounts counts;
        auto r = eval_projection(ab_block({1, 2}, {3, 4}), steps, names, true, counts);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->rows, 0u);
        EXPECT_EQ(r->columns.size(), 2u);
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(all_zero(counts));

        std::vector<std::string> names2{"a", "b"};
        auto kept = eval_projection(ab_block({1, 2}, {3, 4}), steps, names2, false, counts);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->rows, 2u);
        EXPECT_EQ(names2, (std::vector<std::string>{"a", "b", "z"}));

        // Projections run on a block that arrives empty when filters are off.
        std::vector<std::string> names3{"a", "b"};
        auto empty = eval_projection(ab_block({}, {}), std::span(steps).subspan(1), names3, false, counts);
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(names3.size(), 3u);
        EXPECT_EQ(empty->columns.size(), 3u);
    }
}

TEST(MapSteps, FilterKeepsOnlyTrueAndValidRows) {
    // a: 5, null, 7, 5, null; keep a != 5 and a >= 0 in two steps.
    std::vector<MapStep> steps;
    steps.push_back(filter(ok(Expr::ne(col("a"), ilit(5)))));
    steps.push_back(filter(ok(Expr::ge(col("a"), ilit(0)))));
    std::vector<std::string> names{"a", "b"};
    OpCounts counts;
    auto r = eval_projection(ab_block({5, 0, 7, 5, 0}, {10, 11, 12, 13, 14}, {1, 0, 1, 1, 0}), steps, names, true,
                             counts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->rows, 1u);
    EXPECT_EQ(ints_of(*r, 1).values, (std::vector<int64_t>{12}));
}

// with_columns replaces a named column in place and appends new names; every
// new column is computed against the block as it was before the step.
TEST(MapSteps, WithColumnsReplacesInPlaceAndAppends) {
    std::vector<MapStep> steps;
    steps.push_back(project({{"b", ok(Expr::mul(col("a"), ilit(2)))}, {"c", ok(Expr::add(col("a"), col("b")))}},
                            false));
    std::vector<std::string> names{"a", "b"};
    OpCounts counts;
    auto r = eval_projection(ab_block({1, 2}, {10, 20}), steps, names, true, counts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(r->columns.size(), 3u);
    EXPECT_EQ(ints_of(*r, 1).values, (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(ints_of(*r, 2).values, (std::vector<int64_t>{11, 22}));
}

TEST(MapSteps, SelectReplacesAllColumnsAndSharesBareReferences) {
    Block b = ab_block({1, 2, 3}, {4, 5, 6});
    const LaneSource* b_source = b.columns[1].source()->get();
    std::vector<MapStep> steps;
    steps.push_back(project({{"y", col("b")}, {"x", col("a")}}, true));
    std::vector<std::string> names{"a", "b"};
    OpCounts counts;
    auto r = eval_projection(std::move(b), steps, names, true, counts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(names, (std::vector<std::string>{"y", "x"}));
    ASSERT_TRUE(r->columns[0].source());
    EXPECT_EQ(r->columns[0].source()->get(), b_source);  // shared, not decoded
    EXPECT_TRUE(all_zero(counts));

    std::vector<MapStep> none;
    none.push_back(project({}, true));
    auto empty = eval_projection(std::move(*r), none, names, true, counts);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->columns.empty());
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(empty->rows, 3u);
}

TEST(MapSteps, AFailingProgramEndsTheRunWithItsError) {
    Program bad;  // cast(a, Str), which the cast kernel refuses
    bad.instrs.push_back(Instr{Instr::Col{0, 0}});
    bad.instrs.push_back(Instr{Instr::Cast{1, 0, Kind::Str}});
    bad.n_slots = 2;
    bad.out = 1;
    MapStep::Project p;
    p.exprs.emplace_back("z", std::move(bad));
    std::vector<MapStep> steps;
    steps.push_back(MapStep{std::move(p)});
    std::vector<std::string> names{"a", "b"};
    OpCounts counts;
    auto r = eval_projection(ab_block({1, 2}, {3, 4}), steps, names, true, counts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().variant(), EngineError::Variant::Type);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(counts.get(OpCounter::Cast), 1u);
}

// A projection over a block with a pending selection, evaluated at the kept
// rows: the result equals projecting every row and gathering after (names,
// columns and values), for select and with_columns (a replaced column, an
// appended one, a column passed through), a program the kept-rows pass takes
// and ones it does not, and two steps where the second reads the first's
// result, among them an outer step whose plain operand is on the left and a
// column read twice. The block comes back gathered, without a selection.
TEST(MapSteps, KeptRowsProjectionEqualsProjectingThenGathering) {
    static const Schema abc{{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Int}};
    const std::vector<int64_t> a{3, -1, 4, 1, -5, 9, 2, 6}, b{2, 7, -1, 8, 2, 8, 1, 8}, c{0, 5, 9, -9, 4, 1, 7, 3};
    auto block = [&](std::vector<uint32_t> sel) {
        std::vector<CellRef> cells{plain_int_block(a, NO_MASK), plain_int_block(b, NO_MASK),
                                   plain_int_block(c, NO_MASK)};
        Block blk = block_of_cells(cells);
        blk.selection = std::move(sel);
        return blk;
    };
    auto fused = [](Expr l, Expr r, Expr z) { return ok(Expr::add(ok(Expr::mul(std::move(l), std::move(r))), std::move(z))); };
    std::vector<std::vector<MapStep>> cases(3);
    cases[0].push_back(project({{"e", fused(col("a"), col("b"), col("c"))}, {"a", col("a")},
                                {"g", ok(Expr::add(col("a"), ilit(1)))}},
                               true, abc));
    cases[1].push_back(project({{"b", fused(col("c"), col("a"), col("b"))}, {"z", ok(Expr::sub(col("c"), col("a")))},
                                {"d", ok(Expr::sub(col("c"), ok(Expr::mul(col("a"), col("b")))))},
                                {"h", ok(Expr::mul(ok(Expr::sub(col("a"), col("b"))), col("a")))}},
                               false, abc));
    cases[2].push_back(project({{"t", ok(Expr::add(col("a"), col("b")))}}, false, abc));
    static const Schema abct{{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Int}, {"t", Kind::Int}};
    cases[2].push_back(project({{"u", fused(col("t"), col("c"), col("a"))}, {"c", col("c")}}, true, abct));
    for (size_t k = 0; k < cases.size(); ++k)
        for (std::vector<uint32_t> sel : {std::vector<uint32_t>{1, 3, 4}, std::vector<uint32_t>{0, 2, 4, 5, 6, 7},
                                          std::vector<uint32_t>{7}}) {
            OpCounts counts;
            std::vector<std::string> want_names{"a", "b", "c"}, got_names{"a", "b", "c"};
            auto want = eval_projection(block(sel), cases[k], want_names, true, counts);
            ASSERT_TRUE(want.has_value());
            ASSERT_TRUE(want->selection.has_value());
            auto gathered = block_take(want->columns, Selection(*want->selection));
            ASSERT_TRUE(gathered.has_value());
            auto got = eval_projection_kept(block(sel), cases[k], got_names, counts);
            ASSERT_TRUE(got.has_value());
            EXPECT_FALSE(got->selection.has_value()) << k;
            EXPECT_EQ(got->rows, sel.size()) << k;
            EXPECT_EQ(got_names, want_names) << k;
            ASSERT_EQ(got->columns.size(), gathered->columns.size()) << k;
            for (size_t i = 0; i < got->columns.size(); ++i) {
                Lanes<int64_t> g = ints_of(*got, i), w = ints_of(*gathered, i);
                EXPECT_EQ(g.values, w.values) << k << " column " << i;
                EXPECT_EQ(g.validity, w.validity) << k << " column " << i;
            }
        }
}

}  // namespace
}  // namespace dravik
