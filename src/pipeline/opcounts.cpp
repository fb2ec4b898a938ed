// Listing of the block evaluation counters (see opcounts.h).
#include "pipeline/opcounts.h"

namespace dravik {

std::vector<std::pair<std::string_view, uint64_t>> op_usage_counts(const OpCounts& counts) {
    std::vector<std::pair<std::string_view, uint64_t>> out;
    out.reserve(OP_COUNTERS);
    for (size_t i = 0; i < OP_COUNTERS; ++i) out.emplace_back(OP_COUNTER_NAMES[i], counts.get(OpCounter(i)));
    return out;
}

}  // namespace dravik
