// Readers of native tables: column files opened into cells that borrow their
// payloads from the mapped files, shared through the process-wide column and
// dictionary caches; whole tables, requested columns checked against the kinds
// a plan expected, and row fetches that parse only the records they need.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/kinds.h"
#include "io/native/manifest.h"
#include "io/native/record.h"

namespace dravik {

inline constexpr uint64_t COLUMN_CACHE_ENTRIES = 256;
inline constexpr uint64_t DICT_CACHE_ENTRIES = 32;
// Column files up to this size are read into memory and their cells given
// payloads of their own; larger ones are mapped and borrowed from.
inline constexpr uint64_t SMALL_COLUMN_FILE_BYTES = 65536;

// A column a caller asks for, with the kind it expects.
struct RequestedColumn {
    std::string name;
    Kind kind = Kind::Int;
};

struct Schema;
// The named columns with the kinds the schema gives them, in the names'
// order; a name the schema lacks is a type error.
Result<std::vector<RequestedColumn>> requested_columns(const Schema& schema, std::span<const std::string> names);

// Maps the column file (or reads a small one), checks its header, loads its
// dictionary and reads the listed records into the column cell.
Result<CellRef> open_column_file(std::string_view path, std::span<const RecordRef> records, Kind kind, uint64_t rows,
                                 const SideExtent* dict_extent);
// The column cell of the file, shared through the column cache: an unchanged
// file (device, inode, last record offset, rows, size, modification and change
// times) gives the same cell again.
Result<CellRef> open_cached_column(std::string_view path, std::span<const RecordRef> records, Kind kind, uint64_t rows,
                                   const SideExtent* dict_extent);
// The dictionary cell of a dictionary-coded column file (none without an
// extent), shared through the dictionary cache.
Result<CellRef> read_dictionary_extent(std::string_view path, const ColumnImage& image, const SideExtent* dict_extent);

// Every column in manifest order.
Result<CellRef> read_native_table(std::string_view dir);
// The requested columns in the requested order: "column {} is gone from the
// table" / "column {} changed kind since the plan was built".
Result<CellRef> read_native_columns(std::string_view dir, std::span<const RequestedColumn> requested);
// The requested columns' rows [offset, offset + count) (cut at the table's
// end), read from the records that hold them only.
Result<CellRef> read_native_range(std::string_view dir, std::span<const RequestedColumn> requested, uint64_t offset,
                                  uint64_t count);
// A native table held open for reads of its row ranges: its manifest, and per
// column its file's mapping and dictionary, each taken once, so a range read
// makes no system call beyond the page faults of the records it parses. The
// files stay mapped while the handle or a cell read through it lives.
struct OpenNativeTable;
// Opens every column of the table: the manifest's and the column files'
// errors as `read_native_table` gives them.
Result<std::shared_ptr<const OpenNativeTable>> open_native_table(std::string_view dir);
// Every column's rows [offset, offset + count) (cut at the table's end), in
// manifest order.
Result<CellRef> read_open_range(const OpenNativeTable& table, uint64_t offset, uint64_t count);
// The requested columns restricted to the row numbers, in their order.
Result<std::vector<CellRef>> scan_native_columns(std::string_view dir, std::span<const RequestedColumn> requested,
                                                 std::span<const uint64_t> rows);

// Drops every entry of the column and dictionary caches (tests, writers).
void native_caches_clear();
// Drops the cached cells and mappings of the files inside dir, so the space of
// files a writer replaced is given back once no one else holds their cells.
void native_caches_forget_dir(std::string_view dir);
// What the readers took from column files since the process started (a test
// probe): files opened whole (cache misses) with their mapped bytes, and the
// records a row fetch parsed with their image bytes, and the bytes of the
// column dictionaries decoded (cache misses).
struct NativeReadCounts {
    uint64_t whole_opens = 0;
    uint64_t whole_bytes = 0;
    uint64_t fetched_records = 0;
    uint64_t fetched_bytes = 0;
    uint64_t dict_bytes = 0;
};
NativeReadCounts native_read_counts();
uint64_t column_cache_size();
uint64_t dictionary_cache_size();

}  // namespace dravik
