// The sorted-key group sink: runs within and across blocks and lanes, the
// folds' edge values, descending keys refused, and the route that picks it
// against the row-table sink on the same query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "builder/builder.h"
#include "blocks/layout.h"
#include "encode/encode.h"
#include "exec/query.h"
#include "kernels/table.h"
#include "mask.h"
#include "pipeline/vector.h"
#include "pipeline/sinks/group_sorted.h"
#include "pipeline/sinks/group_vec.h"
#include "group_specs.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::group_specs;
using namespace dravik::test_util;

namespace {

// The row count comes from the first cell alone, so callers must pass cells of equal length, the
// key column first. An empty list gives a block of zero rows and no columns.
Block block_of(std::vector<CellRef> cells) {
    Block b;
    // Read before the loop below, which moves the cells out of the vector.
    b.rows = cells.empty() ? 0 : cells[0]->lanes;
    for (auto& c : cells) b.columns.push_back(BlockColumn::of(LaneSourceRc::make<CellLaneSource>(std::move(c))));
    return b;
}
// The key program reads column 0 in every spec built here, so aggregate inputs start at column 1.
// `inputs` runs parallel to `aggs`, one kind per aggregate, and a Corr over two columns still
// takes one entry.
SortedGroupSpec spec_of(Kind key_kind, std::vector<AggSpec> aggs, std::vector<Kind> inputs) {
    SortedGroupSpec s;
    s.key = {"k", col_prog(0)};
    s.aggs = std::move(aggs);
    s.input_kinds = std::move(inputs);
    s.key_kind = key_kind;
    return s;
}

}  // namespace

TEST(SortedGroupSink, RunsAcrossBlocksAndLanes) {
    // Key 5 spans three lanes (the middle one holds only 5): one group.
    SortedGroupSpec spec = spec_of(Kind::Int, {agg(AggFn::Count, 1, Kind::Int), agg(AggFn::Sum, 1, Kind::Int)},
                                   {Kind::Int, Kind::Int});
    std::vector<SortedGroupState> lanes;
    // Four states are made but lane 2 is never pushed to, so the finish has to carry key 5 from
    // lane 1 to lane 3 across an empty state.
    for (int i = 0; i < 4; ++i) lanes.push_back(group_sorted_new_state(spec));
    ASSERT_TRUE(group_sorted_push(lanes[0], block_of({ints({1, 1, 5}), ints({1, 2, 3})})));
    ASSERT_TRUE(group_sorted_push(lanes[1], block_of({ints({5, 5}), ints({10, 20})})));
    // This block continues key 5 with a null input. Count and Sum both pass over it, while the
    // key's run stays open for lane 3.
    ASSERT_TRUE(group_sorted_push(lanes[1], block_of({ints({5}), ints({std::nullopt})})));
    ASSERT_TRUE(group_sorted_push(lanes[3], block_of({ints({5, 9}), ints({100, 7})})));
    QueryCtx ctx;
    // The finish takes the states by move and joins them in vector order, so lane i must hold keys
    // no greater than those of lane i + 1. The spec is only read and serves again below.
    auto out = group_sorted_finish(spec, std::move(lanes), ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(int_lanes((*out)[0]), (std::vector<OI>{1, 5, 9}));
    // Key 5 counts 3, then 10 and 20, then 100: four values, the null left out. Their sum is 133,
    // as the next line expects.
    EXPECT_EQ(int_lanes((*out)[1]), (std::vector<OI>{2, 4, 1}));
    EXPECT_EQ(int_lanes((*out)[2]), (std::vector<OI>{3, 133, 7}));

    // A Seq step-1 key over 2048 rows: 2048 groups. SumInt of Seq(10, 3)
    // lanes 2 to 4 (one group) is 57.
    std::vector<int64_t> seq(2048);
    for (int64_t i = 0; i < 2048; ++i) seq[i] = i;
    // The builder may return a null cell when the values do not form a sequence, hence the check
    // before use. The same cell then serves as both key and input.
    CellRef sk = try_sequence_int_block(seq, NO_MASK);
    ASSERT_TRUE(sk);
    SortedGroupState one = group_sorted_new_state(spec);
    ASSERT_TRUE(group_sorted_push(one, block_of({sk, sk})));
    // The state already lists every group after the push, the still open last one included, so the
    // count can be read without a finish.
    EXPECT_EQ(one.keys.size(), 2048u);
    std::vector<int64_t> vals = {10, 13, 16, 19, 22};
    CellRef sv = try_sequence_int_block(vals, NO_MASK);
    ASSERT_TRUE(sv);
    SortedGroupState s57 = group_sorted_new_state(spec);
    // The two keys split the sequence after its second lane: 10 + 13 = 23 for key 0 and 16 + 19 +
    // 22 = 57 for key 1. The second group therefore starts in the middle of the sequence, where a
    // sum worked out from the sequence's first value would be wrong.
    ASSERT_TRUE(group_sorted_push(s57, block_of({ints({0, 0, 1, 1, 1}), sv})));
    std::vector<SortedGroupState> v57;
    v57.push_back(std::move(s57));
    auto o57 = group_sorted_finish(spec, std::move(v57), ctx);
    ASSERT_TRUE(o57);
    EXPECT_EQ(int_lanes((*o57)[2]), (std::vector<OI>{23, 57}));

    // No rows: typed empty columns; a cancel before the finish.
    std::vector<SortedGroupState> none;
    // One state that never saw a block. The output kinds can then come only from the spec, since
    // there are no values to take them from.
    none.push_back(group_sorted_new_state(spec));
    auto e = group_sorted_finish(spec, std::move(none), ctx);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)[0]->lanes, 0u);
    EXPECT_EQ((*e)[1]->kind_enum(), Kind::Int);
    QueryCtx cancelled;
    cancelled.cancelled = 1;
    // There are no lanes at all here, yet the cancel is still expected as an error and not as an
    // empty result. The context is a separate one so that `ctx` stays usable.
    auto c = group_sorted_finish(spec, {}, cancelled);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "query cancelled");
}

