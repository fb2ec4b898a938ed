// The query context: the record one running query shares with whoever
// watches it - progress counters the engine updates at block boundaries, a
// cancel flag honoured at the next boundary, and the query's memory budget.
// It is read and written from the lanes, the query's calling thread and the
// Python thread that asks for progress or cancels, so every field is atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace dravik {

struct QueryProgress {
    uint64_t stage = 0;
    uint64_t stages = 0;
    uint64_t blocks_done = 0;
    uint64_t blocks_total = 0;
    uint64_t rows_out = 0;
    bool operator==(const QueryProgress&) const = default;
};

struct QueryCtx {
    // Bytes this query may use; 0 means the host budget applies.
    std::atomic<uint64_t> memory_budget{0};
    // 0-based index and count of the pipeline segment now running.
    std::atomic<uint64_t> stage{0};
    std::atomic<uint64_t> stages{0};
    // Morsels finished in the running segment (pruned ones included) and the
    // segment source's morsel count (or the units of a finish's own phase).
    std::atomic<uint64_t> blocks_done{0};
    std::atomic<uint64_t> blocks_total{0};
    // Rows that left the block stages, over the whole query.
    std::atomic<uint64_t> rows_out{0};
    // 1 once the query has been asked to stop; never goes back to 0.
    std::atomic<uint8_t> cancelled{0};
    // Test aid: the route that answered this query's latest partitioned
    // window (0: none yet). Written by the evaluation, which holds the
    // context read-only.
    mutable std::atomic<uint8_t> over_route{0};

    QueryCtx() = default;
    QueryCtx(const QueryCtx&) = delete;
    QueryCtx& operator=(const QueryCtx&) = delete;

    bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed) != 0; }
    void cancel() { cancelled.store(1, std::memory_order_release); }
    QueryProgress progress() const {
        return QueryProgress{stage.load(std::memory_order_relaxed), stages.load(std::memory_order_relaxed),
                             blocks_done.load(std::memory_order_relaxed),
                             blocks_total.load(std::memory_order_relaxed), rows_out.load(std::memory_order_relaxed)};
    }
    // Segment i of k starts over a source of `total` morsels.
    void start_segment(uint64_t i, uint64_t k, uint64_t total) {
        stage.store(i, std::memory_order_relaxed);
        stages.store(k, std::memory_order_relaxed);
        blocks_done.store(0, std::memory_order_relaxed);
        blocks_total.store(total, std::memory_order_relaxed);
    }
    // A finish that reports a progress phase of its own.
    void start_phase(uint64_t i, uint64_t k, uint64_t units) { start_segment(i, k, units); }
    void add_blocks(uint64_t n) { blocks_done.fetch_add(n, std::memory_order_relaxed); }
    void add_rows(uint64_t n) { rows_out.fetch_add(n, std::memory_order_relaxed); }
};

}  // namespace dravik
