// Columnar interchange paths: the files of a path (one file, or a directory
// tree's ".parquet" files in byte order of their full paths), opened by
// mapping each one and decoding its footer, and the engine schema of a path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "blocks/error.h"
#include "io/parquet/meta.h"
#include "plan/schema.h"

namespace dravik {

// The files of a path, sorted. A directory tree is walked with links followed,
// except a directory already on the walk above it (a link cycle), which is
// skipped.
Result<std::vector<std::string>> list_parquet_paths(std::string_view path);

// Every file of the path, mapped and decoded; later files must agree with the
// first on column names and kinds.
Result<std::vector<ParquetFile>> open_parquet_files(std::string_view path);

// The schema of the path's first file; the other files are not opened.
Result<Schema> open_parquet_file(std::string_view path);

Schema parquet_schema(const std::vector<ColumnSchema>& columns);

// Maps one listed file and decodes its footer.
Result<ParquetFile> open_one_parquet_file(const std::string& path);

}  // namespace dravik
