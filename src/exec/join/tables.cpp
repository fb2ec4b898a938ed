// Partition table sizing, the dense key table with its pooled fill and
// insert, and the join Bloom filter.
#include "exec/join/tables.h"
#include "exec/join/workers.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "blockpool/slab.h"
#include "blocks/layout.h"
#include "exec/join/thread_bodies.h"
#include "pool/pool.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

void join_table_index_stop() { stop("index out of range: join table"); }

// The thread bodies of the run-partition builds: one table per entry list of the share.
template <int K>
constexpr auto runs_part_build_thread = &scoped_task_body<&runs_part_build<K>>;
[[maybe_unused]] constexpr auto runs_part_build_k1_thread = runs_part_build_thread<1>;
[[maybe_unused]] constexpr auto runs_part_build_k2_thread = runs_part_build_thread<2>;
[[maybe_unused]] constexpr auto runs_part_build_k3_thread = runs_part_build_thread<3>;
[[maybe_unused]] constexpr auto runs_part_build_k4_thread = runs_part_build_thread<4>;
[[maybe_unused]] constexpr auto runs_part_build_kn_thread = runs_part_build_thread<0>;

template <int K>
std::vector<RunsPartTable<K>> scoped_build_parts(std::vector<std::vector<RunsPartEntry<K>>> lists, uint64_t threads) {
    return join_task_results(scoped_fan_out(std::move(lists), threads, static_cast<const NoTaskContext*>(nullptr),
                                            runs_part_build_thread<K>));
}
template std::vector<RunsPartTable<1>> scoped_build_parts<1>(std::vector<std::vector<RunsPartEntry<1>>>, uint64_t);
template std::vector<RunsPartTable<2>> scoped_build_parts<2>(std::vector<std::vector<RunsPartEntry<2>>>, uint64_t);
template std::vector<RunsPartTable<3>> scoped_build_parts<3>(std::vector<std::vector<RunsPartEntry<3>>>, uint64_t);
template std::vector<RunsPartTable<4>> scoped_build_parts<4>(std::vector<std::vector<RunsPartEntry<4>>>, uint64_t);
template std::vector<RunsPartTable<0>> scoped_build_parts<0>(std::vector<std::vector<RunsPartEntry<0>>>, uint64_t);

uint64_t part_table_capacity(uint64_t n) {
    // At most half the slots in use: a key that is absent (most probe rows
    // of a selective join) ends its walk within a slot or two, where a table
    // seven-eighths full walks tens of slots.
    if (n == 0) return PART_MIN_SLOTS;
    if (n > (uint64_t(1) << 61)) stop("capacity overflow");
    return std::max<uint64_t>(std::bit_ceil(2 * n), PART_MIN_SLOTS);
}

constexpr uint64_t FLAT_PREFETCH_MIN_BYTES = uint64_t(1) << 15;
constexpr size_t FLAT_PREFETCH_AHEAD = 16;

namespace {

// Enters build row `row` under `key`, as the key's newest entry.
[[gnu::always_inline]] inline void flat_key_insert(FlatKeyTable& t, uint64_t key, uint32_t row) {
    const uint64_t h = FlatKeyTable::hash(key);
    key_filter_add(t.filter, t.filter_shift, h);
    t.prev.push_back(flat_key_claim(t, key, h, uint32_t(t.rows.size()), row));
    t.rows.push_back(row);
}

}  // namespace

std::optional<FlatKeyTable> flat_key_table(std::span<const std::vector<RunsPartEntry<1>>> lists,
                                           uint64_t max_entries) {
    uint64_t n = 0;
    for (const auto& l : lists) n += l.size();
    if (n > max_entries || n > UINT32_MAX) return std::nullopt;
    FlatKeyTable t;
    flat_table_shape(t, n);
    // Past the first-level cache, the slot of the entry a few ahead is asked for first.
    const bool fetch = t.bytes() > FLAT_PREFETCH_MIN_BYTES;
    for (const auto& list : lists) {
        for (size_t i = 0; i < list.size(); ++i) {
            if (fetch && i + FLAT_PREFETCH_AHEAD < list.size()) t.prefetch(list[i + FLAT_PREFETCH_AHEAD].key[0]);
            flat_key_insert(t, list[i].key[0], list[i].row);
        }
    }
    return t;
}

