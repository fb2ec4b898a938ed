// Join key tables. A `PartTable` is the hash table of one of the 64 build
// partitions (tagged u64 slots naming the newest entry of a key, entries with
// a `prev` chain to older ones); a `DenseKeyTable` indexes one narrow integer
// key by value; a `JoinBloom` is a blocked Bloom filter over partition lists.
// Built once, read by many probe threads without locks.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "exec/join/keyruns.h"
#include "exec/join/keywords.h"
#include "exec/parallel.h"
#include "runtime/raw_vector.h"

namespace dravik {

inline constexpr uint32_t CHAIN_END = 0xFFFFFFFFu;
inline constexpr uint64_t JOIN_PARTITIONS = 64;
inline constexpr uint64_t PART_MIN_SLOTS = 16;
inline constexpr uint64_t POOLED_MIN_ROWS = uint64_t(1) << 21;
inline constexpr uint64_t FILL_PARALLEL_MIN = uint64_t(1) << 23;
inline constexpr uint64_t FILL_CHUNK_ELEMS = uint64_t(1) << 22;
inline constexpr uint64_t BLOOM_MIN_WORDS = 8;

// The smallest power of two of at least 2n slots, at least 16.
uint64_t part_table_capacity(uint64_t n);

[[noreturn]] void join_table_index_stop();

// ---- key filter of the flat tables ----
//
// One 64-bit word per key: the top bits of a key's hash h name the word
// (h >> shift), and three 6-bit fields of bits 29..46 name three bits in it;
// a key may be held only when all three of its bits are set. With 16 to 32
// filter bits per key about one absent key in 200 to 1,000 passes, where one
// bit per key let one in 16 to 32 through to the table. The word index lies
// above the fields: shift is at least KEY_FILTER_MIN_SHIFT.
inline constexpr unsigned KEY_FILTER_MIN_SHIFT = 47;
inline uint64_t key_filter_bits(uint64_t h) {
    return (uint64_t(1) << ((h >> 29) & 63)) | (uint64_t(1) << ((h >> 35) & 63)) | (uint64_t(1) << ((h >> 41) & 63));
}
inline void key_filter_add(std::vector<uint64_t>& filter, unsigned shift, uint64_t h) {
    filter[h >> shift] |= key_filter_bits(h);
}
// 1 when the filter may hold a key of hash h, else 0.
inline uint64_t key_filter_pass(const uint64_t* __restrict filter, unsigned shift, uint64_t h) {
    const uint64_t need = key_filter_bits(h);
    return uint64_t((filter[h >> shift] & need) == need);
}

// Stops unless a key filter of these words, read at word h >> shift, holds
// every word a hash can name: the filter passes read no word past it.
inline void check_hash_filter(const std::vector<uint64_t>& filter, unsigned shift) {
    if (filter.empty() || shift < KEY_FILTER_MIN_SHIFT || shift > 63 || (uint64_t(1) << (64 - shift)) > filter.size())
        [[unlikely]]
        join_table_index_stop();
}

template <class Tuple>
struct PartTable {
    std::vector<uint64_t> slots;  // 0 empty, else ((tag << 48) | newest entry) + 1
    std::vector<Tuple> keys;      // one per entry, insertion order
    std::vector<uint32_t> rows;   // build row of each entry
    std::vector<uint32_t> prev;   // next older entry of the same key, or CHAIN_END
    uint64_t mask = 0;

