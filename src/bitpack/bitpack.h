// Bit-packed arrays: n unsigned values of w bits (0..64) stored least
// significant bit first with no header, ceil(n*w/8) bytes. Encoders pack with
// `pack_bits`; readers use `read_bits` for single values and the 32-value
// width-specialised step decoders for bulk work (the generic walkers build on
// `unpack_step_fits` and `unpack_step64`/`unpack_step32`).
#pragma once

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/host.h"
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

namespace detail {

// The AVX2 step for widths 1..32: each group of 8 codes starts on a byte
// (8 * W bits), and each half of 4 codes lies in 16 bytes from its own start
// byte; one byte shuffle per half gathers each code's 4 bytes into its 32-bit
// lane, one per-lane shift aligns it and a mask trims it. Codes that reach a
// fifth byte (some lanes of W = 27, 29, 30, 31) take its bits from a second
// shuffle. Loads stay within the 4*W + 8 bytes the step may read: W >= 15
// loads 16 bytes per half, 8 <= W < 15 one 16 bytes per group for both
// halves, W < 8 one 8 bytes (broadcast straight from memory, so that no
// shuffle port is spent on placing it).
struct Avx2StepTable {
    alignas(32) uint8_t first[32];  // per lane: its 4 bytes within the half's load
    alignas(32) uint8_t fifth[32];  // per lane: the fifth byte, where the code reaches it
    alignas(32) uint32_t right[8];  // the code's bit within its first byte
    alignas(32) uint32_t left[8];   // 32 - right, the fifth byte's place
    bool any_fifth;                 // some lane reaches a fifth byte
};

inline constexpr int avx2_half_start(int w) { return w >= 15 ? w / 2 : 0; }

template <int W>
constexpr Avx2StepTable avx2_step_table() {
    Avx2StepTable t{};
    const int span = W >= 8 ? 16 : 8;
    for (int j = 0; j < 8; ++j) {
        const int bit = j * W - 8 * (j / 4) * avx2_half_start(W);
        const int byte = bit / 8, s = bit % 8;
        const int need = (s + W + 7) / 8;  // bytes the code touches
        if (byte + (need < 4 ? need : 4) > span) throw "a code lies outside its half's load";
        if (need > 4 && byte + 4 >= span) throw "a fifth byte lies outside its half's load";
        for (int b = 0; b < 4; ++b) {
            t.first[4 * j + b] = byte + b < 16 ? uint8_t(byte + b) : 0x80;
            t.fifth[4 * j + b] = b == 0 && need > 4 ? uint8_t(byte + 4) : 0x80;
        }
        t.right[j] = uint32_t(s);
        t.left[j] = uint32_t(32 - s);
        t.any_fifth = t.any_fifth || need > 4;
    }
    return t;
}

// The shuffle, shift and mask constants of one width, loaded once per step.
struct Avx2StepConsts {
    __m256i first, right, fifth, left, mask;
};

// The width's constants, loaded from its table.
template <int W>
[[gnu::target("avx2"), gnu::always_inline]] inline Avx2StepConsts avx2_step_consts() {
    static constexpr Avx2StepTable tab = avx2_step_table<W>();
    return {_mm256_load_si256(reinterpret_cast<const __m256i*>(tab.first)),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(tab.right)),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(tab.fifth)),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(tab.left)),
            _mm256_set1_epi32(int(uint32_t(width_mask(W))))};
}

// One group of 8 codes from q (its first byte) into 32-bit lanes.
template <int W>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i unpack_group_avx2(const uint8_t* q,
                                                                             const Avx2StepConsts& c) {
    __m256i both;
    if constexpr (W >= 15) {
        both = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + avx2_half_start(W))), 1);
    } else if constexpr (W >= 8) {
        both = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    } else {
        // The table's byte indexes are below 8, so every lane's 8 bytes may be the load.
        int64_t word;
        std::memcpy(&word, q, 8);
        both = _mm256_set1_epi64x(word);
    }
    __m256i v = _mm256_srlv_epi32(_mm256_shuffle_epi8(both, c.first), c.right);
    if constexpr (avx2_step_table<W>().any_fifth)
        v = _mm256_or_si256(v, _mm256_sllv_epi32(_mm256_shuffle_epi8(both, c.fifth), c.left));
    if constexpr (W < 32) v = _mm256_and_si256(v, c.mask);
    return v;
}

// One group's 8 codes stored at out as T.
template <class T>
[[gnu::target("avx2"), gnu::always_inline]] inline void store_group_avx2(__m256i v, T* out) {
    if constexpr (sizeof(T) == 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
    } else if constexpr (sizeof(T) == 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    } else if constexpr (sizeof(T) == 2) {
        // Each lane's low two bytes, the halves' 8 bytes joined: T(code) as a cast gives it.
        const __m256i low2 = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5, 8,
                                              9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m256i t = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, low2), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(t));
    } else {
        static_assert(sizeof(T) == 1);
        const __m256i low1 = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m256i t = _mm256_shuffle_epi8(v, low1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                         _mm_unpacklo_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1)));
    }
}

