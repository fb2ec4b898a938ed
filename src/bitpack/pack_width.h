// The packers behind pack.cpp's entry points, one per width: widths 1..32
// are in pack.cpp, the 64-bit packers of widths 33..64 in pack_wide.cpp, as
// each file is mostly their instances and the two then compile side by side.
#pragma once

#include "bitpack/bitpack.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace dravik::pack_tables {

// N values packed at width W into N * W / 64 whole words (64 values at W are
// W words): each value's place in the words is a constant, so the fold is
// straight-line shifts and ors into one word held in a register, stored as
// soon as it is full (the words complete in order), with no array to clear or
// copy out.
// With CLEAN the values are already their differences below 2^W (a vector
// copy made them), taken as they are.
template <int W, size_t N = 64, class T, bool CLEAN = false>
[[gnu::always_inline]] inline void pack64(const T* v, T sub, uint8_t* out) {
    static_assert(N * W % 64 == 0);
    uint64_t acc = 0;
    [&]<size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
        (
            [&]() __attribute__((always_inline)) {
                constexpr int bit = int(K) * W, wi = bit / 64, sh = bit % 64;
                const uint64_t x = CLEAN ? uint64_t(v[K]) : uint64_t(T(v[K] - sub)) & width_mask(W);
                if constexpr (sh == 0) acc = x;
                else acc |= x << sh;
                if constexpr (sh + W >= 64) {
                    std::memcpy(out + 8 * wi, &acc, 8);
                    if constexpr (sh + W > 64) acc = x >> (64 - sh);
                }
            }(),
            ...);
    }(std::make_index_sequence<N>{});
}

// The AVX2 copy of the fold of 64 32-bit values at a width W <= 32. F values
// side by side at width W are one value at width F * W with the same bits, so
// vector steps join the masked values into 64 / F such values of at most 64
// bits (F = 2, 4 or 8, the most that fit), and the scalar fold packs those,
// F times fewer; where F * W is 64 they are the words themselves and are
// stored as they come. Widths 17..31 join further, in the vector, to eight
// values a group of W bytes, stored as two overlapping 16-byte halves, so
// their stores run up to 16 bytes past the 64 values' bytes.
template <int W>
inline constexpr int PACK_JOIN = W > 16 ? 2 : W > 8 ? 4 : 8;

// Four joined values of width F * W, from the 4 * F values at v.
template <int W, int F>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i pack_joined_avx2(const uint32_t* v, __m256i sub,
                                                                             __m256i mask) {
    if constexpr (F == 2) {
        __m256i x = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v)), sub);
        if constexpr (W < 32) x = _mm256_and_si256(x, mask);
        const __m256i even = _mm256_blend_epi32(x, _mm256_setzero_si256(), 0xAA);
        return _mm256_or_si256(even, _mm256_slli_epi64(_mm256_srli_epi64(x, 32), W));
    } else {
        // Lanes [a0 a1 | a2 a3] and [b0 b1 | b2 b3] join as [a0a1 b0b1 | a2a3 b2b3],
        // put back in order by the permute.
        const __m256i a = pack_joined_avx2<W, F / 2>(v, sub, mask);
        const __m256i b = pack_joined_avx2<W, F / 2>(v + 2 * F, sub, mask);
        const __m256i j = _mm256_or_si256(_mm256_unpacklo_epi64(a, b),
                                          _mm256_slli_epi64(_mm256_unpackhi_epi64(a, b), (F / 2) * W));
        return _mm256_permute4x64_epi64(j, 0xD8);
    }
}

template <int W>
[[gnu::target("avx2")]] inline void pack64_avx2(const uint32_t* v, uint32_t sub, uint8_t* out) {
    static_assert(W >= 1 && W <= 32);
    constexpr int F = PACK_JOIN<W>;
    constexpr size_t N = 64 / F;
    const __m256i s = _mm256_set1_epi32(int(sub));
    const __m256i m = _mm256_set1_epi32(int(uint32_t(width_mask(W))));
    if constexpr (F == 2 && W < 32) {
        // Each half's two pairs join as one value of 4W bits, the upper
        // half's shifted by the nibble it starts at (W odd) with the lower
        // half's last byte taken in, and the halves stored in turn: each
        // store overwrites the zeros the one before left past its bits.
        for (size_t g = 0; g < 8; ++g) {
            const __m256i p = pack_joined_avx2<W, 2>(v + 8 * g, s, m);
            __m256i q = _mm256_or_si256(_mm256_bsrli_epi128(_mm256_slli_epi64(p, 2 * W), 8),
                                        _mm256_blend_epi32(p, _mm256_srli_epi64(p, 64 - 2 * W), 0xCC));
            if constexpr (W % 2 == 1) {
                const __m256i carry = _mm256_srlv_epi64(q, _mm256_setr_epi64x(64, 64, 60, 60));
                q = _mm256_or_si256(_mm256_sllv_epi64(q, _mm256_setr_epi64x(0, 0, 4, 4)), _mm256_bslli_epi128(carry, 8));
                const __m256i last = _mm256_shuffle_epi8(
                    _mm256_permute2x128_si256(q, q, 0x08),
                    _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, W / 2, -1, -1,
                                     -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
                q = _mm256_or_si256(q, last);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + W * g), _mm256_castsi256_si128(q));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + W * g + W / 2), _mm256_extracti128_si256(q, 1));
        }
    } else if constexpr (F * W == 64) {
        for (size_t g = 0; g < N / 4; ++g)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * g), pack_joined_avx2<W, F>(v + 4 * F * g, s, m));
    } else {
        alignas(32) uint64_t joined[N];
        for (size_t g = 0; g < N / 4; ++g)
            _mm256_store_si256(reinterpret_cast<__m256i*>(joined + 4 * g), pack_joined_avx2<W, F>(v + 4 * F * g, s, m));
        pack64<F * W, N, uint64_t, true>(joined, uint64_t(0), out);
    }
}

