// The vectorised group sinks: merge partition counts, two lanes merged in
// table and partition mode against one lane, the cancel and empty finishes,
// the group-count estimate and the partitioned route's partition count.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "exec/vectable.h"
#include "pipeline/sinks/group_vec.h"
#include "pipeline/sinks/group_vec_part.h"
#include "pipeline/vector.h"
#include "encode/encode.h"
#include "runtime/host.h"
#include "fixtures.h"
#include "group_specs.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::group_specs;
using namespace dravik::test_util;

namespace {

Block block_of(std::vector<CellRef> cells) {
    Block b;
    b.rows = cells[0]->lanes;
    for (const CellRef& c : cells) b.columns.push_back(BlockColumn::of(VectorRc::make(vector_from_cell(c.get()))));
    return b;
}

// Key "k" (Str) and value "v" (Int): Sum, Count and Min of v by k.
GroupVecSink sink_for_str_key() {
    std::vector<GroupKey> keys = {{"k", col_prog(0)}};
    std::vector<AggSpec> aggs = {agg(AggFn::Sum, 1, Kind::Int), agg(AggFn::Count, 1, Kind::Int),
                                 agg(AggFn::Min, 1, Kind::Int)};
    GroupKinds kinds{{Kind::Str}, {Kind::Int, Kind::Int, Kind::Int}, {Kind::Table, Kind::Table, Kind::Table}};
    auto s = group_vec_sink_new(keys, aggs, kinds, true, ~uint64_t(0));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
}

// Block b of lane `lane`: 2000 rows over keys "g<j>", j from a per-row pattern.
std::vector<CellRef> lane_block(uint64_t lane, uint64_t b, uint64_t groups) {
    std::vector<OS> k;
    std::vector<OI> v;
    for (uint64_t i = 0; i < 2000; ++i) {
        const uint64_t j = (i * 7919 + b * 104729 + lane * 31) % groups;
        k.push_back(j % 97 == 5 ? OS() : OS("g" + std::to_string(j) + (j % 3 ? "" : "-and-some-long-text")));
        v.push_back(i % 11 == 0 ? OI() : OI(int64_t(i) - 1000));
    }
    return {strs(k), ints(v)};
}

using Rows = std::map<OS, std::tuple<OI, OI, OI>>;
Rows rows_of(const std::vector<CellRef>& cols) {
    Rows out;
    auto k = strings_of(cols.at(0).get());
    auto s = int_lanes(cols.at(1)), c = int_lanes(cols.at(2)), m = int_lanes(cols.at(3));
    for (size_t i = 0; i < k.size(); ++i) {
        EXPECT_FALSE(out.count(k[i])) << "duplicate group";
        out[k[i]] = {s[i], c[i], m[i]};
    }
    return out;
}

template <class Push, class State>
void push_all(std::vector<State>& states, Push push, uint64_t lanes, uint64_t blocks, uint64_t groups) {
    for (uint64_t l = 0; l < lanes; ++l)
        for (uint64_t b = 0; b < blocks; ++b) ASSERT_TRUE(push(states[l], block_of(lane_block(l, b, groups))).has_value());
}

}  // namespace

TEST(GroupVecSink, MergePartitionCount) {
    EXPECT_EQ(group_vec_merge_partitions(70000, 4), 4u);
    EXPECT_EQ(group_vec_merge_partitions(70000, 16), 16u);
    EXPECT_EQ(group_vec_merge_partitions(10, 1), 1u);
    EXPECT_EQ(group_vec_merge_partitions(uint64_t(1) << 30, 8), 256u);
    EXPECT_EQ(group_vec_merge_partitions(5, 1000), 256u);
}

