// Statistics are decoded per use with the PLAIN decoders, one value each.
// Unsigned 32-bit and text columns prune from the newer statistics only: the
// older fields were written in signed byte order, which disagrees with the
// values' own order.
#include "io/parquet/stats.h"

#include <cmath>
#include <compare>
#include <span>

#include "blocks/utf8.h"
#include "io/parquet/files.h"
#include "io/parquet/plain.h"

namespace dravik {

namespace {

// Decodes footer statistics bytes into engine values and uses them to rule out row groups, give a
// chunk's value range and summarise columns over whole files. decode_stat_value is the common
// step, and an absent result means that nothing is known. Each caller then takes the cautious way:
// pruning keeps the row group, chunk_value_range gives no range, and the summary marks that
// extreme unavailable. Pruning and chunk ranges pick the older or newer fields through pruning_min
// and pruning_max, while the summary reads the newer fields alone and heeds their exactness flags.
std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Order of two values of one variant; unordered across variants or with a NaN.
std::partial_ordering stat_compare(const StatValue& a, const StatValue& b) {
    // The std::get calls below rely on this check, as they throw when b holds another alternative
    // than a.
    if (a.v.index() != b.v.index()) return std::partial_ordering::unordered;
    if (const auto* x = std::get_if<int64_t>(&a.v)) return *x <=> std::get<int64_t>(b.v);
    if (const auto* x = std::get_if<double>(&a.v)) return *x <=> std::get<double>(b.v);
    // std::string compares bytes as unsigned, which for UTF-8 is also code point order: a text
    // starting with byte C3 sorts after "z".
    const int c = std::get<std::string>(a.v).compare(std::get<std::string>(b.v));
    return c < 0 ? std::partial_ordering::less : c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent;
}

bool newer_statistics_only(const ColumnSchema& c) {
    return c.kind == Kind::Str || c.conversion.tag == ConversionTag::Unsigned32;
}

// Returns a reference into the chunk's metadata, so m must outlive its use. There is no fallback:
// a text column without min_value has no lower extreme here, even when min is set.
const std::optional<std::string>& pruning_min(const ColumnSchema& col, const ColumnChunkMeta& m) {
    return newer_statistics_only(col) ? m.min_value : m.min;
}
const std::optional<std::string>& pruning_max(const ColumnSchema& col, const ColumnChunkMeta& m) {
    return newer_statistics_only(col) ? m.max_value : m.max;
}

// A missing statistic and one that cannot be decoded both come out as absent, so callers have a
// single unknown case to handle.
std::optional<StatValue> decode_opt(const std::optional<std::string>& bytes, const ColumnSchema& col) {
    if (!bytes) return std::nullopt;
    return decode_stat_value(*bytes, col);
}

}  // namespace

// Numbers go through the column decoders with a count of one, which applies the column's physical
// type and unit conversion to the statistic too.
std::optional<StatValue> decode_stat_value(std::string_view bytes, const ColumnSchema& column) {
    switch (column.kind) {
        case Kind::Bool: return std::nullopt;
        case Kind::Float: {
            auto r = decode_column_floats(as_bytes(bytes), column, 1);
            if (!r) return std::nullopt;
            return StatValue{(*r)[0]};
        }
        case Kind::Str:
            // A text cut inside a character is refused here: C3 A9 shortened to C3 is no longer
            // valid UTF-8.
            if (!utf8_valid(bytes)) return std::nullopt;
            return StatValue{std::string(bytes)};
        default: {
            // The result is a signed 64-bit integer, in which values from 2^63 up would turn
            // negative and break the order.
            if (column.unsigned64) return std::nullopt;
            auto r = decode_plain_ints(as_bytes(bytes), column.physical_type, column.conversion.tag,
                                       column.conversion.factor, 1);
            if (!r) return std::nullopt;
            return StatValue{(*r)[0]};
        }
    }
}

// The bounds are a conjunction, so one bound that no value can meet is enough to drop the group.
// False only means that the statistics do not rule the group out.
bool row_group_prunable(const std::vector<ColumnRange>& bounds, const std::vector<ColumnSchema>& columns,
                        const std::vector<ColumnChunkMeta>& chunks) {
    if (bounds.empty() || columns.empty()) return false;
    for (const ColumnRange& b : bounds) {
        size_t i = 0;
        while (i < columns.size() && columns[i].name != b.name) ++i;
        // chunks is matched to columns by position. A bound on an unknown column or one without a
        // chunk proves nothing, so the other bounds still get their turn.
        if (i == columns.size() || i >= chunks.size()) continue;
        const ColumnSchema& col = columns[i];
        const ColumnChunkMeta& m = chunks[i];
        const std::optional<StatValue> lo = decode_opt(pruning_min(col, m), col);
        const std::optional<StatValue> hi = decode_opt(pruning_max(col, m), col);
        // Only a strict less prunes: with a greatest value of 10, a lower bound of 11 drops the
        // group and a lower bound of 10 keeps it. An unordered comparison (NaN or different
        // variants) keeps it as well.
        if (b.lower && hi && stat_compare(*hi, *b.lower) == std::partial_ordering::less) return true;
        if (b.upper && lo && stat_compare(*b.upper, *lo) == std::partial_ordering::less) return true;
        // Writers leave NaN out of the float extremes and NaN differs from
        // every value, so a float not-equal bound never prunes.
        if (b.not_equal && lo && hi && col.kind != Kind::Float &&
            stat_compare(*lo, *b.not_equal) == std::partial_ordering::equivalent &&
            stat_compare(*hi, *b.not_equal) == std::partial_ordering::equivalent)
            return true;
    }
    return false;
}

// Both indexes are used unchecked and must be valid for meta. A range needs both extremes; one
// alone gives none.
std::optional<ChunkValueRange> chunk_value_range(const FileMeta& meta, uint64_t row_group, uint64_t column) {
    const ColumnSchema& col = meta.columns[column];
    if (col.kind == Kind::Str) return std::nullopt;
    const ColumnChunkMeta& m = meta.row_groups[row_group].columns[column];
    std::optional<StatValue> lo = decode_opt(pruning_min(col, m), col);
    if (!lo) return std::nullopt;
    std::optional<StatValue> hi = decode_opt(pruning_max(col, m), col);
    if (!hi) return std::nullopt;
    // A recorded null count decides. Without one, only a column declared non-nullable counts as
    // free of nulls.
    const bool no_nulls = m.null_count ? *m.null_count == 0 : !col.nullable;
    return ChunkValueRange{std::move(*lo), std::move(*hi), no_nulls};
}

// Works from the files' metadata, one requested column at a time and in the requested order. A
// column that is missing from a file or has another kind there fails the whole call.
Result<std::vector<ColumnStatsSummary>> parquet_stats_summary(std::string_view path, const Schema& requested) {
    const std::vector<ParquetFile> files = DV_TRY(open_parquet_files(path));
    std::vector<ColumnStatsSummary> out;
    out.reserve(requested.size());
    for (const SchemaEntry& want : requested.entries) {
        ColumnStatsSummary s;
        // Once cleared, these stay cleared for the column: a single row group with an unknown
        // extreme could hold the overall one.
        bool min_usable = true, max_usable = true;
        std::optional<StatValue> lo, hi;
        for (const ParquetFile& f : files) {
            const FileMeta& meta = *f.meta;
            // The position is looked up anew in each file, so files may order their columns
            // differently.
            size_t ci = 0;
            while (ci < meta.columns.size() && meta.columns[ci].name != want.name) ++ci;
            if (ci == meta.columns.size()) return fail(EngineError::format("column " + want.name + " is not in the file"));
            const ColumnSchema& col = meta.columns[ci];
            if (col.kind != want.kind) return fail(EngineError::type());
            // decode_stat_value does decode floats, so this flag is what keeps float extremes out
            // of the summary.
            const bool exact_allowed_by_kind = col.kind != Kind::Bool && col.kind != Kind::Float;
            for (const RowGroupMeta& g : meta.row_groups) {
                const ColumnChunkMeta& m = g.columns[ci];
                std::optional<int64_t> nulls = col.nullable ? m.null_count : std::optional<int64_t>(0);
                if (!nulls) s.count_exact = false;
                // An unknown null count is taken as zero: two groups of 100 rows, one with 10
                // nulls and one without a count, give 190 with count_exact false.
                const int64_t known = nulls.value_or(0);
                // A hostile footer can announce more rows than a count holds;
                // such a sum is not exact.
                if (known <= g.num_rows && __builtin_add_overflow(s.non_null_count, g.num_rows - known, &s.non_null_count))
                    s.count_exact = false;
                // Such a group has no value to contribute, so its missing extremes must not make
                // the column's extremes unavailable.
                if (g.num_rows == 0 || (nulls && *nulls == g.num_rows)) continue;
                auto extreme = [&](bool& usable, std::optional<StatValue>& acc, const std::optional<std::string>& bytes,
                                   const std::optional<bool>& exact, std::partial_ordering better) {
                    if (!usable) return;
                    // Without an exactness flag, text is taken as inexact, since writers may
                    // shorten it, and other kinds as exact.
                    const bool exact_ok = col.kind == Kind::Str ? exact.value_or(false) : exact.value_or(true);
                    std::optional<StatValue> v;
                    if (bytes && exact_allowed_by_kind && exact_ok) v = decode_stat_value(*bytes, col);
                    if (!v) {
                        usable = false;
                        return;
                    }
                    if (!acc || stat_compare(*v, *acc) == better) acc = std::move(v);
                };
                extreme(min_usable, lo, m.min_value, m.is_min_value_exact, std::partial_ordering::less);
                extreme(max_usable, hi, m.max_value, m.is_max_value_exact, std::partial_ordering::greater);
            }
        }
        // Unavailable is tested first, so a value gathered before a later group failed is dropped.
        // Empty means that no row group had a value to offer, as when all are empty or hold only
        // nulls.
        auto report = [](bool usable, std::optional<StatValue>& v) {
            if (!usable) return SummaryExtreme{SummaryExtreme::State::Unavailable, std::nullopt};
            if (!v) return SummaryExtreme{SummaryExtreme::State::Empty, std::nullopt};
            return SummaryExtreme{SummaryExtreme::State::Value, std::move(v)};
        };
        s.min = report(min_usable, lo);
        s.max = report(max_usable, hi);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace dravik
