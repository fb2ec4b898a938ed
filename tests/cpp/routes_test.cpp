// The driver's special routes: when the resident top-k route takes a plan and
// what its first pass reads, top-k after a group-by skipping the sort
// segment, and the match-count route's answers, its declines and its
// parallel counting against the serial count.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "io/native/reader.h"
#include "io/native/writer.h"
#include "kernels/table.h"
#include "native_tmpdir.h"
#include "pipeline/mod/driver.h"
#include "pipeline/mod/matchcount.h"
#include "pipeline/mod/resident.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::OF;
using test_util::OI;
using test_util::OS;
using test_util::ok;

// Row i holds i * mul, reduced modulo mod unless mod is 0. iota(5000, 7919, 5003) starts 0, 2916,
// 829. It has no repeats, because 7919 and 5003 share no factor and there are fewer rows than
// 5003, so sorting it has exactly one right answer.
CellRef iota(uint64_t n, int64_t mul = 1, int64_t mod = 0) {
    std::vector<OI> v;
    for (uint64_t i = 0; i < n; ++i) v.push_back(mod ? int64_t(i) * mul % mod : int64_t(i) * mul);
    return test_util::ints(v);
}

Schema int_schema(const std::vector<std::string>& names) {
    Schema s;
    for (const auto& n : names) s.push(n, Kind::Int);
    return s;
}

// Builds a plan that scans an in-memory table of integer columns and has no stages yet. Names and
// columns pair up by position.
PhysPlan table_plan(const std::vector<std::string>& names, std::vector<CellRef> cols) {
    PhysPlan p;
    p.source.kind.v = SourceKind::Table{ok(table_from_columns(names, std::move(cols)))};
    p.source.columns = names;
    p.schema = int_schema(names);
    return p;
}

// Adds a sort followed by a slice, the shape that the resident route looks for. The answer is the
// sorted rows from offset up to, but not including, offset + len.
PhysPlan sorted_head(PhysPlan p, std::vector<SortKey> keys, uint64_t offset, uint64_t len) {
    p.stages.push_back(Stage{Stage::Sort{std::move(keys)}});
    p.stages.push_back(Stage{Stage::Slice{offset, len}});
    return p;
}

TEST(ResidentRoute, TakesSmallSlicesOverWideResidentTables) {
    const std::vector<std::string> names{"a", "b", "c"};
    auto plan = [&](uint64_t offset, uint64_t len, std::vector<SortKey> keys) {
        return sorted_head(table_plan(names, {iota(5000, 7919, 5003), iota(5000), iota(5000, 3)}), std::move(keys),
                           offset, len);
    };
    // The end of the slice sits on the two sides of the limit: 100 + 156 = 256 is taken, and 100 +
    // 157 = 257 is declined.
    EXPECT_TRUE(resident_topk_pass(plan(100, 156, {{"a", false}})).has_value());
    EXPECT_FALSE(resident_topk_pass(plan(100, 157, {{"a", false}})).has_value());
    // Each of the remaining plans has a small enough slice and is declined for another reason: a
    // second sort key, a key the table does not have, and a row limit on the source.
    EXPECT_FALSE(resident_topk_pass(plan(0, 10, {{"a", false}, {"b", true}})).has_value());
    EXPECT_FALSE(resident_topk_pass(plan(0, 10, {{"zz", false}})).has_value());
    PhysPlan limited = plan(0, 10, {{"a", false}});
    limited.source.limit = 3;
    EXPECT_FALSE(resident_topk_pass(limited).has_value());

    // The route's answer equals the general sort: every column of the winners in order.
    QueryCtx ctx;
    auto answered = resident_topk_route(plan(3, 5, {{"a", true}}), ctx, 4);
    // The outer optional says whether the route took the plan; the value inside it is the answer
    // or an error.
    ASSERT_TRUE(answered.has_value());
    PipelineOutput out = ok(std::move(*answered));
    EXPECT_EQ(out.names, names);
    std::vector<OI> want = test_util::int_lanes(iota(5000, 7919, 5003));
    // The values are read without a null check, which holds because iota makes no nulls. Offset 3
    // and length 5 then select places 3 to 7 of the descending order.
    std::sort(want.begin(), want.end(), [](OI x, OI y) { return *x > *y; });
    const std::vector<OI> a = test_util::int_lanes(out.columns[0]);
    EXPECT_EQ(a, std::vector<OI>(want.begin() + 3, want.begin() + 8));
    const std::vector<OI> b = test_util::int_lanes(out.columns[1]), c = test_util::int_lanes(out.columns[2]);
    // Column b is the row number, so a and c can both be worked out from it. Row 1, for example,
    // must give a = 2916, b = 1 and c = 3. Values fetched from the wrong row would break one of
    // the two equations even if the keys themselves were right.
    for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(*b[i] * 7919 % 5003, *a[i]);
        EXPECT_EQ(*c[i], *b[i] * 3);
    }
}

