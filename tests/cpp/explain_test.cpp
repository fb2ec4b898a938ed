// The explain text of plans and expressions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "plan/explain.h"
#include "plan/plan.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// Pins the exact text that explain_plan, explain_expr and explain_named_expr give. Helpers build
// scans over one shared schema, so a test spells out only the node it is about, with ok unwrapping
// the fallible builders. Plan tests put that node above one or more scans and compare the whole
// tree: the root comes first and each input sits two spaces deeper than its parent. Expression
// tests run through a table that pairs a text with the function that builds its tree. Any change
// of spacing, brackets or number format shows up here as a failed comparison.
Expr lit(Literal l) { return Expr::lit(std::move(l)); }

// Serves both as the scan's schema and as the schema inside the sources. The integers a and b feed
// arithmetic and aggregates, the string k serves as a group and "by" key, and the timestamp t is
// the ordered key of the asof joins.
const Schema AB{{"a", Kind::Int}, {"b", Kind::Int}, {"k", Kind::Str}, {"t", Kind::Timestamp}};

// A missing column list and an empty one are different: std::nullopt prints cols=* while an empty
// vector prints cols=[], so cols has to stay optional. A missing predicate or limit leaves its
// part out of the line.
Plan scan_with(ScanSource src, std::optional<std::vector<std::string>> cols = std::nullopt,
               std::optional<Expr> pred = std::nullopt, std::optional<uint64_t> limit = std::nullopt) {
    // Plan::Scan is filled by position, in another order than this helper's parameters: limit and
    // schema come first, the predicate last.
    return ok(Plan::make(Plan::Scan{limit, AB, std::move(cols), std::move(src), std::move(pred)}));
}

// Each call builds a new plan, so joins and unions can consume one per input. The file name does
// not appear in the explain text.
Plan parquet() { return scan_with(ScanSource{ScanSource::Parquet{"p.parquet", AB}}); }

// explain_expr writes into a string the caller owns; a fresh one per call keeps the result to this
// expression alone.
std::string expr_text(const Expr& e) {
    std::string out;
    explain_expr(e, out);
    return out;
}

}  // namespace

TEST(Explain, WorkedExampleHasNoFinalNewline) {
    Plan scan = scan_with(ScanSource{ScanSource::Csv{"f.csv", {}, AB}}, std::vector<std::string>{"a", "b"});
    Plan filter = ok(Plan::filter(std::move(scan), ok(Expr::gt(col("a"), li(1)))));
    // A plain column prints as just its name, while an aliased expression prints as "name =
    // expression".
    Plan select =
        ok(Plan::select(std::move(filter), {col("a"), ok(Expr::alias(ok(Expr::add(col("a"), col("b"))), "total"))}));
    EXPECT_EQ(explain_plan(select), "SELECT [a, total = (a + b)]\n  FILTER (a > 1)\n    SCAN csv cols=[a, b]");
}

TEST(Explain, ScanLines) {
    EXPECT_EQ(explain_plan(parquet()), "SCAN parquet cols=*");
    // With everything set, the order of the parts is fixed: columns, then predicate, then limit.
    EXPECT_EQ(explain_plan(scan_with(ScanSource{ScanSource::Parquet{"p", AB}}, std::vector<std::string>{"a"},
                                     ok(Expr::gt(col("a"), li(1))), 10)),
              "SCAN parquet cols=[a] predicate=(a > 1) limit=10");
    // Of the sources tested here, only the dataset prints its path, as it stands and without
    // quotes around the space. The third value, 2, leaves no trace in the line.
    EXPECT_EQ(explain_plan(scan_with(ScanSource{ScanSource::Dataset{"/data/set dir", AB, 2}})),
              "SCAN dataset /data/set dir cols=*");
    EXPECT_EQ(explain_plan(scan_with(ScanSource{ScanSource::Native{"/n", AB}}, std::vector<std::string>{})),
              "SCAN native cols=[]");
    EXPECT_EQ(explain_plan(scan_with(ScanSource{ScanSource::Table{}})), "SCAN table cols=*");
}

