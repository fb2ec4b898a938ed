// Predicate evaluation over one pipeline block: the filter conjuncts of the
// block stages narrow the block's rows into a `Selection`. Conjuncts of the
// shape column-against-literal are first offered, grouped per source column,
// to the source itself; the source's statistics may then decide a conjunct
// for the whole block; what is left runs through the block evaluator. Rows
// pass only where every conjunct is true: a null never passes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "blocks/error.h"
#include "exec/program.h"
#include "pipeline/block.h"
#include "pipeline/opcounts.h"

namespace dravik {

// A column-against-integer condition (the integer of an Int, Date,
// Timestamp or Time literal).
struct IntCondition {
    CmpOp op;
    int64_t value;
};

// What the statistics of a column say of one condition for the whole block.
enum class StatsDecision : uint8_t {
    Fails = 0,           // no row passes
    Passes = 1,          // every row passes
    PassesWhereValid = 2,  // every valid row passes
    Undecided = 3,
};
StatsDecision decide_from_stats(const ColumnStats& stats, CmpOp op, const Literal& literal);

// The indexes of the rows whose byte is 1 (bit 0 of each byte is read).
std::vector<uint32_t> kept_row_indexes(std::span<const uint8_t> rows);

// The block narrowed by the conjuncts. With `gather` set the kept rows are
// gathered into new columns; otherwise the block keeps its columns and
// carries the selection. A block no row of which passes has zero rows; a
// block every row of which passes comes back unchanged, without a selection.
Result<Block> eval_predicate(std::span<const Program> conjuncts, Block block, bool gather, OpCounts& counts);
// The number of rows eval_predicate would keep, without their indexes: the
// same answers and counters. The block keeps its rows; a column the
// evaluator decodes stays decoded in it. The block carries no selection.
Result<uint64_t> eval_predicate_count(std::span<const Program> conjuncts, Block& block, OpCounts& counts);

// A filter's conjuncts made ready once for counting, block by block, the rows
// they keep: each conjunct a column against an Int-like or Float literal,
// grouped by column in order of first appearance (columns[i] is the column
// of conds[i]).
struct CountedConjuncts {
    std::vector<uint64_t> columns;
    std::vector<Condition> conds;
};
// None when some conjunct has another shape.
std::optional<CountedConjuncts> counted_conjuncts(std::span<const Program> conjuncts);
// What eval_predicate_count answers (and adds to "cmp_encoded", here to
// `encoded`) for a block without a selection whose tested columns are all
// source columns holding cells of the block's rows in plain 8-byte lanes
// (Int-laned against an Int-like literal, Float against a numeric one) or,
// with AVX2, frame-of-reference codes; none, nothing added, for any other.
std::optional<uint64_t> count_plain_conjuncts(const CountedConjuncts& c, const Block& block, uint64_t& encoded);

}  // namespace dravik
