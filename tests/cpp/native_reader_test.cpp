// Readers of native tables: the column cache, requested columns checked
// against the plan's kinds, and row fetches that parse only needed records.
#include <gtest/gtest.h>

#include "builder/builder.h"

#include <filesystem>
#include "decode/decode.h"
#include "io/native/reader.h"
#include "io/native/writer.h"
#include "kernels/table.h"
#include "native_tmpdir.h"

using namespace dravik;
using namespace dravik::native_test;

namespace {

// Lane i of the first column holds base + i, and "s" holds "even" or "odd" by the parity of i, so
// a test can work out any expected row from its number alone. With base 100, row 4999 is 5099 and
// "odd".
CellRef int_table(std::string name, uint64_t n, int64_t base) {
    IntBuilder b = int_builder_new(Kind::Int);
    for (uint64_t i = 0; i < n; ++i) int_builder_push(b, base + int64_t(i));
    StrBuilder s = str_builder_new();
    for (uint64_t i = 0; i < n; ++i) str_builder_push(s, i % 2 ? "odd" : "even");
    auto t = table_from_columns(std::vector<std::string>{name, "s"},
                                {int_builder_finish(std::move(b)), str_builder_finish(std::move(s))});
    return std::move(*t);
}

}  // namespace

TEST(NativeReader, CachedColumnsAndKindChecks) {
    TmpDir tmp;
    std::string dir = tmp.file("t");
    CellRef t = int_table("x", 5000, 10);
    ASSERT_TRUE(write_table_dir(t.get(), dir).has_value());
    CellRef a = *read_native_table(dir);
    CellRef b = *read_native_table(dir);
    // Columns start at child 1; an empty request, at the end of this test, leaves exactly one
    // child. The comparison is of cell addresses, so two equal cells read separately would fail
    // it.
    EXPECT_EQ(a->children()[1], b->children()[1]) << "an unchanged file is read once";

    // The request names the columns in the opposite of their stored order. The result follows the
    // request, which moves x from child 1 to child 2, yet it must still be the very cell the full
    // read returned.
    std::vector<RequestedColumn> req{{"s", Kind::Str}, {"x", Kind::Int}};
    CellRef c = *read_native_columns(dir, req);
    EXPECT_EQ(table_column_names(c.get()), (std::vector<std::string>{"s", "x"}));
    EXPECT_EQ(c->children()[2], a->children()[1]);

    // A rewrite under a plan that expected other columns.
    CellRef t2 = int_table("y", 10, 0);
    // The directory now holds y and s. Column s is still there with its old kind, so x is the
    // column the error has to name.
    ASSERT_TRUE(write_table_dir(t2.get(), dir).has_value());
    auto gone = read_native_columns(dir, req);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().display(), "format error: column x is gone from the table");
    // Column s still exists as Str, so this request gets past the lookup by name and fails on the
    // kind alone.
    std::vector<RequestedColumn> wrong{{"s", Kind::Int}};
    EXPECT_EQ(read_native_columns(dir, wrong).error().display(),
              "format error: column s changed kind since the plan was built");
    // Child 2 is s in both tables. The first table is still held by a, so its cell cannot be freed
    // and its address reused, which is what makes the inequality below meaningful.
    CellRef d = *read_native_table(dir);
    EXPECT_NE(d->children()[2], a->children()[2]) << "a replaced file is read anew";
    EXPECT_EQ(read_native_columns(dir, {}).value()->children().size(), 1u);
}

