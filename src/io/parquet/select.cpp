// The page walk keeps a forward cursor into the selection: a data page is read
// when the cursor's row falls inside it. The kept pages' rows are then
// concatenated, so every selected row gets a position among them.
#include "io/parquet/select.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "bitpack/bitpack.h"
#include "io/parquet/accum.h"
#include "io/parquet/compact.h"
#include "io/parquet/convert.h"
#include "io/parquet/levels.h"
#include "io/parquet/plain.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// Decodes chosen rows of one column chunk, given as ascending row numbers counted from the chunk's
// start. A caller with a file goes through read_selected_rows, which filters pages while the chunk
// is read; a caller that already holds pages pairs them with their first rows and calls
// decode_selected_values. That function picks single values out of null-free numeric pages and
// returns an empty optional for pages it cannot serve. read_selected_rows then decodes the kept
// pages whole and gathers the wanted rows by position.
EngineError value_truncated() { return EngineError::format("value data truncated"); }
EngineError not_covered() { return EngineError::format("selected row outside the chunk's pages"); }

// Appends dictionary entry x to the output of the entries' type.
Result<void> push_dict_entry(uint64_t x, const DictValues& dict, std::vector<int64_t>& ints,
                             std::vector<double>& floats) {
    // Indexes come from the file, so each is checked against the dictionary before use. Only
    // entries of selected rows are checked, as the others are never looked up.
    if (x >= dict.size()) return fail(EngineError::shape());
    if (const auto* i = std::get_if<std::vector<int64_t>>(&dict.v)) ints.push_back((*i)[x]);
    else if (const auto* f = std::get_if<std::vector<double>>(&dict.v)) floats.push_back((*f)[x]);
    else stop_unreachable("text gated above");
    return {};
}

int64_t plain_int_at(const uint8_t* p, const ColumnSchema& c, int64_t multiplier) {
    int64_t v;
    if (c.physical_type == PHYSICAL_INT32) {
        uint32_t u;
        std::memcpy(&u, p, 4);
        // An unsigned column is zero-extended and others are sign-extended: the bytes ff ff ff ff
        // give 4294967295 or -1.
        v = c.conversion.tag == ConversionTag::Unsigned32 ? int64_t(u) : int64_t(int32_t(u));
    } else {
        std::memcpy(&v, p, 8);
    }
    // Multiplying as unsigned makes an overflow wrap; in int64_t it would be undefined behaviour.
    return int64_t(uint64_t(v) * uint64_t(multiplier));
}