namespace {

// Lane inputs: per lane, its blocks (key cell, value cell).
using LaneBlocks = std::vector<std::vector<std::vector<CellRef>>>;

// Key blocks of one fixture string shape with an Int value column.
std::vector<CellRef> shaped_block(fixtures::StrShape shape, uint64_t seed) {
    const uint64_t n = 2048;
    std::vector<OI> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = i % 13 == 0 ? OI() : OI(int64_t((i * seed) % 1000) - 300);
    return {fixtures::str_block(shape, n, seed % 2 == 1, seed).cell, ints(v)};
}

// Two lanes merged in table mode and in partition mode (on one and four
// workers) give what one table-mode lane given every block gives; returns
// the partition lanes' key forms after their pushes.
std::vector<VecKeyStore::Mode> expect_lanes_merge_like_one(const LaneBlocks& lanes, const std::string& what) {
    GroupVecSink sink = sink_for_str_key();
    QueryCtx ctx;
    std::vector<GroupVecTableState> one;
    one.push_back(group_vec_new_table_state(sink));
    for (const auto& lane : lanes)
        for (const auto& b : lane) EXPECT_TRUE(group_vec_push_table(one[0], block_of(b)).has_value());
    Rows want = rows_of(*group_vec_finish(sink, std::move(one), ctx));
    EXPECT_GT(want.size(), 1u) << what;
    std::vector<VecKeyStore::Mode> forms;
    const uint64_t saved = effective_workers();
    for (uint64_t workers : {1u, 4u}) {
        set_workers(workers);
        std::vector<GroupVecTableState> tables;
        GroupVecSink psink = sink_for_str_key();
        psink.partitions = 16;
        std::vector<GroupVecPartState> parts;
        uint64_t morsel = 0;  // lane by lane, as the lanes of an ordered run number them
        for (size_t l = 0; l < lanes.size(); ++l) {
            tables.push_back(group_vec_new_table_state(sink));
            parts.push_back(group_vec_new_partition_state(psink));
            for (const auto& b : lanes[l]) {
                EXPECT_TRUE(group_vec_push_table(tables[l], block_of(b)).has_value());
                EXPECT_TRUE(group_vec_push_partitioned(parts[l], morsel++, block_of(b)).has_value());
            }
        }
        forms.clear();
        for (const GroupVecPartState& p : parts) forms.push_back(p.forms.at(0).mode);
        auto got = group_vec_finish(sink, std::move(tables), ctx);
        EXPECT_TRUE(got.has_value());
        if (got) EXPECT_EQ(rows_of(*got), want) << what << ": table mode, workers " << workers;
        auto pg = group_vec_finish_partitioned(psink, std::move(parts), ctx);
        EXPECT_TRUE(pg.has_value());
        if (pg) EXPECT_EQ(rows_of(*pg), want) << what << ": partition mode, workers " << workers;
    }
    set_workers(saved);
    return forms;
}

}  // namespace

// Two lanes merged (table mode, then partition mode) give what one lane
// given every block gives: text keys as views, and every way a lane buffers
// a text key (dictionary codes, packed symbols) with the demotions to views
// that a later block of another form or dictionary forces.
TEST(GroupVecSink, TwoLanesMergeLikeOne) {
    using fixtures::StrShape;
    using M = VecKeyStore::Mode;
    LaneBlocks views(2);
    for (uint64_t l = 0; l < 2; ++l)
        for (uint64_t b = 0; b < 6; ++b) views[l].push_back(lane_block(l, b, 40000));
    EXPECT_EQ(expect_lanes_merge_like_one(views, "views"), (std::vector<M>{M::Views, M::Views}));

    struct Case {
        const char* what;
        std::vector<std::vector<StrShape>> lanes;
        std::vector<M> forms;  // each lane's key form after its blocks
    };
    const std::vector<Case> cases = {
        // One GlobalDict in both lanes: codes throughout, merged by code.
        {"one global dictionary", {{StrShape::GlobalDict, StrShape::GlobalDict}, {StrShape::GlobalDict}}, {M::Codes, M::Codes}},
        // Each block its own local dictionary: the second demotes lane 0's codes.
        {"local dictionaries", {{StrShape::DictLong, StrShape::DictWide}, {StrShape::GlobalDict}}, {M::Views, M::Codes}},
        // Packed short strings, kept across Sym8, Sym8For and constants
        // and a dictionary of short entries; long text demotes them.
        {"packed", {{StrShape::Sym8, StrShape::Sym8For, StrShape::Views}, {StrShape::Sym8For, StrShape::Sym8}}, {M::Views, M::Sym8}},
        {"packed and dictionary symbols", {{StrShape::Sym8, StrShape::DictShort}, {StrShape::Constant, StrShape::Sym8}}, {M::Sym8, M::Views}},
        // Codes first, then packed strings: views; codes against views in
        // the other lane.
        {"codes then packed", {{StrShape::DictShort, StrShape::Sym8}, {StrShape::Views, StrShape::GlobalDict}}, {M::Views, M::Views}},
    };
    for (const Case& c : cases) {
        LaneBlocks lanes(c.lanes.size());
        uint64_t seed = 3;
        for (size_t l = 0; l < c.lanes.size(); ++l)
            for (StrShape shape : c.lanes[l]) lanes[l].push_back(shaped_block(shape, seed++));
        EXPECT_EQ(expect_lanes_merge_like_one(lanes, c.what), c.forms) << c.what;
    }
}

