// The string-function members of the Sym8For per-value walk (kernels/
// walk_instances.h): length, containment and pattern extraction straight from
// the packed symbols. The string operations here are the same ones the
// kernels' other paths apply to decoded strings.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "kernels/walk_instances.h"
#include "mask.h"
#include "regex/regex.h"

namespace dravik {

// ---- The string operations -----------------------------------------------------

// The character count of a packed symbol: its length minus its continuation
// bytes (the string form is `utf8_char_count`).
inline int64_t sym8_char_count(uint64_t sym) {
    uint64_t cont = (sym >> 7) & ~(sym >> 6) & 0x0101010101010101ull;
    return int64_t(sym8_len(sym)) - std::popcount(cont);
}

// True when the needle's bytes occur as one contiguous run in s.
inline bool bytes_contain(std::string_view s, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > s.size()) return false;
    return ::memmem(s.data(), s.size(), needle.data(), needle.size()) != nullptr;
}

// ---- The members -------------------------------------------------------------------

struct StrLenSym8State {
    Sym8LaneValidity validity;
    IntBuilder* out;
};
struct StrContainsSym8State {
    Sym8LaneValidity validity;
    BoolBuilder* out;
    std::string_view needle;
};
struct StrExtractSym8State {
    Sym8LaneValidity validity;
    const CompiledPattern* pattern;
    CaptureScratch* scratch;
    StrBuilder* out;
};

inline void str_len_sym8_value(StrLenSym8State& s, uint64_t lane, uint64_t symbol) {
    if (!s.validity.valid(lane)) return int_builder_push_null(*s.out);
    int_builder_push(*s.out, sym8_char_count(symbol));
}

inline void str_contains_sym8_value(StrContainsSym8State& s, uint64_t lane, uint64_t symbol) {
    if (!s.validity.valid(lane)) return bool_builder_push_null(*s.out);
    char b[8];
    uint32_t len = unpack_sym8(symbol, b);
    bool_builder_push(*s.out, bytes_contain(std::string_view(b, len), s.needle) ? 1 : 0);
}

inline void str_extract_sym8_value(StrExtractSym8State& s, uint64_t lane, uint64_t symbol) {
    if (!s.validity.valid(lane)) return str_builder_push_null(*s.out);
    char b[8];
    uint32_t len = unpack_sym8(symbol, b);
    auto got = regex_extract(*s.pattern, std::string_view(b, len), *s.scratch);
    if (got) str_builder_push(*s.out, *got);
    else str_builder_push_null(*s.out);
}

// Member table: (instance name, per-lane state, per-lane operation); the
// instances are defined in kernels/strings.cpp.
#define DV_STR_SYM8_WALKS(X)                                                        \
    X(unpack_each_str_len_sym8, StrLenSym8State, str_len_sym8_value)                \
    X(unpack_each_str_contains_sym8, StrContainsSym8State, str_contains_sym8_value) \
    X(unpack_each_str_extract_sym8, StrExtractSym8State, str_extract_sym8_value)

#define DV_DECLARE_STR_SYM8_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_STR_SYM8_WALKS(DV_DECLARE_STR_SYM8_WALK)
#undef DV_DECLARE_STR_SYM8_WALK

}  // namespace dravik
