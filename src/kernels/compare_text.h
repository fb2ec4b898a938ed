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

// One byte per lane of a Sym8 or Sym8For cell: symbol op scalar (unsigned).
// Nothing for other encodings, or for an ordering operator with a scalar
// that has no packed symbol (Eq and Ne then give all 0 / all 1).
std::optional<std::vector<uint8_t>> cmp_sym8_scalar(const Cell* cell, CmpOp op, std::string_view scalar);

// A Sym8 or Sym8For block on the left against a constant string on the right:
// a Bool block of `lanes` lanes, or an empty ref when the path does not apply.
CellRef cmp_sym8_block(CmpOp op, const Leaf& left, const Leaf& right, uint64_t lanes);

// A Dict block on the left against a constant string on the right, compared
// once per dictionary entry: a Bool block, or an empty ref.
CellRef cmp_dict_scalar(CmpOp op, const Leaf& left, const Leaf& right, uint64_t lanes);

}  // namespace dravik
