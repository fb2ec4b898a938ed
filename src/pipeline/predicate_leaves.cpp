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

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "decode/decode.h"
#include "kernels/cmp_walk.h"
#include "kernels/compare.h"
#include "kernels/compare_packed.h"
#include "kernels/compare_gdict.h"
#include "kernels/compare_text.h"
#include "kernels/constleaf.h"
#include "kernels/isin.h"
#include "pipeline/compute.h"
#include "pipeline/compute_kernels.h"
#include "runtime/host.h"
#include "pipeline/dictops.h"
#include "pipeline/vector.h"
#include "runtime/stop.h"
#include "scratch/scratch.h"

namespace dravik {

namespace {

inline uint8_t cmp_signed(CmpOp op, int64_t a, int64_t b) { return cmp_i64_op(cmp_outcome_bits(uint8_t(op)), a, b); }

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

// Plain 64-bit lanes compared where they lie, each condition one vectorised
// pass ANDed into rows[0, n) straight from the payload (conditions the zone
// map decides for every value are skipped, or fail every row), then the
// cell's validity.
bool plain_int_conditions_and(const Cell* c, std::span<const IntCondition> conds, uint64_t n, uint8_t* rows) {
    if (!plain_words_fit(c, n)) return false;
    const bool zoned = c->has(attrs::HAS_ZONEMAP);
    // Payloads are at least 64-byte aligned: the values are read in place.
    const int64_t* values = reinterpret_cast<const int64_t*>(c->payload);
    const IntLaneForm lanes{I64Lanes{values, n}};
    // The portable loops have no 64-bit comparison: there, values whose zone
    // map lies within 32 bits, against constants that do too, compare as
    // 32-bit integers (the same answers).
    auto fits32 = [](int64_t x) { return x >= INT32_MIN && x <= INT32_MAX; };
    const bool narrow = zoned && fits32(int64_t(c->min)) && fits32(int64_t(c->max)) && !cpu_has_avx2();
    for (const IntCondition& cond : conds) {
        const Decided d = zoned ? decide(cond.op, int64_t(c->min), int64_t(c->max), cond.value) : Decided::Open;
        if (d == Decided::True) continue;
        if (d == Decided::False) {
            std::memset(rows, 0, n);
            return true;
        }
        if (narrow && fits32(cond.value)) {
            const int32_t v32 = int32_t(cond.value);
            with_cmp_op(cond.op, [&](auto opc) {
                for (uint64_t i = 0; i < n; ++i) rows[i] &= cmp_values<decltype(opc)::value>(int32_t(values[i]), v32);
            });
        } else if (!cmp_int_forms_const_and(cond.op, lanes, cond.value, n, rows)) {
            stop_assert("the payload holds n lanes");
        }
    }
    apply_mask(c, rows, n);
    return true;
}

// The same, appending the bytes to out.
bool plain_int_conditions(const Cell* c, std::span<const IntCondition> conds, uint64_t n, std::vector<uint8_t>& out) {
    if (!plain_words_fit(c, n)) return false;
    const size_t start = out.size();
    out.resize(start + n, 1);
    return plain_int_conditions_and(c, conds, n, out.data() + start);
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

// Equality with a text of at most twelve bytes over a Views payload from
// lane `from`: each lane's length and inline bytes (its two words) compared
// under the text's masks at once, the answer flipped for Ne and null lanes
// cleared. Stops at a long lane (whose heap bytes the lane loop checks);
// returns where it stopped. The portable copy goes a lane a step without a
// branch; the AVX2 one four lanes a step from a multiple of four, and stops
// before a step that holds a long lane or fewer than four lanes.
struct ViewWords {
    uint64_t mask0, mask1, want0, want1;
};
using ViewsEqSteps = uint64_t (*)(const uint8_t*, uint64_t, uint64_t, const ViewWords&, uint8_t, const uint8_t*,
                                  uint8_t*);
uint64_t views_eq_steps_base(const uint8_t* payload, uint64_t from, uint64_t count, const ViewWords& w, uint8_t eq,
                             const uint8_t* mask, uint8_t* __restrict out) {
    const uint8_t flip = eq ^ 1;
    uint64_t j = from;
    for (; j < count; ++j) {
        const uint8_t* v = payload + VIEW_BYTES * j;
        const uint64_t a = load_le<uint64_t>(v), b = load_le<uint64_t>(v + 8);
        if (uint32_t(a) > VIEW_INLINE) break;
        uint8_t r = uint8_t((((a & w.mask0) == w.want0) & ((b & w.mask1) == w.want1)) ^ flip);
        if (mask) r &= (mask[j >> 3] >> (j & 7)) & 1;
        out[j] = r;
    }
    return j;
}
#if defined(__x86_64__)
// The baseline copy with the baseline's 128-bit registers: four lanes a step
// as the AVX2 copy goes (and stopping where it stops), a lane's two words
// compared as four 32-bit parts and the four lanes' answers packed to bytes.
uint64_t views_eq_steps_sse2(const uint8_t* payload, uint64_t from, uint64_t count, const ViewWords& w, uint8_t eq,
                             const uint8_t* mask, uint8_t* out) {
    const __m128i m = _mm_set_epi64x(int64_t(w.mask1), int64_t(w.mask0));
    const __m128i want = _mm_set_epi64x(int64_t(w.want1), int64_t(w.want0));
    // Lengths compared unsigned: both sides with the sign bit flipped.
    const __m128i sign = _mm_set1_epi32(int32_t(0x80000000u));
    const __m128i inline_len = _mm_set1_epi32(int32_t(VIEW_INLINE ^ 0x80000000u));
    const __m128i ones = _mm_set1_epi32(-1);
    const uint32_t flip = eq ? 0 : 0x01010101;
    uint64_t j = from;
    for (; j + 4 <= count; j += 4) {
        const __m128i* v = reinterpret_cast<const __m128i*>(payload + VIEW_BYTES * j);
        const __m128i v0 = _mm_loadu_si128(v), v1 = _mm_loadu_si128(v + 1);
        const __m128i v2 = _mm_loadu_si128(v + 2), v3 = _mm_loadu_si128(v + 3);
        // The four lengths (each view's first 32 bits) side by side.
        const __m128i lens = _mm_unpacklo_epi64(_mm_unpacklo_epi32(v0, v1), _mm_unpacklo_epi32(v2, v3));
        if (_mm_movemask_epi8(_mm_cmpgt_epi32(_mm_xor_si128(lens, sign), inline_len))) break;
        // Byte 4k + i: part i of lane k matches; lane k matches when all four do.
        const __m128i p01 = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_and_si128(v0, m), want),
                                            _mm_cmpeq_epi32(_mm_and_si128(v1, m), want));
        const __m128i p23 = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_and_si128(v2, m), want),
                                            _mm_cmpeq_epi32(_mm_and_si128(v3, m), want));
        const __m128i all = _mm_cmpeq_epi32(_mm_packs_epi16(p01, p23), ones);
        const uint32_t bits = uint32_t(_mm_movemask_ps(_mm_castsi128_ps(all)));
        // Bit i of a four-bit group becomes byte i's 1.
        uint32_t bytes = (uint32_t(uint64_t(bits) * 0x204081) & 0x01010101) ^ flip;
        if (mask) bytes &= uint32_t(uint64_t((mask[j >> 3] >> (j & 7)) & 15) * 0x204081) & 0x01010101;
        std::memcpy(out + j, &bytes, 4);
    }
    return j;
}

