// Cell makers shared by every encoder, the integer block encoders, the
// encoding chooser and the kind retagger.
#include <algorithm>
#include <cstring>
#include <immintrin.h>
#include <limits>

#include "bitpack/bitpack.h"
#include "encode/detail/cell_body.h"
#include "encode/encode.h"
#include "mask.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

using encode_detail::attach_mask;
using encode_detail::cell_with_body;
using encode_detail::check_mask;
using encode_detail::valid_at;

struct IntZone {
    bool any = false;
    bool sorted = true;
    int64_t mn = 0, mx = 0;
};

// The bounds and order of lanes without a mask: every result block and every
// pushed morsel passes here, so the loop is vectorised, with an AVX2 form
// where the processor has it (64-bit lane comparisons need it).
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
struct IntZoneBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const int64_t* v, uint64_t lanes, IntZone* z) {
        int64_t mn = v[0], mx = v[0];
        uint64_t descents = 0;
        for (uint64_t i = 1; i < lanes; ++i) {
            const int64_t x = v[i];
            mn = x < mn ? x : mn;
            mx = x > mx ? x : mx;
            descents |= uint64_t(x < v[i - 1]);
        }
        *z = {true, descents == 0, mn, mx};
    }
};
#pragma GCC pop_options

// The AVX2 form: eight lanes a step in two pairs of bound registers (one
// chain each would wait on the compare before it), and the order test only
// until the first descent, after which the bounds alone are left to find.
[[gnu::target("avx2")]] inline __m256i zone_load(const int64_t* v, uint64_t at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + at));
}
[[gnu::target("avx2")]] inline void zone_bound(__m256i x, __m256i& lo, __m256i& hi) {
    lo = _mm256_blendv_epi8(lo, x, _mm256_cmpgt_epi64(lo, x));
    hi = _mm256_blendv_epi8(hi, x, _mm256_cmpgt_epi64(x, hi));
}
[[gnu::target("avx2")]] void int_zone_avx2(const int64_t* v, uint64_t lanes, IntZone* z) {
    int64_t mn = v[0], mx = v[0];
    bool descent = false;
    uint64_t i = 1;
    if (lanes > 8) {
        __m256i lo0 = _mm256_set1_epi64x(v[0]), lo1 = lo0, hi0 = lo0, hi1 = lo0;
        for (; i + 8 <= lanes && !descent; i += 8) {
            const __m256i a = zone_load(v, i), b = zone_load(v, i + 4);
            zone_bound(a, lo0, hi0);
            zone_bound(b, lo1, hi1);
            const __m256i d = _mm256_or_si256(_mm256_cmpgt_epi64(zone_load(v, i - 1), a),
                                              _mm256_cmpgt_epi64(zone_load(v, i + 3), b));
            descent = !_mm256_testz_si256(d, d);
        }
        for (; i + 8 <= lanes; i += 8) {
            zone_bound(zone_load(v, i), lo0, hi0);
            zone_bound(zone_load(v, i + 4), lo1, hi1);
        }
        alignas(32) int64_t l0[4], l1[4], h0[4], h1[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(l0), lo0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(l1), lo1);
        _mm256_store_si256(reinterpret_cast<__m256i*>(h0), hi0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(h1), hi1);
        for (int k = 0; k < 4; ++k) {
            mn = std::min({mn, l0[k], l1[k]});
            mx = std::max({mx, h0[k], h1[k]});
        }
    }
    for (; i < lanes; ++i) {
        const int64_t x = v[i];
        mn = std::min(mn, x);
        mx = std::max(mx, x);
        descent |= x < v[i - 1];
    }
    *z = {true, !descent, mn, mx};
}

using IntZoneFn = void (*)(const int64_t*, uint64_t, IntZone*);
constexpr IntZoneFn INT_ZONE_FLAT[ISA_COUNT] = {
    &IsaClone<Isa::Base>::run<IntZoneBody, const int64_t*, uint64_t, IntZone*>, &int_zone_avx2};

IntZone int_zone_flat(const int64_t* v, uint64_t lanes) {
    IntZone z;
    INT_ZONE_FLAT[uint8_t(active_isa())](v, lanes, &z);
    return z;
}

