// Expression typing against a schema, the cast table and the shared walks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>

#include "kernels/recode.h"
#include "kernels/scan/scan.h"
#include "plan/expr.h"
#include "plan/schema.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// The null carries the kind it is given, so typing can treat it as an operand of that kind:
// if_else between an Int column and lnull(Kind::Int) types as Int.
Expr lnull(Kind k) { return Expr::lit(Literal::null(k)); }

// One column for each of the eight kinds the cast test lists, so a row picks an operand's kind by
// picking a column name. The rows on missing columns rely on there being no "zz" here, and a later
// lookup relies on "ts" existing without a "TS".
const Schema S{{"i", Kind::Int},  {"f", Kind::Float},      {"b", Kind::Bool}, {"s", Kind::Str},
               {"d", Kind::Date}, {"ts", Kind::Timestamp}, {"t", Kind::Time}, {"tab", Kind::Table}};

// The expression is held as a callable rather than a value, so it is built inside the loop, under
// the trace that names the row. A failure while building is then reported against the right case.
struct KindCase {
    const char* what;
    std::function<Expr()> build;
    std::optional<Kind> kind;  // none: Type
};

// Converts to an empty optional in the table's last column, which sends the row to the branch that
// expects an error.
constexpr std::nullopt_t TYPE = std::nullopt;

}  // namespace

