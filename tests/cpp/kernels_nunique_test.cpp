// The distinct count: value identity per kind, nulls, the serial and the
// partitioned paths (equal counts), and every encoding against a decoded set.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/nunique.h"
#include "runtime/host.h"
#include "scratch/scratch.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// Also checks the form of each result: one valid Int lane whose count is read straight from the
// child field. An error returns -1, which no real count can equal, so the caller's comparison
// fails too.
int64_t count_of(const CellRef& column) {
    auto r = agg_n_unique(column);
    EXPECT_TRUE(r.has_value());
    if (!r) return -1;
    const CellRef& c = *r;
    EXPECT_EQ(c->kind, uint8_t(Kind::Int));
    EXPECT_EQ(c->lanes, 1u);
    EXPECT_FALSE(c->has(attrs::HAS_NULLS));
    return int64_t(c->child);
}

// The distinct decoded lanes: values, float bit patterns or strings.
std::set<std::string> reference_set(const fixtures::Expected& e) {
    // All kinds share one set type by using text as the key. A set covers a single column, so an
    // integer and a string with the same text can't meet in it.
    std::set<std::string> seen;
    for (uint64_t i = 0; i < e.size(); ++i) {
        if (!e.validity[i]) continue;
        switch (e.kind) {
            case Kind::Bool: seen.insert(std::to_string(e.bools[i])); break;
            // Floats are keyed by their bits, so 0.0 and -0.0 count as two values and NaNs are
            // equal only when their bits are.
            case Kind::Float: seen.insert(std::to_string(std::bit_cast<uint64_t>(e.floats[i]))); break;
            case Kind::Str: seen.insert(e.strs[i]); break;
            default: seen.insert(std::to_string(e.ints[i])); break;
        }
    }
    return seen;
}
uint64_t reference_count(const fixtures::Expected& e) { return reference_set(e).size(); }

TEST(NUnique, ValueIdentityAndNulls) {
    IntBuilder ib = int_builder_new(Kind::Int);
    for (auto v : {std::optional<int64_t>(1), std::optional<int64_t>(), std::optional<int64_t>(1),
                   std::optional<int64_t>(2)})
        v ? int_builder_push(ib, *v) : int_builder_push_null(ib);
    // The lanes 1, null, 1, 2 hold two distinct values; the null adds none.
    EXPECT_EQ(count_of(int_builder_finish(std::move(ib))), 2);

    IntBuilder nulls = int_builder_new(Kind::Date);
    for (int i = 0; i < 3; ++i) int_builder_push_null(nulls);
    EXPECT_EQ(count_of(int_builder_finish(std::move(nulls))), 0);

    const double nan = std::nan("");
    // Sets the lowest bit of the NaN, which leaves it a NaN but gives it other bits, so the pair
    // must count as two.
    const double other_nan = std::bit_cast<double>(std::bit_cast<uint64_t>(nan) | 1);
    FloatBuilder fb = float_builder_new();
    for (double v : {0.0, -0.0, nan, nan}) float_builder_push(fb, v);
    // The two zeros count separately and the two identical NaNs once, which makes 3.
    EXPECT_EQ(count_of(float_builder_finish(std::move(fb))), 3);
    FloatBuilder fb2 = float_builder_new();
    for (double v : {nan, other_nan}) float_builder_push(fb2, v);
    EXPECT_EQ(count_of(float_builder_finish(std::move(fb2))), 2);

    BoolBuilder bb = bool_builder_new();
    bool_builder_push(bb, 1), bool_builder_push_null(bb), bool_builder_push(bb, 1);
    EXPECT_EQ(count_of(bool_builder_finish(std::move(bb))), 1);
    BoolBuilder bb2 = bool_builder_new();
    bool_builder_push(bb2, 1), bool_builder_push(bb2, 0);
    EXPECT_EQ(count_of(bool_builder_finish(std::move(bb2))), 2);

    StrBuilder sb = str_builder_new();
    str_builder_push(sb, "a"), str_builder_push(sb, ""), str_builder_push(sb, "a"), str_builder_push_null(sb);
    // The empty string is a value and counts, while the null next to it does not: "a" and "" make
    // 2.
    EXPECT_EQ(count_of(str_builder_finish(std::move(sb))), 2);

    for (Kind k : {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Time})
        EXPECT_EQ(count_of(cell_new_ref(k, Encoding::Plain, 0)), 0);

    StrBuilder names = str_builder_new();
    CellRef table = directory_cell(Kind::Table, {str_builder_finish(std::move(names)), int_constant_vector(1, 3)}, 3,
                                   false);
    EXPECT_EQ(agg_n_unique(table).error(), KernelError::type());
}

