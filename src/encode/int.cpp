// Cell makers shared by every encoder, the integer block encoders, the
// encoding chooser and the kind retagger.
#include <algorithm>
#include <cstring>
#include <immintrin.h>
#include <limits>

#include "bitpack/bitpack.h"
#include "bitpack/pack_offset.h"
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

// Encodes blocks of 64-bit integers into the smallest fitting layout and works out the zone map,
// the bounds and sortedness of the valid lanes. Unmasked lanes go through loops written per
// instruction set and picked from tables; masked lanes take one scalar loop. A typical builder
// drops a mask that hides nothing, sizes and allocates the cell, writes the payload and sets the
// zone map. encode_block predicts the builders' payload lengths and calls the winner, so a layout
// or refusal rule changed in a builder must change there too. The last functions pack ready 32-bit
// codes and retag a cell's kind.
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
        // Lane 0 seeds both bounds, so at least one lane is needed; int_zone and sym_zone turn
        // away an empty input before they get here.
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
template <uint64_t BIAS>
[[gnu::target("avx2")]] inline __m256i zone_load(const int64_t* v, uint64_t at) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + at));
    // Flipping the top bit lets a signed compare give unsigned order: 1 becomes the lowest signed
    // value plus 1 and 2^63 becomes 0, so 1 still sorts first.
    if constexpr (BIAS == 0) return x;
    else return _mm256_xor_si256(x, _mm256_set1_epi64x(int64_t(BIAS)));
}
// AVX2 has no 64-bit minimum or maximum, so a compare makes the mask and a blend picks. The mask
// is all ones or all zeros across a lane, so the bytewise blend never mixes two values.
[[gnu::target("avx2")]] inline void zone_bound(__m256i x, __m256i& lo, __m256i& hi) {
    lo = _mm256_blendv_epi8(lo, x, _mm256_cmpgt_epi64(lo, x));
    hi = _mm256_blendv_epi8(hi, x, _mm256_cmpgt_epi64(x, hi));
}
// BIAS is added to every value before it is compared: 0 for signed order,
// the sign bit for unsigned order (symbols), whose bounds come back biased.
template <uint64_t BIAS>
[[gnu::target("avx2")]] void int_zone_avx2(const int64_t* v, uint64_t lanes, IntZone* z) {
    // Scalar counterpart of zone_load: the seed and the tail need the same bias as the vector
    // lanes, or the bounds folded together at the end would not be comparable.
    auto at = [&](uint64_t i) { return int64_t(uint64_t(v[i]) ^ BIAS); };
    int64_t mn = at(0), mx = at(0);
    bool descent = false;
    uint64_t i = 1;
    // Lane 0 is the seed and steps start at lane 1, so a full step of eight needs at least nine
    // lanes.
    if (lanes > 8) {
        __m256i lo0 = _mm256_set1_epi64x(mn), lo1 = lo0, hi0 = lo0, hi1 = lo0;
        // Leaves at the first descent with i already past the step, and the next loop carries on
        // from there with the same registers. For 20 sorted lanes the steps start at 1 and 9, and
        // lanes 17 to 19 go to the tail.
        for (; i + 8 <= lanes && !descent; i += 8) {
            const __m256i a = zone_load<BIAS>(v, i), b = zone_load<BIAS>(v, i + 4);
            zone_bound(a, lo0, hi0);
            zone_bound(b, lo1, hi1);
            // Each lane is compared with the one before it by loading again one position earlier.
            // Lanes i - 1 to i + 6 are set against i to i + 7, so the pair across two steps is
            // covered as well.
            const __m256i d = _mm256_or_si256(_mm256_cmpgt_epi64(zone_load<BIAS>(v, i - 1), a),
                                              _mm256_cmpgt_epi64(zone_load<BIAS>(v, i + 3), b));
            descent = !_mm256_testz_si256(d, d);
        }
        for (; i + 8 <= lanes; i += 8) {
            zone_bound(zone_load<BIAS>(v, i), lo0, hi0);
            zone_bound(zone_load<BIAS>(v, i + 4), lo1, hi1);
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
        const int64_t x = at(i);
        mn = std::min(mn, x);
        mx = std::max(mx, x);
        descent |= x < at(i - 1);
    }
    *z = {true, !descent, mn, mx};
}

// The AVX-512 form: 64-bit minimum and maximum are one instruction each
// there, sixteen lanes a step in two pairs of bound registers, the order test
// as in the AVX2 form.
template <uint64_t BIAS>
[[gnu::target(DV_AVX512_TARGET)]] inline __m512i zone_load512(const int64_t* v, uint64_t at) {
    const __m512i x = _mm512_loadu_si512(v + at);
    if constexpr (BIAS == 0) return x;
    else return _mm512_xor_si512(x, _mm512_set1_epi64(int64_t(BIAS)));
}
// The bounds through the merging forms, whose source operand is given (the
// plain forms leave it undefined, which this compiler warns about).
[[gnu::target(DV_AVX512_TARGET)]] inline __m512i min512(__m512i a, __m512i b) {
    return _mm512_mask_min_epi64(a, __mmask8(0xFF), a, b);
}
[[gnu::target(DV_AVX512_TARGET)]] inline __m512i max512(__m512i a, __m512i b) {
    return _mm512_mask_max_epi64(a, __mmask8(0xFF), a, b);
}
template <uint64_t BIAS>
[[gnu::target(DV_AVX512_TARGET)]] void int_zone_avx512(const int64_t* v, uint64_t lanes, IntZone* z) {
    auto at = [&](uint64_t i) { return int64_t(uint64_t(v[i]) ^ BIAS); };
    int64_t mn = at(0), mx = at(0);
    bool descent = false;
    uint64_t i = 1;
    if (lanes > 16) {
        __m512i lo0 = _mm512_set1_epi64(mn), lo1 = lo0, hi0 = lo0, hi1 = lo0;
        for (; i + 16 <= lanes && !descent; i += 16) {
            const __m512i a = zone_load512<BIAS>(v, i), b = zone_load512<BIAS>(v, i + 8);
            lo0 = min512(lo0, a), hi0 = max512(hi0, a);
            lo1 = min512(lo1, b), hi1 = max512(hi1, b);
            // Compares give one bit a lane here and not a vector, so the two 8-bit masks are
            // joined and tested as an integer.
            descent = (_mm512_cmpgt_epi64_mask(zone_load512<BIAS>(v, i - 1), a) |
                       _mm512_cmpgt_epi64_mask(zone_load512<BIAS>(v, i + 7), b)) != 0;
        }
        for (; i + 16 <= lanes; i += 16) {
            const __m512i a = zone_load512<BIAS>(v, i), b = zone_load512<BIAS>(v, i + 8);
            lo0 = min512(lo0, a), hi0 = max512(hi0, a);
            lo1 = min512(lo1, b), hi1 = max512(hi1, b);
        }
        alignas(64) int64_t l[8], h[8];
        _mm512_store_si512(l, min512(lo0, lo1));
        _mm512_store_si512(h, max512(hi0, hi1));
        for (int k = 0; k < 8; ++k) {
            mn = std::min(mn, l[k]);
            mx = std::max(mx, h[k]);
        }
    }
    for (; i < lanes; ++i) {
        const int64_t x = at(i);
        mn = std::min(mn, x);
        mx = std::max(mx, x);
        descent |= x < at(i - 1);
    }
    *z = {true, !descent, mn, mx};
}

using IntZoneFn = void (*)(const int64_t*, uint64_t, IntZone*);
// Indexed by the value of wide_isa(), so the entries must stand in the order of its values: base,
// AVX2, AVX-512. A bias of 0 gives signed order.
constexpr IntZoneFn INT_ZONE_FLAT[WIDE_ISA_COUNT] = {
    &IsaClone<Isa::Base>::run<IntZoneBody, const int64_t*, uint64_t, IntZone*>, &int_zone_avx2<0>,
    &int_zone_avx512<0>};

IntZone int_zone_flat(const int64_t* v, uint64_t lanes) {
    IntZone z;
    INT_ZONE_FLAT[uint8_t(wide_isa())](v, lanes, &z);
    return z;
}

// The bounds and order of 32-bit codes, vectorised like the lanes' zone.
struct U32Zone {
    uint32_t mn, mx;
    bool sorted;
};
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
struct U32ZoneBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint32_t* v, uint64_t lanes, U32Zone* z) {
        uint32_t mn = v[0], mx = v[0], descents = 0;
        for (uint64_t i = 1; i < lanes; ++i) {
            const uint32_t x = v[i];
            mn = x < mn ? x : mn;
            mx = x > mx ? x : mx;
            descents |= uint32_t(x < v[i - 1]);
        }
        *z = {mn, mx, descents == 0};
    }
};
// Bounds without the order test. sorted comes back false whatever the codes are and says nothing
// about them; the Delta maker uses this because the order of differences is not the order of
// lanes.
struct U32BoundsBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint32_t* v, uint64_t lanes, U32Zone* z) {
        uint32_t mn = v[0], mx = v[0];
        for (uint64_t i = 1; i < lanes; ++i) {
            const uint32_t x = v[i];
            mn = x < mn ? x : mn;
            mx = x > mx ? x : mx;
        }
        *z = {mn, mx, false};
    }
};
// Takes signed pointers just to fit IntZoneFn. The compares are unsigned, and the bounds go back
// as bit patterns that sym_zone casts again.
struct U64ZoneBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const int64_t* s, uint64_t lanes, IntZone* z) {
        const uint64_t* v = reinterpret_cast<const uint64_t*>(s);
        uint64_t mn = v[0], mx = v[0], descents = 0;
        for (uint64_t i = 1; i < lanes; ++i) {
            const uint64_t x = v[i];
            mn = x < mn ? x : mn;
            mx = x > mx ? x : mx;
            descents |= uint64_t(x < v[i - 1]);
        }
        *z = {true, descents == 0, int64_t(mn), int64_t(mx)};
    }
};
#pragma GCC pop_options

