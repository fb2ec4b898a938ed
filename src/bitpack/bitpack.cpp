// Bulk unpacking and bitmap expansion over the packed layout of bitpack.h.
// Packing (pack.cpp) and the step and range decoders, one per width and
// instruction set (unpack_*.cpp), are in files of their own beside this one,
// since each is mostly its own instances; the bulk decoders here run the
// chunk walker of walk.h.
#include "bitpack/bitpack.h"

#include "bitpack/walk.h"

#include <string>

namespace dravik {

void bitpack_bounds_failure(uint64_t byte, uint64_t byte_len) {
    stop_assert(("packed read at byte " + std::to_string(byte) + " within buffer of " +
                 std::to_string(byte_len) + " bytes")
                    .c_str());
}

namespace {

// Byte b spread over one little-endian word: bit k of b becomes byte k (0 or 1).
constexpr auto SPREAD = [] {
    std::array<uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 8; ++k) t[b] |= uint64_t((b >> k) & 1) << (8 * k);
    return t;
}();

}  // namespace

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
