// Packed comparison with a scalar: the For, Delta and Rle paths read the
// block payload directly; every other integer leaf goes through the narrow
// decoder and compares its codes against the scalar moved into code space.
#include "kernels/compare_packed.h"

#include <cstring>
#include <string>

#include "blocks/layout.h"
#include "kernels/cmp_walk.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

// The For members themselves (most of this kernel's compile) are defined two
// operators to a file, in compare_packed_for_*.cpp, so that a build on a few
// cores compiles them side by side.

CmpForMember cmp_for_member(CmpOp op) {
    static constexpr CmpForMember members[] = {
#define DV_CMP_FOR_ENTRY(name, op) &name,
        DV_CMP_FOR_MEMBERS(DV_CMP_FOR_ENTRY)
#undef DV_CMP_FOR_ENTRY
    };
    DV_ASSERT(uint8_t(op) < 6);
    return members[uint8_t(op)];
}

namespace {

// The delta walk of one operator: the output grows once for all count lanes
// and each chunk writes its bytes in place; a stop while reading a tail chunk
// leaves the bytes of the lanes before it, and the running value of the last
// lane compared.
template <CmpOp Op>
void delta_cmp_walk(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t count, CmpDeltaState& st) {
    if (w > 64) walk_width_failure();
    std::vector<uint8_t>& out = st.out;
    const size_t start = out.size();
    out.resize(start + count);
    uint64_t running = uint64_t(st.running);
    const uint64_t md = uint64_t(st.min_delta);
    const int64_t s = st.scalar;
    uint64_t done = 0;
    try {
        unpack_chunks(codes, len, w, count, [&](std::span<const uint64_t> chunk) {
            running = delta_cmp_chunk<Op>(running, md, s, chunk, out.data() + start + done);
            done += chunk.size();
        });
    } catch (...) {
        out.resize(start + done);
        st.running = int64_t(running);
        throw;
    }
    st.running = int64_t(running);
}

template <CmpOp Op>
void delta_cmp_append(CmpDeltaState& st, std::span<const uint64_t> chunk) {
    const size_t at = st.out.size();
    st.out.resize(at + chunk.size());
    st.running = int64_t(delta_cmp_chunk<Op>(uint64_t(st.running), uint64_t(st.min_delta), st.scalar, chunk,
                                             st.out.data() + at));
}

// The per-operator instances, in operator code order 0..5.
using DeltaWalk = void (*)(const uint8_t*, uint64_t, uint32_t, uint64_t, CmpDeltaState&);
using DeltaAppend = void (*)(CmpDeltaState&, std::span<const uint64_t>);
#define DV_DELTA_WALK(op) &delta_cmp_walk<op>,
#define DV_DELTA_APPEND(op) &delta_cmp_append<op>,
constexpr DeltaWalk DELTA_WALKS[] = {DV_CMP_OPS(DV_DELTA_WALK)};
constexpr DeltaAppend DELTA_APPENDS[] = {DV_CMP_OPS(DV_DELTA_APPEND)};
#undef DV_DELTA_WALK
#undef DV_DELTA_APPEND

}  // namespace

void cmp_delta_scalar(CmpDeltaState& st, std::span<const uint64_t> chunk) {
    DELTA_APPENDS[uint8_t(cmp_op_of_byte(st.op))](st, chunk);
}

void unpack_chunks_cmp_delta(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t count, CmpDeltaState& st) {
    DELTA_WALKS[uint8_t(cmp_op_of_byte(st.op))](codes, len, w, count, st);
}

