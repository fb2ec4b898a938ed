// The cache of large mappings: rounding and alignment, reuse of a kept
// mapping by the next request of its length (on any thread), the byte cap
// and the entry bound pushing the oldest out, release of idle mappings, and
// its users: cell payloads, unset vectors and the block pool's slabs.
#include "blockpool/large.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "alloc/cell.h"
#include "blockpool/slab.h"
#include "runtime/raw_vector.h"

using namespace dravik;

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

// A known state for one test: nothing kept, the given cap; the previous cap
// is put back after it.
struct CacheScope {
    uint64_t saved;
    explicit CacheScope(uint64_t cap) : saved(large_cache_set_cap(0)) { large_cache_set_cap(cap); }
    ~CacheScope() {
        large_cache_set_cap(0);
        large_cache_set_cap(saved);
    }
};

bool all_zero(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace

TEST(LargeCache, LengthsRoundToEighthsOfTheirPowerOfTwo) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {1, 4096},
        {4096, 4096},
        {MiB, MiB},
        {MiB + 1, MiB + MiB / 8},
        {MiB + MiB / 8, MiB + MiB / 8},
        {2 * MiB - 1, 2 * MiB},
        {2 * MiB, 2 * MiB},
        {3 * MiB + 1, 3 * MiB + MiB / 4},
        {(uint64_t(1) << 33) + 5, (uint64_t(1) << 33) + (uint64_t(1) << 30)},
    };
    for (auto [bytes, mapped] : cases) EXPECT_EQ(large_mapped_bytes(bytes), mapped) << bytes;
    // A length no machine could map is refused, not rounded past the top.
    EXPECT_EQ(large_alloc(UINT64_MAX - 100).p, nullptr);
    EXPECT_EQ(large_alloc(uint64_t(1) << 62).p, nullptr);
}

// Fresh mappings are zero and writable to their rounded end, 2 MiB aligned
// from 2 MiB; a freed one serves the next request of the same rounded length
// as it was left, and a request of another length maps afresh.
TEST(LargeCache, AFreedMappingServesTheNextRequestOfItsLength) {
    CacheScope scope(64 * MiB);
    for (uint64_t bytes : {MiB, 3 * MiB + 12345, 9 * MiB}) {
        SCOPED_TRACE(bytes);
        const uint64_t n = large_mapped_bytes(bytes);
        LargeBlock a = large_alloc(bytes);
        ASSERT_NE(a.p, nullptr);
        EXPECT_TRUE(a.zeroed);
        auto* p = static_cast<uint8_t*>(a.p);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (n >= 2 * MiB ? 2 * MiB : 4096), 0u);
        EXPECT_TRUE(all_zero(p, n));
        std::memset(p, 0xab, n);
        const LargeCacheUsage before = large_cache_usage();
        large_free(p, bytes);
        EXPECT_EQ(large_cache_usage().bytes, before.bytes + n);

        LargeBlock other = large_alloc(n + 1);  // the next rounded length
        EXPECT_NE(other.p, a.p);
        EXPECT_TRUE(other.zeroed);
        large_free(other.p, n + 1);

        LargeBlock b = large_alloc(n - 100);  // same rounded length
        EXPECT_EQ(b.p, a.p);
        EXPECT_FALSE(b.zeroed);
        EXPECT_EQ(p[0], 0xab);
        EXPECT_EQ(p[n - 1], 0xab);
        EXPECT_EQ(large_cache_usage().hits, before.hits + 1);
        large_free(b.p, n - 100);
    }
}

