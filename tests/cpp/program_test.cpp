// Expression programs: compilation shapes, slot sharing, merging and the
// column-versus-literal match.
#include <gtest/gtest.h>

#include <cmath>

#include "exec/program.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::col;
using test_util::lf;
using test_util::li;
using test_util::ok;

// Two entries share the name x, with different kinds, so col("x") has to pick one. Lookup takes
// the first match, index 3 of kind Int, and the Str entry at index 4 is not reached by name.
// Reordering these columns breaks the index checks below.
Schema abc() { return Schema{{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Float}, {"x", Kind::Int}, {"x", Kind::Str}}; }

// Unwraps the result, so it suits only expressions that must compile. Cases expected to fail call
// compile_program directly.
Program compile(const Expr& e) { return ok(compile_program(e, abc())); }

TEST(ProgramCompile, BareColumnIsOneColInstruction) {
    Program p = compile(col("x"));
    ASSERT_EQ(p.instrs.size(), 1u);
    const auto* c = p.instrs[0].as<Instr::Col>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->index, 3u);  // the first of the two entries named x
    EXPECT_EQ(c->dst, 0u);
    EXPECT_EQ(p.out, 0u);
    EXPECT_EQ(p.n_slots, 1u);
    // Aliases, also nested ones, compile away.
    Program q = compile(ok(Expr::alias(ok(Expr::alias(col("x"), "y")), "z")));
    ASSERT_EQ(q.instrs.size(), 1u);
    EXPECT_EQ(q.instrs[0].as<Instr::Col>()->index, 3u);
    // An alias below another node vanishes too, leaving Col a, Lit 1 and the Add.
    Program r = compile(ok(Expr::add(ok(Expr::alias(col("a"), "t")), li(1))));
    EXPECT_EQ(r.instrs.size(), 3u);
}

TEST(ProgramCompile, RepeatedSubtreeSharesItsSlot) {
    Expr a1 = ok(Expr::add(col("a"), li(1)));
    // The same subtree is passed as both operands. Slots come out as 0 = a, 1 = literal 1, 2 = a +
    // 1, 3 = the product, where unshared operands would need seven instructions.
    Program p = compile(ok(Expr::mul(a1, a1)));
    ASSERT_EQ(p.instrs.size(), 4u);
    EXPECT_EQ(p.instrs[0].tag(), Instr::Tag::Col);
    EXPECT_EQ(p.instrs[1].tag(), Instr::Tag::Lit);
    const auto* add = p.instrs[2].as<Instr::Arith>();
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->op, ArithOp::Add);
    const auto* mul = p.instrs[3].as<Instr::Arith>();
    ASSERT_NE(mul, nullptr);
    EXPECT_EQ(mul->op, ArithOp::Mul);
    EXPECT_EQ(mul->lhs, 2u);
    EXPECT_EQ(mul->rhs, 2u);
    EXPECT_EQ(p.out, 3u);
    // Every instruction writes its own index and reads only earlier slots.
    for (size_t i = 0; i < p.instrs.size(); ++i) {
        // This order lets one forward pass evaluate the program, since each operand is already
        // computed when it is read.
        EXPECT_EQ(p.instrs[i].dst(), i);
        for (uint64_t s : p.instrs[i].operands()) EXPECT_LT(s, i);
    }
}

TEST(ProgramCompile, FloatLiteralsShareOnlyBitEqualSlots) {
    // a / 0.0 and a / -0.0 are different infinities: they must not share.
    Expr cond = ok(Expr::gt(col("c"), lf(0.0)));
    Expr e = ok(Expr::if_else(cond, ok(Expr::div(col("c"), lf(0.0))), ok(Expr::div(col("c"), lf(-0.0)))));
    Program p = compile(e);
    int lits = 0, divs = 0;
    for (const Instr& in : p.instrs) {
        lits += in.tag() == Instr::Tag::Lit;
        // The two divisions are the only arithmetic here, as the comparison and the if_else carry
        // other tags.
        divs += in.tag() == Instr::Tag::Arith;
    }
    EXPECT_EQ(lits, 2);  // 0.0 shared by the condition and the first branch, -0.0 apart
    EXPECT_EQ(divs, 2);
    // NaN never equals anything, so two NaN literals stay two instructions.
    Program n = compile(ok(Expr::add(lf(NAN), lf(NAN))));
    EXPECT_EQ(n.instrs.size(), 3u);
    // Equal floats do share.
    Program s = compile(ok(Expr::add(lf(1.5), lf(1.5))));
    EXPECT_EQ(s.instrs.size(), 2u);
}

