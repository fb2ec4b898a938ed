// Casts between column kinds: Bool to Int, Int to Float, Float to Int with
// saturation, and the relabelling of Int lanes as Date, Timestamp or Time and
// back. Every other pair is a type error. No cast parses or formats text.
#pragma once

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/kinds.h"

namespace dravik {

// The column converted to the target kind byte. Same kind: the operand itself.
KernelResult<CellRef> cast_kernel(const CellRef& col, uint8_t target);
inline KernelResult<CellRef> cast_kernel(const CellRef& col, Kind target) { return cast_kernel(col, uint8_t(target)); }

// An Int column as Float, each value the nearest double (ties to even); null
// and constant leaves become null and constant Float blocks without decoding.
CellRef int_column_to_float(const CellRef& col);

// A double truncated toward zero, saturating at the signed 64-bit bounds
// (infinities included); NaN gives 0.
int64_t saturating_f64_to_i64(double v);

}  // namespace dravik
