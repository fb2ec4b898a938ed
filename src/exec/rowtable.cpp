// Row layout, the row table and its arena, slot updates, vector updates, key
// packing, row combine, column emission and the partition merge.
#include "exec/rowtable.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "blockpool/blockpool.h"
#include "blocks/layout.h"
#include "encode/encode.h"
#include "exec/lane_readers.h"
#include "exec/mapops.h"
#include "exec/parallel.h"
#include "runtime/stop.h"

namespace dravik {

// Groups rows by key and folds aggregates into them, then turns the groups into output columns. A
// find-or-insert call maps a hash and packed key to a row handle; the update calls use that handle
// to change bytes inside the row, or a per-slot side store for medians, quantiles and distinct
// counts. Rows sit in pool pages and long texts in an arena, with both reported to a shared memory
// budget. To merge, rows of several tables are split by hash, each partition is combined into a
// fresh table, and its keys and aggregates are emitted in the same row order.
static_assert(sizeof(Moments) == 24);
// Both states are copied as raw bytes into and out of a row, so their sizes must equal the widths
// slot_width reserves, 24 for Std and Var and 48 for Corr. A larger struct would write over the
// next slot.
static_assert(sizeof(CoMoments) == 48);

// ---- layout ----

uint32_t slot_width(SlotKind k) {
    // Widths follow from what a slot stores. Mean is a double sum and a 64-bit count (16), an
    // optional 8-byte value carries a set flag after it (9), an optional text is a 16-byte View
    // and a flag (17). Distinct counts keep a 32-bit chain head and a 32-bit count (8). Median and
    // Quantile hold just the row's 32-bit ordinal (4), as their values live outside the row.
    switch (k) {
        case SlotKind::Median:
        case SlotKind::Quantile: return 4;
        case SlotKind::NUniqueInt:
        case SlotKind::NUniqueFloat:
        case SlotKind::NUniqueStr:
        case SlotKind::Count:
        case SlotKind::SumInt:
        case SlotKind::SumFloat: return 8;
        case SlotKind::Mean: return 16;
        case SlotKind::Std:
        case SlotKind::Var: return 24;
        case SlotKind::MinMaxInt:
        case SlotKind::MinMaxFloat:
        case SlotKind::FirstLastInt:
        case SlotKind::FirstLastFloat: return 9;
        case SlotKind::MinMaxStr:
        case SlotKind::FirstLastStr: return 17;
        case SlotKind::FirstLastBool: return 2;
        case SlotKind::Corr: return 48;
    }
    stop_unreachable("slot kinds are 0..=18");
}

uint8_t agg_fn_code(const AggSpec& a) {
    if (std::holds_alternative<PairAggFn>(a.agg)) return agg_code::CORR;
    return uint8_t(std::get<AggFn>(a.agg).code);
}
double agg_fn_q(const AggSpec& a) {
    if (auto* f = std::get_if<AggFn>(&a.agg)) return f->q;
    return 0.0;
}

namespace {

// Picks the slot kind for a function and an input kind, with a parameter whose meaning depends on
// the kind: 1 for min or first and 0 for max or last, so one slot kind serves both directions, and
// the bits of q for a quantile. None means the pair has no row state, which makes row_layout give
// up as a whole.
std::optional<std::pair<SlotKind, uint64_t>> slot_for(uint8_t fn, Kind k, double q) {
    const bool numeric = k == Kind::Int || k == Kind::Float;
    switch (fn) {
        case agg_code::SUM:
            if (k == Kind::Int) return std::pair{SlotKind::SumInt, uint64_t(0)};
            if (k == Kind::Float) return std::pair{SlotKind::SumFloat, uint64_t(0)};
            return std::nullopt;
        case agg_code::MIN:
        case agg_code::MAX: {
            uint64_t p = fn == agg_code::MIN ? 1 : 0;
            if (is_int_laned(k)) return std::pair{SlotKind::MinMaxInt, p};
            if (k == Kind::Float) return std::pair{SlotKind::MinMaxFloat, p};
            if (k == Kind::Str) return std::pair{SlotKind::MinMaxStr, p};
            return std::nullopt;
        }
        case agg_code::MEAN:
            if (numeric) return std::pair{SlotKind::Mean, uint64_t(0)};
            return std::nullopt;
        case agg_code::COUNT: return std::pair{SlotKind::Count, uint64_t(0)};
        case agg_code::FIRST:
        case agg_code::LAST: {
            uint64_t p = fn == agg_code::FIRST ? 1 : 0;
            if (k == Kind::Bool) return std::pair{SlotKind::FirstLastBool, p};
            if (is_int_laned(k)) return std::pair{SlotKind::FirstLastInt, p};
            if (k == Kind::Float) return std::pair{SlotKind::FirstLastFloat, p};
            if (k == Kind::Str) return std::pair{SlotKind::FirstLastStr, p};
            return std::nullopt;
        }
        case agg_code::STD:
            if (numeric) return std::pair{SlotKind::Std, uint64_t(0)};
            return std::nullopt;
        case agg_code::MEDIAN:
            if (numeric) return std::pair{SlotKind::Median, uint64_t(0)};
            return std::nullopt;
        case agg_code::NUNIQUE:
            if (k == Kind::Float) return std::pair{SlotKind::NUniqueFloat, uint64_t(0)};
            if (k == Kind::Str) return std::pair{SlotKind::NUniqueStr, uint64_t(0)};
            return std::pair{SlotKind::NUniqueInt, uint64_t(0)};
        case agg_code::VAR:
            if (numeric) return std::pair{SlotKind::Var, uint64_t(0)};
            return std::nullopt;
        case agg_code::QUANTILE:
            // The parameter is a 64-bit integer, so q travels as its bit pattern and slot_value
            // casts it back unchanged when it computes the quantile.
            if (numeric) return std::pair{SlotKind::Quantile, std::bit_cast<uint64_t>(q)};
            return std::nullopt;
        case agg_code::CORR: return std::pair{SlotKind::Corr, uint64_t(0)};
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<RowLayout> row_layout(std::span<const KeySpec> keys, std::span<const AggSpec> aggs,
                                    std::span<const Kind> input_kinds) {
    RowLayout l;
    // Bytes 0 to 7 of a row hold its hash, so fields start at 8. They are packed with no padding
    // between them, and just the total is rounded up to 8, which lets a handle count in units of 8
    // bytes. One 9-byte key and an integer sum give key offset 8, slot offset 17, end 25 and row
    // width 32.
    uint64_t off = 8;
    for (const KeySpec& k : keys) {
        l.keys.push_back({k.cls, k.kind, uint32_t(off)});
        off += key_class_width(k.cls);
        // One text key is enough to rule out comparing the key as plain bytes, since a long text
        // is stored as a pointer and equal texts may lie at different addresses.
        if (k.cls == KeyClass::Text) l.fixed_keys = false;
    }
    l.key_bytes = off - 8;
    const size_t n = std::min(aggs.size(), input_kinds.size());
    for (size_t i = 0; i < n; ++i) {
        auto s = slot_for(agg_fn_code(aggs[i]), input_kinds[i], agg_fn_q(aggs[i]));
        if (!s) return std::nullopt;
        l.slots.push_back({s->first, s->second, uint32_t(off)});
        off += slot_width(s->first);
    }
    l.row_width = (off + 7) / 8 * 8;
    return l;
}

std::optional<RowLayout> row_layout_for_keys(std::span<const Kind> key_kinds, std::span<const AggSpec> aggs,
                                             std::span<const Kind> input_kinds) {
    std::vector<KeySpec> specs;
    for (Kind k : key_kinds) specs.push_back({k == Kind::Str ? KeyClass::Text : KeyClass::Fixed, k});
    return row_layout(specs, aggs, input_kinds);
}

// ---- arena ----

StrArena& StrArena::operator=(StrArena&& o) noexcept {
    // The chunks are raw pool blocks, so the old ones must be released before the vector is
    // overwritten or they would leak. The source's list is cleared so that its own release can't
    // free blocks that now belong here. The self-assignment test keeps an arena from releasing
    // what it is about to take.
    if (this != &o) {
        release();
        chunks = std::move(o.chunks);
        o.chunks.clear();
        live = o.live;
        dead = o.dead;
    }
    return *this;
}

void StrArena::release() {
    for (Chunk& c : chunks) blockpool_dealloc(c.data, 64, c.cap);
    chunks.clear();
    live = dead = 0;
}

uint64_t StrArena::bytes() const {
    uint64_t b = 0;
    for (const Chunk& c : chunks) b += c.cap;
    return b;
}

namespace {

uint8_t* pool_bytes(uint64_t n) {
    void* p = blockpool_alloc(64, n);
    if (!p) blockpool_alloc_failed(n, 64);
    return static_cast<uint8_t*>(p);
}

// Copies n bytes into the arena (a new chunk when the last one is full).
const uint8_t* arena_put(StrArena& a, const uint8_t* p, uint64_t n, int64_t& grown) {
    // Looks at the last chunk alone; room left in earlier ones is not used again. A text longer
    // than a page gets a chunk of exactly its size. Chunks are not resized, so an address handed
    // out stays valid until the arena is released or compacted. `grown` takes the new capacity,
    // not the bytes used, because capacity is what the budget is charged for.
    if (a.chunks.empty() || a.chunks.back().cap - a.chunks.back().used < n) {
        uint64_t cap = n > ROW_PAGE_BYTES ? n : ROW_PAGE_BYTES;
        a.chunks.push_back({pool_bytes(cap), 0, cap});
        grown += int64_t(cap);
    }
    StrArena::Chunk& c = a.chunks.back();
    uint8_t* dst = c.data + c.used;
    std::memcpy(dst, p, n);
    c.used += n;
    a.live += n;
    return dst;
}

// Views are copied in and out with memcpy because fields are packed: a text that follows a 9-byte
// key starts at row offset 17, which is not aligned for a View.
inline View load_view(const uint8_t* p) {
    View v;
    std::memcpy(&v, p, sizeof(View));
    return v;
}
inline void store_view(uint8_t* p, const View& v) { std::memcpy(p, &v, sizeof(View)); }

}  // namespace

// ---- the table ----

RowTable::RowTable(RowLayout l, uint64_t cap, MemBudget* budget) : layout(std::move(l)), budget_(budget) {
    // The capacity must be a power of two, since probing uses size minus one as a mask. A zero
    // entry means an empty place. The index bytes are counted from the start, at 8 per entry.
    index.assign(cap, 0);
    distinct.resize(layout.slots.size());
    held.resize(layout.slots.size());
    note_bytes(int64_t(cap * 8));
}

RowTable::RowTable(RowTable&& o) noexcept
    : layout(std::move(o.layout)),
      index(std::move(o.index)),
      pages(std::move(o.pages)),
      arena(std::move(o.arena)),
      distinct(std::move(o.distinct)),
      held(std::move(o.held)),
      rows(o.rows),
      budget_(o.budget_),
      bytes_(o.bytes_),
      unsettled_(o.unsettled_),
      over_(o.over_) {
    // The new table takes over the pages and the amount already charged for them. The source is
    // left with no pages, no budget and zero counts, so its destructor neither frees the pages nor
    // refunds the budget a second time.
    o.pages.clear();
    o.rows = 0;
    o.bytes_ = 0;
    o.unsettled_ = 0;
    o.budget_ = nullptr;
}

RowTable& RowTable::operator=(RowTable&& o) noexcept {
    if (this != &o) {
        // Destroying this table first frees its pages and gives back its share of the budget; it
        // is then built again in place from the source. The move constructor is noexcept, so no
        // half-built object can be left behind.
        this->~RowTable();
        new (this) RowTable(std::move(o));
    }
    return *this;
}

RowTable::~RowTable() {
    for (RowPage& p : pages) blockpool_dealloc(p.data, 64, p.cap);
    pages.clear();
    // The budget has so far seen bytes_ minus unsettled_, and exactly that is given back. With
    // 1000 bytes counted and 200 of them not yet reported, 800 were charged, and the call charges
    // 200 - 1000 = -800.
    if (budget_) budget_->charge(unsettled_ - int64_t(bytes_));
    budget_ = nullptr;
    bytes_ = 0;
    unsettled_ = 0;
}

void RowTable::bad_handle(uint64_t h) { stop("index out of bounds: row handle " + std::to_string(h)); }

void RowTable::note_bytes(int64_t delta) {
    // Changes gather in unsettled_ and reach the budget once they add up to a page in either
    // direction, so small growth doesn't touch the shared budget each time. Until then the budget
    // may lag behind this table by less than a page.
    bytes_ = uint64_t(int64_t(bytes_) + delta);
    unsettled_ += delta;
    if (unsettled_ >= int64_t(ROW_PAGE_BYTES) || unsettled_ <= -int64_t(ROW_PAGE_BYTES)) settle();
}

void RowTable::leave_budget() {
    // Refunds what was charged, as the destructor does, and detaches. The table still counts its
    // own bytes afterwards but charges nobody, so its later destruction refunds nothing.
    if (budget_) budget_->charge(unsettled_ - int64_t(bytes_));
    budget_ = nullptr;
    unsettled_ = 0;
}

void RowTable::settle() {
    if (budget_) budget_->charge(unsettled_);
    unsettled_ = 0;
}

// Makes a text independent of its source column. An inline View carries its own bytes and is
// returned as it is; a longer one is copied into the arena and the returned View points there.
// This call doesn't compact, so other Views into the arena stay valid across it.
View RowTable::own_view(const View& v) {
    if (v.is_inline()) return v;
    int64_t grown = 0;
    const uint8_t* p = arena_put(arena, v.address(), v.len, grown);
    if (grown) note_bytes(grown);
    return View::of(p, v.len);
}

void RowTable::drop_view(const View& v) {
    if (v.is_inline()) return;
    arena.live -= v.len;
    arena.dead += v.len;
    // Compacts once the dead bytes outweigh the live ones and fill at least a page. The work is
    // thus paid for by the bytes it frees, and a small arena isn't copied over and over. After
    // this call a View copied out of a row earlier may point at released memory.
    if (arena.dead > arena.live && arena.dead >= ROW_PAGE_BYTES) compact_arena();
}

void RowTable::compact_arena() {
    StrArena fresh;
    int64_t grown = 0;
    // Copies one long text to the new arena and rewrites the View in place. The old arena has to
    // stay until all Views have been moved, since each copy reads from it, so both exist for a
    // while.
    auto move_view = [&](uint8_t* at) {
        View v = load_view(at);
        if (v.is_inline()) return;
        const uint8_t* p = arena_put(fresh, v.address(), v.len, grown);
        store_view(at, View::of(p, v.len));
    };
    // Each place that can hold an arena address must be visited here: the texts of distinct sets,
    // text keys, and text min, max, first and last slots. A new kind of text state that was left
    // out would keep pointing into the released chunks.
    for (uint64_t i = 0; i < layout.slots.size() && i < distinct.size(); ++i)
        if (layout.slots[i].kind == SlotKind::NUniqueStr)
            for (View& v : distinct[i].views) move_view(reinterpret_cast<uint8_t*>(&v));
    // Row fields with a clear flag byte at offset 16 hold no text and are skipped. The row walk
    // hands out const bytes, hence the cast for rewriting the Views.
    rowtable_for_each_row(*this, [&](uint64_t, const uint8_t* crow) {
        uint8_t* r = const_cast<uint8_t*>(crow);
        for (const KeyDesc& k : layout.keys)
            if (k.cls == KeyClass::Text && r[k.offset + 16]) move_view(r + k.offset);
        for (const SlotDesc& s : layout.slots)
            if ((s.kind == SlotKind::MinMaxStr || s.kind == SlotKind::FirstLastStr) && r[s.offset + 16])
                move_view(r + s.offset);
    });
    // The old size is taken before the assignment, which releases the old chunks. The budget then
    // sees the difference, and the dead count starts again from the fresh arena's zero.
    const int64_t before = int64_t(arena.bytes());
    arena = std::move(fresh);
    note_bytes(int64_t(arena.bytes()) - before);
}

RowTable rowtable_new(RowLayout layout, uint64_t n, MemBudget* budget) {
    // The smallest power of two that is at least 16 and at least 2n, so n expected rows fill at
    // most half of the index. For n = 8 that is 16, for n = 10 it is 32.
    uint64_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    return RowTable(std::move(layout), cap, budget);
}

namespace {

bool text_field_equal(const uint8_t* a, const uint8_t* b) {
    // The test runs from cheap to dear. Identical bytes settle inline texts and shared addresses
    // at once. Next the flags: two nulls are equal whatever their other bytes, so nulls form one
    // group. Then the lengths and the first four bytes, which suffice for texts up to length 4.
    // The full texts are read last.
    if (std::memcmp(a, b, 17) == 0) return true;
    if (a[16] != b[16]) return false;
    if (!a[16]) return true;
    View va = load_view(a), vb = load_view(b);
    // All four bytes are compared even for a shorter text, so the unused bytes of a short View
    // must be the same in equal Views.
    if (va.len != vb.len || std::memcmp(va.data, vb.data, 4) != 0) return false;
    if (va.len <= 4) return true;
    return va.bytes() == vb.bytes();
}

// Fixed keys compare as whole bytes; one or two 9-byte fields inline.
inline bool fixed_equal(const uint8_t* a, const uint8_t* b, uint64_t n) {
    if (n == 9) return load_le<uint64_t>(a) == load_le<uint64_t>(b) && a[8] == b[8];
    if (n == 18)
        return load_le<uint64_t>(a) == load_le<uint64_t>(b) && load_le<uint64_t>(a + 8) == load_le<uint64_t>(b + 8) &&
               load_le<uint16_t>(a + 16) == load_le<uint16_t>(b + 16);
    return n == 0 || std::memcmp(a, b, n) == 0;
}

bool key_equal(const RowLayout& l, const uint8_t* probe, const uint8_t* row) {
    if (l.fixed_keys) return fixed_equal(probe, row + 8, l.key_bytes);
    for (const KeyDesc& k : l.keys) {
        // A probe key has no hash in front, while a row does. The field at row offset 17 is
        // therefore at offset 9 of the probe.
        const uint8_t* a = probe + (k.offset - 8);
        const uint8_t* b = row + k.offset;
        if (k.cls == KeyClass::Text) {
            if (!text_field_equal(a, b)) return false;
        } else if (std::memcmp(a, b, key_class_width(k.cls)) != 0) {
            return false;
        }
    }
    return true;
}

uint64_t append_row(RowTable& t, uint64_t hash, const uint8_t* key) {
    const uint64_t w = t.layout.row_width;
    // A full page is left behind and a new one begun; existing pages don't move, so row addresses
    // and handles stay valid as the table grows. A row wider than a page gets a page of its own,
    // sized to fit.
    if (t.pages.empty() || t.pages.back().used + w > t.pages.back().cap) {
        const bool first = t.pages.empty();
        uint64_t cap = ROW_PAGE_BYTES;
        if ((first ? 8 : 0) + w > cap) cap = (first ? 8 : 0) + w;
        // The first page starts at byte 8, so no row has handle 0, the value that marks an empty
        // index entry.
        RowPage p{pool_bytes(cap), first ? 8u : 0u, cap};
        std::memset(p.data, 0, 8);
        t.pages.push_back(p);
        t.note_bytes(int64_t(cap));
    }
    RowPage& page = t.pages.back();
    uint8_t* r = page.data + page.used;
    // The handle is the row's byte position divided by 8, counting each page as ROW_PAGE_BYTES.
    // With rows of 32 bytes the first two rows get handles 8 / 8 = 1 and 40 / 8 = 5. An oversized
    // page still holds one row that starts near its front, so handles don't collide.
    const uint64_t handle = ((t.pages.size() - 1) * ROW_PAGE_BYTES + page.used) / 8;
    page.used += w;
    // Zero bytes are the starting state of the slots: sums and counts of 0, clear set flags, and
    // empty chains for distinct values. The update functions rely on this and have no separate
    // initial step.
    std::memset(r, 0, w);
    std::memcpy(r, &hash, 8);
    if (t.layout.key_bytes) std::memcpy(r + 8, key, t.layout.key_bytes);  // no key bytes: key may be null
    // The packed key still points into the input column, so long texts are copied now. Later
    // lookups compare against the table's own copy, and the column may go away.
    for (const KeyDesc& k : t.layout.keys)
        if (k.cls == KeyClass::Text && r[k.offset + 16]) store_view(r + k.offset, t.own_view(load_view(r + k.offset)));
    // The ordinal is the row's place in insertion order. Slots for held values store it in 32 bits
    // as their group number, which is why a table past the row limit is flagged.
    const uint64_t ordinal = t.rows++;
    if (ordinal >= MAX_TABLE_ROWS) [[unlikely]]
        t.flag_over();
    for (const SlotDesc& s : t.layout.slots) {
        if (!is_held_kind(s.kind)) continue;
        const uint32_t ord = uint32_t(ordinal);
        std::memcpy(r + s.offset, &ord, 4);
    }
    return handle;
}

}  // namespace

uint64_t rowtable_find_or_insert(RowTable& t, uint64_t hash, const uint8_t* key) {
    // Linear probing from a place taken from the hash bits above the low 16. An entry holds the
    // row handle and some hash bits as a tag in one word, so most foreign entries are passed over
    // without reading their row. A search for an absent key ends just at an empty entry, so the
    // caller must call rowtable_grow_if_full after an insert, as rowtable_combine_row does.
    const uint64_t mask = t.index.size() - 1;
    uint64_t s = (hash >> 16) & mask;
    const uint64_t tag = hash & ROW_TAG_MASK;
    for (;;) {
        const uint64_t e = t.index[s];
        if (e == 0) break;
        if ((e & ROW_TAG_MASK) == tag) {
            const uint64_t h = e & ROW_HANDLE_MASK;
            if (key_equal(t.layout, key, t.row(h))) return h;
        }
        s = (s + 1) & mask;
    }
    // The probe stopped at an empty entry, which becomes the new row's place. The key may be a
    // temporary, because append_row copies it and its long texts.
    const uint64_t h = append_row(t, hash, key);
    t.index[s] = h | tag;
    return h;
}

void rowtable_grow_index(RowTable& t) {
    const uint64_t cap = t.index.size() * 2;
    std::vector<uint64_t> fresh(cap, 0);
    const uint64_t mask = cap - 1;
    // Rows carry their hash, and each row is a different key, so the new index is filled without
    // comparing or rehashing keys. Only index places change; handles held by callers stay good.
    rowtable_for_each_row(t, [&](uint64_t h, const uint8_t* r) {
        uint64_t hash;
        std::memcpy(&hash, r, 8);
        uint64_t s = (hash >> 16) & mask;
        while (fresh[s]) s = (s + 1) & mask;
        fresh[s] = h | (hash & ROW_TAG_MASK);
    });
    // This has to come before the move, while t.index still has its old size.
    t.note_bytes(int64_t(cap * 8) - int64_t(t.index.size() * 8));
    t.index = std::move(fresh);
}

std::vector<std::vector<uint64_t>> rowtable_split_rows(const RowTable& t, uint64_t p) {
    DV_ASSERT(p >= 1);
    std::vector<std::vector<uint64_t>> out(p);
    rowtable_for_each_row(t, [&](uint64_t h, const uint8_t* r) {
        uint64_t hash;
        std::memcpy(&hash, r, 8);
        // The partition depends on the hash alone, so a key that occurs in several tables lands in
        // the same partition of each, provided they use the same p. Partitions can then be merged
        // apart from each other. Within a partition the handles keep the table's row order.
        out[hash % p].push_back(h);
    });
    return out;
}

uint64_t row_mix_bytes(uint64_t h, const uint8_t* p, uint64_t n) {
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = row_mix(h, w);
        p += 8, n -= 8;
    }
    // The last 1 to 7 bytes, little-endian and zero-padded, gathered from
    // two overlapping loads: a copy of n bytes into a zeroed word went byte by
    // byte through the stack, whose word reload then waited on those stores.
    if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        // For 5 left-over bytes b0 to b4, lo holds b0 to b3 and hi holds b1 to b4. Shifting hi by
        // 8 bits puts b1 to b4 at places 1 to 4, where the shared bytes fall on equal copies, so
        // the OR gives the right word.
        h = row_mix(h, uint64_t(lo) | uint64_t(hi) << (8 * (n - 4)));
    } else if (n) {
        // For 3 bytes the places are 0, 1 and 2. For 2 bytes p[1] is taken twice at the same
        // place, and for 1 byte p[0] three times, which the OR absorbs.
        h = row_mix(h, uint64_t(p[0]) | uint64_t(p[n >> 1]) << (8 * (n >> 1)) | uint64_t(p[n - 1]) << (8 * (n - 1)));
    }
    return h;
}

// ---- slot updates ----

namespace {

[[noreturn]] void fixed_by_descriptor() {
    stop("internal error: entered unreachable code: aggregate input kind is fixed by the descriptor");
}

const SlotDesc& slot_desc(const RowTable& t, uint64_t slot) {
    // The slot number indexes the layout and, for some kinds, the side stores of the same length,
    // so it is checked before use.
    if (slot >= t.layout.slots.size()) [[unlikely]]
        stop_index(t.layout.slots.size(), slot);
    return t.layout.slots[slot];
}

// Slots sit at any byte offset, for example 17, so values are read and written through memcpy
// instead of a cast pointer that would need alignment.
template <class T>
inline T ld(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T>
inline void st(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

inline void add_count(uint8_t* p) { st<uint64_t>(p, ld<uint64_t>(p) + 1); }
inline void add_mean(uint8_t* p, double x) {
    st<double>(p, ld<double>(p) + x);
    st<uint64_t>(p + 8, ld<uint64_t>(p + 8) + 1);
}
inline void add_moment(uint8_t* p, double x) {
    Moments m = ld<Moments>(p);
    m.add(x);
    st(p, m);
}
inline void minmax_int(uint8_t* p, uint64_t param, int64_t v) {
    int64_t cur = ld<int64_t>(p);
    // The flag at byte 8 tells a real 0 from the zeroed start, so the first value is taken
    // whatever it is. After that just a strictly better value replaces the current one; param 1
    // selects min and 0 max.
    if (!p[8] || (param ? v < cur : v > cur)) {
        st(p, v);
        p[8] = 1;
    }
}
inline void minmax_float(uint8_t* p, uint64_t param, double x) {
    // NaN is passed over before the flag is set, so it neither wins nor blocks later values. A
    // group of nothing but NaN stays unset and comes out as null.
    if (std::isnan(x)) return;
    double cur = ld<double>(p);
    if (!p[8] || (param ? x < cur : x > cur)) {
        st(p, x);
        p[8] = 1;
    }
}
template <class T>
inline void first_last(uint8_t* p, uint64_t param, T v) {
    // With param 1 the first value stays; with 0 each call overwrites, and the last one wins. The
    // answer is thus set by the order of calls, so rows must be fed in input order.
    if (param && p[sizeof(T)]) return;
    st(p, v);
    p[sizeof(T)] = 1;
}

inline uint64_t pair_slot(uint64_t handle, uint64_t value, uint64_t mask) {
    return row_hash_finish(row_mix(row_mix(0x51ed270b27c5a3d9ull, handle), value)) & mask;
}

void pair_index_grow(DistinctPairs& d) {
    // Starts with 64 places and doubles from there, keeping the size a power of two for the mask.
    // The index stores entry number plus one, so 0 can mean empty. Entries are known to be
    // distinct and are placed again without a comparison.
    const uint64_t cap = d.index.empty() ? 64 : d.index.size() * 2;
    d.index.assign(cap, 0);
    const uint64_t mask = cap - 1;
    for (uint64_t e = 0; e < d.entries.size(); ++e) {
        uint64_t i = pair_slot(d.entries[e].handle, d.entries[e].value, mask);
        while (d.index[i]) i = (i + 1) & mask;
        d.index[i] = uint32_t(e + 1);
    }
}

// Adds the value to the group of row h (slot bytes at p) unless the pair is
// held already; the group's count and chain follow. A text value comes as its
// hash and its text (`text` non-null), compared on its bytes when the hashes
// agree and stored owned by the table.
void pair_add(RowTable& t, uint64_t slot, uint64_t h, uint8_t* p, uint64_t value, const View* text = nullptr) {
    DistinctPairs& d = t.distinct[slot];
    const uint64_t before = d.bytes();
    if (d.index.empty()) pair_index_grow(d);
    const uint64_t mask = d.index.size() - 1;
    uint64_t i = pair_slot(h, value, mask);
    for (;; i = (i + 1) & mask) {
        const uint32_t e = d.index[i];
        if (e == 0) break;
        const DistinctPairs::Entry& x = d.entries[e - 1];
        if (x.value == value && x.handle == h && (!text || d.views[e - 1].bytes() == text->bytes())) return;
    }
    // An entry's number plus one has to fit in 32 bits, in the index as well as in the chain. At
    // the limit the table is flagged and the value is left out of the count.
    if (d.entries.size() >= 0xfffffffeull) {
        t.flag_over();
        return;
    }
    // The texts run parallel to the entries, so entry e has its text at views[e]. Both must be
    // added together, or rowtable_combine stops on the mismatch.
    if (text) d.views.push_back(t.own_view(*text));
    // The new entry links to the group's former head and becomes the head itself. If 6 entries
    // exist and the group is empty, its first value gets number 7 with next 0, and the slot reads
    // (7, 1). A second value gets number 8 with next 7, and the slot reads (8, 2).
    d.entries.push_back({value, h, ld<uint32_t>(p)});
    const uint32_t at = uint32_t(d.entries.size());
    d.index[i] = at;
    st<uint32_t>(p, at);
    st<uint32_t>(p + 4, ld<uint32_t>(p + 4) + 1);
    // Keeps the index at most half full, so a probe meets an empty place soon. The 33rd entry
    // makes 66 > 64 and doubles the index to 128. Growing comes last, since it rebuilds all places
    // and would make `i` stale.
    if (d.entries.size() * 2 > d.index.size()) pair_index_grow(d);
    const uint64_t after = d.bytes();
    if (after != before) t.note_bytes(int64_t(after) - int64_t(before));
}

// Adds n (row, value) pairs of Int or Float values, as pair_add does one:
// the index is grown for all of them first, so each probe's slot is known
// ahead and its index entry and the entry it names are fetched early.
void pair_add_many(RowTable& t, uint64_t slot, uint32_t offset, const uint64_t* handles, const uint64_t* values,
                   uint64_t n) {
    DistinctPairs& d = t.distinct[slot];
    const uint64_t before = d.bytes();
    if (d.index.empty()) pair_index_grow(d);
    while ((d.entries.size() + n) * 2 > d.index.size()) pair_index_grow(d);
    // The mask must not change inside the loop, as the ring holds places computed ahead of time.
    // The index is therefore sized as if all n values were new: with 20 entries and n = 100 it
    // grows from 64 to 256, since 240 exceeds 128.
    const uint64_t mask = d.index.size() - 1;
    constexpr uint64_t AHEAD = 16;
    uint64_t ring[AHEAD];
    auto slot_of = [&](uint64_t j) { return pair_slot(handles[j], values[j], mask); };
    for (uint64_t j = 0; j < n && j < AHEAD; ++j) {
        ring[j] = slot_of(j);
        __builtin_prefetch(&d.index[ring[j]]);
    }
    for (uint64_t j = 0; j < n; ++j) {
        // The ring holds the start places of the next 16 pairs. Pair j takes its own place out
        // first, and the freed spot is filled with the place of pair j + 16, whose index word is
        // fetched.
        uint64_t i = ring[j % AHEAD];
        if (j + AHEAD < n) {
            ring[j % AHEAD] = slot_of(j + AHEAD);
            __builtin_prefetch(&d.index[ring[j % AHEAD]]);
        }
        // Eight pairs ahead the index word should have arrived, so the entry it names can be
        // fetched too. This is a hint alone: the word may be outdated by the time pair j + 8 is
        // probed, and the real probe reads it again.
        if (j + AHEAD / 2 < n) {
            const uint32_t e = d.index[ring[(j + AHEAD / 2) % AHEAD]];
            if (e && e <= d.entries.size()) __builtin_prefetch(&d.entries[e - 1]);
        }
        const uint64_t h = handles[j], value = values[j];
        bool held = false;
        for (;; i = (i + 1) & mask) {
            const uint32_t e = d.index[i];
            if (e == 0) break;
            const DistinctPairs::Entry& x = d.entries[e - 1];
            if (x.value == value && x.handle == h) {
                held = true;
                break;
            }
        }
        if (held) continue;
        if (d.entries.size() >= 0xfffffffeull) {
            t.flag_over();
            break;
        }
        uint8_t* p = t.row(h) + offset;
        d.entries.push_back({value, h, ld<uint32_t>(p)});
        const uint32_t at = uint32_t(d.entries.size());
        d.index[i] = at;
        st<uint32_t>(p, at);
        st<uint32_t>(p + 4, ld<uint32_t>(p + 4) + 1);
    }
    const uint64_t after = d.bytes();
    if (after != before) t.note_bytes(int64_t(after) - int64_t(before));
}

// The (row, value bits) pairs of the valid lanes of a reader, gathered for pair_add_many.
template <class R, class Bits>
void pair_add_lanes(RowTable& t, uint64_t slot, uint32_t offset, const R& rd, std::span<const uint64_t> handles, Bits bits) {
    const uint64_t n = std::min<uint64_t>(handles.size(), rd.limit);
    std::vector<uint64_t> hs, vs;
    hs.reserve(n);
    vs.reserve(n);
    const bool all = lane_read::reader_all_valid(rd);
    for (uint64_t r = 0; r < n; ++r) {
        if (!all && !rd.valid(r)) continue;
        hs.push_back(handles[r]);
        vs.push_back(bits(rd.value(r)));
    }
    pair_add_many(t, slot, offset, hs.data(), vs.data(), hs.size());
}

// The length is mixed in first because row_mix_bytes pads the last bytes with zeros: a one-byte
// text and the same text followed by a zero byte give the same final word.
inline uint64_t text_hash(std::string_view b) {
    return row_hash_finish(row_mix_bytes(row_mix(0x2545f4914f6cdd1dull, b.size()), reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// Undoes the grouping of a held-value slot, so values can be appended again.
void held_ungroup(HeldValues& hv) {
    // Rebuilds the group number of each value from the start positions. Starts of {0, 2, 2, 5}
    // give groups {0, 0, 2, 2, 2}; group 1 is empty and gets no value.
    const uint64_t groups = hv.starts.empty() ? 0 : hv.starts.size() - 1;
    hv.group.resize(hv.values.size());
    for (uint64_t g = 0; g < groups; ++g)
        for (uint64_t i = hv.starts[g]; i < hv.starts[g + 1]; ++i) hv.group[i] = uint32_t(g);
    hv.starts = {};
    hv.grouped = false;
}

// The held values of a slot, ready to take appended values.
HeldValues& held_open(RowTable& t, uint64_t slot) {
    HeldValues& hv = t.held[slot];
    // A grouped slot has dropped its per-value group numbers. Appending to it directly would leave
    // values and groups of different lengths, so anything that appends must come through here.
    if (hv.grouped) [[unlikely]] {
        const uint64_t before = hv.bytes();
        held_ungroup(hv);
        t.note_bytes(int64_t(hv.bytes()) - int64_t(before));
    }
    return hv;
}

inline void held_push(HeldValues& hv, const uint8_t* p, double x) {
    // The value and its row's ordinal, read from the slot, are pushed side by side. The two
    // vectors must stay the same length until held_group turns the numbers into start positions.
    hv.values.push_back(x);
    hv.group.push_back(ld<uint32_t>(p));
}

void held_add(RowTable& t, uint64_t slot, const uint8_t* p, double x) {
    HeldValues& hv = held_open(t, slot);
    const uint64_t before = hv.bytes();
    held_push(hv, p, x);
    const uint64_t after = hv.bytes();
    if (after != before) t.note_bytes(int64_t(after) - int64_t(before));
}

// Lays the values out group by group: a count per group, their running sum,
// then each value to its group's next place.
void held_group(RowTable& t, HeldValues& hv) {
    if (hv.grouped) return;
    const uint64_t before = hv.bytes();
    // One group per table row, including rows with no value, which get an empty range. Rows
    // inserted after the grouping have no range yet, and held_span stops when asked for one.
    const uint64_t groups = t.rows;
    std::vector<uint64_t> starts(groups + 1, 0);
    for (uint32_t g : hv.group) {
        if (g >= groups) [[unlikely]]
            stop_index(groups, g);
        ++starts[g + 1];
    }
    // The counts were stored one place to the right, so their running sum gives each group's
    // start. Values {5, 1, 7} in groups {1, 0, 1} make starts {0, 1, 3} and the new order {1, 5,
    // 7}. Values of one group keep their order of arrival.
    for (uint64_t g = 0; g < groups; ++g) starts[g + 1] += starts[g];
    std::vector<uint64_t> at(starts.begin(), starts.end() - 1);
    RawVector<double> out(hv.values.size());
    for (uint64_t i = 0; i < hv.values.size(); ++i) out[at[hv.group[i]]++] = hv.values[i];
    hv.values = std::move(out);
    hv.group = {};
    hv.starts = std::move(starts);
    hv.grouped = true;
    t.note_bytes(int64_t(hv.bytes()) - int64_t(before));
}

// The values of group `ord` of a grouped slot.
std::span<double> held_span(HeldValues& hv, uint32_t ord) {
    if (!hv.grouped || uint64_t(ord) + 1 >= hv.starts.size()) [[unlikely]]
        stop("internal error: entered unreachable code: held values are grouped for every row before they are read");
    return std::span<double>(hv.values).subspan(hv.starts[ord], hv.starts[ord + 1] - hv.starts[ord]);
}

}  // namespace

void rowtable_update_f64(RowTable& t, uint64_t h, uint64_t slot, double x) {
    const SlotDesc& d = slot_desc(t, slot);
    uint8_t* p = t.row(h) + d.offset;
    switch (d.kind) {
        case SlotKind::Count: add_count(p); return;
        case SlotKind::SumFloat: st(p, ld<double>(p) + x); return;
        case SlotKind::Mean: add_mean(p, x); return;
        case SlotKind::Std:
        case SlotKind::Var: add_moment(p, x); return;
        case SlotKind::MinMaxFloat: minmax_float(p, d.param, x); return;
        case SlotKind::FirstLastFloat: first_last<double>(p, d.param, x); return;
        case SlotKind::Median:
        case SlotKind::Quantile: held_add(t, slot, p, x); return;
        // Distinct floats are told apart by their bits, so 0.0 and -0.0 count as two values, and
        // NaNs with the same bits count as one.
        case SlotKind::NUniqueFloat: pair_add(t, slot, h, p, std::bit_cast<uint64_t>(x)); return;
        default: fixed_by_descriptor();
    }
}

void rowtable_update_i64(RowTable& t, uint64_t h, uint64_t slot, int64_t v) {
    const SlotDesc& d = slot_desc(t, slot);
    uint8_t* p = t.row(h) + d.offset;
    switch (d.kind) {
        case SlotKind::Count: add_count(p); return;
        // The sum is done in unsigned arithmetic, so it wraps on overflow instead of being
        // undefined behaviour. The bits are the same as for a signed sum that fits.
        case SlotKind::SumInt: st<int64_t>(p, int64_t(ld<uint64_t>(p) + uint64_t(v))); return;
        case SlotKind::Mean: add_mean(p, double(v)); return;
        case SlotKind::Std:
        case SlotKind::Var: add_moment(p, double(v)); return;
        case SlotKind::MinMaxInt: minmax_int(p, d.param, v); return;
        case SlotKind::FirstLastInt: first_last<int64_t>(p, d.param, v); return;
        case SlotKind::Median:
        case SlotKind::Quantile: held_add(t, slot, p, double(v)); return;
        case SlotKind::NUniqueInt: pair_add(t, slot, h, p, uint64_t(v)); return;
        default: fixed_by_descriptor();
    }
}

void rowtable_update_bool(RowTable& t, uint64_t h, uint64_t slot, uint32_t b) {
    const SlotDesc& d = slot_desc(t, slot);
    uint8_t* p = t.row(h) + d.offset;
    switch (d.kind) {
        case SlotKind::Count: add_count(p); return;
        case SlotKind::FirstLastBool: first_last<uint8_t>(p, d.param, uint8_t(b ? 1 : 0)); return;
        case SlotKind::NUniqueInt: pair_add(t, slot, h, p, b ? 1 : 0); return;
        default: fixed_by_descriptor();
    }
}

void rowtable_update_str(RowTable& t, uint64_t h, uint64_t slot, const View& v) {
    const SlotDesc& d = slot_desc(t, slot);
    uint8_t* p = t.row(h) + d.offset;
    switch (d.kind) {
        case SlotKind::Count: add_count(p); return;
        case SlotKind::MinMaxStr:
        case SlotKind::FirstLastStr: {
            const bool set = p[16] != 0;
            if (set) {
                if (d.kind == SlotKind::MinMaxStr) {
                    int c = str_order(v.bytes(), load_view(p).bytes());
                    // A text that ties with the current one is dropped here, so it isn't copied
                    // into the arena for nothing.
                    if (d.param ? c >= 0 : c <= 0) return;
                } else if (d.param) {
                    return;
                }
            }
            // The order matters. The new text is copied and stored in the row before the old one
            // is given up, because drop_view may compact the arena. Compaction moves just the
            // texts that rows and distinct sets refer to; a new text not yet in its row would be
            // lost with the old chunks.
            const View old = load_view(p);
            const View mine = t.own_view(v);
            p = t.row(h) + d.offset;
            store_view(p, mine);
            p[16] = 1;
            if (set) t.drop_view(old);
            return;
        }
        case SlotKind::NUniqueStr: pair_add(t, slot, h, p, text_hash(v.bytes()), &v); return;
        default: fixed_by_descriptor();
    }
}

void rowtable_count_one(RowTable& t, uint64_t h, uint64_t slot) {
    const SlotDesc& d = slot_desc(t, slot);
    // Counts a lane without looking at its value. The vector update uses it for text columns whose
    // texts weren't asked for, where any slot kind but Count would need the text itself.
    if (d.kind != SlotKind::Count) fixed_by_descriptor();
    add_count(t.row(h) + d.offset);
}

void rowtable_update_pair(RowTable& t, uint64_t h, uint64_t slot, double x, double y) {
    const SlotDesc& d = slot_desc(t, slot);
    if (d.kind != SlotKind::Corr) stop("internal error: entered unreachable code: pair updates only reach the pair state");
    uint8_t* p = t.row(h) + d.offset;
    CoMoments m = ld<CoMoments>(p);
    m.add(x, y);
    st(p, m);
}

void rowtable_add_i64(RowTable& t, uint64_t h, uint64_t slot, int64_t a) {
    // Adds an amount that was summed or counted beforehand, say 500 rows of one group at once.
    // Nothing checks the slot kind here, so the caller must name a Count or SumInt slot.
    uint8_t* p = t.row(h) + slot_desc(t, slot).offset;
    st<uint64_t>(p, ld<uint64_t>(p) + uint64_t(a));
}

void rowtable_add_mean(RowTable& t, uint64_t h, uint64_t slot, uint64_t count, double sum) {
    // Takes a finished partial mean as its parts: a count of 3 and a sum of 12.0 have the same
    // effect as three single values. The slot must be a Mean, with the sum at byte 0 and the count
    // at byte 8.
    uint8_t* p = t.row(h) + slot_desc(t, slot).offset;
    st<double>(p, ld<double>(p) + sum);
    st<uint64_t>(p + 8, ld<uint64_t>(p + 8) + count);
}

void rowtable_broadcast_f64(RowTable& t, uint64_t slot, std::span<const uint64_t> handles, double x) {
    // Folds one constant value into the row of each handle. A handle that occurs three times gets
    // the value three times, as it would lane by lane, so sums and counts come out right.
    for (uint64_t h : handles) rowtable_update_f64(t, h, slot, x);
}
void rowtable_broadcast_i64(RowTable& t, uint64_t slot, std::span<const uint64_t> handles, int64_t v) {
    for (uint64_t h : handles) rowtable_update_i64(t, h, slot, v);
}
void rowtable_broadcast_bool(RowTable& t, uint64_t slot, std::span<const uint64_t> handles, uint32_t b) {
    for (uint64_t h : handles) rowtable_update_bool(t, h, slot, b);
}

// ---- lane readers ----

namespace {

using namespace lane_read;

// Runs op(handle, slot bytes, value) over every valid lane below the limit;
// a reader without nulls takes the loop without validity tests.
template <class R, class Op>
void slot_loop(RowTable& t, uint32_t offset, const R& rd, std::span<const uint64_t> handles, Op op) {
    // Lane r belongs to handles[r]. The shorter of the two lengths bounds the loop, so neither
    // side is read past its end.
    const uint64_t n = std::min<uint64_t>(handles.size(), rd.limit);
    if (reader_all_valid(rd)) {
        for (uint64_t r = 0; r < n; ++r) {
            const uint64_t h = handles[r];
            op(h, t.row(h) + offset, rd.value(r));
        }
        return;
    }
    for (uint64_t r = 0; r < n; ++r) {
        if (!rd.valid(r)) continue;
        const uint64_t h = handles[r];
        op(h, t.row(h) + offset, rd.value(r));
    }
}

}  // namespace

void rowtable_update_vector(RowTable& t, uint64_t slot, const Vector& v, std::span<const uint64_t> handles, bool text) {
    const SlotDesc d = slot_desc(t, slot);
    const uint64_t param = d.param;
    // The reader type and the slot kind are settled once per vector, and each branch then runs its
    // own tight loop. A vector of nothing but nulls returns at once, since nulls don't change any
    // slot.
    with_reader(v, [&](const auto& rd, LaneClass cls) {
        using R = std::decay_t<decltype(rd)>;
        if constexpr (std::is_same_v<R, NullReader>) {
            return;
        } else {
            using T = std::decay_t<decltype(rd.value(0))>;
            if (d.kind == SlotKind::Corr) fixed_by_descriptor();
            if constexpr (std::is_same_v<T, View>) {
                if (text) {
                    slot_loop(t, d.offset, rd, handles,
                              [&](uint64_t h, uint8_t*, const View& x) { rowtable_update_str(t, h, slot, x); });
                } else {
                    slot_loop(t, d.offset, rd, handles, [&](uint64_t h, uint8_t*, const View&) { rowtable_count_one(t, h, slot); });
                }
            } else if constexpr (std::is_same_v<T, uint8_t>) {
                switch (d.kind) {
                    case SlotKind::Count: slot_loop(t, d.offset, rd, handles, [](uint64_t, uint8_t* p, uint8_t) { add_count(p); }); return;
                    case SlotKind::FirstLastBool:
                        slot_loop(t, d.offset, rd, handles,
                                  [&](uint64_t, uint8_t* p, uint8_t b) { first_last<uint8_t>(p, param, b ? 1 : 0); });
                        return;
                    case SlotKind::NUniqueInt:
                        slot_loop(t, d.offset, rd, handles, [&](uint64_t h, uint8_t*, uint8_t b) { rowtable_update_bool(t, h, slot, b); });
                        return;
                    default: fixed_by_descriptor();
                }
            } else if constexpr (std::is_same_v<T, double>) {
                switch (d.kind) {
                    case SlotKind::Count: slot_loop(t, d.offset, rd, handles, [](uint64_t, uint8_t* p, double) { add_count(p); }); return;
                    case SlotKind::SumFloat:
                        slot_loop(t, d.offset, rd, handles, [](uint64_t, uint8_t* p, double x) { st(p, ld<double>(p) + x); });
                        return;
                    case SlotKind::Mean: slot_loop(t, d.offset, rd, handles, [](uint64_t, uint8_t* p, double x) { add_mean(p, x); }); return;
                    case SlotKind::Std:
                    case SlotKind::Var:
                        slot_loop(t, d.offset, rd, handles, [](uint64_t, uint8_t* p, double x) { add_moment(p, x); });
                        return;
                    case SlotKind::MinMaxFloat:
                        slot_loop(t, d.offset, rd, handles, [&](uint64_t, uint8_t* p, double x) { minmax_float(p, param, x); });
                        return;
                    case SlotKind::FirstLastFloat:
                        slot_loop(t, d.offset, rd, handles, [&](uint64_t, uint8_t* p, double x) { first_last<double>(p, param, x); });
                        return;
                    case SlotKind::Median:
                    case SlotKind::Quantile: {
                        // The slot is opened once, before the loop, and its byte growth is
                        // reported once after it. held_add does both for each value, which would
                        // cost more here.
                        HeldValues& hv = held_open(t, slot);
                        const uint64_t before = hv.bytes();
                        slot_loop(t, d.offset, rd, handles, [&](uint64_t, uint8_t* p, double x) { held_push(hv, p, x); });
                        t.note_bytes(int64_t(hv.bytes()) - int64_t(before));
                        return;
                    }
                    case SlotKind::NUniqueFloat:
                        pair_add_lanes(t, slot, d.offset, rd, handles, [](double x) { return std::bit_cast<uint64_t>(x); });
                        return;
                    default: fixed_by_descriptor();
                }
            } else {
                switch (d.kind) {
                    case SlotKind::Count: slot_loop(t, d.offset, rd, handles, [](uint64_t, uint8_t* p, int64_t) { add_count(p); }); return;
                    case SlotKind::SumInt:
                        slot_loop(t, d.offset, rd, handles,
                                  [](uint64_t, uint8_t* p, int64_t x) { st<uint64_t>(p, ld<uint64_t>(p) + uint64_t(x)); });
                        return;
                    case SlotKind::Mean:
                        slot_loop(t, d.offset, rd, handles, [](uint64_t, uint8_t* p, int64_t x) { add_mean(p, double(x)); });
                        return;
                    case SlotKind::Std:
                    case SlotKind::Var:
                        slot_loop(t, d.offset, rd, handles, [](uint64_t, uint8_t* p, int64_t x) { add_moment(p, double(x)); });
                        return;
                    case SlotKind::MinMaxInt:
                        slot_loop(t, d.offset, rd, handles, [&](uint64_t, uint8_t* p, int64_t x) { minmax_int(p, param, x); });
                        return;
                    case SlotKind::FirstLastInt:
                        slot_loop(t, d.offset, rd, handles, [&](uint64_t, uint8_t* p, int64_t x) { first_last<int64_t>(p, param, x); });
                        return;
                    case SlotKind::Median:
                    case SlotKind::Quantile: {
                        HeldValues& hv = held_open(t, slot);
                        const uint64_t before = hv.bytes();
                        slot_loop(t, d.offset, rd, handles,
                                  [&](uint64_t, uint8_t* p, int64_t x) { held_push(hv, p, double(x)); });
                        t.note_bytes(int64_t(hv.bytes()) - int64_t(before));
                        return;
                    }
                    case SlotKind::NUniqueInt:
                        pair_add_lanes(t, slot, d.offset, rd, handles, [](int64_t x) { return uint64_t(x); });
                        return;
                    default: fixed_by_descriptor();
                }
            }
            (void)cls;
        }
    });
}

std::optional<double> vector_f64_at(const Vector& v, uint64_t lane) {
    std::optional<double> out;
    with_reader(v, [&](const auto& rd, LaneClass) {
        using R = std::decay_t<decltype(rd)>;
        // An all-null vector yields none for any lane. Otherwise the lane is checked against the
        // limit, a null lane yields none, and integers are widened to double.
        if constexpr (std::is_same_v<R, NullReader>) {
            return;
        } else {
            using T = std::decay_t<decltype(rd.value(0))>;
            if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
                if (lane >= rd.limit) [[unlikely]]
                    stop_index(rd.limit, lane);
                if (rd.valid(lane)) out = double(rd.value(lane));
            } else {
                stop("internal error: entered unreachable code: pair aggregate inputs are numeric, see schema");
            }
        }
    });
    return out;
}

// ---- key packing ----

uint32_t pack_key_column(uint8_t* rows, uint64_t rows_len, uint64_t stride, uint64_t offset, uint64_t* hashes,
                         uint64_t n, const Vector& v, uint64_t first) {
    // Writes one key column into the packed key rows and mixes it into the row hashes. The field
    // format is the one rows store after their hash, so a packed key can be compared with a row
    // and copied into it. Columns must be packed in the same order for each batch, because the
    // order of mixing changes the hash.
    uint32_t width = 9;
    with_reader(v, [&](const auto& rd, LaneClass cls) {
        using R = std::decay_t<decltype(rd)>;
        const bool text = cls == LaneClass::Text;
        width = text ? 17 : 9;
        // Just the end of the last field needs checking. With n = 3, stride 26, offset 9 and width
        // 17 it is 2 * 26 + 9 + 17 = 78, which must not exceed the buffer length.
        if (n && (n - 1) * stride + offset + width > rows_len) [[unlikely]]
            stop("index out of bounds: key field past the key rows");
        if constexpr (std::is_same_v<R, NullReader>) {
            if (first + n > rd.limit) [[unlikely]]
                stop_index(rd.limit, first + n - 1);
            for (uint64_t i = 0; i < n; ++i) {
                // A text field is left untouched for null, here and in the lane loop below. The
                // caller must hand in zeroed key rows, or an old flag byte would turn the null
                // into a text.
                if (!text) std::memset(rows + i * stride + offset, 0, 9);
                // These steps repeat exactly what a single null lane mixes below: one 0 for text,
                // a zero word and a zero flag for the rest. If they differed, nulls from an
                // all-null vector and nulls from a mixed one would form separate groups.
                hashes[i] = text ? row_mix(hashes[i], 0) : row_mix(row_mix(hashes[i], 0), 0);
            }
        } else {
            if (first + n > rd.limit) [[unlikely]]
                stop_index(rd.limit, first + n - 1);
            using T = std::decay_t<decltype(rd.value(0))>;
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t l = first + i;
                uint8_t* f = rows + i * stride + offset;
                const bool ok = rd.valid(l);
                if constexpr (std::is_same_v<T, View>) {
                    if (!ok) {
                        hashes[i] = row_mix(hashes[i], 0);
                        continue;
                    }
                    const View x = rd.value(l);
                    // The View still points at the column's bytes and nothing is copied here.
                    // append_row copies the text if the key turns out to be new, so the column
                    // must live until the lookup is done.
                    store_view(f, x);
                    f[16] = 1;
                    std::string_view b = x.bytes();
                    hashes[i] = row_mix_bytes(row_mix(hashes[i], 1), reinterpret_cast<const uint8_t*>(b.data()), b.size());
                } else {
                    uint64_t w = 0;
                    if (ok) {
                        if constexpr (std::is_same_v<T, double>) w = std::bit_cast<uint64_t>(rd.value(l));
                        else w = uint64_t(rd.value(l));
                    }
                    // A null is stored as a zero word with flag 0, whatever the lane held, so all
                    // nulls have equal bytes and meet in one group. The flag is also mixed into
                    // the hash, which keeps a real 0 apart from null.
                    std::memcpy(f, &w, 8);
                    f[8] = ok ? 1 : 0;
                    hashes[i] = row_mix(row_mix(hashes[i], w), ok ? 1 : 0);
                }
            }
        }
    });
    return width;
}

// ---- combine ----

void rowtable_group_held(RowTable& t) {
    // Slots that are already grouped are left as they are, so calling this again costs little. It
    // must run before held_span reads a slot, and before other threads read the table, since
    // grouping rewrites the stored values.
    for (uint64_t i = 0; i < t.layout.slots.size() && i < t.held.size(); ++i)
        if (is_held_kind(t.layout.slots[i].kind)) held_group(t, t.held[i]);
}

// Values of a distinct count folded between two looks at the cancel flag.
constexpr uint64_t COMBINE_CANCEL_VALUES = 65536;

void rowtable_combine(RowTable& dst, uint64_t dh, const uint8_t* src_row, const RowTable& src, uint64_t slot,
                      const std::atomic<uint8_t>* cancel) {
    uint64_t seen = 0;
    bool stopped = false;
    // Whether the fold goes on: false from the value at which the flag is seen.
    auto go_on = [&] {
        // The flag is read at each 65536th value and not at each one. Only the walk over distinct
        // values looks at it. Once stopped the fold ends early without an error and leaves a
        // partial count, so the caller has to check the flag itself before using the result.
        if (!stopped && cancel && ++seen % COMBINE_CANCEL_VALUES == 0)
            stopped = cancel->load(std::memory_order_relaxed) != 0;
        return !stopped;
    };
    // The offset of the destination's slot is used for the source row as well, so both tables must
    // share one layout. They must also be different tables, as the loops below read the source
    // while the destination may grow.
    const SlotDesc& d = slot_desc(dst, slot);
    uint8_t* p = dst.row(dh) + d.offset;
    const uint8_t* q = src_row + d.offset;
    switch (d.kind) {
        case SlotKind::Count:
        case SlotKind::SumInt: st<uint64_t>(p, ld<uint64_t>(p) + ld<uint64_t>(q)); return;
        case SlotKind::SumFloat: st(p, ld<double>(p) + ld<double>(q)); return;
        case SlotKind::Mean:
            st(p, ld<double>(p) + ld<double>(q));
            st<uint64_t>(p + 8, ld<uint64_t>(p + 8) + ld<uint64_t>(q + 8));
            return;
        case SlotKind::Std:
        case SlotKind::Var: {
            Moments m = ld<Moments>(p);
            m.merge(ld<Moments>(q));
            st(p, m);
            return;
        }
        case SlotKind::Corr: {
            CoMoments m = ld<CoMoments>(p);
            m.merge(ld<CoMoments>(q));
            st(p, m);
            return;
        }
        case SlotKind::MinMaxInt:
            // An unset source slot holds zero bytes that aren't a value. Without this test a group
            // with no valid input would bring a 0 into the min or max.
            if (q[8]) minmax_int(p, d.param, ld<int64_t>(q));
            return;
        case SlotKind::MinMaxFloat:
            if (q[8]) minmax_float(p, d.param, ld<double>(q));
            return;
        case SlotKind::MinMaxStr:
        case SlotKind::FirstLastStr:
            if (q[16]) rowtable_update_str(dst, dh, slot, load_view(q));
            return;
        case SlotKind::FirstLastInt:
        case SlotKind::FirstLastFloat:
            // For first, a value already in the destination stays; for last, a set source value
            // overwrites it. Both are right just when source rows are combined in input order. The
            // 8 bytes are copied as they stand, which serves integers and floats alike.
            if (q[8] && !(d.param && p[8])) {
                std::memcpy(p, q, 8);
                p[8] = 1;
            }
            return;
        case SlotKind::FirstLastBool:
            if (q[1] && !(d.param && p[1])) {
                p[0] = q[0];
                p[1] = 1;
            }
            return;
        case SlotKind::NUniqueInt:
        case SlotKind::NUniqueFloat:
        case SlotKind::NUniqueStr: {
            // The source group's chain, each value added to the destination group.
            const DistinctPairs& from = src.distinct[slot];
            const bool text = d.kind == SlotKind::NUniqueStr;
            if (text && from.views.size() != from.entries.size()) [[unlikely]]
                stop("internal error: entered unreachable code: a text pair set holds one text per entry");
            // Follows the chain from the slot's head, newest entry first, until a link of 0.
            // pair_add drops values the destination group has already, so the count after the
            // merge is that of the union and not the sum. Groups {1, 2} and {2, 3} give 3. For
            // text, the stored hash is used again.
            for (uint32_t e = ld<uint32_t>(q); e != 0 && go_on();) {
                if (e > from.entries.size()) [[unlikely]]
                    stop_index(from.entries.size(), e - 1);
                const DistinctPairs::Entry& x = from.entries[e - 1];
                pair_add(dst, slot, dh, p, x.value, text ? &from.views[e - 1] : nullptr);
                p = dst.row(dh) + d.offset;
                e = x.next;
            }
            return;
        }
        case SlotKind::Median:
        case SlotKind::Quantile: {
            // The source group's values (grouped), appended to the destination group's.
            HeldValues& from = const_cast<RowTable&>(src).held[slot];
            // The source slot must have been grouped already, or held_span stops. The destination
            // is opened for appending, which undoes its grouping, and the copied values take the
            // destination row's ordinal.
            const std::span<double> vs = held_span(from, ld<uint32_t>(q));
            HeldValues& to = held_open(dst, slot);
            const uint64_t before = to.bytes();
            to.values.insert(to.values.end(), vs.begin(), vs.end());
            to.group.insert(to.group.end(), vs.size(), ld<uint32_t>(p));
            dst.note_bytes(int64_t(to.bytes()) - int64_t(before));
            return;
        }
    }
    stop_unreachable("slot kinds are 0..=18");
}

void rowtable_combine_row(RowTable& dst, const uint8_t* src_row, const RowTable& src,
                          const std::atomic<uint8_t>* cancel) {
    uint64_t hash;
    std::memcpy(&hash, src_row, 8);
    // The source row's bytes after its hash have the packed key format, so they serve directly as
    // the probe key. The index may grow afterwards, but the handle stays valid, since only index
    // entries move.
    const uint64_t h = rowtable_find_or_insert(dst, hash, src_row + 8);
    rowtable_grow_if_full(dst);
    for (uint64_t i = 0; i < dst.layout.slots.size(); ++i) rowtable_combine(dst, h, src_row, src, i, cancel);
}

// ---- emit ----

namespace {

// One key column from rows in insertion order, 2048 rows per block.
CellRef emit_key(const RowTable& t, const KeyDesc& k) {
    // Row addresses are gathered first so that the rows can be cut into blocks by position. A
    // table without rows gives a zero-length cell of the key's kind.
    std::vector<const uint8_t*> rows;
    rows.reserve(t.rows);
    rowtable_for_each_row(t, [&](uint64_t, const uint8_t* r) { rows.push_back(r); });
    if (rows.empty()) return cell_new_ref(k.kind, Encoding::Plain, 0);
    std::vector<CellRef> blocks;
    bool any_nulls = false;
    std::vector<uint8_t> mask(MASK_BYTES);
    for (size_t start = 0; start < rows.size(); start += BLOCK_LANES) {
        const size_t m = std::min<size_t>(BLOCK_LANES, rows.size() - start);
        std::fill(mask.begin(), mask.end(), 0);
        bool nulls = false;
        std::vector<int64_t> ints;
        std::vector<double> floats;
        std::vector<uint8_t> bytes;
        std::vector<std::string_view> strs;
        for (size_t i = 0; i < m; ++i) {
            const uint8_t* f = rows[start + i] + k.offset;
            bool ok;
            if (k.cls == KeyClass::Text) {
                ok = f[16] != 0;
                // Short texts are taken straight from the row. Going through load_view would make
                // the string_view point into a temporary View that is gone at the end of the
                // statement. Long texts may use it, as their bytes lie in the arena and outlive
                // the copy.
                const uint32_t len = ld<uint32_t>(f);
                if (!ok) strs.push_back(std::string_view());
                else if (len <= VIEW_INLINE) strs.push_back({reinterpret_cast<const char*>(f + 4), len});
                else strs.push_back(load_view(f).bytes());
            } else if (k.cls == KeyClass::Identity) {
                // This class uses both 8-byte halves: the key is null when both are zero, and the
                // first half alone is the value that is emitted.
                ok = ld<uint64_t>(f) != 0 || ld<uint64_t>(f + 8) != 0;
                ints.push_back(ld<int64_t>(f));
            } else {
                ok = f[8] != 0;
                const uint64_t w = ok ? ld<uint64_t>(f) : 0;
                ints.push_back(int64_t(w));
            }
            // Validity is one bit per lane, lowest bit first. Lane 10 sets bit 2 of byte 1, as 10
            // >> 3 is 1 and 10 & 7 is 2.
            if (ok) mask[i >> 3] |= uint8_t(1u << (i & 7));
            else nulls = true;
        }
        MaskIn mi = nulls ? MaskIn(mask) : NO_MASK;
        any_nulls |= nulls;
        CellRef b;
        switch (k.kind) {
            case Kind::Bool:
                for (int64_t v : ints) bytes.push_back(v ? 1 : 0);
                // In each kind the narrower encodings are tried first and return an empty cell
                // when the values don't fit them. The last one tried takes any values, so a block
                // always results.
                b = try_constant_bool_block(bytes, mi);
                if (!b) b = boolbits_block(bytes, mi);
                break;
            case Kind::Float:
                for (int64_t v : ints) floats.push_back(std::bit_cast<double>(v));
                b = try_constant_float_block(floats, mi);
                if (!b) b = plain_float_block(floats, mi);
                break;
            case Kind::Str:
                b = try_sym8_block(strs, mi);
                if (!b) b = views_block(strs, mi);
                break;
            default:
                b = try_constant_int_block(ints, mi);
                if (!b) b = try_sequence_int_block(ints, mi);
                if (!b) b = plain_int_block(ints, mi);
                // The other kinds with integer lanes are built as integer blocks, and the cell is
                // then marked with the key's own kind.
                if (k.kind != Kind::Int) b = set_cell_kind(std::move(b), k.kind);
        }
        blocks.push_back(std::move(b));
    }
    // A single block is the column itself. The directory is needed just to join several blocks,
    // that is, for more than BLOCK_LANES rows.
    if (blocks.size() == 1) return std::move(blocks[0]);
    return directory_cell(k.kind, std::move(blocks), rows.size(), any_nulls);
}

OptVal slot_value(RowTable& t, uint64_t slot, const SlotDesc& d, const uint8_t* p) {
    // Turns a slot's bytes into a value, with none for null. Sums and counts have no set flag, so
    // a group without valid input gives 0 there, while mean, min, max, first and last give null. A
    // mean is divided only now, which is what lets partial means be merged exactly by sum and
    // count.
    switch (d.kind) {
        case SlotKind::Count:
        case SlotKind::SumInt: return Val{ld<int64_t>(p)};
        case SlotKind::SumFloat: return Val{ld<double>(p)};
        case SlotKind::Mean: {
            uint64_t c = ld<uint64_t>(p + 8);
            if (!c) return std::nullopt;
            return Val{ld<double>(p) / double(c)};
        }
        case SlotKind::Std:
        case SlotKind::Var: {
            auto var = ld<Moments>(p).variance();
            if (!var) return std::nullopt;
            return Val{d.kind == SlotKind::Std ? std::sqrt(*var) : *var};
        }
        case SlotKind::Corr: {
            auto r = ld<CoMoments>(p).corr();
            if (!r) return std::nullopt;
            return Val{*r};
        }
        case SlotKind::MinMaxInt:
        case SlotKind::FirstLastInt:
            if (!p[8]) return std::nullopt;
            return Val{ld<int64_t>(p)};
        case SlotKind::MinMaxFloat:
        case SlotKind::FirstLastFloat:
            if (!p[8]) return std::nullopt;
            return Val{ld<double>(p)};
        case SlotKind::FirstLastBool:
            if (!p[1]) return std::nullopt;
            return Val{p[0] != 0};
        case SlotKind::MinMaxStr:
        case SlotKind::FirstLastStr:
            if (!p[16]) return std::nullopt;
            return Val{std::string(load_view(p).bytes())};
        case SlotKind::NUniqueInt:
        case SlotKind::NUniqueFloat:
        // The number of distinct values was kept beside the chain head, so the chain isn't walked
        // here.
        case SlotKind::NUniqueStr: return Val{int64_t(ld<uint32_t>(p + 4))};
        case SlotKind::Median: {
            auto m = median_of(held_span(t.held[slot], ld<uint32_t>(p)));
            if (!m) return std::nullopt;
            return Val{*m};
        }
        case SlotKind::Quantile: {
            auto r = quantile_of(held_span(t.held[slot], ld<uint32_t>(p)), std::bit_cast<double>(d.param));
            if (!r) return std::nullopt;
            return Val{*r};
        }
    }
    stop_unreachable("slot kinds are 0..=18");
}

}  // namespace

void rowtable_emit_key_columns(std::vector<CellRef>& out, const RowTable& t) {
    for (const KeyDesc& k : t.layout.keys) out.push_back(emit_key(t, k));
}

std::vector<CellRef> rowtable_emit_agg_columns(RowTable& t, std::span<const AggSpec> aggs) {
    std::vector<ColumnBuilder> bs;
    bs.reserve(aggs.size());
    for (const AggSpec& a : aggs) bs.push_back(builder_for_kind(a.kind));
    const uint64_t n = std::min<uint64_t>(aggs.size(), t.layout.slots.size());
    // Medians and quantiles read their group's values as one range, so grouping has to come before
    // the first slot_value call.
    rowtable_group_held(t);
    // Rows are visited in the same order as emit_key visits them, which is what keeps the
    // aggregate columns in line with the key columns.
    rowtable_for_each_row(t, [&](uint64_t, const uint8_t* r) {
        for (uint64_t i = 0; i < n; ++i) {
            const SlotDesc& d = t.layout.slots[i];
            OptVal v = slot_value(t, i, d, r + d.offset);
            if (v) builder_push_val(bs[i], *v);
            else builder_push_null(bs[i]);
        }
    });
    std::vector<CellRef> out;
    finish_builders_into(out, std::move(bs));
    return out;
}

// ---- partition merge ----

namespace {

// Lays out held-value slot `slot` of a merged partition group by group from
// the sources' grouped values: `dest_handles` names the destination row of
// every source row of partition k, sources in order. Each destination group
// takes its count, the counts' running sum gives its place, and each source
// group's values are copied there, sources in their order.
void held_merge_grouped(RowTable& dest, uint64_t slot, std::span<const PartitionSource> sources, uint64_t k,
                        std::span<const uint64_t> dest_handles) {
    const uint32_t off = dest.layout.slots[slot].offset;
    HeldValues& to = dest.held[slot];
    const uint64_t before = to.bytes();
    const uint64_t groups = dest.rows;
    std::vector<uint64_t> starts(groups + 1, 0);
    // Visits the sources' rows of this partition in the order merge_partition inserted them, so
    // the n-th visit matches the n-th destination handle. It runs twice, first to count and then
    // to copy, and both passes must see the same order.
    auto each = [&](auto&& f) {
        uint64_t at = 0;
        for (const PartitionSource& s : sources) {
            HeldValues& from = const_cast<RowTable&>(*s.table).held[slot];
            for (uint64_t h : (*s.parts)[k]) {
                if (at >= dest_handles.size()) [[unlikely]]
                    stop_index(dest_handles.size(), at);
                const uint32_t ord = ld<uint32_t>(dest.row(dest_handles[at++]) + off);
                if (ord >= groups) [[unlikely]]
                    stop_index(groups, ord);
                f(ord, held_span(from, ld<uint32_t>(s.table->row(h) + off)));
            }
        }
    };
    each([&](uint32_t g, std::span<const double> vs) { starts[g + 1] += vs.size(); });
    for (uint64_t g = 0; g < groups; ++g) starts[g + 1] += starts[g];
    std::vector<uint64_t> at(starts.begin(), starts.end() - 1);
    // The slot was left empty while rows were merged, so its size comes from the counts alone. If
    // one group has {1, 2} in the first source and {3} in the second, its starts are {0, 3}; the
    // copies go to places 0 and 2 and give {1, 2, 3}.
    to.values.resize(starts[groups]);
    each([&](uint32_t g, std::span<const double> vs) {
        // An empty span may have a null address, which memcpy must not be given even for zero
        // bytes.
        if (!vs.empty()) std::memcpy(to.values.data() + at[g], vs.data(), vs.size() * sizeof(double));
        at[g] += vs.size();
    });
    to.group = {};
    to.starts = std::move(starts);
    to.grouped = true;
    dest.note_bytes(int64_t(to.bytes()) - int64_t(before));
}

}  // namespace

Result<std::vector<CellRef>> merge_partition(const RowLayout& layout, std::span<const PartitionSource> sources,
                                             uint64_t k, std::span<const AggSpec> aggs, MemBudget* budget,
                                             const std::atomic<uint8_t>* cancel) {
    // n counts source rows, an upper bound on the groups, since equal keys from different sources
    // fall together. It sizes the index. A partition without rows returns no columns at all, not a
    // set of empty ones.
    uint64_t n = 0;
    for (const PartitionSource& s : sources) n += (*s.parts)[k].size();
    if (n == 0) return std::vector<CellRef>{};
    RowTable dest = rowtable_new(layout, n, budget);
    // Held values skip the row-by-row combine: once every row is in, each
    // destination group's values are copied straight into their grouped place.
    const bool holds = std::any_of(layout.slots.begin(), layout.slots.end(),
                                   [](const SlotDesc& d) { return is_held_kind(d.kind); });
    std::vector<uint64_t> dest_handles;
    if (holds) dest_handles.reserve(n);
    uint64_t done = 0;
    for (const PartitionSource& s : sources) {
        for (uint64_t h : (*s.parts)[k]) {
            const uint8_t* src_row = s.table->row(h);
            if (holds) {
                uint64_t hash;
                std::memcpy(&hash, src_row, 8);
                const uint64_t dh = rowtable_find_or_insert(dest, hash, src_row + 8);
                rowtable_grow_if_full(dest);
                // Held values are skipped here, as each append would tag values with groups that
                // have to be sorted out again afterwards. The handle is noted for every source
                // row, also when several share a destination row.
                for (uint64_t i = 0; i < layout.slots.size(); ++i)
                    if (!is_held_kind(layout.slots[i].kind)) rowtable_combine(dest, dh, src_row, *s.table, i);
                dest_handles.push_back(dh);
            } else {
                rowtable_combine_row(dest, src_row, *s.table);
            }
            // The budget and the cancel flag are looked at after each 4096 rows. The combine calls
            // above don't get the flag, so a single row's fold runs to its end.
            if ((++done & 4095) == 0) {
                if (dest.over_budget()) return fail(EngineError::memory());
                if (cancel && cancel->load(std::memory_order_relaxed)) return fail(EngineError::cancelled());
            }
        }
    }
    // This waits until all rows are in, because the grouped layout needs the final number of
    // destination rows. The copied values can be large, which is why the budget is tested once
    // more below.
    if (holds)
        for (uint64_t i = 0; i < layout.slots.size(); ++i)
            if (is_held_kind(layout.slots[i].kind)) held_merge_grouped(dest, i, sources, k, dest_handles);
    if (dest.over_budget()) return fail(EngineError::memory());
    std::vector<CellRef> cols;
    rowtable_emit_key_columns(cols, dest);
    std::vector<CellRef> aggcols = rowtable_emit_agg_columns(dest, aggs);
    for (CellRef& c : aggcols) cols.push_back(std::move(c));
    return cols;
}

Result<std::optional<std::vector<std::vector<CellRef>>>> group_partitions_on_threads(
    std::span<const PartitionSource> sources, uint64_t p, std::span<const AggSpec> aggs, MemBudget* budget,
    const std::atomic<uint8_t>* cancel) {
    // No rows in any source gives none, which the caller can tell apart from a list of partitions.
    // Empty tables may appear among the sources otherwise.
    uint64_t total = 0;
    for (const PartitionSource& s : sources) total += s.table->rows;
    if (total == 0 || sources.empty()) return std::optional<std::vector<std::vector<CellRef>>>{};
    const RowLayout& layout = sources[0].table->layout;
    if (sources.size() == 1 && p == 1) {
        // One table holding every group: its rows are the output as they stand.
        RowTable& t = *sources[0].table;
        // This shortcut skips merge_partition, so its two checks for budget and cancellation are
        // made here before any column is built.
        if (t.over_budget()) return fail(EngineError::memory());
        if (cancel && cancel->load(std::memory_order_relaxed)) return fail(EngineError::cancelled());
        std::vector<CellRef> cols;
        rowtable_emit_key_columns(cols, t);
        for (CellRef& c : rowtable_emit_agg_columns(t, aggs)) cols.push_back(std::move(c));
        std::vector<std::vector<CellRef>> out;
        out.push_back(std::move(cols));
        return std::optional<std::vector<std::vector<CellRef>>>(std::move(out));
    }
    const bool holds = std::any_of(layout.slots.begin(), layout.slots.end(),
                                   [](const SlotDesc& d) { return is_held_kind(d.kind); });
    // Grouping must be finished before the merge starts. Every partition reads from every source,
    // so the merge threads share the source tables and must find them unchanging. Here each task
    // touches one table alone, which makes it fit to run in parallel.
    if (holds) {
        auto group = [&](uint64_t i) { rowtable_group_held(*sources[i].table); };
        if (sources.size() == 1) group(0);
        else detail::run_chunk_threads(sources.size(), group);
    }
    // One result place per partition is made up front. Each task writes to its own place k, so no
    // lock is needed, and the output order doesn't depend on which thread ends first.
    std::vector<Result<std::vector<CellRef>>> results(p, std::vector<CellRef>{});
    auto body = [&](uint64_t k) { results[k] = merge_partition(layout, sources, k, aggs, budget, cancel); };
    if (p == 1) body(0);
    else detail::run_chunk_threads(p, body);
    // Any failed partition fails the whole call; the other partitions' columns are then dropped.
    std::vector<std::vector<CellRef>> out = DV_TRY(detail::values_or_first_error(std::move(results)));
    return std::optional<std::vector<std::vector<CellRef>>>(std::move(out));
}

}  // namespace dravik
