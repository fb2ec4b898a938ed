// Fuzz target of the columnar interchange reader. An input that carries a
// footer is read as a file: every chunk's pages are walked under its codec,
// its dictionary decoded, each page's levels and PLAIN values decoded, its
// statistics used for ranges and pruning, every row group converted into
// engine columns as the eager reader does, the file read whole from a path,
// and every chunk read through the pipeline source's block columns (whole,
// by sparse and dense selections, detached, and by comparison masks). Any
// other input is walked as the bytes of one chunk under a codec picked from
// its last byte. A refusal must be an engine error; an internal stop is a
// finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include <span>

#include "io/native/mapfile.h"
#include "io/parquet/convert.h"
#include "io/parquet/dict.h"
#include "io/parquet/footer.h"
#include "io/parquet/levels.h"
#include "io/parquet/page.h"
#include "io/parquet/plain.h"
#include "io/parquet/read.h"
#include "io/parquet/snappy.h"
#include "io/parquet/stats.h"
#include "pipeline/source/parquet.h"
#include "runtime/host.h"
#include "runtime/stop.h"

using namespace dravik;

namespace {

// Chunks read per input, so one input cannot announce millions of them.
constexpr uint64_t CHUNKS_MAX = 256;

void decode_page(const DataPage& p, const ColumnSchema& col) {
    auto lv = decode_def_levels(p, col.nullable);
    if (!lv || p.encoding != 0) return;
    uint64_t present = p.num_values;
    if (lv->levels) {
        present = 0;
        for (uint32_t l : *lv->levels) present += l;
    }
    if (lv->value_offset > p.data->size()) return;
    std::span<const uint8_t> bytes(p.data->data() + lv->value_offset, p.data->size() - lv->value_offset);
    switch (col.kind) {
        case Kind::Bool: (void)decode_plain_bools(bytes, present); break;
        case Kind::Float: (void)decode_column_floats(bytes, col, present); break;
        case Kind::Str: (void)decode_plain_texts(bytes, present); break;
        default:
            (void)decode_plain_ints(bytes, col.physical_type, col.conversion.tag, col.conversion.factor, present);
            break;
    }
}

void read_file(std::span<const uint8_t> file, const FileMeta& meta) {
    uint64_t chunks = 0;
    const std::vector<ColumnRange> bounds{
        {meta.columns.empty() ? std::string() : meta.columns[0].name, RangeBound{int64_t(0)}, std::nullopt,
         RangeBound{int64_t(1)}},
        {meta.columns.empty() ? std::string() : meta.columns.back().name, std::nullopt, RangeBound{std::string("m")},
         std::nullopt}};
    for (uint64_t g = 0; g < meta.row_groups.size(); ++g) {
        (void)row_group_prunable(bounds, meta.columns, meta.row_groups[g].columns);
        for (uint64_t c = 0; c < meta.columns.size(); ++c) {
            if (++chunks > CHUNKS_MAX) return;
            (void)chunk_value_range(meta, g, c);
            auto pages = read_column_chunk(file, meta.row_groups, g, c);
            if (!pages) continue;
            (void)check_chunk_pages(*pages, meta.columns[c], meta.row_groups[g].num_rows);
            if (pages->dictionary) (void)decode_dictionary(*pages->dictionary, meta.columns[c]);
            for (const DataPage& p : pages->pages) decode_page(p, meta.columns[c]);
        }
    }
}

// Selections are built for blocks of at most this many rows.
constexpr uint64_t SELECTION_ROWS_MAX = uint64_t(1) << 16;

// Every chunk through the source's block columns.
void read_through_source(const ParquetFile& file) {
    const FileMeta& meta = *file.meta;
    auto state = std::make_shared<ParquetScanState>();
    state->files.push_back(file);
    std::vector<Kind> kinds;
    for (uint64_t c = 0; c < meta.columns.size(); ++c) {
        state->projection.push_back(c);
        kinds.push_back(meta.columns[c].kind);
    }
    for (uint64_t g = 0; g < meta.row_groups.size(); ++g)
        if (meta.row_groups[g].num_rows >= 0 && meta.row_groups[g].num_rows < (int64_t(1) << 32))
            state->morsels.emplace_back(0, g);
    ParquetSource source(kinds, state);
    for (uint64_t c = 0; c < kinds.size(); ++c) (void)source.column_range(c);
    const Condition conds[] = {{CmpOp::Gt, Literal::int_(1)}, {CmpOp::Ne, Literal::float_(0.5)},
                               {CmpOp::Le, Literal::date(3)}};
    for (uint64_t m = 0; m < source.morsel_count(); ++m) {
        auto block = source.load_morsel(m);
        if (!block) continue;
        const uint64_t rows = block->rows;
        std::vector<uint32_t> sparse, dense;
        if (rows > 0 && rows <= SELECTION_ROWS_MAX) {
            sparse = {0};
            if (rows > 1) sparse.push_back(uint32_t(rows - 1));
            for (uint32_t r = 0; r < rows; r += 3) dense.push_back(r);
        }
        for (BlockColumn& col : block->columns) {
            LaneSource& lane = **col.source();
            (void)lane.stats();
            (void)lane.eval_conditions(std::span(conds, 1));
            (void)lane.eval_conditions(std::span(conds + 1, 1));
            (void)lane.eval_conditions(std::span(conds, 3));
            if (auto d = lane.selection_decoder()) (void)d->decode(sparse);
            (void)lane.to_vector_selected(sparse);
            (void)lane.to_vector_selected(dense);
            (void)lane.to_vector();
            (void)lane.to_vector_selected(sparse);
        }
    }
}

// The input as a file on disk, read whole by the eager reader.
void read_from_path(std::span<const uint8_t> in) {
    static const std::string path = "/tmp/fuzz_parquet_" + std::to_string(getpid()) + ".parquet";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    const bool written = std::fwrite(in.data(), 1, in.size(), f) == in.size();
    std::fclose(f);
    if (written) (void)read_parquet_table(path);
    std::remove(path.c_str());
}

// Every row group into a table of all columns, from a mapped copy of the input.
void convert_file(std::span<const uint8_t> in, const FileMeta& meta) {
    if (meta.columns.size() * meta.row_groups.size() > CHUNKS_MAX) return;
    auto image = alloc_image_mapping(in.size());
    if (!image) return;
    std::memcpy(const_cast<uint8_t*>(image->start), in.data(), in.size());
    ParquetFile file{std::make_shared<MappedFile>(MappedFile{MappingGuard(*image)}),
                     std::make_shared<const FileMeta>(meta)};
    read_through_source(file);
    read_from_path(in);
    std::vector<uint64_t> columns;
    std::vector<std::string> names;
    for (uint64_t c = 0; c < meta.columns.size(); ++c) {
        columns.push_back(c);
        names.push_back("c" + std::to_string(c));
    }
    for (uint64_t g = 0; g < meta.row_groups.size(); ++g) (void)read_row_group(file, g, columns, names);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Sizes the input announces beyond this are refused as out of memory.
    host_resources().budget_preset.store(uint64_t(256) << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    try {
        if (auto meta = parse_footer(in)) {
            read_file(in, *meta);
            convert_file(in, *meta);
        } else if (size > 0) {
            static constexpr int32_t codecs[] = {CODEC_UNCOMPRESSED, CODEC_SNAPPY, CODEC_ZSTD};
            ColumnSchema col;
            col.nullable = (data[size - 1] & 4) != 0;
            if (auto pages = read_chunk_pages(in.first(size - 1), codecs[data[size - 1] % 3]))
                for (const DataPage& p : pages->pages) decode_page(p, col);
        }
    } catch (const InternalStop& s) {
        std::fprintf(stderr, "internal stop on fuzz input: %s\n", s.what());
        std::abort();
    }
    return 0;
}