using U32ZoneFn = void (*)(const uint32_t*, uint64_t, U32Zone*);
constexpr U32ZoneFn U32_ZONE[ISA_COUNT] = {&IsaClone<Isa::Base>::run<U32ZoneBody, const uint32_t*, uint64_t, U32Zone*>,
                                           &IsaClone<Isa::Avx2>::run<U32ZoneBody, const uint32_t*, uint64_t, U32Zone*>};
constexpr U32ZoneFn U32_BOUNDS[ISA_COUNT] = {
    &IsaClone<Isa::Base>::run<U32BoundsBody, const uint32_t*, uint64_t, U32Zone*>,
    &IsaClone<Isa::Avx2>::run<U32BoundsBody, const uint32_t*, uint64_t, U32Zone*>};

// The unsigned form of the AVX2 zone gives biased bounds; this takes the bias off.
[[gnu::target("avx2")]] void u64_zone_avx2(const int64_t* v, uint64_t lanes, IntZone* z) {
    constexpr uint64_t BIAS = uint64_t(1) << 63;
    int_zone_avx2<BIAS>(v, lanes, z);
    // XOR with the same bit undoes itself, so the bounds are true symbols again. The sorted flag
    // needs no change, because the order was tested on biased values.
    z->mn = int64_t(uint64_t(z->mn) ^ BIAS);
    z->mx = int64_t(uint64_t(z->mx) ^ BIAS);
}
[[gnu::target(DV_AVX512_TARGET)]] void u64_zone_avx512(const int64_t* v, uint64_t lanes, IntZone* z) {
    constexpr uint64_t BIAS = uint64_t(1) << 63;
    int_zone_avx512<BIAS>(v, lanes, z);
    z->mn = int64_t(uint64_t(z->mn) ^ BIAS);
    z->mx = int64_t(uint64_t(z->mx) ^ BIAS);
}
constexpr IntZoneFn U64_ZONE_FLAT[WIDE_ISA_COUNT] = {
    &IsaClone<Isa::Base>::run<U64ZoneBody, const int64_t*, uint64_t, IntZone*>, &u64_zone_avx2, &u64_zone_avx512};

