// Native file sink push and the sort-to-file finish.
#include "pipeline/sinks/native.h"

#include "pipeline/vector.h"

namespace dravik {

// ---- native file sink ----

Result<void> native_push(NativeWriter& w, Block block) {
    std::vector<CellRef> cells;
    cells.reserve(block.columns.size());
    std::optional<Selection> sel;
    if (block.selection) sel = Selection(*block.selection);
    for (const auto& col : block.columns) cells.push_back(DV_TRY(lane_source_to_cell(col, sel)));
    return native_writer_append_block(w, cells);
}

// ---- sort to file ----

Result<void> sort_to_file_finish(const SortToFileSpec& spec, std::vector<TableLaneState> states, QueryCtx& ctx) {
    std::vector<CellRef> columns = DV_TRY(table_sink_finish(std::move(states), spec.kinds));
    NativeWriterPtr writer = DV_TRY(native_writer_open(spec.path, spec.names, spec.kinds));
    NativeWriterReceiver receiver(*writer);
    // A failed sort drops the writer, which removes its temporary directory.
    DV_TRY(sort_table(std::move(columns), spec.names, spec.keys, ctx, spec.stage, spec.stages, &receiver, false, 0));
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    return native_writer_finish(std::move(writer));
}

}  // namespace dravik
