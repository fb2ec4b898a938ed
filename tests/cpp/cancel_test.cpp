// Finishes that can run long after the lanes end (the distinct count's
// partition merge, the grouped and global fold of the lanes' tables, the
// sort's code packing and column gather, a text column's gather in ranges)
// stop with Cancelled when the query's flag is set,
// instead of finishing work nobody waits for; with the flag clear they
// produce their result.
#include <gtest/gtest.h>

#include "decode/decode.h"
#include "exec/sortcodes.h"
#include "kernels/permute.h"
#include "exec/rowtable.h"
#include "kernels/take.h"
#include "pipeline/vector.h"
#include "pipeline/mod/driver.h"
#include "pipeline/sinks/distinct.h"
#include "pipeline/sinks/globalagg.h"
#include "pipeline/sinks/group.h"
#include "pool/reaper.h"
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

// A cancelled grouped finish gives its tables' bytes back to the query's
// budget before it returns and leaves the tables to the release thread: the
// sink and its budget may go before they are freed. With the flag clear the
// finish frees them itself, and the budget ends at zero as well.
TEST(FinishCancel, GroupedFinishSettlesTheBudgetAtOnce) {
    const AggSpec nu{AggFn{AggFn::NUnique}, "u", col_of("x", Kind::Int), std::nullopt, Kind::Int};
    for (bool cancel : {false, true}) {
        auto sink = std::make_unique<GroupSink>(*group_sink_new({GroupKey{"x", col_of("x", Kind::Int)}}, {nu},
                                                                {Kind::Int}, {Kind::Int}, uint64_t(1) << 40));
        std::vector<GroupLaneState> states;
        for (Block& b : two_lane_blocks(20000)) {
            states.push_back(group_new_state(*sink));
            ASSERT_TRUE(group_push(states.back(), std::move(b)).has_value());
        }
        ASSERT_GT(sink->budget->used.load(), 0u);
        QueryCtx ctx;
        if (cancel) ctx.cancel();
        auto r = group_finish(*sink, std::move(states), &ctx);
        EXPECT_EQ(r.has_value(), !cancel);
        if (cancel) EXPECT_TRUE(is_cancelled_error(r.error()));
        r = std::vector<CellRef>{};
        EXPECT_EQ(sink->budget->used.load(), 0u);
        sink.reset();
        release_drain();
        EXPECT_EQ(release_pending(), 0u);
    }
}

