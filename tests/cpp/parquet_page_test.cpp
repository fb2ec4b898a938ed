// The page walk of a column chunk: locating the chunk, page kinds, V2 level
// bytes, the header limits and the errors of a malformed chunk.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "blockpool/large.h"
#include "io/parquet/page.h"
#include "io/parquet/snappy.h"
#include "parquet_bytes.h"

using namespace dravik;
using namespace dravik::parquet_test;

namespace {

// A decompressed page's bytes, for comparison with the expected ones.
Bytes bytes_of(const DataPage& p) { return Bytes(p.bytes().begin(), p.bytes().end()); }

// A literal-only Snappy stream of the bytes.
Bytes snappy_literal(const Bytes& b) {
    CompactWriter w;
    w.varint(b.size());
    Bytes out = w.out;
    out.push_back(uint8_t((b.size() - 1) << 2));
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::string walk_error(const Bytes& chunk, int32_t codec = CODEC_UNCOMPRESSED) {
    auto r = read_chunk_pages(chunk, codec);
    return r ? std::string("ok") : r.error().message();
}

}  // namespace

TEST(ParquetPages, Walk) {
    const Bytes values = le<int32_t>({1, 2, 3});
    // Dictionary twice, an index page, a V1 page and a V2 page.
    Bytes chunk = concat({page({2, 2, 0, le<int32_t>({9, 9})}), page({2, 1, 2, le<int32_t>({5})}),
                          page({1, 0, 0, Bytes{0xde, 0xad}}), page({0, 3, 0, values}),
                          page({3, 2, 8, concat({Bytes{0x03, 0x03}, Bytes{0x01, 0x07}}), std::nullopt, 2, true})});
    auto r = read_chunk_pages(chunk, CODEC_UNCOMPRESSED);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->dictionary);
    EXPECT_EQ(Bytes(r->dictionary->begin(), r->dictionary->end()), le<int32_t>({5}));
    ASSERT_EQ(r->pages.size(), 2u);
    EXPECT_EQ(r->pages[0].kind, DATA_PAGE_V1);
    EXPECT_EQ(bytes_of(r->pages[0]), values);
    EXPECT_EQ(r->pages[0].num_values, 3u);
    EXPECT_EQ(r->pages[1].kind, DATA_PAGE_V2);
    EXPECT_EQ(r->pages[1].def_levels_len, 2u);
    EXPECT_EQ(r->pages[1].encoding, 8u);
    EXPECT_EQ(r->pages[1].num_values, 2u);

    EXPECT_TRUE(read_chunk_pages({}, CODEC_SNAPPY)->pages.empty());
    auto dict_only = read_chunk_pages(page({2, 1, 0, le<int32_t>({4})}), CODEC_UNCOMPRESSED);
    ASSERT_TRUE(dict_only);
    EXPECT_TRUE(dict_only->dictionary);
    EXPECT_TRUE(dict_only->pages.empty());

    // V2 under Snappy: levels as stored, values decompressed or kept as stored.
    const Bytes levels{0x02, 0x03};
    auto v2 = read_chunk_pages(
        page({3, 2, 0, concat({levels, snappy_literal(le<int32_t>({7, 8}))}), int64_t(2 + 8), 2, true}), CODEC_SNAPPY);
    ASSERT_TRUE(v2) << v2.error().display();
    EXPECT_EQ(bytes_of(v2->pages[0]), concat({levels, le<int32_t>({7, 8})}));
    auto raw = read_chunk_pages(page({3, 2, 0, concat({levels, le<int32_t>({7, 8})}), std::nullopt, 2, false}),
                                CODEC_SNAPPY);
    ASSERT_TRUE(raw) << raw.error().display();
    EXPECT_EQ(bytes_of(raw->pages[0]), concat({levels, le<int32_t>({7, 8})}));
    auto levels_only = read_chunk_pages(page({3, 0, 0, levels, std::nullopt, 2, false}), CODEC_SNAPPY);
    ASSERT_TRUE(levels_only) << levels_only.error().display();
    EXPECT_EQ(bytes_of(levels_only->pages[0]), levels);
}

