// Size-class allocator with per-thread block caches. No locks and no atomics:
// a freed block joins the freeing thread's cache, which is sound because every
// pooled block has exactly its class size and 64-byte alignment.
#include "blockpool/blockpool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dravik {

namespace {

thread_local BlockCache tl_cache;

// Thread-exit hook: a thread-local object whose destructor tears the cache down.
struct CacheTeardown {
    ~CacheTeardown() {
        tl_cache.state = 2;
        for (int c = 0; c < BLOCKPOOL_CLASSES; ++c) {
            for (uint64_t i = 0; i < tl_cache.counts[c]; ++i) std::free(tl_cache.stacks[c][i]);
            tl_cache.counts[c] = 0;
        }
        tl_cache.cached_bytes = 0;
    }
};

void make_live() {
    static thread_local CacheTeardown hook;
    (void)&hook;  // odr-use registers the destructor for this thread
    tl_cache.state = 1;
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

BlockCache* blockpool_thread_cache() {
    if (tl_cache.state == 0) make_live();
    return tl_cache.state == 1 ? &tl_cache : nullptr;
}

void* blockpool_alloc(size_t align, size_t size) {
    if (!blockpool_is_pooled(align, size)) return system_alloc(align, size);
    int c = blockpool_class(size);
    BlockCache& bc = tl_cache;
    if (bc.state == 2) [[unlikely]] return fresh_block(c);
    if (bc.state == 0) [[unlikely]] make_live();
    if (bc.counts[c] > 0) {
        --bc.counts[c];
        bc.cached_bytes -= blockpool_class_size(c);
        return bc.stacks[c][bc.counts[c]];
    }
    return fresh_block(c);
}

void blockpool_dealloc(void* p, size_t align, size_t size) {
    if (!p) return;
    if (!blockpool_is_pooled(align, size)) {
        std::free(p);
        return;
    }
    int c = blockpool_class(size);
    BlockCache& bc = tl_cache;
    if (bc.state == 2) [[unlikely]] {
        std::free(p);
        return;
    }
    if (bc.state == 0) [[unlikely]] make_live();
    uint64_t cs = blockpool_class_size(c);
    if (bc.counts[c] < BLOCKPOOL_STACK_DEPTH && bc.cached_bytes + cs <= BLOCKPOOL_CACHE_CAP) {
        bc.stacks[c][bc.counts[c]++] = p;
        bc.cached_bytes += cs;
        return;
    }
    std::free(p);
}

void* blockpool_realloc(void* p, size_t align, size_t old_size, size_t new_size) {
    if (align <= 64 && old_size >= 1 && old_size <= BLOCKPOOL_MAX_POOLED && new_size <= BLOCKPOOL_MAX_POOLED) {
        int nc = new_size == 0 ? 0 : blockpool_class(new_size);
        if (nc == blockpool_class(old_size)) return p;
    }
    void* q = blockpool_alloc(align, new_size);
    if (!q) return nullptr;
    std::memcpy(q, p, old_size < new_size ? old_size : new_size);
    blockpool_dealloc(p, align, old_size);
    return q;
}

void* alloc_block64() {
    void* p = blockpool_alloc(64, 64);
    if (!p) {
        std::fprintf(stderr, "memory allocation of 16 bytes (align 8) failed\n");
        std::abort();
    }
    return p;
}

}  // namespace dravik