// The cap bounds the bytes kept: a free that would pass it pushes the oldest
// mappings out, one larger than the cap is never kept, and lowering the cap
// gives back what is over it at once.
TEST(LargeCache, TheCapPushesTheOldestOut) {
    CacheScope scope(10 * MiB);
    std::vector<void*> ps;
    for (int i = 0; i < 4; ++i) ps.push_back(large_alloc(4 * MiB).p);
    for (void* p : ps) large_free(p, 4 * MiB);
    LargeCacheUsage u = large_cache_usage();
    EXPECT_EQ(u.blocks, 2u);
    EXPECT_EQ(u.bytes, 8 * MiB);
    // The two kept are the last two freed, the later one served first.
    EXPECT_EQ(large_alloc(4 * MiB).p, ps[3]);
    EXPECT_EQ(large_alloc(4 * MiB).p, ps[2]);
    LargeBlock fresh = large_alloc(4 * MiB);
    EXPECT_TRUE(fresh.zeroed);
    large_free(ps[2], 4 * MiB);
    large_free(ps[3], 4 * MiB);
    large_free(fresh.p, 4 * MiB);  // pushes ps[2] out
    EXPECT_EQ(large_cache_usage().bytes, 8 * MiB);

    void* big = large_alloc(12 * MiB).p;
    large_free(big, 12 * MiB);
    EXPECT_EQ(large_cache_usage().bytes, 8 * MiB);

    large_cache_set_cap(5 * MiB);  // pushes ps[3] out
    u = large_cache_usage();
    EXPECT_EQ(u.blocks, 1u);
    EXPECT_EQ(u.bytes, 4 * MiB);
    EXPECT_EQ(large_alloc(4 * MiB).p, fresh.p);
    large_free(fresh.p, 4 * MiB);
}

// At most LARGE_CACHE_ENTRIES mappings are kept, whatever their bytes.
TEST(LargeCache, TheEntryBoundPushesTheOldestOut) {
    CacheScope scope(uint64_t(4) << 30);
    const uint64_t n = LARGE_CACHE_ENTRIES + 3;
    std::vector<void*> ps(n);
    for (auto& p : ps) p = large_alloc(MiB).p;
    for (void* p : ps) large_free(p, MiB);
    EXPECT_EQ(large_cache_usage().blocks, LARGE_CACHE_ENTRIES);
    EXPECT_EQ(large_alloc(MiB).p, ps[n - 1]);
    large_free(ps[n - 1], MiB);
}

// A request with no kept mapping of its length is cut from the shortest
// longer one, whose pages it then uses as they were left: a piece under
// 2 MiB from the end (the rest keeps the start), a longer piece from the
// start, the rest kept from the next 2 MiB boundary after it. A rest under
// a MiB goes back to the system, as does the gap before a boundary.
TEST(LargeCache, AShorterRequestIsCutFromTheShortestLongerMapping) {
    CacheScope scope(64 * MiB);
    struct Case {
        uint64_t kept, want;       // mapped lengths
        uint64_t piece_at;         // offset of the piece in the kept mapping
        uint64_t rest_at, rest;    // what stays kept (0 bytes: nothing)
    };
    const Case cases[] = {
        {8 * MiB, MiB, 7 * MiB, 0, 7 * MiB},
        {9 * MiB, 2 * MiB + MiB / 4, 0, 4 * MiB, 5 * MiB},
        {10 * MiB, 4 * MiB, 0, 4 * MiB, 6 * MiB},
        {5 * MiB, 4 * MiB, 0, 4 * MiB, MiB},
        {6 * MiB, 5 * MiB, 0, 0, 0},  // the gap to the boundary is all that is left
        {4 * MiB + MiB / 2, 4 * MiB, 0, 0, 0},  // a rest under a MiB
        {2 * MiB, MiB + MiB / 2, MiB / 2, 0, 0},  // a rest under a MiB
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.kept);
        SCOPED_TRACE(k.want);
        ASSERT_EQ(large_mapped_bytes(k.kept), k.kept);
        ASSERT_EQ(large_mapped_bytes(k.want), k.want);
        auto* base = static_cast<uint8_t*>(large_alloc(k.kept).p);
        ASSERT_NE(base, nullptr);
        for (uint64_t at = 0; at < k.kept; at += 4096) base[at] = uint8_t(at >> 12 | 1);
        large_free(base, k.kept);
        const LargeCacheUsage before = large_cache_usage();

        LargeBlock piece = large_alloc(k.want);
        ASSERT_EQ(piece.p, base + k.piece_at);
        EXPECT_FALSE(piece.zeroed);
        auto* p = static_cast<uint8_t*>(piece.p);
        for (uint64_t at = 0; at < k.want; at += 4096) ASSERT_EQ(p[at], uint8_t((k.piece_at + at) >> 12 | 1)) << at;
        p[k.want - 1] = 7;  // writable to its end
        const LargeCacheUsage after = large_cache_usage();
        EXPECT_EQ(after.hits, before.hits + 1);
        EXPECT_EQ(after.misses, before.misses);
        EXPECT_EQ(after.bytes, k.rest);
        EXPECT_EQ(after.blocks, k.rest ? 1u : 0u);
        if (k.rest) {
            // The rest is a kept mapping of its own, served whole to its length.
            LargeBlock rest = large_alloc(k.rest);
            EXPECT_EQ(rest.p, base + k.rest_at);
            EXPECT_FALSE(rest.zeroed);
            if (k.rest >= 2 * MiB) EXPECT_EQ(reinterpret_cast<uintptr_t>(rest.p) % (2 * MiB), 0u);
            EXPECT_EQ(static_cast<uint8_t*>(rest.p)[0], uint8_t(k.rest_at >> 12 | 1));
            large_free(rest.p, k.rest);
        }
        // Freed, the piece is kept whole under its own length.
        large_free(piece.p, k.want);
        EXPECT_EQ(large_alloc(k.want).p, piece.p);
        large_free(piece.p, k.want);
        large_cache_set_cap(0);
        large_cache_set_cap(64 * MiB);
    }
}

