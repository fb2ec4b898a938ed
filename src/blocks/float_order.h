// The one order of Float values that sorts, ranks and the SORTED flag of a
// Float block share.
#pragma once

#include <bit>
#include <cstdint>

namespace dravik {

// The IEEE total-order image of a double's bits, compared as signed:
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
inline int64_t float_total_order(double v) {
    int64_t x = std::bit_cast<int64_t>(v);
    return x ^ int64_t(uint64_t(x >> 63) >> 1);
}

}  // namespace dravik
