// Window column evaluation over a resident table: an expression tree is
// walked over whole columns; window nodes go to the scan kernels, aggregates
// give one-lane columns, and every other maximal subtree runs as one
// compiled whole-column program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "plan/expr.h"

namespace dravik {

struct QueryCtx;

// Set while a thread evaluates window columns (the top-level walk and the
// partition chunks): eval_column_expr then runs in place instead of checking
// its stack or starting its own scoped thread.
extern thread_local bool on_eval_thread;

// The column of `e` over the table (columns[i] is named names[i]; the first
// of equal names wins). The result has `rows` lanes or, for an aggregate at
// the top, one lane.
KernelResult<CellRef> eval_column_expr(const Expr& e, const std::vector<CellRef>& columns,
                                       const std::vector<std::string>& names, uint64_t rows, const QueryCtx& ctx);

// Whether the tree holds a node whose rows depend on other rows of its input
// (a window, a time window, an Over or an aggregate): such a tree is walked
// over whole columns and no compiled program evaluates it.
bool holds_whole_column_node(const Expr& e);

// A one-lane column repeated to `rows` lanes; a column of `rows` lanes as it
// is; any other length is the Shape error.
KernelResult<CellRef> fit_rows(CellRef column, uint64_t rows);

}  // namespace dravik
