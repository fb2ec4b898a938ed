// The comparison kernel and its fast paths: packed integer comparisons with a
// scalar, text comparisons on symbols and dictionaries, global dictionaries
// through the dictionary cache, the comparison walker instances against a
// plain decode, and the kernel against decode-then-compare over every fixture.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "bitpack/bitpack.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/cmp_walk.h"
#include "kernels/compare.h"
#include "kernels/compare_gdict.h"
#include "kernels/compare_packed.h"
#include "kernels/compare_text.h"
#include "pipeline/compute_kernels.h"
#include "runtime/host.h"
#include "pipeline/dictops.h"
#include "strviews/kernels.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::bool_ints;
using test_util::cell_leaf;
using test_util::floats;
using test_util::ints;
using test_util::OI;
using test_util::OS;
using test_util::strs;
// Besides marking null results, it marks a null input lane in bools(), so it has to differ from 0
// and 1.
constexpr int N = test_util::NULL_BOOL;  // a null result lane

CellRef bools(std::vector<int> v) {
    BoolBuilder b = bool_builder_new();
    for (int x : v) x == N ? bool_builder_push_null(b) : bool_builder_push(b, uint8_t(x));
    return bool_builder_finish(std::move(b));
}
// Flattens the result to 0, 1 or N per lane whatever its encoding. Cases that care how the result
// is stored call cmp_kernel directly. An error records a failure and gives an empty vector, which
// then differs from any non-empty expectation.
std::vector<int> cmp(CmpOp op, const CellRef& a, const CellRef& b) {
    auto r = cmp_kernel(op, a, b);
    EXPECT_TRUE(r.has_value());
    return r ? bool_ints(*r) : std::vector<int>{};
}
// Runs the fast path on one block without the kernel's shape and kind checks. Only the value bytes
// are returned, and these carry an answer for null lanes too; the flag handed out through own
// tells whether the block brought its own validity mask.
std::vector<uint8_t> packed(CmpOp op, const CellRef& c, int64_t scalar, bool* own = nullptr) {
    NarrowInts narrow;
    std::vector<uint8_t> validity, values;
    bool o = cmp_packed_scalar(op, cell_leaf(c), c->lanes, scalar, narrow, validity, values);
    EXPECT_EQ(validity.size(), MASK_BYTES);
    if (own) *own = o;
    return values;
}
using Bytes = std::vector<uint8_t>;

const CmpOp ALL_OPS[] = {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge};

// The reference answer for every walk below. The order comes from T: unsigned for uint64_t codes,
// signed for int64_t values, IEEE for doubles. A caller must therefore pass the type whose order
// the tested path should follow.
template <class T>
bool ref_cmp(CmpOp op, const T& a, const T& b) {
    switch (op) {
        case CmpOp::Eq: return a == b;
        case CmpOp::Ne: return a != b;
        case CmpOp::Lt: return a < b;
        case CmpOp::Le: return a <= b;
        case CmpOp::Gt: return a > b;
        default: return a >= b;
    }
}

// ---- packed comparison with a scalar ----------------------------------------------

TEST(CmpPacked, ForBlockAnswersFromTheScalarPositionOrComparesCodes) {
    // The values 100 to 115 are codes 0 to 15 above the base 100, which is why four bits are
    // enough. The scalars 99 and 116 lie just outside that range on either side.
    std::vector<int64_t> v;
    for (int64_t i = 0; i < 16; ++i) v.push_back(100 + i);
    CellRef f = for_int_block(v, NO_MASK);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->encoding, uint8_t(Encoding::For));
    ASSERT_EQ(for_view(f.get()).width, 4u);
    EXPECT_EQ(packed(CmpOp::Gt, f, 99), Bytes(16, 1));
    EXPECT_EQ(packed(CmpOp::Lt, f, 99), Bytes(16, 0));
    EXPECT_EQ(packed(CmpOp::Lt, f, 116), Bytes(16, 1));
    // 116 would be code 16, which does not fit in four bits. Cut to the width it would become 0
    // and wrongly match lane 0.
    EXPECT_EQ(packed(CmpOp::Eq, f, 116), Bytes(16, 0));
    for (CmpOp op : ALL_OPS) {
        Bytes want;
        // 105 is code 5, inside the range, so each operator has to split the lanes.
        for (int64_t x : v) want.push_back(ref_cmp(op, x, int64_t(105)));
        EXPECT_EQ(packed(op, f, 105), want) << int(op);
    }
}

TEST(CmpPacked, ForCodesCompareUnsignedAtWidth64AndOnlyTheBaseMatchesAtWidth0) {
    // base -2^63, width 64: the scalar 2^63 - 1 is code 2^64 - 1.
    std::vector<uint64_t> codes = {0, 5, ~uint64_t(0), uint64_t(1) << 63};
    // The payload is laid out by hand: the base in the first eight bytes, the width at byte 8, and
    // the packed codes from byte 16 on.
    std::vector<uint8_t> payload(16);
    store_le<int64_t>(payload.data(), std::numeric_limits<int64_t>::min());
    payload[8] = 64;
    auto bits = pack_bits(codes, 64);
    payload.insert(payload.end(), bits.begin(), bits.end());
    CellRef c = cell_with_payload(Kind::Int, Encoding::For, 4, payload.data(), payload.size(), NO_MASK);
    const int64_t mx = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(packed(CmpOp::Eq, c, mx), (Bytes{0, 0, 1, 0}));
    // Codes must compare unsigned. Read as signed, the scalar's code 2^64 - 1 would be -1, and
    // codes 0 and 5 would no longer lie below it.
    EXPECT_EQ(packed(CmpOp::Lt, c, mx), (Bytes{1, 1, 0, 1}));
    // The scalar is code 5. The last lane, code 2^63, is above it only in unsigned order.
    EXPECT_EQ(packed(CmpOp::Gt, c, std::numeric_limits<int64_t>::min() + 5), (Bytes{0, 0, 1, 1}));

    CellRef z = for_int_block(std::vector<int64_t>{7, 7, 7}, NO_MASK);
    ASSERT_TRUE(z);
    // Equal values need no code bits, so the scalar either is the base or matches no lane. The
    // checks apply only when the builder picked a For block.
    if (z->encoding == uint8_t(Encoding::For)) {
        EXPECT_EQ(packed(CmpOp::Eq, z, 7), Bytes(3, 1));
        EXPECT_EQ(packed(CmpOp::Eq, z, 8), Bytes(3, 0));
        EXPECT_EQ(packed(CmpOp::Ge, z, 7), Bytes(3, 1));
    }
}

