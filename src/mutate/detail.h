// Steps shared by append and upsert inside the mutate module.
#pragma once

#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"

namespace dravik::mutate_detail {

// The columns with the other table's columns appended (same kinds, checked by
// the caller): leading full blocks shared, the rest re-encoded.
Result<std::vector<CellRef>> appended_columns(const std::vector<CellRef>& columns, const Cell* other);

}  // namespace dravik::mutate_detail
