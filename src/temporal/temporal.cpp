// Civil calendar arithmetic (proleptic Gregorian, exact) and the temporal text
// parsers and formatters. Parsers return absent values, never errors.
#include "temporal/temporal.h"

#include <cstdio>

namespace dravik {
namespace {

// Compares against the ASCII range directly, so the answer does not depend on the locale and a
// negative char is simply not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int digit(char c) { return c - '0'; }
// Checks nothing itself: parse_hms and parse_date test the length and the digits before they call
// it.
int two_digits(std::string_view t, size_t at) { return digit(t[at]) * 10 + digit(t[at + 1]); }

// C++ division truncates toward zero, so the quotient is stepped down when there is a remainder
// and the signs differ: -1 / 400 gives 0, then -1. days_from_civil needs this for years before 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Indexed by how many of the nine fraction digits are absent, to scale a short fraction up to
// nanoseconds.
constexpr uint64_t POW10[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// HH:MM:SS at the start of t (t holds at least 8 bytes): seconds of the day.
std::optional<int64_t> parse_hms(std::string_view t) {
    // Text after the eighth byte is left to the caller, which decides whether a fraction may
    // follow.
    if (t.size() < 8 || t[2] != ':' || t[5] != ':') return std::nullopt;
    for (size_t i : {0, 1, 3, 4, 6, 7})
        if (!is_digit(t[i])) return std::nullopt;
    int h = two_digits(t, 0), m = two_digits(t, 3), s = two_digits(t, 6);
    if (h > 23 || m > 59 || s > 59) return std::nullopt;
    return (int64_t(h) * 60 + m) * 60 + s;
}

// Writes the last two decimal digits of v; higher digits are dropped, so format_time sends hours
// of 100 or more another way.
void put2(std::string& out, uint64_t v) {
    out.push_back(char('0' + (v / 10) % 10));
    out.push_back(char('0' + v % 10));
}

void put_padded(std::string& out, uint64_t v, int width) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%0*llu", width, (unsigned long long)v);
    out.append(buf, size_t(n));
}

// The width of four is a minimum and counts the sign: year 12345 keeps its five digits and year -1
// becomes "-001".
void put_civil(std::string& out, const CivilDate& d) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
    out.append(buf, size_t(n));
}

}  // namespace

bool is_valid_civil_date(int64_t year, uint32_t month, uint32_t day) {
    static constexpr uint32_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be tested before it indexes DAYS, as month 0 would wrap to a huge index.
    if (month < 1 || month > 12 || day < 1) return false;
    uint32_t limit = DAYS[month - 1];
    if (month == 2 && is_leap(year)) limit = 29;
    return day <= limit;
}

// Counts years from March, so that a leap day falls at the end of its year, in eras of 400 years
// or 146097 days. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and
// 584388 + 135080 - 719468 = 0. Month and day are not checked here.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
    int64_t y = month <= 2 ? year - 1 : year;
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - 400 * era;
    int64_t mp = month > 2 ? int64_t(month) - 3 : int64_t(month) + 9;
    int64_t doy = (153 * mp + 2) / 5 + int64_t(day) - 1;
    int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    return 146097 * era + doe - 719468;
}

// The inverse of days_from_civil, through the same March-based years. Day 0 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
CivilDate civil_from_days(int64_t days) {
    // 128-bit so that day counts near the ends of the 64-bit range do not overflow;
    // a year beyond 32 bits is cut to its low 32 bits.
    __int128 z = __int128(days) + 719468;
    __int128 era = z / 146097;
    if (z % 146097 != 0 && z < 0) --era;
    int64_t doe = int64_t(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era alone: doe = 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    uint32_t d = uint32_t(doy - (153 * mp + 2) / 5 + 1);
    uint32_t m = uint32_t(mp < 10 ? mp + 3 : mp - 9);
    __int128 y = __int128(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return CivilDate{int32_t(uint32_t(uint64_t(y))), m, d};
}

// Leading zeros leave no trace in the result ("05" and "5" both give 5), so callers scale it by
// the length of the text.
std::optional<uint64_t> parse_fraction_digits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        if (__builtin_mul_overflow(v, uint64_t(10), &v) || __builtin_add_overflow(v, uint64_t(digit(c)), &v))
            return std::nullopt;
    }
    return v;
}

// The returned rest is a view into t, so it is valid only as long as the caller's text is.
std::optional<std::pair<int64_t, std::string_view>> parse_date(std::string_view t) {
    if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!is_digit(t[i])) return std::nullopt;
    int64_t year = digit(t[0]) * 1000 + digit(t[1]) * 100 + digit(t[2]) * 10 + digit(t[3]);
    uint32_t month = uint32_t(two_digits(t, 5));
    uint32_t day = uint32_t(two_digits(t, 8));
    if (!is_valid_civil_date(year, month, day)) return std::nullopt;
    return std::pair{days_from_civil(year, month, day), t.substr(10)};
}

std::optional<int64_t> parse_time(std::string_view t) {
    auto secs = parse_hms(t);
    if (!secs) return std::nullopt;
    int64_t frac = 0;
    if (t.size() != 8) {
        // At most 18 bytes means at most nine digits, which keeps the POW10 index from going below
        // zero. A dot with nothing after it is refused by parse_fraction_digits.
        if (t.size() > 18 || t[8] != '.') return std::nullopt;
        std::string_view digits = t.substr(9);
        auto v = parse_fraction_digits(digits);
        if (!v) return std::nullopt;
        // For "12:00:00.5" the value 5 is multiplied by POW10[8], giving 500000000 ns.
        frac = int64_t(*v * POW10[9 - digits.size()]);
    }
    return *secs * NANOS_PER_SECOND + frac;
}

