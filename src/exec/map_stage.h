// Column-level operations beside the map stage: a column as an explicit list
// of block cells. (The map stage itself joins this module.)
#pragma once

#include <vector>

#include "alloc/cell.h"

namespace dravik {

// The blocks (1..2048 lanes each) that hold the column's lanes in order:
// existing blocks are shared, constant pieces become Constant blocks and
// sequence pieces Sequence blocks of the column's kind, anything else is
// decoded and re-encoded by kind.
std::vector<CellRef> compact_column(const CellRef& col);

}  // namespace dravik
