// Block encoders and the encoding chooser, checked by their payload bytes,
// header words and flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "encode/encode.h"
#include "mask.h"
#include "runtime/host.h"
#include "test_util.h"

using namespace dravik;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();

Bytes payload(const CellRef& c) { return Bytes(c->payload, c->payload + c->payload_len); }

// Appends the low n bytes of v, least significant first, so 13 with n = 4 gives 0D 00 00 00.
// Expected payloads are spelled out this way whatever the byte order of the host.
void put_le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
Bytes le64(std::initializer_list<int64_t> vs) {
    Bytes b;
    for (int64_t v : vs) put_le(b, uint64_t(v), 8);
    return b;
}
// Takes `a` by value and returns it extended, so calls can be nested to join header, codes and
// mask.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 256-byte mask with the given lanes null out of `lanes`.
BlockMask mask_with_nulls(uint64_t lanes, std::initializer_list<uint64_t> nulls) {
    // Begins with all bits clear and sets just the lanes of the block, so bits past the last lane
    // stay 0. Tests compare the full 256 bytes with the stored mask, tail included.
    BlockMask m{};
    for (uint64_t i = 0; i < lanes; ++i) mask_set(m.data(), i);
    for (uint64_t i : nulls) mask_clear(m.data(), i);
    return m;
}
MaskIn as_mask(const BlockMask& m) { return MaskIn(m.data(), m.size()); }
Bytes mask_bytes(const BlockMask& m) { return Bytes(m.begin(), m.end()); }

const uint8_t ZONE = attrs::HAS_ZONEMAP;
const uint8_t SORTED = attrs::SORTED;
const uint8_t NULLS = attrs::HAS_NULLS;

}  // namespace

// ---- chooser -------------------------------------------------------------------

struct ChooserCase {
    const char* name;
    std::vector<int64_t> values;
    Encoding want;
    // Counts the block's own payload. The dictionary of a Dict block is a separate child cell and
    // is left out, which is why two lanes of Dict come to 2 bytes.
    int64_t payload_len;
};

std::vector<ChooserCase> chooser_cases() {
    // A fixed seed gives the same values on each run.
    std::mt19937_64 rng(42);
    std::vector<ChooserCase> cs;
    cs.push_back({"equal", std::vector<int64_t>(2048, -7), Encoding::Constant, 0});
    std::vector<int64_t> seq(2048);
    for (int i = 0; i < 2048; ++i) seq[i] = i;
    // Start and step are kept in the cell's header, so a run of 2048 lanes needs no payload.
    cs.push_back({"sequence", seq, Encoding::Sequence, 0});
    // Every value 0..255 eight times, shuffled: For needs 16 + 2048, Dict 2048.
    std::vector<int64_t> d256(2048);
    for (int i = 0; i < 2048; ++i) d256[i] = i % 256;
    std::shuffle(d256.begin(), d256.end(), rng);
    cs.push_back({"dict_0_255", d256, Encoding::Dict, 2048});
    std::vector<int64_t> f16(2048);
    for (auto& v : f16) v = int64_t(rng() % 16);
    // Values 0 to 15 take 4 bits: 2048 * 4 / 8 = 1024 bytes behind the 16-byte header. One-byte
    // dictionary codes alone would take 2048.
    cs.push_back({"for_0_15", f16, Encoding::For, 16 + 1024});
    // Growing differences: more than 256 distinct values, 12-bit deltas.
    std::vector<int64_t> sq(2048);
    for (int i = 0; i < 2048; ++i) sq[i] = int64_t(i) * i;
    // The differences run from 1 to 4093, and after subtracting the least they reach 4092, which
    // fits 12 bits. The 2047 of them round up to 3071 bytes, behind a 24-byte header of first
    // value, least difference and width.
    cs.push_back({"delta_squares", sq, Encoding::Delta, 24 + (2047 * 12 + 7) / 8});
    std::vector<int64_t> runs(2048);
    const int64_t rv[4] = {0, 1'000'000'000'000'000, -1'000'000'000'000'000, 5};
    for (int i = 0; i < 2048; ++i) runs[i] = rv[i / 512];
    // The run count takes 8 bytes and each of the four runs takes 16, a value and a length: 72
    // bytes in all.
    cs.push_back({"rle_four_runs", runs, Encoding::Rle, 8 + 4 * 16});
    // The span from least to greatest is 2^64 - 1, too wide for For, so two one-byte dictionary
    // codes are used.
    cs.push_back({"extremes_never_for", {I64_MIN, I64_MAX}, Encoding::Dict, 2});
    // The third value is what I64_MAX + 1 wraps to. A step test done in wrapping arithmetic would
    // see a steady step of 1.
    cs.push_back({"wrapped_run_never_sequence", {I64_MAX - 1, I64_MAX, I64_MIN}, Encoding::Dict, 3});
    return cs;
}

class Chooser : public ::testing::TestWithParam<ChooserCase> {};

TEST_P(Chooser, PicksSmallestEncoding) {
    const ChooserCase& tc = GetParam();
    CellRef c = encode_block(tc.values, NO_MASK);
    EXPECT_EQ(c->enc(), tc.want) << encoding_name(c->enc());
    EXPECT_EQ(c->kind_enum(), Kind::Int);
    EXPECT_EQ(c->lanes, tc.values.size());
    EXPECT_EQ(int64_t(c->payload_len), tc.payload_len);
    // The zone map always covers the true extremes.
    auto [mn, mx] = std::minmax_element(tc.values.begin(), tc.values.end());
    ASSERT_TRUE(c->has(ZONE));
    EXPECT_EQ(int64_t(c->min), *mn);
    EXPECT_EQ(int64_t(c->max), *mx);
    EXPECT_EQ(c->has(SORTED), std::is_sorted(tc.values.begin(), tc.values.end()));
}