TEST(CmpPacked, DeltaAndRleBlocks) {
    // The steps are +2 and -1, so the values rise and fall, and a lane's answer depends on the
    // running value and not on its own code.
    CellRef d = delta_int_block(std::vector<int64_t>{10, 12, 11}, NO_MASK);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->encoding, uint8_t(Encoding::Delta));
    EXPECT_EQ(packed(CmpOp::Gt, d, 10), (Bytes{0, 1, 1}));
    EXPECT_EQ(packed(CmpOp::Le, d, 11), (Bytes{1, 0, 1}));

    // The chooser declines runs this short, so the block is laid out by hand.
    std::vector<uint8_t> payload(RLE_HEADER + 2 * RLE_RUN_BYTES, 0);
    // A run count comes first, then from byte 8 one pair of value and length per run: three lanes
    // of 5 and two lanes of 7. The lengths must add up to the five lanes given to the cell.
    store_le<uint32_t>(payload.data(), 2);
    store_le<int64_t>(payload.data() + 8, 5);
    store_le<uint64_t>(payload.data() + 16, 3);
    store_le<int64_t>(payload.data() + 24, 7);
    store_le<uint64_t>(payload.data() + 32, 2);
    CellRef r = cell_with_payload(Kind::Int, Encoding::Rle, 5, payload.data(), payload.size(), NO_MASK);
    ASSERT_TRUE(r);
    // The kernel and the direct call below must agree on the same block.
    EXPECT_EQ(cmp(CmpOp::Ge, r, ints({6})), (std::vector<int>{0, 0, 0, 1, 1}));
    EXPECT_EQ(packed(CmpOp::Ge, r, 6), (Bytes{0, 0, 0, 1, 1}));
    EXPECT_EQ(packed(CmpOp::Ne, r, 5), (Bytes{0, 0, 0, 1, 1}));
}

TEST(CmpPacked, NarrowPathMatchesDirectComparison) {
    std::vector<int64_t> v = {-3, 1000, 70000, 5, -3, 1 << 20};
    Leaf seq;
    seq.tag = LeafTag::Sequence;
    // Lane i is -4 + 3 * i, so the nine lanes run from -4 to 20. The start is stored as the bit
    // pattern of a signed number.
    seq.value = uint64_t(int64_t(-4));
    seq.step = 3;
    seq.lanes = 9;
    Leaf konst;
    konst.tag = LeafTag::IntConst;
    konst.value = uint64_t(std::numeric_limits<int64_t>::max());
    konst.lanes = 4;
    CellRef plain = plain_int_block(v, NO_MASK);
    for (CmpOp op : ALL_OPS) {
        // The first three scalars each equal a lane of the plain block or the sequence: -4 and 5
        // occur in the sequence, 5 and 70000 in the plain block. The last cannot be narrowed by
        // dropping bits, since the low 32 bits of -2^63 are all zero and would compare as 0.
        for (int64_t s : {int64_t(-4), int64_t(5), int64_t(70000), std::numeric_limits<int64_t>::min()}) {
            Bytes want;
            for (int64_t x : v) want.push_back(ref_cmp(op, x, s));
            EXPECT_EQ(packed(op, plain, s), want);
            NarrowInts narrow;
            Bytes validity, got;
            cmp_packed_scalar(op, seq, seq.lanes, s, narrow, validity, got);
            want.clear();
            for (int64_t i = 0; i < 9; ++i) want.push_back(ref_cmp(op, -4 + 3 * i, s));
            EXPECT_EQ(got, want);
            // The buffer still holds the nine answers for the sequence. Expecting exactly four
            // shows that the call replaces its output and does not append to it.
            cmp_packed_scalar(op, konst, 4, s, narrow, validity, got);
            EXPECT_EQ(got, Bytes(4, ref_cmp(op, std::numeric_limits<int64_t>::max(), s)));
        }
    }
}

TEST(CmpPacked, ValidityIsTheBlocksOwnMaskAndNullLanesAreNotForced) {
    std::vector<uint8_t> valid = {1, 0, 1, 1};
    auto mask = fixtures::mask_of(valid);
    CellRef f = for_int_block(std::vector<int64_t>{3, 0, 9, 4}, MaskIn(mask));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->encoding, uint8_t(Encoding::For));
    NarrowInts narrow;
    Bytes validity, values;
    // True means the block has a mask of its own, which is then copied out in full.
    EXPECT_TRUE(cmp_packed_scalar(CmpOp::Ne, cell_leaf(f), 4, 100, narrow, validity, values));
    EXPECT_EQ(validity, Bytes(block_mask(f.get()), block_mask(f.get()) + MASK_BYTES));
    // Null lane 1 answers 1 like the others. The values alone do not show nulls, so a caller has
    // to read them together with the validity.
    EXPECT_EQ(values, Bytes(4, 1));
    CellRef p = for_int_block(std::vector<int64_t>{3, 4}, NO_MASK);
    ASSERT_TRUE(p);
    EXPECT_FALSE(cmp_packed_scalar(CmpOp::Ne, cell_leaf(p), 2, 100, narrow, validity, values));
    // Without a mask the flag is false and every validity byte is set, which also clears what the
    // previous call left in the buffer.
    EXPECT_EQ(validity, Bytes(MASK_BYTES, 0xFF));
}

TEST(CmpPacked, ChunkConjunctionAndSymbolLaneStep) {
    uint8_t scratch[32];
    Bytes out;
    std::vector<uint64_t> chunk = {2, 3, 6, 7};
    std::vector<CmpCondition> conds = {{CmpOp::Ge, 3}, {CmpOp::Lt, 7}};
    // The conditions are joined with AND: 2 fails the first, 7 fails the second, and 3 and 6 pass
    // both.
    cmp_chunk_scalar(chunk, conds, scratch, out);
    EXPECT_EQ(out, (Bytes{0, 1, 1, 0}));
    // An empty list of conditions accepts every lane. The four new answers follow the earlier
    // four, because this function appends.
    cmp_chunk_scalar(chunk, {}, scratch, out);
    EXPECT_EQ(out, (Bytes{0, 1, 1, 0, 1, 1, 1, 1}));

    auto mask = fixtures::mask_of({1, 0});
    std::vector<std::string_view> sv = {"a", ""};
    CellRef s = try_sym8_block(sv, MaskIn(mask));
    ASSERT_TRUE(s);
    out.clear();
    // Lane 1 is null, so it gives 0 although its empty text does differ from "zz". This step
    // forces null lanes to 0, whereas cmp_packed_scalar leaves their answers as compared.
    cmp_lane_scalar_push(1, 0, s.get(), CmpOp::Ne, *pack_sym8("zz"), out);
    cmp_lane_scalar_push(0, *pack_sym8("a"), s.get(), CmpOp::Ne, *pack_sym8("zz"), out);
    EXPECT_EQ(out, (Bytes{0, 1}));
}

