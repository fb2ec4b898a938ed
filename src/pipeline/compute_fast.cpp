// The block evaluator's fast paths per instruction (see compute.h; fill_null,
// membership, strings and recoding are in compute_fast_text.cpp): each reads
// its operands' decoded lanes in place, keeps constants, sequences and codes
// compact where the operation allows, reaches the generated kernel families
// for the common flat forms, and answers none wherever the general path must
// decide. Every answer equals the general path's, value, validity and kind.
// The kernel loops here are written to vectorise; the vectoriser's cheapest
// cost model (the default at -O2) leaves loops of run-time length scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "encode/encode.h"
#include "kernels/temporal_parts.h"
#include "mask.h"
#include "pipeline/compute.h"
#include "pipeline/compute_detail.h"
#include "pipeline/compute_fast_detail.h"
#include "pipeline/dictops.h"
#include "pipeline/gen/kernels.h"
#include "runtime/stop.h"
#include "strviews/kernels.h"
#include "temporal/temporal.h"

namespace dravik {

using namespace detail;

// ---- arithmetic ----

std::optional<Vector> arith_fast(ArithOp op, const Vector& l, const Vector& r, uint64_t n) {
    // The two kinds pick one of two routes: the integer route serves Int pairs and temporal
    // arithmetic, and the other works in double. Int divided by Int takes the double route, so its
    // answer has kind Float even when the division leaves no remainder.
    const Kind kl = l.kind, kr = r.kind;
    auto numeric = [](Kind k) { return k == Kind::Int || k == Kind::Float; };
    bool int_route = false, seq_shortcuts = false;
    Kind out_kind = Kind::Int;
    if (kl == Kind::Int && kr == Kind::Int && op != ArithOp::Div) {
        // Only a pair of Ints may use the sequence shortcuts below: they label their answers
        // Kind::Int, which would lose the kind of a shifted temporal.
        int_route = seq_shortcuts = true;
    } else if (numeric(kl) && numeric(kr)) {
        out_kind = Kind::Float;
    } else if (op == ArithOp::Add && kl == Kind::Int && is_temporal(kr)) {
        // Addition is the only operation allowed with the Int on the left. Int minus a temporal
        // matches no branch and is declined.
        int_route = true, out_kind = kr;
    } else if ((op == ArithOp::Add || op == ArithOp::Sub) && is_temporal(kl) && kr == Kind::Int) {
        int_route = true, out_kind = kl;
    } else if (op == ArithOp::Sub && is_temporal(kl) && kl == kr) {
        // The difference of two temporals is a plain Int, and only within one kind: subtracting a
        // Date from a Timestamp is declined, since the two values do not count in the same unit.
        int_route = true, out_kind = Kind::Int;
    } else {
        return std::nullopt;
    }

    if (int_route) {
        auto fl = flat_int_of(l), fr = flat_int_of(r);
        if (!fl || !fr) return std::nullopt;
        const auto* cl = std::get_if<FlatInt::Const>(&fl->v);
        const auto* cr = std::get_if<FlatInt::Const>(&fr->v);
        // The sum or difference of two sequences, and a sequence combined with a constant, are
        // again sequences, so only a start and a step are computed and no lane is written.
        // Remainders do not keep a fixed step, which is why Mod is left out.
        if (seq_shortcuts && op != ArithOp::Mod) {
            const auto* sl = std::get_if<FlatInt::Seq>(&fl->v);
            const auto* sr = std::get_if<FlatInt::Seq>(&fr->v);
            // The product of two sequences grows with the square of the row, so Mul goes on to the
            // kernels. For Add, (start 10, step 2) and (start 1, step 3) give (11, 5): row 4 is 18
            // + 13 = 31, which equals 11 + 5 * 4.
            if (sl && sr && op != ArithOp::Mul) {
                if (op == ArithOp::Add) return run_vector(wadd(sl->start, sr->start), wadd(sl->step, sr->step), n, Kind::Int);
                return run_vector(wsub(sl->start, sr->start), wsub(sl->step, sr->step), n, Kind::Int);
            }
            // A null constant has no value to fold into start and step. It falls through to the
            // kernels, whose answer takes its validity from both operands.
            if (sl && cr && cr->present) {
                const int64_t c = cr->value;
                if (op == ArithOp::Add) return run_vector(wadd(sl->start, c), sl->step, n, Kind::Int);
                if (op == ArithOp::Sub) return run_vector(wsub(sl->start, c), sl->step, n, Kind::Int);
                // Only Mul is left here. c * (start + step * i) equals c * start + (c * step) * i
                // modulo 2^64, so scaling both fields agrees with multiplying each row and
                // wrapping.
                return run_vector(wmul(c, sl->start), wmul(c, sl->step), n, Kind::Int);
            }
            if (sr && cl && cl->present) {
                const int64_t c = cl->value;
                if (op == ArithOp::Add) return run_vector(wadd(c, sr->start), sr->step, n, Kind::Int);
                // With the constant on the left the step changes sign: 100 minus the sequence 10,
                // 13, 16 gives 90, 87, 84, that is start 90 and step -3.
                if (op == ArithOp::Sub) return run_vector(wsub(c, sr->start), wneg(sr->step), n, Kind::Int);
                return run_vector(wmul(c, sr->start), wmul(c, sr->step), n, Kind::Int);
            }
        }
        if (cl && cr) {
            // Null is settled before the scalar operation runs, so the value field of an absent
            // constant is never used as an operand, for instance as the divisor of Mod.
            if (!cl->present || !cr->present) return const_vector(out_kind, n, ConstValue::null());
            return const_vector(out_kind, n, ConstValue::int_(arith_int_scalar(op, cl->value, cr->value)));
        }
        I64Result values = arith_int_dispatch(op, *fl, *fr, n);
        // The kernels may answer none for a pair of forms, and the row loop then takes over. Its
        // result is dereferenced without another test, so it has to cover each pair of forms that
        // gets this far.
        if (!values) values = arith_int_rows(op, *fl, *fr, n);
        return i64_vector(std::move(*values), binary_validity(l, r, n), out_kind);
    }

    // Either side may still be Int here. Its rows are widened to double as they are read, by the
    // generic flat_row_f64.
    auto fl = flat_num_of(l), fr = flat_num_of(r);
    if (!fl || !fr) return std::nullopt;
    const auto* cl = std::get_if<FlatNum::ConstF64>(&fl->v);
    const auto* cr = std::get_if<FlatNum::ConstF64>(&fr->v);
    // Both constants are folded once into a constant answer, with null again tested before the
    // values are read.
    if (cl && cr) {
        if (!cl->present || !cr->present) return const_vector(Kind::Float, n, ConstValue::null());
        return const_vector(Kind::Float, n, ConstValue::float_(arith_float_scalar(op, cl->value, cr->value)));
    }
    F64Result values = arith_float_dispatch(op, *fl, *fr, n);
    if (!values) {
        // Visiting both forms once outside the loop fixes the row readers for all n rows. Rows
        // under a null are computed too, an absent constant reading as 0.0, and the validity
        // attached at the end hides them.
        std::vector<double> out(n);
        std::visit(
            [&](const auto& a, const auto& b) {
                for (uint64_t i = 0; i < n; ++i) out[i] = arith_float_scalar(op, flat_row_f64(a, i), flat_row_f64(b, i));
            },
            fl->v, fr->v);
        values = std::move(out);
    }
    return f64_vector(std::move(*values), binary_validity(l, r, n));
}

namespace {

// The three-lane form of arith_fused_fast: x op1 y over plain lanes feeding
// the outer step with plain lanes, no operand with nulls. An Int inner step
// (Add, Sub or Mul of two Int operands) feeds an Int outer step when the
// other operand is Int and op2 is Add, Sub or Mul, else a Float one (other
// Int or Float, op2 Add to Div); a Float inner step needs every operand
// Float. Other shapes run the two instructions apart. `form` makes the lane
// operand of a vector's plain values (data, length), or none when they are
// too short; `m` is the number of results.
template <class Form>
std::optional<Vector> three_lanes_fused(ArithOp op1, const Vector& a, const Vector& b, ArithOp op2, bool inner_on_left,
                                        const Vector& other, uint64_t m, const Form& form) {
    // The fused kernels return values only and the answer is built without validity, so an operand
    // carrying a mask cannot come this way. The test on op2 relies on the enumerators running Add,
    // Sub, Mul, Div before the others.
    if (a.validity || b.validity || other.validity || op2 > ArithOp::Div) return std::nullopt;
    auto ints = [&](const Vector& v) {
        const auto* l = v.kind == Kind::Int ? v.lanes.as<L::I64>() : nullptr;
        // The decltype yields an empty optional of the very type `form` returns, so one lambda
        // serves both WholeForm and KeptForm. Its argument is not evaluated, so a null `l` is not
        // followed there.
        return l ? form(l->values.data(), l->values.size()) : decltype(form(l->values.data(), 0)){};
    };
    auto floats = [&](const Vector& v) {
        const auto* l = v.kind == Kind::Float ? v.lanes.as<L::F64>() : nullptr;
        return l ? form(l->values.data(), l->values.size()) : decltype(form(l->values.data(), 0)){};
    };
    const uint8_t o1 = uint8_t(op1), o2 = uint8_t(op2);
    if (const auto x = ints(a), y = ints(b); x && y) {
        // Int divided by Int is double arithmetic in arith_fast, while the inner step is computed
        // here in Int. The pair is therefore declined instead of giving a truncated quotient.
        if (op1 > ArithOp::Mul) return std::nullopt;
        if (const auto z = ints(other)) {
            // An outer Add, Sub or Mul stays in Int. An outer Div over three Int operands goes to
            // the float kernel below, matching the Float kind that arith_fast gives to an Int
            // division.
            if (op2 <= ArithOp::Mul) {
                I64Result v = arith_int_fused_lanes(o1, o2, inner_on_left, *x, *y, *z, m);
                // A kernel without an answer is not an error: none sends the caller back to
                // running the two steps one after the other.
                if (!v) return std::nullopt;
                return i64_vector(std::move(*v), std::nullopt, Kind::Int);
            }
            F64Result v = arith_float_fused_lanes(o1, o2, inner_on_left, *x, *y, *z, m);
            if (!v) return std::nullopt;
            return f64_vector(std::move(*v), std::nullopt);
        }
        if (const auto z = floats(other)) {
            F64Result v = arith_float_fused_lanes(o1, o2, inner_on_left, *x, *y, *z, m);
            if (!v) return std::nullopt;
            return f64_vector(std::move(*v), std::nullopt);
        }
        return std::nullopt;
    }
    // An inner pair of one Int and one Float also arrives here, and it is declined because
    // `floats` gives nothing for the Int operand.
    const auto x = floats(a), y = floats(b), z = floats(other);
    if (!x || !y || !z) return std::nullopt;
    F64Result v = arith_float_fused_lanes(o1, o2, inner_on_left, *x, *y, *z, m);
    if (!v) return std::nullopt;
    return f64_vector(std::move(*v), std::nullopt);
}

// The lane operand of a vector's plain values: all of them, or the chosen
// rows of a vector of at least n values.
struct WholeForm {
    // No length is tested here, unlike in KeptForm. It travels with the pointer to the kernel,
    // which may still answer none.
    std::optional<I64Lanes> operator()(const int64_t* d, uint64_t len) const { return I64Lanes{d, len}; }
    std::optional<F64Lanes> operator()(const double* d, uint64_t len) const { return F64Lanes{d, len}; }
};
// The selected operand carries the data pointer, the rows and their count, but not the length of
// the data. That length must be checked here, and together with the bound on the highest row in
// arith_fused_kept it keeps each read inside the values. The selection is only viewed, so its rows
// must outlive the kernel call.
struct KeptForm {
    Selection sel;
    uint64_t n;
    std::optional<SelI64Lanes> operator()(const int64_t* d, uint64_t len) const {
        if (len < n) return std::nullopt;
        return SelI64Lanes{d, sel.data(), sel.size()};
    }
    std::optional<SelF64Lanes> operator()(const double* d, uint64_t len) const {
        if (len < n) return std::nullopt;
        return SelF64Lanes{d, sel.data(), sel.size()};
    }
};

}  // namespace

std::optional<Vector> arith_fused_fast(ArithOp op1, const Vector& a, const Vector& b, ArithOp op2, bool inner_on_left,
                                       const Vector& other, uint64_t n) {
    const auto* ka = a.lanes.as<L::Const>();
    const auto* kb = b.lanes.as<L::Const>();
    // The number of constants in the inner step picks the path. With none, all three operands are
    // lanes; with two, the inner step is itself a constant and is not fused.
    if (!ka && !kb) return three_lanes_fused(op1, a, b, op2, inner_on_left, other, n, WholeForm{});
    if (ka && kb) return std::nullopt;
    // Exactly one inner operand is constant from here on. Its side is remembered because Sub and
    // Div depend on the order: 10 - x is not x - 10.
    const bool const_on_left = ka != nullptr;
    const Vector& lanes = const_on_left ? b : a;
    const ConstValue& c = const_on_left ? ka->value : kb->value;
    // This form is stricter than the three-lane one: all three operands must share one kind, so an
    // Int inner step with a Float outer operand is declined. As before, no operand may carry a
    // mask.
    if (a.validity || b.validity || other.validity || a.kind != b.kind || a.kind != other.kind) return std::nullopt;
    if (a.kind == Kind::Int) {
        const auto* x = lanes.lanes.as<L::I64>();
        const auto* y = other.lanes.as<L::I64>();
        // The tag test also turns away a null constant, whose c.i would mean nothing. Div is
        // excluded for both steps because it would leave Int arithmetic.
        if (!x || !y || c.tag != ConstValue::Tag::Int || op1 > ArithOp::Mul || op2 > ArithOp::Mul) return std::nullopt;
        I64Result v = arith_int_fused(uint8_t(op1), c.i, const_on_left, uint8_t(op2), inner_on_left,
                                      I64Lanes{x->values.data(), x->values.size()},
                                      I64Lanes{y->values.data(), y->values.size()}, n);
        if (!v) return std::nullopt;
        return i64_vector(std::move(*v), std::nullopt, Kind::Int);
    }
    if (a.kind == Kind::Float) {
        const auto* x = lanes.lanes.as<L::F64>();
        const auto* y = other.lanes.as<L::F64>();
        // In Float kind Div is allowed in both steps, so only the operations after it in the
        // enumeration are declined.
        if (!x || !y || c.tag != ConstValue::Tag::Float || op1 > ArithOp::Div || op2 > ArithOp::Div) return std::nullopt;
        F64Result v = arith_float_fused(uint8_t(op1), c.f, const_on_left, uint8_t(op2), inner_on_left,
                                        F64Lanes{x->values.data(), x->values.size()},
                                        F64Lanes{y->values.data(), y->values.size()}, n);
        if (!v) return std::nullopt;
        return f64_vector(std::move(*v), std::nullopt);
    }
    return std::nullopt;
}

std::optional<Vector> arith_fused_kept(ArithOp op1, const Vector& a, const Vector& b, ArithOp op2, bool inner_on_left,
                                       const Vector& other, uint64_t n, Selection sel, bool ascending) {
    // The empty test has to come first, since back() on an empty selection is undefined. Constants
    // are declined because KeptForm reads only plain lanes.
    if (sel.empty() || a.lanes.as<L::Const>() || b.lanes.as<L::Const>()) return std::nullopt;
    // The highest chosen row must lie below n. An ascending selection has it at the end; any other
    // is scanned. `ascending` is a promise by the caller: if it were wrong, a large row in the
    // middle would escape this test.
    if ((ascending ? sel.back() : selection_top(sel.data(), sel.size())) >= n) return std::nullopt;
    // The answer has one lane for each chosen row, in selection order. With the selection 2, 5,
    // lane 0 comes from row 2 and lane 1 from row 5.
    return three_lanes_fused(op1, a, b, op2, inner_on_left, other, sel.size(), KeptForm{sel, n});
}

// ---- arithmetic on packed codes ----

bool packed_arith_cell(const Cell* c, uint64_t n) {
    // The cell must hold exactly n lanes, not merely enough of them, and a block never exceeds
    // BLOCK_LANES. The header length is tested here because the width is read out of the payload
    // right after.
    if (c->enc() != Encoding::For || c->kind != uint8_t(Kind::Int) || c->lanes != n || n == 0 || n > BLOCK_LANES ||
        c->payload_len < FOR_HEADER)
        return false;
    // The byte at offset 8 is the code width. The range decoder writes 32-bit codes, so a width
    // above 32 would not fit, and a width of 0 is left to other routes.
    const uint32_t w = c->payload[8];
    return w >= 1 && w <= 32;
}

namespace {

// The sides of the packed arithmetic, each read one chunk of up to CHUNK
// lanes at a time: `load` prepares the chunk at lane i, `get` reads its lane
// j. Packed codes come through the width's range decoder (the AVX2 one where
// the host runs it), one call per chunk into a buffer that stays in the
// first-level cache; the stream's last chunk, which the step may not read in
// place, goes through a zero-padded copy of the bytes left, or read_bits lane
// by lane where a lane lies past the buffer.
constexpr uint64_t PACKED_CHUNK = 256;
static_assert(PACKED_CHUNK % 32 == 0, "a short last step is decoded whole into the chunk buffer");
// Borrows the code bytes of a cell, which must stay alive while the side is in use. The object
// holds its whole chunk buffer, so it is built in place instead of being copied around.
struct PackedCodes {
    const uint8_t* codes;
    uint64_t codes_len;
    uint64_t base;
    UnpackRange32 range;
    alignas(32) uint32_t c[PACKED_CHUNK];  // written by each load before it is read
    PackedCodes(const ForView& h) : codes(h.codes), codes_len(h.codes_len), base(h.base), range(unpack_range32(h.width)) {}
    // Decodes k codes starting at lane i into the front of the buffer. Lanes from k on keep
    // whatever the previous chunk left there, so `get` may only be asked for j below k.
    void load(uint64_t i, uint64_t k, uint64_t) { range(codes, codes_len, i, k, c); }
    // The addition is done in uint64_t, so it wraps without undefined behaviour and a negative
    // base works: base -5 is held as 2^64 - 5, and with code 7 the sum wraps to 2.
    int64_t get(uint64_t j) const { return int64_t(base + c[j]); }
};
// Plain values need no buffer: `load` only moves a pointer, which is null until the first call.
// packed_side has checked that at least n values exist, so each chunk stays in range.
struct PlainValues {
    const int64_t* data;
    const int64_t* at = nullptr;
    void load(uint64_t i, uint64_t, uint64_t) { at = data + i; }
    int64_t get(uint64_t j) const { return at[j]; }
};
// A constant has nothing to prepare. The empty `load` lets it stand in the same loops as the other
// two sides.
struct ConstValueSide {
    int64_t value;
    void load(uint64_t, uint64_t, uint64_t) {}
    int64_t get(uint64_t) const { return value; }
};
using PackedSide = std::variant<PackedCodes, PlainValues, ConstValueSide>;

// The side in place (a packed side carries its chunk buffer); false when it
// does not fit.
bool packed_side(const PackedArithSide& s, uint64_t n, std::optional<PackedSide>& out) {
    // A packed cell takes precedence over `vec`. The same function therefore validates the side
    // and chooses its reader, and packed_side_validity later relies on one of the two pointers
    // having passed here.
    if (s.packed) {
        if (!packed_arith_cell(s.packed, n)) return false;
        out.emplace(std::in_place_type<PackedCodes>, for_view(s.packed));
        return true;
    }
    // Temporal vectors are declined even though their values are integers, because the packed
    // routes label their answers Kind::Int.
    if (!s.vec || s.vec->kind != Kind::Int) return false;
    if (const auto* x = s.vec->lanes.as<L::I64>()) {
        // More than n values are acceptable, since only the first n are read; fewer would send the
        // loop past the end.
        if (x->values.size() < n) return false;
        out.emplace(std::in_place_type<PlainValues>, x->values.data());
        return true;
    }
    const ConstValue* c = const_of(*s.vec);
    // The null constant fails this tag test, so a ConstValueSide always holds a real value.
    if (!c || c->tag != ConstValue::Tag::Int) return false;
    out.emplace(std::in_place_type<ConstValueSide>, c->i);
    return true;
}

// The validity of one side as the decoded vector would carry it.
Validity packed_side_validity(const PackedArithSide& s) {
    if (s.packed) {
        // A cell without a mask has no nulls and gives no validity. Otherwise the mask is expanded
        // to one byte per lane, the shape a decoded vector carries.
        const uint8_t* m = block_mask(s.packed);
        if (!m) return std::nullopt;
        return mask_lane_bytes(s.packed->lanes, m);
    }
    return s.vec->validity;
}

// Add, Sub and Mul: the operations the packed arithmetic runs, each wrapping.
bool wrapping_op(ArithOp op) { return op == ArithOp::Add || op == ArithOp::Sub || op == ArithOp::Mul; }

// f.template operator()<Op>() for the wrapping op at hand.
template <class F>
[[gnu::always_inline]] inline void with_wrapping_op(ArithOp op, F&& f) {
    // The operation becomes a template argument here, so the lane loops do not test it again. Any
    // value other than Add and Sub runs as Mul, which is why the entry points check wrapping_op
    // first.
    if (op == ArithOp::Add) f.template operator()<ArithOp::Add>();
    else if (op == ArithOp::Sub) f.template operator()<ArithOp::Sub>();
    else f.template operator()<ArithOp::Mul>();
}

// One wrapping Add, Sub or Mul.
template <ArithOp Op>
[[gnu::always_inline]] inline int64_t packed_apply(int64_t p, int64_t q) {
    if constexpr (Op == ArithOp::Add) return wadd(p, q);
    else if constexpr (Op == ArithOp::Sub) return wsub(p, q);
    else return wmul(p, q);
}

// The side of a step with a constant operand that feeds the packed
// arithmetic: each chunk of the inner side (packed codes or plain values)
// taken through `inner op c` (or `c op inner`) as it is loaded, in the order
// of operations the two steps apart give.
template <class S>
struct ScaledSide {
    // The inner side is borrowed: it must outlive this object, and its own chunk state is
    // overwritten by each `load`.
    S* inner;
    ArithOp op;
    int64_t c;
    bool const_on_left;
    alignas(32) int64_t v[PACKED_CHUNK];  // written by each load before it is read
    ScaledSide(S* s, ArithOp o, int64_t k, bool left) : inner(s), op(o), c(k), const_on_left(left) {}
    template <ArithOp Op>
    [[gnu::always_inline]] void each(uint64_t k) {
        // The restrict pointer promises that the output buffer does not overlap what the inner
        // side reads, which lets the loop vectorise. The side of the constant is tested once per
        // chunk instead of once per lane.
        int64_t* __restrict out = v;
        // Operand order matters for Sub: with c = 10 and inner lanes 3 and 4, a constant on the
        // left gives 7 and 6, and one on the right gives -7 and -6.
        if (const_on_left) for (uint64_t j = 0; j < k; ++j) out[j] = packed_apply<Op>(c, inner->get(j));
        else for (uint64_t j = 0; j < k; ++j) out[j] = packed_apply<Op>(inner->get(j), c);
    }
    [[gnu::always_inline]] void load(uint64_t i, uint64_t k, uint64_t n) {
        // The inner chunk must be loaded first, because `each` reads lanes 0 to k - 1 of it. The
        // results stay in `v` until the next `load`.
        inner->load(i, k, n);
        with_wrapping_op(op, [&]<ArithOp Op>() { each<Op>(k); });
    }
    int64_t get(uint64_t j) const { return v[j]; }
};

// The loop of one operation over one pair of sides, whole chunks apart from
// the last; compiled for the baseline and for AVX2.
template <ArithOp Op, class A, class B>
struct PackedArithBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(A* a, B* b, int64_t* o, uint64_t n) {
        // Both sides are loaded for the same i before any lane is read, so lane j means the same
        // row on each. With n = 600, full chunks start at 0 and 256, and the tail covers the 88
        // lanes from 512.
        uint64_t i = 0;
        for (; i + PACKED_CHUNK <= n; i += PACKED_CHUNK) {
            a->load(i, PACKED_CHUNK, n);
            b->load(i, PACKED_CHUNK, n);
            int64_t* __restrict out = o + i;
            // The lane count is a compile-time constant in this loop, unlike in the tail, so a
            // vectorised version needs no remainder handling.
            for (uint64_t j = 0; j < PACKED_CHUNK; ++j) out[j] = packed_apply<Op>(a->get(j), b->get(j));
        }
        if (i < n) {
            // k is below PACKED_CHUNK, so it fits the chunk buffers. When n is an exact multiple
            // of the chunk, the tail is skipped and no side is asked to load at position n.
            const uint64_t k = n - i;
            a->load(i, k, n);
            b->load(i, k, n);
            int64_t* __restrict out = o + i;
            for (uint64_t j = 0; j < k; ++j) out[j] = packed_apply<Op>(a->get(j), b->get(j));
        }
    }
};

template <ArithOp Op, class A, class B>
void packed_arith_loop(A& a, B& b, int64_t* o, uint64_t n) {
    using Fn = void (*)(A*, B*, int64_t*, uint64_t);
    // The table is indexed by the numeric value of the active instruction set, so its entries must
    // stay in the order of the Isa enumerators. Both clones run the same body and must give the
    // same lanes.
    static constexpr Fn copies[ISA_COUNT] = {
        &IsaClone<Isa::Base>::template run<PackedArithBody<Op, A, B>, A*, B*, int64_t*, uint64_t>,
        &IsaClone<Isa::Avx2>::template run<PackedArithBody<Op, A, B>, A*, B*, int64_t*, uint64_t>};
    copies[uint8_t(active_isa())](&a, &b, o, n);
}

// Validity as binary_validity combines the decoded operands'.
Validity packed_pair_validity(const PackedArithSide& l, const PackedArithSide& r) {
    // A row is valid only when both sides are. With a single mask that mask is moved through
    // unchanged, and with none the result stays empty, meaning no nulls.
    Validity va = packed_side_validity(l), vb = packed_side_validity(r), valid;
    if (va && vb) {
        // The shorter mask sets the length, so neither is read past its end.
        valid.emplace(std::min(va->size(), vb->size()));
        for (size_t i = 0; i < valid->size(); ++i) (*valid)[i] = (*va)[i] & (*vb)[i];
    } else {
        valid = va ? std::move(va) : std::move(vb);
    }
    return valid;
}

}  // namespace

