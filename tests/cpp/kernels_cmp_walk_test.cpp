// The For and Delta comparison walks that write their bytes in place: a
// scalar code outside the width, the output left by a walk that stops on a
// short code buffer, and op bytes above the six operators.
#include <gtest/gtest.h>

#include <vector>

#include "bitpack/bitpack.h"
#include "kernels/cmp_walk.h"
#include "runtime/stop.h"

using namespace dravik;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(CmpWalkInPlace, ScalarCodeAboveTheWidthLiesAboveEveryCode) {
    auto bytes = pack_bits(std::vector<uint64_t>{0, 15, 7}, 4);
    const uint64_t scode = 16;
    struct Case {
        CmpOp op;
        uint8_t want;
    };
    for (Case k : {Case{CmpOp::Eq, 0}, {CmpOp::Ne, 1}, {CmpOp::Lt, 1}, {CmpOp::Le, 1}, {CmpOp::Gt, 0}, {CmpOp::Ge, 0}}) {
        Bytes out;
        uint8_t scratch[32] = {};
        CmpForCtx ctx{scratch, &scode, &out};
        cmp_for_member(k.op)(bytes.data(), bytes.size(), 4, 3, ctx);
        EXPECT_EQ(out, Bytes(3, k.want)) << int(k.op);
    }
}

TEST(CmpWalkInPlace, ShortCodeBufferStopKeepsTheChunksBeforeIt) {
    // 64 codes of 8 bits need 64 bytes; with 34 the first tail chunk (lanes
    // 0..31) reads, the second stops at lane 35 (byte 35 past 34 bytes).
    std::vector<uint64_t> codes(64);
    for (uint64_t i = 0; i < 64; ++i) codes[i] = i * 3 % 256;
    Bytes bytes = pack_bits(codes, 8);
    bytes.resize(34);

    const uint64_t scode = 40;
    Bytes out{9};  // bytes already in the vector stay
    uint8_t scratch[32] = {};
    CmpForCtx ctx{scratch, &scode, &out};
    EXPECT_THROW(unpack_chunks_cmp_lt_for(bytes.data(), bytes.size(), 8, 64, ctx), InternalStop);
    Bytes want{9};
    for (uint64_t i = 0; i < 32; ++i) want.push_back(codes[i] < scode);
    EXPECT_EQ(out, want);

    // The delta walk: first value 0, min delta 0, so lane i is the sum of codes 0..i.
    int64_t running = 0;
    const int64_t md = 0, scalar = 100;
    const uint8_t op = uint8_t(CmpOp::Le);
    Bytes dout;
    CmpDeltaState st{running, md, dout, op, scalar};
    EXPECT_THROW(unpack_chunks_cmp_delta(bytes.data(), bytes.size(), 8, 64, st), InternalStop);
    Bytes dwant;
    int64_t sum = 0;
    for (uint64_t i = 0; i < 32; ++i) dwant.push_back((sum += int64_t(codes[i])) <= scalar);
    EXPECT_EQ(dout, dwant);
    EXPECT_EQ(running, sum);
}

TEST(CmpWalkInPlace, OpBytesAboveFiveActAsGe) {
    auto bytes = pack_bits(std::vector<uint64_t>{0, 1, 2, 3}, 2);
    for (uint8_t op : {uint8_t(6), uint8_t(255)}) {
        int64_t running = 10;
        const int64_t md = 0, scalar = 13;
        Bytes out;
        CmpDeltaState st{running, md, out, op, scalar};
        unpack_chunks_cmp_delta(bytes.data(), bytes.size(), 2, 4, st);  // values 10, 11, 13, 16
        EXPECT_EQ(out, (Bytes{0, 0, 1, 1}));
        out.clear();
        running = 10;
        cmp_delta_scalar(st, std::vector<uint64_t>{0, 1, 2, 3});
        EXPECT_EQ(out, (Bytes{0, 0, 1, 1}));
        EXPECT_EQ(running, 16);
    }
}

}  // namespace
