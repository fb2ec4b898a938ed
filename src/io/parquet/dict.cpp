// Numeric dictionaries are PLAIN values of the column's physical type, as
// many as the page holds; text dictionaries are walked entry by entry.
#include "io/parquet/dict.h"

#include <cstring>

#include <algorithm>
#include <memory>
#include <string>

#include "blocks/utf8.h"
#include "io/parquet/accum.h"
#include "io/parquet/levels.h"
#include "io/parquet/plain.h"

namespace dravik {

// Two walks over the same bytes: the first checks each length and counts, the second builds the
// views and can therefore skip the bounds checks. The bytes 02 00 00 00 'a' 'b' 00 00 00 00 move p
// from 0 to 6 to 10 and give the entries "ab" and "". Empty input gives no entries and is no
// error.
Result<std::vector<std::string_view>> dictionary_texts(std::span<const uint8_t> bytes) {
    std::vector<std::string_view> out;
    const uint64_t n = bytes.size();
    // The entries are counted first (a walk over their lengths alone), so
    // the views are written into room taken once.
    uint64_t entries = 0;
    for (uint64_t p = 0; p < n; ++entries) {
        // p is below n here, so n - p cannot wrap; a tail of one to three bytes is refused.
        if (n - p < 4) return fail(EngineError::format("dictionary text truncated"));
        uint32_t len;
        std::memcpy(&len, bytes.data() + p, 4);
        // The check above makes n - p - 4 non-negative. Since len is at most that, p lands on n at
        // the furthest and the loop ends exactly there.
        if (len > n - p - 4) return fail(EngineError::format("dictionary text truncated"));
        p += 4 + uint64_t(len);
    }
    out.reserve(entries);
    uint64_t p = 0;
    // No byte with its top bit set, lengths included: every entry is ASCII.
    const bool ascii = ascii_only(bytes.data(), n);
    while (p < n) {
        // Every length was checked by the count above.
        uint32_t len;
        std::memcpy(&len, bytes.data() + p, 4);
        const uint8_t* s = bytes.data() + p + 4;
        // Entries are checked one at a time because the length bytes between them need not be
        // UTF-8, and because a character split across two entries must be refused. A length of 200
        // (byte 0xC8) clears the ASCII flag, which only costs these checks.
        if (!ascii && !utf8_valid(s, len)) return fail(EngineError::format("dictionary text is not valid utf-8"));
        out.emplace_back(reinterpret_cast<const char*>(s), len);
        p += 4 + uint64_t(len);
    }
    return out;
}

// The alternative that gets filled follows the column's kind: views for Str, doubles for Float,
// and 64-bit integers for the rest, dates and times included.
Result<DictValues> decode_dictionary(std::span<const uint8_t> bytes, const ColumnSchema& column) {
    if (column.kind == Kind::Str) return DictValues{DV_TRY(dictionary_texts(bytes))};
    // The width comes from the physical type, not the kind: a decimal over INT32 has kind Float
    // but four-byte entries. Twelve bytes are then three entries, and ten bytes are refused.
    const uint64_t width =
        column.physical_type == PHYSICAL_INT32 || column.physical_type == PHYSICAL_FLOAT ? 4 : 8;
    if (bytes.size() % width != 0) return fail(EngineError::format("dictionary width disagrees with its type"));
    if (column.kind == Kind::Bool) return fail(EngineError::format("dictionary-coded booleans are not supported"));
    const uint64_t n = bytes.size() / width;
    if (column.kind == Kind::Float) return DictValues{DV_TRY(decode_column_floats(bytes, column, n))};
    return DictValues{DV_TRY(decode_plain_ints(bytes, column.physical_type, column.conversion.tag,
                                               column.conversion.factor, n))};
}

namespace {

// Both encodings carry indexes that decode_dict_indexes reads, so callers treat them alike.
bool dictionary_coded(const DataPage& p) { return p.encoding == 2 || p.encoding == 8; }

uint64_t total_rows(std::span<const DataPage> pages) {
    uint64_t n = 0;
    for (const DataPage& p : pages) n += p.num_values;  // each below 2^31
    return n;
}

// A private copy of the dictionary bytes and its entries as views into it.
struct DictCopy {
    // Held by shared pointer so the buffer keeps its address when a DictCopy is moved, and so a
    // string table's owner can share it.
    std::shared_ptr<std::vector<uint8_t>> bytes;
    std::vector<View> entries;
};

Result<DictCopy> copy_dictionary(std::span<const uint8_t> dictionary) {
    DictCopy d;
    d.bytes = std::make_shared<std::vector<uint8_t>>(dictionary.begin(), dictionary.end());
    // Parsed from the copy and not from `dictionary`, so that the entries refer to bytes this
    // struct keeps alive.
    const std::vector<std::string_view> texts = DV_TRY(dictionary_texts(*d.bytes));
    d.entries.reserve(texts.size());
    for (std::string_view t : texts) d.entries.push_back(View::of(t));
    return d;
}

// The page's bytes as an owner of views into them.
ViewOwner page_owner(const DataPage& p) {
    // The aliasing constructor shares ownership of the page's buffer while pointing at its first
    // byte, so p.data must not be null. owning_page sees to that for PLAIN pages.
    return ViewOwner::of_bytes(std::shared_ptr<const uint8_t[]>(p.data, p.data->data()), p.data->size());
}

// The page with bytes of its own: one that refers to the file in place is
// copied into `copy`, so that views into it never hold the file's mapping.
const DataPage& owning_page(const DataPage& p, DataPage& copy) {
    // The result refers to either `p` or `copy`, so both must outlive its use.
    if (p.data) return p;
    copy = p;
    copy.data = std::make_shared<const PageBytes>(p.stored.begin(), p.stored.end());
    // The range is dropped only after its bytes were copied above; releasing the owner is what
    // detaches the page from the file.
    copy.stored = {};
    copy.stored_owner.reset();
    return copy;
}

}  // namespace

Result<StrViews> decode_text_pages(const std::optional<PageBytes>& dictionary,
                                   std::span<const DataPage> pages, bool nullable) {
    // Rows are appended in page order, one view and one validity entry each, so the two vectors
    // stay the same length. The dictionary is parsed once for all pages.
    StrViews out = str_views_with_capacity(total_rows(pages));
    DictCopy dict;
    if (dictionary) {
        dict = DV_TRY(copy_dictionary(*dictionary));
        str_views_add_owner(out, ViewOwner::of_buffer(dict.bytes));
    }
    for (const DataPage& given : pages) {
        DataPage copy;
        // Only PLAIN pages produce views into their own bytes. Views from coded pages point into
        // the dictionary copy, so those pages can stay in place.
        const DataPage& page = given.encoding == 0 ? owning_page(given, copy) : given;
        const PageRows r = DV_TRY(page_rows(page, nullable));
        // `next` is called for valid rows only, since nulls have no stored value. Validity 1, 0, 1
        // over the values a, b gives the views a, empty, b.
        auto rows = [&](auto&& next) -> Result<void> {
            for (uint64_t row = 0; row < page.num_values; ++row) {
                if (!r.valid_at(row)) {
                    out.views.emplace_back();
                    out.validity.push_back(0);
                } else {
                    out.views.push_back(DV_TRY(next()));
                    out.validity.push_back(1);
                }
            }
            return {};
        };
        if (page.encoding == 0) {
            const std::vector<std::string_view> plain = DV_TRY(decode_plain_texts(r.values, r.present));
            uint64_t at = 0;
            DV_TRY_VOID(rows([&]() -> Result<View> {
                if (at >= plain.size()) return fail(EngineError::shape());
                return View::of(plain[at++]);
            }));
            // The owner keeps the page's buffer alive after `copy` ends with this iteration.
            str_views_add_owner(out, page_owner(page));
        } else if (dictionary_coded(page)) {
            if (!dictionary) return fail(EngineError::format("dictionary-coded page without a dictionary"));
            const std::vector<uint32_t> idx = DV_TRY(decode_dict_indexes(r.values, r.present));
            uint64_t at = 0;
            DV_TRY_VOID(rows([&]() -> Result<View> {
                // The test on `at` must come first, as it guards the read of idx[at]; the second
                // keeps a bad index from reading past the entries.
                if (at >= idx.size() || idx[at] >= dict.entries.size()) return fail(EngineError::shape());
                return dict.entries[idx[at++]];
            }));
        } else {
            return fail(EngineError::format("value encoding " + std::to_string(int32_t(page.encoding)) +
                                            " is not supported"));
        }
    }
    return out;
}

Result<ChunkValues> decode_chunk_values(const ColumnSchema& column,
                                        const std::optional<PageBytes>& dictionary,
                                        std::span<const DataPage> pages) {
    if (column.kind == Kind::Str) {
        // One PLAIN page sends the whole chunk to the string table, because its values have no
        // codes. all_of holds for an empty range, so a dictionary without data pages gives a
        // DictText of zero rows.
        if (!dictionary || !std::all_of(pages.begin(), pages.end(), dictionary_coded))
            return ChunkValues{ChunkValues::Text{DV_TRY(decode_text_pages(dictionary, pages, column.nullable))}};
        DictCopy dict = DV_TRY(copy_dictionary(*dictionary));
        ChunkValues::DictText out;
        out.dictionary = str_views_with_capacity(dict.entries.size());
        out.dictionary.views = dict.entries;
        // Entries are all valid; nulls are recorded per row, in the validity beside the codes.
        out.dictionary.validity.assign(dict.entries.size(), 1);
        str_views_add_owner(out.dictionary, ViewOwner::of_buffer(dict.bytes));
        const uint64_t k = dict.entries.size();
        const uint64_t rows = total_rows(pages);
        out.codes.reserve(rows);
        out.validity.reserve(rows);
        for (const DataPage& page : pages) {
            const PageRows r = DV_TRY(page_rows(page, column.nullable));
            const std::vector<uint32_t> idx = DV_TRY(decode_dict_indexes(r.values, r.present));
            // Without levels every row has a value, so codes are copied in bulk once all of them
            // are known to be below k. The index list may be longer than the page; only its first
            // num_values entries are checked and copied.
            if (!r.levels) {
                if (idx.size() < page.num_values) return fail(EngineError::shape());
                for (uint64_t i = 0; i < page.num_values; ++i)
                    if (idx[i] >= k) return fail(EngineError::shape());
                out.codes.insert(out.codes.end(), idx.begin(), idx.begin() + int64_t(page.num_values));
                out.validity.insert(out.validity.end(), page.num_values, 1);
                continue;
            }
            uint64_t at = 0;
            for (uint64_t row = 0; row < page.num_values; ++row) {
                if (!r.valid_at(row)) {
                    // The code of a null row is a filler. With an empty dictionary even 0 names no
                    // entry, so the validity has to be consulted first.
                    out.codes.push_back(0);
                    out.validity.push_back(0);
                    continue;
                }
                if (at >= idx.size() || idx[at] >= k) return fail(EngineError::shape());
                out.codes.push_back(idx[at++]);
                out.validity.push_back(1);
            }
        }
        return ChunkValues{std::move(out)};
    }
    // Stays None when the chunk has no dictionary page. One accumulator runs across all pages, so
    // the final form is settled for the chunk as a whole.
    DictValues dict;
    if (dictionary) dict = DV_TRY(decode_dictionary(*dictionary, column));
    ColumnAcc acc(column.kind);
    acc.reserve(chunk_rows_hint(pages));
    for (const DataPage& page : pages) DV_TRY_VOID(decode_page_values(page, column, dict, acc));
    return column_acc_values(std::move(acc), false);
}

}  // namespace dravik
