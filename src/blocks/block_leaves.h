// The per-block step of listing a Directory column's leaves, shared by the
// serial listing and the pooled one.
#pragma once

#include <cstdint>
#include <span>

#include "blocks/leaf.h"

namespace dravik {

// The Cell leaves of a Directory's blocks [a, b) into out[0, b - a), the
// first at row `offset`: the row after the last, or UINT64_MAX when a block
// holds no lanes or more than BLOCK_LANES.
uint64_t block_leaves(std::span<Cell* const> kids, size_t a, size_t b, uint64_t offset, Leaf* out);

}  // namespace dravik
