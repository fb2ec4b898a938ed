// Aggregate kernels and the bit-unpacking instances behind them. The walk
// test checks every instance against a decode-then-consume reference over a
// table of widths and lane counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <cmath>
#include <limits>
#include <optional>

#include "bitpack/bitpack.h"
#include "builder/builder.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/agg.h"
#include "kernels/agg_walk.h"
#include "kernels/strings_walk.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "scratch/scratch.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;

namespace {

// ---- Column helpers ----------------------------------------------------------------

using OptI = std::optional<int64_t>;
using OptF = std::optional<double>;

// Lane 0 of a one-lane result, none for a null lane.
Leaf only_leaf(const CellRef& c) {
    // Uses EXPECT rather than ASSERT because the helper returns a value and fatal assertions need
    // a void function. A result with the wrong lane count is therefore reported while the caller
    // goes on.
    EXPECT_EQ(c->lanes, 1u);
    std::vector<Leaf> leaves;
    vector_leaves(c.get(), leaves);
    EXPECT_EQ(leaves.size(), 1u);
    // at(0) throws when no leaf was produced, so a broken result ends the test with an exception
    // instead of an out-of-range read.
    return leaves.at(0);
}
// Leaves the kind unchecked, unlike lane0_float, because counts, Int results and Date results are
// all read through it. Tests that care about the kind compare it themselves.
OptI lane0_int(const CellRef& c) {
    std::vector<int64_t> v;
    std::vector<uint8_t> m;
    leaf_into_int(only_leaf(c), 1, v, m);
    // Validity is a bitmap with lane 0 in bit 0 of byte 0. When that bit is clear, the decoded
    // value is ignored and the result is nullopt.
    return (m[0] & 1) ? OptI(v[0]) : std::nullopt;
}
OptF lane0_float(const CellRef& c) {
    // Guards against a kernel that answers with an integer cell where a double is expected. The
    // check is non-fatal, so decoding still follows.
    EXPECT_EQ(c->kind, uint8_t(Kind::Float));
    std::vector<double> v;
    std::vector<uint8_t> m;
    leaf_into_float(only_leaf(c), 1, v, m);
    return (m[0] & 1) ? OptF(v[0]) : std::nullopt;
}
std::optional<std::string> lane0_str(const CellRef& c) {
    std::vector<std::string> v;
    std::vector<uint8_t> m;
    leaf_into_str(only_leaf(c), 1, v, m);
    return (m[0] & 1) ? std::optional<std::string>(v[0]) : std::nullopt;
}
std::optional<bool> lane0_bool(const CellRef& c) {
    std::vector<uint8_t> v, m;
    leaf_into_bool(only_leaf(c), 1, v, m);
    return (m[0] & 1) ? std::optional<bool>(v[0] != 0) : std::nullopt;
}
// Float results compared by bits (NaN equal to NaN).
bool same_f64(OptF a, OptF b) {
    // A null against a value is a mismatch, and two nulls are equal. Only after both checks is it
    // valid to dereference the two optionals.
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // Comparing bits tells -0.0 from 0.0, which == would not. NaNs are matched separately, so
    // their sign and payload bits do not matter.
    return (std::isnan(*a) && std::isnan(*b)) || std::bit_cast<uint64_t>(*a) == std::bit_cast<uint64_t>(*b);
}

// ---- Walker instances against a plain decode ------------------------------------

struct WalkCase {
    // Bits per packed code, from 0 to 64 in the table.
    uint32_t width;
    // Number of packed codes. A Delta block built from them has count + 1 lanes, since its first
    // value is stored apart from the codes; the For and Sym8 tests have one lane per code.
    uint64_t count;
};

// SetUp derives one set of random data from the parameter pair, and each test then feeds it to the
// walkers and to a plain loop over the same codes. The codes are shared by tests that read them as
// deltas, as offsets from a base and as packed strings.
class WalkInstances : public ::testing::TestWithParam<WalkCase> {
protected:
    void SetUp() override {
        const WalkCase c = GetParam();
        // The seed depends on width and count alone, so a failing case gives the same data when
        // run by itself. Counts stay far below 1000003, which keeps the seeds of different cases
        // apart.
        std::mt19937_64 rng(c.width * 1000003ull + c.count);
        codes.resize(c.count);
        for (auto& v : codes) v = rng() & width_mask(c.width);
        // Random codes of a wide width would hardly ever reach the maximum, so it is planted.
        // Width 64 is left out, and the count check makes sure that index 1 exists.
        if (c.width < 64 && c.count > 2) codes[1] = width_mask(c.width);  // the widest code appears
        bytes = pack_bits(codes, c.width);
        // A fatal failure in SetUp makes gtest skip the test body, so no walker runs over a buffer
        // of the wrong length.
        ASSERT_EQ(bytes.size(), packed_len(c.count, c.width));
        // Bytes after the codes (a trailing mask) never become part of a code.
        padded = bytes;
        // The filler is nonzero, so a walker that takes bits from beyond the last code gets a
        // different value and not a lucky zero.
        padded.insert(padded.end(), 256, 0xA5);
        first = int64_t(rng());
        // % and * bind equally and from the left, so the shift is (width % 7) * 9, between 0 and
        // 54. Width 7 keeps a full 64-bit delta, while width 13 shifts by 54 and leaves -512..511.
        // Both wrapping and small steps are thus covered.
        min_delta = int64_t(rng()) >> (c.width % 7 * 9);
        // 256 bytes hold 2048 validity bits, enough for the largest count in the table when there
        // is one lane per code.
        mask.resize(256);
        for (auto& m : mask) m = uint8_t(rng());
    }

    // Lanes 0..count of a Delta block whose first value is `first`.
    std::vector<int64_t> delta_lanes() const {
        // Decodes the slow way: each lane is the previous lane plus min_delta plus the code. The
        // additions are done unsigned because the random values overflow often, and signed
        // overflow would be undefined. The result has count + 1 entries and is never empty.
        std::vector<int64_t> v{first};
        for (uint64_t c : codes) v.push_back(int64_t(uint64_t(v.back()) + uint64_t(min_delta) + c));
        return v;
    }

