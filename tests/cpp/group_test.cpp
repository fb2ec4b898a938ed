// The serial group-by and the group-by entry over collected tables, the
// row-table accumulation over blocks (against the entry on the same input),
// and the group walker instances against decode-then-consume at every width.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>

#include "bitpack/bitpack.h"
#include "encode/encode.h"
#include "exec/group.h"
#include "exec/spill.h"
#include "exec/keys.h"
#include "exec/mapops.h"
#include "group_specs.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::group_specs;
using namespace dravik::test_util;

TEST(SerialGroupBy, GroupsInOrderOfFirstAppearance) {
    QueryCtx ctx;
    std::vector<CellRef> cols = {strs({"b", "a", "b", "c"}), ints({1, 2, 3, 4})};
    std::vector<GroupKey> keys = {{"k", col_prog(0)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 1, Kind::Int), agg(AggFn::First, 1, Kind::Int)};
    // The output has the key columns first and then one column per aggregate, in the order of the
    // specs.
    auto out = group_table(cols, keys, aggs, ctx, 0, 1);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 3u);
    // "b" comes before "a" because it is seen first, so the output is not sorted. Its rows 0 and 2
    // give the sum 1 + 3 = 4 and the first value 1.
    EXPECT_EQ(strings_of((*out)[0].get()), (std::vector<OS>{"b", "a", "c"}));
    EXPECT_EQ(int_lanes((*out)[1]), (std::vector<OI>{4, 2, 4}));
    EXPECT_EQ(int_lanes((*out)[2]), (std::vector<OI>{1, 2, 4}));
    // This counter stands at the 4 input rows and not at the 3 groups produced.
    EXPECT_EQ(ctx.rows_out.load(), 4u);
    EXPECT_EQ(ctx.blocks_done.load(), 1u);

    // Nulls are one group; an empty input gives empty columns of the right kinds.
    auto nulls = group_table({ints({std::nullopt, 1, std::nullopt}), ints({1, 2, 3})}, keys,
                             std::vector<AggSpec>{agg(AggFn::Count, 1, Kind::Int)}, ctx, 0, 1);
    ASSERT_TRUE(nulls);
    // The null key takes its place by first appearance like any other key, so it leads here with
    // both of its rows.
    EXPECT_EQ(int_lanes((*nulls)[0]), (std::vector<OI>{std::nullopt, 1}));
    EXPECT_EQ(int_lanes((*nulls)[1]), (std::vector<OI>{2, 1}));
    // The cells have kinds but no lanes. The Date key keeps its kind, and Mean gives Float
    // although no value was ever folded.
    auto empty = group_table({cell_new_ref(Kind::Date, Encoding::Plain, 0), cell_new_ref(Kind::Float, Encoding::Plain, 0)},
                             keys, std::vector<AggSpec>{agg(AggFn::Mean, 1, Kind::Float)}, ctx, 0, 1);
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)[0]->lanes, 0u);
    EXPECT_EQ((*empty)[0]->kind_enum(), Kind::Date);
    EXPECT_EQ((*empty)[1]->kind_enum(), Kind::Float);
}

TEST(SerialGroupBy, BudgetWordBoundsTheGroups) {
    // 100,000 bytes at 72 bytes a group (one key, one aggregate): 1,388 groups
    // in memory; 1,389 spill into 32 partitions, and partitions holding more
    // than 1,388 keys are split again.
    for (auto [groups, ok] : {std::pair{1388, true}, std::pair{1389, true}, std::pair{100000, true}}) {
        QueryCtx ctx;
        ctx.memory_budget = 100000;
        std::vector<OI> k;
        // Every row has its own key, so the row count is the group count, and a group lost or
        // doubled while spilling would change the lane count.
        for (int i = 0; i < groups; ++i) k.push_back(i);
        auto out = group_table({ints(k)}, std::vector<GroupKey>{{"k", col_prog(0)}},
                               std::vector<AggSpec>{agg(AggFn::Count, 0, Kind::Int)}, ctx, 0, 1);
        if (ok) {
            ASSERT_TRUE(out);
            // Only the number of groups is checked, as this test makes no claim about the order in
            // which spilled groups come back.
            EXPECT_EQ((*out)[0]->lanes, uint64_t(groups));
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), EngineError::memory());
        }
    }
}

