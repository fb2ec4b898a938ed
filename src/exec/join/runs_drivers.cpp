// The key-runs join drivers, their probe kernels and the pooled partitioning.
#include "exec/join/runs_drivers.h"
#include "exec/join/workers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <numeric>

#include <immintrin.h>

#include "blocks/layout.h"
#include "exec/join/text_flat.h"
#include "exec/parallel.h"
#include "pool/pool.h"
#include "runtime/host.h"
#include "runtime/stop.h"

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

// Validity bytes of a leaf whose every key is usable.
constexpr std::array<uint8_t, BLOCK_LANES> ALL_USABLE = [] {
    std::array<uint8_t, BLOCK_LANES> a{};
    a.fill(1);
    return a;
}();

// The key words of a leaf that holds them as they are: a null-free Plain block
// of an Int-laned or Float column, whose 8-byte lanes are the words its
// decode would copy out. Null otherwise.
const uint64_t* words_in_place(Kind kind, const Leaf& l) {
    if (l.tag != LeafTag::Cell || !(is_int_laned(kind) || kind == Kind::Float)) return nullptr;
    return reinterpret_cast<const uint64_t*>(plain_words_in_place(l.cell(), l.lanes));
}

// Calls f(r0, n, words, valid) over consecutive windows of rows [start, end)
// of the first ncols key columns: words[j] and valid[j] point at column j's
// words and validity bytes of rows r0..r0+n-1. No window crosses a leaf of
// any column, so every touched leaf is read in place or decoded whole once.
template <class F>
void for_each_key_window(std::span<const KeyRuns> runs, size_t ncols, uint64_t start, uint64_t end, F&& f) {
    if (runs.size() < ncols) join_table_index_stop();
    std::vector<KeyDecodeScratch> s(ncols);
    std::vector<size_t> leaf(ncols), decoded(ncols, SIZE_MAX);
    std::vector<const uint64_t*> w(ncols), base_w(ncols);
    std::vector<const uint8_t*> v(ncols), base_v(ncols);
    for (size_t j = 0; j < ncols; ++j) leaf[j] = first_leaf_after(runs[j], start);
    for (uint64_t r = start; r < end;) {
        uint64_t stop = end;
        for (size_t j = 0; j < ncols; ++j) {
            const std::vector<Leaf>& leaves = runs[j].leaves;
            size_t& li = leaf[j];
            while (li < leaves.size() && leaves[li].offset + leaves[li].lanes <= r) ++li;
            if (li >= leaves.size() || leaves[li].offset > r) [[unlikely]]
                join_table_index_stop();
            const Leaf& l = leaves[li];
            if (decoded[j] != li) {
                if (const uint64_t* p = words_in_place(runs[j].kind, l)) {
                    base_w[j] = p;
                    base_v[j] = ALL_USABLE.data();
                } else {
                    decode_key_runs(s[j], runs[j].kind, l, l.lanes);
                    if (s[j].words.size() < l.lanes || s[j].valid.size() < l.lanes) [[unlikely]]
                        join_table_index_stop();
                    base_w[j] = s[j].words.data();
                    base_v[j] = s[j].valid.data();
                }
                decoded[j] = li;
            }
            stop = std::min(stop, l.offset + l.lanes);
            w[j] = base_w[j] + (r - l.offset);
            v[j] = base_v[j] + (r - l.offset);
        }
        f(r, stop - r, w.data(), v.data());
        r = stop;
    }
}

// Calls f(r0, n, words, usable) over windows of rows [start, end) holding
// each probe row's one key word: the key column's, or with a packing the
// packed word of the two key columns (not usable outside the packing).
template <int K, class F>
void for_each_probe_word_window(const RunsProbeCtx<K>& c, uint64_t start, uint64_t end, F&& f) {
    if (!c.packing) {
        for_each_key_window(c.key_runs, 1, start, end,
                            [&](uint64_t r0, uint64_t n, const uint64_t* const* w, const uint8_t* const* v) {
                                f(r0, n, w[0], v[0]);
                            });
        return;
    }
    const KeyPacking pk = *c.packing;
    std::vector<uint64_t> packed;
    std::vector<uint8_t> usable;
    for_each_key_window(c.key_runs, 2, start, end,
                        [&](uint64_t r0, uint64_t n, const uint64_t* const* w, const uint8_t* const* v) {
                            packed.resize(n), usable.resize(n);
                            const uint64_t *w0 = w[0], *w1 = w[1];
                            const uint8_t *v0 = v[0], *v1 = v[1];
                            // Restrict: the byte stores would otherwise reload the packing per row.
                            uint64_t* __restrict po = packed.data();
                            uint8_t* __restrict uo = usable.data();
                            for (uint64_t i = 0; i < n; ++i) {
                                uint64_t p;
                                const bool inside = pk.pack(w0[i], w1[i], p);
                                po[i] = p;
                                uo[i] = uint8_t(inside) & v0[i] & v1[i] & 1;
                            }
                            f(r0, n, packed.data(), usable.data());
                        });
}

std::atomic<bool> g_zone_skip{true};

// The positions among rows [0, n) of a window whose key may be held by a
// flat table's key filter (of word h >> fs for a key's hash h) and is
// usable, listed without a branch into cd; their count. One body, compiled
// for the baseline and with the BMI2 shifts, where a shift by a register is
// one instruction instead of three.
template <bool AllUsable>
[[gnu::always_inline]] inline uint64_t flat_candidates_body(const uint64_t* __restrict w, const uint8_t* __restrict ok,
                                                            uint64_t i0, uint64_t n, const uint64_t* __restrict filter,
                                                            unsigned fs, uint32_t* __restrict cd, uint64_t k) {
    for (uint64_t i = i0; i < n; ++i) {
        const uint64_t h = FlatKeyTable::hash(w[i]);
        cd[k] = uint32_t(i);
        uint64_t pass = key_filter_pass(filter, fs, h);
        if constexpr (!AllUsable) pass &= ok[i] & 1;
        k += pass;
    }
    return k;
}

uint64_t flat_candidates_base(const uint64_t* w, const uint8_t* ok, uint64_t n, const uint64_t* filter, unsigned fs,
                              uint32_t* cd, bool all_usable) {
    return all_usable ? flat_candidates_body<true>(w, ok, 0, n, filter, fs, cd, 0)
                      : flat_candidates_body<false>(w, ok, 0, n, filter, fs, cd, 0);
}

[[gnu::target("bmi2")]] uint64_t flat_candidates_bmi2(const uint64_t* w, const uint8_t* ok, uint64_t n,
                                                       const uint64_t* filter, unsigned fs, uint32_t* cd,
                                                       bool all_usable) {
    return all_usable ? flat_candidates_body<true>(w, ok, 0, n, filter, fs, cd, 0)
                      : flat_candidates_body<false>(w, ok, 0, n, filter, fs, cd, 0);
}

