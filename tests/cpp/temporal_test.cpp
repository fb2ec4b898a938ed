// Temporal texts: parser and formatter tables, civil-calendar round trips.
#include <gtest/gtest.h>

#include "temporal/temporal.h"

using namespace dravik;

// parse_date reads a date at the front and hands back the remaining text, so a trailing time is
// not an error. Year 0 counts as a leap year and 1900 does not. Day 11016 is 2000-01-01 (10957)
// plus 59 days.
TEST(Temporal, ParseDateTable) {
    struct Case { const char* text; std::optional<int64_t> days; const char* rest; };
    const Case cases[] = {
        {"1970-01-01", 0, ""},           {"1969-12-31", -1, ""},
        {"2000-02-29", 11016, ""},       {"0000-02-29", days_from_civil(0, 2, 29), ""},
        {"1900-02-29", std::nullopt, ""}, {"2023-02-29", std::nullopt, ""},
        {"2024-13-01", std::nullopt, ""}, {"2024-01-00", std::nullopt, ""},
        {"2024-1-01", std::nullopt, ""},  {"+2024-01-01", std::nullopt, ""},
        {"2024/01/01", std::nullopt, ""}, {"2024-01-01T00:00:00", 19723, "T00:00:00"},
    };
    for (const auto& c : cases) {
        auto r = parse_date(c.text);
        // Asserted before r is read, since a rejected text has neither days nor a rest to compare.
        ASSERT_EQ(r.has_value(), c.days.has_value()) << c.text;
        if (r) {
            EXPECT_EQ(r->first, *c.days) << c.text;
            EXPECT_EQ(r->second, c.rest) << c.text;
        }
    }
}