    // The unpacked codes, from which the reference answers are computed.
    std::vector<uint64_t> codes;
    // bytes is the exact packed form and padded is the same with filler after it. mask has one
    // validity bit per lane, lowest bit first.
    std::vector<uint8_t> bytes, padded, mask;
    // Header values of the Delta block: lane 0, and the amount added at every step besides the
    // code.
    int64_t first = 0, min_delta = 0;
};

// Each block below starts its own running value at lane 0 and accounts for that lane by hand,
// because the packed codes describe only lanes 1 onward. The walker then advances the running
// value and the accumulator through the state it is given.
TEST_P(WalkInstances, DeltaMembersMatchTheDecodedLanes) {
    const WalkCase c = GetParam();
    const std::vector<int64_t> lanes = delta_lanes();
    const uint8_t* p = bytes.data();
    const uint64_t len = bytes.size();

    {  // mean's f64 sum, in lane order
        int64_t running = first;
        double sum = double(first);
        // The sum starts at double(first), so with a count of 0 it must come back unchanged.
        unpack_chunks_column_sum_delta(p, len, c.width, c.count, {running, min_delta, sum});
        double ref = 0;
        // Rounding depends on the order of additions, so the reference adds in the same lane
        // order. That is what allows the exact comparison below instead of a tolerance.
        for (size_t i = 0; i < lanes.size(); ++i) ref = i == 0 ? double(lanes[0]) : ref + double(lanes[i]);
        EXPECT_EQ(sum, ref);
        // The running value must end on the last lane, which a caller would need in order to
        // continue from there.
        EXPECT_EQ(running, lanes.back());
    }
    {  // wrapping block sum
        int64_t running = first, sum = first;
        unpack_chunks_block_sum_delta(p, len, c.width, c.count, {running, min_delta, sum});
        uint64_t ref = 0;
        for (int64_t v : lanes) ref += uint64_t(v);
        // Both totals are taken modulo 2^64. Lanes spread over the whole int64 range overflow a
        // signed sum, and only the wrapped result is defined.
        EXPECT_EQ(uint64_t(sum), ref);
    }
    // count codes stand for count + 1 lanes, so a count of BLOCK_LANES would run one lane past the
    // block. The strict bound keeps every lane within it.
    if (c.count < BLOCK_LANES) {  // masked sum over the valid lanes, codes followed by the mask bytes
        int64_t running = first;
        // Lane 0 is handled by the caller, so the mask position of the first code is 1. Starting
        // at 0 would shift every validity test by one lane.
        uint64_t lane = 1;
        // A null first lane adds nothing to the sum, yet running still starts at it, because the
        // later lanes are built on its value.
        int64_t sum = mask_lane(mask.data(), 0) ? first : 0;
        unpack_chunks_block_sum_delta_masked(padded.data(), padded.size(), c.width, c.count,
                                             {running, min_delta, std::span<const uint8_t>(mask), lane, sum});
        uint64_t ref = 0;
        for (size_t i = 0; i < lanes.size(); ++i)
            if (mask_lane(mask.data(), i)) ref += uint64_t(lanes[i]);
        EXPECT_EQ(uint64_t(sum), ref);
        // The counter moves once per code, for null lanes too; otherwise the mask and the codes
        // would drift apart.
        EXPECT_EQ(lane, c.count + 1);
    }
    // The same walker serves both ends. With take_first set, the offer has to hold on to the lane
    // given before the walk, and with it clear each later lane has to replace the kept one.
    for (uint8_t take_first : {uint8_t(1), uint8_t(0)}) {  // first and last
        FirstLastOffer::Kept kept;
        FirstLastOffer offer{kept, take_first};
        offer.offer(first);
        int64_t running = first;
        unpack_chunks_first_last_delta(p, len, c.width, c.count, {running, min_delta, offer});
        EXPECT_EQ(kept.value, take_first ? lanes.front() : lanes.back());
    }
    {  // serial distinct set and partitioned sets
        // The std::set removes duplicates, so equal sizes together with every reference value
        // being present mean that the two sets are equal.
        std::set<uint64_t> ref(lanes.begin(), lanes.end());
        DistinctU64Set set;
        set.insert(uint64_t(first));
        int64_t running = first;
        unpack_chunks_distinct_delta(p, len, c.width, c.count, {running, min_delta, set});
        EXPECT_EQ(set.size(), ref.size());
        for (uint64_t v : ref) EXPECT_TRUE(set.contains(v));

        // Three partitions are walked separately over the same lanes. Each value has to land in
        // exactly the partition that partition_of names, so the sizes add up to the distinct count
        // with nothing lost or counted twice.
        uint64_t total = 0;
        for (uint64_t part = 0; part < 3; ++part) {
            DistinctU64Set seen;
            NUniquePartition np{3, part, seen};
            // Lane 0 goes through the partition's own offer and not straight into the set, since
            // it belongs to only one of the three partitions.
            np.offer(uint64_t(first));
            // Each pass needs a fresh running value, because the walk before it left its own at
            // the last lane.
            int64_t r = first;
            unpack_chunks_distinct_part_delta(p, len, c.width, c.count, {r, min_delta, np});
            for (uint64_t v : ref) EXPECT_EQ(seen.contains(v), partition_of(v, 3) == part);
            total += seen.size();
        }
        EXPECT_EQ(total, ref.size());
    }
    {  // value collection
        std::vector<double> values{double(first)};
        int64_t running = first;
        unpack_chunks_collect_delta(p, len, c.width, c.count, {running, min_delta, values});
        // Fatal, because the loop below indexes values by lane and a short result would be read
        // out of range.
        ASSERT_EQ(values.size(), lanes.size());
        for (size_t i = 0; i < lanes.size(); ++i) EXPECT_EQ(values[i], double(lanes[i]));
    }
}

// Sums the raw codes of a For block, without the base, and repeats it for each instruction-set
// copy that the processor can run.
TEST_P(WalkInstances, ForCodeSumIgnoresTrailingBytes) {
    const WalkCase c = GetParam();
    uint64_t ref = 0;
    for (uint64_t v : codes) ref += v;
    // Every code at its width's largest value: the most a block's total can carry.
    const std::vector<uint8_t> widest = pack_bits(std::vector<uint64_t>(c.count, width_mask(c.width)), c.width);
    // Each instruction-set copy, over the codes alone and with bytes after them.
    for (Isa isa : runnable_isas()) {
        force_isa_cap(isa);
        for (const std::vector<uint8_t>* buf : {&bytes, &padded}) {
            // Starting from 5 shows that the walker adds to the caller's total; one that overwrote
            // it would return ref and fail.
            uint64_t code_sum = 5;
            unpack_chunks_block_sum_for(buf->data(), buf->size(), c.width, c.count, code_sum);
            EXPECT_EQ(code_sum, ref + 5) << "isa " << int(isa) << (buf == &bytes ? " exact" : " padded");
        }
        uint64_t top = 0;
        unpack_chunks_block_sum_for(widest.data(), widest.size(), c.width, c.count, top);
        // With 2048 codes of width 33 this is 2048 * (2^33 - 1), which fits easily. At width 64
        // the product wraps, and the walker's total has to wrap to the same value.
        EXPECT_EQ(top, c.count * width_mask(c.width)) << "isa " << int(isa) << " widest codes";
    }
    // The cap outlives the loop, so it is raised again here. Otherwise later tests would run under
    // whichever copy came last.
    force_isa_cap(Isa::Avx512);
}

// Here every lane has its own code, and the lane's string is unpacked from base + code. The
// reference set is built with unpack_sym8 one lane at a time, then compared with the serial walk
// and with two partitioned walks.
TEST_P(WalkInstances, DistinctSym8MembersSeeEveryValidLaneString) {
    const WalkCase c = GetParam();
    const uint64_t base = 0x6100000000000000ull;
    std::set<std::string> ref;
    for (uint64_t i = 0; i < c.count; ++i) {
        // Null lanes still have a code in the packed bytes, so they must be skipped by mask and
        // not by content.
        if (!mask_lane(mask.data(), i)) continue;
        char b[8];
        uint32_t n = unpack_sym8(base + codes[i], b);
        ref.insert(std::string(b, n));
    }
    DistinctStrSet set;
    NUniqueSym8State st{{1, mask.data()}, &set};
    // Starts at 0, unlike the masked Delta walk, because no lane is stored outside the codes. The
    // walk advances it through the pointer in the environment.
    uint64_t lane = 0;
    Sym8WalkEnv<NUniqueSym8State> walk{&st, &lane, &base};
    if (c.width == 0) {
        // The per-value walker takes widths 1..64; width 0 is the caller's own loop.
        EXPECT_THROW(unpack_each_distinct_sym8(bytes.data(), bytes.size(), 0, c.count, walk), InternalStop);
        // The stop has to come before any lane is offered. The test returns afterwards because the
        // remaining checks need a width of at least 1.
        EXPECT_EQ(set.size(), 0u);
        return;
    }
    unpack_each_distinct_sym8(bytes.data(), bytes.size(), c.width, c.count, walk);
    // Null lanes advance the counter as well, so it ends at the number of codes and not at the
    // number of valid strings.
    EXPECT_EQ(lane, c.count);
    EXPECT_EQ(set.size(), ref.size());
    for (const auto& s : ref) EXPECT_TRUE(set.contains(s));

    uint64_t total = 0;
    for (uint64_t index = 0; index < 2; ++index) {
        DistinctStrSet pset;
        NUniquePart part{2, index, pset};
        NUniquePartSym8State pst{{1, mask.data()}, &part};
        // Each partition pass restarts the lane counter. Reusing the first walk's counter would
        // look up validity bits beyond the lanes being read.
        uint64_t plane = 0;
        Sym8WalkEnv<NUniquePartSym8State> pwalk{&pst, &plane, &base};
        unpack_each_distinct_part_sym8(bytes.data(), bytes.size(), c.width, c.count, pwalk);
        // Checks both directions: a string must be in the set of its own partition and absent from
        // the other one.
        for (const auto& s : ref) EXPECT_EQ(pset.contains(s), str_partition_of(s, 2) == index);
        total += pset.size();
    }
    EXPECT_EQ(total, ref.size());
}

// The string-function members read the same lanes (extraction, which needs
// UTF-8 lane strings, is checked with the string kernels).
TEST_P(WalkInstances, StringSym8MembersSeeEveryLaneString) {
    const WalkCase c = GetParam();
    if (c.width == 0) return;  // width 0 is the caller's own loop (see the distinct members)
    // A 64-bit code already fills the word, so its base is 0 and the sum cannot wrap. For the
    // narrower widths even the largest sum, 0x6162000000000000 + 2^63 - 1, still fits in 64 bits.
    const uint64_t base = c.width == 64 ? 0 : 0x6162000000000000ull;
    const Sym8LaneValidity validity{1, mask.data()};
    uint64_t lane = 0;
    // The states hold pointers to the builders, so both walks must be done before the builders are
    // moved from and finished.
    IntBuilder ib = int_builder_new(Kind::Int);
    StrLenSym8State ls{validity, &ib};
    Sym8WalkEnv<StrLenSym8State> le{&ls, &lane, &base};
    unpack_each_str_len_sym8(bytes.data(), bytes.size(), c.width, c.count, le);
    EXPECT_EQ(lane, c.count);
    BoolBuilder bb = bool_builder_new();
    StrContainsSym8State cs{validity, &bb, "b"};
    // Both environments point to this one counter. Without the reset the second walk would begin
    // at lane count and test the wrong validity bits.
    lane = 0;
    Sym8WalkEnv<StrContainsSym8State> ce{&cs, &lane, &base};
    unpack_each_str_contains_sym8(bytes.data(), bytes.size(), c.width, c.count, ce);

    CellRef lens = int_builder_finish(std::move(ib)), hits = bool_builder_finish(std::move(bb));
    ASSERT_EQ(lens->lanes, c.count);
    ASSERT_EQ(hits->lanes, c.count);
    // A column without lanes has no leaf to decode, so the leaf checks below apply only to a
    // nonempty result.
    if (c.count == 0) return;
    std::vector<Leaf> ll, hl;
    vector_leaves(lens.get(), ll);
    vector_leaves(hits.get(), hl);
    std::vector<int64_t> lv;
    std::vector<uint8_t> hv, lm, hm;
    ASSERT_EQ(ll.size(), 1u);
    leaf_into_int(ll[0], c.count, lv, lm);
    leaf_into_bool(hl[0], c.count, hv, hm);
    for (uint64_t i = 0; i < c.count; ++i) {
        const bool valid = mask_lane(mask.data(), i);
        // Output validity must repeat input validity lane by lane. Values of null lanes are not
        // compared, as they carry no meaning.
        ASSERT_EQ(mask_lane(lm.data(), i), valid) << i;
        ASSERT_EQ(mask_lane(hm.data(), i), valid) << i;
        if (!valid) continue;
        char b[8];
        std::string s(b, unpack_sym8(base + codes[i], b));
        int64_t chars = 0;
        // Length is counted in characters and not in bytes: every byte that is not a UTF-8
        // continuation byte (10xxxxxx) counts as one. The bytes C3 A9 give 1. The rule works on
        // any bytes, which matters because random codes need not form valid UTF-8.
        for (unsigned char ch : s) chars += (ch & 0xC0) != 0x80;
        ASSERT_EQ(lv[i], chars) << i;
        ASSERT_EQ(hv[i] != 0, s.find('b') != std::string::npos) << i;
    }
}

std::vector<WalkCase> walk_cases() {
    std::vector<WalkCase> out;
    // 16 widths times 9 counts give 144 cases. 25 and 57 are the widest codes that fit a 4-byte or
    // 8-byte load from any starting bit, since 25 + 7 = 32 and 57 + 7 = 64. The counts lie on and
    // beside multiples of 32, and end at 2048 and one below it.
    for (uint32_t w : {0u, 1u, 2u, 3u, 7u, 8u, 13u, 16u, 24u, 25u, 31u, 32u, 33u, 57u, 63u, 64u})
        for (uint64_t n : {0ull, 1ull, 31ull, 32ull, 33ull, 64ull, 100ull, 2047ull, 2048ull}) out.push_back({w, n});
    return out;
}

INSTANTIATE_TEST_SUITE_P(WidthsAndCounts, WalkInstances, ::testing::ValuesIn(walk_cases()),
                         [](const auto& info) {
                             // gtest wants unique names made of letters, digits and underscores.
                             // Width 13 with 100 codes becomes w13_n100, which can be used in a
                             // test filter.
                             return "w" + std::to_string(info.param.width) + "_n" + std::to_string(info.param.count);
                         });

TEST(WalkInstances, WidthAbove64StopsBeforeAnyStep) {
    // Both start at a recognisable 7, so a step taken before the width check would show in the
    // sum.
    int64_t running = 7, sum = 7;
    uint8_t codes[16] = {};
    try {
        unpack_chunks_block_sum_delta(codes, 16, 65, 1, {running, running, sum});
        // Reached only if the call returns normally; the point of the test is that it throws.
        FAIL() << "no stop";
    } catch (const InternalStop& e) {
        EXPECT_EQ(e.message(), "internal error: entered unreachable code: widths are 1..=64");
    }
    EXPECT_EQ(sum, 7);
}

TEST(WalkInstances, SpecExamples) {
    // Masked Delta sum: first 100, min delta -5, width 2, codes 0, 1, 2, lanes 1 and 3 valid.
    uint8_t codes[1] = {0x24};
    // 0x0A is binary 1010, which marks lanes 1 and 3. Lane 0 is null, so sum starts at 0 while
    // running still starts at 100.
    uint8_t mask[256] = {0x0A};
    int64_t running = 100, sum = 0, min_delta = -5;
    uint64_t lane = 1;
    unpack_chunks_block_sum_delta_masked(codes, 1, 2, 3, {running, min_delta, std::span<const uint8_t>(mask, 256), lane, sum});
    // The lanes are 100, then 100 - 5 + 0 = 95, 95 - 5 + 1 = 91 and 91 - 5 + 2 = 88. The valid
    // ones give 95 + 88 = 183.
    EXPECT_EQ(sum, 183);
    // A partial sum beyond the range with an exact result.
    uint64_t big[2] = {uint64_t(1) << 63, 0};
    // The lanes are 2^62, then 2^62 - 2^63 + 2^63 = 2^62, then 2^62 - 2^63 + 0 = -2^62. After two
    // lanes the sum is 2^63, outside int64, and the third brings it back to 2^62. Wrapping keeps
    // the final answer exact.
    int64_t r2 = int64_t(1) << 62, s2 = r2, md2 = INT64_MIN;
    unpack_chunks_block_sum_delta(reinterpret_cast<uint8_t*>(big), 16, 64, 2, {r2, md2, s2});
    EXPECT_EQ(s2, int64_t(1) << 62);
    // Partition numbers of the distinct count.
    EXPECT_EQ(partition_of(uint64_t(-1), 2), 0u);
    // Fixed numbers are needed here because the other tests call partition_of on both sides of the
    // comparison and would not notice a changed mapping.
    EXPECT_EQ(partition_of(uint64_t(-1), 4), 2u);
    EXPECT_EQ(partition_of(uint64_t(-1), 8), 6u);
    EXPECT_EQ(partition_of(uint64_t(INT64_MIN), 3), 2u);
}

// ---- Aggregates on every fixture against decode-then-compute ----------------------

// Per-leaf lane counts of a column, in order (sums and means add per leaf).
std::vector<uint64_t> leaf_sizes(const CellRef& c) {
    std::vector<uint64_t> out;
    // An empty column yields no sizes, so a loop over them leaves its sums at zero.
    if (c->lanes == 0) return out;
    std::vector<Leaf> leaves;
    vector_leaves(c.get(), leaves);
    for (const Leaf& l : leaves) out.push_back(l.lanes);
    return out;
}

// Runs each kernel over every fixture column and compares it with a simple loop over the expected
// lanes, which hold one validity byte per lane and not a bitmap. The kind decides which kernels
// must answer and which must return a type error.
TEST(AggregateFixtures, EveryKindAndEncodingMatchesTheDecodedLanes) {
    for (const auto& c : fixtures::roundtrip_cases()) {
        SCOPED_TRACE(c.name);
        const auto& e = c.expected;
        const Kind kind = e.kind;
        const uint64_t n = e.size();
        uint64_t valid = 0;
        for (uint8_t v : e.validity) valid += v;
        std::optional<uint64_t> first_lane, last_lane;
        for (uint64_t i = 0; i < n; ++i)
            if (e.validity[i]) {
                // Set once for the first valid lane, while last_lane is overwritten by each valid
                // one. Both stay empty for an all-null or empty column, and the expected answer is
                // then null.
                if (!first_lane) first_lane = i;
                last_lane = i;
            }

        EXPECT_EQ(lane0_int(*agg_count(c.column)), OptI(int64_t(valid)));

        // First and last, for every kind.
        for (bool first : {true, false}) {
            CellRef r = *agg_first_last(c.column, first);
            EXPECT_EQ(r->kind, uint8_t(kind));
            std::optional<uint64_t> at = first ? first_lane : last_lane;
            switch (kind) {
                case Kind::Bool: EXPECT_EQ(lane0_bool(r), at ? std::optional<bool>(e.bools[*at] != 0) : std::nullopt); break;
                case Kind::Float: EXPECT_TRUE(same_f64(lane0_float(r), at ? OptF(e.floats[*at]) : std::nullopt)); break;
                case Kind::Str: EXPECT_EQ(lane0_str(r), at ? std::optional<std::string>(e.strs[*at]) : std::nullopt); break;
                // Every kind other than Bool, Float and Str keeps its values as integers, so the
                // remaining kinds share this comparison.
                default: EXPECT_EQ(lane0_int(r), at ? OptI(e.ints[*at]) : std::nullopt); break;
            }
        }

        // Extremes.
        if (kind == Kind::Bool) {
            EXPECT_EQ(agg_min(c.column).error(), KernelError::type());
        } else if (kind == Kind::Float) {
            OptF lo, hi;
            for (uint64_t i = 0; i < n; ++i) {
                double x = e.floats[i];
                // NaN does not take part in the extremes, so a column whose valid lanes are all
                // NaN gives null.
                if (!e.validity[i] || std::isnan(x)) continue;
                // std::min and std::max return their first argument on a tie, so the first of
                // several zeros keeps its sign. same_f64 compares bits and would notice a
                // different choice.
                lo = lo ? std::min(*lo, x) : x;
                hi = hi ? std::max(*hi, x) : x;
            }
            EXPECT_TRUE(same_f64(lane0_float(*agg_min(c.column)), lo));
            EXPECT_TRUE(same_f64(lane0_float(*agg_max(c.column)), hi));
        } else if (kind == Kind::Str) {
            std::optional<std::string> lo, hi;
            for (uint64_t i = 0; i < n; ++i) {
                if (!e.validity[i]) continue;
                if (!lo || e.strs[i] < *lo) lo = e.strs[i];
                if (!hi || e.strs[i] > *hi) hi = e.strs[i];
            }
            EXPECT_EQ(lane0_str(*agg_min(c.column)), lo);
            EXPECT_EQ(lane0_str(*agg_max(c.column)), hi);
        } else {
            OptI lo, hi;
            for (uint64_t i = 0; i < n; ++i) {
                if (!e.validity[i]) continue;
                lo = lo ? std::min(*lo, e.ints[i]) : e.ints[i];
                hi = hi ? std::max(*hi, e.ints[i]) : e.ints[i];
            }
            CellRef mn = *agg_min(c.column);
            // An extreme keeps the kind of its column, so the least of a Date column is itself a
            // Date.
            EXPECT_EQ(mn->kind, uint8_t(kind));
            EXPECT_EQ(lane0_int(mn), lo);
            EXPECT_EQ(lane0_int(*agg_max(c.column)), hi);
        }

        // Sums, means and the statistics take Int and Float only.
        if (kind != Kind::Int && kind != Kind::Float) {
            EXPECT_EQ(agg_sum(c.column).error(), KernelError::type());
            EXPECT_EQ(agg_mean(c.column).error(), KernelError::type());
            EXPECT_EQ(agg_var(c.column).error(), KernelError::type());
            continue;
        }
        std::vector<double> list;
        uint64_t off = 0;
        double fsum = 0.0, msum = 0.0;
        uint64_t isum = 0;
        for (uint64_t len : leaf_sizes(c.column)) {
            // Lanes are summed within a leaf first, and the leaf totals are then added in order.
            // One flat sum could round differently and would fail the bitwise comparison.
            double leaf_f = 0.0;
            for (uint64_t i = off; i < off + len; ++i) {
                if (!e.validity[i]) continue;
                double x = kind == Kind::Float ? e.floats[i] : double(e.ints[i]);
                list.push_back(x);
                leaf_f += x;
                // Summed unsigned so that overflow wraps as the kernel's Int sum does.
                if (kind == Kind::Int) isum += uint64_t(e.ints[i]);
            }
            fsum = fsum + leaf_f;
            msum += leaf_f;
            off += len;
        }
        if (kind == Kind::Int) EXPECT_EQ(lane0_int(*agg_sum(c.column)), OptI(int64_t(isum)));
        else EXPECT_TRUE(same_f64(lane0_float(*agg_sum(c.column)), fsum));
        // The mean divides a sum of doubles and not the wrapped Int sum, so it stays meaningful
        // when the Int sum overflows. With no valid lane it is null, whereas the sum is 0.
        EXPECT_TRUE(same_f64(lane0_float(*agg_mean(c.column)), valid ? OptF(msum / double(valid)) : std::nullopt));

        // collect_f64 drops null lanes but keeps NaNs and lane order, so its size equals the
        // number of valid lanes.
        std::vector<double> got = *collect_f64(c.column);
        ASSERT_EQ(got.size(), list.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same_f64(got[i], list[i])) << i;
    }
}

// ---- Aggregates: the cases that pin the rules down --------------------------------------

TEST(AggregateSum, IntColumnWithANull) {
    CellRef c = ints({1, 2, std::nullopt, 4});
    EXPECT_EQ(lane0_int(*agg_sum(c)), OptI(7));
    // The null counts in neither the sum nor the divisor: 7 / 3, not 7 / 4.
    EXPECT_EQ(lane0_float(*agg_mean(c)), OptF(2.3333333333333335));
    EXPECT_EQ(lane0_int(*agg_count(c)), OptI(3));
}

// Sum and count of nothing are 0, while mean and extremes of nothing are null. A column with lanes
// that are all null behaves like one with no lanes.
TEST(AggregateSum, EmptyAndAllNullColumns) {
    CellRef ei = cell_new_ref(Kind::Int, Encoding::Plain, 0), ef = cell_new_ref(Kind::Float, Encoding::Plain, 0);
    EXPECT_EQ(lane0_int(*agg_sum(ei)), OptI(0));
    EXPECT_EQ(lane0_float(*agg_sum(ef)), OptF(0.0));
    EXPECT_EQ(lane0_float(*agg_mean(ei)), std::nullopt);
    EXPECT_EQ(lane0_int(*agg_count(ei)), OptI(0));
    CellRef nulls = floats({std::nullopt, std::nullopt});
    EXPECT_EQ(lane0_float(*agg_sum(nulls)), OptF(0.0));
    EXPECT_EQ(lane0_float(*agg_mean(nulls)), std::nullopt);
    EXPECT_EQ(lane0_int(*agg_count(nulls)), OptI(0));
    for (Kind k : {Kind::Int, Kind::Float, Kind::Str, Kind::Date}) {
        CellRef r = *agg_min(cell_new_ref(k, Encoding::Plain, 0));
        EXPECT_EQ(r->kind, uint8_t(k));
        // Counting the result's valid lanes shows that it is null without needing a different
        // reader for each kind.
        EXPECT_EQ(lane0_int(*agg_count(r)), OptI(0));
    }
}

TEST(AggregateSum, WrapsAndPropagatesNaN) {
    EXPECT_EQ(lane0_int(*agg_sum(ints({std::numeric_limits<int64_t>::max(), 1}))),
              OptI(std::numeric_limits<int64_t>::min()));
    // NaN is a valid value and not a null: it is counted, and it turns both the sum and the mean
    // into NaN.
    CellRef f = floats({1.0, std::nan(""), 2.0});
    EXPECT_TRUE(std::isnan(*lane0_float(*agg_sum(f))));
    EXPECT_TRUE(std::isnan(*lane0_float(*agg_mean(f))));
    EXPECT_EQ(lane0_int(*agg_count(f)), OptI(3));
}

// Full plain Float blocks are summed several at a time; the totals must still
// take every leaf's lane-order sum in leaf order, whatever leaves lie between.
// Values of widely spread magnitudes make any other order show.
TEST(AggregateSum, FloatTotalsTakeLeafSumsInLeafOrder) {
    std::mt19937_64 rng(29);
    struct Piece {
        uint64_t lanes;
        bool masked;
    };
    // The full unmasked blocks come in runs of 5, 2, 1 and 7, broken by masked blocks and a short
    // one of 700 lanes. Grouped summing therefore has to start and stop at different places and
    // fit the other leaves in between.
    const Piece layout[] = {{2048, false}, {2048, false}, {2048, false}, {2048, false}, {2048, false},
                            {2048, true},  {2048, false}, {2048, false}, {700, false},  {2048, false},
                            {2048, true},  {2048, false}, {2048, false}, {2048, false}, {2048, false},
                            {2048, false}, {2048, false}, {2048, false}, {5, true}};
    std::vector<CellRef> blocks;
    double total = 0.0, mean_total = 0.0;
    uint64_t valid = 0, lanes = 0;
    for (const Piece& p : layout) {
        std::vector<double> v(p.lanes);
        std::vector<uint8_t> mask(256, 0);
        double leaf = 0.0;
        // Values about 1; lane 0 of the second and fourth leaves holds 2^60
        // and -2^60, which swallow the sums of the first and third leaves in
        // leaf order (their total shows any other order).
        const double lead = blocks.size() == 1 ? 0x1p60 : blocks.size() == 3 ? -0x1p60 : 0.0;
        for (uint64_t i = 0; i < p.lanes; ++i) {
            // Shifting leaves 53 random bits, which a double holds exactly. Subtracting 4.5e15 and
            // scaling by 2^-52 gives values between about -1 and 1, with full mantissas, so that
            // rounding depends on the order of additions.
            v[i] = i == 0 && lead != 0.0 ? lead : std::ldexp(double(int64_t(rng() >> 11)) - 4.5e15, -52);
            // Only masked pieces draw a random number here, and about a third of their lanes
            // become null. Null lanes still hold a value in v, which the kernel must leave out.
            const bool ok = !p.masked || rng() % 3 != 0;
            if (ok) {
                mask[i >> 3] |= uint8_t(1u << (i & 7));
                leaf += v[i];
                ++valid;
            }
        }
        blocks.push_back(plain_float_block(v, p.masked ? MaskIn(mask) : NO_MASK));
        // The grouped summing under test applies to plain blocks, so a builder that chose another
        // encoding would make the test miss its subject.
        ASSERT_EQ(blocks.back()->encoding, uint8_t(Encoding::Plain));
        // Doubles are 256 apart from 2^60 upward, so a small leaf total added there is rounded
        // away. It matters, therefore, which leaves are added before the fourth leaf takes 2^60
        // off again.
        total = total + leaf;
        mean_total += leaf;
        lanes += p.lanes;
    }
    CellRef column = dir(Kind::Float, blocks);
    EXPECT_TRUE(same_f64(lane0_float(*agg_sum(column)), total));
    EXPECT_TRUE(same_f64(*float_column_sum(column.get()), total));
    EXPECT_TRUE(same_f64(lane0_float(*agg_mean(column)), mean_total / double(valid)));
    EXPECT_EQ(*column_valid_count(column.get()), valid);
    // Makes sure that the masked pieces really produced nulls; otherwise the masked paths would
    // not have been tested.
    EXPECT_LT(valid, lanes);
    // A NaN in a block of a group makes the total NaN.
    std::vector<double> nan_block(2048, 1.0);
    nan_block[1000] = NAN;
    // Placed third, inside the opening run of full blocks, so the NaN is met by the code that sums
    // several blocks together.
    blocks.insert(blocks.begin() + 2, plain_float_block(nan_block, NO_MASK));
    EXPECT_TRUE(std::isnan(*float_column_sum(dir(Kind::Float, blocks).get())));
    // The plain-value forms refuse the kinds agg_sum refuses.
    EXPECT_EQ(float_column_sum(ints({1}).get()).error(), KernelError::type());
    EXPECT_EQ(int_column_sum(column.get()).error(), KernelError::type());
}

TEST(AggregateSum, ClosedFormsOfConstantsAndSequences) {
    // The lanes are 1 to 5000, whose sum is 12502500 and whose mean is 2500.5.
    CellRef seq = int_sequence_vector(1, 1, 5000);
    EXPECT_EQ(lane0_int(*agg_sum(seq)), OptI(5000 * 5001 / 2));
    EXPECT_EQ(lane0_float(*agg_mean(seq)), OptF(2500.5));
    EXPECT_EQ(lane0_int(*agg_count(seq)), OptI(5000));
    // The same lanes as three Sequence blocks.
    CellRef split = dir(Kind::Int, {int_sequence_vector(1, 1, 2048), int_sequence_vector(2049, 1, 2048),
                                    int_sequence_vector(4097, 1, 904)});
    EXPECT_EQ(lane0_int(*agg_sum(split)), OptI(5000 * 5001 / 2));
    EXPECT_EQ(lane0_float(*agg_mean(split)), OptF(2500.5));
    CellRef k = int_constant_vector(7, 3000);
    EXPECT_EQ(lane0_int(*agg_sum(k)), OptI(21000));
    EXPECT_EQ(lane0_float(*agg_mean(k)), OptF(7.0));
    EXPECT_EQ(lane0_int(*agg_count(k)), OptI(3000));
}

TEST(AggregateSum, ForBlockNullsAddNothing) {
    // Base 100, width 3: values 105, null, 102, 100.
    std::vector<int64_t> v = {105, 0, 102, 100};
    std::vector<uint8_t> mask(256, 0);
    // 0x0D is binary 1101, so lane 1 is null, and the 0 in v is only a placeholder.
    mask[0] = 0x0D;
    CellRef f = for_int_block(v, mask);
    ASSERT_EQ(f->encoding, uint8_t(Encoding::For));
    // 105 + 102 + 100 = 307. Adding the base for every lane, nulls included, would give 407.
    EXPECT_EQ(lane0_int(*agg_sum(f)), OptI(307));
    EXPECT_EQ(lane0_float(*agg_mean(f)), OptF(307.0 / 3));
}

TEST(AggregateSum, RejectedKinds) {
    CellRef date = ints({1, 2}, Kind::Date);
    EXPECT_EQ(agg_sum(date).error(), KernelError::type());
    EXPECT_EQ(agg_mean(date).error(), KernelError::type());
    EXPECT_EQ(lane0_int(*agg_count(date)), OptI(2));
    CellRef b = bools({true, std::nullopt, false});
    EXPECT_EQ(agg_sum(b).error(), KernelError::type());
    EXPECT_EQ(lane0_int(*agg_count(b)), OptI(2));
    // A table is not a column of values, so even count, which accepts every column kind, has to
    // refuse it.
    CellRef table = directory_cell(Kind::Table, {strs({})}, 0, false);
    for (auto r : {agg_count(table), agg_sum(table), agg_min(table), agg_first_last(table, true), agg_median(table)})
        EXPECT_EQ(r.error(), KernelError::type());
}

TEST(AggregateExtremes, IntFloatStrAndTemporal) {
    CellRef i = ints({3, std::nullopt, -7, 12});
    EXPECT_EQ(lane0_int(*agg_min(i)), OptI(-7));
    EXPECT_EQ(lane0_int(*agg_max(i)), OptI(12));
    EXPECT_EQ(lane0_int(*agg_min(ints({std::nullopt, std::nullopt}))), std::nullopt);

    // The last lane is 10 - 2 * 4999 = -9988. With a negative step the minimum lies at the end and
    // the maximum at the start.
    CellRef seq = int_sequence_vector(10, -2, 5000);
    EXPECT_EQ(lane0_int(*agg_min(seq)), OptI(-9988));
    EXPECT_EQ(lane0_int(*agg_max(seq)), OptI(10));

    CellRef f = floats({std::nan(""), 1.5, std::nan(""), -2.0});
    EXPECT_EQ(lane0_float(*agg_min(f)), OptF(-2.0));
    EXPECT_EQ(lane0_float(*agg_max(f)), OptF(1.5));
    EXPECT_EQ(lane0_float(*agg_min(floats({std::nan(""), std::nan("")}))), std::nullopt);

    CellRef s = strs({"b", "ab", "abc"});
    // Strings compare byte by byte and a prefix comes before its extensions, so the order is ab,
    // abc, b.
    EXPECT_EQ(lane0_str(*agg_min(s)), std::optional<std::string>("ab"));
    EXPECT_EQ(lane0_str(*agg_max(s)), std::optional<std::string>("b"));

    CellRef d = ints({19000, 18000}, Kind::Date);
    CellRef r = *agg_max(d);
    EXPECT_EQ(r->kind, uint8_t(Kind::Date));
    EXPECT_EQ(lane0_int(r), OptI(19000));
}

TEST(AggregateExtremes, ZoneMapAnswersEqualTheDecodedLanes) {
    // Sym8 blocks carry zone maps; the same strings as Views do not.
    std::vector<std::string_view> strs = {"pear", "apple", "zoo", "fig"};
    CellRef sym = try_sym8_block(strs, NO_MASK);
    CellRef views = views_block(strs, NO_MASK);
    // Without this flag on the Sym8 block, the comparisons below would not test an answer taken
    // from a zone map.
    ASSERT_TRUE(sym->has(attrs::HAS_ZONEMAP));
    EXPECT_EQ(lane0_str(*agg_min(sym)), lane0_str(*agg_min(views)));
    EXPECT_EQ(lane0_str(*agg_max(sym)), lane0_str(*agg_max(views)));
    EXPECT_EQ(lane0_str(*agg_max(sym)), std::optional<std::string>("zoo"));
    // An int block with a zone map: the header answer equals a decode.
    std::vector<int64_t> v = {5, -3, 9, 0};
    CellRef plain = plain_int_block(v, NO_MASK);
    ASSERT_TRUE(plain->has(attrs::HAS_ZONEMAP));
    EXPECT_EQ(int_min_max(plain.get()).min, -3);
    EXPECT_EQ(int_min_max(plain.get()).max, 9);
}

TEST(AggregateFirstLast, NullsNaNAndRuns) {
    CellRef i = ints({std::nullopt, 5, 6, std::nullopt}, Kind::Date);
    CellRef f1 = *agg_first_last(i, true), l1 = *agg_first_last(i, false);
    EXPECT_EQ(f1->kind, uint8_t(Kind::Date));
    EXPECT_EQ(lane0_int(f1), OptI(5));
    EXPECT_EQ(lane0_int(l1), OptI(6));
    // Unlike the extremes, first and last treat NaN as an ordinary valid value and return it.
    EXPECT_TRUE(std::isnan(*lane0_float(*agg_first_last(floats({std::nan(""), 1.0}), true))));
    EXPECT_EQ(lane0_float(*agg_first_last(floats({std::nan(""), 1.0}), false)), OptF(1.0));
    CellRef b = bools({std::nullopt, false, true});
    EXPECT_EQ(lane0_bool(*agg_first_last(b, true)), std::optional<bool>(false));
    EXPECT_EQ(lane0_bool(*agg_first_last(b, false)), std::optional<bool>(true));
    CellRef s = strs({"x", std::nullopt});
    EXPECT_EQ(lane0_str(*agg_first_last(s, true)), std::optional<std::string>("x"));
    EXPECT_EQ(lane0_str(*agg_first_last(s, false)), std::optional<std::string>("x"));
    EXPECT_EQ(lane0_int(*agg_first_last(ints({std::nullopt}), true)), std::nullopt);

    // An Rle block whose first run starts with null lanes.
    std::vector<int64_t> runs(100, 4);
    for (int k = 50; k < 100; ++k) runs[k] = 9;
    std::vector<uint8_t> mask(256, 0xFF);
    mask[0] = 0xF8;  // lanes 0..2 null
    CellRef rle = rle_int_block(runs, mask);
    ASSERT_EQ(rle->encoding, uint8_t(Encoding::Rle));
    // Lanes 0 to 2 are null but lane 3 belongs to the same run, so the answer is 4. Skipping a
    // whole run because its first lane is null would give 9.
    EXPECT_EQ(lane0_int(*agg_first_last(rle, true)), OptI(4));
    EXPECT_EQ(lane0_int(*agg_first_last(rle, false)), OptI(9));
}

TEST(AggregateStatistics, VarianceStdMedianQuantile) {
    CellRef c = ints({1, 2, 3, 4});
    // This is the sample variance: the squared deviations from 2.5 add up to 5, divided by n - 1 =
    // 3.
    EXPECT_EQ(lane0_float(*agg_var(c)), OptF(1.6666666666666667));
    EXPECT_EQ(lane0_float(*agg_std(c)), OptF(1.2909944487358056));
    // The squares are near 1e18, where doubles are 128 apart, so subtracting sums of squares would
    // lose the deviations of 1. The result must still be exactly 1.
    EXPECT_EQ(lane0_float(*agg_std(floats({1e9, 1e9 + 1, 1e9 + 2}))), OptF(1.0));
    // One value leaves n - 1 = 0 to divide by, so the result is null and not NaN or 0.
    EXPECT_EQ(lane0_float(*agg_var(ints({5}))), std::nullopt);
    EXPECT_EQ(lane0_float(*agg_std(ints({}))), std::nullopt);
    EXPECT_TRUE(std::isnan(*lane0_float(*agg_var(floats({1.0, std::nan("")})))));

    EXPECT_EQ(lane0_float(*agg_median(ints({3, 1, 2}))), OptF(2.0));
    EXPECT_EQ(lane0_float(*agg_median(ints({4, 1, 3, 2}))), OptF(2.5));
    EXPECT_EQ(lane0_float(*agg_median(ints({5}))), OptF(5.0));
    EXPECT_EQ(lane0_float(*agg_median(ints({std::nullopt}))), std::nullopt);
    // A positive NaN sorts last: the median of [1, NaN, 2] is 2.
    EXPECT_EQ(lane0_float(*agg_median(floats({1.0, std::nan(""), 2.0}))), OptF(2.0));

    // The position is q * (n - 1) in the sorted values. Here 0.25 * 4 = 1 falls exactly on the 2.
    EXPECT_EQ(lane0_float(*agg_quantile(ints({1, 2, 3, 4, 5}), 0.25)), OptF(2.0));
    // 0.1 * 2 = 0.2 lies between 10 and 20, so the result is 10 + 0.2 * 10 = 12.
    EXPECT_EQ(lane0_float(*agg_quantile(ints({10, 20, 30}), 0.1)), OptF(12.0));
    EXPECT_EQ(lane0_float(*agg_quantile(ints({1, 2, 3, 4}), 0.5)), OptF(2.5));
    EXPECT_EQ(lane0_float(*agg_quantile(ints({8}), 0.9)), OptF(8.0));
    // Out-of-range positions stay inside the sorted values.
    EXPECT_EQ(lane0_float(*agg_quantile(ints({1, 2, 3}), 7.0)), OptF(3.0));
    EXPECT_EQ(lane0_float(*agg_quantile(ints({1, 2, 3}), -1.0)), OptF(1.0));

    // Int values above 2^53 are rounded on conversion.
    EXPECT_EQ(lane0_float(*agg_median(ints({(int64_t(1) << 53) + 1}))), OptF(9007199254740992.0));
    EXPECT_EQ(agg_var(ints({1, 2}, Kind::Date)).error(), KernelError::type());
    EXPECT_EQ(agg_median(bools({true})).error(), KernelError::type());
}

// The selected order statistics against a full sort in the total order, over
// values drawn from a pool of signed zeros, both NaNs, infinities and
// duplicates, for odd and even counts and positions between and on values.
TEST(AggregateStatistics, MedianAndQuantileSelectWhatASortWouldPick) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<double> pool = {-nan, nan, -inf, inf, -0.0, 0.0, 1.5, -2.25, 7.0, 7.0, 1e300, -1e-300};
    // Turns a double into an integer that sorts in the total order. For a negative number the
    // shift makes a mask of all bits but the sign, so larger magnitudes sort lower; a positive
    // number is unchanged. -0.0 becomes -1 and 0.0 becomes 0, negative NaNs come first and
    // positive NaNs last.
    auto key = [](double x) {
        const int64_t b = std::bit_cast<int64_t>(x);
        return b ^ int64_t(uint64_t(b >> 63) >> 1);
    };
    // Bits, so -0.0 and 0.0 differ; every NaN alike, as the sign of a sum
    // of two NaNs follows the operand order the compiler picks.
    auto bits = [](std::optional<double> x) -> std::optional<uint64_t> {
        if (!x) return std::nullopt;
        return std::isnan(*x) ? ~uint64_t(0) : std::bit_cast<uint64_t>(*x);
    };
    const std::vector<Isa> isas = test_util::runnable_isas();
    std::mt19937_64 rng(11);
    // Past a few hundred values the keys' selection narrows to a bracket,
    // and the keys inside it to a second one while they are many: few
    // distinct values, distinct ones, and sorted or reversed input (a
    // sample that may miss) must all pick what the sort picks.
    for (size_t n : {1, 2, 3, 4, 5, 8, 9, 31, 64, 257, 512, 640, 1001, 4099, 20011}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<double> v(n);
            // Shapes past the random ones: a repeating run of three values,
            // and one value throughout but for a single larger one last.
            const int shape = n < 512 ? (round < 16 ? 0 : 4 + round % 2) : round % 6;
            // Shape 0 draws special values from the pool, with many duplicates. The others start
            // from multiples of 1/7, which shape 1 leaves in random order. Below 512 values only
            // shapes 0, 4 and 5 occur; from 512 on the rounds go through all six.
            for (double& x : v) x = shape == 0 ? pool[rng() % pool.size()] : double(int64_t(rng() % 100000) - 50000) / 7;
            if (shape == 2) std::sort(v.begin(), v.end());
            if (shape == 3) std::sort(v.rbegin(), v.rend());
            if (shape == 4)
                for (size_t i = 0; i < n; ++i) v[i] = double(i % 3) - 1.0;
            // Nearly all values are -0.0, so a selection that splits around a sampled value has
            // almost nothing to separate. With a single value the fill range is empty and only the
            // 2.0 remains.
            if (shape == 5) std::fill(v.begin(), v.end() - 1, -0.0), v.back() = 2.0;
            std::vector<double> sorted = v;
            std::sort(sorted.begin(), sorted.end(), [&](double a, double b) { return key(a) < key(b); });
            // For an even count the two middle values are averaged. If these are -inf and inf the
            // result is NaN, which the bits helper treats as equal to any other NaN.
            const double want_median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
            // Each call gets its own copy, so v stays in its input order for the calls that
            // follow.
            std::vector<double> m = v;
            EXPECT_EQ(bits(median_of(m)), bits(want_median)) << n;
            std::vector<int64_t> keys(n);
            for (size_t i = 0; i < n; ++i) keys[i] = total_order_key(v[i]);
            // The keys' bracket is copied out by the baseline, AVX2 and
            // AVX-512 copies alike.
            for (Isa isa : isas) {
                force_isa_cap(isa);
                std::vector<int64_t> mk = keys;
                EXPECT_EQ(bits(median_of_keys(mk)), bits(want_median)) << n << " shape " << shape << " isa " << int(isa);
            }
            force_isa_cap(Isa::Avx512);
            for (double q : {0.0, 0.1, 0.25, 0.3, 0.5, 0.75, 1.0}) {
                const double last = double(n - 1), pos = q * last;
                const uint64_t lo = uint64_t(std::floor(pos)), hi = uint64_t(std::ceil(pos));
                const double frac = pos - double(lo);
                // A position exactly on a value returns it directly; interpolating there could
                // compute inf - inf and turn an infinity into NaN. A fraction of exactly one half
                // uses the median's formula, so quantile 0.5 and the median round alike. For n = 4
                // and q = 0.25 the position is 0.75, giving lo 0, hi 1 and frac 0.75.
                const double want = lo == hi       ? sorted[lo]
                                    : frac == 0.5 ? (sorted[lo] + sorted[hi]) * 0.5
                                                  : sorted[lo] + frac * (sorted[hi] - sorted[lo]);
                std::vector<double> w = v;
                EXPECT_EQ(bits(quantile_of(w, q)), bits(want)) << n << " " << q;
                std::vector<int64_t> wk = keys;
                EXPECT_EQ(bits(quantile_of_keys(wk, q)), bits(want)) << n << " " << q << " shape " << shape;
            }
        }
    }
}

