// Gather sources (form thresholds, dictionary encoding serial and parallel),
// row gathers (block forms, optional entries, kinds kept), columns kept
// encoded (gathers reading ascending or, over whole blocks read in place,
// unordered rows in place, decoding a window of blocks or the whole column),
// block
// sharing, and
// the parallel column gathers (identity path, errors, chunking, parallel equal
// to serial), with a differential check over every encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/gather.h"
#include "mask.h"
#include "runtime/host.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

constexpr std::nullopt_t N = std::nullopt;

CellRef plain_ints(const std::vector<int64_t>& v) {
    std::vector<CellRef> blocks;
    for (size_t s = 0; s < v.size(); s += BLOCK_LANES)
        blocks.push_back(plain_int_block(std::span(v).subspan(s, std::min<size_t>(BLOCK_LANES, v.size() - s)), NO_MASK));
    if (blocks.size() == 1) return blocks[0];
    return directory_cell(Kind::Int, std::move(blocks), v.size(), false);
}
std::vector<CellRef> rows_of(const GatherSource& s, std::vector<uint64_t> rows) {
    auto r = gather_rows(s, GatherIndices::of_plain(rows));
    EXPECT_TRUE(r.has_value());
    return *r;
}

TEST(KernelsGather, SourceFormThresholds) {
    auto is_offsets = [](const GatherSource& s) { return std::holds_alternative<GatherSource::IntOffsets>(s.v); };
    GatherSource a = gather_source_new(ints({0, 4294967294}));
    ASSERT_TRUE(is_offsets(a));
    EXPECT_EQ(std::get<GatherSource::IntOffsets>(a.v).base, 0);
    EXPECT_FALSE(is_offsets(gather_source_new(ints({0, 4294967295}))));
    EXPECT_FALSE(is_offsets(gather_source_new(ints({INT64_MIN, INT64_MAX}))));
    GatherSource e = gather_source_new(cell_new_ref(Kind::Int, Encoding::Plain, 0));
    ASSERT_TRUE(std::holds_alternative<GatherSource::Ints>(e.v));
    EXPECT_TRUE(std::get<GatherSource::Ints>(e.v).values.empty());
    GatherSource nulls = gather_source_new(ints({N, N}));
    ASSERT_TRUE(std::holds_alternative<GatherSource::Ints>(nulls.v));
    EXPECT_FALSE(std::get<GatherSource::Ints>(nulls.v).all_valid);
    GatherSource d = gather_source_new(ints({3, N}, Kind::Date));
    EXPECT_EQ(d.kind(), Kind::Date);

    // Strings: symbols for short strings (nulls allowed), dictionary codes for
    // null-free long strings, views otherwise.
    EXPECT_TRUE(std::holds_alternative<GatherSource::Symbols>(gather_source_new(strs({"ab", N, "c"})).v));
    GatherSource codes = gather_source_new(strs({"string-one-long", "string-two-long", "string-one-long", "string-three-lng"}));
    ASSERT_TRUE(std::holds_alternative<GatherSource::Codes>(codes.v));
    auto& c = std::get<GatherSource::Codes>(codes.v);
    EXPECT_EQ(c.codes, (std::vector<uint32_t>{0, 1, 0, 2}));
    auto [dv, dok] = vector_into_str(c.dictionary.get());
    EXPECT_EQ(dv, (std::vector<std::string>{"string-one-long", "string-two-long", "string-three-lng"}));
    EXPECT_TRUE(std::holds_alternative<GatherSource::Views>(gather_source_new(strs({"string-one-long", N})).v));
    EXPECT_TRUE(std::holds_alternative<GatherSource::Views>(gather_source_new(cell_new_ref(Kind::Str, Encoding::Plain, 0)).v));
}

TEST(KernelsGather, ParallelDictionaryEqualsSerial) {
    std::vector<std::optional<std::string>> v;
    for (int i = 0; i < 70000; ++i) v.push_back("a-long-string-number-" + std::to_string((i * 7919) % 1500));
    CellRef col = strs(v);
    GatherSource serial, parallel;
    {
        WorkersGuard g(1);
        serial = gather_source_new(col);
    }
    {
        WorkersGuard g(4);
        parallel = gather_source_new(col);
    }
    auto& s = std::get<GatherSource::Codes>(serial.v);
    auto& p = std::get<GatherSource::Codes>(parallel.v);
    EXPECT_EQ(s.codes, p.codes);
    EXPECT_EQ(vector_into_str(s.dictionary.get()).values, vector_into_str(p.dictionary.get()).values);
    EXPECT_EQ(s.dictionary->lanes, 1500u);
}

TEST(KernelsGather, ParallelIntDecodeEqualsSerial) {
    std::vector<int64_t> v(3'000'000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(i * 2654435761u % 100000) - 50000;
    CellRef col = plain_ints(v);
    DecodedInts serial, parallel;
    {
        WorkersGuard g(1);
        serial = decode_blocks_parallel(col);
    }
    {
        WorkersGuard g(8);
        parallel = decode_blocks_parallel(col);
    }
    EXPECT_EQ(serial.values, parallel.values);
    EXPECT_EQ(parallel.values, v);
    EXPECT_EQ(serial.min, parallel.min);
    EXPECT_EQ(serial.max, parallel.max);
    EXPECT_TRUE(parallel.all_valid);

    // Null and constant blocks among plain ones, decoded in parts.
    std::vector<CellRef> blocks;
    for (int b = 0; b < 600; ++b) {
        if (b % 3 == 0) blocks.push_back(null_block(Kind::Int, BLOCK_LANES));
        else if (b % 3 == 1) blocks.push_back(try_constant_int_block(std::vector<int64_t>(BLOCK_LANES, b), NO_MASK));
        else blocks.push_back(plain_int_block(std::vector<int64_t>(BLOCK_LANES, -b), NO_MASK));
    }
    CellRef mixed = directory_cell(Kind::Int, std::move(blocks), 600 * BLOCK_LANES, true);
    WorkersGuard g(8);
    DecodedInts m = decode_blocks_parallel(mixed);
    auto want = vector_into_int(mixed.get());
    EXPECT_EQ(m.validity, want.validity);
    for (size_t i = 0; i < m.values.size(); ++i)
        if (want.validity[i]) ASSERT_EQ(m.values[i], want.values[i]) << i;
    EXPECT_FALSE(m.all_valid);
    EXPECT_EQ(m.min, -599);
    EXPECT_EQ(m.max, 598);
}

TEST(KernelsGather, RowGatherBlockForms) {
    std::vector<OI> vals;
    for (int64_t x = 1'000'000; x <= 1'000'100; ++x) vals.push_back(x);
    GatherSource off = gather_source_new(ints(vals));
    ASSERT_TRUE(std::holds_alternative<GatherSource::IntOffsets>(off.v));
    auto b = rows_of(off, {50, 57});
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]->encoding, uint8_t(Encoding::For));
    EXPECT_EQ(load_le<int64_t>(b[0]->payload), 1'000'050);
    EXPECT_EQ(b[0]->payload[8], 3);
    EXPECT_EQ(int_lanes(b[0]), (std::vector<OI>{1'000'050, 1'000'057}));

    GatherSource wide = gather_source_new(ints({INT64_MIN, 5, INT64_MAX}));
    std::vector<uint64_t> idx(2049, 1);
    auto blocks = rows_of(wide, idx);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->lanes, 2048u);
    EXPECT_EQ(blocks[1]->lanes, 1u);
    EXPECT_EQ(blocks[1]->encoding, uint8_t(Encoding::Constant));
    EXPECT_TRUE(rows_of(wide, {}).empty());

    std::vector<OptIndex> absent(3, OptIndex{0, 0});
    auto nulls = *gather_rows(wide, GatherIndices::of_optional(absent));
    ASSERT_EQ(nulls.size(), 1u);
    EXPECT_TRUE(nulls[0]->has(attrs::HAS_NULLS));
    EXPECT_EQ(int_lanes(nulls[0]), (std::vector<OI>{N, N, N}));

    GatherSource ts = gather_source_new(ints({INT64_MIN, 0, INT64_MAX}, Kind::Timestamp));
    for (auto& blk : rows_of(ts, {2, 0, 1})) EXPECT_EQ(blk->kind, uint8_t(Kind::Timestamp));
}

