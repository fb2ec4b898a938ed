// Column file records: the header checks with their messages, the payload
// checks that keep every accepted record safe to decode, the record-table
// reader, the serialise-then-parse round trip of every fixture cell, and the
// null entries of a global dictionary on every decoding route.
#include "io/native/record.h"

#include <gtest/gtest.h>

#include <cstring>

#include "blocks/utf8.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "io/native/fileio.h"
#include "io/sketch.h"
#include "native_tmpdir.h"
#include "scratch/leaf_str_visit.h"
#include "strviews/strviews.h"

using namespace dravik;
using namespace dravik::native_test;

namespace {

// One record image written field by field, so a test can store what no
// encoder would.
struct Rec {
    uint8_t kind = uint8_t(Kind::Int);
    uint8_t enc = uint8_t(Encoding::Plain);
    uint8_t attrs = 0;
    uint64_t lanes = 1;
    // Raw header words whose meaning depends on the encoding. In the cases below child is the
    // value of a Constant, the start of a Sequence or the heap length of Views, and step is the
    // code width of a GlobalDict.
    uint64_t child = 0, step = 0, min = 0, max = 0;
    std::vector<uint8_t> payload = std::vector<uint8_t>(8, 0);
    std::optional<uint64_t> claimed_len;  // a payload length other than the bytes stored

