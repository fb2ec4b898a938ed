// Constant leaf classification: whether a leaf (or a whole column wrapped as
// one cell leaf) is all null, one valid constant, or needs decoding - answered
// from the leaf's tag and the cell header alone, without decoding or allocating.
#pragma once

#include <cstdint>

#include "blocks/leaf.h"

namespace dravik {

enum class ConstClass : uint8_t { AllNull = 0, Constant = 1, General = 2 };

// The Constant word is the raw value as a constant cell stores it: the integer
// for Int-laned kinds, the f64 bits for Float, 0/1 for Bool.
struct LeafConstState {
    ConstClass cls;
    uint64_t word;
    bool is_all_null() const { return cls == ConstClass::AllNull; }
    bool is_constant() const { return cls == ConstClass::Constant; }
    bool is_general() const { return cls == ConstClass::General; }
};

struct LeafConstStateF64 {
    ConstClass cls;
    double value;
    bool is_all_null() const { return cls == ConstClass::AllNull; }
    bool is_constant() const { return cls == ConstClass::Constant; }
    bool is_general() const { return cls == ConstClass::General; }
};

LeafConstState leaf_const_state(const Leaf& leaf);
LeafConstStateF64 leaf_const_state_f64(const Leaf& leaf);

}  // namespace dravik
