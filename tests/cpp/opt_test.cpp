// The optimizer passes and their driver, checked through the explain text of
// the optimised plan: filter, projection and slice pushdown, joins, shared
// sub-plans, the round count and a plan at the depth limit.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>

#include "exec/query.h"
#include "kernels/table.h"
#include "opt/filters.h"
#include "opt/fold.h"
#include "opt/optimize.h"
#include "opt/projection.h"
#include "opt/shared.h"
#include "opt/slices.h"
#include "plan/explain.h"
#include "plan/plan.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

const Schema ABC{{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Int}};

// A scan of a resident table; each call of `table()` is a distinct table.
CellRef table() { return ints({1}); }
const CellRef& df() {
    static const CellRef t = table();
    return t;
}
Plan scan(const Schema& s = ABC, const CellRef& t = df()) { return ok(Plan::scan(s, ScanSource{ScanSource::Table{t}})); }

Plan head(Plan p, uint64_t n) { return ok(Plan::slice(std::move(p), 0, n)); }
Plan slice(Plan p, uint64_t o, uint64_t n) { return ok(Plan::slice(std::move(p), o, n)); }
Plan filter(Plan p, KernelResult<Expr> e) { return ok(Plan::filter(std::move(p), ok(std::move(e)))); }
Plan select(Plan p, std::vector<Expr> e) { return ok(Plan::select(std::move(p), std::move(e))); }
Plan with(Plan p, std::vector<Expr> e) { return ok(Plan::with_columns(std::move(p), std::move(e))); }
Plan group(Plan p, std::vector<Expr> k, std::vector<Expr> a) {
    return ok(Plan::group_by(std::move(p), std::move(k), std::move(a)));
}
Plan sort(Plan p, const char* key) { return ok(Plan::sort(std::move(p), {{key, false}})); }
Plan join(Plan l, Plan r, JoinKind kind) { return ok(Plan::join(std::move(l), std::move(r), {{"k", "k"}}, kind)); }
Plan union_(Plan a, Plan b) {
    std::vector<Plan> in;
    in.push_back(std::move(a));
    in.push_back(std::move(b));
    return ok(Plan::union_(std::move(in)));
}
Expr sum(const char* c) { return ok(Expr::sum(col(c))); }
Expr blit(bool v) { return Expr::lit(Literal::bool_(v)); }
Expr alias(KernelResult<Expr> e, const char* name) { return ok(Expr::alias(ok(std::move(e)), name)); }

std::string optimized(Plan p) { return explain_plan(optimize_plan(std::move(p))); }

}  // namespace

TEST(OptSlices, HeadsAndSlices) {
    EXPECT_EQ(optimized(head(scan(), 5)), "SCAN table cols=[a, b, c] limit=5");
    EXPECT_EQ(optimized(slice(slice(scan(), 3, 4), 2, 10)), "SLICE 5..7\n  SCAN table cols=[a, b, c]");
    EXPECT_EQ(optimized(head(filter(scan(), Expr::gt(col("a"), li(1))), 5)),
              "SCAN table cols=[a, b, c] predicate=(a > 1) limit=5");
    EXPECT_EQ(optimized(head(sort(scan(), "a"), 5)), "SLICE 0..5\n  SORT [a]\n    SCAN table cols=[a, b, c]");
    EXPECT_EQ(optimized(head(group(scan(), {col("a")}, {sum("b")}), 5)),
              "SLICE 0..5\n  GROUPBY keys=[a] aggs=[b = sum(b)]\n    SCAN table cols=[a, b]");
    // Through row-by-row projections, not through windows or aggregates.
    EXPECT_EQ(optimized(head(select(scan(), {col("a"), col("b")}), 5)),
              "SELECT [a, b]\n  SCAN table cols=[a, b] limit=5");
    EXPECT_EQ(optimized(head(with(scan(), {alias(Expr::cum_sum(col("a")), "s")}), 5)),
              "SLICE 0..5\n  WITH [s = cum_sum(a)]\n    SCAN table cols=[a, b, c]");
    EXPECT_EQ(optimized(head(select(scan(), {sum("a")}), 5)),
              "SLICE 0..5\n  SELECT [a = sum(a)]\n    SCAN table cols=[a]");
}

