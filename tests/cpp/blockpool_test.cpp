// Block pool: size classes, the per-thread LIFO stacks and their bounds, the
// depot between threads, resizing, cross-thread frees and the torn-down path
// after thread exit.
#include "blockpool/blockpool.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace dravik;
using namespace dravik::test_util;

namespace {

bool aligned(const void* p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

}  // namespace

TEST(Blockpool, SizeClassTable) {
    struct Case {
        size_t align, size;
        bool pooled;
        int cls;
    };
    const Case cases[] = {
        {8, 1, true, 0},        {64, 64, true, 0},       {8, 65, true, 1},
        {8, 128, true, 1},      {8, 129, true, 2},       {1, 1048575, true, 14},
        {8, 1048576, true, 14}, {8, 1048577, false, -1}, {128, 64, false, -1},
        {8, 0, false, -1},      {64, 4096, true, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "align " << c.align << " size " << c.size);
        EXPECT_EQ(blockpool_is_pooled(c.align, c.size), c.pooled);
        if (c.pooled) {
            EXPECT_EQ(blockpool_class(c.size), c.cls);
        }
    }
}

TEST(Blockpool, PooledRequestsGetClassBlocksAndSystemRequestsBypassTheCache) {
    on_fresh_thread([] {
        BlockCache* bc = blockpool_thread_cache();
        ASSERT_NE(bc, nullptr);
        void* big = blockpool_alloc(8, 1048576);
        ASSERT_NE(big, nullptr);
        EXPECT_TRUE(aligned(big, 64));
        EXPECT_GE(malloc_usable_size(big), size_t(1048576));
        void* small = blockpool_alloc(1, 100);
        EXPECT_TRUE(aligned(small, 64));
        EXPECT_GE(malloc_usable_size(small), size_t(128));
        blockpool_dealloc(big, 8, 1048576);
        blockpool_dealloc(small, 1, 100);
        EXPECT_EQ(bc->counts[14], 1u);
        EXPECT_EQ(bc->counts[1], 1u);
        EXPECT_EQ(bc->cached_bytes, 1048576u + 128u);

        void* over = blockpool_alloc(128, 64);
        ASSERT_NE(over, nullptr);
        EXPECT_TRUE(aligned(over, 128));
        void* huge = blockpool_alloc(8, 2u << 20);
        void* just_over = blockpool_alloc(8, 1048577);
        ASSERT_NE(huge, nullptr);
        ASSERT_NE(just_over, nullptr);
        EXPECT_EQ(blockpool_alloc(size_t(1) << 32, 64), nullptr);  // alignment above 2^31
        blockpool_dealloc(over, 128, 64);
        blockpool_dealloc(huge, 8, 2u << 20);
        blockpool_dealloc(just_over, 8, 1048577);
        EXPECT_EQ(bc->counts[0], 0u);
        EXPECT_EQ(bc->cached_bytes, 1048576u + 128u);
    });
}

TEST(Blockpool, FreedBlocksAreReusedLastInFirstOut) {
    on_fresh_thread([] {
        void* a = blockpool_alloc(8, 300);
        void* b = blockpool_alloc(8, 500);  // same class (512)
        blockpool_dealloc(a, 8, 300);
        blockpool_dealloc(b, 8, 500);
        EXPECT_EQ(blockpool_alloc(8, 400), b);
        EXPECT_EQ(blockpool_alloc(8, 257), a);
        blockpool_dealloc(a, 8, 257);
        blockpool_dealloc(b, 8, 400);
    });
}

// A full stack hands its older half to the depot as one batch; the depot
// serves it back whole to a thread that misses.
TEST(Blockpool, AFullStackSpillsItsOlderHalfToTheDepot) {
    for (int c : {0, 1, 6, 8, 14}) {
        SCOPED_TRACE(c);
        blockpool_depot_release();
        const uint64_t depth = blockpool_depth(c), cs = blockpool_class_size(c);
        std::vector<void*> blocks;
        on_fresh_thread([&] {
            BlockCache* bc = blockpool_thread_cache();
            for (uint64_t i = 0; i <= depth; ++i) blocks.push_back(blockpool_alloc(64, cs));
            for (void* p : blocks) blockpool_dealloc(p, 64, cs);
            // depth fit, the next one spilled the older half first.
            EXPECT_EQ(bc->counts[c], depth - (depth + 1) / 2 + 1);
            EXPECT_LE(bc->cached_bytes, BLOCKPOOL_CACHE_CAP);
            EXPECT_EQ(bc->stack(c)[0], blocks[(depth + 1) / 2]);
            EXPECT_EQ(bc->stack(c)[bc->counts[c] - 1], blocks.back());
            DepotUsage d = blockpool_depot_usage();
            EXPECT_EQ(d.blocks, (depth + 1) / 2);
            EXPECT_EQ(d.bytes, d.blocks * cs);
        });
        // Another thread misses and takes the whole batch: the spilled blocks,
        // each once.
        on_fresh_thread([&] {
            BlockCache* bc = blockpool_thread_cache();
            std::vector<void*> got;
            for (uint64_t i = 0; i < (depth + 1) / 2; ++i) got.push_back(blockpool_alloc(64, cs));
            EXPECT_EQ(bc->counts[c], 0u);
            EXPECT_EQ(blockpool_depot_usage().blocks, 0u);
            std::vector<void*> spilled(blocks.begin(), blocks.begin() + int64_t((depth + 1) / 2));
            std::sort(got.begin(), got.end());
            std::sort(spilled.begin(), spilled.end());
            EXPECT_EQ(got, spilled);
            for (void* p : got) blockpool_dealloc(p, 64, cs);
        });
    }
    blockpool_depot_release();
}

TEST(Blockpool, ThreadCacheAndDepotStayWithinTheirByteBounds) {
    blockpool_depot_release();
    on_fresh_thread([] {
        BlockCache* bc = blockpool_thread_cache();
        const uint64_t mib = 1u << 20;
        std::vector<void*> big;
        for (int i = 0; i < 4; ++i) big.push_back(blockpool_alloc(8, mib));
        void* small = blockpool_alloc(8, 64);
        for (void* p : big) blockpool_dealloc(p, 8, mib);
        EXPECT_EQ(bc->cached_bytes, 4 * mib);
        // The cap is reached: the class holding the most bytes spills half.
        blockpool_dealloc(small, 8, 64);
        EXPECT_EQ(bc->counts[14], 2u);
        EXPECT_EQ(bc->counts[0], 1u);
        EXPECT_EQ(bc->cached_bytes, 2 * mib + 64);
        EXPECT_EQ(blockpool_depot_usage().bytes, 2 * mib);

        // Far more than both bounds: the rest goes to the system.
        std::vector<void*> many;
        for (int i = 0; i < 100; ++i) many.push_back(blockpool_alloc(8, mib));
        for (void* p : many) {
            blockpool_dealloc(p, 8, mib);
            ASSERT_LE(bc->cached_bytes, BLOCKPOOL_CACHE_CAP);
            ASSERT_LE(blockpool_depot_usage().bytes, BLOCKPOOL_DEPOT_CAP);
        }
        EXPECT_EQ(blockpool_depot_usage().bytes, BLOCKPOOL_DEPOT_CAP);
    });
    blockpool_depot_release();
    EXPECT_EQ(blockpool_depot_usage().bytes, 0u);
    EXPECT_EQ(blockpool_depot_usage().blocks, 0u);
}

// Blocks made on workers and freed on one thread reach the other threads'
// caches through the depot: under concurrent use every block is handed to one
// holder at a time, and all of them are accounted for at the end.
TEST(Blockpool, BlocksFreedAcrossThreadsAreNeverLostOrHandedTwice) {
    blockpool_depot_release();
    constexpr int THREADS = 4, ROUNDS = 40, PER = 700;
    const uint64_t cs = 128;
    std::vector<std::vector<void*>> made(THREADS);
    std::atomic<uint64_t> stamp{1};
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::thread> ts;
        for (int t = 0; t < THREADS; ++t)
            ts.emplace_back([&, t] {
                // Each block gets a unique stamp; a block handed out twice
                // would see its stamp overwritten while held.
                for (int i = 0; i < PER; ++i) {
                    auto* p = static_cast<uint64_t*>(blockpool_alloc(8, cs));
                    p[3] = stamp.fetch_add(1);
                    made[t].push_back(p);
                }
            });
        for (auto& t : ts) t.join();
        std::vector<void*> all;
        for (auto& m : made) {
            for (void* p : m) all.push_back(p);
            m.clear();
        }
        std::sort(all.begin(), all.end());
        ASSERT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a block handed out twice";
        std::vector<uint64_t> stamps;
        for (void* p : all) stamps.push_back(static_cast<uint64_t*>(p)[3]);
        std::sort(stamps.begin(), stamps.end());
        ASSERT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end());
        // All freed on one thread, which spills them to the depot in batches.
        std::thread([&] {
            for (void* p : all) blockpool_dealloc(p, 8, cs);
        }).join();
        EXPECT_LE(blockpool_depot_usage().bytes, BLOCKPOOL_DEPOT_CAP);
    }
    blockpool_depot_release();
}

