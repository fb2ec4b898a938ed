// The match-count route: a left join on one integer key, grouped by that key
// and counting a column of the right side, answered without building the
// join. The right side's valid (key, counted value) rows are counted per key
// (densely over the key range when it is small, on the pool for large inputs,
// else in a hash map), every left row gets its key's count as
// "__match_count", and an ordinary grouped Sum of that column over the left
// rows gives the answer. The driver tries it third among its early routes;
// it declines before anything runs unless the plan has exactly that shape.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "exec/physical.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/mod/driver.h"

namespace dravik {

inline constexpr uint64_t MATCH_DENSE_SPAN = uint64_t(1) << 26;
inline constexpr uint64_t MATCH_PARALLEL_SPAN = uint64_t(1) << 22;
inline constexpr uint64_t MATCH_PARALLEL_ROWS = uint64_t(1) << 21;
inline constexpr uint64_t MATCH_SUM_CHUNK = 65536;

// Per-key counts of the right side's counting rows (a key and a counted
// value both valid), from decoded keys and the counted column's validity
// (empty: every row counts).
struct MatchCounts {
    bool dense = false;
    int64_t min = 0;
    std::vector<uint64_t> slots;                     // dense: key - min
    std::unordered_map<int64_t, uint64_t> sparse;   // otherwise
    uint64_t at(int64_t key) const;
};
// `workers` bounds the parallel dense form (effective_workers()).
MatchCounts match_counts_build(std::span<const int64_t> keys, std::span<const uint8_t> key_valid,
                               std::span<const uint8_t> counted_valid, int64_t min, int64_t max,
                               uint64_t workers);

RouteResult<PipelineOutput> match_count_route(const PhysPlan& plan, QueryCtx& ctx, OpUsage& usage);

}  // namespace dravik
