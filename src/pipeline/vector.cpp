// Block vectors: decoding block cells into lane forms, the per-thread
// dictionary text cache, gathering by a selection and encoding back to cells.
#include "pipeline/vector.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "kernels/chunks.h"
#include "kernels/take.h"
#include "mask.h"
#include "pipeline/block.h"
#include "pipeline/gen/kernels.h"
#include "pipeline/vector_walk.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "scratch/scratch.h"

namespace dravik {

#define DV_DEFINE_VECTOR_WALK(name, State, minw)                                          \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, State& state) { \
        vector_code_walk<minw>(codes, len, w, n, state);                                  \
    }
DV_VECTOR_CODE_WALKS(DV_DEFINE_VECTOR_WALK)
#undef DV_DEFINE_VECTOR_WALK

// ---- shared handle ----

struct VectorRc::Record {
    uint64_t strong;
    Vector v;
};

VectorRc VectorRc::make(Vector v) {
    VectorRc r;
    r.r_ = new Record{1, std::move(v)};
    return r;
}
VectorRc::VectorRc(const VectorRc& o) : r_(o.r_) {
    if (r_) ++r_->strong;
}
VectorRc::~VectorRc() {
    if (r_ && --r_->strong == 0) delete r_;
}
const Vector& VectorRc::operator*() const { return r_->v; }
const Vector* VectorRc::get() const { return r_ ? &r_->v : nullptr; }
uint64_t VectorRc::use_count() const { return r_ ? r_->strong : 0; }

// ---- lane counts and accessors ----

uint64_t Vector::size() const {
    return std::visit(
        [](const auto& l) -> uint64_t {
            using T = std::decay_t<decltype(l)>;
            if constexpr (requires { l.values; } && !std::is_same_v<T, vec::Lanes::IntDict> &&
                          !std::is_same_v<T, vec::Lanes::DictText>)
                return l.values.size();
            else if constexpr (std::is_same_v<T, vec::Lanes::BoolBits> || std::is_same_v<T, vec::Lanes::IntDict>)
                return l.cell->lanes;
            else if constexpr (std::is_same_v<T, vec::Lanes::Str>)
                return l.views.size();
            else if constexpr (std::is_same_v<T, vec::Lanes::Sym8>)
                return l.cell ? l.cell->lanes : l.symbols.size();
            else if constexpr (std::is_same_v<T, vec::Lanes::DictText>)
                return l.codes.size();
            else if constexpr (std::is_same_v<T, vec::Lanes::Const> || std::is_same_v<T, vec::Lanes::Seq>)
                return l.lanes;
            else if constexpr (std::is_same_v<T, vec::Lanes::For>)
                return l.codes.size();
            else if constexpr (std::is_same_v<T, vec::Lanes::Delta>)
                return l.codes.size() + 1;
            else
                return l.runs.total;
        },
        lanes.v);
}

