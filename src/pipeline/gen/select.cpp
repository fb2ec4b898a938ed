// The masked select families (see gen/kernels.h): one template over the pair
// of forms; the only per-lane choice is the mask byte.
// The kernel loops here are written to vectorise; the vectoriser's cheapest
// cost model (the default at -O2) leaves loops of run-time length scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include "pipeline/compute.h"
#include "pipeline/gen/kernels.h"

namespace dravik {

namespace {

template <class T>
constexpr bool is_scalar_form = std::is_same_v<T, F64Scalar> || std::is_same_v<T, I64Scalar>;

template <class T>
inline bool short_of(const T& x, uint64_t n) {
    if constexpr (is_scalar_form<T>) return false;
    else return x.len < n;
}

// f64 lanes are copied bit for bit (NaN payloads and signed zeros kept);
// integer lanes are summed in i64 and then converted.
template <class L, class R>
F64Result select_f64(const uint8_t* mask, uint64_t mask_len, const L a, const R b, uint64_t n) {
    if (mask_len < n || short_of(a, n) || short_of(b, n)) return std::nullopt;
    std::vector<double> out(n);
    double* __restrict o = out.data();
    for (uint64_t i = 0; i < n; ++i) o[i] = mask[i] == 1 ? a.atf(i) : b.atf(i);
    return out;
}

template <class L, class R>
I64Result select_i64(const uint8_t* mask, uint64_t mask_len, const L a, const R b, uint64_t n) {
    if (mask_len < n || short_of(a, n) || short_of(b, n)) return std::nullopt;
    std::vector<int64_t> out(n);
    int64_t* __restrict o = out.data();
    for (uint64_t i = 0; i < n; ++i) o[i] = mask[i] == 1 ? a.at(i) : b.at(i);
    return out;
}

// The select form of a flat operand: its lanes, or its present scalar.
using SelectNumForm = std::variant<F64Lanes, I64Lanes, For8Lanes, For16Lanes, For32Lanes, F64Scalar>;
using SelectIntForm = std::variant<I64Lanes, For8Lanes, For16Lanes, For32Lanes, I64Scalar>;

std::optional<SelectNumForm> select_form(const FlatNum& f) {
    if (const auto* c = std::get_if<FlatNum::ConstF64>(&f.v)) {
        if (!c->present) return std::nullopt;
        return SelectNumForm{F64Scalar{c->value}};
    }
    auto lanes = num_lane_form(f);
    if (!lanes) return std::nullopt;
    return std::visit([](const auto& x) { return SelectNumForm{x}; }, *lanes);
}

std::optional<SelectIntForm> select_form(const FlatInt& f) {
    if (const auto* c = std::get_if<FlatInt::Const>(&f.v)) {
        if (!c->present) return std::nullopt;
        return SelectIntForm{I64Scalar{c->value}};
    }
    auto lanes = int_lane_form(f);
    if (!lanes) return std::nullopt;
    return std::visit([](const auto& x) { return SelectIntForm{x}; }, *lanes);
}

}  // namespace

#define DV_DEFINE_SELECT_FLOAT_PAIR(L, LT, R, RT)                                                              \
    F64Result select_float_##L##_##R(const uint8_t* mask, uint64_t mask_len, const LT& l, const RT& r, uint64_t n) { \
        return select_f64(mask, mask_len, l, r, n);                                                             \
    }
#define DV_DEFINE_SELECT_FLOAT_ROW(L, LT) DV_SELECT_FLOAT_FORMS_R(DV_DEFINE_SELECT_FLOAT_PAIR, L, LT)
DV_SELECT_FLOAT_FORMS(DV_DEFINE_SELECT_FLOAT_ROW)

#define DV_DEFINE_SELECT_INT_PAIR(L, LT, R, RT)                                                              \
    I64Result select_int_##L##_##R(const uint8_t* mask, uint64_t mask_len, const LT& l, const RT& r, uint64_t n) { \
        return select_i64(mask, mask_len, l, r, n);                                                           \
    }
#define DV_DEFINE_SELECT_INT_ROW(L, LT) DV_SELECT_INT_FORMS_R(DV_DEFINE_SELECT_INT_PAIR, L, LT)
DV_SELECT_INT_FORMS(DV_DEFINE_SELECT_INT_ROW)

F64Result select_float_dispatch(const uint8_t* mask, uint64_t mask_len, const FlatNum& l, const FlatNum& r,
                                uint64_t n) {
    auto a = select_form(l);
    if (!a) return std::nullopt;
    auto b = select_form(r);
    if (!b) return std::nullopt;
    return std::visit([&](const auto& x, const auto& y) { return select_f64(mask, mask_len, x, y, n); }, *a, *b);
}

I64Result select_int_dispatch(const uint8_t* mask, uint64_t mask_len, const FlatInt& l, const FlatInt& r,
                              uint64_t n) {
    auto a = select_form(l);
    if (!a) return std::nullopt;
    auto b = select_form(r);
    if (!b) return std::nullopt;
    return std::visit([&](const auto& x, const auto& y) { return select_i64(mask, mask_len, x, y, n); }, *a, *b);
}

}  // namespace dravik
