// Size-class allocator with per-thread block caches. No locks and no atomics:
// a freed block joins the freeing thread's cache, which is sound because every
// pooled block has exactly its class size and 64-byte alignment.
#include "blockpool/blockpool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dravik {

namespace detail {
constinit thread_local BlockCache tl_block_cache{};
}  // namespace detail

namespace {

using detail::tl_block_cache;

// Thread-exit hook: a thread-local object whose destructor tears the cache
// down. It is constructed on the thread's first allocation or free, so
// thread-local objects created later are destroyed before it and can still
// give blocks back to the cache; anything after it goes to the system.
struct CacheTeardown {
    ~CacheTeardown() {
        BlockCache& bc = tl_block_cache;
        bc.state = 2;
        for (int c = 0; c < BLOCKPOOL_CLASSES; ++c) {
            for (uint64_t i = 0; i < bc.counts[c]; ++i) std::free(bc.stacks[c][i]);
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

void* fresh_block(int c) {
    void* p = nullptr;
    if (posix_memalign(&p, 64, blockpool_class_size(c)) != 0) return nullptr;
    return p;
}

void* system_alloc(size_t align, size_t size) {
    if (align <= 16 && align <= size) return std::malloc(size);
    if (align > (size_t(1) << 31)) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, align < 8 ? 8 : align, size) != 0) return nullptr;
    return p;
}

}  // namespace

namespace detail {

void* blockpool_alloc_slow(size_t align, size_t size) {
    if (!blockpool_is_pooled(align, size)) return system_alloc(align, size);
    int c = blockpool_class(size);
    BlockCache& bc = tl_block_cache;
    if (bc.state == 2) return fresh_block(c);
    if (bc.state == 0) make_live();
    if (bc.counts[c] > 0) {
        --bc.counts[c];
        bc.cached_bytes -= blockpool_class_size(c);
        return bc.stacks[c][bc.counts[c]];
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
        std::free(p);
        return;
    }
    if (bc.state == 0) make_live();
    uint64_t cs = blockpool_class_size(c);
    if (bc.counts[c] < BLOCKPOOL_STACK_DEPTH && bc.cached_bytes + cs <= BLOCKPOOL_CACHE_CAP) {
        bc.stacks[c][bc.counts[c]++] = p;
        bc.cached_bytes += cs;
        return;
    }
    std::free(p);
}

}  // namespace detail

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
