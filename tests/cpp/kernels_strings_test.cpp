// String kernels: lengths, containment and extraction over every string
// encoding (against the decoded strings), the constant fast path, output
// block sizes, and the Sym8For walks at several widths.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bitpack/bitpack.h"
#include "builder/builder.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/strings.h"
#include "kernels/strings_walk.h"
#include "scratch/scratch.h"
#include "strviews/kernels.h"

using namespace dravik;

namespace {

using OptS = std::optional<std::string>;

CellRef str_col(const std::vector<OptS>& v) {
    StrBuilder b = str_builder_new();
    for (const auto& x : v) x ? str_builder_push(b, *x) : str_builder_push_null(b);
    return str_builder_finish(std::move(b));
}

// All lanes of a column, decoded leaf by leaf.
template <class T>
std::vector<std::optional<T>> lanes_of(const CellRef& c) {
    std::vector<std::optional<T>> out;
    // An empty column is answered here, before any leaves are asked for.
    if (c->lanes == 0) return out;
    std::vector<Leaf> leaves;
    vector_leaves(c.get(), leaves);
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        bool masked;
        std::vector<T> v;
        // Each decoder returns whether the leaf has a mask. The buffer is reused from leaf to
        // leaf, so without one it may still hold older bits, and masked has to be tested before
        // any bit is read. Bool lanes come out as uint8_t.
        if constexpr (std::is_same_v<T, int64_t>) masked = leaf_into_int(leaf, leaf.lanes, v, mask);
        else if constexpr (std::is_same_v<T, std::string>) masked = leaf_into_str(leaf, leaf.lanes, v, mask);
        else masked = leaf_into_bool(leaf, leaf.lanes, v, mask);
        for (uint64_t i = 0; i < leaf.lanes; ++i)
            out.push_back(!masked || mask_lane(mask.data(), i) ? std::optional<T>(v[i]) : std::nullopt);
    }
    return out;
}

// The pattern must parse: a failure is reported, but the result is dereferenced all the same.
CompiledPattern pattern(const std::string& text) {
    auto p = parse_pattern(text);
    EXPECT_TRUE(p.has_value()) << text;
    return *p;
}

TEST(StringKernels, RejectNonStringKinds) {
    CellRef ints = int_constant_vector(3, 10);
    // An Int column with no lanes must be refused too, so the kind check has to come before any
    // shortcut for empty input.
    CellRef empty_ints = cell_new_ref(Kind::Int, Encoding::Plain, 0);
    CompiledPattern p = pattern("a");
    for (const CellRef* c : {&ints, &empty_ints}) {
        EXPECT_EQ(str_len_kernel(*c).error(), KernelError::type());
        EXPECT_EQ(str_contains_kernel(*c, "a").error(), KernelError::type());
        EXPECT_EQ(str_extract_kernel(*c, p).error(), KernelError::type());
    }
    CellRef empty = cell_new_ref(Kind::Str, Encoding::Plain, 0);
    // On an empty Str column each kernel succeeds and gives its own output kind with no lanes.
    CellRef a = *str_len_kernel(empty), b = *str_contains_kernel(empty, "x"), c = *str_extract_kernel(empty, p);
    EXPECT_EQ(a->kind, uint8_t(Kind::Int));
    EXPECT_EQ(b->kind, uint8_t(Kind::Bool));
    EXPECT_EQ(c->kind, uint8_t(Kind::Str));
    for (const CellRef* r : {&a, &b, &c}) EXPECT_EQ((*r)->lanes, 0u);
}

TEST(StringKernels, LaneResults) {
    CellRef c = str_col({"", "héllo", std::string(40, 'q'), "abcdefgh", std::nullopt, "abc"});
    // Lengths count characters and not bytes: héllo is 5 although its é takes two bytes in UTF-8.
    EXPECT_EQ(lanes_of<int64_t>(*str_len_kernel(c)),
              (std::vector<std::optional<int64_t>>{0, 5, 40, 8, std::nullopt, 3}));
    using B = std::vector<std::optional<uint8_t>>;
    // The empty needle is found in each valid lane, the empty string included, while null stays
    // null.
    EXPECT_EQ(lanes_of<uint8_t>(*str_contains_kernel(c, "")), (B{1, 1, 1, 1, std::nullopt, 1}));
    EXPECT_EQ(lanes_of<uint8_t>(*str_contains_kernel(c, "bc")), (B{0, 0, 0, 1, std::nullopt, 1}));
    EXPECT_EQ(lanes_of<uint8_t>(*str_contains_kernel(c, "BC")), (B{0, 0, 0, 0, std::nullopt, 0}));
    EXPECT_EQ(lanes_of<uint8_t>(*str_contains_kernel(c, "abcd")), (B{0, 0, 0, 1, std::nullopt, 0}));
    // The needle is plain text: "a.c" only where those three characters stand in a row.
    CellRef dots = str_col({"abc", "a.c", "xa.cx"});
    EXPECT_EQ(lanes_of<uint8_t>(*str_contains_kernel(dots, "a.c")), (B{0, 1, 1}));

    // A valid string without a match gives null, just as a null lane does.
    CellRef e = str_col({"ab12", std::nullopt, "xyz"});
    EXPECT_EQ(lanes_of<std::string>(*str_extract_kernel(e, pattern("(\\d+)"))),
              (std::vector<OptS>{"12", std::nullopt, std::nullopt}));
    // Without a group the whole match is returned. x* matches zero characters at the start of abc,
    // so the lane is a valid empty string and not null.
    EXPECT_EQ(lanes_of<std::string>(*str_extract_kernel(str_col({"abc"}), pattern("x*"))), (std::vector<OptS>{""}));
}

