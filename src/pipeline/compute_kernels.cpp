// The comparison kernel families (see compute_kernels.h): one loop template
// per family, instantiated per operator so the inner loop holds no branch.
// The kernel loops here are written to vectorise; the vectoriser's cheapest
// cost model (the default at -O2) leaves loops of run-time length scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include "pipeline/compute_kernels.h"

#include <type_traits>

namespace dravik {

namespace {

// The loops take their operands by value: the byte stores cannot alias them,
// so nothing is reloaded per lane.
template <CmpOp OP, class L, class R>
void cmp_int_loop(uint8_t* o, const L a, const R b, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) o[i] = cmp_values<OP>(a.at(i), b.at(i));
}
template <CmpOp OP, class L>
void cmp_int_const_loop(uint8_t* o, const L a, const int64_t c, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) o[i] = cmp_values<OP>(a.at(i), c);
}
template <CmpOp OP, class L, class R>
void cmp_float_loop(uint8_t* o, const L a, const R b, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) o[i] = cmp_values<OP>(a.atf(i), b.atf(i));
}
template <CmpOp OP, class L>
void cmp_float_const_loop(uint8_t* o, const L a, const double c, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) o[i] = cmp_values<OP>(a.atf(i), c);
}

// Integer family: values compared as signed 64-bit integers.
template <class L, class R>
CmpBytes cmp_int_lanes(CmpOp op, const L& l, const R& r, uint64_t n) {
    if (l.len < n || r.len < n) return std::nullopt;
    std::vector<uint8_t> out(n);
    with_cmp_op(op, [&](auto opc) { cmp_int_loop<decltype(opc)::value>(out.data(), l, r, n); });
    return out;
}
template <class L>
CmpBytes cmp_int_const(CmpOp op, const L& l, int64_t c, uint64_t n) {
    if (l.len < n) return std::nullopt;
    std::vector<uint8_t> out(n);
    with_cmp_op(op, [&](auto opc) { cmp_int_const_loop<decltype(opc)::value>(out.data(), l, c, n); });
    return out;
}

// Floating family: every lane converted to double, IEEE comparison.
template <class L, class R>
CmpBytes cmp_float_lanes(CmpOp op, const L& l, const R& r, uint64_t n) {
    if (l.len < n || r.len < n) return std::nullopt;
    std::vector<uint8_t> out(n);
    with_cmp_op(op, [&](auto opc) { cmp_float_loop<decltype(opc)::value>(out.data(), l, r, n); });
    return out;
}
template <class L>
CmpBytes cmp_float_const(CmpOp op, const L& l, double c, uint64_t n) {
    if (l.len < n) return std::nullopt;
    std::vector<uint8_t> out(n);
    with_cmp_op(op, [&](auto opc) { cmp_float_const_loop<decltype(opc)::value>(out.data(), l, c, n); });
    return out;
}

}  // namespace

#define DV_DEFINE_CMP_INT_PAIR(L, LT, R, RT)                                           \
    CmpBytes cmp_int_##L##_##R(CmpOp op, const LT& l, const RT& r, uint64_t n) {       \
        return cmp_int_lanes(op, l, r, n);                                              \
    }
#define DV_DEFINE_CMP_INT_ROW(L, LT)                                                   \
    DV_CMP_INT_FORMS_R(DV_DEFINE_CMP_INT_PAIR, L, LT)                                   \
    CmpBytes cmp_int_##L##_const(CmpOp op, const LT& l, int64_t c, uint64_t n) {        \
        return cmp_int_const(op, l, c, n);                                              \
    }
DV_CMP_INT_FORMS(DV_DEFINE_CMP_INT_ROW)

#define DV_DEFINE_CMP_FLOAT_PAIR(L, LT, R, RT)                                         \
    CmpBytes cmp_float_##L##_##R(CmpOp op, const LT& l, const RT& r, uint64_t n) {     \
        return cmp_float_lanes(op, l, r, n);                                            \
    }
#define DV_DEFINE_CMP_FLOAT_ROW(L, LT)                                                 \
    DV_CMP_NUM_FORMS_R(DV_DEFINE_CMP_FLOAT_PAIR, L, LT)                                 \
    CmpBytes cmp_float_##L##_const(CmpOp op, const LT& l, double c, uint64_t n) {       \
        return cmp_float_const(op, l, c, n);                                            \
    }
DV_CMP_NUM_FORMS(DV_DEFINE_CMP_FLOAT_ROW)

CmpBytes cmp_int_forms(CmpOp op, const IntLaneForm& l, const IntLaneForm& r, uint64_t n) {
    return std::visit([&](const auto& a, const auto& b) { return cmp_int_lanes(op, a, b, n); }, l, r);
}
CmpBytes cmp_int_forms_const(CmpOp op, const IntLaneForm& l, int64_t c, uint64_t n) {
    return std::visit([&](const auto& a) { return cmp_int_const(op, a, c, n); }, l);
}
CmpBytes cmp_float_forms(CmpOp op, const NumLaneForm& l, const NumLaneForm& r, uint64_t n) {
    return std::visit([&](const auto& a, const auto& b) { return cmp_float_lanes(op, a, b, n); }, l, r);
}
CmpBytes cmp_float_forms_const(CmpOp op, const NumLaneForm& l, double c, uint64_t n) {
    return std::visit([&](const auto& a) { return cmp_float_const(op, a, c, n); }, l);
}

}  // namespace dravik
