// The 64-bit packers of widths 33..64, one copy per instruction set.
#include "bitpack/pack_width.h"

namespace dravik::pack_tables {

namespace {

constexpr std::array<std::array<PackFn<uint64_t>, 32>, ISA_COUNT> PACK64_WIDE = {
    make_pack_table<uint64_t, Isa::Base, 33>(std::make_index_sequence<32>{}),
    make_pack_table<uint64_t, Isa::Avx2, 33>(std::make_index_sequence<32>{})};

}  // namespace

PackFn<uint64_t> pack64_wide(uint32_t w) {
    if (w < 33 || w > 64) stop_unreachable("widths are 33..=64");
    return PACK64_WIDE[uint8_t(active_isa())][w - 33];
}

}  // namespace dravik::pack_tables