// Bounds and order of the valid lanes of a masked block, for signed values and
// for symbols alike (Z names the result: its mn/mx take the lane type).
template <class Z, class T>
Z masked_zone(const T* v, uint64_t lanes, MaskIn mask) {
    Z z;
    // Holds the last valid lane and not the lane before: 3, null, 5 counts as sorted whatever is
    // stored under the null.
    T prev = 0;
    for (uint64_t i = 0; i < lanes; ++i) {
        if (!mask_lane(mask.data(), i)) continue;
        const T x = v[i];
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

// An empty input goes to the masked loop even without a mask: the loop makes no step, the mask is
// not read, and any stays false.
IntZone int_zone(const int64_t* v, uint64_t lanes, MaskIn mask) {
    if (!mask.data() && lanes > 0) return int_zone_flat(v, lanes);
    return masked_zone<IntZone>(v, lanes, mask);
}

// Adds flags and clears none, so a cell that already has SORTED keeps it even when sorted is
// false.
void set_zone(Cell* c, int64_t mn, int64_t mx, bool sorted) {
    c->min = uint64_t(mn);
    c->max = uint64_t(mx);
    c->attrs |= attrs::HAS_ZONEMAP;
    if (sorted) c->attrs |= attrs::SORTED;
}

// Bit length of an unsigned range.
inline uint32_t width_of(uint64_t r) { return r == 0 ? 0 : 64 - uint32_t(std::countl_zero(r)); }

}  // namespace

namespace encode_detail {
SymZone sym_zone(const uint64_t* v, uint64_t lanes, MaskIn mask) {
    SymZone z;
    if (!mask.data()) {
        if (lanes == 0) return z;
        IntZone iz;
        U64_ZONE_FLAT[uint8_t(wide_isa())](reinterpret_cast<const int64_t*>(v), lanes, &iz);
        return {true, iz.sorted, uint64_t(iz.mn), uint64_t(iz.mx)};
    }
    return masked_zone<SymZone>(v, lanes, mask);
}
}  // namespace encode_detail

bool input_all_valid(MaskIn mask, uint64_t lanes) {
    if (!mask.data()) return true;
    check_mask(mask);
    // A mask of 256 bytes covers 2048 lanes. For 2049 lanes, 257 bytes are needed, and the stop
    // reports index 256 against a size of 256.
    if ((lanes + 7) / 8 > mask.size()) stop_index(mask.size(), (lanes + 7) / 8 - 1);
    return mask_count_valid(mask.data(), lanes) == lanes;
}

CellRef cell_with_payload(Kind kind, Encoding enc, uint64_t lanes, const uint8_t* bytes, uint64_t len, MaskIn mask) {
    // The bytes and the mask fill the whole body: it is not cleared first.
    CellRef c = cell_with_body(kind, enc, lanes, len, mask, false);
    // A zero length may come with a null pointer, as try_constant_int_block passes it, and memcpy
    // must not be given one.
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
    // The payload is the mask and nothing else. It is allocated zeroed, and a zero bit means null,
    // so all lanes are null without a further write.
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
    // The steps all go one way, so an end in range puts the whole run in range. Starting at the
    // largest value minus 2 with step 1, three values fit and four do not.
    return last >= std::numeric_limits<int64_t>::min() && last <= std::numeric_limits<int64_t>::max();
}

CellRef int_sequence_vector(int64_t start, int64_t step, uint64_t n) {
    DV_ASSERT_MSG(n >= 1, "len >= 1");
    DV_ASSERT_MSG(sequence_end_fits(start, step, n), "start + step * (len - 1) fits in i64");
    // The product may wrap on the way, which unsigned arithmetic allows; as the exact end fits,
    // the wrapped result equals it.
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
    // With all lanes null, v is still the initial 0, which no lane holds, so no bounds are
    // recorded.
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
    // The two ends bound the run because its steps are equal and none overflows: 10, 7, 4 gives
    // step -3, bounds 4 and 10, not sorted.
    set_zone(c.get(), std::min(a, b), std::max(a, b), step >= 0);
    return c;
}

CellRef plain_int_block(std::span<const int64_t> values, MaskIn mask) {
    const uint64_t n = values.size();
    DV_ASSERT_MSG(n <= BLOCK_LANES, "lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    CellRef c = cell_with_body(Kind::Int, Encoding::Plain, n, 8 * n, att, false);  // every lane written
    int64_t* out = reinterpret_cast<int64_t*>(c->payload);
    IntZone z = int_zone(values.data(), n, att);
    if (!att.data()) {
        if (n) std::memcpy(out, values.data(), 8 * n);
    } else {
        // Null lanes are stored as the least valid value, or 0 when there is none. What the caller
        // left under a null thus stays out of the payload, and the stored lanes keep within the
        // bounds.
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
    // The subtraction is signed, so a spread of 2^63 or more is refused even though 64 unsigned
    // bits could hold it.
    if (__builtin_sub_overflow(z.mx, z.mn, &range)) return {};
    uint32_t w = width_of(uint64_t(range));
    uint64_t clen = packed_len(n, w);
    CellRef c = cell_with_body(Kind::Int, Encoding::For, n, FOR_HEADER + clen, att, false);
    // The body was allocated without clearing, and the lines below fill just the base and the
    // width byte, so the rest of the header is zeroed here.
    std::memset(c->payload, 0, FOR_HEADER);
    store_le<int64_t>(c->payload, z.mn);
    c->payload[8] = uint8_t(w);
    const uint64_t* raw = reinterpret_cast<const uint64_t*>(values.data());
    if (!att.data()) {
        // The packer takes the base off each lane. Values 100 to 107 have base 100, range 7 and
        // width 3, and pack as 0 to 7.
        pack_bits_offset_into(raw, n, w, uint64_t(z.mn), c->payload + FOR_HEADER);
    } else {
        // Null lanes take code 0: their values are replaced by the base.
        uint64_t codes[BLOCK_LANES];
        for (uint64_t i = 0; i < n; ++i) codes[i] = mask_lane(att.data(), i) ? raw[i] : uint64_t(z.mn);
        pack_bits_offset_into(codes, n, w, uint64_t(z.mn), c->payload + FOR_HEADER);
    }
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
    // n lanes need n - 1 codes, as the first value sits in the header. 5, 8, 9 has differences 3
    // and 1, so dmin is 1, the codes are 2 and 0, and the width is 2.
    CellRef c = cell_with_body(Kind::Int, Encoding::Delta, n, DELTA_HEADER + packed_len(n - 1, w), NO_MASK);
    store_le<int64_t>(c->payload, values[0]);
    store_le<int64_t>(c->payload + 8, dmin);
    c->payload[16] = uint8_t(w);
    pack_bits_offset_into(codes, n - 1, w, uint64_t(dmin), c->payload + DELTA_HEADER);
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
            // A null in lane 0 opens a run of value 0, since there is no run yet to join.
            run_val[0] = valid ? values[i] : 0;
            run_len[0] = 1;
            runs = 1;
        } else if (!valid || values[i] == run_val[runs - 1]) {
            // A null joins the current run whatever is stored there, so 7, null, 7 is one run of
            // 3. The mask says which lanes count.
            ++run_len[runs - 1];
        } else {
            run_val[runs] = values[i];
            run_len[runs] = 1;
            ++runs;
        }
    }
    // Declines unless the runs take under 4 bytes a lane, half of what Plain needs. encode_block
    // repeats this test, and the two must agree.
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
    // The listed values found through an open-addressed table of 512 slots
    // (at most half full), each slot the code + 1 of its value.
    uint16_t slot[512] = {};
    for (uint64_t i = 0; i < n; ++i) {
        if (!valid_at(att, i)) {
            codes[i] = 0;
            continue;
        }
        const int64_t x = values[i];
        // The shift keeps the top 9 bits of the product, a slot from 0 to 511. Probing wraps with
        // the mask 511 and ends, because at least half the slots stay empty.
        uint32_t h = uint32_t((uint64_t(x) * 0x9E3779B97F4A7C15ull) >> 55);
        while (slot[h] && dict[slot[h] - 1] != x) h = (h + 1) & 511;
        if (!slot[h]) {
            if (count == 256) return {};
            dict[count++] = x;
            // count has already moved on, so it is the code plus 1, and 0 stays free to mark an
            // empty slot. 30, 10, 30 gives the dictionary 30, 10 and the codes 0, 1, 0.
            slot[h] = uint16_t(count);
        }
        codes[i] = uint8_t(slot[h] - 1);
    }
    // All lanes were null and have code 0, so one entry is added to give that code something to
    // index.
    if (count == 0) dict[count++] = 0;
    CellRef dictionary = plain_int_block(std::span<const int64_t>(dict, count), NO_MASK);
    CellRef c = cell_with_payload(Kind::Int, Encoding::Dict, n, codes, n, att);
    // into_raw gives up the local reference, and the block holds the dictionary from here on
    // through its child field.
    c->child = reinterpret_cast<uint64_t>(dictionary.into_raw());
    fill_zonemap_int(c.get(), values.data(), n, att);
    return c;
}

namespace {

// The number of distinct valid values, or 257 once there are more than 256.
uint32_t distinct_up_to_256(const int64_t* v, uint64_t n, MaskIn att) {
    int64_t seen[512];
    // Tells filled slots apart, as any 64-bit value may occur and none can mark an empty one; seen
    // is not initialised and is read just where used is set.
    bool used[512] = {};
    uint32_t count = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (att.data() && !mask_lane(att.data(), i)) continue;
        const int64_t x = v[i];
        uint32_t h = uint32_t((uint64_t(x) * 0x9E3779B97F4A7C15ull) >> 55);
        while (used[h] && seen[h] != x) h = (h + 1) & 511;
        if (used[h]) continue;
        if (count == 256) return 257;
        used[h] = true;
        seen[h] = x;
        ++count;
    }
    return count;
}

}  // namespace

