// The membership walk over Sym8For blocks: each lane's symbol (base + code)
// is probed among the set's packed symbols and one byte appended per lane,
// without forming any string. One member of the per-value walk template.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/walk_instances.h"

namespace dravik {

struct StrSet;

struct IsInSymbolState {
    std::vector<uint8_t>* out;
    const StrSet* set;
};
void is_in_symbol_value(IsInSymbolState& s, uint64_t lane, uint64_t symbol);

// Member table: (instance name, per-lane state, per-lane operation).
#define DV_ISIN_SYM8_WALKS(X) X(unpack_each_is_in_symbol, IsInSymbolState, is_in_symbol_value)

#define DV_DECLARE_ISIN_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_ISIN_SYM8_WALKS(DV_DECLARE_ISIN_WALK)
#undef DV_DECLARE_ISIN_WALK

}  // namespace dravik
