// The fused probe-and-gather driver's kernel-free steps (output-column
// entries, column preparation, per-range pieces, a wave's gather, output
// assembly) and the one instance of every key shape's members.
#include "exec/join/fused.h"

#include <algorithm>
#include <numeric>

#include "exec/join/fused_impl.h"
#include "exec/join/runs_drivers.h"
#include "exec/join/text_flat.h"
#include "exec/parallel.h"
#include "pool/pool.h"

namespace dravik {

namespace {

// Output bytes charged per gathered value; strings count their slot only.
constexpr uint64_t FUSED_OUTPUT_VALUE_BYTES = 8;

// A bare count with no data read through it, so relaxed increments and loads are enough.
std::atomic<uint64_t> g_sources_made{0};

// Accepts two closed ranges, up to Table and from Date to Time; other bytes are refused. Table
// itself passes here, which is why next_output_column handles it before asking.
bool kind_byte_valid(uint8_t b) { return b <= uint8_t(Kind::Table) || (b >= uint8_t(Kind::Date) && b <= uint8_t(Kind::Time)); }

}  // namespace

// The acquire load pairs with the release store below: a thread that sees ready as true also sees
// the finished source and skips the once-flag. The column's aligned flag goes into the source, so
// it must be settled before the first call.
void FusedOutputColumn::prepare() {
    if (ready.load(std::memory_order_acquire)) return;
    call_once_building(once, [this] {
        source = gather_source_new(column, aligned);
        g_sources_made.fetch_add(1, std::memory_order_relaxed);
        ready.store(true, std::memory_order_release);
    });
}

uint64_t fused_gather_sources_made() { return g_sources_made.load(std::memory_order_relaxed); }

// The reserve rounds n / 65,536 up to the number of ranges. For n = 150,000 they are [0, 65536),
// [65536, 131072) and [131072, 150000); n = 0 gives no range.
std::vector<ChunkRange> fused_chunk_plan(uint64_t n) {
    std::vector<ChunkRange> out;
    out.reserve((n + PROBE_CHUNK_ROWS - 1) / PROBE_CHUNK_ROWS);
    for (uint64_t a = 0; a < n; a += PROBE_CHUNK_ROWS) out.push_back({a, std::min(n, a + PROBE_CHUNK_ROWS)});
    return out;
}

// The length test comes first, so a list with a dropped or repeated row usually fails without a
// walk; otherwise the walk ends at the first row out of place. An empty list with start == end
// counts as an identity, so callers that read a first row must rule it out themselves.
bool probe_rows_identity(std::span<const uint64_t> rows, uint64_t start, uint64_t end) {
    if (rows.size() != end - start) return false;
    for (uint64_t i = 0; i < rows.size(); ++i)
        if (rows[i] != start + i) return false;
    return true;
}

// The low bit of present marks a build row, so one unmatched left row is enough to break the
// identity, whatever its row field holds.
bool build_rows_identity(std::span<const OptIndex> rows, uint64_t start, uint64_t end) {
    if (rows.size() != end - start) return false;
    for (uint64_t i = 0; i < rows.size(); ++i)
        if (!(rows[i].present & 1) || rows[i].row != start + i) return false;
    return true;
}

bool fused_single_pass(bool probe_identity, bool build_identity) { return probe_identity || build_identity; }

// The number of waves is n / 128 rounded up and the ranges are then spread evenly: 300 ranges make
// 3 waves of 100, not 128, 128 and 44.
std::vector<ChunkRange> fused_waves(uint64_t n) {
    std::vector<ChunkRange> out;
    if (n == 0) return out;
    uint64_t at = 0;
    for (uint64_t size : split_balanced(n, (n + FUSED_WAVE_RANGES - 1) / FUSED_WAVE_RANGES)) {
        out.push_back({at, at + size});
        at += size;
    }
    return out;
}

// Cuts n items into at most T consecutive shares of one size, the last possibly shorter. With n =
// 10 and T = 4 the size is 3 and the shares are [0, 3), [3, 6), [6, 9), [9, 10). Rounding up can
// leave fewer shares than T: n = 5 and T = 4 give size 2 and three shares.
std::vector<ChunkRange> fused_shares(uint64_t n, uint64_t T) {
    std::vector<ChunkRange> out;
    if (n == 0) return out;
    if (T < 2 || n < 2) return {{0, n}};
    const uint64_t m = std::min(n, T);
    // Rounds n / m up without forming n + m - 1, which could wrap for a large n.
    const uint64_t s = n / m + (n % m != 0);
    for (uint64_t a = 0; a < n; a += s) out.push_back({a, std::min(n, a + s)});
    return out;
}

// No value means either the end of the list or an error, so the caller has to look at the error
// slot after its loop. The entry leaves here with aligned still false; output_columns fills it in.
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

// Collects the entries first and sets their aligned flags in a second step, because the alignment
// check takes all columns at once. Both steps must be over before any thread shares the entries.
Result<std::vector<FusedOutputColumn>> output_columns(std::span<const GatherDescriptor> desc) {
    std::optional<EngineError> error;
    OutputColumnCursor cursor{desc, 0, &error};
    std::vector<FusedOutputColumn> cols;
    // Each descriptor yields at most one entry, so this capacity suffices and the push_backs do
    // not relocate entries, whose move gives them a fresh once-flag.
    cols.reserve(desc.size());
    while (std::optional<FusedOutputColumn> c = next_output_column(cursor)) cols.push_back(std::move(*c));
    // The loop ends the same way on a table column as at the end of the list; only the slot tells
    // them apart. The entries collected so far are dropped with their references.
    if (error) return std::unexpected(std::move(*error));
    std::vector<const Cell*> cells;
    cells.reserve(cols.size());
    // Borrowed pointers: the entries in cols keep the cells alive during the check.
    for (const FusedOutputColumn& c : cols) cells.push_back(c.column.get());
    const std::vector<uint8_t> aligned = blocks_aligned_pooled(cells, join_worker_count());
    for (size_t j = 0; j < cols.size(); ++j) cols[j].aligned = aligned[j] != 0;
    return cols;
}

// Decides column by column: when the column's side runs consecutively its input blocks are shared,
// otherwise, or when sharing yields nothing, the rows are gathered. One range can therefore mix
// both, for example shared probe columns beside gathered build columns.
Result<ChunkOutput> chunk_pieces(std::span<FusedOutputColumn> cols, std::span<const uint64_t> probe,
                                 std::span<const OptIndex> build, JoinMemory& mem) {
    if (probe.size() != build.size()) stop("row pairs of one length");
    const uint64_t n = probe.size();
    // Each side's rows, when they run consecutively, start at its first row.
    const uint64_t p0 = n ? probe[0] : 0, b0 = n ? build[0].row : 0;
    const bool pid = n && probe_rows_identity(probe, p0, p0 + n);
    // b0 may come from an entry without a build row; that does no harm, since the identity test
    // then fails on its first entry.
    const bool bid = n && build_rows_identity(build, b0, b0 + n);
    ChunkOutput out;
    out.rows = n;
    out.pieces.reserve(cols.size());
    uint64_t gathered = 0;
    for (FusedOutputColumn& c : cols) {
        if (c.from_build ? bid : pid) {
            const uint64_t s = c.from_build ? b0 : p0;
            if (std::optional<std::vector<CellRef>> shared = share_block_range(c.column, s, s + n, c.aligned)) {
                out.pieces.push_back(std::move(*shared));
                continue;
            }
        }
        // Reached only when blocks could not be shared, so a column shared in all ranges is not
        // decoded for them. Later ranges find it ready.
        c.prepare();
        const GatherIndices idx = c.from_build ? GatherIndices::of_optional(build) : GatherIndices::of_plain(probe);
        out.pieces.push_back(DV_TRY_K(gather_rows(c.source, idx)));
        ++gathered;
    }
    // Shared blocks add no charge; only gathered columns count. A range of 65,536 rows with 3
    // gathered columns charges 65,536 * 8 * 3 = 1,572,864 bytes. The charge follows the gathers,
    // so on failure the pieces already made are released by the return.
    if (gathered && !mem.charge(out.rows * FUSED_OUTPUT_VALUE_BYTES * gathered)) return fail(EngineError::memory());
    return out;
}

// Handles left-join ranges where each probe row yields exactly one output row, so the probe side
// is the consecutive run from hits.start and needs no identity test. Build columns are gathered
// from the matched positions alone, without a pair list.
Result<ChunkOutput> chunk_pieces_hits(std::span<FusedOutputColumn> cols, const LeftHits& hits, JoinMemory& mem) {
    const uint64_t n = hits.rows;
    // Every row matched (the build side's rows may then pass through whole).
    if (n == 0 || hits.at.size() == n) {
        const JoinIndices jx = hits.listed();
        return chunk_pieces(cols, jx.probe, jx.build, mem);
    }
    ChunkOutput out;
    out.rows = n;
    out.pieces.reserve(cols.size());
    uint64_t gathered = 0;
    // The probe rows, listed only for a column whose blocks cannot be shared.
    std::vector<uint64_t> probe;
    for (FusedOutputColumn& c : cols) {
        if (!c.from_build) {
            if (std::optional<std::vector<CellRef>> shared =
                    share_block_range(c.column, hits.start, hits.start + n, c.aligned)) {
                out.pieces.push_back(std::move(*shared));
                continue;
            }
            // An empty list means not yet filled, which is unambiguous because n is above zero
            // here. The first column that needs it fills it and the others reuse it.
            if (probe.empty()) {
                probe.resize(n);
                std::iota(probe.begin(), probe.end(), hits.start);
            }
        }
        c.prepare();
        out.pieces.push_back(DV_TRY_K(c.from_build ? gather_rows_present(c.source, n, hits.at, hits.row)
                                                   : gather_rows(c.source, GatherIndices::of_plain(probe))));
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
    // Swapping with an empty vector gives the share's storage back, which clear() would not do.
    std::vector<uint64_t>().swap(task.share);
}

}  // namespace

// Decodes up front the columns that the sample says will be gathered, spread over threads by
// column. A column left out because its side passed through may still meet a range that cannot
// share it; chunk_pieces then prepares it on demand.
void prepare_columns(std::span<FusedOutputColumn> cols, bool probe_identity, bool build_identity, uint64_t T) {
    std::vector<uint64_t> unprepared;
    for (size_t j = 0; j < cols.size(); ++j)
        if (!(cols[j].from_build ? build_identity : probe_identity)) unprepared.push_back(j);
    // The threads receive the address of this function's own parameter, so they must all finish
    // before it returns.
    scoped_fan_out(std::move(unprepared), T, &cols, prepare_columns_thread);
}

// Joins the ranges' blocks column by column in the order of chunks, so that list must already be
// in output order. The blocks are moved out, which leaves the chunks unusable, and the list is
// emptied at the end.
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
                // The flag has to be read before the next line moves the reference away.
                nulls = nulls || (b->attrs & attrs::HAS_NULLS);
                cells.push_back(std::move(b));
            }
        }
        // A column without blocks still needs a cell of its kind, so that the output keeps its
        // column count. A single block serves as the column itself; several go under a directory
        // cell that carries the total row count and whether any block has nulls.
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

