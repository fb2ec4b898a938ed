// Constant folding: the worked cases, the identities with their kind and sign
// guards, the plan walk, and a differential against the column kernels on
// one-row columns for every operator over a grid of literals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "kernels/arith.h"
#include "kernels/cast.h"
#include "kernels/compare.h"
#include "kernels/logic.h"
#include "opt/fold.h"
#include "plan/explain.h"
#include "plan/schema.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

Expr lit(Literal l) { return Expr::lit(std::move(l)); }
// A null literal still carries a kind, which is what lets the tests check the kind of a null
// result.
Expr nul(Kind k) { return lit(Literal::null(k)); }

// One column for each kind the identities and plan tests need. Column kinds matter because
// dropping an operand is allowed only if the remaining column already has the kind of the whole
// expression.
const Schema XS{{"i", Kind::Int}, {"x", Kind::Float}, {"p", Kind::Bool}, {"d", Kind::Date}};

// Folds and returns the debug text, so two trees are compared as strings. The text shows kinds and
// structure without needing an equality on expressions.
std::string folded(Expr e, const Schema& s = XS) {
    std::string out;
    debug_append(out, fold_constants(std::move(e), s));
    return out;
}
std::string debug(Expr e) { return debug_text(e); }

// Same literal, floats bit for bit (NaN equal to NaN, -0.0 apart from 0.0).
bool same_literal(const Literal& a, const Literal& b) {
    // Differing tags settle it first, so Int 1 and Float 1.0 are not the same literal and as_float
    // is called only on floats. A plain == on doubles would reject NaN against NaN and accept -0.0
    // against 0.0.
    if (a.tag() != b.tag()) return false;
    if (a.tag() == Literal::Tag::Float) {
        double x = a.as_float(), y = b.as_float();
        return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
}

}  // namespace

TEST(Fold, WorkedCases) {
    struct Case {
        Expr in;
        Expr want;
    };
    std::vector<Case> cases;
    // The expression factories return a KernelResult, which ok() unwraps here so that the list
    // below stays readable.
    auto add = [&](KernelResult<Expr> in, Expr want) { cases.push_back({ok(std::move(in)), std::move(want)}); };
    // Division of two Ints gives a Float, so 7 / 2 is 3.5 and not 3.
    add(Expr::div(li(7), li(2)), lf(3.5));
    add(Expr::rem(li(7), li(2)), li(1));
    // The remainder takes the sign of the dividend: -7 = -3 * 2 - 1.
    add(Expr::rem(li(-7), li(2)), li(-1));
    // An Int remainder by zero is defined as 0 here; evaluating it with the C++ operator would be
    // undefined behaviour.
    add(Expr::rem(li(7), li(0)), li(0));
    add(Expr::rem(lf(7.5), li(2)), lf(1.5));
    // Int addition wraps around in two's complement, while signed overflow in C++ is undefined, so
    // the fold cannot simply add two int64_t values.
    add(Expr::add(li(I64_MAX), li(1)), li(I64_MIN));
    // The quotient 2^63 does not fit an int64_t, which makes the C++ expression undefined although
    // the remainder is plainly 0.
    add(Expr::rem(li(I64_MIN), li(-1)), li(0));
    add(Expr::div(li(1), li(0)), lf(INF));
    add(Expr::add(nul(Kind::Int), li(1)), nul(Kind::Int));
    // The null takes the kind of the result, Float for a division, and not that of its operand.
    add(Expr::div(nul(Kind::Int), li(2)), nul(Kind::Float));
    add(Expr::add(lit(Literal::date(10)), li(3)), lit(Literal::date(13)));
    // Date minus Date is an Int, whereas Date plus Int above stays a Date.
    add(Expr::sub(lit(Literal::date(10)), lit(Literal::date(3))), li(7));
    add(Expr::add(lit(Literal::time(5)), li(1000)), lit(Literal::time(1005)));
    add(Expr::sub(lit(Literal::time(5)), lit(Literal::time(1))), li(4));
    add(Expr::add(nul(Kind::Date), li(1)), nul(Kind::Date));
    add(Expr::lt(ls("ab"), ls("abc")), lit(Literal::bool_(true)));
    add(Expr::ne(lf(NaN), lf(1.0)), lit(Literal::bool_(true)));
    add(Expr::eq(lf(NaN), lf(NaN)), lit(Literal::bool_(false)));
    add(Expr::eq(li(1), lf(1.0)), lit(Literal::bool_(true)));
    // A null operand makes the result null even beside false. SQL's three-valued logic would
    // answer false here, so do not bring that rule into the fold.
    add(Expr::and_(nul(Kind::Bool), lit(Literal::bool_(false))), nul(Kind::Bool));
    add(Expr::and_(col("p"), lit(Literal::bool_(true))), col("p"));
    add(Expr::or_(lit(Literal::bool_(false)), col("p")), col("p"));
    add(Expr::not_(ok(Expr::not_(col("p")))), col("p"));
    add(Expr::not_(lit(Literal::bool_(true))), lit(Literal::bool_(false)));
    add(Expr::not_(nul(Kind::Bool)), nul(Kind::Bool));
    // Casts to Int cut toward zero, giving 2 and -2 for 2.9 and -2.9. NaN becomes 0, and a value
    // beyond the range stops at the limit: 1e300 gives I64_MAX.
    add(Expr::cast(lf(2.9), Kind::Int), li(2));
    add(Expr::cast(lf(-2.9), Kind::Int), li(-2));
    add(Expr::cast(lf(NaN), Kind::Int), li(0));
    add(Expr::cast(lf(1e300), Kind::Int), li(I64_MAX));
    add(Expr::cast(li(3), Kind::Date), lit(Literal::date(3)));
    add(Expr::cast(nul(Kind::Int), Kind::Time), nul(Kind::Time));
    // Nested constants fold in one walk.
    add(Expr::mul(ok(Expr::add(li(1), li(2))), li(3)), li(9));
    for (auto& c : cases) EXPECT_EQ(folded(std::move(c.in)), debug(std::move(c.want)));
}

