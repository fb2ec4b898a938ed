// Column sketches: 4096 one-byte HyperLogLog registers of a column's non-null
// values, the string hash they share with the writers' dictionary maps, the
// distinct-count estimate, and the readers of the stored sketch and column
// flag extents. Readers never fail on a column's data: they give no answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"

namespace dravik {

inline constexpr uint64_t SKETCH_REGISTERS = 4096;
inline constexpr uint64_t SKETCH_BLOB_BYTES = 2 + SKETCH_REGISTERS;
inline constexpr uint8_t SKETCH_VERSION = 1;
inline constexpr uint8_t SKETCH_PRECISION = 12;
inline constexpr uint8_t COLUMN_FLAG_VERSION = 1;
// read_column_flags: no usable flag.
inline constexpr uint8_t COLUMN_FLAG_UNKNOWN = 2;

using SketchRegisters = std::array<uint8_t, SKETCH_REGISTERS>;

uint64_t dict_string_hash(std::span<const uint8_t> bytes);
inline uint64_t dict_string_hash(std::string_view s) {
    return dict_string_hash({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
// The hash of an 8-byte value, equal to dict_string_hash of its little-endian bytes.
uint64_t dict_word_hash(uint64_t w);

// Raises the register of one value's hash to its rank.
inline void sketch_add_hash(SketchRegisters& regs, uint64_t h) {
    uint64_t index = h >> 52;
    uint8_t rank = uint8_t(__builtin_clzll((h << 12) | 1) + 1);
    if (regs[index] < rank) regs[index] = rank;
}

// Adds every non-null value of a column (a block, a constant or sequence
// column, or a Directory) to the registers.
void ColumnSketch(const Cell* column, SketchRegisters& regs);
// Adds integer-laned values (all valid) as ColumnSketch adds such a column's.
void sketch_ints(std::span<const int64_t> values, SketchRegisters& regs);
double sketch_estimate(const SketchRegisters& regs);

// The sketch extent bytes (version, precision, registers) and their reader:
// none unless exactly 4098 bytes of version 1 and precision 12.
std::vector<uint8_t> encode_sketch_blob(const SketchRegisters& regs);
std::optional<SketchRegisters> parse_sketch_blob(std::span<const uint8_t> bytes);
// The flag extent reading rule: 0, 1, or COLUMN_FLAG_UNKNOWN.
uint8_t parse_column_flag(std::span<const uint8_t> bytes);

// One estimate per name (none when the column or its sketch is missing or
// damaged); an error only when the manifest cannot be read.
Result<std::vector<std::optional<double>>> estimate_distinct_counts(std::string_view dir,
                                                                    const std::vector<std::string>& names);
// One byte per name: 1 distinct, 0 not distinct, 2 unknown.
Result<std::vector<uint8_t>> read_column_flags(std::string_view dir, const std::vector<std::string>& names);

// ---- the Sym8For walker instance of the string sketch ----

struct SketchSym8State {
    SketchRegisters* regs;
    uint8_t has_nulls;     // bit 0: the block carries a validity mask
    const uint8_t* mask;   // its 256 bytes (read only with has_nulls)
};
// The per-value step: skips a null lane, else hashes the symbol's bytes into
// the registers.
void sketch_hash_sym8_value(SketchSym8State& st, uint64_t lane, uint64_t symbol);
// The walker instance over one Sym8For block: every lane's symbol (base plus
// code) through the per-value step; width 0 gives the base on every lane.
void unpack_each_sketch_sym8(const Cell* block, SketchSym8State& st);

}  // namespace dravik
