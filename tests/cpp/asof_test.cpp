// As-of joins: the ordering proofs over block metadata and rows, the
// partitions and cursors of the threaded matcher, the two-key matcher and its
// choice of primary key, all against the grouped matcher where they overlap.
#include "exec/asof/asof.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "encode/encode.h"
#include "runtime/host.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

// An Int Sequence block flagged sorted and zone-mapped.
CellRef sequence_block(int64_t start, int64_t step, uint64_t lanes) {
    CellRef c = cell_new_ref(Kind::Int, Encoding::Sequence, lanes);
    c->child = uint64_t(start);
    c->step = uint64_t(step);
    c->attrs = attrs::SORTED | attrs::HAS_ZONEMAP;
    c->min = uint64_t(start);
    c->max = uint64_t(start) + uint64_t(step) * (lanes - 1);  // wraps for an overflowing sequence
    return c;
}

// A block marked sorted with the given zone map (words as stored).
CellRef zoned(CellRef c, uint64_t min, uint64_t max) {
    c->attrs = uint8_t((c->attrs & ~attrs::HAS_NULLS) | attrs::SORTED | attrs::HAS_ZONEMAP);
    c->min = min;
    c->max = max;
    return c;
}

uint64_t fbits(double d) { return std::bit_cast<uint64_t>(d); }

bool sorted(const CellRef& c) { return bool(asof_column_sorted(c, asof_key_reader(c))); }

TEST(AsofProofs, MetadataProvesOnlyWhatItCan) {
    // A Sequence whose last value leaves 64 bits is not proven, and its wrapped rows fail.
    CellRef over = sequence_block(INT64_MAX - 1, 1, 3);
    EXPECT_FALSE(block_known_sorted(Kind::Int, over.get()));
    EXPECT_FALSE(sorted_by_zonemaps(over));
    EXPECT_FALSE(sorted(over));
    EXPECT_TRUE(sorted_by_zonemaps(sequence_block(INT64_MAX - 2, 1, 3)));

    // A Float block flagged sorted without a zone map falls back to its rows,
    // which a wrong flag does not get past.
    CellRef f = floats({1.0, 2.0, 3.0});
    f->attrs = attrs::SORTED;
    EXPECT_FALSE(sorted_by_zonemaps(f));
    EXPECT_TRUE(sorted(f));
    CellRef lying = floats({3.0, 1.0});
    lying->attrs = attrs::SORTED;
    EXPECT_FALSE(sorted(lying));

    // Boundaries: equal values pass, negative Float boundaries compare as floats.
    EXPECT_TRUE(sorted_by_zonemaps(dir(Kind::Int, {zoned(ints({1, 2}), 1, 2), zoned(ints({2, 3}), 2, 3)})));
    EXPECT_FALSE(sorted_by_zonemaps(dir(Kind::Int, {zoned(ints({1, 3}), 1, 3), zoned(ints({2, 4}), 2, 4)})));
    CellRef neg = dir(Kind::Float, {zoned(floats({-3.0, -2.0}), fbits(-3.0), fbits(-2.0)),
                                    zoned(floats({-1.5, -1.0}), fbits(-1.5), fbits(-1.0))});
    EXPECT_TRUE(sorted_by_zonemaps(neg));
    EXPECT_TRUE(sorted(neg));
}

TEST(AsofProofs, RowChecksCatchNullsNaNsAndText) {
    EXPECT_TRUE(sorted(ints({})));
    EXPECT_FALSE(sorted(ints({1, std::nullopt, 3})));
    EXPECT_FALSE(sorted(floats({1.0, std::nan(""), 3.0})));
    // Text compares by unsigned bytes; a prefix is the smaller.
    EXPECT_TRUE(sorted(strs({"ab", "abc", "b", "b\x7f", "b\x80", "\xc3\xa9"})));
    EXPECT_FALSE(sorted(strs({"abc", "ab"})));
    EXPECT_FALSE(sorted(strs({"\x80", "z"})));
    AsofKeyReader t = asof_key_reader(strs({"ab", "abc", "b"}));
    EXPECT_TRUE(asof_key_le(t, 0, t, 1));
    EXPECT_TRUE(asof_key_le(t, 1, t, 2));
    EXPECT_FALSE(asof_key_le(t, 2, t, 0));
    AsofKeyReader i = asof_key_reader(ints({1}));
    EXPECT_EQ(stop_text([&] { (void)asof_key_le(i, 0, t, 0); }),
              "internal error: entered unreachable code: asof on-key kinds match across sides");
}

