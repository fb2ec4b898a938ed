// Column builders over optional-value lists and the typed extractions back.
// The builders encode as they go: at most one pending block of 2048 lanes is
// held in plain form, every full block is sealed at once.

#include "columns.h"

#include <algorithm>

#include "builder/builder.h"
#include "decode/decode.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// Shared by the four integer-backed kinds, which differ only in the kind handed to the builder.
// Values are pushed as given, with no unit conversion or range check here.
NamedColumn int_like_column(std::string_view name, const std::vector<OptionalInt>& entries, Kind kind) {
    IntBuilder b = int_builder_new(kind);
    for (const OptionalInt& e : entries) {
        // The value of an absent entry is never read, so callers may leave anything in it.
        if (e.present())
            int_builder_push(b, e.value);
        else
            int_builder_push_null(b);
    }
    // The name arrives as a view, so it is copied into a string of its own before being moved into
    // the result.
    std::string n(name);
    return {std::move(n), int_builder_finish(std::move(b))};
}

// Checks the column's kind before decoding: a valid kind other than the
// wanted one is the Type error; a byte that is no kind at all stops.
Result<void> expect_kind(const CellRef& column, Kind wanted) {
    Kind k = kind_from_byte(column->kind);
    // The match is exact, with no conversion between kinds: a Date column asked for as Int fails,
    // although both decode to 64-bit integers.
    if (k != wanted) return fail(EngineError::type());
    return {};
}

Result<std::vector<OptionalInt>> int_like_options(const CellRef& column, Kind wanted) {
    DV_TRY_VOID(expect_kind(column, wanted));
    Lanes<int64_t> lanes = vector_into_int(column.get());
    // Both lists are indexed together, so the shorter one sets the number of rows returned.
    size_t n = std::min(lanes.values.size(), lanes.validity.size());
    std::vector<OptionalInt> out(n);
    // The lane's value is copied even where the validity is off. Readers must test presence first
    // and not take the number in a missing entry as data.
    for (size_t i = 0; i < n; ++i) out[i] = OptionalInt{lanes.validity[i] ? 1u : 0u, lanes.values[i]};
    return out;
}

}  // namespace

NamedColumn int_column_from_options(std::string_view name, const std::vector<OptionalInt>& entries) {
    return int_like_column(name, entries, Kind::Int);
}
NamedColumn date_column_from_options(std::string_view name, const std::vector<OptionalInt>& entries) {
    return int_like_column(name, entries, Kind::Date);
}
NamedColumn time_column_from_options(std::string_view name, const std::vector<OptionalInt>& entries) {
    return int_like_column(name, entries, Kind::Time);
}
NamedColumn timestamp_column_from_options(std::string_view name, const std::vector<OptionalInt>& entries) {
    return int_like_column(name, entries, Kind::Timestamp);
}

NamedColumn float_column_from_options(std::string_view name, const std::vector<OptionalFloat>& entries) {
    FloatBuilder b = float_builder_new();
    for (const OptionalFloat& e : entries) {
        // Presence alone decides what is null. A NaN marked present is pushed as a value, not
        // turned into a missing entry.
        if (e.present())
            float_builder_push(b, e.value);
        else
            float_builder_push_null(b);
    }
    std::string n(name);
    return {std::move(n), float_builder_finish(std::move(b))};
}

NamedColumn bool_column_from_options(std::string_view name, const std::vector<OptionalBool>& entries) {
    BoolBuilder b = bool_builder_new();
    for (OptionalBool e : entries) {
        // The entry is a single byte that holds either the truth value or the missing marker, so
        // the marker has to be tested before the byte is pushed as a value.
        if (e == OPTIONAL_BOOL_MISSING)
            bool_builder_push_null(b);
        else
            bool_builder_push(b, e);
    }
    std::string n(name);
    return {std::move(n), bool_builder_finish(std::move(b))};
}

NamedColumn str_column_from_options(std::string_view name, const std::vector<OptionalStr>& entries) {
    StrBuilder b = str_builder_new();
    for (const OptionalStr& e : entries) {
        // A null pointer means missing, whatever the length says. An empty string must therefore
        // carry a non-null pointer with length 0 to stay a present value. The length is explicit,
        // so text containing zero bytes is kept whole.
        if (e.data)
            str_builder_push(b, std::string_view(e.data, e.len));
        else
            str_builder_push_null(b);
    }
    std::string n(name);
    return {std::move(n), str_builder_finish(std::move(b))};
}

// This and the three date and time readers below undo the matching builders: each names the one
// kind it accepts, and int_like_options does the check and the decoding.
Result<std::vector<OptionalInt>> int_options_from_column(const CellRef& column) {
    return int_like_options(column, Kind::Int);
}
Result<std::vector<OptionalInt>> date_options_from_column(const CellRef& column) {
    return int_like_options(column, Kind::Date);
}
Result<std::vector<OptionalInt>> time_options_from_column(const CellRef& column) {
    return int_like_options(column, Kind::Time);
}
Result<std::vector<OptionalInt>> timestamp_options_from_column(const CellRef& column) {
    return int_like_options(column, Kind::Timestamp);
}

Result<std::vector<OptionalFloat>> float_options_from_column(const CellRef& column) {
    // The kind check comes first because the decoder called next is the one for float columns; an
    // integer column is refused rather than widened.
    DV_TRY_VOID(expect_kind(column, Kind::Float));
    Lanes<double> lanes = vector_into_float(column.get());
    size_t n = std::min(lanes.values.size(), lanes.validity.size());
    std::vector<OptionalFloat> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = OptionalFloat{lanes.validity[i] ? 1u : 0u, lanes.values[i]};
    return out;
}

Result<std::vector<OptionalBool>> bool_options_from_column(const CellRef& column) {
    DV_TRY_VOID(expect_kind(column, Kind::Bool));
    Lanes<uint8_t> lanes = vector_into_bool(column.get());
    size_t n = std::min(lanes.values.size(), lanes.validity.size());
    std::vector<OptionalBool> out(n);
    // A valid lane is reduced to 0 or 1, so whatever non-zero byte stands for true cannot be
    // mistaken for the missing marker in the output.
    for (size_t i = 0; i < n; ++i)
        out[i] = lanes.validity[i] ? OptionalBool(lanes.values[i] ? 1 : 0) : OPTIONAL_BOOL_MISSING;
    return out;
}

Result<std::vector<std::optional<std::string>>> str_options_from_column(const CellRef& column) {
    DV_TRY_VOID(expect_kind(column, Kind::Str));
    Lanes<std::string> lanes = vector_into_str(column.get());
    size_t n = std::min(lanes.values.size(), lanes.validity.size());
    // Every entry starts out empty, so the loop fills in the valid rows and leaves nulls
    // untouched. A valid empty string becomes an engaged optional, distinct from a null.
    std::vector<std::optional<std::string>> out(n);
    // The decoded lanes are local to this call, so their strings can be moved out instead of
    // copied. The result owns its text, unlike the pointer and length pairs the string builder
    // takes.
    for (size_t i = 0; i < n; ++i)
        if (lanes.validity[i]) out[i] = std::move(lanes.values[i]);
    return out;
}

}  // namespace dravik
