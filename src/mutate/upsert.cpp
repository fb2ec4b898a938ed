// Upsert of a batch into a frame by key. Keys are byte strings (a tag byte per
// column, then the value); the frame keeps an index from key to its rows that
// each upsert extends by the rows added since. Overwrites and appends are both
// built aside and committed as one new table, so a failure changes nothing.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <variant>

#include "blocks/hash.h"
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

// Writes the low byte first on any host: 258 in 4 bytes becomes 02 01 00 00.
void put_word(char* out, uint64_t w, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = char((w >> (8 * i)) & 0xff);
}

// One key column read into values and validity bytes.
using KeyColumn = std::variant<Lanes<uint8_t>, Lanes<int64_t>, Lanes<double>, Lanes<std::string>>;

// Bytes of a valid value after its tag byte.
uint64_t value_bytes(uint8_t) { return 1; }
uint64_t value_bytes(int64_t) { return 8; }
uint64_t value_bytes(double) { return 8; }
uint64_t value_bytes(const std::string& v) { return 4 + v.size(); }

void put_value(char* out, uint8_t v) { out[0] = char(v & 1); }
void put_value(char* out, int64_t v) { put_word(out, uint64_t(v), 8); }
// The key holds the bit pattern, so 0.0 and -0.0 give different keys.
void put_value(char* out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put_word(out, bits, 8);
}
// The length prefix marks where a string ends, so the key columns ("ab", "c") and ("a", "bc") do
// not give the same bytes. The size written must equal value_bytes, which row_keys uses to size
// the arena.
void put_value(char* out, const std::string& v) {
    put_word(out, uint64_t(v.size()), 4);
    std::memcpy(out + 4, v.data(), v.size());
}

}  // namespace

// Column by column: every key column is read once, its bytes per row summed
// into the row lengths, then written at each row's cursor in the one arena.
Result<KeyBytes> row_keys(const CellRef& table, const std::vector<std::string>& names, uint64_t start,
                          bool nulls_are_errors) {
    uint64_t n = table->lanes;
    size_t rows = start < n ? size_t(n - start) : 0;
    std::vector<KeyColumn> cols;
    cols.reserve(names.size());
    for (const std::string& name : names) {
        Cell* c = table_column(table.get(), name);
        if (!c) return fail(EngineError::type());
        // Slicing limits the decoding to the requested rows; from here on index r stands for table
        // row start + r.
        CellRef part = start == 0 ? CellRef::retain(c) : slice_column(CellRef::retain(c), start, n - start);
        switch (part->kind_enum()) {
            case Kind::Bool: cols.emplace_back(BoolFamily::read(part.get())); break;
            case Kind::Int:
            case Kind::Date:
            case Kind::Timestamp:
            case Kind::Time: cols.emplace_back(IntFamily::read(part.get())); break;
            case Kind::Float: cols.emplace_back(FloatFamily::read(part.get())); break;
            case Kind::Str: cols.emplace_back(StrFamily::read(part.get())); break;
            case Kind::Table: return fail(EngineError::type());
        }
        // Nulls are looked for as each column is read, before any key bytes are laid out.
        if (nulls_are_errors) {
            bool null_seen = std::visit(
                [&](const auto& l) {
                    for (size_t r = 0; r < rows; ++r)
                        if (!l.validity[r]) return true;
                    return false;
                },
                cols.back());
            if (null_seen) return fail(EngineError::type());
        }
    }
    KeyBytes out;
    out.ends.assign(rows, 0);
    for (const KeyColumn& col : cols)
        std::visit(
            [&](const auto& l) {
                // For now ends[r] holds the length of key r, not its end. A null adds just its tag
                // byte.
                for (size_t r = 0; r < rows; ++r) out.ends[r] += 1 + (l.validity[r] ? value_bytes(l.values[r]) : 0);
            },
            col);
    uint64_t total = 0;
    std::vector<uint64_t> cursor(rows);
    // Turns lengths into offsets: lengths 9, 1, 9 give cursors 0, 9, 10 and ends 9, 10, 19.
    for (size_t r = 0; r < rows; ++r) {
        cursor[r] = total;
        total += out.ends[r];
        out.ends[r] = total;
    }
    out.bytes.resize(total);
    char* bytes = out.bytes.data();
    // Visits the columns in the same order for each row, so a key's bytes follow the order of
    // `names`, and keys built with another order do not compare.
    for (const KeyColumn& col : cols)
        std::visit(
            [&](const auto& l) {
                for (size_t r = 0; r < rows; ++r) {
                    char* at = bytes + cursor[r];
                    // Tag 0 without a value keeps null apart from a valid 0 or empty string, and
                    // makes two nulls equal.
                    if (!l.validity[r]) {
                        at[0] = '\0';
                        cursor[r] += 1;
                        continue;
                    }
                    at[0] = '\1';
                    put_value(at + 1, l.values[r]);
                    cursor[r] += 1 + value_bytes(l.values[r]);
                }
            },
            col);
    return out;
}

Result<std::vector<std::string>> row_key_bytes(const CellRef& table, const std::vector<std::string>& names,
                                               uint64_t start, bool nulls_are_errors) {
    KeyBytes keys = DV_TRY(row_keys(table, names, start, nulls_are_errors));
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) out.emplace_back(keys.at(i));
    return out;
}

