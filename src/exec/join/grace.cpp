// The grace join: both sides' row numbers spilled into 32 hash partitions
// (their key hashes taken block by block on the worker pool), the partitions
// joined one by one in memory and their outputs concatenated.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/join/driver.h"
#include "exec/mapops.h"
#include "kernels/concat.h"
#include "kernels/gather.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pool/pool.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// Blocks whose partitions are hashed in one pass on the pool.
constexpr uint64_t GRACE_SEGMENT_BLOCKS = 1024;

struct SideSpill {
    std::string path;
    IntBuilder builder = int_builder_new(Kind::Int);
    uint64_t pending = 0;
    bool written = false;
    std::vector<CellRef> ready;  // finished batches not yet written, in row order
};

// Finishes the partition's pending row numbers into a batch table.
Result<void> finish_spill_batch(SideSpill& part) {
    if (part.pending == 0) return {};
    IntBuilder old = std::exchange(part.builder, int_builder_new(Kind::Int));
    CellRef col = int_builder_finish(std::move(old));
    static const std::string idx_name = "idx";
    part.ready.push_back(DV_TRY_K(table_from_columns(std::span<const std::string>(&idx_name, 1), {std::move(col)})));
    part.pending = 0;
    return {};
}

// Writes the partition's finished batches in order: the first batch
// creates the run, and the later batches of one call extend it with one
// append (their row numbers concatenated, still ascending).
Result<void> write_spill_batches(SideSpill& part, const SpillRunIo& io) {
    size_t next = 0;
    if (!part.written && !part.ready.empty()) {
        DV_TRY_VOID(io.write(part.path, part.ready[0]));
        part.written = true;
        part.ready[0].reset();
        next = 1;
    }
    if (next + 1 == part.ready.size()) {
        DV_TRY_VOID(io.append(part.path, part.ready[next]));
    } else if (next < part.ready.size()) {
        std::vector<CellRef> cols;
        for (size_t i = next; i < part.ready.size(); ++i) {
            cols.push_back(CellRef::retain(table_column(part.ready[i].get(), "idx")));
            part.ready[i].reset();
        }
        static const std::string idx_name = "idx";
        CellRef col = DV_TRY_K(kernels::concat(std::move(cols)));
        CellRef table = DV_TRY_K(table_from_columns(std::span<const std::string>(&idx_name, 1), {std::move(col)}));
        DV_TRY_VOID(io.append(part.path, table));
    }
    part.ready.clear();
    return {};
}

// Runs fn(p) for every partition p: on the pool when `pooled`, else in
// partition order; the error of the lowest partition wins.
template <class Fn>
Result<void> each_partition(bool pooled, uint64_t workers, Fn&& fn) {
    if (!pooled) {
        for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p) DV_TRY_VOID(fn(p));
        return {};
    }
    std::vector<std::optional<Result<void>>> results(GRACE_PARTITIONS);
    std::atomic<uint64_t> next{0};
    auto body = [&](uint64_t) {
        for (uint64_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < GRACE_PARTITIONS;) results[p] = fn(p);
    };
    parallel_for(std::min<uint64_t>(workers, GRACE_PARTITIONS), body);
    for (auto& r : results)
        if (r && !*r) return std::move(*r);
    return {};
}

}  // namespace

