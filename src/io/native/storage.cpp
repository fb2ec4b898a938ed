// Re-encoding of blocks for storage and the record-list writers.
#include "io/native/storage.h"

#include <string>
#include <string_view>
#include <algorithm>
#include <optional>

#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/parallel.h"
#include "io/native/fileio.h"
#include "io/native/record.h"
#include "strviews/strviews.h"

namespace dravik {

namespace {

// An absent mask becomes NO_MASK. Otherwise the mask's bytes are passed by pointer and length, so
// each caller keeps its optional in a local until the encoder has returned.
MaskIn mask_in(const std::optional<BlockMask>& m) { return m ? MaskIn(m->data(), m->size()) : NO_MASK; }

// Constant, else Sym8, else Dict, else Views: the chain for string blocks
// that arrive as views or global-dictionary codes. Scratch tables (spill
// runs, read back once) take views at once.
CellRef str_chain(std::span<const std::string_view> strings, MaskIn mask) {
    if (scratch_writes_active()) return views_block(strings, mask);
    // The first encoder to return a cell wins, with no comparison of sizes as in store_sym8.
    // views_block has no such test after it, so its result ends the chain.
    if (CellRef c = try_constant_str_block(strings, mask)) return c;
    if (CellRef c = try_sym8_block(strings, mask)) return c;
    if (CellRef c = try_dict_str_block(strings, mask)) return c;
    return views_block(strings, mask);
}

// Decodes the block to 64-bit lanes and lets encode_block choose again. Its result is taken
// without measuring it against the old block.
CellRef store_plain_int(const Cell* block) {
    Lanes<int64_t> l = vector_into_int(block);
    auto mask = validity_to_mask(l.validity);
    CellRef c = encode_block(l.values, mask_in(mask));
    Kind k = block->kind_enum();
    // encode_block is not told the kind, so a block of another integer-laned kind gets its own
    // kind put back here.
    if (k != Kind::Int) c = set_cell_kind(std::move(c), k);
    return c;
}

// Replaces a Dict block only when its valid lanes all carry one code. Codes 3, 3, null, 3 become a
// constant block, while 3, 3, 5 give up at the third lane and the block is stored unchanged.
CellRef store_dict_str(const Cell* block) {
    const Cell* dict = block->child_cell();
    const uint32_t cw = dict_code_width(dict->lanes);
    const uint8_t* mask = block_mask(block);
    const uint64_t n = block->lanes;
    bool any = false;
    uint32_t code = 0;
    for (uint64_t i = 0; i < n; ++i) {
        // The code under a null lane is not a value, so it must not count as a second code.
        if (mask && !mask_lane(mask, i)) continue;
        uint32_t ci = load_code(block->payload, cw, i);
        if (any && ci != code) return {};
        any = true;
        code = ci;
    }
    if (!any) return {};
    Lanes<std::string> entries = vector_into_str(dict);
    // The shared code must name a valid entry of the dictionary. If it is out of range or names a
    // null entry, the block is left as it is.
    if (code >= entries.values.size() || !entries.validity[code]) return {};
    // Null lanes get the string too, and the mask alone marks them null. The views point into
    // `entries`, which has to outlive the call below.
    std::vector<std::string_view> strings(n, entries.values[code]);
    return try_constant_str_block(strings, mask ? MaskIn(mask, MASK_BYTES) : NO_MASK);
}

// Sym8 blocks: the unchanged block, Sym8For, Dict and Constant compete by
// record image size; ties go to the earlier of them.
CellRef store_sym8(const Cell* block) {
    const uint64_t n = block->lanes;
    const uint8_t* raw_mask = block_mask(block);
    // One 8-byte symbol per lane, null lanes included, so whatever reads the keys also needs the
    // mask.
    std::vector<uint64_t> keys(n);
    for (uint64_t i = 0; i < n; ++i) keys[i] = load_le<uint64_t>(block->payload + 8 * i);
    MaskIn block_mask_in = raw_mask ? MaskIn(raw_mask, MASK_BYTES) : NO_MASK;
    // The unchanged block sets the size to beat. If no candidate is strictly smaller, `best` stays
    // empty, which tells the caller to store the block itself.
    uint64_t best_size = record_image_size(block);
    CellRef best;
    auto offer = [&](CellRef c) {
        if (!c) return;
        uint64_t s = record_image_size(c.get());
        if (s < best_size) best_size = s, best = std::move(c);
    };
    offer(sym8for_block(keys, block_mask_in));

    // The upper bound keeps codes within 16 bits and the table below at most half full, so a probe
    // always reaches a free slot or its own key.
    DV_ASSERT_MSG(n >= 1 && n <= BLOCK_LANES, "!codes.is_empty() && codes.len() <= BLOCK_LANES");
    uint64_t valid = 0;
    for (uint64_t i = 0; i < n; ++i) valid += !raw_mask || mask_lane(raw_mask, i);
    // When no lane is null the mask is dropped, and the Dict and Constant candidates are built
    // without one.
    MaskIn mask = valid < n ? block_mask_in : NO_MASK;

    std::vector<uint64_t> distinct;
    // Null lanes keep code 0, which is in range because `distinct` ends up with at least one
    // entry.
    std::vector<uint16_t> codes(n, 0);
    {
        // Codes in first-seen order from an open-addressing table of twice
        // the block's lanes, kept per thread; a slot is in use when its stamp
        // is this call's.
        thread_local std::vector<uint64_t> slot_key(2 * BLOCK_LANES);
        thread_local std::vector<uint16_t> slot_code(2 * BLOCK_LANES);
        thread_local std::vector<uint32_t> slot_stamp(2 * BLOCK_LANES, 0);
        thread_local uint32_t stamp = 0;
        // Raising the stamp empties the table without touching its slots. When the counter wraps
        // to 0, old stamps could match again, so they are cleared and counting restarts at 1,
        // leaving 0 for slots not in use.
        if (++stamp == 0) {
            std::fill(slot_stamp.begin(), slot_stamp.end(), 0);
            stamp = 1;
        }
        constexpr uint64_t mask_bits = 2 * BLOCK_LANES - 1;
        for (uint64_t i = 0; i < n; ++i) {
            if (raw_mask && !mask_lane(raw_mask, i)) continue;
            // The shift leaves the top 12 bits of the product, a slot from 0 to 4095, which fits 2
            // * 2048 slots. A change of BLOCK_LANES needs a matching shift.
            uint64_t at = (keys[i] * 0x9E3779B97F4A7C15ull) >> 52;
            while (slot_stamp[at] == stamp && slot_key[at] != keys[i]) at = (at + 1) & mask_bits;
            // The probe stops at a free slot or at the same key, and only a free slot makes a new
            // entry. Keys A, B, A get codes 0, 1, 0.
            if (slot_stamp[at] != stamp) {
                slot_stamp[at] = stamp;
                slot_key[at] = keys[i];
                slot_code[at] = uint16_t(distinct.size());
                distinct.push_back(keys[i]);
            }
            codes[i] = slot_code[at];
        }
    }
    // A block of nulls has no keys. One placeholder entry keeps the zero codes inside the
    // dictionary.
    if (distinct.empty()) distinct.push_back(0);
    std::vector<uint8_t> code_bytes;
    // 256 entries use codes 0 to 255 and fit one byte, while 257 need two. Readers such as
    // store_dict_str derive the width from the dictionary's lane count through dict_code_width, so
    // this limit must agree with it.
    if (distinct.size() <= 256) {
        code_bytes.resize(n);
        for (uint64_t i = 0; i < n; ++i) code_bytes[i] = uint8_t(codes[i]);
    } else {
        code_bytes.resize(2 * n);
        for (uint64_t i = 0; i < n; ++i) store_le<uint16_t>(code_bytes.data() + 2 * i, codes[i]);
    }
    CellRef dict = cell_with_payload(Kind::Str, Encoding::Dict, n, code_bytes.data(), code_bytes.size(), mask);
    // The zone map comes from the keys, since codes numbered in first-seen order say nothing about
    // how the strings sort.
    fill_zonemap_u64(dict.get(), keys.data(), n, mask);
    // into_raw hands the dictionary's reference over to the child field. It must be set before the
    // offer, because the measured record image includes the dictionary.
    dict->child = reinterpret_cast<uint64_t>(sym8_cell_from_u64(distinct, NO_MASK).into_raw());
    offer(std::move(dict));

    // The test on `valid` keeps out the block of nulls, whose single entry is the placeholder and
    // not a string.
    if (valid > 0 && distinct.size() == 1) {
        char b[8];
        uint32_t len = unpack_sym8(distinct[0], b);
        std::vector<std::string_view> strings(n, std::string_view(b, len));
        offer(try_constant_str_block(strings, mask));
    }
    return best;
}

// Collects the strings as views into `v`, which stays alive until str_chain returns. Null lanes
// keep an empty view and are told apart by the mask.
CellRef store_views(const Cell* block) {
    StrViews v = build_str_views(CellRef::retain(const_cast<Cell*>(block)));
    const uint64_t n = v.size();
    std::vector<std::string_view> strings(n);
    std::vector<uint8_t> validity(n);
    for (uint64_t i = 0; i < n; ++i) {
        validity[i] = v.validity[i] & 1;
        if (validity[i]) strings[i] = v.views[i].bytes();
    }
    auto mask = validity_to_mask(validity);
    return str_chain(strings, mask_in(mask));
}

// Decodes the codes into strings of its own, so the stored block no longer depends on the column's
// dictionary, which would have to be attached again after reading.
CellRef store_global_dict(const Cell* block) {
    Lanes<std::string> l = vector_into_str(block);
    std::vector<std::string_view> strings(l.values.begin(), l.values.end());
    auto mask = validity_to_mask(l.validity);
    return str_chain(strings, mask_in(mask));
}

bool needs_rebuild(const Cell* column) {
    if (column->enc() != Encoding::Directory) return false;
    auto kids = column->children();
    // The last block may be short: 2048, 2048, 700 passes, while 2048, 700, 2048 needs a rebuild.
    // Writing the bound as i + 1 also keeps an empty directory from underflowing.
    for (size_t i = 0; i + 1 < kids.size(); ++i)
        if (kids[i]->lanes != BLOCK_LANES) return true;
    return false;
}

// Each block of the column as it is stored, in order; a directory with a
// short block inside is rebuilt into `rebuilt` first, unless `keep_blocks`.
template <class Each>
void for_each_stored_cell(const Cell* column, CellRef& rebuilt, Each&& each, bool keep_blocks = false) {
    // The caller owns `rebuilt` because `each` may keep the block pointers after this function
    // returns, as write_column_record_segments does.
    if (!keep_blocks && needs_rebuild(column)) {
        const Cell* one[] = {column};
        rebuilt = rebuild_vector(column->kind_enum(), one);
        column = rebuilt.get();
    }
    if (column->enc() == Encoding::Directory) {
        for (const Cell* b : column->children()) each(b);
    } else if (column->lanes > 0) {
        // A column of no lanes that is not a directory gives no call, hence no record.
        each(column);
    }
}

}  // namespace

// Dispatches on encoding and then kind. Pairs without a storage encoder return the empty handle
// and are stored as they are.
CellRef encode_cell_for_storage(const Cell* block) {
    Kind k = kind_from_byte(block->kind);
    Encoding e = encoding_from_byte(block->encoding);
    switch (e) {
        case Encoding::Plain:
            if (is_int_laned(k)) return store_plain_int(block);
            return {};
        case Encoding::Dict:
            if (k == Kind::Str) return store_dict_str(block);
            return {};
        case Encoding::Sym8:
            if (k == Kind::Str) return store_sym8(block);
            return {};
        case Encoding::Views:
            if (k == Kind::Str) return store_views(block);
            return {};
        case Encoding::GlobalDict:
            if (k == Kind::Str) return store_global_dict(block);
            return {};
        default:
            return {};
    }
}

RecordRef write_block_record_at(const Cell* block, std::vector<uint8_t>& buf, uint64_t base, uint64_t start) {
    CellRef replacement = encode_cell_for_storage(block);
    const Cell* stored = replacement ? replacement.get() : block;
    // The offset is taken before serialize_record grows the buffer. With base 16, start 100 and
    // 600 bytes in buf, the record is at 516.
    RecordRef r{base + (buf.size() - start), stored->lanes};
    serialize_record(stored, buf);
    return r;
}

std::vector<RecordRef> write_column_records_at(const Cell* column, std::vector<uint8_t>& buf, uint64_t base) {
    std::vector<RecordRef> out;
    const uint64_t start = buf.size();
    CellRef rebuilt;
    for_each_stored_cell(column, rebuilt,
                         [&](const Cell* c) { out.push_back(write_block_record_at(c, buf, base, start)); });
    return out;
}

std::vector<RecordSegment> write_column_record_segments(const Cell* column, uint64_t base, uint64_t threads,
                                                        bool keep_blocks) {
    // `blocks` may point into the rebuilt column, so this handle must live until the lanes have
    // finished.
    CellRef rebuilt;
    std::vector<const Cell*> blocks;
    for_each_stored_cell(column, rebuilt, [&](const Cell* c) { blocks.push_back(c); }, keep_blocks);
    std::vector<uint64_t> firsts;
    // 70 blocks give segments starting at 0, 32 and 64, the last holding 6 blocks.
    for (uint64_t b = 0; b < blocks.size(); b += RECORD_SEGMENT_BLOCKS) firsts.push_back(b);
    const bool scratch = scratch_writes_active();
    std::vector<RecordSegment> out = scoped_map(std::move(firsts), threads, [&](uint64_t first) {
        std::optional<ScratchWriteScope> scope;
        // The scratch state is read on the calling thread and set up again around each segment, so
        // that str_chain makes the same choice on a pool lane.
        if (scratch) scope.emplace();
        RecordSegment s;
        const uint64_t last = std::min<uint64_t>(blocks.size(), first + RECORD_SEGMENT_BLOCKS);
        for (uint64_t b = first; b < last; ++b) s.records.push_back(write_block_record_at(blocks[b], s.bytes, 0, 0));
        return s;
    });
    // Each segment's offsets start at its own first byte.
    uint64_t at = base;
    // A segment's place depends on the sizes of those before it, so offsets are shifted only once
    // all are encoded. With base 16 and a first segment of 5000 bytes, the second begins at 5016.
    // The segments must be in block order here.
    for (RecordSegment& s : out) {
        for (RecordRef& r : s.records) r.offset += at;
        at += s.bytes.size();
    }
    return out;
}

std::vector<RecordRef> write_column_records(const Cell* column, std::vector<uint8_t>& buf) {
    // Taking the current length as base makes each offset a position in buf itself.
    return write_column_records_at(column, buf, buf.size());
}

// Decodes each vector to lanes and feeds them in order to a single builder, so short blocks merge
// across vector borders.
CellRef rebuild_vector(Kind kind, std::span<const Cell* const> vectors) {
    switch (kind) {
        case Kind::Bool: {
            BoolBuilder b = bool_builder_new();
            for (const Cell* v : vectors) {
                Lanes<uint8_t> l = vector_into_bool(v);
                bool_builder_extend(b, l.values, l.validity);
            }
            return bool_builder_finish(std::move(b));
        }
        case Kind::Float: {
            FloatBuilder b = float_builder_new();
            for (const Cell* v : vectors) {
                Lanes<double> l = vector_into_float(v);
                float_builder_extend(b, l.values, l.validity);
            }
            return float_builder_finish(std::move(b));
        }
        case Kind::Str: {
            StrBuilder b = str_builder_new();
            for (const Cell* v : vectors) {
                Lanes<std::string> l = vector_into_str(v);
                for (size_t i = 0; i < l.values.size(); ++i)
                    l.validity[i] ? str_builder_push(b, l.values[i]) : str_builder_push_null(b);
            }
            return str_builder_finish(std::move(b));
        }
        case Kind::Table:
            stop_unreachable("table columns are stored column by column");
        default: {
            // The remaining kinds share integer lanes, and the builder is given the kind so that
            // the result keeps it.
            IntBuilder b = int_builder_new(kind);
            for (const Cell* v : vectors) {
                Lanes<int64_t> l = vector_into_int(v);
                int_builder_extend(b, l.values, l.validity);
            }
            return int_builder_finish(std::move(b));
        }
    }
}

}  // namespace dravik
