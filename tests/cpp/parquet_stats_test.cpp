// Statistics: decoding into engine values, row-group pruning with its order
// rules, chunk ranges and path summaries.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "io/parquet/stats.h"
#include "native_tmpdir.h"
#include "parquet_bytes.h"

using namespace dravik;
using namespace dravik::parquet_test;

namespace {

ColumnSchema column(std::string name, Kind kind, int32_t physical, ValueConversion conv = {}, bool nullable = true) {
    ColumnSchema c;
    c.name = std::move(name);
    c.kind = kind;
    c.physical_type = physical;
    c.conversion = conv;
    c.nullable = nullable;
    return c;
}

// The length comes from the iterators, so zero bytes survive: the int64 value 3 becomes an
// eight-byte string whose last seven bytes are zero. Building from a bare char pointer would stop
// at the first of them.
std::string s(const Bytes& b) { return std::string(b.begin(), b.end()); }

// By default both pairs of bounds are filled. With newer false only min and max are set, which is
// how the old_only cases get a chunk without min_value and max_value. null_count is left alone, so
// a test that needs one sets it afterwards.
ColumnChunkMeta chunk(std::optional<std::string> min, std::optional<std::string> max, bool newer = true) {
    ColumnChunkMeta m;
    m.min = min;
    m.max = max;
    if (newer) {
        m.min_value = min;
        m.max_value = max;
    }
    return m;
}

ColumnRange lower(std::string name, RangeBound b) { return {std::move(name), b, std::nullopt, std::nullopt}; }
ColumnRange upper(std::string name, RangeBound b) { return {std::move(name), std::nullopt, b, std::nullopt}; }
ColumnRange ne(std::string name, RangeBound b) { return {std::move(name), std::nullopt, std::nullopt, b}; }

}  // namespace

TEST(ParquetStats, DecodeStatValue) {
    // The scale multiplies the raw value: 3 * 1,000,000 = 3,000,000. The same step on 2^50 gives
    // about 1.1e21, far above the int64 limit of about 9.2e18, so that value cannot be
    // represented.
    const ColumnSchema ts_ms = column("t", Kind::Timestamp, PHYSICAL_INT64, {ConversionTag::Scale, 1'000'000});
    EXPECT_EQ(decode_stat_value(s(le<int64_t>({3})), ts_ms), StatValue{int64_t(3'000'000)});
    // Outside the nanosecond range: absent, never wrapped.
    EXPECT_EQ(decode_stat_value(s(le<int64_t>({int64_t(1) << 50})), ts_ms), std::nullopt);
    const ColumnSchema u32 = column("u", Kind::Int, PHYSICAL_INT32, {ConversionTag::Unsigned32, 1});
    EXPECT_EQ(decode_stat_value(s(le<uint32_t>({0xffffffffu})), u32), StatValue{int64_t(4294967295)});
    // The input holds eight bytes for a four-byte type. The first four decode to 1.5 and the
    // trailing 9.0 does not affect the result. Too few bytes, as in the two-byte INT32 case below,
    // give no value.
    EXPECT_EQ(decode_stat_value(s(le<float>({1.5f, 9.f})), column("f", Kind::Float, PHYSICAL_FLOAT)), StatValue{1.5});
    EXPECT_EQ(decode_stat_value("ab", column("s", Kind::Str, PHYSICAL_BYTE_ARRAY)), StatValue{std::string("ab")});
    EXPECT_EQ(decode_stat_value("\xff", column("s", Kind::Str, PHYSICAL_BYTE_ARRAY)), std::nullopt);
    EXPECT_EQ(decode_stat_value("\x01", column("b", Kind::Bool, PHYSICAL_BOOLEAN)), std::nullopt);
    EXPECT_EQ(decode_stat_value("\x01\x02", column("i", Kind::Int, PHYSICAL_INT32)), std::nullopt);
    ColumnSchema u64 = column("w", Kind::Int, PHYSICAL_INT64);
    u64.unsigned64 = true;
    EXPECT_EQ(decode_stat_value(s(le<int64_t>({1})), u64), std::nullopt);
}

