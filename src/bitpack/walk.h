// The two generic bit-unpacking walkers over packed code streams and the
// Sym8For arm of the string-leaf walk. `unpack_chunks` hands its visitor
// slices of up to 32 raw codes (width 0 included); `unpack_each` hands one
// code at a time (widths 1..64 only). The codes are decoded a batch at a
// time by the width's range decoder of bitpack.cpp (compiled once per width
// and instruction set), and each use site compiles only its own loop over
// the batch with the visitor inlined, once for the baseline and once for
// AVX2, picked once per call.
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

// Codes decoded per range call: the batch stays in the first-level cache,
// and the one indirect call is spread over 256 codes.
inline constexpr uint64_t WALK_BATCH = 256;

template <class T>
using RangeFn = void (*)(const uint8_t*, uint64_t, uint64_t, uint64_t, T*);

template <class T>
inline RangeFn<T> range_decoder(uint32_t w) {
    if constexpr (sizeof(T) == 8)
        return unpack_range64(w);
    else
        return unpack_range32(w);
}

// The chunk walk: whole batches while every step of the batch reads inside
// the buffer, then chunk by chunk (a chunk past the buffer stops after the
// chunks before it were visited).
template <class T, class F>
struct ChunksWalk {
    template <Isa I>
    [[gnu::always_inline]] static void run(RangeFn<T> range, const uint8_t* bytes, uint64_t byte_len, uint32_t w,
                                           uint64_t n, F& visit) {
        T buf[WALK_BATCH];
        uint64_t i = 0;
        while (i + WALK_BATCH <= n && unpack_step_fits(i + WALK_BATCH - 32, n, w, byte_len)) {
            range(bytes, byte_len, i, WALK_BATCH, buf);
            for (uint64_t j = 0; j < WALK_BATCH; j += 32) visit(std::span<const T>(buf + j, 32));
            i += WALK_BATCH;
        }
        while (i < n) {
            const uint64_t k = n - i < 32 ? n - i : 32;
            range(bytes, byte_len, i, k, buf);
            visit(std::span<const T>(buf, k));
            i += k;
        }
    }
};

// The per-code walk; a tail lane past the buffer stops after the lanes
// before it were visited.
template <class F>
struct EachWalk {
    template <Isa I>
    [[gnu::always_inline]] static void run(RangeFn<uint64_t> range, const uint8_t* bytes, uint64_t byte_len,
                                           uint32_t w, uint64_t n, F& visit) {
        uint64_t buf[WALK_BATCH];
        uint64_t i = 0;
        while (i + WALK_BATCH <= n && unpack_step_fits(i + WALK_BATCH - 32, n, w, byte_len)) {
            range(bytes, byte_len, i, WALK_BATCH, buf);
            for (uint64_t j = 0; j < WALK_BATCH; ++j) visit(buf[j]);
            i += WALK_BATCH;
        }
        while (unpack_step_fits(i, n, w, byte_len)) {
            range(bytes, byte_len, i, 32, buf);
            for (int j = 0; j < 32; ++j) visit(buf[j]);
            i += 32;
        }
        const uint64_t mask = width_mask(w);
        const uint64_t last = (n - 1) * w;
        if (i < n && (last >> 3) <= byte_len && (w + (last & 7) <= 64 || (last >> 3) + 8 <= byte_len)) {
            for (; i < n; i += 32) {
                const uint64_t k = n - i < 32 ? n - i : 32;
                range(bytes, byte_len, i, k, buf);
                for (uint64_t j = 0; j < k; ++j) visit(buf[j]);
            }
        }
        for (; i < n; ++i) visit(read_bits(bytes, byte_len, w, mask, i * w));
    }
};

// The walk's two copies, picked by `active_isa()`.
template <class Walk, class T, class F>
inline void run_walk(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n, F& visit) {
    using Fn = void (*)(RangeFn<T>, const uint8_t*, uint64_t, uint32_t, uint64_t, F&);
    static constexpr Fn copies[ISA_COUNT] = {
        &IsaClone<Isa::Base>::template run<Walk, RangeFn<T>, const uint8_t*, uint64_t, uint32_t, uint64_t, F&>,
        &IsaClone<Isa::Avx2>::template run<Walk, RangeFn<T>, const uint8_t*, uint64_t, uint32_t, uint64_t, F&>};
    copies[uint8_t(active_isa())](range_decoder<T>(w), bytes, byte_len, w, n, visit);
}

// Calls visit(std::span<const T>) per chunk of up to 32 codes; widths 1..64
// (1..32 for 32-bit codes).
template <class T, class F>
inline void unpack_chunks_as(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n, F& visit) {
    if (w - 1 > 63) walk_width_failure();
    run_walk<ChunksWalk<T, F>, T>(bytes, byte_len, w, n, visit);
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
    detail::unpack_chunks_as<uint64_t>(bytes, byte_len, w, n, visit);
}

// Calls visit(uint64_t code) once per lane 0..n-1 in order; widths 1..64.
template <class F>
void unpack_each(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n, F&& visit) {
    if (w - 1 > 63) walk_width_failure();
    using V = std::remove_reference_t<F>;
    detail::run_walk<detail::EachWalk<V>, uint64_t>(bytes, byte_len, w, n, visit);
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
