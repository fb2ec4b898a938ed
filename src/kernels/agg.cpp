// The aggregate kernels: extremes, sum, mean, count, first and last, and the
// statistics over collected values. Columns are walked leaf by leaf; packed
// blocks go through the walker instances of kernels/agg_walk.h.
// The sum and extreme loops are written to vectorise; the vectoriser's
// cheapest cost model (the default at -O2) leaves loops of run-time length
// scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include "kernels/agg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

#include <immintrin.h>

#include "blocks/layout.h"
#include "encode/encode.h"
#include "kernels/agg_walk.h"
#include "kernels/constleaf.h"
#include "mask.h"
#include "runtime/host.h"
#include "scratch/scratch.h"

namespace dravik {

namespace {

// ---- Shared helpers -------------------------------------------------------------

[[noreturn]] void payload_too_short(uint64_t need, uint64_t have) {
    stop("range end index " + std::to_string(need) + " out of range for slice of length " + std::to_string(have));
}
inline void need_payload(const Cell* c, uint64_t bytes) {
    if (c->payload_len < bytes || (bytes && c->payload == nullptr)) [[unlikely]]
        payload_too_short(bytes, c->payload_len);
}

// Valid lanes of a leaf: mask bits for a block carrying a mask, else all lanes.
uint64_t leaf_valid_count(const Leaf& leaf) {
    if (leaf.tag == LeafTag::Null) return 0;
    if (leaf.tag == LeafTag::Cell) {
        if (const uint8_t* m = block_mask(leaf.cell())) return mask_count_valid(m, leaf.lanes);
    }
    return leaf.lanes;
}

// The leaf of one block cell at a lane offset.
Leaf cell_leaf(const Cell* c, uint64_t offset) {
    Leaf l;
    l.tag = LeafTag::Cell;
    l.value = reinterpret_cast<uint64_t>(c);
    l.offset = offset;
    l.lanes = c->lanes;
    return l;
}

// A block whose mask marks every lane null (tested before decoding it).
bool cell_leaf_all_null(const Leaf& leaf) {
    const uint8_t* m = block_mask(leaf.cell());
    return m != nullptr && mask_count_valid(m, leaf.lanes) == 0;
}

Encoding leaf_encoding(const Leaf& leaf) { return encoding_from_byte(leaf.cell()->encoding); }

bool is_cell(const Leaf& leaf, Encoding e) { return leaf.tag == LeafTag::Cell && leaf_encoding(leaf) == e; }

// A Delta block that carries a mask (only stored records can): paths that
// read Delta codes without a mask test decode such a block instead.
bool delta_has_mask(const Leaf& leaf) { return block_mask(leaf.cell()) != nullptr; }

std::vector<Leaf> leaves_of(const CellRef& column) {
    std::vector<Leaf> leaves;
    if (column->lanes != 0) vector_leaves(column.get(), leaves);
    return leaves;
}

// Calls f(leaf) for each leaf of a column in lane order. A single block and
// the blocks of a Directory are visited without building a list of leaves
// (the whole-column kernels run once per pushed block of a query); long
// constants and sequences are cut by vector_leaves.
template <class F>
void each_leaf(const Cell* column, F&& f) {
    const uint64_t n = column->lanes;
    if (n == 0) return;
    if (column->encoding == uint8_t(Encoding::Directory)) {
        uint64_t offset = 0;
        for (const Cell* c : column->children()) {
            DV_ASSERT_MSG(c->lanes >= 1 && c->lanes <= BLOCK_LANES, "!c.is_empty() && c.len() <= BLOCK_LANES");
            f(cell_leaf(c, offset));
            offset += c->lanes;
        }
        DV_ASSERT_EQ(offset, n);
        return;
    }
    if (n <= BLOCK_LANES) {
        DV_ASSERT_MSG(column->kind != uint8_t(Kind::Table), "k.kind() != Kind::Table");
        f(cell_leaf(column, 0));
        return;
    }
    std::vector<Leaf> leaves;
    vector_leaves(column, leaves);
    for (const Leaf& l : leaves) f(l);
}

// One-lane results.
CellRef int_result(int64_t v, Kind kind) {
    CellRef c = int_constant_vector(v, 1);
    if (kind != Kind::Int) c = set_cell_kind(std::move(c), kind);
    return c;
}
CellRef float_result(double v) { return float_constant_vector(1, v); }
CellRef str_result(std::string_view s) {
    std::string_view one[1] = {s};
    return try_constant_str_block(std::span<const std::string_view>(one, 1), NO_MASK);
}

// Integer decode scratch shared by the leaf paths of one call.
struct IntScratch {
    NarrowInts narrow;
    std::vector<uint8_t> mask;
};

// Calls f(value) for each valid lane (in order) of a leaf decoded narrow.
template <class F>
void for_each_narrow_valid(const Leaf& leaf, IntScratch& s, F&& f) {
    auto [width, masked] = leaf_into_int_narrow(leaf, leaf.lanes, s.narrow, s.mask);
    const uint64_t n = leaf.lanes;
    const uint8_t* m = s.mask.data();
    auto run = [&](const auto* codes, int64_t base) {
        if (!masked) {
            for (uint64_t i = 0; i < n; ++i) f(int64_t(uint64_t(base) + uint64_t(codes[i])));
        } else {
            for (uint64_t i = 0; i < n; ++i)
                if (mask_lane(m, i)) f(int64_t(uint64_t(base) + uint64_t(codes[i])));
        }
    };
    switch (width) {
        case NarrowWidth::U8: run(s.narrow.codes8.data(), s.narrow.base); break;
        case NarrowWidth::U16: run(s.narrow.codes16.data(), s.narrow.base); break;
        case NarrowWidth::U32: run(s.narrow.codes32.data(), s.narrow.base); break;
        case NarrowWidth::I64: run(s.narrow.values64.data(), 0); break;
    }
}

// Calls f(value) once per valid lane of an Rle block, run by run.
template <class F>
void for_each_rle_valid(const Cell* c, uint64_t lanes, F&& f) {
    need_payload(c, RLE_HEADER);
    const uint32_t runs = rle_run_count(c);
    need_payload(c, RLE_HEADER + RLE_RUN_BYTES * uint64_t(runs));
    const uint8_t* m = block_mask(c);
    uint64_t lane = 0;
    for (uint32_t r = 0; r < runs && lane < lanes; ++r) {
        const int64_t v = rle_run_value(c, r);
        uint64_t len = rle_run_len(c, r);
        if (len > lanes - lane) len = lanes - lane;
        if (!m) {
            for (uint64_t k = 0; k < len; ++k) f(v);
            lane += len;
        } else {
            for (uint64_t k = 0; k < len; ++k, ++lane)
                if (mask_lane(m, lane)) f(v);
        }
    }
}

// Checks a Delta header and returns its view.
DeltaView checked_delta(const Cell* c) {
    need_payload(c, DELTA_HEADER);
    return delta_view(c);
}
ForView checked_for(const Cell* c) {
    need_payload(c, FOR_HEADER);
    return for_view(c);
}

// minNum / maxNum: a NaN operand yields the other one.
inline double min_num(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b < a ? b : a); }
inline double max_num(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b > a ? b : a); }

// The blocks summed side by side, and the lanes of a block whose extremes are
// taken, are asked for this many lanes ahead of the loop: a block is too
// short a run (and crosses pages too often) for the processor's own prefetch
// to keep the streams full.
constexpr uint64_t SUM_AHEAD_LANES = 128;

// Min and max over valid narrow codes, with the base added once. The loop is
// compiled once per instruction set (narrow_extremes below picks the copy):
// 64-bit minimum and maximum are single instructions only with AVX-512.
template <class T>
[[gnu::always_inline]] inline void narrow_extremes_loop(const T* codes, uint64_t n, const uint8_t* mask, bool masked,
                                                        IntMinMax& out, int64_t base) {
    bool any = false;
    T lo = 0, hi = 0;
    if (!masked) {
        if (n == 0) return;
        lo = hi = codes[0];
        for (uint64_t i = 1; i < n; ++i) {
            lo = codes[i] < lo ? codes[i] : lo;
            hi = codes[i] > hi ? codes[i] : hi;
        }
        any = true;
    } else {
        // Null lanes are passed over by selects, not branches.
        lo = std::numeric_limits<T>::max();
        hi = std::numeric_limits<T>::min();
        for (uint64_t i = 0; i < n; ++i) {
            const bool take = mask_lane(mask, i);
            any |= take;
            lo = take && codes[i] < lo ? codes[i] : lo;
            hi = take && codes[i] > hi ? codes[i] : hi;
        }
    }
    out.has_value = any;
    if (any) {
        out.min = int64_t(uint64_t(base) + uint64_t(lo));
        out.max = int64_t(uint64_t(base) + uint64_t(hi));
    }
}

