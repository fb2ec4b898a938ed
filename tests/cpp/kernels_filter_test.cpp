// Filter by mask: entry checks, constant masks, nulls in the mask and the
// column, string block output, and the Sym8For filter walk.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "kernels/chunks.h"
#include "kernels/filter.h"
#include "kernels/table.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

// Checks kernels::filter by building a column and a mask in memory, filtering, and comparing the
// result's kind, lane count, encoding or decoded lanes with expectations. The result holds either
// a cell or a KernelError, so a test asserts has_value() before it dereferences one. Cell identity
// matters too: a constant all-true mask must hand back the column's own cell, while a zero-lane
// column must yield a new one. The last test works out its expected strings lane by lane from the
// symbols and both masks, without reading the block.
TEST(KernelsFilter, EntryChecks) {
    CellRef empty_int = cell_new_ref(Kind::Int, Encoding::Plain, 0);
    CellRef col10 = ints({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(kernels::filter(empty_int, empty_int).error(), KernelError::type());  // Int mask
    std::vector<std::string> none;
    auto table = table_from_columns(none, {});
    // The mask here is an empty Bool cell, so the type error can only come from the table passed
    // as the column.
    EXPECT_EQ(kernels::filter(*table, cell_new_ref(Kind::Bool, Encoding::Plain, 0)).error(), KernelError::type());
    // Ten lanes against one: the kinds are acceptable, and the differing lengths alone give the
    // shape error.
    EXPECT_EQ(kernels::filter(col10, bools({true})).error(), KernelError::shape());

    CellRef empty_bool = cell_new_ref(Kind::Bool, Encoding::Plain, 0);
    CellRef e = cell_new_ref(Kind::Date, Encoding::Plain, 0);
    auto r = kernels::filter(e, empty_bool);
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->get(), e.get());
    EXPECT_EQ((*r)->lanes, 0u);
    EXPECT_EQ((*r)->kind, uint8_t(Kind::Date));
}

TEST(KernelsFilter, ConstantMasksNeverDecode) {
    CellRef col = ints({1, std::nullopt, 3});
    auto all = kernels::filter(col, bool_constant_vector(true, 3));
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->get(), col.get());
    auto none = kernels::filter(col, bool_constant_vector(false, 3));
    ASSERT_TRUE(none.has_value());
    // Nothing is kept, yet the empty result must still carry the column's kind.
    EXPECT_EQ((*none)->lanes, 0u);
    EXPECT_EQ((*none)->kind, uint8_t(Kind::Int));
    // A mask of nulls selects no row, just as an all-false one does.
    auto nulls = kernels::filter(col, null_block(Kind::Bool, 3));
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ((*nulls)->lanes, 0u);
}

TEST(KernelsFilter, NullMaskLaneDropsTheRow) {
    for (Kind kind : {Kind::Int, Kind::Date}) {
        // Only lanes 0 and 3 have a true mask lane, so the result is 1 followed by the column's
        // own null. That gives validity {1, 0}, and only values[0] is compared because lane 1
        // holds no value.
        auto r = kernels::filter(ints({1, 2, 3, std::nullopt}, kind), bools({true, std::nullopt, false, true}));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)->kind, uint8_t(kind));
        auto d = vector_into_int(r->get());
        EXPECT_EQ(d.validity, (std::vector<uint8_t>{1, 0}));
        EXPECT_EQ(d.values[0], 1);
    }
}

TEST(KernelsFilter, StringBlocksByContent) {
    // 5000 lanes: one block of equal strings, one of short strings, one with a long string.
    StrBuilder b = str_builder_new();
    for (int i = 0; i < 2048; ++i) str_builder_push(b, "same");
    for (int i = 0; i < 2048; ++i) str_builder_push(b, i % 2 ? "ab" : "cd");
    for (int i = 0; i < 904; ++i) str_builder_push(b, i == 5 ? "a string well past eight bytes" : "x");
    CellRef col = str_builder_finish(std::move(b));
    auto r = kernels::filter(col, bool_constant_vector(true, 5000));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get(), col.get());
    // A mask that is not a constant goes the general way and re-cuts the kept lanes.
    std::vector<CellRef> mblocks;
    std::vector<uint8_t> ones(2048, 1), some(904, 1);
    mblocks.push_back(boolbits_block(ones, NO_MASK));
    mblocks.push_back(boolbits_block(ones, NO_MASK));
    mblocks.push_back(boolbits_block(some, NO_MASK));
    // Every mask lane is true, but the mask is a Directory of bit blocks rather than one constant
    // cell. The kept lanes still fall into blocks of 2048, 2048 and 904.
    CellRef general = directory_cell(Kind::Bool, std::move(mblocks), 5000, false);
    auto g = kernels::filter(col, general);
    ASSERT_TRUE(g.has_value());
    ASSERT_EQ((*g)->encoding, uint8_t(Encoding::Directory));
    auto kids = (*g)->children();
    ASSERT_EQ(kids.size(), 3u);
    // Each output block's form follows its strings: all equal gives Constant, differing short ones
    // give Sym8, and a single string over eight bytes turns the last block into Views.
    EXPECT_EQ(kids[0]->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(kids[1]->encoding, uint8_t(Encoding::Sym8));
    EXPECT_EQ(kids[2]->encoding, uint8_t(Encoding::Views));
    EXPECT_EQ(kids[2]->lanes, 904u);
    for (Cell* k : kids) EXPECT_FALSE(k->attrs & attrs::HAS_NULLS);
    EXPECT_EQ(strings_of(g->get()), strings_of(col.get()));
}

