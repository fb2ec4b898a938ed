// The two generic bit-unpacking walkers over packed code streams and the
// Sym8For arm of the string-leaf walk. `unpack_chunks` hands its visitor
// slices of up to 32 raw codes (width 0 included); `unpack_each` hands one
// code at a time (widths 1..64 only). Each use site instantiates the walker
// with its own visitor, so every width body is compiled with the visitor
// inlined, once for the baseline and once for AVX2; the width and the
// instruction set are dispatched once per call through a table.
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

// One width's chunk walk: 32 codes at a time through the width's step while
// all 32 lanes exist and the step's words lie inside the buffer, then the
// last chunks through unpack_tail.
template <int W, class T, class F>
struct ChunksBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint8_t* bytes, uint64_t byte_len, uint64_t n, F& visit) {
        T buf[32];
        uint64_t i = 0;
        while (unpack_step_fits(i, n, W, byte_len)) {
            unpack_step<W, T, I>(bytes + (i * W) / 8, buf);
            visit(std::span<const T>(buf, 32));
            i += 32;
        }
        while (i < n) {
            const uint64_t k = n - i < 32 ? n - i : 32;
            unpack_tail<W, T, I>(bytes, byte_len, i, k, buf);
            visit(std::span<const T>(buf, k));
            i += k;
        }
    }
};

// One width's per-code walk; a tail lane past the buffer stops after the
// lanes before it were visited.
template <int W, class F>
struct EachBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint8_t* bytes, uint64_t byte_len, uint64_t n, F& visit) {
        uint64_t buf[32];
        uint64_t i = 0;
        while (unpack_step_fits(i, n, W, byte_len)) {
            unpack_step<W, uint64_t, I>(bytes + (i * W) / 8, buf);
            for (int j = 0; j < 32; ++j) visit(buf[j]);
            i += 32;
        }
        constexpr uint64_t mask = width_mask(W);
        const uint64_t last = (n - 1) * W;
        if (i < n && (last >> 3) <= byte_len && (W + (last & 7) <= 64 || (last >> 3) + 8 <= byte_len)) {
            for (; i < n; i += 32) {
                const uint64_t k = n - i < 32 ? n - i : 32;
                unpack_tail<W, uint64_t, I>(bytes, byte_len, i, k, buf);
                for (uint64_t j = 0; j < k; ++j) visit(buf[j]);
            }
        }
        for (; i < n; ++i) visit(read_bits(bytes, byte_len, W, mask, i * W));
    }
};

template <class F>
using WalkBody = void (*)(const uint8_t*, uint64_t, uint64_t, F&);

// The 64 widths' copies for one instruction set (the baseline copy above 32).
template <template <int> class Body, class F, Isa I, size_t... K>
constexpr auto walk_bodies(std::index_sequence<K...>) {
    return std::array<WalkBody<F>, sizeof...(K)>{
        &IsaClone<isa_for_width<int(K) + 1>(I)>::template run<Body<int(K) + 1>, const uint8_t*, uint64_t, uint64_t,
                                                              F&>...};
}
template <template <int> class Body, class F>
inline constexpr std::array<std::array<WalkBody<F>, 64>, ISA_COUNT> WALK_TABLE = {
    walk_bodies<Body, F, Isa::Base>(std::make_index_sequence<64>{}),
    walk_bodies<Body, F, Isa::Avx2>(std::make_index_sequence<64>{})};

template <class T, class F>
struct ChunksOf {
    template <int W>
    using Body = ChunksBody<W, T, F>;
};
template <class F>
struct EachOf {
    template <int W>
    using Body = EachBody<W, F>;
};

// Calls visit(std::span<const T>) per chunk of up to 32 codes; widths 1..64.
template <class T, class F>
inline void unpack_chunks_as(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n, F& visit) {
    if (w - 1 > 63) walk_width_failure();
    WALK_TABLE<ChunksOf<T, F>::template Body, F>[uint8_t(active_isa())][w - 1](bytes, byte_len, n, visit);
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
    detail::WALK_TABLE<detail::EachOf<V>::template Body, V>[uint8_t(active_isa())][w - 1](bytes, byte_len, n,
                                                                                         visit);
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
