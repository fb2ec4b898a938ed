// Spill directories: private fresh directories with their names and counters,
// removal that never follows links, the scope guard on every outcome, run
// names and the sort-run reader's column checks; the spilling group-by
// against the serial group-by. Each test runs under a
// private $TMPDIR that must hold no spill directory afterwards.
#include <gtest/gtest.h>

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <map>
#include <memory>
#include <mutex>
#include <atomic>
#include <bit>
#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include "encode/encode.h"
#include "exec/group.h"
#include "exec/group_part.h"
#include "exec/mapops.h"
#include "exec/spill.h"
#include "exec/spill_steps.h"
#include "kernels/table.h"
#include "pool/reaper.h"
#include "runtime/host.h"
#include "group_specs.h"
#include "spill_runs.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace group_specs;
using namespace test_util;

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

class SpillTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("TMPDIR");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        std::string t = "/tmp/dravik-spilltest-XXXXXX";
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        tmp_ = t;
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        EXPECT_TRUE(spill_entries().empty()) << "a spill directory outlived its test";
        if (saved_) setenv("TMPDIR", saved_->c_str(), 1);
        else unsetenv("TMPDIR");
        spill_dir_remove(tmp_);
    }
    // The spill directories left, once the release thread has removed those
    // that cancelled operators handed it.
    std::vector<std::string> spill_entries() const {
        release_drain();
        glob_t g;
        std::vector<std::string> out;
        if (glob((tmp_ + "/dravik-spill-*").c_str(), 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
        globfree(&g);
        return out;
    }
    std::string tmp_;
    std::optional<std::string> saved_;
};

TEST_F(SpillTest, FreshPrivateDirectoriesWithCounters) {
    const uint64_t n = host_resources().spill_counter.load();
    // A directory made in advance under the predictable name is never used.
    const std::string planted = tmp_ + "/dravik-spill-" + std::to_string(getpid()) + "-sort-" + std::to_string(n);
    ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
    std::vector<std::string> dirs;
    for (const char* tag : {"sort", "group", "join"}) dirs.push_back(spill_dir(tag).value());
    for (size_t i = 0; i < dirs.size(); ++i) {
        const char* tags[] = {"sort", "group", "join"};
        std::string name = dirs[i].substr(tmp_.size() + 1);
        std::regex want("dravik-spill-" + std::to_string(getpid()) + "-" + tags[i] + "-" + std::to_string(n + i) +
                        "-[A-Za-z0-9]{6}");
        EXPECT_TRUE(std::regex_match(name, want)) << name;
        struct stat st;
        ASSERT_EQ(stat(dirs[i].c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_NE(dirs[i], planted);
    }
    EXPECT_NE(spill_dir("sort").value(), spill_dir("sort").value());
    for (const auto& e : spill_entries()) spill_dir_remove(e);
}

TEST_F(SpillTest, RunNames) {
    EXPECT_EQ(spill_run_path("/x/d", 7), "/x/d/run-0007");
    EXPECT_EQ(spill_run_path("/x/d", 0), "/x/d/run-0000");
    EXPECT_EQ(spill_run_path("/x/d", 10000), "/x/d/run-10000");
    // Bytes of the directory's path are kept as they are.
    std::string odd = std::string("/x/\xff\xfe");
    EXPECT_EQ(spill_run_path(odd, 12), odd + "/run-0012");
}

TEST_F(SpillTest, RemovalNeverFollowsLinks) {
    const std::string outside = tmp_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "/keep.txt") << "keep";
    std::string dir;
    {
        SpillDir d = SpillDir::create("sort").value();
        dir = d.path();
        ASSERT_EQ(mkdir((dir + "/run-0000").c_str(), 0700), 0);
        std::ofstream(dir + "/run-0000/c0.dvk") << "data";
        ASSERT_EQ(symlink(outside.c_str(), (dir + "/run-0001").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (dir + "/run-0000/link").c_str()), 0);
    }
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(exists(outside + "/keep.txt"));
    // An internal stop unwinding through the guard removes the directory too.
    EXPECT_EQ(stop_text([&] {
                  SpillDir d = SpillDir::create("group").value();
                  dir = d.path();
                  stop_assert("the guard runs while this unwinds");
              }),
              "assertion failed: the guard runs while this unwinds");
    EXPECT_FALSE(exists(dir));
    // A failed creation is an Io error (the base does not exist).
    setenv("TMPDIR", (tmp_ + "/missing").c_str(), 1);
    auto bad = spill_dir("sort");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().variant(), EngineError::Variant::Io);
    setenv("TMPDIR", tmp_.c_str(), 1);
}

// Holds the release thread until opened, so what is queued behind it waits.
struct ReleaseGate final : Released {
    std::shared_ptr<std::atomic<bool>> open;
    explicit ReleaseGate(std::shared_ptr<std::atomic<bool>> o) : open(std::move(o)) {}
    ~ReleaseGate() override {
        while (!open->load()) std::this_thread::yield();
    }
};

TEST_F(SpillTest, ACancelledOperatorsDirectoryGoesOnTheReleaseThread) {
    // (flag set, owner finished): a directory whose owner finished with an
    // answer is removed at once even when the flag was set meanwhile.
    for (auto [cancelled, finished] : {std::pair{false, false}, {true, false}, {true, true}, {false, true}}) {
        std::atomic<uint8_t> flag{0};
        auto open = std::make_shared<std::atomic<bool>>(false);
        release_in_background(std::make_unique<ReleaseGate>(open));
        std::string dir;
        {
            SpillDir d = SpillDir::create("join", &flag).value();
            dir = d.path();
            ASSERT_EQ(mkdir((dir + "/run-0000").c_str(), 0700), 0);
            std::ofstream(dir + "/run-0000/c0.dvk") << "data";
            if (cancelled) flag.store(1);
            if (finished) d.finished();
        }
        // Without a cancel the directory is gone at once; with one it waits
        // behind the gate, and the drain sees it removed.
        EXPECT_EQ(exists(dir), cancelled && !finished);
        open->store(true);
        release_drain();
        EXPECT_FALSE(exists(dir));
    }
    // The later removal alone, of a directory nobody owns.
    const std::string dir = spill_dir("sort").value();
    ASSERT_EQ(mkdir((dir + "/run-0003").c_str(), 0700), 0);
    spill_dir_remove_later(dir);
    release_drain();
    EXPECT_FALSE(exists(dir));
}

CellRef run_table(std::vector<std::string> names, std::vector<CellRef> cols) {
    return table_from_columns(names, std::move(cols)).value();
}

TEST_F(SpillTest, SortRunReader) {
    std::vector<OI> keys, rows;
    for (int64_t i = 0; i < 2048; ++i) keys.push_back(i / 2), rows.push_back(5000 + i);
    CellRef t = run_table({"__dravik_key_0", "__dravik_key_1", "__dravik_row_idx"},
                          {ints(keys), ints(keys), ints(rows)});
    SpillRunReader r = spill_run_reader(t, 2).value();
    EXPECT_EQ(r.total, 2048u);
    EXPECT_EQ(r.block_size, 2048u);
    EXPECT_EQ(r.keys.size(), 2u);
    EXPECT_EQ(r.rows[3], 5003);
    r.consumed = 2048;
    ++r.block;
    spill_run_load_block(r);
    EXPECT_EQ(r.block_size, 0u);
    EXPECT_TRUE(r.exhausted());

    CellRef no_key = run_table({"__dravik_key_0", "__dravik_row_idx"}, {ints(keys), ints(rows)});
    EXPECT_EQ(spill_run_reader(no_key, 2).error().display(), "format error: spill run missing key");
    CellRef no_idx = run_table({"__dravik_key_0", "__dravik_key_1"}, {ints(keys), ints(keys)});
    EXPECT_EQ(spill_run_reader(no_idx, 2).error().display(), "format error: spill run missing index");
}

// Groups as (key texts, aggregate texts) rows, in output order.
std::vector<std::string> ordered_rows(const std::vector<CellRef>& cols) {
    std::vector<std::string> out;
    const uint64_t n = cols.empty() ? 0 : cols[0]->lanes;
    std::vector<std::vector<std::string>> text;
    for (const CellRef& c : cols) {
        std::vector<std::string> t;
        if (c->kind_enum() == Kind::Str)
            for (auto& v : strings_of(c.get())) t.push_back(v ? *v : "null");
        else if (c->kind_enum() == Kind::Float)
            for (auto& v : float_lanes(c)) t.push_back(v ? std::to_string(*v) : "null");
        else
            for (auto& v : int_lanes(c)) t.push_back(v ? std::to_string(*v) : "null");
        text.push_back(std::move(t));
    }
    for (uint64_t r = 0; r < n; ++r) {
        std::string row;
        for (auto& t : text) row += t[r] + "|";
        out.push_back(row);
    }
    return out;
}

// The same rows in any order.
std::multiset<std::string> group_rows(const std::vector<CellRef>& cols) {
    std::vector<std::string> rows = ordered_rows(cols);
    return {rows.begin(), rows.end()};
}

// A run store whose runs cancel the query: on the given write (counting
// from 1; 0 never), and on the first read when `on_read`.
SpillRunIo cancelling_io(SpillRunIo inner, QueryCtx& ctx, uint64_t on_write, bool on_read) {
    auto writes = std::make_shared<std::atomic<uint64_t>>(0);
    SpillRunIo out = inner;
    out.write = [inner, &ctx, on_write, writes](const std::string& p, const CellRef& t) {
        if (writes->fetch_add(1) + 1 == on_write) ctx.cancel();
        return inner.write(p, t);
    };
    out.read = [inner, &ctx, on_read](const std::string& p) {
        if (on_read) ctx.cancel();
        return inner.read(p);
    };
    if (inner.read_range)
        out.read_range = [inner, &ctx, on_read](const std::string& p, uint64_t offset, uint64_t count) {
            if (on_read) ctx.cancel();
            return inner.read_range(p, offset, count);
        };
    return out;
}

// The spilling group-by with runs in memory (false) and on disk (true).
class SpillStoreTest : public SpillTest, public ::testing::WithParamInterface<bool> {
protected:
    enum class GroupKeys { IntText, Text, Int };
    void fixed_state_groups_case(GroupKeys which);
};
INSTANTIATE_TEST_SUITE_P(Stores, SpillStoreTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

TEST_P(SpillStoreTest, SpillingGroupByEqualsTheSerialGroupBy) {
    // Seven rows in ten share one hot group; the rest spread over the other
    // partitions.
    const uint64_t n = 20000;
    std::vector<OS> k1;
    std::vector<OI> k2, v;
    std::vector<OF> f;
    for (uint64_t i = 0; i < n; ++i) {
        const bool hot = i % 10 < 7;
        k1.push_back(hot           ? OS("hot-key-with-a-long-text")
                     : i % 97 == 5 ? OS()
                                   : OS("key-" + std::to_string((i * 7919) % 53) + (i % 2 ? "-long-text" : "")));
        k2.push_back(hot ? OI(1) : i % 89 == 1 ? OI() : OI(int64_t(i % 7)));
        v.push_back(i % 13 == 0 ? OI() : OI(int64_t(i)));
        f.push_back(double(i % 101) / 4);
    }
    std::vector<CellRef> cols = {strs(k1), ints(k2), ints(v), floats(f)};
    std::vector<GroupKey> keys = {{"a", col_prog(0)}, {"b", col_prog(1)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 2, Kind::Int), agg(AggFn::Count, 2, Kind::Int),
                                 agg(AggFn::Mean, 3, Kind::Float), agg(AggFn::Min, 0, Kind::Str)};
    AggSpec corr;
    corr.agg = PairAggFn{PairAggFn::Corr};
    corr.input = col_prog(2);
    corr.second = col_prog(3);
    corr.kind = Kind::Float;
    aggs.push_back(std::move(corr));
    aggs.push_back(agg(AggFn::Max, 3, Kind::Float));  // its value column follows the pair's two
    const std::vector<Kind> key_kinds = {Kind::Str, Kind::Int};
    const std::vector<Kind> input_kinds = {Kind::Int, Kind::Int, Kind::Float, Kind::Str, Kind::Int, Kind::Float};
    QueryCtx ctx;
    auto serial = group_table(cols, keys, aggs, ctx, 0, 1);
    ASSERT_TRUE(serial);
    MemoryRuns store{GetParam()};
    const SpillGroupRoute runs_only = SpillGroupRoute::Runs;
    auto spilled = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, 1000000, ctx, store.io(), 1, runs_only);
    ASSERT_TRUE(spilled) << spilled.error().display();
    EXPECT_EQ(group_rows(*spilled), group_rows(*serial));
    // The rows fit one worker's buffers: one run holds every partition.
    EXPECT_EQ(store.writes, 1u);
    EXPECT_EQ(store.appends, 0u);
    // Eight workers scatter their own block ranges, a run each, and group
    // partitions in turn; with no partition split the output is the same,
    // row for row. Where a store reads whole runs only, each range is cut
    // from its run.
    for (uint64_t w : {2, 8}) {
        for (bool whole_runs : {false, true}) {
            MemoryRuns wide{GetParam()};
            SpillRunIo io = wide.io();
            if (whole_runs) io.read_range = nullptr;
            auto parallel = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, 1000000, ctx, io, w, runs_only);
            ASSERT_TRUE(parallel) << parallel.error().display();
            EXPECT_EQ(ordered_rows(*parallel), ordered_rows(*spilled)) << w;
            EXPECT_EQ(wide.writes, w) << w;
        }
    }
    // Through the native store itself, which is handed each run a column at
    // a time and reads ranges from runs held open across them: with the
    // buffer floor lowered, many runs per worker, each read range by range
    // by several workers; row for row as above, and with a cap of one group
    // per worker every partition splits down to single groups.
    if (GetParam()) {
        struct Floor {
            ~Floor() { spill_buffer_min_bytes = SPILL_BUFFER_MIN_BYTES; }
        } restore;
        spill_buffer_min_bytes = 64 << 10;
        for (uint64_t w : {1, 8}) {
            auto native = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, 1000000, ctx, native_spill_io(),
                                            w, runs_only);
            ASSERT_TRUE(native) << native.error().display();
            EXPECT_EQ(ordered_rows(*native), ordered_rows(*spilled)) << w;
            auto split = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, w, ctx, native_spill_io(), w);
            ASSERT_TRUE(split) << split.error().display();
            EXPECT_EQ(group_rows(*split), group_rows(*serial)) << w;
        }
    }
    // Grouped in place, chosen from the estimates or forced, the groups come
    // out row for row as through the runs, and nothing is written. Forced
    // past a cap the groups do not fit, the rows are spilled after all.
    for (uint64_t w : {1, 8}) {
        for (SpillGroupRoute route : {SpillGroupRoute::Any, SpillGroupRoute::InPlace}) {
            MemoryRuns none{GetParam()};
            auto in_place = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, 1000000, ctx, none.io(), w, route);
            ASSERT_TRUE(in_place) << in_place.error().display();
            EXPECT_EQ(ordered_rows(*in_place), ordered_rows(*spilled)) << w;
            EXPECT_EQ(none.writes, 0u) << w;
        }
        MemoryRuns over{GetParam()};
        auto spilt = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, 40, ctx, over.io(), w,
                                       SpillGroupRoute::InPlace);
        ASSERT_TRUE(spilt) << spilt.error().display();
        EXPECT_EQ(group_rows(*spilt), group_rows(*serial)) << w;
        EXPECT_GT(over.writes, 0u) << w;
    }
    // A group limit of one splits partitions again and again until every
    // part holds one group, at one worker and at eight.
    for (uint64_t w : {1, 8}) {
        MemoryRuns tiny{GetParam()};
        auto split = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, w, ctx, tiny.io(), w);
        ASSERT_TRUE(split) << split.error().display();
        EXPECT_EQ(group_rows(*split), group_rows(*serial)) << w;
    }
    // Cancelled before the start, while partitioning and while grouping.
    for (uint64_t w : {1, 8}) {
        for (auto [on_write, on_read] : {std::pair<uint64_t, bool>{0, false}, {1, false}, {0, true}}) {
            QueryCtx c;
            if (on_write == 0 && !on_read) c.cancel();
            MemoryRuns runs{GetParam()};
            auto cancelled = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, 1000000, c,
                                               cancelling_io(runs.io(), c, on_write, on_read), w, runs_only);
            ASSERT_FALSE(cancelled) << w << " " << on_write << " " << on_read;
            EXPECT_EQ(cancelled.error(), EngineError::cancelled()) << w << " " << on_write << " " << on_read;
        }
    }
}

