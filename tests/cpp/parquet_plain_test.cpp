// PLAIN value decoders: byte cases per physical type and the checked scaling
// of timestamps and times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "io/parquet/plain.h"

using namespace dravik;

namespace {

using Bytes = std::vector<uint8_t>;

// Shifting each value out byte by byte fixes the order whatever the host's byte order. The cast to
// unsigned comes before the shift, so negative values give their two's complement bytes: -3
// becomes fd followed by seven ff.
Bytes le64(std::initializer_list<int64_t> vs) {
    Bytes b;
    for (int64_t v : vs)
        for (int k = 0; k < 8; ++k) b.push_back(uint8_t(uint64_t(v) >> (8 * k)));
    return b;
}

// Each value is a four-byte little-endian length and then its bytes, with no terminator. The
// length counts bytes, not characters, and an empty string still takes four zero bytes.
Bytes text(std::initializer_list<std::string_view> vs) {
    Bytes b;
    for (auto v : vs) {
        uint32_t l = uint32_t(v.size());
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(l >> (8 * k)));
        b.insert(b.end(), v.begin(), v.end());
    }
    return b;
}

}  // namespace

// The same four ff bytes must widen to -1 or to 2^32 - 1 depending on the conversion tag alone,
// since the physical type is equal in both calls.
TEST(ParquetPlain, Int32SignAndZeroExtension) {
    Bytes b{0xff, 0xff, 0xff, 0xff};
    auto s = decode_plain_ints(b, PHYSICAL_INT32, ConversionTag::AsStored, 1, 1);
    auto u = decode_plain_ints(b, PHYSICAL_INT32, ConversionTag::Unsigned32, 1, 1);
    ASSERT_TRUE(s && u);
    EXPECT_EQ(*s, std::vector<int64_t>{-1});
    EXPECT_EQ(*u, std::vector<int64_t>{4294967295});
}

TEST(ParquetPlain, ScaleMultipliesByTheFactor) {
    auto r = decode_plain_ints(le64({2, -3}), PHYSICAL_INT64, ConversionTag::Scale, 1000000, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<int64_t>{2000000, -3000000}));
    // Time in milliseconds stored as INT32.
    Bytes t{0xe8, 0x03, 0, 0};
    // The bytes e8 03 are 0x03e8 = 1000 ms, and 1000 * 1000000 is one second in nanoseconds. The
    // product exceeds what 32 bits hold in general, so widening has to come before scaling.
    auto ms = decode_plain_ints(t, PHYSICAL_INT32, ConversionTag::Scale, 1000000, 1);
    ASSERT_TRUE(ms);
    EXPECT_EQ(*ms, std::vector<int64_t>{1000000000});
    // The factor applies only under Scale.
    auto stored = decode_plain_ints(le64({2}), PHYSICAL_INT64, ConversionTag::AsStored, 1000000, 1);
    EXPECT_EQ(*stored, std::vector<int64_t>{2});
}

TEST(ParquetPlain, ScaledValuesOutsideTheNanosecondRangeAreRefused) {
    // 3000-01-01 in milliseconds and microseconds, and the edges of the range.
    const int64_t ms3000 = 32503680000000;
    // The year 3000 comes to about 3.25e19 ns, above the int64 maximum of about 9.22e18. For the
    // lower edge, min / 1000 truncates to -9223372036854775; one less, times 1000, lands 192 below
    // the minimum.
    for (auto [v, factor] : {std::pair<int64_t, int64_t>{ms3000, 1000000}, {ms3000 * 1000, 1000},
                             {std::numeric_limits<int64_t>::min() / 1000 - 1, 1000}}) {
        // The leading 0 scales without trouble, so the refusal shows that one bad value fails the
        // whole call and no partial result is returned.
        auto r = decode_plain_ints(le64({0, v}), PHYSICAL_INT64, ConversionTag::Scale, factor, 2);
        ASSERT_FALSE(r) << v;
        EXPECT_EQ(r.error(), EngineError::format("value out of the nanosecond range"));
    }
    // Truncating division gives 9223372036854775, whose product with 1000 is 807 below the
    // maximum. One step further in either direction would overflow.
    const int64_t top = std::numeric_limits<int64_t>::max() / 1000;
    auto ok = decode_plain_ints(le64({top, -top}), PHYSICAL_INT64, ConversionTag::Scale, 1000, 2);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<int64_t>{top * 1000, -top * 1000}));
}

