// The fused probe-and-gather stage of the parallel inner and left joins: the
// probe rows are cut into ranges of 65,536 rows, range 0 is probed once as a
// sample, and from it one of two routes is taken. Single-pass (the sample's
// rows of one side pass through unchanged): every range is probed and its
// output columns are cut from the input blocks (when the range's rows pass
// through unchanged) or gathered at once, on the calling thread or on scoped
// threads, and the pieces are joined into columns. Waves (any other sample):
// up to FUSED_WAVE_RANGES ranges are probed at a time, then the wave's pairs
// are gathered in ranges of 65,536 output rows, so that every output block
// but the last holds 2048 rows wherever the ranges' matches end (the join's
// output then needs no re-cut); the pairs past the wave's last whole block
// go on into the next wave. The driver, its per-range
// body and the two chunk iteration steps are each one template over the probe
// context and the probe kernel; the key shapes are a table of their members
// (the key-runs members beside the key-runs drivers). The templates' bodies
// live in fused_impl.h, instantiated once in fused.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "blocks/error.h"
#include "exec/join/kernels.h"
#include "exec/join/thread_bodies.h"
#include "exec/join/workers.h"
#include "kernels/gather.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

// Most probe ranges (of 65,536 rows) one wave probes before it gathers.
inline constexpr uint64_t FUSED_WAVE_RANGES = 128;
// A join whose probe rows that may produce output are at most this many is
// probed and gathered on the calling thread: spreading a few surviving
// blocks over the pool costs more than it saves.
inline constexpr uint64_t FUSED_SERIAL_ROWS = 2 * PROBE_CHUNK_ROWS;

// The probe rows of n that may produce output rows; all of them unless the
// probe context knows better (a key-runs context with a zone filter).
template <class PCtx>
uint64_t fused_work_rows(const PCtx&, uint64_t n) {
    return n;
}

// One output column while a fused join runs: the input column (one reference
// held), whether its rows come from the build side, and the once-only decoded
// form that gathers read; prepared by the first thread that needs it, the
// others wait. Entries are moved only while the driver collects them, before
// any thread shares them.
struct FusedOutputColumn {
    CellRef column;
    bool from_build = false;
    // Whether the column's blocks start at multiples of 2048 rows, found once
    // for all the join's columns (output_columns) so that every range shares
    // its blocks without a walk over them.
    bool aligned = false;
    std::once_flag once;
    std::atomic<bool> ready{false};
    GatherSource source;

    FusedOutputColumn(CellRef c, bool build) : column(std::move(c)), from_build(build) {}
    FusedOutputColumn(FusedOutputColumn&& o) noexcept
        : column(std::move(o.column)), from_build(o.from_build), aligned(o.aligned), ready(o.ready.load()),
          source(std::move(o.source)) {}
    void prepare();
};

// One range's output: its row count and, per output column, its blocks.
struct ChunkOutput {
    uint64_t rows = 0;
    std::vector<std::vector<CellRef>> pieces;
};

// The ranges of n probe rows: [i * 65,536, min(n, (i + 1) * 65,536)).
std::vector<ChunkRange> fused_chunk_plan(uint64_t n);
// Whether the first list is exactly start..end-1; the second likewise with
// every entry present.
bool probe_rows_identity(std::span<const uint64_t> rows, uint64_t start, uint64_t end);
bool build_rows_identity(std::span<const OptIndex> rows, uint64_t start, uint64_t end);
// The route choice from the sample: single-pass when either identity holds.
bool fused_single_pass(bool probe_identity, bool build_identity);
// The waves of n probe ranges: consecutive spans of range positions, as few
// as hold at most FUSED_WAVE_RANGES each, of near-equal sizes.
std::vector<ChunkRange> fused_waves(uint64_t n);
// Decoded forms made for gathers since the process started (a test probe).
uint64_t fused_gather_sources_made();

// ---- output-column entries ----