TEST(AggregateStatistics, Correlation) {
    EXPECT_EQ(lane0_float(*agg_corr(ints({1, 2, 3}), ints({2, 4, 6}))), OptF(1.0));
    // A pair counts only if both sides are valid, so the null also removes the 100.0 opposite it
    // and the rest stays perfectly linear.
    EXPECT_EQ(lane0_float(*agg_corr(ints({1, 2, 3, std::nullopt}), floats({2.0, 4.0, 6.0, 100.0}))),
              OptF(1.0));
    // A constant column has no variance, so the quotient is 0 / 0. That is NaN, whereas having no
    // valid pair at all gives null.
    EXPECT_TRUE(std::isnan(*lane0_float(*agg_corr(ints({2, 2, 2}), ints({1, 2, 3})))));
    EXPECT_EQ(agg_corr(ints({1, 2, 3}), ints({1, 2, 3, 4})).error(), KernelError::shape());
    // Strings of different lengths report the shape error, which shows that lengths are checked
    // before kinds.
    EXPECT_EQ(agg_corr(strs({"a"}), strs({"a", "b"})).error(), KernelError::shape());
    EXPECT_EQ(lane0_float(*agg_corr(ints({1, std::nullopt}), ints({std::nullopt, 2}))), std::nullopt);
    EXPECT_EQ(agg_corr(ints({1}, Kind::Date), ints({1})).error(), KernelError::type());
}

