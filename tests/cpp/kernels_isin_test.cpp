// Membership sets and the membership kernel: set construction and its
// one-to-one cache key, the kernel on every kind and string encoding, the
// shared global-dictionary tables, the Sym8For walk, and Bool columns from bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bitpack/bitpack.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/isin.h"
#include "kernels/isin_walk.h"
#include "pipeline/dictops.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::bool_ints;
using test_util::ints;
using test_util::OS;
// Marks a null lane in the int vectors that bool_ints returns, so one expected vector can hold 0,
// 1 and null side by side.
constexpr int N = test_util::NULL_BOOL;

// A refused list is recorded as a test failure and comes back as a null IsInSetRc. The callers
// dereference the result at once, so pass lists that is_in_set_new accepts; refused lists are
// tested by calling is_in_set_new directly.
IsInSetRc set_of(std::vector<Literal> lits) {
    auto s = is_in_set_new(lits);
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
}
// Runs the kernel and flattens its Bool column to ints. On a kernel error the failure is recorded
// and an empty vector comes back, so a comparison with a non-empty expectation fails as well
// instead of crashing.
std::vector<int> isin(const CellRef& col, std::vector<Literal> lits) {
    auto r = is_in_literal(col, lits);
    EXPECT_TRUE(r.has_value());
    return r ? bool_ints(*r) : std::vector<int>{};
}
// Keeps the order and the duplicates of the input, because the tests rely on the set construction,
// not this helper, to sort and to drop repeats.
std::vector<Literal> strs_lit(std::vector<std::string> v) {
    std::vector<Literal> out;
    for (auto& s : v) out.push_back(Literal::str(s));
    return out;
}

TEST(IsInSet, BuildsTheVariantOfTheFirstLiteral) {
    // An empty list has no first literal to choose a variant from and becomes a Str set. It has no
    // members, so even the empty string is not in it.
    auto empty = set_of({});
    EXPECT_EQ(empty->variant, IsInSet::Variant::Str);
    EXPECT_EQ(empty->str.cache_key, "isin:0");
    EXPECT_FALSE(empty->str.contains_str(""));

    // The first literal picks the Int variant, and the Date and Time literals join it by their
    // integer values: 1, 3, 7, 3 leaves the three distinct values 1, 3 and 7.
    auto mixed = set_of({Literal::int_(1), Literal::date(3), Literal::time(7), Literal::int_(3)});
    EXPECT_EQ(mixed->variant, IsInSet::Variant::Int);
    EXPECT_EQ(mixed->values.size(), 3u);
    EXPECT_TRUE(mixed->contains_int(7));

    // Each of these lists is refused as a whole: Int mixed with Float in either order, a Bool
    // literal, a null literal alone or after a good one, and a string followed by an integer.
    for (auto bad : std::vector<std::vector<Literal>>{{Literal::int_(1), Literal::float_(2.0)},
                                                      {Literal::float_(2.0), Literal::int_(1)},
                                                      {Literal::bool_(true)},
                                                      {Literal::int_(1), Literal::null(Kind::Int)},
                                                      {Literal::null(Kind::Str)},
                                                      {Literal::str("a"), Literal::int_(1)}}) {
        auto r = is_in_set_new(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), KernelError::type());
    }

    // Six literals, but three symbols: the repeated "b" is dropped, and "ninebytes" and the string
    // with an embedded zero byte have no symbol and are found through contains_str alone. The
    // explicit length 3 is needed because construction from a plain C string would stop at the
    // zero byte.
    auto s = set_of(strs_lit({"b", "a", "b", "", "ninebytes", std::string("a\0b", 3)}));
    // The symbols are expected in ascending order, with the empty string packed as 0, so
    // contains_symbol(0) is a real membership answer and not a marker for a missing value.
    EXPECT_EQ(s->str.symbols, (std::vector<uint64_t>{0, *pack_sym8("a"), *pack_sym8("b")}));
    EXPECT_TRUE(s->str.contains_str("ninebytes"));
    EXPECT_TRUE(s->str.contains_str(std::string("a\0b", 3)));
    EXPECT_TRUE(s->str.contains_symbol(0));

    // Float members are matched by bit pattern, not by ==. So 0.0 does not admit -0.0, a NaN finds
    // itself, and the same NaN with its sign bit flipped is not a member.
    auto f = set_of({Literal::float_(0.0), Literal::float_(std::nan(""))});
    EXPECT_FALSE(f->contains_float_bits(std::bit_cast<uint64_t>(-0.0)));
    EXPECT_TRUE(f->contains_float_bits(std::bit_cast<uint64_t>(std::nan(""))));
    EXPECT_FALSE(f->contains_float_bits(std::bit_cast<uint64_t>(-std::nan(""))));
}