// A walk over the join's (side, column) list that records its error in the
// caller's slot.
struct OutputColumnCursor {
    std::span<const GatherDescriptor> columns;
    size_t at = 0;
    std::optional<EngineError>* error = nullptr;
};
// The next entry, holding one more reference on its column, from the build
// side when its side is Optional; none at the end of the list, or after
// storing Type in the slot for a table column (whose reference is dropped
// again). A kind byte outside the kinds stops with "valid kind".
std::optional<FusedOutputColumn> next_output_column(OutputColumnCursor& c);

// ---- chunk iteration ----

// What every chunk body of one driver call shares: the probe context, the
// output-column entries, the join's memory account and the query whose
// cancel flag the threads' chunks read between them (none: never read).
template <class PCtx>
struct ChunkInputs {
    const PCtx* probe = nullptr;
    std::span<FusedOutputColumn> columns;
    JoinMemory* mem = nullptr;
    const QueryCtx* query = nullptr;
};
// The driver thread's walk over its ranges, holding the shared inputs itself.
template <class PCtx>
struct ChunkCursor {
    std::vector<ChunkRange> ranges;
    size_t at = 0;
    ChunkInputs<PCtx> inputs;
    std::optional<EngineError>* error = nullptr;
};
// A thread body's walk over its share, holding the driver's shared inputs by reference.
template <class PCtx>
using SpawnedChunkCursor = TaskCursor<ChunkRange, ChunkInputs<PCtx>>;

template <class PCtx>
using ProbeKernel = JoinIndices (*)(const PCtx&, uint64_t, uint64_t);
// A probe kernel's companion for left joins that lists only the probe rows
// with a build row, or none when a row may have more than one (the kernel
// then runs); most kernels have none.
template <class PCtx>
using LeftHitsKernel = std::optional<LeftHits> (*)(const PCtx&, uint64_t, uint64_t);
template <class PCtx, ProbeKernel<PCtx> Kernel>
inline constexpr LeftHitsKernel<PCtx> left_hits_kernel = nullptr;

// The per-range body: probes [start, end) and cuts or gathers every output
// column; Memory when the gathered output passes `mem`, or a gather's error.
template <class PCtx, ProbeKernel<PCtx> Kernel>
Result<ChunkOutput> probe_gather_chunk(const PCtx& probe, std::span<FusedOutputColumn> cols, uint64_t start,
                                       uint64_t end, JoinMemory& mem);
// The chunk body's output for the next range; none at the end of the ranges,
// or after storing the body's error in the slot (a spawned thread's step
// stores Cancelled before a range once the inputs' query is cancelled).
template <class PCtx, ProbeKernel<PCtx> Kernel>
std::optional<ChunkOutput> next_chunk_result(ChunkCursor<PCtx>& c);
template <class PCtx, ProbeKernel<PCtx> Kernel>
std::optional<ChunkOutput> next_chunk_result_spawned(SpawnedChunkCursor<PCtx>& c);

// The driver. Output columns follow `cols`, all of the join's output row
// count, which is added to rows_out; Type for a table output column before any
// probe; Memory when the pairs or output pass `mem`.
template <class PCtx, ProbeKernel<PCtx> Kernel>
Result<std::vector<CellRef>> fused_probe_gather(std::span<const GatherDescriptor> cols, uint64_t probe_rows,
                                                QueryCtx& ctx, const PCtx& probe_ctx, JoinMemory& mem);
// The row pairs (left row, right row) the driver would gather its output
// from, in the same order, a list per probe range, rows_out grown by their
// number; Memory when they pass `mem`.
template <class PCtx, ProbeKernel<PCtx> Kernel>
Result<std::vector<JoinIndices>> fused_probe_pairs(uint64_t probe_rows, QueryCtx& ctx, const PCtx& probe_ctx, JoinMemory& mem);