    explicit PartTable(uint64_t n = 0) : slots(part_table_capacity(n), 0), mask(slots.size() - 1) {
        keys.reserve(n), rows.reserve(n), prev.reserve(n);
    }
    // Adds one entry for the key with hash h; a duplicate becomes the key's newest entry.
    void insert(Tuple&& key, uint64_t h, uint32_t row) {
        const uint64_t tag = (h >> 32) & 0xFFFF;
        uint64_t j = h & mask;
        for (;;) {
            const uint64_t s = slots[j];
            if (s == 0 || (s >> 48 == tag && join_key_equal(keys[entry_of(s)], key))) {
                const uint64_t e = keys.size();
                prev.push_back(s == 0 ? CHAIN_END : uint32_t(entry_of(s)));
                keys.push_back(std::move(key));
                rows.push_back(row);
                slots[j] = ((tag << 48) | e) + 1;
                return;
            }
            j = (j + 1) & mask;
        }
    }
    // The newest entry of the key, or CHAIN_END. The tag is compared before the key.
    uint32_t find(const Tuple& key, uint64_t h) const {
        const uint64_t tag = (h >> 32) & 0xFFFF;
        uint64_t j = h & mask;
        for (;;) {
            const uint64_t s = slots[j];
            if (s == 0) return CHAIN_END;
            if (s >> 48 == tag) {
                const uint64_t e = entry_of(s);
                if (e >= keys.size()) [[unlikely]]
                    join_table_index_stop();
                if (join_key_equal(keys[e], key)) return uint32_t(e);
            }
            j = (j + 1) & mask;
        }
    }
    static uint64_t entry_of(uint64_t s) { return (s & 0xFFFF'FFFF'FFFFull) - 1; }
};

// The build side's key-word columns and validity bytes.
template <class W>
struct KeyView {
    const std::vector<W>* cols = nullptr;
    size_t ncols = 0;
    std::span<const uint8_t> valid;
};

// The table of one partition from its row list (ascending build rows); rows
// whose key is not usable get no entry. The list is consumed.
template <class W, int K>
PartTable<KeyTuple<W, K>> part_table_build(const KeyView<W>& view, std::vector<uint32_t> rows) {
    PartTable<KeyTuple<W, K>> t(rows.size());
    for (uint32_t r : rows) {
        if (r >= view.valid.size()) [[unlikely]]
            join_table_index_stop();
        if (!(view.valid[r] & 1)) continue;
        KeyTuple<W, K> key = read_key_tuple<W, K>(view.cols, view.ncols, r);
        const uint64_t h = join_key_hash(key);
        t.insert(std::move(key), h, r);
    }
    std::vector<uint32_t>().swap(rows);
    return t;
}
inline constexpr auto part_table_build_u64_k1 = &part_table_build<uint64_t, 1>;
inline constexpr auto part_table_build_u64_k2 = &part_table_build<uint64_t, 2>;
inline constexpr auto part_table_build_u64_k3 = &part_table_build<uint64_t, 3>;
inline constexpr auto part_table_build_u64_k4 = &part_table_build<uint64_t, 4>;
inline constexpr auto part_table_build_u64_kn = &part_table_build<uint64_t, 0>;
inline constexpr auto part_table_build_u128_k1 = &part_table_build<u128, 1>;
inline constexpr auto part_table_build_u128_k2 = &part_table_build<u128, 2>;
inline constexpr auto part_table_build_u128_k3 = &part_table_build<u128, 3>;
inline constexpr auto part_table_build_u128_k4 = &part_table_build<u128, 4>;
inline constexpr auto part_table_build_u128_kn = &part_table_build<u128, 0>;

// One usable build row of a partition with its u64 key words decoded from key runs.
template <int K>
struct RunsPartEntry {
    uint32_t row;
    KeyTuple<uint64_t, K> key;
};
template <int K>
using RunsPartTable = PartTable<KeyTuple<uint64_t, K>>;

template <int K>
RunsPartTable<K> runs_part_build(std::vector<RunsPartEntry<K>> entries) {
    RunsPartTable<K> t(entries.size());
    for (RunsPartEntry<K>& e : entries) {
        const uint64_t h = join_key_hash(e.key);
        t.insert(std::move(e.key), h, e.row);
    }
    std::vector<RunsPartEntry<K>>().swap(entries);
    return t;
}
inline constexpr auto runs_part_build_k1 = &runs_part_build<1>;
inline constexpr auto runs_part_build_k2 = &runs_part_build<2>;
inline constexpr auto runs_part_build_k3 = &runs_part_build<3>;
inline constexpr auto runs_part_build_k4 = &runs_part_build<4>;
inline constexpr auto runs_part_build_kn = &runs_part_build<0>;

// The 64 tables of 64 partition lists (consumed) on up to `threads` scoped
// threads, each thread building a consecutive group of partitions.
template <int K>
std::vector<RunsPartTable<K>> scoped_build_parts(std::vector<std::vector<RunsPartEntry<K>>> lists, uint64_t threads);
inline constexpr auto scoped_build_parts_u64 = &scoped_build_parts<1>;
inline constexpr auto scoped_build_parts_u128 = &scoped_build_parts<2>;

// ---- flat one-word key table ----

// A small one-word build as one table: each slot holds its key beside the
// key's newest entry, so a probe reads one cache line, and a key filter
// over the keys lets a selective probe test most rows without
// touching the table. Entries follow the partition lists' order, and a key's
// entries (all in one list, ascending rows) chain newest first as in the
// partition tables.
inline constexpr uint64_t FLAT_MAX_ENTRIES = uint64_t(1) << 18;
inline constexpr uint64_t FLAT_MIN_FILTER_BITS_LOG = 12;
inline constexpr uint64_t FLAT_MAX_FILTER_BITS_LOG = 23;

// Sizes a flat table (of keys or texts) for n entries: its slots, the hash
// shifts to a slot and to a filter bit, the filter, and room for the entries.
template <class Table>
void flat_table_shape(Table& t, uint64_t n) {
    const uint64_t cap = part_table_capacity(n);
    const unsigned tb = unsigned(std::countr_zero(cap));
    const unsigned fb = unsigned(std::clamp<uint64_t>(tb + 3, FLAT_MIN_FILTER_BITS_LOG, FLAT_MAX_FILTER_BITS_LOG));
    t.slots.resize(cap);
    t.mask = cap - 1;
    t.slot_shift = 64 - tb;
    t.filter_shift = 64 - (fb - 6);
    t.filter.assign((uint64_t(1) << fb) / 64, 0);
    t.rows.reserve(n), t.prev.reserve(n);
}

struct FlatKeyTable {
    // A slot carries its newest entry's build row beside the key, so a probe
    // of a key with one row reads one cache line.
    struct Slot {
        uint64_t key = 0;
        uint32_t head = CHAIN_END;  // CHAIN_END: empty
        uint32_t row = 0;           // rows[head]
    };
    // A power of two, at most half in use. A table past the caches is read
    // at random, so from a few MiB it asks for huge pages (a TLB miss per
    // probe otherwise), and its mapping, kept when it is freed, serves the
    // next table of its size (the grace join's partitions, one after another).
    RawVector<Slot> slots;
    std::vector<uint32_t> rows;   // build row of each entry
    std::vector<uint32_t> prev;   // next older entry of the same key, or CHAIN_END
    std::vector<uint64_t> filter; // the key filter of every key's hash, word h >> filter_shift
    uint64_t mask = 0;
    unsigned slot_shift = 64;
    unsigned filter_shift = 64;
    // Set when no key has two rows (every prev is CHAIN_END).
    bool distinct = true;

