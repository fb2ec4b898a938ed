// Cell creation, payload storage and release. Released headers are parked on
// the releasing thread and reused first by its next cell_new; flush points hand
// them to the thread's block cache.
#include "alloc/cell.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc/mapping.h"
#include "blockpool/blockpool.h"
#include "blockpool/large.h"

namespace dravik {

namespace {

// Per-thread list of released headers. The record itself is trivially
// destructible; a separate thread-local hook tears it down at thread exit, so
// the teardown's stores land in a live object (stores made inside a destructor
// of the record itself may be dropped by the compiler as dead) and later
// releases on the exiting thread see the torn-down state.
struct ParkedHeaders {
    void** items;
    uint64_t len;
    uint64_t cap;
    bool borrowed;
    uint8_t state;  // 0 unset, 1 live, 2 torn down
};

thread_local ParkedHeaders tl_parked{};

struct ParkedTeardown {
    ~ParkedTeardown() {
        ParkedHeaders& p = tl_parked;
        p.state = 2;
        for (uint64_t i = 0; i < p.len; ++i) blockpool_dealloc(p.items[i], 64, 64);
        std::free(p.items);
        p.items = nullptr;
        p.len = p.cap = 0;
    }
};

void parked_make_live(ParkedHeaders& p) {
    static thread_local ParkedTeardown hook;
    (void)&hook;
    p.state = 1;
}

// Exclusive borrow of the thread's parked list; a nested borrow is a stop.
class ParkedBorrow {
public:
    ParkedBorrow() : p_(tl_parked) {
        if (p_.borrowed) stop_unreachable("the parked headers are borrowed once at a time");
        p_.borrowed = true;
        if (p_.state == 0) parked_make_live(p_);
    }
    ~ParkedBorrow() { p_.borrowed = false; }
    ParkedHeaders& operator*() { return p_; }
    ParkedHeaders* operator->() { return &p_; }

private:
    ParkedHeaders& p_;
};

// Headers parked per thread at most; later ones go straight to the block
// cache, so dropping a large result parks a bounded number.
constexpr uint64_t PARKED_CAP = 4096;

void park(void* header) {
    ParkedBorrow pb;
    if (pb->state == 2 || pb->len >= PARKED_CAP) {
        blockpool_dealloc(header, 64, 64);
        return;
    }
    if (pb->len == pb->cap) {
        uint64_t ncap = pb->cap ? pb->cap * 2 : 64;
        void** n = static_cast<void**>(std::realloc(pb->items, ncap * sizeof(void*)));
        if (!n) {
            blockpool_dealloc(header, 64, 64);
            return;
        }
        pb->items = n;
        pb->cap = ncap;
    }
    pb->items[pb->len++] = header;
}

}  // namespace

std::span<Cell* const> Cell::children() const {
    if (encoding != uint8_t(Encoding::Directory))
        stop_assert_eq("self.encoding", "Encoding::Directory", encoding, uint8_t(Encoding::Directory));
    return {reinterpret_cast<Cell* const*>(payload), payload_len / 8};
}

Cell* cell_new(Kind kind, Encoding encoding, uint64_t lanes) {
    void* mem = nullptr;
    {
        ParkedBorrow pb;
        if (pb->state == 1 && pb->len > 0) mem = pb->items[--pb->len];
    }
    if (!mem) {
        mem = blockpool_alloc(64, 64);
        if (!mem) stop("cell allocation failed");
    }
    std::memset(mem, 0, 64);
    Cell* c = new (mem) Cell;
    c->kind = uint8_t(kind);
    c->encoding = uint8_t(encoding);
    c->attrs = 0;
    c->pad_ = 0;
    c->refcount.store(1, std::memory_order_relaxed);
    c->lanes = lanes;
    c->payload = nullptr;
    c->payload_len = 0;
    c->child = c->step = c->min = c->max = 0;
    return c;
}

namespace {

// Large payloads are mappings from the large-mapping cache, which come
// zeroed when fresh from the system and are cleared, when asked, only when
// reused; pooled blocks are recycled and cleared only when asked.
void payload_alloc_with(Cell* cell, uint64_t len, bool clear) {
    DV_ASSERT_MSG(cell->is_unique(), "self.is_unique()");
    // A second payload would leak the first one.
    DV_ASSERT_MSG(cell->payload == nullptr, "self.payload.is_null()");
    if (len >= CELL_PAYLOAD_MMAP_MIN) {
        LargeBlock b = large_alloc(len);
        if (!b.p) stop("payload mmap failed");
        if (clear && !b.zeroed) std::memset(b.p, 0, len);
        cell->payload = static_cast<uint8_t*>(b.p);
        cell->attrs |= attrs::MAPPED;
    } else {
        uint64_t n = len ? len : 1;
        void* p = blockpool_alloc(64, n);
        if (!p) stop("payload allocation failed");
        if (clear) std::memset(p, 0, n);
        cell->payload = static_cast<uint8_t*>(p);
    }
    cell->payload_len = len;
}

}  // namespace

void payload_alloc(Cell* cell, uint64_t len) { payload_alloc_with(cell, len, true); }

void payload_alloc_for_overwrite(Cell* cell, uint64_t len) { payload_alloc_with(cell, len, false); }

void cell_release(Cell* cell) {
    switch (static_cast<Encoding>(cell->encoding)) {
        case Encoding::GlobalDict:
            if (cell->child) cell_drop(cell->child_cell());
            break;
        case Encoding::Directory: {
            auto** kids = reinterpret_cast<Cell**>(cell->payload);
            uint64_t n = cell->payload ? cell->payload_len / 8 : 0;
            for (uint64_t i = 0; i < n; ++i)
                if (kids[i]) cell_drop(kids[i]);  // a directory dropped while being filled
            break;
        }
        case Encoding::Dict:
            if (!cell->child) stop("dict child");
            cell_drop(cell->child_cell());
            break;
        default:
            break;
    }
    if (cell->payload) {
        if (cell->attrs & attrs::BORROWED) {
            if (cell->attrs & attrs::MAPPED) mapping_release(cell->payload);
        } else if (cell->attrs & attrs::MAPPED) {
            large_free(cell->payload, cell->payload_len);
        } else {
            blockpool_dealloc(cell->payload, 64, cell->payload_len ? cell->payload_len : 1);
        }
    }
    cell->~Cell();
    park(cell);
}

void flush_parked_headers() {
    ParkedBorrow pb;
    if (pb->len == 0) return;
    for (uint64_t i = 0; i < pb->len; ++i) blockpool_dealloc(pb->items[i], 64, 64);
    pb->len = 0;
}

uint64_t parked_header_count() {
    ParkedBorrow pb;
    return pb->len;
}

CellRef directory_cell(Kind kind, std::vector<CellRef> children, uint64_t lanes, bool has_nulls) {
    CellRef d = cell_new_ref(kind, Encoding::Directory, lanes);
    payload_alloc(d.get(), 8 * children.size());
    auto** slots = reinterpret_cast<Cell**>(d->payload);
    for (size_t i = 0; i < children.size(); ++i) slots[i] = children[i].into_raw();
    if (has_nulls) d.mut()->attrs |= attrs::HAS_NULLS;
    return d;
}

CellRef cell_over_mapping(Kind kind, Encoding encoding, uint64_t lanes, const uint8_t* address,
                          uint64_t length) {
    CellRef c = cell_new_ref(kind, encoding, lanes);
    mapping_retain(address);
    Cell* m = c.mut();
    m->payload = const_cast<uint8_t*>(address);
    m->payload_len = length;
    m->attrs |= attrs::MAPPED | attrs::BORROWED;
    return c;
}

}  // namespace dravik