void flat_slots_reset(FlatKeyTable& t, uint64_t n) {
    const uint64_t cap = part_table_capacity(n);
    if (t.slots.size() < cap) t.slots.resize(cap);
    std::fill(t.slots.begin(), t.slots.begin() + int64_t(cap), FlatKeyTable::Slot{});
    t.mask = cap - 1;
    t.slot_shift = 64 - unsigned(std::countr_zero(cap));
    t.distinct = true;
}

std::optional<DenseKeyTable> dense_key_table(std::span<const uint64_t> values, std::span<const uint8_t> valid) {
    const uint64_t n = values.size();
    if (n == 0) return std::nullopt;
    if (valid.size() < n) join_table_index_stop();
    bool any = false;
    uint64_t lo = UINT64_MAX, hi = 0;
    for (uint64_t r = 0; r < n; ++r) {
        if (!(valid[r] & 1)) continue;
        any = true;
        lo = std::min(lo, values[r]), hi = std::max(hi, values[r]);
    }
    if (!any) return std::nullopt;
    const uint64_t range = hi - lo;
    if (range >= DENSE_MAX_RANGE || range >= 16 * n) return std::nullopt;
    DenseKeyTable t;
    t.min = lo;
    t.heads.assign(range + 1, CHAIN_END);
    t.next.assign(n, CHAIN_END);
    bool repeat = false;
    for (uint64_t r = 0; r < n; ++r) {
        if (!(valid[r] & 1)) continue;
        const uint64_t d = values[r] - lo;
        repeat |= t.heads[d] != CHAIN_END;
        t.next[r] = t.heads[d];
        t.heads[d] = uint32_t(r);
    }
    t.distinct = !repeat;
    return t;
}

RawVector<uint32_t> join_fill_u32(uint64_t n) {
    RawVector<uint32_t> out;
    out.reserve(n);
    // A table read at random beyond the caches misses the TLB once per huge
    // page rather than once per 4 KiB; from two huge pages it is worth asking.
    if (n * sizeof(uint32_t) >= 2 * SLAB_BYTES) advise_huge_pages(out.data(), n * sizeof(uint32_t));
    const uint64_t w = join_worker_count();
    if (w < 2 || n < FILL_PARALLEL_MIN) {
        out.assign(n, CHAIN_END);
        return out;
    }
    out.resize(n);  // the pooled fill overwrites every element
    const uint64_t chunks = (n + FILL_CHUNK_ELEMS - 1) / FILL_CHUNK_ELEMS;
    std::atomic<uint64_t> counter{0};
    uint32_t* p = out.data();
    parallel_for(std::min(chunks, w), [&](uint64_t) {
        for (;;) {
            const uint64_t c = counter.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) return;
            std::fill(p + c * FILL_CHUNK_ELEMS, p + std::min((c + 1) * FILL_CHUNK_ELEMS, n), CHAIN_END);
        }
    });
    return out;
}

