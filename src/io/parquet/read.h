// Eager reading of a columnar interchange path into resident columns: the
// surviving row groups of every file converted chunk by chunk on the worker
// pool, then joined column by column in file, row-group and row order.
#pragma once

#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "pipeline/mod/ctx.h"
#include "plan/schema.h"

namespace dravik {

// One table of the requested (name, kind) columns per row group the bounds
// keep, in file and row-group order; a single table of empty columns when
// none is kept. With a query, its cancel flag is looked at before each row
// group, and a cancelled read stops with Cancelled.
Result<std::vector<CellRef>> read_parquet_row_groups(std::string_view path, const Schema& requested,
                                                     const std::vector<ColumnRange>& bounds,
                                                     const QueryCtx* query = nullptr);

// One column per requested (name, kind), over the row groups the bounds keep.
Result<std::vector<CellRef>> read_parquet_files(std::string_view path, const Schema& requested,
                                                const std::vector<ColumnRange>& bounds,
                                                const QueryCtx* query = nullptr);

// Every column of the path as one table.
Result<CellRef> read_parquet_table(std::string_view path);

}  // namespace dravik