// Extends the index by the rows from indexed_rows on and trusts the earlier ones unseen, so
// whoever changes or removes indexed rows must drop the index. Null keys are allowed here. The
// only step that can return an error runs before any member changes, so the old index then stays
// usable.
Result<void> UpsertIndex::catch_up(const CellRef& t) {
    uint64_t n = t->lanes;
    if (indexed_rows >= n) return {};
    KeyBytes keys = DV_TRY(row_keys(t, on, indexed_rows, false));
    table.reserve(table.size() + keys.size());
    // New rows start as chain ends; the loop below links them.
    next_row.resize(n, NO_ROW);
    // Hashes first, so each probe can start loading its slot a few keys ahead.
    constexpr size_t AHEAD = 16;
    std::vector<uint64_t> hashes(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) hashes[i] = str_hash(keys.at(i));
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i + AHEAD < keys.size()) table.prefetch(hashes[i + AHEAD]);
        // The cast fits because upsert_frame refuses more than MAX_KEYED_ROWS rows before it calls
        // this.
        const uint32_t row = uint32_t(indexed_rows + i);
        const uint32_t k = table.intern(keys.at(i), hashes[i]);
        // Key ids count up from 0 and index first_row and last_row, so an id equal to the size
        // means a key not met before.
        if (k == first_row.size()) {
            first_row.push_back(row);
            last_row.push_back(row);
        } else {
            // Links the row behind the key's current last one, so a chain runs in rising row
            // order. A key in rows 2, 5 and 9 has first_row 2, next_row[2] = 5, next_row[5] = 9
            // and last_row 9.
            next_row[last_row[k]] = row;
            last_row[k] = row;
        }
    }
    indexed_rows = n;
    return {};
}

// Finds the last batch row of each key, looks the key up in the frame's index, and marks either
// the frame rows to overwrite or the batch row to append. Overwrites are patched into the columns
// first, then the new rows go behind them, and one commit ends it. A null in a batch key is Type;
// frame rows with a null key part are indexed but match no batch row.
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
        // The same key list in the same order lets the index be reused, so only rows added since
        // the last upsert are read.
        DV_TRY_VOID(frame.upsert_index->catch_up(frame.table));
    } else {
        auto fresh = std::make_unique<UpsertIndex>();
        fresh->on = on;
        // The new index replaces the old one only after it has been filled, so a failure here
        // leaves the frame's index untouched.
        DV_TRY_VOID(fresh->catch_up(frame.table));
        frame.upsert_index = std::move(fresh);
    }
    const UpsertIndex& index = *frame.upsert_index;

    // The last batch row of each distinct batch key.
    KeyBytes batch_keys = DV_TRY(row_keys(batch.table, on, 0, true));
    std::vector<uint64_t> hashes(batch_keys.size());
    KeyTable distinct;
    distinct.reserve(batch_keys.size());
    std::vector<uint32_t> latest;
    for (size_t b = 0; b < batch_keys.size(); ++b) {
        hashes[b] = str_hash(batch_keys.at(b));
        uint32_t k = distinct.intern(batch_keys.at(b), hashes[b]);
        // Ids follow the first occurrence of a key while the stored row follows the last: batch
        // keys A, B, A give latest = [2, 1].
        if (k == latest.size()) latest.push_back(uint32_t(b));
        else latest[k] = uint32_t(b);
    }

    std::vector<uint8_t> mask;
    std::vector<uint32_t> source;
    std::vector<uint64_t> new_rows;
    bool any_update = false;
    for (uint32_t b : latest) {
        bool found = index.for_rows(batch_keys.at(b), hashes[b], [&](uint32_t f) {
            // The per-row arrays are allocated at the first match, so a batch of new keys alone
            // does without them.
            if (!any_update) {
                mask.assign(frame_rows, 0);
                source.assign(frame_rows, 0);
                any_update = true;
            }
            mask[f] = 1;
            // Each distinct key is looked up once, so no frame row gets two sources.
            source[f] = b;
        });
        if (!found) new_rows.push_back(b);
    }
    // Puts the rows in order of last occurrence: [2, 1] from keys A, B, A is appended as 1, 2.
    std::sort(new_rows.begin(), new_rows.end());
    if (!any_update && new_rows.empty()) return {};

    std::vector<CellRef> columns;
    if (!names.empty()) columns = table_columns_range(frame.table.get(), 0, names.size());
    if (any_update) {
        for (size_t i = 0; i < names.size(); ++i) {
            // Matched rows already hold the same key bytes as the batch, so key columns need no
            // patch and stay shared.
            if (std::find(on.begin(), on.end(), names[i]) != on.end()) continue;
            Kind kind = columns[i]->kind_enum();
            const Cell* batch_col = batch.table->children()[i + 1];
            auto rebuilt = with_family(
                kind,
                [&](auto fam) -> Result<CellRef> {
                    using F = decltype(fam);
                    // Decodes the whole batch column once; source[r] then picks the batch row for
                    // frame row r.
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
                        // Moves on past shared blocks too, since mask and source are indexed by
                        // frame row.
                        row += n;
                    }
                    return std::move(list).column(kind);
                },
                []() -> Result<CellRef> { return fail(EngineError::type()); });
            columns[i] = DV_TRY(std::move(rebuilt));
        }
    }
    if (!new_rows.empty()) {
        // Gathers the new rows into a table of their own, because appended_columns takes its
        // second input as a table cell.
        std::vector<NamedCell> gathered;
        for (size_t i = 0; i < names.size(); ++i) {
            CellRef col = CellRef::retain(batch.table->children()[i + 1]);
            gathered.emplace_back(names[i], DV_TRY_K(take(col, new_rows)));
        }
        Frame added = DV_TRY(table_from_named(std::move(gathered)));
        // Appends to the already patched columns, so overwrites and new rows end up in the same
        // list.
        columns = DV_TRY(appended_columns(columns, added.table.get()));
    }
    // The index survives the commit: key values and row numbers of old rows are unchanged, and the
    // next catch_up adds the appended rows.
    return commit_table(frame, names, std::move(columns));
}

}  // namespace dravik
