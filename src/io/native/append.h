// Appending the rows of a resident table to an existing native table in
// place: column files only grow at their ends (the partial tail record
// rebuilt into full blocks, new dictionary entries after the old ones, a
// merged sketch), and the manifest is replaced last, so readers see the old
// table or the new one. Runs under the table's write lock.
#pragma once

#include <string_view>

#include "alloc/cell.h"
#include "blocks/error.h"

namespace dravik {

// Ok, or the error; a schema that differs from the table's is "shape mismatch"
// and a failed call leaves the table reading back as before.
Result<void> append_native_table(std::string_view dir, const Cell* table);

}  // namespace dravik