// Lanes of a 64-bit type as vectors of the compiler's (lowered to what the
// copy's instruction set has): 16 bytes for the baseline copy, whose
// registers hold no more, 32 for the others.
template <class T, int BYTES>
struct VecOf;
template <>
struct VecOf<int64_t, 16> {
    typedef int64_t type __attribute__((vector_size(16)));
};
template <>
struct VecOf<int64_t, 32> {
    typedef int64_t type __attribute__((vector_size(32)));
};
template <>
struct VecOf<double, 16> {
    typedef double type __attribute__((vector_size(16)));
};
template <>
struct VecOf<double, 32> {
    typedef double type __attribute__((vector_size(32)));
};

// The least and greatest of the valid lanes of 64-bit lanes (a NaN moves
// neither), in eight running pairs (vectors of BYTES / 8 lanes) so the
// compares of neighbouring lanes overlap; the tail lane by lane. Each running
// pair is a fold that replaces its least (greatest) only by a strictly
// smaller (greater) lane, so the pairs' extremes are those of the lanes. With
// no lane seen the answer is the inert pair itself. Vectors are loaded and
// passed through references (a vector return value would take the wide
// registers' calling convention).
template <class T, int BYTES>
[[gnu::always_inline]] inline void extremes8(const T* x, uint64_t n, const uint8_t* m, T inert_lo, T inert_hi,
                                             T& lo_out, T& hi_out) {
    using V = typename VecOf<T, BYTES>::type;
    using K = typename VecOf<int64_t, BYTES>::type;
    constexpr int L = BYTES / 8, R = 8 / L;  // lanes a vector, vectors a step
    V lo[R], hi[R];
    K bit[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        lo[r] = V{} + inert_lo, hi[r] = V{} + inert_hi;
        for (int j = 0; j < L; ++j) bit[r][j] = int64_t(1) << (r * L + j);
    }
    uint64_t i = 0;
    // A step's eight lanes are a cache line; the line SUM_AHEAD_LANES on is asked for.
    if (!m) {
        for (; i + 8 <= n; i += 8) {
            __builtin_prefetch(x + i + SUM_AHEAD_LANES);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                V a;
                std::memcpy(&a, x + i + r * L, sizeof a);
                lo[r] = a < lo[r] ? a : lo[r];
                hi[r] = a > hi[r] ? a : hi[r];
            }
        }
    } else {
        for (; i + 8 <= n; i += 8) {
            __builtin_prefetch(x + i + SUM_AHEAD_LANES);
            const K bits = K{} + int64_t(m[i >> 3]);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                V a;
                std::memcpy(&a, x + i + r * L, sizeof a);
                const K take = (bits & bit[r]) != 0;
                lo[r] = (take & (a < lo[r])) ? a : lo[r];
                hi[r] = (take & (a > hi[r])) ? a : hi[r];
            }
        }
    }
    T l = inert_lo, h = inert_hi;
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < L; ++j) {
            l = lo[r][j] < l ? lo[r][j] : l;
            h = hi[r][j] > h ? hi[r][j] : h;
        }
    for (; i < n; ++i) {
        if (m && !mask_lane(m, i)) continue;
        l = x[i] < l ? x[i] : l;
        h = x[i] > h ? x[i] : h;
    }
    lo_out = l, hi_out = h;
}

template <class T>
struct NarrowExtremesBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const T* codes, uint64_t n, const uint8_t* mask, bool masked, IntMinMax* out,
                                           int64_t base) {
        // The baseline set has no 64-bit integer compare: its copy of a
        // block without a mask runs four scalar folds side by side.
        if constexpr (std::is_same_v<T, int64_t> && I == Isa::Base) {
            if (!masked && n >= 4) {
                int64_t lo[4] = {codes[0], codes[1], codes[2], codes[3]}, hi[4] = {lo[0], lo[1], lo[2], lo[3]};
                uint64_t i = 4;
                // Eight lanes (a cache line) a step, the line SUM_AHEAD_LANES on asked for.
                for (; i + 8 <= n; i += 8) {
                    __builtin_prefetch(codes + i + SUM_AHEAD_LANES);
#pragma GCC unroll 8
                    for (int j = 0; j < 8; ++j) {
                        const int64_t v = codes[i + j];
                        lo[j & 3] = v < lo[j & 3] ? v : lo[j & 3];
                        hi[j & 3] = v > hi[j & 3] ? v : hi[j & 3];
                    }
                }
                int64_t l = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
                int64_t h = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
                for (; i < n; ++i) l = std::min(l, codes[i]), h = std::max(h, codes[i]);
                *out = {true, int64_t(uint64_t(base) + uint64_t(l)), int64_t(uint64_t(base) + uint64_t(h))};
                return;
            }
        }
        // The wider sets' copies compare four 64-bit lanes an instruction,
        // with the lanes asked for ahead.
        if constexpr (std::is_same_v<T, int64_t> && I != Isa::Base) {
            if (!masked && n != 0) {
                int64_t l, h;
                extremes8<int64_t, 32>(codes, n, nullptr, std::numeric_limits<int64_t>::max(),
                                       std::numeric_limits<int64_t>::min(), l, h);
                *out = {true, int64_t(uint64_t(base) + uint64_t(l)), int64_t(uint64_t(base) + uint64_t(h))};
                return;
            }
        }
        narrow_extremes_loop(codes, n, mask, masked, *out, base);
    }
};

// Calls fold(leaf) for each leaf of a column in order, the first lanes of
// the next block cell asked for before the leaf before it is folded (the
// fold's own prefetch stops at its block's end).
template <class Fold>
void each_leaf_ahead(const Cell* column, Fold&& fold) {
    Leaf pending;
    bool held = false;
    each_leaf(column, [&](const Leaf& leaf) {
        if (leaf.tag == LeafTag::Cell && !(leaf.cell()->attrs & attrs::HAS_ZONEMAP)) prefetch_sum_head(leaf.cell());
        if (held) fold(pending);
        pending = leaf;
        held = true;
    });
    if (held) fold(pending);
}

template <class T>
void narrow_extremes(const T* codes, uint64_t n, const uint8_t* mask, bool masked, IntMinMax& out, int64_t base) {
    run_wide<NarrowExtremesBody<T>, const T*, uint64_t, const uint8_t*, bool, IntMinMax*, int64_t>(codes, n, mask,
                                                                                                  masked, &out, base);
}

// Min and max of a block's f64 lanes, NaN and (with a mask) null lanes passed
// over; baseline, AVX2 and AVX-512 copies. The answer is that of one fold in
// lane order that replaces the least (greatest) only by a strictly smaller
// (greater) value, which a NaN never is. The running pairs of extremes8 find
// the same least and greatest value; equal doubles differ only as the two
// zeros, so a zero answer takes its sign from the first valid zero lane, the
// one the single fold keeps.
struct FloatExtremesBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const double* x, uint64_t n, const uint8_t* m, FloatMinMax* out) {
        double l, h;
        extremes8<double, I == Isa::Base ? 16 : 32>(x, n, m, INFINITY, -INFINITY, l, h);
        // Nothing seen leaves the least above the greatest.
        if (!(l <= h)) return;
        if (l == 0.0 || h == 0.0) {
            uint64_t k = 0;
            while (!(x[k] == 0.0 && (!m || mask_lane(m, k)))) ++k;
            if (l == 0.0) l = x[k];
            if (h == 0.0) h = x[k];
        }
        *out = {true, l, h};
    }
};

}  // namespace

// ---- Extremes -------------------------------------------------------------------

