// Parallel runs and lane workers. A run gives each lane a result slot, runs
// lane 0 on the calling thread and the others on the worker pool, and hands
// the lanes' sink states to the sink's finish in lane order. Each lane claims
// morsels (from its own range for ordered runs, else a few at a time from a
// shared counter), skips pruned ones, checks the cancel flag, loads, runs the
// block stages, counts progress and pushes non-empty blocks into its own
// state. The lines every lane writes - the claim counter and the query's
// progress counters - are touched once per claim, not once per morsel: at
// eight lanes over cheap blocks, a write per morsel to a shared line costs as
// much as the blocks' own work.
//
// A sink kind is a traits type K with:
//   using Spec = ...;       the descriptor the driver builds
//   using State = ...;      one lane's state
//   using Output = ...;     what the finish returns
//   static constexpr bool ordered;    lanes take contiguous ranges
//   static State new_state(const Spec&);
//   static Result<void> push(State&, uint64_t morsel, Block);
//   static Result<Output> finish(const Spec&, std::vector<State>, QueryCtx&);
//   static uint64_t claim(const Spec&);  optional: morsels an unordered lane claims at once
// `parallel_run<K>` runs it. Errors are deterministic: the run reports the
// error of the lowest failing morsel index (a cancel counts as a failure at
// the morsel where it was seen), and lanes stop claiming morsels above it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "blocks/error.h"
#include "exec/parallel.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/mod/source.h"
#include "pipeline/mod/stages.h"
#include "pool/pool.h"
#include "runtime/stop.h"

namespace dravik {

inline constexpr uint64_t NO_FAILED_MORSEL = std::numeric_limits<uint64_t>::max();

// The requested lane count of a run: the worker setting when not 0, else the
// online processors, else 1.
uint64_t requested_workers();

// Contiguous morsel ranges of an ordered run: split_balanced(m, n) as
// [start, end) pairs in lane order.
std::vector<std::pair<uint64_t, uint64_t>> lane_ranges(uint64_t morsels, uint64_t lanes);

// The lane count of a run over m morsels: min(requested, max(m, 1)).
inline uint64_t lane_count(uint64_t requested, uint64_t morsels) {
    uint64_t m = morsels == 0 ? 1 : morsels;
    uint64_t r = requested == 0 ? 1 : requested;
    return r < m ? r : m;
}

// Morsels a lane of an unordered run claims at once: enough that the shared
// counter is written once per several blocks, few enough that every lane
// still sees about CLAIMS_PER_LANE claims, so the lanes end together.
inline constexpr uint64_t MAX_CLAIM = 8;
inline constexpr uint64_t CLAIMS_PER_LANE = 32;
inline uint64_t claim_size(uint64_t morsels, uint64_t lanes) {
    const uint64_t k = morsels / ((lanes == 0 ? 1 : lanes) * CLAIMS_PER_LANE);
    return k < 1 ? 1 : k > MAX_CLAIM ? MAX_CLAIM : k;
}

// One lane's end: its state, or the error with the morsel it failed at.
template <class State>
struct ResultSlot {
    struct Failed {
        uint64_t morsel;
        EngineError error;
    };
    PoisonMutex lock;
    std::variant<std::monostate, State, Failed> value;
};

// Shared by all lanes of one run; lives in the run until every lane ended.
struct PipelineJobCore {
    bool ordered = false;
    std::vector<std::pair<uint64_t, uint64_t>> lane_ranges;
    // The next unclaimed morsel, on a line of its own: every claim writes it.
    alignas(64) std::atomic<uint64_t> next_morsel{0};
    // Morsels one claim takes (claim_size).
    alignas(64) uint64_t claim = 1;
    uint64_t morsel_count = 0;
    BlockStages* stages = nullptr;
    std::optional<std::vector<uint8_t>> keep_mask;
    QueryCtx* ctx = nullptr;
    Source* source = nullptr;
    // Lowest morsel index at which some lane failed.
    std::atomic<uint64_t> failed_morsel{NO_FAILED_MORSEL};

