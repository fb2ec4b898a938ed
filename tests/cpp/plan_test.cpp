// Logical plans: sources and sharing, output schemas, the checked constructors
// and the group-by construction with its validation messages.
#include <gtest/gtest.h>

#include <stdexcept>

#include "alloc/cell.h"
#include "plan/explain.h"
#include "plan/plan.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// Takes a KernelResult so builder calls can nest without an ok at every call site. Both the build
// and the alias have to succeed here, so an error that a test expects must come from the plan
// constructor around it, not from the expression.
Expr as(KernelResult<Expr> e, const char* name) { return ok(Expr::alias(ok(std::move(e)), name)); }

// The schema goes in twice, as the scan's own schema and inside its source, and the two must
// agree. No projection is set, which is why the explain texts below end in "SCAN parquet cols=*".
Plan scan(Schema s) { return ok(Plan::scan(s, ScanSource{ScanSource::Parquet{"f.parquet", s}})); }

// A plan whose schema cannot be computed: a projection naming a missing column.
Plan broken() {
    Schema s{{"a", Kind::Int}};
    // The node is written by hand because Plan::make accepts it as it stands: the unknown column
    // "zz" goes unnoticed until something asks for the schema. That lets a test tell constructors
    // that compute an input's schema from those that do not.
    auto node = Plan::Scan{std::nullopt, s, std::vector<std::string>{"zz"}, ScanSource{ScanSource::Parquet{"p", s}},
                           std::nullopt};
    return ok(Plan::make(std::move(node)));
}

Schema schema_of(const Plan& p) { return ok(plan_schema(p)); }

// ASSERT_FALSE guards the error() call below, which needs a failed result. It returns from this
// helper alone, so the calling test carries on with its next check.
void expect_type(const KernelResult<Plan>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), KernelError::type());
}

// Checks the text twice, in the kernel error and after conversion to an engine error, because the
// conversion must turn a column error into a schema error without changing a word.
void expect_column_message(const KernelResult<Plan>& r, const std::string& message) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), KernelError::column(message));
    EXPECT_EQ(r.error().to_engine(), EngineError::schema(message));
}

}  // namespace

TEST(PlanSource, DisplayTextsAndCsvDefaults) {
    Schema s{{"a", Kind::Int}};
    EXPECT_EQ((ScanSource{ScanSource::Table{}}.display()), "table");
    EXPECT_EQ((ScanSource{ScanSource::Csv{"x", {}, s}}.display()), "csv");
    EXPECT_EQ((ScanSource{ScanSource::Native{"x", s}}.display()), "native");
    EXPECT_EQ((ScanSource{ScanSource::Parquet{"x", s}}.display()), "parquet");
    EXPECT_EQ((ScanSource{ScanSource::Dataset{"x", s, 3}}.display()), "dataset");
    // The null plan is fine here because the text is built from the id alone. The next case uses
    // the largest 64-bit value, which would print as -1 if the id were handled as signed.
    EXPECT_EQ((ScanSource{ScanSource::Shared{nullptr, 0}}.display()), "shared#0");
    EXPECT_EQ((ScanSource{ScanSource::Shared{nullptr, 18446744073709551615ull}}.display()),
              "shared#18446744073709551615");
    CsvOptions o;
    // 0x2C is the ASCII code of a comma.
    EXPECT_EQ(o.delimiter, 0x2C);
    EXPECT_TRUE(o.has_header);
    EXPECT_EQ(o.infer_rows, 1024u);
    EXPECT_TRUE(o.kind_overrides.empty());
}

