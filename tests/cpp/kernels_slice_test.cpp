// Chunk geometry, alignment of two operands, rechunking and slicing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "kernels/chunks.h"
#include "kernels/slice.h"
#include "kernels/table.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

// Values follow (from + i) * 31 % 1000, so a block whose from equals the lanes before it continues
// the same series, as int_block(0, 7) and int_block(7, 2048) do.
CellRef int_block(int64_t from, size_t n) {
    std::vector<int64_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (from + int64_t(i)) * 31 % 1000;
    return plain_int_block(v, NO_MASK);
}
// Lanes 0, 3, 6 and so on are true.
CellRef bool_block(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i % 3 == 0;
    return boolbits_block(v, NO_MASK);
}
std::vector<uint64_t> lens(const Cell* c) { return chunk_lengths(c); }

TEST(KernelsSlice, ChunkLengths) {
    EXPECT_EQ(lens(int_sequence_vector(0, 1, 5000).get()), (std::vector<uint64_t>{2048, 2048, 904}));
    // A column without lanes has no chunks at all, not one chunk of length 0.
    EXPECT_TRUE(lens(cell_new_ref(Kind::Int, Encoding::Plain, 0).get()).empty());
    // A Directory reports its children as they stand, even where they are shorter than 2048 lanes.
    CellRef d = dir(Kind::Int, {int_block(0, 7), int_block(7, 2048), int_block(0, 3)});
    EXPECT_EQ(lens(d.get()), (std::vector<uint64_t>{7, 2048, 3}));
}

TEST(KernelsSlice, AlignRebuildsTheLowerRank) {
    CellRef a = dir(Kind::Int, {int_block(0, 1500), int_block(1500, 1500)});
    CellRef b = dir(Kind::Int, {int_block(5, 1500), int_block(9, 1500)});
    // No value means there is nothing to rebuild: both operands are already cut at 1500 and 3000.
    EXPECT_FALSE(align_chunks(a, b).has_value());
    // Two single blocks give no value either, even at 10 lanes against 1.
    EXPECT_FALSE(align_chunks(int_block(0, 10), int_block(0, 1)).has_value());

    // Equal ranks: the left operand is rebuilt to the right's boundaries.
    CellRef c3000 = int_constant_vector(4, 3000);
    auto p = align_chunks(c3000, a);
    ASSERT_TRUE(p.has_value());
    // The kept operand must be the very same cell, not an equal copy.
    EXPECT_EQ(p->second.get(), a.get());
    EXPECT_EQ(lens(p->first.get()), (std::vector<uint64_t>{1500, 1500}));
    for (Cell* k : p->first->children()) {
        // Cutting a Constant needs no decoding: each piece is again a Constant, with the value 4
        // held directly in the child field.
        EXPECT_EQ(k->encoding, uint8_t(Encoding::Constant));
        EXPECT_EQ(int64_t(k->child), 4);
    }

    CellRef bools = dir(Kind::Bool, {bool_block(1000), bool_block(1000)});
    CellRef one = dir(Kind::Int, {int_block(0, 2000)});
    // Between Bool and Int the Bool side is rebuilt whichever side it is on, so both orders are
    // tried and the Int cell must come back untouched.
    for (bool bool_left : {true, false}) {
        auto q = bool_left ? align_chunks(bools, one) : align_chunks(one, bools);
        ASSERT_TRUE(q.has_value());
        const CellRef& rebuilt = bool_left ? q->first : q->second;
        const CellRef& kept = bool_left ? q->second : q->first;
        EXPECT_EQ(kept.get(), one.get());
        EXPECT_EQ(rebuilt->kind, uint8_t(Kind::Bool));
        EXPECT_EQ(lens(rebuilt.get()), std::vector<uint64_t>{2000});
        // The two 1000-lane blocks are merged into one of 2000, and the decoded values must not
        // change.
        EXPECT_EQ(vector_into_bool(rebuilt.get()).values, vector_into_bool(bools.get()).values);
    }

    CellRef c = dir(Kind::Int, {int_block(0, 1000), int_block(1000, 2000)});
    // Both are Int, so the left one gives way. Its cuts at 1000 and 3000 move to 1500 and 3000:
    // the first new block takes all of the first child and 500 lanes of the second.
    auto r = align_chunks(c, a);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->second.get(), a.get());
    EXPECT_EQ(lens(r->first.get()), (std::vector<uint64_t>{1500, 1500}));
    EXPECT_EQ(vector_into_int(r->first.get()).values, vector_into_int(c.get()).values);
}

