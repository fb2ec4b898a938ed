// Arithmetic kernel: entry, typing dispatch, the floating path and the
// integer path with its folds, scalar loops and fused equal-width loops.
// Signed arithmetic wraps through unsigned types so that no lane is undefined
// behaviour; floating lanes follow IEEE 754 in the written order of operations.
#include "kernels/arith.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "blocks/layout.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "kernels/chunks.h"
#include "kernels/constleaf.h"
#include "kernels/slice.h"
#include "scratch/scratch.h"

namespace dravik {

namespace {

// INT64_MAX + 1 comes out as INT64_MIN here, and wsub and wmul reduce modulo 2^64 in the same way.
inline int64_t wadd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
inline int64_t wsub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
inline int64_t wmul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }
// A zero divisor gives 0 rather than a trap. A divisor of -1 is answered without dividing because
// INT64_MIN % -1 overflows, while the remainder by -1 is 0 for every dividend. Otherwise the
// result takes the dividend's sign, so -7 mod 3 is -1.
inline int64_t imod(int64_t a, int64_t b) { return (b == 0 || b == -1) ? 0 : a % b; }

// Reached when an integer path is asked for Div. arith_kernel keeps that from happening: two Int
// columns under Div go to the floating path, and temporal_arith_kind refuses Div.
[[noreturn]] void div_on_ints() { stop_unreachable("div lowers to f64"); }

// The last branch takes whatever is not Add, Sub or Mul, so Div would silently become a remainder
// here; with_int_op never instantiates it with Div.
template <ArithOp OP>
inline int64_t iop(int64_t a, int64_t b) {
    if constexpr (OP == ArithOp::Add) return wadd(a, b);
    else if constexpr (OP == ArithOp::Sub) return wsub(a, b);
    else if constexpr (OP == ArithOp::Mul) return wmul(a, b);
    else return imod(a, b);
}

// Calls f(std::integral_constant<ArithOp, OP>) for an integer operator.
template <class F>
inline void with_int_op(ArithOp op, F&& f) {
    // The operator becomes a type, so the switch runs once per call and a loop written inside f is
    // compiled separately for each operator, with no branch on op per lane. Since this function
    // returns void, f must too.
    switch (op) {
        case ArithOp::Add: return f(std::integral_constant<ArithOp, ArithOp::Add>{});
        case ArithOp::Sub: return f(std::integral_constant<ArithOp, ArithOp::Sub>{});
        case ArithOp::Mul: return f(std::integral_constant<ArithOp, ArithOp::Mul>{});
        case ArithOp::Mod: return f(std::integral_constant<ArithOp, ArithOp::Mod>{});
        default: div_on_ints();
    }
}

// Floating Mod keeps the dividend's sign as imod does, so fmod(-7, 3) is -1, but a zero divisor
// gives NaN where imod gives 0.
template <ArithOp OP>
inline double fop(double a, double b) {
    if constexpr (OP == ArithOp::Add) return a + b;
    else if constexpr (OP == ArithOp::Sub) return a - b;
    else if constexpr (OP == ArithOp::Mul) return a * b;
    else if constexpr (OP == ArithOp::Div) return a / b;
    else return std::fmod(a, b);
}

template <class F>
inline void with_float_op(ArithOp op, F&& f) {
    switch (op) {
        case ArithOp::Add: return f(std::integral_constant<ArithOp, ArithOp::Add>{});
        case ArithOp::Sub: return f(std::integral_constant<ArithOp, ArithOp::Sub>{});
        case ArithOp::Mul: return f(std::integral_constant<ArithOp, ArithOp::Mul>{});
        case ArithOp::Div: return f(std::integral_constant<ArithOp, ArithOp::Div>{});
        // Any value outside the four cases above runs as Mod, so an operator out of range has to
        // be refused earlier, as arith_kernel does.
        default: return f(std::integral_constant<ArithOp, ArithOp::Mod>{});
    }
}

// One pair of values through the same fop as the column loops, so a folded constant follows the
// same operation as lanes computed one by one.
double float_arith_op(ArithOp op, double a, double b) {
    double r = 0;
    with_float_op(op, [&](auto o) { r = fop<decltype(o)::value>(a, b); });
    return r;
}

// ---- leaf pairing ----------------------------------------------------------

// The one lane of a one-lane column as a leaf template (a constant, string
// constant or null leaf; lanes set by the caller).
Leaf broadcast_template(const Cell* one) {
    DV_ASSERT(one->lanes == 1);
    std::vector<Leaf> ls;
    // Asks for the lane spread over two lanes and keeps the first leaf only. Its offset and lane
    // count belong to that request, which is why each user of the template overwrites both.
    vector_leaves_broadcast(one, 2, ls);
    DV_ASSERT(!ls.empty());
    return ls[0];
}

// Gives the template the offset and lane count of each leaf in shape, so that leaf i of both
// operands covers the same lanes and the block loops can walk the two lists by one index.
void broadcast_like(const Leaf& tmpl, const std::vector<Leaf>& shape, std::vector<Leaf>& out) {
    out.clear();
    out.reserve(shape.size());
    for (const Leaf& s : shape) {
        Leaf l = tmpl;
        l.offset = s.offset;
        l.lanes = s.lanes;
        out.push_back(l);
    }
}

// Output lanes of a one-lane-broadcast column when the other side is empty too.
void cut_leaves(const Leaf& tmpl, uint64_t n, std::vector<Leaf>& out) {
    out.clear();
    // Cuts at multiples of BLOCK_LANES with the remainder last: n = 2 * BLOCK_LANES + 5 gives
    // three leaves, the third of 5 lanes. n = 0 gives none.
    for (uint64_t off = 0; off < n; off += BLOCK_LANES) {
        Leaf l = tmpl;
        l.offset = off;
        l.lanes = std::min<uint64_t>(BLOCK_LANES, n - off);
        out.push_back(l);
    }
}

}  // namespace

