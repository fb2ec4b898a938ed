// The vectorised group sink, partition mode: lanes aggregate nothing while
// the pipeline runs. Each lane hashes every block's keys, sends each row to
// one of P hash partitions and appends its hash, keys and typed aggregate
// inputs to that partition's buffers; the finish builds one VecTable per
// partition from every lane's rows of it on scoped threads. Equal keys land in
// the same partition of every lane, so partitions merge independently. Only
// kernels that rows in flat buffers can feed take this route (no First/Last,
// no text minimum/maximum, no correlation).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/sinks/group_vec.h"

namespace dravik {

// A segment list: room for a fixed number of trivially copyable values,
// made without clearing them (the push writes every row it counts, so no
// row is read before it is written).
template <class T>
struct PartList {
    std::unique_ptr<T[]> items;
    uint64_t n = 0;
    void reset(uint64_t cap) {
        items.reset(cap ? new T[cap] : nullptr);
        n = cap;
    }
    void clear() { reset(0); }
    T* data() { return items.get(); }
    const T* data() const { return items.get(); }
    uint64_t size() const { return n; }
    uint64_t bytes() const { return n * sizeof(T); }
};

// One aggregate's buffered inputs: count bytes, 64-bit integers, floats or packed texts.
struct PartAggStore {
    bool is_float = false;
    bool is_text = false;  // a text distinct count: packed texts, bytes over 15 in the lane's arena
    PartList<int64_t> ints;
    PartList<double> floats;
    PartList<VecPackedText> texts;
    PartList<uint8_t> valid;
};

// One key's buffered values in a segment, in the lane's form of that key
// (`PartKeyForm`): numeric values or packed short strings in `values`, text
// views in `views` (long bytes copied into the lane's arena), dictionary
// codes in `codes`; one validity byte per row in every form.
struct PartKeyStore {
    PartList<int64_t> values;
    PartList<View> views;
    PartList<uint32_t> codes;
    PartList<uint8_t> valid;
};

// How a lane buffers one key, alike in every partition: numeric values, or a
// text key as views (the general form), as dictionary codes while every
// chunk is coded against the pinned dictionary, or as packed symbols while
// every chunk carries short strings. A text key takes codes or symbols only
// before the lane holds a row, and leaves them for views for good.
struct PartKeyForm {
    VecKeyStore::Mode mode = VecKeyStore::Mode::Numeric;
    CellRef dict;  // codes: the dictionary cell, whose identity the chunks match
    bool global = false;
};

// A run of a partition's rows; row r of the segment is entry r of each list.
// Its lists are sized for `capacity` rows when it is made, so appends never
// move them.
struct PartitionSegment {
    PartList<uint64_t> hashes;
    std::vector<PartKeyStore> keys;
    std::vector<PartAggStore> aggs;
    uint64_t capacity = 0;  // the size of every list
    uint64_t fill = 0;      // rows written
    uint64_t rows() const { return fill; }
};

// Segments hold up to this many rows (the first ones fewer, so small inputs
// reserve little); the finish probes one segment at a time.
inline constexpr uint64_t PART_SEGMENT_FIRST = 128;
inline constexpr uint64_t PART_SEGMENT_ROWS = 2048;

// Where one morsel's rows start in a partition of a lane (rows before them).
struct PartMark {
    uint64_t morsel = 0;
    uint64_t start = 0;
};

// One hash partition of a lane: its rows in arrival order, segment by
// segment, and a mark per pushed morsel with rows here (ascending morsels):
// the finish replays every lane's rows of a partition in morsel order, so
// each group folds its rows in the input's order whichever lane took them.
struct PartitionBuffer {
    std::vector<PartitionSegment> segments;
    std::vector<PartMark> marks;
    uint64_t rows = 0;
};

struct GroupVecPartState {
    std::vector<PartitionBuffer> parts;
    std::vector<PartKeyForm> forms;  // one per key
    uint64_t rows = 0;               // buffered in every partition
    // Copies of the buffered long text keys.
    VecArena arena;
    std::vector<VecKeyResolver> resolvers;
    std::vector<VecKeyResolver> text_resolvers;  // one per aggregate, for text inputs
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> part_ids;
    std::vector<PartitionSegment*> segs;  // the segment each partition appends this chunk to
    std::vector<uint32_t> part_rows;      // this chunk's rows per partition
    std::vector<uint32_t> slots;          // this chunk's rows: each one's place in its segment
    std::vector<void*> cursors;           // per partition: the list being written
    // Per-chunk scratch: flat input lanes.
    std::vector<int64_t> lane_ints;
    std::vector<double> lane_floats;
    std::vector<uint8_t> lane_valid;
    std::vector<uint8_t> key_valid;
    uint64_t bytes = 0;  // reserved by every segment
    uint64_t charged = 0;
    uint64_t next_morsel = 0;  // every later push is of this morsel or a later one
    const GroupVecSink* sink;
};

GroupVecPartState group_vec_new_partition_state(const GroupVecSink& sink);
// Pushes the rows of one morsel; a lane's morsels come in ascending order.
Result<void> group_vec_push_partitioned(GroupVecPartState& st, uint64_t morsel, Block block);
// Rewrites the first `rows` rows of a store in codes or symbol form (`form`)
// as views, long bytes copied into the arena; validity is kept.
void demote_text_store(PartKeyStore& s, const PartKeyForm& form, uint64_t rows, VecArena& arena);
Result<std::vector<CellRef>> group_vec_finish_partitioned(const GroupVecSink& sink,
                                                          std::vector<GroupVecPartState> states, QueryCtx& ctx);

struct GroupVecPartSinkKind {
    using Spec = GroupVecSink;
    using State = GroupVecPartState;
    using Output = std::vector<CellRef>;
    // Lanes take contiguous morsel ranges, so the finish's morsel-order
    // replay reads each lane's rows of a partition in one run.
    static constexpr bool ordered = true;
    static State new_state(const Spec& s) { return group_vec_new_partition_state(s); }
    static Result<void> push(State& s, uint64_t morsel, Block b) {
        return group_vec_push_partitioned(s, morsel, std::move(b));
    }
    static Result<Output> finish(const Spec& s, std::vector<State> states, QueryCtx& ctx) {
        return group_vec_finish_partitioned(s, std::move(states), ctx);
    }
};

// The partitioned route over the segment with p partitions; the vectorised
// table when an aggregate's kernel cannot be buffered.
Result<SegmentOutput> group_vec_part_segment(SegmentRun& run, const Breaker::GroupAgg& group, uint64_t p);

}  // namespace dravik
