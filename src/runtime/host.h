// The process-wide runtime record: the worker pool, the worker-count setting,
// engine-wide settings and cache slots, created on first use and never
// destroyed; plus the host probes (processors, memory budget, cache sizes,
// instruction sets). The file probes take a root directory so tests can feed
// them a fake tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/stop.h"

namespace dravik {

class WorkerPool;

// Row count from which the table sort, the in-memory group-by finish and the
// distinct-count aggregate take their parallel paths.
inline constexpr uint64_t PARALLEL_MIN_ROWS = 262144;
// Budget when neither physical memory nor a cgroup limit is known.
inline constexpr uint64_t HOST_DEFAULT_BUDGET = 1073741824;
// Cgroup limit values from this one up mean "unlimited".
inline constexpr uint64_t CGROUP_UNLIMITED_FROM = uint64_t(1) << 60;
inline constexpr uint64_t DEFAULT_L2_BYTES = 524288;
inline constexpr uint64_t DEFAULT_L3_BYTES = 8388608;

// One mutex-guarded cache slot with an entry limit. Its entries belong to the
// storage code that fills the slot; they are kept here type-erased by key.
struct CacheSlot {
    struct Entry {
        std::string key;
        std::shared_ptr<void> value;
    };
    explicit CacheSlot(uint64_t max_entries) : limit(max_entries) {}
    PoisonMutex lock;
    std::vector<Entry> entries;  // guarded by lock
    const uint64_t limit;
};

struct HostResources {
    static constexpr uint64_t PARALLEL_MIN_ROWS = dravik::PARALLEL_MIN_ROWS;

