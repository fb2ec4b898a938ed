// Numeric dictionaries are PLAIN values of the column's physical type, as
// many as the page holds; text dictionaries are walked entry by entry.
#include "io/parquet/dict.h"

#include <cstring>

#include "blocks/utf8.h"
#include "io/parquet/plain.h"

namespace dravik {

Result<std::vector<std::string_view>> dictionary_texts(std::span<const uint8_t> bytes) {
    std::vector<std::string_view> out;
    const uint64_t n = bytes.size();
    uint64_t p = 0;
    while (p < n) {
        if (n - p < 4) return fail(EngineError::format("dictionary text truncated"));
        uint32_t len;
        std::memcpy(&len, bytes.data() + p, 4);
        if (len > n - p - 4) return fail(EngineError::format("dictionary text truncated"));
        const uint8_t* s = bytes.data() + p + 4;
        if (!utf8_valid(s, len)) return fail(EngineError::format("dictionary text is not valid utf-8"));
        out.emplace_back(reinterpret_cast<const char*>(s), len);
        p += 4 + uint64_t(len);
    }
    return out;
}

Result<DictValues> decode_dictionary(std::span<const uint8_t> bytes, const ColumnSchema& column) {
    if (column.kind == Kind::Str) return DictValues{DV_TRY(dictionary_texts(bytes))};
    const uint64_t width =
        column.physical_type == PHYSICAL_INT32 || column.physical_type == PHYSICAL_FLOAT ? 4 : 8;
    if (bytes.size() % width != 0) return fail(EngineError::format("dictionary width disagrees with its type"));
    if (column.kind == Kind::Bool) return fail(EngineError::format("dictionary-coded booleans are not supported"));
    const uint64_t n = bytes.size() / width;
    if (column.kind == Kind::Float) return DictValues{DV_TRY(decode_plain_floats(bytes, column.physical_type, n))};
    return DictValues{DV_TRY(decode_plain_ints(bytes, column.physical_type, column.conversion.tag,
                                               column.conversion.factor, n))};
}

}  // namespace dravik