TEST(AggregateStatistics, CorrelationCursorOverEncodedBlocks) {
    // Delta, Rle and For blocks walked lane by lane agree with the decoded values.
    std::vector<int64_t> a(2048), b(2048);
    // a rises by about 3 with a small wobble, and b moves in steps of 5 with a wobble of its own,
    // so neither is a plain sequence.
    for (int i = 0; i < 2048; ++i) a[i] = 1000 + 3 * i + (i % 7), b[i] = (i / 100) * 5 - (i % 3);
    // The two columns pair different encodings lane by lane: Delta against Rle in the first block,
    // For against Plain in the second. Each side must therefore keep its own position.
    CellRef x = dir(Kind::Int, {delta_int_block(a, NO_MASK), for_int_block(b, NO_MASK)});
    CellRef y = dir(Kind::Int, {rle_int_block(std::vector<int64_t>(2048, 3), NO_MASK), plain_int_block(a, NO_MASK)});
    ASSERT_EQ(x->children()[0]->encoding, uint8_t(Encoding::Delta));
    std::vector<double> xs = *collect_f64(x), ys = *collect_f64(y);
    double n = 0, sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < xs.size(); ++i)
        n += 1, sx += xs[i], sy += ys[i], sxy += xs[i] * ys[i], sxx += xs[i] * xs[i], syy += ys[i] * ys[i];
    // The usual formula from raw sums: the covariance term divided by the root of the product of
    // the two variance terms.
    double r = (sxy - (sy * sx) / n) / std::sqrt((sxx - (sx * sx) / n) * (syy - (sy * sy) / n));
    // The kernel sums co-moments, so it agrees with the raw sums to rounding.
    EXPECT_NEAR(*lane0_float(*agg_corr(x, y)), r, 1e-12 * std::abs(r));
}

