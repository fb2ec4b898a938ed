// Semi and anti joins over key words: the build side is split into the 64
// hash partitions, one `PartTable` per partition, and probe rows are tested
// in ranges of 65,536 rows; the result is the kept probe rows, ascending.
// Semi keeps rows whose usable key occurs among the usable build keys, Anti
// every other row (rows with a null key included).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "exec/join/kernels.h"

namespace dravik {

template <class W>
struct SemiAntiBuildCtx {
    const std::vector<W>* cols = nullptr;
    size_t ncols = 0;
    std::span<const uint8_t> valid;
};
template <class W, int K>
struct SemiAntiProbeCtx {
    std::span<const uint8_t> valid;
    const std::vector<W>* cols = nullptr;
    size_t ncols = 0;
    std::span<const PartTable<KeyTuple<W, K>>> tables;
    uint8_t semi = 1;
};

// One partition's table; rows with an unusable key get no entry.
template <class W, int K>
PartTable<KeyTuple<W, K>> semi_anti_part_build(const SemiAntiBuildCtx<W>& c, std::vector<uint32_t> list) {
    return part_table_build<W, K>(KeyView<W>{c.cols, c.ncols, c.valid}, std::move(list));
}
// The rows of [start, end) the join keeps: found == semi.
template <class W, int K>
std::vector<uint64_t> semi_anti_part_probe(const SemiAntiProbeCtx<W, K>& c, uint64_t start, uint64_t end) {
    std::vector<uint64_t> out;
    for (uint64_t r = start; r < end; ++r) {
        if (r >= c.valid.size()) join_table_index_stop();
        bool found = false;
        if (c.valid[r] & 1) {
            const KeyTuple<W, K> key = read_key_tuple<W, K>(c.cols, c.ncols, r);
            const uint64_t h = join_key_hash(key);
            found = c.tables[join_partition_of(h)].find(key, h) != CHAIN_END;
        }
        if (found == bool(c.semi & 1)) out.push_back(r);
    }
    return out;
}

// The kept probe rows, or Cancelled (looked for after partitioning and after
// building). `parallel` clear runs everything on the calling thread.
template <class W, int K>
Result<std::vector<uint64_t>> join_semi_anti(const std::vector<W>* probe_cols, size_t probe_ncols,
                                             const std::vector<W>* build_cols, size_t build_ncols,
                                             std::span<const uint8_t> probe_valid, std::span<const uint8_t> build_valid,
                                             bool semi, bool parallel, QueryCtx& ctx, uint64_t threads);
inline constexpr auto join_semi_anti_u64_k1 = &join_semi_anti<uint64_t, 1>;
inline constexpr auto join_semi_anti_u64_k2 = &join_semi_anti<uint64_t, 2>;
inline constexpr auto join_semi_anti_u64_k3 = &join_semi_anti<uint64_t, 3>;
inline constexpr auto join_semi_anti_u64_k4 = &join_semi_anti<uint64_t, 4>;
inline constexpr auto join_semi_anti_u64_kn = &join_semi_anti<uint64_t, 0>;
inline constexpr auto join_semi_anti_u128_k1 = &join_semi_anti<u128, 1>;
inline constexpr auto join_semi_anti_u128_k2 = &join_semi_anti<u128, 2>;
inline constexpr auto join_semi_anti_u128_k3 = &join_semi_anti<u128, 3>;
inline constexpr auto join_semi_anti_u128_k4 = &join_semi_anti<u128, 4>;
inline constexpr auto join_semi_anti_u128_kn = &join_semi_anti<u128, 0>;

}  // namespace dravik
