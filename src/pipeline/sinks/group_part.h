// The partitioned row-table group sink: lanes only pack each row's key,
// hash it and buffer the row (key bytes, hash, one narrow typed input per
// aggregate) in one of 64 hash partitions; the finish builds one row table
// per partition from every lane's buffers, on the worker pool. For many
// groups of counts and numeric aggregates without vectorised kernels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/group.h"
#include "exec/rowtable.h"
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/opcounts.h"
#include "pipeline/vector.h"

namespace dravik {

inline constexpr uint64_t GROUP_PART_PARTITIONS = 64;

struct GroupPartSpec {
    std::vector<GroupKey> keys;
    std::vector<AggSpec> aggs;
    RowLayout layout;
    std::vector<Kind> input_kinds;
    std::vector<Kind> key_kinds;
    std::shared_ptr<OpCounts> counts = std::make_shared<OpCounts>();
    std::shared_ptr<MemBudget> budget;
};

// One aggregate's buffered inputs: integers in the narrowest width seen so far.
struct PartInput {
    enum class Type : uint8_t { I8 = 0, I16, I32, I64, Count, F64, Bool };
    Type type = Type::I8;
    std::vector<int8_t> i8;
    std::vector<int16_t> i16;
    std::vector<int32_t> i32;
    std::vector<int64_t> i64;
    std::vector<double> f64;
    std::vector<uint8_t> bytes;  // Count validity, or Bool values
    std::vector<uint8_t> validity;
    uint64_t size() const;
    int64_t int_at(uint64_t i) const;
};
// Appends v, widening the column when v does not fit its width.
void part_input_push_int(PartInput& c, int64_t v);

// Where one morsel's rows start in a partition: lanes claim morsels out of
// order, and the finish replays every partition's rows in morsel order, so
// first and last values (and float sums) follow the input's row order.
struct PartSegment {
    uint64_t morsel = 0;
    uint64_t start = 0;
};

struct PartRows {
    std::vector<uint8_t> keys;
    std::vector<uint64_t> hashes;
    std::vector<PartInput> inputs;
    std::vector<PartSegment> segments;  // ascending morsels, one per pushed block with rows here
};

struct PartLaneState {
    const GroupPartSpec* spec = nullptr;
    std::vector<PartRows> parts;
    std::vector<VectorRc> pinned;  // key vectors whose strings the packed keys view
    std::vector<uint8_t> key_scratch;
    std::vector<uint64_t> hash_scratch;
};

// None when the keys and aggregates have no row layout or an aggregate
// takes a pair, a text state or a non-numeric input (counts excepted).
std::optional<GroupPartSpec> group_part_spec_new(const std::vector<GroupKey>& keys, const std::vector<AggSpec>& aggs,
                                                 std::vector<Kind> key_kinds, std::vector<Kind> input_kinds);
PartLaneState group_part_new_state(const GroupPartSpec& spec);
// Pushes the rows of one morsel; a lane's morsels come in ascending order.
Result<void> group_part_push(PartLaneState& s, uint64_t morsel, Block block);
Result<std::vector<CellRef>> group_part_finish_parallel(const GroupPartSpec& spec, std::vector<PartLaneState> states,
                                                        QueryCtx& ctx);

struct GroupPartSinkKind {
    using Spec = GroupPartSpec;
    using State = PartLaneState;
    using Output = std::vector<CellRef>;
    static constexpr bool ordered = false;
    static State new_state(const Spec& s) { return group_part_new_state(s); }
    static Result<void> push(State& s, uint64_t morsel, Block b) { return group_part_push(s, morsel, std::move(b)); }
    static Result<Output> finish(const Spec& s, std::vector<State> states, QueryCtx& ctx) {
        return group_part_finish_parallel(s, std::move(states), ctx);
    }
};

struct SegmentRun;
struct SegmentOutput;
// The partitioned row-table run when it applies: no vectorised kernel for
// the aggregates, every aggregate a count or over one int-laned, Float or
// Bool input, no dense key range, and the estimate says many groups.
std::optional<Result<SegmentOutput>> group_part_route(SegmentRun& run, const std::vector<GroupKey>& keys,
                                                      const std::vector<AggSpec>& aggs);
uint64_t group_part_runs();

}  // namespace dravik
