// The native file sink: every block of an ordered single-lane run goes
// straight into the streaming native writer, which re-blocks the columns
// into full 2048-lane records.
#pragma once

#include "blocks/error.h"
#include "io/native/stream_writer.h"
#include "pipeline/block.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

struct NativeSinkSpec {
    NativeWriter* writer = nullptr;
};

Result<void> native_push(NativeWriter& w, Block block);

struct NativeFileSinkKind {
    using Spec = NativeSinkSpec;
    using State = NativeWriter*;
    using Output = bool;
    static constexpr bool ordered = true;
    static State new_state(const Spec& s) { return s.writer; }
    static Result<void> push(State& w, uint64_t, Block b) { return native_push(*w, std::move(b)); }
    static Result<Output> finish(const Spec&, std::vector<State>, QueryCtx&) { return true; }
};

}  // namespace dravik
