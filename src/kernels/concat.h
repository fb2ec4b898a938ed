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

// The concatenation lanes [start, end) of vectors lying end to end from lane
// `base`, rebuilt through the kind's builder (base <= start <= end).
CellRef concat_chunk_rebuild(Kind kind, std::span<const CellRef> vectors, uint64_t base, uint64_t start,
                             uint64_t end);

// The columns named `name` of the tables, stacked. Type when a table lacks it,
// else the converted errors of kernels::concat.
Result<CellRef> concat_named_column(std::string_view name, std::span<const CellRef> tables);

}  // namespace dravik
