// Datasets: the manifest parser's refusals, segment pruning on the key,
// morsel numbering of the segments' block indexes, and dictionary handling.
#include <gtest/gtest.h>

#include <filesystem>

#include "builder/builder.h"
#include "decode/decode.h"
#include "io/dataset.h"
#include "io/native/fileio.h"
#include "io/native/writer.h"
#include "kernels/table.h"
#include "native_tmpdir.h"

using namespace dravik;
using namespace dravik::native_test;

namespace {

// One segment entry of a test manifest. Both bounds are inclusive, so keys 0 to 99 are written as
// lo 0, hi 99, and lo above hi stands for an empty range.
struct Seg {
    std::string dir;
    int64_t lo, hi;
};

// Serialises a manifest by hand, so tests can produce inputs that must be refused. Field order
// matters beyond the parser: the malformed-input test patches bytes by offset, counting 8 magic
// bytes, 2 for the version, 4 for the key and 4 for the column count, which puts the first name
// length at byte 18.
std::vector<uint8_t> manifest_bytes(const std::vector<std::tuple<std::string, uint8_t, uint8_t>>& cols,
                                    const std::vector<Seg>& segs, uint16_t version = 1, uint32_t key = 0) {
    std::vector<uint8_t> b{'d', 'v', 'k', 's', 'e', 't', 0, 0};
    put_u16(b, version);
    put_u32(b, key);
    put_u32(b, uint32_t(cols.size()));
    for (const auto& [n, k, f] : cols) {
        put_u32(b, uint32_t(n.size()));
        put_bytes(b, n.data(), n.size());
        put_u8(b, k);
        put_u8(b, f);
    }
    put_u32(b, uint32_t(segs.size()));
    for (const Seg& s : segs) {
        put_u32(b, uint32_t(s.dir.size()));
        put_bytes(b, s.dir.data(), s.dir.size());
        put_u64(b, 0);
        // The cast keeps the two's complement bits, so a negative bound would be stored unchanged.
        put_u64(b, uint64_t(s.lo));
        put_u64(b, uint64_t(s.hi));
    }
    return b;
}

// Folds success and failure into one string, so a single comparison checks both that parsing
// failed and which refusal was reported.
std::string parse_error(const std::vector<uint8_t>& b) {
    auto r = parse_dataset_manifest_bytes(b);
    return r ? "ok" : r.error().display();
}

// Builds a two-column table whose keys are consecutive because the step works out to 1: lo 50 with
// n 101 gives 50 to 150. With low_card the strings alternate between two values; otherwise each
// row has its own.
CellRef segment_table(int64_t lo, uint64_t n, bool low_card) {
    IntBuilder k = int_builder_new(Kind::Int);
    StrBuilder s = str_builder_new();
    for (uint64_t i = 0; i < n; ++i) {
        int_builder_push(k, lo + int64_t(i * uint64_t(std::max<int64_t>(1, 1))));
        str_builder_push(s, low_card ? (i % 2 ? "a" : "b") : "v" + std::to_string(i));
    }
    auto t = table_from_columns(std::vector<std::string>{"k", "s"},
                                {int_builder_finish(std::move(k)), str_builder_finish(std::move(s))});
    return std::move(*t);
}

}  // namespace

TEST(DatasetManifest, RefusesMalformedManifests) {
    std::vector<std::tuple<std::string, uint8_t, uint8_t>> cols{{"k", 1, 0}, {"t", 4, 0}};
    auto good = manifest_bytes(cols, {{"s0", 0, 9}});
    EXPECT_EQ(parse_error(good), "ok");
    // Seven bytes end inside the magic, and nine in the next case end halfway through the version.
    EXPECT_EQ(parse_error({good.begin(), good.begin() + 7}), "format error: dataset manifest truncated");
    EXPECT_EQ(parse_error({good.begin(), good.begin() + 9}), "format error: dataset manifest truncated");
    EXPECT_EQ(parse_error(manifest_bytes(cols, {}, 2)), "format error: unsupported dataset format version");
    // "x..y" is refused too, although its dots are not a path component of their own.
    for (const char* d : {"a/b", "x..y", ".."})
        EXPECT_EQ(parse_error(manifest_bytes(cols, {{d, 0, 1}})),
                  "format error: segment dir escapes the dataset directory")
            << d;
    EXPECT_EQ(parse_error(manifest_bytes({{"k", 5, 0}}, {})), "format error: unknown kind code 5");
    auto trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(parse_error(trailing), "format error: trailing bytes after dataset manifest");
    auto huge = manifest_bytes({{"k", 1, 0}}, {});
    huge[18] = 0xff;  // the first column name's length
    huge[19] = 0xff;
    EXPECT_EQ(parse_error(huge), "format error: column name length 65535 exceeds manifest size");
    // Length 20 is below the manifest's 29 bytes, so it passes the size check that stops 65535,
    // but only 7 bytes follow the length field.
    auto past = manifest_bytes({{"k", 1, 0}}, {});
    past[18] = 20;
    EXPECT_EQ(parse_error(past), "format error: dataset manifest truncated");
}

