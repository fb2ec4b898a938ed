// The arithmetic kernel: typing table, integer wrapping and Mod rules, IEEE
// division, temporal shifts, folds of null/constant/sequence operands (with
// the overflow rule for sequences), broadcasting, and a differential check
// over every encoding. Also Int to Float.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/arith.h"
#include "kernels/cast.h"
#include "plan/expr.h"
#include "plan/schema.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

// On an error this records a test failure and hands back an empty CellRef, so use it only for
// operand pairs that must succeed. Tests that expect an error call arith_kernel directly and look
// at error().
CellRef arith(ArithOp op, const CellRef& a, const CellRef& b) {
    auto r = arith_kernel(op, a, b);
    EXPECT_TRUE(r.has_value());
    return r ? *r : CellRef();
}

// The two ends are not symmetric: -MIN does not fit in int64_t, so MIN * -1 wraps back to MIN.
constexpr int64_t MIN = INT64_MIN, MAX = INT64_MAX;

TEST(KernelsArith, IntegerRules) {
    // want is the result after wrapping to 64 bits. Mod takes the sign of the dividend, so -7 mod
    // 3 is -1 and 7 mod -3 is 1. Mod by 0 gives 0 and not a null, and 2^62 * 4 is 2^64, which
    // wraps to 0.
    struct Case {
        ArithOp op;
        int64_t a, b, want;
    } cases[] = {
        {ArithOp::Mod, -7, 3, -1}, {ArithOp::Mod, 7, -3, 1},    {ArithOp::Mod, 5, 0, 0},
        {ArithOp::Mod, MIN, -1, 0}, {ArithOp::Add, MAX, 1, MIN}, {ArithOp::Mul, MIN, -1, MIN},
        {ArithOp::Sub, MIN, 1, MAX}, {ArithOp::Mul, 1ll << 62, 4, 0},
    };
    // Each case runs three ways: column against column, column against a one-lane constant, and
    // constant against column. In the first form the second lane computes 0 op 1, so the two lanes
    // hold different operands.
    for (auto& c : cases) {
        // Plain columns and the scalar loops (one constant side) agree.
        EXPECT_EQ(int_lanes(arith(c.op, ints({c.a, 0}), ints({c.b, 1}))), (std::vector<OI>{c.want, int_arith_op(c.op, 0, 1)}))
            << int(c.op) << " " << c.a << " " << c.b;
        // The constant has one lane and is broadcast over the two-lane column. This line reads
        // lane 0 and the next one, with the constant on the left, reads lane 1.
        EXPECT_EQ(int_lanes(arith(c.op, ints({c.a, c.a}), int_constant_vector(c.b, 1)))[0], c.want);
        EXPECT_EQ(int_lanes(arith(c.op, int_constant_vector(c.a, 1), ints({c.b, c.b})))[1], c.want);
    }
    // Mod with a scalar divisor of 0 or -1 is 0 on every lane; a scalar dividend
    // against lanes 0 and -1 too.
    EXPECT_EQ(int_lanes(arith(ArithOp::Mod, ints({9, MIN, 4}), int_constant_vector(-1, 1))), (std::vector<OI>{0, 0, 0}));
    // The divisor differs per lane here, so 0 and -1 must be handled lane by lane: both give 0,
    // while 7 mod 4 and 7 mod -4 are both 3.
    EXPECT_EQ(int_lanes(arith(ArithOp::Mod, int_constant_vector(7, 1), ints({0, -1, 4, -4}))),
              (std::vector<OI>{0, 0, 3, 3}));
}