constexpr uint64_t VIEWS_AHEAD = 1024;
[[gnu::target("avx2")]] uint64_t views_eq_steps_avx2(const uint8_t* payload, uint64_t from, uint64_t count,
                                                     const ViewWords& w, uint8_t eq, const uint8_t* mask,
                                                     uint8_t* out) {
    const __m256i m = _mm256_setr_epi64x(int64_t(w.mask0), int64_t(w.mask1), int64_t(w.mask0), int64_t(w.mask1));
    const __m256i want = _mm256_setr_epi64x(int64_t(w.want0), int64_t(w.want1), int64_t(w.want0), int64_t(w.want1));
    const __m256i len_mask = _mm256_setr_epi64x(0xffffffff, 0, 0xffffffff, 0);
    const __m256i inline_len = _mm256_set1_epi64x(int64_t(VIEW_INLINE));
    const uint32_t flip = eq ? 0 : 0x01010101;
    uint64_t j = from;
    for (; j + 4 <= count; j += 4) {
        // A step reads one 64-byte line; the lines a few steps on are asked
        // for now (a block's views are too short a run for the processor's
        // own prefetch to reach full speed).
        __builtin_prefetch(payload + VIEW_BYTES * j + VIEWS_AHEAD);
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(payload + VIEW_BYTES * j));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(payload + VIEW_BYTES * (j + 2)));
        const __m256i long_a = _mm256_cmpgt_epi64(_mm256_and_si256(a, len_mask), inline_len);
        const __m256i long_b = _mm256_cmpgt_epi64(_mm256_and_si256(b, len_mask), inline_len);
        if (!_mm256_testz_si256(_mm256_or_si256(long_a, long_b), _mm256_or_si256(long_a, long_b))) break;
        // A lane matches when both its words do: bits (0, 1) and (2, 3).
        const uint32_t ma = uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(a, m), want))));
        const uint32_t mb = uint32_t(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(b, m), want))));
        const uint32_t both = (ma & (ma >> 1)) | ((mb & (mb >> 1)) << 4);
        const uint32_t bits = (both & 1) | ((both >> 1) & 2) | ((both >> 2) & 4) | ((both >> 3) & 8);
        // Bit i of a four-bit group becomes byte i's 1.
        uint32_t bytes = (uint32_t(uint64_t(bits) * 0x204081) & 0x01010101) ^ flip;
        if (mask) bytes &= uint32_t(uint64_t((mask[j >> 3] >> (j & 7)) & 15) * 0x204081) & 0x01010101;
        std::memcpy(out + j, &bytes, 4);
    }
    return j;
}
#endif

