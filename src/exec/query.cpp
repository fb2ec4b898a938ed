// The query entry.
#include "exec/query.h"

#include "kernels/table.h"
#include "pipeline/mod/driver.h"

namespace dravik {

Result<CellRef> run_query(const Plan& plan, QueryCtx& ctx) {
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    return fail(EngineError::schema("not built yet: query entry"));
}

Result<void> run_plan_to_native(const Plan&, const std::string&, QueryCtx& ctx) {
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    return fail(EngineError::schema("not built yet: native output"));
}

}  // namespace dravik
