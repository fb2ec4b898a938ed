// The output-kind probe: programs run once over one-lane valueless constants
// of their input kinds and report the kind of their output, their evaluation
// error, and their instruction counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exec/program.h"
#include "pipeline/eval.h"
#include "pipeline/opcounts.h"
#include "strviews/boxed.h"

namespace dravik {
namespace {

Expr ok(KernelResult<Expr> r) {
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}
Expr col(std::string_view n) { return Expr::col(n); }
Expr ilit(int64_t v) { return Expr::lit(Literal::int_(v)); }

Program compile(const Expr& e, const Schema& s) {
    auto p = compile_program(e, s);
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : Program{};
}

// Input columns of several kinds, so that a probe which ignores the kind
// bytes or their order gives a different answer.
const Schema& mixed() {
    static const Schema s{{"x", Kind::Int}, {"f", Kind::Float}, {"t", Kind::Str}, {"d", Kind::Date}, {"b", Kind::Bool}};
    return s;
}
std::vector<uint8_t> kind_bytes(const Schema& s) {
    std::vector<uint8_t> out;
    for (const auto& e : s.entries) out.push_back(uint8_t(e.kind));
    return out;
}

TEST(BoxedProbe, ReportsTheOutputKindOverValuelessInputs) {
    struct Case {
        const char* what;
        Expr expr;
        Kind want;
    };
    const std::vector<Case> cases = {
        // a plain read keeps its input's kind, at its position in the list
        {"d", col("d"), Kind::Date},
        {"f", col("f"), Kind::Float},
        {"t", col("t"), Kind::Str},
        {"x + f", ok(Expr::add(col("x"), col("f"))), Kind::Float},
        {"cast(x, Float)", ok(Expr::cast(col("x"), Kind::Float)), Kind::Float},
        // string and date readers over a constant that carries no value
        {"str_len(t)", ok(Expr::str_len(col("t"))), Kind::Int},
        {"t == \"a\"", ok(Expr::eq(col("t"), Expr::lit(Literal::str("a")))), Kind::Bool},
        {"fill_null(t, \"zz\")", ok(Expr::fill_null(col("t"), Literal::str("zz"))), Kind::Str},
        {"year(d)", ok(Expr::year(col("d"))), Kind::Int},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Program p = compile(c.expr, mixed());
        OpCounts counts;
        auto r = compute_with_boxed_inputs(p, kind_bytes(mixed()), counts);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, c.want) << kind_name(*r);
    }
}

TEST(BoxedProbe, ProgramsWithoutInputsTakeAnEmptyKindList) {
    OpCounts counts;
    auto r = compute_with_boxed_inputs(compile(ok(Expr::lt(ilit(5), ilit(7))), Schema{}), {}, counts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Kind::Bool);
}

TEST(BoxedProbe, EvaluationErrorsComeBackUnchanged) {
    // Compiled: branches of different kinds, refused by the selection kernel.
    Program branches = compile(ok(Expr::if_else(col("b"), col("x"), col("f"))), mixed());
    // Hand-built: Int + Str, which typing would refuse before compiling.
    Program sum;
    sum.instrs.push_back(Instr{Instr::Col{0, 0}});
    sum.instrs.push_back(Instr{Instr::Col{1, 2}});
    sum.instrs.push_back(Instr{Instr::Arith{2, 0, 1, ArithOp::Add}});
    sum.n_slots = 3;
    sum.out = 2;
    for (const Program* p : {&branches, &sum}) {
        OpCounts counts;
        auto r = compute_with_boxed_inputs(*p, kind_bytes(mixed()), counts);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), EngineError::type());
        EXPECT_EQ(r.error().display(), "type mismatch");
    }
}

TEST(BoxedProbe, CountsItsInstructionsInTheGivenCounters) {
    // With the fast paths off every instruction runs the general path, which
    // counts it in the counters the probe was given.
    FastPathsOff off;
    Program p = compile(ok(Expr::lt(ok(Expr::add(col("x"), ilit(1))), ilit(5))), mixed());
    OpCounts counts;
    for (int run = 1; run <= 2; ++run) {
        auto r = compute_with_boxed_inputs(p, kind_bytes(mixed()), counts);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, Kind::Bool);
        for (auto& [name, n] : op_usage_counts(counts)) {
            uint64_t want = (name == "arith" || name == "cmp") ? uint64_t(run) : 0;
            EXPECT_EQ(n, want) << name << " after run " << run;
        }
    }
}

}  // namespace
}  // namespace dravik
