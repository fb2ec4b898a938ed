// Frames as plan sources, predicate masks, column lookup and the block-level
// steps of in-place changes, plus frames built from named columns and the
// unique rows of a frame (a grouped aggregation over the frame's own scan).

#include "frame/frame.h"

#include <algorithm>
#include <bit>

#include "decode/decode.h"
#include "kernels/table.h"
#include "plan/schema.h"

namespace dravik {

// Wraps a table cell in a Scan plan, the source over which eval_predicate_column and unique_frame
// build and collect their plans. Column i of a table is child i + 1, so the schema pairs names
// with children from the second one on. KeyTable numbers distinct byte strings from 0 up: find
// probes the slots, intern appends an absent key, and reserve keeps enough slots empty for a probe
// to end. column_blocks takes a column apart into leaf blocks and column_from_blocks joins blocks
// into one column.
KernelResult<Plan> table_scan_node(const CellRef& table) {
    if (!table || table->kind_enum() != Kind::Table) return fail(KernelError::type());
    std::vector<std::string> names = table_column_names(table.get());
    auto children = table->children();
    Schema schema;
    size_t n = std::min(names.size(), children.size() > 0 ? children.size() - 1 : 0);
    for (size_t i = 0; i < n; ++i) schema.push(std::move(names[i]), children[i + 1]->kind_enum());
    return Plan::scan(std::move(schema), ScanSource{ScanSource::Table{table}});
}

LazyPlan frame_plan(Frame frame) {
    Frame owned = std::move(frame);
    return LazyPlan::from(table_scan_node(owned.table));
}

Result<std::vector<uint8_t>> eval_predicate_column(const CellRef& table, Expr where) {
    // The alias gives the result a fixed name to look up, whatever the expression itself would be
    // called.
    auto named = DV_TRY_K(Expr::alias(std::move(where), "__pred"));
    std::vector<Expr> exprs;
    exprs.push_back(std::move(named));
    LazyPlan plan = LazyPlan::select(frame_plan(Frame(table)), std::move(exprs));
    CellRef result = DV_TRY(LazyPlan::collect(std::move(plan)));
    Cell* pred = table_column(result.get(), "__pred");
    if (!pred) return fail(EngineError::column("__pred"));
    if (pred->kind_enum() != Kind::Bool) return fail(EngineError::type());
    // One value per frame row, or the mask would be read over a shorter length.
    if (pred->lanes != table->lanes) return fail(EngineError::shape());
    Lanes<uint8_t> v = vector_into_bool(pred);
    size_t n = std::min(v.values.size(), v.validity.size());
    std::vector<uint8_t> mask(n);
    // A null row has validity 0 and so gives 0, whatever its value byte holds.
    for (size_t i = 0; i < n; ++i) mask[i] = uint8_t(v.validity[i] != 0 && (v.values[i] & 1));
    return mask;
}

Result<NamedCell> column_by_name(const Cell* table, std::string_view name) {
    Cell* c = table_column(table, name);
    if (!c) return fail(EngineError::column(std::string(name)));
    return NamedCell{std::string(name), CellRef::retain(c)};
}

// ---- key table ----

void KeyTable::place(uint64_t hash, uint32_t key) {
    const uint64_t mask = slots.size() - 1;
    // The multiplication spreads the hash and the shift keeps its top bits as the first slot: with
    // 1024 slots shift is 54, which leaves 0 to 1023. The loop wraps through the mask and ends
    // because reserve leaves slots empty.
    uint64_t i = (hash * 0x9E3779B97F4A7C15ull) >> shift;
    while (slots[i].key != UINT32_MAX) i = (i + 1) & mask;
    slots[i] = Slot{hash, key};
}

// The slot count stays a power of two, as the mask and shift need. 1024 slots hold 511 keys, since
// (511 + 1) * 2 is 1024; asking for 512 needs 1026 and doubles them to 2048.
void KeyTable::reserve(size_t n) {
    // At most half the slots are used; growing re-adds every key in order.
    if ((n + 1) * 2 <= slots.size()) return;
    uint64_t size = slots.empty() ? 1024 : slots.size() * 2;
    while ((n + 1) * 2 > size) size *= 2;
    slots.assign(size, Slot{});
    shift = 64 - uint32_t(std::countr_zero(size));
    for (uint32_t k = 0; k < hashes_.size(); ++k) place(hashes_[k], k);
}

// Probes in the same order as place, so an empty slot proves the key absent. The stored hash is
// compared first, which spares reading key bytes for most other keys on the way.
uint32_t KeyTable::find(std::string_view key, uint64_t hash) const {
    if (slots.empty()) return UINT32_MAX;
    const uint64_t mask = slots.size() - 1;
    for (uint64_t i = (hash * 0x9E3779B97F4A7C15ull) >> shift;; i = (i + 1) & mask) {
        const Slot& slot = slots[i];
        if (slot.key == UINT32_MAX) return UINT32_MAX;
        if (slot.hash == hash && keys.at(slot.key) == key) return slot.key;
    }
}

uint32_t KeyTable::intern(std::string_view key, uint64_t hash) {
    uint32_t found = find(key, hash);
    if (found != UINT32_MAX) return found;
    const uint32_t k = uint32_t(keys.size());
    // Room is made before the hash is stored: growing replays hashes_, so a hash already in it
    // would be placed there and then a second time below.
    reserve(size_t(k) + 1);
    keys.bytes.insert(keys.bytes.end(), key.begin(), key.end());
    keys.ends.push_back(keys.bytes.size());
    hashes_.push_back(hash);
    place(hash, k);
    return k;
}

namespace {
void collect_blocks(Cell* cell, std::vector<CellRef>& out) {
    if (cell->enc() == Encoding::Directory) {
        for (Cell* child : cell->children()) collect_blocks(child, out);
        return;
    }
    out.push_back(CellRef::retain(cell));
}
}  // namespace

std::vector<CellRef> column_blocks(const CellRef& column) {
    std::vector<CellRef> out;
    collect_blocks(column.get(), out);
    return out;
}

CellRef column_from_blocks(Kind kind, std::vector<CellRef> blocks, uint64_t lanes, bool has_nulls) {
    if (blocks.empty()) return cell_new_ref(kind, Encoding::Plain, 0);
    // A lone block carries its own length and null state; lanes and has_nulls are used only for a
    // Directory.
    if (blocks.size() == 1) return std::move(blocks[0]);
    return directory_cell(kind, std::move(blocks), lanes, has_nulls);
}

Result<void> commit_table(Frame& frame, const std::vector<std::string>& names, std::vector<CellRef> columns) {
    CellRef table = DV_TRY_K(table_from_columns(names, std::move(columns)));
    frame.table = std::move(table);
    return {};
}

Result<Frame> table_from_named(std::vector<NamedCell> pairs) {
    std::vector<std::string> names;
    std::vector<CellRef> columns;
    names.reserve(pairs.size());
    columns.reserve(pairs.size());
    for (auto& [n, c] : pairs) {
        names.push_back(std::move(n));
        columns.push_back(std::move(c));
    }
    CellRef table = DV_TRY_K(table_from_columns(names, std::move(columns)));
    return Frame(std::move(table));
}

Result<Frame> unique_frame(const Frame& frame, const std::optional<std::vector<std::string>>& subset) {
    std::vector<std::string> names = table_column_names(frame.table.get());
    std::vector<std::string> keys;
    if (subset) {
        if (subset->empty()) return fail(EngineError::type());
        for (const std::string& k : *subset) {
            if (std::find(names.begin(), names.end(), k) == names.end()) return fail(EngineError::type());
        }
        keys = *subset;
    } else {
        keys = names;
    }
    std::vector<Expr> key_exprs;
    for (const std::string& k : keys) key_exprs.push_back(Expr::col(k));
    std::vector<Expr> aggs;
    // Columns a, b, c with subset b group by b and take the first a and c, each aliased back to
    // its own name so that the final select can find it and restore the order a, b, c. With no
    // subset each column is a key and aggs stays empty.
    for (const std::string& n : names) {
        if (std::find(keys.begin(), keys.end(), n) != keys.end()) continue;
        Expr first = DV_TRY_K(Expr::first(Expr::col(n)));
        aggs.push_back(DV_TRY_K(Expr::alias(std::move(first), n)));
    }
    std::vector<Expr> order;
    for (const std::string& n : names) order.push_back(Expr::col(n));
    LazyPlan plan = frame_plan(Frame(frame.table));
    plan = LazyPlan::agg(std::move(plan), std::move(key_exprs), std::move(aggs));
    plan = LazyPlan::select(std::move(plan), std::move(order));
    CellRef table = DV_TRY(LazyPlan::collect(std::move(plan)));
    return Frame(std::move(table));
}

}  // namespace dravik