TEST(ParquetStats, Pruning) {
    const std::vector<ColumnSchema> ints{column("x", Kind::Int, PHYSICAL_INT64)};
    auto i64 = [](int64_t v) { return s(le<int64_t>({v})); };
    // The argument's type picks the kind of bound, so B(10.0) and B(int64_t(10)) differ. That is
    // why integer bounds are cast, and the cases that mix Int and Float expect no pruning.
    auto B = [](auto v) { return RangeBound{v}; };
    // A group may be dropped only when its range proves that no row can match. Bounds are
    // inclusive: for lower bound 10, max 9 prunes and max 10 does not. For ne 3, an Int chunk with
    // min and max both 3 prunes, but a Float chunk of 2.0 to 2.0 is kept under ne 2.0, since a NaN
    // row would satisfy the inequality and can be left out of the bounds.
    struct Case {
        const char* name;
        std::vector<ColumnSchema> cols;
        ColumnRange bound;
        ColumnChunkMeta chunk;
        bool prunable;
    } cases[] = {
        {"lower_keeps_max_equal", ints, lower("x", B(int64_t(10))), chunk(i64(0), i64(10)), false},
        {"lower_prunes_max_below", ints, lower("x", B(int64_t(10))), chunk(i64(0), i64(9)), true},
        {"upper_prunes_min_above", ints, upper("x", B(int64_t(5))), chunk(i64(6), i64(9)), true},
        {"upper_keeps_min_equal", ints, upper("x", B(int64_t(5))), chunk(i64(5), i64(9)), false},
        {"ne_prunes_single_value", ints, ne("x", B(int64_t(3))), chunk(i64(3), i64(3)), true},
        {"ne_keeps_range", ints, ne("x", B(int64_t(3))), chunk(i64(3), i64(4)), false},
        {"other_column_ignored", ints, lower("y", B(int64_t(10))), chunk(i64(0), i64(9)), false},
        {"float_bound_on_int", ints, lower("x", B(10.0)), chunk(i64(0), i64(9)), false},
        {"absent_statistics", ints, lower("x", B(int64_t(10))), ColumnChunkMeta{}, false},
        {"float_nan_max",
         {column("x", Kind::Float, PHYSICAL_DOUBLE)},
         lower("x", B(1.0)),
         chunk(s(le<double>({0.0})), s(le<double>({std::nan("")}))),
         false},
        {"float_ne_never",
         {column("x", Kind::Float, PHYSICAL_DOUBLE)},
         ne("x", B(2.0)),
         chunk(s(le<double>({2.0})), s(le<double>({2.0}))),
         false},
        {"int_bound_on_float",
         {column("x", Kind::Float, PHYSICAL_DOUBLE)},
         lower("x", B(int64_t(5))),
         chunk(s(le<double>({0.0})), s(le<double>({1.0}))),
         false},
        {"str_prunes_a", {column("x", Kind::Str, PHYSICAL_BYTE_ARRAY)}, lower("x", B(std::string("b"))), chunk("0", "a"), true},
        {"str_keeps_ba", {column("x", Kind::Str, PHYSICAL_BYTE_ARRAY)}, lower("x", B(std::string("b"))), chunk("0", "ba"), false},
        {"str_old_only_never",
         {column("x", Kind::Str, PHYSICAL_BYTE_ARRAY)},
         lower("x", B(std::string("b"))),
         chunk("0", "a", false),
         false},
        {"str_not_utf8", {column("x", Kind::Str, PHYSICAL_BYTE_ARRAY)}, lower("x", B(std::string("b"))), chunk("0", "\xff"), false},
        {"u32_old_only_never",
         {column("x", Kind::Int, PHYSICAL_INT32, {ConversionTag::Unsigned32, 1})},
         lower("x", B(int64_t(10))),
         chunk(s(le<int32_t>({0})), s(le<int32_t>({1})), false),
         false},
        {"u32_newer_prunes",
         {column("x", Kind::Int, PHYSICAL_INT32, {ConversionTag::Unsigned32, 1})},
         lower("x", B(int64_t(4294967295))),
         chunk(s(le<int32_t>({0})), s(le<int32_t>({-2}))),
         true},
        {"ms_compares_in_ns",
         {column("x", Kind::Timestamp, PHYSICAL_INT64, {ConversionTag::Scale, 1'000'000})},
         lower("x", B(int64_t(5'000'001))),
         chunk(i64(1), i64(5)),
         true},
        {"ms_keeps_equal_ns",
         {column("x", Kind::Timestamp, PHYSICAL_INT64, {ConversionTag::Scale, 1'000'000})},
         lower("x", B(int64_t(5'000'000))),
         chunk(i64(1), i64(5)),
         false},
    };
    // Each case is one row group with one column. In u32_newer_prunes the bytes of -2 read
    // unsigned as 4294967294, one below the bound, so the group is pruned. In ms_compares_in_ns
    // the max of 5 scales to 5,000,000, below 5,000,001; in ms_keeps_equal_ns the bound equals it
    // and the group stays.
    for (const Case& c : cases)
        EXPECT_EQ(row_group_prunable({c.bound}, c.cols, {c.chunk}), c.prunable) << c.name;
    // Equality gives both bounds; no bounds never prune.
    const ColumnRange eq{"x", RangeBound{int64_t(5)}, RangeBound{int64_t(5)}, std::nullopt};
    EXPECT_TRUE(row_group_prunable({eq}, ints, {chunk(i64(6), i64(7))}));
    EXPECT_FALSE(row_group_prunable({eq}, ints, {chunk(i64(5), i64(7))}));
    EXPECT_FALSE(row_group_prunable({}, ints, {chunk(i64(6), i64(7))}));
    // A uint64 chunk holding 1 and 2^63 + 5 has min 1 and max read signed
    // below it; its statistics are never used.
    ColumnSchema u64 = column("x", Kind::Int, PHYSICAL_INT64);
    u64.unsigned64 = true;
    // Read signed, 2^63 + 5 is a large negative number. The lower bound 2 would then seem to lie
    // above the max, and pruning would lose a row that matches.
    for (const ColumnRange& b : {lower("x", B(int64_t(2))), upper("x", B(int64_t(0))), ne("x", B(int64_t(1)))})
        EXPECT_FALSE(row_group_prunable({b}, {u64}, {chunk(i64(1), i64(int64_t(uint64_t(1) << 63 | 5)))}));
}

