// Sort keys, row comparators and run sorting against a decoded reference over
// every kind and encoding; the ordering proofs from block metadata; radix
// sort codes and their walkers; the column permutation; the table sort's
// routes against a stable reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <numeric>
#include <set>

#include "blocks/layout.h"
#include "encode/encode.h"
#include "exec/parallel.h"
#include "exec/sort.h"
#include "exec/sortcodes.h"
#include "kernels/permute.h"
#include "kernels/take.h"
#include "fixtures.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;
using fixtures::Expected;

// A key's text at a lane, copied out of the KeyStr that holds it.
std::string key_text(const StrKeyBlock& b, uint64_t lane) {
    const KeyStr s = key_str_at(b, lane);
    return std::string(s.view());
}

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

// The permutation of a row order held in a plain vector.
std::shared_ptr<const SortPermutation> permutation_of(const std::vector<uint64_t>& order, uint64_t n) {
    return sort_permutation_new(RawVector<uint64_t>(order.begin(), order.end()), n);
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
        for (uint64_t i = 0; i < 600; i += 37) EXPECT_EQ(key_text(sb, i), lanes[i]);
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
    EXPECT_EQ(key_text(sb, 0), "ab");
    EXPECT_EQ(key_text(sb, 1), "");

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

// ---- radix sort codes ----

namespace dravik {
namespace {

using namespace test_util;

std::optional<SortCodes> codes_of(std::vector<CellRef> cols, std::vector<uint8_t> desc = {}) {
    std::vector<SortCodeKey> keys;
    for (size_t i = 0; i < cols.size(); ++i) keys.push_back({&cols[i], desc.empty() ? uint8_t(0) : desc[i]});
    return build_sort_codes(keys, cols.empty() ? 0 : cols[0]->lanes);
}

std::vector<uint64_t> radix_order(const SortCodes& c) {
    QueryCtx ctx;
    const RawVector<uint64_t> order = radix_sort_codes(c.codes, c.bits, ctx).value().order;
    return std::vector<uint64_t>(order.begin(), order.end());
}

// 512 rows whose low four bytes each take 256 values (32 bits), plus one
// more bit in byte 4 when `extra` is set.
std::vector<OI> wide_key(bool extra, uint64_t mult) {
    std::vector<OI> v;
    for (uint64_t i = 0; i < 512; ++i)
        v.push_back(int64_t(((i * mult) % 256) * 0x01010101u + (extra ? ((i / 256) % 2) << 32 : 0)));
    return v;
}

TEST(SortCodes, WidthsAndOrder) {
    auto a = codes_of({ints({0, 1, 2})});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bits, 2u);
    auto b = codes_of({ints({1, -1, 0})});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bits, 9u);
    EXPECT_EQ(radix_order(*b), (std::vector<uint64_t>{1, 2, 0}));
    ASSERT_EQ(codes_of({ints(wide_key(true, 1))})->bits, 33u);
    EXPECT_FALSE(codes_of({ints(wide_key(true, 1)), ints(wide_key(true, 3))}));
    std::vector<OI> k1 = wide_key(false, 5), k2 = wide_key(false, 3);
    auto both = codes_of({ints(k1), ints(k2)}, {0, 1});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->bits, 64u);
    std::vector<uint64_t> want = iota_rows(512);
    std::stable_sort(want.begin(), want.end(), [&](uint64_t x, uint64_t y) {
        return *k1[x] != *k1[y] ? *k1[x] < *k1[y] : *k2[x] > *k2[y];
    });
    EXPECT_EQ(radix_order(*both), want);
    // Constant keys carry nothing: a table of constant keys has no codes.
    EXPECT_FALSE(codes_of({ints({4, 4, 4}), strs({"k", "k", "k"})}));
    // Nulls first ascending, last descending; tied nulls keep row order.
    CellRef x = ints({3, std::nullopt, 1, std::nullopt});
    EXPECT_EQ(radix_order(*codes_of({x})), (std::vector<uint64_t>{1, 3, 2, 0}));
    EXPECT_EQ(radix_order(*codes_of({x}, {1})), (std::vector<uint64_t>{0, 2, 1, 3}));
}

TEST(SortCodes, KeysWithoutCodes) {
    std::vector<std::string_view> s = {"abc", "twelve bytes"};
    EXPECT_FALSE(codes_of({views_block(s, NO_MASK)}));
    CellRef dict = fixtures::str_block(fixtures::StrShape::DictShort, 100, false, 1).cell;
    ASSERT_TRUE(dict && dict->encoding == uint8_t(Encoding::Dict));
    EXPECT_FALSE(codes_of({dict}));
    std::vector<std::string_view> nine = {"ninebytes", "ninebytes"};
    CellRef c9 = try_constant_str_block(nine, NO_MASK);
    ASSERT_TRUE(c9 && c9->encoding == uint8_t(Encoding::Constant));
    EXPECT_FALSE(codes_of({ints({1, 2}), c9}));
    // A Table key gives none before later keys are read.
    CellRef t = cell_new_ref(Kind::Table, Encoding::Directory, 0);
    EXPECT_FALSE(encode_key_codes(t, 0));
    // Short text sorts byte-wise with a proper prefix first.
    EXPECT_EQ(radix_order(*codes_of({strs({"b", "abc", "ab"})})), (std::vector<uint64_t>{2, 1, 0}));
    // Row numbers of the radix pairs are 32-bit: 2^32 rows or more get no
    // codes (the comparison sort answers), decided before any key is read.
    CellRef three = ints({3, 1, 2});
    const SortCodeKey k3[] = {{&three, 0}};
    EXPECT_TRUE(build_sort_codes(k3, 3));
    EXPECT_FALSE(build_sort_codes(k3, uint64_t(1) << 32));
}