// The leaf that stands for a whole operand over n lanes: the column itself as
// one cell leaf, or the broadcast value of a one-lane column.
Leaf whole_operand_leaf(const Cell* c, uint64_t n) {
    // With n = 1 a one-lane column counts as full and is taken as it is; the broadcast is used
    // only when the lane really has to be repeated.
    if (c->lanes == n) return whole_column_leaf(c, n);
    Leaf t = broadcast_template(c);
    t.offset = 0;
    t.lanes = n;
    return t;
}

// Whether a whole-operand fold may run: a null result of more than one block
// cannot be a single null block.
bool whole_fold_allowed(const Cell* a, const Leaf& la, const Cell* b, const Leaf& lb, uint64_t n) {
    // Up to one block any fold result fits in a single block. Above that, a side that could make
    // the result null turns the whole fold down, and the callers go on leaf by leaf, emitting one
    // null block per leaf.
    if (n <= BLOCK_LANES) return true;
    return !(is_constant_with_nulls(a) || is_constant_with_nulls(b) || la.tag == LeafTag::Null ||
             lb.tag == LeafTag::Null);
}

// Splits both operands into leaf lists of equal length. Each operand must have n lanes or exactly
// one. Full operands are walked first, because a one-lane operand copies its leaf boundaries from
// the other side. Two full operands must already be cut at the same lanes: only the number of
// leaves is checked here, and the callers check the lanes of each pair.
void paired_leaves(const Cell* a, const Cell* b, uint64_t n, std::vector<Leaf>& la, std::vector<Leaf>& lb) {
    la.clear();
    lb.clear();
    if (n == 0) return;
    bool a_full = a->lanes == n, b_full = b->lanes == n;
    if (a_full) vector_leaves(a, la);
    if (b_full) vector_leaves(b, lb);
    if (!a_full) {
        DV_ASSERT(a->lanes == 1);
        Leaf t = broadcast_template(a);
        if (b_full) broadcast_like(t, lb, la);
        else cut_leaves(t, n, la);
    }
    // By now la is filled, either from a itself or by the broadcast above, so it can serve as the
    // shape for b.
    if (!b_full) {
        DV_ASSERT(b->lanes == 1);
        Leaf t = broadcast_template(b);
        broadcast_like(t, la, lb);
    }
    DV_ASSERT_EQ(la.size(), lb.size());
}

// The scalar counterpart of the integer loops, used to fold two constants. It stops on Div through
// with_int_op.
int64_t int_arith_op(ArithOp op, int64_t a, int64_t b) {
    int64_t r = 0;
    with_int_op(op, [&](auto o) { r = iop<decltype(o)::value>(a, b); });
    return r;
}

