// Lowering: an optimised logical plan becomes a physical plan. The walk goes
// from the root to the scan, lowers every node's input first and appends the
// node's own stage to one growing list, so stages end up in execution order.
// Scans become the source (predicate split into compiled conjuncts, limits
// and aligned slices pushed into readers that take them); joins, as-of joins
// and unions become sources whose inputs are plans of their own; filters and
// projections fuse into Map stages; aggregates lower to aggregate stages.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "blocks/error.h"
#include "exec/physical.h"
#include "plan/expr.h"
#include "plan/plan.h"
#include "plan/schema.h"

namespace dravik {

KernelResult<PhysPlan> lower_to_physical(const Plan& plan);
// Lowers one node, appending to the stage list; returns the bottom source.
KernelResult<PhysSource> lower_plan(const Plan& plan, std::vector<Stage>& stages);

KernelResult<std::vector<std::pair<std::string, Program>>> compile_named_exprs(const std::vector<Expr>& exprs,
                                                                                const Schema& schema);
KernelResult<std::vector<std::pair<std::string, Expr>>> named_window_exprs(const std::vector<Expr>& exprs);
// The step list of the last stage, after making it a Map stage.
std::vector<MapStep>& last_map_steps(std::vector<Stage>& stages);
std::vector<ColumnRange> scan_prune_ranges(const std::optional<Expr>& predicate);
std::vector<std::string> schema_names(const Schema& schema);

// ---- aggregates ----
KernelResult<AggSpec> agg_spec_from_expr(const Expr& e, const Schema& schema);
KernelResult<std::vector<AggSpec>> agg_specs_from_exprs(const std::vector<Expr>& exprs, const Schema& schema);
// sum(x + c) and the like become sum(x) + c * count(x) for Int x.
Expr rewrite_sum_of_offset(const Expr& e, const Schema& schema);
std::vector<Expr> rewrite_exprs_keep_names(const std::vector<Expr>& exprs, const Schema& schema);
// Replaces every aggregate by a Col "__agg{i}", appending new ones to the list.
KernelResult<Expr> extract_aggregates(const Expr& e, std::vector<Expr>& aggs);
// The global aggregate stage of a select whose expressions hold aggregates.
KernelResult<Stage> lower_global_agg(const std::vector<Expr>& exprs, const Schema& input);

}  // namespace dravik