TEST(PlanSource, CopiesShareTheTableCellAndTheSharedPlan) {
    CellRef table = directory_cell(Kind::Table, {}, 0, false);
    // A plain pointer reads the count without adding to it. It stays valid because the local
    // `table` holds a reference until the test ends.
    Cell* raw = table.get();
    Schema s{{"a", Kind::Int}};
    auto first = std::make_unique<Plan>(ok(Plan::scan(s, ScanSource{ScanSource::Table{table}})));
    // The two references are the local `table` and the one inside the scan's source. Filtering
    // copies *first along with its scan, giving 3, and copying the filtered plan copies that scan
    // again, giving 4. Both go at the end of the block, which brings the count back to 2.
    EXPECT_EQ(raw->refcount.load(), 2u);
    {
        Plan filtered = ok(Plan::filter(*first, ok(Expr::gt(col("a"), li(1)))));
        EXPECT_EQ(raw->refcount.load(), 3u);
        Plan copy = filtered;
        EXPECT_EQ(raw->refcount.load(), 4u);
    }
    EXPECT_EQ(raw->refcount.load(), 2u);
    EXPECT_EQ(first->as<Plan::Scan>()->source.as<ScanSource::Table>()->table.get(), raw);

    // This copies the plan, so the table cell gains a reference, but the Shared scans made next
    // point at this one object. The use count of 3 is `shared`, `over_shared` and `twice`. Had
    // copying a Shared scan copied the plan beneath it, the cell count after first.reset() would
    // be above 2.
    auto shared = std::make_shared<const Plan>(*first);
    Plan over_shared = ok(Plan::scan(s, ScanSource{ScanSource::Shared{shared, 7}}));
    Plan twice = over_shared;
    EXPECT_EQ(shared.use_count(), 3);
    first.reset();
    EXPECT_EQ(raw->refcount.load(), 2u);  // the shared plan still holds its scan
    // A shared plan is shown by its id on one line, and the explain text does not descend into it.
    EXPECT_EQ(explain_plan(twice), "SCAN shared#7 cols=*");
}

TEST(PlanSchema, ScanProjectionAndWithColumns) {
    Schema s{{"a", Kind::Int}, {"b", Kind::Str}, {"c", Kind::Float}};
    // Builds the Scan node directly so that a projection can be set. The output schema follows the
    // order of the projection, so {"b", "a"} over a, b, c gives b first.
    auto projected = [&](std::vector<std::string> cols) {
        return Plan::make(Plan::Scan{std::nullopt, s, std::move(cols), ScanSource{ScanSource::Native{"n", s}},
                                     std::nullopt});
    };
    EXPECT_EQ(schema_of(ok(projected({"b", "a"}))), (Schema{{"b", Kind::Str}, {"a", Kind::Int}}));
    EXPECT_FALSE(plan_schema(ok(projected({"z"}))).has_value());

    Schema ab{{"a", Kind::Int}, {"b", Kind::Float}};
    // A new column whose name exists replaces the old one in place and takes the new kind: b stays
    // second but turns from Float to Int. The new name c goes to the end.
    Plan w = ok(Plan::with_columns(scan(ab), {as(Expr::add(col("a"), li(1)), "b"), as(Expr::lt(col("a"), li(1)), "c")}));
    EXPECT_EQ(schema_of(w), (Schema{{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Bool}}));
    // Each expression sees only the input's columns.
    expect_type(Plan::with_columns(scan(ab), {as(Expr::add(col("a"), li(1)), "n"), as(Expr::neg(col("n")), "m")}));
    // Replacing an input column is allowed, but two expressions in one call may not both produce
    // the name a.
    expect_type(Plan::with_columns(scan(ab), {col("a"), ok(Expr::alias(col("b"), "a"))}));
    EXPECT_EQ(schema_of(ok(Plan::with_columns(scan(ab), {}))), ab);
}

