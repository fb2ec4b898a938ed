// The aggregate accumulator: results of every variant over a table of
// inputs, merges that must equal one pass, the numerically stable moments,
// the column-wise updates and the column builders by kind.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "encode/encode.h"
#include "exec/acc.h"
#include "exec/mapops.h"
#include "kernels/agg.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

OptVal I(int64_t v) { return Val{v}; }
OptVal F(double v) { return Val{v}; }
OptVal B(bool v) { return Val{v}; }
OptVal S(std::string v) { return Val{std::move(v)}; }
const OptVal NUL = std::nullopt;

// Null equals only null, and both values must hold the same variant, so I(2) and F(2.0) differ.
// NaN matches NaN, which plain comparison would deny, and other doubles may differ by a relative
// 1e-12.
bool same(const OptVal& a, const OptVal& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->index() != b->index()) return false;
    if (auto* x = std::get_if<double>(&*a)) {
        double y = std::get<double>(*b);
        if (std::isnan(*x) || std::isnan(y)) return std::isnan(*x) && std::isnan(y);
        // The exact test comes first because equal infinities would give a NaN difference and fail
        // the tolerance.
        return *x == y || std::abs(*x - y) <= 1e-12 * std::max(std::abs(*x), std::abs(y));
    }
    return *a == *b;
}

// Used for failure messages only; std::to_string prints doubles with six decimals, so two values
// that differ slightly can look alike there.
std::string show(const OptVal& v) {
    if (!v) return "null";
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) return "\"" + x + "\"";
            else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            else return std::to_string(x);
        },
        *v);
}

// One row of the table test: the inputs are fed in order, and q is passed on to Acc::make whatever
// the function, with 0 in the rows that are not quantiles.
struct AccCase {
    const char* name;
    uint8_t fn;
    Kind kind;
    double q;
    std::vector<OptVal> inputs;
    OptVal expected;
};

// finish is called on an rvalue and uses the accumulator up, so each case builds its own.
OptVal run(const AccCase& c) {
    Acc a = Acc::make(c.fn, c.kind, c.q);
    for (const OptVal& v : c.inputs) a.update(v);
    return std::move(a).finish();
}

}  // namespace

TEST(Acc, ResultsOfEveryVariant) {
    using namespace agg_code;
    // The expected values pin the conventions. Quantile 0.25 of three values lies at position 0.25
    // * 2 = 0.5, halfway between 10 and 20, hence 15. The deviation divides by n - 1: around 1e9 +
    // 1 the squares add to 2, and 2 / 2 = 1, so one value alone gives null. A sum of nulls is 0
    // while a mean of nulls is null, and 0.0 and -0.0 count as two distinct values.
    const std::vector<AccCase> cases = {
        {"median of four ints", MEDIAN, Kind::Int, 0, {I(3), I(1), I(2), I(4)}, F(2.5)},
        {"median of one", MEDIAN, Kind::Int, 0, {I(5)}, F(5.0)},
        {"quantile 0.25", QUANTILE, Kind::Int, 0.25, {I(10), I(20), I(30)}, F(15.0)},
        {"quantile midpoint", QUANTILE, Kind::Int, 0.5, {I(1), I(2), I(3), I(4)}, F(2.5)},
        {"var of equal values", VAR, Kind::Int, 0, {I(2), I(2)}, F(0.0)},
        {"var with NaN", VAR, Kind::Float, 0, {F(1), F(NaN), F(3)}, F(NaN)},
        {"var of one value", VAR, Kind::Float, 0, {F(1)}, NUL},
        {"std near 1e9 keeps its digits", STD, Kind::Float, 0, {F(1e9), F(1e9 + 1), F(1e9 + 2)}, F(1.0)},
        {"sum wraps", SUM, Kind::Int, 0, {I(I64_MAX), I(1)}, I(I64_MIN)},
        {"sum of nulls", SUM, Kind::Float, 0, {NUL, NUL}, F(0.0)},
        {"mean of nulls", MEAN, Kind::Int, 0, {NUL}, NUL},
        {"mean mixes", MEAN, Kind::Int, 0, {I(1), NUL, I(4)}, F(2.5)},
        {"count skips nulls", COUNT, Kind::Str, 0, {S("a"), NUL, S("")}, I(2)},
        {"min skips NaN", MIN, Kind::Float, 0, {F(NaN), F(2.0), F(1.0)}, F(1.0)},
        {"max skips NaN", MAX, Kind::Float, 0, {F(NaN), F(2.0), F(1.0)}, F(2.0)},
        {"min of NaN alone", MIN, Kind::Float, 0, {F(NaN)}, NUL},
        {"min of strings", MIN, Kind::Str, 0, {S("ab"), S("a"), S("b")}, S("a")},
        {"max of strings", MAX, Kind::Str, 0, {S("ab"), S("a"), S("b")}, S("b")},
        {"first skips nulls", FIRST, Kind::Int, 0, {NUL, I(7), I(8)}, I(7)},
        {"last skips nulls", LAST, Kind::Bool, 0, {B(true), B(false), NUL}, B(false)},
        {"n_unique signed zeros", NUNIQUE, Kind::Float, 0, {F(0.0), F(-0.0), F(0.0), NUL}, I(2)},
        {"n_unique bools", NUNIQUE, Kind::Bool, 0, {B(true), B(false), B(true)}, I(2)},
        {"n_unique strings", NUNIQUE, Kind::Str, 0, {S("x"), S("x"), S("y")}, I(2)},
    };
    for (const AccCase& c : cases) {
        OptVal got = run(c);
        EXPECT_TRUE(same(got, c.expected)) << c.name << ": got " << show(got) << ", want " << show(c.expected);
    }
}