TEST(StringKernels, ConstantColumnsComputeOnce) {
    StrBuilder b = str_builder_new();
    for (int i = 0; i < 5000; ++i) str_builder_push(b, "abc");
    CellRef c = str_builder_finish(std::move(b));
    // The builder must have folded the 5000 equal strings into a Constant, or the checks below
    // would not reach the constant path.
    ASSERT_EQ(c->encoding, uint8_t(Encoding::Constant));

    CellRef len = *str_len_kernel(c);
    EXPECT_EQ(len->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(len->lanes, 5000u);
    // The length sits directly in the child field of the Constant.
    EXPECT_EQ(int64_t(len->child), 3);
    CellRef has = *str_contains_kernel(c, "b");
    EXPECT_EQ(has->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(has->lanes, 5000u);
    EXPECT_EQ(lanes_of<uint8_t>(has).back(), std::optional<uint8_t>(1));
    CellRef got = *str_extract_kernel(c, pattern("b"));
    EXPECT_EQ(got->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(got->lanes, 5000u);
    auto lanes = lanes_of<std::string>(got);
    EXPECT_EQ(lanes.front(), OptS("b"));
    EXPECT_EQ(lanes.back(), OptS("b"));
    CellRef none = *str_extract_kernel(c, pattern("z"));
    EXPECT_EQ(none->kind, uint8_t(Kind::Str));
    EXPECT_EQ(none->lanes, 5000u);
    // No match on a constant makes all 5000 lanes null; only kind, length and lanes are checked
    // here, not the encoding.
    for (const auto& l : lanes_of<std::string>(none)) ASSERT_EQ(l, std::nullopt);
    // A short constant that extracts nothing is one null block.
    CellRef short_none = *str_extract_kernel(str_col({"abc", "abc"}), pattern("z"));
    EXPECT_EQ(short_none->lanes, 2u);
    EXPECT_TRUE(short_none->has(attrs::HAS_NULLS));

    // A constant block with a mask takes the general path: its nulls stay.
    std::vector<std::string_view> same(10, "abc");
    std::vector<uint8_t> mask(256, 0);
    mask[0] = 0xFF, mask[1] = 0x01;  // lanes 0..8 valid, lane 9 null
    CellRef masked = try_constant_str_block(same, mask);
    ASSERT_TRUE(masked->has(attrs::HAS_NULLS));
    // Computing once for the whole block would lose the mask, so lane 8 must give 3 and lane 9
    // null.
    auto l = lanes_of<int64_t>(*str_len_kernel(masked));
    EXPECT_EQ(l[8], std::optional<int64_t>(3));
    EXPECT_EQ(l[9], std::nullopt);
}

TEST(StringKernels, OutputBlocksFollowTheBuilder) {
    std::vector<CellRef> blocks;
    uint64_t k = 0;
    for (uint64_t n : {100u, 2048u, 500u}) {
        std::vector<std::string> v;
        // k runs on across the blocks. Lengths are k % 13, with 20 more on every fifth string, so
        // they range from 0 to 32: k = 3 gives 3 and k = 5 gives 25.
        for (uint64_t i = 0; i < n; ++i, ++k) v.push_back(std::string(k % 13 + (k % 5 == 0 ? 20 : 0), 'w'));
        std::vector<std::string_view> sv(v.begin(), v.end());
        blocks.push_back(views_block(sv, NO_MASK));
    }
    CellRef col = directory_cell(Kind::Str, std::move(blocks), 2648, false);
    CellRef len = *str_len_kernel(col);
    ASSERT_EQ(len->encoding, uint8_t(Encoding::Directory));
    auto children = len->children();
    // The 100 + 2048 + 500 = 2648 lanes are regrouped as 2048 + 600; the input's block boundaries
    // do not carry over.
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]->lanes, 2048u);
    EXPECT_EQ(children[1]->lanes, 600u);
}

// Every string fixture (Constant, Sym8, Sym8For, Views, Dict with 1- and
// 2-byte codes, GlobalDict) against the per-lane operation on its strings.
TEST(StringKernels, EveryEncodingAgreesWithThePlainStrings) {
    // The first pattern returns its group, which is empty when no digits follow the letters; the
    // second has no group and returns the whole match. Both forms are run over each encoding.
    CompiledPattern p = pattern("[a-f]+(\\d*)");
    CompiledPattern whole = pattern("e.");
    for (const auto& c : fixtures::roundtrip_cases()) {
        if (c.expected.kind != Kind::Str) continue;
        SCOPED_TRACE(c.name);
        const auto& e = c.expected;
        auto len = lanes_of<int64_t>(*str_len_kernel(c.column));
        auto has = lanes_of<uint8_t>(*str_contains_kernel(c.column, "e"));
        auto got = lanes_of<std::string>(*str_extract_kernel(c.column, p));
        auto got_whole = lanes_of<std::string>(*str_extract_kernel(c.column, whole));
        ASSERT_EQ(len.size(), e.size());
        ASSERT_EQ(got.size(), e.size());
        CaptureScratch s1, s2;
        for (uint64_t i = 0; i < e.size(); ++i) {
            if (!e.validity[i]) {
                // A null lane must be null in all four results, and it has no string to compare,
                // so the loop moves on.
                ASSERT_FALSE(len[i] || has[i] || got[i] || got_whole[i]) << i;
                continue;
            }
            const std::string& s = e.strs[i];
            // The expected length comes from counting characters in the decoded string, so
            // fixtures with multi-byte text are judged the same way as the kernel.
            ASSERT_EQ(len[i], std::optional<int64_t>(int64_t(utf8_char_count(s)))) << i;
            ASSERT_EQ(has[i], std::optional<uint8_t>(s.find('e') != std::string::npos)) << i;
            auto want = regex_extract(p, s, s1);
            ASSERT_EQ(got[i], want ? OptS(std::string(*want)) : std::nullopt) << i;
            auto want2 = regex_extract(whole, s, s2);
            ASSERT_EQ(got_whole[i], want2 ? OptS(std::string(*want2)) : std::nullopt) << i;
        }
    }
}

// The extraction walk at widths 1 and 13 around the 32-lane steps, on lane
// strings that stay ASCII ("abcd" above codes of at most 13 bits); the other
// members are checked over every width with the aggregate walks.
TEST(StringKernels, Sym8ForExtractWalkAtStepBoundaries) {
    for (uint32_t w : {1u, 13u}) {
        for (uint64_t n : {31u, 32u, 33u, 2048u}) {
            SCOPED_TRACE("w" + std::to_string(w) + " n" + std::to_string(n));
            // The seed mixes width and length, so each pair has its own codes and a failure can be
            // repeated.
            std::mt19937_64 rng(w * 100 + n);
            const uint64_t base = 0x6162636400000000ull;
            std::vector<uint64_t> codes(n);
            // The constant clears bit 7 and all bits above 12, so the lowest byte stays at or
            // below 0x7F and the next at or below 0x1F. The low 32 bits of the base are zero, so
            // adding a code never carries into abcd.
            for (auto& c : codes) c = rng() & width_mask(w) & 0x1F7F;
            std::vector<uint8_t> bytes = pack_bits(codes, w);
            std::vector<uint8_t> mask(256, 0xFF);
            mask[0] = 0xEF;  // lane 4 null
            // The match lies wholly within abc, which no code can change, so each valid lane
            // extracts c.
            CompiledPattern q = pattern("^ab(c)");
            CaptureScratch scratch;
            StrBuilder sb = str_builder_new();
            StrExtractSym8State xs{{1, mask.data()}, &q, &scratch, &sb};
            uint64_t lane = 0;
            Sym8WalkEnv<StrExtractSym8State> xe{&xs, &lane, &base};
            unpack_each_str_extract_sym8(bytes.data(), bytes.size(), w, n, xe);
            // The counter must also advance over the null lane and over what is left after the
            // last full step, such as the one lane beyond 32 when n is 33.
            EXPECT_EQ(lane, n);
            auto got = lanes_of<std::string>(str_builder_finish(std::move(sb)));
            ASSERT_EQ(got.size(), n);
            for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(got[i], i == 4 ? std::nullopt : OptS("c")) << i;
        }
    }
}

}  // namespace
