// Column files and record images: the 16-byte column file header, the 64-byte
// record header that mirrors a block cell, and the readers that turn records
// back into block cells borrowing their payloads from the mapping. The record
// parser is the one gate from stored bytes to cells: every record it accepts
// (with its dictionary attached) decodes on every route without reading past
// its payload, so a damaged file is a Format error, never a crash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/kinds.h"
#include "io/native/manifest.h"
#include "mask.h"

namespace dravik {

inline constexpr uint64_t COLUMN_HEADER_BYTES = 16;
inline constexpr uint64_t RECORD_HEADER_BYTES = 64;
inline constexpr uint16_t COLUMN_FILE_VERSION = 2;
// Stored attrs bits: SORTED, HAS_NULLS, HAS_ZONEMAP.
inline constexpr uint8_t RECORD_ATTRS = 0x13;

// The bytes the record readers work on: a mapped column file or a received
// column image, inside a mapping registered with the mapping registry.
struct ColumnImage {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    const uint8_t* base = nullptr;  // payload addresses are base + offset
    Kind kind = Kind::Int;
    // What the bytes are, for messages: the column file's path, or a reply.
    std::string_view source = {};
    // The bytes are a passing buffer, not a registered mapping: every cell
    // read from them gets a copy of its payload.
    bool copy_payloads = false;
};

// "bad column magic" / "unsupported format version".
Result<void> check_column_header(std::span<const uint8_t> bytes);
// Appends the 16-byte column file header.
void write_column_header(std::vector<uint8_t>& buf);
// Creates a new column file at path, never over an existing file or through a
// link, and writes its header; the descriptor belongs to the caller, and its
// next write lands at COLUMN_HEADER_BYTES.
Result<int> create_column_file(const std::string& path);

// Most lanes a record of the encoding may hold.
uint64_t record_lane_limit(Encoding e);

struct ParsedRecord {
    CellRef cell;
    uint64_t next = 0;  // offset after the record (after its dictionary, for a Dict)
};
// Reads and validates the record at `offset`. A GlobalDict record still needs
// `attach_global_dict` before it may be decoded.
Result<ParsedRecord> parse_record_header(const ColumnImage& image, uint64_t offset, bool dict_allowed);
// Attaches the column's dictionary to a freshly read GlobalDict cell (unique),
// after checking its code width, payload and every code; other cells pass.
Result<void> attach_global_dict(Cell* cell, const Cell* dict);
// The column made of the listed records: one record gives its cell, several a
// Directory; none gives the empty column (only for 0 rows).
Result<CellRef> read_record_table(const ColumnImage& image, std::span<const RecordRef> records, Kind kind,
                                  uint64_t rows, const Cell* dict);

// Appends the record image of a block cell (and of a Dict's dictionary).
void serialize_record(const Cell* cell, std::vector<uint8_t>& buf);
// Bytes serialize_record appends for the cell.
uint64_t record_image_size(const Cell* cell);

// validity_to_mask, shared with the dictionary passes, lives in mask.h.

}  // namespace dravik