// Each row is built, typed against S and compared with a kind or with the type error. Building and
// typing are separate steps: a quantile of 1.0000001 or a shift of -1 still yields an expression,
// and it is expr_kind that has to refuse it.
TEST(ExprKind, TypingTable) {
    using E = Expr;
    // Many rows sit in pairs on either side of a rule, so keep both when changing one. Operand
    // order matters: Int + Timestamp is a Timestamp, while Int - Date is refused. Truncating a
    // Date needs whole days, so 7 days pass and 25 hours fail. Truncating a Time stops one
    // nanosecond short of a day. Both ends of the quantile range, 0 and 1, are accepted, as is
    // -0.0, while NaN is refused like a value out of range.
    const KindCase cases[] = {
        {"col", [] { return col("s"); }, Kind::Str},
        {"missing col", [] { return col("zz"); }, TYPE},
        {"typed null literal", [] { return lnull(Kind::Date); }, Kind::Date},
        {"alias", [] { return ok(E::alias(col("f"), "x")); }, Kind::Float},
        // arithmetic
        {"Int / Int", [] { return ok(E::div(col("i"), col("i"))); }, Kind::Float},
        {"Int % Int", [] { return ok(E::rem(col("i"), li(3))); }, Kind::Int},
        {"Int - Float", [] { return ok(E::sub(col("i"), col("f"))); }, Kind::Float},
        {"Int + Float", [] { return ok(E::add(col("i"), lf(1))); }, Kind::Float},
        {"Int * Bool", [] { return ok(E::mul(col("i"), col("b"))); }, TYPE},
        {"Str + Str", [] { return ok(E::add(col("s"), col("s"))); }, TYPE},
        {"Date - Date", [] { return ok(E::sub(col("d"), col("d"))); }, Kind::Int},
        {"Timestamp - Timestamp", [] { return ok(E::sub(col("ts"), col("ts"))); }, Kind::Int},
        {"Date + Int", [] { return ok(E::add(col("d"), li(1))); }, Kind::Date},
        {"Time - Int", [] { return ok(E::sub(col("t"), li(1))); }, Kind::Time},
        {"Int + Timestamp", [] { return ok(E::add(li(1), col("ts"))); }, Kind::Timestamp},
        {"Date * Int", [] { return ok(E::mul(col("d"), li(2))); }, TYPE},
        {"Int - Date", [] { return ok(E::sub(li(2), col("d"))); }, TYPE},
        {"Date + Date", [] { return ok(E::add(col("d"), col("d"))); }, TYPE},
        {"Date - Timestamp", [] { return ok(E::sub(col("d"), col("ts"))); }, TYPE},
        {"Date + Float", [] { return ok(E::add(col("d"), lf(1))); }, TYPE},
        // comparisons
        {"Int < Float", [] { return ok(E::lt(col("i"), lf(1.5))); }, Kind::Bool},
        {"Int == Str", [] { return ok(E::eq(col("i"), ls("x"))); }, TYPE},
        {"Bool < Bool", [] { return ok(E::lt(col("b"), col("b"))); }, TYPE},
        {"Bool == Bool", [] { return ok(E::eq(col("b"), col("b"))); }, Kind::Bool},
        {"Str >= Str", [] { return ok(E::ge(col("s"), ls("m"))); }, Kind::Bool},
        {"Date == Date", [] { return ok(E::eq(col("d"), Expr::lit(Literal::date(3)))); }, Kind::Bool},
        {"Date == Timestamp", [] { return ok(E::eq(col("d"), col("ts"))); }, TYPE},
        {"Table == Table", [] { return ok(E::eq(col("tab"), col("tab"))); }, TYPE},
        // logic
        {"and", [] { return ok(E::and_(col("b"), col("b"))); }, Kind::Bool},
        {"or Int", [] { return ok(E::or_(col("b"), col("i"))); }, TYPE},
        {"not Int", [] { return ok(E::not_(col("i"))); }, TYPE},
        // casts
        {"cast Int->Time", [] { return ok(E::cast(col("i"), Kind::Time)); }, Kind::Time},
        {"cast Time->Float", [] { return ok(E::cast(col("t"), Kind::Float)); }, TYPE},
        {"cast Bool->Bool", [] { return ok(E::cast(col("b"), Kind::Bool)); }, TYPE},
        {"cast Float->Float", [] { return ok(E::cast(col("f"), Kind::Float)); }, Kind::Float},
        // aggregates
        {"sum Bool", [] { return ok(E::sum(col("b"))); }, TYPE},
        {"sum Int", [] { return ok(E::sum(col("i"))); }, Kind::Int},
        {"cum_sum Bool", [] { return ok(E::cum_sum(col("b"))); }, Kind::Int},
        {"count Str", [] { return ok(E::count(col("s"))); }, Kind::Int},
        {"min Bool", [] { return ok(E::min(col("b"))); }, TYPE},
        {"max Str", [] { return ok(E::max(col("s"))); }, Kind::Str},
        {"mean Int", [] { return ok(E::mean(col("i"))); }, Kind::Float},
        {"first Table", [] { return ok(E::first(col("tab"))); }, Kind::Table},
        {"n_unique Bool", [] { return ok(E::n_unique(col("b"))); }, Kind::Int},
        {"quantile 0", [] { return ok(E::quantile(col("i"), 0.0)); }, Kind::Float},
        {"quantile 1", [] { return ok(E::quantile(col("f"), 1.0)); }, Kind::Float},
        {"quantile -0.0", [] { return ok(E::quantile(col("f"), -0.0)); }, Kind::Float},
        {"quantile 1.0000001", [] { return ok(E::quantile(col("f"), 1.0000001)); }, TYPE},
        {"quantile -0.5", [] { return ok(E::quantile(col("f"), -0.5)); }, TYPE},
        {"quantile NaN", [] { return ok(E::quantile(col("f"), std::nan(""))); }, TYPE},
        {"quantile Str", [] { return ok(E::quantile(col("s"), 0.5)); }, TYPE},
        {"corr", [] { return ok(E::corr(col("i"), col("f"))); }, Kind::Float},
        {"corr Str", [] { return ok(E::corr(col("i"), col("s"))); }, TYPE},
        // windows
        {"rank dense Float", [] { return ok(E::rank(col("f"), RankMethod::Dense, false)); }, Kind::Int},
        {"rank average Float", [] { return ok(E::rank(col("f"), RankMethod::Average, true)); }, Kind::Float},
        {"rank Str", [] { return ok(E::rank(col("s"), RankMethod::Min, false)); }, TYPE},
        {"shift Str", [] { return ok(E::shift(col("s"), 1)); }, Kind::Str},
        {"shift 0 Date", [] { return ok(E::shift(col("d"), 0)); }, Kind::Date},
        {"shift -1", [] { return ok(E::shift(col("i"), -1)); }, TYPE},
        {"rolling_mean size 0", [] { return ok(E::rolling_mean(col("f"), 0, 0)); }, TYPE},
        {"ewm_var alpha 1", [] { return ok(E::ewm_var(col("i"), 1.0)); }, Kind::Float},
        {"ewm_std alpha 0", [] { return ok(E::ewm_std(col("f"), 0.0)); }, TYPE},
        {"ewm_mean alpha 1.5", [] { return ok(E::ewm_mean(col("f"), 1.5)); }, TYPE},
        {"ewm_mean alpha NaN", [] { return ok(E::ewm_mean(col("f"), std::nan(""))); }, TYPE},
        {"diff Date", [] { return ok(E::diff(col("d"))); }, TYPE},
        {"rolling_sum Int", [] { return ok(E::rolling_sum(col("i"), 3, 3)); }, Kind::Int},
        {"rolling_std Int", [] { return ok(E::rolling_std(col("i"), 3, 3)); }, Kind::Float},
        {"ewm_mean Str", [] { return ok(E::ewm_mean(col("s"), 0.5)); }, TYPE},
        {"row_number Str", [] { return ok(E::row_number(col("s"))); }, Kind::Int},
        {"cum_max Str", [] { return ok(E::cum_max(col("s"))); }, TYPE},
        {"rolling_max_by", [] { return ok(E::rolling_max_by(col("i"), col("ts"), 10)); }, Kind::Int},
        {"rolling_var_by", [] { return ok(E::rolling_var_by(col("i"), col("ts"), 10)); }, Kind::Float},
        {"rolling_by Date time", [] { return ok(E::rolling_sum_by(col("i"), col("d"), 10)); }, TYPE},
        {"rolling_by window 0", [] { return ok(E::rolling_sum_by(col("i"), col("ts"), 0)); }, TYPE},
        {"over", [] { return ok(E::over(col("s"), {col("i"), col("b")})); }, Kind::Str},
        {"over bad key", [] { return ok(E::over(col("s"), {col("zz")})); }, TYPE},
        // truncation and temporal parts
        {"truncate Date 1d", [] { return ok(E::truncate(col("d"), NANOS_PER_DAY)); }, Kind::Date},
        {"truncate Date 7d", [] { return ok(E::truncate(col("d"), 7 * NANOS_PER_DAY)); }, Kind::Date},
        {"truncate Date 25h", [] { return ok(E::truncate(col("d"), 25 * 3'600'000'000'000)); }, TYPE},
        {"truncate Time max", [] { return ok(E::truncate(col("t"), NANOS_PER_DAY - 1)); }, Kind::Time},
        {"truncate Time 1d", [] { return ok(E::truncate(col("t"), NANOS_PER_DAY)); }, TYPE},
        {"truncate ts 0", [] { return ok(E::truncate(col("ts"), 0)); }, TYPE},
        {"truncate ts -1", [] { return ok(E::truncate(col("ts"), -1)); }, TYPE},
        {"truncate ts", [] { return ok(E::truncate(col("ts"), 1)); }, Kind::Timestamp},
        {"truncate Int", [] { return ok(E::truncate(col("i"), 10)); }, TYPE},
        {"year Date", [] { return ok(E::year(col("d"))); }, Kind::Int},
        {"year Timestamp", [] { return ok(E::year(col("ts"))); }, TYPE},
        {"hour Date", [] { return ok(E::hour(col("d"))); }, TYPE},
        {"month Time", [] { return ok(E::month(col("t"))); }, TYPE},
        {"second Time", [] { return ok(E::second(col("t"))); }, Kind::Int},
        {"week Timestamp", [] { return ok(E::week(col("ts"))); }, Kind::Int},
        // choice, recode, clip
        {"if_else Int/Null(Int)", [] { return ok(E::if_else(col("b"), col("i"), lnull(Kind::Int))); }, Kind::Int},
        {"if_else Int/Float", [] { return ok(E::if_else(col("b"), col("i"), lf(1))); }, TYPE},
        {"if_else Int cond", [] { return ok(E::if_else(col("i"), col("i"), col("i"))); }, TYPE},
        {"recode Int->Str no default",
         [] {
             // Only the input 1 has a target here. With Str targets over an Int column and no
             // default, an unmatched 2 has no Str to become, so no single kind fits the result.
             std::vector<LiteralPair> p;
             p.emplace_back(Literal::int_(1), Literal::str("one"));
             return ok(E::recode(col("i"), std::move(p), std::nullopt));
         },
         TYPE},
        {"recode Int->Str default",
         [] {
             // The default closes that gap: 1 becomes "one", any other value becomes "other", and
             // the result is Str throughout.
             std::vector<LiteralPair> p;
             p.emplace_back(Literal::int_(1), Literal::str("one"));
             return ok(E::recode(col("i"), std::move(p), Literal::str("other")));
         },
         Kind::Str},
        {"recode mixed targets",
         [] {
             // The targets themselves disagree, Str for 1 and Int for 2, so a Str default cannot
             // rescue the expression.
             std::vector<LiteralPair> p;
             p.emplace_back(Literal::int_(1), Literal::str("one"));
             p.emplace_back(Literal::int_(2), Literal::int_(2));
             return ok(E::recode(col("i"), std::move(p), Literal::str("x")));
         },
         TYPE},
        {"recode no pairs", [] { return ok(E::recode(col("s"), {}, std::nullopt)); }, Kind::Str},
        {"clip Int 0..10", [] { return ok(E::clip(col("i"), Literal::int_(0), Literal::int_(10))); }, Kind::Int},
        {"clip Int 0..10.0", [] { return ok(E::clip(col("i"), Literal::int_(0), Literal::float_(10))); }, TYPE},
        {"clip Float 0..10", [] { return ok(E::clip(col("f"), Literal::int_(0), Literal::int_(10))); }, Kind::Float},
        {"clip Float 0..10.0", [] { return ok(E::clip(col("f"), Literal::int_(0), Literal::float_(10))); },
         Kind::Float},
        {"clip 5..1", [] { return ok(E::clip(col("f"), Literal::int_(5), Literal::int_(1))); }, TYPE},
        {"clip NaN bound", [] { return ok(E::clip(col("f"), Literal::float_(std::nan("")), Literal::int_(1))); },
         TYPE},
        // Both bounds equal as floats but ordered wrongly as integers.
        {"clip int order",
         [] { return ok(E::clip(col("i"), Literal::int_(9007199254740993), Literal::int_(9007199254740992))); },
         TYPE},
        {"clip Str bound", [] { return ok(E::clip(col("f"), Literal::str("a"), Literal::int_(1))); }, TYPE},
        {"pow", [] { return ok(E::pow(col("i"), Literal::int_(2))); }, Kind::Float},
        {"pow Str exp", [] { return ok(E::pow(col("i"), Literal::str("2"))); }, TYPE},
        {"fill_null", [] { return ok(E::fill_null(col("s"), Literal::str(""))); }, Kind::Str},
        {"fill_null mismatch", [] { return ok(E::fill_null(col("i"), Literal::float_(0))); }, TYPE},
        // one-operand checks
        {"is_in empty Table", [] { return ok(E::is_in(col("tab"), {})); }, TYPE},
        {"is_in empty Bool", [] { return ok(E::is_in(col("b"), {})); }, Kind::Bool},
        {"is_in mixed", [] { return ok(E::is_in(col("i"), {Literal::int_(1), Literal::float_(2)})); }, TYPE},
        {"is_in null of kind", [] { return ok(E::is_in(col("i"), {Literal::null(Kind::Int)})); }, TYPE},
        {"is_in Bool set", [] { return ok(E::is_in(col("b"), {Literal::bool_(true)})); }, TYPE},
        {"is_nan Int", [] { return ok(E::is_nan(col("i"))); }, TYPE},
        {"is_null Table", [] { return ok(E::is_null(col("tab"))); }, Kind::Bool},
        {"neg Bool", [] { return ok(E::neg(col("b"))); }, TYPE},
        {"abs Int", [] { return ok(E::abs(col("i"))); }, Kind::Int},
        {"sqrt Int", [] { return ok(E::sqrt(col("i"))); }, Kind::Float},
        {"round Int", [] { return ok(E::round(col("i"))); }, Kind::Int},
        {"nan_to_null", [] { return ok(E::nan_to_null(col("f"))); }, Kind::Float},
        {"str_len", [] { return ok(E::str_len(col("s"))); }, Kind::Int},
        {"str_contains Int", [] { return ok(E::str_contains(col("i"), "x")); }, TYPE},
        {"str_extract", [] { return ok(E::str_extract(col("s"), "x")); }, Kind::Str},
        // failures propagate from deep inside
        {"nested failure", [] { return ok(E::sum(ok(E::add(col("i"), ok(E::neg(col("s"))))))); }, TYPE},
    };
    for (const auto& c : cases) {
        // All rows share the assertions below, so the trace is what tells which one failed.
        SCOPED_TRACE(c.what);
        auto r = schema::expr_kind(c.build(), S);
        if (c.kind) {
            // The assertion must come before the dereference, which needs a value. Being fatal, it
            // also ends the test at the first row that is wrongly refused, leaving later rows
            // unchecked.
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, *c.kind);
        } else {
            ASSERT_FALSE(r.has_value());
            // A refusal alone is not enough: the error must equal the type error, so a row that
            // fails for another reason is still caught.
            EXPECT_EQ(r.error(), KernelError::type());
        }
    }
    // With no entries no name can resolve, so even a bare column that types under S is refused.
    EXPECT_FALSE(schema::expr_kind(col("i"), Schema{}).has_value());
}

