// The table sink: push, finish and the table-then descriptors.
#include "pipeline/sinks/table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "blocks/leaf.h"
#include "builder/builder.h"
#include "exec/parallel.h"
#include "exec/sort.h"
#include "exec/window/window.h"
#include "kernels/filter.h"
#include "kernels/slice.h"
#include "kernels/concat.h"
#include "kernels/permute.h"
#include "pipeline/vector.h"
#include "pool/pool.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "scratch/scratch.h"

namespace dravik {

// ---- push ----

void TableLaneState::push(uint64_t morsel, std::vector<CellRef> record) {
    if (morsels.empty() && cells.empty()) width = record.size();
    DV_ASSERT_EQ(uint64_t(record.size()), width);
    morsels.push_back(morsel);
    for (CellRef& c : record) cells.push_back(std::move(c));
    held.resize(cells.size());
    note_last();
}

void ColumnTally::note(const Cell* cell) {
    if (!cell) {
        blocks = false;  // held words
        return;
    }
    const uint64_t n = cell->lanes;
    if (n == 0) {
        ++empties;
        return;
    }
    const Kind k = cell->kind_enum();
    if (!any) kind = k, any = true;
    blocks = blocks && k == kind && n <= BLOCK_LANES && cell->enc() != Encoding::Directory;
    total += n;
    ++parts;
    nulls = nulls || cell->has(attrs::HAS_NULLS);
}

void ColumnTally::add(const ColumnTally& o) {
    if (any && o.any && kind != o.kind) blocks = false;
    if (!any) kind = o.kind, any = o.any;
    total += o.total;
    parts += o.parts;
    empties += o.empties;
    blocks = blocks && o.blocks;
    nulls = nulls || o.nulls;
}

void TableLaneState::note_last() {
    if (tallies.size() < width) tallies.resize(width);
    const CellRef* last = cells.data() + cells.size() - width;
    for (uint64_t c = 0; c < width; ++c) tallies[c].note(last[c].get());
    ++noted;
}

uint64_t TableLaneState::lanes(uint64_t r, uint64_t c) const {
    const CellRef& cell = cells[r * width + c];
    return cell ? cell->lanes : held[r * width + c].lanes;
}

CellRef TableLaneState::column_cell(uint64_t r, uint64_t c) const {
    const CellRef& cell = cells[r * width + c];
    if (cell) return cell;
    const HeldLanes& h = held[r * width + c];
    return own_words_cell(h.kind, h.words, h.lanes);
}

namespace {

// Word chunks given back by finished runs, up to HELD_CHUNKS_KEPT, for the
// next runs to write into pages already mapped and in cache.
constexpr size_t HELD_CHUNKS_KEPT = 64;
struct HeldChunks {
    PoisonMutex lock;
    std::vector<uint64_t*> free;
};
HeldChunks& held_chunks() {
    static HeldChunks* kept = new HeldChunks;  // outlives every run
    return *kept;
}

std::shared_ptr<uint64_t[]> held_chunk() {
    uint64_t* c = nullptr;
    {
        HeldChunks& k = held_chunks();
        auto g = k.lock.lock();
        if (!k.free.empty()) {
            c = k.free.back();
            k.free.pop_back();
        }
    }
    if (!c) c = new uint64_t[HELD_CHUNK_WORDS];
    return std::shared_ptr<uint64_t[]>(c, [](uint64_t* done) {
        HeldChunks& k = held_chunks();
        auto g = k.lock.lock();
        if (k.free.size() < HELD_CHUNKS_KEPT) k.free.push_back(done);
        else delete[] done;
    });
}

}  // namespace

uint64_t* TableLaneState::hold(uint64_t n) {
    DV_ASSERT_MSG(n <= HELD_CHUNK_WORDS, "n <= HELD_CHUNK_WORDS");
    if (chunk_left < n) {
        chunks.push_back(held_chunk());
        chunk_left = HELD_CHUNK_WORDS;
    }
    uint64_t* at = chunks.back().get() + (HELD_CHUNK_WORDS - chunk_left);
    chunk_left -= n;
    return at;
}

void TableLaneState::ready_next(uint64_t n) const {
    const uint64_t words = std::min(n, chunk_left);
    if (words == 0) return;
    const auto* at = reinterpret_cast<const uint8_t*>(chunks.back().get() + (HELD_CHUNK_WORDS - chunk_left));
    for (uint64_t b = 0; b < 8 * words; b += 64) __builtin_prefetch(at + b, 1);
}

namespace {

// Records a lane reserves room for at its first push.
constexpr uint64_t FIRST_RECORDS = 512;
// Rows per range of a window filter's columns, at least (a smaller table is
// filtered column by column).
constexpr uint64_t WINDOW_FILTER_RANGE_MIN_ROWS = 65536;
// A range whose mask keeps at most 1 / GATHER_MAX_SHARE of its rows lists
// them once and every column gathers them by the list, without decoding the
// mask again per column; a denser range is filtered column by column.
constexpr uint64_t GATHER_MAX_SHARE = 8;

// Kinds gathered by a row list; text is filtered.
bool gathered_kind(Kind k) {
    return k == Kind::Int || k == Kind::Float || k == Kind::Bool || k == Kind::Date || k == Kind::Timestamp ||
           k == Kind::Time;
}

// The listed rows (ascending) of a column of a flat kind: each leaf that
// holds listed rows is decoded once into reused scratch and its rows picked.
template <class T, class B>
CellRef gather_listed(const CellRef& col, std::span<const uint64_t> rows, B b,
                      bool (*decode)(const Leaf&, uint64_t, std::vector<T>&, std::vector<uint8_t>&),
                      void (*extend)(B&, std::span<const T>, ValidityIn), CellRef (*finish)(B&&)) {
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    std::vector<T> vals, out;
    std::vector<uint8_t> bits, ok;
    size_t at = 0;
    for (const Leaf& leaf : leaves) {
        const uint64_t end = leaf.offset + leaf.lanes;
        size_t e = at;
        while (e < rows.size() && rows[e] < end) ++e;
        if (e == at) continue;
        const bool nulls = decode(leaf, leaf.lanes, vals, bits);
        out.resize(e - at);
        for (size_t k = at; k < e; ++k) out[k - at] = vals[rows[k] - leaf.offset];
        if (nulls) {
            ok.resize(e - at);
            for (size_t k = at; k < e; ++k) {
                const uint64_t r = rows[k] - leaf.offset;
                ok[k - at] = (bits[r >> 3] >> (r & 7)) & 1;
            }
        }
        extend(b, out, nulls ? ValidityIn(ok) : ValidityIn{});
        at = e;
    }
    if (at != rows.size()) stop_assert("listed rows lie in the column");
    return finish(std::move(b));
}

// The listed rows of a column of a gathered kind.
CellRef take_listed(const CellRef& col, std::span<const uint64_t> rows) {
    switch (col->kind_enum()) {
        case Kind::Float:
            return gather_listed(col, rows, float_builder_new(), leaf_into_float, float_builder_extend,
                                 float_builder_finish);
        case Kind::Bool:
            return gather_listed(col, rows, bool_builder_new(), leaf_into_bool, bool_builder_extend,
                                 bool_builder_finish);
        default:
            return gather_listed(col, rows, int_builder_new(col->kind_enum()), leaf_into_int, int_builder_extend,
                                 int_builder_finish);
    }
}

// The rows where a Bool mask is valid and true, ascending; none once more
// than `limit` are kept (the list is then not worth making).
std::optional<std::vector<uint64_t>> mask_kept_rows(const CellRef& mask, uint64_t limit) {
    std::vector<Leaf> leaves;
    vector_leaves(mask.get(), leaves);
    std::vector<uint64_t> rows;
    std::vector<uint8_t> values, bits;
    for (const Leaf& leaf : leaves) {
        if (leaf.tag == LeafTag::Null || (leaf.tag == LeafTag::BoolConst && !(leaf.bool_value & 1))) continue;
        leaf_into_bool(leaf, leaf.lanes, values, bits);
        const uint8_t* v = values.data();
        const uint64_t n = leaf.lanes;
        uint64_t i = 0;
        // Eight lanes a step: a step with no true value is passed over whole.
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, v + i, 8);
            if (!(w & 0x0101010101010101ull)) continue;
            const uint8_t valid = bits[i >> 3];
            for (uint64_t j = 0; j < 8; ++j)
                if ((v[i + j] & (valid >> j)) & 1) rows.push_back(leaf.offset + i + j);
        }
        for (; i < n; ++i)
            if ((v[i] & (bits[i >> 3] >> (i & 7))) & 1) rows.push_back(leaf.offset + i);
        if (rows.size() > limit) return std::nullopt;
    }
    return rows;
}

}  // namespace

