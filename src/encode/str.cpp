// String, bool and float block encoders: constants, packed short-string
// symbols (Sym8, Sym8For), views, dictionaries, global-dictionary codes,
// bool bits and plain floats.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bitpack/bitpack.h"
#include "bitpack/pack_offset.h"
#include "blocks/distinct_map.h"
#include "blocks/float_order.h"
#include "encode/detail/cell_body.h"
#include "encode/encode.h"
#include "encode/views.h"
#include "mask.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

using encode_detail::attach_mask;
using encode_detail::cell_with_body;
using encode_detail::check_mask;
using encode_detail::set_sym_zone;
using encode_detail::sym_zone;
using encode_detail::valid_at;

inline uint64_t f64_bits(double d) { return std::bit_cast<uint64_t>(d); }

// First valid lane's index, or lanes when none is valid.
uint64_t first_valid(MaskIn mask, uint64_t lanes) {
    uint64_t i = 0;
    while (i < lanes && !valid_at(mask, i)) ++i;
    return i;
}

}  // namespace

uint64_t sym8_value_at(const Cell* cell, uint64_t lane) {
    Encoding enc = encoding_from_byte(cell->encoding);
    if (enc == Encoding::Sym8) return load_le<uint64_t>(cell->payload + 8 * lane);
    ForView f = for_view(cell);
    if (f.width == 0) return f.base;
    return f.base + read_bits(f.codes, packed_len(cell->lanes, f.width), f.width, width_mask(f.width), lane * f.width);
}

void fill_zonemap_u64(Cell* cell, const uint64_t* symbols, uint64_t lanes, MaskIn mask) {
    set_sym_zone(cell, sym_zone(symbols, lanes, mask));
}

CellRef try_constant_str_block(std::span<const std::string_view> strings, MaskIn mask) {
    const uint64_t n = strings.size();
    bool all_valid = input_all_valid(mask, n);
    MaskIn att = all_valid ? NO_MASK : mask;
    uint64_t f = first_valid(att, n);
    std::string_view v = f < n ? strings[f] : std::string_view{};
    for (uint64_t i = f + 1; i < n; ++i)
        if (valid_at(att, i) && strings[i] != v) return {};
    CellRef c = cell_with_payload(Kind::Str, Encoding::Constant, n, reinterpret_cast<const uint8_t*>(v.data()),
                                  v.size(), att);
    c->child = v.size();
    if (f < n) {
        c->attrs |= attrs::SORTED;
        if (auto sym = pack_sym8(v)) {
            c->min = c->max = *sym;
            c->attrs |= attrs::HAS_ZONEMAP;
        }
    }
    return c;
}

namespace {
// Steps 3 and 4 of the Sym8 encoder: null lanes take the smallest valid
// symbol. The zone is taken before the nulls are filled (it reads valid lanes
// only), so one pass gives both.
CellRef sym8_from_symbols(uint64_t* syms, uint64_t n, MaskIn att) {
    const encode_detail::SymZone z = sym_zone(syms, n, att);
    if (att.data()) {
        const uint64_t fill = z.any ? z.mn : 0;
        for (uint64_t i = 0; i < n; ++i)
            if (!mask_lane(att.data(), i)) syms[i] = fill;
    }
    CellRef c = cell_with_payload(Kind::Str, Encoding::Sym8, n, reinterpret_cast<const uint8_t*>(syms), 8 * n, att);
    set_sym_zone(c.get(), z);
    return c;
}
}  // namespace

CellRef try_sym8_block(std::span<const std::string_view> strings, MaskIn mask) {
    const uint64_t n = strings.size();
    DV_ASSERT_MSG(n <= BLOCK_LANES, "lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    uint64_t syms[BLOCK_LANES];
    const std::string_view* s = strings.data();
    if (!att.data()) {
        for (uint64_t i = 0; i < n; ++i)
            if (!encode_detail::pack_sym8_fast(s[i].data(), s[i].size(), syms[i])) return {};
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            syms[i] = 0;
            if (mask_lane(att.data(), i) && !encode_detail::pack_sym8_fast(s[i].data(), s[i].size(), syms[i]))
                return {};
        }
    }
    return sym8_from_symbols(syms, n, att);
}

