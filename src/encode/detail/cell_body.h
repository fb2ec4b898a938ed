// Helpers private to the encoders: the caller's mask checks and the cell with
// a zeroed body plus the attached mask that every block encoder starts from.
#pragma once

#include <cstdint>
#include <cstring>

#include "alloc/cell.h"
#include "blocks/kinds.h"
#include "encode/encode.h"
#include "mask.h"
#include "runtime/stop.h"

namespace dravik::encode_detail {

inline void check_mask(MaskIn mask) {
    if (mask.data()) DV_ASSERT_MSG(mask.size() >= MASK_BYTES, "mask.len() >= MASK_BYTES");
}

// The mask to attach: none when all lanes are valid.
inline MaskIn attach_mask(MaskIn mask, uint64_t lanes) { return input_all_valid(mask, lanes) ? NO_MASK : mask; }

inline bool valid_at(MaskIn mask, uint64_t i) { return !mask.data() || mask_lane(mask.data(), i); }

// Bounds and order of the valid symbols (unsigned), over all lanes without a
// mask in one vectorised pass.
struct SymZone {
    bool any = false;
    bool sorted = true;
    uint64_t mn = 0, mx = 0;
};
SymZone sym_zone(const uint64_t* v, uint64_t lanes, MaskIn mask);

inline void set_sym_zone(Cell* cell, const SymZone& z) {
    if (!z.any) return;
    DV_ASSERT_MSG(cell->is_unique(), "self.is_unique()");
    cell->min = z.mn;
    cell->max = z.mx;
    cell->attrs |= attrs::HAS_ZONEMAP;
    if (z.sorted) cell->attrs |= attrs::SORTED;
}

// The symbol of a string of at most 8 bytes with no zero byte, or false:
// the bytes are read with at most two overlapping loads, never past the
// string, and tested for a zero byte all at once.
inline bool pack_sym8_fast(const char* p, size_t len, uint64_t& sym) {
    if (len > 8) return false;
    uint64_t x;
    if (len >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + len - 4, 4);
        x = uint64_t(lo) | (uint64_t(hi) << (8 * (len - 4)));
    } else if (len > 0) {
        x = uint64_t(uint8_t(p[0])) | (uint64_t(uint8_t(p[len / 2])) << (8 * (len / 2))) |
            (uint64_t(uint8_t(p[len - 1])) << (8 * (len - 1)));
    } else {
        sym = 0;
        return true;
    }
    // Bytes past the string count as set, so only its own can be zero.
    const uint64_t t = len == 8 ? x : x | (~uint64_t(0) << (8 * len));
    if ((t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull) return false;
    sym = __builtin_bswap64(x);
    return true;
}

// A cell with an uninitialised (zeroed) payload of len bytes plus the mask.
// With `cleared` false the body is left as the allocator gave it, for
// encoders that write each of its bytes.
inline CellRef cell_with_body(Kind kind, Encoding enc, uint64_t lanes, uint64_t len, MaskIn mask,
                              bool cleared = true) {
    check_mask(mask);
    CellRef c = cell_new_ref(kind, enc, lanes);
    uint64_t total = len + (mask.data() ? MASK_BYTES : 0);
    if (total) {
        if (cleared) payload_alloc(c.get(), total);
        else payload_alloc_for_overwrite(c.get(), total);
    }
    if (mask.data()) {
        std::memcpy(c->payload + len, mask.data(), MASK_BYTES);
        c->attrs |= attrs::HAS_NULLS;
    }
    return c;
}

}  // namespace dravik::encode_detail