TEST(Fold, NodesThatStay) {
    // Folded children, node kept: no absorption, no casts of Bool or Str
    // literals, no conditionals, no functions.
    std::vector<Expr> stay;
    // p AND false cannot become false: where p is null the result is null, as the worked case with
    // a null operand shows.
    stay.push_back(ok(Expr::and_(col("p"), lit(Literal::bool_(false)))));
    stay.push_back(ok(Expr::or_(col("p"), lit(Literal::bool_(true)))));
    // Zero is neutral only on the right of a subtraction; 0 - i is a negation.
    stay.push_back(ok(Expr::sub(li(0), col("i"))));
    // Division yields Float, so replacing i / 1 by the Int column i would change the kind.
    stay.push_back(ok(Expr::div(col("i"), li(1))));
    stay.push_back(ok(Expr::cast(lit(Literal::bool_(true)), Kind::Int)));
    stay.push_back(ok(Expr::cast(ls("5"), Kind::Int)));
    stay.push_back(ok(Expr::neg(li(3))));
    stay.push_back(ok(Expr::is_null(nul(Kind::Int))));
    stay.push_back(ok(Expr::if_else(lit(Literal::bool_(true)), li(1), li(2))));
    for (Expr& e : stay) {
        // The text has to be taken before the expression is moved into the fold.
        std::string before = debug_text(e);
        EXPECT_EQ(folded(std::move(e)), before);
    }
    // Children of kept nodes fold.
    EXPECT_EQ(folded(ok(Expr::sum(ok(Expr::add(li(1), li(2)))))), debug(ok(Expr::sum(li(3)))));
    // The condition folds to true, yet the conditional stays and does not collapse to its first
    // branch.
    EXPECT_EQ(folded(ok(Expr::if_else(ok(Expr::lt(li(1), li(2))), col("i"), li(2)))),
              debug(ok(Expr::if_else(lit(Literal::bool_(true)), col("i"), li(2)))));
}

