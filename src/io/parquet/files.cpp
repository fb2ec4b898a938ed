// Listing walks a work stack of directories; each entry carries the (device,
// inode) pairs of the directories above it, so a link back to one of them is
// not descended into again.
#include "io/parquet/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "blocks/utf8.h"
#include "io/parquet/footer.h"
#include "net/http.h"

namespace dravik {

namespace {

using DirId = std::pair<dev_t, ino_t>;

// Each entry has its own chain and there is no shared visited set, so only cycles are cut: a
// directory reached through two separate links is walked twice.
struct PendingDir {
    std::string path;
    std::vector<DirId> chain;  // this directory and the ones above it
};

// The path as text, each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
    if (utf8_valid(s)) return std::string(s);
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint64_t n = s.size();
    uint64_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        // The lead byte's top bits give the sequence length: 0xE2 shifted right by 4 is 14, so
        // three bytes. A continuation byte matches no pattern and gets 0.
        const uint64_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // The length is compared with what is left before utf8_valid reads that many bytes.
        if (len != 0 && len <= n - i && utf8_valid(p + i, len)) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Advancing a single byte keeps a good character after a bad one: 0xC3 followed by 'a'
            // becomes U+FFFD and 'a'. A cut-off E2 82 at the end becomes two replacements.
            ++i;
        }
    }
    return out;
}

bool ends_with_parquet(std::string_view s) {
    constexpr std::string_view suffix = ".parquet";
    // The size test comes first so that the subtraction cannot wrap. The match is case-sensitive.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The system calls stop at the first NUL, so such a path would silently name a different file.
Result<void> no_nul(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return fail(EngineError::io_msg("file name contained an unexpected NUL byte"));
    return {};
}

}  // namespace

Result<std::vector<std::string>> list_parquet_paths(std::string_view path) {
    DV_TRY_VOID(no_nul(path));
    const std::string root(path);
    // A URL names one file; the file mapping fetches it into the object cache.
    if (root.starts_with(HTTP_PREFIX)) return std::vector<std::string>{root};
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) return fail(EngineError::io_os(errno));
    // A file named directly is accepted whatever its suffix; the suffix only filters what a
    // directory walk finds.
    if (S_ISREG(st.st_mode)) return std::vector<std::string>{root};
    std::vector<std::string> found;
    std::vector<PendingDir> work;
    // The root's own id starts the chain, so a link back to the root is recognised too.
    work.push_back({root, {DirId{st.st_dev, st.st_ino}}});
    while (!work.empty()) {
        // Moved out before the pop, because the pushes below may reallocate the stack.
        PendingDir dir = std::move(work.back());
        work.pop_back();
        DIR* d = ::opendir(dir.path.c_str());
        if (!d) return fail(EngineError::io_os(errno));
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart. It is cleared before each call since a failed stat further down may have set
            // it.
            errno = 0;
            const dirent* ent = ::readdir(d);
            if (!ent) {
                // Saved before closedir, which may overwrite it.
                const int e = errno;
                ::closedir(d);
                if (e != 0) return fail(EngineError::io_os(e));
                break;
            }
            const std::string_view name(ent->d_name);
            if (name == "." || name == "..") continue;
            std::string full = dir.path;
            if (full.empty() || full.back() != '/') full += '/';
            full += name;
            struct stat es;
            // A directory is descended into even if its name ends in the suffix. An entry whose
            // stat fails is judged by its name alone.
            if (::stat(full.c_str(), &es) == 0 && S_ISDIR(es.st_mode)) {
                const DirId id{es.st_dev, es.st_ino};
                if (std::find(dir.chain.begin(), dir.chain.end(), id) != dir.chain.end()) continue;
                std::vector<DirId> chain = dir.chain;
                chain.push_back(id);
                work.push_back({std::move(full), std::move(chain)});
            } else if (ends_with_parquet(name)) {
                found.push_back(lossy_utf8(full));
            }
        }
    }
    // Directory order is arbitrary; sorting fixes which file comes first, and the schema is taken
    // from that one.
    std::sort(found.begin(), found.end());
    if (found.empty()) return fail(EngineError::format(root + ": no columnar files found"));
    return found;
}

Schema parquet_schema(const std::vector<ColumnSchema>& columns) {
    Schema s;
    for (const ColumnSchema& c : columns) s.push(c.name, c.kind);
    return s;
}

Result<ParquetFile> open_one_parquet_file(const std::string& path) {
    auto mapped = std::make_shared<MappedFile>(MappedFile{MappingGuard(DV_TRY(map_file(path)))});
    // Parsed while `mapped` is still held here; on failure the mapping is released with it.
    FileMeta meta = DV_TRY(parse_footer(mapped->bytes()));
    return ParquetFile{std::move(mapped), std::make_shared<const FileMeta>(std::move(meta))};
}

Result<std::vector<ParquetFile>> open_parquet_files(std::string_view path) {
    const std::vector<std::string> paths = DV_TRY(list_parquet_paths(path));
    std::vector<ParquetFile> files;
    files.reserve(paths.size());
    Schema first;
    for (const std::string& p : paths) {
        ParquetFile f = DV_TRY(open_one_parquet_file(p));
        Schema s = parquet_schema(f.meta->columns);
        // A file is pushed only after its schema passed, so an empty vector marks the first one.
        if (files.empty()) first = std::move(s);
        else if (s != first) return fail(EngineError::format(p + ": schema disagrees with the first file"));
        files.push_back(std::move(f));
    }
    return files;
}

Result<Schema> open_parquet_file(std::string_view path) {
    const std::vector<std::string> paths = DV_TRY(list_parquet_paths(path));
    // front() is valid because a successful listing has at least one path.
    ParquetFile f = DV_TRY(open_one_parquet_file(paths.front()));
    return parquet_schema(f.meta->columns);
}

}  // namespace dravik
