// Native file sink push and the sort-to-file finish.
#include "pipeline/sinks/native.h"

#include "pipeline/vector.h"

namespace dravik {

// ---- native file sink ----

NativeWriterPtr native_take_writer(NativeWriterSlot& slot) {
    auto g = slot.lock.lock();
    if (!slot.writer) stop_assert("the native sink runs at exactly one slot");
    return std::move(slot.writer);
}

namespace {

// The block pieces of one column cell: a Directory's blocks, or the cell.
std::vector<CellRef> column_pieces(const CellRef& cell) {
    if (cell->enc() != Encoding::Directory) return {cell};
    std::vector<CellRef> out;
    for (Cell* child : cell->children()) out.push_back(CellRef::retain(child));
    return out;
}

}  // namespace

Result<std::vector<std::vector<CellRef>>> native_block_pieces(Block block) {
    std::vector<CellRef> cells;
    cells.reserve(block.columns.size());
    std::optional<Selection> sel;
    if (block.selection) sel = Selection(*block.selection);
    for (const auto& col : block.columns) cells.push_back(DV_TRY(lane_source_to_cell(col, sel)));
    std::vector<std::vector<CellRef>> out;
    if (cells.empty() || cells[0]->lanes == 0) return out;
    std::vector<std::vector<CellRef>> pieces;
    pieces.reserve(cells.size());
    for (const CellRef& c : cells) pieces.push_back(column_pieces(c));
    // Columns cut alike are appended piece by piece; any other block goes in
    // whole and the writer re-blocks it.
    for (const auto& p : pieces) {
        bool alike = p.size() == pieces[0].size();
        for (size_t j = 0; alike && j < p.size(); ++j) alike = p[j]->lanes == pieces[0][j]->lanes;
        if (!alike) {
            out.push_back(std::move(cells));
            return out;
        }
    }
    out.resize(pieces[0].size(), std::vector<CellRef>(cells.size()));
    for (size_t j = 0; j < out.size(); ++j)
        for (size_t i = 0; i < pieces.size(); ++i) out[j][i] = pieces[i][j];
    return out;
}

Result<void> native_push(NativeWriter& w, uint64_t, Block block) {
    std::vector<std::vector<CellRef>> chunks = DV_TRY(native_block_pieces(std::move(block)));
    for (const auto& chunk : chunks) DV_TRY_VOID(native_writer_append_block(w, chunk));
    return {};
}

Result<void> native_finish(std::vector<NativeWriterPtr> writers) {
    if (writers.size() != 1) return fail(EngineError::shape());
    return native_writer_finish(std::move(writers[0]));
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
