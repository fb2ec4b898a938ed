// The Snappy decoder writes literals and copies as block copies into one
// buffer made at the expected size (short ones as fixed-size moves while the
// buffer has room past them); only copies of offsets below eight that reach
// the buffer's end run byte by byte. zstd pages decompress in one call per page.
#include "io/parquet/snappy.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <array>
#include <cstring>
#include <string>
#include <memory>

#include "runtime/host.h"
#include "runtime/raw_vector.h"

namespace dravik {

uint64_t page_memory_budget() {
    const uint64_t preset = host_resources().budget_preset.load(std::memory_order_relaxed);
    if (preset != 0) return preset;
    static const uint64_t detected = host_memory_budget(host_resources());
    return detected;
}

namespace {

// Room the unchecked step needs: input for a tag and a 64-byte literal move,
// output for a 64-byte copy.
constexpr uint64_t FAST_INPUT_ROOM = 65;
constexpr uint64_t FAST_OUTPUT_ROOM = 64;

// Per copy tag of the one- and two-byte-offset forms: the copy's length in
// the low byte, the offset's high bits (one-byte form) in bits 8 to 10.
constexpr std::array<uint16_t, 256> COPY_TAGS = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t tag = 0; tag < 256; ++tag) {
        if ((tag & 3) == 1) t[tag] = uint16_t((((tag >> 2) & 7) + 4) | ((tag >> 5) << 8));
        else if ((tag & 3) == 2) t[tag] = uint16_t((tag >> 2) + 1);
    }
    return t;
}();

EngineError snappy_truncated() { return EngineError::format("snappy chunk truncated"); }

bool within_budget(uint64_t bytes) { return bytes <= page_memory_budget(); }

uint64_t load_le(const uint8_t* p, uint32_t k) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < k; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

}  // namespace

Result<std::vector<uint8_t>> snappy_decompress(std::span<const uint8_t> body, uint64_t expected) {
    std::vector<uint8_t> out;
    DV_TRY_VOID(snappy_decompress_into(body, expected, out));
    return out;
}

template <class Bytes>
Result<void> snappy_decompress_into(std::span<const uint8_t> body, uint64_t expected, Bytes& out) {
    const uint8_t* in = body.data();
    const uint64_t n = body.size();
    if (n == 0) return fail(snappy_truncated());
    uint64_t preamble = 0;
    uint64_t p = 0;
    for (uint32_t k = 0;; ++k) {
        if (p >= n) return fail(snappy_truncated());
        uint8_t b = in[p++];
        preamble |= uint64_t(b & 0x7f) << (7 * k);
        if (!(b & 0x80)) break;
        if (k == 4) return fail(EngineError::format("snappy length varint overflow"));
    }
    if (preamble != expected) return fail(EngineError::format("snappy length disagrees with the page header"));
    if (preamble / SNAPPY_MAX_EXPANSION > n) return fail(EngineError::format("snappy output length disagrees with its header"));
    if (!within_budget(preamble)) return fail(EngineError::memory());

    // Sized once (a reused buffer keeps its bytes: every one is written
    // before the end is reached); `pos` counts the bytes produced, and no
    // element may write past the preamble's length.
    out.resize(expected);
    uint8_t* const base = out.data();
    uint64_t pos = 0;
    while (p < n) {
        // Far from both ends (input and output room for the widest step
        // below), the common elements take a step with no length test:
        // literals of up to 16 bytes and copies of up to 16 bytes from at
        // least 8 back as fixed 16-byte moves, copies of up to 64 bytes from
        // at least 16 back as four, and literals of up to 60 bytes as one
        // 64-byte move. Anything else, and a bad back-reference, goes
        // through the checked step after this one.
        if (n - p >= FAST_INPUT_ROOM && expected - pos >= FAST_OUTPUT_ROOM) {
            const uint8_t t = in[p];
            uint8_t* dst = base + pos;
            if ((t & 3) == 0) {
                if (t < (16 << 2)) {
                    const uint64_t len = uint64_t(t >> 2) + 1;
                    std::memcpy(dst, in + p + 1, 16);
                    pos += len;
                    p += 1 + len;
                    continue;
                }
                if (t < (60 << 2)) {
                    const uint64_t len = uint64_t(t >> 2) + 1;
                    std::memcpy(dst, in + p + 1, 64);
                    pos += len;
                    p += 1 + len;
                    continue;
                }
            } else if ((t & 3) != 3) {
                // One- and two-byte-offset copies decoded without a branch
                // on the form: length and high offset bits from the table.
                const uint16_t e = COPY_TAGS[t];
                const uint64_t extra = t & 3;
                uint32_t word;
                std::memcpy(&word, in + p + 1, 4);
                const uint64_t offset = (word & (extra == 1 ? 0xffu : 0xffffu)) | (e & 0x700u);
                const uint64_t len = e & 0xffu;
                if (offset <= pos && offset >= 8) {
                    const uint8_t* src = dst - offset;
                    if (offset >= 16) {
                        for (uint64_t i = 0; i < len; i += 16) std::memcpy(dst + i, src + i, 16);
                        pos += len;
                        p += 1 + extra;
                        continue;
                    }
                    if (len <= 16) {
                        std::memcpy(dst, src, 8);
                        std::memcpy(dst + 8, src + 8, 8);
                        pos += len;
                        p += 1 + extra;
                        continue;
                    }
                }
            }
        }
        const uint8_t t = in[p];
        uint64_t len;
        uint64_t offset;
        switch (t & 3) {
            case 0: {
                len = t >> 2;
                ++p;
                if (len >= 60) {
                    uint32_t k = uint32_t(len - 59);
                    if (n - p < k) return fail(snappy_truncated());
                    len = load_le(in + p, k);
                    p += k;
                }
                len += 1;
                if (n - p < len) return fail(snappy_truncated());
                if (len > expected - pos)
                    return fail(EngineError::format("snappy output length disagrees with its header"));
                // Short literals, the common case, as one 16-byte move where
                // both buffers have that much room left.
                if (len <= 16 && n - p >= 16 && expected - pos >= 16) std::memcpy(base + pos, in + p, 16);
                else std::memcpy(base + pos, in + p, len);
                pos += len;
                p += len;
                continue;
            }
            case 1:
                if (n - p < 2) return fail(snappy_truncated());
                len = ((t >> 2) & 7) + 4;
                offset = (uint64_t(t >> 5) << 8) | in[p + 1];
                p += 2;
                break;
            case 2:
                if (n - p < 3) return fail(snappy_truncated());
                len = (t >> 2) + 1;
                offset = load_le(in + p + 1, 2);
                p += 3;
                break;
            default:
                if (n - p < 5) return fail(snappy_truncated());
                len = (t >> 2) + 1;
                offset = load_le(in + p + 1, 4);
                p += 5;
                break;
        }
        if (offset == 0 || offset > pos) return fail(EngineError::format("snappy back-reference out of range"));
        // A stream longer than its preamble would fail at the end anyway;
        // stopping here keeps the buffer at the size that was checked.
        if (len > expected - pos)
            return fail(EngineError::format("snappy output length disagrees with its header"));
        uint8_t* dst = base + pos;
        const uint8_t* src = dst - offset;
        // Sixteen or eight bytes a step: each step reads only bytes written
        // before it (the offset is at least the step) and the last may write
        // up to a step past the copy, inside the buffer; later elements
        // overwrite those bytes.
        if (offset >= 16 && expected - pos >= len + 16) {
            for (uint64_t i = 0; i < len; i += 16) std::memcpy(dst + i, src + i, 16);
        } else if (offset >= 8 && expected - pos >= len + 8) {
            for (uint64_t i = 0; i < len; i += 8) std::memcpy(dst + i, src + i, 8);
        } else if (offset >= len) {
            std::memcpy(dst, src, len);
        } else if (len > 16 && expected - pos >= len + 8) {
            // A short repeated pattern: its first 16 bytes by byte, then the
            // rest eight bytes a step from a whole number of periods back, at
            // least eight bytes away (the output repeats with the offset).
            for (uint64_t i = 0; i < 16; ++i) dst[i] = src[i];
            const uint64_t far = offset * ((8 + offset - 1) / offset);
            for (uint64_t i = 16; i < len; i += 8) std::memcpy(dst + i, dst + i - far, 8);
        } else {
            for (uint64_t i = 0; i < len; ++i) dst[i] = src[i];
        }
        pos += len;
    }
    if (pos != expected) return fail(EngineError::format("snappy output length disagrees with its header"));
    return {};
}

