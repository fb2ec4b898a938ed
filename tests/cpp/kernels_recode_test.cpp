// Recode maps and the recode kernel: map construction rules, the mapping rule
// on every accepted kind, the Dict / non-Dict output of string blocks, and the
// two Sym8For walks against a lane-by-lane reference.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bitpack/bitpack.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/recode.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::int_lanes;
using test_util::ints;
using test_util::OI;
using test_util::OS;
using test_util::strs;

// The kind check is non-fatal, so a wrong kind is reported and the decode still runs.
std::vector<OS> str_lanes(const CellRef& c) {
    EXPECT_EQ(c->kind, uint8_t(Kind::Str));
    return test_util::strings_of(c.get());
}
LiteralPair sp(const char* a, const char* b) { return {Literal::str(a), Literal::str(b)}; }
LiteralPair ip(int64_t a, int64_t b) { return {Literal::int_(a), Literal::int_(b)}; }
// For columns and maps that must be accepted: a failure is reported and an empty CellRef returned.
// Tests of rejected input call recode_literal directly, so that they can look at the error.
CellRef recode(const CellRef& col, std::vector<LiteralPair> pairs, OptLiteral def = {}) {
    auto r = recode_literal(col, pairs, def);
    EXPECT_TRUE(r.has_value());
    return r ? *r : CellRef();
}

TEST(Recode, MapConstructionRules) {
    struct Case {
        const char* name;
        std::vector<LiteralPair> pairs;
        OptLiteral def;
        std::optional<RecodeMap::Variant> want;  // none: Type
    };
    using V = RecodeMap::Variant;
    // The pairs choose the variant, and with no pairs the default does, StrToStr standing in when
    // there is neither. Dates count as ints. IntToStr needs a default because an unmatched int has
    // no string to keep.
    std::vector<Case> cases = {
        {"no pairs", {}, {}, V::StrToStr},
        {"no pairs, str default", {}, Literal::str("z"), V::StrToStr},
        {"no pairs, int default", {}, Literal::int_(7), V::IntToInt},
        {"no pairs, float default", {}, Literal::float_(1.0), std::nullopt},
        {"str pairs", {sp("a", "x")}, {}, V::StrToStr},
        {"int to str with default", {{Literal::int_(1), Literal::str("one")}}, Literal::str("other"), V::IntToStr},
        {"int to str without default", {{Literal::int_(1), Literal::str("one")}}, {}, std::nullopt},
        {"int pairs", {ip(1, 10)}, Literal::int_(0), V::IntToInt},
        {"str key, int value", {{Literal::str("a"), Literal::int_(1)}}, {}, std::nullopt},
        {"float value", {{Literal::int_(1), Literal::float_(2.5)}}, {}, std::nullopt},
        {"float key", {{Literal::float_(1.5), Literal::int_(2)}}, {}, std::nullopt},
        {"mixed pairs", {ip(1, 2), sp("a", "b")}, {}, std::nullopt},
        {"str map, int default", {sp("a", "b")}, Literal::int_(1), std::nullopt},
        {"date pairs", {{Literal::date(1), Literal::date(2)}}, {}, V::IntToInt},
        {"bool key", {{Literal::bool_(true), Literal::bool_(false)}}, {}, std::nullopt},
    };
    for (auto& c : cases) {
        auto r = recode_map_new(c.pairs, c.def);
        if (!c.want) {
            // The ASSERT comes first because error() may only be read on a result that holds no
            // value.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), KernelError::type()) << c.name;
        } else {
            ASSERT_TRUE(r.has_value()) << c.name;
            EXPECT_EQ((*r)->variant, *c.want) << c.name;
        }
    }
    // A repeated key is no error and the later pair wins: 1 to 10 followed by 1 to 20 leaves 1
    // mapped to 20.
    auto later = recode_map_new(std::vector<LiteralPair>{ip(1, 10), ip(1, 20)}, {});
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)->int_to_int.at(1), 20);
}