// An identity keeps the expression's kind and never turns -0.0 into +0.0.
TEST(Fold, IdentitiesKeepKindAndSign) {
    struct Case {
        KernelResult<Expr> in;
        bool folds;
    };
    // Signed zero decides the Float rows. For x = -0.0, x + -0.0 and x - 0.0 both give -0.0 and
    // may fold to x, but x - -0.0 gives +0.0 and must stay.
    Case cases[] = {
        {Expr::add(col("i"), li(0)), true},
        {Expr::add(li(0), col("i")), true},
        {Expr::sub(col("i"), li(0)), true},
        {Expr::mul(col("i"), li(1)), true},
        {Expr::mul(li(1), col("i")), true},
        {Expr::mul(col("x"), lf(1.0)), true},
        {Expr::mul(col("x"), li(1)), true},
        {Expr::add(col("x"), lf(-0.0)), true},
        {Expr::add(lf(-0.0), col("x")), true},
        {Expr::sub(col("x"), li(0)), true},
        {Expr::sub(col("x"), lf(0.0)), true},
        {Expr::add(col("d"), li(0)), true},
        // Kind would change: Int column, Float result.
        {Expr::mul(col("i"), lf(1.0)), false},
        {Expr::add(col("i"), lf(0.0)), false},
        {Expr::add(col("i"), lf(-0.0)), false},
        // -0.0 + 0 is +0.0.
        {Expr::add(col("x"), li(0)), false},
        {Expr::add(col("x"), lf(0.0)), false},
        {Expr::add(lf(0.0), col("x")), false},
        {Expr::sub(col("x"), lf(-0.0)), false},
        // Null literals are neither zero nor one.
        {Expr::add(col("i"), nul(Kind::Int)), false},
    };
    // Whether something folded is judged by the text having changed. The kind is compared in both
    // outcomes, so an identity that drops an operand and alters the kind fails even in a row
    // marked as folding.
    for (auto& c : cases) {
        Expr e = ok(std::move(c.in));
        std::string before = debug_text(e);
        Kind before_kind = ok(schema::expr_kind(e, XS));
        Expr f = fold_constants(std::move(e), XS);
        EXPECT_EQ(debug_text(f) != before, c.folds) << before;
        EXPECT_EQ(ok(schema::expr_kind(f, XS)), before_kind) << before;
    }
    // Without a schema no identity applies.
    FoldSchema none;
    // With no schema the kind of i is unknown. It might be a Float, where adding 0 turns -0.0 into
    // +0.0, so the node has to stay.
    EXPECT_EQ(debug_text(fold_constants(ok(Expr::add(col("i"), li(0))), none)),
              debug(ok(Expr::add(col("i"), li(0)))));
}

TEST(Fold, PlanWalk) {
    // The plan is passed by copy into each case below, so the same scan can be reused.
    Plan scan = ok(Plan::scan(XS, ScanSource{ScanSource::Table{ints({1})}}));
    // A filter that folds to true disappears; one that folds to false stays.
    Plan t = fold_plan_constants(ok(Plan::filter(scan, ok(Expr::lt(li(1), li(2))))));
    EXPECT_EQ(explain_plan(t), "SCAN table cols=*");
    Plan f = fold_plan_constants(ok(Plan::filter(scan, ok(Expr::gt(li(1), li(2))))));
    EXPECT_EQ(explain_plan(f), "FILTER false\n  SCAN table cols=*");
    // A scan predicate that folds to true is kept.
    auto s = std::get<Plan::Scan>(Plan(scan).into_node());
    // The predicate is written straight into the node taken from a copy of the scan, and
    // Plan::make then wraps the node as a plan again.
    s.predicate = ok(Expr::lt(li(1), li(2)));
    EXPECT_EQ(explain_plan(fold_plan_constants(ok(Plan::make(std::move(s))))), "SCAN table cols=* predicate=true");
    // Every expression of every node, inputs included, with the node's input
    // schema for identities.
    Plan sel = ok(Plan::select(ok(Plan::filter(scan, ok(Expr::gt(col("i"), ok(Expr::add(li(1), li(1))))))),
                               {ok(Expr::alias(ok(Expr::add(col("x"), li(0))), "y")),
                                ok(Expr::alias(ok(Expr::mul(col("i"), li(1))), "j"))}));
    // The columns j and y exist only in the output of the select, so this node must be folded
    // against its input's schema and not the scan's. 2 - 2 folds to 0, but y is Float, so y + 0
    // stays while i * 1 below becomes i.
    Plan g = ok(Plan::group_by(sel, {col("j")}, {ok(Expr::alias(ok(Expr::sum(ok(Expr::add(col("y"), ok(Expr::sub(li(2), li(2))))))), "s"))}));
    EXPECT_EQ(explain_plan(fold_plan_constants(std::move(g))),
              "GROUPBY keys=[j] aggs=[s = sum((y + 0))]\n"
              "  SELECT [y = (x + 0), j = i]\n"
              "    FILTER (i > 2)\n"
              "      SCAN table cols=*");
}