IntZone int_zone(const int64_t* v, uint64_t lanes, MaskIn mask) {
    IntZone z;
    if (!mask.data() && lanes > 0) return int_zone_flat(v, lanes);
    int64_t prev = 0;
    for (uint64_t i = 0; i < lanes; ++i) {
        if (!valid_at(mask, i)) continue;
        int64_t x = v[i];
        if (!z.any) {
            z.any = true;
            z.mn = z.mx = x;
        } else {
            if (x < prev) z.sorted = false;
            z.mn = std::min(z.mn, x);
            z.mx = std::max(z.mx, x);
        }
        prev = x;
    }
    return z;
}

void set_zone(Cell* c, int64_t mn, int64_t mx, bool sorted) {
    c->min = uint64_t(mn);
    c->max = uint64_t(mx);
    c->attrs |= attrs::HAS_ZONEMAP;
    if (sorted) c->attrs |= attrs::SORTED;
}

// Bit length of an unsigned range.
inline uint32_t width_of(uint64_t r) { return r == 0 ? 0 : 64 - uint32_t(std::countl_zero(r)); }

}  // namespace

bool input_all_valid(MaskIn mask, uint64_t lanes) {
    if (!mask.data()) return true;
    check_mask(mask);
    if ((lanes + 7) / 8 > mask.size()) stop_index(mask.size(), (lanes + 7) / 8 - 1);
    return mask_count_valid(mask.data(), lanes) == lanes;
}

CellRef cell_with_payload(Kind kind, Encoding enc, uint64_t lanes, const uint8_t* bytes, uint64_t len, MaskIn mask) {
    CellRef c = cell_with_body(kind, enc, lanes, len, mask);
    if (len) std::memcpy(c->payload, bytes, len);
    return c;
}

CellRef plain_cell(Kind kind, const void* values, uint64_t byte_len, uint64_t lanes, MaskIn mask) {
    return cell_with_payload(kind, Encoding::Plain, lanes, static_cast<const uint8_t*>(values), byte_len, mask);
}

CellRef null_block(Kind kind, uint64_t n) {
    DV_ASSERT(n >= 1);
    DV_ASSERT(n <= BLOCK_LANES);
    CellRef c = cell_new_ref(kind, Encoding::Constant, n);
    payload_alloc(c.get(), MASK_BYTES);
    c->attrs |= attrs::HAS_NULLS;
    return c;
}

CellRef int_constant_vector(int64_t value, uint64_t n) {
    DV_ASSERT_MSG(n >= 1, "len >= 1");
    CellRef c = cell_new_ref(Kind::Int, Encoding::Constant, 1);
    c->child = uint64_t(value);
    set_zone(c.get(), value, value, true);
    c->lanes = n;
    return c;
}

bool sequence_end_fits(int64_t start, int64_t step, uint64_t n) {
    if (n <= 1) return true;
    // |step| * (n - 1) stays below 2^127, so the exact end is a 128-bit value.
    const __int128 last = __int128(start) + __int128(step) * __int128(n - 1);
    return last >= std::numeric_limits<int64_t>::min() && last <= std::numeric_limits<int64_t>::max();
}

CellRef int_sequence_vector(int64_t start, int64_t step, uint64_t n) {
    DV_ASSERT_MSG(n >= 1, "len >= 1");
    DV_ASSERT_MSG(sequence_end_fits(start, step, n), "start + step * (len - 1) fits in i64");
    const int64_t last = int64_t(uint64_t(start) + uint64_t(step) * (n - 1));
    CellRef c = cell_new_ref(Kind::Int, Encoding::Sequence, n);
    c->child = uint64_t(start);
    c->step = uint64_t(step);
    set_zone(c.get(), std::min(start, last), std::max(start, last), step >= 0);
    return c;
}

void fill_zonemap_int(Cell* cell, const int64_t* values, uint64_t lanes, MaskIn mask) {
    IntZone z = int_zone(values, lanes, mask);
    if (!z.any) return;
    DV_ASSERT_MSG(cell->is_unique(), "self.is_unique()");
    set_zone(cell, z.mn, z.mx, z.sorted);
}

