// Packed layout, bulk unpacking and bitmap expansion.
#include <gtest/gtest.h>

#include <random>

#include "bitpack/bitpack.h"
#include "bitpack/pack_offset.h"
#include "bitpack/walk.h"
#include "kernels/cmp_walk.h"
#include "runtime/host.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// Reference reader: the stream as one little-endian integer, bit by bit.
uint64_t ref_value(const std::vector<uint8_t>& bytes, uint32_t w, uint64_t i) {
    uint64_t v = 0;
    for (uint32_t k = 0; k < w; ++k) {
        uint64_t bit = i * w + k;
        v |= uint64_t((bytes[bit / 8] >> (bit % 8)) & 1) << k;
    }
    return v;
}


}  // namespace

TEST(Bitpack, PacksThreeValuesAtWidthThree) {
    std::vector<uint64_t> v{1, 2, 3};
    auto bytes = pack_bits(v, 3);
    ASSERT_EQ(bytes, (std::vector<uint8_t>{0xD1, 0x00}));
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(read_bits(bytes.data(), 2, 3, 7, i * 3), v[i]);
}

TEST(Bitpack, EmptyOutputs) {
    std::vector<uint64_t> v{5, 6, 7};
    EXPECT_TRUE(pack_bits(v, 0).empty());
    EXPECT_TRUE(pack_bits(nullptr, 0, 12).empty());
    EXPECT_EQ(unpack_to_vec(nullptr, 0, 0, 5), std::vector<uint64_t>(5, 0));
}

TEST(Bitpack, DropsBitsAboveWidth) {
    std::vector<uint64_t> v{0xFF, 0x01};
    EXPECT_EQ(pack_bits(v, 4), (std::vector<uint8_t>{0x1F}));
}

// The packer works 64 values at a time, values of whole bytes a store or a
// vector at a time, and 32-bit values joined 2, 4 or 8 to a vector lane:
// lane counts around a group and a vector step,
// values with bits above the width (dropped), the frame-offset forms over
// 64- and 32-bit values, and no byte written past the packed length, in
// every instruction-set copy.
TEST(Bitpack, PackGroupsOffsetsAndHighBits) {
    for (Isa isa : runnable_isas()) {
        force_isa_cap(isa);
        SCOPED_TRACE("isa " + std::to_string(int(isa)));
        std::mt19937_64 rng(11);
        for (uint32_t w = 0; w <= 64; ++w) {
            for (uint64_t n : {1ull, 2ull, 3ull, 4ull, 5ull, 6ull, 7ull, 8ull, 9ull, 31ull, 33ull, 63ull, 64ull, 65ull,
                               127ull, 128ull, 200ull, 2047ull, 2048ull}) {
                std::vector<uint64_t> raw(n), codes(n);
                for (uint64_t i = 0; i < n; ++i) raw[i] = rng(), codes[i] = raw[i] & width_mask(w);
                const uint64_t len = packed_len(n, w);
                std::vector<uint8_t> out(len + 8, 0xEE);
                pack_bits_into(raw.data(), n, w, out.data());
                for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(ref_value(out, w, i), codes[i]) << "w=" << w << " n=" << n;
                for (uint64_t b = len; b < out.size(); ++b) ASSERT_EQ(out[b], 0xEE) << "w=" << w << " n=" << n;
                if (len) ASSERT_EQ(out[len - 1] >> ((n * w) % 8 ? (n * w) % 8 : 8), 0) << "bits past n*w are 0";

                const uint64_t sub = rng();
                std::vector<uint64_t> shifted(n);
                for (uint64_t i = 0; i < n; ++i) shifted[i] = codes[i] + sub;
                std::vector<uint8_t> off(len + 8, 0xEE);
                pack_bits_offset_into(shifted.data(), n, w, sub, off.data());
                ASSERT_EQ(off, out) << "offset w=" << w << " n=" << n;
                if (w <= 32) {
                    // The 32-bit copies fold their own way: differences with
                    // bits above the width too, each copy's bytes the
                    // reference's.
                    const uint32_t sub32 = uint32_t(sub);
                    std::vector<uint32_t> s32(n);
                    for (uint64_t i = 0; i < n; ++i) s32[i] = uint32_t(raw[i]) + sub32;
                    std::vector<uint8_t> o32(len + 8, 0xEE);
                    pack_bits_offset_into(s32.data(), n, w, sub32, o32.data());
                    ASSERT_EQ(o32, out) << "u32 offset w=" << w << " n=" << n;
                }
            }
        }
    }
    force_isa_cap(Isa::Avx512);
}

