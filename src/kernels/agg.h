// Whole-column aggregates: each reduces a borrowed column to a new one-lane
// column (a null lane when there is no value) or fails with KernelError::Type
// for a kind it does not take. Blocks are read in their encodings wherever a
// closed form exists: zone maps, constants and sequences by formula, For and
// Delta blocks through fused bit-unpacking walks, counts from mask bits.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "scratch/scratch.h"

namespace dravik {

// ---- Extremes ----------------------------------------------------------------------

struct IntMinMax {
    bool has_value = false;
    int64_t min = 0;
    int64_t max = 0;
};
struct FloatMinMax {
    bool has_value = false;
    double min = 0;
    double max = 0;
};

// Least and greatest valid value of an int-laned column.
IntMinMax int_min_max(const Cell* column);
// Least and greatest valid, non-NaN value of a Float column.
FloatMinMax float_min_max(const Cell* column);
// Least and greatest valid string (byte order) of a Str column.
std::optional<std::pair<std::string, std::string>> str_min_max(const Cell* column);

KernelResult<CellRef> agg_min(const CellRef& column);
KernelResult<CellRef> agg_max(const CellRef& column);

// ---- Sum, mean, count -----------------------------------------------------------

// Decode buffers reused from leaf to leaf.
struct FloatScratch {
    std::vector<double> values;
    std::vector<uint8_t> mask;
};

// (valid lanes, their sum in lane order) of one Float leaf of n lanes.
std::pair<uint64_t, double> float_leaf_sum_count(const Leaf& leaf, uint64_t n, FloatScratch& scratch);

KernelResult<CellRef> agg_sum(const CellRef& column);
KernelResult<CellRef> agg_mean(const CellRef& column);
KernelResult<CellRef> agg_count(const CellRef& column);

// The values of agg_sum and agg_count without a result column (for callers
// that fold them per block): the wrapping total of an Int column, the total
// of a Float column (each leaf summed in lane order, the leaf sums added in
// leaf order), and the valid lanes of any column but a table; Type otherwise.
KernelResult<int64_t> int_column_sum(const Cell* column);
KernelResult<double> float_column_sum(const Cell* column);
KernelResult<uint64_t> column_valid_count(const Cell* column);
// The parts of agg_mean: the valid lanes and the total of the leaves' f64
// sums (each in lane order, added in leaf order from 0.0); Type for a kind
// other than Int and Float.
struct MeanParts {
    uint64_t count = 0;
    double total = 0.0;
};
KernelResult<MeanParts> column_mean_parts(const Cell* column);
// Full plain blocks are summed this many at a time, side by side. The blocks
// of a column lie apart in memory and the hardware's stream prefetch restarts
// at every page, so a single block read at a time leaves the loads waiting on
// memory; four streams in flight keep a thread at the memory's pace (eight
// gain nothing more, and a software prefetch of the next group measured no
// gain on top).
inline constexpr int SUM_GROUP = 4;
// Whether a column is one full block of plain Int or Float lanes without a
// mask, whose sums the group kernels below take up to SUM_GROUP at a time, side by
// side (several blocks read at once keep several memory streams in flight),
// for blocks of one kind: block_f64_sums gives each block's lane-order f64
// sum (a Float block's float_column_sum, an Int block's total in
// column_mean_parts), int_block_sum the wrapping total of the Int blocks'
// int_column_sum.
bool sum_side_by_side(const Cell* column);
void block_f64_sums(std::span<const Cell* const> blocks, double* out);
// Asks for the first lanes of a block that sum_side_by_side takes, as it
// starts to wait for its group: the sums ask for each block's lanes some way
// ahead of the lanes they add, so a group's first lines would otherwise be
// read while nothing else is in flight.
void prefetch_sum_head(const Cell* block);
int64_t int_block_sum(std::span<const Cell* const> blocks);
// The lane-order f64 sums (each from 0.0) of up to SUM_GROUP arrays of n
// doubles, read side by side as block_f64_sums reads blocks: one chain of
// additions per array, the chains overlapping.
void f64_array_sums(std::span<const double* const> arrays, uint64_t n, double* out);

// ---- First and last -------------------------------------------------------------

KernelResult<CellRef> agg_first_last(const CellRef& column, bool first);

// ---- Statistics -----------------------------------------------------------------

// The valid values of an Int or Float column as f64, in lane order.
KernelResult<std::vector<double>> collect_f64(const CellRef& column);

KernelResult<CellRef> agg_var(const CellRef& column);
KernelResult<CellRef> agg_std(const CellRef& column);
KernelResult<CellRef> agg_median(const CellRef& column);
// q in [0, 1]; a q outside (or NaN) is clamped into the sorted values.
KernelResult<CellRef> agg_quantile(const CellRef& column, double q);
KernelResult<CellRef> agg_corr(const CellRef& x, const CellRef& y);

// Running moments of one value stream: count, mean and the sum of squared
// deviations, updated one value at a time and merged pairwise, so a variance
// never loses its digits to the cancellation of two large sums. A NaN makes
// the mean and M2 NaN.
struct Moments {
    uint64_t n = 0;
    double mean = 0.0;
    double m2 = 0.0;

