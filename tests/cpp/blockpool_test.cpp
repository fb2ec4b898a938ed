// Block pool: size classes, the per-thread LIFO stacks and their bounds, the
// depot between threads, resizing, cross-thread frees, the torn-down path
// after thread exit, and the slabs the large classes are carved from.
#include "blockpool/blockpool.h"
#include "blockpool/slab.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <thread>
#include <vector>

using namespace dravik;
using namespace dravik::test_util;

namespace {

bool aligned(const void* p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

}  // namespace

TEST(BlockPool, SizeClassTable) {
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

TEST(BlockPool, PooledRequestsGetClassBlocksAndSystemRequestsBypassTheCache) {
    on_fresh_thread([] {
        BlockCache* bc = blockpool_thread_cache();
        ASSERT_NE(bc, nullptr);
        void* big = blockpool_alloc(8, 1048576);
        ASSERT_NE(big, nullptr);
        EXPECT_TRUE(aligned(big, 64));
        if (blockpool_slab_class(14)) {
            EXPECT_TRUE(aligned(big, 1048576));  // a slab block: a whole class-size slot
        } else {
            EXPECT_GE(malloc_usable_size(big), size_t(1048576));
        }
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

TEST(BlockPool, FreedBlocksAreReusedLastInFirstOut) {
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
TEST(BlockPool, AFullStackSpillsItsOlderHalfToTheDepot) {
    for (int c : {0, 1, 6, 8, 14}) {
        SCOPED_TRACE(c);
        blockpool_depot_release();
        const uint64_t depth = blockpool_depth(c), cs = blockpool_class_size(c);
        std::vector<void*> blocks;
        on_fresh_thread([&] {
            BlockCache* bc = blockpool_thread_cache();
            for (uint64_t i = 0; i <= depth; ++i) blocks.push_back(blockpool_alloc(64, cs));
            // Slab classes are taken a batch at a time: what the last batch
            // left on the stack is set aside, so the stack starts empty.
            std::vector<void*> extra;
            while (bc->counts[c] > 0) extra.push_back(blockpool_alloc(64, cs));
            for (void* p : blocks) blockpool_dealloc(p, 64, cs);
            // depth fit, the next one spilled the older half first.
            EXPECT_EQ(bc->counts[c], depth - (depth + 1) / 2 + 1);
            EXPECT_LE(bc->cached_bytes, BLOCKPOOL_CACHE_CAP);
            EXPECT_EQ(bc->stack(c)[0], blocks[(depth + 1) / 2]);
            EXPECT_EQ(bc->stack(c)[bc->counts[c] - 1], blocks.back());
            DepotUsage d = blockpool_depot_usage();
            EXPECT_EQ(d.blocks, (depth + 1) / 2);
            EXPECT_EQ(d.bytes, d.blocks * cs);
            for (void* p : extra) blockpool_dealloc(p, 64, cs);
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

TEST(BlockPool, ThreadCacheAndDepotStayWithinTheirByteBounds) {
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
TEST(BlockPool, BlocksFreedAcrossThreadsAreNeverLostOrHandedTwice) {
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

TEST(BlockPool, ResizeKeepsTheAddressWithinAClassAndCopiesAcrossClasses) {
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

TEST(BlockPool, BlockFreedOnAnotherThreadIsReusedThere) {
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
    bool ran, cache_gone, served, aligned64, big_enough, nothing_cached, large_served;
    uint64_t slab_blocks_before, slab_blocks_out, slab_blocks_after;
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
        // A large block after teardown comes from its slab and goes straight back.
        s.slab_blocks_before = slab_usage().blocks;
        void* q = blockpool_alloc(64, 16384);
        s.large_served = q != nullptr && aligned(q, blockpool_slab_class(blockpool_class(16384)) ? 16384 : 64);
        s.slab_blocks_out = slab_usage().blocks;
        blockpool_dealloc(q, 64, 16384);
        s.slab_blocks_after = slab_usage().blocks;
        const BlockCache& bc = detail::tl_block_cache;
        s.nothing_cached = bc.state == 2 && bc.counts[1] == 0 && bc.cached_bytes == 0;
        s.ran = true;
    }
};

}  // namespace

TEST(BlockPool, AfterThreadExitTheSystemServesPooledRequests) {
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
    EXPECT_TRUE(s.large_served);
    if (blockpool_slab_class(blockpool_class(16384))) {
        EXPECT_EQ(s.slab_blocks_out, s.slab_blocks_before + 1);
        EXPECT_EQ(s.slab_blocks_after, s.slab_blocks_before);
    }
}

TEST(BlockPool, ContainerAllocatorRoundTrips) {
    std::vector<uint64_t, PoolAllocator<uint64_t>> v;
    for (uint64_t i = 0; i < 10000; ++i) v.push_back(i * 3);
    uint64_t sum = 0;
    for (uint64_t x : v) sum += x;
    EXPECT_EQ(sum, 3 * (9999ull * 10000 / 2));
}

// ---- slabs ----

// Every slab class on a heap of its own: blocks pack each slab from its base
// at class-size steps, slabs are mapped as blocks are needed, a slab whose
// blocks are all back becomes the class's one spare, further empty ones are
// unmapped, and the spare is drawn on before a new slab is mapped.
TEST(BlockPoolSlab, EveryClassPacksItsSlabsAndReleasesThemWhenEmpty) {
    for (int c = SLAB_MIN_CLASS; c < BLOCKPOOL_CLASSES; ++c) {
        SCOPED_TRACE(c);
        auto heap = std::make_unique<SlabHeap>();
        const uint64_t cs = blockpool_class_size(c), cap = slab_blocks(c);
        ASSERT_EQ(cap * cs, SLAB_BYTES);
        const uint64_t n = 2 * cap + cap / 2 + 1;  // two full slabs and one over half full
        std::vector<char*> blocks;
        for (uint64_t i = 0; i < n; ++i) {
            auto* p = static_cast<char*>(heap->alloc(c));
            ASSERT_NE(p, nullptr);
            ASSERT_TRUE(aligned(p, cs));
            std::memcpy(p, &i, 8);
            std::memcpy(p + cs - 8, &i, 8);
            blocks.push_back(p);
        }
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t head, tail;
            std::memcpy(&head, blocks[i], 8);
            std::memcpy(&tail, blocks[i] + cs - 8, 8);
            ASSERT_EQ(head, i);
            ASSERT_EQ(tail, i);
        }
        // Slab k holds blocks [k cap, (k + 1) cap), each exactly once.
        for (uint64_t k = 0; k < 3; ++k) {
            const uint64_t from = k * cap, to = std::min(n, from + cap);
            auto* base = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(blocks[from]) & ~(SLAB_BYTES - 1));
            std::vector<uint64_t> slots;
            for (uint64_t i = from; i < to; ++i) {
                ASSERT_GE(blocks[i], base);
                ASSERT_LT(blocks[i], base + SLAB_BYTES);
                slots.push_back(uint64_t(blocks[i] - base) / cs);
            }
            std::sort(slots.begin(), slots.end());
            for (uint64_t j = 0; j < slots.size(); ++j) ASSERT_EQ(slots[j], j);
        }
        SlabUsage u = heap->usage();
        EXPECT_EQ(u.slabs, 3u);
        EXPECT_EQ(u.spares, 0u);
        EXPECT_EQ(u.blocks, n);

        // Given back on another thread, slab by slab, last block first.
        auto give_back = [&](uint64_t from, uint64_t to) {
            on_fresh_thread([&] {
                for (uint64_t i = to; i-- > from;) heap->free(c, blocks[i]);
            });
        };
        give_back(0, cap);
        u = heap->usage();
        EXPECT_EQ(u.slabs, 3u);
        EXPECT_EQ(u.spares, 1u);
        give_back(cap, 2 * cap);
        u = heap->usage();
        EXPECT_EQ(u.slabs, 2u);
        EXPECT_EQ(u.spares, 1u);
        EXPECT_EQ(u.blocks, n - 2 * cap);

        // The partial slab serves before the spare; its freed slot comes back.
        heap->free(c, blocks[n - 1]);
        char* again = static_cast<char*>(heap->alloc(c));
        EXPECT_EQ(again, blocks[n - 1]);
        EXPECT_EQ(heap->usage().spares, 1u);
        give_back(2 * cap, n);  // the spare stays, the third slab goes
        u = heap->usage();
        EXPECT_EQ(u.slabs, 1u);
        EXPECT_EQ(u.blocks, 0u);
        EXPECT_EQ(u.spares, 1u);

        // The spare is reused whole, from its base, before anything is mapped.
        std::vector<char*> more;
        for (uint64_t i = 0; i < cap; ++i) more.push_back(static_cast<char*>(heap->alloc(c)));
        u = heap->usage();
        EXPECT_EQ(u.slabs, 1u);
        EXPECT_EQ(u.spares, 0u);
        EXPECT_TRUE(aligned(more[0], SLAB_BYTES));
        for (uint64_t i = 0; i < cap; ++i) ASSERT_EQ(more[i], more[0] + i * cs);
        for (char* p : more) heap->free(c, p);
        EXPECT_EQ(heap->usage().spares, 1u);
    }
}

// Blocks taken and given back in batches under one lock: a batch spans as
// many slabs as it needs (mapped on the way), hands out each block once, and
// a batch that empties many slabs (more than are unmapped per lock) keeps one
// spare and unmaps the rest.
TEST(BlockPoolSlab, BatchesSpanSlabsAndEmptyThemAll) {
    for (int c : {SLAB_MIN_CLASS, 10, BLOCKPOOL_CLASSES - 1}) {
        SCOPED_TRACE(c);
        auto heap = std::make_unique<SlabHeap>();
        const uint64_t cs = blockpool_class_size(c), cap = slab_blocks(c);
        const uint32_t n = uint32_t(std::max<uint64_t>(2 * cap + 3, 20 * cap + 1));
        std::vector<void*> out(n + 1, nullptr);
        ASSERT_EQ(heap->alloc_many(c, out.data(), 1), 1u);  // a partial slab first
        ASSERT_EQ(heap->alloc_many(c, out.data() + 1, n), n);
        std::vector<void*> sorted(out.begin(), out.end());
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        for (void* p : out) ASSERT_TRUE(aligned(p, cs));
        const uint64_t slabs = (uint64_t(n) + 1 + cap - 1) / cap;
        SlabUsage u = heap->usage();
        EXPECT_EQ(u.slabs, slabs);
        EXPECT_EQ(u.blocks, n + 1u);
        on_fresh_thread([&] { heap->free_many(c, out.data(), out.size()); });
        u = heap->usage();
        EXPECT_EQ(u.slabs, 1u);
        EXPECT_EQ(u.spares, 1u);
        EXPECT_EQ(u.blocks, 0u);
        // The spare serves the next batch from its base.
        ASSERT_EQ(heap->alloc_many(c, out.data(), 2), 2u);
        EXPECT_TRUE(aligned(out[0], SLAB_BYTES));
        EXPECT_EQ(static_cast<char*>(out[1]), static_cast<char*>(out[0]) + cs);
        EXPECT_EQ(heap->usage().spares, 0u);
        heap->free_many(c, out.data(), 2);
    }
}

// A release that is not of a block out of a class slab stops the process
// rather than corrupt a slab's record.
TEST(BlockPoolSlabDeath, AForeignOrRepeatedReleaseAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SlabHeap heap;
    void* p = heap.alloc(8);
    ASSERT_NE(p, nullptr);
    EXPECT_DEATH(heap.free(9, p), "no block of its class");                        // wrong class
    EXPECT_DEATH(heap.free(8, static_cast<char*>(p) + 64), "no block of its class");  // inside a block
    int on_stack = 0;
    EXPECT_DEATH(heap.free(8, &on_stack), "no block of its class");
    heap.free(8, p);
    EXPECT_DEATH(heap.free(8, p), "released twice");
}

// Through the pool: blocks of every slab class made on one thread and freed
// on another, far over the thread cache and depot bounds, so most of them
// leave the pool. Every block the pool hands out came from a slab, every one
// that leaves goes back to it (none is lost or freed elsewhere), and the
// emptied slabs are unmapped but for one spare.
TEST(BlockPoolSlab, BlocksOverTheBoundsGoBackToTheirSlabs) {
    if (!blockpool_slab_class(SLAB_MIN_CLASS)) GTEST_SKIP() << "slabs are off in this build";
    for (int c = SLAB_MIN_CLASS; c < BLOCKPOOL_CLASSES; ++c) {
        SCOPED_TRACE(c);
        blockpool_depot_release();
        const uint64_t cs = blockpool_class_size(c), cap = slab_blocks(c);
        const uint64_t n = (BLOCKPOOL_CACHE_CAP + BLOCKPOOL_DEPOT_CAP) / cs + 4 * cap;
        const SlabUsage before = slab_usage();
        std::vector<void*> blocks;
        on_fresh_thread([&] {
            for (uint64_t i = 0; i < n; ++i) {
                void* p = blockpool_alloc(64, cs - 8);
                ASSERT_NE(p, nullptr);
                ASSERT_TRUE(aligned(p, cs));
                blocks.push_back(p);
            }
        });
        ASSERT_EQ(blocks.size(), n);
        const SlabUsage peak = slab_usage();
        EXPECT_EQ(peak.blocks, before.blocks + n);
        // The live blocks fill at least n / cap slabs of their class; how many
        // of those were made now depends on the room earlier tests left in
        // part-used slabs, which the usage does not count per class.
        EXPECT_GE(peak.slabs, n / cap);
        on_fresh_thread([&] {
            for (void* p : blocks) blockpool_dealloc(p, 64, cs);
        });
        // The freeing thread has exited: its cache went back to the slabs;
        // only the depot still holds blocks.
        const DepotUsage depot = blockpool_depot_usage();
        EXPECT_GT(depot.blocks, 0u);
        EXPECT_LE(depot.bytes, BLOCKPOOL_DEPOT_CAP);
        EXPECT_EQ(slab_usage().blocks, before.blocks + depot.blocks);
        blockpool_depot_release();
        const SlabUsage after = slab_usage();
        EXPECT_EQ(after.blocks, before.blocks);
        EXPECT_LE(after.slabs, before.slabs + 1);
    }
}