    // The order of these calls is the stored layout: 8 bytes of codes and filler, then seven
    // 8-byte words, 64 bytes of header in all, followed by the payload. Moving a line would shift
    // the fields after it and make the cases fail for the wrong reason.
    void append(std::vector<uint8_t>& buf) const {
        put_u8(buf, kind);
        put_u8(buf, enc);
        put_u8(buf, attrs);
        put_u8(buf, 0);
        put_u32(buf, 0);
        put_u64(buf, lanes);
        put_u64(buf, claimed_len.value_or(payload.size()));
        put_u64(buf, child);
        put_u64(buf, step);
        put_u64(buf, min);
        put_u64(buf, max);
        put_u64(buf, 0);
        put_bytes(buf, payload.data(), payload.size());
        // Records must start at a multiple of 8. The padding is not counted in the payload length
        // written above.
        pad_to_8(buf);
    }
};

// A well-formed Plain record when lanes is 1 to 2048, at 8 bytes per lane. Most cases start from
// it and break a single rule, so that the message can be traced to that rule.
Rec plain_int(uint64_t lanes) {
    Rec r;
    r.lanes = lanes;
    r.payload.assign(8 * lanes, 0);
    return r;
}

std::vector<uint8_t> le64(std::initializer_list<uint64_t> words) {
    std::vector<uint8_t> b;
    for (uint64_t w : words) put_u64(b, w);
    return b;
}

// Writes the records one after another behind the 16-byte column header and parses only the one at
// offset. The others matter only when that record refers to them, as a Dict does to its
// dictionary.
Result<ParsedRecord> parse_recs(const std::vector<Rec>& recs, Kind kind = Kind::Int, uint64_t offset = 16,
                                bool dict_allowed = true) {
    std::vector<uint8_t> buf = column_file();
    for (const Rec& r : recs) r.append(buf);
    TestImage img(buf, kind);
    return parse_record_header(img.image(), offset, dict_allowed);
}

// The first record is the one under test. The error text leaves out the "format error: " prefix,
// which run_cases puts in front before it compares.
struct RecCase {
    const char* name;
    std::vector<Rec> recs;
    Kind column_kind;
    const char* error;  // null: accepted
};

// Takes the record by value and edits the copy, so a base record shared by several cases stays as
// it was.
Rec with(Rec r, auto&& edit) {
    edit(r);
    return r;
}

std::vector<RecCase> header_cases() {
    std::vector<RecCase> c;
    auto bad_enc = [](uint8_t e) { return with(plain_int(1), [&](Rec& r) { r.enc = e; }); };
    c.push_back({"directory", {bad_enc(10)}, Kind::Int, "directory encoding is not a record encoding"});
    c.push_back({"encoding 13", {bad_enc(13)}, Kind::Int, "unknown encoding code 13"});
    c.push_back({"kind 7", {with(plain_int(1), [](Rec& r) { r.kind = 7; })}, Kind::Int, "unknown kind code 7"});
    c.push_back({"mapped attrs", {with(plain_int(1), [](Rec& r) { r.attrs = 0x0c; })}, Kind::Int,
                 "stray attr bits 0x0c"});
    // Four Plain lanes take 32 bytes and the null mask a further 256. The mask has a fixed size of
    // one bit for each of 2048 lanes, however few lanes the record holds.
    c.push_back({"attrs 0x13", {with(plain_int(4), [](Rec& r) {
                     r.attrs = 0x13;
                     r.payload.resize(32 + 256, 0xff);
                 })},
                 Kind::Int, nullptr});
    c.push_back({"no lanes", {plain_int(0)}, Kind::Int, "record lane count 0 out of range"});
    c.push_back({"2049 lanes", {plain_int(2049)}, Kind::Int, "record lane count 2049 out of range"});
    // A Constant may exceed the 2048-lane limit: its value sits in the header, so it needs no
    // payload at any length.
    c.push_back({"long constant", {with(plain_int(1), [](Rec& r) {
                     r.enc = uint8_t(Encoding::Constant);
                     r.lanes = 1000000;
                     r.payload.clear();
                 })},
                 Kind::Int, nullptr});
    // A payload of 255 bytes is one short of the mask alone. It would also be the wrong size for
    // Plain, so the message shows that the trailer is checked first.
    c.push_back({"mask trailer short", {with(plain_int(1), [](Rec& r) {
                     r.attrs = attrs::HAS_NULLS;
                     r.payload.assign(255, 0);
                 })},
                 Kind::Int, "null-carrying record too short for a mask trailer"});
    c.push_back({"float in int column", {with(plain_int(1), [](Rec& r) { r.kind = uint8_t(Kind::Float); })}, Kind::Int,
                 "record kind Float does not match column kind Int"});
    // Only the length word is changed; the 8 bytes actually stored end long before the claimed
    // 4096.
    c.push_back({"payload past end", {with(plain_int(1), [](Rec& r) { r.claimed_len = 4096; })}, Kind::Int,
                 "record payload past end of file"});
    // Sym8For: 2048 lanes at width 5 need exactly 16 + 1280 bytes (272 + 1280 with a mask).
    auto sym8for = [](bool nulls, uint64_t extra) {
        Rec r;
        r.kind = uint8_t(Kind::Str);
        r.enc = uint8_t(Encoding::Sym8For);
        r.lanes = 2048;
        r.attrs = nulls ? attrs::HAS_NULLS : 0;
        // A 16-byte prefix, then the packed codes: 2048 lanes at 5 bits are 10,240 bits or 1280
        // bytes. The optional mask comes last, and byte 8 of the prefix is the bit width.
        r.payload.assign(16 + 1280 + extra + (nulls ? 256 : 0), 0);
        r.payload[8] = 5;
        return r;
    };
    c.push_back({"sym8for exact", {sym8for(false, 0)}, Kind::Str, nullptr});
    c.push_back({"sym8for exact with mask", {sym8for(true, 0)}, Kind::Str, nullptr});
    // The size has to match exactly; 1297 bytes are refused although they contain everything the
    // 1296-byte record needs.
    c.push_back({"sym8for one byte more", {sym8for(false, 1)}, Kind::Str,
                 "Sym8For payload size disagrees with its lane count"});
    // The payload is still sized for width 5, yet the width is what gets reported, so the range
    // check comes before the size is derived from it.
    c.push_back({"sym8for width 64", {with(sym8for(false, 0), [](Rec& r) { r.payload[8] = 64; })}, Kind::Str,
                 "Sym8For bit width out of range"});
    // A Dict whose dictionary record is itself a Dict.
    Rec dict_rec;
    // The codes take one byte per lane, and the dictionary is the record stored directly behind.
    dict_rec.enc = uint8_t(Encoding::Dict);
    dict_rec.lanes = 8;
    dict_rec.payload.assign(8, 0);
    // The inner Dict has a Plain dictionary of its own, so the nesting is the only thing wrong
    // with this file.
    c.push_back({"dict of dict", {dict_rec, dict_rec, plain_int(1)}, Kind::Int, "dict child is itself a dict"});
    c.push_back({"dict over plain", {dict_rec, plain_int(1)}, Kind::Int, nullptr});
    return c;
}

// One bad record per payload rule; each must be a Format error.
std::vector<RecCase> payload_cases() {
    std::vector<RecCase> c;
    // 72 bytes hold nine lanes, one fewer than the header claims.
    c.push_back({"short plain", {with(plain_int(10), [](Rec& r) { r.payload.resize(72); })}, Kind::Int,
                 "Plain payload size disagrees with its lane count"});
    Rec forr = plain_int(1);
    forr.enc = uint8_t(Encoding::For);
    forr.lanes = 8;
    // Eight lanes at 65 bits are exactly 65 bytes, so the size agrees with the width and only the
    // width itself is out of range.
    forr.payload.assign(16 + 65, 0);
    forr.payload[8] = 65;
    c.push_back({"for width 65", {forr}, Kind::Int, "For bit width out of range"});
    // Byte 8 still reads 65, but the answer is the size message: a payload shorter than the
    // 16-byte prefix is turned away before its width is looked at.
    c.push_back({"for short", {with(forr, [](Rec& r) { r.payload.resize(10); })}, Kind::Int,
                 "For payload size disagrees with its lane count"});
    Rec rle = plain_int(1);
    rle.enc = uint8_t(Encoding::Rle);
    rle.lanes = 10;
    // The words are the number of runs, then a value and a length for each run: 7 four times, 100
    // seven times.
    rle.payload = le64({2, 7, 4, 100, 7});  // runs of 4 and 7 lanes: 11 = L + 1
    c.push_back({"rle runs past lanes", {rle}, Kind::Int, "Rle runs do not sum to the record lane count"});
    // In 64-bit arithmetic UINT64_MAX + 11 wraps round to 10, which is the lane count. A check
    // that simply added the lengths would accept this record, and a decoder would then run far
    // past its output.
    c.push_back({"rle runs wrapping", {with(rle, [](Rec& r) { r.payload = le64({2, 7, UINT64_MAX, 100, 11}); })},
                 Kind::Int, "Rle runs do not sum to the record lane count"});
    c.push_back({"rle exact", {with(rle, [](Rec& r) { r.payload = le64({2, 7, 4, 100, 6}); })}, Kind::Int, nullptr});
    Rec dict_rec = plain_int(1);
    dict_rec.enc = uint8_t(Encoding::Dict);
    dict_rec.lanes = 4;
    dict_rec.payload = {0, 1, 2, 3};  // dictionary of 3 entries: code 3 is one past
    c.push_back({"dict code at dictionary length", {dict_rec, plain_int(3)}, Kind::Int,
                 "Dict code past the end of its dictionary"});
    // Codes 0 to 3 all lie inside this dictionary, so it is refused for its length alone: a
    // one-byte code cannot reach entry 256.
    c.push_back({"int dict over a 257-lane dictionary", {dict_rec, plain_int(257)}, Kind::Int,
                 "Dict dictionary must be a Plain record of at most 256 lanes"});
    // The dictionary has four entries and the codes stop at 3, which leaves the null mask as the
    // only reason to refuse it.
    c.push_back({"dict dictionary with nulls", {dict_rec, with(plain_int(4), [](Rec& r) {
                     r.attrs = attrs::HAS_NULLS;
                     r.payload.resize(32 + 256, 0xff);
                 })},
                 Kind::Int, "Dict dictionary holds nulls"});
    Rec views;
    views.kind = uint8_t(Kind::Str);
    views.enc = uint8_t(Encoding::Views);
    views.lanes = 1;
    views.child = 10;  // heap of 10 bytes
    views.payload.assign(16 + 10, 0);
    views.payload[0] = 13;  // a 13-byte string at heap offset 0 runs past the heap
    c.push_back({"view past heap", {views}, Kind::Str, "Views string past the end of its heap"});
    // The size must be 16 bytes per view plus the heap length in child, here 16 + 11 = 27, while
    // 26 bytes are stored.
    c.push_back({"view heap disagrees", {with(views, [](Rec& r) { r.child = 11; })}, Kind::Str,
                 "Views payload size disagrees with its lane count"});
    // The 256-byte mask has bits for 2048 lanes only. On a longer Constant, lanes from 2048 onward
    // would read past the mask, so the two may not be combined.
    Rec big_const = plain_int(1);
    big_const.enc = uint8_t(Encoding::Constant);
    big_const.lanes = 4096;
    big_const.attrs = attrs::HAS_NULLS;
    big_const.payload.assign(256, 0);
    c.push_back({"nulls on 4096-lane constant", {big_const}, Kind::Int, "null mask on a record of 4096 lanes"});
    Rec boolbits;
    boolbits.kind = uint8_t(Kind::Bool);
    boolbits.enc = uint8_t(Encoding::BoolBits);
    boolbits.lanes = 3;
    boolbits.attrs = attrs::HAS_ZONEMAP;
    boolbits.payload.assign(256, 0);
    c.push_back({"zone map on bool", {boolbits}, Kind::Bool, "zone map on a Bool BoolBits record"});
    c.push_back({"sym8 in an int column", {with(plain_int(1), [](Rec& r) { r.enc = uint8_t(Encoding::Sym8); })},
                 Kind::Int, "Sym8 is not an encoding of kind Int"});
    // The constant value is 9 while the zone map says 8 to 8. A reader that skips blocks by zone
    // map would then miss the value.
    Rec cst = plain_int(1);
    cst.enc = uint8_t(Encoding::Constant);
    cst.lanes = 5;
    cst.payload.clear();
    cst.child = 9;
    cst.attrs = attrs::HAS_ZONEMAP;
    cst.min = cst.max = 8;
    c.push_back({"constant zone map", {cst}, Kind::Int, "Constant zone map disagrees with its value"});
    // With a minimum of 10 and a maximum of 8 the zone map also disagrees with the value 9, but
    // the order of the bounds is what gets reported.
    c.push_back({"zone min above max", {with(cst, [](Rec& r) { r.min = 10; })}, Kind::Int,
                 "zone map minimum exceeds its maximum"});
    Rec seq = cst;
    seq.enc = uint8_t(Encoding::Sequence);
    // The last of the five lanes would be INT64_MAX - 2 + 4, two past the largest value. The attrs
    // are cleared below so that the zone map copied from cst cannot fail first.
    seq.child = uint64_t(INT64_MAX - 2);
    seq.step = 1;
    seq.attrs = 0;
    c.push_back({"sequence overflow", {seq}, Kind::Int, "Sequence values overflow"});
    Rec fl = plain_int(1);
    fl.kind = uint8_t(Kind::Float);
    fl.attrs = attrs::HAS_ZONEMAP;
    // This is the bit pattern of a quiet NaN. NaN compares false with everything, so a zone map
    // holding one could not be used to rule values in or out.
    fl.min = 0x7ff8000000000000ull;
    c.push_back({"nan zone map", {fl}, Kind::Float, "zone map holds NaN"});
    Rec gd;
    gd.kind = uint8_t(Kind::Str);
    gd.enc = uint8_t(Encoding::GlobalDict);
    gd.lanes = 4;
    gd.step = 3;
    // Four lanes at width 3 fill the 12 bytes exactly, so the size is consistent and only the
    // width is at fault.
    gd.payload.assign(12, 0);
    c.push_back({"global dict width 3", {gd}, Kind::Str, "global dict code width 3 is not 1, 2 or 4"});
    // In memory the child word of a GlobalDict cell is a pointer to its dictionary. A stored
    // record must leave it zero, or a number from the file could end up being followed as an
    // address.
    c.push_back({"global dict child word", {with(gd, [](Rec& r) {
                     r.step = 1;
                     r.payload.resize(4);
                     r.child = 0x1000;
                 })},
                 Kind::Str, "GlobalDict record child word is not zero"});
    return c;
}

// Messages are compared in full, so changing the wording or the order of two checks in the parser
// makes a case fail. An accepted case moves on to the next one, because its result has no error to
// read.
void run_cases(const std::vector<RecCase>& cases) {
    for (const auto& rc : cases) {
        auto r = parse_recs(rc.recs, rc.column_kind);
        if (!rc.error) {
            EXPECT_TRUE(r.has_value()) << rc.name << ": " << (r ? "" : r.error().display());
            continue;
        }
        ASSERT_FALSE(r.has_value()) << rc.name;
        EXPECT_EQ(r.error().display(), std::string("format error: ") + rc.error) << rc.name;
    }
}

// Gives a one-block column and a Directory the same shape, so callers can loop over either. The
// pointers are borrowed from c and hold only as long as it lives.
std::vector<const Cell*> blocks_of(const Cell* c) {
    if (c->enc() == Encoding::Directory) {
        auto k = c->children();
        return {k.begin(), k.end()};
    }
    return {c};
}

}  // namespace

