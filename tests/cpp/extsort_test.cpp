// The external sort's runs and merge against a stable reference, its chunking,
// the run-size edge of one row, cancellation and errors; run tables are kept
// in memory or on disk as native tables, and no spill directory outlives a test.
#include <gtest/gtest.h>

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "exec/extsort.h"
#include "exec/spill.h"
#include "exec/spill_steps.h"
#include "kernels/table.h"
#include "pool/reaper.h"
#include "runtime/host.h"
#include "spill_runs.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

// Counts the chunks and keeps their blocks.
struct CountingSink final : SortOutputSink {
    std::vector<uint64_t> sizes;
    ColumnCollector collect{0};
    explicit CountingSink(size_t columns) : collect(columns) {}
    Result<void> append_block(std::span<const CellRef> blocks) override {
        sizes.push_back(blocks[0]->lanes);
        return collect.accept_chunk(blocks);
    }
};

class ExtSortTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = "/tmp/dravik-extsorttest-XXXXXX";
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        tmp_ = t;
        const char* old = getenv("TMPDIR");
        if (old) saved_ = old;
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        release_drain();  // the directories cancelled sorts handed to the release thread
        glob_t g;
        size_t left = glob((tmp_ + "/dravik-spill-*").c_str(), 0, nullptr, &g) == 0 ? g.gl_pathc : 0;
        globfree(&g);
        EXPECT_EQ(left, 0u) << "a spill directory outlived its test";
        if (saved_) setenv("TMPDIR", saved_->c_str(), 1);
        else unsetenv("TMPDIR");
        spill_dir_remove(tmp_);
    }
    std::string tmp_;
    std::optional<std::string> saved_;
};

// The same cases with runs in memory (false) and on disk (true).
class ExtSortStoreTest : public ExtSortTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Stores, ExtSortStoreTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

TEST_P(ExtSortStoreTest, MergedRunsGiveTheStableOrder) {
    // Key a (nulls, descending), key s ascending, payload p = row number.
    const uint64_t n = 4097;
    std::vector<OI> a, p;
    std::vector<OS> s;
    for (uint64_t i = 0; i < n; ++i) {
        a.push_back(i % 29 == 3 ? OI() : OI(int64_t((i * 7919) % 37)));
        s.push_back("v" + std::to_string((i * 31) % 11));
        p.push_back(int64_t(i));
    }
    std::vector<CellRef> cols = {ints(a), strs(s), ints(p)};
    std::vector<uint64_t> want(n);
    std::iota(want.begin(), want.end(), 0);
    std::stable_sort(want.begin(), want.end(), [&](uint64_t x, uint64_t y) {
        if (a[x].has_value() != a[y].has_value()) return a[x].has_value();  // descending: nulls last
        if (a[x] && *a[x] != *a[y]) return *a[x] > *a[y];
        return *s[x] < *s[y];
    });
    std::vector<OI> want_p;
    for (uint64_t r : want) want_p.push_back(int64_t(r));
    // One row per run is 4097 runs: on disk the smallest budget is 20 rows.
    const uint64_t smallest = GetParam() ? 40 * 20 : 1;
    for (uint64_t budget : {smallest, uint64_t(40 * 300), uint64_t(1) << 40}) {
        MemoryRuns store{GetParam()};
        CountingSink sink(3);
        QueryCtx ctx;
        ctx.memory_budget = budget;
        const uint64_t keys[] = {0, 1};
        const uint8_t desc[] = {1, 0};
        ASSERT_TRUE(extsort(cols, keys, desc, n, ctx, sink, store.io())) << budget;
        const uint64_t run_rows = std::max<uint64_t>(1, budget / extsort_run_row_bytes(cols, 2));
        EXPECT_EQ(store.writes, (n + run_rows - 1) / run_rows);
        EXPECT_EQ(sink.sizes, (std::vector<uint64_t>{2048, 2048, 1}));
        auto out = sink.collect.into_columns({Kind::Int, Kind::Str, Kind::Int});
        EXPECT_EQ(int_lanes(out[2]), want_p) << "budget " << budget;
    }
}

