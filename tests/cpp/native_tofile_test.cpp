// Query results written into native tables: the streamed, sorted-into and
// in-memory routes each write what the query returns at 1 and 8 workers, and
// a run cancelled after the writer is open leaves the old table as it was,
// with no temporary directory or scratch file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "exec/lower.h"
#include "exec/query.h"
#include "frame/frame.h"
#include "io/native/manifest.h"
#include "io/native/reader.h"
#include "io/native/writer.h"
#include "io/sketch.h"
#include "kernels/table.h"
#include "native_tmpdir.h"
#include "pipeline/mod/tofile.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;
using namespace dravik::native_test;
namespace fs = std::filesystem;

namespace {

// Each test writes a source table into its own temporary directory, runs query plans over it
// straight into another native table and reads that back as a flat list of strings. The list is
// compared with the query's in-memory result, with the input vectors or, after a cancelled run,
// with the table's earlier content. Some tests also compare the written files byte for byte
// between worker counts. A WorkersGuard sets the count for one pass of the loop, and each run gets
// its own QueryCtx. The source has to be on disk before a plan that scans it is run.
CellRef source_table(uint64_t n) {
    std::vector<OI> k, v;
    std::vector<OS> s;
    for (uint64_t i = 0; i < n; ++i) {
        // Keys lie in 0 to 96 with a null at each row where i % 13 is 5: row 1 gets 62, row 5 is
        // null. The column v is the row number itself, so a filter on v selects a known range of
        // rows.
        k.push_back(i % 13 == 5 ? OI() : OI(int64_t(i * 7919 % 97)));
        v.push_back(int64_t(i));
        s.push_back(i % 11 == 2 ? OS() : OS("t" + std::to_string(i % 40)));
    }
    const std::vector<std::string> names{"k", "v", "s"};
    return ok(table_from_columns(names, {ints(k), ints(v), strs(s)}));
}

std::vector<std::string> dump(const CellRef& t) {
    std::vector<std::string> out;
    std::span<Cell* const> cols = t->children();
    // Child 0 of the table cell is not one of the columns, so the walk starts at 1.
    for (size_t c = 1; c < cols.size(); ++c) {
        if (cols[c]->kind_enum() == Kind::Str) {
            for (const OS& x : strings_of(cols[c])) out.push_back(x ? *x : "<null>");
        } else {
            // Whatever is not Str is read as integers, so this helper suits tables of text and
            // integer columns only.
            Lanes<int64_t> l = vector_into_int(cols[c]);
            for (size_t i = 0; i < l.values.size(); ++i)
                out.push_back(l.validity[i] ? std::to_string(l.values[i]) : "<null>");
        }
        // The mark closes each column, so a value that slipped from one column into the next would
        // change the list.
        out.push_back("|");
    }
    return out;
}

// The three plans share one scan and differ in their last steps, so that each goes to the native
// writer by a different route.
struct Routes {
    LazyPlan map, sort, group;
};

Routes plans(const std::string& src) {
    LazyPlan scan = Plan::scan_native(src);
    LazyPlan map = LazyPlan::select(LazyPlan::filter(scan, ok(Expr::gt(col("v"), li(100)))),
                                    {col("s"), col("v")});
    // Many rows share one text in s. Since v differs in each row, using it as the second key
    // leaves no ties and fixes the row order.
    LazyPlan sort = LazyPlan::sort(scan, {SortKey{"s", false}, SortKey{"v", true}});
    // Each k appears once after the aggregation, so sorting by it gives one definite order and the
    // two results can be compared as lists.
    LazyPlan group = LazyPlan::sort(LazyPlan::agg(scan, {col("k")}, {ok(Expr::sum(col("v")))}), {SortKey{"k"}});
    return {map, sort, group};
}

bool leftovers(const std::string& dir) {
    // The walk starts from the directory it is given and goes down. The tests pass their temporary
    // root, so stray entries beside the output table are found as well as those inside it.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string p = e.path().string();
        if (p.ends_with(".tmp") || p.ends_with(".gdict") || p.ends_with(".old")) return true;
    }
    return false;
}

}  // namespace

