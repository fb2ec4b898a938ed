// Whole writes, syncs and positioned reads.
#include "io/native/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "exec/parallel.h"
#include "pool/reaper.h"

namespace dravik {

// Carries out file operations to completion: writes and positioned reads loop until the range is
// done or fails, opens accept only regular files, and syncs retry when interrupted. The syncs and
// write-back hints share a per-thread depth counter that ScratchWriteScope raises and lowers, and
// do nothing while it is above zero. full_sync_fds tests the counter before handing descriptors to
// workers, because a worker thread has a counter of its own. Deferred closing moves the
// descriptors into an object whose destructor closes them.
Result<void> write_all_fd(int fd, std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    uint64_t left = bytes.size();
    while (left > 0) {
        size_t chunk = left > 0x7ffff000u ? 0x7ffff000u : size_t(left);
        ssize_t w = ::write(fd, p, chunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(EngineError::io_os(errno));
        }
        if (w == 0) return fail(EngineError::io_msg("failed to write whole buffer"));
        p += w;
        left -= uint64_t(w);
    }
    return {};
}

Result<int> open_regular_file(const std::string& path, int flags, struct stat* out) {
    // c_str() would end at an embedded NUL, so open would act on a shorter path than the one
    // given.
    if (path.find('\0') != std::string::npos)
        return fail(EngineError::io_msg("file name contained an unexpected NUL byte"));
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0) return fail(EngineError::io_os(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(fd);
        return fail(EngineError::io_os(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(EngineError::format(path + " is not a regular file"));
    }
    if (out) *out = st;
    return fd;
}

namespace {

// Descriptors closed when it goes.
struct ClosedLater {
    std::vector<int> fds;
    ClosedLater(std::vector<int> f) : fds(std::move(f)) {}
    // The source is left empty, so each descriptor is closed once. A second close could hit an
    // unrelated file that has since been given the same number.
    ClosedLater(ClosedLater&& o) noexcept : fds(std::exchange(o.fds, {})) {}
    ClosedLater& operator=(ClosedLater&&) = delete;
    ~ClosedLater() {
        for (int fd : fds) ::close(fd);
    }
};

}  // namespace

void close_fds_later(std::vector<int> fds) noexcept {
    if (fds.empty()) return;
    ClosedLater item(std::move(fds));
    // Left here (and closed as it goes) when the record cannot be allocated.
    release_later(std::move(item));
}

namespace {
// A depth and not a flag, so scopes can nest: when the inner of two ends, the depth falls from 2
// to 1 and syncs stay off. A scope must end on the thread that began it.
thread_local uint32_t scratch_depth = 0;
}  // namespace

bool scratch_writes_active() { return scratch_depth > 0; }
ScratchWriteScope::ScratchWriteScope() { ++scratch_depth; }
ScratchWriteScope::~ScratchWriteScope() { --scratch_depth; }

Result<void> full_sync_fd(int fd) {
    if (scratch_depth > 0) return {};
    for (;;) {
#ifdef F_FULLFSYNC
        // On Apple systems fsync alone may leave data in the drive's cache; this call asks the
        // drive to flush it too.
        int r = ::fcntl(fd, F_FULLFSYNC);
#else
        int r = ::fsync(fd);
#endif
        if (r == 0) return {};
        if (errno == EINTR) continue;
        return fail(EngineError::io_os(errno));
    }
}

// sync_file_range takes length 0 as "to the end of the file", so 0, 0 covers the whole file.
void start_writeback(int fd) { start_writeback(fd, 0, 0); }

void start_writeback(int fd, uint64_t offset, uint64_t length) {
    // Values above INT64_MAX would turn negative as off_t. Returning quietly is enough, as this is
    // only a hint.
    if (scratch_depth > 0 || offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX)) return;
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    (void)::sync_file_range(fd, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

Result<void> full_sync_fds(std::span<const int> fds, uint64_t threads) {
    if (scratch_depth > 0 || fds.empty()) return {};
    std::vector<int> items(fds.begin(), fds.end());
    auto synced = scoped_map(std::move(items), std::min<uint64_t>(threads, fds.size()),
                             [](int fd) -> Result<int> {
                                 DV_TRY_VOID(full_sync_fd(fd));
                                 return fd;
                             });
    if (!synced) return fail(std::move(synced).error());
    return {};
}

// On false, out may already be partly filled: 100 bytes asked at offset 50 of a 120-byte file
// store 70, then the next read returns 0.
bool pread_exact(int fd, uint64_t offset, uint8_t* out, uint64_t len) {
    while (len > 0) {
        size_t chunk = len > 0x7fffffffu ? 0x7fffffffu : size_t(len);
        // Tested on each pass, because offset grows with every partial read.
        if (offset > uint64_t(INT64_MAX)) return false;
        ssize_t r = ::pread(fd, out, chunk, off_t(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        out += r;
        offset += uint64_t(r);
        len -= uint64_t(r);
    }
    return true;
}

}  // namespace dravik
