// Stream joins: the fused pushes of the join-probe sink against the joined
// rows aggregated by a plain reference, what leaves their states unchanged,
// the chain builder's shape and worth-it decisions, and the chain a declining
// fused route hands to the stream join.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "encode/encode.h"
#include "exec/program.h"
#include "io/native/writer.h"
#include "kernels/table.h"
#include "native_tmpdir.h"
#include "pipeline/mod/streamjoin.h"
#include "pipeline/sinks/globalagg.h"
#include "pipeline/sinks/group_vec.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::ints;
using test_util::ok;
using test_util::OI;
using test_util::int_lanes;

std::unique_ptr<JoinLevel> built(LevelBuild b) {
    auto* l = std::get_if<std::unique_ptr<JoinLevel>>(&b);
    if (!l) throw std::runtime_error("level not built");
    return std::move(*l);
}


// The joined layout the tests use: probe k, probe x, build v.
Schema joined_schema() {
    Schema s;
    s.push("k", Kind::Int);
    s.push("x", Kind::Int);
    s.push("v", Kind::Int);
    return s;
}
Program prog(const Expr& e) { return ok(compile_program(e, joined_schema())); }

// An Inner chain over build keys with values v, keeping (k, x, v), and a
// post-join filter keeping the rows where keep holds.
std::shared_ptr<JoinChain> chain_over(const std::vector<OI>& keys, const std::vector<OI>& values, const Expr& keep) {
    std::vector<CellRef> build = {ints(keys), ints(values)};
    const std::vector<uint64_t> out = {1};
    auto chain = std::make_shared<JoinChain>();
    chain->levels.push_back(built(joinprobe_build_k1(build, 0, out, 0, JoinKind::Inner)));
    chain->output = {0, 1, 2};
    chain->output_kinds = {Kind::Int, Kind::Int, Kind::Int};
    chain->post_names = {"k", "x", "v"};
    chain->post_maps.push_back({MapStep{MapStep::Filter{prog(keep)}}});
    return chain;
}

AggSpec agg(AggFn::Code code, const char* name, const char* input, Kind result) {
    return AggSpec{AggFn{code, 0.0}, name, prog(Expr::col(input)), std::nullopt, result};
}

Block probe_block(const std::vector<OI>& k, const std::vector<OI>& x) {
    std::vector<CellRef> cells = {ints(k), ints(x)};
    return block_of_cells(cells);
}