TEST(Record, HeaderChecksAndMessages) {
    run_cases(header_cases());
    // Placement: misaligned, and a header that starts 40 bytes before the end.
    std::vector<uint8_t> buf = column_file();
    plain_int(1).append(buf);
    // The image is now 16 + 64 + 8 + 16 = 104 bytes, so the offset used below, 104 - 40 = 64, is
    // aligned and fails only for lack of room.
    buf.resize(buf.size() + 16);
    TestImage img(buf, Kind::Int);
    EXPECT_EQ(parse_record_header(img.image(), 20, true).error().message(), "misaligned record offset");
    EXPECT_EQ(parse_record_header(img.image(), buf.size() - 40, true).error().message(),
              "record header past end of file");
    // This offset is a multiple of 8, so it passes the alignment check. Adding the 64 header bytes
    // would wrap round to 56, which looks as if it were inside the file; the bounds check must not
    // be fooled by that.
    EXPECT_EQ(parse_record_header(img.image(), UINT64_MAX - 7, true).error().message(),
              "record header past end of file");
    auto ok = parse_record_header(img.image(), 16, true);
    ASSERT_TRUE(ok);
    // The next offset, 88, is where a following record would start.
    EXPECT_EQ(ok->next, 16u + 64 + 8);
    // The record was stored with attrs 0, so the parser itself sets these two bits to mark a cell
    // whose payload lies in the image.
    EXPECT_EQ(ok->cell->attrs & (attrs::MAPPED | attrs::BORROWED), attrs::MAPPED | attrs::BORROWED);
}