TEST(ParquetStats, ChunkValueRange) {
    FileMeta meta;
    // Only i is declared non-nullable. The test sets no null count on its chunk, so no_nulls has
    // to follow from the schema there, while the nullable n carries a count of 2.
    meta.columns = {column("i", Kind::Int, PHYSICAL_INT64, {}, false), column("n", Kind::Int, PHYSICAL_INT64),
                    column("s", Kind::Str, PHYSICAL_BYTE_ARRAY)};
    ColumnChunkMeta nulls2 = chunk(s(le<int64_t>({1})), s(le<int64_t>({9})));
    nulls2.null_count = 2;
    meta.row_groups = {RowGroupMeta{{chunk(s(le<int64_t>({-4})), s(le<int64_t>({4}))), nulls2, chunk("a", "b")}, 10}};
    auto r = chunk_value_range(meta, 0, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->min, StatValue{int64_t(-4)});
    EXPECT_EQ(r->max, StatValue{int64_t(4)});
    EXPECT_TRUE(r->no_nulls);
    EXPECT_FALSE(chunk_value_range(meta, 0, 1)->no_nulls);
    // Column s has both bounds set, "a" and "b", and still yields no range, so callers must be
    // ready for an empty result even when statistics are present.
    EXPECT_FALSE(chunk_value_range(meta, 0, 2));
}

TEST(ParquetStats, Summary) {
    native_test::TmpDir dir;
    // Two files: x (Int, min 4 / 2), s (Str without exactness), f (Float), e all null.
    auto file = [&](const std::string& name, int64_t lo, int64_t hi, std::optional<int64_t> nulls) {
        auto stats = [&](ColumnSpec::Chunk k, std::string mn, std::string mx, std::optional<int64_t> nc) {
            k.min_value = mn;
            k.max_value = mx;
            k.null_count = nc;
            return k;
        };
        std::vector<ColumnSpec> cols{
            {"x", 2, 1, std::nullopt, {stats({}, s(le<int64_t>({lo})), s(le<int64_t>({hi})), nulls)}},
            {"s", 6, 1, std::nullopt, {stats({}, "a", "z", 0)}},
            {"f", 5, 0, std::nullopt, {stats({}, s(le<double>({1.0})), s(le<double>({2.0})), std::nullopt)}},
            {"e", 2, 1, std::nullopt, {{}}},
        };
        // The row count passed to build_file is also 10, so e holds no value at all. The summary
        // must report that as Empty, which differs from Unavailable, the state for columns that
        // have values but no usable extreme.
        cols[3].chunks[0].null_count = 10;
        Bytes b = build_file(cols, {10});
        native_test::write_bytes(dir.file(name), std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    };
    file("a.parquet", 4, 8, 1);
    file("b.parquet", 2, 6, 0);
    Schema want{{"x", Kind::Int}, {"s", Kind::Str}, {"f", Kind::Float}, {"e", Kind::Int}};
    auto r = parquet_stats_summary(dir.path(), want);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 4u);
    const auto& x = (*r)[0];
    EXPECT_TRUE(x.count_exact);
    // Two files of ten rows give 20, and null counts of 1 and 0 leave 19. Extremes merge across
    // files: the smaller of 4 and 2, and the larger of 8 and 6.
    EXPECT_EQ(x.non_null_count, 19);
    EXPECT_EQ(x.min.state, SummaryExtreme::State::Value);
    EXPECT_EQ(x.min.value, StatValue{int64_t(2)});
    EXPECT_EQ(x.max.value, StatValue{int64_t(8)});
    EXPECT_EQ((*r)[1].min.state, SummaryExtreme::State::Unavailable);
    EXPECT_EQ((*r)[2].min.state, SummaryExtreme::State::Unavailable);
    // Count and extremes are judged separately: f has no usable min, and its spec gives no null
    // count, yet all 20 rows count as non-null.
    EXPECT_TRUE((*r)[2].count_exact);
    EXPECT_EQ((*r)[2].non_null_count, 20);
    EXPECT_EQ((*r)[3].non_null_count, 0);
    EXPECT_TRUE((*r)[3].count_exact);
    EXPECT_EQ((*r)[3].min.state, SummaryExtreme::State::Empty);
    EXPECT_EQ(parquet_stats_summary(dir.path(), Schema{{"q", Kind::Int}}).error(),
              EngineError::format("column q is not in the file"));
    // Both files store x as Int, so a request for Str fails with a type error instead of
    // converting.
    EXPECT_EQ(parquet_stats_summary(dir.path(), Schema{{"x", Kind::Str}}).error(), EngineError::type());
}