// lane op text for the first `count` lanes of a Views cell, 0 for a null
// lane, read in place: an equality tests the length before any byte. False
// (out's first count bytes then unspecified) when a valid lane's bytes do not
// lie inside the payload.
bool views_answers(const Cell* c, uint64_t count, CmpOp op, std::string_view text, uint8_t* out) {
    const uint64_t body = payload_body_len(c);
    if (c->enc() != Encoding::Views || count > c->lanes || c->lanes > body / VIEW_BYTES) return false;
    const uint8_t* mask = block_mask(c);
    if (mask && count > BLOCK_LANES) return false;
    const uint64_t heap = body - VIEW_BYTES * c->lanes;
    const bool equality = op == CmpOp::Eq || op == CmpOp::Ne;
    const uint8_t eq = op == CmpOp::Eq;
    // An inline view holds its bytes right after its length: the first four
    // (those of the literal's length) compare as one word before the rest
    // are read. Longer lanes compare their heap bytes, the lane's value.
    const uint64_t tlen = text.size();
    const uint32_t head_len = uint32_t(std::min<uint64_t>(tlen, 4));
    const uint32_t head_mask = head_len == 4 ? ~0u : (1u << (8 * head_len)) - 1;
    uint8_t head_bytes[4] = {};
    std::memcpy(head_bytes, text.data(), head_len);
    const uint32_t head = load_le<uint32_t>(head_bytes);
    // One lane's answer; false when its bytes lie outside the payload.
    auto lane = [&](uint64_t j) {
        if (mask && !mask_lane(mask, j)) {
            out[j] = 0;
            return true;
        }
        const uint8_t* v = c->payload + VIEW_BYTES * j;
        const uint64_t len = load_le<uint32_t>(v);
        if (len > VIEW_INLINE && (len > heap || load_le<uint64_t>(v + 8) > heap - len)) return false;
        if (equality) {
            const bool same = len == tlen && (len > VIEW_INLINE ? view_str(c, j) == text
                                                                : (load_le<uint32_t>(v + 4) & head_mask) == head &&
                                                                      (tlen <= 4 || std::memcmp(v + 8, text.data() + 4,
                                                                                                tlen - 4) == 0));
            out[j] = same ? eq : uint8_t(eq ^ 1);
        } else {
            out[j] = bytes_cmp_op(op, view_str(c, j), text);
        }
        return true;
    };
    uint64_t j = 0;
    if (equality && tlen <= VIEW_INLINE) {
        // The text's two words as an inline view of it holds them.
        uint8_t words[16] = {}, masks[16] = {};
        const uint32_t len32 = uint32_t(tlen);
        std::memcpy(words, &len32, 4);
        if (tlen) std::memcpy(words + 4, text.data(), tlen);
        std::memset(masks, 0xff, 4 + tlen);
        ViewWords w;
        std::memcpy(&w.want0, words, 8);
        std::memcpy(&w.want1, words + 8, 8);
        std::memcpy(&w.mask0, masks, 8);
        std::memcpy(&w.mask1, masks + 8, 8);
        ViewsEqSteps steps = &views_eq_steps_base;
#if defined(__x86_64__)
        steps = cpu_has_avx2() ? &views_eq_steps_avx2 : &views_eq_steps_sse2;
#endif
        while (j < count) {
            j = steps(c->payload, j, count, w, eq, mask, out);
            for (const uint64_t end = std::min(j + 4, count); j < end; ++j)
                if (!lane(j)) return false;
        }
        return true;
    }
    for (; j < count; ++j)
        if (!lane(j)) return false;
    return true;
}

