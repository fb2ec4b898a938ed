// The key-runs join drivers, their probe kernels and the pooled partitioning.
#include "exec/join/runs_drivers.h"

#include <algorithm>
#include <atomic>

#include "exec/parallel.h"
#include "pool/pool.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// The first leaf that ends after row `start`.
size_t first_leaf_after(const KeyRuns& runs, uint64_t start) {
    auto it = std::upper_bound(runs.leaves.begin(), runs.leaves.end(), start,
                               [](uint64_t s, const Leaf& l) { return s < l.offset + l.lanes; });
    return size_t(it - runs.leaves.begin());
}

inline void emit_match(JoinIndices& out, uint64_t p, uint64_t b, bool swapped) {
    if (swapped) out.emit(b, p);
    else out.emit(p, b);
}

template <int K>
void emit_chain(JoinIndices& out, const RunsPartTable<K>& t, uint32_t hit, uint64_t p, bool swapped) {
    for (uint32_t x = hit; x != CHAIN_END; x = t.prev[x]) {
        if (x >= t.rows.size()) [[unlikely]]
            join_table_index_stop();
        emit_match(out, p, t.rows[x], swapped);
    }
}

// Calls f(row, word, usable) for rows [start, end) of one key column, decoding
// each touched leaf whole into the scratch.
template <class F>
void for_each_key_row(const KeyRuns& runs, uint64_t start, uint64_t end, KeyDecodeScratch& s, F&& f) {
    for (size_t li = first_leaf_after(runs, start); li < runs.leaves.size(); ++li) {
        const Leaf& l = runs.leaves[li];
        if (l.offset >= end) break;
        decode_key_runs(s, runs.kind, l, l.lanes);
        const uint64_t lo = std::max(start, l.offset), hi = std::min(end, l.offset + l.lanes);
        if (s.words.size() < hi - l.offset || s.valid.size() < hi - l.offset) [[unlikely]]
            join_table_index_stop();
        const uint64_t* w = s.words.data();
        const uint8_t* v = s.valid.data();
        for (uint64_t r = lo; r < hi; ++r) f(r, w[r - l.offset], v[r - l.offset] & 1);
    }
}

}  // namespace

template <int K>
JoinIndices runs_probe_chunk(const RunsProbeCtx<K>& c, uint64_t start, uint64_t end) {
    using Tuple = KeyTuple<uint64_t, K>;
    JoinIndices out;
    out.probe.reserve(end - start), out.build.reserve(end - start);
    const bool swapped = c.swapped & 1;
    const bool left = c.kind == 1;
    KeyDecodeScratch s;
    if constexpr (K == 1) {
        if (c.key_runs.empty()) join_table_index_stop();
        for_each_key_row(c.key_runs[0], start, end, s, [&](uint64_t r, uint64_t w, bool usable) {
            uint32_t hit = CHAIN_END;
            const RunsPartTable<1>* t = nullptr;
            if (usable) {
                const Tuple key{w};
                const uint64_t h = join_key_hash(key);
                const uint64_t part = join_partition_of(h);
                if (part >= c.tables.size()) [[unlikely]]
                    join_table_index_stop();
                t = &c.tables[part];
                hit = t->find(key, h);
            }
            if (hit == CHAIN_END) {
                if (left) out.emit_absent(r);
                return;
            }
            emit_chain<1>(out, *t, hit, r, swapped);
        });
    } else {
        const size_t ncols = K == 0 ? c.key_runs.size() : size_t(K);
        if (c.key_runs.size() < ncols) join_table_index_stop();
        const uint64_t n = end - start;
        std::vector<std::vector<uint64_t>> words(ncols);
        std::vector<std::vector<uint8_t>> valid(ncols);
        for (size_t j = 0; j < ncols; ++j) {
            decode_key_rows(c.key_runs[j], start, end, s, words[j], valid[j]);
            if (words[j].size() < n || valid[j].size() < n) join_table_index_stop();
        }
        struct Entry {
            Tuple key;
            uint64_t h;
            bool used;
        };
        std::vector<Entry> batch(std::min<uint64_t>(PROBE_BATCH_ROWS, std::max<uint64_t>(n, 1)));
        for (uint64_t l0 = 0; l0 < n; l0 += PROBE_BATCH_ROWS) {
            const uint64_t m = std::min(n - l0, PROBE_BATCH_ROWS);
            for (uint64_t i = 0; i < m; ++i) {
                Entry& e = batch[i];
                const uint64_t l = l0 + i;
                e.used = true;
                for (size_t j = 0; j < ncols && e.used; ++j) e.used = valid[j][l] & 1;
                if (!e.used) continue;
                if constexpr (K == 0) e.key.resize(ncols);
                for (size_t j = 0; j < ncols; ++j) e.key[j] = words[j][l];
                e.h = join_key_hash(e.key);
            }
            for (uint64_t i = 0; i < m; ++i) {
                const Entry& e = batch[i];
                const uint64_t p = start + l0 + i;
                uint32_t hit = CHAIN_END;
                const RunsPartTable<K>* t = nullptr;
                if (e.used) {
                    const uint64_t part = join_partition_of(e.h);
                    if (part >= c.tables.size()) [[unlikely]]
                        join_table_index_stop();
                    t = &c.tables[part];
                    hit = t->find(e.key, e.h);
                }
                if (hit == CHAIN_END) {
                    if (left) out.emit_absent(p);
                    continue;
                }
                emit_chain<K>(out, *t, hit, p, swapped);
            }
        }
    }
    return out;
}