namespace {

[[noreturn]] void slice_failure(uint64_t end, uint64_t len) {
    stop("range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len));
}

// Every lane's byte when the scalar lies below every value (the block is
// above it): Ne, Gt, Ge hold.
inline uint8_t all_above(CmpOp op) { return (0x32 >> uint8_t(op)) & 1; }
// ... and when it lies above every value: Ne, Lt, Le hold.
inline uint8_t all_below(CmpOp op) { return uint8_t(op) >= 1 && uint8_t(op) <= 3; }

// Frame-of-reference codes against a value whose distance above the base is
// d (exact): a value outside the codes' range answers the whole block.
void for_codes_path(CmpOp op, const ForView& h, uint64_t n, __int128 d, std::vector<uint8_t>& values) {
    if (d < 0) {
        values.assign(n, all_above(op));
        return;
    }
    if (h.width < 64 && d >= (__int128(1) << h.width)) {
        values.assign(n, all_below(op));
        return;
    }
    const uint64_t scode = uint64_t(d);
    alignas(32) uint8_t scratch[32] = {};
    values.reserve(n);
    CmpForCtx ctx{scratch, &scode, &values};
    cmp_for_member(op)(h.codes, h.codes_len, h.width, n, ctx);
}

void for_path(CmpOp op, const Cell* c, uint64_t n, int64_t scalar, std::vector<uint8_t>& values) {
    if (c->payload_len < FOR_HEADER) slice_failure(FOR_HEADER, c->payload_len);
    const ForView h = for_view(c);
    for_codes_path(op, h, n, __int128(scalar) - __int128(int64_t(h.base)), values);
}

void delta_path(CmpOp op, const Cell* c, uint64_t n, int64_t scalar, std::vector<uint8_t>& values) {
    if (c->payload_len < DELTA_HEADER) slice_failure(DELTA_HEADER, c->payload_len);
    if (n == 0) return;
    DeltaView h = delta_view(c);
    const uint8_t bits = cmp_outcome_bits(uint8_t(op));
    values.reserve(n);
    values.push_back(cmp_i64_op(bits, h.first, scalar));
    int64_t running = h.first;
    const uint8_t opb = uint8_t(op);
    CmpDeltaState st{running, h.min_delta, values, opb, scalar};
    unpack_chunks_cmp_delta(h.codes, h.codes_len, h.width, n - 1, st);
}

void rle_path(CmpOp op, const Cell* c, uint64_t n, int64_t scalar, std::vector<uint8_t>& values) {
    if (c->payload_len < 4) slice_failure(4, c->payload_len);
    const uint32_t r = rle_run_count(c);
    const uint8_t bits = cmp_outcome_bits(uint8_t(op));
    for (uint64_t j = 0; j < r; ++j) {
        uint64_t end = RLE_HEADER + RLE_RUN_BYTES * (j + 1);
        if (end > c->payload_len) slice_failure(end, c->payload_len);
        uint64_t len = rle_run_len(c, j);
        // A well-formed block's runs add up to its lanes; more would be a broken block.
        DV_ASSERT_MSG(len <= n - std::min<uint64_t>(n, values.size()), "rle runs add up to the block's lanes");
        values.insert(values.end(), len, cmp_i64_op(bits, rle_run_value(c, j), scalar));
    }
}

// The narrow loops: per condition one pass over the elements, compared in
// a signed type one step wider than the elements (so -1 and one past the top
// stand for constants outside their range); compiled for the baseline and AVX2.
struct NarrowConditionsBody {
    template <class E, class W>
    [[gnu::always_inline]] static void each(const E* __restrict e, int64_t base, const CmpScalar* conds, size_t count,
                                            W lo, W hi, uint64_t n, uint8_t* __restrict o) {
        for (size_t k = 0; k < count; ++k) {
            const __int128 raw = __int128(conds[k].value) - __int128(base);
            const W v = raw < lo ? lo : raw > hi ? hi : W(raw);
            switch (conds[k].op) {
                case CmpOp::Eq: for (uint64_t i = 0; i < n; ++i) o[i] &= W(e[i]) == v; break;
                case CmpOp::Ne: for (uint64_t i = 0; i < n; ++i) o[i] &= W(e[i]) != v; break;
                case CmpOp::Lt: for (uint64_t i = 0; i < n; ++i) o[i] &= W(e[i]) < v; break;
                case CmpOp::Le: for (uint64_t i = 0; i < n; ++i) o[i] &= W(e[i]) <= v; break;
                case CmpOp::Gt: for (uint64_t i = 0; i < n; ++i) o[i] &= W(e[i]) > v; break;
                default: for (uint64_t i = 0; i < n; ++i) o[i] &= W(e[i]) >= v; break;
            }
        }
    }
    template <Isa I>
    [[gnu::always_inline]] static void run(NarrowWidth width, const NarrowInts* narrow, const CmpScalar* conds,
                                           size_t count, uint64_t n, uint8_t* o) {
        const int64_t base = narrow->base;
        switch (width) {
            case NarrowWidth::U8: each<uint8_t, int16_t>(narrow->codes8.data(), base, conds, count, -1, 1 << 8, n, o); break;
            case NarrowWidth::U16:
                each<uint16_t, int32_t>(narrow->codes16.data(), base, conds, count, -1, 1 << 16, n, o);
                break;
            case NarrowWidth::U32:
                each<uint32_t, int64_t>(narrow->codes32.data(), base, conds, count, -1, int64_t(1) << 32, n, o);
                break;
            case NarrowWidth::I64:
                each<int64_t, int64_t>(narrow->values64.data(), base, conds, count, INT64_MIN, INT64_MAX, n, o);
                break;
        }
    }
};

bool narrow_path(CmpOp op, const Leaf& leaf, uint64_t n, int64_t scalar, NarrowInts& narrow,
                 std::vector<uint8_t>& validity, std::vector<uint8_t>& values) {
    auto [width, flag] = leaf_into_int_narrow(leaf, n, narrow, validity);
    values.assign(n, 1);
    const CmpScalar one[1] = {{op, scalar}};
    narrow_and_conditions(width, narrow, one, n, values.data());
    return flag;
}

}  // namespace

bool cmp_packed_scalar(CmpOp op, const Leaf& leaf, uint64_t n, int64_t scalar, NarrowInts& narrow,
                       std::vector<uint8_t>& validity, std::vector<uint8_t>& values) {
    values.clear();
    validity.clear();
    if (leaf.tag == LeafTag::Cell) {
        const Cell* c = leaf.cell();
        Encoding e = encoding_from_byte(c->encoding);
        if (e == Encoding::For || e == Encoding::Delta || e == Encoding::Rle) {
            bool own = mask_from_cell(c, validity);
            if (e == Encoding::For) for_path(op, c, n, scalar, values);
            else if (e == Encoding::Delta) delta_path(op, c, n, scalar, values);
            else rle_path(op, c, n, scalar, values);
            return own;
        }
    }
    return narrow_path(op, leaf, n, scalar, narrow, validity, values);
}

void cmp_sym8for_key(CmpOp op, const Cell* c, uint64_t n, uint64_t key, std::vector<uint8_t>& values) {
    if (n > c->lanes) stop_index(c->lanes, n - 1);
    if (c->payload_len < FOR_HEADER) slice_failure(FOR_HEADER, c->payload_len);
    const ForView h = for_view(c);
    values.clear();
    for_codes_path(op, h, n, __int128(key) - __int128(h.base), values);
}

void narrow_and_conditions(NarrowWidth width, const NarrowInts& narrow, std::span<const CmpScalar> conds, uint64_t n,
                           uint8_t* out) {
    const size_t have = width == NarrowWidth::U8    ? narrow.codes8.size()
                        : width == NarrowWidth::U16 ? narrow.codes16.size()
                        : width == NarrowWidth::U32 ? narrow.codes32.size()
                                                    : narrow.values64.size();
    DV_ASSERT(have >= n);
    using Fn = void (*)(NarrowWidth, const NarrowInts*, const CmpScalar*, size_t, uint64_t, uint8_t*);
    static constexpr Fn copies[ISA_COUNT] = {
        &IsaClone<Isa::Base>::run<NarrowConditionsBody, NarrowWidth, const NarrowInts*, const CmpScalar*, size_t,
                                  uint64_t, uint8_t*>,
        &IsaClone<Isa::Avx2>::run<NarrowConditionsBody, NarrowWidth, const NarrowInts*, const CmpScalar*, size_t,
                                  uint64_t, uint8_t*>};
    copies[uint8_t(active_isa())](width, &narrow, conds.data(), conds.size(), n, out);
}

void cmp_chunk_scalar(std::span<const uint64_t> chunk, std::span<const CmpCondition> conditions, uint8_t* scratch32,
                      std::vector<uint8_t>& out) {
    const size_t k = chunk.size();
    DV_ASSERT(k <= 32);
    std::memset(scratch32, 1, k);
    for (const CmpCondition& cond : conditions) {
        const uint8_t bits = cmp_outcome_bits(uint8_t(cond.op));
        for (size_t i = 0; i < k; ++i) scratch32[i] &= cmp_u64_op(bits, chunk[i], cond.value);
    }
    out.insert(out.end(), scratch32, scratch32 + k);
}

void cmp_lane_scalar_push(uint64_t i, uint64_t s, const Cell* cell, CmpOp op, uint64_t key, std::vector<uint8_t>& out) {
    if (const uint8_t* m = block_mask(cell)) {
        if (i >= BLOCK_LANES)
            stop_index(MASK_BYTES, i >> 3);
        if (!mask_lane(m, i)) {
            out.push_back(0);
            return;
        }
    }
    out.push_back(cmp_u64_op(cmp_outcome_bits(uint8_t(op)), s, key));
}

}  // namespace dravik
