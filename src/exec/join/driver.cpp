// The hash-join entry and the in-memory join driver.
#include "exec/join/driver.h"
#include "exec/join/workers.h"

#include <algorithm>

#include "exec/join/keyruns.h"
#include "exec/join/keywords.h"
#include "exec/join/parallel_drivers.h"
#include "exec/join/runs_drivers.h"
#include "exec/join/semi.h"
#include "exec/join/text_flat.h"
#include "exec/join_schema.h"
#include "exec/keys.h"
#include "kernels/gather.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// Output bytes charged per gathered value; strings count their slot only.
constexpr uint64_t JOIN_OUTPUT_VALUE_BYTES = 8;
constexpr uint64_t BUILD_ROW_LIMIT = uint64_t(1) << 32;

// The position of each key's column among the side's names; a name that
// names no column (or a position past the columns) is a type mismatch.
Result<std::vector<uint64_t>> key_columns(const JoinSide& side, std::span<const NamePair> on, bool left) {
    std::span<const std::string> names = side.names;
    std::vector<uint64_t> out;
    out.reserve(on.size());
    for (const NamePair& p : on) {
        const std::string& want = left ? p.first : p.second;
        auto it = std::find(names.begin(), names.end(), want);
        if (it == names.end() || uint64_t(it - names.begin()) >= side.columns.size()) return fail(EngineError::type());
        out.push_back(uint64_t(it - names.begin()));
    }
    return out;
}

// Calls f(std::integral_constant<int, K>) for the key shape of k key columns.
template <class F>
decltype(auto) with_shape(size_t k, F&& f) {
    switch (key_shape(k)) {
        case 1: return f(std::integral_constant<int, 1>{});
        case 2: return f(std::integral_constant<int, 2>{});
        case 3: return f(std::integral_constant<int, 3>{});
        case 4: return f(std::integral_constant<int, 4>{});
        default: return f(std::integral_constant<int, 0>{});
    }
}

Kind checked_kind(const Cell* c) {
    const uint8_t b = c->kind;
    if (b > uint8_t(Kind::Table) && (b < uint8_t(Kind::Date) || b > uint8_t(Kind::Time))) stop("valid kind");
    return Kind(b);
}

// The dense membership route of a semi or anti join: one integer-like key of
// narrow range on the right. None when it does not apply, including when a
// block's metadata does not bound its values.
std::optional<KeptRows> dense_semi_anti(const KeyRuns* lr, const KeyRuns* rr, uint64_t right_rows, bool semi) {
    if (!lr || !rr || !is_int_laned(lr->kind) || rr->kind != lr->kind) return std::nullopt;
    auto range = key_range_from_blocks(*rr);
    if (!range) return std::nullopt;
    const __int128 d = __int128(range->second) - __int128(range->first);
    if (!dense_span(d, right_rows)) return std::nullopt;
    std::optional<KeyBitmap> bits = parallel_chunks(*rr, range->first, uint64_t(d));
    if (!bits) return std::nullopt;
    // Ranges of left leaves on the pool, each keeping its rows in order. A key
    // below the right side's smallest wraps to an offset past its largest,
    // whose bits are clear, so one unsigned test bounds the bitmap read.
    const std::vector<Leaf>& leaves = lr->leaves;
    const uint64_t span = uint64_t(bits->words.size()) * 64;
    const uint64_t base = uint64_t(bits->min);
    // The bitmap holds every right key, so its range bounds them: a left leaf
    // whose bounds miss it is decided unread.
    const KeyZoneFilter zone = key_zone_range(range->first, range->second);
    const bool skip = join_zone_skip_enabled();
    constexpr size_t LEAVES_PER_ITEM = 16;
    const size_t items = (leaves.size() + LEAVES_PER_ITEM - 1) / LEAVES_PER_ITEM;
    return kept_rows_on_pool(items, [&](size_t item) {
        KeyDecodeScratch s;
        std::vector<uint64_t> kept;
        const size_t end = std::min(leaves.size(), (item + 1) * LEAVES_PER_ITEM);
        const uint64_t first = leaves[item * LEAVES_PER_ITEM].offset;
        kept.reserve(leaves[end - 1].offset + leaves[end - 1].lanes - first);
        for (size_t li = item * LEAVES_PER_ITEM; li < end; ++li) {
            const Leaf& l = leaves[li];
            if (skip && zone.excludes(l)) {
                if (!semi)
                    for (uint64_t i = 0; i < l.lanes; ++i) kept.push_back(l.offset + i);
                continue;
            }
            decode_key_runs(s, lr->kind, l, l.lanes);
            const size_t at = kept.size();
            kept.resize(at + l.lanes);
            uint64_t* out = kept.data() + at;
            uint64_t n = 0;
            for (uint64_t i = 0; i < l.lanes; ++i) {
                const uint64_t w = s.words[i] - base;
                const uint64_t inside = uint64_t(w < span) & uint64_t(s.valid[i] != 0);
                const uint64_t at_bit = inside ? w : 0;
                const uint64_t found = inside & (bits->words[at_bit >> 6] >> (at_bit & 63));
                out[n] = l.offset + i;
                n += uint64_t((found & 1) == uint64_t(semi));
            }
            kept.resize(at + n);
        }
        return kept;
    });
}

