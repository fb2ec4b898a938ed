// The record of one decompressed data page, as the page reader hands it to
// the level and value decoders.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace dravik {

inline constexpr uint32_t DATA_PAGE_V1 = 0;
inline constexpr uint32_t DATA_PAGE_V2 = 1;

struct DataPage {
    // DATA_PAGE_V1 or DATA_PAGE_V2.
    uint32_t kind = DATA_PAGE_V1;
    // Definition-level encoding of a V1 page.
    uint32_t def_level_encoding = 3;
    // Bytes of definition levels stored ahead of the values of a V2 page.
    uint64_t def_levels_len = 0;
    // V1: the whole decompressed body. V2: the level bytes as stored, then the
    // decompressed value bytes.
    std::shared_ptr<const std::vector<uint8_t>> data;
    // Value slots of the page, nulls included.
    uint64_t num_values = 0;
    uint32_t encoding = 0;
};

}  // namespace dravik