// Each candidate's payload length follows from a few facts about the lanes
// (bounds, the differences' bounds, the run count, the distinct count), so
// the lengths are compared first and only the winner is built. The visiting
// order and the tie rule are those of building every candidate and keeping
// the smaller: For, Delta, Rle, Dict, a tie going to the lower encoding code.
CellRef encode_block(std::span<const int64_t> values, MaskIn mask) {
    if (CellRef c = try_constant_int_block(values, mask)) return c;
    if (CellRef c = try_sequence_int_block(values, mask)) return c;
    const uint64_t n = values.size();
    if (n == 0) return plain_int_block(values, mask);
    DV_ASSERT_MSG(n <= BLOCK_LANES, "lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    const uint64_t mask_len = att.data() ? MASK_BYTES : 0;
    const int64_t* v = values.data();
    uint64_t best_len = 8 * n + mask_len;
    Encoding best = Encoding::Plain;
    auto consider = [&](uint64_t len, Encoding e) {
        if (len < best_len || (len == best_len && uint8_t(e) < uint8_t(best))) best_len = len, best = e;
    };
    const IntZone z = int_zone(v, n, att);
    int64_t range;
    if (z.any && !__builtin_sub_overflow(z.mx, z.mn, &range))
        consider(FOR_HEADER + packed_len(n, width_of(uint64_t(range))) + mask_len, Encoding::For);
    if (!att.data() && n >= 2) {
        int64_t dmin = 0, dmax = 0;
        bool fits = true;
        for (uint64_t i = 0; i + 1 < n; ++i) {
            int64_t d;
            if (__builtin_sub_overflow(v[i + 1], v[i], &d)) {
                fits = false;
                break;
            }
            if (i == 0 || d < dmin) dmin = d;
            if (i == 0 || d > dmax) dmax = d;
        }
        int64_t drange;
        if (fits && !__builtin_sub_overflow(dmax, dmin, &drange))
            consider(DELTA_HEADER + packed_len(n - 1, width_of(uint64_t(drange))), Encoding::Delta);
    }
    // Runs as the Rle encoder forms them: a null lane lengthens the run it is in.
    uint64_t runs = 1;
    int64_t run = valid_at(att, 0) ? v[0] : 0;
    if (!att.data()) {
        // Without nulls a lane's predecessor always has the value of its run, so neighbours can be
        // compared directly. With nulls the value of the open run is tracked in run.
        for (uint64_t i = 1; i < n; ++i) runs += v[i] != v[i - 1];
    } else {
        for (uint64_t i = 1; i < n; ++i)
            if (mask_lane(att.data(), i) && v[i] != run) ++runs, run = v[i];
    }
    if (runs * RLE_RUN_BYTES < n * 4) consider(RLE_HEADER + RLE_RUN_BYTES * runs + mask_len, Encoding::Rle);
    // One byte a lane plus the mask. The dictionary is a cell of its own and is not counted.
    const uint64_t dict_len = n + mask_len;
    // Counting distinct values hashes the lanes, so it is left until last and skipped when Dict
    // could not win anyway.
    if ((dict_len < best_len || (dict_len == best_len && uint8_t(Encoding::Dict) < uint8_t(best))) &&
        distinct_up_to_256(v, n, att) <= 256)
        consider(dict_len, Encoding::Dict);
    // The chosen builder must not decline, for its empty cell would be returned as the result; the
    // tests above match the builders' own.
    switch (best) {
        case Encoding::For: return for_int_block(values, mask);
        case Encoding::Delta: return delta_int_block(values, mask);
        case Encoding::Rle: return rle_int_block(values, mask);
        case Encoding::Dict: return dict_int_block(values, mask);
        default: return plain_int_block(values, mask);
    }
}

CellRef for_cell_from_u32(Kind kind, int64_t base, std::span<const uint32_t> codes) {
    const uint64_t n = codes.size();
    DV_ASSERT_MSG(n >= 1 && n <= BLOCK_LANES, "!res.is_empty() && res.len() <= BLOCK_LANES");
    U32Zone z;
    U32_ZONE[uint8_t(active_isa())](codes.data(), n, &z);
    // The least code moves into the base to save width. With base 1000 and codes 5, 9, 7, the
    // stored base is 1005, the range 4 and the width 3, and 0, 4, 2 are packed.
    const uint32_t m = z.mn, M = z.mx;
    uint32_t w = width_of(M - m);
    CellRef c = cell_with_body(Kind::Int, Encoding::For, n, FOR_HEADER + packed_len(n, w), NO_MASK, false);
    std::memset(c->payload, 0, FOR_HEADER);
    // Added as unsigned, so a sum past the signed range would wrap; base plus the largest code
    // must fit for the bounds to hold.
    int64_t lo = int64_t(uint64_t(base) + m), hi = int64_t(uint64_t(base) + M);
    store_le<int64_t>(c->payload, lo);
    c->payload[8] = uint8_t(w);
    pack_bits_offset_into(codes.data(), n, w, m, c->payload + FOR_HEADER);
    set_zone(c.get(), lo, hi, z.sorted);
    if (kind != Kind::Int) c = set_cell_kind(std::move(c), kind);
    return c;
}

CellRef delta_cell_from_u32(Kind kind, int64_t first, int64_t delta_base, std::span<const uint32_t> deltas) {
    const uint64_t n = deltas.size();
    // The block has one lane more than there are differences, so a full BLOCK_LANES of them would
    // be too many.
    DV_ASSERT_MSG(n >= 1 && n < BLOCK_LANES, "!res.is_empty() && res.len() < BLOCK_LANES");
    U32Zone z;
    U32_BOUNDS[uint8_t(active_isa())](deltas.data(), n, &z);
    const uint32_t m = z.mn, M = z.mx;
    uint32_t w = width_of(M - m);
    CellRef c = cell_with_body(Kind::Int, Encoding::Delta, n + 1, DELTA_HEADER + packed_len(n, w), NO_MASK);
    store_le<int64_t>(c->payload, first);
    store_le<int64_t>(c->payload + 8, int64_t(uint64_t(delta_base) + m));
    c->payload[16] = uint8_t(w);
    pack_bits_offset_into(deltas.data(), n, w, m, c->payload + DELTA_HEADER);
    int64_t lane = first, mn = first, mx = first;
    bool sorted = true;
    for (uint64_t i = 0; i < n; ++i) {
        // Rebuilds the lanes to get their bounds and order, which the differences alone do not
        // show. First 10, base difference -2 and codes 3, 1 give lanes 10, 11, 10: bounds 10 and
        // 11, not sorted.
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
    // The dictionary is a cell with a kind of its own and must agree with the block. It has to be
    // unshared, or other blocks using it would change kind too.
    if (enc == Encoding::Dict) {
        Cell* d = cell->child_cell();
        DV_ASSERT_MSG(d->is_unique(), "self.is_unique()");
        d->kind = uint8_t(kind);
    }
    cell.mut()->kind = uint8_t(kind);
    return cell;
}

}  // namespace dravik