TEST(PlanSchema, JoinNamesAndCollisions) {
    Schema l{{"id", Kind::Int}, {"v", Kind::Float}};
    Schema r{{"id", Kind::Int}, {"v", Kind::Str}, {"w", Kind::Int}};
    // The right key is dropped because the left id already carries it. The right v clashes with
    // the left v and becomes v_right, while w has no clash and keeps its name.
    Plan j = ok(Plan::join(scan(l), scan(r), {{"id", "id"}}, JoinKind::Inner));
    EXPECT_EQ(schema_of(j), (Schema{{"id", Kind::Int}, {"v", Kind::Float}, {"v_right", Kind::Str}, {"w", Kind::Int}}));
    // Each pair holds the output name first and the right input's own name second.
    EXPECT_EQ(join_right_output_names(l, r, join_right_key_set({{"id", "id"}})),
              (std::vector<NamePair>{{"v_right", "v"}, {"w", "w"}}));

    // The right v would be renamed to v_right, a name the right input already has. The join fails
    // instead of trying a further suffix.
    Schema clash{{"id", Kind::Int}, {"v", Kind::Str}, {"v_right", Kind::Int}};
    expect_type(Plan::join(scan(l), scan(clash), {{"id", "id"}}, JoinKind::Left));
    // Semi and anti keep only the left columns, so the same inputs succeed.
    for (JoinKind k : {JoinKind::Semi, JoinKind::Anti}) {
        Plan semi = ok(Plan::join(scan(l), scan(clash), {{"id", "id"}}, k));
        EXPECT_EQ(schema_of(semi), l);
        // Plan::make is used because it skips the key checks of Plan::join, which rejects a
        // missing right key even for a semi join, as shown below.
        Plan odd = ok(Plan::make(Plan::Join{{{"id", "id"}}, PlanBox(scan(l)), PlanBox(broken()), k}));
        EXPECT_EQ(schema_of(odd), l);  // the right input is not examined
    }
    expect_type(Plan::join(scan(l), scan(r), {}, JoinKind::Inner));
    expect_type(Plan::join(scan(l), scan(Schema{{"id", Kind::Str}}), {{"id", "id"}}, JoinKind::Inner));
    expect_type(Plan::join(scan(l), scan(r), {{"id", "nope"}}, JoinKind::Semi));
    expect_type(Plan::join(broken(), scan(r), {{"a", "id"}}, JoinKind::Inner));
}

TEST(PlanSchema, AsofJoins) {
    Schema l{{"t", Kind::Timestamp}, {"k", Kind::Str}, {"x", Kind::Float}};
    Schema r{{"t", Kind::Timestamp}, {"k", Kind::Str}, {"y", Kind::Float}};
    // Both the "on" column t and the "by" column k are left out of the right side's output, so y
    // is the one column it adds.
    Plan a = ok(Plan::join_asof_with(scan(l), scan(r), {"t", "t"}, {{"k", "k"}}, AsofStrategy::Backward, std::nullopt));
    EXPECT_EQ(schema_of(a), (Schema{{"t", Kind::Timestamp}, {"k", Kind::Str}, {"x", Kind::Float}, {"y", Kind::Float}}));

    // Joins a one-column schema with itself, so each case varies just the kind, the strategy and
    // the tolerance.
    auto asof = [](Kind k, AsofStrategy st, std::optional<int64_t> tol) {
        Schema s{{"on", k}};
        return Plan::join_asof_with(scan(s), scan(s), {"on", "on"}, {}, st, tol);
    };
    // Strings can be ordered, which is enough for a backward match, but nearest needs a distance
    // and is refused. In the cases below a tolerance works for Int and Timestamp but not for Float
    // or Date, and it must be above zero: 0 fails where 1 passes.
    EXPECT_TRUE(asof(Kind::Str, AsofStrategy::Backward, std::nullopt).has_value());
    expect_type(asof(Kind::Str, AsofStrategy::Nearest, std::nullopt));
    expect_type(asof(Kind::Float, AsofStrategy::Forward, 1));
    expect_type(asof(Kind::Timestamp, AsofStrategy::Backward, 0));
    EXPECT_TRUE(asof(Kind::Timestamp, AsofStrategy::Nearest, 1).has_value());
    EXPECT_TRUE(asof(Kind::Int, AsofStrategy::Backward, 5).has_value());
    expect_type(asof(Kind::Date, AsofStrategy::Backward, 5));
    expect_type(asof(Kind::Bool, AsofStrategy::Backward, std::nullopt));
    // By keys of any equal kind, Bool included; mismatched or missing by keys fail.
    Schema lb{{"t", Kind::Int}, {"flag", Kind::Bool}};
    EXPECT_TRUE(Plan::join_asof_with(scan(lb), scan(lb), {"t", "t"}, {{"flag", "flag"}}, AsofStrategy::Backward,
                                     std::nullopt)
                    .has_value());
    expect_type(Plan::join_asof_with(scan(lb), scan(Schema{{"t", Kind::Int}, {"flag", Kind::Int}}), {"t", "t"},
                                     {{"flag", "flag"}}, AsofStrategy::Backward, std::nullopt));
    expect_type(Plan::join_asof_with(scan(lb), scan(lb), {"t", "x"}, {}, AsofStrategy::Backward, std::nullopt));
}

