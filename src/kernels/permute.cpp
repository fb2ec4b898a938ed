// Bucketed scatter of fixed-width columns through the inverse permutation,
// and the gather fallback.
#include "kernels/permute.h"

#include <cstring>
#include <span>

#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/map_stage.h"
#include "exec/parallel.h"
#include "kernels/take.h"
#include "runtime/stop.h"
#include "strviews/strviews.h"

namespace dravik {

namespace {

[[noreturn]] void index_failure(uint64_t len, uint64_t index) {
    stop("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index));
}

// Scatters values[j] to output position inverse[j], bucket by bucket, and
// hands each finished stretch of output positions to emit(values, from, count).
template <class T, class Emit>
void scatter(const std::vector<T>& values, const std::vector<uint32_t>& inverse, const PermuteBuckets& g, Emit&& emit) {
    const uint64_t n = values.size();
    if (g.count == 1) {
        std::vector<T> buf(n);
        for (uint64_t j = 0; j < n; ++j) {
            uint32_t p = inverse[j];
            if (p >= n) index_failure(n, p);
            buf[p] = values[j];
        }
        emit(buf.data(), 0, n);
        return;
    }
    const uint32_t s = g.shift;
    const uint64_t W = uint64_t(1) << s;
    std::vector<uint64_t> start(g.count + 1, 0);
    for (uint64_t j = 0; j < n; ++j) {
        uint64_t b = inverse[j] >> s;
        if (b >= g.count) index_failure(g.count, b);
        ++start[b + 1];
    }
    for (uint64_t b = 0; b < g.count; ++b) start[b + 1] += start[b];
    struct Pair {
        uint32_t pos;
        T value;
    };
    std::vector<Pair> pairs(n);
    {
        std::vector<uint64_t> cursor(start.begin(), start.end() - 1);
        for (uint64_t j = 0; j < n; ++j) pairs[cursor[inverse[j] >> s]++] = Pair{inverse[j], values[j]};
    }
    std::vector<T> buf(W);
    for (uint64_t b = 0; b < g.count; ++b) {
        const uint64_t lo = b * W;
        const uint64_t len = n - lo < W ? n - lo : W;
        for (uint64_t i = start[b]; i < start[b + 1]; ++i) {
            uint64_t off = pairs[i].pos - lo;
            if (off >= len) index_failure(len, off);
            buf[off] = pairs[i].value;
        }
        emit(buf.data(), lo, len);
    }
}

bool all_view_blocks(const Cell* col) {
    if (col->enc() == Encoding::Views) return true;
    if (col->enc() != Encoding::Directory) return false;
    for (const Cell* b : col->children())
        if (b->enc() != Encoding::Views) return false;
    return true;
}

// The gather of a text column of view blocks: one view table, output rows cut
// into ranges of whole blocks, each range built on its own scoped thread.
CellRef str_gather_in_ranges(const CellRef& col, std::span<const uint64_t> order, uint64_t threads) {
    const uint64_t n = order.size();
    for (uint64_t r : order)
        if (r >= col->lanes) stop("take index " + std::to_string(r) + " out of range for len " + std::to_string(col->lanes));
    const StrViews views = build_str_views(col);
    const uint64_t per = ((n + threads - 1) / threads + BLOCK_LANES - 1) / BLOCK_LANES * BLOCK_LANES;
    std::vector<std::span<const uint64_t>> ranges;
    for (uint64_t at = 0; at < n; at += per) ranges.push_back(order.subspan(at, std::min(per, n - at)));
    std::vector<CellRef> parts = scoped_map(std::move(ranges), threads, [&views](std::span<const uint64_t> rows) {
        StrBuilder b = str_builder_new();
        for (uint64_t r : rows) {
            if (auto s = str_views_get(views, r)) str_builder_push(b, *s);
            else str_builder_push_null(b);
        }
        return str_builder_finish(std::move(b));
    });
    std::vector<CellRef> blocks;
    bool nulls = false;
    for (const CellRef& part : parts)
        for (CellRef& b : compact_column(part)) {
            nulls |= b->has(attrs::HAS_NULLS);
            blocks.push_back(std::move(b));
        }
    if (blocks.size() == 1) return std::move(blocks[0]);
    return directory_cell(Kind::Str, std::move(blocks), n, nulls);
}

}  // namespace

std::shared_ptr<const SortPermutation> sort_permutation_new(std::vector<uint64_t> order, uint64_t n) {
    auto p = std::make_shared<SortPermutation>();
    p->order = std::move(order);
    if (n > 0 && p->order.size() == n && n < (uint64_t(1) << 32)) {
        p->inverse.resize(n);
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t r = p->order[i];
            if (r >= n) index_failure(n, r);
            p->inverse[r] = uint32_t(i);
        }
    }
    return p;
}

PermuteBuckets permute_buckets(uint64_t n, bool bool_values, const PermuteHint& hint) {
    if (hint.from_radix && hint.distinct <= PERMUTE_MAX_BUCKETS) return {0, 1};
    uint32_t s = bool_values ? 19 : 16;
    auto buckets = [&](uint32_t sh) { return (n + (uint64_t(1) << sh) - 1) >> sh; };
    while (buckets(s) > PERMUTE_MAX_BUCKETS) ++s;
    return {s, buckets(s)};
}

bool permute_scatters(const Cell* column, const SortPermutation& perm) {
    const uint64_t n = perm.order.size();
    Kind kind = kind_from_byte(column->kind);
    if (kind == Kind::Str || kind == Kind::Table) return false;
    const uint64_t width = kind == Kind::Bool ? 1 : 8;
    return perm.inverse.size() == n && n > 0 && n < (uint64_t(1) << 32) && column->lanes == n &&
           n * width >= PERMUTE_SCATTER_MIN_BYTES;
}

Result<CellRef> permute_column(ColumnTask task, const PermuteHint& hint) {
    const SortPermutation& perm = *task.perm;
    const Cell* col = task.column.get();
    if (!permute_scatters(col, perm)) {
        if (col->kind == uint8_t(Kind::Str) && hint.threads > 1 && perm.order.size() >= PERMUTE_PARALLEL_STR_MIN_ROWS &&
            all_view_blocks(col))
            return str_gather_in_ranges(task.column, perm.order, hint.threads);
        return DV_TRY_K(take(task.column, perm.order));
    }
    const Kind kind = kind_from_byte(col->kind);
    const uint64_t n = perm.order.size();
    auto gather_valid = [&](const std::vector<uint8_t>& valid) {
        std::vector<uint8_t> out(n);
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t r = perm.order[i];
            if (r >= n) index_failure(n, r);
            out[i] = valid[r];
        }
        return out;
    };
    const PermuteBuckets g = permute_buckets(n, kind == Kind::Bool, hint);
    if (kind == Kind::Float) {
        auto lanes = vector_into_float(col);
        std::vector<uint8_t> valid = gather_valid(lanes.validity);
        FloatBuilder b = float_builder_new();
        scatter(lanes.values, perm.inverse, g, [&](const double* v, uint64_t from, uint64_t len) {
            float_builder_extend(b, std::span<const double>(v, len), std::span<const uint8_t>(valid.data() + from, len));
        });
        return float_builder_finish(std::move(b));
    }
    if (kind == Kind::Bool) {
        auto lanes = vector_into_bool(col);
        std::vector<uint8_t> valid = gather_valid(lanes.validity);
        std::vector<uint8_t> all(n);
        scatter(lanes.values, perm.inverse, g,
                [&](const uint8_t* v, uint64_t from, uint64_t len) { std::memcpy(all.data() + from, v, len); });
        BoolBuilder b = bool_builder_new();
        bool_builder_extend(b, all, valid);
        return bool_builder_finish(std::move(b));
    }
    auto lanes = vector_into_int(col);
    std::vector<uint8_t> valid = gather_valid(lanes.validity);
    IntBuilder b = int_builder_new(kind);
    scatter(lanes.values, perm.inverse, g, [&](const int64_t* v, uint64_t from, uint64_t len) {
        int_builder_extend(b, std::span<const int64_t>(v, len), std::span<const uint8_t>(valid.data() + from, len));
    });
    return int_builder_finish(std::move(b));
}

Result<std::vector<CellRef>> permute_columns_thread(std::vector<ColumnTask> tasks, const PermuteHint& hint) {
    std::vector<CellRef> out;
    out.reserve(tasks.size());
    for (ColumnTask& t : tasks) out.push_back(DV_TRY(permute_column(std::move(t), hint)));
    return out;
}

}  // namespace dravik
