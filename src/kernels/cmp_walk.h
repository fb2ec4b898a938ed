// Bit-unpacking instances of the comparison kernels: frame-of-reference codes
// against a scalar already moved into code space (one member per operator;
// each width's 32-code unpack step feeds a fixed test on the width's
// narrowest unsigned type), delta-coded values against a scalar (a chunk walk
// that rebuilds the running value, one instance per operator), and packed
// short-string symbols against a packed key (a per-value walk). Each family
// is one template plus a member table; the steps are those of bitpack/walk.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bitpack/walk.h"
#include "plan/ops.h"

namespace dravik {

// The result of a op b from the two outcomes (a < b, a == b), for any op byte:
// bit ((a < b) * 2 + (a == b)) of the operator's outcome set (bit 0: greater,
// bit 1: equal, bit 2: less). Codes 6..255 act as Ge.
inline constexpr uint8_t CMP_OUTCOMES[8] = {0b010, 0b101, 0b100, 0b110, 0b001, 0b011, 0b011, 0b011};
inline uint8_t cmp_outcome_bits(uint8_t op) { return op < 6 ? CMP_OUTCOMES[op] : 0b011; }
inline uint8_t cmp_u64_op(uint8_t bits, uint64_t a, uint64_t b) {
    return (bits >> ((a < b) * 2 + (a == b))) & 1;
}
inline uint8_t cmp_i64_op(uint8_t bits, int64_t a, int64_t b) {
    return (bits >> ((a < b) * 2 + (a == b))) & 1;
}

// ---- frame-of-reference codes -----------------------------------------------

// What the kernel lends a For member for one call: a zeroed 32-byte scratch,
// the scalar code (0 <= scalar code < 2^w) and the output byte vector. The
// members write their bytes straight into the output; the scratch is the
// kernel's and is left untouched.
struct CmpForCtx {
    uint8_t* scratch;
    const uint64_t* scode;
    std::vector<uint8_t>* out;
};

// The six operators in code order, for the per-operator member tables.
#define DV_CMP_OPS(X) X(CmpOp::Eq) X(CmpOp::Ne) X(CmpOp::Lt) X(CmpOp::Le) X(CmpOp::Gt) X(CmpOp::Ge)

// a op b for a fixed operator, in the operands' own type (unsigned codes, signed values).
template <CmpOp Op, class T>
inline uint8_t cmp_op_test(T a, T b) {
    if constexpr (Op == CmpOp::Eq) return a == b;
    else if constexpr (Op == CmpOp::Ne) return a != b;
    else if constexpr (Op == CmpOp::Lt) return a < b;
    else if constexpr (Op == CmpOp::Le) return a <= b;
    else if constexpr (Op == CmpOp::Gt) return a > b;
    else return a >= b;
}

// The narrowest unsigned type that holds a w-bit code. The scalar code fits
// it too (it is below 2^w), so the unsigned order is that of the 64-bit
// codes, and a step's 32 tests run over packed vectors of narrow codes.
template <int W>
using for_code_t = std::conditional_t<
    (W <= 8), uint8_t, std::conditional_t<(W <= 16), uint16_t, std::conditional_t<(W <= 32), uint32_t, uint64_t>>>;
// The type a step's tests run in: signed where the codes and the scalar code
// stay below its sign bit (the same order, and the baseline vector
// instructions compare signed 8-, 16- and 32-bit lanes but not unsigned ones).
template <int W>
using for_test_t = std::conditional_t<
    (W < 8), int8_t,
    std::conditional_t<(W < 16 && W > 8), int16_t,
                       std::conditional_t<(W < 32 && W > 16), int32_t, for_code_t<W>>>>;

namespace detail {

// The comparison with one scalar code, in the step's test type.
template <CmpOp Op>
struct ForScalarTest {
    static constexpr CmpOp OP = Op;
    uint64_t scode;
    template <class T>
    [[gnu::always_inline]] void apply(const T* __restrict c, uint64_t k, uint8_t* __restrict o) const {
        const T d = T(scode);
        for (uint64_t j = 0; j < k; ++j) o[j] = cmp_op_test<Op>(c[j], d);
    }
};

template <class Test>
inline constexpr bool IS_SCALAR_TEST = false;
template <CmpOp Op>
inline constexpr bool IS_SCALAR_TEST<ForScalarTest<Op>> = true;

// Widths 33..63 against one scalar code have a vector loop of their own (the
// bit-unpacking steps have no vector form past 32 bits), so their copies are
// compiled for the instruction set asked for; every other width and test
// keeps the set its unpack step uses.
template <int W, class Test>
inline constexpr bool WIDE_VECTOR = W > 32 && W < 64 && IS_SCALAR_TEST<Test>;
template <int W, class Test>
constexpr Isa for_bytes_isa(Isa i) {
    return WIDE_VECTOR<W, Test> ? i : isa_for_width<W>(i);
}

// Byte j of entry b is bit j of b: eight lanes' answer bits as their bytes.
inline constexpr auto BYTES_OF_BITS = [] {
    std::array<uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        for (int j = 0; j < 8; ++j) t[size_t(b)] |= uint64_t((b >> j) & 1) << (8 * j);
    return t;
}();

#if defined(__x86_64__)
// Four codes of width W (33..63) whose first starts at bit R (0..7) of p, as
// 64-bit lanes: each code lies in one or two of the four words loaded at p
// (R + 4W <= 256), moved into place by a fixed permutation and a shift per
// lane. A lane's second word is the next one (the last where there is none:
// its bits then land above the code and are masked off).
template <int W, int R>
struct WideQuad {
    static constexpr int word(int j) { return (R + j * W) / 64; }
    static constexpr int shift(int j) { return (R + j * W) % 64; }
    static constexpr int next(int j) { return word(j) < 3 ? word(j) + 1 : 3; }
    static constexpr int LOW = word(0) | word(1) << 2 | word(2) << 4 | word(3) << 6;
    static constexpr int HIGH = next(0) | next(1) << 2 | next(2) << 4 | next(3) << 6;
};
template <int W, int R>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i wide_quad_avx2(const uint8_t* p) {
    using Q = WideQuad<W, R>;
    static_assert(W > 32 && W < 64 && R + 4 * W <= 256);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i lo = _mm256_srlv_epi64(_mm256_permute4x64_epi64(v, Q::LOW),
                                         _mm256_setr_epi64x(Q::shift(0), Q::shift(1), Q::shift(2), Q::shift(3)));
    // A shift of 64 (a code starting on a word) gives no bits.
    const __m256i hi =
        _mm256_sllv_epi64(_mm256_permute4x64_epi64(v, Q::HIGH), _mm256_setr_epi64x(64 - Q::shift(0), 64 - Q::shift(1),
                                                                                   64 - Q::shift(2), 64 - Q::shift(3)));
    return _mm256_and_si256(_mm256_or_si256(lo, hi), _mm256_set1_epi64x(int64_t(width_mask(W))));
}

// The bits (lane j at bit j) of c op s for four codes, both below 2^63, so
// the signed comparisons order them as unsigned.
template <CmpOp Op>
[[gnu::target("avx2"), gnu::always_inline]] inline uint32_t wide_test_avx2(__m256i c, __m256i s) {
    __m256i m;
    if constexpr (Op == CmpOp::Eq || Op == CmpOp::Ne) m = _mm256_cmpeq_epi64(c, s);
    else if constexpr (Op == CmpOp::Gt || Op == CmpOp::Le) m = _mm256_cmpgt_epi64(c, s);
    else m = _mm256_cmpgt_epi64(s, c);
    return uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(m)));
}

