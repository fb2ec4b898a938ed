// The table sort: the budget decision and its routes (external, already
// sorted, radix codes, limited select, runs on pool lanes with a
// pairwise merge cascade: over packed key words when the keys pass one
// code, else by the row comparators), the column permutation and the
// emission of the result to the caller or a receiver.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "exec/extsort.h"
#include "exec/mapops.h"
#include "exec/parallel.h"
#include "exec/sort.h"
#include "exec/sortcodes.h"
#include "kernels/permute.h"
#include "kernels/take.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// A run of a merge round: its rows in one of the round buffers (or a share's own array).
template <class T>
struct RunSpan {
    const T* data;
    size_t size;
};

// The number of rows of A among the first k rows of the stable merge of A and
// B (ties come from A): the split at which the merge can be cut.
template <class T, class Cmp>
size_t merge_split(RunSpan<T> A, RunSpan<T> B, size_t k, const Cmp& compare) {
    size_t lo = k > B.size ? k - B.size : 0, hi = std::min(k, A.size);
    while (true) {
        const size_t i = lo + (hi - lo) / 2, j = k - i;
        if (i > 0 && j < B.size && compare(B.data[j], A.data[i - 1]) < 0) hi = i - 1;      // too many of A
        else if (j > 0 && i < A.size && compare(B.data[j - 1], A.data[i]) >= 0) lo = i + 1;  // too few of A
        else return i;
    }
}

// Merges A[ia..ia_end) and B[jb..jb_end) into out (a piece of one pairwise
// merge, cut at merge splits): B's head is taken only when it compares Less
// than A's, so ties come from the earlier run. The cancel flag is read after
// every MERGE_CANCEL_ROWS output rows; false when it is set.
template <class T, class Out, class Cmp>
bool merge_piece(const T* a, size_t na, const T* b, size_t nb, Out* out, const Cmp& compare, const QueryCtx& ctx,
                 uint64_t (*proj)(const T&)) {
    size_t i = 0, j = 0, k = 0;
    uint64_t next_check = MERGE_CANCEL_ROWS;
    auto put = [&](const T& v) {
        if constexpr (std::is_same_v<Out, T>) out[k++] = v;
        else out[k++] = proj(v);
    };
    while (i < na && j < nb) {
        if (compare(b[j], a[i]) < 0) put(b[j++]);
        else put(a[i++]);
        if (k == next_check) {
            if (ctx.is_cancelled()) return false;
            next_check += MERGE_CANCEL_ROWS;
        }
    }
    while (i < na) put(a[i++]);
    while (j < nb) put(b[j++]);
    return true;
}

