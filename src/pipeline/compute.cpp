// Block compute helpers and lane kernels (see compute.h). The comparison
// dispatcher lives in compute_cmp.cpp.
#include "pipeline/compute.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "bitpack/bitpack.h"
#include "blockpool/blockpool.h"
#include "blocks/layout.h"
#include "pipeline/compute_detail.h"
#include "runtime/stop.h"

namespace dravik {

namespace detail {

[[noreturn]] void compute_slice_oob(uint64_t end, uint64_t len) {
    stop("range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len));
}
[[noreturn]] void divide_by_zero() { stop("attempt to calculate the remainder with a divisor of zero"); }

// The keys come either from a block cell or from a decoded vector, and a present cell wins. The
// bounds check here covers the decoded vector; the cell branch hands the row to sym8_cell_key as
// it is.
uint64_t sym8_lane_key(const vec::Lanes::Sym8& s, uint64_t i) {
    if (s.cell) return sym8_cell_key(s.cell.get(), i);
    if (i >= s.symbols.size()) stop_index(s.symbols.size(), i);
    return s.symbols[i];
}

}  // namespace detail

using namespace detail;

// ---- flat operands ----

std::optional<FlatInt> flat_int_of(const Vector& v) {
    using L = vec::Lanes;
    // Every view built below borrows pointers into v's lanes or its cell, so v must outlive the
    // FlatInt and keep its lanes unchanged. Lane forms that have no integer reading answer none
    // instead of stopping.
    switch (v.lanes.tag()) {
        case L::Tag::I64: {
            const auto& x = *v.lanes.as<L::I64>();
            return FlatInt{FlatInt::Plain{x.values.data(), x.values.size()}};
        }
        case L::Tag::IntDict: {
            const auto& x = *v.lanes.as<L::IntDict>();
            // One code byte per lane comes from the cell, and the value table comes from the
            // vector. Both lengths travel along because a read has two limits: the row against the
            // lanes, and the code against the table.
            return FlatInt{FlatInt::Dict{x.cell->payload, x.cell->lanes, x.values.data(), x.values.size()}};
        }
        case L::Tag::Const: {
            const auto& c = v.lanes.as<L::Const>()->value;
            if (c.tag == ConstValue::Tag::Int) return FlatInt{FlatInt::Const{true, c.i}};
            if (c.tag == ConstValue::Tag::Null) return FlatInt{FlatInt::Const{false, 0}};
            return std::nullopt;
        }
        case L::Tag::Seq: {
            const auto& s = *v.lanes.as<L::Seq>();
            return FlatInt{FlatInt::Seq{s.start, s.step}};
        }
        case L::Tag::For: {
            const auto& f = *v.lanes.as<L::For>();
            return FlatInt{FlatInt::For{f.base, &f.codes}};
        }
        case L::Tag::Delta: return FlatInt{FlatInt::Delta{v.lanes.as<L::Delta>()}};
        case L::Tag::Rle: return FlatInt{FlatInt::Rle{&v.lanes.as<L::Rle>()->runs}};
        default: return std::nullopt;
    }
}

std::optional<FlatNum> flat_num_of(const Vector& v) {
    using L = vec::Lanes;
    if (const auto* f = v.lanes.as<L::F64>()) return FlatNum{FlatNum::PlainF64{f->values.data(), f->values.size()}};
    // Constants are settled before flat_int_of is asked, because here an integer constant becomes
    // a double once instead of once per row. Integers beyond 2^53 in magnitude may round in that
    // step.
    if (const auto* c = v.lanes.as<L::Const>()) {
        switch (c->value.tag) {
            case ConstValue::Tag::Float: return FlatNum{FlatNum::ConstF64{true, c->value.f}};
            case ConstValue::Tag::Int: return FlatNum{FlatNum::ConstF64{true, double(c->value.i)}};
            case ConstValue::Tag::Null: return FlatNum{FlatNum::ConstF64{false, 0.0}};
            default: return std::nullopt;
        }
    }
    auto fi = flat_int_of(v);
    if (!fi) return std::nullopt;
    // Moves whichever integer form is held into the wider variant unchanged. FlatNum has no
    // FlatInt::Const alternative, so the compile-time branch is needed for this to build; at run
    // time it is not reached, since constants have returned already.
    return std::visit(
        [](const auto& x) -> std::optional<FlatNum> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, FlatInt::Const>) return std::nullopt;  // handled above
            else return FlatNum{x};
        },
        fi->v);
}

int64_t flat_int_at(const FlatInt& f, uint64_t row) {
    return std::visit([row](const auto& x) { return flat_row(x, row); }, f.v);
}

