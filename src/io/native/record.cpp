// Record images: the header checks of the format, then the payload checks that
// make a parsed cell safe for every decoder (exact payload sizes, code widths,
// run totals, dictionary codes, view ranges, zone maps). All refusals are
// Format errors; cells made so far are released by their handles.
#include "io/native/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "io/native/fileio.h"
#include "io/native/text_check.h"

namespace dravik {

namespace {

constexpr uint8_t COLUMN_MAGIC[8] = {'d', 'v', 'k', 'c', 'o', 'l', 0, 0};
// The 2^48 cap also bounds arithmetic: a 64-bit step times the lane count stays below 2^111, so
// the Sequence check cannot overflow its __int128.
constexpr uint64_t BIG_RECORD_LANES = uint64_t(1) << 48;

EngineError bad(std::string msg) { return EngineError::format(std::move(msg)); }

// The header words as stored, before any check. The meaning of child depends on the encoding: the
// value of a Constant (its byte length for Str), the start of a Sequence, the heap length of
// Views, and zero for Dict and GlobalDict.
struct Header {
    uint8_t kind, enc, attrs;
    uint64_t lanes, payload_len, child, step, min, max;
};

// Does no bounds check, so the caller must have made sure that a whole record header lies at p.
// The fixed offsets must match the order in which serialize_record writes the fields.
Header read_header(const uint8_t* p) {
    Header h;
    h.kind = p[0];
    h.enc = p[1];
    h.attrs = p[2];
    h.lanes = load_le<uint64_t>(p + 8);
    h.payload_len = load_le<uint64_t>(p + 16);
    h.child = load_le<uint64_t>(p + 24);
    h.step = load_le<uint64_t>(p + 32);
    h.min = load_le<uint64_t>(p + 40);
    h.max = load_le<uint64_t>(p + 48);
    return h;
}

// Has no default case, so every encoding is listed with its kinds. Directory fits no kind here
// because it exists only as a cell built over several records, never as a record.
bool kind_has_encoding(Kind k, Encoding e) {
    switch (e) {
        case Encoding::Plain: return is_int_laned(k) || k == Kind::Float;
        case Encoding::Constant: return true;
        case Encoding::Sequence:
        case Encoding::For:
        case Encoding::Delta:
        case Encoding::Rle: return is_int_laned(k);
        case Encoding::BoolBits: return k == Kind::Bool;
        case Encoding::Dict: return is_int_laned(k) || k == Kind::Str;
        case Encoding::Sym8:
        case Encoding::Views:
        case Encoding::GlobalDict:
        case Encoding::Sym8For: return k == Kind::Str;
        case Encoding::Directory: return false;
    }
    return false;
}

// Where a zone map may be recorded: int-laned blocks of every value encoding,
// Float Plain and Constant, Str symbols, packable constants and Dicts made
// from symbols. Never on Bool, Views or GlobalDict.
bool kind_may_have_zonemap(Kind k, Encoding e) {
    if (is_int_laned(k))
        return e == Encoding::Plain || e == Encoding::Constant || e == Encoding::Sequence || e == Encoding::For ||
               e == Encoding::Delta || e == Encoding::Rle || e == Encoding::Dict;
    if (k == Kind::Float) return e == Encoding::Plain || e == Encoding::Constant;
    if (k == Kind::Str)
        return e == Encoding::Sym8 || e == Encoding::Sym8For || e == Encoding::Constant || e == Encoding::Dict;
    return false;
}

bool is_nan_bits(uint64_t bits) { return std::isnan(std::bit_cast<double>(bits)); }

std::string payload_size_error(Encoding e) {
    return std::string()+to_text(encoding_name(e)) + " payload size disagrees with its lane count";
}

// Must run after check_payload, because it relies on the Sequence end having been proved to fit
// and on a Str Constant's payload really holding child bytes. A record without the zone map flag
// passes with its min and max words unexamined.
Result<void> check_zonemap(const Header& h, Kind k, Encoding e, const uint8_t* payload) {
    if (!(h.attrs & attrs::HAS_ZONEMAP)) return {};
    if (!kind_may_have_zonemap(k, e))
        return fail(bad(std::string("zone map on a ") + to_text(kind_name(k)) + " " + to_text(encoding_name(e)) + " record"));
    // Each kind compares the same 64-bit words in its own order: Float as doubles, Str symbols
    // unsigned, the rest signed. The word of all one bits is -1 for an integer but the largest
    // value as a symbol.
    if (k == Kind::Float) {
        // NaN needs its own test, since every ordered comparison with NaN is false and the
        // minimum-above-maximum test would let it through.
        if (is_nan_bits(h.min) || is_nan_bits(h.max)) return fail(bad("zone map holds NaN"));
        if (std::bit_cast<double>(h.min) > std::bit_cast<double>(h.max))
            return fail(bad("zone map minimum exceeds its maximum"));
    } else if (k == Kind::Str) {
        if (h.min > h.max) return fail(bad("zone map minimum exceeds its maximum"));
    } else if (int64_t(h.min) > int64_t(h.max)) {
        return fail(bad("zone map minimum exceeds its maximum"));
    }
    if (e == Encoding::Constant) {
        uint64_t value = h.child;
        if (k == Kind::Str) {
            auto sym = pack_sym8({reinterpret_cast<const char*>(payload), size_t(h.child)});
            if (!sym) return fail(bad("Constant zone map disagrees with its value"));
            value = *sym;
        }
        // The bounds are compared as raw bits, so for Float a zone map of -0.0 does not match a
        // constant of 0.0.
        if (h.min != value || h.max != value) return fail(bad("Constant zone map disagrees with its value"));
    }
    if (e == Encoding::Sequence) {
        int64_t start = int64_t(h.child);
        int64_t end = int64_t(h.child + h.step * (h.lanes - 1));  // range checked before
        // A Sequence moves in one direction, so its first and last values are its extremes. Start
        // 10, step -3 and 4 lanes end at 1, so the zone map must be exactly 1 to 10.
        if (int64_t(h.min) != std::min(start, end) || int64_t(h.max) != std::max(start, end))
            return fail(bad("Sequence zone map disagrees with its values"));
    }
    return {};
}

// The exact payload size of every encoding whose size the header alone fixes,
// and the payload contents the decoders rely on. Dict and GlobalDict codes are
// checked once their dictionary is known.
Result<void> check_payload(const Header& h, Kind k, Encoding e, const uint8_t* payload) {
    const uint64_t L = h.lanes;
    const uint64_t P = h.payload_len;
    const bool nulls = h.attrs & attrs::HAS_NULLS;
    const uint64_t mask = nulls ? MASK_BYTES : 0;
    const uint64_t body = P - mask;  // P >= 256 when nulls (checked before)
    auto exact = [&](uint64_t want) -> Result<void> {
        if (body != want) return fail(bad(payload_size_error(e)));
        return {};
    };
    switch (e) {
        case Encoding::Plain:
        case Encoding::Sym8: return exact(8 * L);
        case Encoding::Constant: return exact(k == Kind::Str ? h.child : 0);
        case Encoding::Sequence: {
            // The values run in one direction, so if the first and last fit in int64 all between
            // them do too. The sum is taken in 128 bits because it can leave the int64 range
            // before it is tested.
            __int128 end = __int128(int64_t(h.child)) + __int128(int64_t(h.step)) * __int128(L - 1);
            if (end < INT64_MIN || end > INT64_MAX) return fail(bad("Sequence values overflow"));
            return exact(0);
        }
        case Encoding::BoolBits: return exact(MASK_BYTES);
        case Encoding::For: {
            // The fixed header must be present before the width byte is read, and the width must
            // be bounded before it goes into packed_len.
            if (body < FOR_HEADER) return fail(bad(payload_size_error(e)));
            uint32_t w = payload[8];
            if (w > 64) return fail(bad("For bit width out of range"));
            return exact(FOR_HEADER + packed_len(L, w));
        }
        case Encoding::Delta: {
            if (body < DELTA_HEADER) return fail(bad(payload_size_error(e)));
            uint32_t w = payload[16];
            if (w > 64) return fail(bad("Delta bit width out of range"));
            // Delta packs one difference fewer than there are lanes: 5 lanes need 4. The
            // subtraction cannot wrap because a record of zero lanes was refused earlier.
            return exact(DELTA_HEADER + packed_len(L - 1, w));
        }
        case Encoding::Rle: {
            if (body < RLE_HEADER) return fail(bad(payload_size_error(e)));
            uint64_t r = load_le<uint32_t>(payload);
            // The run count comes from the payload itself, so the size has to match it before the
            // loop reads any run length.
            DV_TRY_VOID(exact(RLE_HEADER + RLE_RUN_BYTES * r));
            uint64_t sum = 0;
            for (uint64_t j = 0; j < r; ++j) {
                uint64_t len = load_le<uint64_t>(payload + RLE_HEADER + RLE_RUN_BYTES * j + 8);
                // Comparing with the lanes still left, rather than adding first, keeps a huge
                // length from wrapping the sum. With 10 lanes and a first run of 4, a second run
                // of 7 is refused because only 6 are left.
                if (len > L - sum) return fail(bad("Rle runs do not sum to the record lane count"));
                sum += len;
            }
            if (sum != L) return fail(bad("Rle runs do not sum to the record lane count"));
            return {};
        }
        case Encoding::Views: {
            uint64_t heap = h.child;
            // The first test keeps the subtraction in the second from wrapping. Whatever follows
            // the view entries must be exactly the heap whose length the child word gives.
            if (body < VIEW_BYTES * L || body - VIEW_BYTES * L != heap) return fail(bad(payload_size_error(e)));
            for (uint64_t i = 0; i < L; ++i) {
                const uint8_t* v = payload + VIEW_BYTES * i;
                uint32_t len = load_le<uint32_t>(v);
                // Strings up to VIEW_INLINE bytes carry no heap offset to check.
                if (len <= VIEW_INLINE) continue;
                uint64_t off = load_le<uint64_t>(v + 8);
                // The offset is tested first so that heap - off cannot wrap. With a heap of 100
                // bytes, offset 90 and length 20 are refused because only 10 bytes remain.
                if (off > heap || len > heap - off) return fail(bad("Views string past the end of its heap"));
            }
            return {};
        }
        case Encoding::Sym8For: return {};  // checked with the header rules
        case Encoding::Dict:
        case Encoding::GlobalDict:
            // In memory the child of these cells is a pointer to the dictionary, which means
            // nothing in a file, so serialize_record stores zero and anything else is refused.
            if (h.child != 0) return fail(bad(std::string()+to_text(encoding_name(e)) + " record child word is not zero"));
            return {};
        case Encoding::Directory: break;
    }
    return {};
}

// Every code of a Dict or GlobalDict cell below the dictionary's entry count.
template <class T>
bool codes_below(const uint8_t* p, uint64_t n, uint64_t limit) {
    for (uint64_t i = 0; i < n; ++i)
        if (uint64_t(load_le<T>(p + sizeof(T) * i)) >= limit) return false;
    return true;
}
// Tests the codes of every lane, null lanes included, so a writer must store an in-range code
// under a null too. With an empty dictionary any code at all fails.
bool codes_in_range(const uint8_t* p, uint32_t width, uint64_t n, uint64_t limit) {
    switch (width) {
        case 1: return codes_below<uint8_t>(p, n, limit);
        case 2: return codes_below<uint16_t>(p, n, limit);
        default: return codes_below<uint32_t>(p, n, limit);
    }
}

// Runs once the dictionary record behind the codes has been parsed, since both the code width and
// the code limit follow from its lane count. An int-laned block takes a Plain dictionary, a Str
// block one of Sym8 or Views.
Result<void> check_dict(const Header& h, Kind k, const uint8_t* payload, const Cell* dict) {
    Encoding de = dict->enc();
    if (is_int_laned(k)) {
        if (de != Encoding::Plain || dict->lanes > 256)
            return fail(bad("Dict dictionary must be a Plain record of at most 256 lanes"));
    } else if (de != Encoding::Sym8 && de != Encoding::Views) {
        return fail(bad("Dict dictionary must be a Sym8 or Views record"));
    }
    // Entries are the block's distinct valid values: a null entry would read as
    // a valid lane on some routes and a null on others.
    if (dict->has(attrs::HAS_NULLS)) return fail(bad("Dict dictionary holds nulls"));
    uint32_t cw = dict_code_width(dict->lanes);
    uint64_t mask = (h.attrs & attrs::HAS_NULLS) ? MASK_BYTES : 0;
    // The codes are followed only by the optional mask: 100 lanes at width 2 take 200 bytes, plus
    // MASK_BYTES with nulls. This equality must hold before the codes are read.
    if (h.payload_len - mask != uint64_t(cw) * h.lanes) return fail(bad(payload_size_error(Encoding::Dict)));
    if (!codes_in_range(payload, cw, h.lanes, dict->lanes)) return fail(bad("Dict code past the end of its dictionary"));
    return {};
}

}  // namespace

// Accepts both known versions, while write_column_header stamps new files with
// COLUMN_FILE_VERSION. The six bytes after the version are not looked at.
Result<void> check_column_header(std::span<const uint8_t> bytes) {
    if (bytes.size() < COLUMN_HEADER_BYTES || std::memcmp(bytes.data(), COLUMN_MAGIC, 8) != 0)
        return fail(bad("bad column magic"));
    uint16_t version = load_le<uint16_t>(bytes.data() + 8);
    if (version != 1 && version != 2) return fail(bad("unsupported format version"));
    return {};
}

// Writes 8 magic bytes, a 2-byte version and 6 zero bytes, 16 in all, which leaves the first
// record on an 8-byte boundary.
void write_column_header(std::vector<uint8_t>& buf) {
    put_bytes(buf, COLUMN_MAGIC, 8);
    put_u16(buf, COLUMN_FILE_VERSION);
    for (int i = 0; i < 6; ++i) put_u8(buf, 0);
}

// Returns an open descriptor placed just after the header, which the caller then owns and must
// close. O_EXCL makes an existing file an error instead of overwriting it.
Result<int> create_column_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(EngineError::io_os(errno));
    std::vector<uint8_t> header;
    write_column_header(header);
    static_assert(COLUMN_HEADER_BYTES % 8 == 0, "records start 8-byte aligned");
    if (auto wrote = write_all_fd(fd, header); !wrote) {
        ::close(fd);
        return fail(std::move(wrote).error());
    }
    return fd;
}

