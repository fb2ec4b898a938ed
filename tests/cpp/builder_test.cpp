// Column builders: block flushing, whole-column Constant and Sequence
// detection, extend across partly filled blocks, and the final shapes.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "blockpool/blockpool.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "mask.h"

using namespace dravik;

namespace {

constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();

std::vector<uint64_t> child_lanes(const CellRef& dir) {
    std::vector<uint64_t> out;
    for (Cell* c : dir->children()) out.push_back(c->lanes);
    return out;
}

// The caller must keep from + n - 1 within int64_t, since the addition is signed. The wrap test
// below uses a run that ends exactly at I64_MAX.
std::vector<int64_t> iota(int64_t from, int64_t n) {
    std::vector<int64_t> v(n);
    for (int64_t i = 0; i < n; ++i) v[i] = from + i;
    return v;
}

}  // namespace

// The final shape must depend on the values alone and not on how they were cut into calls, so one
// expected header serves all the slicings.
TEST(IntBuilder, RunBecomesOneSequenceHoweverItArrives) {
    std::vector<int64_t> v = iota(0, 5000);
    // Pushed one by one, extended whole, and extended in uneven slices.
    std::vector<std::vector<size_t>> slicings = {{}, {5000}, {1, 99, 2048, 2049, 803}, {2047, 2, 2951}};
    // The slices in each non-empty list must add up to 5000, the size of v. An empty list selects
    // the single pushes. The cut {2047, 2, 2951} stops one lane short of a full block and then
    // crosses its end with a slice of two lanes, while {1, 99, 2048, 2049, 803} passes block-sized
    // slices to a builder that already holds 100 pending lanes.
    for (const auto& cuts : slicings) {
        IntBuilder b = int_builder_new(Kind::Int);
        if (cuts.empty()) {
            for (int64_t x : v) int_builder_push(b, x);
        } else {
            size_t at = 0;
            for (size_t n : cuts) {
                int_builder_extend(b, std::span<const int64_t>(v.data() + at, n));
                at += n;
            }
        }
        CellRef c = int_builder_finish(std::move(b));
        EXPECT_EQ(c->enc(), Encoding::Sequence);
        EXPECT_EQ(c->lanes, 5000u);
        // In a Sequence, child holds the first value and step the difference, so lane i is child +
        // i * step. The last lane, 4999, is therefore also the maximum.
        EXPECT_EQ(c->child, 0u);
        EXPECT_EQ(c->step, 1u);
        EXPECT_EQ(c->min, 0u);
        EXPECT_EQ(c->max, 4999u);
        EXPECT_EQ(c->attrs, attrs::SORTED | attrs::HAS_ZONEMAP);
    }
}

TEST(IntBuilder, SmallShapes) {
    {
        IntBuilder b = int_builder_new(Kind::Int);
        // A falling run is still a Sequence. Its step of -2 sits in an unsigned field and has to
        // be cast back, min comes from the last lane, and SORTED is absent because the flag stands
        // for ascending order.
        for (int64_t x : {10, 8, 6, 4}) int_builder_push(b, x);
        CellRef c = int_builder_finish(std::move(b));
        EXPECT_EQ(c->enc(), Encoding::Sequence);
        EXPECT_EQ(int64_t(c->step), -2);
        EXPECT_EQ(c->min, 4u);
        EXPECT_EQ(c->max, 10u);
        EXPECT_EQ(c->attrs, attrs::HAS_ZONEMAP);
    }
    {
        IntBuilder b = int_builder_new(Kind::Int);
        // Two different values are already enough for a Sequence: first value 5, step 7 - 5 = 2.
        int_builder_push(b, 5);
        int_builder_push(b, 7);
        CellRef c = int_builder_finish(std::move(b));
        EXPECT_EQ(c->enc(), Encoding::Sequence);
        EXPECT_EQ(c->lanes, 2u);
        EXPECT_EQ(c->child, 5u);
        EXPECT_EQ(c->step, 2u);
    }
    {
        IntBuilder b = int_builder_new(Kind::Int);
        // A single lane would fit both shapes, and Constant is the one chosen.
        int_builder_push(b, 42);
        CellRef c = int_builder_finish(std::move(b));
        EXPECT_EQ(c->enc(), Encoding::Constant);
        EXPECT_EQ(c->lanes, 1u);
        EXPECT_EQ(c->child, 42u);
    }
    {
        // A builder that got no lanes still gives a valid cell: Plain, without payload, and with
        // the kind the builder was made for.
        IntBuilder b = int_builder_new(Kind::Date);
        CellRef c = int_builder_finish(std::move(b));
        EXPECT_EQ(c->enc(), Encoding::Plain);
        EXPECT_EQ(c->kind_enum(), Kind::Date);
        EXPECT_EQ(c->lanes, 0u);
        EXPECT_EQ(c->payload_len, 0u);
    }
}

