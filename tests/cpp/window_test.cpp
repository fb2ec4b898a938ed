// Window kernels against plain per-row references: every encoding of the
// fixtures, random Float columns with nulls, NaN and infinities, and the
// table-then-window evaluator's shapes.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <span>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "mask.h"
#include "exec/parallel.h"
#include "exec/window/window.h"
#include "test_util.h"
#include "fixtures.h"
#include "kernels/concat.h"
#include "kernels/scan/scan.h"
#include "kernels/take.h"
#include "pipeline/mod/ctx.h"

namespace dravik {
namespace {

// Common form in which results and references are compared: one double and one validity byte per
// lane, nonzero meaning valid. The value under an invalid lane carries no meaning, and expect_near
// skips it.
struct Ref {
    std::vector<double> v;
    std::vector<uint8_t> ok;
};

CellRef float_col(const std::vector<double>& v, const std::vector<uint8_t>& ok) {
    FloatBuilder b = float_builder_new();
    float_builder_extend(b, v, ok);
    return float_builder_finish(std::move(b));
}

CellRef int_col(Kind kind, const std::vector<int64_t>& v, const std::vector<uint8_t>& ok) {
    IntBuilder b = int_builder_new(kind);
    int_builder_extend(b, v, ok);
    return int_builder_finish(std::move(b));
}

// The result as doubles (Int results converted) with validity.
Ref as_ref(const CellRef& c) {
    // Float lanes pass through unchanged. Integers are converted, which is exact up to 2^53 in
    // magnitude; the segment and stored-encoding tests compare Int lanes as integers instead.
    if (c->kind_enum() == Kind::Float) {
        Lanes<double> l = vector_into_float(c.get());
        return {l.values, l.validity};
    }
    Lanes<int64_t> l = vector_into_int(c.get());
    Ref r{std::vector<double>(l.values.size()), l.validity};
    for (size_t i = 0; i < l.values.size(); ++i) r.v[i] = double(l.values[i]);
    return r;
}

// Compares validity first, then the values of valid lanes only. The tolerance is relative for
// references above 1 in magnitude and absolute below: with tol 1e-9, a reference of 1000 allows
// 1e-6 and one of 0.001 allows 1e-9. A tol of 0 asks for equal values. A failed assertion ends
// this helper, not the calling test, so what must name the case.
void expect_near(const Ref& got, const Ref& want, double tol, const std::string& what) {
    ASSERT_EQ(got.ok.size(), want.ok.size()) << what;
    for (size_t i = 0; i < want.ok.size(); ++i) {
        ASSERT_EQ(got.ok[i] != 0, want.ok[i] != 0) << what << " lane " << i;
        if (!want.ok[i]) continue;
        const double g = got.v[i], w = want.v[i];
        if (std::isnan(w)) {
            ASSERT_TRUE(std::isnan(g)) << what << " lane " << i;
        } else if (std::isinf(w)) {
            // Infinities need equality, sign included, because the difference of two equal
            // infinities is NaN and would fail a distance check.
            ASSERT_EQ(g, w) << what << " lane " << i;
        } else {
            ASSERT_NEAR(g, w, tol * std::max(1.0, std::fabs(w))) << what << " lane " << i << " got " << g;
        }
    }
}

// Per-row recompute of a window [lo, i] of the input lanes.
Ref window_ref(const std::vector<double>& x, const std::vector<uint8_t>& ok, RollingAgg agg, uint64_t min_samples,
               const std::function<uint64_t(uint64_t)>& lo_of) {
    // Variance divides by the count less one, so it needs two valid lanes even when min_samples is
    // lower. For the other aggregates a min_samples of 0 acts as 1, and a window with no valid
    // lane is null.
    const bool var = agg == RollingAgg::Var || agg == RollingAgg::Std;
    const uint64_t min_valid = std::max<uint64_t>(min_samples, var ? 2 : 1);
    Ref r{std::vector<double>(x.size(), 0.0), std::vector<uint8_t>(x.size(), 0)};
    for (uint64_t i = 0; i < x.size(); ++i) {
        // Nulls are dropped here but NaN stays, so NaN counts towards min_valid and reaches the
        // sum.
        std::vector<double> w;
        for (uint64_t j = lo_of(i); j <= i; ++j)
            if (ok[j]) w.push_back(x[j]);
        if (w.size() < min_valid) continue;
        long double s = 0;
        // Min and Max pass over NaN, and an empty optional means that no ordinary number was seen.
        std::optional<double> mn, mx;
        for (double v : w) {
            s += v;
            if (!std::isnan(v)) {
                mn = mn ? std::min(*mn, v) : v;
                mx = mx ? std::max(*mx, v) : v;
            }
        }
        double out = 0;
        switch (agg) {
            case RollingAgg::Sum: out = double(s); break;
            case RollingAgg::Mean: out = double(s / w.size()); break;
            case RollingAgg::Min:
            case RollingAgg::Max:
                // A window holding only NaN has no extreme. The continue belongs to the row loop,
                // not the switch, so the lane keeps its initial null.
                if (!mn) continue;
                out = agg == RollingAgg::Min ? *mn : *mx;
                break;
            case RollingAgg::Var:
            case RollingAgg::Std: {
                // A NaN or infinity in the window, or a sum too large for double, makes the spread
                // undefined, so Var and Std expect NaN.
                if (!std::isfinite(double(s))) {
                    out = NAN;
                } else {
                    // Two passes: the mean first, then squared distances from it. For 1, 2, 3, 4
                    // the mean is 2.5, the squares add up to 5 and the variance is 5 / 3.
                    const long double m = s / w.size();
                    long double m2 = 0;
                    for (double v : w) m2 += (v - m) * (v - m);
                    out = double(m2 / (w.size() - 1));
                    // The root is taken after the variance was rounded to double. A variance too
                    // large for double is therefore infinity, and so is its Std, even where the
                    // true root would fit.
                    if (agg == RollingAgg::Std) out = std::sqrt(out);
                }
                break;
            }
        }
        r.v[i] = out;
        r.ok[i] = 1;
    }
    return r;
}

const RollingAgg ALL_AGGS[] = {RollingAgg::Sum, RollingAgg::Mean, RollingAgg::Min,
                               RollingAgg::Max, RollingAgg::Var,  RollingAgg::Std};

// Compares the rolling kernel with window_ref, which starts afresh at every row and so cannot
// carry an error from one window to the next. The data is chosen to upset state that is updated as
// lanes enter and leave.
TEST(Window, RollingMatchesPerRowRecomputeOnRandomFloats) {
    fixtures::Rng rng{12345};
    const uint64_t n = 600;
    std::vector<double> x(n);
    std::vector<uint8_t> ok(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t r = rng.below(100);
        // Draws 0 to 7 make a null, about 8 lanes in 100, and 8, 9 and 10 make NaN and the two
        // infinities. The other values lie within about 142858 of zero.
        ok[i] = r >= 8;
        x[i] = r == 8 ? NAN : r == 9 ? INFINITY : r == 10 ? -INFINITY : double(int64_t(rng.below(2000000)) - 1000000) / 7.0;
        // Large values at fixed steps overwrite whatever was drawn, so their places do not depend
        // on the random stream. They may also fall on null lanes, where they must have no effect.
        if (i % 97 == 0) x[i] = 1e15;
        // Values whose squared spread overflows, and a huge one that leaves:
        // every later window answers for its own lanes alone.
        if (i % 89 == 5) x[i] = 1e160;
        if (i % 211 == 17) x[i] = -1e300;
    }
    CellRef c = float_col(x, ok);
    // Size 1000 exceeds the 600 lanes, so nothing ever leaves that window. Size 1 can never give a
    // variance, and with min_samples 3 sizes 1 and 2 are null throughout.
    for (uint64_t size : {1u, 2u, 5u, 64u, 1000u})
        for (uint64_t min_samples : {0u, 3u})
            for (RollingAgg agg : ALL_AGGS) {
                auto got = rolling_kernel(c, agg, size, min_samples);
                ASSERT_TRUE(got);
                // The first lane of a window of size lanes, clamped at 0 without letting the
                // unsigned subtraction wrap: size 5 at lane 9 starts at 5, and at lane 2 it starts
                // at 0.
                auto want = window_ref(x, ok, agg, min_samples,
                                       [size](uint64_t i) { return i + 1 > size ? i + 1 - size : 0; });
                const bool var = agg == RollingAgg::Var || agg == RollingAgg::Std;
                // Var and Std get a looser bound than the other aggregates, since squared
                // distances magnify rounding.
                expect_near(as_ref(*got), want, var ? 1e-6 : 1e-9,
                            "size " + std::to_string(size) + " agg " + std::to_string(int(agg)));
            }
}

// Far from zero: 1e9 plus a small spread, where a difference of running
// sums would keep no digit of the spread.
TEST(Window, RollingAndEwmVarianceKeepTheDigitsOfAnOffsetSpread) {
    fixtures::Rng rng{4242};
    const uint64_t n = 3000;
    std::vector<double> x(n);
    std::vector<uint8_t> ok(n);
    for (uint64_t i = 0; i < n; ++i) {
        ok[i] = rng.below(20) != 0;
        // Values lie within 1 of 1e9 in steps of about 0.001. Their squares are near 1e18, where
        // neighbouring doubles are 128 apart, so the spread is lost once squares are summed.
        x[i] = 1e9 + double(int64_t(rng.below(2001)) - 1000) / 1000.0;
    }
    // The references see the values less 1e9 (exact): the spread is the same.
    std::vector<double> y(n);
    for (uint64_t i = 0; i < n; ++i) y[i] = x[i] - 1e9;
    CellRef c = float_col(x, ok);
    for (uint64_t size : {2u, 7u, 400u})
        for (RollingAgg agg : {RollingAgg::Var, RollingAgg::Std}) {
            auto got = rolling_kernel(c, agg, size, 2);
            ASSERT_TRUE(got);
            // The kernel reads x but the reference reads y. A constant offset does not change a
            // variance, so both must agree, and the reference works on small numbers.
            auto want =
                window_ref(y, ok, agg, 2, [size](uint64_t i) { return i + 1 > size ? i + 1 - size : 0; });
            expect_near(as_ref(*got), want, 1e-9, "rolling size " + std::to_string(size));
        }
    for (double alpha : {0.01, 0.1, 0.7})
        for (EwmStat stat : {EwmStat::Var, EwmStat::Std}) {
            auto got = ewm_kernel(c, stat, alpha);
            ASSERT_TRUE(got);
            const Ref g = as_ref(*got);
            // Weighted two-pass reference in long double over the lanes so far.
            long double w = 0, s = 0, v2 = 0;
            for (uint64_t t = 0; t < n; ++t) {
                const long double d = 1.0L - alpha;
                // The decay runs on null lanes too, so a gap ages the earlier values. Squared
                // weights shrink by the square of the factor.
                w *= d, s *= d, v2 *= d * d;
                if (ok[t]) w += 1, s += y[t], v2 += 1;
                // The first valid lane has w = 1 and v2 = 1, so the divisor is 0 and the result is
                // null. From the second valid lane on it is positive: with alpha 0.1 and adjacent
                // lanes, 1.9 squared less 1.81 is 1.8.
                if (!ok[t] || w * w - v2 <= 0) {
                    ASSERT_EQ(g.ok[t], 0) << t;
                    continue;
                }
                // The loop below walks back over all earlier lanes, so doing it on every lane
                // would cost quadratic time. Validity was still checked on the skipped lanes
                // wherever null is expected.
                if (t % 37) continue;  // every 37th lane is recomputed in full
                const long double m = s / w;
                long double dev = 0, wk = 1;
                // Walks from lane t down to 0, the weight starting at 1 and shrinking once per
                // lane, null or not. Testing before the decrement lets the unsigned index stop
                // after 0.
                for (uint64_t k = t + 1; k-- > 0; wk *= d)
                    if (ok[k]) dev += wk * (y[k] - m) * (y[k] - m);
                // Scaling by w / (w * w - v2) removes the bias of the weighted mean. For adjacent
                // values 0 and 3 with alpha 0.5: w is 1.5, v2 is 1.25, the mean is 2 and dev is 3,
                // giving 4.5, the plain sample variance.
                long double var = w * dev / (w * w - v2);
                if (stat == EwmStat::Std) var = std::sqrt(var);
                ASSERT_EQ(g.ok[t], 1) << t;
                // The bound is purely relative, without the floor of 1 that expect_near applies,
                // so small variances are held to the same number of digits.
                ASSERT_NEAR(g.v[t], double(var), 1e-9 * double(var)) << "alpha " << alpha << " lane " << t;
            }
        }
}

// Windows set by time rather than by lane count, over Int and Float values. The refusals at the
// end keep shape errors, for bad time lanes, apart from type errors, for a wrong kind or width.
TEST(Window, TimeWindowsMatchPerRowRecompute) {
    fixtures::Rng rng{99};
    const uint64_t n = 400;
    std::vector<int64_t> t(n), xi(n);
    std::vector<double> x(n);
    std::vector<uint8_t> ok(n), all(n, 1);
    // Starting below zero makes the times cross from negative to positive for nearly any draw.
    int64_t now = -50;
    for (uint64_t i = 0; i < n; ++i) {
        now += int64_t(rng.below(4));  // repeated times included
        t[i] = now;
        ok[i] = rng.below(10) != 0;
        xi[i] = int64_t(rng.below(1000)) - 500;
        // Both columns hold the same whole numbers, so one reference serves the Int and the Float
        // run.
        x[i] = double(xi[i]);
    }
    CellRef times = int_col(Kind::Timestamp, t, all);
    for (int64_t w : {1, 3, 17, 1000})
        for (RollingAgg agg : ALL_AGGS)
            for (bool ints : {false, true}) {
                CellRef values = ints ? int_col(Kind::Int, xi, ok) : float_col(x, ok);
                auto got = rolling_by_kernel(values, times, w, agg);
                ASSERT_TRUE(got);
                // The window is open at its old end and closed at lane i: for times 10, 12, 13 and
                // w = 3, the last lane drops time 10 and keeps 12 and 13. Later lanes with the
                // same time are not counted, as window_ref stops at i.
                auto want = window_ref(x, ok, agg, 1, [&](uint64_t i) {
                    uint64_t lo = 0;
                    while (lo <= i && t[lo] <= t[i] - w) ++lo;
                    return lo;
                });
                expect_near(as_ref(*got), want, 1e-9, "window " + std::to_string(w));
            }
    // Unsorted, null or non-Timestamp times and a window below 1 ns.
    std::vector<uint8_t> one_null = all;
    one_null[3] = 0;
    CellRef v = float_col(x, ok);
    EXPECT_EQ(rolling_by_kernel(v, int_col(Kind::Timestamp, t, one_null), 5, RollingAgg::Sum).error(),
              KernelError::shape());
    std::vector<int64_t> back = t;
    std::reverse(back.begin(), back.end());
    // Reversed times never rise but could tie at the front. Raising the first one guarantees a
    // real descent there, so the column is certainly unsorted.
    back[0] += 1;
    EXPECT_EQ(rolling_by_kernel(v, int_col(Kind::Timestamp, back, all), 5, RollingAgg::Sum).error(),
              KernelError::shape());
    EXPECT_EQ(rolling_by_kernel(v, int_col(Kind::Int, t, all), 5, RollingAgg::Sum).error(), KernelError::type());
    EXPECT_EQ(rolling_by_kernel(v, times, 0, RollingAgg::Sum).error(), KernelError::type());
}

// Rebuilds each result from the definition, with the weight as a power of the lane distance, where
// the offset test above carries its sums forward.
TEST(Window, EwmMatchesWeightedRecompute) {
    fixtures::Rng rng{7};
    const uint64_t n = 300;
    std::vector<double> x(n);
    std::vector<uint8_t> ok(n);
    for (uint64_t i = 0; i < n; ++i) {
        ok[i] = rng.below(6) != 0;
        x[i] = double(rng.below(1000)) / 10.0;
    }
    CellRef c = float_col(x, ok);
    for (double alpha : {0.1, 0.5, 0.9})
        for (EwmStat stat : {EwmStat::Mean, EwmStat::Var, EwmStat::Std}) {
            Ref want{std::vector<double>(n, 0.0), std::vector<uint8_t>(n, 0)};
            for (uint64_t t = 0; t < n; ++t) {
                // A null lane has a null result even when earlier lanes are valid, though its
                // position still counts in the distance t - k.
                if (!ok[t]) continue;
                long double w = 0, s = 0, v2 = 0;
                for (uint64_t k = 0; k <= t; ++k)
                    if (ok[k]) {
                        const long double wk = std::pow(1.0L - alpha, (long double)(t - k));
                        w += wk, s += wk * x[k], v2 += wk * wk;
                    }
                const long double m = s / w;
                // The mean exists from the first valid lane on, so it is settled before the check
                // that variance needs.
                if (stat == EwmStat::Mean) {
                    want.v[t] = double(m);
                    want.ok[t] = 1;
                    continue;
                }
                // With a single valid lane w and v2 are both 1 and the difference is 0, so the
                // lane stays null. The small threshold keeps rounding from passing as a second
                // sample.
                if (w * w - v2 <= 1e-12L) continue;
                long double dev = 0;
                for (uint64_t k = 0; k <= t; ++k)
                    if (ok[k]) dev += std::pow(1.0L - alpha, (long double)(t - k)) * (x[k] - m) * (x[k] - m);
                const long double var = w * dev / (w * w - v2);
                want.v[t] = double(stat == EwmStat::Std ? std::sqrt(var) : var);
                want.ok[t] = 1;
            }
            auto got = ewm_kernel(c, stat, alpha);
            ASSERT_TRUE(got);
            expect_near(as_ref(*got), want, 1e-7, "alpha " + std::to_string(alpha));
        }
    // Alpha has to lie above 0 and at most at 1. NaN compares false with everything, so it needs
    // its own case here.
    EXPECT_EQ(ewm_kernel(c, EwmStat::Mean, 0.0).error(), KernelError::type());
    EXPECT_EQ(ewm_kernel(c, EwmStat::Mean, NAN).error(), KernelError::type());
    EXPECT_EQ(ewm_kernel(c, EwmStat::Mean, 1.5).error(), KernelError::type());
}

// Every encoding of the fixtures gives what the same lanes give as a plain
// column, for scans, ranks, rolling and exponentially weighted windows.
TEST(Window, EveryEncodingAgreesWithPlainLanes) {
    // A mix of functions with different needs: running state, access to earlier lanes,
    // whole-column order and sliding windows, with sizes on both sides of a 32-lane chunk.
    std::vector<WindowFn> fns = {
        WindowFn::plain(WindowFn::CumSum), WindowFn::plain(WindowFn::CumMin), WindowFn::plain(WindowFn::CumMax),
        WindowFn::shift(3), WindowFn::plain(WindowFn::Diff), WindowFn::plain(WindowFn::ForwardFill),
        WindowFn::rank(RankMethod::Average, false), WindowFn::rank(RankMethod::Dense, true),
        WindowFn::rank(RankMethod::Ordinal, false), WindowFn::plain(WindowFn::RowNumber),
        WindowFn::rolling(WindowFn::RollingSum, 7, 2), WindowFn::rolling(WindowFn::RollingMin, 33, 0),
        WindowFn::rolling(WindowFn::RollingStd, 5, 0), WindowFn::ewm(WindowFn::EwmMean, 0.3)};
    uint64_t checked = 0;
    for (const auto& rc : fixtures::roundtrip_cases()) {
        const Kind k = rc.expected.kind;
        if (k != Kind::Int && k != Kind::Float) continue;
        // Rebuilt from the expected lanes through the builders, so the stored form of the fixture
        // plays no part in the reference.
        CellRef plain = k == Kind::Int ? int_col(Kind::Int, rc.expected.ints, rc.expected.validity)
                                       : float_col(rc.expected.floats, rc.expected.validity);
        for (const WindowFn& fn : fns) {
            auto got = scan_kernel(fn, rc.column);
            auto want = scan_kernel(fn, plain);
            // Both columns must be accepted or both refused. A shared refusal leaves nothing to
            // compare and is not counted.
            ASSERT_EQ(got.has_value(), want.has_value()) << rc.name;
            if (!got) continue;
            ASSERT_EQ((*got)->kind, (*want)->kind) << rc.name;
            expect_near(as_ref(*got), as_ref(*want), 1e-9, rc.name + " fn " + std::to_string(int(fn.code)));
            ++checked;
        }
    }
    // Keeps the test from passing on nothing if the fixtures stop offering Int and Float columns
    // or the kernel refuses most of them.
    EXPECT_GT(checked, 100u);
}

// The two calls differ only in the last argument, which picks the sorting path. Ranks do not
// depend on how the order was found, so the tolerance is 0.
TEST(Window, RankRadixAndComparatorPathsAgree) {
    fixtures::Rng rng{5};
    std::vector<int64_t> v(3000);
    std::vector<uint8_t> ok(3000);
    for (size_t i = 0; i < v.size(); ++i) {
        // Two lanes in three come from 50 values, which makes long ties, and the third takes any
        // 64-bit pattern, which stretches the key range.
        v[i] = i % 3 ? int64_t(rng.below(50)) - 25 : int64_t(rng.next());
        ok[i] = rng.below(7) != 0;
    }
    CellRef c = int_col(Kind::Int, v, ok);
    for (RankMethod m : {RankMethod::Average, RankMethod::Min, RankMethod::Max, RankMethod::Dense, RankMethod::Ordinal})
        for (bool desc : {false, true}) {
            auto radix = rank_kernel(c, m, desc, true);
            auto general = rank_kernel(c, m, desc, false);
            ASSERT_TRUE(radix && general);
            expect_near(as_ref(*radix), as_ref(*general), 0.0, "method " + std::to_string(int(m)));
        }
}

// Ranking segments in one call against ranking each segment's rows as a
// column of its own: Int and Float values with ties, nulls, NaN of both
// signs, signed zeros and infinities, segments of no, one and many rows.
TEST(Window, RankSegmentsAgreeWithEachSegmentAlone) {
    fixtures::Rng rng{9};
    const uint64_t n = 2000;
    std::vector<int64_t> iv(n);
    std::vector<double> fv(n);
    std::vector<uint8_t> ok(n);
    // NaN of either sign and both zeros are included because ordering by bit pattern and ordering
    // by value can place them differently.
    const double pool[] = {-std::nan(""), std::nan(""), -INFINITY, INFINITY, -0.0, 0.0, 1.5, -2.5, 3.0};
    for (uint64_t i = 0; i < n; ++i) {
        iv[i] = int64_t(rng.below(9)) - 4;
        fv[i] = i % 2 ? pool[rng.below(9)] : double(rng.below(40)) * 0.25;
        ok[i] = rng.below(6) != 0;
    }
    // Each bound is the previous one plus 0 to 11. A step of 0 makes an empty segment, and the cap
    // at n makes the last bound close the column exactly.
    std::vector<uint64_t> bounds = {0};
    while (bounds.back() < n) bounds.push_back(std::min<uint64_t>(n, bounds.back() + rng.below(12)));
    for (const CellRef& c : {int_col(Kind::Int, iv, ok), float_col(fv, ok)})
        for (RankMethod m : {RankMethod::Average, RankMethod::Min, RankMethod::Max, RankMethod::Dense, RankMethod::Ordinal})
            for (bool desc : {false, true}) {
                auto got = rank_segments_kernel(c, m, desc, bounds);
                ASSERT_TRUE(got);
                std::vector<CellRef> parts;
                for (size_t i = 0; i + 1 < bounds.size(); ++i) {
                    // Takes the segment's rows out as their own column, so ranks start again at 1.
                    // An empty segment still adds a part with no lanes, and joining the parts in
                    // order gives back the row order of the whole.
                    std::vector<uint64_t> rows;
                    for (uint64_t r = bounds[i]; r < bounds[i + 1]; ++r) rows.push_back(r);
                    auto ranked = rank_kernel(*take(c, rows), m, desc);
                    ASSERT_TRUE(ranked);
                    parts.push_back(*ranked);
                }
                auto want = kernels::concat(std::move(parts));
                ASSERT_TRUE(want);
                ASSERT_EQ((*got)->kind, (*want)->kind);
                expect_near(as_ref(*got), as_ref(*want), 0.0, "method " + std::to_string(int(m)));
            }
    // A Date column is refused here with a type error, although the Int lanes above were accepted.
    EXPECT_EQ(rank_segments_kernel(int_col(Kind::Date, {1, 2}, {1, 1}), RankMethod::Min, false,
                                   std::vector<uint64_t>{0, 2})
                  .error(),
              KernelError::type());
}

// Top ranks list exactly the valid lanes whose full segment rank is at most
// the cap, with that rank: Int and Float lanes (NaNs, signed zeros,
// infinities, nulls), few values so ties cross the cap (Min lists every
// lane of a tied last place), segments of one row, of a few and of hundreds
// of rows and one all null, caps of 1, 2, 3 and the largest.
TEST(Window, TopRanksListTheRanksUpToTheCap) {
    fixtures::Rng rng{23};
    // One segment in four has a single row, and the rest have up to 12 or up to 400 rows. The loop
    // ends at the first bound of 3000 or more, so n is read from the bounds afterwards.
    std::vector<uint64_t> bounds = {0};
    while (bounds.back() < 3000) bounds.push_back(bounds.back() + (rng.below(4) == 0 ? 1 : 1 + rng.below(rng.below(2) ? 12 : 400)));
    // The last five lanes form a segment of their own that is entirely null and must list nothing.
    const uint64_t nulls_from = bounds.back();
    bounds.push_back(nulls_from + 5);
    const uint64_t n = bounds.back();
    std::vector<int64_t> iv(n);
    std::vector<double> fv(n);
    std::vector<uint8_t> ok(n);
    const double pool[] = {-std::nan(""), std::nan(""), -INFINITY, INFINITY, -0.0, 0.0, 1.5, -2.5};
    for (uint64_t i = 0; i < n; ++i) {
        // Half of the draws use only three values, so ties run across every small cap, while the
        // other half spread over 60.
        iv[i] = int64_t(rng.below(rng.below(2) ? 3 : 60)) - 20;
        fv[i] = rng.below(3) == 0 ? pool[rng.below(8)] : double(rng.below(6)) * 0.5;
        ok[i] = i < nulls_from && rng.below(6) != 0;
    }
    for (bool is_float : {false, true})
        for (RankMethod m : {RankMethod::Min, RankMethod::Ordinal})
            for (bool desc : {false, true}) {
                const WindowFn fn = WindowFn::rank(m, desc);
                const Kind kind = is_float ? Kind::Float : Kind::Int;
                // Only the span matching the kind is filled; the other stays empty.
                const std::span<const int64_t> ints = is_float ? std::span<const int64_t>() : std::span<const int64_t>(iv);
                const std::span<const double> floats = is_float ? std::span<const double>(fv) : std::span<const double>();
                // The full ranks come from segment_window, which the segment kernel test checks
                // against the whole-column kernels. They do not depend on the cap, so one run
                // serves all caps.
                SegmentLanes exact;
                segment_window(fn, kind, ints, floats, ok, bounds, exact);
                for (uint64_t cap : {uint64_t(1), uint64_t(2), uint64_t(3), TOP_RANK_MAX_CAP}) {
                    std::vector<TopRank> top;
                    segment_top_ranks(fn, kind, ints, floats, ok, bounds, cap, top);
                    // Ranks start at 1, so 0 can stand for a lane that is not listed. Placing
                    // results by lane also means the order of the list does not matter.
                    std::vector<int64_t> got(n, 0), want(n, 0);
                    for (const TopRank& t : top) {
                        // Must come before the indexing below, since a lane out of range would
                        // write past got.
                        ASSERT_LT(t.lane, n);
                        EXPECT_EQ(got[t.lane], 0) << "a lane listed twice";
                        got[t.lane] = t.rank;
                    }
                    // With Min, ranks 1, 2, 2, 4 and a cap of 2 list three lanes, as both tied
                    // lanes hold rank 2. Ordinal ranks are distinct within a segment, so it lists
                    // at most cap lanes for each.
                    for (uint64_t i = 0; i < n; ++i)
                        if (exact.ok[i] && uint64_t(exact.ints[i]) <= cap) want[i] = exact.ints[i];
                    EXPECT_EQ(got, want) << (is_float ? "float" : "int") << " method " << int(m) << " desc " << desc
                                         << " cap " << cap;
                }
            }
}

// The segment kernel against each segment's rows as a column of their own
// through the whole-column kernels, bit for bit: every function it takes,
// Int and Float lanes with nulls, NaN of both signs, signed zeros,
// infinities and huge values, segments of one row, of a few rows and one
// long enough for every rolling window to wrap; and every argument the
// whole-column kernel refuses is left to it.
TEST(Window, SegmentKernelAgreesWithEachSegmentAlone) {
    fixtures::Rng rng{17};
    std::vector<uint64_t> bounds = {0};
    while (bounds.back() < 1500) bounds.push_back(bounds.back() + (rng.below(3) == 0 ? 1 : 1 + rng.below(30)));
    // A final segment of 700 rows is far longer than the largest rolling size below, which is 40.
    bounds.push_back(bounds.back() + 700);
    const uint64_t n = bounds.back();
    std::vector<int64_t> iv(n);
    std::vector<double> fv(n);
    std::vector<uint8_t> ok(n);
    const double pool[] = {-std::nan(""), std::nan(""), -INFINITY, INFINITY, -0.0, 0.0, 1.5, -2.5, 1e300, -1e300};
    // The long segment holds no extreme Int, so its ranks take the packed radix order.
    for (uint64_t i = 0; i < n; ++i) {
        // Values next to the Int maximum appear only before the long segment, about one lane in
        // 50. The rest are small enough to tie often.
        iv[i] = i < n - 700 && rng.below(50) == 0 ? std::numeric_limits<int64_t>::max() - int64_t(rng.below(3))
                                                  : int64_t(rng.below(21)) - 10;
        fv[i] = rng.below(3) == 0 ? pool[rng.below(10)] : double(int64_t(rng.below(400)) - 200) * 0.125;
        ok[i] = rng.below(7) != 0;
    }
    // Includes the edge arguments that are still accepted: a shift of 0, which moves nothing, and
    // an alpha of 1, which gives earlier lanes no weight.
    std::vector<WindowFn> fns = {WindowFn::plain(WindowFn::CumSum),      WindowFn::plain(WindowFn::CumMin),
                                 WindowFn::plain(WindowFn::CumMax),      WindowFn::plain(WindowFn::Diff),
                                 WindowFn::plain(WindowFn::ForwardFill), WindowFn::plain(WindowFn::RowNumber),
                                 WindowFn::shift(0),                     WindowFn::shift(1),
                                 WindowFn::shift(5),                     WindowFn::ewm(WindowFn::EwmMean, 0.3),
                                 WindowFn::ewm(WindowFn::EwmStd, 0.5),   WindowFn::ewm(WindowFn::EwmVar, 1.0)};
    for (WindowFn::Code c : {WindowFn::RollingMean, WindowFn::RollingSum, WindowFn::RollingMin, WindowFn::RollingMax,
                             WindowFn::RollingStd, WindowFn::RollingVar})
        for (auto [size, min] : {std::pair<uint64_t, uint64_t>{1, 0}, {3, 0}, {10, 2}, {40, 1}})
            fns.push_back(WindowFn::rolling(c, size, min));
    for (RankMethod m : {RankMethod::Average, RankMethod::Min, RankMethod::Max, RankMethod::Dense, RankMethod::Ordinal})
        for (bool desc : {false, true}) fns.push_back(WindowFn::rank(m, desc));
    const CellRef cols[] = {int_col(Kind::Int, iv, ok), float_col(fv, ok)};
    for (const CellRef& col : cols) {
        const Kind kind = col->kind_enum();
        for (const WindowFn& fn : fns) {
            const std::string what = "fn " + std::to_string(int(fn.code)) + " kind " + std::to_string(int(kind)) +
                                     " size " + std::to_string(fn.size) + " n " + std::to_string(fn.n);
            // An empty result means the segment kernel does not take this function for this kind.
            // Each pair built here must be taken, and the kind named must match what scan_kernel
            // returns.
            const std::optional<Kind> out_kind = segment_window_kind(fn, kind);
            ASSERT_TRUE(out_kind) << what;
            SegmentLanes got;
            // One call covers all segments, and got is indexed by row of the whole column. The
            // loop below compares it segment by segment with columns cut out by take.
            segment_window(fn, kind, kind == Kind::Int ? std::span<const int64_t>(iv) : std::span<const int64_t>(),
                           kind == Kind::Float ? std::span<const double>(fv) : std::span<const double>(), ok, bounds,
                           got);
            for (size_t s = 0; s + 1 < bounds.size(); ++s) {
                std::vector<uint64_t> rows;
                for (uint64_t r = bounds[s]; r < bounds[s + 1]; ++r) rows.push_back(r);
                auto want = scan_kernel(fn, *take(col, rows));
                ASSERT_TRUE(want) << what;
                ASSERT_EQ((*want)->kind_enum(), *out_kind) << what;
                // Only the list that fits the result kind is filled, and wok refers to its
                // validity without a copy.
                const Lanes<double> wf = *out_kind == Kind::Float ? vector_into_float(want->get()) : Lanes<double>{};
                const Lanes<int64_t> wi = *out_kind == Kind::Float ? Lanes<int64_t>{} : vector_into_int(want->get());
                const std::vector<uint8_t>& wok = *out_kind == Kind::Float ? wf.validity : wi.validity;
                for (size_t j = 0; j < rows.size(); ++j) {
                    // j counts within the segment and r is the row in the whole column: got is
                    // read at r, the reference at j.
                    const uint64_t r = rows[j];
                    ASSERT_EQ(got.ok[r] != 0, wok[j] != 0) << what << " row " << r;
                    if (!wok[j]) continue;
                    // Any NaN matches any other NaN. Other floats are compared by bits, which
                    // tells -0.0 from 0.0 where an ordinary comparison would not.
                    if (*out_kind == Kind::Float && std::isnan(wf.values[j]))
                        ASSERT_TRUE(std::isnan(got.floats[r])) << what << " row " << r;
                    else if (*out_kind == Kind::Float)
                        ASSERT_EQ(std::bit_cast<uint64_t>(got.floats[r]), std::bit_cast<uint64_t>(wf.values[j]))
                            << what << " row " << r << " got " << got.floats[r] << " want " << wf.values[j];
                    else
                        ASSERT_EQ(got.ints[r], wi.values[j]) << what << " row " << r;
                }
            }
        }
    }
    // Left to the whole-column kernel, which refuses them or keeps kinds of its own.
    EXPECT_FALSE(segment_window_kind(WindowFn::plain(WindowFn::CumSum), Kind::Date));
    EXPECT_FALSE(segment_window_kind(WindowFn::plain(WindowFn::CumSum), Kind::Bool));
    EXPECT_FALSE(segment_window_kind(WindowFn::shift(-1), Kind::Int));
    EXPECT_FALSE(segment_window_kind(WindowFn::shift(1), Kind::Str));
    EXPECT_FALSE(segment_window_kind(WindowFn::rolling(WindowFn::RollingSum, 0, 0), Kind::Int));
    EXPECT_FALSE(segment_window_kind(WindowFn::ewm(WindowFn::EwmMean, 0.0), Kind::Float));
    EXPECT_FALSE(segment_window_kind(WindowFn::rank(RankMethod::Min, false), Kind::Date));
    // A shift only moves lanes, so Date is accepted and stays Date, while a running sum over the
    // same kind is turned down above.
    EXPECT_EQ(segment_window_kind(WindowFn::shift(2), Kind::Date), std::optional<Kind>(Kind::Date));
}

// Date lanes can be moved or filled but not added, subtracted or ranked, so those functions report
// a type error.
TEST(Window, ScanAdmission) {
    std::vector<uint8_t> all(2, 1);
    CellRef date = int_col(Kind::Date, {1, 2}, all);
    EXPECT_EQ(scan_kernel(WindowFn::plain(WindowFn::CumSum), date).error(), KernelError::type());
    EXPECT_EQ(scan_kernel(WindowFn::plain(WindowFn::Diff), date).error(), KernelError::type());
    EXPECT_EQ(scan_kernel(WindowFn::rank(RankMethod::Min, false), date).error(), KernelError::type());
    // A shift by 1 on this column succeeds below, so it is the negative distance that is refused
    // here.
    EXPECT_EQ(scan_kernel(WindowFn::shift(-1), date).error(), KernelError::type());
    EXPECT_EQ(scan_kernel(WindowFn::rolling(WindowFn::RollingSum, 0, 0), date).error(), KernelError::type());
    auto shifted = scan_kernel(WindowFn::shift(1), date);
    ASSERT_TRUE(shifted);
    EXPECT_EQ((*shifted)->kind_enum(), Kind::Date);
    auto filled = scan_kernel(WindowFn::plain(WindowFn::ForwardFill), date);
    ASSERT_TRUE(filled);
    EXPECT_EQ((*filled)->kind_enum(), Kind::Date);
    // A column without lanes still gets the result kind of its function, which for average ranks
    // is Float.
    auto empty = scan_kernel(WindowFn::rank(RankMethod::Average, false), float_col({}, {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->lanes, 0u);
    EXPECT_EQ((*empty)->kind_enum(), Kind::Float);
}

// Checks how an expression meets its columns: names resolve by position in the list, an unknown
// name is a type error, and fit_rows brings a result to the row count asked for.
TEST(Window, EvaluatorShapes) {
    std::vector<CellRef> cols = {int_col(Kind::Int, {1, 2, 3}, {1, 1, 1})};
    std::vector<std::string> names = {"x"};
    QueryCtx ctx;
    auto cs = Expr::cum_sum(Expr::col("x"));
    ASSERT_TRUE(cs);
    auto r = eval_column_expr(*cs, cols, names, 3, ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ(as_ref(*r).v, (std::vector<double>{1, 3, 6}));
    EXPECT_EQ(eval_column_expr(Expr::col("nope"), cols, names, 3, ctx).error(), KernelError::type());
    // A one-lane column widens; any other length is a shape mismatch.
    auto wide = fit_rows(int_col(Kind::Int, {7}, {1}), 4);
    ASSERT_TRUE(wide);
    EXPECT_EQ(as_ref(*wide).v, (std::vector<double>{7, 7, 7, 7}));
    EXPECT_EQ(fit_rows(int_col(Kind::Int, {7, 8}, {1, 1}), 4).error(), KernelError::shape());
    // Widening one lane to zero rows gives an empty column rather than an error.
    auto none = fit_rows(int_col(Kind::Int, {7}, {1}), 0);
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->lanes, 0u);
}

// The deepest expression the builders allow evaluates, window nodes and
// ordinary nodes interleaved: in place from a caller with stack to spare, on
// a scoped thread's 2 MiB stack from a caller with little left.
TEST(Window, DeepExpressionOnScopedThreadStack) {
    // Depth decides how much stack the walk needs, and sanitizer frames are larger, so the result
    // would say nothing about ordinary builds.
    if (test_util::ADDRESS_SANITIZED) GTEST_SKIP() << "sanitizer stack frames do not fit the release stack budget";
    Expr e = Expr::col("x");
    // The bare column is the first level, and each round adds one more, up to MAX_EXPR_DEPTH. Odd
    // rounds add a running sum and even rounds an addition of 1, so neither kind of node ever sits
    // directly on itself.
    for (uint32_t d = 1; d < MAX_EXPR_DEPTH; ++d) {
        auto next = d % 2 ? Expr::cum_sum(std::move(e))
                          : Expr::make(Expr::BinOp{ArithOp::Add, ExprBox(std::move(e)), ExprBox(Expr::lit(Literal::int_(1)))});
        ASSERT_TRUE(next);
        e = std::move(*next);
    }
    std::vector<CellRef> cols = {int_col(Kind::Int, {0, 0}, {1, 1})};
    std::vector<std::string> names = {"x"};
    QueryCtx ctx;
    auto out = eval_column_expr(e, cols, names, 2, ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)->lanes, 2u);
    // A caller on a 256 KiB stack: the walk would overflow it in place.
    struct Call {
        const Expr& e;
        const std::vector<CellRef>& cols;
        const std::vector<std::string>& names;
        QueryCtx& ctx;
        uint64_t lanes = 0;
    } call{e, cols, names, ctx};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 262144);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* p) -> void* {
                      auto& c = *static_cast<Call*>(p);
                      auto r = eval_column_expr(c.e, c.cols, c.names, 2, c.ctx);
                      // An error leaves 0, so the check after the join catches a failed evaluation
                      // as well as a wrong length, without assertions on the other thread.
                      c.lanes = r ? (*r)->lanes : 0;
                      flush_parked_headers();
                      return nullptr;
                  },
                  &call),
              0);
    pthread_attr_destroy(&attr);
    // The join comes before the read of call.lanes, which makes the thread's write visible here.
    pthread_join(t, nullptr);
    EXPECT_EQ(call.lanes, 2u);
}

