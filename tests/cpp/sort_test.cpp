// Sort keys, row comparators and run sorting against a decoded reference over
// every kind and encoding; the ordering proofs from block metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "exec/sort.h"
#include "fixtures.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;
using fixtures::Expected;

// Ascending reference order of two lanes of a decoded column.
int ref_cmp(const Expected& e, uint64_t a, uint64_t b) {
    bool va = e.validity[a], vb = e.validity[b];
    if (!va || !vb) return va == vb ? 0 : (va ? 1 : -1);
    auto c3 = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (e.kind) {
        case Kind::Float: return c3(float_total_order(e.floats[a]), float_total_order(e.floats[b]));
        case Kind::Bool: return c3(e.bools[a], e.bools[b]);
        case Kind::Str: return c3(e.strs[a], e.strs[b]);
        default: return c3(e.ints[a], e.ints[b]);
    }
}

std::vector<uint64_t> iota_rows(uint64_t n) {
    std::vector<uint64_t> r(n);
    std::iota(r.begin(), r.end(), 0);
    return r;
}

TEST(SortKeys, EveryEncodingSortsLikeTheDecodedReference) {
    for (const auto& c : fixtures::roundtrip_cases()) {
        const uint64_t n = c.expected.size();
        for (bool desc : {false, true}) {
            SortKeyColumn key = sort_key_encode(c.column);
            key.descending = desc;
            ASSERT_EQ(key.rows(), n) << c.name;
            std::vector<uint64_t> got = iota_rows(n);
            sort_row_indices(got, std::span(&key, 1));
            std::vector<uint64_t> want = iota_rows(n);
            std::stable_sort(want.begin(), want.end(), [&](uint64_t a, uint64_t b) {
                return desc ? ref_cmp(c.expected, b, a) < 0 : ref_cmp(c.expected, a, b) < 0;
            });
            ASSERT_EQ(got, want) << c.name << (desc ? " descending" : "");
        }
        // Two keys: a coarse Int key first, the case's column descending second.
        std::vector<OI> coarse;
        for (uint64_t i = 0; i < n; ++i) coarse.push_back(int64_t((i * 7) % 3));
        std::vector<SortKeyColumn> keys;
        keys.push_back(sort_key_encode(ints(coarse)));
        keys.push_back(sort_key_encode(c.column));
        keys[1].descending = 1;
        std::vector<uint64_t> got = iota_rows(n);
        sort_row_indices(got, keys);
        std::vector<uint64_t> want = iota_rows(n);
        std::stable_sort(want.begin(), want.end(), [&](uint64_t a, uint64_t b) {
            if (*coarse[a] != *coarse[b]) return *coarse[a] < *coarse[b];
            return ref_cmp(c.expected, b, a) < 0;
        });
        ASSERT_EQ(got, want) << c.name << " under a leading key";
    }
}

std::vector<uint64_t> sorted_rows(const CellRef& col, bool desc = false) {
    SortKeyColumn key = sort_key_encode(col);
    key.descending = desc;
    std::vector<uint64_t> rows = iota_rows(col->lanes);
    sort_row_indices(rows, std::span(&key, 1));
    return rows;
}

TEST(SortKeys, RowOrderRules) {
    const double nan = std::nan(""), neg_nan = -std::nan("");
    // Float total order: -NaN, -0.0, +0.0, 1.0, NaN.
    EXPECT_EQ(sorted_rows(floats({nan, 1.0, -0.0, 0.0, neg_nan})), (std::vector<uint64_t>{4, 2, 3, 1, 0}));
    // Nulls first ascending, last descending; ties keep input order.
    CellRef x = ints({5, std::nullopt, 2, 5, std::nullopt});
    EXPECT_EQ(sorted_rows(x), (std::vector<uint64_t>{1, 4, 2, 0, 3}));
    EXPECT_EQ(sorted_rows(x, true), (std::vector<uint64_t>{0, 3, 2, 1, 4}));
    // Bool descending: true first, nulls last.
    EXPECT_EQ(sorted_rows(bools({false, std::nullopt, true, false}), true), (std::vector<uint64_t>{2, 0, 3, 1}));
    // "ab" < "abc" < "b", across a Sym8 block and a Views block of one column.
    std::vector<std::string_view> s1 = {"b", "abc"}, s2 = {"ab", "abcdefghijklmnopq", ""};
    CellRef sym = try_sym8_block(s1, NO_MASK);
    CellRef views = views_block(s2, NO_MASK);
    ASSERT_EQ(sym->encoding, uint8_t(Encoding::Sym8));
    CellRef mixed = dir(Kind::Str, {sym, views});
    EXPECT_EQ(sorted_rows(mixed), (std::vector<uint64_t>{4, 2, 1, 3, 0}));
    // Two rows null in the first key fall through to the second.
    std::vector<SortKeyColumn> keys;
    keys.push_back(sort_key_encode(ints({std::nullopt, std::nullopt, 1})));
    keys.push_back(sort_key_encode(strs({"z", "a", "m"})));
    std::vector<uint64_t> rows = iota_rows(3);
    sort_row_indices(rows, keys);
    EXPECT_EQ(rows, (std::vector<uint64_t>{1, 0, 2}));
    EXPECT_EQ(compare_rows(keys, 0, 1), 1);
}