TEST(IntBuilder, EqualValues) {
    // The 1000 lanes are all still pending at finish, while 4096 lanes fill exactly two blocks and
    // leave nothing pending. Both paths must end in a single Constant.
    for (uint64_t n : {1000ull, 4096ull}) {
        IntBuilder b = int_builder_new(Kind::Timestamp);
        for (uint64_t i = 0; i < n; ++i) int_builder_push(b, -9);
        CellRef c = int_builder_finish(std::move(b));
        EXPECT_EQ(c->enc(), Encoding::Constant);
        EXPECT_EQ(c->kind_enum(), Kind::Timestamp);
        EXPECT_EQ(c->lanes, n);
        EXPECT_EQ(int64_t(c->child), -9);
        EXPECT_EQ(c->attrs, attrs::SORTED | attrs::HAS_ZONEMAP);
    }
}

// One null rules out a whole-column Sequence, so the blocks stay separate under a Directory. Only
// the block that holds the null loses its compact form.
TEST(IntBuilder, OneNullGivesDirectory) {
    IntBuilder b = int_builder_new(Kind::Int);
    for (int64_t i = 0; i < 5000; ++i) {
        if (i == 100)
            int_builder_push_null(b);
        else
            int_builder_push(b, i);
    }
    CellRef c = int_builder_finish(std::move(b));
    ASSERT_EQ(c->enc(), Encoding::Directory);
    EXPECT_EQ(c->lanes, 5000u);
    EXPECT_TRUE(c->has(attrs::HAS_NULLS));
    EXPECT_EQ(child_lanes(c), (std::vector<uint64_t>{2048, 2048, 904}));
    const Cell* first = c->children()[0];
    EXPECT_EQ(first->enc(), Encoding::Plain);
    const uint8_t* m = block_mask(first);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(mask_lane(m, 100));
    EXPECT_TRUE(mask_lane(m, 101));
    // The null lane stores 0 in the payload. That breaks the run 99, 100, 101, which is why this
    // block is Plain while its neighbours are Sequences. Readers have to consult the mask to tell
    // this 0 from a real one.
    EXPECT_EQ(load_le<int64_t>(first->payload + 8 * 100), 0);
    EXPECT_EQ(load_le<int64_t>(first->payload + 8 * 101), 101);
    // The later blocks have no nulls and are Sequences.
    EXPECT_EQ(c->children()[1]->enc(), Encoding::Sequence);
    EXPECT_EQ(c->children()[1]->child, 2048u);
    EXPECT_EQ(c->children()[2]->enc(), Encoding::Sequence);
}

// The extend starts with 100 lanes pending. It first takes 1948 values (1000 to 2947) to fill that
// block, then makes a full block from the next 2048, and leaves 5000 - 1948 - 2048 = 1004 pending.
TEST(IntBuilder, ExtendCompletesPendingBlockFirst) {
    IntBuilder b = int_builder_new(Kind::Int);
    for (int i = 0; i < 100; ++i) int_builder_push(b, i * 3);  // off the later run
    std::vector<int64_t> v = iota(1000, 5000);
    int_builder_extend(b, v);
    EXPECT_EQ(b.blocks.size(), 2u);
    EXPECT_EQ(b.pending, 1004u);
    EXPECT_EQ(b.total_lanes, 5100u);
    EXPECT_EQ(b.blocks[0]->lanes, 2048u);
    EXPECT_EQ(b.blocks[0]->enc(), Encoding::Plain);
    EXPECT_EQ(b.blocks[1]->enc(), Encoding::Sequence);
    EXPECT_EQ(int64_t(b.blocks[1]->child), 1000 + 1948);
    // Finishing as blocks flushes the pending tail as a third block, which starts at 1000 + 1948 +
    // 2048 = 4996.
    std::vector<CellRef> blocks = int_builder_finish_blocks(std::move(b));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2]->lanes, 1004u);
    EXPECT_EQ(int64_t(blocks[2]->child), 1000 + 1948 + 2048);
}

