// The generated arithmetic, select and unary kernel families of block
// evaluation, over the operand forms of pipeline/compute_kernels.h (plain
// i64 or f64 lanes, frame-of-reference codes of 8, 16 or 32 bits, and one
// scalar). Every two-operand member reads its operands in place and returns
// exactly n results, or declines (an empty optional, nothing allocated) when
// an operand holds fewer than n lanes; the evaluator then computes the same
// values another way. Each family is one template; the X-macro tables below
// list its members, which the dispatchers and the tests reach by name.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pipeline/compute_kernels.h"
#include "pipeline/vector.h"
#include "plan/ops.h"

namespace dravik {

using F64Result = std::optional<LaneValues<double>>;
using I64Result = std::optional<LaneValues<int64_t>>;

// ---- floating arithmetic: f64 results ----
// The operator byte: 0 Add, 1 Sub, 2 Mul, 3 Div, any other value fmod.
// `const_on_left` (bit 0) says the scalar is the left operand.

#define DV_DECLARE_ARITH_FLOAT_PAIR(L, LT, R, RT) \
    F64Result arith_float_##L##_##R(uint8_t op, const LT& l, const RT& r, uint64_t n);
#define DV_DECLARE_ARITH_FLOAT_ROW(L, LT)                 \
    DV_CMP_NUM_FORMS_R(DV_DECLARE_ARITH_FLOAT_PAIR, L, LT) \
    F64Result arith_float_##L##_const(uint8_t op, const LT& l, bool const_on_left, uint64_t n, double c);
DV_CMP_NUM_FORMS(DV_DECLARE_ARITH_FLOAT_ROW)
#undef DV_DECLARE_ARITH_FLOAT_PAIR
#undef DV_DECLARE_ARITH_FLOAT_ROW

// ---- integer arithmetic: i64 results, wrapping ----
// The operator byte: 0 Add, 1 Sub, 2 Mul, 4 Mod (0 for a divisor of 0 or -1);
// any other byte stops with "div lowers to f64".

#define DV_DECLARE_ARITH_INT_PAIR(L, LT, R, RT) \
    I64Result arith_int_##L##_##R(uint8_t op, const LT& l, const RT& r, uint64_t n);
#define DV_DECLARE_ARITH_INT_ROW(L, LT)                 \
    DV_CMP_INT_FORMS_R(DV_DECLARE_ARITH_INT_PAIR, L, LT) \
    I64Result arith_int_##L##_const(uint8_t op, const LT& l, int64_t c, bool const_on_left, uint64_t n);
DV_CMP_INT_FORMS(DV_DECLARE_ARITH_INT_ROW)
#undef DV_DECLARE_ARITH_INT_PAIR
#undef DV_DECLARE_ARITH_INT_ROW

// ---- fused arithmetic: a scalar step feeding a lane-wise step ----
// out[i] = x[i] op1 c (or c op1 x[i] when `const_on_left`), then that value
// op2 y[i] (or y[i] op2 it when `inner_on_left` is clear): the two
// instructions' results lane for lane, in one pass that reads x and y
// together. Integer operators 0 Add, 1 Sub, 2 Mul (wrapping); floating ones
// 0 Add, 1 Sub, 2 Mul, 3 Div; any other byte, or an operand shorter than n,
// declines.
I64Result arith_int_fused(uint8_t op1, int64_t c, bool const_on_left, uint8_t op2, bool inner_on_left,
                          const I64Lanes& x, const I64Lanes& y, uint64_t n);
F64Result arith_float_fused(uint8_t op1, double c, bool const_on_left, uint8_t op2, bool inner_on_left,
                            const F64Lanes& x, const F64Lanes& y, uint64_t n);

// ---- fused arithmetic: a lane-wise step feeding a lane-wise step ----
// out[i] = (x[i] op1 y[i]) op2 z[i] (or z[i] op2 (x[i] op1 y[i]) when
// `inner_on_left` is clear), lane for lane the two instructions' results, in
// one pass that writes no inner lanes. The integer member wraps (operators 0
// Add, 1 Sub, 2 Mul); the floating members take 0 Add, 1 Sub, 2 Mul, 3 Div
// for the floating steps, an integer inner step as above converted as the
// floating arithmetic converts an integer lane, and an integer z converted
// the same way. Any other byte, or an operand shorter than n, declines.
I64Result arith_int_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const I64Lanes& x, const I64Lanes& y,
                                const I64Lanes& z, uint64_t n);
F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const I64Lanes& x, const I64Lanes& y,
                                  const I64Lanes& z, uint64_t n);
F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const I64Lanes& x, const I64Lanes& y,
                                  const F64Lanes& z, uint64_t n);
F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const F64Lanes& x, const F64Lanes& y,
                                  const F64Lanes& z, uint64_t n);
