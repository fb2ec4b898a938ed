// Delete, update and append in place. Untouched blocks are shared by
// reference, touched blocks are rebuilt as new cells, and one new table is
// committed at the end; holders of the old table keep the old rows.

#include "mutate/mutate.h"

#include <algorithm>

#include "kernels/chunks.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "mutate/detail.h"
#include "mutate/family.h"

namespace dravik {

using namespace mutate_detail;

namespace {

// Changes a frame by building a full list of new columns beside the old table and handing it to
// commit_table as the last step, so an early return leaves the table as it was. Delete and update
// first evaluate the predicate into one mask byte per row, then walk each column's blocks with a
// running row offset that ties block lanes to mask positions. Append keeps the leading full blocks
// and encodes the remainder again, a step upsert reuses. Delete and update also drop the frame's
// upsert index, which append can leave in place.
thread_local bool g_fail_next_append = false;

bool any_set(const uint8_t* mask, uint64_t from, uint64_t n) {
    return std::any_of(mask + from, mask + from + n, [](uint8_t m) { return m != 0; });
}

// Str pieces that all hold codes into the very same shared dictionary are
// appended as codes; none when any piece does not.
std::optional<std::vector<CellRef>> global_dict_append(const std::vector<CellRef>& pieces) {
    std::vector<DictCodes> codes;
    for (const CellRef& p : pieces) {
        auto c = vector_global_dict_codes(p.get());
        // Codes only mean the same strings within one dictionary, so the dictionaries are compared
        // by address, not by content. One piece that differs sends the whole column to the
        // decoding path.
        if (!c || !c->dict || (!codes.empty() && c->dict.get() != codes[0].dict.get())) return std::nullopt;
        codes.push_back(std::move(*c));
    }
    if (codes.empty()) return std::nullopt;
    std::vector<uint32_t> all;
    std::vector<uint8_t> valid;
    for (const DictCodes& c : codes) {
        all.insert(all.end(), c.codes.begin(), c.codes.end());
        valid.insert(valid.end(), c.validity.begin(), c.validity.end());
    }
    std::vector<CellRef> out;
    // Cuts the joined codes into blocks again: 3000 lanes become one block of 2048 and one of 952.
    for (size_t at = 0; at < all.size(); at += BLOCK_LANES) {
        size_t n = std::min<size_t>(BLOCK_LANES, all.size() - at);
        out.push_back(codes_block(std::span(all).subspan(at, n), std::span(valid).subspan(at, n), codes[0].dict));
    }
    return out;
}

}  // namespace

void mutate_testing::fail_next_append() { g_fail_next_append = true; }

namespace mutate_detail {

Result<std::vector<CellRef>> appended_columns(const std::vector<CellRef>& columns, const Cell* other) {
    // The flag is cleared before failing, so just one append is affected and the next runs
    // normally.
    if (g_fail_next_append) {
        g_fail_next_append = false;
        return fail(EngineError::shape());
    }
    std::vector<CellRef> out;
    out.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        const CellRef& col = columns[i];
        Kind kind = col->kind_enum();
        BlockList list;
        std::vector<CellRef> blocks = column_blocks(col);
        // Sharing ends at the first block that is not full, since the lanes behind it move up to
        // fill the gap. Blocks of 2048, 2048 and 500 lanes give keep = 2, and the 500 lanes are
        // encoded together with the other table's column.
        size_t keep = 0;
        while (keep < blocks.size() && blocks[keep]->lanes == BLOCK_LANES) list.add(std::move(blocks[keep++]));
        std::vector<CellRef> pieces(std::make_move_iterator(blocks.begin() + keep),
                                    std::make_move_iterator(blocks.end()));
        // Column i is child i + 1 of a table cell. The other column joins as a single piece,
        // whatever its block structure.
        pieces.push_back(CellRef::retain(other->children()[i + 1]));
        std::optional<std::vector<CellRef>> encoded;
        // Joining codes avoids decoding the strings; when it gives none, the family path below
        // reads the same pieces as values.
        if (kind == Kind::Str) encoded = global_dict_append(pieces);
        if (!encoded) {
            encoded = with_family(
                kind,
                [&](auto fam) -> std::optional<std::vector<CellRef>> {
                    using F = decltype(fam);
                    typename F::Builder b = F::make(kind);
                    for (const CellRef& p : pieces) {
                        Lanes<typename F::T> l = F::read(p.get());
                        F::extend(b, l.values, l.validity);
                    }
                    return F::blocks(std::move(b));
                },
                []() -> std::optional<std::vector<CellRef>> { return std::nullopt; });
            // Only a Table column gets here without blocks, because it has no family.
            if (!encoded) return fail(EngineError::type());
        }
        for (CellRef& b : *encoded) list.add(std::move(b));
        out.push_back(std::move(list).column(kind));
    }
    return out;
}

}  // namespace mutate_detail