namespace {

// One wave's pairs: the lists in order, and where each starts among them.
struct WavePairs {
    std::vector<JoinIndices> parts;
    // For parts of 5, 0 and 7 pairs this is {0, 5, 5, 12}; an empty part repeats its start.
    std::vector<uint64_t> at;  // at[k] = pairs before part k; at.back() = all
};
struct WaveInputs {
    std::span<FusedOutputColumn> cols;
    const WavePairs* pairs = nullptr;
    JoinMemory* mem = nullptr;
};

// The part holding pair `x` (< all pairs): the last one starting at or before it.
size_t wave_part_of(const WavePairs& w, uint64_t x) {
    // upper_bound finds the first start beyond x, and the part before it holds x. With starts {0,
    // 5, 5, 12}, x = 5 gives k = 3 and part 2, passing over the empty part 1. x = 12 gives k = 4
    // and stops.
    const size_t k = size_t(std::upper_bound(w.at.begin(), w.at.end(), x) - w.at.begin());
    if (k == 0 || k >= w.at.size()) stop_index(w.at.back(), x);
    return k - 1;
}

// Appends pairs [a, b) of the wave to `out`.
void copy_wave_pairs(const WavePairs& w, uint64_t a, uint64_t b, JoinIndices& out) {
    out.probe.reserve(out.probe.size() + (b - a));
    out.build.reserve(out.build.size() + (b - a));
    // Each turn copies the stretch that lies in one part and jumps to its end. With starts {0, 5,
    // 5, 12}, pairs [3, 8) come as 3 and 4 from part 0, then the first three of part 2. The part
    // found is not empty, so x always advances; a == b copies nothing.
    for (uint64_t x = a; x < b;) {
        const size_t k = wave_part_of(w, x);
        const JoinIndices& p = w.parts[k];
        const uint64_t lo = x - w.at[k], hi = std::min(b, w.at[k + 1]) - w.at[k];
        out.probe.insert(out.probe.end(), p.probe.begin() + ptrdiff_t(lo), p.probe.begin() + ptrdiff_t(hi));
        out.build.insert(out.build.end(), p.build.begin() + ptrdiff_t(lo), p.build.begin() + ptrdiff_t(hi));
        x = w.at[k] + hi;
    }
}

// The pieces of output rows [r.start, r.end) of the wave: read from the one
// part that holds them all, else from a copy of the pairs.
Result<ChunkOutput> wave_range_pieces(const WaveInputs& in, ChunkRange r) {
    const WavePairs& w = *in.pairs;
    const size_t k = wave_part_of(w, r.start);
    // Usually spares the copy: the spans point straight into the part, which the wave keeps alive
    // until its gather is over.
    if (r.end <= w.at[k + 1]) {
        const JoinIndices& p = w.parts[k];
        const uint64_t off = r.start - w.at[k], len = r.end - r.start;
        return chunk_pieces(in.cols, std::span<const uint64_t>(p.probe).subspan(off, len),
                            std::span<const OptIndex>(p.build).subspan(off, len), *in.mem);
    }
    JoinIndices jx;
    copy_wave_pairs(w, r.start, r.end, jx);
    return chunk_pieces(in.cols, jx.probe, jx.build, *in.mem);
}

}  // namespace

