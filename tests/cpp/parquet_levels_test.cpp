// The RLE/bit-packed hybrid decoder and page definition levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "io/parquet/levels.h"

using namespace dravik;

namespace {

using Bytes = std::vector<uint8_t>;

// The same rows serve both the whole decoder and the mapped reader further down. The first must
// give the exact error text, while the second is checked only for refusing.
struct HybridCase {
    const char* name;
    Bytes bytes;
    uint32_t width;
    uint64_t n;
    std::vector<uint32_t> values;  // when error is empty
    std::string error;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failure shows the case name
// instead of a dump of the struct's bytes.
void PrintTo(const HybridCase& c, std::ostream* os) { *os << c.name; }

class ParquetHybridCases : public ::testing::TestWithParam<HybridCase> {};

TEST_P(ParquetHybridCases, DecodesOrRefuses) {
    const HybridCase& c = GetParam();
    std::vector<uint32_t> out;
    auto r = decode_rle_hybrid(c.bytes, c.width, c.n, out);
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(out, c.values);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), EngineError::format(c.error));
    }
}

// Each run starts with a varint header whose low bit picks the form: 0x0a is 5 repeats of the
// value stored after it, and 0x03 is one packed group of eight. In the first row the packed byte
// 0x05 gives 1, 0, 1 from its lowest bit up, and the five bits after them are padding.
std::vector<HybridCase> hybrid_cases() {
    // Header 0x05 promises two groups, 16 values. A target of 8 would leave a whole group unused
    // and is refused, while a target of 9 reaches into the second group and the other 7 values
    // count as padding. The nine-byte header of huge_packed_group_count holds 2^62 - 1 groups,
    // whose size at 32 bytes each does not fit in 64 bits, so a wrapped product must not pass the
    // length check.
    return {
        HybridCase{"bit_packed_group_cut_to_target", {0x03, 0x05}, 1, 3, {1, 0, 1}, ""},
        HybridCase{"repeated_run", {0x0a, 0x04}, 3, 5, {4, 4, 4, 4, 4}, ""},
        // Writers encode exactly their count; only the last group may pad.
        HybridCase{"repeated_run_past_target", {0x0a, 0x04}, 3, 2, {}, "run-length data runs past its value count"},
        HybridCase{"second_run_past_target", {0x04, 0x01, 0x04, 0x00}, 1, 3, {},
                   "run-length data runs past its value count"},
        HybridCase{"packed_group_past_target", {0x05, 0xff, 0x01}, 1, 8, {}, "run-length data runs past its value count"},
        HybridCase{"packed_last_group_pads", {0x05, 0xff, 0x01}, 1, 9, {1, 1, 1, 1, 1, 1, 1, 1, 1}, ""},
        HybridCase{"repeated_then_packed", {0x04, 0x01, 0x03, 0xfe}, 1, 6, {1, 1, 0, 1, 1, 1}, ""},
        HybridCase{"zero_length_run_skipped", {0x00, 0x07, 0x06, 0x07}, 3, 3, {7, 7, 7}, ""},
        HybridCase{"width_nine_two_value_bytes", {0x04, 0x2c, 0x01}, 9, 2, {300, 300}, ""},
        HybridCase{"width_nine_one_byte_left", {0x04, 0x2c}, 9, 2, {}, "run-length data truncated"},
        HybridCase{"packed_groups_past_end", {0x05, 0xff}, 1, 16, {}, "run-length data truncated"},
        HybridCase{"huge_packed_group_count", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00}, 32, 1, {},
                   "run-length data truncated"},
        HybridCase{"runs_end_before_target", {0x04, 0x01}, 1, 5, {}, "metadata truncated"},
        HybridCase{"run_header_overflow", Bytes(10, 0xff), 1, 1, {}, "varint overflow"},
        HybridCase{"width_zero_reads_no_value_bytes", {0x06, 0x03}, 0, 5, {0, 0, 0, 0, 0}, ""},
        HybridCase{"width_above_32", {0x02, 0, 0, 0, 0, 0}, 33, 1, {}, "run-length bit width 33 is not supported"},
        HybridCase{"width_32_repeated", {0x02, 0x78, 0x56, 0x34, 0x12}, 32, 1, {0x12345678}, ""},
        HybridCase{"target_zero_reads_nothing", {}, 1, 0, {}, ""}};
}

INSTANTIATE_TEST_SUITE_P(Bytes, ParquetHybridCases, ::testing::ValuesIn(hybrid_cases()),
    [](const auto& info) { return std::string(info.param.name); });