TEST(NativeReader, RowFetchParsesOnlyNeededRecords) {
    TmpDir tmp;
    std::string dir = tmp.file("t");
    CellRef t = int_table("x", 5000, 100);
    ASSERT_TRUE(write_table_dir(t.get(), dir).has_value());
    std::vector<RequestedColumn> req{{"x", Kind::Int}, {"s", Kind::Str}};
    // The rows are unsorted and row 5 appears twice. The result keeps this order and the repeat:
    // with base 100 the x lanes are 105, 101, 105, 5099 and 2148.
    std::vector<uint64_t> rows{5, 1, 5, 4999, 2048};
    auto got = scan_native_columns(dir, req, rows);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // The scan returns bare columns in request order and not a table cell, so x is element 0 here,
    // where a table would hold it as child 1.
    Lanes<int64_t> x = vector_into_int((*got)[0].get());
    EXPECT_EQ(x.values, (std::vector<int64_t>{105, 101, 105, 5099, 2148}));
    Lanes<std::string> s = vector_into_str((*got)[1].get());
    EXPECT_EQ(s.values, (std::vector<std::string>{"odd", "odd", "odd", "odd", "even"}));

    // An empty row list is valid input: it still gives a cell for a requested column, with zero
    // lanes, instead of an error or a missing entry.
    auto none = scan_native_columns(dir, req, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ((*none)[0]->lanes, 0u);
    // Rows run from 0 to 4999, so 5000 is the first bad one. The message names x because it is the
    // first column requested.
    std::vector<uint64_t> past{5000};
    EXPECT_EQ(scan_native_columns(dir, req, past).error().display(),
              "format error: row 5000 is past the end of column x");
}

TEST(NativeReader, RowRangeParsesOnlyTheRecordsItCovers) {
    TmpDir tmp;
    std::string dir = tmp.file("t");
    constexpr uint64_t N = 20000;  // ten records of up to 2048 rows
    // Scrambled values: no column-long run, so the Int column is stored a
    // record per 2048 rows.
    const auto value = [](uint64_t r) { return int64_t(r ^ 0x5a5a); };
    IntBuilder b = int_builder_new(Kind::Int);
    StrBuilder sb = str_builder_new();
    for (uint64_t i = 0; i < N; ++i) {
        int_builder_push(b, value(i));
        str_builder_push(sb, i % 2 ? "odd" : "even");
    }
    CellRef t = *table_from_columns(std::vector<std::string>{"x", "s"},
                                    {int_builder_finish(std::move(b)), str_builder_finish(std::move(sb))});
    ASSERT_TRUE(write_table_dir(t.get(), dir).has_value());
    std::vector<RequestedColumn> req{{"s", Kind::Str}, {"x", Kind::Int}};
    // Here rows is what should come back once the range is cut at N, and records is how many
    // 2048-row records of x the cut range touches.
    struct Case {
        uint64_t offset, count, rows, records;
    };
    // Rows 2000 to 2099 cross the boundary at 2048 and need two records, while 4096 to 6143 are
    // exactly the third. From 19990 only 10 rows remain, all in the last record, which starts at
    // 18432. An offset at or past N is an empty result and not an error, and a huge count is cut
    // to the table.
    const Case cases[] = {
        {0, 100, 100, 1},      {2000, 100, 100, 2},  {4096, 2048, 2048, 1}, {19990, 100, 10, 1},
        {N, 5, 0, 0},          {N + 7, 5, 0, 0},     {0, 0, 0, 0},          {1, N, N - 1, 10},
        {0, UINT64_MAX, N, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " count " << c.count);
        // Each case starts from empty caches; otherwise a record kept from an earlier case could
        // be served without a fetch and the count would come out too low.
        native_caches_clear();
        // The counters keep running from case to case, so the checks use differences between
        // snapshots and never absolute values.
        const NativeReadCounts before = native_read_counts();
        // This read asks for x alone, so that the records of s do not enter the difference between
        // before and mid.
        ASSERT_TRUE(read_native_range(dir, std::vector<RequestedColumn>{{"x", Kind::Int}}, c.offset, c.count));
        const NativeReadCounts mid = native_read_counts();
        EXPECT_EQ(mid.fetched_records - before.fetched_records, c.records);
        auto got = read_native_range(dir, req, c.offset, c.count);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        const NativeReadCounts after = native_read_counts();
        // The span from before to after covers both reads, the one of x alone and the one of two
        // columns.
        EXPECT_EQ(after.whole_opens, before.whole_opens) << "no column is opened whole";
        EXPECT_EQ(table_column_names(got->get()), (std::vector<std::string>{"s", "x"}));
        Lanes<int64_t> x = vector_into_int(got->get()->children()[2]);
        Lanes<std::string> s = vector_into_str(got->get()->children()[1]);
        ASSERT_EQ(x.values.size(), c.rows);
        ASSERT_EQ(s.values.size(), c.rows);
        for (uint64_t i = 0; i < c.rows; ++i) {
            // Lane i of the result is row offset + i of the table, so a range cut at the wrong
            // place inside a record shows up here even when its length is right.
            ASSERT_EQ(x.values[i], value(c.offset + i));
            ASSERT_EQ(s.values[i], (c.offset + i) % 2 ? "odd" : "even");
        }
    }
    std::vector<RequestedColumn> wrong{{"x", Kind::Float}};
    EXPECT_EQ(read_native_range(dir, wrong, 0, 10).error().display(),
              "format error: column x changed kind since the plan was built");
}

TEST(NativeReader, EmptyColumnsNeedNoFile) {
    TmpDir tmp;
    std::vector<RecordRef> none;
    // No file exists at this path. With zero rows and no records the call has nothing to read, so
    // it succeeds with an empty cell of the requested kind.
    auto empty = open_cached_column(tmp.file("missing.dvk"), none, Kind::Float, 0, nullptr);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)->lanes, 0u);
    // Three rows without records contradict each other, and that is reported in place of the
    // missing file.
    EXPECT_EQ(open_cached_column(tmp.file("missing.dvk"), none, Kind::Float, 3, nullptr).error().display(),
              "format error: no records for a non-empty column");
    // A damaged header is refused every time.
    std::string dir = tmp.file("t");
    CellRef t = int_table("x", 10, 0);
    ASSERT_TRUE(write_table_dir(t.get(), dir).has_value());
    native_caches_clear();
    // At 208 bytes the file is longer than a column header, so it is the wrong magic and not a
    // short file that gets refused.
    std::string bytes = std::string("XXXXXXXX") + std::string(200, '\0');
    write_bytes(dir + "/c000.dvk", bytes);
    // The second pass shows that a failed open leaves nothing behind in the cache that a later
    // read would accept.
    for (int i = 0; i < 2; ++i) {
        auto r = read_native_table(dir);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "format error: bad column magic");
    }
}

