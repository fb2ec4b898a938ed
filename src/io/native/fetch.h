// Resolution of table file paths before they are opened. Local paths pass
// through unchanged; "http://" objects are served from the local object cache,
// downloaded on a miss (the fetcher lives in net/http.cpp).
#pragma once

#include <string>
#include <string_view>

#include "blocks/error.h"

namespace dravik {

// The local path to open for a table file path: a local path comes back as is.
Result<std::string> object_fetch(std::string_view path);
// The local path of a table file without fetching anything: empty when an
// "http://" object is not cached.
std::string object_cache_path(std::string_view path);

}  // namespace dravik
