// The resident top-k route: a sort with a small slice over a resident table,
// answered with late materialisation. Only the columns the pushed-down
// predicate and the sort keys read go through the top-k run (in positions
// mode, which returns each winner's row position); every output column is
// then read for the winning rows only. The driver tries it before opening
// any source; it declines, leaving nothing behind, unless the plan is exactly
// a sort and a slice of at most 256 rows over a resident table with at least
// two columns the first pass need not read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exec/physical.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/mod/driver.h"

namespace dravik {

// What the first pass reads: the ascending, duplicate-free projection
// positions of every column a conjunct or a sort key reads, their names,
// and the conjuncts reading positions among those columns.
struct ResidentTopkPass {
    std::vector<uint64_t> needed;
    std::vector<std::string> needed_names;
    std::vector<Program> conjuncts;
};
// None when the route does not apply to the plan.
std::optional<ResidentTopkPass> resident_topk_pass(const PhysPlan& plan);

RouteResult<PipelineOutput> resident_topk_route(const PhysPlan& plan, QueryCtx& ctx, uint64_t lanes);

}  // namespace dravik