// Compares cast_allowed with a second statement of the rules over all 64 ordered pairs of the
// listed kinds, then checks the total separately.
TEST(ExprKind, CastTableIsComplete) {
    // Both loops draw from this list, so a kind left out of it is tested neither as source nor as
    // target.
    const Kind kinds[] = {Kind::Bool, Kind::Int,  Kind::Float,     Kind::Str,
                          Kind::Table, Kind::Date, Kind::Timestamp, Kind::Time};
    // Written independently of cast_allowed on purpose. A deliberate change to the cast rules has
    // to be made here as well, and in the total at the end.
    auto allowed = [](Kind from, Kind to) {
        switch (from) {
            case Kind::Bool: return to == Kind::Int;
            // Int is the hub: it reaches itself, Float, Date, Timestamp and Time, five targets in
            // all.
            case Kind::Int: return to != Kind::Bool && to != Kind::Str && to != Kind::Table;
            case Kind::Float: return to == Kind::Int || to == Kind::Float;
            // The temporal kinds cast only to Int, not to each other or to themselves, so going
            // from Date to Timestamp takes two casts.
            case Kind::Date:
            case Kind::Timestamp:
            case Kind::Time: return to == Kind::Int;
            // Str and Table cast to nothing, not even to their own kind. A kind added to the list
            // without its own case would also be expected to cast to nothing.
            default: return false;
        }
    };
    int permitted = 0;
    for (Kind from : kinds)
        for (Kind to : kinds) {
            SCOPED_TRACE(std::string(kind_name(from)) + " -> " + std::string(kind_name(to)));
            EXPECT_EQ(cast_allowed(from, to), allowed(from, to));
            // The bool adds 0 or 1, so this counts what cast_allowed says rather than what the
            // lambda says.
            permitted += cast_allowed(from, to);
        }
    // One from Bool, five from Int, two from Float and one from each of the three temporal kinds:
    // 1 + 5 + 2 + 3 = 11. This catches the same mistake made in both tables.
    EXPECT_EQ(permitted, 11);
}