// Float and Bool keys merge through their decoded words: the total order of
// floats (-NaN, -0.0, +0.0, 1.0, NaN), nulls first ascending and last
// descending, ties in input order; the same rows as the in-memory sort.
TEST_P(ExtSortStoreTest, FloatAndBoolKeysAcrossRuns) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<OF> pattern = {nan, 1.0, -0.0, 0.0, -nan, std::nullopt, -2.5};
    std::vector<OF> f;
    std::vector<OB> b;
    std::vector<OI> p;
    for (int64_t i = 0; i < 300; ++i) {
        f.push_back(pattern[(i * 5) % pattern.size()]);
        b.push_back(i % 11 == 0 ? OB() : OB(i % 3 == 0));
        p.push_back(i);
    }
    std::vector<CellRef> cols = {floats(f), bools(b), ints(p)};
    const std::vector<std::string> names = {"f", "b", "p"};
    for (bool desc : {false, true}) {
        const std::vector<SortKey> keys = {{"b", desc}, {"f", !desc}};
        QueryCtx plain;
        auto want = sort_table(cols, names, keys, plain, 0, 1, nullptr, false, 0).value();
        MemoryRuns store{GetParam()};
        SpillRunIo io = store.io();
        QueryCtx ctx;
        ctx.memory_budget = extsort_run_row_bytes(cols, 2) * 7;  // runs of 7 rows
        SortTrace tr;
        auto got = sort_table(cols, names, keys, ctx, 0, 1, nullptr, false, 0, &tr, &io).value();
        EXPECT_EQ(tr.route, "external");
        EXPECT_EQ(store.writes, 43u);
        EXPECT_EQ(int_lanes(got.columns[2]), int_lanes(want.columns[2])) << desc;
    }
    // The float order itself, one row per run.
    CellRef x = floats({nan, 1.0, -0.0, 0.0, -nan});
    MemoryRuns store{GetParam()};
    CountingSink sink(1);
    QueryCtx ctx;
    ctx.memory_budget = 1;
    const uint64_t keys[] = {0};
    const uint8_t asc[] = {0};
    ASSERT_TRUE(extsort(std::vector<CellRef>{x}, keys, asc, 5, ctx, sink, store.io()));
    std::vector<OF> out = float_lanes(sink.collect.into_columns({Kind::Float})[0]);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_TRUE(std::isnan(*out[0]) && std::signbit(*out[0]));
    EXPECT_TRUE(*out[1] == 0 && std::signbit(*out[1]));
    EXPECT_TRUE(*out[2] == 0 && !std::signbit(*out[2]));
    EXPECT_EQ(*out[3], 1.0);
    EXPECT_TRUE(std::isnan(*out[4]) && !std::signbit(*out[4]));
}

TEST_P(ExtSortStoreTest, EqualKeysInDifferentRunsKeepInputOrder) {
    CellRef k = ints({2, 1, 2, 1, 2, 1});
    CellRef p = ints({0, 1, 2, 3, 4, 5});
    MemoryRuns store{GetParam()};
    CountingSink sink(2);
    QueryCtx ctx;
    ctx.memory_budget = extsort_run_row_bytes(std::vector<CellRef>{k, p}, 1) * 2;  // two rows per run
    const uint64_t keys[] = {0};
    const uint8_t desc[] = {0};
    ASSERT_TRUE(extsort(std::vector<CellRef>{k, p}, keys, desc, 6, ctx, sink, store.io()));
    EXPECT_EQ(store.writes, 3u);
    EXPECT_EQ(int_lanes(sink.collect.into_columns({Kind::Int, Kind::Int})[1]), (std::vector<OI>{1, 3, 5, 0, 2, 4}));
}

