// The output-kind probe: one-lane null constants in, the output vector's kind out.
#include "strviews/boxed.h"

#include <vector>

#include "pipeline/block.h"
#include "pipeline/eval.h"
#include "pipeline/vector.h"

namespace dravik {

// Learns a program's output kind by evaluating it over a single row in which each input is a null
// constant of its given kind, then reading the kind off the vector that comes back.
Result<Kind> compute_with_boxed_inputs(const Program& program, std::span<const uint8_t> input_kinds,
                                       OpCounts& counts) {
    std::vector<BlockColumn> inputs;
    inputs.reserve(input_kinds.size());
    for (uint8_t byte : input_kinds) {
        Vector v;
        v.kind = kind_from_byte(byte);
        v.lanes.v = vec::Lanes::Const{1, ConstValue::null()};
        inputs.push_back(BlockColumn::of(VectorRc::make(std::move(v))));
    }
    // An evaluation error returns here, before any kind is read.
    VectorRc out = DV_TRY(eval_out_slot(program, inputs, 1, counts));
    return out->kind;
}

}  // namespace dravik
