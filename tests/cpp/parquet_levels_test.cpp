// The RLE/bit-packed hybrid decoder and page definition levels.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "io/parquet/levels.h"

using namespace dravik;

namespace {

using Bytes = std::vector<uint8_t>;

struct HybridCase {
    const char* name;
    Bytes bytes;
    uint32_t width;
    uint64_t n;
    std::vector<uint32_t> values;  // when error is empty
    std::string error;
};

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

INSTANTIATE_TEST_SUITE_P(
    Bytes, ParquetHybridCases,
    ::testing::Values(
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
        HybridCase{"target_zero_reads_nothing", {}, 1, 0, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Reference: packs every value of one run form at a time, then decodes.
TEST(ParquetHybrid, MixedRunsMatchTheirSource) {
    std::mt19937_64 rng(11);
    for (uint32_t w : {1u, 3u, 8u, 13u, 32u}) {
        std::vector<uint32_t> want;
        Bytes bytes;
        const uint64_t mask = w == 32 ? 0xffffffffull : (1ull << w) - 1;
        for (int run = 0; run < 40; ++run) {
            if (rng() & 1) {
                uint32_t groups = 1 + uint32_t(rng() % 6);
                bytes.push_back(uint8_t((groups << 1) | 1));
                std::vector<uint32_t> vals(groups * 8);
                for (auto& v : vals) v = uint32_t(rng() & mask);
                Bytes packed(groups * w, 0);
                for (size_t i = 0; i < vals.size(); ++i)
                    for (uint32_t b = 0; b < w; ++b)
                        if ((vals[i] >> b) & 1) packed[(i * w + b) / 8] |= uint8_t(1u << ((i * w + b) % 8));
                bytes.insert(bytes.end(), packed.begin(), packed.end());
                want.insert(want.end(), vals.begin(), vals.end());
            } else {
                uint32_t len = uint32_t(rng() % 200);
                uint64_t h = uint64_t(len) << 1;
                while (h >= 0x80) bytes.push_back(uint8_t(h | 0x80)), h >>= 7;
                bytes.push_back(uint8_t(h));
                uint32_t v = uint32_t(rng() & mask);
                for (uint32_t k = 0; k < (w + 7) / 8; ++k) bytes.push_back(uint8_t(v >> (8 * k)));
                want.insert(want.end(), len, v);
            }
        }
        std::vector<uint32_t> out;
        ASSERT_TRUE(decode_rle_hybrid(bytes, w, want.size(), out)) << w;
        EXPECT_EQ(out, want) << w;
    }
}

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
    EXPECT_FALSE(ones->levels);
    EXPECT_EQ(ones->value_offset, 2u);
    // Shorter or longer runs of ones, or a run of another level, are read
    // (or refused) run by run.
    auto part = decode_def_levels(page_of(DATA_PAGE_V2, {0x04, 0x01, 0x02, 0x00, 0xaa}, 3, 4), true);
    ASSERT_TRUE(part) << part.error().display();
    ASSERT_TRUE(part->levels);
    EXPECT_EQ(*part->levels, (std::vector<uint32_t>{1, 1, 0}));
    auto longer = decode_def_levels(page_of(DATA_PAGE_V2, {0x08, 0x01, 0xaa}, 3, 2), true);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), rle_run_overrun());
    auto zeros = decode_def_levels(page_of(DATA_PAGE_V2, {0x06, 0x00, 0xaa}, 3, 2), true);
    ASSERT_TRUE(zeros && zeros->levels);
    EXPECT_EQ(*zeros->levels, (std::vector<uint32_t>{0, 0, 0}));
}

TEST(ParquetDefLevels, RequiredColumnsHaveNoLevels) {
    auto v2 = decode_def_levels(page_of(DATA_PAGE_V2, {0x06, 0x01, 0xaa}, 3, 2), false);
    ASSERT_TRUE(v2);
    EXPECT_FALSE(v2->levels);
    EXPECT_EQ(v2->value_offset, 2u);
    auto v1 = decode_def_levels(page_of(DATA_PAGE_V1, {0xaa}, 1), false);
    ASSERT_TRUE(v1);
    EXPECT_FALSE(v1->levels);
    EXPECT_EQ(v1->value_offset, 0u);
}

TEST(ParquetDefLevels, Refusals) {
    struct Case {
        DataPage page;
        std::string error;
    };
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
        auto r = decode_def_levels(cases[i].page, true);
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error(), EngineError::format(cases[i].error)) << i;
    }
}