namespace {
std::vector<OS> str_lanes(const CellRef& c) {
    auto [v, ok] = vector_into_str(c.get());
    std::vector<OS> out;
    for (size_t i = 0; i < v.size(); ++i) out.push_back(ok[i] ? OS(v[i]) : std::nullopt);
    return out;
}
}  // namespace

// Large Int-laned, Float, Bool and Str columns stay encoded: a gather whose rows
// ascend reads the blocks they fall in, one whose rows lie unordered within a
// few blocks decodes those, a wider one the whole column; all
// equal the indexed lanes, over blocks of uneven sizes, nulls and every list
// form, and a row past the column stops.
TEST(KernelsGather, KeptEncodedColumnsGatherByWindowOrWhole) {
    const uint64_t limit = GATHER_WINDOW_BLOCKS * BLOCK_LANES;
    EXPECT_FALSE(std::holds_alternative<GatherSource::Blocks>(gather_source_new(ints(std::vector<OI>(limit, 1))).v));
    EXPECT_TRUE(std::holds_alternative<GatherSource::Blocks>(gather_source_new(ints(std::vector<OI>(limit + 1, 1))).v));
    EXPECT_FALSE(std::holds_alternative<GatherSource::Blocks>(gather_source_new(strs(std::vector<OS>(limit, "s"))).v));
    EXPECT_TRUE(std::holds_alternative<GatherSource::Blocks>(gather_source_new(strs(std::vector<OS>(limit + 1, "s"))).v));

    const uint64_t n = 300'000;
    std::vector<OI> iv(n);
    std::vector<OF> fv(n);
    std::vector<OB> bv(n);
    std::vector<OS> sv(n);
    for (uint64_t i = 0; i < n; ++i) {
        const bool null = i % 11 == 4 || (i >= 100'000 && i < 104'096);
        const int64_t x = (i / 700) % 3 == 0 ? 42 : int64_t(i * 7) - 1'000'000;
        iv[i] = null ? OI() : OI(x);
        fv[i] = null ? OF() : OF(double(x) / 4);
        bv[i] = null ? OB() : OB(x % 3 == 0);
        // Short, long and repeated strings side by side.
        sv[i] = null ? OS() : OS(i % 3 == 0 ? "s" + std::to_string(x) : i % 3 == 1 ? "a longer string of " + std::to_string(i) : "same");
    }
    // Blocks of 2048, 1000, 2048, 2048 and 37 lanes in turn.
    auto uneven = [&](Kind kind, auto make, const auto& values) {
        const uint64_t sizes[] = {2048, 1000, 2048, 2048, 37};
        std::vector<CellRef> blocks;
        for (uint64_t at = 0, k = 0; at < n; ++k) {
            const uint64_t len = std::min(sizes[k % 5], n - at);
            blocks.push_back(make(std::vector(values.begin() + at, values.begin() + at + len)));
            at += len;
        }
        return dir(kind, std::move(blocks));
    };
    CellRef icol = uneven(Kind::Int, [](auto v) { return ints(v); }, iv);
    CellRef dcol = uneven(Kind::Date, [](auto v) { return ints(v, Kind::Date); }, iv);
    CellRef fcol = uneven(Kind::Float, [](auto v) { return floats(v); }, fv);
    CellRef bcol = uneven(Kind::Bool, [](auto v) { return bools(v); }, bv);
    CellRef scol = uneven(Kind::Str, [](auto v) { return strs(v); }, sv);

    struct Case {
        const char* name;
        std::vector<uint64_t> plain;
        std::vector<OptIndex> opt;
    };
    std::vector<Case> cases;
    Case up{"ascending within a window", {}, {}}, mixed{"unordered within a window", {}, {}},
        wide{"spread over the column", {}, {}}, none{"absent only", {}, {}};
    for (uint64_t r = 70'000; r < 135'000; r += 3) up.plain.push_back(r), up.opt.push_back({r % 5 ? 1u : 0u, r});
    for (uint64_t i = 0; i < 7 * GATHER_GROUP_ROWS; ++i) {
        const uint64_t r = 98'000 + (i * 48271) % 57'344;
        mixed.plain.push_back(r), mixed.opt.push_back({i % 7 ? 1u : 0u, r});
    }
    for (uint64_t i = 0; i < 9'000; ++i) {
        const uint64_t r = (i * 2654435761u) % n;
        wide.plain.push_back(r), wide.opt.push_back({i % 3 ? 1u : 0u, r});
    }
    none.opt.assign(3000, OptIndex{0, 0});
    for (Case* c : {&up, &mixed, &wide, &none}) cases.push_back(std::move(*c));

    for (const CellRef& col : {icol, dcol, fcol, bcol, scol}) {
        // Rows within a few blocks per group decode no whole column; the
        // first spread-out gather decodes it, once.
        {
            GatherSource fresh = gather_source_new(col);
            const uint64_t before = gather_whole_decodes();
            for (const Case* c : {&cases[0], &cases[1]}) {
                ASSERT_TRUE(gather_rows(fresh, GatherIndices::of_plain(c->plain)).has_value());
                ASSERT_TRUE(gather_rows(fresh, GatherIndices::of_optional(c->opt)).has_value());
            }
            EXPECT_EQ(gather_whole_decodes(), before);
            for (int twice = 0; twice < 2; ++twice)
                ASSERT_TRUE(gather_rows(fresh, GatherIndices::of_plain(cases[2].plain)).has_value());
            EXPECT_EQ(gather_whole_decodes(), before + 1);
        }
        GatherSource src = gather_source_new(col);
        ASSERT_TRUE(std::holds_alternative<GatherSource::Blocks>(src.v));
        EXPECT_EQ(src.kind(), Kind(col->kind));
        EXPECT_EQ(src.rows(), n);
        for (const Case& c : cases) {
            for (int side = 0; side < 2; ++side) {
                if (side == 0 && c.plain.empty()) continue;
                GatherIndices idx = side == 0 ? GatherIndices::of_plain(c.plain) : GatherIndices::of_optional(c.opt);
                auto blocks = gather_rows(src, idx);
                ASSERT_TRUE(blocks.has_value()) << c.name;
                for (const CellRef& b : *blocks) ASSERT_EQ(b->kind, col->kind) << c.name;
                CellRef got = blocks->size() == 1 ? (*blocks)[0] : dir(Kind(col->kind), *blocks);
                ASSERT_EQ(got->lanes, idx.size()) << c.name;
                auto check = [&](const auto& want, const auto& lanes) {
                    for (uint64_t i = 0; i < idx.size(); ++i) {
                        const bool present = side == 0 || (c.opt[i].present & 1);
                        const uint64_t r = side == 0 ? c.plain[i] : c.opt[i].row;
                        ASSERT_EQ(lanes[i], present ? want[r] : std::nullopt) << c.name << " side " << side << " " << i;
                    }
                };
                if (col->kind == uint8_t(Kind::Float)) check(fv, float_lanes(got));
                else if (col->kind == uint8_t(Kind::Bool)) check(bv, bool_lanes(got));
                else if (col->kind == uint8_t(Kind::Str)) check(sv, str_lanes(got));
                else check(iv, int_lanes(got));
            }
        }
        // Threads needing the whole column at once share one decode.
        GatherSource fresh = gather_source_new(col);
        std::vector<std::thread> threads;
        std::vector<uint64_t> lanes(4, 0);
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                auto r = gather_rows(fresh, GatherIndices::of_plain(cases[2].plain));
                for (const CellRef& b : *r) lanes[t] += b->lanes;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(lanes, std::vector<uint64_t>(4, cases[2].plain.size()));
        for (std::vector<uint64_t> past : {std::vector<uint64_t>{70'000, n}, std::vector<uint64_t>{0, n}}) {
            EXPECT_EQ(stop_text([&] { (void)gather_rows(src, GatherIndices::of_plain(past)); }),
                      "index out of bounds: the len is 300000 but the index is 300000");
        }
    }
}

namespace {

// A column of whole 2048-row blocks (the last one shorter), block b of the
// lanes made by enc(b, values, mask); a block without a valid lane is a
// block of nulls.
template <class V, class Enc>
CellRef aligned_blocks(Kind kind, const std::vector<std::optional<V>>& vals, Enc enc) {
    std::vector<CellRef> out;
    for (uint64_t s = 0, b = 0; s < vals.size(); s += BLOCK_LANES, ++b) {
        const uint64_t m = std::min<uint64_t>(BLOCK_LANES, vals.size() - s);
        std::vector<V> v(m);
        std::vector<uint8_t> bitmap(MASK_BYTES, 0);
        uint64_t valid = 0;
        for (uint64_t j = 0; j < m; ++j)
            if (vals[s + j]) v[j] = *vals[s + j], mask_set(bitmap.data(), j), ++valid;
        CellRef c = valid == 0 ? null_block(kind, m) : enc(b, v, valid < m ? MaskIn(bitmap) : NO_MASK);
        EXPECT_TRUE(c) << "block " << b;
        out.push_back(std::move(c));
    }
    return dir(kind, std::move(out));
}

}  // namespace

// Unordered rows of a column whose whole 2048-row blocks are all read where
// they lie (plain, For, constant and sequence Int blocks, plain and constant
// Float blocks, Sym8 and Views text, blocks of nulls) come from the blocks
// without a decode of the column and equal the indexed lanes; one block that
// has to be decoded (Delta, Dict text) sends the same gathers through the
// whole column. A row past the column stops.
TEST(KernelsGather, UnorderedRowsReadInPlace) {
    const uint64_t n = 80 * BLOCK_LANES - 700;
    std::vector<OI> iv(n);
    std::vector<OF> fv(n);
    std::vector<OS> sv(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t b = i / BLOCK_LANES;
        if (b == 7 || (b % 4 == 0 && i % 13 == 5)) continue;
        iv[i] = b % 4 == 2 ? 42 : b % 4 == 3 ? int64_t(i) : int64_t(i * 7 % 1000) - 500;
        fv[i] = b % 4 == 2 ? 2.5 : double(i) / 8;
        sv[i] = b % 2 ? "s" + std::to_string(i % 100) : "a longer string number " + std::to_string(i);
    }
    auto int_col = [&](bool delta) {
        return aligned_blocks(Kind::Int, iv, [&](uint64_t b, const std::vector<int64_t>& v, MaskIn m) {
            if (delta && b == 11) return delta_int_block(v, m);
            switch (b % 4) {
                case 0: return plain_int_block(v, m);
                case 1: return for_int_block(v, m);
                case 2: return try_constant_int_block(v, m);
                default: return try_sequence_int_block(v, m);
            }
        });
    };
    const CellRef fcol = aligned_blocks(Kind::Float, fv, [](uint64_t b, const std::vector<double>& v, MaskIn m) {
        return b % 4 == 2 ? try_constant_float_block(v, m) : plain_float_block(v, m);
    });
    auto str_col = [&](bool dict) {
        return aligned_blocks(Kind::Str, sv, [&](uint64_t b, const std::vector<std::string>& v, MaskIn m) {
            const std::vector<std::string_view> views(v.begin(), v.end());
            if (dict && b == 11) return try_dict_str_block(views, m);
            return b % 2 ? try_sym8_block(views, m) : views_block(views, m);
        });
    };
    std::vector<uint64_t> plain;
    std::vector<OptIndex> opt;
    for (uint64_t i = 0; i < 20'000; ++i) {
        const uint64_t r = (i * 2654435761u) % n;
        plain.push_back(r), opt.push_back({i % 3 ? 1u : 0u, r});
    }
    struct Col {
        const char* name;
        CellRef column;
        bool in_place;
    };
    const Col cols[] = {{"int", int_col(false), true},   {"int with a Delta block", int_col(true), false},
                        {"float", fcol, true},           {"text", str_col(false), true},
                        {"text with a Dict block", str_col(true), false}};
    for (const Col& c : cols) {
        GatherSource src = gather_source_new(c.column);
        ASSERT_TRUE(std::holds_alternative<GatherSource::Blocks>(src.v)) << c.name;
        EXPECT_EQ(std::get<GatherSource::Blocks>(src.v).in_place() != nullptr, c.in_place) << c.name;
        // The scattered list is read in row order; a list with an ascending
        // group is read as it lies, so no row order is needed for it.
        EXPECT_TRUE(gather_reads_in_row_order(src, plain.size(), rows_ascending_group(plain))) << c.name;
        std::vector<uint64_t> up(plain.begin(), plain.end());
        std::sort(up.begin(), up.begin() + int64_t(GATHER_GROUP_ROWS));
        EXPECT_TRUE(rows_ascending_group(up)) << c.name;
        EXPECT_FALSE(gather_reads_in_row_order(src, up.size(), rows_ascending_group(up))) << c.name;
        const uint64_t before = gather_whole_decodes();
        std::vector<CellRef> listed;
        // Side 2 is the plain list read in its row order.
        for (int side = 0; side < 3; ++side) {
            GatherIndices idx = side == 1 ? GatherIndices::of_optional(opt) : GatherIndices::of_plain(plain);
            auto blocks = side == 2 ? gather_rows_in_row_order(src, plain, row_order_new(plain)) : gather_rows(src, idx);
            ASSERT_TRUE(blocks.has_value()) << c.name;
            if (side == 0) listed = *blocks;
            if (side == 2) {
                ASSERT_EQ(blocks->size(), listed.size()) << c.name;
                for (size_t b = 0; b < listed.size(); ++b)
                    ASSERT_EQ((*blocks)[b]->encoding, listed[b]->encoding) << c.name << " block " << b;
            }
            const CellRef got = dir(Kind(c.column->kind), *blocks);
            ASSERT_EQ(got->lanes, idx.size()) << c.name;
            auto check = [&](const auto& want, const auto& lanes) {
                for (uint64_t i = 0; i < idx.size(); ++i) {
                    const bool present = side != 1 || (opt[i].present & 1);
                    ASSERT_EQ(lanes[i], present ? want[plain[i]] : std::nullopt) << c.name << " side " << side << " " << i;
                }
            };
            if (c.column->kind == uint8_t(Kind::Float)) check(fv, float_lanes(got));
            else if (c.column->kind == uint8_t(Kind::Str)) check(sv, str_lanes(got));
            else check(iv, int_lanes(got));
        }
        EXPECT_EQ(gather_whole_decodes(), before + (c.in_place ? 0 : 1)) << c.name;
        const std::vector<uint64_t> past{n, 5};
        const std::string past_text =
            "index out of bounds: the len is " + std::to_string(n) + " but the index is " + std::to_string(n);
        EXPECT_EQ(stop_text([&] { (void)gather_rows(src, GatherIndices::of_plain(past)); }), past_text) << c.name;
        EXPECT_EQ(stop_text([&] { (void)gather_rows_in_row_order(src, past, row_order_new(past)); }), past_text)
            << c.name;
    }
}

// The integer words of ascending rows, from a column decoded whole (words,
// or offsets from its least value) and from one kept encoded in blocks of
// several encodings: the listed rows' values and validity; a repeated row, a
// row out of order (also across a 2048-row block of the list) and a row past
// the column stop before any value is read.
TEST(KernelsGather, AscendingIntsReadOrStop) {
    const uint64_t big = 70 * BLOCK_LANES + 300;
    auto values = [](uint64_t n, int64_t scale) {
        std::vector<OI> v(n);
        for (uint64_t i = 0; i < n; ++i)
            if (i % 11 != 4) v[i] = int64_t((i * 2654435761u) % 1000003) * scale - 77;
        return v;
    };
    const std::vector<OI> wide = values(5000, int64_t(1) << 40), narrow = values(5000, 3), kept = values(big, 1);
    const CellRef kept_col = aligned_blocks(Kind::Int, kept, [](uint64_t b, const std::vector<int64_t>& v, MaskIn m) {
        switch (b % 3) {
            case 0: return plain_int_block(v, m);
            case 1: return for_int_block(v, m);
            default: {
                CellRef d = delta_int_block(v, m);
                return d ? d : plain_int_block(v, m);
            }
        }
    });
    struct Col {
        const char* name;
        const std::vector<OI>* want;
        CellRef column;
    };
    const Col cols[] = {{"words", &wide, ints(wide)}, {"offsets", &narrow, ints(narrow)}, {"kept", &kept, kept_col}};
    for (const Col& c : cols) {
        const GatherSource src = gather_source_new(c.column);
        const uint64_t n = c.want->size();
        std::vector<uint64_t> rows;
        for (uint64_t r = 1; r < n; r += 1 + r % 5) rows.push_back(r);
        std::vector<int64_t> v(rows.size());
        std::vector<uint8_t> ok(rows.size());
        ASSERT_TRUE(gather_ascending_ints(src, rows, v.data(), ok.data())) << c.name;
        for (size_t i = 0; i < rows.size(); ++i) {
            const OI& w = (*c.want)[rows[i]];
            ASSERT_EQ(ok[i], w ? 1 : 0) << c.name << " " << i;
            if (w) ASSERT_EQ(v[i], *w) << c.name << " " << i;
        }
        std::vector<uint64_t> across(BLOCK_LANES + 1);
        std::iota(across.begin(), across.end(), 0);
        across[BLOCK_LANES] = BLOCK_LANES - 1;
        const std::vector<std::vector<uint64_t>> bad = {{3, 3}, {5, 2}, {0, n}, across};
        for (const std::vector<uint64_t>& b : bad) {
            std::vector<int64_t> bv(b.size());
            std::vector<uint8_t> bok(b.size());
            EXPECT_EQ(stop_text([&] { (void)gather_ascending_ints(src, b, bv.data(), bok.data()); }),
                      "index out of range: ascending int gather")
                << c.name << " " << b.size();
        }
    }
    EXPECT_TRUE(std::holds_alternative<GatherSource::Ints>(gather_source_new(cols[0].column).v));
    EXPECT_TRUE(std::holds_alternative<GatherSource::IntOffsets>(gather_source_new(cols[1].column).v));
    EXPECT_TRUE(std::holds_alternative<GatherSource::Blocks>(gather_source_new(cols[2].column).v));
    std::vector<int64_t> fv(1);
    std::vector<uint8_t> fok(1);
    const std::vector<uint64_t> one = {0};
    EXPECT_FALSE(gather_ascending_ints(gather_source_new(floats({1.5})), one, fv.data(), fok.data()));
}

// A row list's row order: the rows ascending over every digit of the largest
// row, each with its list position, equal rows in list order; rows too wide
// to share a word with their positions are sorted apart from them.
TEST(KernelsGather, RowOrderOfAList) {
    std::vector<uint64_t> scattered;
    for (uint64_t i = 0; i < 5000; ++i) scattered.push_back((i * 2654435761u) % 3001);
    for (const std::vector<uint64_t>& list : std::vector<std::vector<uint64_t>>{
             {},
             {7},
             {3, 1, 2, 1, 0, 3},
             {uint64_t(1) << 40, 5, (uint64_t(1) << 40) + 1, 5, 2048, 2047},
             {UINT64_MAX - 3, 9, UINT64_MAX - 3, 0, uint64_t(1) << 62, 9},
             scattered}) {
        const RowOrder o = row_order_new(list);
        ASSERT_EQ(o.rows.size(), list.size());
        ASSERT_EQ(o.at.size(), list.size());
        std::vector<uint8_t> seen(list.size(), 0);
        for (size_t k = 0; k < list.size(); ++k) {
            ASSERT_LT(o.at[k], list.size());
            EXPECT_EQ(list[o.at[k]], o.rows[k]);
            ++seen[o.at[k]];
            if (k) EXPECT_TRUE(o.rows[k - 1] < o.rows[k] || (o.rows[k - 1] == o.rows[k] && o.at[k - 1] < o.at[k]));
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), int64_t(list.size()));
    }
}

// A gather of a few rows from a large aligned column reads only their blocks
// (renumbered as a column of their own); it equals the lanes named and the
// column-wide route (the same source built as unaligned), for ascending,
// unordered, repeated and absent rows, rows in the short last block, rows
// falling in a block that cannot be read in place, and nearly one row per
// block; no whole decode.
TEST(KernelsGather, FewRowsReadOnlyTheirBlocks) {
    const uint64_t blocks = 200, n = blocks * BLOCK_LANES - 700;
    std::vector<OI> iv(n);
    std::vector<OF> fv(n);
    std::vector<OB> bv(n);
    std::vector<OS> sv(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t b = i / BLOCK_LANES;
        if (b == 7 || (b % 4 == 0 && i % 13 == 5)) continue;
        iv[i] = b % 3 == 2 ? 42 : int64_t(i * 7 % 1000) - 500;
        fv[i] = double(i) / 8;
        bv[i] = i % 3 == 0;
        sv[i] = b % 2 ? "s" + std::to_string(i % 100) : "a longer string number " + std::to_string(i);
    }
    const CellRef icol = aligned_blocks(Kind::Int, iv, [&](uint64_t b, const std::vector<int64_t>& v, MaskIn m) {
        return b == 11 ? delta_int_block(v, m) : b % 3 == 2 ? try_constant_int_block(v, m) : for_int_block(v, m);
    });
    const CellRef fcol = aligned_blocks(Kind::Float, fv, [](uint64_t, const std::vector<double>& v, MaskIn m) {
        return plain_float_block(v, m);
    });
    std::vector<CellRef> bool_blocks;
    for (uint64_t at = 0; at < n; at += BLOCK_LANES)
        bool_blocks.push_back(bools(std::vector<OB>(bv.begin() + at, bv.begin() + std::min(n, at + BLOCK_LANES))));
    const CellRef bcol = dir(Kind::Bool, std::move(bool_blocks));
    const CellRef scol = aligned_blocks(Kind::Str, sv, [&](uint64_t b, const std::vector<std::string>& v, MaskIn m) {
        const std::vector<std::string_view> views(v.begin(), v.end());
        if (b == 11) return try_dict_str_block(views, m);
        return b % 2 ? try_sym8_block(views, m) : views_block(views, m);
    });
    const uint64_t last = n - 1, block11 = 11 * BLOCK_LANES + 3;
    std::vector<std::vector<uint64_t>> lists = {
        {3, 70'000, 70'001, 200'000, last},                 // ascending, last block
        {last, 5, 300'000, 5, 123'456, 2'049, 2'048},       // unordered, repeated
        {9, 100, block11, 150'000},                         // ascending through the block read by decode
        {150'000, block11, 9},                              // unordered through it
        {7 * BLOCK_LANES + 1, 7 * BLOCK_LANES + 2},         // a block of nulls
    };
    // Nearly one row per block (the most a gather may list and still read
    // only its blocks), ascending and then reversed, past block 11.
    std::vector<uint64_t> per_block;
    for (uint64_t b = 0; b < blocks; ++b)
        if (b != 11) per_block.push_back(std::min(last, b * BLOCK_LANES + b * 37 % BLOCK_LANES));
    lists.push_back(per_block);
    lists.push_back(std::vector<uint64_t>(per_block.rbegin(), per_block.rend()));
    for (const CellRef& col : {icol, fcol, bcol, scol}) {
        const Kind kind = Kind(col->kind);
        for (const std::vector<uint64_t>& plain : lists) {
            std::vector<OptIndex> opt;
            for (uint64_t i = 0; i < plain.size(); ++i) opt.push_back({i % 3 == 1 ? 0u : 1u, plain[i]});
            for (int side = 0; side < 2; ++side) {
                const GatherIndices idx = side == 0 ? GatherIndices::of_plain(plain) : GatherIndices::of_optional(opt);
                const GatherSource few = gather_source_new(col, true), wide = gather_source_new(col, false);
                ASSERT_TRUE(std::get<GatherSource::Blocks>(few.v).aligned);
                const uint64_t before = gather_whole_decodes();
                auto got = gather_rows(few, idx);
                ASSERT_TRUE(got.has_value());
                const bool ascending = std::is_sorted(plain.begin(), plain.end());
                const bool in_place = kind != Kind::Bool && std::find(plain.begin(), plain.end(), block11) == plain.end();
                if (ascending || in_place)
                    EXPECT_EQ(gather_whole_decodes(), before) << "kind " << int(kind) << " rows " << plain[0];
                auto ref = gather_rows(wide, idx);
                ASSERT_TRUE(ref.has_value());
                const CellRef g = dir(kind, *got), r = dir(kind, *ref);
                ASSERT_EQ(g->lanes, plain.size());
                auto check = [&](const auto& want, const auto& a, const auto& b) {
                    for (uint64_t i = 0; i < plain.size(); ++i) {
                        const bool present = side == 0 || (opt[i].present & 1);
                        ASSERT_EQ(a[i], present ? want[plain[i]] : std::nullopt)
                            << "kind " << int(kind) << " side " << side << " row " << plain[i];
                        ASSERT_EQ(a[i], b[i]);
                    }
                };
                if (kind == Kind::Float) check(fv, float_lanes(g), float_lanes(r));
                else if (kind == Kind::Bool) check(bv, bool_lanes(g), bool_lanes(r));
                else if (kind == Kind::Str) check(sv, str_lanes(g), str_lanes(r));
                else check(iv, int_lanes(g), int_lanes(r));
            }
        }
        const GatherSource few = gather_source_new(col, true);
        EXPECT_EQ(stop_text([&] { (void)gather_rows(few, GatherIndices::of_plain(std::vector<uint64_t>{5, n})); }),
                  "index out of bounds: the len is " + std::to_string(n) + " but the index is " + std::to_string(n));
    }
}

// Unordered rows of a Views column, and each block's rows in ascending
// order, give block for block the bytes the text builders make of the
// gathered strings: views of every inline length and of long strings, nulls,
// one long string repeated at many rows (a constant) and only short strings
// (packed symbols).
TEST(KernelsGather, UnorderedTextBlocksAreTheBuildersBlocks) {
    const uint64_t n = 70 * BLOCK_LANES;
    std::vector<OS> sv(n);
    for (uint64_t i = 0; i < n; ++i) {
        if (i % 5 == 0) sv[i] = "one long repeated text value";
        else if (i % 5 == 1) sv[i] = "s" + std::to_string(i % 1000);
        else if (i % 7 != 3) sv[i] = std::string(i % 20, char('a' + i % 26)) + (i % 3 ? "" : "\x01");
    }
    const CellRef col = aligned_blocks(Kind::Str, sv, [](uint64_t, const std::vector<std::string>& v, MaskIn m) {
        const std::vector<std::string_view> views(v.begin(), v.end());
        return views_block(views, m);
    });
    GatherSource src = gather_source_new(col);
    ASSERT_TRUE(std::holds_alternative<GatherSource::Blocks>(src.v));
    ASSERT_NE(std::get<GatherSource::Blocks>(src.v).in_place(), nullptr);
    // Four output blocks: any rows, the repeated string, short strings, valid rows only.
    std::vector<uint64_t> rows;
    for (uint64_t k = 0; k < 4; ++k)
        for (uint64_t i = 0, x = k; rows.size() < (k + 1) * BLOCK_LANES; ++i) {
            x = (x * 6364136223846793005ull + 1442695040888963407ull);
            const uint64_t r = (x >> 11) % n;
            if ((k == 1 && r % 5 != 0) || (k == 2 && r % 5 != 1) || (k == 3 && !sv[r])) continue;
            rows.push_back(r);
        }
    const Encoding forms[] = {Encoding::Views, Encoding::Constant, Encoding::Sym8, Encoding::Views};
    for (bool ascending : {false, true}) {
        std::vector<CellRef> blocks;
        if (!ascending) {
            auto all = gather_rows(src, GatherIndices::of_plain(rows));
            ASSERT_TRUE(all.has_value());
            blocks = std::move(*all);
        } else {
            for (uint64_t k = 0; k < 4; ++k) {
                std::sort(rows.begin() + ptrdiff_t(k * BLOCK_LANES), rows.begin() + ptrdiff_t((k + 1) * BLOCK_LANES));
                const std::span<const uint64_t> part = std::span<const uint64_t>(rows).subspan(k * BLOCK_LANES, BLOCK_LANES);
                auto one = gather_rows(src, GatherIndices::of_plain(part));
                ASSERT_TRUE(one.has_value());
                ASSERT_EQ(one->size(), 1u);
                blocks.push_back(std::move((*one)[0]));
            }
        }
        ASSERT_EQ(blocks.size(), 4u);
        for (uint64_t k = 0; k < 4; ++k) {
            std::vector<std::string_view> want(BLOCK_LANES);
            std::vector<uint8_t> bitmap(MASK_BYTES, 0);
            bool nulls = false;
            for (uint64_t j = 0; j < BLOCK_LANES; ++j) {
                const OS& x = sv[rows[k * BLOCK_LANES + j]];
                if (x) want[j] = *x, mask_set(bitmap.data(), j);
                nulls |= !x;
            }
            const MaskIn mask = nulls ? MaskIn(bitmap) : NO_MASK;
            CellRef ref = try_constant_str_block(want, mask);
            if (!ref) ref = try_sym8_block(want, mask);
            if (!ref) ref = views_block(want, mask);
            const Cell& got = *blocks[k];
            SCOPED_TRACE(testing::Message() << "block " << k << " ascending " << ascending);
            EXPECT_EQ(got.enc(), forms[k]);
            EXPECT_EQ(got.enc(), ref->enc());
            EXPECT_EQ(got.lanes, ref->lanes);
            EXPECT_EQ(got.attrs, ref->attrs);
            EXPECT_EQ(got.child, ref->child);
            ASSERT_EQ(got.payload_len, ref->payload_len);
            EXPECT_EQ(std::memcmp(got.payload, ref->payload, got.payload_len), 0);
        }
    }
}

TEST(KernelsGather, CodesShareTheDictionary) {
    GatherSource src = gather_source_new(strs({"long-string-aaaa", "long-string-bbbb", "long-string-cccc"}));
    auto& c = std::get<GatherSource::Codes>(src.v);
    uint32_t before = c.dictionary->refcount.load();
    auto blocks = rows_of(src, {2, 0, 2});
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->encoding, uint8_t(Encoding::GlobalDict));
    EXPECT_EQ(blocks[0]->child_cell(), c.dictionary.get());
    EXPECT_EQ(c.dictionary->refcount.load(), before + 1);
    EXPECT_EQ(vector_into_str(blocks[0].get()).values,
              (std::vector<std::string>{"long-string-cccc", "long-string-aaaa", "long-string-cccc"}));
}

// Columns of 3 blocks (with nulls) in every flat gather source form, and one
// kept encoded, read through the ascending in-place route.
std::vector<std::pair<std::string, CellRef>> every_flat_source_form() {
    const uint64_t n = 3 * BLOCK_LANES;
    std::vector<OI> iv(n), ov(n);
    std::vector<OF> fv(n);
    std::vector<OB> bv(n);
    std::vector<OS> sym(n), longs(n), views(n);
    for (uint64_t i = 0; i < n; ++i) {
        const bool null = i % 5 == 2;
        iv[i] = null ? OI() : OI(int64_t(i * 977) - 5'000'000'000'000);
        ov[i] = OI(int64_t(1'000'000 + i % 700));
        fv[i] = null ? OF() : OF(double(i) / 8);
        bv[i] = null ? OB() : OB(i % 3 == 0);
        sym[i] = null ? OS() : OS("s" + std::to_string(i % 50));
        longs[i] = OS("a long dictionary string " + std::to_string(i % 40));
        views[i] = null ? OS() : OS("a long unrepeated string " + std::to_string(i));
    }
    std::vector<OF> kept(GATHER_WINDOW_BLOCKS * BLOCK_LANES + 5000);
    for (uint64_t i = 0; i < kept.size(); ++i) kept[i] = i % 9 == 0 ? OF() : OF(double(i % 1000));
    return {
        {"ints", ints(iv)},     {"offsets", ints(ov)},  {"floats", floats(fv)}, {"bools", bools(bv)},
        {"symbols", strs(sym)}, {"codes", strs(longs)}, {"views", strs(views)}, {"kept floats", floats(kept)},
    };
}

// Blocks of absent entries (a left join's unmatched rows) are, block for
// block, the cells a gather of that block alone makes: same encoding, lanes,
// attributes, header words and payload bytes, for every flat source form and
// for columns kept encoded; the blocks between them keep their values.
TEST(KernelsGather, AbsentBlocksAreTheBlocksAGatherMakes) {
    std::vector<std::pair<std::string, CellRef>> columns = every_flat_source_form();

    // Entries: two absent blocks, a block with both, two absent blocks, a
    // block absent but for its last entry, then a short absent tail.
    const uint64_t L = BLOCK_LANES, total = 6 * L + 100;
    auto entry = [&](uint64_t i, uint64_t rows) {
        const uint64_t b = i / L, j = i % L;
        const bool present = (b == 2 && j % 3 != 0) || (b == 5 && j == L - 1);
        return OptIndex{present ? 1u : 0u, present ? i % rows : 0};
    };
    auto same_cell = [](const CellRef& a, const CellRef& b, const std::string& what) {
        EXPECT_EQ(a->kind, b->kind) << what;
        EXPECT_EQ(a->encoding, b->encoding) << what;
        EXPECT_EQ(a->lanes, b->lanes) << what;
        EXPECT_EQ(a->attrs, b->attrs) << what;
        EXPECT_EQ(a->child, b->child) << what;
        EXPECT_EQ(a->min, b->min) << what;
        EXPECT_EQ(a->max, b->max) << what;
        ASSERT_EQ(a->payload_len, b->payload_len) << what;
        EXPECT_TRUE(std::equal(a->payload, a->payload + a->payload_len, b->payload)) << what;
    };
    for (auto& [name, col] : columns) {
        GatherSource src = gather_source_new(col);
        if (name == "kept floats") ASSERT_TRUE(std::holds_alternative<GatherSource::Blocks>(src.v));
        if (name == "offsets") ASSERT_TRUE(std::holds_alternative<GatherSource::IntOffsets>(src.v));
        if (name == "codes") ASSERT_TRUE(std::holds_alternative<GatherSource::Codes>(src.v));
        if (name == "symbols") ASSERT_TRUE(std::holds_alternative<GatherSource::Symbols>(src.v));
        if (name == "views") ASSERT_TRUE(std::holds_alternative<GatherSource::Views>(src.v));
        std::vector<OptIndex> idx(total);
        for (uint64_t i = 0; i < total; ++i) idx[i] = entry(i, col->lanes);
        auto all = gather_rows(src, GatherIndices::of_optional(idx));
        ASSERT_TRUE(all.has_value()) << name;
        ASSERT_EQ(all->size(), 7u) << name;
        for (uint64_t b = 0; b < all->size(); ++b) {
            const uint64_t s = b * L, m = std::min(L, total - s);
            auto alone = gather_rows(src, GatherIndices::of_optional(std::span(idx).subspan(s, m)));
            ASSERT_TRUE(alone.has_value() && alone->size() == 1) << name;
            same_cell((*all)[b], (*alone)[0], name + " block " + std::to_string(b));
        }
        // The gathered values against the column's own lanes.
        std::vector<CellRef> blocks = std::move(*all);
        CellRef out = dir(kind_from_byte(col->kind), std::move(blocks));
        std::vector<uint64_t> rows(total);
        for (uint64_t i = 0; i < total; ++i) rows[i] = idx[i].row;
        auto want = gather_rows(src, GatherIndices::of_plain(rows));
        ASSERT_TRUE(want.has_value());
        CellRef ref = dir(kind_from_byte(col->kind), std::move(*want));
        auto valid = [&](uint64_t i, bool ok) { return (idx[i].present & 1) && ok; };
        if (col->kind == uint8_t(Kind::Float)) {
            auto [v, ok] = vector_into_float(out.get());
            auto [w, wok] = vector_into_float(ref.get());
            for (uint64_t i = 0; i < total; ++i) {
                ASSERT_EQ(bool(ok[i]), valid(i, wok[i])) << name << " " << i;
                if (ok[i]) ASSERT_EQ(v[i], w[i]) << name << " " << i;
            }
        } else if (col->kind == uint8_t(Kind::Str)) {
            auto [v, ok] = vector_into_str(out.get());
            auto [w, wok] = vector_into_str(ref.get());
            for (uint64_t i = 0; i < total; ++i) {
                ASSERT_EQ(bool(ok[i]), valid(i, wok[i])) << name << " " << i;
                if (ok[i]) ASSERT_EQ(v[i], w[i]) << name << " " << i;
            }
        } else if (col->kind == uint8_t(Kind::Bool)) {
            auto [v, ok] = vector_into_bool(out.get());
            auto [w, wok] = vector_into_bool(ref.get());
            for (uint64_t i = 0; i < total; ++i) {
                ASSERT_EQ(bool(ok[i]), valid(i, wok[i])) << name << " " << i;
                if (ok[i]) ASSERT_EQ(v[i], w[i]) << name << " " << i;
            }
        } else {
            auto [v, ok] = vector_into_int(out.get());
            auto [w, wok] = vector_into_int(ref.get());
            for (uint64_t i = 0; i < total; ++i) {
                ASSERT_EQ(bool(ok[i]), valid(i, wok[i])) << name << " " << i;
                if (ok[i]) ASSERT_EQ(v[i], w[i]) << name << " " << i;
            }
        }
    }
}

// Optional entries given by their present ones only gather, block for
// block, the cells of the same entries listed in full (encoding, lanes,
// attributes, header words, payload bytes), for every flat source form and a
// column kept encoded; blocks of one present entry, of two naming the same
// row, of many, of every entry and of none among them.
TEST(KernelsGather, PresentEntriesGatherAsTheirListedForm) {
    const uint64_t n = 3 * BLOCK_LANES;
    // Floats whose present lanes hold NaN, both zeros, infinities and repeats
    // (zone maps, the null lanes' fill and constants in bits).
    const double odd[] = {std::nan(""), -0.0, 0.0, INFINITY, -INFINITY, 2.5, 2.5, -1.0};
    std::vector<OF> special(n);
    for (uint64_t i = 0; i < n; ++i) special[i] = i % 11 == 3 ? OF() : OF(odd[i % 8]);
    std::vector<std::pair<std::string, CellRef>> columns = every_flat_source_form();
    columns.push_back({"special floats", floats(special)});
    // Blocks: none; lanes 5 and 900 on one valid row; one lane; two of every
    // three lanes; every lane; the last lane, on a row most columns hold null;
    // three lanes of a short tail on ascending rows.
    const uint64_t L = BLOCK_LANES, total = 6 * L + 100;
    auto present = [&](uint64_t i) {
        const uint64_t b = i / L, j = i % L;
        return (b == 1 && (j == 5 || j == 900)) || (b == 2 && j == 77) || (b == 3 && j % 3 != 0) || b == 4 ||
               (b == 5 && j == L - 1) || (b == 6 && j % 40 == 1);
    };
    for (const auto& [name, col] : columns) {
        SCOPED_TRACE(name);
        const GatherSource src = gather_source_new(col);
        const uint64_t rows = col->lanes;
        std::vector<uint32_t> at;
        std::vector<uint64_t> row;
        std::vector<OptIndex> listed(total, OptIndex{0, 0});
        for (uint64_t i = 0; i < total; ++i) {
            if (!present(i)) continue;
            const uint64_t r = i / L == 1 ? 13 : i / L == 5 ? 7 : i / L == 6 ? 20 + i % L / 40 : i * 7919 % rows;
            at.push_back(uint32_t(i)), row.push_back(r);
            listed[i] = OptIndex{1, r};
        }
        auto got = gather_rows_present(src, total, at, row);
        auto want = gather_rows(src, GatherIndices::of_optional(listed));
        ASSERT_TRUE(got.has_value() && want.has_value());
        ASSERT_EQ(got->size(), want->size());
        for (size_t b = 0; b < got->size(); ++b) {
            const Cell *g = (*got)[b].get(), *w = (*want)[b].get();
            SCOPED_TRACE(testing::Message() << "block " << b);
            EXPECT_EQ(g->kind, w->kind);
            EXPECT_EQ(g->encoding, w->encoding);
            EXPECT_EQ(g->lanes, w->lanes);
            EXPECT_EQ(g->attrs, w->attrs);
            EXPECT_EQ(g->child, w->child);
            EXPECT_EQ(g->min, w->min);
            EXPECT_EQ(g->max, w->max);
            ASSERT_EQ(g->payload_len, w->payload_len);
            EXPECT_TRUE(std::equal(g->payload, g->payload + g->payload_len, w->payload));
        }
        // A present entry past the entries or past the column, or out of order, stops.
        std::vector<uint32_t> bad_at{3, 2};
        std::vector<uint64_t> two{0, 0};
        EXPECT_ANY_THROW((void)gather_rows_present(src, total, bad_at, two));
        EXPECT_ANY_THROW((void)gather_rows_present(src, 2, std::vector<uint32_t>{1, 2}, two));
        EXPECT_ANY_THROW((void)gather_rows_present(src, total, std::vector<uint32_t>{4}, std::vector<uint64_t>{rows}));
    }
}

TEST(KernelsGather, ShareBlockRange) {
    std::vector<int64_t> v(6244);
    for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(i * 31 % 1000);
    CellRef col = plain_ints(v);
    auto kids = col->children();
    auto ids = [](const std::optional<std::vector<CellRef>>& r) {
        std::vector<const Cell*> out;
        for (auto& c : *r) out.push_back(c.get());
        return out;
    };
    auto r1 = share_block_range(col, 2048, 6144);
    ASSERT_TRUE(r1);
    EXPECT_EQ(ids(r1), (std::vector<const Cell*>{kids[1], kids[2]}));
    auto r2 = share_block_range(col, 2048, 6244);
    ASSERT_TRUE(r2);
    EXPECT_EQ(ids(r2), (std::vector<const Cell*>{kids[1], kids[2], kids[3]}));
    EXPECT_FALSE(share_block_range(col, 1000, 2048));
    EXPECT_FALSE(share_block_range(col, 4096, 2048));
    auto r3 = share_block_range(col, 6144, 6144);
    ASSERT_TRUE(r3);
    EXPECT_TRUE(r3->empty());

    std::vector<CellRef> uneven;
    uneven.push_back(plain_int_block(std::vector<int64_t>(2048, 1), NO_MASK));
    uneven.push_back(plain_int_block(std::vector<int64_t>(1000, 1), NO_MASK));
    uneven.push_back(plain_int_block(std::vector<int64_t>(2048, 1), NO_MASK));
    CellRef bad = directory_cell(Kind::Int, std::move(uneven), 5096, false);
    EXPECT_FALSE(share_block_range(bad, 0, 2048));
    EXPECT_FALSE(share_block_range(bad, 0, 5096));
    EXPECT_TRUE(blocks_aligned(col.get()));
    EXPECT_FALSE(blocks_aligned(bad.get()));
    // The flag a caller found once decides as the walk would.
    EXPECT_EQ(ids(share_block_range(col, 2048, 6144, true)), ids(r1));
    EXPECT_FALSE(share_block_range(bad, 0, 2048, blocks_aligned(bad.get())));

    CellRef single = plain_ints(std::vector<int64_t>(100, 3));
    auto s = share_block_range(single, 0, 100);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)[0].get(), single.get());
    EXPECT_FALSE(share_block_range(single, 0, 50));
}

// The pooled walks over a Directory's block headers list the leaves and find
// the alignment the serial walks do, at one and several workers: blocks of
// uneven lengths, full blocks with a short last one, and one short block in
// the middle (in a later part of the walk than the first).
TEST(KernelsGather, PooledBlockWalksEqualTheSerialWalk) {
    auto column = [](uint64_t blocks, auto lanes_of) {
        std::vector<CellRef> kids;
        uint64_t rows = 0;
        for (uint64_t i = 0; i < blocks; ++i) {
            const uint64_t m = lanes_of(i);
            kids.push_back(int_constant_vector(int64_t(i), m));
            rows += m;
        }
        return directory_cell(Kind::Int, std::move(kids), rows, false);
    };
    const uint64_t B = 20000;
    struct Case {
        CellRef col;
        bool aligned;
    };
    const std::vector<Case> cases = {
        {column(B, [](uint64_t i) { return 1 + i % 7; }), false},
        {column(B, [&](uint64_t i) { return i + 1 == B ? 5 : BLOCK_LANES; }), true},
        {column(B, [](uint64_t i) { return i == 15000 ? 2047 : BLOCK_LANES; }), false},
        {column(B, [](uint64_t i) { return i == B - 2 ? 100 : BLOCK_LANES; }), false},
    };
    for (const Case& c : cases) {
        std::vector<Leaf> serial;
        vector_leaves(c.col.get(), serial);
        ASSERT_EQ(serial.size(), B);
        EXPECT_EQ(blocks_aligned(c.col.get()), c.aligned);
        for (uint64_t w : {1, 4, 8}) {
            std::vector<Leaf> pooled{Leaf{}};
            vector_leaves_pooled(c.col.get(), pooled, w);
            ASSERT_EQ(pooled.size(), serial.size()) << w;
            for (size_t i = 0; i < serial.size(); ++i) {
                ASSERT_EQ(pooled[i].value, serial[i].value) << w << " " << i;
                ASSERT_EQ(pooled[i].offset, serial[i].offset) << w << " " << i;
                ASSERT_EQ(pooled[i].lanes, serial[i].lanes) << w << " " << i;
                ASSERT_EQ(pooled[i].tag, serial[i].tag) << w << " " << i;
            }
            EXPECT_EQ(blocks_aligned_pooled(c.col.get(), w), c.aligned) << w;
        }
    }
    // Every column at once, beside a short unaligned Directory and a plain column.
    const CellRef few = column(3, [](uint64_t i) { return i == 0 ? 7 : BLOCK_LANES; });
    const CellRef plain = ints({1, 2, 3});
    std::vector<const Cell*> cells;
    std::vector<uint8_t> want;
    for (const Case& c : cases) cells.push_back(c.col.get()), want.push_back(c.aligned);
    cells.push_back(few.get()), want.push_back(0);
    cells.push_back(plain.get()), want.push_back(1);
    for (uint64_t w : {1, 4, 8}) EXPECT_EQ(blocks_aligned_pooled(cells, w), want) << w;
}

TEST(KernelsGather, ColumnsIdentityAndErrors) {
    EXPECT_TRUE(gather_columns({}, {}, {}, 4)->empty());
    std::vector<GatherDescriptor> d0{{GatherSide::Plain, ints({1, 2})}, {GatherSide::Plain, strs({"a", "b"})}};
    auto empty = *gather_columns(d0, {}, {}, 4);
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0]->lanes, 0u);
    EXPECT_EQ(empty[0]->kind, uint8_t(Kind::Int));
    EXPECT_EQ(empty[1]->kind, uint8_t(Kind::Str));

    CellRef probe = ints({10, 11, 12});
    CellRef build = ints({20, 21, 22});
    std::vector<uint64_t> plain{0, 1, 2};
    std::vector<OptIndex> opt{{1, 2}, {0, 0}, {1, 0}};
    std::vector<GatherDescriptor> d{{GatherSide::Plain, probe}, {GatherSide::Optional, build}};
    auto out = *gather_columns(d, plain, opt, 4);
    EXPECT_EQ(out[0].get(), probe.get());
    EXPECT_EQ(int_lanes(out[1]), (std::vector<OI>{22, N, 20}));

    std::vector<GatherDescriptor> d4{{GatherSide::Plain, ints({1, 2, 3, 4})}};
    auto general = *gather_columns(d4, plain, {}, 4);
    EXPECT_NE(general[0].get(), d4[0].column.get());
    EXPECT_EQ(int_lanes(general[0]), (std::vector<OI>{1, 2, 3}));

    std::vector<OptIndex> past{{1, 3}};
    std::vector<GatherDescriptor> dopt{{GatherSide::Optional, build}};
    EXPECT_EQ(gather_columns(dopt, {}, past, 4).error(), KernelError::shape());
    std::vector<GatherDescriptor> dt{{GatherSide::Plain, cell_new_ref(Kind::Table, Encoding::Directory, 3)}};
    EXPECT_EQ(gather_columns(dt, std::vector<uint64_t>{2, 1}, {}, 4).error(), KernelError::type());
}