TEST(SerialGroupBy, TinyBudgetStillAllowsOneGroup) {
    QueryCtx ctx;
    // Ten bytes are less than one group needs, yet a cap of zero groups could never make progress,
    // so one group must still be held.
    ctx.memory_budget = 10;
    auto one = group_table({ints({5, 5, 5})}, std::vector<GroupKey>{{"k", col_prog(0)}},
                           std::vector<AggSpec>{agg(AggFn::Median, 0, Kind::Float)}, ctx, 0, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(float_lanes((*one)[1]), (std::vector<OF>{5.0}));
    // Two groups pass the cap: the spilling driver holds one group per hash
    // partition, so keys in two partitions succeed, and two keys of one split
    // that partition again.
    std::vector<int64_t> same, apart;
    // The partition function is asked directly, so the test needs no fixed keys that would stop
    // fitting if the hash changed.
    const uint64_t p5 = group_spill_partition(std::vector<KeyVal>{KeyVal(int64_t(5))});
    // Tries keys from 6 upwards until there is at least one that shares key 5's partition and one
    // that does not. Either list may end up longer, but only its first entry is used.
    for (int64_t k = 6; same.empty() || apart.empty(); ++k)
        (group_spill_partition(std::vector<KeyVal>{KeyVal(k)}) == p5 ? same : apart).push_back(k);
    // Keys in different partitions: each partition holds one group, which is just what the cap
    // allows, so one round of spilling is enough.
    auto two = group_table({ints({5, apart[0]})}, std::vector<GroupKey>{{"k", col_prog(0)}},
                           std::vector<AggSpec>{agg(AggFn::Median, 0, Kind::Float)}, ctx, 0, 1);
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[0]->lanes, 2u);
    // Both keys fall into one partition, which is then over its cap of one group. The query
    // succeeds only if the next split tells the two keys apart.
    auto crowded = group_table({ints({5, same[0]})}, std::vector<GroupKey>{{"k", col_prog(0)}},
                               std::vector<AggSpec>{agg(AggFn::Median, 0, Kind::Float)}, ctx, 0, 1);
    ASSERT_TRUE(crowded) << crowded.error().display();
    EXPECT_EQ(int_lanes((*crowded)[0]).size(), 2u);
}

TEST(SerialGroupBy, CancelAndKeylessGroups) {
    QueryCtx ctx;
    // Cancelled before the call, so even a single row must not produce a result.
    ctx.cancel();
    auto c = group_table({ints({1})}, std::vector<GroupKey>{{"k", col_prog(0)}},
                         std::vector<AggSpec>{agg(AggFn::Count, 0, Kind::Int)}, ctx, 0, 1);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), EngineError::cancelled());

    // A new context, since the cancel stays set on the first one and would end these calls too.
    QueryCtx fresh;
    auto one = group_table({ints({1, 2, 3})}, std::vector<GroupKey>{}, std::vector<AggSpec>{agg(AggFn::Sum, 0, Kind::Int)},
                           fresh, 0, 1);
    ASSERT_TRUE(one);
    // With no keys all rows form one group and the output has no key column, so the sum 1 + 2 + 3
    // = 6 is column 0.
    EXPECT_EQ(int_lanes((*one)[0]), (std::vector<OI>{6}));
    auto none = group_table({cell_new_ref(Kind::Int, Encoding::Plain, 0)}, std::vector<GroupKey>{},
                            std::vector<AggSpec>{agg(AggFn::Sum, 0, Kind::Int)}, fresh, 0, 1);
    ASSERT_TRUE(none);
    // Groups arise only from rows. Without any, a keyless grouping gives zero lanes and not a
    // single row holding a null sum.
    EXPECT_EQ((*none)[0]->lanes, 0u);
}

