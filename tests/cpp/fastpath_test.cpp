// Block evaluation with its fast paths against the same evaluation with every
// fast path off, over every encoding fixture and a spread of expressions
// (arithmetic, comparisons, casts, selects, fill_null, is_in, string tests,
// temporal parts, recodes); the operation counters show the fast paths ran.
// Then the named cases of the fast paths and of the encoded predicate paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/program.h"
#include "fixtures.h"
#include "pipeline/compute.h"
#include "pipeline/eval.h"
#include "pipeline/predicate.h"
#include "pipeline/predicate_leaves.h"
#include "blocks/layout.h"
#include "kernels/compare.h"
#include "kernels/isin.h"
#include "mask.h"
#include "runtime/host.h"
#include "test_util.h"

namespace dravik {
namespace {

using fixtures::RoundTripCase;

Expr ok(KernelResult<Expr> r) {
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}
Expr col(std::string_view n) { return Expr::col(n); }
Expr lit(Literal l) { return Expr::lit(std::move(l)); }
Expr ilit(int64_t v) { return lit(Literal::int_(v)); }
Expr flit(double v) { return lit(Literal::float_(v)); }
Expr slit(std::string_view v) { return lit(Literal::str(v)); }

std::vector<BlockColumn> source_columns(const std::vector<CellRef>& cells) {
    std::vector<BlockColumn> cols;
    for (auto& c : cells) cols.push_back(BlockColumn::of(LaneSourceRc::make<CellLaneSource>(c)));
    return cols;
}

Literal kind_lit(Kind k, int64_t v) {
    switch (k) {
        case Kind::Date: return Literal::date(v);
        case Kind::Timestamp: return Literal::timestamp(v);
        case Kind::Time: return Literal::time(v);
        default: return Literal::int_(v);
    }
}

// Expressions over x and y, two columns of kind k.
std::vector<Expr> exprs_for(Kind k, const fixtures::Expected& x) {
    std::vector<Expr> out;
    auto add = [&](KernelResult<Expr> e) {
        if (e) out.push_back(std::move(*e));
    };
    int64_t held = 3;
    for (size_t i = 0; i < x.size(); ++i)
        if (x.validity[i] && !x.ints.empty()) held = x.ints[i];
    if (k == Kind::Int) {
        add(Expr::add(col("x"), col("y")));
        add(Expr::add(ok(Expr::mul(col("x"), ilit(2))), col("y")));
        // Pairs of arithmetic steps the evaluator fuses (a scalar step feeding
        // a lane-wise one, either side), and shapes it must not fuse.
        add(Expr::sub(col("y"), ok(Expr::mul(col("x"), ilit(-3)))));
        add(Expr::mul(ok(Expr::sub(ilit(7), col("x"))), col("y")));
        add(Expr::sub(ok(Expr::add(col("x"), ilit(held))), col("y")));
        add(Expr::mul(ok(Expr::add(ok(Expr::mul(col("x"), ilit(std::numeric_limits<int64_t>::max()))), col("y"))), ilit(3)));
        add(Expr::add(ok(Expr::mul(col("x"), ilit(2))), ok(Expr::mul(col("x"), ilit(2)))));
        add(Expr::rem(ok(Expr::mul(col("x"), ilit(2))), col("y")));
        add(Expr::sub(ilit(10), col("x")));
        add(Expr::mul(col("x"), col("y")));
        add(Expr::div(col("x"), col("y")));
        add(Expr::rem(col("x"), col("y")));
        add(Expr::rem(col("x"), ilit(3)));
        add(Expr::rem(ilit(10), col("x")));
        add(Expr::add(col("x"), flit(1.5)));
        add(Expr::sub(col("x"), lit(Literal::null(Kind::Int))));
        add(Expr::neg(col("x")));
        add(Expr::abs(col("x")));
        add(Expr::clip(col("x"), Literal::int_(-5), Literal::int_(100)));
        for (MathFn f : {MathFn::Log, MathFn::Sqrt, MathFn::Sign, MathFn::Floor}) add(Expr::math(col("x"), f));
        add(Expr::pow(col("x"), Literal::float_(2.0)));
        add(Expr::if_else(ok(Expr::gt(col("x"), col("y"))), col("x"), col("y")));
        add(Expr::if_else(ok(Expr::gt(col("x"), ilit(held))), col("x"), ilit(7)));
        add(Expr::fill_null(col("x"), Literal::int_(0)));
        add(Expr::is_in(col("x"), {Literal::int_(held), Literal::int_(1), Literal::int_(-7)}));
        {
            // The largest set probed through one small table per block.
            std::vector<Literal> sixteen;
            for (int64_t j = 0; j < 15; ++j) sixteen.push_back(Literal::int_(held + j * 1000003 - 7));
            sixteen.push_back(Literal::int_(std::numeric_limits<int64_t>::min()));
            add(Expr::is_in(col("x"), std::move(sixteen)));
        }
        add(Expr::cast(col("x"), Kind::Float));
        add(Expr::cast(col("x"), Kind::Date));
        add(Expr::recode(col("x"), {LiteralPair{Literal::int_(held), Literal::int_(-1)}}, OptLiteral{}));
        add(Expr::recode(col("x"), {LiteralPair{Literal::int_(held), Literal::str("hit")}}, OptLiteral{Literal::str("miss")}));
        add(Expr::and_(ok(Expr::ge(col("x"), ilit(held))), ok(Expr::lt(col("y"), ilit(held + 50)))));
        add(Expr::or_(ok(Expr::ne(col("x"), ilit(held))), ok(Expr::not_(ok(Expr::lt(col("y"), ilit(0)))))));
    } else if (k == Kind::Float) {
        add(Expr::add(col("x"), col("y")));
        add(Expr::add(ok(Expr::mul(col("x"), flit(2.0))), col("y")));
        add(Expr::sub(col("y"), ok(Expr::mul(col("x"), flit(2.0)))));
        add(Expr::div(ok(Expr::sub(flit(1.5), col("x"))), col("y")));
        add(Expr::div(col("y"), ok(Expr::mul(col("x"), flit(0.1)))));
        add(Expr::mul(ok(Expr::add(ok(Expr::div(col("x"), flit(3.0))), col("y"))), flit(-0.5)));
        add(Expr::add(ok(Expr::mul(col("x"), ilit(2))), col("y")));
        add(Expr::div(col("x"), flit(0.0)));
        add(Expr::rem(col("x"), col("y")));
        add(Expr::sub(ilit(3), col("x")));
        add(Expr::neg(col("x")));
        add(Expr::abs(col("x")));
        add(Expr::clip(col("x"), Literal::int_(-2), Literal::float_(40.5)));
        for (MathFn f : {MathFn::Exp, MathFn::Sign, MathFn::Round, MathFn::Ceil}) add(Expr::math(col("x"), f));
        add(Expr::pow(col("x"), Literal::float_(0.5)));
        add(Expr::nan_to_null(col("x")));
        add(Expr::is_nan(col("x")));
        add(Expr::is_null(col("x")));
        add(Expr::if_else(ok(Expr::lt(col("x"), col("y"))), col("y"), flit(-1.0)));
        add(Expr::fill_null(col("x"), Literal::float_(9.5)));
        add(Expr::is_in(col("x"), {Literal::float_(0.5), Literal::float_(-3.0)}));
        add(Expr::cast(col("x"), Kind::Int));
    } else if (k == Kind::Bool) {
        add(Expr::and_(col("x"), col("y")));
        add(Expr::or_(col("x"), col("y")));
        add(Expr::not_(col("x")));
        add(Expr::if_else(col("x"), col("y"), ok(Expr::not_(col("y")))));
        add(Expr::fill_null(col("x"), Literal::bool_(true)));
        add(Expr::cast(col("x"), Kind::Int));
        add(Expr::is_null(col("x")));
    } else if (k == Kind::Str) {
        std::string held_text = "ke";
        for (size_t i = 0; i < x.size(); ++i)
            if (x.validity[i]) held_text = x.strs[i];
        add(Expr::str_len(col("x")));
        add(Expr::str_contains(col("x"), "e"));
        add(Expr::is_in(col("x"), {Literal::str(held_text), Literal::str("aaaaaaaaaaaa"), Literal::str("m")}));
        add(Expr::if_else(ok(Expr::eq(col("x"), slit(held_text))), slit("yes"), slit("no")));
        add(Expr::if_else(ok(Expr::ne(col("x"), slit(held_text))), col("x"), slit("a-text-past-eight-bytes")));
        add(Expr::if_else(ok(Expr::lt(col("x"), col("y"))), col("x"), col("x")));
        add(Expr::if_else(ok(Expr::lt(col("x"), col("y"))), col("y"), col("x")));
        add(Expr::recode(col("x"), {LiteralPair{Literal::str(held_text), Literal::str("other")}}, OptLiteral{}));
        add(Expr::is_null(col("x")));
        add(Expr::eq(col("x"), slit(held_text)));
        add(Expr::ge(col("x"), slit("ninebytes")));
        // A constant on the left: the operator is mirrored onto the lanes.
        add(Expr::lt(slit(held_text), col("x")));
        add(Expr::ge(slit("m"), col("x")));
        add(Expr::fill_null(col("x"), Literal::str("zz")));
        add(Expr::str_extract(col("x"), "([a-k]+)"));
        add(Expr::str_len(ok(Expr::str_extract(col("x"), "e(.)"))));
        add(Expr::fill_null(col("x"), Literal::str(held_text)));
        add(Expr::fill_null(col("x"), Literal::str("a-fill-text-past-eight")));
    } else {
        add(Expr::sub(col("x"), col("y")));
        add(Expr::add(col("x"), ilit(3)));
        add(Expr::cast(col("x"), Kind::Int));
        add(Expr::is_in(col("x"), {kind_lit(k, held)}));
        add(Expr::if_else(ok(Expr::gt(col("x"), lit(kind_lit(k, held)))), col("x"), col("y")));
        if (k == Kind::Date) {
            add(Expr::year(col("x")));
            add(Expr::month(col("x")));
            add(Expr::weekday(col("x")));
            add(Expr::truncate(col("x"), 7 * 86400000000000)); 
        } else {
            add(Expr::hour(col("x")));
            add(Expr::second(col("x")));
            add(Expr::truncate(col("x"), 1000000000));
            if (k == Kind::Timestamp) add(Expr::day(col("x")));
        }
    }
    return out;
}

uint64_t general_path_total(const OpCounts& c) {
    uint64_t t = 0;
    for (size_t i = 0; i < OP_COUNTERS; ++i)
        if (OpCounter(i) != OpCounter::CmpEncoded) t += c.get(OpCounter(i));
    return t;
}

TEST(FastPaths, EveryExpressionEqualsTheGeneralPathOnEveryEncoding) {
    auto cases = fixtures::roundtrip_cases();
    std::vector<const RoundTripCase*> blocks;
    for (const auto& c : cases)
        if (c.column->lanes >= 1 && c.column->lanes <= BLOCK_LANES && c.column->enc() != Encoding::Directory)
            blocks.push_back(&c);
    size_t checked = 0, fewer = 0;
    uint64_t fast_total = 0, slow_total = 0;
    // Odd blocks run the baseline copies of the kernels with AVX2 copies.
    for (size_t i = 0; i < blocks.size(); ++i) {
        force_baseline_isa(i % 2 == 1);
        const RoundTripCase& xc = *blocks[i];
        const RoundTripCase* yc = nullptr;
        for (size_t j = 1; j <= blocks.size() && !yc; ++j) {
            const RoundTripCase* c = blocks[(i + j) % blocks.size()];
            if (c->column->kind == xc.column->kind && c->column->lanes == xc.column->lanes) yc = c;
        }
        ASSERT_TRUE(yc);
        Kind k = xc.column->kind_enum();
        Schema s{{"x", k}, {"y", k}};
        std::vector<CellRef> cells{xc.column, yc->column};
        const uint64_t n = xc.column->lanes;
        for (const Expr& e : exprs_for(k, xc.expected)) {
            auto p = compile_program(e, s);
            if (!p) continue;  // typing refuses the pair: nothing to compare
            std::string what = xc.name + " vs " + yc->name + ": ";
            debug_append(what, e);
            OpCounts slow_counts, fast_counts;
            Result<VectorRc> want = [&] {
                FastPathsOff off;
                auto cols = source_columns(cells);
                return eval_out_slot(*p, cols, n, slow_counts);
            }();
            auto cols = source_columns(cells);
            Result<VectorRc> got = eval_out_slot(*p, cols, n, fast_counts);
            ASSERT_EQ(got.has_value(), want.has_value()) << what;
            if (!want) continue;
            fixtures::expect_same_column(what, vector_to_cell(**want), vector_to_cell(**got));
            const uint64_t f = general_path_total(fast_counts), sl = general_path_total(slow_counts);
            EXPECT_LE(f, sl) << what;
            fewer += f < sl;
            fast_total += f;
            slow_total += sl;
            ++checked;
        }
    }
    force_baseline_isa(false);
    EXPECT_GT(checked, 1000u);
    // The fast paths answer the great majority of instructions.
    EXPECT_GT(fewer, checked * 3 / 4);
    EXPECT_LT(fast_total * 5, slow_total);
}

// Pairs of arithmetic steps that run fused (a scalar step feeding a lane-wise
// one) over plain blocks, and the same shapes where a null, a second reader
// or a remainder keeps the steps apart: the result cells equal those of the
// general path byte for byte (NaN payloads and signed zeros included), at
// block lengths around the vector step, under each instruction-set copy.
TEST(FastPaths, FusedArithmeticEqualsTheGeneralPathByteForByte) {
    const double nan_payload = std::bit_cast<double>(uint64_t(0x7ff8000000000123));
    // Packed: frame-of-reference Int cells of 21-bit codes around a base
    // near the top of the range (so that the steps wrap), read in their
    // packed cells by the arithmetic.
    auto cells_of = [&](Kind k, uint64_t n, uint64_t seed, bool with_null, bool packed = false) {
        std::vector<int64_t> iv(n);
        std::vector<double> fv(n);
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t h = (i + 1) * 0x9e3779b97f4a7c15ull ^ seed;
            iv[i] = packed               ? std::numeric_limits<int64_t>::max() - int64_t(h % (1u << 21))
                    : i % 5 == 3 ? std::numeric_limits<int64_t>::min() + int64_t(h % 7)
                                 : int64_t(h >> 20) - (1ll << 42);
            const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, nan_payload, 1e-310};
            fv[i] = i % 4 == 1 ? specials[h % 6] : double(int64_t(h >> 11)) / 1e6;
        }
        BlockMask m{};
        for (uint64_t i = 0; i < n; ++i) mask_set(m.data(), i);
        if (with_null) mask_clear(m.data(), n / 2);
        const MaskIn mask = with_null ? MaskIn(m.data(), MASK_BYTES) : NO_MASK;
        if (packed)
            if (CellRef c = for_int_block(iv, mask)) return c;  // declined only when no lane is valid
        return k == Kind::Int ? plain_int_block(iv, mask) : plain_float_block(fv, mask);
    };
    auto bytes_of = [](const CellRef& c) {
        std::vector<uint8_t> b(c->payload, c->payload + c->payload_len);
        b.push_back(c->encoding);
        b.push_back(c->attrs);
        for (uint64_t w : {c->lanes, c->min, c->max, c->child, c->step})
            for (int j = 0; j < 8; ++j) b.push_back(uint8_t(w >> (8 * j)));
        return b;
    };
    const std::vector<Isa> isas = test_util::runnable_isas();
    for (Kind k : {Kind::Int, Kind::Float}) {
        auto c = [k](double v) { return k == Kind::Int ? ilit(int64_t(v)) : flit(v); };
        std::vector<Expr> exprs;
        auto add = [&](KernelResult<Expr> e) { exprs.push_back(ok(std::move(e))); };
        for (ArithOp op1 : {ArithOp::Add, ArithOp::Sub, ArithOp::Mul, ArithOp::Div})
            for (ArithOp op2 : {ArithOp::Add, ArithOp::Sub, ArithOp::Mul, ArithOp::Div, ArithOp::Mod}) {
                if (k == Kind::Int && (op1 == ArithOp::Div || op2 == ArithOp::Div)) continue;
                add(Expr::arith(op2, ok(Expr::arith(op1, col("x"), c(3))), col("y")));
                add(Expr::arith(op2, col("y"), ok(Expr::arith(op1, c(-7), col("x")))));
            }
        add(Expr::add(ok(Expr::mul(col("x"), c(2))), ok(Expr::mul(col("x"), c(2)))));
        add(Expr::mul(ok(Expr::add(ok(Expr::mul(col("x"), c(2))), col("y"))), c(5)));
        // Products by powers of two (a shift) on either side, up to 2^62,
        // beside their neighbours that are not.
        for (double m : {1.0, 4.0, 0x1p62, -4.0, 6.0}) {
            add(Expr::mul(col("y"), c(m)));
            add(Expr::mul(c(m), col("y")));
        }
        // Which of x and y are packed (bit 0 x, bit 1 y), Int only.
        const std::vector<int> packings = k == Kind::Int ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{0};
        for (uint64_t n : {1, 2, 3, 9, 31, 300, 2048})
            for (bool null_in_y : {false, true})
                for (int packing : packings)
                for (Isa isa : isas) {
                    force_isa_cap(isa);
                    std::vector<CellRef> cells{cells_of(k, n, 1, false, packing & 1), cells_of(k, n, 2, null_in_y, packing & 2)};
                    if (packing & 1) ASSERT_EQ(cells[0]->enc(), Encoding::For);
                    if ((packing & 2) && n > 1) ASSERT_EQ(cells[1]->enc(), Encoding::For);
                    Schema sch{{"x", k}, {"y", k}};
                    for (const Expr& e : exprs) {
                        auto p = compile_program(e, sch);
                        ASSERT_TRUE(p.has_value());
                        std::string what = "n=" + std::to_string(n) + (null_in_y ? " null " : " ") +
                                           "packed " + std::to_string(packing) + " isa " +
                                           std::to_string(int(isa)) + " ";
                        debug_append(what, e);
                        OpCounts counts;
                        Result<VectorRc> want = [&] {
                            FastPathsOff off;
                            auto cols = source_columns(cells);
                            return eval_out_slot(*p, cols, n, counts);
                        }();
                        // The same fast paths one instruction at a time.
                        Result<VectorRc> apart = [&]() -> Result<VectorRc> {
                            auto cols = source_columns(cells);
                            SlotTable slots = DV_TRY(eval_block_expr(*p, cols, n, counts));
                            return slot_vector(slots[p->out]);
                        }();
                        auto cols = source_columns(cells);
                        Result<VectorRc> got = eval_out_slot(*p, cols, n, counts);
                        ASSERT_TRUE(want.has_value() && apart.has_value() && got.has_value()) << what;
                        EXPECT_EQ((*got)->kind, (*want)->kind) << what;
                        EXPECT_EQ(bool((*got)->validity), bool((*want)->validity)) << what;
                        // Values, nulls and encoding as the general path gives
                        // them; the cell as the unfused fast paths make it.
                        const CellRef g = vector_to_cell(**got), w = vector_to_cell(**want);
                        EXPECT_EQ(g->encoding, w->encoding) << what;
                        EXPECT_EQ(g->child, w->child) << what;
                        EXPECT_EQ(g->step, w->step) << what;
                        EXPECT_EQ(g->attrs & attrs::HAS_NULLS, w->attrs & attrs::HAS_NULLS) << what;
                        EXPECT_EQ(std::vector<uint8_t>(g->payload, g->payload + g->payload_len),
                                  std::vector<uint8_t>(w->payload, w->payload + w->payload_len))
                            << what;
                        EXPECT_EQ(bytes_of(g), bytes_of(vector_to_cell(**apart))) << what;
                    }
                }
        force_baseline_isa(false);
    }
}