TEST(KernelsSlice, SliceSharesWholeBlocks) {
    CellRef d = dir(Kind::Int, {int_block(0, 2048), int_block(2048, 2048), int_block(4096, 2048)});
    // Lanes 100 to 4195 are wanted: 2048 - 100 = 1948 from the first block, the whole second block
    // and 100 from the third, 4096 together.
    CellRef s = slice_column(d, 100, 4096);
    ASSERT_EQ(s->encoding, uint8_t(Encoding::Directory));
    EXPECT_EQ(s->lanes, 4096u);
    auto kids = s->children();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[0]->lanes, 1948u);
    // Pointer equality shows that a block lying wholly inside the slice is shared and not copied.
    EXPECT_EQ(kids[1], d->children()[1]);
    EXPECT_EQ(kids[2]->lanes, 100u);
    auto all = vector_into_int(d.get()).values;
    EXPECT_EQ(vector_into_int(s.get()).values, std::vector<int64_t>(all.begin() + 100, all.begin() + 4196));

    // A length past the end is cut to the 6144 lanes there are. From offset 0 that is the whole
    // column, so the same cell comes back, even for the largest uint64_t length.
    EXPECT_EQ(slice_column(d, 0, 1u << 20).get(), d.get());
    EXPECT_EQ(slice_column(d, 0, ~uint64_t(0)).get(), d.get());
    // An offset past the end and a length of 0 both give an empty Plain column that keeps the
    // kind.
    for (auto [off, len] : {std::pair<uint64_t, uint64_t>{7000, 5}, {10, 0}}) {
        CellRef e = slice_column(d, off, len);
        EXPECT_EQ(e->lanes, 0u);
        EXPECT_EQ(e->encoding, uint8_t(Encoding::Plain));
        EXPECT_EQ(e->kind, uint8_t(Kind::Int));
    }
}

