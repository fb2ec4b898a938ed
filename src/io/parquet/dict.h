// Dictionary pages: the entries of a chunk's dictionary page, typed by the
// column's kind. Text entries are views into the page bytes, which must
// outlive them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "blocks/error.h"
#include "io/parquet/meta.h"
#include "io/parquet/page.h"
#include "strviews/strviews.h"

namespace dravik {

struct DictValues {
    struct None {};
    std::variant<None, std::vector<int64_t>, std::vector<double>, std::vector<std::string_view>> v;
    uint64_t size() const {
        return std::visit(
            [](const auto& x) -> uint64_t {
                if constexpr (std::is_same_v<std::decay_t<decltype(x)>, None>) return 0;
                else return x.size();
            },
            v);
    }
};

// The text entries of a dictionary page: each a four-byte length and its bytes.
Result<std::vector<std::string_view>> dictionary_texts(std::span<const uint8_t> bytes);

Result<DictValues> decode_dictionary(std::span<const uint8_t> bytes, const ColumnSchema& column);

// The rows of text data pages, PLAIN or dictionary-coded, as one string
// table; its views point into a private copy of the dictionary and into the
// pages' buffers, which it keeps alive.
Result<StrViews> decode_text_pages(const std::optional<PageBytes>& dictionary,
                                   std::span<const DataPage> pages, bool nullable);

// A whole chunk's values: a text chunk whose pages are all dictionary-coded
// stays coded (DictText), other text becomes a string table, and every other
// kind goes through the value accumulator (IntCodes while the integers stay
// 32-bit offsets of a base). The validity of an Int, IntCodes, Float or Bool
// chunk without a null is left empty.
Result<ChunkValues> decode_chunk_values(const ColumnSchema& column,
                                        const std::optional<PageBytes>& dictionary,
                                        std::span<const DataPage> pages);

}  // namespace dravik
