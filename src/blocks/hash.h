// The engine's byte hasher: per 8-byte little-endian chunk
// h = rotl((h ^ w) * 0x9e3779b97f4a7c15, 23), strings closed by a 0xff chunk,
// finished by the 64-bit murmur finaliser. Shared by distinct counts, key
// identities, dictionary building and membership sets.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dravik {

inline constexpr uint64_t HASH_MUL = 0x9e3779b97f4a7c15ull;
inline constexpr uint64_t HASH_FINISH_MUL = 0xff51afd7ed558ccdull;

inline uint64_t hash_finish(uint64_t h) {
    h ^= h >> 33;
    h *= HASH_FINISH_MUL;
    h ^= h >> 33;
    return h;
}
inline uint64_t hash_chunk(uint64_t h, uint64_t w) { return std::rotl((h ^ w) * HASH_MUL, 23); }

// The engine's word hash: one 64-bit value as a single chunk, no end chunk.
inline uint64_t word_hash(uint64_t v) { return hash_finish(hash_chunk(0, v)); }

// Chunk hash of a string's bytes (little-endian 8-byte chunks, the last zero
// padded), without the end chunk and without the finish.
inline uint64_t bytes_chunk_hash(const uint8_t* p, uint64_t n) {
    uint64_t h = 0;
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = hash_chunk(h, w);
        p += 8, n -= 8;
    }
    if (n) {
        uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = hash_chunk(h, w);
    }
    return h;
}
// The engine's byte hash: the chunks, one more chunk 0xff, the finish.
inline uint64_t str_hash(std::string_view s) {
    return hash_finish(hash_chunk(bytes_chunk_hash(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0xff));
}

}  // namespace dravik
