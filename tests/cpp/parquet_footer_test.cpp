// Footer decoding: the trailer checks, the metadata model, the mapping of
// physical and logical types onto kinds and the schema refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "io/parquet/footer.h"
#include "parquet_bytes.h"

using namespace dravik;
using namespace dravik::parquet_test;

namespace {

// Metadata with one root and the leaves written by `leaves`, plus `extra`.
Bytes metadata(uint64_t children, const std::vector<std::function<void(CompactWriter&)>>& leaves,
               const std::function<void(CompactWriter&)>& extra = {}) {
    // The child count is passed apart from the leaves so that a test can make the two disagree.
    // Each leaf callback runs inside its own begin() and end(), while extra runs in the outermost
    // struct, after the schema, and so writes file-level fields such as the row groups.
    CompactWriter w;
    w.list_field(2, 12, leaves.size() + 1);
    w.begin();
    w.bin(4, "root");
    w.i32(5, int64_t(children));
    w.end();
    for (const auto& leaf : leaves) {
        w.begin();
        leaf(w);
        w.end();
    }
    if (extra) extra(w);
    w.end();
    return w.out;
}

// Takes bare metadata, with no magic or length around it; the trailer has its own test through
// parse_footer.
Result<FileMeta> parse(const Bytes& b) { return parse_file_metadata(b.data(), b.size()); }

std::function<void(CompactWriter&)> leaf(std::string name, int32_t type, int32_t rep = 0,
                                         std::function<void(CompactWriter&)> more = {}) {
    // Captures by value because the returned callback runs after the arguments are gone. more runs
    // last, inside the same schema element, so it can add annotations with higher ids.
    return [=](CompactWriter& w) {
        w.i32(1, type);
        w.i32(3, rep);
        w.bin(4, name);
        if (more) more(w);
    };
}

// LogicalType members written as field 10.
std::function<void(CompactWriter&)> logical(int16_t member, std::function<void(CompactWriter&)> body = {}) {
    return [=](CompactWriter& w) {
        // The logical type is a union, written as a struct with one member whose id selects the
        // type. After the name in field 4, logical(6) gives 6c 6c 00 00: a step of 6 to field 10,
        // a step of 6 to member 6, then two stops.
        w.begin_field(10);
        w.begin_field(member);
        if (body) body(w);
        w.end();
        w.end();
    };
}

std::function<void(CompactWriter&)> time_unit(int16_t unit) {
    return [=](CompactWriter& w) {
        // Field 1 is the UTC flag and field 2 a union whose empty member names the unit: 1 for
        // milliseconds, 2 for microseconds, 3 for nanoseconds. time_unit(2) gives 11 1c 2c 00 00.
        w.boolean(1, true);
        w.begin_field(2);
        w.begin_field(unit);
        w.end();
        w.end();
    };
}

std::function<void(CompactWriter&)> converted(int32_t ct) {
    return [=](CompactWriter& w) { w.i32(6, ct); };
}

// The logical DECIMAL member: scale, then precision.
std::function<void(CompactWriter&)> decimal(int32_t scale, int32_t precision) {
    return logical(5, [=](CompactWriter& w) { w.i32(1, scale), w.i32(2, precision); });
}

// The older decimal annotation: converted type 5 and SchemaElement.scale.
std::function<void(CompactWriter&)> converted_decimal(int32_t scale) {
    // Field 8 is the precision, fixed at 9 for each caller; the tests compare the scale alone.
    return [=](CompactWriter& w) { w.i32(6, 5), w.i32(7, scale), w.i32(8, 9); };
}

}  // namespace