INSTANTIATE_TEST_SUITE_P(Encode, Chooser, ::testing::ValuesIn(chooser_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeInt, ChooserCountsTheMask) {
    std::mt19937_64 rng(5);
    std::vector<int64_t> v(2048);
    for (auto& x : v) x = int64_t(rng() % 16);
    BlockMask m = mask_with_nulls(2048, {0, 1000});
    v[0] = -5'000'000;  // under a null: must not widen the frame
    CellRef c = encode_block(v, as_mask(m));
    EXPECT_EQ(c->enc(), Encoding::For);
    // Header 16, four-bit codes 1024, mask 256. If the -5'000'000 under the null counted, the span
    // would need 23 bits a lane instead of 4.
    EXPECT_EQ(c->payload_len, 16u + 1024 + 256);
    EXPECT_EQ(c->attrs & NULLS, NULLS);
    EXPECT_EQ(read_bits(c->payload + 16, 1024, 4, 15, 0), 0u);  // null lane code
    EXPECT_EQ(Bytes(c->payload + 16 + 1024, c->payload + c->payload_len), mask_bytes(m));
}

TEST(EncodeInt, RleThresholdIsStrict) {
    auto with_runs = [](int runs) {
        std::vector<int64_t> v(2048);
        // Lane i gets i * runs / 2048 rounded down, which climbs from 0 to runs - 1. Up to 2048
        // runs no step is skipped, so the block has exactly `runs` runs.
        for (int i = 0; i < 2048; ++i) v[i] = int64_t(i * runs / 2048);
        return v;
    };
    CellRef ok = rle_int_block(with_runs(511), NO_MASK);
    ASSERT_TRUE(ok);
    EXPECT_EQ(rle_run_count(ok.get()), 511u);
    EXPECT_EQ(ok->payload_len, 8u + 511 * 16);
    // 512 runs are a quarter of the 2048 lanes, and that count is already refused; 511 is the
    // largest accepted here.
    EXPECT_FALSE(rle_int_block(with_runs(512), NO_MASK));
}

TEST(EncodeInt, ExtremesNeverForOrDelta) {
    // In 64-bit arithmetic I64_MAX - I64_MIN wraps to -1. The encoders have to notice the
    // overflow, since a frame or step built on -1 would describe other values.
    std::vector<int64_t> v{I64_MIN, I64_MAX};
    EXPECT_FALSE(for_int_block(v, NO_MASK));
    EXPECT_FALSE(delta_int_block(v, NO_MASK));
    EXPECT_FALSE(try_sequence_int_block(v, NO_MASK));
}

TEST(EncodeInt, WrappedRunIsNotASequence) {
    std::vector<int64_t> v{I64_MAX - 1, I64_MAX, I64_MIN};
    EXPECT_FALSE(try_sequence_int_block(v, NO_MASK));
    // A run whose end stays in range is one, even with a large negative step.
    std::vector<int64_t> ok{I64_MAX, 0, -I64_MAX};
    CellRef c = try_sequence_int_block(ok, NO_MASK);
    ASSERT_TRUE(c);
    EXPECT_EQ(int64_t(c->step), -I64_MAX);
    EXPECT_EQ(int64_t(c->min), -I64_MAX);
    EXPECT_EQ(int64_t(c->max), I64_MAX);
    EXPECT_EQ(c->attrs, ZONE);
    // Here the caller asks for the run outright, so a run that would leave the 64-bit range stops
    // instead of returning an empty result.
    EXPECT_THROW(int_sequence_vector(I64_MAX - 1, 1, 3), InternalStop);
}

// ---- integer layouts -------------------------------------------------------------

TEST(EncodeInt, ForPayloadBytes) {
    std::vector<int64_t> v{5, 7, 6};
    CellRef c = for_int_block(v, NO_MASK);
    ASSERT_TRUE(c);
    // base 5, width 2, codes 0, 2, 1 -> 0b01'10'00
    Bytes want = cat(le64({5}), {2, 0, 0, 0, 0, 0, 0, 0, 0x18});
    EXPECT_EQ(payload(c), want);
    EXPECT_EQ(c->attrs, ZONE);
    EXPECT_EQ(c->min, 5u);
    EXPECT_EQ(c->max, 7u);

    // Equal values: width 0, header only; nulls: code 0 under the null, mask behind.
    BlockMask m = mask_with_nulls(4, {1});
    std::vector<int64_t> eq{9, 12345, 9, 9};
    CellRef e = for_int_block(eq, as_mask(m));
    ASSERT_TRUE(e);
    // The 12345 under the null affects neither base nor width. All codes are 0 at width 0, so no
    // code bytes lie between the 16-byte header and the mask.
    EXPECT_EQ(payload(e), cat(cat(le64({9}), Bytes(8, 0)), mask_bytes(m)));
    // The sorted flag looks at valid lanes: 9, 9, 9 is in order, whatever lies under the null.
    EXPECT_EQ(e->attrs, ZONE | SORTED | NULLS);
}

TEST(EncodeInt, DeltaPayloadBytes) {
    std::vector<int64_t> v{10, 13, 15, 20};
    CellRef c = delta_int_block(v, NO_MASK);
    ASSERT_TRUE(c);
    // deltas 3, 2, 5 -> dmin 2, codes 1, 0, 3 at width 2 -> 0b11'00'01
    EXPECT_EQ(payload(c), cat(le64({10, 2}), {2, 0, 0, 0, 0, 0, 0, 0, 0x31}));
    EXPECT_EQ(c->attrs, ZONE | SORTED);
    std::vector<int64_t> two{4, 1};
    CellRef t = delta_int_block(two, NO_MASK);
    ASSERT_TRUE(t);
    // A single difference is its own minimum, so its code is 0 at width 0 and the 24-byte header
    // is the whole payload.
    EXPECT_EQ(payload(t), cat(le64({4, -3}), Bytes(8, 0)));
    EXPECT_EQ(t->attrs, ZONE);
    BlockMask m = mask_with_nulls(2, {0});
    // A null lane makes the delta encoder decline, though the same values without the mask are
    // accepted above.
    EXPECT_FALSE(delta_int_block(two, as_mask(m)));
}

TEST(EncodeInt, RleNullsLieInsideRuns) {
    // Lane 0 null opens a run of 0; lane 8 null lengthens the run of 7s.
    std::vector<int64_t> v(16, 9);
    for (int i = 1; i < 8; ++i) v[i] = 7;
    v[0] = 55;
    v[8] = 123;
    BlockMask m = mask_with_nulls(16, {0, 8});
    CellRef c = rle_int_block(v, as_mask(m));
    ASSERT_TRUE(c);
    // Three runs as pairs of value and length: 0 for 1 lane, 7 for 8 lanes, 9 for 7 lanes. The
    // lengths must add up to the 16 lanes, nulls included.
    Bytes want = cat(cat(Bytes{3, 0, 0, 0, 0, 0, 0, 0}, le64({0, 1, 7, 8, 9, 7})), mask_bytes(m));
    EXPECT_EQ(payload(c), want);
    EXPECT_EQ(c->attrs, ZONE | SORTED | NULLS);
    // The 0 of the opening null run is filler and stays out of the bounds, which start at the
    // least valid value.
    EXPECT_EQ(c->min, 7u);
    EXPECT_EQ(c->max, 9u);
}

TEST(EncodeInt, DictPayloadAndDictionary) {
    std::vector<int64_t> v{3, 9, 3, 77, 9};
    BlockMask m = mask_with_nulls(5, {3});
    CellRef c = dict_int_block(v, as_mask(m));
    ASSERT_TRUE(c);
    // Entries are numbered as they first appear, 3 as 0 and 9 as 1. The null lane takes code 0,
    // and the 77 under it never enters the dictionary, as the two lanes of the child show.
    EXPECT_EQ(payload(c), cat(Bytes{0, 1, 0, 0, 1}, mask_bytes(m)));
    EXPECT_EQ(c->attrs, ZONE | NULLS);
    EXPECT_EQ(c->min, 3u);
    EXPECT_EQ(c->max, 9u);
    const Cell* d = c->child_cell();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->enc(), Encoding::Plain);
    EXPECT_EQ(d->lanes, 2u);
    EXPECT_EQ(Bytes(d->payload, d->payload + d->payload_len), le64({3, 9}));
    EXPECT_EQ(d->attrs, ZONE | SORTED);

    std::vector<int64_t> many(300);
    for (int i = 0; i < 300; ++i) many[i] = i;
    // 300 distinct values do not fit one-byte codes, which can name 256 entries.
    EXPECT_FALSE(dict_int_block(many, NO_MASK));
}

