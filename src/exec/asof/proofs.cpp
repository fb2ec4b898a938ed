// On-key readers and the ordering proofs of the as-of matchers: block
// metadata first (sorted, null-free, zone-mapped blocks are taken whole),
// rows only where the metadata proves nothing. A failed proof is the Shape
// error; nothing is reordered.
#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "decode/decode.h"
#include "exec/asof/asof.h"

namespace dravik {

namespace {

// Reached for Bool and Table on keys. Such a key is treated as a broken precondition and not as an
// error the query can return.
[[noreturn]] void not_orderable() { stop_unreachable("asof on-key must be orderable, see Kind::is_orderable"); }

std::unexpected<KernelError> shape() { return fail(KernelError::shape()); }

// Valid for a Str key alone: the block accessor is taken as a text block without a check.
KeyStr text_at(const SortKeyColumn& k, uint64_t row) {
    auto [b, lane] = locate_key_block(k, row);
    return key_str_at(*std::get_if<StrKeyBlock>(&k.blocks[b].acc), lane);
}

// Zone-map words compared in the on key's order.
bool zone_le(SortKeyKind kind, uint64_t a, uint64_t b) {
    switch (kind) {
        // Zone words are raw 64-bit patterns, so they must be turned back into their type first.
        // Compared as unsigned, -1 would be the largest value and sort above 0.
        case SortKeyKind::Int: return int64_t(a) <= int64_t(b);
        case SortKeyKind::Float: return std::bit_cast<double>(a) <= std::bit_cast<double>(b);
        case SortKeyKind::Str: return a <= b;
        case SortKeyKind::Bool: break;
    }
    not_orderable();
}

}  // namespace

// Decodes the on key once into flat values plus one presence flag per row, so the proofs and
// matchers can read any row by its number. Exactly one of ints, floats and text is filled, chosen
// by kind.
AsofKeyReader asof_key_reader(const CellRef& column) {
    AsofKeyReader r;
    const Kind kind = kind_from_byte(column->kind);
    r.column_kind = kind;
    r.rows = column->lanes;
    switch (kind) {
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: {
            r.kind = SortKeyKind::Int;
            Lanes<int64_t> v = vector_into_int(column.get());
            r.ints = std::move(v.values);
            r.present = std::move(v.validity);
            break;
        }
        case Kind::Float: {
            r.kind = SortKeyKind::Float;
            Lanes<double> v = vector_into_float(column.get());
            r.floats = std::move(v.values);
            r.present = std::move(v.validity);
            // NaN is marked as not present because it compares false with everything and so has no
            // place in the order. A proof that reads such a row then fails as it does for a null.
            for (uint64_t i = 0; i < r.rows; ++i) r.present[i] = r.present[i] && !std::isnan(r.floats[i]);
            break;
        }
        case Kind::Str: {
            r.kind = SortKeyKind::Str;
            r.text = sort_key_encode(column);
            r.present.resize(r.rows);
            for (uint64_t i = 0; i < r.rows; ++i) r.present[i] = asof_key_valid(r.text, i);
            break;
        }
        case Kind::Bool:
        case Kind::Table: not_orderable();
    }
    return r;
}

bool asof_key_valid(const AsofKeyReader& key, uint64_t row) {
    if (row >= key.rows) stop_index(key.rows, row);
    return key.present[row] != 0;
}

// The kind is checked because the other value lists stay empty for this reader; at() also stops a
// row past the end.
int64_t asof_key_i64(const AsofKeyReader& key, uint64_t row) {
    if (key.kind != SortKeyKind::Int) stop_unreachable("i64 accessor used for a non-i64 asof on-key");
    return key.ints.at(row);
}

double asof_key_f64(const AsofKeyReader& key, uint64_t row) {
    if (key.kind != SortKeyKind::Float) stop_unreachable("f64 accessor used for a non-f64 asof on-key");
    return key.floats.at(row);
}

bool asof_key_le(const AsofKeyReader& a, uint64_t ra, const AsofKeyReader& b, uint64_t rb) {
    if (a.kind != b.kind || a.kind == SortKeyKind::Bool)
        stop_unreachable("asof on-key kinds match across sides");
    switch (a.kind) {
        case SortKeyKind::Int: return a.ints.at(ra) <= b.ints.at(rb);
        case SortKeyKind::Float: return a.floats.at(ra) <= b.floats.at(rb);
        case SortKeyKind::Str: {
            // string_view compares bytes as unsigned characters; a prefix is the smaller.
            KeyStr x = text_at(a.text, ra), y = text_at(b.text, rb);
            // Equal texts count as ordered, so repeated on keys pass the proofs.
            return x.view() <= y.view();
        }
        case SortKeyKind::Bool: break;
    }
    stop_unreachable("asof on-key kinds match across sides");
}

// Describes each block by its row range and by what its metadata proves, in row order, so that
// asof_run_sorted can search the list by row. A column that is not a directory gives a single
// zone.
std::vector<BlockZone> asof_block_zones(const CellRef& column) {
    const Kind kind = kind_from_byte(column->kind);
    if (kind == Kind::Bool || kind == Kind::Table) not_orderable();
    std::vector<BlockZone> out;
    auto zone_of = [&](const Cell* b, uint64_t first) {
        const bool zone = b->has(attrs::HAS_ZONEMAP);
        // A null mask counts only if the flag is set and a payload long enough to hold it is
        // there.
        const bool masked = b->has(attrs::HAS_NULLS) && b->payload && b->payload_len >= MASK_BYTES;
        // Only what block_known_sorted accepts counts as sorted: a Sequence
        // whose last value leaves 64 bits, or a Float block without a zone
        // map, is checked row by row.
        out.push_back(BlockZone{zone ? 1u : 0u, b->min, b->max, first, b->lanes,
                                uint8_t(block_known_sorted(kind, b) ? 1 : 0), uint8_t(masked ? 0 : 1)});
    };
    if (column->enc() == Encoding::Directory) {
        // The running row number of the block's start, which turns positions inside a block into
        // rows of the column.
        uint64_t first = 0;
        for (const Cell* b : column->children()) {
            zone_of(b, first);
            first += b->lanes;
        }
    } else {
        zone_of(column.get(), 0);
    }
    return out;
}

// Proves the whole column ascending and free of nulls. Comparing neighbours is enough, because <=
// carries over from row to row once nulls and NaN are ruled out.
KernelResult<void> asof_column_sorted(const CellRef& column, const AsofKeyReader& key) {
    if (column->lanes == 0 || sorted_by_zonemaps(column)) return {};
    for (uint64_t i = 0; i < key.rows; ++i) {
        if (!key.present[i]) return shape();
        if (i && !asof_key_le(key, i - 1, key, i)) return shape();
    }
    return {};
}

// Weaker than a sorted column: rows must ascend within each by group, while different groups may
// interleave freely. by_ids holds one id list per by column, each covering all rows of the key.
KernelResult<void> asof_group_sorted(const CellRef& column, const AsofKeyReader& key,
                                     const std::vector<KeyIdList>& by_ids, uint64_t by_count) {
    // A column sorted as a whole is also sorted inside every group, so the by keys need not be
    // looked at.
    if (asof_column_sorted(column, key)) return {};
    // Without by keys the column is the one group, so the failure just found is final.
    if (by_count == 0) return shape();
    const uint64_t n = key.rows;
    if (n == 0) return {};
    // Holds the last row seen of each group, which is all that is needed to check the group's next
    // run.
    std::unordered_map<RowKey, uint64_t, RowKeyHash> last_of;
    uint64_t i = 0;
    while (i < n) {
        const RowKey k = row_key(by_ids, i);
        if (!key.present[i]) return shape();
        uint64_t m = i + 1;
        while (m < n && row_key(by_ids, m) == k) {
            if (!key.present[m] || !asof_key_le(key, m - 1, key, m)) return shape();
            ++m;
        }
        auto [it, fresh] = last_of.try_emplace(k, m - 1);
        if (!fresh) {
            // By keys A A B A with on keys 1, 3, 2, 4 pass: the second run of A compares row 1
            // with row 3, and 3 <= 4. With 2 in the last row it would be 3 <= 2, a Shape error.
            if (!asof_key_le(key, it->second, key, i)) return shape();
            it->second = m - 1;
        }
        i = m;
    }
    return {};
}

// Proves rows n to n + c - 1 of one run ascending and null-free. Blocks lying wholly inside the
// run are taken from their zone, and the rows at its ragged ends are read.
KernelResult<void> asof_run_sorted(const AsofKeyReader& key, const std::vector<BlockZone>& zones, uint64_t n,
                                   uint64_t c) {
    if (c == 0) return {};
    const uint64_t end = n + c;
    // Finds the first block that ends after row n. With blocks of 4 rows and n = 5 that is the
    // second one, which ends at row 8.
    auto z = std::upper_bound(zones.begin(), zones.end(), n,
                              [](uint64_t row, const BlockZone& b) { return row < b.first_row + b.lanes; });
    uint64_t e = n;
    bool prev_whole = false;
    uint64_t prev_max = 0;
    for (; e < end; ++z) {
        if (z == zones.end()) stop("index out of bounds: run past the column's blocks");
        const uint64_t zend = z->first_row + z->lanes;
        // The block must start at e and end within the run, since its min and max say nothing
        // reliable about a part of it. Sorted, null-free and zone-mapped are all needed to skip
        // its rows.
        if (e == z->first_row && zend <= end && z->sorted && z->no_nulls && z->has_zone) {
            if (prev_whole) {
                // Two whole blocks in a row are joined by their zone words, the last maximum
                // against the next minimum, without reading a row.
                if (!zone_le(key.kind, prev_max, z->min)) return shape();
            } else if (e > n && !asof_key_le(key, e - 1, key, e)) {
                // After a block that was read by rows, the seam is checked on the two rows next to
                // it.
                return shape();
            }
            prev_whole = true;
            prev_max = z->max;
            e = zend;
            continue;
        }
        const uint64_t stop_at = std::min(zend, end);
        // For a run of rows 2 to 9 over blocks of 4, rows 2 and 3 are read here, the middle block
        // may be taken whole, and rows 8 and 9 are read here again. Row 8 is compared with row 7,
        // so the seam behind a whole block is covered too.
        for (; e < stop_at; ++e) {
            if (!key.present[e]) return shape();
            if (e > n && !asof_key_le(key, e - 1, key, e)) return shape();
        }
        prev_whole = false;
    }
    return {};
}

// Checks the seams between runs of the same key and nothing inside a run, so it completes a proof
// only together with one for each run.
KernelResult<void> asof_runs_ordered(const std::vector<KeyRun>& runs, const AsofKeyReader& key) {
    std::unordered_map<KeyId, uint64_t, KeyIdHash> last_of;
    for (const KeyRun& r : runs) {
        // An empty run has no last row: start + len - 1 would point before it, or wrap at row 0.
        if (r.len == 0) continue;
        auto [it, fresh] = last_of.try_emplace(r.id, r.start + r.len - 1);
        if (!fresh) {
            if (!asof_key_le(key, it->second, key, r.start)) return shape();
            // Moving on to this run's end makes the next run of the key compare with its nearest
            // predecessor.
            it->second = r.start + r.len - 1;
        }
    }
    return {};
}

}  // namespace dravik
