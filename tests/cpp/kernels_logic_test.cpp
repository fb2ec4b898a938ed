// Boolean logic with strict nulls, the leaf-class shortcuts, BoolBits bitmap
// combination, NOT, and conditional selection.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/logic.h"
#include "kernels/select.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

// Here a null lane is an empty optional, which can stand in both Bool and Int lane lists.
constexpr std::nullopt_t N = std::nullopt;

TEST(KernelsLogic, StrictNulls) {
    CellRef a = bools({true, N, false}), b = bools({N, false, false});
    // A null on either side makes the lane null, even where the other side would decide the
    // result: lane 1 is null AND false and gives null, not false.
    EXPECT_EQ(bool_lanes(*and_kernel(a, b)), (std::vector<OB>{N, N, false}));
    // The same holds for Or: lane 0 is true OR null and still gives null.
    EXPECT_EQ(bool_lanes(*or_kernel(a, b)), (std::vector<OB>{N, N, false}));
    EXPECT_EQ(bool_lanes(*not_kernel(a)), (std::vector<OB>{false, N, true}));
}

TEST(KernelsLogic, ShapesAndKinds) {
    // Three lanes against four is a shape error, since neither side has the single lane that would
    // be spread over the other.
    EXPECT_EQ(and_kernel(bools({true, true, true}), bools({true, true, true, true})).error(), KernelError::shape());
    // The lengths agree here, so the error comes from the Int operand alone.
    EXPECT_EQ(or_kernel(bools({true}), ints({1})).error(), KernelError::type());
    EXPECT_EQ(not_kernel(ints({1})).error(), KernelError::type());
    CellRef e = cell_new_ref(Kind::Bool, Encoding::Plain, 0);
    EXPECT_EQ((*and_kernel(e, e))->lanes, 0u);
}

