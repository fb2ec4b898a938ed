// The lazy columnar interchange source over hand-built files: which way a
// selected read goes and what it reads, the detached column, dictionary
// comparison masks and the selected-value decoder, and a filtered scan run
// through the driver.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "exec/lower.h"
#include "io/parquet/dict.h"
#include "io/parquet/read.h"
#include "io/parquet/select.h"
#include "native_tmpdir.h"
#include "opt/optimize.h"
#include "parquet_bytes.h"
#include "pipeline/mod/driver.h"
#include "pipeline/source/parquet.h"
#include "plan/plan.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::parquet_test;
using namespace dravik::test_util;

namespace {

// The eight little-endian bytes of a statistic.
std::string le_str(int64_t v) {
    const Bytes b = le<int64_t>({v});
    return std::string(b.begin(), b.end());
}

// A Snappy body holding `raw` as one literal.
Bytes snappy_literal(const Bytes& raw) {
    CompactWriter w;
    w.varint(raw.size());
    // The body must not be empty, or the subtraction wraps. Lengths stop at 65536, the most that
    // two length bytes can state.
    const uint64_t n = raw.size() - 1;
    if (n < 60) {
        w.byte(uint8_t(n << 2));
    } else {
        // Tag value 61 announces two length bytes. A page of 100 rows is 800 bytes, so n is 799
        // and they are 1f 03.
        w.byte(61 << 2);
        w.byte(uint8_t(n));
        w.byte(uint8_t(n >> 8));
    }
    Bytes out = w.out;
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// Takes the absolute row number, so a value in the file tells its row whichever page it came from.
Bytes int64_page_values(int64_t from, int64_t n) {
    Bytes b;
    for (int64_t v = from; v < from + n; ++v) {
        Bytes x = le<int64_t>({v * 3});
        b.insert(b.end(), x.begin(), x.end());
    }
    return b;
}

// One INT64 column x = 3 * row over `rows` rows in pages of `per_page`,
// Snappy-compressed; the body of page `broken` (if any) is not Snappy.
Bytes paged_file(int64_t rows, int64_t per_page, int64_t broken = -1) {
    Bytes pages;
    for (int64_t p = 0; p * per_page < rows; ++p) {
        // The last page takes what is left when the rows do not divide evenly.
        const int64_t n = std::min(per_page, rows - p * per_page);
        const Bytes raw = int64_page_values(p * per_page, n);
        // A body of ff bytes is a preamble whose continuation bit never ends, so it is refused as
        // soon as something decompresses it. The page header still states the normal size, which
        // leaves the damage invisible until then.
        Bytes body = p == broken ? Bytes(raw.size(), 0xff) : snappy_literal(raw);
        PageSpec s{0, n, 0, body, int64_t(raw.size())};
        Bytes pg = page(s);
        pages.insert(pages.end(), pg.begin(), pg.end());
    }
    // The 2 is the format's number for INT64, and the 1 next to the pages is the codec number of
    // Snappy. Files built with 0 there hold their pages uncompressed.
    ColumnSpec x{"x", 2, 0, std::nullopt, {{pages, 1}}};
    return build_file({x}, {rows});
}

// Members are destroyed in reverse order, so the source goes before the directory that holds its
// file.
struct Opened {
    native_test::TmpDir dir;
    std::unique_ptr<ParquetSource> source;
};

std::unique_ptr<Opened> open_source(const Bytes& file, const Schema& requested = Schema{{"x", Kind::Int}},
                                    const std::vector<ColumnRange>& bounds = {}) {
    auto o = std::make_unique<Opened>();
    const std::string p = o->dir.file("f.parquet");
    native_test::write_bytes(p, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    auto s = parquet_source_new(p, requested, bounds);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. If opening
    // fails, source stays null and the failure is recorded.
    EXPECT_TRUE(s) << s.error().display();
    if (s) o->source = std::move(*s);
    return o;
}

// The cast to a reference throws if the column is not a lazy chunk column, so a test cannot
// quietly go on with a column already decoded. The reference is tied to the block passed in.
ParquetChunkColumn& column_of(Block& b, size_t c = 0) {
    return dynamic_cast<ParquetChunkColumn&>(*b.columns.at(c).source()->get());
}

// Accepts the two layouts a decoded integer column may arrive in, plain values or a base plus a
// small code per row: base 9 and code 3 read as 12. Other lanes record a failure and add no value,
// so the result comes out short.
std::vector<int64_t> ints_of(const Vector& v) {
    std::vector<int64_t> out;
    for (uint64_t i = 0; i < v.size(); ++i) {
        if (const auto* x = v.lanes.as<vec::Lanes::I64>()) out.push_back(x->values[i]);
        else if (const auto* f = v.lanes.as<vec::Lanes::For>()) out.push_back(f->base + int64_t(f->codes.at(i)));
        else ADD_FAILURE() << "unexpected lanes " << int(v.lanes.tag());
    }
    return out;
}

// Gives n rows starting at 0, the last being (n - 1) * step. The caller has to keep that below the
// row count.
std::vector<uint32_t> every(uint32_t step, uint32_t n) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(i * step);
    return out;
}

std::vector<int64_t> times3(const std::vector<uint32_t>& rows) {
    std::vector<int64_t> out;
    for (uint32_t r : rows) out.push_back(int64_t(r) * 3);
    return out;
}

TEST(ParquetRead, ACancelledQueryStopsTheEagerRead) {
    // A whole-file scan reads through the eager reader, which looks at the
    // query's cancel flag before each row group.
    native_test::TmpDir dir;
    const std::string p = dir.file("f.parquet");
    const Bytes f = paged_file(5000, 1000);
    native_test::write_bytes(p, std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
    const Schema want{{"x", Kind::Int}};
    QueryCtx ctx;
    // The first read runs with the same context and succeeds, so the flag set by cancel is all
    // that differs in the second.
    auto whole = read_parquet_files(p, want, {}, &ctx);
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->at(0).get()->len(), 5000u);
    ctx.cancel();
    auto stopped = read_parquet_files(p, want, {}, &ctx);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), EngineError::cancelled());
}