// Of the longer kept mappings the shortest is cut, and a kept mapping of the
// very length is taken whole before any is cut.
TEST(LargeCache, TheShortestFitIsCutAndAnExactLengthIsTakenFirst) {
    CacheScope scope(64 * MiB);
    void* big = large_alloc(16 * MiB).p;
    void* mid = large_alloc(4 * MiB).p;
    void* exact = large_alloc(3 * MiB).p;
    large_free(exact, 3 * MiB);
    large_free(mid, 4 * MiB);
    large_free(big, 16 * MiB);
    EXPECT_EQ(large_alloc(3 * MiB).p, exact);
    LargeBlock cut = large_alloc(3 * MiB);
    EXPECT_EQ(cut.p, mid);
    EXPECT_FALSE(cut.zeroed);
    EXPECT_EQ(large_cache_usage().bytes, 16 * MiB);  // 4 MiB cut to 3 leaves no rest
    large_free(exact, 3 * MiB);
    large_free(cut.p, 3 * MiB);
}

// The block pool's slabs are cut from a longer kept mapping (a table a query
// freed) rather than mapped afresh, and their blocks are the mapping's pages.
TEST(LargeCache, SlabsAreCutFromLongerKeptMappings) {
    CacheScope scope(64 * MiB);
    auto* table = static_cast<uint8_t*>(large_alloc(6 * MiB).p);
    std::memset(table, 0x11, 6 * MiB);
    large_free(table, 6 * MiB);
    const uint64_t misses = large_cache_usage().misses;
    auto heap = std::make_unique<SlabHeap>();
    const int c = SLAB_MIN_CLASS + 1;
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < 3 * slab_blocks(c); ++i) blocks.push_back(heap->alloc(c));
    auto slab_of = [](void* p) { return reinterpret_cast<uintptr_t>(p) & ~(SLAB_BYTES - 1); };
    const uintptr_t t = reinterpret_cast<uintptr_t>(table);
    EXPECT_EQ(slab_of(blocks.front()), t);
    EXPECT_EQ(slab_of(blocks[slab_blocks(c)]), t + SLAB_BYTES);
    EXPECT_EQ(slab_of(blocks.back()), t + 2 * SLAB_BYTES);
    EXPECT_EQ(large_cache_usage().bytes, 0u);
    EXPECT_EQ(large_cache_usage().misses, misses);
    for (void* p : blocks) heap->free(c, p);
}

