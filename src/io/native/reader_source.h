// Native tables and datasets read whole for the query engine: the requested
// columns with the kinds of the plan's schema, a native row range applied.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"

namespace dravik {

Result<CellRef> materialize_native(const SourceKind::Native& native, const std::vector<std::string>& names);
Result<CellRef> materialize_dataset(const SourceKind::Dataset& dataset, const std::vector<std::string>& names);

class Source;
// The pipeline source of a dataset: one table per selected segment, the
// segments' block indexes and the summed distinct estimates.
Result<std::unique_ptr<Source>> dataset_scan_source(const SourceKind::Dataset& dataset,
                                                    const std::vector<std::string>& names);

}  // namespace dravik
