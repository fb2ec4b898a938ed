// The row-oriented group hash table. Every group is one fixed-width row of
// bytes in 64 KiB pages: an 8-byte row hash, the key fields, then one
// aggregate slot per aggregate holding its running state in place. Rows
// never move; an open-addressing index of (16-bit tag | 48-bit handle) slots
// finds them by hash. Long strings (keys, and the string winners of Min, Max,
// First and Last) are copied into the table's own arena, so a table never
// keeps its input alive. Every byte a table holds is counted against the
// query's memory budget. The group sinks, the global-aggregate sink and the
// partitioned group-by fill tables; combine, emit and the partition merge
// turn them into output columns.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "exec/acc.h"
#include "exec/physical.h"
#include "pipeline/vector.h"
#include "runtime/raw_vector.h"
#include "strviews/strviews.h"

namespace dravik {

// ---- layout ----

enum class KeyClass : uint8_t { Fixed = 0, Identity = 1, Text = 2 };
inline constexpr uint32_t key_class_width(KeyClass c) { return c == KeyClass::Fixed ? 9 : c == KeyClass::Identity ? 16 : 17; }

struct KeySpec {
    KeyClass cls;
    Kind kind;
};
struct KeyDesc {
    KeyClass cls;
    Kind kind;
    uint32_t offset;
};

enum class SlotKind : uint8_t {
    NUniqueInt = 0,
    NUniqueFloat = 1,
    NUniqueStr = 2,
    Median = 3,
    Quantile = 4,
    Count = 5,
    SumInt = 6,
    SumFloat = 7,
    Mean = 8,
    Std = 9,
    Var = 10,
    MinMaxInt = 11,
    MinMaxFloat = 12,
    MinMaxStr = 13,
    FirstLastInt = 14,
    FirstLastFloat = 15,
    FirstLastBool = 16,
    FirstLastStr = 17,
    Corr = 18,
};
uint32_t slot_width(SlotKind k);
// The slot kinds whose state takes string values.
inline bool is_text_slot(SlotKind k) {
    return k == SlotKind::NUniqueStr || k == SlotKind::MinMaxStr || k == SlotKind::FirstLastStr;
}

struct SlotDesc {
    SlotKind kind;
    uint64_t param;  // 1 Min / First, 0 Max / Last; the bits of q for Quantile
    uint32_t offset;
};

struct RowLayout {
    std::vector<KeyDesc> keys;
    std::vector<SlotDesc> slots;
    uint64_t key_bytes = 0;
    uint64_t row_width = 0;
    bool fixed_keys = true;
};

// The function code and quantile of an aggregate spec.
uint8_t agg_fn_code(const AggSpec& a);
double agg_fn_q(const AggSpec& a);

// None when some aggregate has no row-table form for its input kind.
std::optional<RowLayout> row_layout(std::span<const KeySpec> keys, std::span<const AggSpec> aggs,
                                    std::span<const Kind> input_kinds);
// Str keys as Text fields, every other kind Fixed.
std::optional<RowLayout> row_layout_for_keys(std::span<const Kind> key_kinds, std::span<const AggSpec> aggs,
                                             std::span<const Kind> input_kinds);

// ---- budget ----

// The byte budget one query's group-by states share. Tables count what they
// hold locally and settle with the shared word in steps, so lanes rarely
// touch it; crossing the limit marks the budget exhausted for every holder.
struct MemBudget {
    uint64_t limit = ~uint64_t(0);
    std::atomic<uint64_t> used{0};
    std::atomic<bool> exhausted{false};

