// Block encoders: lane values (with an optional 256-byte validity mask) into
// one encoded block cell in the payload layouts of blocks/layout.h, the
// encoding chooser `encode_block`, whole-column Constant and Sequence makers,
// zone maps and the kind retagger. Builders flush through these; storage and
// materialisation re-encode through the chooser and the symbol encoders.
//
// Conventions: a mask is a span whose data() is null when absent; a present
// mask must hold at least MASK_BYTES bytes and is attached only when some lane
// is null. An encoder that can decline returns an empty CellRef and leaves
// nothing behind.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "alloc/cell.h"
#include "blocks/float_order.h"
#include "blocks/kinds.h"
#include "blocks/layout.h"

namespace dravik {

using MaskIn = std::span<const uint8_t>;
inline constexpr MaskIn NO_MASK{};

// True when there is no mask or its first `lanes` bits are all set. A present
// mask shorter than MASK_BYTES stops.
bool input_all_valid(MaskIn mask, uint64_t lanes);

// ---- cell makers -------------------------------------------------------------

// A new cell whose payload is a copy of the bytes, followed by the mask's first
// 256 bytes (and HAS_NULLS) when a mask is given.
CellRef cell_with_payload(Kind kind, Encoding enc, uint64_t lanes, const uint8_t* bytes, uint64_t len, MaskIn mask);
// cell_with_payload with encoding Plain over 8-byte lane values.
CellRef plain_cell(Kind kind, const void* values, uint64_t byte_len, uint64_t lanes, MaskIn mask);
// The all-null Constant block of n lanes (1..2048).
CellRef null_block(Kind kind, uint64_t n);

// ---- integers ------------------------------------------------------------------

CellRef int_constant_vector(int64_t value, uint64_t n);
// Whether the run start, start + step, ... of n values ends, exactly, inside
// the signed 64-bit range: only such a run is a Sequence (a run that wraps
// would carry a wrong zone map, and its two ends would not bound it).
bool sequence_end_fits(int64_t start, int64_t step, uint64_t n);
// Whole-column Sequence; the run must satisfy sequence_end_fits.
CellRef int_sequence_vector(int64_t start, int64_t step, uint64_t n);

CellRef try_constant_int_block(std::span<const int64_t> values, MaskIn mask);
// Declines unless all valid, at least 2 lanes and an exact arithmetic run
// (no difference or end value outside the signed 64-bit range).
CellRef try_sequence_int_block(std::span<const int64_t> values, MaskIn mask);
CellRef plain_int_block(std::span<const int64_t> values, MaskIn mask);
CellRef for_int_block(std::span<const int64_t> values, MaskIn mask);
CellRef delta_int_block(std::span<const int64_t> values, MaskIn mask);
CellRef rle_int_block(std::span<const int64_t> values, MaskIn mask);
CellRef dict_int_block(std::span<const int64_t> values, MaskIn mask);
// The smallest of Constant, Sequence, Plain, For, Delta, Rle and Dict (ties to
// the lower encoding code); always of kind Int.
CellRef encode_block(std::span<const int64_t> values, MaskIn mask);

CellRef for_cell_from_u32(Kind kind, int64_t base, std::span<const uint32_t> codes);
CellRef delta_cell_from_u32(Kind kind, int64_t first, int64_t delta_base, std::span<const uint32_t> deltas);

// Zone map of the valid values (signed order); nothing when no lane is valid.
void fill_zonemap_int(Cell* cell, const int64_t* values, uint64_t lanes, MaskIn mask);
// Replaces the kind byte (and a Dict dictionary's); the cell must be unique.
CellRef set_cell_kind(CellRef cell, Kind kind);

// ---- strings -------------------------------------------------------------------

// The packed symbol of lane i of a Sym8 or Sym8For block.
uint64_t sym8_value_at(const Cell* cell, uint64_t lane);
// Zone map of the valid symbols (unsigned order).
void fill_zonemap_u64(Cell* cell, const uint64_t* symbols, uint64_t lanes, MaskIn mask);

CellRef try_constant_str_block(std::span<const std::string_view> strings, MaskIn mask);
CellRef try_sym8_block(std::span<const std::string_view> strings, MaskIn mask);
CellRef sym8_cell_from_u64(std::span<const uint64_t> symbols, MaskIn mask);
CellRef sym8for_block(std::span<const uint64_t> symbols, MaskIn mask);
CellRef views_block(std::span<const std::string_view> strings, MaskIn mask);
CellRef try_dict_str_block(std::span<const std::string_view> strings, MaskIn mask);
CellRef dict_str_block(std::span<const std::string_view> distinct, std::span<const uint8_t> codes, MaskIn mask);
// GlobalDict block without its dictionary (child stays 0); the mask is attached as given.
CellRef global_dict_cell(std::span<const uint32_t> codes, MaskIn mask, uint64_t dict_lanes);

// ---- bools and floats ----------------------------------------------------------

CellRef try_constant_bool_block(std::span<const uint8_t> values, MaskIn mask);
CellRef boolbits_block(std::span<const uint8_t> values, MaskIn mask);
CellRef bool_constant_vector(bool value, uint64_t n);
CellRef try_constant_float_block(std::span<const double> values, MaskIn mask);
CellRef plain_float_block(std::span<const double> values, MaskIn mask);

// What the Float encoder's choice reads from a block's valid lanes, added in
// lane order: whether they all hold the first one's bits (a Constant block),
// the least non-NaN value (the null lanes' fill, 0 when none is finite), the
// bounds (no zone map when a NaN is present) and whether they ascend in the
// sorts' order (-0.0 before +0.0). A caller that holds only the valid lanes
// (a gather of listed rows) makes the same block as the encoders above.
struct FloatLaneStats {
    uint64_t valid = 0;
    uint64_t first = 0;  // bits of the first valid lane
    bool same = true, nan = false, sorted = true;
    double lo = std::numeric_limits<double>::infinity(), mn = 0, mx = 0;
    int64_t prev = 0;  // total-order image of the last lane added

    void add(double x) {
        const uint64_t bits = std::bit_cast<uint64_t>(x);
        const int64_t k = float_total_order(x);
        if (valid == 0) {
            first = bits;
            mn = mx = x;
        } else {
            same = same && bits == first;
            sorted = sorted && prev <= k;
            if (x < mn) mn = x;
            if (x > mx) mx = x;
        }
        nan = nan || x != x;
        if (x == x && x < lo) lo = x;
        prev = k;
        ++valid;
    }
    double fill() const { return std::isfinite(lo) ? lo : 0.0; }
};
// The Constant block of n lanes under `mask` whose valid lanes all hold st.first.
CellRef float_constant_of_stats(const FloatLaneStats& st, uint64_t n, MaskIn mask);
// Sets a Plain Float block's zone map and sorted flag from its valid lanes' statistics.
void set_float_zone(Cell* cell, const FloatLaneStats& st);
CellRef float_constant_vector(uint64_t n, double value);

}  // namespace dravik
