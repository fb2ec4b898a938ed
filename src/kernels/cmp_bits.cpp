// The row tests of a conjunction, 64 rows a word (see cmp_bits.h). One
// driver runs the words for both instruction sets; what differs is how a
// test turns 64 lanes into a word, how 64 kept-row bytes become one, and how
// a word's bits become indexes: the AVX2 members compare four lanes per
// instruction and write eight indexes per store, the portable ones compare
// two lanes per instruction on x86-64 (lane by lane elsewhere). The members are called, not inlined, so the driver stays baseline
// code; a call per 64 rows is noise beside the 64 lanes it reads.
#include "kernels/cmp_bits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "blocks/kinds.h"
#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "kernels/cmp_walk.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

constexpr uint64_t WORD = 64;
// How many words ahead of the tests the plain lanes are asked for.
constexpr uint64_t PREFETCH_WORDS = 8;

// ---- portable members ----

#if defined(__x86_64__)
// A whole word of plain lanes with the 128-bit instructions every x86-64
// processor has, two lanes a register and four lanes' bits a step: the high
// halves of two registers' answers are moved into one and their signs read
// together. Signed 64-bit lanes have no compare of their own there: equality
// is both halves equal, and a > b the high halves greater, or equal with the
// low halves greater unsigned (the low halves' sign bits flipped so that a
// signed compare orders them). The operators a compare does not give are
// complements, taken once per word.
[[gnu::always_inline]] inline __m128 high_halves(__m128i a, __m128i b) {
    return _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1));
}
[[gnu::always_inline]] inline __m128 low_halves(__m128i a, __m128i b) {
    return _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0));
}

template <RowTestLanes F, CmpOp OP>
uint64_t test_word_sse2(const RowTest& t, uint64_t r) {
    uint64_t w = 0;
    if constexpr (F == RowTestLanes::I64) {
        const int64_t* v = static_cast<const int64_t*>(t.lanes) + r;
        const __m128i flip = _mm_set_epi32(0, INT32_MIN, 0, INT32_MIN);
        const __m128i c = _mm_xor_si128(_mm_set1_epi64x(t.i), flip);
        auto load = [&](int at) { return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + at)), flip); };
#pragma GCC unroll 16
        for (int q = 0; q < 16; ++q) {
            const __m128i x0 = load(4 * q), x1 = load(4 * q + 2);
            const __m128i e0 = _mm_cmpeq_epi32(x0, c), e1 = _mm_cmpeq_epi32(x1, c);
            __m128 m;
            if constexpr (OP == CmpOp::Eq || OP == CmpOp::Ne) {
                m = _mm_and_ps(high_halves(e0, e1), low_halves(e0, e1));
            } else {
                constexpr bool GT = OP == CmpOp::Gt || OP == CmpOp::Le;
                const __m128i g0 = GT ? _mm_cmpgt_epi32(x0, c) : _mm_cmpgt_epi32(c, x0);
                const __m128i g1 = GT ? _mm_cmpgt_epi32(x1, c) : _mm_cmpgt_epi32(c, x1);
                m = _mm_or_ps(high_halves(g0, g1), _mm_and_ps(high_halves(e0, e1), low_halves(g0, g1)));
            }
            w |= uint64_t(_mm_movemask_ps(m)) << (4 * q);
        }
        if constexpr (OP == CmpOp::Ne || OP == CmpOp::Le || OP == CmpOp::Ge) w = ~w;
    } else {
        // IEEE predicates: a NaN fails every operator but Ne.
        const double* v = static_cast<const double*>(t.lanes) + r;
        const __m128d c = _mm_set1_pd(t.f);
        auto cmp = [&](int at) {
            const __m128d x = _mm_loadu_pd(v + at);
            if constexpr (OP == CmpOp::Eq) return _mm_castpd_si128(_mm_cmpeq_pd(x, c));
            else if constexpr (OP == CmpOp::Ne) return _mm_castpd_si128(_mm_cmpneq_pd(x, c));
            else if constexpr (OP == CmpOp::Lt) return _mm_castpd_si128(_mm_cmplt_pd(x, c));
            else if constexpr (OP == CmpOp::Le) return _mm_castpd_si128(_mm_cmple_pd(x, c));
            else if constexpr (OP == CmpOp::Gt) return _mm_castpd_si128(_mm_cmpgt_pd(x, c));
            else return _mm_castpd_si128(_mm_cmpge_pd(x, c));
        };
#pragma GCC unroll 16
        for (int q = 0; q < 16; ++q) w |= uint64_t(_mm_movemask_ps(high_halves(cmp(4 * q), cmp(4 * q + 2)))) << (4 * q);
    }
    return w;
}
#endif

// The word of lanes [r, r + k) of one test (k <= 64), bit j for lane r + j.
template <RowTestLanes F, CmpOp OP>
uint64_t test_word(const RowTest& t, uint64_t r, uint64_t k) {
    uint64_t w = 0;
    static_assert(F != RowTestLanes::ForCodes, "codes take the width members");
#if defined(__x86_64__)
    if constexpr (F != RowTestLanes::None)
        if (k == WORD) return test_word_sse2<F, OP>(t, r);
#endif
    if constexpr (F == RowTestLanes::I64) {
        const int64_t* v = static_cast<const int64_t*>(t.lanes) + r;
        const int64_t c = t.i;
        for (uint64_t j = 0; j < k; ++j) w |= uint64_t(cmp_op_test<OP>(v[j], c)) << j;
    } else if constexpr (F == RowTestLanes::F64) {
        const double* v = static_cast<const double*>(t.lanes) + r;
        const double c = t.f;
        for (uint64_t j = 0; j < k; ++j) w |= uint64_t(cmp_op_test<OP>(v[j], c)) << j;
    } else {
        w = ~uint64_t(0);
    }
    return w;
}

