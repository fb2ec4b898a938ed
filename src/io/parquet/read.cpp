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

#include "io/parquet/convert.h"
#include "io/parquet/files.h"
#include "io/parquet/stats.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "pool/pool.h"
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
    std::vector<std::string> names;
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

}  // namespace

Result<std::vector<CellRef>> read_parquet_row_groups(std::string_view path, const Schema& requested,
                                                     const std::vector<ColumnRange>& bounds,
                                                     const QueryCtx* query) {
    std::vector<ParquetFile> files = DV_TRY(open_parquet_files(path));
    ReadCtx ctx;
    ctx.query = query;
    const std::vector<ColumnSchema>& first = files.front().meta->columns;
    for (const SchemaEntry& want : requested.entries) {
        size_t i = 0;
        while (i < first.size() && first[i].name != want.name) ++i;
        if (i == first.size()) return fail(EngineError::format("column " + want.name + " is not in the file"));
        if (first[i].kind != want.kind) return fail(EngineError::type());
        ctx.columns.push_back(i);
        ctx.names.push_back(want.name);
    }
    std::vector<RowGroupWork> work;
    for (const ParquetFile& f : files)
        for (uint64_t g = 0; g < f.meta->row_groups.size(); ++g)
            if (!row_group_prunable(bounds, f.meta->columns, f.meta->row_groups[g].columns)) work.push_back({f, g});
    files.clear();
    if (work.empty()) {
        std::vector<CellRef> empty;
        for (const SchemaEntry& want : requested.entries) empty.push_back(cell_new_ref(want.kind, Encoding::Plain, 0));
        return std::vector<CellRef>{DV_TRY_K(table_from_columns(ctx.names, std::move(empty)))};
    }
    const uint64_t width = ctx.columns.size();
    const uint64_t items = work.size() * width;
    std::vector<CellRef> cells(items);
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
    std::vector<CellRef> tables;
    tables.reserve(work.size());
    for (uint64_t g = 0; g < work.size(); ++g) {
        std::vector<CellRef> row(std::make_move_iterator(cells.begin() + int64_t(g * width)),
                                 std::make_move_iterator(cells.begin() + int64_t((g + 1) * width)));
        tables.push_back(DV_TRY_K(table_from_columns(ctx.names, std::move(row))));
    }
    return tables;
}

Result<std::vector<CellRef>> read_parquet_files(std::string_view path, const Schema& requested,
                                                const std::vector<ColumnRange>& bounds, const QueryCtx* query) {
    const std::vector<CellRef> tables = DV_TRY(read_parquet_row_groups(path, requested, bounds, query));
    const size_t n = requested.size();
    if (tables.size() == 1) return table_columns_range(tables[0].get(), 0, n);
    std::vector<CellRef> out;
    out.reserve(n);
    for (const SchemaEntry& e : requested.entries) out.push_back(DV_TRY(concat_named_column(e.name, tables)));
    return out;
}

Result<CellRef> read_parquet_table(std::string_view path) {
    const Schema schema = DV_TRY(open_parquet_file(path));
    std::vector<CellRef> columns = DV_TRY(read_parquet_files(path, schema, {}));
    std::vector<std::string> names;
    for (const SchemaEntry& e : schema.entries) names.push_back(e.name);
    return DV_TRY_K(table_from_columns(names, std::move(columns)));
}

}  // namespace dravik
