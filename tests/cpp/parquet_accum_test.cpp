// The column value accumulator over hand-built pages, and the conversion of
// chunks into engine blocks (the forms kept, row counts, refusals).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bitpack/bitpack.h"
#include "io/parquet/accum.h"
#include "io/parquet/convert.h"
#include "io/parquet/footer.h"
#include "io/parquet/files.h"
#include "native_tmpdir.h"
#include "parquet_bytes.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::parquet_test;
using namespace dravik::test_util;

namespace {

DataPage data_page(uint64_t n, uint32_t encoding, Bytes body) {
    DataPage p;
    p.num_values = n;
    p.encoding = encoding;
    p.data = std::make_shared<const PageBytes>(body.begin(), body.end());
    return p;
}

ColumnSchema int32_col(bool nullable, ConversionTag tag = ConversionTag::AsStored) {
    ColumnSchema c;
    c.name = "x";
    c.kind = Kind::Int;
    c.physical_type = PHYSICAL_INT32;
    c.nullable = nullable;
    c.conversion = {tag, 1};
    return c;
}

// Width byte then one bit-packed group of the indexes at width 2.
Bytes dict_indexes(std::vector<uint8_t> idx) {
    Bytes b{2, 0x03};
    uint32_t bits = 0;
    for (size_t i = 0; i < idx.size(); ++i) bits |= uint32_t(idx[i]) << (2 * i);
    b.push_back(uint8_t(bits)), b.push_back(uint8_t(bits >> 8));
    return b;
}

}  // namespace

TEST(ParquetAccum, Int32CodesAndNulls) {
    const ColumnSchema col = int32_col(false);
    ColumnAcc acc(Kind::Int);
    ASSERT_TRUE(decode_page_values(data_page(3, 0, le<int32_t>({5, 7, 6})), col, {}, acc));
    EXPECT_EQ(acc.base, 5);
    EXPECT_EQ(acc.codes, (std::vector<uint32_t>{0, 2, 1}));
    ASSERT_TRUE(decode_page_values(data_page(2, 0, le<int32_t>({3, 4})), col, {}, acc));
    EXPECT_EQ(acc.base, 3);
    EXPECT_EQ(acc.codes, (std::vector<uint32_t>{2, 4, 3, 0, 1}));
    acc.flush_codes();
    EXPECT_EQ(acc.ints, (std::vector<int64_t>{5, 7, 6, 3, 4}));

    // A null moves the codes into 64-bit values for good.
    const ColumnSchema opt = int32_col(true);
    ColumnAcc b(Kind::Int);
    ASSERT_TRUE(decode_page_values(data_page(3, 0, concat({v1_levels({1, 1, 1}), le<int32_t>({5, 7, 6})})), opt, {}, b));
    EXPECT_EQ(b.codes.size(), 3u);
    ASSERT_TRUE(decode_page_values(data_page(2, 0, concat({v1_levels({0, 1}), le<int32_t>({9})})), opt, {}, b));
    EXPECT_TRUE(b.codes.empty());
    EXPECT_EQ(b.ints, (std::vector<int64_t>{5, 7, 6, 0, 9}));
    EXPECT_EQ(b.validity, (std::vector<uint8_t>{1, 1, 1, 0, 1}));

    // Unsigned32 skips the fast path; a span above 32 bits widens.
    ColumnAcc u(Kind::Int);
    ASSERT_TRUE(decode_page_values(data_page(1, 0, le<uint32_t>({0xffffffffu})), int32_col(false, ConversionTag::Unsigned32),
                                   {}, u));
    EXPECT_TRUE(u.codes.empty());
    EXPECT_EQ(u.ints, (std::vector<int64_t>{4294967295}));
    ColumnAcc w(Kind::Int);
    DictValues wide{std::vector<int64_t>{0, int64_t(1) << 40}};
    ColumnSchema i64 = int32_col(false);
    i64.physical_type = PHYSICAL_INT64;
    ASSERT_TRUE(decode_page_values(data_page(2, 8, dict_indexes({1, 0})), i64, wide, w));
    EXPECT_EQ(w.ints, (std::vector<int64_t>{int64_t(1) << 40, 0}));
}