// Bit j of the word for bit 0 of rows[j], j < k.
uint64_t byte_word(const uint8_t* rows, uint64_t k) {
    uint64_t w = 0;
    uint64_t j = 0;
    for (; j + 8 <= k; j += 8) {
        uint64_t b;
        std::memcpy(&b, rows + j, 8);
        constexpr uint64_t ONES = 0x0101010101010101ull, GATHER = 0x0102040810204080ull;
        w |= (((b & ONES) * GATHER) >> 56) << j;
    }
    for (; j < k; ++j) w |= uint64_t(rows[j] & 1) << j;
    return w;
}

// The indexes base + j of the set bits j of w, written to out without a
// branch per bit (the writes run up to 8 entries past the count); returns
// their number.
// A word of few kept rows (a selective test keeps none in most words) takes
// its indexes one set bit at a time instead.
constexpr int SPARSE_BITS = 6;

uint64_t put_sparse(uint64_t w, uint32_t base, uint32_t* out) {
    uint64_t k = 0;
    for (; w; w &= w - 1) out[k++] = base + uint32_t(__builtin_ctzll(w));
    return k;
}

uint64_t put_word(uint64_t w, uint32_t base, uint32_t* out) {
    if (std::popcount(w) <= SPARSE_BITS) return put_sparse(w, base, out);
    uint64_t k = 0;
#if defined(__x86_64__)
    // Each byte's eight offsets widened and written two registers at a time.
    const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int q = 0; q < 8; ++q) {
        const uint32_t b = uint32_t(w >> (8 * q)) & 255;
        const __m128i at = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(BIT_OFFSETS.at[b])), zero);
        const __m128i from = _mm_set1_epi32(int(base + 8 * uint32_t(q)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_add_epi32(_mm_unpacklo_epi16(at, zero), from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 4), _mm_add_epi32(_mm_unpackhi_epi16(at, zero), from));
        k += BIT_OFFSETS.count[b];
    }
    return k;
#endif
    for (int q = 0; q < 8; ++q) {
        const uint32_t b = uint32_t(w >> (8 * q)) & 255;
        const uint8_t* at = BIT_OFFSETS.at[b];
        for (int j = 0; j < 8; ++j) out[k + j] = base + 8 * uint32_t(q) + at[j];
        k += BIT_OFFSETS.count[b];
    }
    return k;
}

// ---- AVX2 members ----

#if defined(__x86_64__)
template <RowTestLanes F, CmpOp OP>
[[gnu::target("avx2"), gnu::always_inline]] inline uint64_t test_word_avx2(const RowTest& t, uint64_t r, uint64_t k) {
    if (k != WORD || F == RowTestLanes::None) return test_word<F, OP>(t, r, k);
    uint64_t w = 0;
    if constexpr (F == RowTestLanes::I64) {
        // Signed 64-bit lanes compare by equality and greater-than; the
        // other operators are their complements, taken once per word.
        const int64_t* v = static_cast<const int64_t*>(t.lanes) + r;
        const __m256i c = _mm256_set1_epi64x(t.i);
        for (int q = 0; q < 16; ++q) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 4 * q));
            __m256i m;
            if constexpr (OP == CmpOp::Eq || OP == CmpOp::Ne) m = _mm256_cmpeq_epi64(x, c);
            else if constexpr (OP == CmpOp::Gt || OP == CmpOp::Le) m = _mm256_cmpgt_epi64(x, c);
            else m = _mm256_cmpgt_epi64(c, x);
            w |= uint64_t(_mm256_movemask_pd(_mm256_castsi256_pd(m))) << (4 * q);
        }
        if constexpr (OP == CmpOp::Ne || OP == CmpOp::Le || OP == CmpOp::Ge) w = ~w;
    } else if constexpr (F == RowTestLanes::F64) {
        // IEEE predicates: ordered (a NaN false) for all but Ne, unordered (true) for Ne.
        constexpr int P = OP == CmpOp::Eq ? _CMP_EQ_OQ
                          : OP == CmpOp::Ne ? _CMP_NEQ_UQ
                          : OP == CmpOp::Lt ? _CMP_LT_OQ
                          : OP == CmpOp::Le ? _CMP_LE_OQ
                          : OP == CmpOp::Gt ? _CMP_GT_OQ
                                            : _CMP_GE_OQ;
        const double* v = static_cast<const double*>(t.lanes) + r;
        const __m256d c = _mm256_set1_pd(t.f);
        for (int q = 0; q < 16; ++q) {
            const __m256d m = _mm256_cmp_pd(_mm256_loadu_pd(v + 4 * q), c, P);
            w |= uint64_t(_mm256_movemask_pd(m)) << (4 * q);
        }
    }
    return w;
}

[[gnu::target("avx2")]] uint64_t byte_word_avx2(const uint8_t* rows, uint64_t k) {
    if (k != WORD) return byte_word(rows, k);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + 32));
    const uint32_t lo = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(a, 7)));
    const uint32_t hi = uint32_t(_mm256_movemask_epi8(_mm256_slli_epi16(b, 7)));
    return uint64_t(lo) | uint64_t(hi) << 32;
}

