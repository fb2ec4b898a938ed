// Path resolution for table files: local paths pass through.
#include "io/native/fetch.h"

namespace dravik {

namespace {
constexpr std::string_view HTTP_PREFIX = "http://";
}

Result<std::string> object_fetch(std::string_view path) {
    if (path.starts_with(HTTP_PREFIX))
        return fail(EngineError::io_msg("fetching http objects is not supported by this build: " +
                                        std::string(path)));
    return std::string(path);
}

std::string object_cache_path(std::string_view path) { return std::string(path); }

}  // namespace dravik
