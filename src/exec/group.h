// Hash group-by over a collected table: the entry that prepares the common
// inputs (key and aggregate input kinds from one-row null probes, the block
// table, progress) and picks the driver, the serial driver (key bytes packed
// per block into a row table of group numbers, accumulators per block, key
// columns rebuilt from each group's first row), the row-table accumulation
// over blocks, and the walker
// instances that feed packed blocks straight into accumulators and rows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/acc.h"
#include "exec/physical.h"
#include "exec/rowtable.h"
#include "kernels/walk_instances.h"
#include "pipeline/mod/ctx.h"
#include "strviews/strviews.h"

namespace dravik {

using GroupKey = std::pair<std::string, Program>;
// Per input column its block cells, every column cut at the same boundaries.
using ChunkedTable = std::vector<std::vector<CellRef>>;

struct SerialGroups {
    std::vector<uint64_t> first_rows;
    AccTable accs;
    uint64_t groups = 0;
};
struct OverBudget {};
using SerialOutcome = std::variant<SerialGroups, OverBudget>;

// The budget of a query: its own word when set, else the host budget.
uint64_t query_memory_budget(const QueryCtx& ctx);
// Whether that budget is a setting (the query's own, or the host's preset)
// rather than read off the host, which costs a few file reads per call.
bool query_memory_budget_is_set(const QueryCtx& ctx);
// Bytes the serial driver reckons per group.
inline uint64_t serial_group_bytes(uint64_t keys, uint64_t aggs) { return 24 * keys + 16 * aggs + 32; }

// Whether a collected table of `rows` rows groups on the partitioned driver
// (two or more workers and at least the parallel row threshold) rather than
// the serial one.
bool group_table_partitioned(uint64_t workers, uint64_t rows);

// The whole group-by of a collected table: key columns in key order, then
// aggregate columns, named by the caller. Progress reports stage of stages.
Result<std::vector<CellRef>> group_table(const std::vector<CellRef>& columns, std::span<const GroupKey> keys,
                                         std::span<const AggSpec> aggs, QueryCtx& ctx, uint64_t stage,
                                         uint64_t stages);

// The serial driver: groups in order of first appearance, at most
// max_groups of them (OverBudget past that, or when the accumulators outgrow
// the budget); first rows are offset by row_offset.
KernelResult<SerialOutcome> group_by_serial(const ChunkedTable& input, std::span<const GroupKey> keys,
                                            std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                            uint64_t max_groups, uint64_t row_offset, QueryCtx& ctx,
                                            uint64_t budget = ~uint64_t(0));
// The serial driver's state across several block-aligned tables (a spilled
// partition's runs, one at a time): groups in order of first appearance,
// each table's first rows offset by the row offset given with it.
class SerialGrouper {
public:
    // Room is made for an eighth of `expected_rows` as groups, at most 8192,
    // or for `expected_groups` (at most max_groups) when a caller knows them.
    SerialGrouper(std::span<const GroupKey> keys, std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                  uint64_t max_groups, uint64_t budget, uint64_t expected_rows, uint64_t expected_groups = 0);
    ~SerialGrouper();
    SerialGrouper(const SerialGrouper&) = delete;
    SerialGrouper& operator=(const SerialGrouper&) = delete;
    // Groups the table's rows; false once they need more than max_groups
    // groups or the accumulators outgrow the budget (the state is then spent).
    KernelResult<bool> add(const ChunkedTable& input, uint64_t row_offset, QueryCtx& ctx);
    SerialGroups& groups();

private:
    struct State;
    std::unique_ptr<State> s_;
};
// The serial driver's grouping held in a row table, for aggregates whose
// states are of fixed size (no lists, sets or texts): the same groups in the
// same order of first appearance under the same cap (false once they pass
// max_groups, or their reckoned bytes the budget), each group's states in
// its row rather than an accumulator object per aggregate.
class RowGrouper {
public:
    // None when some aggregate keeps a state of varying size, or has no row form.
    static std::unique_ptr<RowGrouper> make(std::span<const GroupKey> keys, std::span<const Kind> key_kinds,
                                            std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                            uint64_t max_groups, uint64_t budget, uint64_t expected_rows);
    // Whether the row table suits the input's keys: a text key whose first
    // block is dictionary-like (few texts) groups faster by the serial
    // driver's interned key identities.
    static bool suits(const ChunkedTable& input, std::span<const GroupKey> keys, std::span<const Kind> key_kinds);
    ~RowGrouper();
    RowGrouper(const RowGrouper&) = delete;
    RowGrouper& operator=(const RowGrouper&) = delete;
    // Groups the table's rows; false once they pass the cap (the state is
    // then spent). Each new group's first row in the table, in group order,
    // is appended to `firsts` when given (on every call of a grouper or on none).
    Result<bool> add(const ChunkedTable& input, QueryCtx& ctx, std::vector<uint64_t>* firsts = nullptr);
    uint64_t groups() const;
    // Whether one int key's rows are still found through the memo of its
    // values (false before any block, or once the values spread past its window).
    bool values_memoised() const;
    // The key columns in key order, then one column per aggregate; one row
    // per group in order of first appearance. The grouper is spent.
    std::vector<CellRef> finish();

private:
    struct State;
    explicit RowGrouper(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};
// Folds one block's rows (row r into group group_ids[r]) into the accumulators.
KernelResult<void> group_accumulate_block(std::span<const AggSpec> aggs, const std::vector<CellRef>& block,
                                          std::span<const uint32_t> group_ids, AccTable& accs, uint64_t rows);
// One optional value per lane.
std::vector<OptVal> column_to_vals(const CellRef& column);
// The input columns at the listed rows: those the key programs read taken,
// every other one an all-null column of its kind.
KernelResult<std::vector<CellRef>> collect_input_columns(const std::vector<CellRef>& inputs,
                                                         std::span<const GroupKey> keys,
                                                         std::span<const uint64_t> rows);
// The key columns of groups: the key programs over the input columns taken
// at each group's first row, one row per group in the rows' order.
KernelResult<std::vector<CellRef>> group_key_columns_at(const std::vector<CellRef>& inputs,
                                                        std::span<const GroupKey> keys,
                                                        std::span<const uint64_t> rows);
// Finishes group-major accumulators (n = aggs.size() per group) into one
// column per aggregate appended to out; the accumulators are consumed.
void finish_accs_into(std::vector<CellRef>& out, std::vector<Acc>& accs, std::span<const AggSpec> aggs);
// The result kinds of programs over one-lane null probes of the inputs.
KernelResult<std::vector<Kind>> probe_kinds(std::span<const Program* const> programs, const std::vector<CellRef>& probe);
std::vector<CellRef> probe_columns(const std::vector<CellRef>& columns);

// ---- row-table accumulation over blocks ----

struct DecodedKey {
    struct Int { std::vector<int64_t> values; std::vector<uint8_t> validity; };
    struct Float { std::vector<double> values; std::vector<uint8_t> validity; };
    struct Bool { std::vector<uint8_t> values; std::vector<uint8_t> validity; };
    struct Str { StrViews views; };
    std::variant<Int, Float, Bool, Str> v;
};
std::vector<DecodedKey> decode_key_columns(const std::vector<CellRef>& keys);

// Prefetches what the row-table probe of row i of a block will touch a few
// rows ahead; `hashes` are the block's finished row hashes.
void rowtable_prefetch(const RowTable& t, std::span<const uint64_t> hashes, uint64_t i);

// Block b of every block-aligned column, into `block` (sized to the column
// count); its row count. An empty block is counted as done in ctx.
uint64_t aligned_block(const ChunkedTable& columns, uint64_t b, std::vector<CellRef>& block, QueryCtx& ctx);

// One RowTable filled from block-aligned columns, one block at a time.
Result<RowTable> rowtable_accumulate_blocks(const ChunkedTable& blocks, std::span<const GroupKey> keys,
                                            std::span<const AggSpec> aggs, const RowLayout& layout, QueryCtx& ctx,
                                            MemBudget* budget);

// ---- walker instances ----

// For codes of an integer aggregate input into the lanes' rows.
struct RowAggTarget {
    RowTable* table;
    uint64_t slot;
};
struct RowAggState {  // every lane updates
    RowAggTarget target;
    const uint64_t* rows;
    uint64_t rows_len;
};
struct RowAggMaskedState {  // lanes whose mask bit is set update
    RowAggTarget target;
    const uint8_t* mask;
    uint64_t mask_len;
    const uint64_t* rows;
    uint64_t rows_len;
};
// Sym8For lanes of a counted string input: one count per valid lane.
struct RowCountSym8State {
    Sym8LaneValidity validity;
    RowAggTarget target;
    const uint64_t* rows;
    uint64_t rows_len;
};
// Sym8For lanes of a string input into the accumulators of the lanes' groups.
struct GroupAggSym8State {
    Sym8LaneValidity validity;
    AccTable* accs;
    uint64_t agg;
    const uint32_t* group_ids;
    uint64_t group_ids_len;
    uint64_t offset;  // batch row of the leaf's lane 0
};

void row_agg_value(RowAggState& s, uint64_t lane, uint64_t value);
void row_agg_masked_value(RowAggMaskedState& s, uint64_t lane, uint64_t value);
void row_count_sym8_value(RowCountSym8State& s, uint64_t lane, uint64_t symbol);
void acc_update_sym8_value(GroupAggSym8State& s, uint64_t lane, uint64_t symbol);

// Member table: (instance, per-lane state, per-lane step); widths 1..64.
#define DV_GROUP_WALKS(X)                                                     \
    X(unpack_each_row_agg, RowAggState, row_agg_value)                        \
    X(unpack_each_row_agg_masked, RowAggMaskedState, row_agg_masked_value)   \
    X(unpack_each_row_agg_sym8, RowCountSym8State, row_count_sym8_value)     \
    X(unpack_each_group_agg_sym8, GroupAggSym8State, acc_update_sym8_value)
#define DV_DECLARE_GROUP_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_GROUP_WALKS(DV_DECLARE_GROUP_WALK)
#undef DV_DECLARE_GROUP_WALK

}  // namespace dravik