TEST(KernelsLogic, ConstantsDecideWholeColumns) {
    // 5000 lanes are more than one block holds, so the shortcuts must work across a Directory and
    // not just inside one block.
    std::vector<OB> mixed(5000);
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = i % 3 == 0;
    CellRef col = bools(mixed);
    // True OR anything valid is true, so for a column without nulls the result can stay one
    // Constant of 5000 lanes.
    CellRef t = *or_kernel(bool_constant_vector(true, 5000), col);
    EXPECT_EQ(t->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(t->lanes, 5000u);
    // One null is enough to rule out the constant answer: lane 10 must come out null, while lane
    // 11, false in the column, becomes true.
    mixed[10] = N;
    CellRef with_null = bools(mixed);
    auto r = bool_lanes(*or_kernel(bool_constant_vector(true, 5000), with_null));
    EXPECT_FALSE(r[10].has_value());
    EXPECT_EQ(r[11], true);

    // One lane [true] against 5000 lanes: the other column's values and nulls.
    EXPECT_EQ(bool_lanes(*and_kernel(bools({true}), with_null)), bool_lanes(with_null));
    // A one-lane null: null blocks of at most one block each.
    CellRef nulls = *and_kernel(bools({N}), with_null);
    ASSERT_EQ(nulls->lanes, 5000u);
    ASSERT_EQ(nulls->encoding, uint8_t(Encoding::Directory));
    for (Cell* k : nulls->children()) EXPECT_LE(k->lanes, BLOCK_LANES);
    // The lanes are optionals, so this checks that no value is present, not that the value is
    // false.
    for (auto& x : bool_lanes(nulls)) EXPECT_FALSE(x);

    // Negating a constant keeps the Constant encoding; the last lane is read to show that the full
    // length is kept.
    CellRef n = *not_kernel(bool_constant_vector(false, 10000));
    EXPECT_EQ(n->encoding, uint8_t(Encoding::Constant));
    EXPECT_EQ(n->lanes, 10000u);
    EXPECT_EQ(bool_lanes(n)[9999], true);
}

TEST(KernelsLogic, BoolBitsMasksCombine) {
    std::vector<uint8_t> va(100), vb(100), oka(100, 1), okb(100, 1);
    // The periods 2, 3, 7 and 5 make the values and nulls of both sides meet in many combinations,
    // and 100 lanes leave a partly filled last byte in the bitmaps. Lane 3 is valid and true on
    // both sides; lane 15 is null through okb and lane 21 through oka.
    for (int i = 0; i < 100; ++i) va[i] = i % 2, vb[i] = i % 3 == 0, oka[i] = i % 7 != 0, okb[i] = i % 5 != 0;
    auto ma = fixtures::mask_of(oka), mb = fixtures::mask_of(okb);
    CellRef a = boolbits_block(va, ma), b = boolbits_block(vb, mb);
    // Makes sure that the bitmaps are really being combined; with another encoding the test could
    // pass without reaching that path.
    ASSERT_EQ(a->encoding, uint8_t(Encoding::BoolBits));
    auto r = bool_lanes(*and_kernel(a, b));
    for (int i = 0; i < 100; ++i) {
        if (!(oka[i] && okb[i])) EXPECT_FALSE(r[i].has_value()) << i;
        else EXPECT_EQ(r[i], bool(va[i] && vb[i])) << i;
    }
}

// And, Or and Not over every Bool encoding against lane-wise logic, with a
// mixed partner and with a one-lane partner.
TEST(KernelsLogic, DifferentialOverEveryEncoding) {
    int ran = 0;
    for (auto& c : fixtures::roundtrip_cases()) {
        if (c.expected.kind != Kind::Bool) continue;
        const uint64_t n = c.expected.size();
        std::vector<OB> partner(n);
        // The partner is null at lanes 4, 13, 22 and so on, otherwise false where i % 4 is 1 and
        // true elsewhere.
        for (uint64_t i = 0; i < n; ++i) partner[i] = i % 9 == 4 ? OB() : OB(i % 4 != 1);
        // Form 0 is the full-length partner, form 1 a single true lane and form 2 a single false
        // lane. The one-lane forms must behave as if repeated over all n lanes.
        for (int form = 0; form < 3; ++form) {
            CellRef p = form == 0 ? bools(partner) : form == 1 ? bools({true}) : bools({false});
            for (bool use_or : {false, true}) {
                auto got = bool_lanes(*(use_or ? or_kernel(c.column, p) : and_kernel(c.column, p)));
                ASSERT_EQ(got.size(), n) << c.name;
                for (uint64_t i = 0; i < n; ++i) {
                    OB b = form == 0 ? partner[i] : OB(form == 1);
                    // The strict rule again: validity is the conjunction of both sides and does
                    // not depend on the operator or on the values.
                    bool valid = c.expected.validity[i] && b.has_value();
                    ASSERT_EQ(got[i].has_value(), valid) << c.name << " lane " << i;
                    if (valid) {
                        bool a = c.expected.bools[i];
                        ASSERT_EQ(*got[i], use_or ? (a || *b) : (a && *b)) << c.name << " lane " << i;
                    }
                }
            }
        }
        auto neg = bool_lanes(*not_kernel(c.column));
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(neg[i].has_value(), bool(c.expected.validity[i])) << c.name;
            // The condition tests whether the lane has a value; its content is compared only then.
            if (neg[i]) ASSERT_EQ(*neg[i], !c.expected.bools[i]) << c.name;
        }
        ++ran;
    }
    // Keeps the test from passing with few or no Bool fixtures, as the loop skips the other kinds
    // silently.
    EXPECT_GT(ran, 5);
}