IntMinMax int_min_max(const Cell* column) {
    IntMinMax acc;
    IntScratch s;
    each_leaf_ahead(column, [&](const Leaf& leaf) {
        IntMinMax one;
        switch (leaf.tag) {
            case LeafTag::Cell: {
                if (cell_leaf_all_null(leaf)) return;
                const Cell* c = leaf.cell();
                if (c->attrs & attrs::HAS_ZONEMAP) {
                    one = {true, int64_t(c->min), int64_t(c->max)};
                    break;
                }
                // Plain lanes are read where they lie, beside their mask.
                if (plain_words_fit(c, leaf.lanes) && reinterpret_cast<uintptr_t>(c->payload) % 8 == 0) {
                    const uint8_t* mask = block_mask(c);
                    narrow_extremes(reinterpret_cast<const int64_t*>(c->payload), leaf.lanes, mask, mask != nullptr,
                                    one, 0);
                    break;
                }
                auto [width, masked] = leaf_into_int_narrow(leaf, leaf.lanes, s.narrow, s.mask);
                switch (width) {
                    case NarrowWidth::U8:
                        narrow_extremes(s.narrow.codes8.data(), leaf.lanes, s.mask.data(), masked, one, s.narrow.base);
                        break;
                    case NarrowWidth::U16:
                        narrow_extremes(s.narrow.codes16.data(), leaf.lanes, s.mask.data(), masked, one, s.narrow.base);
                        break;
                    case NarrowWidth::U32:
                        narrow_extremes(s.narrow.codes32.data(), leaf.lanes, s.mask.data(), masked, one, s.narrow.base);
                        break;
                    case NarrowWidth::I64:
                        narrow_extremes(s.narrow.values64.data(), leaf.lanes, s.mask.data(), masked, one, 0);
                        break;
                }
                break;
            }
            case LeafTag::IntConst:
                one = {true, leaf.int_value(), leaf.int_value()};
                break;
            case LeafTag::Sequence: {
                int64_t a = leaf.int_value();
                int64_t b = int64_t(uint64_t(a) + uint64_t(leaf.step) * (leaf.lanes - 1));
                one = {true, std::min(a, b), std::max(a, b)};
                break;
            }
            default:
                stop_unreachable("i64 leaf kind");
        }
        if (!one.has_value) return;
        if (!acc.has_value) {
            acc = one;
        } else {
            acc.min = std::min(acc.min, one.min);
            acc.max = std::max(acc.max, one.max);
        }
    });
    return acc;
}

FloatMinMax float_min_max(const Cell* column) {
    FloatMinMax acc;
    FloatScratch s;
    each_leaf_ahead(column, [&](const Leaf& leaf) {
        FloatMinMax one;
        switch (leaf.tag) {
            case LeafTag::Cell: {
                if (cell_leaf_all_null(leaf)) return;
                const Cell* c = leaf.cell();
                if (c->attrs & attrs::HAS_ZONEMAP) {
                    one = {true, std::bit_cast<double>(c->min), std::bit_cast<double>(c->max)};
                    break;
                }
                if (plain_words_fit(c, leaf.lanes) && reinterpret_cast<uintptr_t>(c->payload) % 8 == 0) {
                    run_wide<FloatExtremesBody, const double*, uint64_t, const uint8_t*, FloatMinMax*>(
                        reinterpret_cast<const double*>(c->payload), leaf.lanes, block_mask(c), &one);
                    break;
                }
                bool masked = leaf_into_float(leaf, leaf.lanes, s.values, s.mask);
                run_wide<FloatExtremesBody, const double*, uint64_t, const uint8_t*, FloatMinMax*>(
                    s.values.data(), leaf.lanes, masked ? s.mask.data() : nullptr, &one);
                break;
            }
            case LeafTag::FloatConst: {
                double v = std::bit_cast<double>(leaf.value);
                if (!std::isnan(v)) one = {true, v, v};
                break;
            }
            default:
                stop_unreachable("f64 leaf kind");
        }
        if (!one.has_value) return;
        if (!acc.has_value) {
            acc = one;
        } else {
            acc.min = min_num(acc.min, one.min);
            acc.max = max_num(acc.max, one.max);
        }
    });
    return acc;
}

namespace {

// The string of a packed symbol, which must be UTF-8.
std::string sym_string(uint64_t sym) {
    char b[8];
    uint32_t n = unpack_sym8(sym, b);
    std::string s(b, n);
    // Validate: every lead byte followed by the right number of continuation bytes.
    for (uint32_t i = 0; i < n;) {
        unsigned char c = uint8_t(s[i]);
        uint32_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > n) stop("utf8 sym");
        for (uint32_t k = 1; k < len; ++k)
            if ((uint8_t(s[i + k]) & 0xC0) != 0x80) stop("utf8 sym");
        i += len;
    }
    return s;
}

void fold_string(std::optional<std::pair<std::string, std::string>>& acc, std::string_view lo, std::string_view hi) {
    if (!acc) {
        acc.emplace(std::string(lo), std::string(hi));
        return;
    }
    if (lo < std::string_view(acc->first)) acc->first.assign(lo);
    if (hi > std::string_view(acc->second)) acc->second.assign(hi);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> str_min_max(const Cell* column) {
    std::optional<std::pair<std::string, std::string>> acc;
    if (column->lanes == 0) return acc;
    std::vector<Leaf> leaves;
    vector_leaves(column, leaves);
    std::vector<std::string> strs;
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        switch (leaf.tag) {
            case LeafTag::Cell: {
                if (cell_leaf_all_null(leaf)) continue;
                const Cell* c = leaf.cell();
                Encoding e = leaf_encoding(leaf);
                if (e == Encoding::Constant) {
                    need_payload(c, c->child);
                    std::string_view s(reinterpret_cast<const char*>(c->payload), c->child);
                    fold_string(acc, s, s);
                    continue;
                }
                if ((e == Encoding::Sym8 || e == Encoding::Sym8For) && (c->attrs & attrs::HAS_ZONEMAP)) {
                    std::string lo = sym_string(c->min), hi = sym_string(c->max);
                    fold_string(acc, lo, hi);
                    continue;
                }
                bool masked = leaf_into_str(leaf, leaf.lanes, strs, mask);
                const std::string* lo = nullptr;
                const std::string* hi = nullptr;
                for (uint64_t i = 0; i < leaf.lanes; ++i) {
                    if (masked && !mask_lane(mask.data(), i)) continue;
                    const std::string& s = strs[i];
                    if (!lo) {
                        lo = hi = &s;
                    } else {
                        if (s < *lo) lo = &s;
                        if (s > *hi) hi = &s;
                    }
                }
                if (lo) fold_string(acc, *lo, *hi);
                continue;
            }
            case LeafTag::StrConst: {
                bool masked = leaf_into_str(leaf, 1, strs, mask);
                if (masked && !mask_lane(mask.data(), 0)) continue;
                fold_string(acc, strs[0], strs[0]);
                continue;
            }
            default:
                stop_unreachable("str leaf kind");
        }
    }
    return acc;
}

namespace {

KernelResult<CellRef> agg_extreme(const CellRef& column, bool want_min) {
    Kind kind = kind_from_byte(column->kind);
    switch (kind) {
        case Kind::Bool:
        case Kind::Table:
            return fail(KernelError::type());
        case Kind::Float: {
            FloatMinMax r = float_min_max(column.get());
            if (!r.has_value) return null_block(Kind::Float, 1);
            return float_result(want_min ? r.min : r.max);
        }
        case Kind::Str: {
            auto r = str_min_max(column.get());
            if (!r) return null_block(Kind::Str, 1);
            return str_result(want_min ? r->first : r->second);
        }
        default: {
            IntMinMax r = int_min_max(column.get());
            if (!r.has_value) return null_block(kind, 1);
            return int_result(want_min ? r.min : r.max, kind);
        }
    }
}

}  // namespace

KernelResult<CellRef> agg_min(const CellRef& column) { return agg_extreme(column, true); }
KernelResult<CellRef> agg_max(const CellRef& column) { return agg_extreme(column, false); }

// ---- Sum, mean, count -------------------------------------------------------------

KernelResult<uint64_t> column_valid_count(const Cell* column) {
    if (kind_from_byte(column->kind) == Kind::Table) return fail(KernelError::type());
    uint64_t count = 0;
    each_leaf(column, [&](const Leaf& leaf) { count += leaf_valid_count(leaf); });
    return count;
}

KernelResult<CellRef> agg_count(const CellRef& column) {
    const uint64_t count = DV_TRY(column_valid_count(column.get()));
    return int_constant_vector(int64_t(count), 1);
}

namespace {

// The payload of a block of n plain 64-bit lanes (Int or Float) without a
// mask, whose lanes can be summed where they lie; null otherwise.
const uint8_t* plain_word_lanes(const Leaf& leaf, uint64_t n) {
    return leaf.tag == LeafTag::Cell ? plain_words_in_place(leaf.cell(), n) : nullptr;
}



// The lane-order f64 sums (each from 0.0) of K blocks of n plain lanes of
// type T (double, or int64_t converted lane by lane for the mean): one
// dependent chain of additions per block, the K chains run side by side so
// that their additions overlap; each block's sum is exactly that of a loop
// over its own lanes. The loops over the chains are unrolled so the sums stay
// in registers (left as an array the vectoriser packs them in memory, one
// store-to-load round trip per addition).
template <class T, int K>
void plain_f64_sums(const uint8_t* const* blocks, uint64_t n, double* out) {
    double s[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) s[k] = 0.0;
    const uint64_t ahead_end = n > SUM_AHEAD_LANES ? n - SUM_AHEAD_LANES : 0;
    uint64_t i = 0;
    for (; i + 8 <= ahead_end; i += 8) {
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) __builtin_prefetch(blocks[k] + 8 * (i + SUM_AHEAD_LANES));
#pragma GCC unroll 8
        for (uint64_t j = i; j < i + 8; ++j)
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) s[k] += double(load_le<T>(blocks[k] + 8 * j));
    }
    for (; i < n; ++i)
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) s[k] += double(load_le<T>(blocks[k] + 8 * i));
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) out[k] = s[k];
}