TEST(ParquetSource, SelectedReadsChooseByTheShareOfRows) {
    auto o = open_source(paged_file(1000, 100));
    ASSERT_EQ(o->source->morsel_count(), 1u);
    // One read of a 1000-row chunk: how many rows are selected, whether the chunk was fully
    // decoded beforehand, which path is expected, and whether the column holds its decoded values
    // afterwards.
    struct Case {
        uint32_t selected;
        bool cached_first;
        SelectedRead want;
        bool cached_after;
    };
    // The edges belong to the cheaper path: exactly a quarter still skips pages and exactly half
    // still decodes selectively. Page skipping leaves nothing cached. Once the chunk is cached,
    // even 100 rows are served by selective decoding, as there are no pages left to save.
    const Case cases[] = {
        {250, false, SelectedRead::PageSkipping, false},   // R = 4n
        {100, false, SelectedRead::PageSkipping, false},
        {500, false, SelectedRead::SelectiveDecode, true},  // R = 2n
        {100, true, SelectedRead::SelectiveDecode, true},
        {600, false, SelectedRead::FullDecode, true},
        {0, false, SelectedRead::PageSkipping, false},
    };
    for (const Case& c : cases) {
        // A fresh block for each case keeps a column cached by one case from steering the next.
        Block b = *o->source->load_morsel(0);
        EXPECT_EQ(b.rows, 1000u);
        ParquetChunkColumn& col = column_of(b);
        if (c.cached_first) ASSERT_TRUE(col.to_vector());
        // Spread over every page: every fourth, second, ... row.
        const std::vector<uint32_t> sel = c.selected ? every(1000 / c.selected, c.selected) : std::vector<uint32_t>{};
        // With 600 rows the integer step is 1, so the selection is simply rows 0 to 599. No rows
        // at all is a valid selection and gives an empty vector.
        auto v = col.to_vector_selected(sel);
        ASSERT_TRUE(v) << v.error().display();
        EXPECT_EQ(col.last_read(), c.want) << c.selected;
        EXPECT_EQ(col.cached(), c.cached_after) << c.selected;
        EXPECT_EQ(ints_of(*v), times3(sel)) << c.selected;
    }
}

TEST(ParquetSource, PagesWithoutSelectedRowsAreNeverDecompressed) {
    auto o = open_source(paged_file(1000, 100, /*broken=*/5));
    Block b = *o->source->load_morsel(0);
    // Page 5 holds rows 500 to 599. These rows lie in pages 0, 1, 4, 6 and 9, and they are few
    // enough for page skipping.
    const std::vector<uint32_t> clear{3, 120, 499, 600, 999};
    auto v = column_of(b).to_vector_selected(clear);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(ints_of(*v), times3(clear));
    // Row 512 lies in the damaged page, so the read fails as a whole even though row 3 could be
    // served.
    const std::vector<uint32_t> hit{3, 512};
    auto bad = column_of(b).to_vector_selected(hit);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().variant(), EngineError::Variant::Format);
    // The whole chunk fails, and leaves the column usable for the clear rows.
    EXPECT_FALSE(column_of(b).to_vector());
    // A failed read must not leave a partly filled cache, or the next selected read would be
    // served from it.
    EXPECT_FALSE(column_of(b).cached());
    EXPECT_TRUE(column_of(b).to_vector_selected(clear));
}