// ---- the folds against the kernels -----------------------------------------

namespace {

// A one-row column holding the literal.
CellRef column_of(const Literal& l) {
    // Int, Date, Timestamp and Time share the ints helper, which takes the kind as a second
    // argument. Nulls are built apart because a null literal has no value to read.
    Kind k = l.kind();
    if (l.is_null()) {
        switch (k) {
            case Kind::Float: return floats({std::nullopt});
            case Kind::Bool: return bools({std::nullopt});
            case Kind::Str: return strs({std::nullopt});
            default: return ints({std::nullopt}, k);
        }
    }
    switch (k) {
        case Kind::Float: return floats({l.as_float()});
        case Kind::Bool: return bools({l.as_bool()});
        case Kind::Str: return strs({std::string(l.as_str())});
        default: return ints({l.as_int()}, k);
    }
}

// The one row of a kernel result as a literal.
Literal literal_of(const CellRef& c) {
    EXPECT_EQ(c->lanes, 1u);
    // The kind comes from the result column, so a kernel that returns the wrong kind yields a
    // literal of another tag and the comparison fails.
    Kind k = kind_from_byte(c->kind);
    switch (k) {
        case Kind::Float: {
            auto v = float_lanes(c);
            return v[0] ? Literal::float_(*v[0]) : Literal::null(k);
        }
        case Kind::Bool: {
            auto v = bool_lanes(c);
            return v[0] ? Literal::bool_(*v[0]) : Literal::null(k);
        }
        case Kind::Str: {
            auto v = strings_of(c.get());
            return v[0] ? Literal::str(*v[0]) : Literal::null(k);
        }
        default: {
            auto v = int_lanes(c);
            if (!v[0]) return Literal::null(k);
            // All of these kinds decode to int64 lanes, so the value has to be wrapped again in
            // the literal type of its own kind.
            switch (k) {
                case Kind::Date: return Literal::date(*v[0]);
                case Kind::Timestamp: return Literal::timestamp(*v[0]);
                case Kind::Time: return Literal::time(*v[0]);
                default: return Literal::int_(*v[0]);
            }
        }
    }
}

std::vector<Literal> grid() {
    std::vector<Literal> g;
    // The limits provoke wraparound, and I64_MIN with -1 is the overflowing division. 2^53 + 1 has
    // no exact double and rounds to 9007199254740992.0, which is in the float list, so Int against
    // Float comparisons meet a pair that conversion would make equal.
    for (int64_t v : {int64_t(0), int64_t(1), int64_t(-1), int64_t(7), int64_t(-7), int64_t(2), I64_MAX, I64_MIN,
                      (int64_t(1) << 53) + 1})
        g.push_back(Literal::int_(v));
    for (double v : {0.0, -0.0, 1.0, -2.9, 7.5, NaN, INF, -INF, 9007199254740992.0, 1e300})
        g.push_back(Literal::float_(v));
    for (int64_t v : {int64_t(0), int64_t(19000), int64_t(-3), I64_MAX}) {
        g.push_back(Literal::date(v));
        g.push_back(Literal::timestamp(v));
        g.push_back(Literal::time(v));
    }
    g.push_back(Literal::bool_(true));
    g.push_back(Literal::bool_(false));
    g.push_back(Literal::str("ab"));
    g.push_back(Literal::str("abc"));
    // A byte above 127 sorts after the letters only when bytes are compared as unsigned; with a
    // signed char it would come before them.
    g.push_back(Literal::str("\xff"));
    g.push_back(Literal::str(""));
    for (Kind k : {Kind::Int, Kind::Float, Kind::Bool, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time})
        g.push_back(Literal::null(k));
    return g;
}

// An empty schema is enough, since the grid expressions contain literals and no columns.
const Schema NONE;

// Folds `e` (which typing accepts) and checks that it became the literal the
// kernel computes.
void expect_fold_matches(Expr e, KernelResult<CellRef> kernel, const std::string& what) {
    // Checked before the result is dereferenced below: an expression that typing accepts must also
    // be accepted by the kernel.
    ASSERT_TRUE(kernel.has_value()) << what;
    Expr f = fold_constants(std::move(e), NONE);
    auto* l = f.as<Expr::Lit>();
    // Staying unfolded counts as a failure here, unlike for the casts, where the test skips a node
    // that remains.
    ASSERT_NE(l, nullptr) << what << " did not fold";
    Literal want = literal_of(*kernel);
    EXPECT_TRUE(same_literal(l->value, want)) << what << ": folded " << debug_text(l->value) << ", kernel "
                                              << debug_text(want);
}

}  // namespace

