// Predicate conjuncts on encoded leaves (see predicate_leaves.h). Integer
// leaves are decided from their constant or value range where they can be,
// For codes are tested in code space, Delta values as a running sum and Rle
// runs once per run; string and membership tests compare packed keys on
// Sym8For blocks and otherwise run the whole-column kernels, which work on
// the block's own dictionary and packed forms.
// The kernel loops here are written to vectorise; the vectoriser's cheapest
// cost model (the default at -O2) leaves loops of run-time length scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include "pipeline/predicate_leaves.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "decode/decode.h"
#include "kernels/cmp_walk.h"
#include "kernels/compare.h"
#include "kernels/compare_packed.h"
#include "kernels/compare_text.h"
#include "kernels/constleaf.h"
#include "kernels/isin.h"
#include "pipeline/compute_kernels.h"
#include "pipeline/vector.h"
#include "runtime/stop.h"
#include "scratch/scratch.h"

namespace dravik {

namespace {

inline uint8_t cmp_signed(CmpOp op, int64_t a, int64_t b) { return cmp_i64_op(cmp_outcome_bits(uint8_t(op)), a, b); }
inline uint8_t cmp_unsigned(CmpOp op, uint64_t a, uint64_t b) {
    return cmp_u64_op(cmp_outcome_bits(uint8_t(op)), a, b);
}

uint8_t all_hold(std::span<const IntCondition> conds, int64_t v) {
    for (const IntCondition& c : conds)
        if (!cmp_signed(c.op, v, c.value)) return 0;
    return 1;
}

enum class Decided : uint8_t { False = 0, True = 1, Open = 2 };

// One condition over every value in [lo, hi].
Decided decide(CmpOp op, int64_t lo, int64_t hi, int64_t v) {
    switch (op) {
        case CmpOp::Eq:
            if (v < lo || v > hi) return Decided::False;
            return lo == hi ? Decided::True : Decided::Open;
        case CmpOp::Ne:
            if (v < lo || v > hi) return Decided::True;
            return lo == hi ? Decided::False : Decided::Open;
        case CmpOp::Lt: return hi < v ? Decided::True : lo >= v ? Decided::False : Decided::Open;
        case CmpOp::Le: return hi <= v ? Decided::True : lo > v ? Decided::False : Decided::Open;
        case CmpOp::Gt: return lo > v ? Decided::True : hi <= v ? Decided::False : Decided::Open;
        default: return lo >= v ? Decided::True : hi < v ? Decided::False : Decided::Open;
    }
}

// The value range of a leaf: a sequence, or a cell with a zone map and no nulls.
std::optional<std::pair<int64_t, int64_t>> leaf_range(const Leaf& leaf) {
    if (leaf.tag == LeafTag::Sequence) {
        const __int128 a = int64_t(leaf.value);
        const __int128 b = a + __int128(leaf.step) * __int128(leaf.lanes - 1);
        if (b < INT64_MIN || b > INT64_MAX) return std::nullopt;
        return std::pair{int64_t(std::min(a, b)), int64_t(std::max(a, b))};
    }
    if (leaf.tag == LeafTag::Cell) {
        const Cell* c = leaf.cell();
        if (c->has(attrs::HAS_ZONEMAP) && !c->has(attrs::HAS_NULLS)) return std::pair{int64_t(c->min), int64_t(c->max)};
    }
    return std::nullopt;
}

// The cell's validity applied to the lane bytes: a 1 becomes the lane's bit.
void apply_mask(const Cell* c, uint8_t* bytes, uint64_t n) {
    const uint8_t* m = block_mask(c);
    if (!m) return;
    if (n > BLOCK_LANES) stop_assert("n <= BLOCK_LANES");
    for (uint64_t i = 0; i < n; ++i) bytes[i] &= mask_lane(m, i);
}

Encoding leaf_encoding(const Cell* c) {
    if (c->encoding > 12) stop("valid encoding");
    return Encoding(c->encoding);
}

// The remaining conditions of one For leaf, moved into code space; none
// when the leaf is decided (then `fill` holds its byte).
std::optional<std::vector<CmpCond>> for_code_space(std::span<const IntCondition> conds, int64_t base, uint32_t w,
                                                   uint8_t& fill) {
    std::vector<CmpCond> out;
    const __int128 span = w >= 64 ? (__int128(1) << 64) : (__int128(1) << w);
    for (const IntCondition& c : conds) {
        const __int128 d = __int128(c.value) - __int128(base);
        const CmpOp op = c.op;
        if (d < 0) {
            if (op == CmpOp::Ne || op == CmpOp::Gt || op == CmpOp::Ge) continue;
            fill = 0;
            return std::nullopt;
        }
        if (d >= span) {
            if (op == CmpOp::Ne || op == CmpOp::Lt || op == CmpOp::Le) continue;
            fill = 0;
            return std::nullopt;
        }
        out.push_back(CmpCond{op, uint64_t(d)});
    }
    if (out.empty()) {
        fill = 1;
        return std::nullopt;
    }
    return out;
}

// Plain 64-bit lanes compared where they lie: one vectorised pass per
// condition, straight from the payload.
bool plain_int_conditions(const Cell* c, std::span<const IntCondition> conds, uint64_t n, std::vector<uint8_t>& out) {
    if (c->enc() != Encoding::Plain || c->payload_len < 8 * n) return false;
    const size_t start = out.size();
    out.resize(start + n, 1);
    uint8_t* __restrict o = out.data() + start;
    const uint8_t* p = c->payload;
    // Values whose zone map lies within 32 bits, against constants that do
    // too, compare as 32-bit integers: the same answers, and the baseline
    // vector instructions have 32-bit comparisons but no 64-bit ones.
    auto fits32 = [](int64_t x) { return x >= INT32_MIN && x <= INT32_MAX; };
    bool narrow = c->has(attrs::HAS_ZONEMAP) && fits32(int64_t(c->min)) && fits32(int64_t(c->max));
    for (const IntCondition& cond : conds) narrow = narrow && fits32(cond.value);
    for (const IntCondition& cond : conds) {
        const int64_t v = cond.value;
        with_cmp_op(cond.op, [&](auto opc) {
            if (narrow) {
                const int32_t v32 = int32_t(v);
                for (uint64_t i = 0; i < n; ++i)
                    o[i] &= cmp_values<decltype(opc)::value>(int32_t(load_le<int64_t>(p + 8 * i)), v32);
            } else {
                for (uint64_t i = 0; i < n; ++i) o[i] &= cmp_values<decltype(opc)::value>(load_le<int64_t>(p + 8 * i), v);
            }
        });
    }
    apply_mask(c, o, n);
    return true;
}

// What the narrowed fallback keeps from one leaf to the next.
struct NarrowScratch {
    NarrowInts narrow;
    std::vector<uint8_t> mask;
    std::vector<CmpScalar> conds;
};

// Appends the bytes of one general integer leaf for the conditions.
void int_leaf_conditions(const Leaf& leaf, std::span<const IntCondition> conds, NarrowScratch& scratch,
                         std::vector<uint8_t>& out) {
    const uint64_t n = leaf.lanes;
    const size_t start = out.size();
    if (leaf.tag == LeafTag::Cell) {
        const Cell* c = leaf.cell();
        switch (leaf_encoding(c)) {
            case Encoding::For: {
                if (c->payload_len < FOR_HEADER) stop_assert("For payload holds its 16-byte header");
                ForView h = for_view(c);
                uint8_t fill = 0;
                auto code_conds = for_code_space(conds, int64_t(h.base), h.width, fill);
                if (!code_conds) {
                    out.resize(start + n, fill);
                } else if (code_conds->size() == 2 &&
                           (((*code_conds)[0].op == CmpOp::Ge && (*code_conds)[1].op == CmpOp::Lt) ||
                            ((*code_conds)[0].op == CmpOp::Lt && (*code_conds)[1].op == CmpOp::Ge))) {
                    const bool ge_first = (*code_conds)[0].op == CmpOp::Ge;
                    PredRangeState st{(*code_conds)[ge_first ? 0 : 1].value, (*code_conds)[ge_first ? 1 : 0].value, &out};
                    unpack_chunks_pred_range_for(h.codes, h.codes_len, h.width, n, st);
                } else {
                    uint8_t scratch[32] = {};
                    PredForState st{scratch, *code_conds, &out};
                    unpack_chunks_pred_all_for(h.codes, h.codes_len, h.width, n, st);
                }
                apply_mask(c, out.data() + start, n);
                return;
            }
            case Encoding::Delta: {
                if (c->payload_len < DELTA_HEADER) stop_assert("Delta payload holds its 24-byte header");
                DeltaView h = delta_view(c);
                std::vector<CmpCond> cc;
                for (const IntCondition& x : conds) cc.push_back(CmpCond{x.op, uint64_t(x.value)});
                out.push_back(all_hold(conds, h.first));
                PredDeltaState st{h.first, h.min_delta, cc, &out};
                if (n > 1) unpack_chunks_pred_all_delta(h.codes, h.codes_len, h.width, n - 1, st);
                apply_mask(c, out.data() + start, n);
                return;
            }
            case Encoding::Rle: {
                if (c->payload_len < RLE_HEADER) stop_assert("Rle payload holds its run count");
                const uint64_t runs = rle_run_count(c);
                if (RLE_HEADER + runs * RLE_RUN_BYTES > c->payload_len) stop_assert("Rle runs lie inside the payload");
                for (uint64_t j = 0; j < runs; ++j) {
                    const uint64_t len = rle_run_len(c, j);
                    if (out.size() - start + len > n) stop_assert("Rle runs cover the block's lanes");
                    out.resize(out.size() + len, all_hold(conds, rle_run_value(c, j)));
                }
                out.resize(start + n, 0);
                apply_mask(c, out.data() + start, n);
                return;
            }
            default:
                if (plain_int_conditions(c, conds, n, out)) return;
                break;
        }
    }
    // Every other form: the values as the narrowest elements over a base,
    // each condition moved into element space and ANDed in.
    const auto [width, has_mask] = leaf_into_int_narrow(leaf, n, scratch.narrow, scratch.mask);
    out.resize(start + n, 1);
    uint8_t* __restrict o = out.data() + start;
    scratch.conds.clear();
    for (const IntCondition& c : conds) scratch.conds.push_back(CmpScalar{c.op, c.value});
    narrow_and_conditions(width, scratch.narrow, scratch.conds, n, o);
    if (has_mask)
        for (uint64_t i = 0; i < n; ++i) o[i] &= mask_lane(scratch.mask.data(), i);
}

// entry op text for each of a dictionary's (at most 256) entries, 0 for a
// null entry, read where the entries lie: packed short strings and string
// views in place, any other form through its decoded strings.
void dict_entry_answers(const Cell* dict, CmpOp op, std::string_view text, uint8_t (&table)[256]) {
    const uint64_t entries = std::min<uint64_t>(dict->lanes, 256);
    const uint8_t* mask = block_mask(dict);
    auto valid = [&](uint64_t j) { return !mask || mask_lane(mask, j); };
    const uint64_t body = payload_body_len(dict);
    if (dict->enc() == Encoding::Sym8 && body >= 8 * dict->lanes) {
        char buf[8];
        for (uint64_t j = 0; j < entries; ++j) {
            if (!valid(j)) continue;
            const uint32_t len = unpack_sym8(load_le<uint64_t>(dict->payload + 8 * j), buf);
            table[j] = bytes_cmp_op(op, std::string_view(buf, len), text);
        }
        return;
    }
    if (dict->enc() == Encoding::Views && body >= VIEW_BYTES * dict->lanes) {
        const uint64_t heap = body - VIEW_BYTES * dict->lanes;
        bool inside = true;
        for (uint64_t j = 0; j < entries && inside; ++j) {
            const uint8_t* v = dict->payload + VIEW_BYTES * j;
            const uint64_t len = load_le<uint32_t>(v);
            inside = !valid(j) || len <= VIEW_INLINE || (len <= heap && load_le<uint64_t>(v + 8) <= heap - len);
        }
        if (inside) {
            for (uint64_t j = 0; j < entries; ++j)
                if (valid(j)) table[j] = bytes_cmp_op(op, view_str(dict, j), text);
            return;
        }
    }
    auto decoded = vector_into_str(dict);
    for (size_t j = 0; j < decoded.values.size() && j < 256; ++j)
        table[j] = (decoded.validity[j] & 1) && bytes_cmp_op(op, decoded.values[j], text);
}

// Lane bytes of a Bool column, 1 where the lane is true and valid.
void push_true_lanes(const CellRef& col, std::vector<uint8_t>& out) {
    auto lanes = vector_into_bool(col.get());
    const size_t start = out.size();
    out.resize(start + lanes.values.size());
    for (size_t i = 0; i < lanes.values.size(); ++i) out[start + i] = lanes.values[i] & lanes.validity[i] & 1;
}

}  // namespace

// ---- walker instances ----

namespace {

// ANDs (value op constant) into o[0..k) for one condition, the values and the
// constant in one type (unsigned codes, signed delta values).
template <class T>
[[gnu::always_inline]] inline void and_condition(CmpOp op, const T* __restrict v, T c, uint64_t k,
                                                 uint8_t* __restrict o) {
    switch (op) {
        case CmpOp::Eq: for (uint64_t j = 0; j < k; ++j) o[j] &= v[j] == c; break;
        case CmpOp::Ne: for (uint64_t j = 0; j < k; ++j) o[j] &= v[j] != c; break;
        case CmpOp::Lt: for (uint64_t j = 0; j < k; ++j) o[j] &= v[j] < c; break;
        case CmpOp::Le: for (uint64_t j = 0; j < k; ++j) o[j] &= v[j] <= c; break;
        case CmpOp::Gt: for (uint64_t j = 0; j < k; ++j) o[j] &= v[j] > c; break;
        default: for (uint64_t j = 0; j < k; ++j) o[j] &= v[j] >= c; break;
    }
}

// The For tests, each on a chunk of codes in the width's code type (every
// code-space constant is below 2^w, so it fits that type and the unsigned
// order is kept): lo <= code < lo + span as one compare of the wrapped
// difference (span 0 passes nothing), or every condition ANDed.
struct ForRangeTest {
    uint64_t lo, span;
    template <class T>
    [[gnu::always_inline]] void apply(const T* __restrict c, uint64_t k, uint8_t* __restrict o) const {
        const T l = T(lo), s = T(span);
        for (uint64_t j = 0; j < k; ++j) o[j] = T(c[j] - l) < s;
    }
};
struct ForAllTest {
    std::span<const CmpCond> conds;
    template <class T>
    [[gnu::always_inline]] void apply(const T* __restrict c, uint64_t k, uint8_t* __restrict o) const {
        for (uint64_t j = 0; j < k; ++j) o[j] = 1;
        for (const CmpCond& x : conds) and_condition<T>(x.op, c, T(x.value), k, o);
    }
};

// One width's walk over For codes, each lane's byte written in place from
// the chunk's codes (the steps of unpack_chunks; `done` counts the lanes
// written before the tail chunk being read).
template <int W, class Test>
struct ForTestBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint8_t* codes, uint64_t len, uint64_t n, const Test* test,
                                           uint8_t* dst, uint64_t* done) {
        using T = for_code_t<W>;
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

template <class Test, Isa I, size_t... K>
constexpr auto for_test_bodies(std::index_sequence<K...>) {
    using Fn = void (*)(const uint8_t*, uint64_t, uint64_t, const Test*, uint8_t*, uint64_t*);
    return std::array<Fn, sizeof...(K)>{
        &IsaClone<isa_for_width<int(K) + 1>(I)>::template run<ForTestBody<int(K) + 1, Test>, const uint8_t*, uint64_t,
                                                              uint64_t, const Test*, uint8_t*, uint64_t*>...};
}

// Appends one byte per lane, test(code); the output grows once. Width 0
// reads no code byte (every code is 0); a stop while reading a tail chunk
// leaves the bytes of the lanes before that chunk.
template <class Test>
void for_test_walk(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, const Test& test,
                   std::vector<uint8_t>& out) {
    if (w > 64) walk_width_failure();
    const size_t start = out.size();
    out.resize(start + n);
    if (w == 0) {
        const uint8_t zero = 0;
        uint8_t byte = 0;
        test.apply(&zero, 1, &byte);
        std::memset(out.data() + start, byte, n);
        return;
    }
    using Fn = void (*)(const uint8_t*, uint64_t, uint64_t, const Test*, uint8_t*, uint64_t*);
    static constexpr std::array<std::array<Fn, 64>, ISA_COUNT> bodies = {
        for_test_bodies<Test, Isa::Base>(std::make_index_sequence<64>{}),
        for_test_bodies<Test, Isa::Avx2>(std::make_index_sequence<64>{})};
    uint64_t done = 0;
    try {
        bodies[uint8_t(active_isa())][w - 1](codes, len, n, &test, out.data() + start, &done);
    } catch (...) {
        out.resize(start + done);
        throw;
    }
}

}  // namespace

void eval_delta_conjuncts(PredDeltaState& st, std::span<const uint64_t> chunk) {
    std::vector<uint8_t>& out = *st.out;
    const size_t k = chunk.size();
    DV_ASSERT(k <= 32);
    // The running values first (a chain of wrapping adds), then one pass per
    // condition over them.
    int64_t values[32];
    uint64_t running = uint64_t(st.running);
    const uint64_t md = uint64_t(st.min_delta);
    for (size_t j = 0; j < k; ++j) {
        running += md + chunk[j];
        values[j] = int64_t(running);
    }
    st.running = int64_t(running);
    uint8_t bytes[32];
    std::memset(bytes, 1, k);
    for (const CmpCond& c : st.conds) and_condition<int64_t>(c.op, values, int64_t(c.value), k, bytes);
    out.insert(out.end(), bytes, bytes + k);
}

void unpack_chunks_pred_all_delta(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t count, PredDeltaState& st) {
    unpack_chunks(codes, len, w, count, [&](std::span<const uint64_t> chunk) { eval_delta_conjuncts(st, chunk); });
}

void unpack_chunks_pred_all_for(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t count, PredForState& st) {
    for_test_walk(codes, len, w, count, ForAllTest{st.conds}, *st.out);
}

void unpack_chunks_pred_range_for(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t count, PredRangeState& st) {
    // hi > lo, else nothing passes.
    for_test_walk(codes, len, w, count, ForRangeTest{st.lo, st.hi > st.lo ? st.hi - st.lo : 0}, *st.out);
}

void unpack_each_pred_is_in_int(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t count, PredIsInState& st) {
    if (w == 0) walk_width_failure();
    unpack_each(codes, len, w, count, [&](uint64_t code) {
        const uint64_t lane = st.lane++;
        st.out[lane] = (!st.mask || mask_lane(st.mask, lane)) && st.set->contains_symbol(st.base + code);
    });
}

void unpack_each_cmp_masked(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t count, PredCmpMaskedState& st) {
    if (w == 0) walk_width_failure();
    unpack_each(codes, len, w, count, [&](uint64_t code) {
        cmp_lane_scalar_push(st.lane++, st.base + code, st.cell, st.op, st.key, *st.out);
    });
}

// ---- integer conditions ----

std::vector<uint8_t> int_conditions_on_leaves(const Cell* cell, std::span<const IntCondition> conds) {
    std::vector<Leaf> leaves;
    vector_leaves(cell, leaves);
    std::vector<uint8_t> out;
    out.reserve(cell->lanes);
    std::vector<IntCondition> open;
    NarrowScratch scratch;
    for (const Leaf& leaf : leaves) {
        const uint64_t n = leaf.lanes;
        LeafConstState cs = leaf_const_state(leaf);
        if (cs.is_all_null()) {
            out.resize(out.size() + n, 0);
            continue;
        }
        if (cs.is_constant()) {
            out.resize(out.size() + n, all_hold(conds, int64_t(cs.word)));
            continue;
        }
        open.assign(conds.begin(), conds.end());
        if (auto range = leaf_range(leaf)) {
            open.clear();
            bool fails = false;
            for (const IntCondition& c : conds) {
                Decided d = decide(c.op, range->first, range->second, c.value);
                if (d == Decided::False) {
                    fails = true;
                    break;
                }
                if (d == Decided::Open) open.push_back(c);
            }
            if (fails || open.empty()) {
                out.resize(out.size() + n, fails ? 0 : 1);
                continue;
            }
        }
        int_leaf_conditions(leaf, open, scratch, out);
    }
    return out;
}

std::vector<uint8_t> int_condition_on_leaves(const Cell* cell, CmpOp op, int64_t value) {
    std::vector<Leaf> leaves;
    vector_leaves(cell, leaves);
    std::vector<uint8_t> out, bytes, validity;
    out.reserve(cell->lanes);
    NarrowInts narrow;
    for (const Leaf& leaf : leaves) {
        const uint64_t n = leaf.lanes;
        LeafConstState cs = leaf_const_state(leaf);
        if (cs.is_all_null()) {
            out.resize(out.size() + n, 0);
            continue;
        }
        if (cs.is_constant()) {
            out.resize(out.size() + n, cmp_signed(op, int64_t(cs.word), value));
            continue;
        }
        if (auto range = leaf_range(leaf)) {
            Decided d = decide(op, range->first, range->second, value);
            if (d != Decided::Open) {
                out.resize(out.size() + n, uint8_t(d));
                continue;
            }
        }
        if (leaf.tag == LeafTag::Cell) {
            const IntCondition one[1] = {{op, value}};
            if (plain_int_conditions(leaf.cell(), one, n, out)) continue;
        }
        // The first leaf's bytes land in the output itself, the others after it.
        const size_t start = out.size();
        const bool masked = cmp_packed_scalar(op, leaf, n, value, narrow, validity, start == 0 ? out : bytes);
        if (start == 0) out.resize(n);
        else out.insert(out.end(), bytes.begin(), bytes.begin() + n);
        if (masked)
            for (uint64_t i = 0; i < n; ++i) out[start + i] &= mask_lane(validity.data(), i);
    }
    return out;
}

// ---- floating conditions ----

std::optional<std::vector<uint8_t>> float_condition_on_leaves(const Cell* cell, CmpOp op, double value) {
    const uint64_t n = cell->lanes;
    if (cell->enc() != Encoding::Plain || cell->kind != uint8_t(Kind::Float) || n > BLOCK_LANES ||
        payload_body_len(cell) < 8 * n)
        return std::nullopt;
    // Payloads are at least 64-byte aligned: the doubles are read in place.
    const F64Lanes lanes{reinterpret_cast<const double*>(cell->payload), n};
    CmpBytes bytes = cmp_float_forms_const(op, NumLaneForm{lanes}, value, n);
    if (bytes) apply_mask(cell, bytes->data(), n);
    return bytes;
}

// ---- strings and membership ----

std::vector<uint8_t> str_condition_on_leaves(const Cell* cell, CmpOp op, std::string_view text) {
    const auto key = pack_sym8(text);
    std::vector<uint8_t> out;
    out.reserve(cell->lanes);
    // A Sym8For block with a key compares packed keys; the rest runs through
    // the whole-column comparison, which reads each encoding in its own form.
    if (cell->enc() == Encoding::Sym8For && key && cell->payload_len >= FOR_HEADER) {
        ForView h = for_view(cell);
        if (h.width > 0 && h.width <= 64) {
            const uint64_t bytes = (cell->lanes * h.width + 7) / 8;
            if (FOR_HEADER + bytes > cell->payload_len) stop_assert("Sym8For codes lie inside the payload");
            PredCmpMaskedState st{cell, op, *key, h.base, 0, &out};
            unpack_each_cmp_masked(h.codes, bytes, h.width, cell->lanes, st);
            return out;
        }
    }
    // A dictionary block of one-byte codes: each entry is compared once and
    // the lanes look their code's answer up (a table of every byte value,
    // so no code can read past it).
    if (cell->enc() == Encoding::Dict && cell->child_cell() && dict_code_width(cell->child_cell()->lanes) == 1 &&
        cell->payload_len >= cell->lanes) {
        uint8_t table[256] = {};
        dict_entry_answers(cell->child_cell(), op, text, table);
        const uint64_t n = cell->lanes;
        out.resize(n);
        const uint8_t* __restrict codes = cell->payload;
        uint8_t* __restrict o = out.data();
        // The answer decided per entry: one passing entry (an equality on a
        // dictionary of distinct texts) is a compare of each code with its
        // code, none passing is no lane; otherwise each lane looks up its code.
        uint32_t passing = 0, first = 0;
        for (uint32_t j = 256; j-- > 0;)
            if (table[j]) ++passing, first = j;
        if (passing == 0) {
            std::memset(o, 0, n);
            return out;
        }
        if (passing == 1) {
            const uint8_t c = uint8_t(first);
            for (uint64_t i = 0; i < n; ++i) o[i] = codes[i] == c;
        } else {
            for (uint64_t i = 0; i < n; ++i) o[i] = table[codes[i]];
        }
        if (const uint8_t* m = block_mask(cell))
            for (uint64_t i = 0; i < n; ++i) o[i] &= mask_lane(m, i);
        return out;
    }
    CellRef column = CellRef::retain(const_cast<Cell*>(cell));
    CellRef scalar = constant_lanes_cell(Kind::Str, ConstValue::str(std::string(text)), cell->lanes);
    auto r = cmp_kernel(op, column, scalar);
    if (!r) stop_unreachable("a Str column compares with a Str literal");
    push_true_lanes(*r, out);
    return out;
}

std::vector<uint8_t> membership_on_leaves(const Cell* cell, const IsInSet& set) {
    std::vector<uint8_t> out;
    if (set.variant == IsInSet::Variant::Str && cell->enc() == Encoding::Sym8For && cell->payload_len >= FOR_HEADER) {
        ForView h = for_view(cell);
        const uint8_t* mask = block_mask(cell);
        out.assign(cell->lanes, 0);
        if (h.width == 0) {
            const uint8_t hit = set.str.contains_symbol(h.base);
            for (uint64_t i = 0; i < cell->lanes; ++i) out[i] = hit && (!mask || mask_lane(mask, i));
            return out;
        }
        if (h.width <= 64) {
            const uint64_t bytes = (cell->lanes * h.width + 7) / 8;
            if (FOR_HEADER + bytes > cell->payload_len) stop_assert("Sym8For codes lie inside the payload");
            PredIsInState st{&set.str, mask, 0, h.base, out.data()};
            unpack_each_pred_is_in_int(h.codes, bytes, h.width, cell->lanes, st);
            return out;
        }
    }
    auto r = is_in_kernel(CellRef::retain(const_cast<Cell*>(cell)), set);
    if (!r) stop_unreachable("the set's kind suits the column");
    push_true_lanes(*r, out);
    return out;
}

}  // namespace dravik