TEST(Recode, MappingRuleOnEveryAcceptedKind) {
    CellRef s = strs({"a", "b", std::nullopt, "c"});
    // Without a default an unmatched lane keeps its own value.
    EXPECT_EQ(str_lanes(recode(s, {sp("a", "x")})), (std::vector<OS>{"x", "b", std::nullopt, "c"}));
    // With a default, unmatched b and c both turn into z, but the null lane stays null: a default
    // fills misses, not nulls.
    EXPECT_EQ(str_lanes(recode(s, {sp("a", "x")}, Literal::str("z"))), (std::vector<OS>{"x", "z", std::nullopt, "z"}));
    EXPECT_EQ(str_lanes(recode(s, {})), (std::vector<OS>{"a", "b", std::nullopt, "c"}));

    CellRef i = ints({1, 2, 3});
    EXPECT_EQ(int_lanes(recode(i, {ip(1, 10)})), (std::vector<OI>{10, 2, 3}));
    EXPECT_EQ(int_lanes(recode(i, {ip(1, 10)}, Literal::int_(0))), (std::vector<OI>{10, 0, 0}));
    // With no pairs each valid lane is a miss, so 1 becomes 7.
    EXPECT_EQ(int_lanes(recode(ints({1, std::nullopt}), {}, Literal::int_(7))), (std::vector<OI>{7, std::nullopt}));
    EXPECT_EQ(str_lanes(recode(ints({1, 2}), {{Literal::int_(1), Literal::str("one")}}, Literal::str("other"))),
              (std::vector<OS>{"one", "other"}));

    // Int literals are accepted on a Date column, and the result stays a Date. Day 19000 matches
    // and 5 passes through.
    CellRef d = recode(ints({19000, 5}, Kind::Date), {ip(19000, 19001)});
    EXPECT_EQ(d->kind, uint8_t(Kind::Date));
    EXPECT_EQ(int_lanes(d), (std::vector<OI>{19001, 5}));

    FloatBuilder fb = float_builder_new();
    float_builder_push(fb, 1.0);
    CellRef f = float_builder_finish(std::move(fb));
    struct Bad {
        CellRef col;
        std::vector<LiteralPair> pairs;
        OptLiteral def;
    };
    // Rejected in turn: a Float column, a Str column under an int map, a Date column under an
    // int-to-string map, and a Bool column. The third differs from the accepted int-to-string call
    // above in its column kind.
    for (auto& bad : std::vector<Bad>{{f, {ip(19000, 19001)}, {}},
                                      {s, {ip(1, 2)}, {}},
                                      {ints({1}, Kind::Date), {{Literal::int_(1), Literal::str("a")}}, Literal::str("b")},
                                      {bool_constant_vector(true, 2), {}, Literal::bool_(true)}}) {
        auto r = recode_literal(bad.col, bad.pairs, bad.def);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), KernelError::type());
    }
}

TEST(Recode, DictAndShortStringBlocksComeOutAsDictBlocks) {
    // Dict: entries mapped once, codes kept, equal mapped entries not merged.
    std::vector<std::string_view> entries = {"a", "b"};
    std::vector<uint8_t> codes = {0, 1, 1, 0};
    auto mask = fixtures::mask_of({1, 1, 0, 1});
    CellRef dict_block = dict_str_block(entries, codes, MaskIn(mask));
    // Mapping a to b makes both entries read b. The dictionary must still have 2 lanes, or the
    // kept codes 0, 1, 1, 0 would no longer fit it.
    CellRef r = recode(dict_block, {sp("a", "b")});
    ASSERT_EQ(r->encoding, uint8_t(Encoding::Dict));
    EXPECT_EQ(r->child_cell()->lanes, 2u);
    // The payload starts with one byte per lane here, so its first four bytes can be compared with
    // the input codes, the masked lane's code included.
    EXPECT_EQ(std::vector<uint8_t>(r->payload, r->payload + 4), codes);
    EXPECT_EQ(str_lanes(r), (std::vector<OS>{"b", "b", std::nullopt, "b"}));

    // Sym8 with 5 distinct strings becomes Dict of 5 entries; with 300 it is recoded lane by lane.
    for (uint64_t distinct : {5, 300}) {
        std::vector<std::string> v;
        // The strings cycle through s0, s1 and so on, so with 5 distinct values lanes 1, 6, 11
        // hold s1, and with 300 lanes 1, 301, 601 do.
        for (uint64_t i = 0; i < BLOCK_LANES; ++i) v.push_back("s" + std::to_string(i % distinct));
        std::vector<std::string_view> sv(v.begin(), v.end());
        CellRef sym = try_sym8_block(sv, NO_MASK);
        ASSERT_TRUE(sym);
        ASSERT_EQ(sym->encoding, uint8_t(Encoding::Sym8));
        CellRef out = recode(sym, {sp("s1", "one")});
        if (distinct == 5) {
            ASSERT_EQ(out->encoding, uint8_t(Encoding::Dict));
            EXPECT_EQ(out->child_cell()->lanes, 5u);
        } else {
            EXPECT_NE(out->encoding, uint8_t(Encoding::Dict));
        }
        auto got = str_lanes(out);
        // Only whole strings match: s1 is replaced, while s10 or s100 keeps its text.
        for (uint64_t i = 0; i < BLOCK_LANES; ++i) ASSERT_EQ(*got[i], i % distinct == 1 ? "one" : v[i]);
    }
}