    explicit MemBudget(uint64_t limit_bytes) : limit(limit_bytes) {}
    void charge(int64_t delta) {
        if (delta >= 0) {
            uint64_t now = used.fetch_add(uint64_t(delta), std::memory_order_relaxed) + uint64_t(delta);
            if (now > limit) exhausted.store(true, std::memory_order_relaxed);
        } else {
            used.fetch_sub(uint64_t(-delta), std::memory_order_relaxed);
        }
    }
    bool over() const { return exhausted.load(std::memory_order_relaxed); }
};

// ---- distinct pairs ----

// The distinct (row, value) pairs of one count-distinct slot, for all of a
// table's groups in one open-addressing set. A group's values are chained
// through the entries, newest first, so one row's values can be walked when
// tables combine; the row's slot holds the chain's head (entry index + 1, 0
// for none) and the group's count, 32 bits each. Int, Float and Bool values
// are their bits; a text value is its hash beside the text itself (in
// `views`, one per entry, long texts owned by the table's arena).
struct DistinctPairs {
    struct Entry {
        uint64_t value;   // the value's bits, or the text's hash
        uint64_t handle;  // the row
        uint32_t next;    // the group's previous entry (index + 1), 0 ends
    };
    std::vector<Entry> entries;
    std::vector<View> views;      // text slots only: entry i's text
    std::vector<uint32_t> index;  // entry index + 1, 0 empty; a power of two
    uint64_t bytes() const {
        return entries.capacity() * sizeof(Entry) + views.capacity() * sizeof(View) +
               index.capacity() * sizeof(uint32_t);
    }
};
inline bool is_pair_kind(SlotKind k) {
    return k == SlotKind::NUniqueInt || k == SlotKind::NUniqueFloat || k == SlotKind::NUniqueStr;
}
// The slot kinds whose state grows with their input (distinct values, held values).
inline bool is_side_kind(SlotKind k) { return uint8_t(k) <= uint8_t(SlotKind::Quantile); }

// ---- held values ----

// The values of one Median or Quantile slot for all of a table's groups in
// one arena. While rows arrive each value is appended beside its group's
// ordinal (the row's place in insertion order, held in the row's slot); once
// grouped, a counting pass has laid the values out group by group, group g's
// in [starts[g], starts[g + 1]).
// Both per-value arrays grow unset (on huge pages once large): every
// element is written before it is read.
struct HeldValues {
    RawVector<double> values;
    RawVector<uint32_t> group;     // ungrouped: each value's group ordinal
    std::vector<uint64_t> starts;  // grouped: rows + 1 offsets into values
    bool grouped = false;
    uint64_t bytes() const {
        return values.capacity() * sizeof(double) + group.capacity() * sizeof(uint32_t) +
               starts.capacity() * sizeof(uint64_t);
    }
};
inline bool is_held_kind(SlotKind k) { return k == SlotKind::Median || k == SlotKind::Quantile; }

// ---- the table ----

inline constexpr uint64_t ROW_PAGE_BYTES = 65536;
inline constexpr uint64_t ROW_HANDLE_MASK = 0xffffffffffffull;
inline constexpr uint64_t ROW_TAG_MASK = 0xffff000000000000ull;
// Group ordinals and pair entries are 32-bit: a table holds fewer rows.
inline constexpr uint64_t MAX_TABLE_ROWS = 0xffffffffull;

// Long strings owned by a table, in chunks that never move. Dead bytes (long
// winners replaced) are reclaimed by compaction once they outweigh the live.
struct StrArena {
    struct Chunk {
        uint8_t* data;
        uint64_t used;
        uint64_t cap;
    };
    std::vector<Chunk> chunks;
    uint64_t live = 0;
    uint64_t dead = 0;

    StrArena() = default;
    StrArena(const StrArena&) = delete;
    StrArena& operator=(const StrArena&) = delete;
    StrArena(StrArena&& o) noexcept : chunks(std::move(o.chunks)), live(o.live), dead(o.dead) { o.chunks.clear(); }
    StrArena& operator=(StrArena&& o) noexcept;
    ~StrArena() { release(); }
    void release();
    uint64_t bytes() const;
};

struct RowPage {
    uint8_t* data = nullptr;
    uint64_t used = 0;
    uint64_t cap = 0;
};

class RowTable {
public:
    RowTable(RowLayout layout, uint64_t capacity, MemBudget* budget);
    RowTable(RowTable&& o) noexcept;
    RowTable& operator=(RowTable&& o) noexcept;
    RowTable(const RowTable&) = delete;
    ~RowTable();