Result<void> delete_where(Frame& frame, Expr where) {
    // Deleting moves later rows up, so the row numbers held by the index would no longer fit. It
    // is dropped even if the predicate then fails; the next upsert builds it again.
    frame.upsert_index.reset();
    std::vector<uint8_t> mask = DV_TRY(eval_predicate_column(frame.table, std::move(where)));
    // With no row hit nothing is committed, and the frame keeps its table cell.
    if (!any_set(mask.data(), 0, mask.size())) return {};
    std::vector<std::string> names = table_column_names(frame.table.get());
    std::vector<CellRef> columns;
    for (size_t i = 0; i < names.size(); ++i) {
        CellRef col = CellRef::retain(frame.table->children()[i + 1]);
        BlockList list;
        uint64_t row = 0;
        for (CellRef& block : column_blocks(col)) {
            uint64_t n = block->lanes;
            const uint8_t* m = mask.data() + row;
            // The hit count picks the block's fate: 0 hits share it, n hits leave it out, and
            // anything between gathers the remaining lanes. With n = 2048 and 48 hits, kept holds
            // 2000 lane numbers.
            uint64_t hits = uint64_t(std::count_if(m, m + n, [](uint8_t x) { return x != 0; }));
            if (hits == 0) {
                list.add(std::move(block));
            } else if (hits < n) {
                std::vector<uint64_t> kept;
                kept.reserve(n - hits);
                for (uint64_t j = 0; j < n; ++j)
                    if (!m[j]) kept.push_back(j);
                list.add(DV_TRY_K(take(block, kept)));
            }
            // Advances by the old block's length even when the block was dropped, since the mask
            // is laid out over the old rows.
            row += n;
        }
        // Shortened blocks are not merged here; a later append encodes again from the first short
        // one.
        columns.push_back(std::move(list).column(col->kind_enum()));
    }
    return commit_table(frame, names, std::move(columns));
}

Result<void> update_where(Frame& frame, Expr where, std::vector<std::pair<std::string, Expr>> set) {
    // An update may change key values while the row count stays the same, and
    // UpsertIndex::catch_up looks only at the row count, so a kept index would go stale unnoticed.
    frame.upsert_index.reset();
    std::vector<std::string> names = table_column_names(frame.table.get());
    for (const auto& [name, e] : set)
        if (std::find(names.begin(), names.end(), name) == names.end()) return fail(EngineError::shape());
    std::vector<uint8_t> mask = DV_TRY(eval_predicate_column(frame.table, std::move(where)));
    if (!any_set(mask.data(), 0, mask.size())) return {};

    // All new values come from the table as it is before the update.
    std::vector<Expr> exprs;
    // The alias gives each result the name of its target column, by which column_by_name finds it
    // below.
    for (auto& [name, e] : set) exprs.push_back(DV_TRY_K(Expr::alias(std::move(e), name)));
    LazyPlan plan = LazyPlan::select(frame_plan(Frame(frame.table)), std::move(exprs));
    CellRef values = DV_TRY(LazyPlan::collect(std::move(plan)));

    std::vector<CellRef> columns;
    for (size_t i = 0; i < names.size(); ++i) {
        CellRef col = CellRef::retain(frame.table->children()[i + 1]);
        bool named = std::any_of(set.begin(), set.end(), [&](const auto& s) { return s.first == names[i]; });
        if (!named) {
            // A column not named in `set` goes into the new table as the same cell.
            columns.push_back(std::move(col));
            continue;
        }
        Kind kind = col->kind_enum();
        NamedCell fresh = DV_TRY(column_by_name(values.get(), names[i]));
        // Kinds must match exactly, with no conversion: an Int result for a Float column is Type.
        if (fresh.second->kind_enum() != kind) return fail(EngineError::type());
        // One value per frame row, or the patch would read past a shorter column.
        if (fresh.second->lanes != frame.table->lanes) return fail(EngineError::shape());
        auto rebuilt = with_family(
            kind,
            [&](auto fam) -> Result<CellRef> {
                using F = decltype(fam);
                // The new column is decoded once for all blocks. It has one value per frame row,
                // so the patch source is the row number itself.
                Lanes<typename F::T> repl = F::read(fresh.second.get());
                BlockList list;
                uint64_t row = 0;
                for (CellRef& block : column_blocks(col)) {
                    uint64_t n = block->lanes;
                    if (any_set(mask.data(), row, n))
                        list.add(patch_block<F>(block.get(), kind, row, mask.data(), repl,
                                                [](uint64_t r) { return r; }));
                    else
                        list.add(std::move(block));
                    row += n;
                }
                return std::move(list).column(kind);
            },
            []() -> Result<CellRef> { return fail(EngineError::type()); });
        columns.push_back(DV_TRY(std::move(rebuilt)));
    }
    return commit_table(frame, names, std::move(columns));
}

Result<void> check_same_schema(const Frame& a, const Frame& b) {
    std::vector<std::string> an = table_column_names(a.table.get());
    std::vector<std::string> bn = table_column_names(b.table.get());
    if (an != bn) return fail(EngineError::shape());
    // Equal name lists have equal lengths, so child i + 1 exists in both tables.
    for (size_t i = 0; i < an.size(); ++i)
        if (a.table->children()[i + 1]->kind != b.table->children()[i + 1]->kind) return fail(EngineError::type());
    return {};
}

// The upsert index is not reset here: existing rows keep their numbers, and the next upsert
// indexes the added ones.
Result<void> append_frame(Frame& frame, const Frame& other) {
    DV_TRY_VOID(check_same_schema(frame, other));
    std::vector<std::string> names = table_column_names(frame.table.get());
    std::vector<CellRef> columns;
    if (!names.empty()) columns = table_columns_range(frame.table.get(), 0, names.size());
    std::vector<CellRef> appended = DV_TRY(appended_columns(columns, other.table.get()));
    return commit_table(frame, names, std::move(appended));
}

}  // namespace dravik