CellRef sym8_cell_from_u64(std::span<const uint64_t> symbols, MaskIn mask) {
    const uint64_t n = symbols.size();
    DV_ASSERT_MSG(n >= 1 && n <= BLOCK_LANES, "!codes.is_empty() && codes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    uint64_t syms[BLOCK_LANES];
    std::memcpy(syms, symbols.data(), 8 * n);
    return sym8_from_symbols(syms, n, att);
}

CellRef sym8for_block(std::span<const uint64_t> symbols, MaskIn mask) {
    const uint64_t n = symbols.size();
    DV_ASSERT_MSG(n >= 1 && n <= BLOCK_LANES, "!codes.is_empty() && codes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    const encode_detail::SymZone z = sym_zone(symbols.data(), n, att);
    if (!z.any) return {};
    const uint64_t base = z.mn, range = z.mx - z.mn;
    if (range >> 63) return {};
    uint32_t w = bit_width_of(range);
    CellRef c = cell_with_body(Kind::Str, Encoding::Sym8For, n, FOR_HEADER + packed_len(n, w), att, false);
    std::memset(c->payload, 0, FOR_HEADER);
    store_le<uint64_t>(c->payload, base);
    c->payload[8] = uint8_t(w);
    if (!att.data()) {
        pack_bits_offset_into(symbols.data(), n, w, base, c->payload + FOR_HEADER);
    } else {
        // Null lanes take code 0.
        uint64_t codes[BLOCK_LANES];
        for (uint64_t i = 0; i < n; ++i) codes[i] = mask_lane(att.data(), i) ? symbols[i] : base;
        pack_bits_offset_into(codes, n, w, base, c->payload + FOR_HEADER);
    }
    set_sym_zone(c.get(), z);
    return c;
}

namespace {
// The view of a string of at most VIEW_INLINE bytes: its length, its bytes
// and zeros to the view's end, written with fixed-size (overlapping) copies
// that never read past the string, so no short copy goes out of line.
[[gnu::always_inline]] inline void put_inline_view(uint8_t* v, const char* s, uint64_t n) {
    std::memset(v, 0, VIEW_BYTES);
    store_le<uint32_t>(v, uint32_t(n));
    uint8_t* d = v + 4;
    if (n >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n > 0) {
        d[0] = uint8_t(s[0]);
        d[n / 2] = uint8_t(s[n / 2]);
        d[n - 1] = uint8_t(s[n - 1]);
    }
}

// n > VIEW_INLINE bytes into a view's heap, in 16-byte copies (the last one
// overlapping the one before), never reading past the string.
[[gnu::always_inline]] inline void put_heap_bytes(uint8_t* d, const char* s, uint64_t n) {
    if (n < 16) {
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
        return;
    }
    for (uint64_t k = 0; k + 16 < n; k += 16) std::memcpy(d + k, s + k, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
}

// The view of one valid string; a long one's bytes go to the heap at `off`,
// which moves past them.
[[gnu::always_inline]] inline void put_view(uint8_t* v, std::string_view s, uint8_t* heap, uint64_t& off) {
    if (s.size() <= VIEW_INLINE) {
        put_inline_view(v, s.data(), s.size());
        return;
    }
    store_le<uint32_t>(v, uint32_t(s.size()));
    std::memcpy(v + 4, s.data(), 4);
    store_le<uint64_t>(v + 8, off);
    put_heap_bytes(heap + off, s.data(), s.size());
    off += s.size();
}
}  // namespace

CellRef views_block(std::span<const std::string_view> strings, MaskIn mask) {
    const uint64_t n = strings.size();
    DV_ASSERT_MSG(n <= BLOCK_LANES, "lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    uint64_t heap = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (!valid_at(att, i)) continue;
        // View lengths are 32-bit: a longer string cannot be stored.
        DV_ASSERT_MSG(strings[i].size() <= std::numeric_limits<uint32_t>::max(), "string length fits in u32");
        if (strings[i].size() > VIEW_INLINE) heap += strings[i].size();
    }
    return views_block_sized(strings, mask, heap);
}

CellRef views_block_sized(std::span<const std::string_view> strings, MaskIn mask, uint64_t heap) {
    const uint64_t n = strings.size();
    DV_ASSERT_MSG(n <= BLOCK_LANES, "lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    // Every view is written whole (a null lane's and the bytes past an inline
    // string as zeros) and the heap is filled to its end, so the payload is
    // not cleared first.
    CellRef c = cell_with_body(Kind::Str, Encoding::Views, n, VIEW_BYTES * n + heap, att, false);
    uint8_t* views = c->payload;
    uint8_t* heap_at = c->payload + VIEW_BYTES * n;
    uint64_t off = 0;
    if (!att.data()) {
        for (uint64_t i = 0; i < n; ++i) put_view(views + VIEW_BYTES * i, strings[i], heap_at, off);
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            if (mask_lane(att.data(), i)) put_view(views + VIEW_BYTES * i, strings[i], heap_at, off);
            else std::memset(views + VIEW_BYTES * i, 0, VIEW_BYTES);
        }
    }
    // A heap counted wrong by the caller has been overrun or left part unfilled.
    DV_ASSERT_MSG(off == heap, "the heap holds the long strings' bytes exactly");
    c->child = heap;
    return c;
}

namespace {
CellRef str_dictionary(std::span<const std::string_view> list) {
    if (CellRef d = try_sym8_block(list, NO_MASK)) return d;
    return views_block(list, NO_MASK);
}
}  // namespace

CellRef try_dict_str_block(std::span<const std::string_view> strings, MaskIn mask) {
    const uint64_t n = strings.size();
    DV_ASSERT_MSG(n >= 1 && n <= BLOCK_LANES, "!lanes.is_empty() && lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    DistinctMap index(n);
    std::vector<std::string_view> list;
    list.reserve(n);
    uint32_t codes[BLOCK_LANES];
    uint64_t text = 0, dict_bytes = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (!valid_at(att, i)) {
            codes[i] = 0;
            continue;
        }
        std::string_view s = strings[i];
        text += s.size();
        bool fresh;
        codes[i] = index.intern(s, list, fresh);
        if (fresh) dict_bytes += s.size();
    }
    if (list.empty()) list.push_back(std::string_view{});
    uint32_t cw = list.size() > 256 ? 2 : 1;
    if (!(dict_bytes + n * cw < text)) return {};
    uint8_t narrow[2 * BLOCK_LANES];
    for (uint64_t i = 0; i < n; ++i) {
        if (cw == 1)
            narrow[i] = uint8_t(codes[i]);
        else
            store_le<uint16_t>(narrow + 2 * i, uint16_t(codes[i]));
    }
    CellRef dictionary = str_dictionary(list);
    CellRef c = cell_with_payload(Kind::Str, Encoding::Dict, n, narrow, n * cw, att);
    c->child = reinterpret_cast<uint64_t>(dictionary.into_raw());
    return c;
}

CellRef dict_str_block(std::span<const std::string_view> distinct, std::span<const uint8_t> codes, MaskIn mask) {
    DV_ASSERT_MSG(!distinct.empty() && distinct.size() <= 256, "!distinct.is_empty() && distinct.len() <= 256");
    const uint64_t n = codes.size();
    DV_ASSERT_MSG(n >= 1 && n <= BLOCK_LANES, "!codes.is_empty() && codes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    // A code past the dictionary would make every reader index out of it.
    for (uint64_t i = 0; i < n; ++i)
        if (valid_at(att, i)) DV_ASSERT_MSG(codes[i] < distinct.size(), "code < distinct.len()");
    CellRef dictionary = str_dictionary(distinct);
    CellRef c = cell_with_payload(Kind::Str, Encoding::Dict, n, codes.data(), n, att);
    c->child = reinterpret_cast<uint64_t>(dictionary.into_raw());
    return c;
}

CellRef global_dict_cell(std::span<const uint32_t> codes, MaskIn mask, uint64_t dict_lanes) {
    const uint64_t n = codes.size();
    DV_ASSERT_MSG(n >= 1 && n <= BLOCK_LANES, "!codes.is_empty() && codes.len() <= BLOCK_LANES");
    uint32_t cw = global_dict_code_width(dict_lanes);
    check_mask(mask);
    // Narrowing a code that is not in the dictionary would alias another string.
    for (uint64_t i = 0; i < n; ++i)
        if (valid_at(mask, i)) DV_ASSERT_MSG(codes[i] < dict_lanes, "code < dict_lanes");
    CellRef c = cell_with_body(Kind::Str, Encoding::GlobalDict, n, n * cw, mask);
    for (uint64_t i = 0; i < n; ++i) {
        if (cw == 1)
            c->payload[i] = uint8_t(codes[i]);
        else if (cw == 2)
            store_le<uint16_t>(c->payload + 2 * i, uint16_t(codes[i]));
        else
            store_le<uint32_t>(c->payload + 4 * i, codes[i]);
    }
    c->step = cw;
    return c;
}

CellRef try_constant_bool_block(std::span<const uint8_t> values, MaskIn mask) {
    const uint64_t n = values.size();
    MaskIn att = attach_mask(mask, n);
    uint64_t f = first_valid(att, n);
    uint8_t v = f < n ? values[f] : 0;
    // Eight lane bytes at a time against v repeated in every byte; with a
    // mask, the differing bytes become one flag bit per lane (the zero-byte
    // trick of `bool_ones_in_8`) and are tested against that mask byte.
    const uint8_t* p = values.data();
    const uint64_t pattern = 0x0101010101010101ULL * v;
    uint64_t i = f + 1;
    if (!att.data()) {
        for (; i + 8 <= n; i += 8) {
            uint64_t x;
            std::memcpy(&x, p + i, 8);
            if (x != pattern) return {};
        }
        for (; i < n; ++i)
            if (p[i] != v) return {};
    } else {
        const uint8_t* m = att.data();
        for (; i < n && (i & 7); ++i)
            if (mask_lane(m, i) && p[i] != v) return {};
        constexpr uint64_t ones = 0x0101010101010101ULL, low7 = 0x7f7f7f7f7f7f7f7fULL;
        for (; i + 8 <= n; i += 8) {
            const uint8_t valid = m[i >> 3];
            if (!valid) continue;
            uint64_t x;
            std::memcpy(&x, p + i, 8);
            uint64_t d = x ^ pattern;
            if constexpr (std::endian::native == std::endian::big) d = __builtin_bswap64(d);
            const uint64_t differs = (((((d & low7) + low7) | d) >> 7) & ones);
            if (uint8_t((differs * 0x0102040810204080ULL) >> 56) & valid) return {};
        }
        for (; i < n; ++i)
            if (mask_lane(m, i) && p[i] != v) return {};
    }
    CellRef c = cell_with_payload(Kind::Bool, Encoding::Constant, n, nullptr, 0, att);
    c->child = v;
    return c;
}

namespace {

inline uint64_t bool_le64(uint64_t x) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(x);
    return x;
}

// Bit j set exactly when byte j of the 8 lane bytes at p is 1: the bytes
// equal to 1 become zero bytes, each zero byte's top bit is isolated without
// carries between bytes, and one multiply gathers the eight flags into the
// top byte.
inline uint8_t bool_ones_in_8(const uint8_t* p) {
    constexpr uint64_t ones = 0x0101010101010101ULL, low7 = 0x7f7f7f7f7f7f7f7fULL;
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t t = bool_le64(x) ^ ones;
    const uint64_t nonzero = ((t & low7) + low7) | t;
    const uint64_t flags = (~nonzero >> 7) & ones;
    return uint8_t((flags * 0x0102040810204080ULL) >> 56);
}

// Bit j set exactly when p[j] == 1, for the 64 lane bytes at p.
inline uint64_t bool_ones_in_64(const uint8_t* p) {
    uint64_t bits = 0;
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1);
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        bits |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, one)))) << (16 * k);
    }