TEST(SortCodes, RadixDistinctCountAndCancel) {
    QueryCtx ctx;
    std::vector<uint64_t> c = {7, 5, 5};
    auto r = radix_sort_codes(c, 3, ctx);
    EXPECT_EQ(r->distinct, 2u);
    EXPECT_EQ(std::vector<uint64_t>(r->order.begin(), r->order.end()), (std::vector<uint64_t>{1, 2, 0}));
    EXPECT_EQ(radix_sort_codes({}, 0, ctx)->distinct, 0u);
    ctx.cancel();
    EXPECT_EQ(radix_sort_codes(c, 3, ctx).error(), KernelError::cancelled());
}

// The walker instances equal a decoded reference over widths and lane counts.
TEST(SortCodes, WalkersEqualTheDecodedReference) {
    for (uint32_t w : {0u, 1u, 5u, 13u, 31u, 32u, 33u, 57u, 63u, 64u}) {
        for (uint64_t n : {0u, 1u, 31u, 32u, 33u, 100u, 2047u}) {
            auto raw = random_codes(n, w, w * 1000 + n);
            auto packed = pack_bits(raw, w);
            // Delta: running value through min delta + code, sign flipped.
            int64_t running = -12345, md = -3;
            std::vector<uint64_t> got = {42};
            DeltaSortCodeState st{&running, &md, &got};
            unpack_chunks_sort_codes_delta(packed.data(), packed.size(), w, n, st);
            std::vector<uint64_t> want = {42};
            uint64_t v = uint64_t(-12345);
            for (uint64_t c : raw) v += uint64_t(md) + c, want.push_back(v ^ 0x8000000000000000ull);
            ASSERT_EQ(got, want) << "delta w=" << w << " n=" << n;
            EXPECT_EQ(uint64_t(running), v);
            if (w == 0) continue;
            // Sym8For: base + code.
            const uint64_t base = 0x6162000000000000ull;
            std::vector<uint64_t> sym;
            Sym8SortCodeEnv env{&sym, &base};
            unpack_each_sort_codes(packed.data(), packed_len(n, w), w, n, env);
            std::vector<uint64_t> ref;
            for (uint64_t c : raw) ref.push_back(base + c);
            ASSERT_EQ(sym, ref) << "sym8for w=" << w << " n=" << n;
        }
    }
    std::vector<uint64_t> out;
    const uint64_t base = 0;
    Sym8SortCodeEnv env{&out, &base};
    EXPECT_EQ(stop_text([&] { unpack_each_sort_codes(nullptr, 0, 65, 3, env); }),
              "internal error: entered unreachable code: widths are 1..=64");
    EXPECT_TRUE(out.empty());
}

// ---- column permutation ----

TEST(Permute, ScatterGeometry) {
    auto perm_of = [](uint64_t n) { return permutation_of(iota_rows(n), n); };
    CellRef big = int_sequence_vector(0, 1, 131072), small = int_sequence_vector(0, 1, 131071);
    EXPECT_TRUE(permute_scatters(big.get(), *perm_of(131072)));
    EXPECT_FALSE(permute_scatters(small.get(), *perm_of(131071)));
    CellRef bools_small = bool_constant_vector(true, 1048575);
    EXPECT_FALSE(permute_scatters(bools_small.get(), *perm_of(1048575)));
    // A partial order has no inverse and never scatters.
    auto partial = permutation_of(iota_rows(131072), 131073);
    EXPECT_TRUE(partial->inverse.empty());
    EXPECT_EQ(permute_buckets(uint64_t(1) << 25, false, {}).shift, 17u);
    EXPECT_EQ(permute_buckets(uint64_t(1) << 25, false, {}).count, 256u);
    EXPECT_EQ(permute_buckets(uint64_t(1) << 24, false, {}).shift, 16u);
    EXPECT_EQ(permute_buckets(uint64_t(1) << 24, false, PermuteHint{true, 200}).count, 1u);
    EXPECT_EQ(permute_buckets(uint64_t(1) << 24, false, PermuteHint{false, 200}).count, 256u);
}

