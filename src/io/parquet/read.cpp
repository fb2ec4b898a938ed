// Column chunks are the unit of work: the workers of the pool claim (row
// group, column) pairs from one counter and each writes its cell into the
// pair's slot, so the results need no sorting and a file of few row groups
// still keeps every worker busy. Pairs are claimed largest chunk first, so
// that the longest chunks do not start last and hold the read up. The error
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
    // Claim order: by stored bytes, largest first (ties in file order).
    std::vector<uint64_t> order(items);
    std::iota(order.begin(), order.end(), uint64_t(0));
    auto stored = [&](uint64_t i) {
        const RowGroupWork& w = work[i / width];
        const ColumnChunkMeta& m = w.file.meta->row_groups[w.row_group].columns[ctx.columns[i % width]];
        return std::max<int64_t>(0, m.total_compressed_size);
    };
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return stored(a) > stored(b); });
    std::atomic<uint64_t> next{0};
    const uint64_t workers = effective_workers();
    // With a chunk for every worker each chunk is read on its own lane; with
    // fewer, the workers are shared out among them.
    const uint64_t inner = items >= workers ? 1 : (workers + items - 1) / items;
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
            auto c = read_chunk_column(w.file, w.row_group, ctx.columns[i % width], inner);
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