#else
    for (int k = 0; k < 8; ++k) bits |= uint64_t(bool_ones_in_8(p + 8 * k)) << (8 * k);
#endif
    return bits;
}

// The statistics of n >= 1 lanes without a mask, as FloatLaneStats.add
// over every lane gives them (`same` and `lo` left out: the plain block's
// zone reads neither). Every block a Float take or a projection makes passes
// here, so the loop is branch-free with an AVX2 form where the processor has
// it. The strict comparisons keep the first of equal bounds; the only equal
// values with other bits are -0.0 and +0.0 (a NaN drops the zone), so a zero
// bound is the first zero lane's.
double first_zero(const double* v, double bound) {
    if (bound != 0.0) return bound;
    for (const double* p = v;; ++p)
        if (*p == 0.0) return *p;
}
FloatLaneStats zone_stats(const double* v, uint64_t n, bool nan, double mn, double mx, bool sorted) {
    FloatLaneStats st;
    st.valid = n, st.nan = nan, st.sorted = sorted;
    st.mn = nan ? mn : first_zero(v, mn);
    st.mx = nan ? mx : first_zero(v, mx);
    return st;
}

// The baseline form: with SSE2, four lanes a step in two pairs of bound
// registers. Its order test compares values, not their total-order images
// (SSE2 has no 64-bit integer compare): without a NaN (whose block keeps no
// order) the two orders differ only on a +0.0 before a -0.0, which compare
// equal and differ in the sign bit.
struct FloatZoneBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const double* v, uint64_t n, FloatLaneStats* out) {
        bool nan = v[0] != v[0], descent = false;
        double mn = v[0], mx = v[0];
        uint64_t i = 1;
#if defined(__SSE2__)
        if (n > 4) {
            __m128d lo0 = _mm_set1_pd(mn), lo1 = lo0, hi0 = lo0, hi1 = lo0;
            __m128d bad = _mm_setzero_pd(), down = _mm_setzero_pd();
            auto descends = [](__m128d prev, __m128d x) {
                return _mm_or_pd(_mm_cmpgt_pd(prev, x), _mm_and_pd(_mm_cmpeq_pd(prev, x), _mm_andnot_pd(prev, x)));
            };
            for (; i + 4 <= n; i += 4) {
                const __m128d a = _mm_loadu_pd(v + i), b = _mm_loadu_pd(v + i + 2);
                lo0 = _mm_min_pd(a, lo0), hi0 = _mm_max_pd(a, hi0);
                lo1 = _mm_min_pd(b, lo1), hi1 = _mm_max_pd(b, hi1);
                bad = _mm_or_pd(bad, _mm_or_pd(_mm_cmpunord_pd(a, a), _mm_cmpunord_pd(b, b)));
                down = _mm_or_pd(down, _mm_or_pd(descends(_mm_loadu_pd(v + i - 1), a), descends(_mm_loadu_pd(v + i + 1), b)));
            }
            nan |= _mm_movemask_pd(bad) != 0;
            descent = _mm_movemask_pd(down) != 0;
            alignas(16) double l0[2], l1[2], h0[2], h1[2];
            _mm_store_pd(l0, lo0), _mm_store_pd(l1, lo1);
            _mm_store_pd(h0, hi0), _mm_store_pd(h1, hi1);
            for (int k = 0; k < 2; ++k) {
                mn = l0[k] < mn ? l0[k] : mn, mn = l1[k] < mn ? l1[k] : mn;
                mx = h0[k] > mx ? h0[k] : mx, mx = h1[k] > mx ? h1[k] : mx;
            }
        }
#endif
        for (; i < n; ++i) {
            const double x = v[i];
            nan |= x != x;
            mn = x < mn ? x : mn;
            mx = x > mx ? x : mx;
            descent |= float_total_order(x) < float_total_order(v[i - 1]);
        }
        *out = zone_stats(v, n, nan, mn, mx, !descent);
    }
};

