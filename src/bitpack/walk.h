// The two generic bit-unpacking walkers over packed code streams and the
// Sym8For arm of the string-leaf walk. `unpack_chunks` hands its visitor
// slices of up to 32 raw codes (width 0 included); `unpack_each` hands one
// code at a time (widths 1..64 only). Each use site instantiates the walker
// with its own visitor, so every width body is compiled with the visitor
// inlined; the width is dispatched once per call through a 64-entry table.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "runtime/stop.h"

namespace dravik {

// "internal error: entered unreachable code: widths are 1..=64".
[[noreturn]] void walk_width_failure();

namespace detail {

template <int W, class F>
void unpack_chunks_w(const uint8_t* bytes, uint64_t byte_len, uint64_t n, F& visit) {
    uint64_t buf[32];
    uint64_t i = 0;
    while (unpack_step_fits(i, n, W, byte_len)) {
        unpack_step<W>(bytes + (i * W) / 8, buf);
        visit(std::span<const uint64_t>(buf, 32));
        i += 32;
    }
    constexpr uint64_t mask = width_mask(W);
    while (i < n) {
        uint64_t k = n - i < 32 ? n - i : 32;
        for (uint64_t j = 0; j < k; ++j) buf[j] = read_bits(bytes, byte_len, W, mask, (i + j) * W);
        visit(std::span<const uint64_t>(buf, k));
        i += k;
    }
}

template <int W, class F>
void unpack_each_w(const uint8_t* bytes, uint64_t byte_len, uint64_t n, F& visit) {
    uint64_t buf[32];
    uint64_t i = 0;
    while (unpack_step_fits(i, n, W, byte_len)) {
        unpack_step<W>(bytes + (i * W) / 8, buf);
        for (int j = 0; j < 32; ++j) visit(buf[j]);
        i += 32;
    }
    constexpr uint64_t mask = width_mask(W);
    for (; i < n; ++i) visit(read_bits(bytes, byte_len, W, mask, i * W));
}

template <class F>
using WalkBody = void (*)(const uint8_t*, uint64_t, uint64_t, F&);

template <class F, size_t... I>
constexpr auto chunk_bodies(std::index_sequence<I...>) {
    return std::array<WalkBody<F>, sizeof...(I)>{&unpack_chunks_w<int(I) + 1, F>...};
}
template <class F, size_t... I>
constexpr auto each_bodies(std::index_sequence<I...>) {
    return std::array<WalkBody<F>, sizeof...(I)>{&unpack_each_w<int(I) + 1, F>...};
}

}  // namespace detail

// Calls visit(std::span<const uint64_t>) once per chunk of up to 32 codes, in
// lane order. Width 0 gives zero codes without reading the buffer.
template <class F>
void unpack_chunks(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n, F&& visit) {
    if (w == 0) {
        static constexpr uint64_t zeros[32] = {};
        for (uint64_t i = 0; i + 32 <= n; i += 32) visit(std::span<const uint64_t>(zeros, 32));
        if (n % 32) visit(std::span<const uint64_t>(zeros, n % 32));
        return;
    }
    if (w > 64) walk_width_failure();
    using V = std::remove_reference_t<F>;
    static constexpr auto bodies = detail::chunk_bodies<V>(std::make_index_sequence<64>{});
    bodies[w - 1](bytes, byte_len, n, visit);
}

// Calls visit(uint64_t code) once per lane 0..n-1 in order; widths 1..64.
template <class F>
void unpack_each(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n, F&& visit) {
    if (w - 1 > 63) walk_width_failure();
    using V = std::remove_reference_t<F>;
    static constexpr auto bodies = detail::each_bodies<V>(std::make_index_sequence<64>{});
    bodies[w - 1](bytes, byte_len, n, visit);
}

// ---- Symbols ----

// Writes the symbol's 8 bytes most significant first into out; returns the
// string's length (8 minus the symbol's trailing zero bytes).
inline uint32_t sym8_bytes(uint64_t sym, uint8_t out[8]) {
    uint64_t be = __builtin_bswap64(sym);
    std::memcpy(out, &be, 8);
    return sym8_len(sym);
}

// Runs per_value(lane, symbol) for every lane of a Sym8For block, in lane
// order: base + code through `unpack_each`, or the base on every lane at width
// 0 (which the walker does not take). Codes are read from exactly
// ceil(lanes * w / 8) bytes.
template <class F>
void sym8for_each(uint64_t base, uint32_t width, const uint8_t* codes, uint64_t lanes, F&& per_value) {
    uint64_t lane = 0;
    if (width == 0) {
        for (; lane < lanes; ++lane) per_value(lane, base);
        return;
    }
    unpack_each(codes, packed_len(lanes, width), width, lanes, [&](uint64_t code) {
        per_value(lane, base + code);
        ++lane;
    });
}

// Environment of the Sym8For arm's per-value step: the block's has-nulls flag
// (bit 0 set when the block carries a mask) and its validity bitmap.
struct Sym8ArmEnv {
    uint8_t has_nulls;
    const uint8_t* bitmap;
    uint64_t bitmap_len;
};

// The per-value step of the Sym8For arm of the string-leaf walk: a null lane
// runs visitor.on_null(lane), any other lane visitor.on_str(lane, bytes, len)
// with the symbol's bytes (a stack copy, at most 8 bytes).
template <class V>
inline void sym8_arm_step(const Sym8ArmEnv& env, V& visitor, uint64_t lane, uint64_t symbol) {
    if (env.has_nulls & 1) {
        uint64_t byte = lane >> 3;
        if (byte >= env.bitmap_len) [[unlikely]]
            stop("index out of bounds: the len is " + std::to_string(env.bitmap_len) + " but the index is " +
                 std::to_string(byte));
        if (!((env.bitmap[byte] >> (lane & 7)) & 1)) {
            visitor.on_null(lane);
            return;
        }
    }
    uint8_t b[8];
    uint32_t len = sym8_bytes(symbol, b);
    visitor.on_str(lane, b, len);
}

}  // namespace dravik
