// Leaf decoders: the layouts' worked examples, narrow integers, mask rules and
// the fatal texts for leaves a decoder does not read.
#include <gtest/gtest.h>

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "encode/encode.h"
#include "scratch/scratch.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// Goes around the encoders, so a test spells out the payload bytes itself. The lane count and the
// bytes have to agree with the encoding; nothing here checks them.
CellRef raw_cell(Kind kind, Encoding enc, uint64_t lanes, std::vector<uint8_t> payload) {
    return cell_with_payload(kind, enc, lanes, payload.data(), payload.size(), NO_MASK);
}

// Appends the value's bytes in the machine's own order. The type argument sets how many are
// written, so callers name it, and memcpy is used because the end of the buffer may not be aligned
// for T.
template <class T>
void put(std::vector<uint8_t>& p, T v) {
    size_t at = p.size();
    p.resize(at + sizeof(T));
    std::memcpy(p.data() + at, &v, sizeof(T));
}

// Decodes the whole leaf and drops both the mask and the null flag, so it suits only checks on
// values.
std::vector<int64_t> ints(const Leaf& l) {
    std::vector<int64_t> v;
    std::vector<uint8_t> m;
    leaf_into_int(l, l.lanes, v, m);
    return v;
}

}  // namespace

TEST(Scratch, LayoutExamples) {
    // For: base 1000, width 3, codes 0, 7, 2.
    std::vector<uint8_t> p;
    // The header is an 8-byte base and a width byte, padded with zeros to 16, where the packed
    // codes begin. Each value is base plus code, so code 7 gives 1007.
    put<int64_t>(p, 1000);
    p.push_back(3);
    p.resize(16, 0);
    uint64_t codes[] = {0, 7, 2};
    auto packed = pack_bits(codes, 3, 3);
    p.insert(p.end(), packed.begin(), packed.end());
    EXPECT_EQ(ints(cell_leaf(raw_cell(Kind::Int, Encoding::For, 3, p))), (std::vector<int64_t>{1000, 1007, 1002}));

    // Delta: first 5, min delta -2, codes 0, 3, 2.
    p.clear();
    put<int64_t>(p, 5);
    put<int64_t>(p, -2);
    p.push_back(2);
    p.resize(24, 0);
    // Four lanes need three deltas, because the first value is in the header. Each step adds the
    // minimum delta and the code: 5, then 5 - 2 + 0 = 3, 3 - 2 + 3 = 4, and 4 - 2 + 2 = 4.
    uint64_t deltas[] = {0, 3, 2};
    packed = pack_bits(deltas, 3, 2);
    p.insert(p.end(), packed.begin(), packed.end());
    EXPECT_EQ(ints(cell_leaf(raw_cell(Kind::Int, Encoding::Delta, 4, p))), (std::vector<int64_t>{5, 3, 4, 4}));

    // Rle: runs (9, 2), (4, 3).
    p.clear();
    // The run count and a zero word fill the first 8 bytes; the runs follow as pairs of value and
    // length, 8 bytes each.
    put<uint32_t>(p, 2);
    put<uint32_t>(p, 0);
    put<int64_t>(p, 9);
    put<uint64_t>(p, 2);
    put<int64_t>(p, 4);
    put<uint64_t>(p, 3);
    CellRef rle = raw_cell(Kind::Int, Encoding::Rle, 5, p);
    EXPECT_EQ(ints(cell_leaf(rle)), (std::vector<int64_t>{9, 9, 4, 4, 4}));
    // Runs that do not cover the block's lanes are a broken invariant, not a short result.
    Leaf six = cell_leaf(rle);
    // The runs cover 2 + 3 = 5 lanes, so asking for six leaves one without a value.
    six.lanes = 6;
    // Only the stop itself is required; its wording is left open.
    EXPECT_NE(stop_text([&] {
                  std::vector<int64_t> v;
                  std::vector<uint8_t> m;
                  leaf_into_int(six, 6, v, m);
              }),
              "");

    // Sequence leaf 10, -3 over 4 lanes; Delta of one lane is its first value.
    Leaf seq{LeafTag::Sequence, 0, 10, -3, 0, 4};
    std::vector<int64_t> v;
    std::vector<uint8_t> m;
    EXPECT_FALSE(leaf_into_int(seq, 4, v, m));
    EXPECT_EQ(v, (std::vector<int64_t>{10, 7, 4, 1}));
    // The mask is filled even without nulls, and at full block size: 256 bytes hold 2048 bits,
    // however few lanes the leaf has.
    EXPECT_EQ(m, std::vector<uint8_t>(256, 0xFF));
    p.clear();
    put<int64_t>(p, 77);
    put<int64_t>(p, 0);
    // With one lane there are no deltas, so the payload ends with its 24-byte header.
    p.resize(24, 0);
    EXPECT_EQ(ints(cell_leaf(raw_cell(Kind::Int, Encoding::Delta, 1, p))), (std::vector<int64_t>{77}));
}