// The row-table accumulation over blocks and the serial entry agree on
// random data of every key kind (rows compared as key -> values maps).
TEST(RowTableAccumulation, AgreesWithTheSerialDriver) {
    // The fixed seed gives the same data on every run, so a failing lane number can be looked up
    // again.
    std::mt19937_64 rng(11);
    const int n = 7000;
    std::vector<OI> ik, iv;
    std::vector<OS> sk;
    std::vector<OF> fv;
    for (int i = 0; i < n; ++i) {
        ik.push_back(rng() % 9 == 0 ? OI() : OI(int64_t(rng() % 50)));
        // Short keys have at most three bytes and long ones at least eighteen, so the text covers
        // values that fit an eight-byte word and values that cannot. Nulls turn up in both key
        // columns independently, giving groups with either key null or both.
        sk.push_back(rng() % 11 == 0 ? OS() : OS(rng() % 2 ? "s" + std::to_string(rng() % 30) : "a long key value " + std::to_string(rng() % 30)));
        iv.push_back(rng() % 5 == 0 ? OI() : OI(int64_t(rng() % 1000) + 1000));
        // Quarters are exact in binary floating point, so the inputs themselves add no rounding to
        // Median and Var.
        fv.push_back(rng() % 7 == 0 ? OF() : OF(double(rng() % 100) / 4));
    }
    std::vector<CellRef> cols = {ints(ik), strs(sk), ints(iv), floats(fv)};
    std::vector<GroupKey> keys = {{"i", col_prog(0)}, {"s", col_prog(1)}};
    // Three of the aggregates read column 1, which is also a key, so a column must be usable in
    // both roles at once.
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 2, Kind::Int), agg(AggFn::Count, 1, Kind::Int),
                                 agg(AggFn::Max, 1, Kind::Str), agg(AggFn::First, 2, Kind::Int),
                                 agg(AggFn::Median, 3, Kind::Float), agg(AggFn::Var, 3, Kind::Float),
                                 agg(AggFn::NUnique, 2, Kind::Int), agg(AggFn::Last, 1, Kind::Str)};
    // One kind per aggregate, in the same order as the list above and matching the column that
    // aggregate reads. The row layout is built from these, so changing an aggregate means changing
    // its entry here too.
    std::vector<Kind> inputs = {Kind::Int, Kind::Str, Kind::Str, Kind::Int, Kind::Float, Kind::Float, Kind::Int, Kind::Str};
    QueryCtx ctx;
    auto serial = group_table(cols, keys, aggs, ctx, 0, 1);
    ASSERT_TRUE(serial);
    auto layout = row_layout_for_keys(std::vector<Kind>{Kind::Int, Kind::Str}, aggs, inputs);
    ASSERT_TRUE(layout);
    // The accumulation takes its input as blocks, so the whole columns are cut into aligned ones.
    // Groups must then carry over from block to block, and First and Last must follow the order of
    // the rows.
    ChunkedTable chunked = align_column_blocks(cols);
    QueryCtx ctx2;
    auto table = rowtable_accumulate_blocks(chunked, keys, aggs, *layout, ctx2, nullptr);
    ASSERT_TRUE(table);
    std::vector<CellRef> rt;
    rowtable_emit_key_columns(rt, *table);
    // Key columns first, then the aggregates, to match the column order of the serial result.
    for (CellRef& c : rowtable_emit_agg_columns(*table, aggs)) rt.push_back(std::move(c));
    ASSERT_EQ(rt.size(), serial->size());
    // Both list groups in order of first appearance, so the columns agree lane by lane.
    for (size_t c = 0; c < rt.size(); ++c) {
        const Kind k = rt[c]->kind_enum();
        if (k == Kind::Str) EXPECT_EQ(strings_of(rt[c].get()), strings_of((*serial)[c].get())) << c;
        else if (k == Kind::Float) {
            auto a = float_lanes(rt[c]), b = float_lanes((*serial)[c]);
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); ++i) {
                ASSERT_EQ(a[i].has_value(), b[i].has_value()) << c << " " << i;
                // The tolerance grows with the expected value and never falls below 1e-9: for 150
                // it is 1.5e-7. Int and text columns are compared exactly.
                if (a[i]) EXPECT_NEAR(*a[i], *b[i], 1e-9 * std::max(1.0, std::abs(*b[i]))) << c << " " << i;
            }
        } else EXPECT_EQ(int_lanes(rt[c]), int_lanes((*serial)[c])) << c;
    }
}