Result<std::vector<std::optional<std::string>>> spill_join_side(std::span<const CellRef> columns,
                                                                std::span<const uint64_t> key_cols,
                                                                const std::string& dir, uint64_t first_run,
                                                                QueryCtx& ctx, const SpillRunIo& io) {
    std::vector<SideSpill> parts(GRACE_PARTITIONS);
    for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p) parts[p].path = spill_run_path(dir, first_run + p);
    std::vector<CellRef> keys;
    for (uint64_t k : key_cols) {
        if (k >= columns.size()) stop("index out of range: join spill key column");
        keys.push_back(columns[k]);
    }
    std::vector<std::vector<CellRef>> blocks = align_column_blocks(keys);
    const uint64_t nblocks = blocks.empty() ? 0 : blocks[0].size();
    for (size_t j = 0; j < keys.size(); ++j)
        if (blocks[j].size() < nblocks) stop("index out of range: join spill block");
    const uint64_t workers = std::max<uint64_t>(1, effective_worker_count(host_resources()));
    // Runs on disk take their partitions' batches from several lanes at once;
    // a store of the caller's own is called from this thread only.
    const bool pooled = workers > 1 && &io == &native_spill_io();
    // Segments of whole blocks: their rows' partitions are hashed block by
    // block on the pool, then routed in row order.
    std::vector<uint8_t> part_of;
    std::vector<uint64_t> block_start;
    int64_t row = 0;
    for (uint64_t seg = 0; seg < nblocks; seg += GRACE_SEGMENT_BLOCKS) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        const uint64_t end = std::min(nblocks, seg + GRACE_SEGMENT_BLOCKS);
        block_start.assign(1, 0);
        for (uint64_t b = seg; b < end; ++b) block_start.push_back(block_start.back() + blocks[0][b]->lanes);
        part_of.resize(block_start.back());
        std::atomic<uint64_t> next{seg};
        auto hash_blocks = [&](uint64_t) {
            std::vector<CellRef> block(keys.size());
            std::vector<uint64_t> hashes;
            for (uint64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < end;) {
                if (ctx.is_cancelled()) return;
                for (size_t j = 0; j < keys.size(); ++j) block[j] = blocks[j][b];
                const uint64_t lanes = block.empty() ? 0 : block[0]->lanes;
                spill_row_hashes(block, lanes, false, hashes);
                uint8_t* out = part_of.data() + block_start[b - seg];
                for (uint64_t i = 0; i < lanes; ++i) out[i] = uint8_t(hashes[i] & (GRACE_PARTITIONS - 1));
            }
        };
        parallel_for(std::min<uint64_t>(workers, end - seg), hash_blocks);
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        if (pooled) {
            // Each partition picks its rows out of the segment, finishes its
            // batches and writes them on a lane of its own.
            DV_TRY_VOID(each_partition(true, workers, [&](uint64_t p) -> Result<void> {
                SideSpill& part = parts[p];
                for (uint64_t i = 0; i < part_of.size(); ++i) {
                    if (part_of[i] != p) continue;
                    int_builder_push(part.builder, row + int64_t(i));
                    if (++part.pending >= SPILL_FLUSH_ROWS) DV_TRY_VOID(finish_spill_batch(part));
                }
                return write_spill_batches(part, io);
            }));
            row += int64_t(part_of.size());
        } else {
            for (uint8_t p : part_of) {
                SideSpill& part = parts[p];
                int_builder_push(part.builder, row++);
                if (++part.pending >= SPILL_FLUSH_ROWS) DV_TRY_VOID(finish_spill_batch(part));
            }
            DV_TRY_VOID(each_partition(false, workers, [&](uint64_t p) { return write_spill_batches(parts[p], io); }));
        }
    }
    DV_TRY_VOID(each_partition(pooled, workers, [&](uint64_t p) -> Result<void> {
        DV_TRY_VOID(finish_spill_batch(parts[p]));
        return write_spill_batches(parts[p], io);
    }));
    std::vector<std::optional<std::string>> out(GRACE_PARTITIONS);
    for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p)
        if (parts[p].written) out[p] = parts[p].path;
    return out;
}

Result<std::vector<int64_t>> read_join_spill(const std::string& path, const SpillRunIo& io) {
    CellRef table = DV_TRY(io.read(path));
    Cell* idx = table_column(table.get(), "idx");
    if (!idx) return fail(EngineError::format("join spill missing idx"));
    return vector_into_int(idx).values;
}

KernelResult<std::vector<CellRef>> empty_columns_like(std::span<const CellRef> columns) {
    std::vector<CellRef> out;
    out.reserve(columns.size());
    for (const CellRef& c : columns) out.push_back(DV_TRY(take(c, {})));
    return out;
}

