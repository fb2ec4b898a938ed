// Whole-column program evaluation: the register file, literal columns, and a
// differential check of every instruction against its column kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "decode/decode.h"
#include "exec/eval_column.h"
#include "fixtures.h"
#include "kernels/arith.h"
#include "kernels/cast.h"
#include "kernels/compare.h"
#include "kernels/fill_null.h"
#include "kernels/isin.h"
#include "kernels/logic.h"
#include "kernels/math.h"
#include "kernels/null_tests.h"
#include "kernels/recode.h"
#include "kernels/select.h"
#include "kernels/strings.h"
#include "kernels/temporal_parts.h"
#include "regex/regex.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::ok;

// Unwraps with ok, for expressions a test expects to compile. The per-instruction test at the end
// calls compile_program itself, so a compile failure there is recorded against its row and the
// loop moves on.
Program compile(const Expr& e, const Schema& s) { return ok(compile_program(e, s)); }

CellRef ints(std::vector<int64_t> v) { return plain_int_block(v, NO_MASK); }

// Both columns decode to the same kind, validity and valid values.
void expect_same_column(const CellRef& got, const CellRef& want, const std::string& what) {
    // These two checks come first because the switch picks one decoder from want's kind and
    // applies it to both cells, and the loops index both sides by the same lane. Encoding is not
    // compared, so a Constant cell and a Plain cell holding the same lanes count as equal. A
    // failed ASSERT returns from this helper only; the calling test carries on with its next case.
    ASSERT_EQ(got->kind, want->kind) << what;
    ASSERT_EQ(got->lanes, want->lanes) << what;
    switch (want->kind_enum()) {
        case Kind::Float: {
            auto g = vector_into_float(got.get()), w = vector_into_float(want.get());
            ASSERT_EQ(g.validity, w.validity) << what;
            // Values are compared only where want is valid, so whatever sits under a null lane may
            // differ. NaN never equals itself, hence the second test that accepts NaN on both
            // sides; 0.0 and -0.0 pass as equal through ==.
            for (size_t i = 0; i < g.values.size(); ++i)
                if (w.validity[i])
                    ASSERT_TRUE(g.values[i] == w.values[i] || (std::isnan(g.values[i]) && std::isnan(w.values[i])))
                        << what << " lane " << i;
            return;
        }
        case Kind::Bool: {
            auto g = vector_into_bool(got.get()), w = vector_into_bool(want.get());
            ASSERT_EQ(g.validity, w.validity) << what;
            for (size_t i = 0; i < g.values.size(); ++i)
                if (w.validity[i]) ASSERT_EQ(g.values[i], w.values[i]) << what << " lane " << i;
            return;
        }
        case Kind::Str: {
            auto g = vector_into_str(got.get()), w = vector_into_str(want.get());
            ASSERT_EQ(g.validity, w.validity) << what;
            for (size_t i = 0; i < g.values.size(); ++i)
                if (w.validity[i]) ASSERT_EQ(g.values[i], w.values[i]) << what << " lane " << i;
            return;
        }
        // Every kind without its own case is compared through the integer decoder. The kind check
        // at the top is what stops, say, a Timestamp column from matching an Int column with the
        // same numbers.
        default: {
            auto g = vector_into_int(got.get()), w = vector_into_int(want.get());
            ASSERT_EQ(g.validity, w.validity) << what;
            for (size_t i = 0; i < g.values.size(); ++i)
                if (w.validity[i]) ASSERT_EQ(g.values[i], w.values[i]) << what << " lane " << i;
        }
    }
}

TEST(ProgEval, ColumnProgramReturnsTheInputCell) {
    CellRef a = ints({1, 2, 3});
    Program p = compile(Expr::col("a"), Schema{{"a", Kind::Int}});
    auto r = prog_eval(p, {a});
    ASSERT_TRUE(r.has_value());
    // Compares pointers, not values: a bare column reference must hand back the very cell passed
    // in, so a copy with equal contents would fail.
    EXPECT_EQ(r->get(), a.get());
}