TEST(KernelsGather, ChunksAndParallelEqualSerial) {
    const uint64_t n = 70000;
    std::vector<uint64_t> plain(n);
    std::vector<OptIndex> opt(n);
    for (uint64_t i = 0; i < n; ++i) {
        plain[i] = (i * 48271) % n;
        opt[i] = OptIndex{i % 10 == 3 ? 0u : 1u, (i * 16807) % n};
    }
    std::vector<OI> iv(n);
    std::vector<std::optional<std::string>> sv(n);
    for (uint64_t i = 0; i < n; ++i) {
        iv[i] = i % 17 == 0 ? OI() : OI(int64_t(i) * 3);
        sv[i] = "row-string-" + std::to_string(i % 5000);
    }
    CellRef dates = ints(iv, Kind::Date);
    CellRef words = strs(sv);
    std::vector<GatherDescriptor> d{{GatherSide::Plain, dates}, {GatherSide::Optional, words}, {GatherSide::Optional, dates}};
    auto serial = *gather_columns(d, plain, opt, 1);
    auto par = *gather_columns(d, plain, opt, 4);
    ASSERT_EQ(serial.size(), 3u);
    for (size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(par[c]->lanes, n);
        ASSERT_EQ(par[c]->encoding, uint8_t(Encoding::Directory));
        auto kids = par[c]->children();
        ASSERT_EQ(kids.size(), 35u);
        EXPECT_EQ(kids[34]->lanes, 368u);
        for (size_t k = 0; k + 1 < kids.size(); ++k) EXPECT_EQ(kids[k]->lanes, 2048u);
    }
    EXPECT_EQ(par[0]->kind, uint8_t(Kind::Date));
    for (Cell* k : par[1]->children()) {
        ASSERT_EQ(k->encoding, uint8_t(Encoding::GlobalDict));
        EXPECT_EQ(k->child_cell(), par[1]->children()[0]->child_cell());
    }
    EXPECT_EQ(int_lanes(serial[0]), int_lanes(par[0]));
    EXPECT_EQ(int_lanes(serial[2]), int_lanes(par[2]));
    auto ss = vector_into_str(serial[1].get()), ps = vector_into_str(par[1].get());
    EXPECT_EQ(ss.values, ps.values);
    EXPECT_EQ(ss.validity, ps.validity);
    // And against the rows themselves.
    auto got = int_lanes(par[0]);
    auto opt_got = int_lanes(par[2]);
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(got[i], iv[plain[i]]) << i;
        ASSERT_EQ(opt_got[i], (opt[i].present ? iv[opt[i].row] : OI())) << i;
        ASSERT_EQ(ps.validity[i], opt[i].present ? 1 : 0);
        if (opt[i].present) ASSERT_EQ(ps.values[i], *sv[opt[i].row]);
    }
}

