// The Views block of strings whose out-of-view bytes the caller has already
// counted, for a reader that learns each length as it makes the view.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "encode/encode.h"

namespace dravik {

// views_block for strings whose valid lanes' lengths above VIEW_INLINE sum
// to `heap` (each at most 2^32 - 1), as the caller counted them.
CellRef views_block_sized(std::span<const std::string_view> strings, MaskIn mask, uint64_t heap);

}  // namespace dravik