// Aggregates of fixed-size states group in row tables on every route: the
// serial driver, through runs (split or not), in place, the partitioned
// driver and the table entry past its cap; each gives the groups a plain map
// of the rows gives, the serial driver in order of first appearance, the
// in-place route row for row as the runs route, at one worker and at eight.
// Keyed by an int and a text; by the text alone: few texts (inline and
// long, the rows of a text found through the block's views), then many from
// halfway on; and by the int alone: values within a window that widens
// downwards and upwards, then past any window.
TEST_P(SpillStoreTest, FixedStateGroupsEqualAPlainReference) {
    for (const GroupKeys keys : {GroupKeys::IntText, GroupKeys::Text, GroupKeys::Int}) fixed_state_groups_case(keys);
}

void SpillStoreTest::fixed_state_groups_case(GroupKeys which) {
    const bool text_only = which == GroupKeys::Text, int_only = which == GroupKeys::Int;
    SCOPED_TRACE(text_only ? "text key" : int_only ? "int key" : "int and text keys");
    const uint64_t n = 20000;
    std::vector<OI> k, v, c;
    std::vector<OS> t;
    std::vector<OF> f;
    struct Ref {
        std::string key;
        int64_t sum = 0, count = 0, min = 0;
        double fsum = 0, max = 0;
        uint64_t rows = 0;
    };
    std::vector<Ref> ref;
    std::map<std::pair<OI, OS>, uint64_t> at;
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t window = !int_only || i < n / 4 ? 0 : i < n / 2 ? -300 : i < 3 * n / 4 ? 1000 : int64_t(i) << 40;
        const OI ki = text_only ? OI(0) : i % 101 == 3 ? OI() : OI(window + int64_t((i * 7919) % 500));
        const uint64_t spread = text_only && i >= n / 2 ? 1500 : 7;
        const OS ti = i % 89 == 5 ? OS()
                                  : OS((i % 3 ? "a-text-past-the-inline-bytes-" : "t") + std::to_string(i % spread));
        const int64_t vi = int64_t((i * 31) % 1000) - 500;
        const OI ci = i % 13 == 0 ? OI() : OI(int64_t(i));
        const double fi = double(i % 257) / 8;
        k.push_back(ki), t.push_back(ti), v.push_back(vi), c.push_back(ci), f.push_back(fi);
        auto [it, fresh] = at.try_emplace({ki, int_only ? OS() : ti}, ref.size());
        if (fresh) {
            ref.push_back({(text_only ? "" : (ki ? std::to_string(*ki) : "null") + "|") +
                           (int_only ? "" : (ti ? *ti : "null") + "|")});
            ref.back().min = vi, ref.back().max = fi;
        }
        Ref& g = ref[it->second];
        g.sum += vi, g.count += ci ? 1 : 0, g.min = std::min(g.min, vi), g.max = std::max(g.max, fi);
        g.fsum += fi, ++g.rows;
    }
    std::vector<std::string> want;
    for (const Ref& g : ref)
        want.push_back(g.key + std::to_string(g.sum) + "|" + std::to_string(g.count) + "|" +
                       std::to_string(g.fsum / double(g.rows)) + "|" + std::to_string(g.min) + "|" +
                       std::to_string(g.max) + "|");
    const std::multiset<std::string> want_set(want.begin(), want.end());

    std::vector<CellRef> cols = {ints(k), strs(t), ints(v), ints(c), floats(f)};
    std::vector<GroupKey> keys = {{"k", col_prog(0)}, {"t", col_prog(1)}};
    std::vector<Kind> key_kinds = {Kind::Int, Kind::Str};
    if (text_only) keys.erase(keys.begin()), key_kinds.erase(key_kinds.begin());
    if (int_only) keys.pop_back(), key_kinds.pop_back();
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 2, Kind::Int), agg(AggFn::Count, 3, Kind::Int),
                                 agg(AggFn::Mean, 4, Kind::Float), agg(AggFn::Min, 2, Kind::Int),
                                 agg(AggFn::Max, 4, Kind::Float)};
    const std::vector<Kind> input_kinds = {Kind::Int, Kind::Int, Kind::Float, Kind::Int, Kind::Float};
    QueryCtx ctx;
    auto serial = group_table(cols, keys, aggs, ctx, 0, 1);
    ASSERT_TRUE(serial) << serial.error().display();
    EXPECT_EQ(ordered_rows(*serial), want);
    GroupRouteTrace trace;
    auto parts = group_by_partitioned(cols, align_column_blocks(cols), keys, aggs, input_kinds, 8, ctx, key_kinds,
                                      nullptr, &trace);
    ASSERT_TRUE(parts) << parts.error().display();
    EXPECT_TRUE(trace.row_tables || int_only);
    EXPECT_EQ(group_rows(*parts), want_set);
    QueryCtx capped;
    capped.memory_budget = serial_group_bytes(keys.size(), 5) * 200;  // a cap of 200 groups
    auto past_cap = group_table(cols, keys, aggs, capped, 0, 1);
    ASSERT_TRUE(past_cap) << past_cap.error().display();
    EXPECT_EQ(group_rows(*past_cap), want_set);
    for (uint64_t w : {1, 8}) {
        MemoryRuns store{GetParam()};
        auto runs = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, 1000000, ctx, store.io(), w,
                                      SpillGroupRoute::Runs);
        ASSERT_TRUE(runs) << runs.error().display();
        EXPECT_EQ(group_rows(*runs), want_set) << w;
        MemoryRuns none{GetParam()};
        auto in_place = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, 1000000, ctx, none.io(), w,
                                          SpillGroupRoute::InPlace);
        ASSERT_TRUE(in_place) << in_place.error().display();
        EXPECT_EQ(ordered_rows(*in_place), ordered_rows(*runs)) << w;
        EXPECT_EQ(none.writes, 0u) << w;
        // Caps of a few groups a worker split the partitions, in place past
        // the cap spills after all.
        for (SpillGroupRoute route : {SpillGroupRoute::Any, SpillGroupRoute::InPlace}) {
            MemoryRuns tight{GetParam()};
            auto split = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, 8 * w, ctx, tight.io(), w, route);
            ASSERT_TRUE(split) << split.error().display();
            EXPECT_EQ(group_rows(*split), want_set) << w;
            EXPECT_GT(tight.writes, 0u) << w;
        }
    }
}

