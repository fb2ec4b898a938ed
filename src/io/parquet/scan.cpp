// The scan reads the surviving row groups eagerly and hands them to the
// pipeline as a resident table.
#include "io/parquet/scan.h"

#include "io/parquet/files.h"
#include "io/parquet/read.h"
#include "kernels/table.h"
#include "pipeline/source/table.h"
#include "plan/plan.h"

namespace dravik {

LazyPlan Plan::scan_parquet(std::string_view path) {
    Result<Schema> schema = open_parquet_file(path);
    if (!schema) return LazyPlan(std::move(schema).error());
    Schema copy = *schema;
    return LazyPlan::from(scan(std::move(*schema), ScanSource{ScanSource::Parquet{std::string(path), std::move(copy)}}));
}

Result<CellRef> materialize_parquet(const SourceKind::Parquet& parquet, const std::vector<std::string>& names) {
    Schema requested;
    for (const std::string& n : names) {
        const SchemaEntry* e = parquet.schema.find(n);
        if (!e) return fail(EngineError::type());
        requested.push(e->name, e->kind);
    }
    std::vector<CellRef> columns = DV_TRY(read_parquet_files(parquet.path, requested, parquet.ranges));
    return DV_TRY_K(table_from_columns(names, std::move(columns)));
}

Result<std::unique_ptr<Source>> parquet_scan_source(const SourceKind::Parquet& parquet,
                                                    const std::vector<std::string>& names) {
    CellRef table = DV_TRY(materialize_parquet(parquet, names));
    auto src = DV_TRY(table_source_new(std::span<const CellRef>(&table, 1), names));
    return std::unique_ptr<Source>(std::move(src));
}

}  // namespace dravik