// Runs of both forms at random, width w, their values appended to want.
Bytes mixed_runs(uint32_t w, std::mt19937_64& rng, std::vector<uint32_t>& want, int runs = 40) {
    Bytes bytes;
    const uint64_t mask = w == 32 ? 0xffffffffull : (1ull << w) - 1;
    for (int run = 0; run < runs; ++run) {
        if (rng() & 1) {
            uint32_t groups = 1 + uint32_t(rng() % 6);
            // At most 6 groups give a header of at most 13, which fits in one varint byte.
            bytes.push_back(uint8_t((groups << 1) | 1));
            // Groups are filled with real values throughout, so the stream has no padding and its
            // value count is exactly want.size().
            std::vector<uint32_t> vals(groups * 8);
            for (auto& v : vals) v = uint32_t(rng() & mask);
            // Eight values of w bits take exactly w bytes, so no group shares a byte with the
            // next.
            Bytes packed(groups * w, 0);
            // Bit b of value i goes to bit i * w + b of the run, lowest bit first. At width 3, bit
            // 2 of value 2 is bit 8, the lowest bit of the second byte.
            for (size_t i = 0; i < vals.size(); ++i)
                for (uint32_t b = 0; b < w; ++b)
                    if ((vals[i] >> b) & 1) packed[(i * w + b) / 8] |= uint8_t(1u << ((i * w + b) % 8));
            bytes.insert(bytes.end(), packed.begin(), packed.end());
            want.insert(want.end(), vals.begin(), vals.end());
        } else {
            // A length of 0 is possible: the header and value bytes are still written but nothing
            // is added to want, so readers must step over such runs.
            uint32_t len = uint32_t(rng() % 200);
            // Lengths from 64 up need a second header byte: 100 becomes 200, written as 0xc8,
            // 0x01.
            uint64_t h = uint64_t(len) << 1;
            while (h >= 0x80) bytes.push_back(uint8_t(h | 0x80)), h >>= 7;
            bytes.push_back(uint8_t(h));
            uint32_t v = uint32_t(rng() & mask);
            // A repeated value is stored little-endian in whole bytes: two for width 13, none for
            // width 0.
            for (uint32_t k = 0; k < (w + 7) / 8; ++k) bytes.push_back(uint8_t(v >> (8 * k)));
            want.insert(want.end(), len, v);
        }
    }
    return bytes;
}

// Reference: packs every value of one run form at a time, then decodes.
TEST(ParquetHybrid, MixedRunsMatchTheirSource) {
    // The fixed seed makes a failing stream come out the same on every run.
    std::mt19937_64 rng(11);
    for (uint32_t w : {1u, 3u, 8u, 13u, 32u}) {
        std::vector<uint32_t> want;
        const Bytes bytes = mixed_runs(w, rng, want);
        std::vector<uint32_t> out;
        ASSERT_TRUE(decode_rle_hybrid(bytes, w, want.size(), out)) << w;
        EXPECT_EQ(out, want) << w;
    }
}

// A stream read in pieces of `piece` values (0: random lengths up to 3000),
// each index looked up in map; false at the first refused piece.
template <class T>
bool read_in_pieces(const Bytes& bytes, uint32_t w, uint64_t n, const std::vector<T>& map, uint64_t piece,
                    std::mt19937_64& rng, std::vector<T>& out) {
    RleMappedReader<T> r;
    if (!r.open(bytes, w, n, map.data(), map.size())) return false;
    // Sized once up front, because each piece is written straight to its own offset.
    out.assign(n, T{});
    uint64_t at = 0;
    while (r.left() > 0) {
        // The last piece is cut to what is left, so a refusal inside the loop is never caused by
        // asking for too much.
        const uint64_t k = std::min<uint64_t>(r.left(), piece ? piece : 1 + rng() % 3000);
        if (!r.next(k, out.data() + at)) return false;
        at += k;
    }
    // Success also needs the finished reader to refuse one value more; with n of 0 this is the
    // only read made.
    return at == n && !r.next(1, out.data());
}

