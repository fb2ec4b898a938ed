// Aggregate specs shared by the grouping tests: the program that reads one
// input column, a single-input aggregate over a column and the Corr pair
// aggregate over two.
#pragma once

#include <cstdint>

#include "exec/physical.h"

namespace dravik::group_specs {

inline Program col_prog(uint64_t index) {
    Program p;
    p.instrs.push_back(Instr{Instr::Col{0, index}});
    p.out = 0;
    p.n_slots = 1;
    return p;
}

// The aggregate of input column `input` with output kind `out` (q: the
// quantile's fraction, where the code takes one).
inline AggSpec agg(AggFn::Code code, uint64_t input, Kind out, double q = 0) {
    AggSpec a;
    a.agg = AggFn{code, q};
    a.input = col_prog(input);
    a.kind = out;
    return a;
}

inline AggSpec corr(uint64_t x, uint64_t y) {
    AggSpec a;
    a.agg = PairAggFn{PairAggFn::Corr};
    a.input = col_prog(x);
    a.second = col_prog(y);
    a.kind = Kind::Float;
    return a;
}

}  // namespace dravik::group_specs