// A row window counts the rows a filter lets through, so it never moves below
// one: not in the pass itself, with or without an offset, and not through a
// row-by-row projection that sits on a filter; nor through the optimizer where
// the filter cannot sink into the scan.
TEST(OptSlices, NeverPassAFilter) {
    auto a_gt_1 = [] { return Expr::gt(col("a"), li(1)); };
    EXPECT_EQ(explain_plan(pushdown_slices(head(filter(scan(), a_gt_1()), 5))),
              "SLICE 0..5\n  FILTER (a > 1)\n    SCAN table cols=*");
    EXPECT_EQ(explain_plan(pushdown_slices(slice(select(filter(scan(), a_gt_1()), {col("a")}), 2, 3))),
              "SELECT [a]\n  SLICE 2..5\n    FILTER (a > 1)\n      SCAN table cols=*");
    EXPECT_EQ(explain_plan(pushdown_slices(head(filter(head(scan(), 9), a_gt_1()), 5))),
              "SLICE 0..5\n  FILTER (a > 1)\n    SCAN table cols=* limit=9");
    EXPECT_EQ(optimized(head(filter(with(scan(), {alias(Expr::cum_sum(col("a")), "s")}), Expr::gt(col("s"), li(1))), 5)),
              "SLICE 0..5\n  FILTER (s > 1)\n    WITH [s = cum_sum(a)]\n      SCAN table cols=[a, b, c]");
}

TEST(OptSlices, ApplySliceRules) {
    auto scan_limit = [](std::optional<uint64_t> limit) {
        auto s = std::get<Plan::Scan>(scan().into_node());
        s.limit = limit;
        return ok(Plan::make(std::move(s)));
    };
    struct Case {
        std::optional<uint64_t> limit;
        uint64_t offset, len;
        const char* want;
    };
    const Case cases[] = {
        {std::nullopt, 0, 5, "SCAN table cols=* limit=5"},
        {3, 0, 5, "SCAN table cols=* limit=3"},
        {std::nullopt, 10, 5, "SLICE 10..15\n  SCAN table cols=*"},
        {12, 10, 5, "SLICE 10..12\n  SCAN table cols=* limit=12"},
        {8, 10, 5, "SLICE 10..10\n  SCAN table cols=* limit=8"},
        {std::nullopt, 0, 0, "SCAN table cols=* limit=0"},
    };
    for (const Case& c : cases) EXPECT_EQ(explain_plan(apply_slice(scan_limit(c.limit), c.offset, c.len)), c.want);
    EXPECT_EQ(explain_plan(pushdown_slices(head(head(scan(), 4), 10))), "SCAN table cols=* limit=4");
    // Offsets that pass 2^64 - 1 saturate into an empty window.
    uint64_t big = ~uint64_t(0) - 1;
    EXPECT_EQ(explain_plan(pushdown_slices(slice(slice(scan(), big, 10), 5, 3))),
              "SLICE 18446744073709551615..18446744073709551615\n  SCAN table cols=*");
    // Idempotent.
    Plan once = pushdown_slices(slice(select(slice(scan(), 3, 4), {col("a")}), 1, 2));
    std::string text = explain_plan(once);
    EXPECT_EQ(text, "SELECT [a]\n  SLICE 4..6\n    SCAN table cols=*");
    EXPECT_EQ(explain_plan(pushdown_slices(std::move(once))), text);
}

