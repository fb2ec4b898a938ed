// Packed comparison of one integer block with a signed 64-bit scalar: For
// blocks compare their packed codes in code space (or answer the whole block
// from the scalar's position), Delta blocks compare while rebuilding their
// values, Rle blocks compare once per run, and every other integer leaf is
// decoded to its narrowest code width and compared there. Also the chunk and
// lane steps that the block predicate evaluator runs inside its own walks.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/leaf.h"
#include "plan/ops.h"
#include "scratch/scratch.h"

namespace dravik {

// Writes one byte per lane (lane op scalar) into values and exactly 256 mask
// bytes into validity; returns true when the validity is the block's own mask.
// Null lanes get whatever their stored value gives.
bool cmp_packed_scalar(CmpOp op, const Leaf& leaf, uint64_t n, int64_t scalar, NarrowInts& narrow,
                       std::vector<uint8_t>& validity, std::vector<uint8_t>& values);

// One byte per lane (lane op key, unsigned) for the first n lanes of a
// Sym8For text block (base plus packed codes) into values: the key moves into
// code space once, and a key outside the codes' range answers every lane.
// Null lanes get whatever their stored key gives.
void cmp_sym8for_key(CmpOp op, const Cell* c, uint64_t n, uint64_t key, std::vector<uint8_t>& values);

// One signed comparison with a constant in value space.
struct CmpScalar {
    CmpOp op;
    int64_t value;
};
// ANDs (lane op value) for every condition into out[0..n) over a narrow
// decode of n lanes (leaf_into_int_narrow's width and arrays): each constant
// moves into element space once (value - base, clamped to one past either
// end of the elements' range, which keeps every answer).
void narrow_and_conditions(NarrowWidth width, const NarrowInts& narrow, std::span<const CmpScalar> conds, uint64_t n,
                           uint8_t* out);

// One condition of a conjunction over For codes: (op, value in code space).
struct CmpCondition {
    CmpOp op;
    uint64_t value;
};

// Appends k = chunk.size() (<= 32) bytes: the AND of every condition over each code (unsigned).
void cmp_chunk_scalar(std::span<const uint64_t> chunk, std::span<const CmpCondition> conditions, uint8_t* scratch32,
                      std::vector<uint8_t>& out);

// Appends lane i's byte for a Sym8For text block: 0 for a null lane, else s op key (unsigned).
void cmp_lane_scalar_push(uint64_t i, uint64_t s, const Cell* cell, CmpOp op, uint64_t key, std::vector<uint8_t>& out);

}  // namespace dravik
