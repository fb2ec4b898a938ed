// Casts: the kind matrix (against the typing table's permitted casts), the
// saturating Float to Int rule, Bool to Int, relabelling, and constant leaves
// that never decode.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/cast.h"
#include "plan/schema.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

// A refused cast records a failure and returns an empty CellRef, so use this helper only for pairs
// the kernel permits, because most callers dereference the result at once. The matrix case calls
// cast_kernel itself since it needs the error.
CellRef cast(const CellRef& c, Kind k) {
    auto r = cast_kernel(c, k);
    EXPECT_TRUE(r.has_value());
    return r ? *r : CellRef();
}

TEST(KernelsCast, FloatToIntSaturates) {
    FloatBuilder b = float_builder_new();
    // Fractions are cut towards zero (2.9 gives 2, -2.9 gives -2), NaN becomes 0, and values past
    // either end clamp to that end. The null pushed last must stay null and not turn into 0.
    for (double v : {2.9, -2.9, double(NAN), 1e300, -double(INFINITY)}) float_builder_push(b, v);
    float_builder_push_null(b);
    EXPECT_EQ(int_lanes(cast(float_builder_finish(std::move(b)), Kind::Int)),
              (std::vector<OI>{2, -2, 0, INT64_MAX, INT64_MIN, std::nullopt}));
    // Just below and at 2^63.
    EXPECT_EQ(saturating_f64_to_i64(9223372036854774784.0), 9223372036854774784ll);
    // Doubles just below 2^63 lie 1024 apart, so 2^63 - 1024 converts exactly while 2^63 itself is
    // already one past INT64_MAX and must clamp.
    EXPECT_EQ(saturating_f64_to_i64(9223372036854775808.0), INT64_MAX);
    EXPECT_EQ(saturating_f64_to_i64(-9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(saturating_f64_to_i64(INFINITY), INT64_MAX);
}

TEST(KernelsCast, ConstantFloatStaysConstantBlocks) {
    // 5000 lanes split at 2048 into blocks of 2048, 2048 and 904. Each block keeps the converted
    // value 7 in its child word, with no lanes written out.
    CellRef c = cast(float_constant_vector(5000, 7.5), Kind::Int);
    ASSERT_EQ(c->encoding, uint8_t(Encoding::Directory));
    std::vector<uint64_t> sizes;
    for (Cell* k : c->children()) {
        EXPECT_EQ(k->encoding, uint8_t(Encoding::Constant));
        EXPECT_EQ(int64_t(k->child), 7);
        sizes.push_back(k->lanes);
    }
    EXPECT_EQ(sizes, (std::vector<uint64_t>{2048, 2048, 904}));
    // An all-null block changes its kind but gains no values.
    CellRef nulls = cast(null_block(Kind::Float, 9), Kind::Int);
    EXPECT_EQ(nulls->kind, uint8_t(Kind::Int));
    for (auto& x : int_lanes(nulls)) EXPECT_FALSE(x);
}

TEST(KernelsCast, BoolAndRelabel) {
    BoolBuilder b = bool_builder_new();
    bool_builder_push(b, 1);
    bool_builder_push_null(b);
    bool_builder_push(b, 0);
    EXPECT_EQ(int_lanes(cast(bool_builder_finish(std::move(b)), Kind::Int)), (std::vector<OI>{1, std::nullopt, 0}));
    // A constant Bool column stays one Constant cell of 5000 lanes, unlike the Float constant
    // above, which comes back as a Directory.
    EXPECT_EQ(cast(bool_constant_vector(true, 5000), Kind::Int)->encoding, uint8_t(Encoding::Constant));

    // Relabelling changes the kind and leaves the numbers alone, so the trip to Date and back must
    // return the same lanes.
    CellRef d = cast(ints({0, 19723}), Kind::Date);
    EXPECT_EQ(d->kind, uint8_t(Kind::Date));
    EXPECT_EQ(int_lanes(d), (std::vector<OI>{0, 19723}));
    CellRef back = cast(d, Kind::Int);
    EXPECT_EQ(back->kind, uint8_t(Kind::Int));
    EXPECT_EQ(int_lanes(back), (std::vector<OI>{0, 19723}));
    // A whole-column Sequence comes back as blocks of the target kind.
    CellRef ts = cast(int_sequence_vector(0, 5, 5000), Kind::Timestamp);
    EXPECT_EQ(ts->kind, uint8_t(Kind::Timestamp));
    ASSERT_EQ(ts->encoding, uint8_t(Encoding::Directory));
    for (Cell* k : ts->children()) EXPECT_EQ(k->kind, uint8_t(Kind::Timestamp));
    // Lane i of the sequence is 5 * i, so the last lane, 24995, is right only if the later blocks
    // continue from where the earlier ones ended.
    EXPECT_EQ(int_lanes(ts)[4999], 5 * 4999);
    // A column with no lanes must still take the target kind.
    EXPECT_EQ(cast(cell_new_ref(Kind::Int, Encoding::Plain, 0), Kind::Time)->kind, uint8_t(Kind::Time));
}

// The whole matrix: same kind returns the operand; other pairs agree with the
// typing table's permitted casts (which refuses same-kind casts of kinds other
// than Int and Float, a case the kernel answers with the operand itself).
TEST(KernelsCast, MatrixAgreesWithTyping) {
    const Kind kinds[] = {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time};
    auto sample = [](Kind k) -> CellRef {
        if (k == Kind::Bool) return bool_constant_vector(false, 3);
        if (k == Kind::Float) return float_constant_vector(3, 1.5);
        if (k == Kind::Str) {
            StrBuilder b = str_builder_new();
            str_builder_push(b, "s");
            return str_builder_finish(std::move(b));
        }
        // Int and the three temporal kinds all hold integer lanes, so one builder serves them with
        // the kind passed in.
        return ints({1, 2, 3}, k);
    };
    for (Kind from : kinds)
        for (Kind to : kinds) {
            CellRef c = sample(from);
            auto r = cast_kernel(c, to);
            if (from == to) {
                ASSERT_TRUE(r.has_value());
                // Compares addresses: the operand itself must come back, not an equal copy.
                EXPECT_EQ(r->get(), c.get());
                continue;
            }
            // Checked in both directions, so a cast added to the table but not to the kernel fails
            // here, and so does the reverse.
            EXPECT_EQ(r.has_value(), cast_allowed(from, to)) << int(from) << " -> " << int(to);
            if (r) EXPECT_EQ((*r)->kind, uint8_t(to));
            else EXPECT_EQ(r.error(), KernelError::type());
        }
    EXPECT_EQ(cast_kernel(ints({1}), uint8_t(7)).error(), KernelError::type());
    CellRef table = cell_new_ref(Kind::Table, Encoding::Directory, 0);
    // The same-kind rule holds for Table as well, although a Table casts to no other kind tried
    // here.
    EXPECT_EQ(cast_kernel(table, Kind::Table)->get(), table.get());
    EXPECT_EQ(cast_kernel(table, Kind::Int).error(), KernelError::type());
}

// Int to Float, Float to Int and relabelling over every encoding.
TEST(KernelsCast, DifferentialOverEveryEncoding) {
    // Counts the fixtures that reached a cast, so that the test cannot pass because the loop
    // matched nothing.
    int ran = 0;
    for (auto& c : fixtures::roundtrip_cases()) {
        Kind k = c.expected.kind;
        const auto& want = c.expected;
        if (k == Kind::Int) {
            auto [fv, fok] = vector_into_float(cast(c.column, Kind::Float).get());
            std::vector<double> conv(want.ints.begin(), want.ints.end());
            fixtures::expect_lanes(c.name, conv, fv, want.validity, fok);
            // Time stands in for the relabelling targets; the integers must come through
            // unchanged.
            auto [dv, dok] = vector_into_int(cast(c.column, Kind::Time).get());
            fixtures::expect_lanes(c.name, want.ints, dv, want.validity, dok);
            ++ran;
        } else if (k == Kind::Float) {
            auto [iv, iok] = vector_into_int(cast(c.column, Kind::Int).get());
            std::vector<int64_t> conv;
            // The expected lanes use the same saturating function that FloatToIntSaturates pins
            // down, so this loop tests how each encoding is read and not the rounding rule.
            for (double x : want.floats) conv.push_back(saturating_f64_to_i64(x));
            fixtures::expect_lanes(c.name, conv, iv, want.validity, iok);
            ++ran;
        } else if (is_temporal(k)) {
            auto [iv, iok] = vector_into_int(cast(c.column, Kind::Int).get());
            fixtures::expect_lanes(c.name, want.ints, iv, want.validity, iok);
            ++ran;
        }
    }
    EXPECT_GT(ran, 40);
}

}  // namespace
}  // namespace dravik