// Lanes coded against one GlobalDict of long entries merge by code and give
// dictionary-coded keys back; lanes of two equal dictionaries merge by text.
// Dictionaries whose entries are all short strings key Sym8 stores instead,
// which merge by symbol and come back as Sym8 blocks.
TEST(GroupVecSink, MergesCompareByCodeOnOneDictionaryByTextAcrossTwo) {
    GroupVecSink sink = sink_for_str_key();
    QueryCtx ctx;
    auto make_dict = [](const std::string& prefix) {
        std::vector<OS> e;
        for (int i = 0; i < 60; ++i) e.push_back(i == 13 ? OS() : OS(prefix + std::to_string(i)));
        return strs(e);
    };
    auto coded = [](const CellRef& dict, uint64_t lane) {
        std::vector<uint32_t> codes(2000);
        std::vector<OI> v(2000);
        for (uint32_t i = 0; i < 2000; ++i) codes[i] = uint32_t((i * 7 + lane * 3) % 60), v[i] = OI(int64_t(i % 9));
        CellRef g = global_dict_cell(codes, NO_MASK, dict->lanes);
        g.mut()->child = uint64_t(CellRef(dict).into_raw());
        return std::vector<CellRef>{g, ints(v)};
    };
    const uint64_t saved = effective_workers();
    set_workers(1);  // one merge partition: one output block
    for (const std::string prefix : {"dictionary-entry-", "e"}) {
        const bool short_entries = prefix.size() < 8;
        CellRef a = make_dict(prefix), b = make_dict(prefix);
        std::optional<Rows> first;
        for (bool same : {true, false}) {
            std::vector<GroupVecTableState> lanes;
            lanes.push_back(group_vec_new_table_state(sink));
            lanes.push_back(group_vec_new_table_state(sink));
            ASSERT_TRUE(group_vec_push_table(lanes[0], block_of(coded(a, 0))).has_value());
            ASSERT_TRUE(group_vec_push_table(lanes[1], block_of(coded(same ? a : b, 1))).has_value());
            EXPECT_EQ(lanes[0].table.keys[0].mode, short_entries ? VecKeyStore::Mode::Sym8 : VecKeyStore::Mode::Codes);
            EXPECT_EQ(lanes[1].table.keys[0].mode, lanes[0].table.keys[0].mode);
            auto got = group_vec_finish(sink, std::move(lanes), ctx);
            ASSERT_TRUE(got.has_value());
            const Encoding want = short_entries ? Encoding::Sym8 : same ? Encoding::GlobalDict : Encoding::Views;
            EXPECT_EQ((*got)[0]->enc(), want) << prefix << " same " << same;
            Rows rows = rows_of(*got);
            EXPECT_EQ(rows.size(), 60u);  // 59 strings and the null entry
            EXPECT_EQ(rows.count(OS(prefix + "7")), 1u);
            if (first) {
                EXPECT_EQ(rows, *first);
            }
            first = rows;
        }
    }
    set_workers(saved);
}

// The fused join-probe-and-group finish drops each lane's probe part and
// gives what the table finish gives for the same tables; a cancel set before
// it gives "query cancelled".
TEST(GroupVecSink, FusedLaneStatesFinishLikeTables) {
    GroupVecSink sink = sink_for_str_key();
    QueryCtx ctx;
    const uint64_t saved = effective_workers();
    set_workers(4);
    std::vector<GroupVecTableState> plain;
    std::vector<GroupVecJoinState> fused;
    for (uint64_t l = 0; l < 3; ++l) {
        plain.push_back(group_vec_new_table_state(sink));
        fused.push_back({group_vec_new_table_state(sink), {}, std::make_shared<JoinChain>()});
        fused.back().probe.probe_rows.assign(4096, 7);  // scratch a probe left behind
    }
    for (uint64_t l = 0; l < 2; ++l)  // the third lane's probe joined nothing
        for (uint64_t b = 0; b < 4; ++b) {
            ASSERT_TRUE(group_vec_push_table(plain[l], block_of(lane_block(l, b, 70000))).has_value());
            ASSERT_TRUE(group_vec_push_table(fused[l].group, block_of(lane_block(l, b, 70000))).has_value());
        }
    std::vector<GroupVecJoinState> cancelled;
    cancelled.push_back({group_vec_new_table_state(sink), {}, nullptr});
    ASSERT_TRUE(group_vec_push_table(cancelled[0].group, block_of(lane_block(0, 0, 10))).has_value());
    auto want = group_vec_finish(sink, std::move(plain), ctx);
    auto got = group_vec_finish_slots(sink, std::move(fused), ctx);
    set_workers(saved);
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 4u);
    Rows rows = rows_of(*got);
    EXPECT_GT(rows.size(), 7000u);
    EXPECT_EQ(rows, rows_of(*want));
    QueryCtx stopped;
    stopped.cancel();
    auto c = group_vec_finish_slots(sink, std::move(cancelled), stopped);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().display(), "query cancelled");
    auto none = group_vec_finish_slots(sink, {}, ctx);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->size(), 4u);
    for (const CellRef& col : *none) EXPECT_EQ(col->lanes, 0u);
}

