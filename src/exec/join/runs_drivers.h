// The key-runs parallel join drivers: inner and left joins whose key columns
// all decode straight from their blocks into 64-bit key words. The build
// side is decoded leaf by leaf while it is partitioned, its 64 tables are
// built on pool lanes (or one narrow integer key, or two packed into one
// word, is indexed by value), and the probe side's key runs go to the fused
// probe-and-gather stage, whose ranges decode their own probe keys leaf by
// leaf in place. An Inner join whose right side is more than
// twice the left builds on the left side (`swapped`); the pairs then name the
// left row first all the same, and the output follows the right rows.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "blocks/error.h"
#include "exec/join/fused.h"
#include "exec/join/kernels.h"
#include "exec/join/keyruns.h"
#include "exec/join/tables.h"
#include "kernels/gather.h"
#include "pipeline/mod/ctx.h"
#include "plan/plan.h"
#include "runtime/raw_vector.h"

namespace dravik {

// Rows a probe kernel reads ahead of the row it looks up, for the prefetch
// of its table slot.
inline constexpr uint64_t PROBE_PREFETCH_ROWS = 16;
// Build tables of more bytes than this (past the first-level cache) are
// prefetched while probing.
inline constexpr uint64_t PROBE_PREFETCH_MIN_BYTES = uint64_t(1) << 15;

// What a key-runs probe kernel reads: the probe key columns' runs (one for
// K = 1 and the dense kernel, or two whose words `packing` packs into one),
// the 64 tables or the dense table, the join kind and bit 0 = the build side
// is the left input.
template <int K>
struct RunsProbeCtx {
    std::span<const KeyRuns> key_runs;
    std::span<const RunsPartTable<K>> tables;
    const DenseKeyTable* dense_table = nullptr;
    uint8_t kind = 0;
    uint8_t swapped = 0;
    const KeyPacking* packing = nullptr;
    const FlatKeyTable* flat = nullptr;
    // One unpacked key: probe leaves this rules out are passed over undecoded.
    const KeyZoneFilter* zone = nullptr;
    // The positions of the probe key leaves `zone` leaves in, ascending, when
    // they were listed once for the join: the walks then visit these alone.
    const std::vector<uint32_t>* zone_leaves = nullptr;
};

// A left join's window of n probe rows from r0 whose candidates cand[0..k)
// found entries found[j] (CHAIN_END: absent) of a flat table's rows and
// chains: when no found key has a second build row, every row of the window
// is appended absent at once and the found ones are marked in place (true).
// False, with nothing appended, when one has more rows: the caller then
// walks the window row by row.
// The in-place step itself, candidate j's build row being row_of(j).
template <class RowOf>
void left_window_mark(JoinIndices& out, uint64_t r0, uint64_t n, const uint32_t* cand, const uint32_t* found,
                      uint64_t k, RowOf&& row_of) {
    const size_t at = out.probe.size();
    out.emit_absent_run(r0, n);
    for (uint64_t j = 0; j < k; ++j) {
        if (found[j] == CHAIN_END) continue;
        if (cand[j] >= n) [[unlikely]]
            join_table_index_stop();
        out.build[at + cand[j]] = OptIndex{1, row_of(j)};
    }
}

inline bool left_window_in_place(JoinIndices& out, uint64_t r0, uint64_t n, const uint32_t* cand,
                                 const uint32_t* found, uint64_t k, std::span<const uint32_t> rows,
                                 std::span<const uint32_t> prev) {
    for (uint64_t j = 0; j < k; ++j) {
        const uint32_t e = found[j];
        if (e == CHAIN_END) continue;
        if (e >= rows.size() || e >= prev.size()) [[unlikely]]
            join_table_index_stop();
        if (prev[e] != CHAIN_END) return false;
    }
    left_window_mark(out, r0, n, cand, found, k, [&](uint64_t j) { return rows[found[j]]; });
    return true;
}

// The filter of a flat table's keys when the key kind is integer-like and the
// table small enough for the keys to be listed cheaply; none otherwise.
std::optional<KeyZoneFilter> flat_zone_filter(const FlatKeyTable& t, Kind kind);
// Whether the probe kernels pass over the leaves a zone filter rules out (on
// by default); the switch lets tests decode every leaf on the same inputs.
bool join_zone_skip_enabled();
void set_join_zone_skip(bool on);

// The positions of the leaves of `runs` that `zone` leaves in, ascending,
// their headers read by ranges of leaves on up to `workers` pool lanes; none
// when the probe kernels pass over no leaf (the switch off) or the leaves are
// too many to number in 32 bits.
std::optional<std::vector<uint32_t>> zone_kept_leaves(const KeyRuns& runs, const KeyZoneFilter& zone,
                                                      uint64_t workers);

// The probe rows of n an inner join may match: those of the leaves the zone
// filter leaves in (all n for other kinds, a packing or no filter).
uint64_t fused_work_rows(const RunsProbeCtx<1>& c, uint64_t n);

// Probe rows [start, end) decoded from the key runs, looked up in the 64 tables.
template <int K>
JoinIndices runs_probe_chunk(const RunsProbeCtx<K>& c, uint64_t start, uint64_t end);
// The same against a dense table; keys and its minimum compared as signed.
JoinIndices runs_dense_probe_chunk(const RunsProbeCtx<1>& c, uint64_t start, uint64_t end);
// The same against the flat table: a window's rows are tested against its
// filter without a branch first, and only the rows that pass walk the table.
JoinIndices runs_flat_probe_chunk(const RunsProbeCtx<1>& c, uint64_t start, uint64_t end);
// A left join's probe rows [start, end) against a flat table in which no key
// has two rows, listing only the rows found; none for any other join or table.
std::optional<LeftHits> runs_flat_left_hits(const RunsProbeCtx<1>& c, uint64_t start, uint64_t end);
template <>
inline constexpr LeftHitsKernel<RunsProbeCtx<1>> left_hits_kernel<RunsProbeCtx<1>, &runs_flat_probe_chunk> =
    &runs_flat_left_hits;

inline constexpr auto runs_probe_chunk_k1 = &runs_probe_chunk<1>;
inline constexpr auto runs_probe_chunk_k2 = &runs_probe_chunk<2>;
inline constexpr auto runs_probe_chunk_k3 = &runs_probe_chunk<3>;
inline constexpr auto runs_probe_chunk_k4 = &runs_probe_chunk<4>;
inline constexpr auto runs_probe_chunk_kn = &runs_probe_chunk<0>;

// The fused probe-and-gather members over key runs.
DV_FUSED_NAMES(runs_k1, runs_probe_chunk_k1, RunsProbeCtx<1>)
DV_FUSED_NAMES(runs_k2, runs_probe_chunk_k2, RunsProbeCtx<2>)
DV_FUSED_NAMES(runs_k3, runs_probe_chunk_k3, RunsProbeCtx<3>)
DV_FUSED_NAMES(runs_k4, runs_probe_chunk_k4, RunsProbeCtx<4>)
DV_FUSED_NAMES(runs_kn, runs_probe_chunk_kn, RunsProbeCtx<0>)
DV_FUSED_NAMES(runs_dense, &runs_dense_probe_chunk, RunsProbeCtx<1>)
DV_FUSED_NAMES(runs_flat, &runs_flat_probe_chunk, RunsProbeCtx<1>)
inline constexpr auto fused_probe_gather_runs_k1 = &fused_probe_gather<RunsProbeCtx<1>, runs_probe_chunk_k1>;
inline constexpr auto fused_probe_gather_runs_k2 = &fused_probe_gather<RunsProbeCtx<2>, runs_probe_chunk_k2>;
inline constexpr auto fused_probe_gather_runs_k3 = &fused_probe_gather<RunsProbeCtx<3>, runs_probe_chunk_k3>;
inline constexpr auto fused_probe_gather_runs_k4 = &fused_probe_gather<RunsProbeCtx<4>, runs_probe_chunk_k4>;
inline constexpr auto fused_probe_gather_runs_kn = &fused_probe_gather<RunsProbeCtx<0>, runs_probe_chunk_kn>;
inline constexpr auto fused_probe_gather_runs_dense = &fused_probe_gather<RunsProbeCtx<1>, &runs_dense_probe_chunk>;
inline constexpr auto fused_probe_gather_runs_flat = &fused_probe_gather<RunsProbeCtx<1>, &runs_flat_probe_chunk>;

// Inner swaps its sides when the right input has more than twice the left's rows.
inline bool join_runs_swapped(JoinKind kind, uint64_t left_rows, uint64_t right_rows) {
    return kind == JoinKind::Inner && u128(right_rows) > 2 * u128(left_rows);
}

// Whether a small one-word build takes the flat table (on by default); the
// switch lets tests run the partition tables on the same inputs.
bool join_flat_route_enabled();
void set_join_flat_route(bool on);
// Whether a left join against a flat table of distinct keys lists only its
// matched rows (on by default); the switch lets tests run the full pairs.
bool join_left_hits_enabled();
void set_join_left_hits(bool on);

// The left rows a semi or anti join keeps, ascending; grown unset, as every
// row is written by the pass that fills it.
using KeptRows = RawVector<uint64_t>;

// The rows of probe range [start, end) a semi join (semi) or an anti join
// keeps against the flat table, ascending.
std::vector<uint64_t> runs_flat_kept_chunk(const RunsProbeCtx<1>& c, uint64_t start, uint64_t end, bool semi);
// The left rows a semi or anti join on one key pair keeps, ascending, when
// the right side is small enough for a flat table (one-word or text keys);
// none otherwise. The left ranges run on the pool. The key runs of both
// sides, when the caller has them, are not collected again.
std::optional<KeptRows> join_flat_semi_anti(const CellRef& left_key, const CellRef& right_key, bool semi,
                                                         const KeyRuns* left_runs = nullptr,
                                                         const KeyRuns* right_runs = nullptr);
// The same rows against the 64 partition tables of the right key runs (built
// on the pool), for a right side of any size.
KeptRows join_runs_semi_anti(const KeyRuns& left, const KeyRuns& right, bool semi);
// The rows of probe range [start, end) a semi or anti join keeps against the
// context's partition tables, ascending.
std::vector<uint64_t> runs_kept_chunk(const RunsProbeCtx<1>& c, uint64_t start, uint64_t end, bool semi);
// Runs chunk(i) for every i < items on the pool and joins the left rows each
// keeps, in item order (the rows a semi or anti join keeps), each item's rows
// copied into place on the pool, on up to `workers` threads (0: the joins'
// worker count).
KeptRows kept_rows_on_pool(size_t items, const std::function<std::vector<uint64_t>(size_t)>& chunk,
                           uint64_t workers = 0);

// One key pair: none (not applicable) when the kinds differ or a column has
// no key runs; else the output columns (left columns, then the kept right
// columns of `out_cols`) or an error.
std::optional<Result<std::vector<CellRef>>> join_runs_k1(const CellRef& left_key, const CellRef& right_key,
                                                         JoinKind kind, std::span<const GatherDescriptor> out_cols,
                                                         QueryCtx& ctx, JoinMemory& mem);
// The same route's row pairs (left row, right row) in the order its output
// follows, a list per probe range, for a caller that gathers the output itself.
std::optional<Result<std::vector<JoinIndices>>> join_runs_k1_pairs(const CellRef& left_key,
                                                                   const CellRef& right_key, JoinKind kind,
                                                                   QueryCtx& ctx, JoinMemory& mem);

// Two or more key pairs over both sides' key runs, the sides already chosen.
// Two integer keys whose build ranges (from block metadata, checked on every
// build row) pack into one word join on the packed word: by value when its
// span is dense, else over one-word partition tables.
template <int K>
Result<std::vector<CellRef>> join_runs(std::vector<KeyRuns> probe_runs, std::vector<KeyRuns> build_runs,
                                       uint64_t probe_rows, uint64_t build_rows, JoinKind kind, bool swapped,
                                       std::span<const GatherDescriptor> out_cols, QueryCtx& ctx, JoinMemory& mem);
inline constexpr auto join_runs_k2 = &join_runs<2>;
inline constexpr auto join_runs_k3 = &join_runs<3>;
inline constexpr auto join_runs_k4 = &join_runs<4>;
inline constexpr auto join_runs_kn = &join_runs<0>;

// ---- pooled build partitioning ----

// What a key's partition list is chosen by: the top bits of its join hash
// (the partition tables'), or of the flat table's hash, so that the lists,
// inserted one after another, fill the flat table's slots and filter a
// region at a time, each region in cache while its list goes in.
enum class ListsFor : uint8_t { PartTables, FlatTable };
inline uint64_t build_list_of(ListsFor by, uint64_t key) {
    return by == ListsFor::FlatTable ? FlatKeyTable::hash(key) >> (64 - std::countr_zero(JOIN_PARTITIONS))
                                     : join_partition_of(join_key_hash(key));
}

// The 64 partition lists (usable rows, ascending) of one key column's runs,
// scattered by leaf ranges on the worker pool and gathered by partition;
// none unless the runs have 2 or more leaves, W >= 2 and 2^21 rows or more.
std::optional<std::vector<std::vector<RunsPartEntry<1>>>> join_partition_pooled(const KeyRuns& runs, uint64_t W,
                                                                                ListsFor by = ListsFor::PartTables);
// The pooled work on min(leaves, lanes) lanes, without the size gate.
std::vector<std::vector<RunsPartEntry<1>>> join_partition_lanes(const KeyRuns& runs, uint64_t lanes,
                                                                ListsFor by = ListsFor::PartTables);
// The same lists built on the calling thread, leaf by leaf.
std::vector<std::vector<RunsPartEntry<1>>> join_partition_serial(const KeyRuns& runs,
                                                                 ListsFor by = ListsFor::PartTables);

}  // namespace dravik
