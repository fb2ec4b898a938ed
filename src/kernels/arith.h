// The arithmetic kernel: + - * / % of two columns lane by lane, with the
// engine's typing (which kind pairs combine and what kind results), integer
// wrapping and Mod rules, IEEE floating division, and temporal shifts.
// Null, constant and sequence operands are folded without decoding; integer
// blocks are computed on their narrow frame-of-reference codes. Also the
// leaf pairing that the two-operand kernels share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/kinds.h"
#include "blocks/leaf.h"
#include "plan/ops.h"

namespace dravik {

// Result kind of an arithmetic with a temporal operand: T +- Int is T, Int + T
// is T, T - T (the same T) is Int; everything else is Type.
KernelResult<Kind> temporal_arith_kind(ArithOp op, Kind left, Kind right);

// op(left, right) lane by lane. Shape when the lane counts neither match nor
// include a one-lane side; Type for kind pairs outside the typing rules.
KernelResult<CellRef> arith_kernel(ArithOp op, const CellRef& left, const CellRef& right);

// The integer path of arith_kernel (result kind K: Int or a temporal kind);
// operands already aligned, n the broadcast lane count.
CellRef int_arith_column(ArithOp op, const CellRef& left, const CellRef& right, uint64_t n, Kind k);

// A new Int cell of l lanes for a pair of leaves that fold without decoding
// (a null side, two constants, a sequence with a sequence or a constant), or
// an empty ref. Sequence results are kept only when no lane overflows.
CellRef int_arith_fold(ArithOp op, const Leaf& left, const Leaf& right, uint64_t l);

// Wrapping integer operations shared by every integer path. Mod is 0 for a
// divisor of 0 or -1, else the remainder of truncated division. Div stops.
int64_t int_arith_op(ArithOp op, int64_t a, int64_t b);

// Scalar loops, one member per code width: appends op(base + code, s) (or
// op(s, base + code) when scalar_left) for each code.
#define DV_INT_ARITH_SCALAR_MEMBERS(X) \
    X(u8, uint8_t)                     \
    X(u16, uint16_t)                   \
    X(u32, uint32_t)                   \
    X(i64, int64_t)
#define DV_DECLARE_SCALAR(name, T)                                                                         \
    void int_arith_scalar_##name(ArithOp op, std::span<const T> codes, int64_t base, int64_t s, bool scalar_left, \
                                 std::vector<int64_t>& out);
DV_INT_ARITH_SCALAR_MEMBERS(DV_DECLARE_SCALAR)
#undef DV_DECLARE_SCALAR

// Leaves of two operands over n lanes cut at the same lane positions: an
// operand of n lanes yields its own leaves; a one-lane operand (when n != 1)
// yields constant, string-constant or null leaves that follow the other
// operand's leaf boundaries. Operands of n lanes must already be aligned.
void paired_leaves(const Cell* a, const Cell* b, uint64_t n, std::vector<Leaf>& la, std::vector<Leaf>& lb);

// A leaf standing for a whole column (the column wrapped as one cell leaf).
inline Leaf whole_column_leaf(const Cell* c, uint64_t lanes) {
    Leaf l;
    l.tag = LeafTag::Cell;
    l.value = reinterpret_cast<uint64_t>(c);
    l.offset = 0;
    l.lanes = lanes;
    return l;
}

// The leaf standing for a whole operand over n lanes: the column as one cell
// leaf, or the broadcast value of a one-lane column (constant or null leaf).
Leaf whole_operand_leaf(const Cell* c, uint64_t n);
// Whether a whole-operand fold may run over n lanes: a null result longer than
// one block cannot be one null block, so broadcast nulls go block by block.
bool whole_fold_allowed(const Cell* a, const Leaf& la, const Cell* b, const Leaf& lb, uint64_t n);

// True for a Constant cell carrying HAS_NULLS (a broadcast null); such a
// column longer than one block is never folded whole.
inline bool is_constant_with_nulls(const Cell* c) {
    return c->encoding == uint8_t(Encoding::Constant) && (c->attrs & attrs::HAS_NULLS);
}

}  // namespace dravik