// Two lane-wise arithmetic steps over three plain columns, (x op1 y) op2 z
// and z op2 (x op1 y), for every kind mix of the operands: the shapes the
// three-lane fused pass takes (Int inner steps into Int or Float outer ones,
// all-Float pairs) run fused, and every shape's result equals the general
// path's byte for byte (wrapping at the INT64 limits, integers past 2^53
// converted exactly, NaN payloads, signed zeros, nulls in z), at lengths
// around the vector step, under each instruction-set copy.
// A plain column of n lanes for the three-lane arithmetic tests: Int lanes
// with the INT64 limits and integers past 2^53 among them, Float lanes with
// NaN payloads, signed zeros, infinities and subnormals; lane n / 2 null
// when asked.
CellRef three_lane_column(Kind k, uint64_t n, uint64_t seed, bool with_null) {
    const double nan_payload = std::bit_cast<double>(uint64_t(0x7ff8000000000123));
    std::vector<int64_t> iv(n);
    std::vector<double> fv(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t h = (i + 1) * 0x9e3779b97f4a7c15ull ^ seed;
        const int64_t edges[] = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                 (1ll << 53) + 1, -(1ll << 53) - 3, 0, -1};
        iv[i] = i % 3 == 1 ? edges[h % 6] : int64_t(h >> 16) - (1ll << 47);
        const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, nan_payload, 1e-310};
        fv[i] = i % 4 == 1 ? specials[h % 6] : double(int64_t(h >> 11)) / 1e6;
    }
    BlockMask m{};
    for (uint64_t i = 0; i < n; ++i) mask_set(m.data(), i);
    if (with_null) mask_clear(m.data(), n / 2);
    const MaskIn mask = with_null ? MaskIn(m.data(), MASK_BYTES) : NO_MASK;
    return k == Kind::Int ? plain_int_block(iv, mask) : plain_float_block(fv, mask);
}