    // Inlined into the per-row loops that fold a column into many groups.
    [[gnu::always_inline]] void add(double x) {
        ++n;
        const double d = x - mean;
        mean += d / double(n);
        m2 += d * (x - mean);
    }
    // Folds in the moments of values that come after this one's.
    void merge(const Moments& o) {
        if (o.n == 0) return;
        if (n == 0) {
            *this = o;
            return;
        }
        const double na = double(n), nb = double(o.n), nt = na + nb;
        const double d = o.mean - mean;
        mean += d * (nb / nt);
        m2 += o.m2 + d * d * (na * nb / nt);
        n += o.n;
    }
    // The sample variance; none below two values.
    std::optional<double> variance() const {
        if (n < 2) return std::nullopt;
        return m2 / (double(n) - 1.0);
    }
};

// Running co-moments of (x, y) pairs: the two means, the sum of products of
// deviations and each side's sum of squared deviations.
struct CoMoments {
    uint64_t n = 0;
    double mean_x = 0.0;
    double mean_y = 0.0;
    double c_xy = 0.0;
    double m2_x = 0.0;
    double m2_y = 0.0;

    void add(double x, double y) {
        ++n;
        const double dx = x - mean_x;
        const double dy = y - mean_y;
        mean_x += dx / double(n);
        mean_y += dy / double(n);
        c_xy += dx * (y - mean_y);
        m2_x += dx * (x - mean_x);
        m2_y += dy * (y - mean_y);
    }
    void merge(const CoMoments& o) {
        if (o.n == 0) return;
        if (n == 0) {
            *this = o;
            return;
        }
        const double na = double(n), nb = double(o.n), nt = na + nb;
        const double dx = o.mean_x - mean_x, dy = o.mean_y - mean_y;
        const double w = na * nb / nt;
        mean_x += dx * (nb / nt);
        mean_y += dy * (nb / nt);
        c_xy += o.c_xy + dx * dy * w;
        m2_x += o.m2_x + dx * dx * w;
        m2_y += o.m2_y + dy * dy * w;
        n += o.n;
    }
    // Pearson's r; none without pairs. One pair or a constant side gives NaN.
    // Rounding in the running moments can carry the quotient slightly past 1
    // in magnitude (large values of small spread); a correlation never
    // leaves [-1, 1].
    std::optional<double> corr() const {
        if (n == 0) return std::nullopt;
        const double r = c_xy / std::sqrt(m2_x * m2_y);
        return r > 1.0 ? 1.0 : r < -1.0 ? -1.0 : r;
    }
};

// Sorts by the IEEE 754 total order (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN).
void sort_total_order(std::vector<double>& v);
// The median and the interpolated quantile of the values in the total order
// above, their order statistics selected in place (the vector is reordered);
// none for no value.
std::optional<double> median_of(std::span<double> v);
std::optional<double> quantile_of(std::span<double> v, double q);
// The same over the values' total-order keys (`total_order_key`).
std::optional<double> median_of_keys(std::span<int64_t> keys);
std::optional<double> quantile_of_keys(std::span<int64_t> keys, double q);
// A value's key in the total order: ordered as signed integers as the values
// are; `total_key_value` gives the value back, bit for bit.
inline int64_t total_order_key(double x) {
    const int64_t b = std::bit_cast<int64_t>(x);
    return b ^ int64_t(uint64_t(b >> 63) >> 1);
}
inline double total_key_value(int64_t k) { return std::bit_cast<double>(k ^ int64_t(uint64_t(k >> 63) >> 1)); }
inline std::optional<double> median_of(std::vector<double>& v) { return median_of(std::span<double>(v)); }
inline std::optional<double> quantile_of(std::vector<double>& v, double q) { return quantile_of(std::span<double>(v), q); }

// A read position over one Int or Float column that decodes one leaf at a time
// (Delta codes one by one, Rle blocks run by run), so walking a column needs
// memory for one block only.
class NumCursor {
public:
    bool next(bool& valid, double& value);

private:
    friend KernelResult<NumCursor> num_cursor_new(const CellRef& column);
    enum class Form : uint8_t { Narrow, Delta, Rle };
    void prepare(const Leaf& leaf);

    bool is_float_ = false;
    std::vector<Leaf> leaves_;
    size_t leaf_ = 0;
    uint64_t lane_ = 0;
    // The current leaf.
    Form form_ = Form::Narrow;
    bool masked_ = false;
    std::vector<double> floats_;
    std::vector<uint8_t> mask_;
    NarrowInts narrow_;
    NarrowWidth width_ = NarrowWidth::U8;
    DeltaView delta_{};
    int64_t running_ = 0;
    uint32_t run_count_ = 0, run_ = 0;
    uint64_t run_left_ = 0;
    int64_t run_value_ = 0;
};

// A cursor before lane 0 of an Int or Float column; Type for other kinds.
KernelResult<NumCursor> num_cursor_new(const CellRef& column);
// False at the end; else the next lane's validity and value (Int as f64).
bool num_cursor_next(NumCursor& cursor, bool& valid, double& value);

}  // namespace dravik
