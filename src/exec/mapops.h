// Column operations beside the map stage: the column builder of a kind,
// common block layouts for several columns (callers walk them block by block
// in lockstep) and the lineage of a map stage's outputs. `compact_column`
// (a column as an explicit block list) comes from exec/map_stage.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "builder/builder.h"
#include "exec/map_stage.h"
#include "exec/physical.h"

namespace dravik {

// The builder of one column of a kind (Int and the temporal kinds keep theirs).
using ColumnBuilder = std::variant<IntBuilder, FloatBuilder, BoolBuilder, StrBuilder>;

ColumnBuilder kind_builder(Kind kind);
// Pushes every lane of a block (nulls included) into the builder; a block of
// another kind than the builder's is an invariant violation.
void builder_extend_from_leaf(ColumnBuilder& b, const Cell* block);
// Everything pushed as one column cell.
CellRef builder_finish(ColumnBuilder&& b);

// One block list per column; columns of equal length come back with
// identical block layouts (lists are rebuilt only when the layouts differ,
// and then only those not in the standard layout of full 2048-lane blocks).
std::vector<std::vector<CellRef>> align_column_blocks(const std::vector<CellRef>& columns);

// For each output column of a stage of map steps, the input position it
// passes through unchanged (none when computed); absent when a filter runs.
using Lineage = std::vector<std::optional<uint64_t>>;
std::optional<Lineage> map_column_lineage(uint64_t n_inputs, const std::vector<std::string>& names,
                                          const std::vector<MapStep>& steps);

}  // namespace dravik
