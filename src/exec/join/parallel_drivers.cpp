// The fused and row-limited parallel join drivers over key words.
#include "exec/join/parallel_drivers.h"
#include "exec/join/workers.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "exec/join/thread_bodies.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// Runs a parallel hash join in two stages: build-side rows are split by key hash into lists and
// each list becomes a table, then the probe side is looked up against the tables. Both drivers
// share the build stage through `build_side_tables` and differ in what the probe yields: output
// columns from `join_fused`, index pairs from `join_pairs`. A single 64-bit key may skip the
// partitioning altogether through a dense table. The two atomics here are the only state that
// outlives a call; tables, views and probe contexts live on the driver's stack.
std::atomic<JoinBuildHook> g_build_hook{nullptr};
std::atomic<void*> g_build_hook_arg{nullptr};

}  // namespace

void set_join_build_hook(JoinBuildHook hook, void* arg) {
    // The argument goes in before the release store of the hook, so a build thread that sees the
    // new hook also sees its argument.
    g_build_hook_arg.store(arg, std::memory_order_relaxed);
    g_build_hook.store(hook, std::memory_order_release);
}

std::vector<uint64_t> part_build_groups(uint64_t T) {
    std::vector<uint64_t> out;
    for (const ChunkRange& g : fused_shares(JOIN_PARTITIONS, T)) out.push_back(g.end - g.start);
    return out;
}

// Two passes: the first hashes each key once, keeping its partition in a byte and counting, the
// second only distributes row numbers. Validity supplies the row count but filters nothing here.
// Row numbers are stored in 32 bits, so the build side must fit that range.
template <class W, int K>
std::vector<std::vector<uint32_t>> join_partition_rows(const KeyView<W>& view) {
    const uint64_t n = view.valid.size();
    std::vector<uint8_t> part(n);
    std::array<uint32_t, JOIN_PARTITIONS> counts{};
    for (uint64_t r = 0; r < n; ++r) {
        const uint8_t p = uint8_t(join_partition_of(join_key_hash(read_key_tuple<W, K>(view.cols, view.ncols, r))));
        part[r] = p;
        ++counts[p];
    }
    std::vector<std::vector<uint32_t>> lists(JOIN_PARTITIONS);
    // The exact counts keep the pushes below from reallocating.
    for (uint64_t p = 0; p < JOIN_PARTITIONS; ++p) lists[p].reserve(counts[p]);
    for (uint64_t r = 0; r < n; ++r) lists[part[r]].push_back(uint32_t(r));
    return lists;
}

// The thread bodies of the builds and of the row-limited probes: one table
// per partition row list of the share, one pair list per range of the share.
template <class W, int K>
constexpr auto part_table_build_thread = &scoped_task_body<&part_table_build<W, K>>;
template <class W, int K>
constexpr auto part_probe_pairs_thread = &scoped_task_body<&part_probe_pairs<W, K>>;
// These are only per-shape names for the bodies; the code below uses the templates directly, hence
// the unused marks.
#define DV_PART_THREADS(S, W, K)                                                                \
    [[maybe_unused]] constexpr auto part_table_build_##S##_thread = part_table_build_thread<W, K>; \
    [[maybe_unused]] constexpr auto part_probe_pairs_##S##_thread = part_probe_pairs_thread<W, K>;
DV_JOIN_KEY_SHAPES(DV_PART_THREADS)
#undef DV_PART_THREADS

template <class W, int K>
std::vector<PartTable<KeyTuple<W, K>>> join_build_tables(const KeyView<W>& view,
                                                         std::vector<std::vector<uint32_t>> lists, uint64_t T) {
    using Record = TaskRecordOf<&part_table_build<W, K>>;
    // The lists are moved into the tasks, while the view is passed by address and must stay alive
    // until the results are collected.
    return join_task_results(scoped_fan_out(std::move(lists), T, &view, [](Record&& task) {
        // Acquire pairs with the release store in `set_join_build_hook`, which makes the relaxed
        // read of the argument sufficient.
        if (JoinBuildHook hook = g_build_hook.load(std::memory_order_acquire))
            hook(g_build_hook_arg.load(std::memory_order_relaxed));
        return part_table_build_thread<W, K>(std::move(task));
    }));
}

namespace {

// The partition pass and the table builds shared by both families; none
// when the cancel flag is set after the lists or after the builds.
template <class W, int K>
std::optional<std::vector<PartTable<KeyTuple<W, K>>>> build_side_tables(const KeyView<W>& view, uint64_t T,
                                                                        QueryCtx& ctx) {
    std::vector<std::vector<uint32_t>> lists = join_partition_rows<W, K>(view);
    // Stopping here saves the table builds. An empty optional means cancelled; an empty build side
    // still returns tables.
    if (ctx.is_cancelled()) return std::nullopt;
    std::vector<PartTable<KeyTuple<W, K>>> tables = join_build_tables<W, K>(view, std::move(lists), T);
    if (ctx.is_cancelled()) return std::nullopt;
    return tables;
}

}  // namespace