// Lanes [0, i) of the n codes of width W (33..63) against the scalar code
// with AVX2, 32 lanes a round while every load of the round lies inside the
// len bytes; returns i (a multiple of 32), the rest being the caller's.
// Eight lanes (W bytes, starting on a byte) are two quads: the second starts
// at bit 4W of the first's byte.
template <int W, CmpOp Op>
[[gnu::target("avx2")]] inline uint64_t wide_cmp_avx2(const uint8_t* codes, uint64_t len,
                                                                         uint64_t n, uint64_t scode, uint8_t* dst) {
    constexpr int SECOND = (4 * W) / 8, R = (4 * W) % 8;
    constexpr bool FLIP = Op == CmpOp::Ne || Op == CmpOp::Le || Op == CmpOp::Ge;
    const __m256i s = _mm256_set1_epi64x(int64_t(scode));
    uint64_t i = 0;
    for (; i + 32 <= n && ((i + 24) * W) / 8 + SECOND + 32 <= len; i += 32) {
        const uint8_t* p = codes + (i * W) / 8;
        __builtin_prefetch(p + 512);
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            const uint8_t* q = p + g * W;
            uint32_t bits = wide_test_avx2<Op>(wide_quad_avx2<W, 0>(q), s) |
                            wide_test_avx2<Op>(wide_quad_avx2<W, R>(q + SECOND), s) << 4;
            if constexpr (FLIP) bits ^= 0xff;
            std::memcpy(dst + i + 8 * g, &BYTES_OF_BITS[bits], 8);
        }
    }
    return i;
}
#endif

