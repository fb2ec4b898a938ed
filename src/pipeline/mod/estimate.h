// Input size estimates: cheap guesses about a lowered plan's inputs made from
// file-system metadata, native manifests and sketches only - the largest
// on-disk input, whether text columns have many distinct values, and how many
// rows a side will have. None of them fails: every error becomes "no size",
// "wide" or "no estimate".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/physical.h"
#include "plan/schema.h"

namespace dravik {

// A text column whose sketch estimate exceeds this counts as wide.
inline constexpr uint64_t WIDE_TEXT_MIN_DISTINCT = 500000;

// The largest on-disk size among the plan's inputs, 0 when none is measurable.
uint64_t largest_input_size(const PhysPlan& plan);
// The sum of the sizes of the directory's own entries (not followed into
// subdirectories); none when it cannot be listed.
std::optional<uint64_t> directory_size(const std::string& path);
bool has_wide_text_inputs(const PhysPlan& plan);
// The projection names whose kind in the schema is Str.
std::vector<std::string> text_column_names(const std::vector<std::string>& names, const Schema& schema);
std::optional<uint64_t> estimate_rows(const PhysPlan& plan);

}  // namespace dravik
