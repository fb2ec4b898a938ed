// The engine's one UTF-8 check: strict well-formedness (no overlong forms,
// no surrogates, nothing past U+10FFFF), with an eight-bytes-at-a-time pass
// over ASCII. Text from files, peers and Python arguments goes through it.
#pragma once

#include <cstdint>
#include <string_view>

namespace dravik {

bool utf8_valid(const uint8_t* p, uint64_t n);

inline bool utf8_valid(std::string_view s) { return utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace dravik