// The case's blocks repeated into a column of more than GATHER_WINDOW_BLOCKS
// blocks, which gathers keep encoded; none for Str columns and whole-column
// cells.
std::optional<fixtures::RoundTripCase> kept_encoded(const fixtures::RoundTripCase& c) {
    const Kind kind = c.expected.kind;
    if (kind == Kind::Str || c.expected.size() == 0) return std::nullopt;
    std::vector<CellRef> blocks;
    if (c.column->encoding == uint8_t(Encoding::Directory)) {
        for (Cell* b : c.column->children()) blocks.push_back(CellRef::retain(b));
    } else if (c.column->lanes <= BLOCK_LANES) {
        blocks.push_back(c.column);
    } else {
        return std::nullopt;
    }
    fixtures::RoundTripCase k{c.name + "_kept", {}, {}};
    k.expected.kind = kind;
    std::vector<CellRef> all;
    while (all.size() <= GATHER_WINDOW_BLOCKS || k.expected.size() <= GATHER_WINDOW_BLOCKS * BLOCK_LANES) {
        for (const CellRef& b : blocks) all.push_back(b);
        auto& e = k.expected;
        const auto& w = c.expected;
        e.ints.insert(e.ints.end(), w.ints.begin(), w.ints.end());
        e.floats.insert(e.floats.end(), w.floats.begin(), w.floats.end());
        e.bools.insert(e.bools.end(), w.bools.begin(), w.bools.end());
        e.validity.insert(e.validity.end(), w.validity.begin(), w.validity.end());
    }
    k.column = dir(kind, std::move(all));
    return k;
}

