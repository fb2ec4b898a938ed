// The 64-bit packers of widths 33..64.
#include "bitpack/pack_width.h"

namespace dravik::pack_tables {

namespace {

constexpr auto PACK64_WIDE = make_pack_table<uint64_t, 33>(std::make_index_sequence<32>{});

}  // namespace

PackFn<uint64_t> pack64_wide(uint32_t w) {
    if (w < 33 || w > 64) stop_unreachable("widths are 33..=64");
    return PACK64_WIDE[w - 33];
}

}  // namespace dravik::pack_tables
