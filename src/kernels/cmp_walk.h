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

// One width's walk writing one byte per lane, with the steps of
// unpack_chunks: 32 codes at a time through the width's unpack step while all
// 32 lanes exist and the step's words lie inside the buffer, then chunks of up
// to 32 codes through unpack_tail. `test.apply(codes, k, dst)` writes a
// chunk's bytes from its codes in the type Code<W>; `done` counts the lanes
// written before the tail chunk being read.
template <int W, template <int> class Code, class Test>
struct ForBytesBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint8_t* codes, uint64_t len, uint64_t n, const Test* test,
                                           uint8_t* dst, uint64_t* done) {
        using T = Code<W>;
        uint64_t i = 0;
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
        &IsaClone<isa_for_width<int(K) + 1>(I)>::template run<ForBytesBody<int(K) + 1, Code, Test>, const uint8_t*,
                                                              uint64_t, uint64_t, const Test*, uint8_t*, uint64_t*>...};
}

// The comparison with one scalar code, in the step's test type.
template <CmpOp Op>
struct ForScalarTest {
    uint64_t scode;
    template <class T>
    [[gnu::always_inline]] void apply(const T* __restrict c, uint64_t k, uint8_t* __restrict o) const {
        const T d = T(scode);
        for (uint64_t j = 0; j < k; ++j) o[j] = cmp_op_test<Op>(c[j], d);
    }
};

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