template <class W, int K>
Result<std::vector<CellRef>> join_fused(const std::vector<W>* probe_cols, size_t probe_ncols,
                                        const std::vector<W>* build_cols, size_t build_ncols,
                                        std::span<const uint8_t> probe_valid, std::span<const uint8_t> build_valid,
                                        uint8_t kind, std::span<const GatherDescriptor> out_cols, QueryCtx& ctx,
                                        JoinMemory& mem) {
    const uint64_t np = probe_valid.size();
    if constexpr (std::is_same_v<W, uint64_t> && K == 1) {
        // Guards the read of `build_cols[0]`. When no dense table is returned, control falls
        // through to the partition tables.
        if (build_ncols >= 1) {
            if (std::optional<DenseKeyTable> dense = dense_key_table(build_cols[0], build_valid)) {
                if (ctx.is_cancelled()) return fail(EngineError::cancelled());
                // The context points into `dense`, a local that stays alive until the gather call
                // returns.
                const DenseProbeCtx pc{probe_valid, &probe_cols[0], &*dense, kind};
                return fused_probe_gather_dense_u64_k1(out_cols, np, ctx, pc, mem);
            }
        }
    }
    const uint64_t T = join_worker_count();
    const KeyView<W> view{build_cols, build_ncols, build_valid};
    auto tables = build_side_tables<W, K>(view, T, ctx);
    if (!tables) return fail(EngineError::cancelled());
    const ChunkProbeCtx<W, K> pc{*tables, probe_cols, probe_ncols, probe_valid, kind};
    return fused_probe_gather<ChunkProbeCtx<W, K>, &part_probe_chunk<W, K>>(out_cols, np, ctx, pc, mem);
}

// Each range fills its own pair list, so probing threads share no output; the lists are then
// joined in range order, which preserves probe order.
template <class W, int K>
Result<JoinIndices> join_pairs(const std::vector<W>* probe_cols, size_t probe_ncols, const std::vector<W>* build_cols,
                               size_t build_ncols, std::span<const uint8_t> probe_valid,
                               std::span<const uint8_t> build_valid, uint8_t kind, QueryCtx& ctx, JoinMemory& mem) {
    const uint64_t T = join_worker_count();
    const KeyView<W> view{build_cols, build_ncols, build_valid};
    auto tables = build_side_tables<W, K>(view, T, ctx);
    if (!tables) return fail(EngineError::cancelled());
    const uint64_t np = probe_valid.size();
    std::vector<ChunkRange> ranges = fused_chunk_plan(np);
    // `kind` is passed by address, unlike in `join_fused`; the parameter outlives the fan-out,
    // whose results are collected in this function.
    const PairsProbeCtx<W, K> pc{*tables, probe_cols, probe_ncols, probe_valid, &kind};
    // A probe of exactly `PROBE_CHUNK_ROWS` rows uses one thread; one row more asks for T.
    const uint64_t threads = np <= PROBE_CHUNK_ROWS ? 1 : T;
    std::vector<JoinIndices> parts =
        join_task_results(scoped_fan_out(std::move(ranges), threads, &pc, part_probe_pairs_thread<W, K>));
    uint64_t total = 0;
    for (const JoinIndices& j : parts) total += j.size();
    // The merged size is charged before it is allocated, so a refused charge returns the memory
    // error without reserving the output.
    if (!mem.charge(total * JOIN_PAIR_BYTES)) return fail(EngineError::memory());
    JoinIndices out;
    out.probe.reserve(total), out.build.reserve(total);
    // Lists of 3, 0 and 5 pairs give a total of 8, with the third list landing at positions 3 to
    // 7.
    for (JoinIndices& j : parts) {
        out.probe.insert(out.probe.end(), j.probe.begin(), j.probe.end());
        out.build.insert(out.build.end(), j.build.begin(), j.build.end());
        // Swapping with a temporary releases the copied list's storage at once, which `clear()`
        // would not, so memory falls as the merge proceeds.
        std::vector<uint64_t>().swap(j.probe);
        std::vector<OptIndex>().swap(j.build);
    }
    ctx.add_rows(total);
    return out;
}

// The template bodies are defined in this source file, so other sources can link only to the
// shapes instantiated below. A new shape needs a line here as well as its constants in the header.
#define DV_JOIN_PARALLEL_MEMBERS(W, K)                                                                               \
    template std::vector<std::vector<uint32_t>> join_partition_rows<W, K>(const KeyView<W>&);                       \
    template std::vector<PartTable<KeyTuple<W, K>>> join_build_tables<W, K>(                                        \
        const KeyView<W>&, std::vector<std::vector<uint32_t>>, uint64_t);                                           \
    template Result<std::vector<CellRef>> join_fused<W, K>(                                                         \
        const std::vector<W>*, size_t, const std::vector<W>*, size_t, std::span<const uint8_t>,                     \
        std::span<const uint8_t>, uint8_t, std::span<const GatherDescriptor>, QueryCtx&, JoinMemory&);              \
    template Result<JoinIndices> join_pairs<W, K>(const std::vector<W>*, size_t, const std::vector<W>*, size_t,     \
                                                  std::span<const uint8_t>, std::span<const uint8_t>, uint8_t,      \
                                                  QueryCtx&, JoinMemory&);

// K = 0 is the shape whose column count comes from the run-time `ncols` arguments.
DV_JOIN_PARALLEL_MEMBERS(uint64_t, 1)
DV_JOIN_PARALLEL_MEMBERS(uint64_t, 2)
DV_JOIN_PARALLEL_MEMBERS(uint64_t, 3)
DV_JOIN_PARALLEL_MEMBERS(uint64_t, 4)
DV_JOIN_PARALLEL_MEMBERS(uint64_t, 0)
DV_JOIN_PARALLEL_MEMBERS(u128, 1)
DV_JOIN_PARALLEL_MEMBERS(u128, 2)
DV_JOIN_PARALLEL_MEMBERS(u128, 3)
DV_JOIN_PARALLEL_MEMBERS(u128, 4)
DV_JOIN_PARALLEL_MEMBERS(u128, 0)

}  // namespace dravik