// An int key's memo keeps the values of blocks that spread first one way,
// then the other, inside its window (the room it took to grow up into does
// not count against it), and lets go once they pass the window; the groups
// and their counts stay those of a plain map either way.
TEST(RowTableAccumulation, IntKeyMemoBoundsTheValuesSeen) {
    std::vector<GroupKey> keys = {{"k", col_prog(0)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Count, 0, Kind::Int)};
    auto g = RowGrouper::make(keys, std::vector<Kind>{Kind::Int}, aggs, std::vector<Kind>{Kind::Int}, ~uint64_t(0),
                              ~uint64_t(0), 0);
    ASSERT_TRUE(g);
    std::vector<OI> first;
    // 2000 rising values from exactly 40000 to exactly 100000, about 30 apart, so the first block
    // alone spreads the range widely.
    for (int64_t i = 0; i < 2000; ++i) first.push_back(40000 + i * 60000 / 1999);
    // The flag tells whether the memo must still be in use after the block. The range seen grows
    // up to 100001, then down to 1, and both are kept. 131073 stretches it to 131073 values and
    // the memo goes. The last block expects it to stay gone.
    std::vector<std::pair<std::vector<OI>, bool>> blocks = {
        {first, true}, {{100001, 40000}, true}, {{1, 100001}, true}, {{131073, 1}, false}, {{5, 131073}, false}};
    std::map<int64_t, int64_t> want;
    std::vector<int64_t> order;
    QueryCtx ctx;
    for (const auto& [vals, memoised] : blocks) {
        // The map creates a missing key with count 0, so the old value is 0 just once per key, and
        // `order` records first appearances.
        for (const OI& v : vals)
            if (want[*v]++ == 0) order.push_back(*v);
        // Two things are required: the call returned no error, and the value it returned is true.
        auto fits = g->add(align_column_blocks({ints(vals)}), ctx);
        ASSERT_TRUE(fits && *fits);
        EXPECT_EQ(g->values_memoised(), memoised) << vals[0].value_or(-1);
    }
    std::vector<CellRef> out = g->finish();
    std::vector<OI> keys_out = int_lanes(out[0]), counts = int_lanes(out[1]);
    ASSERT_EQ(keys_out.size(), order.size());
    // Dropping the memo must not start any group again: key 1 is seen once before and once in the
    // block that ends it, and must come out as one group with count 2.
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(keys_out[i], OI(order[i])) << i;
        EXPECT_EQ(counts[i], OI(want[order[i]])) << i;
    }
}

TEST(RowTableAccumulation, IndexGrowsAtThe3073rdKey) {
    std::vector<OI> k;
    for (int i = 0; i < 3073; ++i) k.push_back(i);
    std::vector<CellRef> cols = {ints(k)};
    std::vector<GroupKey> keys = {{"k", col_prog(0)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Count, 0, Kind::Int)};
    auto layout = row_layout_for_keys(std::vector<Kind>{Kind::Int}, aggs, std::vector<Kind>{Kind::Int});
    QueryCtx ctx;
    // Leaves out the last key, so 3072 distinct keys go in. That is three quarters of 4096, and
    // the table must not have grown yet.
    ChunkedTable one = align_column_blocks({ints(std::vector<OI>(k.begin(), k.end() - 1))});
    auto t = rowtable_accumulate_blocks(one, keys, aggs, *layout, ctx, nullptr);
    EXPECT_EQ(t->capacity(), 4096u);
    auto t2 = rowtable_accumulate_blocks(align_column_blocks(cols), keys, aggs, *layout, ctx, nullptr);
    // One key more passes three quarters, and the capacity doubles.
    EXPECT_EQ(t2->capacity(), 8192u);
}

// ---- walker instances, every width, against decode-then-consume ----

class GroupWalkers : public ::testing::TestWithParam<uint32_t> {};