// A Delta block carrying a mask (only a stored record can) keeps its null
// lanes out of every aggregate, not only out of the sum.
TEST(AggregateDelta, MaskedDeltaBlockSkipsNullLanes) {
    std::vector<int64_t> v = {10, 11, 17, 18, 30};
    CellRef plain_delta = delta_int_block(v, NO_MASK);
    ASSERT_EQ(plain_delta->encoding, uint8_t(Encoding::Delta));
    std::vector<uint8_t> mask(256, 0);
    // 0x09 is binary 1001. The null lanes still have to be stepped through, because lane 3 is
    // reached only by adding every delta: 10 + 1 + 6 + 1 = 18.
    mask[0] = 0x09;  // lanes 0 and 3 valid
    CellRef d = cell_with_payload(Kind::Int, Encoding::Delta, 5, plain_delta->payload, plain_delta->payload_len, mask);
    ASSERT_TRUE(d->has(attrs::HAS_NULLS));
    EXPECT_EQ(lane0_int(*agg_sum(d)), OptI(28));
    EXPECT_EQ(lane0_int(*agg_count(d)), OptI(2));
    EXPECT_EQ(lane0_float(*agg_mean(d)), OptF(14.0));
    EXPECT_EQ(lane0_int(*agg_first_last(d, false)), OptI(18));
    // The largest stored lane is 30, but it is null; an extreme taken from the unmasked lanes
    // would be wrong.
    EXPECT_EQ(lane0_int(*agg_max(d)), OptI(18));
    EXPECT_EQ(*collect_f64(d), (std::vector<double>{10.0, 18.0}));
    EXPECT_EQ(lane0_float(*agg_corr(d, d)), OptF(1.0));
    CellRef col = dir(Kind::Int, {d, plain_delta});
    // The masked block adds 10 + 18 = 28 and the unmasked one 10 + 11 + 17 + 18 + 30 = 86.
    EXPECT_EQ(lane0_int(*agg_sum(col)), OptI(28 + 86));
    // The valid values in order are 10, 10, 11, 17, 18, 18, 30, and the fourth of these seven is
    // 17.
    EXPECT_EQ(lane0_float(*agg_median(col)), OptF(17.0));
}

}  // namespace

