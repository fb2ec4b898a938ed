// Null filling: `fill_null_kernel` replaces every null lane with a literal of
// the column's own kind (no conversion between kinds), giving a column without
// nulls; `nan_to_null_kernel` turns the NaN lanes of a Float column into nulls.
// Both rebuild the column with the builders.
#pragma once

#include "alloc/cell.h"
#include "blocks/error.h"
#include "plan/expr.h"

namespace dravik {

KernelResult<CellRef> fill_null_kernel(const CellRef& col, const Literal& fill);
KernelResult<CellRef> nan_to_null_kernel(const CellRef& col);

}  // namespace dravik