TEST(EncodeInt, PlainNullFillerAndZoneMap) {
    std::vector<int64_t> v{40, -1000, 30, 50};
    BlockMask m = mask_with_nulls(4, {1});
    CellRef c = plain_int_block(v, as_mask(m));
    // The null lane is written as 30, the least valid value, so the -1000 under it leaves no trace
    // and the stored words stay within the zone map.
    EXPECT_EQ(payload(c), cat(le64({40, 30, 30, 50}), mask_bytes(m)));
    EXPECT_EQ(c->attrs, ZONE | NULLS);
    EXPECT_EQ(int64_t(c->min), 30);
    EXPECT_EQ(int64_t(c->max), 50);
    // An all-valid mask is dropped.
    BlockMask full = mask_with_nulls(4, {});
    CellRef p = plain_int_block(v, as_mask(full));
    // Without the mask the -1000 is an ordinary value again and is stored as it came. The payload
    // is just the four words.
    EXPECT_EQ(payload(p), le64({40, -1000, 30, 50}));
    EXPECT_FALSE(p->has(NULLS));
}

// The zone map of a block without nulls (bounds and the sorted flag) against
// a plain scan, over lengths around the vector step, the 64-bit extremes and
// a first descent at every position of the first steps and at the last lane.
// Every instruction-set copy of the unmasked bounds and order pass, in
// signed order (Int blocks) and in unsigned order (symbols, the same words).
TEST(EncodeInt, ZoneMapMatchesAPlainScan) {
    std::mt19937_64 rng(7);
    // The element type decides the comparison, so this one scan serves the signed values and the
    // unsigned words alike.
    auto scan = [](const auto& v) {
        auto mn = v[0], mx = v[0];
        bool sorted = true;
        for (size_t i = 1; i < v.size(); ++i) {
            mn = std::min(mn, v[i]);
            mx = std::max(mx, v[i]);
            sorted = sorted && v[i] >= v[i - 1];
        }
        return std::tuple{mn, mx, sorted};
    };
    auto check = [&](const std::vector<int64_t>& v, const std::string& what) {
        for (Isa isa : test_util::runnable_isas()) {
            // Caps the instruction set for the calls that follow, so that each copy of the pass
            // this machine can run gets the same input.
            force_isa_cap(isa);
            const std::string at = what + " isa " + std::to_string(int(isa));
            const auto [mn, mx, sorted] = scan(v);
            CellRef c = plain_int_block(v, NO_MASK);
            ASSERT_TRUE(c->has(ZONE)) << at;
            EXPECT_EQ(int64_t(c->min), mn) << at;
            EXPECT_EQ(int64_t(c->max), mx) << at;
            EXPECT_EQ(c->has(SORTED), sorted) << at;
            // The conversion keeps the bits, so negative numbers become the largest words. The
            // ascending input then drops from the word for -1 to 0 at lane 15, and the two orders
            // disagree on the sorted flag.
            const std::vector<uint64_t> words(v.begin(), v.end());
            const auto [umn, umx, usorted] = scan(words);
            CellRef s = cell_new_ref(Kind::Str, Encoding::Sym8, v.size());
            // The bounds come from the words passed in; the cell's payload has not been filled.
            fill_zonemap_u64(s.mut(), words.data(), words.size(), NO_MASK);
            ASSERT_TRUE(s->has(ZONE)) << at << " unsigned";
            EXPECT_EQ(s->min, umn) << at << " unsigned";
            EXPECT_EQ(s->max, umx) << at << " unsigned";
            EXPECT_EQ(s->has(SORTED), usorted) << at << " unsigned";
        }
        // The cap outlives this call, so it is raised again for whatever runs next.
        force_isa_cap(Isa::Avx512);
    };
    for (uint64_t n : {1, 2, 7, 8, 9, 15, 16, 17, 24, 25, 31, 32, 33, 48, 100, 2047, 2048}) {
        std::vector<int64_t> up(n), wide(n);
        // Each value is held for three lanes, so equal neighbours occur and must still count as
        // sorted.
        for (uint64_t i = 0; i < n; ++i) up[i] = int64_t(i / 3) - 5;
        for (auto& x : wide) x = int64_t(rng());
        check(up, "ascending n=" + std::to_string(n));
        check(wide, "random n=" + std::to_string(n));
        if (n > 1) {
            wide[rng() % n] = I64_MIN;
            wide[rng() % n] = I64_MAX;
            check(wide, "extremes n=" + std::to_string(n));
        }
        for (uint64_t at = 1; at < n && at < 40; ++at) {
            std::vector<int64_t> d = up;
            // Puts one lane just below its neighbour. A pass that compares whole vectors must also
            // compare across their borders to see it at each position.
            d[at] = d[at - 1] - 1;
            check(d, "descent at " + std::to_string(at) + " n=" + std::to_string(n));
        }
        if (n > 1) {
            std::vector<int64_t> last = up;
            // The least value sits in the last lane, where a pass that drops the tail after the
            // last full vector would miss both the minimum and the descent.
            last[n - 1] = I64_MIN;
            check(last, "last lane the least n=" + std::to_string(n));
        }
    }
}

