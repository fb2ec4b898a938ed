// The steps of the grace join and the external sort at which they read the
// cancel flag: hashing a block of keys, writing a partition's or a sort's
// run, joining one partition, reading a run back, a stretch of the merge and
// assembling a piece of the output. Before each step the flag is read, a test
// hook (when set) is told which step is about to start, and the flag is read
// again, so a cancel is seen within one step of any phase.
#pragma once

#include <cstdint>
#include <functional>

#include "exec/spill.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

// Set by tests only, before the query starts and cleared after it ends; the
// query's threads only call it.
inline std::function<void(SpillStep)> spill_step_hook;

// True when the query is cancelled, read before the step starts.
inline bool spill_step_cancelled(const QueryCtx& ctx, SpillStep step) {
    if (ctx.is_cancelled()) return true;
    if (spill_step_hook) [[unlikely]] {
        spill_step_hook(step);
        return ctx.is_cancelled();
    }
    return false;
}

}  // namespace dravik
