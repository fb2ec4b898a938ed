// Packing, bulk unpacking and bitmap expansion over the packed layout of
// bitpack.h. The 32-value step decoders are instantiated once per width and
// instruction set and selected through a table indexed by w - 1; the bulk
// decoders run the chunk walker of walk.h.
#include "bitpack/bitpack.h"

#include "bitpack/pack_offset.h"
#include "bitpack/walk.h"

#include <string>

namespace dravik {

void bitpack_bounds_failure(uint64_t byte, uint64_t byte_len) {
    stop_assert(("packed read at byte " + std::to_string(byte) + " within buffer of " +
                 std::to_string(byte_len) + " bytes")
                    .c_str());
}

namespace {

// 64 values packed at width W into W whole words: each value's place in the
// words is a constant, so the fold is straight-line shifts and ors with the
// words kept in registers, then stored at once.
template <int W, class T>
[[gnu::always_inline]] inline void pack64(const T* v, T sub, uint8_t* out) {
    uint64_t words[W] = {};
    [&]<size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
        (
            [&]() __attribute__((always_inline)) {
                constexpr int bit = int(K) * W, wi = bit / 64, sh = bit % 64;
                const uint64_t x = uint64_t(T(v[K] - sub)) & width_mask(W);
                words[wi] |= x << sh;
                if constexpr (sh + W > 64) words[wi + 1] |= x >> (64 - sh);
            }(),
            ...);
    }(std::make_index_sequence<64>{});
    std::memcpy(out, words, 8 * W);
}

// Whole groups of 64 in place; the last n mod 64 values from a zero-padded
// copy, of whose packed bytes only the stream's own are stored.
template <int W, class T>
void pack_width(const T* v, size_t n, T sub, uint8_t* out) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) pack64<W>(v + i, sub, out + (i / 64) * 8 * W);
    if (i == n) return;
    T pad[64];
    const size_t k = n - i;
    for (size_t j = 0; j < k; ++j) pad[j] = v[i + j];
    for (size_t j = k; j < 64; ++j) pad[j] = sub;
    uint8_t tail[8 * W];
    pack64<W>(pad, sub, tail);
    std::memcpy(out + (i / 64) * 8 * W, tail, packed_len(k, W));
}

template <class T>
using PackFn = void (*)(const T*, size_t, T, uint8_t*);

template <class T, size_t... K>
constexpr auto make_pack_table(std::index_sequence<K...>) {
    return std::array<PackFn<T>, sizeof...(K)>{&pack_width<int(K) + 1, T>...};
}

constexpr auto PACK64 = make_pack_table<uint64_t>(std::make_index_sequence<64>{});
constexpr auto PACK32 = make_pack_table<uint32_t>(std::make_index_sequence<32>{});

}  // namespace

void pack_bits_into(const uint64_t* values, size_t n, uint32_t w, uint8_t* out) {
    if (w == 0 || n == 0) return;
    DV_ASSERT(w <= 64);
    PACK64[w - 1](values, n, 0, out);
}

void pack_bits_offset_into(const uint64_t* values, size_t n, uint32_t w, uint64_t sub, uint8_t* out) {
    if (w == 0 || n == 0) return;
    DV_ASSERT(w <= 64);
    PACK64[w - 1](values, n, sub, out);
}

void pack_bits_offset_into(const uint32_t* values, size_t n, uint32_t w, uint32_t sub, uint8_t* out) {
    if (w == 0 || n == 0) return;
    DV_ASSERT(w <= 32);
    PACK32[w - 1](values, n, sub, out);
}

std::vector<uint8_t> pack_bits(const uint64_t* values, size_t n, uint32_t w) {
    if (w == 0 || n == 0) return {};
    std::vector<uint8_t> out(packed_len(n, w));
    pack_bits_into(values, n, w, out.data());
    return out;
}