TEST(ParquetSource, DetachedColumnReadsSelectivelyBelowOneRowIn512) {
    auto o = open_source(paged_file(2048, 256));
    Block b = *o->source->load_morsel(0);
    // The decoder is taken from the column while the block exists, and is then the only thing the
    // test holds on to.
    std::unique_ptr<SelectionDecoder> d = column_of(b).selection_decoder();
    b = Block{};  // the detached column outlives its block
    auto& det = dynamic_cast<DetachedChunkColumn&>(*d);
    // 2048 / 512 is 4, so four rows are the most that still skip pages and a fifth switches to
    // decoding the whole chunk. This limit is much lower than the quarter that applies to a column
    // inside its block.
    for (auto [n, want] : {std::pair{4u, SelectedRead::PageSkipping}, std::pair{5u, SelectedRead::FullDecode}}) {
        const std::vector<uint32_t> sel = every(400, n);
        std::vector<int64_t> got;
        on_fresh_thread([&] { got = ints_of(*det.decode(sel)); });
        EXPECT_EQ(got, times3(sel));
        EXPECT_EQ(det.last_read(), want) << n;
    }
}

TEST(ParquetSource, RowCountsBoundsAndRanges) {
    // Pages holding fewer rows than their row group.
    Bytes pg = page({0, 2, 0, le<int64_t>({1, 2})});
    // The page holds two rows while the file is built below with a row group of three. The
    // statistics are valid, so only the count disagrees.
    ColumnSpec short_col{"x", 2, 0, std::nullopt, {{pg, 0, le_str(1), le_str(2), {}, {}, 0}}};
    auto o = open_source(build_file({short_col}, {3}));
    Block b = *o->source->load_morsel(0);
    // The full and the selected read have to notice the mismatch alike; row 0 exists, yet it is
    // not served.
    for (auto r : {column_of(b).to_vector(), column_of(b).to_vector_selected(std::vector<uint32_t>{0})}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "format error: column chunk row count disagrees with its row group");
    }
    // Three row groups with statistics (1, 10), (-5, 3) and none.
    auto chunk = [](int64_t lo, int64_t hi) {
        return ColumnSpec::Chunk{page({0, 2, 0, le<int64_t>({lo, hi})}), 0, le_str(lo), le_str(hi), {}, {}, 0};
    };
    ColumnSpec ranged{"x", 2, 0, std::nullopt, {chunk(1, 10), chunk(-5, 3)}};
    auto two = open_source(build_file({ranged}, {2, 2}));
    // The range joins the groups' statistics: the smaller of 1 and -5, and the larger of 10 and 3.
    EXPECT_EQ(two->source->column_range(0), (std::pair<int64_t, int64_t>{-5, 10}));
    EXPECT_EQ(two->source->rows(), 4u);
    // This chunk carries no statistics, so its values could lie anywhere and the whole column
    // loses its range, although the other two groups still have theirs.
    ranged.chunks.push_back({page({0, 2, 0, le<int64_t>({0, 0})}), 0});
    EXPECT_EQ(open_source(build_file({ranged}, {2, 2, 2}))->source->column_range(0), std::nullopt);
    // A bound that prunes every row group leaves no morsel.
    ranged.chunks.pop_back();
    // The largest values, 10 and 3, are both below the lower bound of 100, so the statistics rule
    // out both groups without reading a page. With no group left there is no range to report
    // either.
    auto none = open_source(build_file({ranged}, {2, 2}), Schema{{"x", Kind::Int}},
                            {ColumnRange{"x", RangeBound{int64_t(100)}, std::nullopt, std::nullopt}});
    EXPECT_EQ(none->source->morsel_count(), 0u);
    EXPECT_EQ(none->source->column_range(0), std::nullopt);
    // Columns the file lacks or holds with another kind.
    native_test::TmpDir dir;
    const Bytes f = build_file({ranged}, {2, 2});
    const std::string p = dir.file("g.parquet");
    native_test::write_bytes(p, std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
    // Called directly because open_source would record the expected error as a test failure.
    EXPECT_EQ(parquet_source_new(p, Schema{{"y", Kind::Int}}, {}).error().display(),
              "format error: column y is not in the file");
    EXPECT_EQ(parquet_source_new(p, Schema{{"x", Kind::Float}}, {}).error().variant(), EngineError::Variant::Type);
}

