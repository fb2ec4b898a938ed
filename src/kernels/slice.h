// Block geometry of columns: chunk lengths, rebuilding a column into blocks of
// given lengths, bringing two operands to common block boundaries, and cutting
// a row range that shares whole blocks and rebuilds only the boundary ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "alloc/cell.h"

namespace dravik {

// Lane counts of the column's blocks: a Directory's children, else the lanes
// cut into pieces of 2048 (the last shorter); empty for 0 lanes.
std::vector<uint64_t> chunk_lengths(const Cell* col);

// Whether the column's block at position i starts at row i * 2048: a
// Directory whose blocks but the last are full, or a column of one block.
bool blocks_aligned(const Cell* col);

// The column with a block boundary at every 2048 rows. A column already so
// cut is itself. A Directory keeps its blocks that lie on those boundaries
// and builds every other output block from the few input blocks it overlaps
// (decoded alone), the output blocks cut into consecutive shares over up to
// `workers` scoped threads; any other column is rechunked.
CellRef align_blocks(const CellRef& col, uint64_t workers);

// The column rebuilt into pieces of exactly those lengths (their sum must be
// the column's lanes). Sequence and Constant columns are re-cut arithmetically,
// GlobalDict string columns as codes.
CellRef rechunk(const CellRef& col, std::span<const uint64_t> lengths);

// None when nothing needs rebuilding (lane counts differ, neither is a
// Directory, or equal boundaries); otherwise (left', right') with equal block
// boundaries: the operand of lower kind rank (Bool < numbers < Str < Table)
// is rebuilt, the left one on equal ranks.
std::optional<std::pair<CellRef, CellRef>> align_chunks(const CellRef& left, const CellRef& right);

// Rows [offset, offset + length) clamped to the column. Whole blocks are
// shared; a slice covering the whole column is the column itself. A table is
// sliced column by column.
CellRef slice_column(const CellRef& col, uint64_t offset, uint64_t length);

}  // namespace dravik
