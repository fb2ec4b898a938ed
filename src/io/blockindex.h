// Block indexes of integer-like columns: for every distinct valid value, the
// ordinals of the column's blocks (records) that hold it. Writers build one
// per column and keep it only where it prunes well; scans load them through a
// process-wide cache keyed on the column file's identity and the extent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"

namespace dravik {

inline constexpr uint64_t BLOCK_INDEX_MAGIC = 0x44564B4944580001ull;
inline constexpr uint64_t BLOCK_INDEX_CACHE_CAPACITY = 64;
// Past this many (value, block) pairs a builder gives up and gives no index.
inline constexpr uint64_t BLOCK_INDEX_MAX_PAIRS = uint64_t(1) << 22;

struct BlockIndex {
    std::vector<int64_t> keys;       // strictly increasing
    std::vector<uint32_t> offsets;   // keys.size() + 1 entries, from 0 to postings.size()
    std::vector<uint32_t> postings;  // block ordinals, ascending within a key
    bool operator==(const BlockIndex&) const = default;
    // The blocks that hold the value (empty when it is not a key).
    std::span<const uint32_t> blocks_of(int64_t value) const;
};
using BlockIndexRc = std::shared_ptr<const BlockIndex>;

struct BlockIndexBuilder {
    // The distinct values of each block offered with any, by block ordinal,
    // as offered (they are paired and sorted at finish), and their count.
    std::vector<std::pair<uint32_t, std::vector<int64_t>>> held;
    uint64_t pairs = 0;
    std::vector<int64_t> scratch;
    std::vector<uint64_t> bits;  // all zero between blocks
    int64_t running_max = 0;
    uint32_t blocks = 0;
    uint8_t ascending = 0;
    uint8_t disabled = 0;
    uint8_t overflowed = 0;  // more than BLOCK_INDEX_MAX_PAIRS pairs were offered
};

// Offers the column's next block, in record order. True when the builder's
// scratch then holds the block's distinct valid values in ascending order.
bool block_index_add_block(BlockIndexBuilder& b, const Cell* block);
// The same in two steps, the first free of the builder (so blocks can take it
// side by side): the block's distinct valid values in ascending order into
// `out` (false, `out` empty, when its kind is not integer-laned; `bits` is
// scratch, all zero between calls), then those values offered in record order.
bool block_distinct_values(const Cell* block, std::vector<int64_t>& out, std::vector<uint64_t>& bits);
bool block_index_add_distinct(BlockIndexBuilder& b, bool int_laned, std::span<const int64_t> distinct);
// The same taking the values' vector (left empty), with no copy of them.
bool block_index_add_distinct(BlockIndexBuilder& b, bool int_laned, std::vector<int64_t>&& distinct);
// The index to write, or none; the builder is consumed.
std::optional<BlockIndex> block_index_finish(BlockIndexBuilder&& b);
std::vector<uint8_t> encode_block_index(const BlockIndex& index);
// The index the extent bytes hold, or none when they are not a valid index of
// a column of `blocks` records: keys strictly increasing, every key with at
// least one posting, each key's postings strictly increasing and below
// `blocks`. Bytes after the postings are ignored.
std::optional<BlockIndex> parse_block_index(std::span<const uint8_t> bytes, uint64_t blocks = UINT64_MAX);

// One entry per name, in order: the column's shared index, or none (no index,
// or a column whose file cannot be opened). A present index extent that is
// damaged (past the end of its file, or not a valid index of the column's
// records) is the Format error "block index of column {} in {} is damaged",
// as is a manifest that cannot be read.
Result<std::vector<BlockIndexRc>> read_block_indexes(std::string_view dir, const std::vector<std::string>& names);

// Entries the block-index cache holds (diagnostics and tests).
uint64_t block_index_cache_size();

}  // namespace dravik