Result<void> table_sink_push(TableLaneState& state, uint64_t morsel, Block block) {
    const uint64_t w = block.columns.size();
    if (state.morsels.empty()) {
        if (state.cells.empty()) state.width = w;
        state.morsels.reserve(FIRST_RECORDS);
        state.cells.reserve(FIRST_RECORDS * w);
        state.held.reserve(FIRST_RECORDS * w);
    }
    DV_ASSERT_EQ(w, state.width);
    std::optional<Selection> sel;
    if (block.selection) sel = Selection(*block.selection);
    const size_t at = state.cells.size();
    // A vector of few plain lanes is held as words; any other column, and a
    // vector that would become a cell it lends, becomes its cell.
    auto held = [&state](const Vector& v) {
        const uint64_t n = v.size();
        const uint64_t* words = n <= HELD_MAX_LANES ? vector_own_words(v) : nullptr;
        if (!words || n == 0) return false;
        uint64_t* to = state.hold(n);
        std::memcpy(to, words, 8 * n);
        state.ready_next(n);
        state.cells.emplace_back();
        state.held.push_back({to, n, v.kind});
        return true;
    };
    for (const auto& col : block.columns) {
        Result<CellRef> cell = [&]() -> Result<CellRef> {
            if (const auto* vr = std::get_if<VectorRc>(&col.v); vr && !sel) {
                if (held(**vr)) return CellRef{};
                return vector_to_cell(**vr);
            }
            if (const auto* src = std::get_if<LaneSourceRc>(&col.v); src && sel && !sel->empty()) {
                Vector v = DV_TRY((*src)->to_vector_selected(*sel));
                if (held(v)) return CellRef{};
                return vector_to_cell(v);
            }
            return lane_source_to_cell(col, sel);
        }();
        if (!cell) {
            state.cells.resize(at);  // the record is not kept
            state.held.resize(at);
            return fail(std::move(cell).error());
        }
        if (*cell) {
            state.cells.push_back(std::move(*cell));
            state.held.emplace_back();
        }
    }
    state.morsels.push_back(morsel);
    state.note_last();
    return {};
}