TEST(FusedJoinPush, GroupAndGlobalAggregatesEqualTheJoinedRowsAggregated) {
    std::mt19937_64 rng(7);
    std::vector<OI> bk, bv;
    for (int i = 0; i < 300; ++i) bk.push_back(int64_t(rng() % 200)), bv.push_back(int64_t(rng() % 1000) - 500);
    bk.push_back(std::nullopt), bv.push_back(1);
    const Expr keep = ok(Expr::gt(test_util::col("v"), test_util::li(-200)));
    auto chain = chain_over(bk, bv, keep);
    std::vector<std::pair<std::vector<OI>, std::vector<OI>>> blocks;
    for (int b = 0; b < 6; ++b) {
        std::vector<OI> k, x;
        const int n = b == 3 ? 2048 : 500 + b;
        for (int i = 0; i < n; ++i) {
            k.push_back(rng() % 17 == 0 ? std::nullopt : OI(int64_t(rng() % 260)));
            x.push_back(int64_t(rng() % 100));
        }
        blocks.emplace_back(std::move(k), std::move(x));
    }

    // The reference: the materialised join, filtered and aggregated by hand.
    std::map<int64_t, std::pair<int64_t, int64_t>> ref;  // key -> (sum of v, rows)
    int64_t total = 0, rows = 0;
    {
        JoinProbeState st{{}, {}, chain};
        for (size_t b = 0; b < blocks.size(); ++b)
            ASSERT_TRUE(joinprobe_push(st, b, probe_block(blocks[b].first, blocks[b].second)));
        std::vector<JoinProbeState> one;
        one.push_back(std::move(st));
        auto cols = ok(joinprobe_finish(*chain, std::move(one)));
        const auto k = int_lanes(cols[0]), v = int_lanes(cols[2]);
        for (size_t i = 0; i < k.size(); ++i) {
            if (!(*v[i] > -200)) continue;
            auto& e = ref[*k[i]];
            e.first += *v[i], ++e.second;
            total += *v[i], ++rows;
        }
    }
    ASSERT_GT(rows, 1000);

    GroupKinds kinds{{Kind::Int}, {Kind::Int, Kind::Int}, {Kind::Table, Kind::Table}};
    const std::vector<GroupKey> keys = {{"k", prog(Expr::col("k"))}};
    const std::vector<AggSpec> aggs = {agg(AggFn::Sum, "s", "v", Kind::Int), agg(AggFn::Count, "c", "v", Kind::Int)};
    auto gsink = group_vec_sink_new(keys, aggs, kinds, true, ~uint64_t(0));
    ASSERT_TRUE(gsink);
    auto asink = globalagg_sink_new(aggs, {Kind::Int, Kind::Int}, ~uint64_t(0));
    ASSERT_TRUE(asink);
    // Two lanes, blocks dealt alternately.
    std::vector<GroupVecJoinState> gs;
    std::vector<GlobalAggJoinState> as;
    for (int l = 0; l < 2; ++l) {
        gs.push_back(GroupVecJoinState{group_vec_new_table_state(*gsink), {}, chain});
        as.push_back(GlobalAggJoinState{globalagg_new_state(*asink), {}, chain});
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
        ASSERT_TRUE(joinprobe_group_vec_push(gs[b % 2], probe_block(blocks[b].first, blocks[b].second)));
        ASSERT_TRUE(joinprobe_globalagg_push(as[b % 2], probe_block(blocks[b].first, blocks[b].second)));
    }
    QueryCtx ctx;
    auto g = ok(group_vec_finish_slots(*gsink, std::move(gs), ctx));
    const auto gk = int_lanes(g[0]), gsum = int_lanes(g[1]), gcount = int_lanes(g[2]);
    std::map<int64_t, std::pair<int64_t, int64_t>> got;
    for (size_t i = 0; i < gk.size(); ++i) got[*gk[i]] = {*gsum[i], *gcount[i]};
    EXPECT_EQ(got, ref);
    auto a = ok(globalagg_finish_slots(*asink, std::move(as)));
    EXPECT_EQ(int_lanes(a[0]), (std::vector<OI>{total}));
    EXPECT_EQ(int_lanes(a[1]), (std::vector<OI>{rows}));
}

TEST(FusedJoinPush, FilteredOutAndFailedBlocksLeaveTheStateUnchanged) {
    auto chain = chain_over({1, 2, 2}, {10, 20, 21}, ok(Expr::gt(test_util::col("v"), test_util::li(100))));
    const std::vector<AggSpec> aggs = {agg(AggFn::Sum, "s", "v", Kind::Int), agg(AggFn::Count, "c", "v", Kind::Int),
                                       agg(AggFn::Mean, "m", "v", Kind::Float)};
    auto asink = globalagg_sink_new(aggs, {Kind::Int, Kind::Int, Kind::Int}, ~uint64_t(0));
    ASSERT_TRUE(asink);
    std::vector<GlobalAggJoinState> as;
    as.push_back(GlobalAggJoinState{globalagg_new_state(*asink), {}, chain});
    // Every joined row fails the post-join filter: no row reaches the aggregate.
    ASSERT_TRUE(joinprobe_globalagg_push(as[0], probe_block({1, 2, 3}, {0, 1, 2})));
    EXPECT_EQ(as[0].agg.table.rows, 0u);
    // A Float probe key is a type mismatch, and the state stays as it was.
    std::vector<CellRef> fcells = {test_util::floats({1.0}), ints({0})};
    auto bad = joinprobe_globalagg_push(as[0], block_of_cells(fcells));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "type mismatch");
    EXPECT_EQ(as[0].agg.table.rows, 0u);
    // No row at all: count and sum 0, the mean null.
    auto a = ok(globalagg_finish_slots(*asink, std::move(as)));
    EXPECT_EQ(int_lanes(a[0]), (std::vector<OI>{0}));
    EXPECT_EQ(int_lanes(a[1]), (std::vector<OI>{0}));
    EXPECT_EQ(test_util::float_lanes(a[2]), (std::vector<test_util::OF>{std::nullopt}));

    GroupKinds kinds{{Kind::Int}, {Kind::Int}, {Kind::Table}};
    const std::vector<GroupKey> keys = {{"k", prog(Expr::col("k"))}};
    auto gsink = group_vec_sink_new(keys, {aggs[0]}, kinds, true, ~uint64_t(0));
    ASSERT_TRUE(gsink);
    GroupVecJoinState g{group_vec_new_table_state(*gsink), {}, chain};
    ASSERT_TRUE(joinprobe_group_vec_push(g, probe_block({2, 2}, {0, 1})));
    EXPECT_EQ(g.group.table.entries(), 0u);
}