TEST(IsInSet, CacheKeyIsOneToOneAndOrderFree) {
    auto key = [](std::vector<std::string> v) { return set_of(strs_lit(v))->str.cache_key; };
    // No members gives "isin:0", while one empty string gives "isin:1|0:"; the leading count keeps
    // the two apart.
    EXPECT_NE(key({}), key({""}));
    // The literal is split after \x1F because a hex escape takes in every hex digit that follows,
    // and b is one.
    EXPECT_NE(key({"a\x1F" "b"}), key({"a", "b"}));
    // The length before each string prevents a clash with text that looks like a separator: the
    // single five-byte string gives "isin:1|5:a|1:b", the two strings give "isin:2|1:a|1:b".
    EXPECT_NE(key({"a|1:b"}), key({"a", "b"}));
    EXPECT_EQ(key({"b", "a", "b"}), key({"a", "b"}));
    // The key is the number of distinct strings, then length and bytes of each in sorted order, so
    // neither the order nor the repeats of the caller's list can split a cache entry.
    EXPECT_EQ(key({"b", "a"}), "isin:2|1:a|1:b");
}

TEST(IsInSet, InlineAndHashedSymbolProbesAgree) {
    // The two sets differ in "i" alone, so the probe "i" must be found in the nine-member set and
    // missed in the eight-member one. "zz" and "" are in neither.
    std::vector<std::string> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
    auto nine_list = eight;
    nine_list.push_back("i");
    auto s8 = set_of(strs_lit(eight));
    auto s9 = set_of(strs_lit(nine_list));
    for (std::string probe : {"a", "h", "i", "zz", ""}) {
        // The packed value is dereferenced without a check, so a probe added here must be a string
        // that pack_sym8 accepts.
        uint64_t sym = *pack_sym8(probe);
        EXPECT_EQ(s8->str.contains_symbol(sym), s8->str.contains_str(probe)) << probe;
        EXPECT_EQ(s9->str.contains_symbol(sym), s9->str.contains_str(probe)) << probe;
    }
}

TEST(IsInKernel, NumericColumns) {
    // A null lane stays null whatever the list holds; it does not turn into "not a member".
    EXPECT_EQ(isin(ints({1, std::nullopt, 3}), {Literal::int_(3)}), (std::vector<int>{0, N, 1}));
    // A Date column takes Int literals, since the set compares plain integer values.
    EXPECT_EQ(isin(ints({19000, 5}, Kind::Date), {Literal::int_(19000)}), (std::vector<int>{1, 0}));
    FloatBuilder fb = float_builder_new();
    for (double x : {std::nan(""), -0.0, 0.0}) float_builder_push(fb, x);
    CellRef f = float_builder_finish(std::move(fb));
    // The lanes are NaN, -0.0 and 0.0. NaN matches the NaN literal by its bits and -0.0 misses
    // 0.0, which gives 1, 0, 1.
    EXPECT_EQ(isin(f, {Literal::float_(std::nan("")), Literal::float_(0.0)}), (std::vector<int>{1, 0, 1}));

    // Pairs a column with a list that the kernel must refuse for it. The Int and Float lists form
    // valid sets by themselves, so there the error has to come from comparing the set with the
    // kind of the column.
    struct Bad {
        CellRef col;
        std::vector<Literal> lits;
    };
    BoolBuilder bb = bool_builder_new();
    bool_builder_push(bb, 1);
    CellRef boolcol = bool_builder_finish(std::move(bb));
    StrBuilder sb = str_builder_new();
    str_builder_push(sb, "a");
    CellRef strcol = str_builder_finish(std::move(sb));
    for (auto& bad : std::vector<Bad>{{ints({1}), {Literal::float_(1.0)}},
                                      {f, {Literal::int_(1)}},
                                      {strcol, {Literal::int_(1)}},
                                      {boolcol, {Literal::bool_(true)}}}) {
        auto r = is_in_literal(bad.col, bad.lits);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), KernelError::type());
    }
    // A column without lanes is no error: the result is a Bool column of zero lanes, not one that
    // keeps the Int kind of the input.
    std::vector<Literal> one = {Literal::int_(1)};
    auto empty = is_in_literal(cell_new_ref(Kind::Int, Encoding::Plain, 0), one);
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->lanes, 0u);
    EXPECT_EQ((*empty)->kind, uint8_t(Kind::Bool));
}