TEST(ParquetAccum, PageRefusals) {
    const ColumnSchema col = int32_col(false);
    ColumnSchema flag = col;
    flag.kind = Kind::Bool;
    flag.physical_type = PHYSICAL_BOOLEAN;
    const DictValues three{std::vector<int64_t>{1, 7, 9}};
    struct Case {
        const char* name;
        DataPage page;
        ColumnSchema col;
        DictValues dict;
        EngineError error;
    } cases[] = {
        {"index_equal_to_entry_count", data_page(2, 8, dict_indexes({0, 3})), col, three, EngineError::shape()},
        {"coded_without_dictionary", data_page(1, 2, dict_indexes({0})), col, {},
         EngineError::format("dictionary-coded page without a dictionary")},
        {"coded_without_value_bytes", data_page(1, 8, {}), col, three, EngineError::format("value data truncated")},
        {"rle_on_int", data_page(1, 3, Bytes{0, 0, 0, 0, 2, 1}), col, {},
         EngineError::format("value encoding 3 is not supported")},
        {"delta", data_page(1, 5, Bytes{1}), col, {}, EngineError::format("value encoding 5 is not supported")},
        {"rle_bool_three_bytes", data_page(1, 3, Bytes{0, 0, 0}), flag, {}, EngineError::format("value data truncated")},
    };
    for (Case& c : cases) {
        ColumnAcc acc(c.col.kind);
        auto r = decode_page_values(c.page, c.col, c.dict, acc);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // RLE booleans: a repeated run of value 2 reads false.
    ColumnAcc acc(Kind::Bool);
    ASSERT_TRUE(decode_page_values(data_page(3, 3, Bytes{2, 0, 0, 0, 0x06, 0x02}), flag, {}, acc));
    EXPECT_EQ(acc.bools, (std::vector<uint8_t>{0, 0, 0}));
    // No present row and no value bytes: nulls only.
    ColumnAcc nulls(Kind::Int);
    ASSERT_TRUE(decode_page_values(data_page(2, 8, v1_levels({0, 0})), int32_col(true), three, nulls));
    EXPECT_EQ(nulls.validity, (std::vector<uint8_t>{0, 0}));
}

TEST(ParquetConvert, FormsAndRowCounts) {
    // Text over a 3-entry dictionary, 5000 rows in one page of RLE indexes.
    CompactWriter runs;
    runs.varint(5000 << 1);
    Bytes idx = concat({Bytes{2}, runs.out, Bytes{1}});
    ColumnSpec s{"s", 6, 0, std::nullopt,
                 {{concat({page({2, 3, 0, plain_texts({"x", "y", "z"})}), page({0, 5000, 8, idx})}), 0}}};
    Bytes ints;
    for (int i = 0; i < 3000; ++i) {
        Bytes v = le<int32_t>({1000 + i % 100});
        ints.insert(ints.end(), v.begin(), v.end());
    }
    ColumnSpec f{"i", 1, 0, std::nullopt, {{page({0, 3000, 0, ints})}}};
    ColumnSpec short_col{"k", 2, 0, std::nullopt, {{page({0, 2, 0, le<int64_t>({1, 2})})}}};
    native_test::TmpDir dir;
    auto open = [&](std::vector<ColumnSpec> cols, int64_t rows) {
        Bytes b = build_file(cols, {rows});
        native_test::write_bytes(dir.file("f.parquet"), std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        auto r = open_one_parquet_file(dir.file("f.parquet"));
        EXPECT_TRUE(r) << r.error().display();
        return *r;
    };
    auto layout = [](const CellRef& c) {
        std::vector<std::pair<Encoding, uint64_t>> out;
        if (c->enc() != Encoding::Directory) return decltype(out){{c->enc(), c->lanes}};
        for (const Cell* b : c->children()) out.push_back({b->enc(), b->lanes});
        return out;
    };
    ParquetFile file = open({s}, 5000);
    CellRef text = read_chunk_column(file, 0, 0).value();
    EXPECT_EQ(layout(text), (std::vector<std::pair<Encoding, uint64_t>>{
                                {Encoding::Dict, 2048}, {Encoding::Dict, 2048}, {Encoding::Dict, 904}}));
    // One dictionary cell shared by every block.
    EXPECT_EQ(text->children()[0]->child, text->children()[2]->child);
    EXPECT_EQ(strings_of(text.get())[4999], OS("y"));
    file = open({f}, 3000);
    CellRef fr = read_chunk_column(file, 0, 0).value();
    EXPECT_EQ(layout(fr), (std::vector<std::pair<Encoding, uint64_t>>{{Encoding::For, 2048}, {Encoding::For, 952}}));
    EXPECT_EQ(int_lanes(fr)[2999], OI(1099));
    // A chunk holding another row count than its row group.
    file = open({short_col}, 3);
    EXPECT_EQ(read_chunk_column(file, 0, 0).error(),
              EngineError::format("column chunk row count disagrees with its row group"));
}

namespace {

// A width byte, then the indexes as one bit-packed run of whole groups.
Bytes packed_run(const std::vector<uint64_t>& idx, uint32_t w) {
    std::vector<uint64_t> padded = idx;
    padded.resize((idx.size() + 7) / 8 * 8, 0);
    CompactWriter h;
    h.varint(padded.size() / 8 << 1 | 1);
    return concat({Bytes{uint8_t(w)}, h.out, pack_bits(padded, w)});
}

// A width byte, then one repeated run of `count` times `index` (width <= 8).
Bytes repeated_run(uint64_t count, uint8_t index, uint8_t w) {
    CompactWriter h;
    h.varint(count << 1);
    return concat({Bytes{w}, h.out, Bytes{index}});
}

}  // namespace

TEST(ParquetConvert, CodedIntPagesMatchTheAccumulator) {
    // INT64 entries 50, 10, 30, 10^6 and pages of 3000 (one bit-packed run,
    // longer than a decoding piece), 500 (one repeated run) and 1000 rows
    // (both kinds of run, one page ending inside a block): the coded route
    // and the accumulator give the same blocks, at one lane and at four.
    const std::vector<int64_t> entries{50, 10, 30, 1000000};
    std::vector<uint64_t> a(3000), c(900);
    for (uint64_t i = 0; i < a.size(); ++i) a[i] = (i * 7) % 4;
    for (uint64_t i = 0; i < c.size(); ++i) c[i] = i % 3;
    Bytes third = repeated_run(100, 1, 2);
    const Bytes tail = packed_run(c, 2);
    third.insert(third.end(), tail.begin() + 1, tail.end());
    std::vector<OI> want;
    for (uint64_t i : a) want.push_back(entries[i]);
    want.insert(want.end(), 500, entries[3]);
    want.insert(want.end(), 100, entries[1]);
    for (uint64_t i : c) want.push_back(entries[i]);
    auto chunk = [&](std::initializer_list<Bytes> data) {
        Bytes pages = page({2, 4, 0, le<int64_t>({50, 10, 30, 1000000})});
        for (const Bytes& d : data) pages = concat({pages, d});
        return ColumnSpec{"i", 2, 0, std::nullopt, {{pages}}};
    };
    native_test::TmpDir dir;
    auto open = [&](const ColumnSpec& col, int64_t rows) {
        Bytes b = build_file({col}, {rows});
        native_test::write_bytes(dir.file("f.parquet"), std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        return open_one_parquet_file(dir.file("f.parquet")).value();
    };
    auto layout = [](const CellRef& cell) {
        std::vector<std::pair<Encoding, uint64_t>> out;
        for (const Cell* b : cell->children()) out.push_back({b->enc(), b->lanes});
        return out;
    };
    ParquetFile file = open(chunk({page({0, 3000, 8, packed_run(a, 2)}), page({0, 500, 8, repeated_run(500, 3, 2)}),
                                   page({0, 1000, 8, third})}),
                            4500);
    const bool before = set_page_lanes_enabled(false);
    const CellRef reference = read_chunk_column(file, 0, 0, 1).value();
    set_page_lanes_enabled(true);
    EXPECT_EQ(int_lanes(reference), want);
    for (uint64_t lanes : {1, 4}) {
        const CellRef got = read_chunk_column(file, 0, 0, lanes).value();
        EXPECT_EQ(int_lanes(got), want) << lanes;
        EXPECT_EQ(layout(got), layout(reference)) << lanes;
    }
    // An index equal to the entry count, in the second piece of a bit-packed
    // run and as a repeated run; a run past the page's values; a page without
    // index bytes: the same errors with the route on and off.
    std::vector<uint64_t> bad(3000, 1);
    bad[2500] = 4;
    const std::vector<std::pair<ColumnSpec, int64_t>> damaged{
        {chunk({page({0, 3000, 8, packed_run(bad, 3)})}), 3000},
        {chunk({page({0, 10, 8, repeated_run(10, 4, 3)})}), 10},
        {chunk({page({0, 10, 8, repeated_run(11, 1, 2)})}), 10},
        {chunk({page({0, 10, 8, Bytes{}})}), 10},
    };
    for (const auto& [col, rows] : damaged) {
        file = open(col, rows);
        set_page_lanes_enabled(false);
        const auto off = read_chunk_column(file, 0, 0, 1);
        set_page_lanes_enabled(true);
        const auto on = read_chunk_column(file, 0, 0, 4);
        ASSERT_FALSE(off);
        ASSERT_FALSE(on);
        EXPECT_EQ(on.error(), off.error()) << on.error().display();
    }
    file = open(chunk({page({0, 3000, 8, packed_run(bad, 3)})}), 3000);
    EXPECT_EQ(read_chunk_column(file, 0, 0, 1).error().display(), "shape mismatch");
    // Float entries take the same decoder on the pool: the accumulator's
    // values, and its error for an index past the entries.
    auto floats = [&](const Bytes& idx, int64_t rows) {
        const Bytes pages = concat({page({2, 4, 0, le<double>({0.5, -1.0, 2.25, 1e300})}), page({0, rows, 8, idx})});
        return open(ColumnSpec{"f", 5, 0, std::nullopt, {{pages}}}, rows);
    };
    file = floats(packed_run(a, 2), 3000);
    set_page_lanes_enabled(false);
    const CellRef float_reference = read_chunk_column(file, 0, 0, 1).value();
    set_page_lanes_enabled(true);
    EXPECT_EQ(float_lanes(read_chunk_column(file, 0, 0, 4).value()), float_lanes(float_reference));
    EXPECT_EQ(float_lanes(float_reference)[1], OF(1e300));
    file = floats(packed_run(bad, 3), 3000);
    EXPECT_EQ(read_chunk_column(file, 0, 0, 4).error().display(), "shape mismatch");
    set_page_lanes_enabled(before);
}