JoinIndices runs_dense_probe_chunk(const RunsProbeCtx<1>& c, uint64_t start, uint64_t end) {
    JoinIndices out;
    out.probe.reserve(end - start), out.build.reserve(end - start);
    if (c.key_runs.empty() || !c.dense_table) join_table_index_stop();
    const DenseKeyTable& t = *c.dense_table;
    const bool swapped = c.swapped & 1;
    const bool left = c.kind == 1;
    const int64_t min = int64_t(t.min);
    const uint32_t* heads = t.heads.data();
    const uint64_t nheads = t.heads.size();
    KeyDecodeScratch s;
    for_each_key_row(c.key_runs[0], start, end, s, [&](uint64_t r, uint64_t w, bool usable) {
        uint32_t e = CHAIN_END;
        if (usable) {
            const __int128 d = __int128(int64_t(w)) - __int128(min);
            if (d >= 0 && d < __int128(nheads)) e = heads[uint64_t(d)];
        }
        if (e == CHAIN_END) {
            if (left) out.emit_absent(r);
            return;
        }
        for (; e != CHAIN_END; e = t.next.at(e)) emit_match(out, r, e, swapped);
    });
    return out;
}

// ---- pooled build partitioning ----

namespace {

using Lists1 = std::vector<std::vector<RunsPartEntry<1>>>;

// Appends the usable rows of leaves [a, b) to the lists of their partitions.
void scatter_leaves(const KeyRuns& runs, size_t a, size_t b, Lists1& lists, KeyDecodeScratch& s) {
    for (size_t li = a; li < b; ++li) {
        const Leaf& l = runs.leaves[li];
        decode_key_runs(s, runs.kind, l, l.lanes);
        if (s.words.size() < l.lanes || s.valid.size() < l.lanes) join_table_index_stop();
        for (uint64_t j = 0; j < l.lanes; ++j) {
            if (!(s.valid[j] & 1)) continue;
            const uint64_t v = s.words[j];
            lists[join_partition_of(join_key_hash(v))].push_back(RunsPartEntry<1>{uint32_t(l.offset + j), {v}});
        }
    }
}

}  // namespace

std::vector<std::vector<RunsPartEntry<1>>> join_partition_serial(const KeyRuns& runs) {
    Lists1 lists(JOIN_PARTITIONS);
    KeyDecodeScratch s;
    scatter_leaves(runs, 0, runs.leaves.size(), lists, s);
    return lists;
}