TEST(FastPaths, ThreeColumnArithmeticRunsFusedAndEqualsTheGeneralPath) {
    auto column = three_lane_column;
    const std::vector<Isa> isas = test_util::runnable_isas();
    uint64_t fused = 0;
    for (Kind kx : {Kind::Int, Kind::Float})
        for (Kind ky : {Kind::Int, Kind::Float})
            for (Kind kz : {Kind::Int, Kind::Float})
                for (uint64_t n : {1, 3, 31, 300, 2048})
                    for (bool null_in_z : {false, true}) {
                        std::vector<CellRef> cells{column(kx, n, 1, false), column(ky, n, 2, false),
                                                   column(kz, n, 3, null_in_z)};
                        Schema sch{{"x", kx}, {"y", ky}, {"z", kz}};
                        for (ArithOp op1 : {ArithOp::Add, ArithOp::Sub, ArithOp::Mul, ArithOp::Div})
                            for (ArithOp op2 : {ArithOp::Add, ArithOp::Sub, ArithOp::Mul, ArithOp::Div})
                                for (bool inner_left : {true, false}) {
                                    const Expr inner = ok(Expr::arith(op1, col("x"), col("y")));
                                    const Expr e = ok(inner_left ? Expr::arith(op2, inner, col("z"))
                                                                 : Expr::arith(op2, col("z"), inner));
                                    auto p = compile_program(e, sch);
                                    ASSERT_TRUE(p.has_value());
                                    // The shapes the fused pass takes, as documented on arith_fused_fast.
                                    const bool int_inner = kx == Kind::Int && ky == Kind::Int && op1 != ArithOp::Div;
                                    const bool takes = !null_in_z &&
                                                       (int_inner || (kx == Kind::Float && ky == Kind::Float &&
                                                                      kz == Kind::Float));
                                    OpCounts counts;
                                    Result<VectorRc> want = [&] {
                                        FastPathsOff off;
                                        auto cols = source_columns(cells);
                                        return eval_out_slot(*p, cols, n, counts);
                                    }();
                                    ASSERT_TRUE(want.has_value());
                                    const CellRef w = vector_to_cell(**want);
                                    for (Isa isa : isas) {
                                        force_isa_cap(isa);
                                        std::string what = "n=" + std::to_string(n) + (null_in_z ? " null " : " ") +
                                                           "isa " + std::to_string(int(isa)) + " ";
                                        debug_append(what, e);
                                        if (takes) {
                                            auto cols = source_columns(cells);
                                            std::vector<VectorRc> v;
                                            for (BlockColumn& c : cols) {
                                                Result<VectorRc> r = block_column_vector(c);
                                                ASSERT_TRUE(r.has_value()) << what;
                                                v.push_back(*r);
                                            }
                                            EXPECT_TRUE(
                                                arith_fused_fast(op1, *v[0], *v[1], op2, inner_left, *v[2], n).has_value())
                                                << what;
                                            ++fused;
                                        }
                                        auto cols = source_columns(cells);
                                        Result<VectorRc> got = eval_out_slot(*p, cols, n, counts);
                                        ASSERT_TRUE(got.has_value()) << what;
                                        EXPECT_EQ((*got)->kind, (*want)->kind) << what;
                                        const CellRef g = vector_to_cell(**got);
                                        // Values, nulls and encoding as the general path gives them;
                                        // the whole cell as the unfused fast paths make it.
                                        EXPECT_EQ(g->encoding, w->encoding) << what;
                                        EXPECT_EQ(g->attrs & attrs::HAS_NULLS, w->attrs & attrs::HAS_NULLS) << what;
                                        EXPECT_EQ(std::vector<uint8_t>(g->payload, g->payload + g->payload_len),
                                                  std::vector<uint8_t>(w->payload, w->payload + w->payload_len))
                                            << what;
                                        Result<VectorRc> apart = [&]() -> Result<VectorRc> {
                                            auto cols = source_columns(cells);
                                            SlotTable slots = DV_TRY(eval_block_expr(*p, cols, n, counts));
                                            return slot_vector(slots[p->out]);
                                        }();
                                        ASSERT_TRUE(apart.has_value()) << what;
                                        const CellRef a = vector_to_cell(**apart);
                                        EXPECT_EQ(g->attrs, a->attrs) << what;
                                        EXPECT_EQ(g->min, a->min) << what;
                                        EXPECT_EQ(g->max, a->max) << what;
                                        EXPECT_EQ(std::vector<uint8_t>(g->payload, g->payload + g->payload_len),
                                                  std::vector<uint8_t>(a->payload, a->payload + a->payload_len))
                                            << what;
                                    }
                                    force_isa_cap(Isa::Avx512);
                                }
                    }
    // 400 fitting cases, in each instruction set's copy the host runs.
    EXPECT_GT(fused, 300u * isas.size());
}

// The fused three-lane pass over a filter's kept rows alone: for every kind
// mix, operator pair and side, at lengths around the vector step and for
// dense, sparse, single-row and all-but-one selections (and in a whole block
// counts of kept lanes about a word, spread out or in a run, the whole block
// and an unordered one), the values equal the
// general path's over every row then gathered, cell byte for byte (zone map
// included), under each instruction-set copy; shapes the pass does not take
// (nulls, a Float inner step over Int lanes, Div inside an Int pair) and a
// selection reaching past the block decline.
TEST(FastPaths, ThreeColumnArithmeticAtKeptRowsEqualsEveryRowGathered) {
    const std::vector<Isa> isas = test_util::runnable_isas();
    uint64_t answered = 0;
    for (Kind kx : {Kind::Int, Kind::Float})
        for (Kind ky : {Kind::Int, Kind::Float})
            for (Kind kz : {Kind::Int, Kind::Float})
                for (uint64_t n : {1, 31, 300, 2048})
                    for (bool null_in_z : {false, true}) {
                        std::vector<CellRef> cells{three_lane_column(kx, n, 1, false),
                                                   three_lane_column(ky, n, 2, false),
                                                   three_lane_column(kz, n, 3, null_in_z)};
                        std::vector<std::vector<uint32_t>> sels(4);
                        for (uint32_t i = 0; i < n; ++i) {
                            if (i % 2 == 0) sels[0].push_back(i);
                            if ((uint64_t(i) * 0x9e3779b97f4a7c15ull >> 61) == 0) sels[1].push_back(i);
                            if (i > 0) sels[3].push_back(i);
                        }
                        sels[2].push_back(uint32_t(n - 1));
                        if (n == BLOCK_LANES) {
                            // Counts of kept lanes about a word and half the block,
                            // spread over the block and as a run from its middle; the
                            // whole block; a selection out of order.
                            for (uint64_t k : {1, 63, 64, 65, 1024, 2047}) {
                                std::vector<uint32_t> spread, run;
                                for (uint64_t i = 0; i < k; ++i) spread.push_back(uint32_t(i * n / k));
                                for (uint64_t i = 600; i < std::min<uint64_t>(n, 600 + k); ++i) run.push_back(uint32_t(i));
                                sels.push_back(std::move(spread));
                                sels.push_back(std::move(run));
                            }
                            sels.emplace_back();
                            for (uint32_t i = 0; i < n; ++i) sels.back().push_back(i);
                            sels.push_back({40, 41, 700, 3, 42, 43, 44});
                        }
                        Schema sch{{"x", kx}, {"y", ky}, {"z", kz}};
                        for (ArithOp op1 : {ArithOp::Add, ArithOp::Sub, ArithOp::Mul, ArithOp::Div})
                            for (ArithOp op2 : {ArithOp::Add, ArithOp::Sub, ArithOp::Mul, ArithOp::Div})
                                for (bool inner_left : {true, false}) {
                                    const Expr inner = ok(Expr::arith(op1, col("x"), col("y")));
                                    const Expr e = ok(inner_left ? Expr::arith(op2, inner, col("z"))
                                                                 : Expr::arith(op2, col("z"), inner));
                                    auto p = compile_program(e, sch);
                                    ASSERT_TRUE(p.has_value());
                                    const bool int_inner = kx == Kind::Int && ky == Kind::Int && op1 != ArithOp::Div;
                                    const bool takes = !null_in_z && (int_inner || (kx == Kind::Float &&
                                                                                     ky == Kind::Float &&
                                                                                     kz == Kind::Float));
                                    OpCounts counts;
                                    Result<VectorRc> all = [&] {
                                        FastPathsOff off;
                                        auto cols = source_columns(cells);
                                        return eval_out_slot(*p, cols, n, counts);
                                    }();
                                    ASSERT_TRUE(all.has_value());
                                    for (const auto& sel : sels) {
                                        if (sel.empty()) continue;
                                        const CellRef w = vector_to_cell(vector_take(**all, sel.data(), sel.size()));
                                        for (Isa isa : isas) {
                                            force_isa_cap(isa);
                                            std::string what = "n=" + std::to_string(n) + " kept " +
                                                               std::to_string(sel.size()) +
                                                               (null_in_z ? " null " : " ") + "isa " +
                                                               std::to_string(int(isa)) + " ";
                                            debug_append(what, e);
                                            auto cols = source_columns(cells);
                                            Result<std::optional<VectorRc>> got = eval_out_slot_kept(*p, cols, n, sel);
                                            ASSERT_TRUE(got.has_value()) << what;
                                            ASSERT_EQ(got->has_value(), takes) << what;
                                            if (!takes) continue;
                                            ++answered;
                                            const Vector& g = ***got;
                                            EXPECT_EQ(g.kind, (*all)->kind) << what;
                                            EXPECT_EQ(g.size(), sel.size()) << what;
                                            const CellRef c = vector_to_cell(g);
                                            EXPECT_EQ(c->encoding, w->encoding) << what;
                                            EXPECT_EQ(c->attrs, w->attrs) << what;
                                            EXPECT_EQ(c->min, w->min) << what;
                                            EXPECT_EQ(c->max, w->max) << what;
                                            EXPECT_EQ(std::vector<uint8_t>(c->payload, c->payload + c->payload_len),
                                                      std::vector<uint8_t>(w->payload, w->payload + w->payload_len))
                                                << what;
                                        }
                                        force_isa_cap(Isa::Avx512);
                                    }
                                    // An index past the block is never read.
                                    if (takes) {
                                        std::vector<uint32_t> past{0, uint32_t(n)};
                                        auto cols = source_columns(cells);
                                        Result<std::optional<VectorRc>> got = eval_out_slot_kept(*p, cols, n, past);
                                        ASSERT_TRUE(got.has_value());
                                        EXPECT_FALSE(got->has_value());
                                    }
                                }
                    }
    EXPECT_GT(answered, 1000u);
}