TEST(Record, PayloadChecksRefuseWhatDecodersCannotRead) { run_cases(payload_cases()); }

TEST(Record, ColumnHeaderAndRecordTable) {
    std::vector<uint8_t> bytes = column_file();
    EXPECT_TRUE(check_column_header(bytes));
    // One byte short of the 16-byte header gives the same message as a wrong magic.
    EXPECT_EQ(check_column_header({bytes.data(), 15}).error().message(), "bad column magic");
    // The version follows the eight bytes of magic, which stay intact, so the check gets as far as
    // the version.
    bytes[8] = 3;
    EXPECT_EQ(check_column_header(bytes).error().message(), "unsupported format version");

    std::vector<uint8_t> buf = column_file();
    plain_int(2048).append(buf);
    uint64_t second = buf.size();
    plain_int(100).append(buf);
    TestImage img(buf, Kind::Int);
    std::vector<RecordRef> two{{16, 2048}, {second, 100}};
    auto col = read_record_table(img.image(), two, Kind::Int, 2148, nullptr);
    ASSERT_TRUE(col) << col.error().display();
    EXPECT_EQ((*col)->enc(), Encoding::Directory);
    EXPECT_EQ((*col)->children().size(), 2u);
    // A single record comes back as its own cell with no Directory around it, and the table may
    // name a record that is not the first in the file.
    auto one = read_record_table(img.image(), std::vector<RecordRef>{{second, 100}}, Kind::Int, 100, nullptr);
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)->enc(), Encoding::Plain);

    auto msg = [&](std::vector<RecordRef> refs, uint64_t rows) {
        auto r = read_record_table(img.image(), refs, Kind::Int, rows, nullptr);
        return r ? std::string() : r.error().message();
    };
    EXPECT_EQ(msg({}, 5), "no records for a non-empty column");
    // The table and the row count agree on 2047, so only the comparison with the record's own
    // header, which says 2048, can catch this.
    EXPECT_EQ(msg({{16, 2047}}, 2047), "record lane count disagrees with manifest");
    // The two records hold 2148 rows together, one fewer than asked for.
    EXPECT_EQ(msg(two, 2149), "record rows do not sum to the column row count");
    // With no records there is nothing to take a kind from, so the empty column gets the requested
    // Float, even though the image was opened as Int.
    auto empty = read_record_table(img.image(), {}, Kind::Float, 0, nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->lanes, 0u);
    EXPECT_EQ((*empty)->kind_enum(), Kind::Float);

    // A long Constant stands only as a column's single record.
    std::vector<uint8_t> b2 = column_file();
    Rec big = plain_int(1);
    big.enc = uint8_t(Encoding::Constant);
    big.lanes = 5000;
    big.payload.clear();
    big.append(b2);
    plain_int(4).append(b2);
    TestImage img2(b2, Kind::Int);
    EXPECT_TRUE(read_record_table(img2.image(), std::vector<RecordRef>{{16, 5000}}, Kind::Int, 5000, nullptr));
    // The Constant has no payload, so the second record starts at 16 + 64 = 80. The rows add up to
    // 5004, and the long record is refused only because it has a neighbour.
    auto mixed = read_record_table(img2.image(), std::vector<RecordRef>{{16, 5000}, {80, 4}}, Kind::Int, 5004, nullptr);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().message(), "record of 5000 lanes cannot stand in a column as a block");
}