TEST(FinishCancel, SortGather) {
    const uint64_t n = 1000;
    std::vector<uint64_t> order(n);
    for (uint64_t i = 0; i < n; ++i) order[i] = n - 1 - i;
    auto perm = sort_permutation_new(RawVector<uint64_t>(order.begin(), order.end()), n);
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

// The fold of one lane's distinct values into another's (Int values through
// their pairs, text through its set) stops part way once the flag is set: the
// global fold's single row would otherwise fold every value of the lane.
TEST(FinishCancel, DistinctFoldOfOneRow) {
    // Past one stride of the fold's cancel look, so that a set flag is seen.
    const uint64_t n = 70000;
    const std::vector<AggSpec> aggs = {
        AggSpec{AggFn{AggFn::NUnique}, "u", col_of("x", Kind::Int), std::nullopt, Kind::Int},
        AggSpec{AggFn{AggFn::NUnique}, "w", col_of("s", Kind::Str), std::nullopt, Kind::Int}};
    const std::vector<Kind> inputs = {Kind::Int, Kind::Str};
    const RowLayout layout = *row_layout_for_keys(std::vector<Kind>{}, aggs, inputs);
    // A table of one row holding the values lo..lo+n of both inputs.
    auto table_of = [&](int64_t lo) {
        RowTable t = rowtable_new(layout, 1);
        const uint64_t h = rowtable_find_or_insert(t, 0, nullptr);
        std::vector<test_util::OI> xs;
        std::vector<test_util::OS> ss;
        for (uint64_t i = 0; i < n; ++i) xs.push_back(lo + int64_t(i)), ss.push_back("text " + std::to_string(lo + int64_t(i)));
        const CellRef cx = test_util::ints(xs), cs = test_util::strs(ss);
        const std::vector<uint64_t> handles(n, h);
        for (uint64_t slot = 0; slot < 2; ++slot)
            rowtable_update_vector(t, slot, vector_from_cell((slot == 0 ? cx : cs).get()), handles,
                                   is_text_slot(layout.slots[slot].kind));
        return t;
    };
    for (bool cancel : {false, true}) {
        RowTable dst = table_of(0);
        const RowTable src = table_of(int64_t(n));
        std::atomic<uint8_t> flag{uint8_t(cancel)};
        rowtable_for_each_row(src, [&](uint64_t, const uint8_t* row) { rowtable_combine_row(dst, row, src, &flag); });
        std::vector<CellRef> out = rowtable_emit_agg_columns(dst, aggs);
        ASSERT_EQ(out.size(), 2u);
        for (const CellRef& c : out) {
            const int64_t count = *test_util::int_lanes(c).at(0);
            if (cancel) EXPECT_LT(count, int64_t(2 * n));
            else EXPECT_EQ(count, int64_t(2 * n));
        }
    }
}

// A text column's gather runs in ranges of output rows that each look at the
// flag, whether its rows are read from view blocks or from Sym8 keys; with
// the flag clear the ranges give what one whole-column take gives, at one
// and at eight threads.
TEST(FinishCancel, TextGatherInRanges) {
    const uint64_t n = PERMUTE_PARALLEL_STR_MIN_ROWS + PERMUTE_STR_RANGE_ROWS / 2 + 5;
    std::vector<uint64_t> order(n);
    for (uint64_t i = 0; i < n; ++i) order[i] = (i * 7919) % n;  // 7919 is prime to n
    auto perm = sort_permutation_new(RawVector<uint64_t>(order.begin(), order.end()), n);
    std::vector<test_util::OS> shorts, longs;
    for (uint64_t i = 0; i < n; ++i) {
        shorts.push_back(i % 11 == 0 ? test_util::OS() : test_util::OS("s" + std::to_string(i % 5000)));
        longs.push_back(i % 13 == 0 ? test_util::OS() : test_util::OS("a longer text of row " + std::to_string(i)));
    }
    CellRef coded = test_util::strs(shorts);
    CellRef viewed = test_util::strs(longs);
    ASSERT_TRUE(str_vector_sym8_keys(coded.get()).has_value());
    ASSERT_FALSE(str_vector_sym8_keys(viewed.get()).has_value());
    for (const CellRef& col : {coded, viewed}) {
        const auto want = vector_into_str(ok(take(col, order)).get());
        for (uint64_t threads : test_util::ADDRESS_SANITIZED ? std::vector<uint64_t>{8} : std::vector<uint64_t>{1, 8}) {
            for (bool cancel : {false, true}) {
                std::atomic<uint8_t> flag{uint8_t(cancel)};
                PermuteHint hint;
                hint.threads = threads;
                hint.cancel = &flag;
                auto r = permute_column(ColumnTask{col, perm}, hint);
                if (cancel) {
                    ASSERT_FALSE(r.has_value());
                    EXPECT_TRUE(is_cancelled_error(r.error()));
                    continue;
                }
                ASSERT_TRUE(r.has_value());
                auto got = vector_into_str(r->get());
                ASSERT_EQ(got.values.size(), n);
                EXPECT_TRUE(got.values == want.values && got.validity == want.validity);
            }
        }
    }
}

// The sort codes are not built, nor the radix pairs, once the flag is set.
TEST(FinishCancel, SortCodesAndRadix) {
    const uint64_t n = 5000;
    std::vector<test_util::OI> a, b;
    for (uint64_t i = 0; i < n; ++i) a.push_back(int64_t(i % 17)), b.push_back(int64_t(n - i));
    const CellRef ca = test_util::ints(a), cb = test_util::ints(b);
    const std::vector<SortCodeKey> keys = {{&ca, 0}, {&cb, 0}};
    std::atomic<uint8_t> clear{0}, set{1};
    auto codes = build_sort_codes(keys, n, 1, nullptr, &clear);
    ASSERT_TRUE(codes.has_value());
    EXPECT_FALSE(build_sort_codes(keys, n, 1, nullptr, &set).has_value());
    QueryCtx ctx;
    ctx.cancel();
    auto r = radix_sort_codes(std::span<const uint64_t>(codes->codes), codes->bits, ctx, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().variant(), KernelError::Variant::Cancelled);
}

}  // namespace
}  // namespace dravik