namespace {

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
constexpr uint64_t PREFETCH_AHEAD = 512;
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

template <class T, Isa I, size_t... K>
constexpr auto make_range_table(std::index_sequence<K...>) {
    return std::array<void (*)(const uint8_t*, uint64_t, uint64_t, uint64_t, T*), sizeof...(K)>{
        &IsaClone<isa_for_width<int(K) + 1>(I)>::template run<RangeBody<int(K) + 1, T>, const uint8_t*, uint64_t,
                                                              uint64_t, uint64_t, T*>...};
}

template <class T, Isa I, size_t... K>
constexpr auto make_step_table(std::index_sequence<K...>) {
    return std::array<void (*)(const uint8_t*, T*), sizeof...(K)>{
        &IsaClone<isa_for_width<int(K) + 1>(I)>::template run<StepBody<int(K) + 1, T>, const uint8_t*, T*>...};
}

constexpr std::array<std::array<UnpackStep64, 64>, ISA_COUNT> STEP64 = {
    make_step_table<uint64_t, Isa::Base>(std::make_index_sequence<64>{}),
    make_step_table<uint64_t, Isa::Avx2>(std::make_index_sequence<64>{})};
constexpr std::array<std::array<UnpackStep32, 32>, ISA_COUNT> STEP32 = {
    make_step_table<uint32_t, Isa::Base>(std::make_index_sequence<32>{}),
    make_step_table<uint32_t, Isa::Avx2>(std::make_index_sequence<32>{})};

constexpr std::array<std::array<UnpackRange32, 32>, ISA_COUNT> RANGE32 = {
    make_range_table<uint32_t, Isa::Base>(std::make_index_sequence<32>{}),
    make_range_table<uint32_t, Isa::Avx2>(std::make_index_sequence<32>{})};
constexpr std::array<std::array<UnpackRange64, 64>, ISA_COUNT> RANGE64 = {
    make_range_table<uint64_t, Isa::Base>(std::make_index_sequence<64>{}),
    make_range_table<uint64_t, Isa::Avx2>(std::make_index_sequence<64>{})};

// Byte b spread over one little-endian word: bit k of b becomes byte k (0 or 1).
constexpr auto SPREAD = [] {
    std::array<uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 8; ++k) t[b] |= uint64_t((b >> k) & 1) << (8 * k);
    return t;
}();

}  // namespace

UnpackStep64 unpack_step64(uint32_t w) {
    if (w < 1 || w > 64) stop_unreachable("widths are 1..=64");
    return STEP64[uint8_t(active_isa())][w - 1];
}

UnpackStep32 unpack_step32(uint32_t w) {
    if (w < 1 || w > 32) stop_unreachable("widths are 1..=32");
    return STEP32[uint8_t(active_isa())][w - 1];
}

UnpackRange32 unpack_range32(uint32_t w) {
    if (w < 1 || w > 32) stop_unreachable("widths are 1..=32");
    return RANGE32[uint8_t(active_isa())][w - 1];
}

UnpackRange64 unpack_range64(uint32_t w) {
    if (w < 1 || w > 64) stop_unreachable("widths are 1..=64");
    return RANGE64[uint8_t(active_isa())][w - 1];
}

std::vector<uint64_t> unpack_to_vec(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n) {
    if (w == 0) return std::vector<uint64_t>(n, 0);
    std::vector<uint64_t> out(n);
    uint64_t* dst = out.data();
    auto sink = [&](std::span<const uint64_t> v) __attribute__((always_inline)) {
        std::memcpy(dst, v.data(), v.size() * sizeof(uint64_t));
        dst += v.size();
    };
    detail::unpack_chunks_as<uint64_t>(bytes, byte_len, w, n, sink);
    return out;
}

void unpack_append_u32(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n,
                       std::vector<uint32_t>& out) {
    if (w == 0) {
        out.resize(out.size() + n, 0);
        return;
    }
    if (w > 32) stop_unreachable("widths are 1..=32");
    size_t base = out.size();
    out.resize(base + n);
    uint32_t* dst = out.data() + base;
    auto sink = [&](std::span<const uint32_t> v) __attribute__((always_inline)) {
        std::memcpy(dst, v.data(), v.size() * sizeof(uint32_t));
        dst += v.size();
    };
    detail::unpack_chunks_as<uint32_t>(bytes, byte_len, w, n, sink);
}

bool parquet_dict_expand(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n,
                         const uint8_t* table, size_t table_len, std::vector<uint8_t>& out) {
    if (w == 0) {
        if (table_len == 0) return n == 0;
        out.insert(out.end(), n, table[0]);
        return true;
    }
    out.reserve(out.size() + n);
    if (w > 32) return false;
    bool ok = true;
    // The output ends before the first index outside the table; the chunks
    // after it are decoded but not looked at.
    auto sink = [&](std::span<const uint32_t> v) __attribute__((always_inline)) {
        if (!ok) return;
        uint8_t mapped[32];
        size_t k = 0;
        for (; k < v.size() && v[k] < table_len; ++k) mapped[k] = table[v[k]];
        ok = k == v.size();
        out.insert(out.end(), mapped, mapped + k);
    };
    detail::unpack_chunks_as<uint32_t>(bytes, byte_len, w, n, sink);
    return ok;
}

void mask_to_bytes(const uint8_t* bitmap, size_t bitmap_len, uint64_t n, std::vector<uint8_t>& out) {
    DV_ASSERT_MSG((n + 7) / 8 <= bitmap_len, "bitmap holds ceil(n / 8) bytes");
    size_t base = out.size();
    out.resize(base + n);
    uint8_t* dst = out.data() + base;
    uint64_t full = n / 8;
    for (uint64_t j = 0; j < full; ++j) std::memcpy(dst + 8 * j, &SPREAD[bitmap[j]], 8);
    for (uint64_t i = full * 8; i < n; ++i) dst[i] = (bitmap[i / 8] >> (i % 8)) & 1;
}

}  // namespace dravik
