// Window kernels over one whole column: cumulative scans, shift, difference,
// forward fill, rank and row number, fixed-size rolling aggregates,
// exponentially weighted statistics and rolling aggregates over a time
// column. Each returns a new column of its input's lane count.
#pragma once

#include <cstdint>
#include <span>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "plan/ops.h"

namespace dravik {

enum class EwmStat : uint8_t { Mean = 0, Std = 1, Var = 2 };

// One window function over the column.
KernelResult<CellRef> scan_kernel(const WindowFn& fn, const CellRef& column);

// Int columns rank through packed sort codes and a radix sort when they can
// be coded (`packed_codes`), else, like Float, by a stable comparison sort.
KernelResult<CellRef> rank_kernel(const CellRef& column, RankMethod method, bool descending, bool packed_codes = true);
// Each segment [bounds[i], bounds[i + 1]) of the column ranked on its own,
// as rank_kernel ranks a column of that segment's rows; bounds ascend from
// 0 to the column's lane count.
KernelResult<CellRef> rank_segments_kernel(const CellRef& column, RankMethod method, bool descending,
                                           std::span<const uint64_t> bounds);
KernelResult<CellRef> row_number_kernel(const CellRef& column);
// Trailing windows of `size` rows; a row is valid when its window holds at
// least max(min_samples, 1) valid values (2 for the variance).
KernelResult<CellRef> rolling_kernel(const CellRef& column, RollingAgg agg, uint64_t size, uint64_t min_samples);
KernelResult<CellRef> ewm_kernel(const CellRef& column, EwmStat stat, double alpha);
// Window of row i: rows j <= i with time(j) > time(i) - window_ns. The time
// column is a null-free, non-decreasing Timestamp column.
KernelResult<CellRef> rolling_by_kernel(const CellRef& values, const CellRef& time, int64_t window_ns, RollingAgg agg);

// Whether the column has no null lane and never decreases.
bool column_is_sorted(const CellRef& column);

}  // namespace dravik
