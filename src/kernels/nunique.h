// The distinct count of a whole column: `agg_n_unique` counts serially with
// one set, or by hash partition on scoped threads for large columns (every
// thread reads the whole column and keeps only its partition's values, so the
// per-thread counts simply add up). Also the distinct sets and hashes that the
// bit-unpacking walks of the distinct count feed.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/hash.h"
#include "blocks/error.h"
#include "runtime/stop.h"

namespace dravik {

[[noreturn]] inline void partition_by_zero() { stop("attempt to calculate the remainder with a divisor of zero"); }

// Partition of a 64-bit word among `parts` partitions; 0 parts stops.
inline uint64_t partition_of(uint64_t v, uint64_t parts) {
    if (parts == 0) [[unlikely]]
        partition_by_zero();
    return ((v * HASH_MUL) >> 32) % parts;
}

// partition_of with the division replaced by a multiplication: the dividend
// (the product's high half) and the divisor fit 32 bits, where
// ((M * a) * d) >> 64 with M = 2^64 / d rounded up is the exact remainder.
struct Partitioner {
    uint64_t parts;
    uint64_t magic = parts == 0 || parts > 0xFFFFFFFFull ? 0 : ~uint64_t(0) / parts + 1;
    uint64_t of(uint64_t v) const {
        if (parts == 0) [[unlikely]]
            partition_by_zero();
        const uint64_t a = (v * HASH_MUL) >> 32;
        if (parts > 0xFFFFFFFFull) [[unlikely]]
            return a % parts;
        return uint64_t((unsigned __int128)(magic * a) * parts >> 64);
    }
};
// Partition of a string: its chunk hash (no end chunk) finished, then as a word.
inline uint64_t str_partition_of(std::string_view s, uint64_t parts) {
    uint64_t g = hash_finish(bytes_chunk_hash(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    return partition_of(g, parts);
}

// Set of distinct 64-bit values (open addressing, linear probing, word hash).
class DistinctU64Set {
public:
    DistinctU64Set() = default;
    // Inserts v when absent.
    void insert(uint64_t v) {
        if (v == 0) {
            has_zero_ = true;
            return;
        }
        if ((count_ + 1) * 2 > slots_.size()) grow();
        uint64_t mask = slots_.size() - 1;
        uint64_t i = word_hash(v) & mask;
        for (;;) {
            uint64_t s = slots_[i];
            if (s == v) return;
            if (s == 0) {
                slots_[i] = v;
                ++count_;
                return;
            }
            i = (i + 1) & mask;
        }
    }
    // Inserts k values; their slots are fetched ahead, which hides the memory
    // latency of large sets.
    void insert_batch(const uint64_t* v, uint64_t k);
    bool contains(uint64_t v) const;
    uint64_t size() const { return count_ + (has_zero_ ? 1 : 0); }
    // Calls f(v) once per value, in no particular order.
    template <class F>
    void for_each_value(F&& f) const {
        if (has_zero_) f(uint64_t(0));
        for (uint64_t s : slots_)
            if (s != 0) f(s);
    }

private:
    void grow();
    std::vector<uint64_t> slots_;  // 0 marks an empty slot; the value 0 is has_zero_
    uint64_t count_ = 0;
    bool has_zero_ = false;
};

// Set of distinct byte strings; a string is copied in only when absent.
class DistinctStrSet {
public:
    DistinctStrSet() = default;
    void insert(std::string_view s) { insert_hashed(s, str_hash(s)); }
    void insert_hashed(std::string_view s, uint64_t hash);
    bool contains(std::string_view s) const;
    uint64_t size() const { return count_; }

private:
    struct Slot {
        uint64_t hash;
        uint64_t off;  // EMPTY_SLOT when unused
        uint64_t len;
    };
    static constexpr uint64_t EMPTY_SLOT = ~uint64_t(0);
    void grow();
    std::string_view at(const Slot& s) const { return {arena_.data() + s.off, s.len}; }
    std::vector<Slot> slots_;
    std::vector<char> arena_;  // the owned copies, back to back
    uint64_t count_ = 0;
};

// One scoped thread's partition of an integer distinct count.
struct NUniquePartition {
    uint64_t parts;
    uint64_t part;
    DistinctU64Set& seen;
    Partitioner partitioner{parts};
    void offer(uint64_t v) {
        if (partitioner.of(v) == part) seen.insert(v);
    }
};

// One scoped thread's partition of a string distinct count.
struct NUniquePart {
    uint64_t parts;
    uint64_t index;
    DistinctStrSet& set;
};

// Inserts the string when its partition is the state's own and it is absent.
void partition_str_insert(NUniquePart& part, std::string_view s);

// The number of distinct non-null values as a one-lane Int column (never
// null); Type for a table column.
KernelResult<CellRef> agg_n_unique(const CellRef& column);

// The body of one scoped thread: for each (column, partition), the number of
// distinct values of the column in that partition among `parts`.
KernelResult<std::vector<CellRef>> n_unique_partition_count(std::vector<std::pair<CellRef, uint64_t>> entries,
                                                            uint64_t parts);

}  // namespace dravik