// The intrinsics' undefined pass-through operands read as uninitialised to GCC 12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Eight rows a step: the eight hashes in one register, their filter words
// gathered at once, and the passing rows' positions compressed into cd.
// Rows past the last whole step take the scalar body. cd holds n entries:
// a step stores eight from k <= i, so none past n.
template <bool AllUsable>
[[gnu::target(DV_AVX512_TARGET), gnu::always_inline]] inline uint64_t flat_candidates_avx512_body(
    const uint64_t* __restrict w, const uint8_t* __restrict ok, uint64_t n, const uint64_t* __restrict filter,
    unsigned fs, uint32_t* __restrict cd) {
    const __m512i mul = _mm512_set1_epi64(int64_t(FlatKeyTable::HASH_MUL));
    const __m512i one = _mm512_set1_epi64(1), low6 = _mm512_set1_epi64(63);
    const __m128i word_shift = _mm_cvtsi32_si128(int(fs));
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    uint64_t k = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512i x = _mm512_loadu_si512(w + i);
        const __m512i h = _mm512_mullo_epi64(_mm512_xor_si512(x, _mm512_srli_epi64(x, 32)), mul);
        const __m512i b0 = _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(h, 29), low6));
        const __m512i b1 = _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(h, 35), low6));
        const __m512i b2 = _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(h, 41), low6));
        const __m512i need = _mm512_ternarylogic_epi64(b0, b1, b2, 0xFE);
        const __m512i words = _mm512_i64gather_epi64(_mm512_srl_epi64(h, word_shift), filter, 8);
        __mmask8 m = _mm512_cmpeq_epi64_mask(_mm512_and_si512(words, need), need);
        if constexpr (!AllUsable)
            m &= __mmask8(_mm_test_epi8_mask(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ok + i)),
                                              _mm_set1_epi8(1)));
        const __m256i at = _mm256_add_epi32(iota, _mm256_set1_epi32(int(i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cd + k), _mm256_maskz_compress_epi32(m, at));
        k += uint64_t(__builtin_popcount(unsigned(m)));
    }
    return flat_candidates_body<AllUsable>(w, ok, i, n, filter, fs, cd, k);
}

[[gnu::target(DV_AVX512_TARGET)]] uint64_t flat_candidates_avx512(const uint64_t* w, const uint8_t* ok, uint64_t n,
                                                                   const uint64_t* filter, unsigned fs, uint32_t* cd,
                                                                   bool all_usable) {
    return all_usable ? flat_candidates_avx512_body<true>(w, ok, n, filter, fs, cd)
                      : flat_candidates_avx512_body<false>(w, ok, n, filter, fs, cd);
}
#pragma GCC diagnostic pop

// The candidates of one window of n <= 2048 rows (usable where ok[i] & 1)
// against the flat table's filter, into cd. The AVX-512 copy runs by
// `wide_isa()`; else the BMI2 copy runs with the AVX2 copies (so the
// baseline test switch reaches it) on processors that have BMI2.
uint64_t flat_candidates(const FlatKeyTable& t, const uint64_t* w, const uint8_t* ok, uint64_t n, uint32_t* cd) {
    static const bool bmi2 = __builtin_cpu_supports("bmi2");
    if (n > BLOCK_LANES) [[unlikely]]
        join_table_index_stop();
    check_hash_filter(t.filter, t.filter_shift);
    const bool all = ok == ALL_USABLE.data();
    const Isa isa = wide_isa();
    if (isa == Isa::Avx512) return flat_candidates_avx512(w, ok, n, t.filter.data(), t.filter_shift, cd, all);
    if (bmi2 && isa != Isa::Base) return flat_candidates_bmi2(w, ok, n, t.filter.data(), t.filter_shift, cd, all);
    return flat_candidates_base(w, ok, n, t.filter.data(), t.filter_shift, cd, all);
}

// How many leaves ahead a walk over the key leaves' zone maps asks for their headers.
constexpr size_t LEAF_HEADERS_AHEAD = 16;
// Leaves one pool item of the zone listing reads.
constexpr size_t ZONE_LIST_LEAVES = 1024;

// As for_each_probe_word_window, except that the leaves the context's zone
// filter rules out go to skip(r0, n) undecoded, one call per run of them.
template <int K, class F, class Skip>
void for_each_zoned_probe_window(const RunsProbeCtx<K>& c, uint64_t start, uint64_t end, F&& f, Skip&& skip) {
    if (!c.zone || c.packing || c.key_runs.empty() || !g_zone_skip.load(std::memory_order_relaxed)) {
        for_each_probe_word_window(c, start, end, f);
        return;
    }
    const std::vector<Leaf>& leaves = c.key_runs[0].leaves;
    auto flush = [&](uint64_t a, uint64_t b, bool ruled_out) {
        if (a >= b) return;
        if (ruled_out) skip(a, b - a);
        else for_each_probe_word_window(c, a, b, f);
    };
    uint64_t from = start;
    if (c.zone_leaves) {
        // The listed leaves alone: each run of neighbouring ones is probed,
        // the rows between runs are ruled out.
        const std::vector<uint32_t>& kept = *c.zone_leaves;
        auto it = std::partition_point(kept.begin(), kept.end(), [&](uint32_t li) {
            return leaves[li].offset + leaves[li].lanes <= start;
        });
        while (it != kept.end() && leaves[*it].offset < end) {
            auto last = it;
            while (last + 1 != kept.end() && *(last + 1) == *last + 1 && leaves[*(last + 1)].offset < end) ++last;
            const uint64_t a = std::max(leaves[*it].offset, start);
            const uint64_t b = std::min(leaves[*last].offset + leaves[*last].lanes, end);
            flush(from, a, true);
            flush(a, b, false);
            from = b;
            it = last + 1;
        }
        flush(from, end, true);
        return;
    }
    bool ruled_out = false;
    for (size_t li = first_leaf_after(c.key_runs[0], start); li < leaves.size() && leaves[li].offset < end; ++li) {
        if (li + LEAF_HEADERS_AHEAD < leaves.size() && leaves[li + LEAF_HEADERS_AHEAD].tag == LeafTag::Cell)
            __builtin_prefetch(leaves[li + LEAF_HEADERS_AHEAD].cell());
        const Leaf& l = leaves[li];
        const uint64_t a = std::max(l.offset, start);
        const bool out = c.zone->excludes(l);
        if (out != ruled_out) {
            flush(from, a, ruled_out);
            from = a;
            ruled_out = out;
        }
    }
    flush(from, end, ruled_out);
}

}  // namespace

