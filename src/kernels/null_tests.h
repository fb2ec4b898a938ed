// Null and NaN tests: is_null tells for every lane whether it is null (never
// a null result lane); is_nan tells for every lane of a Float column whether
// it holds a NaN of any sign or payload, keeping the input's null lanes.
#pragma once

#include "alloc/cell.h"
#include "blocks/error.h"

namespace dravik {

// Type for a Table column.
KernelResult<CellRef> is_null_kernel(const CellRef& column);
// Type for every kind but Float.
KernelResult<CellRef> is_nan_kernel(const CellRef& column);

}  // namespace dravik
