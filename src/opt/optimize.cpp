// The optimizer driver.
#include "opt/optimize.h"

namespace dravik {

Plan optimize_plan(const Plan& plan) { return optimize_plan(Plan(plan)); }

Plan optimize_plan(Plan&& plan) { return std::move(plan); }

}  // namespace dravik
