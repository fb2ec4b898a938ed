// The process-wide block allocator: 15 power-of-two size classes (64 B to 1 MiB)
// recycled through per-thread LIFO stacks, everything else from the system.
// A stack that fills hands its older half, as one batch, to a process-wide
// depot, and a thread that misses takes a whole batch back from it: blocks
// freed on another thread (results made on workers, dropped by the caller)
// return to use at one lock per batch, not per block. Both levels are bounded
// in bytes; what overflows goes back to where it came from: blocks of 4 KiB
// and more to the huge-page slabs of blockpool/slab.h, smaller ones to the
// system heap.
// Every engine allocation goes through these entry points; the hit paths are
// inline so hot call sites (cell headers, task records, scratch) pay no call.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>

namespace dravik {

inline constexpr int BLOCKPOOL_CLASSES = 15;
inline constexpr uint64_t BLOCKPOOL_MAX_POOLED = 1u << 20;
// Stack depth per class: deep for small blocks, a few MiB for large ones.
inline constexpr std::array<uint32_t, BLOCKPOOL_CLASSES> BLOCKPOOL_DEPTHS = {
    512, 512, 512, 512, 512, 512, 512, 256, 256, 128, 64, 32, 16, 8, 4};
// A free that would take a thread's cached bytes above this goes to the depot.
inline constexpr uint64_t BLOCKPOOL_CACHE_CAP = 4u << 20;  // 4 MiB per thread
// Bytes the depot holds at most; a batch beyond it goes to the system.
inline constexpr uint64_t BLOCKPOOL_DEPOT_CAP = 64u << 20;

constexpr uint32_t blockpool_depth(int c) { return BLOCKPOOL_DEPTHS[size_t(c)]; }
// Offset of class c's stack in the thread's slot array.
constexpr uint32_t blockpool_stack_offset(int c) {
    uint32_t o = 0;
    for (int k = 0; k < c; ++k) o += BLOCKPOOL_DEPTHS[size_t(k)];
    return o;
}
inline constexpr uint32_t BLOCKPOOL_SLOTS = blockpool_stack_offset(BLOCKPOOL_CLASSES);

// Per-thread cache record (thread-local, zero-initialised): the stacks of all
// classes lie in one slot array, class c's from blockpool_stack_offset(c).
struct BlockCache {
    void* slots[BLOCKPOOL_SLOTS];
    uint64_t counts[BLOCKPOOL_CLASSES];
    uint64_t cached_bytes;
    uint8_t state;  // 0 unset, 1 live, 2 torn down

    void** stack(int c) { return slots + blockpool_stack_offset(c); }
    void* const* stack(int c) const { return slots + blockpool_stack_offset(c); }
};

// True when a request is served by the size classes.
constexpr bool blockpool_is_pooled(size_t align, size_t size) {
    return align <= 64 && size >= 1 && size <= BLOCKPOOL_MAX_POOLED;
}

// The class of a pooled request of size s: the smallest c with 64 << c >= s.
constexpr int blockpool_class(uint64_t s) {
    int c = 58 - (s - 1 == 0 ? 64 : std::countl_zero(uint64_t(s - 1)));
    return c < 0 ? 0 : c;
}
constexpr uint64_t blockpool_class_size(int c) { return uint64_t(64) << c; }

namespace detail {
// The calling thread's cache. Constant-initialised and trivially destructible,
// so access needs no initialisation wrapper; its exit hook is a separate object.
extern constinit thread_local BlockCache tl_block_cache;
// Everything but a hit on a live cache: system requests, first use of a thread
// (registers the exit hook), misses, full stacks and torn-down caches.
void* blockpool_alloc_slow(size_t align, size_t size);
void blockpool_dealloc_slow(void* p, size_t align, size_t size);
}  // namespace detail

// A block of at least `size` bytes aligned to `align`, or null when the system
// refuses. Pooled requests get a block of exactly their class size, 64-aligned.
inline void* blockpool_alloc(size_t align, size_t size) {
    if (blockpool_is_pooled(align, size)) {
        BlockCache& bc = detail::tl_block_cache;
        int c = blockpool_class(size);
        if (bc.state == 1 && bc.counts[c] > 0) [[likely]] {
            --bc.counts[c];
            bc.cached_bytes -= blockpool_class_size(c);
            return bc.stack(c)[bc.counts[c]];
        }
    }
    return detail::blockpool_alloc_slow(align, size);
}

// Frees a block; `align` and `size` are those of the request that obtained it.
inline void blockpool_dealloc(void* p, size_t align, size_t size) {
    if (blockpool_is_pooled(align, size) && p) {
        BlockCache& bc = detail::tl_block_cache;
        int c = blockpool_class(size);
        uint64_t cs = blockpool_class_size(c);
        if (bc.state == 1 && bc.counts[c] < blockpool_depth(c) &&
            bc.cached_bytes + cs <= BLOCKPOOL_CACHE_CAP) [[likely]] {
            bc.stack(c)[bc.counts[c]++] = p;
            bc.cached_bytes += cs;
            return;
        }
    }
    detail::blockpool_dealloc_slow(p, align, size);
}

// Resizes a block. Within one size class the address is kept and nothing is
// copied; otherwise the contents move to a new block. Null (old block intact)
// when the new block cannot be had.
void* blockpool_realloc(void* p, size_t align, size_t old_size, size_t new_size);

// The module's allocation entry points, in (size, align) argument order.
inline void* pool_allocate(size_t size, size_t align) { return blockpool_alloc(align, size); }
inline void pool_free(void* p, size_t size, size_t align) { blockpool_dealloc(p, align, size); }
inline void* realloc_in_class(void* p, size_t old_size, size_t align, size_t new_size) {
    return blockpool_realloc(p, align, old_size, new_size);
}

// The calling thread's cache, made live (its exit hook registered) on first use.
// Returns null once the thread's cache has been torn down.
BlockCache* blockpool_thread_cache();

// Bytes and blocks the depot holds now (diagnostics and tests).
struct DepotUsage {
    uint64_t bytes = 0;
    uint64_t blocks = 0;
};
DepotUsage blockpool_depot_usage();
// Gives every block of the depot back to the system.
void blockpool_depot_release();

// Serves a 16-byte, 8-aligned object from class 0; aborts when the system refuses.
void* alloc_block64();

// Reports a refused allocation of `size` bytes aligned to `align` and aborts.
[[noreturn]] void blockpool_alloc_failed(size_t size, size_t align);

// Standard-container allocator over the block pool.
template <class T>
struct PoolAllocator {
    using value_type = T;
    PoolAllocator() noexcept = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        if (n > SIZE_MAX / sizeof(T)) blockpool_alloc_failed(SIZE_MAX, alignof(T));
        void* p = blockpool_alloc(alignof(T), bytes);
        if (!p) blockpool_alloc_failed(bytes, alignof(T));
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept { blockpool_dealloc(p, alignof(T), n * sizeof(T)); }
    template <class U>
    bool operator==(const PoolAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace dravik
