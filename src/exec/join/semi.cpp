// The semi and anti join driver: partition lists, the tables built on scoped
// threads and the probe ranges tested on pool lanes.
#include "exec/join/semi.h"

#include <array>

#include "exec/join/fused.h"
#include "exec/join/thread_bodies.h"

namespace dravik {

namespace {

// The thread bodies: one table per partition row list of the share, the kept
// rows of every range of the share.
template <class W, int K>
constexpr auto semi_anti_part_build_thread = &scoped_task_body<&semi_anti_part_build<W, K>>;
template <class W, int K>
constexpr auto semi_anti_part_probe_thread = &scoped_task_body<&semi_anti_part_probe<W, K>>;
// The driver takes the thread bodies by template argument and reads none of these per-shape names,
// hence the maybe_unused.
#define DV_SEMI_THREADS(S, W, K)                                                                          \
    [[maybe_unused]] constexpr auto semi_anti_part_build_##S##_thread = semi_anti_part_build_thread<W, K>; \
    [[maybe_unused]] constexpr auto semi_anti_part_probe_##S##_thread = semi_anti_part_probe_thread<W, K>;
DV_JOIN_KEY_SHAPES(DV_SEMI_THREADS)
#undef DV_SEMI_THREADS

}  // namespace

// With build keys {7, null} and probe keys {7, 9, null}, semi keeps row 0 and anti keeps rows 1
// and 2. An empty build side leaves every list empty, so semi keeps nothing and anti keeps every
// probe row.
template <class W, int K>
Result<std::vector<uint64_t>> join_semi_anti(const std::vector<W>* probe_cols, size_t probe_ncols,
                                             const std::vector<W>* build_cols, size_t build_ncols,
                                             std::span<const uint8_t> probe_valid, std::span<const uint8_t> build_valid,
                                             bool semi, bool parallel, QueryCtx& ctx, uint64_t threads) {
    const uint64_t nb = build_valid.size();
    std::vector<uint8_t> part(nb);
    std::array<uint32_t, JOIN_PARTITIONS> counts{};
    for (uint64_t r = 0; r < nb; ++r) {
        // Rows with a null key are hashed too, so the key columns must hold a word for every row;
        // the table build drops those rows later. The probe must pick its partition by this same
        // hash, or it would search the wrong table.
        part[r] = uint8_t(join_partition_of(join_key_hash(read_key_tuple<W, K>(build_cols, build_ncols, r))));
        ++counts[part[r]];
    }
    std::vector<std::vector<uint32_t>> lists(JOIN_PARTITIONS);
    // The exact counts spare the lists any regrowth while they fill.
    for (uint64_t p = 0; p < JOIN_PARTITIONS; ++p) lists[p].reserve(counts[p]);
    for (uint64_t r = 0; r < nb; ++r) lists[part[r]].push_back(uint32_t(r));
    // Swapping with an empty vector gives the byte per build row back before the tables are built;
    // clear() would keep the capacity.
    std::vector<uint8_t>().swap(part);
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    const uint64_t T = parallel ? threads : 1;
    const SemiAntiBuildCtx<W> bctx{build_cols, build_ncols, build_valid};
    // The tables must come back in list order, as the probe indexes them by partition number.
    std::vector<PartTable<KeyTuple<W, K>>> tables =
        join_task_results(scoped_fan_out(std::move(lists), T, &bctx, semi_anti_part_build_thread<W, K>));
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    const uint64_t np = probe_valid.size();
    // The context only views the tables, so they must stay in place until the probe ends.
    const SemiAntiProbeCtx<W, K> pctx{probe_valid, probe_cols, probe_ncols, tables, uint8_t(semi ? 1 : 0)};
    // A probe side of one range or less has no work to share, so it gets one thread.
    std::vector<std::vector<uint64_t>> parts = join_task_results(scoped_fan_out(
        fused_chunk_plan(np), np <= PROBE_CHUNK_ROWS ? 1 : T, &pctx, semi_anti_part_probe_thread<W, K>));
    uint64_t total = 0;
    for (const auto& v : parts) total += v.size();
    std::vector<uint64_t> out;
    out.reserve(total);
    // Ranges ascend and so do the rows within each, so appending them in plan order needs no sort.
    for (const auto& v : parts) out.insert(out.end(), v.begin(), v.end());
    return out;
}

// The template's body is in this file alone, so a key shape without an instantiation here fails to
// link for its callers elsewhere.
#define DV_SEMI_MEMBERS(W, K)                                                                                    \
    template Result<std::vector<uint64_t>> join_semi_anti<W, K>(const std::vector<W>*, size_t, const std::vector<W>*, \
                                                                size_t, std::span<const uint8_t>,                \
                                                                std::span<const uint8_t>, bool, bool, QueryCtx&, \
                                                                uint64_t);
DV_SEMI_MEMBERS(uint64_t, 1)
DV_SEMI_MEMBERS(uint64_t, 2)
DV_SEMI_MEMBERS(uint64_t, 3)
DV_SEMI_MEMBERS(uint64_t, 4)
DV_SEMI_MEMBERS(uint64_t, 0)
DV_SEMI_MEMBERS(u128, 1)
DV_SEMI_MEMBERS(u128, 2)
DV_SEMI_MEMBERS(u128, 3)
DV_SEMI_MEMBERS(u128, 4)
DV_SEMI_MEMBERS(u128, 0)
#undef DV_SEMI_MEMBERS

}  // namespace dravik