// The lane-order f64 sums of up to SUM_GROUP blocks of n plain T lanes.
template <class T>
void plain_f64_group_sums(const uint8_t* const* blocks, int count, uint64_t n, double* out) {
    DV_ASSERT_MSG(count >= 0 && count <= SUM_GROUP, "at most a group of blocks side by side");
    using Sums = void (*)(const uint8_t* const*, uint64_t, double*);
    static constexpr Sums BY_COUNT[SUM_GROUP] = {plain_f64_sums<T, 1>, plain_f64_sums<T, 2>, plain_f64_sums<T, 3>,
                                                 plain_f64_sums<T, 4>};
    if (count) BY_COUNT[count - 1](blocks, n, out);
}

// The wrapping total of K blocks of n plain 64-bit lanes read side by side
// (wrapping addition is associative, so the loop vectorises as one vector
// sum over the lanes of all K blocks).
// One copy per instruction set.
template <int K>
struct U64SumsBody {
    template <Isa>
    [[gnu::always_inline]] static void run(const uint8_t* const* blocks, uint64_t n, uint64_t* out) {
        uint64_t sum = 0;
        const uint64_t ahead_end = n > SUM_AHEAD_LANES ? n - SUM_AHEAD_LANES : 0;
        uint64_t i = 0;
        for (; i + 8 <= ahead_end; i += 8) {
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) __builtin_prefetch(blocks[k] + 8 * (i + SUM_AHEAD_LANES));
            for (uint64_t j = i; j < i + 8; ++j) {
                uint64_t lane = 0;
#pragma GCC unroll 8
                for (int k = 0; k < K; ++k) lane += load_le<uint64_t>(blocks[k] + 8 * j);
                sum += lane;
            }
        }
        for (; i < n; ++i) {
            uint64_t lane = 0;
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) lane += load_le<uint64_t>(blocks[k] + 8 * i);
            sum += lane;
        }
        *out = sum;
    }
};
template <int K>
uint64_t plain_u64_sums(const uint8_t* const* blocks, uint64_t n) {
    uint64_t sum = 0;
    run_narrow<U64SumsBody<K>, const uint8_t* const*, uint64_t, uint64_t*>(blocks, n, &sum);
    return sum;
}

// The wrapping total of up to SUM_GROUP blocks of n plain 64-bit lanes.
uint64_t plain_u64_group_sum(const uint8_t* const* blocks, int count, uint64_t n) {
    DV_ASSERT_MSG(count >= 0 && count <= SUM_GROUP, "at most a group of blocks side by side");
    using Sum = uint64_t (*)(const uint8_t* const*, uint64_t);
    static constexpr Sum BY_COUNT[SUM_GROUP] = {plain_u64_sums<1>, plain_u64_sums<2>, plain_u64_sums<3>,
                                                plain_u64_sums<4>};
    return count ? BY_COUNT[count - 1](blocks, n) : 0;
}

}  // namespace

std::pair<uint64_t, double> float_leaf_sum_count(const Leaf& leaf, uint64_t n, FloatScratch& s) {
    LeafConstStateF64 st = leaf_const_state_f64(leaf);
    if (st.is_all_null()) return {0, 0.0};
    if (st.is_constant()) return {n, st.value * double(n)};
    if (const uint8_t* p = plain_word_lanes(leaf, n)) {
        // Plain values without a mask are summed where they lie, in lane order.
        double sum;
        plain_f64_sums<double, 1>(&p, n, &sum);
        return {n, sum};
    }
    bool masked = leaf_into_float(leaf, n, s.values, s.mask);
    double sum = 0.0;
    const double* x = s.values.data();
    if (!masked) {
        for (uint64_t i = 0; i < n; ++i) sum += x[i];
        return {n, sum};
    }
    // A null lane adds -0.0, which leaves every sum as it is (-0.0 and NaN
    // included), so the loop has no branch and the sum is that of the valid
    // lanes in lane order.
    const uint8_t* m = s.mask.data();
    for (uint64_t i = 0; i < n; ++i) sum += mask_lane(m, i) ? x[i] : -0.0;
    return {mask_count_valid(m, n), sum};
}

namespace {

// Kinds of the sum and the mean: Int and Float only.
KernelResult<Kind> sum_kind(const CellRef& column) {
    Kind kind = kind_from_byte(column->kind);
    if (kind != Kind::Int && kind != Kind::Float) return fail(KernelError::type());
    return kind;
}

// The closed form of a sequence: s * n + d * ((n - 1) * n / 2), wrapping.
uint64_t sequence_sum(int64_t start, int64_t step, uint64_t n) {
    uint64_t tri = n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2);
    return uint64_t(start) * n + uint64_t(step) * tri;
}

// Sequence parameters of a Sequence leaf or a Sequence block.
bool sequence_of(const Leaf& leaf, int64_t& start, int64_t& step) {
    if (leaf.tag == LeafTag::Sequence) {
        start = leaf.int_value();
        step = leaf.step;
        return true;
    }
    if (is_cell(leaf, Encoding::Sequence)) {
        start = int64_t(leaf.cell()->child);
        step = int64_t(leaf.cell()->step);
        return true;
    }
    return false;
}

uint64_t int_leaf_sum(const Leaf& leaf, IntScratch& s) {
    const uint64_t n = leaf.lanes;
    LeafConstState st = leaf_const_state(leaf);
    if (st.is_all_null()) return 0;
    if (st.is_constant()) return st.word * n;
    int64_t start, step;
    if (sequence_of(leaf, start, step)) return sequence_sum(start, step, n);
    if (leaf.tag == LeafTag::Cell) {
        const Cell* c = leaf.cell();
        Encoding e = leaf_encoding(leaf);
        if (e == Encoding::For) {
            ForView v = checked_for(c);
            uint64_t valid = leaf_valid_count(leaf);
            uint64_t code_sum = 0;
            unpack_chunks_block_sum_for(v.codes, v.codes_len, v.width, n, code_sum);
            return code_sum + v.base * valid;
        }
        if (e == Encoding::Delta) {
            DeltaView v = checked_delta(c);
            int64_t running = v.first;
            if (const uint8_t* m = block_mask(c)) {
                int64_t sum = mask_lane(m, 0) ? v.first : 0;
                uint64_t lane = 1;
                unpack_chunks_block_sum_delta_masked(
                    v.codes, v.codes_len, v.width, n - 1,
                    {running, v.min_delta, std::span<const uint8_t>(m, MASK_BYTES), lane, sum});
                return uint64_t(sum);
            }
            int64_t sum = v.first;
            unpack_chunks_block_sum_delta(v.codes, v.codes_len, v.width, n - 1, {running, v.min_delta, sum});
            return uint64_t(sum);
        }
        if (e == Encoding::Plain) {
            // Plain values are summed where they lie; null lanes are skipped by mask.
            need_payload(c, 8 * n);
            const uint8_t* m = block_mask(c);
            const uint8_t* p = c->payload;
            uint64_t sum = 0;
            // Without a mask the loop vectorises; with one each lane is kept by its bit.
            if (!m) {
                sum = plain_u64_sums<1>(&p, n);
            } else {
                // A null lane's value is cleared by its bit, not skipped by a branch.
                for (uint64_t i = 0; i < n; ++i) sum += load_le<uint64_t>(p + 8 * i) & (0 - uint64_t(mask_lane(m, i)));
            }
            return sum;
        }
    }
    uint64_t sum = 0;
    for_each_narrow_valid(leaf, s, [&](int64_t v) { sum += uint64_t(v); });
    return sum;
}