TEST(IntBuilder, ExtendWithNulls) {
    std::vector<int64_t> v(4100, 7);
    std::vector<uint8_t> valid(4100, 1);
    // Index 3000 falls in the second block at lane 3000 - 2048 = 952, so only that child may carry
    // a mask.
    valid[3000] = 0;
    v[3000] = 123456;  // ignored under the null
    IntBuilder b = int_builder_new(Kind::Int);
    int_builder_extend(b, v, valid);
    CellRef c = int_builder_finish(std::move(b));
    ASSERT_EQ(c->enc(), Encoding::Directory);
    EXPECT_EQ(child_lanes(c), (std::vector<uint64_t>{2048, 2048, 4}));
    const Cell* mid = c->children()[1];
    // The valid lanes all hold 7, so the block stays Constant with a mask beside it. The column as
    // a whole still becomes a Directory, because a null rules out the whole-column Constant.
    EXPECT_EQ(mid->enc(), Encoding::Constant);
    EXPECT_TRUE(mid->has(attrs::HAS_NULLS));
    EXPECT_FALSE(mask_lane(block_mask(mid), 3000 - 2048));
    EXPECT_EQ(mid->child, 7u);
    EXPECT_FALSE(c->children()[0]->has(attrs::HAS_NULLS));

    IntBuilder s = int_builder_new(Kind::Int);
    // A validity list must cover the values it comes with; 3 entries for 4100 values stop the
    // extend.
    std::vector<uint8_t> short_valid(3, 1);
    EXPECT_THROW(int_builder_extend(s, v, short_valid), InternalStop);
}

TEST(IntBuilder, WrappingRunIsNeverASequence) {
    {
        IntBuilder b = int_builder_new(Kind::Int);
        // In wrapping arithmetic both steps are +1, since I64_MAX + 1 wraps to I64_MIN. A check of
        // equal differences alone would accept this as a Sequence, although its last value is the
        // smallest of all.
        for (int64_t x : {I64_MAX - 1, I64_MAX, I64_MIN}) int_builder_push(b, x);
        CellRef c = int_builder_finish(std::move(b));
        EXPECT_EQ(c->enc(), Encoding::Plain);
        EXPECT_EQ(int64_t(c->min), I64_MIN);
        EXPECT_EQ(int64_t(c->max), I64_MAX);
        EXPECT_FALSE(c->has(attrs::SORTED));
    }
    {
        // A long run that wraps only at its very end, across blocks.
        std::vector<int64_t> v = iota(I64_MAX - 4999, 5000);
        // The first 5000 values end exactly at I64_MAX, so this one wraps. It lands in the third
        // block, whose signed minimum and maximum are then the two ends of the int64_t range.
        v.push_back(I64_MIN);
        IntBuilder b = int_builder_new(Kind::Int);
        int_builder_extend(b, v);
        CellRef c = int_builder_finish(std::move(b));
        ASSERT_EQ(c->enc(), Encoding::Directory);
        const Cell* last = c->children()[2];
        EXPECT_EQ(int64_t(last->min), I64_MIN);
        EXPECT_EQ(int64_t(last->max), I64_MAX);
    }
}

TEST(IntBuilder, FlushAtFullBlockAndFinishBlocks) {
    IntBuilder b = int_builder_new(Kind::Int);
    // The block is flushed by the push that fills it, not by the next one, so pending is back at 0
    // after 2048 pushes.
    for (int i = 0; i < 2048; ++i) int_builder_push(b, i);
    EXPECT_EQ(b.blocks.size(), 1u);
    EXPECT_EQ(b.pending, 0u);
    int_builder_push(b, 2048);
    EXPECT_EQ(b.blocks.size(), 1u);
    EXPECT_EQ(b.pending, 1u);
    std::vector<CellRef> blocks = int_builder_finish_blocks(std::move(b));
    // The values 0 to 2048 form one run, yet finishing as blocks does not merge them: the result
    // is a full Sequence and a one-lane Constant.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->enc(), Encoding::Sequence);
    EXPECT_EQ(blocks[1]->enc(), Encoding::Constant);
}