std::vector<std::vector<RunsPartEntry<1>>> join_partition_lanes(const KeyRuns& runs, uint64_t lanes) {
    const uint64_t R = runs.leaves.size();
    const std::vector<uint64_t> sizes = split_balanced(R, std::min<uint64_t>(R, std::max<uint64_t>(lanes, 1)));
    std::vector<std::pair<size_t, size_t>> ranges;
    for (uint64_t at = 0, i = 0; i < sizes.size(); at += sizes[i], ++i) ranges.push_back({at, at + sizes[i]});
    const uint64_t L1 = ranges.size();
    if (L1 == 0) return Lists1(JOIN_PARTITIONS);
    // Phase 1: each lane scatters its leaves into 64 lists of its own.
    std::vector<Lists1> scattered(L1);
    parallel_for(L1, [&](uint64_t k) {
        if (k >= ranges.size()) join_table_index_stop();
        Lists1 lists(JOIN_PARTITIONS);
        KeyDecodeScratch s;
        scatter_leaves(runs, ranges[k].first, ranges[k].second, lists, s);
        scattered[k] = std::move(lists);
    });
    // Phase 2: lanes claim partitions and concatenate the lanes' lists in lane order.
    Lists1 out(JOIN_PARTITIONS);
    std::atomic<uint64_t> next{0};
    parallel_for(std::min<uint64_t>(L1, JOIN_PARTITIONS), [&](uint64_t) {
        for (;;) {
            const uint64_t p = next.fetch_add(1, std::memory_order_relaxed);
            if (p >= JOIN_PARTITIONS) return;
            uint64_t total = 0;
            for (const Lists1& l : scattered) total += l[p].size();
            std::vector<RunsPartEntry<1>> list;
            list.reserve(total);
            for (const Lists1& l : scattered) list.insert(list.end(), l[p].begin(), l[p].end());
            out[p] = std::move(list);
        }
    });
    return out;
}

std::optional<std::vector<std::vector<RunsPartEntry<1>>>> join_partition_pooled(const KeyRuns& runs, uint64_t W) {
    if (runs.leaves.size() < 2 || W < 2 || runs.rows() < POOLED_MIN_ROWS) return std::nullopt;
    return join_partition_lanes(runs, W);
}

// ---- drivers ----

std::optional<Result<std::vector<CellRef>>> join_runs_k1(const CellRef& left_key, const CellRef& right_key,
                                                         JoinKind kind, std::span<const GatherDescriptor> out_cols,
                                                         QueryCtx& ctx, JoinMemory& mem) {
    using Out = Result<std::vector<CellRef>>;
    const uint8_t lk = left_key->kind, rk = right_key->kind;
    auto valid_kind = [](uint8_t b) { return b <= uint8_t(Kind::Table) || (b >= uint8_t(Kind::Date) && b <= uint8_t(Kind::Time)); };
    if (!valid_kind(lk) || !valid_kind(rk)) stop("valid kind");
    if (lk != rk) return std::nullopt;
    std::optional<KeyRuns> lr = collect_key_runs(left_key.get());
    if (!lr) return std::nullopt;
    std::optional<KeyRuns> rr = collect_key_runs(right_key.get());
    if (!rr) return std::nullopt;
    const uint64_t lrows = left_key->lanes, rrows = right_key->lanes;
    const bool swapped = join_runs_swapped(kind, lrows, rrows);
    std::vector<KeyRuns> probe(1), build(1);
    probe[0] = std::move(swapped ? *rr : *lr);
    build[0] = std::move(swapped ? *lr : *rr);
    const uint64_t np = swapped ? rrows : lrows, nb = swapped ? lrows : rrows;
    const uint8_t k = uint8_t(kind), sw = swapped ? 1 : 0;
    const uint64_t T = effective_worker_count(host_resources());

    // A narrow integer key is indexed by value.
    if (is_int_laned(build[0].kind)) {
        if (auto range = key_range_from_blocks(build[0])) {
            const __int128 d = __int128(range->second) - __int128(range->first);
            if (dense_span(d, nb) && nb > 0) {
                DenseKeyTable t;
                t.min = uint64_t(range->first);
                t.heads = join_fill_u32(uint64_t(d) + 1);
                t.next = join_fill_u32(nb);
                bool ok = join_dense_insert_pooled(build[0], range->first, t.heads, t.next);
                if (!ok) ok = join_dense_insert_serial(build[0], range->first, t.heads, t.next);
                if (ok) {
                    if (ctx.is_cancelled()) return Out(fail(EngineError::cancelled()));
                    const RunsProbeCtx<1> pc{probe, {}, &t, k, sw};
                    return fused_probe_gather_runs_dense(out_cols, np, ctx, pc, mem);
                }
                // Block metadata that does not bound its values: the partitioned path answers.
            }
        }
    }
    std::optional<Lists1> pooled = join_partition_pooled(build[0], T);
    Lists1 lists = pooled ? std::move(*pooled) : join_partition_serial(build[0]);
    if (ctx.is_cancelled()) return Out(fail(EngineError::cancelled()));
    std::vector<RunsPartTable<1>> tables = scoped_build_parts<1>(std::move(lists), T);
    if (ctx.is_cancelled()) return Out(fail(EngineError::cancelled()));
    const RunsProbeCtx<1> pc{probe, tables, nullptr, k, sw};
    return fused_probe_gather_runs_k1(out_cols, np, ctx, pc, mem);
}