// Grouped in place on several workers, the input is cut in windows of
// blocks, each block's rows gathered once per worker: blocks all of one key
// (one partition, the block its own piece) and blocks of many keys, over
// more windows than one, give the groups row for row as the runs route
// does, with nothing written.
TEST_P(SpillStoreTest, InPlaceWindowsEqualTheRunsRoute) {
    const uint64_t n = 300000;
    std::vector<OI> k, v;
    for (uint64_t i = 0; i < n; ++i) {
        k.push_back((i / 2048) % 3 == 0 ? OI(int64_t(i / 2048)) : i % 211 == 7 ? OI() : OI(int64_t((i * 7919) % 3001)));
        v.push_back(i % 17 == 0 ? OI() : OI(int64_t(i % 1000) - 300));
    }
    std::vector<CellRef> cols = {ints(k), ints(v)};
    std::vector<GroupKey> keys = {{"k", col_prog(0)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 1, Kind::Int), agg(AggFn::Count, 1, Kind::Int),
                                 agg(AggFn::Min, 1, Kind::Int), agg(AggFn::First, 1, Kind::Int)};
    const std::vector<Kind> int_kinds = {Kind::Int, Kind::Int, Kind::Int, Kind::Int};
    QueryCtx ctx;
    auto serial = group_table(cols, keys, aggs, ctx, 0, 1);
    ASSERT_TRUE(serial) << serial.error().display();
    for (uint64_t w : {1, 3, 8}) {
        MemoryRuns store{GetParam()};
        auto runs = group_by_spilling(cols, keys, aggs, std::vector<Kind>{Kind::Int}, int_kinds, 1000000, ctx,
                                      store.io(), w, SpillGroupRoute::Runs);
        ASSERT_TRUE(runs) << runs.error().display();
        MemoryRuns none{GetParam()};
        auto in_place = group_by_spilling(cols, keys, aggs, std::vector<Kind>{Kind::Int}, int_kinds, 1000000, ctx,
                                          none.io(), w, SpillGroupRoute::InPlace);
        ASSERT_TRUE(in_place) << in_place.error().display();
        EXPECT_EQ(ordered_rows(*in_place), ordered_rows(*runs)) << w;
        EXPECT_EQ(group_rows(*in_place), group_rows(*serial)) << w;
        EXPECT_EQ(none.writes, 0u) << w;
    }
}

