// Conversion of one row group into engine columns: every requested chunk's
// pages decoded straight into blocks of at most 2048 lanes, keeping the forms
// the file already has (small text dictionaries as Dict blocks sharing one
// dictionary cell, 32-bit integer offsets as frame-of-reference blocks).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "io/parquet/meta.h"

namespace dravik {

struct ChunkPages;

// Text dictionaries with more entries than this are not kept as Dict blocks.
inline constexpr uint64_t DICT_BLOCK_ENTRIES_MAX = 256;
// Blocks of one row group hold fewer rows than this.
inline constexpr int64_t ROW_GROUP_ROWS_LIMIT = int64_t(1) << 32;

// The column cell of one chunk of the file; its pages are decompressed and
// decoded, and its blocks encoded, on up to `lanes` lanes of the pool (0: as
// many as there are workers).
Result<CellRef> read_chunk_column(const ParquetFile& file, uint64_t row_group, uint64_t column, uint64_t lanes = 0);

// The codes of a dictionary-coded integer-backed chunk without a null whose
// entries lie within 32 bits of the least: every page's indexes are decoded,
// checked and looked up in one pass (a bounded piece at a time, pages on up to
// `lanes` lanes of the pool) straight into the `rows` codes from that least
// that storage(rows) hands out, the form and base the value accumulator gives
// such a chunk. Answers the least entry (the codes' base); none for any other
// chunk and on any fault (storage then perhaps called and partly written):
// the accumulator then reads the chunk and meets the fault itself.
std::optional<int64_t> dict_int_codes(const ColumnSchema& col, const ChunkPages& pages,
                                      const std::vector<int64_t>& entries, uint64_t lanes,
                                      const std::function<uint32_t*(uint64_t rows)>& storage);

// A table of the given file columns (by index), named `names`.
Result<CellRef> read_row_group(const ParquetFile& file, uint64_t row_group, const std::vector<uint64_t>& columns,
                               const std::vector<std::string>& names);

}  // namespace dravik
