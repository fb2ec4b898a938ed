// Conditional selection: `if_else_kernel` picks, lane by lane, the then lane
// where the condition holds and the else lane where it does not; a null
// condition gives a null lane. Any operand may be one lane, broadcast.
#pragma once

#include "alloc/cell.h"
#include "blocks/error.h"

namespace dravik {

KernelResult<CellRef> if_else_kernel(const CellRef& cond, const CellRef& then_col, const CellRef& else_col);

}  // namespace dravik