// Called once per wave, in wave order, with the same carry, and with last set on the final one so
// that no pairs stay behind. For 200,000 pairs and blocks of 2048 rows, a wave that is not the
// last gathers 198,656 and carries 1,344 on.
Result<void> gather_wave(std::span<FusedOutputColumn> cols, std::vector<JoinIndices> parts, bool last, uint64_t T,
                         JoinIndices& carry, std::vector<ChunkOutput>& chunks, JoinMemory& mem) {
    WavePairs w;
    w.parts.reserve(parts.size() + 1);
    // The carried pairs precede this wave's in the output, so they become its first part.
    // Resetting carry afterwards matters because the copy at the end appends to it.
    if (carry.size() > 0) w.parts.push_back(std::move(carry));
    carry = JoinIndices();
    for (JoinIndices& p : parts) {
        if (p.probe.size() != p.build.size()) stop("row pairs of one length");
        w.parts.push_back(std::move(p));
    }
    std::vector<JoinIndices>().swap(parts);
    // One element more than parts, so back() exists and is 0 even for a wave without pairs.
    w.at.assign(w.parts.size() + 1, 0);
    for (size_t k = 0; k < w.parts.size(); ++k) w.at[k + 1] = w.at[k] + w.parts[k].size();
    const uint64_t total = w.at.back();
    const uint64_t end = last ? total : total - total % BLOCK_LANES;
    std::vector<ChunkRange> runs;
    // A full run of 65,536 rows is 32 blocks of 2048, so runs meet on block boundaries. A wave
    // with less than one block that is not the last makes no run and is carried whole.
    for (uint64_t a = 0; a < end; a += PROBE_CHUNK_ROWS) runs.push_back({a, std::min(end, a + PROBE_CHUNK_ROWS)});
    const WaveInputs in{cols, &w, &mem};
    auto pieces = claimed_map(runs.size(), T, [&](uint64_t i) { return wave_range_pieces(in, runs[i]); });
    if (!pieces) return std::unexpected(std::move(pieces).error());
    for (ChunkOutput& p : *pieces) chunks.push_back(std::move(p));
    // Runs after the gather, while w still owns the pairs. On the last wave end equals total, so
    // carry stays empty.
    copy_wave_pairs(w, end, total, carry);
    return {};
}

}  // namespace fused_detail

