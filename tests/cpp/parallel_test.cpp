// Scoped fan-out and balanced splits: chunking, in-order results, the first
// chunk's error, stops raised after every thread ended, thread stacks.
#include "exec/parallel.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace dravik;
using namespace std::chrono_literals;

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
    std::mutex mu;
    std::map<std::thread::id, std::vector<int>> items;
    void note(int item) {
        std::lock_guard<std::mutex> g(mu);
        items[std::this_thread::get_id()].push_back(item);
    }
};

std::vector<int> iota_items(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

}  // namespace

TEST(Scoped, OneItemOrOneThreadRunsOnTheCaller) {
    for (auto [n, t] : {std::pair{1, 8}, std::pair{6, 1}, std::pair{6, 0}}) {
        ThreadLog log;
        auto out = scoped_map(iota_items(n), t, [&](int x) {
            log.note(x);
            return x * 2;
        });
        ASSERT_EQ(out.size(), size_t(n));
        EXPECT_EQ(out.back(), 2 * (n - 1));
        ASSERT_EQ(log.items.size(), 1u);
        EXPECT_EQ(log.items.begin()->first, std::this_thread::get_id());
    }
    EXPECT_TRUE(scoped_map(std::vector<int>{}, 4, [](int x) { return x; }).empty());
}

TEST(Scoped, ItemsAreCutIntoAtMostTContiguousChunks) {
    struct Case {
        int n;
        uint64_t t;
        std::vector<size_t> chunk_sizes;
    };
    const Case cases[] = {{10, 4, {3, 3, 3, 1}}, {10, 16, std::vector<size_t>(10, 1)}, {4, 2, {2, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " T " << c.t);
        ThreadLog log;
        auto out = scoped_map(iota_items(c.n), c.t, [&](int x) {
            log.note(x);
            return x;
        });
        EXPECT_EQ(out, iota_items(c.n));
        EXPECT_EQ(log.items.count(std::this_thread::get_id()), 0u);
        std::vector<std::vector<int>> chunks;
        for (auto& [id, items] : log.items) chunks.push_back(items);
        std::sort(chunks.begin(), chunks.end());
        std::vector<size_t> sizes;
        int next = 0;
        for (auto& ch : chunks) {
            sizes.push_back(ch.size());
            for (int x : ch) EXPECT_EQ(x, next++);  // contiguous, in order within a thread
        }
        EXPECT_EQ(sizes, c.chunk_sizes);
    }
}

TEST(Scoped, ResultsComeBackInInputOrderWithContextAndMoveOnlyItems) {
    std::vector<std::unique_ptr<int>> items;
    for (int i = 0; i < 12; ++i) items.push_back(std::make_unique<int>(i));
    const int offset = 100;
    // Earlier chunks finish last.
    auto out = scoped_map(std::move(items), 4, offset, [](const int& off, std::unique_ptr<int> p) {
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
    EXPECT_EQ(seen, 3);
}

TEST(Scoped, StopOnOneThreadIsRaisedAfterEveryThreadEnded) {
    std::atomic<int> finished{0};
    std::string text;
    try {
        scoped_map(iota_items(8), 4, [&](int x) {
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

namespace {

std::atomic<uint64_t> parked_at_exit{0};
std::atomic<int> exits_seen{0};

// Constructed after the thread's parked-header list, so destroyed before it:
// sees what the thread still had parked when it ended.
struct ExitProbe {
    ~ExitProbe() {
        parked_at_exit.fetch_add(parked_header_count());
        exits_seen.fetch_add(1);
    }
};

}  // namespace

TEST(Scoped, ThreadsGetExplicitStacksAndFlushParkedHeadersBeforeEnding) {
    parked_at_exit = 0;
    exits_seen = 0;
    auto out = scoped_map(iota_items(3), 3, [](int) {
        { CellRef c = cell_new_ref(Kind::Int, Encoding::Plain, 1); }  // parks a header here
        thread_local ExitProbe probe;
        (void)&probe;
        size_t stack = 0;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        return stack;
    });
    // A cached stack of an ended thread may be larger, never smaller.
    for (size_t s : out) EXPECT_GE(s, SCOPED_THREAD_STACK);
    EXPECT_EQ(exits_seen.load(), 3);
    EXPECT_EQ(parked_at_exit.load(), 0u);
}
