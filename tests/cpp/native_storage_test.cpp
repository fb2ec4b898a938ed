// Storage encoding: the re-encoding of blocks before they are stored, the
// record-list writers (with rebuilding of uneven Directories), the stored
// form of every fixture column read back through the record gate, and the
// dictionary extent in both forms.
#include "io/native/storage.h"

#include <gtest/gtest.h>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fsst/fsst.h"
#include "fixtures.h"
#include "io/native/dict_extent.h"
#include "io/native/fileio.h"
#include "io/native/record.h"
#include "io/native/writer.h"
#include "mask.h"
#include "native_tmpdir.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::native_test;
using namespace dravik::test_util;

namespace {

// Hand-built columns go through the storage encoder, the record writers and the image builder, and
// the outcome is checked by chosen encoding, by decoded lanes or byte for byte. The usual path
// starts with column_file for the header, lets write_column_records append records and return
// their offsets and lane counts, wraps the bytes in a TestImage and decodes them with
// read_record_table. Offsets count from the start of the file, so the header has to be in the
// buffer, or its size passed as a base, before any record is written. The segment and image tests
// take the single writer's output as their reference.
CellRef plain_ints(std::vector<int64_t> v, Kind k = Kind::Int) { return set_cell_kind(plain_int_block(v, NO_MASK), k); }

// A cell that is not a Directory counts as a list of one block, so both shapes can be compared
// with the same kind of lane list.
std::vector<uint64_t> block_lanes(const Cell* c) {
    std::vector<uint64_t> out;
    if (c->enc() == Encoding::Directory)
        for (const Cell* b : c->children()) out.push_back(b->lanes);
    else
        out.push_back(c->lanes);
    return out;
}

}  // namespace

TEST(StorageEncoding, ReencodesBlocksForSize) {
    CellRef same = plain_ints(std::vector<int64_t>(2048, 42));
    CellRef s = encode_cell_for_storage(same.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->enc(), Encoding::Constant);
    // For an int Constant the child field holds the value itself, not a pointer to a cell.
    EXPECT_EQ(int64_t(s->child), 42);

    // The days rise by exactly one, 19000 to 19299, which a Sequence can hold. The Date kind has
    // to survive the change of encoding.
    std::vector<int64_t> days(300);
    for (int i = 0; i < 300; ++i) days[i] = 19000 + i;
    CellRef d = encode_cell_for_storage(plain_ints(days, Kind::Date).get());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->enc(), Encoding::Sequence);
    EXPECT_EQ(d->kind_enum(), Kind::Date);

    // For these two floats the encoder hands back an empty ref, not a copy of the block, so a
    // caller must test the result before using it.
    EXPECT_FALSE(encode_cell_for_storage(plain_float_block(std::vector<double>{1.5, 2.5}, NO_MASK).get()));

    // Views of short distinct strings become Sym8.
    std::vector<std::string_view> shorts{"ab", "cd", "ef", "ab"};
    CellRef v = encode_cell_for_storage(views_block(shorts, NO_MASK).get());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->enc(), Encoding::Sym8);

    // A Dict block whose valid lanes all carry one code becomes a Constant with its nulls.
    std::vector<uint8_t> validity{1, 0, 1, 1};
    auto mask = *validity_to_mask(validity);
    std::vector<std::string_view> dv{"x", "", "x", "x"};
    // All four codes are 0, so the null in lane 1 is carried by the mask alone. Code 0 there must
    // not be read as a fourth "x".
    CellRef dict = dict_str_block(std::vector<std::string_view>{"x"}, std::vector<uint8_t>{0, 0, 0, 0}, mask);
    CellRef dc = encode_cell_for_storage(dict.get());
    ASSERT_TRUE(dc);
    EXPECT_EQ(dc->enc(), Encoding::Constant);
    EXPECT_EQ(vector_into_str(dc.get()).validity, validity);

    // A Sym8 block of one string with nulls: the Constant image is the smallest.
    std::vector<uint64_t> keys(2048, *pack_sym8("k"));
    std::vector<uint8_t> val(2048, 1);
    // One null among 2048 equal lanes is enough to require HAS_NULLS on the resulting Constant.
    val[7] = 0;
    auto km = *validity_to_mask(val);
    CellRef sym = sym8_cell_from_u64(keys, km);
    CellRef best = encode_cell_for_storage(sym.get());
    ASSERT_TRUE(best);
    EXPECT_EQ(best->enc(), Encoding::Constant);
    EXPECT_TRUE(best->has(attrs::HAS_NULLS));
}

