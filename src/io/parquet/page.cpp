// Page headers are read field by field; nested headers restart the field-id
// delta and the outer one resumes after their stop. Every size and count is
// checked against its range before it bounds a read or sizes a buffer.
#include "io/parquet/page.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/parquet/snappy.h"
#include "pool/pool.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// Walks the pages of a column chunk and yields them decompressed, or in place where the stored
// bytes can be used as they are. column_chunk_bytes cuts the chunk from the file, next_page_ref
// validates one header and steps over its body, and read_data_page makes the page that decoders
// read. The chunk is walked either in order by read_chunk_pages, or by read_chunk_pages_on_lanes,
// which finds the pages first and then shares out their decompression. The lane path reports
// failure without a reason, so its caller repeats the work in order to obtain the error.
// check_chunk_pages is a separate step on the finished result.
EngineError out_of_range() { return EngineError::format("page header field out of range"); }

bool field_ok(int64_t v) { return v >= 0 && v <= PAGE_FIELD_MAX; }

}  // namespace

Result<PageHeader> decode_page_header(ThriftCursor& c) {
    PageHeader h;
    // The nested readers share this one cursor, so each case has to consume its field's value
    // exactly; otherwise the next field header would be read from the wrong byte.
    DV_TRY_VOID(thrift_read_struct(c, [&](const ThriftField& f) -> Result<void> {
        switch (f.id) {
            case 1: h.page_type = DV_TRY(thrift_read_i32(c)); return {};
            case 2: h.uncompressed_page_size = DV_TRY(thrift_read_i64(c)); return {};
            case 3: h.compressed_page_size = DV_TRY(thrift_read_i64(c)); return {};
            case 5:
                h.has_data_page_header = true;
                return thrift_read_struct(c, [&](const ThriftField& g) -> Result<void> {
                    switch (g.id) {
                        case 1: h.v1_num_values = DV_TRY(thrift_read_i64(c)); return {};
                        case 2: h.v1_encoding = DV_TRY(thrift_read_i32(c)); return {};
                        case 3: h.v1_def_level_encoding = DV_TRY(thrift_read_i32(c)); return {};
                        default: return thrift_skip(c, g.type);
                    }
                });
            case 7:
                h.has_dictionary_page_header = true;
                return thrift_read_struct(c, [&](const ThriftField& g) -> Result<void> {
                    switch (g.id) {
                        case 1: h.dict_num_values = DV_TRY(thrift_read_i64(c)); return {};
                        case 2: h.dict_encoding = DV_TRY(thrift_read_i32(c)); return {};
                        default: return thrift_skip(c, g.type);
                    }
                });
            case 8:
                // Seeing this header sets the flag to true, the value that holds when field 7 is
                // left out. The optional also records that the header was present at all, which
                // next_page_ref tests.
                h.v2_is_compressed = true;
                return thrift_read_struct(c, [&](const ThriftField& g) -> Result<void> {
                    switch (g.id) {
                        case 1: h.v2_num_values = DV_TRY(thrift_read_i64(c)); return {};
                        case 4: h.v2_encoding = DV_TRY(thrift_read_i32(c)); return {};
                        case 5: h.v2_def_levels_len = DV_TRY(thrift_read_i64(c)); return {};
                        case 6: h.v2_rep_levels_len = DV_TRY(thrift_read_i64(c)); return {};
                        // The compact encoding carries a boolean field's value in its type, so
                        // there are no value bytes to read here.
                        case 7: h.v2_is_compressed = g.type == THRIFT_TRUE; return {};
                        default: return thrift_skip(c, g.type);
                    }
                });
            // Unknown fields are stepped over by type, so headers with additional fields still
            // decode.
            default: return thrift_skip(c, f.type);
        }
    }));
    return h;
}

Result<std::span<const uint8_t>> column_chunk_bytes(std::span<const uint8_t> file, const ColumnChunkMeta& m) {
    const uint64_t data = uint64_t(m.data_page_offset);
    uint64_t start = data;
    // A chunk without data pages (a file of no rows) may give data offset 0,
    // inside the leading magic, with its dictionary page after it.
    if (m.dictionary_page_offset) {
        const uint64_t d = uint64_t(*m.dictionary_page_offset);
        // The dictionary page normally comes first: offsets 4 for it and 4000 for the data start
        // the chunk at 4. A dictionary offset of 0 is taken as none, and one behind a nonzero data
        // offset does not move the start.
        if (d != 0 && (d < data || data == 0)) start = d;
    }
    // A negative size turns into a huge unsigned one, which either overflows the sum or ends past
    // the file, so the single test below refuses it.
    const uint64_t len = uint64_t(m.total_compressed_size);
    uint64_t end;
    if (__builtin_add_overflow(start, len, &end) || end > file.size())
        return fail(EngineError::format("column chunk runs past the file"));
    return file.subspan(start, len);
}

