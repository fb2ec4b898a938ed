// Columnar interchange scans of the query engine: the whole-source read of a
// scan's columns over the row groups its bounds keep, and the pipeline source
// over that read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "exec/query.h"
#include "pipeline/mod/source.h"

namespace dravik {

// A table of the named columns of the scan.
Result<CellRef> materialize_parquet(const SourceKind::Parquet& parquet, const std::vector<std::string>& names);

// A global Min, Max or Count of plain columns over a scan without conjuncts
// or limit, answered from the footers' statistics alone; nothing when the
// plan or the statistics do not allow it.
std::optional<Result<NamedColumns>> answer_agg_from_metadata(const PhysPlan& plan);

// A scan of whole row groups with nothing after it (no conjuncts or limit,
// and no stage or only a selection of bare columns), read by the eager
// reader so its blocks are encoded once, straight from the pages; nothing
// for any other plan.
std::optional<Result<NamedColumns>> answer_whole_scan(const PhysPlan& plan, const QueryCtx& query);

// The lazy pipeline source over the scan's columns (Type for a name the scan
// schema lacks).
Result<std::unique_ptr<Source>> parquet_scan_source(const SourceKind::Parquet& parquet,
                                                    const std::vector<std::string>& names);

}  // namespace dravik