TEST(ParquetPlain, IntsCheckTheirByteCount) {
    // Three INT32 values need twelve bytes. Eleven is one short and is refused, while the
    // thirteenth byte is surplus and is ignored.
    Bytes eleven(11, 1), thirteen(13, 1);
    auto short_r = decode_plain_ints(eleven, PHYSICAL_INT32, ConversionTag::AsStored, 1, 3);
    ASSERT_FALSE(short_r);
    EXPECT_EQ(short_r.error(), EngineError::format("value data truncated"));
    auto ok = decode_plain_ints(thirteen, PHYSICAL_INT32, ConversionTag::AsStored, 1, 3);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, std::vector<int64_t>(3, 0x01010101));
    // A count whose byte size wraps 64 bits is still refused.
    auto wrap = decode_plain_ints(eleven, PHYSICAL_INT64, ConversionTag::AsStored, 1, uint64_t(1) << 61);
    // 2^61 values of eight bytes make 2^64, which is 0 in 64 bits. A check that multiplied first
    // would find eleven bytes enough.
    ASSERT_FALSE(wrap);
    EXPECT_EQ(wrap.error(), EngineError::format("value data truncated"));
}

TEST(ParquetPlain, Floats) {
    Bytes f(8);
    float a = 1.5f, b = -0.1f;
    std::memcpy(f.data(), &a, 4);
    std::memcpy(f.data() + 4, &b, 4);
    auto r = decode_plain_floats(f, PHYSICAL_FLOAT, 2);
    ASSERT_TRUE(r);
    // Widening is exact but -0.1f is not the double -0.1, so the expected value has to go through
    // float as well.
    EXPECT_EQ(*r, (std::vector<double>{1.5, double(-0.1f)}));
    Bytes d(16);
    double x = 2.25, y = -1e300;
    std::memcpy(d.data(), &x, 8);
    std::memcpy(d.data() + 8, &y, 8);
    auto rd = decode_plain_floats(d, PHYSICAL_DOUBLE, 2);
    ASSERT_TRUE(rd);
    EXPECT_EQ(*rd, (std::vector<double>{2.25, -1e300}));
    // Three doubles need 24 bytes and only 16 are there.
    auto cut = decode_plain_floats(d, PHYSICAL_DOUBLE, 3);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), EngineError::format("value data truncated"));
    auto cutf = decode_plain_floats(Bytes(7), PHYSICAL_FLOAT, 2);
    ASSERT_FALSE(cutf);
    EXPECT_EQ(cutf.error(), EngineError::format("value data truncated"));
}

// The nearest double to unscaled * 10^-scale, whichever way it is reached:
// against the C library's correctly rounded reading of the same decimal text.
TEST(ParquetPlain, DecimalsRoundCorrectly) {
    // Builds text such as "1700e-2" for strtod. The scale is widened before it is negated, because
    // the negative of the smallest int32 does not fit in an int32.
    auto reference = [](int64_t v, int32_t scale) {
        const std::string t = std::to_string(v) + "e" + std::to_string(-int64_t(scale));
        return std::strtod(t.c_str(), nullptr);
    };
    std::mt19937_64 rng(7);
    // Up to 2^53 every integer is exactly a double. 2^53 + 1 is the first that is not, so
    // converting it and then dividing could round twice.
    const int64_t exact = int64_t(1) << 53;
    std::vector<int64_t> values{0, 1, -1, 4, 1700, 17, 123456789, exact, -exact, exact + 1, -exact - 1,
                                std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    // The random shift of 0 to 63 bits spreads the magnitudes; unshifted draws would nearly all
    // have 18 or 19 digits. The fixed seed repeats the same values on each run.
    for (int i = 0; i < 2000; ++i) values.push_back(int64_t(rng() >> (rng() % 64)) * ((rng() & 1) ? 1 : -1));
    // 10^22 is the largest power of ten that a double holds exactly, which makes scales 22 and 23
    // a boundary. At 400 any int64 underflows to zero, and at -400 any nonzero one overflows to
    // infinity.
    for (int64_t v : values)
        for (int32_t scale : {0, 1, 2, 3, 9, 18, 22, 23, 30, 38, -2, 400, -400}) {
            const double got = decimal_to_double(v, scale), want = reference(v, scale);
            // Comparing the bytes also tells -0.0 from 0.0, which == would treat as equal.
            ASSERT_EQ(std::memcmp(&got, &want, 8), 0) << v << "e-" << scale << ": " << got << " vs " << want;
        }
    EXPECT_EQ(decimal_to_double(1700, 2), 17.0);
    EXPECT_EQ(decimal_to_double(4, 2), 0.04);
    EXPECT_EQ(decimal_to_double(5, std::numeric_limits<int32_t>::max()), 0.0);
}

TEST(ParquetPlain, DecimalColumnsReadAsFloats) {
    ColumnSchema c32;
    c32.physical_type = PHYSICAL_INT32;
    c32.kind = Kind::Float;
    // The last number acts as the decimal scale: 1700 reads as 17.0 and -4 as -0.04.
    c32.conversion = {ConversionTag::Decimal, 1, 2};
    Bytes b{0xa4, 0x06, 0, 0, 0xfc, 0xff, 0xff, 0xff};  // 1700, -4
    auto r = decode_column_floats(b, c32, 2);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (std::vector<double>{17.0, -0.04}));
    ColumnSchema c64 = c32;
    c64.physical_type = PHYSICAL_INT64;
    auto r64 = decode_column_floats(le64({1700}), c64, 1);
    ASSERT_TRUE(r64);
    EXPECT_EQ(*r64, std::vector<double>{17.0});
    // The same eight bytes hold two INT32 values but just one INT64, so a count of two is refused.
    EXPECT_EQ(decode_column_floats(b, c64, 2).error(), EngineError::format("value data truncated"));
}

