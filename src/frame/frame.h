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

// Row keys as one arena: key i is bytes [ends[i-1], ends[i]).
struct KeyBytes {
    std::vector<char> bytes;
    std::vector<uint64_t> ends;
    size_t size() const { return ends.size(); }
    std::string_view at(size_t i) const {
        uint64_t b = i == 0 ? 0 : ends[i - 1];
        return {bytes.data() + b, size_t(ends[i] - b)};
    }
};

// Distinct keys as one open-addressing table over key bytes: a slot holds the
// key's hash and its number, the bytes sit in one arena, so building and
// dropping the table of a frame of millions of rows is a few allocations.
struct KeyTable {
    struct Slot {
        uint64_t hash = 0;
        uint32_t key = UINT32_MAX;  // UINT32_MAX: empty
    };
    std::vector<Slot> slots;
    KeyBytes keys;
    uint32_t shift = 64;

    size_t size() const { return keys.size(); }
    // The key's number, or UINT32_MAX when it is absent.
    uint32_t find(std::string_view key, uint64_t hash) const;
    // The key's number, adding it (as the next number) when absent.
    uint32_t intern(std::string_view key, uint64_t hash);
    // Room for `n` keys without regrowing.
    void reserve(size_t n);
    // Starts loading the slot a probe for the hash reads first.
    void prefetch(uint64_t hash) const {
        if (!slots.empty()) __builtin_prefetch(&slots[(hash * 0x9E3779B97F4A7C15ull) >> shift]);
    }

  private:
    void place(uint64_t hash, uint32_t key);
    std::vector<uint64_t> hashes_;  // per key, for regrowing
};

// Frame rows -> key index of the upsert: each distinct key of the first
// `indexed_rows` rows of the table, and its frame rows chained in ascending
// order through one link per row.
struct UpsertIndex {
    static constexpr uint32_t NO_ROW = UINT32_MAX;
    std::vector<std::string> on;
    KeyTable table;
    std::vector<uint32_t> first_row, last_row;  // per key
    std::vector<uint32_t> next_row;             // per frame row
    uint64_t indexed_rows = 0;

    // Keys the rows added since the last call (mutate/upsert.cpp).
    Result<void> catch_up(const CellRef& table);
    // f(row) for every frame row of the key, ascending; false when it has none.
    template <class F>
    bool for_rows(std::string_view key, uint64_t hash, F&& f) const {
        uint32_t k = table.find(key, hash);
        if (k == UINT32_MAX) return false;
        for (uint32_t r = first_row[k]; r != NO_ROW; r = next_row[r]) f(r);
        return true;
    }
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