TEST(StorageEncoding, GlobalDictBlocksAreNeverStoredAsGlobalDict) {
    using namespace dravik::fixtures;
    for (bool nulls : {false, true}) {
        Block b = str_block(StrShape::GlobalDict, 2048, nulls, 5);
        CellRef s = encode_cell_for_storage(b.cell.get());
        ASSERT_TRUE(s);
        // The test leaves the choice of the replacing encoding open. It only rules out GlobalDict,
        // then compares the decoded lanes and validity with the fixture's.
        EXPECT_NE(s->enc(), Encoding::GlobalDict);
        auto l = vector_into_str(s.get());
        expect_lanes("global dict stored", b.expected.strs, l.values, b.expected.validity, l.validity);
    }
}

TEST(StorageEncoding, UnevenDirectoriesAreRebuiltIntoFullBlocks) {
    // Scatters values over 0 to 999. With seed 1 the lanes start 1, 920, 839. The seed shifts each
    // block, so blocks that were swapped or repeated would show up in the lane comparison.
    auto ints_of = [](uint64_t n, int64_t seed) {
        std::vector<int64_t> v(n);
        for (uint64_t i = 0; i < n; ++i) v[i] = int64_t((i * 7919 + seed) % 1000);
        return plain_int_block(v, NO_MASK);
    };
    // The short block stands in the middle, so lanes must move. The second stored block takes
    // these 1000 lanes and the first 1048 of the third, which leaves 1000 for the last: 2048 +
    // 2048 + 1000 = 5096.
    CellRef uneven = dir(Kind::Int, {ints_of(2048, 1), ints_of(1000, 2), ints_of(2048, 3)});
    std::vector<uint8_t> buf = column_file();
    auto refs = write_column_records(uneven.get(), buf);
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0].offset, 16u);
    EXPECT_EQ((std::vector<uint64_t>{refs[0].lanes, refs[1].lanes, refs[2].lanes}),
              (std::vector<uint64_t>{2048, 2048, 1000}));
    TestImage img(buf, Kind::Int);
    auto back = read_record_table(img.image(), refs, Kind::Int, 5096, nullptr);
    ASSERT_TRUE(back) << back.error().display();
    // Only the block bounds may change in a rebuild. The order of the lanes across the whole
    // column has to stay as it was.
    EXPECT_EQ(int_lanes(*back), int_lanes(uneven));

    // A short block in last place still counts as even, so these three blocks keep their bounds.
    CellRef even = dir(Kind::Int, {ints_of(2048, 1), ints_of(2048, 2), ints_of(5, 3)});
    std::vector<uint8_t> b2;
    // The buffer is empty here and the base offset 16 is passed in, so the returned offsets refer
    // to the final file and not to this buffer. The same column written behind a real header must
    // give equal refs.
    auto r2 = write_column_records_at(even.get(), b2, 16);
    EXPECT_EQ(block_lanes(even.get()), (std::vector<uint64_t>{2048, 2048, 5}));
    ASSERT_EQ(r2.size(), 3u);
    EXPECT_EQ(r2[0].offset, 16u);
    EXPECT_EQ(r2[2].lanes, 5u);
    std::vector<uint8_t> b3 = column_file();
    EXPECT_EQ(write_column_records(even.get(), b3), r2);

    // A column of zero lanes gives an empty record list, not one record with zero lanes.
    EXPECT_TRUE(write_column_records(cell_new_ref(Kind::Str, Encoding::Plain, 0).get(), b3).empty());
}

// Every fixture column stored through the storage encoder reads back, through
// the record gate, as the same lanes.
TEST(StorageEncoding, EveryFixtureColumnRoundTripsThroughStorage) {
    using namespace dravik::fixtures;
    for (auto& tc : roundtrip_cases()) {
        const Cell* col = tc.column.get();
        std::vector<uint8_t> buf = column_file();
        auto refs = write_column_records(col, buf);
        TestImage img(buf, col->kind_enum());
        auto back = read_record_table(img.image(), refs, col->kind_enum(), col->lanes, nullptr);
        ASSERT_TRUE(back) << tc.name << ": " << back.error().display();
        // The comparison uses the fixture's own expected values, not a second decode of the source
        // column, so a decoding error cannot cancel itself out.
        expect_decodes_to(tc.name, back->get(), tc.expected);
    }
}