TEST(OptFilters, SinkIntoScansAndStop) {
    EXPECT_EQ(optimized(filter(head(scan(), 5), Expr::gt(col("a"), li(1)))),
              "FILTER (a > 1)\n  SCAN table cols=[a, b, c] limit=5");
    EXPECT_EQ(optimized(filter(filter(scan(), Expr::gt(col("a"), li(1))), Expr::lt(col("b"), li(5)))),
              "SCAN table cols=[a, b, c] predicate=((a > 1) and (b < 5))");
    EXPECT_EQ(optimized(filter(scan(), Expr::lt(li(1), li(2)))), "SCAN table cols=[a, b, c]");
    EXPECT_EQ(optimized(select(scan(), {alias(Expr::div(li(7), li(2)), "q")})), "SELECT [q = 3.5]\n  SCAN table cols=[a]");
    EXPECT_EQ(optimized(filter(sort(scan(), "a"), Expr::gt(col("a"), li(1)))),
              "SORT [a]\n  SCAN table cols=[a, b, c] predicate=(a > 1)");
    EXPECT_EQ(optimized(filter(union_(scan(), scan(ABC, table())), Expr::gt(col("a"), li(1)))),
              "union [2 inputs]\n  SCAN table cols=[a, b, c] predicate=(a > 1)\n"
              "  SCAN table cols=[a, b, c] predicate=(a > 1)");
    EXPECT_EQ(optimized(filter(group(scan(), {col("a")}, {sum("b")}), Expr::gt(col("a"), li(1)))),
              "FILTER (a > 1)\n  GROUPBY keys=[a] aggs=[b = sum(b)]\n    SCAN table cols=[a, b]");
    EXPECT_EQ(optimized(group(filter(scan(), Expr::gt(col("c"), li(1))), {col("a")}, {sum("b")})),
              "GROUPBY keys=[a] aggs=[b = sum(b)]\n  SELECT [a, b]\n    SCAN table cols=[a, b, c] predicate=(c > 1)");
    // A conjunct without columns stops at a global aggregate.
    EXPECT_EQ(optimized(filter(select(scan(), {sum("a")}), blit(false))),
              "FILTER false\n  SELECT [a = sum(a)]\n    SCAN table cols=[a]");
}

TEST(OptFilters, ThroughProjections) {
    Plan base = scan();
    // Bare columns of a select pass; renamed and computed ones stop, and of
    // one filter only the stopped conjuncts stay above.
    Plan sel = select(scan(), {col("a"), alias(Expr::add(col("b"), li(1)), "b1")});
    EXPECT_EQ(optimized(filter(sel, Expr::and_(ok(Expr::gt(col("a"), li(1))), ok(Expr::gt(col("b1"), li(2)))))),
              "FILTER (b1 > 2)\n  SELECT [a, b1 = (b + 1)]\n    SCAN table cols=[a, b] predicate=(a > 1)");
    // With-columns: input columns pass, new and redefined columns stop, a
    // bare re-listing does not.
    Plan w = with(scan(), {alias(Expr::add(col("a"), li(1)), "d"), alias(Expr::mul(col("b"), li(2)), "b"), col("c")});
    EXPECT_EQ(optimized(filter(w, Expr::and_(ok(Expr::and_(ok(Expr::gt(col("a"), li(1))), ok(Expr::gt(col("d"), li(2))))),
                                             ok(Expr::and_(ok(Expr::gt(col("b"), li(3))), ok(Expr::gt(col("c"), li(4)))))))),
              "FILTER ((d > 2) and (b > 3))\n  WITH [d = (a + 1), b = (b * 2), c]\n"
              "    SCAN table cols=[a, b, c] predicate=((a > 1) and (c > 4))");
    // Windows stop everything, and a filter holding a window is not moved.
    Plan win = with(scan(), {alias(Expr::cum_sum(col("a")), "s")});
    EXPECT_EQ(optimized(filter(win, Expr::gt(col("b"), li(1)))),
              "FILTER (b > 1)\n  WITH [s = cum_sum(a)]\n    SCAN table cols=[a, b, c]");
    Plan wf = filter(filter(scan(), Expr::gt(ok(Expr::cum_sum(col("a"))), li(3))), Expr::gt(col("b"), li(1)));
    EXPECT_EQ(optimized(std::move(wf)),
              "FILTER (b > 1)\n  FILTER (cum_sum(a) > 3)\n    SCAN table cols=[a, b, c]");
    // So is a filter comparing with an aggregate: over a union it stays whole.
    Plan af = filter(union_(scan(), scan(ABC, table())), Expr::gt(col("a"), ok(Expr::mean(col("a")))));
    EXPECT_EQ(explain_plan(pushdown_filters(std::move(af))),
              "FILTER (a > mean(a))\n  union [2 inputs]\n    SCAN table cols=*\n    SCAN table cols=*");
    // An aggregate in a with-columns reads every row: nothing passes it.
    Plan wa = with(scan(), {alias(Expr::sum(col("a")), "s")});
    EXPECT_EQ(optimized(filter(wa, Expr::gt(col("b"), li(1)))),
              "FILTER (b > 1)\n  WITH [s = sum(a)]\n    SCAN table cols=[a, b, c]");
    // An Or is one conjunct.
    EXPECT_EQ(optimized(filter(scan(), Expr::or_(ok(Expr::gt(col("a"), li(1))), ok(Expr::gt(col("b"), li(1)))))),
              "SCAN table cols=[a, b, c] predicate=((a > 1) or (b > 1))");
}