// Merges runs pairwise, an odd last run carried over, until one is left; the
// last round writes proj of each row into order[0..n). Each round cuts its
// merges at merge splits into pieces of about n / threads rows, merged on
// pool lanes into one buffer (a carried run is copied to its place), so
// the result is the one a single thread merging pair by pair would give.
// False when cancelled.
template <class Run, class Cmp, class T = typename Run::value_type>
bool merge_cascade(std::vector<Run> shares, const Cmp& compare, const QueryCtx& ctx, SortTrace& tr,
                   uint64_t threads, uint64_t (*proj)(const T&), uint64_t* order) {
    if (shares.empty()) stop("at least one run survives the cascade");
    uint64_t n = 0;
    std::vector<RunSpan<T>> runs;
    for (const auto& r : shares) runs.push_back({r.data(), r.size()}), n += r.size();
    if (runs.size() == 1) {
        for (size_t i = 0; i < runs[0].size; ++i) order[i] = proj(runs[0].data[i]);
        return true;
    }
    RawArray<T> bufs[2];
    int flip = 0;
    while (runs.size() > 1) {
        const bool last = runs.size() == 2;
        T* buf = nullptr;
        if (!last) {
            if (!bufs[flip]) bufs[flip] = raw_array<T>(n);
            buf = bufs[flip].get();
        }
        // Pieces: (merge, first output row, end output row) of each pairwise merge.
        struct Piece {
            size_t merge;
            uint64_t lo, hi;
        };
        std::vector<Piece> pieces;
        std::vector<uint64_t> out_at;
        std::vector<RunSpan<T>> next;
        uint64_t at = 0;
        for (size_t m = 0; m + 1 < runs.size(); m += 2) {
            const uint64_t size = runs[m].size + runs[m + 1].size;
            const uint64_t cuts = std::max<uint64_t>(1, (threads * size + n - 1) / n);
            for (uint64_t c = 0; c < cuts; ++c) pieces.push_back(Piece{m, size * c / cuts, size * (c + 1) / cuts});
            out_at.push_back(at);
            next.push_back({buf ? buf + at : nullptr, size});
            at += size;
        }
        if (runs.size() % 2) {
            const RunSpan<T> carried = runs.back();
            std::copy(carried.data, carried.data + carried.size, buf + at);
            next.push_back({buf + at, carried.size});
        }
        auto run_piece = [&](const Piece& p) -> uint8_t {
            const RunSpan<T> A = runs[p.merge], B = runs[p.merge + 1];
            const size_t i0 = merge_split(A, B, p.lo, compare), i1 = merge_split(A, B, p.hi, compare);
            const size_t j0 = p.lo - i0, j1 = p.hi - i1;
            const uint64_t base = out_at[p.merge / 2] + p.lo;
            if (last)
                return merge_piece<T, uint64_t>(A.data + i0, i1 - i0, B.data + j0, j1 - j0, order + base, compare, ctx,
                                                proj);
            return merge_piece<T, T>(A.data + i0, i1 - i0, B.data + j0, j1 - j0, buf + base, compare, ctx, proj);
        };
        std::vector<uint8_t> done = claimed_map(std::move(pieces), threads, run_piece);
        if (std::find(done.begin(), done.end(), uint8_t(0)) != done.end()) return false;
        runs = std::move(next);
        shares.clear();  // the first round has read them
        flip ^= 1;
        ++tr.merge_rounds;
    }
    return true;
}

// ---- Runs over wide keys ----

// One row of wide keys: its words and its row number.
template <uint32_t W>
struct WideItem {
    uint64_t w[W];
    uint64_t row;
    WideItem() {}  // left unset: every item is written before it is read
};

template <uint32_t W>
int8_t compare_wide(const WideKeys& wk, const WideItem<W>& x, const WideItem<W>& y) {
    uint32_t i = 0;
    for (const WideKeys::Tie& t : wk.ties) {
        for (; i < t.end_word; ++i)
            if (x.w[i] != y.w[i]) return x.w[i] < y.w[i] ? -1 : 1;
        // Equal words up to here: both texts are long or neither is.
        if (t.long_rows[x.row] && t.long_rows[y.row])
            if (const int8_t r = wk.compare_tie(t, x.row, y.row)) return r;
    }
    for (; i < W; ++i)
        if (x.w[i] != y.w[i]) return x.w[i] < y.w[i] ? -1 : 1;
    return 0;
}

// Byte o of an item's words, o = 0 the least significant byte of the last word.
template <uint32_t W>
inline uint32_t item_byte(const WideItem<W>& it, uint32_t o) {
    return uint32_t(it.w[W - 1 - o / 8] >> (8 * (o % 8))) & 0xFF;
}

// Items at or below which a bucket of the MSD radix sort is finished by insertion.
constexpr size_t WIDE_MSD_SMALL = 32;

// Stable insertion sort of a[0..n) by the items' words (equal words keep their order).
template <uint32_t W>
void insertion_items(WideItem<W>* a, size_t n) {
    auto less = [](const WideItem<W>& x, const WideItem<W>& y) {
        for (uint32_t k = 0; k < W; ++k)
            if (x.w[k] != y.w[k]) return x.w[k] < y.w[k];
        return false;
    };
    for (size_t i = 1; i < n; ++i) {
        const WideItem<W> x = a[i];
        size_t j = i;
        while (j > 0 && less(x, a[j - 1])) a[j] = a[j - 1], --j;
        a[j] = x;
    }
}

