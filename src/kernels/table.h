// Table columns and the kernel contract. A table is a Directory cell of kind
// Table whose child 0 is the names column and whose other children are leaf
// columns of one common lane count. Every producer and reader of tables goes
// through these helpers; kernels follow the contract written down here.
//
// Kernel contract, shared by every whole-column kernel in src/kernels:
//  - operands are borrowed (`const CellRef&`), never changed; parameters follow;
//  - the result is a new column (one reference, the caller's) or a KernelError;
//    a result equal to an operand is another reference to that operand;
//  - two operands combined lane by lane: equal lane counts, or exactly one side
//    of one lane (broadcast), else KernelError::Shape;
//  - multi-block operands are brought to common block boundaries with
//    `align_chunks` first;
//  - output blocks of at most 2048 lanes collect in a ChunkList or a builder and
//    finish the same way: no block is an empty Plain cell of the output kind, one
//    block is the column, more are a Directory (HAS_NULLS when any block has it).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"

namespace dravik {

// Builds a table from names and columns (the columns' references move in and
// are released on failure). Shape: counts or lane counts differ; Type: a table
// among the columns or a repeated name. Checks run counts, then columns in
// order (kind, then lanes), then names.
KernelResult<CellRef> table_from_columns(std::span<const std::string> names, std::vector<CellRef> columns);

// The column names in column order.
std::vector<std::string> table_column_names(const Cell* table);

// The column of that name, borrowed from the table, or null.
Cell* table_column(const Cell* table, std::string_view name);

// Columns start .. end (exclusive), each one more reference.
std::vector<CellRef> table_columns_range(const Cell* table, size_t start, size_t end);

// Number of columns of a table (children minus the names column).
size_t table_column_count(const Cell* table);

// Pairs names with columns by position; surplus columns are released.
std::vector<std::pair<std::string, CellRef>> named_columns_collect(std::span<const std::string> names,
                                                                   std::vector<CellRef> columns);

}  // namespace dravik