TEST(OptFilters, Joins) {
    const Schema L{{"k", Kind::Int}, {"a", Kind::Int}, {"v", Kind::Int}};
    const Schema R{{"k", Kind::Int}, {"b", Kind::Int}, {"v", Kind::Int}};
    CellRef lt = table(), rt = table();
    auto j = [&](JoinKind kind, KernelResult<Expr> pred) {
        return explain_plan(pushdown_filters(filter(join(scan(L, lt), scan(R, rt), kind), std::move(pred))));
    };
    const std::string inner = "JOIN inner on=[k=k]\n";
    EXPECT_EQ(j(JoinKind::Inner, Expr::gt(col("a"), li(1))),
              inner + "  SCAN table cols=* predicate=(a > 1)\n  SCAN table cols=*");
    EXPECT_EQ(j(JoinKind::Inner, Expr::gt(col("b"), li(1))),
              inner + "  SCAN table cols=*\n  SCAN table cols=* predicate=(b > 1)");
    EXPECT_EQ(j(JoinKind::Inner, Expr::gt(col("v_right"), li(1))),
              inner + "  SCAN table cols=*\n  SCAN table cols=* predicate=(v > 1)");
    EXPECT_EQ(j(JoinKind::Inner, Expr::gt(col("v"), li(1))),
              inner + "  SCAN table cols=* predicate=(v > 1)\n  SCAN table cols=*");
    EXPECT_EQ(j(JoinKind::Inner, Expr::gt(col("k"), li(1))),
              inner + "  SCAN table cols=* predicate=(k > 1)\n  SCAN table cols=*");
    EXPECT_EQ(j(JoinKind::Inner, Expr::and_(ok(Expr::gt(col("a"), col("b"))), ok(Expr::gt(col("b"), li(2))))),
              "FILTER (a > b)\n  " + inner + "    SCAN table cols=*\n    SCAN table cols=* predicate=(b > 2)");
    EXPECT_EQ(j(JoinKind::Inner, blit(false)), inner + "  SCAN table cols=* predicate=false\n  SCAN table cols=*");
    EXPECT_EQ(j(JoinKind::Left, Expr::and_(ok(Expr::gt(col("b"), li(1))), ok(Expr::gt(col("a"), li(2))))),
              "FILTER (b > 1)\n  JOIN left on=[k=k]\n    SCAN table cols=* predicate=(a > 2)\n    SCAN table cols=*");
    for (JoinKind kind : {JoinKind::Semi, JoinKind::Anti})
        EXPECT_EQ(j(kind, Expr::and_(ok(Expr::gt(col("a"), li(1))), ok(Expr::gt(col("v"), li(2))))),
                  std::string("JOIN ") + (kind == JoinKind::Semi ? "semi" : "anti") +
                      " on=[k=k]\n  SCAN table cols=* predicate=((a > 1) and (v > 2))\n  SCAN table cols=*");
    // As-of joins: left tests move, right ones stay.
    Plan asof = ok(Plan::join_asof_with(scan(L, lt), scan(R, rt), {"k", "k"}, {}, AsofStrategy::Backward, std::nullopt));
    EXPECT_EQ(explain_plan(pushdown_filters(filter(asof, Expr::and_(ok(Expr::gt(col("a"), li(1))),
                                                                    ok(Expr::gt(col("b"), li(2))))))),
              "FILTER (b > 2)\n  JOIN asof on=[k<=k] strategy=backward\n    SCAN table cols=* predicate=(a > 1)\n"
              "    SCAN table cols=*");
}