TEST(ParquetFooter, Trailer) {
    // Reads the error without testing for success first, so it is meant for inputs that must fail.
    auto err = [](const Bytes& b) { return parse_footer(b).error().message(); };
    // One byte short of the smallest possible file: two four-byte magics and a four-byte length.
    EXPECT_EQ(err(Bytes(11, 'P')), "not a columnar interchange file");
    EXPECT_EQ(err(Bytes{'P', 'A', 'R', '1', 0, 0, 0, 0, 'P', 'A', 'R', '2'}), "not a columnar interchange file");
    // The trailer is well formed, but a metadata length of zero leaves not even a stop byte for
    // the decoder.
    EXPECT_EQ(err(Bytes{'P', 'A', 'R', '1', 0, 0, 0, 0, 'P', 'A', 'R', '1'}), "metadata truncated");
    // n = 13: a length of n - 7 runs past; n - 8 reaches the decoder.
    Bytes b{'P', 'A', 'R', '1', 0x00, 6, 0, 0, 0, 'P', 'A', 'R', '1'};
    EXPECT_EQ(err(b), "metadata length runs past the file");
    // Byte 5 is the low byte of the length. The metadata would end at offset 5, so a length of 5
    // starts it at offset 0, on the leading magic. The decoder then takes 'P' (0x50) as a field
    // header with a step of 5 and type 0, which explains the error expected next.
    b[5] = 5;
    EXPECT_EQ(err(b), "unknown metadata field type 0");
    // A whole file built by hand decodes.
    ColumnSpec c{"x", 2, 1, std::nullopt, {{concat({page({0, 1, 0, le<int64_t>({7})})})}}};
    auto meta = parse_footer(build_file({c}, {1}));
    ASSERT_TRUE(meta) << meta.error().display();
    ASSERT_EQ(meta->row_groups.size(), 1u);
    EXPECT_EQ(meta->row_groups[0].num_rows, 1);
    // The first chunk begins right after the four-byte leading magic.
    EXPECT_EQ(meta->row_groups[0].columns[0].data_page_offset, 4);
}