    void note_failure(uint64_t p) {
        uint64_t cur = failed_morsel.load(std::memory_order_relaxed);
        while (p < cur && !failed_morsel.compare_exchange_weak(cur, p, std::memory_order_relaxed)) {
        }
    }
};

// The loop of one lane up to the push: calls push(p, block) for every
// non-empty block; returns the failing morsel and error, or nothing.
template <class Push>
std::optional<std::pair<uint64_t, EngineError>> lane_loop(PipelineJobCore& job, uint64_t lane, Push&& push) {
    // [next, end): the morsels this lane holds. An ordered lane holds its
    // whole range; an unordered one refills from the counter.
    uint64_t next = 0, end = 0;
    if (job.ordered) {
        if (lane < job.lane_ranges.size()) {
            next = job.lane_ranges[lane].first;
            end = job.lane_ranges[lane].second;
        }
    }
    // Progress not yet added to the query's counters; flushed at each claim
    // (every MAX_CLAIM morsels on an ordered lane) and when the lane ends,
    // whatever way it ends.
    struct Pending {
        QueryCtx& ctx;
        uint64_t blocks = 0, rows = 0;
        void flush() {
            if (blocks) ctx.add_blocks(blocks);
            if (rows) ctx.add_rows(rows);
            blocks = rows = 0;
        }
        ~Pending() { flush(); }
    } pending{*job.ctx};
    BlockStages& st = *job.stages;
    for (;;) {
        if (next >= end) {
            if (job.ordered) break;
            pending.flush();
            next = job.next_morsel.fetch_add(job.claim, std::memory_order_relaxed);
            if (next >= job.morsel_count) break;
            end = next + job.claim < job.morsel_count ? next + job.claim : job.morsel_count;
        } else if (job.ordered && pending.blocks >= MAX_CLAIM) {
            pending.flush();
        }
        const uint64_t p = next++;
        if (p >= job.morsel_count) break;
        if (p > job.failed_morsel.load(std::memory_order_relaxed)) break;
        if (st.limited && st.remaining.load(std::memory_order_relaxed) == 0) break;
        if (job.keep_mask && (*job.keep_mask)[p] != 1) {
            ++pending.blocks;
            continue;
        }
        auto fail = [&](EngineError e) {
            job.note_failure(p);
            return std::optional<std::pair<uint64_t, EngineError>>(std::in_place, p, std::move(e));
        };
        if (job.ctx->is_cancelled()) return fail(EngineError::cancelled());
        Result<Block> loaded = job.source->load_morsel(p);
        if (!loaded) return fail(std::move(loaded).error());
        Result<Block> staged = run_block_stages(st, std::move(*loaded));
        if (!staged) return fail(std::move(staged).error());
        uint64_t live = block_live_rows(*staged);
        pending.rows += live;
        ++pending.blocks;
        if (live == 0) continue;
        Result<void> pushed = push(p, std::move(*staged));
        if (!pushed) return fail(std::move(pushed).error());
    }
    return std::nullopt;
}

// Runs lanes 0..n-1 of a job: one lane inline, more on the worker pool.
void run_lanes(uint64_t n, LaneJob job);

// The parallel run of sink kind K over the source.
template <class K>
Result<typename K::Output> parallel_run(Source& source, BlockStages& stages, const typename K::Spec& spec,
                                        uint64_t requested, QueryCtx& ctx) {
    using State = typename K::State;
    PipelineJobCore job;
    job.ordered = K::ordered;
    job.morsel_count = source.morsel_count();
    const uint64_t n = lane_count(requested, job.morsel_count);
    if (job.ordered) job.lane_ranges = lane_ranges(job.morsel_count, n);
    job.claim = claim_size(job.morsel_count, n);
    if constexpr (requires { K::claim(spec); }) job.claim = std::max<uint64_t>(K::claim(spec), 1);
    job.stages = &stages;
    job.keep_mask = source.keep_mask(stages.conjuncts);
    if (job.keep_mask && job.keep_mask->size() != job.morsel_count)
        stop_assert("keep_mask.len() == morsel_count");
    job.ctx = &ctx;
    job.source = &source;
    std::vector<ResultSlot<State>> slots(n);
    auto worker = [&](uint64_t lane) {
        State state = K::new_state(spec);
        auto failed = lane_loop(job, lane, [&](uint64_t p, Block b) { return K::push(state, p, std::move(b)); });
        ResultSlot<State>& slot = slots[lane];
        auto g = slot.lock.lock();
        if (failed)
            slot.value = typename ResultSlot<State>::Failed{failed->first, std::move(failed->second)};
        else
            slot.value = std::move(state);
    };
    run_lanes(n, LaneJob(worker));
    // The error of the lowest failing morsel, whichever lane saw it.
    const typename ResultSlot<State>::Failed* first = nullptr;
    for (auto& slot : slots) {
        auto g = slot.lock.lock();
        if (std::holds_alternative<std::monostate>(slot.value))
            stop_unreachable("every slot writes its result");
        if (auto* f = std::get_if<typename ResultSlot<State>::Failed>(&slot.value))
            if (!first || f->morsel < first->morsel) first = f;
    }
    if (first) return std::unexpected(first->error);
    std::vector<State> states;
    states.reserve(n);
    for (auto& slot : slots) states.push_back(std::move(std::get<State>(slot.value)));
    slots.clear();
    return K::finish(spec, std::move(states), ctx);
}

}  // namespace dravik
