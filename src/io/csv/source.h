// The pipeline source of a CSV scan. Construction checks the header and finds
// where every group of 2048 records begins with one line-feed count over the
// file; a lane that loads a morsel parses just that byte range into typed
// blocks, in place in the file's guarded mapping (or from a positioned read
// into a buffer of its own). A file that changes under the scan fails with the
// Io error "{path} changed while it was read" rather than a fault.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec/physical.h"
#include "io/csv/csv.h"
#include "pipeline/mod/source.h"

namespace dravik {

class CsvSource final : public Source {
public:
    uint64_t morsel_count() const override { return (rows_ + BLOCK_LANES - 1) / BLOCK_LANES; }
    Result<Block> load_morsel(uint64_t i) override;

    uint64_t rows() const { return rows_; }
    const std::vector<uint64_t>& offsets() const { return offsets_; }
    bool reached_end() const { return reached_end_; }
    const std::vector<Kind>& kinds() const { return kinds_; }

private:
    friend Result<std::unique_ptr<CsvSource>> csv_source_from_input(std::unique_ptr<CsvInput> input,
                                                                    const CsvOptions& options, const Schema& schema,
                                                                    const std::vector<std::string>& columns,
                                                                    std::optional<uint64_t> limit);
    friend Result<std::unique_ptr<CsvSource>> csv_source_build(const CsvInput& in,
                                                               const CsvOptions& options, const Schema& schema,
                                                               const std::vector<std::string>& columns,
                                                               std::optional<uint64_t> limit);
    std::unique_ptr<CsvInput> input_;
    CsvOptions options_;
    Schema schema_;
    // Schema positions parsed, each once; the builder of every schema column
    // (or none); and for every requested column the parsed column it shows.
    std::vector<uint64_t> projection_;
    std::vector<uint64_t> column_map_;
    std::vector<uint64_t> outputs_;
    std::vector<uint64_t> offsets_;
    uint64_t first_line_ = 1;
    uint64_t rows_ = 0;
    bool reached_end_ = true;
    std::vector<Kind> kinds_;
};

// The source over the requested columns of the file (Type for a name the
// schema lacks), reading at most `limit` records.
Result<std::unique_ptr<CsvSource>> csv_source_new(std::string_view path, const CsvOptions& options,
                                                  const Schema& schema, const std::vector<std::string>& columns,
                                                  std::optional<uint64_t> limit);
// The same over any input (tests and fuzzing use memory).
Result<std::unique_ptr<CsvSource>> csv_source_from_input(std::unique_ptr<CsvInput> input, const CsvOptions& options,
                                                         const Schema& schema,
                                                         const std::vector<std::string>& columns,
                                                         std::optional<uint64_t> limit);
// A materialised CSV scan: the requested columns, in requested order, read
// whole by read_csv (the scan's row limit applies). Type for a name the
// schema lacks.
Result<CellRef> materialize_csv_scan(const SourceKind::Csv& csv, const std::vector<std::string>& columns);
// The source's state over the input, which the caller then hands to it.
Result<std::unique_ptr<CsvSource>> csv_source_build(const CsvInput& in, const CsvOptions& options,
                                                    const Schema& schema, const std::vector<std::string>& columns,
                                                    std::optional<uint64_t> limit);
// The driver's CSV arm: the source of a lowered CSV scan.
Result<std::unique_ptr<Source>> csv_scan_source(const SourceKind::Csv& csv, const std::vector<std::string>& columns);

}  // namespace dravik