TEST(Blockpool, ResizeKeepsTheAddressWithinAClassAndCopiesAcrossClasses) {
    on_fresh_thread([] {
        auto* p = static_cast<uint8_t*>(blockpool_alloc(8, 100));
        for (int i = 0; i < 100; ++i) p[i] = uint8_t(i + 1);
        EXPECT_EQ(blockpool_realloc(p, 8, 100, 120), p);
        EXPECT_EQ(blockpool_realloc(p, 8, 100, 65), p);
        auto* q = static_cast<uint8_t*>(blockpool_realloc(p, 8, 100, 130));
        ASSERT_NE(q, nullptr);
        EXPECT_NE(q, p);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], uint8_t(i + 1));
        // The old 128-byte block went back to this thread's cache.
        EXPECT_EQ(blockpool_alloc(8, 128), p);
        blockpool_dealloc(p, 8, 128);

        // Across the pooled limit: the contents move into a system block and back.
        auto* big = static_cast<uint8_t*>(blockpool_realloc(q, 8, 130, 3u << 20));
        ASSERT_NE(big, nullptr);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(big[i], uint8_t(i + 1));
        auto* back = static_cast<uint8_t*>(blockpool_realloc(big, 8, 3u << 20, 64));
        for (int i = 0; i < 64; ++i) ASSERT_EQ(back[i], uint8_t(i + 1));
        blockpool_dealloc(back, 8, 64);
    });
}