// For each width and length, random codes are packed, walked by each group walker, and compared
// with sums, counts and strings worked out here from the unpacked codes.
TEST_P(GroupWalkers, MatchDecodeThenConsume) {
    const uint32_t w = GetParam();
    for (uint64_t n : {5ull, 100ull, 2048ull}) {
        // The seed depends on width and length, so each case has its own data and still repeats
        // from run to run.
        std::mt19937_64 rng(w * 131 + n);
        std::vector<uint64_t> codes(n);
        for (auto& c : codes) c = rng() & width_mask(w);
        std::vector<uint8_t> packed = pack_bits(codes, w);
        std::vector<uint8_t> mask(MASK_BYTES);
        for (auto& m : mask) m = uint8_t(rng());
        // A full 64-bit base, so base + code often wraps around. The walkers and the expected
        // values must wrap alike.
        const uint64_t base = rng();

        // Row-table sums per group, four groups, with and without a mask.
        std::vector<AggSpec> aggs = {agg(AggFn::Sum, 0, Kind::Int), agg(AggFn::Count, 0, Kind::Int)};
        // The Count's input is declared as Str because its walker below treats the codes as packed
        // text. The Sum walker reads the same codes as integers.
        auto layout = row_layout_for_keys(std::vector<Kind>{Kind::Int}, aggs, std::vector<Kind>{Kind::Int, Kind::Str});
        for (bool masked : {false, true}) {
            RowTable t = rowtable_new(*layout, 4);
            std::vector<uint64_t> groups;
            for (int64_t g = 0; g < 4; ++g) {
                // The row key is built by hand: eight bytes of the value, then a byte set to 1.
                uint8_t key[9] = {};
                std::memcpy(key, &g, 8);
                key[8] = 1;
                // The hash is supplied by the caller, and shifting g gives each of the four keys a
                // different one. The returned row is what the walkers later write to.
                groups.push_back(rowtable_find_or_insert(t, uint64_t(g) << 20, key));
            }
            std::vector<uint64_t> rows(n);
            std::vector<int64_t> want_sum(4, 0), want_count(4, 0);
            for (uint64_t i = 0; i < n; ++i) {
                rows[i] = groups[i % 4];
                if (masked && !mask_lane(mask.data(), i)) continue;
                // Added as unsigned, where wrapping is defined. The same overflow in signed
                // arithmetic would be undefined behaviour.
                want_sum[i % 4] = int64_t(uint64_t(want_sum[i % 4]) + base + codes[i]);
                ++want_count[i % 4];
            }
            uint64_t lane = 0;
            if (masked) {
                RowAggMaskedState st{{&t, 0}, mask.data(), MASK_BYTES, rows.data(), n};
                Sym8WalkEnv<RowAggMaskedState> env{&st, &lane, &base};
                unpack_each_row_agg_masked(packed.data(), packed.size(), w, n, env);
            } else {
                RowAggState st{{&t, 0}, rows.data(), n};
                Sym8WalkEnv<RowAggState> env{&st, &lane, &base};
                unpack_each_row_agg(packed.data(), packed.size(), w, n, env);
            }
            // The walkers advance `lane` through the pointer in the environment. It must end at n
            // in the masked case too, since null lanes are stepped over and not left out.
            EXPECT_EQ(lane, n);
            // The mask pointer is passed in both cases and the leading flag alone decides whether
            // it counts. With flag 0 every lane is expected in the result, although the mask has
            // clear bits.
            RowCountSym8State cs{{uint8_t(masked ? 1 : 0), mask.data()}, {&t, 1}, rows.data(), n};
            // The previous walk left the counter at n, so it goes back to 0 before the next one
            // indexes rows and mask with it.
            lane = 0;
            Sym8WalkEnv<RowCountSym8State> cenv{&cs, &lane, &base};
            unpack_each_row_agg_sym8(packed.data(), packed.size(), w, n, cenv);
            auto cols = rowtable_emit_agg_columns(t, aggs);
            for (int g = 0; g < 4; ++g) {
                EXPECT_EQ(int_lanes(cols[0])[g], want_sum[g]) << "w=" << w << " n=" << n;
                EXPECT_EQ(int_lanes(cols[1])[g], want_count[g]) << "w=" << w << " n=" << n;
            }
        }

        // Accumulators of strings, and string-builder pushes.
        AccTable accs;
        // Accumulators lie group by group, both functions of a group side by side, so function a
        // of group g is at g * 2 + a: LAST of group 2 is entry 5. The push order below has to
        // follow this.
        accs.n_aggs = 2;
        std::vector<Acc> ref;
        for (int g = 0; g < 3; ++g)
            for (uint8_t fn : {agg_code::MAX, agg_code::LAST}) {
                accs.accs.push_back(Acc::make(fn, Kind::Str, 0));
                ref.push_back(Acc::make(fn, Kind::Str, 0));
            }
        std::vector<uint32_t> gids(n);
        for (uint64_t i = 0; i < n; ++i) gids[i] = uint32_t(i % 3);
        std::vector<OS> want_strs;
        for (uint64_t i = 0; i < n; ++i) {
            if (!mask_lane(mask.data(), i)) {
                // A null lane still takes a place in the expected list, because the builder walk
                // must emit one lane per code.
                want_strs.push_back(std::nullopt);
                continue;
            }
            uint8_t b[8];
            uint32_t len = sym8_bytes(base + codes[i], b);
            // Built with an explicit length, since random codes may contain zero bytes that would
            // otherwise cut the string short.
            std::string s((char*)b, len);
            want_strs.push_back(s);
            // The reference is updated in lane order, on which LAST depends. MAX would come out
            // the same in any order.
            for (int a = 0; a < 2; ++a) ref[gids[i] * 2 + a].update_str(s);
        }
        for (uint64_t a = 0; a < 2; ++a) {
            // One walk per aggregate: `a` selects the accumulator within each group, so the second
            // walk must leave the first one's results alone.
            GroupAggSym8State st{{1, mask.data()}, &accs, a, gids.data(), n, 0};
            uint64_t lane = 0;
            Sym8WalkEnv<GroupAggSym8State> env{&st, &lane, &base};
            unpack_each_group_agg_sym8(packed.data(), packed.size(), w, n, env);
        }
        // Finishing consumes an accumulator, so each is moved out and read exactly once.
        for (size_t i = 0; i < ref.size(); ++i)
            EXPECT_EQ(std::move(accs.accs[i]).finish(), std::move(ref[i]).finish()) << "w=" << w << " n=" << n;

        StrBuilder sb = str_builder_new();
        PushStrSym8State ps{{1, mask.data()}, &sb};
        uint64_t lane = 0;
        Sym8WalkEnv<PushStrSym8State> penv{&ps, &lane, &base};
        unpack_each_push_str_sym8(packed.data(), packed.size(), w, n, penv);
        EXPECT_EQ(strings_of(str_builder_finish(std::move(sb)).get()), want_strs) << "w=" << w << " n=" << n;
    }
}