// Read in pieces of any length, the mapped reader gives the whole decoder's
// values looked up, and refuses every stream the whole decoder refuses.
TEST(ParquetHybrid, MappedReaderInPiecesMatchesTheWholeDecode) {
    std::mt19937_64 rng(29);
    for (uint32_t w : {0u, 1u, 5u, 8u, 11u, 17u}) {
        std::vector<uint32_t> want;
        const Bytes bytes = mixed_runs(w, rng, want, 120);
        // The map covers every index the width can express, so a refusal in the full-map reads
        // cannot come from the lookup.
        const uint32_t top = w == 0 ? 0 : uint32_t((1ull << w) - 1);
        std::vector<uint32_t> codes(uint64_t(top) + 1);
        std::vector<double> floats(codes.size());
        // No code equals its own index, so a reader that returned raw indices would fail. The
        // halves are exact in double, so the floats can be compared with plain equality.
        for (uint64_t i = 0; i < codes.size(); ++i) codes[i] = uint32_t(i * 7 + 3), floats[i] = double(i) - 0.5;
        // The two zeros give two different random splits, since rng carries on between them.
        for (uint64_t piece : {1ull, 3ull, 8ull, 2048ull, 0ull, 0ull}) {
            std::vector<uint32_t> got;
            ASSERT_TRUE(read_in_pieces(bytes, w, want.size(), codes, piece, rng, got)) << w << " " << piece;
            std::vector<double> got_f;
            ASSERT_TRUE(read_in_pieces(bytes, w, want.size(), floats, piece, rng, got_f)) << w << " " << piece;
            for (uint64_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(got[i], codes[want[i]]) << w << " " << piece << " " << i;
                ASSERT_EQ(got_f[i], floats[want[i]]) << w << " " << piece << " " << i;
            }
            // Only up to width 8 does every index fit in a byte, which lets an identity map be
            // compared with want directly.
            if (w <= 8) {
                std::vector<uint8_t> bytes_map(codes.size()), got8;
                for (uint64_t i = 0; i < bytes_map.size(); ++i) bytes_map[i] = uint8_t(i);
                ASSERT_TRUE(read_in_pieces(bytes, w, want.size(), bytes_map, piece, rng, got8));
                ASSERT_TRUE(std::equal(got8.begin(), got8.end(), want.begin()));
            }
            // An index past the map is refused, in whichever piece it falls.
            const uint32_t greatest = *std::max_element(want.begin(), want.end());
            if (greatest > 0) {
                // With greatest entries the last valid index is greatest - 1, so just the largest
                // value in the stream falls outside. A greatest of 0 would leave an empty map,
                // hence the check above.
                std::vector<uint32_t> short_map(codes.begin(), codes.begin() + greatest);
                EXPECT_FALSE(read_in_pieces(bytes, w, want.size(), short_map, piece, rng, got)) << w << " " << piece;
            }
        }
        // Fewer values than asked for are refused.
        std::vector<uint32_t> got;
        EXPECT_FALSE(read_in_pieces(bytes, w, want.size() + 9, codes, 0, rng, got)) << w;
    }
    // The table's streams: the same values, or refused.
    std::vector<uint32_t> identity(1024);
    for (uint32_t i = 0; i < identity.size(); ++i) identity[i] = i;
    for (const HybridCase& c : hybrid_cases()) {
        // The 32-bit row's 0x12345678 lies beyond the 1024-entry map and would be refused for that
        // reason alone. Error rows have no values, so they are kept.
        if (!c.values.empty() && *std::max_element(c.values.begin(), c.values.end()) >= identity.size()) continue;
        // A piece of 1000 exceeds every count in the table and so reads each stream in one call;
        // the small pieces make runs span several calls.
        for (uint64_t piece : {1ull, 2ull, 1000ull}) {
            std::vector<uint32_t> got;
            const bool ok = read_in_pieces(c.bytes, c.width, c.n, identity, piece, rng, got);
            EXPECT_EQ(ok, c.error.empty()) << c.name << " " << piece;
            if (ok) EXPECT_EQ(got, c.values) << c.name << " " << piece;
        }
    }
}

// def_levels_len matters to the V2 cases, as the V1 cases carry the length inside data.
DataPage page_of(uint32_t kind, Bytes data, uint64_t num_values, uint64_t def_levels_len = 0, uint32_t encoding = 3) {
    DataPage p;
    p.kind = kind;
    p.def_level_encoding = encoding;
    p.def_levels_len = def_levels_len;
    p.data = std::make_shared<const PageBytes>(data.begin(), data.end());
    p.num_values = num_values;
    return p;
}

}  // namespace

TEST(ParquetDefLevels, OptionalV1PageReadsItsLengthPrefix) {
    // The four-byte little-endian prefix says 2 bytes of levels follow, so the values start at 4 +
    // 2 = 6. The 0xaa stands for the first value byte and must not be read as a level.
    auto r = decode_def_levels(page_of(DATA_PAGE_V1, {0x02, 0, 0, 0, 0x03, 0x05, 0xaa}, 3), true);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->levels);
    EXPECT_EQ(*r->levels, (std::vector<uint32_t>{1, 0, 1}));
    EXPECT_EQ(r->value_offset, 6u);
}