// Every width over lane counts around the 32-lane step, both on an exact
// buffer (steps limited by the 4w+8 rule) and on a padded one.
TEST(Bitpack, RoundTripEveryWidth) {
    for (uint32_t w = 0; w <= 64; ++w) {
        for (uint64_t n : {1ull, 31ull, 32ull, 33ull, 2048ull}) {
            auto v = random_codes(n, w, w * 7919 + n);
            auto bytes = pack_bits(v, w);
            ASSERT_EQ(bytes.size(), packed_len(n, w));
            for (uint64_t i = 0; i < n; i += (n > 64 ? 13 : 1))
                ASSERT_EQ(ref_value(bytes, w, i), v[i]) << "w=" << w << " n=" << n;
            for (uint64_t i = 0; i < n; ++i)
                ASSERT_EQ(read_bits(bytes.data(), bytes.size(), w, width_mask(w), i * w), v[i]);
            ASSERT_EQ(unpack_to_vec(bytes.data(), bytes.size(), w, n), v) << "w=" << w << " n=" << n;
            auto padded = bytes;
            padded.resize(bytes.size() + 300, 0xEE);
            ASSERT_EQ(unpack_to_vec(padded.data(), padded.size(), w, n), v) << "padded w=" << w;
            if (w <= 32) {
                std::vector<uint32_t> out{42};
                unpack_append_u32(bytes.data(), bytes.size(), w, n, out);
                ASSERT_EQ(out.size(), n + 1);
                EXPECT_EQ(out[0], 42u);
                for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i + 1], uint32_t(v[i]));
            }
        }
    }
}

TEST(Bitpack, ReadsStraddlingNineBytes) {
    // w = 60 at bit offset 5 spans bytes 0..8.
    std::vector<uint8_t> buf(16, 0);
    uint64_t val = 0x0ABCDEF012345678ull & width_mask(60);
    for (int k = 0; k < 60; ++k)
        if ((val >> k) & 1) buf[(5 + k) / 8] |= uint8_t(1u << ((5 + k) % 8));
    EXPECT_EQ(read_bits(buf.data(), 9, 60, width_mask(60), 5), val);
    EXPECT_EQ(read_bits(buf.data(), 16, 60, width_mask(60), 5), val);
    // Past the end of the readable buffer is a stop, never a stray read.
    EXPECT_THROW(read_bits(buf.data(), 7, 60, width_mask(60), 5), InternalStop);
    EXPECT_THROW(read_bits(buf.data(), 2, 8, 0xFF, 24), InternalStop);
}

TEST(Bitpack, StepNeedsRoomForWordLoads) {
    std::vector<uint64_t> v(33);
    for (uint64_t i = 0; i < 33; ++i) v[i] = i * 7 + 1;
    auto bytes = pack_bits(v, 8);
    EXPECT_FALSE(unpack_step_fits(0, 33, 8, 33));
    EXPECT_TRUE(unpack_step_fits(0, 33, 8, 40));
    EXPECT_EQ(unpack_to_vec(bytes.data(), 33, 8, 33), v);
    bytes.resize(40, 0);
    EXPECT_EQ(unpack_to_vec(bytes.data(), 40, 8, 33), v);
}