namespace {

// Drops a validity whose every byte is set.
std::optional<std::vector<uint8_t>> keep_if_nulls(std::vector<uint8_t> validity) {
    for (uint8_t b : validity)
        if (!b) return validity;
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> cell_mask_validity(const Cell* c) {
    const uint8_t* m = block_mask(c);
    if (!m) return std::nullopt;
    return mask_lane_bytes(c->lanes, m);
}

Vector generic_vector(const Cell* c) {
    Vector v;
    v.kind = c->kind_enum();
    switch (v.kind) {
        case Kind::Float: {
            auto l = vector_into_float(c);
            v.lanes.v = vec::Lanes::F64{std::move(l.values)};
            v.validity = keep_if_nulls(std::move(l.validity));
            break;
        }
        case Kind::Bool: {
            auto l = vector_into_bool(c);
            v.lanes.v = vec::Lanes::Bool{std::move(l.values)};
            v.validity = keep_if_nulls(std::move(l.validity));
            break;
        }
        default: {
            auto l = vector_into_int(c);
            v.lanes.v = vec::Lanes::I64{std::move(l.values)};
            v.validity = keep_if_nulls(std::move(l.validity));
        }
    }
    return v;
}

// The lanes of a plain block without a mask: borrowed from the payload where
// it is aligned for T (the vector then holds a reference on the cell), else
// copied.
template <class T>
LaneValues<T> plain_payload(const Cell* c) {
    DV_ASSERT_MSG(c->payload_len >= c->lanes * sizeof(T), "plain payload holds every lane");
    if (c->lanes && reinterpret_cast<uintptr_t>(c->payload) % alignof(T) == 0)
        return LaneValues<T>::borrowed(reinterpret_cast<const T*>(c->payload), c->lanes,
                                       CellRef::retain(const_cast<Cell*>(c)));
    std::vector<T> out(c->lanes);
    if (c->lanes) std::memcpy(out.data(), c->payload, c->lanes * sizeof(T));
    return out;
}

[[DV_ISA_VECTORISE]] std::vector<uint32_t> widen_codes(const Cell* c, uint32_t cw) {
    if (c->payload_len < c->lanes * cw) stop_index(c->payload_len, c->lanes * cw);
    std::vector<uint32_t> codes(c->lanes);
    // One loop per code width, each of which vectorises.
    const uint8_t* p = c->payload;
    uint32_t* out = codes.data();
    const uint64_t n = c->lanes;
    if (cw == 1) for (uint64_t i = 0; i < n; ++i) out[i] = p[i];
    else if (cw == 2) for (uint64_t i = 0; i < n; ++i) out[i] = load_le<uint16_t>(p + 2 * i);
    else for (uint64_t i = 0; i < n; ++i) out[i] = load_le<uint32_t>(p + 4 * i);
    return codes;
}

vec::Lanes::Delta delta_lanes(const Cell* c) {
    if (c->payload_len < DELTA_HEADER) stop_index(c->payload_len, DELTA_HEADER);
    DeltaView h = delta_view(c);
    vec::Lanes::Delta d;
    d.first = h.first;
    d.min_delta = h.min_delta;
    d.codes = unpack_for_codes(h.codes, h.codes_len, h.width, c->lanes ? c->lanes - 1 : 0);
    d.checkpoints.reserve(c->lanes / 16 + 1);
    d.checkpoints.push_back(h.first);
    const uint64_t nc = d.codes.size();
    std::visit(
        [&](const auto& codes) {
            // Each checkpoint is the last one plus a group's sixteen steps,
            // the codes of a group summed apart (wrapping, as the running sum).
            const uint64_t step16 = 16 * uint64_t(h.min_delta);
            uint64_t value = uint64_t(h.first);
            for (uint64_t g = 0; g + 16 <= nc; g += 16) {
                uint64_t sum = 0;
                for (uint64_t j = 0; j < 16; ++j) sum += uint64_t(codes[g + j]);
                value += step16 + sum;
                d.checkpoints.push_back(int64_t(value));
            }
        },
        d.codes.codes);
    return d;
}

}  // namespace

ForCodes unpack_for_codes(const uint8_t* bytes, uint64_t len, uint32_t width, uint64_t count) {
    ForCodes out;
    if (width == 0) {
        out.codes = std::vector<uint8_t>(count, 0);
    } else if (width <= 8) {
        std::vector<uint8_t> v;
        v.reserve(count);
        unpack_chunks_codes_u8(bytes, len, width, count, v);
        out.codes = std::move(v);
    } else if (width <= 16) {
        std::vector<uint16_t> v;
        v.reserve(count);
        unpack_chunks_codes_u16(bytes, len, width, count, v);
        out.codes = std::move(v);
    } else {
        DV_ASSERT_MSG(width <= 32, "code width <= 32");
        std::vector<uint32_t> v;
        unpack_each_codes_u32(bytes, len, width, count, v);
        out.codes = std::move(v);
    }
    return out;
}

RleRuns rle_runs(const Cell* c) {
    if (c->payload_len < RLE_HEADER) stop_index(c->payload_len, RLE_HEADER);
    uint32_t n = rle_run_count(c);
    if (c->payload_len < RLE_HEADER + uint64_t(n) * RLE_RUN_BYTES) stop_index(c->payload_len, RLE_HEADER + n * RLE_RUN_BYTES);
    RleRuns r;
    r.values.reserve(n);
    r.ends.reserve(n);
    int64_t sum = 0;
    for (uint32_t j = 0; j < n; ++j) {
        sum += int64_t(rle_run_len(c, j));
        r.values.push_back(rle_run_value(c, j));
        r.ends.push_back(uint32_t(sum));
    }
    r.total = uint64_t(sum);
    return r;
}

int64_t delta_lane_at(const vec::Lanes::Delta& d, uint64_t i) {
    uint64_t g = i / 16;
    if (g >= d.checkpoints.size()) stop_index(d.checkpoints.size(), g);
    uint64_t v = uint64_t(d.checkpoints[g]);
    for (uint64_t k = 16 * g; k < i; ++k) v += uint64_t(d.min_delta) + d.codes.at(k);
    return int64_t(v);
}

int64_t rle_value_at(const RleRuns& r, uint64_t i) {
    size_t k = std::upper_bound(r.ends.begin(), r.ends.end(), i) - r.ends.begin();
    if (k >= r.values.size()) stop_index(r.values.size(), k);
    return r.values[k];
}

// ---- dictionary text cache ----

namespace {
struct DictTextEntry {
    CellRef dict;
    VectorRc text;
};
thread_local std::vector<DictTextEntry> tls_dict_text;
}  // namespace

VectorRc dict_values_vector(const Cell* dict) {
    auto& cache = tls_dict_text;
    for (size_t i = 0; i < cache.size(); ++i) {
        if (cache[i].dict.get() == dict) {
            DictTextEntry e = std::move(cache[i]);
            cache.erase(cache.begin() + i);
            cache.push_back(std::move(e));
            return cache.back().text;
        }
    }
    CellRef ref = CellRef::retain(const_cast<Cell*>(dict));
    Vector v;
    v.kind = Kind::Str;
    v.lanes.v = vec::Lanes::Str{build_str_views(ref)};
    VectorRc text = VectorRc::make(std::move(v));
    if (cache.size() >= 8) cache.erase(cache.begin());
    cache.push_back({std::move(ref), text});
    return text;
}

size_t dict_values_cached() { return tls_dict_text.size(); }

// ---- decode ----

Vector vector_from_cell(const Cell* c) {
    const Kind kind = c->kind_enum();
    const Encoding enc = c->enc();
    const bool masked = block_mask(c) != nullptr;
    Vector v;
    v.kind = kind;
    if (kind == Kind::Table) stop_unreachable("table columns never flow through pipelines");
    if (is_int_laned(kind)) {
        switch (enc) {
            case Encoding::Plain:
                if (masked) break;
                v.lanes.v = vec::Lanes::I64{plain_payload<int64_t>(c)};
                return v;
            case Encoding::Constant:
                if (masked) break;
                v.lanes.v = vec::Lanes::Const{c->lanes, ConstValue::int_(int64_t(c->child))};
                return v;
            case Encoding::Sequence:
                v.lanes.v = vec::Lanes::Seq{int64_t(c->child), int64_t(c->step), c->lanes};
                return v;
            case Encoding::For: {
                if (c->payload_len < FOR_HEADER) stop_index(c->payload_len, FOR_HEADER);
                ForView h = for_view(c);
                if (h.width > 32) break;
                v.lanes.v = vec::Lanes::For{int64_t(h.base), unpack_for_codes(h.codes, h.codes_len, h.width, c->lanes)};
                v.validity = cell_mask_validity(c);
                return v;
            }
            case Encoding::Delta: {
                if (c->payload_len < DELTA_HEADER) stop_index(c->payload_len, DELTA_HEADER);
                if (delta_view(c).width > 32) break;
                v.lanes.v = delta_lanes(c);
                return v;
            }
            case Encoding::Dict: {
                const Cell* d = c->child_cell();
                DV_ASSERT_MSG(d != nullptr, "a Dict cell has its dictionary");
                v.lanes.v = vec::Lanes::IntDict{CellRef::retain(const_cast<Cell*>(c)), vector_into_int(d).values};
                v.validity = cell_mask_validity(c);
                return v;
            }
            case Encoding::Rle:
                v.lanes.v = vec::Lanes::Rle{rle_runs(c)};
                v.validity = cell_mask_validity(c);
                return v;
            default: break;
        }
        return generic_vector(c);
    }
    switch (kind) {
        case Kind::Float:
            if (enc == Encoding::Plain && !masked) {
                v.lanes.v = vec::Lanes::F64{plain_payload<double>(c)};
                return v;
            }
            if (enc == Encoding::Constant && !masked) {
                v.lanes.v = vec::Lanes::Const{c->lanes, ConstValue::float_(std::bit_cast<double>(c->child))};
                return v;
            }
            return generic_vector(c);
        case Kind::Bool:
            if (enc == Encoding::Constant && !masked) {
                v.lanes.v = vec::Lanes::Const{c->lanes, ConstValue::bool_((c->child & 0xff) != 0)};
                return v;
            }
            if (enc == Encoding::BoolBits) {
                v.lanes.v = vec::Lanes::BoolBits{CellRef::retain(const_cast<Cell*>(c))};
                v.validity = cell_mask_validity(c);
                return v;
            }
            return generic_vector(c);
        case Kind::Str:
            switch (enc) {
                case Encoding::Constant:
                    if (masked) break;
                    DV_ASSERT_MSG(c->payload_len >= c->child, "constant bytes lie inside the payload");
                    v.lanes.v = vec::Lanes::Const{
                        c->lanes, ConstValue::str(std::string(reinterpret_cast<const char*>(c->payload), c->child))};
                    return v;
                case Encoding::Dict: {
                    Cell* d = c->child_cell();
                    DV_ASSERT_MSG(d != nullptr, "a Dict cell has its dictionary");
                    Vector text;
                    text.kind = Kind::Str;
                    text.lanes.v = vec::Lanes::Str{build_str_views(CellRef::retain(d))};
                    v.lanes.v = vec::Lanes::DictText{{}, CellRef::retain(d), VectorRc::make(std::move(text)),
                                                widen_codes(c, dict_code_width(d->lanes))};
                    v.validity = cell_mask_validity(c);
                    return v;
                }
                case Encoding::Sym8:
                case Encoding::Sym8For:
                    v.lanes.v = vec::Lanes::Sym8{{}, CellRef::retain(const_cast<Cell*>(c))};
                    v.validity = cell_mask_validity(c);
                    return v;
                case Encoding::GlobalDict: {
                    Cell* d = c->child_cell();
                    if (!d) stop("a loaded GlobalDict cell has its child");
                    v.lanes.v = vec::Lanes::DictText{CellRef::retain(d), {}, dict_values_vector(d),
                                                widen_codes(c, global_dict_block_code_width(c))};
                    v.validity = cell_mask_validity(c);
                    return v;
                }
                default: break;
            }
            v.lanes.v = vec::Lanes::Str{build_str_views(CellRef::retain(const_cast<Cell*>(c)))};
            return v;
        default: stop_unreachable("table columns never flow through pipelines");
    }
}

Vector empty_vector(Kind kind) {
    Vector v;
    v.kind = kind;
    switch (kind) {
        case Kind::Str: v.lanes.v = vec::Lanes::Str{}; break;
        case Kind::Float: v.lanes.v = vec::Lanes::F64{}; break;
        case Kind::Bool: v.lanes.v = vec::Lanes::Bool{}; break;
        default: v.lanes.v = vec::Lanes::I64{};
    }
    return v;
}

// ---- gather ----

namespace {

template <class V>
void gather_checked(const V* __restrict from, uint64_t len, const uint32_t* __restrict idx, uint64_t n,
                    V* __restrict out);

// Stops at the first of idx[0..n) that is not below len: one pass for the
// greatest index (the kernels' vector copy), and a search for the first bad
// one only when it fails.
// An ascending list has its greatest index last.
inline void check_indexes(const uint32_t* idx, uint64_t n, uint64_t len, bool ascending = false) {
    if (n && (ascending ? idx[n - 1] : selection_top(idx, n)) >= len) {
        for (uint64_t j = 0; j < n; ++j)
            if (idx[j] >= len) stop_index(len, idx[j]);
    }
}

template <class C>
std::vector<typename C::value_type> gather(const C& src, const uint32_t* idx, uint64_t n) {
    std::vector<typename C::value_type> out(n);
    gather_checked(src.data(), src.size(), idx, n, out.data());
    return out;
}

// out[j] = from[idx[j]] for j < n, each index checked against len. The
// pointers are held in locals so that the stores, which the compiler cannot
// tell apart from the source, do not make it reload them every lane.
template <class V>
void gather_checked(const V* __restrict from, uint64_t len, const uint32_t* __restrict idx, uint64_t n,
                    V* __restrict out) {
    check_indexes(idx, n, len);
    for (uint64_t j = 0; j < n; ++j) out[j] = from[idx[j]];
}

// base plus the code of the width W (1..64) of lanes idx[0..k), each checked
// against the run's `lanes`, of a packed run of len bytes, cut to T. A code of at most 57
// bits lies in the 8 bytes from its first byte (it starts at most 7 bits
// in): one load and a shift, the general read only for the last codes,
// within 8 bytes of the end. The width is a constant of each copy, so the
// lane's bit offset, shift and mask stay in registers.
template <uint32_t W, class T>
void codes_at_width(const uint8_t* __restrict codes, uint64_t len, uint64_t lanes, uint64_t base,
                    const uint32_t* __restrict idx, uint64_t k, T* __restrict out) {
    constexpr uint64_t wm = width_mask(W);
    for (uint64_t j = 0; j < k; ++j) {
        if (idx[j] >= lanes) [[unlikely]]
            stop_index(lanes, idx[j]);
        const uint64_t bit = uint64_t(idx[j]) * W;
        const uint64_t b = bit >> 3;
        uint64_t v;
        if (W <= 57 && b + 8 <= len) [[likely]] {
            std::memcpy(&v, codes + b, 8);
            v = (v >> (bit & 7)) & wm;
        } else {
            v = read_bits(codes, len, W, wm, bit);
        }
        out[j] = T(base + v);
    }
}

#if defined(__x86_64__)
// The same for codes of at most 25 bits (and T's width), eight lanes a step:
// each lane's four bytes from its first byte (which hold it) gathered at
// once, shifted by the lane's own offset, masked, and then added to the base
// in T's lanes (narrowed or widened to them). A step holding a
// lane whose four bytes would pass the run's end (any lane past the run
// among them), and the last lanes, take the scalar read. Lanes are at most
// `safe - 1`, below the run's lanes and 2^31 / W, so their bit offsets fit
// the 32-bit lanes.
template <uint32_t W, class T>
[[gnu::target("avx2")]] void codes_at_gathered(const uint8_t* __restrict codes, uint64_t len, uint64_t lanes,
                                               uint64_t base, const uint32_t* __restrict idx, uint64_t k,
                                               T* __restrict out) {
    static_assert(W >= 1 && W <= 25 && W <= 8 * sizeof(T));
    const uint64_t safe =
        len >= 4 ? std::min<uint64_t>({(len - 4) * 8 / W, (uint64_t(1) << 31) / W, lanes}) : 0;
    uint64_t j = 0;
    if (safe != 0) {
        const __m256i top = _mm256_set1_epi32(int32_t(safe - 1)), mask = _mm256_set1_epi32(int32_t(width_mask(W)));
        const __m256i seven = _mm256_set1_epi32(7), width = _mm256_set1_epi32(int32_t(W));
        const __m256i add32 = _mm256_set1_epi32(int32_t(uint32_t(base))), add64 = _mm256_set1_epi64x(int64_t(base));
        for (; j + 8 <= k; j += 8) {
            const __m256i i = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + j));
            if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_min_epu32(i, top), i)) != -1) {
                codes_at_width<W, T>(codes, len, lanes, base, idx + j, 8, out + j);
                continue;
            }
            const __m256i bit = _mm256_mullo_epi32(i, width);
            const __m256i got = _mm256_i32gather_epi32(reinterpret_cast<const int*>(codes), _mm256_srli_epi32(bit, 3), 1);
            // Each lane's code, below 2^W; the base is added in T's lanes, wrapping as T does.
            const __m256i c = _mm256_and_si256(_mm256_srlv_epi32(got, _mm256_and_si256(bit, seven)), mask);
            if constexpr (sizeof(T) == 8) {
                const __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(c));
                const __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(c, 1));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_add_epi64(lo, add64));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j + 4), _mm256_add_epi64(hi, add64));
            } else if constexpr (sizeof(T) == 4) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_add_epi32(c, add32));
            } else {
                // The low 16 (or 8) bits of each lane, in order.
                const __m256i low = _mm256_and_si256(_mm256_add_epi32(c, add32), _mm256_set1_epi32(sizeof(T) == 2 ? 0xFFFF : 0xFF));
                const __m128i w16 = _mm_packus_epi32(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
                if constexpr (sizeof(T) == 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), w16);
                else _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(w16, w16));
            }
        }
    }
    codes_at_width<W, T>(codes, len, lanes, base, idx + j, k - j, out + j);
}
#endif

