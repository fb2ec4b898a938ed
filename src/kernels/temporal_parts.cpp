// Temporal parts and truncation. Date parts come from the civil-date routine
// of the temporal module; clock parts from floor division by the day, hour,
// minute and second; truncation avoids a division for most lanes of sorted or
// clustered data by stepping from the previous result.
#include "kernels/temporal_parts.h"

#include "blocks/kinds.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "kernels/cast.h"
#include "temporal/temporal.h"

namespace dravik {

namespace {

inline int64_t wsub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
inline int64_t wadd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }

// Day 0 is a Thursday: (d + 3) mod 7 counts from Monday, taken without overflow.
int64_t weekday_of(int64_t d) { return (floor_mod_pos(d, 7) + 3) % 7 + 1; }

int64_t ordinal_of(int64_t d) {
    CivilDate c = civil_from_days(d);
    return wadd(wsub(d, days_from_civil(c.year, 1, 1)), 1);
}

}  // namespace

int64_t temporal_part_value(TemporalPart part, int64_t d) {
    switch (part) {
        case TemporalPart::Month: return civil_from_days(d).month;
        case TemporalPart::Day: return civil_from_days(d).day;
        case TemporalPart::Quarter: return (civil_from_days(d).month - 1) / 3 + 1;
        case TemporalPart::Weekday: return weekday_of(d);
        case TemporalPart::Week: {
            // The Thursday of d's Monday-to-Sunday week decides the ISO year.
            int64_t t = wadd(wsub(d, weekday_of(d)), 4);
            return (ordinal_of(t) - 1) / 7 + 1;
        }
        case TemporalPart::Hour:
        case TemporalPart::Minute:
        case TemporalPart::Second: stop_unreachable("guarded by temporal_part's kind check");
        default: return ordinal_of(d);
    }
}

KernelResult<CellRef> temporal_part(const CellRef& col, TemporalPart part) {
    Kind k = kind_from_byte(col->kind);
    if (!is_temporal(k)) return fail(KernelError::type());
    bool clock = part == TemporalPart::Hour || part == TemporalPart::Minute || part == TemporalPart::Second;
    if (k == Kind::Date && clock) return fail(KernelError::type());
    if (k == Kind::Time && !clock) return fail(KernelError::type());
    auto [values, valid] = vector_into_int(col.get());
    std::vector<int64_t> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        if (!valid[i]) continue;
        int64_t v = values[i];
        if (k == Kind::Date) {
            out[i] = temporal_part_value(part, v);
        } else if (k == Kind::Timestamp && !clock) {
            out[i] = temporal_part_value(part, floor_div_pos(v, NANOS_PER_DAY));
        } else if (k == Kind::Timestamp) {
            int64_t s = floor_mod_pos(v, NANOS_PER_DAY);
            out[i] = part == TemporalPart::Hour     ? s / NANOS_PER_HOUR
                     : part == TemporalPart::Minute ? (s / NANOS_PER_MINUTE) % 60
                                                    : (s / NANOS_PER_SECOND) % 60;
        } else {
            out[i] = part == TemporalPart::Hour     ? v / NANOS_PER_HOUR
                     : part == TemporalPart::Minute ? (v / NANOS_PER_MINUTE) % 60
                                                    : v / NANOS_PER_SECOND - 60 * (v / NANOS_PER_MINUTE);
        }
    }
    IntBuilder b = int_builder_new(Kind::Int);
    int_builder_extend(b, out, valid);
    return int_builder_finish(std::move(b));
}

KernelResult<CellRef> year_kernel(const CellRef& col) {
    Kind k = kind_from_byte(col->kind);
    if (k != Kind::Date) return fail(KernelError::type());
    auto [values, valid] = vector_into_int(col.get());
    std::vector<int64_t> out(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        if (valid[i]) out[i] = civil_from_days(values[i]).year;
    IntBuilder b = int_builder_new(Kind::Int);
    int_builder_extend(b, out, valid);
    return int_builder_finish(std::move(b));
}

std::vector<int64_t> truncate_lanes(std::span<const int64_t> values, std::span<const uint8_t> validity, int64_t unit) {
    DV_ASSERT(unit > 0);
    size_t n = std::min(values.size(), validity.size());
    std::vector<int64_t> out(values.size(), 0);
    // Stepping from the previous result is exact while r + 3 * unit stays in range.
    const bool stepping = unit <= (int64_t(1) << 61) - 1;
    bool have = false;
    int64_t r = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!validity[i]) continue;
        int64_t v = values[i];
        if (have && stepping) {
            int64_t dist;
            if (!__builtin_sub_overflow(v, r, &dist) && dist >= 0) {
                // r <= v, so r + k * unit <= v cannot overflow.
                if (dist < unit) {
                    out[i] = r;
                    continue;
                }
                if (dist < 4 * unit) {
                    r += dist < 2 * unit ? unit : dist < 3 * unit ? 2 * unit : 3 * unit;
                    out[i] = r;
                    continue;
                }
            }
        }
        // The multiple wraps only where it lies below the 64-bit range; such a
        // result is no base to step from.
        have = !__builtin_sub_overflow(v, floor_mod_pos(v, unit), &r);
        out[i] = r;
    }
    return out;
}

KernelResult<CellRef> truncate_kernel(const CellRef& col, int64_t every_ns) {
    if (every_ns < 1) return fail(KernelError::type());
    Kind k = kind_from_byte(col->kind);
    int64_t unit;
    switch (k) {
        case Kind::Date:
            if (every_ns % NANOS_PER_DAY != 0) return fail(KernelError::type());
            unit = every_ns / NANOS_PER_DAY;
            break;
        case Kind::Timestamp: unit = every_ns; break;
        case Kind::Time:
            if (every_ns >= NANOS_PER_DAY) return fail(KernelError::type());
            unit = every_ns;
            break;
        default: return fail(KernelError::type());
    }
    auto [values, valid] = vector_into_int(col.get());
    std::vector<int64_t> out = truncate_lanes(values, valid, unit);
    IntBuilder b = int_builder_new(Kind::Int);
    int_builder_extend(b, out, valid);
    CellRef ints = int_builder_finish(std::move(b));
    return cast_kernel(ints, k);
}

}  // namespace dravik