TEST(ParquetFooter, TypeMapping) {
    // Several rows fix a precedence. A converted date beats a logical time, whereas for decimals
    // the logical scale beats the older field. A date on a 64-bit integer is ignored and stays
    // Int, as does a member the reader doesn't know. A timestamp without a unit counts as
    // milliseconds, factor 1'000'000 to reach nanoseconds. Unsigned 64-bit columns keep the
    // AsStored tag and are told apart by the separate flag. The integer width is one raw byte, not
    // a zigzag varint, so the rows write it with byte().
    struct Case {
        const char* name;
        int32_t type;
        std::function<void(CompactWriter&)> more;
        Kind kind;
        ConversionTag tag;
        int64_t factor;  // the scale of a decimal
        bool unsigned64;
    } cases[] = {
        {"bool", 0, {}, Kind::Bool, ConversionTag::AsStored, 1, false},
        {"i32", 1, {}, Kind::Int, ConversionTag::AsStored, 1, false},
        {"u32", 1, logical(10, [](CompactWriter& w) { w.field(1, 3), w.byte(32), w.boolean(2, false); }), Kind::Int,
         ConversionTag::Unsigned32, 1, false},
        {"i32_signed", 1, logical(10, [](CompactWriter& w) { w.field(1, 3), w.byte(32), w.boolean(2, true); }),
         Kind::Int, ConversionTag::AsStored, 1, false},
        {"u16_converted", 1, converted(12), Kind::Int, ConversionTag::Unsigned32, 1, false},
        {"date", 1, logical(6), Kind::Date, ConversionTag::AsStored, 1, false},
        {"date_converted", 1, converted(6), Kind::Date, ConversionTag::AsStored, 1, false},
        {"time_ms", 1, logical(7, time_unit(1)), Kind::Time, ConversionTag::Scale, 1'000'000, false},
        {"time_ms_converted", 1, converted(7), Kind::Time, ConversionTag::Scale, 1'000'000, false},
        {"time_and_date",
         1,
         [](CompactWriter& w) { logical(7, time_unit(1))(w), w.i32(6, 6); },
         Kind::Date,
         ConversionTag::AsStored,
         1,
         false},
        {"ts_us", 2, logical(8, time_unit(2)), Kind::Timestamp, ConversionTag::Scale, 1'000, false},
        {"ts_ns", 2, logical(8, time_unit(3)), Kind::Timestamp, ConversionTag::Scale, 1, false},
        {"ts_no_unit", 2, logical(8), Kind::Timestamp, ConversionTag::Scale, 1'000'000, false},
        {"ts_ms_converted", 2, converted(9), Kind::Timestamp, ConversionTag::Scale, 1'000'000, false},
        {"ts_us_converted", 2, converted(10), Kind::Timestamp, ConversionTag::Scale, 1'000, false},
        {"time_us", 2, logical(7, time_unit(2)), Kind::Time, ConversionTag::Scale, 1'000, false},
        {"time_us_converted", 2, converted(8), Kind::Time, ConversionTag::Scale, 1'000, false},
        {"i64", 2, {}, Kind::Int, ConversionTag::AsStored, 1, false},
        {"u64", 2, logical(10, [](CompactWriter& w) { w.field(1, 3), w.byte(64), w.boolean(2, false); }), Kind::Int,
         ConversionTag::AsStored, 1, true},
        {"u64_converted", 2, converted(14), Kind::Int, ConversionTag::AsStored, 1, true},
        {"f32", 4, {}, Kind::Float, ConversionTag::Float32, 1, false},
        {"f64", 5, {}, Kind::Float, ConversionTag::AsStored, 1, false},
        {"str", 6, logical(1), Kind::Str, ConversionTag::AsStored, 1, false},
        {"bin", 6, {}, Kind::Str, ConversionTag::AsStored, 1, false},
        {"i64_date", 2, logical(6), Kind::Int, ConversionTag::AsStored, 1, false},
        {"unknown_member", 1, logical(12), Kind::Int, ConversionTag::AsStored, 1, false},
        {"dec32", 1, decimal(2, 9), Kind::Float, ConversionTag::Decimal, 2, false},
        {"dec64", 2, decimal(4, 18), Kind::Float, ConversionTag::Decimal, 4, false},
        {"dec32_converted", 1, converted_decimal(3), Kind::Float, ConversionTag::Decimal, 3, false},
        {"dec64_converted", 2, converted_decimal(0), Kind::Float, ConversionTag::Decimal, 0, false},
        // The logical annotation's scale wins over the older field's.
        {"dec_both", 2, [](CompactWriter& w) { converted_decimal(1)(w), decimal(5, 18)(w); }, Kind::Float,
         ConversionTag::Decimal, 5, false},
    };
    for (const Case& c : cases) {
        // Each case becomes a file schema with a single column named after it; repetition 1 makes
        // the column optional, hence the nullable check below.
        auto r = parse(metadata(1, {leaf(c.name, c.type, 1, c.more)}));
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        ASSERT_EQ(r->columns.size(), 1u);
        const ColumnSchema& col = r->columns[0];
        EXPECT_EQ(col.name, c.name);
        EXPECT_TRUE(col.nullable);
        EXPECT_EQ(col.physical_type, c.type);
        EXPECT_EQ(col.kind, c.kind) << c.name;
        EXPECT_EQ(col.conversion.tag, c.tag) << c.name;
        // factor serves two members, chosen by the tag. For the other tags the 1 in the table is a
        // filler that nothing compares.
        if (c.tag == ConversionTag::Scale) EXPECT_EQ(col.conversion.factor, c.factor) << c.name;
        if (c.tag == ConversionTag::Decimal) EXPECT_EQ(col.conversion.scale, c.factor) << c.name;
        EXPECT_EQ(col.unsigned64, c.unsigned64) << c.name;
    }
}

TEST(ParquetFooter, SchemaRefusals) {
    // The rows also fix which check speaks first: a decimal over physical type 7 gets the decimal
    // message, not the plain one for that type. A repetition of 7 is treated like a missing one. A
    // root claiming three children over two leaves counts as nesting, as does a leaf with children
    // of its own. A schema list with no elements and a schema field that never appears have
    // different errors.
    struct Case {
        Bytes meta;
        const char* error;
    } cases[] = {
        {metadata(3, {leaf("a", 1), leaf("b", 1)}), "nested schemas are not supported"},
        {metadata(1, {leaf("a", 1, 0, [](CompactWriter& w) { w.i32(5, 2); })}), "nested schemas are not supported"},
        {metadata(1, {leaf("tags", 6, 2)}), "repeated field tags is not supported"},
        {metadata(1, {leaf("odd", 1, 7)}), "field odd lacks a repetition mode"},
        {metadata(1, {[](CompactWriter& w) { w.bin(4, "norep"), w.i32(1, 1); }}), "field norep lacks a repetition mode"},
        {metadata(1, {[](CompactWriter& w) { w.i32(3, 0), w.bin(4, "untyped"); }}), "field untyped lacks a type"},
        {metadata(1, {leaf("price", 7)}), "column price: physical type 7 is not supported"},
        {metadata(1, {leaf("ts", 3)}), "column ts: physical type 3 is not supported"},
        {metadata(1, {leaf("amount", 6, 0, decimal(2, 20))}), "column amount: decimal over physical type 6 is not supported"},
        {metadata(1, {leaf("price", 7, 0, converted_decimal(2))}),
         "column price: decimal over physical type 7 is not supported"},
        {metadata(1, {leaf("\xff", 1)}), "schema name is not valid utf-8"},
        {[] {
             CompactWriter w;
             // The list is present but holds nothing, not even a root.
             w.list_field(2, 12, 0);
             w.end();
             return w.out;
         }(),
         "empty schema"},
        {[] {
             CompactWriter w;
             // Announces one element of type 5, an integer, and the next line supplies its value,
             // so the bytes are well formed and just the element type is wrong.
             w.list_field(2, 5, 1);
             w.zigzag(1);
             w.end();
             return w.out;
         }(),
         "schema list element is not a struct"},
        {Bytes{0x15, 0x02, 0x00}, "file carries no schema"},
        {Bytes{}, "metadata truncated"},
        // A list announcing more elements than bytes remain reserves nothing.
        {Bytes{0x19, 0xfc, 0xff, 0xff, 0xff, 0xff, 0x0f}, "metadata truncated"},
    };
    for (const Case& c : cases) {
        auto r = parse(c.meta);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), EngineError::format(c.error));
    }
}

TEST(ParquetFooter, RowGroupsAndStatistics) {
    // Returns a callback for metadata()'s extra that writes one row group of n_chunks identical
    // chunks. stats adds fields to each chunk's metadata, and fields the reader doesn't use are
    // mixed in, so a skip of the wrong length would spoil the values read after it.
    auto rg = [](int64_t rows, int n_chunks, std::function<void(CompactWriter&)> stats) {
        return [=](CompactWriter& w) {
            w.list_field(4, 12, 1);
            w.begin();
            w.list_field(1, 12, uint64_t(n_chunks));
            for (int i = 0; i < n_chunks; ++i) {
                w.begin();
                w.begin_field(3);
                w.i32(4, 1);
                w.i64(7, 100);
                w.i64(9, 4);
                // Skipped fields: a list of booleans (a byte each).
                w.list_field(10, 1, 2);
                w.byte(1), w.byte(2);
                // Read as the dictionary offset although its header says map.
                w.field(11, 11);
                // A zero byte is the integer 0 and equally a complete empty map, so the later
                // fields stay aligned whichever way it is read.
                w.varint(0);
                // Runs after field 11, so statistics in field 12 follow in order, while a caller
                // writing field 5 steps backwards and gets a long-form header.
                if (stats) stats(w);
                // Skipped: a map of booleans to integers, a nested struct.
                w.field(13, 11);
                // Two entries, with 0x15 packing key type 1 and value type 5. The whole map is 02
                // 15 01 05 02 08, since -3 is written as 5 and 4 as 8.
                w.varint(2), w.byte(0x15);
                w.byte(1), w.zigzag(-3), w.byte(2), w.zigzag(4);
                w.begin_field(14), w.begin_field(1), w.bin(2, "deep"), w.end(), w.end();
                w.end();
                w.end();
            }
            // The row count comes after the chunks, so a reader can't compare the chunks with it
            // while reading them.
            w.i64(3, rows);
            w.end();
        };
    };
    auto r = parse(metadata(1, {leaf("x", 2, 1)}, rg(5, 1, [](CompactWriter& w) {
                               w.begin_field(12);
                               w.bin(1, "old-max");
                               w.bin(2, "old-min");
                               w.i64(3, 2);
                               w.bin(6, "new-min");
                               w.boolean(7, false);
                               w.end();
                           })));
    ASSERT_TRUE(r) << r.error().display();
    const ColumnChunkMeta& m = r->row_groups.at(0).columns.at(0);
    EXPECT_EQ(r->row_groups[0].num_rows, 5);
    EXPECT_EQ(m.codec, 1);
    EXPECT_EQ(m.total_compressed_size, 100);
    EXPECT_EQ(m.data_page_offset, 4);
    // The zero written under the map header was taken as the offset.
    EXPECT_EQ(m.dictionary_page_offset, 0);
    EXPECT_EQ(m.null_count, 2);
    // The newer min_value replaces the older minimum in min. No max_value was written, so max
    // falls back to the older one, while max_value itself stays empty.
    EXPECT_EQ(m.min, "new-min");
    EXPECT_EQ(m.min_value, "new-min");
    EXPECT_EQ(m.max, "old-max");
    EXPECT_EQ(m.max_value, std::nullopt);
    // A flag written as false is kept apart from one that was not written, which the next check
    // expects to be empty.
    EXPECT_EQ(m.is_max_value_exact, false);
    EXPECT_EQ(m.is_min_value_exact, std::nullopt);

    EXPECT_EQ(parse(metadata(1, {leaf("x", 2)}, rg(-1, 1, {}))).error(),
              EngineError::format("row group row count out of range"));
    // Two chunks against a schema with one column.
    EXPECT_EQ(parse(metadata(1, {leaf("x", 2)}, rg(1, 2, {}))).error(),
              EngineError::format("row group column count disagrees with the schema"));
    // A chunk's value count and the file's row count must agree with the row
    // groups (a flat column holds one value slot per row).
    auto chunk_values = [&](int64_t values) {
        // Field 5 is the chunk's value count. The other calls to rg leave it out and still parse,
        // so an absent count is accepted while an explicit 0 against five rows is refused.
        return rg(5, 1, [=](CompactWriter& w) { w.i64(5, values); });
    };
    EXPECT_TRUE(parse(metadata(1, {leaf("x", 2)}, chunk_values(5))));
    EXPECT_EQ(parse(metadata(1, {leaf("x", 2)}, chunk_values(0))).error(),
              EngineError::format("column chunk value count disagrees with its row group"));
    auto file_rows = [&](int64_t rows) {
        // Field 3 at file level is the total row count. It is written ahead of the row groups, so
        // the comparison has to wait until they have been read.
        return [=](CompactWriter& w) { w.i64(3, rows), rg(5, 1, {})(w); };
    };
    EXPECT_TRUE(parse(metadata(1, {leaf("x", 2)}, file_rows(5))));
    EXPECT_EQ(parse(metadata(1, {leaf("x", 2)}, file_rows(6))).error(),
              EngineError::format("file row count disagrees with its row groups"));
    // Row groups may come before the schema.
    CompactWriter w;
    // Field 4 comes before field 2 here, so the number of chunks can't be checked against the
    // columns until the whole struct has been read. The schema's header steps backwards and takes
    // the long form.
    rg(3, 1, {})(w);
    w.list_field(2, 12, 2);
    // The root carries a child count and no name, and this is accepted.
    w.begin(), w.i32(5, 1), w.end();
    w.begin(), w.i32(1, 1), w.i32(3, 0), w.bin(4, "y"), w.end();
    w.end();
    auto early = parse(w.out);
    ASSERT_TRUE(early) << early.error().display();
    EXPECT_EQ(early->row_groups.at(0).num_rows, 3);
    // A chunk without embedded metadata.
    CompactWriter v;
    v.list_field(2, 12, 2);
    v.begin(), v.i32(5, 1), v.end();
    v.begin(), v.i32(1, 1), v.i32(3, 0), v.bin(4, "y"), v.end();
    v.list_field(4, 12, 1);
    // The chunk holds its file offset in field 2 but no field 3, where the column metadata
    // belongs.
    v.begin(), v.list_field(1, 12, 1), v.begin(), v.i64(2, 9), v.end(), v.end();
    v.end();
    EXPECT_EQ(parse(v.out).error(), EngineError::format("column chunk lacks embedded metadata"));
}

TEST(ParquetFooter, LongFieldIdsAndLongLists) {
    CompactWriter w;
    // The step of 2 would fit the short form; the flag forces the long one, so the reader must
    // accept it for small steps too.
    w.field(2, 9, true);
    // The root plus 20 leaves. Counts from 15 up don't fit the nibble, so this writes 0xfc and
    // then 21 as a varint.
    w.list(12, 21);
    w.begin(), w.field(5, 5, true), w.zigzag(20), w.end();
    for (int i = 0; i < 20; ++i) {
        w.begin();
        // Long headers carry the full id, so a reader must take it as it stands and not add it to
        // the previous one; otherwise field 3 after field 1 would be read as 4.
        w.field(1, 5, true), w.zigzag(1);
        w.field(3, 5, true), w.zigzag(0);
        w.field(4, 8, true), w.binary("c" + std::to_string(i));
        w.end();
    }
    w.end();
    auto r = parse(w.out);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->columns.size(), 20u);
    // The last name proves that the elements stayed aligned through the whole list.
    EXPECT_EQ(r->columns[19].name, "c19");
    EXPECT_FALSE(r->columns[0].nullable);
}