// ---- finish ----

Result<CellRef> assemble_column(TableLaneState& records, uint64_t column, Kind kind) {
    if (column >= records.width && !records.empty())
        stop("index out of bounds: the len is " + std::to_string(records.width) + " but the index is " +
             std::to_string(column));
    bool any_held = false;
    for (uint64_t r = 0; r < records.size() && !any_held; ++r) any_held = !records.cell(r, column);
    std::vector<CellRef> parts;
    parts.reserve(records.size());
    if (!any_held) {
        for (uint64_t r = 0; r < records.size(); ++r) {
            // The records are consumed: each cell moves into the column.
            CellRef& cell = records.cell(r, column);
            if (cell->lanes != 0) parts.push_back(std::move(cell));
        }
        if (parts.empty()) return cell_new_ref(kind, Encoding::Plain, 0);
        if (parts.size() == 1) return std::move(parts[0]);
        return DV_TRY_K(kernels::concat(std::move(parts)));
    }
    // Held lanes among the records: the column is what concatenating the
    // records' cells would give. Its blocks and held runs in order decide,
    // as the concatenation would, whether it is rebuilt: then from the held
    // words directly, else each held run becomes its block.
    std::vector<ConcatPiece> pieces;
    pieces.reserve(records.size());
    uint64_t total = 0;
    std::optional<Kind> first;
    for (uint64_t r = 0; r < records.size(); ++r) {
        const CellRef& cell = records.cell(r, column);
        const HeldLanes& h = records.held[r * records.width + column];
        const uint64_t n = cell ? cell->lanes : h.lanes;
        if (n == 0) continue;
        const Kind k = cell ? cell->kind_enum() : h.kind;
        if (!first) first = k;
        if (k != *first || k == Kind::Table) return fail(KernelError::type().to_engine());
        total += n;
        if (!cell) {
            pieces.push_back({nullptr, h.words, n});
            parts.emplace_back();
            continue;
        }
        const size_t from = parts.size();
        concat_blocks(cell, parts);
        for (size_t i = from; i < parts.size(); ++i) pieces.push_back({parts[i].get(), nullptr, parts[i]->lanes});
    }
    if (concat_rebuilds(pieces.size(), total)) return concat_rebuild(*first, pieces, total);
    for (size_t i = 0; i < parts.size(); ++i)
        if (!parts[i]) parts[i] = own_words_cell(*first, pieces[i].words, pieces[i].lanes);
    if (parts.size() == 1) return std::move(parts[0]);
    return DV_TRY_K(kernels::concat(std::move(parts)));
}