TEST(AsofProofs, RunsAndGroups) {
    // Runs over whole zoned blocks and partial ones.
    CellRef c = dir(Kind::Int, {zoned(ints({1, 2, 3}), 1, 3), ints({3, 9, 4}), zoned(ints({5, 6}), 5, 6)});
    AsofKeyReader k = asof_key_reader(c);
    auto zones = asof_block_zones(c);
    ASSERT_EQ(zones.size(), 3u);
    EXPECT_EQ(zones[1].first_row, 3u);
    EXPECT_TRUE(asof_run_sorted(k, zones, 0, 5));
    EXPECT_FALSE(asof_run_sorted(k, zones, 0, 6));
    EXPECT_TRUE(asof_run_sorted(k, zones, 5, 3));
    EXPECT_FALSE(asof_run_sorted(k, zones, 4, 2));
    EXPECT_TRUE(asof_run_sorted(k, zones, 3, 2));

    // Interleaved keys pass when each key rises; a key's second run below its first fails.
    CellRef on = ints({1, 10, 2, 11, 3});
    std::vector<KeyRun> runs{{KeyId{1, key_tag::INT}, 0, 1}, {KeyId{2, key_tag::INT}, 1, 1},
                             {KeyId{1, key_tag::INT}, 2, 1}, {KeyId{2, key_tag::INT}, 3, 1},
                             {KeyId{1, key_tag::INT}, 4, 1}};
    AsofKeyReader ok = asof_key_reader(on);
    EXPECT_TRUE(asof_runs_ordered(runs, ok));
    AsofKeyReader bad = asof_key_reader(ints({1, 10, 2, 9, 3}));
    EXPECT_FALSE(asof_runs_ordered(runs, bad));

    std::vector<KeyIdList> by(1);
    for (const KeyRun& r : runs) by[0].push_back(r.id);
    EXPECT_TRUE(asof_group_sorted(on, ok, by, 1));
    EXPECT_FALSE(asof_group_sorted(on, bad, by, 1));
    EXPECT_FALSE(asof_group_sorted(on, bad, {}, 0));
}

