// Text comparison fast paths: the engine's byte-wise string order under a
// comparison operator, the classification of a text operand (all null, one
// constant string, varying), and the block-against-constant comparisons that
// need no lane strings: packed short-string blocks compare their 64-bit
// symbols, dictionary blocks compare once per entry and map their codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/leaf.h"
#include "plan/ops.h"

namespace dravik {

// a op b over unsigned bytes, a proper prefix ordering first.
bool bytes_cmp_op(CmpOp op, std::string_view a, std::string_view b);

struct CmpOperand {
    enum class Class : uint8_t { AllNull = 0, Varying = 1, Constant = 2 };
    Class cls = Class::Varying;
    std::string bytes;  // the constant's owned copy

    bool is_all_null() const { return cls == Class::AllNull; }
    bool is_constant() const { return cls == Class::Constant; }
};

// Null leaves are all null; a Str constant leaf or a Constant cell without a
// mask is its string; a Constant cell with a mask is all null when no lane is
// valid, else varying; everything else varies.
CmpOperand cmp_operand_constant(const Leaf& leaf);

// A text literal against packed short strings. A Sym8 word holds at most 8
// bytes and none of them zero, in the order of the unsigned word; a literal
// it cannot hold (longer, or with a zero byte in its first 8) lies strictly
// between the words up to the packing of its bytes before the cut and the
// words above it, so every operator is a test on the word or decided at once.
struct Sym8Literal {
    CmpOp op = CmpOp::Eq;  // on the words, against key
    uint64_t key = 0;
    int8_t decided = -1;   // -1: open; 0: no word passes; 1: every word passes
};
Sym8Literal sym8_literal(CmpOp op, std::string_view text);

// word op key (unsigned) for the n 8-byte words at `words`, one byte per lane.
void sym8_words_cmp(const uint8_t* words, uint64_t n, CmpOp op, uint64_t key, uint8_t* out);

// One byte per lane of a Sym8 or Sym8For cell: lane op scalar, through
// sym8_literal (validity not applied); nothing for other encodings.
std::optional<std::vector<uint8_t>> cmp_sym8_scalar(const Cell* cell, CmpOp op, std::string_view scalar);

// A Sym8 or Sym8For block on the left against a constant string on the right:
// a Bool block of `lanes` lanes, or an empty ref when the path does not apply.
CellRef cmp_sym8_block(CmpOp op, const Leaf& left, const Leaf& right, uint64_t lanes);

// A Dict block on the left against a constant string on the right, compared
// once per dictionary entry: a Bool block, or an empty ref.
CellRef cmp_dict_scalar(CmpOp op, const Leaf& left, const Leaf& right, uint64_t lanes);

}  // namespace dravik
