// Spill phase (sorted runs of keys and row numbers), read-back and the
// heap merge of the runs of the external sort.
#include "exec/extsort.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "builder/builder.h"
#include "exec/sortcodes.h"
#include "exec/spill.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "runtime/host.h"
#include "strviews/strviews.h"

namespace dravik {

uint64_t extsort_row_width(std::span<const CellRef> columns) {
    uint64_t w = 0;
    for (const CellRef& c : columns) {
        Kind k = kind_from_byte(c->kind);
        w += k == Kind::Bool ? 1 : k == Kind::Str ? 16 : 8;
    }
    return std::max<uint64_t>(w, 1);
}

Result<std::vector<SortKeyColumn>> run_sort_keys(std::span<const CellRef> columns,
                                                 std::span<const uint64_t> key_positions,
                                                 std::span<const uint64_t> rows) {
    std::vector<SortKeyColumn> keys;
    keys.reserve(key_positions.size());
    for (uint64_t pos : key_positions) {
        CellRef taken = DV_TRY_K(take(columns[pos], rows));
        keys.push_back(sort_key_encode(taken));
    }
    return keys;
}

int8_t extsort_compare_keys(const SortKeyColumn& a, uint64_t row_a, const SortKeyColumn& b, uint64_t row_b) {
    return compare_key_values(a, row_a, b, row_b);
}

namespace {

// Gathers output chunks from one resident column across the whole merge:
// chunk rows are spread over the entire table, so per-chunk takes would
// decode every block again for each chunk. Fixed-width columns keep a leaf
// reader that decodes each block once; text columns one view table.
struct ChunkGather {
    WindowReader reader;
    std::optional<StrViews> views;
};

std::vector<ChunkGather> chunk_gathers(std::span<const CellRef> columns) {
    std::vector<ChunkGather> out;
    out.reserve(columns.size());
    for (const CellRef& c : columns) {
        ChunkGather g;
        g.reader = window_reader_for(c);
        if (std::holds_alternative<std::monostate>(g.reader) && c->kind == uint8_t(Kind::Str))
            g.views = build_str_views(c);
        out.push_back(std::move(g));
    }
    return out;
}

Result<void> emit_gathered(std::span<const CellRef> columns, std::vector<ChunkGather>& gathers,
                           std::span<const uint64_t> rows, SortOutputSink& sink) {
    std::vector<CellRef> chunk;
    chunk.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        ChunkGather& g = gathers[i];
        if (g.views) {
            StrBuilder b = str_builder_new();
            for (uint64_t r : rows) {
                if (auto s = str_views_get(*g.views, r)) str_builder_push(b, *s);
                else str_builder_push_null(b);
            }
            chunk.push_back(str_builder_finish(std::move(b)));
        } else {
            chunk.push_back(DV_TRY_K(take_window_column(g.reader, columns[i], rows)));
        }
    }
    return sink.append_block(chunk);
}

// The run's current row at its position against another run's current row:
// decoded words where the reader has them (validity first), else the key
// accessors.
int8_t compare_runs(const SpillRunReader& x, const SpillRunReader& y, std::span<const uint8_t> descending) {
    for (size_t k = 0; k < x.keys.size(); ++k) {
        int8_t c;
        if (!x.words[k].empty() && !y.words[k].empty()) {
            const bool a = x.valid[k][x.position] != 0, b = y.valid[k][y.position] != 0;
            if (a != b) c = a ? 1 : -1;
            else if (!a) c = 0;
            else {
                const int64_t u = x.words[k][x.position], v = y.words[k][y.position];
                c = u < v ? -1 : u > v ? 1 : 0;
            }
        } else {
            c = extsort_compare_keys(x.keys[k], x.position, y.keys[k], y.position);
        }
        if (descending[k] & 1) c = int8_t(-c);
        if (c) return c;
    }
    return 0;
}

Result<void> spill_runs(std::span<const CellRef> columns, std::span<const uint64_t> key_positions,
                        std::span<const uint8_t> descending, uint64_t n, uint64_t run_rows, QueryCtx& ctx,
                        const std::string& dir, const SpillRunIo& io, uint64_t& runs) {
    std::vector<std::string> names;
    for (size_t i = 0; i < key_positions.size(); ++i) names.push_back(std::string(SORT_RUN_KEY_PREFIX) + std::to_string(i));
    names.push_back(std::string(SORT_RUN_ROW_INDEX));
    runs = 0;
    for (uint64_t start = 0; start < n; start += run_rows, ++runs) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        const uint64_t m = std::min(n - start, run_rows);
        std::vector<uint64_t> rows(m);
        for (uint64_t i = 0; i < m; ++i) rows[i] = start + i;
        // The run's stable order: radix codes where the keys have them (the
        // same order as the row comparison, ties in input order), else the
        // stable comparison sort.
        std::vector<uint64_t> local;
        {
            std::vector<CellRef> taken;
            for (uint64_t pos : key_positions) taken.push_back(DV_TRY_K(take(columns[pos], rows)));
            std::vector<SortCodeKey> ck;
            for (size_t i = 0; i < taken.size(); ++i) ck.push_back(SortCodeKey{&taken[i], descending[i]});
            if (auto codes = taken.empty() ? std::nullopt : build_sort_codes(ck, m)) {
                auto order = radix_sort_codes(codes->codes, codes->bits, ctx);
                if (!order) return fail(EngineError::cancelled());
                local.assign(order->order.begin(), order->order.end());
            } else {
                std::vector<SortKeyColumn> keys;
                for (size_t i = 0; i < taken.size(); ++i) {
                    keys.push_back(sort_key_encode(taken[i]));
                    keys.back().descending = descending[i];
                }
                local.resize(m);
                for (uint64_t i = 0; i < m; ++i) local[i] = i;
                sort_row_indices(local, keys);
            }
        }
        for (uint64_t i = 0; i < m; ++i) rows[i] = start + local[i];
        std::vector<CellRef> cols;
        for (uint64_t pos : key_positions) cols.push_back(DV_TRY_K(take(columns[pos], rows)));
        IntBuilder idx = int_builder_new(Kind::Int);
        for (uint64_t r : rows) int_builder_push(idx, int64_t(r));
        cols.push_back(int_builder_finish(std::move(idx)));
        CellRef table = DV_TRY_K(table_from_columns(names, std::move(cols)));
        DV_TRY_VOID(io.write(spill_run_path(dir, runs), table));
    }
    return {};
}

}  // namespace