// The result kind when a temporal side takes part. Adding an Int works in either order and keeps
// the temporal kind; subtraction takes an Int only on the right. Two operands of the same temporal
// kind subtract to a plain Int, while two different temporal kinds, Int minus temporal, and Mul,
// Div or Mod give a Type error.
KernelResult<Kind> temporal_arith_kind(ArithOp op, Kind left, Kind right) {
    if (op == ArithOp::Add) {
        if (is_temporal(left) && right == Kind::Int) return left;
        if (left == Kind::Int && is_temporal(right)) return right;
    } else if (op == ArithOp::Sub) {
        if (is_temporal(left) && right == Kind::Int) return left;
        if (is_temporal(left) && right == left) return Kind::Int;
    }
    return fail(KernelError::type());
}

// ---- scalar loops ------------------------------------------------------------

namespace {

// Combines each lane base + code with the scalar s, which stands on the left when scalar_left is
// set. That matters for Sub and Mod, where the order of operands changes the result. Results are
// appended after what out already holds, so a caller that wants only this block clears out first,
// as run_scalar does.
template <class T>
void int_arith_scalar_impl(ArithOp op, std::span<const T> codes, int64_t base, int64_t s, bool scalar_left,
                           std::vector<int64_t>& out) {
    size_t start = out.size();
    size_t n = codes.size();
    out.resize(start + n);
    int64_t* o = out.data() + start;
    const T* c = codes.data();
    // The base is added as unsigned, so a negative base works by wrapping: base -5 with code 3
    // gives -2.
    uint64_t ub = uint64_t(base);
    with_int_op(op, [&](auto tag) {
        constexpr ArithOp OP = decltype(tag)::value;
        if constexpr (OP == ArithOp::Mod) {
            if (!scalar_left) {
                // The divisor is the same for all lanes, so the two special cases of imod are
                // settled once and the loop below can use % directly.
                if (s == 0 || s == -1) {
                    for (size_t i = 0; i < n; ++i) o[i] = 0;
                } else {
                    for (size_t i = 0; i < n; ++i) o[i] = int64_t(ub + uint64_t(c[i])) % s;
                }
            } else {
                // Here the lanes are the divisors, and each may be 0 or -1, so every one goes
                // through imod.
                for (size_t i = 0; i < n; ++i) o[i] = imod(s, int64_t(ub + uint64_t(c[i])));
            }
        } else if (!scalar_left) {
            for (size_t i = 0; i < n; ++i) o[i] = iop<OP>(int64_t(ub + uint64_t(c[i])), s);
        } else {
            for (size_t i = 0; i < n; ++i) o[i] = iop<OP>(s, int64_t(ub + uint64_t(c[i])));
        }
    });
}

// Fused loop over two code lists of one width; Add folds the bases first.
template <class T>
void int_arith_fused(ArithOp op, std::span<const T> a, int64_t base_a, std::span<const T> b, int64_t base_b,
                     std::vector<int64_t>& out) {
    // Unlike the scalar loops this overwrites out from its start, so out needs no clearing before
    // the call.
    size_t n = std::min(a.size(), b.size());
    out.resize(n);
    int64_t* o = out.data();
    const T* x = a.data();
    const T* y = b.data();
    uint64_t ua = uint64_t(base_a), ubb = uint64_t(base_b);
    with_int_op(op, [&](auto tag) {
        constexpr ArithOp OP = decltype(tag)::value;
        if constexpr (OP == ArithOp::Add) {
            // Wrapping addition can be regrouped freely, so the bases are added once: base 100
            // with code 7 plus base 20 with code 3 is 120 + 7 + 3 = 130. The other operators need
            // both lanes rebuilt before they are applied.
            uint64_t bb = ua + ubb;
            for (size_t i = 0; i < n; ++i) o[i] = int64_t(bb + uint64_t(x[i]) + uint64_t(y[i]));
        } else {
            for (size_t i = 0; i < n; ++i)
                o[i] = iop<OP>(int64_t(ua + uint64_t(x[i])), int64_t(ubb + uint64_t(y[i])));
        }
    });
}

// Hands f the code list that belongs to width w, as a span whose element type tells f the width at
// compile time. The codes come without their base, which f has to add from nw.base.
template <class F>
void with_narrow(const NarrowInts& nw, NarrowWidth w, F&& f) {
    switch (w) {
        case NarrowWidth::U8: return f(std::span<const uint8_t>(nw.codes8));
        case NarrowWidth::U16: return f(std::span<const uint16_t>(nw.codes16));
        case NarrowWidth::U32: return f(std::span<const uint32_t>(nw.codes32));
        default: return f(std::span<const int64_t>(nw.values64));
    }
}

}  // namespace

