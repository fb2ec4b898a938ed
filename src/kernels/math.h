// Unary numeric kernels over Int and Float columns: abs, neg, pow, clip and
// the eight math functions. Each decodes its operand once, runs one tight loop
// over every lane (null lanes included, their values unused) and rebuilds the
// column with the operand's validity.
#pragma once

#include "alloc/cell.h"
#include "blocks/error.h"
#include "plan/expr.h"
#include "plan/ops.h"

namespace dravik {

KernelResult<CellRef> abs_kernel(const CellRef& col);
KernelResult<CellRef> neg_kernel(const CellRef& col);
KernelResult<CellRef> pow_kernel(const CellRef& col, double exponent);
KernelResult<CellRef> clip_kernel(const CellRef& col, const Literal& lo, const Literal& hi);
KernelResult<CellRef> math_kernel(const CellRef& col, MathFn fn);

// Lane functions, exposed for the per-block evaluators.
inline int64_t abs_i64_wrapping(int64_t v) { return v < 0 ? int64_t(uint64_t(0) - uint64_t(v)) : v; }
inline int64_t neg_i64_wrapping(int64_t v) { return int64_t(uint64_t(0) - uint64_t(v)); }
// 1.0, -1.0, +0.0 for either zero, and the default quiet NaN for NaN.
double sign_f64(double v);
// Nearest integral value, halves away from zero.
double round_half_away(double v);

}  // namespace dravik