namespace {

bool decline_insert(DenseKeyTable& t) {
    std::fill(t.heads.begin(), t.heads.end(), CHAIN_END);
    std::fill(t.next.begin(), t.next.end(), CHAIN_END);
    t.distinct = false;
    return false;
}

// Sorted, ordered, null-free stored blocks: each block's zone map, or none.
std::optional<std::pair<std::vector<int64_t>, std::vector<int64_t>>> sorted_zones(const KeyRuns& runs) {
    const uint64_t R = runs.leaves.size();
    std::vector<int64_t> lo(R), hi(R);
    int64_t prev = INT64_MIN;
    for (uint64_t i = 0; i < R; ++i) {
        const Leaf& l = runs.leaves[i];
        if (l.tag != LeafTag::Cell) return std::nullopt;
        const Cell* c = l.cell();
        if (!c->has(attrs::SORTED) || !c->has(attrs::HAS_ZONEMAP) || c->has(attrs::HAS_NULLS)) return std::nullopt;
        lo[i] = int64_t(c->min), hi[i] = int64_t(c->max);
        if (lo[i] < prev || hi[i] < lo[i]) return std::nullopt;
        prev = hi[i];
    }
    return std::pair{std::move(lo), std::move(hi)};
}

// Sorted blocks: each lane links the keys of its blocks' interval, reading
// from its first block until the keys pass the interval.
bool insert_sorted_lanes(const KeyRuns& runs, DenseKeyTable& t, uint64_t lanes, const std::vector<int64_t>& lo,
                         const std::vector<int64_t>& hi) {
    const uint64_t R = runs.leaves.size();
    const uint64_t L = std::min(R, std::max<uint64_t>(lanes, 1));
    std::vector<uint64_t> sizes = split_balanced(R, L);
    std::vector<uint64_t> first(sizes.size()), upper_leaf(sizes.size());
    uint64_t at = 0;
    for (size_t k = 0; k < sizes.size(); ++k) first[k] = at, at += sizes[k], upper_leaf[k] = at - 1;
    std::atomic<uint8_t> broken{0}, repeat{0};
    uint32_t* H = t.heads.data();
    uint32_t* N = t.next.data();
    const uint64_t hn = t.heads.size(), nn = t.next.size();
    const int64_t min = int64_t(t.min);
    auto task = [&](uint64_t k) {
        const int64_t upper = hi[upper_leaf[k]];
        const bool bounded = k > 0;
        const int64_t lower = bounded ? hi[upper_leaf[k - 1]] : INT64_MIN;
        if (bounded && upper <= lower) return;
        KeyDecodeScratch s;
        bool rep = false;
        for (uint64_t li = first[k]; li < R; ++li) {
            if (li > upper_leaf[k] && lo[li] > upper) break;
            if (broken.load(std::memory_order_relaxed)) return;
            const Leaf& l = runs.leaves[li];
            decode_key_runs(s, runs.kind, l, l.lanes);
            int64_t last = INT64_MIN;
            for (uint64_t j = 0; j < l.lanes; ++j) {
                const int64_t v = int64_t(s.words[j]);
                // A file can record a zone map or an order its values break:
                // every key is checked, and a break declines the pooled insert.
                if (v < last || v < lo[li] || v > hi[li]) {
                    broken.store(1, std::memory_order_relaxed);
                    return;
                }
                last = v;
                if (bounded && v <= lower) continue;
                if (v > upper) break;
                const uint64_t d = uint64_t(v) - uint64_t(min), row = l.offset + j;
                if (v < min || d >= hn || row >= nn) {
                    broken.store(1, std::memory_order_relaxed);
                    return;
                }
                rep |= H[d] != CHAIN_END;
                N[row] = H[d];
                H[d] = uint32_t(row);
            }
        }
        if (rep) repeat.store(1, std::memory_order_relaxed);
    };
    if (sizes.size() == 1) task(0);
    else parallel_for(sizes.size(), task);
    if (broken.load()) return decline_insert(t);
    t.distinct = repeat.load() == 0;
    return true;
}

// Any other blocks, when no key has two rows: each lane stores every usable
// row of a consecutive range of blocks as its key's head (relaxed plain
// stores, prefetched ahead, keep many misses in flight where a locked claim
// would not), then the heads taken are counted: fewer than the usable rows
// means some key has two, and the insert declines (a chain built across
// lanes would not keep row order). A lane that finds a head already taken
// declines without waiting for the count.
bool insert_distinct_lanes(const KeyRuns& runs, DenseKeyTable& t, uint64_t lanes) {
    constexpr uint64_t AHEAD = 16;
    const uint64_t R = runs.leaves.size();
    const std::vector<uint64_t> sizes = split_balanced(R, std::min(R, std::max<uint64_t>(lanes, 1)));
    std::vector<uint64_t> first(sizes.size() + 1, 0);
    for (size_t k = 0; k < sizes.size(); ++k) first[k + 1] = first[k] + sizes[k];
    std::atomic<uint8_t> broken{0};
    std::atomic<uint64_t> usable{0}, taken{0};
    uint32_t* H = t.heads.data();
    const uint64_t hn = t.heads.size(), nn = t.next.size();
    const uint64_t min = t.min;
    auto store = [&](uint64_t k) {
        KeyDecodeScratch s;
        uint64_t rows = 0;
        for (uint64_t li = first[k]; li < first[k + 1]; ++li) {
            if (broken.load(std::memory_order_relaxed)) return;
            const Leaf& l = runs.leaves[li];
            decode_key_runs(s, runs.kind, l, l.lanes);
            if (s.words.size() < l.lanes || s.valid.size() < l.lanes || l.offset + l.lanes > nn) {
                broken.store(1, std::memory_order_relaxed);
                return;
            }
            const uint64_t* w = s.words.data();
            const uint8_t* ok = s.valid.data();
            for (uint64_t j = 0; j < l.lanes; ++j) {
                if (j + AHEAD < l.lanes) {
                    const uint64_t a = w[j + AHEAD] - min;
                    if (a < hn) __builtin_prefetch(H + a, 1);
                }
                if (!(ok[j] & 1)) continue;
                // Signed keys below min wrap to offsets past the heads.
                const uint64_t d = w[j] - min;
                if (int64_t(w[j]) < int64_t(min) || d >= hn) {
                    broken.store(1, std::memory_order_relaxed);
                    return;
                }
                // A head already taken is a repeated key: decline at once
                // rather than after the whole store and count. Repeats
                // split across lanes racing on one head are left to the count.
                std::atomic_ref<uint32_t> head(H[d]);
                if (head.load(std::memory_order_relaxed) != CHAIN_END) {
                    broken.store(1, std::memory_order_relaxed);
                    return;
                }
                head.store(uint32_t(l.offset + j), std::memory_order_relaxed);
                ++rows;
            }
        }
        usable.fetch_add(rows, std::memory_order_relaxed);
    };
    if (sizes.size() == 1) store(0);
    else parallel_for(sizes.size(), store);
    if (!broken.load()) {
        const std::vector<uint64_t> parts = split_balanced(hn, std::min<uint64_t>(hn, sizes.size()));
        std::vector<uint64_t> at(parts.size() + 1, 0);
        for (size_t k = 0; k < parts.size(); ++k) at[k + 1] = at[k] + parts[k];
        auto count = [&](uint64_t k) {
            uint64_t c = 0;
            for (uint64_t d = at[k]; d < at[k + 1]; ++d) c += H[d] != CHAIN_END;
            taken.fetch_add(c, std::memory_order_relaxed);
        };
        if (parts.size() == 1) count(0);
        else parallel_for(parts.size(), count);
    }
    if (broken.load() || taken.load() != usable.load()) return decline_insert(t);
    t.distinct = true;
    return true;
}

}  // namespace

