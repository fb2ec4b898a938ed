// Packing a frame's codes straight from its values: values[i] - sub
// (wrapping) at width w, in the packed layout of bitpack.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dravik {

// Every byte of the packed_len(n, w) range is written (bits past n*w are 0);
// bits above w of a difference are dropped. 32-bit values take widths 0..32.
void pack_bits_offset_into(const uint64_t* values, size_t n, uint32_t w, uint64_t sub, uint8_t* out);
void pack_bits_offset_into(const uint32_t* values, size_t n, uint32_t w, uint32_t sub, uint8_t* out);

}  // namespace dravik