TEST(OptProjection, Rules) {
    auto proj = [](Plan p, RequiredNames r) { return explain_plan(pushdown_projection(std::move(p), std::move(r))); };
    auto scan_pred = [](KernelResult<Expr> e) {
        auto s = std::get<Plan::Scan>(scan().into_node());
        s.predicate = ok(std::move(e));
        return ok(Plan::make(std::move(s)));
    };
    EXPECT_EQ(proj(scan(), {}), "SCAN table cols=[a]");
    EXPECT_EQ(proj(scan_pred(Expr::gt(col("c"), li(1))), {"a", "b"}),
              "SELECT [a, b]\n  SCAN table cols=[a, b, c] predicate=(c > 1)");
    EXPECT_EQ(proj(scan_pred(Expr::gt(col("c"), li(1))), {}), "SCAN table cols=[c] predicate=(c > 1)");
    EXPECT_EQ(proj(select(scan_pred(Expr::gt(col("c"), li(1))), {col("a"), col("b")}), {"a", "b"}),
              "SELECT [a, b]\n  SCAN table cols=[a, b, c] predicate=(c > 1)");
    // A with-columns that replaces a required column still reads it, so that
    // the column keeps its place in the output; one that is not required is
    // not read.
    EXPECT_EQ(proj(with(scan(), {alias(Expr::add(col("b"), li(1)), "a")}), {"a", "c"}),
              "WITH [a = (b + 1)]\n  SCAN table cols=[a, b, c]");
    EXPECT_EQ(proj(with(scan(), {alias(Expr::add(col("b"), li(1)), "a")}), {"c"}),
              "WITH [a = (b + 1)]\n  SCAN table cols=[b, c]");
    Plan replaced = optimize_plan(with(scan(), {alias(Expr::mul(col("b"), li(2)), "a")}));
    EXPECT_EQ(ok(plan_schema(replaced)), ok(plan_schema(with(scan(), {alias(Expr::mul(col("b"), li(2)), "a")}))));
    // Joins keep the left column a suffixed right column clashes with.
    const Schema L{{"k", Kind::Int}, {"x", Kind::Int}, {"z", Kind::Int}};
    const Schema R{{"k", Kind::Int}, {"x", Kind::Int}, {"y", Kind::Int}};
    EXPECT_EQ(proj(join(scan(L), scan(R, table()), JoinKind::Inner), {"x_right"}),
              "JOIN inner on=[k=k]\n  SCAN table cols=[k, x]\n  SCAN table cols=[k, x]");
    EXPECT_EQ(proj(join(scan(L), scan(R, table()), JoinKind::Semi), {"z"}),
              "JOIN semi on=[k=k]\n  SCAN table cols=[k, z]\n  SCAN table cols=[k]");
    // A list set earlier is never extended.
    Plan narrowed = pushdown_projection(scan(), {"a"});
    EXPECT_EQ(proj(std::move(narrowed), {"a", "b"}), "SCAN table cols=[a]");
}

// Every input of a union ends with the same columns, whatever its kind of
// node: a select input keeps all of its expressions, so the others follow it.
TEST(OptProjection, UnionInputsAgree) {
    Plan u = union_(select(scan(), {col("a"), col("b"), col("c")}), scan(ABC, table()));
    Plan p = optimize_plan(select(u, {col("a")}));
    EXPECT_TRUE(plan_schema(p).has_value());
    EXPECT_EQ(explain_plan(p),
              "SELECT [a]\n  union [2 inputs]\n    SELECT [a]\n      SELECT [a, b, c]\n        SCAN table cols=[a, b, c]\n"
              "    SCAN table cols=[a]");
    // No column required: both inputs keep the first one.
    auto pred_scan = std::get<Plan::Scan>(scan().into_node());
    pred_scan.predicate = ok(Expr::gt(col("c"), li(1)));
    Plan u2 = union_(ok(Plan::make(std::move(pred_scan))), scan(ABC, table()));
    Plan p2 = optimize_plan(select(u2, {alias(Expr::lit(Literal::int_(1)), "one")}));
    EXPECT_TRUE(plan_schema(p2).has_value());
    EXPECT_EQ(explain_plan(p2),
              "SELECT [one = 1]\n  union [2 inputs]\n    SELECT [a]\n      SCAN table cols=[a, c] predicate=(c > 1)\n"
              "    SCAN table cols=[a]");
}

