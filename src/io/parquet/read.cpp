// Column chunks are the unit of work: the workers of the pool claim (row
// group, column) pairs from one counter and each writes its cell into the
// pair's slot, so the results need no sorting and a file of few row groups
// still keeps every worker busy. Pairs are claimed largest chunk first (by
// the larger of the chunk's stored and uncompressed bytes, a measure of its
// decoding work), so that the longest chunks do not start last and hold the
// read up, and a chunk with a large share of the file's work is itself read
// on several lanes, which the workers that run out of pairs take up. The error
// of the first failing pair in file order is the one reported: after a
// failure only the pairs before it are still read.
#include "io/parquet/read.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "io/parquet/convert.h"
#include "io/parquet/files.h"
#include "io/parquet/stats.h"
#include "kernels/concat.h"
#include "kernels/permute.h"
#include "kernels/table.h"
#include "pool/pool.h"
#include "pool/reaper.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// A chunk is read on as many lanes as it holds parts of a worker's share of
// the read's work, a worker's share being this many parts.
constexpr uint64_t SPLIT_PARTS = 4;

struct RowGroupWork {
    ParquetFile file;
    uint64_t row_group = 0;
};

struct ReadCtx {
    std::vector<uint64_t> columns;
    std::mutex mu;
    std::optional<EngineError> first_error;
    // The file-order index of the first failing pair so far.
    std::atomic<uint64_t> error_at{UINT64_MAX};
    const QueryCtx* query = nullptr;

    void store(uint64_t at, EngineError e) {
        std::lock_guard g(mu);
        if (at < error_at.load(std::memory_order_relaxed)) {
            error_at.store(at, std::memory_order_relaxed);
            first_error = std::move(e);
        }
    }
};

// The cells of the surviving row groups, row group by row group, each row
// `width` cells in the requested order, with the opened files they came from.
struct ChunkGrid {
    std::vector<std::string> names;
    std::vector<CellRef> cells;
    uint64_t groups = 0;
    uint64_t width = 0;
    std::vector<ParquetFile> files;
};

// Names that repeat are refused as a table of them would be.
Result<void> check_distinct(const std::vector<std::string>& names) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& n : names)
        if (!seen.insert(n).second) return fail(KernelError::type().to_engine());
    return {};
}

Result<ChunkGrid> read_chunk_grid(std::string_view path, const Schema& requested,
                                  const std::vector<ColumnRange>& bounds, const QueryCtx* query) {
    ChunkGrid grid;
    grid.files = DV_TRY(open_parquet_files(path));
    ReadCtx ctx;
    ctx.query = query;
    const std::vector<ColumnSchema>& first = grid.files.front().meta->columns;
    for (const SchemaEntry& want : requested.entries) {
        size_t i = 0;
        while (i < first.size() && first[i].name != want.name) ++i;
        if (i == first.size()) return fail(EngineError::format("column " + want.name + " is not in the file"));
        if (first[i].kind != want.kind) return fail(EngineError::type());
        ctx.columns.push_back(i);
        grid.names.push_back(want.name);
    }
    DV_TRY_VOID(check_distinct(grid.names));
    std::vector<RowGroupWork> work;
    for (const ParquetFile& f : grid.files)
        for (uint64_t g = 0; g < f.meta->row_groups.size(); ++g)
            if (!row_group_prunable(bounds, f.meta->columns, f.meta->row_groups[g].columns)) work.push_back({f, g});
    const uint64_t width = ctx.columns.size();
    grid.width = width;
    grid.groups = work.size();
    if (work.empty() || width == 0) return grid;
    const uint64_t items = work.size() * width;
    std::vector<CellRef>& cells = grid.cells;
    cells.resize(items);
    // Claim order: by work, largest first (ties in file order).
    std::vector<uint64_t> weight(items);
    uint64_t total = 0;
    for (uint64_t i = 0; i < items; ++i) {
        const RowGroupWork& w = work[i / width];
        const ColumnChunkMeta& m = w.file.meta->row_groups[w.row_group].columns[ctx.columns[i % width]];
        // Bounded, so that the sum cannot overflow whatever the footer says.
        weight[i] = uint64_t(std::clamp<int64_t>(std::max(m.total_compressed_size, m.total_uncompressed_size), 1,
                                                 int64_t(1) << 40));
        total += weight[i];
    }
    std::vector<uint64_t> order(items);
    std::iota(order.begin(), order.end(), uint64_t(0));
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return weight[a] > weight[b]; });
    std::atomic<uint64_t> next{0};
    const uint64_t workers = effective_workers();
    // With a chunk for every worker each chunk is read on its own lane, and a
    // chunk holding k >= 2 quarters of a worker's share of the work on k
    // lanes; with fewer chunks, the workers are shared out among them.
    const uint64_t shared = items >= workers ? 1 : (workers + items - 1) / items;
    auto inner = [&](uint64_t i) {
        const auto parts = uint64_t((unsigned __int128)weight[i] * SPLIT_PARTS * workers / total);
        return std::clamp<uint64_t>(parts, shared, std::max<uint64_t>(workers, shared));
    };
    auto lane = [&](uint64_t) {
        for (;;) {
            const uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= items) return;
            const uint64_t i = order[k];
            if (i > ctx.error_at.load(std::memory_order_relaxed)) continue;
            if (ctx.query && ctx.query->is_cancelled()) {
                ctx.store(i, EngineError::cancelled());
                return;
            }
            const RowGroupWork& w = work[i / width];
            auto c = read_chunk_column(w.file, w.row_group, ctx.columns[i % width], inner(i));
            if (!c) {
                ctx.store(i, std::move(c.error()));
                continue;
            }
            cells[i] = std::move(*c);
        }
    };
    parallel_for(std::min<uint64_t>(items, workers), lane);
    if (ctx.first_error) return fail(std::move(*ctx.first_error));
    for (uint64_t g = 0; g < grid.groups; ++g)
        for (uint64_t j = 1; j < width; ++j)
            if (cells[g * width + j]->lanes != cells[g * width]->lanes) return fail(KernelError::shape().to_engine());
    return grid;
}