TEST(Permute, ScatterEqualsTheGather) {
    const uint64_t n = 1048576 + 3000;
    std::vector<uint64_t> order = iota_rows(n);
    fixtures::Rng rng{99};
    for (uint64_t i = n - 1; i > 0; --i) std::swap(order[i], order[rng.below(i + 1)]);
    auto perm = permutation_of(order, n);
    std::vector<OI> iv;
    std::vector<OF> fv;
    std::vector<OB> bv;
    for (uint64_t i = 0; i < n; ++i) {
        bool null = i % 7 == 3;
        iv.push_back(null ? OI() : OI(int64_t(i * 31) - 5));
        fv.push_back(null ? OF() : OF(double(i) / 8));
        bv.push_back(null ? OB() : OB(i % 3 == 0));
    }
    for (CellRef col : {ints(iv, Kind::Date), floats(fv), bools(bv)}) {
        for (PermuteHint hint : {PermuteHint{}, PermuteHint{true, 100}}) {
            ASSERT_TRUE(permute_scatters(col.get(), *perm));
            CellRef want = take(col, order).value();
            // One thread, and four threads sharing the decode, pairs and buckets.
            for (uint64_t threads : {1u, 4u}) {
                CellRef got = permute_column(ColumnTask{col, perm, threads}, hint).value();
                EXPECT_EQ(got->kind, col->kind);
                switch (kind_from_byte(col->kind)) {
                    case Kind::Float: ASSERT_EQ(float_lanes(got), float_lanes(want)); break;
                    case Kind::Bool: ASSERT_EQ(bool_lanes(got), bool_lanes(want)); break;
                    default: ASSERT_EQ(int_lanes(got), int_lanes(want)); break;
                }
            }
        }
    }
    // Text whose blocks all hold Sym8 keys (Sym8, Sym8For and Constant blocks,
    // nulls, an empty text) scatters as keys and gives the gather's blocks;
    // one text past 8 bytes sends the column to the gather.
    std::vector<OS> sv, longv;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t block = i / 2048;
        OS v = block % 3 == 0   ? OS("same")
               : block % 3 == 1 ? OS(std::string("k") + char('a' + i % 3))
                                : OS("s" + std::to_string((i * 7919) % 100000));
        if (block % 3 != 0 && i % 11 == 5) v = OS();
        if (i == 4097) v = OS(std::string());
        sv.push_back(v);
        longv.push_back(i == n / 2 ? OS("longer than eight") : v);
    }
    // Every third block of keys recoded as Sym8For (the form native storage writes).
    std::vector<CellRef> blocks;
    const CellRef built = strs(sv);
    for (const Cell* b : built->children()) {
        if (b->enc() == Encoding::Sym8 && blocks.size() % 3 == 1) {
            std::vector<uint64_t> keys(b->lanes), scratch;
            ASSERT_TRUE(str_block_codes(b, keys.data(), scratch));
            const uint8_t* m = block_mask(b);
            blocks.push_back(sym8for_block(keys, m ? MaskIn(m, MASK_BYTES) : NO_MASK));
            ASSERT_TRUE(blocks.back());
        } else {
            blocks.push_back(CellRef::retain(const_cast<Cell*>(b)));
        }
    }
    CellRef text = directory_cell(Kind::Str, std::move(blocks), n, true);
    std::set<Encoding> forms;
    for (const Cell* b : text->children()) forms.insert(b->enc());
    EXPECT_TRUE(forms.count(Encoding::Constant) && forms.count(Encoding::Sym8For) && forms.count(Encoding::Sym8));
    EXPECT_FALSE(permute_scatters(strs(longv).get(), *perm));
    ASSERT_TRUE(permute_scatters(text.get(), *perm));
    const CellRef want = take(text, order).value();
    const std::vector<OS> want_s = strings_of(want.get());
    for (PermuteHint hint : {PermuteHint{}, PermuteHint{true, 100}}) {
        for (uint64_t threads : {1u, 4u}) {
            CellRef got = permute_column(ColumnTask{text, perm, threads}, hint).value();
            ASSERT_EQ(strings_of(got.get()), want_s) << threads << " threads";
            ASSERT_EQ(got->enc(), want->enc());
            ASSERT_EQ(got->children().size(), want->children().size());
            for (size_t b = 0; b < got->children().size(); ++b) {
                const Cell* x = got->children()[b];
                const Cell* y = want->children()[b];
                ASSERT_EQ(x->enc(), y->enc()) << b;
                ASSERT_EQ(x->lanes, y->lanes) << b;
                ASSERT_EQ(x->has(attrs::HAS_NULLS), y->has(attrs::HAS_NULLS)) << b;
                ASSERT_EQ(x->payload_len, y->payload_len) << b;
                ASSERT_EQ(std::memcmp(x->payload, y->payload, x->payload_len), 0) << b;
            }
        }
    }
}

}  // namespace
}  // namespace dravik

// ---- the table sort ----