TEST(StreamJoinSink, MorselsLongerThanABlockFinishAsBlocks) {
    // A source whose morsels exceed a block (a row group of a columnar file)
    // hands out longer cells; the finish still gets a Directory of blocks.
    std::vector<CellRef> build = {int_sequence_vector(0, 1, 10000), int_sequence_vector(0, 2, 10000)};
    const std::vector<uint64_t> out = {1};
    auto chain = std::make_shared<JoinChain>();
    chain->levels.push_back(built(joinprobe_build_k1(build, 0, out, 0, JoinKind::Left)));
    chain->output = {0, 1, 2};
    chain->output_kinds = {Kind::Int, Kind::Int, Kind::Int};
    JoinProbeState st{{}, {}, chain};
    for (uint64_t m : {1, 0}) {
        std::vector<CellRef> cells = {int_sequence_vector(int64_t(m) * 5000, 1, 5000),
                                      int_sequence_vector(int64_t(m) * 5000, 1, 5000)};
        ASSERT_TRUE(joinprobe_push(st, m, block_of_cells(cells)));
    }
    std::vector<JoinProbeState> states;
    states.push_back(std::move(st));
    auto cols = ok(joinprobe_finish(*chain, std::move(states)));
    std::vector<OI> rows, twice;
    for (int64_t i = 0; i < 10000; ++i) rows.push_back(i), twice.push_back(2 * i);
    for (size_t c = 0; c < cols.size(); ++c) {
        ASSERT_EQ(cols[c]->enc(), Encoding::Directory);
        for (const Cell* b : cols[c]->children()) EXPECT_TRUE(b->lanes >= 1 && b->lanes <= BLOCK_LANES);
        EXPECT_EQ(int_lanes(cols[c]), c == 2 ? twice : rows);
    }
}

// ---- chain decisions ----

PhysPlan native_scan(const std::string& path, std::vector<std::string> names) {
    PhysPlan p;
    Schema s;
    for (const auto& n : names) s.push(n, Kind::Int);
    p.source.kind.v = SourceKind::Native{std::nullopt, path, s};
    p.source.columns = std::move(names);
    p.schema = std::move(s);
    return p;
}
PhysPlan join_of(PhysPlan l, PhysPlan r, std::vector<NamePair> on, JoinKind kind) {
    PhysPlan p;
    p.source.kind.v = SourceKind::Join{std::move(on), std::make_unique<PhysPlan>(std::move(l)),
                                       std::make_unique<PhysPlan>(std::move(r)), kind};
    return p;
}

TEST(StreamJoinChain, ShapeDecisions) {
    const std::vector<NamePair> one = {{"k", "k"}};
    auto probe_of = [](const PhysPlan& j, std::vector<ChainStep>& steps) {
        const auto& s = std::get<SourceKind::Join>(j.source.kind.v);
        return plan_join_chain(*s.left, *s.right, s.on, s.kind, steps);
    };
    // Inputs of equal (here unmeasurable) size: the right input is tried first.
    std::vector<ChainStep> steps;
    PhysPlan inner = join_of(native_scan("/nonexistent/l", {"k"}), native_scan("/nonexistent/r", {"k"}), one,
                             JoinKind::Inner);
    const auto& ij = std::get<SourceKind::Join>(inner.source.kind.v);
    EXPECT_EQ(probe_of(inner, steps), ij.right.get());
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FALSE(steps[0].probe_is_left);
    // Every other kind probes with its left input.
    steps.clear();
    PhysPlan left = join_of(native_scan("/nonexistent/l", {"k"}), native_scan("/nonexistent/r", {"k"}), one,
                            JoinKind::Left);
    EXPECT_EQ(probe_of(left, steps), std::get<SourceKind::Join>(left.source.kind.v).left.get());
    EXPECT_TRUE(steps[0].probe_is_left);
    // A chain through a nested join: outermost step first.
    steps.clear();
    PhysPlan nested = join_of(join_of(native_scan("/nonexistent/p", {"k", "j"}), native_scan("/nonexistent/a", {"k"}),
                                      one, JoinKind::Semi),
                              native_scan("/nonexistent/b", {"j"}), {{"j", "j"}}, JoinKind::Left);
    ASSERT_NE(probe_of(nested, steps), nullptr);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].kind, JoinKind::Left);
    EXPECT_EQ(steps[1].kind, JoinKind::Semi);
    // Three keys, a row limit or a breaker stage never chain.
    steps.clear();
    PhysPlan three = join_of(native_scan("/nonexistent/l", {"a", "b", "c"}), native_scan("/nonexistent/r", {"a", "b", "c"}),
                             {{"a", "a"}, {"b", "b"}, {"c", "c"}}, JoinKind::Left);
    EXPECT_EQ(probe_of(three, steps), nullptr);
    PhysPlan limited = native_scan("/nonexistent/l", {"k"});
    limited.source.limit = 10;
    EXPECT_EQ(probe_of(join_of(std::move(limited), native_scan("/nonexistent/r", {"k"}), one, JoinKind::Left), steps),
              nullptr);
    PhysPlan sorted = native_scan("/nonexistent/l", {"k"});
    sorted.stages.push_back(Stage{Stage::Sort{{SortKey{"k", false}}}});
    EXPECT_EQ(probe_of(join_of(std::move(sorted), native_scan("/nonexistent/r", {"k"}), one, JoinKind::Left), steps),
              nullptr);
    EXPECT_TRUE(steps.empty());
}