uint64_t fused_work_rows(const RunsProbeCtx<1>& c, uint64_t n) {
    if (c.kind != uint8_t(JoinKind::Inner) || !c.zone || c.packing || c.key_runs.empty() ||
        !g_zone_skip.load(std::memory_order_relaxed))
        return n;
    uint64_t rows = 0;
    const std::vector<Leaf>& leaves = c.key_runs[0].leaves;
    if (c.zone_leaves) {
        for (uint32_t li : *c.zone_leaves) {
            rows += leaves[li].lanes;
            if (rows > FUSED_SERIAL_ROWS) break;
        }
        return std::min(rows, n);
    }
    for (size_t i = 0; i < leaves.size(); ++i) {
        // The zone maps lie in the blocks' headers, asked for a few leaves ahead.
        if (i + LEAF_HEADERS_AHEAD < leaves.size() && leaves[i + LEAF_HEADERS_AHEAD].tag == LeafTag::Cell)
            __builtin_prefetch(leaves[i + LEAF_HEADERS_AHEAD].cell());
        if (!c.zone->excludes(leaves[i])) rows += leaves[i].lanes;
        // Past the serial bound the answer is known: the walk stops there.
        if (rows > FUSED_SERIAL_ROWS) break;
    }
    return std::min(rows, n);
}

std::optional<std::vector<uint32_t>> zone_kept_leaves(const KeyRuns& runs, const KeyZoneFilter& zone,
                                                      uint64_t workers) {
    const std::vector<Leaf>& leaves = runs.leaves;
    if (!g_zone_skip.load(std::memory_order_relaxed) || leaves.size() > UINT32_MAX) return std::nullopt;
    const uint64_t items = (leaves.size() + ZONE_LIST_LEAVES - 1) / ZONE_LIST_LEAVES;
    std::vector<std::vector<uint32_t>> parts = claimed_map(items, workers, [&](uint64_t item) {
        std::vector<uint32_t> kept;
        const size_t a = item * ZONE_LIST_LEAVES, b = std::min<size_t>(leaves.size(), a + ZONE_LIST_LEAVES);
        for (size_t i = a; i < b; ++i) {
            // The zone maps lie in the blocks' headers, asked for a few leaves ahead.
            if (i + LEAF_HEADERS_AHEAD < b && leaves[i + LEAF_HEADERS_AHEAD].tag == LeafTag::Cell)
                __builtin_prefetch(leaves[i + LEAF_HEADERS_AHEAD].cell());
            if (!zone.excludes(leaves[i])) kept.push_back(uint32_t(i));
        }
        return kept;
    });
    if (parts.size() == 1) return std::move(parts[0]);
    return join_task_results(std::move(parts));
}

bool join_zone_skip_enabled() { return g_zone_skip.load(std::memory_order_relaxed); }
void set_join_zone_skip(bool on) { g_zone_skip.store(on, std::memory_order_relaxed); }

std::optional<KeyZoneFilter> flat_zone_filter(const FlatKeyTable& t, Kind kind) {
    if (!is_int_laned(kind) || t.rows.size() > 4 * ZONE_FILTER_KEYS) return std::nullopt;
    std::vector<int64_t> keys;
    keys.reserve(t.rows.size());
    for (const FlatKeyTable::Slot& s : t.slots)
        if (s.head != CHAIN_END) keys.push_back(int64_t(s.key));
    return key_zone_filter(std::move(keys));
}

template <int K>
JoinIndices runs_probe_chunk(const RunsProbeCtx<K>& c, uint64_t start, uint64_t end) {
    using Tuple = KeyTuple<uint64_t, K>;
    JoinIndices out;
    out.probe.reserve(end - start), out.build.reserve(end - start);
    const bool swapped = c.swapped & 1;
    const bool left = c.kind == 1;
    const size_t ncols = K == 0 ? c.key_runs.size() : size_t(K);
    struct Entry {
        Tuple key;
        uint64_t h;
        const RunsPartTable<K>* t;
    };
    std::vector<Entry> batch(std::min<uint64_t>(PROBE_BATCH_ROWS, std::max<uint64_t>(end - start, 1)));
    // Tables past the first-level cache have each row's slot prefetched a few
    // rows ahead; smaller ones stay cached, where the prefetch only costs.
    uint64_t table_bytes = 0;
    for (const RunsPartTable<K>& t : c.tables) table_bytes += t.slots.size() * 8 + t.keys.size() * sizeof(Tuple);
    const bool prefetch = table_bytes > PROBE_PREFETCH_MIN_BYTES;
    // The probe pass over a filled batch of m rows from p0 (t null for an
    // unusable row).
    auto probe_batch = [&](uint64_t p0, uint64_t m) {
        const Entry* const b = batch.data();
        for (uint64_t i = 0; i < m; ++i) {
            if (prefetch && i + PROBE_PREFETCH_ROWS < m) {
                const Entry& a = b[i + PROBE_PREFETCH_ROWS];
                if (a.t) __builtin_prefetch(a.t->slots.data() + (a.h & a.t->mask));
            }
            const Entry& e = b[i];
            const uint32_t hit = e.t ? e.t->find(e.key, e.h) : CHAIN_END;
            if (hit == CHAIN_END) {
                if (left) out.emit_absent(p0 + i);
                continue;
            }
            emit_chain<K>(out, *e.t, hit, p0 + i, swapped);
        }
    };
    auto fill = [&](Entry& e, bool usable) {
        e.t = nullptr;
        if (!usable) return;
        e.h = join_key_hash(e.key);
        const uint64_t part = join_partition_of(e.h);
        if (part >= c.tables.size()) [[unlikely]]
            join_table_index_stop();
        e.t = &c.tables[part];
    };
    if constexpr (K == 1) {
        auto window = [&](uint64_t r0, uint64_t n, const uint64_t* w, const uint8_t* ok) {
            for (uint64_t l0 = 0; l0 < n; l0 += PROBE_BATCH_ROWS) {
                const uint64_t m = std::min(n - l0, PROBE_BATCH_ROWS);
                for (uint64_t i = 0; i < m; ++i) {
                    batch[i].key[0] = w[l0 + i];
                    fill(batch[i], ok[l0 + i] & 1);
                }
                probe_batch(r0 + l0, m);
            }
        };
        for_each_zoned_probe_window(c, start, end, window, [&](uint64_t r0, uint64_t n) {
            if (left) out.emit_absent_run(r0, n);
        });
    } else {
        if (c.key_runs.size() < ncols) join_table_index_stop();
        for_each_key_window(c.key_runs, ncols, start, end,
                            [&](uint64_t r0, uint64_t n, const uint64_t* const* w, const uint8_t* const* v) {
                                for (uint64_t l0 = 0; l0 < n; l0 += PROBE_BATCH_ROWS) {
                                    const uint64_t m = std::min(n - l0, PROBE_BATCH_ROWS);
                                    for (uint64_t i = 0; i < m; ++i) {
                                        Entry& e = batch[i];
                                        const uint64_t l = l0 + i;
                                        bool usable = true;
                                        for (size_t j = 0; j < ncols; ++j) usable &= v[j][l] & 1;
                                        if constexpr (K == 0) e.key.resize(ncols);
                                        for (size_t j = 0; j < ncols; ++j) e.key[j] = w[j][l];
                                        fill(e, usable);
                                    }
                                    probe_batch(r0 + l0, m);
                                }
                            });
    }
    return out;
}

