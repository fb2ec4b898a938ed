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

// A width of whole bytes below the word's puts each value in bytes of its
// own. The baseline copy makes one 8-byte store per value, whose bytes above
// the width are zero and are overwritten by the next value's store; the AVX2
// copy gathers the low bytes of four values into two 16-byte stores, each
// overwriting the zeros the one before left past its bytes. The values whose
// stores would pass the stream's end are stored at their width.
template <int W, class T>
struct WholeBytesBody {
    static constexpr size_t B = W / 8;

    [[gnu::always_inline]] static void tail(const T* v, size_t n, T sub, uint8_t* out) {
        const size_t len = n * B;
        const size_t wide = len >= 8 ? (len - 8) / B + 1 : 0;
        size_t j = 0;
        for (; j < wide; ++j) {
            const uint64_t x = uint64_t(T(v[j] - sub)) & width_mask(W);
            std::memcpy(out + j * B, &x, 8);
        }
        for (; j < n; ++j) {
            const uint64_t x = uint64_t(T(v[j] - sub)) & width_mask(W);
            std::memcpy(out + j * B, &x, B);
        }
    }

    // The groups of four the AVX2 copy stores; the count of values done.
    [[gnu::target("avx2")]] static size_t groups_avx2(const uint64_t* v, size_t n, uint64_t sub, uint8_t* out) {
        // Each 128-bit half holds two values: their low B bytes side by side
        // at its start, zeros after.
        alignas(16) static constexpr auto pick = [] {
            std::array<uint8_t, 16> p{};
            for (size_t k = 0; k < 16; ++k)
                p[k] = k < B ? uint8_t(k) : k < 2 * B ? uint8_t(8 + k - B) : uint8_t(0x80);
            return p;
        }();
        const __m256i ctl = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(pick.data())));
        const __m256i s = _mm256_set1_epi64x(int64_t(sub));
        size_t j = 0;
        // Four values from byte j*B write up to byte j*B + 2B + 16.
        for (; (j + 2) * B + 16 <= n * B; j += 4) {
            const __m256i x = _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + j)), s);
            const __m256i y = _mm256_shuffle_epi8(x, ctl);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j * B), _mm256_castsi256_si128(y));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j * B + 2 * B), _mm256_extracti128_si256(y, 1));
        }
        return j;
    }

    template <Isa I>
    [[gnu::always_inline]] static void run(const T* v, size_t n, T sub, uint8_t* out) {
        size_t j = 0;
        if constexpr (I != Isa::Base && sizeof(T) == 8) j = groups_avx2(v, n, sub, out);
        tail(v + j, n - j, sub, out + j * B);
    }
};

// Whole groups of 64 in place; the last n mod 64 values from a zero-padded
// copy, of whose packed bytes only the stream's own are stored.
template <int W, class T>
void pack_width(const T* v, size_t n, T sub, uint8_t* out) {
    if constexpr (W % 8 == 0 && W > 32 && W < 64) {
        run_narrow<WholeBytesBody<W, T>>(v, n, sub, out);
        return;
    }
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