TEST(NUnique, RleRunStartingWithNulls) {
    // Two runs of 32 lanes, first 7 and then 8, with a mask of 256 bytes that covers 2048 lanes.
    std::vector<int64_t> v(64, 7);
    for (int i = 32; i < 64; ++i) v[i] = 8;
    std::vector<uint8_t> mask(256, 0xFF);
    mask[0] = 0xF0;  // lanes 0..3 null, inside the first run
    CellRef rle = rle_int_block(v, mask);
    ASSERT_EQ(rle->encoding, uint8_t(Encoding::Rle));
    // Lanes 4 to 31 of the first run are still valid, so 7 must count even though its run starts
    // with a null.
    EXPECT_EQ(count_of(rle), 2);
    // Four bytes cover lanes 0 to 31, the whole run of 7, so 8 alone is left.
    std::fill(mask.begin(), mask.begin() + 4, 0);  // the whole first run null
    EXPECT_EQ(count_of(rle_int_block(v, mask)), 1);
}

TEST(NUnique, EveryEncodingCountsItsDecodedValues) {
    // One worker keeps these counts on the serial path.
    WorkersGuard one(1);
    for (const auto& c : fixtures::roundtrip_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_of(c.column), int64_t(reference_count(c.expected)));
    }
}

// Big columns of every kind: the mixed-encoding Directory of the fixtures
// repeated past the parallel threshold, counted on 4 workers and on 1.
TEST(NUnique, PartitionedCountEqualsSerialCount) {
    for (const auto& c : fixtures::roundtrip_cases()) {
        if (c.name.find("_mixed_dir") == std::string::npos && c.name.find("_Delta_dir") == std::string::npos &&
            c.name.find("_Sym8For_nulls_dir") == std::string::npos)
            continue;
        SCOPED_TRACE(c.name);
        std::vector<CellRef> blocks;
        std::set<std::string> ref = reference_set(c.expected);
        uint64_t lanes = 0;
        // Repeats of one Directory's blocks plus shifted integer blocks, so the
        // partitioned threads see many distinct values.
        while (lanes < 300000) {
            for (Cell* child : c.column->children()) {
                // Takes a new reference to the shared child, so the same block can appear many
                // times in the big Directory without being copied.
                blocks.push_back(CellRef::retain(child));
                lanes += child->lanes;
            }
            if (is_int_laned(c.expected.kind)) {
                std::vector<int64_t> v(2048);
                for (int i = 0; i < 2048; ++i) {
                    // Values start at the current lane total and rise by 3, so a block spans 6142
                    // integers and can overlap later blocks. The reference is a set, so such
                    // repeats are counted once.
                    v[i] = int64_t(lanes) + i * 3;
                    ref.insert(std::to_string(v[i]));
                }
                CellRef b = delta_int_block(v, NO_MASK);
                // delta_int_block gives an Int block; its kind must be changed to match the
                // Directory it goes into.
                if (c.expected.kind != Kind::Int) b = set_cell_kind(std::move(b), c.expected.kind);
                lanes += 2048;
                blocks.push_back(std::move(b));
            }
        }
        CellRef big = directory_cell(c.expected.kind, std::move(blocks), lanes, c.column->has(attrs::HAS_NULLS));
        int64_t serial, parallel;
        {
            // The guards sit in separate scopes, so the setting for one worker ends before the one
            // for four begins.
            WorkersGuard w(1);
            serial = count_of(big);
        }
        {
            WorkersGuard w(4);
            parallel = count_of(big);
        }
        EXPECT_EQ(serial, parallel);
        // Equality of the two paths alone would not reveal an error they share, so the count is
        // also checked against the reference.
        EXPECT_EQ(serial, int64_t(ref.size()));
    }
}