template <class T>
using CodesAtFn = void (*)(const uint8_t*, uint64_t, uint64_t, uint64_t, const uint32_t*, uint64_t, T*);

// The copies of one lane type by width - 1, the baseline ones or (codes up
// to 25 bits) the AVX2 ones; a lane type holds codes up to its own width.
template <class T, bool AVX2, size_t... I>
constexpr std::array<CodesAtFn<T>, sizeof...(I)> codes_at_table(std::index_sequence<I...>) {
    auto member = []<uint32_t W>() -> CodesAtFn<T> {
#if defined(__x86_64__)
        if constexpr (AVX2 && W <= 25) return &codes_at_gathered<W, T>;
#endif
        return &codes_at_width<W, T>;
    };
    return {member.template operator()<uint32_t(I + 1)>()...};
}

template <class T>
constexpr size_t CODE_WIDTHS = std::min<size_t>(64, 8 * sizeof(T));
template <class T>
constexpr std::array<std::array<CodesAtFn<T>, CODE_WIDTHS<T>>, ISA_COUNT> CODES_AT = {
    codes_at_table<T, false>(std::make_index_sequence<CODE_WIDTHS<T>>{}),
    codes_at_table<T, true>(std::make_index_sequence<CODE_WIDTHS<T>>{})};

// base plus the code of width w (1..64, at most T's width) of lanes
// idx[0..k), each checked against `lanes`, of a packed run of len bytes (the
// caller's: at least packed_len(lanes, w)), cut to T.
template <class T>
void codes_at(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t base, uint64_t lanes, const uint32_t* idx,
              uint64_t k, T* out) {
    if (w - 1 >= CODE_WIDTHS<T>) walk_width_failure();
    CODES_AT<T>[uint8_t(active_isa())][w - 1](codes, len, lanes, base, idx, k, out);
}

// Base plus code of lanes idx[0..n) of a frame-of-reference layout over
// `lanes` lanes (each index checked against them), as words.
void for_words_at(const ForView& h, uint64_t lanes, const uint32_t* idx, uint64_t n, uint64_t* out) {
    if (h.width == 0) {
        check_indexes(idx, n, lanes);
        for (uint64_t j = 0; j < n; ++j) out[j] = h.base;
        return;
    }
    codes_at(h.codes, packed_len(lanes, h.width), h.width, h.base, lanes, idx, n, out);
}

// The symbols of lanes idx[0..n) of a Sym8 or Sym8For cell, its layout read
// once.
void sym8_cell_keys(const Cell* c, const uint32_t* idx, uint64_t n, uint64_t* out) {
    const uint64_t lanes = c->lanes;
    if (c->enc() == Encoding::Sym8) {
        check_indexes(idx, n, lanes);
        const uint8_t* p = c->payload;
        for (uint64_t j = 0; j < n; ++j) out[j] = load_le<uint64_t>(p + 8 * uint64_t(idx[j]));
        return;
    }
    for_words_at(for_view(c), lanes, idx, n, out);
}

}  // namespace