// Computes (lanes op1 c) op2 other in one pass, without writing the inner result out as a vector.
// The inner step becomes a ScaledSide that fills one chunk at a time, and the outer loop then
// reads it like any other side.
std::optional<Vector> arith_packed_fused_fast(ArithOp op1, const PackedArithSide& lanes, int64_t c, bool const_on_left,
                                              ArithOp op2, bool inner_on_left, const PackedArithSide& other,
                                              uint64_t n) {
    // At least one side must be packed, and both steps must be Add, Sub or Mul. Because these
    // wrap, computing values for null rows cannot trap or fail.
    if (!wrapping_op(op1) || !wrapping_op(op2) || (!lanes.packed && !other.packed)) return std::nullopt;
    std::optional<PackedSide> a, b;
    if (!packed_side(lanes, n, a) || !packed_side(other, n, b)) return std::nullopt;
    // A constant inner side would make the whole inner step a constant, so it is declined. This
    // also guarantees that the visitor below does its work: its constant branch is compiled out
    // and would leave the lanes unwritten.
    if (std::holds_alternative<ConstValueSide>(*a)) return std::nullopt;
    // The buffer is sized for n lanes and handed out for writing. The loop covers each of them, in
    // full chunks and then the tail, before the values are moved into the answer.
    LaneValues<int64_t> values = LaneValues<int64_t>::fresh(Kind::Int, n);
    int64_t* o = values.fill();
    std::visit(
        [&](auto& x, auto& y) {
            using X = std::remove_reference_t<decltype(x)>;
            if constexpr (!std::is_same_v<X, ConstValueSide>) {
                // The scaled side is a local that points at x, which lives in the optional `a` for
                // the whole visit.
                ScaledSide<X> inner(&x, op1, c, const_on_left);
                // The position of the inner result is kept for Sub. With an inner value of 7 and
                // an other value of 2, inner_on_left gives 5, and the opposite order gives -5.
                with_wrapping_op(op2, [&]<ArithOp Op>() {
                    if (inner_on_left) packed_arith_loop<Op>(inner, y, o, n);
                    else packed_arith_loop<Op>(y, inner, o, n);
                });
            }
        },
        *a, *b);
    // Only the two sides contribute nulls, since c is a plain integer. Null lanes have been
    // computed from their stored codes, and the mask hides them.
    return i64_vector(std::move(values), packed_pair_validity(lanes, other), Kind::Int);
}