#define DV_DEFINE_SCALAR(name, T)                                                                          \
    void int_arith_scalar_##name(ArithOp op, std::span<const T> codes, int64_t base, int64_t s, bool scalar_left, \
                                 std::vector<int64_t>& out) {                                              \
        int_arith_scalar_impl<T>(op, codes, base, s, scalar_left, out);                                    \
    }
// One plain function per code width over the shared template; run_scalar picks among them.
DV_INT_ARITH_SCALAR_MEMBERS(DV_DEFINE_SCALAR)
#undef DV_DEFINE_SCALAR

namespace {

void run_scalar(ArithOp op, const NarrowInts& nw, NarrowWidth w, int64_t s, bool scalar_left, std::vector<int64_t>& out) {
    // The scalar loops append, and out is reused from leaf to leaf, so without this the previous
    // block's lanes would stay in front.
    out.clear();
    switch (w) {
        case NarrowWidth::U8: return int_arith_scalar_u8(op, nw.codes8, nw.base, s, scalar_left, out);
        case NarrowWidth::U16: return int_arith_scalar_u16(op, nw.codes16, nw.base, s, scalar_left, out);
        case NarrowWidth::U32: return int_arith_scalar_u32(op, nw.codes32, nw.base, s, scalar_left, out);
        default: return int_arith_scalar_i64(op, nw.values64, nw.base, s, scalar_left, out);
    }
}

// ---- folds ------------------------------------------------------------------

struct SeqForm {
    int64_t start;
    int64_t step;
};

// Recognises a sequence in either of its two forms: a Sequence leaf with its start in value, or a
// whole cell in Sequence encoding, whose child field is read as the start value.
std::optional<SeqForm> seq_form(const Leaf& l) {
    if (l.tag == LeafTag::Sequence) return SeqForm{int64_t(l.value), l.step};
    if (l.tag == LeafTag::Cell && l.cell()->encoding == uint8_t(Encoding::Sequence))
        return SeqForm{int64_t(l.cell()->child), int64_t(l.cell()->step)};
    return std::nullopt;
}

inline bool fits_i64(__int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

// The exact values of a sequence at lanes 0 and l - 1, when the sequence
// itself holds them without wrapping.
std::optional<std::pair<__int128, __int128>> seq_ends(SeqForm s, uint64_t l) {
    // l must be at least 1, since l - 1 would wrap for 0. The product of a 64-bit step and a
    // 64-bit count fits in 128 bits, so the end is exact. The lanes run straight from start to
    // end, so when both ends fit in 64 bits every lane between them does.
    __int128 a = s.start;
    __int128 e = a + __int128(s.step) * __int128(l - 1);
    if (!fits_i64(e)) return std::nullopt;
    return std::pair{a, e};
}

// A sequence over l lanes from exact end values, or empty when a lane would
// leave the signed 64-bit range (the block path then wraps lane by lane).
CellRef seq_from_ends(__int128 a, __int128 e, uint64_t l) {
    if (!fits_i64(a) || !fits_i64(e)) return {};
    int64_t step = 0;
    if (l > 1) {
        // The division is exact, because the ends lie l - 1 equal steps apart: 10, 13, ..., 22
        // over 5 lanes times -2 has the ends -20 and -44, and -24 / 4 gives the step -6.
        __int128 d = (e - a) / __int128(l - 1);
        // Two ends that fit can still lie too far apart for a 64-bit step: over 2 lanes, INT64_MIN
        // to INT64_MAX needs a step of 2^64 - 1.
        if (!fits_i64(d)) return {};
        step = int64_t(d);
    }
    return int_sequence_vector(int64_t(a), step, l);
}

}  // namespace

// Tries to compute l lanes without decoding any. An empty result means that no closed form applies
// and the caller must compute the lanes; it is not an error. Nulls are tested first, so an
// all-null side wins over any operator or value on the other side. The block returned is of kind
// Int, and int_arith_column sets the final kind.
CellRef int_arith_fold(ArithOp op, const Leaf& left, const Leaf& right, uint64_t l) {
    if (left.tag == LeafTag::Null || right.tag == LeafTag::Null) return null_block(Kind::Int, l);
    LeafConstState sl = leaf_const_state(left), sr = leaf_const_state(right);
    if (sl.is_all_null() || sr.is_all_null()) return null_block(Kind::Int, l);
    if (sl.is_constant() && sr.is_constant())
        return int_constant_vector(int_arith_op(op, int64_t(sl.word), int64_t(sr.word)), l);
    // Mod of a sequence does not stay linear, so apart from the null and constant cases above it
    // is left to the lane loops.
    if (op != ArithOp::Add && op != ArithOp::Sub && op != ArithOp::Mul) return {};
    auto ql = seq_form(left), qr = seq_form(right);
    // Each result lane is linear in the lane index, so exact end values that
    // fit mean every lane fits.
    if (ql && qr && op != ArithOp::Mul) {
        auto el = seq_ends(*ql, l), er = seq_ends(*qr, l);
        if (!el || !er) return {};
        if (op == ArithOp::Add) return seq_from_ends(el->first + er->first, el->second + er->second, l);
        return seq_from_ends(el->first - er->first, el->second - er->second, l);
    }
    if (ql && sr.is_constant()) {
        auto e = seq_ends(*ql, l);
        if (!e) return {};
        __int128 c = int64_t(sr.word);
        switch (op) {
            case ArithOp::Add: return seq_from_ends(e->first + c, e->second + c, l);
            case ArithOp::Sub: return seq_from_ends(e->first - c, e->second - c, l);
            default: return seq_from_ends(e->first * c, e->second * c, l);
        }
    }
    // The constant is on the left, so Sub reverses the direction: 100 minus 0, 2, 4 has the ends
    // 100 and 96 and becomes a sequence of step -2.
    if (sl.is_constant() && qr) {
        auto e = seq_ends(*qr, l);
        if (!e) return {};
        __int128 c = int64_t(sl.word);
        switch (op) {
            case ArithOp::Add: return seq_from_ends(c + e->first, c + e->second, l);
            case ArithOp::Sub: return seq_from_ends(c - e->first, c - e->second, l);
            default: return seq_from_ends(c * e->first, c * e->second, l);
        }
    }
    return {};
}

namespace {

// The integer path builds its blocks as Int, so only temporal results need their kind changed.
CellRef retag(CellRef c, Kind k) { return k == Kind::Int ? c : set_cell_kind(std::move(c), k); }

MaskIn mask_in(const std::vector<uint8_t>& m, bool use) { return use ? MaskIn(m) : NO_MASK; }

}  // namespace

// Integer arithmetic over n lanes, also used for temporal columns on their stored integers, with k
// as the result kind. It first tries one fold over the whole operands, then pairs the leaves and
// tries a fold for each pair, and only then decodes. A column folded as a whole therefore never
// has its leaves listed.
CellRef int_arith_column(ArithOp op, const CellRef& left, const CellRef& right, uint64_t n, Kind k) {
    if (n == 0) return cell_new_ref(k, Encoding::Plain, 0);
    {
        Leaf wl = whole_operand_leaf(left.get(), n), wr = whole_operand_leaf(right.get(), n);
        if (whole_fold_allowed(left.get(), wl, right.get(), wr, n))
            if (CellRef c = int_arith_fold(op, wl, wr, n)) return retag(std::move(c), k);
    }
    std::vector<Leaf> la, lb;
    paired_leaves(left.get(), right.get(), n, la, lb);
    ChunkList list(k);
    // These buffers live across iterations to reuse their memory. mask is meaningful only in an
    // iteration that sets use_mask, and otherwise may still hold an earlier block's bits.
    NarrowInts na, nb;
    std::vector<uint8_t> ma, mb, mask(MASK_BYTES);
    std::vector<int64_t> out, wa, wb;
    for (size_t i = 0; i < la.size(); ++i) {
        const Leaf& a = la[i];
        const Leaf& b = lb[i];
        uint64_t l = a.lanes;
        DV_ASSERT_EQ(l, b.lanes);
        if (CellRef c = int_arith_fold(op, a, b, l)) {
            chunks_push_cell(list, retag(std::move(c), k));
            continue;
        }
        LeafConstState sa = leaf_const_state(a), sb = leaf_const_state(b);
        bool use_mask = false;
        // With one constant side only the other side is decoded, so the nulls of the result are
        // that side's alone. Null lanes are computed like the rest and hidden by the mask, which
        // is one more reason why the loops must be defined for any lane value.
        if (sb.is_constant()) {
            auto [w, nulls] = leaf_into_int_narrow(a, l, na, ma);
            run_scalar(op, na, w, int64_t(sb.word), false, out);
            if (nulls) mask = ma, use_mask = true;
        } else if (sa.is_constant()) {
            auto [w, nulls] = leaf_into_int_narrow(b, l, nb, mb);
            run_scalar(op, nb, w, int64_t(sa.word), true, out);
            if (nulls) mask = mb, use_mask = true;
        } else {
            auto [wa_, na_nulls] = leaf_into_int_narrow(a, l, na, ma);
            auto [wb_, nb_nulls] = leaf_into_int_narrow(b, l, nb, mb);
            if (wa_ == wb_) {
                with_narrow(na, wa_, [&](auto ca) {
                    using S = decltype(ca);
                    with_narrow(nb, wb_, [&](auto cb) {
                        // The two nested dispatches instantiate every pair of widths, and this
                        // test keeps only the equal ones, because int_arith_fused takes one
                        // element type. The widths were compared at run time above, so the pair
                        // that runs is one that has a loop.
                        if constexpr (std::is_same_v<S, decltype(cb)>) int_arith_fused(op, ca, na.base, cb, nb.base, out);
                    });
                });
            } else {
                // Codes of different widths are brought to 64 bits first and then go through the
                // same fused loop, with 0 for both bases.
                narrow_ints_widen(na, wa_, wa);
                narrow_ints_widen(nb, wb_, wb);
                int_arith_fused<int64_t>(op, wa, 0, wb, 0, out);
            }
            if (na_nulls && nb_nulls) {
                // A lane is valid only when both sides are, so the mask bytes are combined with
                // AND.
                for (size_t j = 0; j < MASK_BYTES; ++j) mask[j] = ma[j] & mb[j];
                use_mask = true;
            } else if (na_nulls) {
                mask = ma, use_mask = true;
            } else if (nb_nulls) {
                mask = mb, use_mask = true;
            }
        }
        DV_ASSERT_EQ(out.size(), l);
        chunks_push_cell(list, retag(int_chain_block(out, mask_in(mask, use_mask)), k));
    }
    return chunks_finish(std::move(list));
}

namespace {

// Takes any mix of Int and Float operands and always produces Float. Only null and constant
// operands fold here; sequences are decoded and computed lane by lane.
CellRef float_arith_column(ArithOp op, const CellRef& left, const CellRef& right, uint64_t n) {
    if (n == 0) return cell_new_ref(Kind::Float, Encoding::Plain, 0);
    Leaf wl = whole_operand_leaf(left.get(), n), wr = whole_operand_leaf(right.get(), n);
    if (whole_fold_allowed(left.get(), wl, right.get(), wr, n)) {
        LeafConstStateF64 sl = leaf_const_state_f64(wl);
        LeafConstStateF64 sr = leaf_const_state_f64(wr);
        if (sl.is_all_null() || sr.is_all_null()) return null_block(Kind::Float, n);
        if (sl.is_constant() && sr.is_constant()) return float_constant_vector(n, float_arith_op(op, sl.value, sr.value));
    }
    const bool lf = left->kind == uint8_t(Kind::Float), rf = right->kind == uint8_t(Kind::Float);
    std::vector<Leaf> la, lb;
    paired_leaves(left.get(), right.get(), n, la, lb);
    ChunkList list(Kind::Float);
    std::vector<double> va, vb, out;
    std::vector<int64_t> ia;
    std::vector<uint8_t> ma, mb, mask(MASK_BYTES);
    // Brings either kind of leaf to f64 and returns whether it has nulls. Int lanes pass through
    // ia, which both sides can share because its values are copied into v before the next call.
    // Integers beyond 2^53 in magnitude may be rounded by the conversion.
    auto decode = [&](const Leaf& leaf, bool is_float, std::vector<double>& v, std::vector<uint8_t>& m) {
        if (is_float) return leaf_into_float(leaf, leaf.lanes, v, m);
        bool nulls = leaf_into_int(leaf, leaf.lanes, ia, m);
        v.resize(ia.size());
        for (size_t j = 0; j < ia.size(); ++j) v[j] = double(ia[j]);
        return nulls;
    };
    for (size_t i = 0; i < la.size(); ++i) {
        const Leaf& a = la[i];
        const Leaf& b = lb[i];
        uint64_t l = a.lanes;
        DV_ASSERT_EQ(l, b.lanes);
        LeafConstStateF64 sa = leaf_const_state_f64(a), sb = leaf_const_state_f64(b);
        // Tested before the constants, as in the whole-column fold, so a null operand gives a null
        // block whatever the other side holds.
        if (sa.is_all_null() || sb.is_all_null()) {
            chunks_push_cell(list, null_block(Kind::Float, l));
            continue;
        }
        if (sa.is_constant() && sb.is_constant()) {
            chunks_push_cell(list, float_constant_vector(l, float_arith_op(op, sa.value, sb.value)));
            continue;
        }
        bool an = decode(a, lf, va, ma);
        bool bn = decode(b, rf, vb, mb);
        size_t m = std::min(va.size(), vb.size());
        out.resize(m);
        with_float_op(op, [&](auto tag) {
            constexpr ArithOp OP = decltype(tag)::value;
            for (size_t j = 0; j < m; ++j) out[j] = fop<OP>(va[j], vb[j]);
        });
        const uint8_t* mp = nullptr;
        if (an || bn) {
            for (size_t j = 0; j < MASK_BYTES; ++j) mask[j] = ma[j] & mb[j];
            mp = mask.data();
        }
        chunks_push_f64(list, out, mp);
    }
    return chunks_finish(std::move(list));
}

}  // namespace

// Entry point, which settles chunk alignment, then lengths, then kinds. Lengths must match unless
// one side has a single lane, which is repeated: 1 lane against 0 gives 0 lanes. Because lengths
// come first, operands wrong in both length and kind report a shape error.
KernelResult<CellRef> arith_kernel(ArithOp op, const CellRef& left, const CellRef& right) {
    // When align_chunks returns a new pair the kernel starts again on it, so the code below runs
    // only on operands that needed no realignment, as paired_leaves requires.
    if (auto pair = align_chunks(left, right)) return arith_kernel(op, pair->first, pair->second);
    uint64_t nl = left->lanes, nr = right->lanes, n;
    if (nl == nr) n = nl;
    else if (nl == 1) n = nr;
    else if (nr == 1) n = nl;
    else return fail(KernelError::shape());
    Kind kl = kind_from_byte(left->kind), kr = kind_from_byte(right->kind);
    // Relies on Mod being the last enumerator of ArithOp, and has to come before the dispatch,
    // where with_float_op would run an unknown value as Mod.
    if (uint8_t(op) > uint8_t(ArithOp::Mod)) return fail(KernelError::type());
    auto numeric = [](Kind k) { return k == Kind::Int || k == Kind::Float; };
    // Int with Int stays integer except under Div, which goes on to the floating path, so 7 / 2 is
    // 3.5 and 1 / 0 is infinity.
    if (kl == Kind::Int && kr == Kind::Int && op != ArithOp::Div) return int_arith_column(op, left, right, n, Kind::Int);
    if (numeric(kl) && numeric(kr)) return float_arith_column(op, left, right, n);
    if (is_temporal(kl) || is_temporal(kr)) {
        // DV_TRY returns the Type error to the caller when the operator and kinds do not go
        // together, for instance a temporal column with a Float one.
        Kind k = DV_TRY(temporal_arith_kind(op, kl, kr));
        return int_arith_column(op, left, right, n, k);
    }
    return fail(KernelError::type());
}

}  // namespace dravik
