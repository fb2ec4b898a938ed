// Top-k: the candidate order, key values of packed lanes, the lane heap's
// retained morsels, positions mode, and the top-k of a resident table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernels/table.h"
#include "pipeline/sinks/topk.h"
#include "pipeline/vector.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::OI;

// Builds a candidate from its key values. Morsel and row default to 0, so two candidates given
// keys alone tie on position and their order must come from the keys.
TopkCandidate cand(std::vector<TopkKeyValue> keys, uint64_t morsel = 0, uint32_t row = 0) {
    return TopkCandidate{std::move(keys), morsel, row};
}

TEST(TopkCompare, TotalOrderWithTiesByMorselThenRow) {
    const std::vector<uint8_t> asc{0}, desc{1};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // These doubles stand in the expected total order: a NaN with the sign bit set comes below
    // -INFINITY, -0.0 below 0.0, and a positive NaN above INFINITY. Plain < would call the zeros
    // equal and leave the NaNs unordered. Comparing each neighbour pair in both directions pins
    // the whole chain.
    const std::vector<double> ordered{-nan, -INFINITY, -1.0, -0.0, 0.0, 1.0, INFINITY, nan};
    for (size_t i = 0; i + 1 < ordered.size(); ++i) {
        EXPECT_EQ(topk_compare(cand({ordered[i]}), cand({ordered[i + 1]}), asc), -1) << i;
        EXPECT_EQ(topk_compare(cand({ordered[i]}), cand({ordered[i + 1]}), desc), 1) << i;
    }
    // Nulls first ascending, last descending.
    EXPECT_EQ(topk_compare(cand({std::monostate{}}), cand({int64_t(-5)}), asc), -1);
    EXPECT_EQ(topk_compare(cand({std::monostate{}}), cand({int64_t(-5)}), desc), 1);
    EXPECT_EQ(topk_compare(cand({std::string("ab")}), cand({std::string("abc")}), asc), -1);
    EXPECT_EQ(topk_compare(cand({std::string("\xff")}), cand({std::string("a")}), asc), 1);  // bytes unsigned
    // Equal keys: the lower morsel first, whatever the direction; then the row.
    EXPECT_EQ(topk_compare(cand({int64_t(1)}, 3, 0), cand({int64_t(1)}, 1, 9), desc), 1);
    // With keys and morsel equal, row 2 comes before row 9 although the key is descending: the
    // position tie-break does not flip with the direction.
    EXPECT_EQ(topk_compare(cand({int64_t(1)}, 1, 2), cand({int64_t(1)}, 1, 9), desc), -1);
    // Mixed directions apply per key.
    EXPECT_EQ(topk_compare(cand({int64_t(1), int64_t(5)}), cand({int64_t(1), int64_t(7)}), std::vector<uint8_t>{0, 1}), 1);
    // An Int key met by a Float key in the same place stops the run instead of being given some
    // order.
    EXPECT_EQ(test_util::stop_text([&] { topk_compare(cand({int64_t(1)}), cand({2.0}), asc); }),
              "internal error: entered unreachable code: a sort key's kind is fixed across the run");
}

TEST(TopkLaneKeyValue, PackedAndEncodedLanes) {
    Vector sym;
    sym.kind = Kind::Str;
    // The first symbol holds the bytes 0x61 and 0x62 from its top end and reads back as "ab". The
    // zero symbol reads back as the empty text, not as a null.
    sym.lanes.v = vec::Lanes::Sym8{{0x6162000000000000ull, 0}, CellRef()};
    EXPECT_EQ(lane_key_value(sym, 0), TopkKeyValue(std::string("ab")));
    EXPECT_EQ(lane_key_value(sym, 1), TopkKeyValue(std::string()));
    // The lanes are unchanged; the validity alone now turns the same zero symbol in lane 1 into a
    // null.
    sym.validity = std::vector<uint8_t>{1, 0};
    EXPECT_EQ(lane_key_value(sym, 1), TopkKeyValue(std::monostate{}));
    Vector seq;
    // Start 10, step -3, four lanes: lane 3 is 10 + 3 * -3 = 1.
    seq.lanes.v = vec::Lanes::Seq{10, -3, 4};
    EXPECT_EQ(lane_key_value(seq, 3), TopkKeyValue(int64_t(1)));
    Vector c;
    c.kind = Kind::Float;
    c.lanes.v = vec::Lanes::Const{2, ConstValue::float_(-0.0)};
    auto v = lane_key_value(c, 1);
    // Index 2 of the key variant is the double. The sign is checked on its own because -0.0 ==
    // 0.0, so a lost sign would pass a plain comparison.
    ASSERT_EQ(v.index(), 2u);
    EXPECT_TRUE(std::signbit(std::get<double>(v)));
}