double plain_float_at(const uint8_t* p, const ColumnSchema& c) {
    // Decimals are tested first because their stored values are integers, which the float branches
    // would misread. The multiplier is 1 because the scale is handed to decimal_to_double instead.
    if (c.conversion.tag == ConversionTag::Decimal) return decimal_to_double(plain_int_at(p, c, 1), c.conversion.scale);
    if (c.physical_type == PHYSICAL_FLOAT) {
        float f;
        std::memcpy(&f, p, 4);
        return double(f);
    }
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

// Serves the selected page rows `rows` (offsets within the page, ascending)
// from the dictionary index runs of `values` (a width byte, then the runs) of
// a page of `n` values.
Result<void> selected_dict_rows(std::span<const uint8_t> values, std::span<const uint64_t> rows, uint64_t n,
                                const DictValues& dict, std::vector<int64_t>& ints, std::vector<double>& floats) {
    if (values.empty()) return fail(value_truncated());
    const uint32_t w = values[0];
    if (w > RLE_MAX_BIT_WIDTH)
        return fail(EngineError::format("run-length bit width " + std::to_string(w) + " is not supported"));
    const uint64_t mask = width_mask(w);
    ThriftCursor c{values.data() + 1, values.size() - 1, 0};
    uint64_t h = 0;  // page values passed so far
    size_t j = 0;
    // Stops once the last selected row is served, so later runs are not even parsed.
    while (j < rows.size()) {
        const uint64_t header = DV_TRY(thrift_read_varint(c));
        // An odd header starts a bit-packed run of header >> 1 groups of eight values. With width
        // 3, header 5 means 2 groups: 16 values in 6 bytes.
        if (header & 1) {
            const uint64_t groups = header >> 1;
            // Dividing the remaining bytes avoids an overflow in groups * w. Width 0 takes no
            // bytes and would divide by zero, so it skips the test.
            if (w != 0 && groups > c.remaining() / w) return fail(value_truncated());
            // The test h >= n comes first so that n - h cannot wrap around.
            if (h >= n || rle_run_overruns(header, n - h)) return fail(rle_run_overrun());
            const uint64_t run_bytes = groups * w;
            const uint64_t end = h + groups * 8;
            const uint8_t* run = c.bytes + c.position;
            for (; j < rows.size() && rows[j] < end; ++j) {
                // Jumps straight to the value's bits: at width 3, the row 5 places into the run
                // starts at bit 15. At width 0 every index is 0 and nothing is read.
                const uint64_t x = w == 0 ? 0 : read_bits(run, run_bytes, w, mask, uint64_t(w) * (rows[j] - h));
                DV_TRY_VOID(push_dict_entry(x, dict, ints, floats));
            }
            h = end;
            c.position += run_bytes;
        } else {
            const uint64_t len = header >> 1;
            // A repeated run stores its one value in whole bytes, low byte first, so width 9 takes
            // 2 bytes.
            const uint64_t value_bytes = (w + 7) / 8;
            if (c.remaining() < value_bytes) return fail(EngineError::format("metadata truncated"));
            if (h >= n || rle_run_overruns(header, n - h)) return fail(rle_run_overrun());
            uint64_t x = 0;
            for (uint64_t i = 0; i < value_bytes; ++i) x |= uint64_t(c.bytes[c.position + i]) << (8 * i);
            c.position += value_bytes;
            const uint64_t end = h + len;
            for (; j < rows.size() && rows[j] < end; ++j) DV_TRY_VOID(push_dict_entry(x, dict, ints, floats));
            h = end;
        }
    }
    return {};
}

// The kept pages' rows at `positions`, from a whole decode of those pages.
template <class T>
std::vector<T> take(const std::vector<T>& v, std::span<const uint32_t> positions) {
    std::vector<T> out;
    out.reserve(positions.size());
    for (uint32_t p : positions) out.push_back(v[p]);
    return out;
}

// Keeps the data pages that hold a selected row, recording their first rows.
class SelectedPages final : public PageFilter {
public:
    explicit SelectedPages(std::span<const uint32_t> sel) : sel_(sel) {}
    // Called for each data page in chunk order. rows_ grows for skipped pages too, which keeps
    // first rows relative to the chunk. With pages of 100 rows and selection {5, 320}, the first
    // page is kept at 0, the next two are skipped and the fourth is kept at 300.
    bool keep(uint64_t n) override {
        while (at_ < sel_.size() && sel_[at_] < rows_) ++at_;
        const bool read = at_ < sel_.size() && sel_[at_] < rows_ + n;
        if (read) first_rows.push_back(rows_);
        rows_ += n;
        return read;
    }
    std::vector<uint64_t> first_rows;

private:
    // Only a view, so the selection must outlive the filter.
    std::span<const uint32_t> sel_;
    uint64_t at_ = 0;
    uint64_t rows_ = 0;
};

}  // namespace

// First rows are running sums of the page sizes: pages of 100, 50 and 80 rows start at 0, 100 and
// 150. This holds only when no page was left out; a filtered chunk needs the first rows its filter
// recorded.
std::vector<KeptPage> kept_pages(const ChunkPages& pages) {
    std::vector<KeptPage> out;
    out.reserve(pages.pages.size());
    uint64_t first = 0;
    for (const DataPage& p : pages.pages) {
        out.push_back(KeptPage{p, first});
        first += p.num_values;
    }
    return out;
}

Result<std::optional<ChunkValues>> decode_selected_values(std::span<const KeptPage> pages, const ColumnSchema& column,
                                                          const DictValues& dict, std::span<const uint32_t> selection) {
    if (column.kind == Kind::Str || column.kind == Kind::Bool) return std::optional<ChunkValues>();
    const bool floating = column.kind == Kind::Float;
    const uint64_t k = selection.size();
    std::vector<int64_t> ints;
    std::vector<double> floats;
    (floating ? floats.reserve(k) : ints.reserve(k));
    const uint64_t width = column.physical_type == PHYSICAL_FLOAT || column.physical_type == PHYSICAL_INT32 ? 4 : 8;
    // Applied to PLAIN values only. Dictionary entries are pushed as they are, so dict must hold
    // them already converted.
    const int64_t multiplier = column.conversion.tag == ConversionTag::Scale ? column.conversion.factor : 1;
    std::vector<uint64_t> rows;
    uint64_t c = 0;
    for (const KeptPage& kp : pages) {
        if (c >= k) break;
        const uint64_t f = kp.first_row, n = kp.page.num_values;
        // Earlier pages did not take this row and it lies before the current page, so it falls in
        // a gap between the pages.
        if (selection[c] < f) return fail(not_covered());
        if (selection[c] >= f + n) continue;
        uint64_t e = c;
        rows.clear();
        while (e < k && selection[e] < f + n) {
            // Within a page a repeated or descending row fails here; across pages the order
            // follows because the next row is at or past this page's end.
            if (e > c && selection[e] <= selection[e - 1]) return fail(not_covered());
            rows.push_back(selection[e++] - f);
        }
        const PageRows r = DV_TRY(page_rows(kp.page, column.nullable));
        // Null rows have no entry among the stored values, so after a null a row's number no
        // longer equals its value's index, and the page cannot be addressed by row.
        if (r.levels && r.present != n) return std::optional<ChunkValues>();
        switch (kp.page.encoding) {
            case 0:
                // Tests the whole page, not just the selected rows, and divides so that a huge n
                // cannot overflow a product.
                if (r.values.size() / width < n) return fail(value_truncated());
                for (uint64_t row : rows) {
                    const uint8_t* p = r.values.data() + row * width;
                    if (floating) floats.push_back(plain_float_at(p, column));
                    else ints.push_back(plain_int_at(p, column, multiplier));
                }
                break;
            case 2:
            case 8:
                if (std::holds_alternative<DictValues::None>(dict.v)) return std::optional<ChunkValues>();
                DV_TRY_VOID(selected_dict_rows(r.values, rows, n, dict, ints, floats));
                break;
            default: return std::optional<ChunkValues>();
        }
        c = e;
    }
    // Rows left over lie past the last page. An empty selection passes with empty vectors.
    if (c < k || (floating ? floats.size() : ints.size()) != k) return fail(not_covered());
    // Pages with nulls were turned away above, so every value is valid.
    std::vector<uint8_t> validity(k, 1);
    if (floating) return std::optional<ChunkValues>(ChunkValues{ChunkValues::Float{std::move(floats), std::move(validity)}});
    return std::optional<ChunkValues>(ChunkValues{ChunkValues::Int{std::move(ints), std::move(validity)}});
}