// An output name is passed up through a wrapper from its main input, and an alias replaces it.
// Expressions without such an input give nullopt, and a caller has to handle that.
TEST(ExprWalks, OutputNames) {
    EXPECT_EQ(expr_output_name(ok(Expr::alias(col("a"), "b"))), "b");
    EXPECT_EQ(expr_output_name(ok(Expr::cast(col("a"), Kind::Float))), "a");
    EXPECT_EQ(expr_output_name(ok(Expr::sum(col("a")))), "a");
    EXPECT_EQ(expr_output_name(ok(Expr::is_null(col("x")))), "x");
    // The walk goes through over and the rolling window to the value column. Neither the time
    // column "t" nor the partition key "k" can supply the name.
    EXPECT_EQ(expr_output_name(ok(Expr::over(ok(Expr::rolling_sum_by(col("v"), col("t"), 5)), {col("k")}))), "v");
    // The alias answers before the addition beneath it is reached. Without the alias this would
    // have no name, since an addition gives none.
    EXPECT_EQ(expr_output_name(ok(Expr::truncate(ok(Expr::alias(ok(Expr::add(col("a"), li(1))), "z")), 5))), "z");
    EXPECT_EQ(expr_output_name(li(1)), std::nullopt);
    // One referenced column is not enough to name the result: arithmetic has no name even when its
    // other operand is a literal.
    EXPECT_EQ(expr_output_name(ok(Expr::add(col("a"), li(1)))), std::nullopt);
    // Unlike is_null above, this gives no name, so swapping one for the other can change whether a
    // column needs an alias.
    EXPECT_EQ(expr_output_name(ok(Expr::is_not_null(col("x")))), std::nullopt);
    EXPECT_EQ(expr_output_name(ok(Expr::corr(col("x"), col("y")))), std::nullopt);
    EXPECT_EQ(expr_output_name(ok(Expr::if_else(col("c"), col("a"), col("b")))), std::nullopt);
}

