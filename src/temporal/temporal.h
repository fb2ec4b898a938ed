// Temporal values: civil-calendar conversions, the parsers of date, time,
// timestamp and duration texts, and the formatters that write Date, Time and
// Timestamp lanes as text (CSV writer, plan explain text, table rendering).
// No time zones: all texts are plain civil dates and times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dravik {

inline constexpr int64_t NANOS_PER_DAY = 86'400'000'000'000;
inline constexpr int64_t NANOS_PER_HOUR = 3'600'000'000'000;
inline constexpr int64_t NANOS_PER_MINUTE = 60'000'000'000;
inline constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;
// Day counts beyond plus or minus this are written as "date({days})".
inline constexpr int64_t DATE_TEXT_LIMIT = 100'000'000;

struct CivilDate {
    int32_t year;
    uint32_t month;  // 1..12
    uint32_t day;    // 1..31
    bool operator==(const CivilDate&) const = default;
};

// YYYY-MM-DD at the start of the text: the day count and the text after the
// first 10 bytes (possibly empty); absent on any malformed or invalid date.
std::optional<std::pair<int64_t, std::string_view>> parse_date(std::string_view text);
// HH:MM:SS with an optional fraction of 1 to 9 digits: nanoseconds since midnight.
std::optional<int64_t> parse_time(std::string_view text);
// A date, T or a space, and a time as parse_time reads it: nanoseconds since the epoch.
std::optional<int64_t> parse_timestamp(std::string_view text);
// A positive count followed by one unit (d, h, m, s, ms, us, ns): nanoseconds.
std::optional<int64_t> parse_duration_ns(std::string_view text);

CivilDate civil_from_days(int64_t days);
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);
bool is_valid_civil_date(int64_t year, uint32_t month, uint32_t day);
// All bytes ASCII digits, at least one: their decimal value (absent on overflow).
std::optional<uint64_t> parse_fraction_digits(std::string_view digits);

std::string format_date(int64_t days);
std::string format_time(int64_t nanos);
std::string format_timestamp(int64_t nanos);

}  // namespace dravik