TEST(OptShared, RepeatedHeavySubplans) {
    const Schema KV{{"k", Kind::Int}, {"v", Kind::Int}};
    CellRef t = table();
    auto agg = [&]() { return group(scan(KV, t), {col("k")}, {sum("v")}); };
    EXPECT_EQ(optimized(join(agg(), agg(), JoinKind::Inner)),
              "JOIN inner on=[k=k]\n  SCAN shared#0 cols=[k, v]\n  SCAN shared#0 cols=[k, v]");
    Plan p = optimize_plan(join(agg(), agg(), JoinKind::Inner));
    auto* j = p.as<Plan::Join>();
    ASSERT_NE(j, nullptr);
    auto* s0 = j->left->as<Plan::Scan>()->source.as<ScanSource::Shared>();
    auto* s1 = j->right->as<Plan::Scan>()->source.as<ScanSource::Shared>();
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(s0->plan.get(), s1->plan.get());
    EXPECT_EQ(explain_plan(*s0->plan), "GROUPBY keys=[k] aggs=[v = sum(v)]\n  SCAN table cols=*");
    // Two different repeated group-bys: ids in pre-order.
    auto agg2 = [&]() { return group(scan(KV, t), {col("k")}, {ok(Expr::alias(ok(Expr::max(col("v"))), "v"))}); };
    std::vector<Plan> four;
    four.push_back(agg());
    four.push_back(agg2());
    four.push_back(agg());
    four.push_back(agg2());
    EXPECT_EQ(optimized(ok(Plan::union_(std::move(four)))),
              "union [4 inputs]\n  SCAN shared#0 cols=[k, v]\n  SCAN shared#1 cols=[k, v]\n"
              "  SCAN shared#0 cols=[k, v]\n  SCAN shared#1 cols=[k, v]");
    // Bare scans are never shared; nor are sub-plans that differ in a field.
    Plan self = join(scan(KV, t), scan(KV, t), JoinKind::Inner);
    std::string before = explain_plan(self);
    EXPECT_EQ(explain_plan(share_repeated_subplans(std::move(self))), before);
    EXPECT_EQ(explain_plan(share_repeated_subplans(union_(agg(), agg2()))).find("shared"), std::string::npos);
    // Occurrences that differ in a sort direction or a join kind stay apart;
    // only the group-bys inside them are shared.
    EXPECT_EQ(explain_plan(share_repeated_subplans(union_(sort(agg(), "k"), ok(Plan::sort(agg(), {{"k", true}}))))),
              "union [2 inputs]\n  SORT [k]\n    SCAN shared#0 cols=*\n  SORT [k desc]\n    SCAN shared#0 cols=*");
    EXPECT_EQ(explain_plan(share_repeated_subplans(
                  union_(join(agg(), scan(KV, t), JoinKind::Inner), join(agg(), scan(KV, t), JoinKind::Left)))),
              "union [2 inputs]\n  JOIN inner on=[k=k]\n    SCAN shared#0 cols=*\n    SCAN table cols=*\n"
              "  JOIN left on=[k=k]\n    SCAN shared#0 cols=*\n    SCAN table cols=*");
    // A repeated Filter over a GroupBy is shared whole.
    auto fg = [&]() { return filter(agg(), Expr::gt(col("v"), li(1))); };
    EXPECT_EQ(explain_plan(share_repeated_subplans(union_(fg(), fg()))),
              "union [2 inputs]\n  SCAN shared#0 cols=*\n  SCAN shared#0 cols=*");
    // A plan that already holds shared sources (a decoded one) gets new ids
    // above theirs, those inside shared sub-plans included, so no id names two
    // sub-plans; with no id left above them nothing more is shared.
    auto held = [&](uint64_t id, Plan inner) {
        return ok(Plan::scan(KV, ScanSource{ScanSource::Shared{std::make_shared<const Plan>(std::move(inner)), id}}));
    };
    EXPECT_EQ(explain_plan(share_repeated_subplans(union_(held(0, agg2()), union_(agg(), agg())))),
              "union [2 inputs]\n  SCAN shared#0 cols=*\n  union [2 inputs]\n    SCAN shared#1 cols=*\n"
              "    SCAN shared#1 cols=*");
    EXPECT_EQ(explain_plan(share_repeated_subplans(union_(held(2, union_(held(7, agg2()), agg2())), union_(agg(), agg())))),
              "union [2 inputs]\n  SCAN shared#2 cols=*\n  union [2 inputs]\n    SCAN shared#8 cols=*\n"
              "    SCAN shared#8 cols=*");
    EXPECT_EQ(explain_plan(share_repeated_subplans(union_(held(UINT64_MAX, agg2()), union_(agg(), agg())))).find("shared#0"),
              std::string::npos);
}

