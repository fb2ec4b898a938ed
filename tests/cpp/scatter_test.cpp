// Scatter-gather planning and merge without workers: the slice ranges, the
// partition predicate, the cut and its refusals, the split of each aggregate,
// and merges of hand-made partial replies (null means, clipped variances).
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "dist/scatter.h"
#include "frame/frame.h"
#include "io/native/writer.h"
#include "kernels/table.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

CellRef table_of(std::vector<std::string> names, std::vector<CellRef> cols) {
    return ok(table_from_columns(names, std::move(cols)));
}

Plan table_scan(CellRef t) { return *frame_plan(Frame(std::move(t))).result(); }

struct NativeDir {
    std::string path;
    explicit NativeDir(uint64_t rows) {
        path = (std::filesystem::temp_directory_path() / ("dv-scatter-" + std::to_string(getpid()) + "-" +
                                                          std::to_string(rows)))
                   .string();
        std::vector<OI> k(rows), x(rows);
        for (uint64_t i = 0; i < rows; ++i) {
            k[i] = int64_t(i % 3);
            x[i] = int64_t(i);
        }
        CellRef t = table_of({"k", "x"}, {ints(k), ints(x)});
        EXPECT_TRUE(write_table_dir(t.get(), path).has_value());
    }
    ~NativeDir() { std::filesystem::remove_all(path); }
    Plan scan() const { return *Plan::scan_native(path).result(); }
};

}  // namespace

TEST(ScatterPlan, SliceRanges) {
    auto ten_m = slice_ranges(10'000'000, 2);
    ASSERT_EQ(ten_m.size(), 8u);
    for (size_t k = 0; k < 7; ++k) EXPECT_EQ(ten_m[k], std::make_pair(k * 1'251'328, uint64_t(1'251'328)));
    EXPECT_EQ(ten_m[7].second, 1'240'704u);
    EXPECT_EQ(slice_ranges(1000, 3), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1000}}));
    EXPECT_TRUE(slice_ranges(0, 2).empty());
}

TEST(ScatterPlan, PartitionPredicatePlacesEveryKeyOnce) {
    CellRef t = table_of({"k"}, {ints({-1, 4, 0, 5, -3, std::nullopt, -6})});
    std::vector<std::vector<OI>> parts;
    for (uint64_t i = 0; i < 3; ++i) {
        LazyPlan lp = LazyPlan::filter(LazyPlan(table_scan(t)), ok(partition_predicate(3, i, "k")));
        CellRef out = *LazyPlan::collect(std::move(lp));
        parts.push_back(int_lanes(CellRef::retain(out->children()[1])));
    }
    EXPECT_EQ(parts[0], (std::vector<OI>{0, -3, -6}));
    EXPECT_EQ(parts[1], (std::vector<OI>{4}));
    EXPECT_EQ(parts[2], (std::vector<OI>{-1, 5}));
}

TEST(ScatterPlan, SplitOfEachAggregate) {
    auto split = [](Expr e) { return split_aggregate(e, 2); };
    auto names = [](const std::vector<Expr>& v) {
        std::vector<std::string> out;
        for (const Expr& e : v) out.emplace_back(*expr_output_name(e));
        return out;
    };
    auto sum = split(ok(Expr::alias(ok(Expr::sum(col("x"))), "total")));
    ASSERT_TRUE(sum);
    EXPECT_EQ(names(sum->partials), (std::vector<std::string>{"__p2_s"}));
    EXPECT_EQ(*expr_output_name(sum->final_grouped), "total");
    auto mean = split(ok(Expr::mean(col("x"))));
    ASSERT_TRUE(mean);
    EXPECT_EQ(names(mean->partials), (std::vector<std::string>{"__p2_s", "__p2_n"}));
    EXPECT_EQ(*expr_output_name(mean->final_grouped), "x");  // as the undivided mean names it
    auto var = split(ok(Expr::var(col("x"))));
    ASSERT_TRUE(var);
    EXPECT_EQ(names(var->merges), (std::vector<std::string>{"__p2_s", "__p2_ss", "__p2_n"}));
    for (auto fn : {AggFn{AggFn::First}, AggFn{AggFn::Last}, AggFn{AggFn::Std}, AggFn{AggFn::Median},
                    AggFn{AggFn::NUnique}, AggFn::quantile(0.5)})
        EXPECT_FALSE(split(ok(Expr::agg(col("x"), fn)))) << int(fn.code);
    EXPECT_FALSE(split(ok(Expr::corr(col("x"), col("y")))));
    EXPECT_FALSE(split(ok(Expr::sum(ok(Expr::cum_sum(col("x")))))));
    EXPECT_FALSE(split(col("x")));
}