[[gnu::target("popcnt")]] uint64_t count_word_popcnt(uint64_t w) { return uint64_t(__builtin_popcountll(w)); }

// Per 8 rows one widened store of their offsets and a population count.
[[gnu::target("avx2,popcnt"), gnu::always_inline]] inline uint64_t put_word_avx2(uint64_t w, uint32_t base, uint32_t* out) {
    if (std::popcount(w) <= SPARSE_BITS) {
        uint64_t k = 0;
        for (; w; w &= w - 1) out[k++] = base + uint32_t(__builtin_ctzll(w));
        return k;
    }
    uint64_t k = 0;
    for (int q = 0; q < 8; ++q) {
        const uint32_t b = uint32_t(w >> (8 * q)) & 255;
        const __m128i offs = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(BIT_OFFSETS.at[b]));
        const __m256i at = _mm256_set1_epi32(int(base + 8 * uint32_t(q)));
        const __m256i idx = _mm256_add_epi32(_mm256_cvtepu8_epi32(offs), at);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), idx);
        k += uint64_t(__builtin_popcount(b));
    }
    return k;
}
#endif

using TestWordFn = uint64_t (*)(const RowTest&, uint64_t, uint64_t);

// ---- frame-of-reference codes ----

// One width's bytes: the chunk's codes unpacked 32 at a time (in place where
// the step may read, else through the tail), each tested for lying in
// [lo, hi] in the width's test type (codes and bounds are below 2^W); the
// driver gathers the bytes into the word.
template <int W>
struct ForBytesBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const RowTest* t, uint64_t r, uint64_t k, uint8_t* in) {
        using T = for_test_t<W>;
        const uint8_t* codes = static_cast<const uint8_t*>(t->lanes);
        T buf[WORD];
        for (uint64_t h = 0; h < k; h += 32) {
            const uint64_t at = r + h, m = k - h < 32 ? k - h : 32;
            if (m == 32 && unpack_step_fits(at, t->count, W, t->len))
                unpack_step<W, T, I>(codes + (at * W) / 8, buf + h);
            else
                unpack_tail<W, T, I>(codes, t->len, at, m, buf + h);
        }
        const T lo = T(t->lo), hi = T(t->hi);
        if (k == WORD)
            for (uint64_t j = 0; j < WORD; ++j) in[j] = uint8_t((buf[j] >= lo) & (buf[j] <= hi));
        else
            for (uint64_t j = 0; j < k; ++j) in[j] = uint8_t((buf[j] >= lo) & (buf[j] <= hi));
    }
};

// The word of one width through its bytes, gathered by the instruction
// set's member.
template <int W, Isa I>
uint64_t for_word(const RowTest& t, uint64_t r, uint64_t k) {
    alignas(32) uint8_t in[WORD];
    IsaClone<isa_for_width<W>(I)>::template run<ForBytesBody<W>, const RowTest*, uint64_t, uint64_t, uint8_t*>(&t, r, k,
                                                                                                            in);
#if defined(__x86_64__)
    const uint64_t w = I == Isa::Avx2 ? byte_word_avx2(in, k) : byte_word(in, k);
#else
    const uint64_t w = byte_word(in, k);
#endif
    return t.outside ? ~w : w;
}

#if defined(__x86_64__)
// A code-range test's bounds as signed 32-bit lanes (the sign bit flipped at
// width 32, where codes use all 32 bits) and the flip for the codes.
struct CodeRangeAvx2 {
    __m256i sign, lo, hi;
};
template <int W>
[[gnu::target("avx2"), gnu::always_inline]] inline CodeRangeAvx2 code_range_avx2(const RowTest& t) {
    const int flip = W == 32 ? INT32_MIN : 0;
    return {_mm256_set1_epi32(flip), _mm256_set1_epi32(int32_t(uint32_t(t.lo)) ^ flip),
            _mm256_set1_epi32(int32_t(uint32_t(t.hi)) ^ flip)};
}

// Widths up to 32 with AVX2, for a whole word whose steps read in place: the
// codes unpacked as 32-bit lanes, eight tested per instruction pair (as
// signed lanes, the sign bit flipped at width 32) and their bits taken by
// one move per eight; other words go through the bytes.
// Width 8 (one byte a code, as dictionary codes are) tests the bytes where
// they lie, 32 per instruction: a code lies in [lo, hi] when its wrapped
// distance above lo is at most hi - lo.
template <int W>
[[gnu::target("avx2")]] uint64_t for_word_avx2(const RowTest& t, uint64_t r, uint64_t k) {
    if constexpr (W == 8) {
        if (k != WORD || r + WORD > t.len) return for_word<W, Isa::Avx2>(t, r, k);
        const uint8_t* codes = static_cast<const uint8_t*>(t.lanes) + r;
        const __m256i lo = _mm256_set1_epi8(char(uint8_t(t.lo)));
        const __m256i span = _mm256_set1_epi8(char(uint8_t(t.hi - t.lo)));
        uint64_t w = 0;
        for (int q = 0; q < 2; ++q) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 32 * q));
            const __m256i d = _mm256_sub_epi8(x, lo);
            const uint32_t in = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(d, span), span)));
            w |= uint64_t(in) << (32 * q);
        }
        return t.outside ? ~w : w;
    }
    if (k != WORD || !unpack_step_fits(r + 32, t.count, W, t.len)) return for_word<W, Isa::Avx2>(t, r, k);
    // The word's 8 groups of 8 codes, group q at byte q * W from the word's
    // first code, each tested in the registers it is unpacked into.
    const uint8_t* codes = static_cast<const uint8_t*>(t.lanes) + (r * W) / 8;
    const detail::Avx2StepConsts steps = detail::avx2_step_consts<W>();
    const CodeRangeAvx2 range = code_range_avx2<W>(t);
    const __m256i sign = range.sign, lo = range.lo, hi = range.hi;
    uint64_t w = 0;
    for (int q = 0; q < 8; ++q) {
        __m256i c = detail::unpack_group_avx2<W>(codes + q * W, steps);
        if constexpr (W == 32) c = _mm256_xor_si256(c, sign);
        const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi32(lo, c), _mm256_cmpgt_epi32(c, hi));
        w |= uint64_t(uint8_t(_mm256_movemask_ps(_mm256_castsi256_ps(out)))) << (8 * q);
    }
    // w holds the lanes outside [lo, hi].
    return t.outside ? w : ~w;
}
#endif

