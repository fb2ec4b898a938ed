// CSV byte inputs: files read with positioned reads and checked for changes,
// memory ranges, the pool-backed buffer, the line-feed search and the line
// stream over a byte range of an input.
#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "blockpool/blockpool.h"
#include "io/csv/csv.h"

namespace dravik {

// ---- files --------------------------------------------------------------------

Result<CsvFile> CsvFile::open(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return fail(EngineError::io_msg("file name contained an unexpected NUL byte"));
    CsvFile f;
    f.path_ = std::string(path);
    f.fd_ = ::open(f.path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd_ < 0) return fail(EngineError::io_os(errno));
    struct stat st;
    if (::fstat(f.fd_, &st) != 0) return fail(EngineError::io_os(errno));
    f.size_ = uint64_t(st.st_size);
    f.mtime_s_ = st.st_mtim.tv_sec, f.mtime_ns_ = st.st_mtim.tv_nsec;
    f.ctime_s_ = st.st_ctim.tv_sec, f.ctime_ns_ = st.st_ctim.tv_nsec;
    f.ino_ = uint64_t(st.st_ino), f.dev_ = uint64_t(st.st_dev);
    return f;
}

CsvFile::CsvFile(CsvFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      mtime_s_(o.mtime_s_),
      mtime_ns_(o.mtime_ns_),
      ctime_s_(o.ctime_s_),
      ctime_ns_(o.ctime_ns_),
      ino_(o.ino_),
      dev_(o.dev_) {}

CsvFile::~CsvFile() {
    if (fd_ >= 0) ::close(fd_);
}

EngineError CsvFile::changed() const { return EngineError::io_msg(path_ + " changed while it was read"); }

Result<void> CsvFile::read_at(uint64_t offset, uint64_t len, uint8_t* dst) const {
    if (offset > size_ || len > size_ - offset) return fail(changed());
    while (len > 0) {
        ssize_t got = ::pread(fd_, dst, len, off_t(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(EngineError::io_os(errno));
        }
        if (got == 0) return fail(changed());
        dst += got, offset += uint64_t(got), len -= uint64_t(got);
    }
    return {};
}

Result<void> CsvFile::check_unchanged() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return fail(EngineError::io_os(errno));
    if (uint64_t(st.st_size) != size_ || st.st_mtim.tv_sec != mtime_s_ || st.st_mtim.tv_nsec != mtime_ns_ ||
        st.st_ctim.tv_sec != ctime_s_ || st.st_ctim.tv_nsec != ctime_ns_ || uint64_t(st.st_ino) != ino_ ||
        uint64_t(st.st_dev) != dev_)
        return fail(changed());
    return {};
}

EngineError csv_read_failure(const CsvInput& in, EngineError e) {
    if (e.variant() == EngineError::Variant::Io) return e;
    auto same = in.check_unchanged();
    return same ? std::move(e) : std::move(same).error();
}

Result<void> CsvMemory::read_at(uint64_t offset, uint64_t len, uint8_t* dst) const {
    if (offset > bytes_.size() || len > bytes_.size() - offset)
        return fail(changed());
    if (len) std::memcpy(dst, bytes_.data() + offset, len);
    return {};
}

// ---- buffers ------------------------------------------------------------------

CsvBuffer::CsvBuffer(CsvBuffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), cap_(std::exchange(o.cap_, 0)) {}

CsvBuffer& CsvBuffer::operator=(CsvBuffer&& o) noexcept {
    if (this != &o) {
        if (p_) blockpool_dealloc(p_, 64, cap_);
        p_ = std::exchange(o.p_, nullptr);
        cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
}

CsvBuffer::~CsvBuffer() {
    if (p_) blockpool_dealloc(p_, 64, cap_);
}

void CsvBuffer::reserve(uint64_t n, uint64_t keep) {
    if (n <= cap_) return;
    uint64_t cap = cap_ ? cap_ : 4096;
    while (cap < n) cap *= 2;
    auto* p = static_cast<uint8_t*>(blockpool_alloc(64, cap));
    if (!p) stop("memory allocation failed");
    if (keep) std::memcpy(p, p_, keep);
    if (p_) blockpool_dealloc(p_, 64, cap_);
    p_ = p, cap_ = cap;
}

// ---- the line-feed search -------------------------------------------------------

uint64_t find_line_feed(const uint8_t* data, uint64_t from, uint64_t to) {
    const __m128i lf = _mm_set1_epi8('\n');
    uint64_t i = from;
    while (to - i >= 64) {
        const __m128i* p = reinterpret_cast<const __m128i*>(data + i);
        uint32_t m0 = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p), lf)));
        uint32_t m1 = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 1), lf)));
        uint32_t m2 = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 2), lf)));
        uint32_t m3 = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 3), lf)));
        uint64_t m = uint64_t(m0) | uint64_t(m1) << 16 | uint64_t(m2) << 32 | uint64_t(m3) << 48;
        if (m) return i + uint64_t(__builtin_ctzll(m));
        i += 64;
    }
    while (to - i > 15) {
        uint32_t m = uint32_t(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), lf)));
        if (m) return i + uint64_t(__builtin_ctz(m));
        i += 16;
    }
    while (to - i >= 4) {
        if (data[i] == '\n') return i;
        if (data[i + 1] == '\n') return i + 1;
        if (data[i + 2] == '\n') return i + 2;
        if (data[i + 3] == '\n') return i + 3;
        i += 4;
    }
    for (; i < to; ++i)
        if (data[i] == '\n') return i;
    return to;
}

// ---- the line stream ------------------------------------------------------------

CsvLineStream::CsvLineStream(const CsvInput& in, uint64_t start, uint64_t end, uint64_t read_bytes)
    : in_(in), next_read_(start), end_(end), read_bytes_(read_bytes ? read_bytes : 1), base_(start) {}

// Moves the unread bytes to the front and reads more behind them; false when
// the range has no more bytes.
Result<bool> CsvLineStream::refill() {
    if (next_read_ >= end_) return false;
    uint64_t carry = filled_ - cur_;
    if (cur_ && carry) std::memmove(buf_.data(), buf_.data() + cur_, carry);
    base_ += cur_;
    cur_ = 0;
    filled_ = carry;
    uint64_t want = std::min(end_ - next_read_, std::max(read_bytes_, carry));
    buf_.reserve(carry + want, carry);
    DV_TRY_VOID(in_.read_at(next_read_, want, buf_.data() + carry));
    next_read_ += want;
    filled_ += want;
    return true;
}

Result<std::optional<Bytes>> CsvLineStream::next(bool& last) {
    if (done_) return std::optional<Bytes>();
    uint64_t scanned = cur_;
    for (;;) {
        uint64_t p = find_line_feed(buf_.data(), scanned, filled_);
        const bool all_read = next_read_ >= end_;
        if (p < filled_ || all_read) {
            if (p >= filled_ && cur_ >= filled_) {
                done_ = true;
                return std::optional<Bytes>();
            }
            uint64_t start = cur_, e = p;
            if (e > start && buf_.data()[e - 1] == '\r') --e;
            last = all_read && p + 1 >= filled_;
            cur_ = p < filled_ ? p + 1 : filled_;
            if (last) done_ = true;
            return std::optional<Bytes>(Bytes(buf_.data() + start, e - start));
        }
        uint64_t seen = filled_ - cur_;
        if (!DV_TRY(refill())) stop_unreachable("a range with unread bytes refills");
        scanned = seen;
    }
}

}  // namespace dravik