// The same members over the chosen rows of plain lanes: out[i] is the value
// at row sel[i], n the number of rows chosen; selection_top gives the
// greatest of n indexes (0 for none), to check them against the lanes first.
I64Result arith_int_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const SelI64Lanes& x,
                                const SelI64Lanes& y, const SelI64Lanes& z, uint64_t n);
F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const SelI64Lanes& x,
                                  const SelI64Lanes& y, const SelI64Lanes& z, uint64_t n);
F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const SelI64Lanes& x,
                                  const SelI64Lanes& y, const SelF64Lanes& z, uint64_t n);
F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const SelF64Lanes& x,
                                  const SelF64Lanes& y, const SelF64Lanes& z, uint64_t n);
uint32_t selection_top(const uint32_t* sel, uint64_t n);

// ---- masked select: out[i] = mask[i] == 1 ? left lane i : right lane i ----

// A scalar operand of the select families (every lane the same value).
struct F64Scalar {
    double value;
    double atf(uint64_t) const { return value; }
};
struct I64Scalar {
    int64_t value;
    int64_t at(uint64_t) const { return value; }
    double atf(uint64_t) const { return double(value); }
};

// Forms of the select families: the lane forms plus the scalar.
#define DV_SELECT_FLOAT_FORMS(X) DV_CMP_NUM_FORMS(X) X(const, F64Scalar)
#define DV_SELECT_FLOAT_FORMS_R(X, L, LT) DV_CMP_NUM_FORMS_R(X, L, LT) X(L, LT, const, F64Scalar)
#define DV_SELECT_INT_FORMS(X) DV_CMP_INT_FORMS(X) X(const, I64Scalar)
#define DV_SELECT_INT_FORMS_R(X, L, LT) DV_CMP_INT_FORMS_R(X, L, LT) X(L, LT, const, I64Scalar)

#define DV_DECLARE_SELECT_FLOAT_PAIR(L, LT, R, RT) \
    F64Result select_float_##L##_##R(const uint8_t* mask, uint64_t mask_len, const LT& l, const RT& r, uint64_t n);
#define DV_DECLARE_SELECT_FLOAT_ROW(L, LT) DV_SELECT_FLOAT_FORMS_R(DV_DECLARE_SELECT_FLOAT_PAIR, L, LT)
DV_SELECT_FLOAT_FORMS(DV_DECLARE_SELECT_FLOAT_ROW)
#undef DV_DECLARE_SELECT_FLOAT_PAIR
#undef DV_DECLARE_SELECT_FLOAT_ROW

#define DV_DECLARE_SELECT_INT_PAIR(L, LT, R, RT) \
    I64Result select_int_##L##_##R(const uint8_t* mask, uint64_t mask_len, const LT& l, const RT& r, uint64_t n);
#define DV_DECLARE_SELECT_INT_ROW(L, LT) DV_SELECT_INT_FORMS_R(DV_DECLARE_SELECT_INT_PAIR, L, LT)
DV_SELECT_INT_FORMS(DV_DECLARE_SELECT_INT_ROW)
#undef DV_DECLARE_SELECT_INT_PAIR
#undef DV_DECLARE_SELECT_INT_ROW

// ---- unary kernels on encoded Int lanes ----
// One result per lane of the form: For, one per code; Rle, the run lengths
// summed; Delta, one more than the codes. They always apply once called.
// Clip stops with "min > max. min = {lo}, max = {hi}" when hi < lo.

#define DV_UNARY_FORMS(X)                  \
    X(for, const vec::Lanes::For&)         \
    X(rle, const RleRuns&)                 \
    X(delta, const vec::Lanes::Delta&)

#define DV_DECLARE_UNARY(F, T)                                        \
    std::vector<int64_t> clip_##F(T lanes, int64_t lo, int64_t hi);    \
    std::vector<int64_t> sign_##F(T lanes);                            \
    std::vector<double> math_##F(T lanes, MathFn func);
DV_UNARY_FORMS(DV_DECLARE_UNARY)
#undef DV_DECLARE_UNARY

// ---- dispatchers over the evaluator's flat operands ----

struct FlatInt;
struct FlatNum;

// Integer arithmetic (op 0, 1, 2 or 4) of two flat operands; none when a side
// has no kernel form, is a null constant or is shorter than n. Two present
// constants are an internal stop (they fold before the flat path).
I64Result arith_int_dispatch(ArithOp op, const FlatInt& l, const FlatInt& r, uint64_t n);
// Floating arithmetic of two flat operands, as above.
F64Result arith_float_dispatch(ArithOp op, const FlatNum& l, const FlatNum& r, uint64_t n);
// Selects under a mask of one byte per lane.
F64Result select_float_dispatch(const uint8_t* mask, uint64_t mask_len, const FlatNum& l, const FlatNum& r, uint64_t n);
I64Result select_int_dispatch(const uint8_t* mask, uint64_t mask_len, const FlatInt& l, const FlatInt& r, uint64_t n);

}  // namespace dravik
