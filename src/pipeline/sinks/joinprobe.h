// The join-probe sink of stream joins: the probe side streams through the
// pipeline and every block is joined against a chain of in-memory build
// levels, one after the other. A level is a key table over one or two build
// key columns - a membership bitmap, a dense value-indexed table, or the 64
// partition tables (with a Bloom filter for one-word keys) - plus the build
// columns the join outputs. Each lane keeps its morsels' joined rows as
// cells; the finish puts them back into morsel order without copying rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/join/tables.h"
#include "exec/physical.h"
#include "kernels/gather.h"
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/opcounts.h"
#include "plan/ops.h"

namespace dravik {

inline constexpr uint64_t BLOOM_MAX_ENTRIES = uint64_t(1) << 26;
inline constexpr uint64_t BLOOM_DISABLE_MIN_CHECKS = 65536;

// The second key of a two-key level; with a packing, both probe keys pack
// into one word looked up in the level's one-word tables.
struct SecondKey {
    uint64_t position = 0;
    std::optional<KeyPacking> packing;
};
// One build column a level outputs; its gather source is decoded once, by
// the first probe that needs it.
struct BuildColumn {
    CellRef cell;
    std::once_flag once;
    std::optional<GatherSource> source;
};

struct LevelBitmap {
    std::vector<uint64_t> words;
    int64_t min = 0;
};
using LevelTable = std::variant<LevelBitmap, DenseKeyTable, std::vector<RunsPartTable<1>>, std::vector<RunsPartTable<2>>>;

struct JoinLevel {
    std::optional<SecondKey> second_key;
    std::vector<std::unique_ptr<BuildColumn>> build_columns;
    std::optional<JoinBloom> bloom;
    LevelTable table;
    uint64_t key_position = 0;
    std::atomic<uint64_t> bloom_checks{0};
    std::atomic<uint64_t> bloom_rejections{0};
    JoinKind kind = JoinKind::Inner;
    std::atomic<uint8_t> bloom_enabled{1};

    bool is_bitmap() const { return std::holds_alternative<LevelBitmap>(table); }
    bool is_dense() const { return std::holds_alternative<DenseKeyTable>(table); }
    bool is_parts() const { return std::holds_alternative<std::vector<RunsPartTable<1>>>(table); }
    bool membership_only() const { return kind == JoinKind::Semi || kind == JoinKind::Anti || is_bitmap(); }
};

struct LevelNotEligible {};
// Built, not eligible for this route, or failed.
using LevelBuild = std::variant<std::unique_ptr<JoinLevel>, LevelNotEligible, EngineError>;

// One key column: Bool, Float, Str and Table keys are not eligible.
LevelBuild joinprobe_build_k1(std::span<const CellRef> build_columns, uint64_t key_index,
                              std::span<const uint64_t> output, uint64_t probe_key_position, JoinKind kind);
// Two key columns, in the join's key order.
LevelBuild joinprobe_build_k2(std::span<const CellRef> build_columns, uint64_t key1, uint64_t key2,
                              std::span<const uint64_t> output, uint64_t probe_key1, uint64_t probe_key2,
                              JoinKind kind);

// Per-lane buffers reused from block to block.
struct ProbeScratch {
    std::vector<OptIndex> build_rows;
    std::vector<uint32_t> probe_rows;
    std::vector<uint64_t> key_words1;
    std::vector<uint64_t> key_words2;
    std::vector<uint8_t> key_valid;
    std::vector<uint32_t> positions;
};
// The joined columns (the block's, then each level's build columns) and the rows.
struct ProbeOutput {
    std::vector<CellRef> columns;
    uint64_t rows = 0;
};
Result<ProbeOutput> joinprobe_probe(std::span<const std::unique_ptr<JoinLevel>> levels, Block block,
                                    ProbeScratch& scratch);

struct JoinChain {
    std::vector<std::unique_ptr<JoinLevel>> levels;
    std::vector<uint64_t> output;   // indexes into the joined columns
    std::vector<Kind> output_kinds;  // one per output index
    // The fused routes only: the Map stages that run on the joined rows
    // before the aggregate, the joined block's column names as they see
    // them, and their operation counters (shared by every lane).
    std::vector<std::vector<MapStep>> post_maps;
    std::vector<std::string> post_names;
    std::shared_ptr<OpCounts> post_counts = std::make_shared<OpCounts>();
};
struct JoinProbeEntry {
    uint64_t morsel = 0;
    uint64_t rows = 0;
    std::vector<CellRef> cells;
};
struct JoinProbeState {
    std::vector<JoinProbeEntry> entries;
    ProbeScratch scratch;
    std::shared_ptr<const JoinChain> chain;
};
Result<void> joinprobe_push(JoinProbeState& state, uint64_t morsel, Block block);
// One column per output kind: the pieces of every lane in morsel order, as a
// Directory (or the single piece, or an empty column).
Result<std::vector<CellRef>> joinprobe_finish(const JoinChain& chain, std::vector<JoinProbeState> states);

// The stream-join run's sink kind: lanes claim morsels from one counter; the
// finish restores morsel order.
struct JoinProbeSinkKind {
    using Spec = std::shared_ptr<const JoinChain>;
    using State = JoinProbeState;
    using Output = std::vector<CellRef>;
    static constexpr bool ordered = false;
    static State new_state(const Spec& s) { return JoinProbeState{{}, {}, s}; }
    static Result<void> push(State& s, uint64_t p, Block b) { return joinprobe_push(s, p, std::move(b)); }
    static Result<Output> finish(const Spec& s, std::vector<State> states, QueryCtx&) {
        return joinprobe_finish(*s, std::move(states));
    }
};

// ---- fused pushes ----
//
// A join followed by a group-by or a keyless aggregate: each lane probes its
// block, runs the post-join Map stages on the joined rows and folds them
// straight into its aggregation state. The lane states live with their
// sinks (group_vec.h, globalagg.h); each holds its inner state, a probe
// scratch and the chain.
struct GroupVecJoinState;
struct GlobalAggJoinState;
Result<void> joinprobe_group_vec_push(GroupVecJoinState& state, Block block);
Result<void> joinprobe_globalagg_push(GlobalAggJoinState& state, Block block);

}  // namespace dravik
