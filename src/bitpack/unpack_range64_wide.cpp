// The range decoders into 64-bit lanes of widths 33..64: these widths have no
// vector step, so there is one copy of each, the baseline one.
#include "bitpack/unpack_tables.h"

namespace dravik::unpack_tables {

namespace {

constexpr std::array<UnpackRange64, 32> RANGE64_WIDE =
    make_range_table<uint64_t, Isa::Base, 33>(std::make_index_sequence<32>{});

}  // namespace

UnpackRange64 unpack_range64_wide(uint32_t w) {
    if (w < 33 || w > 64) stop_unreachable("widths are 33..=64");
    return RANGE64_WIDE[w - 33];
}

}  // namespace dravik::unpack_tables
