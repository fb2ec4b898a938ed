// The 32-value step decoders, one per width and instruction set.
#include "bitpack/unpack_tables.h"

namespace dravik {

namespace {

using namespace unpack_tables;

// Rows are indexed by uint8_t(active_isa()), so their order here must match the values of Isa.
// isa_for_width picks the clone for each entry, width by width.
constexpr std::array<std::array<UnpackStep64, 64>, ISA_COUNT> STEP64 = {
    make_step_table<uint64_t, Isa::Base>(std::make_index_sequence<64>{}),
    make_step_table<uint64_t, Isa::Avx2>(std::make_index_sequence<64>{})};
constexpr std::array<std::array<UnpackStep32, 32>, ISA_COUNT> STEP32 = {
    make_step_table<uint32_t, Isa::Base>(std::make_index_sequence<32>{}),
    make_step_table<uint32_t, Isa::Avx2>(std::make_index_sequence<32>{})};

}  // namespace

UnpackStep64 unpack_step64(uint32_t w) {
    // Width 0 has to stop here, since w - 1 would wrap to 4294967295 and index far past the row.
    if (w < 1 || w > 64) stop_unreachable("widths are 1..=64");
    return STEP64[uint8_t(active_isa())][w - 1];
}

UnpackStep32 unpack_step32(uint32_t w) {
    if (w < 1 || w > 32) stop_unreachable("widths are 1..=32");
    return STEP32[uint8_t(active_isa())][w - 1];
}

}  // namespace dravik
