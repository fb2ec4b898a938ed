// How the spilling operators (the group-by, the grace join, the external
// sort) read the cancel flag at each of their steps (`SpillStep`). Before a
// step the flag is read, a test hook (when set) is told which step is about
// to start, and the flag is read again, so a cancel is seen within one step
// of any phase.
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