// ---- walker instances against a plain decode ---------------------------------------

std::vector<uint64_t> random_codes(std::mt19937_64& rng, uint64_t n, uint32_t w) {
    std::vector<uint64_t> c(n);
    // The mask keeps every code inside the packed width. Width 0 gives zeros without drawing from
    // the generator.
    for (auto& x : c) x = w == 0 ? 0 : rng() & width_mask(w);
    return c;
}

TEST(CmpWalk, ForMembersAgreeWithDecodeThenCompare) {
    // A fixed seed makes a failing width and lane count repeat on the next run.
    std::mt19937_64 rng(7);
    // Widths past 32 run their vector clones where the processor has them,
    // and the portable loops when forced.
    for (bool portable : {false, true})
    for (uint32_t w = portable ? 33 : 0; w <= 64; ++w) {
        SCOPED_TRACE(portable ? "portable loops" : "vector loops where the processor has them");
        // The setting outlasts this call, so it is switched back after the loops to keep later
        // tests off the portable path.
        force_baseline_isa(portable);
        // 200 lanes end inside a vector round of 32.
        for (uint64_t n : {1, 31, 32, 33, 200, 2048}) {
            auto codes = random_codes(rng, n, w);
            auto bytes = pack_bits(codes, w);
            for (uint64_t spare : {0, 8}) {
                // Each width runs once with the buffer ending at the last packed byte and once
                // with eight zero bytes behind it. The answers must not depend on whether there is
                // room to read past the codes.
                std::vector<uint8_t> buf = bytes;
                buf.resize(bytes.size() + spare, 0);
                // The smallest and largest codes test the ends of the range, and codes[n / 2]
                // makes sure at least one lane is equal. The scalar stays within the width here.
                for (uint64_t scode : {uint64_t(0), codes[n / 2], width_mask(w), w ? rng() & width_mask(w) : 0}) {
                    for (CmpOp op : ALL_OPS) {
                        Bytes out;
                        uint8_t scratch[32] = {};
                        CmpForCtx ctx{scratch, &scode, &out};
                        cmp_for_member(op)(buf.data(), buf.size(), w, n, ctx);
                        Bytes want;
                        for (uint64_t c : codes) want.push_back(ref_cmp(op, c, scode));
                        ASSERT_EQ(out, want) << "w=" << w << " n=" << n << " op=" << int(op);
                    }
                }
            }
        }
    }
    force_baseline_isa(false);
    Bytes out;
    uint64_t sc = 0;
    uint8_t scratch[32] = {};
    CmpForCtx ctx{scratch, &sc, &out};
    // Width 65 stops even with no lanes to read, and before anything is written to the output.
    EXPECT_THROW(unpack_chunks_cmp_ge_for(nullptr, 0, 65, 0, ctx), InternalStop);
    EXPECT_TRUE(out.empty());
}

TEST(CmpWalk, DeltaMemberAgreesWithRunningSums) {
    std::mt19937_64 rng(11);
    for (uint32_t w = 0; w <= 64; ++w) {
        // 200 lanes end inside a vector round of 32.
        for (uint64_t n : {1, 31, 32, 33, 200, 2048}) {
            auto codes = random_codes(rng, n, w);
            auto bytes = pack_bits(codes, w);
            int64_t first = int64_t(rng());
            // The minimum delta runs from -500 to 499, so sequences can fall as well as rise.
            int64_t min_delta = int64_t(rng() % 1000) - 500;
            std::vector<int64_t> values;
            uint64_t r = uint64_t(first);
            // The sum is kept unsigned so that passing 2^63 wraps in a defined way; the same
            // addition on signed numbers would be undefined behaviour.
            for (uint64_t c : codes) values.push_back(int64_t(r = r + uint64_t(min_delta) + c));
            for (CmpOp op : ALL_OPS) {
                // Taking the scalar from the middle lane guarantees an equal lane, which is where
                // Lt and Le, or Gt and Ge, differ.
                const int64_t scalar = values[n / 2];
                // The state refers to this variable and the walk advances it, so each operator
                // must start again from the first value.
                int64_t running = first;
                Bytes out;
                const uint8_t opb = uint8_t(op);
                CmpDeltaState st{running, min_delta, out, opb, scalar};
                unpack_chunks_cmp_delta(bytes.data(), bytes.size(), w, n, st);
                Bytes want;
                for (int64_t v : values) want.push_back(ref_cmp(op, v, scalar));
                ASSERT_EQ(out, want) << "w=" << w << " n=" << n;
            }
        }
    }
}

TEST(CmpWalk, DeltaWrapsAroundSigned) {
    // 2^63 - 5 with min delta 1 and codes 0, 1, 2, 3: the values wrap to negatives.
    std::vector<uint64_t> codes = {0, 1, 2, 3};
    auto bytes = pack_bits(codes, 2);
    // The running value starts at 2^63 - 5 and grows by 1 plus the code. It reaches 2^63 - 4 and
    // 2^63 - 2, then wraps to -2^63 + 1 and -2^63 + 5, so only the last two lanes are below 0.
    int64_t running = std::numeric_limits<int64_t>::max() - 4;
    const int64_t md = 1, scalar = 0;
    const uint8_t op = uint8_t(CmpOp::Lt);
    Bytes out;
    CmpDeltaState st{running, md, out, op, scalar};
    unpack_chunks_cmp_delta(bytes.data(), bytes.size(), 2, 4, st);
    EXPECT_EQ(out, (Bytes{0, 0, 1, 1}));
}

