// The streaming native writer: column blocks arrive in row order and are
// re-blocked into 2048-lane records written straight into the column files of
// "<dir>.tmp"; the finish recodes low-cardinality text columns against a
// dictionary of their own (built in a "<file>.gdict" scratch file that no
// finished table keeps), adds sketches and block indexes, writes the manifest
// and swaps the directory into place. Memory stays bounded by one pending
// block per column, the block-index builders' cap and that of the text
// columns' intern passes, which run as their blocks are written. The table's
// write lock is held from open to finish; a writer dropped unfinished removes
// its directory, and one killed leaves the old table as it was.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/kinds.h"

namespace dravik {

// A text column whose distinct estimate is at most this is offered a
// dictionary of its own at finish (the intern pass gives up past
// GDICT_MAX_DISTINCT strings, io/native/stream_dict.h).
inline constexpr double GDICT_MAX_ESTIMATE = 500000.0;

struct NativeWriter;

struct NativeWriterDeleter {
    void operator()(NativeWriter* w) const;
};
using NativeWriterPtr = std::unique_ptr<NativeWriter, NativeWriterDeleter>;

Result<NativeWriterPtr> native_writer_open(const std::string& dir, const std::vector<std::string>& names,
                                           const std::vector<Kind>& kinds);
// One block's columns (equal lane counts), in row order after earlier blocks.
Result<void> native_writer_append_block(NativeWriter& w, std::span<const CellRef> columns);
// Several such blocks in row order, as many calls in turn would append them:
// every block is checked first (a bad one appends nothing), then the columns
// take their shares side by side on up to `threads` workers, each column's
// records still written in row order. The caller's `side` tasks 0..count-1
// (its own work, such as loading the next blocks) share the same workers and
// have all ended when this returns, whatever it returns.
struct WriterSideTasks {
    uint64_t count = 0;
    std::function<void(uint64_t)> run;
};
Result<void> native_writer_append_blocks(NativeWriter& w, std::span<const std::vector<CellRef>> blocks,
                                         uint64_t threads, const WriterSideTasks& side = {});
Result<void> native_writer_finish(NativeWriterPtr w);

}  // namespace dravik
