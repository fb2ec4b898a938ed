// Chunk lists: the common output path of kernels that produce a column block
// by block. Each push encodes one block of 1..2048 lanes with a short fixed
// chain of block encoders; finishing gives the empty column, the single block,
// or a Directory with HAS_NULLS when any block has nulls. Also the builders of
// GlobalDict string columns straight from dictionary codes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/kinds.h"

namespace dravik {

struct ChunkList {
    std::vector<CellRef> chunks;
    uint64_t total = 0;
    bool has_nulls = false;
    Kind kind;

    explicit ChunkList(Kind k) : kind(k) {}
};

// mask: null, or a 256-byte validity bitmap (bit i = lane i valid).
void chunks_push_f64(ChunkList& list, std::span<const double> values, const uint8_t* mask);
void chunks_push_i64(ChunkList& list, std::span<const int64_t> values, const uint8_t* mask);
// One Int block of values under a validity mask (empty: no mask) in the
// first form that applies: Constant, Sequence, else Plain.
CellRef int_chain_block(std::span<const int64_t> values, std::span<const uint8_t> mask);
void chunks_push_str(ChunkList& list, std::span<const std::string_view> values, const uint8_t* mask);
// The same for strings without nulls whose lengths above VIEW_INLINE the
// caller has summed to `long_bytes`, as views_block_sized takes them.
void chunks_push_str_counted(ChunkList& list, std::span<const std::string_view> values, uint64_t long_bytes);
void chunks_push_bool(ChunkList& list, std::span<const uint8_t> values, const uint8_t* mask);
void chunks_push_cell(ChunkList& list, CellRef block);
// Pushes one Bool block of values (one per lane of `block`) under a copy of
// the block's own validity mask, none when the block has no mask.
void chunks_push_bool_block_mask(ChunkList& list, std::span<const uint8_t> values, const Cell* block);

// Pushes one Str block of the m (<= 2048) lanes str_at(0) .. str_at(m - 1),
// each a string_view or nullopt for a null lane; strs is the caller's scratch.
template <class StrAt>
void chunks_push_str_lanes(ChunkList& list, uint64_t m, StrAt&& str_at, std::vector<std::string_view>& strs) {
    alignas(64) uint8_t mask[MASK_BYTES];
    std::memset(mask, 0, sizeof mask);
    strs.clear();
    bool any_null = false;
    for (uint64_t i = 0; i < m; ++i) {
        std::optional<std::string_view> s = str_at(i);
        if (s) {
            strs.push_back(*s);
            mask[i >> 3] |= uint8_t(1u << (i & 7));
        } else {
            strs.emplace_back();
            any_null = true;
        }
    }
    chunks_push_str(list, strs, any_null ? mask : nullptr);
}
CellRef chunks_finish(ChunkList&& list);

// One GlobalDict block of codes over the shared dictionary (validity: one byte
// per lane, bit 0 = valid; no mask when every lane is valid).
CellRef codes_block(std::span<const uint32_t> codes, std::span<const uint8_t> validity, const CellRef& dict);
// A Str column of GlobalDict blocks over the dictionary; the two lengths must match.
CellRef codes_to_column(std::span<const uint32_t> codes, std::span<const uint8_t> validity, const CellRef& dict);

}  // namespace dravik