// Over a native table read whole, the route reads the key column for every
// row and fetches the other columns for the winners alone; a column that
// left the table since planning fails with the reader's error.
TEST(ResidentRoute, NativeTablesFetchTheWinnersRows) {
    native_test::TmpDir tmp;
    const std::string path = tmp.file("t");
    const std::vector<std::string> names{"a", "b", "c"};
    CellRef table = ok(table_from_columns(names, {iota(5000, 7919, 5003), iota(5000), iota(5000, 3)}));
    ASSERT_TRUE(write_table_dir(table.get(), path));
    PhysPlan p;
    // The empty first field means no row range, so the table is read whole, which the route
    // requires of a native source.
    p.source.kind.v = SourceKind::Native{std::nullopt, path, int_schema(names)};
    p.source.columns = names;
    p.schema = int_schema(names);
    p = sorted_head(std::move(p), {{"a", true}}, 3, 5);
    ASSERT_TRUE(resident_topk_pass(p).has_value());
    // The in-memory table only serves to build the plan; its source is replaced on the next line.
    // What makes the route decline is the presence of a range.
    PhysPlan ranged = sorted_head(table_plan(names, {iota(10), iota(10), iota(10)}), {{"a", true}}, 3, 5);
    ranged.source.kind.v = SourceKind::Native{SourceKind::NativeRange{0, 10}, path, int_schema(names)};
    EXPECT_FALSE(resident_topk_pass(ranged).has_value());
    QueryCtx ctx;
    auto answered = resident_topk_route(p, ctx, 4);
    ASSERT_TRUE(answered.has_value());
    PipelineOutput out = ok(std::move(*answered));
    EXPECT_EQ(out.names, names);
    std::vector<OI> want = test_util::int_lanes(iota(5000, 7919, 5003));
    std::sort(want.begin(), want.end(), [](OI x, OI y) { return *x > *y; });
    const std::vector<OI> a = test_util::int_lanes(out.columns[0]);
    EXPECT_EQ(a, std::vector<OI>(want.begin() + 3, want.begin() + 8));
    const std::vector<OI> b = test_util::int_lanes(out.columns[1]), c = test_util::int_lanes(out.columns[2]);
    for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_EQ(*b[i] * 7919 % 5003, *a[i]);
        EXPECT_EQ(*c[i], *b[i] * 3);
    }
    // Writes a table without c over the same path, while plan p still names c. The sort key a is
    // still there, so the plan looks as good as before and the loss must show when the columns are
    // read.
    CellRef without_c = ok(table_from_columns(std::vector<std::string>{"a", "b"}, {iota(5000, 7919, 5003), iota(5000)}));
    ASSERT_TRUE(write_table_dir(without_c.get(), path));
    QueryCtx again;
    auto gone = resident_topk_route(p, again, 4);
    // The route must still take the plan and return the error inside, rather than decline and
    // leave the plan to another route.
    ASSERT_TRUE(gone.has_value());
    ASSERT_FALSE(*gone);
    EXPECT_EQ(gone->error().display(), "format error: column c is gone from the table");
}

