// The word-at-a-time bool bit builder against a per-lane reference, for every
// byte value, partial words and masks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "encode/encode.h"
#include "fixtures.h"

using namespace dravik;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(BoolBitsWords, BitsAreValidLanesWhoseByteIsOne) {
    std::mt19937_64 rng(3);
    for (uint64_t n : {1, 7, 8, 9, 63, 64, 65, 127, 200, 2047, 2048}) {
        // Every byte value shows up; about half the lanes hold 1.
        Bytes v(n);
        for (auto& b : v) b = rng() % 2 ? 1 : uint8_t(rng());
        for (bool nulls : {false, true}) {
            Bytes validity(n, 1);
            if (nulls)
                for (auto& x : validity) x = rng() % 4 != 0;
            validity[0] = nulls ? 0 : 1;  // at least one null lane when asked
            Bytes mask = fixtures::mask_of(validity);
            CellRef c = boolbits_block(v, fixtures::mask_in(mask, nulls));
            ASSERT_EQ(c->payload_len, nulls ? 2 * MASK_BYTES : MASK_BYTES);
            Bytes want(MASK_BYTES, 0);
            for (uint64_t i = 0; i < n; ++i)
                if (v[i] == 1 && validity[i]) want[i >> 3] |= uint8_t(1u << (i & 7));
            ASSERT_EQ(Bytes(c->payload, c->payload + MASK_BYTES), want) << "n=" << n << " nulls=" << nulls;
        }
    }
}

TEST(BoolBitsWords, EveryByteValueAtEveryPositionOfAGroup) {
    // Each position of an 8-lane group (the partial-word path) and of a
    // 64-lane word holds each byte value once, with 1 in the other lanes:
    // only 1 sets its bit.
    for (uint64_t n : {8, 64}) {
        for (uint64_t pos = 0; pos < n; ++pos) {
            for (int b = 0; b < 256; ++b) {
                Bytes v(n, 1);
                v[pos] = uint8_t(b);
                CellRef c = boolbits_block(v, NO_MASK);
                uint64_t bits = 0;
                std::memcpy(&bits, c->payload, 8);
                uint64_t want = (n == 64 ? ~uint64_t(0) : 0xFF) & ~(uint64_t(b != 1) << pos);
                ASSERT_EQ(bits, want) << "n=" << n << " pos=" << pos << " byte=" << b;
            }
        }
    }
}

}  // namespace
