// The registry of external mappings: column files and received buffers that
// cells borrow from. One count per holder; the last release unmaps. Cells over
// a mapping are made with `cell_over_mapping` (alloc/cell.h).
#pragma once

#include <cstdint>

namespace dravik {

void mapping_register(const void* start, uint64_t length);
void mapping_retain(const void* address);
void mapping_release(const void* address);
// Start of the registered mapping that contains the address. Stops with
// "payload does not belong to a registered mapping" or "payload past its mapping".
const void* mapping_find(const void* address);
// Current count of the registered mapping that contains the address (diagnostics).
uint64_t mapping_refs(const void* address);
// Number of registered mappings (for tests and diagnostics).
uint64_t mapping_count();

}  // namespace dravik