// Release gives back the mappings unused for the idle time given, all of
// them with 0; what was given back is mapped afresh (zeroed) next time.
TEST(LargeCache, ReleaseGivesBackIdleMappings) {
    CacheScope scope(64 * MiB);
    void* a = large_alloc(2 * MiB).p;
    std::memset(a, 1, 2 * MiB);
    large_free(a, 2 * MiB);
    large_cache_release(uint64_t(3600) * 1'000'000'000);
    EXPECT_EQ(large_cache_usage().blocks, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    large_cache_release(10'000'000);  // 10 ms
    EXPECT_EQ(large_cache_usage().blocks, 0u);
    LargeBlock b = large_alloc(2 * MiB);
    EXPECT_TRUE(b.zeroed);
    EXPECT_TRUE(all_zero(static_cast<uint8_t*>(b.p), 2 * MiB));
    large_free(b.p, 2 * MiB);
    large_cache_release();
    EXPECT_EQ(large_cache_usage().bytes, 0u);
}

// Releasing what is shorter than a length keeps the longer mappings, in
// their order, and counts only what stays.
TEST(LargeCache, ReleaseShorterKeepsWhatSlabsCanBeCutFrom) {
    CacheScope scope(64 * MiB);
    const uint64_t lens[] = {MiB + MiB / 4, 2 * MiB + MiB / 2, MiB, 2 * MiB, 4 * MiB};
    std::vector<void*> ps;
    for (uint64_t n : lens) ps.push_back(large_alloc(n).p);
    for (size_t i = 0; i < ps.size(); ++i) large_free(ps[i], lens[i]);
    large_cache_release_shorter(LARGE_ALIGN_MIN_BYTES);
    const LargeCacheUsage u = large_cache_usage();
    EXPECT_EQ(u.blocks, 3u);
    EXPECT_EQ(u.bytes, 8 * MiB + MiB / 2);
    EXPECT_EQ(large_alloc(2 * MiB).p, ps[3]);
    EXPECT_EQ(large_alloc(4 * MiB).p, ps[4]);
    EXPECT_EQ(large_alloc(2 * MiB + MiB / 2).p, ps[1]);
    LargeBlock fresh = large_alloc(MiB);
    EXPECT_TRUE(fresh.zeroed);  // the short ones went back
    large_free(fresh.p, MiB);
    large_free(ps[3], 2 * MiB);
    large_free(ps[4], 4 * MiB);
    large_free(ps[1], 2 * MiB + MiB / 2);
}

// Threads allocate, tag, check and free mappings of a few lengths, freeing
// some on another thread: a mapping is never held by two owners at once and
// the cache stays within its cap.
TEST(LargeCache, MappingsMoveBetweenThreadsAndAreNeverHandedTwice) {
    CacheScope scope(48 * MiB);
    constexpr int THREADS = 6, ROUNDS = 150;
    std::atomic<int> bad{0};
    std::vector<std::pair<void*, uint64_t>> handed[THREADS];
    auto body = [&](int t) {
        std::mt19937_64 rng(t);
        std::vector<std::pair<void*, uint64_t>> mine;
        for (int r = 0; r < ROUNDS; ++r) {
            const uint64_t bytes = (1 + rng() % 4) * MiB;
            auto* p = static_cast<uint64_t*>(large_alloc(bytes).p);
            if (!p) {
                bad++;
                continue;
            }
            const uint64_t tag = (uint64_t(t) << 32) | uint64_t(r);
            p[0] = tag;
            p[bytes / 8 - 1] = tag;
            mine.push_back({p, bytes});
            if (mine.size() > 3) {
                auto [q, qb] = mine.front();
                mine.erase(mine.begin());
                auto* w = static_cast<uint64_t*>(q);
                if (w[0] != w[qb / 8 - 1] || (w[0] >> 32) != uint64_t(t)) bad++;
                if (rng() % 3 == 0) handed[t].push_back({q, qb});  // freed by another thread
                else large_free(q, qb);
            }
        }
        for (auto [q, qb] : mine) large_free(q, qb);
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) ts.emplace_back(body, t);
    for (auto& th : ts) th.join();
    std::thread freer([&] {
        for (auto& list : handed)
            for (auto [q, qb] : list) large_free(q, qb);
    });
    freer.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(large_cache_usage().bytes, 48 * MiB);
}

// Large payloads come from the cache: released, the mapping is kept; a zeroed
// payload over a kept mapping is cleared, one for overwrite is not.
TEST(LargeCache, LargePayloadsReuseKeptMappingsAndStayZeroedWhenAsked) {
    CacheScope scope(64 * MiB);
    const uint64_t len = 3 * MiB + 7;
    Cell* c = cell_new(Kind::Int, Encoding::Plain, len / 8);
    payload_alloc(c, len);
    ASSERT_TRUE(c->has(attrs::MAPPED));
    uint8_t* first = c->payload;
    std::memset(first, 0x5a, len);
    cell_drop(c);
    EXPECT_EQ(large_cache_usage().blocks, 1u);

    c = cell_new(Kind::Int, Encoding::Plain, len / 8);
    payload_alloc(c, len);
    EXPECT_EQ(c->payload, first);
    EXPECT_TRUE(all_zero(c->payload, len));
    std::memset(c->payload, 0x5a, len);
    cell_drop(c);

    c = cell_new(Kind::Int, Encoding::Plain, len / 8);
    payload_alloc_for_overwrite(c, len);
    EXPECT_EQ(c->payload, first);
    EXPECT_EQ(c->payload[len - 1], 0x5a);
    cell_drop(c);
}

// A vector's buffer of a MiB or more is a kept mapping; a smaller one is not.
TEST(LargeCache, UnsetVectorsDrawOnTheCache) {
    CacheScope scope(64 * MiB);
    const void* at;
    {
        RawVector<uint64_t> v(MiB / 8 * 3);
        at = v.data();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 4096, 0u);
        v.back() = 1;
    }
    EXPECT_EQ(large_cache_usage().blocks, 1u);
    {
        RawVector<uint64_t> w(MiB / 8 * 3 - 1);  // same rounded length
        EXPECT_EQ(w.data(), at);
        RawVector<uint8_t> small(1000);
        small[999] = 1;
    }
    EXPECT_EQ(large_cache_usage().blocks, 1u);
}

// Fixed arrays take the same path from a MiB on, moved arrays free with the
// byte count they were made with, and smaller arrays stay on the heap.
TEST(LargeCache, UnsetArraysDrawOnTheCache) {
    CacheScope scope(64 * MiB);
    const void* at;
    {
        RawArray<uint64_t> a = raw_array<uint64_t>(MiB / 8 * 3);
        at = a.get();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 4096, 0u);
        a[MiB / 8 * 3 - 1] = 1;
        RawArray<uint64_t> moved;
        moved = std::move(a);
    }
    EXPECT_EQ(large_cache_usage().blocks, 1u);
    {
        RawArray<uint32_t> b = raw_array<uint32_t>(MiB / 4 * 3 - 2);  // same rounded length
        EXPECT_EQ(static_cast<const void*>(b.get()), at);
        RawArray<uint8_t> small = raw_array<uint8_t>(1000), none = raw_array<uint8_t>(0);
        small[999] = none[0] = 1;
    }
    EXPECT_EQ(large_cache_usage().blocks, 1u);
}