// The same strings (with nulls) in every string encoding.
std::vector<CellRef> five_encodings(const std::vector<OS>& v, CellRef& dict_out) {
    const size_t n = v.size();
    std::vector<uint8_t> valid;
    std::vector<std::string_view> sv;
    for (auto& x : v) {
        valid.push_back(x.has_value());
        // A null lane is stored as an empty view and so looks like a real "". Only the mask built
        // from valid tells the two apart.
        sv.push_back(x ? std::string_view(*x) : std::string_view());
    }
    auto mask = fixtures::mask_of(valid);
    MaskIn m(mask);
    std::vector<CellRef> out;
    out.push_back(views_block(sv, m));
    out.push_back(try_sym8_block(sv, m));
    std::vector<uint64_t> syms;
    // Every string must have a symbol, as the result is dereferenced unchecked. A value such as
    // "ninebytes" can't be used with this helper.
    for (auto s : sv) syms.push_back(*pack_sym8(s));
    out.push_back(sym8for_block(syms, m));
    // Dict and GlobalDict over the distinct strings (the GlobalDict
    // dictionary with one unused entry more).
    StrBuilder db = str_builder_new();
    std::vector<std::string> distinct;
    std::vector<uint32_t> codes(n, 0);
    // Codes follow first appearance, and null lanes share the code of "". For "ab", "", null,
    // "zz", "ab", "q", null, "longer" they are 0, 1, 1, 2, 0, 3, 1, 4.
    for (size_t i = 0; i < n; ++i) {
        auto it = std::find(distinct.begin(), distinct.end(), std::string(sv[i]));
        if (it == distinct.end()) {
            distinct.emplace_back(sv[i]);
            // Appending can reallocate the vector and invalidate the iterator, so it is set again
            // before the code is computed from it.
            it = distinct.end() - 1;
        }
        codes[i] = uint32_t(it - distinct.begin());
    }
    std::vector<std::string_view> dv(distinct.begin(), distinct.end());
    // Codes are narrowed to one byte, so the input may have at most 256 distinct strings.
    std::vector<uint8_t> codes8(codes.begin(), codes.end());
    out.push_back(dict_str_block(dv, codes8, m));
    for (auto& s : distinct) str_builder_push(db, s);
    str_builder_push(db, "unused-entry");
    dict_out = str_builder_finish(std::move(db));
    CellRef g = global_dict_cell(codes, m, dict_out->lanes);
    // A copy of dict_out is released into the child field, so the cell has a reference of its own
    // and the caller can go on using dict_out to recognise the dictionary.
    g.mut()->child = uint64_t(CellRef(dict_out).into_raw());
    out.push_back(g);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(out[i]) << i;
    return out;
}

TEST(IsInKernel, EveryStringEncodingGivesTheSameAnswer) {
    std::vector<OS> v = {"ab", "", std::nullopt, "zz", "ab", "q", std::nullopt, "longer"};
    CellRef dict;
    auto cols = five_encodings(v, dict);
    // The order must match the order in which five_encodings appends its columns; the assertions
    // below check this before the encodings are used as labels.
    const Encoding encs[] = {Encoding::Views, Encoding::Sym8, Encoding::Sym8For, Encoding::Dict, Encoding::GlobalDict};
    for (size_t i = 0; i < cols.size(); ++i) ASSERT_EQ(cols[i]->encoding, uint8_t(encs[i]));
    // The lists cover ordinary members, the empty string, no members, a string of sixteen bytes,
    // and nine members. For {""} the lane holding "" gives 1 while the null lanes, stored as empty
    // views too, must stay null.
    const std::vector<std::vector<std::string>> lists = {
        {"ab", "q"}, {""}, {}, {"longer", "not-short-at-all", "x"}, {"a", "b", "c", "d", "e", "f", "g", "h", "zz"}};
    for (auto& list : lists) {
        std::vector<int> want;
        for (auto& x : v) want.push_back(x ? int(std::find(list.begin(), list.end(), *x) != list.end()) : N);
        for (size_t i = 0; i < cols.size(); ++i)
            EXPECT_EQ(isin(cols[i], strs_lit(list)), want) << encoding_name(encs[i]) << " list size " << list.size();
    }
}

