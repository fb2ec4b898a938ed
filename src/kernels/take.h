// Row takes: `take` picks rows of a column by index (the engine's permutation
// kernel), `take_opt` by optional index (absent gives a null lane), and
// `take_window_column` gathers window inputs through long-lived leaf readers.
// A LeafReader gives random access to a column leaf by leaf, decoding each
// leaf once (up to a limit); string columns that are dictionary- or
// symbol-coded stay coded.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/leaf.h"

namespace dravik {

// Random access to a column's lanes through its leaves. T is int64_t (Int-laned
// kinds), double (Float) or uint8_t (Bool).
template <class T>
struct LeafReader {
    struct Decoded {
        std::vector<T> values;
        std::vector<uint8_t> mask;  // 256-byte validity bitmap
    };

    CellRef column;  // keeps the borrowed leaves alive
    std::vector<Leaf> leaves;
    std::vector<std::unique_ptr<Decoded>> cache;  // one slot per leaf
    bool uniform = false;
    uint32_t shift = 0;
    uint64_t decoded = 0;
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    uint64_t last_hit = 0;
    Decoded scratch;  // holds a leaf decoded past the limit
};

using IntLeafReader = LeafReader<int64_t>;
using FloatLeafReader = LeafReader<double>;
using BoolLeafReader = LeafReader<uint8_t>;

IntLeafReader leaf_reader_int(const CellRef& col);
FloatLeafReader leaf_reader_float(const CellRef& col);
BoolLeafReader leaf_reader_bool(const CellRef& col);

// Index of the leaf holding row: a shift when leaves are uniform, else the last
// hit or a binary search (which updates last_hit).
template <class T>
size_t leaf_reader_locate(LeafReader<T>& r, uint64_t row);

// (value, valid) of a row.
std::pair<int64_t, bool> leaf_reader_get_int(IntLeafReader& r, uint64_t row);
std::pair<double, bool> leaf_reader_get_float(FloatLeafReader& r, uint64_t row);
std::pair<uint8_t, bool> leaf_reader_get_bool(BoolLeafReader& r, uint64_t row);

// Rows of col at the given indices, in order. Type for a table column. An
// index at or past the lane count stops ("take index {} out of range for len {}").
KernelResult<CellRef> take(const CellRef& col, std::span<const uint64_t> indices);

// A Str column of Sym8 blocks from one packed symbol and one validity byte per lane.
CellRef symbols_to_column(std::span<const uint64_t> symbols, std::span<const uint8_t> validity);

// An optional row index: bit 0 of `present` set = present.
struct OptIndex {
    uint64_t present;
    uint64_t row;
};
static_assert(sizeof(OptIndex) == 16);

KernelResult<CellRef> take_opt(const CellRef& col, std::span<const OptIndex> indices);

// One window input column's reader: int (with the column's kind), float, bool,
// or none (strings and tables).
struct WindowIntReader {
    IntLeafReader reader;
    Kind kind;
};
using WindowReader = std::variant<std::monostate, WindowIntReader, FloatLeafReader, BoolLeafReader>;

// The reader entry the window stage keeps for a column, its limit set to
// WINDOW_READER_LIMIT.
inline constexpr uint64_t WINDOW_READER_LIMIT = 65536;
WindowReader window_reader_for(const CellRef& col);

// Gathers rows through the reader, or through `take` when the reader would
// have to decode more new leaves than its limit leaves room for.
KernelResult<CellRef> take_window_column(WindowReader& reader, const CellRef& col,
                                         std::span<const uint64_t> indices);

}  // namespace dravik