TEST(PlanConstructors, SelectFilterSortSliceUnion) {
    Schema s{{"a", Kind::Int}, {"b", Kind::Str}};
    expect_type(Plan::select(scan(s), {col("a"), ok(Expr::alias(col("a"), "a"))}));
    expect_type(Plan::select(scan(s), {ok(Expr::add(col("a"), li(1)))}));  // no output name
    expect_type(Plan::select(scan(s), {ok(Expr::neg(col("b")))}));
    EXPECT_EQ(schema_of(ok(Plan::select(scan(s), {}))), Schema{});
    // An aggregate without an alias takes the name of its input column, so sum(a) comes out as a.
    EXPECT_EQ(schema_of(ok(Plan::select(scan(s), {col("b"), ok(Expr::sum(col("a")))}))),
              (Schema{{"b", Kind::Str}, {"a", Kind::Int}}));

    expect_type(Plan::filter(scan(s), col("a")));
    EXPECT_EQ(schema_of(ok(Plan::filter(scan(s), ok(Expr::gt(col("a"), li(0)))))), s);

    EXPECT_TRUE(Plan::sort(scan(s), {}).has_value());
    EXPECT_TRUE(Plan::sort(scan(s), {{"b", true}, {"b", false}}).has_value());
    expect_type(Plan::sort(scan(s), {{"c", false}}));

    expect_type(Plan::slice(broken(), 0, 1));
    // The offset is the largest 64-bit value, so offset plus length would wrap around. Building
    // the plan still succeeds and the schema is unchanged.
    EXPECT_EQ(schema_of(ok(Plan::slice(scan(s), 18446744073709551615ull, 5))), s);

    expect_type(Plan::union_({}));
    Plan one = ok(Plan::union_([&] {
        std::vector<Plan> v;
        v.push_back(scan(s));
        return v;
    }()));
    // A single input still gives a Union node and is not folded into the input itself.
    ASSERT_TRUE(one.is<Plan::Union>());
    EXPECT_EQ(one.as<Plan::Union>()->inputs.size(), 1u);
    EXPECT_EQ(schema_of(one), s);
    auto two = [&](Schema x, Schema y) {
        std::vector<Plan> v;
        v.push_back(scan(std::move(x)));
        v.push_back(scan(std::move(y)));
        return Plan::union_(std::move(v));
    };
    // Inputs must match in names, kinds, order and number of columns. Int is not widened to Float,
    // and the same columns in another order are refused.
    expect_type(two({{"a", Kind::Int}}, {{"a", Kind::Float}}));
    expect_type(two(s, {{"b", Kind::Str}, {"a", Kind::Int}}));
    expect_type(two(s, {{"a", Kind::Int}}));
    EXPECT_TRUE(two(s, s).has_value());
}

// ---------------------------------------------------------------- group-by

namespace {

const Schema KXY{{"k", Kind::Str}, {"x", Kind::Int}, {"y", Kind::Int}};

// The key is fixed to k, so a schema passed in place of KXY must have that column.
KernelResult<Plan> group(std::vector<Expr> aggs, Schema s = KXY) {
    return Plan::group_by(scan(std::move(s)), {col("k")}, std::move(aggs));
}

std::string nested_single(const char* debug) {
    return std::string("nested aggregate inside aggregate: ") + debug +
           " is itself (or contains) an aggregate, which group_by().agg(...) cannot evaluate -- an aggregate's "
           "input must be row-level";
}

std::string outside(const char* name) {
    return std::string("column '") + name +
           "' cannot be used outside an aggregate in group_by().agg(...) (only aggregate results, keys, and "
           "literals may combine there)";
}

std::string collides(const char* name) {
    return std::string("column '") + name +
           "' collides with a hidden aggregate name generated for this group_by().agg(...) call; rename the "
           "existing column before combining aggregates with arithmetic";
}

}  // namespace