// The members over partition tables and the dense table, each naming its
// probe context and probe kernel (the key-runs members use the same list).
#define DV_FUSED_NAMES(S, KERNEL, ...)                                                        \
    inline constexpr auto probe_gather_chunk_##S = &probe_gather_chunk<__VA_ARGS__, KERNEL>;  \
    inline constexpr auto next_chunk_result_##S = &next_chunk_result<__VA_ARGS__, KERNEL>;    \
    inline constexpr auto next_chunk_result_##S##_spawned = &next_chunk_result_spawned<__VA_ARGS__, KERNEL>;
DV_FUSED_NAMES(u64_k1, part_probe_chunk_u64_k1, ChunkProbeCtx<uint64_t, 1>)
DV_FUSED_NAMES(u64_k2, part_probe_chunk_u64_k2, ChunkProbeCtx<uint64_t, 2>)
DV_FUSED_NAMES(u64_k3, part_probe_chunk_u64_k3, ChunkProbeCtx<uint64_t, 3>)
DV_FUSED_NAMES(u64_k4, part_probe_chunk_u64_k4, ChunkProbeCtx<uint64_t, 4>)
DV_FUSED_NAMES(u64_kn, part_probe_chunk_u64_kn, ChunkProbeCtx<uint64_t, 0>)
DV_FUSED_NAMES(u128_k1, part_probe_chunk_u128_k1, ChunkProbeCtx<u128, 1>)
DV_FUSED_NAMES(u128_k2, part_probe_chunk_u128_k2, ChunkProbeCtx<u128, 2>)
DV_FUSED_NAMES(u128_k3, part_probe_chunk_u128_k3, ChunkProbeCtx<u128, 3>)
DV_FUSED_NAMES(u128_k4, part_probe_chunk_u128_k4, ChunkProbeCtx<u128, 4>)
DV_FUSED_NAMES(u128_kn, part_probe_chunk_u128_kn, ChunkProbeCtx<u128, 0>)
DV_FUSED_NAMES(dense, &dense_probe_chunk, DenseProbeCtx)

inline constexpr auto fused_probe_gather_u64_k1 = &fused_probe_gather<ChunkProbeCtx<uint64_t, 1>, part_probe_chunk_u64_k1>;
inline constexpr auto fused_probe_gather_u64_k2 = &fused_probe_gather<ChunkProbeCtx<uint64_t, 2>, part_probe_chunk_u64_k2>;
inline constexpr auto fused_probe_gather_u64_k3 = &fused_probe_gather<ChunkProbeCtx<uint64_t, 3>, part_probe_chunk_u64_k3>;
inline constexpr auto fused_probe_gather_u64_k4 = &fused_probe_gather<ChunkProbeCtx<uint64_t, 4>, part_probe_chunk_u64_k4>;
inline constexpr auto fused_probe_gather_u64_kn = &fused_probe_gather<ChunkProbeCtx<uint64_t, 0>, part_probe_chunk_u64_kn>;
inline constexpr auto fused_probe_gather_u128_k1 = &fused_probe_gather<ChunkProbeCtx<u128, 1>, part_probe_chunk_u128_k1>;
inline constexpr auto fused_probe_gather_u128_k2 = &fused_probe_gather<ChunkProbeCtx<u128, 2>, part_probe_chunk_u128_k2>;
inline constexpr auto fused_probe_gather_u128_k3 = &fused_probe_gather<ChunkProbeCtx<u128, 3>, part_probe_chunk_u128_k3>;
inline constexpr auto fused_probe_gather_u128_k4 = &fused_probe_gather<ChunkProbeCtx<u128, 4>, part_probe_chunk_u128_k4>;
inline constexpr auto fused_probe_gather_u128_kn = &fused_probe_gather<ChunkProbeCtx<u128, 0>, part_probe_chunk_u128_kn>;
inline constexpr auto fused_probe_gather_dense_u64_k1 = &fused_probe_gather<DenseProbeCtx, &dense_probe_chunk>;

}  // namespace dravik
