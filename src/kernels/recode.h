// Recoding: values replaced through a fixed mapping (`RecodeMap`, string to
// string, integer to integer or integer to string, with an optional
// default). String columns are recoded per distinct value where their
// encoding allows: Dict blocks map their entries once and keep their codes,
// short-string blocks map each distinct symbol once and come out as Dict
// blocks. Also the two Sym8For walker instances of the recode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "kernels/walk_instances.h"
#include "plan/expr.h"

namespace dravik {

struct RecodeMap {
    enum class Variant : uint8_t { StrToStr = 0, IntToInt = 1, IntToStr = 2 };

    struct StrHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const;
    };
    struct StrEq {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    };

    Variant variant = Variant::StrToStr;
    std::unordered_map<std::string, std::string, StrHash, StrEq> str_to_str;
    std::unordered_map<int64_t, int64_t> int_to_int;
    std::unordered_map<int64_t, std::string> int_to_str;
    std::optional<std::string> str_default;  // StrToStr (optional), IntToStr (always)
    std::optional<int64_t> int_default;      // IntToInt
};
using RecodeMapRc = std::shared_ptr<const RecodeMap>;

// Chooses the variant from the first pair and the default; Type for any pair
// or default that breaks the variant's rule. A repeated key keeps the later value.
KernelResult<RecodeMapRc> recode_map_new(std::span<const LiteralPair> pairs, const OptLiteral& default_value);

// Type when the column kind does not suit the map (before any work).
KernelResult<CellRef> recode_kernel(const CellRef& column, const RecodeMap& map);
KernelResult<CellRef> recode_literal(const CellRef& column, std::span<const LiteralPair> pairs,
                                     const OptLiteral& default_value);

// The key's value, else the default, else s itself (StrToStr maps).
std::string recode_str_lookup(const RecodeMap& map, std::string_view s);

// ---- walker instances ----

// The symbol pass of one short-string leaf: distinct symbols get codes in
// first-seen order and their recoded texts; a 257th symbol or bytes that are
// not UTF-8 give up, and the leaf is then recoded lane by lane.
struct RecodeDictState {
    uint8_t give_up = 0;
    std::unordered_map<uint64_t, uint8_t> codes_of;
    std::vector<std::string> dictionary;
    const RecodeMap* map = nullptr;
    std::vector<uint8_t> codes;  // one per lane
};
void recode_lookup_closure(RecodeDictState& st, uint64_t symbol);

// Per-value state of the symbol walk: the leaf's pass and the block's base.
struct RecodeSym8Walk {
    RecodeDictState* state;
    uint64_t base;
};
// Calls recode_lookup_closure with base + code for every lane; widths 1..64.
void unpack_each_recode_sym8(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, RecodeSym8Walk& walk);

struct StrBuilder;
// Per-lane state of the lane-by-lane recode of a Sym8For block: a null lane
// pushes null, any other lane its recoded symbol string.
struct MapStrSym8State {
    Sym8LaneValidity validity;
    StrBuilder* builder;
    const RecodeMap* map;
};
void gather_map_sym8_value(MapStrSym8State& s, uint64_t lane, uint64_t symbol);

#define DV_RECODE_SYM8_WALKS(X) X(unpack_each_map_str_sym8, MapStrSym8State, gather_map_sym8_value)
#define DV_DECLARE_RECODE_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_RECODE_SYM8_WALKS(DV_DECLARE_RECODE_WALK)
#undef DV_DECLARE_RECODE_WALK

}  // namespace dravik