// Every encoding of every kind, gathered by a shuffled plain list and by an
// optional list with absent entries (or with every entry present, as an inner
// join's), equals the indexed expected lanes. The same blocks kept encoded in
// a long column are gathered by ascending lists, as a probe side's matches
// are: sparse (one row in ten, some listed twice, read in place) and dense
// (three rows in four, blocks decoded whole).
TEST(KernelsGather, DifferentialOverEveryEncoding) {
    int ran = 0, kept = 0;
    auto check = [&](const fixtures::RoundTripCase& c, const std::vector<uint64_t>& plain,
                     const std::vector<OptIndex>& opt) {
        const auto& e = c.expected;
        std::vector<GatherDescriptor> d{{GatherSide::Plain, c.column}, {GatherSide::Optional, c.column}};
        auto out = gather_columns(d, plain, opt, 2);
        ASSERT_TRUE(out.has_value()) << c.name;
        ASSERT_EQ((*out)[0]->kind, uint8_t(e.kind)) << c.name;
        for (int side = 0; side < 2; ++side) {
            const CellRef& col = (*out)[side];
            std::vector<uint8_t> want_valid;
            std::vector<uint64_t> src;
            for (uint64_t i = 0; i < plain.size(); ++i) {
                bool present = side == 0 || opt[i].present;
                uint64_t r = side == 0 ? plain[i] : opt[i].row;
                src.push_back(r);
                want_valid.push_back(present && e.validity[r]);
            }
            auto pick = [&](const auto& vals) {
                std::decay_t<decltype(vals)> w;
                for (uint64_t r : src) w.push_back(vals[r]);
                return w;
            };
            switch (e.kind) {
                case Kind::Bool: {
                    auto [v, ok] = vector_into_bool(col.get());
                    fixtures::expect_lanes(c.name, pick(e.bools), v, want_valid, ok);
                    break;
                }
                case Kind::Float: {
                    auto [v, ok] = vector_into_float(col.get());
                    fixtures::expect_lanes(c.name, pick(e.floats), v, want_valid, ok);
                    break;
                }
                case Kind::Str: {
                    auto [v, ok] = vector_into_str(col.get());
                    fixtures::expect_lanes(c.name, pick(e.strs), v, want_valid, ok);
                    break;
                }
                default: {
                    auto [v, ok] = vector_into_int(col.get());
                    fixtures::expect_lanes(c.name, pick(e.ints), v, want_valid, ok);
                }
            }
        }
        ++ran;
    };
    for (auto& c : fixtures::roundtrip_cases()) {
        const uint64_t n = c.expected.size();
        if (n == 0) continue;
        for (uint64_t absent_every : {4, 0}) {
            std::vector<uint64_t> plain;
            std::vector<OptIndex> opt;
            for (uint64_t i = 0; i < n + 5; ++i) {
                plain.push_back((i * 7 + 3) % n);
                opt.push_back(OptIndex{absent_every && i % absent_every == 1 ? 0u : 1u, (i * 13) % n});
            }
            check(c, plain, opt);
        }
        std::optional<fixtures::RoundTripCase> k = kept_encoded(c);
        if (!k) continue;
        ASSERT_TRUE(std::holds_alternative<GatherSource::Blocks>(gather_source_new(k->column).v)) << k->name;
        const uint64_t before = gather_whole_decodes();
        for (bool sparse : {true, false}) {
            std::vector<uint64_t> plain;
            std::vector<OptIndex> opt;
            for (uint64_t r = 0; r < k->expected.size(); ++r) {
                const uint64_t h = (r * 2654435761u) >> 7;
                if (sparse ? h % 10 != 0 : h % 4 == 0) continue;
                for (uint64_t t = 0; t < (sparse && h % 3 == 0 ? 2 : 1); ++t) {
                    plain.push_back(r);
                    // An absent entry names row 0, out of the rows' order.
                    opt.push_back(OptIndex{h % 7 == 1 ? 0u : 1u, h % 7 == 1 ? 0 : r});
                }
            }
            check(*k, plain, opt);
        }
        EXPECT_EQ(gather_whole_decodes(), before) << k->name;
        ++kept;
    }
    EXPECT_GT(ran, 200);
    EXPECT_GT(kept, 40);
}

}  // namespace
}  // namespace dravik