TEST(Scratch, MasksAndNullLeaves) {
    // A Plain block carrying a mask yields it, even when every covered lane is valid.
    std::vector<uint8_t> mask(256, 0xFF);
    int64_t vals[] = {1, 2, 3};
    CellRef c = cell_with_payload(Kind::Int, Encoding::Plain, 3, reinterpret_cast<uint8_t*>(vals), 24, mask);
    ASSERT_TRUE(c->has(attrs::HAS_NULLS));
    std::vector<int64_t> v;
    std::vector<uint8_t> m;
    EXPECT_TRUE(leaf_into_int(cell_leaf(c), 3, v, m));
    EXPECT_EQ(m, mask);
    Leaf null{LeafTag::Null, 0, 0, 0, 0, 5};
    std::vector<std::string> s;
    // The mask still holds the set bits of the previous call, so the decoder has to overwrite it.
    // Null lanes come back as empty strings with their bits cleared.
    EXPECT_TRUE(leaf_into_str(null, 5, s, m));
    EXPECT_EQ(s, std::vector<std::string>(5));
    EXPECT_EQ(m, std::vector<uint8_t>(256, 0));
}

TEST(Scratch, StringEncodingsExamples) {
    // Sym8: "abc" and the empty string.
    std::vector<uint8_t> p;
    put<uint64_t>(p, *pack_sym8("abc"));
    put<uint64_t>(p, 0);
    std::vector<std::string> s;
    std::vector<uint8_t> m;
    leaf_into_str(cell_leaf(raw_cell(Kind::Str, Encoding::Sym8, 2, p)), 2, s, m);
    EXPECT_EQ(s, (std::vector<std::string>{"abc", ""}));
    // Views: 12 bytes inline, 13 from the heap.
    std::vector<std::string_view> strs = {"twelve-bytes", "thirteen-byte"};
    leaf_into_str(cell_leaf(views_block(strs, NO_MASK)), 2, s, m);
    EXPECT_EQ(s, (std::vector<std::string>{"twelve-bytes", "thirteen-byte"}));
    // Dict with 300 entries reads two-byte codes; with 256 one-byte codes.
    for (int distinct : {256, 300}) {
        std::vector<std::string> owned;
        // The names repeat in a cycle, and 2048 rows are enough for each of the 256 or 300 to
        // occur.
        for (int i = 0; i < 2048; ++i) owned.push_back("entry-" + std::to_string(i % distinct) + "-padding");
        std::vector<std::string_view> sv(owned.begin(), owned.end());
        CellRef d = try_dict_str_block(sv, NO_MASK);
        ASSERT_TRUE(d);
        // The payload holds just the codes: 2048 bytes for 256 entries, whose codes end at 255,
        // and 4096 bytes for 300.
        EXPECT_EQ(d->payload_len, 2048u * (distinct > 256 ? 2 : 1));
        leaf_into_str(cell_leaf(d), 2048, s, m);
        EXPECT_EQ(s, owned);
    }
}

TEST(Scratch, NarrowSequenceTable) {
    struct Case { int64_t start, step; uint64_t n; NarrowWidth w; int64_t base; };
    // The span decides the width, not the number of lanes: 256 steps of 1 span 255 and fit U8,
    // while one more needs U16. Over 70000 lanes a step of 1000 spans 69,999,000 and fits U32, but
    // a step of 100000 spans 6,999,900,000 and does not. The base is the smallest value, so a
    // falling sequence uses its last one; I64 rows have base 0.
    const Case cases[] = {
        {100, 1, 256, NarrowWidth::U8, 100},
        {100, 1, 257, NarrowWidth::U16, 100},
        {0, -1, 3, NarrowWidth::U8, -2},
        {0, int64_t(1) << 33, 2, NarrowWidth::I64, 0},
        {5, 1000, 70000, NarrowWidth::U32, 5},
        {5, 100000, 70000, NarrowWidth::I64, 0},
        {0, 70000, 3, NarrowWidth::U32, 0},
        {INT64_MAX - 1, 1, 2, NarrowWidth::U8, INT64_MAX - 1},
        {INT64_MAX, 1, 2, NarrowWidth::I64, 0},
        {7, 0, 1, NarrowWidth::U8, 7},
    };
    for (const auto& c : cases) {
        NarrowInts n;
        NarrowWidth w = narrow_sequence(c.start, c.step, c.n, n);
        EXPECT_EQ(w, c.w) << c.start << "/" << c.step << "/" << c.n;
        EXPECT_EQ(n.base, c.base);
        std::vector<int64_t> wide;
        narrow_ints_widen(n, w, wide);
        ASSERT_EQ(wide.size(), c.n);
        // The sum is unsigned because the row starting at INT64_MAX wraps on its second lane, and
        // signed overflow would be undefined.
        for (uint64_t i = 0; i < c.n; ++i) ASSERT_EQ(wide[i], int64_t(uint64_t(c.start) + uint64_t(c.step) * i));
    }
    NarrowInts n;
    narrow_sequence(0, -1, 3, n);
    // With base -2, the codes 2, 1, 0 stand for 0, -1, -2.
    EXPECT_EQ(n.codes8, (std::vector<uint8_t>{2, 1, 0}));
}

