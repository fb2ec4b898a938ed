// A query's result written into a native table: map-only plans stream into
// the streaming writer, plans ending in a sort sort into it, others run in
// memory and go through the whole-table writer. Every route replaces the
// table at the path only at its end, so a failed or interrupted run leaves
// the old table as it was.
#pragma once

#include <string>

#include "blocks/error.h"
#include "exec/physical.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

Result<void> run_pipeline_to_file(const PhysPlan& plan, const std::string& path, QueryCtx& ctx);

}  // namespace dravik