BuildSide table_side(std::vector<std::string> names) {
    BuildSide::Table t;
    for (size_t i = 0; i < names.size(); ++i) t.kinds.push_back(Kind::Int), t.columns.push_back(ints({OI(i)}));
    t.names = std::move(names);
    return BuildSide{std::move(t)};
}

TEST(StreamJoinChain, DeferredBuildJoinBecomesTwoLevels) {
    // left (k, j, s) joined with right (j, t) on j: output k, j, s, t.
    auto deferred = [] {
        BuildSide::DeferredJoin d;
        d.names = {"k", "j", "s", "t"};
        d.kinds.assign(4, Kind::Int);
        d.left_key = "j";
        d.right_key = "j";
        d.left = std::make_unique<BuildSide>(table_side({"k", "j", "s"}));
        d.right = std::make_unique<BuildSide>(table_side({"j", "t"}));
        return BuildSide{std::move(d)};
    };
    auto layout_of = [](uint64_t probe_cols) {
        ChainLayout l;
        for (uint64_t i = 0; i < probe_cols; ++i) l.names.push_back("p" + std::to_string(i)), l.kinds.push_back(Kind::Int);
        return l;
    };
    using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
    // The outer key in the left side: the left side is level 0, keyed by the
    // probe; the right side is keyed by the left side's j.
    ChainLayout l = layout_of(2);
    auto pos = add_build_side(deferred(), {{0, 1}}, JoinKind::Inner, l);
    ASSERT_TRUE(pos);
    EXPECT_EQ(*pos, (std::vector<uint64_t>{2, 3, 4, 6}));
    ASSERT_EQ(l.levels.size(), 2u);
    EXPECT_EQ(l.levels[0].key_pairs, (Pairs{{0, 1}}));
    EXPECT_EQ(l.levels[1].key_pairs, (Pairs{{0, 3}}));
    EXPECT_EQ(l.levels[1].first_position, 5u);
    // The outer key t in the right side (index 3 of the output, 1 of the
    // right side past its dropped key): the right side comes first.
    l = layout_of(1);
    pos = add_build_side(deferred(), {{3, 0}}, JoinKind::Inner, l);
    ASSERT_TRUE(pos);
    EXPECT_EQ(l.levels[0].key_pairs, (Pairs{{1, 0}}));
    EXPECT_EQ(l.levels[1].key_pairs, (Pairs{{1, 1}}));
    EXPECT_EQ(*pos, (std::vector<uint64_t>{3, 4, 5, 2}));
    // Two key pairs never defer; a key of another kind is not applicable.
    l = layout_of(2);
    EXPECT_FALSE(add_build_side(deferred(), {{0, 0}, {1, 1}}, JoinKind::Inner, l));
    l = layout_of(1);
    l.kinds[0] = Kind::Float;
    EXPECT_FALSE(add_build_side(table_side({"k"}), {{0, 0}}, JoinKind::Inner, l));
}

