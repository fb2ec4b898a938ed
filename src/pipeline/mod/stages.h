// Block stages: the per-run block program every lane applies to each morsel
// before it reaches the sink - the pushed-down predicate narrows the rows,
// the head limit cuts the block short, and the Map stages run their filter
// and projection steps. One `BlockStages` per parallel run, shared by
// reference by all its lanes; only `remaining` and the counters change.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blocks/error.h"
#include "exec/physical.h"
#include "exec/program.h"
#include "pipeline/block.h"
#include "pipeline/opcounts.h"

namespace dravik {

struct BlockStages {
    // The head limit: how many more rows may pass (when `limited`). A run
    // with a head limit has one lane; the counter is atomic all the same.
    bool limited = false;
    std::atomic<uint64_t> remaining{0};
    std::vector<Program> conjuncts;
    std::vector<std::vector<MapStep>> map_stages;
    // The names of the block's columns as the source delivers them.
    std::vector<std::string> column_names;
    OpCounts op_counts;
    // Set: a predicate keeping some rows gathers them at once; clear: they
    // stay a pending selection of the block.
    bool gather_selection = true;
    // Set by a sink that evaluates the conjuncts itself (the source still
    // prunes its morsels by them): the blocks reach it unfiltered. Only a
    // run without a head limit or Map stages sets it.
    bool predicate_in_sink = false;

    // What the Map stages allow of a predicate's kept rows (see stages.cpp),
    // worked out once per run at its first block: the stages do not change
    // once a run has started.
    struct Shape {
        bool only_column_moves = false;
        bool dense_projections = false;
    };
    Shape shape;
    std::once_flag shape_once;

    BlockStages() = default;
    BlockStages(const BlockStages&) = delete;
    BlockStages& operator=(const BlockStages&) = delete;

    void set_limit(std::optional<uint64_t> limit) {
        limited = limit.has_value();
        remaining.store(limit.value_or(0), std::memory_order_relaxed);
    }
    std::optional<uint64_t> remaining_rows() const {
        if (!limited) return std::nullopt;
        return remaining.load(std::memory_order_relaxed);
    }
    bool has_map_steps() const {
        for (const auto& s : map_stages)
            if (!s.empty()) return true;
        return false;
    }
};

// Whether rowwise projections may run over every row of a block and gather
// the kept rows from their results (on by default; tests turn it off to
// compare the two orders).
std::atomic<bool>& dense_projections_on();

// Predicate, head limit and Map stages over one block (consumed on every
// path). A block of 0 rows comes back unchanged.
Result<Block> run_block_stages(BlockStages& stages, Block block);

// The live row count: the selection's length, else `rows`.
inline uint64_t block_live_rows(const Block& b) { return b.selection ? b.selection->size() : b.rows; }

}  // namespace dravik