// Stable most-significant-byte-first radix sort of src[0..n) by bytes
// o, o - 1, .. lo of their words (the higher ones equal in every item), with
// dst[0..n) as the other buffer; the result ends in dst when `into_dst`, else
// in src. A byte the same in every item moves nothing; a bucket of at most
// WIDE_MSD_SMALL items is finished by insertion, so items whose keys tell
// apart early stop being moved.
template <uint32_t W>
void msd_items(WideItem<W>* src, WideItem<W>* dst, size_t n, int32_t o, int32_t lo, bool into_dst) {
    uint32_t cnt[256];
    while (true) {
        if (n <= WIDE_MSD_SMALL || o < lo) {
            if (o >= lo) insertion_items(src, n);
            if (into_dst) std::copy(src, src + n, dst);
            return;
        }
        std::memset(cnt, 0, sizeof cnt);
        for (size_t i = 0; i < n; ++i) ++cnt[item_byte(src[i], uint32_t(o))];
        if (std::find(cnt, cnt + 256, uint32_t(n)) == cnt + 256) break;
        --o;
    }
    uint32_t start[257];
    start[0] = 0;
    for (int v = 0; v < 256; ++v) start[v + 1] = start[v] + cnt[v];
    std::copy(start, start + 256, cnt);  // the cursors
    for (size_t i = 0; i < n; ++i) dst[cnt[item_byte(src[i], uint32_t(o))]++] = src[i];
    // The buckets now lie in dst: a bucket that leaves its result in its own
    // buffer leaves it in dst.
    for (int v = 0; v < 256; ++v) {
        const uint32_t b = start[v], len = start[v + 1] - b;
        if (len > 1) msd_items(dst + b, src + b, len, o - 1, lo, !into_dst);
        else if (len == 1 && !into_dst) src[b] = dst[b];
    }
}

// The lowest byte (as item_byte counts) that the top `bits` bits of the words reach.
template <uint32_t W>
int32_t lowest_key_byte(uint32_t bits) {
    return int32_t((64 * W - bits) / 8);
}

