// The fused probe-and-gather driver, its two routes and its per-range body.
#include "exec/join/fused.h"

#include <algorithm>
#include <memory>

#include "exec/parallel.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// Output bytes charged per gathered value; strings count their slot only.
constexpr uint64_t FUSED_OUTPUT_VALUE_BYTES = 8;

std::atomic<uint64_t> g_sources_made{0};

bool kind_byte_valid(uint8_t b) { return b <= uint8_t(Kind::Table) || (b >= uint8_t(Kind::Date) && b <= uint8_t(Kind::Time)); }

}  // namespace

void FusedOutputColumn::prepare() {
    if (ready.load(std::memory_order_acquire)) return;
    std::call_once(once, [this] {
        source = gather_source_new(column);
        g_sources_made.fetch_add(1, std::memory_order_relaxed);
        ready.store(true, std::memory_order_release);
    });
}

uint64_t fused_gather_sources_made() { return g_sources_made.load(std::memory_order_relaxed); }

std::vector<ChunkRange> fused_chunk_plan(uint64_t n) {
    std::vector<ChunkRange> out;
    out.reserve((n + PROBE_CHUNK_ROWS - 1) / PROBE_CHUNK_ROWS);
    for (uint64_t a = 0; a < n; a += PROBE_CHUNK_ROWS) out.push_back({a, std::min(n, a + PROBE_CHUNK_ROWS)});
    return out;
}

bool probe_rows_identity(std::span<const uint64_t> rows, uint64_t start, uint64_t end) {
    if (rows.size() != end - start) return false;
    for (uint64_t i = 0; i < rows.size(); ++i)
        if (rows[i] != start + i) return false;
    return true;
}

bool build_rows_identity(std::span<const OptIndex> rows, uint64_t start, uint64_t end) {
    if (rows.size() != end - start) return false;
    for (uint64_t i = 0; i < rows.size(); ++i)
        if (!(rows[i].present & 1) || rows[i].row != start + i) return false;
    return true;
}

bool fused_single_pass(uint64_t r0, uint64_t m0, bool probe_identity, bool build_identity) {
    if (probe_identity || build_identity) return true;
    const double ratio = double(m0) / double(std::max<uint64_t>(r0, 1));
    return ratio >= SPARSE_MATCH_RATIO;
}

std::vector<ChunkRange> fused_shares(uint64_t n, uint64_t T) {
    std::vector<ChunkRange> out;
    if (n == 0) return out;
    if (T < 2 || n < 2) return {{0, n}};
    const uint64_t m = std::min(n, T);
    const uint64_t s = n / m + (n % m != 0);
    for (uint64_t a = 0; a < n; a += s) out.push_back({a, std::min(n, a + s)});
    return out;
}

Result<ChunkOutput> probe_gather_chunk(std::span<FusedOutputColumn> cols, ProbeKernelFn kernel, const void* probe_ctx,
                                       ChunkRange range, JoinMemory& mem) {
    JoinIndices jx = kernel(probe_ctx, range.start, range.end);
    const bool pid = probe_rows_identity(jx.probe, range.start, range.end);
    const bool bid = build_rows_identity(jx.build, range.start, range.end);
    ChunkOutput out;
    out.rows = jx.size();
    out.pieces.reserve(cols.size());
    uint64_t gathered = 0;
    for (FusedOutputColumn& c : cols) {
        const bool plain = c.side == GatherSide::Plain;
        if (plain ? pid : bid) {
            if (std::optional<std::vector<CellRef>> shared = share_block_range(c.column, range.start, range.end)) {
                out.pieces.push_back(std::move(*shared));
                continue;
            }
        }
        c.prepare();
        GatherIndices idx = plain ? GatherIndices::of_plain(jx.probe) : GatherIndices::of_optional(jx.build);
        out.pieces.push_back(DV_TRY_K(gather_rows(c.source, idx)));
        ++gathered;
    }
    if (gathered && !mem.charge(out.rows * FUSED_OUTPUT_VALUE_BYTES * gathered)) return fail(EngineError::memory());
    return out;
}