// The single-step counterpart of arith_packed_fused_fast: the same sides, loop and validity, with
// no scaled side between them. A constant may stand on either side here, as long as the other one
// is packed.
std::optional<Vector> arith_packed_fast(ArithOp op, const PackedArithSide& l, const PackedArithSide& r, uint64_t n) {
    if (!wrapping_op(op) || (!l.packed && !r.packed)) return std::nullopt;
    std::optional<PackedSide> a, b;
    if (!packed_side(l, n, a) || !packed_side(r, n, b)) return std::nullopt;
    LaneValues<int64_t> values = LaneValues<int64_t>::fresh(Kind::Int, n);
    int64_t* o = values.fill();
    // The visit resolves the pair of readers and with_wrapping_op the operation, so one
    // specialised loop runs over the block.
    std::visit(
        [&](auto& x, auto& y) { with_wrapping_op(op, [&]<ArithOp Op>() { packed_arith_loop<Op>(x, y, o, n); }); },
        *a, *b);
    return i64_vector(std::move(values), packed_pair_validity(l, r), Kind::Int);
}

// ---- boolean ----

std::optional<Vector> bool_fast(LogicOp op, const Vector& l, const Vector& r, uint64_t n) {
    // Only Bool operands are handled, and each must have a form that bool_view_of can present.
    if (l.kind != Kind::Bool || r.kind != Kind::Bool) return std::nullopt;
    BoolView a = bool_view_of(l), b = bool_view_of(r);
    if (a.tag == BoolView::Tag::None || b.tag == BoolView::Tag::None) return std::nullopt;
    // Everything other than And is evaluated as Or.
    const bool is_or = op != LogicOp::And;
    if (a.tag == BoolView::Tag::Const && b.tag == BoolView::Tag::Const) {
        // Value 2 marks the null constant. A null on either side makes the answer null, so true or
        // null gives null here, not true.
        if (a.value == 2 || b.value == 2) return const_vector(Kind::Bool, n, ConstValue::null());
        return const_vector(Kind::Bool, n, ConstValue::bool_(is_or ? (a.value | b.value) : (a.value & b.value)));
    }
    std::vector<uint8_t> out(n);
    // This branch reads raw pointers for n rows, so both byte arrays must be long enough. Shorter
    // arrays and mixtures with constants or packed bits go through bool_at, row by row.
    if (a.tag == BoolView::Tag::Bytes && b.tag == BoolView::Tag::Bytes && a.len >= n && b.len >= n) {
        const uint8_t* x = a.bytes;
        const uint8_t* y = b.bytes;
        uint8_t* __restrict o = out.data();
        // Masking with 1 keeps the result to 0 or 1 even if a source byte has higher bits set,
        // which later code that subtracts from 1 or compares with 1 depends on.
        if (is_or) for (uint64_t i = 0; i < n; ++i) o[i] = (x[i] | y[i]) & 1;
        else for (uint64_t i = 0; i < n; ++i) o[i] = x[i] & y[i] & 1;
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            const bool x = bool_at(a, i), y = bool_at(b, i);
            out[i] = is_or ? (x || y) : (x && y);
        }
    }
    return bytes_vector(std::move(out), binary_validity(l, r, n));
}

