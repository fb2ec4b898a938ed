// The metadata model of columnar interchange files: physical type numbers,
// the conversion of a stored value into an engine value, and the decoded
// footer (columns, row groups, column chunks with their statistics). The
// model owns copies of everything it keeps; nothing points into the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/kinds.h"
#include "io/native/mapfile.h"

namespace dravik {

inline constexpr int32_t PHYSICAL_BOOLEAN = 0;
inline constexpr int32_t PHYSICAL_INT32 = 1;
inline constexpr int32_t PHYSICAL_INT64 = 2;
inline constexpr int32_t PHYSICAL_FLOAT = 4;
inline constexpr int32_t PHYSICAL_DOUBLE = 5;
inline constexpr int32_t PHYSICAL_BYTE_ARRAY = 6;

enum class ConversionTag : uint8_t {
    AsStored = 0,
    // The 32 bits of an INT32 read as unsigned.
    Unsigned32 = 1,
    // The stored integer times `factor` gives nanoseconds.
    Scale = 2,
    // A FLOAT widened to 64-bit floating point.
    Float32 = 3,
    // A decimal's unscaled INT32 or INT64 times 10^-scale, as a float.
    Decimal = 4,
};

struct ValueConversion {
    ConversionTag tag = ConversionTag::AsStored;
    int64_t factor = 1;
    // The decimal scale of `Decimal`.
    int32_t scale = 0;
    bool operator==(const ValueConversion&) const = default;
};

struct ColumnSchema {
    ValueConversion conversion;
    std::string name;
    int32_t physical_type = PHYSICAL_INT32;
    bool nullable = false;
    Kind kind = Kind::Int;
    // An INT64 annotated unsigned: its bits are read as a signed value, so its
    // statistics (in unsigned order) are never used.
    bool unsigned64 = false;
};

struct ColumnChunkMeta {
    // ColumnMetaData.num_values: the chunk's value slots, nulls included; a
    // flat column has one per row of its row group.
    std::optional<int64_t> num_values;
    std::optional<int64_t> dictionary_page_offset;
    std::optional<int64_t> null_count;
    // The newer statistic where given, else the older one.
    std::optional<std::string> min;
    std::optional<std::string> max;
    // The newer statistics alone.
    std::optional<std::string> min_value;
    std::optional<std::string> max_value;
    int64_t data_page_offset = 0;
    int64_t total_compressed_size = 0;
    // The chunk's bytes before compression as the writer gives them: only a
    // hint of its decoding work when planning a read, never trusted for sizes.
    int64_t total_uncompressed_size = 0;
    int32_t codec = 0;
    std::optional<bool> is_min_value_exact;
    std::optional<bool> is_max_value_exact;
};

struct RowGroupMeta {
    std::vector<ColumnChunkMeta> columns;
    int64_t num_rows = 0;
};

struct FileMeta {
    std::vector<ColumnSchema> columns;
    std::vector<RowGroupMeta> row_groups;
};

// One file mapped read-only; the mapping goes with the last holder.
struct MappedFile {
    MappingGuard mapping;
    const uint8_t* address() const { return mapping.get().start; }
    uint64_t length() const { return mapping.get().length; }
    std::span<const uint8_t> bytes() const { return mapping.bytes(); }
};

// One opened file of a path; shared by the lanes that read it.
struct ParquetFile {
    std::shared_ptr<const MappedFile> file;
    std::shared_ptr<const FileMeta> meta;
};

}  // namespace dravik
