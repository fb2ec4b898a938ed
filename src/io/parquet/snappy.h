// Page body decompression: stored bodies, the raw Snappy block format (our own
// decoder, checking every length and offset) and zstd through the system
// library. Every size that would size a buffer is checked first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "blocks/error.h"

namespace dravik {

inline constexpr int32_t CODEC_UNCOMPRESSED = 0;
inline constexpr int32_t CODEC_SNAPPY = 1;
inline constexpr int32_t CODEC_ZSTD = 6;

// No Snappy element expands its input by more than this factor (a 64-byte
// copy from a three-byte element), so a larger preamble is refused before any
// buffer is made.
inline constexpr uint64_t SNAPPY_MAX_EXPANSION = 22;

// The memory budget that page sizes and counts announced by a file are held
// to: the preset when one is set, else the host's budget as first detected
// (read once, as pages are decoded by the thousand).
uint64_t page_memory_budget();

// The raw Snappy block `body`, whose decoded length must be `expected`.
Result<std::vector<uint8_t>> snappy_decompress(std::span<const uint8_t> body, uint64_t expected);
// The same into `out` (a std::vector<uint8_t> or a RawVector<uint8_t>) from
// byte `front` on: its first `front` bytes are kept, its old bytes after them
// are reused as room, and its size ends at `front + expected` (or is
// unspecified after a failure). Back-references cannot reach the kept bytes.
template <class Bytes>
Result<void> snappy_decompress_into(std::span<const uint8_t> body, uint64_t expected, Bytes& out,
                                    uint64_t front = 0);
// The same into the `out.size()` bytes at `out`, the expected length (their
// contents are unspecified after a failure).
Result<void> snappy_decompress_to(std::span<const uint8_t> body, std::span<uint8_t> out);

// The bytes of the literal every stream starts with, as far as `body` holds
// them (empty when the stream is too short or starts otherwise): the first
// bytes it decompresses to, read without decompressing.
std::span<const uint8_t> snappy_leading_literal(std::span<const uint8_t> body);

// The decompressed bytes of one page body under `codec`; `expected` is the
// page header's uncompressed size.
Result<std::vector<uint8_t>> decompress_page(int32_t codec, std::span<const uint8_t> body, uint64_t expected);
// The same into `out` from byte `front` on, as snappy_decompress_into (a
// stored body is appended after the kept bytes whatever its length).
template <class Bytes>
Result<void> decompress_page_into(int32_t codec, std::span<const uint8_t> body, uint64_t expected, Bytes& out,
                                  uint64_t front = 0);

}  // namespace dravik
