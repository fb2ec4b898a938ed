// The plan optimizer's entry: every plan that is collected, explained or run
// into a file passes through `optimize_plan` before it is lowered. It shares
// repeated heavy sub-plans once, then runs rounds of folding, filter pushdown,
// semi-join reduction, partial aggregation, a type check, projection and slice
// pushdown until a round leaves the explain text unchanged.
#pragma once

#include <cstdint>

#include "plan/plan.h"

namespace dravik {

inline constexpr uint32_t MAX_OPTIMIZER_ROUNDS = 10;

// Returns an equivalent plan that reads fewer columns and rows and computes
// less. The input must type-check (else an internal stop); never fails. A deep
// plan is optimised on a helper thread with a large stack while the caller
// waits, so any thread may call this whatever its stack size.
Plan optimize_plan(const Plan& plan);
Plan optimize_plan(Plan&& plan);
// The same, reporting how many rounds ran (1 to MAX_OPTIMIZER_ROUNDS; 0 when
// the optimizer is switched off).
Plan optimize_plan_counted(Plan plan, uint32_t& rounds);

// Test switch: with the optimizer off, optimize_plan returns its input
// unchanged, so that the test suite can run every query both ways. Not a user
// setting.
void set_optimizer_enabled(bool on);
bool optimizer_enabled();

}  // namespace dravik
