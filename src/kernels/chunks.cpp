// Chunk lists and GlobalDict code columns.
#include "kernels/chunks.h"

#include <cstring>

#include "blocks/layout.h"
#include "encode/encode.h"
#include "encode/views.h"

namespace dravik {

namespace {

// Collects the encoded blocks of one column and joins them at the end. A push encodes its values
// with the first encoder that accepts them, and push_block appends the block while keeping the
// lane total and null flag that chunks_finish passes to the Directory. Blocks must be pushed in
// lane order, and finishing consumes the list. Dictionary code columns are cut into blocks and
// take the same path.
MaskIn mask_in(const uint8_t* mask) { return mask ? MaskIn(mask, MASK_BYTES) : NO_MASK; }

void push_block(ChunkList& list, CellRef block) {
    // Lanes and attributes are read before the move below, which leaves the ref without its cell.
    list.total += block->lanes;
    if (block->attrs & attrs::HAS_NULLS) list.has_nulls = true;
    list.chunks.push_back(std::move(block));
}

}  // namespace

void chunks_push_f64(ChunkList& list, std::span<const double> values, const uint8_t* mask) {
    CellRef c = try_constant_float_block(values, mask_in(mask));
    push_block(list, c ? std::move(c) : plain_float_block(values, mask_in(mask)));
}

CellRef int_chain_block(std::span<const int64_t> values, std::span<const uint8_t> mask) {
    if (CellRef c = try_constant_int_block(values, mask)) return c;
    if (CellRef c = try_sequence_int_block(values, mask)) return c;
    return plain_int_block(values, mask);
}

void chunks_push_i64(ChunkList& list, std::span<const int64_t> values, const uint8_t* mask) {
    push_block(list, int_chain_block(values, mask_in(mask)));
}

namespace {

// A text block as the first encoding that takes it: constant, Sym8, else
// the views `views()` builds.
template <class Views>
void push_str_block(ChunkList& list, std::span<const std::string_view> values, MaskIn mask, Views&& views) {
    // The views builder is passed as a callable so that it runs only after both cheaper forms have
    // declined the values.
    CellRef c = try_constant_str_block(values, mask);
    if (!c) c = try_sym8_block(values, mask);
    push_block(list, c ? std::move(c) : views());
}

}  // namespace

void chunks_push_str(ChunkList& list, std::span<const std::string_view> values, const uint8_t* mask) {
    push_str_block(list, values, mask_in(mask), [&] { return views_block(values, mask_in(mask)); });
}

void chunks_push_str_counted(ChunkList& list, std::span<const std::string_view> values, uint64_t long_bytes) {
    push_str_block(list, values, NO_MASK, [&] { return views_block_sized(values, NO_MASK, long_bytes); });
}

void chunks_push_bool(ChunkList& list, std::span<const uint8_t> values, const uint8_t* mask) {
    CellRef c = try_constant_bool_block(values, mask_in(mask));
    push_block(list, c ? std::move(c) : boolbits_block(values, mask_in(mask)));
}

void chunks_push_bool_block_mask(ChunkList& list, std::span<const uint8_t> values, const Cell* block) {
    alignas(64) uint8_t mask[MASK_BYTES];
    const uint8_t* m = block_mask(block);
    if (m) std::memcpy(mask, m, MASK_BYTES);
    chunks_push_bool(list, values, m ? mask : nullptr);
}

void chunks_push_cell(ChunkList& list, CellRef block) { push_block(list, std::move(block)); }

CellRef chunks_finish(ChunkList&& list) {
    if (list.chunks.empty()) return cell_new_ref(list.kind, Encoding::Plain, 0);
    // A single block skips the Directory and keeps its own kind; list.kind is used only for the
    // empty column and the Directory, so pushed blocks must already carry the right kind.
    if (list.chunks.size() == 1) return std::move(list.chunks[0]);
    return directory_cell(list.kind, std::move(list.chunks), list.total, list.has_nulls);
}

CellRef codes_block(std::span<const uint32_t> codes, std::span<const uint8_t> validity, const CellRef& dict) {
    DV_ASSERT_EQ(codes.size(), validity.size());
    alignas(64) uint8_t mask[MASK_BYTES];
    // Starting from zero leaves the bits past the last code marked invalid in a short block.
    std::memset(mask, 0, sizeof mask);
    bool any_null = false;
    for (size_t i = 0; i < validity.size(); ++i) {
        // Lane 10, for example, sets bit 2 of byte 1.
        if (validity[i] & 1)
            mask[i >> 3] |= uint8_t(1u << (i & 7));
        else
            any_null = true;
    }
    CellRef block = global_dict_cell(codes, any_null ? MaskIn(mask, MASK_BYTES) : NO_MASK, dict->lanes);
    Cell* m = block.mut();
    // The block stores the dictionary as a bare address, so it needs a reference of its own;
    // without the retain the dictionary could be freed while the block still points to it.
    cell_retain(dict.get());
    m->child = reinterpret_cast<uint64_t>(dict.get());
    return block;
}

CellRef codes_to_column(std::span<const uint32_t> codes, std::span<const uint8_t> validity, const CellRef& dict) {
    DV_ASSERT_MSG(codes.size() == validity.size(), "codes.len() == validity.len()");
    ChunkList list(Kind::Str);
    // With 2048 lanes a block, 5000 codes give blocks of 2048, 2048 and 904, each holding its own
    // reference to the dictionary. No codes means no pass, and the finish call returns an empty
    // Str column.
    for (size_t at = 0; at < codes.size(); at += BLOCK_LANES) {
        size_t n = std::min<size_t>(BLOCK_LANES, codes.size() - at);
        chunks_push_cell(list, codes_block(codes.subspan(at, n), validity.subspan(at, n), dict));
    }
    return chunks_finish(std::move(list));
}

}  // namespace dravik