namespace dravik {
namespace {

using namespace test_util;
using fixtures::Expected;

Expected decoded(const CellRef& c) {
    Expected e;
    e.kind = kind_from_byte(c->kind);
    switch (e.kind) {
        case Kind::Float: { auto l = vector_into_float(c.get()); e.floats = l.values; e.validity = l.validity; break; }
        case Kind::Bool: { auto l = vector_into_bool(c.get()); e.bools = l.values; e.validity = l.validity; break; }
        case Kind::Str: { auto l = vector_into_str(c.get()); e.strs = l.values; e.validity = l.validity; break; }
        default: { auto l = vector_into_int(c.get()); e.ints = l.values; e.validity = l.validity; break; }
    }
    return e;
}

// The stable reference order of a table by (column, descending) keys.
std::vector<uint64_t> reference_order(const std::vector<CellRef>& cols, const std::vector<std::pair<size_t, bool>>& keys) {
    std::vector<Expected> dec;
    for (const auto& c : cols) dec.push_back(decoded(c));
    std::vector<uint64_t> rows = iota_rows(cols[0]->lanes);
    std::stable_sort(rows.begin(), rows.end(), [&](uint64_t a, uint64_t b) {
        for (auto [k, desc] : keys) {
            int c = ref_cmp(dec[k], a, b);
            if (desc) c = -c;
            if (c) return c < 0;
        }
        return false;
    });
    return rows;
}

struct SortCase {
    const char* name;
    std::function<CellRef(uint64_t)> key;  // the key column of n rows
    uint64_t rows;
    bool desc;
    const char* route;  // at 8 workers
};

// A second key and a row-number payload column ride along every case.
TEST(TableSort, EveryRouteGivesTheReferenceOrder) {
    auto rnd = [](uint64_t i) { return (i * 2654435761u) % 1000; };
    std::vector<SortCase> cases = {
        {"int_radix", [&](uint64_t n) { std::vector<OI> v; for (uint64_t i = 0; i < n; ++i) v.push_back(i % 11 == 3 ? OI() : OI(int64_t(rnd(i)) - 500)); return ints(v); }, 5000, false, "radix"},
        {"float_radix", [&](uint64_t n) { std::vector<OF> v; for (uint64_t i = 0; i < n; ++i) v.push_back(i % 13 == 1 ? OF() : i % 17 == 2 ? OF(std::nan("")) : OF(double(rnd(i)) / 7 - 60)); return floats(v); }, 5000, true, "radix"},
        {"bool_radix", [&](uint64_t n) { std::vector<OB> v; for (uint64_t i = 0; i < n; ++i) v.push_back(i % 5 == 0 ? OB() : OB(rnd(i) % 2)); return bools(v); }, 5000, false, "radix"},
        {"short_str_radix", [&](uint64_t n) { std::vector<OS> v; for (uint64_t i = 0; i < n; ++i) v.push_back(i % 9 == 4 ? OS() : OS("k" + std::to_string(rnd(i)))); return strs(v); }, 5000, true, "radix"},
        {"str12_serial", [&](uint64_t n) { std::vector<OS> v; for (uint64_t i = 0; i < n; ++i) v.push_back(i % 9 == 4 ? OS() : OS("twelve-b" + std::to_string(1000 + rnd(i)))); return strs(v); }, 5000, false, "serial"},
        {"str12_parallel", [&](uint64_t n) { std::vector<OS> v; for (uint64_t i = 0; i < n; ++i) v.push_back(OS("twelve-b" + std::to_string(1000 + rnd(i)))); return strs(v); }, 262144, true, "parallel"},
        {"already_sorted", [&](uint64_t n) { std::vector<OI> v; for (uint64_t i = 0; i < n; ++i) v.push_back(int64_t(i / 3)); return ints(v); }, 5000, false, "sorted"},
        // From 262,144 rows codes, radix passes, inverse and scatters run in row ranges on threads.
        {"int_radix_threads", [&](uint64_t n) { std::vector<OI> v; for (uint64_t i = 0; i < n; ++i) v.push_back(i % 11 == 3 ? OI() : OI(int64_t((i * 2654435761u) % 100003) - 50000)); return ints(v); }, 300000, true, "radix"},
        {"float_radix_threads", [&](uint64_t n) { std::vector<OF> v; for (uint64_t i = 0; i < n; ++i) v.push_back(i % 13 == 1 ? OF() : OF(double(rnd(i) % 100) / 4)); return floats(v); }, 300000, false, "radix"},
        {"str20_parallel", [&](uint64_t n) { std::vector<OS> v; for (uint64_t i = 0; i < n; ++i) v.push_back(i % 7 == 2 ? OS() : OS("twenty-byte-key-" + std::to_string(1000 + rnd(i)))); return strs(v); }, 262144, false, "parallel"},
    };
    for (const SortCase& c : cases) {
        CellRef key = c.key(c.rows);
        std::vector<OI> second, payload;
        for (uint64_t i = 0; i < c.rows; ++i) second.push_back(int64_t(i % 3)), payload.push_back(int64_t(i));
        std::vector<CellRef> cols = {key, ints(payload)};
        std::vector<std::pair<size_t, bool>> ref_keys = {{0, c.desc}};
        std::vector<SortKey> keys = {{"k", c.desc}};
        if (std::string(c.route) != "sorted") {
            cols.push_back(ints(second));
            keys.push_back({"s", true});
            ref_keys.push_back({2, true});
        }
        std::vector<std::string> names = {"k", "row", "s"};
        names.resize(cols.size());
        std::vector<OI> want;
        for (uint64_t r : reference_order(cols, ref_keys)) want.push_back(int64_t(r));
        std::vector<OI> first;
        for (uint64_t workers : {8u, 1u}) {
            WorkersGuard g(workers);
            QueryCtx ctx;
            SortTrace tr;
            auto out = sort_table(cols, names, keys, ctx, 0, 1, nullptr, false, 0, &tr);
            ASSERT_TRUE(out) << c.name;
            if (workers == 8) EXPECT_EQ(tr.route, c.route) << c.name;
            EXPECT_EQ(int_lanes(out->columns[1]), want) << c.name << " at " << workers << " workers";
            // The key column moved with its rows.
            std::vector<uint64_t> idx;
            for (const OI& r : want) idx.push_back(uint64_t(*r));
            Expected got_key = decoded(out->columns[0]), want_key = decoded(take(cols[0], idx).value());
            EXPECT_EQ(got_key.validity, want_key.validity) << c.name;
            EXPECT_EQ(got_key.strs, want_key.strs) << c.name;
            EXPECT_EQ(got_key.ints, want_key.ints) << c.name;
            EXPECT_EQ(ctx.progress().rows_out, c.rows);
            EXPECT_EQ(ctx.progress().blocks_done, cols.size());
        }
    }
}

// Float keys follow the total order on the already-sorted route too: -0.0
// before +0.0 within a block and across a block bound, NaNs by sign. Each
// column sorts through every route that admits one ascending key (proven,
// radix, limited) and through a second key, at 1 and 8 workers.
TEST(TableSort, FloatZerosAndNaNsKeepTheTotalOrderOnEveryRoute) {
    const double nan = std::nan(""), neg_nan = -std::nan("");
    auto block = [](std::vector<double> v) { return plain_float_block(v, NO_MASK); };
    auto constant = [](double v, uint64_t n) {
        return try_constant_float_block(std::vector<double>(n, v), NO_MASK);
    };
    struct ZeroCase {
        const char* name;
        CellRef key;
        bool proven;  // the zone maps may prove it ascending
    };
    const std::vector<ZeroCase> cases = {
        {"zero_then_negative_zero", block({0.0, -0.0, 1.0}), false},
        {"zeros_in_order", block({-1.0, -0.0, 0.0, 1.0}), true},
        {"bound_zero_then_negative_zero", dir(Kind::Float, {block({-1.0, 0.0}), block({-0.0, 2.0})}), false},
        {"constant_bound", dir(Kind::Float, {constant(0.0, 2048), constant(-0.0, 5), block({1.0})}), false},
        {"bound_in_order", dir(Kind::Float, {block({-1.0, -0.0}), block({0.0, 2.0})}), false},
        {"bound_equal_values", dir(Kind::Float, {block({-1.0, 3.5}), block({3.5, 4.0})}), true},
        {"nans", block({nan, -0.0, 0.0, neg_nan, 1.0}), false},
        {"nan_bound", dir(Kind::Float, {block({1.0, 2.0}), block({neg_nan, 3.0})}), false},
        {"constant_nan_bound", dir(Kind::Float, {constant(nan, 3), block({1.0})}), false},
    };
    for (const ZeroCase& c : cases) {
        const uint64_t n = c.key->lanes;
        std::vector<OI> rowids, second;
        for (uint64_t i = 0; i < n; ++i) rowids.push_back(int64_t(i)), second.push_back(int64_t(n - i));
        const std::vector<CellRef> cols = {c.key, ints(rowids), ints(second)};
        std::vector<OI> want;
        for (uint64_t r : reference_order(cols, {{0, false}})) want.push_back(int64_t(r));
        EXPECT_EQ(sorted_by_zonemaps(c.key), c.proven) << c.name;
        for (uint64_t workers : {1u, 8u}) {
            WorkersGuard g(workers);
            const std::string at = std::string(c.name) + " at " + std::to_string(workers);
            QueryCtx ctx;
            SortTrace tr;
            auto out = sort_table(cols, {"k", "row", "s"}, std::vector<SortKey>{{"k", false}}, ctx, 0, 1, nullptr,
                                  false, 0, &tr);
            ASSERT_TRUE(out) << at;
            EXPECT_EQ(tr.route, c.proven ? "sorted" : "radix") << at;
            EXPECT_EQ(int_lanes(out->columns[1]), want) << at;
            for (uint64_t limit : {uint64_t(1), uint64_t(2)}) {
                auto top = sort_table(cols, {"k", "row", "s"}, std::vector<SortKey>{{"k", false}}, ctx, 0, 1,
                                      nullptr, true, limit, &tr);
                EXPECT_EQ(tr.route, "limited") << at;
                const std::vector<OI> head(want.begin(), want.begin() + limit);
                EXPECT_EQ(int_lanes(top->columns[1]), head) << at << " limit " << limit;
            }
            // Every key value distinct on the second key: a comparison sort.
            auto two = sort_table(cols, {"k", "row", "s"}, std::vector<SortKey>{{"k", false}, {"s", true}}, ctx, 0,
                                  1, nullptr, false, 0);
            EXPECT_EQ(int_lanes(two->columns[1]), want) << at << " two keys";
        }
    }
}

// Keys past one 64-bit code sort over packed words (texts past 16 bytes
// compare their bytes on ties): Int + Float with nulls, -0.0/+0.0, NaNs and
// infinities, text + Int with long shared prefixes, embedded zero bytes and
// nulls, three keys, and short texts most rows share, each in both
// directions, at one worker and eight, against the stable reference.
TEST(TableSort, KeysPastOneCodeGiveTheReferenceOrder) {
    const uint64_t n = 1000000;
    auto h = [](uint64_t i) { return (i * 2654435761u) % 1000003; };
    const double specials[] = {std::nan(""), -std::nan(""), -0.0, 0.0, INFINITY, -INFINITY, 1.5, -2.25};
    std::vector<OI> iv, payload;
    std::vector<OF> fv;
    std::vector<OS> sv, tv;
    for (uint64_t i = 0; i < n; ++i) {
        iv.push_back(i % 29 == 3 ? OI() : OI(int64_t(h(i) % 100000) - 50000));
        const uint64_t r = h(i * 3 + 1);
        fv.push_back(i % 31 == 5 ? OF() : r % 4 == 0 ? OF(specials[r % 8]) : OF(double(r) / 7.0 - 70000));
        const uint64_t t = h(i * 5 + 2) % 600;
        if (i % 37 == 1) sv.push_back(OS());
        else if (t % 4 == 0) sv.push_back("shared-prefix-16" + std::to_string(t));  // longer than 16 bytes
        else if (t % 4 == 1) sv.push_back(std::string("shared-prefix-16"));       // exactly 16
        else if (t % 4 == 2) sv.push_back(std::string("z\0", 2) + std::string(t % 3, '\0'));
        else sv.push_back("k" + std::to_string(t));
        payload.push_back(int64_t(i));
        // Short texts, most rows one value (a bucket past a worker's share).
        if (i % 41 == 7) tv.push_back(OS());
        else if (t % 10 < 7) tv.push_back(std::string("most-rows"));
        else if (t % 10 == 7) tv.push_back(std::string("m\0", 2) + std::to_string(t));
        else tv.push_back(t % 10 == 8 ? std::string() : "k" + std::to_string(t));
    }
    std::vector<CellRef> cols = {ints(iv), floats(fv), strs(sv), ints(payload), strs(tv)};
    std::vector<std::string> names = {"i", "f", "s", "row", "t"};
    struct Case {
        std::vector<std::pair<size_t, bool>> keys;
        bool text_ties;
    };
    std::vector<Case> cases = {
        {{{0, false}, {1, false}}, false},
        {{{0, true}, {1, true}}, false},
        {{{2, false}, {0, false}}, true},
        {{{2, true}, {0, true}}, true},
        {{{1, true}, {2, false}, {0, true}}, true},
        {{{4, false}, {0, true}, {1, false}}, false},
    };
    for (const Case& c : cases) {
        std::vector<SortKey> keys;
        std::vector<SortCodeKey> ck;
        std::string label;
        for (auto [k, desc] : c.keys) {
            keys.push_back({names[k], desc});
            ck.push_back({&cols[k], uint8_t(desc)});
            label += names[k] + (desc ? " desc " : " ");
        }
        // The keys take the packed words, not one code.
        WideKeys wide;
        EXPECT_FALSE(build_sort_codes(ck, n, 8, &wide)) << label;
        EXPECT_GT(wide.words, 0u) << label;
        EXPECT_EQ(!wide.ties.empty(), c.text_ties) << label;
        std::vector<OI> want, want_i;
        std::vector<std::optional<uint64_t>> want_f;
        std::vector<OS> want_s;
        for (uint64_t r : reference_order(cols, c.keys)) {
            want.push_back(int64_t(r));
            want_i.push_back(iv[r]);
            want_f.push_back(fv[r] ? std::optional(std::bit_cast<uint64_t>(*fv[r])) : std::nullopt);
            want_s.push_back(sv[r]);
        }
        for (uint64_t workers : {1u, 8u}) {
            WorkersGuard g(workers);
            QueryCtx ctx;
            SortTrace tr;
            auto out = sort_table(cols, names, keys, ctx, 0, 1, nullptr, false, 0, &tr);
            ASSERT_TRUE(out) << label;
            EXPECT_EQ(tr.route, workers == 1 ? "serial" : "parallel") << label;
            EXPECT_EQ(int_lanes(out->columns[3]), want) << label << "at " << workers << " workers";
            // Every carried column follows the order.
            std::vector<std::optional<uint64_t>> got_f;
            for (const OF& x : float_lanes(out->columns[1]))
                got_f.push_back(x ? std::optional(std::bit_cast<uint64_t>(*x)) : std::nullopt);
            EXPECT_EQ(int_lanes(out->columns[0]), want_i) << label << "at " << workers << " workers";
            EXPECT_EQ(got_f, want_f) << label << "at " << workers << " workers";
            EXPECT_EQ(strings_of(out->columns[2].get()), want_s) << label << "at " << workers << " workers";
        }
    }
}

// A text key of every block form (and Directories mixing them, nulls where
// allowed) ahead of an Int key, in both directions, at one worker and
// eight: the text's prefix words and lengths order the rows as the decoded
// texts do, ties kept in row order.
TEST(TableSort, TextKeysOfEveryBlockFormGiveTheReferenceOrder) {
    std::vector<fixtures::RoundTripCase> cases = fixtures::roundtrip_cases();
    {
        // Prefixes of every length up to 21 of one descending text, in random
        // order: a byte read past a text's end would reorder them.
        const std::string base = "zyxwvutsrqponmlkjihgf";
        fixtures::RoundTripCase c{"prefixes", {}, {}};
        c.expected.kind = Kind::Str;
        std::vector<OS> v;
        for (uint64_t i = 0; i < 6000; ++i) {
            const uint64_t h = (i * 2654435761u) % 1000003;
            if (h % 23 == 0) {
                v.push_back(OS());
                c.expected.strs.push_back({});
                c.expected.validity.push_back(0);
                continue;
            }
            v.push_back(base.substr(0, h % 22));
            c.expected.strs.push_back(*v.back());
            c.expected.validity.push_back(1);
        }
        c.column = strs(v);
        cases.push_back(std::move(c));
    }
    for (const auto& c : cases) {
        if (c.expected.kind != Kind::Str) continue;
        const uint64_t n = c.expected.size();
        if (n == 0) continue;
        std::vector<OI> coarse, row;
        for (uint64_t i = 0; i < n; ++i) coarse.push_back(int64_t((i * 7) % 3)), row.push_back(int64_t(i));
        std::vector<CellRef> cols = {c.column, ints(coarse), ints(row)};
        std::vector<std::string> names = {"s", "c", "row"};
        for (bool desc : {false, true}) {
            std::vector<uint64_t> order = iota_rows(n);
            std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
                const int t = desc ? ref_cmp(c.expected, b, a) : ref_cmp(c.expected, a, b);
                if (t) return t < 0;
                return *coarse[a] > *coarse[b];
            });
            std::vector<OI> want;
            for (uint64_t r : order) want.push_back(int64_t(r));
            for (uint64_t workers : {1u, 8u}) {
                WorkersGuard g(workers);
                QueryCtx ctx;
                const std::vector<SortKey> keys = {{"s", desc}, {"c", true}};
                auto out = sort_table(cols, names, keys, ctx, 0, 1, nullptr, false, 0);
                ASSERT_TRUE(out) << c.name;
                EXPECT_EQ(int_lanes(out->columns[2]), want) << c.name << (desc ? " descending" : "") << " at "
                                                            << workers << " workers";
            }
        }
    }
}

