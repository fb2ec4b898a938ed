// Packing values into the layout of bitpack.h: one packer per width and
// instruction set, each folding 64 values at a time into whole words
// (pack_width.h).
#include "bitpack/bitpack.h"

#include "bitpack/pack_offset.h"
#include "bitpack/pack_width.h"

namespace dravik {

namespace {

using namespace pack_tables;

// Each entry point returns early when w or n is 0, then picks one packer by active instruction set
// and width and lets it run over the whole input. Plain packing is offset packing with sub = 0.
constexpr std::array<std::array<PackFn<uint64_t>, 32>, ISA_COUNT> PACK64 = {
    make_pack_table<uint64_t, Isa::Base, 1>(std::make_index_sequence<32>{}),
    make_pack_table<uint64_t, Isa::Avx2, 1>(std::make_index_sequence<32>{})};
constexpr std::array<std::array<PackFn<uint32_t>, 32>, ISA_COUNT> PACK32 = {
    make_pack_table<uint32_t, Isa::Base, 1>(std::make_index_sequence<32>{}),
    make_pack_table<uint32_t, Isa::Avx2, 1>(std::make_index_sequence<32>{})};

// Slot w - 1 holds width w, so w = 0 would index before the table; callers must return first.
PackFn<uint64_t> pack64_of(uint32_t w) { return w <= 32 ? PACK64[uint8_t(active_isa())][w - 1] : pack64_wide(w); }

}  // namespace

void pack_bits_into(const uint64_t* values, size_t n, uint32_t w, uint8_t* out) {
    if (w == 0 || n == 0) return;
    DV_ASSERT(w <= 64);
    pack64_of(w)(values, n, 0, out);
}

void pack_bits_offset_into(const uint64_t* values, size_t n, uint32_t w, uint64_t sub, uint8_t* out) {
    if (w == 0 || n == 0) return;
    DV_ASSERT(w <= 64);
    // Differences wrap before masking: value 3 with sub 5 at w = 4 stores 14.
    pack64_of(w)(values, n, sub, out);
}

void pack_bits_offset_into(const uint32_t* values, size_t n, uint32_t w, uint32_t sub, uint8_t* out) {
    if (w == 0 || n == 0) return;
    DV_ASSERT(w <= 32);
    // PACK32 ends at width 32 and has no wide fallback.
    PACK32[uint8_t(active_isa())][w - 1](values, n, sub, out);
}

std::vector<uint8_t> pack_bits(const uint64_t* values, size_t n, uint32_t w) {
    if (w == 0 || n == 0) return {};
    // Three values at width 5 take (15 + 7) / 8 = 2 bytes.
    std::vector<uint8_t> out(packed_len(n, w));
    pack_bits_into(values, n, w, out.data());
    return out;
}

}  // namespace dravik