Block int_block(const std::vector<OI>& v) {
    CellRef c = test_util::ints(v);
    return block_of_cells(std::span<const CellRef>(&c, 1));
}

// The heap must keep the rows that the offset skips as well, so k is offset + len: spec_of(1, 2)
// keeps three candidates and gives out two.
TopkSpec spec_of(uint64_t offset, uint64_t len, bool descending = false) {
    TopkSpec s;
    s.kinds = {Kind::Int};
    s.key_columns = {0};
    s.descending = {uint8_t(descending)};
    s.k = offset + len;
    s.offset = offset;
    s.len = len;
    s.stages = 1;
    return s;
}

TEST(TopkSink, DisplacedMorselsReleaseTheirRowsAndWinnersComeInOrder) {
    TopkSpec spec = spec_of(0, 2);
    std::vector<TopkState> states;
    states.push_back(topk_state_new(spec));
    states.push_back(topk_state_new(spec));
    // With k = 2, morsel 0 keeps 40 and 50 and so stays retained.
    ASSERT_TRUE(topk_push(states[0], 0, int_block({50, 40, 60})).has_value());
    EXPECT_EQ(states[0].retained.count(0), 1u);
    // The null sorts first and 7 next, so they push out 40 and 50. Morsel 0 then has no candidate
    // left and is dropped, while morsel 2 holds two live ones.
    ASSERT_TRUE(topk_push(states[0], 2, int_block({7, std::nullopt, 9})).has_value());
    EXPECT_EQ(states[0].retained.count(0), 0u);  // both of its candidates were displaced
    EXPECT_EQ(states[0].retained.at(2).live, 2u);
    // An equal key from a later morsel never displaces an earlier one.
    ASSERT_TRUE(topk_push(states[1], 3, int_block({std::nullopt, 7})).has_value());
    QueryCtx ctx;
    // Across both states the order is null (morsel 2), null (morsel 3), 7, 7, so the two nulls
    // fill the window and neither 7 is given out.
    auto out = topk_finish(spec, std::move(states), ctx);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(test_util::int_lanes((*out)[0]), (std::vector<OI>{std::nullopt, std::nullopt}));
    EXPECT_EQ(ctx.rows_out.load(), 2u);

    // Descending, the rows run 9, 7, 7, 1, null; offset 1 skips the 9 and the next two are the 7s.
    TopkSpec desc = spec_of(1, 2, true);
    std::vector<TopkState> d;
    d.push_back(topk_state_new(desc));
    ASSERT_TRUE(topk_push(d[0], 0, int_block({7, std::nullopt, 9, 7, 1})).has_value());
    auto dout = topk_finish(desc, std::move(d), ctx);
    ASSERT_TRUE(dout.has_value());
    EXPECT_EQ(test_util::int_lanes((*dout)[0]), (std::vector<OI>{7, 7}));
}