TEST(TableSort, ThreadsSharesAndShortRoutes) {
    WorkersGuard g(8);
    auto views_key = [](uint64_t n) {
        std::vector<OS> v;
        // Past 16 bytes, so equal prefixes compare their texts and the runs merge.
        for (uint64_t i = 0; i < n; ++i) v.push_back("long-key-past-16-" + std::to_string((i * 7919) % 100003));
        return strs(v);
    };
    for (uint64_t n : {262143u, 262144u}) {
        QueryCtx ctx;
        SortTrace tr;
        auto out = sort_table({views_key(n)}, {"k"}, std::vector<SortKey>{{"k", false}}, ctx, 0, 1, nullptr, false, 0, &tr);
        ASSERT_TRUE(out);
        if (n == 262143) {
            EXPECT_EQ(tr.route, "serial");
        } else {
            EXPECT_EQ(tr.route, "parallel");
            EXPECT_EQ(tr.shares, 8u);
            EXPECT_EQ(split_balanced(n, 8), std::vector<uint64_t>(8, 32768));
            EXPECT_EQ(tr.merge_rounds, 3u);
        }
    }
    // Two columns of ten rows permute on two threads.
    {
        QueryCtx ctx;
        SortTrace tr;
        auto out = sort_table({ints({5, 3, 9, 1, 7, 2, 8, 6, 4, 0}), ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})}, {"a", "b"},
                              std::vector<SortKey>{{"a", false}}, ctx, 0, 1, nullptr, false, 0, &tr);
        EXPECT_EQ(tr.permute_threads, 2u);
        EXPECT_EQ(int_lanes(out->columns[1]), (std::vector<OI>{9, 3, 5, 1, 8, 0, 7, 4, 6, 2}));
    }
    // A zone-map-proven ascending key returns the very same cells; descending sorts.
    {
        CellRef a = int_sequence_vector(0, 2, 5000), b = ints({1, 2});
        std::vector<int64_t> vals(3000);
        std::iota(vals.begin(), vals.end(), 0);
        QueryCtx ctx;
        SortTrace tr;
        auto out = sort_table({a}, {"a"}, std::vector<SortKey>{{"a", false}}, ctx, 0, 1, nullptr, false, 0, &tr);
        EXPECT_EQ(tr.route, "sorted");
        EXPECT_EQ(out->columns[0].get(), a.get());
        out = sort_table({a}, {"a"}, std::vector<SortKey>{{"a", true}}, ctx, 0, 1, nullptr, false, 0, &tr);
        EXPECT_NE(tr.route, "sorted");
        EXPECT_EQ(int_lanes(out->columns[0])[0], OI(9998));
    }
    // No columns; rows and no keys keep their order.
    {
        QueryCtx ctx;
        auto out = sort_table({}, {}, {}, ctx, 0, 1, nullptr, false, 0);
        EXPECT_TRUE(out && out->columns.empty());
        out = sort_table({ints({3, 1, 2})}, {"a"}, {}, ctx, 0, 1, nullptr, false, 0);
        EXPECT_EQ(int_lanes(out->columns[0]), (std::vector<OI>{3, 1, 2}));
    }
}

