// Block indexes: the builder's rules (few blocks, ascending columns, the
// postings bound, kinds that cannot be indexed, the pair cap), the extent
// bytes, the validating parser, and the cached reader over a table directory.
#include "io/blockindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "encode/encode.h"
#include "io/native/fileio.h"
#include "io/native/manifest.h"
#include "native_tmpdir.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::native_test;
using namespace dravik::test_util;

namespace {

// 64 blocks holding `postings` distinct (key, block) pairs over 100 keys, in
// an order that is not ascending across blocks.
BlockIndexBuilder scattered(uint64_t postings) {
    std::vector<std::vector<OI>> blocks(64);
    for (uint64_t j = 0; j < postings; ++j) blocks[(j / 100) + 8 * (j % 8)].push_back(int64_t(j % 100));
    BlockIndexBuilder b;
    for (auto& v : blocks) {
        if (v.empty()) v.push_back(std::nullopt);
        block_index_add_block(b, ints(v).get());
    }
    return b;
}

BlockIndex small_index() {
    auto ix = block_index_finish(scattered(799));
    EXPECT_TRUE(ix.has_value());
    return ix.value_or(BlockIndex{});
}

}  // namespace

TEST(BlockIndex, BuilderKeepsOnlyIndexesThatPrune) {
    auto ix = block_index_finish(scattered(799));
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->keys.size(), 100u);
    EXPECT_EQ(ix->postings.size(), 799u);
    EXPECT_EQ(ix->offsets.front(), 0u);
    EXPECT_EQ(ix->offsets.back(), 799u);
    for (int64_t k : ix->keys) {
        auto blocks = ix->blocks_of(k);
        for (size_t i = 1; i < blocks.size(); ++i) EXPECT_LT(blocks[i - 1], blocks[i]);
    }
    EXPECT_FALSE(block_index_finish(scattered(800)));

    // 15 blocks never get one; nor do ascending columns (equal values across a boundary included).
    BlockIndexBuilder few;
    for (int i = 0; i < 15; ++i) block_index_add_block(few, ints({int64_t(15 - i)}).get());
    EXPECT_FALSE(block_index_finish(std::move(few)));
    BlockIndexBuilder asc;
    for (int i = 0; i < 64; ++i) block_index_add_block(asc, ints({int64_t(10 * i), int64_t(10 * i + 10)}).get());
    EXPECT_FALSE(block_index_finish(std::move(asc)));

    // A Str block disables the builder for good.
    BlockIndexBuilder mixed = scattered(799);
    block_index_add_block(mixed, strs({"a"}).get());
    EXPECT_FALSE(block_index_finish(std::move(mixed)));
}

TEST(BlockIndex, BuilderGivesUpPastItsPairCap) {
    BlockIndexBuilder b;
    std::vector<int64_t> v(2048);
    // 2049 blocks of 2048 distinct values each pass 2^22 pairs.
    for (uint64_t blk = 0; blk < 2049; ++blk) {
        for (uint64_t i = 0; i < 2048; ++i) v[i] = int64_t(((blk * 2048 + i) * 2654435761u) % 100000007);
        block_index_add_block(b, plain_int_block(v, NO_MASK).get());
    }
    EXPECT_TRUE(b.held.empty());
    EXPECT_EQ(b.pairs, 0u);
    EXPECT_FALSE(block_index_finish(std::move(b)));
}

