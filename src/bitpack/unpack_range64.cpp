// The range decoders into 64-bit lanes of widths 1..32, one per width and
// instruction set; the wider ones are in unpack_range64_wide.cpp.
#include "bitpack/unpack_tables.h"

namespace dravik {

namespace {

using namespace unpack_tables;

constexpr std::array<std::array<UnpackRange64, 32>, ISA_COUNT> RANGE64 = {
    make_range_table<uint64_t, Isa::Base, 1>(std::make_index_sequence<32>{}),
    make_range_table<uint64_t, Isa::Avx2, 1>(std::make_index_sequence<32>{})};

}  // namespace

UnpackRange64 unpack_range64(uint32_t w) {
    if (w < 1 || w > 64) stop_unreachable("widths are 1..=64");
    if (w > 32) return unpack_tables::unpack_range64_wide(w);
    return RANGE64[uint8_t(active_isa())][w - 1];
}

}  // namespace dravik