TEST(NUnique, ThreeHundredThousandLanesOnFourWorkersAndOne) {
    IntBuilder b = int_builder_new(Kind::Int);
    // The values repeat after 100003 lanes, so each can occur up to three times, and every
    // seventeenth lane is null. A value that is null in one place may be valid in another and must
    // then be counted once.
    for (int64_t i = 0; i < 300000; ++i) (i % 17 == 0) ? int_builder_push_null(b) : int_builder_push(b, (i * 7919) % 100003);
    CellRef col = int_builder_finish(std::move(b));
    std::set<int64_t> ref;
    for (int64_t i = 0; i < 300000; ++i)
        if (i % 17) ref.insert((i * 7919) % 100003);
    int64_t four, one;
    {
        WorkersGuard w(4);
        four = count_of(col);
    }
    {
        WorkersGuard w(1);
        one = count_of(col);
    }
    EXPECT_EQ(four, int64_t(ref.size()));
    EXPECT_EQ(one, four);
}

TEST(NUnique, PartitionedBodyKeepsDisjointPartitions) {
    StrBuilder b = str_builder_new();
    for (int i = 0; i < 5000; ++i) str_builder_push(b, "s" + std::to_string(i % 1234));
    CellRef col = str_builder_finish(std::move(b));
    std::vector<std::pair<CellRef, uint64_t>> entries;
    // Every entry pairs the same column with another partition number, so each call sees all lanes
    // but may count just the values that belong to its partition.
    for (uint64_t p = 0; p < 3; ++p) entries.emplace_back(col, p);
    auto counts = n_unique_partition_count(std::move(entries), 3);
    ASSERT_TRUE(counts.has_value());
    uint64_t total = 0;
    for (const CellRef& c : *counts) total += c->child;
    // The 5000 lanes hold 1234 distinct strings. The sum is right only if no value is counted in
    // two partitions and none is dropped.
    EXPECT_EQ(total, 1234u);
    std::vector<std::pair<CellRef, uint64_t>> bad;
    bad.emplace_back(directory_cell(Kind::Table, {str_builder_finish(str_builder_new())}, 0, false), 0);
    EXPECT_EQ(n_unique_partition_count(std::move(bad), 2).error(), KernelError::type());
}

TEST(NUnique, PartitionerEqualsTheRemainder) {
    std::mt19937_64 rng(7);
    // The divisors include 1, powers of two, other small numbers, and values just below and above
    // 2^32, where a shortcut for the remainder could go wrong.
    for (uint64_t parts : {1ull, 2ull, 3ull, 4ull, 7ull, 8ull, 64ull, 1000003ull, 0xFFFFFFFFull, 0x100000001ull}) {
        Partitioner p{parts};
        for (int i = 0; i < 20000; ++i) {
            // The first four values are 2^64 - 2, 2^64 - 1, 0 and 1, since the unsigned
            // subtraction wraps; the rest are random.
            uint64_t v = i < 4 ? uint64_t(i) - 2 : rng();
            ASSERT_EQ(p.of(v), partition_of(v, parts)) << parts << " " << v;
        }
    }
    // Zero partitions has no remainder, so it must stop with an exception instead of dividing.
    EXPECT_THROW(Partitioner{0}.of(1), InternalStop);
}

TEST(NUnique, MaskedDeltaBlockCountsOnlyValidLanes) {
    std::vector<int64_t> v = {10, 11, 17, 18, 30};
    CellRef plain_delta = delta_int_block(v, NO_MASK);
    ASSERT_EQ(plain_delta->encoding, uint8_t(Encoding::Delta));
    std::vector<uint8_t> mask(256, 0);
    // 0x09 sets bits 0 and 3, so lanes 0 and 3 are valid, with the values 10 and 18.
    mask[0] = 0x09;
    // Reuses the payload of the unmasked block and adds the mask. A Delta value builds on the
    // steps before it, so lane 3 still needs the steps of the null lanes 1 and 2 to reach 18.
    CellRef d = cell_with_payload(Kind::Int, Encoding::Delta, 5, plain_delta->payload, plain_delta->payload_len, mask);
    EXPECT_EQ(count_of(d), 2);
    EXPECT_EQ(count_of(plain_delta), 5);
}

}  // namespace