TEST(IsInKernel, GlobalDictTablesAreSharedPerKeyAndKeptApartAfterTheMend) {
    std::vector<OS> v = {"", "a", "b"};
    CellRef dict;
    // Index 4 is the GlobalDict column, and dict keeps its dictionary reachable for the pointer
    // comparison further down.
    CellRef g = five_encodings(v, dict)[4];
    EXPECT_EQ(isin(g, strs_lit({})), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(isin(g, strs_lit({""})), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(isin(g, strs_lit({"a\x1F" "b"})), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(isin(g, strs_lit({"a", "b"})), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(isin(g, strs_lit({"b", "a"})), (std::vector<int>{0, 1, 1}));
    std::vector<std::string> keys;
    // The cache may hold entries for dictionaries of other tests, so entries are selected by
    // dictionary pointer. The five queries must leave four keys, because {"a", "b"} and {"b", "a"}
    // share one table.
    for (auto& e : dict_op_cache().snapshot())
        if (e.dict == dict.get()) keys.push_back(e.key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"isin:0", "isin:1|0:", "isin:1|3:a\x1F" "b", "isin:2|1:a|1:b"}));
}

TEST(IsInKernel, StringFixturesMatchDecodeThenTest) {
    for (auto& c : fixtures::roundtrip_cases()) {
        if (c.expected.kind != Kind::Str) continue;
        const auto& e = c.expected;
        std::vector<std::string> list;
        // Takes up to three values from the valid lanes among 0, 7, 14 and so on, which may
        // repeat. The extra string keeps a non-member in the list and keeps it from being empty
        // for an all-null fixture.
        for (size_t i = 0; i < e.size() && list.size() < 3; i += 7)
            if (e.validity[i]) list.push_back(e.strs[i]);
        list.push_back("absent-from-every-fixture");
        std::vector<int> want;
        for (size_t i = 0; i < e.size(); ++i)
            want.push_back(e.validity[i] ? int(std::find(list.begin(), list.end(), e.strs[i]) != list.end()) : N);
        EXPECT_EQ(isin(c.column, strs_lit(list)), want) << c.name;
    }
}

TEST(IsInWalk, SymbolWalkAgreesWithDirectProbes) {
    // The fixed seed makes a failing width and lane repeatable.
    std::mt19937_64 rng(5);
    auto set = set_of(strs_lit({"a", "bb", "", "k", "zz"}));
    for (uint32_t w = 1; w <= 64; ++w) {
        // The counts lie just below, at and above 32, next to a single lane and a run of 2048.
        for (uint64_t n : {1, 31, 32, 33, 2048}) {
            // Codes that reach the members from the base, and random ones.
            const uint64_t base = *pack_sym8("a");
            std::vector<uint64_t> codes(n);
            for (auto& c : codes) {
                uint64_t member = std::vector<uint64_t>{0, *pack_sym8("bb"), *pack_sym8("k")}[rng() % 3];
                // The subtraction wraps modulo 2^64, so adding the base again gives the member.
                // The mask may cut the offset at narrow widths, which is why the expected answer
                // is a direct probe of base + codes[i], not an assumed hit.
                c = (rng() % 2 ? member - base : rng()) & width_mask(w);
            }
            auto bytes = pack_bits(codes, w);
            std::vector<uint8_t> out;
            IsInSymbolState st{&out, &set->str};
            uint64_t counter = 0;
            // The walk reaches its output, its lane counter and the base through pointers to these
            // locals, so they must outlive the call. Afterwards both the output size and the
            // counter must equal n.
            Sym8WalkEnv<IsInSymbolState> env{&st, &counter, &base};
            unpack_each_is_in_symbol(bytes.data(), bytes.size(), w, n, env);
            ASSERT_EQ(out.size(), n);
            EXPECT_EQ(counter, n);
            for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], set->str.contains_symbol(base + codes[i])) << w << " " << i;
        }
    }
}

TEST(BoolColumnFromBytes, BlocksOf2048WithMasksOnlyWhereNeeded) {
    std::vector<uint8_t> values(5000), validity(5000, 1);
    for (size_t i = 0; i < values.size(); ++i) values[i] = i % 3 == 0;
    // 5000 lanes split into blocks of 2048, 2048 and 904. Lane 4100 lies past 4096, so the third
    // block alone needs a mask, while the Directory above it must still report nulls.
    validity[4100] = 0;
    CellRef c = bool_column_from_bytes(values, validity);
    ASSERT_EQ(c->encoding, uint8_t(Encoding::Directory));
    EXPECT_TRUE(c->has(attrs::HAS_NULLS));
    auto kids = c->children();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_FALSE(kids[0]->has(attrs::HAS_NULLS));
    EXPECT_FALSE(kids[1]->has(attrs::HAS_NULLS));
    EXPECT_TRUE(kids[2]->has(attrs::HAS_NULLS));
    auto got = bool_ints(c);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i == 4100 ? N : int(i % 3 == 0));
    EXPECT_EQ(bool_column_from_bytes({}, {})->lanes, 0u);
}

}  // namespace
}  // namespace dravik