namespace {

// Heads tables of more entries than this (past the first-level cache) are
// prefetched a few rows ahead: the probe columns streaming through evict
// even a table the second level would hold.
constexpr uint64_t DENSE_PREFETCH_HEADS = uint64_t(1) << 13;

// One window of n probe rows from r0 against a dense table in which every key
// has one row. key_at(i, d) gives row i's offset d into the heads and whether
// the row's key is usable. Each row's head is read and its pair staged without
// a branch on the match; the window's pairs are appended at once (an inner
// join keeps the matched rows only, a left join every row, absent where
// nothing matched).
template <bool Prefetch, class KeyAt>
void dense_distinct_window(JoinIndices& out, const uint32_t* heads, uint64_t nheads, uint64_t r0, uint64_t n,
                           KeyAt&& key_at, bool left, bool swapped) {
    uint64_t first[BLOCK_LANES];
    OptIndex second[BLOCK_LANES];
    if (n > BLOCK_LANES) [[unlikely]]
        join_table_index_stop();
    uint64_t k = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if constexpr (Prefetch) {
            uint64_t d;
            if (i + PROBE_PREFETCH_ROWS < n && key_at(i + PROBE_PREFETCH_ROWS, d)) __builtin_prefetch(heads + d);
        }
        uint64_t d;
        const uint64_t usable = uint64_t(key_at(i, d) && d < nheads);
        // An unusable row reads head 0 and is then made CHAIN_END.
        const uint64_t e = uint64_t(heads[d & (0 - usable)]) | (uint64_t(CHAIN_END) & (usable - 1));
        const uint64_t hit = uint64_t(e != CHAIN_END);
        first[k] = r0 + i;
        second[k] = OptIndex{hit, e & (0 - hit)};
        k += hit | uint64_t(left);
    }
    if (swapped) {
        // Only an inner join swaps: every staged pair matched.
        for (uint64_t j = 0; j < k; ++j) out.emit(second[j].row, first[j]);
        return;
    }
    out.probe.insert(out.probe.end(), first, first + k);
    out.build.insert(out.build.end(), second, second + k);
}

}  // namespace

JoinIndices runs_dense_probe_chunk(const RunsProbeCtx<1>& c, uint64_t start, uint64_t end) {
    JoinIndices out;
    out.probe.reserve(end - start), out.build.reserve(end - start);
    if (!c.dense_table) join_table_index_stop();
    const DenseKeyTable& t = *c.dense_table;
    const bool swapped = c.swapped & 1;
    const bool left = c.kind == 1;
    // The swapped windows emit every staged pair as a match: inner joins only.
    DV_ASSERT_MSG(!(left && swapped), "only an inner join swaps its sides");
    const uint64_t min = t.min;
    const int64_t smin = int64_t(t.min);
    const uint32_t* heads = t.heads.data();
    const uint64_t nheads = t.heads.size();
    auto absent = [&](uint64_t r0, uint64_t n) {
        if (left) out.emit_absent_run(r0, n);
    };
    if (t.distinct && nheads > 0) {
        auto windows = [&](auto prefetch) {
            constexpr bool P = decltype(prefetch)::value;
            if (c.packing) {
                const KeyPacking pk = *c.packing;
                for_each_key_window(c.key_runs, 2, start, end,
                                    [&](uint64_t r0, uint64_t n, const uint64_t* const* w, const uint8_t* const* v) {
                                        const uint64_t *w0 = w[0], *w1 = w[1];
                                        const uint8_t *v0 = v[0], *v1 = v[1];
                                        auto key_at = [&](uint64_t i, uint64_t& d) {
                                            uint64_t p;
                                            const bool inside = pk.pack(w0[i], w1[i], p) && int64_t(p) >= smin;
                                            d = p - min;
                                            return bool(uint8_t(inside) & v0[i] & v1[i] & 1);
                                        };
                                        dense_distinct_window<P>(out, heads, nheads, r0, n, key_at, left, swapped);
                                    });
                return;
            }
            auto window = [&](uint64_t r0, uint64_t n, const uint64_t* w, const uint8_t* ok) {
                // Signed: a key at or above min has its offset as the wrapped difference.
                auto key_at = [&](uint64_t i, uint64_t& d) {
                    d = w[i] - min;
                    return bool(uint8_t(int64_t(w[i]) >= smin) & ok[i] & 1);
                };
                dense_distinct_window<P>(out, heads, nheads, r0, n, key_at, left, swapped);
            };
            for_each_zoned_probe_window(c, start, end, window, absent);
        };
        if (nheads > DENSE_PREFETCH_HEADS) windows(std::true_type{});
        else windows(std::false_type{});
        return out;
    }
    auto window = [&](uint64_t r0, uint64_t n, const uint64_t* w, const uint8_t* ok) {
        for (uint64_t i = 0; i < n; ++i) {
            if (i + PROBE_PREFETCH_ROWS < n) {
                const uint64_t d = w[i + PROBE_PREFETCH_ROWS] - min;
                if (d < nheads) __builtin_prefetch(heads + d);
            }
            // Signed: a key at or above min has its offset as the wrapped difference.
            const uint64_t d = w[i] - min;
            uint32_t e = CHAIN_END;
            if ((ok[i] & 1) && int64_t(w[i]) >= smin && d < nheads) e = heads[d];
            const uint64_t r = r0 + i;
            if (e == CHAIN_END) {
                if (left) out.emit_absent(r);
                continue;
            }
            for (; e != CHAIN_END; e = t.next.at(e)) emit_match(out, r, e, swapped);
        }
    };
    for_each_zoned_probe_window(c, start, end, window, absent);
    return out;
}

// The table slot of each candidate of a window in turn, the slot of the
// candidate PROBE_PREFETCH_ROWS ahead asked for first when the table is
// past the first-level cache.
struct FlatSlots {
    const FlatKeyTable& t;
    const uint64_t* w;
    const uint32_t* cand;
    uint64_t k;
    bool fetch;
    const FlatKeyTable::Slot& operator()(uint64_t j) const {
        if (fetch && j + PROBE_PREFETCH_ROWS < k) t.prefetch(w[cand[j + PROBE_PREFETCH_ROWS]]);
        const uint64_t key = w[cand[j]];
        return t.find_slot(key, FlatKeyTable::hash(key));
    }
};

