// CSV files into native tables: a CSV scan plan, optimised and run straight
// into the native writer, so the file is never held in memory whole.
#include "exec/query.h"
#include "io/csv/csv.h"
#include "opt/optimize.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

Result<void> convert_csv_to_native(std::string_view src, const std::string& dst, const CsvOptions& options,
                                   QueryCtx& ctx) {
    LazyPlan scan = Plan::scan_csv(src, options);
    if (scan.is_error()) return fail(scan.error());
    Plan plan = optimize_plan(std::move(scan).into_result().value());
    return run_plan_to_native(plan, dst, ctx);
}

}  // namespace dravik
