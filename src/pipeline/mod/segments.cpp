// Cutting stages into segments, segment schemas, the top-k descriptor and
// the op-usage bookkeeping.
#include "pipeline/mod/segments.h"

#include "kernels/table.h"
#include "kernels/take.h"
#include "pipeline/block.h"
#include "pipeline/eval.h"
#include "pipeline/vector.h"

namespace dravik {

// Cuts a plan's stages into separately run segments and does the small computations around each
// run. split_segments collects Map stages until another kind of stage closes the segment. The
// schema helpers then tell what names and kinds leave it, resolve_column_indices turns sort keys
// into positions for the top-k sink, and row_range applies a window to finished columns. No state
// is kept between calls; the usage list belongs to the caller and should start from op_usage_new,
// because add_op_counts skips names it does not find.
std::vector<Segment> split_segments(const std::vector<Stage>& stages) {
    std::vector<Segment> out;
    Segment open;
    auto close = [&](Breaker b) {
        open.breaker = std::move(b);
        out.push_back(std::move(open));
        // The moved-from segment has unspecified contents, so it is replaced before the next stage
        // is collected.
        open = Segment{};
    };
    for (size_t i = 0; i < stages.size(); ++i) {
        const Stage& st = stages[i];
        if (auto* m = std::get_if<Stage::Map>(&st.v)) {
            open.map_stages.push_back(m->steps);
        } else if (auto* s = std::get_if<Stage::Sort>(&st.v)) {
            Breaker::Sort b{s->keys, std::nullopt};
            // A slice directly after the sort is folded into it, and the extra step of i keeps it
            // from also closing a segment of its own. Map, Sort, Slice, Map gives two segments:
            // one map closed by the sort with its window, then one map closed by None. With a Map
            // between sort and slice they stay apart.
            if (i + 1 < stages.size())
                if (auto* sl = std::get_if<Stage::Slice>(&stages[i + 1].v)) {
                    b.slice = RowWindow{sl->offset, sl->len};
                    ++i;
                }
            close(Breaker{std::move(b)});
        } else if (auto* sl = std::get_if<Stage::Slice>(&st.v)) {
            close(Breaker{Breaker::Slice{sl->offset, sl->len}});
        } else if (auto* g = std::get_if<Stage::GroupAgg>(&st.v)) {
            close(Breaker{Breaker::GroupAgg{g->keys, g->aggs}});
        } else if (auto* a = std::get_if<Stage::GlobalAgg>(&st.v)) {
            close(Breaker{Breaker::GlobalAgg{a->aggs, a->post}});
        } else {
            close(Breaker{Breaker::Stage{st}});
        }
    }
    // Runs even with no Map stage open, so an empty stage list still gives one segment.
    close(Breaker{Breaker::None{}});
    return out;
}

namespace {

// Only the kind of what is computed from this value is kept; kinds not listed get the integer 1.
ConstValue placeholder_value(Kind k) {
    switch (k) {
        case Kind::Float: return ConstValue::float_(1.0);
        case Kind::Bool: return ConstValue::bool_(true);
        case Kind::Str: return ConstValue::str("a");
        default: return ConstValue::int_(1);
    }
}

}  // namespace

// Finds the output kinds by running the map steps on a one-row block, so they come from the
// evaluator itself and not from a second set of typing rules. An evaluation error is returned to
// the caller.
Result<SegmentSchema> segment_schema(const std::vector<Kind>& input_kinds, const std::vector<std::string>& names,
                                     const std::vector<std::vector<MapStep>>& map_stages) {
    // No step changes anything: the input is the schema, one placeholder
    // column per input column need not be made.
    if (map_stages.empty() && input_kinds.size() == names.size()) return SegmentSchema{names, input_kinds};
    Block block;
    block.rows = 1;
    for (Kind k : input_kinds)
        block.columns.push_back(
            BlockColumn::of(LaneSourceRc::make<CellLaneSource>(constant_lanes_cell(k, placeholder_value(k), 1))));
    SegmentSchema out;
    out.names = names;
    // Dropped on return, so the trial row never shows up in the query's op usage.
    OpCounts counts;
    for (const auto& steps : map_stages) block = DV_TRY(eval_projection(std::move(block), steps, out.names, false, counts));
    // A column is either an evaluated vector or a source not yet turned into one; both know their
    // kind.
    for (const auto& col : block.columns) {
        if (const VectorRc* v = col.vector())
            out.kinds.push_back((*v)->kind);
        else
            out.kinds.push_back((*col.source())->kind());
    }
    return out;
}

// Without a select, expressions are added to the input names; with one, only their own names
// remain. A name already present keeps its place: names a, b with expressions b, c give a, b, c,
// or b, c under a select.
std::vector<std::string> window_output_names(const Breaker::Stage& stage, const std::vector<std::string>& names) {
    const auto* w = std::get_if<Stage::Window>(&stage.stage.v);
    if (!w) return names;
    std::vector<std::string> out;
    if (!w->select) out = names;
    for (const auto& [name, e] : w->exprs) {
        bool present = false;
        for (const auto& n : out) present = present || n == name;
        if (!present) out.push_back(name);
    }
    return out;
}

std::optional<TopkSpec> resolve_column_indices(std::vector<Kind> kinds, const std::vector<std::string>& names,
                                               const std::vector<SortKey>& keys, uint64_t offset, uint64_t len,
                                               uint64_t stage, uint64_t stages) {
    TopkSpec spec;
    for (const auto& key : keys) {
        std::optional<uint64_t> pos;
        // Stops at the first match, so among duplicate names the leftmost column is the key.
        for (uint64_t i = 0; i < names.size() && !pos; ++i)
            if (names[i] == key.name) pos = i;
        if (!pos) return std::nullopt;
        spec.key_columns.push_back(*pos);
        spec.descending.push_back(key.descending ? 1 : 0);
    }
    spec.kinds = std::move(kinds);
    // Rows before the window must be ranked too in order to be skipped: offset 10 with length 5
    // keeps 15.
    spec.k = saturating_add(offset, len);
    spec.offset = offset;
    spec.len = len;
    spec.stage = stage;
    spec.stages = stages;
    return spec;
}

OpUsage op_usage_new() {
    OpUsage u;
    u.reserve(OP_COUNTERS);
    for (auto name : OP_COUNTER_NAMES) u.emplace_back(std::string(name), 0);
    return u;
}

// Adds to the existing counts, so several runs can be summed into one list.
void add_op_counts(const OpCounts& counts, OpUsage& usage) {
    for (const auto& [name, n] : op_usage_counts(counts))
        for (auto& entry : usage)
            if (entry.first == name) {
                entry.second += n;
                break;
            }
}

std::vector<MapStep> flatten_map_steps(const std::vector<std::vector<MapStep>>& map_stages) {
    std::vector<MapStep> out;
    for (const auto& s : map_stages) out.insert(out.end(), s.begin(), s.end());
    return out;
}

std::vector<CellRef> passthrough_columns(const Cell* table, const std::vector<std::string>& input_names,
                                         const std::vector<std::optional<uint64_t>>& lineage) {
    std::vector<CellRef> out;
    out.reserve(lineage.size());
    for (const auto& l : lineage) {
        if (!l) {
            // The empty reference keeps output positions aligned: lineage 2, none, 0 gives three
            // entries with the middle one empty.
            out.emplace_back();
            continue;
        }
        Cell* c = *l < input_names.size() ? table_column(table, input_names[*l]) : nullptr;
        if (!c) stop("source columns resolve by name");
        out.push_back(CellRef::retain(c));
    }
    return out;
}

Result<std::vector<CellRef>> row_range(std::vector<CellRef> columns, uint64_t offset, uint64_t len) {
    // The first column's length stands for all, so the columns must be equally long.
    uint64_t n = columns.empty() ? 0 : columns[0]->lanes;
    uint64_t start = offset < n ? offset : n;
    // For 10 rows, offset 8 and length 5 give rows 8 and 9. Offset 12 clamps start and end to 10
    // and selects nothing. Saturation keeps a huge length from wrapping to a small end.
    uint64_t end = saturating_add(offset, len);
    if (end > n) end = n;
    std::vector<uint64_t> idx;
    if (end > start) {
        idx.resize(end - start);
        for (uint64_t i = 0; i < idx.size(); ++i) idx[i] = start + i;
    }
    std::vector<CellRef> out;
    out.reserve(columns.size());
    // Also runs on an empty index list, so an empty window still returns one entry per column.
    for (const auto& c : columns) out.push_back(DV_TRY_K(take(c, idx)));
    return out;
}

}  // namespace dravik