#if defined(__x86_64__)
// The baseline copy of width 8 tests the bytes where they lie as the AVX2
// copy does, with the 128-bit instructions every x86-64 processor has: 16
// codes a compare.
uint64_t for_word_bytes_sse2(const RowTest& t, uint64_t r, uint64_t k) {
    if (k != WORD || r + WORD > t.len) return for_word<8, Isa::Base>(t, r, k);
    const uint8_t* codes = static_cast<const uint8_t*>(t.lanes) + r;
    const __m128i lo = _mm_set1_epi8(char(uint8_t(t.lo)));
    const __m128i span = _mm_set1_epi8(char(uint8_t(t.hi - t.lo)));
    uint64_t w = 0;
    for (int q = 0; q < 4; ++q) {
        const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 16 * q)), lo);
        const uint32_t in = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(d, span), span)));
        w |= uint64_t(in) << (16 * q);
    }
    return t.outside ? ~w : w;
}
#endif

template <int W, Isa I>
constexpr TestWordFn for_word_member() {
#if defined(__x86_64__)
    if constexpr (I == Isa::Avx2 && W <= 32) return &for_word_avx2<W>;
    if constexpr (I == Isa::Base && W == 8) return &for_word_bytes_sse2;
#endif
    return &for_word<W, I>;
}
template <Isa I, size_t... K>
constexpr std::array<TestWordFn, sizeof...(K)> for_word_members(std::index_sequence<K...>) {
    return {for_word_member<int(K) + 1, I>()...};
}

#if defined(__x86_64__)
// Sums of the 32- and 64-bit lanes of a register.
[[gnu::target("avx2"), gnu::always_inline]] inline uint64_t lanes_sum_epi32(__m256i v) {
    const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i pair = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
    return uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(pair, _mm_shuffle_epi32(pair, 0xb1))));
}
[[gnu::target("avx2"), gnu::always_inline]] inline uint64_t lanes_sum_epi64(__m256i v) {
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint64_t(_mm_cvtsi128_si64(_mm_add_epi64(half, _mm_unpackhi_epi64(half, half))));
}

// The lanes of bits b (bit j for lane j) as all-ones 32-bit lanes (8 lanes)
// or 64-bit lanes (the low 4 bits).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i valid_lanes_epi32(uint32_t b) {
    const __m256i sel = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(int(b)), sel), sel);
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i valid_lanes_epi64(uint32_t b) {
    const __m256i sel = _mm256_setr_epi64x(1, 2, 4, 8);
    return _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(int64_t(b)), sel), sel);
}