TEST(GroupBy, DirectPathKeepsAggregatesAsGiven) {
    Plan keys_only = ok(group({}));
    ASSERT_TRUE(keys_only.is<Plan::GroupBy>());
    EXPECT_EQ(schema_of(keys_only), (Schema{{"k", Kind::Str}}));

    // The root stays a GroupBy, with no Select on top, because both expressions are aggregates
    // apart from an alias. The unaliased sum keeps the name x.
    Plan p = ok(group({ok(Expr::sum(col("x"))), as(Expr::mean(col("x")), "m")}));
    ASSERT_TRUE(p.is<Plan::GroupBy>());
    EXPECT_EQ(schema_of(p), (Schema{{"k", Kind::Str}, {"x", Kind::Int}, {"m", Kind::Float}}));

    expect_type(group({ok(Expr::corr(col("x"), col("y")))}));  // no output name
    EXPECT_TRUE(group({as(Expr::corr(col("x"), col("y")), "c")}).has_value());
    // A window inside an aggregate's input is row-level and accepted.
    EXPECT_TRUE(group({ok(Expr::sum(ok(Expr::cum_sum(col("x")))))}).has_value());
    expect_type(Plan::group_by(scan(KXY), {ok(Expr::add(col("x"), li(1)))}, {}));  // unnamed key
    expect_type(Plan::group_by(scan(KXY), {col("zz")}, {}));
}

TEST(GroupBy, RepeatedOutputNamesFailOnBothPaths) {
    // direct: a sum and a mean of x, both named x
    expect_type(group({ok(Expr::sum(col("x"))), ok(Expr::mean(col("x")))}));
    // direct: an aggregate named like the key
    expect_type(group({ok(Expr::count(col("k")))}));
    // lifting: the same clash next to a combined expression
    expect_type(group({ok(Expr::sum(col("x"))), ok(Expr::mean(col("x"))),
                       as(Expr::add(ok(Expr::sum(col("y"))), li(1)), "z")}));
}

TEST(GroupBy, LiftsAggregatesOutOfCombinedExpressions) {
    // s is a plain aggregate and keeps its name in the group-by. r combines two, so they move to
    // hidden columns 0 and 1 and a Select above computes the quotient, dropping the hidden
    // columns. The hidden sum(x) is added even though s already holds the same sum.
    Plan p = ok(group({as(Expr::sum(col("x")), "s"),
                       as(Expr::div(ok(Expr::sum(col("x"))), ok(Expr::count(col("y")))), "r")}));
    EXPECT_EQ(explain_plan(p),
              "SELECT [k, s, r = (__dv_agg_0 / __dv_agg_1)]\n"
              "  GROUPBY keys=[k] aggs=[s = sum(x), __dv_agg_0 = sum(x), __dv_agg_1 = count(y)]\n"
              "    SCAN parquet cols=*");
    EXPECT_EQ(schema_of(p), (Schema{{"k", Kind::Str}, {"s", Kind::Int}, {"r", Kind::Float}}));

    // Equal aggregates share one hidden column.
    Plan sq = ok(group({as(Expr::mul(ok(Expr::sum(col("x"))), ok(Expr::sum(col("x")))), "sq")}));
    EXPECT_EQ(explain_plan(sq),
              "SELECT [k, sq = (__dv_agg_0 * __dv_agg_0)]\n"
              "  GROUPBY keys=[k] aggs=[__dv_agg_0 = sum(x)]\n"
              "    SCAN parquet cols=*");

    // A literal with an alias gives a constant column; a key may be referenced.
    Plan lit = ok(group({as(KernelResult<Expr>(li(7)), "seven")}));
    EXPECT_EQ(schema_of(lit), (Schema{{"k", Kind::Str}, {"seven", Kind::Int}}));
    // x may stand beside an aggregate here because it is the key. With k as the key, the same use
    // of x is an error.
    Plan keyed = ok(Plan::group_by(scan(KXY), {col("x")}, {as(Expr::add(col("x"), ok(Expr::max(col("y")))), "z")}));
    EXPECT_EQ(schema_of(keyed), (Schema{{"x", Kind::Int}, {"z", Kind::Int}}));

    expect_type(group({ok(Expr::add(ok(Expr::sum(col("x"))), li(1)))}));  // combined without a name
    // Hidden numbers run on across expressions, so the min gets 1. abs(min(y)) needs no alias
    // since it inherits the name y, whereas a sum plus a literal has no name to inherit.
    Plan named = ok(group({as(Expr::add(ok(Expr::sum(col("x"))), li(1)), "z"), ok(Expr::abs(ok(Expr::min(col("y")))))}));
    EXPECT_EQ(explain_plan(named),
              "SELECT [k, z = (__dv_agg_0 + 1), y = abs(__dv_agg_1)]\n"
              "  GROUPBY keys=[k] aggs=[__dv_agg_0 = sum(x), __dv_agg_1 = min(y)]\n"
              "    SCAN parquet cols=*");
}