double flat_num_at(const FlatNum& f, uint64_t row) {
    return std::visit([row](const auto& x) { return flat_row_f64(x, row); }, f.v);
}

namespace {
FlatClass for_class(const ForCodes& c) {
    switch (c.tag()) {
        case ForCodes::Tag::U8: return FlatClass::For8;
        case ForCodes::Tag::U16: return FlatClass::For16;
        default: return FlatClass::For32;
    }
}
}  // namespace

// Sequences, delta, run-length and dictionary forms all land on None, and so does an absent
// constant: its value field is a placeholder 0 that a constant kernel would take for a real
// operand.
FlatClass flat_class(const FlatInt& f) {
    if (std::holds_alternative<FlatInt::Plain>(f.v)) return FlatClass::Plain;
    if (const auto* x = std::get_if<FlatInt::For>(&f.v)) return for_class(*x->codes);
    if (const auto* c = std::get_if<FlatInt::Const>(&f.v)) return c->present ? FlatClass::Const : FlatClass::None;
    return FlatClass::None;
}

FlatClass flat_class(const FlatNum& f) {
    if (std::holds_alternative<FlatNum::PlainF64>(f.v)) return FlatClass::PlainF64;
    if (std::holds_alternative<FlatInt::Plain>(f.v)) return FlatClass::Plain;
    if (const auto* x = std::get_if<FlatInt::For>(&f.v)) return for_class(*x->codes);
    if (const auto* c = std::get_if<FlatNum::ConstF64>(&f.v)) return c->present ? FlatClass::Const : FlatClass::None;
    return FlatClass::None;
}

namespace {
// Visiting the code vector turns its run-time width into the type C, so the resulting lane form is
// specific to that width. Form is a parameter so that the integer and the numeric variants share
// this one helper.
template <class Form>
std::optional<Form> lane_form_of_for(const FlatInt::For& x) {
    return std::visit(
        [&](const auto& codes) -> std::optional<Form> {
            using C = typename std::decay_t<decltype(codes)>::value_type;
            return Form{ForLanes<C>{x.base, codes.data(), codes.size()}};
        },
        x.codes->codes);
}
}  // namespace

// A present constant has the class FlatClass::Const but no lane form, so it gets none here as
// well. A caller that picks kernels by class has to treat constants separately.
std::optional<IntLaneForm> int_lane_form(const FlatInt& f) {
    if (const auto* p = std::get_if<FlatInt::Plain>(&f.v)) return IntLaneForm{I64Lanes{p->data, p->len}};
    if (const auto* x = std::get_if<FlatInt::For>(&f.v)) return lane_form_of_for<IntLaneForm>(*x);
    return std::nullopt;
}

std::optional<NumLaneForm> num_lane_form(const FlatNum& f) {
    if (const auto* p = std::get_if<FlatNum::PlainF64>(&f.v)) return NumLaneForm{F64Lanes{p->data, p->len}};
    if (const auto* p = std::get_if<FlatInt::Plain>(&f.v)) return NumLaneForm{I64Lanes{p->data, p->len}};
    if (const auto* x = std::get_if<FlatInt::For>(&f.v)) return lane_form_of_for<NumLaneForm>(*x);
    return std::nullopt;
}

// ---- validity ----

bool is_null_const(const Vector& v) {
    // Looks at the lanes alone. A null constant is marked by its value's tag and may carry no
    // validity bytes, which is why the validity helpers below ask this question before they look
    // at v.validity.
    const auto* c = v.lanes.as<vec::Lanes::Const>();
    return c && c->value.tag == ConstValue::Tag::Null;
}

std::optional<std::vector<uint8_t>> binary_validity(const Vector& a, const Vector& b, uint64_t n) {
    // This test has to come first: a null constant without validity bytes would otherwise pass for
    // an operand with no nulls, and the result would lose them. In the result, none means that no
    // row is null.
    if (is_null_const(a) || is_null_const(b)) return std::vector<uint8_t>(n, 0);
    if (!a.validity && !b.validity) return std::nullopt;
    if (!a.validity) return *b.validity;
    if (!b.validity) return *a.validity;
    const auto& x = *a.validity;
    const auto& y = *b.validity;
    std::vector<uint8_t> out(std::min(x.size(), y.size()));
    for (size_t i = 0; i < out.size(); ++i) out[i] = x[i] & y[i];
    return out;
}