// ---- named cases ----

Vector ints(std::vector<int64_t> v) {
    Vector x;
    x.lanes.v = vec::Lanes::I64{std::move(v)};
    return x;
}
Vector seq(int64_t start, int64_t step, uint64_t n) {
    Vector x;
    x.lanes.v = vec::Lanes::Seq{start, step, n};
    return x;
}
Vector int_const(int64_t v, uint64_t n) { return const_vector(Kind::Int, n, ConstValue::int_(v)); }
std::vector<int64_t> i64_of(const Vector& v) { return v.lanes.as<vec::Lanes::I64>()->values; }

TEST(FastPaths, ArithmeticRoutesKeepSequencesAndWrap) {
    auto q = arith_fast(ArithOp::Div, ints({7}), ints({2}), 1);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->kind, Kind::Float);
    EXPECT_EQ(q->lanes.as<vec::Lanes::F64>()->values[0], 3.5);
    EXPECT_EQ(i64_of(*arith_fast(ArithOp::Mod, ints({-7}), int_const(3, 1), 1)), (std::vector<int64_t>{-1}));
    EXPECT_EQ(i64_of(*arith_fast(ArithOp::Mod, int_const(10, 4), ints({3, 0, -1, -4}), 4)),
              (std::vector<int64_t>{1, 0, 0, 2}));
    auto ss = arith_fast(ArithOp::Add, seq(1, 2, 5), seq(10, -1, 5), 5);
    ASSERT_TRUE(ss);
    const auto* s = ss->lanes.as<vec::Lanes::Seq>();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->start, 11);
    EXPECT_EQ(s->step, 1);
    auto cs = arith_fast(ArithOp::Sub, int_const(4, 5), seq(1, 2, 5), 5);
    ASSERT_TRUE(cs && cs->lanes.as<vec::Lanes::Seq>());
    EXPECT_EQ(cs->lanes.as<vec::Lanes::Seq>()->start, 3);
    EXPECT_EQ(cs->lanes.as<vec::Lanes::Seq>()->step, -2);
    EXPECT_TRUE(arith_fast(ArithOp::Mul, seq(1, 1, 3), seq(1, 1, 3), 3)->lanes.as<vec::Lanes::I64>());
    EXPECT_EQ(i64_of(*arith_fast(ArithOp::Add, ints({std::numeric_limits<int64_t>::max()}), int_const(1, 1), 1))[0],
              std::numeric_limits<int64_t>::min());
    // Two constants fold; a null constant gives every lane null.
    auto two = arith_fast(ArithOp::Add, int_const(2, 4), int_const(3, 4), 4);
    ASSERT_TRUE(two && two->lanes.as<vec::Lanes::Const>());
    EXPECT_EQ(two->lanes.as<vec::Lanes::Const>()->value.i, 5);
    auto nul = arith_fast(ArithOp::Add, ints({1, 2}), const_vector(Kind::Int, 2, ConstValue::null()), 2);
    ASSERT_TRUE(nul && nul->validity);
    EXPECT_EQ(*nul->validity, (std::vector<uint8_t>{0, 0}));
    // Date - Date is Int days; Int - Date goes the general path.
    Vector d = ints({10, 20});
    d.kind = Kind::Date;
    EXPECT_EQ(arith_fast(ArithOp::Sub, d, d, 2)->kind, Kind::Int);
    EXPECT_FALSE(arith_fast(ArithOp::Sub, ints({1, 2}), d, 2));
}

// Arithmetic over exact runs (Sequence blocks, as columns built from ranges
// are) whose values leave the 64-bit range: the fast paths and the general
// path give the wrapped values, and a result cell that keeps a zone map has
// the true extremes (a run that wraps is no Sequence: its ends do not bound it).
TEST(FastPaths, ComputedRunsThatWrapGiveTheirWrappedValues) {
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min(), MAX = std::numeric_limits<int64_t>::max();
    constexpr int64_t P62 = int64_t(1) << 62;
    auto w = [](uint64_t v) { return int64_t(v); };
    struct Case {
        const char* what;
        int64_t start, step;
        uint64_t n;
        std::function<KernelResult<Expr>()> expr;
        std::function<int64_t(int64_t)> want;
    };
    const Case cases[] = {
        {"x * hash", 0, 1, 2048, [] { return Expr::mul(col("x"), ilit(6364136223846793005)); },
         [&](int64_t x) { return w(uint64_t(x) * 6364136223846793005ull); }},
        {"x + MAX", 0, 1, 2048, [] { return Expr::add(col("x"), ilit(MAX)); },
         [&](int64_t x) { return w(uint64_t(x) + uint64_t(MAX)); }},
        {"x * 2^62", 0, 1, 2048, [] { return Expr::mul(col("x"), ilit(P62)); },
         [&](int64_t x) { return w(uint64_t(x) * uint64_t(P62)); }},
        {"-x", MIN, 1, 3, [] { return Expr::neg(col("x")); }, [&](int64_t x) { return w(0 - uint64_t(x)); }},
        {"abs x", MIN, 1, 3, [] { return Expr::abs(col("x")); },
         [&](int64_t x) { return x < 0 ? w(0 - uint64_t(x)) : x; }},
        {"7 - x", MIN, 127, 2, [] { return Expr::sub(ilit(7), col("x")); },
         [&](int64_t x) { return w(7 - uint64_t(x)); }},
        {"x + x", -P62, P62, 3, [] { return Expr::add(col("x"), col("x")); },
         [&](int64_t x) { return w(uint64_t(x) * 2); }},
        {"x * 2 + 1", -P62, P62, 3, [] { return Expr::add(ok(Expr::mul(col("x"), ilit(2))), ilit(1)); },
         [&](int64_t x) { return w(uint64_t(x) * 2 + 1); }},
    };
    const Schema s{{"x", Kind::Int}};
    for (const Case& c : cases) {
        std::vector<int64_t> want(c.n);
        for (uint64_t i = 0; i < c.n; ++i) want[i] = c.want(int64_t(uint64_t(c.start) + i * uint64_t(c.step)));
        const CellRef x = int_sequence_vector(c.start, c.step, c.n);
        auto p = compile_program(ok(c.expr()), s);
        ASSERT_TRUE(p) << c.what;
        for (bool fast : {true, false}) {
            std::string what = std::string(c.what) + (fast ? " (fast)" : " (general)");
            OpCounts counts;
            auto cols = source_columns({x});
            Result<VectorRc> got = [&] {
                if (fast) return eval_out_slot(*p, cols, c.n, counts);
                FastPathsOff off;
                return eval_out_slot(*p, cols, c.n, counts);
            }();
            ASSERT_TRUE(got) << what;
            CellRef cell = vector_to_cell(**got);
            EXPECT_EQ(vector_into_int(cell.get()).values, want) << what;
            if (cell->has(attrs::HAS_ZONEMAP)) {
                EXPECT_EQ(int64_t(cell->min), *std::min_element(want.begin(), want.end())) << what;
                EXPECT_EQ(int64_t(cell->max), *std::max_element(want.begin(), want.end())) << what;
            }
        }
    }
    // A lane run that wraps inside a block becomes a plain block of its values.
    CellRef c = vector_to_cell(seq(MAX - 1, 1, 3));
    EXPECT_NE(c->enc(), Encoding::Sequence);
    EXPECT_EQ(vector_into_int(c.get()).values, (std::vector<int64_t>{MAX - 1, MAX, MIN}));
    EXPECT_EQ(int64_t(c->min), MIN);
    EXPECT_EQ(int64_t(c->max), MAX);
}