TEST(Explain, NodeLines) {
    // The arguments are an offset and a length, but the text shows start and end: 10 and 5 give
    // 10..15, since 10 + 5 = 15.
    EXPECT_EQ(explain_plan(ok(Plan::slice(parquet(), 10, 5))), "SLICE 10..15\n  SCAN parquet cols=*");
    // A length of zero is accepted and gives equal ends.
    EXPECT_EQ(explain_plan(ok(Plan::slice(parquet(), 0, 0))), "SLICE 0..0\n  SCAN parquet cols=*");
    // Only descending keys are marked; an ascending key is its bare name.
    EXPECT_EQ(explain_plan(ok(Plan::sort(parquet(), {{"a", true}, {"b", false}}))),
              "SORT [a desc, b]\n  SCAN parquet cols=*");
    EXPECT_EQ(explain_plan(ok(Plan::sort(parquet(), {}))), "SORT []\n  SCAN parquet cols=*");

    // The inputs are listed one after the other at the same depth, and the header gives their
    // number.
    std::vector<Plan> three;
    for (int i = 0; i < 3; ++i) three.push_back(parquet());
    EXPECT_EQ(explain_plan(ok(Plan::union_(std::move(three)))),
              "union [3 inputs]\n  SCAN parquet cols=*\n  SCAN parquet cols=*\n  SCAN parquet cols=*");

    // Without "by" pairs and without a tolerance, both parts vanish from the line rather than
    // print as empty.
    Plan asof = ok(Plan::join_asof_with(parquet(), parquet(), {"t", "t"}, {}, AsofStrategy::Backward, std::nullopt));
    EXPECT_EQ(explain_plan(asof), "JOIN asof on=[t<=t] strategy=backward\n  SCAN parquet cols=*\n  SCAN parquet cols=*");
    // The right side is itself a select over a scan, which shows the indent growing per level: two
    // spaces for the select, four for its scan.
    Plan right = ok(Plan::select(parquet(), {col("t"), col("k"), ok(Expr::alias(col("a"), "y"))}));
    Plan asof2 = ok(Plan::join_asof_with(parquet(), std::move(right), {"t", "t"}, {{"k", "k"}},
                                         AsofStrategy::Backward, 5));
    EXPECT_EQ(explain_plan(asof2),
              "JOIN asof on=[t<=t] by=[k=k] strategy=backward tolerance=5\n  SCAN parquet cols=*\n"
              "  SELECT [t, k, y = a]\n    SCAN parquet cols=*");
    Plan nearest = ok(Plan::join_asof_with(parquet(), ok(Plan::select(parquet(), {col("t")})), {"t", "t"}, {},
                                           AsofStrategy::Nearest, std::nullopt));
    // The 38 characters are the 36 of the join's own line, the newline and the first space of the
    // indent, so the inputs are left unchecked here. The key still prints as t<=t although the
    // strategy is nearest.
    EXPECT_EQ(explain_plan(nearest).substr(0, 38), "JOIN asof on=[t<=t] strategy=nearest\n ");

    Plan join = ok(Plan::join(parquet(), ok(Plan::select(parquet(), {col("a"), ok(Expr::alias(col("b"), "c"))})),
                              {{"a", "a"}, {"b", "c"}}, JoinKind::Semi));
    EXPECT_EQ(explain_plan(join),
              "JOIN semi on=[a=a, b=c]\n  SCAN parquet cols=*\n  SELECT [a, c = b]\n    SCAN parquet cols=*");

    // Keys and aggregates print differently: the key's alias "y" is dropped, whereas an aggregate
    // carries its output name, which for sum(a) without an alias is a. Date 0 is day zero of the
    // Unix epoch, hence 1970-01-01.
    Plan g = ok(Plan::group_by(parquet(), {col("k"), ok(Expr::alias(ok(Expr::year(lit(Literal::date(0)))), "y"))},
                               {ok(Expr::sum(col("a"))), ok(Expr::alias(ok(Expr::count(col("b"))), "n"))}));
    EXPECT_EQ(explain_plan(g), "GROUPBY keys=[k, year(date\"1970-01-01\")] aggs=[a = sum(a), n = count(b)]\n"
                               "  SCAN parquet cols=*");
    // Entries print with their output names: neg(a) keeps the name a. There is no separate form
    // for is_not_null, which shows as "not" around is_null.
    Plan w = ok(Plan::with_columns(parquet(), {ok(Expr::neg(col("a"))), ok(Expr::alias(ok(Expr::is_not_null(col("b"))), "nb"))}));
    EXPECT_EQ(explain_plan(w), "WITH [a = neg(a), nb = not (is_null(b))]\n  SCAN parquet cols=*");
}