bool lane_is_valid(const Vector& v, uint64_t row) {
    if (is_null_const(v)) return false;
    if (!v.validity) return true;
    if (row >= v.validity->size()) stop_index(v.validity->size(), row);
    return (*v.validity)[row] & 1;
}

// ---- Bool and short-string views ----

BoolView bool_view_of(const Vector& v) {
    using L = vec::Lanes;
    // The tag starts as None and stays so for lanes that are not Bool and for constants that are
    // neither Bool nor null, so callers can test the tag instead of the vector's kind.
    BoolView b;
    if (const auto* x = v.lanes.as<L::Bool>()) {
        b.tag = BoolView::Tag::Bytes;
        b.bytes = x->values.data();
        b.len = x->values.size();
    } else if (const auto* x = v.lanes.as<L::BoolBits>()) {
        b.tag = BoolView::Tag::Bits;
        b.bits = x->cell.get();
    } else if (const auto* c = v.lanes.as<L::Const>()) {
        if (c->value.tag == ConstValue::Tag::Bool) {
            b.tag = BoolView::Tag::Const;
            b.value = c->value.b ? 1 : 0;
        } else if (c->value.tag == ConstValue::Tag::Null) {
            b.tag = BoolView::Tag::Const;
            b.value = 2;
        }
    }
    return b;
}

bool bool_at(const BoolView& view, uint64_t row) {
    switch (view.tag) {
        case BoolView::Tag::Bytes:
            if (row >= view.len) stop_index(view.len, row);
            return view.bytes[row] & 1;
        case BoolView::Tag::Bits: return bool_cell_bit(view.bits, row);
        // A null constant holds 2, and 2 & 1 is 0, so it reads as false here. Nullness has to be
        // checked separately, through the view's value or lane_is_valid.
        case BoolView::Tag::Const: return view.value & 1;
        default: stop_unreachable("bool_at reads a Bool view");
    }
}

Sym8Answer sym8_key_at(const Vector& v, uint64_t row) {
    // A constant gives the same answer for each row, so row is not checked against its lane count.
    // A string that pack_sym8 cannot pack falls through to NotSym8, which tells the caller to
    // compare text instead of keys.
    if (const auto* c = v.lanes.as<vec::Lanes::Const>()) {
        if (c->value.tag == ConstValue::Tag::Null) return {Sym8Answer::Tag::Null};
        if (c->value.tag == ConstValue::Tag::Str) {
            if (auto k = pack_sym8(*c->value.s)) return {Sym8Answer::Tag::Key, *k};
        }
        return {Sym8Answer::Tag::NotSym8};
    }
    if (const auto* s = v.lanes.as<vec::Lanes::Sym8>()) {
        if (v.validity) {
            if (row >= v.validity->size()) stop_index(v.validity->size(), row);
            if (!((*v.validity)[row] & 1)) return {Sym8Answer::Tag::Null};
        }
        return {Sym8Answer::Tag::Key, sym8_lane_key(*s, row)};
    }
    return {Sym8Answer::Tag::NotSym8};
}

// Accepts exactly the operands for which sym8_key_at answers Key or Null and not NotSym8. The two
// must change together, or a caller that relies on this test could meet a row without a key.
bool is_sym8_operand(const Vector& v) {
    if (v.lanes.as<vec::Lanes::Sym8>()) return true;
    if (const auto* c = v.lanes.as<vec::Lanes::Const>()) {
        if (c->value.tag == ConstValue::Tag::Null) return true;
        if (c->value.tag == ConstValue::Tag::Str) return pack_sym8(*c->value.s).has_value();
    }
    return false;
}

// ---- arithmetic and math ----

int64_t arith_int_scalar(ArithOp op, int64_t a, int64_t b) {
    switch (op) {
        // The sum is formed in unsigned arithmetic because signed overflow is undefined in C++.
        // The largest int64 plus 1 thus wraps to the smallest; Sub and Mul follow the same
        // pattern.
        case ArithOp::Add: return int64_t(uint64_t(a) + uint64_t(b));
        case ArithOp::Sub: return int64_t(uint64_t(a) - uint64_t(b));
        case ArithOp::Mul: return int64_t(uint64_t(a) * uint64_t(b));
        // A divisor of -1 has remainder 0 for every a, but the smallest int64 % -1 overflows in
        // the hardware division, so it is answered without dividing. Otherwise the sign follows a:
        // -7 % 3 is -1.
        case ArithOp::Mod: return (b == 0 || b == -1) ? 0 : a % b;
        default: stop_unreachable("div lowers to f64");
    }
}

