// The fused probe-and-gather driver's kernel-free steps (output-column
// entries, column preparation, per-range pieces, output assembly, two-pass
// merge) and the one instance of every key shape's members.
#include "exec/join/fused.h"

#include <algorithm>

#include "exec/join/fused_impl.h"
#include "exec/join/runs_drivers.h"
#include "exec/join/text_flat.h"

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

std::optional<FusedOutputColumn> next_output_column(OutputColumnCursor& c) {
    if (c.at >= c.columns.size()) return std::nullopt;
    const GatherDescriptor& d = c.columns[c.at++];
    CellRef column = d.column;
    const uint8_t k = column->kind;
    if (k == uint8_t(Kind::Table)) {
        column = CellRef();
        *c.error = EngineError::type();
        return std::nullopt;
    }
    if (!kind_byte_valid(k)) stop("valid kind");
    return std::optional<FusedOutputColumn>(std::in_place, std::move(column), d.side == GatherSide::Optional);
}

namespace fused_detail {

Result<std::vector<FusedOutputColumn>> output_columns(std::span<const GatherDescriptor> desc) {
    std::optional<EngineError> error;
    OutputColumnCursor cursor{desc, 0, &error};
    std::vector<FusedOutputColumn> cols;
    cols.reserve(desc.size());
    while (std::optional<FusedOutputColumn> c = next_output_column(cursor)) cols.push_back(std::move(*c));
    if (error) return std::unexpected(std::move(*error));
    return cols;
}

Result<ChunkOutput> chunk_pieces(std::span<FusedOutputColumn> cols, const JoinIndices& jx, uint64_t start,
                                 uint64_t end, JoinMemory& mem) {
    const bool pid = probe_rows_identity(jx.probe, start, end);
    const bool bid = build_rows_identity(jx.build, start, end);
    ChunkOutput out;
    out.rows = jx.size();
    out.pieces.reserve(cols.size());
    uint64_t gathered = 0;
    for (FusedOutputColumn& c : cols) {
        if (c.from_build ? bid : pid) {
            if (std::optional<std::vector<CellRef>> shared = share_block_range(c.column, start, end, c.aligned)) {
                out.pieces.push_back(std::move(*shared));
                continue;
            }
        }
        c.prepare();
        const GatherIndices idx = c.from_build ? GatherIndices::of_optional(jx.build) : GatherIndices::of_plain(jx.probe);
        out.pieces.push_back(DV_TRY_K(gather_rows(c.source, idx)));
        ++gathered;
    }
    if (gathered && !mem.charge(out.rows * FUSED_OUTPUT_VALUE_BYTES * gathered)) return fail(EngineError::memory());
    return out;
}

namespace {

// The body of a column-preparation thread: the columns at the share's positions, in order.
void prepare_columns_thread(TaskRecord<uint64_t, std::span<FusedOutputColumn>> task) {
    const std::span<FusedOutputColumn> cols = *task.context;
    for (uint64_t j : task.share) {
        if (j >= cols.size()) stop("output column position out of range");
        cols[j].prepare();
    }
    std::vector<uint64_t>().swap(task.share);
}

}  // namespace

void prepare_columns(std::span<FusedOutputColumn> cols, bool probe_identity, bool build_identity, uint64_t T) {
    std::vector<uint64_t> unprepared;
    for (size_t j = 0; j < cols.size(); ++j)
        if (!(cols[j].from_build ? build_identity : probe_identity)) unprepared.push_back(j);
    scoped_fan_out(std::move(unprepared), T, &cols, prepare_columns_thread);
}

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

Result<std::vector<CellRef>> two_pass_gather(std::span<const GatherDescriptor> cols, std::vector<JoinIndices> parts,
                                             uint64_t T, QueryCtx& ctx, JoinMemory& mem) {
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

}  // namespace fused_detail

// ---- the members ----

#define DV_FUSED_MEMBERS(KERNEL, ...)                                                                              \
    template Result<std::vector<CellRef>> fused_probe_gather<__VA_ARGS__, KERNEL>(                                 \
        std::span<const GatherDescriptor>, uint64_t, QueryCtx&, const __VA_ARGS__&, JoinMemory&);                  \
    template Result<ChunkOutput> probe_gather_chunk<__VA_ARGS__, KERNEL>(const __VA_ARGS__&,                       \
                                                                         std::span<FusedOutputColumn>, uint64_t,   \
                                                                         uint64_t, JoinMemory&);                   \
    template std::optional<ChunkOutput> next_chunk_result<__VA_ARGS__, KERNEL>(ChunkCursor<__VA_ARGS__>&);         \
    template std::optional<ChunkOutput> next_chunk_result_spawned<__VA_ARGS__, KERNEL>(                            \
        SpawnedChunkCursor<__VA_ARGS__>&);

DV_FUSED_MEMBERS(part_probe_chunk_u64_k1, ChunkProbeCtx<uint64_t, 1>)
DV_FUSED_MEMBERS(part_probe_chunk_u64_k2, ChunkProbeCtx<uint64_t, 2>)
DV_FUSED_MEMBERS(part_probe_chunk_u64_k3, ChunkProbeCtx<uint64_t, 3>)
DV_FUSED_MEMBERS(part_probe_chunk_u64_k4, ChunkProbeCtx<uint64_t, 4>)
DV_FUSED_MEMBERS(part_probe_chunk_u64_kn, ChunkProbeCtx<uint64_t, 0>)
DV_FUSED_MEMBERS(part_probe_chunk_u128_k1, ChunkProbeCtx<u128, 1>)
DV_FUSED_MEMBERS(part_probe_chunk_u128_k2, ChunkProbeCtx<u128, 2>)
DV_FUSED_MEMBERS(part_probe_chunk_u128_k3, ChunkProbeCtx<u128, 3>)
DV_FUSED_MEMBERS(part_probe_chunk_u128_k4, ChunkProbeCtx<u128, 4>)
DV_FUSED_MEMBERS(part_probe_chunk_u128_kn, ChunkProbeCtx<u128, 0>)
DV_FUSED_MEMBERS(&dense_probe_chunk, DenseProbeCtx)
DV_FUSED_MEMBERS(runs_probe_chunk_k1, RunsProbeCtx<1>)
DV_FUSED_MEMBERS(runs_probe_chunk_k2, RunsProbeCtx<2>)
DV_FUSED_MEMBERS(runs_probe_chunk_k3, RunsProbeCtx<3>)
DV_FUSED_MEMBERS(runs_probe_chunk_k4, RunsProbeCtx<4>)
DV_FUSED_MEMBERS(runs_probe_chunk_kn, RunsProbeCtx<0>)
DV_FUSED_MEMBERS(&runs_dense_probe_chunk, RunsProbeCtx<1>)
DV_FUSED_MEMBERS(&runs_flat_probe_chunk, RunsProbeCtx<1>)
DV_FUSED_MEMBERS(&text_flat_probe_chunk, TextProbeCtx)
#undef DV_FUSED_MEMBERS

// The thread bodies of every member: the single-pass route's, named after the
// chunk body, and the two-pass probe pass's, named after the probe kernel.
#define DV_FUSED_THREADS(S, KERNEL_NAME, KERNEL, ...)                                                         \
    [[maybe_unused]] constexpr auto probe_gather_chunks_##S##_thread = probe_gather_chunks_thread<__VA_ARGS__, KERNEL>; \
    [[maybe_unused]] constexpr auto KERNEL_NAME##_thread = probe_chunk_thread<__VA_ARGS__, KERNEL>;
DV_FUSED_THREADS(u64_k1, part_probe_chunk_u64_k1, part_probe_chunk_u64_k1, ChunkProbeCtx<uint64_t, 1>)
DV_FUSED_THREADS(u64_k2, part_probe_chunk_u64_k2, part_probe_chunk_u64_k2, ChunkProbeCtx<uint64_t, 2>)
DV_FUSED_THREADS(u64_k3, part_probe_chunk_u64_k3, part_probe_chunk_u64_k3, ChunkProbeCtx<uint64_t, 3>)
DV_FUSED_THREADS(u64_k4, part_probe_chunk_u64_k4, part_probe_chunk_u64_k4, ChunkProbeCtx<uint64_t, 4>)
DV_FUSED_THREADS(u64_kn, part_probe_chunk_u64_kn, part_probe_chunk_u64_kn, ChunkProbeCtx<uint64_t, 0>)
DV_FUSED_THREADS(u128_k1, part_probe_chunk_u128_k1, part_probe_chunk_u128_k1, ChunkProbeCtx<u128, 1>)
DV_FUSED_THREADS(u128_k2, part_probe_chunk_u128_k2, part_probe_chunk_u128_k2, ChunkProbeCtx<u128, 2>)
DV_FUSED_THREADS(u128_k3, part_probe_chunk_u128_k3, part_probe_chunk_u128_k3, ChunkProbeCtx<u128, 3>)
DV_FUSED_THREADS(u128_k4, part_probe_chunk_u128_k4, part_probe_chunk_u128_k4, ChunkProbeCtx<u128, 4>)
DV_FUSED_THREADS(u128_kn, part_probe_chunk_u128_kn, part_probe_chunk_u128_kn, ChunkProbeCtx<u128, 0>)
DV_FUSED_THREADS(dense, dense_probe_chunk, &dense_probe_chunk, DenseProbeCtx)
DV_FUSED_THREADS(runs_k1, runs_probe_chunk_k1, runs_probe_chunk_k1, RunsProbeCtx<1>)
DV_FUSED_THREADS(runs_k2, runs_probe_chunk_k2, runs_probe_chunk_k2, RunsProbeCtx<2>)
DV_FUSED_THREADS(runs_k3, runs_probe_chunk_k3, runs_probe_chunk_k3, RunsProbeCtx<3>)
DV_FUSED_THREADS(runs_k4, runs_probe_chunk_k4, runs_probe_chunk_k4, RunsProbeCtx<4>)
DV_FUSED_THREADS(runs_kn, runs_probe_chunk_kn, runs_probe_chunk_kn, RunsProbeCtx<0>)
DV_FUSED_THREADS(runs_dense, runs_dense_probe_chunk, &runs_dense_probe_chunk, RunsProbeCtx<1>)
DV_FUSED_THREADS(runs_flat, runs_flat_probe_chunk, &runs_flat_probe_chunk, RunsProbeCtx<1>)
DV_FUSED_THREADS(text_flat, text_flat_probe_chunk, &text_flat_probe_chunk, TextProbeCtx)
#undef DV_FUSED_THREADS

}  // namespace dravik
