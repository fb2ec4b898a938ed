// What the files under a plan's scans say about its data, for the
// optimizer's size-steered rewrites: bytes on disk, native row counts,
// distinct estimates from sketches and unique-key flags. Nothing here fails:
// an unreadable file only withholds its estimate. Row counts, distinct counts
// and flags are cached per table, keyed on the manifest's identity (inode,
// size, modification and change times in nanoseconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plan/plan.h"

namespace dravik {

inline constexpr uint64_t ESTIMATE_CACHE_ENTRIES = 4096;

uint64_t estimate_plan_bytes(const Plan& plan);
// The largest row count of the native tables under the plan.
std::optional<double> estimate_plan_rows(const Plan& plan);
// The sketch estimate of the first native scan holding the column.
std::optional<double> estimate_column_distinct(const Plan& plan, const std::string& column);
// True when one of the columns is marked unique in the native table reached
// through selections of plain columns, filters, sorts and slices.
bool join_keys_unique(const Plan& plan, const std::vector<std::string>& columns);

}  // namespace dravik
