// Large mappings kept for reuse. Payloads and unset buffers of a MiB and
// more, and the slabs of the block pool, are whole private mappings. Handing
// each back to the system when it is freed and mapping the next one afresh
// makes every query pay the kernel's page faults, zeroing and huge-page
// assembly again for memory it had a moment before. Freed mappings wait here
// instead, by rounded size, within a byte cap, for the next request of that
// size or, cut down, of a shorter one; a mapping left unused for a few
// seconds goes back to the system, and so does everything when the machine
// runs short of memory.
#pragma once

#include <cstdint>

namespace dravik {

// Requests from this size on are served here.
inline constexpr uint64_t LARGE_MIN_BYTES = uint64_t(1) << 20;
// Mappings of at least this many bytes start at a 2 MiB boundary (so the
// slabs of the block pool can be drawn from them).
inline constexpr uint64_t LARGE_ALIGN_MIN_BYTES = uint64_t(2) << 20;
// Mappings of at least this many bytes are advised onto huge pages.
inline constexpr uint64_t LARGE_HUGE_MIN_BYTES = uint64_t(8) << 20;
// A kept mapping unused for this long goes back to the system.
inline constexpr uint64_t LARGE_IDLE_NS = 10'000'000'000;
// Kept mappings at most (whatever their bytes).
inline constexpr uint32_t LARGE_CACHE_ENTRIES = 1024;

// The length actually mapped for a request of `bytes`: whole pages, rounded
// up to one of eight steps per power of two, so that requests of nearly the
// same size share mappings. Under 1/8 of the request is added; pages never
// written cost no memory.
uint64_t large_mapped_bytes(uint64_t bytes);

struct LargeBlock {
    void* p = nullptr;   // null when the system refuses
    bool zeroed = false;  // fresh from the system, every byte zero
};

// A private read-write mapping of large_mapped_bytes(bytes) bytes, 4 KiB
// aligned (2 MiB aligned from LARGE_ALIGN_MIN_BYTES): a kept one of that
// length when there is one, else a piece cut from the shortest longer kept
// one (either with its contents left as they were), else a fresh one.
LargeBlock large_alloc(uint64_t bytes);
// Gives back a mapping large_alloc(bytes) returned, with the same `bytes`.
void large_free(void* p, uint64_t bytes);

struct LargeCacheUsage {
    uint64_t bytes = 0;   // mapped bytes kept now
    uint64_t blocks = 0;  // mappings kept now
    uint64_t hits = 0;    // requests served by a kept mapping, since start
    uint64_t misses = 0;  // requests mapped afresh, since start
    uint64_t cap = 0;     // the byte cap in force
};
LargeCacheUsage large_cache_usage();
// Gives back every kept mapping unused for at least idle_ns (all with 0).
void large_cache_release(uint64_t idle_ns = 0);
// Gives back every kept mapping shorter than `bytes`, keeping the longer ones
// for the requests they can be cut for: with LARGE_ALIGN_MIN_BYTES, what is
// left serves the block pool's slabs.
void large_cache_release_shorter(uint64_t bytes);
// Sets the byte cap (0 keeps nothing) and returns the previous one; mappings
// over the new cap go back at once. The default is a sixteenth of the
// machine's memory, between 64 MiB and 2 GiB.
uint64_t large_cache_set_cap(uint64_t bytes);

// Has the free pages of the system heap handed back (malloc_trim) on the
// cache's idle thread, so the caller goes on at once; on the calling thread
// only when that thread cannot be had. Trimming walks every heap arena under
// its lock and takes tens of milliseconds after a large query.
void heap_trim_soon();

}  // namespace dravik