// (valid lanes, f64 sum in lane order) of one Int leaf for the mean.
std::pair<uint64_t, double> int_leaf_mean_part(const Leaf& leaf, IntScratch& s) {
    const uint64_t n = leaf.lanes;
    LeafConstState st = leaf_const_state(leaf);
    if (st.is_all_null()) return {0, 0.0};
    if (st.is_constant()) return {n, double(int64_t(st.word)) * double(n)};
    int64_t start, step;
    if (sequence_of(leaf, start, step)) return {n, double(int64_t(sequence_sum(start, step, n)))};
    if (const uint8_t* p = plain_word_lanes(leaf, n)) {
        // Plain values without a mask are converted and summed where they lie, in lane order.
        double sum;
        plain_f64_sums<int64_t, 1>(&p, n, &sum);
        return {n, sum};
    }
    if (is_cell(leaf, Encoding::Delta) && !delta_has_mask(leaf)) {
        DeltaView v = checked_delta(leaf.cell());
        int64_t running = v.first;
        double sum = double(v.first);
        unpack_chunks_column_sum_delta(v.codes, v.codes_len, v.width, n - 1, {running, v.min_delta, sum});
        return {n, sum};
    }
    uint64_t count = 0;
    double sum = 0.0;
    auto add = [&](int64_t v) {
        sum += double(v);
        ++count;
    };
    if (is_cell(leaf, Encoding::Rle)) for_each_rle_valid(leaf.cell(), n, add);
    else for_each_narrow_valid(leaf, s, add);
    return {count, sum};
}

}  // namespace

KernelResult<int64_t> int_column_sum(const Cell* column) {
    if (kind_from_byte(column->kind) != Kind::Int) return fail(KernelError::type());
    IntScratch s;
    uint64_t total = 0;
    // Full plain blocks wait in groups summed side by side (the total wraps,
    // so the order of the parts does not matter); any other leaf is summed
    // on its own as it comes.
    const uint8_t* waiting[SUM_GROUP];
    int held = 0;
    each_leaf(column, [&](const Leaf& leaf) {
        if (leaf.lanes == BLOCK_LANES)
            if (const uint8_t* p = plain_word_lanes(leaf, BLOCK_LANES)) {
                prefetch_sum_head(leaf.cell());
                waiting[held++] = p;
                if (held == SUM_GROUP) {
                    total += plain_u64_group_sum(waiting, held, BLOCK_LANES);
                    held = 0;
                }
                return;
            }
        total += int_leaf_sum(leaf, s);
    });
    total += plain_u64_group_sum(waiting, held, BLOCK_LANES);
    return int64_t(total);
}

namespace {

// Calls take(valid lanes, lane-order f64 sum) for each leaf of a column of
// T lanes (double for Float, int64_t for Int), in leaf order, where one(leaf)
// gives a leaf's pair. Full plain blocks wait in groups whose sums are taken
// side by side; any other leaf first hands over the waiting ones.
template <class T, class One, class Take>
void leaf_f64_sums(const Cell* column, One&& one, Take&& take) {
    const uint8_t* waiting[SUM_GROUP];
    int held = 0;
    auto hand_over = [&] {
        double sums[SUM_GROUP];
        plain_f64_group_sums<T>(waiting, held, BLOCK_LANES, sums);
        for (int k = 0; k < held; ++k) take(BLOCK_LANES, sums[k]);
        held = 0;
    };
    each_leaf(column, [&](const Leaf& leaf) {
        if (leaf.lanes == BLOCK_LANES)
            if (const uint8_t* p = plain_word_lanes(leaf, BLOCK_LANES)) {
                prefetch_sum_head(leaf.cell());
                waiting[held++] = p;
                if (held == SUM_GROUP) hand_over();
                return;
            }
        hand_over();
        auto [n, sum] = one(leaf);
        take(n, sum);
    });
    hand_over();
}

// The (valid lanes, lane-order sum) pairs of a Float column's leaves.
template <class Take>
void float_leaf_sums(const Cell* column, Take&& take) {
    FloatScratch s;
    leaf_f64_sums<double>(column, [&](const Leaf& leaf) { return float_leaf_sum_count(leaf, leaf.lanes, s); }, take);
}

}  // namespace

bool sum_side_by_side(const Cell* column) {
    const Kind kind = kind_from_byte(column->kind);
    if ((kind != Kind::Int && kind != Kind::Float) || column->lanes != BLOCK_LANES ||
        column->encoding == uint8_t(Encoding::Directory))
        return false;
    return plain_word_lanes(cell_leaf(column, 0), BLOCK_LANES) != nullptr;
}

namespace {

// The payloads of a group of blocks of one kind that sum_side_by_side takes.
int group_payloads(std::span<const Cell* const> blocks, Kind kind, const uint8_t** p) {
    DV_ASSERT_MSG(blocks.size() <= size_t(SUM_GROUP), "at most a group of blocks side by side");
    for (size_t k = 0; k < blocks.size(); ++k) {
        DV_ASSERT_MSG(sum_side_by_side(blocks[k]) && kind_from_byte(blocks[k]->kind) == kind,
                      "full plain blocks of the group's kind");
        p[k] = blocks[k]->payload;
    }
    return int(blocks.size());
}

}  // namespace

void prefetch_sum_head(const Cell* block) {
    const uint8_t* p = block->payload;
    for (uint64_t at = 0; at < 8 * SUM_AHEAD_LANES; at += 64) __builtin_prefetch(p + at);
}

void block_f64_sums(std::span<const Cell* const> blocks, double* out) {
    if (blocks.empty()) return;
    const uint8_t* p[SUM_GROUP];
    const Kind kind = kind_from_byte(blocks[0]->kind);
    const int count = group_payloads(blocks, kind, p);
    if (kind == Kind::Float) plain_f64_group_sums<double>(p, count, BLOCK_LANES, out);
    else plain_f64_group_sums<int64_t>(p, count, BLOCK_LANES, out);
}

void f64_array_sums(std::span<const double* const> arrays, uint64_t n, double* out) {
    const uint8_t* p[SUM_GROUP];
    DV_ASSERT_MSG(arrays.size() <= SUM_GROUP, "at most a group of arrays side by side");
    for (size_t k = 0; k < arrays.size(); ++k) p[k] = reinterpret_cast<const uint8_t*>(arrays[k]);
    plain_f64_group_sums<double>(p, int(arrays.size()), n, out);
}

int64_t int_block_sum(std::span<const Cell* const> blocks) {
    const uint8_t* p[SUM_GROUP];
    const int count = group_payloads(blocks, Kind::Int, p);
    return int64_t(plain_u64_group_sum(p, count, BLOCK_LANES));
}

KernelResult<double> float_column_sum(const Cell* column) {
    if (kind_from_byte(column->kind) != Kind::Float) return fail(KernelError::type());
    double total = 0.0;
    float_leaf_sums(column, [&](uint64_t, double sum) { total = total + sum; });
    return total;
}

KernelResult<CellRef> agg_sum(const CellRef& column) {
    Kind kind = DV_TRY(sum_kind(column));
    if (kind == Kind::Float) return float_result(DV_TRY(float_column_sum(column.get())));
    return int_constant_vector(DV_TRY(int_column_sum(column.get())), 1);
}

KernelResult<MeanParts> column_mean_parts(const Cell* column) {
    const Kind kind = kind_from_byte(column->kind);
    if (kind != Kind::Int && kind != Kind::Float) return fail(KernelError::type());
    MeanParts parts;
    auto take = [&](uint64_t n, double sum) {
        parts.total += sum;
        parts.count += n;
    };
    if (kind == Kind::Float) {
        float_leaf_sums(column, take);
    } else {
        IntScratch s;
        leaf_f64_sums<int64_t>(column, [&](const Leaf& leaf) { return int_leaf_mean_part(leaf, s); }, take);
    }
    return parts;
}

KernelResult<CellRef> agg_mean(const CellRef& column) {
    const MeanParts parts = DV_TRY(column_mean_parts(column.get()));
    if (parts.count == 0) return null_block(Kind::Float, 1);
    return float_result(parts.total / double(parts.count));
}

// ---- First and last ------------------------------------------------------------------

namespace {

// Offers the valid values of one int-laned leaf, in lane order.
void offer_int_leaf(const Leaf& leaf, FirstLastOffer& offer, IntScratch& s) {
    if (is_cell(leaf, Encoding::Rle)) {
        for_each_rle_valid(leaf.cell(), leaf.lanes, [&](int64_t v) { offer.offer(v); });
        return;
    }
    if (is_cell(leaf, Encoding::Delta) && !delta_has_mask(leaf)) {
        DeltaView v = checked_delta(leaf.cell());
        int64_t running = v.first;
        offer.offer(v.first);
        unpack_chunks_first_last_delta(v.codes, v.codes_len, v.width, leaf.lanes - 1, {running, v.min_delta, offer});
        return;
    }
    for_each_narrow_valid(leaf, s, [&](int64_t v) { offer.offer(v); });
}

// The lane of the first (or last) valid bit among n lanes, or n when none.
uint64_t pick_lane(const std::vector<uint8_t>& mask, bool masked, uint64_t n, bool first) {
    if (n == 0) return 0;
    if (!masked) return first ? 0 : n - 1;
    if (first) {
        for (uint64_t i = 0; i < n; ++i)
            if (mask_lane(mask.data(), i)) return i;
    } else {
        for (uint64_t i = n; i-- > 0;)
            if (mask_lane(mask.data(), i)) return i;
    }
    return n;
}

}  // namespace