TEST(GroupBy, ValidationMessagesAreExact) {
    expect_column_message(group({ok(Expr::sum(ok(Expr::sum(col("x")))))}),
                          nested_single("Agg { op: Sum, inner: Col(\"x\") }"));
    // The message quotes the input of the outer aggregate, here the max, and not the whole
    // expression. For corr, which has two inputs, it lists both even though just one of them is an
    // aggregate.
    expect_column_message(group({as(Expr::add(ok(Expr::sum(ok(Expr::max(col("x"))))), li(1)), "z")}),
                          nested_single("Agg { op: Max, inner: Col(\"x\") }"));
    expect_column_message(
        group({as(Expr::corr(ok(Expr::sum(col("x"))), col("y")), "c")}),
        "nested aggregate inside aggregate: one of Agg { op: Sum, inner: Col(\"x\") }, Col(\"y\") is itself (or "
        "contains) an aggregate, which group_by().agg(...) cannot evaluate -- an aggregate's input must be "
        "row-level");
    expect_column_message(group({col("x")}), outside("x"));
    expect_column_message(group({as(Expr::add(col("x"), ok(Expr::sum(col("y")))), "z")}), outside("x"));
    // A window outside an aggregate gives a plain type error, not the column message, although a
    // window inside an aggregate's input is accepted.
    expect_type(group({as(Expr::add(ok(Expr::cum_sum(col("x"))), ok(Expr::sum(col("y")))), "z")}));

    Schema taken{{"k", Kind::Str}, {"x", Kind::Int}, {"__dv_agg_0", Kind::Int}};
    expect_column_message(group({as(Expr::add(ok(Expr::sum(col("x"))), li(1)), "z")}, taken), collides("__dv_agg_0"));
    // The same input schema passes here because two plain aggregates need no hidden column, so no
    // name is generated that could clash. The case after it shows that an alias chosen by the
    // caller clashes just as an input column does.
    EXPECT_TRUE(group({ok(Expr::sum(col("x"))), ok(Expr::sum(col("__dv_agg_0")))}, taken).has_value());
    expect_column_message(
        group({as(Expr::sum(col("y")), "__dv_agg_0"), as(Expr::add(ok(Expr::sum(col("x"))), li(1)), "z")}),
        collides("__dv_agg_0"));
}

TEST(LazyPlanState, KeepsPlanOrConvertedError) {
    LazyPlan good = LazyPlan::from(Plan::slice(scan(KXY), 0, 1));
    ASSERT_FALSE(good.is_error());
    EXPECT_TRUE(good.plan().is<Plan::Slice>());
    // A failed constructor result is kept in the LazyPlan as an engine error, with its text
    // intact, and can be read later or copied.
    LazyPlan bad = LazyPlan::from(group({col("x")}));
    ASSERT_TRUE(bad.is_error());
    EXPECT_EQ(bad.error(), EngineError::schema(outside("x")));
    LazyPlan typed = LazyPlan::from(Plan::union_({}));
    EXPECT_EQ(typed.error().display(), "type mismatch");
    LazyPlan copy = bad;
    EXPECT_EQ(copy.error(), bad.error());
}