TEST(ProgEval, LiteralColumns) {
    Schema s{{"a", Kind::Int}};
    // The zeros never reach the result; the ten rows only tell the literal how long its column has
    // to be.
    std::vector<int64_t> ten(10, 0);
    auto r = prog_eval(compile(Expr::lit(Literal::int_(7)), s), {ints(ten)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->lanes, 10u);
    EXPECT_EQ((*r)->enc(), Encoding::Constant);
    EXPECT_EQ(vector_into_int(r->get()).values, std::vector<int64_t>(10, 7));

    // Zero input rows: an empty column of the literal's kind, for every literal kind.
    CellRef empty = cell_new_ref(Kind::Int, Encoding::Plain, 0);
    // The input cell is Int throughout, so for the other literals the kind checked below can only
    // have come from the literal. The null literal carries a kind of its own, Bool, which must
    // survive even with no rows.
    for (const Literal& l : {Literal::int_(1), Literal::str("ab"), Literal::float_(0.5), Literal::date(3),
                             Literal::null(Kind::Bool)}) {
        auto z = prog_eval(compile(Expr::lit(l), s), {empty});
        ASSERT_TRUE(z.has_value());
        EXPECT_EQ((*z)->lanes, 0u);
        EXPECT_EQ((*z)->kind_enum(), l.kind());
    }
    // And a computed expression over them stays empty.
    auto sum = prog_eval(compile(ok(Expr::add(Expr::col("a"), Expr::lit(Literal::int_(1)))), s), {empty});
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ((*sum)->lanes, 0u);
}

TEST(ConstColumn, NullAndStringShapes) {
    // A null column longer than 2048 lanes is split into a directory of children: 5000 = 2048 +
    // 2048 + 904, with the remainder in the last child.
    CellRef n = const_column(Literal::null(Kind::Int), 5000);
    ASSERT_EQ(n->enc(), Encoding::Directory);
    EXPECT_TRUE(n->has(attrs::HAS_NULLS));
    ASSERT_EQ(n->children().size(), 3u);
    EXPECT_EQ(n->children()[0]->lanes, 2048u);
    EXPECT_EQ(n->children()[1]->lanes, 2048u);
    EXPECT_EQ(n->children()[2]->lanes, 904u);
    // Boundary case: exactly 2048 lanes fit in one cell, so no directory is built around a single
    // child.
    CellRef one = const_column(Literal::null(Kind::Int), 2048);
    EXPECT_NE(one->enc(), Encoding::Directory);
    EXPECT_EQ(one->lanes, 2048u);

    // 3000 lanes is past the 2048 split seen for nulls, yet a string literal stays one Constant
    // cell. Reading lane 2999, the last one, shows that decoding expands the value over the full
    // length.
    CellRef ab = const_column(Literal::str("ab"), 3000);
    EXPECT_EQ(ab->enc(), Encoding::Constant);
    EXPECT_EQ(ab->kind_enum(), Kind::Str);
    EXPECT_EQ(ab->lanes, 3000u);
    auto v = vector_into_str(ab.get());
    EXPECT_EQ(v.values[2999], "ab");

    // The result must keep the literal's own kind and not fall back to Int.
    EXPECT_EQ(const_column(Literal::timestamp(5), 3)->kind_enum(), Kind::Timestamp);
}

TEST(ProgEval, ErrorStopsAndTheNextRunStartsClean) {
    Schema s{{"a", Kind::Int}, {"t", Kind::Str}};
    CellRef a = ints({1, 2, 3});
    StrBuilder sb = str_builder_new();
    for (const char* x : {"p", "q", "r"}) str_builder_push(sb, x);
    CellRef t = str_builder_finish(std::move(sb));
    // a - t fails in the kernel (instruction 2 of 3).
    Program bad = compile(ok(Expr::neg(ok(Expr::sub(Expr::col("a"), Expr::col("t"))))), s);
    // Two column reads, the subtraction and the negation make four. Counting from 0, the
    // subtraction is 2 and the negation is 3, so there is still an instruction left to run when
    // the error occurs.
    ASSERT_EQ(bad.instrs.size(), 4u);
    auto r = prog_eval(bad, {a, t});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().variant(), KernelError::Variant::Type);
    Program good = compile(ok(Expr::neg(Expr::col("a"))), s);
    // Inputs are passed in schema order, so t is supplied although this program reads only a.
    auto g = prog_eval(good, {a, t});
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(vector_into_int(g->get()).values, (std::vector<int64_t>{-1, -2, -3}));
    // The count is read with no program or result passed in, so it reflects state that outlives a
    // call. A cell left behind by the failed run would push it above 1, which is why this check
    // follows a failure and then a success. The result held in g is not counted.
    EXPECT_EQ(register_file_held(), 1u);  // the Col slot; the taken result left
}