TEST(ExprWalks, ReferencedColumnsWindowsAndAggregates) {
    // The vector starts with an entry of its own, so each expectation also proves that the walk
    // appends to what the caller passed and does not clear it.
    auto refs = [](const Expr& e) {
        std::vector<std::string> out{"pre"};
        expr_referenced_columns(e, out);
        return out;
    };
    using V = std::vector<std::string>;
    // Repeats are kept: a + a reports "a" twice, and a caller that wants a set must remove
    // duplicates itself.
    EXPECT_EQ(refs(ok(Expr::add(col("a"), col("a")))), (V{"pre", "a", "a"}));
    // The order is part of the contract: condition first, then the two branches as they were
    // given.
    EXPECT_EQ(refs(ok(Expr::if_else(col("c"), col("t"), col("o")))), (V{"pre", "c", "t", "o"}));
    // The windowed expression comes before the partition keys, and within it the value comes
    // before the time column.
    EXPECT_EQ(refs(ok(Expr::over(ok(Expr::rolling_mean_by(col("v"), col("tm"), 5)), {col("k1"), col("k2")}))),
              (V{"pre", "v", "tm", "k1", "k2"}));
    EXPECT_EQ(refs(li(3)), (V{"pre"}));

    // The window is the right operand of an addition, so looking at the root alone would miss it.
    EXPECT_TRUE(expr_has_window(ok(Expr::add(li(1), ok(Expr::cum_sum(col("a")))))));
    // The over node counts as a window by itself, with a plain column inside and no keys.
    EXPECT_TRUE(expr_has_window(ok(Expr::over(col("a"), {}))));
    EXPECT_TRUE(expr_has_window(ok(Expr::rolling_sum_by(col("a"), col("t"), 1))));
    // Windows and aggregates are separate questions: sum is an aggregate and no window, and
    // cum_sum below is the reverse.
    EXPECT_FALSE(expr_has_window(ok(Expr::sum(col("a")))));

    EXPECT_TRUE(expr_has_agg(ok(Expr::if_else(col("c"), li(1), ok(Expr::max(col("a")))))));
    // The only aggregate sits in a partition key, so the search must visit the keys as well as the
    // expression being windowed.
    EXPECT_TRUE(expr_has_agg(ok(Expr::over(col("a"), {ok(Expr::corr(col("x"), col("y")))}))));
    EXPECT_FALSE(expr_has_agg(ok(Expr::cum_sum(col("a")))));

    // This lookup answers with a raw byte instead of an optional kind, hence the cast. A missing
    // name gives KIND_NONE, and matching is case sensitive, as the next check shows.
    EXPECT_EQ(schema_kind_of(S, "ts"), uint8_t(Kind::Timestamp));
    EXPECT_EQ(schema_kind_of(S, "TS"), KIND_NONE);
    // Duplicate names are possible in a schema, and the first entry decides: "a" is Int here, not
    // Str.
    Schema dup{{"a", Kind::Int}, {"a", Kind::Str}};
    EXPECT_EQ(schema_kind_of(dup, "a"), uint8_t(Kind::Int));
}