uint64_t sym8_cell_key(const Cell* c, uint64_t i) {
    if (i >= c->lanes) stop_index(c->lanes, i);
    if (c->enc() == Encoding::Sym8) return load_le<uint64_t>(c->payload + 8 * i);
    ForView h = for_view(c);
    if (h.width == 0) return h.base;
    return h.base + read_bits(h.codes, packed_len(c->lanes, h.width), h.width, width_mask(h.width), i * h.width);
}

uint8_t bool_cell_bit(const Cell* c, uint64_t i) {
    if (i >= c->lanes) stop_index(c->lanes, i);
    return (c->payload[i / 8] >> (i % 8)) & 1;
}

Vector vector_take(const Vector& v, const uint32_t* idx, uint64_t n) {
    Vector out;
    out.kind = v.kind;
    if (v.validity) out.validity = keep_if_nulls(gather(*v.validity, idx, n));
    std::visit(
        [&](const auto& l) {
            using T = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<T, vec::Lanes::I64> || std::is_same_v<T, vec::Lanes::F64>) {
                // Gathered into a fresh block cell, which a sink takes as it is.
                using V = typename std::decay_t<decltype(l.values)>::value_type;
                if (n > BLOCK_LANES) {
                    out.lanes.v = T{gather(l.values, idx, n)};
                    return;
                }
                LaneValues<V> vals = LaneValues<V>::fresh(v.kind, n);
                gather_checked(l.values.data(), l.values.size(), idx, n, vals.fill());
                out.lanes.v = T{std::move(vals)};
            } else if constexpr (std::is_same_v<T, vec::Lanes::Bool>) {
                out.lanes.v = T{gather(l.values, idx, n)};
            } else if constexpr (std::is_same_v<T, vec::Lanes::BoolBits>) {
                std::vector<uint8_t> b(n);
                for (uint64_t j = 0; j < n; ++j) b[j] = bool_cell_bit(l.cell.get(), idx[j]);
                out.lanes.v = vec::Lanes::Bool{std::move(b)};
            } else if constexpr (std::is_same_v<T, vec::Lanes::IntDict>) {
                const Cell* c = l.cell.get();
                std::vector<int64_t> vals(n);
                for (uint64_t j = 0; j < n; ++j) {
                    if (idx[j] >= c->lanes) stop_index(c->lanes, idx[j]);
                    uint8_t code = c->payload[idx[j]];
                    if (code >= l.values.size()) stop_index(l.values.size(), code);
                    vals[j] = l.values[code];
                }
                out.lanes.v = vec::Lanes::I64{std::move(vals)};
            } else if constexpr (std::is_same_v<T, vec::Lanes::Str>) {
                for (uint64_t j = 0; j < n; ++j)
                    if (idx[j] >= l.views.size()) stop_index(l.views.size(), idx[j]);
                out.lanes.v = vec::Lanes::Str{str_views_take_u32(l.views, std::span<const uint32_t>(idx, n))};
                out.validity.reset();
            } else if constexpr (std::is_same_v<T, vec::Lanes::Sym8>) {
                RawVector<uint64_t> s(n);  // every lane written below
                if (l.cell)
                    sym8_cell_keys(l.cell.get(), idx, n, s.data());
                else
                    gather_checked(l.symbols.data(), l.symbols.size(), idx, n, s.data());
                out.lanes.v = vec::Lanes::Sym8{std::move(s), {}};
            } else if constexpr (std::is_same_v<T, vec::Lanes::DictText>) {
                out.lanes.v = vec::Lanes::DictText{l.global, l.local, l.values, gather(l.codes, idx, n)};
            } else if constexpr (std::is_same_v<T, vec::Lanes::Const>) {
                out.lanes.v = vec::Lanes::Const{n, l.value};
                out.validity.reset();
            } else if constexpr (std::is_same_v<T, vec::Lanes::Seq>) {
                std::vector<int64_t> vals(n);
                for (uint64_t j = 0; j < n; ++j) {
                    if (idx[j] >= l.lanes) stop_index(l.lanes, idx[j]);
                    vals[j] = int64_t(uint64_t(l.start) + uint64_t(l.step) * idx[j]);
                }
                out.lanes.v = vec::Lanes::I64{std::move(vals)};
                out.validity.reset();
            } else if constexpr (std::is_same_v<T, vec::Lanes::For>) {
                ForCodes codes;
                std::visit([&](const auto& c) { codes.codes = gather(c, idx, n); }, l.codes.codes);
                out.lanes.v = vec::Lanes::For{l.base, std::move(codes)};
            } else if constexpr (std::is_same_v<T, vec::Lanes::Delta>) {
                // One forward pass; checkpoints are not needed.
                std::vector<int64_t> vals(n);
                const uint64_t lanes = l.codes.size() + 1;
                uint64_t value = uint64_t(l.first);
                uint64_t k = 0;
                for (uint64_t j = 0; j < n; ++j) {
                    if (idx[j] >= lanes) stop_index(lanes, idx[j]);
                    while (k < idx[j]) {
                        value += uint64_t(l.min_delta) + l.codes.at(k);
                        ++k;
                    }
                    vals[j] = int64_t(value);
                }
                out.lanes.v = vec::Lanes::I64{std::move(vals)};
            } else {
                RleRuns r;
                for (uint64_t j = 0; j < n; ++j) {
                    if (idx[j] >= l.runs.total) stop_index(l.runs.total, idx[j]);
                    int64_t val = rle_value_at(l.runs, idx[j]);
                    if (!r.values.empty() && r.values.back() == val)
                        r.ends.back() = uint32_t(j + 1);
                    else
                        r.values.push_back(val), r.ends.push_back(uint32_t(j + 1));
                }
                r.total = n;
                out.lanes.v = vec::Lanes::Rle{std::move(r)};
            }
        },
        v.lanes.v);
    return out;
}