TEST(BlockIndex, ExtentBytesAndTheirChecks) {
    BlockIndex ix = small_index();
    auto bytes = encode_block_index(ix);
    ASSERT_EQ(bytes.size(), 28 + 12 * ix.keys.size() + 4 * ix.postings.size());
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8)),
              (std::vector<uint8_t>{0x01, 0x00, 0x58, 0x44, 0x49, 0x4B, 0x56, 0x44}));
    auto back = parse_block_index(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ix);
    auto longer = bytes;
    longer.resize(bytes.size() + 13, 0xee);
    EXPECT_EQ(parse_block_index(longer), ix);

    const uint64_t k = ix.keys.size();
    auto edited = [&](auto&& edit) {
        auto b = bytes;
        edit(b.data());
        return parse_block_index(b).has_value();
    };
    EXPECT_FALSE(parse_block_index({bytes.data(), 23}));
    EXPECT_FALSE(edited([&](uint8_t* b) { store_le<uint32_t>(b + 24 + 8 * k, 1); }));  // offsets start at 1
    EXPECT_FALSE(edited([&](uint8_t* b) { store_le<uint32_t>(b + 24 + 8 * k + 4 * k, 798); }));  // last is p - 1
    EXPECT_FALSE(edited([&](uint8_t* b) { store_le<int64_t>(b + 24 + 8, ix.keys[0]); }));  // a repeated key
    EXPECT_FALSE(edited([&](uint8_t* b) { store_le<uint64_t>(b + 8, UINT64_MAX / 4); }));  // k overflows
    EXPECT_FALSE(edited([&](uint8_t* b) { store_le<uint64_t>(b + 16, 800); }));  // p past the bytes
    EXPECT_FALSE(edited([&](uint8_t* b) { b[0] = 2; }));
    // Postings: each key has some, in ascending order, below the block count.
    const uint64_t head = 28 + 12 * k;
    ASSERT_GE(ix.offsets[1], 2u);
    EXPECT_FALSE(edited([&](uint8_t* b) {
        store_le<uint32_t>(b + head, ix.postings[1]);
        store_le<uint32_t>(b + head + 4, ix.postings[0]);
    }));
    EXPECT_FALSE(edited([&](uint8_t* b) { store_le<uint32_t>(b + head + 4, ix.postings[0]); }));  // a repeat
    EXPECT_FALSE(edited([&](uint8_t* b) { store_le<uint32_t>(b + 24 + 8 * k + 4, 0); }));  // key 0 without postings
    EXPECT_FALSE(edited([&](uint8_t* b) { store_le<uint32_t>(b + 24 + 8 * k + 4, 100000); }));  // a run past p
    const uint32_t top = *std::max_element(ix.postings.begin(), ix.postings.end());
    EXPECT_TRUE(parse_block_index(bytes, top + 1));
    EXPECT_FALSE(parse_block_index(bytes, top));

    // No keys and no postings: one zero offset, nothing else to copy.
    std::vector<uint8_t> empty(28, 0);
    std::copy(bytes.begin(), bytes.begin() + 8, empty.begin());
    auto none = parse_block_index(empty);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->keys.empty());
    EXPECT_TRUE(none->postings.empty());
    EXPECT_EQ(none->offsets, std::vector<uint32_t>{0});
}

TEST(BlockIndex, ReaderCachesByFileIdentityAndExtent) {
    TmpDir d;
    BlockIndex ix = small_index();
    auto bytes = encode_block_index(ix);
    std::vector<uint8_t> file(16, 0);
    ExtentPiece at{file.size(), bytes.size()};
    put_bytes(file, bytes.data(), bytes.size());
    auto bad = bytes;
    store_le<uint32_t>(bad.data() + 24 + 8 * ix.keys.size(), 1);
    pad_to_8(file);
    ExtentPiece bad_at{file.size(), bad.size()};
    put_bytes(file, bad.data(), bad.size());
    write_bytes(d.file("c000.dvk"), file);
    auto bi = [](ExtentPiece p) { return SideExtent{uint16_t(ExtentTag::BlockIndex), 0, 0, {p}}; };
    // The index names blocks 0 to 63; the record headers carry no zone maps.
    const std::vector<RecordRef> recs(64, RecordRef{0, 2048});
    std::vector<RecordRef> few(recs.begin(), recs.begin() + 40);
    few.back().lanes = 25 * 2048;  // the same rows in 40 records
    Manifest m;
    m.total_rows = 64 * 2048;
    m.columns = {ManifestColumn{"k", Kind::Int, "c000.dvk", recs, {bi(at)}},
                 ManifestColumn{"split", Kind::Int, "c000.dvk", recs, {bi({at.offset, 100}), bi({at.offset, 100})}},
                 ManifestColumn{"bad", Kind::Int, "c000.dvk", recs, {bi(bad_at)}},
                 ManifestColumn{"s", Kind::Str, "c000.dvk", recs, {}},
                 ManifestColumn{"few", Kind::Int, "c000.dvk", few, {bi(at)}}};
    m.columns[1].extents.pop_back();
    m.columns[1].extents[0].pieces.push_back({at.offset + 100, bytes.size() - 100});
    ASSERT_TRUE(write_manifest(d.path(), m));

    uint64_t before = block_index_cache_size();
    auto r = read_block_indexes(d.path(), {"k", "missing", "s", "split"});
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 4u);
    ASSERT_TRUE((*r)[0]);
    EXPECT_EQ(*(*r)[0], ix);
    EXPECT_FALSE((*r)[1]);
    EXPECT_FALSE((*r)[2]);
    ASSERT_TRUE((*r)[3]);  // two pieces read back to back
    EXPECT_EQ(*(*r)[3], ix);
    // A damaged index, and one naming blocks past the column's 40 records,
    // are refused, on every call (neither is cached).
    for (const char* name : {"bad", "few", "bad"}) {
        auto damaged = read_block_indexes(d.path(), {"k", name});
        ASSERT_FALSE(damaged) << name;
        EXPECT_EQ(damaged.error().display(), std::string("format error: block index of column ") + name + " in " +
                                                 d.file("c000.dvk") + " is damaged");
    }
    auto again = read_block_indexes(d.path(), {"k"});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0].get(), (*r)[0].get());  // served from the cache
    EXPECT_LE(block_index_cache_size(), std::min<uint64_t>(before + 2, BLOCK_INDEX_CACHE_CAPACITY));

    // A rewrite of the file in place is read anew.
    write_bytes(d.file("c000.dvk"), file);
    auto fresh = read_block_indexes(d.path(), {"k"});
    ASSERT_TRUE(fresh && (*fresh)[0]);
    EXPECT_NE((*fresh)[0].get(), (*r)[0].get());

    EXPECT_FALSE(read_block_indexes(d.file("no-table"), {"k"}));
}