// pos is the offset of a page header in the chunk and must not exceed its size. It moves to the
// next header only on success; after an error it still names the page that failed.
Result<PageRef> next_page_ref(std::span<const uint8_t> chunk, uint64_t& pos) {
    const uint64_t n = chunk.size();
    ThriftCursor c{chunk.data() + pos, n - pos, 0};
    PageRef r;
    r.header = DV_TRY(decode_page_header(c));
    const PageHeader& h = r.header;
    if (!field_ok(h.compressed_page_size) || !field_ok(h.uncompressed_page_size)) return fail(out_of_range());
    const uint64_t body_start = pos + c.position;
    const uint64_t body_len = uint64_t(h.compressed_page_size);
    // Compared with the bytes left rather than by adding to body_start. A body that ends exactly
    // at the chunk's end is accepted.
    if (body_len > n - body_start) return fail(EngineError::format("page body runs past its chunk"));
    r.body = chunk.subspan(body_start, body_len);
    switch (h.page_type) {
        case PAGE_DATA:
            if (!h.has_data_page_header) return fail(EngineError::format("data page lacks its header"));
            if (!field_ok(h.v1_num_values)) return fail(out_of_range());
            r.num_values = uint64_t(h.v1_num_values);
            break;
        // An index page needs no further checks. Both chunk readers ignore it, but its body still
        // has to be stepped over to reach the next header.
        case PAGE_INDEX: break;
        case PAGE_DICTIONARY:
            if (!h.has_dictionary_page_header) return fail(EngineError::format("dictionary page lacks its header"));
            if (h.dict_encoding != 0 && h.dict_encoding != 2)
                return fail(EngineError::format("dictionary page encoding " + std::to_string(h.dict_encoding) +
                                                " is not supported"));
            if (!field_ok(h.dict_num_values)) return fail(out_of_range());
            break;
        case PAGE_DATA_V2:
            if (!h.v2_is_compressed) return fail(EngineError::format("data page lacks its header"));
            // The level length must fit in the uncompressed size because read_data_page subtracts
            // one from the other, and the unsigned result would wrap.
            if (!field_ok(h.v2_num_values) || !field_ok(h.v2_def_levels_len) || !field_ok(h.v2_rep_levels_len) ||
                h.v2_def_levels_len > h.uncompressed_page_size)
                return fail(out_of_range());
            // With no repetition levels, the definition levels begin at the first byte of the
            // body, which read_data_page relies on.
            if (h.v2_rep_levels_len != 0) return fail(EngineError::format("repetition levels are not supported"));
            r.num_values = uint64_t(h.v2_num_values);
            break;
        default:
            return fail(EngineError::format("page type " + std::to_string(h.page_type) + " is not supported"));
    }
    pos = body_start + body_len;
    return r;
}

namespace {

// Pages from this size up are decoded into buffers of the large-mapping
// cache (of at least its least length), which keep their pages in place for
// the next chunk's pages; smaller heap buffers would grow and trim the heap,
// faulting their memory in again, chunk after chunk.
constexpr uint64_t PAGE_ROOM_MIN = LARGE_MIN_BYTES / 4;

void reserve_page_room(PageBytes& buffer, uint64_t expected) {
    // Only the middle range is rounded up. Smaller pages stay on ordinary buffers, and an expected
    // size of LARGE_MIN_BYTES or more gets no reservation here.
    if (expected >= PAGE_ROOM_MIN && expected < LARGE_MIN_BYTES) buffer.reserve(LARGE_MIN_BYTES);
}

std::shared_ptr<PageBytes> page_buffer(uint64_t expected) {
    auto buffer = std::make_shared<PageBytes>();
    reserve_page_room(*buffer, expected);
    return buffer;
}

}  // namespace

Result<PageBytes> decompress_dictionary_page(int32_t codec, std::span<const uint8_t> body, uint64_t expected) {
    PageBytes out;
    reserve_page_room(out, expected);
    DV_TRY_VOID(decompress_page_into(codec, body, expected, out));
    return out;
}

