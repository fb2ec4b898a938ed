// Out-of-line failure path shared by every walker instance.
#include "bitpack/walk.h"

namespace dravik {

void walk_width_failure() { stop_unreachable("widths are 1..=64"); }

}  // namespace dravik