TEST(KernelsSelect, PicksLanes) {
    EXPECT_EQ(int_lanes(*if_else_kernel(bools({true, N, false}), ints({1, 2, 3}), ints({10, 20, 30}))),
              (std::vector<OI>{1, N, 30}));
    // A null in the chosen branch comes through, and the other branch does not fill it: lane 0
    // takes the null although the else side has 7, lane 1 takes the null although the then side
    // has 5.
    EXPECT_EQ(int_lanes(*if_else_kernel(bools({true, false}), ints({N, 5}), ints({7, N}))), (std::vector<OI>{N, N}));
    std::vector<OI> many(5000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = int64_t(i * 7 % 13);
    // A one-lane condition decides for all 5000 lanes, so the whole then branch must come back.
    EXPECT_EQ(int_lanes(*if_else_kernel(bools({true}), ints(many), ints(std::vector<OI>(5000, 0)))), many);
    // Here the branches have one lane each and are spread over the three lanes of the condition.
    EXPECT_EQ(int_lanes(*if_else_kernel(bools({true, false, true}), ints({4}), ints({9}))), (std::vector<OI>{4, 9, 4}));
    // The result takes its kind from the branches, so Date must not fall back to Int.
    CellRef dates = *if_else_kernel(bools({false}), ints({1}, Kind::Date), ints({2}, Kind::Date));
    EXPECT_EQ(dates->kind, uint8_t(Kind::Date));
    CellRef e = cell_new_ref(Kind::Float, Encoding::Plain, 0);
    CellRef eb = cell_new_ref(Kind::Bool, Encoding::Plain, 0);
    CellRef empty = *if_else_kernel(eb, e, e);
    EXPECT_EQ(empty->lanes, 0u);
    EXPECT_EQ(empty->kind, uint8_t(Kind::Float));
}

TEST(KernelsSelect, Errors) {
    // Three condition lanes against four branch lanes can't be matched, as no side has just one
    // lane.
    EXPECT_EQ(if_else_kernel(bools({true, true, true}), ints({1, 2, 3, 4}), ints({1, 2, 3, 4})).error(),
              KernelError::shape());
    EXPECT_EQ(if_else_kernel(ints({1}), ints({1}), ints({1})).error(), KernelError::type());
    FloatBuilder f = float_builder_new();
    float_builder_push(f, 1.0);
    // The branches must have the same kind: Int and Float are refused, not converted to a common
    // kind.
    EXPECT_EQ(if_else_kernel(bools({true}), ints({1}), float_builder_finish(std::move(f))).error(), KernelError::type());
}

// Then branches of every encoding (dictionary, symbols, views, ...) against a
// one-lane else branch: true lanes take the column's lane, false lanes the
// else value, null conditions null.
TEST(KernelsSelect, DifferentialOverEveryEncoding) {
    auto cases = fixtures::roundtrip_cases();
    int ran = 0;
    for (auto& c : cases) {
        const uint64_t n = c.expected.size();
        const Kind k = c.expected.kind;
        if (n == 0 || k == Kind::Bool) continue;
        std::vector<OB> cond(n);
        // Lanes 0 to 5 are false, true, true, false, true, null, and this pattern repeats, so each
        // outcome occurs in any column of six or more lanes.
        for (uint64_t i = 0; i < n; ++i) cond[i] = i % 6 == 5 ? OB() : OB(i % 3 != 0);
        CellRef other;
        if (k == Kind::Str) {
            StrBuilder b = str_builder_new();
            str_builder_push(b, "else-branch");
            other = str_builder_finish(std::move(b));
        } else if (k == Kind::Float) {
            other = float_constant_vector(1, 0.25);
        } else {
            // The else value is built with the kind of the column, because branches of different
            // kinds would be refused.
            other = ints({123456}, k);
        }
        auto r = if_else_kernel(bools(cond), c.column, other);
        ASSERT_TRUE(r.has_value()) << c.name;
        ASSERT_EQ((*r)->kind, uint8_t(k)) << c.name;
        // Starts from the decoded column and changes the lanes where the condition is null or
        // false. Lanes with a true condition keep the column's value and also its nulls.
        fixtures::Expected want = c.expected;
        for (uint64_t i = 0; i < n; ++i) {
            if (!cond[i]) {
                want.validity[i] = 0;
            } else if (!*cond[i]) {
                // The else value is valid, so the lane becomes valid even where the column itself
                // was null.
                want.validity[i] = 1;
                if (k == Kind::Str) want.strs[i] = "else-branch";
                else if (k == Kind::Float) want.floats[i] = 0.25;
                else want.ints[i] = 123456;
            }
        }
        if (k == Kind::Str) {
            auto [v, ok] = vector_into_str(r->get());
            fixtures::expect_lanes(c.name, want.strs, v, want.validity, ok);
        } else if (k == Kind::Float) {
            auto [v, ok] = vector_into_float(r->get());
            fixtures::expect_lanes(c.name, want.floats, v, want.validity, ok);
        } else {
            auto [v, ok] = vector_into_int(r->get());
            fixtures::expect_lanes(c.name, want.ints, v, want.validity, ok);
        }
        ++ran;
    }
    // Empty and Bool fixtures are skipped above, so this bound makes sure that enough of the
    // others were really compared.
    EXPECT_GT(ran, 40);
}

}  // namespace
}  // namespace dravik