TEST(Record, GlobalDictAttachChecksWidthsAndCodes) {
    auto dict_of = [](uint64_t n) {
        StrBuilder b = str_builder_new();
        for (uint64_t i = 0; i < n; ++i) str_builder_push(b, "e" + std::to_string(i));
        return str_builder_finish(std::move(b));
    };
    CellRef d100 = dict_of(100), d1000 = dict_of(1000);
    // Stores one GlobalDict record and reads it back against dict; an empty string means it was
    // accepted. The lane count is a whole-number division, so 3 bytes at width 2 make one lane
    // with a byte left over, which the last case depends on.
    auto attach = [&](std::vector<uint8_t> code_bytes, uint32_t width, const CellRef& dict) {
        Rec r;
        r.kind = uint8_t(Kind::Str);
        r.enc = uint8_t(Encoding::GlobalDict);
        r.step = width;
        r.lanes = code_bytes.size() / width;
        r.payload = code_bytes;
        std::vector<uint8_t> buf = column_file();
        r.append(buf);
        TestImage img(buf, Kind::Str);
        auto col = read_record_table(img.image(), std::vector<RecordRef>{{16, r.lanes}}, Kind::Str, r.lanes, dict.get());
        return col ? std::string() : col.error().message();
    };
    // Codes for 100 entries fit in one byte, so width 2 is wider than allowed although both codes
    // are valid.
    EXPECT_EQ(attach({1, 0, 2, 0}, 2, d100), "global dict code width 2 exceeds what 100 values need");
    // The opposite is fine: one-byte codes over 1000 entries are accepted as long as the codes
    // present are in range.
    EXPECT_EQ(attach({1, 2}, 1, d1000), "");
    // Entries are numbered 0 to 99, which makes 100 the first code outside.
    EXPECT_EQ(attach({1, 100}, 1, d100), "global dict code past the end of its dictionary");
    EXPECT_EQ(attach({1, 2}, 1, CellRef()), "code block without its dictionary");
    EXPECT_EQ(attach({1, 2, 3}, 2, d1000), "global dict record holds 3 payload bytes, 2 expected for 1 lanes at width 2");
}