template <class W>
Result<std::vector<uint64_t>> semi_anti_words(const std::vector<std::vector<W>>& lw, const std::vector<std::vector<W>>& rw,
                                              std::span<const uint8_t> lv, std::span<const uint8_t> rv, bool semi,
                                              bool parallel, QueryCtx& ctx) {
    const uint64_t threads = parallel ? join_worker_count() : 1;
    return with_shape(lw.size(), [&](auto K) {
        return join_semi_anti<W, decltype(K)::value>(lw.data(), lw.size(), rw.data(), rw.size(), lv, rv, semi,
                                                     parallel, ctx, threads);
    });
}

// The pairs of the serial kernels, or of the row-limited parallel drivers.
template <class W>
Result<JoinIndices> pairs_words(const std::vector<std::vector<W>>& lw, const std::vector<std::vector<W>>& rw,
                                std::span<const uint8_t> lv, std::span<const uint8_t> rv, uint8_t kind, bool parallel,
                                QueryCtx& ctx, JoinMemory& mem) {
    return with_shape(lw.size(), [&](auto K) {
        constexpr int k = decltype(K)::value;
        if (parallel) return join_pairs<W, k>(lw.data(), lw.size(), rw.data(), rw.size(), lv, rv, kind, ctx, mem);
        return join_serial<W, k>(lw.data(), lw.size(), rw.data(), rw.size(), lv, rv, kind, ctx, mem);
    });
}

template <class W>
Result<std::vector<CellRef>> fused_words(const std::vector<std::vector<W>>& lw, const std::vector<std::vector<W>>& rw,
                                         std::span<const uint8_t> lv, std::span<const uint8_t> rv, uint8_t kind,
                                         std::span<const GatherDescriptor> desc, QueryCtx& ctx, JoinMemory& mem) {
    return with_shape(lw.size(), [&](auto K) {
        return join_fused<W, decltype(K)::value>(lw.data(), lw.size(), rw.data(), rw.size(), lv, rv, kind, desc, ctx,
                                                 mem);
    });
}

// The key-runs route of two or more key pairs: none unless every pair has one
// kind and every key column has key runs.
std::optional<Result<std::vector<CellRef>>> runs_multi(const JoinSide& left, const JoinSide& right,
                                                       std::span<const uint64_t> lkeys, std::span<const uint64_t> rkeys,
                                                       JoinKind kind, std::span<const GatherDescriptor> desc,
                                                       QueryCtx& ctx, JoinMemory& mem) {
    for (size_t i = 0; i < lkeys.size(); ++i)
        if (checked_kind(left.columns[lkeys[i]].get()) != checked_kind(right.columns[rkeys[i]].get()))
            return std::nullopt;
    std::vector<KeyRuns> lr, rr;
    for (uint64_t c : lkeys) {
        std::optional<KeyRuns> r = collect_key_runs(left.columns[c].get());
        if (!r) return std::nullopt;
        lr.push_back(std::move(*r));
    }
    for (uint64_t c : rkeys) {
        std::optional<KeyRuns> r = collect_key_runs(right.columns[c].get());
        if (!r) return std::nullopt;
        rr.push_back(std::move(*r));
    }
    const uint64_t lrows = left.rows(), rrows = right.rows();
    const bool swapped = join_runs_swapped(kind, lrows, rrows);
    if (swapped) std::swap(lr, rr);
    const uint64_t np = swapped ? rrows : lrows, nb = swapped ? lrows : rrows;
    switch (key_shape(lkeys.size())) {
        case 2: return join_runs<2>(std::move(lr), std::move(rr), np, nb, kind, swapped, desc, ctx, mem);
        case 3: return join_runs<3>(std::move(lr), std::move(rr), np, nb, kind, swapped, desc, ctx, mem);
        case 4: return join_runs<4>(std::move(lr), std::move(rr), np, nb, kind, swapped, desc, ctx, mem);
        default: return join_runs<0>(std::move(lr), std::move(rr), np, nb, kind, swapped, desc, ctx, mem);
    }
}

