// Temporal parts and truncation: ISO weekdays and weeks, clock parts of
// negative timestamps, kind rules, truncation relative to the epoch (with the
// stepping shortcut checked against plain floor arithmetic), and the civil
// date routine against the standard library's calendar.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "fixtures.h"
#include "kernels/temporal_parts.h"
#include "temporal/temporal.h"
#include "test_util.h"

namespace dravik {
namespace {

using namespace test_util;

using TP = TemporalPart;

// Gives a date as its count of days from 1970-01-01, the form temporal_part_value takes: day 0 is
// that date and earlier dates are negative.
int64_t day_of(int y, unsigned m, unsigned d) { return days_from_civil(y, m, d); }

TEST(KernelsTemporal, DateParts) {
    // An ISO week belongs to the year that holds its Thursday, which decides the rows near a
    // year's end: 2021-01-03 is the Sunday closing the week of Thursday 2020-12-31, so both give
    // 53, while 2024-12-30 is the Monday before Thursday 2025-01-02 and gives 1. Weekdays run from
    // Monday 1 to Sunday 7, so day 0, a Thursday, gives 4.
    struct Case {
        int64_t day;
        TP part;
        int64_t want;
    } cases[] = {
        {0, TP::Month, 1}, {0, TP::Day, 1}, {0, TP::Weekday, 4}, {0, TP::Week, 1}, {0, TP::Quarter, 1},
        {0, TP::OrdinalDay, 1}, {day_of(2021, 1, 3), TP::Week, 53}, {day_of(2021, 1, 3), TP::Weekday, 7},
        {day_of(2024, 12, 30), TP::Week, 1}, {day_of(2024, 12, 31), TP::OrdinalDay, 366}, {-1, TP::Weekday, 3},
        {day_of(2020, 12, 31), TP::Week, 53}, {day_of(2026, 11, 15), TP::Quarter, 4},
    };
    for (auto& c : cases) EXPECT_EQ(temporal_part_value(c.part, c.day), c.want) << c.day << " part " << int(c.part);
    // Day -1 is 1969-12-31, whose week holds Thursday 1970-01-01, so it gives week 1 although
    // year_kernel, which returns the calendar year, says 1969.
    CellRef dates = ints({0, -1, std::nullopt}, Kind::Date);
    EXPECT_EQ(int_lanes(*year_kernel(dates)), (std::vector<OI>{1970, 1969, std::nullopt}));
    EXPECT_EQ(int_lanes(*temporal_part(dates, TP::Week)), (std::vector<OI>{1, 1, std::nullopt}));
}

TEST(KernelsTemporal, ClockParts) {
    // -1 is the last nanosecond of 1969-12-31, so the parts must come from floor division;
    // division toward zero would give hour 0 of day 1. 45296 s is 12 * 3600 + 34 * 60 + 56, that
    // is 12:34:56.
    CellRef ts = ints({-1, 45296 * NANOS_PER_SECOND}, Kind::Timestamp);
    EXPECT_EQ(int_lanes(*temporal_part(ts, TP::Hour)), (std::vector<OI>{23, 12}));
    EXPECT_EQ(int_lanes(*temporal_part(ts, TP::Minute)), (std::vector<OI>{59, 34}));
    EXPECT_EQ(int_lanes(*temporal_part(ts, TP::Second)), (std::vector<OI>{59, 56}));
    EXPECT_EQ(int_lanes(*temporal_part(ts, TP::Day)), (std::vector<OI>{31, 1}));
    CellRef t = ints({45'296'000'000'000}, Kind::Time);
    EXPECT_EQ(int_lanes(*temporal_part(t, TP::Hour)), (std::vector<OI>{12}));
    EXPECT_EQ(int_lanes(*temporal_part(t, TP::Minute)), (std::vector<OI>{34}));
    EXPECT_EQ(int_lanes(*temporal_part(t, TP::Second)), (std::vector<OI>{56}));
}

TEST(KernelsTemporal, KindRules) {
    CellRef d = ints({1}, Kind::Date), t = ints({1}, Kind::Time), ts = ints({1}, Kind::Timestamp);
    EXPECT_EQ(temporal_part(d, TP::Hour).error(), KernelError::type());
    EXPECT_EQ(temporal_part(t, TP::Month).error(), KernelError::type());
    EXPECT_EQ(temporal_part(ints({1}, Kind::Int), TP::Month).error(), KernelError::type());
    // year_kernel refuses a Timestamp, although temporal_part takes one even for a calendar part
    // such as OrdinalDay.
    EXPECT_EQ(year_kernel(ts).error(), KernelError::type());
    EXPECT_TRUE(temporal_part(ts, TP::OrdinalDay).has_value());
    // 36 hours is not a whole number of days, so a Date cannot be truncated to it; a Time in turn
    // refuses a unit as long as a day.
    EXPECT_EQ(truncate_kernel(d, 36 * NANOS_PER_HOUR).error(), KernelError::type());
    EXPECT_EQ(truncate_kernel(t, NANOS_PER_DAY).error(), KernelError::type());
    EXPECT_EQ(truncate_kernel(ts, 0).error(), KernelError::type());
    EXPECT_EQ(truncate_kernel(ints({1}, Kind::Int), 10).error(), KernelError::type());
}

TEST(KernelsTemporal, Truncation) {
    // The unit is in nanoseconds even for a Date. Buckets are counted from day 0, a Thursday, not
    // from Mondays: day 5 falls to 0 and day -1 to -7.
    CellRef d = *truncate_kernel(ints({5, -1, std::nullopt}, Kind::Date), 7 * NANOS_PER_DAY);
    EXPECT_EQ(d->kind, uint8_t(Kind::Date));
    EXPECT_EQ(int_lanes(d), (std::vector<OI>{0, -7, std::nullopt}));
    CellRef ts = *truncate_kernel(ints({-1, 5}, Kind::Timestamp), NANOS_PER_HOUR);
    EXPECT_EQ(ts->kind, uint8_t(Kind::Timestamp));
    EXPECT_EQ(int_lanes(ts), (std::vector<OI>{-NANOS_PER_HOUR, 0}));

    // The stepping shortcut equals floor arithmetic on sorted, clustered,
    // descending and extreme lanes, with nulls in between.
    std::vector<int64_t> v;
    std::vector<uint8_t> ok;
    int64_t x = -1000;
    for (int i = 0; i < 3000; ++i) {
        // Small steps of 0 to 4 keep neighbouring lanes in one bucket or the next, and the jump of
        // 250 skips several buckets of 60. The negated lane below breaks the rising order once in
        // 400 lanes.
        x += (i % 17 == 0) ? 250 : (i % 5);
        v.push_back(i % 400 == 7 ? -x : x);
        ok.push_back(i % 11 != 3);
    }
    for (int64_t e : {INT64_MIN, INT64_MAX, INT64_MAX - 1, int64_t(0)}) v.push_back(e), ok.push_back(1);
    for (int64_t unit : {int64_t(1), int64_t(7), int64_t(60), int64_t(1) << 61, INT64_MAX}) {
        auto got = truncate_lanes(v, ok, unit);
        for (size_t i = 0; i < v.size(); ++i) {
            // The remainder is made non-negative and subtracted in 128 bits because the floor can
            // lie below INT64_MIN. With unit 7, INT64_MIN leaves -1, so r is 6 and the floor
            // INT64_MIN - 6 wraps to INT64_MAX - 5 in the cast. Null lanes must hold 0.
            __int128 r = v[i] % unit;
            if (r < 0) r += unit;
            int64_t want = ok[i] ? int64_t(__int128(v[i]) - r) : 0;
            ASSERT_EQ(got[i], want) << "unit " << unit << " lane " << i;
        }
    }
}

TEST(KernelsTemporal, CivilDateAgreesWithStdChrono) {
    using namespace std::chrono;
    for (int64_t d = -1'000'000; d <= 1'000'000; ++d) {
        year_month_day ymd{sys_days{days{d}}};
        CivilDate c = civil_from_days(d);
        ASSERT_EQ(c.year, int(ymd.year())) << d;
        ASSERT_EQ(c.month, unsigned(ymd.month())) << d;
        ASSERT_EQ(c.day, unsigned(ymd.day())) << d;
        // 997 is not a multiple of 7, so the sampled days move through all seven weekdays.
        // iso_encoding numbers Sunday 7, as the kernel does.
        if (d % 997 == 0) ASSERT_EQ(temporal_part_value(TP::Weekday, d), weekday{sys_days{days{d}}}.iso_encoding()) << d;
    }
}

// Date parts over every Date encoding agree with the per-value function.
TEST(KernelsTemporal, DifferentialOverEveryEncoding) {
    int ran = 0;
    for (auto& c : fixtures::roundtrip_cases()) {
        if (c.expected.kind != Kind::Date) continue;
        for (TP part : {TP::Month, TP::Week, TP::OrdinalDay}) {
            // A temporary holds the result cell, so the raw pointer must not be kept past this
            // statement.
            auto [v, ok] = vector_into_int(temporal_part(c.column, part)->get());
            std::vector<int64_t> want;
            for (int64_t d : c.expected.ints) want.push_back(temporal_part_value(part, d));
            fixtures::expect_lanes(c.name, want, v, c.expected.validity, ok);
        }
        ++ran;
    }
    // The loop skips fixtures of other kinds, so without this count the test would pass even if no
    // Date column were left.
    EXPECT_GT(ran, 10);
}

// Timestamp and Time parts and truncation over every encoding, against floor
// arithmetic on the decoded values.
TEST(KernelsTemporal, ClockDifferentialOverEveryEncoding) {
    // Floor forms of / and % for a positive divisor: for -1 and 10, fdiv gives 0 - 1 = -1 and fmod
    // gives -1 + 10 = 9.
    auto fdiv = [](int64_t v, int64_t d) { return v / d - (v % d < 0); };
    auto fmod = [](int64_t v, int64_t d) { return v % d + (v % d < 0 ? d : 0); };
    int ran = 0;
    for (auto& c : fixtures::roundtrip_cases()) {
        const Kind k = c.expected.kind;
        if (k != Kind::Timestamp && k != Kind::Time) continue;
        const auto& vals = c.expected.ints;
        std::vector<int64_t> hour, minute, trunc;
        const int64_t unit = 15 * NANOS_PER_MINUTE;
        for (int64_t v : vals) {
            // A Timestamp is first reduced to its nanoseconds within the day, while a Time already
            // is that count and is divided directly.
            hour.push_back(k == Kind::Timestamp ? fmod(v, NANOS_PER_DAY) / NANOS_PER_HOUR : v / NANOS_PER_HOUR);
            minute.push_back(k == Kind::Timestamp ? (fmod(v, NANOS_PER_DAY) / NANOS_PER_MINUTE) % 60
                                                  : (v / NANOS_PER_MINUTE) % 60);
            // Subtracting as unsigned wraps where a signed subtraction near INT64_MIN would
            // overflow, which is undefined.
            trunc.push_back(int64_t(uint64_t(v) - uint64_t(fmod(v, unit))));
        }
        auto [hv, hok] = vector_into_int(temporal_part(c.column, TP::Hour)->get());
        fixtures::expect_lanes(c.name, hour, hv, c.expected.validity, hok);
        auto [mv, mok] = vector_into_int(temporal_part(c.column, TP::Minute)->get());
        fixtures::expect_lanes(c.name, minute, mv, c.expected.validity, mok);
        CellRef t = *truncate_kernel(c.column, unit);
        EXPECT_EQ(t->kind, uint8_t(k)) << c.name;
        auto [tv, tok] = vector_into_int(t.get());
        fixtures::expect_lanes(c.name, trunc, tv, c.expected.validity, tok);
        if (k == Kind::Timestamp) {
            std::vector<int64_t> day;
            for (int64_t v : vals) day.push_back(temporal_part_value(TP::Day, fdiv(v, NANOS_PER_DAY)));
            auto [dv, dok] = vector_into_int(temporal_part(c.column, TP::Day)->get());
            fixtures::expect_lanes(c.name, day, dv, c.expected.validity, dok);
        }
        ++ran;
    }
    EXPECT_GT(ran, 20);
}

}  // namespace
}  // namespace dravik
