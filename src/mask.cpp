// Validity-mask conversions and counts.
#include "mask.h"

#include <bit>
#include <cstring>
#include <string>

#include "runtime/stop.h"

namespace dravik {

// Converts validity between one byte per lane and packed bitmaps, and counts valid lanes; packing
// looks only at bit 0 of each byte.
uint64_t mask_count_valid(const uint8_t* mask, uint64_t lanes) {
    uint64_t full = lanes / 8, count = 0, j = 0;
    for (; j + 8 <= full; j += 8) {
        uint64_t w;
        std::memcpy(&w, mask + j, 8);
        count += std::popcount(w);
    }
    for (; j < full; ++j) count += std::popcount(uint32_t(mask[j]));
    // Masks off bits past the last lane so they cannot count: 13 lanes keep the low 5 bits of byte
    // 1. When lanes is a multiple of 8, mask[full] is not read.
    if (uint32_t rest = lanes & 7) count += std::popcount(uint32_t(mask[full] & ((1u << rest) - 1)));
    return count;
}

uint64_t validity_into_mask(const uint8_t* validity, uint64_t n, uint8_t* mask) {
    DV_ASSERT(n <= BLOCK_LANES);
    // Clearing first lets the tail loop OR bits in and leaves the lanes past n at 0.
    std::memset(mask, 0, MASK_BYTES);
    uint64_t valid = 0, i = 0;
    // Eight lanes at a time: gather bit 0 of each byte into one mask byte.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, validity + i, 8);
        uint64_t low = w & 0x0101010101010101ull;
        // The multiplier moves bit 8k to bit 56 + k without carries, so valid lanes 0 and 2 give
        // 0b101.
        mask[i >> 3] = uint8_t((low * 0x0102040810204080ull) >> 56);
        valid += (low * 0x0101010101010101ull) >> 56;  // sum of the eight bits
    }
    for (; i < n; ++i) {
        uint8_t bit = validity[i] & 1;
        mask[i >> 3] |= uint8_t(bit << (i & 7));
        valid += bit;
    }
    return n - valid;
}

std::optional<BlockMask> validity_to_mask(std::span<const uint8_t> validity) {
    BlockMask m;
    // An empty span also counts no nulls and gives none.
    if (validity_into_mask(validity.data(), validity.size(), m.data()) == 0) return std::nullopt;
    return m;
}

std::vector<uint8_t> mask_lane_bytes(uint64_t n, const uint8_t* mask) {
    DV_ASSERT(n <= BLOCK_LANES);
    std::vector<uint8_t> out;
    mask_to_bytes(mask, MASK_BYTES, n, out);
    return out;
}

void push_mask_bits(std::vector<uint8_t>& out, const uint8_t* bitmap, uint64_t len, uint64_t start, uint64_t end) {
    if (end <= start) return;
    out.reserve(out.size() + (end - start));
    for (uint64_t i = start; i < end; ++i) out.push_back(mask_bit(bitmap, len, i));
}

}  // namespace dravik