uint64_t record_lane_limit(Encoding e) {
    // These three encodings describe long stretches without storing each lane, so a record of them
    // may exceed a block. For the others the block limit also keeps size products such as 8 *
    // lanes small.
    return e == Encoding::Constant || e == Encoding::Sequence || e == Encoding::Rle ? BIG_RECORD_LANES : BLOCK_LANES;
}

// Checks one record from the outside in (position, header words, payload, then text) and only then
// builds a cell, so a refused record leaves nothing half made. For a Dict it calls itself once for
// the dictionary record that follows. The returned next is the aligned offset after the record and
// its dictionary.
Result<ParsedRecord> parse_record_header(const ColumnImage& image, uint64_t offset, bool dict_allowed) {
    if (offset % 8 != 0) return fail(bad("misaligned record offset"));
    // The offset is tested first so that the subtraction cannot wrap for an offset past the end.
    if (offset > image.len || image.len - offset < RECORD_HEADER_BYTES)
        return fail(bad("record header past end of file"));
    const Header h = read_header(image.data + offset);
    Kind k = DV_TRY(column_kind_from_byte(h.kind));
    if (h.enc == uint8_t(Encoding::Directory)) return fail(bad("directory encoding is not a record encoding"));
    if (h.enc > 12) return fail(bad(std::string("unknown encoding code ") + to_text(h.enc)));
    Encoding e = Encoding(h.enc);
    // Only bits 0, 1 and 4 may be set in a stored record. Attrs of 0x15 are refused and reported
    // as 0x04.
    if (h.attrs & 0xec) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%#04x", unsigned(h.attrs & 0xec));
        return fail(bad(std::string("stray attr bits ") + hex));
    }
    // Refusing zero lanes here is what lets later checks compute lanes - 1 without wrapping.
    if (h.lanes == 0 || h.lanes > record_lane_limit(e))
        return fail(bad(std::string("record lane count ") + to_text(h.lanes) + " out of range"));
    const bool nulls = h.attrs & attrs::HAS_NULLS;
    // Without this bound, taking the mask trailer off the payload length would wrap around in the
    // later size checks.
    if (nulls && h.payload_len <= 255) return fail(bad("null-carrying record too short for a mask trailer"));
    if (k != image.kind)
        return fail(bad(std::string("record kind ") + to_text(kind_name(k)) + " does not match column kind " + to_text(kind_name(image.kind))));
    // The nested call passes false, so a dictionary cannot have a dictionary of its own and the
    // recursion stops after one level.
    if (e == Encoding::Dict && !dict_allowed) return fail(bad("dict child is itself a dict"));
    const uint64_t body_at = offset + RECORD_HEADER_BYTES;
    if (h.payload_len > image.len - body_at) return fail(bad("record payload past end of file"));
    uint64_t next = body_at + h.payload_len;
    // Rounds up to the next multiple of 8. A record at offset 16 with its 64-byte header and 13
    // payload bytes ends at 93, so the next one starts at 96. The result may lie past the end of
    // the image; the bounds test of the next parse catches that.
    next += (8 - next % 8) % 8;
    const uint8_t* payload = image.data + body_at;
    if (e == Encoding::Sym8For) {
        uint64_t fixed = nulls ? FOR_HEADER + MASK_BYTES : FOR_HEADER;
        if (h.payload_len < fixed) return fail(bad("Sym8For payload shorter than its fixed header"));
        uint32_t w = payload[8];
        if (w > 63) return fail(bad("Sym8For bit width out of range"));
        if (h.payload_len != fixed + packed_len(h.lanes, w))
            return fail(bad("Sym8For payload size disagrees with its lane count"));
    }
    if (!kind_has_encoding(k, e))
        return fail(bad(std::string()+to_text(encoding_name(e)) + " is not an encoding of kind " + to_text(kind_name(k))));
    // The mask trailer has a fixed size that covers one block only, so a longer Constant, Sequence
    // or Rle record cannot carry nulls.
    if (nulls && h.lanes > BLOCK_LANES)
        return fail(bad(std::string("null mask on a record of ") + to_text(h.lanes) + " lanes"));
    // The order matters: sizes first, then the zone map that relies on them, then the text check
    // that walks the payload.
    DV_TRY_VOID(check_payload(h, k, e, payload));
    DV_TRY_VOID(check_zonemap(h, k, e, payload));
    if (k == Kind::Str && !text_payload_valid(e, h.attrs, h.lanes, h.child, h.min, h.max, payload))
        return fail(bad(std::string("text of the ") + to_text(encoding_name(e)) + " record at offset " +
                        to_text(offset) + " of " +
                        (image.source.empty() ? std::string("the column image") : std::string(image.source)) +
                        " is not valid UTF-8"));
    // Only the width, kept in the low byte of step, and the size can be checked here. The
    // dictionary lies outside the record, so the codes wait for attach_global_dict.
    if (e == Encoding::GlobalDict) {
        uint32_t w = uint32_t(h.step & 0xFF);
        if (w != 1 && w != 2 && w != 4) return fail(bad(std::string("global dict code width ") + to_text(w) + " is not 1, 2 or 4"));
        uint64_t want = uint64_t(w) * h.lanes + (nulls ? MASK_BYTES : 0);
        if (h.payload_len != want)
            return fail(bad(std::string("global dict record holds ") + to_text(h.payload_len) + " payload bytes, " + to_text(want) + " expected for " + to_text(h.lanes) + " lanes at width " + to_text(w)));
    }
    CellRef dict;
    if (e == Encoding::Dict) {
        ParsedRecord d = DV_TRY(parse_record_header(image, next, false));
        DV_TRY_VOID(check_dict(h, k, payload, d.cell.get()));
        dict = std::move(d.cell);
        next = d.next;
    }
    CellRef cell;
    // An empty payload, such as that of an integer Constant without nulls, needs neither a copy
    // nor a borrowed pointer. Otherwise the cell gets its own copy or points into the image, as
    // copy_payloads says.
    if (h.payload_len == 0) {
        cell = cell_new_ref(k, e, h.lanes);
    } else if (image.copy_payloads) {
        cell = cell_new_ref(k, e, h.lanes);
        payload_alloc_for_overwrite(cell.mut(), h.payload_len);
        std::memcpy(cell.mut()->payload, image.base + body_at, h.payload_len);
    } else {
        cell = cell_over_mapping(k, e, h.lanes, image.base + body_at, h.payload_len);
    }
    Cell* c = cell.get();
    // Ors the stored flags in, so that flags the cell received when it was made are kept.
    c->attrs |= h.attrs;
    c->child = (e == Encoding::Dict || e == Encoding::GlobalDict) ? 0 : h.child;
    c->step = h.step;
    c->min = h.min;
    c->max = h.max;
    // The reference held by the dict handle passes to the cell's child pointer, so it must not be
    // released here as well.
    if (e == Encoding::Dict) c->child = reinterpret_cast<uint64_t>(dict.into_raw());
    return ParsedRecord{std::move(cell), next};
}