template <int K>
Result<std::vector<CellRef>> join_runs(std::vector<KeyRuns> probe_runs, std::vector<KeyRuns> build_runs,
                                       uint64_t probe_rows, uint64_t build_rows, JoinKind kind, bool swapped,
                                       std::span<const GatherDescriptor> out_cols, QueryCtx& ctx, JoinMemory& mem) {
    const uint64_t T = effective_worker_count(host_resources());
    const size_t ncols = build_runs.size();
    if (ncols < 2 || probe_runs.size() != ncols || (K != 0 && ncols != size_t(K))) join_table_index_stop();
    std::vector<std::vector<RunsPartEntry<K>>> lists(JOIN_PARTITIONS);
    {
        std::vector<std::vector<uint64_t>> words(ncols);
        std::vector<std::vector<uint8_t>> valid(ncols);
        KeyDecodeScratch s;
        for (uint64_t w = 0; w < build_rows; w += RUNS_WINDOW_ROWS) {
            const uint64_t end = std::min(build_rows, w + RUNS_WINDOW_ROWS), n = end - w;
            for (size_t j = 0; j < ncols; ++j) {
                decode_key_rows(build_runs[j], w, end, s, words[j], valid[j]);
                if (words[j].size() < n || valid[j].size() < n) join_table_index_stop();
            }
            for (uint64_t i = 0; i < n; ++i) {
                bool usable = true;
                for (size_t j = 0; j < ncols && usable; ++j) usable = valid[j][i] & 1;
                if (!usable) continue;
                RunsPartEntry<K> e;
                e.row = uint32_t(w + i);
                if constexpr (K == 0) e.key.resize(ncols);
                for (size_t j = 0; j < ncols; ++j) e.key[j] = words[j][i];
                lists[join_partition_of(join_key_hash(e.key))].push_back(std::move(e));
            }
        }
    }
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    std::vector<RunsPartTable<K>> tables = scoped_build_parts<K>(std::move(lists), T);
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    const RunsProbeCtx<K> pc{probe_runs, tables, nullptr, uint8_t(kind), uint8_t(swapped ? 1 : 0)};
    return fused_probe_gather<RunsProbeCtx<K>, &runs_probe_chunk<K>>(out_cols, probe_rows, ctx, pc, mem);
}

template JoinIndices runs_probe_chunk<1>(const RunsProbeCtx<1>&, uint64_t, uint64_t);
#define DV_JOIN_RUNS_MEMBERS(K)                                                                                   \
    template JoinIndices runs_probe_chunk<K>(const RunsProbeCtx<K>&, uint64_t, uint64_t);                        \
    template Result<std::vector<CellRef>> join_runs<K>(std::vector<KeyRuns>, std::vector<KeyRuns>, uint64_t,     \
                                                       uint64_t, JoinKind, bool, std::span<const GatherDescriptor>, \
                                                       QueryCtx&, JoinMemory&);
DV_JOIN_RUNS_MEMBERS(2)
DV_JOIN_RUNS_MEMBERS(3)
DV_JOIN_RUNS_MEMBERS(4)
DV_JOIN_RUNS_MEMBERS(0)

}  // namespace dravik