std::optional<Vector> not_fast(const Vector& v, uint64_t n) {
    if (v.kind != Kind::Bool) return std::nullopt;
    if (const auto* b = v.lanes.as<L::Bool>()) {
        std::vector<uint8_t> out(b->values.size());
        // Relies on the bytes being 0 or 1: 1 - 1 is 0 and 1 - 0 is 1. Lanes under a null are
        // inverted as well, which does no harm because the validity is carried over unchanged.
        for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(1 - b->values[i]);
        return bytes_vector(std::move(out), v.validity);
    }
    if (const auto* bits = v.lanes.as<L::BoolBits>()) {
        // Packed bits become one byte per lane here, for the n rows asked for.
        std::vector<uint8_t> out(n);
        for (uint64_t i = 0; i < n; ++i) out[i] = uint8_t(1 - bool_cell_bit(bits->cell.get(), i));
        return bytes_vector(std::move(out), v.validity);
    }
    if (const ConstValue* c = const_of(v)) {
        // The negation of null is null. A constant with any other tag than these two falls through
        // to none.
        if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Bool, n, ConstValue::null());
        if (c->tag == ConstValue::Tag::Bool) return const_vector(Kind::Bool, n, ConstValue::bool_(!c->b));
    }
    return std::nullopt;
}

// ---- selection ----