// The AVX2 copy of the fold of 64 64-bit values. Up to 32 bits the masked
// differences are the low halves of the 64-bit ones, so the values are
// narrowed to 32-bit lanes, eight a step, and joined as the 32-bit copy
// joins them (at 32 bits the halves are the words); at 64 the differences
// are the words. Between, no two values share a 64-bit lane, and the
// differences taken and masked in vectors before the scalar fold measured
// no faster than the fold taking each as it places it, so those widths fold
// as in the baseline.
template <int W>
[[gnu::target("avx2")]] inline void pack64_avx2(const uint64_t* v, uint64_t sub, uint8_t* out) {
    static_assert(W >= 1 && W <= 64);
    const __m256i s = _mm256_set1_epi64x(int64_t(sub));
    auto diff = [&](size_t at) __attribute__((target("avx2"), always_inline)) {
        return _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + at)), s);
    };
    if constexpr (W <= 32) {
        alignas(32) uint32_t low[64];
        const __m256i halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        uint8_t* to = W == 32 ? out : reinterpret_cast<uint8_t*>(low);
        for (size_t g = 0; g < 8; ++g) {
            const __m256i a = _mm256_permutevar8x32_epi32(diff(8 * g), halves);
            const __m256i b = _mm256_permutevar8x32_epi32(diff(8 * g + 4), halves);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32 * g), _mm256_permute2x128_si256(a, b, 0x20));
        }
        if constexpr (W < 32) pack64_avx2<W>(low, uint32_t(0), out);
    } else if constexpr (W == 64) {
        for (size_t g = 0; g < 16; ++g) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * g), diff(4 * g));
    } else {
        pack64<W>(v, sub, out);
    }
}

// Whether the fold for I stores up to 16 bytes past its 8 * W (the 32-bit
// joins of widths 17..31, which 64-bit values of those widths go through too).
template <int W, Isa I, class T>
inline constexpr bool PACK64_SPILLS = I != Isa::Base && W > 16 && W < 32;

// The fold of 64 values in the copy for I: the AVX2 one past the baseline.
template <int W, Isa I, class T>
[[gnu::always_inline]] inline void pack64_for(const T* v, T sub, uint8_t* out) {
    if constexpr (I != Isa::Base) pack64_avx2<W>(v, sub, out);
    else pack64<W>(v, sub, out);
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
template <int W, class T, Isa I = Isa::Base>
[[gnu::always_inline]] inline void pack_width_for(const T* v, size_t n, T sub, uint8_t* out) {
    constexpr bool SPILLS = PACK64_SPILLS<W, I, T>;
    size_t i = 0;
    for (; i + (SPILLS ? 128 : 64) <= n; i += 64) pack64_for<W, I>(v + i, sub, out + (i / 64) * 8 * W);
    if constexpr (SPILLS) {
        if (i + 64 <= n) {
            uint8_t last[8 * W + 16];
            pack64_for<W, I>(v + i, sub, last);
            std::memcpy(out + (i / 64) * 8 * W, last, 8 * W);
            i += 64;
        }
    }
    if (i == n) return;
    T pad[64];
    const size_t k = n - i;
    for (size_t j = 0; j < k; ++j) pad[j] = v[i + j];
    for (size_t j = k; j < 64; ++j) pad[j] = sub;
    uint8_t tail[8 * W + 16];
    pack64_for<W, I>(pad, sub, tail);
    std::memcpy(out + (i / 64) * 8 * W, tail, packed_len(k, W));
}

template <int W, class T>
struct PackBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const T* v, size_t n, T sub, uint8_t* out) {
        pack_width_for<W, T, I>(v, n, sub, out);
    }
};

// The packer body of width W: 64-bit values of whole bytes between 33 and
// 63 bits store each value's bytes, every other width folds.
template <int W, class T>
using PackBodyOf = std::conditional_t<(sizeof(T) == 8 && W % 8 == 0 && W > 32 && W < 64), WholeBytesBody<W, T>,
                                      PackBody<W, T>>;

template <class T>
using PackFn = void (*)(const T*, size_t, T, uint8_t*);

// The packers of widths FIRST .. FIRST + sizeof...(K) - 1 in the copy for I.
template <class T, Isa I, int FIRST, size_t... K>
constexpr auto make_pack_table(std::index_sequence<K...>) {
    return std::array<PackFn<T>, sizeof...(K)>{
        &IsaClone<I>::template run<PackBodyOf<FIRST + int(K), T>, const T*, size_t, T, uint8_t*>...};
}

// The 64-bit packer of width w (33..64) in the active copy, from pack_wide.cpp.
PackFn<uint64_t> pack64_wide(uint32_t w);

}  // namespace dravik::pack_tables