// Completes a GlobalDict cell by checking its codes against the column's dictionary and linking
// the two. Cells of other encodings pass through untouched, with or without a dictionary, so
// read_record_table can call it for every record.
Result<void> attach_global_dict(Cell* cell, const Cell* dict) {
    if (cell->enc() != Encoding::GlobalDict) return {};
    if (!dict) return fail(bad("code block without its dictionary"));
    uint32_t w = uint32_t(cell->step & 0xFF);
    if (w != 1 && w != 2 && w != 4) return fail(bad(std::string("global dict code width ") + to_text(w) + " is not 1, 2 or 4"));
    uint32_t need = global_dict_code_width(dict->lanes);
    // A narrower width than the dictionary calls for is accepted, since a block may use only low
    // codes. If the dictionary needs 2 bytes, widths 1 and 2 pass and 4 is refused.
    if (w > need) return fail(bad(std::string("global dict code width ") + to_text(w) + " exceeds what " + to_text(dict->lanes) + " values need"));
    uint64_t want = uint64_t(w) * cell->lanes + (cell->has(attrs::HAS_NULLS) ? MASK_BYTES : 0);
    if (cell->payload_len != want)
        return fail(bad(std::string("global dict record holds ") + to_text(cell->payload_len) + " payload bytes, " + to_text(want) + " expected for " + to_text(cell->lanes) + " lanes at width " + to_text(w)));
    if (!codes_in_range(cell->payload, w, cell->lanes, dict->lanes))
        return fail(bad("global dict code past the end of its dictionary"));
    // The child pointer is changed in place, so no other holder may share the cell.
    DV_ASSERT_MSG(cell->is_unique(), "self.is_unique()");
    if (cell->child_cell()) cell_drop(cell->child_cell());
    // The cell takes a reference of its own, and the caller keeps the one it came with.
    cell_retain(const_cast<Cell*>(dict));
    cell->child = reinterpret_cast<uint64_t>(dict);
    return {};
}

