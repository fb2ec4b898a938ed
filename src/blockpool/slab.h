// Slabs for the block pool's large size classes: 2 MiB-aligned mappings
// advised onto huge pages, each carved into blocks of one class. The pool
// takes blocks from here when its stacks and depot have none and gives them
// back when it overflows them, a batch under one lock, so every block of a
// slab class lives in a slab and its class alone says where it goes back to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "blockpool/blockpool.h"

namespace dravik {

// The smallest class carved from slabs (4 KiB): a column block's payload and
// up. Smaller blocks pack densely enough in the system heap.
inline constexpr int SLAB_MIN_CLASS = 6;
inline constexpr int SLAB_SHIFT = 21;
inline constexpr uint64_t SLAB_BYTES = uint64_t(1) << SLAB_SHIFT;

// Asks for huge pages (SLAB_BYTES each) over the whole pages inside
// [p, p + bytes). Only advice: where huge pages are off or none is free, the
// memory works on small pages.
void advise_huge_pages(void* p, uint64_t bytes);

// Whether the pool serves its large classes from slabs. AddressSanitizer sees
// heap blocks, not the inside of a mapping, so its builds keep every class on
// the system heap where it can catch an overflow; the slab calls stay
// available to the tests there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool BLOCKPOOL_SLABS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool BLOCKPOOL_SLABS = false;
#else
inline constexpr bool BLOCKPOOL_SLABS = true;
#endif
#else
inline constexpr bool BLOCKPOOL_SLABS = true;
#endif

constexpr bool slab_class(int c) { return c >= SLAB_MIN_CLASS && c < BLOCKPOOL_CLASSES; }
// True when the pool takes class c's blocks from slabs.
constexpr bool blockpool_slab_class(int c) { return BLOCKPOOL_SLABS && slab_class(c); }
constexpr uint32_t slab_blocks(int c) { return uint32_t(SLAB_BYTES / blockpool_class_size(c)); }

// Slabs mapped now (the spares included), of them the spares, and blocks out.
struct SlabUsage {
    uint64_t slabs = 0;
    uint64_t spares = 0;
    uint64_t blocks = 0;
};

// A set of slabs and their records. The pool uses one for the process, never
// destroyed; tests make their own to watch slabs come and go.
class SlabHeap {
public:
    // The directory of slab records covers 48-bit addresses: 2^13 leaves of
    // 2^14 slabs each, a leaf made the first time a slab lands in its 32 GiB.
    static constexpr int ADDR_BITS = 48;
    static constexpr int DIR_BITS = 13;
    static constexpr int LEAF_BITS = ADDR_BITS - SLAB_SHIFT - DIR_BITS;

    constexpr SlabHeap() = default;
    // Unmaps every slab, blocks out or not.
    ~SlabHeap();
    SlabHeap(const SlabHeap&) = delete;
    SlabHeap& operator=(const SlabHeap&) = delete;

    // A block of slab class c, aligned to its size, or null when the system
    // refuses a new slab.
    void* alloc(int c);
    // Up to `want` blocks of class c into out, under one lock; how many. Fewer
    // only when the system refuses a new slab (none at all when no slab has a
    // block free).
    uint32_t alloc_many(int c, void** out, uint32_t want);
    // Gives back a block alloc(c) returned. A slab left with no block out goes
    // to the large-mapping cache (blockpool/large.h), which may hand it to a
    // slab of any class, but one per class is kept as a spare. Aborts on an address
    // that is no block of a class-c slab, or on a block already given back.
    void free(int c, void* p);
    // free for n blocks of class c under one lock.
    void free_many(int c, void* const* ps, uint64_t n);
    SlabUsage usage();

private:
    struct Slab;
    struct SlabClass {
        Slab* open = nullptr;   // slabs with a block out and a block free
        Slab* spare = nullptr;  // a slab with no block out, kept mapped
    };
    // A mapped slab of class c with its record, not yet registered; null when
    // the system refuses. Runs outside the lock: mapping is a system call.
    static Slab* map_new_slab(int c);
    // Registers a mapped slab; false when its directory leaf cannot be had.
    bool register_slab(Slab* s);
    // Unmaps a slab and frees its record; false, the record kept, when the
    // system refuses.
    static bool unmap(Slab* s);
    // Under the lock: a free block of s, marked out.
    void* take_block(SlabClass& k, Slab* s, uint32_t cap);
    // Under the lock: gives p back; the slab to unmap when it empties and is
    // not kept as the spare.
    Slab* give_back(int c, void* p);
    Slab** dir_slot(uintptr_t base, bool make);
    void open_push(SlabClass& k, Slab* s);
    void open_remove(SlabClass& k, Slab* s);

    std::mutex lock_;
    SlabClass classes_[BLOCKPOOL_CLASSES] = {};
    Slab** dir_[size_t(1) << DIR_BITS] = {};
    uint64_t slabs_ = 0;
    uint64_t spares_ = 0;
    uint64_t blocks_ = 0;
};

// The process's slabs, which the pool draws on.
void* slab_alloc(int c);
uint32_t slab_alloc_many(int c, void** out, uint32_t want);
void slab_free_many(int c, void* const* ps, uint64_t n);
SlabUsage slab_usage();

}  // namespace dravik
