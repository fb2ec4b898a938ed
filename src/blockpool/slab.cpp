// Slab allocation for the large pooled classes. A slab is 2 MiB of anonymous
// memory at a 2 MiB-aligned address, advised onto a huge page, so a column of
// thousands of blocks spans a few TLB entries instead of thousands. Blocks
// fill the slab from its first byte (class-aligned, no header); the slab's
// record lives beside it and is found from a block's address through a
// directory indexed by the address rounded down to the slab. Everything here
// runs behind the per-thread stacks and the depot, under one mutex.
#include "blockpool/slab.h"

#include "blockpool/large.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dravik {

namespace {

constexpr uint32_t MAX_SLAB_BLOCKS = slab_blocks(SLAB_MIN_CLASS);
static_assert(MAX_SLAB_BLOCKS <= 65536, "block indices are 16-bit");
static_assert(MAX_SLAB_BLOCKS % 64 == 0);
static_assert(slab_blocks(BLOCKPOOL_CLASSES - 1) >= 2, "a slab holds at least two blocks of every class");

[[noreturn]] void slab_fault(const char* what, const void* p, int c) {
    std::fprintf(stderr, "block pool: %s (block %p, class %d)\n", what, p, c);
    std::fflush(stderr);
    std::abort();
}

// 2 MiB of memory at a 2 MiB boundary, or null: an emptied slab of any
// class kept by the large-mapping cache (its pages already in place), else a
// fresh mapping.
char* map_slab() {
    void* p = large_alloc(SLAB_BYTES).p;
    if (!p) return nullptr;
    advise_huge_pages(p, SLAB_BYTES);
    return static_cast<char*>(p);
}

}  // namespace

void advise_huge_pages(void* p, uint64_t bytes) {
    const uintptr_t a = (uintptr_t(p) + SLAB_BYTES - 1) & ~(SLAB_BYTES - 1);
    const uintptr_t b = (uintptr_t(p) + bytes) & ~(SLAB_BYTES - 1);
    if (b > a) (void)madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
}

// A slab's record: its open-list links, the blocks out, and which are free.
// Blocks from `fresh` up were never handed out since the slab was (re)opened;
// freed ones below it are on the index stack. The bitmap marks the blocks
// out, so a block given back twice is caught.
struct SlabHeap::Slab {
    char* base;
    Slab* prev;
    Slab* next;
    uint32_t out;
    uint32_t fresh;
    uint32_t nfree;
    int cls;

    uint16_t* free_stack() { return reinterpret_cast<uint16_t*>(this + 1); }
    uint64_t* out_bits() { return reinterpret_cast<uint64_t*>(free_stack() + MAX_SLAB_BLOCKS); }
    void reopen() {
        out = fresh = nfree = 0;
        std::memset(out_bits(), 0, MAX_SLAB_BLOCKS / 8);
    }
};

SlabHeap::~SlabHeap() {
    for (Slab** leaf : dir_) {
        if (!leaf) continue;
        for (size_t i = 0; i < (size_t(1) << LEAF_BITS); ++i)
            if (Slab* s = leaf[i]) (void)unmap(s);
        std::free(leaf);
    }
}

// The directory slot of the slab at `base`; null when its leaf is missing
// and `make` is false, or when a leaf cannot be had.
SlabHeap::Slab** SlabHeap::dir_slot(uintptr_t base, bool make) {
    if (base >> ADDR_BITS) return nullptr;
    const uintptr_t idx = base >> SLAB_SHIFT;
    Slab**& leaf = dir_[idx >> LEAF_BITS];
    if (!leaf) {
        if (!make) return nullptr;
        leaf = static_cast<Slab**>(std::calloc(size_t(1) << LEAF_BITS, sizeof(Slab*)));
        if (!leaf) return nullptr;
    }
    return &leaf[idx & ((uintptr_t(1) << LEAF_BITS) - 1)];
}

SlabHeap::Slab* SlabHeap::map_new_slab(int c) {
    char* base = map_slab();
    if (!base) return nullptr;
    // The record with its index stack and bitmap after it.
    constexpr size_t record_bytes = sizeof(Slab) + MAX_SLAB_BLOCKS * sizeof(uint16_t) + MAX_SLAB_BLOCKS / 8;
    auto* s = static_cast<Slab*>(std::malloc(record_bytes));
    if (!s) {
        large_free(base, SLAB_BYTES);
        return nullptr;
    }
    s->base = base;
    s->prev = s->next = nullptr;
    s->cls = c;
    s->reopen();
    return s;
}

bool SlabHeap::register_slab(Slab* s) {
    Slab** slot = dir_slot(reinterpret_cast<uintptr_t>(s->base), true);
    if (!slot) return false;
    *slot = s;
    ++slabs_;
    return true;
}

bool SlabHeap::unmap(Slab* s) {
    large_free(s->base, SLAB_BYTES);
    std::free(s);
    return true;
}

void SlabHeap::open_push(SlabClass& k, Slab* s) {
    s->prev = nullptr;
    s->next = k.open;
    if (k.open) k.open->prev = s;
    k.open = s;
}

