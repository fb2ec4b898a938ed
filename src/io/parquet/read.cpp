// Row groups are the unit of work: contiguous chunks of the work list go to
// scoped threads fixed in advance, so the results need no sorting. The first
// engine error stored by any thread is the one reported.
#include "io/parquet/read.h"

#include <mutex>
#include <optional>
#include <thread>

#include "io/parquet/convert.h"
#include "io/parquet/files.h"
#include "io/parquet/stats.h"
#include "kernels/concat.h"
#include "kernels/table.h"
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
    const QueryCtx* query = nullptr;

    void store(EngineError e) {
        std::lock_guard g(mu);
        if (!first_error) first_error = std::move(e);
    }
};

// The tables of a run of work items; false after the first failure (stored).
bool read_row_groups_thread(std::span<RowGroupWork> work, ReadCtx& ctx, std::vector<CellRef>& out) {
    for (RowGroupWork& w : work) {
        if (ctx.query && ctx.query->is_cancelled()) {
            ctx.store(EngineError::cancelled());
            out.clear();
            return false;
        }
        auto t = read_row_group(w.file, w.row_group, ctx.columns, ctx.names);
        w.file = {};
        if (!t) {
            ctx.store(std::move(t.error()));
            out.clear();
            return false;
        }
        out.push_back(std::move(*t));
    }
    return true;
}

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
    std::vector<CellRef> tables;
    if (work.empty()) {
        std::vector<CellRef> empty;
        for (const SchemaEntry& want : requested.entries) empty.push_back(cell_new_ref(want.kind, Encoding::Plain, 0));
        return std::vector<CellRef>{DV_TRY_K(table_from_columns(ctx.names, std::move(empty)))};
    }
    const uint64_t k = std::min<uint64_t>(work.size(), effective_workers());
    if (k <= 1) {
        if (!read_row_groups_thread(work, ctx, tables)) return fail(std::move(*ctx.first_error));
    } else {
        const uint64_t c = (work.size() + k - 1) / k;
        const uint64_t chunks = (work.size() + c - 1) / c;
        std::vector<std::vector<CellRef>> parts(chunks);
        std::vector<uint8_t> ok(chunks, 0);
        {
            std::vector<std::jthread> threads;
            for (uint64_t t = 0; t < chunks; ++t) {
                const uint64_t b = t * c, e = std::min<uint64_t>(work.size(), b + c);
                threads.emplace_back([&, t, b, e] {
                    ok[t] = read_row_groups_thread(std::span(work.data() + b, e - b), ctx, parts[t]);
                    flush_parked_headers();
                });
            }
        }
        for (uint64_t t = 0; t < chunks; ++t) {
            if (!ok[t]) return fail(std::move(*ctx.first_error));
            for (CellRef& table : parts[t]) tables.push_back(std::move(table));
        }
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
