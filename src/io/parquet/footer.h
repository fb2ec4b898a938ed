// Decoding of a columnar interchange file's footer: the trailing magic and
// metadata length, then the compact-encoded FileMetaData into the metadata
// model, with the flat-schema checks and the mapping of physical and logical
// types onto engine kinds.
#pragma once

#include <cstdint>
#include <span>

#include "blocks/error.h"
#include "io/parquet/meta.h"

namespace dravik {

inline constexpr char PARQUET_MAGIC[4] = {'P', 'A', 'R', '1'};

// The FileMetaData encoded in `bytes`; bytes after its closing stop are ignored.
Result<FileMeta> parse_file_metadata(const uint8_t* bytes, uint64_t length);

// The footer of a whole file: magic at both ends, the metadata length, then
// the metadata that ends right before it.
Result<FileMeta> parse_footer(std::span<const uint8_t> file);

}  // namespace dravik