TEST(SortedGroupSink, FoldValuesAndTextKeys) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    SortedGroupSpec spec = spec_of(Kind::Str,
                                   {agg(AggFn::Min, 1, Kind::Float), agg(AggFn::Max, 1, Kind::Float),
                                    agg(AggFn::Std, 1, Kind::Float)},
                                   {Kind::Float, Kind::Float, Kind::Float});
    // NaN lanes are skipped by Min and Max; a NaN-only group is null.
    std::vector<SortedGroupState> lanes;
    lanes.push_back(group_sorted_new_state(spec));
    lanes.push_back(group_sorted_new_state(spec));
    // Group "a" starts with a NaN, so a fold that took its first lane as the starting minimum
    // would keep NaN, as every comparison with it is false. The expected values are 1.0 and 3.0
    // from the other two lanes.
    ASSERT_TRUE(group_sorted_push(lanes[0], block_of({strs({"a", "a", "a", "b"}), floats({nan, 3.0, 1.0, nan})})));
    // "bb" follows "b" across the lane boundary. One is a prefix of the other, so the join must
    // neither merge them nor take them as descending.
    ASSERT_TRUE(group_sorted_push(lanes[1], block_of({strs({"bb", "bb"}), floats({2.0, 4.0})})));
    QueryCtx ctx;
    auto out = group_sorted_finish(spec, std::move(lanes), ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(strings_of((*out)[0].get()), (std::vector<OS>{"a", "b", "bb"}));
    auto mins = float_lanes((*out)[1]);
    EXPECT_EQ(mins[0], OF(1.0));
    // Group "b" held a single NaN lane, so its minimum has no value at all and is not reported as
    // NaN.
    EXPECT_FALSE(mins[1]);
    EXPECT_EQ(float_lanes((*out)[2])[0], OF(3.0));
    // Std divides by n - 1: for 2 and 4 the mean is 3, the squared distances add up to 2, and 2 /
    // 1 gives the square root of 2. Dividing by n would give 1.
    EXPECT_NEAR(*float_lanes((*out)[3])[2], std::sqrt(2.0), 1e-12);
}