// Sums and differences find their result block's bounds and order while they
// write it: the zone map of every plain result equals the one found from its
// lanes, over rising, falling, mixed and wrapping lanes, under each
// instruction-set copy.
TEST(FastPaths, SumAndDifferenceBlocksCarryTheZoneOfTheirLanes) {
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min(), MAX = std::numeric_limits<int64_t>::max();
    // x and y of lane i per shape; rising lanes are no arithmetic run, so
    // they stay plain blocks rather than Sequence ones.
    using Lane = std::pair<int64_t, int64_t>;
    const std::vector<std::pair<const char*, std::function<Lane(int64_t)>>> shapes = {
        {"rising", [](int64_t i) { return Lane{i * i, i}; }},
        {"falling", [](int64_t i) { return Lane{-i * i, 3 * i}; }},
        {"mixed", [](int64_t i) { return Lane{int64_t((uint64_t(i) + 1) * 0x9e3779b97f4a7c15ull) >> 3, (i * 7919) % 1009}; }},
        {"wrapping", [](int64_t i) { return Lane{MAX - 40 + i * i, MIN + i}; }},
        {"flat then rise", [](int64_t i) { return Lane{i < 5 ? 9 : 9 + i * i, 0}; }},
        {"one early dip", [](int64_t i) { return Lane{i == 2 ? -100 : i * i, 0}; }},
    };
    const std::vector<std::pair<const char*, Expr>> exprs = {
        {"x + y", ok(Expr::add(col("x"), col("y")))}, {"x - y", ok(Expr::sub(col("x"), col("y")))},
        {"y - x", ok(Expr::sub(col("y"), col("x")))}, {"x + 5", ok(Expr::add(col("x"), ilit(5)))},
        {"5 - x", ok(Expr::sub(ilit(5), col("x")))},  {"x - 5", ok(Expr::sub(col("x"), ilit(5)))},
    };
    const Schema sch{{"x", Kind::Int}, {"y", Kind::Int}};
    uint64_t plain = 0, sorted = 0;
    for (Isa isa : test_util::runnable_isas()) {
        force_isa_cap(isa);
        for (const auto& [shape, lane] : shapes)
            for (uint64_t n : {1, 2, 7, 300, 2048}) {
                std::vector<int64_t> xs(n), ys(n);
                for (uint64_t i = 0; i < n; ++i) std::tie(xs[i], ys[i]) = lane(int64_t(i));
                const std::vector<CellRef> cells{plain_int_block(xs, NO_MASK), plain_int_block(ys, NO_MASK)};
                for (const auto& [name, e] : exprs) {
                    const std::string what = std::string(name) + " " + shape + " n=" + std::to_string(n) + " isa " +
                                             std::to_string(int(isa));
                    auto p = compile_program(e, sch);
                    ASSERT_TRUE(p) << what;
                    OpCounts counts;
                    auto cols = source_columns(cells);
                    Result<VectorRc> got = eval_out_slot(*p, cols, n, counts);
                    ASSERT_TRUE(got) << what;
                    const CellRef cell = vector_to_cell(**got);
                    if (cell->enc() != Encoding::Plain) continue;
                    ++plain;
                    const std::vector<int64_t> v = vector_into_int(cell.get()).values;
                    ASSERT_TRUE(cell->has(attrs::HAS_ZONEMAP)) << what;
                    EXPECT_EQ(int64_t(cell->min), *std::min_element(v.begin(), v.end())) << what;
                    EXPECT_EQ(int64_t(cell->max), *std::max_element(v.begin(), v.end())) << what;
                    EXPECT_EQ(cell->has(attrs::SORTED), std::is_sorted(v.begin(), v.end())) << what;
                    sorted += cell->has(attrs::SORTED);
                }
            }
    }
    force_isa_cap(Isa::Avx512);
    // Both orders were met, and most results stayed plain.
    EXPECT_GT(sorted, 0u);
    EXPECT_GT(plain, sorted);
}

TEST(FastPaths, UnaryRoutesKeepCompactForms) {
    auto a = neg_abs_fast(true, seq(-3, 1, 7), 7);
    ASSERT_TRUE(a);
    EXPECT_EQ(i64_of(*a), (std::vector<int64_t>{3, 2, 1, 0, 1, 2, 3}));
    auto b = neg_abs_fast(true, seq(-3, 1, 3), 3);
    ASSERT_TRUE(b && b->lanes.as<vec::Lanes::Seq>());
    EXPECT_EQ(b->lanes.as<vec::Lanes::Seq>()->start, 3);
    EXPECT_EQ(b->lanes.as<vec::Lanes::Seq>()->step, -1);
    const int64_t lo = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(i64_of(*neg_abs_fast(false, ints({lo}), 1))[0], lo);
    EXPECT_EQ(i64_of(*neg_abs_fast(true, ints({lo}), 1))[0], lo);
    // Clip bounds out of order or NaN go the general path.
    EXPECT_FALSE(clip_fast(Literal::int_(5), Literal::int_(1), ints({1}), 1));
    Vector f;
    f.kind = Kind::Float;
    f.lanes.v = vec::Lanes::F64{{1.0, NAN}};
    EXPECT_FALSE(clip_fast(Literal::float_(NAN), Literal::float_(1.0), f, 2));
    auto sign = math_fast(MathFn::Sign, f, 2);
    EXPECT_TRUE(std::isnan(sign->lanes.as<vec::Lanes::F64>()->values[1]));
    EXPECT_FALSE(nan_to_null_fast(f, 2)->validity->at(1));
    Vector clean = f;
    clean.lanes.v = vec::Lanes::F64{{1.0, 2.0}};
    EXPECT_FALSE(nan_to_null_fast(clean, 2)->validity.has_value());
    EXPECT_EQ(is_null_fast(ints({1, 2, 3}), 3)->lanes.as<vec::Lanes::Bool>()->values, (std::vector<uint8_t>{0, 0, 0}));
}

TEST(FastPaths, CastsTruncationAndTemporalParts) {
    Vector f;
    f.kind = Kind::Float;
    f.lanes.v = vec::Lanes::F64{{2.9, -2.9, NAN, 1e300}};
    EXPECT_EQ(i64_of(*cast_fast(Kind::Int, f, 4)),
              (std::vector<int64_t>{2, -2, 0, std::numeric_limits<int64_t>::max()}));
    auto ts = cast_fast(Kind::Timestamp, seq(5, 1, 3), 3);
    ASSERT_TRUE(ts && ts->lanes.as<vec::Lanes::Seq>());
    EXPECT_EQ(ts->kind, Kind::Timestamp);
    Vector t = ints({-1});
    t.kind = Kind::Timestamp;
    EXPECT_EQ(i64_of(*truncate_fast(1000000000, t, 1))[0], -1000000000);
    Vector date = ints({0});
    date.kind = Kind::Date;
    EXPECT_FALSE(truncate_fast(36 * 3600000000000, date, 1));
    Vector days = ints({0, -1, 59});
    days.kind = Kind::Date;
    EXPECT_EQ(i64_of(*year_fast(days, 3)), (std::vector<int64_t>{1970, 1969, 1970}));
    EXPECT_FALSE(temporal_fast(TemporalPart::Hour, days, 3));
    EXPECT_EQ(temporal_part_scalar(Kind::Timestamp, TemporalPart::Hour, -1), 23);
    EXPECT_EQ(temporal_part_scalar(Kind::Timestamp, TemporalPart::Second, -1), 59);
    EXPECT_EQ(temporal_part_scalar(Kind::Timestamp, TemporalPart::Day, -1), 31);
    EXPECT_EQ(temporal_part_scalar(Kind::Time, TemporalPart::Minute, 86400000000000 - 1), 59);
}

TEST(FastPaths, TextConstantsJoinDictionariesAndShareTheirBytes) {
    using L = vec::Lanes;
    const std::vector<std::string_view> distinct = {"a-red-past-twelve-bytes", "green"};
    const std::vector<uint8_t> codes = {0, 1, 0, 1};
    CellRef dc = dict_str_block(distinct, codes, NO_MASK);
    Vector d = vector_from_cell(dc.get());
    const auto* dt = d.lanes.as<L::DictText>();
    ASSERT_TRUE(dt);
    Vector mask;
    mask.kind = Kind::Bool;
    mask.lanes.v = L::Bool{{1, 0, 0, 1}};
    auto text = [](const Vector& v) { return vector_into_str(vector_to_cell(v).get()); };
    auto str_const = [](std::string s) { return const_vector(Kind::Str, 4, ConstValue::str(std::move(s))); };
    const std::string blue = "a-blue-past-twelve-bytes";
    // Found in the dictionary: its code, the dictionary shared.
    auto found = if_else_fast(mask, d, str_const("green"), 4);
    ASSERT_TRUE(found && found->lanes.as<L::DictText>());
    EXPECT_EQ(found->lanes.as<L::DictText>()->values.get(), dt->values.get());
    EXPECT_EQ(text(*found).values, (std::vector<std::string>{std::string(distinct[0]), "green", "green", "green"}));
    // Not found: appended to a copy of the values as the last code.
    auto added = if_else_fast(mask, str_const(blue), d, 4);
    ASSERT_TRUE(added && added->lanes.as<L::DictText>());
    EXPECT_EQ(added->lanes.as<L::DictText>()->codes, (std::vector<uint32_t>{2, 1, 0, 2}));
    EXPECT_EQ(text(*added).values, (std::vector<std::string>{blue, "green", std::string(distinct[0]), blue}));
    // The null constant gives invalid rows over the same dictionary.
    auto nulls = if_else_fast(mask, d, const_vector(Kind::Str, 4, ConstValue::null()), 4);
    ASSERT_TRUE(nulls && nulls->lanes.as<L::DictText>());
    EXPECT_EQ(nulls->validity, (std::optional<std::vector<uint8_t>>{{1, 0, 0, 1}}));

    // fill_null over views: rows with a text keep their views, the others
    // view one shared copy of the fill text.
    const std::vector<std::string_view> rows = {"a-first-row-past-twelve", "", "short", ""};
    std::vector<uint8_t> valid(MASK_BYTES, 0xff);
    valid[0] = 0xf5;  // lanes 1 and 3 null
    Vector views = vector_from_cell(views_block(rows, MaskIn(valid)).get());
    ASSERT_TRUE(views.lanes.as<L::Str>());
    auto filled = fill_null_fast(Literal::str(blue), views, 4);
    ASSERT_TRUE(filled && filled->lanes.as<L::Str>());
    const StrViews& fv = filled->lanes.as<L::Str>()->views;
    EXPECT_EQ(fv.views[1].address(), fv.views[3].address());
    EXPECT_EQ(fv.views[0].address(), views.lanes.as<L::Str>()->views.views[0].address());
    auto ft = text(*filled);
    EXPECT_EQ(ft.values, (std::vector<std::string>{std::string(rows[0]), blue, "short", blue}));
    EXPECT_EQ(ft.validity, (std::vector<uint8_t>{1, 1, 1, 1}));
    EXPECT_EQ(shared_bytes_new("").data, nullptr);
}

