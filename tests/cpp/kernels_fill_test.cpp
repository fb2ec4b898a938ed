// Null filling and NaN to null: literal kinds, results without masks, string
// lanes of every encoding (global-dictionary null entries, Sym8For blocks at
// several widths through the fill walk).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "bitpack/bitpack.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/fill_null.h"
#include "kernels/fill_walk.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

// Short form for a null lane in the value lists below.
constexpr std::nullopt_t N = std::nullopt;

// Looks at the column's flag only; the decoded validity is checked separately.
bool has_no_nulls(const CellRef& c) { return !c->has(attrs::HAS_NULLS); }

// For each kind, filling must leave all lanes valid, change only the lanes that were null and keep
// the column's kind.
TEST(KernelsFill, FillsWithoutMask) {
    CellRef r = *fill_null_kernel(ints({1, N, 3}), Literal::int_(0));
    EXPECT_TRUE(has_no_nulls(r));
    auto [v, ok] = vector_into_int(r.get());
    EXPECT_EQ(v, (std::vector<int64_t>{1, 0, 3}));
    EXPECT_EQ(ok, (std::vector<uint8_t>{1, 1, 1}));

    // NaN is a valid value here, not a null: lane 1 stays NaN and only lane 2 takes the fill
    // value.
    auto [fv, fok] = vector_into_float((*fill_null_kernel(floats({1.5, NAN, N}), Literal::float_(0.0))).get());
    EXPECT_EQ(fv[0], 1.5);
    EXPECT_TRUE(std::isnan(fv[1]));
    EXPECT_EQ(fv[2], 0.0);
    EXPECT_EQ(fok, (std::vector<uint8_t>{1, 1, 1}));

    BoolBuilder bb = bool_builder_new();
    bool_builder_push(bb, 1);
    bool_builder_push_null(bb);
    auto [bv, bok] = vector_into_bool((*fill_null_kernel(bool_builder_finish(std::move(bb)), Literal::bool_(false))).get());
    EXPECT_EQ(bv, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(bok, (std::vector<uint8_t>{1, 1}));

    CellRef d = *fill_null_kernel(ints({N, 4}, Kind::Date), Literal::date(9));
    EXPECT_EQ(d->kind, uint8_t(Kind::Date));
    EXPECT_EQ(vector_into_int(d.get()).values, (std::vector<int64_t>{9, 4}));
    // A column with no lanes has nothing to fill, but the call still succeeds and keeps the Str
    // kind.
    CellRef e = *fill_null_kernel(cell_new_ref(Kind::Str, Encoding::Plain, 0), Literal::str("x"));
    EXPECT_EQ(e->lanes, 0u);
    EXPECT_EQ(e->kind, uint8_t(Kind::Str));
}

// The literal has to carry exactly the column's kind. A failure is returned as an error value, so
// nothing is filled or converted.
TEST(KernelsFill, LiteralMustMatchKind) {
    EXPECT_EQ(fill_null_kernel(floats({1.0}), Literal::int_(0)).error(), KernelError::type());
    // Both sides are integer-backed, yet an Int literal is not accepted for a Date column.
    EXPECT_EQ(fill_null_kernel(ints({1}, Kind::Date), Literal::int_(0)).error(), KernelError::type());
    // The kind matches, but a null literal could not remove any nulls.
    EXPECT_EQ(fill_null_kernel(ints({1}), Literal::null(Kind::Int)).error(), KernelError::type());
    EXPECT_EQ(fill_null_kernel(cell_new_ref(Kind::Table, Encoding::Directory, 0), Literal::int_(0)).error(),
              KernelError::type());
    EXPECT_EQ(nan_to_null_kernel(ints({1})).error(), KernelError::type());
}

// The NaN lane turns null and the lane that was already null stays so. Only the valid lane's value
// is compared.
TEST(KernelsFill, NanToNull) {
    auto [v, ok] = vector_into_float((*nan_to_null_kernel(floats({1.5, NAN, N}))).get());
    EXPECT_EQ(v[0], 1.5);
    EXPECT_EQ(ok, (std::vector<uint8_t>{1, 0, 0}));
}

// A Sym8For block laid out by hand (the encoder never writes width 64).
CellRef sym8for_cell(uint64_t base, uint32_t w, const std::vector<uint64_t>& codes, const std::vector<uint8_t>& valid) {
    // The body starts with 16 bytes: the base in bytes 0 to 7, the bit width in byte 8, the rest
    // zero. The packed codes follow directly.
    std::vector<uint8_t> body(16, 0);
    store_le<uint64_t>(body.data(), base);
    body[8] = uint8_t(w);
    std::vector<uint8_t> packed = pack_bits(codes, w);
    body.insert(body.end(), packed.begin(), packed.end());
    auto mask = fixtures::mask_of(valid);
    return cell_with_payload(Kind::Str, Encoding::Sym8For, codes.size(), body.data(), body.size(), MaskIn(mask));
}

// Sym8For blocks of widths 0 to 64 with nulls: null lanes get the fill text,
// the others keep their strings.
TEST(KernelsFill, Sym8ForWalkAtEveryWidth) {
    const uint64_t base = *pack_sym8("a");
    // Takes in both extremes: width 0 stores no code bits, so each valid lane equals the base, and
    // width 64 stores whole 64-bit differences.
    for (uint32_t w : {0u, 1u, 7u, 13u, 32u, 40u, 63u, 64u}) {
        const uint64_t n = 300;
        std::vector<uint64_t> codes(n);
        std::vector<uint8_t> valid(n);
        for (uint64_t i = 0; i < n; ++i) {
            // The product wraps at 64 bits and is cut to w bits, so each code fits its width. The
            // multiplier is odd, so at width 1 the codes alternate 0, 1, 0, 1.
            codes[i] = w == 0 ? 0 : (i * 0x9E3779B97F4A7C15ull) & width_mask(w);
            // Lanes 2, 6, 10 and so on are null, 75 of the 300.
            valid[i] = i % 4 != 2;
        }
        CellRef block = sym8for_cell(base, w, codes, valid);
        CellRef r = *fill_null_kernel(block, Literal::str("FILL"));
        auto [got, ok] = vector_into_str(r.get());
        ASSERT_EQ(got.size(), n);
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(ok[i], 1);
            if (!valid[i]) {
                ASSERT_EQ(got[i], "FILL") << w << " lane " << i;
            } else {
                char b[8];
                // Rebuilds the lane as base plus code in unsigned arithmetic, where a sum past 64
                // bits wraps instead of being undefined.
                uint32_t len = unpack_sym8(base + codes[i], b);
                ASSERT_EQ(got[i], std::string(b, len)) << w << " lane " << i;
            }
        }
    }
}