// Every lane of an answer as text, column by column, for comparing routes.
std::vector<std::vector<std::string>> answer_text(const PipelineOutput& out) {
    // Gives one list of texts per output column, with nulls as "null", so that answers with
    // columns of different kinds can be compared with a single ==.
    std::vector<std::vector<std::string>> cols;
    for (const CellRef& c : out.columns) {
        std::vector<std::string> lanes;
        auto put = [&](const auto& v) {
            for (const auto& x : v) lanes.push_back(x ? (std::ostringstream() << *x).str() : "null");
        };
        switch (c->kind_enum()) {
            case Kind::Float: put(test_util::float_lanes(c)); break;
            case Kind::Str: put(test_util::strings_of(c.get())); break;
            // Every kind but Float and Str is read as integers here, which fits the schemas in
            // these tests.
            default: put(test_util::int_lanes(c)); break;
        }
        cols.push_back(std::move(lanes));
    }
    return cols;
}

// A small slice of a sort over a million-row native table: the route reads
// the key and predicate columns whole and then only the records holding the
// winners from the other column files, at the answers of the resident table
// and of the general route (taken by the same scan with a whole-table row
// range, which the route declines), at one and eight workers.
TEST(ResidentRoute, NativeRowFetchReadsOnlyTheWinnersRecords) {
    constexpr uint64_t N = 1'000'000;
    const std::vector<std::string> names{"k", "i", "f", "s", "g"};
    std::vector<OI> k, i, g;
    std::vector<OF> f;
    std::vector<OS> s;
    for (uint64_t r = 0; r < N; ++r) {
        // 7919 is invertible modulo the prime 1000003: the keys are distinct.
        k.push_back(r % 9973 == 0 ? std::nullopt : OI(int64_t(r * 7919 % 1000003)));
        i.push_back(int64_t(r));
        f.push_back(double(r) * 0.5);
        // 31 and 100000 share no factor, so each of the 100,000 different strings occurs ten
        // times.
        s.push_back("row-" + std::to_string(r * 31 % 100000));
        g.push_back(int64_t(r % 1000));
    }
    const std::vector<CellRef> cols{test_util::ints(k), test_util::ints(i), test_util::floats(f), test_util::strs(s),
                                    test_util::ints(g)};
    native_test::TmpDir tmp;
    const std::string path = tmp.file("t");
    ASSERT_TRUE(write_table_dir(ok(table_from_columns(names, cols)).get(), path));
    // The size of all the table's files together, against which the bytes read by the top-10 case
    // are measured below.
    uint64_t file_bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(path)) file_bytes += e.file_size();
    Schema schema;
    schema.push("k", Kind::Int);
    schema.push("i", Kind::Int);
    schema.push("f", Kind::Float);
    schema.push("s", Kind::Str);
    schema.push("g", Kind::Int);

    struct Case {
        std::vector<SortKey> keys;
        uint64_t offset, len;
        bool filtered;
        // Counts the key column plus the predicate column g when the plan is filtered: k alone in
        // the first case, k and g in the second, f and g in the third.
        uint64_t whole_columns;  // columns the first pass reads whole
    };
    const Case cases[] = {
        {{{"k", true}}, 0, 10, false, 1},
        {{{"k", false}}, 100, 156, true, 2},
        {{{"f", true}}, 5, 20, true, 2},
    };
    for (const Case& c : cases) {
        // Builds the same filter, sort and slice over whichever source it is given, so any
        // difference between the answers comes from the route and not from the plan. The filter g
        // < 300 keeps 300,000 rows, far more than any slice here needs.
        auto plan_over = [&](SourceKind kind) {
            PhysPlan p;
            p.source.kind = std::move(kind);
            p.source.columns = names;
            p.schema = schema;
            if (c.filtered)
                p.source.conjuncts.push_back(ok(compile_program(
                    ok(Expr::cmp(CmpOp::Lt, Expr::col("g"), test_util::li(300))), schema)));
            return sorted_head(std::move(p), c.keys, c.offset, c.len);
        };
        SourceKind native, ranged, resident;
        native.v = SourceKind::Native{std::nullopt, path, schema};
        ranged.v = SourceKind::Native{SourceKind::NativeRange{0, N}, path, schema};
        resident.v = SourceKind::Table{ok(table_from_columns(names, cols))};
        const PhysPlan taken = plan_over(std::move(native)), declined = plan_over(std::move(ranged)),
                       in_memory = plan_over(std::move(resident));
        ASSERT_TRUE(resident_topk_pass(taken).has_value());
        ASSERT_FALSE(resident_topk_pass(declined).has_value());
        for (uint64_t workers : {1, 8}) {
            SCOPED_TRACE(testing::Message() << "offset " << c.offset << " workers " << workers);
            test_util::WorkersGuard guard(workers);
            QueryCtx c1, c2, c3;
            // Columns left in the caches by an earlier run would not be opened again, and the
            // counts below would come out too low.
            native_caches_clear();
            // The counters keep running across queries, so only differences are used. The two
            // readings enclose the first run alone, before the general route reads the same files.
            const NativeReadCounts before = native_read_counts();
            const auto got = answer_text(ok(run_pipeline(taken, c1)));
            const NativeReadCounts after = native_read_counts();
            const auto general = answer_text(ok(run_pipeline(declined, c2)));
            const auto want = answer_text(ok(run_pipeline(in_memory, c3)));
            ASSERT_EQ(got.size(), names.size());
            EXPECT_EQ(got[0].size(), c.len);
            EXPECT_EQ(got, want);
            EXPECT_EQ(got, general);
            // Only the key and predicate columns are opened whole; every output
            // column is then read in at most one record per winner.
            EXPECT_EQ(after.whole_opens - before.whole_opens, c.whole_columns);
            // With five output columns and ten winners the count must lie between 5 and 50. The
            // lower bound means every column was fetched from at least one record; the upper one
            // is reached when no two winners share a record.
            const uint64_t fetched = after.fetched_records - before.fetched_records;
            EXPECT_GE(fetched, names.size());
            EXPECT_LE(fetched, names.size() * c.len);
            // A top-10 parses under a twentieth of the table's bytes from the
            // other columns' records, and with the key column and the text
            // column's dictionary (decoded whole) under a third of them.
            const uint64_t records = after.fetched_bytes - before.fetched_bytes;
            // Adds up everything the route read: columns opened whole, records fetched for the
            // winners, and dictionaries.
            const uint64_t read = after.whole_bytes - before.whole_bytes + records + after.dict_bytes - before.dict_bytes;
            // The byte limits are written as products to avoid integer division. They apply to the
            // top-10 case only, as the other slices fetch more rows and also read the predicate
            // column whole.
            if (c.len == 10) {
                EXPECT_LT(records * 20, file_bytes);
                EXPECT_LT(read * 3, file_bytes);
            }
        }
    }
}