TEST(EncodeInt, ConstantsWithNulls) {
    std::vector<int64_t> v(2048, 0);
    v[700] = 42;
    v[5] = 999;  // under a null: ignored
    BlockMask one{};
    mask_set(one.data(), 700);
    CellRef c = try_constant_int_block(v, as_mask(one));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->enc(), Encoding::Constant);
    // The value is in the child field, so the payload is the mask alone. One valid lane among 2047
    // nulls is enough to fix the constant.
    EXPECT_EQ(payload(c), mask_bytes(one));
    EXPECT_EQ(c->child, 42u);
    EXPECT_EQ(c->attrs, ZONE | SORTED | NULLS);
    EXPECT_EQ(c->min, 42u);

    BlockMask none{};
    CellRef n = try_constant_int_block(v, as_mask(none));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->child, 0u);
    // With no valid lane there are no bounds to state, so the zone map and sorted flags are absent
    // and the child is 0.
    EXPECT_EQ(n->attrs, NULLS);
    EXPECT_EQ(payload(n), Bytes(256, 0));
    // A frame needs at least one valid value for its base, so the For encoder declines a block of
    // nulls.
    EXPECT_FALSE(for_int_block(v, as_mask(none)));

    CellRef nb = null_block(Kind::Str, 10);
    EXPECT_EQ(nb->enc(), Encoding::Constant);
    EXPECT_EQ(nb->attrs, NULLS);
    EXPECT_EQ(payload(nb), Bytes(256, 0));
    // A block holds 1 to 2048 lanes; both sides of that range stop.
    EXPECT_THROW(null_block(Kind::Int, 0), InternalStop);
    EXPECT_THROW(null_block(Kind::Int, 2049), InternalStop);
}

TEST(EncodeInt, ShortMaskStops) {
    std::vector<int64_t> v{1, 2};
    // Eight bytes would cover the two lanes, yet a mask has to have the full block size whatever
    // the lane count.
    uint8_t short_mask[8] = {1};
    try {
        plain_int_block(v, MaskIn(short_mask, 8));
        FAIL();
    } catch (const InternalStop& s) {
        EXPECT_NE(std::string(s.what()).find("MASK_BYTES"), std::string::npos) << s.what();
    }
    std::vector<int64_t> big(2049, 1);
    EXPECT_THROW(plain_int_block(big, NO_MASK), InternalStop);
}

TEST(EncodeInt, CellsFromU32AndRetag) {
    std::vector<uint32_t> codes{7, 7, 7};
    CellRef f = for_cell_from_u32(Kind::Date, 100, codes);
    EXPECT_EQ(f->kind_enum(), Kind::Date);
    // The base given is 100 but the codes are all 7, so the frame is tightened to base 107 and
    // width 0.
    EXPECT_EQ(payload(f), cat(le64({107}), Bytes(8, 0)));
    EXPECT_EQ(f->attrs, ZONE | SORTED);

    std::vector<uint32_t> deltas{1, 0, 3};  // lanes 5, 5, 4, 6 with delta_base -1
    CellRef d = delta_cell_from_u32(Kind::Int, 5, -1, deltas);
    EXPECT_EQ(d->lanes, 4u);
    // The first value is not among the deltas, so three deltas give four lanes. Each step is -1
    // plus its delta: 0, -1, 2. The codes 1, 0, 3 at width 2 pack to 0x31.
    EXPECT_EQ(payload(d), cat(le64({5, -1}), {2, 0, 0, 0, 0, 0, 0, 0, 0x31}));
    EXPECT_EQ(int64_t(d->min), 4);
    EXPECT_EQ(int64_t(d->max), 6);
    EXPECT_EQ(d->attrs, ZONE);

    std::vector<int64_t> v{1, 2, 1};
    CellRef dict = set_cell_kind(dict_int_block(v, NO_MASK), Kind::Timestamp);
    EXPECT_EQ(dict->kind_enum(), Kind::Timestamp);
    // The dictionary holds the values, so its kind must change with the block's.
    EXPECT_EQ(dict->child_cell()->kind_enum(), Kind::Timestamp);
    // The copy gives the cell a second holder. Changing the kind in place would change it for that
    // holder too, so the call stops.
    CellRef shared = dict;
    EXPECT_THROW(set_cell_kind(shared, Kind::Int), InternalStop);
}

