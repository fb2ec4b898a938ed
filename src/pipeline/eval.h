// Evaluation of compiled programs over one pipeline block. `eval_block_expr`
// walks a program's instructions over a table of slot values, taking a fast
// path on the operands' decoded lanes where one applies and otherwise running
// the instruction through its whole-column kernel (`run_slot_program`, the
// only place that bumps the operation counters). `eval_out_slot` and
// `eval_requested_slots` are the entries the pipeline and the sinks call;
// `eval_projection` runs the map steps of a stage over a block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "exec/program.h"
#include "pipeline/block.h"
#include "pipeline/opcounts.h"
#include "pipeline/vector.h"

namespace dravik {

// The value of one slot of a block evaluation.
struct SlotValue {
    struct Unwritten {};
    // Unwritten; a vector (every fast path makes one); a column cell (the
    // general path makes one).
    std::variant<Unwritten, VectorRc, CellRef> v;

    static SlotValue vector(VectorRc x) { return SlotValue{std::move(x)}; }
    static SlotValue column(CellRef c) { return SlotValue{std::move(c)}; }
    bool written() const { return !std::holds_alternative<Unwritten>(v); }
    const VectorRc* as_vector() const { return std::get_if<VectorRc>(&v); }
    const CellRef* as_column() const { return std::get_if<CellRef>(&v); }
};
using SlotTable = std::vector<SlotValue>;

// While one lives, block evaluation on the calling thread takes no fast path:
// every instruction goes the general path (differential tests and benches
// compare the two roads).
class FastPathsOff {
public:
    FastPathsOff();
    ~FastPathsOff();
    FastPathsOff(const FastPathsOff&) = delete;
    FastPathsOff& operator=(const FastPathsOff&) = delete;

private:
    bool was_;
};

// Runs the program over a block of n rows; the slot table holds every value
// the instructions wrote. Source columns the program reads are decoded in
// place (the block keeps the decoded vector).
Result<SlotTable> eval_block_expr(const Program& p, std::span<BlockColumn> columns, uint64_t n, OpCounts& counts);

// The general path of one instruction: counts it, materialises its operands
// as column cells and runs its whole-column kernel.
KernelResult<SlotValue> run_slot_program(const Instr& ins, const SlotTable& slots, OpCounts& counts);

// A written slot as a shared vector (a column cell is decoded).
VectorRc slot_vector(const SlotValue& v);

// The program's result over the block. No other slot is read, so an
// arithmetic step with a scalar operand that feeds one other arithmetic step
// alone runs fused with it in one pass (arith_fused_fast) when the operands
// fit; the slot walk is otherwise eval_block_expr's.
Result<VectorRc> eval_out_slot(const Program& p, std::span<BlockColumn> columns, uint64_t n, OpCounts& counts);
// The program's result at the chosen rows alone (sel ascending, below n):
// lane i is row sel[i]'s value, as eval_out_slot over every row and
// gathered would give it. Only a program of column reads and one arithmetic
// step feeding another, which the fused three-lane pass takes, is answered;
// none otherwise (and with fast paths off).
Result<std::optional<VectorRc>> eval_out_slot_kept(const Program& p, std::span<BlockColumn> columns, uint64_t n,
                                                   Selection sel);
// The values of the listed slots, in list order.
Result<std::vector<VectorRc>> eval_requested_slots(const Program& p, std::span<BlockColumn> columns, uint64_t n,
                                                   std::span<const uint64_t> slots, OpCounts& counts);

// The block column a program that only reads one column returns as it is.
std::optional<uint64_t> bare_column(const Program& p);

// Runs the map steps over the block (which carries no pending selection):
// filters gather the kept rows at once (skipped when apply_filters is clear),
// projections add, replace or (select) replace all columns by name; names[i]
// names column i and is changed with the block.
Result<Block> eval_projection(Block block, std::span<const MapStep> steps, std::vector<std::string>& names,
                              bool apply_filters, OpCounts& counts);
// eval_projection over a block with a pending selection (filters applied),
// then the kept rows gathered: the last step, a projection, evaluates its
// computed columns at the kept rows alone where eval_out_slot_kept answers
// and gathers the rest, so neither the dropped rows' values nor a second
// copy of the kept ones are made. The block comes back without a selection.
Result<Block> eval_projection_kept(Block block, std::span<const MapStep> steps, std::vector<std::string>& names,
                                   OpCounts& counts);

}  // namespace dravik
