// Size-class allocator with per-thread block caches and a shared depot. A
// freed block joins the freeing thread's cache, which is sound because every
// pooled block has exactly its class size and 64-byte alignment; the hit paths
// take no lock and no atomic. Only batches cross between threads, through the
// depot's one mutex.
#include "blockpool/blockpool.h"

#include "blockpool/slab.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace dravik {

namespace detail {
constinit thread_local BlockCache tl_block_cache{};
}  // namespace detail

namespace {

using detail::tl_block_cache;

// A class block the pool does not hold: the large classes are carved from
// slabs, the small ones come from the system heap.
void* fresh_block(int c) {
    if (blockpool_slab_class(c)) return slab_alloc(c);
    void* p = nullptr;
    if (posix_memalign(&p, 64, blockpool_class_size(c)) != 0) return nullptr;
    return p;
}

// Gives n blocks of class c back to where fresh_block took them from; slab
// blocks go back under one lock.
void release_blocks(int c, void* const* ps, uint64_t n) {
    if (blockpool_slab_class(c)) {
        slab_free_many(c, ps, n);
        return;
    }
    for (uint64_t i = 0; i < n; ++i) std::free(ps[i]);
}

// Blocks a thread takes from the slabs at once when its stack and the depot
// have none: one lock per batch rather than per block while workers fill a
// result. A quarter of the stack, and at most 256 KiB of blocks, so a thread
// holds few blocks it may not use.
constexpr uint64_t SLAB_REFILL_BYTES = 256u << 10;
constexpr uint32_t slab_refill(int c) {
    const uint64_t by_bytes = SLAB_REFILL_BYTES / blockpool_class_size(c);
    const uint64_t by_depth = blockpool_depth(c) / 4;
    const uint64_t n = by_bytes < by_depth ? by_bytes : by_depth;
    return n < 1 ? 1 : uint32_t(n);
}

// Thread-exit hook: a thread-local object whose destructor tears the cache
// down. It is constructed on the thread's first allocation or free, so
// thread-local objects created later are destroyed before it and can still
// give blocks back to the cache; anything after it goes to the system.
struct CacheTeardown {
    ~CacheTeardown() {
        BlockCache& bc = tl_block_cache;
        bc.state = 2;
        for (int c = 0; c < BLOCKPOOL_CLASSES; ++c) {
            release_blocks(c, bc.stack(c), bc.counts[c]);
            bc.counts[c] = 0;
        }
        bc.cached_bytes = 0;
    }
};

void make_live() {
    static thread_local CacheTeardown hook;
    (void)&hook;  // passing the declaration registers the destructor for this thread
    tl_block_cache.state = 1;
}

void* system_alloc(size_t align, size_t size) {
    if (align <= 16 && align <= size) return std::malloc(size);
    if (align > (size_t(1) << 31)) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, align < 8 ? 8 : align, size) != 0) return nullptr;
    return p;
}

// ---- the depot ----
//
// A batch is the free blocks of one class; words 1 and 2 of its first block
// hold the next batch of the class and the batch's length. A block of at
// least 4 KiB lists the batch's other blocks from word 3 on, so moving a batch
// reads one block, not every block (they are cold when a result is dropped);
// smaller blocks chain through word 0. Batches are built and unpacked outside
// the lock; the lock covers only pushing or popping a whole batch.

struct Depot {
    std::mutex lock;
    void* batches[BLOCKPOOL_CLASSES] = {};
    uint64_t bytes = 0;
    uint64_t blocks = 0;
};
// Never destroyed: threads still running at exit may free into it.
union DepotStorage {
    Depot depot;
    constexpr DepotStorage() : depot() {}
    ~DepotStorage() {}
};
constinit DepotStorage g_depot_storage;
Depot& g_depot = g_depot_storage.depot;