// Every encoding of every kind: fill equals the decoded lanes with nulls replaced.
TEST(KernelsFill, DifferentialOverEveryEncoding) {
    // Counts finished cases, so that an empty or shrunken case list can't let the test pass.
    int ran = 0;
    for (auto& c : fixtures::roundtrip_cases()) {
        // A copy, because its null lanes are overwritten below to form the expected result.
        fixtures::Expected want = c.expected;
        const uint64_t n = want.size();
        std::vector<uint8_t> all(n, 1);
        // The starting value serves Int columns; the switch replaces it for the other kinds, since
        // a literal of the wrong kind is refused.
        Literal fill = Literal::int_(-77);
        switch (want.kind) {
            case Kind::Bool: fill = Literal::bool_(true); break;
            case Kind::Float: fill = Literal::float_(-7.5); break;
            case Kind::Str: fill = Literal::str("filled-in"); break;
            case Kind::Date: fill = Literal::date(-77); break;
            case Kind::Timestamp: fill = Literal::timestamp(-77); break;
            case Kind::Time: fill = Literal::time(-77); break;
            default: break;
        }
        // Applies the fill to the expected lanes by hand. The values here must match the literals
        // chosen above, for example -7.5 in both places for Float.
        for (uint64_t i = 0; i < n; ++i) {
            if (want.validity[i]) continue;
            switch (want.kind) {
                case Kind::Bool: want.bools[i] = 1; break;
                case Kind::Float: want.floats[i] = -7.5; break;
                case Kind::Str: want.strs[i] = "filled-in"; break;
                // Int, Date, Timestamp and Time all keep their lanes in ints, so one branch serves
                // them.
                default: want.ints[i] = -77; break;
            }
        }
        auto r = fill_null_kernel(c.column, fill);
        ASSERT_TRUE(r.has_value()) << c.name;
        ASSERT_EQ((*r)->kind, uint8_t(want.kind)) << c.name;
        EXPECT_FALSE((*r)->has(attrs::HAS_NULLS)) << c.name;
        // Decodes with the reader for the kind and compares against all-ones validity, so a lane
        // left null fails even if its value is right.
        switch (want.kind) {
            case Kind::Bool: {
                auto [v, ok] = vector_into_bool(r->get());
                fixtures::expect_lanes(c.name, want.bools, v, all, ok);
                break;
            }
            case Kind::Float: {
                auto [v, ok] = vector_into_float(r->get());
                fixtures::expect_lanes(c.name, want.floats, v, all, ok);
                break;
            }
            case Kind::Str: {
                auto [v, ok] = vector_into_str(r->get());
                fixtures::expect_lanes(c.name, want.strs, v, all, ok);
                break;
            }
            default: {
                auto [v, ok] = vector_into_int(r->get());
                fixtures::expect_lanes(c.name, want.ints, v, all, ok);
            }
        }
        ++ran;
    }
    EXPECT_GT(ran, 100);
}

}  // namespace
}  // namespace dravik
