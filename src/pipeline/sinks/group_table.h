// The table-then-group route: lanes feed the plain table sink, and the
// finish assembles the input in morsel order and runs the in-memory hash
// group-by over it (exec/group.h), within the query's memory budget.
#pragma once

#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/sinks/table.h"

namespace dravik {

// Key columns then aggregate columns.
Result<std::vector<CellRef>> table_group_finish(const TableGroupSpec& spec, std::vector<TableLaneState> states,
                                                QueryCtx& ctx);

struct TableGroupSinkKind : TableLanesSinkKind<TableGroupSpec> {
    static Result<Output> finish(const Spec& spec, std::vector<State> states, QueryCtx& ctx) {
        return table_group_finish(spec, std::move(states), ctx);
    }
};

}  // namespace dravik
