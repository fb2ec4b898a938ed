// Expression trees: the debug text of every node form, builders and chains,
// copies, structural equality and the nesting-depth limit (also on a thread
// with a worker-sized 2 MiB stack).
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "plan/explain.h"
#include "plan/expr.h"
#include "plan/plan.h"
#include "plan/schema.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// Checks expression trees mostly through debug_text, which spells out the structure a builder
// really produced. Table tests pair a label and a deferred builder with the exact text; builder
// tests use the same text to show nesting order and that copies are independent. Equality is
// tested separately, because trees with different texts can still compare equal. The depth tests
// grow chains with left_chain up to MAX_EXPR_DEPTH, check that one more level is refused, and then
// run the recursive walks through on_small_stack, finishing with a plan that is itself at
// MAX_PLAN_DEPTH.
struct DebugCase {
    const char* what;
    std::function<Expr()> build;
    const char* text;
};

}  // namespace

// The text names the nodes, not the builder that was called: is_not_null gives Not around IsNull,
// and rolling_mean_by gives RollingBy with op Mean. Year is a node of its own while ordinal_day is
// an op inside Temporal, so a new function has to follow the form of its node.
TEST(ExprDebug, EveryNodeFormPrintsExactly) {
    const DebugCase cases[] = {
        {"add", [] { return ok(Expr::add(col("a"), li(1))); }, "BinOp { op: Add, lhs: Col(\"a\"), rhs: Lit(Int(1)) }"},
        {"cmp", [] { return ok(Expr::ge(col("a"), li(-3))); }, "Cmp { op: Ge, lhs: Col(\"a\"), rhs: Lit(Int(-3)) }"},
        {"and", [] { return ok(Expr::and_(col("p"), col("q"))); },
         "BoolOp { op: And, lhs: Col(\"p\"), rhs: Col(\"q\") }"},
        {"is_not_null", [] { return ok(Expr::is_not_null(col("a"))); }, "Not(IsNull(Col(\"a\")))"},
        {"cast", [] { return ok(Expr::cast(col("a"), Kind::Float)); }, "Cast { to: Float, inner: Col(\"a\") }"},
        {"alias", [] { return ok(Expr::alias(col("a"), "b")); }, "Alias { name: \"b\", inner: Col(\"a\") }"},
        {"empty alias", [] { return ok(Expr::alias(col("a"), "")); }, "Alias { name: \"\", inner: Col(\"a\") }"},
        {"quantile", [] { return ok(Expr::quantile(col("x"), 0.5)); },
         "Agg { op: Quantile { q: 0.5 }, inner: Col(\"x\") }"},
        {"sum", [] { return ok(Expr::sum(col("x"))); }, "Agg { op: Sum, inner: Col(\"x\") }"},
        {"corr", [] { return ok(Expr::corr(col("x"), col("y"))); },
         "AggPair { op: Corr, a: Col(\"x\"), b: Col(\"y\") }"},
        {"is_in empty", [] { return ok(Expr::is_in(col("a"), {})); }, "IsIn { inner: Col(\"a\"), set: [] }"},
        {"is_in", [] { return ok(Expr::is_in(col("a"), {Literal::int_(1), Literal::int_(2)})); },
         "IsIn { inner: Col(\"a\"), set: [Int(1), Int(2)] }"},
        {"unary", [] { return ok(Expr::abs(ok(Expr::neg(ok(Expr::nan_to_null(ok(Expr::is_nan(col("a"))))))))); },
         "Abs(Neg(NanToNull(IsNan(Col(\"a\")))))"},
        {"str_len year", [] { return ok(Expr::str_len(ok(Expr::year(col("d"))))); }, "StrLen(Year(Col(\"d\")))"},
        {"math", [] { return ok(Expr::log1p(col("a"))); }, "Math { op: Log1p, inner: Col(\"a\") }"},
        {"temporal", [] { return ok(Expr::ordinal_day(col("d"))); }, "Temporal { op: OrdinalDay, inner: Col(\"d\") }"},
        {"pow", [] { return ok(Expr::pow(col("a"), Literal::float_(2))); },
         "Pow { inner: Col(\"a\"), exp: Float(2.0) }"},
        {"clip", [] { return ok(Expr::clip(col("a"), Literal::int_(0), Literal::float_(10.5))); },
         "Clip { inner: Col(\"a\"), lo: Int(0), hi: Float(10.5) }"},
        {"fill_null", [] { return ok(Expr::fill_null(col("a"), Literal::bool_(true))); },
         "FillNull { inner: Col(\"a\"), fill: Bool(true) }"},
        {"recode no default",
         [] {
             // The pairs print in the order they were added, and a missing default is spelled
             // None, which differs from a default that is a null literal.
             std::vector<LiteralPair> p;
             p.emplace_back(Literal::str("a"), Literal::int_(1));
             p.emplace_back(Literal::str("b"), Literal::int_(2));
             return ok(Expr::recode(col("c"), std::move(p), std::nullopt));
         },
         "Recode { inner: Col(\"c\"), pairs: [(Str(\"a\"), Int(1)), (Str(\"b\"), Int(2))], default: None }"},
        {"recode default", [] { return ok(Expr::recode(col("c"), {}, Literal::int_(0))); },
         "Recode { inner: Col(\"c\"), pairs: [], default: Some(Int(0)) }"},
        {"str_contains", [] { return ok(Expr::str_contains(col("s"), "a.b")); },
         "StrContains { inner: Col(\"s\"), pat: \"a.b\" }"},
        {"str_extract", [] { return ok(Expr::str_extract(col("s"), "(\\d+)")); },
         "StrExtract { inner: Col(\"s\"), pat: \"(\\\\d+)\" }"},
        {"truncate", [] { return ok(Expr::truncate(col("t"), 3600)); }, "Truncate { every_ns: 3600, inner: Col(\"t\") }"},
        {"rolling_by", [] { return ok(Expr::rolling_mean_by(col("x"), col("t"), 5000)); },
         "RollingBy { op: Mean, inner: Col(\"x\"), time: Col(\"t\"), window_ns: 5000 }"},
        {"rolling mean", [] { return ok(Expr::rolling_mean(col("a"), 3, 1)); },
         "Window { op: RollingMean { size: 3, min_samples: 1 }, inner: Col(\"a\") }"},
        {"shift", [] { return ok(Expr::shift(col("a"), -1)); }, "Window { op: Shift(-1), inner: Col(\"a\") }"},
        {"rank", [] { return ok(Expr::rank(col("a"), RankMethod::Dense, true)); },
         "Window { op: Rank { method: Dense, descending: true }, inner: Col(\"a\") }"},
        {"ewm", [] { return ok(Expr::ewm_var(col("a"), 0.25)); }, "Window { op: EwmVar { alpha: 0.25 }, inner: Col(\"a\") }"},
        {"row_number", [] { return ok(Expr::row_number(col("a"))); }, "Window { op: RowNumber, inner: Col(\"a\") }"},
        {"over", [] { return ok(Expr::over(ok(Expr::cum_sum(col("x"))), {col("k1"), col("k2")})); },
         "Over { inner: Window { op: CumSum, inner: Col(\"x\") }, partition_by: [Col(\"k1\"), Col(\"k2\")] }"},
        {"if_else", [] { return ok(Expr::if_else(col("c"), li(1), Expr::lit(Literal::null(Kind::Int)))); },
         "IfElse { cond: Col(\"c\"), then: Lit(Int(1)), otherwise: Lit(Null(Int)) }"},
        // literals
        {"null str", [] { return Expr::lit(Literal::null(Kind::Str)); }, "Lit(Null(Str))"},
        {"null date", [] { return Expr::lit(Literal::null(Kind::Date)); }, "Lit(Null(Date))"},
        {"date", [] { return Expr::lit(Literal::date(1)); }, "Lit(Date(1))"},
        {"time", [] { return Expr::lit(Literal::time(0)); }, "Lit(Time(0))"},
        {"timestamp", [] { return Expr::lit(Literal::timestamp(-5)); }, "Lit(Timestamp(-5))"},
        {"bool", [] { return Expr::lit(Literal::bool_(false)); }, "Lit(Bool(false))"},
        {"escapes", [] { return ls(std::string_view("a\"b\nc\\d\te\r\0f", 12)); }, "Lit(Str(\"a\\\"b\\nc\\\\d\\te\\r\\0f\"))"},
        {"control and combining", [] { return ls("x\x01y\x7f" "e\xcc\x81"); }, "Lit(Str(\"x\\u{1}y\\u{7f}e\\u{301}\"))"},
        {"non-ascii kept", [] { return ls("caf\xc3\xa9 '\xe2\x82\xac'"); }, "Lit(Str(\"caf\xc3\xa9 '\xe2\x82\xac'\"))"},
        {"quoted column", [] { return col("we\"ird"); }, "Col(\"we\\\"ird\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(debug_text(c.build()), c.text);
    }
}

TEST(ExprDebug, FloatsUseShortestRoundTripForm) {
    // The cases sit on both sides of the switches to exponent form: 9999999999999998.0 is the
    // largest double below 1e16 and still prints in full, as does 0.0001, while 1e16 and 0.00009
    // use an exponent. Without an exponent there is always a fraction, so 2.0 cannot be taken for
    // an integer. The sum 0.1 + 0.2 needs 17 digits to read back as the same double, and negative
    // zero keeps its sign.
    const std::pair<double, const char*> cases[] = {
        {2.0, "2.0"},
        {0.5, "0.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e20, "1e20"},
        {1e16, "1e16"},
        {9999999999999998.0, "9999999999999998.0"},
        {0.00001, "1e-5"},
        {0.0001, "0.0001"},
        {0.00009, "9e-5"},
        {1.5e-5, "1.5e-5"},
        {-2.5e20, "-2.5e20"},
        {123456.789, "123456.789"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [v, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(debug_text(Literal::float_(v)), std::string("Float(") + text + ")");
    }
}

// Values without a payload print as a bare name, those with one add parentheses or braces, and
// quotes inside a message are escaped just as in string literals.
TEST(ExprDebug, OperatorVocabularyAndErrors) {
    EXPECT_EQ(debug_text(KernelError::cancelled()), "Cancelled");
    EXPECT_EQ(debug_text(KernelError::column("bad \"x\"")), "Column(\"bad \\\"x\\\"\")");
    EXPECT_EQ(debug_text(WindowFn::plain(WindowFn::ForwardFill)), "ForwardFill");
    EXPECT_EQ(debug_text(AggFn{AggFn::NUnique}), "NUnique");
    EXPECT_EQ(debug_text(SortKey{"a", true}), "SortKey { name: \"a\", descending: true }");
}

TEST(ExprBuild, WhenThenAndCoalesceNestFirstOutermost) {
    WhenThen one;
    one.push(col("c1"), li(1));
    EXPECT_EQ(debug_text(ok(WhenThen::otherwise(std::move(one), li(0)))),
              "IfElse { cond: Col(\"c1\"), then: Lit(Int(1)), otherwise: Lit(Int(0)) }");

    WhenThen two;
    // Pushing order is testing order: c1 becomes the outer condition, and c2 is reached only
    // through the outer node's otherwise branch.
    two.push(col("c1"), col("t1"));
    two.push(col("c2"), col("t2"));
    EXPECT_EQ(debug_text(ok(WhenThen::otherwise(std::move(two), col("d")))),
              "IfElse { cond: Col(\"c1\"), then: Col(\"t1\"), otherwise: IfElse { cond: Col(\"c2\"), then: "
              "Col(\"t2\"), otherwise: Col(\"d\") } }");
    // With no pairs there is nothing to wrap, so the otherwise expression comes back unchanged.
    EXPECT_EQ(ok(WhenThen::otherwise(WhenThen{}, col("d"))), col("d"));

    // Two layers are involved: ok removes the error layer, and what remains is an optional, which
    // has to be tested before it is dereferenced. The last column needs no null check, as its
    // value is the result either way; three columns therefore give two IfElse nodes.
    auto three = ok(Expr::coalesce({col("a"), col("b"), col("c")}));
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(debug_text(*three),
              "IfElse { cond: Not(IsNull(Col(\"a\"))), then: Col(\"a\"), otherwise: IfElse { cond: "
              "Not(IsNull(Col(\"b\"))), then: Col(\"b\"), otherwise: Col(\"c\") } }");
    auto single = ok(Expr::coalesce({col("a")}));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(*single, col("a"));
    // An empty list is not an error but an empty optional, so callers have to handle "no
    // expression" themselves.
    EXPECT_FALSE(ok(Expr::coalesce({})).has_value());
}

TEST(ExprBuild, BuildingOnACopyLeavesTheSourceUnchanged) {
    // The literal is long enough to need its own heap memory, so text shared or moved out by
    // mistake would show in the comparison below.
    Expr src = ok(Expr::add(col("a"), ls("some literal text long enough to allocate")));
    std::string before = debug_text(src);
    Expr copy = src;
    // Only the copy is moved into the builder; src must still print as it did before.
    Expr derived = ok(Expr::mul(std::move(copy), lf(2.5)));
    EXPECT_EQ(debug_text(src), before);
    EXPECT_NE(debug_text(derived), before);
    // Taking a derived tree apart and rebuilding it gives an equal tree.
    Expr again = ok(Expr::make(Expr(derived).into_node()));
    EXPECT_EQ(again, derived);
    // A leaf counts as depth 1: the column is 1, the addition 2 and the multiplication 3.
    EXPECT_EQ(again.depth(), 3u);
}

TEST(ExprBuild, BuildersDoNotCheckParameters) {
    // A quantile of 1.5 lies outside 0 to 1, yet the builder accepts it; the error comes only when
    // expr_kind checks the tree against a schema. Code that takes a built tree cannot assume its
    // parameters are in range.
    Expr q = ok(Expr::quantile(col("x"), 1.5));
    EXPECT_EQ(debug_text(q), "Agg { op: Quantile { q: 1.5 }, inner: Col(\"x\") }");
    EXPECT_FALSE(schema::expr_kind(q, Schema{{"x", Kind::Float}}).has_value());
}

TEST(ExprEquality, IsStructural) {
    auto e = [](double v) { return ok(Expr::add(col("a"), lf(v))); };
    // Float payloads compare as numbers, not as bits or text: 0.0 equals -0.0 although their debug
    // texts differ, and NaN differs from itself, so a tree holding a NaN is unequal even to its
    // own copy.
    EXPECT_EQ(e(0.0), e(-0.0));
    EXPECT_NE(e(std::nan("")), e(std::nan("")));
    // The literal's kind counts, so float 1.0 and integer 1 make different trees.
    EXPECT_NE(e(1.0), ok(Expr::add(col("a"), li(1))));
    EXPECT_NE(ok(Expr::add(col("a"), li(1))), ok(Expr::sub(col("a"), li(1))));
    EXPECT_NE(ok(Expr::quantile(col("a"), 0.5)), ok(Expr::quantile(col("a"), 0.25)));
    EXPECT_EQ(ok(Expr::quantile(col("a"), 0.5)), ok(Expr::quantile(col("a"), 0.5)));
    EXPECT_NE(ok(Expr::shift(col("a"), 1)), ok(Expr::shift(col("a"), 2)));
    // Neither recode has pairs, so the presence of a default alone must make them unequal.
    EXPECT_NE(ok(Expr::recode(col("a"), {}, std::nullopt)), ok(Expr::recode(col("a"), {}, Literal::int_(0))));
    EXPECT_NE(ls("ab"), ls("abc"));
    EXPECT_EQ(ok(Expr::over(col("x"), {col("k")})), ok(Expr::over(col("x"), {col("k")})));
    EXPECT_NE(ok(Expr::over(col("x"), {col("k")})), ok(Expr::over(col("x"), {col("k"), col("j")})));
}

// ---------------------------------------------------------------- depth limit

namespace {

// ((c + c) + c) + ... to the given depth.
Expr left_chain(uint32_t depth) {
    // The single column is already depth 1, so the loop starts at 1 and adds depth - 1 additions;
    // depth 3 gives (c + c) + c. Moving e hands the grown tree on instead of copying it at every
    // level.
    Expr e = col("c");
    for (uint32_t d = 1; d < depth; ++d) e = ok(Expr::add(std::move(e), col("c")));
    return e;
}

// Runs fn on a new thread with a 2 MiB stack, the size of the pool workers.
void on_small_stack(std::function<void()> fn) {
    // Plain pthreads are used because std::thread offers no way to choose the stack size.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 2u << 20), 0);
    // Carries the function in and the error text out. It lives in this stack frame, which is sound
    // only because the thread is joined before the function returns.
    struct Box {
        std::function<void()> fn;
        std::string error;
    } box{std::move(fn), {}};
    pthread_t t;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // expects; everything it needs arrives through p.
    auto body = [](void* p) -> void* {
        auto* b = static_cast<Box*>(p);
        // An exception leaving a thread's start function would end the whole process, so its text
        // is stored and reported by the caller.
        try {
            b->fn();
        } catch (const std::exception& e) {
            b->error = e.what();
        }
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, body, &box), 0);
    // The join has to come before error is read, since until then the thread may still be writing
    // it.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(box.error, "");
}

}  // namespace

TEST(ExprDepth, NestingPastTheLimitFailsWithAClearError) {
    Expr deepest = left_chain(MAX_EXPR_DEPTH);
    EXPECT_EQ(deepest.depth(), MAX_EXPR_DEPTH);
    // Each case puts the deepest tree in another place: left operand, right operand, only operand
    // and partition key. Depth must be taken over all children, so a limit that followed only the
    // left side would miss some of these.
    for (auto r : {Expr::add(deepest, col("c")), Expr::add(col("c"), deepest), Expr::not_(deepest),
                   Expr::over(col("c"), {deepest})}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().variant(), KernelError::Variant::Column);
        EXPECT_EQ(r.error().to_engine().display(), expr_depth_message());
        // The number is written out here rather than taken from MAX_EXPR_DEPTH, so the message
        // must show the digits themselves.
        EXPECT_NE(r.error().message().find("1000"), std::string::npos);
    }
    // Chains that grow one level per element stop at the limit too.
    std::vector<Expr> many(MAX_EXPR_DEPTH + 1, col("c"));
    EXPECT_FALSE(Expr::coalesce(std::move(many)).has_value());
    // A node one level below the limit still wraps once more.
    EXPECT_TRUE(Expr::alias(left_chain(MAX_EXPR_DEPTH - 1), "x").has_value());
}

TEST(ExprDepth, TreesAtTheLimitWorkOnAWorkerSizedStack) {
    on_small_stack([] {
        // The chain is one level short to leave room for the alias, which puts the whole tree
        // exactly at the limit.
        Expr deep = ok(Expr::alias(left_chain(MAX_EXPR_DEPTH - 1), "total"));
        Schema s{{"c", Kind::Int}};
        EXPECT_EQ(ok(schema::expr_kind(deep, s)), Kind::Int);
        // Copying, comparing and, at the end of the lambda, destroying the trees all happen on the
        // small stack too.
        Expr copy = deep;
        EXPECT_EQ(copy, deep);
        EXPECT_EQ(expr_output_name(deep), "total");
        std::vector<std::string> refs;
        expr_referenced_columns(deep, refs);
        // A chain of depth d has d leaves, and the alias takes one level, which leaves
        // MAX_EXPR_DEPTH - 1 references. They all name c, so repeated names are kept.
        EXPECT_EQ(refs.size(), MAX_EXPR_DEPTH - 1);
        EXPECT_FALSE(expr_has_window(deep));
        EXPECT_FALSE(expr_has_agg(deep));
        std::string text = debug_text(deep);
        // Calling rfind with position 0 tests for a prefix without searching the rest of the very
        // long text.
        EXPECT_EQ(text.rfind("Alias { name: \"total\", inner: BinOp { op: Add, lhs: BinOp", 0), 0u);

        // The same tree at the bottom of a plan at the depth limit, the
        // deepest walks there are: schema, explain text, copy and release.
        Plan p = ok(Plan::scan(s, ScanSource{ScanSource::Csv{"f.csv", {}, s}}));
        p = ok(Plan::select(std::move(p), {deep}));
        // The scan is level 1 and the select level 2, so starting at 2 adds MAX_PLAN_DEPTH - 2
        // slices and ends exactly at the limit.
        for (uint32_t d = 2; d < MAX_PLAN_DEPTH; ++d) p = ok(Plan::slice(std::move(p), 0, 10));
        EXPECT_EQ(p.depth(), MAX_PLAN_DEPTH);
        EXPECT_EQ(ok(plan_schema(p)), (Schema{{"total", Kind::Int}}));
        std::string explained = explain_plan(p);
        EXPECT_EQ(explained.rfind("SLICE 0..10\n  SLICE 0..10\n", 0), 0u);
        EXPECT_NE(explained.find("SELECT [total = ((("), std::string::npos);
        // This is the innermost part of the chain, so finding it shows that the text reaches the
        // bottom of the expression rather than being cut short.
        EXPECT_NE(explained.find("(((c + c) + c) + c)"), std::string::npos);
        EXPECT_NE(explained.find("SCAN csv cols=*"), std::string::npos);
        // The slice consumes its input, so it gets a copy, which also puts the deep plan's copy on
        // this stack. One level more must fail with the plan's message, not the expression's.
        Plan pc = p;
        auto past = Plan::slice(std::move(pc), 0, 1);
        ASSERT_FALSE(past.has_value());
        EXPECT_EQ(past.error().message(), plan_depth_message());
    });
}