// One instruction per row: the program and the direct kernel call over the
// same inputs must agree (value or error).
struct InstrCase {
    // Appears only in failure messages, joined with the fixture name.
    const char* name;
    // Wraps the given column expression in the operation under test. Building can itself fail, and
    // the test treats that as fatal.
    std::function<KernelResult<Expr>(Expr)> build;
    // Reference path: calls the kernel directly on the same cell, without compiling a program.
    std::function<KernelResult<CellRef>(const CellRef&)> kernel;
};

// The literal operand of a reference kernel call (empty over empty inputs).
CellRef lit_col(const Literal& l, uint64_t n) { return n ? const_column(l, n) : cell_new_ref(l.kind(), Encoding::Plain, 0); }

// Both operands are the same cell, matching the "bool" row, where the expression is combined with
// itself.
KernelResult<CellRef> and_self(const CellRef& c) { return and_kernel(c, c); }

std::vector<InstrCase> instr_cases() {
    auto lit = [](Literal l) { return Expr::lit(std::move(l)); };
    // Being static, the pattern can be used by the str_extract lambda without a capture and
    // outlives this call. Its text must stay the same as the one given to Expr::str_extract in
    // that row.
    static auto pattern = std::make_shared<CompiledPattern>(*parse_pattern("(\\w)"));
    // Each row states its operands twice, once for the expression and once for the kernel. Change
    // both together, or the test reports a disagreement that comes from the table and not from the
    // evaluator.
    return {
        {"arith", [&](Expr e) { return Expr::mul(std::move(e), lit(Literal::int_(3))); },
         [](const CellRef& c) { return arith_kernel(ArithOp::Mul, c, lit_col(Literal::int_(3), c->lanes)); }},
        {"cmp", [&](Expr e) { return Expr::ge(std::move(e), lit(Literal::int_(2))); },
         [](const CellRef& c) { return cmp_kernel(CmpOp::Ge, c, lit_col(Literal::int_(2), c->lanes)); }},
        {"bool", [](Expr e) { return Expr::and_(e, e); }, and_self},
        {"not", [](Expr e) { return Expr::not_(std::move(e)); }, [](const CellRef& c) { return not_kernel(c); }},
        {"cast", [](Expr e) { return Expr::cast(std::move(e), Kind::Float); },
         [](const CellRef& c) { return cast_kernel(c, Kind::Float); }},
        {"is_in", [&](Expr e) { return Expr::is_in(std::move(e), {Literal::int_(1), Literal::int_(4)}); },
         [](const CellRef& c) {
             std::vector<Literal> l{Literal::int_(1), Literal::int_(4)};
             return is_in_literal(c, l);
         }},
        {"is_nan", [](Expr e) { return Expr::is_nan(std::move(e)); }, [](const CellRef& c) { return is_nan_kernel(c); }},
        {"is_null", [](Expr e) { return Expr::is_null(std::move(e)); },
         [](const CellRef& c) { return is_null_kernel(c); }},
        {"neg", [](Expr e) { return Expr::neg(std::move(e)); }, [](const CellRef& c) { return neg_kernel(c); }},
        {"abs", [](Expr e) { return Expr::abs(std::move(e)); }, [](const CellRef& c) { return abs_kernel(c); }},
        {"math", [](Expr e) { return Expr::sqrt(std::move(e)); },
         [](const CellRef& c) { return math_kernel(c, MathFn::Sqrt); }},
        {"pow", [](Expr e) { return Expr::pow(std::move(e), Literal::int_(2)); },
         [](const CellRef& c) { return pow_kernel(c, 2.0); }},
        {"clip", [](Expr e) { return Expr::clip(std::move(e), Literal::int_(1), Literal::int_(5)); },
         [](const CellRef& c) { return clip_kernel(c, Literal::int_(1), Literal::int_(5)); }},
        {"fill_null", [](Expr e) { return Expr::fill_null(std::move(e), Literal::int_(9)); },
         [](const CellRef& c) { return fill_null_kernel(c, Literal::int_(9)); }},
        {"nan_to_null", [](Expr e) { return Expr::nan_to_null(std::move(e)); },
         [](const CellRef& c) { return nan_to_null_kernel(c); }},
        {"recode",
         [](Expr e) {
             return Expr::recode(std::move(e), {{Literal::int_(1), Literal::int_(10)}}, OptLiteral(std::nullopt));
         },
         [](const CellRef& c) {
             std::vector<LiteralPair> p{{Literal::int_(1), Literal::int_(10)}};
             return recode_literal(c, p, OptLiteral(std::nullopt));
         }},
        {"str_contains", [](Expr e) { return Expr::str_contains(std::move(e), "a"); },
         [](const CellRef& c) { return str_contains_kernel(c, "a"); }},
        {"str_extract", [](Expr e) { return Expr::str_extract(std::move(e), "(\\w)"); },
         [](const CellRef& c) { return str_extract_kernel(c, *pattern); }},
        {"str_len", [](Expr e) { return Expr::str_len(std::move(e)); }, [](const CellRef& c) { return str_len_kernel(c); }},
        {"year", [](Expr e) { return Expr::year(std::move(e)); }, [](const CellRef& c) { return year_kernel(c); }},
        {"temporal", [](Expr e) { return Expr::month(std::move(e)); },
         [](const CellRef& c) { return temporal_part(c, TemporalPart::Month); }},
        {"truncate", [](Expr e) { return Expr::truncate(std::move(e), 86400000000000); },
         [](const CellRef& c) { return truncate_kernel(c, 86400000000000); }},
        {"if_else", [](Expr e) { return Expr::if_else(ok(Expr::is_null(e)), e, e); },
         [](const CellRef& c) -> KernelResult<CellRef> {
             // This reference needs two kernel calls, the mask and then the selection. Both
             // branches are c, so the choice made by the mask does not alter the expected values.
             auto m = is_null_kernel(c);
             // A mask error is returned as the row's outcome, so it is compared with the program's
             // error like any other.
             if (!m) return m;
             return if_else_kernel(*m, c, c);
         }},
    };
}