// ---- dictionary comparison masks ----

ColumnSchema schema_of(Kind kind, int32_t physical, bool nullable = false) {
    ColumnSchema c;
    c.name = "x";
    c.kind = kind;
    c.physical_type = physical;
    c.nullable = nullable;
    return c;
}

// Encoding 8 marks dictionary indexes, and tests pass 0 for a page of PLAIN values.
DataPage dict_page(uint64_t n, Bytes body, uint32_t encoding = 8) {
    DataPage p;
    p.num_values = n;
    p.encoding = encoding;
    p.data = std::make_shared<const PageBytes>(body.begin(), body.end());
    return p;
}

// A chunk's dictionary page bytes.
PageBytes dict_of(const Bytes& b) { return PageBytes(b.begin(), b.end()); }

// Indexes of width 2 in one bit-packed group.
Bytes packed2(std::vector<uint8_t> idx) {
    // A bit-packed group always holds eight indexes, so missing ones are filled with 0. The page's
    // own value count keeps the filler from being read as rows.
    idx.resize(8, 0);
    uint8_t b0 = 0, b1 = 0;
    for (int i = 0; i < 4; ++i) b0 |= uint8_t(idx[i] << (2 * i));
    for (int i = 0; i < 4; ++i) b1 |= uint8_t(idx[4 + i] << (2 * i));
    // The first byte is the bit width and the 3 is the run header, one group shifted left with the
    // bit-packed flag. The indexes 0 1 2 1 pack into 0x64. Each index must be below 4 to fit its
    // two bits.
    return {2, 3, b0, b1};
}