// Unlike parse_date, parse_time must use up the whole text, so a trailing "Z" is refused. A
// fraction needs one to nine digits and is scaled to nanoseconds: ".5" adds 500'000'000.
TEST(Temporal, ParseTimeTable) {
    struct Case { const char* text; std::optional<int64_t> ns; };
    const Case cases[] = {
        {"00:00:00", 0},
        {"23:59:59.999999999", 86'399'999'999'999},
        {"12:00:00.5", 43'200'500'000'000},
        {"12:00:00.000000001", 43'200'000'000'001},
        {"24:00:00", std::nullopt},
        {"12:60:00", std::nullopt},
        {"12:00:00.", std::nullopt},
        {"12:00:00.1234567890", std::nullopt},
        {"12:00:00Z", std::nullopt},
        {"12:00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_time(c.text), c.ns) << c.text;
}

TEST(Temporal, ParseTimestampTable) {
    // Day 19723 is 2024-01-01, as in the date table.
    const int64_t noon = 19723 * NANOS_PER_DAY + 12 * NANOS_PER_HOUR;
    struct Case { const char* text; std::optional<int64_t> ns; };
    const Case cases[] = {
        {"2024-01-01 12:00:00", noon},
        {"2024-01-01T12:00:00", noon},
        {"2024-01-01T12:00:00.25", noon + 250'000'000},
        {"2024-01-01T12:00:00.123456789", noon + 123'456'789},
        {"1969-12-31T23:59:59.999999999", -1},
        {"2024-01-01T12:00:00Z", std::nullopt},
        {"2024-01-01T12:00:00+01:00", std::nullopt},
        {"2024-01-01T12:00:00.", std::nullopt},
        {"2024-01-01T12:00:00.1234567890", std::nullopt},
        {"2024-01-01", std::nullopt},
        {"2024-01-01X12:00:00", std::nullopt},
        {"9999-12-31T23:59:59", std::nullopt},  // beyond the 64-bit nanosecond range
    };
    // Times before 1970 count back from zero: the last nanosecond of day -1 is -86'400'000'000'000
    // + 86'399'999'999'999 = -1.
    for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.ns) << c.text;
}

// A duration is a positive whole number directly followed by one unit, with nothing after it. The
// product must fit in 64 bits: 200000d would be about 1.7e19 ns, above the limit of about 9.2e18.
TEST(Temporal, ParseDurationTable) {
    struct Case { const char* text; std::optional<int64_t> ns; };
    const Case cases[] = {
        {"250ms", 250'000'000},   {"1d", 86'400'000'000'000}, {"3h", 3 * NANOS_PER_HOUR},
        {"2m", 120'000'000'000},  {"7s", 7'000'000'000},      {"5us", 5000},
        {"9ns", 9},               {"0s", std::nullopt},        {"-5m", std::nullopt},
        {"5", std::nullopt},      {"5 s", std::nullopt},       {"5min", std::nullopt},
        {"s", std::nullopt},      {"", std::nullopt},          {"9223372036854775807ns", INT64_MAX},
        {"9223372036854775808ns", std::nullopt},               {"200000d", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_duration_ns(c.text), c.ns) << c.text;
}

TEST(Temporal, FormatTables) {
    EXPECT_EQ(format_date(0), "1970-01-01");
    EXPECT_EQ(format_date(-1), "1969-12-31");
    // Past 100'000'000 days on either side the formatter prints the raw day number; the limit
    // itself still formats as a date.
    EXPECT_EQ(format_date(100'000'001), "date(100000001)");
    EXPECT_EQ(format_date(-100'000'001), "date(-100000001)");
    EXPECT_EQ(format_date(100'000'000), "275760-09-13");
    // The minus sign takes one of the four year places.
    EXPECT_EQ(format_date(days_from_civil(-1, 1, 1)), "-001-01-01");
    EXPECT_EQ(format_date(days_from_civil(33, 3, 4)), "0033-03-04");

    EXPECT_EQ(format_time(0), "00:00:00");
    EXPECT_EQ(format_time(1), "00:00:00.000000001");
    EXPECT_EQ(format_time(500'000'000), "00:00:00.5");
    EXPECT_EQ(format_time(-90'000'000'000), "-00:01:30");
    // Hours are not wrapped at 24, so format_time can print texts that parse_time refuses.
    EXPECT_EQ(format_time(90'000'000'000'000), "25:00:00");
    // The magnitude of INT64_MIN does not fit in int64_t, so simply negating the input would
    // overflow.
    EXPECT_EQ(format_time(INT64_MIN), "-2562047:47:16.854775808");

    EXPECT_EQ(format_timestamp(-1), "1969-12-31T23:59:59.999999999");
    // Timestamp fractions come in groups of three digits, here ".500", while format_time trims the
    // same half second to ".5".
    EXPECT_EQ(format_timestamp(1'500'000'000), "1970-01-01T00:00:01.500");
    EXPECT_EQ(format_timestamp(1'000'001'000), "1970-01-01T00:00:01.000001");
    EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00");
    EXPECT_EQ(format_timestamp(INT64_MIN), "1677-09-21T00:12:43.145224192");
    EXPECT_EQ(format_timestamp(INT64_MAX), "2262-04-11T23:47:16.854775807");
}

TEST(Temporal, CivilRoundTripAndTextRoundTrip) {
    // The range reaches about 2190 years to either side of 1970, so years below 0 are covered; the
    // step of 997 days varies month and day.
    for (int64_t d = -800'000; d <= 800'000; d += 997) {
        CivilDate c = civil_from_days(d);
        ASSERT_TRUE(is_valid_civil_date(c.year, c.month, c.day)) << d;
        ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
    }
    // The last value is one nanosecond before 1969-12-31, so it must come out as the end of
    // 1969-12-30; rounding the day towards zero would break it.
    for (int64_t ns : {int64_t(0), int64_t(-1), int64_t(1'700'000'000'123'456'789), int64_t(-86'400'000'000'001)}) {
        EXPECT_EQ(parse_timestamp(format_timestamp(ns)), ns);
    }
}
