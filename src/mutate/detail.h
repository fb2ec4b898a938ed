// Steps shared by append and upsert inside the mutate module.
#pragma once

#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "frame/frame.h"

namespace dravik::mutate_detail {

// Running totals of a column's new block list. A rebuilt piece that came back
// as a Directory (a whole-column cell of more than 2048 lanes, re-encoded)
// adds its blocks, so columns never nest Directories.
struct BlockList {
    std::vector<CellRef> blocks;
    uint64_t lanes = 0;
    bool has_nulls = false;

    void add(CellRef b) {
        if (b->enc() == Encoding::Directory) {
            for (CellRef& leaf : column_blocks(b)) add(std::move(leaf));
            return;
        }
        if (b->lanes == 0) return;
        lanes += b->lanes;
        has_nulls |= b->has(attrs::HAS_NULLS);
        blocks.push_back(std::move(b));
    }
    CellRef column(Kind kind) && { return column_from_blocks(kind, std::move(blocks), lanes, has_nulls); }
};

// The columns with the other table's columns appended (same kinds, checked by
// the caller): leading full blocks shared, the rest re-encoded.
Result<std::vector<CellRef>> appended_columns(const std::vector<CellRef>& columns, const Cell* other);

}  // namespace dravik::mutate_detail
