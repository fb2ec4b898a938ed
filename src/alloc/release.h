// Dropping a large result: when the last holder of a table (or column) of
// many blocks lets it go, the blocks are released on the pool's workers, each
// worker a contiguous share, instead of one by one on the dropping thread.
#pragma once

#include <cstdint>
#include <vector>

#include "alloc/cell.h"

namespace dravik {

// Blocks below which a tree is released on the calling thread.
inline constexpr uint64_t PARALLEL_RELEASE_MIN_CELLS = 512;
// Blocks one worker releases at least.
inline constexpr uint64_t PARALLEL_RELEASE_SHARE = 256;

// Detaches from `root` and from every Directory below it that only it holds
// the cells those Directories hold (clearing their slots), appending them to
// `out` in tree order. A root that is not a uniquely held Directory gives
// nothing. Dropping what it returned and then the root frees the same cells
// as dropping the root alone.
void detach_shared_leaves(Cell* root, std::vector<Cell*>& out);

// Drops `root`. When this is its last holder and the cells below it number
// PARALLEL_RELEASE_MIN_CELLS or more, they are dropped on up to `workers`
// lanes of the pool first.
void drop_in_parallel(CellRef root, uint64_t workers) noexcept;

}  // namespace dravik
