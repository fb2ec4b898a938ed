// Hash-join kernels over key words. The serial kernels build one hash map
// over the build side and probe it row by row (a probe row's matches in
// ascending build row order); the chunk and pairs probes look probe rows up
// in the 64 partition tables in batches of 512 (newest entry first); the
// dense probe indexes a `DenseKeyTable`. All return row pairs (`JoinIndices`).
// Each family is one template over the key-word width and the key shape
// (K = 1..4 key columns, 0 for more), with a table of named members.
#pragma once

#include <atomic>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "blocks/error.h"
#include "exec/join/tables.h"
#include "kernels/take.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

inline constexpr uint64_t CANCEL_CHECK_ROWS = 2048;
inline constexpr uint64_t PROBE_BATCH_ROWS = 512;
inline constexpr uint64_t PROBE_CHUNK_ROWS = 65536;
// Bytes a row pair holds while a join runs: the probe row and the optional build row.
inline constexpr uint64_t JOIN_PAIR_BYTES = 24;

// The row pairs of an Inner or Left join: element i of both is output row i.
struct JoinIndices {
    std::vector<uint64_t> probe;
    std::vector<OptIndex> build;
    void emit(uint64_t p, uint64_t b) {
        probe.push_back(p);
        build.push_back(OptIndex{1, b});
    }
    void emit_absent(uint64_t p) {
        probe.push_back(p);
        build.push_back(OptIndex{0, 0});
    }
    // Rows p0..p0+m-1, none with a build row.
    void emit_absent_run(uint64_t p0, uint64_t m) {
        const size_t at = probe.size();
        probe.resize(at + m);
        std::iota(probe.begin() + ptrdiff_t(at), probe.end(), p0);
        build.resize(at + m, OptIndex{0, 0});
    }
    uint64_t size() const { return probe.size(); }
    // Drops the reserve beyond the lists' length, for pairs held until a merge.
    void shrink_to_fit() {
        probe.shrink_to_fit();
        build.shrink_to_fit();
    }
};

// A left join's pairs of probe rows start..start+rows, each of which has at
// most one build row: the pairs name every probe row in order, and only the
// rows with a build row are listed, by their offset from start (ascending),
// beside that build row.
struct LeftHits {
    uint64_t start = 0, rows = 0;
    std::vector<uint32_t> at;
    std::vector<uint64_t> row;
    // The same pairs listed in full.
    JoinIndices listed() const {
        JoinIndices j;
        j.emit_absent_run(start, rows);
        for (size_t i = 0; i < at.size(); ++i) j.build.at(at[i]) = OptIndex{1, row[i]};
        return j;
    }
};

// What a join's pairs and output may hold at most, counted as they grow;
// shared by the partitions of a grace join. Nothing of it spills.
struct JoinMemory {
    uint64_t limit = UINT64_MAX;
    std::atomic<uint64_t> used{0};
    explicit JoinMemory(uint64_t l = UINT64_MAX) : limit(l) {}
    // Adds the bytes; false once the total passes the limit.
    bool charge(uint64_t bytes) {
        const uint64_t before = used.fetch_add(bytes, std::memory_order_relaxed);
        return before + bytes >= before && before + bytes <= limit;
    }
};

// ---- serial kernels ----

namespace detail {

// The serial kernels' map: key tuple -> head of its chain (the lowest build row).
template <class Tuple>
struct SerialJoinMap {
    std::vector<uint32_t> slots;  // entry + 1, 0 empty
    std::vector<Tuple> keys;
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> heads;
    uint64_t mask = 0;
    explicit SerialJoinMap(uint64_t n) {
        uint64_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        slots.assign(cap, 0);
        mask = cap - 1;
        keys.reserve(n), hashes.reserve(n), heads.reserve(n);
    }
    // The slot holding the key, or the empty slot where it would go.
    uint64_t locate(const Tuple& key, uint64_t h) const {
        uint64_t j = h & mask;
        while (slots[j] != 0) {
            const uint32_t e = slots[j] - 1;
            if (hashes[e] == h && join_key_equal(keys[e], key)) return j;
            j = (j + 1) & mask;
        }
        return j;
    }
};

}  // namespace detail