namespace {

// A plain numeric block without a mask decodes by lending its payload, so it
// is gathered after the decode whatever the selection's size: taking first
// spares the decode of packed blocks only, and would rebuild this one.
bool lends_lanes(const Cell* c) {
    const Kind k = c->kind_enum();
    return c->enc() == Encoding::Plain && !block_mask(c) && (is_int_laned(k) || k == Kind::Float);
}

// The selected lanes of a frame-of-reference block of integers, read
// straight from its codes as plain values (the form a take of those rows
// decodes to; a null lane 0, the validity kept only when a selected lane is
// null): a few lanes of any width, or any number of codes wider than 32
// bits, whose block decodes to plain values too (lane by lane, so reading
// only the selected codes never does more). None for any other cell.
std::optional<Vector> for_lanes_selected(const Cell* c, Selection sel) {
    if (c->enc() != Encoding::For || !is_int_laned(c->kind_enum()) || c->payload_len < FOR_HEADER) return std::nullopt;
    const ForView h = for_view(c);
    if (h.width > 64) return std::nullopt;
    if (h.width <= 32 && !take_first(sel.size(), c->lanes)) return std::nullopt;
    const uint64_t need = packed_len(c->lanes, h.width);
    if (need > h.codes_len) stop_index(h.codes_len, need);
    const uint64_t k = sel.size();
    // Read into a fresh block cell, which a sink takes as it is when no
    // selected lane is null.
    LaneValues<int64_t> values = LaneValues<int64_t>::fresh(c->kind_enum(), k);
    int64_t* out = values.fill();
    static_assert(sizeof(int64_t) == sizeof(uint64_t));
    for_words_at(h, c->lanes, sel.data(), k, reinterpret_cast<uint64_t*>(out));
    Vector v;
    v.kind = c->kind_enum();
    if (const uint8_t* mask = block_mask(c)) {
        std::vector<uint8_t> valid(k);
        uint8_t all = 1;
        for (uint64_t j = 0; j < k; ++j) {
            valid[j] = uint8_t(mask_lane(mask, sel[j]));
            all &= valid[j];
            if (!valid[j]) out[j] = 0;
        }
        if (!all) v.validity = std::move(valid);
    }
    v.lanes.v = vec::Lanes::I64{std::move(values)};
    return v;
}

// The selected lanes of a frame-of-reference block of integers whose codes
// take at most 32 bits, as the decode and a take of them give (the codes in
// the narrowest width class over the block's base, the validity kept only
// when a selected lane is null), each code read where it lies: the lanes the
// selection drops are never unpacked. None for any other cell.
std::optional<Vector> for_codes_selected(const Cell* c, Selection sel) {
    if (c->enc() != Encoding::For || !is_int_laned(c->kind_enum())) return std::nullopt;
    if (c->payload_len < FOR_HEADER) stop_index(c->payload_len, FOR_HEADER);
    const ForView h = for_view(c);
    if (h.width > 32) return std::nullopt;
    const uint64_t need = packed_len(c->lanes, h.width);
    if (need > h.codes_len) stop_index(h.codes_len, need);
    const uint64_t k = sel.size();
    const uint32_t* idx = sel.data();
    // The indexes are checked as the codes are read.
    if (h.width == 0) check_indexes(idx, k, c->lanes);
    auto read = [&]<class T>(std::vector<T> codes) {
        if (h.width != 0) codes_at(h.codes, need, h.width, 0, c->lanes, idx, k, codes.data());
        return ForCodes{std::move(codes)};
    };
    Vector v;
    v.kind = c->kind_enum();
    ForCodes codes = h.width <= 8    ? read(std::vector<uint8_t>(k))
                     : h.width <= 16 ? read(std::vector<uint16_t>(k))
                                     : read(std::vector<uint32_t>(k));
    v.lanes.v = vec::Lanes::For{int64_t(h.base), std::move(codes)};
    if (const uint8_t* mask = block_mask(c)) {
        std::vector<uint8_t> valid(k);
        for (uint64_t j = 0; j < k; ++j) valid[j] = uint8_t(mask_lane(mask, idx[j]));
        v.validity = keep_if_nulls(std::move(valid));
    }
    return v;
}

}  // namespace

Result<Vector> vector_from_cell_selected(const Cell* cell, Selection sel) {
    if (auto v = for_lanes_selected(cell, sel)) return std::move(*v);
    if (auto v = for_codes_selected(cell, sel)) return std::move(*v);
    if (take_first(sel.size(), cell->lanes) && !lends_lanes(cell)) {
        std::vector<uint64_t> idx(sel.begin(), sel.end());
        auto taken = take(CellRef::retain(const_cast<Cell*>(cell)), idx);
        if (!taken) return fail(taken.error().to_engine());
        return vector_from_cell(taken->get());
    }
    return vector_take(vector_from_cell(cell), sel.data(), sel.size());
}

// ---- block columns ----

Result<BlockColumn> column_take(const BlockColumn& c, Selection sel) {
    if (const auto* vr = std::get_if<VectorRc>(&c.v)) return BlockColumn{VectorRc::make(vector_take(**vr, sel.data(), sel.size()))};
    LaneSource& src = *std::get<LaneSourceRc>(c.v);
    if (sel.empty()) return BlockColumn{VectorRc::make(empty_vector(src.kind()))};
    Vector v = DV_TRY(src.to_vector_selected(sel));
    return BlockColumn{VectorRc::make(std::move(v))};
}

namespace {

// The 8-byte lanes of a maskless source block cell (a column's held cell,
// or null) whose take of k selected lanes is a plain gather of them (an
// Int-laned or Float Plain cell, or a Sym8 cell whose take is not cut from
// the cell first), else null.
const uint64_t* gathered_words(const Cell* cell, uint64_t k) {
    if (k == 0) return nullptr;
    if (!cell || block_mask(cell) || cell->lanes > BLOCK_LANES || cell->payload_len < 8 * cell->lanes) return nullptr;
    const Kind kind = cell->kind_enum();
    const bool plain = cell->enc() == Encoding::Plain && (is_int_laned(kind) || kind == Kind::Float);
    const bool sym8 = cell->enc() == Encoding::Sym8 && !take_first(k, cell->lanes);
    return plain || sym8 ? reinterpret_cast<const uint64_t*>(cell->payload) : nullptr;
}

// dst[c][j] = src[c][idx[j]] for the K columns, in one walk of the indexes
// (checked by the caller): the columns' source lines are fetched side by side.
template <size_t K>
void gather_words(const uint64_t* const* src, uint64_t* const* dst, const uint32_t* __restrict idx, uint64_t n) {
    const uint64_t* s[K];
    uint64_t* d[K];
    for (size_t c = 0; c < K; ++c) s[c] = src[c], d[c] = dst[c];
    for (uint64_t j = 0; j < n; ++j) {
        const uint32_t i = idx[j];
        for (size_t c = 0; c < K; ++c) d[c][j] = s[c][i];
    }
}

// The gathers of up to four columns a walk, each batch's indexes checked
// against its shortest column first: the block's columns are noted in place,
// where two lists of them were allocated each block.
struct WordGathers {
    const uint64_t* src[4];
    uint64_t* dst[4];
    uint64_t lanes = BLOCK_LANES;
    size_t k = 0;
    bool ascending = false;
    void add(const uint64_t* s, uint64_t* d, uint64_t column_lanes, Selection sel) {
        src[k] = s, dst[k] = d, lanes = std::min(lanes, column_lanes);
        if (++k == 4) run(sel);
    }
    void run(Selection sel) {
        if (k == 0) return;
        const uint64_t n = sel.size();
        check_indexes(sel.data(), n, lanes, ascending);
        switch (k) {
            case 1: gather_words<1>(src, dst, sel.data(), n); break;
            case 2: gather_words<2>(src, dst, sel.data(), n); break;
            case 3: gather_words<3>(src, dst, sel.data(), n); break;
            default: gather_words<4>(src, dst, sel.data(), n); break;
        }
        k = 0, lanes = BLOCK_LANES;
    }
};

}  // namespace

Result<std::vector<BlockColumn>> columns_take(std::span<const BlockColumn* const> columns, Selection sel,
                                              bool ascending) {
    const uint64_t n = sel.size();
    std::vector<BlockColumn> out;
    out.reserve(columns.size());
    WordGathers gathers;
    gathers.ascending = ascending;
    for (const BlockColumn* c : columns) {
        const Cell* cell = c->vector() ? nullptr : held_source_cell(*c);
        const uint64_t* words = gathered_words(cell, n);
        if (!words) {
            out.push_back(DV_TRY(column_take(*c, sel)));
            continue;
        }
        // The form the column's own take gives: fresh plain values, or the
        // symbols of the selected lanes.
        Vector v;
        v.kind = cell->kind_enum();
        uint64_t* into = nullptr;
        if (cell->enc() == Encoding::Sym8) {
            RawVector<uint64_t> s(n);  // every lane written by the walk
            into = s.data();
            v.lanes.v = vec::Lanes::Sym8{std::move(s), {}};
        } else if (v.kind == Kind::Float) {
            LaneValues<double> vals = LaneValues<double>::fresh(v.kind, n);
            into = reinterpret_cast<uint64_t*>(vals.fill());
            v.lanes.v = vec::Lanes::F64{std::move(vals)};
        } else {
            LaneValues<int64_t> vals = LaneValues<int64_t>::fresh(v.kind, n);
            into = reinterpret_cast<uint64_t*>(vals.fill());
            v.lanes.v = vec::Lanes::I64{std::move(vals)};
        }
        out.push_back(BlockColumn::of(VectorRc::make(std::move(v))));
        gathers.add(words, into, cell->lanes, sel);
    }
    gathers.run(sel);
    return out;
}