// On the join's workers, or on the calling thread when the rows fit one
// gather range: the columns' preparing alone would then be spread, and for
// few rows waking the workers costs more than it saves.
Result<std::vector<CellRef>> gather_output(std::span<const GatherDescriptor> desc, std::span<const uint64_t> probe,
                                           std::span<const OptIndex> build, JoinMemory& mem) {
    if (!mem.charge(uint64_t(probe.size()) * JOIN_OUTPUT_VALUE_BYTES * std::max<uint64_t>(desc.size(), 1)))
        return fail(EngineError::memory());
    const uint64_t workers = std::max(probe.size(), build.size()) <= GATHER_CHUNK_ROWS ? 1 : join_worker_count();
    return DV_TRY_K(gather_columns(desc, probe, build, workers));
}

}  // namespace

uint64_t join_memory_estimate(uint64_t left_rows, uint64_t right_rows, uint64_t key_pairs) {
    return 16 * left_rows + 48 * right_rows + 24 * key_pairs * (left_rows + right_rows);
}

Result<JoinOutput> join_in_memory(JoinSide left, JoinSide right, std::span<const NamePair> on, JoinKind kind,
                                  std::optional<uint64_t> row_limit, QueryCtx& ctx, JoinMemory& mem) {
    const std::vector<uint64_t> lkeys = DV_TRY(key_columns(left, on, true));
    const std::vector<uint64_t> rkeys = DV_TRY(key_columns(right, on, false));
    const uint64_t lrows = left.rows(), rrows = right.rows();
    // Build rows are 32-bit row numbers: a larger build side cannot be joined.
    if (rrows >= BUILD_ROW_LIMIT) return fail(EngineError::memory());
    const bool large = lrows + rrows >= JOIN_PARALLEL_MIN_ROWS;
    const bool parallel = large && join_worker_count() > 1;

    if (kind == JoinKind::Semi || kind == JoinKind::Anti) {
        const bool semi = kind == JoinKind::Semi;
        std::vector<GatherDescriptor> desc;
        for (const CellRef& c : left.columns) desc.push_back({GatherSide::Plain, c});
        std::optional<KeptRows> dense;
        if (on.size() == 1) {
            const CellRef &lk = left.columns[lkeys[0]], &rk = right.columns[rkeys[0]];
            // Both key columns' runs, collected once for the routes below.
            std::optional<KeyRuns> lr, rr;
            if (checked_kind(lk.get()) == checked_kind(rk.get())) {
                lr = collect_key_runs(lk.get());
                if (lr) rr = collect_key_runs(rk.get());
            }
            const KeyRuns* lp = lr && rr ? &*lr : nullptr;
            const KeyRuns* rp = lr && rr ? &*rr : nullptr;
            dense = dense_semi_anti(lp, rp, rk->lanes, semi);
            // A small right side: one flat table probed by ranges of left rows
            // on the pool; a larger one the partition tables, built and probed
            // on the pool.
            if (!dense && large) dense = join_flat_semi_anti(lk, rk, semi, lp, rp);
            if (!dense && large && lp) dense = join_runs_semi_anti(*lp, *rp, semi);
        }
        // The rows kept: the pooled routes' own list, else the key words' kernels'.
        std::vector<uint64_t> kept_words;
        std::span<const uint64_t> kept;
        if (dense) {
            kept = *dense;
        } else {
            std::optional<KeyWords64> lw = key_words_u64(left.columns, lkeys);
            std::optional<KeyWords64> rw = lw ? key_words_u64(right.columns, rkeys) : std::nullopt;
            if (lw && rw) {
                kept_words =
                    DV_TRY(semi_anti_words<uint64_t>(lw->cols, rw->cols, lw->valid, rw->valid, semi, parallel, ctx));
            } else {
                reset_vm_scratch();
                KeyWords128 r128 = key_words_u128_semi(right.columns, rkeys);
                KeyWords128 l128 = key_words_u128_semi(left.columns, lkeys, true);
                std::vector<uint8_t> lv = key_words_u128_valid(l128, lrows), rv = key_words_u128_valid(r128, rrows);
                kept_words = DV_TRY(semi_anti_words<u128>(l128, r128, lv, rv, semi, parallel, ctx));
            }
            kept = kept_words;
        }
        if (row_limit && kept.size() > *row_limit) kept = kept.first(*row_limit);
        if (dense && ctx.is_cancelled()) return fail(EngineError::cancelled());
        ctx.add_rows(kept.size());
        if (!mem.charge(kept.size() * 8)) return fail(EngineError::memory());
        JoinOutput out;
        out.columns = DV_TRY(gather_output(desc, kept, {}, mem));
        out.names.assign(left.names.begin(), left.names.end());
        return out;
    }

    // Inner and Left.
    const std::vector<std::string> lnames(left.names.begin(), left.names.end());
    const std::vector<std::string> rnames(right.names.begin(), right.names.end());
    const std::vector<CellRef> lcols(left.columns.begin(), left.columns.end());
    const std::vector<CellRef> rcols(right.columns.begin(), right.columns.end());
    const std::vector<NamePair> pairs(on.begin(), on.end());
    const KeySet right_keys = join_right_key_set(pairs);
    Schema schema = DV_TRY_K(join_output_schema(schema_of_columns(lnames, lcols), schema_of_columns(rnames, rcols),
                                                right_keys));
    std::vector<GatherDescriptor> desc;
    for (const CellRef& c : left.columns) desc.push_back({GatherSide::Plain, c});
    const size_t nright = std::min(right.names.size(), right.columns.size());
    for (size_t i = 0; i < nright; ++i)
        if (!right_keys.contains(right.names[i])) desc.push_back({GatherSide::Optional, right.columns[i]});

    const uint8_t k = uint8_t(kind);
    auto named = [&](std::vector<CellRef> cols) {
        JoinOutput out;
        out.columns = std::move(cols);
        for (const SchemaEntry& e : schema.entries) out.names.push_back(e.name);
        return out;
    };
    // Large inputs without a limit take the range-by-range drivers at any
    // worker count (on the calling thread with one): their output shares the
    // input blocks whose rows pass through, where the pairs route gathers them.
    // Key runs where every key column has them.
    if (large && !row_limit) {
        if (on.size() == 1 && join_flat_route_enabled()) {
            if (auto text = join_text_flat(left.columns[lkeys[0]], right.columns[rkeys[0]], kind, desc, ctx, mem))
                return named(DV_TRY(std::move(*text)));
        }
        std::optional<Result<std::vector<CellRef>>> runs =
            on.size() == 1 ? join_runs_k1(left.columns[lkeys[0]], right.columns[rkeys[0]], kind, desc, ctx, mem)
                           : runs_multi(left, right, lkeys, rkeys, kind, desc, ctx, mem);
        if (runs) return named(DV_TRY(std::move(*runs)));
    }
    // Key words: the left side probes, the right side is built.
    JoinIndices pairs_out;
    std::optional<KeyWords64> lw = key_words_u64(left.columns, lkeys);
    std::optional<KeyWords64> rw = lw ? key_words_u64(right.columns, rkeys) : std::nullopt;
    if (lw && rw) {
        if (large && !row_limit)
            return named(DV_TRY(fused_words<uint64_t>(lw->cols, rw->cols, lw->valid, rw->valid, k, desc, ctx, mem)));
        pairs_out = DV_TRY(pairs_words<uint64_t>(lw->cols, rw->cols, lw->valid, rw->valid, k, parallel, ctx, mem));
    } else {
        lw.reset(), rw.reset();
        reset_vm_scratch();
        KeyWords128 r128 = key_words_u128(right.columns, rkeys);
        KeyWords128 l128 = key_words_u128(left.columns, lkeys, true);
        std::vector<uint8_t> lv = key_words_u128_valid(l128, lrows), rv = key_words_u128_valid(r128, rrows);
        if (large && !row_limit) return named(DV_TRY(fused_words<u128>(l128, r128, lv, rv, k, desc, ctx, mem)));
        pairs_out = DV_TRY(pairs_words<u128>(l128, r128, lv, rv, k, parallel, ctx, mem));
    }
    if (row_limit && pairs_out.size() > *row_limit) {
        pairs_out.probe.resize(*row_limit);
        pairs_out.build.resize(*row_limit);
    }
    return named(DV_TRY(gather_output(desc, pairs_out.probe, pairs_out.build, mem)));
}

Result<JoinOutput> hash_join(JoinSide left, JoinSide right, std::span<const NamePair> on, JoinKind kind,
                             std::optional<uint64_t> row_limit, QueryCtx& ctx) {
    // A join needs keys, and each key pair one kind on both sides (a plan from
    // the wire form reaches here unchecked).
    if (on.empty()) return fail(EngineError::type());
    {
        const std::vector<uint64_t> lk = DV_TRY(key_columns(left, on, true));
        const std::vector<uint64_t> rk = DV_TRY(key_columns(right, on, false));
        for (size_t i = 0; i < lk.size(); ++i) {
            if (left.columns[lk[i]]->kind != right.columns[rk[i]]->kind) return fail(EngineError::type());
        }
    }
    HostResources& host = host_resources();
    JoinMemory mem(host_memory_budget(host));
    const uint64_t estimate = join_memory_estimate(left.rows(), right.rows(), on.size());
    uint64_t budget = ctx.memory_budget.load(std::memory_order_relaxed);
    if (budget == 0) budget = host_memory_budget(host);
    if (estimate <= budget) return join_in_memory(left, right, on, kind, row_limit, ctx, mem);
    return grace_join(left, right, on, kind, ctx, mem, native_spill_io());
}

}  // namespace dravik
