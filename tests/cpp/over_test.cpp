// Partitioned windows: which route answers which shape of keys and inner
// expression, every route against the general one, cancellation on every
// route, the chunk kernel's group numbering and the encoded input's reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "encode/encode.h"
#include "exec/sort.h"
#include "exec/window/over.h"
#include "exec/window/window.h"
#include "pipeline/mod/ctx.h"
#include "pool/reaper.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

struct RouteScope {
    explicit RouteScope(OverRoute r) { set_over_first_route(r); }
    ~RouteScope() { set_over_first_route(OverRoute::None); }
};

Expr over_k(KernelResult<Expr> inner) {
    auto e = Expr::over(std::move(*inner), {Expr::col("k")});
    EXPECT_TRUE(e);
    return std::move(*e);
}

struct Answer {
    KernelResult<CellRef> col;
    OverRoute route;
};

Answer run(const Expr& e, const std::vector<CellRef>& cols, OverRoute first = OverRoute::None,
           bool cancelled = false) {
    const RouteScope scope(first);
    QueryCtx ctx;
    if (cancelled) ctx.cancel();
    const std::vector<std::string> names = {"k", "v"};
    auto col = eval_column_expr(e, cols, names, cols[0]->lanes, ctx);
    return {std::move(col), last_over_route(ctx)};
}

std::vector<CellRef> table(const std::vector<OS>& keys) {
    std::vector<OI> v;
    for (size_t i = 0; i < keys.size(); ++i) v.push_back(i % 5 == 3 ? OI() : OI(int64_t(i * 7 % 11) - 3));
    return {strs(keys), ints(v)};
}

std::vector<OS> keys_of(const std::string& s) {
    std::vector<OS> out;
    for (char c : s) out.push_back(c == '_' ? OS() : OS(std::string(1, c)));
    return out;
}

// Which route answers, and that it answers with the general route's column.
TEST(Over, RoutesTakeTheirShapesAndAgreeWithTheGeneralRoute) {
    const auto v = Expr::col("v");
    struct Case {
        std::string keys;
        Expr e;
        OverRoute want;
    };
    const std::vector<Case> cases = {
        {"aaabbbcccddd", over_k(Expr::rank(v, RankMethod::Min, false)), OverRoute::RunClustered},
        {"aaabbbcccddd", over_k(Expr::cum_sum(v)), OverRoute::RunClustered},
        {"abababababab", over_k(Expr::cum_sum(v)), OverRoute::Segmented},
        {"aaabbbaaa", over_k(Expr::rank(v, RankMethod::Min, false)), OverRoute::Segmented},
        {"aaabbbaaa", over_k(Expr::diff(v)), OverRoute::Segmented},
        {"ab_ab_ab_ab_", over_k(Expr::shift(v, 64)), OverRoute::Segmented},
        {"ab_ab_ab_ab_", over_k(Expr::shift(v, 65)), OverRoute::Segmented},
        {"ab_ab_ab_ab_", over_k(Expr::rank(v, RankMethod::Dense, true)), OverRoute::Segmented},
        {"ab_ab_ab_ab_", over_k(Expr::sum(v)), OverRoute::Aggregate},
        {"ab_ab_ab_ab_", over_k(Expr::mean(v)), OverRoute::Aggregate},
        {"ab_ab_ab_ab_", over_k(Expr::median(v)), OverRoute::General},
    };
    for (const Case& c : cases) {
        const std::vector<CellRef> cols = table(keys_of(c.keys));
        Answer got = run(c.e, cols);
        ASSERT_TRUE(got.col) << c.keys;
        EXPECT_EQ(got.route, c.want) << c.keys;
        Answer general = run(c.e, cols, OverRoute::General);
        ASSERT_TRUE(general.col);
        EXPECT_EQ(general.route, OverRoute::General);
        // The routes after the one that answered agree as well.
        std::vector<Answer> answers = {std::move(got)};
        for (OverRoute first : {OverRoute::Segmented, OverRoute::Direct})
            if (uint8_t(first) > uint8_t(c.want)) answers.push_back(run(c.e, cols, first));
        for (const Answer& a : answers) {
            ASSERT_TRUE(a.col) << c.keys;
            ASSERT_EQ((*a.col)->kind, (*general.col)->kind) << c.keys;
            if ((*a.col)->kind_enum() == Kind::Float)
                EXPECT_EQ(float_lanes(*a.col), float_lanes(*general.col)) << c.keys << " " << int(a.route);
            else
                EXPECT_EQ(int_lanes(*a.col), int_lanes(*general.col)) << c.keys << " " << int(a.route);
        }
    }
    // The direct scans keep their own shapes when the segmented route is passed over.
    EXPECT_EQ(run(over_k(Expr::cum_sum(v)), table(keys_of("abababababab")), OverRoute::Direct).route, OverRoute::Direct);
    EXPECT_EQ(run(over_k(Expr::shift(v, 65)), table(keys_of("ab_ab_ab_ab_")), OverRoute::Direct).route,
              OverRoute::General);
    // Runs of one row and a two-row table of two keys decline at the run count.
    EXPECT_EQ(run(over_k(Expr::rank(v, RankMethod::Min, false)), table(keys_of("ab"))).route, OverRoute::Segmented);
    EXPECT_EQ(run(over_k(Expr::rank(v, RankMethod::Min, false)), table(keys_of("ab")), OverRoute::Direct).route,
              OverRoute::General);
}