// One code-range test alone (no kept rows), only counted, on its whole
// words in a loop of its own per block, the width's constants set once:
// widths up to 32 (not 8) unpack their codes 8 at a time as in
// for_word_avx2 and sum the kept lanes in a vector register; width 8 tests
// its bytes where they lie, 64 per word, and counts the word's bits; wider
// codes unpack 32 at a time and test 4 per instruction as unsigned distances
// above lo. With MASKED the lanes are also tested against the block's
// validity bits. The words the steps may not read in place (the block's
// last) go through the width's word member.
template <int W, bool MASKED>
[[gnu::target("avx2,popcnt")]] uint64_t for_count_avx2(const RowTest& t, uint64_t n) {
    const uint8_t* codes = static_cast<const uint8_t*>(t.lanes);
    auto valid_word = [&](uint64_t r) {
        uint64_t b;
        std::memcpy(&b, t.valid + r / 8, 8);
        return b;
    };
    uint64_t r = 0, kept = 0;
    if constexpr (W == 8) {
        const __m256i lo = _mm256_set1_epi8(char(uint8_t(t.lo)));
        const __m256i span = _mm256_set1_epi8(char(uint8_t(t.hi - t.lo)));
        const uint64_t flip = t.outside ? ~uint64_t(0) : 0;
        for (; r + WORD <= n && r + WORD <= t.len; r += WORD) {
            uint64_t w = 0;
            for (int q = 0; q < 2; ++q) {
                const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + r + 32 * q));
                const __m256i d = _mm256_sub_epi8(x, lo);
                w |= uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(d, span), span))))
                     << (32 * q);
            }
            w ^= flip;
            if constexpr (MASKED) w &= valid_word(r);
            kept += uint64_t(__builtin_popcountll(w));
        }
    } else if constexpr (W <= 32) {
        const detail::Avx2StepConsts steps = detail::avx2_step_consts<W>();
        const CodeRangeAvx2 range = code_range_avx2<W>(t);
        const __m256i sign = range.sign, lo = range.lo, hi = range.hi;
        // Lanes outside the range are the kept ones for an outside test.
        const __m256i flip = t.outside ? _mm256_setzero_si256() : _mm256_set1_epi32(-1);
        // Per lane the kept codes (at most a block's lanes / 8 each).
        __m256i acc = _mm256_setzero_si256();
        for (; r + WORD <= n && unpack_step_fits(r + 32, t.count, W, t.len); r += WORD) {
            const uint8_t* word = codes + (r * W) / 8;
            [[maybe_unused]] const uint64_t valid = MASKED ? valid_word(r) : 0;
#pragma GCC unroll 8
            for (int q = 0; q < 8; ++q) {
                __m256i c = detail::unpack_group_avx2<W>(word + q * W, steps);
                if constexpr (W == 32) c = _mm256_xor_si256(c, sign);
                __m256i k = _mm256_xor_si256(_mm256_or_si256(_mm256_cmpgt_epi32(lo, c), _mm256_cmpgt_epi32(c, hi)), flip);
                if constexpr (MASKED) k = _mm256_and_si256(k, valid_lanes_epi32(uint32_t(valid >> (8 * q)) & 255));
                acc = _mm256_sub_epi32(acc, k);
            }
        }
        kept = lanes_sum_epi32(acc);
    } else {
        // Codes and bounds are unsigned: lo <= c <= hi when c - lo (wrapped)
        // is at most hi - lo, compared as signed lanes with the sign bit flipped.
        const __m256i sign = _mm256_set1_epi64x(INT64_MIN);
        const __m256i lo = _mm256_set1_epi64x(int64_t(t.lo));
        const __m256i span = _mm256_xor_si256(_mm256_set1_epi64x(int64_t(t.hi - t.lo)), sign);
        // Lanes inside the range are the kept ones unless the test is outside.
        const __m256i flip = t.outside ? _mm256_set1_epi64x(-1) : _mm256_setzero_si256();
        __m256i acc = _mm256_setzero_si256();
        alignas(32) uint64_t buf[WORD];
        for (; r + WORD <= n && unpack_step_fits(r + 32, t.count, W, t.len); r += WORD) {
            unpack_step<W, uint64_t>(codes + (r * W) / 8, buf);
            unpack_step<W, uint64_t>(codes + ((r + 32) * W) / 8, buf + 32);
            [[maybe_unused]] const uint64_t valid = MASKED ? valid_word(r) : 0;
            for (int q = 0; q < 16; ++q) {
                const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(buf + 4 * q));
                const __m256i d = _mm256_xor_si256(_mm256_sub_epi64(c, lo), sign);
                __m256i k = _mm256_xor_si256(_mm256_cmpgt_epi64(d, span), flip);
                if constexpr (MASKED) k = _mm256_and_si256(k, valid_lanes_epi64(uint32_t(valid >> (4 * q)) & 15));
                acc = _mm256_sub_epi64(acc, k);
            }
        }
        // acc counted the lanes failing (outside the range, or inside it for
        // an outside test): the kept ones are the rest of the valid lanes.
        uint64_t whole = r;
        if constexpr (MASKED) {
            whole = 0;
            for (uint64_t at = 0; at < r; at += WORD) whole += uint64_t(__builtin_popcountll(valid_word(at)));
        }
        kept = whole - lanes_sum_epi64(acc);
    }
    constexpr TestWordFn word_fn = for_word_member<W, Isa::Avx2>();
    for (; r < n; r += WORD) {
        const uint64_t len = n - r < WORD ? n - r : WORD;
        uint64_t w = word_fn(t, r, len) & (len == WORD ? ~uint64_t(0) : (uint64_t(1) << len) - 1);
        if constexpr (MASKED) w &= valid_word(r);
        kept += uint64_t(__builtin_popcountll(w));
    }
    return kept;
}

using CodeCountFn = uint64_t (*)(const RowTest&, uint64_t);
template <bool MASKED, size_t... K>
constexpr std::array<CodeCountFn, sizeof...(K)> for_count_members(std::index_sequence<K...>) {
    return {&for_count_avx2<int(K) + 1, MASKED>...};
}
// By validity (without, with), then width - 1.
constexpr std::array<std::array<CodeCountFn, 64>, 2> FOR_COUNTS = {
    for_count_members<false>(std::make_index_sequence<64>{}), for_count_members<true>(std::make_index_sequence<64>{})};
#endif

// ---- one plain test alone ----

// A single condition on plain lanes, the commonest filter, runs in one loop
// of its own per instruction set: the word's compare, its validity and its
// kept rows' indexes (or their count) inline, nothing called per word. The
// lanes are asked for PREFETCH_WORDS words ahead as in the driver, and past
// the block's end the next block's (`next`, when the source names it): a
// block's 16 KiB is too short a stream to start cold at every block, where
// the lines of one long array keep arriving (one lane over resident blocks
// counted about an eighth more rows a second with it).
[[gnu::always_inline]] inline void prefetch_plain(const uint8_t* at, const uint8_t* next, uint64_t r, uint64_t n) {
    const uint64_t from = (r + PREFETCH_WORDS * WORD) * 8;
    if (from < n * 8) {
        for (uint64_t b = 0; b < WORD * 8; b += 64) __builtin_prefetch(at + from + b);
    } else if (next) {
        const uint64_t past = from - n * 8;
        if (past < PREFETCH_WORDS * WORD * 8)
            for (uint64_t b = 0; b < WORD * 8; b += 64) __builtin_prefetch(next + past + b);
    }
}