// Every fixture column, stored record by record, reads back as the same cells
// and decodes to the same lanes.
TEST(Record, SerializeThenParseGivesBackEveryFixtureCell) {
    using namespace dravik::fixtures;
    for (auto& tc : roundtrip_cases()) {
        const Cell* col = tc.column.get();
        std::vector<uint8_t> buf = column_file();
        std::vector<RecordRef> refs;
        const Cell* dict = nullptr;
        if (col->lanes > 0)
            for (const Cell* b : blocks_of(col)) {
                // The offset has to be taken before the record is written, since serialising moves
                // the end of the buffer.
                refs.push_back({buf.size(), b->lanes});
                serialize_record(b, buf);
                EXPECT_EQ(buf.size() % 8, 0u);
                // One dictionary is handed to the reader for the whole column. The pointer is
                // borrowed from the fixture, which outlives the read.
                if (b->enc() == Encoding::GlobalDict) dict = b->child_cell();
            }
        TestImage img(buf, col->kind_enum());
        auto back = read_record_table(img.image(), refs, col->kind_enum(), col->lanes, dict);
        ASSERT_TRUE(back) << tc.name << ": " << back.error().display();
        if (col->lanes == 0) continue;
        auto want = blocks_of(col), got = blocks_of(back->get());
        ASSERT_EQ(want.size(), got.size()) << tc.name;
        for (size_t i = 0; i < want.size(); ++i) {
            const Cell *a = want[i], *b = got[i];
            EXPECT_EQ(a->kind, b->kind) << tc.name;
            EXPECT_EQ(a->encoding, b->encoding) << tc.name;
            EXPECT_EQ(a->lanes, b->lanes) << tc.name;
            // Only the attributes that are stored can be compared; the cell read back also carries
            // the bits that mark it as mapped and borrowed.
            EXPECT_EQ(a->attrs & RECORD_ATTRS, b->attrs & RECORD_ATTRS) << tc.name;
            // For these two encodings child is a pointer to another cell and differs between the
            // original and the copy; for the others it is plain data and must match.
            if (a->enc() != Encoding::Dict && a->enc() != Encoding::GlobalDict) EXPECT_EQ(a->child, b->child) << tc.name;
            EXPECT_EQ(a->step, b->step) << tc.name;
            EXPECT_EQ(a->min, b->min) << tc.name;
            EXPECT_EQ(a->max, b->max) << tc.name;
            // This has to stop the test on a mismatch, because the comparison below uses the
            // length of a for both payloads.
            ASSERT_EQ(a->payload_len, b->payload_len) << tc.name;
            if (a->payload_len) EXPECT_EQ(std::memcmp(a->payload, b->payload, a->payload_len), 0) << tc.name;
            if (a->enc() == Encoding::Dict) EXPECT_EQ(a->child_cell()->lanes, b->child_cell()->lanes) << tc.name;
        }
        expect_decodes_to(tc.name, back->get(), tc.expected);
    }
}

