// Vector leaves: a column cut into block-sized pieces of at most BLOCK_LANES
// lanes. A leaf borrows a block cell or describes a constant, a sequence or a
// run of nulls without any cell; decoders and kernels walk columns leaf by leaf.
#pragma once

#include <cstdint>
#include <vector>

#include "alloc/cell.h"
#include "blocks/kinds.h"

namespace dravik {

enum class LeafTag : uint8_t {
    Cell = 0,        // all lanes of one block cell
    IntConst = 1,    // every lane holds `value` (int-laned kinds)
    FloatConst = 2,  // every lane holds the double whose bits are `value`
    BoolConst = 3,   // every lane holds `bool_value`
    StrConst = 4,    // every lane holds the one string of the referenced Str cell
    Sequence = 5,    // lane i holds value + step * i (wrapping)
    Null = 6,        // every lane is null
};

struct Leaf {
    LeafTag tag = LeafTag::Null;
    uint8_t bool_value = 0;
    uint64_t value = 0;   // constant, first sequence value, or a borrowed Cell*
    int64_t step = 0;
    uint64_t offset = 0;  // index within the vector of the leaf's first lane
    uint64_t lanes = 0;   // 1..BLOCK_LANES

    // The borrowed cell of a Cell or StrConst leaf (no count is held).
    Cell* cell() const { return reinterpret_cast<Cell*>(value); }
    int64_t int_value() const { return int64_t(value); }
};

// Clears out and appends the leaves of a column of a leaf kind, in lane order.
// Leaves borrow from vec: they stay valid while vec is alive and unchanged.
void vector_leaves(const Cell* vec, std::vector<Leaf>& out);

}  // namespace dravik
