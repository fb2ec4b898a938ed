// Block stages over one block: predicate, head limit, Map stages.
#include "pipeline/mod/stages.h"

#include <numeric>

#include "pipeline/eval.h"
#include "pipeline/predicate.h"
#include "pipeline/vector.h"

namespace dravik {

namespace {

// Projections run over every row when the predicate keeps at least one row in
// this many (below it, gathering the operands' kept rows costs less than
// computing the rows dropped).
constexpr uint64_t DENSE_KEPT_SHARE = 3;

// Map stages that only pass, rename or drop columns: the rows a predicate
// keeps can then be gathered after them, from the columns that survive.
bool only_column_moves(const BlockStages& stages) {
    if (stages.map_stages.empty()) return false;
    for (const auto& steps : stages.map_stages)
        for (const MapStep& step : steps) {
            const auto* proj = std::get_if<MapStep::Project>(&step.v);
            if (!proj) return false;
            for (const auto& e : proj->exprs)
                if (!bare_column(e.second)) return false;
        }
    return true;
}

// Instructions whose value at a row comes from that row's operands alone and
// never fails on a value: a program of these gives the same rows whether it
// runs over the kept rows or over every row and is gathered after.
bool rowwise_without_failure(const Program& p) {
    using T = Instr::Tag;
    for (const Instr& ins : p.instrs) {
        switch (ins.tag()) {
            case T::Col: case T::Lit: case T::Arith: case T::Cmp: case T::Bool: case T::Not: case T::IsNan:
            case T::IsNull: case T::Neg: case T::Abs: case T::FillNull: case T::NanToNull: case T::IfElse:
                break;
            default: return false;
        }
    }
    return true;
}

// Map stages of projections only, at least one of them computing, each
// computation of the rowwise kind above: the kept rows can then be gathered
// after them, from their results, instead of gathering every operand first.
bool dense_projections(const BlockStages& stages) {
    bool computes = false;
    for (const auto& steps : stages.map_stages)
        for (const MapStep& step : steps) {
            const auto* proj = std::get_if<MapStep::Project>(&step.v);
            if (!proj) return false;
            for (const auto& e : proj->exprs) {
                if (bare_column(e.second)) continue;
                if (!rowwise_without_failure(e.second)) return false;
                computes = true;
            }
        }
    return computes;
}

}  // namespace

std::atomic<bool>& dense_projections_on() {
    static std::atomic<bool> on{true};
    return on;
}

Result<Block> run_block_stages(BlockStages& stages, Block block) {
    if (block.rows == 0 || stages.predicate_in_sink) return block;
    // Nothing to run: the block passes as it came.
    if (stages.conjuncts.empty() && stages.map_stages.empty() && !stages.limited) return block;
    // Before map stages that only move columns, the kept rows are gathered
    // after them: gathering first would copy columns they then drop.
    std::call_once(stages.shape_once, [&] {
        stages.shape = BlockStages::Shape{only_column_moves(stages), dense_projections(stages)};
    });
    const bool may_defer = stages.gather_selection && !stages.limited && !stages.conjuncts.empty();
    const bool gather_after_moves = may_defer && stages.shape.only_column_moves;
    // Projections that compute rowwise run over every row while the predicate
    // keeps a third of them or more: a computed column read from its operands'
    // whole lanes and gathered once costs less than gathering each operand.
    bool gather_after_dense = may_defer && !gather_after_moves && !stages.map_stages.empty() &&
                              dense_projections_on().load(std::memory_order_relaxed) && stages.shape.dense_projections;
    block = DV_TRY(eval_predicate(stages.conjuncts, std::move(block),
                                  stages.gather_selection && !gather_after_moves && !gather_after_dense,
                                  stages.op_counts));
    // A selection gathered here leaves its buffer to the lane's next block.
    auto gathered = [](Block b) -> Result<Block> {
        Block out = DV_TRY(block_take(b.columns, Selection(*b.selection), true));
        keep_spare_selection(std::move(*b.selection));
        return out;
    };
    if (gather_after_dense && block.selection && block.selection->size() * DENSE_KEPT_SHARE < block.rows) {
        block = DV_TRY(gathered(std::move(block)));
        gather_after_dense = false;
    }
    if (stages.limited) {
        uint64_t rem = stages.remaining.load(std::memory_order_relaxed);
        uint64_t take = rem < block.rows ? rem : block.rows;
        stages.remaining.store(rem - take, std::memory_order_relaxed);
        if (take < block.rows) {
            // Predicates gather whenever a limit is present, so `rows` is
            // the live count here; a pending selection is cut all the same.
            std::vector<uint32_t> idx;
            if (block.selection) {
                idx.assign(block.selection->begin(), block.selection->begin() + int64_t(take));
            } else {
                idx.resize(take);
                std::iota(idx.begin(), idx.end(), 0u);
            }
            block = DV_TRY(block_take(block.columns, Selection(idx)));
        }
    }
    if (!stages.map_stages.empty()) {
        // The names the stages rename as they go, copied over the list the
        // thread's last block used, whose storage is reused (taken out while
        // in use, so a nested run gets a list of its own).
        thread_local std::vector<std::string> spare_names;
        std::vector<std::string> names = std::move(spare_names);
        names = stages.column_names;
        for (size_t s = 0; s < stages.map_stages.size(); ++s) {
            // The last stage of a dense run evaluates at the kept rows alone
            // what it can and gathers the rest.
            if (gather_after_dense && s + 1 == stages.map_stages.size())
                block = DV_TRY(eval_projection_kept(std::move(block), stages.map_stages[s], names, stages.op_counts));
            else
                block = DV_TRY(eval_projection(std::move(block), stages.map_stages[s], names, true, stages.op_counts));
        }
        spare_names = std::move(names);
    }
    if ((gather_after_moves || gather_after_dense) && block.selection) block = DV_TRY(gathered(std::move(block)));
    return block;
}

}  // namespace dravik