// The mappings go on the release thread: unmapping a file of many pages read
// costs the calling thread a pass over its page tables after the work is done.
void release_files(ChunkGrid& grid) {
    if (!grid.files.empty()) release_later(std::move(grid.files));
}

}  // namespace

Result<std::vector<CellRef>> read_parquet_row_groups(std::string_view path, const Schema& requested,
                                                     const std::vector<ColumnRange>& bounds,
                                                     const QueryCtx* query) {
    ChunkGrid grid = DV_TRY(read_chunk_grid(path, requested, bounds, query));
    release_files(grid);
    std::vector<CellRef> tables;
    if (grid.groups == 0) {
        std::vector<CellRef> empty;
        for (const SchemaEntry& want : requested.entries) empty.push_back(cell_new_ref(want.kind, Encoding::Plain, 0));
        tables.push_back(DV_TRY_K(table_from_columns(grid.names, std::move(empty))));
        return tables;
    }
    tables.reserve(grid.groups);
    for (uint64_t g = 0; g < grid.groups; ++g) {
        std::vector<CellRef> row(std::make_move_iterator(grid.cells.begin() + int64_t(g * grid.width)),
                                 std::make_move_iterator(grid.cells.begin() + int64_t((g + 1) * grid.width)));
        tables.push_back(DV_TRY_K(table_from_columns(grid.names, std::move(row))));
    }
    return tables;
}

Result<std::vector<CellRef>> read_parquet_files(std::string_view path, const Schema& requested,
                                                const std::vector<ColumnRange>& bounds, const QueryCtx* query) {
    ChunkGrid grid = DV_TRY(read_chunk_grid(path, requested, bounds, query));
    release_files(grid);
    const uint64_t width = grid.width;
    std::vector<CellRef> out(width);
    if (grid.groups == 0) {
        for (uint64_t j = 0; j < width; ++j) out[j] = cell_new_ref(requested.entries[j].kind, Encoding::Plain, 0);
        return out;
    }
    if (grid.groups == 1) return std::move(grid.cells);
    // Each column is joined from its row groups' cells on a lane of its own,
    // the cells it consumes let go there too.
    std::vector<uint64_t> columns(width);
    std::iota(columns.begin(), columns.end(), uint64_t(0));
    auto joined = claimed_map(std::move(columns), effective_workers(), [&grid, width](uint64_t&& j) {
        std::vector<CellRef> parts;
        parts.reserve(grid.groups);
        for (uint64_t g = 0; g < grid.groups; ++g) parts.push_back(std::move(grid.cells[g * width + j]));
        return kernels::concat(std::move(parts));
    });
    if (!joined) return fail(joined.error().to_engine());
    return std::move(*joined);
}

Result<CellRef> read_parquet_table(std::string_view path) {
    const Schema schema = DV_TRY(open_parquet_file(path));
    std::vector<CellRef> columns = DV_TRY(read_parquet_files(path, schema, {}));
    std::vector<std::string> names;
    for (const SchemaEntry& e : schema.entries) names.push_back(e.name);
    return DV_TRY_K(table_from_columns(names, std::move(columns)));
}

}  // namespace dravik