TEST(AsofThreaded, PartitionsHoldWholeRunsUpToTheTarget) {
    auto runs_of = [](std::vector<uint64_t> lens) {
        std::vector<KeyRun> runs;
        uint64_t at = 0;
        for (uint64_t n : lens) runs.push_back(KeyRun{KeyId{at, key_tag::INT}, at, n}), at += n;
        return runs;
    };
    EXPECT_EQ(asof_partition_runs(runs_of({4, 4, 2}), 2), (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(asof_partition_runs(runs_of({10}), 8), (std::vector<uint64_t>{1}));
    EXPECT_EQ(asof_partition_runs(runs_of({1, 1, 1, 1, 1}), 8), (std::vector<uint64_t>{1, 1, 1, 1, 1}));
    EXPECT_TRUE(asof_partition_runs(runs_of({}), 4).empty());
}

std::vector<OI> matched_rows(const AsofMatches& m) {
    std::vector<OI> out;
    for (const AsofMatch& e : m) out.push_back(e.present & 1 ? OI(int64_t(e.row)) : std::nullopt);
    return out;
}

TEST(AsofThreaded, CursorsCrossRunsAndPickTheLastEqualRow) {
    // Right: key 1 at rows 0-2 (5, 5, 7) and again at rows 4-5 (9, 12); key 2 at row 3.
    CellRef rby = ints({1, 1, 1, 2, 1, 1});
    CellRef ron = ints({5, 5, 7, 100, 9, 12});
    CellRef lby = ints({1, 1, 3, 1, 1, 2});
    CellRef lon = ints({5, 8, 1, 9, 20, 50});
    for (uint64_t w : {1, 2, 8}) {
        WorkersGuard g(w);
        QueryCtx ctx;
        auto m = asof_join_threaded(lby, rby, lon, ron, {}, ctx);
        ASSERT_TRUE(m);
        // 5 -> the second 5; 8 -> 7; key 3 has no right rows; 9 -> the first
        // row of key 1's second run (placed by search when its thread first
        // meets the key there); 20 -> 12; 50 is below key 2's only value.
        EXPECT_EQ(matched_rows(*m), (std::vector<OI>{1, 2, std::nullopt, 4, 5, std::nullopt}))
            << "workers " << w;
        EXPECT_EQ(ctx.rows_out.load(), 6u);
    }
}

KernelResult<AsofJoined> join(const std::vector<CellRef>& l, const std::vector<std::string>& ln,
                              const std::vector<CellRef>& r, const std::vector<std::string>& rn,
                              std::vector<NamePair> by, AsofStrategy s = AsofStrategy::Backward,
                              AsofTolerance tol = {}) {
    QueryCtx ctx;
    return asof_join(l, ln, r, rn, {"t", "t"}, by, s, tol, ctx);
}

TEST(AsofByKeys, SecondaryValuesKeepTheirLatestRow) {
    CellRef rp = strs({"A", "A", "A"}), rs = strs({"x", "y", "x"}), ron = ints({1, 2, 3});
    CellRef lp = strs({"A", "A", "A", "B"}), ls = strs({"x", "y", "z", "x"}), lon = ints({2, 5, 6, 9});
    QueryCtx ctx;
    auto m = asof_join_by_keys(lp, rp, ls, rs, lon, ron, {}, ctx);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(matched_rows(**m), (std::vector<OI>{0, 1, std::nullopt, std::nullopt}));
    // Tolerance 3: 13 against 10 matches, 14 does not.
    auto t = asof_join_by_keys(strs({"A", "A"}), strs({"A"}), strs({"x", "x"}), strs({"x"}), ints({13, 14}),
                               ints({10}), AsofTolerance{1, 3}, ctx);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ(matched_rows(**t), (std::vector<OI>{0, std::nullopt}));
}

TEST(AsofByKeys, DeclinesWhenThePrimaryGroupGoesDown) {
    // Sorted per (p, s) but not per p: on 5 (x), then 1 (y).
    CellRef rp = ints({1, 1, 1}), rs = strs({"x", "y", "y"}), ron = ints({5, 1, 2});
    CellRef lp = ints({1, 1}), ls = strs({"x", "y"}), lon = ints({6, 3});
    QueryCtx ctx;
    EXPECT_FALSE(asof_join_by_keys(lp, rp, ls, rs, lon, ron, {}, ctx).has_value());
    auto j = join({lp, ls, lon}, {"p", "s", "t"}, {rp, rs, ron, ints({10, 20, 30})}, {"p", "s", "t", "v"},
                  {{"p", "p"}, {"s", "s"}});
    ASSERT_TRUE(j);
    EXPECT_EQ(int_lanes(j->columns.back()), (std::vector<OI>{10, 30}));
}

TEST(AsofByKeys, PrimaryIsThePairWithMoreConstantBlocks) {
    // Right key b is made of Constant blocks, key a of plain ones.
    auto constant = [](int64_t v, uint64_t n) {
        CellRef c = cell_new_ref(Kind::Int, Encoding::Constant, n);
        c->child = uint64_t(v);
        return c;
    };
    CellRef rb = dir(Kind::Int, {constant(7, 3), constant(8, 3)});
    CellRef ra = ints({1, 2, 1, 1, 2, 1});
    EXPECT_EQ(count_constant_blocks(rb), 2u);
    EXPECT_EQ(count_constant_blocks(ra), 0u);
    EXPECT_EQ(count_constant_blocks(constant(4, 3)) + count_constant_blocks(sequence_block(0, 1, 4)), 1u);
    CellRef ron = ints({1, 2, 3, 1, 2, 3}), rv = ints({10, 11, 12, 13, 14, 15});
    CellRef la = ints({1, 2, 1, 2}), lb = ints({7, 7, 8, 8}), lon = ints({2, 9, 0, 3});
    auto one = join({la, lb, lon}, {"a", "b", "t"}, {ra, rb, ron, rv}, {"a", "b", "t", "v"},
                    {{"a", "a"}, {"b", "b"}});
    auto two = join({la, lb, lon}, {"a", "b", "t"}, {ra, rb, ron, rv}, {"a", "b", "t", "v"},
                    {{"b", "b"}, {"a", "a"}});
    ASSERT_TRUE(one && two);
    EXPECT_EQ(int_lanes(one->columns.back()), (std::vector<OI>{10, 11, std::nullopt, 14}));
    EXPECT_EQ(int_lanes(two->columns.back()), int_lanes(one->columns.back()));
}

TEST(AsofEntry, MatcherChoice) {
    using M = AsofMatcher;
    const uint64_t big = uint64_t(1) << 32;
    struct Case {
        AsofStrategy s;
        uint64_t by, rows;
        M want;
    } cases[] = {
        {AsofStrategy::Backward, 0, 10, M::Grouped},     {AsofStrategy::Backward, 1, 10, M::Threaded},
        {AsofStrategy::Backward, 2, 10, M::ByKeys},      {AsofStrategy::Backward, 3, 10, M::Grouped},
        {AsofStrategy::Forward, 1, 10, M::Grouped},      {AsofStrategy::Nearest, 2, 10, M::Grouped},
        {AsofStrategy::Backward, 1, big - 1, M::Threaded}, {AsofStrategy::Backward, 1, big, M::Grouped},
        {AsofStrategy::Backward, 2, big, M::Grouped},
    };
    for (const Case& c : cases) EXPECT_EQ(asof_matcher_for(c.s, c.by, c.rows), c.want) << c.by << " " << c.rows;
    asof_grouped_only().store(true);
    EXPECT_EQ(asof_matcher_for(AsofStrategy::Backward, 1, 10), M::Grouped);
    asof_grouped_only().store(false);
}

TEST(AsofEntry, ResolvesNamesAndAssemblesOutput) {
    // A missing right by column is the Type error; a name listed twice resolves to its first column.
    auto missing = join({ints({1}), ints({1})}, {"t", "k"}, {ints({1})}, {"t"}, {{"k", "k"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), KernelError::type());
    auto twice = join({ints({5}), ints({9})}, {"t", "t"}, {ints({1, 5}), ints({7, 8})}, {"t", "v"}, {});
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->names, (std::vector<std::string>{"t", "t", "v"}));
    EXPECT_EQ(int_lanes(twice->columns[2]), (std::vector<OI>{8}));

    // Tolerance distance is exact: 2^63 - 1 against -2^63 with tolerance 5 is no match.
    for (bool grouped : {false, true}) {
        asof_grouped_only().store(grouped);
        auto far = join({ints({INT64_MAX}), ints({1})}, {"t", "k"}, {ints({INT64_MIN}), ints({1}), ints({3})},
                        {"t", "k", "v"}, {{"k", "k"}}, AsofStrategy::Backward, AsofTolerance{1, 5});
        ASSERT_TRUE(far);
        EXPECT_EQ(int_lanes(far->columns.back()), (std::vector<OI>{std::nullopt}));
        auto two = join({ints({INT64_MAX}), ints({1}), ints({2})}, {"t", "k", "j"},
                        {ints({INT64_MIN}), ints({1}), ints({2}), ints({3})}, {"t", "k", "j", "v"},
                        {{"k", "k"}, {"j", "j"}}, AsofStrategy::Backward, AsofTolerance{1, 5});
        ASSERT_TRUE(two);
        EXPECT_EQ(int_lanes(two->columns.back()), (std::vector<OI>{std::nullopt}));
    }
    asof_grouped_only().store(false);
}

// A finished join has added its left row count to rows_out, on every matcher.
TEST(AsofEntry, FinishedJoinAddsTheLeftRowsToRowsOut) {
    std::vector<OI> lt, lk, lj, rt, rk, rj, rv;
    for (int64_t i = 0; i < 5000; ++i) lt.push_back(i), lk.push_back(i % 3), lj.push_back(i % 2);
    for (int64_t i = 0; i < 1700; ++i) rt.push_back(3 * i), rk.push_back(i % 3), rj.push_back(i % 2), rv.push_back(i);
    const std::vector<std::string> ln = {"t", "k", "j"}, rn = {"t", "k", "j", "v"};
    const std::vector<NamePair> by1 = {{"k", "k"}}, by2 = {{"k", "k"}, {"j", "j"}};
    const struct {
        std::vector<NamePair> by;
        AsofStrategy s;
        bool grouped;
    } cases[] = {{{}, AsofStrategy::Backward, false},     {by1, AsofStrategy::Backward, false},
                 {by2, AsofStrategy::Backward, false},    {by1, AsofStrategy::Backward, true},
                 {by2, AsofStrategy::Forward, false},     {by1, AsofStrategy::Nearest, false}};
    for (uint64_t n : {5000u, 0u}) {
        auto head = [n](const std::vector<OI>& v) { return ints(std::vector<OI>(v.begin(), v.begin() + n)); };
        const std::vector<CellRef> left = {head(lt), head(lk), head(lj)};
        const std::vector<CellRef> right = {ints(rt), ints(rk), ints(rj), ints(rv)};
        for (const auto& c : cases) {
            asof_grouped_only().store(c.grouped);
            WorkersGuard g(8);
            QueryCtx ctx;
            auto j = asof_join(left, ln, right, rn, {"t", "t"}, c.by, c.s, {}, ctx);
            asof_grouped_only().store(false);
            ASSERT_TRUE(j);
            EXPECT_EQ(ctx.rows_out.load(), n) << c.by.size() << " " << int(c.s) << " " << c.grouped;
        }
    }
}

}  // namespace
}  // namespace dravik