TEST(GroupVecSink, CancelAndEmptyFinishes) {
    GroupVecSink sink = sink_for_str_key();
    {
        QueryCtx ctx;
        std::vector<GroupVecTableState> s;
        s.push_back(group_vec_new_table_state(sink));
        ASSERT_TRUE(group_vec_push_table(s[0], block_of(lane_block(0, 0, 10))).has_value());
        ctx.cancel();
        auto r = group_vec_finish(sink, std::move(s), ctx);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "query cancelled");
        std::vector<GroupVecPartState> p;
        p.push_back(group_vec_new_partition_state(sink));
        ASSERT_TRUE(group_vec_push_partitioned(p[0], 0, block_of(lane_block(0, 0, 10))).has_value());
        auto rp = group_vec_finish_partitioned(sink, std::move(p), ctx);
        ASSERT_FALSE(rp.has_value());
        EXPECT_EQ(rp.error().display(), "query cancelled");
    }
    QueryCtx ctx;
    for (bool partitioned : {false, true}) {
        auto empty = partitioned ? group_vec_finish_partitioned(sink, {}, ctx) : group_vec_finish(sink, {}, ctx);
        ASSERT_TRUE(empty.has_value());
        ASSERT_EQ(empty->size(), 4u);
        EXPECT_EQ((*empty)[0]->kind_enum(), Kind::Str);
        EXPECT_EQ((*empty)[1]->kind_enum(), Kind::Int);
        for (const CellRef& c : *empty) EXPECT_EQ(c->lanes, 0u);
    }
}