// The parallel MSD radix sort: the first byte that varies is counted and
// scattered in consecutive row ranges on `threads` pool lanes (each range
// with its own cursors, so buckets keep input order); buckets larger than a
// thread's share sort the same way one after another, the rest in runs of
// consecutive buckets of near-equal rows, one run per thread. Same result
// and placement as msd_items.
template <uint32_t W>
void par_msd_items(WideItem<W>* src, WideItem<W>* dst, size_t n, int32_t o, int32_t lo, bool into_dst,
                   uint64_t threads, const std::atomic<uint8_t>* cancel) {
    if (threads < 2 || n < PARALLEL_MIN_ROWS) return msd_items(src, dst, n, o, lo, into_dst);
    const uint64_t parts = split_balanced(n, threads).size();
    std::vector<std::array<uint64_t, 256>> cnt(parts);
    for (; o >= lo; --o) {
        for_each_range(n, parts, [&](uint64_t k, uint64_t a, uint64_t b) {
            std::array<uint64_t, 256>& c = cnt[k];
            c.fill(0);
            for (uint64_t i = a; i < b; ++i) ++c[item_byte(src[i], uint32_t(o))];
        });
        bool varies = false;
        for (int v = 0; v < 256 && !varies; ++v) {
            uint64_t t = 0;
            for (uint64_t k = 0; k < parts; ++k) t += cnt[k][v];
            varies = t != 0 && t != n;
        }
        if (varies) break;
    }
    if (o < lo) {
        if (into_dst)
            for_each_range(n, parts, [&](uint64_t, uint64_t a, uint64_t b) { std::copy(src + a, src + b, dst + a); });
        return;
    }
    // Each range's first place in each bucket: buckets in order, ranges in order within one.
    std::vector<uint64_t> start(257, 0);
    {
        uint64_t at = 0;
        for (int v = 0; v < 256; ++v) {
            start[v] = at;
            for (uint64_t k = 0; k < parts; ++k) {
                const uint64_t c = cnt[k][v];
                cnt[k][v] = at;
                at += c;
            }
        }
        start[256] = at;
    }
    for_each_range(n, parts, [&](uint64_t k, uint64_t a, uint64_t b) {
        std::array<uint64_t, 256>& cur = cnt[k];
        for (uint64_t i = a; i < b; ++i) dst[cur[item_byte(src[i], uint32_t(o))]++] = src[i];
    });
    if (cancel && cancel->load(std::memory_order_relaxed)) return;
    // Buckets of more than a share sort on all threads; runs of the others on one each.
    const uint64_t share = (n + parts - 1) / parts, per_run = std::max<uint64_t>(1, share / 2);
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // bucket ranges
    uint32_t run_from = 0;
    uint64_t run_rows = 0;
    for (uint32_t v = 0; v < 256; ++v) {
        const uint64_t b = start[v], len = start[v + 1] - b;
        if (len > share) par_msd_items(dst + b, src + b, len, o - 1, lo, !into_dst, threads, cancel);
        else run_rows += len;
        if (run_rows >= per_run || v == 255) {
            runs.emplace_back(run_from, v + 1);
            run_from = v + 1, run_rows = 0;
        }
    }
    (void)claimed_map(std::move(runs), threads, [&](std::pair<uint32_t, uint32_t> r) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return uint8_t(0);
        for (uint32_t v = r.first; v < r.second; ++v) {
            const uint64_t b = start[v], len = start[v + 1] - b;
            if (len > share) continue;  // sorted above
            if (len > 1) msd_items(dst + b, src + b, len, o - 1, lo, !into_dst);
            else if (len == 1 && !into_dst) src[b] = dst[b];
        }
        return uint8_t(1);
    });
}

// The sorted items of rows first .. end-1: radix when every key is coded
// exactly, else a stable sort that compares long texts on ties.
template <uint32_t W>
RawVector<WideItem<W>> sort_wide_run(const WideKeys& wk, uint64_t first, uint64_t end) {
    RawVector<WideItem<W>> items(end > first ? end - first : 0);
    for (uint64_t r = first; r < end; ++r) {
        WideItem<W>& it = items[r - first];
        wk.pack(r, it.w);
        it.row = r;
    }
    std::stable_sort(items.begin(), items.end(),
                     [&wk](const WideItem<W>& x, const WideItem<W>& y) { return compare_wide(wk, x, y) < 0; });
    return items;
}

// The row order over exactly coded wide keys into order[0..n): the rows'
// items packed in ranges, one (parallel) MSD radix sort, their rows read out
// in ranges; false when cancelled.
template <uint32_t W>
bool radix_wide(const WideKeys& wk, uint64_t n, const QueryCtx& ctx, uint64_t threads, uint64_t* order) {
    RawVector<WideItem<W>> items(n), other(n);
    const uint64_t parts = sort_phase_threads(n, threads);
    for_each_range(n, parts, [&](uint64_t, uint64_t a, uint64_t b) {
        for (uint64_t r = a; r < b; ++r) {
            WideItem<W>& it = items[r];
            wk.pack(r, it.w);
            it.row = r;
        }
    });
    if (ctx.is_cancelled()) return false;
    if (wk.bits > 0)
        par_msd_items(items.data(), other.data(), n, int32_t(8 * W) - 1, lowest_key_byte<W>(wk.bits), false, parts,
                      &ctx.cancelled);
    if (ctx.is_cancelled()) return false;
    for_each_range(n, parts, [&](uint64_t, uint64_t a, uint64_t b) {
        for (uint64_t i = a; i < b; ++i) order[i] = items[i].row;
    });
    return true;
}

