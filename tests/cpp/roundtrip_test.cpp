// Every kind in every encoding it has, with and without nulls, as single
// blocks, Directories of uneven blocks and whole-column cells: build, then
// decode through each decoding path, equals the input values and validity.
#include <gtest/gtest.h>

#include "decode/decode.h"
#include "fixtures.h"
#include "scratch/scratch.h"
#include "strviews/strviews.h"

using namespace dravik;
using namespace dravik::fixtures;

namespace {

// Built once and never destroyed: cells are not released from static destructors.
const std::vector<RoundTripCase>& all_cases() {
    static const auto* cases = new std::vector<RoundTripCase>(roundtrip_cases());
    return *cases;
}

// Leaf by leaf through the leaf decoders (and the narrow integer path).
void check_leaves(const RoundTripCase& c) {
    // The mask is reused for every leaf and read from its start, so each decoder call must leave
    // the bits of its own leaf there and not append to those of the leaf before.
    std::vector<Leaf> leaves;
    vector_leaves(c.column.get(), leaves);
    std::vector<uint8_t> mask;
    uint64_t covered = 0;
    for (const Leaf& l : leaves) {
        // Leaves must come in row order without gap or overlap. With leaves of 100 and 50 lanes
        // the offsets must be 0 and 100. The offset also picks the slice of the expected values to
        // compare, so a wrong one ends the check here.
        ASSERT_EQ(l.offset, covered) << c.name;
        const std::string where = c.name + " leaf@" + std::to_string(l.offset);
        switch (c.expected.kind) {
            case Kind::Bool: {
                std::vector<uint8_t> v;
                leaf_into_bool(l, l.lanes, v, mask);
                expect_lanes(where, c.expected.bools, v, c.expected.validity, mask_bits(mask, l.lanes), l.offset);
                break;
            }
            case Kind::Float: {
                std::vector<double> v;
                leaf_into_float(l, l.lanes, v, mask);
                expect_lanes(where, c.expected.floats, v, c.expected.validity, mask_bits(mask, l.lanes), l.offset);
                break;
            }
            case Kind::Str: {
                std::vector<std::string> v;
                leaf_into_str(l, l.lanes, v, mask);
                expect_lanes(where, c.expected.strs, v, c.expected.validity, mask_bits(mask, l.lanes), l.offset);
                break;
            }
            // All remaining kinds are decoded as int64 lanes. The decoder also returns whether it
            // met nulls, and the narrow path must agree with that flag.
            default: {
                std::vector<int64_t> v;
                bool nulls = leaf_into_int(l, l.lanes, v, mask);
                auto valid = mask_bits(mask, l.lanes);
                expect_lanes(where, c.expected.ints, v, c.expected.validity, valid, l.offset);
                // The narrow decoder picks a width and returns it with its null flag. Its values
                // are widened back to int64 before the comparison, and since its mask must equal
                // the first one, the validity already unpacked is used again.
                NarrowInts narrow;
                std::vector<uint8_t> nmask;
                auto [width, nnulls] = leaf_into_int_narrow(l, l.lanes, narrow, nmask);
                EXPECT_EQ(nmask, mask) << where;
                EXPECT_EQ(nnulls, nulls) << where;
                std::vector<int64_t> wide;
                narrow_ints_widen(narrow, width, wide);
                expect_lanes(where + " narrow", c.expected.ints, wide, c.expected.validity, valid, l.offset);
            }
        }
        covered += l.lanes;
    }
    // Catches leaves missing at the end of the column, which the offset check inside the loop
    // cannot notice.
    EXPECT_EQ(covered, c.expected.size()) << c.name;
}

}  // namespace

// The parameter is an index into all_cases(), so the cases themselves are not copied into the test
// parameters.
class RoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(RoundTrip, DecodesToInput) {
    const RoundTripCase& c = all_cases()[GetParam()];
    ASSERT_EQ(c.column->lanes, c.expected.size()) << c.name;
    switch (c.expected.kind) {
        case Kind::Bool: {
            auto got = vector_into_bool(c.column.get());
            expect_lanes(c.name, c.expected.bools, got.values, c.expected.validity, got.validity);
            break;
        }
        case Kind::Float: {
            auto got = vector_into_float(c.column.get());
            expect_lanes(c.name, c.expected.floats, got.values, c.expected.validity, got.validity);
            break;
        }
        case Kind::Str: {
            auto got = vector_into_str(c.column.get());
            expect_lanes(c.name, c.expected.strs, got.values, c.expected.validity, got.validity);
            // Zero-copy views give the same lanes.
            StrViews views = build_str_views(c.column);
            // Each view is looked up by row below, so the count must match first.
            ASSERT_EQ(views.views.size(), c.expected.size()) << c.name;
            std::vector<std::string> vs;
            // A null lane gives no view and is stored as "", which keeps one entry per lane.
            // Validity is compared separately, so a null cannot pass for an empty string.
            for (uint64_t i = 0; i < views.size(); ++i) vs.emplace_back(str_views_get(views, i).value_or(""));
            expect_lanes(c.name + " views", c.expected.strs, vs, c.expected.validity, views.validity);
            // The copying path of the string-leaf walk gives them too.
            std::vector<Leaf> leaves;
            vector_leaves(c.column.get(), leaves);
            StrViews copied;
            std::vector<uint8_t> scratch;
            // All leaves go into one StrViews, so each call must append after the lanes already
            // there.
            for (const Leaf& l : leaves) views_push_leaf(copied, l, l.lanes, scratch);
            std::vector<std::string> cs;
            for (uint64_t i = 0; i < copied.size(); ++i) cs.emplace_back(str_views_get(copied, i).value_or(""));
            expect_lanes(c.name + " copied views", c.expected.strs, cs, c.expected.validity, copied.validity);
            // Sym8 keys, where the column's blocks hold short strings.
            if (auto keys = vector_into_sym8(c.column.get())) {
                ASSERT_EQ(keys->keys.size(), c.expected.size());
                for (uint64_t i = 0; i < c.expected.size(); ++i) {
                    ASSERT_EQ(keys->validity[i], c.expected.validity[i]) << c.name << " key validity " << i;
                    // A null lane must have key 0. For a valid lane the packed value is read
                    // without a test, which relies on keys being given only when every valid
                    // string of the column can be packed.
                    uint64_t want = c.expected.validity[i] ? *pack_sym8(c.expected.strs[i]) : 0;
                    ASSERT_EQ(keys->keys[i], want) << c.name << " key " << i;
                }
            }
            break;
        }
        default: {
            // Several kinds share this branch and decode to the same int64 values, so the lanes
            // alone would not reveal a wrong kind.
            ASSERT_EQ(c.column->kind, uint8_t(c.expected.kind)) << c.name;
            auto got = vector_into_int(c.column.get());
            expect_lanes(c.name, c.expected.ints, got.values, c.expected.validity, got.validity);
        }
    }
    check_leaves(c);
}

// The lambda turns each case's name into the test's name, so names in the fixtures must be unique
// and hold only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(AllKindsAndEncodings, RoundTrip, ::testing::Range(size_t(0), all_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return all_cases()[info.param].name; });
