// Whole-column program evaluation: each instruction of a program runs as one
// whole-column kernel, in program order, over the calling thread's register
// file of column cells. Group-by drivers, aggregate sinks and the map stage
// over resident tables evaluate their programs here; the column of a literal
// (`const_column`) comes from exec/prog.h.
#pragma once

#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/prog.h"
#include "exec/program.h"

namespace dravik {

// Runs the program over the input columns (all of one lane count; column i
// is the program's input i) and returns the result column. An Instr::Col
// result shares the input cell. A literal over zero-lane inputs is an empty
// column of the literal's kind.
KernelResult<CellRef> prog_eval(const Program& p, const std::vector<CellRef>& inputs);

// Number of slots the calling thread's register file holds columns in
// (diagnostics and tests: what the last evaluation left behind).
size_t register_file_held();

}  // namespace dravik