KernelResult<std::vector<CellRef>> concat_join_spill_results(std::vector<std::vector<CellRef>> pieces) {
    std::vector<CellRef> out;
    out.reserve(pieces.size());
    for (auto& p : pieces) out.push_back(DV_TRY(kernels::concat(std::move(p))));
    return out;
}

Result<JoinOutput> grace_join(JoinSide left, JoinSide right, std::span<const NamePair> on, JoinKind kind,
                              QueryCtx& ctx, JoinMemory& mem, const SpillRunIo& io) {
    std::vector<uint64_t> lk, rk;
    for (const NamePair& p : on) {
        auto it = std::find(left.names.begin(), left.names.end(), p.first);
        if (it == left.names.end()) return fail(EngineError::type());
        lk.push_back(uint64_t(it - left.names.begin()));
    }
    for (const NamePair& p : on) {
        auto it = std::find(right.names.begin(), right.names.end(), p.second);
        if (it == right.names.end()) return fail(EngineError::type());
        rk.push_back(uint64_t(it - right.names.begin()));
    }
    const uint64_t workers = std::max<uint64_t>(1, effective_worker_count(host_resources()));
    SpillDir dir = DV_TRY(SpillDir::create("join"));
    auto lparts = DV_TRY(spill_join_side(left.columns, lk, dir.path(), 0, ctx, io));
    auto rparts = DV_TRY(spill_join_side(right.columns, rk, dir.path(), GRACE_PARTITIONS, ctx, io));
    std::vector<std::string> names;
    std::vector<std::vector<CellRef>> pieces;
    bool any = false;
    for (uint64_t p = 0; p < GRACE_PARTITIONS; ++p) {
        if (!lparts[p]) continue;
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        std::vector<int64_t> lrows = DV_TRY(read_join_spill(*lparts[p], io));
        std::vector<int64_t> rrows;
        if (rparts[p]) rrows = DV_TRY(read_join_spill(*rparts[p], io));
        // The partition's rows of every column, gathered on the pool from
        // the blocks they fall in (the rows ascend).
        auto take_side = [workers](std::span<const CellRef> cols, const std::vector<int64_t>& rows,
                                   uint64_t side_rows) -> Result<std::vector<CellRef>> {
            std::vector<uint64_t> idx(rows.size());
            for (size_t i = 0; i < rows.size(); ++i) {
                if (rows[i] < 0 || uint64_t(rows[i]) >= side_rows)
                    return fail(EngineError::format("join spill row out of range"));
                idx[i] = uint64_t(rows[i]);
            }
            std::vector<GatherDescriptor> desc;
            desc.reserve(cols.size());
            for (const CellRef& c : cols) desc.push_back(GatherDescriptor{GatherSide::Plain, c});
            return DV_TRY_K(gather_columns(desc, idx, {}, workers));
        };
        std::vector<CellRef> lcols = DV_TRY(take_side(left.columns, lrows, left.rows()));
        std::vector<CellRef> rcols = DV_TRY(take_side(right.columns, rrows, right.rows()));
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        JoinOutput part = DV_TRY(join_in_memory(JoinSide{lcols, left.names}, JoinSide{rcols, right.names}, on, kind,
                                                std::nullopt, ctx, mem));
        if (!any) {
            names = std::move(part.names);
            pieces.resize(part.columns.size());
            any = true;
        }
        for (size_t i = 0; i < part.columns.size() && i < pieces.size(); ++i)
            pieces[i].push_back(std::move(part.columns[i]));
    }
    if (!any) {
        std::vector<CellRef> le = DV_TRY_K(empty_columns_like(left.columns));
        std::vector<CellRef> re = DV_TRY_K(empty_columns_like(right.columns));
        return join_in_memory(JoinSide{le, left.names}, JoinSide{re, right.names}, on, kind, std::nullopt, ctx, mem);
    }
    JoinOutput out;
    out.columns = DV_TRY_K(concat_join_spill_results(std::move(pieces)));
    out.names = std::move(names);
    return out;
}

}  // namespace dravik