TEST(SortKeys, AccessorsAndLayout) {
    // An empty column has no blocks, starts or pages.
    SortKeyColumn empty = sort_key_encode(cell_new_ref(Kind::Int, Encoding::Plain, 0));
    EXPECT_TRUE(empty.blocks.empty() && empty.block_starts.empty() && empty.page_index.empty());

    // A Delta block of 40 lanes keeps checkpoints for lanes 0, 16 and 32.
    std::vector<int64_t> v(40);
    for (int i = 0; i < 40; ++i) v[i] = 1000 + i * i - 3 * i;
    CellRef delta = delta_int_block(v, NO_MASK);
    ASSERT_EQ(delta->encoding, uint8_t(Encoding::Delta));
    SortKeyColumn dk = sort_key_encode(delta);
    const auto& ib = std::get<IntKeyBlock>(dk.blocks[0].acc);
    EXPECT_EQ(ib.values, (std::vector<int64_t>{v[0], v[16], v[32]}));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(key_int_at(ib, i), v[i]) << i;

    // Dictionaries of 256 entries read 1-byte codes, of 257 entries 2-byte codes.
    for (uint64_t entries : {256u, 257u}) {
        std::vector<std::string> distinct;
        for (uint64_t i = 0; i < entries; ++i) distinct.push_back("entry-number-" + std::to_string(i));
        std::vector<std::string_view> lanes;
        for (uint64_t i = 0; i < 600; ++i) lanes.push_back(distinct[(i * 31) % entries]);
        CellRef d = try_dict_str_block(lanes, NO_MASK);
        ASSERT_TRUE(d && d->encoding == uint8_t(Encoding::Dict)) << entries;
        SortKeyColumn k = sort_key_encode(d);
        const auto& sb = std::get<StrKeyBlock>(k.blocks[0].acc);
        EXPECT_EQ(sb.dict_codes.width, entries <= 256 ? 1u : 2u);
        for (uint64_t i = 0; i < 600; i += 37) EXPECT_EQ(key_str_at(sb, i).view(), lanes[i]);
    }

    // Blocks sharing one dictionary cell share one decoded copy.
    auto g1 = fixtures::str_block(fixtures::StrShape::GlobalDict, 100, false, 1);
    auto g2 = fixtures::str_block(fixtures::StrShape::GlobalDict, 50, true, 2);
    SortKeyColumn gk = sort_key_encode(dir(Kind::Str, {g1.cell, g2.cell}));
    EXPECT_EQ(std::get<StrKeyBlock>(gk.blocks[0].acc).dict.get(), std::get<StrKeyBlock>(gk.blocks[1].acc).dict.get());
    EXPECT_EQ(gk.no_nulls, 0);
    EXPECT_EQ(locate_key_block(gk, 120), (std::pair<uint64_t, uint64_t>{1, 20}));

    // Symbols decode to their bytes; the zero symbol is the empty string.
    StrKeyBlock sb;
    sb.tag = StrKeyBlock::Tag::Sym8;
    sb.symbols = {*pack_sym8("ab"), 0};
    EXPECT_EQ(key_str_at(sb, 0).view(), "ab");
    EXPECT_EQ(key_str_at(sb, 1).view(), "");

    // As-of readers: a NaN is not a present on-key value.
    SortKeyColumn fk = sort_key_encode(floats({1.5, std::nan(""), std::nullopt}));
    EXPECT_TRUE(asof_key_valid(fk, 0));
    EXPECT_FALSE(asof_key_valid(fk, 1));
    EXPECT_FALSE(asof_key_valid(fk, 2));
    EXPECT_EQ(asof_key_f64(fk, 0), 1.5);
    EXPECT_EQ(stop_text([&] { asof_key_i64(fk, 0); }),
              "internal error: entered unreachable code: i64 accessor used for a non-i64 asof on-key");
    SortKeyColumn bk = sort_key_encode(bools({true}));
    EXPECT_EQ(stop_text([&] { asof_key_valid(bk, 0); }),
              "internal error: entered unreachable code: bool is not an asof on-key");
}

TEST(SortKeys, SortChunkThreadSortsItsRange) {
    SortKeyColumn k = sort_key_encode(ints({9, 3, 7, 1, 5}));
    EXPECT_EQ(sort_chunk_thread(std::span(&k, 1), 1, 4), (std::vector<uint64_t>{3, 1, 2}));
    EXPECT_TRUE(sort_chunk_thread(std::span(&k, 1), 2, 2).empty());
}

TEST(OrderingProofs, ZoneMapsProveAscendingColumns) {
    EXPECT_TRUE(sorted_by_zonemaps(cell_new_ref(Kind::Int, Encoding::Plain, 0)));
    std::vector<int64_t> a(2048), b(100);
    std::iota(a.begin(), a.end(), 0);
    std::iota(b.begin(), b.end(), 2047);  // first value equals the previous maximum
    CellRef pa = plain_int_block(a, NO_MASK), pb = plain_int_block(b, NO_MASK);
    EXPECT_TRUE(sorted_by_zonemaps(dir(Kind::Int, {pa, pb})));
    EXPECT_FALSE(sorted_by_zonemaps(dir(Kind::Int, {pb, pa})));
    // A Sequence whose last value overflows is not proven.
    CellRef seq = int_sequence_vector(INT64_MAX - 10, 1, 5);
    EXPECT_TRUE(sorted_by_zonemaps(seq) == block_known_sorted(Kind::Int, seq.get()));
    Cell* s = seq.mut();
    s->attrs |= attrs::SORTED;
    s->lanes = 20;
    EXPECT_FALSE(block_known_sorted(Kind::Int, seq.get()));
    s->lanes = 5;
    EXPECT_TRUE(block_known_sorted(Kind::Int, seq.get()));
    // A Float block flagged sorted but without a zone map is not proven.
    CellRef f = plain_float_block(std::vector<double>{1, 2, 3}, NO_MASK);
    f.mut()->attrs = attrs::SORTED;
    EXPECT_FALSE(block_known_sorted(Kind::Float, f.get()));
    // Nulls defeat the proof.
    EXPECT_FALSE(sorted_by_zonemaps(ints({1, std::nullopt, 3})));
}

}  // namespace
}  // namespace dravik
