// Decoding of dictionary extents with every check of their layout.
#include "io/native/dict_extent.h"

#include <cstring>
#include <string>

#include "blocks/layout.h"
#include "builder/builder.h"
#include "exec/parallel.h"
#include "fsst/fsst.h"
#include "io/native/fileio.h"

namespace dravik {

namespace {
// Converts between the two stored forms of a string dictionary and the Str cell it is read as.
// decode_dict_extent chooses the decoder by tag: record pieces are parsed and joined, while a blob
// is expanded entry by entry into a string builder. encode_fsst_dictionary writes the same blob
// that decode_fsst_dictionary reads: two 32-bit counts, the symbol table, one 32-bit end per
// entry, then the code area. The two must change together, since the blob carries no version of
// its own.
EngineError malformed() { return EngineError::format("malformed fsst dictionary blob"); }
}  // namespace

Result<CellRef> decode_dict_records(const ColumnImage& image, const SideExtent& extent) {
    if (extent.pieces.empty()) return fail(EngineError::format("empty dictionary metablock"));
    // A copy, so that the records parse as Str while the caller's image keeps its own kind.
    ColumnImage img = image;
    img.kind = Kind::Str;
    std::vector<CellRef> cells;
    uint64_t total = 0;
    bool has_nulls = false;
    for (const ExtentPiece& p : extent.pieces) {
        ParsedRecord pr = DV_TRY(parse_record_header(img, p.offset, true));
        if (pr.cell->lanes != p.length) return fail(EngineError::format("dict record lane count disagrees with manifest"));
        DV_TRY_VOID(attach_global_dict(pr.cell.get(), nullptr));
        // Several pieces become the blocks of one directory cell, so none of them may pass
        // BLOCK_LANES. A longer record is taken only when it stands alone and is Constant.
        if (pr.cell->lanes > BLOCK_LANES &&
            (extent.pieces.size() > 1 || pr.cell->enc() != Encoding::Constant))
            return fail(EngineError::format("record of " + std::to_string(pr.cell->lanes) +
                                            " lanes cannot stand in a column as a block"));
        total += pr.cell->lanes;  // each piece at most 2^48 lanes, far below overflow
        has_nulls |= pr.cell->has(attrs::HAS_NULLS);
        cells.push_back(std::move(pr.cell));
    }
    // A lone record is the column itself; only two or more need a directory over them.
    if (cells.size() == 1) return std::move(cells[0]);
    return directory_cell(Kind::Str, std::move(cells), total, has_nulls);
}

Result<CellRef> decode_fsst_dictionary(std::span<const uint8_t> file, const SideExtent& extent) {
    if (extent.pieces.empty()) return fail(EngineError::format("empty dictionary metablock"));
    const ExtentPiece& p = extent.pieces[0];
    // Subtracting instead of adding keeps a huge offset from wrapping: offset 2^64 - 8 with length
    // 16 would sum to 8 and seem to fit.
    if (p.offset > file.size() || p.length > file.size() - p.offset)
        return fail(EngineError::format("fsst dict extent past end"));
    const uint8_t* blob = file.data() + p.offset;
    const uint64_t len = p.length;
    if (len < 8) return fail(malformed());
    uint64_t n = load_le<uint32_t>(blob);
    uint64_t t = load_le<uint32_t>(blob + 4);
    if (len - 8 < t) return fail(malformed());
    auto table = fsst_table_parse(blob + 8, size_t(t));
    if (!table) return fail(malformed());
    // Leaves room for n four-byte ends, so area_len below cannot wrap. With len 100 and t 52, 40
    // bytes remain: 10 entries fit and 11 are refused.
    if ((len - 8 - t) / 4 < n) return fail(malformed());
    const uint8_t* ends = blob + 8 + t;
    const uint8_t* area = ends + 4 * n;
    const uint64_t area_len = len - 8 - t - 4 * n;
    StrBuilder b = str_builder_new();
    std::vector<uint8_t> bytes;
    uint64_t start = 0;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t end = load_le<uint32_t>(ends + 4 * i);
        // Ends never decrease, and equal ends give an empty entry: 3, 3, 7 cut the area into
        // [0,3), [3,3) and [3,7).
        if (end < start || end > area_len) return fail(malformed());
        bytes.clear();
        if (!fsst_decode(*table, area + start, size_t(end - start), bytes)) return fail(malformed());
        if (!is_valid_utf8(bytes)) return fail(malformed());
        str_builder_push(b, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        start = end;
    }
    return str_builder_finish(std::move(b));
}

Result<CellRef> decode_dict_extent(const ColumnImage& image, const SideExtent& extent) {
    if (extent.tag == uint16_t(ExtentTag::DictFsst)) return decode_fsst_dictionary({image.data, size_t(image.len)}, extent);
    return decode_dict_records(image, extent);
}

std::optional<std::vector<uint8_t>> encode_fsst_dictionary(std::span<const std::string_view> entries,
                                                           uint64_t threads) {
    // The table learnt from the sample training takes; then each run of
    // entries' code streams, back to back in entry order as one walk makes them.
    const FsstTable table = fsst_learn(entries);
    // Entries per unit of work: 20000 entries give runs starting at 0, 8192 and 16384, the last
    // holding 3616.
    constexpr uint64_t RUN = 8192;
    std::vector<uint64_t> starts;
    for (uint64_t at = 0; at < entries.size(); at += RUN) starts.push_back(at);
    struct Coded {
        std::vector<uint8_t> codes;
        std::vector<uint64_t> ends;  // within the run's codes
    };
    std::vector<Coded> runs = scoped_map(std::move(starts), threads, [&](uint64_t at) {
        Coded c;
        const uint64_t end = std::min<uint64_t>(entries.size(), at + RUN);
        c.ends.reserve(end - at);
        for (uint64_t i = at; i < end; ++i) {
            fsst_encode(table, entries[i], c.codes);
            c.ends.push_back(c.codes.size());
        }
        return c;
    });
    uint64_t area = 0;
    for (const Coded& c : runs) area += c.codes.size();
    // Ends are stored in 32 bits, so this test must come before the casts below, which would
    // otherwise cut them short.
    if (area > UINT32_MAX) return std::nullopt;
    std::vector<uint8_t> bytes = fsst_table_write(table);
    std::vector<uint8_t> out;
    out.reserve(8 + bytes.size() + 4 * entries.size() + area);
    put_u32(out, uint32_t(entries.size()));
    put_u32(out, uint32_t(bytes.size()));
    put_bytes(out, bytes.data(), bytes.size());
    // Code bytes of the runs before this one, turning ends within a run into ends within the area:
    // after a first run of 100 bytes, an end of 7 in the second is written as 107.
    uint64_t base = 0;
    for (const Coded& c : runs) {
        for (uint64_t e : c.ends) put_u32(out, uint32_t(base + e));
        base += c.codes.size();
    }
    for (const Coded& c : runs) put_bytes(out, c.codes.data(), c.codes.size());
    return out;
}

}  // namespace dravik
