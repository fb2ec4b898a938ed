// Three-valued Boolean logic over whole columns with strict nulls: a result
// lane is null whenever either operand lane is null. Leaves are classified as
// all false, all true, all null or mixed, so constant and null leaves decide
// whole blocks without decoding; two BoolBits blocks combine on their bitmaps.
#pragma once

#include <cstdint>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/leaf.h"
#include "plan/ops.h"

namespace dravik {

KernelResult<CellRef> and_kernel(const CellRef& a, const CellRef& b);
KernelResult<CellRef> or_kernel(const CellRef& a, const CellRef& b);
// The shared core; or_flag selects Or.
KernelResult<CellRef> bool_logic_core(bool or_flag, const CellRef& a, const CellRef& b);
inline KernelResult<CellRef> logic_kernel(LogicOp op, const CellRef& a, const CellRef& b) {
    return op == LogicOp::Or ? or_kernel(a, b) : and_kernel(a, b);
}
KernelResult<CellRef> not_kernel(const CellRef& a);

// 0 all false, 1 all true, 2 all null, 3 mixed (or not knowable without decoding).
uint8_t bool_leaf_class(const Leaf& leaf);

// The block that the two leaves' classes decide for `lanes` lanes, or an
// empty ref when they do not decide it.
CellRef bool_pair_shortcut(bool or_flag, const Leaf& a, const Leaf& b, uint64_t lanes);

}  // namespace dravik
