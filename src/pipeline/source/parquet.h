// The pipeline source of a columnar interchange scan. A morsel is one row
// group that survived pruning by the scan's bounds, and its block holds one
// lazily decoded column per requested column: nothing is read from a page
// until a stage or a sink asks for values. A column caches its chunk's
// decompressed pages for the operations of its lane; selections read only
// what they need, and comparisons with constants on a dictionary-coded chunk
// are decided once per dictionary entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "blocks/error.h"
#include "exec/physical.h"
#include "io/parquet/meta.h"
#include "io/parquet/page.h"
#include "plan/schema.h"
#include "pipeline/block.h"
#include "pipeline/mod/source.h"

namespace dravik {

// What every morsel of one source shares; read-only after construction.
struct ParquetScanState {
    std::vector<ParquetFile> files;
    // Per output column, its index among the first file's schema columns.
    std::vector<uint64_t> projection;
    // (file, row group) of every surviving row group, in file and group order.
    std::vector<std::pair<uint64_t, uint64_t>> morsels;
};
using ParquetScanStateRc = std::shared_ptr<const ParquetScanState>;

class ParquetSource final : public Source {
public:
    ParquetSource(std::vector<Kind> kinds, ParquetScanStateRc state)
        : kinds_(std::move(kinds)), state_(std::move(state)) {}
    uint64_t morsel_count() const override { return state_->morsels.size(); }
    Result<Block> load_morsel(uint64_t i) override;
    std::optional<std::pair<int64_t, int64_t>> column_range(uint64_t c) override;

    const std::vector<Kind>& kinds() const { return kinds_; }
    const ParquetScanStateRc& state() const { return state_; }
    // The sum of the surviving row groups' row counts.
    uint64_t rows() const;

private:
    std::vector<Kind> kinds_;
    ParquetScanStateRc state_;
};

// The source over the requested columns of the path, its row groups pruned by
// the bounds. Format "column {} is not in the file" for a name the first file
// lacks, Type for a column of another kind than requested, Format "row group
// row count out of range" for a surviving row group of 2^32 rows or more.
Result<std::unique_ptr<ParquetSource>> parquet_source_new(std::string_view path, const Schema& requested,
                                                          const std::vector<ColumnRange>& bounds);

// Where one block column's chunk lies.
struct ChunkAddress {
    ParquetScanStateRc state;
    uint64_t file = 0;
    uint64_t row_group = 0;
    uint64_t column = 0;  // output column
    uint64_t width = 0;   // output columns of the block
    Kind kind = Kind::Int;

    const ParquetFile& parquet_file() const { return state->files[file]; }
    uint64_t schema_column() const { return state->projection[column]; }
    const ColumnSchema& schema() const { return parquet_file().meta->columns[schema_column()]; }
    uint64_t rows() const { return uint64_t(parquet_file().meta->row_groups[row_group].num_rows); }
};

// Which way a selected read went (tests).
enum class SelectedRead : uint8_t { PageSkipping, SelectiveDecode, FullDecode };

// The lazily decoded column of one morsel.
class ParquetChunkColumn final : public LaneSource {
public:
    explicit ParquetChunkColumn(ChunkAddress at) : at_(std::move(at)) {}
    Kind kind() const override { return at_.kind; }
    ColumnStats stats() const override;
    Result<Vector> to_vector() override;
    Result<Vector> to_vector_selected(Selection sel) override;
    // The dictionary comparison mask of the chunk.
    Result<ConditionBytes> eval_conditions(std::span<const Condition> conditions) override;
    CellRef cell() const override { return {}; }
    // The detached column: no cache, reads the selected rows on any thread.
    std::unique_ptr<SelectionDecoder> selection_decoder() const override;

    // The chunk's pages, read once and kept.
    Result<const ChunkPages*> load_column_chunk();
    bool cached() const { return pages_.has_value(); }
    std::optional<SelectedRead> last_read() const { return last_read_; }

private:
    ChunkAddress at_;
    std::optional<ChunkPages> pages_;
    std::optional<SelectedRead> last_read_;
};

// A chunk column detached from its block, for a top-k sink's finish.
class DetachedChunkColumn final : public SelectionDecoder {
public:
    explicit DetachedChunkColumn(ChunkAddress at) : at_(std::move(at)) {}
    Result<Vector> decode(Selection sel) override;
    std::optional<SelectedRead> last_read() const { return last_read_; }

private:
    ChunkAddress at_;
    std::optional<SelectedRead> last_read_;
};

// Whether a Float chunk asked for whole is decoded page by page on the pool
// (on by default; tests turn it off to compare). Returns the old setting.
bool set_parquet_page_lanes(bool on);

// Decoded chunk values as a block vector of the kind; validity without a null,
// or empty validity, is dropped.
Vector chunk_values_to_vector(ChunkValues values, Kind kind);

// The rows of a chunk whose values meet every condition (nulls 0), when every
// data page is dictionary-coded and the dictionary is not text; none else.
Result<ConditionBytes> chunk_cmp_mask(const ColumnSchema& column, const ChunkPages& pages,
                                      std::span<const Condition> conditions);

}  // namespace dravik