// Lane bytes of a Bool column, 1 where the lane is true and valid.
void push_true_lanes(const CellRef& col, std::vector<uint8_t>& out) {
    auto lanes = vector_into_bool(col.get());
    const size_t start = out.size();
    out.resize(start + lanes.values.size());
    for (size_t i = 0; i < lanes.values.size(); ++i) out[start + i] = lanes.values[i] & lanes.validity[i] & 1;
}

}  // namespace

uint32_t dict_entry_answers(const Cell* dict, CmpOp op, std::string_view text, uint8_t (&table)[256]) {
    const uint64_t entries = std::min<uint64_t>(dict->lanes, 256);
    const uint8_t* mask = block_mask(dict);
    if (dict->enc() == Encoding::Sym8 && payload_body_len(dict) >= 8 * dict->lanes) {
        const Sym8Literal lit = sym8_literal(op, text);
        if (lit.decided >= 0) std::memset(table, lit.decided, entries);
        else sym8_words_cmp(dict->payload, entries, lit.op, lit.key, table);
        if (mask)
            for (uint64_t j = 0; j < entries; ++j) table[j] &= mask_lane(mask, j);
        return uint32_t(entries);
    }
    if (views_answers(dict, entries, op, text, table)) return uint32_t(entries);
    std::memset(table, 0, sizeof table);
    auto decoded = vector_into_str(dict);
    const size_t answered = std::min<size_t>({decoded.values.size(), decoded.validity.size(), 256});
    for (size_t j = 0; j < answered; ++j)
        table[j] = (decoded.validity[j] & 1) && bytes_cmp_op(op, decoded.values[j], text);
    return uint32_t(answered);
}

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

