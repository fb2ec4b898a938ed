// Datasets: a directory with "dataset.dvk" (the columns, the key column and
// every segment's table directory with the key's minimum and maximum) and one
// native table per segment. Scans skip segments whose key range a bound
// excludes before opening any of their files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "io/blockindex.h"
#include "plan/schema.h"

namespace dravik {

inline constexpr std::string_view DATASET_FILE = "dataset.dvk";
inline constexpr uint16_t DATASET_VERSION = 1;

struct DatasetSegment {
    std::string dir;
    uint64_t reserved = 0;
    int64_t key_min = 0;
    int64_t key_max = 0;
};

struct DatasetManifest {
    Schema columns;
    std::vector<uint8_t> dict_flags;
    std::vector<DatasetSegment> segments;
    uint32_t key_column = 0;
};

Result<DatasetManifest> parse_dataset_manifest_bytes(std::span<const uint8_t> bytes);
Result<DatasetManifest> parse_dataset_manifest(std::string_view dir);
// True when the directory holds a "dataset.dvk" that can be stat'ed.
bool is_dataset_dir(std::string_view dir);

struct DatasetBlockIndexes {
    uint64_t first_morsel = 0;
    std::vector<BlockIndexRc> columns;
};

struct DatasetScan {
    std::vector<CellRef> parts;
    std::vector<DatasetBlockIndexes> block_indexes;
    std::vector<std::optional<double>> estimates;
};

// The requested columns of every segment the bounds do not exclude.
Result<DatasetScan> scan_dataset(std::string_view dir, const Schema& schema, uint32_t key_index,
                                 const std::vector<ColumnRange>& bounds, const std::vector<std::string>& names);

}  // namespace dravik