// Inner (kind 0) or Left (any other kind) join pairs, probe rows ascending and
// each probe row's matches in ascending build row order. Cancelled is looked
// for every 2048 probe rows; Memory when the pairs outgrow `mem`.
template <class W, int K>
Result<JoinIndices> join_serial(const std::vector<W>* probe_cols, size_t probe_ncols, const std::vector<W>* build_cols,
                                size_t build_ncols, std::span<const uint8_t> probe_valid,
                                std::span<const uint8_t> build_valid, uint8_t kind, QueryCtx& ctx, JoinMemory& mem) {
    using Tuple = KeyTuple<W, K>;
    const uint64_t nb = build_valid.size(), np = probe_valid.size();
    detail::SerialJoinMap<Tuple> map(nb);
    std::vector<uint32_t> next(nb, CHAIN_END);
    for (uint64_t i = nb; i-- > 0;) {
        if (!(build_valid[i] & 1)) continue;
        Tuple key = read_key_tuple<W, K>(build_cols, build_ncols, i);
        const uint64_t h = join_key_hash(key);
        const uint64_t j = map.locate(key, h);
        if (map.slots[j] != 0) {
            const uint32_t e = map.slots[j] - 1;
            next[i] = map.heads[e];
            map.heads[e] = uint32_t(i);
        } else {
            map.slots[j] = uint32_t(map.keys.size()) + 1;
            map.keys.push_back(std::move(key));
            map.hashes.push_back(h);
            map.heads.push_back(uint32_t(i));
        }
    }
    JoinIndices out;
    out.probe.reserve(np), out.build.reserve(np);
    uint64_t counted = 0, charged = 0;
    const bool empty = map.keys.empty();
    for (uint64_t p = 0; p < np; ++p) {
        if (p % CANCEL_CHECK_ROWS == 0 && ctx.is_cancelled()) return fail(EngineError::cancelled());
        bool matched = false;
        if ((probe_valid[p] & 1) && !empty) {
            const Tuple key = read_key_tuple<W, K>(probe_cols, probe_ncols, p);
            const uint64_t h = join_key_hash(key);
            const uint64_t j = map.locate(key, h);
            if (map.slots[j] != 0) {
                matched = true;
                for (uint32_t b = map.heads[map.slots[j] - 1]; b != CHAIN_END; b = next[b]) out.emit(p, b);
            }
        }
        if (!matched && kind != 0) out.emit_absent(p);
        if (out.size() - charged >= PROBE_CHUNK_ROWS || p + 1 == np) {
            if (!mem.charge((out.size() - charged) * JOIN_PAIR_BYTES)) return fail(EngineError::memory());
            charged = out.size();
        }
        if ((p + 1) % CANCEL_CHECK_ROWS == 0 || p + 1 == np) {
            ctx.add_rows(out.size() - counted);
            counted = out.size();
        }
    }
    return out;
}
inline constexpr auto join_serial_u64_k1 = &join_serial<uint64_t, 1>;
inline constexpr auto join_serial_u64_k2 = &join_serial<uint64_t, 2>;
inline constexpr auto join_serial_u64_k3 = &join_serial<uint64_t, 3>;
inline constexpr auto join_serial_u64_k4 = &join_serial<uint64_t, 4>;
inline constexpr auto join_serial_u64_kn = &join_serial<uint64_t, 0>;
inline constexpr auto join_serial_u128_k1 = &join_serial<u128, 1>;
inline constexpr auto join_serial_u128_k2 = &join_serial<u128, 2>;
inline constexpr auto join_serial_u128_k3 = &join_serial<u128, 3>;
inline constexpr auto join_serial_u128_k4 = &join_serial<u128, 4>;
inline constexpr auto join_serial_u128_kn = &join_serial<u128, 0>;

// ---- chunk and pairs probes over the 64 partition tables ----

// Read-only probe context: the 64 tables, the probe side's key words and
// validity, and the join kind (by value for chunk probes, by reference for
// pairs probes).
template <class W, int K>
struct ChunkProbeCtx {
    std::span<const PartTable<KeyTuple<W, K>>> tables;
    const std::vector<W>* key_cols = nullptr;
    size_t ncols = 0;
    std::span<const uint8_t> valid;
    uint8_t kind = 0;
};
template <class W, int K>
struct PairsProbeCtx {
    std::span<const PartTable<KeyTuple<W, K>>> tables;
    const std::vector<W>* key_cols = nullptr;
    size_t ncols = 0;
    std::span<const uint8_t> valid;
    const uint8_t* kind = nullptr;
};

namespace detail {

// The batch loop shared by chunk and pairs probes: a fill pass hashing up to
// 512 usable rows, then a probe pass looking them up in order.
template <class W, int K>
JoinIndices probe_parts_range(std::span<const PartTable<KeyTuple<W, K>>> tables, const std::vector<W>* cols,
                              size_t ncols, std::span<const uint8_t> valid, uint8_t kind, uint64_t start,
                              uint64_t end) {
    using Tuple = KeyTuple<W, K>;
    JoinIndices out;
    out.probe.reserve(end - start), out.build.reserve(end - start);
    struct Entry {
        Tuple key;
        uint64_t h;
        bool used;
    };
    std::vector<Entry> batch(PROBE_BATCH_ROWS);
    for (uint64_t a = start; a < end; a += PROBE_BATCH_ROWS) {
        const uint64_t n = std::min(end - a, PROBE_BATCH_ROWS);
        if (a + n > valid.size()) join_table_index_stop();
        for (uint64_t i = 0; i < n; ++i) {
            Entry& e = batch[i];
            e.used = valid[a + i] & 1;
            if (!e.used) continue;
            e.key = read_key_tuple<W, K>(cols, ncols, a + i);
            e.h = join_key_hash(e.key);
        }
        for (uint64_t i = 0; i < n; ++i) {
            const Entry& e = batch[i];
            const uint64_t p = a + i;
            uint32_t hit = CHAIN_END;
            const PartTable<Tuple>* t = nullptr;
            if (e.used) {
                const uint64_t part = join_partition_of(e.h);
                if (part >= tables.size()) join_table_index_stop();
                t = &tables[part];
                hit = t->find(e.key, e.h);
            }
            if (hit == CHAIN_END) {
                if (kind == 1) out.emit_absent(p);
                continue;
            }
            for (uint32_t x = hit; x != CHAIN_END; x = t->prev[x]) out.emit(p, t->rows[x]);
        }
    }
    return out;
}

}  // namespace detail