std::vector<int64_t> arith_int_rows(ArithOp op, const FlatInt& l, const FlatInt& r, uint64_t n) {
    // Checked ahead of the loop so that Div stops even when n is 0, a case in which
    // arith_int_scalar would not be called at all.
    if (op == ArithOp::Div) stop_unreachable("div lowers to f64");
    std::vector<int64_t> out(n);
    // The visit sits outside the loop, so the forms are resolved once per call and not once per
    // row. With seven forms on each side this instantiates 49 loops, which is the cost of adding
    // another form.
    std::visit(
        [&](const auto& a, const auto& b) {
            for (uint64_t i = 0; i < n; ++i) out[i] = arith_int_scalar(op, flat_row(a, i), flat_row(b, i));
        },
        l.v, r.v);
    return out;
}

double arith_float_scalar(ArithOp op, double a, double b) {
    switch (op) {
        case ArithOp::Add: return a + b;
        case ArithOp::Sub: return a - b;
        case ArithOp::Mul: return a * b;
        case ArithOp::Div: return a / b;
        // Mod ends here. As in the integer version the sign follows a, so fmod(-7, 3) is -1, but a
        // zero divisor gives NaN where the integer version gives 0.
        default: return std::fmod(a, b);
    }
}

double math_scalar(MathFn func, double x) {
    switch (func) {
        case MathFn::Log: return std::log(x);
        case MathFn::Log1p: return std::log1p(x);
        case MathFn::Exp: return std::exp(x);
        case MathFn::Sqrt: return std::sqrt(x);
        case MathFn::Sign:
            // Both comparisons below are false for NaN, so without this line it would come out as
            // 0.0. Negative zero does reach them and becomes plain 0.0.
            if (std::isnan(x)) return x;
            return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0;
        // std::round takes halves away from zero, whatever the current rounding mode: 2.5 gives 3
        // and -2.5 gives -3.
        case MathFn::Round: return std::round(x);
        case MathFn::Floor: return std::floor(x);
        default: return std::ceil(x);
    }
}

// ---- truncation ----

namespace {
// C++ division truncates toward zero, so a negative v leaves a negative remainder. For v = -7 and
// unit = 5, r is -2 and becomes 3, and v - 3 is -10, the multiple below v; the raw remainder would
// lead to -5, above it. This needs a positive unit.
inline int64_t euclid_rem(int64_t v, int64_t unit) {
    int64_t r = v % unit;
    return r < 0 ? r + unit : r;
}
}  // namespace

std::vector<int64_t> truncate_for_codes(int64_t base, const ForCodes& codes,
                                        const std::optional<std::vector<uint8_t>>& validity, int64_t unit) {
    if (unit == 0) divide_by_zero();
    const uint64_t n = codes.size();
    std::vector<int64_t> out(n);
    // One check up front lets the loop index the validity bytes directly. The branch is taken only
    // when n is at least 1, so n - 1 cannot wrap.
    if (validity && validity->size() < n) stop_index(validity->size(), n - 1);
    std::visit(
        [&](const auto& cs) {
            // r is the last rounded value: values that stay within a few units of
            // it advance without a division.
            bool have = false;
            int64_t r = 0;
            for (uint64_t i = 0; i < n; ++i) {
                // A null row writes 0 and leaves r and have alone, so a run of close values goes
                // on across nulls without starting over.
                if (validity && !((*validity)[i] & 1)) {
                    out[i] = 0;
                    continue;
                }
                int64_t v = int64_t(uint64_t(base) + uint64_t(cs[i]));
                int64_t d;
                // The shortcut needs an earlier rounded value at or below v. The subtraction is
                // checked because a very negative r and a large v can be further apart than int64
                // holds; such a row takes the full path below.
                if (have && v >= r && !__builtin_sub_overflow(v, r, &d)) {
                    if (d < unit) {
                        out[i] = r;
                        continue;
                    }
                    // The limit on unit keeps 4 * unit at 2^62 or less, so the product cannot
                    // overflow. With unit 10 and r = 20, v = 27 keeps 20 through the test above; v
                    // = 45 has d = 25 and moves r by 2 * 10 to 40; v = 95 is then 55 away and goes
                    // to the remainder below, which gives 90.
                    if (unit <= (int64_t(1) << 60) && d < 4 * unit) {
                        r += (d / unit) * unit;
                        out[i] = r;
                        continue;
                    }
                }
                r = v - euclid_rem(v, unit);
                have = true;
                out[i] = r;
            }
        },
        codes.codes);
    return out;
}

