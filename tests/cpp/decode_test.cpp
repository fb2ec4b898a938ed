// Whole-column materialisation, broadcast of one-lane operands and the
// string-key decodings.
#include <gtest/gtest.h>

#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "scratch/scratch.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// Starts from 256 bytes of ones, room for 2048 lanes at one bit a lane, and clears the listed
// lanes. Lane i is bit i % 8 of byte i / 8, so lane 9 clears bit 1 of byte 1. A lane of 2048 or
// more would index past the vector.
std::vector<uint8_t> mask_with_nulls(std::initializer_list<int> null_lanes) {
    std::vector<uint8_t> m(256, 0xFF);
    for (int i : null_lanes) m[i / 8] &= uint8_t(~(1u << (i % 8)));
    return m;
}

// The codes index `distinct`, so {"b", "a"} with codes 0, 1, 1, 0 is the column b, a, a, b. A code
// is one byte here.
CellRef str_dict(std::vector<std::string_view> distinct, std::vector<uint8_t> codes, MaskIn mask = NO_MASK) {
    return dict_str_block(distinct, codes, mask);
}

std::vector<std::string> dict_strings(const CellRef& d) { return vector_into_str(d.get()).values; }

}  // namespace

TEST(Decode, AllNullConstantBlockIsNull) {
    auto got = vector_into_bool(null_block(Kind::Bool, 10).get());
    // Decoded validity is one byte per lane, unlike the one bit per lane of a block's mask.
    EXPECT_EQ(got.validity, std::vector<uint8_t>(10, 0));
    EXPECT_EQ(got.values.size(), 10u);
}

TEST(Decode, Sym8Keys) {
    std::vector<std::string_view> s = {"ab", "", "zz"};
    std::vector<std::string_view> abc = {"abc", "abc"};
    auto keys = str_vector_sym8_keys(dir(Kind::Str, {try_sym8_block(s, NO_MASK), try_constant_str_block(abc, NO_MASK)}).get());
    ASSERT_TRUE(keys);
    // The keys of the blocks are joined in directory order, three from the Sym8 block and two from
    // the Constant. The empty string packs to 0 as well, so key 0 alone does not mean null; the
    // validity below tells the two apart.
    EXPECT_EQ(keys->keys, (std::vector<uint64_t>{*pack_sym8("ab"), 0, *pack_sym8("zz"), *pack_sym8("abc"), *pack_sym8("abc")}));
    EXPECT_EQ(keys->validity, std::vector<uint8_t>(5, 1));

    // A null lane of a Sym8 block (and of Sym8For) gives key 0 and validity 0.
    auto m = mask_with_nulls({1});
    std::vector<std::string_view> t = {"ab", "cd", "ef"};
    // Both forms get the same symbols and the same mask, so one set of expectations serves for
    // both, and the "cd" under the null must not show through.
    for (CellRef c : {try_sym8_block(t, m), sym8for_block(std::vector<uint64_t>{*pack_sym8("ab"), *pack_sym8("cd"), *pack_sym8("ef")}, m)}) {
        auto k = vector_into_sym8(c.get());
        ASSERT_TRUE(k);
        EXPECT_EQ(k->keys, (std::vector<uint64_t>{*pack_sym8("ab"), 0, *pack_sym8("ef")}));
        EXPECT_EQ(k->validity, (std::vector<uint8_t>{1, 0, 1}));
    }

    // Nine bytes, a zero byte, or a Views block: no keys.
    std::vector<std::string_view> nine = {"abcdefghi"};
    // The length is passed because a constructor taking just the literal would stop at the zero
    // byte and give "a".
    std::string zero("a\0b", 3);
    std::vector<std::string_view> zb = {zero};
    EXPECT_FALSE(str_vector_sym8_keys(try_constant_str_block(nine, NO_MASK).get()));
    EXPECT_FALSE(str_vector_sym8_keys(try_constant_str_block(zb, NO_MASK).get()));
    // The strings of `t` are short enough for symbols, as the Sym8 block above shows, so it is the
    // Views encoding that leaves the result absent.
    EXPECT_FALSE(str_vector_sym8_keys(views_block(t, NO_MASK).get()));
}