TEST(BlockIndex, CacheEvictsTheLeastRecentlyUsed) {
    TmpDir d;
    auto bytes = encode_block_index(small_index());
    // 65 extents at different offsets of one file: 65 different keys.
    std::vector<uint8_t> file(16, 0);
    Manifest m;
    m.total_rows = 64 * 2048;
    for (int i = 0; i < 65; ++i) {
        pad_to_8(file);
        ExtentPiece p{file.size(), bytes.size()};
        put_bytes(file, bytes.data(), bytes.size());
        m.columns.push_back(ManifestColumn{"c" + std::to_string(i), Kind::Int, "c000.dvk",
                                           std::vector<RecordRef>(64, RecordRef{0, 2048}),
                                           {{uint16_t(ExtentTag::BlockIndex), 0, 0, {p}}}});
    }
    write_bytes(d.file("c000.dvk"), file);
    ASSERT_TRUE(write_manifest(d.path(), m));
    std::vector<std::string> first64;
    for (int i = 0; i < 64; ++i) first64.push_back("c" + std::to_string(i));
    auto a = read_block_indexes(d.path(), first64);
    ASSERT_TRUE(a);
    EXPECT_EQ(block_index_cache_size(), BLOCK_INDEX_CACHE_CAPACITY);
    auto c0 = read_block_indexes(d.path(), {"c0"});  // c0 becomes the most recent
    EXPECT_EQ((*c0)[0].get(), (*a)[0].get());
    auto c64 = read_block_indexes(d.path(), {"c64"});  // pushes out c1
    ASSERT_TRUE(c64 && (*c64)[0]);
    EXPECT_EQ((*read_block_indexes(d.path(), {"c0"}))[0].get(), (*a)[0].get());
    EXPECT_NE((*read_block_indexes(d.path(), {"c1"}))[0].get(), (*a)[1].get());
}

TEST(BlockIndex, BuilderPairsAreEachBlocksDistinctValuesAscending) {
    // Blocks of every shape the builder orders: short and full, narrow spans
    // (through its bitmap), spans at and past the bitmap's reach, the ends of
    // the 64-bit range, repeats and nulls.
    struct Case {
        int64_t lo;
        uint64_t span;
        uint64_t lanes;
        bool nulls;
    };
    const Case cases[] = {
        {5, 0, 2048, false},           {1, 100, 2048, false},        {-50, 100, 2048, true},
        {0, 100000, 2048, false},      {7, (1u << 18) - 1, 2048, false}, {7, 1u << 18, 2048, true},
        {-3, 40, 63, false},           {-3, 40, 64, true},           {INT64_MIN, 1000, 2048, false},
        {INT64_MAX - 1000, 1000, 2048, true}, {INT64_MIN, UINT64_MAX, 2048, false}, {0, 63, 64, false},
    };
    BlockIndexBuilder b;
    std::vector<std::pair<int64_t, uint32_t>> want;
    uint64_t seed = 1;
    uint32_t blk = 0;
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            std::vector<OI> v(c.lanes);
            std::set<int64_t> distinct;
            for (uint64_t i = 0; i < c.lanes; ++i) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                // Both ends of the span always appear.
                const uint64_t off = i == 0 ? 0 : i == 1 ? c.span : c.span == UINT64_MAX ? seed : (seed >> 11) % (c.span + 1);
                const int64_t x = int64_t(uint64_t(c.lo) + off);
                if (c.nulls && i % 7 == 3) continue;
                v[i] = x;
                distinct.insert(x);
            }
            for (int64_t x : distinct) want.emplace_back(x, blk);
            block_index_add_block(b, ints(v).get());
            ++blk;
        }
    std::vector<std::pair<int64_t, uint32_t>> got;
    for (const auto& [at, values] : b.held)
        for (int64_t x : values) got.emplace_back(x, at);
    EXPECT_EQ(got, want);
    EXPECT_EQ(b.pairs, want.size());
    EXPECT_TRUE(std::all_of(b.bits.begin(), b.bits.end(), [](uint64_t w) { return w == 0; }));
}
