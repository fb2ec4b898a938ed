// Typing and the kernels agree: every membership and recode expression that
// types against a schema runs through the compiled program, and every one
// that the kernels refuse is refused by typing already.
#include <gtest/gtest.h>

#include "exec/eval_column.h"
#include "exec/program.h"
#include "plan/schema.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

// One column of three lanes, the middle one null, per kind.
CellRef column_of(Kind k) {
    // The temporal kinds go through the Int builder with their own kind, so their lanes are raw
    // counts. A kind without a case gives an empty ref.
    switch (k) {
        case Kind::Int: return ints({1, std::nullopt, 3});
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: return ints({19000, std::nullopt, 19001}, k);
        // Here, as for Bool and Str, the last lane is a valid zero-like value (-0.0, false, the
        // empty text) beside a null, so a result that mixed up the two would show.
        case Kind::Float: return floats({1.5, std::nullopt, -0.0});
        case Kind::Bool: return bools({true, std::nullopt, false});
        case Kind::Str: return strs({"a", std::nullopt, ""});
        default: return {};
    }
}

// What became of one expression: whether typing accepted it, whether it compiled and evaluated,
// and the column it gave. The result stays empty unless ran is true.
struct Outcome {
    bool typed;
    bool ran;
    CellRef result;
};

// Typing is asked on its own, apart from compiling, so that typed and ran can disagree. An
// expression that does not compile comes back with ran false and typing's own answer kept.
Outcome run(Kind k, const Expr& e) {
    Schema schema{{"x", k}};
    Outcome o{schema::expr_kind(e, schema).has_value(), false, {}};
    auto p = compile_program(e, schema);
    if (!p) return o;
    auto r = prog_eval(*p, {column_of(k)});
    o.ran = r.has_value();
    if (r) o.result = *r;
    return o;
}

const Kind KINDS[] = {Kind::Int, Kind::Float, Kind::Bool, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time};

TEST(TypingAgreesWithKernels, EmptyMembershipIsFalseOnValidLanesOfEveryKind) {
    for (Kind k : KINDS) {
        Outcome o = run(k, ok(Expr::is_in(col("x"), {})));
        ASSERT_TRUE(o.typed && o.ran) << kind_name(k);
        // No value belongs to an empty set, so the valid lanes give 0; the null lane stays null,
        // shown as -1, and does not become false.
        EXPECT_EQ(bool_ints(o.result), (std::vector<int>{0, -1, 0})) << kind_name(k);
    }
}

TEST(TypingAgreesWithKernels, EmptyRecodeKeepsEveryValue) {
    for (Kind k : KINDS) {
        // Without a default, a value that no pair matches passes through; with no pairs either,
        // that holds for the whole column.
        Outcome o = run(k, ok(Expr::recode(col("x"), {}, std::nullopt)));
        ASSERT_TRUE(o.typed && o.ran) << kind_name(k);
        // Kind and lane count are checked for each kind; the values themselves are compared below
        // for Str, Date and Float.
        EXPECT_EQ(o.result->kind_enum(), k);
        EXPECT_EQ(o.result->lanes, 3u);
    }
    EXPECT_EQ(strings_of(run(Kind::Str, ok(Expr::recode(col("x"), {}, std::nullopt))).result.get()),
              (std::vector<OS>{"a", std::nullopt, ""}));
    EXPECT_EQ(int_lanes(run(Kind::Date, ok(Expr::recode(col("x"), {}, std::nullopt))).result),
              (std::vector<OI>{19000, std::nullopt, 19001}));
    EXPECT_EQ(float_lanes(run(Kind::Float, ok(Expr::recode(col("x"), {}, std::nullopt))).result),
              (std::vector<OF>{1.5, std::nullopt, -0.0}));
}

