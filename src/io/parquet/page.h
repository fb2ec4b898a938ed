// The pages of one column chunk: page headers decoded from the compact
// encoding, bodies decompressed once, the dictionary page kept as bytes and
// every data page turned into a record for the level and value decoders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "blocks/error.h"
#include "io/parquet/compact.h"
#include "io/parquet/meta.h"
#include "runtime/raw_vector.h"
#include "strviews/strviews.h"

namespace dravik {

inline constexpr uint32_t DATA_PAGE_V1 = 0;
inline constexpr uint32_t DATA_PAGE_V2 = 1;

inline constexpr int32_t PAGE_DATA = 0;
inline constexpr int32_t PAGE_INDEX = 1;
inline constexpr int32_t PAGE_DICTIONARY = 2;
inline constexpr int32_t PAGE_DATA_V2 = 3;

// Page header sizes, counts and level lengths above this are refused.
inline constexpr int64_t PAGE_FIELD_MAX = (int64_t(1) << 31) - 1;

struct PageHeader {
    bool has_data_page_header = false;
    int64_t v1_num_values = 0;
    int32_t v1_encoding = 0;
    int32_t v1_def_level_encoding = 3;
    bool has_dictionary_page_header = false;
    int64_t dict_num_values = 0;
    int32_t dict_encoding = 0;
    int64_t v2_num_values = 0;
    int64_t v2_def_levels_len = 0;
    int64_t v2_rep_levels_len = 0;
    int32_t v2_encoding = 0;
    // Absent without a V2 header.
    std::optional<bool> v2_is_compressed;
    int64_t uncompressed_page_size = 0;
    int64_t compressed_page_size = 0;
    int32_t page_type = -1;
};

// The bytes of a decompressed data page: a buffer grown without filling, so
// each page is written once by its decompressor; from a MiB on it is a
// mapping of the large-mapping cache, which lends a freed page's memory to
// the next page of its size.
using PageBytes = RawVector<uint8_t>;

struct DataPage {
    // DATA_PAGE_V1 or DATA_PAGE_V2.
    uint32_t kind = DATA_PAGE_V1;
    // Definition-level encoding of a V1 page.
    uint32_t def_level_encoding = 3;
    // Bytes of definition levels stored ahead of the values of a V2 page.
    uint64_t def_levels_len = 0;
    // V1: the whole decompressed body. V2: the level bytes as stored, then the
    // decompressed value bytes. Null for a page whose bytes are its stored
    // body (a V2 page stored uncompressed, any page of an uncompressed chunk)
    // when the reader was given the holder of the chunk's bytes: the page
    // then refers to them in place, through `stored`, held by `stored_owner`.
    std::shared_ptr<const PageBytes> data;
    std::span<const uint8_t> stored;
    std::shared_ptr<const void> stored_owner;
    // Value slots of the page, nulls included.
    uint64_t num_values = 0;
    uint32_t encoding = 0;