// What typing accepts, the kernel runs: every window function with edge
// parameters and every recode shape over one column of each kind either is
// refused by typing or is computed by its kernel, with the kind typing gave.
TEST(ExprKind, TypedWindowsAndRecodesRunInTheirKernels) {
    // Each column has three rows with a null in the middle, so an accepted function or recode has
    // to cope with a gap between values.
    const std::vector<std::pair<const char*, CellRef>> columns = {
        {"i", ints({1, std::nullopt, 3})},
        {"f", floats({1.5, std::nullopt, -2.0})},
        {"b", bools({true, std::nullopt, false})},
        {"s", strs({"a", std::nullopt, "b"})},
        {"d", ints({10, std::nullopt, 12}, Kind::Date)},
    };
    const double nan = std::nan("");
    // The offsets cover a negative shift, which typing refuses, a shift by nothing, and one longer
    // than the three rows.
    std::vector<WindowFn> fns = {WindowFn::shift(-1), WindowFn::shift(0), WindowFn::shift(5)};
    // This walks the enum by number, so it depends on the order of the codes. A function numbered
    // outside CumSum to ForwardFill is not exercised unless it is added separately.
    for (uint8_t c = WindowFn::CumSum; c <= WindowFn::ForwardFill; ++c) {
        const auto code = WindowFn::Code(c);
        if (WindowFn::is_rolling(code)) {
            // Size 0 is there to be refused, as in the typing table; size 2 is there to reach the
            // kernel.
            fns.push_back(WindowFn::rolling(code, 0, 0));
            fns.push_back(WindowFn::rolling(code, 2, 1));
        } else if (WindowFn::is_ewm(code)) {
            // Of these, 0.5 and 1.0 lie in the accepted range. The values 0.0, 1.5 and NaN should
            // stop at typing, and if one got through, the kernel would have to handle it.
            for (double a : {0.0, 0.5, 1.0, 1.5, nan}) fns.push_back(WindowFn::ewm(code, a));
        } else if (code == WindowFn::Rank) {
            // Average ranks type as Float and dense ranks as Int, so the pair covers both output
            // kinds.
            fns.push_back(WindowFn::rank(RankMethod::Average, false));
            fns.push_back(WindowFn::rank(RankMethod::Dense, true));
        } else if (code != WindowFn::Shift) {
            // Shift is excluded because it needs an offset and was listed above; the codes that
            // get here are built without parameters.
            fns.push_back(WindowFn::plain(code));
        }
    }
    using L = Literal;
    struct RecodeShape {
        const char* what;
        std::vector<LiteralPair> pairs;
        OptLiteral dflt;
    };
    // Each shape is tried on each column, including columns whose kind does not match its keys.
    // Typing is expected to filter out the combinations that cannot run.
    const std::vector<RecodeShape> recodes = {
        {"none", {}, OptLiteral{}},
        {"Str->Str", {{L::str("a"), L::str("z")}}, OptLiteral{}},
        {"Str->Int default Int", {{L::str("a"), L::int_(1)}}, OptLiteral{L::int_(0)}},
        {"Int->Int", {{L::int_(1), L::int_(7)}}, OptLiteral{}},
        {"Int->Str default Str", {{L::int_(1), L::str("one")}}, OptLiteral{L::str("other")}},
        {"Date->Date", {{L::date(10), L::date(99)}}, OptLiteral{}},
        {"Float->Float", {{L::float_(1.5), L::float_(2.5)}}, OptLiteral{}},
        {"default Int only", {}, OptLiteral{L::int_(4)}},
    };
    // Counts only combinations that passed typing and ran, for the check at the end.
    size_t ran = 0;
    for (const auto& [name, cell] : columns) {
        // The schema takes its kind from the cell itself, so typing and the kernel cannot be given
        // different kinds.
        const Schema schema{{name, cell->kind_enum()}};
        for (const WindowFn& fn : fns) {
            auto typed = schema::expr_kind(ok(Expr::window(col(name), fn)), schema);
            // Only one direction is tested: accepted means it runs. A refusal is skipped without
            // asking whether the kernel could have done the work.
            if (!typed) continue;
            auto out = scan_kernel(fn, cell);
            ASSERT_TRUE(out) << name << " window " << int(fn.code) << " n=" << fn.n << " size=" << fn.size
                             << " alpha=" << fn.alpha;
            EXPECT_EQ((*out)->kind_enum(), *typed) << name << " window " << int(fn.code);
            ++ran;
        }
        for (const RecodeShape& r : recodes) {
            auto typed = schema::expr_kind(ok(Expr::recode(col(name), r.pairs, r.dflt)), schema);
            if (!typed) continue;
            // Building the map can fail on its own, so a recode that typing accepted must pass
            // this step as well as the kernel.
            auto map = recode_map_new(r.pairs, r.dflt);
            ASSERT_TRUE(map) << name << " recode " << r.what;
            auto out = recode_kernel(cell, **map);
            ASSERT_TRUE(out) << name << " recode " << r.what;
            EXPECT_EQ((*out)->kind_enum(), *typed) << name << " recode " << r.what;
            ++ran;
        }
    }
    // Refusals are skipped silently, so without this floor a typing rule that refused everything
    // would let the test pass.
    EXPECT_GT(ran, 60u);
}