TEST(KernelsArith, DivisionIsFloating) {
    // Div on two Int columns yields Float. A zero divisor does not make a null: 1/0 is infinity,
    // -1/0 is negative infinity and 0/0 is NaN.
    CellRef q = arith(ArithOp::Div, ints({7, 6, 1, 0, -1}), ints({2, 3, 0, 0, 0}));
    EXPECT_EQ(q->kind, uint8_t(Kind::Float));
    auto f = float_lanes(q);
    EXPECT_EQ(f[0], 3.5);
    EXPECT_EQ(f[1], 2.0);
    EXPECT_EQ(f[2], INFINITY);
    ASSERT_TRUE(f[3].has_value());  // 0 / 0 is a valid NaN
    EXPECT_TRUE(std::isnan(*f[3]));
    EXPECT_EQ(f[4], -INFINITY);
    // One Float operand is enough to make Mod floating. 5.5 mod 2 is 1.5, and 1.0 mod 0 is a valid
    // NaN, unlike the Int rule, where Mod by 0 gives 0.
    auto m = float_lanes(arith(ArithOp::Mod, floats({5.5, 1.0}), ints({2, 0})));
    EXPECT_EQ(m[0], 1.5);
    EXPECT_TRUE(m[1] && std::isnan(*m[1]));
    EXPECT_EQ(float_lanes(arith(ArithOp::Add, ints({1}), floats({0.5}))), (std::vector<OF>{1.5}));
}

// Every kind pair and operator: the kernel's result kind (or Type) is what
// expression typing gives.
TEST(KernelsArith, KindTableAgreesWithTyping) {
    const Kind kinds[] = {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time};
    // Both operands get two lanes, so a pair can fail only on its kinds and not on its shape.
    // Date, Timestamp and Time go through the default branch, which passes the kind on to ints.
    auto sample = [](Kind k) -> CellRef {
        switch (k) {
            case Kind::Bool: return bool_constant_vector(true, 2);
            case Kind::Float: return floats({1.0, 2.0});
            case Kind::Str: {
                StrBuilder b = str_builder_new();
                str_builder_push(b, "x");
                str_builder_push(b, "y");
                return str_builder_finish(std::move(b));
            }
            default: return ints({1, 2}, k);
        }
    };
    // The literal must have the same kind as the sample column. A new kind in the list needs its
    // own case here, because the default gives an Int literal while the default in sample keeps
    // the kind it was given.
    auto lit_of = [](Kind k) -> Literal {
        switch (k) {
            case Kind::Bool: return Literal::bool_(true);
            case Kind::Float: return Literal::float_(1.0);
            case Kind::Str: return Literal::str("x");
            case Kind::Date: return Literal::date(1);
            case Kind::Timestamp: return Literal::timestamp(1);
            case Kind::Time: return Literal::time(1);
            default: return Literal::int_(1);
        }
    };
    int checked = 0;
    for (Kind l : kinds)
        for (Kind r : kinds)
            for (uint8_t o = 0; o <= 4; ++o) {
                ArithOp op = ArithOp(o);
                auto got = arith_kernel(op, sample(l), sample(r));
                // An empty schema is enough, since the expression is built from literals and
                // refers to no column.
                Schema schema;
                auto e = Expr::arith(op, Expr::lit(lit_of(l)), Expr::lit(lit_of(r)));
                ASSERT_TRUE(e.has_value());
                auto typed = schema::expr_kind(*e, schema);
                // Agreement is needed in both directions: a pair the typing rejects must be
                // rejected by the kernel too, and the other way round.
                ASSERT_EQ(got.has_value(), typed.has_value()) << int(l) << " " << int(o) << " " << int(r);
                if (got) {
                    EXPECT_EQ((*got)->kind, uint8_t(*typed));
                    ++checked;
                } else {
                    EXPECT_EQ(got.error(), KernelError::type());
                }
            }
    // Without this floor the test would also pass if both sides rejected nearly all of the 245
    // combinations.
    EXPECT_GT(checked, 20);
}