// The end of the range is exclusive, so the widths are 1 to 64.
INSTANTIATE_TEST_SUITE_P(Widths1To64, GroupWalkers, ::testing::Range(uint32_t(1), uint32_t(65)));

// ---- key-id runs of a block range ----

TEST(KeyRunsOfBlocks, RunsFoldAcrossBlocksAndPlans) {
    VmScratch scratch;
    std::vector<CellRef> blocks = {ints({1, 1, 2}), ints({2, 1})};
    std::vector<BlockPlan> plans(2, BlockPlan{BlockPlan::Scan{}});
    const KeyId one{1, key_tag::INT}, two{2, key_tag::INT};
    // A run is an id, its first row and its length. Rows are numbered from the given base 10, so
    // key 2 starts at row 12 and takes in the first lane of the next block. Key 1 returns as a
    // separate run, as only neighbours are joined.
    EXPECT_EQ(key_runs_of_blocks(blocks, plans, scratch, 10),
              (std::vector<KeyRun>{{one, 10, 2}, {two, 12, 2}, {one, 14, 1}}));
    // Constant plans cost one run each and fold into a neighbour of the same id.
    std::vector<BlockPlan> consts = {BlockPlan{BlockPlan::Constant{3, one}}, BlockPlan{BlockPlan::Constant{2, one}}};
    // The plans give both the length and the id, 3 + 2 rows of key 1. The blocks' own lanes also
    // hold key 2, so this result shows that they are not read.
    EXPECT_EQ(key_runs_of_blocks(blocks, consts, scratch, 0), (std::vector<KeyRun>{{one, 0, 5}}));
    // The smaller of the block and plan counts is processed.
    EXPECT_EQ(key_runs_of_blocks(blocks, std::span<const BlockPlan>(plans).first(1), scratch, 0),
              (std::vector<KeyRun>{{one, 0, 2}, {two, 2, 1}}));
}