TEST(ParquetCmpMask, DecidesOncePerDictionaryEntry) {
    const ColumnSchema ints = schema_of(Kind::Int, PHYSICAL_INT64);
    ChunkPages chunk{dict_of(le<int64_t>({1, 7, 9})), {dict_page(4, packed2({0, 1, 2, 1}))}};
    const Condition gt5{CmpOp::Gt, Literal::int_(5)};
    // The rows decode to 1, 7, 9, 7. Comparing the three entries with 5 gives 0, 1, 1, and the
    // indexes 0, 1, 2, 1 look the answer up for each row.
    auto mask = chunk_cmp_mask(ints, chunk, std::span(&gt5, 1));
    ASSERT_TRUE(mask && *mask);
    EXPECT_EQ(**mask, (std::vector<uint8_t>{0, 1, 1, 1}));
    // (Ge 2) and (Lt 8): only the entry 7.
    const std::vector<Condition> band{{CmpOp::Ge, Literal::int_(2)}, {CmpOp::Lt, Literal::int_(8)}};
    EXPECT_EQ(**chunk_cmp_mask(ints, chunk, band), (std::vector<uint8_t>{0, 1, 0, 1}));
    // An optional page: levels 1, 0, 1 and indexes 2, 0 over (Ge 7).
    const ColumnSchema opt = schema_of(Kind::Int, PHYSICAL_INT64, true);
    // Only the two present rows have an index, so the levels decide which row each belongs to. The
    // rows are 9, null and 1, and the null counts as not matching.
    Bytes body = v1_levels({1, 0, 1});
    Bytes idx = packed2({2, 0});
    body.insert(body.end(), idx.begin(), idx.end());
    ChunkPages optional{dict_of(le<int64_t>({1, 7, 9})), {dict_page(3, body)}};
    const Condition ge7{CmpOp::Ge, Literal::int_(7)};
    EXPECT_EQ(**chunk_cmp_mask(opt, optional, std::span(&ge7, 1)), (std::vector<uint8_t>{1, 0, 0}));
    // No entry matches: zeros for every row, no page decoded (the page here is garbage).
    ChunkPages garbage{dict_of(le<int64_t>({1, 7, 9})), {dict_page(5, Bytes{40})}};
    const Condition gt100{CmpOp::Gt, Literal::int_(100)};
    EXPECT_EQ(**chunk_cmp_mask(ints, garbage, std::span(&gt100, 1)), std::vector<uint8_t>(5, 0));
    // Float entries with NaN.
    const ColumnSchema fl = schema_of(Kind::Float, PHYSICAL_DOUBLE);
    ChunkPages floats{dict_of(le<double>({1.0, std::nan("")})), {dict_page(2, packed2({0, 1}))}};
    // NaN differs from every number and also from itself, so it passes Ne 1.0 but fails Eq even
    // against a NaN literal.
    const Condition ne1{CmpOp::Ne, Literal::float_(1.0)}, eqnan{CmpOp::Eq, Literal::float_(std::nan(""))};
    EXPECT_EQ(**chunk_cmp_mask(fl, floats, std::span(&ne1, 1)), (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(**chunk_cmp_mask(fl, floats, std::span(&eqnan, 1)), (std::vector<uint8_t>{0, 0}));
}

TEST(ParquetCmpMask, DeclinesOrFails) {
    const ColumnSchema ints = schema_of(Kind::Int, PHYSICAL_INT64);
    const Condition gt5{CmpOp::Gt, Literal::int_(5)};
    const Condition flt{CmpOp::Gt, Literal::float_(5)};
    const std::span<const Condition> one(&gt5, 1);
    // No answer: a PLAIN page among coded ones, no dictionary, a Float literal
    // on Int entries (even an empty dictionary), a text column.
    ChunkPages mixed{dict_of(le<int64_t>({1, 7, 9})),
                     {dict_page(4, packed2({0, 1, 2, 1})), dict_page(1, le<int64_t>({3}), 0)}};
    // Declining is a success that holds no mask, unlike an error. The outer result is dereferenced
    // first, so these lines check the inner value.
    EXPECT_FALSE(*chunk_cmp_mask(ints, mixed, one));
    EXPECT_FALSE(*chunk_cmp_mask(ints, ChunkPages{std::nullopt, {dict_page(1, le<int64_t>({3}), 0)}}, one));
    EXPECT_FALSE(*chunk_cmp_mask(ints, ChunkPages{dict_of(Bytes{}), {}}, std::span(&flt, 1)));
    EXPECT_FALSE(*chunk_cmp_mask(schema_of(Kind::Str, PHYSICAL_BYTE_ARRAY),
                                 ChunkPages{dict_of(plain_texts({"a"})), {}}, one));
    // A dictionary and no data page: an empty mask.
    EXPECT_EQ(**chunk_cmp_mask(ints, ChunkPages{dict_of(le<int64_t>({1})), {}}, one), std::vector<uint8_t>{});
    // An index equal to the entry count.
    ChunkPages beyond{dict_of(le<int64_t>({1, 7, 9})), {dict_page(2, packed2({0, 3}))}};
    // Three entries allow indexes 0 to 2, and the page uses 3. The condition has to match some
    // entry, since otherwise the page would not be decoded and the bad index would go unseen.
    EXPECT_EQ(chunk_cmp_mask(ints, beyond, one).error().display(), "shape mismatch");
    // Booleans are never dictionary-coded.
    ChunkPages bools{dict_of(le<int64_t>({1})), {dict_page(1, packed2({0}))}};
    // This is an error and not a declined mask, unlike the other kinds that do not fit the
    // comparison.
    EXPECT_EQ(chunk_cmp_mask(schema_of(Kind::Bool, PHYSICAL_BOOLEAN), bools, one).error().display(),
              "format error: dictionary-coded booleans are not supported");
}

TEST(ParquetSelectedValues, ServesOnlyTheSelectedRows) {
    // 16 rows in one bit-packed run of 2 groups at width 3: rows 0 and 15.
    Bytes run{3, 2 << 1 | 1};
    uint64_t bits = 0;
    // Sixteen indexes of three bits fill 48 bits, which are the six bytes appended below. Row 15
    // has index 15 % 8 = 7 and so reads entry 17.
    for (uint64_t i = 0; i < 16; ++i) bits |= uint64_t(i % 8) << (3 * i);
    for (int i = 0; i < 6; ++i) run.push_back(uint8_t(bits >> (8 * i)));
    const ColumnSchema ints = schema_of(Kind::Int, PHYSICAL_INT64);
    DictValues dict{std::vector<int64_t>{10, 11, 12, 13, 14, 15, 16, 17}};
    // The number beside each page is the first row it covers.
    const std::vector<KeptPage> one{{dict_page(16, run), 0}};
    auto v = decode_selected_values(one, ints, dict, std::vector<uint32_t>{0, 15});
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(std::get<ChunkValues::Int>((*v)->v).values, (std::vector<int64_t>{10, 17}));
    // Pages of 10 rows at 0, 10 and 20, selection 3 and 25: the middle page
    // (garbage here) is not decoded.
    const ColumnSchema u32 = [] {
        ColumnSchema c = schema_of(Kind::Int, PHYSICAL_INT32);
        c.conversion.tag = ConversionTag::Unsigned32;
        return c;
    }();
    // Forty ff bytes are ten INT32 values of all ones, which read as 4294967295 when unsigned and
    // as -1 when signed.
    Bytes ten(40, 0xff);
    // The middle page claims ten rows but has a single byte, so decoding it would fail the call.
    const std::vector<KeptPage> three{{dict_page(10, ten, 0), 0}, {dict_page(10, Bytes{1}, 0), 10},
                                      {dict_page(10, ten, 0), 20}};
    auto w = decode_selected_values(three, u32, DictValues{}, std::vector<uint32_t>{3, 25});
    ASSERT_TRUE(w && *w) << (w ? "" : w.error().display());
    EXPECT_EQ(std::get<ChunkValues::Int>((*w)->v).values, (std::vector<int64_t>{4294967295, 4294967295}));
    // The same page without the unsigned conversion gives -1, so the selected path has to honour
    // the column's conversion.
    EXPECT_EQ(std::get<ChunkValues::Int>((**decode_selected_values(three, schema_of(Kind::Int, PHYSICAL_INT32),
                                                                   DictValues{}, std::vector<uint32_t>{3}))
                                             .v)
                  .values,
              (std::vector<int64_t>{-1}));
    // Does not apply: Bool, a dictionary-coded page without dictionary; a row
    // past the pages is refused.
    EXPECT_FALSE(*decode_selected_values(one, schema_of(Kind::Bool, PHYSICAL_BOOLEAN), dict, std::vector<uint32_t>{0}));
    EXPECT_FALSE(*decode_selected_values(one, ints, DictValues{}, std::vector<uint32_t>{0}));
    // The page covers rows 0 to 15. Row 16 makes the outer result an error, while the two calls
    // above succeed and hold no value.
    EXPECT_FALSE(decode_selected_values(one, ints, dict, std::vector<uint32_t>{16}));
}

TEST(ParquetSource, FilteredScanCountsEncodedComparisons) {
    // x over dictionary [1, 7, 9] in two coded pages of four rows.
    Bytes pages = concat({page({2, 3, 0, le<int64_t>({1, 7, 9})}), page({0, 4, 8, packed2({0, 1, 2, 1})}),
                          page({0, 4, 8, packed2({2, 2, 0, 1})})});
    ColumnSpec x{"x", 2, 0, std::nullopt, {{pages, 0}}};
    // Marks that the chunk's bytes begin with the dictionary page, as put together above.
    x.chunks[0].dictionary_first = true;
    native_test::TmpDir dir;
    const Bytes f = build_file({x}, {8});
    const std::string p = dir.file("d.parquet");
    native_test::write_bytes(p, std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
    LazyPlan scan = Plan::scan_parquet(p);
    LazyPlan filtered = LazyPlan::filter(std::move(scan), ok(Expr::make(Expr::Cmp{CmpOp::Gt, ExprBox(col("x")),
                                                                               ExprBox(li(5))})));
    PhysPlan phys = ok(lower_to_physical(optimize_plan(*std::move(filtered).into_result())));
    // The filter has to reach the scan as a conjunct, for only there can it be compared against
    // the dictionary. If optimising or lowering kept it elsewhere, the count checked at the end
    // would not be about this path.
    ASSERT_FALSE(phys.source.conjuncts.empty());
    QueryCtx ctx;
    PipelineOutput out = *run_pipeline(phys, ctx);
    // The two pages hold 1 7 9 7 and 9 9 1 7. Dropping both ones leaves six rows in file order.
    EXPECT_EQ(int_lanes(out.columns.at(0)), (std::vector<OI>{7, 9, 7, 9, 9, 7}));
    // Stays 0 if the operator never reported, so a scan that decoded first and compared afterwards
    // would fail the check even with the right rows.
    uint64_t encoded = 0;
    for (const auto& [name, n] : out.op_usage)
        if (name == "cmp_encoded") encoded = n;
    // One comparison is counted for the single row group, not one for each of its two data pages.
    EXPECT_EQ(encoded, 1u);
}

}  // namespace
