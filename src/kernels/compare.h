// The comparison kernel: two columns compared lane by lane under one of six
// operators into a Bool column. Block pairs are answered as cheaply as they
// allow - all-null and constant results without decoding, value ranges from
// zone maps and sequences, packed integer codes, per-symbol and per-entry
// text comparisons - and decoded lane by lane only when nothing else applies.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/leaf.h"
#include "plan/ops.h"

namespace dravik {

// The operator giving the same answer with the operands exchanged.
inline CmpOp cmp_swap_op(CmpOp op) {
    static constexpr uint8_t table[8] = {0, 1, 4, 5, 2, 3, 0, 0};
    return CmpOp(table[uint8_t(op) & 7]);
}

// left op right lane by lane. Shape when the lane counts neither match nor
// broadcast (checked before the kinds); Type for kind pairs outside
// Bool/Bool (Eq and Ne only), the same int-laned kind, Int/Float mixes and Str/Str.
KernelResult<CellRef> cmp_kernel(CmpOp op, const CellRef& left, const CellRef& right);

// The integer path over aligned operands of n lanes (or one-lane broadcasts).
CellRef cmp_int_columns(CmpOp op, const CellRef& left, const CellRef& right, uint64_t n);

// The value range [lo, hi] of a leaf without nulls, when its form gives one:
// a sequence, an Int constant, or a cell with a zone map and no nulls.
std::optional<std::pair<int64_t, int64_t>> leaf_int_range(const Leaf& leaf);
// The same on the floating path (Int ranges converted to the nearest f64;
// a Float constant leaf has the range of its value).
std::optional<std::pair<double, double>> leaf_f64_range(const Leaf& leaf);

// Whether "x op k" for every x in [lo, hi] is all true (1), all false (0) or
// undecided (-1). The floating form decides nothing when k, lo or hi is NaN.
int cmp_range_shortcut(CmpOp op, int64_t lo, int64_t hi, int64_t k);
int cmp_range_shortcut(CmpOp op, double lo, double hi, double k);

}  // namespace dravik