// The page must be of one of the two data kinds, as both chunk readers ensure. A null owner forces
// a copy, since nothing would then keep the stored bytes alive for the page.
Result<DataPage> read_data_page(const PageRef& r, int32_t codec, const std::shared_ptr<const void>& owner) {
    const PageHeader& h = r.header;
    const uint64_t expected = uint64_t(h.uncompressed_page_size);
    DataPage p;
    p.num_values = r.num_values;
    // A page stored as it is read is taken in place when the holder of its
    // bytes is known: copying it would only move bytes the decoders read once.
    auto in_place = [&] {
        // The owner travels with the span, so the page can outlive the caller's own hold on the
        // mapped bytes.
        p.stored = r.body;
        p.stored_owner = owner;
    };
    if (h.page_type == PAGE_DATA) {
        p.kind = DATA_PAGE_V1;
        p.def_level_encoding = uint32_t(h.v1_def_level_encoding);
        p.encoding = uint32_t(h.v1_encoding);
        if (owner && codec == CODEC_UNCOMPRESSED) {
            in_place();
            return p;
        }
        auto buffer = page_buffer(expected);
        DV_TRY_VOID(decompress_page_into(codec, r.body, expected, *buffer));
        p.data = std::move(buffer);
        return p;
    }
    DV_ASSERT(h.page_type == PAGE_DATA_V2);
    const uint64_t levels = uint64_t(h.v2_def_levels_len);
    // The earlier check was against the uncompressed size; the stored body can be shorter than
    // that, so it needs its own check before being split.
    if (levels > r.body.size()) return fail(EngineError::format("page levels run past the page body"));
    const std::span<const uint8_t> values = r.body.subspan(levels);
    p.kind = DATA_PAGE_V2;
    p.def_levels_len = levels;
    p.encoding = uint32_t(h.v2_encoding);
    // Levels are stored uncompressed in this form, so when the values are too, the body already
    // has the layout that def_levels_len describes.
    if (owner && (!*h.v2_is_compressed || codec == CODEC_UNCOMPRESSED)) {
        in_place();
        return p;
    }
    auto data = page_buffer(expected);
    if (*h.v2_is_compressed) {
        // The stored levels first, then the values decompressed behind them.
        data->assign(r.body.begin(), r.body.begin() + int64_t(levels));
        // The uncompressed size covers levels and values together: 1000 with 20 bytes of levels
        // leaves 980 for the values, written from offset 20.
        DV_TRY_VOID(decompress_page_into(codec, values, expected - levels, *data, levels));
    } else {
        data->assign(r.body.begin(), r.body.end());
    }
    p.data = std::move(data);
    return p;
}

// The chunk is read to its last byte, and the first bad page fails the whole call. Pages keep
// their stored order, and an empty chunk gives no pages and no rows.
Result<ChunkPages> read_chunk_pages(std::span<const uint8_t> chunk, int32_t codec, PageFilter* filter,
                                    const std::shared_ptr<const void>& owner) {
    ChunkPages out;
    uint64_t pos = 0;
    while (pos < chunk.size()) {
        const PageRef r = DV_TRY(next_page_ref(chunk, pos));
        switch (r.header.page_type) {
            case PAGE_DATA:
            case PAGE_DATA_V2:
                // Rows are counted before the filter is asked, so the total still covers the whole
                // chunk when pages are left out, as the comparison in check_chunk_pages needs.
                out.rows += r.num_values;
                // The filter is asked once per data page, in order, and a refused page is never
                // decompressed.
                if (filter && !filter->keep(r.num_values)) break;
                out.pages.push_back(DV_TRY(read_data_page(r, codec, owner)));
                break;
            case PAGE_DICTIONARY:
                out.dictionary =
                    DV_TRY(decompress_dictionary_page(codec, r.body, uint64_t(r.header.uncompressed_page_size)));
                out.dictionary_values = uint64_t(r.header.dict_num_values);
                break;
            default: break;
        }
    }
    return out;
}

namespace {
std::atomic<bool> page_lanes_on{true};
}  // namespace

// Relaxed order is enough because the flag guards no other data.
bool page_lanes_enabled() { return page_lanes_on.load(std::memory_order_relaxed); }
// Returns the former setting, so a caller can put it back afterwards.
bool set_page_lanes_enabled(bool on) { return page_lanes_on.exchange(on); }