TEST(Acc, PairsAndMerges) {
    // Feeds the pairs one at a time through update_pair, the only update a Corr accumulator takes.
    auto corr = [](std::vector<std::pair<OptVal, OptVal>> pairs) {
        Acc a = Acc::make(agg_code::CORR, Kind::Float, 0);
        for (auto& [x, y] : pairs) a.update_pair(x, y);
        return std::move(a).finish();
    };
    // NaN and null are kept apart: pairs that exist but define no correlation give NaN, while an
    // input with no complete pair gives null.
    EXPECT_TRUE(same(corr({{F(1), F(2)}}), F(NaN)));                             // one pair
    EXPECT_TRUE(same(corr({{F(2), F(1)}, {F(2), F(2)}, {F(2), F(3)}}), F(NaN)));  // constant side
    EXPECT_TRUE(same(corr({{NUL, F(1)}, {F(1), NUL}}), NUL));                     // no pair
    // The squares near 1e18 lie beyond the integers a double holds exactly, so plain sums of
    // squares would lose the small differences. The row also mixes float with int sides and ends
    // in a half-null pair that must be skipped.
    EXPECT_TRUE(same(corr({{F(1e9), I(1)}, {F(1e9 + 1), I(2)}, {F(1e9 + 2), I(3)}, {NUL, I(9)}}), F(1.0)));

    // Merged First keeps the left value, Last the right one.
    for (auto [fn, want] : {std::pair{agg_code::FIRST, int64_t(1)}, std::pair{agg_code::LAST, int64_t(2)}}) {
        // The two sides hold different values, so a merge that confused left and right would
        // return the wrong one.
        Acc l = Acc::make(fn, Kind::Int, 0), r = Acc::make(fn, Kind::Int, 0);
        l.update_i64(1);
        r.update_i64(2);
        l.merge(std::move(r));
        EXPECT_TRUE(same(std::move(l).finish(), I(want)));
    }

    // Any split of a stream, merged, gives the one-pass moments to rounding,
    // and both agree with the column kernels.
    std::mt19937_64 rng(7);
    // The fixed seed makes the same data on every run. The xs sit near 1e6 with a spread below
    // 143, so a moment computed carelessly would show its rounding error.
    std::vector<OF> xs, ys;
    for (int i = 0; i < 500; ++i) {
        xs.push_back(1e6 + double(rng() % 1000) / 7.0);
        ys.push_back(double(rng() % 97) - 40.0);
    }
    for (uint8_t fn : {agg_code::VAR, agg_code::STD, agg_code::CORR}) {
        Acc whole = Acc::make(fn, Kind::Float, 0);
        std::vector<Acc> parts;
        for (int p = 0; p < 4; ++p) parts.push_back(Acc::make(fn, Kind::Float, 0));
        for (size_t i = 0; i < xs.size(); ++i) {
            // (i * 7) % 4 is 0 exactly when i is a multiple of 4, so part 0 takes every fourth row
            // across the stream and the others take what remains of three consecutive ranges. The
            // parts get 125, 150, 150 and 75 rows, which tests merges of interleaved and of
            // unequal pieces.
            Acc& part = parts[(i * 7) % 4 == 0 ? 0 : i < 200 ? 1 : i < 400 ? 2 : 3];
            // The comma joins both updates into one statement, so whole and part see the same row
            // under the same branch.
            if (fn == agg_code::CORR) whole.update_pair(F(*xs[i]), F(*ys[i])), part.update_pair(F(*xs[i]), F(*ys[i]));
            else whole.update_f64(*xs[i]), part.update_f64(*xs[i]);
        }
        // Everything is folded into part 0, so later merges combine an already merged state with a
        // fresh part.
        for (int p = 1; p < 4; ++p) parts[0].merge(std::move(parts[p]));
        OptVal a = std::move(whole).finish(), b = std::move(parts[0]).finish();
        auto kernel = fn == agg_code::VAR   ? agg_var(floats(xs))
                      : fn == agg_code::STD ? agg_std(floats(xs))
                                            : agg_corr(floats(xs), floats(ys));
        OptVal k = F(*float_lanes(*kernel)[0]);
        // The comparison goes through same because a different order of operations may change the
        // last bits of a double.
        EXPECT_TRUE(same(a, b)) << int(fn) << ": " << show(a) << " vs " << show(b);
        EXPECT_TRUE(same(a, k)) << int(fn) << ": " << show(a) << " vs kernel " << show(k);
    }
}

