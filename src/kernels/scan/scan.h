// Window kernels over one whole column: cumulative scans, shift, difference,
// forward fill, rank and row number, fixed-size rolling aggregates,
// exponentially weighted statistics and rolling aggregates over a time
// column. Each returns a new column of its input's lane count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// ---- windows over segments of plain lanes ----

// The lanes of a window column over segments: `ints` for an Int-laned
// output, `floats` for a Float one, and the validity bytes.
struct SegmentLanes {
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<uint8_t> ok;
};

// The output kind of fn over segments of `input` lanes, or none where the
// segment kernel does not take them (other kinds, and the arguments
// scan_kernel refuses, are left to it).
std::optional<Kind> segment_window_kind(const WindowFn& fn, Kind input);

// fn over each segment [bounds[i], bounds[i + 1]) of the lanes on its own,
// as scan_kernel gives it over a column of that segment's rows alone; an
// Int-laned input is in `ints`, a Float one in `floats`. `out` is sized to
// the lanes.
void segment_window(const WindowFn& fn, Kind input, std::span<const int64_t> ints, std::span<const double> floats,
                    std::span<const uint8_t> valid, std::span<const uint64_t> bounds, SegmentLanes& out);

// The ranks by Ordinal or Min of each segment that segment_window gives,
// as far as they reach `cap` (1 to TOP_RANK_MAX_CAP): each valid lane of
// rank up to cap is listed with its rank (segment by segment, in rank
// order); every valid lane not listed ranks past cap, so a comparison with
// a number up to cap reads cap + 1 there as it reads the exact rank. A
// segment is one pass that keeps its first `cap` lanes in rank order.
inline constexpr uint64_t TOP_RANK_MAX_CAP = 64;
struct TopRank {
    uint64_t lane;
    int64_t rank;
};
void segment_top_ranks(const WindowFn& fn, Kind input, std::span<const int64_t> ints, std::span<const double> floats,
                       std::span<const uint8_t> valid, std::span<const uint64_t> bounds, uint64_t cap,
                       std::vector<TopRank>& out);

// Whether the column has no null lane and never decreases.
bool column_is_sorted(const CellRef& column);

}  // namespace dravik