#include "opt/estimates.h"

TEST(NativeEstimates, RowsDistinctAndUniqueFlagsFromTheFiles) {
    TmpDir tmp;
    // With repeat set the keys cycle through ten values, otherwise each key is unique. Writing a
    // name again replaces the table in the same directory, which the rewrite further down relies
    // on.
    auto write_ints = [&](const std::string& name, uint64_t n, bool repeat) {
        IntBuilder b = int_builder_new(Kind::Int);
        for (uint64_t i = 0; i < n; ++i) int_builder_push(b, repeat ? int64_t(i % 10) : int64_t(i));
        auto t = table_from_columns(std::vector<std::string>{"k"}, {int_builder_finish(std::move(b))});
        EXPECT_TRUE(write_table_dir(t->get(), tmp.file(name)).has_value());
        return *std::move(Plan::scan_native(tmp.file(name))).into_result();
    };
    Plan small = write_ints("small", 1000, true);
    Plan big = write_ints("big", 5'000'000, false);
    Plan both = *Plan::union_({small, big});
    // The expected estimate for the union is 5,000,000, the row count of its larger input, and not
    // the sum of 5,001,000.
    EXPECT_EQ(estimate_plan_rows(both), std::optional<double>(5e6));
    EXPECT_GT(estimate_plan_bytes(both), 0u);
    auto d = estimate_column_distinct(small, "k");
    ASSERT_TRUE(d.has_value());
    // The keys are i % 10, so the true count is ten; the tolerance is there because the function
    // returns an estimate.
    EXPECT_NEAR(*d, 10.0, 1.0);
    // An unknown column gives no value, which a caller can tell apart from an estimate of zero.
    EXPECT_FALSE(estimate_column_distinct(small, "nope").has_value());
    EXPECT_TRUE(join_keys_unique(big, {"k"}));
    EXPECT_FALSE(join_keys_unique(small, {"k"}));
    // An empty key list does not count as unique, even on a table whose only column is.
    EXPECT_FALSE(join_keys_unique(big, {}));

    // Rewritten within the same second with duplicates: the flag is read again.
    Plan again = write_ints("big", 20, true);
    // The 20 rows hold each of the keys 0 to 9 twice, at the path where k was unique before.
    EXPECT_FALSE(join_keys_unique(again, {"k"}));
    EXPECT_EQ(estimate_plan_rows(again), std::optional<double>(20));
    // A table removed after planning withholds its estimate.
    std::filesystem::remove_all(tmp.file("small"));
    EXPECT_FALSE(estimate_plan_rows(small).has_value());
}