TEST(Bitpack, UnsupportedWidthsStop) {
    uint8_t buf[16] = {};
    EXPECT_THROW(unpack_to_vec(buf, 16, 65, 1), InternalStop);
    std::vector<uint32_t> out;
    EXPECT_THROW(unpack_append_u32(buf, 16, 33, 1, out), InternalStop);
}

TEST(Bitpack, ParquetDictExpand) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(parquet_dict_expand(nullptr, 0, 0, 0, nullptr, 0, out));
    EXPECT_FALSE(parquet_dict_expand(nullptr, 0, 0, 3, nullptr, 0, out));
    EXPECT_TRUE(out.empty());

    const uint8_t table[3] = {10, 20, 30};
    EXPECT_TRUE(parquet_dict_expand(nullptr, 0, 0, 4, table, 3, out));
    EXPECT_EQ(out, (std::vector<uint8_t>(4, 10)));

    // 40 indices so that a full step runs, then a tail.
    std::vector<uint64_t> idx(40);
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i % 3;
    auto bytes = pack_bits(idx, 2);
    bytes.resize(bytes.size() + 16, 0);
    out.clear();
    ASSERT_TRUE(parquet_dict_expand(bytes.data(), bytes.size(), 2, 40, table, 3, out));
    for (size_t i = 0; i < 40; ++i) ASSERT_EQ(out[i], table[i % 3]);

    idx[35] = 3;  // out of the table, in the tail
    bytes = pack_bits(idx, 2);
    bytes.resize(bytes.size() + 16, 0);
    out.clear();
    EXPECT_FALSE(parquet_dict_expand(bytes.data(), bytes.size(), 2, 40, table, 3, out));
    EXPECT_EQ(out.size(), 35u);

    out.clear();
    EXPECT_FALSE(parquet_dict_expand(bytes.data(), bytes.size(), 33, 1, table, 3, out));
    EXPECT_TRUE(out.empty());
}

TEST(Bitpack, MaskToBytesPartialByte) {
    const uint8_t bitmap[2] = {0xA5, 0x03};
    std::vector<uint8_t> out{9};
    mask_to_bytes(bitmap, 2, 10, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1}));
    EXPECT_THROW(mask_to_bytes(bitmap, 1, 10, out), InternalStop);
}

// What every unpacking family yields over one stream: the bulk decoders, both
// walkers (with whether they stopped and what they saw before), the range
// decoders over ranges that cross the steps' edges, the step tables and the
// For comparison members.
struct Decoded {
    std::vector<uint64_t> vec, chunks, each, ranges64;
    std::vector<uint32_t> u32, ranges;
    std::vector<uint8_t> ge, lt;
    bool chunks_stopped = false, each_stopped = false, ranges_stopped = false, ranges64_stopped = false;
    bool operator==(const Decoded&) const = default;
};

Decoded decode_all(const std::vector<uint8_t>& buf, uint32_t w, uint64_t n, uint64_t scode) {
    Decoded d;
    const uint8_t* p = buf.data();
    const uint64_t len = buf.size();
    try {
        unpack_chunks(p, len, w, n, [&](std::span<const uint64_t> c) { d.chunks.insert(d.chunks.end(), c.begin(), c.end()); });
    } catch (const InternalStop&) {
        d.chunks_stopped = true;
    }
    if (w == 0) return d;
    try {
        unpack_each(p, len, w, n, [&](uint64_t c) { d.each.push_back(c); });
    } catch (const InternalStop&) {
        d.each_stopped = true;
    }
    if (w <= 32) {
        d.ranges.assign((n + 31) / 32 * 32, 0);  // a short last chunk is written whole
        try {
            for (uint64_t i = 0; i < n; i += 96) unpack_range32(w)(p, len, i, std::min<uint64_t>(96, n - i), d.ranges.data() + i);
        } catch (const InternalStop&) {
            d.ranges_stopped = true;
        }
        d.ranges.resize(n);
    }
    d.ranges64.assign((n + 31) / 32 * 32, 0);
    try {
        for (uint64_t i = 0; i < n; i += 96) unpack_range64(w)(p, len, i, std::min<uint64_t>(96, n - i), d.ranges64.data() + i);
    } catch (const InternalStop&) {
        d.ranges64_stopped = true;
    }
    d.ranges64.resize(n);
    if (d.each_stopped) return d;
    d.vec = unpack_to_vec(p, len, w, n);
    if (w <= 32) unpack_append_u32(p, len, w, n, d.u32);
    uint8_t scratch[32] = {};
    for (auto [op, out] : {std::pair{CmpOp::Ge, &d.ge}, std::pair{CmpOp::Lt, &d.lt}}) {
        CmpForCtx ctx{scratch, &scode, out};
        cmp_for_member(op)(p, len, w, n, ctx);
    }
    if (unpack_step_fits(0, n, w, len)) {
        uint64_t step[32];
        unpack_step64(w)(p, step);
        d.vec.insert(d.vec.end(), step, step + 32);
        if (w <= 32) {
            uint32_t step32[32];
            unpack_step32(w)(p, step32);
            d.u32.insert(d.u32.end(), step32, step32 + 32);
        }
    }
    return d;
}

