// The registry of external mappings: column files and received buffers that
// cells borrow from. One count per holder; the last release unmaps.
#pragma once

#include <cstdint>

namespace dravik {

void mapping_register(const void* start, uint64_t length);
void mapping_retain(const void* address);
void mapping_release(const void* address);
// Number of registered mappings (for tests and diagnostics).
uint64_t mapping_count();

}  // namespace dravik