// A group-by by a text key and an int key of the sum and the first of an
// int value, over n rows each keyed by key(i) with the value value(i), and
// the serial group-by's groups (none when it failed).
struct TextIntSum {
    std::vector<CellRef> cols;
    std::vector<GroupKey> keys = {{"a", col_prog(0)}, {"b", col_prog(1)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 2, Kind::Int), agg(AggFn::First, 2, Kind::Int)};
    std::vector<Kind> key_kinds = {Kind::Str, Kind::Int};
    std::vector<Kind> input_kinds = {Kind::Int, Kind::Int};
    std::multiset<std::string> want;
    uint64_t groups = 0;

    TextIntSum(uint64_t n, const std::function<std::pair<OS, OI>(uint64_t)>& key,
               const std::function<int64_t(uint64_t)>& value) {
        std::vector<OS> k1;
        std::vector<OI> k2, v;
        for (uint64_t i = 0; i < n; ++i) {
            auto [a, b] = key(i);
            k1.push_back(std::move(a)), k2.push_back(b), v.push_back(value(i));
        }
        cols = {strs(k1), ints(k2), ints(v)};
        QueryCtx plain;
        if (auto serial = group_table(cols, keys, aggs, plain, 0, 1)) want = group_rows(*serial), groups = want.size();
    }
    Result<std::vector<CellRef>> spill(uint64_t cap, QueryCtx& ctx, const SpillRunIo& io, uint64_t w,
                                       SpillGroupRoute route = SpillGroupRoute::Any) const {
        return group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, cap, ctx, io, w, route);
    }
};

// 40,000 rows of 20,000 keys that carry text, a few of them null.
TextIntSum twenty_thousand_keys() {
    return TextIntSum(
        40000,
        [](uint64_t i) {
            const uint64_t g = (i * 7919) % 20000;
            return std::pair(g % 997 == 3 ? OS() : OS("a text key of some length " + std::to_string(g % 400)),
                             g % 1009 == 5 ? OI() : OI(int64_t(g / 400)));
        },
        [](uint64_t i) { return int64_t(i); });
}

// A run store that counts the runs and ranges read back.
SpillRunIo counting_reads(SpillRunIo inner, std::shared_ptr<std::atomic<uint64_t>> reads) {
    SpillRunIo out = inner;
    out.read = [inner, reads](const std::string& p) {
        reads->fetch_add(1);
        return inner.read(p);
    };
    out.read_range = [inner, reads](const std::string& p, uint64_t offset, uint64_t count) {
        reads->fetch_add(1);
        return inner.read_range(p, offset, count);
    };
    return out;
}

TEST_P(SpillStoreTest, PartitionsOverTheShareSplitUpFront) {
    // 20,000 keys, about 625 to a partition, against a cap of 200 groups: every
    // partition is split by its estimated groups before any grouping, its
    // parts grouped from the worker's buffers, so the only runs are the
    // input's (one per worker, its rows fit the buffers), each partition's
    // range in each read back once. Keys carry text, and a few are null.
    const TextIntSum f = twenty_thousand_keys();
    ASSERT_FALSE(f.want.empty());
    for (uint64_t w : {1, 8}) {
        MemoryRuns store{GetParam()};
        auto reads = std::make_shared<std::atomic<uint64_t>>(0);
        QueryCtx ctx;
        auto got = f.spill(200 * w, ctx, counting_reads(store.io(), reads), w);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(group_rows(*got), f.want) << w;
        EXPECT_EQ(store.writes, w) << w;
        EXPECT_EQ(reads->load(), GROUP_SPILL_PARTITIONS * w) << w;
        // Cancelled on the last run written.
        QueryCtx c;
        MemoryRuns runs{GetParam()};
        auto cancelled = f.spill(200 * w, c, cancelling_io(runs.io(), c, store.writes, false), w);
        ASSERT_FALSE(cancelled) << w;
        EXPECT_EQ(cancelled.error(), EngineError::cancelled()) << w;
    }
}

// With the buffer floor lowered below the data, a split partition's parts
// fill the worker's buffers and are written and read back: runs written
// after grouping began, each range read once, none left, and the same
// groups as the serial group-by. The parts that fit a buffer beside the
// others are kept in memory and grouped from there: of the rows split (all
// of them, every partition passing the cap), fewer are written again.
TEST_P(SpillStoreTest, SplitPartsWrittenOnceTheBuffersFill) {
    const TextIntSum f = twenty_thousand_keys();
    ASSERT_FALSE(f.want.empty());
    struct Floor {
        ~Floor() { spill_buffer_min_bytes = SPILL_BUFFER_MIN_BYTES; }
    } restore;
    spill_buffer_min_bytes = 0;
    for (uint64_t w : {1, 8}) {
        MemoryRuns store{GetParam()};
        struct Seen {
            std::mutex lock;
            std::multiset<std::pair<std::string, uint64_t>> ranges;
            bool reading = false;
            uint64_t writes_after_reads = 0;
            uint64_t rows_after_reads = 0;
        };
        auto seen = std::make_shared<Seen>();
        SpillRunIo io = store.io();
        SpillRunIo inner = io;
        io.write = [inner, seen](const std::string& p, const CellRef& t) {
            {
                std::lock_guard g(seen->lock);
                seen->writes_after_reads += seen->reading;
                seen->rows_after_reads += seen->reading ? t->lanes : 0;
            }
            return inner.write(p, t);
        };
        io.read_range = [inner, seen](const std::string& p, uint64_t offset, uint64_t count) {
            {
                std::lock_guard g(seen->lock);
                seen->reading = true;
                seen->ranges.emplace(p, offset);
            }
            return inner.read_range(p, offset, count);
        };
        QueryCtx ctx;
        auto got = f.spill(200 * w, ctx, io, w);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(group_rows(*got), f.want) << w;
        EXPECT_GT(seen->writes_after_reads, 0u) << w;
        EXPECT_LT(seen->rows_after_reads, f.cols[0]->lanes) << w;
        EXPECT_GT(seen->ranges.size(), store.writes) << w;
        for (const auto& r : seen->ranges) EXPECT_EQ(seen->ranges.count(r), 1u) << r.first << " " << r.second;
        if (!GetParam()) EXPECT_TRUE(store.tables.empty()) << w;
    }
}

