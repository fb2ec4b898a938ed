// Partial aggregate pushdown: a group-by over an inner join aggregates one
// join input first, so that the join meets fewer rows. Fourth pass of every
// round.
#pragma once

#include "plan/plan.h"

namespace dravik {

Plan partial_agg_pushdown(Plan plan);

}  // namespace dravik