TEST(EncodeInt, WholeColumnVectors) {
    CellRef k = int_constant_vector(-3, 100000);
    // A whole-column constant is a single cell, not bound by the 2048 lanes of a block.
    EXPECT_EQ(k->lanes, 100000u);
    EXPECT_EQ(k->payload_len, 0u);
    EXPECT_EQ(int64_t(k->child), -3);
    EXPECT_EQ(k->attrs, ZONE | SORTED);
    CellRef s = int_sequence_vector(10, -2, 6);
    // Five steps of -2 lead from 10 to 0, so the minimum comes from the last lane of a falling
    // run.
    EXPECT_EQ(int64_t(s->min), 0);
    EXPECT_EQ(int64_t(s->max), 10);
    EXPECT_EQ(s->attrs, ZONE);
    EXPECT_THROW(int_constant_vector(1, 0), InternalStop);
}

// ---- strings -----------------------------------------------------------------

TEST(EncodeStr, PackSym8) {
    EXPECT_EQ(pack_sym8(""), std::optional<uint64_t>(0));
    // The first character goes in the top byte and the rest is zero padding. This makes unsigned
    // order on symbols the byte order of the strings, as the comparisons below show.
    EXPECT_EQ(pack_sym8("ab"), std::optional<uint64_t>(0x6162000000000000ull));
    EXPECT_EQ(pack_sym8("abcdefgh"), std::optional<uint64_t>(0x6162636465666768ull));
    EXPECT_FALSE(pack_sym8("abcdefghi"));
    // A zero byte would look like padding and give "a" and "a\0" the same symbol, so such strings
    // have none.
    EXPECT_FALSE(pack_sym8(std::string_view("a\0", 2)));
    EXPECT_LT(*pack_sym8("a"), *pack_sym8("ab"));
    EXPECT_LT(*pack_sym8("ab"), *pack_sym8("b"));
    char out[8];
    // The length is not stored; it follows from where the zero padding begins.
    EXPECT_EQ(unpack_sym8(*pack_sym8("xyz"), out), 3u);
    EXPECT_EQ(std::string(out, 3), "xyz");
    EXPECT_EQ(sym8_len(0), 0u);
}

TEST(EncodeStr, Sym8PayloadBytes) {
    std::vector<std::string_view> s{"ab", "zz", "a"};
    BlockMask m = mask_with_nulls(3, {1});
    CellRef c = try_sym8_block(s, as_mask(m));
    ASSERT_TRUE(c);
    // "ab" in memory last byte first; the null lane holds the smallest valid symbol ("a").
    Bytes want{0, 0, 0, 0, 0, 0, 0x62, 0x61, 0, 0, 0, 0, 0, 0, 0, 0x61, 0, 0, 0, 0, 0, 0, 0, 0x61};
    EXPECT_EQ(payload(c), cat(want, mask_bytes(m)));
    EXPECT_EQ(c->min, 0x6100000000000000ull);
    // The "zz" under the null does not raise the maximum. Valid lanes "ab" then "a" fall, so the
    // sorted flag is clear.
    EXPECT_EQ(c->max, 0x6162000000000000ull);
    EXPECT_EQ(c->attrs, ZONE | NULLS);
    EXPECT_EQ(sym8_value_at(c.get(), 0), 0x6162000000000000ull);

    std::vector<std::string_view> long_one{"ab", "nine bytes"};
    // One string too long for a symbol makes the encoder decline the whole block.
    EXPECT_FALSE(try_sym8_block(long_one, NO_MASK));
}

TEST(EncodeStr, Sym8ForPayloadBytes) {
    std::vector<uint64_t> syms{*pack_sym8("a"), *pack_sym8("b")};
    CellRef c = sym8for_block(syms, NO_MASK);
    ASSERT_TRUE(c);
    // base "a", width 57: lane 1's code 2^56 sets stream bit 57 + 56 = 113.
    Bytes want = cat(Bytes{0, 0, 0, 0, 0, 0, 0, 0x61, 57, 0, 0, 0, 0, 0, 0, 0}, Bytes(14, 0));
    // Bit 113 is bit 1 of byte 14, so 14 zero bytes come before the 0x02. Two codes of 57 bits
    // fill 114 bits, 15 bytes.
    want.push_back(0x02);
    EXPECT_EQ(payload(c), want);
    EXPECT_EQ(c->attrs, ZONE | SORTED);
    EXPECT_EQ(sym8_value_at(c.get(), 1), *pack_sym8("b"));

    BlockMask m = mask_with_nulls(2, {1});
    CellRef one = sym8for_block(syms, as_mask(m));
    ASSERT_TRUE(one);
    // With "b" null just one symbol remains, so the width falls to 0 and the mask follows the
    // header directly.
    EXPECT_EQ(payload(one), cat(Bytes{0, 0, 0, 0, 0, 0, 0, 0x61, 0, 0, 0, 0, 0, 0, 0, 0}, mask_bytes(m)));

    // This span of 2^63 would need 64-bit codes and is refused, while the 57-bit span above is
    // accepted.
    std::vector<uint64_t> wide{0, 0x8000000000000000ull};
    EXPECT_FALSE(sym8for_block(wide, NO_MASK));
}

TEST(EncodeStr, ViewsInlineAndHeap) {
    std::vector<std::string_view> s{"abcdefghijkl", "ABCDEFGHIJKLM", "", "xyz"};
    BlockMask m = mask_with_nulls(4, {2});
    CellRef c = views_block(s, as_mask(m));
    Bytes want;
    // A view is 16 bytes: a 4-byte length, then up to 12 bytes of text in place. Twelve characters
    // just fit.
    put_le(want, 12, 4);
    for (char ch : std::string("abcdefghijkl")) want.push_back(uint8_t(ch));
    put_le(want, 13, 4);
    for (char ch : std::string("ABCD")) want.push_back(uint8_t(ch));
    // A 13-byte string does not fit, so the view keeps its first four bytes and an 8-byte offset,
    // here 0, into the heap that follows the views.
    put_le(want, 0, 8);
    want.resize(want.size() + 16, 0);  // null lane
    put_le(want, 3, 4);
    for (char ch : std::string("xyz")) want.push_back(uint8_t(ch));
    want.resize(want.size() + 9, 0);
    for (char ch : std::string("ABCDEFGHIJKLM")) want.push_back(uint8_t(ch));
    EXPECT_EQ(payload(c), cat(want, mask_bytes(m)));
    // The child field holds the heap's length in bytes, which is just the one long string.
    EXPECT_EQ(c->child, 13u);
    EXPECT_EQ(c->attrs, NULLS);
    EXPECT_EQ(view_str(c.get(), 1), "ABCDEFGHIJKLM");
}

