// Walker instances of the block vector's code builder: packed 17- to 32-bit
// frame-of-reference and delta codes unpacked into 32-bit code vectors.
// The output is sized once; whole 32-code steps are decoded straight into it
// through the width-specialised step tables and the tail through `read_bits`.
// One template over the width, one table of members.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "bitpack/walk.h"

namespace dravik {

namespace detail {

// n codes of width W (each cut to its low 32 bits) written to out[0..n).
template <int W>
void vector_codes_u32_w(const uint8_t* codes, uint64_t len, uint64_t n, uint32_t* out) {
    uint64_t i = 0;
    while (unpack_step_fits(i, n, W, len)) {
        unpack_step<W>(codes + (i * W) / 8, out + i);
        i += 32;
    }
    constexpr uint64_t mask = width_mask(W);
    for (; i < n; ++i) out[i] = uint32_t(read_bits(codes, len, W, mask, i * W));
}

using VectorCodesBody = void (*)(const uint8_t*, uint64_t, uint64_t, uint32_t*);

template <uint32_t MinWidth, size_t... I>
constexpr auto vector_codes_bodies(std::index_sequence<I...>) {
    return std::array<VectorCodesBody, sizeof...(I)>{&vector_codes_u32_w<int(MinWidth + I)>...};
}

}  // namespace detail

// Appends n codes of width w (MinWidth..64) to out, each as its low 32 bits.
template <uint32_t MinWidth>
inline void vector_code_walk(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n,
                             std::vector<uint32_t>& out) {
    if (w < MinWidth || w > 64) walk_width_failure();
    static constexpr auto bodies = detail::vector_codes_bodies<MinWidth>(std::make_index_sequence<65 - MinWidth>{});
    size_t base = out.size();
    out.resize(base + n);
    bodies[w - MinWidth](codes, len, n, out.data() + base);
}

// (instance name, output vector, narrowest width taken)
#define DV_VECTOR_CODE_WALKS(X) X(unpack_each_codes_u32, std::vector<uint32_t>, 17)

#define DV_DECLARE_VECTOR_WALK(name, State, minw) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, State& state);
DV_VECTOR_CODE_WALKS(DV_DECLARE_VECTOR_WALK)
#undef DV_DECLARE_VECTOR_WALK

}  // namespace dravik
