// Pairs column names with the kinds of their cells.
#include "exec/join_schema.h"

#include <algorithm>

namespace dravik {

Schema schema_of_columns(const std::vector<std::string>& names, const std::vector<CellRef>& columns) {
    Schema out;
    const size_t n = std::min(names.size(), columns.size());
    out.entries.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push(names[i], kind_from_byte(columns[i]->kind));
    return out;
}

}  // namespace dravik
