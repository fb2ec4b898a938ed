// Calendar and clock fields of temporal columns and their truncation:
// `temporal_part` (month, day, hour, ..., ISO weekday and week), `year_kernel`
// and `truncate_kernel`, which rounds values down to a multiple of a duration
// counted from the epoch (day 0, 1970-01-01T00:00, or midnight).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "plan/ops.h"

namespace dravik {

// One part of a Date column, a Timestamp column (every part) or a Time column
// (Hour, Minute, Second only) as an Int column; null lanes stay null.
KernelResult<CellRef> temporal_part(const CellRef& col, TemporalPart part);

// The astronomical year of each Date lane.
KernelResult<CellRef> year_kernel(const CellRef& col);

// Each lane rounded down to a multiple of every_ns (days for a Date column,
// which must be given a whole number of days; below one day for Time).
KernelResult<CellRef> truncate_kernel(const CellRef& col, int64_t every_ns);

// A date part of one day number. Hour, Minute and Second stop; any code of 8
// or more is OrdinalDay.
int64_t temporal_part_value(TemporalPart part, int64_t days);

// Valid lanes rounded down to a multiple of unit (> 0), null lanes 0.
std::vector<int64_t> truncate_lanes(std::span<const int64_t> values, std::span<const uint8_t> validity, int64_t unit);

// Floor division and the matching remainder in [0, d), for d > 0.
inline int64_t floor_div_pos(int64_t v, int64_t d) {
    int64_t q = v / d;
    return (v % d < 0) ? q - 1 : q;
}
inline int64_t floor_mod_pos(int64_t v, int64_t d) {
    int64_t r = v % d;
    return r < 0 ? r + d : r;
}

}  // namespace dravik
