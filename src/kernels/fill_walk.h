// The fill walk: the per-value walker instance that `fill_null_kernel` runs
// over Sym8For blocks of a string column. Each lane's symbol becomes its
// string; a null lane gets the fill text instead; every lane is pushed valid.
#pragma once

#include <cstdint>
#include <string_view>

#include "kernels/walk_instances.h"

namespace dravik {

struct FillNullSym8State {
    Sym8LaneValidity validity;
    StrBuilder* builder;
    std::string_view fill;
};
void fill_null_sym8_value(FillNullSym8State& s, uint64_t lane, uint64_t symbol);

// Member table of the fill walks: (instance name, per-lane state, per-lane operation).
#define DV_FILL_SYM8_WALKS(X) X(unpack_each_fill_null_sym8, FillNullSym8State, fill_null_sym8_value)

#define DV_DECLARE_SYM8_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_FILL_SYM8_WALKS(DV_DECLARE_SYM8_WALK)
#undef DV_DECLARE_SYM8_WALK

}  // namespace dravik
