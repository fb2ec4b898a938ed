// The bodies of the fused probe-and-gather templates: the driver, the
// per-range body, the two chunk iteration steps and the thread bodies they
// start. Included by fused.cpp, which instantiates every key shape's member
// once, and by tests that run the driver over a probe kernel of their own.
// Only the probe kernel differs between instances; the kernel-free steps are
// the functions declared under `fused_detail`.
#pragma once

#include "exec/join/fused.h"
#include "exec/join/workers.h"
#include "exec/join/thread_bodies.h"
#include "exec/spill_steps.h"
#include "runtime/host.h"

namespace dravik {

namespace fused_detail {

// The output-column entries of the list, in list order, or the error a
// table column records (every entry made is then released).
Result<std::vector<FusedOutputColumn>> output_columns(std::span<const GatherDescriptor> desc);
// The piece of every output column for a run of row pairs: the input's own
// blocks where the column's side names consecutive rows over whole blocks,
// else gathered.
Result<ChunkOutput> chunk_pieces(std::span<FusedOutputColumn> cols, std::span<const uint64_t> probe,
                                 std::span<const OptIndex> build, JoinMemory& mem);
// The same for a left join's pairs given by their present build rows: the
// pieces chunk_pieces makes of those pairs listed in full.
Result<ChunkOutput> chunk_pieces_hits(std::span<FusedOutputColumn> cols, const LeftHits& hits, JoinMemory& mem);
// Prepares for gathers every column whose side's identity failed on the
// sample, on up to T threads.
void prepare_columns(std::span<FusedOutputColumn> cols, bool probe_identity, bool build_identity, uint64_t T);
// The output columns of the ranges' outputs, in chunk order; rows_out grows
// by the total.
std::vector<CellRef> assemble_output(std::span<FusedOutputColumn> cols, std::vector<ChunkOutput>& chunks,
                                     QueryCtx& ctx);
// One wave's gather: the pairs of `carry` and then of every part, in order,
// cut into runs of 65,536 output rows that end at the last whole block (or,
// for the last wave, at the last pair), each run's pieces gathered on up to T
// threads and appended to `chunks`; the pairs past the runs become the carry.
Result<void> gather_wave(std::span<FusedOutputColumn> cols, std::vector<JoinIndices> parts, bool last, uint64_t T,
                         JoinIndices& carry, std::vector<ChunkOutput>& chunks, JoinMemory& mem);

// One step of either chunk cursor.
template <class PCtx, ProbeKernel<PCtx> Kernel>
std::optional<ChunkOutput> chunk_step(const std::vector<ChunkRange>& ranges, size_t& at, const ChunkInputs<PCtx>& in,
                                      std::optional<EngineError>* error) {
    if (at >= ranges.size()) return std::nullopt;
    const ChunkRange r = ranges[at++];
    Result<ChunkOutput> out = probe_gather_chunk<PCtx, Kernel>(*in.probe, in.columns, r.start, r.end, *in.mem);
    if (out) return std::move(*out);
    *error = std::move(out).error();
    return std::nullopt;
}

// The kernel over each range on up to T pool lanes, the pairs of each range
// apart, in range order; a range that finds the flag set is skipped empty.
template <class PCtx, ProbeKernel<PCtx> Kernel>
std::vector<JoinIndices> probe_ranges(std::span<const ChunkRange> ranges, uint64_t T, const QueryCtx& ctx,
                                      const PCtx& probe) {
    return claimed_map(ranges.size(), T, [&](uint64_t i) {
        if (spill_step_cancelled(ctx, SpillStep::Probe)) return JoinIndices();
        JoinIndices j = Kernel(probe, ranges[i].start, ranges[i].end);
        j.shrink_to_fit();
        return j;
    });
}

}  // namespace fused_detail

template <class PCtx, ProbeKernel<PCtx> Kernel>
Result<ChunkOutput> probe_gather_chunk(const PCtx& probe, std::span<FusedOutputColumn> cols, uint64_t start,
                                       uint64_t end, JoinMemory& mem) {
    if constexpr (left_hits_kernel<PCtx, Kernel> != nullptr) {
        if (std::optional<LeftHits> h = left_hits_kernel<PCtx, Kernel>(probe, start, end))
            return fused_detail::chunk_pieces_hits(cols, *h, mem);
    }
    const JoinIndices jx = Kernel(probe, start, end);
    return fused_detail::chunk_pieces(cols, jx.probe, jx.build, mem);
}

template <class PCtx, ProbeKernel<PCtx> Kernel>
std::optional<ChunkOutput> next_chunk_result(ChunkCursor<PCtx>& c) {
    return fused_detail::chunk_step<PCtx, Kernel>(c.ranges, c.at, c.inputs, c.error);
}

template <class PCtx, ProbeKernel<PCtx> Kernel>
std::optional<ChunkOutput> next_chunk_result_spawned(SpawnedChunkCursor<PCtx>& c) {
    // Each thread reads the flag before each of its chunks, so a cancel ends
    // a threaded probe within one chunk per thread.
    if (c.at < c.items.size() && c.context->query && spill_step_cancelled(*c.context->query, SpillStep::Probe)) {
        *c.error = EngineError::cancelled();
        return std::nullopt;
    }
    return fused_detail::chunk_step<PCtx, Kernel>(c.items, c.at, *c.context, c.error);
}

// The thread bodies of one instance: the single-pass route's, over a share of
// ranges through the spawned chunk step, and the two-pass probe pass's, over a
// share of ranges through the probe kernel.
template <class PCtx, ProbeKernel<PCtx> Kernel>
inline constexpr auto probe_gather_chunks_thread = &scoped_task_body_checked<&next_chunk_result_spawned<PCtx, Kernel>>;
template <class PCtx, ProbeKernel<PCtx> Kernel>
inline constexpr auto probe_chunk_thread = &scoped_task_body_checked<&worker_step<Kernel>>;

// The row pairs the fused driver gathers its output from, in its output
// order, for a caller that reads the rows themselves: the kernel over the same
// ranges, on the pool's lanes, each range's pairs in range order. rows_out
// grows by their number, as the gathered output would.
template <class PCtx, ProbeKernel<PCtx> Kernel>
Result<std::vector<JoinIndices>> fused_probe_pairs(uint64_t n, QueryCtx& ctx, const PCtx& probe, JoinMemory& mem) {
    const bool few = n > FUSED_SERIAL_ROWS && fused_work_rows(probe, n) <= FUSED_SERIAL_ROWS;
    const uint64_t T = few ? 1 : join_worker_count();
    const std::vector<ChunkRange> plan = fused_chunk_plan(n);
    std::vector<JoinIndices> parts = fused_detail::probe_ranges<PCtx, Kernel>(plan, T, ctx, probe);
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    uint64_t total = 0;
    for (const JoinIndices& j : parts) total += j.size();
    if (!mem.charge(total * (sizeof(uint64_t) + sizeof(OptIndex)))) return fail(EngineError::memory());
    ctx.add_rows(total);
    return parts;
}

template <class PCtx, ProbeKernel<PCtx> Kernel>
Result<std::vector<CellRef>> fused_probe_gather(std::span<const GatherDescriptor> desc, uint64_t n, QueryCtx& ctx,
                                                const PCtx& probe, JoinMemory& mem) {
    // A probe side of many ranges whose rows that may match are few runs on this thread.
    const bool few = n > FUSED_SERIAL_ROWS && fused_work_rows(probe, n) <= FUSED_SERIAL_ROWS;
    const uint64_t T = few ? 1 : join_worker_count();
    std::vector<FusedOutputColumn> owned = DV_TRY(fused_detail::output_columns(desc));
    const std::span<FusedOutputColumn> cols(owned);
    std::vector<ChunkRange> plan = fused_chunk_plan(n);
    if (!plan.empty()) {
        // The sample: range 0 decides the route and which columns to prepare.
        const ChunkRange r = plan[0];
        JoinIndices sample = Kernel(probe, r.start, r.end);
        const bool pid = probe_rows_identity(sample.probe, r.start, r.end);
        const bool bid = build_rows_identity(sample.build, r.start, r.end);
        if (!fused_single_pass(pid, bid)) {
            // Waves: the sample stands for range 0.
            fused_detail::prepare_columns(cols, false, false, T);
            JoinIndices carry;
            std::vector<ChunkOutput> chunks;
            for (const ChunkRange& w : fused_waves(plan.size())) {
                if (ctx.is_cancelled()) return fail(EngineError::cancelled());
                std::vector<JoinIndices> parts;
                if (w.start == 0) parts.push_back(std::move(sample));
                std::vector<ChunkRange> ranges(plan.begin() + ptrdiff_t(w.start == 0 ? 1 : w.start),
                                               plan.begin() + ptrdiff_t(w.end));
                // Every range's probe reads the flag first; once it is set the
                // wave's ranges left are skipped.
                if (T < 2 || ranges.size() < 2) {
                    for (const ChunkRange& c : ranges) {
                        if (spill_step_cancelled(ctx, SpillStep::Probe)) return fail(EngineError::cancelled());
                        parts.push_back(Kernel(probe, c.start, c.end));
                    }
                } else {
                    std::vector<JoinIndices> more = fused_detail::probe_ranges<PCtx, Kernel>(ranges, T, ctx, probe);
                    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
                    for (JoinIndices& j : more) parts.push_back(std::move(j));
                }
                DV_TRY_VOID(fused_detail::gather_wave(cols, std::move(parts), w.end == plan.size(), T, carry, chunks,
                                                      mem));
            }
            return fused_detail::assemble_output(cols, chunks, ctx);
        }
        sample = JoinIndices();
        fused_detail::prepare_columns(cols, pid, bid, T);
    }
    const ChunkInputs<PCtx> inputs{&probe, cols, &mem, &ctx};
    std::vector<ChunkOutput> chunks;
    if (T < 2 || plan.size() < 2) {
        std::optional<EngineError> error;
        ChunkCursor<PCtx> cursor{std::move(plan), 0, inputs, &error};
        // One thread's chunks read the flag between them, so a cancel ends
        // a long join (a grace partition's, on its worker) within a chunk.
        while (std::optional<ChunkOutput> c = next_chunk_result<PCtx, Kernel>(cursor)) {
            chunks.push_back(std::move(*c));
            if (spill_step_cancelled(ctx, SpillStep::Probe)) return fail(EngineError::cancelled());
        }
        if (error) return std::unexpected(std::move(*error));
    } else {
        chunks = DV_TRY(join_checked_results(
            scoped_fan_out(std::move(plan), T, &inputs, probe_gather_chunks_thread<PCtx, Kernel>)));
    }
    return fused_detail::assemble_output(cols, chunks, ctx);
}

}  // namespace dravik