TEST(CmpWalk, Sym8MembersAgreeWithDecodeThenCompare) {
    std::mt19937_64 rng(13);
    for (uint32_t w = 1; w <= 64; ++w) {
        // 200 lanes end inside a vector round of 32.
        for (uint64_t n : {1, 31, 32, 33, 200, 2048}) {
            auto codes = random_codes(rng, n, w);
            auto bytes = pack_bits(codes, w);
            // The base can be any 64-bit number, so base plus code may wrap. The expected value
            // below is computed with the same unsigned wrap.
            const uint64_t base = rng();
            for (CmpOp op : ALL_OPS) {
                // The key is the symbol of lane n / 3, so at least one lane compares equal.
                const uint64_t key = base + codes[n / 3];
                // Both walks get the same input and must give the same bytes. Width 0 is left out
                // of this loop; the last check of the Sym8 zone map test covers it.
                for (int member = 0; member < 2; ++member) {
                    Bytes out;
                    CmpSym8Env env{&out, uint8_t(op), key, base};
                    if (member) unpack_each_cmp_sym8_block(bytes.data(), bytes.size(), w, n, env);
                    else unpack_each_cmp_sym8_bytes(bytes.data(), bytes.size(), w, n, env);
                    Bytes want;
                    for (uint64_t c : codes) want.push_back(ref_cmp(op, base + c, key));
                    ASSERT_EQ(out, want) << "w=" << w << " n=" << n;
                }
            }
        }
    }
}

// ---- the kernel -------------------------------------------------------------------

TEST(CmpKernel, ShapeIsCheckedBeforeKinds) {
    struct Case {
        const char* name;
        CellRef a, b;
        CmpOp op;
        KernelError want;
    };
    // The second row is wrong in both shape and kind and must report the shape, which fixes the
    // order of the checks. In the later rows the lengths agree, so only the kinds can be refused.
    std::vector<Case> cases = {
        {"3 vs 4 ints", ints({1, 2, 3}), ints({1, 2, 3, 4}), CmpOp::Eq, KernelError::shape()},
        {"3 bools vs 4 ints", bools({1, 0, 1}), ints({1, 2, 3, 4}), CmpOp::Eq, KernelError::shape()},
        {"bool Lt", bools({1, 0}), bools({0, 0}), CmpOp::Lt, KernelError::type()},
        {"date vs int", ints({1}, Kind::Date), ints({1}), CmpOp::Eq, KernelError::type()},
        {"date vs timestamp", ints({1}, Kind::Date), ints({1}, Kind::Timestamp), CmpOp::Eq, KernelError::type()},
        {"str vs int", strs({"a"}), ints({1}), CmpOp::Eq, KernelError::type()},
        {"bool vs int", bools({1}), ints({1}), CmpOp::Eq, KernelError::type()},
    };
    for (auto& c : cases) {
        auto r = cmp_kernel(c.op, c.a, c.b);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
    }
    // A temporal kind does compare with itself, orderings included.
    EXPECT_EQ(cmp(CmpOp::Lt, ints({1, 5}, Kind::Date), ints({2, 5}, Kind::Date)), (std::vector<int>{1, 0}));
}

TEST(CmpKernel, EmptyColumnsAndBroadcastBlocks) {
    CellRef empty = cell_new_ref(Kind::Int, Encoding::Plain, 0);
    // A one-lane literal against an empty column must give an empty Bool column; broadcasting goes
    // to the other side's length, even when that is zero.
    for (const CellRef& lhs : {empty, ints({7})}) {
        auto r = cmp_kernel(CmpOp::Eq, lhs, empty);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)->lanes, 0u);
        EXPECT_EQ((*r)->kind, uint8_t(Kind::Bool));
    }
    std::vector<OI> v;
    for (int64_t i = 0; i < 5000; ++i) v.push_back(i % 13);
    auto r = cmp_kernel(CmpOp::Eq, ints(v), ints({7}));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ((*r)->encoding, uint8_t(Encoding::Directory));
    // The result keeps the block layout of a 5000-lane column: 2048, 2048 and 904.
    auto kids = (*r)->children();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[0]->lanes, 2048u);
    EXPECT_EQ(kids[1]->lanes, 2048u);
    EXPECT_EQ(kids[2]->lanes, 904u);
    auto got = bool_ints(*r);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int(i % 13 == 7));

    // A broadcast null literal gives all-null blocks on every path.
    struct NullCase {
        CellRef col, null_lit;
    };
    // 3000 lanes exceed one block, so the null literal has to be spread over more than one.
    std::vector<OS> sv(3000, OS("s"));
    std::vector<std::optional<double>> fv(3000, 1.0);
    for (auto& c : std::vector<NullCase>{{ints(v), ints({std::nullopt})},
                                         {strs(sv), strs({std::nullopt})},
                                         {floats(fv), ints({std::nullopt})},
                                         {bool_constant_vector(true, 3000), bools({N})}}) {
        // Only Eq and Ne are tried, because the Bool row would be refused for an ordering. Both
        // operand orders are run, and the result takes the column's length either way.
        for (CmpOp op : {CmpOp::Eq, CmpOp::Ne}) {
            auto n1 = cmp_kernel(op, c.col, c.null_lit);
            auto n2 = cmp_kernel(op, c.null_lit, c.col);
            ASSERT_TRUE(n1 && n2);
            EXPECT_EQ(bool_ints(*n1), std::vector<int>(c.col->lanes, N));
            EXPECT_EQ(bool_ints(*n2), std::vector<int>(c.col->lanes, N));
        }
    }
}