// A code whose dictionary entry is null is a null lane on every route.
TEST(GlobalDictNullEntry, IsNullThroughLeafDecoderViewsVisitAndSketch) {
    StrBuilder db = str_builder_new();
    str_builder_push(db, "alpha");
    str_builder_push_null(db);
    str_builder_push(db, "a-long-entry-past-twelve");
    CellRef dict = str_builder_finish(std::move(db));
    std::vector<uint32_t> codes{0, 1, 2, 1};
    // The block carries no null mask of its own, so lanes 1 and 3 are null only because code 1
    // leads to the null entry. A decoder that looks at the block's mask alone would miss them.
    CellRef block = global_dict_cell(codes, NO_MASK, dict->lanes);
    // The block takes over one reference to the dictionary. Copying the CellRef first leaves the
    // local one valid, and into_raw passes the copy's reference on without releasing it.
    block.mut()->child = uint64_t(CellRef(dict).into_raw());
    const std::vector<uint8_t> want{1, 0, 1, 0};

    auto l = vector_into_str(block.get());
    EXPECT_EQ(l.validity, want);
    EXPECT_EQ(l.values[0], "alpha");
    EXPECT_EQ(l.values[2], "a-long-entry-past-twelve");

    StrViews v = build_str_views(block);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(v.validity[i] & 1, want[i]) << i;

    // Writes down 1 or 0 in the order of the calls, so comparing with want checks which callback
    // ran, how often and for which lane.
    struct Visit {
        std::vector<uint8_t> seen;
        void on_str(uint64_t, const uint8_t*, uint32_t) { seen.push_back(1); }
        void on_null(uint64_t) { seen.push_back(0); }
    } visit;
    std::vector<uint8_t> mask;
    Leaf leaf;
    leaf.tag = LeafTag::Cell;
    // The leaf stores the cell's address as an integer and holds no reference, so block must stay
    // alive during the visit.
    leaf.value = reinterpret_cast<uint64_t>(block.get());
    leaf.lanes = 4;
    leaf_str_visit(leaf, 4, mask, visit);
    EXPECT_EQ(visit.seen, want);

    SketchRegisters got{}, ref{};
    ColumnSketch(block.get(), got);
    StrBuilder rb = str_builder_new();
    str_builder_push(rb, "alpha");
    str_builder_push(rb, "a-long-entry-past-twelve");
    // The reference column holds just the two non-null strings. Equal registers mean that the null
    // lanes added nothing to the sketch.
    ColumnSketch(str_builder_finish(std::move(rb)).get(), ref);
    EXPECT_EQ(got, ref);
}