// The row order over wide keys into order[0..n): one run per share, sorted on
// pool lanes, then merged; false when cancelled.
template <uint32_t W>
bool sort_wide(const WideKeys& wk, std::vector<std::pair<uint64_t, uint64_t>> shares, const QueryCtx& ctx,
               SortTrace& tr, uint64_t workers, uint64_t* order) {
    const uint64_t threads = shares.size();
    if (wk.ties.empty()) return radix_wide<W>(wk, shares.empty() ? 0 : shares.back().second, ctx, threads, order);
    std::vector<RawVector<WideItem<W>>> runs =
        claimed_map(std::move(shares), threads, [&wk](std::pair<uint64_t, uint64_t> r) {
            return sort_wide_run<W>(wk, r.first, r.second);
        });
    if (ctx.is_cancelled()) return false;
    auto compare = [&wk](const WideItem<W>& x, const WideItem<W>& y) { return compare_wide(wk, x, y); };
    return merge_cascade(std::move(runs), compare, ctx, tr, workers, +[](const WideItem<W>& it) { return it.row; },
                         order);
}

bool sort_wide_keys(const WideKeys& wk, std::vector<std::pair<uint64_t, uint64_t>> shares, const QueryCtx& ctx,
                    SortTrace& tr, uint64_t workers, uint64_t* order) {
    switch (wk.words) {
        case 1: return sort_wide<1>(wk, std::move(shares), ctx, tr, workers, order);
        case 2: return sort_wide<2>(wk, std::move(shares), ctx, tr, workers, order);
        case 3: return sort_wide<3>(wk, std::move(shares), ctx, tr, workers, order);
        case 4: return sort_wide<4>(wk, std::move(shares), ctx, tr, workers, order);
    }
    stop_unreachable("wide keys of 1 to 4 words");
}

// The first `limit` rows under the row order with the row number as the last tie-break.
std::vector<uint64_t> select_first_rows(std::span<const SortKeyColumn> keys, uint64_t n, uint64_t limit) {
    std::vector<uint64_t> rows;
    if (limit == 0) return rows;
    auto less = [keys](uint64_t a, uint64_t b) {
        int8_t c = compare_rows(keys, a, b);
        return c < 0 || (c == 0 && a < b);
    };
    rows.resize(n);
    for (uint64_t i = 0; i < n; ++i) rows[i] = i;
    if (limit == 1) {
        uint64_t best = 0;
        for (uint64_t i = 1; i < n; ++i)
            if (less(rows[i], rows[best])) best = i;
        std::swap(rows[0], rows[best]);
    } else {
        std::nth_element(rows.begin(), rows.begin() + (limit - 1), rows.end(), less);
        std::sort(rows.begin(), rows.begin() + limit, less);
    }
    rows.resize(limit);
    return rows;
}

}  // namespace

bool sort_wide_key_order(const WideKeys& wide, uint64_t n, const QueryCtx& ctx, uint64_t workers, uint64_t* order) {
    std::vector<std::pair<uint64_t, uint64_t>> shares;
    if (workers > 1 && n >= PARALLEL_MIN_ROWS) {
        uint64_t at = 0;
        for (uint64_t s : split_balanced(n, workers)) shares.emplace_back(at, at + s), at += s;
    } else {
        shares.emplace_back(0, n);
    }
    SortTrace tr;
    return sort_wide_keys(wide, std::move(shares), ctx, tr, workers, order);
}

Result<void> ColumnCollector::accept_chunk(std::span<const CellRef> chunk) {
    if (chunk.empty() || !chunk[0] || chunk[0]->lanes == 0) return {};
    const size_t k = std::min(chunk.size(), lists.size());
    for (size_t i = 0; i < k; ++i) lists[i].push_back(chunk[i]);
    return {};
}

