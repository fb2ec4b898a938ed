// Global-dictionary comparison: a GlobalDict block against a constant string
// is answered by one byte per dictionary entry, computed once per
// (dictionary, operator, string) and kept in the dictionary-operation cache
// under "cmp:{op}:{string}", then mapped through the block's codes. Dict
// blocks map their codes through a per-entry table the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/leaf.h"
#include "plan/ops.h"
#include "strviews/kernels.h"

namespace dravik {

// "cmp:{op display name}:{string}".
std::string cmp_cache_key(CmpOp op, std::string_view s);

// A GlobalDict block on the left against a constant string on the right:
// a Bool block of the block's lanes, or an empty ref when they do not fit.
CellRef cmp_global_dict(CmpOp op, const Leaf& left, const Leaf& right, uint64_t lanes);

// One byte per dictionary entry: entry op s, 0 for a null entry.
DictOpValue dict_cmp_table(const Cell* dict, CmpOp op, std::string_view s);

// Entry comparisons made by dict_cmp_table since the process started
// (diagnostics: a cached table shows up as no new comparisons).
uint64_t dict_cmp_table_compares();

// table[code] for each code; a code beyond the table stops.
std::vector<uint8_t> lookup_codes_u8(std::span<const uint8_t> codes, std::span<const uint8_t> table);
std::vector<uint8_t> lookup_codes_u16(std::span<const uint16_t> codes, std::span<const uint8_t> table);
std::vector<uint8_t> lookup_codes_u32(std::span<const uint32_t> codes, std::span<const uint8_t> table);

// Maps the lanes' codes of a GlobalDict cell (code width from the cell) through the table.
std::vector<uint8_t> global_dict_lookup(const Cell* block, uint64_t lanes, std::span<const uint8_t> table);

// Maps the lanes' codes of a Dict cell (code width from its dictionary, which
// it must have) through per_entry into out; short codes or a code past
// per_entry stop.
void dict_block_lookup(const Cell* block, uint64_t lanes, std::span<const uint8_t> per_entry,
                       std::vector<uint8_t>& out);

}  // namespace dravik
