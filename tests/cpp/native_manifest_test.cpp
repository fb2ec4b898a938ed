// Manifest parsing (every check and its message), encoding round trips,
// wanted-column parses and the atomic write and read of a table directory.
#include "io/native/manifest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "io/native/fileio.h"
#include "native_tmpdir.h"

using namespace dravik;
using namespace dravik::native_test;

namespace {

// Manifest bytes assembled field by field.
struct Bytes {
    // The methods append here and return the builder, so a chain of calls reads in file order and
    // ends by taking b out.
    std::vector<uint8_t> b;
    Bytes& magic() {
        put_bytes(b, "dvkman\0\0", 8);
        return *this;
    }
    Bytes& u8(uint8_t v) { return put_u8(b, v), *this; }
    Bytes& u16(uint16_t v) { return put_u16(b, v), *this; }
    Bytes& u32(uint32_t v) { return put_u32(b, v), *this; }
    Bytes& u64(uint64_t v) { return put_u64(b, v), *this; }
    // Text is a four-byte length counted in bytes, then the characters with no terminator.
    Bytes& text(std::string_view s) {
        put_u32(b, uint32_t(s.size()));
        put_bytes(b, s.data(), s.size());
        return *this;
    }
    // The head takes 8 + 2 + 4 + 8 = 22 bytes, which is a whole manifest when there are no
    // columns.
    Bytes& head(uint16_t version, uint32_t ncols, uint64_t rows) { return magic().u16(version).u32(ncols).u64(rows); }
    // One column entry with a single record of `lanes` (and no extents for v2).
    Bytes& column(std::string_view name, uint8_t kind, std::string_view file, uint64_t lanes, bool v2 = true) {
        text(name).u8(kind).text(file).u32(1).u64(16).u64(lanes);
        // Version 2 has an extent count after the records. Version 1 ends the column entry at the
        // records.
        if (v2) u32(0);
        return *this;
    }
};

struct ParseCase {
    const char* name;
    std::vector<uint8_t> bytes;
    // Holds the message without the "format error: " prefix, which the test adds before comparing.
    const char* error;  // null: parses
};

std::vector<ParseCase> parse_cases() {
    std::vector<ParseCase> c;
    c.push_back({"empty table", Bytes().head(2, 0, 7).b, nullptr});
    c.push_back({"one byte past the end", Bytes().head(2, 0, 7).u8(0).b, "trailing bytes after manifest"});
    c.push_back({"seven bytes", std::vector<uint8_t>(7, 'd'), "manifest truncated"});
    // The magic is complete, but only one of the two version bytes follows.
    c.push_back({"nine bytes", Bytes().magic().u8(2).b, "manifest truncated"});
    c.push_back({"bad magic", Bytes().u64(1).u16(2).u32(0).u64(0).b, "bad manifest magic"});
    c.push_back({"version 3", Bytes().head(3, 0, 0).b, "unsupported format version"});
    c.push_back({"version 1 without extents", Bytes().head(1, 1, 5).column("a", 1, "c000.dvk", 5, false).b, nullptr});
    // The same bytes parse as version 1. Under version 2 the parser still wants an extent count
    // after the record and meets the end of the input.
    c.push_back({"version 1 relabelled 2", Bytes().head(2, 1, 5).column("a", 1, "c000.dvk", 5, false).b,
                 "manifest truncated"});
    // Kind 4 gets its own message because it is a known kind that a column can't have, unlike 7
    // and 200 below.
    c.push_back({"table kind", Bytes().head(2, 1, 5).column("a", 4, "c000.dvk", 5).b, "table kind is not a column kind"});
    c.push_back({"kind 7", Bytes().head(2, 1, 5).column("a", 7, "c000.dvk", 5).b, "unknown kind code 7"});
    c.push_back({"kind 200", Bytes().head(2, 1, 5).column("a", 200, "c000.dvk", 5).b, "unknown kind code 200"});
    // The last name has no path separator, so two dots in a row are enough for a refusal.
    for (const char* f : {"sub/c000.dvk", "../c000.dvk", "c..1.dvk"})
        c.push_back({f, Bytes().head(2, 1, 5).column("a", 1, f, 5).b, "column file name escapes the table directory"});
    // A length greater than the whole manifest has its own message, which names the length.
    c.push_back({"name longer than the manifest", Bytes().head(2, 1, 5).u32(1000).b,
                 "column name length 1000 exceeds manifest size"});
    // Here the length 10 is below the manifest's 34 bytes, but only 8 bytes remain after it, so
    // the general truncation message applies.
    c.push_back({"name past the remaining bytes", Bytes().head(2, 1, 5).u32(10).u64(0).b, "manifest truncated"});
    // The byte 0xff can't occur in valid UTF-8.
    c.push_back({"file name not UTF-8", Bytes().head(2, 1, 5).text("a").u8(1).text("c\xff.dvk").u32(0).u32(0).b,
                 "column file name is not valid text"});
    c.push_back({"duplicate names", Bytes().head(2, 2, 5).column("a", 1, "c000.dvk", 5).column("a", 1, "c001.dvk", 5).b,
                 "duplicate column name a"});
    c.push_back({"rows disagree", Bytes().head(2, 1, 5).column("a", 1, "c000.dvk", 4).b,
                 "column a rows disagree with the table"});
    // With no records the lanes add up to 0, which disagrees with the 5 rows in the head.
    c.push_back({"no records for rows", Bytes().head(2, 1, 5).text("a").u8(1).text("c000.dvk").u32(0).u32(0).b,
                 "column a rows disagree with the table"});
    // Two records of 2^64 - 1 lanes saturate instead of wrapping to a small total.
    c.push_back({"saturating lane sum",
                 Bytes().head(2, 1, UINT64_MAX - 1).text("a").u8(1).text("c000.dvk").u32(2).u64(16).u64(UINT64_MAX)
                     .u64(24).u64(UINT64_MAX).u32(0).b,
                 "column a rows disagree with the table"});
    // The entry claims 2^30 records and then ends, so the parser must report truncation whatever
    // the count says.
    c.push_back({"record count past the end", Bytes().head(2, 1, 5).text("a").u8(1).text("c000.dvk").u32(1u << 30).b,
                 "manifest truncated"});
    return c;
}

}  // namespace

