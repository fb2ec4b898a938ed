/*
 * Turns native and dataset sources into table cells or a pipeline source. A native table is read
 * with the kinds of the plan's schema attached to the column names, so a column whose kind has
 * changed is refused. A dataset is first scanned into parts, which are then either joined column
 * by column or handed on as separate tables.
 */
#include "io/native/reader_source.h"

#include "io/dataset.h"
#include "io/native/reader.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "pipeline/mod/segments.h"
#include "pipeline/source/table.h"

namespace dravik {

Result<CellRef> materialize_native(const SourceKind::Native& native, const std::vector<std::string>& names) {
    std::vector<RequestedColumn> req = DV_TRY(requested_columns(native.schema, names));
    if (native.range) return read_native_range(native.path, req, native.range->offset, native.range->count);
    return read_native_columns(native.path, req);
}

Result<CellRef> materialize_dataset(const SourceKind::Dataset& ds, const std::vector<std::string>& names) {
    DatasetScan scan = DV_TRY(scan_dataset(ds.path, ds.schema, ds.column_index, ds.ranges, names));
    // A lone part is already the whole result and is moved out, which skips the concatenation.
    if (scan.parts.size() == 1) return std::move(scan.parts[0]);
    std::vector<CellRef> cols;
    for (const std::string& n : names) cols.push_back(DV_TRY(concat_named_column(n, scan.parts)));
    auto t = table_from_columns(names, std::move(cols));
    if (!t) return fail(t.error().to_engine());
    return std::move(*t);
}

Result<std::unique_ptr<Source>> dataset_scan_source(const SourceKind::Dataset& ds,
                                                    const std::vector<std::string>& names) {
    DatasetScan scan = DV_TRY(scan_dataset(ds.path, ds.schema, ds.column_index, ds.ranges, names));
    auto src = DV_TRY(table_source_new(scan.parts, names));
    src->set_estimates(std::move(scan.estimates));
    std::vector<BlockIndexSegment> segs;
    // Each index keeps the first morsel of its segment, which ties it to its place in the source.
    for (auto& b : scan.block_indexes) segs.push_back(BlockIndexSegment{b.first_morsel, std::move(b.columns)});
    if (!segs.empty()) table_source_set_block_segments(*src, std::move(segs));
    return std::unique_ptr<Source>(std::move(src));
}

}  // namespace dravik
