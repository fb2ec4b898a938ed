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

// A cell with an uninitialised (zeroed) payload of len bytes plus the mask.
inline CellRef cell_with_body(Kind kind, Encoding enc, uint64_t lanes, uint64_t len, MaskIn mask) {
    check_mask(mask);
    CellRef c = cell_new_ref(kind, enc, lanes);
    uint64_t total = len + (mask.data() ? MASK_BYTES : 0);
    if (total) payload_alloc(c.get(), total);
    if (mask.data()) {
        std::memcpy(c->payload + len, mask.data(), MASK_BYTES);
        c->attrs |= attrs::HAS_NULLS;
    }
    return c;
}

}  // namespace dravik::encode_detail