JoinIndices runs_flat_probe_chunk(const RunsProbeCtx<1>& c, uint64_t start, uint64_t end) {
    JoinIndices out;
    if (!c.flat) join_table_index_stop();
    const FlatKeyTable& t = *c.flat;
    const bool swapped = c.swapped & 1;
    const bool left = c.kind == 1;
    DV_ASSERT_MSG(!(left && swapped), "only an inner join swaps its sides");
    // A left join emits every row; an inner join's pairs grow with its matches.
    if (left) out.probe.reserve(end - start), out.build.reserve(end - start);
    const uint64_t nentries = t.rows.size();
    const bool fetch = t.bytes() > PROBE_PREFETCH_MIN_BYTES;
    // The entries of a key from entry e on, newest first.
    auto emit_chain_from = [&](uint64_t p, uint32_t e) {
        for (; e != CHAIN_END; e = t.prev[e]) {
            if (e >= nentries) [[unlikely]]
                join_table_index_stop();
            emit_match(out, p, t.rows[e], swapped);
        }
    };
    // A key's rows: its slot's own, then the older ones unless no key has two.
    auto emit_key = [&](uint64_t p, const FlatKeyTable::Slot& s) {
        if (s.head == CHAIN_END) return;
        if (s.head >= nentries) [[unlikely]]
            join_table_index_stop();
        emit_match(out, p, s.row, swapped);
        if (!t.distinct) emit_chain_from(p, t.prev[s.head]);
    };
    uint32_t cand[BLOCK_LANES], found[BLOCK_LANES], found_row[BLOCK_LANES];
    auto window = [&](uint64_t r0, uint64_t n, const uint64_t* w, const uint8_t* ok) {
        if (n > BLOCK_LANES) [[unlikely]]
            join_table_index_stop();
        // The rows whose key may be held, listed without a branch.
        const uint64_t k = flat_candidates(t, w, ok, n, cand);
        const FlatSlots slot{t, w, cand, k, fetch};
        if (!left) {
            for (uint64_t j = 0; j < k; ++j) emit_key(r0 + cand[j], slot(j));
            return;
        }
        for (uint64_t j = 0; j < k; ++j) {
            const FlatKeyTable::Slot& s = slot(j);
            found[j] = s.head, found_row[j] = s.row;
        }
        if (t.distinct) {
            left_window_mark(out, r0, n, cand, found, k, [&](uint64_t j) { return found_row[j]; });
            return;
        }
        if (left_window_in_place(out, r0, n, cand, found, k, t.rows, t.prev)) return;
        // The rows between candidates are absent, appended a run at a time.
        uint64_t from = 0;
        for (uint64_t j = 0; j < k; ++j) {
            const uint64_t i = cand[j];
            out.emit_absent_run(r0 + from, i - from);
            if (found[j] == CHAIN_END) out.emit_absent(r0 + i);
            else emit_chain_from(r0 + i, found[j]);
            from = i + 1;
        }
        out.emit_absent_run(r0 + from, n - from);
    };
    for_each_zoned_probe_window(c, start, end, window, [&](uint64_t r0, uint64_t n) {
        if (left) out.emit_absent_run(r0, n);
    });
    return out;
}

std::optional<LeftHits> runs_flat_left_hits(const RunsProbeCtx<1>& c, uint64_t start, uint64_t end) {
    if (!c.flat || c.kind != 1 || (c.swapped & 1) || !c.flat->distinct || !join_left_hits_enabled())
        return std::nullopt;
    const FlatKeyTable& t = *c.flat;
    if (end < start || end - start > UINT32_MAX) [[unlikely]]
        join_table_index_stop();
    LeftHits h;
    h.start = start, h.rows = end - start;
    uint32_t cand[BLOCK_LANES];
    auto window = [&](uint64_t r0, uint64_t n, const uint64_t* w, const uint8_t* ok) {
        const uint64_t k = flat_candidates(t, w, ok, n, cand);
        const uint32_t off = uint32_t(r0 - start);
        const FlatSlots slot{t, w, cand, k, t.bytes() > PROBE_PREFETCH_MIN_BYTES};
        for (uint64_t j = 0; j < k; ++j) {
            const FlatKeyTable::Slot& s = slot(j);
            if (s.head == CHAIN_END) continue;
            h.at.push_back(off + uint32_t(cand[j]));
            h.row.push_back(s.row);
        }
    };
    // Rows of ruled-out leaves have no build row: nothing to list.
    for_each_zoned_probe_window(c, start, end, window, [](uint64_t, uint64_t) {});
    return h;
}

// The skip of a kept-rows probe: rows of ruled-out leaves match nothing, so a
// semi join drops them and an anti join keeps them all.
inline auto keep_ruled_out_rows(std::vector<uint64_t>& out, bool semi) {
    return [&out, semi](uint64_t r0, uint64_t n) {
        if (semi) return;
        const size_t at = out.size();
        out.resize(at + n);
        std::iota(out.begin() + ptrdiff_t(at), out.end(), r0);
    };
}

std::vector<uint64_t> runs_flat_kept_chunk(const RunsProbeCtx<1>& c, uint64_t start, uint64_t end, bool semi) {
    if (!c.flat) join_table_index_stop();
    const FlatKeyTable& t = *c.flat;
    std::vector<uint64_t> out;
    uint32_t cand[BLOCK_LANES];
    auto window = [&](uint64_t r0, uint64_t n, const uint64_t* w, const uint8_t* ok) {
        // A row whose key is null or unusable matches nothing. Only the
        // candidates are visited: a semi join keeps the ones found, an anti
        // join the runs between them and the ones not found.
        const uint64_t k = flat_candidates(t, w, ok, n, cand);
        uint64_t from = 0;
        const FlatSlots slot{t, w, cand, k, t.bytes() > PROBE_PREFETCH_MIN_BYTES};
        for (uint64_t j = 0; j < k; ++j) {
            const uint64_t i = cand[j];
            const bool hit = slot(j).head != CHAIN_END;
            if (!semi)
                for (uint64_t x = from; x < i; ++x) out.push_back(r0 + x);
            if (hit == semi) out.push_back(r0 + i);
            from = i + 1;
        }
        if (!semi)
            for (uint64_t x = from; x < n; ++x) out.push_back(r0 + x);
    };
    for_each_zoned_probe_window(c, start, end, window, keep_ruled_out_rows(out, semi));
    return out;
}