// With several workers the merge is cut into key ranges merged side by side:
// the same rows in the same 2048-row chunks as the one-worker merge and the
// stable sort, for ties across runs and ranges (long texts with equal heads,
// float zeros and NaNs, nulls), already sorted input and one repeated key.
// Runs on disk: a run kept in memory may hold a slice of the input.
TEST_F(ExtSortTest, KeyRangesMergedSideBySideGiveTheOneMergeOrder) {
    const uint64_t n = 300'000;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<OF> fl = {nan, 1.0, -0.0, 0.0, std::nullopt, -2.5, 1e9};
    std::vector<OI> a, sorted_a, same, p;
    std::vector<OS> s;
    std::vector<OF> f;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t h = (i * 2654435761u) % 1000003;
        a.push_back(h % 31 == 0 ? OI() : OI(int64_t(h % 500)));
        sorted_a.push_back(int64_t(i / 7));
        same.push_back(int64_t(4));
        s.push_back(h % 3 ? "shared-prefix-16-" + std::to_string(h % 97) : "t" + std::to_string(h % 13));
        f.push_back(fl[h % fl.size()]);
        p.push_back(int64_t(i));
    }
    struct Case {
        const char* what;
        std::vector<CellRef> cols;
        std::vector<uint64_t> keys;
        std::vector<uint8_t> desc;
    };
    // The key, ten payload columns and the row numbers last.
    auto wide = [&](CellRef key, CellRef rows) {
        std::vector<CellRef> cols{key};
        for (int i = 0; i < 10; ++i) cols.push_back(i % 2 ? ints(same) : floats(f));
        cols.push_back(rows);
        return cols;
    };
    const std::vector<Case> cases = {
        {"int desc, text", {ints(a), strs(s), ints(p)}, {0, 1}, {1, 0}},
        {"text desc, float", {strs(s), floats(f), ints(p)}, {0, 1}, {1, 0}},
        {"sorted input", {ints(sorted_a), ints(p)}, {0}, {0}},
        {"one key", {ints(same), ints(p)}, {0}, {0}},
        // Rows wide enough that each run is written while the next is sorted.
        {"wide rows, int key", wide(ints(a), ints(p)), {0}, {0}},
        {"wide rows, text key desc", wide(strs(s), ints(p)), {0}, {1}},
    };
    for (const Case& c : cases) {
        std::vector<Kind> kinds;
        for (const CellRef& col : c.cols) kinds.push_back(kind_from_byte(col->kind));
        std::vector<std::vector<uint64_t>> sizes;
        std::vector<std::vector<OI>> rows;
        // Runs on disk, and kept in memory as written (a run already in order
        // shares the input's blocks, which start where the run does).
        for (auto [disk, workers] : {std::pair{true, uint64_t(1)}, std::pair{true, uint64_t(8)},
                                     std::pair{false, uint64_t(1)}, std::pair{false, uint64_t(8)}}) {
            set_workers(workers);
            MemoryRuns store{disk};
            CountingSink sink(c.cols.size());
            QueryCtx ctx;
            ctx.memory_budget = extsort_run_row_bytes(c.cols, c.keys.size()) * 45'000;  // 7 runs
            ASSERT_TRUE(extsort(c.cols, c.keys, c.desc, n, ctx, sink, store.io())) << c.what;
            EXPECT_EQ(store.writes, 7u);
            // Every run is written on the sort's calling thread, also where a
            // run is written beside the next one's sort: the writer's images
            // then reuse that one thread's heap rather than leave a run's
            // worth behind in each worker's.
            EXPECT_EQ(store.writer_threads, std::set{std::this_thread::get_id()}) << c.what << ", " << workers;
            sizes.push_back(sink.sizes);
            rows.push_back(int_lanes(sink.collect.into_columns(kinds).back()));
        }
        set_workers(0);
        // The in-memory sort's order, ties in input order.
        std::vector<std::string> names;
        std::vector<SortKey> keys;
        for (size_t i = 0; i < c.cols.size(); ++i) names.push_back("c" + std::to_string(i));
        for (size_t i = 0; i < c.keys.size(); ++i) keys.push_back({names[c.keys[i]], c.desc[i] != 0});
        QueryCtx plain;
        auto want = sort_table(c.cols, names, keys, plain, 0, 1, nullptr, false, 0).value();
        EXPECT_EQ(rows[0], int_lanes(want.columns.back())) << c.what;
        for (size_t k = 1; k < rows.size(); ++k) {
            EXPECT_EQ(rows[k], rows[0]) << c.what << ", store and workers case " << k;
            EXPECT_EQ(sizes[k], sizes[0]) << c.what << ", store and workers case " << k;
        }
        EXPECT_EQ(sizes[0].size(), (n + 2047) / 2048) << c.what;
    }
}