namespace {

ValidityDesc validity_desc(const Vector& v) {
    ValidityDesc d;
    // A null constant expresses its nulls through its value, not through a mask, so it must be
    // recognised before the mask is looked at.
    if (is_null_const(v)) d.tag = ValidityDesc::Tag::AllNull;
    else if (v.validity) {
        d.tag = ValidityDesc::Tag::Bytes;
        // The description borrows the mask bytes, so the vector must outlive it.
        d.bytes = v.validity->data();
        d.len = v.validity->size();
    }
    return d;
}

// Row semantics shared by every per-row select loop: a null mask row gives a
// null row; a true row takes the then side, a false one the else side.
struct MaskRows {
    // Both members are references, so the view and the validity they name must outlive this
    // object.
    const BoolView& mask;
    const Validity& mask_valid;
    bool null_at(uint64_t i) const {
        // A null constant mask makes each row null, without needing any validity bytes.
        if (mask.tag == BoolView::Tag::Const && mask.value == 2) return true;
        if (!mask_valid) return false;
        // A mask shorter than the block stops the program here instead of being read beyond its
        // end.
        if (i >= mask_valid->size()) stop_index(mask_valid->size(), i);
        return (*mask_valid)[i] != 1;
    }
};

bool same_dictionary(const L::DictText& a, const L::DictText& b) {
    // Dictionaries are compared by identity, not by content: global first, then local, then the
    // values vector. If only one side has a global dictionary the answer is false. Two separate
    // dictionaries with equal texts also count as different, since nothing here proves that their
    // codes agree.
    if (a.global || b.global) return a.global && a.global.get() == b.global.get();
    if (a.local || b.local) return a.local && a.local.get() == b.local.get();
    return a.values && a.values.get() == b.values.get();
}

// Short strings stay packed: every chosen row gives its 8-byte key, or the
// route does not apply.
std::optional<Vector> if_else_sym8(const MaskRows& rows, const BoolView& mask, const Vector& t, const Vector& e,
                                   uint64_t n) {
    // Keys and validity start at zero, so a row skipped as null keeps key 0 and validity 0.
    RawVector<uint64_t> keys(n, 0);
    std::vector<uint8_t> valid(n, 0);
    for (uint64_t i = 0; i < n; ++i) {
        if (rows.null_at(i)) continue;
        const Vector& side = bool_at(mask, i) ? t : e;
        Sym8Answer k = sym8_key_at(side, i);
        // One chosen row that does not fit a key abandons the whole route. The partial result is
        // dropped and if_else_fast goes on to the other text forms.
        if (k.tag == Sym8Answer::Tag::NotSym8) return std::nullopt;
        if (k.tag == Sym8Answer::Tag::Null) continue;
        keys[i] = k.key;
        valid[i] = 1;
    }
    Vector v;
    v.lanes.v = L::Sym8{std::move(keys), CellRef{}};
    // The mask is removed when no row turned out null, so a vector without nulls carries no
    // validity.
    v.validity = drop_if_all_valid(std::move(valid));
    v.kind = Kind::Str;
    return v;
}

// One side dictionary text, the other a text constant or the null
// constant: the constant's code is found in the dictionary or appended to a
// copy of its values, and the rows select codes. Generic: a global dictionary
// without the text (the rows are copied as text); General: the values cannot
// take the text.
struct DictConst {
    enum class Tag : uint8_t { Done, Generic, General };
    Tag tag = Tag::Done;
    Vector v;
};
std::optional<DictConst> if_else_dict_const(const MaskRows& rows, const BoolView& mask, const Vector& t,
                                            const Vector& e, uint64_t n) {
    const auto* dt = t.lanes.as<L::DictText>();
    const auto* de = e.lanes.as<L::DictText>();
    // Exactly one side must be coded. Two coded sides with different dictionaries, or none, are
    // not for this route.
    if ((dt != nullptr) == (de != nullptr)) return std::nullopt;
    const bool then_coded = dt != nullptr;
    const L::DictText& d = then_coded ? *dt : *de;
    const Vector& coded = then_coded ? t : e;
    const ConstValue* c = const_of(then_coded ? e : t);
    if (!c || (c->tag != ConstValue::Tag::Str && c->tag != ConstValue::Tag::Null)) return std::nullopt;
    // The answer starts out sharing the dictionary of the coded side, with its codes to be filled
    // in last. A null constant keeps it that way, as it needs no code of its own.
    L::DictText out{d.global, d.local, d.values, {}};
    uint32_t const_code = 0;
    const bool const_valid = c->tag == ConstValue::Tag::Str;
    if (const_valid) {
        const auto* values = d.values ? d.values->lanes.as<L::Str>() : nullptr;
        if (!values) return std::nullopt;
        auto [found, code] = dict_code_of(&values->views, d.global ? d.global.get() : d.local.get(), *c->s);
        if (found) {
            const_code = uint32_t(code);
        } else if (d.global) {
            // A text missing from a global dictionary cannot get a code in it, so the caller
            // copies the rows as text instead.
            return DictConst{DictConst::Tag::Generic, {}};
        } else {
            auto extended = dict_values_with_text(d.values, *c->s);
            if (!extended) return DictConst{DictConst::Tag::General, {}};
            // The appended text takes the next free code: with three values, coded 0 to 2, it
            // becomes 3. The existing codes keep their meaning, so the rows from the coded side
            // are copied without translation.
            const_code = uint32_t(values->views.size());
            // The extended values no longer match the dictionary cells, so both references are
            // left empty and only the new values vector is kept.
            out = L::DictText{CellRef{}, CellRef{}, std::move(*extended), {}};
        }
    }
    std::vector<uint32_t> codes(n, 0);
    std::vector<uint8_t> valid(n, 0);
    for (uint64_t i = 0; i < n; ++i) {
        if (rows.null_at(i)) continue;
        // True when the mask picks the coded side, whichever side that is. If the else side is
        // coded, then_coded is false and a false mask row matches.
        if (bool_at(mask, i) == then_coded) {
            if (i >= d.codes.size()) stop_index(d.codes.size(), i);
            codes[i] = d.codes[i];
            // The code is copied even when its lane is null; the validity taken from the coded
            // side is what marks the row.
            valid[i] = lane_is_valid(coded, i);
        } else {
            codes[i] = const_code;
            valid[i] = const_valid;
        }
    }
    out.codes = std::move(codes);
    DictConst r;
    r.v.kind = Kind::Str;
    r.v.lanes.v = std::move(out);
    r.v.validity = drop_if_all_valid(std::move(valid));
    return r;
}

}  // namespace

std::optional<Vector> if_else_fast(const Vector& m, const Vector& t, const Vector& e, uint64_t n) {
    // There is no promotion between the sides: an Int and a Float branch are declined.
    if (m.kind != Kind::Bool || t.kind != e.kind) return std::nullopt;
    const BoolView mask = bool_view_of(m);
    if (mask.tag == BoolView::Tag::None) return std::nullopt;
    const MaskRows rows{mask, m.validity};
    // The selection kernels take a mask of whole bytes only. Constant and bit-packed masks use the
    // per-row loop.
    const bool bytes_mask = mask.tag == BoolView::Tag::Bytes;
    std::span<const uint8_t> mask_bytes = bytes_mask ? std::span<const uint8_t>(mask.bytes, mask.len)
                                                     : std::span<const uint8_t>();

    // The per-row loop: value of the chosen side and kept validity.
    auto per_row = [&](auto&& value_at, auto& out) {
        using T = typename std::decay_t<decltype(out)>::value_type;
        // Rows that end up null hold the default value of the type. `value_at` is called only once
        // the chosen lane is known to be valid, so a value stored under a null is not copied.
        out.assign(n, T{});
        std::vector<uint8_t> valid(n, 0);
        for (uint64_t i = 0; i < n; ++i) {
            if (rows.null_at(i)) continue;
            const bool take_then = bool_at(mask, i);
            const Vector& side = take_then ? t : e;
            if (!lane_is_valid(side, i)) continue;
            out[i] = value_at(take_then, i);
            valid[i] = 1;
        }
        return drop_if_all_valid(std::move(valid));
    };

    switch (t.kind) {
        case Kind::Bool: {
            BoolView a = bool_view_of(t), b = bool_view_of(e);
            if (a.tag == BoolView::Tag::None || b.tag == BoolView::Tag::None) return std::nullopt;
            if (bytes_mask) {
                // The kernel yields values alone, and select_validity derives the nulls separately
                // from the mask and both sides. If the kernel has no answer for these forms, the
                // per-row loop below does both together.
                if (auto values = select_bool(mask_bytes, n, a, b))
                    return bytes_vector(std::move(*values),
                                        select_validity(mask_bytes, m.validity, validity_desc(t), validity_desc(e), n));
            }
            std::vector<uint8_t> out;
            Validity valid = per_row([&](bool th, uint64_t i) { return uint8_t(bool_at(th ? a : b, i)); }, out);
            return bytes_vector(std::move(out), std::move(valid));
        }
        case Kind::Float: {
            auto a = flat_num_of(t), b = flat_num_of(e);
            if (!a || !b) return std::nullopt;
            if (bytes_mask) {
                // The same two-stage plan as for Bool, with flat_num_at as the reader of the
                // per-row fallback.
                if (auto values = select_float_dispatch(mask.bytes, mask.len, *a, *b, n))
                    return f64_vector(std::move(*values),
                                      select_validity(mask_bytes, m.validity, validity_desc(t), validity_desc(e), n));
            }
            std::vector<double> out;
            Validity valid = per_row([&](bool th, uint64_t i) { return flat_num_at(th ? *a : *b, i); }, out);
            return f64_vector(std::move(out), std::move(valid));
        }
        // The three temporal kinds hold their values as integers and share this branch. The
        // original kind is put back on the result.
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: {
            auto a = flat_int_of(t), b = flat_int_of(e);
            if (!a || !b) return std::nullopt;
            if (bytes_mask) {
                if (auto values = select_int_dispatch(mask.bytes, mask.len, *a, *b, n))
                    return i64_vector(std::move(*values),
                                      select_validity(mask_bytes, m.validity, validity_desc(t), validity_desc(e), n),
                                      t.kind);
            }
            std::vector<int64_t> out;
            Validity valid = per_row([&](bool th, uint64_t i) { return flat_int_at(th ? *a : *b, i); }, out);
            return i64_vector(std::move(out), std::move(valid), t.kind);
        }
        case Kind::Str: {
            // The most compact form is tried first, and a failure there only moves on to the next
            // one.
            if (is_sym8_operand(t) && is_sym8_operand(e)) {
                if (auto packed = if_else_sym8(rows, mask, t, e, n)) return packed;
            }
            const auto* dt = t.lanes.as<L::DictText>();
            const auto* de = e.lanes.as<L::DictText>();
            if (dt && de && same_dictionary(*dt, *de)) {
                // One shared dictionary: the codes are selected, no text is copied.
                std::vector<uint32_t> codes(n, 0);
                std::vector<uint8_t> valid(n, 0);
                for (uint64_t i = 0; i < n; ++i) {
                    if (rows.null_at(i)) continue;
                    const bool th = bool_at(mask, i);
                    const auto& d = th ? *dt : *de;
                    // The two code arrays may differ in length, so the bound is checked against
                    // the side that was chosen.
                    if (i >= d.codes.size()) stop_index(d.codes.size(), i);
                    codes[i] = d.codes[i];
                    valid[i] = lane_is_valid(th ? t : e, i);
                }
                Vector v;
                v.kind = Kind::Str;
                v.lanes.v = L::DictText{dt->global, dt->local, dt->values, std::move(codes)};
                v.validity = drop_if_all_valid(std::move(valid));
                return v;
            }
            if (auto coded = if_else_dict_const(rows, mask, t, e, n)) {
                // Generic is not handled here on purpose: it falls through to the copying loop,
                // while General leaves the decision to the general path.
                if (coded->tag == DictConst::Tag::Done) return std::move(coded->v);
                if (coded->tag == DictConst::Tag::General) return std::nullopt;
            }
            // Any other pair of text forms: each row's chosen text copied once.
            auto text_form = [](const Vector& x) {
                // The forms are checked before any row is read, so the copying loop below meets
                // only text lanes and constants. A null constant is accepted and simply leaves its
                // rows without a span.
                auto tag = x.lanes.tag();
                return tag == L::Tag::Str || tag == L::Tag::Sym8 || tag == L::Tag::DictText ||
                       (tag == L::Tag::Const && (x.lanes.as<L::Const>()->value.tag == ConstValue::Tag::Str ||
                                                 x.lanes.as<L::Const>()->value.tag == ConstValue::Tag::Null));
            };
            if (!text_form(t) || !text_form(e)) return std::nullopt;
            std::vector<uint8_t> heap;
            // Skipped rows keep a default-constructed span, and the spans are what tells
            // text_vector_from_spans about each row.
            std::vector<TextSpan> spans(n);
            for (uint64_t i = 0; i < n; ++i) {
                if (rows.null_at(i)) continue;
                const Vector& side = bool_at(mask, i) ? t : e;
                std::string_view text;
                TextLane lane;  // outlives `text`, which may view its unpacked bytes
                if (const ConstValue* c = const_of(side)) {
                    if (c->tag != ConstValue::Tag::Str) continue;
                    text = *c->s;
                } else {
                    lane = text_lane_at(side, i);
                    if (lane.null) continue;
                    text = lane.view();
                }
                // The span is recorded before the bytes are appended, while heap.size() is still
                // the start. "ab" followed by "xyz" gives the ranges 0 to 2 and 2 to 5. Offsets
                // are stored, not pointers, because the heap may move as it grows.
                spans[i] = TextSpan{TextSpan::Tag::Range, heap.size(), heap.size() + text.size()};
                heap.insert(heap.end(), text.begin(), text.end());
            }
            return text_vector_from_spans(std::move(heap), spans);
        }
        default: return std::nullopt;
    }
}