TEST(Over, CancelledBeforehandEveryRouteAnswersCancelled) {
    const auto v = Expr::col("v");
    struct Case {
        std::string keys;
        Expr e;
        OverRoute first;
    };
    const std::vector<Case> cases = {
        {"abab", over_k(Expr::sum(v)), OverRoute::Aggregate},
        {"aaabbb", over_k(Expr::rank(v, RankMethod::Min, false)), OverRoute::RunClustered},
        {"abab", over_k(Expr::cum_sum(v)), OverRoute::Segmented},
        {"abab", over_k(Expr::cum_sum(v)), OverRoute::Direct},
        {"abab", over_k(Expr::rank(v, RankMethod::Min, false)), OverRoute::General},
    };
    for (const Case& c : cases) {
        Answer got = run(c.e, table(keys_of(c.keys)), c.first, true);
        ASSERT_FALSE(got.col) << int(c.first);
        EXPECT_EQ(got.col.error(), KernelError::cancelled()) << int(c.first);
    }
}

// A chunk of the broadcast looks at the flag as it folds and stops part way
// once it is set; a cancelled broadcast answers Cancelled (its chunks' groups
// go to the release thread) and the next evaluation gives the column.
TEST(Over, BroadcastStopsAtTheFlagAndLeavesTheProcessUsable) {
    const uint64_t n = 2 * CHUNK_CANCEL_ROWS + 5;
    std::vector<OI> k, v;
    for (uint64_t i = 0; i < n; ++i) k.push_back(int64_t(i * 7919 % 50000)), v.push_back(int64_t(i % 97));
    const std::vector<CellRef> cols = {ints(k), ints(v)};
    reset_vm_scratch();
    std::vector<KeyIdList> ids(1);
    {
        VmScratchBorrow scratch;
        column_key_ids(cols[0], *scratch, ids[0]);
    }
    const SortKeyColumn values = sort_key_encode(cols[1]);
    std::atomic<uint8_t> flag{1};
    PartitionAggTask t{0 /* sum */, 0.0, &ids, &values, 0, n, Kind::Int, &flag};
    EXPECT_TRUE(aggregate_chunk_groups(t).gids.empty());
    flag.store(0);
    EXPECT_EQ(aggregate_chunk_groups(t).gids.size(), n);

    const Expr e = over_k(Expr::sum(Expr::col("v")));
    Answer cancelled = run(e, cols, OverRoute::Aggregate, true);
    ASSERT_FALSE(cancelled.col);
    EXPECT_EQ(cancelled.col.error(), KernelError::cancelled());
    Answer got = run(e, cols, OverRoute::Aggregate);
    release_drain();
    ASSERT_TRUE(got.col);
    EXPECT_EQ(got.route, OverRoute::Aggregate);
    Answer general = run(e, cols, OverRoute::General);
    ASSERT_TRUE(general.col);
    EXPECT_EQ(int_lanes(*got.col), int_lanes(*general.col));
}

