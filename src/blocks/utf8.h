// The engine's one UTF-8 check: strict well-formedness (no overlong forms,
// no surrogates, nothing past U+10FFFF), with an eight-bytes-at-a-time pass
// over ASCII and 64-byte steps over runs of it. Text from files, peers and Python arguments goes through it.
#pragma once

#include <cstdint>
#include <string_view>

namespace dravik {

bool utf8_valid(const uint8_t* p, uint64_t n);
// Whether no byte has its top bit set (pure ASCII text), 64 bytes a step.
bool ascii_only(const uint8_t* p, uint64_t n);
// Whether the string a Sym8 symbol stands for is valid UTF-8.
bool sym8_utf8_valid(uint64_t sym);
// Whether every symbol of a Sym8 array stands for valid UTF-8: one pass over
// the words for the all-ASCII case, then a symbol at a time.
bool sym8_array_utf8_valid(const uint64_t* syms, uint64_t n);

inline bool utf8_valid(std::string_view s) { return utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace dravik
