// The query entry: the one road from an optimised logical plan to a result.
// `run_query` returns Cancelled at once when asked to stop, runs every shared
// sub-plan once (in order of first sight) and substitutes its table, lowers
// the plan and runs the pipeline. Also the services the driver calls for
// whole columns: reading a source whole, a map stage over resident columns,
// and global aggregates answered from file metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "pipeline/mod/ctx.h"
#include "plan/plan.h"

namespace dravik {

// The plan's result as a table cell.
Result<CellRef> run_query(const Plan& plan, QueryCtx& ctx);
// The plan's result written as a native table at `path`.
Result<void> run_plan_to_native(const Plan& plan, const std::string& path, QueryCtx& ctx);

// A shared sub-plan found in a plan walk and the columns its uses need
// (none = all columns), in order of first sight.
struct SharedSource {
    uint64_t id = 0;
    std::shared_ptr<const Plan> plan;
    std::optional<std::vector<std::string>> needed;
};
std::vector<SharedSource> collect_shared_sources(const Plan& plan);
// None when the plan has no shared scans; else the plan with every shared
// scan replaced by a scan of its computed table.
Result<std::optional<Plan>> resolve_shared_sources(const Plan& plan, QueryCtx& ctx);
struct SharedResult {
    uint64_t id;
    CellRef table;
    Schema schema;
};
KernelResult<Plan> substitute_shared_tables(const Plan& plan, const std::vector<SharedResult>& results);

// The whole source as one resident table (join-family sources never come here).
Result<CellRef> materialize_source(const SourceKind& kind, const std::vector<std::string>& names);

struct NamedColumns {
    std::vector<CellRef> columns;
    std::vector<std::string> names;
};
// The evaluated (name, program) pairs over the columns; the input unchanged
// without a projection.
Result<NamedColumns> apply_map_stage(std::vector<CellRef> columns, std::vector<std::string> names,
                                     const std::optional<std::vector<std::pair<std::string, Program>>>& projection);

}  // namespace dravik