bool join_dense_insert_serial(const KeyRuns& runs, DenseKeyTable& t) {
    KeyDecodeScratch s;
    const int64_t min = int64_t(t.min);
    bool repeat = false;
    for (const Leaf& l : runs.leaves) {
        decode_key_runs(s, runs.kind, l, l.lanes);
        for (uint64_t j = 0; j < l.lanes; ++j) {
            if (j + 16 < l.lanes) {
                const uint64_t a = s.words[j + 16] - uint64_t(min);
                if (a < t.heads.size()) __builtin_prefetch(t.heads.data() + a, 1);
            }
            if (!s.valid[j]) continue;
            const int64_t v = int64_t(s.words[j]);
            const uint64_t d = uint64_t(v) - uint64_t(min), row = l.offset + j;
            if (v < min || d >= t.heads.size() || row >= t.next.size()) return decline_insert(t);
            repeat |= t.heads[d] != CHAIN_END;
            t.next[row] = t.heads[d];
            t.heads[d] = uint32_t(row);
        }
    }
    t.distinct = !repeat;
    return true;
}

bool join_dense_insert_lanes(const KeyRuns& runs, DenseKeyTable& t, uint64_t lanes) {
    if (runs.leaves.empty()) {
        t.distinct = true;
        return true;
    }
    if (auto zones = sorted_zones(runs)) return insert_sorted_lanes(runs, t, lanes, zones->first, zones->second);
    return insert_distinct_lanes(runs, t, lanes);
}