// One width's walk writing one byte per lane, with the steps of
// unpack_chunks: 32 codes at a time through the width's unpack step while all
// 32 lanes exist and the step's words lie inside the buffer, then chunks of up
// to 32 codes through unpack_tail. `test.apply(codes, k, dst)` writes a
// chunk's bytes from its codes in the type Code<W>; `done` counts the lanes
// written before the tail chunk being read. A wide width against one scalar
// code starts with its vector loop.
template <int W, template <int> class Code, class Test>
struct ForBytesBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint8_t* codes, uint64_t len, uint64_t n, const Test* test,
                                           uint8_t* dst, uint64_t* done) {
        using T = Code<W>;
        uint64_t i = 0;
#if defined(__x86_64__)
        if constexpr (WIDE_VECTOR<W, Test> && I != Isa::Base)
            i = wide_cmp_avx2<W, Test::OP>(codes, len, n, test->scode, dst);
#endif
        while (unpack_step_fits(i, n, W, len)) {
            T buf[32];
            const uint8_t* p = codes + (i * W) / 8;
            __builtin_prefetch(p + 512);  // a block's codes are read once, straight from memory
            unpack_step<W, T, I>(p, buf);
            test->apply(buf, 32, dst + i);
            i += 32;
        }
        while (i < n) {
            *done = i;
            const uint64_t k = n - i < 32 ? n - i : 32;
            T buf[32];
            unpack_tail<W, T, I>(codes, len, i, k, buf);
            test->apply(buf, k, dst + i);
            i += k;
        }
        *done = n;
    }
};

template <template <int> class Code, class Test>
using ForBytesFn = void (*)(const uint8_t*, uint64_t, uint64_t, const Test*, uint8_t*, uint64_t*);

template <template <int> class Code, class Test, Isa I, size_t... K>
constexpr auto for_bytes_bodies(std::index_sequence<K...>) {
    return std::array<ForBytesFn<Code, Test>, sizeof...(K)>{
        &IsaClone<for_bytes_isa<int(K) + 1, Test>(I)>::template run<ForBytesBody<int(K) + 1, Code, Test>, const uint8_t*,
                                                              uint64_t, uint64_t, const Test*, uint8_t*, uint64_t*>...};
}

}  // namespace detail

// Appends one byte per lane of n codes of width w (1..64), written by `test`
// from the codes in the type Code<w>; the output grows once for all n lanes,
// and a stop while reading a tail chunk leaves only the bytes of the lanes
// before that chunk.
template <template <int> class Code, class Test>
void for_bytes_walk(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, const Test& test,
                    std::vector<uint8_t>& out) {
    static constexpr std::array<std::array<detail::ForBytesFn<Code, Test>, 64>, ISA_COUNT> bodies = {
        detail::for_bytes_bodies<Code, Test, Isa::Base>(std::make_index_sequence<64>{}),
        detail::for_bytes_bodies<Code, Test, Isa::Avx2>(std::make_index_sequence<64>{})};
    const size_t start = out.size();
    out.resize(start + n);
    uint64_t done = 0;
    try {
        bodies[uint8_t(active_isa())][w - 1](codes, len, n, &test, out.data() + start, &done);
    } catch (...) {
        out.resize(start + done);
        throw;
    }
}

// Appends one byte per lane (code op scalar code, unsigned). The output grows
// once for all n lanes; the stop on a bad width comes before it grows, and a
// stop while reading a tail chunk leaves only the bytes of the lanes before
// that chunk. Width 0 reads no code byte (every code is 0). A scalar code at
// or above 2^w, which the kernel never passes, lies above every code.
template <CmpOp Op>
inline void for_cmp_walk(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, CmpForCtx& ctx) {
    if (w > 64) walk_width_failure();
    std::vector<uint8_t>& out = *ctx.out;
    const uint64_t scode = *ctx.scode;
    if (w == 0 || scode > width_mask(w)) {
        out.resize(out.size() + n, cmp_op_test<Op>(uint64_t(0), w == 0 ? scode : ~uint64_t(0)));
        return;
    }
    for_bytes_walk<for_test_t>(codes, len, w, n, detail::ForScalarTest<Op>{scode}, out);
}