Result<Block> block_take(std::span<const BlockColumn> columns, Selection sel, bool ascending) {
    if (sel.empty()) {
        // No row kept (a filter that empties its block, block after block):
        // each column's empty take alone, without the lists of the gathers.
        Block out;
        out.columns.reserve(columns.size());
        for (const BlockColumn& c : columns) out.columns.push_back(DV_TRY(column_take(c, sel)));
        return out;
    }
    std::vector<const BlockColumn*> of;
    of.reserve(columns.size());
    for (const BlockColumn& c : columns) of.push_back(&c);
    std::vector<BlockColumn> taken = DV_TRY(columns_take(of, sel, ascending));
    Block out;
    out.rows = sel.size();
    out.columns.reserve(columns.size());
    for (BlockColumn& c : taken) out.columns.push_back(std::move(c));
    return out;
}

Result<VectorRc> block_column_vector(BlockColumn& col) {
    if (const auto* vr = std::get_if<VectorRc>(&col.v)) return *vr;
    Vector v = DV_TRY(std::get<LaneSourceRc>(col.v)->to_vector());
    VectorRc rc = VectorRc::make(std::move(v));
    col.v = rc;
    return rc;
}

// ---- back to cells ----

namespace {

CellRef assemble(Kind kind, std::vector<CellRef> blocks, uint64_t total, bool nulls) {
    if (blocks.empty()) return cell_new_ref(kind, Encoding::Plain, 0);
    if (blocks.size() == 1) return std::move(blocks[0]);
    return directory_cell(kind, std::move(blocks), total, nulls);
}

CellRef retag(CellRef c, Kind kind) {
    if (c->kind_enum() == kind) return c;
    return set_cell_kind(std::move(c), kind);
}

CellRef int_chain(std::span<const int64_t> vals, MaskIn mask, Kind kind) {
    CellRef c = try_constant_int_block(vals, mask);
    if (!c) c = try_sequence_int_block(vals, mask);
    if (!c) c = plain_int_block(vals, mask);
    return retag(std::move(c), kind);
}

}  // namespace

CellRef constant_lanes_cell(Kind kind, const std::optional<ConstValue>& value, uint64_t n) {
    std::vector<CellRef> blocks;
    bool nulls = false;
    for (uint64_t at = 0; at < n; at += BLOCK_LANES) {
        uint64_t m = std::min(BLOCK_LANES, n - at);
        if (!value || value->tag == ConstValue::Tag::Null) {
            blocks.push_back(null_block(kind, m));
            nulls = true;
            continue;
        }
        switch (value->tag) {
            case ConstValue::Tag::Int: blocks.push_back(retag(int_constant_vector(value->i, m), kind)); break;
            case ConstValue::Tag::Float: blocks.push_back(float_constant_vector(m, value->f)); break;
            case ConstValue::Tag::Bool: blocks.push_back(bool_constant_vector(value->b, m)); break;
            default: {
                std::string_view s = *value->s;
                CellRef c = try_constant_str_block(std::span<const std::string_view>(&s, 1), NO_MASK);
                if (!c) stop("single-lane constant str never conflicts");
                c.mut()->lanes = m;
                blocks.push_back(std::move(c));
            }
        }
    }
    return assemble(kind, std::move(blocks), n, nulls);
}

void for_codes_append_u32(const ForCodes& codes, std::optional<Selection> sel, uint64_t start, uint64_t count,
                          std::vector<uint32_t>& out) {
    const uint64_t at = out.size();
    std::visit(
        [&](const auto& c) {
            const uint64_t len = c.size();
            if (!sel) {
                if (count && start + count > len) stop_index(len, start + count - 1);
                out.resize(at + count);
                uint32_t* o = out.data() + at;
                for (uint64_t j = 0; j < count; ++j) o[j] = uint32_t(c[start + j]);
                return;
            }
            if (start + count > sel->size()) stop_index(sel->size(), start + count - 1);
            const uint32_t* s = sel->data() + start;
            out.resize(at + count);
            uint32_t* o = out.data() + at;
            for (uint64_t j = 0; j < count; ++j) {
                const uint32_t i = s[j];
                if (i >= len) stop_index(len, i);
                o[j] = uint32_t(c[i]);
            }
        },
        codes.codes);
}

std::vector<int64_t> delta_range_values(const vec::Lanes::Delta& d, uint64_t start, uint64_t end) {
    std::vector<int64_t> out;
    out.reserve(end - start);
    if (start >= end) return out;
    uint64_t v = uint64_t(delta_lane_at(d, start));
    out.push_back(int64_t(v));
    for (uint64_t i = start + 1; i < end; ++i) {
        v += uint64_t(d.min_delta) + d.codes.at(i - 1);
        out.push_back(int64_t(v));
    }
    return out;
}

const uint64_t* vector_own_words(const Vector& v) {
    if (v.validity) return nullptr;
    const uint64_t n = v.size();
    // A block cell the vector alone holds (written in place) is given back
    // as the block own_words_cell builds (a Float one without its zone map).
    auto own = [&](const auto& values) -> const uint64_t* {
        const Cell* from = values.borrowed_from();
        if (from && from->kind_enum() == v.kind && from->lanes == n && n <= BLOCK_LANES && !from->is_unique())
            return nullptr;
        return reinterpret_cast<const uint64_t*>(values.data());
    };
    if (const auto* i = v.lanes.as<vec::Lanes::I64>()) return own(i->values);
    if (const auto* f = v.lanes.as<vec::Lanes::F64>()) return own(f->values);
    return nullptr;
}

CellRef own_words_cell(Kind kind, const uint64_t* words, uint64_t n) {
    DV_ASSERT_MSG(n <= BLOCK_LANES, "n <= BLOCK_LANES");
    if (kind != Kind::Float) return int_chain(std::span(reinterpret_cast<const int64_t*>(words), n), NO_MASK, kind);
    std::span<const double> f(reinterpret_cast<const double*>(words), n);
    CellRef r = try_constant_float_block(f, NO_MASK);
    return r ? std::move(r) : plain_float_block(f, NO_MASK);
}

