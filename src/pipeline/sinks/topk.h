// Top-k: the rows offset .. offset + len - 1 of a sort, for small
// offset + len, without sorting everything. The streaming sink keeps per lane
// a max-heap of at most k candidates (sort-key values, morsel index, block
// row) and, in rows mode, the column data of just the morsels that still hold
// a candidate (source columns as deferred row decoders, computed columns as
// cells of the candidate rows); the finish merges the lanes' candidates,
// cuts the slice and gathers the winners. Positions mode keeps no rows and
// returns morsel * stride + row of each winner (the resident route reads the
// other columns for those rows only). `topk_resident` does the same over a
// table already in memory with the sort's key accessors. One total order
// rules everywhere: nulls first ascending and last descending, floats by the
// IEEE total order (-NaN < -inf < -0.0 < +0.0 < +inf < NaN), ties by morsel
// then row, so results equal a stable sort.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/mod/driver.h"
#include "pipeline/mod/segments.h"
#include "plan/plan.h"

namespace dravik {

struct SegmentRun;
struct SegmentOutput;

// ---- values and the candidate order ----

struct TopkBool {
    uint8_t v = 0;
    bool operator==(const TopkBool&) const = default;
};
// Null, Int (every int-laned kind), Float, Bool, Text.
using TopkKeyValue = std::variant<std::monostate, int64_t, double, TopkBool, std::string>;

struct TopkCandidate {
    std::vector<TopkKeyValue> keys;
    uint64_t morsel = 0;
    uint32_t row = 0;  // within the block, before any selection
};

// -1, 0, 1 under the top-k order; one descending flag per key compared.
int8_t topk_compare(const TopkCandidate& a, const TopkCandidate& b, std::span<const uint8_t> descending);
// The key value of one lane, as the push's direct comparison reads it.
TopkKeyValue lane_key_value(const Vector& v, uint64_t lane);

// One key column of a block expanded for comparison: Int, Float (as its
// total-order image) and Bool lanes as ordered 64-bit words, text lanes as
// byte views.
struct KeyLanes {
    enum class Class : uint8_t { Null, Int, Float, Bool, Text };
    Class cls = Class::Null;
    uint64_t lanes = 0;
    std::vector<int64_t> ord;
    std::vector<std::string_view> text;
    std::vector<char> sym_bytes;  // backing of packed short strings
    std::vector<uint8_t> valid;   // one byte per lane; empty: every lane valid
    bool is_valid(uint64_t i) const { return cls != Class::Null && (valid.empty() || valid[i]); }
};
void key_lanes_of(const Vector& v, KeyLanes& out);
TopkKeyValue key_lanes_value(const KeyLanes& k, uint64_t lane);

// ---- lane state ----

// What a lane keeps of one block column for the finish.
struct RetainedColumn {
    std::unique_ptr<SelectionDecoder> reader;  // a source column, decoded at the finish
    std::vector<uint32_t> rows;                // else: the kept rows, ascending,
    CellRef cell;                              // and the column's values at them
};
struct RetainedMorsel {
    std::vector<RetainedColumn> columns;
    uint64_t live = 0;  // candidates of the lane's heap from this morsel
};

struct TopkState {
    const TopkSpec* spec = nullptr;
    std::vector<TopkCandidate> heap;  // max-heap under topk_compare, at most k
    std::unordered_map<uint64_t, RetainedMorsel> retained;
    std::vector<KeyLanes> keys;  // per-block scratch
};
TopkState topk_state_new(const TopkSpec& spec);

// ---- push ----

Result<void> topk_push(TopkState& state, uint64_t morsel, Block block);

// ---- finish ----

Result<std::vector<CellRef>> topk_finish(const TopkSpec& spec, std::vector<TopkState> states, QueryCtx& ctx);

struct TopkSinkKind {
    using Spec = TopkSpec;
    using State = TopkState;
    using Output = std::vector<CellRef>;
    static constexpr bool ordered = false;
    static State new_state(const Spec& s) { return topk_state_new(s); }
    static Result<void> push(State& s, uint64_t p, Block b) { return topk_push(s, p, std::move(b)); }
    static Result<Output> finish(const Spec& s, std::vector<State> states, QueryCtx& ctx) {
        return topk_finish(s, std::move(states), ctx);
    }
};

// The sort segment with a small slice through the top-k sink.
RouteResult<SegmentOutput> topk_segment(SegmentRun& run, TopkSpec spec);

// ---- top-k of a resident table ----

// Rows offset .. offset + len - 1 of the table sorted by the keys (stably):
// a partial selection of the first offset + len rows, a sort of those and a
// gather of the window, every column in order. Not applicable when a key
// names no column or the table has 2^32 rows or more.
RouteResult<std::vector<CellRef>> topk_resident(std::span<const CellRef> columns, std::span<const std::string> names,
                                               std::span<const SortKey> keys, uint64_t offset, uint64_t len);

// After a grouped aggregate: a following segment that is only a sort with a
// slice of at most 256 rows is answered from the group result by
// topk_resident, and marked consumed.
Result<SegmentOutput> topk_after_group(SegmentRun& run, SegmentOutput grouped);

}  // namespace dravik