// Each group's hash, from its key columns as they come out.
std::vector<uint64_t> output_key_hashes(const std::vector<CellRef>& out, uint64_t n_keys) {
    std::vector<uint64_t> all, block;
    const ChunkedTable blocks = align_column_blocks(std::vector<CellRef>(out.begin(), out.begin() + n_keys));
    for (uint64_t b = 0; !blocks.empty() && b < blocks[0].size(); ++b) {
        std::vector<CellRef> keys;
        for (uint64_t k = 0; k < n_keys; ++k) keys.push_back(blocks[k][b]);
        spill_row_hashes(keys, keys[0]->lanes, true, block);
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

// The groups come out partition by partition, and a split partition's parts
// in the order of the hash bits they were split on. Under a cap of one group
// a worker every part ends up holding one group, so of two groups of one
// partition whose hashes first differ at bit i and agree on the four bits
// above it, the one with bit i clear comes first whatever the widths of the
// splits (a split takes at most five bits, so the field that holds bit i
// decides by it). Through the runs alone, and with every row's partition
// noted first (in place, past the cap), with the split parts kept in the
// buffers and with every one written, at one worker and at eight, on both
// stores; the answers are the serial group-by's.
TEST_P(SpillStoreTest, SplitPartsComeOutInTheOrderOfTheirHashBits) {
    const TextIntSum f(
        12000,
        [](uint64_t i) {
            const uint64_t g = (i * 7919) % 700;
            return std::pair(g % 211 == 3 ? OS()
                                          : OS((g % 2 ? "a key text past the inline bytes " : "k") + std::to_string(g % 30)),
                             g % 199 == 5 ? OI() : OI(int64_t(g / 30)));
        },
        [](uint64_t i) { return int64_t(i % 1000) - 400; });
    ASSERT_EQ(f.groups, 700u);
    struct Floor {
        ~Floor() { spill_buffer_min_bytes = SPILL_BUFFER_MIN_BYTES; }
    } restore;
    for (uint64_t floor : {SPILL_BUFFER_MIN_BYTES, uint64_t(0)}) {
        spill_buffer_min_bytes = floor;
        for (SpillGroupRoute route : {SpillGroupRoute::Runs, SpillGroupRoute::InPlace}) {
            for (uint64_t w : {1, 8}) {
                const std::string what = std::to_string(floor) + " " + std::to_string(int(route)) + " " +
                                         std::to_string(w);
                MemoryRuns store{GetParam()};
                QueryCtx ctx;
                auto got = f.spill(w, ctx, store.io(), w, route);
                ASSERT_TRUE(got) << got.error().display();
                EXPECT_EQ(group_rows(*got), f.want) << what;
                EXPECT_GT(store.writes, 0u) << what;
                const std::vector<uint64_t> h = output_key_hashes(*got, f.keys.size());
                ASSERT_EQ(h.size(), f.groups) << what;
                uint64_t decided = 0, misordered = 0;
                std::string first_misordered;
                for (uint64_t a = 0; a < h.size(); ++a) {
                    if (a > 0) ASSERT_LE(h[a - 1] % GROUP_SPILL_PARTITIONS, h[a] % GROUP_SPILL_PARTITIONS) << what;
                    for (uint64_t b = a + 1; b < h.size() && h[b] % GROUP_SPILL_PARTITIONS == h[a] % GROUP_SPILL_PARTITIONS; ++b) {
                        const uint64_t diff = h[a] ^ h[b];
                        const int i = std::countr_zero(diff);
                        if (i > 59 || (diff >> (i + 1)) & 0xf) continue;
                        ++decided;
                        if ((h[a] >> i) & 1 && misordered++ == 0)
                            first_misordered = "groups " + std::to_string(a) + " and " + std::to_string(b) +
                                               " on bit " + std::to_string(i);
                    }
                }
                EXPECT_GT(decided, 200u) << what;
                EXPECT_EQ(misordered, 0u) << what << ", first " << first_misordered;
            }
        }
    }
}

// A cancel at the first step of each kind, taken on any worker, stops the
// spilling group-by there: Cancelled, and at one worker no further step of
// any kind (at eight, at most one on each other worker).
TEST_P(SpillStoreTest, CancelStopsAtTheNextStepOfEveryPhase) {
    const uint64_t n = 40000;
    std::vector<OS> k1;
    std::vector<OI> k2, v;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t g = (i * 7919) % 20000;
        k1.push_back(g % 997 == 3 ? OS() : OS("a text key of some length " + std::to_string(g % 400)));
        k2.push_back(OI(int64_t(g / 400)));
        v.push_back(int64_t(i));
    }
    std::vector<CellRef> cols = {strs(k1), ints(k2), ints(v)};
    std::vector<GroupKey> keys = {{"a", col_prog(0)}, {"b", col_prog(1)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 2, Kind::Int)};
    const std::vector<Kind> key_kinds = {Kind::Str, Kind::Int};
    const std::vector<Kind> input_kinds = {Kind::Int};
    struct Case {
        SpillStep at;
        SpillGroupRoute route;
        uint64_t cap;  // per worker
    };
    const Case cases[] = {
        {SpillStep::Route, SpillGroupRoute::Any, 1000000},   {SpillStep::InPlace, SpillGroupRoute::Any, 1000000},
        {SpillStep::Finish, SpillGroupRoute::Any, 1000000},  {SpillStep::Scatter, SpillGroupRoute::Runs, 1000000},
        {SpillStep::Write, SpillGroupRoute::Runs, 1000000},  {SpillStep::Read, SpillGroupRoute::Runs, 1000000},
        {SpillStep::Finish, SpillGroupRoute::Runs, 1000000}, {SpillStep::Split, SpillGroupRoute::Runs, 200},
    };
    for (const Case& c : cases) {
        for (uint64_t w : {1, 8}) {
            QueryCtx ctx;
            MemoryRuns runs{GetParam()};
            auto hit = std::make_shared<std::atomic<bool>>(false);
            auto after = std::make_shared<std::atomic<uint64_t>>(0);
            spill_step_hook = [&ctx, at = c.at, hit, after](SpillStep s) {
                if (hit->load()) after->fetch_add(1);
                else if (s == at && !hit->exchange(true)) ctx.cancel();
            };
            auto out = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, c.cap * w, ctx, runs.io(), w, c.route);
            spill_step_hook = nullptr;
            const std::string what = std::to_string(int(c.at)) + " at " + std::to_string(w);
            ASSERT_TRUE(hit->load()) << what;
            ASSERT_FALSE(out) << what;
            EXPECT_EQ(out.error(), EngineError::cancelled()) << what;
            EXPECT_LE(after->load(), w - 1) << what;
        }
    }
}