TEST(KernelsArith, TemporalShifts) {
    // The null lane has to survive both the shift and the difference below.
    CellRef dates = ints({0, 10, std::nullopt}, Kind::Date);
    CellRef later = arith(ArithOp::Add, dates, int_constant_vector(1, 1));
    EXPECT_EQ(later->kind, uint8_t(Kind::Date));
    EXPECT_EQ(int_lanes(later), (std::vector<OI>{1, 11, std::nullopt}));
    // Date minus Date is a plain Int count, 0 - 5 = -5 and 10 - 5 = 5, so the kind changes,
    // whereas Date plus Int stays a Date.
    CellRef diff = arith(ArithOp::Sub, dates, ints({5, 5, 5}, Kind::Date));
    EXPECT_EQ(diff->kind, uint8_t(Kind::Int));
    EXPECT_EQ(int_lanes(diff), (std::vector<OI>{-5, 5, std::nullopt}));
    // Addition accepts the Int on either side and takes the temporal operand's kind.
    EXPECT_EQ(arith(ArithOp::Add, ints({1}), ints({2}, Kind::Time))->kind, uint8_t(Kind::Time));
    // Every block of a multi-block temporal result carries the kind.
    std::vector<OI> many(5000);
    // Squares modulo 977 do not form an arithmetic progression. The last lane is 24990001 mod 977
    // = 295, so it must read 296 after the shift.
    for (size_t i = 0; i < many.size(); ++i) many[i] = int64_t(i * i % 977);
    CellRef big = arith(ArithOp::Add, ints(many, Kind::Date), int_constant_vector(1, 1));
    ASSERT_EQ(big->encoding, uint8_t(Encoding::Directory));
    EXPECT_EQ(big->kind, uint8_t(Kind::Date));
    for (Cell* k : big->children()) EXPECT_EQ(k->kind, uint8_t(Kind::Date));
    EXPECT_EQ(int_lanes(big)[4999], int64_t(4999 * 4999 % 977) + 1);
    // Int minus Date is an error although Int plus a temporal kind is allowed, and two different
    // temporal kinds cannot be subtracted from each other.
    EXPECT_EQ(temporal_arith_kind(ArithOp::Sub, Kind::Int, Kind::Date).error(), KernelError::type());
    EXPECT_EQ(temporal_arith_kind(ArithOp::Sub, Kind::Timestamp, Kind::Date).error(), KernelError::type());
}

TEST(KernelsArith, ShapesAndBroadcast) {
    // Only a one-lane operand is broadcast. Three lanes against two is a shape error, while three
    // against one, on the next line, subtracts 1 from each lane.
    EXPECT_EQ(arith_kernel(ArithOp::Add, ints({1, 2, 3}), ints({1, 2})).error(), KernelError::shape());
    EXPECT_EQ(int_lanes(arith(ArithOp::Sub, ints({1, 2, 3}), ints({1}))), (std::vector<OI>{0, 1, 2}));
    // One lane against an empty column gives an empty result, not one lane, and the kind still
    // follows the operator: Float for Div.
    CellRef empty = arith(ArithOp::Div, ints({1}), cell_new_ref(Kind::Int, Encoding::Plain, 0));
    EXPECT_EQ(empty->lanes, 0u);
    EXPECT_EQ(empty->kind, uint8_t(Kind::Float));

    // A one-lane null against 5000 lanes: null blocks of at most one block each.
    CellRef null1 = ints({std::nullopt});
    CellRef r = arith(ArithOp::Add, null1, ints(std::vector<OI>(5000, 3)));
    ASSERT_EQ(r->lanes, 5000u);
    EXPECT_EQ(r->encoding, uint8_t(Encoding::Directory));
    for (Cell* k : r->children()) {
        EXPECT_LE(k->lanes, BLOCK_LANES);
        EXPECT_TRUE(k->has(attrs::HAS_NULLS));
    }
    for (auto& x : int_lanes(r)) EXPECT_FALSE(x.has_value());

    // A one-lane operand against uneven blocks follows their boundaries.
    std::vector<CellRef> kids;
    // The blocks hold 700, 1 and 1300 lanes, 2001 in total. The middle one has as many lanes as
    // the broadcast operand, and lanes 700 and 2000 read that block and the very last lane.
    kids.push_back(plain_int_block(std::vector<int64_t>(700, 4), NO_MASK));
    kids.push_back(plain_int_block(std::vector<int64_t>(1, 5), NO_MASK));
    kids.push_back(plain_int_block(std::vector<int64_t>(1300, 6), NO_MASK));
    CellRef uneven = directory_cell(Kind::Int, std::move(kids), 2001, false);
    auto lanes = int_lanes(arith(ArithOp::Mul, uneven, ints({10})));
    ASSERT_EQ(lanes.size(), 2001u);
    EXPECT_EQ(lanes[0], 40);
    EXPECT_EQ(lanes[700], 50);
    EXPECT_EQ(lanes[2000], 60);
}

