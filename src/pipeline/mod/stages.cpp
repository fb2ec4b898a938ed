// Block stages over one block: predicate, head limit, Map stages.
#include "pipeline/mod/stages.h"

#include <numeric>

#include "pipeline/eval.h"
#include "pipeline/predicate.h"
#include "pipeline/vector.h"

namespace dravik {

namespace {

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

}  // namespace

Result<Block> run_block_stages(BlockStages& stages, Block block) {
    if (block.rows == 0) return block;
    // Before map stages that only move columns, the kept rows are gathered
    // after them: gathering first would copy columns they then drop.
    const bool gather_after_moves =
        stages.gather_selection && !stages.limited && !stages.conjuncts.empty() && only_column_moves(stages);
    block = DV_TRY(eval_predicate(stages.conjuncts, std::move(block), stages.gather_selection && !gather_after_moves,
                                  stages.op_counts));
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
        std::vector<std::string> names = stages.column_names;
        for (const auto& steps : stages.map_stages)
            block = DV_TRY(eval_projection(std::move(block), steps, names, true, stages.op_counts));
    }
    if (gather_after_moves && block.selection) block = DV_TRY(block_take(block.columns, Selection(*block.selection)));
    return block;
}

}  // namespace dravik