TEST(Scratch, NarrowForWidthsAndConstants) {
    for (auto [range, width, base] : {std::tuple{uint64_t(1) << 19, NarrowWidth::U32, int64_t(-5)},
                                      std::tuple{uint64_t(1) << 39, NarrowWidth::I64, int64_t(0)},
                                      std::tuple{uint64_t(200), NarrowWidth::U8, int64_t(-5)},
                                      std::tuple{uint64_t(60000), NarrowWidth::U16, int64_t(-5)}}) {
        std::vector<int64_t> vals(100);
        for (size_t i = 0; i < vals.size(); ++i) vals[i] = -5 + int64_t((i * 7919) % range);
        // Row 0 is already -5, and this sets the other end, so the span is exactly range - 1.
        // Without it the largest range would not be reached: 98 * 7919 is only 776,062.
        vals[99] = -5 + int64_t(range - 1);
        CellRef c = for_int_block(vals, NO_MASK);
        NarrowInts n;
        std::vector<uint8_t> m;
        auto [w, nulls] = leaf_into_int_narrow(cell_leaf(c), 100, n, m);
        EXPECT_EQ(w, width);
        EXPECT_EQ(n.base, base);
        EXPECT_FALSE(nulls);
        std::vector<int64_t> wide;
        narrow_ints_widen(n, w, wide);
        EXPECT_EQ(wide, vals);
    }
    // The constant is stored as its unsigned bit pattern. Narrowing puts -7 in the base, so the
    // codes are all zero.
    Leaf k{LeafTag::IntConst, 0, uint64_t(int64_t(-7)), 0, 0, 5};
    NarrowInts n;
    std::vector<uint8_t> m;
    auto [w, nulls] = leaf_into_int_narrow(k, 5, n, m);
    EXPECT_EQ(w, NarrowWidth::U8);
    EXPECT_EQ(n.codes8, std::vector<uint8_t>(5, 0));
    std::vector<int64_t> wide;
    narrow_ints_widen(n, w, wide);
    EXPECT_EQ(wide, std::vector<int64_t>(5, -7));
}

TEST(Scratch, NarrowMembersTakeTheirWidthRange) {
    // The narrow members store the code's low bits; width 0 stores zeros (base for 64-bit).
    uint64_t codes[40];
    // These codes need 17 bits, so they fit the packed width of 20 but not a byte; the first one,
    // 0x12345, must come out as 0x45.
    for (int i = 0; i < 40; ++i) codes[i] = 0x12345 + i;
    auto packed = pack_bits(codes, 40, 20);
    std::vector<uint8_t> u8;
    unpack_chunks_codes_u8(packed.data(), packed.size(), 20, 40, u8);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(u8[i], uint8_t(codes[i]));
    std::vector<int64_t> b64;
    // At width 0 there is nothing to read, so a null pointer with zero length is valid input and
    // each of the 33 lanes gets the base, 9.
    unpack_chunks_codes_u64(nullptr, 0, 0, 33, 9, b64);
    EXPECT_EQ(b64, std::vector<int64_t>(33, 9));
    EXPECT_EQ(stop_text([&] { unpack_chunks_codes_u64(nullptr, 0, 65, 1, 0, b64); }),
              "internal error: entered unreachable code: widths are 1..=64");
}

TEST(Scratch, FatalTexts) {
    std::vector<int64_t> v;
    std::vector<uint8_t> m;
    std::vector<std::string> s;
    uint8_t bits[] = {1, 0, 1};
    CellRef bb = boolbits_block(bits, NO_MASK);
    // The leaf holds the cell's bare address without owning it, so bb has to stay alive while the
    // leaf is in use.
    Leaf str_const{LeafTag::StrConst, 0, uint64_t(bb.get()), 0, 0, 1};
    EXPECT_EQ(stop_text([&] { leaf_into_int(str_const, 1, v, m); }), "kind mismatch in leaf_into_int");
    // Here the tag is not the obstacle but the encoding, and the message names it.
    EXPECT_EQ(stop_text([&] { leaf_into_int(cell_leaf(bb), 3, v, m); }), "not implemented: leaf_into_int for BoolBits");
    EXPECT_EQ(stop_text([&] { leaf_into_str(cell_leaf(bb), 3, s, m); }), "not implemented: leaf_into_str for BoolBits");
    std::vector<uint32_t> codes = {0};
    // The cell is built from codes alone, with no child attached, so there are no strings to look
    // the codes up in and decoding has to stop.
    CellRef g = global_dict_cell(codes, NO_MASK, 1);
    EXPECT_EQ(stop_text([&] { leaf_into_str(cell_leaf(g), 1, s, m); }), "a loaded GlobalDict cell has its child");
}
