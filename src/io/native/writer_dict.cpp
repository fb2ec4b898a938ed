// The dictionary passes: one interning walk over a column's strings (any
// block encoding, through the shared string-leaf walk), then the dictionary
// and the code records written into the column-file buffer.
#include "io/native/writer_dict.h"

#include <bit>
#include <cstring>

#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "builder/builder.h"
#include "encode/encode.h"
#include "exec/parallel.h"
#include "io/native/dict_extent.h"
#include "io/native/fileio.h"
#include "io/native/record.h"
#include "io/native/storage.h"
#include "io/sketch.h"
#include "mask.h"
#include "scratch/leaf_str_visit.h"

namespace dravik {

namespace {

// The table size at least 1024 slots and twice the codes it is to hold.
uint64_t dict_map_size(uint64_t from, uint64_t codes) {
    // The loop keeps codes + 1 within half the slots: 511 codes stay at 1024, while 512 need 1026
    // and get 2048. Starting from a power of two and doubling keeps the size one, as the probe
    // masks and the shift require.
    uint64_t size = from == 0 ? 1024 : from;
    while ((codes + 1) * 2 > size) size *= 2;
    return size;
}

}  // namespace

void DictMap::reserve(uint64_t n) {
    // Does nothing on a map that already holds codes, because the slots are cleared below without
    // filing any code again; make_room is the call for a map in use.
    if (!hashes.empty() || (n + 1) * 2 <= slots.size()) return;
    hashes.reserve(n);
    const uint64_t size = dict_map_size(slots.size(), n);
    slots.assign(size, Slot{});
    // With 1024 slots the shift is 54, so first_slot takes the top ten bits of the hash product.
    // It must be set again whenever the slot count changes.
    shift = 64 - uint32_t(std::countr_zero(size));
}

void DictMap::make_room(uint64_t n) {
    if ((n + 1) * 2 <= slots.size()) return;
    hashes.reserve(n);
    refile(dict_map_size(slots.size(), n), UINT32_MAX);
}

// Walks from the hash's first slot to the next empty one, wrapping at the end. Only an empty slot
// stops the walk, so callers must have made room first.
void DictMap::place(uint64_t h, uint32_t c) {
    const uint64_t mask = slots.size() - 1;
    uint64_t i = first_slot(h);
    for (; slots[i].code != UINT32_MAX; i = (i + 1) & mask)
        if (slots[i].hash == h) shared_hash = true;
    slots[i] = Slot{h, c};
}

// Rebuilds the slots from the hashes vector alone, without reading entry bytes. Filing from code 0
// upwards keeps the lowest code first among equal hashes.
void DictMap::refile(uint64_t size, uint32_t except) {
    slots.assign(size, Slot{});
    shift = 64 - uint32_t(std::countr_zero(size));
    for (uint32_t c = 0; c < hashes.size(); ++c)
        if (c != except) place(hashes[c], c);
}

void DictMap::insert(uint64_t hash, uint32_t code) {
    if (hashes.size() == code) hashes.push_back(hash);
    else {
        if (hashes.size() < code) hashes.resize(uint64_t(code) + 1);
        hashes[code] = hash;
    }
    // At most half the slots are used; growing re-adds every code in order.
    if ((hashes.size() + 1) * 2 > slots.size()) refile(dict_map_size(slots.size() * 2, hashes.size()), code);
    // Filed after any regrowth, which leaves this code out because its hash is already in the
    // vector; filed by both, it would take two slots and set shared_hash for no reason.
    place(hash, code);
}

namespace {

template <class W>
W load_word(const char* p) {
    W w;
    std::memcpy(&w, p, sizeof(W));
    return w;
}

// Whether the n bytes at a and b are equal: a text of 4 to 16 bytes is two
// overlapping word pairs, a shorter one its bytes, a longer one a memcmp.
inline bool same_bytes(const char* a, const char* b, uint64_t n) {
    // For 11 bytes the two words cover bytes 0 to 7 and 3 to 10, so they overlap but stay inside
    // the string.
    if (n >= 8 && n <= 16)
        return ((load_word<uint64_t>(a) ^ load_word<uint64_t>(b)) |
                (load_word<uint64_t>(a + n - 8) ^ load_word<uint64_t>(b + n - 8))) == 0;
    if (n >= 4 && n < 8)
        return ((load_word<uint32_t>(a) ^ load_word<uint32_t>(b)) |
                (load_word<uint32_t>(a + n - 4) ^ load_word<uint32_t>(b + n - 4))) == 0;
    if (n < 4) {
        for (uint64_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    return std::memcmp(a, b, n) == 0;
}

}  // namespace

// Probes until an empty slot, which exists because at most half are used. A hash match alone is no
// hit: length and bytes must agree too, else the walk goes on.
uint32_t dict_find_hashed(const DictMap& map, const DictEntries& entries, std::string_view s, uint64_t h) {
    if (map.slots.empty()) return UINT32_MAX;
    const uint64_t mask = map.slots.size() - 1;
    for (uint64_t i = map.first_slot(h);; i = (i + 1) & mask) {
        const DictMap::Slot& slot = map.slots[i];
        if (slot.code == UINT32_MAX) return UINT32_MAX;
        if (slot.hash != h) continue;
        // An entry starts where the one before it ends: with ends 3 and 8, code 1 has bytes 3 to
        // 7.
        const uint64_t b = slot.code == 0 ? 0 : entries.ends[slot.code - 1];
        if (entries.ends[slot.code] - b == s.size() && same_bytes(entries.bytes.data() + b, s.data(), s.size()))
            return slot.code;
    }
}

uint32_t dict_find_entry(const DictMap& map, const DictEntries& entries, std::string_view s, uint64_t h) {
    return map.shared_hash ? dict_find_hashed(map, entries, s, h) : map.first_code(h);
}

uint32_t dict_find(const DictMap& map, const DictEntries& entries, std::string_view s) {
    return dict_find_hashed(map, entries, s, dict_string_hash(s));
}

uint32_t dict_intern(DictMap& map, DictEntries& entries, std::string_view s, uint64_t limit) {
    return dict_intern_hashed(map, entries, s, dict_string_hash(s), limit);
}

uint32_t dict_intern_hashed(DictMap& map, DictEntries& entries, std::string_view s, uint64_t h, uint64_t limit) {
    const uint32_t found = dict_find_hashed(map, entries, s, h);
    if (found != UINT32_MAX) return found;
    // Tested only after the lookup, so a full dictionary still gives codes for the strings it
    // holds.
    if (entries.size() >= limit) return UINT32_MAX;
    // The code is the entry's position, so it is read before the push.
    const uint32_t code = uint32_t(entries.size());
    entries.push(s);
    map.insert(h, code);
    return code;
}

void seed_dict_map(const Cell* dict, DictMap& map, DictEntries& entries) {
    visit_column_strings(dict, [&](std::optional<std::string_view> s) {
        std::string_view v = s ? *s : std::string_view();
        // Every seed entry gets its own code, even a repeated one.
        const uint32_t code = uint32_t(entries.size());
        // Not looked up first, since merging a repeat would shift every later code away from its
        // position in the dictionary.
        entries.push(v);
        map.insert(dict_string_hash(v), code);
    });
}

void dict_intern_and_code(DictMap& map, DictEntries& entries, const Cell* column, std::vector<uint32_t>& codes,
                          std::vector<uint8_t>& validity) {
    codes.reserve(codes.size() + column->lanes);
    validity.reserve(validity.size() + column->lanes);
    visit_column_strings(column, [&](std::optional<std::string_view> s) {
        if (!s) {
            // A null lane still takes a place, which keeps codes and validity one per lane; the
            // validity byte 0 marks its code 0 as a filler.
            codes.push_back(0);
            validity.push_back(0);
            return;
        }
        codes.push_back(dict_intern(map, entries, *s));
        validity.push_back(1);
    });
}

std::vector<RecordRef> write_dict_records_at(const DictEntries& entries, uint64_t from, std::vector<uint8_t>& buf,
                                             uint64_t base) {
    StrBuilder b = str_builder_new();
    for (uint64_t i = from; i < entries.size(); ++i) str_builder_push(b, entries.at(i));
    CellRef vec = str_builder_finish(std::move(b));
    return write_column_records_at(vec.get(), buf, base);
}

SideExtent write_column_dictionary(const DictEntries& entries, std::vector<uint8_t>& buf, uint64_t threads) {
    std::vector<uint8_t> plain;
    std::vector<RecordRef> plain_records;
    std::vector<std::string_view> views;
    views.reserve(entries.size());
    for (uint64_t i = 0; i < entries.size(); ++i) views.push_back(entries.at(i));
    std::optional<std::vector<uint8_t>> blob;
    (void)scoped_map(std::vector<uint8_t>{0, 1}, threads, [&](uint8_t form) -> uint8_t {
        // Each form writes only its own variables, plain and plain_records or blob, so the two can
        // run at once without a lock.
        if (form == 0) plain_records = write_dict_records_at(entries, 0, plain, 0);
        else blob = encode_fsst_dictionary(views, threads);
        return form;
    });
    SideExtent ext;
    // The blob must be strictly shorter; on a tie, or when no blob was made, the records are kept.
    if (blob && blob->size() < plain.size()) {
        pad_to_8(buf);
        ext.tag = uint16_t(ExtentTag::DictFsst);
        // This piece holds an offset and a length in bytes, while a records piece holds an offset
        // and a lane count.
        ext.pieces.push_back({buf.size(), blob->size()});
        buf.insert(buf.end(), blob->begin(), blob->end());
        pad_to_8(buf);
        return ext;
    }
    ext.tag = uint16_t(ExtentTag::DictRecords);
    // The records were built from offset 0 in their own buffer, so each offset moves by where the
    // copy begins: with buf at 640, a record at 96 is listed at 736.
    const uint64_t base = buf.size();
    buf.insert(buf.end(), plain.begin(), plain.end());
    for (const RecordRef& r : plain_records) ext.pieces.push_back({base + r.offset, r.lanes});
    return ext;
}

std::vector<RecordRef> write_code_blocks(std::span<const uint32_t> codes, std::span<const uint8_t> validity, uint64_t d,
                                         std::vector<uint8_t>& buf, uint64_t base) {
    std::vector<RecordRef> out;
    out.reserve((codes.size() + BLOCK_LANES - 1) / BLOCK_LANES);
    const uint64_t start = buf.size();
    for (uint64_t at = 0; at < codes.size(); at += BLOCK_LANES) {
        // 5000 codes give records of 2048, 2048 and 904 lanes, with the validity cut at the same
        // places.
        const uint64_t m = std::min<uint64_t>(BLOCK_LANES, codes.size() - at);
        std::optional<BlockMask> mask = validity_to_mask(validity.subspan(at, m));
        CellRef cell = global_dict_cell(codes.subspan(at, m), mask ? MaskIn(*mask) : NO_MASK, d);
        // Noted before serializing, while buf.size() is still the record's start.
        out.push_back({base + (buf.size() - start), m});
        serialize_record(cell.get(), buf);
    }
    return out;
}

std::optional<DictColumn> write_dict_column(const Cell* column, std::vector<uint8_t>& buf) {
    DictMap map;
    DictEntries entries;
    std::vector<uint32_t> codes;
    std::vector<uint8_t> validity;
    codes.reserve(column->lanes);
    validity.reserve(column->lanes);
    bool overflow = false;
    visit_column_strings(column, [&](std::optional<std::string_view> s) {
        // The visitor has no way to stop the walk, so after an overflow the remaining strings are
        // skipped here.
        if (overflow) return;
        if (!s) {
            codes.push_back(0);
            validity.push_back(0);
            return;
        }
        uint32_t c = dict_intern(map, entries, *s, DICT_MAX_ENTRIES);
        if (c == UINT32_MAX) {
            overflow = true;
            return;
        }
        codes.push_back(c);
        validity.push_back(1);
    });
    if (overflow) return std::nullopt;
    DictColumn out;
    out.extent = write_column_dictionary(entries, buf);
    // Runs once entries.size() is final and the dictionary is in buf, so that buf.size() is the
    // position of the first code record.
    out.records = write_code_blocks(codes, validity, entries.size(), buf, buf.size());
    return out;
}

}  // namespace dravik