// Member table: (instance name, operator).
#define DV_CMP_FOR_MEMBERS(X)              \
    X(unpack_chunks_cmp_eq_for, CmpOp::Eq) \
    X(unpack_chunks_cmp_ne_for, CmpOp::Ne) \
    X(unpack_chunks_cmp_lt_for, CmpOp::Lt) \
    X(unpack_chunks_cmp_le_for, CmpOp::Le) \
    X(unpack_chunks_cmp_gt_for, CmpOp::Gt) \
    X(unpack_chunks_cmp_ge_for, CmpOp::Ge)

#define DV_DECLARE_CMP_FOR(name, op) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, CmpForCtx& ctx);
DV_CMP_FOR_MEMBERS(DV_DECLARE_CMP_FOR)
#undef DV_DECLARE_CMP_FOR

using CmpForMember = void (*)(const uint8_t*, uint64_t, uint32_t, uint64_t, CmpForCtx&);
// The member of an operator code 0..5.
CmpForMember cmp_for_member(CmpOp op);

// ---- delta-coded values -------------------------------------------------------

// The chunk operation of the delta comparison; everything is the caller's.
struct CmpDeltaState {
    int64_t& running;
    const int64_t& min_delta;
    std::vector<uint8_t>& out;
    const uint8_t& op;
    const int64_t& scalar;
};

// The operator an op byte stands for: codes 6..255 act as Ge.
inline CmpOp cmp_op_of_byte(uint8_t op) { return op < 6 ? CmpOp(op) : CmpOp::Ge; }

// For each code: running += min_delta + code (wrapping); dst[j] = running op
// scalar (signed). Returns the new running value.
template <CmpOp Op>
inline uint64_t delta_cmp_chunk(uint64_t running, uint64_t min_delta, int64_t scalar,
                                std::span<const uint64_t> chunk, uint8_t* dst) {
    const size_t k = chunk.size();
    for (size_t j = 0; j < k; ++j) {
        running += min_delta + chunk[j];
        dst[j] = cmp_op_test<Op>(int64_t(running), scalar);
    }
    return running;
}

// For each code: running += min_delta + code (wrapping); appends running op scalar (signed).
void cmp_delta_scalar(CmpDeltaState& st, std::span<const uint64_t> chunk);

// (codes from Delta payload byte 24, their byte length, width, lanes - 1, state).
void unpack_chunks_cmp_delta(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t count, CmpDeltaState& st);

// ---- packed short-string symbols ------------------------------------------------

// Per-value state: the output bytes, the op byte, the packed key, the block's base.
struct CmpSym8Env {
    std::vector<uint8_t>* out;
    uint8_t op;
    uint64_t key;
    uint64_t base;
};

// Appends (base + code) op key, unsigned, for every lane; widths 1..64.
inline void cmp_sym8_walk(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, CmpSym8Env& env) {
    std::vector<uint8_t>& out = *env.out;
    const uint8_t bits = cmp_outcome_bits(env.op);
    const uint64_t key = env.key;
    const uint64_t base = env.base;
    if (w - 1 > 63) walk_width_failure();
    const size_t start = out.size();
    out.resize(start + n);
    uint8_t* dst = out.data() + start;
    unpack_each(codes, len, w, n, [&](uint64_t code) { *dst++ = cmp_u64_op(bits, base + code, key); });
}

// Member table: (instance name). The two members behave alike; they serve the
// dictionary-table path and the block path of the text comparison.
#define DV_CMP_SYM8_MEMBERS(X)   \
    X(unpack_each_cmp_sym8_bytes) \
    X(unpack_each_cmp_sym8_block)

#define DV_DECLARE_CMP_SYM8(name) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, CmpSym8Env& env);
DV_CMP_SYM8_MEMBERS(DV_DECLARE_CMP_SYM8)
#undef DV_DECLARE_CMP_SYM8

}  // namespace dravik