// Kept rows in a word from which its lines are left to the processor: at a
// quarter of the rows or more nearly every eight-row line holds one, so the
// reads at the kept rows walk the lines in order and the processor's own
// prefetch follows them, where asking for each line as well only held up the
// tests (a filter keeping half the rows ran about a tenth slower with it).
constexpr int FETCH_DENSE_ROWS = 16;

// The lines of the fetched columns that hold the kept rows of the word at
// row r (bits w), when the word keeps few rows (see FETCH_DENSE_ROWS): for
// 8-byte lanes the lines of each eight-row group with a kept row, for packed
// codes the word's whole run of codes.
[[gnu::always_inline]] inline void fetch_kept(std::span<const RowFetch> fetch, uint64_t w, uint64_t r) {
    if (!w || std::popcount(w) >= FETCH_DENSE_ROWS) return;
    for (const RowFetch& f : fetch) {
        if (f.len == 0) continue;
        const uint64_t last = f.len - 1;
        if (f.bits == 64) {
            for (uint64_t m = w; m;) {
                const uint64_t j = uint64_t(std::countr_zero(m)) & ~uint64_t(7);
                const uint64_t from = (r + j) * 8;
                __builtin_prefetch(f.at + (from < last ? from : last));
                __builtin_prefetch(f.at + (from + 63 < last ? from + 63 : last));
                m &= ~(uint64_t(0xFF) << j);
            }
        } else {
            const uint64_t from = r * f.bits / 8, to = ((r + WORD) * f.bits + 7) / 8;
            for (uint64_t b = from; b < to && b <= last; b += 64) __builtin_prefetch(f.at + b);
            __builtin_prefetch(f.at + (to - 1 < last ? to - 1 : last));
        }
    }
}

template <RowTestLanes F, CmpOp OP, bool COUNT>
uint64_t one_plain_base(const RowTest& t, uint64_t n, uint32_t* out, std::span<const RowFetch> fetch) {
    const uint8_t* at = static_cast<const uint8_t*>(t.lanes);
    const uint8_t* next = static_cast<const uint8_t*>(t.next);
    for (uint64_t b = 0; b < PREFETCH_WORDS * WORD * 8 && b < n * 8; b += 64) __builtin_prefetch(at + b);
    uint64_t k = 0;
    for (uint64_t r = 0; r < n; r += WORD) {
        const uint64_t len = n - r < WORD ? n - r : WORD;
        prefetch_plain(at, next, r, n);
        uint64_t w = test_word<F, OP>(t, r, len);
        if (t.valid) {
            uint64_t bits;
            std::memcpy(&bits, t.valid + r / 8, 8);
            w &= bits;
        }
        if (len != WORD) w &= (uint64_t(1) << len) - 1;
        if constexpr (COUNT) k += uint64_t(std::popcount(w));
        else {
            if (!fetch.empty()) fetch_kept(fetch, w, r);
            k += put_word(w, uint32_t(r), out + k);
        }
    }
    return k;
}

#if defined(__x86_64__)
template <RowTestLanes F, CmpOp OP, bool COUNT>
[[gnu::target("avx2,popcnt")]] uint64_t one_plain_avx2(const RowTest& t, uint64_t n, uint32_t* out,
                                                        std::span<const RowFetch> fetch) {
    const uint8_t* at = static_cast<const uint8_t*>(t.lanes);
    const uint8_t* next = static_cast<const uint8_t*>(t.next);
    for (uint64_t b = 0; b < PREFETCH_WORDS * WORD * 8 && b < n * 8; b += 64) __builtin_prefetch(at + b);
    uint64_t k = 0;
    for (uint64_t r = 0; r < n; r += WORD) {
        const uint64_t len = n - r < WORD ? n - r : WORD;
        prefetch_plain(at, next, r, n);
        uint64_t w = test_word_avx2<F, OP>(t, r, len);
        if (t.valid) {
            uint64_t bits;
            std::memcpy(&bits, t.valid + r / 8, 8);
            w &= bits;
        }
        if (len != WORD) w &= (uint64_t(1) << len) - 1;
        if constexpr (COUNT) k += uint64_t(__builtin_popcountll(w));
        else {
            if (!fetch.empty()) fetch_kept(fetch, w, r);
            k += put_word_avx2(w, uint32_t(r), out + k);
        }
    }
    return k;
}

#endif

using OnePlainFn = uint64_t (*)(const RowTest&, uint64_t, uint32_t*, std::span<const RowFetch>);
// By instruction set, then lane form (I64, F64), operator and whether only
// counted. A 512-bit copy (compressed index stores) measured slower than the
// AVX2 one on these memory-bound loops, so there is none.
constexpr size_t ONE_FORMS = 2;
template <Isa I, RowTestLanes F, CmpOp OP, bool COUNT>
constexpr OnePlainFn one_plain_member() {
#if defined(__x86_64__)
    if constexpr (I == Isa::Avx2) return &one_plain_avx2<F, OP, COUNT>;
#endif
    return &one_plain_base<F, OP, COUNT>;
}
template <Isa I>
constexpr std::array<OnePlainFn, ONE_FORMS * 6 * 2> one_plain_row() {
    std::array<OnePlainFn, ONE_FORMS * 6 * 2> t{};
    auto ops = [&]<RowTestLanes F, bool COUNT>(std::integral_constant<RowTestLanes, F>, std::bool_constant<COUNT>) {
        const size_t at = (size_t(F) * 6) * 2 + (COUNT ? 1 : 0);
        t[at + 0] = one_plain_member<I, F, CmpOp::Eq, COUNT>();
        t[at + 2] = one_plain_member<I, F, CmpOp::Ne, COUNT>();
        t[at + 4] = one_plain_member<I, F, CmpOp::Lt, COUNT>();
        t[at + 6] = one_plain_member<I, F, CmpOp::Le, COUNT>();
        t[at + 8] = one_plain_member<I, F, CmpOp::Gt, COUNT>();
        t[at + 10] = one_plain_member<I, F, CmpOp::Ge, COUNT>();
    };
    using I64 = std::integral_constant<RowTestLanes, RowTestLanes::I64>;
    using F64 = std::integral_constant<RowTestLanes, RowTestLanes::F64>;
    ops(I64{}, std::false_type{});
    ops(I64{}, std::true_type{});
    ops(F64{}, std::false_type{});
    ops(F64{}, std::true_type{});
    return t;
}

