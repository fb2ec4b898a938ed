// The native table directory and its manifest ("manifest.dvk"): the columns in
// table order with their kinds, column file names, record lists and side
// extents. Readers parse it with every check; writers encode it and replace it
// atomically. Record offsets and extent pieces are checked later against the
// column files by their own readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/error.h"
#include "blocks/kinds.h"

namespace dravik {

inline constexpr std::string_view MANIFEST_FILE = "manifest.dvk";
inline constexpr std::string_view MANIFEST_TMP_FILE = "manifest.dvk.tmp";
inline constexpr uint16_t MANIFEST_VERSION = 2;

struct RecordRef {
    uint64_t offset = 0;
    uint64_t lanes = 0;
    bool operator==(const RecordRef&) const = default;
};

enum class ExtentTag : uint16_t {
    Sketch = 1,
    DictRecords = 2,
    DictFsst = 3,
    BlockIndex = 4,
    ColumnFlag = 5,
};

struct ExtentPiece {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const ExtentPiece&) const = default;
};

struct SideExtent {
    uint16_t tag = 0;
    uint64_t reserved_a = 0;
    uint64_t reserved_b = 0;
    std::vector<ExtentPiece> pieces;
    bool operator==(const SideExtent&) const = default;
};

struct ManifestColumn {
    std::string name;
    Kind kind = Kind::Int;
    std::string file;
    std::vector<RecordRef> records;
    std::vector<SideExtent> extents;
    bool operator==(const ManifestColumn&) const = default;

    // The last extent with the tag, or null.
    const SideExtent* last_extent(ExtentTag tag) const;
    // The dictionary extent: the last extent tagged 2 or 3, or null.
    const SideExtent* dict_extent() const;
};

struct Manifest {
    std::vector<ManifestColumn> columns;
    uint64_t total_rows = 0;
    bool operator==(const Manifest&) const = default;

    // The first column of that name, or null.
    const ManifestColumn* find(std::string_view name) const;
};

// The column file name of column index i: "c000.dvk", "c001.dvk", ..., "c1000.dvk".
std::string column_file_name(uint64_t index);
// The manifest entry of column index i of that name and kind, in its file.
ManifestColumn column_entry(std::string name, Kind kind, uint64_t index);

// Checks a stored kind byte: "unknown kind code {}" or "table kind is not a column kind".
Result<Kind> column_kind_from_byte(uint8_t code);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::span<const uint8_t> bytes);

// Parses manifest bytes. With `wanted`, columns not named in it keep empty
// record and extent lists (and their row sums are not checked).
Result<Manifest> parse_manifest(std::span<const uint8_t> bytes,
                                const std::optional<std::vector<std::string>>& wanted = std::nullopt);
// The manifest bytes (version 2).
std::vector<uint8_t> encode_manifest(const Manifest& m);
// Maps "<dir>/manifest.dvk", parses it and unmaps it.
Result<Manifest> read_manifest(std::string_view dir,
                               const std::optional<std::vector<std::string>>& wanted = std::nullopt);
// Writes "manifest.dvk.tmp", syncs it and renames it over "manifest.dvk".
Result<void> write_manifest(std::string_view dir, const Manifest& m);

// "<dir>/<name>" with the directory's trailing slashes removed.
std::string join_table_path(std::string_view dir, std::string_view name);

}  // namespace dravik