std::vector<CellRef> ColumnCollector::into_columns(const std::vector<Kind>& kinds) {
    std::vector<CellRef> out;
    out.reserve(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
        auto& blocks = lists[i];
        if (blocks.empty()) {
            out.push_back(cell_new_ref(kinds[i], Encoding::Plain, 0));
        } else if (blocks.size() == 1) {
            out.push_back(std::move(blocks[0]));
        } else {
            uint64_t lanes = 0;
            bool nulls = false;
            for (const CellRef& b : blocks) lanes += b->lanes, nulls |= b->has(attrs::HAS_NULLS);
            out.push_back(directory_cell(kinds[i], std::move(blocks), lanes, nulls));
        }
    }
    lists.clear();
    return out;
}

std::vector<std::vector<CellRef>> materialize_cells(const std::vector<CellRef>& columns) {
    std::vector<std::vector<CellRef>> out;
    out.reserve(columns.size());
    for (const CellRef& c : columns) out.push_back(compact_column(c));
    return out;
}

Result<SortedTable> emit_sorted_table(std::vector<CellRef> columns, std::vector<std::string> names, uint64_t rows,
                                      QueryCtx& ctx, SortOutputSink* receiver) {
    if (!receiver) {
        ctx.add_blocks(columns.size());
        ctx.add_rows(rows);
        return SortedTable{std::move(columns), std::move(names)};
    }
    if (!columns.empty()) {
        // Block i of every column must cover the same rows: columns that came
        // through unchanged may have layouts of their own, so align them.
        std::vector<std::vector<CellRef>> blocks = align_column_blocks(columns);
        columns.clear();
        const size_t count = blocks[0].size();
        std::vector<CellRef> chunk(blocks.size());
        for (size_t i = 0; i < count; ++i) {
            if (ctx.is_cancelled()) return fail(EngineError::cancelled());
            for (size_t c = 0; c < blocks.size(); ++c) chunk[c] = blocks[c][i];
            DV_TRY_VOID(receiver->append_block(chunk));
        }
    }
    ctx.add_rows(rows);
    return SortedTable{{}, std::move(names)};
}

