// Three routes into a native table: a plan of map steps alone streams its
// blocks into the streaming writer in source order (a window of morsels
// loads on the workers while the one before it is written, its columns side
// by side; one lane on the calling thread under a head limit); a plan of map steps ending in a
// sort collects its rows on every lane, then sorts them with the streaming
// writer receiving the sorted chunks; any other plan runs in memory and its
// result goes through the whole-table writer.
#include "pipeline/mod/tofile.h"

#include "io/native/stream_writer.h"
#include "io/native/writer.h"
#include "kernels/table.h"
#include "pipeline/mod/dispatch.h"
#include "pipeline/mod/driver.h"
#include "pipeline/mod/run.h"
#include "pipeline/mod/segments.h"
#include "pipeline/sinks/native.h"
#include "pipeline/source/table.h"

namespace dravik {

namespace {

struct StreamSource {
    std::unique_ptr<Source> source;
    std::vector<Kind> kinds;
};

Result<std::vector<Kind>> kinds_in(const Schema& schema, const std::vector<std::string>& names) {
    Schema s = DV_TRY(lookup_fields(names, schema));
    std::vector<Kind> out;
    for (const auto& e : s.entries) out.push_back(e.kind);
    return out;
}

// The source of a map-only plan, or none for sources that only run in memory.
Result<std::optional<StreamSource>> stream_source(const PhysSource& ps) {
    const std::vector<std::string>& names = ps.columns;
    StreamSource out;
    if (const auto* t = std::get_if<SourceKind::Table>(&ps.kind.v)) {
        auto src = DV_TRY(table_source_new(std::span<const CellRef>(&t->table, 1), names));
        out.kinds = src->kinds();
        out.source = std::move(src);
    } else if (const auto* n = std::get_if<SourceKind::Native>(&ps.kind.v)) {
        out.kinds = DV_TRY(kinds_in(n->schema, names));
        out.source = DV_TRY(source_native(*n, names));
    } else if (const auto* d = std::get_if<SourceKind::Dataset>(&ps.kind.v)) {
        out.kinds = DV_TRY(kinds_in(d->schema, names));
        out.source = DV_TRY(source_dataset(*d, names));
    } else if (const auto* c = std::get_if<SourceKind::Csv>(&ps.kind.v)) {
        out.kinds = DV_TRY(kinds_in(c->schema, names));
        out.source = DV_TRY(source_csv(*c, names));
    } else if (const auto* p = std::get_if<SourceKind::Parquet>(&ps.kind.v)) {
        out.kinds = DV_TRY(kinds_in(p->schema, names));
        out.source = DV_TRY(source_parquet(*p, names));
    } else {
        return std::optional<StreamSource>();
    }
    return std::optional<StreamSource>(std::move(out));
}

bool map_only(const PhysPlan& plan) {
    return plan.stages.empty() || (plan.stages.size() == 1 && std::holds_alternative<Stage::Map>(plan.stages[0].v));
}

// No row limit, and map stages followed by one sort.
bool trailing_sort(const PhysPlan& plan) {
    if (plan.source.limit || plan.stages.empty() || !std::holds_alternative<Stage::Sort>(plan.stages.back().v))
        return false;
    for (size_t i = 0; i + 1 < plan.stages.size(); ++i)
        if (!std::holds_alternative<Stage::Map>(plan.stages[i].v)) return false;
    return true;
}

Result<void> run_trailing_sort(const PhysPlan& plan, StreamSource& src, const std::string& path, QueryCtx& ctx) {
    BlockStages stages;
    stages.conjuncts = plan.source.conjuncts;
    for (size_t i = 0; i + 1 < plan.stages.size(); ++i) {
        const auto* m = std::get_if<Stage::Map>(&plan.stages[i].v);
        if (!m) stop_unreachable("trailing_sort checked a map prefix");
        stages.map_stages.push_back(m->steps);
    }
    const auto* sort = std::get_if<Stage::Sort>(&plan.stages.back().v);
    if (!sort) stop_unreachable("trailing_sort checked a final sort");
    stages.column_names = plan.source.columns;
    SegmentSchema out = DV_TRY(segment_schema(src.kinds, plan.source.columns, stages.map_stages));
    SortToFileSpec spec{path, out.names, out.kinds, sort->keys, 0, 1};
    ctx.start_segment(0, 1, src.source->morsel_count());
    DV_TRY(parallel_run<SortToFileSinkKind>(*src.source, stages, spec, requested_workers(), ctx));
    return {};
}

// Morsels loaded side by side per window, per worker: enough that the
// writer's column tasks get several blocks each, few enough that a window's
// blocks stay a small part of memory. The first windows take the fewest (a
// text column's first sightings are interned on one thread as a window's
// write ends, and those of a large window are many), the later ones up to
// four times as many, so that the waits at the ends of windows are few; a
// table of many columns keeps the fewest.
constexpr uint64_t WINDOW_MORSELS_PER_WORKER = 4;
constexpr uint64_t WINDOW_MORSELS_PER_WORKER_MAX = 16;
// The most blocks (morsels by columns) per worker a later window holds.
constexpr uint64_t WINDOW_BLOCKS_PER_WORKER = 160;

// The morsels of window k (from 0) of a table of `columns` columns.
uint64_t window_morsels(uint64_t workers, uint64_t columns, uint64_t k) {
    const uint64_t ramp = WINDOW_MORSELS_PER_WORKER << std::min<uint64_t>(k, 2);
    const uint64_t wide = WINDOW_BLOCKS_PER_WORKER / std::max<uint64_t>(columns, 1);
    const uint64_t per = std::max(WINDOW_MORSELS_PER_WORKER, std::min({ramp, WINDOW_MORSELS_PER_WORKER_MAX, wide}));
    return workers * per;
}

// The source in consecutive windows of morsels: a window's morsels are
// loaded, staged and cut into block pieces on the workers while the window
// before it goes to the writer, its columns side by side, in morsel order.
// The rows land as one ordered lane would write them; the error is the
// lowest failing morsel's, a cancel counting as a failure where it was seen.
Result<void> stream_windows(Source& source, BlockStages& stages, NativeWriter& writer, uint64_t columns,
                            uint64_t workers, QueryCtx& ctx) {
    const uint64_t morsels = source.morsel_count();
    const std::optional<std::vector<uint8_t>> keep = source.keep_mask(stages.conjuncts);
    if (keep && keep->size() != morsels) stop_assert("keep_mask.len() == morsel_count");
    using Pieces = std::vector<std::vector<CellRef>>;
    auto load = [&](uint64_t p) -> Result<Pieces> {
        ctx.add_blocks(1);
        if (keep && (*keep)[p] != 1) return Pieces();
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        Block block = DV_TRY(source.load_morsel(p));
        Block staged = DV_TRY(run_block_stages(stages, std::move(block)));
        const uint64_t live = block_live_rows(staged);
        ctx.add_rows(live);
        if (live == 0) return Pieces();
        return native_block_pieces(std::move(staged));
    };
    // The loaded window's blocks, written while the next window loads.
    std::vector<std::vector<CellRef>> ready;
    for (uint64_t at = 0, k = 0;; ++k) {
        const uint64_t end = std::min(morsels, at + window_morsels(workers, columns, k));
        std::vector<Result<Pieces>> loaded(at < end ? end - at : 0);
        WriterSideTasks side{loaded.size(), [&](uint64_t i) { loaded[i] = load(at + i); }};
        DV_TRY_VOID(native_writer_append_blocks(writer, ready, workers, side));
        if (loaded.empty()) return {};
        // A failed load stops the run once the rows before it are written.
        ready.clear();
        for (Result<Pieces>& r : loaded) {
            if (!r) return fail(std::move(r).error());
            for (auto& piece : *r) ready.push_back(std::move(piece));
        }
        at = end;
    }
}

Result<void> run_map_only(const PhysPlan& plan, StreamSource& src, const std::string& path, QueryCtx& ctx) {
    BlockStages stages;
    stages.set_limit(plan.source.limit);
    stages.conjuncts = plan.source.conjuncts;
    if (!plan.stages.empty()) {
        const auto* m = std::get_if<Stage::Map>(&plan.stages[0].v);
        if (!m) stop_unreachable("map_only checked above");
        stages.map_stages.push_back(m->steps);
    }
    stages.column_names = plan.source.columns;
    SegmentSchema out = DV_TRY(segment_schema(src.kinds, plan.source.columns, stages.map_stages));
    ctx.start_segment(0, 1, src.source->morsel_count());
    const uint64_t workers = requested_workers();
    if (stages.limited || workers < 2) {
        // A head limit counts rows in morsel order: one ordered lane on the
        // calling thread keeps the source's row order.
        NativeWriterSlot slot;
        slot.writer = DV_TRY(native_writer_open(path, out.names, out.kinds));
        DV_TRY(parallel_run<NativeFileSinkKind>(*src.source, stages, NativeSinkSpec{&slot}, 1, ctx));
        return {};
    }
    NativeWriterPtr writer = DV_TRY(native_writer_open(path, out.names, out.kinds));
    DV_TRY_VOID(stream_windows(*src.source, stages, *writer, out.names.size(), workers, ctx));
    // A run cancelled after its last morsel still keeps the old table.
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    return native_writer_finish(std::move(writer));
}

}  // namespace

Result<void> run_pipeline_to_file(const PhysPlan& plan, const std::string& path, QueryCtx& ctx) {
    if (map_only(plan)) {
        std::optional<StreamSource> src = DV_TRY(stream_source(plan.source));
        if (src) return run_map_only(plan, *src, path, ctx);
    }
    if (trailing_sort(plan)) {
        std::optional<StreamSource> src = DV_TRY(stream_source(plan.source));
        if (src) return run_trailing_sort(plan, *src, path, ctx);
    }
    PipelineOutput out = DV_TRY(run_pipeline(plan, ctx));
    auto table = table_from_columns(out.names, std::move(out.columns));
    if (!table) return fail(table.error().to_engine());
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    return write_table_dir(table->get(), path);
}

}  // namespace dravik