template <class W, int K>
JoinIndices part_probe_chunk(const ChunkProbeCtx<W, K>& c, uint64_t start, uint64_t end) {
    return detail::probe_parts_range<W, K>(c.tables, c.key_cols, c.ncols, c.valid, c.kind, start, end);
}
template <class W, int K>
JoinIndices part_probe_pairs(const PairsProbeCtx<W, K>& c, uint64_t start, uint64_t end) {
    const uint8_t kind = *c.kind;
    return detail::probe_parts_range<W, K>(c.tables, c.key_cols, c.ncols, c.valid, kind, start, end);
}
inline constexpr auto part_probe_chunk_u64_k1 = &part_probe_chunk<uint64_t, 1>;
inline constexpr auto part_probe_chunk_u64_k2 = &part_probe_chunk<uint64_t, 2>;
inline constexpr auto part_probe_chunk_u64_k3 = &part_probe_chunk<uint64_t, 3>;
inline constexpr auto part_probe_chunk_u64_k4 = &part_probe_chunk<uint64_t, 4>;
inline constexpr auto part_probe_chunk_u64_kn = &part_probe_chunk<uint64_t, 0>;
inline constexpr auto part_probe_chunk_u128_k1 = &part_probe_chunk<u128, 1>;
inline constexpr auto part_probe_chunk_u128_k2 = &part_probe_chunk<u128, 2>;
inline constexpr auto part_probe_chunk_u128_k3 = &part_probe_chunk<u128, 3>;
inline constexpr auto part_probe_chunk_u128_k4 = &part_probe_chunk<u128, 4>;
inline constexpr auto part_probe_chunk_u128_kn = &part_probe_chunk<u128, 0>;
inline constexpr auto part_probe_pairs_u64_k1 = &part_probe_pairs<uint64_t, 1>;
inline constexpr auto part_probe_pairs_u64_k2 = &part_probe_pairs<uint64_t, 2>;
inline constexpr auto part_probe_pairs_u64_k3 = &part_probe_pairs<uint64_t, 3>;
inline constexpr auto part_probe_pairs_u64_k4 = &part_probe_pairs<uint64_t, 4>;
inline constexpr auto part_probe_pairs_u64_kn = &part_probe_pairs<uint64_t, 0>;
inline constexpr auto part_probe_pairs_u128_k1 = &part_probe_pairs<u128, 1>;
inline constexpr auto part_probe_pairs_u128_k2 = &part_probe_pairs<u128, 2>;
inline constexpr auto part_probe_pairs_u128_k3 = &part_probe_pairs<u128, 3>;
inline constexpr auto part_probe_pairs_u128_k4 = &part_probe_pairs<u128, 4>;
inline constexpr auto part_probe_pairs_u128_kn = &part_probe_pairs<u128, 0>;

// The 64 partition row lists of a build side: every row (usable or not) in
// the list of its key's partition, ascending.
template <class W, int K>
std::vector<std::vector<uint32_t>> partition_build_rows(const KeyView<W>& view) {
    std::vector<std::vector<uint32_t>> lists(JOIN_PARTITIONS);
    const uint64_t n = view.valid.size();
    for (uint64_t r = 0; r < n; ++r) {
        uint64_t part = 0;
        if (view.valid[r] & 1) part = join_partition_of(join_key_hash(read_key_tuple<W, K>(view.cols, view.ncols, r)));
        lists[part].push_back(uint32_t(r));
    }
    return lists;
}
// The 64 tables of a build side, built on the calling thread.
template <class W, int K>
std::vector<PartTable<KeyTuple<W, K>>> build_part_tables(const KeyView<W>& view) {
    std::vector<std::vector<uint32_t>> lists = partition_build_rows<W, K>(view);
    std::vector<PartTable<KeyTuple<W, K>>> tables;
    tables.reserve(JOIN_PARTITIONS);
    for (auto& l : lists) tables.push_back(part_table_build<W, K>(view, std::move(l)));
    return tables;
}

// ---- dense probe ----

struct DenseProbeCtx {
    std::span<const uint8_t> valid;
    const std::vector<uint64_t>* key_col = nullptr;
    const DenseKeyTable* dense_table = nullptr;
    uint8_t kind = 0;
};
// Probe rows [start, end) against a dense table; keys compared unsigned.
JoinIndices dense_probe_chunk(const DenseProbeCtx& c, uint64_t start, uint64_t end);

}  // namespace dravik