TEST(KernelsSlice, SliceCutsSequencesAndConstantsArithmetically) {
    CellRef seq = int_sequence_vector(10, 3, 10000);
    CellRef s = slice_column(seq, 100, 5000);
    EXPECT_EQ(s->encoding, uint8_t(Encoding::Sequence));
    EXPECT_EQ(s->lanes, 5000u);
    // Only the start moves: lane 100 of the input holds 10 + 100 * 3 = 310, which becomes lane 0,
    // and the step stays 3.
    EXPECT_EQ(int64_t(s->child), 10 + 100 * 3);
    EXPECT_EQ(int64_t(s->step), 3);

    CellRef c = set_cell_kind(int_constant_vector(-2, 9000), Kind::Timestamp);
    CellRef cs = slice_column(c, 8000, 5000);
    // From 8000 only 1000 of the 9000 lanes are left, so the requested 5000 is cut short.
    EXPECT_EQ(cs->lanes, 1000u);
    EXPECT_EQ(cs->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(cs->kind, uint8_t(Kind::Timestamp));

    // A single block with nulls is rebuilt through the builders.
    std::vector<int64_t> v{1, 2, 3, 4, 5};
    uint8_t mask[MASK_BYTES] = {};
    // Bit 3 is clear, so lane 3 is null. The slice takes lanes 2, 3 and 4, which gives validity 1,
    // 0, 1.
    mask[0] = 0b10111;
    CellRef b = plain_int_block(v, MaskIn(mask, MASK_BYTES));
    auto dec = vector_into_int(slice_column(b, 2, 3).get());
    EXPECT_EQ(dec.validity, (std::vector<uint8_t>{1, 0, 1}));
    // Only the valid lanes are compared; the value stored under the null is left open.
    EXPECT_EQ(dec.values[0], 3);
    EXPECT_EQ(dec.values[2], 5);
}

TEST(KernelsSlice, RechunkKeepsGlobalDictCodes) {
    StrBuilder db = str_builder_new();
    for (const char* s : {"red", "green", "a longer colour name"}) str_builder_push(db, s);
    CellRef dict = str_builder_finish(std::move(db));
    std::vector<uint32_t> codes(3000);
    std::vector<uint8_t> valid(3000, 1);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = i % 3;
    // One null in the first piece shows that validity is carried along with the codes.
    valid[5] = 0;
    CellRef col = codes_to_column(codes, valid, dict);
    // The piece lengths add up to the column's 3000 lanes.
    std::vector<uint64_t> pieces{1000, 1000, 1000};
    CellRef r = rechunk(col, pieces);
    ASSERT_EQ(r->children().size(), 3u);
    for (Cell* k : r->children()) {
        EXPECT_EQ(k->encoding, uint8_t(Encoding::GlobalDict));
        // Each piece must point at the one dictionary cell, so the codes keep their meaning
        // without a copy of the strings.
        EXPECT_EQ(k->child_cell(), dict.get());
    }
    EXPECT_EQ(vector_into_str(r.get()).values, vector_into_str(col.get()).values);
    EXPECT_EQ(vector_into_str(r.get()).validity, vector_into_str(col.get()).validity);
}

// ---- re-cutting a Directory at every 2048 rows ----

// Lanes of any kind as optional text, for comparing columns across encodings.
std::vector<OS> lane_text(const CellRef& c) {
    std::vector<OS> out;
    // The branch on the element type is if constexpr because std::to_string has no overload for
    // std::string, and the branch not taken must not be compiled. Nulls are tested first, so the
    // value under a null never matters.
    auto put = [&](const auto& values, const std::vector<uint8_t>& ok) {
        for (size_t i = 0; i < values.size(); ++i) {
            if (!ok[i]) {
                out.push_back(std::nullopt);
            } else if constexpr (std::is_same_v<std::decay_t<decltype(values[i])>, std::string>) {
                out.push_back(values[i]);
            } else {
                out.push_back(std::to_string(values[i]));
            }
        }
    };
    const Kind k = Kind(c->kind);
    if (k == Kind::Str) {
        auto d = vector_into_str(c.get());
        put(d.values, d.validity);
    } else if (k == Kind::Float) {
        auto d = vector_into_float(c.get());
        put(d.values, d.validity);
    } else if (k == Kind::Bool) {
        auto d = vector_into_bool(c.get());
        put(d.values, d.validity);
    } else {
        // The remaining kinds used here, Int and Timestamp, decode as 64-bit ints.
        auto d = vector_into_int(c.get());
        put(d.values, d.validity);
    }
    return out;
}

// One block of lanes at..at+n of a column family; `at` feeds the values.
using BlockMaker = CellRef (*)(uint64_t at, uint64_t n);

// The dictionary is built on the first call and kept, so blocks made by separate calls refer to
// the same cell.
CellRef gdict() {
    static CellRef d = [] {
        StrBuilder b = str_builder_new();
        for (const char* s : {"red", "green", "a colour name past eight bytes"}) str_builder_push(b, s);
        return str_builder_finish(std::move(b));
    }();
    return d;
}

// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
struct AlignCase {
    const char* name;
    Kind kind;
    BlockMaker block;
};

// The lambdas capture nothing, which lets them convert to the BlockMaker function pointer. Values
// and nulls depend on at + i, the lane's place in the whole column, so a lane that ends up in the
// wrong place is likely to show.
const AlignCase ALIGN_CASES[] = {
    {"int_nulls_and_runs", Kind::Int,
     [](uint64_t at, uint64_t n) {
         // Every third block a Sequence or a Constant, the others For-packed with nulls.
         if (at % 3 == 1) return int_sequence_vector(int64_t(at), 3, n);
         if (at % 3 == 2) return int_constant_vector(int64_t(at % 100), n);
         std::vector<int64_t> v(n);
         uint8_t mask[MASK_BYTES] = {};
         for (uint64_t i = 0; i < n; ++i) {
             v[i] = int64_t((at + i) * 37 % 1000) - 500;
             // A set bit marks a valid lane: lane 10 is bit 2 of byte 1. The mask starts all zero,
             // so lanes skipped here are null.
             if ((at + i) % 11 != 0) mask[i >> 3] |= uint8_t(1u << (i & 7));
         }
         CellRef b = for_int_block(v, MaskIn(mask, MASK_BYTES));
         // The packed form can be refused, which shows as an empty ref; the Plain block then holds
         // the same lanes.
         return b ? b : plain_int_block(v, MaskIn(mask, MASK_BYTES));
     }},
    {"timestamp", Kind::Timestamp,
     [](uint64_t at, uint64_t n) {
         std::vector<int64_t> v(n);
         for (uint64_t i = 0; i < n; ++i) v[i] = int64_t((at + i) * 1000003);
         return set_cell_kind(plain_int_block(v, NO_MASK), Kind::Timestamp);
     }},
    {"float_nulls", Kind::Float,
     [](uint64_t at, uint64_t n) {
         // Eighths need at most three decimals, so the six that std::to_string prints in lane_text
         // lose nothing.
         std::vector<OF> v;
         for (uint64_t i = at; i < at + n; ++i) v.push_back(i % 7 == 0 ? OF() : OF(double(i) / 8));
         return floats(v);
     }},
    {"bool_nulls", Kind::Bool,
     [](uint64_t at, uint64_t n) {
         std::vector<OB> v;
         for (uint64_t i = at; i < at + n; ++i) v.push_back(i % 5 == 0 ? OB() : OB(i % 3 == 0));
         return bools(v);
     }},
    {"str_views", Kind::Str,
     [](uint64_t at, uint64_t n) {
         std::vector<OS> v;
         for (uint64_t i = at; i < at + n; ++i)
             v.push_back(i % 13 == 0 ? OS() : OS("value number " + std::to_string(i % 500)));
         return strs(v);
     }},
    {"str_global_dict", Kind::Str,
     [](uint64_t at, uint64_t n) {
         std::vector<uint32_t> codes(n);
         std::vector<uint8_t> ok(n, 1);
         // The comma joins both assignments into the loop body, so code and validity are set for
         // each lane.
         for (uint64_t i = 0; i < n; ++i) codes[i] = uint32_t((at + i) % 3), ok[i] = (at + i) % 17 != 0;
         return codes_to_column(codes, ok, gdict());
     }},
};

class KernelsSliceAlign : public ::testing::TestWithParam<AlignCase> {};

TEST_P(KernelsSliceAlign, AlignBlocksMatchesTheLanesAndSharesAlignedBlocks) {
    const AlignCase& c = GetParam();
    // Uneven blocks as a join's per-range output leaves them, with runs of
    // full blocks that fall back onto the 2048-row boundaries now and then.
    const uint64_t pattern[] = {7, 2048, 2041, 1500, 548, 2048, 2048, 1, 2047, 2048, 3};
    std::vector<CellRef> blocks;
    uint64_t at = 0;
    for (int round = 0; round < 40; ++round)
        for (uint64_t n : pattern) {
            blocks.push_back(c.block(at, n));
            // The running position is only right if the maker returns exactly n lanes.
            ASSERT_EQ(blocks.back()->lanes, n);
            at += n;
        }
    CellRef col = dir(c.kind, blocks);
    // The input must start out unaligned, since an aligned column is returned as it is and the
    // checks would prove nothing.
    ASSERT_FALSE(blocks_aligned(col.get()));
    const std::vector<OS> want = lane_text(col);
    // The input blocks lying on output boundaries, by output block.
    std::vector<std::pair<uint64_t, const Cell*>> on_boundary;
    uint64_t start = 0;
    for (const CellRef& b : blocks) {
        // A block counts if it starts on a multiple of 2048 and is full or ends the column. One
        // round is 14339 lanes, 7 * 2048 + 3, so round r starts 3r lanes off. Only round 0
        // contributes: its blocks at 6144, 8192 and 12288 are output blocks 3, 4 and 6.
        if (start % BLOCK_LANES == 0 && (b->lanes == BLOCK_LANES || start + b->lanes == at))
            on_boundary.push_back({start / BLOCK_LANES, b.get()});
        start += b->lanes;
    }
    ASSERT_FALSE(on_boundary.empty());
    // The result may not depend on the number of workers.
    for (uint64_t workers : {1, 4}) {
        CellRef out = align_blocks(col, workers);
        EXPECT_EQ(out->kind, uint8_t(c.kind));
        EXPECT_EQ(out->lanes, at);
        EXPECT_TRUE(blocks_aligned(out.get()));
        EXPECT_EQ(lane_text(out), want);
        auto kids = out->children();
        for (Cell* k : kids) EXPECT_EQ(k->kind, uint8_t(c.kind));
        // Blocks already in place are compared by pointer: they must be reused, not rebuilt.
        for (auto [b, cell] : on_boundary) EXPECT_EQ(kids[b], cell) << "output block " << b;
        // An aligned column is returned as it is.
        EXPECT_EQ(align_blocks(out, workers).get(), out.get());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KernelsSliceAlign, ::testing::ValuesIn(ALIGN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelsSlice, AlignBlocksCutsLongRunsArithmetically) {
    CellRef seq = int_sequence_vector(5, 2, 5000);
    CellRef out = align_blocks(seq, 4);
    EXPECT_EQ(lens(out.get()), (std::vector<uint64_t>{2048, 2048, 904}));
    // The second block starts at lane 2048, so its first value is 5 + 2 * 2048 = 4101.
    EXPECT_EQ(int64_t(out->children()[1]->child), 5 + 2 * 2048);
    CellRef small = int_block(0, 100);
    // A single short block already meets the 2048-row rule and comes back as the same cell.
    EXPECT_EQ(align_blocks(small, 4).get(), small.get());
}

TEST(KernelsSlice, TableSlicesEveryColumn) {
    std::vector<std::string> names{"a", "b"};
    auto t = table_from_columns(names, {int_sequence_vector(0, 1, 5000), int_constant_vector(9, 5000)});
    ASSERT_TRUE(t.has_value());
    CellRef s = slice_column(*t, 10, 20);
    EXPECT_EQ(s->kind, uint8_t(Kind::Table));
    EXPECT_EQ(s->lanes, 20u);
    EXPECT_EQ(table_column_names(s.get()), names);
    // Slicing a table slices its columns: the sequence from 0 with step 1 now starts at 10, and
    // the names stay.
    EXPECT_EQ(int64_t(table_column(s.get(), "a")->child), 10);
}

}  // namespace
}  // namespace dravik