TEST_P(ExtSortStoreTest, EmptyInputErrorsAndCancel) {
    const uint64_t keys[] = {0};
    const uint8_t desc[] = {0};
    {
        MemoryRuns store{GetParam()};
        CountingSink sink(1);
        QueryCtx ctx;
        std::vector<CellRef> cols = {cell_new_ref(Kind::Int, Encoding::Plain, 0)};
        ASSERT_TRUE(extsort(cols, keys, desc, 0, ctx, sink, store.io()));
        EXPECT_TRUE(sink.sizes.empty());
        EXPECT_EQ(store.writes, 0u);
    }
    std::vector<CellRef> cols = {ints({3, 1, 2})};
    {
        MemoryRuns store{GetParam()};
        CountingSink sink(1);
        QueryCtx ctx;
        ctx.cancel();
        auto r = extsort(cols, keys, desc, 3, ctx, sink, store.io());
        EXPECT_EQ(r.error().display(), "query cancelled");
        EXPECT_TRUE(sink.sizes.empty());
    }
    {
        // A run that cannot be written ends the sort with its error.
        MemoryRuns store{GetParam()};
        SpillRunIo io = store.io();
        io.write = [](const std::string&, const CellRef&) -> Result<void> { return fail(EngineError::io_msg("disk full")); };
        CountingSink sink(1);
        QueryCtx ctx;
        auto r = extsort(cols, keys, desc, 3, ctx, sink, io);
        EXPECT_EQ(r.error(), EngineError::io_msg("disk full"));
    }
    {
        // A run read back without its key column is a format error.
        MemoryRuns store;
        SpillRunIo io = store.io();
        io.read = [&store](const std::string& p) -> Result<CellRef> {
            (void)store;
            (void)p;
            return table_from_columns(std::vector<std::string>{"__dravik_row_idx"}, {ints({0})}).value();
        };
        CountingSink sink(1);
        QueryCtx ctx;
        auto r = extsort(cols, keys, desc, 3, ctx, sink, io);
        EXPECT_EQ(r.error().display(), "format error: spill run missing key");
    }
}

// A cancel that arrives while the merge streams chunks stops it at the next row.
TEST_P(ExtSortStoreTest, CancelDuringTheMerge) {
    struct CancellingSink final : SortOutputSink {
        QueryCtx* ctx;
        uint64_t chunks = 0;
        Result<void> append_block(std::span<const CellRef>) override {
            ++chunks;
            ctx->cancel();
            return {};
        }
    };
    std::vector<OI> k;
    for (int64_t i = 0; i < 10000; ++i) k.push_back((i * 7919) % 10007);
    std::vector<CellRef> cols = {ints(k)};
    QueryCtx ctx;
    ctx.memory_budget = 8 * 3000;
    CancellingSink sink;
    sink.ctx = &ctx;
    MemoryRuns store{GetParam()};
    const uint64_t keys[] = {0};
    const uint8_t desc[] = {0};
    auto r = extsort(cols, keys, desc, 10000, ctx, sink, store.io());
    EXPECT_EQ(r.error().display(), "query cancelled");
    EXPECT_EQ(sink.chunks, 1u);
}

// The table sort goes external beyond the budget, unless a limit of at most
// 1,048,576 rows keeps it in memory; every route gives the same rows.
TEST_F(ExtSortTest, TableSortBeyondTheBudget) {
    const uint64_t n = 1100000;
    std::vector<OI> k, p;
    for (uint64_t i = 0; i < n; ++i) k.push_back(int64_t((i * 2654435761u) % 1000)), p.push_back(int64_t(i));
    std::vector<CellRef> cols = {ints(k), ints(p)};
    const std::vector<std::string> names = {"k", "p"};
    const std::vector<SortKey> keys = {{"k", false}};
    MemoryRuns store;
    SpillRunIo io = store.io();
    auto run = [&](bool limited, uint64_t limit, SortOutputSink* receiver, std::string& route) {
        QueryCtx ctx;
        ctx.memory_budget = 1 << 20;
        SortTrace tr;
        auto out = sort_table(cols, names, keys, ctx, 0, 1, receiver, limited, limit, &tr, &io).value();
        route = tr.route;
        EXPECT_EQ(ctx.progress().rows_out, n);
        return out;
    };
    std::string route;
    auto in_memory = run(true, 1048576, nullptr, route);
    EXPECT_EQ(route, "limited");
    auto external = run(true, 1048577, nullptr, route);
    EXPECT_EQ(route, "external");
    EXPECT_GT(store.writes, 1u);
    std::vector<OI> got = int_lanes(external.columns[1]);
    got.resize(1048576);
    EXPECT_EQ(got, int_lanes(in_memory.columns[1]));
    // A receiver takes the external route's rows and no columns come back.
    ColumnCollector collector(2);
    auto to_receiver = run(false, 0, &collector, route);
    EXPECT_EQ(route, "external");
    EXPECT_TRUE(to_receiver.columns.empty());
    EXPECT_EQ(int_lanes(collector.into_columns({Kind::Int, Kind::Int})[1]), int_lanes(external.columns[1]));
}

