// A query's result written into a native table: the pipeline runs, and its
// result replaces the table at the path through the whole-table writer, so a
// failed or interrupted run leaves the old table as it was.
#pragma once

#include <string>

#include "blocks/error.h"
#include "exec/physical.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

Result<void> run_pipeline_to_native(const PhysPlan& plan, const std::string& path, QueryCtx& ctx);

}  // namespace dravik