KernelResult<CellRef> agg_first_last(const CellRef& column, bool first) {
    Kind kind = kind_from_byte(column->kind);
    if (kind == Kind::Table) return fail(KernelError::type());
    std::vector<Leaf> leaves = leaves_of(column);
    // Leaves are visited from the front for First and from the back for Last;
    // the first leaf holding a valid lane decides.
    auto visit_order = [&](auto&& per_leaf) {
        if (first) {
            for (size_t i = 0; i < leaves.size(); ++i)
                if (per_leaf(leaves[i])) return;
        } else {
            for (size_t i = leaves.size(); i-- > 0;)
                if (per_leaf(leaves[i])) return;
        }
    };
    std::vector<uint8_t> mask;
    switch (kind) {
        case Kind::Bool: {
            std::vector<uint8_t> values;
            std::optional<bool> found;
            visit_order([&](const Leaf& leaf) {
                bool masked = leaf_into_bool(leaf, leaf.lanes, values, mask);
                uint64_t i = pick_lane(mask, masked, leaf.lanes, first);
                if (i < leaf.lanes) found = values[i] != 0;
                return found.has_value();
            });
            if (!found) return null_block(kind, 1);
            return bool_constant_vector(*found, 1);
        }
        case Kind::Float: {
            std::vector<double> values;
            std::optional<double> found;
            visit_order([&](const Leaf& leaf) {
                bool masked = leaf_into_float(leaf, leaf.lanes, values, mask);
                uint64_t i = pick_lane(mask, masked, leaf.lanes, first);
                if (i < leaf.lanes) found = values[i];
                return found.has_value();
            });
            if (!found) return null_block(kind, 1);
            return float_result(*found);
        }
        case Kind::Str: {
            std::vector<std::string> values;
            std::optional<std::string> found;
            visit_order([&](const Leaf& leaf) {
                bool masked = leaf_into_str(leaf, leaf.lanes, values, mask);
                uint64_t i = pick_lane(mask, masked, leaf.lanes, first);
                if (i < leaf.lanes) found = std::move(values[i]);
                return found.has_value();
            });
            if (!found) return null_block(kind, 1);
            return str_result(*found);
        }
        default: {
            FirstLastOffer::Kept kept;
            const uint8_t take_first = first ? 1 : 0;
            FirstLastOffer offer{kept, take_first};
            IntScratch s;
            visit_order([&](const Leaf& leaf) {
                // Within a leaf the offers run in lane order; Last keeps the
                // leaf's last valid value, First its first one.
                offer_int_leaf(leaf, offer, s);
                return kept.has_value != 0;
            });
            if (!kept.has_value) return null_block(kind, 1);
            return int_result(kept.value, kind);
        }
    }
}

// ---- Statistics -------------------------------------------------------------------------

KernelResult<std::vector<double>> collect_f64(const CellRef& column) {
    Kind kind = kind_from_byte(column->kind);
    if (kind != Kind::Int && kind != Kind::Float) return fail(KernelError::type());
    std::vector<double> out;
    std::vector<Leaf> leaves = leaves_of(column);
    if (kind == Kind::Float) {
        FloatScratch s;
        for (const Leaf& leaf : leaves) {
            bool masked = leaf_into_float(leaf, leaf.lanes, s.values, s.mask);
            if (!masked) {
                out.insert(out.end(), s.values.begin(), s.values.begin() + leaf.lanes);
                continue;
            }
            for (uint64_t i = 0; i < leaf.lanes; ++i)
                if (mask_lane(s.mask.data(), i)) out.push_back(s.values[i]);
        }
        return out;
    }
    out.reserve(column->lanes);
    IntScratch s;
    for (const Leaf& leaf : leaves) {
        if (is_cell(leaf, Encoding::Rle)) {
            for_each_rle_valid(leaf.cell(), leaf.lanes, [&](int64_t v) { out.push_back(double(v)); });
        } else if (is_cell(leaf, Encoding::Delta) && !delta_has_mask(leaf)) {
            DeltaView v = checked_delta(leaf.cell());
            out.push_back(double(v.first));
            int64_t running = v.first;
            unpack_chunks_collect_delta(v.codes, v.codes_len, v.width, leaf.lanes - 1, {running, v.min_delta, out});
        } else {
            for_each_narrow_valid(leaf, s, [&](int64_t v) { out.push_back(double(v)); });
        }
    }
    return out;
}

namespace {

std::optional<double> sample_variance(const std::vector<double>& v) {
    if (v.size() < 2) return std::nullopt;
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / double(v.size());
    double ss = 0.0;
    for (double x : v) {
        double d = x - mean;
        ss += d * d;
    }
    return ss / (double(v.size()) - 1.0);
}

}  // namespace

void sort_total_order(std::vector<double>& v) {
    auto key = [](double x) {
        int64_t b = std::bit_cast<int64_t>(x);
        return b ^ int64_t(uint64_t(b >> 63) >> 1);
    };
    std::vector<int64_t> keys(v.size());
    for (size_t i = 0; i < v.size(); ++i) keys[i] = key(v[i]);
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::bit_cast<double>(keys[i] ^ int64_t(uint64_t(keys[i] >> 63) >> 1));
}

