// Concatenation: columns of one kind end to end. Input blocks become children
// of the result by reference; lanes are decoded and re-encoded only when the
// result would hold more than eight times the blocks it needs, and that
// rebuild runs on scoped threads for large columns. Also the stacking of
// tables by column name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"

namespace dravik {

// Lanes from which a fragmented result is rebuilt on several threads.
inline constexpr uint64_t CONCAT_PARALLEL_MIN_LANES = 262144;

namespace kernels {
// Consumes the list. Type: empty list, mixed kinds, or table columns.
KernelResult<CellRef> concat(std::vector<CellRef> columns);
}  // namespace kernels

// Lanes a rebuild reads: a cell, or `lanes` plain 8-byte lanes without nulls
// of an Int-laned or Float kind held outside any cell (`words`).
struct ConcatPiece {
    const Cell* cell = nullptr;
    const uint64_t* words = nullptr;
    uint64_t lanes = 0;
};

// The concatenation lanes [start, end) of pieces lying end to end from lane
// `base`, rebuilt through the kind's builder (base <= start <= end).
CellRef concat_chunk_rebuild(Kind kind, std::span<const ConcatPiece> pieces, uint64_t base, uint64_t start,
                             uint64_t end);

// Appends the blocks a column adds to a concatenation: a Directory's
// children, a longer Constant or Sequence's compacted blocks, else itself;
// nothing for an empty column.
void concat_blocks(const CellRef& col, std::vector<CellRef>& out);
// Whether a concatenation of `blocks` non-empty blocks of `total` lanes in
// all is rebuilt into full blocks rather than kept as those blocks.
bool concat_rebuilds(uint64_t blocks, uint64_t total);
// The pieces (`total` lanes, each a block or held lanes) rebuilt into full
// blocks, as kernels::concat rebuilds a fragmented result: on scoped threads
// for a large one.
CellRef concat_rebuild(Kind kind, std::span<const ConcatPiece> pieces, uint64_t total);

// The columns named `name` of the tables, stacked. Type when a table lacks it,
// else the converted errors of kernels::concat.
Result<CellRef> concat_named_column(std::string_view name, std::span<const CellRef> tables);

}  // namespace dravik