TEST(Decode, UnifyDictionaries) {
    CellRef d1 = str_dict({"b", "a"}, {0, 1, 1, 0});
    CellRef d2 = str_dict({"a", "c"}, {1, 0, 1});
    auto u = str_vector_unify_dict(dir(Kind::Str, {d1, d2}).get());
    ASSERT_TRUE(u);
    EXPECT_EQ(dict_strings(u->dict), (std::vector<std::string>{"b", "a", "c"}));
    // Entries are numbered by first appearance across the blocks: b is 0 and a is 1 from d1, then
    // d2 finds a at 1 and adds c as 2. Its codes 1, 0, 1 therefore become 2, 1, 2.
    EXPECT_EQ(u->codes, (std::vector<uint32_t>{0, 1, 1, 0, 2, 1, 2}));
    EXPECT_EQ(u->validity, std::vector<uint8_t>(7, 1));

    // A Constant block "x", null, "x" beside a Dict block; the Dict's masked lane is null.
    std::vector<std::string_view> xs = {"x", "", "x"};
    CellRef cx = try_constant_str_block(xs, mask_with_nulls({1}));
    ASSERT_EQ(cx->encoding, uint8_t(Encoding::Constant));
    CellRef dm = str_dict({"y"}, {0, 0}, mask_with_nulls({0}));
    auto v = str_vector_unify_dict(dir(Kind::Str, {cx, dm}).get());
    ASSERT_TRUE(v);
    EXPECT_EQ(dict_strings(v->dict), (std::vector<std::string>{"x", "y"}));
    // Null lanes carry a code too: 0 in the Constant's null lane and 1, the new number of "y", in
    // the Dict's. A reader has to consult the validity before using a code.
    EXPECT_EQ(v->codes, (std::vector<uint32_t>{0, 0, 0, 1, 1}));
    EXPECT_EQ(v->validity, (std::vector<uint8_t>{1, 0, 1, 0, 1}));

    // No Dict block, a block of another encoding, another kind, or every lane null: absent.
    EXPECT_FALSE(str_vector_unify_dict(dir(Kind::Str, {cx, cx}).get()));
    std::vector<std::string_view> p = {"p"};
    // One Views block is enough to refuse the whole column, even with a Dict block beside it.
    EXPECT_FALSE(str_vector_unify_dict(dir(Kind::Str, {d1, views_block(p, NO_MASK)}).get()));
    EXPECT_FALSE(str_vector_unify_dict(int_constant_vector(1, 3).get()));
    // A Dict's valid dictionary entries are interned even when every lane is null.
    CellRef all_null = str_dict({"q"}, {0, 0}, mask_with_nulls({0, 1}));
    auto w = str_vector_unify_dict(all_null.get());
    ASSERT_TRUE(w);
    EXPECT_EQ(dict_strings(w->dict), std::vector<std::string>{"q"});
    EXPECT_EQ(w->validity, (std::vector<uint8_t>{0, 0}));
}

TEST(Decode, GlobalDictCodes) {
    StrBuilder b = str_builder_new();
    // Entry i is the text "s" followed by i, so a code can be checked against its string by eye.
    // 300 entries are more than one byte can number.
    for (int i = 0; i < 300; ++i) str_builder_push(b, "s" + std::to_string(i));
    CellRef dict = str_builder_finish(std::move(b));
    // Builds a block of codes and hangs the dictionary on it. `lanes_hint` goes in as the
    // dictionary size and sets the code width: 256 gives one byte, 300 gives two. The child field
    // receives the raw pointer of a fresh CellRef copy, so the caller's `d` stays usable.
    auto gd = [&](const CellRef& d, std::vector<uint32_t> codes, uint64_t lanes_hint) {
        CellRef c = global_dict_cell(codes, NO_MASK, lanes_hint);
        c.mut()->child = uint64_t(CellRef(d).into_raw());
        return c;
    };
    CellRef one = gd(dict, {1, 2, 255}, 256);   // 1-byte codes
    CellRef two = gd(dict, {299, 0}, 300);     // 2-byte codes
    ASSERT_EQ(one->step, 1u);
    ASSERT_EQ(two->step, 2u);
    auto got = vector_global_dict_codes(dir(Kind::Str, {one, two}).get());
    ASSERT_TRUE(got);
    // One-byte and two-byte codes come out in the same 32-bit form, joined in block order.
    EXPECT_EQ(got->codes, (std::vector<uint32_t>{1, 2, 255, 299, 0}));
    EXPECT_EQ(got->validity, std::vector<uint8_t>(5, 1));
    // The result names the very cell the blocks share, not a rebuilt dictionary with equal
    // strings.
    EXPECT_EQ(got->dict.get(), dict.get());
    auto strs = vector_into_str(dir(Kind::Str, {one, two}).get()).values;
    EXPECT_EQ(strs, (std::vector<std::string>{"s1", "s2", "s255", "s299", "s0"}));

    StrBuilder b2 = str_builder_new();
    for (int i = 0; i < 300; ++i) str_builder_push(b2, "s" + std::to_string(i));
    CellRef twin = str_builder_finish(std::move(b2));
    // The twin holds equal strings in another cell. Codes are joined when the blocks share one
    // dictionary by identity, so equal contents do not help.
    EXPECT_FALSE(vector_global_dict_codes(dir(Kind::Str, {one, gd(twin, {3}, 300)}).get()));
}