// Slabs are mappings of the cache: a slab emptied beyond the class's spare is
// kept, and a slab of another class is carved from it.
TEST(LargeCache, EmptiedSlabsServeSlabsOfAnyClass) {
    CacheScope scope(64 * MiB);
    auto heap = std::make_unique<SlabHeap>();
    const int c = SLAB_MIN_CLASS + 2, d = BLOCKPOOL_CLASSES - 1;
    const uint32_t cap = slab_blocks(c);
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < 2 * cap; ++i) blocks.push_back(heap->alloc(c));
    auto slab_of = [](void* p) { return reinterpret_cast<uintptr_t>(p) & ~(SLAB_BYTES - 1); };
    const uintptr_t second = slab_of(blocks[cap]);
    for (void* p : blocks) heap->free(c, p);  // one spare stays, the other is kept
    EXPECT_EQ(heap->usage().slabs, 1u);
    EXPECT_EQ(large_cache_usage().blocks, 1u);
    void* q = heap->alloc(d);
    EXPECT_EQ(slab_of(q), second);
    EXPECT_EQ(large_cache_usage().blocks, 0u);
    heap->free(d, q);
}

// Under AddressSanitizer a kept mapping is poisoned: touching it after its
// release is reported although it stays mapped.
TEST(LargeCacheDeath, UseAfterReleaseIsCaughtUnderAddressSanitizer) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool asan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    constexpr bool asan = true;
#else
    constexpr bool asan = false;
#endif
#else
    constexpr bool asan = false;
#endif
    if (!asan) GTEST_SKIP() << "only AddressSanitizer sees a kept mapping as freed";
    CacheScope scope(64 * MiB);
    auto* p = static_cast<volatile uint8_t*>(large_alloc(2 * MiB).p);
    large_free(const_cast<uint8_t*>(p), 2 * MiB);
    EXPECT_DEATH(p[100] = 1, "use-after-poison");
}