TEST(Blockpool, BlockFreedOnAnotherThreadIsReusedThere) {
    void* p = nullptr;
    on_fresh_thread([&] { p = blockpool_alloc(8, 2000); });
    on_fresh_thread([&] {
        blockpool_dealloc(p, 8, 2000);
        EXPECT_EQ(blockpool_thread_cache()->counts[blockpool_class(2000)], 1u);
        void* again = blockpool_alloc(8, 1500);
        EXPECT_EQ(again, p);
        blockpool_dealloc(again, 8, 1500);
    });
}

namespace {

struct TeardownSeen {
    bool ran, cache_gone, served, aligned64, big_enough, nothing_cached;
};
TeardownSeen teardown_seen{};

// Observes the allocator from a thread-local destructor that runs after the
// cache's exit hook (it was constructed before the thread's first allocation).
struct AfterTeardown {
    ~AfterTeardown() {
        TeardownSeen& s = teardown_seen;
        s.cache_gone = blockpool_thread_cache() == nullptr;
        void* p = blockpool_alloc(8, 100);
        s.served = p != nullptr;
        s.aligned64 = aligned(p, 64);
        s.big_enough = malloc_usable_size(p) >= 128;
        blockpool_dealloc(p, 8, 100);
        const BlockCache& bc = detail::tl_block_cache;
        s.nothing_cached = bc.state == 2 && bc.counts[1] == 0 && bc.cached_bytes == 0;
        s.ran = true;
    }
};

}  // namespace

TEST(Blockpool, AfterThreadExitTheSystemServesPooledRequests) {
    on_fresh_thread([] {
        thread_local AfterTeardown probe;
        (void)&probe;
        void* p = blockpool_alloc(8, 100);  // makes the cache live, registering its hook
        blockpool_dealloc(p, 8, 100);
        EXPECT_EQ(blockpool_thread_cache()->counts[1], 1u);
    });
    const TeardownSeen& s = teardown_seen;
    ASSERT_TRUE(s.ran);
    EXPECT_TRUE(s.cache_gone);
    EXPECT_TRUE(s.served);
    EXPECT_TRUE(s.aligned64);
    EXPECT_TRUE(s.big_enough);
    EXPECT_TRUE(s.nothing_cached);
}

TEST(Blockpool, ContainerAllocatorRoundTrips) {
    std::vector<uint64_t, PoolAllocator<uint64_t>> v;
    for (uint64_t i = 0; i < 10000; ++i) v.push_back(i * 3);
    uint64_t sum = 0;
    for (uint64_t x : v) sum += x;
    EXPECT_EQ(sum, 3 * (9999ull * 10000 / 2));
}