// A stop raised inside one grouping task (the first split of a partition)
// reaches the caller at one worker and at eight, once the other workers
// have taken the tasks left: none waits for ever on the stopped task's parts.
TEST_P(SpillStoreTest, AStopInAGroupingTaskReachesTheCaller) {
    const uint64_t n = 40000;
    std::vector<OS> k1;
    std::vector<OI> k2, v;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t g = (i * 7919) % 20000;
        k1.push_back(OS("a text key of some length " + std::to_string(g % 400)));
        k2.push_back(OI(int64_t(g / 400)));
        v.push_back(int64_t(i));
    }
    std::vector<CellRef> cols = {strs(k1), ints(k2), ints(v)};
    std::vector<GroupKey> keys = {{"a", col_prog(0)}, {"b", col_prog(1)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 2, Kind::Int)};
    const std::vector<Kind> key_kinds = {Kind::Str, Kind::Int};
    const std::vector<Kind> input_kinds = {Kind::Int};
    for (uint64_t w : {1, 8}) {
        QueryCtx ctx;
        MemoryRuns runs{GetParam()};
        auto hit = std::make_shared<std::atomic<bool>>(false);
        spill_step_hook = [hit](SpillStep s) {
            if (s == SpillStep::Split && !hit->exchange(true)) stop("a stop in a grouping task");
        };
        EXPECT_THROW(group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, 200 * w, ctx, runs.io(), w,
                                       SpillGroupRoute::Runs),
                     InternalStop)
            << w;
        spill_step_hook = nullptr;
        EXPECT_TRUE(hit->load()) << w;
    }
}

// A run damaged on disk between its write and its read, or a store that
// gives back other rows than were written, is a clear error at one worker
// and at eight, with no spill directory left.
TEST_F(SpillTest, DamagedRunsGiveAClearError) {
    const uint64_t n = 20000;
    std::vector<OS> k1;
    std::vector<OI> k2, v;
    for (uint64_t i = 0; i < n; ++i) {
        k1.push_back(OS("text key " + std::to_string(i % 300)));
        k2.push_back(OI(int64_t(i % 7)));
        v.push_back(OI(int64_t(i)));
    }
    std::vector<CellRef> cols = {strs(k1), ints(k2), ints(v)};
    std::vector<GroupKey> keys = {{"a", col_prog(0)}, {"b", col_prog(1)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 2, Kind::Int)};
    const std::vector<Kind> key_kinds = {Kind::Str, Kind::Int};
    const std::vector<Kind> input_kinds = {Kind::Int};
    auto cut_file = [](const std::string& path, double keep) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        ASSERT_EQ(::truncate(path.c_str(), off_t(double(st.st_size) * keep)), 0) << path;
    };
    struct Case {
        const char* what;
        std::function<void(const std::string& run)> damage;  // on disk
        bool short_rows;                                      // in memory: one row fewer
    };
    const Case cases[] = {
        {"a column file cut in half", [&](const std::string& r) { cut_file(r + "/c000.dvk", 0.5); }, false},
        {"a column file emptied", [&](const std::string& r) { cut_file(r + "/c001.dvk", 0); }, false},
        {"the manifest cut", [&](const std::string& r) { cut_file(r + "/manifest.dvk", 0.5); }, false},
        {"a column file gone", [&](const std::string& r) { ::unlink((r + "/c002.dvk").c_str()); }, false},
        {"a range short of its rows", nullptr, true},
    };
    for (const Case& c : cases) {
        for (uint64_t w : {1, 8}) {
            MemoryRuns store{c.damage != nullptr};
            SpillRunIo io = store.io();
            SpillRunIo inner = io;
            // Every range read waits until the first has done its damage:
            // a run another worker opened before the damage would keep the
            // manifest it read and answer rightly from intact column files.
            auto first = std::make_shared<std::once_flag>();
            io.read_range = [inner, first, &c](const std::string& p, uint64_t offset, uint64_t count) {
                bool now = false;
                std::call_once(*first, [&] {
                    now = true;
                    if (c.damage) c.damage(p);
                });
                return inner.read_range(p, offset, now && c.short_rows && count > 0 ? count - 1 : count);
            };
            QueryCtx ctx;
            auto out = group_by_spilling(cols, keys, aggs, key_kinds, input_kinds, 1000000, ctx, io, w,
                                         SpillGroupRoute::Runs);
            ASSERT_FALSE(out) << c.what << " at " << w;
            const EngineError::Variant v = out.error().variant();
            EXPECT_TRUE(v == EngineError::Variant::Format || v == EngineError::Variant::Io)
                << c.what << " at " << w << ": " << out.error().display();
            if (c.short_rows) EXPECT_EQ(out.error(), EngineError::format("spill run shorter than its rows"));
            EXPECT_TRUE(spill_entries().empty()) << c.what << " at " << w;
        }
    }
}

// The table-then-group entry: past the serial driver's group cap the
// spilling driver answers, with the groups the serial driver gives without
// a budget, however small the cap.
TEST_F(SpillTest, GroupTableSpillsPastTheGroupCap) {
    const uint64_t n = 30000;
    std::vector<OS> k;
    std::vector<OI> v;
    for (uint64_t i = 0; i < n; ++i) {
        k.push_back(i % 211 == 3 ? OS() : OS("g" + std::to_string((i * 7919) % 300)));
        v.push_back(int64_t(i % 1000));
    }
    std::vector<CellRef> cols = {strs(k), ints(v)};
    std::vector<GroupKey> keys = {{"k", col_prog(0)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 1, Kind::Int), agg(AggFn::Max, 1, Kind::Int)};
    QueryCtx plain;
    auto want = group_table(cols, keys, aggs, plain, 0, 1);
    ASSERT_TRUE(want);
    ASSERT_EQ((*want)[0]->lanes, 301u);
    QueryCtx ctx;
    ctx.memory_budget = serial_group_bytes(1, 2) * 60;  // a cap of 60 groups
    auto got = group_table(cols, keys, aggs, ctx, 0, 1);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(group_rows(*got), group_rows(*want));
    // A cap of 3 groups splits partitions again until their groups fit.
    QueryCtx tight;
    tight.memory_budget = serial_group_bytes(1, 2) * 3;
    auto split = group_table(cols, keys, aggs, tight, 0, 1);
    ASSERT_TRUE(split) << split.error().display();
    EXPECT_EQ(group_rows(*split), group_rows(*want));
    QueryCtx cancelled;
    cancelled.memory_budget = serial_group_bytes(1, 2) * 60;
    cancelled.cancel();
    EXPECT_FALSE(group_table(cols, keys, aggs, cancelled, 0, 1));
}

// One block of texts coded through a dictionary of its distinct values.
CellRef dict_strs(const std::vector<OS>& v) {
    std::vector<std::string_view> views;
    std::vector<uint8_t> mask(MASK_BYTES, 0);
    for (uint64_t i = 0; i < v.size(); ++i) {
        views.push_back(v[i] ? std::string_view(*v[i]) : std::string_view());
        if (v[i]) mask[i >> 3] |= uint8_t(1u << (i & 7));
    }
    return try_dict_str_block(views, mask);
}

