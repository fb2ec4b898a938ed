// The table sink: lanes only collect - each push keeps the morsel's columns
// as cells tagged with the morsel index - and the finish puts the records
// back into morsel order and concatenates one column per output column,
// serially or one column per pool lane. The table-then-sort,
// table-then-window and table-then-group routes share the push and first
// assemble the table with `table_sink_finish`; their descriptors live here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/mod/segments.h"

namespace dravik {

// ---- lane state ----

// A few plain 8-byte lanes of a record's column, kept as they lie in one of
// the lane's word chunks rather than as a cell of their own.
struct HeldLanes {
    const uint64_t* words = nullptr;
    uint64_t lanes = 0;
    Kind kind = Kind::Int;
};

// What a lane's pushes put into one column, noted as each record is pushed
// (its cells are then in cache): the lanes of its non-empty cells, how many
// there are and how many are empty, whether any is null, and whether every
// one is a block (no Directory, at most BLOCK_LANES lanes, not held words)
// of one kind. The finish reads these, not the cells, to tell a column
// whose concatenation is just the Directory of its cells.
struct ColumnTally {
    uint64_t total = 0, parts = 0, empties = 0;
    bool blocks = true, nulls = false, any = false;
    Kind kind = Kind::Int;

    void note(const Cell* cell);
    void add(const ColumnTally& o);
};

// The morsels one lane pushed, flat: record r is morsel `morsels[r]` with
// the slots [r * width, (r + 1) * width), one per output column. A slot is
// its cell, or, when the cell is null, its held lanes: a column of a few
// kept rows (a selective filter's) is copied into the lane's word chunks,
// and only the finish makes blocks of it - full ones when the column's
// records are rebuilt, as they then are. The arrays serve all records, so
// a push allocates nothing once they have grown but a chunk now and then.
struct TableLaneState {
    uint64_t width = 0;
    std::vector<uint64_t> morsels;
    std::vector<CellRef> cells;
    std::vector<HeldLanes> held;  // per slot; read where the cell is null
    std::vector<std::shared_ptr<uint64_t[]>> chunks;
    uint64_t chunk_left = 0;  // free words at the end of the last chunk
    std::vector<ColumnTally> tallies;  // per column
    uint64_t noted = 0;                // records in the tallies

