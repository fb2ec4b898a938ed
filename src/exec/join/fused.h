// The fused probe-and-gather stage of the parallel inner and left joins: the
// probe rows are cut into ranges of 65,536 rows, range 0 is probed once as a
// sample, and from it one of two routes is taken. Single-pass: every range is
// probed and its output columns are cut from the input blocks (when the
// range's rows pass through unchanged) or gathered at once, on the calling
// thread or on scoped threads, and the pieces are joined into columns.
// Two-pass (sparse matches): every range is probed first, the row pairs are
// merged and every output column is gathered once. The driver is written once
// over a type-erased probe kernel; each key shape is one instance naming its
// kernel and probe context.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "blocks/error.h"
#include "exec/join/kernels.h"
#include "kernels/gather.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

// Below this share of output rows per probe row in the sample, matches are sparse.
inline constexpr double SPARSE_MATCH_RATIO = 1.0 / 16;

struct ChunkRange {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const ChunkRange&) const = default;
};

// One output column while a fused join runs: its side, the input column and
// the once-only decoded form that gathers read; prepared by the first thread
// that needs it, the others wait.
struct FusedOutputColumn {
    GatherSide side = GatherSide::Plain;
    CellRef column;
    std::once_flag once;
    std::atomic<bool> ready{false};
    GatherSource source;
    void prepare();
};

// One range's output: its row count and, per output column, its blocks.
struct ChunkOutput {
    uint64_t rows = 0;
    std::vector<std::vector<CellRef>> pieces;
};

using ProbeKernelFn = JoinIndices (*)(const void* probe_ctx, uint64_t start, uint64_t end);

// The ranges of n probe rows: [i * 65,536, min(n, (i + 1) * 65,536)).
std::vector<ChunkRange> fused_chunk_plan(uint64_t n);
// Whether the first list is exactly start..end-1; the second likewise with
// every entry present.
bool probe_rows_identity(std::span<const uint64_t> rows, uint64_t start, uint64_t end);
bool build_rows_identity(std::span<const OptIndex> rows, uint64_t start, uint64_t end);
// The route choice from the sample: r0 probe rows gave m0 output rows.
// Single-pass when either identity holds or m0 / r0 >= 1/16.
bool fused_single_pass(uint64_t r0, uint64_t m0, bool probe_identity, bool build_identity);
// The consecutive shares of n items over T threads, each of ceil(n / min(n, T))
// items but the last (item indices, first and end); one share when T < 2 or n < 2.
std::vector<ChunkRange> fused_shares(uint64_t n, uint64_t T);
// Decoded forms made for gathers since the process started (a test probe).
uint64_t fused_gather_sources_made();

// The per-range body: probes the range and cuts or gathers every output column.
Result<ChunkOutput> probe_gather_chunk(std::span<FusedOutputColumn> cols, ProbeKernelFn kernel, const void* probe_ctx,
                                       ChunkRange range, JoinMemory& mem);

// The driver over one probe kernel. Output columns follow `cols`, all of the
// join's output row count, which is added to rows_out; Type for a table output
// column before any probe; Memory when the pairs or output pass `mem`.
Result<std::vector<CellRef>> fused_probe_gather_erased(std::span<const GatherDescriptor> cols, uint64_t probe_rows,
                                                       QueryCtx& ctx, const void* probe_ctx, ProbeKernelFn kernel,
                                                       JoinMemory& mem);

template <class PCtx, JoinIndices (*Kernel)(const PCtx&, uint64_t, uint64_t)>
Result<std::vector<CellRef>> fused_probe_gather(std::span<const GatherDescriptor> cols, uint64_t probe_rows,
                                                QueryCtx& ctx, const PCtx& probe_ctx, JoinMemory& mem) {
    constexpr ProbeKernelFn erased = [](const void* c, uint64_t a, uint64_t b) {
        return Kernel(*static_cast<const PCtx*>(c), a, b);
    };
    return fused_probe_gather_erased(cols, probe_rows, ctx, &probe_ctx, erased, mem);
}

}  // namespace dravik
