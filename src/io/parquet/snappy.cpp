// The Snappy decoder writes into one buffer made at the expected size. Away
// from the buffers' ends a loop driven by a per-tag table moves literals and
// copies 16 bytes at a time (short repeated patterns from a register), checking
// only back-references; near the ends every element takes a checked step.
// zstd pages decompress in one call per page.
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

// Room the unchecked loop needs: input for a tag, its offset word and a
// 64-byte literal move; output for a 64-byte copy and the 16 bytes a step
// may write past its end.
constexpr uint64_t FAST_INPUT_ROOM = 65;
constexpr uint64_t FAST_OUTPUT_ROOM = 80;

// Per copy tag: the copy's length in the low byte, a one-byte-offset copy's
// high offset bits in bits 8 to 10, and the tag's size with its offset bytes
// in bits 16 to 18 (literal tags, decoded from the tag itself, are 0).
constexpr std::array<uint32_t, 256> COPY_TAGS = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t tag = 0; tag < 256; ++tag) {
        switch (tag & 3) {
            case 0: break;
            case 1: t[tag] = (((tag >> 2) & 7) + 4) | ((tag >> 5) << 8) | (2u << 16); break;
            case 2: t[tag] = ((tag >> 2) + 1) | (3u << 16); break;
            default: t[tag] = ((tag >> 2) + 1) | (5u << 16); break;
        }
    }
    return t;
}();
// The offset bytes that follow a copy tag, by its low two bits.
constexpr std::array<uint32_t, 4> OFFSET_MASKS = {0, 0xffu, 0xffffu, 0xffffffffu};
// For an offset below eight: the mask of its pattern's bytes, and the factor
// that repeats them across a word (the copies never overlap, so no carry).
constexpr std::array<uint64_t, 8> PATTERN_MASKS = {0, 0xff, 0xffff, 0xffffff, 0xffffffff, 0xffffffffff,
                                                   0xffffffffffff, 0xffffffffffffff};
constexpr std::array<uint64_t, 8> PATTERN_FACTORS = {0,
                                                     0x0101010101010101ull,
                                                     0x0001000100010001ull,
                                                     1ull | (1ull << 24) | (1ull << 48),
                                                     0x0000000100000001ull,
                                                     1ull | (1ull << 40),
                                                     1ull | (1ull << 48),
                                                     1ull | (1ull << 56)};
// The largest whole number of periods in eight bytes, by offset.
constexpr std::array<uint8_t, 8> PATTERN_STEPS = {0, 8, 8, 6, 8, 5, 6, 7};

// 16 bytes through a register: the source may overlap the destination, and
// is read whole before anything is written.
inline void move16(uint8_t* dst, const uint8_t* src) {
    uint8_t tmp[16];
    std::memcpy(tmp, src, 16);
    std::memcpy(dst, tmp, 16);
}

inline void move8(uint8_t* dst, const uint8_t* src) {
    uint64_t tmp;
    std::memcpy(&tmp, src, 8);
    std::memcpy(dst, &tmp, 8);
}

EngineError snappy_truncated() { return EngineError::format("snappy chunk truncated"); }

bool within_budget(uint64_t bytes) { return bytes <= page_memory_budget(); }

uint64_t load_le(const uint8_t* p, uint32_t k) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < k; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// Far from both ends (at least FAST_INPUT_ROOM bytes of input and
// FAST_OUTPUT_ROOM of output left), elements run through a loop with no
// length test: a copy's length and offset form come from COPY_TAGS, literals
// of up to 60 bytes and copies from at least 16 back move 16 bytes a step,
// shorter back-references one 16-byte move or a pattern stored from a register.
// Only back-references are checked (false when one is out of range). It stops
// before a long literal and near the ends, which take the checked step, with
// `p` and `pos` moved past the elements it decoded.
inline bool fast_elements(const uint8_t* in, uint64_t n, uint64_t& p, uint8_t* base, uint64_t expected,
                          uint64_t& pos) {
    const uint8_t* ip = in + p;
    const uint8_t* const ilim = in + (n - FAST_INPUT_ROOM);
    uint8_t* op = base + pos;
    uint8_t* const olim = base + (expected - FAST_OUTPUT_ROOM);
    while (ip <= ilim && op <= olim) {
        const uint32_t t = *ip;
        if ((t & 3) == 0) {
            // The literal's length from the tag itself, keeping the table
            // load off the chain from one tag to the next.
            if (t >= (60 << 2)) break;
            const uint64_t len = (t >> 2) + 1;
            move16(op, ip + 1);
            if (len > 16) [[unlikely]] {
                move16(op + 16, ip + 17);
                move16(op + 32, ip + 33);
                move16(op + 48, ip + 49);
            }
            op += len;
            ip += 1 + len;
            continue;
        }
        const uint32_t e = COPY_TAGS[t];
        const uint64_t len = e & 0xffu;
        uint32_t word;
        std::memcpy(&word, ip + 1, 4);
        const uint64_t offset = (word & OFFSET_MASKS[t & 3]) | (e & 0x700u);
        ip += e >> 16;
        if (offset - 1 >= uint64_t(op - base)) [[unlikely]]
            return false;
        const uint8_t* src = op - offset;
        if (offset >= 16) [[likely]] {
            move16(op, src);
            if (len > 16) [[unlikely]] {
                for (uint64_t i = 16; i < len; i += 16) move16(op + i, src + i);
            }
        } else if (offset >= len) {
            move16(op, src);
        } else if (offset >= 8) {
            // Each eight-byte step reads only bytes written before it.
            for (uint64_t i = 0; i < len; i += 8) move8(op + i, src + i);
        } else {
            uint64_t w;
            std::memcpy(&w, src, 8);
            const uint64_t pattern = (w & PATTERN_MASKS[offset]) * PATTERN_FACTORS[offset];
            const uint64_t step = PATTERN_STEPS[offset];
            for (uint64_t i = 0; i < len; i += step) std::memcpy(op + i, &pattern, 8);
        }
        op += len;
    }
    p = uint64_t(ip - in);
    pos = uint64_t(op - base);
    return true;
}

}  // namespace

