// The explain text of a plan: one line per node, inputs two spaces deeper than
// their parent, expressions in a compact functional notation. The optimizer
// compares these texts to see whether a round changed anything, so the
// rendering is a pure function of the plan.
#pragma once

#include <string>

#include "plan/expr.h"
#include "plan/plan.h"

namespace dravik {

// The whole plan, trailing whitespace removed.
std::string explain_plan(const Plan& plan);
// The line of one node at the given depth, then its inputs one level deeper.
void explain_node(const Plan& plan, uint32_t depth, std::string& out);
// One expression ("(a + 1)", "sum(x)"); aliases are transparent.
void explain_expr(const Expr& e, std::string& out);
// One output entry of a SELECT, WITH or aggregate list ("total = (a + b)").
void explain_named_expr(const Expr& e, std::string& out);
void explain_literal(const Literal& lit, std::string& out);
// "bool", "i64", "f64", "str", "table", "date", "timestamp", "time".
void kind_short_name(Kind kind, std::string& out);

}  // namespace dravik