std::vector<uint64_t> runs_kept_chunk(const RunsProbeCtx<1>& c, uint64_t start, uint64_t end, bool semi) {
    using Tuple = KeyTuple<uint64_t, 1>;
    std::vector<uint64_t> out;
    uint64_t table_bytes = 0;
    for (const RunsPartTable<1>& t : c.tables) table_bytes += t.slots.size() * 8 + t.keys.size() * sizeof(Tuple);
    const bool prefetch = table_bytes > PROBE_PREFETCH_MIN_BYTES;
    const uint64_t ntables = c.tables.size();
    uint64_t hs[BLOCK_LANES];
    const RunsPartTable<1>* ts[BLOCK_LANES];
    auto window = [&](uint64_t r0, uint64_t n, const uint64_t* w, const uint8_t* ok) {
        if (n > BLOCK_LANES) [[unlikely]]
            join_table_index_stop();
        // Hashes and tables first, so the lookups below can prefetch ahead.
        for (uint64_t i = 0; i < n; ++i) {
            Tuple key;
            key[0] = w[i];
            const uint64_t h = join_key_hash(key);
            const uint64_t part = join_partition_of(h);
            if (part >= ntables) [[unlikely]]
                join_table_index_stop();
            hs[i] = h;
            ts[i] = (ok[i] & 1) ? &c.tables[part] : nullptr;
        }
        const size_t at = out.size();
        out.resize(at + n);
        uint64_t* o = out.data() + at;
        uint64_t k = 0;
        for (uint64_t i = 0; i < n; ++i) {
            if (prefetch && i + PROBE_PREFETCH_ROWS < n) {
                const RunsPartTable<1>* a = ts[i + PROBE_PREFETCH_ROWS];
                if (a) __builtin_prefetch(a->slots.data() + (hs[i + PROBE_PREFETCH_ROWS] & a->mask));
            }
            Tuple key;
            key[0] = w[i];
            const bool hit = ts[i] && ts[i]->find(key, hs[i]) != CHAIN_END;
            o[k] = r0 + i;
            k += uint64_t(hit == semi);
        }
        out.resize(at + k);
    };
    for_each_zoned_probe_window(c, start, end, window, keep_ruled_out_rows(out, semi));
    return out;
}

// ---- pooled build partitioning ----

namespace {

using Lists1 = std::vector<std::vector<RunsPartEntry<1>>>;

// Appends the usable rows of leaves [a, b) to the lists of their partitions.
template <ListsFor By>
void scatter_leaves(const KeyRuns& runs, size_t a, size_t b, Lists1& lists, KeyDecodeScratch& s) {
    for (size_t li = a; li < b; ++li) {
        const Leaf& l = runs.leaves[li];
        decode_key_runs(s, runs.kind, l, l.lanes);
        if (s.words.size() < l.lanes || s.valid.size() < l.lanes) join_table_index_stop();
        for (uint64_t j = 0; j < l.lanes; ++j) {
            if (!(s.valid[j] & 1)) continue;
            const uint64_t v = s.words[j];
            lists[build_list_of(By, v)].push_back(RunsPartEntry<1>{uint32_t(l.offset + j), {v}});
        }
    }
}

void scatter_leaves(ListsFor by, const KeyRuns& runs, size_t a, size_t b, Lists1& lists, KeyDecodeScratch& s) {
    if (by == ListsFor::FlatTable) scatter_leaves<ListsFor::FlatTable>(runs, a, b, lists, s);
    else scatter_leaves<ListsFor::PartTables>(runs, a, b, lists, s);
}

}  // namespace

std::vector<std::vector<RunsPartEntry<1>>> join_partition_serial(const KeyRuns& runs, ListsFor by) {
    Lists1 lists(JOIN_PARTITIONS);
    KeyDecodeScratch s;
    scatter_leaves(by, runs, 0, runs.leaves.size(), lists, s);
    return lists;
}