// The serial driver groups packed key bytes: text keys by their bytes or, in
// blocks coded over few values, by id; both give the groups a plain map of
// the rows' values gives, in order of first appearance, whichever kind of
// block comes first. Long texts outlive the block that held them.
TEST(SerialGroupBy, PackedKeysGroupAsTheirValues) {
    const uint64_t n = 2000;  // one block of each
    std::vector<OS> many, few;
    std::vector<OI> ik;
    std::vector<OF> fk;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (uint64_t i = 0; i < n; ++i) {
        many.push_back(i % 101 == 7 ? OS() : OS("a shared long prefix " + std::to_string((i * 7919) % 1200)));
        few.push_back(i % 103 == 9 ? OS() : OS(i % 3 ? "short" : "a shared long prefix 12"));
        ik.push_back(i % 7 == 0 ? OI() : OI(int64_t(i % 2)));
        const double f[] = {0.0, -0.0, nan, 1.5};
        fk.push_back(i % 11 == 0 ? OF() : OF(f[i % 4]));
    }
    std::vector<OI> v;
    for (uint64_t i = 0; i < 2 * n; ++i) v.push_back(int64_t(i));
    const std::vector<GroupKey> keys = {{"s", col_prog(0)}, {"i", col_prog(1)}, {"f", col_prog(2)}};
    const std::vector<AggSpec> aggs = {agg(AggFn::Sum, 3, Kind::Int), agg(AggFn::First, 3, Kind::Int)};
    for (bool few_first : {false, true}) {
        const std::vector<OS>& a = few_first ? few : many;
        const std::vector<OS>& b = few_first ? many : few;
        std::vector<OS> s(a);
        s.insert(s.end(), b.begin(), b.end());
        std::vector<OI> i2(ik);
        i2.insert(i2.end(), ik.begin(), ik.end());
        std::vector<OF> f2(fk);
        f2.insert(f2.end(), fk.begin(), fk.end());
        // The few values as a Dict block, the many as Views.
        CellRef few_block = dict_strs(few), many_block = strs(many);
        ASSERT_EQ(few_block->enc(), Encoding::Dict);
        ASSERT_EQ(many_block->enc(), Encoding::Views);
        std::vector<CellRef> cols = {dir(Kind::Str, few_first ? std::vector{few_block, many_block}
                                                              : std::vector{many_block, few_block}),
                                     ints(i2), floats(f2), ints(v)};
        // The reference: groups keyed by the rows' printed values.
        std::vector<std::string> row_keys = ordered_rows({cols[0], cols[1], cols[2]});
        std::vector<std::string> order;
        std::map<std::string, std::pair<int64_t, int64_t>> want;  // sum, first
        for (uint64_t r = 0; r < 2 * n; ++r) {
            auto [it, fresh] = want.try_emplace(row_keys[r], 0, int64_t(r));
            if (fresh) order.push_back(row_keys[r]);
            it->second.first += int64_t(r);
        }
        std::vector<std::string> expected;
        for (const std::string& k : order)
            expected.push_back(k + std::to_string(want[k].first) + "|" + std::to_string(want[k].second) + "|");
        QueryCtx ctx;
        auto got = group_table(cols, keys, aggs, ctx, 0, 1);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(ordered_rows(*got), expected) << few_first;
    }
}

