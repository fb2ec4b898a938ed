// A conjunction of column-literal comparisons over plain 64-bit lanes and
// frame-of-reference codes, answered as the row indexes that pass. The rows are taken 64 at a time:
// every test turns its 64 lanes into one word of bits, the words are ANDed
// (with the cells' validity and the rows kept so far), and the word's set
// bits are written out as indexes at once. Reading every column for the same
// 64 rows keeps one memory stream per column in flight, where one pass per
// column runs them one after another; no byte mask is stored or reread.
#pragma once

#include <cstdint>
#include <span>

#include "plan/ops.h"

namespace dravik {

// What a test reads: signed 64-bit lanes, doubles (compared by IEEE rules,
// a NaN failing every operator but Ne), nothing (only the validity), or
// frame-of-reference codes of `width` bits (1..64), tested for lying in the
// code range [lo, hi] (or outside it, with `outside`); one-byte dictionary
// codes are codes of width 8.
enum class RowTestLanes : uint8_t { I64 = 0, F64 = 1, None = 2, ForCodes = 3 };

// One test: lanes op literal, over the n lanes at `lanes` (8-byte aligned),
// or the codes of a block's lanes (`len` bytes at `lanes`, `count` codes),
// null lanes failing where `valid` (the cell's 256-byte validity mask, bit i
// of byte i / 8 for lane i) is not null.
struct RowTest {
    const void* lanes = nullptr;
    const uint8_t* valid = nullptr;
    RowTestLanes form = RowTestLanes::None;
    CmpOp op = CmpOp::Eq;
    int64_t i = 0;
    double f = 0;
    // Frame-of-reference codes only.
    uint32_t width = 0;
    bool outside = false;
    uint64_t lo = 0, hi = 0;
    uint64_t len = 0, count = 0;
    // Plain lanes only: where the column's next block lies, or null. Its
    // first lines are asked for over this block's last words, so that the
    // stream of lines runs on into it; never read.
    const void* next = nullptr;
};

// A column read after the tests, at the rows they keep (a gather of the
// kept rows follows): `bits` bits a row from `at` (64 for plain 8-byte
// lanes, the width of frame-of-reference codes), `len` bytes in all. As
// each word's kept rows are known, the lines holding them are asked for, so
// that the gather finds them near instead of waiting on each in turn; the
// rows a word drops are never fetched. Nothing is read through it.
struct RowFetch {
    const uint8_t* at = nullptr;
    uint32_t bits = 64;
    uint64_t len = 0;
};

// Offsets of the set bits of every byte value, in ascending order, and their
// number (the baseline instruction set has no population count).
struct BitOffsets {
    uint8_t at[256][8];
    uint8_t count[256];
};
constexpr BitOffsets make_bit_offsets() {
    BitOffsets t{};
    for (int b = 0; b < 256; ++b) {
        int k = 0;
        for (int j = 0; j < 8; ++j)
            if (b >> j & 1) t.at[b][k++] = uint8_t(j);
        t.count[b] = uint8_t(k);
    }
    return t;
}
inline constexpr BitOffsets BIT_OFFSETS = make_bit_offsets();

// The indexes of the rows of [0, n) (n at most a block's lanes) that pass
// every test and, where `rows` is not null, whose byte rows[i] has bit 0 set,
// ascending, written to out (room for n + 64 entries: the writes run past the
// count). Returns their number. The AVX2 copy runs where the processor has it;
// one plain test with no kept rows takes a loop of its own. The kept rows of
// the columns in `fetch` are asked for on the way.
uint64_t rows_passing(std::span<const RowTest> tests, const uint8_t* rows, uint64_t n, uint32_t* out,
                      std::span<const RowFetch> fetch = {});
// Their number only, as rows_passing returns it, without the indexes.
uint64_t rows_passing_count(std::span<const RowTest> tests, const uint8_t* rows, uint64_t n);

}  // namespace dravik