// ---- unary numeric ----

std::optional<Vector> neg_abs_fast(bool is_abs, const Vector& v, uint64_t n) {
    if (const ConstValue* c = const_of(v)) {
        switch (c->tag) {
            case ConstValue::Tag::Null: return const_vector(v.kind, n, ConstValue::null());
            case ConstValue::Tag::Int:
                // A temporal constant may carry an integer value too, and negating it is declined.
                if (v.kind != Kind::Int) return std::nullopt;
                return const_vector(Kind::Int, n, ConstValue::int_(is_abs ? wabs(c->i) : wneg(c->i)));
            case ConstValue::Tag::Float:
                return const_vector(Kind::Float, n, ConstValue::float_(is_abs ? std::fabs(c->f) : -c->f));
            default: return std::nullopt;
        }
    }
    if (v.kind == Kind::Float) {
        const auto* f = v.lanes.as<L::F64>();
        if (!f) return std::nullopt;
        // The output follows the number of stored values, not n, so it stays in step with the
        // validity passed on beside it.
        std::vector<double> out(f->values.size());
        const double* x = f->values.data();
        if (is_abs) for (size_t i = 0; i < out.size(); ++i) out[i] = std::fabs(x[i]);
        else for (size_t i = 0; i < out.size(); ++i) out[i] = -x[i];
        return f64_vector(std::move(out), v.validity);
    }
    if (v.kind != Kind::Int) return std::nullopt;
    if (const auto* s = v.lanes.as<L::Seq>()) {
        // Negating start and step negates each row, so the sequence stays compact.
        if (!is_abs) return run_vector(wneg(s->start), wneg(s->step), s->lanes, Kind::Int);
        // A sequence that does not overflow moves in one direction, so its first and last values
        // tell whether it changes sign. The last value is start + step * (lanes - 1), computed
        // with overflow checks. With fewer than two lanes it stays equal to start, which also
        // avoids subtracting 1 from a count of 0.
        int64_t last = s->start;
        bool overflow = false;
        if (s->lanes >= 2) {
            int64_t span;
            overflow = __builtin_mul_overflow(s->step, int64_t(s->lanes - 1), &span) ||
                       __builtin_add_overflow(s->start, span, &last);
        }
        // No row is negative, so the operand is its own absolute value and is returned unchanged.
        if (!overflow && s->start >= 0 && last >= 0) return v;
        // No row is positive, so the absolute value is the negated sequence: -6, -4, -2, 0 becomes
        // start 6 and step -2.
        if (!overflow && s->start <= 0 && last <= 0)
            return run_vector(wneg(s->start), wneg(s->step), s->lanes, Kind::Int);
        // The sequence crosses zero, as in -3, -1, 1, 3, or wraps around. Its absolute values have
        // no single step, so they are written out lane by lane.
        return i64_vector(abs_seq_lanes(*s, s->lanes), v.validity, Kind::Int);
    }
    auto fi = flat_int_of(v);
    if (!fi) return std::nullopt;
    const uint64_t lanes = int_form_lanes(v, n);
    if (const auto* p = v.lanes.as<L::I64>()) {
        std::vector<int64_t> out(p->values.size());
        const int64_t* x = p->values.data();
        if (is_abs) for (size_t i = 0; i < out.size(); ++i) out[i] = wabs(x[i]);
        else for (size_t i = 0; i < out.size(); ++i) out[i] = wneg(x[i]);
        return i64_vector(std::move(out), v.validity, Kind::Int);
    }
    // The remaining integer forms are mapped through their flat view into plain values; the plain
    // form above has its own loops over raw pointers.
    return i64_vector(map_int_rows(*fi, lanes, [is_abs](int64_t x) { return is_abs ? wabs(x) : wneg(x); }),
                      v.validity, Kind::Int);
}