TEST(GroupVecSink, BudgetExhaustionIsAMemoryError) {
    GroupVecSink sink = sink_for_str_key();
    sink.budget = std::make_shared<MemBudget>(64 * 1024);
    std::vector<GroupVecTableState> s;
    s.push_back(group_vec_new_table_state(sink));
    Result<void> r;
    for (uint64_t b = 0; b < 20 && r; ++b) r = group_vec_push_table(s[0], block_of(lane_block(0, b, 40000)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "memory budget exhausted");
}

TEST(GroupVecSink, PartitionModeRefusesOrderDependentKernels) {
    std::vector<GroupKey> keys = {{"k", col_prog(0)}};
    std::vector<AggSpec> aggs = {agg(AggFn::First, 1, Kind::Int)};
    GroupKinds kinds{{Kind::Str}, {Kind::Int}, {Kind::Table}};
    auto s = group_vec_sink_new(keys, aggs, kinds, true, ~uint64_t(0));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(stop_text([&] { group_vec_new_partition_state(*s); }),
              "order-dependent and pair kernels stay off the partition strategy");
    EXPECT_FALSE(group_vec_sink_new(keys, aggs, kinds, false, ~uint64_t(0)).has_value());
    // Medians of numbers and distinct counts of texts are held (and buffered).
    std::vector<AggSpec> med = {agg(AggFn::Median, 1, Kind::Float)};
    auto m = group_vec_sink_new(keys, med, kinds, false, ~uint64_t(0));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(group_vec_new_partition_state(*m).parts.size(), m->partitions);
    std::vector<AggSpec> texts = {agg(AggFn::NUnique, 1, Kind::Int)};
    GroupKinds text_kinds{{Kind::Str}, {Kind::Str}, {Kind::Table}};
    auto t = group_vec_sink_new(keys, texts, text_kinds, false, ~uint64_t(0));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(group_vec_new_partition_state(*t).parts.size(), t->partitions);
    // Only a coded or packed key store is ever rewritten as views.
    PartKeyStore store;
    VecArena arena;
    EXPECT_EQ(stop_text([&] { demote_text_store(store, PartKeyForm{VecKeyStore::Mode::Views, {}, false}, 0, arena); }),
              "internal error: entered unreachable code: demote is only called on a coded text store");
}

namespace {

struct FakeSource final : Source {
    uint64_t morsels = 4;
    std::optional<double> estimate;
    std::optional<std::pair<int64_t, int64_t>> range;
    uint64_t morsel_count() const override { return morsels; }
    std::optional<std::pair<int64_t, int64_t>> column_range(uint64_t) override { return range; }
    Result<Block> load_morsel(uint64_t) override { return fail(EngineError::shape()); }
    std::optional<double> distinct_estimate(uint64_t) override { return estimate; }
};

}  // namespace

TEST(GroupRoute, EstimateAndPartitionCount) {
    BlockStages stages;
    std::vector<GroupKey> keys = {{"k", col_prog(0)}};
    FakeSource src;
    src.morsels = 600;
    src.estimate = 1000001;
    GroupEstimate g = estimate_group_count(src, stages, keys);
    EXPECT_TRUE(g.decision);
    EXPECT_TRUE(g.known);
    EXPECT_EQ(g.sampled_rows, 600u * 2048);
    EXPECT_EQ(group_partition_count(g, 600), 64u);
    g.estimate = 2129920;
    EXPECT_EQ(group_partition_count(g, 600), 128u);
    g.estimate = 2129919;
    EXPECT_EQ(group_partition_count(g, 600), 64u);
    src.estimate = 500;
    EXPECT_FALSE(estimate_group_count(src, stages, keys).decision);
    // A source that lends no morsels (a CSV scan) gives no decision.
    FakeSource csv;
    GroupEstimate none = estimate_group_count(csv, stages, keys);
    EXPECT_FALSE(none.decision);
    EXPECT_FALSE(none.known);
}

// Integer keys whose morsel ranges allow at most GROUP_RANGE_SMALL key
// combinations (a null counting as one more value) give no decision without
// a morsel sampled; past that bound the morsels are sampled.
TEST(GroupRoute, FewKeyCombinationsNeedNoSample) {
    struct RangedSource final : Source {
        std::vector<MorselColumnRange> ranges;  // per column, the same in every morsel
        uint64_t sampled = 0;
        uint64_t morsel_count() const override { return 3; }
        Result<Block> load_morsel(uint64_t) override { return fail(EngineError::shape()); }
        std::optional<std::vector<CellRef>> morsel_columns(uint64_t) override {
            ++sampled;
            return std::nullopt;
        }
        std::optional<MorselColumnRange> morsel_column_range(uint64_t, uint64_t c) override {
            if (c >= ranges.size()) return std::nullopt;
            return ranges[c];
        }
    };
    struct Case {
        std::vector<MorselColumnRange> ranges;
        uint64_t keys;
        bool sampled;
    };
    const Case cases[] = {
        {{{1, 100, false}, {1, 100, false}}, 2, false},  // 10,000 combinations
        {{{1, 100, false}, {1, 200, false}}, 2, false},  // 20,000: at the bound
        {{{1, 100, false}, {1, 201, false}}, 2, true},   // 20,100
        {{{1, 100, true}, {1, 198, false}}, 2, false},   // 101 * 198 = 19,998
        {{{1, 100, true}, {1, 199, true}}, 2, true},     // 101 * 200 = 20,200
        {{{0, 9, false}, {0, 9, false}, {0, 99, true}}, 3, false},
        {{{1, 100, false}}, 2, true},                     // the second key has no range
        {{{0, 20000, false}}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ranges.size() * 100 + c.keys);
        RangedSource src;
        src.ranges = c.ranges;
        std::vector<GroupKey> keys;
        for (uint64_t k = 0; k < c.keys; ++k) keys.push_back({"k" + std::to_string(k), col_prog(k)});
        BlockStages stages;
        GroupEstimate g = estimate_group_count(src, stages, keys);
        EXPECT_FALSE(g.decision);
        EXPECT_EQ(src.sampled != 0, c.sampled);
    }
}

// The dense key range: one Int-laned key read straight from a column whose
// range spans fewer than 2^23 values.
TEST(GroupRoute, DenseRangeCutOff) {
    std::vector<GroupKey> one = {{"k", col_prog(0)}};
    std::vector<Kind> ints = {Kind::Int};
    FakeSource src;
    src.range = std::pair<int64_t, int64_t>{0, 8388607};
    EXPECT_EQ(group_dense_range(src, false, one, ints), src.range);
    EXPECT_FALSE(group_dense_range(src, true, one, ints).has_value());  // a map step computes the key
    std::vector<Kind> strs_kind = {Kind::Str};
    EXPECT_FALSE(group_dense_range(src, false, one, strs_kind).has_value());
    src.range = std::pair<int64_t, int64_t>{0, 8388608};
    EXPECT_FALSE(group_dense_range(src, false, one, ints).has_value());
    src.range = std::pair<int64_t, int64_t>{INT64_MIN, INT64_MAX};
    EXPECT_FALSE(group_dense_range(src, false, one, ints).has_value());
    src.range.reset();
    EXPECT_FALSE(group_dense_range(src, false, one, ints).has_value());
}