// Every length from empty to past two heap copies, each string in storage of
// exactly its size, with and without a null lane: the payload matches the
// layout built byte by byte.
TEST(EncodeStr, ViewsEveryLength) {
    std::vector<std::unique_ptr<char[]>> store;
    std::vector<std::string_view> s;
    for (uint64_t len = 0; len <= 40; ++len) {
        store.push_back(std::make_unique<char[]>(len ? len : 1));
        for (uint64_t i = 0; i < len; ++i) store.back()[i] = char('a' + (len * 7 + i) % 26);
        s.emplace_back(store.back().get(), len);
    }
    for (bool masked : {false, true}) {
        // A lane's index is its string's length, so lane 5 nulls an inline string and lane 13 one
        // from the heap. Without lane 13, the 14-byte string starts the heap at offset 0 instead
        // of 13.
        BlockMask m = mask_with_nulls(s.size(), {5, 13});
        auto valid = [&](uint64_t i) { return !masked || (i != 5 && i != 13); };
        Bytes views, heap;
        for (uint64_t i = 0; i < s.size(); ++i) {
            const size_t at = views.size();
            views.resize(at + 16, 0);
            // A null lane keeps its 16 zero bytes and adds nothing to the heap.
            if (!valid(i)) continue;
            store_le<uint32_t>(views.data() + at, uint32_t(s[i].size()));
            if (s[i].size() <= 12) {
                std::memcpy(views.data() + at + 4, s[i].data(), s[i].size());
            } else {
                std::memcpy(views.data() + at + 4, s[i].data(), 4);
                // The offset counts from the start of the heap, not of the payload, and must be
                // read before the string is appended.
                store_le<uint64_t>(views.data() + at + 8, heap.size());
                heap.insert(heap.end(), s[i].begin(), s[i].end());
            }
        }
        CellRef c = views_block(s, masked ? as_mask(m) : NO_MASK);
        EXPECT_EQ(payload(c), masked ? cat(cat(views, heap), mask_bytes(m)) : cat(views, heap)) << masked;
        EXPECT_EQ(c->child, heap.size());
        for (uint64_t i = 0; i < s.size(); ++i)
            if (valid(i)) EXPECT_EQ(view_str(c.get(), i), s[i]) << i;
    }
}

TEST(EncodeStr, DictSizeRuleAndCodeWidth) {
    std::string twenty(20, 'q');
    std::vector<std::string_view> same(2048, twenty);
    CellRef c = try_dict_str_block(same, NO_MASK);
    ASSERT_TRUE(c);
    // One distinct string means code 0 in each lane at one byte a lane. The 20-byte entry is too
    // long for a symbol, so the dictionary is a Views cell.
    EXPECT_EQ(payload(c), Bytes(2048, 0));
    EXPECT_EQ(c->attrs, 0);
    EXPECT_EQ(c->child_cell()->enc(), Encoding::Views);
    EXPECT_EQ(c->child_cell()->lanes, 1u);

    std::vector<std::string> distinct(2048);
    // Lane i is the letter of i % 26 and the three digits of i % 1000. That pair first repeats
    // after 13000 lanes, so all 2048 strings differ and a dictionary would save nothing.
    for (int i = 0; i < 2048; ++i) distinct[i] = std::string(1, char('A' + i % 26)) + std::to_string(1000 + i).substr(1);
    std::vector<std::string_view> dv(distinct.begin(), distinct.end());
    EXPECT_FALSE(try_dict_str_block(dv, NO_MASK));

    // 257 distinct strings of 20 bytes: two bytes per code.
    std::vector<std::string> pool(257);
    for (int i = 0; i < 257; ++i) pool[i] = std::string(17, 'k') + std::to_string(100 + i);
    std::vector<std::string_view> lanes(2048);
    for (int i = 0; i < 2048; ++i) lanes[i] = pool[i % 257];
    CellRef w = try_dict_str_block(lanes, NO_MASK);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->payload_len, 4096u);
    // Lane 256 holds the last entry, whose code 256 needs the second byte. Lane 257 starts the
    // pool again at code 0.
    EXPECT_EQ(load_le<uint16_t>(w->payload + 2 * 256), 256);
    EXPECT_EQ(load_le<uint16_t>(w->payload + 2 * 257), 0);
    EXPECT_EQ(w->child_cell()->lanes, 257u);

    std::vector<std::string_view> distinct_short{"x", "yy"};
    std::vector<uint8_t> codes{1, 0, 1};
    CellRef r = dict_str_block(distinct_short, codes, NO_MASK);
    // The codes are taken as given, and both entries fit in eight bytes, so the dictionary here is
    // a Sym8 cell.
    EXPECT_EQ(payload(r), codes);
    EXPECT_EQ(r->child_cell()->enc(), Encoding::Sym8);
}