// Given the holder of the chunk's bytes, a page whose bytes are its stored
// body (V2 stored uncompressed, any page of an uncompressed chunk) refers to
// them in place and keeps the holder; a page that must be decompressed, and
// every page read without a holder, has bytes of its own. Both give the same
// bytes.
TEST(ParquetPages, StoredPagesAreTakenInPlaceWithTheirHolder) {
    const Bytes levels{0x02, 0x03};
    const Bytes values = le<int32_t>({7, 8});
    const Bytes raw_v2 = page({3, 2, 0, concat({levels, values}), std::nullopt, 2, false});
    const Bytes snappy_v2 = page({3, 2, 0, concat({levels, snappy_literal(values)}), int64_t(2 + 8), 2, true});
    const Bytes v1 = page({0, 2, 0, values});
    struct Case {
        const Bytes* chunk;
        int32_t codec;
        bool in_place;
    };
    for (const Case& c : {Case{&raw_v2, CODEC_SNAPPY, true}, Case{&raw_v2, CODEC_UNCOMPRESSED, true},
                          Case{&v1, CODEC_UNCOMPRESSED, true}, Case{&snappy_v2, CODEC_SNAPPY, false}}) {
        auto holder = std::make_shared<const Bytes>(*c.chunk);
        auto copied = read_chunk_pages(*holder, c.codec);
        auto kept = read_chunk_pages(*holder, c.codec, nullptr, holder);
        ASSERT_TRUE(copied && kept);
        ASSERT_EQ(kept->pages.size(), 1u);
        const DataPage& k = kept->pages[0];
        EXPECT_EQ(bytes_of(k), bytes_of(copied->pages[0]));
        EXPECT_TRUE(copied->pages[0].data);
        EXPECT_EQ(!k.data, c.in_place);
        const uint8_t* lo = holder->data();
        const bool inside = k.bytes().data() >= lo && k.bytes().data() + k.bytes().size() <= lo + holder->size();
        EXPECT_EQ(inside, c.in_place);
        EXPECT_EQ(k.stored_owner == holder, c.in_place);
    }
}