TEST(DatasetScan, PrunesOnTheKeyAndNumbersMorsels) {
    TmpDir tmp;
    std::string ds = tmp.path();
    struct {
        std::string dir;
        int64_t lo;
        uint64_t n;
    } segs[] = {{"s0", 0, 100}, {"s1", 50, 101}, {"s2", 1000, 5000}, {"s3", 7000, 3000}};
    std::vector<Seg> entries;
    for (const auto& s : segs) {
        CellRef t = segment_table(s.lo, s.n, true);
        ASSERT_TRUE(write_table_dir(t.get(), ds + "/" + s.dir).has_value());
        // The upper bound is inclusive, hence the minus one: s1 covers 50 to 150.
        entries.push_back({s.dir, s.lo, s.lo + int64_t(s.n) - 1});
    }
    entries.push_back({"never", 10, 5});  // empty range: never opened
    write_bytes(ds + "/dataset.dvk", manifest_bytes({{"k", 1, 0}, {"s", 3, 1}}, entries));
    DatasetManifest m = *parse_dataset_manifest(ds);

    std::vector<ColumnRange> lower{ColumnRange{"k", RangeBound{int64_t(100)}, std::nullopt, std::nullopt}};
    auto r = scan_dataset(ds, m.columns, 0, lower, {"k", "s"});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->parts.size(), 3u) << "[0, 99] is skipped, [50, 150] is read";
    // Pruning drops whole segments and does not filter rows, so s1 still starts at 50, below the
    // bound of 100.
    EXPECT_EQ(vector_into_int(r->parts[0]->children()[1]).values[0], 50);
    // All parts share their own dictionaries; the flag lets GlobalDict codes stay.
    for (const CellRef& part : r->parts) {
        const Cell* s = part->children()[2];
        // A column may be split into chunks under a Directory cell, in which case the encoding to
        // check is that of its first chunk.
        EXPECT_EQ(s->enc() == Encoding::Directory ? s->children()[0]->enc() : s->enc(), Encoding::GlobalDict);
    }
    ASSERT_TRUE(r->estimates[0].has_value());

    std::vector<ColumnRange> fl{ColumnRange{"k", RangeBound{1e9}, std::nullopt, std::nullopt}};
    EXPECT_EQ(scan_dataset(ds, m.columns, 0, fl, {"k"})->parts.size(), 4u) << "a Float bound prunes nothing";

    std::vector<ColumnRange> hi{ColumnRange{"k", RangeBound{int64_t(1000)}, std::nullopt, std::nullopt}};
    auto two = scan_dataset(ds, m.columns, 0, hi, {"k"});
    ASSERT_EQ(two->parts.size(), 2u);
    EXPECT_EQ(two->parts[0]->lanes, 5000u);

    // No key is below zero, so every segment is pruned. The scan still returns one part with zero
    // lanes instead of an empty list.
    std::vector<ColumnRange> none{ColumnRange{"k", std::nullopt, RangeBound{int64_t(-1)}, std::nullopt}};
    auto empty = scan_dataset(ds, m.columns, 0, none, {"k", "s"});
    ASSERT_EQ(empty->parts.size(), 1u);
    EXPECT_EQ(empty->parts[0]->lanes, 0u);
    EXPECT_FALSE(empty->estimates[1].has_value());
    EXPECT_FALSE(scan_dataset(ds, m.columns, 0, {}, {"nope"}).has_value());
}

TEST(DatasetScan, SegmentMorselsAndBlockIndexes) {
    TmpDir tmp;
    std::string ds = tmp.path();
    // Clustered unsorted keys with many blocks get block indexes; 5000 rows
    // cover three morsels.
    auto seg = [&](const std::string& d, uint64_t n) {
        IntBuilder k = int_builder_new(Kind::Int);
        // Since 37 and 70 share no factor, each of 70 blocks gets its own run of 8 keys in
        // shuffled order: block 0 holds 0 to 7, block 1 holds 296 to 303, block 2 holds 32 to 39.
        for (uint64_t i = 0; i < n; ++i) int_builder_push(k, int64_t((i / 2048 * 37 % 70) * 8 + (i % 8)));
        auto t = table_from_columns(std::vector<std::string>{"k"}, {int_builder_finish(std::move(k))});
        ASSERT_TRUE(write_table_dir(t->get(), ds + "/" + d).has_value());
    };
    seg("a", 5000);
    seg("b", 3000);
    seg("c", 2048 * 70);
    // The scan below passes no bounds, so these ranges need only be non-empty. They are not
    // derived from the keys, and a scan with bounds would need real ones.
    write_bytes(ds + "/dataset.dvk", manifest_bytes({{"k", 1, 0}}, {{"a", 0, 10}, {"b", 0, 10}, {"c", 0, 1000}}));
    DatasetManifest m = *parse_dataset_manifest(ds);
    auto r = scan_dataset(ds, m.columns, 0, {}, {"k"});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->block_indexes.size(), 1u) << "only the 70-block segment is worth an index";
    // Each segment rounds up to whole morsels of 2048 rows by itself; packed together, the 8000
    // rows would take only four.
    EXPECT_EQ(r->block_indexes[0].first_morsel, 5u) << "segments of 5000 and 3000 rows take morsels 0-2 and 3-4";
}
