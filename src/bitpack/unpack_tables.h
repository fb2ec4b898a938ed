// The tables behind unpack_step64/32 and unpack_range32/64: one decoder per
// width and instruction set, selected by w - 1. They are spread over a few
// files (unpack_step.cpp, unpack_range32.cpp, unpack_range64.cpp and
// unpack_range64_wide.cpp) because each is mostly its own instances, which
// then compile side by side.
#pragma once

#include "bitpack/bitpack.h"

#include <array>
#include <cstdint>
#include <utility>

namespace dravik::unpack_tables {

template <int W, class T>
struct StepBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint8_t* p, T* out) { unpack_step<W, T, I>(p, out); }
};

// Lanes [i, i + k): the steps that fit (all before the first that does not,
// since each reads further into the buffer), then the last chunks padded or
// lane by lane. Each step asks for the line PREFETCH_AHEAD bytes on, and for
// the next one too where its 4 * W bytes cross into it: a block's codes are
// read once, straight from memory.
inline constexpr uint64_t PREFETCH_AHEAD = 512;
template <int W, class T>
struct RangeBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint8_t* bytes, uint64_t byte_len, uint64_t i, uint64_t k, T* out) {
        uint64_t j = 0;
        for (; j + 32 <= k && unpack_step_fits(i + j, i + k, W, byte_len); j += 32) {
            const uint8_t* p = bytes + ((i + j) * W) / 8;
            __builtin_prefetch(p + PREFETCH_AHEAD);
            if constexpr (W > 16) __builtin_prefetch(p + PREFETCH_AHEAD + 4 * W - 1);
            unpack_step<W, T, I>(p, out + j);
        }
        for (; j < k; j += 32) unpack_tail<W, T, I>(bytes, byte_len, i + j, k - j < 32 ? k - j : 32, out + j);
    }
};

// Widths FIRST .. FIRST + sizeof...(K) - 1.
template <class T, Isa I, int FIRST, size_t... K>
constexpr auto make_range_table(std::index_sequence<K...>) {
    return std::array<void (*)(const uint8_t*, uint64_t, uint64_t, uint64_t, T*), sizeof...(K)>{
        &IsaClone<isa_for_width<FIRST + int(K)>(I)>::template run<RangeBody<FIRST + int(K), T>, const uint8_t*,
                                                                  uint64_t, uint64_t, uint64_t, T*>...};
}

template <class T, Isa I, size_t... K>
constexpr auto make_step_table(std::index_sequence<K...>) {
    return std::array<void (*)(const uint8_t*, T*), sizeof...(K)>{
        &IsaClone<isa_for_width<int(K) + 1>(I)>::template run<StepBody<int(K) + 1, T>, const uint8_t*, T*>...};
}

// The 64-bit range decoders of widths 33..64, from unpack_range64_wide.cpp.
UnpackRange64 unpack_range64_wide(uint32_t w);

}  // namespace dravik::unpack_tables
