// Byte layouts of block payloads: little-endian field access, the headers of
// the packed encodings (For, Delta, Rle, Sym8For), views, dictionary code
// widths, the validity mask of a block and packed short-string symbols.
// Encoders write these layouts; decoders, walkers and kernels read them here.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "alloc/cell.h"
#include "blocks/kinds.h"

namespace dravik {

inline constexpr uint64_t FOR_HEADER = 16;     // base, width byte, 7 zero bytes
inline constexpr uint64_t DELTA_HEADER = 24;   // first, min delta, width byte, 7 zero bytes
inline constexpr uint64_t RLE_HEADER = 8;      // run count (u32), 4 zero bytes
inline constexpr uint64_t RLE_RUN_BYTES = 16;  // value (i64), length (u64)
inline constexpr uint64_t VIEW_BYTES = 16;
inline constexpr uint64_t VIEW_INLINE = 12;    // strings up to this length live in the view

template <class T>
inline T load_le(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T>
inline void store_le(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// The block's validity mask (its last MASK_BYTES payload bytes), or null when
// the block has none: no HAS_NULLS, a Directory, or a payload too short to hold one.
inline const uint8_t* block_mask(const Cell* c) {
    if (!(c->attrs & attrs::HAS_NULLS) || c->encoding == uint8_t(Encoding::Directory) ||
        c->payload == nullptr || c->payload_len < MASK_BYTES)
        return nullptr;
    return c->payload + c->payload_len - MASK_BYTES;
}
// Payload bytes that precede the mask (the encoding's own bytes).
inline uint64_t payload_body_len(const Cell* c) {
    return block_mask(c) ? c->payload_len - MASK_BYTES : c->payload_len;
}

// Whether a block's first n 8-byte lanes (Int-laned or Float) can be read where
// they lie: the block is Plain and its body holds n <= BLOCK_LANES words. Its
// mask, when it has one, follows them and is the caller's to apply.
inline bool plain_words_fit(const Cell* c, uint64_t n) {
    return c->encoding == uint8_t(Encoding::Plain) && n <= BLOCK_LANES && payload_body_len(c) >= 8 * n;
}
// The payload of such a block that has no nulls either, whose first n words
// are then its lanes as they are; null otherwise.
inline const uint8_t* plain_words_in_place(const Cell* c, uint64_t n) {
    if ((c->attrs & attrs::HAS_NULLS) || !plain_words_fit(c, n)) return nullptr;
    return c->payload;
}

// Bit lane of a 256-byte mask (no bounds test; see mask/mask.h for the checked form).
inline bool mask_lane(const uint8_t* mask, uint64_t lane) { return (mask[lane >> 3] >> (lane & 7)) & 1; }

// The zone map of a cell, when it records one: min and max as stored (signed
// for int-laned kinds, IEEE patterns for Float, symbols for Str).
struct ZoneMap {
    uint64_t min;
    uint64_t max;
    bool sorted;
};
inline std::optional<ZoneMap> cell_zone(const Cell* c) {
    if (!(c->attrs & attrs::HAS_ZONEMAP)) return std::nullopt;
    return ZoneMap{c->min, c->max, (c->attrs & attrs::SORTED) != 0};
}

// For and Sym8For: base at 0, width at 8, codes from 16.
struct ForView {
    uint64_t base;  // signed for For (reinterpret), unsigned symbol for Sym8For
    uint32_t width;
    const uint8_t* codes;
    uint64_t codes_len;  // bytes after the header (mask included when present)
};
inline ForView for_view(const Cell* c) {
    return {load_le<uint64_t>(c->payload), c->payload[8], c->payload + FOR_HEADER, c->payload_len - FOR_HEADER};
}

struct DeltaView {
    int64_t first;
    int64_t min_delta;
    uint32_t width;
    const uint8_t* codes;
    uint64_t codes_len;
};
inline DeltaView delta_view(const Cell* c) {
    return {load_le<int64_t>(c->payload), load_le<int64_t>(c->payload + 8), c->payload[16],
            c->payload + DELTA_HEADER, c->payload_len - DELTA_HEADER};
}

inline uint32_t rle_run_count(const Cell* c) { return load_le<uint32_t>(c->payload); }
inline int64_t rle_run_value(const Cell* c, uint64_t j) {
    return load_le<int64_t>(c->payload + RLE_HEADER + RLE_RUN_BYTES * j);
}
inline uint64_t rle_run_len(const Cell* c, uint64_t j) {
    return load_le<uint64_t>(c->payload + RLE_HEADER + RLE_RUN_BYTES * j + 8);
}

// Bytes per code of a Dict block: 1 for dictionaries of at most 256 lanes.
inline uint32_t dict_code_width(uint64_t dict_lanes) { return dict_lanes <= 256 ? 1 : 2; }
// Bytes per code of a GlobalDict block over a shared dictionary of n lanes.
inline uint32_t global_dict_code_width(uint64_t dict_lanes) {
    return dict_lanes <= 256 ? 1 : dict_lanes <= 65536 ? 2 : 4;
}
// Bytes per code a GlobalDict block records in its step: 1, 2, otherwise 4.
inline uint32_t global_dict_block_code_width(const Cell* c) {
    uint32_t cw = uint32_t(c->step & 0xFF);
    return cw == 1 || cw == 2 ? cw : 4;
}
// Code of lane i from codes of c bytes each.
inline uint32_t load_code(const uint8_t* codes, uint32_t c, uint64_t i) {
    switch (c) {
        case 1: return codes[i];
        case 2: return load_le<uint16_t>(codes + 2 * i);
        default: return load_le<uint32_t>(codes + 4 * i);
    }
}

// The string of lane i of a Views block (a null lane reads as the empty string).
inline std::string_view view_str(const Cell* c, uint64_t i) {
    const uint8_t* v = c->payload + VIEW_BYTES * i;
    uint32_t len = load_le<uint32_t>(v);
    if (len <= VIEW_INLINE) return {reinterpret_cast<const char*>(v + 4), len};
    uint64_t off = load_le<uint64_t>(v + 8);
    const uint8_t* heap = c->payload + VIEW_BYTES * c->lanes;
    return {reinterpret_cast<const char*>(heap + off), len};
}

// Packs a string of at most 8 bytes without a zero byte into a symbol whose
// unsigned order equals the byte order of the strings (byte 0 in bits 56..63).
inline std::optional<uint64_t> pack_sym8(std::string_view s) {
    if (s.size() > 8) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        uint8_t b = uint8_t(s[i]);
        if (b == 0) return std::nullopt;
        v |= uint64_t(b) << (56 - 8 * i);
    }
    return v;
}
// Length of the string a symbol stands for: 8 minus its trailing zero bytes.
inline uint32_t sym8_len(uint64_t sym) { return sym == 0 ? 0 : 8 - uint32_t(std::countr_zero(sym) / 8); }
// Writes the symbol's bytes (most significant first) to out[0..8) and returns the length.
inline uint32_t unpack_sym8(uint64_t sym, char out[8]) {
    uint64_t be = std::byteswap(sym);
    std::memcpy(out, &be, 8);
    return sym8_len(sym);
}

}  // namespace dravik