CellRef try_constant_int_block(std::span<const int64_t> values, MaskIn mask) {
    const uint64_t n = values.size();
    if (input_all_valid(mask, n)) {
        int64_t v = n ? values[0] : 0;
        for (uint64_t i = 1; i < n; ++i)
            if (values[i] != v) return {};
        CellRef c = cell_new_ref(Kind::Int, Encoding::Constant, n);
        c->child = uint64_t(v);
        set_zone(c.get(), v, v, true);
        return c;
    }
    bool seen = false;
    int64_t v = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (!mask_lane(mask.data(), i)) continue;
        if (!seen) {
            seen = true;
            v = values[i];
        } else if (values[i] != v) {
            return {};
        }
    }
    CellRef c = cell_with_payload(Kind::Int, Encoding::Constant, n, nullptr, 0, mask);
    c->child = uint64_t(v);
    if (mask_count_valid(mask.data(), n) > 0) set_zone(c.get(), v, v, true);
    return c;
}

CellRef try_sequence_int_block(std::span<const int64_t> values, MaskIn mask) {
    const uint64_t n = values.size();
    if (n < 2 || !input_all_valid(mask, n)) return {};
    // Differences are exact: a run that wraps past the 64-bit range is not a
    // Sequence (its first/last zone map and SORTED would be wrong).
    int64_t step;
    if (__builtin_sub_overflow(values[1], values[0], &step)) return {};
    for (uint64_t i = 1; i + 1 < n; ++i) {
        int64_t d;
        if (__builtin_sub_overflow(values[i + 1], values[i], &d) || d != step) return {};
    }
    CellRef c = cell_new_ref(Kind::Int, Encoding::Sequence, n);
    c->child = uint64_t(values[0]);
    c->step = uint64_t(step);
    int64_t a = values[0], b = values[n - 1];
    set_zone(c.get(), std::min(a, b), std::max(a, b), step >= 0);
    return c;
}

