// Dense takes of 8-byte lanes (Int-laned kinds, and Float as bit patterns):
// the column's lanes laid out for reads by row (plain blocks where they lie,
// other leaves decoded once), and the gather of a list of rows from them,
// without validity bytes when no row is null.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "alloc/cell.h"

namespace dravik {

// Lane k of leaf `row >> shift` holds row `row` (k = row & low); uniform
// 2048-lane leaves are read where they lie when they are maskless-readable
// plain blocks, every other leaf (and a column of uneven leaves, as one
// leaf) is decoded into `owned`.
struct WordLanes {
    std::vector<const uint8_t*> leaves;
    uint32_t shift = 63;
    uint64_t low = ~uint64_t(0) >> 1;
    // Bit r of byte r / 8 set = row r valid; empty when every row is valid.
    std::vector<uint8_t> bits;
    std::vector<uint64_t> owned;
    uint64_t lanes = 0;
};

WordLanes int_word_lanes(const CellRef& col);
WordLanes float_word_lanes(const CellRef& col);

// values[i] = the lane of row idx[i] and, when `valid` is not null,
// valid[i] = its validity (1 or 0). Returns idx.size(), or the position of
// the first index at or past src.lanes (the output then unfinished).
uint64_t gather_words(const WordLanes& src, std::span<const uint64_t> idx, uint64_t* values, uint8_t* valid);

}  // namespace dravik