bool join_dense_insert_pooled(const KeyRuns& runs, DenseKeyTable& t) {
    const uint64_t w = join_worker_count();
    if (runs.rows() < POOLED_MIN_ROWS || w < 2 || !is_int_laned(runs.kind)) return false;
    return join_dense_insert_lanes(runs, t, w);
}

uint64_t join_bloom_words(uint64_t total) {
    const uint64_t b = total / 32 * 5 + (total % 32) * 5 / 32;
    if (b == 0) return BLOOM_MIN_WORDS;
    return std::max<uint64_t>(uint64_t(1) << std::bit_width(b), BLOOM_MIN_WORDS);
}

namespace {

void bloom_insert_lists(JoinBloom& b, std::span<const std::vector<RunsPartEntry<1>>> lists) {
    for (const auto& list : lists)
        for (const RunsPartEntry<1>& e : list) join_bloom_insert(b, join_key_hash(e.key[0]));
}

JoinBloom empty_bloom(uint64_t total) {
    JoinBloom b;
    b.words.assign(join_bloom_words(total), 0);
    b.mask = b.words.size() - 1;
    return b;
}

}  // namespace

JoinBloom join_build_bloom_lanes(std::span<const std::vector<RunsPartEntry<1>>> lists, uint64_t total,
                                 uint64_t lanes) {
    const std::vector<uint64_t> sizes = split_balanced(lists.size(), std::max<uint64_t>(lanes, 1));
    if (sizes.size() < 2) {
        JoinBloom b = empty_bloom(total);
        bloom_insert_lists(b, lists);
        return b;
    }
    // Each lane fills a private filter of the same size over its lists; the
    // filters merge by OR.
    std::vector<std::optional<JoinBloom>> slots(sizes.size());
    std::vector<uint64_t> first(sizes.size());
    for (uint64_t i = 1; i < sizes.size(); ++i) first[i] = first[i - 1] + sizes[i - 1];
    parallel_for(sizes.size(), [&](uint64_t k) {
        JoinBloom b = empty_bloom(total);
        bloom_insert_lists(b, lists.subspan(first.at(k), sizes.at(k)));
        slots.at(k) = std::move(b);
    });
    JoinBloom out = empty_bloom(total);
    for (auto& slot : slots) {
        if (!slot) stop("slot built");
        for (uint64_t w = 0; w < out.words.size(); ++w) out.words[w] |= slot->words[w];
        slot.reset();
    }
    return out;
}

JoinBloom join_build_bloom(std::span<const std::vector<RunsPartEntry<1>>> lists, uint64_t total, uint64_t workers) {
    uint64_t u = 0;
    for (const auto& l : lists) u += l.size();
    if (workers < 2 || u < POOLED_MIN_ROWS) return join_build_bloom_lanes(lists, total, 1);
    return join_build_bloom_lanes(lists, total, std::min<uint64_t>(lists.size(), workers));
}

}  // namespace dravik
