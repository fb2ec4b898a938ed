// Unary numeric kernels: wrapping abs and neg, pow's special cases, clip's
// bound rules, the eight math functions (sign of zeros and NaN, rounding of
// halves), kinds, and a differential check over Int and Float encodings.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/math.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

constexpr std::nullopt_t N = std::nullopt;

// Comparing bits is needed for signed zeros and NaN: == treats 0.0 and -0.0 as equal and a NaN as
// different from itself.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

TEST(KernelsMath, AbsAndNegWrap) {
    // The magnitude of INT64_MIN has no int64_t representation, so abs wraps back to INT64_MIN.
    // Negation on the next line does the same.
    EXPECT_EQ(int_lanes(*abs_kernel(ints({INT64_MIN, -5, N, 3}))), (std::vector<OI>{INT64_MIN, 5, N, 3}));
    EXPECT_EQ(int_lanes(*neg_kernel(ints({INT64_MIN, -5, N, 3}))), (std::vector<OI>{INT64_MIN, 5, N, -3}));
    auto a = float_lanes(*abs_kernel(floats({-0.0, -2.5})));
    EXPECT_EQ(bits(*a[0]), bits(0.0));
    EXPECT_EQ(*a[1], 2.5);
    EXPECT_EQ(bits(*float_lanes(*neg_kernel(floats({0.0})))[0]), bits(-0.0));
    // A Date column has integer lanes too, yet abs refuses it: the kind decides, not the storage.
    EXPECT_EQ(abs_kernel(ints({1}, Kind::Date)).error(), KernelError::type());
    EXPECT_EQ(abs_kernel(bool_constant_vector(true, 2)).error(), KernelError::type());
}

TEST(KernelsMath, Pow) {
    // Int input gives Float output, even with a whole exponent.
    EXPECT_EQ(float_lanes(*pow_kernel(ints({2, 3}), 2.0)), (std::vector<OF>{4.0, 9.0}));
    // A negative base with a fractional exponent gives NaN as a valid lane. It must not become
    // null, hence the check for a value before the check for NaN.
    auto r = float_lanes(*pow_kernel(floats({-4.0, NAN}), 0.5));
    ASSERT_TRUE(r[0].has_value());
    EXPECT_TRUE(std::isnan(*r[0]));
    // With exponent 0 the result is 1.0 even for a NaN base, as with std::pow.
    EXPECT_EQ(float_lanes(*pow_kernel(floats({NAN}), 0.0)), (std::vector<OF>{1.0}));
}

TEST(KernelsMath, Clip) {
    auto lo = Literal::int_(1), hi = Literal::int_(3);
    EXPECT_EQ(int_lanes(*clip_kernel(ints({0, 2, 9, N}), lo, hi)), (std::vector<OI>{1, 2, 3, N}));
    // Bounds in the wrong order are refused instead of being swapped.
    EXPECT_EQ(clip_kernel(ints({0}), Literal::int_(5), Literal::int_(1)).error(), KernelError::type());
    // An Int column takes no Float bound, even when the other bound fits.
    EXPECT_EQ(clip_kernel(ints({0}), Literal::float_(1.5), hi).error(), KernelError::type());
    // A Float column does accept an Int bound, here 0 next to 5.0. NaN passes through and is not
    // moved to a bound; -1.0 rises to 0.0 and 7.5 drops to 5.0.
    auto f = float_lanes(*clip_kernel(floats({NAN, -1.0, 7.5}), Literal::int_(0), Literal::float_(5.0)));
    EXPECT_TRUE(f[0] && std::isnan(*f[0]));
    EXPECT_EQ(f[1], 0.0);
    EXPECT_EQ(f[2], 5.0);
    // A NaN bound must be refused explicitly, because a comparison such as lo > hi is false for
    // NaN and would not catch it.
    EXPECT_EQ(clip_kernel(floats({1.0}), Literal::float_(NAN), Literal::float_(5.0)).error(), KernelError::type());
    EXPECT_EQ(clip_kernel(floats({1.0}), Literal::float_(6.0), Literal::float_(5.0)).error(), KernelError::type());
    EXPECT_EQ(clip_kernel(floats({1.0}), Literal::str("a"), Literal::float_(5.0)).error(), KernelError::type());
}

