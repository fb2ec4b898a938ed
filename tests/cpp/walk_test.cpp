// Bit-unpacking walkers: chunking, the fast-step/tail boundary, width limits
// and the Sym8For arm's symbol-to-bytes rule, all against read_bits.
#include <gtest/gtest.h>

#include <random>

#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

// Width 8 gives one byte per code, so 70 codes fill exactly 70 bytes. The same codes run twice,
// first with 64 spare bytes behind them and then with none, and the chunk sizes must not depend on
// that slack.
TEST(Walk, ChunksOf70Codes) {
    for (bool exact : {false, true}) {
        auto codes = random_codes(70, 8, 1);
        auto packed = pack_bits(codes, 8);
        ASSERT_EQ(packed.size(), 70u);
        if (!exact) packed.resize(70 + 64);  // room for every step
        std::vector<size_t> sizes;
        std::vector<uint64_t> got;
        unpack_chunks(packed.data(), packed.size(), 8, 70, [&](std::span<const uint64_t> c) {
            sizes.push_back(c.size());
            got.insert(got.end(), c.begin(), c.end());
        });
        // Only the last chunk may be short: 32 + 32 + 6 = 70.
        EXPECT_EQ(sizes, (std::vector<size_t>{32, 32, 6}));
        EXPECT_EQ(got, codes);
    }
}

// Width 0 stores no bits, so unpack_chunks can take a null pointer and still deliver zeros, 33
// lanes coming as 32 and 1. No lanes means no callback, whatever the width.
TEST(Walk, WidthZeroOnlyForChunks) {
    std::vector<size_t> sizes;
    bool all_zero = true;
    unpack_chunks(nullptr, 0, 0, 33, [&](std::span<const uint64_t> c) {
        sizes.push_back(c.size());
        for (uint64_t x : c) all_zero &= x == 0;
    });
    EXPECT_EQ(sizes, (std::vector<size_t>{32, 1}));
    EXPECT_TRUE(all_zero);
    int calls = 0;
    unpack_chunks(nullptr, 0, 0, 0, [&](std::span<const uint64_t>) { ++calls; });
    unpack_chunks(nullptr, 0, 5, 0, [&](std::span<const uint64_t>) { ++calls; });
    EXPECT_EQ(calls, 0);

    const std::string msg = "internal error: entered unreachable code: widths are 1..=64";
    // unpack_each has no width 0 form and stops on it. Width 65 stops even with zero lanes, so the
    // width is checked before the count can end the walk early.
    EXPECT_EQ(stop_text([] { unpack_each(nullptr, 0, 0, 4, [](uint64_t) {}); }), msg);
    EXPECT_EQ(stop_text([] { unpack_each(nullptr, 0, 65, 0, [](uint64_t) {}); }), msg);
    EXPECT_EQ(stop_text([] { unpack_chunks(nullptr, 0, 65, 0, [](std::span<const uint64_t>) {}); }), msg);
}

// Every width, lane counts around the step boundary, exact and padded buffers:
// both walkers yield read_bits' codes in lane order.
TEST(Walk, EveryWidthMatchesReadBits) {
    for (uint32_t w = 1; w <= 64; ++w) {
        for (uint64_t n : {1ull, 31ull, 32ull, 33ull, 64ull, 100ull, 2048ull}) {
            // The seed differs for each pair of width and count, so no two cases share a random
            // stream.
            auto codes = random_codes(n, w, w * 1000 + uint32_t(n));
            auto packed = pack_bits(codes, w);
            for (uint64_t pad : {0ull, 7ull, 8ull, 256ull}) {
                std::vector<uint8_t> buf = packed;
                buf.resize(packed.size() + pad, 0xAB);  // padding bytes never leak into codes
                std::vector<uint64_t> a, b;
                unpack_chunks(buf.data(), buf.size(), w, n, [&](std::span<const uint64_t> c) {
                    // A fatal assertion inside a lambda leaves only the lambda. The bad chunk is
                    // then not appended, and the comparison with codes below fails as well.
                    ASSERT_TRUE(c.size() == 32 || a.size() + c.size() == n);
                    a.insert(a.end(), c.begin(), c.end());
                });
                unpack_each(buf.data(), buf.size(), w, n, [&](uint64_t c) { b.push_back(c); });
                ASSERT_EQ(a, codes) << "w=" << w << " n=" << n << " pad=" << pad;
                ASSERT_EQ(b, codes) << "w=" << w << " n=" << n << " pad=" << pad;
            }
        }
    }
}

// A symbol holds its text from the top byte down, and its length is 8 minus the trailing zero
// bytes. 0x6162 followed by six zero bytes is "ab", while the value 1 has its only set byte last
// and keeps all 8.
TEST(Walk, SymbolBytes) {
    uint8_t b[8];
    EXPECT_EQ(sym8_bytes(0x6162000000000000ull, b), 2u);
    EXPECT_EQ(std::string((char*)b, 2), "ab");
    EXPECT_EQ(sym8_bytes(0, b), 0u);
    EXPECT_EQ(sym8_bytes(1, b), 8u);
    // The explicit length is needed because the literal starts with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(std::string((char*)b, 8), std::string("\0\0\0\0\0\0\0\x01", 8));
    EXPECT_EQ(sym8_len(0x6100620000000000ull), 3u);  // an inner zero byte stays
}

TEST(Walk, Sym8ForEachAndArmStep) {
    // Width 0: the base on every lane.
    std::vector<uint8_t> payload(16, 0);
    uint64_t base = 0x7800000000000000ull;  // "x"
    std::memcpy(payload.data(), &base, 8);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    // The code pointer is one past the 16 payload bytes, which is fine here since width 0 has no
    // codes to read.
    sym8for_each(base, 0, payload.data() + 16, 3,
                 [&](uint64_t lane, uint64_t sym) { seen.emplace_back(lane, sym); });
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, base}, {1, base}, {2, base}}));

    // Width 9, 40 lanes: base + code, lane counter in order; the arm step honours the mask.
    auto codes = random_codes(40, 9, 3);
    auto packed = pack_bits(codes, 9);
    // The codes start at byte 16. The pointer is taken again after this insert, since growing the
    // vector may move its storage.
    payload[8] = 9;
    payload.insert(payload.end(), packed.begin(), packed.end());
    uint8_t mask[256];
    std::memset(mask, 0xFF, sizeof mask);
    // Bit 0 is lane 0 and a clear bit means null, so 0xFE hides the first of every lane group's
    // eight only in byte 0.
    mask[0] = 0xFE;  // lane 0 null
    struct Rec {
        std::vector<std::string> strs;
        std::vector<uint64_t> nulls;
        void on_str(uint64_t, const uint8_t* p, uint32_t l) { strs.emplace_back((const char*)p, l); }
        void on_null(uint64_t lane) { nulls.push_back(lane); }
    } rec;
    Sym8ArmEnv env{1, mask, 256};
    sym8for_each(base, 9, payload.data() + 16, 40,
                 [&](uint64_t lane, uint64_t sym) { sym8_arm_step(env, rec, lane, sym); });
    ASSERT_EQ(rec.nulls, std::vector<uint64_t>{0});
    ASSERT_EQ(rec.strs.size(), 39u);
    // Lane 0 went to nulls, so lane i is string i - 1. Lengths vary with the code: 0 leaves "x" (1
    // byte), 256 gives 7 bytes and 1 gives 8.
    for (size_t i = 1; i < 40; ++i) {
        uint8_t b[8];
        uint32_t l = sym8_bytes(base + codes[i], b);
        EXPECT_EQ(rec.strs[i - 1], std::string((char*)b, l));
    }
}
