// Table cells: building them from named columns and reading their columns.
#include "kernels/table.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "blocks/leaf.h"
#include "builder/builder.h"
#include "scratch/scratch.h"

namespace dravik {

namespace {

// Builds and reads tables whose child 0 holds the names, so that data column i is child i + 1 and
// a table without columns still has one child. The readers reach the children through
// table_children, which asserts that layout and returns a pointer borrowed from the table.
// table_from_columns does its checks before it builds, which lets the readers pair names and
// columns by position. Lookup by name decodes the names on each call for a narrow table and uses
// an index kept per thread for a wide one.
Cell* const* table_children(const Cell* table, size_t& count) {
    DV_ASSERT_MSG(table->encoding == uint8_t(Encoding::Directory), "table.encoding == Encoding::Directory");
    auto kids = table->children();
    DV_ASSERT_MSG(!kids.empty(), "a table has its names column");
    count = kids.size();
    return kids.data();
}

CellRef names_column(std::span<const std::string> names) {
    StrBuilder b = str_builder_new();
    for (const std::string& n : names) str_builder_push(b, n);
    return str_builder_finish(std::move(b));
}

}  // namespace

KernelResult<CellRef> table_from_columns(std::span<const std::string> names, std::vector<CellRef> columns) {
    if (names.size() != columns.size()) return fail(KernelError::shape());
    // There is no first column to take a lane count from, so the table gets zero lanes and an
    // empty names column.
    if (columns.empty()) {
        std::vector<CellRef> kids;
        kids.push_back(names_column(names));
        return directory_cell(Kind::Table, std::move(kids), 0, false);
    }
    const uint64_t n = columns[0]->lanes;
    for (const CellRef& c : columns) {
        Kind k = kind_from_byte(c->kind);
        if (k == Kind::Table) return fail(KernelError::type());
        if (c->lanes != n) return fail(KernelError::shape());
    }
    // Up to 16 names are compared pair by pair, at most 120 comparisons, without building a set.
    if (names.size() <= 16) {
        for (size_t i = 0; i < names.size(); ++i)
            for (size_t j = i + 1; j < names.size(); ++j)
                if (names[i] == names[j]) return fail(KernelError::type());
    } else {
        // The set holds views into names, which outlives it, so no text is copied.
        std::unordered_set<std::string_view> seen;
        seen.reserve(names.size());
        for (const std::string& n : names)
            if (!seen.insert(n).second) return fail(KernelError::type());
    }
    std::vector<CellRef> kids;
    kids.reserve(columns.size() + 1);
    kids.push_back(names_column(names));
    // Columns move out only after the checks have passed; n was read earlier because columns[0]
    // gives up its cell here.
    for (CellRef& c : columns) kids.push_back(std::move(c));
    return directory_cell(Kind::Table, std::move(kids), n, false);
}

std::vector<std::string> table_column_names(const Cell* table) {
    size_t count = 0;
    Cell* const* kids = table_children(table, count);
    std::vector<Leaf> leaves;
    vector_leaves(kids[0], leaves);
    std::vector<std::string> names, part;
    std::vector<uint8_t> mask;
    names.reserve(kids[0]->lanes);
    // The builder starts a new block every 2048 lanes, so the names of a very wide table can lie
    // in several leaves.
    for (const Leaf& l : leaves) {
        leaf_into_str(l, l.lanes, part, mask);
        for (std::string& s : part) names.push_back(std::move(s));
    }
    return names;
}

namespace {

// Past this many columns, a table's names are looked up through an index of
// its names column, kept per thread for the last table asked about, so that
// a column-by-column loop over a wide table stays linear. The index holds a
// reference to the names column, whose address so cannot stand for another
// one; tables that share a names column have the same columns in order.
constexpr size_t NAME_INDEX_FROM = 32;

// The keys of first are views into the strings of text, so text must not change while first still
// has entries.
struct NameIndexCache {
    Cell* names = nullptr;  // retained; never released at thread exit
    std::vector<std::string> text;
    std::unordered_map<std::string_view, size_t> first;
};

}  // namespace

Cell* table_column(const Cell* table, std::string_view name) {
    size_t count = 0;
    Cell* const* kids = table_children(table, count);
    // count includes the names column: a table of 31 columns is scanned, one of 32 goes through
    // the index.
    if (count <= NAME_INDEX_FROM) {
        std::vector<std::string> names = table_column_names(table);
        for (size_t i = 0; i < names.size() && i + 1 < count; ++i)
            if (names[i] == name) return kids[i + 1];
        return nullptr;
    }
    thread_local NameIndexCache* ix = new NameIndexCache();
    if (ix->names != kids[0]) {
        // Cleared before text is replaced, as its keys point into the old strings.
        ix->first.clear();
        ix->text = table_column_names(table);
        ix->first.reserve(ix->text.size());
        // emplace keeps an entry that is already there, so a repeated name would give its first
        // column, as the scan above does.
        for (size_t i = 0; i < ix->text.size(); ++i) ix->first.emplace(ix->text[i], i);
        cell_retain(kids[0]);
        if (ix->names) cell_drop(ix->names);
        ix->names = kids[0];
    }
    auto it = ix->first.find(name);
    if (it == ix->first.end() || it->second + 1 >= count) return nullptr;
    return kids[it->second + 1];
}

size_t table_column_count(const Cell* table) {
    size_t count = 0;
    table_children(table, count);
    return count - 1;
}

std::vector<CellRef> table_columns_range(const Cell* table, size_t start, size_t end) {
    size_t count = 0;
    Cell* const* kids = table_children(table, count);
    std::vector<CellRef> out;
    // An empty or reversed range gives no columns, even when its ends lie past the table.
    if (end <= start) return out;
    // With three columns count is 4, so end may be 3 but not 4.
    DV_ASSERT_MSG(end + 1 <= count, "end <= table column count");
    out.reserve(end - start);
    for (size_t i = start; i < end; ++i) out.push_back(CellRef::retain(kids[i + 1]));
    return out;
}

// Stops at the shorter side: three names and two columns give two pairs.
std::vector<std::pair<std::string, CellRef>> named_columns_collect(std::span<const std::string> names,
                                                                   std::vector<CellRef> columns) {
    std::vector<std::pair<std::string, CellRef>> out;
    size_t n = std::min(names.size(), columns.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.emplace_back(names[i], std::move(columns[i]));
    return out;
}

}  // namespace dravik