// Scans of one CSV file with different options read different tables.
TEST(OptShared, CsvOptionsAreFingerprinted) {
    const Schema KV{{"k", Kind::Int}, {"v", Kind::Int}};
    auto csv = [&](uint8_t delim) {
        CsvOptions o;
        o.delimiter = delim;
        return ok(Plan::scan(KV, ScanSource{ScanSource::Csv{"/data/x.csv", o, KV}}));
    };
    std::string a, b, c;
    plan_fingerprint(csv(','), a);
    plan_fingerprint(csv(';'), b);
    plan_fingerprint(csv(','), c);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);
    auto agg = [&](uint8_t d) { return group(csv(d), {col("k")}, {sum("v")}); };
    EXPECT_EQ(explain_plan(share_repeated_subplans(union_(agg(','), agg(';')))),
              "union [2 inputs]\n  GROUPBY keys=[k] aggs=[v = sum(v)]\n    SCAN csv cols=*\n"
              "  GROUPBY keys=[k] aggs=[v = sum(v)]\n    SCAN csv cols=*");
}

TEST(OptDriver, RoundCounts) {
    uint32_t rounds = 0;
    Plan fixed = optimize_plan(scan());
    std::string text = explain_plan(fixed);
    Plan again = optimize_plan_counted(std::move(fixed), rounds);
    EXPECT_EQ(rounds, 1u);
    EXPECT_EQ(explain_plan(again), text);
    optimize_plan_counted(head(scan(), 5), rounds);
    EXPECT_EQ(rounds, 2u);
    // Switched off, the plan comes back untouched.
    set_optimizer_enabled(false);
    Plan off = optimize_plan_counted(head(scan(), 5), rounds);
    set_optimizer_enabled(true);
    EXPECT_EQ(rounds, 0u);
    EXPECT_EQ(explain_plan(off), "SLICE 0..5\n  SCAN table cols=*");
}

TEST(OptDriver, IllTypedPlanStops) {
    // A select of a column the scan does not provide.
    Plan bad = ok(Plan::make(Plan::Select{{col("zz")}, PlanBox(scan())}));
    EXPECT_EQ(stop_text([&] { optimize_plan(std::move(bad)); }), "optimizer input must type-check: Type");
}