TEST(ResidentRoute, TheFirstPassReadsPredicateAndKeyColumnsOnly) {
    std::vector<std::string> names;
    std::vector<CellRef> cols;
    for (int i = 0; i < 7; ++i) {
        names.push_back("c" + std::to_string(i));
        // Column ci holds (i + 1) times the row number, so c0 is the row number itself, c2 is
        // three times it and c5 six times.
        cols.push_back(iota(3000, i + 1));
    }
    PhysPlan p = sorted_head(table_plan(names, cols), {{"c2", false}}, 0, 10);
    p.source.conjuncts.push_back(
        ok(compile_program(ok(Expr::cmp(CmpOp::Gt, Expr::col("c5"), test_util::li(600))), int_schema(names))));
    auto pass = resident_topk_pass(p);
    ASSERT_TRUE(pass.has_value());
    // These are positions in the source: 2 for the sort key and 5 for the predicate. The other
    // five columns must stay out of the first pass.
    EXPECT_EQ(pass->needed, (std::vector<uint64_t>{2, 5}));
    EXPECT_EQ(pass->needed_names, (std::vector<std::string>{"c2", "c5"}));
    ASSERT_EQ(pass->conjuncts.size(), 1u);
    bool reads_position_1 = false;
    // The predicate was compiled against all seven columns, where c5 has index 5. The first pass
    // has only c2 and c5, so the instruction must now read index 1; the old index would point past
    // the two columns. The flag keeps the result of the last column read, which is enough because
    // this predicate reads a single column.
    for (const Instr& in : pass->conjuncts[0].instrs)
        if (const auto* col = in.as<Instr::Col>()) reads_position_1 = col->index == 1;
    EXPECT_TRUE(reads_position_1);
    QueryCtx ctx;
    PipelineOutput out = ok(run_pipeline(p, ctx));
    // c5 = 6i > 600 keeps i > 100; the ten smallest c2 = 3i are i = 101..110.
    const std::vector<OI> c0 = test_util::int_lanes(out.columns[0]);
    ASSERT_EQ(c0.size(), 10u);
    // c0 is neither key nor predicate, so right values here also show that the columns left out of
    // the first pass were filled in for the winners.
    for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(c0[i], 101 + i);
}