TEST(Recode, StringFixturesMatchLaneByLaneMapping) {
    for (auto& c : fixtures::roundtrip_cases()) {
        // Empty columns are skipped because the search below reads lane pick, which needs at least
        // one lane.
        if (c.expected.kind != Kind::Str || c.expected.size() == 0) continue;
        const auto& e = c.expected;
        size_t pick = 0;
        while (pick + 1 < e.size() && !e.validity[pick]) ++pick;
        // The key comes from the first valid lane, so the pair hits at least once. If all lanes
        // are null, pick stops on the last one and the expected result is all null whatever the
        // key.
        std::string from = e.strs[pick];
        for (bool with_default : {false, true}) {
            OptLiteral def = with_default ? OptLiteral(Literal::str("dflt")) : OptLiteral();
            CellRef out = recode(c.column, {{Literal::str(from), Literal::str("mapped")}}, def);
            ASSERT_EQ(out->lanes, e.size()) << c.name;
            auto got = str_lanes(out);
            for (size_t i = 0; i < e.size(); ++i) {
                // The order of the tests is the mapping rule: null first, then a match, then the
                // default, then the lane's own string.
                OS want = !e.validity[i] ? OS() : e.strs[i] == from ? OS("mapped") : with_default ? OS("dflt") : OS(e.strs[i]);
                ASSERT_EQ(got[i], want) << c.name << " lane " << i;
            }
        }
    }
}

TEST(RecodeWalk, SymbolAndLaneWalksAgreeWithDirectCalls) {
    // The fixed seed makes the codes the same on each run.
    std::mt19937_64 rng(3);
    RecodeMap map;
    map.str_to_str.emplace("ab", "X");
    for (uint32_t w = 1; w <= 64; ++w) {
        // The lengths sit just below, on and just above 32 lanes, with a single lane and a full
        // block as the extremes.
        for (uint64_t n : {1, 31, 32, 33, 2048}) {
            // Symbols of two-letter strings near the base, so most lanes are valid UTF-8.
            const uint64_t base = *pack_sym8("aa");
            std::vector<uint64_t> codes(n);
            // Three lanes in four add 0, 1 or 2 to the second letter, giving aa, ab or ac; the
            // rest take random bits. The width mask cuts both, so ab can come from the first kind
            // only from width 49 up, since its bit is bit 48.
            for (auto& c : codes) c = (rng() % 4 == 0 ? rng() : (rng() % 3) << 48) & width_mask(w);
            auto bytes = pack_bits(codes, w);

            RecodeDictState walked, direct;
            // Both states read the same map, so a difference can only come from how the lanes were
            // fed in.
            walked.map = direct.map = &map;
            RecodeSym8Walk walk{&walked, base};
            unpack_each_recode_sym8(bytes.data(), bytes.size(), w, n, walk);
            // The reference adds the base to each unpacked code and looks lanes up one by one, in
            // lane order, since the order of first appearance can show in codes and dictionary.
            for (uint64_t c : codes) recode_lookup_closure(direct, base + c);
            // All the state is compared, so the walk must agree on giving up as well as on what it
            // had gathered by then.
            ASSERT_EQ(walked.give_up, direct.give_up) << w << " " << n;
            ASSERT_EQ(walked.codes, direct.codes) << w << " " << n;
            ASSERT_EQ(walked.dictionary, direct.dictionary) << w << " " << n;

            StrBuilder b1 = str_builder_new(), b2 = str_builder_new();
            std::vector<uint8_t> valid(n, 1);
            // Lanes 0, 5, 10 and so on are null, so at n = 1 the only lane is null.
            for (uint64_t i = 0; i < n; i += 5) valid[i] = 0;
            auto mask = fixtures::mask_of(valid);
            // The states share mask and map but write to separate builders, which are compared at
            // the end.
            MapStrSym8State s1{{1, mask.data()}, &b1, &map}, s2{{1, mask.data()}, &b2, &map};
            uint64_t counter = 0;
            // The walk is handed a lane counter starting at 0, where the direct calls below pass
            // the lane number i themselves.
            Sym8WalkEnv<MapStrSym8State> env{&s1, &counter, &base};
            unpack_each_map_str_sym8(bytes.data(), bytes.size(), w, n, env);
            for (uint64_t i = 0; i < n; ++i) gather_map_sym8_value(s2, i, base + codes[i]);
            ASSERT_EQ(str_lanes(str_builder_finish(std::move(b1))), str_lanes(str_builder_finish(std::move(b2))));
        }
    }
}

}  // namespace
}  // namespace dravik