TEST(ScatterPlan, CutsOnlyThroughRowWiseNodes) {
    NativeDir big(5000), small(100);
    auto agg = [](Plan input) {
        return *LazyPlan::agg(LazyPlan(std::move(input)), {col("k")}, {ok(Expr::sum(col("x")))}).result();
    };
    // Sort and Slice above the group-by are stacked, root first.
    Plan top = ok(Plan::slice(ok(Plan::sort(agg(big.scan()), {SortKey{"x", true}})), 0, 2));
    auto cut = find_cut(top);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->node->is<Plan::GroupBy>());
    ASSERT_EQ(cut->stack.size(), 2u);
    EXPECT_TRUE(cut->stack[0]->is<Plan::Slice>() && cut->stack[1]->is<Plan::Sort>());

    // 5000 rows dominate 100 (5000 >= 8 x 100) across an inner join; a left
    // join counts its right side but never slices it.
    Plan inner = ok(Plan::join(big.scan(), small.scan(), {{"k", "k"}}, JoinKind::Inner));
    auto d = dominant_native_scan(inner);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rows, 5000u);
    Plan left = ok(Plan::join(small.scan(), big.scan(), {{"k", "k"}}, JoinKind::Left));
    EXPECT_FALSE(dominant_native_scan(left));
    EXPECT_EQ(total_native_rows(left), 5100u);
    EXPECT_EQ(find_shuffle_join(left), nullptr);
    Plan semi = ok(Plan::join(small.scan(), big.scan(), {{"k", "k"}}, JoinKind::Semi));
    EXPECT_EQ(find_shuffle_join(semi), &semi);

    // A window or an aggregate on the way to the scan stops the division.
    Plan windowed = ok(Plan::with_columns(big.scan(), {ok(Expr::alias(ok(Expr::cum_sum(col("x"))), "c"))}));
    EXPECT_FALSE(dominant_native_scan(windowed));
    EXPECT_FALSE(find_cut(agg(windowed)));
    // A filter above the group-by leaves no cut.
    EXPECT_FALSE(find_cut(ok(Plan::filter(agg(big.scan()), ok(Expr::gt(col("x"), li(0)))))));

    // The sliced copy wraps exactly the chosen scan.
    Plan filtered = ok(Plan::filter(big.scan(), ok(Expr::gt(col("x"), li(10)))));
    auto dom = dominant_native_scan(filtered);
    ASSERT_TRUE(dom);
    Plan sliced = ok(slice_scan_plan(filtered, dom->scan, 2048, 100));
    const auto* s = sliced.as<Plan::Filter>()->input->as<Plan::Slice>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->offset, 2048u);
    EXPECT_TRUE(s->input->is<Plan::Scan>());
}

TEST(ScatterMerge, PartialRepliesMergeToTheUndividedValues) {
    // The cut: group by k, mean of x and variance of x.
    CellRef src = table_of({"k", "x"}, {ints({1}), ints({1})});
    Plan cut_plan = *LazyPlan::agg(LazyPlan(table_scan(src)), {col("k")},
                                   {ok(Expr::alias(ok(Expr::mean(col("x"))), "m")),
                                    ok(Expr::alias(ok(Expr::var(col("x"))), "v"))})
                         .result();
    CutSplit split = *split_cut(cut_plan);
    Cut cut{&cut_plan, {}};
    // Two replies. Key 1: values only null (sum null, count 0). Key 2: one
    // value in all. Key 3: values 1e8 + {0, 1e-8, ...} whose sums round to
    // a slightly negative spread.
    const double big = 1e8;
    auto reply = [&](std::vector<OI> k, std::vector<OF> s, std::vector<OF> ss, std::vector<OI> n) {
        return table_of({"k", "__p0_s", "__p0_n", "__p1_s", "__p1_ss", "__p1_n"},
                        {ints(k), floats(s), ints(n), floats(s), floats(ss), ints(n)});
    };
    std::vector<CellRef> replies = {
        reply({1, 2, 3}, {std::nullopt, 4.0, big}, {std::nullopt, 16.0, big * big}, {0, 1, 1}),
        reply({1, 3}, {std::nullopt, big}, {std::nullopt, big * big - 64.0}, {0, 1}),
    };
    Plan merge = *merge_plan(split, cut, std::move(replies));
    merge = ok(Plan::sort(std::move(merge), {SortKey{"k", false}}));
    CellRef out = *LazyPlan::collect(LazyPlan(std::move(merge)));
    EXPECT_EQ(float_lanes(CellRef::retain(out->children()[2])), (std::vector<OF>{std::nullopt, 4.0, big}));
    EXPECT_EQ(float_lanes(CellRef::retain(out->children()[3])), (std::vector<OF>{std::nullopt, std::nullopt, 0.0}));
    // No reply at all is no merge (the query then runs locally).
    auto none = merge_plan(split, cut, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().variant(), EngineError::Variant::Type);
}