TEST(StrBuilder, ConstantsAndShapes) {
    {
        StrBuilder b = str_builder_new();
        // The 3000 lanes cross a block end, so the constant has to be recognised for the whole
        // column and not just within one block.
        for (int i = 0; i < 3000; ++i) str_builder_push(b, "ab");
        CellRef c = str_builder_finish(std::move(b));
        EXPECT_EQ(c->enc(), Encoding::Constant);
        EXPECT_EQ(c->lanes, 3000u);
        // For a string Constant, child is the length in bytes and the payload holds the text once.
        // The zone map minimum is the packed form of the text.
        EXPECT_EQ(c->child, 2u);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(c->payload), c->payload_len), "ab");
        EXPECT_EQ(c->min, *pack_sym8("ab"));
    }
    {
        StrBuilder b = str_builder_new();
        for (int i = 0; i < 3000; ++i) {
            // Lane 2500 is in the second block, after a full block of equal strings has already
            // been flushed. The null must still prevent a whole-column Constant, leaving children
            // of 2048 and 952 lanes.
            if (i == 2500)
                str_builder_push_null(b);
            else
                str_builder_push(b, "ab");
        }
        CellRef c = str_builder_finish(std::move(b));
        ASSERT_EQ(c->enc(), Encoding::Directory);
        EXPECT_TRUE(c->has(attrs::HAS_NULLS));
        EXPECT_EQ(child_lanes(c), (std::vector<uint64_t>{2048, 952}));
    }
    {
        StrBuilder b = str_builder_new();
        CellRef c = str_builder_finish(std::move(b));
        EXPECT_EQ(c->enc(), Encoding::Plain);
        EXPECT_EQ(c->kind_enum(), Kind::Str);
        EXPECT_EQ(c->lanes, 0u);
    }
}

TEST(StrBuilder, FlushPicksSym8OrViews) {
    StrBuilder b = str_builder_new();
    str_builder_push(b, "x");
    str_builder_push_null(b);
    str_builder_push(b, "yz");
    CellRef c = str_builder_finish(std::move(b));
    EXPECT_EQ(c->enc(), Encoding::Sym8);
    EXPECT_TRUE(c->has(attrs::HAS_NULLS));
    // Lane 1 is null, yet its 8-byte key is a copy of the key of "x" and not zero. Only the mask
    // marks it as null.
    EXPECT_EQ(load_le<uint64_t>(c->payload + 8), *pack_sym8("x"));  // null lane filler

    StrBuilder v = str_builder_new();
    str_builder_push(v, "short");
    // At nine bytes this string does not fit an 8-byte key, so the whole block switches to Views,
    // the short string included.
    str_builder_push(v, "ninebytes");
    CellRef w = str_builder_finish(std::move(v));
    EXPECT_EQ(w->enc(), Encoding::Views);
    EXPECT_EQ(view_str(w.get(), 1), "ninebytes");
}

TEST(StrBuilder, OffsetsPast4GiBStop) {
    // The guard fires before any byte of the oversized string is read.
    static const char tiny[4] = "abc";
    StrBuilder b = str_builder_new();
    str_builder_push(b, "abc");
    // The 3 bytes already held plus this length make exactly 2^32, one more than a 32-bit offset
    // can hold. The view claims far more bytes than tiny has, so it must never be read.
    std::string_view huge(tiny, (uint64_t(1) << 32) - 3);
    EXPECT_THROW(str_builder_push(b, huge), InternalStop);
    // The refused push leaves the builder as it was, with the 3 bytes and the one pending lane of
    // "abc".
    EXPECT_EQ(b.bytes.size(), 3u);
    EXPECT_EQ(b.pending, 1u);
}