std::pair<bool, int64_t> truncate_pair(int64_t unit, int64_t a, int64_t b) {
    if (unit == 0) divide_by_zero();
    int64_t ra, rb;
    // Rounding down can pass the smallest int64: for that value and unit 10 the remainder is 2,
    // and subtracting 2 overflows. The pair is then reported as not ok with value 0. For b only
    // the overflow matters; its rounded value is dropped.
    bool ok = !__builtin_sub_overflow(a, euclid_rem(a, unit), &ra);
    ok = !__builtin_sub_overflow(b, euclid_rem(b, unit), &rb) && ok;
    return {ok, ok ? ra : 0};
}

// ---- selection ----

std::optional<std::vector<uint8_t>> select_validity(std::span<const uint8_t> mask,
                                                    const std::optional<std::vector<uint8_t>>& mask_validity,
                                                    const ValidityDesc& t, const ValidityDesc& e, uint64_t n) {
    using VT = ValidityDesc::Tag;
    // With no nulls on either branch, a row is null only where the mask itself is, so the mask's
    // validity is the whole answer. The mask bytes are not read, nor is their length checked.
    if (t.tag == VT::AllValid && e.tag == VT::AllValid) return mask_validity;
    if (mask.size() < n) compute_slice_oob(n, mask.size());
    if (t.tag == VT::Bytes && t.len < n) compute_slice_oob(n, t.len);
    if (e.tag == VT::Bytes && e.len < n) compute_slice_oob(n, e.len);
    std::vector<uint8_t> out(n);
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t m = mask[i] & 1, nm = m ^ 1;
        uint8_t tv = t.tag == VT::AllValid ? 1 : t.tag == VT::AllNull ? 0 : (t.bytes[i] & 1);
        uint8_t ev = e.tag == VT::AllValid ? 1 : e.tag == VT::AllNull ? 0 : (e.bytes[i] & 1);
        // Picks the validity of the chosen branch without a jump: with m = 1, tv = 0 and ev = 1
        // the result is (1 & 0) | (0 & 1) = 0, null although the other branch is valid.
        out[i] = uint8_t((m & tv) | (nm & ev));
    }
    if (mask_validity) {
        if (mask_validity->size() < n) compute_slice_oob(n, mask_validity->size());
        for (uint64_t i = 0; i < n; ++i) out[i] &= (*mask_validity)[i] & 1;
    }
    // A result without nulls goes back as none, the form that the other validity helpers read as
    // all valid. An empty result takes this path too.
    if (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 1; })) return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> select_bool(std::span<const uint8_t> mask, uint64_t n, const BoolView& t,
                                                const BoolView& e) {
    using BT = BoolView::Tag;
    // Packed bits, a missing view and the null constant are all refused, so none from this
    // function means that the inputs do not fit. It says nothing about nulls, unlike none from
    // select_validity.
    auto usable = [n](const BoolView& v) {
        if (v.tag == BT::Const) return v.value != 2;
        return v.tag == BT::Bytes && v.len >= n;
    };
    if (n > mask.size() || !usable(t) || !usable(e)) return std::nullopt;
    std::vector<uint8_t> out(n);
    const uint8_t tc = t.value, ec = e.value;
    const bool tb = t.tag == BT::Bytes, eb = e.tag == BT::Bytes;
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t m = uint8_t(0 - (mask[i] & 1));  // 0x00 or 0xff
        uint8_t tv = tb ? t.bytes[i] : tc;
        uint8_t ev = eb ? e.bytes[i] : ec;
        // The last & 1 is needed because ~m is computed as an int with its high bits set, and
        // because source bytes may carry more than bit 0. For mask 0, then 1 and else 0 it gives
        // (0x00 & 1) | (~0x00 & 0) = 0.
        out[i] = uint8_t(((m & tv) | (~m & ev)) & 1);
    }
    return out;
}

// ---- string vectors ----

Vector text_vector_from_spans(std::vector<uint8_t> heap, std::span<const TextSpan> spans) {
    // The heap moves into shared storage before its address is taken, because the views keep raw
    // pointers into it. The owner entry added to the views then keeps that storage alive for as
    // long as they hold it.
    auto storage = std::make_shared<std::vector<uint8_t>>(std::move(heap));
    StrViews views = str_views_with_capacity(spans.size());
    const uint8_t* base = storage->data();
    const uint64_t len = storage->size();
    str_views_add_owner(views, ViewOwner::of_buffer(storage));
    for (const TextSpan& s : spans) {
        // End closes the list early, so the vector can have fewer rows than there are spans. A
        // Null span still pushes an empty view with a zero validity byte, which keeps views and
        // validity aligned row by row.
        if (s.tag == TextSpan::Tag::End) break;
        if (s.tag == TextSpan::Tag::Null) {
            views.views.push_back(View{});
            views.validity.push_back(0);
            continue;
        }
        if (s.start > s.end) compute_slice_oob(s.start, s.end);
        if (s.end > len) compute_slice_oob(s.end, len);
        views.views.push_back(View::of(base + s.start, uint32_t(s.end - s.start)));
        views.validity.push_back(1);
    }
    Vector v;
    v.kind = Kind::Str;
    v.lanes.v = vec::Lanes::Str{std::move(views)};
    return v;
}