// ---- the members ----

#define DV_FUSED_MEMBERS(KERNEL, ...)                                                                              \
    template Result<std::vector<CellRef>> fused_probe_gather<__VA_ARGS__, KERNEL>(                                 \
        std::span<const GatherDescriptor>, uint64_t, QueryCtx&, const __VA_ARGS__&, JoinMemory&);                  \
    template Result<std::vector<JoinIndices>> fused_probe_pairs<__VA_ARGS__, KERNEL>(                              \
        uint64_t, QueryCtx&, const __VA_ARGS__&, JoinMemory&);                                                     \
    template Result<ChunkOutput> probe_gather_chunk<__VA_ARGS__, KERNEL>(const __VA_ARGS__&,                       \
                                                                         std::span<FusedOutputColumn>, uint64_t,   \
                                                                         uint64_t, JoinMemory&);                   \
    template std::optional<ChunkOutput> next_chunk_result<__VA_ARGS__, KERNEL>(ChunkCursor<__VA_ARGS__>&);         \
    template std::optional<ChunkOutput> next_chunk_result_spawned<__VA_ARGS__, KERNEL>(                            \
        SpawnedChunkCursor<__VA_ARGS__>&);

// The kernel comes first because a context such as ChunkProbeCtx<uint64_t, 1> contains a comma
// that the preprocessor splits on; the variadic tail puts it together again. Several rows share
// RunsProbeCtx<1> and differ only in their kernel, which makes them separate instances.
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