    std::span<const uint8_t> bytes() const { return data ? std::span<const uint8_t>(*data) : stored; }
};

struct ChunkPages {
    std::optional<PageBytes> dictionary;
    std::vector<DataPage> pages;
    // The entry count the dictionary page's header gives.
    uint64_t dictionary_values = 0;
    // Value slots of every data page walked, those a filter skipped included.
    uint64_t rows = 0;
};

// The decoded values of a chunk, or of selected rows of one. Validity holds
// one byte per row, 1 valid; all ones when nothing is null.
struct ChunkValues {
    struct Text {
        StrViews views;  // validity included
    };
    struct DictText {
        std::vector<uint32_t> codes;
        StrViews dictionary;
        std::vector<uint8_t> validity;
    };
    struct Int {
        std::vector<int64_t> values;
        std::vector<uint8_t> validity;
    };
    // Row i holds base + codes[i].
    struct IntCodes {
        std::vector<uint32_t> codes;
        std::vector<uint8_t> validity;
        int64_t base = 0;
    };
    struct Float {
        std::vector<double> values;
        std::vector<uint8_t> validity;
    };
    struct Bool {
        std::vector<uint8_t> values;
        std::vector<uint8_t> validity;
    };
    std::variant<Text, DictText, Int, IntCodes, Float, Bool> v;
};

// Decodes the header at the cursor; the cursor ends right after it.
Result<PageHeader> decode_page_header(ThriftCursor& c);

// The bytes of a chunk within its file: from the dictionary page where one
// precedes the data pages, `total_compressed_size` long.
Result<std::span<const uint8_t>> column_chunk_bytes(std::span<const uint8_t> file, const ColumnChunkMeta& m);

// Decides, from a data page's value count alone and in page order, whether
// the page's body is read; a skipped page is neither decompressed nor tested.
class PageFilter {
public:
    virtual ~PageFilter() = default;
    virtual bool keep(uint64_t num_values) = 0;
};

// One page of a chunk: its header, checked as far as the header alone
// allows, and its body within the chunk, not yet read.
struct PageRef {
    PageHeader header;
    std::span<const uint8_t> body;
    // Value slots of a data page (0 for other pages).
    uint64_t num_values = 0;
};

// Decodes and checks the page header at `pos` of the chunk; `pos` moves past
// the page's body. Data pages of either kind, dictionary and index pages are
// accepted; any other page type is refused.
Result<PageRef> next_page_ref(std::span<const uint8_t> chunk, uint64_t& pos);

// The data page (of either kind) `ref` describes, its body decompressed.
// With `owner`, the holder of the bytes ref.body lies in, a page whose bytes
// are its stored body refers to them there instead of copying them.
Result<DataPage> read_data_page(const PageRef& ref, int32_t codec, const std::shared_ptr<const void>& owner = nullptr);

// Walks the pages of a chunk given whole; with a filter, only the data pages
// it keeps are read (every header is still decoded and tested). `owner` as
// for read_data_page.
Result<ChunkPages> read_chunk_pages(std::span<const uint8_t> chunk, int32_t codec, PageFilter* filter = nullptr,
                                    const std::shared_ptr<const void>& owner = nullptr);
// A dictionary page's decompressed bytes, in a buffer taken as a data page's
// is (from the large-mapping cache from a quarter MiB on), so that a chunk's
// dictionary does not grow and trim the heap chunk after chunk and fault its
// memory in again each time.
Result<PageBytes> decompress_dictionary_page(int32_t codec, std::span<const uint8_t> body, uint64_t expected);

// Whether whole chunks have their pages decompressed, and Float chunks
// decoded, on the pool (a test switch; on by default). The setter returns the
// previous setting.
bool page_lanes_enabled();
bool set_page_lanes_enabled(bool on);

// The pages read_chunk_pages gives without a filter, the data pages
// decompressed on up to `lanes` lanes of the pool (the headers are walked
// first, on the caller). None on any fault: read_chunk_pages then meets it
// and gives its exact error.
std::optional<ChunkPages> read_chunk_pages_on_lanes(std::span<const uint8_t> chunk, int32_t codec, uint64_t lanes,
                                                    const std::shared_ptr<const void>& owner = nullptr);

// read_column_chunk without a filter, through read_chunk_pages_on_lanes when
// the switch is on, falling back to the walk on one thread for the exact
// error of a faulty chunk.
Result<ChunkPages> read_chunk_pages_with_lanes(std::span<const uint8_t> file, const std::vector<RowGroupMeta>& row_groups,
                                               uint64_t row_group, uint64_t column, uint64_t lanes,
                                               const std::shared_ptr<const void>& owner = nullptr);

// What a chunk's pages can be checked against cheaply: their value slots
// (skipped pages included) against the row group's rows, and the dictionary
// page's entries against its header's count. Format errors.
Result<void> check_chunk_pages(const ChunkPages& pages, const ColumnSchema& column, int64_t group_rows);

// Locates chunk `column` of row group `row_group` and walks its pages.
Result<ChunkPages> read_column_chunk(std::span<const uint8_t> file, const std::vector<RowGroupMeta>& row_groups,
                                     uint64_t row_group, uint64_t column, PageFilter* filter = nullptr,
                                     const std::shared_ptr<const void>& owner = nullptr);

}  // namespace dravik