// The blob's entries are coded in runs, side by side on several workers:
// the bytes are those of training's one walk, over several runs, empty and
// longer entries among them.
TEST(DictExtent, FsstBlobIsTrainingsBytesAtAnyThreadCount) {
    std::vector<std::string> entries;
    // Entries 0, 97, 194 and so on are empty. The others end in zero to twelve x's: entry 1 is
    // "k7919x", and entry 13 is "k2944" because 102947 % 100003 is 2944.
    for (uint64_t i = 0; i < 20000; ++i)
        entries.push_back(i % 97 ? "k" + std::to_string(i * 7919 % 100003) + std::string(i % 13, 'x') : std::string());
    std::vector<std::string_view> ev(entries.begin(), entries.end());
    FsstTrained tr = fsst_train(ev);
    const std::vector<uint8_t> table = fsst_table_write(tr.table);
    // The expected blob is laid out by hand: entry count, table size, table bytes, one 32-bit end
    // offset per entry, then the codes. The end offsets therefore start at byte 8 + table size.
    std::vector<uint8_t> want;
    put_u32(want, uint32_t(ev.size()));
    put_u32(want, uint32_t(table.size()));
    put_bytes(want, table.data(), table.size());
    for (uint32_t e : tr.ends) put_u32(want, e);
    put_bytes(want, tr.codes.data(), tr.codes.size());
    for (uint64_t threads : {1u, 8u}) {
        auto blob = encode_fsst_dictionary(ev, threads);
        ASSERT_TRUE(blob);
        EXPECT_EQ(*blob, want) << threads;
    }
}

TEST(DictExtent, BothFormsDecodeAndDamagedBlobsAreRefused) {
    std::vector<std::string> entries;
    for (int i = 0; i < 3000; ++i) entries.push_back(i % 7 ? "entry-" + std::to_string(i) : std::string());
    std::vector<std::string_view> ev(entries.begin(), entries.end());
    StrBuilder sb = str_builder_new();
    for (auto& s : entries) str_builder_push(sb, s);
    CellRef dict = str_builder_finish(std::move(sb));

    std::vector<uint8_t> file = column_file();
    SideExtent recs{uint16_t(ExtentTag::DictRecords), 0, 0, {}};
    // For a record extent each piece holds an offset and a lane count. The fsst extent below uses
    // the same two fields for an offset and a byte length.
    for (auto r : write_column_records(dict.get(), file)) recs.pieces.push_back({r.offset, r.lanes});
    pad_to_8(file);
    // Taken only after the padding, as the blob is appended at this aligned position.
    uint64_t blob_at = file.size();
    auto blob = encode_fsst_dictionary(ev);
    ASSERT_TRUE(blob);
    put_bytes(file, blob->data(), blob->size());
    SideExtent fsst{uint16_t(ExtentTag::DictFsst), 0, 0, {{blob_at, blob->size()}}};
    TestImage img(file, Kind::Str);
    // Both forms sit in one file, and each must decode to the same entries, the empty ones
    // included.
    for (const SideExtent* ext : {&recs, &fsst}) {
        auto d = decode_dict_extent(img.image(), *ext);
        ASSERT_TRUE(d) << d.error().display();
        EXPECT_EQ(vector_into_str(d->get()).values, entries);
    }

    // A successful decode yields an empty string, so input that is wrongly accepted fails the
    // message comparison below.
    auto err = [&](const SideExtent& ext, std::vector<uint8_t> bytes) {
        TestImage im(bytes, Kind::Str);
        auto d = decode_dict_extent(im.image(), ext);
        return d ? std::string() : d.error().message();
    };
    EXPECT_EQ(err({2, 0, 0, {}}, file), "empty dictionary metablock");
    // The blob is the last thing in the file, so one extra byte of length already reaches past the
    // end.
    EXPECT_EQ(err({3, 0, 0, {{blob_at, blob->size() + 1}}}, file), "fsst dict extent past end");
    // Start plus length wraps round to 4 in 64 bits. A bounds check on the plain sum would take
    // this extent as lying inside the file.
    EXPECT_EQ(err({3, 0, 0, {{UINT64_MAX - 3, 8}}}, file), "fsst dict extent past end");
    SideExtent wrong_lanes = recs;
    wrong_lanes.pieces[0].length += 1;
    EXPECT_EQ(err(wrong_lanes, file), "dict record lane count disagrees with manifest");
    // Damage: entry count beyond the blob, a falling end offset, invalid UTF-8.
    auto damaged = [&](auto&& edit) {
        // Each edit works on a fresh copy, so one kind of damage cannot hide another.
        std::vector<uint8_t> f = file;
        edit(f.data() + blob_at);
        return err(fsst, f);
    };
    // The table size is stored at byte 4 of the blob and is needed to find the end offsets.
    uint32_t t = load_le<uint32_t>(file.data() + blob_at + 4);
    EXPECT_EQ(damaged([](uint8_t* b) { store_le<uint32_t>(b, 1u << 30); }), "malformed fsst dictionary blob");
    // This is the end offset of entry 2. Entry 1 is "entry-1" and ends above 0, so a 0 here makes
    // the offsets fall.
    EXPECT_EQ(damaged([&](uint8_t* b) { store_le<uint32_t>(b + 8 + t + 4 * 2, 0); }), "malformed fsst dictionary blob");
    EXPECT_EQ(damaged([&](uint8_t* b) { store_le<uint32_t>(b + 4, 1u << 31); }), "malformed fsst dictionary blob");

    std::vector<std::string_view> bad_text{"\xff\xfe"};
    // Encoding accepts the invalid text, so the refusal expected below comes from the decoding
    // side.
    auto bad_blob = *encode_fsst_dictionary(bad_text);
    std::vector<uint8_t> f2 = column_file();
    put_bytes(f2, bad_blob.data(), bad_blob.size());
    EXPECT_EQ(err({3, 0, 0, {{16, bad_blob.size()}}}, f2), "malformed fsst dictionary blob");

    // One empty entry: n = 1 with an end offset of 0.
    std::vector<std::string_view> one{""};
    auto b1 = *encode_fsst_dictionary(one);
    EXPECT_EQ(load_le<uint32_t>(b1.data()), 1u);
    // An empty entry has no code bytes, so the blob's last four bytes are its end offset.
    EXPECT_EQ(load_le<uint32_t>(b1.data() + b1.size() - 4), 0u);
}