    // High bits well mixed from every key bit (a key that differs only in
    // its top bits, such as a Float's, still spreads).
    static constexpr uint64_t HASH_MUL = 0x9E3779B97F4A7C15ull;
    static uint64_t hash(uint64_t key) { return (key ^ (key >> 32)) * HASH_MUL; }
    bool may_hold(uint64_t h) const { return key_filter_pass(filter.data(), filter_shift, h); }
    // The key's slot: its newest entry (CHAIN_END: absent) and that entry's row.
    const Slot& find_slot(uint64_t key, uint64_t h) const {
        for (uint64_t j = h >> slot_shift;; j = (j + 1) & mask) {
            const Slot& s = slots[j];
            if (s.head == CHAIN_END || s.key == key) return s;
        }
    }
    // The newest entry of the key, or CHAIN_END.
    uint32_t find(uint64_t key, uint64_t h) const { return find_slot(key, h).head; }
    void prefetch(uint64_t key) const { __builtin_prefetch(&slots[hash(key) >> slot_shift]); }
    uint64_t bytes() const { return slots.size() * sizeof(Slot); }
};
// Claims the key's slot (walked from the top bits of h) for entry `id`, of
// build row `row`, as the key's newest entry; returns the entry it follows
// (CHAIN_END: the key's first).
[[gnu::always_inline]] inline uint32_t flat_key_claim(FlatKeyTable& t, uint64_t key, uint64_t h, uint32_t id,
                                                      uint32_t row) {
    uint64_t j = h >> t.slot_shift;
    while (t.slots[j].head != CHAIN_END && t.slots[j].key != key) j = (j + 1) & t.mask;
    FlatKeyTable::Slot& s = t.slots[j];
    const uint32_t older = s.head;
    t.distinct = t.distinct && older == CHAIN_END;
    s.key = key, s.head = id, s.row = row;
    return older;
}
// Empties the table's slots for n entries, keeping its buffer where it is
// large enough, with neither key filter nor entries: a table of slots alone,
// refilled again and again in place while it stays in cache.
void flat_slots_reset(FlatKeyTable& t, uint64_t n);
// A build on one thread takes the flat table up to this many entries: the
// partition tables it would otherwise take are built on that one thread too.
inline constexpr uint64_t FLAT_MAX_ENTRIES_ONE_THREAD = uint64_t(1) << 22;
// The flat table's bound for a build on `threads` threads.
inline uint64_t flat_max_entries(uint64_t threads) {
    return threads > 1 ? FLAT_MAX_ENTRIES : FLAT_MAX_ENTRIES_ONE_THREAD;
}
// The table of the partition lists, or none past `max_entries` entries.
std::optional<FlatKeyTable> flat_key_table(std::span<const std::vector<RunsPartEntry<1>>> lists,
                                           uint64_t max_entries = FLAT_MAX_ENTRIES);

// ---- dense key table ----

struct DenseKeyTable {
    RawVector<uint32_t> heads;  // newest build row of key min + d, or CHAIN_END
    RawVector<uint32_t> next;   // next older row of the same key, or CHAIN_END
    uint64_t min = 0;
    // Set when no key has two rows (every next is CHAIN_END): probes then
    // skip the chain array, whose random reads would double their misses.
    bool distinct = false;
};
// The table over one column of u64 key words (compared unsigned) when the
// usable keys span less than 2^28 and less than 16 per build row; else none.
std::optional<DenseKeyTable> dense_key_table(std::span<const uint64_t> values, std::span<const uint8_t> valid);
// n elements of CHAIN_END, filled on the pool from 2^23 elements (each page
// first touched by the lane that fills it).
RawVector<uint32_t> join_fill_u32(uint64_t n);
// The inserts below fill a table whose heads and next are all CHAIN_END,
// with its min (a signed key) set, and set its `distinct`. Every one links a
// key's rows newest first, as the serial insert in ascending row order does.
// Links the build rows on the pool from 2^21 rows and two workers. False,
// with heads and next back at CHAIN_END, when it does not apply, a block
// breaks its zone map or its order, or a key of unsorted blocks has two rows;
// the caller then inserts serially.
bool join_dense_insert_pooled(const KeyRuns& runs, DenseKeyTable& t);
// The pooled insert's work on a fixed lane count, without the size gate.
// Sorted, ordered, null-free blocks give each lane the blocks of one key
// interval; other columns give each lane a range of blocks and are declined
// at the first key with two rows (the serial insert then links them).
bool join_dense_insert_lanes(const KeyRuns& runs, DenseKeyTable& t, uint64_t lanes);
// The serial insert in ascending row order; false, with heads and next back
// at CHAIN_END, when a key lies outside heads or a row outside next.
bool join_dense_insert_serial(const KeyRuns& runs, DenseKeyTable& t);

// ---- join Bloom filter ----

struct JoinBloom {
    std::vector<uint64_t> words;  // a power of two, at least 8
    uint64_t mask = 0;
};
// M for T keys: the smallest power of two strictly greater than floor(5T / 32), at least 8.
uint64_t join_bloom_words(uint64_t total);
inline void join_bloom_insert(JoinBloom& b, uint64_t h) {
    b.words[(h >> 40) & b.mask] |= (uint64_t(1) << (h & 63)) | (uint64_t(1) << ((h >> 6) & 63)) |
                                   (uint64_t(1) << ((h >> 12) & 63)) | (uint64_t(1) << ((h >> 18) & 63));
}
// False only when no inserted key has this hash.
inline bool join_bloom_test(const JoinBloom& b, uint64_t h) {
    const uint64_t need = (uint64_t(1) << (h & 63)) | (uint64_t(1) << ((h >> 6) & 63)) |
                          (uint64_t(1) << ((h >> 12) & 63)) | (uint64_t(1) << ((h >> 18) & 63));
    return (b.words[(h >> 40) & b.mask] & need) == need;
}
// The filter over the one-word keys of the lists: on the worker pool, one
// private filter per range of lists merged by OR, from 2^21 entries and two
// workers; else on the calling thread. Both give the same words.
JoinBloom join_build_bloom_lanes(std::span<const std::vector<RunsPartEntry<1>>> lists, uint64_t total,
                                 uint64_t lanes);
JoinBloom join_build_bloom(std::span<const std::vector<RunsPartEntry<1>>> lists, uint64_t total, uint64_t workers);

}  // namespace dravik