TEST(QueryToNative, EveryRouteWritesWhatTheQueryReturns) {
    TmpDir tmp;
    const std::string src = tmp.file("src");
    ASSERT_TRUE(write_table_dir(source_table(60000).get(), src));
    Routes r = plans(src);
    for (uint64_t workers : {1u, 8u}) {
        WorkersGuard g(workers);
        for (const LazyPlan* lp : {&r.map, &r.sort, &r.group}) {
            ASSERT_FALSE(lp->is_error());
            QueryCtx ctx;
            CellRef want = ok(run_query(lp->plan(), ctx));
            // The path is the same for each plan and worker count, so every run after the first
            // replaces an existing table.
            const std::string out = tmp.file("out");
            QueryCtx ctx2;
            auto done = run_plan_to_native(lp->plan(), out, ctx2);
            ASSERT_TRUE(done) << done.error().display();
            EXPECT_EQ(dump(ok(read_native_table(out))), dump(want)) << workers;
        }
    }
    EXPECT_FALSE(leftovers(tmp.path()));
}

TEST(QueryToNative, CancelledRunsLeaveTheOldTable) {
    TmpDir tmp;
    const std::string src = tmp.file("src");
    ASSERT_TRUE(write_table_dir(source_table(30000).get(), src));
    const std::string out = tmp.file("out");
    ASSERT_TRUE(write_table_dir(source_table(50).get(), out));
    // Read once, as no later run may change the table. All six cancelled runs are held against
    // this copy.
    const std::vector<std::string> before = dump(ok(read_native_table(out)));
    Routes r = plans(src);
    for (uint64_t workers : {1u, 8u}) {
        WorkersGuard g(workers);
        for (const LazyPlan* lp : {&r.map, &r.sort, &r.group}) {
            PhysPlan phys = ok(lower_to_physical(lp->plan()));
            QueryCtx ctx;
            // Cancelled before the run starts, so the result does not depend on timing.
            ctx.cancel();
            auto done = run_pipeline_to_file(phys, out, ctx);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().variant(), EngineError::Variant::Cancelled);
            EXPECT_EQ(dump(ok(read_native_table(out))), before);
            EXPECT_FALSE(leftovers(tmp.path()));
        }
    }
}

namespace {

// Every file of a table directory, by name.
std::map<std::string, std::string> table_files(const std::string& dir) {
    // Keyed by file name, because directory iteration has no fixed order.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return out;
}

// The table's files, which must be those of the first table checked.
void expect_first_files(std::optional<std::map<std::string, std::string>>& first, const std::string& dir,
                        uint64_t workers) {
    // The first call only stores the files. Later calls compare with them, so with 1, 3 and 8
    // workers the run at 1 sets the reference for the other two.
    std::map<std::string, std::string> files = table_files(dir);
    if (first)
        EXPECT_TRUE(files == *first) << workers;
    else
        first = std::move(files);
}

}  // namespace

