#include "pipeline/mod/tofile.h"

#include "io/native/writer.h"
#include "kernels/table.h"
#include "pipeline/mod/driver.h"

namespace dravik {

Result<void> run_pipeline_to_native(const PhysPlan& plan, const std::string& path, QueryCtx& ctx) {
    PipelineOutput out = DV_TRY(run_pipeline(plan, ctx));
    auto table = table_from_columns(out.names, std::move(out.columns));
    if (!table) return fail(table.error().to_engine());
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    return write_table_dir(table->get(), path);
}

}  // namespace dravik