namespace {

// The Directory of a column the tallies show is one: the references move
// into it, and only where the tallies met an empty cell are lanes read.
CellRef directory_of_records(TableLaneState& records, uint64_t column, const ColumnTally& t) {
    std::vector<CellRef> parts;
    parts.reserve(t.parts);
    for (uint64_t r = 0; r < records.size(); ++r) {
        CellRef& cell = records.cell(r, column);
        if (t.empties == 0 || cell->lanes != 0) parts.push_back(std::move(cell));
    }
    DV_ASSERT_EQ(uint64_t(parts.size()), t.parts);
    return directory_cell(t.kind, std::move(parts), t.total, t.nulls);
}

}  // namespace

bool assemble_in_parallel(uint64_t workers, uint64_t columns, uint64_t rows) {
    uint64_t lanes = columns < workers ? columns : workers;
    return workers < 2 * columns && rows >= ASSEMBLE_PARALLEL_MIN_ROWS && lanes >= 2;
}

uint64_t assemble_lanes(const TableLaneState& sorted_records, uint64_t columns, uint64_t workers) {
    uint64_t first = sorted_records.empty() || sorted_records.width == 0 ? 0 : sorted_records.lanes(0, 0);
    uint64_t n = sorted_records.size() < 1 ? 1 : sorted_records.size();
    if (!assemble_in_parallel(workers, columns, first * n)) return 1;
    return columns < workers ? columns : workers;
}

Result<std::vector<CellRef>> table_sink_finish(std::vector<TableLaneState> states, const std::vector<Kind>& kinds) {
    // The lanes' records merged into one state in morsel order.
    struct Key {
        uint64_t morsel;
        uint32_t lane;
        uint64_t record;
    };
    std::vector<Key> order;
    uint64_t width = 0;
    size_t count = 0;
    for (const auto& lane : states) count += lane.size();
    order.reserve(count);
    for (uint32_t l = 0; l < states.size(); ++l) {
        const TableLaneState& lane = states[l];
        if (lane.empty()) continue;
        if (order.empty()) width = lane.width;
        DV_ASSERT_EQ(lane.width, width);
        for (uint64_t r = 0; r < lane.size(); ++r) order.push_back({lane.morsels[r], l, r});
    }
    std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) { return a.morsel < b.morsel; });
    TableLaneState records;
    records.width = width;
    records.morsels.reserve(count);
    records.cells.reserve(count * width);
    records.held.reserve(count * width);
    for (const Key& k : order) {
        TableLaneState& lane = states[k.lane];
        records.morsels.push_back(k.morsel);
        for (uint64_t c = 0; c < width; ++c) {
            records.cells.push_back(std::move(lane.cell(k.record, c)));
            records.held.push_back(lane.held[k.record * width + c]);
        }
    }
    // The held words stay where they lie: their chunks move along.
    for (TableLaneState& lane : states)
        for (auto& chunk : lane.chunks) records.chunks.push_back(std::move(chunk));
    // A column whose records are all blocks of one kind that concatenate
    // without a rebuild becomes their Directory from the moved references,
    // as the concatenation would make it, known from the lanes' tallies: the
    // finish reads none of its cells (each read was a miss on a cell another
    // thread made) and changes no count.
    const uint64_t c = kinds.size();
    std::vector<CellRef> direct(c);
    for (uint64_t i = 0; i < c && i < width; ++i) {
        ColumnTally t;
        bool whole = true;
        for (const TableLaneState& lane : states) {
            if (lane.empty()) continue;
            whole = whole && lane.noted == lane.size() && lane.tallies.size() == width;
            if (whole) t.add(lane.tallies[i]);
        }
        if (whole && t.blocks && t.parts >= 2 && t.kind != Kind::Table && !concat_rebuilds(t.parts, t.total))
            direct[i] = directory_of_records(records, i, t);
    }
    states.clear();
    const uint64_t lanes = assemble_lanes(records, c, effective_worker_count(host_resources()));
    std::vector<CellRef> out;
    out.reserve(c);
    if (lanes < 2) {
        for (uint64_t i = 0; i < c; ++i)
            out.push_back(direct[i] ? std::move(direct[i]) : DV_TRY(assemble_column(records, i, kinds[i])));
        return out;
    }
    struct Slot {
        PoisonMutex lock;
        std::optional<Result<CellRef>> value;
    };
    std::vector<Slot> slots(c);
    std::atomic<uint64_t> counter{0};
    auto lane = [&](uint64_t) {
        for (uint64_t i = counter.fetch_add(1); i < c; i = counter.fetch_add(1)) {
            Result<CellRef> col =
                direct[i] ? Result<CellRef>(std::move(direct[i])) : assemble_column(records, i, kinds[i]);
            auto g = slots[i].lock.lock();
            slots[i].value = std::move(col);
        }
    };
    parallel_for(lanes, lane);
    for (auto& s : slots) {
        auto g = s.lock.lock();
        if (!s.value) stop("every column assembled");
        if (!*s.value) return fail(std::move(*s.value).error());
        out.push_back(std::move(**s.value));
    }
    return out;
}