TEST(SortedGroupSink, DescendingKeysAreRefused) {
    SortedGroupSpec spec = spec_of(Kind::Int, {agg(AggFn::Count, 1, Kind::Int)}, {Kind::Int});
    const std::string want = "format error: sorted key column is out of order";
    // Within a block (the cell carries the sorted flag all the same).
    CellRef desc = ints({3, 2});
    // The flag claims an order that the values 3, 2 do not have. The push must compare the values
    // themselves and refuse the block.
    desc->attrs |= attrs::SORTED;
    SortedGroupState a = group_sorted_new_state(spec);
    auto r = group_sorted_push(a, block_of({desc, ints({1, 1})}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), want);
    // Between blocks of a lane, and between lanes.
    SortedGroupState b = group_sorted_new_state(spec);
    ASSERT_TRUE(group_sorted_push(b, block_of({ints({4, 5}), ints({1, 1})})));
    // -1 after 5 also checks that int keys compare as signed numbers: read as an unsigned 64-bit
    // word, -1 would be the largest value and would pass as ascending.
    r = group_sorted_push(b, block_of({ints({-1}), ints({1})}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), want);
    std::vector<SortedGroupState> lanes;
    lanes.push_back(group_sorted_new_state(spec));
    lanes.push_back(group_sorted_new_state(spec));
    // Each lane is in order on its own, so both pushes succeed. Only the finish sees 7 followed by
    // 6, and it must give the same error text as a push does.
    ASSERT_TRUE(group_sorted_push(lanes[0], block_of({ints({7}), ints({1})})));
    ASSERT_TRUE(group_sorted_push(lanes[1], block_of({ints({6}), ints({1})})));
    QueryCtx ctx;
    auto f = group_sorted_finish(spec, std::move(lanes), ctx);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().display(), want);
    // Text keys pack into words only without zero bytes: "a" and "a\0"
    // would share a word, so such a key stops instead of merging groups.
    SortedGroupSpec text = spec_of(Kind::Str, {agg(AggFn::Count, 1, Kind::Int)}, {Kind::Int});
    SortedGroupState t = group_sorted_new_state(text);
    // The explicit length 2 keeps the zero byte in the view. Built from the literal alone, the
    // view would end before it and equal the first key.
    std::vector<std::string_view> nul = {"a", std::string_view("a\0", 2)};
    // This case is expected to stop with a message and not to return an error result, so the
    // push's return value is dropped.
    EXPECT_EQ(stop_text([&] { (void)group_sorted_push(t, block_of({views_block(nul, NO_MASK), ints({1, 1})})); }),
              "the gate proved a packed Sym8 domain");
}

TEST(SortedGroupSink, KernelGate) {
    // The kinds passed to the gate are those of the inputs, one per aggregate, while the kind
    // inside each spec is that of the output. Mean, for example, has an Int input and a Float
    // output.
    std::vector<Kind> num = {Kind::Int};
    EXPECT_TRUE(sorted_kernels_ok(std::vector<AggSpec>{agg(AggFn::Sum, 1, Kind::Int)}, num));
    EXPECT_TRUE(sorted_kernels_ok(std::vector<AggSpec>{agg(AggFn::Mean, 1, Kind::Float)}, num));
    EXPECT_FALSE(sorted_kernels_ok(std::vector<AggSpec>{agg(AggFn::Var, 1, Kind::Float)}, num));
    EXPECT_FALSE(sorted_kernels_ok(std::vector<AggSpec>{agg(AggFn::First, 1, Kind::Int)}, num));
    EXPECT_FALSE(sorted_kernels_ok(std::vector<AggSpec>{agg(AggFn::Median, 1, Kind::Float)}, num));
    std::vector<Kind> text = {Kind::Str};
    // The answer depends on the input kind as well as on the function: Min is refused over text,
    // while Count, which needs no text value, is accepted over the same column.
    EXPECT_FALSE(sorted_kernels_ok(std::vector<AggSpec>{agg(AggFn::Min, 1, Kind::Str)}, text));
    EXPECT_TRUE(sorted_kernels_ok(std::vector<AggSpec>{agg(AggFn::Count, 1, Kind::Int)}, text));
}

