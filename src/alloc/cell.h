// Column cells: the 64-byte reference-counted header that every block, column
// and table is made of, its payload storage (pooled, mapped or borrowed) and
// the counted handle `CellRef` through which the engine holds cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "blocks/kinds.h"
#include "runtime/stop.h"

namespace dravik {

inline constexpr uint64_t CELL_PAYLOAD_MMAP_MIN = 1u << 20;

struct alignas(64) Cell {
    uint8_t kind;
    uint8_t encoding;
    uint8_t attrs;
    uint8_t pad_;
    std::atomic<uint32_t> refcount;
    uint64_t lanes;
    uint8_t* payload;
    uint64_t payload_len;
    uint64_t child;  // child cell address (Dict, GlobalDict) or a value word
    uint64_t step;
    uint64_t min;
    uint64_t max;

    bool is_unique() const { return refcount.load(std::memory_order_acquire) == 1; }
    Kind kind_enum() const { return kind_from_byte(kind); }
    Encoding enc() const { return encoding_from_byte(encoding); }
    bool has(uint8_t bit) const { return (attrs & bit) != 0; }
    uint64_t len() const { return lanes; }
    bool is_empty() const { return lanes == 0; }
    // The dictionary or shared dictionary held in `child` (may be null for GlobalDict).
    Cell* child_cell() const { return reinterpret_cast<Cell*>(child); }
    // The children of a Directory cell; asserts the encoding.
    std::span<Cell* const> children() const;
    // The 256-byte validity mask at the end of the payload, or null without HAS_NULLS.
    const uint8_t* mask() const {
        return (attrs & attrs::HAS_NULLS) && encoding != uint8_t(Encoding::Directory)
                   ? payload + payload_len - MASK_BYTES
                   : nullptr;
    }
};
static_assert(sizeof(Cell) == 64);

// Unique new cell, refcount 1, all other words zero. Stops with "cell allocation failed".
Cell* cell_new(Kind kind, Encoding encoding, uint64_t lanes);
// Gives a unique, payload-less cell a zeroed payload of len bytes (mapped from 1 MiB).
void payload_alloc(Cell* cell, uint64_t len);
// payload_alloc without clearing a recycled block, for payloads whose every
// byte is written before anyone reads them.
void payload_alloc_for_overwrite(Cell* cell, uint64_t len);
// Frees what a cell owns and parks its header; called when the count reaches zero.
void cell_release(Cell* cell);
// Hands the calling thread's parked headers to its block cache.
void flush_parked_headers();
// Number of headers parked on the calling thread (diagnostics and tests).
uint64_t parked_header_count();

inline void cell_retain(Cell* c) { c->refcount.fetch_add(1, std::memory_order_relaxed); }
// Drops one reference; the holder that takes the count to zero releases the
// cell after an acquire, so the release happens-after every other holder's use.
inline void cell_drop(Cell* c) {
    if (c->refcount.fetch_sub(1, std::memory_order_release) == 1) {
#if defined(__SANITIZE_THREAD__)
        // The race detector does not model standalone fences; an acquire load of
        // the count gives the same ordering in a form it understands.
        (void)c->refcount.load(std::memory_order_acquire);
#else
        std::atomic_thread_fence(std::memory_order_acquire);
#endif
        cell_release(c);
    }
}

// Intrusive counted handle: copies count, destruction drops.
class CellRef {
public:
    CellRef() = default;
    // Takes over one existing reference (for example the one cell_new returns).
    static CellRef adopt(Cell* c) { return CellRef(c); }
    // Adds a reference to a borrowed cell.
    static CellRef retain(Cell* c) {
        if (c) cell_retain(c);
        return CellRef(c);
    }
    CellRef(const CellRef& o) : c_(o.c_) {
        if (c_) cell_retain(c_);
    }
    CellRef(CellRef&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    CellRef& operator=(const CellRef& o) {
        if (this != &o) {
            CellRef tmp(o);
            std::swap(c_, tmp.c_);
        }
        return *this;
    }
    CellRef& operator=(CellRef&& o) noexcept {
        if (this != &o) {
            CellRef tmp(std::move(o));
            std::swap(c_, tmp.c_);
        }
        return *this;
    }
    ~CellRef() {
        if (c_) cell_drop(c_);
    }

    Cell* get() const { return c_; }
    Cell* operator->() const { return c_; }
    Cell& operator*() const { return *c_; }
    explicit operator bool() const { return c_ != nullptr; }
    // Gives up the reference without dropping it.
    Cell* into_raw() { return std::exchange(c_, nullptr); }
    void reset() { CellRef tmp(std::move(*this)); }
    bool is_unique() const { return c_ && c_->is_unique(); }
    // Asserts that the cell may be written.
    Cell* mut() const {
        DV_ASSERT_MSG(c_->is_unique(), "self.is_unique()");
        return c_;
    }

private:
    explicit CellRef(Cell* c) : c_(c) {}
    Cell* c_ = nullptr;
};

inline CellRef cell_new_ref(Kind kind, Encoding encoding, uint64_t lanes) {
    return CellRef::adopt(cell_new(kind, encoding, lanes));
}

// A Directory cell owning the given children (references move in).
CellRef directory_cell(Kind kind, std::vector<CellRef> children, uint64_t lanes, bool has_nulls);

// A cell whose payload lies inside a registered external mapping (attrs 0x0c);
// it holds one count of that mapping.
CellRef cell_over_mapping(Kind kind, Encoding encoding, uint64_t lanes, const uint8_t* address,
                          uint64_t length);

}  // namespace dravik