std::optional<Vector> math_fast(MathFn func, const Vector& v, uint64_t n) {
    const bool rounding = func == MathFn::Round || func == MathFn::Floor || func == MathFn::Ceil;
    if (const ConstValue* c = const_of(v)) {
        if (c->tag == ConstValue::Tag::Null) {
            // Sign and the rounding functions keep the kind of their operand, and the others
            // answer Float. The null constant has to follow the same rule so that its kind agrees
            // with that of non-null rows.
            Kind k = (func == MathFn::Sign || rounding) ? v.kind : Kind::Float;
            if (k != Kind::Int && k != Kind::Float) return std::nullopt;
            return const_vector(k, n, ConstValue::null());
        }
        if (c->tag == ConstValue::Tag::Int && v.kind == Kind::Int) {
            if (rounding) return const_vector(Kind::Int, n, *c);
            // The difference of two comparisons gives the sign without branching: -7 gives 0 - 1 =
            // -1, and 0 gives 0.
            if (func == MathFn::Sign) return const_vector(Kind::Int, n, ConstValue::int_((c->i > 0) - (c->i < 0)));
            return const_vector(Kind::Float, n, ConstValue::float_(math_scalar(func, double(c->i))));
        }
        if (c->tag == ConstValue::Tag::Float)
            return const_vector(Kind::Float, n, ConstValue::float_(math_scalar(func, c->f)));
        return std::nullopt;
    }
    if (v.kind == Kind::Float) {
        const auto* f = v.lanes.as<L::F64>();
        if (!f) return std::nullopt;
        std::vector<double> out(f->values.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = math_scalar(func, f->values[i]);
        return f64_vector(std::move(out), v.validity);
    }
    if (v.kind != Kind::Int) return std::nullopt;
    if (rounding) {
        // Rounding an integer changes nothing, so the vector itself is the answer. The form is
        // still checked, so one that has no flat view is declined.
        if (!flat_int_of(v)) return std::nullopt;
        return v;
    }
    const bool sign = func == MathFn::Sign;
    // For, Delta and Rle each have their own helpers that work from the encoded form. These take
    // their length from the encoding, so they come before the lane count is worked out.
    if (const auto* f = v.lanes.as<L::For>()) {
        if (sign) return i64_vector(sign_for(*f), v.validity, Kind::Int);
        return f64_vector(math_for(*f, func), v.validity);
    }
    if (const auto* d = v.lanes.as<L::Delta>()) {
        if (sign) return i64_vector(sign_delta(*d), v.validity, Kind::Int);
        return f64_vector(math_delta(*d, func), v.validity);
    }
    if (const auto* r = v.lanes.as<L::Rle>()) {
        if (sign) return i64_vector(sign_rle(r->runs), v.validity, Kind::Int);
        return f64_vector(math_rle(r->runs, func), v.validity);
    }
    const uint64_t lanes = int_form_lanes(v, n);
    if (const auto* p = v.lanes.as<L::I64>()) {
        if (sign) return i64_vector(sign_lanes(p->values, p->values.size()), v.validity, Kind::Int);
        return f64_vector(unary_math_collect(p->values, func, p->values.size()), v.validity);
    }
    if (const auto* s = v.lanes.as<L::Seq>()) {
        if (sign) return i64_vector(sign_lanes(*s, lanes), v.validity, Kind::Int);
        return f64_vector(unary_math_collect(*s, func, lanes), v.validity);
    }
    if (const auto* d = v.lanes.as<L::IntDict>()) {
        if (sign) return i64_vector(sign_lanes(*d, lanes), v.validity, Kind::Int);
        return f64_vector(unary_math_collect(*d, func, lanes), v.validity);
    }
    return std::nullopt;
}

std::optional<Vector> pow_fast(double e, const Vector& v, uint64_t n) {
    if (const ConstValue* c = const_of(v)) {
        if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Float, n, ConstValue::null());
        // The answer is Float even for an Int base with a whole exponent, and the base is
        // converted to double first.
        if (c->tag == ConstValue::Tag::Int && v.kind == Kind::Int)
            return const_vector(Kind::Float, n, ConstValue::float_(std::pow(double(c->i), e)));
        if (c->tag == ConstValue::Tag::Float) return const_vector(Kind::Float, n, ConstValue::float_(std::pow(c->f, e)));
        return std::nullopt;
    }
    if (v.kind == Kind::Float) {
        const auto* f = v.lanes.as<L::F64>();
        if (!f) return std::nullopt;
        std::vector<double> out(f->values.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = std::pow(f->values[i], e);
        return f64_vector(std::move(out), v.validity);
    }
    if (v.kind != Kind::Int) return std::nullopt;
    const auto t = v.lanes.tag();
    // Only these four forms are accepted. The flat view is dereferenced below without a test, so a
    // form added here must be one that flat_int_of supports.
    if (t != L::Tag::I64 && t != L::Tag::IntDict && t != L::Tag::Seq && t != L::Tag::For) return std::nullopt;
    auto fi = flat_int_of(v);
    const uint64_t lanes = int_form_lanes(v, n);
    std::vector<double> out(lanes);
    std::visit(
        [&](const auto& x) {
            for (uint64_t i = 0; i < lanes; ++i) out[i] = std::pow(double(flat_row(x, i)), e);
        },
        fi->v);
    return f64_vector(std::move(out), v.validity);
}

std::optional<Vector> clip_fast(const Literal& lo_lit, const Literal& hi_lit, const Vector& v, uint64_t n) {
    if (v.kind == Kind::Int) {
        // An Int operand needs two Int bounds; a Float bound would call for comparisons outside
        // Int and is declined.
        if (lo_lit.tag() != Literal::Tag::Int || hi_lit.tag() != Literal::Tag::Int) return std::nullopt;
        const int64_t lo = lo_lit.as_int(), hi = hi_lit.as_int();
        // Crossed bounds define no range, so the general path decides what they mean.
        if (lo > hi) return std::nullopt;
        if (const ConstValue* c = const_of(v)) {
            if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Int, n, ConstValue::null());
            if (c->tag == ConstValue::Tag::Int) return const_vector(Kind::Int, n, ConstValue::int_(clamp_int(c->i, lo, hi)));
            return std::nullopt;
        }
        const uint64_t lanes = int_form_lanes(v, n);
        switch (v.lanes.tag()) {
            case L::Tag::For: return i64_vector(clip_for(*v.lanes.as<L::For>(), lo, hi), v.validity, Kind::Int);
            case L::Tag::Delta: return i64_vector(clip_delta(*v.lanes.as<L::Delta>(), lo, hi), v.validity, Kind::Int);
            case L::Tag::Rle: return i64_vector(clip_rle(v.lanes.as<L::Rle>()->runs, lo, hi), v.validity, Kind::Int);
            case L::Tag::I64: {
                const auto& x = v.lanes.as<L::I64>()->values;
                return i64_vector(clamp_i64_lanes(x, lo, hi, x.size()), v.validity, Kind::Int);
            }
            case L::Tag::Seq:
                return i64_vector(clamp_seq_lanes(*v.lanes.as<L::Seq>(), lo, hi, lanes), v.validity, Kind::Int);
            case L::Tag::IntDict:
                return i64_vector(clamp_dict_lanes(*v.lanes.as<L::IntDict>(), lo, hi, lanes), v.validity, Kind::Int);
            default: return std::nullopt;
        }
    }
    if (v.kind == Kind::Float) {
        auto bound = [](const Literal& x) -> std::optional<double> {
            // For Float operands an Int bound is widened to double, so the two bounds may be of
            // different tags.
            if (x.tag() == Literal::Tag::Int) return double(x.as_int());
            if (x.tag() == Literal::Tag::Float) return x.as_float();
            return std::nullopt;
        };
        auto lo = bound(lo_lit), hi = bound(hi_lit);
        // Written as a negated comparison so that a NaN bound is declined too: each ordered
        // comparison with NaN is false. It also secures the precondition of std::clamp, that the
        // lower bound is not above the upper one.
        if (!lo || !hi || !(*lo <= *hi)) return std::nullopt;
        // NaN is passed through explicitly and does not become either bound.
        auto clamp = [&](double x) { return std::isnan(x) ? x : std::clamp(x, *lo, *hi); };
        if (const ConstValue* c = const_of(v)) {
            if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Float, n, ConstValue::null());
            if (c->tag == ConstValue::Tag::Float) return const_vector(Kind::Float, n, ConstValue::float_(clamp(c->f)));
            return std::nullopt;
        }
        const auto* f = v.lanes.as<L::F64>();
        if (!f) return std::nullopt;
        std::vector<double> out(f->values.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = clamp(f->values[i]);
        return f64_vector(std::move(out), v.validity);
    }
    return std::nullopt;
}

std::optional<Vector> nan_to_null_fast(const Vector& v, uint64_t n) {
    if (v.kind != Kind::Float) return std::nullopt;
    if (const ConstValue* c = const_of(v)) {
        if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Float, n, ConstValue::null());
        if (c->tag == ConstValue::Tag::Float)
            return std::isnan(c->f) ? const_vector(Kind::Float, n, ConstValue::null()) : const_vector(Kind::Float, n, *c);
        return std::nullopt;
    }
    const auto* f = v.lanes.as<L::F64>();
    if (!f) return std::nullopt;
    const uint64_t len = f->values.size();
    // A mask shorter than the values would be read past its end below, so the program stops first.
    // For an empty vector the comparison is false and len - 1 is not evaluated.
    if (v.validity && v.validity->size() < len) stop_index(v.validity->size(), len - 1);
    std::vector<uint8_t> valid(len);
    // A row stays valid when it was valid before and is not NaN, so existing nulls are kept.
    for (uint64_t i = 0; i < len; ++i)
        valid[i] = uint8_t((v.validity ? ((*v.validity)[i] & 1) : 1) & !std::isnan(f->values[i]));
    // The values go out unchanged, and a NaN remains in its lane under the new null. The mask is
    // dropped if no row is null.
    return f64_vector(f->values, drop_if_all_valid(std::move(valid)));
}