namespace {

// Every output column of the ranges' outputs, in chunk order; rows_out grows
// by the total.
std::vector<CellRef> assemble_output(std::span<FusedOutputColumn> cols, std::vector<ChunkOutput>& chunks,
                                     QueryCtx& ctx) {
    uint64_t total = 0;
    for (const ChunkOutput& c : chunks) total += c.rows;
    ctx.add_rows(total);
    std::vector<CellRef> result;
    result.reserve(cols.size());
    for (size_t j = 0; j < cols.size(); ++j) {
        const Kind kind = Kind(cols[j].column->kind);
        std::vector<CellRef> cells;
        bool nulls = false;
        for (ChunkOutput& c : chunks) {
            if (j >= c.pieces.size()) stop("chunk output without a piece for every column");
            for (CellRef& b : c.pieces[j]) {
                nulls = nulls || (b->attrs & attrs::HAS_NULLS);
                cells.push_back(std::move(b));
            }
        }
        if (cells.empty())
            result.push_back(cell_new_ref(kind, Encoding::Plain, 0));
        else if (cells.size() == 1)
            result.push_back(std::move(cells[0]));
        else
            result.push_back(directory_cell(kind, std::move(cells), total, nulls));
    }
    chunks.clear();
    return result;
}

struct ProbeRef {
    ProbeKernelFn kernel;
    const void* ctx;
};

// The two-pass route: every range probed, the pairs merged (checked against
// the budget first), every column gathered once.
Result<std::vector<CellRef>> two_pass(std::span<const GatherDescriptor> cols, std::vector<ChunkRange> plan,
                                      uint64_t T, QueryCtx& ctx, ProbeRef probe, JoinMemory& mem) {
    const uint64_t threads = plan.size() < 2 ? 1 : T;
    std::vector<JoinIndices> parts =
        scoped_map(std::move(plan), threads, probe,
                   [](const ProbeRef& p, ChunkRange&& r) {
                       // Sparse lists are held until the merge: keep them at their length.
                       JoinIndices j = p.kernel(p.ctx, r.start, r.end);
                       j.probe.shrink_to_fit();
                       j.build.shrink_to_fit();
                       return j;
                   });
    uint64_t n = 0;
    for (const JoinIndices& j : parts) n += j.size();
    if (!mem.charge(n * JOIN_PAIR_BYTES)) return fail(EngineError::memory());
    std::vector<uint64_t> probe_rows;
    std::vector<OptIndex> build_rows;
    probe_rows.reserve(n), build_rows.reserve(n);
    for (JoinIndices& j : parts) {
        probe_rows.insert(probe_rows.end(), j.probe.begin(), j.probe.end());
        std::vector<uint64_t>().swap(j.probe);
        build_rows.insert(build_rows.end(), j.build.begin(), j.build.end());
        std::vector<OptIndex>().swap(j.build);
    }
    std::vector<JoinIndices>().swap(parts);
    ctx.add_rows(n);
    if (!mem.charge(n * FUSED_OUTPUT_VALUE_BYTES * std::max<uint64_t>(cols.size(), 1)))
        return fail(EngineError::memory());
    return DV_TRY_K(gather_columns(cols, probe_rows, build_rows, T));
}

struct BodyCtx {
    std::span<FusedOutputColumn> cols;
    ProbeRef probe;
    JoinMemory* mem;
};

}  // namespace

Result<std::vector<CellRef>> fused_probe_gather_erased(std::span<const GatherDescriptor> desc, uint64_t n,
                                                       QueryCtx& ctx, const void* probe_ctx, ProbeKernelFn kernel,
                                                       JoinMemory& mem) {
    const uint64_t T = effective_worker_count(host_resources());
    // The output columns; a table column is Type before any probe.
    const size_t ncols = desc.size();
    std::unique_ptr<FusedOutputColumn[]> owned(new FusedOutputColumn[ncols]);
    std::span<FusedOutputColumn> cols(owned.get(), ncols);
    for (size_t j = 0; j < ncols; ++j) {
        const uint8_t k = desc[j].column->kind;
        if (k == uint8_t(Kind::Table)) return fail(EngineError::type());
        if (!kind_byte_valid(k)) stop("valid kind");
        cols[j].side = desc[j].side;
        cols[j].column = desc[j].column;
    }
    std::vector<ChunkRange> plan = fused_chunk_plan(n);
    const ProbeRef probe{kernel, probe_ctx};
    if (!plan.empty()) {
        // The sample: range 0 decides the route and which columns to prepare.
        bool sliceable[2];
        {
            const ChunkRange r = plan[0];
            JoinIndices sample = kernel(probe_ctx, r.start, r.end);
            const bool pid = probe_rows_identity(sample.probe, r.start, r.end);
            const bool bid = build_rows_identity(sample.build, r.start, r.end);
            if (!fused_single_pass(r.end - r.start, sample.size(), pid, bid)) {
                return two_pass(desc, std::move(plan), T, ctx, probe, mem);
            }
            sliceable[0] = pid, sliceable[1] = bid;
        }
        std::vector<uint64_t> unprepared;
        for (size_t j = 0; j < ncols; ++j)
            if (!sliceable[cols[j].side == GatherSide::Plain ? 0 : 1]) unprepared.push_back(j);
        const uint64_t pt = unprepared.size() < 2 ? 1 : T;
        (void)scoped_map(std::move(unprepared), pt, cols, [](const std::span<FusedOutputColumn>& c, uint64_t&& j) {
            if (j >= c.size()) stop("output column position out of range");
            c[j].prepare();
            return 0;
        });
    }
    const uint64_t threads = plan.size() < 2 ? 1 : T;
    const BodyCtx body{cols, probe, &mem};
    std::vector<ChunkOutput> chunks = DV_TRY(scoped_map(std::move(plan), threads, body, [](const BodyCtx& b, ChunkRange&& r) {
        return probe_gather_chunk(b.cols, b.probe.kernel, b.probe.ctx, r, *b.mem);
    }));
    return assemble_output(cols, chunks, ctx);
}

}  // namespace dravik