// The AVX2 copies (where the processor runs them) and the baseline copies
// decode every width and the lane counts around the step and block edges the
// same, over exact, padded and short buffers; and both match read_bits.
TEST(Bitpack, Avx2CopiesMatchTheBaselineOnEveryWidth) {
    for (uint32_t w = 0; w <= 64; ++w) {
        for (uint64_t n : {0ull, 1ull, 7ull, 31ull, 32ull, 33ull, 2047ull, 2048ull}) {
            const auto codes = random_codes(n, w, w * 131 + n);
            const auto packed = pack_bits(codes, w);
            const uint64_t scode = n ? codes[n / 2] : 0;
            std::vector<std::vector<uint8_t>> bufs = {packed, packed};
            bufs[1].resize(packed.size() + 300, 0xA5);  // padding never leaks into codes
            if (packed.size() > 3) bufs.push_back(std::vector<uint8_t>(packed.begin(), packed.end() - 3));
            for (size_t b = 0; b < bufs.size(); ++b) {
                force_baseline_isa(true);
                const Decoded base = decode_all(bufs[b], w, n, scode);
                force_baseline_isa(false);
                const Decoded fast = decode_all(bufs[b], w, n, scode);
                ASSERT_TRUE(fast == base) << "w=" << w << " n=" << n << " buffer " << b;
                if (w >= 1 && w <= 32) {
                    // The range decoder stops where the per-code walker does, else gives its codes.
                    ASSERT_EQ(base.ranges_stopped, base.each_stopped) << "w=" << w << " n=" << n << " buffer " << b;
                    if (!base.each_stopped)
                        ASSERT_EQ(std::vector<uint64_t>(base.ranges.begin(), base.ranges.end()), base.each) << "w=" << w << " n=" << n;
                }
                if (w >= 1) {
                    ASSERT_EQ(base.ranges64_stopped, base.each_stopped) << "w=" << w << " n=" << n << " buffer " << b;
                    if (!base.each_stopped) ASSERT_EQ(base.ranges64, base.each) << "w=" << w << " n=" << n;
                }
                if (b < 2) {
                    ASSERT_EQ(base.chunks, codes) << "w=" << w << " n=" << n;
                    ASSERT_FALSE(base.each_stopped);
                    if (w > 0) ASSERT_EQ(std::vector<uint64_t>(base.vec.begin(), base.vec.begin() + n), codes);
                    for (uint64_t i = 0; i < n && w > 0; ++i) {
                        ASSERT_EQ(base.ge[i], codes[i] >= scode) << "w=" << w << " i=" << i;
                        ASSERT_EQ(base.lt[i], codes[i] < scode) << "w=" << w << " i=" << i;
                    }
                }
            }
        }
    }
    force_baseline_isa(false);
}