// A query over a table sorted on its key takes the sorted route and agrees
// with the row-table sink; Var, or a computed key, route elsewhere.
TEST(SortedGroupSink, RouteAgreesWithRowTable) {
    // Keys are i / 7, so 20000 rows give keys 0 to 2857. The last of them has the single row
    // 19999, which puts a one-value group through Std on both routes. Every eleventh value is
    // null, so a group of seven rows has at most one null.
    std::vector<OI> k, v;
    for (int64_t i = 0; i < 20000; ++i) {
        k.push_back(i / 7);
        v.push_back(i % 11 == 0 ? OI() : OI(i % 13));
    }
    std::vector<std::string> names = {"k", "v"};
    CellRef t = ok(table_from_columns(names, {ints(k), ints(v)}));
    Schema s;
    s.push("k", Kind::Int);
    s.push("v", Kind::Int);
    // Plans and runs one group-by over the shared table with a context of its own. A failed query
    // is recorded by the EXPECT and comes back as a null cell, so the test goes on and callers
    // that read the result must check it first.
    auto run = [&](Expr key, std::vector<Expr> aggs) {
        Plan scan = ok(Plan::scan(s, ScanSource{ScanSource::Table{t}}));
        Plan g = ok(Plan::group_by(std::move(scan), {std::move(key)}, std::move(aggs)));
        QueryCtx ctx;
        auto r = run_query(g, ctx);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? *r : CellRef();
    };
    auto as = [](KernelResult<Expr> e, const char* n) { return ok(Expr::make(Expr::Alias{n, ExprBox(ok(std::move(e)))})); };
    // `run` moves its vector into the plan, so the list is a lambda that builds new expressions
    // for each query.
    auto aggs = [&] {
        return std::vector<Expr>{as(Expr::sum(Expr::col("v")), "s"), as(Expr::mean(Expr::col("v")), "m"),
                                 as(Expr::count(Expr::col("v")), "c"), as(Expr::min(Expr::col("v")), "lo"),
                                 as(Expr::std(Expr::col("v")), "sd")};
    };
    // The counter is read first and only differences are checked, so sorted runs made earlier in
    // the same process do not matter.
    const uint64_t before = group_sorted_runs();
    CellRef sorted = run(Expr::col("k"), aggs());
    EXPECT_EQ(group_sorted_runs(), before + 1);
    // The override outlives a single query. It goes back to Auto before the first ASSERT that
    // could leave the test, since the counter checks further down rely on the automatic choice.
    group_route_override().store(uint8_t(GroupRoute::RowTable));
    CellRef rows = run(Expr::col("k"), aggs());
    group_route_override().store(uint8_t(GroupRoute::Auto));
    ASSERT_TRUE(sorted && rows);
    const uint64_t nc = table_column_count(sorted.get());
    ASSERT_EQ(nc, table_column_count(rows.get()));
    std::vector<CellRef> sc = table_columns_range(sorted.get(), 0, nc), rc = table_columns_range(rows.get(), 0, nc);
    // The row-table sink emits groups in hash order: compare by key.
    auto order = [](const CellRef& keys) {
        // Returns the lane numbers in ascending order of key and leaves the cells as they are.
        // Each key occurs once in a result, so the order has no ties and the same permutation fits
        // every column of that table.
        auto kv = int_lanes(keys);
        std::vector<uint64_t> idx(kv.size());
        for (uint64_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::sort(idx.begin(), idx.end(), [&](uint64_t x, uint64_t y) { return kv[x] < kv[y]; });
        return idx;
    };
    const std::vector<uint64_t> so = order(sc[0]), ro = order(rc[0]);
    // 20000 / 7 is 2857, plus one for the partial last group: 2858 groups.
    ASSERT_EQ(so.size(), 20000u / 7 + 1);
    for (uint64_t c = 0; c < nc; ++c) {
        auto a0 = column_to_vals(sc[c]);
        auto b0 = column_to_vals(rc[c]);
        ASSERT_EQ(a0.size(), b0.size());
        std::vector<OptVal> a, b;
        // After the two permutations, a[i] and b[i] both belong to the i-th smallest key, whatever
        // order each sink emitted.
        for (uint64_t i = 0; i < so.size(); ++i) a.push_back(a0[so[i]]), b.push_back(b0[ro[i]]);
        for (uint64_t i = 0; i < a.size(); ++i) {
            // Null must match null exactly. Only doubles get a tolerance, because the two sinks
            // need not add the values in the same order.
            ASSERT_EQ(a[i].has_value(), b[i].has_value()) << c << " " << i;
            if (a[i] && std::holds_alternative<double>(*a[i]))
                EXPECT_NEAR(std::get<double>(*a[i]), std::get<double>(*b[i]), 1e-9);
            else if (a[i])
                EXPECT_EQ(*a[i], *b[i]);
        }
    }
    run(Expr::col("k"), {ok(Expr::agg(Expr::col("v"), AggFn{AggFn::Var}))});
    run(Expr::col("k"), {ok(Expr::first(Expr::col("v")))});
    // k + 1 is as sorted as k, but the key is now computed and not a plain column, and that alone
    // must keep it off the sorted route.
    run(ok(Expr::alias(ok(Expr::add(Expr::col("k"), li(1))), "k1")), aggs());
    // Still one run more than at the start: the forced row-table query, Var, First and the
    // computed key left the counter alone.
    EXPECT_EQ(group_sorted_runs(), before + 1);
    // A head before the grouping groups only its rows, whichever route runs.
    Plan scan = ok(Plan::scan(s, ScanSource{ScanSource::Table{t}}));
    // The first 100 rows hold keys 0 to 14, and key 14 has only rows 98 and 99. If the grouping
    // read past the head, the total of the counts would exceed 100.
    Plan head = ok(Plan::slice(std::move(scan), 0, 100));
    Plan g = ok(Plan::group_by(std::move(head), {Expr::col("k")}, {as(Expr::count(Expr::col("k")), "n")}));
    QueryCtx ctx;
    auto hr = run_query(g, ctx);
    ASSERT_TRUE(hr);
    std::vector<CellRef> hc = table_columns_range(hr->get(), 0, 2);
    int64_t rows_seen = 0;
    for (const OI& c : int_lanes(hc[1])) rows_seen += *c;
    EXPECT_EQ(rows_seen, 100);
    EXPECT_EQ(hc[0]->lanes, 100u / 7 + 1);
}

// Key runs from the packed lane forms without decoding: Sym8For text keys
// (the walker, several code widths), frame-of-reference, run-length and
// constant int keys, across blocks and with a group continuing.
TEST(SortedGroupSink, PackedKeyForms) {
    SortedGroupSpec text = spec_of(Kind::Str, {agg(AggFn::Count, 1, Kind::Int), agg(AggFn::Sum, 1, Kind::Int)},
                                   {Kind::Int, Kind::Int});
    std::vector<std::string> words;
    // The words run from "k1000" to "k1428". Starting at 1000 keeps four digits throughout, so
    // text order equals number order, and five bytes fit a packed word, which the unchecked
    // dereference below depends on.
    for (uint64_t i = 0; i < 3000; ++i) words.push_back("k" + std::to_string(1000 + i / 7));
    std::vector<uint64_t> syms;
    for (const std::string& w : words) syms.push_back(*pack_sym8(w));
    SortedGroupState st = group_sorted_new_state(text);
    std::vector<int64_t> ones(2048, 1);
    std::set<uint32_t> widths;
    // Two blocks, of 2048 and 952 rows. Key "k1292" covers rows 2044 to 2050, so its run crosses
    // the boundary and must stay one group.
    for (uint64_t at = 0; at < syms.size(); at += 2048) {
        const uint64_t m = std::min<uint64_t>(2048, syms.size() - at);
        CellRef k = sym8for_block(std::span<const uint64_t>(syms.data() + at, m), NO_MASK);
        ASSERT_EQ(k->enc(), Encoding::Sym8For);
        widths.insert(for_view(k.get()).width);
        ASSERT_TRUE(group_sorted_push(st, block_of({k, plain_int_block(std::span<const int64_t>(ones).first(m), NO_MASK)})));
    }
    // One more block whose single key continues the last group (width 0).
    std::vector<uint64_t> last(5, syms.back());
    // All five codes are equal, so the block has no bits to unpack and the run must come from the
    // base value alone.
    ASSERT_TRUE(group_sorted_push(st, block_of({sym8for_block(last, NO_MASK), ints({1, 1, 1, 1, 1})})));
    std::vector<SortedGroupState> lanes;
    lanes.push_back(std::move(st));
    QueryCtx ctx;
    auto out = group_sorted_finish(text, std::move(lanes), ctx);
    ASSERT_TRUE(out);
    std::vector<OS> keys = strings_of((*out)[0].get());
    ASSERT_EQ(keys.size(), 3000u / 7 + 1);
    EXPECT_EQ(keys[0], OS("k1000"));
    EXPECT_EQ(keys.back(), OS(words.back()));
    std::vector<OI> counts = int_lanes((*out)[1]);
    EXPECT_EQ(counts[0], OI(7));
    // 428 full groups use 2996 rows, which leaves 4 for the last key. The extra block adds 5, so
    // the count is 9.
    EXPECT_EQ(counts.back(), OI(3000 % 7 + 5));

    SortedGroupSpec num = spec_of(Kind::Int, {agg(AggFn::Count, 1, Kind::Int), agg(AggFn::Max, 1, Kind::Int)},
                                  {Kind::Int, Kind::Int});
    std::vector<int64_t> kv, vv;
    // 2048 rows in runs of 100 make 21 keys, the last of them with only 48 rows. The values equal
    // the row numbers, so a group's maximum shows where its run ended.
    for (int64_t i = 0; i < 2048; ++i) kv.push_back(100000 + i / 100), vv.push_back(i);
    for (auto make : {for_int_block, rle_int_block}) {
        SortedGroupState ns = group_sorted_new_state(num);
        CellRef k = make(kv, NO_MASK);
        ASSERT_TRUE(k);
        ASSERT_TRUE(group_sorted_push(ns, block_of({k, plain_int_block(vv, NO_MASK)})));
        // A constant key block continues key 100020. Its largest value comes first, so the fold
        // must hold 5000 against the later 1 and 2 and also replace the 2047 of the block before.
        ASSERT_TRUE(group_sorted_push(ns, block_of({int_constant_vector(kv.back(), 3), ints({5000, 1, 2})})));
        std::vector<SortedGroupState> l;
        l.push_back(std::move(ns));
        auto o = group_sorted_finish(num, std::move(l), ctx);
        ASSERT_TRUE(o);
        std::vector<OI> k_out = int_lanes((*o)[0]), c_out = int_lanes((*o)[1]), m_out = int_lanes((*o)[2]);
        ASSERT_EQ(k_out.size(), 21u) << int(k->enc());
        EXPECT_EQ(k_out[20], OI(100020));
        EXPECT_EQ(c_out[0], OI(100));
        EXPECT_EQ(c_out[20], OI(48 + 3));
        EXPECT_EQ(m_out[20], OI(5000));
        // Key 100001 covers rows 100 to 199. A run boundary one row late would give 200 here.
        EXPECT_EQ(m_out[1], OI(199));
    }
}

// Every packed input form folds in place exactly as its plain lanes do:
// frame-of-reference, dictionary, delta, run-length and sequence inputs,
// with and without nulls, through every single-input fold and through Corr
// with the packed input on either side or both.
TEST(SortedGroupSink, PackedInputFormsFoldLikePlainLanes) {
    std::vector<AggSpec> aggs = {agg(AggFn::Count, 1, Kind::Int), agg(AggFn::Sum, 1, Kind::Int),
                                 agg(AggFn::Mean, 1, Kind::Float), agg(AggFn::Std, 1, Kind::Float),
                                 agg(AggFn::Min, 1, Kind::Int),    agg(AggFn::Max, 1, Kind::Int),
                                 corr(1, 2),                       corr(2, 1),
                                 corr(1, 1)};
    // Column 1 is the form under test and column 2 a plain one, so the three Corr specs put the
    // packed input first, second and on both sides.
    SortedGroupSpec spec = spec_of(Kind::Int, aggs, std::vector<Kind>(aggs.size(), Kind::Int));
    using Make = CellRef (*)(std::span<const int64_t>, MaskIn);
    // Each form names both the cell encoding and the lane tag it must show as a vector. Checking
    // the two keeps a case from passing on lanes that were decoded on the way.
    struct Form {
        const char* name;
        Make make;
        Encoding enc;
        vec::Lanes::Tag tag;
        int64_t (*value)(int64_t);
    };
    using T = vec::Lanes::Tag;
    // The values are shaped so that each builder picks its form: a range under 60000 above a large
    // base, 50 distinct values, steps of 4 and -1, runs of 100 equal values, and a constant step
    // of 3.
    const Form forms[] = {
        {"for", for_int_block, Encoding::For, T::For, [](int64_t i) { return 1000000 + (i * 7919) % 60000; }},
        {"dict", dict_int_block, Encoding::Dict, T::IntDict, [](int64_t i) { return (i * 7) % 50 - 20; }},
        {"delta", delta_int_block, Encoding::Delta, T::Delta, [](int64_t i) { return 5000 + 3 * i + (i % 5); }},
        {"rle", rle_int_block, Encoding::Rle, T::Rle, [](int64_t i) { return i / 100 - 7; }},
        {"seq", try_sequence_int_block, Encoding::Sequence, T::Seq, [](int64_t i) { return 10 + 3 * i; }},
    };
    const uint64_t sizes[] = {2048, 700};
    for (const Form& form : forms) {
        for (bool masked : {false, true}) {
            SortedGroupState packed = group_sorted_new_state(spec), plain = group_sorted_new_state(spec);
            // The row number runs on through both blocks because the keys derive from it: starting
            // again at 0 would make the second block descend and be refused. Key 55 has 13 rows in
            // the first block and 24 in the second.
            int64_t row = 0;
            bool reached = true;
            for (uint64_t n : sizes) {
                std::vector<int64_t> keys(n), vals(n), other(n);
                // Zeroed anew for each block, since the loop only sets bits. A set bit marks a
                // lane that holds a value, so rows with row % 11 == 3 become null.
                uint8_t mask[MASK_BYTES] = {};
                for (uint64_t i = 0; i < n; ++i, ++row) {
                    keys[i] = row / 37;
                    vals[i] = form.value(int64_t(i));
                    other[i] = (row * 31) % 97;
                    if (row % 11 != 3) mask_set(mask, i);
                }
                const MaskIn m = masked ? MaskIn(mask, MASK_BYTES) : NO_MASK;
                CellRef cell = form.make(vals, m);
                // Leaving the loop here may drop states that were already fed. They are not
                // finished, since the check after the loop skips them.
                if (!cell || cell->enc() != form.enc) {
                    reached = false;  // the form takes no nulls
                    break;
                }
                ASSERT_EQ(vector_from_cell(cell.get()).lanes.tag(), form.tag) << form.name;
                // Both states get the very same key and second-input cells, so any difference in
                // the results comes from column 1.
                CellRef k = plain_int_block(keys, NO_MASK), o = plain_int_block(other, NO_MASK);
                ASSERT_TRUE(group_sorted_push(packed, block_of({k, cell, o})));
                ASSERT_TRUE(group_sorted_push(plain, block_of({k, plain_int_block(vals, m), o})));
            }
            if (!reached) {
                // A form may be missed only with nulls. Missing it without a mask fails, so no
                // form can drop out of the test unnoticed.
                EXPECT_TRUE(masked) << form.name;
                continue;
            }
            QueryCtx ctx;
            std::vector<SortedGroupState> a, b;
            a.push_back(std::move(packed));
            b.push_back(std::move(plain));
            auto pa = group_sorted_finish(spec, std::move(a), ctx), pb = group_sorted_finish(spec, std::move(b), ctx);
            ASSERT_TRUE(pa && pb);
            ASSERT_EQ(pa->size(), pb->size());
            // 2748 rows at 37 per key, rounded up: 75 groups, the last one partial.
            EXPECT_EQ((*pa)[0]->lanes, uint64_t((2048 + 700 + 36) / 37));
            for (uint64_t c = 0; c < pa->size(); ++c) {
                auto x = column_to_vals((*pa)[c]), y = column_to_vals((*pb)[c]);
                ASSERT_EQ(x.size(), y.size());
                for (uint64_t i = 0; i < x.size(); ++i) {
                    // NaN is unequal to itself, so a pair of NaNs is accepted here. All other
                    // doubles must be equal with no tolerance: both folds see the same values in
                    // the same order.
                    const bool nans = x[i] && y[i] && std::holds_alternative<double>(*x[i]) &&
                                      std::isnan(std::get<double>(*x[i])) && std::isnan(std::get<double>(*y[i]));
                    if (!nans)
                        ASSERT_EQ(x[i], y[i]) << form.name << " masked " << masked << " column " << c << " group " << i;
                }
            }
        }
    }
}

// The finish seals its columns in units of 131072 rows: 131072 and 131073
// groups (one key per row over three lanes) come out whole and in order.
TEST(SortedGroupSink, OutputUnitsJoinInOrder) {
    SortedGroupSpec spec = spec_of(Kind::Int, {agg(AggFn::Sum, 1, Kind::Int)}, {Kind::Int});
    for (uint64_t total : {SORTED_UNIT_ROWS, SORTED_UNIT_ROWS + 1}) {
        std::vector<SortedGroupState> lanes(3);
        for (auto& l : lanes) l = group_sorted_new_state(spec);
        for (uint64_t at = 0; at < total; at += 2048) {
            // With the larger total the last block has one row, which is also the only row of the
            // second output unit.
            const uint64_t n = std::min<uint64_t>(2048, total - at);
            std::vector<int64_t> k(n);
            for (uint64_t i = 0; i < n; ++i) k[i] = int64_t(at + i);
            CellRef kc = try_sequence_int_block(k, NO_MASK);
            // The sequence builder may return no cell, so such a block falls back to plain lanes
            // with the same values.
            if (!kc) kc = plain_int_block(k, NO_MASK);
            // at * 3 / total never decreases as `at` grows, so the lanes receive ascending key
            // ranges, as the finish requires. For 131072 rows, lane 1 starts at row 45056 and lane
            // 2 at row 88064.
            ASSERT_TRUE(group_sorted_push(lanes[at * 3 / total], block_of({kc, kc})));
        }
        QueryCtx ctx;
        auto out = group_sorted_finish(spec, std::move(lanes), ctx);
        ASSERT_TRUE(out);
        ASSERT_EQ((*out)[0]->lanes, total);
        auto keys = int_lanes((*out)[0]), sums = int_lanes((*out)[1]);
        ASSERT_EQ(sums.size(), total);
        // Every group has one row whose key and value both equal its position, so a lost, repeated
        // or swapped unit shows at the first wrong lane.
        for (uint64_t i = 0; i < total; ++i) {
            ASSERT_EQ(keys[i], OI(int64_t(i))) << total;
            ASSERT_EQ(sums[i], OI(int64_t(i))) << total;
        }
    }
}