std::optional<int64_t> parse_timestamp(std::string_view t) {
    auto date = parse_date(t);
    if (!date) return std::nullopt;
    std::string_view rest = date->second;
    if (rest.empty() || (rest[0] != 'T' && rest[0] != ' ')) return std::nullopt;
    auto secs = parse_hms(rest.substr(1));
    if (!secs) return std::nullopt;
    int64_t frac = 0;
    // The separator and HH:MM:SS take 9 bytes, so a dot sits at index 9 and sizes 11 to 19 mean
    // one to nine digits. "T12:00:00.25" has size 12 and scales 25 by POW10[7].
    if (rest.size() != 9) {
        if (rest.size() < 11 || rest.size() > 19 || rest[9] != '.') return std::nullopt;
        auto v = parse_fraction_digits(rest.substr(10));
        if (!v) return std::nullopt;
        frac = int64_t(*v * POW10[19 - rest.size()]);
    }
    int64_t day_ns;
    // 64-bit nanoseconds reach about 106751 days either side of 1970, so a valid date such as
    // 3000-01-01 is absent here.
    if (__builtin_mul_overflow(date->first, NANOS_PER_DAY, &day_ns)) return std::nullopt;
    int64_t result;
    if (__builtin_add_overflow(day_ns, *secs * NANOS_PER_SECOND + frac, &result)) return std::nullopt;
    return result;
}

std::optional<int64_t> parse_duration_ns(std::string_view t) {
    size_t n = 0;
    while (n < t.size() && is_digit(t[n])) ++n;
    // Refuses a text without leading digits, which includes a signed one, and a bare number
    // without a unit.
    if (n == 0 || n == t.size()) return std::nullopt;
    int64_t count = 0;
    for (size_t i = 0; i < n; ++i)
        if (__builtin_mul_overflow(count, int64_t(10), &count) ||
            __builtin_add_overflow(count, int64_t(digit(t[i])), &count))
            return std::nullopt;
    if (count < 1) return std::nullopt;
    std::string_view unit = t.substr(n);
    int64_t scale;
    // The unit must be the whole remainder, so "1h30m" and "1 h" are absent.
    if (unit == "d") scale = NANOS_PER_DAY;
    else if (unit == "h") scale = NANOS_PER_HOUR;
    else if (unit == "m") scale = NANOS_PER_MINUTE;
    else if (unit == "s") scale = NANOS_PER_SECOND;
    else if (unit == "ns") scale = 1;
    else if (unit == "us") scale = 1000;
    else if (unit == "ms") scale = 1'000'000;
    else return std::nullopt;
    int64_t result;
    if (__builtin_mul_overflow(count, scale, &result)) return std::nullopt;
    return result;
}

std::string format_date(int64_t days) {
    // Within the limit the year stays near 274000 at most, far inside the 32 bits that
    // civil_from_days keeps.
    if (days < -DATE_TEXT_LIMIT || days > DATE_TEXT_LIMIT) return "date(" + std::to_string(days) + ")";
    std::string out;
    put_civil(out, civil_from_days(days));
    return out;
}

std::string format_time(int64_t nanos) {
    // The magnitude as unsigned, so that the most negative value is written too.
    uint64_t v = nanos < 0 ? uint64_t(0) - uint64_t(nanos) : uint64_t(nanos);
    std::string out;
    if (nanos < 0) out.push_back('-');
    // Hours are not reduced to a day: 25 hours is written as 25:00:00.
    uint64_t hours = v / uint64_t(NANOS_PER_HOUR);
    if (hours < 100) put2(out, hours);
    else out += std::to_string(hours);
    out.push_back(':');
    put2(out, (v / uint64_t(NANOS_PER_MINUTE)) % 60);
    out.push_back(':');
    put2(out, (v / uint64_t(NANOS_PER_SECOND)) % 60);
    uint64_t ns = v % uint64_t(NANOS_PER_SECOND);
    // A nonzero ns has a nonzero digit, so the loop that strips trailing zeros stops before frac
    // is empty. 500000000 is written as ".5".
    if (ns != 0) {
        out.push_back('.');
        std::string frac;
        put_padded(frac, ns, 9);
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    return out;
}

std::string format_timestamp(int64_t nanos) {
    // Floor division by remainder, which cannot overflow at the ends of the range.
    int64_t days = nanos / NANOS_PER_DAY;
    int64_t r = nanos % NANOS_PER_DAY;
    // For nanos = -1 the remainder -1 becomes the last nanosecond of the day and days becomes -1,
    // giving 1969-12-31T23:59:59.999999999.
    if (r < 0) {
        r += NANOS_PER_DAY;
        --days;
    }
    std::string out;
    put_civil(out, civil_from_days(days));
    out.push_back('T');
    put2(out, uint64_t(r / NANOS_PER_HOUR));
    out.push_back(':');
    put2(out, uint64_t(r / NANOS_PER_MINUTE % 60));
    out.push_back(':');
    put2(out, uint64_t(r / NANOS_PER_SECOND % 60));
    uint64_t ns = uint64_t(r % NANOS_PER_SECOND);
    if (ns != 0) {
        out.push_back('.');
        // The fraction has 3, 6 or 9 digits, whichever is the shortest that loses nothing; half a
        // second is ".500" here but ".5" in format_time.
        if (ns % 1'000'000 == 0) put_padded(out, ns / 1'000'000, 3);
        else if (ns % 1000 == 0) put_padded(out, ns / 1000, 6);
        else put_padded(out, ns, 9);
    }
    return out;
}

}  // namespace dravik