Result<SortedTable> sort_table(std::vector<CellRef> columns, std::vector<std::string> names,
                               std::span<const SortKey> keys, QueryCtx& ctx, uint64_t stage, uint64_t stages,
                               SortOutputSink* receiver, bool limited, uint64_t limit, SortTrace* trace,
                               const SpillRunIo* spill) {
    SortTrace local;
    SortTrace& tr = trace ? *trace : local;
    const uint64_t n = columns.empty() ? 0 : columns[0]->lanes;

    // Keys by name.
    std::vector<uint64_t> key_cols;
    std::vector<uint8_t> key_desc;
    for (const SortKey& k : keys) {
        auto it = std::find(names.begin(), names.end(), k.name);
        if (it == names.end()) return fail(EngineError::type());
        key_cols.push_back(uint64_t(it - names.begin()));
        key_desc.push_back(k.descending ? 1 : 0);
    }
    ctx.start_phase(stage, stages, columns.size());
    std::vector<Kind> kinds;
    kinds.reserve(columns.size());
    for (const CellRef& c : columns) kinds.push_back(kind_from_byte(c->kind));
    // Beyond the memory budget the external sort takes the table; its runs
    // go to disk unless the caller keeps them elsewhere.
    if (!(limited && limit <= SORT_SELECT_MAX_LIMIT)) {
        uint64_t estimate;
        if (__builtin_mul_overflow(n, extsort_row_width(columns), &estimate)) estimate = ~uint64_t(0);
        uint64_t budget = ctx.memory_budget.load(std::memory_order_relaxed);
        if (budget == 0) budget = host_memory_budget(host_resources());
        if (estimate > budget) {
            tr.route = "external";
            ColumnCollector collector(columns.size());
            SortOutputSink& sink = receiver ? *receiver : static_cast<SortOutputSink&>(collector);
            DV_TRY_VOID(extsort(columns, key_cols, key_desc, n, ctx, sink, spill ? *spill : native_spill_io()));
            ctx.add_rows(n);
            if (receiver) return SortedTable{{}, std::move(names)};
            return SortedTable{collector.into_columns(kinds), std::move(names)};
        }
    }
    const uint64_t workers = effective_worker_count(host_resources());
    const bool parallel = workers > 1 && n >= PARALLEL_MIN_ROWS;

    RawVector<uint64_t> order;
    PermuteHint hint;
    bool have_order = false;
    WideKeys wide;
    if (!limited) {
        // Already sorted (orderable kinds only: Bool and Table keys have no zone order).
        if (keys.size() == 1 && !key_desc[0]) {
            Kind kk = kinds[key_cols[0]];
            if (kk != Kind::Bool && sorted_by_zonemaps(columns[key_cols[0]])) {
                tr.route = "sorted";
                return emit_sorted_table(std::move(columns), std::move(names), n, ctx, receiver);
            }
        }
        // Radix codes.
        std::vector<SortCodeKey> ck;
        for (size_t i = 0; i < key_cols.size(); ++i) ck.push_back(SortCodeKey{&columns[key_cols[i]], key_desc[i]});
        auto codes = build_sort_codes(ck, n, workers, &wide, &ctx.cancelled);
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        if (codes) {
            auto r = radix_sort_codes(std::move(codes->codes), codes->bits, ctx, workers);
            if (!r) return fail(EngineError::cancelled());
            tr.route = "radix";
            order = std::move(r->order);
            hint = PermuteHint{true, r->distinct};
            have_order = true;
        }
    }
    if (!have_order && wide.words > 0) {
        // Keys past one code: runs over their packed words, merged.
        std::vector<std::pair<uint64_t, uint64_t>> shares;
        if (parallel) {
            tr.route = "parallel";
            uint64_t at = 0;
            for (uint64_t s : split_balanced(n, workers)) shares.emplace_back(at, at + s), at += s;
        } else {
            tr.route = "serial";
            shares.emplace_back(0, n);
        }
        tr.shares = parallel ? shares.size() : 0;
        order.resize(n);
        if (!sort_wide_keys(wide, std::move(shares), ctx, tr, workers, order.data()))
            return fail(EngineError::cancelled());
        wide = WideKeys{};
        have_order = true;
    }
    if (!have_order) {
        // Comparison sort.
        std::vector<SortKeyColumn> sk;
        sk.reserve(key_cols.size());
        for (size_t i = 0; i < key_cols.size(); ++i) {
            sk.push_back(sort_key_encode(columns[key_cols[i]], workers));
            sk.back().descending = key_desc[i];
        }
        if (limited && limit < n) {
            tr.route = "limited";
            const std::vector<uint64_t> first = select_first_rows(sk, n, limit);
            order.assign(first.begin(), first.end());
        } else if (parallel) {
            tr.route = "parallel";
            std::vector<uint64_t> sizes = split_balanced(n, workers);
            std::vector<std::pair<uint64_t, uint64_t>> shares;
            uint64_t at = 0;
            for (uint64_t s : sizes) shares.emplace_back(at, at + s), at += s;
            tr.shares = shares.size();
            std::span<const SortKeyColumn> kspan(sk);
            if (sk.size() == 1 && sk[0].kind == SortKeyKind::Str) {
                // A single text key sorts and merges items that carry their prefixes.
                const SortKeyColumn& k = sk[0];
                const bool desc = (k.descending & 1) != 0;
                std::vector<std::vector<StrSortItem>> runs =
                    claimed_map(std::move(shares), tr.shares, [&k](std::pair<uint64_t, uint64_t> r) {
                        return sort_str_items(k, r.first, r.second);
                    });
                auto compare = [&k, desc](const StrSortItem& x, const StrSortItem& y) {
                    return desc ? compare_str_items(k, y, x) : compare_str_items(k, x, y);
                };
                if (!ctx.is_cancelled()) {
                    order.resize(n);
                    if (!merge_cascade(std::move(runs), compare, ctx, tr, workers,
                                       +[](const StrSortItem& it) { return it.row; }, order.data()))
                        return fail(EngineError::cancelled());
                }
            } else {
                std::vector<std::vector<uint64_t>> runs =
                    claimed_map(std::move(shares), tr.shares, [kspan](std::pair<uint64_t, uint64_t> r) {
                        return sort_chunk_thread(kspan, r.first, r.second);
                    });
                auto compare = [kspan](uint64_t a, uint64_t b) { return compare_rows(kspan, a, b); };
                if (!ctx.is_cancelled()) {
                    order.resize(n);
                    if (!merge_cascade(std::move(runs), compare, ctx, tr, workers,
                                       +[](const uint64_t& r) { return r; }, order.data()))
                        return fail(EngineError::cancelled());
                }
            }
        } else {
            tr.route = "serial";
            order.resize(n);
            for (uint64_t i = 0; i < n; ++i) order[i] = i;
            sort_row_indices(order, sk);
        }
    }
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    std::shared_ptr<const SortPermutation> perm = sort_permutation_new(std::move(order), n, workers);
    // Permutation.
    std::vector<ColumnTask> tasks;
    tasks.reserve(columns.size());
    for (CellRef& c : columns) tasks.push_back(ColumnTask{std::move(c), perm});
    columns.clear();
    std::vector<CellRef> permuted;
    // Every column may use all the workers: its passes are cut into row
    // ranges that pool lanes claim, and the columns are claimed by lanes of
    // their own, so while one column waits on its last ranges the idle lanes
    // take the ranges of the others and every worker has work to the end.
    hint.threads = workers;
    hint.cancel = &ctx.cancelled;
    if (tasks.size() > 1 && workers > 1) {
        tr.permute_threads = std::min<uint64_t>(tasks.size(), workers);
        auto done = claimed_map(std::move(tasks), tr.permute_threads, [&hint](ColumnTask&& t) -> Result<CellRef> {
            if (hint.cancel->load(std::memory_order_relaxed)) return fail(EngineError::cancelled());
            return permute_column(std::move(t), hint);
        });
        if (!done) return fail(std::move(done).error());
        permuted = std::move(*done);
    } else {
        tr.permute_threads = 1;
        permuted = DV_TRY(permute_columns_thread(std::move(tasks), hint));
    }
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    return emit_sorted_table(std::move(permuted), std::move(names), n, ctx, receiver);
}

Result<std::vector<CellRef>> sort_then_slice(std::vector<CellRef> columns, std::vector<std::string> names,
                                             std::span<const SortKey> keys, std::optional<SortSlice> slice,
                                             QueryCtx& ctx, uint64_t stage, uint64_t stages) {
    uint64_t limit = 0;
    if (slice) {
        if (__builtin_add_overflow(slice->offset, slice->len, &limit)) limit = std::numeric_limits<uint64_t>::max();
    }
    SortedTable sorted = DV_TRY(sort_table(std::move(columns), std::move(names), keys, ctx, stage, stages, nullptr,
                                           slice.has_value(), limit));
    if (!slice) return std::move(sorted.columns);
    const uint64_t rows = sorted.columns.empty() ? 0 : sorted.columns[0]->lanes;
    const uint64_t end = std::min(limit, rows), start = std::min(slice->offset, rows);
    std::vector<uint64_t> idx;
    for (uint64_t i = start; i < end; ++i) idx.push_back(i);
    std::vector<CellRef> out;
    out.reserve(sorted.columns.size());
    for (const CellRef& c : sorted.columns) out.push_back(DV_TRY_K(take(c, idx)));
    return out;
}

}  // namespace dravik
