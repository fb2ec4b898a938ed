// Scoped fan-out and balanced splits: chunking, in-order results, the first
// chunk's error, stops raised after every thread ended, thread stacks.
#include "exec/parallel.h"
#include "pool/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace dravik;
using namespace std::chrono_literals;

// Parts differ by at most one and the larger ones come first: 10 over 4 gives 3, 3, 2, 2. No part
// is empty, so 3 over 8 gives three parts, not eight. A k of 0 counts as 1, and n of 0 gives no
// parts at all.
TEST(SplitBalanced, PartSizes) {
    struct Case {
        uint64_t n, k;
        std::vector<uint64_t> parts;
    };
    const Case cases[] = {
        {10, 4, {3, 3, 2, 2}}, {3, 8, {1, 1, 1}}, {0, 4, {}},     {7, 0, {7}},
        {5, 5, {1, 1, 1, 1, 1}}, {0, 0, {}},      {1, 1, {1}},    {9, 2, {5, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " k " << c.k);
        EXPECT_EQ(split_balanced(c.n, c.k), c.parts);
    }
}

namespace {

// Which thread mapped each item, grouped by thread in item order.
struct ThreadLog {
    // Guards items, because note() may be called from several chunks at once and inserting into
    // the map is not thread-safe.
    std::mutex mu;
    std::map<std::thread::id, std::vector<int>> items;
    void note(int item) {
        std::lock_guard<std::mutex> g(mu);
        items[std::this_thread::get_id()].push_back(item);
    }
};

// Each item equals its own index, so a mapped value or an error also tells which position it came
// from.
std::vector<int> iota_items(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

}  // namespace

TEST(Scoped, OneItemOrOneThreadRunsOnTheCaller) {
    // A T of 0 is accepted and behaves like 1. With one item, T does not matter.
    for (auto [n, t] : {std::pair{1, 8}, std::pair{6, 1}, std::pair{6, 0}}) {
        ThreadLog log;
        auto out = scoped_map(iota_items(n), t, [&](int x) {
            log.note(x);
            return x * 2;
        });
        ASSERT_EQ(out.size(), size_t(n));
        EXPECT_EQ(out.back(), 2 * (n - 1));
        // A single map entry means one thread did all the mapping, and the next check ties it to
        // the caller.
        ASSERT_EQ(log.items.size(), 1u);
        EXPECT_EQ(log.items.begin()->first, std::this_thread::get_id());
    }
    EXPECT_TRUE(scoped_map(std::vector<int>{}, 4, [](int x) { return x; }).empty());
}

TEST(Scoped, ItemsAreCutIntoAtMostTContiguousChunksRunOnPoolLanes) {
    struct Case {
        int n;
        uint64_t t;
        std::vector<int> chunk_starts;
    };
    // The chunk length is n / T rounded up, so fewer than T chunks may result: 10 over 4 gives
    // length 3 and starts 0, 3, 6, 9. With T above n, each item is its own chunk.
    const Case cases[] = {{10, 4, {0, 3, 6, 9}}, {10, 16, iota_items(10)}, {4, 2, {0, 2}}, {100, 64, {}}};
    const std::thread::id caller = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " T " << c.t);
        // Every item fails, so each chunk maps its first item only.
        std::mutex mu;
        std::vector<int> mapped;
        bool foreign_thread = false;
        auto out = scoped_map(iota_items(c.n), c.t, [&](int x) -> std::expected<int, int> {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            // One lock covers both mapped and foreign_thread, which the chunks share.
            std::lock_guard<std::mutex> g(mu);
            // The caller is exempt because it may run chunks itself; any other thread must carry
            // the pool's worker name.
            if (std::this_thread::get_id() != caller && std::string(name) != POOL_WORKER_NAME) foreign_thread = true;
            mapped.push_back(x);
            return std::unexpected(x);
        });
        ASSERT_FALSE(out.has_value());
        // Item 0 opens the first chunk, so its error is the one returned although every chunk
        // fails.
        EXPECT_EQ(out.error(), 0);
        std::sort(mapped.begin(), mapped.end());
        // 100 items over 64 chunks: chunks of 2, so 50 of them.
        std::vector<int> starts = c.chunk_starts;
        if (starts.empty())
            for (int i = 0; i < c.n; i += 2) starts.push_back(i);
        EXPECT_EQ(mapped, starts);
        EXPECT_FALSE(foreign_thread) << "a chunk ran on a thread outside the worker pool";
    }
}

TEST(Scoped, NestedRunsAndMoreChunksThanPoolWorkersComplete) {
    // More inner chunks than the pool has workers, started from outer chunks that may occupy
    // workers themselves. If waiting for inner chunks merely blocked a worker, the test could
    // hang.
    const uint64_t many = global_pool().cap() * 4 + 3;
    auto outer = scoped_map(iota_items(8), 8, [many](int x) {
        auto inner = scoped_map(iota_items(int(many)), many, [x](int y) { return x * 1000 + y; });
        int64_t sum = 0;
        // A plain sum would be the same in any order, so a result out of its place adds -1000000
        // instead and spoils the total.
        for (size_t i = 0; i < inner.size(); ++i) sum += inner[i] == x * 1000 + int(i) ? inner[i] : -1000000;
        return sum;
    });
    ASSERT_EQ(outer.size(), 8u);
    const int64_t m = int64_t(many);
    // The sum of x * 1000 + y for y from 0 to m - 1.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(outer[x], x * 1000 * m + m * (m - 1) / 2);
}

