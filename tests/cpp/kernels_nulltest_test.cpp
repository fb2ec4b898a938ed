// is_null never yields a null lane; is_nan keeps the input's nulls and only
// takes Float columns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/null_tests.h"
#include "test_util.h"

namespace dravik {
namespace {

using test_util::bool_ints;
// The marker that bool_ints puts in place of a null lane.
constexpr int N = test_util::NULL_BOOL;


TEST(NullTests, IsNullOnEveryFixtureHasNoNullLane) {
    for (auto& c : fixtures::roundtrip_cases()) {
        auto r = is_null_kernel(c.column);
        ASSERT_TRUE(r.has_value()) << c.name;
        std::vector<int> want;
        // The answer is the inverted validity, whatever value lies beneath a null lane.
        for (uint8_t v : c.expected.validity) want.push_back(v ? 0 : 1);
        EXPECT_EQ(bool_ints(*r), want) << c.name;
        // Checks the flag as well as the lanes, since a column could carry HAS_NULLS while showing
        // no null lane.
        EXPECT_FALSE((*r)->has(attrs::HAS_NULLS)) << c.name;
    }
    // A Table is refused with a type error even though it has zero lanes.
    auto t = is_null_kernel(cell_new_ref(Kind::Table, Encoding::Directory, 0));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), KernelError::type());
}

TEST(NullTests, IsNanKeepsNullsAndTakesOnlyFloats) {
    FloatBuilder b = float_builder_new();
    float_builder_push(b, std::nan(""));
    float_builder_push(b, 1.0);
    float_builder_push_null(b);
    float_builder_push(b, std::numeric_limits<double>::infinity());
    float_builder_push(b, -std::nan(""));
    auto r = is_nan_kernel(float_builder_finish(std::move(b)));
    ASSERT_TRUE(r);
    // Infinity is not NaN, the NaN with its sign bit set is one, and the null lane stays null
    // instead of becoming false.
    EXPECT_EQ(bool_ints(*r), (std::vector<int>{1, 0, N, 0, 1}));

    IntBuilder ib = int_builder_new(Kind::Int);
    int_builder_push(ib, 1);
    // Int, Bool and Date are all refused; the kernel does not answer "no NaN here" for kinds that
    // can't hold one.
    for (CellRef col : {int_builder_finish(std::move(ib)), bool_constant_vector(true, 2),
                        set_cell_kind(int_constant_vector(3, 2), Kind::Date)}) {
        auto e = is_nan_kernel(col);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error(), KernelError::type());
    }
    // A Float column without lanes is accepted, in contrast to the wrong kinds above.
    auto empty = is_nan_kernel(cell_new_ref(Kind::Float, Encoding::Plain, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->lanes, 0u);

    // 4096 valid lanes: two blocks without masks.
    auto big = is_nan_kernel(float_constant_vector(4096, 2.0));
    ASSERT_TRUE(big);
    // The input is a constant column, yet the result is expected as a Directory whose blocks carry
    // no null flag.
    ASSERT_EQ((*big)->encoding, uint8_t(Encoding::Directory));
    for (Cell* k : (*big)->children()) EXPECT_FALSE(k->has(attrs::HAS_NULLS));
}

}  // namespace
}  // namespace dravik