namespace {

// Runs f on a thread with a 2 MiB stack.
template <class F>
void on_small_stack(F f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2 << 20);
    pthread_t th;
    auto body = [](void* p) -> void* {
        (*static_cast<F*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&th, &attr, body, &f), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace

TEST(OptDriver, PlanAtTheDepthLimitOnASmallStack) {
    // 999 nodes over one scan: filters, with-columns, selects and slices, with
    // a deep expression at the bottom.
    Expr deep = col("a");
    for (int i = 0; i < 900; ++i) deep = ok(Expr::add(std::move(deep), li(1)));
    Plan p = filter(scan(), Expr::gt(std::move(deep), li(0)));
    for (int i = 1; p.depth() < MAX_PLAN_DEPTH; ++i) {
        switch (i % 4) {
            case 0: p = filter(std::move(p), Expr::gt(col("b"), li(i))); break;
            case 1: p = with(std::move(p), {alias(Expr::add(col("a"), li(i)), "d")}); break;
            case 2: p = select(std::move(p), {col("a"), col("b"), col("c"), col("d")}); break;
            default: p = slice(std::move(p), 1, 100000); break;
        }
    }
    ASSERT_EQ(p.depth(), MAX_PLAN_DEPTH);
    std::string text;
    bool typed = false;
    on_small_stack([&] {
        Plan o = optimize_plan(std::move(p));
        typed = plan_schema(o).has_value();
        text = explain_plan(o);
    });
    EXPECT_TRUE(typed);
    EXPECT_NE(text.find("SCAN table"), std::string::npos);
}

// The two scans of a shared group-by read one table computed once: the
// group-by's input rows pass the block stages once, against twice for the
// plan as built, and the results agree.
TEST(OptShared, SharedPlanRunsOnce) {
    const uint64_t n = 5000;
    std::vector<OI> k, v;
    for (uint64_t i = 0; i < n; ++i) k.push_back(int64_t(i % 3)), v.push_back(int64_t(i));
    std::vector<std::string> names{"k", "v"};
    CellRef t = ok(table_from_columns(names, {ints(k), ints(v)}));
    const Schema KV{{"k", Kind::Int}, {"v", Kind::Int}};
    auto agg = [&]() { return group(scan(KV, t), {col("k")}, {sum("v")}); };
    Plan plain = union_(agg(), agg());
    Plan shared = optimize_plan(plain);
    ASSERT_EQ(collect_shared_sources(shared).size(), 1u);
    auto run = [](const Plan& p, uint64_t& rows_out) {
        QueryCtx ctx;
        CellRef out = *run_query(p, ctx);
        rows_out = ctx.rows_out.load();
        std::vector<std::pair<int64_t, int64_t>> rows;
        auto ks = int_lanes(CellRef::retain(table_column(out.get(), "k")));
        auto vs = int_lanes(CellRef::retain(table_column(out.get(), "v")));
        for (size_t i = 0; i < ks.size(); ++i) rows.emplace_back(*ks[i], *vs[i]);
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    uint64_t plain_rows = 0, shared_rows = 0;
    auto want = run(plain, plain_rows);
    EXPECT_EQ(run(shared, shared_rows), want);
    EXPECT_EQ(want.size(), 6u);
    EXPECT_GE(plain_rows, 2 * n);
    EXPECT_GE(shared_rows, n);
    EXPECT_LT(shared_rows, 2 * n);
}

// A conjunction past the expression depth limit is cut into stacked filters
// instead of failing, in the conjuncts' order.
TEST(OptFilters, LongConjunctionsSplitAtTheDepthLimit) {
    Expr deep = col("a");
    for (int i = 0; i < 900; ++i) deep = ok(Expr::add(std::move(deep), li(1)));
    Plan p = filter(scan(), Expr::gt(std::move(deep), li(0)));
    for (int i = 1; i <= 200; ++i) p = filter(std::move(p), Expr::gt(col("a"), li(i)));
    Plan o = pushdown_filters(std::move(p));
    ASSERT_TRUE(o.is<Plan::Filter>());
    EXPECT_TRUE(plan_schema(o).has_value());
    const Plan* cur = &o;
    size_t filters = 0, conjuncts = 0;
    std::vector<std::string> order;
    while (auto* f = cur->as<Plan::Filter>()) {
        ++filters;
        for (const Expr& c : split_conjuncts(f->predicate)) order.push_back(debug_text(c));
        cur = &*f->input;
    }
    auto* s = cur->as<Plan::Scan>();
    ASSERT_TRUE(s && s->predicate);
    std::vector<std::string> bottom;
    for (const Expr& c : split_conjuncts(*s->predicate)) bottom.push_back(debug_text(c));
    conjuncts = order.size() + bottom.size();
    EXPECT_EQ(conjuncts, 201u);
    EXPECT_EQ(filters, 1u);
    EXPECT_EQ(bottom.size(), 98u);
    EXPECT_EQ(order.front(), debug_text(ok(Expr::gt(col("a"), li(98)))));
    EXPECT_EQ(order.back(), debug_text(ok(Expr::gt(col("a"), li(200)))));
}