TEST(ProgramCompile, ParametersAndErrors) {
    Program pw = compile(ok(Expr::pow(col("a"), Literal::int_(2))));
    // The exponent is stored inside the instruction instead of taking a Lit slot, so Pow directly
    // follows the Col. The integer 2 is kept as the double 2.0.
    ASSERT_NE(pw.instrs[1].as<Instr::Pow>(), nullptr);
    EXPECT_EQ(pw.instrs[1].as<Instr::Pow>()->exponent, 2.0);

    auto type_error = [](const Expr& e) {
        // The inner ok() calls below show that these expressions can be built, so the rejection
        // comes from compilation itself.
        auto r = compile_program(e, abc());
        return !r.has_value() && r.error().variant() == KernelError::Variant::Type;
    };
    EXPECT_TRUE(type_error(col("missing")));
    EXPECT_TRUE(type_error(ok(Expr::pow(col("a"), Literal::str("2")))));
    EXPECT_TRUE(type_error(ok(Expr::sum(col("a")))));
    EXPECT_TRUE(type_error(ok(Expr::add(ok(Expr::sum(col("a"))), li(1)))));
    EXPECT_TRUE(type_error(ok(Expr::add(ok(Expr::cum_sum(col("a"))), li(1)))));
    EXPECT_TRUE(type_error(ok(Expr::over(col("a"), {col("b")}))));
    // The pattern is at fault here, not the column: the merge test compiles "a(b)" on the same x.
    EXPECT_TRUE(type_error(ok(Expr::str_extract(col("x"), "("))));
}

TEST(ProgramCompile, ContainsAgg) {
    EXPECT_TRUE(contains_agg(ok(Expr::add(ok(Expr::sum(col("a"))), li(1)))));
    // The aggregate sits only in the last argument, so the search has to visit every child of an
    // if_else.
    EXPECT_TRUE(contains_agg(ok(Expr::if_else(col("a"), col("b"), ok(Expr::max(col("b")))))));
    EXPECT_FALSE(contains_agg(ok(Expr::add(col("a"), li(1)))));
}

TEST(ProgramMerge, SharedSubProgramRunsOnce) {
    Expr ab = ok(Expr::add(col("a"), col("b")));
    // The input programs of sum(a + b) and mean(a + b) are both a + b.
    Program p1 = compile(ab), p2 = compile(ab);
    MergedPrograms m = merge_programs({p1, p2});
    EXPECT_EQ(m.program.instrs.size(), 3u);
    // There is one output slot per input program, in input order. Both point at the single Add in
    // slot 2.
    EXPECT_EQ(m.outs, (std::vector<uint64_t>{2, 2}));
    EXPECT_EQ(m.program.n_slots, 3u);

    // A later program collapses onto parts of an earlier one and keeps its own tail.
    Program p3 = compile(ok(Expr::mul(ab, li(2))));
    // The first three instructions of p3 map onto slots 0 to 2 of p1, then its literal and Mul are
    // appended as slots 3 and 4.
    MergedPrograms m2 = merge_programs({p1, p3});
    EXPECT_EQ(m2.program.instrs.size(), 5u);
    EXPECT_EQ(m2.outs, (std::vector<uint64_t>{2, 4}));
    const auto* mul = m2.program.instrs[4].as<Instr::Arith>();
    ASSERT_NE(mul, nullptr);
    EXPECT_EQ(mul->lhs, 2u);
    EXPECT_EQ(mul->rhs, 3u);
}

TEST(ProgramMerge, LiteralsMergeByBitsAndPatternsNever) {
    MergedPrograms z = merge_programs({compile(lf(0.0)), compile(lf(-0.0)), compile(lf(0.0))});
    EXPECT_EQ(z.program.instrs.size(), 2u);
    // The third program finds the first one's 0.0 again and returns to slot 0, while -0.0 keeps
    // slot 1.
    EXPECT_EQ(z.outs, (std::vector<uint64_t>{0, 1, 0}));
    Expr in = ok(Expr::is_in(col("a"), {Literal::int_(1), Literal::int_(2)}));
    MergedPrograms i = merge_programs({compile(in), compile(in)});
    // Only the Col is shared. The two IsIn instructions stay separate although their value lists
    // are equal.
    ASSERT_EQ(i.program.instrs.size(), 3u);
    EXPECT_EQ(i.program.instrs[1].tag(), Instr::Tag::IsIn);
    EXPECT_EQ(i.program.instrs[2].tag(), Instr::Tag::IsIn);
    Expr ex = ok(Expr::str_extract(col("x"), "a(b)"));
    MergedPrograms e = merge_programs({compile(ex), compile(ex)});
    EXPECT_EQ(e.program.instrs.size(), 3u);  // the Col is shared, each extract stays
    EXPECT_EQ(e.outs, (std::vector<uint64_t>{1, 2}));
}

TEST(ProgramMatch, ColumnComparedWithLiteral) {
    Program five_lt_x = compile(ok(Expr::lt(li(5), col("x"))));
    auto m = match_col_cmp_lit(five_lt_x);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->index, 3u);
    // The match puts the column on the left, so 5 < x is reported as x > 5. The operator is
    // mirrored, not negated.
    EXPECT_EQ(m->op, CmpOp::Gt);
    EXPECT_EQ(m->lit->as_int(), 5);
    auto m2 = match_col_cmp_lit(compile(ok(Expr::le(col("a"), li(7)))));
    ASSERT_TRUE(m2.has_value());
    EXPECT_EQ(m2->op, CmpOp::Le);
    EXPECT_FALSE(match_col_cmp_lit(compile(ok(Expr::lt(col("x"), col("a"))))).has_value());
    // Both operands share one Col slot, so this program is shorter than a two-column comparison,
    // yet it still must not match.
    EXPECT_FALSE(match_col_cmp_lit(compile(ok(Expr::lt(col("x"), col("x"))))).has_value());
    EXPECT_FALSE(match_col_cmp_lit(compile(ok(Expr::lt(li(1), li(2))))).has_value());
}

}  // namespace
}  // namespace dravik
