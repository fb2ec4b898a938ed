// Bit-packed arrays: n unsigned values of w bits (0..64) stored least
// significant bit first with no header, ceil(n*w/8) bytes. Encoders pack with
// `pack_bits`; readers use `read_bits` for single values and the 32-value
// width-specialised step decoders for bulk work (the generic walkers build on
// `unpack_step_fits` and `unpack_step64`/`unpack_step32`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "runtime/stop.h"

namespace dravik {

// 2^w - 1, all 64 bits set for w = 64.
constexpr uint64_t width_mask(uint32_t w) { return w >= 64 ? ~uint64_t(0) : (uint64_t(1) << w) - 1; }

// Bytes taken by n values of width w.
constexpr uint64_t packed_len(uint64_t n, uint32_t w) { return (n * w + 7) / 8; }

// Smallest width that holds v (0 for v = 0).
constexpr uint32_t bit_width_of(uint64_t v) {
    uint32_t w = 0;
    while (w < 64 && (v >> w) != 0) ++w;
    return w;
}

// Packs values at width w into a new byte array of ceil(n*w/8) bytes (empty
// for w = 0 or n = 0). Bits above w of a value are dropped.
std::vector<uint8_t> pack_bits(const uint64_t* values, size_t n, uint32_t w);
inline std::vector<uint8_t> pack_bits(std::span<const uint64_t> values, uint32_t w) {
    return pack_bits(values.data(), values.size(), w);
}
// Packs into caller memory of at least packed_len(n, w) bytes; every byte of
// that range is written (bits past n*w are 0).
void pack_bits_into(const uint64_t* values, size_t n, uint32_t w, uint8_t* out);

[[noreturn]] void bitpack_bounds_failure(uint64_t byte, uint64_t byte_len);

namespace detail {
inline uint64_t load_le64_tail(const uint8_t* bytes, uint64_t byte_len, uint64_t b) {
    uint64_t word = 0;
    if (b < byte_len) {
        uint64_t k = byte_len - b;
        std::memcpy(&word, bytes + b, k < 8 ? k : 8);
    }
    return word;
}
}  // namespace detail

// The w-bit value starting at stream bit bit_offset; bytes past byte_len read
// as 0. Requires floor(bit_offset/8) <= byte_len, and one more whole word when
// the value touches a ninth byte.
inline uint64_t read_bits(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t mask,
                          uint64_t bit_offset) {
    uint64_t b = bit_offset >> 3;
    uint32_t s = uint32_t(bit_offset & 7);
    uint64_t lo;
    if (b + 8 <= byte_len) [[likely]] {
        std::memcpy(&lo, bytes + b, 8);
    } else {
        if (b > byte_len) [[unlikely]]
            bitpack_bounds_failure(b, byte_len);
        lo = detail::load_le64_tail(bytes, byte_len, b);
    }
    uint64_t v = lo >> s;
    if (w + s > 64) {
        if (b + 8 > byte_len) [[unlikely]]
            bitpack_bounds_failure(b + 8, byte_len);
        uint64_t hi = b + 16 <= byte_len ? [&] { uint64_t t; std::memcpy(&t, bytes + b + 8, 8); return t; }()
                                         : detail::load_le64_tail(bytes, byte_len, b + 8);
        v |= hi << (64 - s);
    }
    return v & mask;
}

// True when the 32-lane step at lane i (a multiple of 32) may run: all 32
// lanes exist and the step's word loads stay inside the buffer.
constexpr bool unpack_step_fits(uint64_t i, uint64_t n, uint32_t w, uint64_t byte_len) {
    return i + 32 <= n && (i * w) / 8 + 4 * uint64_t(w) + 8 <= byte_len;
}

// Decodes the 32 values of one step from p (the byte i*W/8 of the stream, i a
// multiple of 32); reads 8*(W/2 + 1) <= 4*W + 8 bytes.
template <int W, class T>
inline void unpack_step(const uint8_t* p, T* out) {
    static_assert(W >= 1 && W <= 64);
    constexpr int NW = W / 2 + 1;
    uint64_t words[NW];
    std::memcpy(words, p, 8 * NW);
    constexpr uint64_t mask = width_mask(W);
    [&]<size_t... K>(std::index_sequence<K...>) {
        ((out[K] = T([&] {
              constexpr int bit = int(K) * W;
              constexpr int wi = bit / 64;
              constexpr int sh = bit % 64;
              uint64_t v = words[wi] >> sh;
              if constexpr (sh + W > 64) v |= words[wi + 1] << (64 - sh);
              return v & mask;
          }())),
         ...);
    }(std::make_index_sequence<32>{});
}

using UnpackStep64 = void (*)(const uint8_t*, uint64_t*);
using UnpackStep32 = void (*)(const uint8_t*, uint32_t*);

// The step decoder for width w: 1..64 for 64-bit outputs, 1..32 for 32-bit.
// Other widths stop ("widths are 1..=64" / "widths are 1..=32").
UnpackStep64 unpack_step64(uint32_t w);
UnpackStep32 unpack_step32(uint32_t w);

// The whole packed array as n unsigned 64-bit values.
std::vector<uint64_t> unpack_to_vec(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n);

// Appends n values of width w (0..32) to out.
void unpack_append_u32(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n,
                       std::vector<uint32_t>& out);

// Appends table[index] for each of n packed indices; false (with earlier
// output left in place) when w > 32 or an index is outside the table.
bool parquet_dict_expand(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n,
                         const uint8_t* table, size_t table_len, std::vector<uint8_t>& out);

// Appends one byte per lane (0 or 1) from a validity or selection bitmap of at
// least ceil(n/8) bytes.
void mask_to_bytes(const uint8_t* bitmap, size_t bitmap_len, uint64_t n, std::vector<uint8_t>& out);

}  // namespace dravik
