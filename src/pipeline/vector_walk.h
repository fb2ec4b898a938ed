// Walker instances of the block vector's code builder: packed 17- to 32-bit
// frame-of-reference and delta codes unpacked into 32-bit code vectors.
// One template over the per-code step, one table of members.
#pragma once

#include <cstdint>
#include <vector>

#include "bitpack/walk.h"

namespace dravik {

// Appends the code's low 32 bits.
inline void codes_u32_value(std::vector<uint32_t>& out, uint64_t code) { out.push_back(uint32_t(code)); }

template <class State, void (*Step)(State&, uint64_t), uint32_t MinWidth>
inline void vector_code_walk(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, State& state) {
    if (w < MinWidth || w > 64) walk_width_failure();
    unpack_each(codes, len, w, n, [&state](uint64_t code) { Step(state, code); });
}

// (instance name, state, per-code step, narrowest width taken)
#define DV_VECTOR_CODE_WALKS(X) X(unpack_each_codes_u32, std::vector<uint32_t>, codes_u32_value, 17)

#define DV_DECLARE_VECTOR_WALK(name, State, step, minw) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, State& state);
DV_VECTOR_CODE_WALKS(DV_DECLARE_VECTOR_WALK)
#undef DV_DECLARE_VECTOR_WALK

}  // namespace dravik
