// The distinct-count sink: the number of distinct non-null values of one key
// expression over all rows of a pipeline. Every lane keeps the values it has
// seen in 64 hash partitions (the top six bits of the value's hash), so the
// finish merges partition p of every lane on its own pool task and adds the
// partition counts; the result is one Int column of one lane. Integer-like
// keys (and Bool) are kept as 64-bit words, Float keys by their bit pattern
// (0.0 and -0.0 are two values), text keys as bytes in a `DistinctSet`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/acc.h"
#include "exec/physical.h"
#include "exec/rowtable.h"
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/opcounts.h"

namespace dravik {

struct SegmentRun;
struct SegmentOutput;

inline constexpr uint64_t DISTINCT_PARTITIONS = 64;

// The distinct hash of a byte string (read in 8-byte little-endian chunks,
// the last zero-padded) and of a 64-bit word (one chunk); the partition is
// the top six bits, a text entry stores f ^ (f >> 33).
uint64_t distinct_hash_bytes(const uint8_t* p, uint64_t n);
uint64_t distinct_hash_word(uint64_t v);
inline uint64_t distinct_partition(uint64_t f) { return f >> 58; }

// An insertion-ordered set of byte strings: the keys' bytes back to back,
// 32-bit offsets and lengths, each key's hash, and an open-addressed index
// of 32-bit slots (0 empty, else entry + 1) of at least 16 slots, doubled at
// a load of 3/4. Bytes and offsets never move; only the slots are rebuilt.
struct DistinctSet {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> starts;
    std::vector<uint32_t> lens;
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> slots = std::vector<uint32_t>(16, 0);

    uint64_t size() const { return starts.size(); }
    std::string_view at(uint64_t i) const;
    uint64_t heap_bytes() const {
        return bytes.capacity() + 4 * starts.capacity() + 4 * lens.capacity() + 8 * hashes.capacity() +
               4 * slots.capacity();
    }
};
// Inserts the key unless an equal one (same hash, length and bytes) is
// present. False, with the set unchanged, when the key would take the set
// past 2^32 - 1 bytes or entries.
[[nodiscard]] bool distinct_set_insert(DistinctSet& s, uint64_t hash, std::string_view key);

// ---- shared template ----

struct DistinctSink {
    Program key;
    Kind kind = Kind::Int;
    uint8_t mode = 0;  // 0 integer-like and Bool, 1 Float, 2 Str
    std::shared_ptr<OpCounts> counts = std::make_shared<OpCounts>();
    std::shared_ptr<MemBudget> budget;
};
DistinctSink distinct_sink_new(Program key, Kind kind, uint64_t budget_bytes);

// ---- per-lane state ----

struct DistinctLaneState {
    uint8_t mode = 0;
    std::array<U64Set, DISTINCT_PARTITIONS> words;    // modes 0 and 1
    std::array<DistinctSet, DISTINCT_PARTITIONS> texts;  // mode 2
    uint64_t charged = 0;  // bytes counted against the budget
    const DistinctSink* sink = nullptr;
};
DistinctLaneState distinct_state_new(const DistinctSink& sink);

// ---- push ----

// Every non-null key value of the block into its partition; a pending
// selection is applied first.
Result<void> distinct_push(DistinctLaneState& state, Block block);

// ---- finish ----

// Partition by partition on min(effective workers, 64) pool lanes; one Int
// column of one lane holding the count. Memory when a merged partition
// outgrows the set's 32-bit fields; Cancelled when the context's flag is seen
// before a partition.
Result<std::vector<CellRef>> distinct_finish_parallel(std::vector<DistinctLaneState> states,
                                                      const QueryCtx* ctx = nullptr);

struct DistinctSinkKind {
    using Spec = DistinctSink;
    using State = DistinctLaneState;
    using Output = std::vector<CellRef>;
    static constexpr bool ordered = false;
    static State new_state(const Spec& s) { return distinct_state_new(s); }
    static Result<void> push(State& s, uint64_t, Block b) { return distinct_push(s, std::move(b)); }
    static Result<Output> finish(const Spec&, std::vector<State> states, QueryCtx& ctx) {
        return distinct_finish_parallel(std::move(states), &ctx);
    }
};

// The segment closed by a lone n_unique: the distinct run, then the stage's
// post projection.
Result<SegmentOutput> distinct_segment(SegmentRun& run, const std::vector<AggSpec>& aggs,
                                       const std::optional<std::vector<std::pair<std::string, Program>>>& post);

}  // namespace dravik