TEST(EncodeStr, GlobalDictCodeWidths) {
    std::vector<uint32_t> codes{1, 0xC8};
    struct {
        uint64_t dict;
        // The width follows the dictionary size, not the codes present: 256 entries end at code
        // 255 and fit one byte, 257 need two, 65537 need four. Codes 1 and 200 would fit one byte
        // in all four cases.
        uint32_t width;
    } cases[] = {{256, 1}, {257, 2}, {65536, 2}, {65537, 4}};
    for (auto tc : cases) {
        CellRef c = global_dict_cell(codes, NO_MASK, tc.dict);
        EXPECT_EQ(c->step, tc.width);
        // The cell comes without a dictionary; attaching one is left to the caller.
        EXPECT_EQ(c->child, 0u);
        Bytes want;
        for (uint32_t v : codes) put_le(want, v, int(tc.width));
        EXPECT_EQ(payload(c), want) << tc.dict;
    }
    // The caller's mask is attached as given.
    BlockMask full = mask_with_nulls(2, {});
    CellRef m = global_dict_cell(codes, as_mask(full), 300);
    EXPECT_EQ(m->attrs, NULLS);
    // Two codes of two bytes, then the mask. Unlike plain_int_block, this keeps a mask that marks
    // no lane null.
    EXPECT_EQ(m->payload_len, 4u + 256);
    // A code outside the shared dictionary is refused rather than narrowed.
    EXPECT_THROW(global_dict_cell(codes, NO_MASK, 100), InternalStop);
    std::vector<std::string_view> two{"a", "b"};
    // Two entries allow the codes 0 and 1, so code 2 would point past the dictionary.
    std::vector<uint8_t> bad{0, 2};
    EXPECT_THROW(dict_str_block(two, bad, NO_MASK), InternalStop);
}

TEST(EncodeStr, Constants) {
    std::vector<std::string_view> s(5, "hello");
    CellRef c = try_constant_str_block(s, NO_MASK);
    ASSERT_TRUE(c);
    // The text is stored once, whatever the number of lanes, and the child field gives its length.
    EXPECT_EQ(payload(c), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(c->child, 5u);
    EXPECT_EQ(c->attrs, ZONE | SORTED);
    // The bounds of a string block are symbols, which exist here because "hello" is within eight
    // bytes.
    EXPECT_EQ(c->min, *pack_sym8("hello"));

    std::vector<std::string_view> nulls(3, "junk");
    BlockMask none{};
    CellRef n = try_constant_str_block(nulls, as_mask(none));
    ASSERT_TRUE(n);
    // The text under the nulls is ignored. Length 0 and a payload of mask bytes alone mark the
    // block as all null.
    EXPECT_EQ(n->child, 0u);
    EXPECT_EQ(n->attrs, NULLS);
    EXPECT_EQ(payload(n), Bytes(256, 0));

    std::vector<std::string_view> diff{"a", "b"};
    EXPECT_FALSE(try_constant_str_block(diff, NO_MASK));
}

// ---- bools and floats ----------------------------------------------------------

TEST(EncodeBool, BoolBitsPayload) {
    std::vector<uint8_t> v{1, 0, 1, 1, 0, 0, 0, 0, 1};
    BlockMask m = mask_with_nulls(9, {3});
    CellRef c = boolbits_block(v, as_mask(m));
    // The bit area has room for 2048 lanes even when nine are used, so the mask starts at byte
    // 256. The single-lane block below takes 256 bytes too.
    Bytes want(256, 0);
    want[0] = 0x05;  // lanes 0 and 2; lane 3 is null
    want[1] = 0x01;
    EXPECT_EQ(payload(c), cat(want, mask_bytes(m)));
    EXPECT_EQ(c->attrs, NULLS);
    std::vector<uint8_t> one{1};
    CellRef o = boolbits_block(one, NO_MASK);
    EXPECT_EQ(o->payload_len, 256u);
    EXPECT_FALSE(try_constant_bool_block(v, NO_MASK));
    CellRef k = bool_constant_vector(true, 5000);
    EXPECT_EQ(k->child, 1u);
    EXPECT_EQ(k->lanes, 5000u);
    // A bool constant keeps its value in the child field and carries neither zone map nor sorted
    // flag.
    EXPECT_EQ(k->attrs, 0);
}

// Blocks of nulls but a few valid lanes, as a left join's unmatched rows
// give: one valid value, or equal ones, make a Constant; a differing valid
// lane anywhere (after whole null bytes, inside a byte, in a short block's
// last byte) refuses it, and a null lane's differing value never does.
TEST(EncodeFloat, ConstantsAmongNullRuns) {
    struct Case {
        uint64_t lanes;
        std::vector<uint64_t> valid;  // lane 0 of the list holds 4.5, the rest 4.5 or 6.0 as `differs` says
        int64_t differs;              // the index into `valid` whose value differs, or -1
    };
    const std::vector<Case> cases = {
        {2048, {700}, -1},         {2048, {3, 9, 2047}, -1}, {2048, {3, 9, 2047}, 2}, {2048, {0, 64}, 1},
        {2048, {17, 18}, 1},       {2045, {5, 2044}, 1},     {2045, {5, 2044}, -1},   {13, {12}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lanes << " lanes, differs " << c.differs);
        BlockMask m{};
        // The filler differs from both 4.5 and 6.0, so an encoder that read a null lane would
        // wrongly refuse the cases with equal valid lanes.
        std::vector<double> v(c.lanes, -1.0);  // null lanes hold another value
        for (size_t k = 0; k < c.valid.size(); ++k) {
            mask_set(m.data(), c.valid[k]);
            // `differs` is an index into the list of valid lanes, not a lane: {3, 9, 2047} with 2
            // puts the 6.0 in lane 2047.
            v[c.valid[k]] = int64_t(k) == c.differs ? 6.0 : 4.5;
        }
        CellRef k = try_constant_float_block(v, as_mask(m));
        if (c.differs >= 0) {
            EXPECT_FALSE(k);
            continue;
        }
        ASSERT_TRUE(k);
        EXPECT_EQ(k->enc(), Encoding::Constant);
        EXPECT_EQ(std::bit_cast<double>(k->child), 4.5);
        EXPECT_EQ(k->lanes, c.lanes);
        EXPECT_TRUE(k->has(NULLS));
    }
}

// A plain block without a mask takes the zone and order the lane walk of the
// masked path (FloatLaneStats.add) gives, through every instruction-set
// copy: lengths around the vector steps, a descent and a NaN in the first
// lanes (a NaN in lane 0 too), the vector body and the tail, signed zeros as either bound (the
// first zero's bits), infinities and subnormals.
TEST(EncodeFloat, UnmaskedZoneMatchesTheLaneWalk) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double sub = std::numeric_limits<double>::denorm_min();
    std::mt19937_64 rng(53);
    std::vector<std::vector<double>> cases;
    for (uint64_t n : {1, 2, 8, 9, 16, 17, 31, 100, 2047, 2048}) {
        std::vector<double> up(n);
        for (uint64_t i = 0; i < n; ++i) up[i] = double(i) * 0.5 - 3.0;
        cases.push_back(up);
        for (uint64_t at : {uint64_t(0), uint64_t(1), n / 2, n - 1, n > 9 ? n - 9 : 0}) {
            // With a single lane, position 1 does not exist.
            if (at >= n) continue;
            std::vector<double> v = up;
            v[at] = nan;
            cases.push_back(v);
            if (at == 0) continue;
            v = up;
            // The values climb by 0.5, so going 0.25 below the neighbour makes one descent, and
            // the next lane is above it again.
            v[at] = v[at - 1] - 0.25;  // one descent
            cases.push_back(v);
        }
        // Signed zeros among positives (zero the least) and negatives (zero
        // the greatest), in random places and either sign first.
        for (double sign : {1.0, -1.0})
            for (int round = 0; round < 3; ++round) {
                std::vector<double> v(n);
                for (double& x : v) x = sign * double(rng() % 1000 + 1);
                const uint64_t a = rng() % n, b = rng() % n;
                v[a] = round == 0 ? 0.0 : -0.0;
                // The rounds give +0.0 and -0.0, -0.0 twice, and -0.0 and +0.0. When both picks
                // hit one lane, the second write stands.
                v[b] = round == 2 ? 0.0 : -0.0;
                cases.push_back(v);
            }
        std::vector<double> odd(n);
        const double pool[] = {inf, -inf, sub, -sub, 0.0, -0.0, 1e308, -1e-308, 2.5};
        for (double& x : odd) x = pool[rng() % 9];
        cases.push_back(odd);
        std::vector<double> zeros(n);  // -0.0 before +0.0 ascends, the other way descends
        for (uint64_t i = 0; i < n; ++i) zeros[i] = i < n / 2 ? -0.0 : 0.0;
        cases.push_back(zeros);
        std::reverse(zeros.begin(), zeros.end());
        cases.push_back(zeros);
    }
    for (Isa isa : test_util::runnable_isas()) {
        force_isa_cap(isa);
        for (size_t k = 0; k < cases.size(); ++k) {
            const std::vector<double>& v = cases[k];
            SCOPED_TRACE(testing::Message() << "isa " << int(isa) << ", case " << k << ", " << v.size() << " lanes");
            // The reference is built one lane at a time, so it does not depend on the instruction
            // set under test.
            FloatLaneStats want;
            for (double x : v) want.add(x);
            CellRef c = plain_float_block(v, NO_MASK);
            ASSERT_EQ(c->enc(), Encoding::Plain);
            // Comparing bytes keeps NaN equal to itself and tells -0.0 from 0.0, neither of which
            // == would do.
            EXPECT_EQ(std::memcmp(c->payload, v.data(), 8 * v.size()), 0);
            if (want.nan) {
                // One NaN takes away both flags, and the bounds are then not looked at.
                EXPECT_EQ(c->attrs & (ZONE | SORTED), 0);
                continue;
            }
            EXPECT_EQ(c->attrs & (ZONE | SORTED), ZONE | (want.sorted ? SORTED : 0));
            // Bounds are compared as bits, so the sign of a zero bound has to match too.
            EXPECT_EQ(c->min, std::bit_cast<uint64_t>(want.mn));
            EXPECT_EQ(c->max, std::bit_cast<uint64_t>(want.mx));
        }
    }
    force_isa_cap(Isa::Avx512);
}

