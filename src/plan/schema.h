// Schemas and expression typing: the kind an expression produces over an input
// schema, the cast table, and the small tree walks (output name, referenced
// columns, window and aggregate detection) shared by plan building, the
// optimizer and the lowering.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The entries of a schema: a vector of (name, kind) that keeps a name index
// for wide schemas. Every access that may change the entries (a mutating call,
// or an element, iterator or data reached through a non-const object) marks
// the index out of date; a lookup rebuilds it once lookups outnumber changes,
// so a column-by-column loop over a wide schema stays linear.
class SchemaEntries : public std::vector<SchemaEntry> {
    using Base = std::vector<SchemaEntry>;

public:
    using Base::Base;
    SchemaEntries() = default;
    SchemaEntries(const Base& v) : Base(v) {}
    SchemaEntries(Base&& v) noexcept : Base(std::move(v)) {}
    SchemaEntries(const SchemaEntries& o) : Base(o) {}
    SchemaEntries(SchemaEntries&& o) noexcept : Base(std::move(o)) { o.touch(); }
    SchemaEntries& operator=(const SchemaEntries& o) { return assign_from(o); }
    SchemaEntries& operator=(SchemaEntries&& o) noexcept {
        Base::operator=(std::move(o));
        o.touch();
        touch();
        return *this;
    }
    SchemaEntries& operator=(const Base& v) { return assign_from(v); }
    SchemaEntries& operator=(Base&& v) noexcept {
        Base::operator=(std::move(v));
        touch();
        return *this;
    }
    SchemaEntries& operator=(std::initializer_list<SchemaEntry> il) {
        Base::operator=(il);
        touch();
        return *this;
    }
    friend bool operator==(const SchemaEntries& a, const SchemaEntries& b) {
        return static_cast<const Base&>(a) == static_cast<const Base&>(b);
    }

    const SchemaEntry& operator[](size_t i) const { return Base::operator[](i); }
    SchemaEntry& operator[](size_t i) { return touch(), Base::operator[](i); }
    const SchemaEntry& at(size_t i) const { return Base::at(i); }
    SchemaEntry& at(size_t i) { return touch(), Base::at(i); }
    const SchemaEntry& front() const { return Base::front(); }
    SchemaEntry& front() { return touch(), Base::front(); }
    const SchemaEntry& back() const { return Base::back(); }
    SchemaEntry& back() { return touch(), Base::back(); }
    const SchemaEntry* data() const { return Base::data(); }
    SchemaEntry* data() { return touch(), Base::data(); }
    const_iterator begin() const { return Base::begin(); }
    iterator begin() { return touch(), Base::begin(); }
    const_iterator end() const { return Base::end(); }
    iterator end() { return touch(), Base::end(); }
    const_reverse_iterator rbegin() const { return Base::rbegin(); }
    reverse_iterator rbegin() { return touch(), Base::rbegin(); }
    const_reverse_iterator rend() const { return Base::rend(); }
    reverse_iterator rend() { return touch(), Base::rend(); }

    void push_back(const SchemaEntry& e) {
        touch();
        Base::push_back(e);
    }
    void push_back(SchemaEntry&& e) {
        touch();
        Base::push_back(std::move(e));
    }
    template <class... A>
    SchemaEntry& emplace_back(A&&... a) {
        touch();
        return Base::emplace_back(std::forward<A>(a)...);
    }
    template <class... A>
    auto insert(A&&... a) {
        touch();
        return Base::insert(std::forward<A>(a)...);
    }
    template <class... A>
    auto emplace(A&&... a) {
        touch();
        return Base::emplace(std::forward<A>(a)...);
    }
    template <class... A>
    auto erase(A&&... a) {
        touch();
        return Base::erase(std::forward<A>(a)...);
    }
    template <class... A>
    void assign(A&&... a) {
        touch();
        Base::assign(std::forward<A>(a)...);
    }
    template <class... A>
    void resize(A&&... a) {
        touch();
        Base::resize(std::forward<A>(a)...);
    }
    void clear() {
        touch();
        Base::clear();
    }
    void pop_back() {
        touch();
        Base::pop_back();
    }
    void swap(SchemaEntries& o) {
        touch();
        o.touch();
        Base::swap(o);
    }

    // Position of the first entry with this name.
    std::optional<size_t> position_of(std::string_view name) const;

private:
    struct NameIndex;
    // Schemas this small are searched linearly, without the index.
    static constexpr size_t INDEX_FROM = 32;

    SchemaEntries& assign_from(const Base& v) {
        Base::operator=(v);
        touch();
        return *this;
    }
    void touch() { version_.fetch_add(1, std::memory_order_relaxed); }

    std::atomic<uint64_t> version_{0};
    mutable std::mutex mu_;
    mutable std::shared_ptr<const NameIndex> index_;  // under mu_
    mutable uint64_t index_version_ = 0;             // under mu_
    mutable uint64_t lookups_ = 0;                   // linear lookups since the entries changed, under mu_
};

// Ordered (name, kind) entries. Lookups take the first entry whose name
// matches exactly; repeated names are not forbidden here.
struct Schema {
    SchemaEntries entries;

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