TEST(StreamJoinChain, WorthItAndSampleRows) {
    EXPECT_TRUE(stream_join_pays(150000, 100000));
    EXPECT_TRUE(stream_join_pays(200000, 100000));
    EXPECT_FALSE(stream_join_pays(200001, 100000));
    EXPECT_FALSE(stream_join_pays(250000, 100000));
    EXPECT_TRUE(stream_join_pays(UINT64_MAX, UINT64_MAX / 2 + 1));
    // 1,000,000 rows: 489 morsels, 12 sampled at a stride of 40.
    const auto rows = sample_rows(40, 1000000, 12);
    EXPECT_EQ(rows.size(), 12u * 2048);
    EXPECT_EQ(rows[2048], 40u * 2048);
    EXPECT_EQ(rows.back(), 11u * 40 * 2048 + 2047);
    // The last morsel is cut at the row count.
    const auto tail = sample_rows(1, 2100, 12);
    EXPECT_EQ(tail.size(), 2100u);
}

// A fused route that declines after building its chain leaves it to the
// stream join of the same join, whose build side then runs once: the query's
// rows_out equals that of the stream join alone (a second build would add
// its rows again). A chain asked for and not built is not asked for again.
TEST(StreamJoinChain, DeclinedFusedRouteHandsItsChainToTheStreamJoin) {
    native_test::TmpDir tmp;
    const std::string probe = tmp.file("p");
    const uint64_t n = 70'000;
    std::vector<OI> k(n), x(n), bk, bv;
    for (uint64_t i = 0; i < n; ++i) k[i] = int64_t(i % 1000), x[i] = int64_t(i);
    for (int64_t i = 0; i < 500; ++i) bk.push_back(i * 2), bv.push_back(i);
    const std::vector<std::string> pnames = {"k", "x"}, bnames = {"k", "v"};
    ASSERT_TRUE(write_table_dir(ok(table_from_columns(pnames, {ints(k), ints(x)})).get(), probe).has_value());
    PhysPlan build;
    build.source.kind.v = SourceKind::Table{ok(table_from_columns(bnames, {ints(bk), ints(bv)}))};
    build.source.columns = bnames;
    build.schema.push("k", Kind::Int);
    build.schema.push("v", Kind::Int);
    PhysPlan plan = join_of(native_scan(probe, pnames), std::move(build), {{"k", "k"}}, JoinKind::Inner);
    // A projection in another order than the chain's (k, x, v): declined once built.
    plan.source.columns = {"x", "k", "v"};
    plan.stages.push_back(Stage{Stage::GlobalAgg{{agg(AggFn::Count, "c", "x", Kind::Int)}, std::nullopt}});
    const auto& join = std::get<SourceKind::Join>(plan.source.kind.v);

    QueryCtx alone;
    OpUsage usage;
    auto ref = run_stream_join(*join.left, *join.right, join.on, join.kind, alone, 2, usage);
    ASSERT_TRUE(ref && *ref);
    const uint64_t matched = n / 2;
    ASSERT_EQ((**ref).columns.at(0)->lanes, matched);

    QueryCtx ctx;
    ChainHandover handover;
    EXPECT_FALSE(run_join_aggregate(plan, join, ctx, 2, usage, &handover).has_value());
    EXPECT_TRUE(handover.asked);
    ASSERT_TRUE(handover.plan.has_value());
    auto out = run_stream_join(*join.left, *join.right, join.on, join.kind, ctx, 2, usage, &handover);
    ASSERT_TRUE(out && *out);
    EXPECT_FALSE(handover.plan.has_value());
    EXPECT_EQ((**out).names, (**ref).names);
    EXPECT_EQ(int_lanes((**out).columns.at(1)), int_lanes((**ref).columns.at(1)));
    EXPECT_EQ(ctx.rows_out.load(), alone.rows_out.load());
    // Without the handover the build side runs again and counts again.
    QueryCtx twice;
    EXPECT_FALSE(run_join_aggregate(plan, join, twice, 2, usage).has_value());
    ASSERT_TRUE(run_stream_join(*join.left, *join.right, join.on, join.kind, twice, 2, usage).has_value());
    EXPECT_EQ(twice.rows_out.load(), alone.rows_out.load() + bk.size());

    ChainHandover declined;
    declined.asked = true;
    QueryCtx none;
    EXPECT_FALSE(run_stream_join(*join.left, *join.right, join.on, join.kind, none, 2, usage, &declined).has_value());
    EXPECT_EQ(none.rows_out.load(), 0u);
}

}  // namespace
}  // namespace dravik