TEST(EncodeFloat, NaNAndSignedZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v{1.5, nan, -2.0};
    CellRef c = plain_float_block(v, NO_MASK);
    EXPECT_FALSE(c->has(ZONE));
    EXPECT_FALSE(c->has(SORTED));

    std::vector<double> zeros{0.0, -0.0};
    // The two zeros are equal as numbers but not as bits. A constant would lose one of the signs,
    // so it is refused.
    EXPECT_FALSE(try_constant_float_block(zeros, NO_MASK));
    std::vector<double> nans(4, nan);
    CellRef k = try_constant_float_block(nans, NO_MASK);
    ASSERT_TRUE(k);
    // NaNs with the same bits do make a constant. It has no bounds, yet it counts as sorted,
    // unlike the plain block with a NaN above.
    EXPECT_EQ(k->attrs, SORTED);

    // Null lanes take the smallest valid non-NaN value when it is finite.
    std::vector<double> w{3.0, 99.0, 2.0, 5.0};
    BlockMask m = mask_with_nulls(4, {1});
    CellRef p = plain_float_block(w, as_mask(m));
    Bytes want;
    // The 99.0 under the null is replaced by 2.0, the least valid value, and does not reach the
    // maximum of 5.0.
    for (double d : {3.0, 2.0, 2.0, 5.0}) put_le(want, std::bit_cast<uint64_t>(d), 8);
    EXPECT_EQ(payload(p), cat(want, mask_bytes(m)));
    EXPECT_EQ(p->attrs, ZONE | NULLS);
    EXPECT_EQ(std::bit_cast<double>(p->min), 2.0);
    EXPECT_EQ(std::bit_cast<double>(p->max), 5.0);

    std::vector<double> inf{-std::numeric_limits<double>::infinity(), 7.0};
    BlockMask m1 = mask_with_nulls(2, {1});
    CellRef q = plain_float_block(inf, as_mask(m1));
    // The least valid value is minus infinity, which is not finite, so the null lane takes 0.0
    // instead.
    EXPECT_EQ(load_le<uint64_t>(q->payload + 8), std::bit_cast<uint64_t>(0.0));

    BlockMask none{};
    CellRef all_null = plain_float_block(inf, as_mask(none));
    EXPECT_EQ(all_null->attrs, NULLS);
    // With no valid lane to take a filler from, both lanes are written as zero bits.
    EXPECT_EQ(Bytes(all_null->payload, all_null->payload + 16), Bytes(16, 0));
}