    RowLayout layout;
    std::vector<uint64_t> index;  // capacity: a power of two
    std::vector<RowPage> pages;
    StrArena arena;
    std::vector<DistinctPairs> distinct;  // one per slot, used by the pair kinds
    std::vector<HeldValues> held;         // one per slot, used by Median and Quantile
    uint64_t rows = 0;

    uint8_t* row(uint64_t handle) const {
        const uint64_t p = handle >> 13;
        if (p >= pages.size()) [[unlikely]]
            bad_handle(handle);
        return pages[p].data + (handle & 0x1fff) * 8;
    }
    uint64_t capacity() const { return index.size(); }
    // True once this table (or another holder of its budget) crossed the
    // memory budget or ran out of 32-bit ordinals.
    bool over_budget() const { return over_ || (budget_ && budget_->over()); }
    // Bytes the table holds now (pages, index, arena, distinct pairs, held values).
    uint64_t bytes() const { return bytes_; }

    // Accounting of the table's own growth.
    void note_bytes(int64_t delta);
    // Gives the table's bytes back to the budget and stops counting against
    // it: for a table about to be freed elsewhere, after its query and
    // budget have gone.
    void leave_budget();
    void flag_over() { over_ = true; }
    // Copies a long string into the arena; the stored copy's view.
    View own_view(const View& v);
    // A stored long string is no longer referenced.
    void drop_view(const View& v);
    // Rewrites every stored long view into fresh arena chunks.
    void compact_arena();

private:
    [[noreturn]] static void bad_handle(uint64_t h);
    MemBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
    int64_t unsettled_ = 0;
    bool over_ = false;
    void settle();
};

// A table of at least 2n index slots (16 at least), empty.
RowTable rowtable_new(RowLayout layout, uint64_t n, MemBudget* budget = nullptr);
// The handle of the row with the key (key_bytes bytes laid out as in a row),
// inserting a zeroed row (its ordinal in held-value slots) when absent. Never grows.
uint64_t rowtable_find_or_insert(RowTable& t, uint64_t hash, const uint8_t* key);
void rowtable_grow_index(RowTable& t);
// The growth rule after an insert: double while 3 * capacity < 4 * rows.
inline void rowtable_grow_if_full(RowTable& t, uint64_t incoming = 0) {
    while (3 * t.capacity() < 4 * (t.rows + incoming)) rowtable_grow_index(t);
}

// Rows in insertion order: f(handle, row bytes).
template <class F>
void rowtable_for_each_row(const RowTable& t, F&& f) {
    const uint64_t w = t.layout.row_width;
    for (uint64_t p = 0; p < t.pages.size(); ++p) {
        const RowPage& page = t.pages[p];
        for (uint64_t off = p == 0 ? 8 : 0; off + w <= page.used; off += w)
            f((p * ROW_PAGE_BYTES + off) / 8, page.data + off);
    }
}
// p lists of row handles: a row goes to list (row hash mod p), in insertion order.
std::vector<std::vector<uint64_t>> rowtable_split_rows(const RowTable& t, uint64_t p);

// ---- the row hash ----

inline uint64_t row_mix(uint64_t h, uint64_t w) { return std::rotl((h ^ w) * 0x9e3779b97f4a7c15ull, 23); }
inline uint64_t row_hash_finish(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}
// Folds a valid string's bytes (after the 1) in 8-byte little-endian pieces.
uint64_t row_mix_bytes(uint64_t h, const uint8_t* p, uint64_t n);

// ---- slot updates (valid inputs only) ----

void rowtable_update_f64(RowTable& t, uint64_t h, uint64_t slot, double x);
void rowtable_update_i64(RowTable& t, uint64_t h, uint64_t slot, int64_t v);
void rowtable_update_bool(RowTable& t, uint64_t h, uint64_t slot, uint32_t b);
void rowtable_update_str(RowTable& t, uint64_t h, uint64_t slot, const View& v);
void rowtable_count_one(RowTable& t, uint64_t h, uint64_t slot);
void rowtable_update_pair(RowTable& t, uint64_t h, uint64_t slot, double x, double y);
void rowtable_add_i64(RowTable& t, uint64_t h, uint64_t slot, int64_t a);
void rowtable_add_mean(RowTable& t, uint64_t h, uint64_t slot, uint64_t count, double sum);
void rowtable_broadcast_f64(RowTable& t, uint64_t slot, std::span<const uint64_t> handles, double x);
void rowtable_broadcast_i64(RowTable& t, uint64_t slot, std::span<const uint64_t> handles, int64_t v);
void rowtable_broadcast_bool(RowTable& t, uint64_t slot, std::span<const uint64_t> handles, uint32_t b);

// The lanes of one aggregate input vector folded into the rows the handles
// name (lane r into handles[r]); null lanes change nothing. `text`: the
// slot takes string values (else strings only count).
void rowtable_update_vector(RowTable& t, uint64_t slot, const Vector& v, std::span<const uint64_t> handles, bool text);
// The numeric value of one lane for the pair aggregate; none for a null.
std::optional<double> vector_f64_at(const Vector& v, uint64_t lane);

// ---- key packing ----

// Writes one key column of rows [first, first + n) of the vector into key
// rows of `stride` bytes at `offset` and folds each value into hashes[i];
// returns the field width (9 fixed, 17 text).
uint32_t pack_key_column(uint8_t* rows, uint64_t rows_len, uint64_t stride, uint64_t offset, uint64_t* hashes,
                         uint64_t n, const Vector& v, uint64_t first);

// ---- combine, emit, merge ----

// Lays out every held-value slot's values group by group (a counting pass),
// as combining a table's rows into another and emitting need; appending to
// a grouped slot ungroups it first.
void rowtable_group_held(RowTable& t);
// Folds slot `slot` of a row of `src` into the destination row; `src` has
// its held values grouped. A distinct count's values are folded until the
// `cancel` flag is seen (looked at every few ten thousand values); the
// destination is then incomplete, and the caller is to drop it.
void rowtable_combine(RowTable& dst, uint64_t dst_handle, const uint8_t* src_row, const RowTable& src, uint64_t slot,
                      const std::atomic<uint8_t>* cancel = nullptr);
// Every slot of a source row into dst, inserting its key when new.
void rowtable_combine_row(RowTable& dst, const uint8_t* src_row, const RowTable& src,
                          const std::atomic<uint8_t>* cancel = nullptr);
void rowtable_emit_key_columns(std::vector<CellRef>& out, const RowTable& t);
std::vector<CellRef> rowtable_emit_agg_columns(RowTable& t, std::span<const AggSpec> aggs);

struct PartitionSource {
    RowTable* table;
    const std::vector<std::vector<uint64_t>>* parts;
};
// One merge thread per partition (the sources' held values grouped first, in
// parallel); one source in one partition is emitted as it stands. None when
// the sources hold no rows;
// otherwise per partition its key columns then aggregate columns (none for a
// partition without rows). Memory when the budget is exhausted; Cancelled
// when the cancel flag (none when null) is seen, every few thousand rows.
Result<std::optional<std::vector<std::vector<CellRef>>>> group_partitions_on_threads(
    std::span<const PartitionSource> sources, uint64_t p, std::span<const AggSpec> aggs, MemBudget* budget,
    const std::atomic<uint8_t>* cancel = nullptr);
Result<std::vector<CellRef>> merge_partition(const RowLayout& layout, std::span<const PartitionSource> sources,
                                             uint64_t k, std::span<const AggSpec> aggs, MemBudget* budget,
                                             const std::atomic<uint8_t>* cancel = nullptr);

}  // namespace dravik