void clone_storage_owners(std::vector<ViewOwner>& dst, const std::vector<ViewOwner>& src) {
    for (const ViewOwner& o : src) dst.push_back(o);  // copies raise the counts
}

SharedBytes shared_bytes_new(std::string_view text) {
    SharedBytes out;
    out.len = text.size();
    if (text.empty()) return out;
    // The count and the bytes share one block of the engine's pool.
    std::shared_ptr<uint8_t[]> bytes = std::allocate_shared<uint8_t[]>(PoolAllocator<uint8_t>{}, text.size());
    std::memcpy(bytes.get(), text.data(), text.size());
    // The raw pointer is taken before bytes is moved into the owner, since the moved-from pointer
    // is null afterwards. The array itself does not move, so data stays correct while the owner
    // lives.
    out.data = bytes.get();
    out.owner = ViewOwner::of_bytes(std::shared_ptr<const uint8_t[]>(std::move(bytes)), text.size());
    return out;
}

std::optional<VectorRc> dict_values_with_text(const VectorRc& values, std::string_view text) {
    const auto* s = values->lanes.as<vec::Lanes::Str>();
    if (!s) return std::nullopt;
    const StrViews& src = s->views;
    // All entries are checked before anything is built. An entry beyond the end of the validity
    // bytes counts as null, and a view that is neither inline nor backed by an address is refused
    // too.
    for (uint64_t i = 0; i < src.size(); ++i) {
        if (i >= src.validity.size() || !(src.validity[i] & 1)) return std::nullopt;
        const View& w = src.views[i];
        if (!w.is_inline() && w.address() == nullptr) return std::nullopt;
    }
    StrViews out = str_views_with_capacity(src.size() + 1);
    // The copied views still point into the source's buffers, so the new vector must hold those
    // owners as well as the one for the added text.
    clone_storage_owners(out.owners, src.owners);
    auto storage = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
    const uint8_t* p = storage->data();
    str_views_add_owner(out, ViewOwner::of_buffer(storage));
    // Old entries keep their positions, so codes already written against the source remain
    // correct. With three entries they keep codes 0 to 2, and the added text gets code 3.
    out.views.assign(src.views.begin(), src.views.end());
    out.validity.assign(src.size(), 1);
    out.views.push_back(View::of(p, uint32_t(text.size())));
    out.validity.push_back(1);
    Vector v;
    v.kind = Kind::Str;
    v.lanes.v = vec::Lanes::Str{std::move(out)};
    return VectorRc::make(std::move(v));
}

// ---- lane kernels ----

namespace {
[[noreturn]] void min_gt_max(int64_t lo, int64_t hi) {
    stop("min > max. min = " + std::to_string(lo) + ", max = " + std::to_string(hi));
}
// Computed in unsigned arithmetic so that a long or descending sequence wraps with defined
// behaviour: start 10, step -3 and i = 4 give -2.
inline int64_t seq_at(const vec::Lanes::Seq& s, uint64_t i) {
    return int64_t(uint64_t(s.start) + uint64_t(s.step) * i);
}
inline int64_t dict_at(const vec::Lanes::IntDict& d, uint64_t i) {
    if (i >= d.cell->lanes) stop_index(d.cell->lanes, i);
    uint8_t code = d.cell->payload[i];
    if (code >= d.values.size()) stop_index(d.values.size(), code);
    return d.values[code];
}
inline int64_t span_at(std::span<const int64_t> v, uint64_t i) {
    if (i >= v.size()) stop_index(v.size(), i);
    return v[i];
}
template <class F>
std::vector<int64_t> int_rows(uint64_t n, F&& f) {
    std::vector<int64_t> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = f(i);
    return out;
}
// Integers have no fraction, so the three rounding functions return the converted value. The
// default is Sign, taken from v itself, whereas the default in math_scalar is ceil; a new MathFn
// therefore needs its own case in both.
inline double math_of_int(MathFn func, int64_t v) {
    double d = double(v);
    switch (func) {
        case MathFn::Log: return std::log(d);
        case MathFn::Log1p: return std::log1p(d);
        case MathFn::Exp: return std::exp(d);
        case MathFn::Sqrt: return std::sqrt(d);
        case MathFn::Round:
        case MathFn::Floor:
        case MathFn::Ceil: return d;
        default: return v > 0 ? 1.0 : v < 0 ? -1.0 : 0.0;
    }
}
template <class F>
std::vector<double> math_rows(MathFn func, uint64_t n, F&& at) {
    std::vector<double> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = math_of_int(func, at(i));
    return out;
}
inline int64_t sign_of(int64_t v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }
inline bool valid_byte(const std::optional<std::vector<uint8_t>>& validity, uint64_t i) {
    if (!validity) return true;
    if (i >= validity->size()) stop_index(validity->size(), i);
    return (*validity)[i] & 1;
}
}  // namespace