TEST(ProgEval, EveryInstructionAgreesWithItsKernel) {
    // Every row runs over every fixture, whatever its kind. A kernel that rejects a column is a
    // valid outcome, provided the program fails with an equal error.
    auto cases = fixtures::roundtrip_cases();
    for (const InstrCase& ic : instr_cases()) {
        for (const auto& fx : cases) {
            // The schema takes its kind from the fixture, so each pair is compiled afresh. The
            // name must match the "x" column used to build the expression.
            Schema s{{"x", fx.expected.kind}};
            auto e = ic.build(Expr::col("x"));
            ASSERT_TRUE(e.has_value()) << ic.name;
            auto p = compile_program(*e, s);
            if (!p) {
                // Non-fatal, unlike the ASSERT on building above: the remaining fixtures and rows
                // still run.
                ADD_FAILURE() << ic.name << " does not compile";
                continue;
            }
            auto got = prog_eval(*p, {fx.column});
            auto want = ic.kernel(fx.column);
            std::string what = std::string(ic.name) + " over " + fx.name;
            // Must precede the lines below: once both sides are known to have succeeded or failed
            // together, testing want alone is enough to decide whether got holds an error or a
            // column.
            ASSERT_EQ(got.has_value(), want.has_value()) << what;
            if (!want) {
                EXPECT_EQ(got.error(), want.error()) << what;
                continue;
            }
            // Argument order matters, since the second column's kind selects how both are decoded.
            expect_same_column(*got, *want, what);
        }
    }
}

}  // namespace
}  // namespace dravik
