// Table-then-group finish: assemble, then group the collected table.
#include "pipeline/sinks/group_table.h"

#include "exec/group.h"

namespace dravik {

Result<std::vector<CellRef>> table_group_finish(const TableGroupSpec& spec, std::vector<TableLaneState> states,
                                                QueryCtx& ctx) {
    std::vector<CellRef> columns = DV_TRY(table_sink_finish(std::move(states), spec.kinds));
    return group_table(columns, spec.keys, spec.aggs, ctx, spec.stage, spec.stages);
}

}  // namespace dravik