TEST(FloatBuilder, WholeColumnConstantComparesBits) {
    FloatBuilder z = float_builder_new();
    // 0.0 and -0.0 compare equal but differ in the sign bit. Merging them into one Constant would
    // lose the sign of half the lanes, so the column stays a Directory.
    for (int i = 0; i < 3000; ++i) float_builder_push(z, i % 2 ? -0.0 : 0.0);
    CellRef zc = float_builder_finish(std::move(z));
    EXPECT_EQ(zc->enc(), Encoding::Directory);

    FloatBuilder k = float_builder_new();
    std::vector<double> v(3000, 1.5);
    float_builder_extend(k, v);
    CellRef kc = float_builder_finish(std::move(k));
    EXPECT_EQ(kc->enc(), Encoding::Constant);
    EXPECT_EQ(kc->lanes, 3000u);
    // The constant is kept in child as the bit pattern of the double and must be read back with
    // bit_cast, not with a numeric conversion.
    EXPECT_EQ(std::bit_cast<double>(kc->child), 1.5);

    FloatBuilder n = float_builder_new();
    std::vector<uint8_t> valid{1, 0, 1};
    std::vector<double> w{2.5, 99.0, 3.5};
    float_builder_extend(n, w, valid);
    CellRef nc = float_builder_finish(std::move(n));
    EXPECT_EQ(nc->enc(), Encoding::Plain);
    EXPECT_TRUE(nc->has(attrs::HAS_NULLS));
    // The 99.0 under the null is dropped and the lane holds 2.5, the value of lane 0, in its
    // place.
    EXPECT_EQ(load_le<double>(nc->payload + 8), 2.5);
}

TEST(BoolBuilder, BlocksAndConstantColumn) {
    BoolBuilder b = bool_builder_new();
    std::vector<uint8_t> ones(5000, 1);
    bool_builder_extend(b, ones);
    CellRef c = bool_builder_finish(std::move(b));
    EXPECT_EQ(c->enc(), Encoding::Constant);
    EXPECT_EQ(c->lanes, 5000u);
    EXPECT_EQ(c->child, 1u);
    // Unlike an integer Constant, a bool one carries neither SORTED nor a zone map.
    EXPECT_EQ(c->attrs, 0);

    BoolBuilder m = bool_builder_new();
    bool_builder_push(m, 1);
    bool_builder_push_null(m);
    bool_builder_push(m, 0);
    bool_builder_push(m, 1);
    CellRef mc = bool_builder_finish(std::move(m));
    EXPECT_EQ(mc->enc(), Encoding::BoolBits);
    // The payload is 256 bytes of value bits followed by 256 bytes of mask, enough for 2048 lanes
    // each, even though this block has only four.
    EXPECT_EQ(mc->payload_len, 512u);
    // Bits count from the lowest. The values 1, null, 0, 1 give 1 + 8 = 0x09, with the null lane
    // stored as 0, and the mask has lanes 0, 2 and 3 set: 1 + 4 + 8 = 0x0D.
    EXPECT_EQ(mc->payload[0], 0x09);
    EXPECT_EQ(mc->payload[256], 0x0D);

    BoolBuilder e = bool_builder_new();
    std::vector<uint8_t> vals(2100, 0);
    std::vector<uint8_t> valid(2100, 1);
    // The single 1 at lane 7 makes the first block mixed but free of nulls. The null at 2050 is
    // lane 2 of the second block, whose valid lanes are all 0, so that block is a Constant with a
    // mask.
    vals[7] = 1;
    valid[2050] = 0;
    bool_builder_extend(e, vals, valid);
    std::vector<CellRef> blocks = bool_builder_finish_blocks(std::move(e));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->enc(), Encoding::BoolBits);
    EXPECT_FALSE(blocks[0]->has(attrs::HAS_NULLS));
    EXPECT_EQ(blocks[1]->enc(), Encoding::Constant);
    EXPECT_TRUE(blocks[1]->has(attrs::HAS_NULLS));
}

