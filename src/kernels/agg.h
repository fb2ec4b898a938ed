// Whole-column aggregates: each reduces a borrowed column to a new one-lane
// column (a null lane when there is no value) or fails with KernelError::Type
// for a kind it does not take. Blocks are read in their encodings wherever a
// closed form exists: zone maps, constants and sequences by formula, For and
// Delta blocks through fused bit-unpacking walks, counts from mask bits.
#pragma once

#include <cstdint>
#include <optional>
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