CellRef vector_to_cell(const Vector& v, std::optional<Selection> sel) {
    const uint64_t n = sel ? sel->size() : v.size();
    const Kind kind = v.kind;
    auto src = [&](uint64_t j) -> uint64_t { return sel ? (*sel)[j] : j; };
    auto lane_valid = [&](uint64_t j) -> bool {
        if (!v.validity) return true;
        uint64_t i = src(j);
        if (i >= v.validity->size()) stop_index(v.validity->size(), i);
        return (*v.validity)[i] != 0;
    };

    // Variants handled as a whole.
    if (const auto* s = v.lanes.as<vec::Lanes::Sym8>(); s && s->cell && !sel) return s->cell;
    if (const auto* c = v.lanes.as<vec::Lanes::Const>()) {
        std::optional<ConstValue> val;
        if (c->value.tag != ConstValue::Tag::Null) val = c->value;
        return constant_lanes_cell(kind, val, n);
    }
    if (const auto* q = v.lanes.as<vec::Lanes::Seq>()) {
        if (q->step == 0) return constant_lanes_cell(kind, ConstValue::int_(q->start), n);
        std::vector<CellRef> blocks;
        std::vector<int64_t> vals;
        for (uint64_t b0 = 0; b0 < n; b0 += BLOCK_LANES) {
            uint64_t m = std::min(BLOCK_LANES, n - b0);
            CellRef c;
            const int64_t first = int64_t(uint64_t(q->start) + b0 * uint64_t(q->step));
            if (!sel && sequence_end_fits(first, q->step, m)) {
                c = int_sequence_vector(first, q->step, m);
            } else {
                // Selected rows, or a block whose run wraps past the 64-bit
                // range (its values then go the plain way).
                vals.resize(m);
                bool same = true;
                for (uint64_t j = 0; j < m; ++j) {
                    uint64_t i = src(b0 + j);
                    if (i >= q->lanes) stop_index(q->lanes, i);
                    vals[j] = int64_t(uint64_t(q->start) + uint64_t(q->step) * i);
                    same = same && vals[j] == vals[0];
                }
                if (same) {
                    c = cell_new_ref(Kind::Int, Encoding::Constant, m);
                    Cell* w = c.mut();
                    w->child = uint64_t(vals[0]);
                    w->min = w->max = uint64_t(vals[0]);
                    w->attrs |= attrs::SORTED | attrs::HAS_ZONEMAP;
                } else {
                    c = try_sequence_int_block(vals, NO_MASK);
                    if (!c) c = plain_int_block(vals, NO_MASK);
                }
            }
            blocks.push_back(retag(std::move(c), kind));
        }
        return assemble(kind, std::move(blocks), n, false);
    }
    if (const auto* d = v.lanes.as<vec::Lanes::DictText>()) {
        if (d->global) {
            std::vector<uint32_t> codes(n);
            std::vector<uint8_t> valid(n);
            for (uint64_t j = 0; j < n; ++j) {
                bool ok = lane_valid(j);
                uint64_t i = src(j);
                if (i >= d->codes.size()) stop_index(d->codes.size(), i);
                codes[j] = ok ? d->codes[i] : 0;
                valid[j] = ok;
            }
            return codes_to_column(codes, valid, d->global);
        }
        const auto* text = d->values ? d->values->lanes.as<vec::Lanes::Str>() : nullptr;
        if (!text) stop_unreachable("dictionaries hold text values");
        std::vector<CellRef> blocks;
        bool nulls = false;
        std::vector<std::string_view> strs;
        std::vector<uint8_t> valid;
        // A dictionary no larger than the rows produced has its entries
        // packed into symbols once: a block whose valid lanes all pack is
        // then built from the symbols, as the Sym8 encoder would build it.
        const uint64_t dict_n = text->views.size();
        std::vector<uint64_t> dict_sym;
        std::vector<uint8_t> dict_packs;
        if (dict_n <= n) {
            dict_sym.resize(dict_n);
            dict_packs.resize(dict_n);
            for (uint64_t k = 0; k < dict_n; ++k) {
                auto e = str_views_get(text->views, k);
                std::optional<uint64_t> sym = e ? pack_sym8(*e) : std::nullopt;
                dict_packs[k] = sym.has_value();
                dict_sym[k] = sym.value_or(0);
            }
        }
        std::vector<uint64_t> syms;
        for (uint64_t b0 = 0; b0 < n; b0 += BLOCK_LANES) {
            uint64_t m = std::min(BLOCK_LANES, n - b0);
            strs.assign(m, {});
            valid.assign(m, 1);
            syms.assign(m, 0);
            bool all_pack = !dict_sym.empty();
            for (uint64_t j = 0; j < m; ++j) {
                uint64_t i = src(b0 + j);
                if (i >= d->codes.size()) stop_index(d->codes.size(), i);
                std::optional<std::string_view> s;
                if (lane_valid(b0 + j)) s = str_views_get(text->views, d->codes[i]);
                if (s) {
                    strs[j] = *s;
                    if (all_pack) {
                        const uint32_t code = d->codes[i];
                        if (dict_packs[code]) syms[j] = dict_sym[code];
                        else all_pack = false;
                    }
                } else {
                    valid[j] = 0;
                }
            }
            auto mask = validity_to_mask(valid);
            MaskIn mi = mask ? MaskIn(*mask) : NO_MASK;
            CellRef c = all_pack ? sym8_cell_from_u64(syms, mi) : try_sym8_block(strs, mi);
            if (!c) c = views_block(strs, mi);
            nulls = nulls || bool(mask);
            blocks.push_back(std::move(c));
        }
        return assemble(kind, std::move(blocks), n, nulls);
    }
    if (const auto* bb = v.lanes.as<vec::Lanes::BoolBits>(); bb && !sel) return bb->cell;
    if (const auto* id = v.lanes.as<vec::Lanes::IntDict>(); id && !sel && id->cell->kind_enum() == kind) return id->cell;

    // Plain values without nulls: a block decoded without a copy gives its
    // cell back; other values become cells straight from their lanes.
    if (!sel && !v.validity && (v.lanes.tag() == vec::Lanes::Tag::I64 || v.lanes.tag() == vec::Lanes::Tag::F64)) {
        const bool ints = v.lanes.tag() == vec::Lanes::Tag::I64;
        const Cell* from = ints ? v.lanes.as<vec::Lanes::I64>()->values.borrowed_from()
                                : v.lanes.as<vec::Lanes::F64>()->values.borrowed_from();
        if (from && from->kind_enum() == kind && from->lanes == n && n <= BLOCK_LANES) {
            Cell* c = const_cast<Cell*>(from);
            // Lanes written in place into a cell only this vector holds: a
            // constant or a sequence is stored as one, else the cell gets
            // its zone map now (its values no longer change).
            if (c->is_unique()) {
                if (ints) {
                    std::span<const int64_t> vals(v.lanes.as<vec::Lanes::I64>()->values.data(), n);
                    CellRef k = try_constant_int_block(vals, NO_MASK);
                    if (!k) k = try_sequence_int_block(vals, NO_MASK);
                    if (k) return retag(std::move(k), kind);
                    if (!c->has(attrs::HAS_ZONEMAP)) fill_zonemap_int(c, vals.data(), n, NO_MASK);
                } else if (CellRef k = try_constant_float_block(
                               std::span(v.lanes.as<vec::Lanes::F64>()->values.data(), n), NO_MASK)) {
                    return k;
                }
            }
            return CellRef::retain(c);
        }
        const uint64_t* words = ints ? reinterpret_cast<const uint64_t*>(v.lanes.as<vec::Lanes::I64>()->values.data())
                                     : reinterpret_cast<const uint64_t*>(v.lanes.as<vec::Lanes::F64>()->values.data());
        std::vector<CellRef> blocks;
        blocks.reserve((n + BLOCK_LANES - 1) / BLOCK_LANES);
        for (uint64_t b0 = 0; b0 < n; b0 += BLOCK_LANES)
            blocks.push_back(own_words_cell(kind, words + b0, std::min(BLOCK_LANES, n - b0)));
        return assemble(kind, std::move(blocks), n, false);
    }

    // Bool lanes without nulls: each block straight from its lanes, with no
    // per-lane copy of values or validity.
    if (!sel && !v.validity && v.lanes.tag() == vec::Lanes::Tag::Bool) {
        const auto& vals = v.lanes.as<vec::Lanes::Bool>()->values;
        if (vals.size() < n) stop_index(vals.size(), n - 1);
        std::vector<CellRef> blocks;
        blocks.reserve((n + BLOCK_LANES - 1) / BLOCK_LANES);
        for (uint64_t b0 = 0; b0 < n; b0 += BLOCK_LANES) {
            std::span<const uint8_t> b(vals.data() + b0, std::min(BLOCK_LANES, n - b0));
            CellRef r = try_constant_bool_block(b, NO_MASK);
            blocks.push_back(r ? std::move(r) : boolbits_block(b, NO_MASK));
        }
        return assemble(kind, std::move(blocks), n, false);
    }

    // The block loop.
    std::vector<CellRef> blocks;
    bool nulls = false;
    std::vector<uint8_t> valid;
    std::vector<int64_t> ivals;
    // Scratch reused by every block.
    std::vector<double> fvals;
    std::vector<uint64_t> syms;
    std::vector<uint32_t> codes;
    std::vector<std::string_view> strs;
    std::vector<uint8_t> sv;
    for (uint64_t b0 = 0; b0 < n; b0 += BLOCK_LANES) {
        const uint64_t m = std::min(BLOCK_LANES, n - b0);
        std::optional<BlockMask> mask;
        if (v.validity) {
            valid.resize(m);
            for (uint64_t j = 0; j < m; ++j) valid[j] = lane_valid(b0 + j);
            mask = validity_to_mask(valid);
        }
        MaskIn mi = mask ? MaskIn(*mask) : NO_MASK;
        CellRef c = std::visit(
            [&](const auto& l) -> CellRef {
                using T = std::decay_t<decltype(l)>;
                auto ints_of = [&](auto&& value_at) {
                    ivals.resize(m);
                    for (uint64_t j = 0; j < m; ++j) ivals[j] = value_at(src(b0 + j));
                    return int_chain(ivals, mi, kind);
                };
                if constexpr (std::is_same_v<T, vec::Lanes::I64>) {
                    ivals.resize(m);
                    if (sel) {
                        gather_checked(l.values.data(), l.values.size(), sel->data() + b0, m, ivals.data());
                    } else {
                        if (b0 + m > l.values.size()) stop_index(l.values.size(), std::max<uint64_t>(b0, l.values.size()));
                        std::memcpy(ivals.data(), l.values.data() + b0, 8 * m);
                    }
                    return int_chain(ivals, mi, kind);
                } else if constexpr (std::is_same_v<T, vec::Lanes::F64>) {
                    fvals.resize(m);
                    const double* from = l.values.data();
                    const uint64_t len = l.values.size();
                    if (sel) {
                        gather_checked(from, len, sel->data() + b0, m, fvals.data());
                    } else {
                        if (b0 + m > len) stop_index(len, b0 + m - 1);
                        std::memcpy(fvals.data(), from + b0, 8 * m);
                    }
                    std::span<const double> f(fvals.data(), m);
                    CellRef r = try_constant_float_block(f, mi);
                    return r ? r : plain_float_block(f, mi);
                } else if constexpr (std::is_same_v<T, vec::Lanes::Bool> || std::is_same_v<T, vec::Lanes::BoolBits>) {
                    std::vector<uint8_t> b(m);
                    for (uint64_t j = 0; j < m; ++j) {
                        uint64_t i = src(b0 + j);
                        if constexpr (std::is_same_v<T, vec::Lanes::Bool>) {
                            if (i >= l.values.size()) stop_index(l.values.size(), i);
                            b[j] = l.values[i];
                        } else {
                            b[j] = bool_cell_bit(l.cell.get(), i);
                        }
                    }
                    CellRef r = try_constant_bool_block(b, mi);
                    return r ? r : boolbits_block(b, mi);
                } else if constexpr (std::is_same_v<T, vec::Lanes::IntDict>) {
                    // Selected rows, or a relabelled kind: a fresh cell through the full chooser.
                    ivals.resize(m);
                    const Cell* cc = l.cell.get();
                    for (uint64_t j = 0; j < m; ++j) {
                        uint64_t i = src(b0 + j);
                        if (i >= cc->lanes) stop_index(cc->lanes, i);
                        uint8_t code = cc->payload[i];
                        if (code >= l.values.size()) stop_index(l.values.size(), code);
                        ivals[j] = l.values[code];
                    }
                    return retag(encode_block(ivals, mi), kind);
                } else if constexpr (std::is_same_v<T, vec::Lanes::Str>) {
                    strs.assign(m, {});
                    sv.resize(m);
                    for (uint64_t j = 0; j < m; ++j) {
                        uint64_t i = src(b0 + j);
                        if (i >= l.views.size()) stop_index(l.views.size(), i);
                        auto s = str_views_get(l.views, i);
                        sv[j] = s.has_value();
                        if (s) strs[j] = *s;
                    }
                    auto smask = validity_to_mask(sv);
                    MaskIn smi = smask ? MaskIn(*smask) : NO_MASK;
                    mask = smask;
                    CellRef r = try_sym8_block(strs, smi);
                    return r ? r : views_block(strs, smi);
                } else if constexpr (std::is_same_v<T, vec::Lanes::Sym8>) {
                    // The scratch is sized (and cleared) only where symbols
                    // are copied into it: gathered ones are encoded in place.
                    if (const Cell* cc = l.cell.get()) {
                        syms.resize(m);
                        // The cell's layout read once per block, not per lane.
                        // The block's indexes are checked once, then read unchecked.
                        const uint64_t lanes = cc->lanes;
                        if (sel)
                            check_indexes(sel->data() + b0, m, lanes);
                        else if (b0 + m > lanes)
                            stop_index(lanes, std::max<uint64_t>(b0, lanes));
                        if (cc->enc() == Encoding::Sym8) {
                            const uint8_t* p = cc->payload;
                            if (sel) {
                                const uint32_t* s = sel->data() + b0;
                                for (uint64_t j = 0; j < m; ++j) syms[j] = load_le<uint64_t>(p + 8 * uint64_t(s[j]));
                            } else {
                                for (uint64_t j = 0; j < m; ++j) syms[j] = load_le<uint64_t>(p + 8 * (b0 + j));
                            }
                        } else {
                            const ForView h = for_view(cc);
                            const uint64_t len = packed_len(lanes, h.width), wm = width_mask(h.width);
                            for (uint64_t j = 0; j < m; ++j) {
                                const uint64_t i = src(b0 + j);
                                syms[j] = h.width == 0 ? h.base
                                                       : h.base + read_bits(h.codes, len, h.width, wm, i * h.width);
                            }
                        }
                    } else if (!sel) {
                        // Gathered symbols are encoded where they lie.
                        if (b0 + m > l.symbols.size()) stop_index(l.symbols.size(), b0 + m - 1);
                        std::span<const uint64_t> own(l.symbols.data() + b0, m);
                        CellRef r = sym8for_block(own, mi);
                        return r ? r : sym8_cell_from_u64(own, mi);
                    } else {
                        syms.resize(m);
                        gather_checked(l.symbols.data(), l.symbols.size(), sel->data() + b0, m, syms.data());
                    }
                    CellRef r = sym8for_block(syms, mi);
                    return r ? r : sym8_cell_from_u64(syms, mi);
                } else if constexpr (std::is_same_v<T, vec::Lanes::For>) {
                    if (!mask) {
                        // 32-bit codes without a selection are packed where they lie.
                        if (const auto* own = std::get_if<std::vector<uint32_t>>(&l.codes.codes); own && !sel) {
                            if (b0 + m > own->size()) stop_index(own->size(), b0 + m - 1);
                            return for_cell_from_u32(kind, l.base, std::span<const uint32_t>(own->data() + b0, m));
                        }
                        codes.clear();
                        for_codes_append_u32(l.codes, sel, b0, m, codes);
                        return for_cell_from_u32(kind, l.base, codes);
                    }
                    return ints_of([&](uint64_t i) { return int64_t(uint64_t(l.base) + l.codes.at(i)); });
                } else if constexpr (std::is_same_v<T, vec::Lanes::Delta>) {
                    if (!sel) {
                        if (m >= 2 && !mask) {
                            codes.clear();
                            for_codes_append_u32(l.codes, std::nullopt, b0, m - 1, codes);
                            return delta_cell_from_u32(kind, delta_lane_at(l, b0), l.min_delta, codes);
                        }
                        std::vector<int64_t> vals = delta_range_values(l, b0, b0 + m);
                        return int_chain(vals, mi, kind);
                    }
                    return ints_of([&](uint64_t i) { return delta_lane_at(l, i); });
                } else if constexpr (std::is_same_v<T, vec::Lanes::Rle>) {
                    return ints_of([&](uint64_t i) {
                        if (i >= l.runs.total) stop_index(l.runs.total, i);
                        return rle_value_at(l.runs, i);
                    });
                } else {
                    stop_unreachable("expanded above");
                }
            },
            v.lanes.v);
        nulls = nulls || c->has(attrs::HAS_NULLS);
        blocks.push_back(std::move(c));
    }
    return assemble(kind, std::move(blocks), n, nulls);
}

Result<CellRef> lane_source_to_cell(const BlockColumn& col, std::optional<Selection> sel) {
    if (const auto* vr = std::get_if<VectorRc>(&col.v)) return vector_to_cell(**vr, sel);
    LaneSource& src = *std::get<LaneSourceRc>(col.v);
    CellRef held = src.cell();
    if (!sel && held) return held;
    Vector v = sel ? (sel->empty() ? empty_vector(src.kind()) : DV_TRY(src.to_vector_selected(*sel)))
                   : DV_TRY(src.to_vector());
    return vector_to_cell(v);
}

}  // namespace dravik