int64_t clamp_int(int64_t v, int64_t lo, int64_t hi) {
    if (hi < lo) min_gt_max(lo, hi);
    return std::min(std::max(v, lo), hi);
}

std::vector<int64_t> clamp_seq_lanes(const vec::Lanes::Seq& s, int64_t lo, int64_t hi, uint64_t n) {
    // Like the other clamp kernels, this checks the bounds before the loop, so inverted bounds
    // stop even with no rows and the loop can clamp without testing them again.
    if (hi < lo) min_gt_max(lo, hi);
    return int_rows(n, [&](uint64_t i) { return std::min(std::max(seq_at(s, i), lo), hi); });
}
std::vector<int64_t> clamp_dict_lanes(const vec::Lanes::IntDict& d, int64_t lo, int64_t hi, uint64_t n) {
    if (hi < lo) min_gt_max(lo, hi);
    return int_rows(n, [&](uint64_t i) { return std::min(std::max(dict_at(d, i), lo), hi); });
}
std::vector<int64_t> clamp_i64_lanes(std::span<const int64_t> values, int64_t lo, int64_t hi, uint64_t n) {
    if (hi < lo) min_gt_max(lo, hi);
    if (n > values.size()) stop_index(values.size(), n - 1);
    return int_rows(n, [&](uint64_t i) { return std::min(std::max(values[i], lo), hi); });
}

std::vector<int64_t> abs_seq_lanes(const vec::Lanes::Seq& s, uint64_t n) {
    return int_rows(n, [&](uint64_t i) {
        int64_t v = seq_at(s, i);
        // Negating through unsigned avoids undefined overflow. The smallest int64 has no positive
        // counterpart and comes back unchanged, still negative.
        return v < 0 ? int64_t(0 - uint64_t(v)) : v;
    });
}

std::vector<int64_t> bits_to_int(const Cell* bits, uint64_t n) {
    return int_rows(n, [&](uint64_t i) { return int64_t(bool_cell_bit(bits, i)); });
}
std::vector<int64_t> bytes_to_int(std::span<const uint8_t> bytes, uint64_t n) {
    if (n > bytes.size()) stop_index(bytes.size(), n - 1);
    return int_rows(n, [&](uint64_t i) { return int64_t(bytes[i]); });
}

std::vector<double> int_rows_to_float(const FlatInt& f, uint64_t n) {
    std::vector<double> out(n);
    // The form is resolved once, outside the loop. Validity is not consulted, so null rows get
    // whatever number their lane holds and the caller has to carry the nulls over.
    std::visit([&](const auto& x) { for (uint64_t i = 0; i < n; ++i) out[i] = double(flat_row(x, i)); }, f.v);
    return out;
}

// Lets work done once per dictionary entry be spread over the rows: codes 2, 0, 2 with table 7, 8,
// 9 give 9, 7, 9. The table must cover each code that occurs, even one on a null row.
std::vector<uint8_t> gather_code_bytes(std::span<const uint32_t> codes, std::span<const uint8_t> table) {
    std::vector<uint8_t> out(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] >= table.size()) stop_index(table.size(), codes[i]);
        out[i] = table[codes[i]];
    }
    return out;
}
std::vector<int64_t> gather_code_ints(std::span<const uint32_t> codes, std::span<const uint64_t> table) {
    std::vector<int64_t> out(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] >= table.size()) stop_index(table.size(), codes[i]);
        out[i] = int64_t(table[codes[i]]);
    }
    return out;
}