// The query's own budget word decides when it is set, else the host budget.
TEST_F(ExtSortTest, QueryBudgetElseTheHostBudget) {
    std::vector<OI> k, p;
    for (int64_t i = 0; i < 3000; ++i) k.push_back((i * 7919) % 1009), p.push_back(i);
    const std::vector<CellRef> cols = {ints(k), ints(p)};
    const uint64_t small = extsort_row_width(cols) * 500, large = uint64_t(1) << 40;
    const struct {
        uint64_t query, host;
        bool external;
    } cases[] = {{0, small, true}, {0, large, false}, {large, small, false}, {small, large, true}};
    HostResources& host = host_resources();
    const uint64_t saved = host.budget_preset.load();
    std::vector<std::vector<OI>> rows;
    for (const auto& c : cases) {
        MemoryRuns store;
        SpillRunIo io = store.io();
        QueryCtx ctx;
        ctx.memory_budget = c.query;
        SortTrace tr;
        host.budget_preset.store(c.host);
        auto out = sort_table(cols, {"k", "p"}, std::vector<SortKey>{{"k", false}}, ctx, 0, 1, nullptr, false, 0, &tr,
                              &io);
        host.budget_preset.store(saved);
        ASSERT_TRUE(out);
        EXPECT_EQ(tr.route == "external", c.external) << c.query << " " << c.host;
        EXPECT_EQ(store.writes > 0, c.external) << c.query << " " << c.host;
        rows.push_back(int_lanes(out->columns[1]));
        EXPECT_EQ(rows.back(), rows.front());
    }
}

// Without a store of its own the table sort keeps its runs on disk: native
// tables "run-0000", ... inside one private "sort" spill directory, which is
// gone once the sort has ended.
TEST_F(ExtSortTest, TableSortRunsGoToDiskByDefault) {
    const uint64_t n = 50000;
    std::vector<OI> k, p;
    std::vector<OS> s;
    for (uint64_t i = 0; i < n; ++i) {
        k.push_back(i % 101 == 7 ? OI() : OI(int64_t((i * 2654435761u) % 977)));
        s.push_back("s" + std::to_string(i % 13));
        p.push_back(int64_t(i));
    }
    std::vector<CellRef> cols = {ints(k), strs(s), ints(p)};
    const std::vector<std::string> names = {"k", "s", "p"};
    const std::vector<SortKey> keys = {{"k", true}, {"s", false}};
    struct Watching final : SortOutputSink {
        std::string tmp;
        std::vector<std::string> runs;
        ColumnCollector collect{3};
        Result<void> append_block(std::span<const CellRef> blocks) override {
            if (runs.empty()) {
                glob_t g;
                if (glob((tmp + "/dravik-spill-*-sort-*/run-*/manifest.dvk").c_str(), 0, nullptr, &g) == 0)
                    for (size_t i = 0; i < g.gl_pathc; ++i) runs.push_back(g.gl_pathv[i]);
                globfree(&g);
            }
            return collect.accept_chunk(blocks);
        }
    } watch;
    watch.tmp = tmp_;
    QueryCtx ctx;
    // 10,000 rows fit a run, which takes whole 2048-row blocks: 8,192 rows.
    ctx.memory_budget = extsort_run_row_bytes(cols, 2) * 10000;
    SortTrace tr;
    ASSERT_TRUE(sort_table(cols, names, keys, ctx, 0, 1, &watch, false, 0, &tr));
    EXPECT_EQ(tr.route, "external");
    EXPECT_EQ(watch.runs.size(), 7u);
    QueryCtx plain;
    SortTrace tr2;
    auto in_memory = sort_table(cols, names, keys, plain, 0, 1, nullptr, false, 0, &tr2).value();
    EXPECT_NE(tr2.route, "external");
    auto got = watch.collect.into_columns({Kind::Int, Kind::Str, Kind::Int});
    EXPECT_EQ(int_lanes(got[2]), int_lanes(in_memory.columns[2]));
    EXPECT_EQ(strings_of(got[1].get()), strings_of(in_memory.columns[1].get()));
}

// A cancel that arrives while runs are being written to disk stops the sort
// before the next run, and the directory with the runs written so far goes.
TEST_F(ExtSortTest, CancelWhileSpillingToDisk) {
    std::vector<OI> k;
    for (int64_t i = 0; i < 10000; ++i) k.push_back((i * 7919) % 10007);
    std::vector<CellRef> cols = {ints(k)};
    QueryCtx ctx;
    ctx.memory_budget = 8 * 3000;
    uint64_t written = 0;
    SpillRunIo io = native_spill_io();
    io.write = [&](const std::string& p, const CellRef& t) -> Result<void> {
        ++written;
        ctx.cancel();
        return native_spill_io().write(p, t);
    };
    CountingSink sink(1);
    const uint64_t keys[] = {0};
    const uint8_t desc[] = {0};
    auto r = extsort(cols, keys, desc, 10000, ctx, sink, io);
    EXPECT_EQ(r.error().display(), "query cancelled");
    EXPECT_EQ(written, 1u);
    EXPECT_TRUE(sink.sizes.empty());
}