// The stop texts are compared in full, so rewording one in the accumulator code means changing it
// here too.
TEST(Acc, StopsOnBrokenInvariants) {
    EXPECT_EQ(stop_text([] { Acc::make(agg_code::SUM, Kind::Bool, 0); }),
              "Sum only lowers over I64/F64 input, see schema::expr_kind");
    // This case and the next are mirror images: a single value given to a pair accumulator, then a
    // pair given to a single-value one.
    EXPECT_EQ(stop_text([] { Acc::make(agg_code::CORR, Kind::Int, 0).update(Val{int64_t(1)}); }),
              "Corr updates through update_pair");
    EXPECT_EQ(stop_text([] { Acc::make(agg_code::SUM, Kind::Int, 0).update_pair(Val{1.0}, Val{1.0}); }),
              "update_pair only reaches pair accumulators");
    EXPECT_EQ(stop_text([] {
                  // Both sides are built over Int, so it is the differing function alone that
                  // makes the merge stop.
                  Acc a = Acc::make(agg_code::SUM, Kind::Int, 0);
                  a.merge(Acc::make(agg_code::COUNT, Kind::Int, 0));
              }),
              "Acc::merge operands always share one variant, see Acc::new/AggSpec");
    EXPECT_EQ(stop_text([] {
                  // The slot holds an int and the candidate a double; the two must stop rather
                  // than be compared across types.
                  OptVal slot = Val{int64_t(1)};
                  fold_min_max(slot, Val{1.0}, true);
              }),
              "Min/Max operands always share one Val variant per column, see schema::expr_kind");
}

TEST(Acc, ColumnWiseUpdatesMatchRowUpdates) {
    using namespace agg_code;
    // Four groups, rows spread over them, a third of the rows null.
    const uint64_t n = 3000;
    // About 750 rows fall in each group.
    std::vector<uint32_t> gids(n);
    std::vector<int64_t> iv(n);
    std::vector<double> fv(n);
    std::vector<uint8_t> ok(n), all(n, 1);
    std::mt19937_64 rng(3);
    for (uint64_t r = 0; r < n; ++r) {
        gids[r] = uint32_t(rng() % 4);
        // The ints span -100 to 99, so values repeat within a group and NUNIQUE has duplicates to
        // drop. Dividing by 3 below makes most float sums inexact, so rounding is exercised as
        // well.
        iv[r] = int64_t(rng() % 200) - 100;
        fv[r] = double(iv[r]) / 3.0;
        ok[r] = r % 3 != 0;
    }
    // CORR is left out because it takes pairs, not one column.
    for (uint8_t fn : {SUM, MIN, MAX, MEAN, COUNT, FIRST, LAST, STD, MEDIAN, NUNIQUE, VAR, QUANTILE}) {
        for (bool is_float : {false, true}) {
            // Runs once with every third row null and once with all rows valid.
            for (const auto* validity : {&ok, &all}) {
                AccTable t;
                // With one aggregate per group, the accumulator of group g is simply accs[g].
                t.n_aggs = 1;
                std::vector<Acc> ref;
                for (int g = 0; g < 4; ++g) {
                    // The 0.3 goes to all the functions here, though it is meant for QUANTILE.
                    t.accs.push_back(Acc::make(fn, is_float ? Kind::Float : Kind::Int, 0.3));
                    ref.push_back(Acc::make(fn, is_float ? Kind::Float : Kind::Int, 0.3));
                }
                if (is_float) acc_table_update_f64(t, 0, gids, fv, *validity);
                else acc_table_update_i64(t, 0, gids, iv, *validity);
                // The reference takes rows in the same ascending order, which FIRST and LAST
                // depend on, and null rows are skipped instead of being passed as empty values.
                for (uint64_t r = 0; r < n; ++r)
                    if ((*validity)[r]) ref[gids[r]].update(is_float ? OptVal(Val{fv[r]}) : OptVal(Val{iv[r]}));
                for (int g = 0; g < 4; ++g) {
                    OptVal a = std::move(t.accs[g]).finish(), b = std::move(ref[g]).finish();
                    EXPECT_TRUE(same(a, b)) << int(fn) << " float=" << is_float << " g=" << g;
                }
            }
        }
    }
}