TEST(Scoped, ResultsComeBackInInputOrderWithContextAndMoveOnlyItems) {
    std::vector<std::unique_ptr<int>> items;
    for (int i = 0; i < 12; ++i) items.push_back(std::make_unique<int>(i));
    const int offset = 100;
    // Earlier chunks finish last.
    auto out = scoped_map(std::move(items), 4, offset, [](const int& off, std::unique_ptr<int> p) {
        // In chunks of three, the first sleeps 12 + 11 + 10 = 33 ms and the last 3 + 2 + 1 = 6 ms,
        // so collecting by completion time would reverse the order.
        std::this_thread::sleep_for(std::chrono::milliseconds(12 - *p));
        return std::make_unique<int>(*p + off);
    });
    ASSERT_EQ(out.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(*out[i], 100 + i);
}

TEST(Scoped, FirstFailingChunkInChunkOrderWins) {
    using R = std::expected<int, std::string>;
    struct Case {
        std::vector<int> failing;  // items that fail; 10 items, T = 4: chunks {0-2} {3-5} {6-8} {9}
        std::string expected;
    };
    // With {4, 8}, item 8 fails about 18 ms into its chunk and item 4 about 26 ms into its own,
    // yet item 4 is reported because its chunk comes first.
    const Case cases[] = {{{7}, "item 7"}, {{4, 8}, "item 4"}, {{8, 3}, "item 3"}, {{}, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::atomic<int> mapped{0};
        auto res = scoped_map(iota_items(10), 4, [&](int x) -> R {
            // Later chunks fail sooner, so chunk order, not time, must decide.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * (10 - x)));
            for (int f : c.failing)
                if (f == x) return std::unexpected("item " + std::to_string(x));
            mapped.fetch_add(1);
            return x * 10;
        });
        if (c.expected.empty()) {
            ASSERT_TRUE(res.has_value());
            EXPECT_EQ(res->size(), 10u);
            EXPECT_EQ((*res)[9], 90);
        } else {
            ASSERT_FALSE(res.has_value());
            EXPECT_EQ(res.error(), c.expected);
        }
    }
    // Sequentially, the loop stops at the first error.
    int seen = 0;
    auto res = scoped_map(iota_items(5), 1, [&](int x) -> R {
        ++seen;
        if (x == 2) return std::unexpected(std::string("two"));
        return x;
    });
    EXPECT_EQ(res.error(), "two");
    // Items 0, 1 and 2 were mapped; 3 and 4 never were.
    EXPECT_EQ(seen, 3);
}

TEST(Scoped, StopOnOneThreadIsRaisedAfterEveryThreadEnded) {
    std::atomic<int> finished{0};
    // Stays empty if nothing is thrown, so the comparison after the catch also proves that the
    // stop reached the caller.
    std::string text;
    try {
        scoped_map(iota_items(8), 4, [&](int x) {
            // Chunks are {0,1}, {2,3}, {4,5}, {6,7}. The other three must finish before the stop
            // is rethrown, since their lambda still uses finished by reference.
            if (x == 2) stop_unreachable("chunks are never empty");
            std::this_thread::sleep_for(10ms);
            finished.fetch_add(1);
            return x;
        });
    } catch (const InternalStop& s) {
        text = s.message();
        EXPECT_EQ(finished.load(), 6);  // item 3 shares the stopped chunk and is abandoned
    }
    EXPECT_EQ(text, "internal error: entered unreachable code: chunks are never empty");
}

TEST(Scoped, ChunksFlushParkedHeadersAndRunOnStacksOfAtLeastTwoMiB) {
    // Clears what earlier code parked on this thread, which would otherwise be counted if the
    // caller runs a chunk.
    flush_parked_headers();
    std::atomic<uint64_t> parked_at_start{0};
    auto out = scoped_map(iota_items(48), 48, [&](int) {
        // What an earlier chunk on this thread left parked.
        parked_at_start.fetch_add(parked_header_count());
        { CellRef c = cell_new_ref(Kind::Int, Encoding::Plain, 1); }  // parks a header here
        std::this_thread::sleep_for(1ms);
        // Remains 0 when the attributes can't be read, which then fails the size check below
        // rather than passing unnoticed.
        size_t stack = 0;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        return stack;
    });
    for (size_t s : out) EXPECT_GE(s, SCOPED_THREAD_STACK);
    EXPECT_EQ(parked_at_start.load(), 0u);
    // The caller must also end with nothing parked, whether or not it ran chunks.
    EXPECT_EQ(parked_header_count(), 0u);
}