TEST(TypingAgreesWithKernels, TemporalRecodeMapsRawCountsAndKeepsTheKind) {
    for (Kind k : {Kind::Date, Kind::Timestamp, Kind::Time}) {
        auto lit = [k](int64_t v) {
            return k == Kind::Date ? Literal::date(v) : k == Kind::Timestamp ? Literal::timestamp(v) : Literal::time(v);
        };
        // 19000 maps to 5, the null stays null, and 19001 matches no pair and passes through. The
        // literals must be of the column's own kind, hence the choice in lit.
        Outcome o = run(k, ok(Expr::recode(col("x"), {{lit(19000), lit(5)}}, std::nullopt)));
        ASSERT_TRUE(o.typed && o.ran) << kind_name(k);
        EXPECT_EQ(o.result->kind_enum(), k);
        EXPECT_EQ(int_lanes(o.result), (std::vector<OI>{5, std::nullopt, 19001}));
    }
}

// Whatever typing accepts runs and gives the typed kind; whatever the kernels
// refuse, typing refuses (typing may be stricter than a kernel).
TEST(TypingAgreesWithKernels, AcceptanceMatchesOverATableOfCases) {
    struct Case {
        const char* name;
        Kind kind;
        Expr e;
        bool typed;
    };
    // ok throws if the expression cannot be built, so the cases expected to be refused must still
    // build; the refusal has to come from typing.
    auto isin = [](std::vector<Literal> set) { return ok(Expr::is_in(col("x"), std::move(set))); };
    auto recode = [](std::vector<LiteralPair> pairs, OptLiteral def = std::nullopt) {
        return ok(Expr::recode(col("x"), std::move(pairs), std::move(def)));
    };
    const Literal i1 = Literal::int_(1), i2 = Literal::int_(2), sa = Literal::str("a"), sb = Literal::str("b");
    std::vector<Case> cases = {
        {"int in ints", Kind::Int, isin({i1, i2}), true},
        {"int in dates", Kind::Int, isin({Literal::date(1)}), false},
        {"int in null", Kind::Int, isin({Literal::null(Kind::Int)}), false},
        {"float in floats", Kind::Float, isin({Literal::float_(1.5)}), true},
        {"float in ints", Kind::Float, isin({i1}), false},
        {"bool in bools", Kind::Bool, isin({Literal::bool_(true)}), false},
        {"str in strs", Kind::Str, isin({sa}), true},
        {"str in ints", Kind::Str, isin({i1}), false},
        {"date in dates", Kind::Date, isin({Literal::date(19000)}), true},
        {"str to str", Kind::Str, recode({{sa, sb}}), true},
        {"str to int", Kind::Str, recode({{sa, i1}}, i2), false},
        {"int to int", Kind::Int, recode({{i1, i2}}), true},
        {"int to str with default", Kind::Int, recode({{i1, sa}}, sb), true},
        {"int to str without default", Kind::Int, recode({{i1, sa}}), false},
        {"int to float", Kind::Int, recode({{i1, Literal::float_(2.5)}}, Literal::float_(0.0)), false},
        {"int default only", Kind::Int, recode({}, i2), true},
        {"float to float", Kind::Float, recode({{Literal::float_(1.5), Literal::float_(2.5)}}), false},
        {"float default only", Kind::Float, recode({}, Literal::float_(2.5)), false},
        {"bool to bool", Kind::Bool, recode({{Literal::bool_(true), Literal::bool_(false)}}), false},
        {"null key", Kind::Int, recode({{Literal::null(Kind::Int), i2}}), false},
        {"null default", Kind::Int, recode({{i1, i2}}, Literal::null(Kind::Int)), false},
        {"date to date", Kind::Date, recode({{Literal::date(19000), Literal::date(1)}}), true},
        {"date default only", Kind::Date, recode({}, Literal::date(1)), true},
        {"date to int with default", Kind::Date, recode({{Literal::date(19000), i1}}, i2), false},
        {"date with int keys", Kind::Date, recode({{i1, i2}}), false},
    };
    for (auto& c : cases) {
        Outcome o = run(c.kind, c.e);
        EXPECT_EQ(o.typed, c.typed) << c.name;
        // A refused case ends here without looking at ran, since typing may be stricter than the
        // kernels. An accepted one must run.
        if (!o.typed) continue;
        ASSERT_TRUE(o.ran) << c.name;
        // Typing is asked again for its kind, so the evaluated column is held to what typing
        // promised and not to a kind listed in the table.
        EXPECT_EQ(o.result->kind_enum(), *schema::expr_kind(c.e, Schema{{"x", c.kind}})) << c.name;
    }
}

}  // namespace
}  // namespace dravik