TEST(ColumnBuilders, ByKind) {
    // A Date column takes its values as int64 and must keep its own kind when finished, not turn
    // into Int.
    ColumnBuilder d = builder_for_kind(Kind::Date);
    builder_push_val(d, Val{int64_t(3)});
    builder_push_null(d);
    CellRef dc = builder_finish(std::move(d));
    EXPECT_EQ(dc->kind_enum(), Kind::Date);
    EXPECT_EQ(int_lanes(dc), (std::vector<OI>{3, std::nullopt}));

    EXPECT_EQ(stop_text([] {
                  ColumnBuilder b = builder_for_kind(Kind::Int);
                  builder_push_val(b, Val{1.5});
              }),
              "agg builder kind mismatches the accumulator value's kind");
    EXPECT_EQ(stop_text([] { builder_for_kind(Kind::Table); }),
              "table columns never appear as a group key or agg output");

    // 2049 values that form no run give two blocks in a Directory; none give an empty column.
    std::vector<ColumnBuilder> bs;
    bs.push_back(builder_for_kind(Kind::Float));
    bs.push_back(builder_for_kind(Kind::Str));
    // Neighbouring values always differ, as a step of 37 is never a multiple of 101, so no two
    // equal lanes stand next to each other.
    for (int i = 0; i < 2049; ++i) builder_push_val(bs[0], Val{double((i * 37) % 101)});
    std::vector<CellRef> out;
    finish_builders_into(out, std::move(bs));
    // An ASSERT, because the checks below index out and must not run if a column is absent. The
    // columns come out in the order of their builders.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->enc(), Encoding::Directory);
    EXPECT_EQ(out[0]->lanes, 2049u);
    EXPECT_EQ(out[1]->lanes, 0u);
    EXPECT_EQ(out[1]->kind_enum(), Kind::Str);
}

// Bulk appends of strings read every encoding straight from its blocks.
TEST(ColumnBuilders, ExtendFromStringBlocksOfEveryEncoding) {
    // Collects the expected lanes in the order the blocks are appended: 5, then 300, then 100.
    std::vector<OS> want;
    std::vector<CellRef> blocks;
    // A short-string block, a long-string block with nulls, and a Sym8For block.
    {
        // Holds an empty string beside a null, which must remain two different things after the
        // copy.
        std::vector<OS> a = {"ab", "", "x", std::nullopt, "abc"};
        std::vector<OS> b;
        // These texts are 20 or 21 bytes long, past the 12 bytes a view can hold inline, so their
        // bytes have to be reached through an address. Every seventh lane is null, starting with
        // the first.
        for (int i = 0; i < 300; ++i) b.push_back(i % 7 == 0 ? OS() : OS("long string number " + std::to_string(i % 13)));
        for (auto* v : {&a, &b}) {
            CellRef c = strs(*v);
            blocks.push_back(c);
            want.insert(want.end(), v->begin(), v->end());
        }
        std::vector<uint64_t> syms;
        std::vector<OS> s;
        for (int i = 0; i < 100; ++i) {
            std::string t = "k" + std::to_string(i % 9);
            uint64_t sym = 0;
            // Packs the text with its first byte in the highest position and zeros after the last:
            // "k3" becomes 0x6B33 followed by six zero bytes. The shift works for at most eight
            // bytes; the texts here have two.
            for (size_t j = 0; j < t.size(); ++j) sym |= uint64_t(uint8_t(t[j])) << (56 - 8 * j);
            syms.push_back(sym);
            s.push_back(t);
        }
        CellRef sf = sym8for_block(syms, NO_MASK);
        // Without this check the test could still pass while no longer covering the Sym8For
        // encoding.
        ASSERT_EQ(sf->enc(), Encoding::Sym8For);
        blocks.push_back(sf);
        want.insert(want.end(), s.begin(), s.end());
    }
    ColumnBuilder b = builder_for_kind(Kind::Str);
    // All blocks go into one builder, so the append must also work when the builder already holds
    // lanes from another encoding.
    for (const CellRef& c : blocks) builder_extend_from_leaf(b, c.get());
    EXPECT_EQ(strings_of(builder_finish(std::move(b)).get()), want);
}