Result<void> extsort(std::span<const CellRef> columns, std::span<const uint64_t> key_positions,
                     std::span<const uint8_t> descending, uint64_t n, QueryCtx& ctx, SortOutputSink& sink,
                     const SpillRunIo& io) {
    uint64_t budget = ctx.memory_budget.load(std::memory_order_relaxed);
    if (budget == 0) budget = host_memory_budget(host_resources());
    const uint64_t run_rows = std::max<uint64_t>(1, budget / extsort_row_width(columns));
    // The directory goes away on every way out of this function.
    SpillDir dir = DV_TRY(SpillDir::create("sort"));

    uint64_t run_count = 0;
    DV_TRY_VOID(spill_runs(columns, key_positions, descending, n, run_rows, ctx, dir.path(), io, run_count));

    std::vector<SpillRunReader> runs;
    runs.reserve(run_count);
    uint64_t total = 0;
    for (uint64_t r = 0; r < run_count; ++r) {
        CellRef table = DV_TRY(io.read(spill_run_path(dir.path(), r)));
        runs.push_back(DV_TRY(spill_run_reader(table, key_positions.size())));
        total += runs.back().total;
    }
    if (total == 0) return {};
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());

    std::vector<ChunkGather> gathers = chunk_gathers(columns);
    std::vector<uint64_t> chunk;
    chunk.reserve(BLOCK_LANES);
    // The runs' heads in a binary heap, the next output row on top: a run
    // precedes another by its head's keys, equal keys by input row (unique,
    // so the order is total and equal keys keep input order across runs).
    auto precedes = [&](uint32_t a, uint32_t b) {
        const SpillRunReader &x = runs[a], &y = runs[b];
        const int8_t c = compare_runs(x, y, descending);
        return c < 0 || (c == 0 && x.rows[x.position] < y.rows[y.position]);
    };
    std::vector<uint32_t> heap;
    heap.reserve(runs.size());
    for (uint32_t r = 0; r < runs.size(); ++r)
        if (!runs[r].exhausted()) heap.push_back(r);
    auto sift_down = [&](size_t i) {
        const size_t m = heap.size();
        for (;;) {
            const size_t l = 2 * i + 1, r = l + 1;
            size_t best = i;
            if (l < m && precedes(heap[l], heap[best])) best = l;
            if (r < m && precedes(heap[r], heap[best])) best = r;
            if (best == i) return;
            std::swap(heap[i], heap[best]);
            i = best;
        }
    };
    for (size_t i = heap.size() / 2; i-- > 0;) sift_down(i);
    while (total > 0) {
        if (heap.empty()) stop("remaining rows but every run exhausted");
        SpillRunReader& best = runs[heap[0]];
        chunk.push_back(uint64_t(best.rows[best.position]));
        ++best.position;
        ++best.consumed;
        if (best.position >= best.block_size && best.consumed < best.total) {
            ++best.block;
            spill_run_load_block(best);
        }
        if (best.exhausted()) {
            heap[0] = heap.back();
            heap.pop_back();
        }
        if (!heap.empty()) sift_down(0);
        --total;
        if (chunk.size() == BLOCK_LANES) {
            DV_TRY_VOID(emit_gathered(columns, gathers, chunk, sink));
            chunk.clear();
            if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        }
    }
    if (!chunk.empty()) DV_TRY_VOID(emit_gathered(columns, gathers, chunk, sink));
    return {};
}

}  // namespace dravik