// Appends one byte per lane, test(code); the output grows once. Width 0
// reads no code byte (every code is 0); a stop while reading a tail chunk
// leaves the bytes of the lanes before that chunk.
template <class Test>
void for_test_walk(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, const Test& test,
                   std::vector<uint8_t>& out) {
    if (w > 64) walk_width_failure();
    if (w == 0) {
        const uint8_t zero = 0;
        uint8_t byte = 0;
        test.apply(&zero, 1, &byte);
        out.resize(out.size() + n, byte);
        return;
    }
    for_bytes_walk<for_code_t>(codes, len, w, n, test, out);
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
    if (cell->kind != uint8_t(Kind::Float) || !plain_words_fit(cell, n)) return std::nullopt;
    // Payloads are at least 64-byte aligned: the doubles are read in place.
    const F64Lanes lanes{reinterpret_cast<const double*>(cell->payload), n};
    CmpBytes bytes = cmp_float_forms_const(op, NumLaneForm{lanes}, value, n);
    if (bytes) apply_mask(cell, bytes->data(), n);
    return bytes;
}

// ---- in place ----

bool int_conditions_into_rows(const Cell* cell, std::span<const IntCondition> conds, uint8_t* rows) {
    if (!is_int_laned(cell->kind_enum())) return false;
    return plain_int_conditions_and(cell, conds, cell->lanes, rows);
}

bool float_condition_into_rows(const Cell* cell, CmpOp op, double value, uint8_t* rows) {
    const uint64_t n = cell->lanes;
    if (cell->kind != uint8_t(Kind::Float) || !plain_words_fit(cell, n)) return false;
    const F64Lanes lanes{reinterpret_cast<const double*>(cell->payload), n};
    if (!cmp_float_forms_const_and(op, NumLaneForm{lanes}, value, n, rows)) stop_assert("the payload holds n lanes");
    apply_mask(cell, rows, n);
    return true;
}

// ---- strings and membership ----

std::optional<std::vector<uint8_t>> views_text_equality(const Cell* cell, uint64_t lanes, CmpOp op,
                                                        std::string_view text) {
    if ((op != CmpOp::Eq && op != CmpOp::Ne) || cell->enc() != Encoding::Views) return std::nullopt;
    std::vector<uint8_t> out(lanes);
    if (!views_answers(cell, lanes, op, text, out.data())) return std::nullopt;
    return out;
}

