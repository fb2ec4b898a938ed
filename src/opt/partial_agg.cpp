// Partial aggregate pushdown. The rule weighs the inputs by their estimated
// row and distinct counts, which are not estimated yet; until they are, the
// pass keeps every plan as it is.
#include "opt/partial_agg.h"

namespace dravik {

Plan partial_agg_pushdown(Plan plan) { return plan; }

}  // namespace dravik
