// String views: the decoded, random-access form of string lanes (one 16-byte
// view and one validity byte per lane, plus the owners that keep the viewed
// bytes alive). Built zero-copy from cells where their payload holds the bytes,
// by copying from leaves otherwise, and cached per thread for dictionaries.
// The per-lane kernels over views are in strviews/kernels.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/leaf.h"

namespace dravik {

inline constexpr uint64_t VIEWS_CACHE_SLOTS = 8;
inline constexpr uint64_t VIEWS_PARALLEL_MIN_LANES = uint64_t(1) << 21;

// 16 bytes: the length, then 12 inline bytes (length <= 12), or a 4-byte
// prefix and the address of the first byte (length > 12). A null lane's view
// is all zero.
struct View {
    uint32_t len = 0;
    uint8_t data[12] = {};

    bool is_inline() const { return len < 13; }
    const uint8_t* address() const {
        const uint8_t* p;
        std::memcpy(&p, data + 4, 8);
        return p;
    }
    // The bytes; a long view with a null address reads as the empty string.
    std::string_view bytes() const {
        if (is_inline()) return {reinterpret_cast<const char*>(data), len};
        const uint8_t* p = address();
        return p ? std::string_view(reinterpret_cast<const char*>(p), len) : std::string_view();
    }
    static View of(const uint8_t* p, uint32_t len) {
        View v;
        v.len = len;
        if (len <= 12) {
            if (len) std::memcpy(v.data, p, len);
        } else {
            std::memcpy(v.data, p, 4);
            std::memcpy(v.data + 4, &p, 8);
        }
        return v;
    }
    static View of(std::string_view s) { return of(reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size())); }
    // An inline view as a Views payload stores it (its length already read
    // and at most 12), copied as two words with any stray bytes past the
    // string cleared.
    [[gnu::always_inline]] static View stored_inline(const uint8_t* sv, uint32_t len) {
        uint64_t w[2];
        std::memcpy(w, sv, 16);
        const uint64_t keep = 8 * (4 + uint64_t(len));  // leading bits that hold length and string
        w[0] &= keep >= 64 ? ~uint64_t(0) : (uint64_t(1) << keep) - 1;
        w[1] &= keep <= 64 ? 0 : keep >= 128 ? ~uint64_t(0) : (uint64_t(1) << (keep - 64)) - 1;
        View v;
        std::memcpy(&v, w, 16);
        return v;
    }
};
static_assert(sizeof(View) == 16);

// What keeps the bytes of long views alive.
struct ViewOwner {
    enum class Tag : uint8_t { Cell = 0, Buffer = 1, Bytes = 2 };
    Tag tag = Tag::Cell;
    CellRef cell;
    std::shared_ptr<std::vector<uint8_t>> buffer;
    std::shared_ptr<const uint8_t[]> bytes;
    uint64_t bytes_len = 0;

    static ViewOwner of_cell(CellRef c) {
        ViewOwner o;
        o.tag = Tag::Cell;
        o.cell = std::move(c);
        return o;
    }
    static ViewOwner of_buffer(std::shared_ptr<std::vector<uint8_t>> b) {
        ViewOwner o;
        o.tag = Tag::Buffer;
        o.buffer = std::move(b);
        return o;
    }
    static ViewOwner of_bytes(std::shared_ptr<const uint8_t[]> b, uint64_t len) {
        ViewOwner o;
        o.tag = Tag::Bytes;
        o.bytes = std::move(b);
        o.bytes_len = len;
        return o;
    }
};

struct StrViews {
    std::vector<View> views;
    std::vector<uint8_t> validity;  // 1 valid, 0 null
    std::vector<ViewOwner> owners;

    uint64_t size() const { return views.size(); }
};

using StrViewsRc = std::shared_ptr<const StrViews>;

StrViews str_views_with_capacity(uint64_t n);
// The bytes of lane i, none for a null lane (or a long view without address).
std::optional<std::string_view> str_views_get(const StrViews& v, uint64_t i);
StrViews str_views_take_u32(const StrViews& src, std::span<const uint32_t> indexes);
void str_views_add_owner(StrViews& v, ViewOwner owner);

StrViews leaf_into_str_views(const Leaf& leaf, uint64_t lanes);
StrViews build_str_views(const CellRef& cell);
// Appends the lanes of one cell, pointing into the cell where possible.
void views_push_cell(StrViews& v, const CellRef& cell);
// Appends the lanes of one leaf by copying their bytes into a new buffer.
void views_push_leaf(StrViews& v, const Leaf& leaf, uint64_t lanes, std::vector<uint8_t>& scratch);

// Per-thread cache of dictionary views: up to VIEWS_CACHE_SLOTS entries,
// least recently used first, keyed by cell address (the entry holds a count
// on the cell so the address is not reused while it lives).
struct StrViewsCache {
    struct Entry {
        CellRef cell;
        const Cell* key;
        StrViewsRc views;
    };
    bool in_use = false;
    std::vector<Entry> entries;
};
// The calling thread's cache; a stop once the thread's cache is torn down.
StrViewsCache& str_views_cache();
StrViewsRc cached_str_views(const Cell* key, const CellRef& cell, StrViewsCache& cache);
inline StrViewsRc cached_str_views(const Cell* cell) {
    return cached_str_views(cell, CellRef::retain(const_cast<Cell*>(cell)), str_views_cache());
}

// ---- walker instances over Sym8For blocks ----

// Appends one inline view and validity byte per lane (a zero view and 0 for a
// null lane of a block with a mask).
struct ViewsSym8State {
    const uint8_t* mask;  // null: every lane valid
    std::vector<View>* views;
    std::vector<uint8_t>* validity;
    uint64_t lane;
    uint64_t base;
};
void unpack_each_views_sym8(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n, ViewsSym8State& st);
void str_views_push_sym8_value(ViewsSym8State& st, uint64_t lane, uint64_t symbol);

// Staged copy of a leaf's strings: bytes back to back plus one item per lane.
struct StagedItem {
    uint32_t offset;
    uint32_t len;
    uint8_t valid;
};
struct StageSym8State {
    uint8_t has_nulls;
    const uint8_t* mask;
    std::vector<uint8_t>* bytes;
    std::vector<StagedItem>* items;
    uint64_t lane;
    uint64_t base;
};
void unpack_each_stage_sym8(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n, StageSym8State& st);
void stage_sym8_value(StageSym8State& st, uint64_t lane, uint64_t symbol);

}  // namespace dravik
