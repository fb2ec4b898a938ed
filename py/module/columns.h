// Lists of optional plain values into engine columns and back. Nothing here
// touches Python objects: the Series constructors, the Arrow import and the
// pivot fill entry lists first, and `series_to_list` turns extracted lists
// into Python objects afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"

namespace dravik {

// Entry forms, one per lane in lane order.
struct OptionalInt {
    uint64_t flags;  // bit 0 set: present
    int64_t value;   // ignored when missing
    bool present() const { return flags & 1; }
};
struct OptionalFloat {
    uint64_t flags;
    double value;
    bool present() const { return flags & 1; }
};
struct OptionalStr {
    const char* data;  // null: missing; the caller keeps the bytes alive
    uint64_t len;
};
// 0 false, 1 true, 2 missing.
using OptionalBool = uint8_t;
inline constexpr OptionalBool OPTIONAL_BOOL_MISSING = 2;

static_assert(sizeof(OptionalInt) == 16 && sizeof(OptionalFloat) == 16 && sizeof(OptionalStr) == 16);

using NamedColumn = std::pair<std::string, CellRef>;

NamedColumn int_column_from_options(std::string_view name, const std::vector<OptionalInt>& entries);
NamedColumn date_column_from_options(std::string_view name, const std::vector<OptionalInt>& entries);
NamedColumn time_column_from_options(std::string_view name, const std::vector<OptionalInt>& entries);
NamedColumn timestamp_column_from_options(std::string_view name, const std::vector<OptionalInt>& entries);
NamedColumn float_column_from_options(std::string_view name, const std::vector<OptionalFloat>& entries);
NamedColumn bool_column_from_options(std::string_view name, const std::vector<OptionalBool>& entries);
NamedColumn str_column_from_options(std::string_view name, const std::vector<OptionalStr>& entries);

// The typed extractions: the Type error for a column of another kind.
Result<std::vector<OptionalInt>> int_options_from_column(const CellRef& column);
Result<std::vector<OptionalInt>> date_options_from_column(const CellRef& column);
Result<std::vector<OptionalInt>> time_options_from_column(const CellRef& column);
Result<std::vector<OptionalInt>> timestamp_options_from_column(const CellRef& column);
Result<std::vector<OptionalFloat>> float_options_from_column(const CellRef& column);
Result<std::vector<std::optional<std::string>>> str_options_from_column(const CellRef& column);
// Bool lanes as OptionalBool entries (0, 1, or 2 for a null lane).
Result<std::vector<OptionalBool>> bool_options_from_column(const CellRef& column);

}  // namespace dravik