namespace {

// Columns of many record segments: text blocks of every stored form (views
// with long texts, plain, Sym8, nulls), ints, an uneven directory rebuilt
// first and a column of one block.
std::vector<std::pair<const char*, CellRef>> segmented_columns() {
    // Two full segments and three more blocks, so the joined output crosses segment bounds more
    // than once.
    const uint64_t blocks = 2 * RECORD_SEGMENT_BLOCKS + 3;
    std::vector<CellRef> texts, ints, uneven;
    for (uint64_t b = 0; b < blocks; ++b) {
        // Sized up front and never grown, so the views in sv stay valid while the block is built.
        std::vector<std::string> own(BLOCK_LANES);
        std::vector<std::string_view> sv(BLOCK_LANES);
        std::vector<uint8_t> valid(BLOCK_LANES, 1);
        std::vector<int64_t> iv(BLOCK_LANES);
        for (uint64_t i = 0; i < BLOCK_LANES; ++i) {
            const uint64_t x = (b * BLOCK_LANES + i) * 2654435761u % 100003;
            own[i] = b % 3 == 0 ? "k" + std::to_string(x % 7) : "shared prefix of some length " + std::to_string(x);
            sv[i] = own[i];
            // Nulls fall in blocks 1, 5, 9 and so on, at each fifth lane. The other blocks have
            // none.
            valid[i] = b % 4 == 1 && i % 5 == 0 ? 0 : 1;
            iv[i] = b % 2 ? int64_t(x) : int64_t(b * BLOCK_LANES + i);
        }
        auto mask = validity_to_mask(valid);
        // The parity of b and b % 3 combine. Block 0 is built from seven short keys, block 1 from
        // views of long texts with nulls, block 2 is built from long texts and block 3 from views
        // of short keys.
        texts.push_back(b % 2 ? views_block(sv, mask ? MaskIn(mask->data(), mask->size()) : NO_MASK)
                              : str_builder_finish([&] {
                                    StrBuilder sb = str_builder_new();
                                    for (uint64_t i = 0; i < BLOCK_LANES; ++i)
                                        valid[i] ? str_builder_push(sb, sv[i]) : str_builder_push_null(sb);
                                    return sb;
                                }()));
        ints.push_back(plain_int_block(iv, NO_MASK));
        // Block 5 keeps only 100 lanes, so the lanes of later blocks have to move forward when the
        // directory is rebuilt.
        std::vector<int64_t> short_part(iv.begin(), iv.begin() + (b == 5 ? 100 : BLOCK_LANES));
        uneven.push_back(plain_int_block(short_part, NO_MASK));
    }
    return std::vector<std::pair<const char*, CellRef>>{
        {"text", dir(Kind::Str, texts)},
        {"ints", dir(Kind::Int, ints)},
        {"uneven", dir(Kind::Int, uneven)},
        {"one block", texts[1]},
    };
}

}  // namespace