// The four groups written out one after another (no loop), so that the
// constants are loaded once and the loads of later groups issue early.
template <int W, class T>
[[gnu::target("avx2")]] inline void unpack_step_avx2(const uint8_t* p, T* out) {
    static_assert(W >= 1 && W <= 32);
    const Avx2StepConsts c = avx2_step_consts<W>();
    store_group_avx2(unpack_group_avx2<W>(p, c), out);
    store_group_avx2(unpack_group_avx2<W>(p + W, c), out + 8);
    store_group_avx2(unpack_group_avx2<W>(p + 2 * W, c), out + 16);
    store_group_avx2(unpack_group_avx2<W>(p + 3 * W, c), out + 24);
}

}  // namespace detail

// Decodes the 32 values of one step from p (the byte i*W/8 of the stream, i a
// multiple of 32); reads at most 4*W + 8 bytes. The AVX2 copy of a family
// passes Isa::Avx2, which decodes widths up to 32 in vector registers; both
// give the same values.
template <int W, class T, Isa I = Isa::Base>
[[gnu::always_inline]] inline void unpack_step(const uint8_t* p, T* out) {
    static_assert(W >= 1 && W <= 64);
    if constexpr (I == Isa::Avx2 && W <= 32) {
        detail::unpack_step_avx2<W>(p, out);
    } else {
        constexpr int NW = W / 2 + 1;
        uint64_t words[NW];
        std::memcpy(words, p, 8 * NW);
        constexpr uint64_t mask = width_mask(W);
        [&]<size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
            ((out[K] = T([&]() __attribute__((always_inline)) {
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
}

// The chunk of k <= 32 codes at lane i (a multiple of 32) that the step may
// not read in place (the stream's last bytes): when no lane of it would stop
// read_bits (its last lane starts inside the buffer, with its second word
// there too where the code spans nine bytes), the step runs over a
// zero-padded copy of the bytes left, which gives read_bits' codes; else
// read_bits decodes lane by lane and stops at the first lane past the buffer.
template <int W, class T, Isa I = Isa::Base>
[[gnu::always_inline]] inline void unpack_tail(const uint8_t* bytes, uint64_t byte_len, uint64_t i, uint64_t k,
                                               T* out) {
    const uint64_t last = (i + k - 1) * W;
    const uint64_t b = last >> 3;
    if (b <= byte_len && (W + (last & 7) <= 64 || b + 8 <= byte_len)) {
        uint8_t pad[4 * W + 8] = {};
        const uint64_t at = (i * W) / 8;
        const uint64_t left = byte_len - at;
        if (left) std::memcpy(pad, bytes + at, left < sizeof pad ? left : sizeof pad);
        unpack_step<W, T, I>(pad, out);
        return;
    }
    constexpr uint64_t mask = width_mask(W);
    for (uint64_t j = 0; j < k; ++j) out[j] = T(read_bits(bytes, byte_len, W, mask, (i + j) * W));
}

// The instruction set a width's copy is compiled for: widths above 32 have
// no vector step, so their AVX2 copy would be the baseline one.
template <int W>
inline constexpr Isa isa_for_width(Isa i) { return W <= 32 ? i : Isa::Base; }

using UnpackStep64 = void (*)(const uint8_t*, uint64_t*);
using UnpackStep32 = void (*)(const uint8_t*, uint32_t*);
// Decodes lanes [i, i + k) of a stream of byte_len bytes into out (i a
// multiple of 32), which has room for k rounded up to a multiple of 32 (a
// short last chunk is written whole): whole steps in place while their loads
// stay inside the buffer, the rest through unpack_tail (which stops at a lane
// past the buffer, after the lanes before it).
using UnpackRange32 = void (*)(const uint8_t* bytes, uint64_t byte_len, uint64_t i, uint64_t k, uint32_t* out);

// The step decoder for width w: 1..64 for 64-bit outputs, 1..32 for 32-bit,
// the AVX2 copy where `active_isa()` says so. Other widths stop ("widths are
// 1..=64" / "widths are 1..=32").
UnpackStep64 unpack_step64(uint32_t w);
UnpackStep32 unpack_step32(uint32_t w);
// The range decoder for width w (1..32), the AVX2 copy where `active_isa()`
// says so: one call per range instead of one per 32 lanes, with the step's
// constants loaded once and the stream fetched ahead. Other widths stop
// ("widths are 1..=32").
UnpackRange32 unpack_range32(uint32_t w);
// The same for 64-bit outputs and widths 1..64 (the AVX2 copy for widths up
// to 32); other widths stop ("widths are 1..=64").
using UnpackRange64 = void (*)(const uint8_t* bytes, uint64_t byte_len, uint64_t i, uint64_t k, uint64_t* out);
UnpackRange64 unpack_range64(uint32_t w);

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