// ---- predicate paths on encoded leaves ----

CellRef for_cell(const std::vector<int64_t>& values, bool nulls = false) {
    std::vector<uint8_t> mask(MASK_BYTES, 0xff);
    mask[0] = 0xfd;  // lane 1 null
    return for_int_block(values, nulls ? MaskIn(mask) : NO_MASK);
}

// The whole-column kernel's membership answer as lane bytes: member and valid.
std::vector<uint8_t> kernel_rows(const CellRef& cell, const IsInSet& set) {
    auto r = is_in_kernel(cell, set);
    EXPECT_TRUE(r.has_value());
    auto b = vector_into_bool(r->get());
    std::vector<uint8_t> out(b.values.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = b.values[i] & b.validity[i] & 1;
    return out;
}

// A program's Bool answer as lane bytes: true and valid.
std::vector<uint8_t> true_rows(const Vector& v, uint64_t n) {
    std::vector<uint8_t> out(n, 0);
    const auto* b = v.lanes.as<vec::Lanes::Bool>();
    EXPECT_TRUE(b != nullptr);
    if (!b) return out;
    for (uint64_t i = 0; i < n; ++i) out[i] = b->values[i] & (v.validity ? (*v.validity)[i] : 1) & 1;
    return out;
}

// The membership of the members in the cell through a whole program over
// the cell as a source column (where a column may stay a cell), the same way.
std::vector<uint8_t> program_rows(const CellRef& cell, const std::vector<Literal>& members) {
    auto p = compile_program(ok(Expr::is_in(col("x"), members)), Schema{{"x", cell->kind_enum()}});
    EXPECT_TRUE(p.has_value());
    if (!p) return {};
    std::vector<BlockColumn> cols = source_columns({cell});
    OpCounts counts;
    Result<VectorRc> v = eval_out_slot(*p, cols, cell->lanes, counts);
    EXPECT_TRUE(v.has_value());
    if (!v) return {};
    return true_rows(**v, cell->lanes);
}

// The rows a filter on the membership keeps, the same way.
std::vector<uint8_t> filter_rows(const CellRef& cell, const std::vector<Literal>& members) {
    std::vector<Program> conj;
    auto p = compile_program(ok(Expr::is_in(col("x"), members)), Schema{{"x", cell->kind_enum()}});
    EXPECT_TRUE(p.has_value());
    if (!p) return {};
    conj.push_back(std::move(*p));
    OpCounts counts;
    auto r = eval_predicate(conj, block_of_cells(std::vector<CellRef>{cell}), false, counts);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    std::vector<uint8_t> out(cell->lanes, 0);
    if (r->selection)
        for (uint32_t i : *r->selection) out[i] = 1;
    else
        std::fill_n(out.begin(), r->rows, uint8_t(1));
    return out;
}

// The block evaluator's membership answer, the same way.
std::vector<uint8_t> fast_rows(const CellRef& cell, const IsInSet& set) {
    const uint64_t n = cell->lanes;
    std::optional<Vector> v = is_in_fast(set, vector_from_cell(cell.get()), n);
    EXPECT_TRUE(v.has_value());
    if (!v) return std::vector<uint8_t>(n, 0);
    return true_rows(*v, n);
}

// Membership of integers and equality of text on blocks of every code width
// (0 to 64, values at both ends of the 64-bit range, with and without
// nulls): the block evaluator's answer (each integer form read in its own
// shape, through the set's small table, its members one by one, or its hash
// set; packed keys read a block at a time) and the filter's answer equal the
// whole-column kernels'.
TEST(FastPaths, MembershipAndTextEqualityOnEveryCodeWidth) {
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min(), MAX = std::numeric_limits<int64_t>::max();
    std::array<bool, 65> widths{};
    uint64_t int_cells = 0, delta_cells = 0, wide_tables = 0, zone_answered = 0;
    const std::vector<Isa> isas = test_util::runnable_isas();
    for (int w = 0; w <= 64; ++w)
        for (bool nulls : {false, true})
            for (bool low : {false, true}) {
                const uint64_t n = w % 3 == 0 ? 300 : 2048;
                const uint64_t top = w == 64 ? ~uint64_t(0) : (uint64_t(1) << w) - 1;
                const int64_t base = low ? MIN : int64_t(uint64_t(MAX) - top);
                std::vector<int64_t> values(n);
                for (uint64_t i = 0; i < n; ++i) {
                    const uint64_t h = (i + 1) * 0x9e3779b97f4a7c15ull ^ uint64_t(w);
                    // Runs of 40 lanes (so run-length blocks take them), both ends of the codes.
                    const uint64_t code = i % 40 == 0 ? 0 : i % 40 == 1 ? top : ((h / 40) % 4) * (top / 3);
                    values[i] = int64_t(uint64_t(base) + (i / 40 % 2 ? code : top - code));
                }
                const std::vector<uint8_t> valid = fixtures::validity_for(n, nulls, uint64_t(w) + 1);
                const auto mask = fixtures::mask_of(valid);
                const MaskIn m = fixtures::mask_in(mask, nulls);
                // Members: values of the block, a value beside them and both limits.
                std::vector<Literal> few = {Literal::int_(values[1]), Literal::int_(values[7]), Literal::int_(MIN),
                                            Literal::int_(MAX), Literal::int_(int64_t(uint64_t(values[5]) + 1))};
                std::vector<Literal> many = few, ten = few;
                for (uint64_t j = 0; j < 20; ++j) many.push_back(Literal::int_(int64_t(uint64_t(values[1]) + j + 2)));
                // Ten members: a table of 32 slots, both halves of its slots used.
                for (uint64_t j = 0; j < 5; ++j) ten.push_back(Literal::int_(int64_t(uint64_t(values[1]) + 1000 + j)));
                auto small = is_in_set_new(few), large = is_in_set_new(many), mid = is_in_set_new(ten);
                ASSERT_TRUE(small && large && mid);
                if ((*mid)->small_table && (*mid)->small_table->shift == 59) ++wide_tables;
                ASSERT_TRUE((*small)->small_table.has_value());
                ASSERT_TRUE((*large)->small_members.empty());
                IsInSet unspread = **small;  // the members one by one
                unspread.small_table.reset();
                std::vector<CellRef> cells = {plain_int_block(values, m), for_int_block(values, m),
                                              delta_int_block(values, m), rle_int_block(values, m)};
                std::vector<int64_t> few_values(n);
                for (uint64_t i = 0; i < n; ++i) few_values[i] = values[i % 40 < 20 ? 0 : 1];
                cells.push_back(dict_int_block(few_values, m));
                for (const CellRef& cell : cells) {
                    if (!cell) continue;  // the encoder declined these values
                    if (cell->enc() == Encoding::For) widths[for_view(cell.get()).width] = true;
                    if (cell->enc() == Encoding::Delta) ++delta_cells;
                    ++int_cells;
                    for (const IsInSet* set : {small->get(), mid->get(), large->get(), (const IsInSet*)&unspread}) {
                        const std::string what = "width " + std::to_string(w) + (nulls ? " nulls" : "") +
                                                 (low ? " low " : " high ") + std::string(encoding_name(cell->enc())) +
                                                 " members " + std::to_string(set->values.size());
                        const std::vector<uint8_t> want = kernel_rows(cell, *set);
                        // The block's decode and walks run on each copy the processor has.
                        for (Isa isa : isas) {
                            force_isa_cap(isa);
                            const std::string on = what + " isa " + std::to_string(int(isa));
                            EXPECT_EQ(fast_rows(cell, *set), want) << on;
                            EXPECT_EQ(membership_on_leaves(cell.get(), *set), want) << on;
                        }
                        force_isa_cap(Isa::Avx512);
                    }
                    // Through a program and a filter: members of the block, and
                    // members only beside its zone map's range (answered from it).
                    std::vector<std::vector<Literal>> lists = {few, ten};
                    if (cell->has(attrs::HAS_ZONEMAP)) {
                        std::vector<Literal> beside;
                        if (int64_t(cell->min) > MIN) beside.push_back(Literal::int_(int64_t(cell->min) - 1));
                        if (int64_t(cell->max) < MAX) beside.push_back(Literal::int_(int64_t(cell->max) + 1));
                        if (!beside.empty()) {
                            auto set = is_in_set_new(beside);
                            ASSERT_TRUE(set);
                            zone_answered += is_in_zone_fast(**set, cell.get(), n).has_value();
                            lists.push_back(std::move(beside));
                        }
                    }
                    for (const std::vector<Literal>& members : lists) {
                        auto set = is_in_set_new(members);
                        ASSERT_TRUE(set);
                        for (Isa isa : isas) {
                            force_isa_cap(isa);
                            const std::vector<uint8_t> want = kernel_rows(cell, **set);
                            const std::string on = "width " + std::to_string(w) + (nulls ? " nulls " : " ") +
                                                   std::string(encoding_name(cell->enc())) + " members " +
                                                   std::to_string(members.size()) + " isa " + std::to_string(int(isa));
                            EXPECT_EQ(program_rows(cell, members), want) << on;
                            EXPECT_EQ(filter_rows(cell, members), want) << on;
                        }
                        force_isa_cap(Isa::Avx512);
                    }
                }
            }
    EXPECT_GT(zone_answered, 100u);
    EXPECT_GT(int_cells, 500u);
    EXPECT_GT(delta_cells, 20u);
    EXPECT_GT(wide_tables, 20u);
    // (The encoder leaves values spanning all 64 bits plain.)
    for (int w : {0, 1, 8, 9, 16, 31, 32, 33, 63}) EXPECT_TRUE(widths[w]) << "For width " << w;

    // Text: packed keys over a base of widths up to 64 (a zero byte never
    // inside a key), the same texts packed plainly and as string views.
    const Schema sch{{"x", Kind::Str}};
    std::array<bool, 65> key_widths{};
    // Shape 4 holds texts past four and past twelve bytes (string views only),
    // equal to the literals or differing from them in their last byte.
    const std::string LONGER[] = {"a-text-past-twelve", "a-text-past-twelvf", "ninebytes", "ninebytez", "same"};
    for (int shape = 0; shape < 5; ++shape)
        for (bool nulls : {false, true}) {
            const uint64_t n = shape == 3 ? 37 : 2048;
            std::vector<std::string> texts(n);
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t h = (i + 1) * 0x9e3779b97f4a7c15ull >> 7;
                switch (shape) {
                    case 0: texts[i] = "same"; break;  // width 0
                    case 1: texts[i] = std::string("ke") + char('a' + h % 3) + char('a' + h / 3 % 26); break;
                    case 2:  // the whole key range: width 64
                        texts[i] = i % 5 == 0 ? std::string(1, '\x01') : i % 5 == 1 ? std::string(8, '\xff')
                                                                               : std::string(1 + h % 8, char('a' + h % 26));
                        break;
                    case 3: texts[i] = std::string(1 + h % 8, char('A' + h % 4)); break;
                    default: texts[i] = LONGER[h % 5]; break;
                }
            }
            const std::vector<uint8_t> valid = fixtures::validity_for(n, nulls, uint64_t(shape) + 3);
            for (uint64_t i = 0; i < n; ++i)
                if (!valid[i]) texts[i].clear();
            const auto mask = fixtures::mask_of(valid);
            const MaskIn m = fixtures::mask_in(mask, nulls);
            std::vector<std::string_view> sv(texts.begin(), texts.end());
            std::vector<uint64_t> keys(n);
            for (uint64_t i = 0; i < n; ++i) keys[i] = pack_sym8(sv[i]).value_or(0);
            std::vector<CellRef> cells = {views_block(sv, m)};
            if (shape < 4) cells.push_back(sym8_cell_from_u64(keys, m));
            // The encoder declines a block of one text (a constant's form).
            if (CellRef based = shape < 4 ? sym8for_block(keys, m) : CellRef{}) {
                ASSERT_EQ(based->enc(), Encoding::Sym8For);
                key_widths[for_view(based.get()).width] = true;
                cells.push_back(based);
            }
            const std::string held = texts[n / 2].empty() ? texts[3] : texts[n / 2];
            std::vector<Expr> exprs;
            for (CmpOp op : {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt})
                for (const std::string& t : {held, std::string("ninebytes"), std::string("ke\0a", 4), std::string(),
                                             std::string("a-text-past-twelve")}) {
                    exprs.push_back(ok(Expr::cmp(op, col("x"), slit(t))));
                    exprs.push_back(ok(Expr::cmp(op, slit(t), col("x"))));
                }
            exprs.push_back(ok(Expr::is_in(col("x"), {Literal::str(held), Literal::str("same"), Literal::str("ninebytes")})));
            for (const CellRef& cell : cells)
                for (const Expr& e : exprs) {
                    std::string what = "text shape " + std::to_string(shape) + (nulls ? " nulls " : " ") +
                                       std::string(encoding_name(cell->enc())) + ": ";
                    debug_append(what, e);
                    auto p = compile_program(e, sch);
                    ASSERT_TRUE(p.has_value()) << what;
                    OpCounts counts;
                    Result<VectorRc> want = [&] {
                        FastPathsOff off;
                        auto cols = source_columns({cell});
                        return eval_out_slot(*p, cols, n, counts);
                    }();
                    ASSERT_TRUE(want.has_value()) << what;
                    // The fast paths on each copy the processor has.
                    for (Isa isa : isas) {
                        force_isa_cap(isa);
                        auto cols = source_columns({cell});
                        Result<VectorRc> got = eval_out_slot(*p, cols, n, counts);
                        ASSERT_TRUE(got.has_value()) << what;
                        fixtures::expect_same_column(what + " isa " + std::to_string(int(isa)), vector_to_cell(**want),
                                                     vector_to_cell(**got));
                    }
                    force_isa_cap(Isa::Avx512);
                }
        }
    std::string seen;
    for (int w = 0; w <= 64; ++w)
        if (key_widths[w]) seen += " " + std::to_string(w);
    EXPECT_GT(std::count(key_widths.begin(), key_widths.end(), true), 1) << seen;
    EXPECT_TRUE(std::any_of(key_widths.begin() + 33, key_widths.end(), [](bool b) { return b; })) << seen;
}

