// Columnar interchange scans of the query engine: the whole-source read of a
// scan's columns over the row groups its bounds keep, and the pipeline source
// over that read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "pipeline/mod/source.h"

namespace dravik {

// A table of the named columns of the scan.
Result<CellRef> materialize_parquet(const SourceKind::Parquet& parquet, const std::vector<std::string>& names);

// A pipeline source over the scan's columns.
Result<std::unique_ptr<Source>> parquet_scan_source(const SourceKind::Parquet& parquet,
                                                    const std::vector<std::string>& names);

}  // namespace dravik