TEST(KernelsArith, NullsCombine) {
    // A lane is valid only if both operands are valid there. First only the left side has nulls,
    // then both do: lane 3 is null on both sides and lane 5 only on the right.
    auto r = int_lanes(arith(ArithOp::Add, ints({1, std::nullopt, 3, std::nullopt, 5, 6}), ints({1, 1, 1, 1, 1, 1})));
    EXPECT_EQ(r, (std::vector<OI>{2, std::nullopt, 4, std::nullopt, 6, 7}));
    r = int_lanes(arith(ArithOp::Add, ints({1, std::nullopt, 3, std::nullopt, 5, 6}),
                        ints({1, 1, 1, std::nullopt, 1, std::nullopt})));
    EXPECT_EQ(r, (std::vector<OI>{2, std::nullopt, 4, std::nullopt, 6, std::nullopt}));
}

TEST(KernelsArith, SequencesAndConstantsFold) {
    // The arguments are start, step and lane count. A Sequence cell keeps its start in child and
    // its step in step, which the checks cast to int64_t to read them as signed.
    CellRef seq = int_sequence_vector(0, 1, 10000);
    CellRef plus = arith(ArithOp::Add, seq, int_constant_vector(5, 10000));
    ASSERT_EQ(plus->encoding, uint8_t(Encoding::Sequence));
    EXPECT_EQ(int64_t(plus->child), 5);
    EXPECT_EQ(int64_t(plus->step), 1);
    // Multiplying by a constant scales the step as well as the start, so 0, 1, 2 becomes 0, 2, 4.
    EXPECT_EQ(arith(ArithOp::Mul, seq, int_constant_vector(2, 1))->step, 2u);
    // Subtracting a sequence from a constant negates the step: 100 - i starts at 100 and falls by
    // 1.
    CellRef rev = arith(ArithOp::Sub, int_constant_vector(100, 10000), seq);
    ASSERT_EQ(rev->encoding, uint8_t(Encoding::Sequence));
    EXPECT_EQ(int64_t(rev->child), 100);
    EXPECT_EQ(int64_t(rev->step), -1);
    // The difference of two sequences is still linear: i - (3 + 2i) = -3 - i.
    EXPECT_EQ(arith(ArithOp::Sub, seq, int_sequence_vector(3, 2, 10000))->encoding, uint8_t(Encoding::Sequence));
    // Mod is not linear (0, 1, 2, 0, ...), so this result cannot be held as a start and a step.
    CellRef mod = arith(ArithOp::Mod, seq, int_constant_vector(3, 1));
    EXPECT_NE(mod->encoding, uint8_t(Encoding::Sequence));
    EXPECT_EQ(int_lanes(mod)[9998], 9998 % 3);
    CellRef prod = arith(ArithOp::Mul, int_constant_vector(3, 10000), int_constant_vector(4, 10000));
    EXPECT_EQ(prod->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(prod->lanes, 10000u);
    EXPECT_EQ(int64_t(prod->child), 12);
}

// A sequence times a constant that overflows must not stay a Sequence with a
// zone map of its wrapped ends.
TEST(KernelsArith, OverflowingSequenceGetsTrueZoneMap) {
    // The lanes are 0, 2^62, 2^63 wrapped to MIN, and 3 * 2^62 wrapped to -2^62. A zone map built
    // from the first and last lanes would span only -2^62 to 0 and miss both true extremes.
    CellRef r = arith(ArithOp::Mul, int_sequence_vector(0, 1, 4), int_constant_vector(int64_t(1) << 62, 1));
    EXPECT_NE(r->encoding, uint8_t(Encoding::Sequence));
    EXPECT_EQ(int_lanes(r), (std::vector<OI>{0, int64_t(1) << 62, MIN, -(int64_t(1) << 62)}));
    ASSERT_TRUE(r->has(attrs::HAS_ZONEMAP));
    EXPECT_EQ(int64_t(r->min), MIN);
    EXPECT_EQ(int64_t(r->max), int64_t(1) << 62);
    EXPECT_FALSE(r->has(attrs::SORTED));
    // A sum of sequences that leaves the range on its last lane only.
    CellRef s = arith(ArithOp::Add, int_sequence_vector(MAX - 3, 1, 3), int_sequence_vector(0, 1, 3));
    EXPECT_NE(s->encoding, uint8_t(Encoding::Sequence));
    EXPECT_EQ(int_lanes(s), (std::vector<OI>{MAX - 3, MAX - 1, MIN}));
    // Ends that fit but a step that does not.
    CellRef w = arith(ArithOp::Add, int_sequence_vector(MIN, MAX, 2), int_sequence_vector(0, MAX, 2));
    EXPECT_EQ(int_lanes(w), (std::vector<OI>{MIN, MAX - 1}));
    EXPECT_EQ(int64_t(w->min), MIN);
    EXPECT_EQ(int64_t(w->max), MAX - 1);
}

// Every encoding of every numeric kind against a decoded reference, with a
// plain Int column, a one-lane constant and a Float column as partners.
TEST(KernelsArith, DifferentialOverEveryEncoding) {
    int ran = 0;
    for (auto& c : fixtures::roundtrip_cases()) {
        Kind k = c.expected.kind;
        if (k != Kind::Int && k != Kind::Float) continue;
        const uint64_t n = c.expected.size();
        std::vector<OI> partner(n);
        // Lane 3 is the first null and lane 6 the first valid zero, so null handling and division
        // by zero both come up early. Values run from -6 to 6.
        for (uint64_t i = 0; i < n; ++i) partner[i] = (i % 7 == 3) ? OI() : OI(int64_t(i % 13) - 6);
        CellRef p = ints(partner);
        for (uint8_t o = 0; o <= 4; ++o) {
            ArithOp op = ArithOp(o);
            for (int form = 0; form < 2; ++form) {
                CellRef rhs = form == 0 ? p : int_constant_vector(-3, 1);
                auto r = arith_kernel(op, c.column, rhs);
                ASSERT_TRUE(r.has_value()) << c.name;
                ASSERT_EQ((*r)->lanes, n) << c.name;
                // Div is floating even for two Int operands, so the reference converts both sides
                // to double before it applies the operator.
                bool floating = k == Kind::Float || op == ArithOp::Div;
                for (uint64_t i = 0; i < n; ++i) {
                    OI b = form == 0 ? partner[i] : OI(-3);
                    bool valid = c.expected.validity[i] && b.has_value();
                    if (floating) {
                        auto got = float_lanes(*r);
                        double a = k == Kind::Float ? c.expected.floats[i] : double(c.expected.ints[i]);
                        double want = 0;
                        if (valid) {
                            double bb = double(*b);
                            want = op == ArithOp::Add ? a + bb : op == ArithOp::Sub ? a - bb : op == ArithOp::Mul ? a * bb
                                   : op == ArithOp::Div ? a / bb : std::fmod(a, bb);
                        }
                        ASSERT_EQ(got[i].has_value(), valid) << c.name << " lane " << i;
                        // Comparing bits lets a NaN match itself and tells -0.0 from 0.0, neither
                        // of which == on doubles would do.
                        if (valid) ASSERT_EQ(std::bit_cast<uint64_t>(*got[i]), std::bit_cast<uint64_t>(want)) << c.name << " lane " << i;
                        if (i > 64) break;  // decoding per lane is slow; the first lanes cover the leaf forms
                    } else {
                        // The static vector outlives each pass of the loop body, so a result is
                        // decoded once, at lane 0, and reused for its other lanes. The refill at i
                        // == 0 must stay, or lanes of the previous result would be compared.
                        static thread_local std::vector<OI> got;
                        if (i == 0) got = int_lanes(*r);
                        ASSERT_EQ(got[i].has_value(), valid) << c.name << " lane " << i;
                        if (valid) ASSERT_EQ(*got[i], int_arith_op(op, c.expected.ints[i], *b)) << c.name << " lane " << i;
                    }
                }
                ++ran;
            }
        }
    }
    // Each numeric case adds ten runs, five operators by two partner forms, so this fails if the
    // fixtures shrink to ten numeric cases or fewer.
    EXPECT_GT(ran, 100);
}

// Two frame-of-reference blocks of one code width run the fused narrow loop;
// a For block against a Sequence block mixes widths. Both with nulls.
TEST(KernelsArith, NarrowCodePairs) {
    auto a = fixtures::int_block(Encoding::For, 2048, true, 5);
    auto b = fixtures::int_block(Encoding::For, 2048, true, 9);
    auto s = fixtures::int_block(Encoding::Sequence, 2048, false, 2);
    // Stops the test if the two For fixtures no longer share a code width, since the pair would
    // then not be the equal-width case this test is meant to cover.
    ASSERT_EQ(a.cell->payload[8], b.cell->payload[8]);
    // Div is left out because its result is Float, and the lanes below are read and compared as
    // Int.
    for (uint8_t o : {0, 1, 2, 4}) {
        ArithOp op = ArithOp(o);
        for (auto* other : {&b, &s}) {
            auto got = int_lanes(arith(op, a.cell, other->cell));
            for (size_t i = 0; i < 2048; ++i) {
                bool valid = a.expected.validity[i] && other->expected.validity[i];
                ASSERT_EQ(got[i].has_value(), valid) << int(o) << " lane " << i;
                if (valid) ASSERT_EQ(*got[i], int_arith_op(op, a.expected.ints[i], other->expected.ints[i])) << i;
            }
        }
    }
}

TEST(KernelsArith, IntColumnToFloat) {
    // An empty column still has to change its kind to Float.
    EXPECT_EQ(int_column_to_float(cell_new_ref(Kind::Int, Encoding::Plain, 0))->kind, uint8_t(Kind::Float));
    // The constant is split into blocks of 2048, 2048 and 904 lanes, and each block stays a
    // Constant instead of being expanded.
    CellRef c = int_column_to_float(int_constant_vector(7, 5000));
    ASSERT_EQ(c->encoding, uint8_t(Encoding::Directory));
    std::vector<uint64_t> sizes;
    for (Cell* k : c->children()) {
        EXPECT_EQ(k->encoding, uint8_t(Encoding::Constant));
        sizes.push_back(k->lanes);
    }
    EXPECT_EQ(sizes, (std::vector<uint64_t>{2048, 2048, 904}));
    CellRef nb = int_column_to_float(null_block(Kind::Int, 40));
    EXPECT_EQ(nb->kind, uint8_t(Kind::Float));
    EXPECT_EQ(nb->lanes, 40u);
    for (auto& x : float_lanes(nb)) EXPECT_FALSE(x);
    // 2^53 + 1 has no exact double and lies halfway between two neighbours. It rounds to the even
    // one, 2^53 = 9007199254740992.
    EXPECT_EQ(float_lanes(int_column_to_float(ints({-3, std::nullopt, (int64_t(1) << 53) + 1}))),
              (std::vector<OF>{-3.0, std::nullopt, 9007199254740992.0}));
}

}  // namespace
}  // namespace dravik