// Membership on ascending delta blocks, whose stretches of lanes the
// checkpoints bound: members on a stretch's first and last lane, on the
// block's last lane, between lanes and outside the block; steps of none to
// 2^45, lanes up to the largest value and from the least; on every copy.
TEST(FastPaths, MembershipOnAscendingDeltaBlocks) {
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    const std::vector<Isa> isas = test_util::runnable_isas();
    uint64_t delta_cells = 0;
    struct Shape {
        int64_t start;
        uint64_t step;
    };
    for (Shape sh : {Shape{-5000, 3}, Shape{0, 0}, Shape{7, uint64_t(1) << 40}, Shape{-(int64_t(1) << 60), uint64_t(1) << 45},
                     Shape{MAX - 2048 * 700, 700}, Shape{std::numeric_limits<int64_t>::min(), 1}})
        for (uint64_t n : {2048u, 1000u, 257u}) {
                std::vector<int64_t> values(n);
                for (uint64_t i = 0; i < n; ++i)
                    values[i] = int64_t(uint64_t(sh.start) + i * sh.step + (i * 0x9e3779b9u >> 7) % 5);
                CellRef cell = delta_int_block(values, NO_MASK);
                ASSERT_TRUE(cell);
                if (cell->enc() != Encoding::Delta) continue;
                ++delta_cells;
                const std::vector<std::vector<uint64_t>> sets = {
                    {0, 255, 256, n - 1},
                    {511, 767},
                    {n / 2},
                };
                for (const auto& lanes_in : sets) {
                    std::vector<Literal> members = {Literal::int_(int64_t(uint64_t(values[n - 1]) + 1)),
                                                    Literal::int_(int64_t(uint64_t(values[0]) - 1))};
                    for (uint64_t l : lanes_in)
                        if (l < n) members.push_back(Literal::int_(values[l]));
                    // A value between two lanes of a stretch, in no lane.
                    if (sh.step > 5) members.push_back(Literal::int_(int64_t(uint64_t(values[300 % n]) + 5)));
                    auto set = is_in_set_new(members);
                    ASSERT_TRUE(set && !(*set)->small_members.empty());
                    const std::vector<uint8_t> want = kernel_rows(cell, **set);
                    for (Isa isa : isas) {
                        force_isa_cap(isa);
                        EXPECT_EQ(fast_rows(cell, **set), want) << "start " << sh.start << " step " << sh.step
                                                                << " n " << n << " isa " << int(isa);
                    }
                    force_isa_cap(Isa::Avx512);
                }
            }
    EXPECT_GE(delta_cells, 14u);
}

TEST(PredicateLeaves, IntegerConditionsOnForDeltaAndRle) {
    std::vector<int64_t> v(40);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 100 + int64_t(i % 16);
    CellRef f = for_cell(v);
    ASSERT_TRUE(f && f->enc() == Encoding::For);
    std::vector<IntCondition> keep_all = {{CmpOp::Ge, 100}, {CmpOp::Lt, 116}};
    EXPECT_EQ(int_conditions_on_leaves(f.get(), keep_all), std::vector<uint8_t>(40, 1));
    EXPECT_EQ(int_condition_on_leaves(f.get(), CmpOp::Eq, 116), std::vector<uint8_t>(40, 0));
    // Range walker and the all-conditions walker agree with the plain rule.
    for (auto conds : {std::vector<IntCondition>{{CmpOp::Ge, 105}, {CmpOp::Lt, 110}},
                       std::vector<IntCondition>{{CmpOp::Lt, 110}, {CmpOp::Ge, 105}},
                       std::vector<IntCondition>{{CmpOp::Gt, 104}, {CmpOp::Lt, 110}, {CmpOp::Ne, 107}}}) {
        auto got = int_conditions_on_leaves(f.get(), conds);
        for (size_t i = 0; i < v.size(); ++i) {
            bool want = true;
            for (auto c : conds) want = want && cmp_holds(c.op, v[i], c.value);
            ASSERT_EQ(got[i], want) << i;
        }
    }
    // A null lane never passes, even when every condition is always true.
    CellRef fn = for_cell(v, true);
    ASSERT_TRUE(fn);
    EXPECT_EQ(int_conditions_on_leaves(fn.get(), std::vector<IntCondition>{{CmpOp::Gt, 50}, {CmpOp::Ne, 0}})[1], 0);
    EXPECT_EQ(int_condition_on_leaves(fn.get(), CmpOp::Ne, 7)[1], 0);
    // Rle (7 x 30, 9 x 20) with x == 9 (the encoder takes runs worth storing).
    std::vector<int64_t> rv(30, 7);
    rv.resize(50, 9);
    std::vector<uint8_t> nines(30, 0);
    nines.resize(50, 1);
    CellRef r = rle_int_block(rv, NO_MASK);
    ASSERT_TRUE(r && r->enc() == Encoding::Rle);
    EXPECT_EQ(int_condition_on_leaves(r.get(), CmpOp::Eq, 9), nines);
    EXPECT_EQ(int_conditions_on_leaves(r.get(), std::vector<IntCondition>{{CmpOp::Ge, 8}, {CmpOp::Le, 9}}), nines);
    // Delta: lane 0 from the first value, the rest as a running sum.
    std::vector<int64_t> dv = {10, 7, 7, 5, 4};
    CellRef d = delta_int_block(dv, NO_MASK);
    ASSERT_TRUE(d && d->enc() == Encoding::Delta);
    EXPECT_EQ(int_conditions_on_leaves(d.get(), std::vector<IntCondition>{{CmpOp::Ge, 5}, {CmpOp::Ne, 7}}),
              (std::vector<uint8_t>{1, 0, 0, 1, 0}));
}