void SlabHeap::open_remove(SlabClass& k, Slab* s) {
    if (s->prev) s->prev->next = s->next;
    else k.open = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

void* SlabHeap::take_block(SlabClass& k, Slab* s, uint32_t cap) {
    const uint32_t i = s->nfree > 0 ? s->free_stack()[--s->nfree] : s->fresh++;
    s->out_bits()[i / 64] |= uint64_t(1) << (i % 64);
    ++blocks_;
    if (++s->out == cap) open_remove(k, s);
    return s->base + uint64_t(i) * blockpool_class_size(s->cls);
}

void* SlabHeap::alloc(int c) {
    void* p = nullptr;
    return alloc_many(c, &p, 1) == 1 ? p : nullptr;
}

uint32_t SlabHeap::alloc_many(int c, void** out, uint32_t want) {
    if (!slab_class(c)) slab_fault("slab request for a class below the slabs", nullptr, c);
    const uint32_t cap = slab_blocks(c);
    SlabClass& k = classes_[c];
    uint32_t got = 0;
    std::unique_lock g(lock_);
    while (got < want) {
        Slab* s = k.open;
        if (!s && k.spare) {
            s = k.spare;
            k.spare = nullptr;
            --spares_;
            open_push(k, s);
        }
        if (!s) {
            // A new slab, mapped with the lock released so that other threads
            // keep drawing on the slabs they have.
            g.unlock();
            Slab* fresh = map_new_slab(c);
            g.lock();
            if (!fresh) break;
            if (!register_slab(fresh)) {
                g.unlock();
                (void)unmap(fresh);
                g.lock();
                break;
            }
            open_push(k, fresh);
            continue;
        }
        while (got < want && k.open == s) out[got++] = take_block(k, s, cap);
    }
    return got;
}

SlabHeap::Slab* SlabHeap::give_back(int c, void* p) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t base = a & ~(SLAB_BYTES - 1);
    const uint64_t cs = blockpool_class_size(c);
    const uint32_t cap = slab_blocks(c);
    Slab** slot = dir_slot(base, false);
    Slab* s = slot ? *slot : nullptr;
    if (!s || s->cls != c || (a - base) % cs != 0) slab_fault("release of an address that is no block of its class", p, c);
    const uint32_t i = uint32_t((a - base) / cs);
    uint64_t& word = s->out_bits()[i / 64];
    const uint64_t bit = uint64_t(1) << (i % 64);
    if (!(word & bit)) slab_fault("block released twice", p, c);
    word &= ~bit;
    --blocks_;
    SlabClass& k = classes_[c];
    if (s->out-- == cap) open_push(k, s);
    if (s->out > 0) {
        s->free_stack()[s->nfree++] = uint16_t(i);
        return nullptr;
    }
    // Nothing out: the slab becomes the class's spare, or goes.
    open_remove(k, s);
    if (!k.spare) {
        s->reopen();
        k.spare = s;
        ++spares_;
        return nullptr;
    }
    *slot = nullptr;
    --slabs_;
    return s;
}

void SlabHeap::free(int c, void* p) { free_many(c, &p, 1); }

void SlabHeap::free_many(int c, void* const* ps, uint64_t n) {
    if (!slab_class(c)) slab_fault("slab release for a class below the slabs", n ? ps[0] : nullptr, c);
    // Emptied slabs leave after the lock is let go: the large-mapping cache
    // takes its own lock, and unmapping (when it does not keep them) shoots
    // down the other threads' TLB entries. A batch empties a few at most.
    constexpr uint64_t HELD = 8;
    Slab* drop[HELD];
    uint64_t at = 0;
    while (at < n) {
        uint64_t dropped = 0;
        {
            std::lock_guard g(lock_);
            for (; at < n && dropped < HELD; ++at)
                if (Slab* s = give_back(c, ps[at])) drop[dropped++] = s;
        }
        for (uint64_t d = 0; d < dropped; ++d) {
            Slab* s = drop[d];
            if (unmap(s)) continue;
            // Should the system refuse (a mapping split past its limit), the
            // slab stays registered, open with every block free.
            std::lock_guard g(lock_);
            s->reopen();
            *dir_slot(reinterpret_cast<uintptr_t>(s->base), false) = s;
            ++slabs_;
            open_push(classes_[c], s);
        }
    }
}

SlabUsage SlabHeap::usage() {
    std::lock_guard g(lock_);
    return SlabUsage{slabs_, spares_, blocks_};
}

namespace {

// Never destroyed: threads still running at exit may give blocks back.
union ProcessSlabs {
    SlabHeap heap;
    constexpr ProcessSlabs() : heap() {}
    ~ProcessSlabs() {}
};
constinit ProcessSlabs g_process_slabs;

}  // namespace

void* slab_alloc(int c) { return g_process_slabs.heap.alloc(c); }
uint32_t slab_alloc_many(int c, void** out, uint32_t want) { return g_process_slabs.heap.alloc_many(c, out, want); }
void slab_free_many(int c, void* const* ps, uint64_t n) { g_process_slabs.heap.free_many(c, ps, n); }
SlabUsage slab_usage() { return g_process_slabs.heap.usage(); }

}  // namespace dravik