// Keeps integers as integers, so large results are compared without rounding to double.
Lanes<int64_t> lanes_of(const CellRef& c) { return vector_into_int(c.get()); }

// One column of every block form the integer walk reads (Rle with nulls, a
// full width-1 Delta block whose byte margin ends the chunk step after 62
// chunks and leaves 63 codes to the tail, short Delta blocks, For, plain
// with nulls) gives every window function the column of the same lanes
// stored as plain blocks. Block edges land on Delta first lanes.
TEST(Window, StoredEncodingsScanLikePlainBlocks) {
    fixtures::Rng rng{11};
    std::vector<std::vector<int64_t>> parts;
    std::vector<std::vector<uint8_t>> oks;
    // Values and validity are kept in step: entry p of both lists describes the same block.
    auto add = [&](std::vector<int64_t> v, std::vector<uint8_t> ok) {
        parts.push_back(std::move(v));
        oks.push_back(std::move(ok));
    };
    {
        std::vector<int64_t> v(300);
        std::vector<uint8_t> ok(300);
        // Each value repeats for 7 lanes, which suits run-length storage, while nulls fall at
        // random inside the runs.
        for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(i / 7) * 13 - 40, ok[i] = rng.below(5) != 0;
        add(v, ok);
    }
    {
        std::vector<int64_t> v(2048);
        v[0] = int64_t(1) << 62;
        // Each step is -3 or -2, two choices, so one bit per step is enough. The 2048 lanes have
        // 2047 steps: 62 chunks of 32 cover 1984 and leave 63.
        for (size_t i = 1; i < v.size(); ++i) v[i] = v[i - 1] - 3 + int64_t(rng.below(2));
        add(v, std::vector<uint8_t>(v.size(), 1));
    }
    // These lengths give 1, 32 and 64 steps between lanes: a lone one and whole numbers of chunks.
    // The third of them, part 4, is stored as For instead.
    for (uint64_t n : {2u, 33u, 65u}) {
        std::vector<int64_t> v(n);
        v[0] = int64_t(rng.below(1000)) - 500;
        for (size_t i = 1; i < n; ++i) v[i] = v[i - 1] + int64_t(rng.below(300)) - 100;
        add(v, std::vector<uint8_t>(n, 1));
    }
    {
        std::vector<int64_t> v(500);
        std::vector<uint8_t> ok(500);
        for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(rng.below(1u << 20)) - 7, ok[i] = rng.below(9) != 0;
        add(v, ok);
    }
    std::vector<CellRef> stored, plain;
    uint64_t total = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
        // The mask is built anew for each part and passed only when there are nulls; a fully valid
        // part uses NO_MASK.
        uint8_t mask[MASK_BYTES] = {};
        const bool nulls = validity_into_mask(oks[p].data(), oks[p].size(), mask) != 0;
        const MaskIn m = nulls ? MaskIn(mask, MASK_BYTES) : NO_MASK;
        CellRef s = p == 0 ? rle_int_block(parts[p], m)
                    : p == parts.size() - 1 ? plain_int_block(parts[p], m)
                    : p == 4 ? for_int_block(parts[p], m)
                             : delta_int_block(parts[p], m);
        ASSERT_TRUE(s) << p;
        // Confirms that the long part really took the one-bit Delta form. With another width the
        // walk would not reach the tail this test is after.
        if (p == 1) {
            ASSERT_EQ(s->enc(), Encoding::Delta);
            ASSERT_EQ(s->payload[16], 1u);
        }
        stored.push_back(std::move(s));
        // Same values and same mask, so the storage form is the only difference between the two
        // columns.
        plain.push_back(plain_int_block(parts[p], m));
        total += parts[p].size();
    }
    // The parts start at lanes 0, 300, 2348, 2350, 2383 and 2448, and the column has 2948 lanes.
    // The same boundaries apply to both columns.
    CellRef sc = directory_cell(Kind::Int, stored, total, true);
    CellRef pc = directory_cell(Kind::Int, plain, total, true);
    // The shift of 2100 reaches past the whole 2048-lane block, so lane 2348 reads lane 248. The
    // 100-lane window ending at lane 2440 starts at 2341 and touches four blocks.
    const std::vector<WindowFn> fns = {
        WindowFn::plain(WindowFn::CumSum), WindowFn::plain(WindowFn::CumMin), WindowFn::plain(WindowFn::CumMax),
        WindowFn::shift(0), WindowFn::shift(5), WindowFn::shift(2100), WindowFn::plain(WindowFn::Diff),
        WindowFn::plain(WindowFn::ForwardFill), WindowFn::rolling(WindowFn::RollingSum, 7, 2),
        WindowFn::rolling(WindowFn::RollingMean, 100, 1), WindowFn::rolling(WindowFn::RollingMin, 33, 0),
        WindowFn::rolling(WindowFn::RollingMax, 5, 1), WindowFn::rolling(WindowFn::RollingVar, 5, 0),
        WindowFn::rolling(WindowFn::RollingStd, 9, 3), WindowFn::ewm(WindowFn::EwmMean, 0.3),
        WindowFn::ewm(WindowFn::EwmVar, 0.5)};
    for (const WindowFn& fn : fns) {
        auto got = scan_kernel(fn, sc);
        auto want = scan_kernel(fn, pc);
        ASSERT_TRUE(got && want) << int(fn.code);
        ASSERT_EQ((*got)->kind, (*want)->kind);
        if ((*got)->kind_enum() == Kind::Int) {
            // Int results must match exactly, with validity compared as a whole and values only
            // where valid.
            const Lanes<int64_t> g = lanes_of(*got), w = lanes_of(*want);
            ASSERT_EQ(g.validity, w.validity) << int(fn.code);
            for (size_t i = 0; i < g.values.size(); ++i)
                if (w.validity[i]) ASSERT_EQ(g.values[i], w.values[i]) << int(fn.code) << " lane " << i;
        } else {
            // Both runs see the same lanes in the same order, so the bound is much tighter than
            // against the recomputed references.
            expect_near(as_ref(*got), as_ref(*want), 1e-12, "fn " + std::to_string(int(fn.code)));
        }
    }
}

}  // namespace
}  // namespace dravik