TEST(PredicateLeaves, ShortStringsAgainstLongLiteralsAndSets) {
    std::vector<std::string> texts = {"ab", "abc", "b", "ab", "zz"};
    std::vector<uint64_t> keys;
    for (const auto& t : texts) keys.push_back(*pack_sym8(t));
    CellRef cell = sym8for_block(keys, NO_MASK);
    ASSERT_TRUE(cell && cell->enc() == Encoding::Sym8For);
    const Cell* c = cell.get();
    EXPECT_EQ(str_condition_on_leaves(c, CmpOp::Eq, "ninebytes"), std::vector<uint8_t>(5, 0));
    EXPECT_EQ(str_condition_on_leaves(c, CmpOp::Ne, "ninebytes"), std::vector<uint8_t>(5, 1));
    EXPECT_EQ(str_condition_on_leaves(c, CmpOp::Lt, "abc"), (std::vector<uint8_t>{1, 0, 0, 1, 0}));
    std::vector<Literal> members = {Literal::str("ab"), Literal::str("zz"), Literal::str("a-very-long-member")};
    auto set = is_in_set_new(members);
    ASSERT_TRUE(set);
    EXPECT_EQ(membership_on_leaves(c, **set), (std::vector<uint8_t>{1, 0, 0, 1, 1}));
}

TEST(PredicateLeaves, TextAgainstDictionariesOfShortAndLongEntries) {
    // Short entries (a packed dictionary, and the lanes themselves packed),
    // long ones (string views), and a repeated entry (two codes pass an
    // equality); lane 1 is null. Literals past eight bytes, with a zero byte,
    // or agreeing with an eight-byte entry on its eight bytes lie between the
    // packed words; each answer is checked against the plain byte order, on
    // the leaf route and through the whole-column comparison.
    const std::vector<std::vector<std::string_view>> dicts = {
        {"ab", "golf", "zz", "golf", "abcdefgh"}, {"a-long-dictionary-entry", "ninebytes", "an-entry-past-twelve"}};
    std::vector<uint8_t> mask(MASK_BYTES, 0xff);
    mask[0] = 0xfd;
    using namespace std::string_view_literals;
    for (const auto& distinct : dicts) {
        std::vector<uint8_t> codes(37);
        for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t((i * 7 + i / 3) % distinct.size());
        std::vector<std::string_view> lanes;
        std::vector<uint64_t> keys;
        for (uint8_t c : codes) lanes.push_back(distinct[c]);
        for (bool nulls : {false, true}) {
            const MaskIn m = nulls ? MaskIn(mask) : NO_MASK;
            std::vector<CellRef> cells = {dict_str_block(distinct, codes, m), views_block(lanes, m)};
            ASSERT_EQ(cells[0]->enc(), Encoding::Dict);
            {
                StrBuilder entries = str_builder_new();
                for (std::string_view e : distinct) str_builder_push(entries, e);
                CellRef gd = global_dict_cell(std::vector<uint32_t>(codes.begin(), codes.end()), m, distinct.size());
                gd.mut()->child = uint64_t(str_builder_finish(std::move(entries)).into_raw());
                cells.push_back(gd);
            }
            if (CellRef packed = try_sym8_block(lanes, m)) {
                ASSERT_EQ(packed->enc(), Encoding::Sym8);
                keys.clear();
                for (std::string_view v : lanes) keys.push_back(*pack_sym8(v));
                cells.push_back(packed);
                cells.push_back(sym8for_block(keys, m));
                ASSERT_EQ(cells.back()->enc(), Encoding::Sym8For);
            }
            for (const CellRef& cell : cells)
                for (std::string_view text : {distinct[1], "absent"sv, ""sv, "ab"sv, "ninebytes"sv, "golfgolfg"sv,
                                              "abcdefghi"sv, "abcdefg\0x"sv, "golf\0"sv, "go\0lf"sv, "\0"sv,
                                              "a-text-past-twelve-bytes"sv})
                    for (int op = 0; op < 6; ++op) {
                        const std::string what = std::string(encoding_name(cell->enc())) + " op " +
                                                 std::to_string(op) + " '" + std::string(text) + "'";
                        auto got = str_condition_on_leaves(cell.get(), CmpOp(op), text);
                        auto whole = cmp_kernel(CmpOp(op), cell,
                                                constant_lanes_cell(Kind::Str, ConstValue::str(std::string(text)),
                                                                    cell->lanes));
                        ASSERT_TRUE(whole.has_value()) << what;
                        const auto bools = vector_into_bool(whole->get());
                        ASSERT_EQ(got.size(), codes.size()) << what;
                        ASSERT_EQ(bools.values.size(), codes.size()) << what;
                        for (size_t i = 0; i < codes.size(); ++i) {
                            const bool null = nulls && i == 1;
                            const int c = lanes[i].compare(text);
                            const bool holds = std::array<bool, 6>{c == 0, c != 0, c < 0, c <= 0, c > 0, c >= 0}[op];
                            ASSERT_EQ(got[i], uint8_t(holds && !null)) << what << " lane " << i;
                            ASSERT_EQ(bools.validity[i] & 1, !null) << what << " lane " << i;
                            if (!null) ASSERT_EQ(bools.values[i] & 1, holds) << what << " lane " << i;
                        }
                        // Through the block evaluator (dictionary codes and
                        // packed words as row tests), alone and with a second
                        // condition on the column, under both instruction sets.
                        const Schema schema{{"s", Kind::Str}};
                        for (int second = -1; second < 6; ++second) {
                            std::vector<Program> conj;
                            conj.push_back(*compile_program(ok(Expr::cmp(CmpOp(op), col("s"), slit(text))), schema));
                            if (second >= 0)
                                conj.push_back(
                                    *compile_program(ok(Expr::cmp(CmpOp(second), col("s"), slit(distinct[2]))), schema));
                            std::vector<uint32_t> want;
                            for (size_t i = 0; i < codes.size(); ++i) {
                                const int c = lanes[i].compare(text), d = lanes[i].compare(distinct[2]);
                                bool keep = !(nulls && i == 1) &&
                                            std::array<bool, 6>{c == 0, c != 0, c < 0, c <= 0, c > 0, c >= 0}[op];
                                if (second >= 0)
                                    keep &= std::array<bool, 6>{d == 0, d != 0, d < 0, d <= 0, d > 0, d >= 0}[second];
                                if (keep) want.push_back(uint32_t(i));
                            }
                            // Gathered, the block carries its row numbers as a
                            // column the tests leave unread (packed codes or plain
                            // lanes), fetched at the kept rows and gathered.
                            std::vector<int64_t> numbers(codes.size());
                            for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = int64_t(i);
                            for (bool baseline : {false, true})
                                for (bool gather : {false, true}) {
                                    std::vector<CellRef> cells{cell};
                                    if (gather)
                                        cells.push_back((op + second) % 2 ? for_int_block(numbers, NO_MASK)
                                                                          : plain_int_block(numbers, NO_MASK));
                                    force_baseline_isa(baseline);
                                    OpCounts counts;
                                    auto r = eval_predicate(conj, block_of_cells(cells), gather, counts);
                                    force_baseline_isa(false);
                                    ASSERT_TRUE(r.has_value()) << what;
                                    std::vector<uint32_t> got;
                                    if (gather) {
                                        auto v = block_column_vector(r->columns[1]);
                                        ASSERT_TRUE(v.has_value()) << what;
                                        for (int64_t i : vector_into_int(vector_to_cell(**v).get()).values)
                                            got.push_back(uint32_t(i));
                                    } else if (r->selection) {
                                        got = *r->selection;
                                    } else {
                                        for (uint32_t i = 0; i < r->rows; ++i) got.push_back(i);
                                    }
                                    ASSERT_EQ(r->rows, r->selection ? codes.size() : want.size()) << what;
                                    ASSERT_EQ(got, want) << what << " second op " << second << " gather " << gather;
                                }
                        }
                    }
        }
    }
    // A view whose bytes would lie past the payload is never read: the block
    // goes to the whole-column comparison, which stops on it.
    std::vector<std::string_view> longs = {"a-long-dictionary-entry", "an-entry-past-twelve"};
    CellRef forged = views_block(longs, NO_MASK);
    ASSERT_EQ(forged->enc(), Encoding::Views);
    store_le<uint64_t>(forged.mut()->payload + 8, uint64_t(1) << 40);
    for (CmpOp op : {CmpOp::Eq, CmpOp::Gt})
        EXPECT_THROW(str_condition_on_leaves(forged.get(), op, "a-long-dictionary-entry"), InternalStop);
}

}  // namespace
}  // namespace dravik
