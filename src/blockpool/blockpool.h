// The process-wide block allocator: 15 power-of-two size classes (64 B to 1 MiB)
// recycled through per-thread LIFO stacks, everything else from the system.
// Every engine allocation goes through these entry points.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace dravik {

inline constexpr int BLOCKPOOL_CLASSES = 15;
inline constexpr uint64_t BLOCKPOOL_MAX_POOLED = 1u << 20;
inline constexpr uint64_t BLOCKPOOL_STACK_DEPTH = 16;
inline constexpr uint64_t BLOCKPOOL_CACHE_CAP = 33554432;  // 32 MiB per thread

// Per-thread cache record (thread-local, zero-initialised).
struct BlockCache {
    void* stacks[BLOCKPOOL_CLASSES][BLOCKPOOL_STACK_DEPTH];
    uint64_t counts[BLOCKPOOL_CLASSES];
    uint64_t cached_bytes;
    uint8_t state;  // 0 unset, 1 live, 2 torn down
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

void* blockpool_alloc(size_t align, size_t size);
void blockpool_dealloc(void* p, size_t align, size_t size);
void* blockpool_realloc(void* p, size_t align, size_t old_size, size_t new_size);

// The calling thread's cache, made live (its exit hook registered) on first use.
// Returns null once the thread's cache has been torn down.
BlockCache* blockpool_thread_cache();

// Serves a 16-byte, 8-aligned object from class 0; aborts when the system refuses.
void* alloc_block64();

}  // namespace dravik
