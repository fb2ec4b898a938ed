// The plan optimizer's entry: every plan that is collected, explained or run
// into a file passes through `optimize_plan` before it is lowered.
#pragma once

#include "plan/plan.h"

namespace dravik {

// Returns an equivalent plan that reads fewer columns and rows and computes
// less. The input must type-check; never fails.
Plan optimize_plan(const Plan& plan);
Plan optimize_plan(Plan&& plan);

}  // namespace dravik