constexpr uint64_t max_batch(int c) { return (blockpool_depth(c) + 1) / 2; }
constexpr uint64_t MAX_BATCH = 256;
static_assert([] {
    for (int c = 0; c < BLOCKPOOL_CLASSES; ++c)
        if (max_batch(c) > MAX_BATCH || blockpool_class_size(c) < 24) return false;
    return true;
}());
constexpr bool batch_listed(int c) { return blockpool_class_size(c) / 8 >= 3 + max_batch(c); }

void** words(void* block) { return static_cast<void**>(block); }
void*& next_in_chain(void* block) { return words(block)[0]; }
void*& next_batch(void* block) { return words(block)[1]; }
uint64_t& batch_len(void* block) { return reinterpret_cast<uint64_t*>(block)[2]; }

// Packs blocks[0, n) into one batch headed by blocks[0].
void* make_batch(int c, void* const* blocks, uint64_t n) {
    void* head = blocks[0];
    if (batch_listed(c)) {
        std::memcpy(words(head) + 3, blocks + 1, (n - 1) * sizeof(void*));
    } else {
        for (uint64_t i = 0; i + 1 < n; ++i) next_in_chain(blocks[i]) = blocks[i + 1];
        next_in_chain(blocks[n - 1]) = nullptr;
    }
    batch_len(head) = n;
    return head;
}

// Writes the blocks of a batch but its head to out (batch_len(head) - 1 of them).
void unpack_batch(int c, void* head, void** out) {
    const uint64_t n = batch_len(head);
    if (batch_listed(c)) {
        std::memcpy(out, words(head) + 3, (n - 1) * sizeof(void*));
    } else {
        uint64_t k = 0;
        for (void* p = next_in_chain(head); k + 1 < n; p = next_in_chain(p)) out[k++] = p;
    }
}

void free_batch(int c, void* head) {
    void* rest[MAX_BATCH];
    const uint64_t n = batch_len(head);
    unpack_batch(c, head, rest);
    rest[n - 1] = head;
    release_blocks(c, rest, n);
}

// Takes a batch of class c; beyond the depot's bound it goes to the system.
void depot_put(int c, void* head) {
    const uint64_t n = batch_len(head);
    const uint64_t bytes = n * blockpool_class_size(c);
    {
        std::lock_guard g(g_depot.lock);
        if (g_depot.bytes + bytes <= BLOCKPOOL_DEPOT_CAP) {
            next_batch(head) = g_depot.batches[c];
            g_depot.batches[c] = head;
            g_depot.bytes += bytes;
            g_depot.blocks += n;
            return;
        }
    }
    free_batch(c, head);
}

// One batch of class c (its head), or null when the depot has none.
void* depot_take(int c) {
    std::lock_guard g(g_depot.lock);
    void* head = g_depot.batches[c];
    if (!head) return nullptr;
    g_depot.batches[c] = next_batch(head);
    const uint64_t n = batch_len(head);
    g_depot.bytes -= n * blockpool_class_size(c);
    g_depot.blocks -= n;
    return head;
}

// Moves the older half of class c's stack (at least one block) to the depot.
void spill_half(BlockCache& bc, int c) {
    const uint64_t count = bc.counts[c];
    if (count == 0) return;
    const uint64_t n = (count + 1) / 2;
    void** st = bc.stack(c);
    void* head = make_batch(c, st, n);
    std::memmove(st, st + n, (count - n) * sizeof(void*));
    bc.counts[c] = count - n;
    bc.cached_bytes -= n * blockpool_class_size(c);
    depot_put(c, head);
}

}  // namespace

