// Validity masks: the 256-byte block bitmap (lane i valid when bit i mod 8 of
// byte i/8 is set) and its conversions to and from one validity byte per lane.
// mask_to_bytes itself lives with the packed readers in bitpack/bitpack.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bitpack/bitpack.h"
#include "blocks/kinds.h"
#include "runtime/stop.h"

namespace dravik {

using BlockMask = std::array<uint8_t, MASK_BYTES>;

// Bit lane of a bitmap of len bytes; a byte index past len stops with
// "index out of bounds: the len is {len} but the index is {lane / 8}".
inline bool mask_bit(const uint8_t* mask, uint64_t len, uint64_t lane) {
    uint64_t b = lane >> 3;
    if (b >= len) [[unlikely]]
        stop_index(len, b);
    return (mask[b] >> (lane & 7)) & 1;
}
inline void mask_set(uint8_t* mask, uint64_t lane) { mask[lane >> 3] |= uint8_t(1u << (lane & 7)); }
inline void mask_clear(uint8_t* mask, uint64_t lane) { mask[lane >> 3] &= uint8_t(~(1u << (lane & 7))); }

// Set bits among the first `lanes` bits (whole bytes counted in bulk).
uint64_t mask_count_valid(const uint8_t* mask, uint64_t lanes);
inline bool mask_all_valid(const uint8_t* mask, uint64_t lanes) { return mask_count_valid(mask, lanes) == lanes; }

// Writes the mask of n validity bytes (bit 0 set = valid) into a zeroed-or-not
// 256-byte mask (all 256 bytes are written) and returns the number of nulls.
uint64_t validity_into_mask(const uint8_t* validity, uint64_t n, uint8_t* mask);

// The mask of at most 2048 validity bytes, or none when every lane is valid.
std::optional<BlockMask> validity_to_mask(std::span<const uint8_t> validity);

// The first n bits of a 256-byte mask as n bytes of 0 or 1.
std::vector<uint8_t> mask_lane_bytes(uint64_t n, const uint8_t* mask);

// Appends one byte per bit of [start, end), each bit index checked against len.
void push_mask_bits(std::vector<uint8_t>& out, const uint8_t* bitmap, uint64_t len, uint64_t start, uint64_t end);

}  // namespace dravik