// Keys B, A, B, C, A: local groups by first appearance.
TEST(Over, ChunkGroupsNumberPartitionsByFirstAppearance) {
    CellRef keys = strs({"B", "A", "B", "C", "A"});
    CellRef vals = ints({1, 2, OI(), 4, 5});
    reset_vm_scratch();
    std::vector<KeyIdList> ids(1);
    {
        VmScratchBorrow scratch;
        column_key_ids(keys, *scratch, ids[0]);
    }
    const SortKeyColumn values = sort_key_encode(vals);
    PartitionAggTask t{4 /* count */, 0.0, &ids, &values, 0, 5, Kind::Int};
    ChunkGroups g = aggregate_chunk_groups(t);
    EXPECT_EQ(g.gids, (std::vector<uint32_t>{0, 1, 0, 2, 1}));
    ASSERT_EQ(g.keys.size(), 3u);
    EXPECT_EQ(g.keys[0], std::vector<KeyId>{ids[0][0]});
    EXPECT_EQ(g.keys[1], std::vector<KeyId>{ids[0][1]});
    EXPECT_EQ(g.keys[2], std::vector<KeyId>{ids[0][3]});
    std::vector<OptVal> counts;
    for (Acc& a : g.accs) counts.push_back(std::move(a).finish());
    EXPECT_EQ(counts, (std::vector<OptVal>{Val(int64_t(1)), Val(int64_t(2)), Val(int64_t(1))}));
    t.start = t.end = 2;
    ChunkGroups empty = aggregate_chunk_groups(t);
    EXPECT_TRUE(empty.gids.empty() && empty.keys.empty() && empty.accs.empty());
}

// Delta lanes read through the cursor (fresh, consecutive, after a skipped
// lane, across blocks) equal a full decode; a chunk that starts inside a
// block folds from the right lane.
TEST(Over, EncodedInputReadsMatchFullDecode) {
    std::vector<int64_t> a(100), b(40);
    int64_t x = -5;
    for (size_t i = 0; i < a.size(); ++i) a[i] = x += int64_t(i * 37 % 23) - 4;
    for (size_t i = 0; i < b.size(); ++i) b[i] = int64_t(i * i) - 300;
    CellRef col = dir(Kind::Int, {delta_int_block(a, NO_MASK), delta_int_block(b, NO_MASK), for_int_block(b, NO_MASK)});
    ASSERT_EQ(std::get<IntKeyBlock>(sort_key_encode(col).blocks[0].acc).tag, IntKeyBlock::Tag::Delta);
    const std::vector<OI> want = int_lanes(col);
    const SortKeyColumn values = sort_key_encode(col);
    for (const std::vector<uint64_t>& rows : std::vector<std::vector<uint64_t>>{
             {0, 15, 16, 17}, {16}, {17}, {3, 4, 6, 7, 99, 100, 101, 139, 140, 179}, {31, 32, 33, 47, 48}}) {
        IntCursor cur;
        for (uint64_t r : rows) EXPECT_EQ(window_int_at(cur, values, r), *want[r]) << r;
    }
    std::vector<KeyIdList> none;
    int64_t tail = 0;
    for (uint64_t r = 37; r < 180; ++r) tail += *want[r];
    PartitionAggTask t{0 /* sum */, 0.0, &none, &values, 37, 180, Kind::Int};
    ChunkGroups g = aggregate_chunk_groups(t);
    ASSERT_EQ(g.accs.size(), 1u);
    EXPECT_EQ(std::move(g.accs[0]).finish(), OptVal(Val(tail)));
}

// Temporal inputs: the direct route takes shift only and leaves cumulative
// scans and diff to the whole-column kernel, so the answer (a refusal or a
// column) is the general route's whichever route is asked first.
TEST(Over, DirectRouteLeavesTemporalScansToTheGeneralRoute) {
    const auto v = Expr::col("v");
    const std::vector<OI> vals = {3, 1, OI(), 9, 4, 2};
    for (Kind kind : {Kind::Date, Kind::Timestamp, Kind::Time}) {
        const std::vector<CellRef> cols = {strs(keys_of("ababab")), ints(vals, kind)};
        const struct {
            Expr e;
            bool direct;
        } cases[] = {{over_k(Expr::cum_sum(v)), false}, {over_k(Expr::cum_min(v)), false},
                     {over_k(Expr::cum_max(v)), false}, {over_k(Expr::diff(v)), false},
                     {over_k(Expr::shift(v, 2)), true}};
        for (const auto& c : cases) {
            Answer general = run(c.e, cols, OverRoute::General);
            for (OverRoute first : {OverRoute::None, OverRoute::Segmented, OverRoute::Direct}) {
                Answer got = run(c.e, cols, first);
                ASSERT_EQ(got.col.has_value(), general.col.has_value()) << int(kind) << " " << int(first);
                if (got.col) {
                    EXPECT_EQ(got.route == OverRoute::Direct || got.route == OverRoute::Segmented, c.direct) << int(kind);
                    EXPECT_EQ((*got.col)->kind, (*general.col)->kind);
                    EXPECT_EQ(int_lanes(*got.col), int_lanes(*general.col)) << int(kind);
                } else {
                    EXPECT_EQ(got.col.error(), general.col.error()) << int(kind);
                }
            }
        }
    }
}

}  // namespace
}  // namespace dravik
