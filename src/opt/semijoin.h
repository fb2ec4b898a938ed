// Semi-join reduction: a Semi join under a group-by that feeds an inner join,
// so that only rows whose keys find a partner are aggregated. Third pass of
// every round.
#pragma once

#include "plan/plan.h"

namespace dravik {

Plan semi_join_reduction(Plan plan);

}  // namespace dravik
