// Segments: a plan's stages cut into runs of Map stages, each closed by one
// `Breaker` that needs all of the segment's rows (a group-by, a global
// aggregate, a sort, a slice, a window stage) or by nothing. Each segment is
// one parallel run over one source; its sink follows from the breaker. Also
// what the driver computes before each run: the output schema of the map
// stages, the top-k descriptor, and the op-usage bookkeeping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/physical.h"
#include "pipeline/opcounts.h"

namespace dravik {

// A sort or slice window: (offset, length).
struct RowWindow {
    uint64_t offset = 0;
    uint64_t len = 0;
    bool operator==(const RowWindow&) const = default;
};

// Streams a sort through the top-k sink up to this offset + length.
inline constexpr uint64_t TOPK_STREAM_MAX = 256;

struct Breaker {
    struct None {};
    struct GroupAgg {
        std::vector<std::pair<std::string, Program>> keys;
        std::vector<AggSpec> aggs;
    };
    struct GlobalAgg {
        std::vector<AggSpec> aggs;
        std::optional<std::vector<std::pair<std::string, Program>>> post;
    };
    struct Sort {
        std::vector<SortKey> keys;
        std::optional<RowWindow> slice;
    };
    struct Slice {
        uint64_t offset;
        uint64_t len;
    };
    // An expression stage kept whole (a filter holding a window expression)
    // or a named window-expression stage.
    struct Stage {
        dravik::Stage stage;
    };
    std::variant<None, GroupAgg, GlobalAgg, Sort, Slice, Stage> v;

    template <class T>
    const T* as() const { return std::get_if<T>(&v); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(v); }
};

struct Segment {
    std::vector<std::vector<MapStep>> map_stages;
    Breaker breaker;
    bool has_map_steps() const {
        for (const auto& s : map_stages)
            if (!s.empty()) return true;
        return false;
    }
};

// Never empty; the last segment is closed by Breaker::None.
std::vector<Segment> split_segments(const std::vector<Stage>& stages);

// Output names and kinds after the map stages, over inputs of the given kinds.
struct SegmentSchema {
    std::vector<std::string> names;
    std::vector<Kind> kinds;
};
Result<SegmentSchema> segment_schema(const std::vector<Kind>& input_kinds, const std::vector<std::string>& names,
                                     const std::vector<std::vector<MapStep>>& map_stages);

// The names after a window or expression stage.
std::vector<std::string> window_output_names(const Breaker::Stage& stage, const std::vector<std::string>& names);

// The top-k descriptor.
struct TopkSpec {
    // Set only by the resident route: the result then begins with an Int
    // column of morsel index * stride + row index of each winner.
    std::optional<uint64_t> row_stride;
    std::vector<Kind> kinds;
    std::vector<uint64_t> key_columns;
    std::vector<uint8_t> descending;
    uint64_t k = 0;  // offset + length, saturating
    uint64_t offset = 0;
    uint64_t len = 0;
    uint64_t stage = 0;
    uint64_t stages = 0;
};
// None (not applicable) when a sort key is not among the names.
std::optional<TopkSpec> resolve_column_indices(std::vector<Kind> kinds, const std::vector<std::string>& names,
                                               const std::vector<SortKey>& keys, uint64_t offset, uint64_t len,
                                               uint64_t stage, uint64_t stages);
inline std::optional<TopkSpec> topk_spec_new(const std::vector<Kind>& kinds, const std::vector<std::string>& names,
                                             const std::vector<SortKey>& keys, uint64_t offset, uint64_t len,
                                             uint64_t stage, uint64_t stages) {
    return resolve_column_indices(kinds, names, keys, offset, len, stage, stages);
}

// The driver's op-usage list: the 26 (name, count) pairs in counter order.
using OpUsage = std::vector<std::pair<std::string, uint64_t>>;
OpUsage op_usage_new();
void add_op_counts(const OpCounts& counts, OpUsage& usage);

// All map steps of the segment in one list.
std::vector<MapStep> flatten_map_steps(const std::vector<std::vector<MapStep>>& map_stages);
// One optional column per output column: the resident table's own column for
// a pass-through, none for a computed one.
std::vector<CellRef> passthrough_columns(const Cell* table, const std::vector<std::string>& input_names,
                                         const std::vector<std::optional<uint64_t>>& lineage);

// Rows [min(offset, n), min(offset + len, n)) of every column, with `take`.
Result<std::vector<CellRef>> row_range(std::vector<CellRef> columns, uint64_t offset, uint64_t len);

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace dravik
