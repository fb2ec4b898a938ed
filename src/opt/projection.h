// Projection pushdown: the names each node's consumer needs are carried from
// the root down and translated through every node, so that each scan reads
// only the columns some node above it uses. Sixth pass of every round.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "plan/plan.h"

namespace dravik {

// Column names in byte-wise order, without duplicates.
using RequiredNames = std::set<std::string, std::less<>>;

// The plan with every scan's column list narrowed to what `required` (the
// names the plan's consumer needs) and the nodes above each scan use.
Plan pushdown_projection(Plan plan, RequiredNames required);
// Inserts every column name the expression reads.
void add_expr_columns(const Expr& e, RequiredNames& set);

}  // namespace dravik