std::vector<std::vector<RunsPartEntry<1>>> join_partition_lanes(const KeyRuns& runs, uint64_t lanes, ListsFor by) {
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
        scatter_leaves(by, runs, ranges[k].first, ranges[k].second, lists, s);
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

std::optional<std::vector<std::vector<RunsPartEntry<1>>>> join_partition_pooled(const KeyRuns& runs, uint64_t W,
                                                                                ListsFor by) {
    if (runs.leaves.size() < 2 || W < 2 || runs.rows() < POOLED_MIN_ROWS) return std::nullopt;
    return join_partition_lanes(runs, W, by);
}

// ---- drivers ----

namespace {
std::atomic<bool> g_flat_route{true};
}  // namespace

bool join_flat_route_enabled() { return g_flat_route.load(std::memory_order_relaxed); }
void set_join_flat_route(bool on) { g_flat_route.store(on, std::memory_order_relaxed); }

namespace {
std::atomic<bool> g_left_hits{true};
}  // namespace

bool join_left_hits_enabled() { return g_left_hits.load(std::memory_order_relaxed); }
void set_join_left_hits(bool on) { g_left_hits.store(on, std::memory_order_relaxed); }

namespace {

// The one-key route of join_runs_k1 up to its probe: the table is chosen and
// built, and `finish.template operator()<Kernel>(probe context, probe rows)`
// answers from it; none where the route does not apply.
template <class Finish>
auto runs_k1_route(const CellRef& left_key, const CellRef& right_key, JoinKind kind, QueryCtx& ctx, Finish&& finish)
    -> std::optional<decltype(finish.template operator()<&runs_flat_probe_chunk>(std::declval<const RunsProbeCtx<1>&>(),
                                                                                 uint64_t{}))> {
    using Out = decltype(finish.template operator()<&runs_flat_probe_chunk>(std::declval<const RunsProbeCtx<1>&>(),
                                                                            uint64_t{}));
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
    const uint64_t T = join_worker_count();

    // A narrow integer key is indexed by value.
    if (is_int_laned(build[0].kind)) {
        if (auto range = key_range_from_blocks(build[0])) {
            const __int128 d = __int128(range->second) - __int128(range->first);
            if (dense_span(d, nb) && nb > 0) {
                DenseKeyTable t;
                t.min = uint64_t(range->first);
                t.heads = join_fill_u32(uint64_t(d) + 1);
                t.next = join_fill_u32(nb);
                if (join_dense_insert_pooled(build[0], t) || join_dense_insert_serial(build[0], t)) {
                    if (ctx.is_cancelled()) return Out(fail(EngineError::cancelled()));
                    // Every build key was inserted, so the range bounds them.
                    const KeyZoneFilter zone = key_zone_range(range->first, range->second);
                    const std::optional<std::vector<uint32_t>> kept = zone_kept_leaves(probe[0], zone, T);
                    const RunsProbeCtx<1> pc{probe, {}, &t, k, sw, nullptr, nullptr, &zone, kept ? &*kept : nullptr};
                    return finish.template operator()<&runs_dense_probe_chunk>(pc, np);
                }
                // Block metadata that does not bound its values: the partitioned path answers.
            }
        }
    }
    // A build side that the flat table takes whatever its nulls is listed
    // for that table; a larger one for the partition tables, which the flat
    // table may still take when enough of its rows are null.
    const bool flat_route = join_flat_route_enabled();
    const bool flat_only = flat_route && nb <= flat_max_entries(T);
    const ListsFor by = flat_only ? ListsFor::FlatTable : ListsFor::PartTables;
    std::optional<Lists1> pooled = join_partition_pooled(build[0], T, by);
    Lists1 lists = pooled ? std::move(*pooled) : join_partition_serial(build[0], by);
    if (ctx.is_cancelled()) return Out(fail(EngineError::cancelled()));
    if (std::optional<FlatKeyTable> flat =
            flat_route ? flat_key_table(lists, flat_max_entries(T)) : std::nullopt) {
        Lists1().swap(lists);
        const std::optional<KeyZoneFilter> zone = flat_zone_filter(*flat, build[0].kind);
        const std::optional<std::vector<uint32_t>> kept = zone ? zone_kept_leaves(probe[0], *zone, T) : std::nullopt;
        const RunsProbeCtx<1> pc{probe,  {}, nullptr, k, sw, nullptr, &*flat, zone ? &*zone : nullptr,
                                 kept ? &*kept : nullptr};
        return finish.template operator()<&runs_flat_probe_chunk>(pc, np);
    }
    if (flat_only) stop("internal error: entered unreachable code: flat table lists");
    std::vector<RunsPartTable<1>> tables = scoped_build_parts<1>(std::move(lists), T);
    if (ctx.is_cancelled()) return Out(fail(EngineError::cancelled()));
    const RunsProbeCtx<1> pc{probe, tables, nullptr, k, sw};
    return finish.template operator()<runs_probe_chunk_k1>(pc, np);
}

}  // namespace

std::optional<Result<std::vector<CellRef>>> join_runs_k1(const CellRef& left_key, const CellRef& right_key,
                                                         JoinKind kind, std::span<const GatherDescriptor> out_cols,
                                                         QueryCtx& ctx, JoinMemory& mem) {
    return runs_k1_route(left_key, right_key, kind, ctx,
                         [&]<ProbeKernel<RunsProbeCtx<1>> Kernel>(const RunsProbeCtx<1>& pc, uint64_t np) {
                             return fused_probe_gather<RunsProbeCtx<1>, Kernel>(out_cols, np, ctx, pc, mem);
                         });
}

std::optional<Result<std::vector<JoinIndices>>> join_runs_k1_pairs(const CellRef& left_key,
                                                                   const CellRef& right_key, JoinKind kind,
                                                                   QueryCtx& ctx, JoinMemory& mem) {
    return runs_k1_route(left_key, right_key, kind, ctx,
                         [&]<ProbeKernel<RunsProbeCtx<1>> Kernel>(const RunsProbeCtx<1>& pc, uint64_t np) {
                             return fused_probe_pairs<RunsProbeCtx<1>, Kernel>(np, ctx, pc, mem);
                         });
}

namespace {

// The packed route of two integer keys: none when the build ranges are not
// known from block metadata, do not pack into one word, or some build row
// lies outside them (metadata that does not bound its values).
std::optional<Result<std::vector<CellRef>>> join_runs_packed(const std::vector<KeyRuns>& probe_runs,
                                                             const std::vector<KeyRuns>& build_runs,
                                                             uint64_t probe_rows, uint64_t build_rows, JoinKind kind,
                                                             bool swapped, std::span<const GatherDescriptor> out_cols,
                                                             QueryCtx& ctx, JoinMemory& mem) {
    using Out = Result<std::vector<CellRef>>;
    if (build_runs.size() != 2 || probe_runs.size() != 2 || build_rows == 0) return std::nullopt;
    if (!is_int_laned(build_runs[0].kind) || !is_int_laned(build_runs[1].kind)) return std::nullopt;
    const auto r1 = key_range_from_blocks(build_runs[0]), r2 = key_range_from_blocks(build_runs[1]);
    if (!r1 || !r2) return std::nullopt;
    const std::optional<KeyPacking> pk = KeyPacking::of(r1->first, r1->second, r2->first, r2->second);
    if (!pk) return std::nullopt;
    const uint64_t T = join_worker_count();
    const bool dense = dense_span(__int128(pk->span()), build_rows);
    DenseKeyTable t;
    Lists1 lists;
    // Listed for the flat table where it takes the build side whatever its nulls.
    const bool flat_route = join_flat_route_enabled();
    const bool flat_only = !dense && flat_route && build_rows <= FLAT_MAX_ENTRIES;
    const ListsFor by = flat_only ? ListsFor::FlatTable : ListsFor::PartTables;
    if (dense) {
        t.heads = join_fill_u32(pk->span() + 1);
        t.next = join_fill_u32(build_rows);
    } else {
        lists.resize(JOIN_PARTITIONS);
    }
    // One pass over the build rows in ascending order: each usable row is
    // linked by value or listed under its partition.
    bool outside = false, repeat = false;
    for_each_key_window(build_runs, 2, 0, build_rows,
                        [&](uint64_t r0, uint64_t n, const uint64_t* const* w, const uint8_t* const* v) {
                            for (uint64_t i = 0; i < n && !outside; ++i) {
                                if (!(v[0][i] & v[1][i] & 1)) continue;
                                uint64_t p;
                                if (!pk->pack(w[0][i], w[1][i], p)) {
                                    outside = true;
                                    break;
                                }
                                const uint32_t row = uint32_t(r0 + i);
                                if (dense) {
                                    repeat |= t.heads[p] != CHAIN_END;
                                    t.next[row] = t.heads[p];
                                    t.heads[p] = row;
                                } else {
                                    lists[build_list_of(by, p)].push_back(RunsPartEntry<1>{row, {p}});
                                }
                            }
                        });
    if (outside) return std::nullopt;
    t.distinct = !repeat;
    if (ctx.is_cancelled()) return Out(fail(EngineError::cancelled()));
    const uint8_t k = uint8_t(kind), sw = swapped ? 1 : 0;
    if (dense) {
        const RunsProbeCtx<1> pc{probe_runs, {}, &t, k, sw, &*pk};
        return fused_probe_gather_runs_dense(out_cols, probe_rows, ctx, pc, mem);
    }
    if (std::optional<FlatKeyTable> flat = flat_route ? flat_key_table(lists) : std::nullopt) {
        Lists1().swap(lists);
        const RunsProbeCtx<1> pc{probe_runs, {}, nullptr, k, sw, &*pk, &*flat};
        return fused_probe_gather_runs_flat(out_cols, probe_rows, ctx, pc, mem);
    }
    if (flat_only) stop("internal error: entered unreachable code: flat table lists");
    std::vector<RunsPartTable<1>> tables = scoped_build_parts<1>(std::move(lists), T);
    if (ctx.is_cancelled()) return Out(fail(EngineError::cancelled()));
    const RunsProbeCtx<1> pc{probe_runs, tables, nullptr, k, sw, &*pk};
    return fused_probe_gather_runs_k1(out_cols, probe_rows, ctx, pc, mem);
}

}  // namespace

template <int K>
Result<std::vector<CellRef>> join_runs(std::vector<KeyRuns> probe_runs, std::vector<KeyRuns> build_runs,
                                       uint64_t probe_rows, uint64_t build_rows, JoinKind kind, bool swapped,
                                       std::span<const GatherDescriptor> out_cols, QueryCtx& ctx, JoinMemory& mem) {
    const uint64_t T = join_worker_count();
    const size_t ncols = build_runs.size();
    if (ncols < 2 || probe_runs.size() != ncols || (K != 0 && ncols != size_t(K))) join_table_index_stop();
    if constexpr (K == 2) {
        if (auto packed = join_runs_packed(probe_runs, build_runs, probe_rows, build_rows, kind, swapped, out_cols,
                                           ctx, mem))
            return std::move(*packed);
    }
    std::vector<std::vector<RunsPartEntry<K>>> lists(JOIN_PARTITIONS);
    for_each_key_window(build_runs, ncols, 0, build_rows,
                        [&](uint64_t r0, uint64_t n, const uint64_t* const* w, const uint8_t* const* v) {
                            for (uint64_t i = 0; i < n; ++i) {
                                bool usable = true;
                                for (size_t j = 0; j < ncols; ++j) usable &= v[j][i] & 1;
                                if (!usable) continue;
                                RunsPartEntry<K> e;
                                e.row = uint32_t(r0 + i);
                                if constexpr (K == 0) e.key.resize(ncols);
                                for (size_t j = 0; j < ncols; ++j) e.key[j] = w[j][i];
                                lists[join_partition_of(join_key_hash(e.key))].push_back(std::move(e));
                            }
                        });
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    std::vector<RunsPartTable<K>> tables = scoped_build_parts<K>(std::move(lists), T);
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    const RunsProbeCtx<K> pc{probe_runs, tables, nullptr, uint8_t(kind), uint8_t(swapped ? 1 : 0)};
    return fused_probe_gather<RunsProbeCtx<K>, &runs_probe_chunk<K>>(out_cols, probe_rows, ctx, pc, mem);
}

KeptRows join_runs_semi_anti(const KeyRuns& left, const KeyRuns& right, bool semi) {
    const uint64_t T = join_worker_count();
    std::optional<Lists1> pooled = join_partition_pooled(right, T);
    std::vector<RunsPartTable<1>> tables =
        scoped_build_parts<1>(pooled ? std::move(*pooled) : join_partition_serial(right), T);
    const RunsProbeCtx<1> pc{std::span<const KeyRuns>(&left, 1), tables, nullptr, 0, 0};
    const std::vector<ChunkRange> plan = fused_chunk_plan(left.rows());
    return kept_rows_on_pool(plan.size(), [&](size_t i) { return runs_kept_chunk(pc, plan[i].start, plan[i].end, semi); });
}

std::optional<KeptRows> join_flat_semi_anti(const CellRef& left_key, const CellRef& right_key, bool semi,
                                                         const KeyRuns* left_runs, const KeyRuns* right_runs) {
    if (!join_flat_route_enabled()) return std::nullopt;
    const uint64_t lrows = left_key->lanes;
    std::function<std::vector<uint64_t>(uint64_t, uint64_t)> chunk;
    std::optional<KeyRuns> lr, rr;
    std::optional<FlatKeyTable> flat;
    std::optional<FlatTextTable> text;
    std::optional<KeyZoneFilter> zone;
    std::optional<std::vector<uint32_t>> kept;
    std::optional<RunsProbeCtx<1>> pc;
    uint64_t workers = 0;
    std::vector<Leaf> leaves;
    if (left_key->kind == uint8_t(Kind::Str) && right_key->kind == uint8_t(Kind::Str)) {
        text = flat_text_table(right_key);
        if (!text) return std::nullopt;
        leaves = text_probe_leaves(left_key);
        chunk = [&](uint64_t a, uint64_t b) {
            return text_flat_kept_chunk(TextProbeCtx{leaves, &*text, 0}, a, b, semi);
        };
    } else {
        const uint64_t flat_max = flat_max_entries(join_worker_count());
        if (left_key->kind != right_key->kind || right_key->lanes > flat_max) return std::nullopt;
        if (!left_runs || !right_runs) {
            lr = collect_key_runs(left_key.get());
            rr = lr ? collect_key_runs(right_key.get()) : std::nullopt;
            if (!lr || !rr) return std::nullopt;
            left_runs = &*lr, right_runs = &*rr;
        }
        flat = flat_key_table(join_partition_serial(*right_runs, ListsFor::FlatTable), flat_max);
        if (!flat) return std::nullopt;
        zone = flat_zone_filter(*flat, right_runs->kind);
        if (zone) kept = zone_kept_leaves(*left_runs, *zone, join_worker_count());
        pc.emplace(RunsProbeCtx<1>{std::span<const KeyRuns>(left_runs, 1), {}, nullptr, 0, 0, nullptr, &*flat,
                                   zone ? &*zone : nullptr, kept ? &*kept : nullptr});
        chunk = [&](uint64_t a, uint64_t b) { return runs_flat_kept_chunk(*pc, a, b, semi); };
        // A semi join whose zone filter leaves few probe rows probes them on
        // one thread, as the inner join on the same keys does.
        if (semi && lrows > FUSED_SERIAL_ROWS && fused_work_rows(*pc, lrows) <= FUSED_SERIAL_ROWS) workers = 1;
    }
    const std::vector<ChunkRange> plan = fused_chunk_plan(lrows);
    return kept_rows_on_pool(plan.size(), [&](size_t i) { return chunk(plan[i].start, plan[i].end); }, workers);
}

KeptRows kept_rows_on_pool(size_t items, const std::function<std::vector<uint64_t>(size_t)>& chunk,
                           uint64_t workers) {
    std::vector<std::vector<uint64_t>> parts(items);
    const uint64_t T = std::min<uint64_t>(workers ? workers : join_worker_count(), items);
    if (T > 1) global_pool().spawn_workers(T - 1);
    std::atomic<uint64_t> next{0};
    parallel_for(std::max<uint64_t>(T, 1), [&](uint64_t) {
        for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < items;) parts[i] = chunk(i);
    });
    std::vector<uint64_t> at(items + 1, 0);
    for (size_t i = 0; i < items; ++i) at[i + 1] = at[i] + parts[i].size();
    KeptRows kept(at[items]);
    // Each item's rows go to their place (first touching its pages) and are freed there.
    std::atomic<uint64_t> copy{0};
    parallel_for(std::max<uint64_t>(T, 1), [&](uint64_t) {
        for (uint64_t i; (i = copy.fetch_add(1, std::memory_order_relaxed)) < items;) {
            std::copy(parts[i].begin(), parts[i].end(), kept.begin() + ptrdiff_t(at[i]));
            std::vector<uint64_t>().swap(parts[i]);
        }
    });
    return kept;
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