// Parses the records in the listed order and joins them into one column cell. The lane counts
// listed must agree both with each record and, summed, with rows. Any failure ends the read, and
// the cells gathered so far are released with the vector.
Result<CellRef> read_record_table(const ColumnImage& image, std::span<const RecordRef> records, Kind kind,
                                  uint64_t rows, const Cell* dict) {
    if (records.empty()) {
        if (rows != 0) return fail(bad("no records for a non-empty column"));
        return cell_new_ref(kind, Encoding::Plain, 0);
    }
    // The local copy carries the caller's kind, which is what parse_record_header compares each
    // record with.
    ColumnImage img = image;
    img.kind = kind;
    std::vector<CellRef> cells;
    // The reservation is capped at 65536 entries, so a very long record list does not claim its
    // memory before any record has been parsed. The vector still grows beyond that if needed.
    cells.reserve(std::min<size_t>(records.size(), 1 << 16));
    uint64_t sum = 0;
    bool has_nulls = false;
    for (const RecordRef& rr : records) {
        ParsedRecord pr = DV_TRY(parse_record_header(img, rr.offset, true));
        if (pr.cell->lanes != rr.lanes) return fail(bad("record lane count disagrees with manifest"));
        DV_TRY_VOID(attach_global_dict(pr.cell.get(), dict));
        // A column of several records is a Directory of blocks; only a column's
        // single record may be a long Constant or Sequence.
        if (pr.cell->lanes > BLOCK_LANES &&
            (records.size() > 1 || (pr.cell->enc() != Encoding::Constant && pr.cell->enc() != Encoding::Sequence)))
            return fail(bad(std::string("record of ") + to_text(pr.cell->lanes) + " lanes cannot stand in a column as a block"));
        // Guards the sum against wrapping, which could otherwise make a wrong list of lane counts
        // add up to rows.
        if (rr.lanes > UINT64_MAX - sum) return fail(bad("record rows do not sum to the column row count"));
        sum += rr.lanes;
        has_nulls |= pr.cell->has(attrs::HAS_NULLS);
        cells.push_back(std::move(pr.cell));
    }
    if (sum != rows) return fail(bad("record rows do not sum to the column row count"));
    // A single record is the column itself, without a Directory around it. This is also how a long
    // Constant or Sequence reaches the caller.
    if (cells.size() == 1) return std::move(cells[0]);
    return directory_cell(kind, std::move(cells), rows, has_nulls);
}

