// Lowering of logical plans into physical plans.
#include "exec/lower.h"

namespace dravik {

KernelResult<PhysPlan> lower_to_physical(const Plan&) { return fail(KernelError::column("not built yet: lowering")); }

}  // namespace dravik