    std::shared_ptr<WorkerPool> pool;
    // Requested worker count; 0 means one per online processor. Written by
    // set_workers and read by any thread, hence atomic.
    std::atomic<uint64_t> workers{0};
    // When not 0, returned by host_memory_budget instead of the computed budget.
    std::atomic<uint64_t> budget_preset{0};
    PoisonMutex spill_dir_lock;
    std::optional<std::string> spill_dir;  // guarded by spill_dir_lock
    std::atomic<uint64_t> spill_counter{0};
    CacheSlot dict_cache{32};
    CacheSlot column_file_cache{256};
    CacheSlot block_index_cache{64};
};

// The record, created exactly once on first use (safe under concurrent first use).
HostResources& host_resources();

// Online processors as the system reports them now; 1 when unknown.
uint64_t host_cpu_count();
// The set_workers value when not 0, else the online-processor count (asked on
// every call). Not bounded by the pool's cap.
uint64_t effective_worker_count(const HostResources& host);
// Engine-side bodies of the module functions set_workers and effective_workers.
void set_workers(uint64_t n);
uint64_t effective_workers();

// Memory budget: the preset when set, else 80% (rounded down to a multiple of
// 8) of min(physical memory, cgroup limit), or 1 GiB when neither is known.
// Read from the system again once the last reading is a second old.
uint64_t host_memory_budget(const HostResources& host);
// The same computation with an explicit file-system root ("" is the real one)
// and physical memory size (none = unknown).
uint64_t memory_budget_under(const std::string& root, std::optional<uint64_t> physical);
// Physical memory from the system's page counts; none when unknown.
std::optional<uint64_t> host_physical_memory();
// The directories whose limit files are read, in reading order, for the given
// text of /proc/self/cgroup (none when it could not be read). Paths are
// absolute and exclude the root prefix.
std::vector<std::string> cgroup_probe_dirs(const std::optional<std::string>& cgroup_text);
// The smallest limit found in the cgroup files under root; none when no limit.
std::optional<uint64_t> cgroup_memory_limit(const std::string& root);
// Parses one limit file's text: none for "max", malformed text or values of
// 2^60 and more.
std::optional<uint64_t> parse_cgroup_limit(std::string_view text);

// Size in bytes of the processor cache of the given level, from cpu0's cache
// entries under root; none when not found or unreadable.
std::optional<uint64_t> probe_cache_sizes(uint32_t level, const std::string& root = "");

struct CacheSizes {
    uint64_t l2;
    uint64_t l3;
};
// Computed once on first use; 512 KiB and 8 MiB stand in for unknown levels.
const CacheSizes& cache_sizes();
CacheSizes cache_sizes_under(const std::string& root);

// ---- instruction sets ----
//
// Kernels whose loops gain from wider registers come in two copies compiled
// from one source, the baseline one and one for AVX2, and pick one per call
// from `active_isa()`. The processor is asked once per process. A few
// families whose loops gain markedly from 512-bit registers (64-bit minimum
// and maximum have no AVX2 instruction) have a third copy and pick it from
// `wide_isa()`.

enum class Isa : uint8_t { Base = 0, Avx2 = 1, Avx512 = 2 };
inline constexpr size_t ISA_COUNT = 2;
// The families with an AVX-512 copy.
inline constexpr size_t WIDE_ISA_COUNT = 3;

// Whether the AVX2 copies run: the processor has AVX2 (asked once) and the
// baseline copies are not forced.
bool cpu_has_avx2();
// Whether the AVX-512 copies run: the processor has AVX-512 F, BW, DQ and VL
// and no narrower set is forced.
bool cpu_has_avx512();
inline Isa active_isa() { return cpu_has_avx2() ? Isa::Avx2 : Isa::Base; }
inline Isa wide_isa() { return cpu_has_avx512() ? Isa::Avx512 : active_isa(); }
// Test switch: on, every family with an AVX2 copy runs its baseline copy.
void force_baseline_isa(bool on);
// Test switch: the widest set any family may run (Avx512: no limit).
void force_isa_cap(Isa widest);

// The copy of a body for one instruction set: `IsaClone<I>::run<Body, A...>`
// calls Body::template run<I>(args...) from a function compiled for I. The
// body is always_inline, so its loops (and what it inlines) are compiled
// for I, with the vectoriser's dynamic cost model (the cheapest one, the
// default at -O2, leaves loops of run-time length scalar). A table of
// `&IsaClone<I>::template run<...>` per set is the family.
// Clang has no per-function optimisation attribute; it vectorises those loops
// by default.
#if defined(__clang__)
#define DV_ISA_VECTORISE
// clang knows no vector-width preference in a target string and would drop
// the whole attribute; its AVX-512 copies keep the default width.
#define DV_AVX512_TARGET "avx2,avx512f,avx512bw,avx512dq,avx512vl"
#else
#define DV_ISA_VECTORISE gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")
#define DV_AVX512_TARGET "avx2,avx512f,avx512bw,avx512dq,avx512vl,prefer-vector-width=512"
#endif
template <Isa I>
struct IsaClone;
template <>
struct IsaClone<Isa::Base> {
    template <class Body, class... A>
    [[DV_ISA_VECTORISE]] static void run(A... args) {
        Body::template run<Isa::Base>(args...);
    }
};
template <>
struct IsaClone<Isa::Avx2> {
    template <class Body, class... A>
    [[gnu::target("avx2"), DV_ISA_VECTORISE]] static void run(A... args) {
        Body::template run<Isa::Avx2>(args...);
    }
};
template <>
struct IsaClone<Isa::Avx512> {
    template <class Body, class... A>
    [[gnu::target(DV_AVX512_TARGET), DV_ISA_VECTORISE]] static void run(
        A... args) {
        Body::template run<Isa::Avx512>(args...);
    }
};

// The baseline and AVX2 copies of a body, run by `active_isa()`: the one
// call of a kernel family whose copies stop at AVX2, for loops that wait on
// memory and gain nothing from 512-bit registers.
template <class Body, class... A>
inline void run_narrow(A... args) {
    using Fn = void (*)(A...);
    static constexpr Fn copies[ISA_COUNT] = {&IsaClone<Isa::Base>::template run<Body, A...>,
                                             &IsaClone<Isa::Avx2>::template run<Body, A...>};
    copies[uint8_t(active_isa())](args...);
}

// The three copies of a body, run by `wide_isa()`: the family of a kernel
// with an AVX-512 copy is this one call.
template <class Body, class... A>
inline void run_wide(A... args) {
    using Fn = void (*)(A...);
    static constexpr Fn copies[WIDE_ISA_COUNT] = {&IsaClone<Isa::Base>::template run<Body, A...>,
                                                  &IsaClone<Isa::Avx2>::template run<Body, A...>,
                                                  &IsaClone<Isa::Avx512>::template run<Body, A...>};
    copies[uint8_t(wide_isa())](args...);
}

}  // namespace dravik