// A page of a quarter MiB and more, data or dictionary, is a mapping of the
// large-mapping cache: once freed, its memory serves the next page of its
// size, which overwrites every byte (V1 and dictionaries decompressed, V2
// kept as stored).
TEST(ParquetPages, LargePagesReuseFreedMappings) {
    const uint64_t saved = large_cache_set_cap(uint64_t(256) << 20);
    const uint64_t big = (uint64_t(3) << 20) + 5, quarter = (uint64_t(5) << 16) + 3;
    // Data pages V1 and V2, and dictionary pages, of several MiB and of under one.
    const std::pair<int32_t, uint64_t> cases[] = {{0, big}, {3, big}, {2, big}, {0, quarter}, {2, quarter}};
    for (const auto& [type, n] : cases) {
        auto body = [&](uint8_t seed) {
            Bytes b(n);
            for (uint64_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
            return b;
        };
        auto read = [&](const Bytes& b) {
            auto r = read_chunk_pages(page({type, 1, 0, b, std::nullopt, 0, false}), CODEC_UNCOMPRESSED);
            EXPECT_TRUE(r) << r.error().display();
            if (!r) return Bytes{};
            if (type == 2) return r->dictionary ? Bytes(r->dictionary->begin(), r->dictionary->end()) : Bytes{};
            return bytes_of(r->pages.at(0));
        };
        const Bytes first = body(1), second = body(2);
        EXPECT_EQ(read(first), first);
        const LargeCacheUsage before = large_cache_usage();
        EXPECT_EQ(read(second), second);
        EXPECT_EQ(large_cache_usage().hits, before.hits + 1) << "page type " << type << ", " << n << " bytes";
    }
    large_cache_set_cap(saved);
}

TEST(ParquetPages, Errors) {
    auto header_only = [](std::function<void(CompactWriter&)> fields) {
        CompactWriter w;
        fields(w);
        w.end();
        return w.out;
    };
    const Bytes good = page({0, 1, 0, le<int32_t>({1})});
    struct Case {
        const char* name;
        Bytes chunk;
        int32_t codec;
        std::string error;
    } cases[] = {
        {"lone_zero_after_last_page", concat({good, Bytes{0x00}}), 0, "page type -1 is not supported"},
        {"cut_header_after_last_page", concat({good, Bytes{0x15}}), 0, "metadata truncated"},
        {"type_4", header_only([](CompactWriter& w) { w.i32(1, 4), w.i32(2, 0), w.i32(3, 0); }), 0,
         "page type 4 is not supported"},
        {"body_past_chunk", header_only([](CompactWriter& w) { w.i32(1, 0), w.i32(2, 5), w.i32(3, 5); }), 0,
         "page body runs past its chunk"},
        {"data_page_without_header", header_only([](CompactWriter& w) { w.i32(1, 0), w.i32(2, 0), w.i32(3, 0); }), 0,
         "data page lacks its header"},
        {"dictionary_without_header", header_only([](CompactWriter& w) { w.i32(1, 2), w.i32(2, 0), w.i32(3, 0); }), 0,
         "dictionary page lacks its header"},
        {"v2_without_header", header_only([](CompactWriter& w) { w.i32(1, 3), w.i32(2, 0), w.i32(3, 0); }), 0,
         "data page lacks its header"},
        {"dictionary_encoding_8", page({2, 1, 8, le<int32_t>({1})}), 0, "dictionary page encoding 8 is not supported"},
        {"v2_levels_past_body", page({3, 1, 0, Bytes{1, 2}, int64_t(9), 3, false}), 0,
         "page levels run past the page body"},
        {"v2_levels_above_uncompressed", page({3, 1, 0, Bytes{1, 2, 3}, int64_t(1), 2, false}), 0,
         "page header field out of range"},
        {"negative_size", header_only([](CompactWriter& w) { w.i32(1, 0), w.i32(2, 0), w.i32(3, -1); }), 0,
         "page header field out of range"},
        {"size_above_2_31", header_only([](CompactWriter& w) { w.i32(1, 0), w.i64(2, int64_t(1) << 31), w.i32(3, 0); }),
         0, "page header field out of range"},
        {"negative_value_count", page({0, -1, 0, le<int32_t>({1})}), 0, "page header field out of range"},
        {"gzip", good, 2, "compression codec 2 is not supported"},
        {"snappy_length_disagrees", page({0, 1, 0, snappy_literal(le<int32_t>({1})), int64_t(5)}), 1,
         "snappy length disagrees with the page header"},
    };
    for (const Case& c : cases) EXPECT_EQ(walk_error(c.chunk, c.codec), c.error) << c.name;
    // Repetition levels.
    CompactWriter w;
    w.i32(1, 3), w.i32(2, 0), w.i32(3, 0);
    w.begin_field(8), w.i32(1, 0), w.i32(6, 1), w.end();
    w.end();
    EXPECT_EQ(walk_error(w.out), "repetition levels are not supported");
}

TEST(ParquetPages, LocateChunk) {
    const Bytes pages = concat({page({2, 1, 0, le<int64_t>({4})}), page({0, 1, 0, le<int64_t>({5})})});
    Bytes file = concat({Bytes{'P', 'A', 'R', '1'}, pages});
    ColumnChunkMeta m;
    m.dictionary_page_offset = 4;
    m.data_page_offset = int64_t(4 + page({2, 1, 0, le<int64_t>({4})}).size());
    m.total_compressed_size = int64_t(pages.size());
    std::vector<RowGroupMeta> groups{RowGroupMeta{{m}, 1}};
    auto r = read_column_chunk(file, groups, 0, 0);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->dictionary);
    EXPECT_EQ(r->pages.size(), 1u);
    // A dictionary offset of 0, or not below the data offset, is not the start.
    for (int64_t d : {int64_t(0), m.data_page_offset}) {
        groups[0].columns[0].dictionary_page_offset = d;
        groups[0].columns[0].total_compressed_size = int64_t(file.size()) - m.data_page_offset;
        auto k = read_column_chunk(file, groups, 0, 0);
        ASSERT_TRUE(k) << k.error().display();
        EXPECT_FALSE(k->dictionary);
    }
    // A chunk without data pages may give data offset 0: the dictionary starts it.
    groups[0].columns[0].dictionary_page_offset = 4;
    groups[0].columns[0].data_page_offset = 0;
    groups[0].columns[0].total_compressed_size = int64_t(page({2, 1, 0, le<int64_t>({4})}).size());
    auto no_data = read_column_chunk(file, groups, 0, 0);
    ASSERT_TRUE(no_data) << no_data.error().display();
    EXPECT_TRUE(no_data->dictionary);
    EXPECT_TRUE(no_data->pages.empty());
    groups[0].columns[0] = m;
    groups[0].columns[0].dictionary_page_offset = std::nullopt;
    groups[0].columns[0].total_compressed_size = int64_t(file.size()) - m.data_page_offset;
    // Reaching exactly to the end of the file is fine; one byte more is not.
    groups[0].columns[0].total_compressed_size += 1;
    EXPECT_EQ(read_column_chunk(file, groups, 0, 0).error(), EngineError::format("column chunk runs past the file"));
    groups[0].columns[0].data_page_offset = -1;
    EXPECT_EQ(read_column_chunk(file, groups, 0, 0).error(), EngineError::format("column chunk runs past the file"));
}
