// File mappings and the column-file mapping cache. The cache holds one
// registry reference per entry; cells made over a mapping hold their own, so
// dropping an entry unmaps only once no cell borrows from it. Lock order:
// this cache, then the external-mapping registry.
#include "io/native/mapfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>

#include "alloc/mapping.h"
#include "io/native/fetch.h"
#include "io/native/fileio.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// What makes a file the same file: a rewrite in place changes the change time
// even when size and modification time are kept.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    int64_t ctime_sec = 0;
    int64_t ctime_nsec = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{uint64_t(st.st_dev),        uint64_t(st.st_ino),         uint64_t(st.st_size),
                        int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec), int64_t(st.st_ctim.tv_sec),
                        int64_t(st.st_ctim.tv_nsec)};
}

struct CacheEntry {
    std::string path;
    FileIdentity id;
    Mapping mapping;
};

// Most recently used at the front.
struct FileMappingCache {
    PoisonMutex mu;
    std::list<CacheEntry> lru;
    // The iterators stay valid while other entries are inserted, erased or spliced, so a move to
    // the front leaves the index untouched. Each listed entry has one index slot, and both are
    // added and removed together under mu.
    std::unordered_map<std::string, std::list<CacheEntry>::iterator> index;
    uint64_t total = 0;
};

FileMappingCache& cache() {
    static FileMappingCache* c = new FileMappingCache();  // lives for the process
    return *c;
}

// Caller holds the cache's mu. The length and start are read, and the index slot erased by the
// entry's own path, before the list node goes, because that node owns all three. The release comes
// last and gives back only the cache's reference.
void drop_entry(FileMappingCache& c, std::list<CacheEntry>::iterator it) {
    c.total -= it->mapping.length;
    const void* start = it->mapping.start;
    c.index.erase(it->path);
    c.lru.erase(it);
    mapping_release(start);
}

// The system calls take C strings, so a path with an embedded NUL would be cut short there and
// name another file. It is refused instead, and the position is appended to the text only when
// asked for.
Result<std::string> zero_terminated(std::string_view path, std::string_view nul_text, bool with_position) {
    auto pos = path.find('\0');
    if (pos != std::string_view::npos) {
        std::string text(nul_text);
        if (with_position) text += std::to_string(pos);
        return fail(EngineError::io_msg(std::move(text)));
    }
    return std::string(path);
}

}  // namespace

Result<Mapping> map_file(std::string_view path) {
    std::string resolved = DV_TRY(object_fetch(path));
    std::string cpath = DV_TRY(zero_terminated(resolved, "nul byte found in provided data at position: ", true));
    struct stat st;
    int fd = DV_TRY(open_regular_file(cpath, 0, &st));
    if (st.st_size == 0) {
        ::close(fd);
        return fail(EngineError::format("empty file"));
    }
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved before the close, which may overwrite errno. The mapping itself outlives the
    // descriptor.
    int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) return fail(EngineError::io_os(e));
    return Mapping{static_cast<const uint8_t*>(p), uint64_t(st.st_size)};
}

Result<Mapping> alloc_image_mapping(uint64_t n) {
    // mmap refuses a zero length, so the empty case gets its own Format error before the call.
    if (n == 0) return fail(EngineError::format("empty column image"));
    void* p = ::mmap(nullptr, size_t(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return fail(EngineError::io_os(errno));
    return Mapping{static_cast<const uint8_t*>(p), n};
}

Result<Mapping> registered_image_copy(std::span<const uint8_t> bytes) {
    Mapping m = DV_TRY(alloc_image_mapping(bytes.size()));
    std::memcpy(const_cast<uint8_t*>(m.start), bytes.data(), bytes.size());
    mapping_register(m.start, m.length);
    return m;
}

void unmap_mapping(Mapping m) {
    if (m.start) ::munmap(const_cast<uint8_t*>(m.start), size_t(m.length));
}

Result<Mapping> map_column_file(std::string_view path) {
    FileIdentity id;
    {
        std::string resolved = DV_TRY(object_fetch(path));
        std::string cpath = DV_TRY(zero_terminated(resolved, "file name contained an unexpected NUL byte", false));
        struct stat st;
        if (::stat(cpath.c_str(), &st) != 0) return fail(EngineError::io_os(errno));
        if (!S_ISREG(st.st_mode)) return fail(EngineError::format(cpath + " is not a regular file"));
        // Taken before the file is mapped. If the file is replaced in between, the entry carries
        // the older identity, so the next call sees a mismatch and maps again.
        id = identity_of(st);
    }
    FileMappingCache& c = cache();
    auto g = c.mu.lock();
    std::string key(path);
    if (auto hit = c.index.find(key); hit != c.index.end()) {
        auto it = hit->second;
        if (it->id == id) {
            // The caller gets a reference of its own, taken under the lock so that the entry
            // cannot be evicted between the lookup and the retain.
            mapping_retain(it->mapping.start);
            c.lru.splice(c.lru.begin(), c.lru, it);
            return it->mapping;
        }
        drop_entry(c, it);
    }
    Mapping m = DV_TRY(map_file(path));
    mapping_register(m.start, m.length);
    // A file larger than the whole cap is handed out uncached, with its single reference going to
    // the caller. This also lets the loop below finish: once the list is empty, any remaining
    // length fits.
    if (m.length > FILE_MAPPING_CACHE_BYTES) return m;
    // Room is made before the insert: at 256 entries one is dropped, so the push brings the count
    // back to 256 and not to 257.
    while (!c.lru.empty() &&
           (c.lru.size() >= FILE_MAPPING_CACHE_ENTRIES || c.total + m.length > FILE_MAPPING_CACHE_BYTES))
        drop_entry(c, std::prev(c.lru.end()));
    c.lru.push_front(CacheEntry{key, id, m});
    c.index.emplace(std::move(key), c.lru.begin());
    c.total += m.length;
    // Registration gave one reference, which goes to the caller. This second one belongs to the
    // cache entry and is given back by drop_entry.
    mapping_retain(m.start);
    return m;
}

FileMappingCacheStats file_mapping_cache_stats() {
    FileMappingCache& c = cache();
    auto g = c.mu.lock();
    return FileMappingCacheStats{uint64_t(c.lru.size()), c.total};
}

void file_mapping_cache_clear() {
    FileMappingCache& c = cache();
    auto g = c.mu.lock();
    while (!c.lru.empty()) drop_entry(c, c.lru.begin());
}

void file_mapping_cache_forget_dir(std::string_view dir) {
    // The slash keeps a directory "t1" from also matching files under "t10".
    std::string prefix = std::string(dir) + "/";
    FileMappingCache& c = cache();
    auto g = c.mu.lock();
    for (auto it = c.lru.begin(); it != c.lru.end();) {
        // Taken first, because dropping the entry invalidates its iterator.
        auto next = std::next(it);
        if (it->path.starts_with(prefix)) drop_entry(c, it);
        it = next;
    }
}

}  // namespace dravik