TEST(SpillHash, SipHash13WithZeroKeys) {
    auto h = [](std::string_view s) { return siphash13({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
    EXPECT_EQ(h("abc"), 13851880170939887858ull);
    EXPECT_EQ(h("0123456789abcdef-xyz"), 12696771583190033305ull);
}

// The block-wise row hashes are the hashes of the rows' boxed key values,
// in the group-by's counted form and the join's bare one, on every key kind.
TEST(SpillHash, RowHashesMatchTheKeyValueMessages) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<CellRef> keys = {
        ints({5, std::nullopt, INT64_MIN, 5, 0}),
        floats({0.0, -0.0, nan, std::nullopt, 1e300}),
        bools({true, false, std::nullopt, true, false}),
        strs({OS("a"), OS(""), OS("a text longer than sixteen bytes"), std::nullopt, OS("\xc3\xa9")}),
    };
    std::vector<KeyVal> row[5] = {
        {KeyVal(int64_t(5)), KeyVal(0.0), KeyVal(true), KeyVal(std::string("a"))},
        {KeyVal(std::monostate{}), KeyVal(-0.0), KeyVal(false), KeyVal(std::string())},
        {KeyVal(INT64_MIN), KeyVal(nan), KeyVal(std::monostate{}), KeyVal(std::string("a text longer than sixteen bytes"))},
        {KeyVal(int64_t(5)), KeyVal(std::monostate{}), KeyVal(true), KeyVal(std::monostate{})},
        {KeyVal(int64_t(0)), KeyVal(1e300), KeyVal(false), KeyVal(std::string("\xc3\xa9"))},
    };
    std::vector<uint64_t> counted, bare;
    spill_row_hashes(keys, 5, true, counted);
    spill_row_hashes(keys, 5, false, bare);
    ASSERT_EQ(counted.size(), 5u);
    for (uint64_t r = 0; r < 5; ++r) {
        EXPECT_EQ(counted[r] % GROUP_SPILL_PARTITIONS, group_spill_partition(row[r])) << r;
        std::vector<uint8_t> message;
        for (const KeyVal& v : row[r]) append_key_val_message(message, v);
        EXPECT_EQ(bare[r], siphash13(message)) << r;
    }
    // Texts of every length up to past two words, after a Bool key and
    // after another text, so their bytes land at every offset in a word.
    {
        std::vector<OS> texts, before;
        std::vector<std::optional<bool>> flags;
        for (uint64_t len = 0; len < 20; ++len) {
            texts.push_back(OS(std::string(len, char('a' + len))));
            before.push_back(OS(std::string(len % 9, 'x')));
            flags.push_back(len % 2 == 0);
        }
        for (bool text_first : {false, true}) {
            std::vector<CellRef> cols = {text_first ? strs(before) : bools(flags), strs(texts)};
            spill_row_hashes(cols, texts.size(), false, bare);
            for (uint64_t r = 0; r < texts.size(); ++r) {
                std::vector<uint8_t> message;
                append_key_val_message(message, text_first ? KeyVal(*before[r]) : KeyVal(bool(*flags[r])));
                append_key_val_message(message, KeyVal(*texts[r]));
                EXPECT_EQ(bare[r], siphash13(message)) << text_first << " " << r;
            }
        }
    }
    // Keys that are all Int-laned or Float are hashed as whole words: the
    // same hashes, for one key without nulls, one with, and several.
    const CellRef full = ints({1, 2, -3, INT64_MAX, 0});
    const std::vector<KeyVal> full_vals = {KeyVal(int64_t(1)), KeyVal(int64_t(2)), KeyVal(int64_t(-3)),
                                           KeyVal(INT64_MAX), KeyVal(int64_t(0))};
    auto val = [&](size_t col, uint64_t r) { return col == 4 ? full_vals[r] : row[r][col]; };
    for (const std::vector<size_t>& pick : {std::vector<size_t>{4}, {0}, {1}, {0, 1, 4}}) {
        std::vector<CellRef> cols;
        for (size_t c : pick) cols.push_back(c == 4 ? full : keys[c]);
        spill_row_hashes(cols, 5, true, counted);
        spill_row_hashes(cols, 5, false, bare);
        for (uint64_t r = 0; r < 5; ++r) {
            std::vector<uint8_t> message, with_count(16, 0);  // the words 0 and the key count first
            with_count[8] = uint8_t(pick.size());
            for (size_t c : pick) append_key_val_message(message, val(c, r));
            with_count.insert(with_count.end(), message.begin(), message.end());
            EXPECT_EQ(counted[r], siphash13(with_count)) << pick.size() << " " << r;
            EXPECT_EQ(bare[r], siphash13(message)) << pick.size() << " " << r;
        }
    }
}

// One key without nulls is hashed eight rows a step where the processor
// allows: every copy gives each row its message's hash, past the last whole
// step too, for Int and Float keys in both forms.
TEST(SpillHash, OneWordKeyHashesOnEveryCopy) {
    const uint64_t n = 8 * 4 + 5;
    std::vector<OI> iv;
    std::vector<std::optional<double>> fv;
    for (uint64_t i = 0; i < n; ++i) {
        iv.push_back(int64_t(i * 0x9e3779b97f4a7c15ull));
        fv.push_back(i % 5 == 0 ? -0.0 : double(int64_t(i) - 20) / 3);
    }
    const CellRef icol = ints(iv), fcol = floats(fv);
    for (Isa isa : test_util::runnable_isas()) {
        force_isa_cap(isa);
        for (bool counted : {false, true}) {
            for (const CellRef& key : {icol, fcol}) {
                const bool is_float = key.get() == fcol.get();
                std::vector<uint64_t> got;
                spill_row_hashes(std::span<const CellRef>(&key, 1), n, counted, got);
                ASSERT_EQ(got.size(), n);
                for (uint64_t r = 0; r < n; ++r) {
                    std::vector<uint8_t> message;
                    if (counted) message = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
                    append_key_val_message(message, is_float ? KeyVal(*fv[r]) : KeyVal(*iv[r]));
                    EXPECT_EQ(got[r], siphash13(message))
                        << "isa " << int(isa) << " counted " << counted << " float " << is_float << " row " << r;
                }
            }
        }
    }
    force_isa_cap(Isa::Avx512);
}

// Rows whose messages are laid out in words and hashed a few rows a step
// (rows of unequal lengths side by side, texts of 0 to 70 bytes at every
// offset in a word, nulls of every kind, a cut short of the columns' lanes)
// hash as their one-row messages do, on every copy the processor runs.
TEST(SpillHash, RowsHashedAFewAtATimeEqualTheOneRowHash) {
    const uint64_t n = 3 * 71 + 2;
    std::vector<OS> texts, others;
    std::vector<OI> iv;
    std::vector<OF> fv;
    std::vector<OB> bv;
    for (uint64_t r = 0; r < n; ++r) {
        const uint64_t len = (r * 29) % 71;
        texts.push_back(r % 7 == 3 ? OS() : OS(std::string(len, char('a' + r % 26))));
        others.push_back(r % 11 == 5 ? OS() : OS(std::string(r % 14, char('A' + r % 26))));
        iv.push_back(r % 5 == 1 ? OI() : OI(int64_t(r * 0x9e3779b97f4a7c15ull)));
        fv.push_back(r % 6 == 4 ? OF() : OF(double(int64_t(r) - 90) / 7));
        bv.push_back(r % 3 == 2 ? OB() : OB(r % 2 == 0));
    }
    const CellRef text = strs(texts), other = strs(others), in = ints(iv), fl = floats(fv), bo = bools(bv);
    auto val = [&](const CellRef& c, uint64_t r) -> KeyVal {
        if (c.get() == text.get()) return texts[r] ? KeyVal(*texts[r]) : KeyVal(std::monostate{});
        if (c.get() == other.get()) return others[r] ? KeyVal(*others[r]) : KeyVal(std::monostate{});
        if (c.get() == in.get()) return iv[r] ? KeyVal(*iv[r]) : KeyVal(std::monostate{});
        if (c.get() == fl.get()) return fv[r] ? KeyVal(*fv[r]) : KeyVal(std::monostate{});
        return bv[r] ? KeyVal(bool(*bv[r])) : KeyVal(std::monostate{});
    };
    const std::vector<std::vector<CellRef>> key_sets = {
        {text}, {bo, text}, {other, text, in}, {text, fl, bo, other}, {in}, {in, fl}, {bo}};
    for (Isa isa : test_util::runnable_isas()) {
        force_isa_cap(isa);
        for (const std::vector<CellRef>& keys : key_sets) {
            for (bool counted : {false, true}) {
                for (const uint64_t rows : {n, n - 3, uint64_t(5)}) {
                    std::vector<uint64_t> got;
                    spill_row_hashes(keys, rows, counted, got);
                    ASSERT_EQ(got.size(), rows);
                    for (uint64_t r = 0; r < rows; ++r) {
                        std::vector<uint8_t> message;
                        if (counted) {
                            message.assign(16, 0);
                            message[8] = uint8_t(keys.size());
                        }
                        for (const CellRef& k : keys) append_key_val_message(message, val(k, r));
                        ASSERT_EQ(got[r], siphash13(message)) << "isa " << int(isa) << " keys " << keys.size()
                                                              << " counted " << counted << " row " << r;
                    }
                }
            }
        }
    }
    force_isa_cap(Isa::Avx512);
}

TEST_P(SpillStoreTest, SpillingGroupByPartitionsAndFlushes) {
    // One key value: one partition, written as a run each time the worker's
    // buffers (their floor lowered to 64 KiB) fill, read back in the order
    // written.
    struct Floor {
        ~Floor() { spill_buffer_min_bytes = SPILL_BUFFER_MIN_BYTES; }
    } restore;
    spill_buffer_min_bytes = 64 << 10;
    const int64_t n = 100000;
    std::vector<OI> k(n, 7), v;
    for (int64_t i = 0; i < n; ++i) v.push_back(int64_t((uint64_t(i) * 0x9e3779b97f4a7c15ull) >> 1));
    std::vector<CellRef> cols = {ints(k), ints(v)};
    std::vector<GroupKey> keys = {{"k", col_prog(0)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Count, 1, Kind::Int), agg(AggFn::First, 1, Kind::Int),
                                 agg(AggFn::Last, 1, Kind::Int)};
    const std::vector<Kind> int_kinds = {Kind::Int, Kind::Int, Kind::Int};
    QueryCtx ctx;
    for (uint64_t w : {1, 8}) {
        MemoryRuns store{GetParam()};
        auto out = group_by_spilling(cols, keys, aggs, std::vector<Kind>{Kind::Int}, int_kinds, 10, ctx, store.io(), w);
        ASSERT_TRUE(out);
        // 18 buffered bytes a row (two Int columns and their validity).
        EXPECT_GE(store.writes, w == 1 ? (18 * n) / ((64 << 10) + 18 * 2048) : 2 * w) << w;
        EXPECT_EQ(store.appends, 0u);
        EXPECT_EQ(int_lanes((*out)[0]), (std::vector<OI>{7}));
        EXPECT_EQ(int_lanes((*out)[1]), (std::vector<OI>{n}));
        EXPECT_EQ(int_lanes((*out)[2]), (std::vector<OI>{v.front()}));
        EXPECT_EQ(int_lanes((*out)[3]), (std::vector<OI>{v.back()}));
    }
    // max_groups + 1 keys in one partition: that partition alone is split again.
    std::vector<OI> ks;
    for (int64_t i = 0; i < 4000 && ks.size() < 3; ++i)
        if (group_spill_partition(std::vector<KeyVal>{KeyVal(i)}) == 0) ks.push_back(i);
    ASSERT_EQ(ks.size(), 3u);
    const std::vector<AggSpec> sum = {agg(AggFn::Sum, 1, Kind::Int)};
    MemoryRuns store{GetParam()};
    auto three = group_by_spilling({ints(ks), ints(ks)}, keys, sum, std::vector<Kind>{Kind::Int},
                                   std::vector<Kind>{Kind::Int}, 2, ctx, store.io());
    ASSERT_TRUE(three) << three.error().display();
    EXPECT_EQ(group_rows(*three), group_rows({ints(ks), ints(ks)}));
    EXPECT_EQ(store.writes, 1u);  // the split partition's parts are grouped from the buffers, not written again
    // Null keys form one group, in their own partition stream variant.
    auto nulls = group_by_spilling({ints({std::nullopt, 1, std::nullopt}), ints({1, 2, 3})}, keys, sum,
                                   std::vector<Kind>{Kind::Int}, std::vector<Kind>{Kind::Int}, 10, ctx, store.io());
    ASSERT_TRUE(nulls);
    EXPECT_EQ(group_rows(*nulls), (std::multiset<std::string>{"null|4|", "1|2|"}));
    // An empty input gives empty columns of their kinds.
    auto empty = group_by_spilling({cell_new_ref(Kind::Int, Encoding::Plain, 0), cell_new_ref(Kind::Int, Encoding::Plain, 0)},
                                   keys, sum, std::vector<Kind>{Kind::Int}, std::vector<Kind>{Kind::Int}, 10, ctx,
                                   store.io());
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)[0]->lanes, 0u);
    EXPECT_EQ((*empty)[1]->kind, uint8_t(Kind::Int));
}

}  // namespace
}  // namespace dravik