// Text records are outside input: every Str encoding, stored and then damaged
// one payload byte at a time, is either refused or decodes to valid UTF-8 in
// every lane; a damaged text byte is refused with the message naming the file.
TEST(Record, DamagedTextIsRefusedNeverDecoded) {
    using namespace dravik::fixtures;
    const std::string source = "/tables/t/c000.dvk";
    for (const EncodingGen& g : encodings_of(Kind::Str)) {
        for (bool nulls : {false, true}) {
            const uint64_t n = std::max<uint64_t>(g.min_lanes, 40);
            Block b = g.gen(n, nulls, 7);
            ASSERT_TRUE(b.cell) << g.name;
            // Without this check a generator that fell back to another encoding would leave the
            // intended one untested and the test would still pass.
            ASSERT_EQ(b.cell->enc(), g.encoding) << g.name;
            const Cell* dict = g.encoding == Encoding::GlobalDict ? b.cell->child_cell() : nullptr;
            std::vector<uint8_t> clean = column_file();
            serialize_record(b.cell.get(), clean);
            const RecordRef ref{COLUMN_HEADER_BYTES, n};
            uint64_t refused_as_text = 0, tried = 0;
            // Large images are sampled; every byte of the small ones is tried.
            const uint64_t step = clean.size() > 4096 ? 7 : 1;
            // Starts behind the header of the first record, so its kind, encoding and lane count
            // stay intact and the damage falls on what follows.
            for (uint64_t at = COLUMN_HEADER_BYTES + RECORD_HEADER_BYTES; at < clean.size(); at += step) {
                // 0xFF never occurs in UTF-8, 0x80 is a continuation byte that needs a lead before
                // it, and 0xC3 is a lead that needs a continuation after it.
                for (uint8_t bad : {uint8_t(0xFF), uint8_t(0x80), uint8_t(0xC3)}) {
                    // Writing the value that is already there would damage nothing, and the
                    // undamaged record says nothing about refusal.
                    if (clean[at] == bad) continue;
                    std::vector<uint8_t> buf = clean;
                    buf[at] = bad;
                    TestImage img(buf, Kind::Str);
                    ColumnImage image = img.image();
                    image.source = source;
                    ++tried;
                    auto r = read_record_table(image, {&ref, 1}, Kind::Str, n, dict);
                    if (!r) {
                        const std::string msg = r.error().display();
                        // Damage to codes, lengths or widths is refused with other messages; those
                        // are fine but are not counted as text refusals.
                        if (msg.find("is not valid UTF-8") != std::string::npos) {
                            ++refused_as_text;
                            EXPECT_NE(msg.find(source), std::string::npos) << msg;
                        }
                        continue;
                    }
                    // Acceptance is allowed, for instance when the byte hit was padding or a code
                    // that became another valid code. The lane count and the text must then still
                    // be sound.
                    auto lanes = vector_into_str(r->get());
                    ASSERT_EQ(lanes.values.size(), n);
                    for (uint64_t i = 0; i < n; ++i)
                        ASSERT_TRUE(utf8_valid(lanes.values[i]))
                            << g.name << (nulls ? " with nulls" : "") << ": byte " << at << " set to " << int(bad)
                            << " was accepted and lane " << i << " decodes to invalid text";
                }
            }
            EXPECT_GT(tried, 0u) << g.name;
            // GlobalDict records hold codes only; their text is the dictionary's.
            if (g.encoding != Encoding::GlobalDict) EXPECT_GT(refused_as_text, 0u) << g.name;
        }
    }
}