namespace detail {

void* blockpool_alloc_slow(size_t align, size_t size) {
    if (!blockpool_is_pooled(align, size)) return system_alloc(align, size);
    int c = blockpool_class(size);
    BlockCache& bc = tl_block_cache;
    if (bc.state == 2) return fresh_block(c);
    if (bc.state == 0) make_live();
    const uint64_t cs = blockpool_class_size(c);
    if (bc.counts[c] > 0) {
        --bc.counts[c];
        bc.cached_bytes -= cs;
        return bc.stack(c)[bc.counts[c]];
    }
    // A batch from the depot: its head serves the request, the rest fill the
    // (empty) stack. A batch is at most half a stack, so it fits; the byte
    // bound may be passed by that batch until the next free spills.
    if (void* head = depot_take(c)) {
        const uint64_t n = batch_len(head);
        unpack_batch(c, head, bc.stack(c));
        bc.counts[c] = n - 1;
        bc.cached_bytes += (n - 1) * cs;
        return head;
    }
    // Fresh slab blocks, a batch at a time: the last serves the request, the
    // rest wait on the (empty) stack.
    if (blockpool_slab_class(c)) {
        const uint32_t got = slab_alloc_many(c, bc.stack(c), slab_refill(c));
        if (got == 0) return nullptr;
        bc.counts[c] = got - 1;
        bc.cached_bytes += (got - 1) * cs;
        return bc.stack(c)[got - 1];
    }
    return fresh_block(c);
}

void blockpool_dealloc_slow(void* p, size_t align, size_t size) {
    if (!p) return;
    if (!blockpool_is_pooled(align, size)) {
        std::free(p);
        return;
    }
    int c = blockpool_class(size);
    BlockCache& bc = tl_block_cache;
    if (bc.state == 2) {
        release_blocks(c, &p, 1);
        return;
    }
    if (bc.state == 0) make_live();
    const uint64_t cs = blockpool_class_size(c);
    if (bc.counts[c] == blockpool_depth(c)) spill_half(bc, c);
    // Over the byte bound: spill from the class holding the most bytes until
    // the block fits (every class is at most 1 MiB, the bound 4 MiB).
    while (bc.cached_bytes + cs > BLOCKPOOL_CACHE_CAP) {
        int most = 0;
        for (int k = 1; k < BLOCKPOOL_CLASSES; ++k)
            if (bc.counts[k] * blockpool_class_size(k) > bc.counts[most] * blockpool_class_size(most)) most = k;
        spill_half(bc, most);
    }
    bc.stack(c)[bc.counts[c]++] = p;
    bc.cached_bytes += cs;
}

}  // namespace detail

DepotUsage blockpool_depot_usage() {
    std::lock_guard g(g_depot.lock);
    return DepotUsage{g_depot.bytes, g_depot.blocks};
}

void blockpool_depot_release() {
    void* heads[BLOCKPOOL_CLASSES];
    {
        std::lock_guard g(g_depot.lock);
        for (int c = 0; c < BLOCKPOOL_CLASSES; ++c) {
            heads[c] = g_depot.batches[c];
            g_depot.batches[c] = nullptr;
        }
        g_depot.bytes = g_depot.blocks = 0;
    }
    for (int c = 0; c < BLOCKPOOL_CLASSES; ++c)
        for (void* batch = heads[c]; batch;) {
            void* next = next_batch(batch);
            free_batch(c, batch);
            batch = next;
        }
}

BlockCache* blockpool_thread_cache() {
    if (tl_block_cache.state == 0) make_live();
    return tl_block_cache.state == 1 ? &tl_block_cache : nullptr;
}

void* blockpool_realloc(void* p, size_t align, size_t old_size, size_t new_size) {
    if (align <= 64 && old_size >= 1 && old_size <= BLOCKPOOL_MAX_POOLED &&
        new_size <= BLOCKPOOL_MAX_POOLED) {
        int nc = new_size == 0 ? 0 : blockpool_class(new_size);
        if (nc == blockpool_class(old_size)) return p;
    }
    void* q = blockpool_alloc(align, new_size);
    if (!q) return nullptr;
    if (p) std::memcpy(q, p, old_size < new_size ? old_size : new_size);
    blockpool_dealloc(p, align, old_size);
    return q;
}

void blockpool_alloc_failed(size_t size, size_t align) {
    std::fprintf(stderr, "memory allocation of %zu bytes (align %zu) failed\n", size, align);
    std::fflush(stderr);
    std::abort();
}

void* alloc_block64() {
    void* p = blockpool_alloc(64, 64);
    if (!p) blockpool_alloc_failed(16, 8);
    return p;
}

}  // namespace dravik
