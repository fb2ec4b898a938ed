// String kernels: character length, plain-text containment and pattern
// extraction, lane by lane over every string encoding. All three share one
// procedure (`str_lane_map`): the constant fast path, the string leaf walk for
// most blocks, and the Sym8For walks of kernels/strings_walk.h.
#pragma once

#include <string_view>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "regex/regex.h"

namespace dravik {

// Characters of each string (bytes outside 0x80..0xBF): an Int column.
KernelResult<CellRef> str_len_kernel(const CellRef& column);
// Whether each string holds the needle's bytes as one run: a Bool column.
KernelResult<CellRef> str_contains_kernel(const CellRef& column, std::string_view needle);
// The text the pattern extracts from each string, null where it extracts nothing.
KernelResult<CellRef> str_extract_kernel(const CellRef& column, const CompiledPattern& pattern);

}  // namespace dravik