TEST(ParquetPlain, TextsAreViewsIntoTheBytes) {
    Bytes b = text({"", "héllo", "a longer ascii text"});
    b.push_back(0x99);  // ignored after the last value
    auto r = decode_plain_texts(b, 3);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0], "");
    EXPECT_EQ((*r)[1], "héllo");
    EXPECT_EQ((*r)[2], "a longer ascii text");
    // Offset 8 is the empty text's prefix plus the second text's own prefix, four bytes each. The
    // views own nothing, so the byte buffer must outlive them and must not reallocate.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>((*r)[1].data()), b.data() + 8);
}

TEST(ParquetPlain, TextRefusals) {
    // In turn: a length of 5 with four bytes behind it, a second prefix cut after two of its four
    // bytes, a byte ff that occurs in no UTF-8 sequence, and a length of 4294967295 that would be
    // -1 if read as signed.
    Bytes past{5, 0, 0, 0, 'a', 'b', 'c', 'd'};
    Bytes cut_prefix{1, 0, 0, 0, 'a', 2, 0};
    Bytes bad = text({"ok", "x\xffy"});
    Bytes huge{0xff, 0xff, 0xff, 0xff, 'a'};
    // Cases point at the buffers above instead of copying them. The count of 2^62 is there because
    // four prefix bytes per value would make 2^64, which wraps to 0.
    struct Case {
        const Bytes* b;
        uint64_t n;
        const char* error;
    } cases[] = {
        {&past, 1, "text data truncated"},
        {&cut_prefix, 2, "text data truncated"},
        {&huge, 1, "text data truncated"},
        {&past, uint64_t(1) << 62, "text data truncated"},
        {&bad, 2, "text value is not valid utf-8"},
    };
    for (const Case& c : cases) {
        auto r = decode_plain_texts(*c.b, c.n);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), EngineError::format(c.error));
    }
}

TEST(ParquetPlain, Booleans) {
    Bytes one{0x01};
    auto r = decode_plain_bools(one, 3);
    ASSERT_TRUE(r);
    // Bits are taken from the low end of each byte, and the five left over after the third value
    // are ignored.
    EXPECT_EQ(*r, (std::vector<uint8_t>{1, 0, 0}));
    Bytes two{0xa5, 0x01};
    auto r9 = decode_plain_bools(two, 9);
    ASSERT_TRUE(r9);
    // 0xa5 is 10100101 in binary, which read from the low bit gives 1 0 1 0 0 1 0 1. The ninth
    // value is the low bit of the second byte.
    EXPECT_EQ(*r9, (std::vector<uint8_t>{1, 0, 1, 0, 0, 1, 0, 1, 1}));
    auto cut = decode_plain_bools(one, 9);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), EngineError::format("bit-packed data truncated"));
}

// A count of zero is a success with an empty result in each decoder, not a truncation, even where
// the buffer has no bytes at all.
TEST(ParquetPlain, ZeroValuesFromNoBytes) {
    Bytes none;
    EXPECT_TRUE(decode_plain_ints(none, PHYSICAL_INT32, ConversionTag::AsStored, 1, 0).value().empty());
    EXPECT_TRUE(decode_plain_ints(none, PHYSICAL_INT64, ConversionTag::Scale, 1000, 0).value().empty());
    EXPECT_TRUE(decode_plain_floats(none, PHYSICAL_FLOAT, 0).value().empty());
    EXPECT_TRUE(decode_plain_floats(none, PHYSICAL_DOUBLE, 0).value().empty());
    EXPECT_TRUE(decode_plain_texts(none, 0).value().empty());
    EXPECT_TRUE(decode_plain_bools(none, 0).value().empty());
}