std::optional<Vector> is_nan_fast(const Vector& v, uint64_t n) {
    if (v.kind != Kind::Float) return std::nullopt;
    if (const ConstValue* c = const_of(v)) {
        // Null is not NaN: the question has no answer for a null row, so the result is null, and
        // the lanes below keep the operand's validity for the same reason.
        if (c->tag == ConstValue::Tag::Null) return const_vector(Kind::Bool, n, ConstValue::null());
        if (c->tag == ConstValue::Tag::Float) return const_vector(Kind::Bool, n, ConstValue::bool_(std::isnan(c->f)));
        return std::nullopt;
    }
    const auto* f = v.lanes.as<L::F64>();
    if (!f) return std::nullopt;
    std::vector<uint8_t> out(f->values.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = std::isnan(f->values[i]);
    return bytes_vector(std::move(out), v.validity);
}

std::optional<Vector> is_null_fast(const Vector& v, uint64_t n) {
    // A constant is answered once for all rows. The result of this function is never null, so none
    // of its returns carries a validity.
    if (const ConstValue* c = const_of(v))
        return const_vector(Kind::Bool, n, ConstValue::bool_(c->tag == ConstValue::Tag::Null));
    if (const auto* s = v.lanes.as<L::Str>()) {
        std::vector<uint8_t> out(s->views.size());
        // Text keeps its validity with its views, so it is examined before v.validity. A row
        // beyond the end of that validity counts as null.
        for (size_t i = 0; i < out.size(); ++i) out[i] = i < s->views.validity.size() ? !(s->views.validity[i] & 1) : 1;
        return bytes_vector(std::move(out), std::nullopt);
    }
    if (v.validity) {
        std::vector<uint8_t> out(v.validity->size());
        // Only a zero byte counts as null here.
        for (size_t i = 0; i < out.size(); ++i) out[i] = (*v.validity)[i] == 0;
        return bytes_vector(std::move(out), std::nullopt);
    }
    // Without a mask there are no nulls, so each of the n rows is false.
    return bytes_vector(std::vector<uint8_t>(n, 0), std::nullopt);
}

// ---- casts and temporal parts ----

std::optional<Vector> cast_fast(Kind to, const Vector& v, uint64_t n) {
    const Kind from = v.kind;
    if (from == Kind::Str || from == Kind::Table || to == Kind::Str || to == Kind::Table) return std::nullopt;
    // Int and the temporal kinds store the same integers, so casting between them changes only the
    // kind. One temporal kind to another is not in this list and is declined.
    const bool relabel_pair = (from == Kind::Int && is_temporal(to)) ||
                              ((from == Kind::Date || from == Kind::Timestamp || from == Kind::Time) && to == Kind::Int);
    const bool handled = relabel_pair || (from == Kind::Bool && to == Kind::Int) ||
                         (from == Kind::Int && to == Kind::Float) || (from == Kind::Float && to == Kind::Int);
    if (!handled) return std::nullopt;
    // Handled ahead of the separate casts, so the constant branches below can treat any unexpected
    // tag as a reason to decline.
    if (is_null_const(v)) return const_vector(to, n, ConstValue::null());
    if (relabel_pair) {
        if (!flat_int_of(v)) return std::nullopt;
        return relabel(v, to);
    }
    const ConstValue* c = const_of(v);
    if (from == Kind::Bool) {
        if (c) {
            if (c->tag != ConstValue::Tag::Bool) return std::nullopt;
            return const_vector(Kind::Int, n, ConstValue::int_(c->b ? 1 : 0));
        }
        if (const auto* b = v.lanes.as<L::Bool>()) return i64_vector(bytes_to_int(b->values, b->values.size()), v.validity, Kind::Int);
        if (const auto* b = v.lanes.as<L::BoolBits>())
            return i64_vector(bits_to_int(b->cell.get(), b->cell->lanes), v.validity, Kind::Int);
        return std::nullopt;
    }
    if (from == Kind::Int) {
        if (c) {
            if (c->tag != ConstValue::Tag::Int) return std::nullopt;
            // Integers beyond 2^53 may not have an exact double: 9007199254740993 becomes
            // 9007199254740992.
            return const_vector(Kind::Float, n, ConstValue::float_(double(c->i)));
        }
        auto fi = flat_int_of(v);
        if (!fi) return std::nullopt;
        return f64_vector(int_rows_to_float(*fi, int_form_lanes(v, n)), v.validity);
    }
    // Float -> Int: truncation toward zero, saturating, NaN giving 0.
    auto to_int = [](double x) -> int64_t {
        // The tests must precede the conversion, because converting NaN or an out-of-range double
        // to int64_t is undefined in C++.
        if (std::isnan(x)) return 0;
        // The largest int64_t, 2^63 - 1, has no exact double, so the comparison is with 2^63
        // itself and includes equality.
        if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        // Strictly less, because -2^63 is representable and converts exactly. Within the range the
        // cast drops the fraction, so -2.7 gives -2.
        if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return int64_t(x);
    };
    if (c) {
        if (c->tag != ConstValue::Tag::Float) return std::nullopt;
        return const_vector(Kind::Int, n, ConstValue::int_(to_int(c->f)));
    }
    const auto* f = v.lanes.as<L::F64>();
    if (!f) return std::nullopt;
    std::vector<int64_t> out(f->values.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = to_int(f->values[i]);
    return i64_vector(std::move(out), v.validity, Kind::Int);
}

// Extracts one calendar or clock part from a stored value: a Date counts days, while Timestamp and
// Time count nanoseconds. A Timestamp is split into its day and the time within that day, and each
// half goes to the matching reader.
int64_t temporal_part_scalar(Kind kind, TemporalPart part, int64_t value) {
    constexpr int64_t DAY = 86400000000000;
    // Expects nanoseconds within one day, since the hour is not reduced. For 13:05:09, t is
    // 47109000000000: the hour is 13, the minutes are 785 % 60 = 5 and the seconds are 47109 % 60
    // = 9.
    auto clock = [&](int64_t t) -> int64_t {
        switch (part) {
            case TemporalPart::Hour: return t / 3600000000000;
            case TemporalPart::Minute: return (t / 60000000000) % 60;
            case TemporalPart::Second: return (t / 1000000000) % 60;
            default: stop_unreachable("guarded by temporal_part's kind check");
        }
    };
    switch (kind) {
        case Kind::Date: return temporal_part_value(part, value);
        case Kind::Timestamp: {
            // Flooring matters before day zero: a timestamp of -1 lies one nanosecond before the
            // end of day -1, so its hour is 23. Truncating division would put it in day 0 with a
            // negative time.
            const int64_t t = floor_mod_pos(value, DAY);
            if (part == TemporalPart::Hour || part == TemporalPart::Minute || part == TemporalPart::Second)
                return clock(t);
            return temporal_part_value(part, floor_div_pos(value, DAY));
        }
        // A Time has no calendar part, so any part other than Hour, Minute or Second stops inside
        // `clock`. temporal_fast filters such requests out beforehand.
        case Kind::Time: return clock(value);
        default: stop("internal error: entered unreachable code");
    }
}

namespace {

// f over every value of an integer operand: a constant stays a constant.
template <class F>
std::optional<Vector> map_int_operand(const Vector& v, uint64_t n, Kind out_kind, F f) {
    if (const ConstValue* c = const_of(v)) {
        if (c->tag == ConstValue::Tag::Null) return const_vector(out_kind, n, ConstValue::null());
        if (c->tag != ConstValue::Tag::Int) return std::nullopt;
        return const_vector(out_kind, n, ConstValue::int_(f(c->i)));
    }
    auto fi = flat_int_of(v);
    if (!fi) return std::nullopt;
    // The mapping is given no validity, so f also runs on the values stored under nulls and must
    // accept any int64_t.
    return i64_vector(map_int_rows(*fi, int_form_lanes(v, n), f), v.validity, out_kind);
}

bool clock_part(TemporalPart p) {
    return p == TemporalPart::Hour || p == TemporalPart::Minute || p == TemporalPart::Second;
}

}  // namespace

std::optional<Vector> year_fast(const Vector& v, uint64_t n) {
    if (v.kind != Kind::Date) return std::nullopt;
    return map_int_operand(v, n, Kind::Int, [](int64_t d) { return int64_t(civil_from_days(d).year); });
}

std::optional<Vector> temporal_fast(TemporalPart part, const Vector& v, uint64_t n) {
    // Clock parts need a time of day and calendar parts need a date. Time supports only the first,
    // Date only the second, and Timestamp both.
    const bool ok = (v.kind == Kind::Time && clock_part(part)) || v.kind == Kind::Timestamp ||
                    (v.kind == Kind::Date && !clock_part(part));
    // The upper bound relies on OrdinalDay being the last enumerator this route supports; anything
    // declared after it is declined.
    if (!ok || uint8_t(part) > uint8_t(TemporalPart::OrdinalDay)) return std::nullopt;
    const Kind k = v.kind;
    return map_int_operand(v, n, Kind::Int, [k, part](int64_t x) { return temporal_part_scalar(k, part, x); });
}

std::optional<Vector> truncate_fast(int64_t every, const Vector& v, uint64_t n) {
    constexpr int64_t DAY = 86400000000000;
    // `every` is a positive step in nanoseconds. Zero or less would make the remainder below
    // meaningless.
    if (!is_temporal(v.kind) || every < 1) return std::nullopt;
    int64_t unit = every;
    // A time of day lies within one day, so a step of a day or more is left to the general path.
    if (v.kind == Kind::Time && every >= DAY) return std::nullopt;
    if (v.kind == Kind::Date) {
        // Dates count whole days, so the step must be a whole number of them and is converted:
        // 604800000000000 becomes a unit of 7.
        if (every % DAY != 0) return std::nullopt;
        unit = every / DAY;
    }
    if (const auto* s = v.lanes.as<L::Seq>()) {
        int64_t span = 0, last = s->start;
        // If the step is a multiple of the unit, each row has the same remainder and truncation
        // only shifts the start. With unit 7, the sequence 10, 24, 38 has remainder 3 throughout
        // and becomes 7, 21, 35.
        bool ok = s->step % unit == 0;
        // The last row is computed with overflow checks, because a sequence that wraps would not
        // keep one remainder. Both ends must then be accepted by truncate_pair; otherwise the rows
        // are mapped one by one at the end.
        if (ok && s->lanes >= 2)
            ok = !__builtin_mul_overflow(s->step, int64_t(s->lanes - 1), &span) &&
                 !__builtin_add_overflow(s->start, span, &last);
        if (ok && truncate_pair(unit, s->start, last).first) {
            int64_t start = s->start - floor_mod_pos(s->start, unit);
            return seq_vector(start, s->step, s->lanes, v.kind);
        }
    }
    if (const auto* p = v.lanes.as<L::I64>()) {
        // truncate_lanes expects validity bytes, so a vector without a mask gets a temporary one
        // filled with ones. It is declared outside the branch because the span still views it
        // during the call.
        std::vector<uint8_t> all;
        std::span<const uint8_t> valid;
        if (v.validity) valid = *v.validity;
        else {
            all.assign(p->values.size(), 1);
            valid = all;
        }
        return i64_vector(truncate_lanes(p->values, valid, unit), v.validity, v.kind);
    }
    // The floored remainder is never negative, so values round down and not toward zero: with unit
    // 7, -3 has remainder 4 and becomes -7.
    return map_int_operand(v, n, v.kind, [unit](int64_t x) { return x - floor_mod_pos(x, unit); });
}

}  // namespace dravik