std::vector<uint8_t> str_condition_on_leaves(const Cell* cell, CmpOp op, std::string_view text) {
    const uint64_t n = cell->lanes;
    std::vector<uint8_t> out;
    // Packed short strings compare their words with the literal's packing,
    // one compare a lane; a literal no word can equal decides the block.
    if (cell->enc() == Encoding::Sym8 && payload_body_len(cell) >= 8 * n) {
        const Sym8Literal lit = sym8_literal(op, text);
        out.resize(n);
        if (lit.decided == 0) return out;
        if (lit.decided == 1) std::memset(out.data(), 1, n);
        else sym8_words_cmp(cell->payload, n, lit.op, lit.key, out.data());
        apply_mask(cell, out.data(), n);
        return out;
    }
    // String views compare where they lie, offsets checked first.
    if (cell->enc() == Encoding::Views) {
        out.resize(n);
        if (views_answers(cell, n, op, text, out.data())) return out;
        out.clear();
    }
    out.reserve(n);
    // A Sym8For block compares its words (base + code) with the literal's
    // packing, or is decided by it; the rest runs through the whole-column
    // comparison, which reads each encoding in its own form.
    if (cell->enc() == Encoding::Sym8For && cell->payload_len >= FOR_HEADER) {
        const Sym8Literal lit = sym8_literal(op, text);
        if (lit.decided >= 0) {
            out.assign(n, uint8_t(lit.decided));
            apply_mask(cell, out.data(), n);
            return out;
        }
        ForView h = for_view(cell);
        if (h.width > 0 && h.width <= 64) {
            const uint64_t bytes = (cell->lanes * h.width + 7) / 8;
            if (FOR_HEADER + bytes > cell->payload_len) stop_assert("Sym8For codes lie inside the payload");
            PredCmpMaskedState st{cell, lit.op, lit.key, h.base, 0, &out};
            unpack_each_cmp_masked(h.codes, bytes, h.width, cell->lanes, st);
            return out;
        }
    }
    // A dictionary block of one-byte codes: each entry is compared once and
    // the lanes test their code against the answers.
    if (cell->enc() == Encoding::Dict && cell->child_cell() && dict_code_width(cell->child_cell()->lanes) == 1 &&
        cell->payload_len >= n) {
        uint8_t table[256] = {};
        const uint32_t entries = dict_entry_answers(cell->child_cell(), op, text, table);
        out.resize(n);
        const uint8_t* __restrict codes = cell->payload;
        uint8_t* __restrict o = out.data();
        // Codes past the entries (none in a sound block) never pass. One
        // passing entry (an equality on a dictionary of distinct texts) is a
        // compare of each code with its code, one failing entry (an
        // inequality) the opposite compare, none passing no lane; otherwise
        // each lane looks its code's answer up (a table of every byte value,
        // so no code can read past it).
        uint32_t passing = 0, pass_at = 0, fail_at = 0;
        for (uint32_t j = 0; j < entries; ++j) {
            passing += table[j];
            if (table[j]) pass_at = j;
            else fail_at = j;
        }
        if (passing == 0) return out;
        const uint8_t last = uint8_t(entries - 1);
        if (passing == 1) {
            const uint8_t c = uint8_t(pass_at);
            for (uint64_t i = 0; i < n; ++i) o[i] = codes[i] == c;
        } else if (passing == entries) {
            for (uint64_t i = 0; i < n; ++i) o[i] = codes[i] <= last;
        } else if (passing + 1 == entries) {
            const uint8_t c = uint8_t(fail_at);
            for (uint64_t i = 0; i < n; ++i) o[i] = (codes[i] != c) & (codes[i] <= last);
        } else {
            for (uint64_t i = 0; i < n; ++i) o[i] = table[codes[i]];
        }
        apply_mask(cell, o, n);
        return out;
    }
    // A global-dictionary block: the entries' answers are computed once per
    // dictionary and kept in the dictionary-operation cache; the lanes look
    // their codes up.
    if (cell->enc() == Encoding::GlobalDict && cell->child_cell()) {
        const Cell* dict = cell->child_cell();
        DictOpValueRc table = dict_cache_get_or_compute(dict, cmp_cache_key(op, text),
                                                        [&] { return dict_cmp_table(dict, op, text); });
        out = global_dict_lookup(cell, n, expect_dict_bytes(*table));
        apply_mask(cell, out.data(), n);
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
    // An integer block is tested in its own form (plain values in place, a
    // dictionary's entries once, one test a run), through the set's small
    // table where it has one; null lanes never pass.
    if (set.variant == IsInSet::Variant::Int && is_int_laned(cell->kind_enum()) && cell->lanes <= BLOCK_LANES) {
        const uint64_t n = cell->lanes;
        Vector v = vector_from_cell(cell);
        if (std::optional<Vector> r = is_in_fast(set, v, n)) {
            if (const auto* b = r->lanes.as<vec::Lanes::Bool>(); b && b->values.size() >= n) {
                out.assign(b->values.begin(), b->values.begin() + n);
                if (r->validity) {
                    if (r->validity->size() < n) stop_index(r->validity->size(), n - 1);
                    for (uint64_t i = 0; i < n; ++i) out[i] &= (*r->validity)[i] & 1;
                }
                apply_mask(cell, out.data(), n);
                return out;
            }
            if (const auto* c = r->lanes.as<vec::Lanes::Const>()) {
                out.assign(n, c->value.tag == ConstValue::Tag::Bool && c->value.b);
                apply_mask(cell, out.data(), n);
                return out;
            }
        }
    }
    auto r = is_in_kernel(CellRef::retain(const_cast<Cell*>(cell)), set);
    if (!r) stop_unreachable("the set's kind suits the column");
    push_true_lanes(*r, out);
    return out;
}

}  // namespace dravik