TEST(Explain, FilterShowsTheExpressionNotTheAlias) {
    Plan f = ok(Plan::filter(parquet(), ok(Expr::alias(ok(Expr::lt(col("a"), li(3))), "small"))));
    EXPECT_EQ(explain_plan(f), "FILTER (a < 3)\n  SCAN parquet cols=*");
    Plan nn = ok(Plan::filter(parquet(), ok(Expr::is_not_null(col("a")))));
    EXPECT_EQ(explain_plan(nn), "FILTER not (is_null(a))\n  SCAN parquet cols=*");
}

TEST(Explain, ExpressionTemplates) {
    using E = Expr;
    struct Case {
        const char* text;
        // Kept as a function so that the tree is built inside the loop's trace scope, and a
        // builder that fails is reported under its expected text.
        std::function<Expr()> build;
    };
    // The text is meant for reading and does not keep every distinction: float 2.0 and integer 2
    // both print as 2, quotes inside strings are not escaped, and 1e20 is written out in digits
    // without an exponent. Dates count days since 1970-01-01, so 19782 is 2024-02-29. Timestamps
    // and times count nanoseconds: 1,500,000,000 is 1.5 seconds and 90,000,000,000 is 90 seconds,
    // or 00:01:30.
    const Case cases[] = {
        {"2", [] { return lit(Literal::float_(2.0)); }},
        {"2", [] { return li(2); }},
        {"0.25", [] { return lit(Literal::float_(0.25)); }},
        {"100000000000000000000", [] { return lit(Literal::float_(1e20)); }},
        {"0.00001", [] { return lit(Literal::float_(1e-5)); }},
        {"-7", [] { return li(-7); }},
        {"NaN", [] { return lit(Literal::float_(std::nan(""))); }},
        {"-inf", [] { return lit(Literal::float_(-std::numeric_limits<double>::infinity())); }},
        {"true", [] { return lit(Literal::bool_(true)); }},
        {"\"say \"hi\"\"", [] { return lit(Literal::str("say \"hi\"")); }},
        {"date\"2024-02-29\"", [] { return lit(Literal::date(19782)); }},
        {"ts\"1970-01-01T00:00:01.500\"", [] { return lit(Literal::timestamp(1'500'000'000)); }},
        {"time\"00:01:30\"", [] { return lit(Literal::time(90'000'000'000)); }},
        {"null:i64", [] { return lit(Literal::null(Kind::Int)); }},
        {"null:timestamp", [] { return lit(Literal::null(Kind::Timestamp)); }},
        {"((a - 1) % 2)", [] { return ok(E::rem(ok(E::sub(col("a"), li(1))), li(2))); }},
        {"((a != 1) or (b >= 2))", [] { return ok(E::or_(ok(E::ne(col("a"), li(1))), ok(E::ge(col("b"), li(2))))); }},
        {"(p and q)", [] { return ok(E::and_(col("p"), col("q"))); }},
        {"cast<f64>(a)", [] { return ok(E::cast(col("a"), Kind::Float)); }},
        {"quantile[0.5](a)", [] { return ok(E::quantile(col("a"), 0.5)); }},
        {"n_unique(a)", [] { return ok(E::n_unique(col("a"))); }},
        {"corr(a, b)", [] { return ok(E::corr(col("a"), col("b"))); }},
        {"a in [1, \"x\"]", [] { return ok(E::is_in(col("a"), {Literal::int_(1), Literal::str("x")})); }},
        {"a in []", [] { return ok(E::is_in(col("a"), {})); }},
        {"abs(neg(is_nan(a)))", [] { return ok(E::abs(ok(E::neg(ok(E::is_nan(col("a"))))))); }},
        {"log1p(a)", [] { return ok(E::log1p(col("a"))); }},
        {"pow(a, 0.5)", [] { return ok(E::pow(col("a"), Literal::float_(0.5))); }},
        {"clip(a, 0, 10)", [] { return ok(E::clip(col("a"), Literal::int_(0), Literal::float_(10))); }},
        {"fill_null(a, \"\")", [] { return ok(E::fill_null(col("a"), Literal::str(""))); }},
        {"nan_to_null(a)", [] { return ok(E::nan_to_null(col("a"))); }},
        {"recode(a, 0 pairs)", [] { return ok(E::recode(col("a"), {}, std::nullopt)); }},
        {"recode(a, 1 pairs, defaulted)",
         [] {
             // Only the number of pairs is printed, not their values, and a default shows up as
             // the word "defaulted" without its 0.
             std::vector<LiteralPair> p;
             p.emplace_back(Literal::int_(1), Literal::int_(2));
             return ok(E::recode(col("a"), std::move(p), Literal::int_(0)));
         }},
        {"str_contains(s, \"a\"b\")", [] { return ok(E::str_contains(col("s"), "a\"b")); }},
        {"str_extract(s, \"(\\d+)\")", [] { return ok(E::str_extract(col("s"), "(\\d+)")); }},
        {"str_len(year(d))", [] { return ok(E::str_len(ok(E::year(col("d"))))); }},
        {"ordinal_day(d)", [] { return ok(E::ordinal_day(col("d"))); }},
        {"truncate(t, -5)", [] { return ok(E::truncate(col("t"), -5)); }},
        {"if_else(c, 1, null:i64)", [] { return ok(E::if_else(col("c"), li(1), lit(Literal::null(Kind::Int)))); }},
        {"shift[-2](a)", [] { return ok(E::shift(col("a"), -2)); }},
        {"rolling_mean[3,1](a)", [] { return ok(E::rolling_mean(col("a"), 3, 1)); }},
        {"ewm_std[0.1](a)", [] { return ok(E::ewm_std(col("a"), 0.1)); }},
        {"rank[dense,desc](a)", [] { return ok(E::rank(col("a"), RankMethod::Dense, true)); }},
        {"rank[average,asc](a)", [] { return ok(E::rank(col("a"), RankMethod::Average, false)); }},
        {"forward_fill(a)", [] { return ok(E::forward_fill(col("a"))); }},
        {"rolling_std_by(a, t, 3000)", [] { return ok(E::rolling_std_by(col("a"), col("t"), 3000)); }},
        {"cum_sum(a) over [k, year(d)]",
         [] { return ok(E::over(ok(E::cum_sum(col("a"))), {col("k"), ok(E::year(col("d")))})); }},
        {"sum(a)", [] { return ok(E::alias(ok(E::sum(col("a"))), "hidden")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(expr_text(c.build()), c.text);
    }
}

TEST(Explain, NamedEntriesAndTrailingWhitespace) {
    std::string out;
    explain_named_expr(ok(Expr::sum(col("a"))), out);
    EXPECT_EQ(out, "a = sum(a)");
    // Emptied so that the second comparison sees only the second entry, which prints with no name
    // in front.
    out.clear();
    explain_named_expr(ok(Expr::add(col("a"), li(1))), out);
    EXPECT_EQ(out, "(a + 1)");
    // Only the end of the whole text loses its white space (Unicode spaces
    // included); a name ending in spaces on an earlier line keeps them.
    Plan p = scan_with(ScanSource{ScanSource::Parquet{"p", AB}}, std::nullopt, col("flag \t\xe3\x80\x80\xc2\xa0"));
    EXPECT_EQ(explain_plan(p), "SCAN parquet cols=* predicate=flag");
    Plan sel = ok(Plan::select(parquet(), {ok(Expr::alias(col("a"), "a \xc2\xa0"))}));
    // The column reference must repeat the alias byte for byte, trailing spaces included. The scan
    // line ends the text, so nothing in the names above it is trimmed.
    Plan sorted = ok(Plan::sort(ok(Plan::select(std::move(sel), {col("a \xc2\xa0")})), {}));
    EXPECT_EQ(explain_plan(sorted), "SORT []\n  SELECT [a \xc2\xa0]\n    SELECT [a \xc2\xa0 = a]\n      SCAN parquet cols=*");
    // The euro sign is three bytes long and must survive whole; only the space after it goes.
    Plan tail = scan_with(ScanSource{ScanSource::Parquet{"p", AB}}, std::nullopt, col("x\xe2\x82\xac "));
    EXPECT_EQ(explain_plan(tail), "SCAN parquet cols=* predicate=x\xe2\x82\xac");
}