TEST(Manifest, ParseChecksInOrder) {
    for (const auto& pc : parse_cases()) {
        auto r = parse_manifest(pc.bytes);
        if (!pc.error) {
            EXPECT_TRUE(r.has_value()) << pc.name << ": " << (r ? "" : r.error().display());
            continue;
        }
        ASSERT_FALSE(r.has_value()) << pc.name;
        EXPECT_EQ(r.error().display(), std::string("format error: ") + pc.error) << pc.name;
    }
    auto empty = parse_manifest(Bytes().head(2, 0, 7).b);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->total_rows, 7u);
    EXPECT_TRUE(empty->columns.empty());
    auto v1 = parse_manifest(Bytes().head(1, 1, 5).column("a", 1, "c000.dvk", 5, false).b);
    ASSERT_TRUE(v1);
    EXPECT_TRUE(v1->columns[0].extents.empty());
    EXPECT_EQ(v1->columns[0].records, (std::vector<RecordRef>{{16, 5}}));
}

TEST(Manifest, WantedColumnsSkipTheOthers) {
    auto bytes = Bytes()
                     .head(2, 3, 5)
                     .column("a", 1, "c000.dvk", 4)  // rows disagree, but not wanted
                     .column("b", 3, "c001.dvk", 5)
                     .column("a2", 1, "c002.dvk", 5)
                     .b;
    auto m = parse_manifest(bytes, std::vector<std::string>{"b"});
    ASSERT_TRUE(m) << m.error().display();
    // Skipped columns keep their place in the list, so indexes still match the file's column
    // order. Only their records are left empty.
    ASSERT_EQ(m->columns.size(), 3u);
    EXPECT_TRUE(m->columns[0].records.empty());
    EXPECT_EQ(m->columns[1].records.size(), 1u);
    EXPECT_EQ(m->columns[1].kind, Kind::Str);
    auto all = parse_manifest(bytes);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "column a rows disagree with the table");
    // Duplicates count even among columns nobody asked for.
    auto dup = Bytes().head(2, 2, 5).column("x", 1, "c000.dvk", 5).column("x", 1, "c001.dvk", 5).b;
    auto d = parse_manifest(dup, std::vector<std::string>{"y"});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "duplicate column name x");
}

TEST(Manifest, EncodeParseRoundTripAndAtomicWrite) {
    Manifest m;
    m.total_rows = 4100;
    // The lanes add up to 2048 + 2048 + 4 = 4100. They must equal total_rows, or parsing the
    // encoded bytes would fail the row check.
    ManifestColumn a{"id", Kind::Timestamp, column_file_name(0), {{16, 2048}, {16500, 2048}, {33000, 4}}, {}};
    a.extents.push_back({uint16_t(ExtentTag::Sketch), 0, 0, {{40000, 4098}}});
    a.extents.push_back({uint16_t(ExtentTag::BlockIndex), 7, 9, {{44104, 100}}});  // reserved words kept
    // The name ends in a character of two UTF-8 bytes, so the round trip also covers text whose
    // byte length differs from its character count.
    ManifestColumn b{"name\xc3\xa9", Kind::Str, column_file_name(1000), {{16, 4100}}, {}};
    b.extents.push_back({uint16_t(ExtentTag::DictRecords), 0, 0, {{16, 10}, {200, 3}}});
    m.columns = {a, b};
    // The number is padded to at least three digits and grows beyond that: 7 gives c007 and 1000
    // gives c1000.
    EXPECT_EQ(m.columns[1].file, "c1000.dvk");
    EXPECT_EQ(column_file_name(7), "c007.dvk");
    auto bytes = encode_manifest(m);
    auto back = parse_manifest(bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(back->columns[1].dict_extent()->pieces.size(), 2u);

    TmpDir d;
    ASSERT_TRUE(write_manifest(d.path() + "/", m));
    // The temporary name must be gone once the write has succeeded.
    EXPECT_FALSE(std::filesystem::exists(d.file("manifest.dvk.tmp")));
    // The directory was written with one trailing slash and is read with two, and both must lead
    // to the same manifest.
    auto read = read_manifest(d.path() + "//", std::vector<std::string>{"id"});
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->columns[0], m.columns[0]);
    EXPECT_TRUE(read->columns[1].records.empty());

    auto missing = read_manifest(d.file("nope"));
    ASSERT_FALSE(missing);
    // A directory that doesn't exist is reported as an Io error, which callers can tell apart from
    // the format errors of a damaged manifest.
    EXPECT_EQ(missing.error().variant(), EngineError::Variant::Io);
}
