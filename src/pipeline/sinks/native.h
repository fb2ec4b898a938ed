// The native file sink: every block of an ordered single-lane run goes
// straight into the streaming native writer, which re-blocks the columns
// into full 2048-lane records; the lane takes the writer out of a slot the
// driver filled and hands it back through its result slot to the finish. Also the sort-to-file route: lanes collect
// like the table sink, and the finish sorts the assembled table with the
// streaming writer as the sort's receiver.
#pragma once

#include <string>
#include <vector>

#include "blocks/error.h"
#include "exec/sort.h"
#include "io/native/stream_writer.h"
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"
#include "pipeline/sinks/table.h"
#include "runtime/stop.h"

namespace dravik {

// ---- native file sink ----

// The streaming writer the driver opened, until the run's single lane takes it.
struct NativeWriterSlot {
    PoisonMutex lock;
    NativeWriterPtr writer;
};

// Takes the writer out of the slot; a second take stops: the sink runs at
// exactly one lane.
NativeWriterPtr native_take_writer(NativeWriterSlot& slot);
// The block's columns as cells (on the lane that loaded it) cut into block
// pieces, one column set per piece (a Directory cell gives its blocks), so
// full blocks reach the file unchanged; columns cut unalike stay one whole
// set for the writer to re-block. An empty block gives none.
Result<std::vector<std::vector<CellRef>>> native_block_pieces(Block block);
// Appends the block's pieces to the writer in order. The morsel index is not
// used: blocks land in push order.
Result<void> native_push(NativeWriter& w, uint64_t morsel, Block block);
// Finishes the one lane's writer; any other count is a shape mismatch.
Result<void> native_finish(std::vector<NativeWriterPtr> writers);

struct NativeSinkSpec {
    NativeWriterSlot* slot = nullptr;
};

struct NativeFileSinkKind {
    using Spec = NativeSinkSpec;
    using State = NativeWriterPtr;
    using Output = bool;
    static constexpr bool ordered = true;
    static State new_state(const Spec& s) { return native_take_writer(*s.slot); }
    static Result<void> push(State& w, uint64_t p, Block b) { return native_push(*w, p, std::move(b)); }
    static Result<Output> finish(const Spec&, std::vector<State> writers, QueryCtx& ctx) {
        // A run cancelled after its last morsel still keeps the old table.
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        DV_TRY_VOID(native_finish(std::move(writers)));
        return true;
    }
};

// The streaming writer as the receiver of sorted chunks.
struct NativeWriterReceiver final : SortOutputSink {
    NativeWriter* writer = nullptr;
    explicit NativeWriterReceiver(NativeWriter& w) : writer(&w) {}
    Result<void> append_block(std::span<const CellRef> blocks) override {
        return native_writer_append_block(*writer, blocks);
    }
};

// ---- sort to file ----

struct SortToFileSpec {
    std::string path;
    std::vector<std::string> names;  // the rows to sort, and the written table's columns
    std::vector<Kind> kinds;
    std::vector<SortKey> keys;
    uint64_t stage = 0;
    uint64_t stages = 1;
};

// Assembles the lanes' rows in morsel order, sorts them by the keys and
// streams the sorted rows into a new native table at the path (external
// beyond the memory budget); a failure leaves the old table as it was.
Result<void> sort_to_file_finish(const SortToFileSpec& spec, std::vector<TableLaneState> states, QueryCtx& ctx);

struct SortToFileSinkKind {
    using Spec = SortToFileSpec;
    using State = TableLaneState;
    using Output = bool;
    static constexpr bool ordered = false;
    static State new_state(const Spec&) { return {}; }
    static Result<void> push(State& s, uint64_t p, Block b) { return table_sink_push(s, p, std::move(b)); }
    static Result<Output> finish(const Spec& spec, std::vector<State> states, QueryCtx& ctx) {
        DV_TRY_VOID(sort_to_file_finish(spec, std::move(states), ctx));
        return true;
    }
};

}  // namespace dravik