// The name index of wide schemas answers as a scan of the entries does,
// through every kind of change to the entries between lookups.
TEST(SchemaNameIndex, AgreesWithAScanThroughChanges) {
    // The plain model the index is held to: the first entry with the name wins, and a missing name
    // gives nullopt.
    auto scan = [](const Schema& s, std::string_view name) -> std::optional<size_t> {
        for (size_t i = 0; i < s.entries.size(); ++i)
            if (s.entries[i].name == name) return i;
        return std::nullopt;
    };
    // Runs the same names, present and missing, after each change. A fatal assertion inside this
    // lambda leaves only the lambda, so later steps still run and report under their own labels.
    auto check = [&](const Schema& s, const char* step) {
        for (int round = 0; round < 4; ++round)  // past the lookups that build the index
            for (const char* n : {"c0", "c7", "c63", "c99", "renamed", "added", "missing", "c31"}) {
                ASSERT_EQ(s.index_of(n), scan(s, n)) << step << " " << n;
                const SchemaEntry* e = s.find(n);
                ASSERT_EQ(e != nullptr, scan(s, n).has_value()) << step << " " << n;
                // Compares addresses, not contents: find must point into this very schema's
                // entries. A pointer left over from a copied or reallocated vector would fail even
                // if the name matched.
                if (e) ASSERT_EQ(e, &s.entries[*scan(s, n)]) << step << " " << n;
            }
    };
    Schema s;
    for (int i = 0; i < 100; ++i) s.push("c" + std::to_string(i), Kind::Int);
    check(s, "built");
    // The number of entries stays the same, so an index that watched only the size would go on
    // finding "c7" here.
    s.entries[7].name = "renamed";
    check(s, "renamed in place");
    // Removing "c3" moves everything behind it down by one: "c63" goes from position 63 to 62.
    s.entries.erase(s.entries.begin() + 3);
    check(s, "erased");
    s.entries.push_back(SchemaEntry{"added", Kind::Str});
    s.entries.push_back(SchemaEntry{"c0", Kind::Str});  // a repeat: the first entry wins
    check(s, "pushed");
    // Again no change in size: "c63" disappears and "c7" returns at position 62.
    for (auto& e : s.entries)
        if (e.name == "c63") e.name = "c7";
    check(s, "renamed through iteration");
    Schema copy = s;
    // Inserting at the front shifts every position and puts a second "c99" ahead of the old one,
    // so the answer for that name becomes 0 in the copy while the original keeps its own.
    copy.entries.insert(copy.entries.begin(), SchemaEntry{"c99", Kind::Bool});
    check(copy, "copied then inserted");
    check(s, "original after the copy changed");
    // The target has already answered lookups for its old entries, so assignment must not leave
    // those answers behind.
    s = copy;
    check(s, "assigned");
    Schema moved = std::move(copy);
    check(moved, "moved");
    // With no entries left, each lookup must come back empty instead of returning a remembered
    // position.
    s.entries.clear();
    check(s, "cleared");
}
