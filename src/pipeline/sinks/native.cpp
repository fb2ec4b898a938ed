#include "pipeline/sinks/native.h"

#include "pipeline/vector.h"

namespace dravik {

Result<void> native_push(NativeWriter& w, Block block) {
    std::vector<CellRef> cells;
    cells.reserve(block.columns.size());
    std::optional<Selection> sel;
    if (block.selection) sel = Selection(*block.selection);
    for (const auto& col : block.columns) cells.push_back(DV_TRY(lane_source_to_cell(col, sel)));
    return native_writer_append_block(w, cells);
}

}  // namespace dravik