#if defined(__x86_64__)
// The AVX2 form: eight lanes a step in two pairs of bound registers, NaN
// lanes gathered by an unordered compare, and the order (the lanes' total-
// order images, compared as signed) tested only until the first descent.
// min_pd(x, lo) is x < lo ? x : lo lane by lane, the scalar loop's choice.
[[gnu::target("avx2")]] inline __m256i total_order_avx2(__m256d x) {
    const __m256i b = _mm256_castpd_si256(x);
    const __m256i neg = _mm256_cmpgt_epi64(_mm256_setzero_si256(), b);
    return _mm256_xor_si256(b, _mm256_srli_epi64(neg, 1));
}
[[gnu::target("avx2")]] inline void float_bounds_avx2(__m256d a, __m256d b, __m256d& lo0, __m256d& lo1, __m256d& hi0,
                                                    __m256d& hi1, __m256d& bad) {
    lo0 = _mm256_min_pd(a, lo0), hi0 = _mm256_max_pd(a, hi0);
    lo1 = _mm256_min_pd(b, lo1), hi1 = _mm256_max_pd(b, hi1);
    bad = _mm256_or_pd(bad, _mm256_or_pd(_mm256_cmp_pd(a, a, _CMP_UNORD_Q), _mm256_cmp_pd(b, b, _CMP_UNORD_Q)));
}
[[gnu::target("avx2")]] void float_zone_avx2(const double* v, uint64_t n, FloatLaneStats* out) {
    double mn = v[0], mx = v[0];
    bool nan = v[0] != v[0], descent = false;
    uint64_t i = 1;
    if (n > 8) {
        __m256d lo0 = _mm256_set1_pd(mn), lo1 = lo0, hi0 = lo0, hi1 = lo0;
        __m256d bad = _mm256_setzero_pd();
        for (; i + 8 <= n && !descent; i += 8) {
            const __m256d a = _mm256_loadu_pd(v + i), b = _mm256_loadu_pd(v + i + 4);
            float_bounds_avx2(a, b, lo0, lo1, hi0, hi1, bad);
            const __m256i d =
                _mm256_or_si256(_mm256_cmpgt_epi64(total_order_avx2(_mm256_loadu_pd(v + i - 1)), total_order_avx2(a)),
                                _mm256_cmpgt_epi64(total_order_avx2(_mm256_loadu_pd(v + i + 3)), total_order_avx2(b)));
            descent = !_mm256_testz_si256(d, d);
        }
        for (; i + 8 <= n; i += 8)
            float_bounds_avx2(_mm256_loadu_pd(v + i), _mm256_loadu_pd(v + i + 4), lo0, lo1, hi0, hi1, bad);
        nan |= _mm256_movemask_pd(bad) != 0;
        alignas(32) double l0[4], l1[4], h0[4], h1[4];
        _mm256_store_pd(l0, lo0), _mm256_store_pd(l1, lo1);
        _mm256_store_pd(h0, hi0), _mm256_store_pd(h1, hi1);
        for (int k = 0; k < 4; ++k) {
            mn = l0[k] < mn ? l0[k] : mn, mn = l1[k] < mn ? l1[k] : mn;
            mx = h0[k] > mx ? h0[k] : mx, mx = h1[k] > mx ? h1[k] : mx;
        }
    }
    for (; i < n; ++i) {
        const double x = v[i];
        nan |= x != x;
        mn = x < mn ? x : mn;
        mx = x > mx ? x : mx;
        descent |= float_total_order(x) < float_total_order(v[i - 1]);
    }
    *out = zone_stats(v, n, nan, mn, mx, !descent);
}
#endif

