// Slice pushdown. Offsets add with saturation: a merged window that starts
// past the last representable row is empty.
#include "opt/slices.h"

#include <algorithm>
#include <limits>

#include "opt/detail/rebuild.h"

namespace dravik {

using opt_detail::make_plan;
using opt_detail::map_inputs;
using opt_detail::take;

namespace {

// Moves row windows towards the scans. pushdown_slices finds the Slice nodes, working on what lies
// below a Slice before the Slice itself, and hands each window to apply_slice. That function
// recurses through projections and other slices until the window becomes a scan limit or has to
// stay as a Slice node.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

Plan slice_over(Plan plan, uint64_t offset, uint64_t len) {
    return make_plan(Plan::Slice{PlanBox(std::move(plan)), offset, len});
}

// Whether every output row comes from its own input row alone.
bool row_by_row(const std::vector<Expr>& exprs) {
    for (const Expr& e : exprs)
        if (expr_has_window(e) || expr_has_agg(e)) return false;
    return true;
}

template <class Node>
Plan through_projection(Node n, uint64_t offset, uint64_t len) {
    // A window function or aggregate reads other rows too: a running total over 10 rows changes if
    // the first 4 are cut off before it is computed. The slice then stays above.
    if (!row_by_row(n.exprs)) return slice_over(make_plan(std::move(n)), offset, len);
    n.input = PlanBox(apply_slice(take(n.input), offset, len));
    return make_plan(std::move(n));
}

}  // namespace

Plan apply_slice(Plan plan, uint64_t offset, uint64_t len) {
    switch (plan.tag()) {
        case PlanTag::Scan: {
            auto n = std::get<Plan::Scan>(std::move(plan).into_node());
            if (offset == 0) {
                // The smaller bound wins: limit 10 with length 4 gives 4, with length 20 it stays
                // 10.
                n.limit = n.limit ? std::min(*n.limit, len) : len;
                return make_plan(std::move(n));
            }
            // A scan's limit cannot express an offset, so a Slice remains. Limit 10 with offset 7
            // and length 5 leaves 3 rows; offset 12 leaves 0.
            if (n.limit) len = std::min(len, sat_sub(*n.limit, offset));
            return slice_over(make_plan(std::move(n)), offset, len);
        }
        case PlanTag::Select:
            return through_projection(std::get<Plan::Select>(std::move(plan).into_node()), offset, len);
        case PlanTag::WithColumns:
            return through_projection(std::get<Plan::WithColumns>(std::move(plan).into_node()), offset, len);
        case PlanTag::Slice: {
            auto n = std::get<Plan::Slice>(std::move(plan).into_node());
            // The outer window counts from the inner one's start. Inner offset 10, length 20 and
            // outer offset 5, length 30 merge into offset 15, length 15.
            uint64_t merged_len = std::min(len, sat_sub(n.len, offset));
            uint64_t merged_offset;
            if (__builtin_add_overflow(n.offset, offset, &merged_offset)) {
                merged_offset = std::numeric_limits<uint64_t>::max();
                merged_len = 0;
            }
            return apply_slice(take(n.input), merged_offset, merged_len);
        }
        // Other nodes can drop, reorder or combine rows, so the window stays above them.
        default: return slice_over(std::move(plan), offset, len);
    }
}

Plan pushdown_slices(Plan plan) {
    switch (plan.tag()) {
        case PlanTag::Scan: return plan;
        case PlanTag::Slice: {
            auto n = std::get<Plan::Slice>(std::move(plan).into_node());
            return apply_slice(pushdown_slices(take(n.input)), n.offset, n.len);
        }
        default: return map_inputs(std::move(plan), [](Plan p) { return pushdown_slices(std::move(p)); });
    }
}

}  // namespace dravik