TEST(TopkAfterGroup, ASmallSortedHeadOfAGroupBySkipsTheSortSegment) {
    // Row i has k = i mod 97 and v = i, which gives 97 groups.
    PhysPlan p = table_plan({"k", "v"}, {iota(10000, 1, 97), iota(10000)});
    Schema s = int_schema({"k", "v"});
    p.stages.push_back(Stage{Stage::GroupAgg{{{"k", ok(compile_program(Expr::col("k"), s))}},
                                             {AggSpec{AggFn{AggFn::Sum}, "t", ok(compile_program(Expr::col("v"), s)),
                                                      std::nullopt, Kind::Int}}}});
    p = sorted_head(std::move(p), {{"t", true}}, 0, 10);
    // The grouping replaces the columns k and v with k and t, so the plan's output schema has to
    // be changed to match.
    p.schema = int_schema({"k", "t"});
    QueryCtx ctx;
    PipelineOutput out = ok(run_pipeline(p, ctx));
    // Group k holds v = k, k + 97, ...: the sums fall with k after the first (10000 mod 97 = 9) keys.
    EXPECT_EQ(test_util::int_lanes(out.columns[0]), (std::vector<OI>{8, 7, 6, 5, 4, 3, 2, 1, 0, 96}));
    EXPECT_EQ(ctx.stage.load(), 0u);  // the sort segment never started
}

// ---- match count ----

PhysPlan left_join_count(const PhysPlan& left, const PhysPlan& right, JoinKind kind = JoinKind::Left,
                         AggFn::Code code = AggFn::Count) {
    // Joins the two tables on k, groups by k and aggregates c into n. Both sides are rebuilt from
    // their table, columns and schema, so the caller can use its plans again, but stages on them
    // are not carried over. Each side must be an in-memory table, or std::get throws.
    PhysPlan p;
    SourceKind::Join j;
    j.on = {{"k", "k"}};
    j.left = std::make_unique<PhysPlan>();
    j.left->source.kind.v = SourceKind::Table{std::get<SourceKind::Table>(left.source.kind.v).table};
    j.left->source.columns = left.source.columns;
    j.left->schema = left.schema;
    j.right = std::make_unique<PhysPlan>();
    j.right->source.kind.v = SourceKind::Table{std::get<SourceKind::Table>(right.source.kind.v).table};
    j.right->source.columns = right.source.columns;
    j.right->schema = right.schema;
    j.kind = kind;
    p.source.kind.v = std::move(j);
    // The joined row has the key once, followed by the left side's a and the right side's c.
    p.source.columns = {"k", "a", "c"};
    Schema s = int_schema({"k", "a", "c"});
    p.stages.push_back(Stage{Stage::GroupAgg{{{"k", ok(compile_program(Expr::col("k"), s))}},
                                             {AggSpec{AggFn{code}, "n", ok(compile_program(Expr::col("c"), s)),
                                                      std::nullopt, Kind::Int}}}});
    p.schema = int_schema({"k", "n"});
    return p;
}

