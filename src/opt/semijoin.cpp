// Semi-join reduction. The rule reads the inputs' sizes on disk, which are not
// estimated yet; until they are, the pass keeps every plan as it is.
#include "opt/semijoin.h"

namespace dravik {

Plan semi_join_reduction(Plan plan) { return plan; }

}  // namespace dravik
