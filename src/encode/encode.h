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

#include <cstdint>
#include <span>
#include <string_view>

#include "alloc/cell.h"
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
CellRef float_constant_vector(uint64_t n, double value);

}  // namespace dravik