// For start 7, step 5 and unit 10, the first four rows 7, 12, 17, 22 become 0, 10, 10, 20.
std::vector<int64_t> truncate_seq_lanes(const vec::Lanes::Seq& s, int64_t unit, uint64_t n) {
    if (unit == 0) divide_by_zero();
    return int_rows(n, [&](uint64_t i) {
        int64_t v = seq_at(s, i);
        return v - euclid_rem(v, unit);
    });
}

std::vector<uint8_t> fill_bool_bytes(std::span<const uint8_t> bytes, const std::optional<std::vector<uint8_t>>& validity,
                                     uint8_t fill, uint64_t n) {
    if (n > bytes.size()) stop_index(bytes.size(), n - 1);
    std::vector<uint8_t> out(n);
    // The mask applies to the fill as well as to the source byte, so the output holds just 0 or 1.
    // Without validity this is a masked copy, whereas fill_codes and fill_sym8 require validity.
    for (uint64_t i = 0; i < n; ++i) out[i] = (valid_byte(validity, i) ? bytes[i] : fill) & 1;
    return out;
}
std::vector<uint8_t> fill_bool_bits(const Cell* bits, const std::optional<std::vector<uint8_t>>& validity, uint8_t fill,
                                    uint64_t n) {
    std::vector<uint8_t> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = (valid_byte(validity, i) ? bool_cell_bit(bits, i) : fill) & 1;
    return out;
}
std::vector<uint32_t> fill_codes(std::span<const uint32_t> codes, const std::optional<std::vector<uint8_t>>& validity,
                                 uint32_t fill_code) {
    DV_ASSERT_MSG(validity.has_value(), "fill_null fast paths run on vectors with validity");
    std::vector<uint32_t> out(codes.size());
    // fill_code is written without a check, so it must already be a code of the dictionary that
    // goes with the result, such as the last code of the one dict_values_with_text returns.
    for (size_t i = 0; i < codes.size(); ++i) out[i] = valid_byte(validity, i) ? codes[i] : fill_code;
    return out;
}
RawVector<uint64_t> fill_sym8(const vec::Lanes::Sym8& keys, const std::optional<std::vector<uint8_t>>& validity,
                              uint64_t fill_key, uint64_t n) {
    DV_ASSERT_MSG(validity.has_value(), "fill_null fast paths run on vectors with validity");
    RawVector<uint64_t> out(n);
    // The key is read for valid rows only; a null row takes fill_key without touching the lane.
    for (uint64_t i = 0; i < n; ++i) out[i] = valid_byte(validity, i) ? sym8_lane_key(keys, i) : fill_key;
    return out;
}

// This overload and the dictionary one check each row against their lanes, while the sequence one
// computes its values and has no length to exceed. None of the three sees validity, so the caller
// attaches it to the result.
std::vector<double> unary_math_collect(std::span<const int64_t> values, MathFn func, uint64_t n) {
    return math_rows(func, n, [&](uint64_t i) { return span_at(values, i); });
}
std::vector<double> unary_math_collect(const vec::Lanes::Seq& s, MathFn func, uint64_t n) {
    return math_rows(func, n, [&](uint64_t i) { return seq_at(s, i); });
}
std::vector<double> unary_math_collect(const vec::Lanes::IntDict& d, MathFn func, uint64_t n) {
    return math_rows(func, n, [&](uint64_t i) { return dict_at(d, i); });
}
std::vector<int64_t> sign_lanes(std::span<const int64_t> values, uint64_t n) {
    return int_rows(n, [&](uint64_t i) { return sign_of(span_at(values, i)); });
}
std::vector<int64_t> sign_lanes(const vec::Lanes::Seq& s, uint64_t n) {
    return int_rows(n, [&](uint64_t i) { return sign_of(seq_at(s, i)); });
}
std::vector<int64_t> sign_lanes(const vec::Lanes::IntDict& d, uint64_t n) {
    return int_rows(n, [&](uint64_t i) { return sign_of(dict_at(d, i)); });
}

// ---- result vectors ----

Vector bool_lanes_vector(std::vector<uint8_t> values, std::optional<std::vector<uint8_t>> validity) {
    Vector v;
    v.kind = Kind::Bool;
    v.lanes.v = vec::Lanes::Bool{std::move(values)};
    v.validity = std::move(validity);
    return v;
}

// The value is stored once beside its lane count, and validity stays unset even for a null value.
// The null is carried by the value's tag, which is where is_null_const looks for it.
Vector const_vector(Kind kind, uint64_t lanes, ConstValue value) {
    Vector v;
    v.kind = kind;
    v.lanes.v = vec::Lanes::Const{lanes, std::move(value)};
    return v;
}

}  // namespace dravik
