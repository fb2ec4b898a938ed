// The (name, kind) schema of a list of named column cells, as the join
// drivers hand it to the join output-schema rule. Shared by the hash joins
// and the as-of join; it knows nothing of either.
#pragma once

#include <string>
#include <vector>

#include "alloc/cell.h"
#include "plan/schema.h"

namespace dravik {

// One entry per position of the shorter list: a copy of the name and the
// column cell's kind. A kind byte that is not a valid kind stops with
// "valid kind".
Schema schema_of_columns(const std::vector<std::string>& names, const std::vector<CellRef>& columns);

}  // namespace dravik
