// The operand forms of the generated kernel families (plain signed 64-bit
// values, plain doubles, frame-of-reference codes of 8, 16 or 32 bits with
// lane = base + code) and the comparison families over them. `cmp_int_*`
// compares as signed 64-bit integers, `cmp_float_*` converts every lane to
// double and compares by IEEE rules (a NaN makes every operator but Ne false). Each member answers none when an
// operand holds fewer than n lanes; the block evaluator then goes another way.
// One template per family; the members are listed once in the form tables.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "plan/ops.h"

namespace dravik {

// Plain signed lanes; lane value base + lane (wrapping). Block evaluation
// always passes base 0.
struct I64Lanes {
    const int64_t* data;
    uint64_t len;
    int64_t base = 0;
    int64_t at(uint64_t i) const { return int64_t(uint64_t(base) + uint64_t(data[i])); }
    double atf(uint64_t i) const { return double(at(i)); }
};
struct F64Lanes {
    const double* data;
    uint64_t len;
    double atf(uint64_t i) const { return data[i]; }
};
template <class C>
struct ForLanes {
    int64_t base;
    const C* codes;
    uint64_t len;
    int64_t at(uint64_t i) const { return int64_t(uint64_t(base) + uint64_t(codes[i])); }
    double atf(uint64_t i) const { return double(at(i)); }
};
// Plain lanes read at chosen rows: lane i is row sel[i] of the plain values
// (the kept rows of a filter). The caller checks every index against the
// values' length before a kernel reads them; len is the number of rows chosen.
struct SelI64Lanes {
    const int64_t* data;
    const uint32_t* sel;
    uint64_t len;
    int64_t at(uint64_t i) const { return data[sel[i]]; }
    double atf(uint64_t i) const { return double(at(i)); }
};
struct SelF64Lanes {
    const double* data;
    const uint32_t* sel;
    uint64_t len;
    double atf(uint64_t i) const { return data[sel[i]]; }
};
using For8Lanes = ForLanes<uint8_t>;
using For16Lanes = ForLanes<uint16_t>;
using For32Lanes = ForLanes<uint32_t>;

// Lane forms of the integer family, in class order, and of the floating family.
using IntLaneForm = std::variant<I64Lanes, For8Lanes, For16Lanes, For32Lanes>;
using NumLaneForm = std::variant<F64Lanes, I64Lanes, For8Lanes, For16Lanes, For32Lanes>;

using CmpBytes = std::optional<std::vector<uint8_t>>;

// a op b, with the operator fixed at compile time.
template <CmpOp OP, class T>
inline uint8_t cmp_values(T a, T b) {
    if constexpr (OP == CmpOp::Eq) return a == b;
    else if constexpr (OP == CmpOp::Ne) return a != b;
    else if constexpr (OP == CmpOp::Lt) return a < b;
    else if constexpr (OP == CmpOp::Le) return a <= b;
    else if constexpr (OP == CmpOp::Gt) return a > b;
    else return a >= b;
}
// Calls f with the operator as a compile-time constant (std::integral_constant).
template <class F>
inline void with_cmp_op(CmpOp op, F&& f) {
    switch (op) {
        case CmpOp::Eq: f(std::integral_constant<CmpOp, CmpOp::Eq>{}); break;
        case CmpOp::Ne: f(std::integral_constant<CmpOp, CmpOp::Ne>{}); break;
        case CmpOp::Lt: f(std::integral_constant<CmpOp, CmpOp::Lt>{}); break;
        case CmpOp::Le: f(std::integral_constant<CmpOp, CmpOp::Le>{}); break;
        case CmpOp::Gt: f(std::integral_constant<CmpOp, CmpOp::Gt>{}); break;
        default: f(std::integral_constant<CmpOp, CmpOp::Ge>{}); break;
    }
}

// (name, lane type) of every form, for the member lists.
#define DV_CMP_INT_FORMS(X) X(i64, I64Lanes) X(for8, For8Lanes) X(for16, For16Lanes) X(for32, For32Lanes)
#define DV_CMP_INT_FORMS_R(X, L, LT) \
    X(L, LT, i64, I64Lanes) X(L, LT, for8, For8Lanes) X(L, LT, for16, For16Lanes) X(L, LT, for32, For32Lanes)
#define DV_CMP_NUM_FORMS(X) \
    X(f64, F64Lanes) X(i64, I64Lanes) X(for8, For8Lanes) X(for16, For16Lanes) X(for32, For32Lanes)
#define DV_CMP_NUM_FORMS_R(X, L, LT)                                                                    \
    X(L, LT, f64, F64Lanes) X(L, LT, i64, I64Lanes) X(L, LT, for8, For8Lanes) X(L, LT, for16, For16Lanes) \
    X(L, LT, for32, For32Lanes)

#define DV_DECLARE_CMP_INT_PAIR(L, LT, R, RT) CmpBytes cmp_int_##L##_##R(CmpOp op, const LT& l, const RT& r, uint64_t n);
#define DV_DECLARE_CMP_INT_ROW(L, LT)                                                 \
    DV_CMP_INT_FORMS_R(DV_DECLARE_CMP_INT_PAIR, L, LT)                                 \
    CmpBytes cmp_int_##L##_const(CmpOp op, const LT& l, int64_t c, uint64_t n);
DV_CMP_INT_FORMS(DV_DECLARE_CMP_INT_ROW)

#define DV_DECLARE_CMP_FLOAT_PAIR(L, LT, R, RT) \
    CmpBytes cmp_float_##L##_##R(CmpOp op, const LT& l, const RT& r, uint64_t n);
#define DV_DECLARE_CMP_FLOAT_ROW(L, LT)                                                \
    DV_CMP_NUM_FORMS_R(DV_DECLARE_CMP_FLOAT_PAIR, L, LT)                                \
    CmpBytes cmp_float_##L##_const(CmpOp op, const LT& l, double c, uint64_t n);
DV_CMP_NUM_FORMS(DV_DECLARE_CMP_FLOAT_ROW)

// The member for the pair of forms (lanes against lanes, or lanes against a scalar).
CmpBytes cmp_int_forms(CmpOp op, const IntLaneForm& l, const IntLaneForm& r, uint64_t n);
CmpBytes cmp_int_forms_const(CmpOp op, const IntLaneForm& l, int64_t c, uint64_t n);
CmpBytes cmp_float_forms(CmpOp op, const NumLaneForm& l, const NumLaneForm& r, uint64_t n);
CmpBytes cmp_float_forms_const(CmpOp op, const NumLaneForm& l, double c, uint64_t n);

// The comparison with a scalar ANDed into rows[0, n) in place (a filter
// narrowing its kept rows); false, rows untouched, when the operand holds
// fewer than n lanes.
bool cmp_int_forms_const_and(CmpOp op, const IntLaneForm& l, int64_t c, uint64_t n, uint8_t* rows);
bool cmp_float_forms_const_and(CmpOp op, const NumLaneForm& l, double c, uint64_t n, uint8_t* rows);

}  // namespace dravik
