// The dictionary extent of a dictionary-coded Str column: the column's
// distinct strings either as ordinary Str records (tag 2) or as one FSST blob
// (tag 3), decoded here into the Str column that GlobalDict code records are
// attached to. The caching reader of the column files builds on this.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "io/native/manifest.h"
#include "io/native/record.h"

namespace dravik {

// Tag 2: the dictionary's records, listed by the extent's (offset, lanes) pieces.
Result<CellRef> decode_dict_records(const ColumnImage& image, const SideExtent& extent);
// Tag 3: the blob at the extent's one (offset, length) piece of the column file.
Result<CellRef> decode_fsst_dictionary(std::span<const uint8_t> file, const SideExtent& extent);
// Either form, by the extent's tag. The image's kind is taken as Str.
Result<CellRef> decode_dict_extent(const ColumnImage& image, const SideExtent& extent);

// The blob bytes of a dictionary in FSST form: entry count, symbol table, end
// offsets and the compressed area. None when the area would pass 4 GiB. The
// entries are coded in runs on up to `threads` workers, the same bytes.
std::optional<std::vector<uint8_t>> encode_fsst_dictionary(std::span<const std::string_view> entries,
                                                           uint64_t threads = 1);

}  // namespace dravik
