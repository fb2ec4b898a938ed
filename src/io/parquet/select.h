// Reading chosen rows of a column chunk: only the data pages that hold a
// selected row are decompressed, and on pages without nulls only the
// selected values are decoded (PLAIN values by position, dictionary indexes
// from their runs without unpacking the rows in between).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "blocks/error.h"
#include "io/parquet/dict.h"
#include "io/parquet/meta.h"
#include "io/parquet/page.h"

namespace dravik {

// A data page with the number of the chunk's rows before it.
struct KeptPage {
    DataPage page;
    uint64_t first_row = 0;
};

// Every data page of a chunk with its first row.
std::vector<KeptPage> kept_pages(const ChunkPages& pages);

// The selected rows (ascending row numbers within the chunk) of integer or
// float pages without nulls, in selection order; none when the pages do not
// suit (text or Bool columns, a page with a null, another value encoding, a
// dictionary-coded page without dictionary), and the caller decodes whole.
Result<std::optional<ChunkValues>> decode_selected_values(std::span<const KeptPage> pages, const ColumnSchema& column,
                                                          const DictValues& dict, std::span<const uint32_t> selection);

// The selected rows of chunk `column` of row group `row_group`, reading only
// the pages that hold them; nothing is kept. A selection the chunk's pages do
// not cover, or pages holding another row count than the row group, is a
// Format error.
Result<ChunkValues> read_selected_rows(const ParquetFile& file, uint64_t row_group, uint64_t column,
                                       std::span<const uint32_t> selection);

}  // namespace dravik
