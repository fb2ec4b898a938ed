// Join key words: every hash-join path compares keys as fixed-width integers.
// `KeyWords64` holds one u64 word per row and key column (numbers, booleans,
// strings packed as short symbols) plus one validity byte per row;
// `KeyWords128` holds each row's key identity as a u128 (tag high, word low;
// 0 = null) and exists for every kind. `join_key_hash` is the one hash every
// join table, the build-row partitioning and the Bloom filter compute over a
// key tuple.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "alloc/cell.h"
#include "blocks/hash.h"
#include "runtime/stop.h"

namespace dravik {

using u128 = unsigned __int128;

struct KeyWords64 {
    std::vector<std::vector<uint64_t>> cols;  // one per key column, one word per row
    std::vector<uint8_t> valid;               // 1 when no key column of the row is null
};
using KeyWords128 = std::vector<std::vector<u128>>;

// A key tuple of more than four key columns, owned by whoever stores it.
template <class W>
using KeyTupleKn = std::vector<W>;
// The key tuple of a shape: K = 1..4 fixed words, K = 0 for more than four.
template <class W, int K>
using KeyTuple = std::conditional_t<K == 0, KeyTupleKn<W>, std::array<W, K>>;

inline uint64_t join_hash_word(uint64_t s, uint64_t w) { return hash_chunk(s, w); }
inline uint64_t join_hash_word(uint64_t s, u128 w) {
    return hash_chunk(hash_chunk(s, uint64_t(w)), uint64_t(w >> 64));
}
// Fixed tuples start from 0; a u128 word is two steps, low half first.
template <class W, size_t K>
uint64_t join_key_hash(const std::array<W, K>& t) {
    uint64_t s = 0;
    for (const W& w : t) s = join_hash_word(s, w);
    return hash_finish(s);
}
// A tuple of more than four columns hashes its column count first.
template <class W>
uint64_t join_key_hash(const KeyTupleKn<W>& t) {
    uint64_t s = hash_chunk(0, t.size());
    for (const W& w : t) s = join_hash_word(s, w);
    return hash_finish(s);
}
inline uint64_t join_key_hash(uint64_t w) { return hash_finish(hash_chunk(0, w)); }

// Whether two key tuples hold the same words, compared word by word: the
// arrays' own == lowers to a call of memcmp per compare, which the tables'
// probe loops pay on every tag hit.
template <class W, size_t K>
inline bool join_key_equal(const std::array<W, K>& a, const std::array<W, K>& b) {
    bool same = true;
    for (size_t j = 0; j < K; ++j) same &= a[j] == b[j];
    return same;
}
template <class W>
inline bool join_key_equal(const KeyTupleKn<W>& a, const KeyTupleKn<W>& b) {
    return a == b;
}

inline constexpr uint64_t join_partition_of(uint64_t h) { return (h >> 57) & 63; }

[[noreturn]] void join_key_index_stop();

// Word r of key column j, checked against the column list and the column.
template <class W>
inline W key_word_at(const std::vector<W>* cols, size_t ncols, size_t j, uint64_t r) {
    if (j >= ncols || r >= cols[j].size()) [[unlikely]]
        join_key_index_stop();
    return cols[j][r];
}
// The key tuple of row r: the row's word of each key column in key order
// (every column of the list for the kn shape).
template <class W, int K>
KeyTuple<W, K> read_key_tuple(const std::vector<W>* cols, size_t ncols, uint64_t r) {
    if constexpr (K == 0) {
        KeyTupleKn<W> t(ncols);
        for (size_t j = 0; j < ncols; ++j) t[j] = key_word_at(cols, ncols, j, r);
        return t;
    } else {
        std::array<W, K> t;
        for (size_t j = 0; j < size_t(K); ++j) t[j] = key_word_at(cols, ncols, j, r);
        return t;
    }
}
// The tuple fetchers of three and four key columns, for the inner/left and
// the semi/anti families alike.
inline constexpr auto key_tuple_u64_k3 = &read_key_tuple<uint64_t, 3>;
inline constexpr auto key_tuple_u64_k4 = &read_key_tuple<uint64_t, 4>;
inline constexpr auto key_tuple_u128_k3 = &read_key_tuple<u128, 3>;
inline constexpr auto key_tuple_u128_k4 = &read_key_tuple<u128, 4>;
inline constexpr auto key_tuple_semi_u64_k3 = &read_key_tuple<uint64_t, 3>;
inline constexpr auto key_tuple_semi_u64_k4 = &read_key_tuple<uint64_t, 4>;
inline constexpr auto key_tuple_semi_u128_k3 = &read_key_tuple<u128, 3>;
inline constexpr auto key_tuple_semi_u128_k4 = &read_key_tuple<u128, 4>;

// Two integer keys packed into one word for keys inside [min1, min1 + range1]
// x [min2, min2 + range2] (signed): (k1 - min1) * (range2 + 1) + (k2 - min2).
// Distinct pairs inside the ranges give distinct words, all at most `span()`.
struct KeyPacking {
    int64_t min1 = 0;
    int64_t min2 = 0;
    uint64_t range1 = 0;
    uint64_t range2 = 0;

    // The packing of keys in [min1, max1] x [min2, max2]; none when a range is
    // empty or the packed words would not fit 64 bits.
    static std::optional<KeyPacking> of(int64_t min1, int64_t max1, int64_t min2, int64_t max2) {
        if (max1 < min1 || max2 < min2) return std::nullopt;
        const uint64_t r1 = uint64_t(max1) - uint64_t(min1), r2 = uint64_t(max2) - uint64_t(min2);
        // (r1 + 1)(r2 + 1) <= 2^64, by division: the product of two 2^64 wraps.
        if (u128(r1) + 1 > (u128(1) << 64) / (u128(r2) + 1)) return std::nullopt;
        return KeyPacking{min1, min2, r1, r2};
    }
    // The largest packed word.
    uint64_t span() const { return range1 * (range2 + 1) + range2; }
    // The packed word of two key words, or false when a key lies outside its
    // range (so that no row of the packed side can match it).
    bool pack(uint64_t w1, uint64_t w2, uint64_t& out) const {
        const uint64_t d1 = w1 - uint64_t(min1), d2 = w2 - uint64_t(min2);
        out = d1 * (range2 + 1) + d2;
        return (d1 <= range1) & (d2 <= range2);
    }
};

// The key shape of k key columns: k for 1..4, 0 (kn) otherwise.
inline int key_shape(size_t k) { return k >= 1 && k <= 4 ? int(k) : 0; }

// The 64-bit key words of a side's key columns, or none when some key column
// has no 64-bit form (a Str column not stored as short packed symbols, a
// Table). An index outside the column list is an internal stop.
std::optional<KeyWords64> key_words_u64(std::span<const CellRef> columns, std::span<const uint64_t> keys);
// The 128-bit key words (key identities) of a side, interned in the calling
// thread's key scratch; the caller resets it once before the first side.
// With `lookup_only` (the second side of a join) a string the first side did
// not intern gets the one id KEY_ID_UNMATCHED, which matches nothing of the
// first side, and the scratch does not grow.
KeyWords128 key_words_u128(std::span<const CellRef> columns, std::span<const uint64_t> keys, bool lookup_only = false);
inline KeyWords128 key_words_u128_semi(std::span<const CellRef> columns, std::span<const uint64_t> keys,
                                       bool lookup_only = false) {
    return key_words_u128(columns, keys, lookup_only);
}
// One byte per row: 1 when every 128-bit word of the row is non-zero.
std::vector<uint8_t> key_words_u128_valid(const KeyWords128& words, uint64_t rows);

}  // namespace dravik