// ---- table-then descriptors ----

TableSortSink table_sort_sink_new(std::vector<Kind> kinds, std::vector<std::string> names, std::vector<SortKey> keys,
                                  std::optional<RowWindow> slice, uint64_t stage, uint64_t stages) {
    return TableSortSink{slice, std::move(kinds), std::move(names), std::move(keys), stage, stages};
}

TableWindowSink table_window_sink_new(std::vector<Kind> kinds, std::vector<std::string> names, Stage window,
                                      uint64_t stage, uint64_t stages) {
    return TableWindowSink{std::move(kinds), std::move(names), std::move(window), stage, stages};
}

Stage stage_expr_clone(const Stage& stage) { return stage; }

TableGroupSpec table_group_spec_new(std::vector<Kind> kinds, std::vector<std::pair<std::string, Program>> keys,
                                    std::vector<AggSpec> aggs, uint64_t stage, uint64_t stages) {
    return TableGroupSpec{std::move(kinds), std::move(keys), std::move(aggs), stage, stages};
}

Result<std::vector<CellRef>> table_sort_finish(const TableSortSink& spec, std::vector<TableLaneState> states,
                                               QueryCtx& ctx) {
    std::vector<CellRef> columns = DV_TRY(table_sink_finish(std::move(states), spec.kinds));
    std::optional<SortSlice> slice;
    if (spec.slice) slice = SortSlice{spec.slice->offset, spec.slice->len};
    return sort_then_slice(std::move(columns), spec.names, spec.keys, slice, ctx, spec.stage, spec.stages);
}