TEST(Decode, Sym8Bounds) {
    std::vector<std::string_view> ab = {"ab"}, long9 = {"abcdefghi"};
    auto k = str_vector_sym8_bounds(try_constant_str_block(ab, NO_MASK).get());
    ASSERT_TRUE(k);
    // A Constant has one value, so its lower and upper bound are the same symbol. With nine bytes
    // there is no symbol and hence no bounds.
    EXPECT_EQ(k->first, *pack_sym8("ab"));
    EXPECT_EQ(k->second, *pack_sym8("ab"));
    EXPECT_FALSE(str_vector_sym8_bounds(try_constant_str_block(long9, NO_MASK).get()));
    std::vector<std::string_view> s = {"m", "b", "x"};
    CellRef sym = try_sym8_block(s, NO_MASK);
    auto z = str_vector_sym8_bounds(sym.get());
    ASSERT_TRUE(z);
    // The pair is (least, greatest) in symbol order, whatever the lane order: m, b, x gives b and
    // x.
    EXPECT_EQ(z->first, *pack_sym8("b"));
    EXPECT_EQ(z->second, *pack_sym8("x"));
    // The same block that has just given bounds gives none once it is wrapped in a Directory.
    EXPECT_FALSE(str_vector_sym8_bounds(dir(Kind::Str, {sym}).get()));
    EXPECT_FALSE(str_vector_sym8_bounds(int_constant_vector(1, 2).get()));
}

TEST(Decode, BroadcastShapes) {
    std::vector<Leaf> out;
    CellRef null_int = null_block(Kind::Int, 1);
    // One lane is spread over 3000 by cutting the target into leaves of at most 2048 lanes: 2048
    // at offset 0, then 952 at offset 2048.
    vector_leaves_broadcast(null_int.get(), 3000, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].tag, LeafTag::Null);
    EXPECT_EQ(out[0].lanes, 2048u);
    EXPECT_EQ(out[1].lanes, 952u);
    EXPECT_EQ(out[1].offset, 2048u);

    CellRef f = float_constant_vector(1, 2.5);
    vector_leaves_broadcast(f.get(), 10, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tag, LeafTag::FloatConst);
    // A leaf holds a float constant as its 64 bits, so it is cast back before comparing.
    EXPECT_EQ(std::bit_cast<double>(out[0].value), 2.5);
    EXPECT_EQ(out[0].lanes, 10u);

    // `out` still holds the leaf of the call before; that it ends up empty shows the call replaces
    // the list rather than appending to it.
    vector_leaves_broadcast(f.get(), 0, out);
    EXPECT_TRUE(out.empty());

    CellRef five = int_sequence_vector(0, 1, 5);
    std::vector<Leaf> direct;
    vector_leaves(five.get(), direct);
    // A vector that already has the wanted lane count comes through as vector_leaves gives it.
    vector_leaves_broadcast(five.get(), 5, out);
    ASSERT_EQ(out.size(), direct.size());
    EXPECT_EQ(out[0].value, direct[0].value);
    CellRef three = int_sequence_vector(0, 1, 3);
    // Three lanes are neither one nor the wanted five, so there is no way to spread them and the
    // call stops.
    EXPECT_NE(stop_text([&] { vector_leaves_broadcast(three.get(), 5, out); }), "");
}

// A one-lane null held in a shape without a payload mask of its own (a
// Directory of one null block) broadcasts as null, not as a valid 0.
TEST(Decode, BroadcastTakesValidityFromTheDecoder) {
    CellRef d = dir(Kind::Int, {null_block(Kind::Int, 1)});
    std::vector<Leaf> out;
    vector_leaves_broadcast(d.get(), 4, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tag, LeafTag::Null);

    // A valid one-lane string in a Sym8 block broadcasts its own string.
    std::vector<std::string_view> s = {"hey"};
    CellRef sym = try_sym8_block(s, NO_MASK);
    vector_leaves_broadcast(sym.get(), 3000, out);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].tag, LeafTag::StrConst);
    std::vector<std::string> vals;
    std::vector<uint8_t> mask;
    // The second leaf is taken on purpose: it covers the remaining 3000 - 2048 = 952 lanes and
    // must carry the string as the first one does.
    EXPECT_FALSE(leaf_into_str(out[1], out[1].lanes, vals, mask));
    EXPECT_EQ(vals, std::vector<std::string>(952, "hey"));
    // A valid one-lane string in a Directory of a masked block.
    std::vector<std::string_view> one = {"long-string-value"};
    CellRef masked_one = views_block(one, NO_MASK);
    CellRef sd = dir(Kind::Str, {masked_one});
    vector_leaves_broadcast(sd.get(), 2, out);
    ASSERT_EQ(out[0].tag, LeafTag::StrConst);
    // `vals` still holds 952 strings, so finding exactly two afterwards also shows that
    // leaf_into_str overwrites its output.
    leaf_into_str(out[0], 2, vals, mask);
    EXPECT_EQ(vals, std::vector<std::string>(2, "long-string-value"));
}