#include "opt/semijoin.h"
#include "plan/explain.h"

namespace {

// Unwraps a result in the middle of an expression. ASSERT_TRUE expands to a bare return and so
// cannot stand in a function that returns a value, hence EXPECT_TRUE.
template <class T>
T ok_or_stop(KernelResult<T> r) {
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

Plan kv_scan(const std::string& dir) { return *std::move(Plan::scan_native(dir)).into_result(); }

}  // namespace

TEST(SemiJoinReduction, GroupByUnderAnInnerJoinMeetsOnlyPartnerKeys) {
    TmpDir tmp;
    // Keys repeat every 1000 rows. The 200,000 rows of "big" therefore give 1000 groups of 200
    // rows, while the 50 rows of "small" hold the keys 0 to 49 once each.
    auto write = [&](const std::string& name, uint64_t n) {
        IntBuilder k = int_builder_new(Kind::Int), v = int_builder_new(Kind::Int);
        for (uint64_t i = 0; i < n; ++i) {
            int_builder_push(k, int64_t(i % 1000));
            int_builder_push(v, int64_t(i));
        }
        auto t = table_from_columns(std::vector<std::string>{"k", "v"},
                                    {int_builder_finish(std::move(k)), int_builder_finish(std::move(v))});
        EXPECT_TRUE(write_table_dir(t->get(), tmp.file(name)).has_value());
    };
    write("big", 200000);
    write("small", 50);
    // The projection on top of the aggregation is deliberate: the rewrite has to see through it to
    // reach the group-by.
    auto agg = [&] {
        Plan g = ok_or_stop(Plan::group_by(kv_scan(tmp.file("big")), {Expr::col("k")},
                                           {ok_or_stop(Expr::sum(Expr::col("v")))}));
        return ok_or_stop(Plan::select(std::move(g), {Expr::col("k"), Expr::col("v")}));
    };
    auto small = [&](bool filtered) {
        Plan s = kv_scan(tmp.file("small"));
        if (!filtered) return s;
        return ok_or_stop(Plan::filter(std::move(s), ok_or_stop(Expr::gt(Expr::col("k"), Expr::lit(Literal::int_(5))))));
    };
    // The filter k > 5 leaves the partner side only keys 6 to 49, so most of the 1000 groups of
    // the big side can never find a match.
    Plan p = ok_or_stop(Plan::join(agg(), small(true), {{"k", "k"}}, JoinKind::Inner));
    Plan once = semi_join_reduction(p);
    std::string text = explain_plan(once);
    EXPECT_NE(text.find("semi"), std::string::npos) << text;
    EXPECT_EQ(explain_plan(semi_join_reduction(once)), text) << "the inserted semi join is recognised";

    // No row-reducing node on the other side, or the big side as the other: no rewrite.
    Plan plain = ok_or_stop(Plan::join(agg(), small(false), {{"k", "k"}}, JoinKind::Inner));
    EXPECT_EQ(explain_plan(semi_join_reduction(plain)), explain_plan(plain));
    // A left join must return its left rows even when they have no partner, so dropping groups
    // before the join would change the result.
    Plan left = ok_or_stop(Plan::join(agg(), small(true), {{"k", "k"}}, JoinKind::Left));
    EXPECT_EQ(explain_plan(semi_join_reduction(left)), explain_plan(left));
    // The aggregated side smaller than twice the other: no rewrite.
    Plan reversed = ok_or_stop(Plan::join(
        ok_or_stop(Plan::group_by(kv_scan(tmp.file("small")), {Expr::col("k")}, {ok_or_stop(Expr::sum(Expr::col("v")))})),
        ok_or_stop(Plan::filter(kv_scan(tmp.file("big")), ok_or_stop(Expr::gt(Expr::col("k"), Expr::lit(Literal::int_(5)))))),
        {{"k", "k"}}, JoinKind::Inner));
    // Here the aggregation reads 50 rows and its partner scans 200,000, the opposite of the first
    // plan.
    EXPECT_EQ(explain_plan(semi_join_reduction(reversed)), explain_plan(reversed));
}

#include <cmath>

#include "io/native/append.h"
#include "opt/partial_agg.h"

TEST(PartialAggPushdown, AggregatesTheJoinInputWhereTheFilesSayItShrinks) {
    TmpDir tmp;
    // F (d_id, x): d_id takes 100 values; D (id, c): id unique, or repeated.
    auto write_f = [&](const std::string& name, uint64_t rows) {
        IntBuilder d = int_builder_new(Kind::Int), x = int_builder_new(Kind::Int);
        for (uint64_t i = 0; i < rows; ++i) {
            int_builder_push(d, int64_t(i % 100));
            int_builder_push(x, int64_t(i));
        }
        auto t = table_from_columns(std::vector<std::string>{"d_id", "x"},
                                    {int_builder_finish(std::move(d)), int_builder_finish(std::move(x))});
        EXPECT_TRUE(write_table_dir(t->get(), tmp.file(name)).has_value());
        return kv_scan(tmp.file(name));
    };
    // Without unique, the ids are i % 50, so each id from 0 to 49 occurs twice. Column c takes
    // seven values, which makes several ids share one c.
    auto write_d = [&](const std::string& name, bool unique) {
        IntBuilder id = int_builder_new(Kind::Int), c = int_builder_new(Kind::Int);
        for (uint64_t i = 0; i < 100; ++i) {
            int_builder_push(id, unique ? int64_t(i) : int64_t(i % 50));
            int_builder_push(c, int64_t(i % 7));
        }
        auto t = table_from_columns(std::vector<std::string>{"id", "c"},
                                    {int_builder_finish(std::move(id)), int_builder_finish(std::move(c))});
        EXPECT_TRUE(write_table_dir(t->get(), tmp.file(name)).has_value());
        return kv_scan(tmp.file(name));
    };
    // Two aggregates over x are requested so that the rewrite needs two partial columns, which
    // appear in the plan text as __ea0 and __ea1.
    auto query = [&](Plan f, Plan d, const char* key) {
        Plan j = ok_or_stop(Plan::join(std::move(f), std::move(d), {{"d_id", "id"}}, JoinKind::Inner));
        return ok_or_stop(Plan::group_by(std::move(j), {Expr::col(key)},
                                         {ok_or_stop(Expr::alias(ok_or_stop(Expr::sum(Expr::col("x"))), "s")),
                                          ok_or_stop(Expr::count(Expr::col("x")))}));
    };
    // 10,000 rows over 100 values of d_id are about 100 rows per group, well above the gate of
    // eight tested below.
    Plan f = write_f("f", 10000);
    Plan d = write_d("d", true);
    std::string text = explain_plan(partial_agg_pushdown(query(f, d, "c")));
    EXPECT_NE(text.find("__ea0"), std::string::npos) << text;
    EXPECT_NE(text.find("__ea1"), std::string::npos) << text;
    // Partial groups are per d_id, and ids 0, 7 and 14 all have c equal to 0, so their partial
    // sums still have to be added up above the join.
    EXPECT_NE(text.find("GROUPBY keys=[c]"), std::string::npos) << "c is not a partial key: the final aggregation stays";
    Plan twice = partial_agg_pushdown(partial_agg_pushdown(query(f, d, "c")));
    EXPECT_EQ(explain_plan(twice), text) << "a second round adds nothing";

    // Keyed by d_id with D unique on id: the top only renames the partials.
    std::string proj = explain_plan(partial_agg_pushdown(query(f, d, "d_id")));
    // Searching backwards from position 0 can match only at position 0, so this tests that the
    // plan text starts with SELECT, which means no aggregation is left at the top.
    EXPECT_EQ(proj.rfind("SELECT", 0), 0u) << proj;
    // In "d2" each id occurs twice, so a partial row comes out of the join twice and must be
    // summed again; the plan has to keep its top GROUPBY.
    std::string rep = explain_plan(partial_agg_pushdown(query(f, write_d("d2", false), "d_id")));
    EXPECT_EQ(rep.rfind("GROUPBY", 0), 0u) << rep;
    // Appending a duplicate id at once (within the same second) drops the flag.
    {
        IntBuilder id = int_builder_new(Kind::Int), c = int_builder_new(Kind::Int);
        // Id 3 is already in the table, which holds 0 to 99, so this single row makes the column
        // no longer unique.
        int_builder_push(id, 3);
        int_builder_push(c, 3);
        auto more = table_from_columns(std::vector<std::string>{"id", "c"},
                                       {int_builder_finish(std::move(id)), int_builder_finish(std::move(c))});
        ASSERT_TRUE(append_native_table(tmp.file("d"), more->get()).has_value());
        // The plans f and d were built before the append and are reused as they are, so the
        // rewrite has to take uniqueness from the files and not from the plan.
        std::string after = explain_plan(partial_agg_pushdown(query(f, d, "d_id")));
        EXPECT_EQ(after.rfind("GROUPBY", 0), 0u) << after;
    }

    // The gate: at least eight rows per estimated group.
    double groups = std::max(1.0, *estimate_column_distinct(f, "d_id"));
    // The limit is derived from the estimate and not from the true 100, because the gate divides
    // by the estimate. If that is 100.0, need is 800, and 799 rows give 7.99 per group, just too
    // few.
    uint64_t need = uint64_t(std::ceil(8.0 * groups));
    EXPECT_NE(explain_plan(partial_agg_pushdown(query(write_f("f_ok", need), d, "c"))).find("__ea0"), std::string::npos);
    EXPECT_EQ(explain_plan(partial_agg_pushdown(query(write_f("f_few", need - 1), d, "c"))).find("__ea0"),
              std::string::npos);

    // Not Sum/Min/Max/Count, a Left join, or in-memory inputs: unchanged.
    Plan mean = ok_or_stop(Plan::group_by(ok_or_stop(Plan::join(f, d, {{"d_id", "id"}}, JoinKind::Inner)),
                                          {Expr::col("c")}, {ok_or_stop(Expr::mean(Expr::col("x")))}));
    // A mean of partial means is wrong when the groups differ in size, so a query with Mean keeps
    // its shape.
    EXPECT_EQ(explain_plan(partial_agg_pushdown(mean)), explain_plan(mean));
    Plan left = ok_or_stop(Plan::group_by(ok_or_stop(Plan::join(f, d, {{"d_id", "id"}}, JoinKind::Left)),
                                          {Expr::col("c")}, {ok_or_stop(Expr::sum(Expr::col("x")))}));
    EXPECT_EQ(explain_plan(partial_agg_pushdown(left)), explain_plan(left));
}

#include "io/blockindex.h"

TEST(NativeReader, ClusteredKeysGetABlockIndexThatNamesTheirBlocks) {
    TmpDir tmp;
    IntBuilder b = int_builder_new(Kind::Int);
    const uint64_t n = 2048 * 80;
    // Block b holds the 16 values starting at (b * 37 % 80) * 16: block 0 has 0 to 15, block 1 has
    // 592 to 607, block 2 has 1184 to 1199. As 37 and 80 share no factor, the 80 blocks get
    // separate ranges, clustered but not in sorted order.
    for (uint64_t k = 0; k < n; ++k) int_builder_push(b, int64_t((k / 2048 * 37 % 80) * 16 + k % 16));
    auto t = table_from_columns(std::vector<std::string>{"c"}, {int_builder_finish(std::move(b))});
    ASSERT_TRUE(write_table_dir(t->get(), tmp.file("t")).has_value());
    auto idx = read_block_indexes(tmp.file("t"), {"c"});
    ASSERT_TRUE(idx.has_value());
    // A successful read can still hold an empty entry for a column, so the entry is checked before
    // it is used.
    ASSERT_TRUE((*idx)[0]);
    // Value 16 * 37 + 3 lies only in block 1.
    auto blocks = (*idx)[0]->blocks_of(16 * 37 + 3);
    EXPECT_EQ(std::vector<uint32_t>(blocks.begin(), blocks.end()), (std::vector<uint32_t>{1}));
}