// ---- instruction-set copies of the sums and extremes ----

namespace {

// A plain block of the values with nulls where `null_every` divides the lane
// (none for 0), its zone map dropped so the extremes run their own loops.
CellRef plain_without_zones(Kind kind, const std::vector<int64_t>& ints, const std::vector<double>& floats,
                            uint64_t null_every) {
    // Only the vector that matches the kind is read and sets the lane count.
    const uint64_t n = kind == Kind::Float ? floats.size() : ints.size();
    std::vector<uint8_t> mask(MASK_BYTES, 0);
    for (uint64_t i = 0; i < n; ++i)
        if (null_every == 0 || i % null_every != 0) mask[i / 8] |= uint8_t(1u << (i % 8));
    MaskIn m = null_every ? MaskIn(mask) : NO_MASK;
    CellRef c = kind == Kind::Float ? plain_float_block(floats, m) : plain_int_block(ints, m);
    // Clears the flag in place on the block just built, before anyone else holds it. The cast is
    // needed because ~ promotes to int.
    c->attrs &= uint8_t(~attrs::HAS_ZONEMAP);
    return c;
}

}  // namespace

// Whole-column sums and extremes through every instruction-set copy the
// processor runs (baseline, AVX2, AVX-512) against a plain fold of the
// decoded lanes: every encoding fixture, then plain blocks without zone maps
// (the extremes' own loops) around the 64-bit limits, with and without nulls,
// one block and a run of blocks summed side by side.
TEST(AggIsaCopies, SumsAndExtremesEqualAPlainFoldOnEveryCopy) {
    // Keeps the column next to its expected lanes, so that one checking loop can serve fixtures,
    // single blocks and directories under every instruction set.
    struct Case {
        std::string name;
        CellRef column;
        fixtures::Expected expected;
    };
    std::vector<Case> cases;
    for (auto& c : fixtures::roundtrip_cases())
        if (c.column->kind_enum() != Kind::Bool && c.column->kind_enum() != Kind::Str)
            cases.push_back({c.name, c.column, c.expected});
    std::mt19937_64 rng(53);
    const int64_t MIN = std::numeric_limits<int64_t>::min(), MAX = std::numeric_limits<int64_t>::max();
    // sign 1 (-1) keeps the nonzero floats above (below) zero, so the least
    // (greatest) is a zero of either sign.
    for (uint64_t n : {1u, 7u, 64u, 1000u, 2048u})
        for (uint64_t null_every : {0u, 3u})
            for (int sign : {0, 1, -1}) {
                std::vector<int64_t> ints(n);
                std::vector<double> floats(n);
                for (uint64_t i = 0; i < n; ++i) {
                    const uint64_t r = rng() % 8;
                    // A quarter of the draws are the int64 limits and another eighth is MIN + 1.
                    // This makes sums wrap and catches comparisons that go wrong at the edges of
                    // the range.
                    ints[i] = r == 0 ? MIN : r == 1 ? MAX : r == 2 ? MIN + 1 : int64_t(rng());
                    floats[i] = r == 0   ? std::nan("")
                                : r == 1 ? -0.0
                                : r == 3 ? 0.0
                                         : double(int64_t(rng() % 2001) - 1000) / 8;
                    // Zeros and NaNs keep their place and only the other values are given the
                    // sign. With sign 1 the minimum is then a zero, whose own sign is checked
                    // later.
                    if (sign != 0 && floats[i] != 0.0 && !std::isnan(floats[i]))
                        floats[i] = sign * std::fabs(floats[i]);
                }
                for (Kind k : {Kind::Int, Kind::Float}) {
                    // The sign changes only the floats, so an Int case here would merely repeat
                    // the shape already tested for sign 0.
                    if (sign != 0 && k == Kind::Int) continue;
                    fixtures::Expected e;
                    e.kind = k;
                    e.ints = ints;
                    e.floats = floats;
                    // Must follow the same rule as plain_without_zones: with null_every 3, lanes
                    // 0, 3, 6 and so on are null.
                    for (uint64_t i = 0; i < n; ++i) e.validity.push_back(null_every == 0 || i % null_every != 0);
                    CellRef one = plain_without_zones(k, ints, floats, null_every);
                    const std::string name = std::string(k == Kind::Int ? "int" : "float") + " n=" +
                                             std::to_string(n) + " nulls=" + std::to_string(null_every) +
                                             " sign=" + std::to_string(sign);
                    cases.push_back({name, one, e});
                    // A group of blocks side by side, then a few more; each block
                    // holds the values turned by its own offset, so a group that
                    // reads one block for another sums wrong.
                    const int count = SUM_GROUP + 3;
                    fixtures::Expected many = e;
                    many.ints.clear(), many.floats.clear(), many.validity.clear();
                    std::vector<CellRef> blocks;
                    for (int b = 0; b < count; ++b) {
                        std::vector<int64_t> bi = ints;
                        std::vector<double> bf = floats;
                        // Values are rotated but the null pattern is not, so different values are
                        // hidden in each block. The modulo keeps the offset in range for small n;
                        // with n = 7 and b = 2 it is 10 % 7 = 3.
                        std::rotate(bi.begin(), bi.begin() + (5 * b) % n, bi.end());
                        std::rotate(bf.begin(), bf.begin() + (5 * b) % n, bf.end());
                        blocks.push_back(plain_without_zones(k, bi, bf, null_every));
                        many.ints.insert(many.ints.end(), bi.begin(), bi.end());
                        many.floats.insert(many.floats.end(), bf.begin(), bf.end());
                        many.validity.insert(many.validity.end(), e.validity.begin(), e.validity.end());
                    }
                    cases.push_back({name + " x" + std::to_string(count),
                                     directory_cell(k, std::move(blocks), count * n, null_every != 0), many});
                }
            }

    // The extremes on one lane each among small values, at every place of a
    // loop step and of the lanes asked for ahead (a fold that passes over
    // some lanes misses them), in a block and in one block of a run.
    for (uint64_t n : {64u, 1000u, 2048u})
        for (uint64_t at : {0u, 1u, 3u, 4u, 7u, 8u, 11u, 127u, 128u, 133u, 999u, 2047u}) {
            if (at >= n) continue;
            // Every n here is even while 6 * at + 5 is odd, so this lane can never be the same as
            // at.
            const uint64_t other = (at * 7 + 5) % n;
            for (uint64_t null_every : {0u, 3u})
                for (Kind k : {Kind::Int, Kind::Float}) {
                    const int blocks_in = 5;
                    fixtures::Expected e;
                    e.kind = k;
                    std::vector<CellRef> blocks;
                    for (int b = 0; b < blocks_in; ++b) {
                        std::vector<int64_t> ints(n);
                        std::vector<double> floats(n);
                        for (uint64_t i = 0; i < n; ++i) {
                            ints[i] = int64_t(rng() % 1000);
                            floats[i] = double(1 + rng() % 1000) / 4;
                        }
                        // The least in the first block or the last, the greatest in the other.
                        const bool low = b == (at % 2 ? 0 : blocks_in - 1), high = b == (at % 2 ? blocks_in - 1 : 0);
                        // For at = 4 and n = 64 the least goes to lane 4 of the last block and the
                        // greatest to lane 33 of the first. With null_every 3 a planted lane may
                        // be null, as lane 33 is, and then it must be ignored.
                        if (low) ints[at] = MIN, floats[at] = -1e300;
                        if (high) ints[other] = MAX, floats[other] = 1e300;
                        blocks.push_back(plain_without_zones(k, ints, floats, null_every));
                        e.ints.insert(e.ints.end(), ints.begin(), ints.end());
                        e.floats.insert(e.floats.end(), floats.begin(), floats.end());
                        for (uint64_t i = 0; i < n; ++i) e.validity.push_back(null_every == 0 || i % null_every != 0);
                        // At this point e covers only the first block, so its copy describes
                        // blocks[0] alone. That block holds just one of the two planted extremes.
                        if (b == 0) {
                            fixtures::Expected first = e;
                            cases.push_back({"one extreme n=" + std::to_string(n) + " at=" + std::to_string(at) +
                                                 " nulls=" + std::to_string(null_every) + " kind=" + std::to_string(int(k)),
                                             blocks[0], first});
                        }
                    }
                    cases.push_back({"one extreme of a run n=" + std::to_string(n) + " at=" + std::to_string(at) +
                                         " nulls=" + std::to_string(null_every) + " kind=" + std::to_string(int(k)),
                                     directory_cell(k, std::move(blocks), blocks_in * n, null_every != 0), e});
                }
        }

    size_t checked = 0;
    for (Isa isa : runnable_isas()) {
        force_isa_cap(isa);
        for (const Case& c : cases) {
            const std::string what = c.name + " isa " + std::to_string(int(isa));
            const fixtures::Expected& e = c.expected;
            if (c.column->kind_enum() == Kind::Float) {
                bool seen = false;
                // Infinities are neutral starting values for the fold. The separate seen flag is
                // needed because a valid lane may itself be infinite.
                double lo = INFINITY, hi = -INFINITY, sum = 0.0;
                for (size_t i = 0; i < e.size(); ++i) {
                    if (!e.validity[i]) continue;
                    // The sum is taken before the NaN test, because NaN must reach the sum but
                    // stay out of the extremes.
                    sum += e.floats[i];
                    if (std::isnan(e.floats[i])) continue;
                    seen = true;
                    lo = std::min(lo, e.floats[i]);
                    hi = std::max(hi, e.floats[i]);
                }
                FloatMinMax got = float_min_max(c.column.get());
                ASSERT_EQ(got.has_value, seen) << what;
                if (seen) {
                    // A zero keeps the sign of the first zero lane, as the fold does.
                    EXPECT_EQ(got.min, lo) << what;
                    // -0.0 == 0.0 holds, so the comparison above cannot notice a wrong zero; the
                    // sign bit can.
                    EXPECT_EQ(std::signbit(got.min), std::signbit(lo)) << what;
                    EXPECT_EQ(got.max, hi) << what;
                    EXPECT_EQ(std::signbit(got.max), std::signbit(hi)) << what;
                }
                // Each leaf's lane-order sum, the leaf sums added in order.
                auto s = float_column_sum(c.column.get());
                ASSERT_TRUE(s.has_value()) << what;
                // The flat sum is replaced by a sum of block totals, since float addition depends
                // on grouping. A column that is a single block keeps the flat one.
                if (c.column->enc() == Encoding::Directory) {
                    sum = 0.0;
                    size_t at = 0;
                    for (const Cell* b : c.column->children()) {
                        double part = 0.0;
                        for (size_t i = at; i < at + b->lanes; ++i)
                            if (e.validity[i]) part += e.floats[i];
                        sum += part;
                        at += b->lanes;
                    }
                }
                // NaN is unequal to itself, so it needs a check of its own.
                if (std::isnan(sum)) EXPECT_TRUE(std::isnan(*s)) << what;
                else EXPECT_EQ(*s, sum) << what;
            } else {
                bool seen = false;
                int64_t lo = MAX, hi = MIN;
                uint64_t sum = 0;
                for (size_t i = 0; i < e.size(); ++i) {
                    if (!e.validity[i]) continue;
                    seen = true;
                    sum += uint64_t(e.ints[i]);
                    lo = std::min(lo, e.ints[i]);
                    hi = std::max(hi, e.ints[i]);
                }
                IntMinMax got = int_min_max(c.column.get());
                ASSERT_EQ(got.has_value, seen) << what;
                if (seen) {
                    EXPECT_EQ(got.min, lo) << what;
                    EXPECT_EQ(got.max, hi) << what;
                }
                // Temporal columns have had their extremes checked by now. Leaving here also skips
                // the counter, so checked counts only cases whose sum was verified too.
                if (c.column->kind_enum() != Kind::Int) continue;  // sums are of Int and Float only
                auto s = int_column_sum(c.column.get());
                ASSERT_TRUE(s.has_value()) << what;
                EXPECT_EQ(uint64_t(*s), sum) << what;
            }
            ++checked;
        }
    }
    // Raises the cap again for the tests that run after this one.
    force_isa_cap(Isa::Avx512);
    // Guards against passing without testing anything, for example if no instruction set or no
    // case were listed.
    EXPECT_GT(checked, 100u);
}
