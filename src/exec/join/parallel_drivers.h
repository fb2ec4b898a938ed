// The parallel inner and left join drivers over key words. Both families
// split the build rows into the 64 hash partitions (one byte per row, exact
// row lists) and build one `PartTable` per partition on pool lanes, a
// consecutive group of partitions per thread. `join_fused` then hands the
// probe to the fused probe-and-gather stage, which returns output columns
// (`join_fused_u64_k1` first tries the dense table of one narrow key);
// `join_pairs` probes ranges of 65,536 rows on pool lanes and returns
// every pair in probe order, for the caller to cut to its row limit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "blocks/error.h"
#include "exec/join/fused.h"
#include "exec/join/kernels.h"
#include "kernels/gather.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

// The sizes of the consecutive groups the 64 partitions are built in with T
// threads: ceil(64 / min(64, T)) each but the last; one group when T < 2.
std::vector<uint64_t> part_build_groups(uint64_t T);

// A test seam: called, when set, at the start of every build thread.
using JoinBuildHook = void (*)(void* arg);
void set_join_build_hook(JoinBuildHook hook, void* arg);

// The 64 row lists of the build side: every row, usable or not, in the list
// of bits 57..62 of its key tuple's hash, ascending, each list sized exactly.
template <class W, int K>
std::vector<std::vector<uint32_t>> join_partition_rows(const KeyView<W>& view);

// The 64 tables built from the 64 lists (consumed) on the groups' threads.
template <class W, int K>
std::vector<PartTable<KeyTuple<W, K>>> join_build_tables(const KeyView<W>& view,
                                                         std::vector<std::vector<uint32_t>> lists, uint64_t T);

template <class W, int K>
Result<std::vector<CellRef>> join_fused(const std::vector<W>* probe_cols, size_t probe_ncols,
                                        const std::vector<W>* build_cols, size_t build_ncols,
                                        std::span<const uint8_t> probe_valid, std::span<const uint8_t> build_valid,
                                        uint8_t kind, std::span<const GatherDescriptor> out_cols, QueryCtx& ctx,
                                        JoinMemory& mem);

template <class W, int K>
Result<JoinIndices> join_pairs(const std::vector<W>* probe_cols, size_t probe_ncols, const std::vector<W>* build_cols,
                               size_t build_ncols, std::span<const uint8_t> probe_valid,
                               std::span<const uint8_t> build_valid, uint8_t kind, QueryCtx& ctx, JoinMemory& mem);

inline constexpr auto join_fused_u64_k1 = &join_fused<uint64_t, 1>;
inline constexpr auto join_fused_u64_k2 = &join_fused<uint64_t, 2>;
inline constexpr auto join_fused_u64_k3 = &join_fused<uint64_t, 3>;
inline constexpr auto join_fused_u64_k4 = &join_fused<uint64_t, 4>;
inline constexpr auto join_fused_u64_kn = &join_fused<uint64_t, 0>;
inline constexpr auto join_fused_u128_k1 = &join_fused<u128, 1>;
inline constexpr auto join_fused_u128_k2 = &join_fused<u128, 2>;
inline constexpr auto join_fused_u128_k3 = &join_fused<u128, 3>;
inline constexpr auto join_fused_u128_k4 = &join_fused<u128, 4>;
inline constexpr auto join_fused_u128_kn = &join_fused<u128, 0>;
inline constexpr auto join_pairs_u64_k1 = &join_pairs<uint64_t, 1>;
inline constexpr auto join_pairs_u64_k2 = &join_pairs<uint64_t, 2>;
inline constexpr auto join_pairs_u64_k3 = &join_pairs<uint64_t, 3>;
inline constexpr auto join_pairs_u64_k4 = &join_pairs<uint64_t, 4>;
inline constexpr auto join_pairs_u64_kn = &join_pairs<uint64_t, 0>;
inline constexpr auto join_pairs_u128_k1 = &join_pairs<u128, 1>;
inline constexpr auto join_pairs_u128_k2 = &join_pairs<u128, 2>;
inline constexpr auto join_pairs_u128_k3 = &join_pairs<u128, 3>;
inline constexpr auto join_pairs_u128_k4 = &join_pairs<u128, 4>;
inline constexpr auto join_pairs_u128_kn = &join_pairs<u128, 0>;

}  // namespace dravik