// Runs each operator over all ordered pairs of the 44 grid literals, 1936 in total, so both
// operand orders occur. Casts and Not take one operand and run once per literal, outside the inner
// loop.
TEST(Fold, MatchesKernelsOnOneRowColumns) {
    std::vector<Literal> g = grid();
    size_t checked = 0;
    for (const Literal& a : g) {
        for (const Literal& b : g) {
            std::string pair = debug_text(a) + ", " + debug_text(b);
            CellRef ca = column_of(a), cb = column_of(b);
            for (ArithOp op : {ArithOp::Add, ArithOp::Sub, ArithOp::Mul, ArithOp::Div, ArithOp::Mod}) {
                Expr e = ok(Expr::arith(op, Expr::lit(a), Expr::lit(b)));
                // Typing decides which pairs are meaningful; those it rejects are skipped before
                // any kernel result is looked at.
                if (!schema::expr_kind(e, NONE)) continue;
                expect_fold_matches(std::move(e), arith_kernel(op, ca, cb),
                                    std::string(arith_op_name(op)) + "(" + pair + ")");
                ++checked;
            }
            for (CmpOp op : {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge}) {
                Expr e = ok(Expr::cmp(op, Expr::lit(a), Expr::lit(b)));
                if (!schema::expr_kind(e, NONE)) continue;
                expect_fold_matches(std::move(e), cmp_kernel(op, ca, cb),
                                    std::string(cmp_op_name(op)) + "(" + pair + ")");
                ++checked;
            }
            for (LogicOp op : {LogicOp::And, LogicOp::Or}) {
                Expr e = ok(Expr::logic(op, Expr::lit(a), Expr::lit(b)));
                if (!schema::expr_kind(e, NONE)) continue;
                expect_fold_matches(std::move(e), logic_kernel(op, ca, cb),
                                    std::string(logic_op_name(op)) + "(" + pair + ")");
                ++checked;
            }
        }
        CellRef ca = column_of(a);
        if (a.kind() == Kind::Bool)
            expect_fold_matches(ok(Expr::not_(Expr::lit(a))), not_kernel(ca), "Not(" + debug_text(a) + ")");
        for (Kind to : {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time}) {
            // Asks by kind alone whether the cast exists, so the null literal of a kind is tried
            // against the same targets as its values.
            if (!cast_allowed(a.kind(), to)) continue;
            Expr f = fold_constants(ok(Expr::cast(Expr::lit(a), to)), NONE);
            if (!f.is<Expr::Lit>()) continue;  // runs at run time
            Literal want = literal_of(ok(cast_kernel(ca, to)));
            EXPECT_TRUE(same_literal(f.as<Expr::Lit>()->value, want))
                << "Cast(" << debug_text(a) << " to " << kind_name(to) << "): folded " << debug_text(f) << ", kernel "
                << debug_text(want);
            ++checked;
        }
    }
    // Guards against an empty pass: if typing began to reject most pairs, the loops would skip
    // them and report success after checking next to nothing.
    EXPECT_GT(checked, 3000u);
}
