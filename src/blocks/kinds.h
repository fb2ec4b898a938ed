// Column kinds, cell encodings, flag bits and block constants shared by every
// module. The codes are stored in files and on the wire, so they never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace dravik {

inline constexpr uint64_t BLOCK_LANES = 2048;
inline constexpr uint64_t MASK_BYTES = 256;

enum class Kind : uint8_t {
    Bool = 0,
    Int = 1,
    Float = 2,
    Str = 3,
    Table = 4,
    Date = 16,
    Timestamp = 17,
    Time = 18,
};
// The byte that stands for "no kind" (for example a Null literal's absent kind).
inline constexpr uint8_t KIND_NONE = 19;

enum class Encoding : uint8_t {
    Plain = 0,
    Constant = 1,
    Sequence = 2,
    BoolBits = 3,
    For = 4,
    Delta = 5,
    Dict = 6,
    Rle = 7,
    Sym8 = 8,
    Views = 9,
    Directory = 10,
    GlobalDict = 11,
    Sym8For = 12,
};

namespace attrs {
inline constexpr uint8_t SORTED = 0x01;
inline constexpr uint8_t HAS_NULLS = 0x02;
inline constexpr uint8_t MAPPED = 0x04;
inline constexpr uint8_t BORROWED = 0x08;
inline constexpr uint8_t HAS_ZONEMAP = 0x10;
}  // namespace attrs

// Display names ("Int", "For", ...); unassigned kind codes display as "".
std::string_view kind_name(Kind k);
std::string_view encoding_name(Encoding e);

// Conversions from stored bytes; stop with "valid kind" / "valid encoding".
Kind kind_from_byte(uint8_t b);
Encoding encoding_from_byte(uint8_t b);

constexpr bool is_int_laned(Kind k) {
    return k == Kind::Int || k == Kind::Date || k == Kind::Timestamp || k == Kind::Time;
}
constexpr bool is_temporal(Kind k) {
    return k == Kind::Date || k == Kind::Timestamp || k == Kind::Time;
}
constexpr bool is_leaf_kind(Kind k) { return k != Kind::Table; }

}  // namespace dravik
