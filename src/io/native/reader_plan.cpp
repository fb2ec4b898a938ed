// The plan builder's native scan: a dataset when the directory holds
// "dataset.dvk", else a native table, with the schema of its manifest.
#include "io/dataset.h"
#include "io/native/manifest.h"
#include "io/native/writer.h"
#include "plan/plan.h"

namespace dravik {

LazyPlan Plan::scan_native(std::string_view path_in) {
    std::string path = normalize_table_dir(path_in);
    if (is_dataset_dir(path)) {
        Result<DatasetManifest> m = parse_dataset_manifest(path);
        if (!m) return LazyPlan(std::move(m).error());
        Schema schema = m->columns;
        Schema copy = schema;
        return LazyPlan::from(
            scan(std::move(schema), ScanSource{ScanSource::Dataset{path, std::move(copy), m->key_column}}));
    }
    Result<Manifest> m = read_manifest(path, std::vector<std::string>{});
    if (!m) return LazyPlan(std::move(m).error());
    Schema schema;
    for (const ManifestColumn& c : m->columns) schema.push(c.name, c.kind);
    Schema copy = schema;
    return LazyPlan::from(scan(std::move(schema), ScanSource{ScanSource::Native{path, std::move(copy)}}));
}

}  // namespace dravik
