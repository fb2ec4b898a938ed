// The range decoders into 32-bit lanes, one per width and instruction set.
#include "bitpack/unpack_tables.h"

namespace dravik {

namespace {

using namespace unpack_tables;

constexpr std::array<std::array<UnpackRange32, 32>, ISA_COUNT> RANGE32 = {
    make_range_table<uint32_t, Isa::Base, 1>(std::make_index_sequence<32>{}),
    make_range_table<uint32_t, Isa::Avx2, 1>(std::make_index_sequence<32>{})};

}  // namespace

UnpackRange32 unpack_range32(uint32_t w) {
    if (w < 1 || w > 32) stop_unreachable("widths are 1..=32");
    return RANGE32[uint8_t(active_isa())][w - 1];
}

}  // namespace dravik