namespace {

// A value's key in the IEEE 754 total order: its order as a signed integer
// is the order of the values.
inline int64_t total_key(double x) { return total_order_key(x); }
struct TotalLess {
    bool operator()(double a, double b) const { return total_key(a) < total_key(b); }
};

// The hi-th smallest value and, when lo < hi (lo = hi - 1), the lo-th: a
// selection leaves the smaller values in front of position hi, their
// largest being the lo-th. Over doubles in the total order, or over their
// total-order keys (plain integer order), decoded.
std::pair<double, double> order_stats(std::span<double> v, uint64_t lo, uint64_t hi) {
    std::nth_element(v.begin(), v.begin() + int64_t(hi), v.end(), TotalLess{});
    const double at_hi = v[hi];
    if (lo == hi) return {at_hi, at_hi};
    return {*std::max_element(v.begin(), v.begin() + int64_t(hi), TotalLess{}), at_hi};
}
// Keys a[0, n) reordered so that a[k] is the k-th smallest, those before
// it no greater and those after no smaller (as std::nth_element leaves
// them). Quickselect whose partition passes carry no branch on the keys:
// each key is swapped with the first one not below the pivot, and the
// count of keys below advances by the comparison. A pivot that is the
// range's least splits off the keys equal to it instead; a range that
// keeps failing to shrink goes to std::nth_element.
inline constexpr uint64_t SELECT_SMALL = 16;
inline constexpr int SELECT_ROUNDS = 48;

// Moves the keys of p[0, m) for which below(key) holds to the front, in
// no fixed order, and returns their count.
template <class Below>
inline uint64_t partition_keys(int64_t* __restrict p, uint64_t m, Below below) {
    uint64_t j = 0;
    for (uint64_t i = 0; i < m; ++i) {
        const int64_t x = p[i];
        p[i] = p[j];  // p[j, i) hold keys that failed: swapping one of them is harmless
        p[j] = x;
        j += below(x);
    }
    return j;
}

// The intrinsics' undefined pass-through operands read as uninitialised to GCC 12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Keys a[0, m) (m <= SELECT_SMALL) sorted without a branch on them: each
// key goes to its rank, the count of keys below it plus that of equal keys
// before it, read off two registers of the keys at once.
[[gnu::target(DV_AVX512_TARGET)]] void sort_small_keys_avx512(int64_t* __restrict a, uint64_t m) {
    static_assert(SELECT_SMALL <= 16, "the keys fill two registers at most");
    const __mmask8 in0 = __mmask8(m >= 8 ? 0xff : (1u << m) - 1);
    const __mmask8 in1 = __mmask8(m >= 16 ? 0xff : m > 8 ? (1u << (m - 8)) - 1 : 0);
    const __m512i k0 = _mm512_maskz_loadu_epi64(in0, a), k1 = _mm512_maskz_loadu_epi64(in1, a + 8);
    int64_t out[SELECT_SMALL];
    for (uint64_t i = 0; i < m; ++i) {
        const __m512i x = _mm512_set1_epi64(a[i]);
        const unsigned below = unsigned(_mm512_mask_cmplt_epi64_mask(in0, k0, x)) |
                               unsigned(_mm512_mask_cmplt_epi64_mask(in1, k1, x)) << 8;
        const unsigned equal = unsigned(_mm512_cmpeq_epi64_mask(k0, x)) | unsigned(_mm512_cmpeq_epi64_mask(k1, x)) << 8;
        out[__builtin_popcount(below) + __builtin_popcount(equal & ((1u << i) - 1))] = a[i];
    }
    std::memcpy(a, out, m * sizeof(int64_t));
}
#pragma GCC diagnostic pop

void sort_small_keys(int64_t* a, uint64_t m) {
    if (wide_isa() == Isa::Avx512) return sort_small_keys_avx512(a, m);
    std::sort(a, a + m);
}

void select_key(int64_t* a, uint64_t n, uint64_t k) {
    uint64_t lo = 0, hi = n;
    for (int round = 0; hi - lo > SELECT_SMALL; ++round) {
        if (round == SELECT_ROUNDS) {
            std::nth_element(a + lo, a + k, a + hi);
            return;
        }
        int64_t* p = a + lo;
        const uint64_t m = hi - lo;
        const int64_t x = p[0], y = p[m / 2], z = p[m - 1];
        const int64_t pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
        uint64_t j = partition_keys(p, m, [pivot](int64_t v) { return v < pivot; });
        if (j == 0) {
            // Nothing below the pivot: the keys equal to it come first.
            j = partition_keys(p, m, [pivot](int64_t v) { return v <= pivot; });
            if (k < lo + j) return;  // a[k] is the pivot, like all of p[0, j)
            lo += j;
            continue;
        }
        if (k < lo + j) hi = lo + j;
        else lo += j;
    }
    sort_small_keys(a + lo, hi - lo);
}

// Keys (ranks lo <= hi) of many values narrowed to a bracket, then
// selected: two pivots from a sorted sample of evenly spaced keys bracket
// the ranks, and one branch-free pass copies the keys between them to a
// second array while it counts those below. When the ranks fall between,
// the selection goes on over the copied keys alone (narrowed once more
// while they are many, back into the first array, which no longer holds
// anything needed); when the sample missed and both ranks lie below the
// bracket (or both above it), the keys on that side are packed in place
// instead. Otherwise the selection runs over every key.
inline constexpr uint64_t BRACKET_MIN = 512;
inline constexpr uint64_t BRACKET_AGAIN = 128;  // copied keys narrowed once more from this many
inline constexpr uint64_t BRACKET_SAMPLE = 64;
inline constexpr uint64_t BRACKET_KEPT = uint64_t(1) << 14;  // keys a thread's kept scratch takes
inline constexpr uint64_t BRACKET_BELOW = 5;  // sample places the bracket reaches below the ranks'
inline constexpr uint64_t BRACKET_ABOVE = 6;  // and above them

// The keys of p[i, n) between low and high (both included) copied in
// order to into[inside, ...), and the count of those below low added to
// below: the count copied in all returned. Branch-free.
inline uint64_t bracket_copy(const int64_t* __restrict p, uint64_t i, uint64_t n, int64_t low, int64_t high,
                             int64_t* __restrict into, uint64_t inside, uint64_t& below) {
    uint64_t b = 0;
    for (; i < n; ++i) {
        const int64_t x = p[i];
        into[inside] = x;
        b += x < low;
        inside += (x >= low) & (x <= high);
    }
    below += b;
    return inside;
}

// The intrinsics' undefined pass-through operands read as uninitialised to GCC 12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same from i = 0, eight keys a step: the ones inside compressed in a
// register and stored whole at into + inside (inside <= i, so the store
// ends before n), keys past the last whole step by the scalar loop.
[[gnu::target(DV_AVX512_TARGET)]] uint64_t bracket_copy_avx512(const int64_t* __restrict p, uint64_t n, int64_t low,
                                                               int64_t high, int64_t* __restrict into,
                                                               uint64_t& below) {
    const __m512i lo = _mm512_set1_epi64(low), hi = _mm512_set1_epi64(high);
    uint64_t i = 0, inside = 0, b = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512i x = _mm512_loadu_si512(p + i);
        const __mmask8 m = _mm512_cmpge_epi64_mask(x, lo) & _mm512_cmple_epi64_mask(x, hi);
        b += uint64_t(__builtin_popcount(unsigned(_mm512_cmplt_epi64_mask(x, lo))));
        _mm512_storeu_si512(into + inside, _mm512_maskz_compress_epi64(m, x));
        inside += uint64_t(__builtin_popcount(unsigned(m)));
    }
    below += b;
    return bracket_copy(p, i, n, low, high, into, inside, below);
}
#pragma GCC diagnostic pop

// The same in AVX2, four keys a step: the ones inside packed to the front
// of a register by a permutation looked up from their four-bit mask (AVX2
// has no compress) and stored whole at into + inside, as above.
struct BracketPacks {
    alignas(32) int32_t order[16][8];
};
constexpr BracketPacks bracket_packs() {
    BracketPacks t{};
    for (int m = 0; m < 16; ++m) {
        int at = 0;
        for (int j = 0; j < 4; ++j)
            if (m >> j & 1) t.order[m][at++] = 2 * j, t.order[m][at++] = 2 * j + 1;
    }
    return t;
}
inline constexpr BracketPacks BRACKET_PACKS = bracket_packs();

[[gnu::target("avx2,popcnt")]] uint64_t bracket_copy_avx2(const int64_t* __restrict p, uint64_t n, int64_t low,
                                                          int64_t high, int64_t* __restrict into, uint64_t& below) {
    const __m256i lo = _mm256_set1_epi64x(low), hi = _mm256_set1_epi64x(high);
    uint64_t i = 0, inside = 0, b = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i under = _mm256_cmpgt_epi64(lo, x);
        const __m256i out = _mm256_or_si256(under, _mm256_cmpgt_epi64(x, hi));
        const unsigned u = unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(under)));
        const unsigned m = ~unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(out))) & 15u;
        b += uint64_t(__builtin_popcount(u));
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(BRACKET_PACKS.order[m]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(into + inside), _mm256_permutevar8x32_epi32(x, order));
        inside += uint64_t(__builtin_popcount(m));
    }
    below += b;
    return bracket_copy(p, i, n, low, high, into, inside, below);
}

// Keys keys[0, n) with ranks l <= h among them.
struct RankedKeys {
    int64_t* keys;
    uint64_t n, l, h;
};

// The same ranks among fewer keys: those inside the bracket copied to
// `into` (room for n), or one side's packed at the front of w.keys, or
// w itself when the bracket straddles a rank. S keys are sampled.
template <uint64_t S>
RankedKeys narrow_ranks(RankedKeys w, int64_t* __restrict into) {
    static_assert(BRACKET_BELOW + BRACKET_ABOVE < S, "a bracket spans fewer places than the sample");
    const uint64_t n = w.n, step = n / S;
    int64_t* __restrict p = w.keys;
    int64_t sample[S];
    for (uint64_t i = 0; i < S; ++i) sample[i] = p[i * step + step / 2];
    // Only the sample's two bracket places are selected, not the whole sample sorted.
    const uint64_t a = (w.l * S) / n, b = (w.h * S) / n;
    int64_t low = INT64_MIN, high = INT64_MAX;
    int64_t* from = sample;
    if (a >= BRACKET_BELOW) {
        select_key(sample, S, a - BRACKET_BELOW);
        low = sample[a - BRACKET_BELOW];
        from = sample + (a - BRACKET_BELOW) + 1;
    }
    if (b + BRACKET_ABOVE < S) {
        select_key(from, uint64_t(sample + S - from), uint64_t(sample + (b + BRACKET_ABOVE) - from));
        high = sample[b + BRACKET_ABOVE];
    }
    uint64_t below = 0;
    const Isa isa = wide_isa();
    const uint64_t inside = isa == Isa::Avx512 ? bracket_copy_avx512(p, n, low, high, into, below)
                            : isa == Isa::Avx2 ? bracket_copy_avx2(p, n, low, high, into, below)
                                               : bracket_copy(p, 0, n, low, high, into, 0, below);
    if (below <= w.l && w.h < below + inside) return {into, inside, w.l - below, w.h - below};
    // Keeps the keys pick() takes, in front, in their order.
    auto pack = [&](auto pick) {
        uint64_t m = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const int64_t x = p[i];
            p[m] = x;  // m <= i: only keys already read are overwritten
            m += pick(x);
        }
        return m;
    };
    if (w.h < below) return {p, pack([&](int64_t x) { return x < low; }), w.l, w.h};
    if (w.l >= below + inside) {
        const uint64_t skip = below + inside;
        return {p, pack([&](int64_t x) { return x > high; }), w.l - skip, w.h - skip};
    }
    return w;
}

