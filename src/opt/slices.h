// Slice pushdown: row windows move down through row-by-row projections, merge
// with the windows they meet, and become a scan's row limit when they start at
// row 0. Last pass of every round.
#pragma once

#include <cstdint>

#include "plan/plan.h"

namespace dravik {

Plan pushdown_slices(Plan plan);
// A plan giving the rows [offset, offset + len) of `plan`.
Plan apply_slice(Plan plan, uint64_t offset, uint64_t len);

}  // namespace dravik