Result<std::vector<uint8_t>> snappy_decompress(std::span<const uint8_t> body, uint64_t expected) {
    std::vector<uint8_t> out;
    DV_TRY_VOID(snappy_decompress_into(body, expected, out));
    return out;
}

template <class Bytes>
Result<void> snappy_decompress_into(std::span<const uint8_t> body, uint64_t expected, Bytes& out, uint64_t front) {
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
    out.resize(front + expected);
    uint8_t* const base = out.data() + front;
    uint64_t pos = 0;
    while (p < n) {
        if (n - p >= FAST_INPUT_ROOM && expected - pos >= FAST_OUTPUT_ROOM) {
            if (!fast_elements(in, n, p, base, expected, pos))
                return fail(EngineError::format("snappy back-reference out of range"));
            if (p >= n) break;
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

std::span<const uint8_t> snappy_leading_literal(std::span<const uint8_t> body) {
    uint64_t p = 0;
    for (uint32_t k = 0;; ++k) {
        if (p >= body.size() || k == 5) return {};
        if (!(body[p++] & 0x80)) break;
    }
    if (p >= body.size() || (body[p] & 3) != 0) return {};
    uint64_t len = body[p++] >> 2;
    if (len >= 60) {
        const uint32_t k = uint32_t(len - 59);
        if (body.size() - p < k) return {};
        len = load_le(body.data() + p, k);
        p += k;
    }
    return body.subspan(p, std::min(len + 1, body.size() - p));
}

namespace {

// Caller-owned bytes of a fixed length, for snappy_decompress_into.
struct FixedBytes {
    std::span<uint8_t> bytes;
    void resize(uint64_t n) { DV_ASSERT(n == bytes.size()); }
    uint8_t* data() { return bytes.data(); }
};

}  // namespace

Result<void> snappy_decompress_to(std::span<const uint8_t> body, std::span<uint8_t> out) {
    FixedBytes fixed{out};
    return snappy_decompress_into(body, out.size(), fixed);
}

Result<std::vector<uint8_t>> decompress_page(int32_t codec, std::span<const uint8_t> body, uint64_t expected) {
    std::vector<uint8_t> out;
    DV_TRY_VOID(decompress_page_into(codec, body, expected, out));
    return out;
}

template <class Bytes>
Result<void> decompress_page_into(int32_t codec, std::span<const uint8_t> body, uint64_t expected, Bytes& out,
                                  uint64_t front) {
    switch (codec) {
        case CODEC_UNCOMPRESSED:
            out.resize(front);
            out.insert(out.end(), body.begin(), body.end());
            return {};
        case CODEC_SNAPPY: return snappy_decompress_into(body, expected, out, front);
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
    out.resize(front + capacity);
    size_t got = ZSTD_decompressDCtx(ctx.get(), out.data() + front, capacity, body.data(), body.size());
    if (ZSTD_isError(got)) return fail(EngineError::format(std::string("zstd chunk rejected: ") + ZSTD_getErrorName(got)));
    if (got != expected) return fail(EngineError::format("zstd output length disagrees with its header"));
    out.resize(front + got);
    return {};
}

template Result<void> snappy_decompress_into(std::span<const uint8_t>, uint64_t, std::vector<uint8_t>&, uint64_t);
template Result<void> snappy_decompress_into(std::span<const uint8_t>, uint64_t, RawVector<uint8_t>&, uint64_t);
template Result<void> decompress_page_into(int32_t, std::span<const uint8_t>, uint64_t, std::vector<uint8_t>&,
                                           uint64_t);
template Result<void> decompress_page_into(int32_t, std::span<const uint8_t>, uint64_t, RawVector<uint8_t>&,
                                           uint64_t);

}  // namespace dravik
