// The packers behind pack.cpp's entry points, one per width: widths 1..32
// are in pack.cpp, the 64-bit packers of widths 33..64 in pack_wide.cpp, as
// each file is mostly their instances and the two then compile side by side.
#pragma once

#include "bitpack/bitpack.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace dravik::pack_tables {

// 64 values packed at width W into W whole words: each value's place in the
// words is a constant, so the fold is straight-line shifts and ors into one
// word held in a register, stored as soon as it is full (the words complete in
// order), with no array to clear or copy out.
template <int W, class T>
[[gnu::always_inline]] inline void pack64(const T* v, T sub, uint8_t* out) {
    uint64_t acc = 0;
    [&]<size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
        (
            [&]() __attribute__((always_inline)) {
                constexpr int bit = int(K) * W, wi = bit / 64, sh = bit % 64;
                const uint64_t x = uint64_t(T(v[K] - sub)) & width_mask(W);
                if constexpr (sh == 0) acc = x;
                else acc |= x << sh;
                if constexpr (sh + W >= 64) {
                    std::memcpy(out + 8 * wi, &acc, 8);
                    if constexpr (sh + W > 64) acc = x >> (64 - sh);
                }
            }(),
            ...);
    }(std::make_index_sequence<64>{});
}

// Whole groups of 64 in place; the last n mod 64 values from a zero-padded
// copy, of whose packed bytes only the stream's own are stored.
template <int W, class T>
void pack_width(const T* v, size_t n, T sub, uint8_t* out) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) pack64<W>(v + i, sub, out + (i / 64) * 8 * W);
    if (i == n) return;
    T pad[64];
    const size_t k = n - i;
    for (size_t j = 0; j < k; ++j) pad[j] = v[i + j];
    for (size_t j = k; j < 64; ++j) pad[j] = sub;
    uint8_t tail[8 * W];
    pack64<W>(pad, sub, tail);
    std::memcpy(out + (i / 64) * 8 * W, tail, packed_len(k, W));
}

template <class T>
using PackFn = void (*)(const T*, size_t, T, uint8_t*);

// Widths FIRST .. FIRST + sizeof...(K) - 1.
template <class T, int FIRST, size_t... K>
constexpr auto make_pack_table(std::index_sequence<K...>) {
    return std::array<PackFn<T>, sizeof...(K)>{&pack_width<FIRST + int(K), T>...};
}

// The 64-bit packer of width w (33..64), from pack_wide.cpp.
PackFn<uint64_t> pack64_wide(uint32_t w);

}  // namespace dravik::pack_tables