TEST(TableSort, LimitsErrorsAndCancel) {
    QueryCtx ctx;
    std::vector<SortKey> keys = {{"k", false}};
    CellRef k = ints({4, 1, 3, 1, 2});
    CellRef row = ints({0, 1, 2, 3, 4});
    auto zero = sort_table({k, row}, {"k", "row"}, keys, ctx, 0, 1, nullptr, true, 0);
    EXPECT_EQ(zero->columns[0]->lanes, 0u);
    EXPECT_EQ(zero->columns[1]->kind, uint8_t(Kind::Int));
    SortTrace tr;
    auto one = sort_table({k, row}, {"k", "row"}, keys, ctx, 0, 1, nullptr, true, 1, &tr);
    EXPECT_EQ(tr.route, "limited");
    EXPECT_EQ(int_lanes(one->columns[1]), (std::vector<OI>{1}));  // ties go to the lower row
    auto three = sort_table({k, row}, {"k", "row"}, keys, ctx, 0, 1, nullptr, true, 3);
    EXPECT_EQ(int_lanes(three->columns[1]), (std::vector<OI>{1, 3, 4}));
    auto all = sort_table({k, row}, {"k", "row"}, keys, ctx, 0, 1, nullptr, true, 9);
    EXPECT_EQ(int_lanes(all->columns[1]), (std::vector<OI>{1, 3, 4, 2, 0}));
    // The slice of a sort: sort(...).slice(300, 10).
    std::vector<OI> big, pay;
    for (int64_t i = 0; i < 1000; ++i) big.push_back((i * 37) % 500), pay.push_back(i);
    std::vector<CellRef> cols = {ints(big), ints(pay)};
    auto sliced = sort_then_slice(cols, {"k", "row"}, keys, SortSlice{300, 10}, ctx, 0, 1);
    std::vector<uint64_t> ref = reference_order(cols, {{0, false}});
    std::vector<OI> want;
    for (uint64_t i = 300; i < 310; ++i) want.push_back(int64_t(ref[i]));
    EXPECT_EQ(int_lanes(sliced->at(1)), want);
    auto past = sort_then_slice(cols, {"k", "row"}, keys, SortSlice{5000, UINT64_MAX}, ctx, 0, 1);
    EXPECT_EQ(past->at(0)->lanes, 0u);
    // A key that names no column, and a cancelled query.
    EXPECT_EQ(sort_table({k}, {"k"}, std::vector<SortKey>{{"nope", false}}, ctx, 0, 1, nullptr, false, 0).error(),
              EngineError::type());
    WorkersGuard g(8);
    std::vector<OS> s;
    for (int i = 0; i < 300000; ++i) s.push_back("long-key-" + std::to_string(i % 977));
    ctx.cancel();
    auto c = sort_table({strs(s)}, {"k"}, keys, ctx, 0, 1, nullptr, false, 0);
    EXPECT_EQ(c.error(), EngineError::cancelled());
    EXPECT_EQ(c.error().display(), "query cancelled");
}