TEST(TopkSink, SelectionsRecordBlockRowsAndPositionsModeReturnsThem) {
    TopkSpec spec = spec_of(0, 3);
    // A non-zero stride selects positions mode: the output is morsel * 2048 + row instead of the
    // column values, so no morsel has to be retained.
    spec.row_stride = 2048;
    std::vector<TopkState> states;
    states.push_back(topk_state_new(spec));
    Block b = int_block({5, 1, 4, 0, 3});
    // The sink sees 5, 4 and 3 here. Their recorded rows are 0, 2 and 4 of the block, not their
    // places 0, 1 and 2 in the selection.
    b.selection = std::vector<uint32_t>{0, 2, 4};
    ASSERT_TRUE(topk_push(states[0], 1, std::move(b)).has_value());
    EXPECT_TRUE(states[0].retained.empty());
    // Morsel 0 arrives after morsel 1, yet its 4 must come before morsel 1's 4: ties go by morsel
    // number, not by arrival.
    ASSERT_TRUE(topk_push(states[0], 0, int_block({9, 4})).has_value());
    QueryCtx ctx;
    auto out = topk_finish(spec, std::move(states), ctx);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 1u);
    // 3 (morsel 1 row 4), 4 (morsel 0 row 1), 4 (morsel 1 row 2).
    EXPECT_EQ(test_util::int_lanes((*out)[0]), (std::vector<OI>{2048 + 4, 1, 2048 + 2}));
}

TEST(TopkSink, ZeroRowsKeepNothing) {
    TopkSpec spec = spec_of(0, 0);
    std::vector<TopkState> states;
    states.push_back(topk_state_new(spec));
    ASSERT_TRUE(topk_push(states[0], 0, int_block({1, 2})).has_value());
    EXPECT_TRUE(states[0].heap.empty());
    QueryCtx ctx;
    // With k = 0 the finish still returns its column, holding zero lanes.
    auto out = topk_finish(spec, std::move(states), ctx);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)[0]->lanes, 0u);
}

// ---- top-k of a resident table ----

struct Resident {
    // The second column numbers the input rows, so a result can be read as row order. The third
    // shares the name "k" but is constant: a sort that picked it would leave the input order.
    std::vector<CellRef> cols{test_util::ints({5, std::nullopt, 2, 5, 2, 9}), test_util::ints({0, 1, 2, 3, 4, 5}),
                              test_util::ints({7, 7, 7, 7, 7, 7})};
    std::vector<std::string> names{"k", "row", "k"};
    std::vector<OI> rows(std::vector<SortKey> keys, uint64_t offset, uint64_t len) {
        auto r = topk_resident(cols, names, keys, offset, len);
        EXPECT_TRUE(r.has_value() && r->has_value());
        // The outer result carries an error and the inner optional may be empty; both are tested
        // before the columns are read.
        if (!r || !*r) return {};
        EXPECT_EQ((*r)->size(), 3u);
        return test_util::int_lanes((**r)[1]);
    }
};

TEST(TopkResident, WindowsOfAStableSort) {
    Resident t;
    EXPECT_EQ(t.rows({{"k", false}}, 0, 3), (std::vector<OI>{1, 2, 4}));  // null first, ties in row order
    // 9 is row 5; the two 5s follow as rows 0 and 3, still in row order although the sort is
    // descending.
    EXPECT_EQ(t.rows({{"k", true}}, 0, 3), (std::vector<OI>{5, 0, 3}));
    EXPECT_EQ(t.rows({{"k", true}}, 4, 10), (std::vector<OI>{4, 1}));      // past the end: sorted tail
    EXPECT_EQ(t.rows({{"k", false}}, 2, 0), (std::vector<OI>{}));
    // Added in 64 bits, this offset and length would wrap round to 3; the window must be empty
    // instead.
    EXPECT_EQ(t.rows({{"k", false}}, UINT64_MAX - 1, 5), (std::vector<OI>{}));  // saturates
    EXPECT_EQ(t.rows({}, 1, 2), (std::vector<OI>{1, 2}));                  // no keys: input order
    EXPECT_EQ(t.rows({{"row", true}}, 0, 2), (std::vector<OI>{5, 4}));
    EXPECT_FALSE(topk_resident(t.cols, t.names, std::vector<SortKey>{{"nope", false}}, 0, 3).has_value());
}

}  // namespace
}  // namespace dravik
