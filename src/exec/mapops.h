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
#include "exec/acc.h"
#include "exec/map_stage.h"
#include "exec/physical.h"
#include "kernels/walk_instances.h"

namespace dravik {

// The builder of one column of a kind (Int and the temporal kinds keep
// theirs). Its variant order is that of `Val`, so a value feeds the builder
// of the same variant position.
using ColumnBuilder = std::variant<IntBuilder, FloatBuilder, BoolBuilder, StrBuilder>;

ColumnBuilder kind_builder(Kind kind);
// The builder of an output column of a group key or an aggregate.
ColumnBuilder builder_for_kind(Kind kind);
// One valid lane; a value of another variant than the builder's stops.
void builder_push_val(ColumnBuilder& b, const Val& v);
void builder_push_null(ColumnBuilder& b);
// Finishes every builder in order, appending its column to out.
void finish_builders_into(std::vector<CellRef>& out, std::vector<ColumnBuilder>&& builders);
// Pushes every lane of a column (nulls included) into the builder; a column
// of another kind than the builder's is an invariant violation. Strings are
// copied leaf by leaf straight from their encoded blocks.
void builder_extend_from_leaf(ColumnBuilder& b, const Cell* column);
// Everything pushed as one column cell.
CellRef builder_finish(ColumnBuilder&& b);

// Sym8For lanes pushed into a string builder: each lane's symbol, or a null
// where the block's mask has one.
struct PushStrSym8State {
    Sym8LaneValidity validity;
    StrBuilder* builder;
};
void push_str_sym8_value(PushStrSym8State& s, uint64_t lane, uint64_t symbol);
#define DV_BUILDER_SYM8_WALKS(X) X(unpack_each_push_str_sym8, PushStrSym8State, push_str_sym8_value)
#define DV_DECLARE_BUILDER_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_BUILDER_SYM8_WALKS(DV_DECLARE_BUILDER_WALK)
#undef DV_DECLARE_BUILDER_WALK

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
