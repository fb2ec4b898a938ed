// The output-kind probe of the pipeline: runs a program once over one-lane
// null constants of its input kinds to learn the kind of what it produces,
// before any block flows. Kept apart from the view builders because it sits
// on top of the block evaluator, whose vectors already include the views.
#pragma once

#include <cstdint>
#include <span>

#include "blocks/error.h"
#include "blocks/kinds.h"
#include "exec/program.h"
#include "pipeline/opcounts.h"

namespace dravik {

// The kind of the program's output over one row whose inputs, in order, are
// valueless constants of the given kind bytes (each a valid kind code). The
// probe's evaluation error is returned unchanged; its instructions are counted
// in `counts` like those of any other block.
Result<Kind> compute_with_boxed_inputs(const Program& program, std::span<const uint8_t> input_kinds,
                                       OpCounts& counts);

}  // namespace dravik