namespace dravik {
namespace {

// One 2048-lane (or shorter) text block of the strings in the given form;
// empty optionals are nulls.
CellRef text_block(const std::vector<OS>& v, int form) {
    const uint64_t n = v.size();
    std::vector<std::string_view> s(n);
    std::vector<uint8_t> mask(MASK_BYTES, 0);
    bool nulls = false;
    for (uint64_t i = 0; i < n; ++i) {
        if (v[i]) s[i] = *v[i], mask[i / 8] |= uint8_t(1) << (i % 8);
        nulls |= !v[i];
    }
    const MaskIn m = nulls ? MaskIn(mask) : NO_MASK;
    CellRef c;
    if (form == 1) c = try_sym8_block(s, m);
    if (form == 2) c = try_dict_str_block(s, m);
    if (form == 3) c = try_constant_str_block(s, m);
    return c ? c : views_block(s, m);
}

TEST(AsofOutput, TextColumnsGatherOnlyTheMatchedRows) {
    // Right text columns past 64 blocks (read by block) and within them
    // (decoded whole), in every block form with nulls, against a plain pick
    // of the matched rows: few matches, many, and none; 1 and 8 workers.
    std::mt19937_64 rng(50);
    for (uint64_t rows : {uint64_t(70) * 2048 + 11, uint64_t(3000)}) {
        std::vector<OS> want_all;
        std::vector<CellRef> blocks;
        for (uint64_t at = 0, b = 0; at < rows; at += BLOCK_LANES, ++b) {
            const uint64_t m = std::min<uint64_t>(BLOCK_LANES, rows - at);
            const int form = int(b % 5);
            std::vector<OS> v(m);
            for (uint64_t i = 0; i < m; ++i) {
                const uint64_t r = at + i;
                if (form == 3) v[i] = "same-text-of-the-block";
                else if (r % 13 == 5) v[i] = std::nullopt;
                else if (form == 1) v[i] = "s" + std::to_string(r % 100000);
                else if (form == 2) v[i] = "dictionary-value-" + std::to_string(r % 7);
                else v[i] = (r % 2 ? "short" + std::to_string(r) : "a-long-string-past-twelve-" + std::to_string(r));
            }
            blocks.push_back(text_block(v, form));
            want_all.insert(want_all.end(), v.begin(), v.end());
        }
        const CellRef right = dir(Kind::Str, std::move(blocks));
        ASSERT_EQ(strings_of(right.get()), want_all);
        for (uint64_t matched : {uint64_t(0), uint64_t(9), rows / 2, rows * 2}) {
            AsofMatches matches;
            std::vector<OS> want;
            for (uint64_t i = 0; i < std::max<uint64_t>(matched, 5); ++i) {
                const bool present = i < matched && rng() % 4 != 0;
                const uint64_t r = rng() % rows;
                matches.push_back(OptIndex{uint64_t(present), present ? r : 0});
                want.push_back(present ? want_all[r] : std::nullopt);
            }
            const CellRef left = ints(std::vector<OI>(matches.size(), 1));
            for (uint64_t w : {1, 8}) {
                set_workers(w);
                auto out = asof_gather_output({left}, {"t"}, {ints(std::vector<OI>(rows, 1)), right}, {"t", "s"}, "t",
                                              {}, matches);
                ASSERT_TRUE(out);
                ASSERT_EQ(out->columns.size(), 2u);
                EXPECT_EQ(strings_of(out->columns[1].get()), want) << rows << " " << matched << " " << w;
            }
        }
    }
    set_workers(0);
}

}  // namespace
}  // namespace dravik
