// The word-at-a-time paths of two hot loops: the constant-Bool probe that
// compares eight lane bytes at once, and the 17- to 32-bit frame-of-reference
// code unpack that decodes whole 32-code steps straight into its output.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bitpack/bitpack.h"
#include "blocks/kinds.h"
#include "blocks/layout.h"
#include "encode/encode.h"
#include "pipeline/vector.h"

using namespace dravik;

namespace {

std::vector<uint8_t> all_valid_mask() { return std::vector<uint8_t>(MASK_BYTES, 0xff); }

void clear_lane(std::vector<uint8_t>& m, uint64_t lane) { m[lane >> 3] &= uint8_t(~(1u << (lane & 7))); }

// Expects a Constant Bool cell of n lanes holding v, or no cell.
void expect_constant(const CellRef& c, bool constant, uint64_t n, uint8_t v, const char* what) {
    if (!constant) {
        EXPECT_FALSE(c) << what;
        return;
    }
    ASSERT_TRUE(c) << what;
    EXPECT_EQ(c->enc(), Encoding::Constant) << what;
    EXPECT_EQ(c->lanes, n) << what;
    EXPECT_EQ(c->child, v) << what;
}

}  // namespace

// One differing lane byte at every position of the first groups and near the
// end, for lane counts with and without a partial last group; the other byte
// values include one whose only set bit is the top bit.
TEST(Perf2ConstantBool, UnmaskedFirstDifferenceAtEveryPosition) {
    for (uint64_t n : {uint64_t(1), uint64_t(8), uint64_t(9), uint64_t(67), BLOCK_LANES}) {
        for (uint8_t v : {uint8_t(0), uint8_t(1)}) {
            std::vector<uint8_t> vals(n, v);
            expect_constant(try_constant_bool_block(vals, NO_MASK), true, n, v, "all equal");
            for (uint8_t other : {uint8_t(v ^ 1), uint8_t(0x80)}) {
                for (uint64_t d = 0; d < n; ++d) {
                    if (d >= 40 && d + 40 < n) continue;
                    std::vector<uint8_t> w = vals;
                    w[d] = other;
                    SCOPED_TRACE("n=" + std::to_string(n) + " v=" + std::to_string(v) + " d=" + std::to_string(d));
                    expect_constant(try_constant_bool_block(w, NO_MASK), n == 1, n, other, "one differs");
                }
            }
        }
    }
}

// With a mask: the first valid lane f sets the value; a differing lane after it
// breaks constancy only when valid, and lanes before f never count.
TEST(Perf2ConstantBool, MaskedDifferenceCountsOnlyOnValidLanes) {
    for (uint64_t n : {uint64_t(67), BLOCK_LANES}) {
        for (uint64_t f : {uint64_t(0), uint64_t(3), uint64_t(8), uint64_t(13)}) {
            std::vector<uint8_t> mask = all_valid_mask();
            std::vector<uint8_t> vals(n, 1);
            for (uint64_t i = 0; i < f; ++i) clear_lane(mask, i), vals[i] = 0;
            // A null lane far from the others keeps the mask attached even when f == 0.
            clear_lane(mask, n - 2);
            vals[n - 2] = 0;
            expect_constant(try_constant_bool_block(vals, mask), true, n, 1, "nulls differ only");
            for (uint64_t d = f + 1; d < n; ++d) {
                if (d >= 60 && d + 12 < n) continue;
                if (d == n - 2) continue;
                SCOPED_TRACE("n=" + std::to_string(n) + " f=" + std::to_string(f) + " d=" + std::to_string(d));
                std::vector<uint8_t> w = vals;
                w[d] = 0x80;
                expect_constant(try_constant_bool_block(w, mask), false, n, 1, "valid lane differs");
                std::vector<uint8_t> m = mask;
                clear_lane(m, d);
                w[d] = 0;
                CellRef c = try_constant_bool_block(w, m);
                expect_constant(c, true, n, 1, "differing lane is null");
                if (c) {
                    EXPECT_TRUE(c->has(attrs::HAS_NULLS));
                }
            }
        }
    }
}

TEST(Perf2ConstantBool, AllNullAndAllValidMasks) {
    std::vector<uint8_t> vals(100, 0);
    vals[50] = 1;
    std::vector<uint8_t> none(MASK_BYTES, 0);
    CellRef c = try_constant_bool_block(vals, none);
    expect_constant(c, true, 100, 0, "all null");
    if (c) {
        EXPECT_TRUE(c->has(attrs::HAS_NULLS));
    }
    // An all-valid mask is dropped, and every lane then counts.
    EXPECT_FALSE(try_constant_bool_block(vals, all_valid_mask()));
    std::vector<uint8_t> ones(100, 1);
    CellRef k = try_constant_bool_block(ones, all_valid_mask());
    expect_constant(k, true, 100, 1, "all valid mask");
    if (k) {
        EXPECT_FALSE(k->has(attrs::HAS_NULLS));
    }
}

// Every wide width, lane counts around whole steps, and code buffers of
// exactly the packed length so the tail reads end at the buffer's last byte.
TEST(Perf2ForCodes, WideWidthsUnpackEveryLane) {
    std::mt19937_64 rng(7);
    for (uint32_t w = 17; w <= 32; ++w) {
        for (uint64_t n : {uint64_t(1), uint64_t(31), uint64_t(32), uint64_t(33), uint64_t(95), uint64_t(2047), BLOCK_LANES}) {
            std::vector<uint64_t> want(n);
            for (auto& x : want) x = rng() & width_mask(w);
            want[0] = width_mask(w);
            std::vector<uint8_t> packed = pack_bits(want, w);
            ASSERT_EQ(packed.size(), packed_len(n, w));
            ForCodes got = unpack_for_codes(packed.data(), packed.size(), w, n);
            ASSERT_EQ(got.tag(), ForCodes::Tag::U32);
            ASSERT_EQ(got.size(), n);
            for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(got.at(i), want[i]) << "w=" << w << " n=" << n << " i=" << i;
        }
    }
}
