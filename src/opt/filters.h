// Filter pushdown: every Filter is taken apart into its conjuncts, and each
// conjunct sinks toward the scans as far as the nodes between allow - through
// sorts, unions, the pass-through columns of projections and into join inputs
// - ending in a scan's pushed-down predicate or in one Filter directly above
// the node that stops it. Second pass of every round.
#pragma once

#include <optional>
#include <vector>

#include "plan/plan.h"

namespace dravik {

Plan pushdown_filters(Plan plan);

// The operands of the top-level chain of And, left to right.
std::vector<Expr> split_conjuncts(Expr e);
// The conjuncts and-ed from the left; none for an empty list.
std::optional<Expr> conjoin(std::vector<Expr> list);
// The plan unchanged for an empty list, else a Filter of the conjoined list.
Plan filter_over(Plan plan, std::vector<Expr> list);
// An equivalent plan on whose output every conjunct of the list holds.
Plan push_conjuncts(Plan plan, std::vector<Expr> list);

// The join rules: conjuncts over left columns move into the left input; those
// of an inner join over kept right columns into the right input (renamed to
// the right input's names); the rest stay above in one Filter.
Plan push_conjuncts_into_join(Plan left, Plan right, std::vector<NamePair> on, JoinKind kind,
                              std::vector<Expr> list);
Plan push_conjuncts_into_asof(Plan::JoinAsof join, std::vector<Expr> list);
// Every column reference translated through (output name, right column name).
Expr rename_to_right_columns(Expr e, const std::vector<NamePair>& map);

}  // namespace dravik
