// Number and string renderings shared by the debug text and the explain text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::detail {

void append_i64(std::string& out, int64_t v);
void append_u64(std::string& out, uint64_t v);
// Shortest round-trip digits: plain with at least one fractional digit for
// 0 and magnitudes in [1e-4, 1e16), else d[.ddd]e[-]x; NaN, inf, -inf.
void append_float_debug(std::string& out, double v);
// Shortest round-trip digits in plain notation, no fractional part when the
// value is integral (2, 0.25, 100000000000000000000); NaN, inf, -inf.
void append_float_plain(std::string& out, double v);
// The text in double quotes with \" \\ \t \r \n \0 and \u{hex} escapes for
// control, unprintable and combining characters.
void append_quoted_escaped(std::string& out, std::string_view text);

}  // namespace dravik::detail
