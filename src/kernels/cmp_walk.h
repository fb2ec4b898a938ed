// Bit-unpacking instances of the comparison kernels: frame-of-reference codes
// against a scalar already moved into code space (one member per operator, a
// chunk walk fused with a fixed test), delta-coded values against a scalar (a
// chunk walk that rebuilds the running value), and packed short-string
// symbols against a packed key (a per-value walk). Each family is one template
// plus a member table; the loops come from the walkers of bitpack/walk.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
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
// the scalar code (0 <= scalar code < 2^w) and the output byte vector.
struct CmpForCtx {
    uint8_t* scratch;
    const uint64_t* scode;
    std::vector<uint8_t>* out;
};

template <CmpOp Op>
inline uint8_t for_code_test(uint64_t code, uint64_t d) {
    if constexpr (Op == CmpOp::Eq) return code == d;
    else if constexpr (Op == CmpOp::Ne) return code != d;
    else if constexpr (Op == CmpOp::Lt) return code < d;
    else if constexpr (Op == CmpOp::Le) return code <= d;
    else if constexpr (Op == CmpOp::Gt) return code > d;
    else return code >= d;
}

// Appends one byte per lane (code op scalar code, unsigned) in pieces of up to
// 32 bytes gathered in the scratch. The output grows once for all n lanes;
// the walker's stop on a bad width comes before it grows.
template <CmpOp Op>
inline void for_cmp_walk(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, CmpForCtx& ctx) {
    if (w > 64) walk_width_failure();
    uint8_t* scratch = ctx.scratch;
    std::vector<uint8_t>& out = *ctx.out;
    const size_t start = out.size();
    out.resize(start + n);
    uint8_t* dst = out.data() + start;
    unpack_chunks(codes, len, w, n, [&](std::span<const uint64_t> chunk) {
        const uint64_t d = *ctx.scode;
        const size_t k = chunk.size();
        if (k == 32) {
            for (size_t i = 0; i < 32; ++i) scratch[i] = for_code_test<Op>(chunk[i], d);
            std::memcpy(dst, scratch, 32);
        } else {
            for (size_t i = 0; i < k; ++i) scratch[i] = for_code_test<Op>(chunk[i], d);
            std::memcpy(dst, scratch, k);
        }
        dst += k;
    });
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

// For each code: running += min_delta + code (wrapping); appends running op scalar (signed).
inline void cmp_delta_scalar(CmpDeltaState& st, std::span<const uint64_t> chunk) {
    uint64_t r = uint64_t(st.running);
    const uint64_t d = uint64_t(st.min_delta);
    const uint8_t bits = cmp_outcome_bits(st.op);
    const int64_t s = st.scalar;
    const size_t at = st.out.size();
    st.out.resize(at + chunk.size());
    uint8_t* dst = st.out.data() + at;
    for (uint64_t c : chunk) {
        r = r + d + c;
        *dst++ = cmp_i64_op(bits, int64_t(r), s);
    }
    st.running = int64_t(r);
}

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
