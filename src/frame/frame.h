// Frames: the engine record behind a Python DataFrame (a table cell plus the
// cached upsert key index) and the operations every eager table operation
// shares: the frame as the Scan source of a lazy plan, a `where` expression as
// a per-row match mask, column lookup, the block-level rebuild steps, and the
// derived frames (`table_from_named`, `unique_frame`, `pivot_frame`).
//
// No operation here writes an existing cell: changed blocks are new cells,
// untouched blocks are shared, and a new table replaces the frame's at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "plan/expr.h"
#include "plan/plan.h"

namespace dravik {

// Frame rows -> key index of the upsert: key bytes to the frame rows holding
// that key (ascending), for the first `indexed_rows` rows of the table.
struct UpsertIndex {
    std::vector<std::string> on;
    std::unordered_map<std::string, std::vector<uint32_t>> rows_by_key;
    uint64_t indexed_rows = 0;

    // Keys the rows added since the last call (mutate/upsert.cpp).
    Result<void> catch_up(const CellRef& table);
};

struct Frame {
    CellRef table;
    // Used by one operation at a time, under the owning DataFrame's lock.
    std::unique_ptr<UpsertIndex> upsert_index;

    Frame() = default;
    explicit Frame(CellRef t) : table(std::move(t)) {}
    Frame(Frame&&) noexcept = default;
    Frame& operator=(Frame&&) noexcept = default;
};
using FrameTable = Frame;

using NamedCell = std::pair<std::string, CellRef>;

// A Scan of the frame's table (all columns, no limit or predicate); a cell
// that is not a table gives a stored Type error.
LazyPlan frame_plan(Frame frame);
KernelResult<Plan> table_scan_node(const CellRef& table);

// One byte per row of the table: 1 where `where` is true (null counts as no
// match). A non-Bool `where` is Type; a result that is not one value per row
// (an aggregate) is Shape.
Result<std::vector<uint8_t>> eval_predicate_column(const CellRef& table, Expr where);

// (name, column with a new reference) of the first column of that name, or
// Column(name).
Result<NamedCell> column_by_name(const Cell* table, std::string_view name);

// The leaf blocks of a column in order (nested Directories flattened), each
// with a new reference; any non-Directory cell is its own only block.
std::vector<CellRef> column_blocks(const CellRef& column);
// No block: an empty Plain cell; one block: that block; more: a Directory.
CellRef column_from_blocks(Kind kind, std::vector<CellRef> blocks, uint64_t lanes, bool has_nulls);
// Builds the new table and swaps it into the frame; on failure the frame is unchanged.
Result<void> commit_table(Frame& frame, const std::vector<std::string>& names, std::vector<CellRef> columns);

// A new frame of the columns in list order under their names: Type for a
// repeated name or a table column, Shape for unequal lengths.
Result<Frame> table_from_named(std::vector<NamedCell> pairs);

// One row per distinct combination of the subset's values (all columns when
// absent), the other columns holding their first value; the frame's column
// order. An empty subset or an unknown name is Type.
Result<Frame> unique_frame(const Frame& frame, const std::optional<std::vector<std::string>>& subset);

// One row per distinct `index` key, one column per distinct `columns` string,
// the last `values` entry of each (key, string) pair in its cell.
Result<Frame> pivot_frame(const CellRef& table, std::string_view index, std::string_view columns,
                          std::string_view values);

}  // namespace dravik
