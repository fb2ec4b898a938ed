// Whole-column program support: the column of a literal. (Program evaluation
// over whole columns joins this module.)
#pragma once

#include <cstdint>

#include "alloc/cell.h"
#include "plan/expr.h"

namespace dravik {

// A column of len (>= 1) lanes that all hold the literal: one Constant cell for
// every value (a string stored once however many lanes), retagged for Date,
// Timestamp and Time; a null literal gives null blocks (a Directory of them
// above 2048 lanes).
CellRef const_column(const Literal& lit, uint64_t len);

}  // namespace dravik
