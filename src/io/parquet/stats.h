// Column statistics of the footer put to work: decoding a statistic into an
// engine value, dropping row groups that no row of a scan's conjunction can
// come from, the value range of one chunk, and per-column summaries (count,
// least and greatest value) over every row group of a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "blocks/error.h"
#include "exec/physical.h"
#include "io/parquet/meta.h"
#include "plan/schema.h"

namespace dravik {

// A statistic or bound value: Int (days or nanoseconds for temporal kinds),
// Float or Str.
using StatValue = RangeBound;

// The range of one column chunk.
struct ChunkValueRange {
    StatValue min;
    StatValue max;
    bool no_nulls = false;
};

struct SummaryExtreme {
    enum class State : uint8_t { Unavailable, Empty, Value };
    State state = State::Empty;
    std::optional<StatValue> value;  // set for Value
};

struct ColumnStatsSummary {
    bool count_exact = true;
    int64_t non_null_count = 0;
    SummaryExtreme min;
    SummaryExtreme max;
};

// The value a statistic's bytes hold in engine units; absent for Bool
// columns, unsigned 64-bit columns, too few bytes, text that is not UTF-8 or
// a scaled value outside the nanosecond range.
std::optional<StatValue> decode_stat_value(std::string_view bytes, const ColumnSchema& column);

// True when the row group can hold no row meeting every bound.
bool row_group_prunable(const std::vector<ColumnRange>& bounds, const std::vector<ColumnSchema>& columns,
                        const std::vector<ColumnChunkMeta>& chunks);

std::optional<ChunkValueRange> chunk_value_range(const FileMeta& meta, uint64_t row_group, uint64_t column);

// One summary per requested column, over every row group of every file.
Result<std::vector<ColumnStatsSummary>> parquet_stats_summary(std::string_view path, const Schema& requested);

}  // namespace dravik
