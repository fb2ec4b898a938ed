// Predicate conjuncts answered on a source column's encoded block cell, and
// the walker instances they run: conjunctions of integer comparisons over
// frame-of-reference and delta codes, a half-open range over
// frame-of-reference codes, and membership and comparison of packed short
// strings over Sym8For codes. Each answer is one byte per lane of the cell,
// 1 where the lane is valid and passes; `eval_predicate` ANDs them together.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "pipeline/predicate.h"
#include "plan/ops.h"

namespace dravik {

struct IsInSet;
struct StrSet;

// Every condition on one integer-laned column at once (the group path).
std::vector<uint8_t> int_conditions_on_leaves(const Cell* cell, std::span<const IntCondition> conds);
// One condition (the single-comparison path).
std::vector<uint8_t> int_condition_on_leaves(const Cell* cell, CmpOp op, int64_t value);
// A Float column against a number: one byte per lane compared by IEEE rules
// straight from a plain block's payload, or none for any other block form.
std::optional<std::vector<uint8_t>> float_condition_on_leaves(const Cell* cell, CmpOp op, double value);
// In place, for a plain block cell (Int-laned, or Float for the floating
// one): rows[0, lanes) ANDed with the conditions read straight from the
// payload, null lanes failing; false, rows untouched, for any other cell.
bool int_conditions_into_rows(const Cell* cell, std::span<const IntCondition> conds, uint8_t* rows);
bool float_condition_into_rows(const Cell* cell, CmpOp op, double value, uint8_t* rows);
// A Str column against a text literal.
std::vector<uint8_t> str_condition_on_leaves(const Cell* cell, CmpOp op, std::string_view text);
// The first `lanes` lanes of a Views block cell against a text by Eq or Ne,
// read where the views lie: one byte per lane, 0 for a null lane; none for
// another cell, another operator, or a long view whose bytes lie outside the
// payload.
std::optional<std::vector<uint8_t>> views_text_equality(const Cell* cell, uint64_t lanes, CmpOp op,
                                                        std::string_view text);
// entry op text for each of a dictionary's first (at most 256) entries, 0
// for a null entry, read where the entries lie: packed short strings as words
// against the literal's packing, string views in place, any other form
// through its decoded strings. The number of entries answered; past them the
// table is left as it was, except on the decoded route, which zeroes it first.
uint32_t dict_entry_answers(const Cell* dict, CmpOp op, std::string_view text, uint8_t (&table)[256]);
// Membership of each lane in the set (the set's kind suits the column's).
std::vector<uint8_t> membership_on_leaves(const Cell* cell, const IsInSet& set);

// ---- walker instances ----

// One condition in the walkers' form: the column on the left; `value` signed
// for delta values, an unsigned code-space constant for For codes.
struct CmpCond {
    CmpOp op;
    uint64_t value;
};

// State of the delta conjunction: the running value (the caller sets it to
// the first value and pushes lane 0's byte), the minimum delta, the
// conditions and the output bytes.
struct PredDeltaState {
    int64_t running;
    int64_t min_delta;
    std::span<const CmpCond> conds;
    std::vector<uint8_t>* out;
};
// The per-chunk step: running += min_delta + code; 1 when every condition
// holds for the running value (signed, short-circuit), pushed per code.
void eval_delta_conjuncts(PredDeltaState& st, std::span<const uint64_t> chunk);

// State of the For conjunction: a 32-byte scratch, the code-space conditions, the output.
struct PredForState {
    uint8_t* scratch;
    std::span<const CmpCond> conds;
    std::vector<uint8_t>* out;
};
// State of the For range: lo <= code < hi, unsigned, code space.
struct PredRangeState {
    uint64_t lo;
    uint64_t hi;
    std::vector<uint8_t>* out;
};
// State of the Sym8For membership walk: the set's packed keys, the block's
// mask (none when every lane is valid), the lane counter, the base and the
// output, written at the lane.
struct PredIsInState {
    const StrSet* set;
    const uint8_t* mask;
    uint64_t lane;
    uint64_t base;
    uint8_t* out;
};
// State of the Sym8For masked comparison: the block cell, op, key and base.
struct PredCmpMaskedState {
    const Cell* cell;
    CmpOp op;
    uint64_t key;
    uint64_t base;
    uint64_t lane;
    std::vector<uint8_t>* out;
};

// Member table: (instance name, state). Each walks `count` codes of width w
// from a region of `len` bytes; widths above 64 (and 0 for the per-value
// walks) stop with "internal error: entered unreachable code: widths are 1..=64".
#define DV_PRED_WALKS(X)                                 \
    X(unpack_chunks_pred_all_delta, PredDeltaState)      \
    X(unpack_chunks_pred_all_for, PredForState)          \
    X(unpack_chunks_pred_range_for, PredRangeState)      \
    X(unpack_each_pred_is_in_int, PredIsInState)         \
    X(unpack_each_cmp_masked, PredCmpMaskedState)

#define DV_DECLARE_PRED_WALK(name, State) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t count, State& st);
DV_PRED_WALKS(DV_DECLARE_PRED_WALK)
#undef DV_DECLARE_PRED_WALK

}  // namespace dravik
