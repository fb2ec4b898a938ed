// The column check shared by the lazy-frame builders. The builders themselves
// are the static members of LazyPlan (plan/plan.h), implemented in lazy.cpp;
// the run operations (collect, explain) hand plans to the optimizer and the
// query entry.
#pragma once

#include <vector>

#include "blocks/error.h"
#include "plan/expr.h"
#include "plan/plan.h"
#include "plan/schema.h"

namespace dravik {

// Every column the expressions reference, in list and tree order, must be in
// the schema (exact bytes); the first missing one is Column(name).
Result<void> check_columns_exist(const std::vector<Expr>& exprs, const Schema& schema);

}  // namespace dravik