// Sorts the groups so that the comparison does not depend on the order in which the route emits
// them. An empty optional sorts before any value, so the null key comes first.
std::vector<std::pair<OI, OI>> sorted_pairs(const PipelineOutput& out) {
    std::vector<std::pair<OI, OI>> rows;
    auto k = test_util::int_lanes(out.columns[0]), n = test_util::int_lanes(out.columns[1]);
    for (size_t i = 0; i < k.size(); ++i) rows.emplace_back(k[i], n[i]);
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST(MatchCountRoute, CountsRightMatchesPerLeftKey) {
    const PhysPlan left = table_plan({"k", "a"}, {test_util::ints({10, 10, 11, std::nullopt}), iota(4)});
    // The three lists of right keys cover keys close together, keys spread over a trillion values,
    // and nulls only. The last one must not match the left side's null key, whose count stays 0.
    for (std::vector<OI> keys : {std::vector<OI>{10, 10, 12}, std::vector<OI>{0, 1000000000000, 12},
                                 std::vector<OI>{std::nullopt, std::nullopt, std::nullopt}}) {
        const PhysPlan right = table_plan({"k", "c"}, {test_util::ints(keys), test_util::ints({1, std::nullopt, 3})});
        QueryCtx ctx;
        OpUsage usage;
        auto r = match_count_route(left_join_count(left, right), ctx, usage);
        ASSERT_TRUE(r.has_value());
        PipelineOutput out = ok(std::move(*r));
        EXPECT_EQ(out.names, (std::vector<std::string>{"k", "n"}));
        // Key 10 is on two left rows and two right rows, but one of those right rows has a null c,
        // which is not counted. That gives 2 * 1 = 2 and not 4.
        const int64_t at_10 = keys[0] == OI(10) ? 2 : 0;
        EXPECT_EQ(sorted_pairs(out),
                  (std::vector<std::pair<OI, OI>>{{std::nullopt, 0}, {10, at_10}, {11, 0}}));
    }
    // Declined before anything runs.
    const PhysPlan right = table_plan({"k", "c"}, {test_util::ints({10}), test_util::ints({1})});
    QueryCtx ctx;
    OpUsage usage;
    // Each plan differs from the accepted one in a single point: an inner join, a sum in place of
    // the count, and a second pair of join keys.
    EXPECT_FALSE(match_count_route(left_join_count(left, right, JoinKind::Inner), ctx, usage).has_value());
    EXPECT_FALSE(match_count_route(left_join_count(left, right, JoinKind::Left, AggFn::Sum), ctx, usage).has_value());
    PhysPlan two_keys = left_join_count(left, right);
    std::get<SourceKind::Join>(two_keys.source.kind.v).on.push_back({"a", "c"});
    EXPECT_FALSE(match_count_route(two_keys, ctx, usage).has_value());
    // All three calls used the same context, so this one check shows that none of them processed a
    // block.
    EXPECT_EQ(ctx.blocks_done.load(), 0u);
}

TEST(MatchCounts, ParallelDenseCountingEqualsTheSerialCount) {
    // The seed is fixed, so every run counts the same rows.
    std::mt19937_64 rng(5);
    // Enough rows to pass the threshold for counting in parallel.
    const uint64_t n = MATCH_PARALLEL_ROWS + 12345;
    std::vector<int64_t> keys(n);
    std::vector<uint8_t> valid(n), counted(n);
    for (uint64_t i = 0; i < n; ++i) {
        // Keys run from -1000 to 298999, exactly the bounds passed to the dense builds below.
        // About a tenth of the keys are null, and about a seventh of the rows are marked as not
        // counted.
        keys[i] = int64_t(rng() % 300000) - 1000;
        valid[i] = rng() % 10 != 0;
        counted[i] = rng() % 7 != 0;
    }
    const MatchCounts one = match_counts_build(keys, valid, counted, -1000, 298999, 1);
    const MatchCounts many = match_counts_build(keys, valid, counted, -1000, 298999, 8);
    ASSERT_TRUE(one.dense && many.dense);
    // Compares every slot, so a count lost or doubled between workers shows up whichever key it
    // belongs to.
    EXPECT_EQ(one.slots, many.slots);
    // Same rows, but with bounds spanning all of int64, far too wide for one slot per key. The
    // table must then be sparse and still give the same count for each key sampled.
    const MatchCounts sparse = match_counts_build(keys, valid, counted, INT64_MIN, INT64_MAX, 8);
    EXPECT_FALSE(sparse.dense);
    for (int64_t k = -1000; k < 299000; k += 997) EXPECT_EQ(sparse.at(k), one.at(k)) << k;
    // The key lies below the dense table's lower bound, so the lookup must answer 0 and not use it
    // as a slot index.
    EXPECT_EQ(one.at(-5000), 0u);
}

}  // namespace
}  // namespace dravik
