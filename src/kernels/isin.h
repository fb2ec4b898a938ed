// Membership: the compiled value list of an is_in test (`IsInSet`, with the
// string form `StrSet` that also holds every short member as its packed
// symbol) and the kernel that tests every lane of a column against it. String
// blocks are tested in their stored form: packed symbols directly, dictionary
// entries once per entry, and shared global dictionaries once per (set,
// dictionary) through the dictionary-operation cache.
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
#include "kernels/nunique.h"
#include "plan/expr.h"
#include "strviews/kernels.h"

namespace dravik {

// The most symbols that contains_symbol compares one by one before probing.
inline constexpr uint64_t IS_IN_INLINE_VALUES = 8;

struct StrSet {
    std::vector<uint64_t> symbols;  // ascending, distinct: members of <= 8 bytes without a zero byte
    // Names the contents one-to-one: "isin:" and the member count, then per
    // member in ascending byte order "|", its length, ":" and its bytes.
    std::string cache_key;
    DistinctStrSet strings;
    DistinctU64Set symbol_set;

    bool contains_symbol(uint64_t v) const;
    bool contains_str(std::string_view s) const { return strings.contains(s); }
};

// Up to this many members, membership of plain values is one probe of a
// small collision-free table (or, when no multiplier spreads the members, a
// scan per member).
inline constexpr uint64_t SMALL_SET_SCAN = 16;

// A table of 2^bits slots in which every member sits alone at the slot of
// its multiplicative hash; every other slot holds a member that hashes
// elsewhere, so one load and one compare decide a lane.
struct SmallIntTable {
    uint64_t mul = 0;
    uint32_t shift = 0;
    uint64_t slots[128];
    uint64_t slot_of(uint64_t x) const { return (x * mul) >> shift; }
};
// The table of k distinct members, or none when no multiplier tried spreads them.
std::optional<SmallIntTable> small_int_table(const uint64_t* members, uint64_t k);

struct IsInSet {
    enum class Variant : uint8_t { Str = 0, Int = 1, Float = 2 };
    Variant variant = Variant::Str;
    StrSet str;             // Str
    DistinctU64Set values;  // Int: the values; Float: the f64 bit patterns
    // Int sets of at most SMALL_SET_SCAN members: the members, and their
    // table when one was found, built once with the set.
    std::vector<uint64_t> small_members;
    std::optional<SmallIntTable> small_table;

    bool contains_int(int64_t v) const { return values.contains(uint64_t(v)); }
    bool contains_float_bits(uint64_t bits) const { return values.contains(bits); }
};
using IsInSetRc = std::shared_ptr<const IsInSet>;

// Type for a Bool or Null literal, or a literal that does not fit the first one's variant.
KernelResult<IsInSetRc> is_in_set_new(std::span<const Literal> literals);

// The injective cache key of a set of distinct strings (any order).
std::string is_in_cache_key(std::vector<std::string_view> members);

// A Bool column: lane i = whether lane i of the column is a member; null lanes stay null.
KernelResult<CellRef> is_in_kernel(const CellRef& column, const IsInSet& set);
KernelResult<CellRef> is_in_literal(const CellRef& column, std::span<const Literal> literals);

// One value byte and one validity byte (bit 0) per lane into a Bool column of
// values.size() lanes, in blocks of 2048 (masks only on blocks with nulls).
CellRef bool_column_from_bytes(std::span<const uint8_t> values, std::span<const uint8_t> validity);

// One byte per dictionary entry: valid and a member of the set's strings.
DictOpValue dict_isin_table(const Cell* dict, const StrSet& set);

}  // namespace dravik