// ---- the driver ----
constexpr size_t FORMS = 3, OPS = 6;

template <template <RowTestLanes, CmpOp> class M>
constexpr std::array<TestWordFn, FORMS * OPS> test_table() {
    std::array<TestWordFn, FORMS * OPS> t{};
    auto row = [&]<RowTestLanes F>(std::integral_constant<RowTestLanes, F>) {
        const size_t at = size_t(F) * OPS;
        t[at + 0] = M<F, CmpOp::Eq>::fn;
        t[at + 1] = M<F, CmpOp::Ne>::fn;
        t[at + 2] = M<F, CmpOp::Lt>::fn;
        t[at + 3] = M<F, CmpOp::Le>::fn;
        t[at + 4] = M<F, CmpOp::Gt>::fn;
        t[at + 5] = M<F, CmpOp::Ge>::fn;
    };
    row(std::integral_constant<RowTestLanes, RowTestLanes::I64>{});
    row(std::integral_constant<RowTestLanes, RowTestLanes::F64>{});
    row(std::integral_constant<RowTestLanes, RowTestLanes::None>{});
    return t;
}
template <RowTestLanes F, CmpOp OP>
struct PortableMember {
    static constexpr TestWordFn fn = &test_word<F, OP>;
};
#if defined(__x86_64__)
template <RowTestLanes F, CmpOp OP>
struct Avx2Member {
    static constexpr TestWordFn fn = &test_word_avx2<F, OP>;
};
#endif

struct Members {
    std::array<TestWordFn, FORMS * OPS> tests;
    std::array<TestWordFn, 64> codes;  // by width - 1
    uint64_t (*bytes)(const uint8_t*, uint64_t);
    uint64_t (*put)(uint64_t, uint32_t, uint32_t*);
    uint64_t (*count)(uint64_t);
};
uint64_t count_word(uint64_t w) { return uint64_t(std::popcount(w)); }
constexpr Members PORTABLE{test_table<PortableMember>(), for_word_members<Isa::Base>(std::make_index_sequence<64>{}),
                           &byte_word, &put_word, &count_word};
#if defined(__x86_64__)
constexpr Members AVX2{test_table<Avx2Member>(), for_word_members<Isa::Avx2>(std::make_index_sequence<64>{}),
                       &byte_word_avx2, &put_word_avx2, &count_word_popcnt};
#endif

// The member of each test, looked up once per call (at most a handful of
// tests: the rest take a second table on the heap).
// With out null the kept rows are only counted. Each instruction set's
// members are constants of its copy (below), which is compiled for that set,
// so the kept rows' bytes, stores and counts are inlined rather than called.
template <const Members& m>
[[gnu::always_inline]] inline uint64_t drive_with(std::span<const RowTest> tests, const uint8_t* rows, uint64_t n,
                                                  uint32_t* out, std::span<const RowFetch> fetch) {
    constexpr size_t INLINE = 8;
    TestWordFn inline_fns[INLINE];
    std::unique_ptr<TestWordFn[]> heap;
    TestWordFn* fns = inline_fns;
    if (tests.size() > INLINE) {
        heap = std::make_unique<TestWordFn[]>(tests.size());
        fns = heap.get();
    }
    for (size_t t = 0; t < tests.size(); ++t) {
        const uint8_t op = uint8_t(tests[t].op), form = uint8_t(tests[t].form);
        if (tests[t].form == RowTestLanes::ForCodes) {
            if (tests[t].width - 1 > 63) walk_width_failure();
            fns[t] = m.codes[tests[t].width - 1];
            continue;
        }
        if (op >= OPS || form >= FORMS) stop_assert("a row test names a known operator and lane form");
        fns[t] = m.tests[form * OPS + op];
    }
    // Plain lanes and packed codes are asked for a few words ahead of the
    // tests: a block's lanes are too short a run for the processor's own
    // prefetch to reach full speed before it ends. Per stream its bytes per
    // word, its end and the next block's lanes, asked for past the end as in
    // the one-test loops.
    struct Ahead {
        const uint8_t* at;
        uint64_t per_word, end;
        const uint8_t* next;
    };
    Ahead ahead[INLINE];
    size_t streams = 0;
    for (size_t t = 0; t < tests.size() && streams < INLINE; ++t) {
        const RowTest& x = tests[t];
        if (x.form == RowTestLanes::I64 || x.form == RowTestLanes::F64)
            ahead[streams++] =
                Ahead{static_cast<const uint8_t*>(x.lanes), WORD * 8, n * 8, static_cast<const uint8_t*>(x.next)};
    }
    // The lines in flight are shared by the streams: with several, each is
    // asked for fewer words ahead (a three-column test over plain blocks
    // measured about a tenth faster at two words ahead than at eight).
    const uint64_t words_ahead = streams > 1 ? std::max<uint64_t>(2, PREFETCH_WORDS / streams) : PREFETCH_WORDS;
    auto prefetch = [&](const Ahead& a, uint64_t from, uint64_t to) {
        for (uint64_t b = from; b < to; b += 64) {
            if (b < a.end) __builtin_prefetch(a.at + b);
            else if (a.next && b - a.end < words_ahead * a.per_word) __builtin_prefetch(a.next + (b - a.end));
            else break;
        }
    };
    // The first words are asked for at once, so their misses overlap.
    for (size_t s = 0; s < streams; ++s) prefetch(ahead[s], 0, words_ahead * ahead[s].per_word);
    uint64_t k = 0;
    for (uint64_t r = 0; r < n; r += WORD) {
        const uint64_t len = n - r < WORD ? n - r : WORD;
        for (size_t s = 0; s < streams; ++s) {
            const uint64_t at = (r / WORD + words_ahead) * ahead[s].per_word;
            prefetch(ahead[s], at, at + ahead[s].per_word);
        }
        uint64_t w = len == WORD ? ~uint64_t(0) : (uint64_t(1) << len) - 1;
        if (rows) w &= m.bytes(rows + r, len);
        for (size_t t = 0; t < tests.size() && w; ++t) {
            w &= fns[t](tests[t], r, len);
            if (const uint8_t* v = tests[t].valid) {
                uint64_t bits;
                std::memcpy(&bits, v + r / 8, 8);
                w &= bits;
            }
        }
        if (!out) {
            k += m.count(w);
            continue;
        }
        if (!fetch.empty()) fetch_kept(fetch, w, r);
        k += m.put(w, uint32_t(r), out + k);
    }
    return k;
}