    uint64_t size() const { return morsels.size(); }
    bool empty() const { return morsels.empty(); }
    CellRef& cell(uint64_t r, uint64_t c) { return cells[r * width + c]; }
    const CellRef& cell(uint64_t r, uint64_t c) const { return cells[r * width + c]; }
    // The lanes of a slot, and the slot as a cell (held lanes made into the
    // block they would have been pushed as).
    uint64_t lanes(uint64_t r, uint64_t c) const;
    CellRef column_cell(uint64_t r, uint64_t c) const;
    // Appends one record; the first fixes the width, a record of another
    // width is a stop.
    void push(uint64_t morsel, std::vector<CellRef> record);
    // Room for n words in the chunks (n <= HELD_CHUNK_WORDS).
    uint64_t* hold(uint64_t n);
    // Asks for the lines of the next n free words of the last chunk (those
    // the next push will likely write), so that its copy does not wait on
    // lines a run long ago last wrote.
    void ready_next(uint64_t n) const;
    // Adds the last record's slots to the tallies.
    void note_last();
};

// A pushed column of at most this many lanes of a kind of 8-byte lanes,
// without nulls, is held as words: with fewer than 1 / 8 of a block's rows
// kept a block, the records would be rebuilt anyway.
inline constexpr uint64_t HELD_MAX_LANES = 256;
// Chunks of 64 KiB come from the heap's reused memory, not fresh pages.
inline constexpr uint64_t HELD_CHUNK_WORDS = 8192;

// Estimated rows from which columns are assembled on the pool.
inline constexpr uint64_t ASSEMBLE_PARALLEL_MIN_ROWS = 262144;

// ---- push ----

// Appends the block's columns as cells (its selection applied).
Result<void> table_sink_push(TableLaneState& state, uint64_t morsel, Block block);

// ---- finish ----

// One column per kind, rows in morsel order; an empty column of its kind
// when nothing arrived.
Result<std::vector<CellRef>> table_sink_finish(std::vector<TableLaneState> states, const std::vector<Kind>& kinds);
// Column i of the records (in morsel order) concatenated; the records' cells
// of that column move into it.
Result<CellRef> assemble_column(TableLaneState& records, uint64_t column, Kind kind);
// Whether the assembly runs on the pool: w < 2c, rows >= the threshold and min(c, w) >= 2.
bool assemble_in_parallel(uint64_t workers, uint64_t columns, uint64_t rows);
// The lane count the assembly of those records would use (1 when serial).
uint64_t assemble_lanes(const TableLaneState& sorted_records, uint64_t columns, uint64_t workers);

// ---- table-then descriptors ----

struct TableSortSink {
    std::optional<RowWindow> slice;
    std::vector<Kind> kinds;
    std::vector<std::string> names;
    std::vector<SortKey> keys;
    uint64_t stage = 0;
    uint64_t stages = 0;
};
TableSortSink table_sort_sink_new(std::vector<Kind> kinds, std::vector<std::string> names, std::vector<SortKey> keys,
                                  std::optional<RowWindow> slice, uint64_t stage, uint64_t stages);

struct TableWindowSink {
    std::vector<Kind> kinds;
    std::vector<std::string> names;
    Stage window;  // Stage::Window or Stage::WindowFilter
    uint64_t stage = 0;
    uint64_t stages = 0;
};
TableWindowSink table_window_sink_new(std::vector<Kind> kinds, std::vector<std::string> names, Stage window,
                                      uint64_t stage, uint64_t stages);
// A deep copy of a window or window-filter stage.
Stage stage_expr_clone(const Stage& stage);

// The table-then-hash-group description.
struct TableGroupSpec {
    std::vector<Kind> kinds;
    std::vector<std::pair<std::string, Program>> keys;
    std::vector<AggSpec> aggs;
    uint64_t stage = 0;
    uint64_t stages = 0;
};
TableGroupSpec table_group_spec_new(std::vector<Kind> kinds, std::vector<std::pair<std::string, Program>> keys,
                                    std::vector<AggSpec> aggs, uint64_t stage, uint64_t stages);

// Sorts the assembled table by the keys and cuts the slice.
Result<std::vector<CellRef>> table_sort_finish(const TableSortSink& spec, std::vector<TableLaneState> states,
                                               QueryCtx& ctx);
// Evaluates the window stage over the assembled table.
Result<std::vector<CellRef>> table_window_finish(const TableWindowSink& spec, std::vector<TableLaneState> states,
                                                 QueryCtx& ctx);

// ---- sink kinds for parallel_run ----

// The lane side every sink that assembles a table shares: each lane gathers
// its blocks through table_sink_push, unordered; a kind adds its finish.
template <class SpecT>
struct TableLanesSinkKind {
    using Spec = SpecT;
    using State = TableLaneState;
    using Output = std::vector<CellRef>;
    static constexpr bool ordered = false;
    static State new_state(const Spec&) { return {}; }
    static Result<void> push(State& s, uint64_t p, Block b) { return table_sink_push(s, p, std::move(b)); }
};

struct TableSinkKind : TableLanesSinkKind<std::vector<Kind>> {
    static Result<Output> finish(const Spec& kinds, std::vector<State> states, QueryCtx&) {
        return table_sink_finish(std::move(states), kinds);
    }
};

struct TableSortSinkKind : TableLanesSinkKind<TableSortSink> {
    static Result<Output> finish(const Spec& spec, std::vector<State> states, QueryCtx& ctx) {
        return table_sort_finish(spec, std::move(states), ctx);
    }
};

struct TableWindowSinkKind : TableLanesSinkKind<TableWindowSink> {
    static Result<Output> finish(const Spec& spec, std::vector<State> states, QueryCtx& ctx) {
        return table_window_finish(spec, std::move(states), ctx);
    }
};

}  // namespace dravik