// A streamed text column stored against a dictionary of its own gets its
// entries in first-seen order at any worker count: half its strings are met
// early, the other half one after another down the column, so most first
// sightings fall in the workers' later stretches and recur across them. The
// integer columns' stored sketches are those of their every lane.
TEST(QueryToNative, StreamedDictionaryKeepsFirstSeenOrderAtAnyWorkerCount) {
    TmpDir tmp;
    const std::string src = tmp.file("src");
    const uint64_t n = 300000;
    std::vector<OI> v, k;
    std::vector<OS> t;
    for (uint64_t i = 0; i < n; ++i) {
        v.push_back(int64_t(i));
        // The keys run from -1500 to 1500: row 0 gives -1500 and row 1 gives 1917 - 1500 = 417.
        k.push_back(i % 13 == 5 ? OI() : OI(int64_t(i * 7919 % 3001) - 1500));
        // Odd rows use 15 texts, all seen by row 43. Even rows use b0 to b230, a new one for each
        // stretch of 1300 rows. Row 1300 itself is null, as 1300 % 9 is 4, so b1 first appears at
        // row 1302.
        t.push_back(i % 9 == 4 ? OS() : i % 2 ? OS("a" + std::to_string(i % 30)) : OS("b" + std::to_string(i / 1300)));
    }
    const std::vector<std::string> names{"v", "t", "k"};
    ASSERT_TRUE(write_table_dir(ok(table_from_columns(names, {ints(v), strs(t), ints(k)})).get(), src));
    std::vector<std::optional<double>> estimates;
    for (const std::vector<OI>* c : {&v, &k}) {
        // Zeroed for each column, so that nothing carries over from v into k. The estimates are
        // kept in the order v, k, which the later call must follow.
        SketchRegisters regs{};
        ColumnSketch(ints(*c).get(), regs);
        estimates.push_back(sketch_estimate(regs));
    }
    // The filter keeps all rows, as v starts at 0, so the expected result can be built from the
    // input vectors.
    LazyPlan lp = LazyPlan::filter(Plan::scan_native(src), ok(Expr::ge(col("v"), li(0))));
    ASSERT_FALSE(lp.is_error());
    std::optional<std::map<std::string, std::string>> first;
    for (uint64_t workers : {1u, 3u, 8u}) {
        WorkersGuard g(workers);
        const std::string out = tmp.file("out" + std::to_string(workers));
        QueryCtx ctx;
        auto done = run_plan_to_native(lp.plan(), out, ctx);
        ASSERT_TRUE(done) << done.error().display();
        const Manifest m = ok(read_manifest(out));
        ASSERT_EQ(m.columns.size(), 3u);
        // Column 1 is t. Without a dictionary extent of its own, the comparison of files would say
        // nothing about the order of entries.
        EXPECT_NE(m.columns[1].dict_extent(), nullptr) << workers;
        EXPECT_EQ(ok(estimate_distinct_counts(out, {"v", "k"})), estimates) << workers;
        std::vector<std::string> got = dump(ok(read_native_table(out)));
        // Built by hand in the layout of dump: columns in table order, "<null>" for nulls and a
        // closing "|" after each.
        std::vector<std::string> want;
        for (const OI& x : v) want.push_back(std::to_string(*x));
        want.push_back("|");
        for (const OS& x : t) want.push_back(x ? *x : "<null>");
        want.push_back("|");
        for (const OI& x : k) want.push_back(x ? std::to_string(*x) : "<null>");
        want.push_back("|");
        EXPECT_EQ(got, want) << workers;
        expect_first_files(first, out, workers);
    }
    EXPECT_FALSE(leftovers(tmp.path()));
}

// The streamed route over many windows of morsels, some pruned whole, some
// filtered to nothing, some cut: the same rows as the query and the very same
// files at every worker count.
TEST(QueryToNative, StreamedWindowsWriteTheSameFilesAtAnyWorkerCount) {
    TmpDir tmp;
    const std::string src = tmp.file("src");
    ASSERT_TRUE(write_table_dir(source_table(300000).get(), src));
    LazyPlan scan = Plan::scan_native(src);
    // Keeps rows 170001 to 299999, which is 129999 rows, and puts the columns in a new order.
    LazyPlan tail = LazyPlan::select(LazyPlan::filter(scan, ok(Expr::gt(col("v"), li(170000)))),
                                     {col("s"), col("v"), col("k")});
    // Only the keys 91 to 96 pass, six of 97 values. The key pattern repeats every 97 rows, so the
    // matches are thinly spread over the whole table.
    LazyPlan sparse = LazyPlan::filter(scan, ok(Expr::gt(col("k"), li(90))));
    for (const LazyPlan* lp : {&tail, &sparse}) {
        ASSERT_FALSE(lp->is_error());
        // Reset for each plan, as the two plans write different tables. The output paths are
        // reused, so the second plan replaces the tables of the first.
        std::optional<std::map<std::string, std::string>> first;
        for (uint64_t workers : {1u, 3u, 8u}) {
            WorkersGuard g(workers);
            QueryCtx ctx;
            CellRef want = ok(run_query(lp->plan(), ctx));
            const std::string out = tmp.file("out" + std::to_string(workers));
            QueryCtx ctx2;
            auto done = run_plan_to_native(lp->plan(), out, ctx2);
            ASSERT_TRUE(done) << done.error().display();
            EXPECT_EQ(dump(ok(read_native_table(out))), dump(want)) << workers;
            expect_first_files(first, out, workers);
        }
    }
    EXPECT_FALSE(leftovers(tmp.path()));
}
