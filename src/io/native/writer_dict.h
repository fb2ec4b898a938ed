// Dictionary passes of the native writers: the string interner keyed on the
// storage string hash, the dictionary-coded column writer (dictionary records
// or an FSST blob, then GlobalDict code records of at most 2048 lanes), and
// the code-block writer the appender shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "io/native/manifest.h"
#include "scratch/leaf_str_visit.h"

namespace dravik {

inline constexpr uint64_t DICT_MAX_ENTRIES = 32000000;
inline constexpr double DICT_ESTIMATE_LIMIT = 16000000.0;

// Dictionary entries in code order, their bytes in one arena.
struct DictEntries {
    std::vector<char> bytes;
    std::vector<uint64_t> ends;
    uint64_t size() const { return ends.size(); }
    std::string_view at(uint64_t i) const {
        uint64_t b = i == 0 ? 0 : ends[i - 1];
        return {bytes.data() + b, size_t(ends[i] - b)};
    }
    void push(std::string_view s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        ends.push_back(bytes.size());
    }
    // Starts loading where entry i's bytes begin (its start, the end of the
    // entry before it), and once that is known, its bytes.
    void prefetch_bound(uint64_t i) const { __builtin_prefetch(&ends[i == 0 ? 0 : i - 1]); }
    void prefetch_bytes(uint64_t i) const { __builtin_prefetch(bytes.data() + (i == 0 ? 0 : ends[i - 1])); }
};

// Open-addressing table from an entry's storage string hash to its code:
// one probe reads a slot holding both, so a lookup touches the entry's bytes
// only on a hash match. Entries of equal hash (repeated seed entries too) sit
// further along the probe run in code order, so the lowest code is found first.
struct DictMap {
    struct Slot {
        uint64_t hash = 0;
        uint32_t code = UINT32_MAX;  // UINT32_MAX: empty
    };
    std::vector<Slot> slots;
    std::vector<uint64_t> hashes;  // per code, for regrowing in code order
    uint32_t shift = 64;
    // Set once two codes are filed under one hash.
    bool shared_hash = false;
    // Adds the code under the hash (the entry itself is the caller's).
    void insert(uint64_t hash, uint32_t code);
    // Room for n codes before the first regrowth, on an empty map.
    void reserve(uint64_t n);
    // Room for n codes in all before the next regrowth, the codes held
    // re-filed in code order when the slots grow.
    void make_room(uint64_t n);
    uint64_t first_slot(uint64_t hash) const { return (hash * 0x9E3779B97F4A7C15ull) >> shift; }
    // Starts loading the slot a lookup of the hash reads first.
    void prefetch(uint64_t hash) const {
        if (!slots.empty()) __builtin_prefetch(&slots[first_slot(hash)]);
    }
    // The first code filed under the hash, or UINT32_MAX.
    uint32_t first_code(uint64_t hash) const {
        if (slots.empty()) return UINT32_MAX;
        const uint64_t mask = slots.size() - 1;
        for (uint64_t i = first_slot(hash);; i = (i + 1) & mask)
            if (slots[i].code == UINT32_MAX || slots[i].hash == hash) return slots[i].code;
    }

private:
    void place(uint64_t h, uint32_t c);
    // The slots made `size` long, every code but `except` filed in code order.
    void refile(uint64_t size, uint32_t except);
};

// For a batch of n hashes about to be looked up: the first code filed under
// each (first[i], UINT32_MAX where none), that entry's start and then its
// bytes loaded for the whole batch before the first comparison, so that the
// misses of a large dictionary overlap.
inline void prefetch_first_entries(const DictMap& map, const DictEntries& entries, const uint64_t* hashes,
                                   uint64_t n, uint32_t* first) {
    for (uint64_t i = 0; i < n; ++i)
        if ((first[i] = map.first_code(hashes[i])) != UINT32_MAX) entries.prefetch_bound(first[i]);
    for (uint64_t i = 0; i < n; ++i)
        if (first[i] != UINT32_MAX) entries.prefetch_bytes(first[i]);
}

// The code of the string, or UINT32_MAX when it is not an entry.
uint32_t dict_find(const DictMap& map, const DictEntries& entries, std::string_view s);
// The same for a string whose hash is h.
uint32_t dict_find_hashed(const DictMap& map, const DictEntries& entries, std::string_view s, uint64_t h);
// The code of a string known to be an entry, given its hash h: without
// shared hashes the one code filed under h (no entry bytes are read), else
// the code whose entry has the string's bytes. UINT32_MAX when none is.
uint32_t dict_find_entry(const DictMap& map, const DictEntries& entries, std::string_view s, uint64_t h);
// The code of the string, adding it as a new entry when absent. With a limit,
// a string that would make the entries pass it is not added: the result is
// then UINT32_MAX.
uint32_t dict_intern(DictMap& map, DictEntries& entries, std::string_view s, uint64_t limit = UINT64_MAX);
// The same for a string whose hash is h.
uint32_t dict_intern_hashed(DictMap& map, DictEntries& entries, std::string_view s, uint64_t h,
                            uint64_t limit = UINT64_MAX);
// A map and entries holding the dictionary column's strings as codes 0..n-1
// (a null entry is taken as the empty string).
void seed_dict_map(const Cell* dict, DictMap& map, DictEntries& entries);
// One code and one validity byte per lane of the Str column; new strings are
// added to the entries in first-seen order.
void dict_intern_and_code(DictMap& map, DictEntries& entries, const Cell* column, std::vector<uint32_t>& codes,
                          std::vector<uint8_t>& validity);

// Walks every lane of a Str column in lane order: f(bytes) for a valid lane,
// f(none) for a null one, whatever the blocks' encodings.
template <class F>
void visit_column_strings(const Cell* column, F&& f) {
    struct Visitor {
        F& f;
        void on_str(uint64_t, const uint8_t* p, uint32_t n) {
            f(std::optional<std::string_view>(std::string_view(reinterpret_cast<const char*>(p), n)));
        }
        void on_null(uint64_t) { f(std::optional<std::string_view>()); }
    } v{f};
    std::vector<Leaf> leaves;
    vector_leaves(column, leaves);
    std::vector<uint8_t> mask(MASK_BYTES);
    for (const Leaf& l : leaves) leaf_str_visit(l, l.lanes, mask, v);
}

struct DictColumn {
    std::vector<RecordRef> records;
    SideExtent extent;  // tag 2 or 3 with its pieces
};
// The dictionary-coded form of the column appended to buf (which holds the
// header), or none (buf untouched) past DICT_MAX_ENTRIES distinct strings.
std::optional<DictColumn> write_dict_column(const Cell* column, std::vector<uint8_t>& buf);
// Appends the dictionary (records or an FSST blob, whichever is shorter) and
// gives its extent; offsets are positions in buf. With `threads`, the two
// forms are made side by side and the blob's strings coded on the workers.
SideExtent write_column_dictionary(const DictEntries& entries, std::vector<uint8_t>& buf, uint64_t threads = 1);
// Appends the entries [from, size) as Str records at base + position in buf.
std::vector<RecordRef> write_dict_records_at(const DictEntries& entries, uint64_t from, std::vector<uint8_t>& buf,
                                             uint64_t base);
// One GlobalDict record per 2048 codes for a dictionary of d entries.
std::vector<RecordRef> write_code_blocks(std::span<const uint32_t> codes, std::span<const uint8_t> validity, uint64_t d,
                                         std::vector<uint8_t>& buf, uint64_t base);

}  // namespace dravik