using FloatZoneFn = void (*)(const double*, uint64_t, FloatLaneStats*);
#if defined(__x86_64__)
constexpr FloatZoneFn FLOAT_ZONE_FLAT[ISA_COUNT] = {
    &IsaClone<Isa::Base>::run<FloatZoneBody, const double*, uint64_t, FloatLaneStats*>, &float_zone_avx2};
#else
constexpr FloatZoneFn FLOAT_ZONE_FLAT[ISA_COUNT] = {
    &IsaClone<Isa::Base>::run<FloatZoneBody, const double*, uint64_t, FloatLaneStats*>,
    &IsaClone<Isa::Base>::run<FloatZoneBody, const double*, uint64_t, FloatLaneStats*>};
#endif

FloatLaneStats float_zone_flat(const double* v, uint64_t n) {
    FloatLaneStats st;
    FLOAT_ZONE_FLAT[uint8_t(active_isa())](v, n, &st);
    return st;
}

}  // namespace

CellRef boolbits_block(std::span<const uint8_t> values, MaskIn mask) {
    const uint64_t n = values.size();
    DV_ASSERT_MSG(n <= BLOCK_LANES, "lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    CellRef c = cell_with_body(Kind::Bool, Encoding::BoolBits, n, MASK_BYTES, att);
    // 64 lanes per word: the lanes whose byte is 1, and with a mask only the
    // valid ones. The last partial word goes 8 lanes at a time, its final
    // lanes read from a zero-padded copy, so the bits past the last lane stay
    // clear.
    const uint8_t* valid = att.data();
    auto put = [&](uint64_t word, uint64_t bits) {
        if (valid) {
            uint64_t v;
            std::memcpy(&v, valid + 8 * word, 8);
            bits &= bool_le64(v);
        }
        bits = bool_le64(bits);
        std::memcpy(c->payload + 8 * word, &bits, 8);
    };
    uint64_t i = 0;
    for (; i + 64 <= n; i += 64) put(i / 64, bool_ones_in_64(values.data() + i));
    if (i < n) {
        uint64_t bits = 0, j = i;
        for (; j + 8 <= n; j += 8) bits |= uint64_t(bool_ones_in_8(values.data() + j)) << (j - i);
        if (j < n) {
            uint8_t last[8] = {};
            std::memcpy(last, values.data() + j, n - j);
            bits |= uint64_t(bool_ones_in_8(last)) << (j - i);
        }
        put(i / 64, bits);
    }
    return c;
}

CellRef bool_constant_vector(bool value, uint64_t n) {
    DV_ASSERT_MSG(n >= 1, "len >= 1");
    uint8_t v = value ? 1 : 0;
    CellRef c = try_constant_bool_block(std::span<const uint8_t>(&v, 1), NO_MASK);
    c->lanes = n;
    return c;
}

CellRef float_constant_of_stats(const FloatLaneStats& st, uint64_t n, MaskIn mask) {
    CellRef c = cell_with_payload(Kind::Float, Encoding::Constant, n, nullptr, 0, attach_mask(mask, n));
    c->child = st.first;
    if (st.valid) {
        c->attrs |= attrs::SORTED;
        if (!std::isnan(std::bit_cast<double>(st.first))) {
            c->min = c->max = st.first;
            c->attrs |= attrs::HAS_ZONEMAP;
        }
    }
    return c;
}

void set_float_zone(Cell* cell, const FloatLaneStats& st) {
    if (!st.valid || st.nan) return;  // no zone map over NaN
    cell->min = f64_bits(st.mn);
    cell->max = f64_bits(st.mx);
    cell->attrs |= attrs::HAS_ZONEMAP;
    if (st.sorted) cell->attrs |= attrs::SORTED;
}

CellRef try_constant_float_block(std::span<const double> values, MaskIn mask) {
    const uint64_t n = values.size();
    MaskIn att = attach_mask(mask, n);
    uint64_t f = first_valid(att, n);
    uint64_t v = f < n ? f64_bits(values[f]) : 0;
    if (!att.data()) {
        for (uint64_t i = f + 1; i < n; ++i)
            if (f64_bits(values[i]) != v) return {};
    } else {
        // A mask byte of nulls passes its eight lanes at once (a left join's
        // unmatched rows make whole blocks of them).
        for (uint64_t i = f + 1; i < n;) {
            if ((i & 7) == 0 && i + 8 <= n && att[i >> 3] == 0) {
                i += 8;
                continue;
            }
            if (mask_lane(att.data(), i) && f64_bits(values[i]) != v) return {};
            ++i;
        }
    }
    FloatLaneStats st;
    st.valid = f < n ? 1 : 0;
    st.first = v;
    return float_constant_of_stats(st, n, att);
}

CellRef plain_float_block(std::span<const double> values, MaskIn mask) {
    const uint64_t n = values.size();
    DV_ASSERT_MSG(n <= BLOCK_LANES, "lanes.len() <= BLOCK_LANES");
    MaskIn att = attach_mask(mask, n);
    CellRef c = cell_with_body(Kind::Float, Encoding::Plain, n, 8 * n, att, false);  // every lane written
    double* out = reinterpret_cast<double*>(c->payload);
    FloatLaneStats st;
    if (!att.data()) {
        if (n == 0) return c;
        std::memcpy(out, values.data(), 8 * n);
        st = float_zone_flat(values.data(), n);
    } else {
        for (uint64_t i = 0; i < n; ++i)
            if (mask_lane(att.data(), i)) st.add(values[i]);
        const double fill = st.fill();
        for (uint64_t i = 0; i < n; ++i) out[i] = mask_lane(att.data(), i) ? values[i] : fill;
    }
    set_float_zone(c.get(), st);
    return c;
}

CellRef float_constant_vector(uint64_t n, double value) {
    DV_ASSERT_MSG(n >= 1, "len >= 1");
    CellRef c = try_constant_float_block(std::span<const double>(&value, 1), NO_MASK);
    c->lanes = n;
    return c;
}

}  // namespace dravik
