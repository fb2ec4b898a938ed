// Finishes that can run long after the lanes end (the distinct count's
// partition merge, the grouped and global fold of the lanes' tables, the
// sort's column gather) stop with Cancelled when the query's flag is set,
// instead of finishing work nobody waits for; with the flag clear they
// produce their result.
#include <gtest/gtest.h>

#include "kernels/permute.h"
#include "pipeline/mod/driver.h"
#include "pipeline/sinks/distinct.h"
#include "pipeline/sinks/globalagg.h"
#include "pipeline/sinks/group.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::ok;

Program col_of(const char* name, Kind kind) {
    Schema s;
    s.push(name, kind);
    return ok(compile_program(Expr::col(name), s));
}

// Two lanes' blocks of one Int column x with values v, v + 1, ...
std::vector<Block> two_lane_blocks(uint64_t rows) {
    std::vector<Block> out;
    for (uint64_t lane = 0; lane < 2; ++lane) {
        std::vector<test_util::OI> v;
        for (uint64_t i = 0; i < rows; ++i) v.push_back(int64_t(lane * rows + i));
        CellRef c = test_util::ints(v);
        out.push_back(block_of_cells(std::span<const CellRef>(&c, 1)));
    }
    return out;
}

bool is_cancelled_error(const EngineError& e) { return e.variant() == EngineError::Variant::Cancelled; }

TEST(FinishCancel, DistinctCount) {
    for (bool cancel : {false, true}) {
        DistinctSink sink = distinct_sink_new(col_of("x", Kind::Int), Kind::Int, ~uint64_t(0));
        std::vector<DistinctLaneState> states;
        for (Block& b : two_lane_blocks(5000)) {
            states.push_back(distinct_state_new(sink));
            ASSERT_TRUE(distinct_push(states.back(), std::move(b)).has_value());
        }
        QueryCtx ctx;
        if (cancel) ctx.cancel();
        auto r = distinct_finish_parallel(std::move(states), &ctx);
        if (cancel) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(is_cancelled_error(r.error()));
        } else {
            EXPECT_EQ(test_util::int_lanes(ok(std::move(r)).at(0)).at(0), 10000);
        }
    }
}

TEST(FinishCancel, GlobalAndGroupedFold) {
    const AggSpec nu{AggFn{AggFn::NUnique}, "u", col_of("x", Kind::Int), std::nullopt, Kind::Int};
    for (bool cancel : {false, true}) {
        QueryCtx ctx;
        if (cancel) ctx.cancel();

        auto gsink = globalagg_sink_new({nu}, {Kind::Int}, ~uint64_t(0));
        ASSERT_TRUE(gsink.has_value());
        std::vector<GlobalAggState> gstates;
        for (Block& b : two_lane_blocks(5000)) {
            gstates.push_back(globalagg_new_state(*gsink));
            ASSERT_TRUE(globalagg_push(gstates.back(), std::move(b)).has_value());
        }
        auto g = globalagg_finish(*gsink, std::move(gstates), &ctx);

        // Grouped by x itself: 40000 groups of one value each, merged in two
        // partitions each well past the merge's cancel stride.
        auto sink = group_sink_new({GroupKey{"x", col_of("x", Kind::Int)}}, {nu}, {Kind::Int}, {Kind::Int},
                                   ~uint64_t(0));
        ASSERT_TRUE(sink.has_value());
        std::vector<GroupLaneState> states;
        for (Block& b : two_lane_blocks(20000)) {
            states.push_back(group_new_state(*sink));
            ASSERT_TRUE(group_push(states.back(), std::move(b)).has_value());
        }
        auto r = group_finish(*sink, std::move(states), &ctx);
        if (cancel) {
            ASSERT_FALSE(g.has_value());
            EXPECT_TRUE(is_cancelled_error(g.error()));
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(is_cancelled_error(r.error()));
        } else {
            EXPECT_EQ(test_util::int_lanes(ok(std::move(g)).at(0)).at(0), 10000);
            std::vector<CellRef> cols = ok(std::move(r));
            ASSERT_EQ(cols.size(), 2u);
            EXPECT_EQ(cols[0]->lanes, 40000u);
        }
    }
}

TEST(FinishCancel, SortGather) {
    const uint64_t n = 1000;
    std::vector<uint64_t> order(n);
    for (uint64_t i = 0; i < n; ++i) order[i] = n - 1 - i;
    auto perm = sort_permutation_new(order, n);
    for (bool cancel : {false, true}) {
        std::atomic<uint8_t> flag{uint8_t(cancel)};
        std::vector<test_util::OI> v;
        for (uint64_t i = 0; i < n; ++i) v.push_back(int64_t(i));
        std::vector<ColumnTask> tasks;
        tasks.push_back(ColumnTask{test_util::ints(v), perm});
        PermuteHint hint;
        hint.cancel = &flag;
        auto r = permute_columns_thread(std::move(tasks), hint);
        if (cancel) {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(is_cancelled_error(r.error()));
        } else {
            EXPECT_EQ(test_util::int_lanes(ok(std::move(r)).at(0)).front(), int64_t(n - 1));
        }
    }
}

}  // namespace
}  // namespace dravik
