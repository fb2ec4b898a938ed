// Schemas and expression typing: the kind an expression produces over an input
// schema, the cast table, and the small tree walks (output name, referenced
// columns, window and aggregate detection) shared by plan building, the
// optimizer and the lowering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/error.h"
#include "blocks/kinds.h"
#include "plan/expr.h"
#include "temporal/temporal.h"  // NANOS_PER_DAY, the unit of the truncation rules

namespace dravik {

struct SchemaEntry {
    std::string name;
    Kind kind;
    bool operator==(const SchemaEntry&) const = default;
};

// Ordered (name, kind) entries. Lookups are linear and take the first entry
// whose name matches exactly; repeated names are not forbidden here.
struct Schema {
    std::vector<SchemaEntry> entries;

    Schema() = default;
    Schema(std::vector<SchemaEntry> e) : entries(std::move(e)) {}
    Schema(std::initializer_list<SchemaEntry> e) : entries(e) {}

    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    void push(std::string name, Kind kind) { entries.push_back({std::move(name), kind}); }
    // The first entry with this name, or null.
    const SchemaEntry* find(std::string_view name) const;
    // Position of the first entry with this name.
    std::optional<size_t> index_of(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    bool operator==(const Schema&) const = default;
};

namespace schema {
// The kind of the column the expression produces over the schema, or Type.
KernelResult<Kind> expr_kind(const Expr& e, const Schema& s);
}  // namespace schema

// Whether a Cast from one kind to another is permitted.
bool cast_allowed(Kind from, Kind to);
// The kind of the first entry with the name; KIND_NONE (19) when there is none.
uint8_t schema_kind_of(const Schema& s, std::string_view name);
// The output name: Col its name, Alias its name, single-operand wrappers the
// name of their operand; Lit, BinOp, Cmp, BoolOp, Not, AggPair, IfElse none.
std::optional<std::string_view> expr_output_name(const Expr& e);
// Appends the name of every Col in walk order, duplicates included.
void expr_referenced_columns(const Expr& e, std::vector<std::string>& out);
// Whether the tree contains a Window, RollingBy or Over node.
bool expr_has_window(const Expr& e);
// Whether the tree contains an Agg or AggPair node.
bool expr_has_agg(const Expr& e);

// Orderable kinds: Int, Float, Str, Date, Timestamp, Time.
constexpr bool kind_is_orderable(Kind k) { return k != Kind::Bool && k != Kind::Table; }
constexpr bool kind_is_numeric(Kind k) { return k == Kind::Int || k == Kind::Float; }

}  // namespace dravik
