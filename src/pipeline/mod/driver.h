// The pipeline driver: turns one lowered plan into resident columns. It fixes
// the lane count, tries the special routes that may answer the whole plan,
// builds the source (running sub-pipelines first for joins, as-of joins and
// unions), cuts the stages into segments and runs them one after the other,
// each as one parallel run over the previous segment's result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/mod/segments.h"

namespace dravik {

struct PipelineOutput {
    std::vector<CellRef> columns;
    std::vector<std::string> names;
    OpUsage op_usage;  // the 26 operation counts in counter order
};

// A route that may decline: nullopt is "not applicable", on which the caller
// goes on with its next choice.
template <class T>
using RouteResult = std::optional<Result<T>>;

Result<PipelineOutput> run_pipeline(const PhysPlan& plan, QueryCtx& ctx);

// The requested lane count of one run_pipeline call: 1 with a head limit,
// else the effective worker count.
uint64_t pipeline_lanes(const PhysPlan& plan);

// The row bound a hash join may stop at: offset + length of a leading slice
// stage when the plan has no head limit and no conjuncts.
std::optional<uint64_t> join_row_bound(const PhysPlan& plan);

// The names as byte-string views, in order.
std::vector<std::string_view> name_slices(const std::vector<std::string>& names);

// The position of the first column called `name`, or none.
std::optional<size_t> name_position(const std::vector<std::string>& names, std::string_view name);

// Adds each count of `from` to the count of the same name in `into` (the
// counts a sub-pipeline reports, folded into its caller's).
void add_op_usage(const OpUsage& from, OpUsage& into);

}  // namespace dravik