uint64_t drive_portable(std::span<const RowTest> tests, const uint8_t* rows, uint64_t n, uint32_t* out,
                        std::span<const RowFetch> fetch = {}) {
    return drive_with<PORTABLE>(tests, rows, n, out, fetch);
}
#if defined(__x86_64__)
[[gnu::target("avx2,popcnt")]] uint64_t drive_avx2(std::span<const RowTest> tests, const uint8_t* rows, uint64_t n,
                                                    uint32_t* out, std::span<const RowFetch> fetch = {}) {
    return drive_with<AVX2>(tests, rows, n, out, fetch);
}
#endif

}  // namespace

namespace {

constexpr std::array<std::array<OnePlainFn, ONE_FORMS * 6 * 2>, ISA_COUNT> ONE_PLAIN = {one_plain_row<Isa::Base>(),
                                                                                     one_plain_row<Isa::Avx2>()};

// The loop of one plain test with no kept rows so far, or null for any other conjunction.
OnePlainFn one_plain(std::span<const RowTest> tests, const uint8_t* rows, uint64_t n, bool count) {
    if (tests.size() != 1 || rows || n == 0) return nullptr;
    const RowTest& t = tests[0];
    if ((t.form != RowTestLanes::I64 && t.form != RowTestLanes::F64) || uint8_t(t.op) >= 6) return nullptr;
    return ONE_PLAIN[uint8_t(active_isa())][(size_t(t.form) * 6 + uint8_t(t.op)) * 2 + (count ? 1 : 0)];
}

}  // namespace

uint64_t rows_passing(std::span<const RowTest> tests, const uint8_t* rows, uint64_t n, uint32_t* out,
                      std::span<const RowFetch> fetch) {
    if (n > BLOCK_LANES) stop_assert("row tests run over at most a block's lanes");
    if (OnePlainFn one = one_plain(tests, rows, n, false)) return one(tests[0], n, out, fetch);
#if defined(__x86_64__)
    if (n != 0 && cpu_has_avx2()) return drive_avx2(tests, rows, n, out, fetch);
#endif
    return drive_portable(tests, rows, n, out, fetch);
}

uint64_t rows_passing_count(std::span<const RowTest> tests, const uint8_t* rows, uint64_t n) {
    if (n > BLOCK_LANES) stop_assert("row tests run over at most a block's lanes");
    if (OnePlainFn one = one_plain(tests, rows, n, true)) return one(tests[0], n, nullptr, {});
    // A block whose statistics passed its one condition: its valid lanes.
    if (tests.size() == 1 && !rows && tests[0].form == RowTestLanes::None && tests[0].valid) {
        uint64_t k = 0, r = 0;
        for (; r + WORD <= n; r += WORD) {
            uint64_t b;
            std::memcpy(&b, tests[0].valid + r / 8, 8);
            k += uint64_t(std::popcount(b));
        }
        for (; r < n; ++r) k += (tests[0].valid[r >> 3] >> (r & 7)) & 1;
        return k;
    }
#if defined(__x86_64__)
    if (tests.size() == 1 && !rows && n != 0 && tests[0].form == RowTestLanes::ForCodes && tests[0].width >= 1 &&
        tests[0].width <= 64 && cpu_has_avx2())
        return FOR_COUNTS[tests[0].valid ? 1 : 0][tests[0].width - 1](tests[0], n);
    if (n != 0 && cpu_has_avx2()) return drive_avx2(tests, rows, n, nullptr);
#endif
    return drive_portable(tests, rows, n, nullptr);
}

}  // namespace dravik