std::pair<double, double> order_stats(std::span<int64_t> v, uint64_t lo, uint64_t hi) {
    const uint64_t n = v.size();
    RankedKeys w{v.data(), n, lo, hi};
    std::unique_ptr<int64_t[]> own;  // outlives the narrowing: w may point into it
    if (n >= BRACKET_MIN) {
        // One scratch per thread for the many groups of modest size; a
        // larger one is its own, so no thread keeps a large scratch.
        thread_local std::unique_ptr<int64_t[]> kept;
        thread_local uint64_t room = 0;
        int64_t* copy;
        if (n <= BRACKET_KEPT) {
            if (room < n) kept.reset(new int64_t[BRACKET_KEPT]), room = BRACKET_KEPT;
            copy = kept.get();
        } else {
            own.reset(new int64_t[n]);
            copy = own.get();
        }
        w = narrow_ranks<BRACKET_SAMPLE>(w, copy);
        // The keys copied out narrow once more, back into v.
        if (w.keys == copy && w.n >= BRACKET_AGAIN) w = narrow_ranks<BRACKET_SAMPLE / 2>(w, v.data());
    }
    int64_t* k = w.keys;
    select_key(k, w.n, w.h);
    const double at_hi = total_key_value(k[w.h]);
    if (w.l == w.h) return {at_hi, at_hi};
    return {total_key_value(*std::max_element(k, k + w.h)), at_hi};
}

template <class T>
std::optional<double> median_in(std::span<T> v) {
    if (v.empty()) return std::nullopt;
    const size_t n = v.size();
    if (n % 2 == 1) return order_stats(v, n / 2, n / 2).second;
    const auto [a, b] = order_stats(v, n / 2 - 1, n / 2);
    return (a + b) * 0.5;
}

template <class T>
std::optional<double> quantile_in(std::span<T> v, double q) {
    if (v.empty()) return std::nullopt;
    if (v.size() == 1) return order_stats(v, 0, 0).second;
    if (std::isnan(q)) return std::numeric_limits<double>::quiet_NaN();
    const double last = double(v.size() - 1);
    double pos = q * last;
    pos = pos < 0.0 ? 0.0 : pos > last ? last : pos;
    const uint64_t lo = uint64_t(std::floor(pos));
    const uint64_t hi = uint64_t(std::ceil(pos));
    const auto [at_lo, at_hi] = order_stats(v, lo, hi);
    if (lo == hi) return at_hi;
    const double frac = pos - double(lo);
    if (frac == 0.5) return (at_lo + at_hi) * 0.5;
    return at_lo + frac * (at_hi - at_lo);
}

}  // namespace

std::optional<double> median_of(std::span<double> v) { return median_in(v); }
std::optional<double> quantile_of(std::span<double> v, double q) { return quantile_in(v, q); }
std::optional<double> median_of_keys(std::span<int64_t> keys) { return median_in(keys); }
std::optional<double> quantile_of_keys(std::span<int64_t> keys, double q) { return quantile_in(keys, q); }

KernelResult<CellRef> agg_var(const CellRef& column) {
    std::vector<double> v = DV_TRY(collect_f64(column));
    auto var = sample_variance(v);
    if (!var) return null_block(Kind::Float, 1);
    return float_result(*var);
}

KernelResult<CellRef> agg_std(const CellRef& column) {
    std::vector<double> v = DV_TRY(collect_f64(column));
    auto var = sample_variance(v);
    if (!var) return null_block(Kind::Float, 1);
    return float_result(std::sqrt(*var));
}

KernelResult<CellRef> agg_median(const CellRef& column) {
    std::vector<double> v = DV_TRY(collect_f64(column));
    auto m = median_of(v);
    if (!m) return null_block(Kind::Float, 1);
    return float_result(*m);
}

KernelResult<CellRef> agg_quantile(const CellRef& column, double q) {
    std::vector<double> v = DV_TRY(collect_f64(column));
    auto r = quantile_of(v, q);
    if (!r) return null_block(Kind::Float, 1);
    return float_result(*r);
}

// ---- Correlation -------------------------------------------------------------------------

KernelResult<NumCursor> num_cursor_new(const CellRef& column) {
    Kind kind = kind_from_byte(column->kind);
    if (kind != Kind::Int && kind != Kind::Float) return fail(KernelError::type());
    NumCursor c;
    c.is_float_ = kind == Kind::Float;
    c.leaves_ = leaves_of(column);
    return c;
}

bool num_cursor_next(NumCursor& c, bool& valid, double& value) { return c.next(valid, value); }

bool NumCursor::next(bool& valid, double& value) {
    if (leaf_ == leaves_.size()) return false;
    const Leaf& leaf = leaves_[leaf_];
    if (lane_ == 0) prepare(leaf);
    const uint64_t i = lane_;
    if (is_float_) {
        valid = !masked_ || mask_lane(mask_.data(), i);
        value = floats_[i];
    } else {
        int64_t v = 0;
        switch (form_) {
            case Form::Delta:
                if (i > 0) {
                    uint64_t code = delta_.width == 0 ? 0
                                                      : read_bits(delta_.codes, delta_.codes_len, delta_.width,
                                                                  width_mask(delta_.width), (i - 1) * delta_.width);
                    running_ = int64_t(uint64_t(running_) + uint64_t(delta_.min_delta) + code);
                }
                v = running_;
                valid = true;
                break;
            case Form::Rle: {
                const Cell* c = leaf.cell();
                while (run_left_ == 0 && run_ < run_count_) {
                    run_value_ = rle_run_value(c, run_);
                    run_left_ = rle_run_len(c, run_);
                    ++run_;
                }
                if (run_left_ > 0) --run_left_;
                v = run_value_;
                valid = mask_lane(mask_.data(), i);
                break;
            }
            case Form::Narrow:
                switch (width_) {
                    case NarrowWidth::U8: v = int64_t(uint64_t(narrow_.base) + narrow_.codes8[i]); break;
                    case NarrowWidth::U16: v = int64_t(uint64_t(narrow_.base) + narrow_.codes16[i]); break;
                    case NarrowWidth::U32: v = int64_t(uint64_t(narrow_.base) + narrow_.codes32[i]); break;
                    case NarrowWidth::I64: v = narrow_.values64[i]; break;
                }
                valid = !masked_ || mask_lane(mask_.data(), i);
                break;
        }
        value = double(v);
    }
    if (++lane_ == leaf.lanes) {
        lane_ = 0;
        ++leaf_;
    }
    return true;
}

void NumCursor::prepare(const Leaf& leaf) {
    if (is_float_) {
        masked_ = leaf_into_float(leaf, leaf.lanes, floats_, mask_);
        return;
    }
    if (is_cell(leaf, Encoding::Delta) && !delta_has_mask(leaf)) {
        form_ = Form::Delta;
        delta_ = checked_delta(leaf.cell());
        if (delta_.width > 64) walk_width_failure();
        running_ = delta_.first;
        return;
    }
    if (is_cell(leaf, Encoding::Rle)) {
        const Cell* c = leaf.cell();
        form_ = Form::Rle;
        need_payload(c, RLE_HEADER);
        run_count_ = rle_run_count(c);
        need_payload(c, RLE_HEADER + RLE_RUN_BYTES * uint64_t(run_count_));
        mask_.resize(MASK_BYTES);
        if (const uint8_t* m = block_mask(c)) std::memcpy(mask_.data(), m, MASK_BYTES);
        else std::memset(mask_.data(), 0xFF, MASK_BYTES);
        run_ = 0;
        run_left_ = 0;
        run_value_ = 0;
        return;
    }
    form_ = Form::Narrow;
    auto [w, masked] = leaf_into_int_narrow(leaf, leaf.lanes, narrow_, mask_);
    width_ = w;
    masked_ = masked;
}

KernelResult<CellRef> agg_corr(const CellRef& x, const CellRef& y) {
    if (x->lanes != y->lanes) return fail(KernelError::shape());
    NumCursor cx = DV_TRY(num_cursor_new(x));
    NumCursor cy = DV_TRY(num_cursor_new(y));
    // Co-moments rather than raw sums: r of values near 1e9 keeps its digits.
    CoMoments m;
    bool vx, vy;
    double a, b;
    while (num_cursor_next(cx, vx, a) && num_cursor_next(cy, vy, b))
        if (vx && vy) m.add(a, b);
    auto r = m.corr();
    if (!r) return null_block(Kind::Float, 1);
    return float_result(*r);
}

}  // namespace dravik