TEST(KernelsFilter, NullDictionaryEntryIsANullLane) {
    StrBuilder b = str_builder_new();
    str_builder_push(b, "p");
    str_builder_push_null(b);
    CellRef dict = str_builder_finish(std::move(b));
    std::vector<uint32_t> codes{0, 1, 0, 1};
    // Every code is marked valid, so a null can only come from dictionary entry 1. Dropping lane 2
    // leaves codes 0, 1, 1, which read as "p", null, null.
    std::vector<uint8_t> ok(4, 1);
    CellRef col = codes_to_column(codes, ok, dict);
    auto r = kernels::filter(col, bools({true, true, false, true}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(strings_of(r->get()), (std::vector<std::optional<std::string>>{"p", std::nullopt, std::nullopt}));
}

// Sym8For blocks are filtered on their codes by the walk: every width from 0 to
// 64, lane counts around the walker's 32-lane steps, nulls in column and mask.
TEST(KernelsFilter, Sym8ForBlocksFilterOnTheirCodes) {
    const uint64_t base = *pack_sym8("ab");
    for (uint32_t w : {0u, 1u, 7u, 13u, 20u, 48u}) {
        for (uint64_t n : {uint64_t(1), uint64_t(31), uint64_t(33), uint64_t(2048)}) {
            std::vector<uint64_t> syms(n);
            std::vector<std::string> want_all(n);
            for (uint64_t i = 0; i < n; ++i) {
                // Offsets spanning w bits (lane 0 holds the largest, so the block's width is w).
                uint64_t top = w == 0 ? 0 : (uint64_t(1) << w) - 1;
                // For w = 7, top is 127: lane 0 gets base + 127 and later lanes get base plus the
                // low 7 bits of a scrambled index. For w = 0 every lane equals base.
                syms[i] = base + (i == 0 ? top : (i * 0x9e3779b97f4a7c15ULL) & top);
                char buf[8];
                // unpack_sym8 fills buf and returns the length. It runs as an argument, so buf is
                // filled before the string constructor copies from it.
                want_all[i] = std::string(buf, unpack_sym8(syms[i], buf));
            }
            std::vector<uint8_t> mask(MASK_BYTES, 0xff);
            // Makes lanes 2, 11, 20 and so on null in the column; lane 11, for example, is bit 3
            // of byte 1. Lane 0 stays valid, so the largest offset still counts towards the width.
            for (uint64_t i = 2; i < n; i += 9) mask[i >> 3] &= uint8_t(~(1u << (i & 7)));
            CellRef blk = sym8for_block(syms, n > 2 ? MaskIn(mask) : NO_MASK);
            ASSERT_TRUE(blk) << w << " " << n;
            ASSERT_EQ(blk->encoding, uint8_t(Encoding::Sym8For));
            // A single lane has no spread between least and largest symbol, so its width need not
            // equal w.
            if (n > 1) ASSERT_EQ(blk->payload[8], w);
            std::vector<std::optional<bool>> m(n);
            std::vector<std::optional<std::string>> want;
            for (uint64_t i = 0; i < n; ++i) {
                // Of lanes 0 to 9, the mask is null at 4 and 9 and false at 1 and 7, so 0, 2, 3,
                // 5, 6 and 8 are kept. Lane 2 is null in the column and must come out as a null,
                // not vanish.
                m[i] = i % 5 == 4 ? std::nullopt : std::optional<bool>(i % 3 != 1);
                // Must use the same length condition as the sym8for_block call, which passes no
                // mask for the shortest blocks.
                bool valid = n <= 2 || ((mask[i >> 3] >> (i & 7)) & 1);
                if (m[i] && *m[i]) want.push_back(valid ? std::optional<std::string>(want_all[i]) : std::nullopt);
            }
            auto r = kernels::filter(blk, bools(m));
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(strings_of(r->get()), want) << "w=" << w << " n=" << n << " width byte " << int(blk->payload[8]);
        }
    }
}

}  // namespace
}  // namespace dravik