Result<std::vector<uint8_t>> decompress_page(int32_t codec, std::span<const uint8_t> body, uint64_t expected) {
    std::vector<uint8_t> out;
    DV_TRY_VOID(decompress_page_into(codec, body, expected, out));
    return out;
}

template <class Bytes>
Result<void> decompress_page_into(int32_t codec, std::span<const uint8_t> body, uint64_t expected, Bytes& out) {
    switch (codec) {
        case CODEC_UNCOMPRESSED: out.assign(body.begin(), body.end()); return {};
        case CODEC_SNAPPY: return snappy_decompress_into(body, expected, out);
        case CODEC_ZSTD: break;
        default: return fail(EngineError::format("compression codec " + std::to_string(codec) + " is not supported"));
    }
    uint64_t capacity = expected == 0 ? 1 : expected;
    // A frame cannot decode to more than the library's bound for the body, so
    // a larger header size is not allocated for.
    unsigned long long bound = ZSTD_decompressBound(body.data(), body.size());
    if (bound == ZSTD_CONTENTSIZE_ERROR) capacity = 1;
    else if (bound < capacity) capacity = bound == 0 ? 1 : bound;
    if (!within_budget(capacity)) return fail(EngineError::memory());
    // One decompression context per thread, kept across pages: making one
    // costs more than decoding a small page.
    thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(nullptr, ZSTD_freeDCtx);
    if (!ctx) ctx.reset(ZSTD_createDCtx());
    if (!ctx) return fail(EngineError::format("zstd chunk rejected: Allocation error : not enough memory"));
    out.resize(capacity);
    size_t got = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), body.data(), body.size());
    if (ZSTD_isError(got)) return fail(EngineError::format(std::string("zstd chunk rejected: ") + ZSTD_getErrorName(got)));
    if (got != expected) return fail(EngineError::format("zstd output length disagrees with its header"));
    out.resize(got);
    return {};
}

template Result<void> snappy_decompress_into(std::span<const uint8_t>, uint64_t, std::vector<uint8_t>&);
template Result<void> snappy_decompress_into(std::span<const uint8_t>, uint64_t, RawVector<uint8_t>&);
template Result<void> decompress_page_into(int32_t, std::span<const uint8_t>, uint64_t, std::vector<uint8_t>&);
template Result<void> decompress_page_into(int32_t, std::span<const uint8_t>, uint64_t, RawVector<uint8_t>&);

}  // namespace dravik