// The headers are walked and the dictionary decompressed by the calling thread; only data pages
// are shared out. Any failure gives nullopt, dropping the error and the pages already read.
std::optional<ChunkPages> read_chunk_pages_on_lanes(std::span<const uint8_t> chunk, int32_t codec, uint64_t lanes,
                                                    const std::shared_ptr<const void>& owner) {
    ChunkPages out;
    std::vector<PageRef> refs;
    uint64_t pos = 0;
    while (pos < chunk.size()) {
        auto r = next_page_ref(chunk, pos);
        if (!r) return std::nullopt;
        switch (r->header.page_type) {
            case PAGE_DATA:
            case PAGE_DATA_V2:
                out.rows += r->num_values;
                refs.push_back(*r);
                break;
            case PAGE_DICTIONARY: {
                auto d = decompress_dictionary_page(codec, r->body, uint64_t(r->header.uncompressed_page_size));
                if (!d) return std::nullopt;
                out.dictionary = std::move(*d);
                out.dictionary_values = uint64_t(r->header.dict_num_values);
                break;
            }
            default: break;
        }
    }
    const uint64_t n = refs.size();
    // The slots exist before the lanes start, so each lane moves its page into its own element and
    // the vector never grows under them. Page order follows refs, whichever lane finishes first.
    out.pages.resize(n);
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    auto lane = [&](uint64_t) {
        for (;;) {
            // The shared counter gives each index to one lane, so a lane with small pages simply
            // takes more of them. After a failure the others finish their current page and stop at
            // the next claim.
            const uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n || failed.load(std::memory_order_relaxed)) return;
            auto page = read_data_page(refs[i], codec, owner);
            if (!page) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            out.pages[i] = std::move(*page);
        }
    };
    // There are no more lanes than pages, and at least one even for an empty chunk or lanes = 0;
    // with no pages that lane returns at once.
    parallel_for(std::max<uint64_t>(1, std::min(lanes, n)), lane);
    if (failed.load()) return std::nullopt;
    return out;
}

Result<void> check_chunk_pages(const ChunkPages& pages, const ColumnSchema& column, int64_t group_rows) {
    // The sign is tested first, since a negative count would become a huge one in the cast.
    if (group_rows < 0 || pages.rows != uint64_t(group_rows))
        return fail(EngineError::format("column chunk row count disagrees with its row group"));
    // A dictionary whose bytes do not split into entries, and any Bool
    // dictionary, is left to the dictionary decoder's own refusal.
    if (!pages.dictionary || column.kind == Kind::Bool) return {};
    const PageBytes& d = *pages.dictionary;
    uint64_t entries = 0;
    if (column.kind == Kind::Str) {
        // Each entry is a four-byte length and then its bytes: a two-letter string moves p by 6.
        // The lengths are compared with what is left, so p never passes the end.
        for (uint64_t p = 0; p < d.size(); ++entries) {
            if (d.size() - p < 4) return {};
            uint32_t len;
            // Copied out because an entry can start at any offset, where a direct 32-bit read
            // could be misaligned.
            std::memcpy(&len, d.data() + p, 4);
            if (len > d.size() - p - 4) return {};
            p += 4 + uint64_t(len);
        }
    } else {
        // Other kinds have entries of fixed width, so the count is a division: 24 bytes of INT64
        // are 3 entries, and of INT32 are 6.
        const uint64_t width = column.physical_type == PHYSICAL_INT32 || column.physical_type == PHYSICAL_FLOAT ? 4 : 8;
        if (d.size() % width != 0) return {};
        entries = d.size() / width;
    }
    if (entries != pages.dictionary_values)
        return fail(EngineError::format("dictionary entry count disagrees with its page header"));
    return {};
}

Result<ChunkPages> read_column_chunk(std::span<const uint8_t> file, const std::vector<RowGroupMeta>& row_groups,
                                     uint64_t row_group, uint64_t column, PageFilter* filter,
                                     const std::shared_ptr<const void>& owner) {
    // The indexes are a precondition on the caller, whereas the offsets and sizes found in the
    // metadata are checked and reported as errors.
    DV_ASSERT(row_group < row_groups.size() && column < row_groups[row_group].columns.size());
    const ColumnChunkMeta& m = row_groups[row_group].columns[column];
    const std::span<const uint8_t> bytes = DV_TRY(column_chunk_bytes(file, m));
    return read_chunk_pages(bytes, m.codec, filter, owner);
}

}  // namespace dravik

namespace dravik {

Result<ChunkPages> read_chunk_pages_with_lanes(std::span<const uint8_t> file, const std::vector<RowGroupMeta>& row_groups,
                                               uint64_t row_group, uint64_t column, uint64_t lanes,
                                               const std::shared_ptr<const void>& owner) {
    DV_ASSERT(row_group < row_groups.size() && column < row_groups[row_group].columns.size());
    const ColumnChunkMeta& m = row_groups[row_group].columns[column];
    if (page_lanes_enabled()) {
        // Either failure falls through to the ordered read below, which meets the bad page again
        // and returns its error. A damaged chunk may thus be decompressed twice, a good one once.
        if (auto bytes = column_chunk_bytes(file, m))
            if (auto pages = read_chunk_pages_on_lanes(*bytes, m.codec, lanes, owner)) return std::move(*pages);
    }
    // Also the path when lanes are switched off. The null filter keeps every data page, so both
    // paths return the same set.
    return read_column_chunk(file, row_groups, row_group, column, nullptr, owner);
}

}  // namespace dravik