TEST(ParquetDefLevels, OptionalV2PageReadsUnprefixedLevels) {
    auto r = decode_def_levels(page_of(DATA_PAGE_V2, {0x03, 0x05, 0xaa}, 3, 2), true);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->levels);
    EXPECT_EQ(*r->levels, (std::vector<uint32_t>{1, 0, 1}));
    EXPECT_EQ(r->value_offset, 2u);
    // One run of level 1 over every slot: no null, so no levels.
    auto ones = decode_def_levels(page_of(DATA_PAGE_V2, {0x06, 0x01, 0xaa}, 3, 2), true);
    ASSERT_TRUE(ones) << ones.error().display();
    // Absent levels mean that every slot holds a value, yet value_offset must still step over the
    // level bytes.
    EXPECT_FALSE(ones->levels);
    EXPECT_EQ(ones->value_offset, 2u);
    // Shorter or longer runs of ones, or a run of another level, are read
    // (or refused) run by run.
    auto part = decode_def_levels(page_of(DATA_PAGE_V2, {0x04, 0x01, 0x02, 0x00, 0xaa}, 3, 4), true);
    ASSERT_TRUE(part) << part.error().display();
    ASSERT_TRUE(part->levels);
    // Header 0x04 is two ones and 0x02 is one zero. The first run is all ones but covers only two
    // of the three slots, so it must not be taken for a page without nulls.
    EXPECT_EQ(*part->levels, (std::vector<uint32_t>{1, 1, 0}));
    // Header 0x08 is a run of four over three slots.
    auto longer = decode_def_levels(page_of(DATA_PAGE_V2, {0x08, 0x01, 0xaa}, 3, 2), true);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), rle_run_overrun());
    // A single run over the whole page drops the levels only when its value is 1; here every slot
    // is null, so they must be kept.
    auto zeros = decode_def_levels(page_of(DATA_PAGE_V2, {0x06, 0x00, 0xaa}, 3, 2), true);
    ASSERT_TRUE(zeros && zeros->levels);
    EXPECT_EQ(*zeros->levels, (std::vector<uint32_t>{0, 0, 0}));
}

TEST(ParquetDefLevels, RequiredColumnsHaveNoLevels) {
    auto v2 = decode_def_levels(page_of(DATA_PAGE_V2, {0x06, 0x01, 0xaa}, 3, 2), false);
    ASSERT_TRUE(v2);
    EXPECT_FALSE(v2->levels);
    // The level bytes are skipped without being decoded, even though the column is required.
    EXPECT_EQ(v2->value_offset, 2u);
    auto v1 = decode_def_levels(page_of(DATA_PAGE_V1, {0xaa}, 1), false);
    ASSERT_TRUE(v1);
    EXPECT_FALSE(v1->levels);
    // A required V1 page has no length prefix, so its values start at the first byte.
    EXPECT_EQ(v1->value_offset, 0u);
}

TEST(ParquetDefLevels, Refusals) {
    struct Case {
        DataPage page;
        std::string error;
    };
    // The truncation rows cover a prefix cut to three bytes, a prefix of 3 with two bytes left,
    // and a prefix of 0xffffffff, where adding the prefix's own 4 bytes in 32 bits would wrap to
    // 3. In the last row the levels end after the run header, so the repeated value's byte is
    // missing.
    std::vector<Case> cases{
        {page_of(DATA_PAGE_V1, {0x02, 0, 0}, 1), "page levels truncated"},
        {page_of(DATA_PAGE_V1, {0x03, 0, 0, 0, 0x02, 0x01}, 1), "page levels truncated"},
        {page_of(DATA_PAGE_V1, {0xff, 0xff, 0xff, 0xff, 0x02}, 1), "page levels truncated"},
        {page_of(DATA_PAGE_V1, {0x02, 0, 0, 0, 0x02, 0x01}, 1, 0, 4), "definition-level encoding 4 is not supported"},
        {page_of(DATA_PAGE_V2, {0x02}, 1, 5), "page levels truncated"},
        // A repeated run of value 2 at width 1: the stored byte is not masked.
        {page_of(DATA_PAGE_V1, {0x02, 0, 0, 0, 0x04, 0x02}, 2), "definition level out of range"},
        {page_of(DATA_PAGE_V1, {0x01, 0, 0, 0, 0x04}, 2), "run-length data truncated"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Read as optional throughout, because a required column does not decode its levels and
        // would not reach these errors.
        auto r = decode_def_levels(cases[i].page, true);
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error(), EngineError::format(cases[i].error)) << i;
    }
}