// A cancel at the first step of each phase (writing a run, reading one back,
// the merge, gathering the output) ends the sort before any further step
// starts on this thread (steps already past their check on other lanes may
// run), with nothing handed to the sink; at one and eight workers.
TEST_F(ExtSortTest, CancelAtTheFirstStepOfEachPhase) {
    const uint64_t n = 100000;
    std::vector<OI> k;
    std::vector<OS> t;
    for (int64_t i = 0; i < int64_t(n); ++i) {
        k.push_back((i * 7919) % 10007);
        t.push_back("v" + std::to_string(i % 977));
    }
    std::vector<CellRef> cols = {ints(k), strs(t)};
    const uint64_t keys[] = {0};
    const uint8_t desc[] = {0};
    for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
        set_workers(workers);
        for (SpillStep phase : {SpillStep::WriteRun, SpillStep::ReadRun, SpillStep::Merge, SpillStep::Output}) {
            QueryCtx ctx;
            ctx.memory_budget = extsort_run_row_bytes(cols, 1) * 30000;
            std::mutex lock;
            bool fired = false;
            uint64_t after = 0;
            spill_step_hook = [&](SpillStep s) {
                std::lock_guard g(lock);
                if (fired) ++after;
                else if (s == phase) fired = true, ctx.cancel();
            };
            CountingSink sink(2);
            auto r = extsort(cols, keys, desc, n, ctx, sink);
            spill_step_hook = nullptr;
            ASSERT_TRUE(fired) << workers << " " << int(phase);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "query cancelled");
            EXPECT_LT(after, workers) << int(phase);
            EXPECT_TRUE(sink.sizes.empty()) << int(phase);
        }
    }
    set_workers(0);
}

// A stop raised inside one lane's range merge (here by the step hook) comes
// out of the sort once every lane has let go, at one and eight workers,
// rather than leaving the other lanes waiting for the range it took.
TEST_F(ExtSortTest, AStopInsideARangeMergeEndsTheSort) {
    const uint64_t n = 400000;
    std::vector<OI> k;
    for (int64_t i = 0; i < int64_t(n); ++i) k.push_back((i * 7919) % 100003);
    std::vector<CellRef> cols = {ints(k)};
    const uint64_t keys[] = {0};
    const uint8_t desc[] = {0};
    for (uint64_t workers : {uint64_t(1), uint64_t(8)}) {
        set_workers(workers);
        QueryCtx ctx;
        ctx.memory_budget = extsort_run_row_bytes(cols, 1) * 30000;
        std::mutex lock;
        uint64_t merges = 0;
        spill_step_hook = [&](SpillStep s) {
            std::lock_guard g(lock);
            // The first merge step is the phase's own check, before any lane.
            if (s == SpillStep::Merge && ++merges == 2) throw std::runtime_error("stop in a range merge");
        };
        CountingSink sink(1);
        EXPECT_THROW((void)extsort(cols, keys, desc, n, ctx, sink), std::runtime_error) << workers;
        spill_step_hook = nullptr;
        EXPECT_GE(merges, 2u) << workers;
    }
    set_workers(0);
}

// A run on disk that lacks a column is refused by the run reader.
TEST_F(ExtSortTest, RunsOnDiskMissingAColumn) {
    SpillDir dir = SpillDir::create("sort").value();
    const std::string path = spill_run_path(dir.path(), 0);
    CellRef t = table_from_columns(std::vector<std::string>{"__dravik_key_0", "__dravik_row_idx"},
                                   {ints({1, 2}), ints({0, 1})})
                    .value();
    ASSERT_TRUE(native_spill_io().write(path, t));
    CellRef back = native_spill_io().read(path).value();
    EXPECT_EQ(spill_run_reader(back, 2).error().display(), "format error: spill run missing key");
    ASSERT_TRUE(spill_run_reader(back, 1));
    const std::string path1 = spill_run_path(dir.path(), 1);
    ASSERT_TRUE(native_spill_io().write(
        path1, table_from_columns(std::vector<std::string>{"__dravik_key_0"}, {ints({1, 2})}).value()));
    EXPECT_EQ(spill_run_reader(native_spill_io().read(path1).value(), 1).error().display(),
              "format error: spill run missing index");
}

}  // namespace
}  // namespace dravik