// Appends the image that parse_record_header reads back: a 64-byte header, the payload, padding
// and, for a Dict, the dictionary as a second record. A GlobalDict's dictionary is not written
// here. A Directory must be split into its blocks by the caller.
void serialize_record(const Cell* cell, std::vector<uint8_t>& buf) {
    Kind k = kind_from_byte(cell->kind);
    Encoding e = encoding_from_byte(cell->encoding);
    DV_ASSERT_MSG(e != Encoding::Directory, "cell.encoding() != Encoding::Directory");
    (void)k;
    const bool coded = e == Encoding::Dict || e == Encoding::GlobalDict;
    put_u8(buf, cell->kind);
    put_u8(buf, cell->encoding);
    // Flags outside RECORD_ATTRS belong to the cell in memory and are masked off, as the parser
    // refuses stray bits.
    put_u8(buf, cell->attrs & RECORD_ATTRS);
    put_u8(buf, 0);
    put_u32(buf, 0);
    put_u64(buf, cell->lanes);
    put_u64(buf, cell->payload_len);
    put_u64(buf, coded ? 0 : cell->child);
    put_u64(buf, cell->step);
    put_u64(buf, cell->min);
    put_u64(buf, cell->max);
    put_u64(buf, 0);
    if (cell->payload_len) put_bytes(buf, cell->payload, cell->payload_len);
    // The padding comes before the dictionary record because the parser looks for it at the next
    // multiple of 8.
    pad_to_8(buf);
    if (e == Encoding::Dict) serialize_record(cell->child_cell(), buf);
}

// Must stay in step with serialize_record. A payload of 13 bytes counts as 16, giving 80 with the
// header, and a Dict adds the size of its dictionary record.
uint64_t record_image_size(const Cell* cell) {
    uint64_t n = RECORD_HEADER_BYTES + (cell->payload_len + 7) / 8 * 8;
    if (cell->enc() == Encoding::Dict) n += record_image_size(cell->child_cell());
    return n;
}

}  // namespace dravik
