// Column facts that the value decoders need: physical type numbers and the
// conversion of a stored value into an engine value.
#pragma once

#include <cstdint>

namespace dravik {

inline constexpr int32_t PHYSICAL_BOOLEAN = 0;
inline constexpr int32_t PHYSICAL_INT32 = 1;
inline constexpr int32_t PHYSICAL_INT64 = 2;
inline constexpr int32_t PHYSICAL_FLOAT = 4;
inline constexpr int32_t PHYSICAL_DOUBLE = 5;
inline constexpr int32_t PHYSICAL_BYTE_ARRAY = 6;

enum class ConversionTag : uint8_t {
    AsStored = 0,
    // The 32 bits of an INT32 read as unsigned.
    Unsigned32 = 1,
    // The stored integer times `factor` gives nanoseconds.
    Scale = 2,
    // A FLOAT widened to 64-bit floating point.
    Float32 = 3,
};

struct ValueConversion {
    ConversionTag tag = ConversionTag::AsStored;
    int64_t factor = 1;
};

}  // namespace dravik
