// Unary numeric kernels: kind check, parameter check, one decode, one loop,
// one builder. Float sign and abs work on the bit pattern.
#include "kernels/math.h"

#include <bit>
#include <cmath>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"

namespace dravik {

// Runs one lane function over a numeric column and rebuilds the column around the results. Each
// kernel first narrows the column's kind to Int or Float, then checks its parameters, and then
// hands a lambda or lane function to one of three map templates. The templates decode to a value
// vector and a validity vector, transform the values and pass the validity on untouched. Int input
// stays Int where the result is integral and is widened to double otherwise.
double sign_f64(double v) {
    if (std::isnan(v)) return std::bit_cast<double>(uint64_t(0x7FF8000000000000));
    if (v > 0) return 1.0;
    if (v < 0) return -1.0;
    return 0.0;
}

double round_half_away(double v) { return std::round(v); }

namespace {

enum class NumKind { Int, Float };

// Int or Float proceed; Bool, Str, Table and the temporal kinds are Type.
KernelResult<NumKind> numeric_kind(const CellRef& col) {
    Kind k = kind_from_byte(col->kind);
    if (k == Kind::Int) return NumKind::Int;
    if (k == Kind::Float) return NumKind::Float;
    return fail(KernelError::type());
}

// The function also runs on null lanes, whose values are arbitrary, so it must be defined for any
// int64. That is why abs and neg use the wrapping forms: the smallest int64 maps to itself instead
// of overflowing.
template <class F>
CellRef map_int_to_int(const CellRef& col, F&& f) {
    auto [v, valid] = vector_into_int(col.get());
    for (auto& x : v) x = f(x);
    IntBuilder b = int_builder_new(Kind::Int);
    int_builder_extend(b, v, valid);
    return int_builder_finish(std::move(b));
}

// The conversion to double comes before f, so integers beyond 2^53 in magnitude may be rounded
// first.
template <class F>
CellRef map_int_to_float(const CellRef& col, F&& f) {
    auto [v, valid] = vector_into_int(col.get());
    std::vector<double> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = f(double(v[i]));
    FloatBuilder b = float_builder_new();
    float_builder_extend(b, out, valid);
    return float_builder_finish(std::move(b));
}

template <class F>
CellRef map_float(const CellRef& col, F&& f) {
    auto [v, valid] = vector_into_float(col.get());
    for (auto& x : v) x = f(x);
    FloatBuilder b = float_builder_new();
    float_builder_extend(b, v, valid);
    return float_builder_finish(std::move(b));
}

}  // namespace

KernelResult<CellRef> abs_kernel(const CellRef& col) {
    NumKind k = DV_TRY(numeric_kind(col));
    if (k == NumKind::Int) return map_int_to_int(col, abs_i64_wrapping);
    return map_float(col, [](double v) {
        // Clearing the top bit turns -0.0 into 0.0 and leaves a NaN's payload as it was.
        return std::bit_cast<double>(std::bit_cast<uint64_t>(v) & ~(uint64_t(1) << 63));
    });
}

KernelResult<CellRef> neg_kernel(const CellRef& col) {
    NumKind k = DV_TRY(numeric_kind(col));
    if (k == NumKind::Int) return map_int_to_int(col, neg_i64_wrapping);
    // Flipping the sign bit, unlike computing 0 - v, turns 0.0 into -0.0 and also changes the sign
    // of a NaN.
    return map_float(col, [](double v) { return std::bit_cast<double>(std::bit_cast<uint64_t>(v) ^ (uint64_t(1) << 63)); });
}

KernelResult<CellRef> pow_kernel(const CellRef& col, double e) {
    NumKind k = DV_TRY(numeric_kind(col));
    auto f = [e](double v) { return std::pow(v, e); };
    if (k == NumKind::Int) return map_int_to_float(col, f);
    return map_float(col, f);
}

// Bounds are inclusive and must match the column: an Int column takes only Int literals, while a
// Float column takes Int or Float ones. With bounds 2 and 5, the values 1, 3 and 9 become 2, 3 and
// 5. Reversed bounds are a type error, not an empty range.
KernelResult<CellRef> clip_kernel(const CellRef& col, const Literal& lo, const Literal& hi) {
    NumKind k = DV_TRY(numeric_kind(col));
    if (k == NumKind::Int) {
        if (lo.tag() != Literal::Tag::Int || hi.tag() != Literal::Tag::Int) return fail(KernelError::type());
        int64_t l = lo.as_int(), h = hi.as_int();
        if (l > h) return fail(KernelError::type());
        return map_int_to_int(col, [l, h](int64_t v) { return v < l ? l : v < h ? v : h; });
    }
    auto bound = [](const Literal& b) -> std::optional<double> {
        if (b.tag() == Literal::Tag::Int) return double(b.as_int());
        if (b.tag() == Literal::Tag::Float) return b.as_float();
        return std::nullopt;
    };
    auto l = bound(lo), h = bound(hi);
    if (!l || !h) return fail(KernelError::type());
    // A NaN bound fails the comparison too.
    if (!(*l <= *h)) return fail(KernelError::type());
    double lv = *l, hv = *h;
    // NaN is passed through explicitly, because std::max(lv, v) would return lv for it.
    return map_float(col, [lv, hv](double v) { return std::isnan(v) ? v : std::min(hv, std::max(lv, v)); });
}

KernelResult<CellRef> math_kernel(const CellRef& col, MathFn fn) {
    NumKind k = DV_TRY(numeric_kind(col));
    if (k == NumKind::Int) {
        switch (fn) {
            case MathFn::Round:
            case MathFn::Floor:
            // Integers are already integral, so the same column reference is returned without a
            // decode.
            case MathFn::Ceil: return col;
            case MathFn::Sign: return map_int_to_int(col, [](int64_t v) -> int64_t { return (v > 0) - (v < 0); });
            default: break;
        }
    }
    // Of the functions below, only Log, Log1p, Exp and Sqrt can still meet an Int column; Sign and
    // the rounding functions have returned by then, so they call map_float directly.
    auto apply = [&](auto f) -> CellRef { return k == NumKind::Int ? map_int_to_float(col, f) : map_float(col, f); };
    switch (fn) {
        case MathFn::Log: return apply([](double v) { return std::log(v); });
        case MathFn::Log1p: return apply([](double v) { return std::log1p(v); });
        case MathFn::Exp: return apply([](double v) { return std::exp(v); });
        case MathFn::Sqrt: return apply([](double v) { return std::sqrt(v); });
        case MathFn::Sign: return map_float(col, sign_f64);
        case MathFn::Round: return map_float(col, round_half_away);
        case MathFn::Floor: return map_float(col, [](double v) { return std::floor(v); });
        case MathFn::Ceil: return map_float(col, [](double v) { return std::ceil(v); });
    }
    // Reached only if fn holds a value outside the cases above.
    return fail(KernelError::type());
}

}  // namespace dravik
