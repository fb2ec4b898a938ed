// Unsigned LEB128 varints of up to 64 bits, as the plan wire form, the worker
// protocol and the Parquet footer's compact encoding write them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

namespace dravik {

// Bytes 1 to 9 carry 7 bits each, a tenth byte only bit 63. `next()` yields
// the next byte as an expected value. The result is the value, the error of
// `next()`, or nullopt when the tenth byte has its continuation bit set: each
// format reports that overflow in its own words.
template <class Next>
inline auto read_leb128(Next&& next)
    -> std::expected<std::optional<uint64_t>, typename std::invoke_result_t<Next&>::error_type> {
    uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
        auto b = next();
        if (!b) [[unlikely]]
            return std::unexpected(std::move(b).error());
        v |= uint64_t(*b & 0x7f) << (7 * i);
        if (!(*b & 0x80)) return v;
    }
    auto last = next();
    if (!last) [[unlikely]]
        return std::unexpected(std::move(last).error());
    if (*last & 0x80) return std::nullopt;
    return v | (uint64_t(*last & 1) << 63);
}

}  // namespace dravik