TEST(CmpKernel, RangesDecideWholeBlocksWithoutDecoding) {
    std::vector<int64_t> v;
    for (int64_t i = 0; i < 50; ++i) v.push_back(10 + i % 11);
    CellRef z = plain_int_block(v, NO_MASK);
    // The shortcut depends on the block's stored minimum and maximum, so the test first makes sure
    // they are present and exact.
    ASSERT_TRUE(z->has(attrs::HAS_ZONEMAP));
    ASSERT_EQ(z->min, 10u);
    ASSERT_EQ(z->max, 20u);
    // The lanes lie in 10 to 20. Nothing is below 5 and everything is below 25, so both answers
    // are a single constant; 15 falls inside the range and needs a comparison per lane.
    auto lt5 = cmp_kernel(CmpOp::Lt, z, ints({5}));
    auto lt25 = cmp_kernel(CmpOp::Lt, z, ints({25}));
    auto eq15 = cmp_kernel(CmpOp::Eq, z, ints({15}));
    ASSERT_TRUE(lt5 && lt25 && eq15);
    EXPECT_EQ((*lt5)->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(bool_ints(*lt5), std::vector<int>(50, 0));
    EXPECT_EQ((*lt25)->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(bool_ints(*lt25), std::vector<int>(50, 1));
    auto got = bool_ints(*eq15);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(got[i], int(v[i] == 15));

    // A sequence gives its range by its start and step: lanes 0 to 99 are all at least 0, so the
    // answer is constant again.
    auto seq = cmp_kernel(CmpOp::Ge, int_sequence_vector(0, 1, 100), ints({0}));
    ASSERT_TRUE(seq);
    EXPECT_EQ((*seq)->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(bool_ints(*seq), std::vector<int>(100, 1));

    // A literal on the left takes the mirrored operator.
    CellRef col = ints({3, 5, 8, std::nullopt});
    // 5 < x is the same question as x > 5. For 3, 5, 8 and null it gives 0, 0, 1 and null.
    EXPECT_EQ(cmp(CmpOp::Lt, ints({5}), col), cmp(CmpOp::Gt, col, ints({5})));
    EXPECT_EQ(cmp(CmpOp::Lt, ints({5}), col), (std::vector<int>{0, 0, 1, N}));
}

TEST(CmpKernel, FloatsFollowIeee) {
    const double nan = std::nan("");
    // NaN is unequal to everything, itself included, so only Ne answers 1 for it. Lane 3 compares
    // -0.0 with 0.0, which are equal although their bits differ.
    CellRef a = floats({nan, nan, nan, -0.0, 1.0, std::nullopt});
    CellRef b = floats({1.0, nan, nan, 0.0, nan, 1.0});
    EXPECT_EQ(cmp(CmpOp::Lt, a, b), (std::vector<int>{0, 0, 0, 0, 0, N}));
    EXPECT_EQ(cmp(CmpOp::Ne, a, b), (std::vector<int>{1, 1, 1, 0, 1, N}));
    EXPECT_EQ(cmp(CmpOp::Eq, a, b), (std::vector<int>{0, 0, 0, 1, 0, N}));
    // A NaN constant never takes a range shortcut.
    CellRef nans = float_constant_vector(3, nan);
    // Both sides are the same constant, yet Ne must be 1 in every lane. A shortcut that treated
    // equal constants as equal values would give 0.
    EXPECT_EQ(cmp(CmpOp::Ne, nans, floats({nan})), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(cmp(CmpOp::Ge, nans, floats({0.0})), (std::vector<int>{0, 0, 0}));
    // The integer is converted to the nearest f64 first.
    const int64_t big = (int64_t(1) << 53) + 1;
    // 2^53 + 1 has no exact double and rounds to 2^53, so the two sides compare equal although the
    // integers differ.
    EXPECT_EQ(cmp(CmpOp::Eq, ints({big}), floats({double(int64_t(1) << 53)})), (std::vector<int>{1}));
    // 2.5 > 2 holds only if the integer is widened. Cutting the float to 2 would answer 0.
    EXPECT_EQ(cmp(CmpOp::Gt, floats({2.5, 1.5}), ints({2, 2})), (std::vector<int>{1, 0}));
}

TEST(CmpKernel, TextOrderAndConstants) {
    // A text sorts before any longer text it begins, so "ab" is below "abc" and the empty text is
    // below "a".
    EXPECT_EQ(cmp(CmpOp::Lt, strs({"ab", "b", "", "abc", std::nullopt}), strs({"abc", "abc", "a", "abc", "x"})),
              (std::vector<int>{1, 0, 1, 0, N}));
    EXPECT_EQ(cmp(CmpOp::Gt, strs({"b"}), strs({"abc"})), (std::vector<int>{1}));
    // The texts are too long for an eight-byte symbol, but the column repeats the literal in each
    // lane, so the result still collapses to a constant.
    auto r = cmp_kernel(CmpOp::Eq, strs({"same-long-text-x", "same-long-text-x"}), strs({"same-long-text-x"}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(bool_ints(*r), (std::vector<int>{1, 1}));
    // Bytes compare unsigned: 0x80 is above 'z' (0x7A), where a signed char would make it negative
    // and put it below.
    EXPECT_TRUE(bytes_cmp_op(CmpOp::Gt, "\x80", "z"));
    EXPECT_TRUE(bytes_cmp_op(CmpOp::Gt, "abd", "abc"));
    // The first character goes into the highest byte and the rest is filled with zeros, so
    // comparing symbols as unsigned integers gives the order of the texts.
    EXPECT_EQ(*pack_sym8("abc"), 0x6162630000000000ull);
    // Equal-prefix strings longer than four bytes differ past the prefix word.
    EXPECT_EQ(cmp(CmpOp::Eq, strs({"abcdXXXXXXXXXXXXXXX1", "abcd"}), strs({"abcdXXXXXXXXXXXXXXX2", "abcd"})),
              (std::vector<int>{0, 1}));
}

TEST(CmpText, Sym8ZoneMapDecidesAndScalarsWithoutASymbolAnswerEveryOperator) {
    std::vector<std::string_view> sv = {"b", "c", "d", "c"};
    CellRef s = try_sym8_block(sv, NO_MASK);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->encoding, uint8_t(Encoding::Sym8));
    ASSERT_TRUE(s->has(attrs::HAS_ZONEMAP));
    // The block spans "b" to "d" and "x" lies above it, so Gt is 0 and Lt is 1 for the whole
    // block. The scalar "c" further down falls inside the span and is compared lane by lane.
    auto gt = cmp_kernel(CmpOp::Gt, s, strs({"x"}));
    ASSERT_TRUE(gt);
    EXPECT_EQ((*gt)->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(bool_ints(*gt), std::vector<int>(4, 0));
    auto lt = cmp_kernel(CmpOp::Lt, s, strs({"x"}));
    EXPECT_EQ((*lt)->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(bool_ints(*lt), std::vector<int>(4, 1));
    EXPECT_EQ(cmp(CmpOp::Eq, s, strs({"c"})), (std::vector<int>{0, 1, 0, 1}));

    // A Sym8For block with the same zone map answers the same way.
    std::vector<uint64_t> syms;
    // Built from the same four symbols, so the range and the expected answer are those of the Sym8
    // block.
    for (auto x : sv) syms.push_back(*pack_sym8(x));
    CellRef f = sym8for_block(syms, NO_MASK);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->encoding, uint8_t(Encoding::Sym8For));
    CellRef blk = cmp_sym8_block(CmpOp::Gt, cell_leaf(f), cell_leaf(strs({"x"})), 4);
    ASSERT_TRUE(blk);
    EXPECT_EQ(blk->encoding, uint8_t(Encoding::Constant));

    // Nine bytes, or a zero byte: no symbol. Eq / Ne decide; an ordering
    // compares with the symbol of the bytes before the cut, which every
    // lane up to it lies below ("c" < "c\0b", "c" < "cninebyte").
    auto mask = fixtures::mask_of({1, 0, 1, 1});
    CellRef masked = try_sym8_block(sv, MaskIn(mask));
    ASSERT_TRUE(masked);
    // The length 3 is given explicitly, because building from the bare literal would stop at the
    // zero byte and leave just "c".
    for (std::string scalar : {std::string("cninebyte"), std::string("c\0b", 3)}) {
        CellRef k = strs({scalar});
        EXPECT_EQ(bool_ints(cmp_sym8_block(CmpOp::Ne, cell_leaf(masked), cell_leaf(k), 4)),
                  (std::vector<int>{1, N, 1, 1}));
        EXPECT_EQ(bool_ints(cmp_sym8_block(CmpOp::Eq, cell_leaf(s), cell_leaf(k), 4)), std::vector<int>(4, 0));
        // For the lanes b, c, d, c only "d" is not below the scalar. The lanes holding "c" must
        // answer 1, since "c" is a true prefix of it.
        EXPECT_EQ(bool_ints(cmp_sym8_block(CmpOp::Lt, cell_leaf(s), cell_leaf(k), 4)), (std::vector<int>{1, 1, 0, 1}));
        EXPECT_EQ(bool_ints(cmp_sym8_block(CmpOp::Ge, cell_leaf(masked), cell_leaf(k), 4)),
                  (std::vector<int>{0, N, 1, 0}));
        // Le matches Lt, and Gt matches Ge, because no lane can equal a scalar that has no symbol.
        EXPECT_EQ(*cmp_sym8_scalar(s.get(), CmpOp::Le, scalar), (Bytes{1, 1, 0, 1}));
        EXPECT_EQ(*cmp_sym8_scalar(s.get(), CmpOp::Gt, scalar), (Bytes{0, 0, 1, 0}));
    }
    // Width 0: every lane is the base.
    CellRef w0 = sym8for_block(std::vector<uint64_t>(5, *pack_sym8("k")), NO_MASK);
    ASSERT_TRUE(w0);
    ASSERT_EQ(for_view(w0.get()).width, 0u);
    EXPECT_EQ(*cmp_sym8_scalar(w0.get(), CmpOp::Le, "k"), Bytes(5, 1));
}

TEST(CmpText, DictBlocksCompareOncePerEntry) {
    // A dictionary with a null entry: lanes coded to it give 0, validity is the block's own.
    StrBuilder db = str_builder_new();
    // The entries are longer than eight bytes, so this dictionary cannot be stored as symbols; the
    // second half of the test swaps in one that is.
    str_builder_push(db, "apple-is-long-text");
    str_builder_push_null(db);
    str_builder_push(db, "pear-is-long-texts");
    CellRef dict = str_builder_finish(std::move(db));
    std::vector<uint8_t> codes = {0, 1, 2, 0};
    auto mask = fixtures::mask_of({1, 1, 1, 0});
    std::vector<std::string_view> entries = {"unused"};
    // A placeholder with one entry and four codes. It supplies a Dict block with one-byte codes
    // and the right mask, and its dictionary and codes are then replaced.
    CellRef blk = dict_str_block(entries, std::vector<uint8_t>{0, 0, 0, 0}, MaskIn(mask));
    // Point the block at the dictionary with a null entry.
    Cell* b = blk.mut();
    // The block owns one reference to its child. The old one has to be dropped before the field is
    // overwritten, and the new one comes from a copy of dict, so dict itself stays usable
    // afterwards.
    cell_drop(b->child_cell());
    b->child = uint64_t(CellRef(dict).into_raw());
    std::memcpy(b->payload, codes.data(), 4);
    CellRef r = cmp_dict_scalar(CmpOp::Ne, cell_leaf(blk), cell_leaf(strs({"apple-is-long-text"})), 4);
    ASSERT_TRUE(r);
    // Lane 1 is valid but its code points at the null entry, so it gives 0 even for Ne. Lane 3 is
    // null through the block's own mask and gives N.
    EXPECT_EQ(bool_ints(r), (std::vector<int>{0, 0, 1, N}));
    // The same with a short-string dictionary, compared on its symbols.
    StrBuilder sb = str_builder_new();
    str_builder_push(sb, "ap");
    str_builder_push_null(sb);
    str_builder_push(sb, "pe");
    CellRef sdict = str_builder_finish(std::move(sb));
    ASSERT_EQ(sdict->encoding, uint8_t(Encoding::Sym8));
    // The same ownership step again. The codes and mask stay as they are, so the expected lanes
    // are the same.
    cell_drop(b->child_cell());
    b->child = uint64_t(CellRef(sdict).into_raw());
    CellRef rs = cmp_dict_scalar(CmpOp::Ne, cell_leaf(blk), cell_leaf(strs({"ap"})), 4);
    ASSERT_TRUE(rs);
    EXPECT_EQ(bool_ints(rs), (std::vector<int>{0, 0, 1, N}));
    // Not a Dict block, or not a constant: nothing.
    EXPECT_FALSE(cmp_dict_scalar(CmpOp::Eq, cell_leaf(strs({"a", "b"})), cell_leaf(strs({"a"})), 2));
    // A default Leaf reads as an all-null constant, as the last check confirms. The dictionary
    // path returns nothing for it and leaves that case to the caller.
    Leaf null_leaf;
    null_leaf.lanes = 4;
    EXPECT_FALSE(cmp_dict_scalar(CmpOp::Eq, cell_leaf(blk), null_leaf, 4));
    EXPECT_TRUE(cmp_operand_constant(null_leaf).is_all_null());
}

TEST(CmpText, DictCodesMapThroughThePerEntryTableAndStopPastIt) {
    std::vector<std::string_view> entries = {"x", "y", "z"};
    CellRef blk = dict_str_block(entries, std::vector<uint8_t>{2, 0, 1, 2}, NO_MASK);
    const Bytes table = {10, 20, 30};
    Bytes out = {7};
    // Each code picks its table entry: 2, 0, 1, 2 give 30, 10, 20, 30. The 7 already in the buffer
    // is gone, so the output is replaced.
    dict_block_lookup(blk.get(), 4, table, out);
    EXPECT_EQ(out, (Bytes{30, 10, 20, 30}));
    // With the table cut to two entries, code 2 is one past the end and the lookup stops instead
    // of reading on.
    EXPECT_EQ(test_util::stop_text([&] { dict_block_lookup(blk.get(), 4, std::span(table).first(2), out); }),
              "index out of bounds: the len is 2 but the index is 2");
    // Asking for more lanes than the block has codes must stop too. Only the index is fixed in the
    // message; the length depends on how many codes the block holds.
    std::string short_codes = test_util::stop_text([&] { dict_block_lookup(blk.get(), 100000, table, out); });
    EXPECT_EQ(short_codes.rfind("index out of bounds: the len is ", 0), 0u) << short_codes;
    EXPECT_TRUE(short_codes.ends_with(" but the index is 100000")) << short_codes;
}

// ---- global dictionaries -------------------------------------------------------

CellRef dictionary(std::vector<OS> entries) { return strs(std::move(entries)); }

// Builds a block from codes and then attaches the dictionary through a reference of its own, so
// several blocks can share one dictionary cell. An empty valid list means no mask, not that all
// lanes are null.
CellRef gdict_block(const CellRef& dict, std::vector<uint32_t> codes, std::vector<uint8_t> valid = {}) {
    std::vector<uint8_t> mask;
    if (!valid.empty()) mask = fixtures::mask_of(valid);
    CellRef c = global_dict_cell(codes, valid.empty() ? NO_MASK : MaskIn(mask), dict->lanes);
    c.mut()->child = uint64_t(CellRef(dict).into_raw());
    return c;
}

// An entry belongs to a dictionary cell's address together with a text key, so a dictionary with
// equal contents in another cell does not count as a hit.
bool cache_has(const Cell* dict, const std::string& key) {
    for (auto& e : dict_op_cache().snapshot())
        if (e.dict == dict && e.key == key) return true;
    return false;
}

TEST(CmpGlobalDict, CachedTableServesLaterBlocksWithoutStringCompares) {
    CellRef dict = dictionary({"x-first-entry-long", "x", std::nullopt, "y", ""});
    CellRef b1 = gdict_block(dict, {1, 0, 2, 3, 4, 1});
    CellRef b2 = gdict_block(dict, {3, 1, 1}, {1, 0, 1});
    // The counter runs on across tests, so only differences are checked.
    const uint64_t before = dict_cmp_table_compares();
    // Lane 2 has the code of the null entry and answers 0, not null; only the block's own mask
    // makes a null lane.
    EXPECT_EQ(cmp(CmpOp::Eq, b1, strs({"x"})), (std::vector<int>{1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(dict_cmp_table_compares() - before, 4u);  // the null entry is not compared
    EXPECT_TRUE(cache_has(dict.get(), "cmp:Eq:x"));
    const uint64_t mid = dict_cmp_table_compares();
    // The second block shares the dictionary, so its answers come from the stored table and the
    // counter must not move. Its masked lane 1 still comes out null.
    EXPECT_EQ(cmp(CmpOp::Eq, b2, strs({"x"})), (std::vector<int>{0, N, 1}));
    EXPECT_EQ(dict_cmp_table_compares(), mid);

    EXPECT_EQ(cmp(CmpOp::Ne, b1, strs({"x"})), (std::vector<int>{0, 1, 0, 1, 1, 0}));
    EXPECT_TRUE(cache_has(dict.get(), "cmp:Ne:x"));
    // A constant on the left: 'x' Lt block is block Gt 'x'.
    EXPECT_EQ(cmp(CmpOp::Lt, strs({"x"}), b1), (std::vector<int>{0, 1, 0, 1, 0, 0}));
    EXPECT_TRUE(cache_has(dict.get(), "cmp:Gt:x"));
    EXPECT_FALSE(cache_has(dict.get(), "cmp:Lt:x"));

    // The same key under another dictionary is another entry.
    CellRef other = dictionary({"x", "z"});
    // The key text is the same but the codes mean something else here: 1 is "z" and 0 is "x".
    // Reusing the first dictionary's table would swap the answers.
    EXPECT_EQ(cmp(CmpOp::Eq, gdict_block(other, {1, 0}), strs({"x"})), (std::vector<int>{0, 1}));
    EXPECT_TRUE(cache_has(other.get(), "cmp:Eq:x"));
}

TEST(CmpGlobalDict, ThreadsShareOneComputation) {
    CellRef dict = dictionary({"m", "n", "o", "p"});
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < 2048; ++i) codes.push_back(i % 4);
    CellRef col = gdict_block(dict, codes);
    const uint64_t before = dict_cmp_table_compares();
    std::vector<std::vector<int>> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            auto r = cmp_kernel(CmpOp::Ge, col, strs({"o"}));
            // Each thread writes only its own slot of got, so no lock is needed, and the slots are
            // read after all threads have joined.
            if (r) got[t] = bool_ints(*r);
        });
    for (auto& th : threads) th.join();
    // Four entries cost four comparisons in total, not 32, so one thread filled the table and the
    // other seven used it.
    EXPECT_EQ(dict_cmp_table_compares() - before, 4u);
    for (auto& g : got) {
        ASSERT_EQ(g.size(), 2048u);
        for (size_t i = 0; i < g.size(); ++i) ASSERT_EQ(g[i], int(i % 4 >= 2));
    }
}

TEST(CmpGlobalDict, WideCodesMapThroughTheTable) {
    CellRef dict = fixtures::global_dictionary();
    std::vector<uint32_t> codes = {0, 299, 150, 7};
    CellRef b = gdict_block(dict, codes);
    // Code 299 does not fit in one byte. The check makes sure this case really runs on wider
    // codes.
    ASSERT_EQ(b->step & 0xFF, 2u);
    std::string key = fixtures::global_entry(150);
    auto got = cmp(CmpOp::Le, b, strs({key}));
    for (size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(got[i], int(fixtures::global_entry(codes[i]) <= key)) << i;
    // Codes 2 and 0 pick 7 and 5 from the table. No codes give no output, and code 3 on a
    // three-entry table stops.
    EXPECT_EQ(lookup_codes_u16(std::vector<uint16_t>{2, 0}, Bytes{5, 6, 7}), (Bytes{7, 5}));
    EXPECT_EQ(lookup_codes_u32(std::vector<uint32_t>{}, Bytes{5}), Bytes{});
    EXPECT_THROW(lookup_codes_u8(std::vector<uint8_t>{3}, Bytes{5, 6, 7}), InternalStop);
}

// ---- the kernel against decode-then-compare over every fixture --------------------

template <class T>
std::vector<int> expected_cmp(CmpOp op, const std::vector<T>& a, const std::vector<uint8_t>& va, const std::vector<T>& b,
                              const std::vector<uint8_t>& vb) {
    std::vector<int> out;
    for (size_t i = 0; i < a.size(); ++i) {
        // A one-lane right side is repeated for every left lane, as the kernel does with a
        // literal.
        size_t j = b.size() == 1 ? 0 : i;
        // A null on either side makes the lane null, whatever the values beneath say.
        out.push_back(va[i] && vb[j] ? int(ref_cmp(op, a[i], b[j])) : N);
    }
    return out;
}

// A one-lane column of lane i's value (null when lane i is null).
CellRef lane_literal(const fixtures::Expected& e, size_t i) {
    bool valid = e.validity[i];
    switch (e.kind) {
        case Kind::Bool: return bools({valid ? int(e.bools[i]) : N});
        case Kind::Float: return floats({valid ? std::optional<double>(e.floats[i]) : std::nullopt});
        case Kind::Str: return strs({valid ? OS(e.strs[i]) : std::nullopt});
        // The literal keeps the column's kind, because the kernel refuses a temporal column
        // against a plain Int.
        default: return ints({valid ? OI(e.ints[i]) : std::nullopt}, e.kind);
    }
}

TEST(CmpKernel, MatchesDecodeThenCompareOnEveryFixture) {
    for (auto& c : fixtures::roundtrip_cases()) {
        const auto& e = c.expected;
        const size_t n = e.size();
        if (n == 0) continue;
        // A valid middle lane and the first lane as scalars; and the column against its reverse.
        std::vector<size_t> picks = {0, n / 2};
        // Looks for the first valid lane from the middle on. If there is none, the pick stays at n
        // / 2 and the literal is null, so every expected lane is null.
        for (size_t i = n / 2; i < n; ++i)
            if (e.validity[i]) {
                picks[1] = i;
                break;
            }
        for (size_t pick : picks) {
            CellRef lit = lane_literal(e, pick);
            for (CmpOp op : ALL_OPS) {
                if (e.kind == Kind::Bool && op != CmpOp::Eq && op != CmpOp::Ne) continue;
                std::vector<int> want, want_left;
                std::vector<uint8_t> one_v = {e.validity[pick]};
                // One generic lambda serves the value vectors of all kinds. The one-element vector
                // makes expected_cmp repeat the literal.
                auto run = [&](auto& vals) {
                    using T = typename std::decay_t<decltype(vals)>::value_type;
                    std::vector<T> one = {vals[pick]};
                    want = expected_cmp(op, vals, e.validity, one, one_v);
                    // With the literal on the left, the expected answer is the column compared
                    // through the mirrored operator, so this also checks cmp_swap_op for every
                    // kind.
                    want_left = expected_cmp(cmp_swap_op(op), vals, e.validity, one, one_v);
                };
                switch (e.kind) {
                    case Kind::Bool: run(e.bools); break;
                    case Kind::Float: run(e.floats); break;
                    case Kind::Str: run(e.strs); break;
                    default: run(e.ints); break;
                }
                ASSERT_EQ(cmp(op, c.column, lit), want) << c.name << " op " << int(op) << " lane " << pick;
                ASSERT_EQ(cmp(op, lit, c.column), want_left) << c.name << " op " << int(op) << " left";
            }
        }
    }
}

TEST(CmpKernel, MatchesDecodeThenCompareBetweenTwoLayouts) {
    // Each fixture against a rebuilt copy with other block boundaries and
    // encodings, one lane shifted so that equal and unequal lanes both occur.
    for (auto& c : fixtures::roundtrip_cases()) {
        const auto& e = c.expected;
        const size_t n = e.size();
        // With a single lane the shift would map the lane to itself, and no unequal pair could
        // occur.
        if (n < 2) continue;
        // Every third lane takes its neighbour's value and the last wraps to the first. For n = 4
        // the lanes 0, 1, 2, 3 read from 1, 1, 2, 0, so lanes 1 and 2 meet their own value.
        auto shifted = [&](size_t i) { return i % 3 == 0 ? (i + 1) % n : i; };
        CellRef other;
        switch (e.kind) {
            case Kind::Bool: {
                std::vector<int> v;
                for (size_t i = 0; i < n; ++i) v.push_back(e.validity[shifted(i)] ? int(e.bools[shifted(i)]) : N);
                // The copy is rebuilt from the expected values and not from the fixture's column,
                // so the builder chooses its layout afresh.
                other = bools(v);
                break;
            }
            case Kind::Float: {
                std::vector<std::optional<double>> v;
                for (size_t i = 0; i < n; ++i)
                    v.push_back(e.validity[shifted(i)] ? std::optional<double>(e.floats[shifted(i)]) : std::nullopt);
                other = floats(v);
                break;
            }
            case Kind::Str: {
                std::vector<OS> v;
                for (size_t i = 0; i < n; ++i) v.push_back(e.validity[shifted(i)] ? OS(e.strs[shifted(i)]) : std::nullopt);
                other = strs(v);
                break;
            }
            default: {
                std::vector<OI> v;
                for (size_t i = 0; i < n; ++i) v.push_back(e.validity[shifted(i)] ? OI(e.ints[shifted(i)]) : std::nullopt);
                // The kind is passed on so that a temporal fixture is compared with a column of
                // the same kind.
                other = ints(v, e.kind);
                break;
            }
        }
        for (CmpOp op : ALL_OPS) {
            if (e.kind == Kind::Bool && op != CmpOp::Eq && op != CmpOp::Ne) continue;
            std::vector<int> want;
            for (size_t i = 0; i < n; ++i) {
                size_t j = shifted(i);
                // The null test comes first and looks at both lanes, since after the shift a valid
                // lane may face a null one.
                if (!e.validity[i] || !e.validity[j]) {
                    want.push_back(N);
                    continue;
                }
                switch (e.kind) {
                    case Kind::Bool: want.push_back(ref_cmp(op, e.bools[i], e.bools[j])); break;
                    case Kind::Float: want.push_back(ref_cmp(op, e.floats[i], e.floats[j])); break;
                    case Kind::Str: want.push_back(ref_cmp(op, e.strs[i], e.strs[j])); break;
                    default: want.push_back(ref_cmp(op, e.ints[i], e.ints[j])); break;
                }
            }
            ASSERT_EQ(cmp(op, c.column, other), want) << c.name << " op " << int(op);
        }
    }
}

}  // namespace
}  // namespace dravik
