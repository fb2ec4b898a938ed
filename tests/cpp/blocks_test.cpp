// Column model: vector leaves and validity masks.
#include <gtest/gtest.h>

#include <vector>

#include "blocks/leaf.h"
#include "encode/encode.h"
#include "mask.h"

using namespace dravik;

namespace {

std::vector<CellRef> int_blocks(std::initializer_list<uint64_t> sizes) {
    std::vector<CellRef> out;
    for (uint64_t n : sizes) out.push_back(null_block(Kind::Int, n));
    return out;
}

}  // namespace

// A column of 5000 lanes is cut into leaves of at most 2048 lanes, which gives 2048 + 2048 + 904
// at offsets 0, 2048 and 4096.
TEST(Leaves, LongConstantsAndSequencesAreCut) {
    // The stale leaf placed here must be gone after the call: a result of 3 rather than 4 shows
    // that vector_leaves replaces the contents of out.
    std::vector<Leaf> out{Leaf{}};
    CellRef k = int_constant_vector(7, 5000);
    vector_leaves(k.get(), out);
    ASSERT_EQ(out.size(), 3u);
    const uint64_t offs[3] = {0, 2048, 4096}, lanes[3] = {2048, 2048, 904};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].tag, LeafTag::IntConst);
        EXPECT_EQ(out[i].value, 7u);
        EXPECT_EQ(out[i].offset, offs[i]);
        EXPECT_EQ(out[i].lanes, lanes[i]);
    }
    CellRef s = int_sequence_vector(10, 3, 5000);
    vector_leaves(s.get(), out);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].tag, LeafTag::Sequence);
        // Each leaf carries its own first value, so the second starts at 10 + 3 * 2048 = 6154 and
        // the third at 12298.
        EXPECT_EQ(out[i].int_value(), 10 + 3 * int64_t(offs[i]));
        EXPECT_EQ(out[i].step, 3);
        EXPECT_EQ(out[i].lanes, lanes[i]);
    }
    std::string_view one = "xyz";
    CellRef str = try_constant_str_block(std::span<const std::string_view>(&one, 1), NO_MASK);
    // The one-lane string block is stretched to 3000 lanes through its header. Both leaves then
    // point at this same cell, and the second covers 3000 - 2048 = 952 lanes.
    str.mut()->lanes = 3000;
    vector_leaves(str.get(), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].tag, LeafTag::StrConst);
    EXPECT_EQ(out[1].cell(), str.get());
    EXPECT_EQ(out[1].lanes, 952u);

    CellRef b = bool_constant_vector(true, 2049);
    vector_leaves(b.get(), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].tag, LeafTag::BoolConst);
    EXPECT_EQ(out[1].bool_value, 1);
}

TEST(Leaves, ShortCellsAndDirectories) {
    std::vector<Leaf> out;
    // A constant that fits in one block is passed on whole as a Cell leaf, not turned into an
    // IntConst one.
    CellRef k = int_constant_vector(7, 1000);
    vector_leaves(k.get(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tag, LeafTag::Cell);
    EXPECT_EQ(out[0].cell(), k.get());

    CellRef d = directory_cell(Kind::Int, int_blocks({2048, 2048, 904}), 5000, true);
    vector_leaves(d.get(), out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].offset, 4096u);
    EXPECT_EQ(out[2].cell(), d->children()[2]);

    CellRef empty = cell_new_ref(Kind::Str, Encoding::Views, 0);
    vector_leaves(empty.get(), out);
    EXPECT_TRUE(out.empty());
}

TEST(Leaves, MalformedColumnsStop) {
    std::vector<Leaf> out;
    // The children hold 2058 lanes while the directory claims 3000.
    CellRef short_dir = directory_cell(Kind::Int, int_blocks({2048, 10}), 3000, true);
    EXPECT_THROW(vector_leaves(short_dir.get(), out), InternalStop);
    CellRef table = directory_cell(Kind::Table, {}, 0, false);
    EXPECT_THROW(vector_leaves(table.get(), out), InternalStop);
    CellRef long_plain = cell_new_ref(Kind::Int, Encoding::Plain, 4000);
    try {
        vector_leaves(long_plain.get(), out);
        FAIL();
    } catch (const InternalStop& s) {
        EXPECT_STREQ(s.what(),
                     "internal error: entered unreachable code: vector-level cells are Constant, Sequence, or Directory");
    }
    // A null block relabelled as 5000 lanes must stop too, unlike the long constants that are cut
    // above.
    CellRef nulls = null_block(Kind::Int, 5);
    nulls.mut()->lanes = 5000;
    EXPECT_THROW(vector_leaves(nulls.get(), out), InternalStop);
}

TEST(Mask, CountsAndConversions) {
    BlockMask m{};
    // Lanes 0, 3, ..., 2046 are set, which is 2046 / 3 + 1 = 683 lanes.
    for (uint64_t i = 0; i < 2048; i += 3) mask_set(m.data(), i);
    EXPECT_EQ(mask_count_valid(m.data(), 2048), 683u);
    EXPECT_EQ(mask_count_valid(m.data(), 10), 4u);  // lanes 0, 3, 6, 9
    EXPECT_FALSE(mask_all_valid(m.data(), 2));
    EXPECT_TRUE(mask_all_valid(m.data(), 1));

    // The low bit of each byte decides: 3 counts as valid at lane 1, while 2 counts as null at
    // lane 4.
    std::vector<uint8_t> valid{1, 3, 0, 1, 2, 1, 1, 1, 1, 1};
    auto mm = validity_to_mask(valid);
    ASSERT_TRUE(mm);
    EXPECT_EQ((*mm)[0], 0xEB);  // lanes 2 and 4 null
    EXPECT_EQ((*mm)[1], 0x03);
    EXPECT_EQ(mask_lane_bytes(10, mm->data()), (std::vector<uint8_t>{1, 1, 0, 1, 0, 1, 1, 1, 1, 1}));
    // Without a null no mask is made, so the result is empty.
    std::vector<uint8_t> all(7, 1);
    EXPECT_FALSE(validity_to_mask(all));

    std::vector<uint8_t> out;
    // The range is half open: lanes 3 to 9 give seven bytes, and the 0 is lane 4.
    push_mask_bits(out, mm->data(), 2, 3, 10);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 1, 1, 1, 1, 1}));
    try {
        // Lane 16 lies in byte 2, one past the end of this two-byte mask.
        mask_bit(mm->data(), 2, 16);
        FAIL();
    } catch (const InternalStop& s) {
        EXPECT_STREQ(s.what(), "index out of bounds: the len is 2 but the index is 2");
    }
}