TEST(KernelsMath, Functions) {
    CellRef i = ints({-7, 0, 4});
    auto same = math_kernel(i, MathFn::Round);
    // Rounding integers changes nothing, so the very same cell is returned; the check compares
    // pointers, not values.
    EXPECT_EQ(same->get(), i.get());
    EXPECT_EQ(int_lanes(*math_kernel(i, MathFn::Sign)), (std::vector<OI>{-1, 0, 1}));
    EXPECT_EQ(float_lanes(*math_kernel(ints({1}), MathFn::Log)), (std::vector<OF>{0.0}));
    auto s = float_lanes(*math_kernel(floats({-0.0, NAN, -3.0, 2.0}), MathFn::Sign));
    // The sign of -0.0 is expected as positive zero, and a NaN lane must come out as one exact bit
    // pattern, which == could not confirm.
    EXPECT_EQ(bits(*s[0]), bits(0.0));
    EXPECT_EQ(bits(*s[1]), 0x7FF8000000000000ull);
    EXPECT_EQ(s[2], -1.0);
    EXPECT_EQ(s[3], 1.0);
    // Halves go away from zero, not to the even neighbour: 2.5 gives 3.0 and -2.5 gives -3.0.
    EXPECT_EQ(float_lanes(*math_kernel(floats({0.5, -0.5, 1.5, 2.5, -2.5}), MathFn::Round)),
              (std::vector<OF>{1.0, -1.0, 2.0, 3.0, -3.0}));
    EXPECT_EQ(float_lanes(*math_kernel(floats({-1.5, 1.5}), MathFn::Floor)), (std::vector<OF>{-2.0, 1.0}));
    EXPECT_EQ(float_lanes(*math_kernel(floats({-1.5, 1.5}), MathFn::Ceil)), (std::vector<OF>{-1.0, 2.0}));
    auto l = float_lanes(*math_kernel(floats({0.0, -1.0, 1e-20}), MathFn::Log1p));
    EXPECT_EQ(l[0], 0.0);
    EXPECT_EQ(l[1], -INFINITY);
    // The sum 1 + 1e-20 rounds to 1, so computing log(1 + x) directly would give 0. The value
    // survives only with a true log1p.
    EXPECT_EQ(l[2], 1e-20);
    auto q = float_lanes(*math_kernel(floats({-1.0, N}), MathFn::Sqrt));
    // The root of -1.0 is a valid NaN lane, while the null beside it stays null; the two must not
    // be confused.
    EXPECT_TRUE(q[0] && std::isnan(*q[0]));
    EXPECT_FALSE(q[1]);
    EXPECT_EQ(math_kernel(ints({1}, Kind::Time), MathFn::Exp).error(), KernelError::type());
}

// Every Int and Float encoding: the kernel equals the lane function applied to
// the decoded values, nulls kept.
TEST(KernelsMath, DifferentialOverEveryEncoding) {
    int ran = 0;
    for (auto& c : fixtures::roundtrip_cases()) {
        const auto& e = c.expected;
        if (e.kind == Kind::Int) {
            std::vector<int64_t> a, n, s;
            for (int64_t v : e.ints) {
                // The wrapping helpers are used because plain abs or negation of INT64_MIN is
                // undefined behaviour.
                a.push_back(abs_i64_wrapping(v));
                n.push_back(neg_i64_wrapping(v));
                s.push_back((v > 0) - (v < 0));
            }
            auto [av, aok] = vector_into_int(abs_kernel(c.column)->get());
            fixtures::expect_lanes(c.name, a, av, e.validity, aok);
            auto [nv, nok] = vector_into_int(neg_kernel(c.column)->get());
            fixtures::expect_lanes(c.name, n, nv, e.validity, nok);
            auto [sv, sok] = vector_into_int(math_kernel(c.column, MathFn::Sign)->get());
            fixtures::expect_lanes(c.name, s, sv, e.validity, sok);
            ++ran;
        } else if (e.kind == Kind::Float) {
            std::vector<double> sq, sg, rd;
            // std::round also takes halves away from zero, so it can serve as the reference for
            // MathFn::Round.
            for (double v : e.floats) sq.push_back(std::sqrt(v)), sg.push_back(sign_f64(v)), rd.push_back(std::round(v));
            auto [qv, qok] = vector_into_float(math_kernel(c.column, MathFn::Sqrt)->get());
            fixtures::expect_lanes(c.name, sq, qv, e.validity, qok);
            auto [gv, gok] = vector_into_float(math_kernel(c.column, MathFn::Sign)->get());
            fixtures::expect_lanes(c.name, sg, gv, e.validity, gok);
            auto [rv, rok] = vector_into_float(math_kernel(c.column, MathFn::Round)->get());
            fixtures::expect_lanes(c.name, rd, rv, e.validity, rok);
            ++ran;
        }
    }
    // Fixtures of other kinds are passed over silently, so this makes sure that enough Int and
    // Float columns were tested.
    EXPECT_GT(ran, 20);
}

}  // namespace
}  // namespace dravik