Result<ChunkValues> read_selected_rows(const ParquetFile& file, uint64_t row_group, uint64_t column,
                                       std::span<const uint32_t> selection) {
    const FileMeta& meta = *file.meta;
    DV_ASSERT(row_group < meta.row_groups.size() && column < meta.columns.size());
    const ColumnSchema& col = meta.columns[column];
    if (meta.row_groups[row_group].num_rows >= ROW_GROUP_ROWS_LIMIT)
        return fail(EngineError::format("row group row count out of range"));
    SelectedPages filter(selection);
    ChunkPages chunk = DV_TRY(read_column_chunk(file.file->bytes(), meta.row_groups, row_group, column, &filter, file.file));
    DV_TRY_VOID(check_chunk_pages(chunk, col, meta.row_groups[row_group].num_rows));
    // Pages and first rows are paired by index below, which needs exactly one recorded first row
    // for each page returned.
    DV_ASSERT(filter.first_rows.size() == chunk.pages.size());
    std::vector<KeptPage> kept;
    kept.reserve(chunk.pages.size());
    for (size_t i = 0; i < chunk.pages.size(); ++i) kept.push_back(KeptPage{chunk.pages[i], filter.first_rows[i]});

    // Positions of the selected rows among the kept pages' rows.
    std::vector<uint32_t> positions;
    positions.reserve(selection.size());
    uint64_t passed = 0;
    size_t p = 0;
    for (uint32_t r : selection) {
        while (p < kept.size() && r >= kept[p].first_row + kept[p].page.num_values) passed += kept[p++].page.num_values;
        // passed counts the rows of kept pages already behind the cursor. With kept pages of 100
        // rows starting at 0 and 300, row 320 becomes position 320 - 300 + 100 = 120.
        if (p == kept.size() || r < kept[p].first_row) return fail(not_covered());
        positions.push_back(uint32_t(r - kept[p].first_row + passed));
    }

    if (col.kind == Kind::Str) {
        const StrViews all = DV_TRY(decode_text_pages(chunk.dictionary, chunk.pages, col.nullable));
        if (all.size() < passed) return fail(not_covered());
        return ChunkValues{ChunkValues::Text{str_views_take_u32(all, positions)}};
    }
    DictValues dict;
    if (chunk.dictionary) dict = DV_TRY(decode_dictionary(*chunk.dictionary, col));
    // Takes chunk row numbers, not positions, since each kept page carries its first row. An error
    // is returned at once; only an empty optional goes on to the whole decode.
    if (auto v = DV_TRY(decode_selected_values(kept, col, dict, selection))) return std::move(*v);
    ColumnAcc acc(col.kind);
    // Pages are appended in kept order, the order in which positions were counted.
    for (const DataPage& page : chunk.pages) DV_TRY_VOID(decode_page_values(page, col, dict, acc));
    if (acc.rows() < passed) return fail(not_covered());
    // Validity is indexed by the same positions as the values, so it needs an entry for each row
    // first.
    acc.full_validity();
    switch (col.kind) {
        case Kind::Bool: return ChunkValues{ChunkValues::Bool{take(acc.bools, positions), take(acc.validity, positions)}};
        case Kind::Float:
            return ChunkValues{ChunkValues::Float{take(acc.floats, positions), take(acc.validity, positions)}};
        default:
            acc.flush_codes();
            return ChunkValues{ChunkValues::Int{take(acc.ints, positions), take(acc.validity, positions)}};
    }
}

}  // namespace dravik