// A receiver gets the rows block by block, aligned across columns.
TEST(TableSort, ReceiverGetsAlignedBlocks) {
    std::vector<OI> a;
    for (int64_t i = 0; i < 5000; ++i) a.push_back(i);
    CellRef sorted = ints(a);
    // The second column has its own, uneven block layout.
    std::vector<CellRef> blocks;
    for (uint64_t at = 0; at < 5000; at += 700) {
        std::vector<OI> part(a.begin() + at, a.begin() + std::min<uint64_t>(5000, at + 700));
        blocks.push_back(ints(part));
    }
    CellRef uneven = dir(Kind::Int, std::move(blocks));
    ColumnCollector collector(2);
    QueryCtx ctx;
    SortTrace tr;
    auto out = sort_table({sorted, uneven}, {"a", "b"}, std::vector<SortKey>{{"a", false}}, ctx, 0, 1, &collector,
                          false, 0, &tr);
    ASSERT_TRUE(out);
    EXPECT_EQ(tr.route, "sorted");
    EXPECT_TRUE(out->columns.empty());
    for (size_t i = 0; i < collector.lists[0].size(); ++i)
        EXPECT_EQ(collector.lists[0][i]->lanes, collector.lists[1][i]->lanes);
    auto cols = collector.into_columns({Kind::Int, Kind::Int});
    EXPECT_EQ(int_lanes(cols[1]), a);
    EXPECT_EQ(ctx.progress().rows_out, 5000u);
    // A chunk of zero lanes changes nothing.
    ColumnCollector c2(1);
    CellRef empty = cell_new_ref(Kind::Int, Encoding::Plain, 0);
    EXPECT_TRUE(c2.accept_chunk(std::span(&empty, 1)));
    EXPECT_TRUE(c2.lists[0].empty());
    EXPECT_EQ(c2.into_columns({Kind::Int})[0]->lanes, 0u);
}

}  // namespace
}  // namespace dravik