CellRef plain_int_block(std::span<const int64_t> values, MaskIn mask) {
    const uint64_t n = values.size();
    DV_ASSERT_MSG(n <= BLOCK_LANES, "lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    CellRef c = cell_with_body(Kind::Int, Encoding::Plain, n, 8 * n, att);
    int64_t* out = reinterpret_cast<int64_t*>(c->payload);
    IntZone z = int_zone(values.data(), n, att);
    if (!att.data()) {
        if (n) std::memcpy(out, values.data(), 8 * n);
    } else {
        int64_t fill = z.any ? z.mn : 0;
        for (uint64_t i = 0; i < n; ++i) out[i] = mask_lane(att.data(), i) ? values[i] : fill;
    }
    if (z.any) set_zone(c.get(), z.mn, z.mx, z.sorted);
    return c;
}

CellRef for_int_block(std::span<const int64_t> values, MaskIn mask) {
    const uint64_t n = values.size();
    DV_ASSERT_MSG(n <= BLOCK_LANES, "lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    IntZone z = int_zone(values.data(), n, att);
    if (!z.any) return {};
    int64_t range;
    if (__builtin_sub_overflow(z.mx, z.mn, &range)) return {};
    uint32_t w = width_of(uint64_t(range));
    uint64_t codes[BLOCK_LANES];
    for (uint64_t i = 0; i < n; ++i)
        codes[i] = valid_at(att, i) ? uint64_t(values[i]) - uint64_t(z.mn) : 0;
    uint64_t clen = packed_len(n, w);
    CellRef c = cell_with_body(Kind::Int, Encoding::For, n, FOR_HEADER + clen, att);
    store_le<int64_t>(c->payload, z.mn);
    c->payload[8] = uint8_t(w);
    pack_bits_into(codes, n, w, c->payload + FOR_HEADER);
    set_zone(c.get(), z.mn, z.mx, z.sorted);
    return c;
}

CellRef delta_int_block(std::span<const int64_t> values, MaskIn mask) {
    const uint64_t n = values.size();
    if (n < 2 || !input_all_valid(mask, n)) return {};
    DV_ASSERT_MSG(n <= BLOCK_LANES, "lanes.len() <= BLOCK_LANES");
    uint64_t codes[BLOCK_LANES];
    int64_t dmin = 0, dmax = 0;
    for (uint64_t i = 0; i + 1 < n; ++i) {
        int64_t d;
        if (__builtin_sub_overflow(values[i + 1], values[i], &d)) return {};
        codes[i] = uint64_t(d);
        if (i == 0 || d < dmin) dmin = d;
        if (i == 0 || d > dmax) dmax = d;
    }
    int64_t drange;
    if (__builtin_sub_overflow(dmax, dmin, &drange)) return {};
    uint32_t w = width_of(uint64_t(drange));
    for (uint64_t i = 0; i + 1 < n; ++i) codes[i] -= uint64_t(dmin);
    CellRef c = cell_with_body(Kind::Int, Encoding::Delta, n, DELTA_HEADER + packed_len(n - 1, w), NO_MASK);
    store_le<int64_t>(c->payload, values[0]);
    store_le<int64_t>(c->payload + 8, dmin);
    c->payload[16] = uint8_t(w);
    pack_bits_into(codes, n - 1, w, c->payload + DELTA_HEADER);
    fill_zonemap_int(c.get(), values.data(), n, NO_MASK);
    return c;
}

CellRef rle_int_block(std::span<const int64_t> values, MaskIn mask) {
    const uint64_t n = values.size();
    DV_ASSERT_MSG(n >= 1 && n <= BLOCK_LANES, "!lanes.is_empty() && lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    int64_t run_val[BLOCK_LANES];
    uint64_t run_len[BLOCK_LANES];
    uint64_t runs = 0;
    for (uint64_t i = 0; i < n; ++i) {
        bool valid = valid_at(att, i);
        if (runs == 0) {
            run_val[0] = valid ? values[i] : 0;
            run_len[0] = 1;
            runs = 1;
        } else if (!valid || values[i] == run_val[runs - 1]) {
            ++run_len[runs - 1];
        } else {
            run_val[runs] = values[i];
            run_len[runs] = 1;
            ++runs;
        }
    }
    if (!(runs * RLE_RUN_BYTES < n * 4)) return {};
    CellRef c = cell_with_body(Kind::Int, Encoding::Rle, n, RLE_HEADER + RLE_RUN_BYTES * runs, att);
    store_le<uint32_t>(c->payload, uint32_t(runs));
    for (uint64_t j = 0; j < runs; ++j) {
        store_le<int64_t>(c->payload + RLE_HEADER + RLE_RUN_BYTES * j, run_val[j]);
        store_le<uint64_t>(c->payload + RLE_HEADER + RLE_RUN_BYTES * j + 8, run_len[j]);
    }
    fill_zonemap_int(c.get(), values.data(), n, att);
    return c;
}

CellRef dict_int_block(std::span<const int64_t> values, MaskIn mask) {
    const uint64_t n = values.size();
    DV_ASSERT_MSG(n >= 1 && n <= BLOCK_LANES, "!lanes.is_empty() && lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    int64_t dict[256];
    uint32_t count = 0;
    uint8_t codes[BLOCK_LANES];
    for (uint64_t i = 0; i < n; ++i) {
        if (!valid_at(att, i)) {
            codes[i] = 0;
            continue;
        }
        uint32_t k = 0;
        while (k < count && dict[k] != values[i]) ++k;
        if (k == count) {
            if (count == 256) return {};
            dict[count++] = values[i];
        }
        codes[i] = uint8_t(k);
    }
    if (count == 0) dict[count++] = 0;
    CellRef dictionary = plain_int_block(std::span<const int64_t>(dict, count), NO_MASK);
    CellRef c = cell_with_payload(Kind::Int, Encoding::Dict, n, codes, n, att);
    c->child = reinterpret_cast<uint64_t>(dictionary.into_raw());
    fill_zonemap_int(c.get(), values.data(), n, att);
    return c;
}

CellRef encode_block(std::span<const int64_t> values, MaskIn mask) {
    if (CellRef c = try_constant_int_block(values, mask)) return c;
    if (CellRef c = try_sequence_int_block(values, mask)) return c;
    CellRef best = plain_int_block(values, mask);
    if (values.empty()) return best;
    CellRef cands[4] = {for_int_block(values, mask), delta_int_block(values, mask), rle_int_block(values, mask),
                        dict_int_block(values, mask)};
    for (CellRef& cand : cands) {
        if (!cand) continue;
        if (cand->payload_len < best->payload_len ||
            (cand->payload_len == best->payload_len && cand->encoding < best->encoding))
            best = std::move(cand);
        else
            cand.reset();
    }
    return best;
}

CellRef for_cell_from_u32(Kind kind, int64_t base, std::span<const uint32_t> codes) {
    const uint64_t n = codes.size();
    DV_ASSERT_MSG(n >= 1 && n <= BLOCK_LANES, "!res.is_empty() && res.len() <= BLOCK_LANES");
    uint32_t m = codes[0], M = codes[0];
    bool sorted = true;
    for (uint64_t i = 1; i < n; ++i) {
        m = std::min(m, codes[i]);
        M = std::max(M, codes[i]);
        if (codes[i] < codes[i - 1]) sorted = false;
    }
    uint32_t w = width_of(M - m);
    uint64_t packed[BLOCK_LANES];
    for (uint64_t i = 0; i < n; ++i) packed[i] = codes[i] - m;
    CellRef c = cell_with_body(Kind::Int, Encoding::For, n, FOR_HEADER + packed_len(n, w), NO_MASK);
    int64_t lo = int64_t(uint64_t(base) + m), hi = int64_t(uint64_t(base) + M);
    store_le<int64_t>(c->payload, lo);
    c->payload[8] = uint8_t(w);
    pack_bits_into(packed, n, w, c->payload + FOR_HEADER);
    set_zone(c.get(), lo, hi, sorted);
    if (kind != Kind::Int) c = set_cell_kind(std::move(c), kind);
    return c;
}

CellRef delta_cell_from_u32(Kind kind, int64_t first, int64_t delta_base, std::span<const uint32_t> deltas) {
    const uint64_t n = deltas.size();
    DV_ASSERT_MSG(n >= 1 && n < BLOCK_LANES, "!res.is_empty() && res.len() < BLOCK_LANES");
    uint32_t m = deltas[0], M = deltas[0];
    for (uint64_t i = 1; i < n; ++i) m = std::min(m, deltas[i]), M = std::max(M, deltas[i]);
    uint32_t w = width_of(M - m);
    uint64_t packed[BLOCK_LANES];
    for (uint64_t i = 0; i < n; ++i) packed[i] = deltas[i] - m;
    CellRef c = cell_with_body(Kind::Int, Encoding::Delta, n + 1, DELTA_HEADER + packed_len(n, w), NO_MASK);
    store_le<int64_t>(c->payload, first);
    store_le<int64_t>(c->payload + 8, int64_t(uint64_t(delta_base) + m));
    c->payload[16] = uint8_t(w);
    pack_bits_into(packed, n, w, c->payload + DELTA_HEADER);
    int64_t lane = first, mn = first, mx = first;
    bool sorted = true;
    for (uint64_t i = 0; i < n; ++i) {
        int64_t next = int64_t(uint64_t(lane) + uint64_t(delta_base) + deltas[i]);
        if (next < lane) sorted = false;
        lane = next;
        mn = std::min(mn, lane);
        mx = std::max(mx, lane);
    }
    set_zone(c.get(), mn, mx, sorted);
    if (kind != Kind::Int) c = set_cell_kind(std::move(c), kind);
    return c;
}

CellRef set_cell_kind(CellRef cell, Kind kind) {
    Encoding enc = encoding_from_byte(cell->encoding);
    if (enc == Encoding::Dict) {
        Cell* d = cell->child_cell();
        DV_ASSERT_MSG(d->is_unique(), "self.is_unique()");
        d->kind = uint8_t(kind);
    }
    cell.mut()->kind = uint8_t(kind);
    return cell;
}

}  // namespace dravik