namespace {

// Fills pooled blocks of the builders' buffer sizes with `byte` and gives
// them back, so the next builders draw memory that holds it.
void soil_pool(uint8_t byte) {
    for (uint64_t size : {BLOCK_LANES * 8, BLOCK_LANES * 4}) {
        void* p[8];
        // All eight blocks are taken before any is given back; freeing each at once could hand out
        // the same block again and soil only that one.
        for (auto& x : p) {
            x = blockpool_alloc(64, size);
            std::memset(x, byte, size);
        }
        for (auto& x : p) blockpool_dealloc(x, 64, size);
    }
}

void expect_same_block(const Cell* a, const Cell* b) {
    // The encodings must match before the other fields are compared, since child and step mean
    // different things in different encodings.
    ASSERT_EQ(a->enc(), b->enc());
    EXPECT_EQ(a->lanes, b->lanes);
    EXPECT_EQ(a->attrs, b->attrs);
    EXPECT_EQ(a->child, b->child);
    EXPECT_EQ(a->step, b->step);
    EXPECT_EQ(a->min, b->min);
    EXPECT_EQ(a->max, b->max);
    // A failed ASSERT leaves this helper, so the memcmp below never runs over payloads of
    // different lengths.
    ASSERT_EQ(a->payload_len, b->payload_len);
    if (a->payload_len) EXPECT_EQ(std::memcmp(a->payload, b->payload, a->payload_len), 0);
}

// The blocks `build` makes over pool memory of zeros and of other bytes are
// the same: no lane of a pending buffer is read before it is written.
template <class Build>
void expect_blocks_independent_of_pool(Build build) {
    soil_pool(0);
    std::vector<CellRef> clean = build();
    soil_pool(0xA5);
    std::vector<CellRef> soiled = build();
    ASSERT_EQ(clean.size(), soiled.size());
    for (uint64_t i = 0; i < clean.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same_block(clean[i].get(), soiled[i].get());
    }
}

// Lanes pushed, pushed as nulls and extended with and without nulls, across
// block ends, with the values under the nulls not zero.
template <class B, class T, class New, class Push, class Null, class Extend, class Finish>
std::vector<CellRef> mixed_lanes(New make, Push push, Null null, Extend extend, Finish finish) {
    // The pending buffer is reused block after block, so a lane left
    // unwritten shows the pool's bytes only in the first block.
    std::vector<T> v(3000);
    std::vector<uint8_t> valid(3000, 1);
    for (uint64_t i = 0; i < v.size(); ++i) v[i] = T(int64_t(i * 31 % 1000));
    for (uint64_t i = 5; i < v.size(); i += 97) valid[i] = 0;
    B b = make();
    for (int i = 0; i < 10; ++i) push(b, T(i * 7 + 1));
    // The empty ValidityIn means that no lane of this slice is null.
    extend(b, std::span<const T>(v).subspan(0, 700), ValidityIn{});
    null(b);
    extend(b, std::span<const T>(v), ValidityIn(valid));
    null(b);
    for (int i = 0; i < 2100; ++i) push(b, T(i % 13));
    return finish(std::move(b));
}

}  // namespace

TEST(Builders, BlocksDoNotDependOnRecycledPoolMemory) {
    expect_blocks_independent_of_pool([] {
        return mixed_lanes<IntBuilder, int64_t>(
            [] { return int_builder_new(Kind::Int); }, [](IntBuilder& b, int64_t x) { int_builder_push(b, x); },
            [](IntBuilder& b) { int_builder_push_null(b); },
            [](IntBuilder& b, std::span<const int64_t> v, ValidityIn m) { int_builder_extend(b, v, m); },
            [](IntBuilder&& b) { return int_builder_finish_blocks(std::move(b)); });
    });
    expect_blocks_independent_of_pool([] {
        return mixed_lanes<FloatBuilder, double>(
            [] { return float_builder_new(); }, [](FloatBuilder& b, double x) { float_builder_push(b, x); },
            [](FloatBuilder& b) { float_builder_push_null(b); },
            [](FloatBuilder& b, std::span<const double> v, ValidityIn m) { float_builder_extend(b, v, m); },
            [](FloatBuilder&& b) { return float_builder_finish_blocks(std::move(b)); });
    });
    expect_blocks_independent_of_pool([] {
        StrBuilder b = str_builder_new();
        for (int i = 0; i < 5000; ++i) {
            // Nulls come at lanes 3, 92, 181 and so on, and the lengths run from 1 to 20 bytes, so
            // strings on both sides of the 8-byte key limit are mixed.
            if (i % 89 == 3) str_builder_push_null(b);
            else str_builder_push(b, std::string(1 + i % 20, char('a' + i % 26)));
        }
        CellRef c = str_builder_finish(std::move(b));
        std::vector<CellRef> out;
        // The directory goes away when the lambda returns, so each child needs a reference of its
        // own to outlive it.
        for (Cell* k : c->children()) out.push_back(CellRef::retain(k));
        return out;
    });
}
