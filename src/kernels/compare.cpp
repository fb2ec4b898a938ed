// The comparison kernel: lane count and kind checks, then one output block
// per pair of leaves on the boolean, integer, floating or text path.
#include "kernels/compare.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "encode/encode.h"
#include "kernels/arith.h"
#include "kernels/chunks.h"
#include "kernels/compare_gdict.h"
#include "kernels/compare_packed.h"
#include "kernels/compare_text.h"
#include "kernels/constleaf.h"
#include "kernels/slice.h"
#include "scratch/scratch.h"
#include "strviews/strviews.h"

namespace dravik {

namespace {

// Decides x op k for every x in [lo, hi] at once: 1 when all of them pass, 0 when none does, -1
// when the bounds leave it open. With the range [3, 9], Lt against 10 gives 1, against 3 gives 0,
// and against 5 gives -1. The bounds need only enclose the values, not be attained by them.
// Operators outside the named cases act as Ge.
template <class T>
int shortcut(CmpOp op, T lo, T hi, T k) {
    switch (op) {
        case CmpOp::Eq:
            // Eq holds for the whole range only when it has shrunk to the single value k; k merely
            // lying inside [lo, hi] proves nothing about any one lane.
            if (lo == k && hi == k) return 1;
            if (k < lo || k > hi) return 0;
            return -1;
        case CmpOp::Ne:
            if (k < lo || k > hi) return 1;
            if (lo == k && hi == k) return 0;
            return -1;
        case CmpOp::Lt:
            if (hi < k) return 1;
            if (lo >= k) return 0;
            return -1;
        case CmpOp::Le:
            if (hi <= k) return 1;
            if (lo > k) return 0;
            return -1;
        case CmpOp::Gt:
            if (lo > k) return 1;
            if (hi <= k) return 0;
            return -1;
        default:
            if (lo >= k) return 1;
            if (hi < k) return 0;
            return -1;
    }
}

// Lane-wise comparison; on doubles the built-in operators are IEEE (NaN
// compares false except !=, -0.0 == 0.0).
template <class T>
void cmp_lanes(CmpOp op, const T* a, const T* b, uint64_t n, uint8_t* out) {
    // The operator is chosen once, outside the loops, so each loop runs one fixed comparison
    // without a branch per lane. Each lane gets a byte 0 or 1.
    switch (op) {
        case CmpOp::Eq: for (uint64_t i = 0; i < n; ++i) out[i] = a[i] == b[i]; break;
        case CmpOp::Ne: for (uint64_t i = 0; i < n; ++i) out[i] = a[i] != b[i]; break;
        case CmpOp::Lt: for (uint64_t i = 0; i < n; ++i) out[i] = a[i] < b[i]; break;
        case CmpOp::Le: for (uint64_t i = 0; i < n; ++i) out[i] = a[i] <= b[i]; break;
        case CmpOp::Gt: for (uint64_t i = 0; i < n; ++i) out[i] = a[i] > b[i]; break;
        default: for (uint64_t i = 0; i < n; ++i) out[i] = a[i] >= b[i]; break;
    }
}

// The pair's mask: the AND of both masks when either leaf has nulls, else none.
const uint8_t* combined_mask(bool nl, bool nr, const std::vector<uint8_t>& ml, const std::vector<uint8_t>& mr,
                             std::vector<uint8_t>& out) {
    // Both masks are read in full below even if only one leaf has nulls, so each must hold
    // MASK_BYTES bytes by then, all ones for the leaf without nulls. The returned pointer leads
    // into `out` and lasts only until that vector is next changed.
    if (!nl && !nr) return nullptr;
    out.resize(MASK_BYTES);
    for (uint64_t j = 0; j < MASK_BYTES; ++j) out[j] = ml[j] & mr[j];
    return out.data();
}

// One path is chosen per kernel call from the two column kinds, so all leaf pairs of the call
// share it.
enum class Path : uint8_t { Bool, Int, Float, Text };

// Picks the path from the kinds, or nothing when they cannot be compared, which cmp_kernel turns
// into a type error.
std::optional<Path> choose_path(CmpOp op, Kind l, Kind r) {
    if (l == Kind::Bool && r == Kind::Bool) {
        // Booleans have equality only; the four ordering operators are refused.
        if (op != CmpOp::Eq && op != CmpOp::Ne) return std::nullopt;
        return Path::Bool;
    }
    // Integer-laned kinds must match exactly, since their raw lanes are compared without
    // conversion. The lines below let only plain Int be mixed with Float.
    if (is_int_laned(l) && l == r) return Path::Int;
    if ((l == Kind::Int || l == Kind::Float) && r == Kind::Float) return Path::Float;
    if (l == Kind::Float && r == Kind::Int) return Path::Float;
    if (l == Kind::Str && r == Kind::Str) return Path::Text;
    return std::nullopt;
}

// Decode buffers reused from pair to pair.
struct Buffers {
    std::vector<int64_t> il, ir;
    std::vector<double> fl, fr;
    std::vector<uint8_t> bl, br, ml, mr, mask, values, validity;
    NarrowInts narrow;
};

// Decodes both leaves to a byte per lane and compares the bytes; there is no constant or range
// shortcut here. A Null leaf on either side makes the whole output block null, whatever the other
// side holds.
void bool_pair(CmpOp op, const Leaf& l, const Leaf& r, uint64_t lanes, Buffers& b, ChunkList& list) {
    if (l.tag == LeafTag::Null || r.tag == LeafTag::Null) {
        chunks_push_cell(list, null_block(Kind::Bool, lanes));
        return;
    }
    bool nl = leaf_into_bool(l, lanes, b.bl, b.ml);
    bool nr = leaf_into_bool(r, lanes, b.br, b.mr);
    uint64_t n = std::min(b.bl.size(), b.br.size());
    b.values.resize(n);
    cmp_lanes(op, b.bl.data(), b.br.data(), n, b.values.data());
    chunks_push_bool(list, b.values, combined_mask(nl, nr, b.ml, b.mr, b.mask));
}

// Pushes the answer of "x op k" for a leaf x against constant k; false when not decided.
bool int_leaf_vs_constant(CmpOp op, const Leaf& x, int64_t k, uint64_t lanes, Buffers& b, ChunkList& list) {
    // A range is given only for leaves without nulls, so a decided answer can go out as a constant
    // block with no validity mask.
    if (auto range = leaf_int_range(x)) {
        int d = cmp_range_shortcut(op, range->first, range->second, k);
        if (d >= 0) {
            chunks_push_cell(list, bool_constant_vector(d == 1, lanes));
            return true;
        }
    }
    // The bounds did not settle it, so the lanes are compared with k in their encoded form. The
    // validity buffer is passed on only when the call reports that it applies.
    bool own = cmp_packed_scalar(op, x, lanes, k, b.narrow, b.validity, b.values);
    chunks_push_bool(list, b.values, own ? b.validity.data() : nullptr);
    return true;
}

// Tries the cheapest answer first: null block, then leaf against constant, then both sides decoded
// and compared lane by lane. The null checks must precede the constant checks, because an all-null
// side has no value to compare with.
void int_pair(CmpOp op, const Leaf& l, const Leaf& r, uint64_t lanes, Buffers& b, ChunkList& list) {
    if (l.tag == LeafTag::Null || r.tag == LeafTag::Null) {
        chunks_push_cell(list, null_block(Kind::Bool, lanes));
        return;
    }
    LeafConstState sl = leaf_const_state(l);
    LeafConstState sr = leaf_const_state(r);
    if (sl.is_all_null() || sr.is_all_null()) {
        chunks_push_cell(list, null_block(Kind::Bool, lanes));
        return;
    }
    // Two constants also end here: the left one has a range with lo == hi, which decides every
    // operator without touching a lane.
    if (sr.is_constant()) {
        int_leaf_vs_constant(op, l, int64_t(sr.word), lanes, b, list);
        return;
    }
    if (sl.is_constant()) {
        // The constant must stand on the right for the helper, so the operator is mirrored along
        // with the sides: 5 < x becomes x > 5.
        int_leaf_vs_constant(cmp_swap_op(op), r, int64_t(sl.word), lanes, b, list);
        return;
    }
    bool nl = leaf_into_int(l, lanes, b.il, b.ml);
    bool nr = leaf_into_int(r, lanes, b.ir, b.mr);
    uint64_t n = std::min(b.il.size(), b.ir.size());
    b.values.resize(n);
    cmp_lanes(op, b.il.data(), b.ir.data(), n, b.values.data());
    chunks_push_bool(list, b.values, combined_mask(nl, nr, b.ml, b.mr, b.mask));
}

// A leaf's lanes as f64: Float leaves as they are, Int-laned leaves converted.
bool leaf_f64(const Leaf& leaf, Kind kind, uint64_t lanes, Buffers& b, std::vector<double>& out,
              std::vector<uint8_t>& mask) {
    if (kind == Kind::Float) return leaf_into_float(leaf, lanes, out, mask);
    // The integer scratch `il` is free to use here, as the float path decodes no integers of its
    // own and each call converts its lanes into `out` before returning.
    bool nulls = leaf_into_int(leaf, lanes, b.il, mask);
    out.resize(b.il.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = double(b.il[i]);
    return nulls;
}

// Pushes a constant block and returns true when the bounds of x decide x op k. On false nothing
// has been pushed, so the caller can go on to another way without leaving a stray block in the
// list.
bool f64_shortcut(CmpOp op, const Leaf& x, double k, uint64_t lanes, ChunkList& list) {
    auto range = leaf_f64_range(x);
    if (!range) return false;
    int d = cmp_range_shortcut(op, range->first, range->second, k);
    if (d < 0) return false;
    chunks_push_cell(list, bool_constant_vector(d == 1, lanes));
    return true;
}

// Follows the order of int_pair, but a constant side only helps through the range of the other
// leaf; if that leaves the answer open, both sides are decoded to doubles. A NaN constant takes
// that route, and the lane loop then gives the IEEE answer.
void float_pair(CmpOp op, const Leaf& l, Kind kl, const Leaf& r, Kind kr, uint64_t lanes, Buffers& b,
                ChunkList& list) {
    if (l.tag == LeafTag::Null || r.tag == LeafTag::Null) {
        chunks_push_cell(list, null_block(Kind::Bool, lanes));
        return;
    }
    LeafConstStateF64 sl = leaf_const_state_f64(l);
    LeafConstStateF64 sr = leaf_const_state_f64(r);
    if (sl.is_all_null() || sr.is_all_null()) {
        chunks_push_cell(list, null_block(Kind::Bool, lanes));
        return;
    }
    if (sr.is_constant() && f64_shortcut(op, l, sr.value, lanes, list)) return;
    if (sl.is_constant() && f64_shortcut(cmp_swap_op(op), r, sl.value, lanes, list)) return;
    bool nl = leaf_f64(l, kl, lanes, b, b.fl, b.ml);
    bool nr = leaf_f64(r, kr, lanes, b, b.fr, b.mr);
    uint64_t n = std::min(b.fl.size(), b.fr.size());
    b.values.resize(n);
    cmp_lanes(op, b.fl.data(), b.fr.data(), n, b.values.data());
    chunks_push_bool(list, b.values, combined_mask(nl, nr, b.ml, b.mr, b.mask));
}

// Equality of two present strings: length, the 4-byte prefix word, then the
// remaining bytes for strings of five bytes or more.
inline bool views_equal(const View& a, const View& b) {
    if (a.len != b.len) return false;
    // Four bytes are compared even for shorter strings, so the bytes past the end of a short
    // string must be equal in both views, or equal strings would compare as different.
    if (std::memcmp(a.data, b.data, 4) != 0) return false;
    if (a.len <= 4) return true;
    return a.bytes() == b.bytes();
}

// Goes from cheap to costly: null and constant sides, then the encoded forms, then string views
// lane by lane. Exactly one block is pushed per pair on every route.
void text_pair(CmpOp op, const Leaf& l, const Leaf& r, uint64_t lanes, Buffers& b, ChunkList& list) {
    if (l.tag == LeafTag::Null || r.tag == LeafTag::Null) {
        chunks_push_cell(list, null_block(Kind::Bool, lanes));
        return;
    }
    CmpOperand ol = cmp_operand_constant(l);
    if (ol.is_all_null()) {
        chunks_push_cell(list, null_block(Kind::Bool, lanes));
        return;
    }
    CmpOperand orr = cmp_operand_constant(r);
    if (orr.is_all_null()) {
        chunks_push_cell(list, null_block(Kind::Bool, lanes));
        return;
    }
    if (ol.is_constant() && orr.is_constant()) {
        chunks_push_cell(list, bool_constant_vector(bytes_cmp_op(op, ol.bytes, orr.bytes), lanes));
        return;
    }
    const CmpOp sw = cmp_swap_op(op);
    // Each encoded form is tried in both orientations, with the mirrored operator when the sides
    // are exchanged. An empty result means the form does not apply, and the first block found ends
    // the search.
    CellRef block = cmp_sym8_block(op, l, r, lanes);
    if (!block) block = cmp_sym8_block(sw, r, l, lanes);
    if (!block) block = cmp_dict_scalar(op, l, r, lanes);
    if (!block) block = cmp_dict_scalar(sw, r, l, lanes);
    if (!block) block = cmp_global_dict(op, l, r, lanes);
    if (!block) block = cmp_global_dict(sw, r, l, lanes);
    if (block) {
        chunks_push_cell(list, std::move(block));
        return;
    }
    StrViews vl = leaf_into_str_views(l, lanes);
    StrViews vr = leaf_into_str_views(r, lanes);
    // Both buffers are cleared because null lanes are skipped below: their value stays 0 and their
    // mask bit stays unset, where a plain resize would keep bytes of an earlier pair.
    b.values.assign(lanes, 0);
    b.mask.assign(MASK_BYTES, 0);
    bool has_nulls = false;
    const bool equality = op == CmpOp::Eq || op == CmpOp::Ne;
    for (uint64_t i = 0; i < lanes; ++i) {
        // A lane beyond the end of either view list counts as null, and the size tests come first
        // so that validity is not read out of bounds.
        const bool valid = i < vl.size() && i < vr.size() && (vl.validity[i] & 1) && (vr.validity[i] & 1);
        if (!valid) {
            has_nulls = true;
            continue;
        }
        const View& a = vl.views[i];
        const View& c = vr.views[i];
        // A view whose bytes lie elsewhere but has no address cannot be read, so its lane becomes
        // null before any comparison follows the pointer.
        if ((!a.is_inline() && !a.address()) || (!c.is_inline() && !c.address())) {
            has_nulls = true;
            continue;
        }
        // Equality skips the ordering comparison: views_equal yields true or false, and comparing
        // that with (op == Eq) inverts it for Ne.
        b.values[i] = equality ? (views_equal(a, c) == (op == CmpOp::Eq)) : bytes_cmp_op(op, a.bytes(), c.bytes());
        // Lane i owns bit i % 8 of byte i / 8; lane 10 sets bit 2 of byte 1.
        b.mask[i >> 3] |= uint8_t(1u << (i & 7));
    }
    chunks_push_bool(list, b.values, has_nulls ? b.mask.data() : nullptr);
}

}  // namespace

int cmp_range_shortcut(CmpOp op, int64_t lo, int64_t hi, int64_t k) { return shortcut(op, lo, hi, k); }

int cmp_range_shortcut(CmpOp op, double lo, double hi, double k) {
    // A NaN bound fails every ordering test, yet the other bound could still decide alone: with lo
    // NaN, hi 5 and k 6, Lt would answer 1. Such ranges are left to the lanes.
    if (std::isnan(lo) || std::isnan(hi) || std::isnan(k)) return -1;
    return shortcut(op, lo, hi, k);
}

// Bounds that enclose all lanes of a leaf, or nothing when they are unknown or the leaf has nulls.
// Callers rely on the second part, since they answer from the range without a mask.
std::optional<std::pair<int64_t, int64_t>> leaf_int_range(const Leaf& leaf) {
    switch (leaf.tag) {
        case LeafTag::Sequence: {
            const int64_t s = int64_t(leaf.value);
            // The last lane is start + step * (lanes - 1), computed unsigned because signed
            // overflow is undefined. A start of 10, step -3 and 4 lanes end at 1, so min and max
            // are needed to give [1, 10].
            const int64_t e =
                int64_t(uint64_t(s) + uint64_t(leaf.step) * (leaf.lanes ? leaf.lanes - 1 : 0));
            return std::pair{std::min(s, e), std::max(s, e)};
        }
        case LeafTag::IntConst: return std::pair{leaf.int_value(), leaf.int_value()};
        case LeafTag::Cell: {
            const Cell* c = leaf.cell();
            if ((c->attrs & attrs::HAS_ZONEMAP) && !(c->attrs & attrs::HAS_NULLS))
                return std::pair{int64_t(c->min), int64_t(c->max)};
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

// The same contract in doubles. Float cells store their bounds as bit patterns of doubles and must
// be handled before the fallback, which would read those words as integers.
std::optional<std::pair<double, double>> leaf_f64_range(const Leaf& leaf) {
    if (leaf.tag == LeafTag::FloatConst) {
        double v = std::bit_cast<double>(leaf.value);
        return std::pair{v, v};
    }
    if (leaf.tag == LeafTag::Cell && leaf.cell()->kind == uint8_t(Kind::Float)) {
        const Cell* c = leaf.cell();
        if ((c->attrs & attrs::HAS_ZONEMAP) && !(c->attrs & attrs::HAS_NULLS))
            return std::pair{std::bit_cast<double>(c->min), std::bit_cast<double>(c->max)};
        return std::nullopt;
    }
    auto r = leaf_int_range(leaf);
    if (!r) return std::nullopt;
    // Rounding to double keeps order, so the converted bounds still enclose the lanes, which
    // leaf_f64 converts the same way.
    return std::pair{double(r->first), double(r->second)};
}

// The integer path on its own. It checks neither kinds nor shapes, so the caller must pass
// integer-laned columns of one kind and an n that suits both.
CellRef cmp_int_columns(CmpOp op, const CellRef& left, const CellRef& right, uint64_t n) {
    if (n == 0) return cell_new_ref(Kind::Bool, Encoding::Plain, 0);
    std::vector<Leaf> la, lb;
    paired_leaves(left.get(), right.get(), n, la, lb);
    ChunkList list(Kind::Bool);
    Buffers b;
    for (size_t i = 0; i < la.size(); ++i) int_pair(op, la[i], lb[i], la[i].lanes, b, list);
    return chunks_finish(std::move(list));
}

// Checks run in a fixed order: chunk alignment, shape, kinds, then the empty case. Two empty
// columns of incomparable kinds therefore still give a type error.
KernelResult<CellRef> cmp_kernel(CmpOp op, const CellRef& left, const CellRef& right) {
    // Columns whose chunks had to be aligned start over with the new pair; the recursion ends once
    // align_chunks returns nothing.
    if (auto pair = align_chunks(left, right)) return cmp_kernel(op, pair->first, pair->second);
    const uint64_t nl = left->lanes, nr = right->lanes;
    uint64_t n;
    if (nl == nr) n = nl;
    else if (nl == 1) n = nr;
    else if (nr == 1) n = nl;
    else return fail(KernelError::shape());
    const Kind kl = kind_from_byte(left->kind);
    const Kind kr = kind_from_byte(right->kind);
    std::optional<Path> path = choose_path(op, kl, kr);
    if (!path) return fail(KernelError::type());
    if (n == 0) return cell_new_ref(Kind::Bool, Encoding::Plain, 0);
    if (*path == Path::Int) return cmp_int_columns(op, left, right, n);
    std::vector<Leaf> la, lb;
    paired_leaves(left.get(), right.get(), n, la, lb);
    ChunkList list(Kind::Bool);
    Buffers b;
    for (size_t i = 0; i < la.size(); ++i) {
        const uint64_t lanes = la[i].lanes;
        DV_ASSERT_EQ(lanes, lb[i].lanes);
        switch (*path) {
            case Path::Bool: bool_pair(op, la[i], lb[i], lanes, b, list); break;
            case Path::Float: float_pair(op, la[i], kl, lb[i], kr, lanes, b, list); break;
            case Path::Text: text_pair(op, la[i], lb[i], lanes, b, list); break;
            // Integer columns have already returned through cmp_int_columns; the case only
            // completes the switch.
            case Path::Int: break;
        }
    }
    return chunks_finish(std::move(list));
}

}  // namespace dravik