// A column's records made in segments on the pool are the records and bytes
// of the one writer, for scratch and table writes at one and eight lanes.
TEST(StorageEncoding, RecordSegmentsJoinIntoTheOneWritersRecords) {
    const auto columns = segmented_columns();
    for (const bool scratch : {false, true}) {
        // The scope must be open before the reference is written and stay open for the segmented
        // writes, so that both sides are made in the same mode.
        std::optional<ScratchWriteScope> scope;
        if (scratch) scope.emplace();
        for (const auto& [name, column] : columns) {
            std::vector<uint8_t> want = column_file();
            const std::vector<RecordRef> want_records = write_column_records(column.get(), want);
            for (const uint64_t threads : {1, 8}) {
                WorkersGuard workers(threads);
                std::vector<uint8_t> got = column_file();
                std::vector<RecordRef> got_records;
                const std::vector<RecordSegment> segments =
                    write_column_record_segments(column.get(), got.size(), threads);
                // The division rounds up: a single record still makes one segment, as (1 +
                // RECORD_SEGMENT_BLOCKS - 1) / RECORD_SEGMENT_BLOCKS is 1.
                EXPECT_EQ(segments.size(), (want_records.size() + RECORD_SEGMENT_BLOCKS - 1) / RECORD_SEGMENT_BLOCKS)
                    << name;
                // Segments are joined in list order with no adjustment of offsets. Their records
                // already carry final file offsets, because the header size was passed in as the
                // starting point.
                for (const RecordSegment& s : segments) {
                    got.insert(got.end(), s.bytes.begin(), s.bytes.end());
                    got_records.insert(got_records.end(), s.records.begin(), s.records.end());
                }
                EXPECT_EQ(got_records, want_records) << name << " scratch " << scratch << " at " << threads;
                EXPECT_TRUE(got == want) << name << " scratch " << scratch << " at " << threads;
            }
        }
    }
}

// A scratch column image is the header, the one writer's records and the
// padding to 8 bytes, with no side extent; a table's is the same bytes at one
// and at eight lanes, its records (when kept plain) those of the one writer,
// and it carries a sketch.
TEST(StorageEncoding, ColumnImagesTakeTheOneWritersRecords) {
    for (const auto& [name, column] : segmented_columns()) {
        for (const bool scratch : {false, true}) {
            std::optional<ScratchWriteScope> scope;
            if (scratch) scope.emplace();
            std::vector<uint8_t> want = column_file();
            const std::vector<RecordRef> want_records = write_column_records(column.get(), want);
            // Taken before the padding, so that the table check below compares the header and
            // records only.
            const uint64_t records_end = want.size();
            pad_to_8(want);
            ManifestColumn one;
            const std::vector<uint8_t> image = build_column_image(column.get(), one, 1).joined();
            for (const uint64_t threads : {1, 8}) {
                WorkersGuard workers(threads);
                // A fresh entry for each run, since build_column_image fills in its records and
                // extents.
                ManifestColumn entry;
                const ColumnFileImage got = build_column_image(column.get(), entry, threads);
                EXPECT_EQ(got.joined(), image) << name << " scratch " << scratch << " at " << threads;
                EXPECT_EQ(entry.records, one.records) << name;
                EXPECT_EQ(entry.extents.size(), one.extents.size()) << name;
            }
            if (scratch) {
                EXPECT_TRUE(image == want) << name;
                EXPECT_EQ(one.records, want_records) << name;
                EXPECT_TRUE(one.extents.empty()) << name;
                continue;
            }
            EXPECT_TRUE(one.last_extent(ExtentTag::Sketch)) << name;
            // A table column may end up with other records than the single writer's. The bytes can
            // be compared only when the record lists agree.
            if (one.records == want_records)
                EXPECT_TRUE(std::equal(want.begin(), want.begin() + int64_t(records_end), image.begin())) << name;
        }
    }
}