Result<std::vector<CellRef>> table_window_finish(const TableWindowSink& spec, std::vector<TableLaneState> states,
                                                 QueryCtx& ctx) {
    std::vector<CellRef> columns = DV_TRY(table_sink_finish(std::move(states), spec.kinds));
    const uint64_t rows = columns.empty() ? 0 : columns[0]->lanes;
    auto eval = [&](const Expr& e) -> Result<CellRef> {
        if (ctx.is_cancelled()) return fail(KernelError::cancelled().to_engine());
        auto col = eval_column_expr(e, columns, spec.names, rows, ctx);
        if (!col) return fail(col.error().to_engine());
        return std::move(*col);
    };
    if (const auto* f = std::get_if<Stage::WindowFilter>(&spec.window.v)) {
        CellRef mask = DV_TRY(eval(f->predicate));
        auto fitted = fit_rows(std::move(mask), rows);
        if (!fitted) return fail(fitted.error().to_engine());
        mask = std::move(*fitted);
        // The rows are cut into ranges of whole blocks, several per worker,
        // which pool lanes claim one at a time: first each range lists the
        // rows its mask keeps, once for every column, unless it keeps too
        // many for a gather to win; then each (column, range) piece gathers
        // its listed rows, or filters its rows by the mask; each column's
        // kept pieces are then joined in order, a column per claim. The
        // filter scales with the workers and not with the columns, and a
        // lane the loaded machine slows leaves its ranges to the others.
        const uint64_t workers = effective_worker_count(host_resources());
        const uint64_t ranges =
            std::clamp<uint64_t>(rows / WINDOW_FILTER_RANGE_MIN_ROWS, 1, claimed_parts(workers));
        const uint64_t step = (rows / ranges + 2047) / 2048 * 2048;
        struct Range {
            uint64_t lo, len;
        };
        std::vector<Range> cuts;
        for (uint64_t lo = 0; lo < rows; lo += step) cuts.push_back({lo, std::min(step, rows - lo)});
        if (cuts.empty()) cuts.push_back({0, 0});
        // A mask of another kind is left to the filter, which refuses it.
        const bool listable = mask->kind_enum() == Kind::Bool && columns.size() > 0;
        std::vector<std::optional<std::vector<uint64_t>>> listed;
        if (listable) {
            std::vector<Range> items = cuts;
            const bool whole = cuts.size() == 1;
            listed = claimed_map(std::move(items), workers, [&mask, whole](Range&& r) {
                return mask_kept_rows(whole ? mask : slice_column(mask, r.lo, r.len), r.len / GATHER_MAX_SHARE);
            });
        }
        struct Piece {
            size_t column, range;
        };
        std::vector<Piece> pieces;
        for (size_t c = 0; c < columns.size(); ++c)
            for (size_t r = 0; r < cuts.size(); ++r) pieces.push_back({c, r});
        auto kept = claimed_map(std::move(pieces), workers, [&](Piece&& p) -> KernelResult<CellRef> {
            const Range r = cuts[p.range];
            CellRef part = cuts.size() == 1 ? columns[p.column] : slice_column(columns[p.column], r.lo, r.len);
            if (listable && listed[p.range] && gathered_kind(part->kind_enum()))
                return take_listed(part, *listed[p.range]);
            return kernels::filter(part, cuts.size() == 1 ? mask : slice_column(mask, r.lo, r.len));
        });
        if (!kept) return fail(kept.error().to_engine());
        if (cuts.size() <= 1) return std::move(*kept);
        const size_t per = cuts.size();
        std::vector<std::vector<CellRef>> parts;
        parts.reserve(columns.size());
        for (size_t c = 0; c < columns.size(); ++c)
            parts.emplace_back(std::make_move_iterator(kept->begin() + c * per),
                               std::make_move_iterator(kept->begin() + (c + 1) * per));
        auto out = claimed_map(std::move(parts), workers,
                               [](std::vector<CellRef>&& p) { return kernels::concat(std::move(p)); });
        if (!out) return fail(out.error().to_engine());
        return std::move(*out);
    }
    const auto* w = std::get_if<Stage::Window>(&spec.window.v);
    if (!w) stop_unreachable("a window sink holds a window or window-filter stage");
    // Every expression sees the input table only; results are placed after.
    std::vector<CellRef> results;
    bool all_one = true;
    for (const auto& [name, e] : w->exprs) {
        results.push_back(DV_TRY(eval(e)));
        all_one = all_one && results.back()->lanes == 1;
    }
    const uint64_t out_rows = w->select && all_one && !results.empty() ? 1 : rows;
    for (auto& r : results) {
        auto fitted = fit_rows(std::move(r), out_rows);
        if (!fitted) return fail(fitted.error().to_engine());
        r = std::move(*fitted);
    }
    std::vector<std::string> names;
    std::vector<CellRef> out;
    if (!w->select) {
        names = spec.names;
        out = std::move(columns);
    }
    for (size_t i = 0; i < results.size(); ++i) {
        const std::string& name = w->exprs[i].first;
        size_t at = 0;
        while (at < names.size() && names[at] != name) ++at;
        if (at < names.size()) {
            out[at] = std::move(results[i]);
        } else {
            names.push_back(name);
            out.push_back(std::move(results[i]));
        }
    }
    return out;
}

}  // namespace dravik
