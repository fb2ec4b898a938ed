// Upsert of a batch into a frame by key. Keys are byte strings (a tag byte per
// column, then the value); the frame keeps an index from key to its rows that
// each upsert extends by the rows added since. Overwrites and appends are both
// built aside and committed as one new table, so a failure changes nothing.

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "kernels/slice.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "mutate/detail.h"
#include "mutate/family.h"
#include "mutate/mutate.h"

namespace dravik {

using namespace mutate_detail;

namespace {

// Row numbers of the index and of the patch sources are 32-bit.
constexpr uint64_t MAX_KEYED_ROWS = std::numeric_limits<uint32_t>::max();

void append_word(std::string& out, uint64_t w, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((w >> (8 * i)) & 0xff));
}

// Appends one column's part of every row key.
template <class F, class Put>
void key_part(const Cell* col, std::vector<std::string>& keys, bool nulls_are_errors, bool& null_seen, Put put) {
    Lanes<typename F::T> l = F::read(col);
    for (size_t r = 0; r < keys.size(); ++r) {
        if (!l.validity[r]) {
            null_seen = true;
            keys[r].push_back('\0');
            continue;
        }
        keys[r].push_back('\1');
        put(keys[r], l.values[r]);
    }
}

}  // namespace

Result<std::vector<std::string>> row_key_bytes(const CellRef& table, const std::vector<std::string>& names,
                                               uint64_t start, bool nulls_are_errors) {
    uint64_t n = table->lanes;
    std::vector<std::string> keys(start < n ? n - start : 0);
    for (const std::string& name : names) {
        Cell* c = table_column(table.get(), name);
        if (!c) return fail(EngineError::type());
        CellRef part = start == 0 ? CellRef::retain(c) : slice_column(CellRef::retain(c), start, n - start);
        bool null_seen = false;
        switch (part->kind_enum()) {
            case Kind::Bool:
                key_part<BoolFamily>(part.get(), keys, nulls_are_errors, null_seen,
                                     [](std::string& k, uint8_t v) { k.push_back(char(v & 1)); });
                break;
            case Kind::Int:
            case Kind::Date:
            case Kind::Timestamp:
            case Kind::Time:
                key_part<IntFamily>(part.get(), keys, nulls_are_errors, null_seen,
                                    [](std::string& k, int64_t v) { append_word(k, uint64_t(v), 8); });
                break;
            case Kind::Float:
                key_part<FloatFamily>(part.get(), keys, nulls_are_errors, null_seen, [](std::string& k, double v) {
                    uint64_t bits;
                    std::memcpy(&bits, &v, 8);
                    append_word(k, bits, 8);
                });
                break;
            case Kind::Str:
                key_part<StrFamily>(part.get(), keys, nulls_are_errors, null_seen,
                                    [](std::string& k, const std::string& v) {
                                        append_word(k, uint64_t(v.size()), 4);
                                        k += v;
                                    });
                break;
            case Kind::Table: return fail(EngineError::type());
        }
        if (null_seen && nulls_are_errors) return fail(EngineError::type());
    }
    return keys;
}

Result<void> UpsertIndex::catch_up(const CellRef& table) {
    uint64_t n = table->lanes;
    if (indexed_rows >= n) return {};
    std::vector<std::string> keys = DV_TRY(row_key_bytes(table, on, indexed_rows, false));
    for (size_t k = 0; k < keys.size(); ++k) rows_by_key[std::move(keys[k])].push_back(uint32_t(indexed_rows + k));
    indexed_rows = n;
    return {};
}

Result<void> upsert_frame(Frame& frame, const Frame& batch, const std::vector<std::string>& on) {
    DV_TRY_VOID(check_same_schema(frame, batch));
    if (on.empty()) return fail(EngineError::shape());
    std::vector<std::string> names = table_column_names(frame.table.get());
    for (const std::string& k : on)
        if (std::find(names.begin(), names.end(), k) == names.end()) return fail(EngineError::shape());
    uint64_t frame_rows = frame.table->lanes;
    uint64_t batch_rows = batch.table->lanes;
    if (frame_rows > MAX_KEYED_ROWS || batch_rows > MAX_KEYED_ROWS) return fail(EngineError::shape());

    // The index, brought up to date or rebuilt for another key list.
    if (frame.upsert_index && frame.upsert_index->on == on) {
        DV_TRY_VOID(frame.upsert_index->catch_up(frame.table));
    } else {
        auto fresh = std::make_unique<UpsertIndex>();
        fresh->on = on;
        DV_TRY_VOID(fresh->catch_up(frame.table));
        frame.upsert_index = std::move(fresh);
    }
    const UpsertIndex& index = *frame.upsert_index;

    std::vector<std::string> batch_keys = DV_TRY(row_key_bytes(batch.table, on, 0, true));
    std::unordered_map<std::string_view, uint32_t> latest;
    latest.reserve(batch_keys.size());
    for (size_t b = 0; b < batch_keys.size(); ++b) latest[batch_keys[b]] = uint32_t(b);

    std::vector<uint8_t> mask;
    std::vector<uint32_t> source;
    std::vector<uint64_t> new_rows;
    bool any_update = false;
    for (const auto& [key, b] : latest) {
        auto it = index.rows_by_key.find(std::string(key));
        if (it == index.rows_by_key.end()) {
            new_rows.push_back(b);
            continue;
        }
        if (!any_update) {
            mask.assign(frame_rows, 0);
            source.assign(frame_rows, 0);
            any_update = true;
        }
        for (uint32_t f : it->second) {
            mask[f] = 1;
            source[f] = b;
        }
    }
    std::sort(new_rows.begin(), new_rows.end());
    if (!any_update && new_rows.empty()) return {};

    std::vector<CellRef> columns;
    if (!names.empty()) columns = table_columns_range(frame.table.get(), 0, names.size());
    if (any_update) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (std::find(on.begin(), on.end(), names[i]) != on.end()) continue;
            Kind kind = columns[i]->kind_enum();
            const Cell* batch_col = batch.table->children()[i + 1];
            auto rebuilt = with_family(
                kind,
                [&](auto fam) -> Result<CellRef> {
                    using F = decltype(fam);
                    Lanes<typename F::T> repl = F::read(batch_col);
                    BlockList list;
                    uint64_t row = 0;
                    for (CellRef& block : column_blocks(columns[i])) {
                        uint64_t n = block->lanes;
                        bool touched =
                            std::any_of(mask.begin() + row, mask.begin() + row + n, [](uint8_t m) { return m != 0; });
                        if (touched)
                            list.add(patch_block<F>(block.get(), kind, row, mask.data(), repl,
                                                    [&](uint64_t r) { return uint64_t(source[r]); }));
                        else
                            list.add(std::move(block));
                        row += n;
                    }
                    return std::move(list).column(kind);
                },
                []() -> Result<CellRef> { return fail(EngineError::type()); });
            columns[i] = DV_TRY(std::move(rebuilt));
        }
    }
    if (!new_rows.empty()) {
        std::vector<NamedCell> gathered;
        for (size_t i = 0; i < names.size(); ++i) {
            CellRef col = CellRef::retain(batch.table->children()[i + 1]);
            gathered.emplace_back(names[i], DV_TRY_K(take(col, new_rows)));
        }
        Frame added = DV_TRY(table_from_named(std::move(gathered)));
        columns = DV_TRY(appended_columns(columns, added.table.get()));
    }
    return commit_table(frame, names, std::move(columns));
}

}  // namespace dravik
