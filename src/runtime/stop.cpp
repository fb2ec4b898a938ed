// Construction of the stop messages.
#include "runtime/stop.h"

namespace dravik {

// Builds the text of each kind of internal stop and throws it as an InternalStop, so control never
// returns to the caller.
void stop(std::string msg) { throw InternalStop(std::move(msg)); }

void stop_assert(const char* condition) {
    throw InternalStop(std::string("assertion failed: ") + condition);
}

void stop_unreachable(const std::string& reason) {
    throw InternalStop("internal error: entered unreachable code: " + reason);
}

void stop_index(uint64_t len, uint64_t index) {
    throw InternalStop("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                       std::to_string(index));
}

void stop_assert_eq(const char* left_text, const char* right_text, unsigned long long left,
                    unsigned long long right) {
    // The uneven spaces before "left" and "right" line up the two values. Both were converted to
    // unsigned, so -1 prints as 18446744073709551615.
    throw InternalStop(std::string("assertion `left == right` failed: ") + left_text + " == " +
                       right_text + "\n  left: " + std::to_string(left) +
                       "\n right: " + std::to_string(right));
}

}  // namespace dravik
