// CSV byte inputs: files mapped (or read with positioned reads) and checked
// for changes, the bus-error guard of the mappings, memory ranges, the
// pool-backed buffer, the line-feed search and the line stream over a byte
// range of an input.
#include <emmintrin.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "blockpool/blockpool.h"
#include "io/csv/csv.h"
#include "pool/pool.h"
#include "runtime/host.h"

namespace dravik {

// ---- the bus-error guard ----------------------------------------------------------

// A file mapping faults with SIGBUS on a page past the file's end, which a
// file truncated under the read makes of pages it covered at open. The guard
// keeps the ranges of the live CSV mappings in a fixed table of slots; its
// handler answers a bus error inside one by mapping a zero page over the
// faulting page (the read goes on, over zeros) and marking the slot, and
// hands every other bus error to the disposition it found. A marked mapping
// fails its next check_unchanged, which every read of a mapping ends with, so
// the zeros never reach a result.
namespace {

constexpr int GUARD_SLOTS = 64;

struct GuardSlot {
    std::atomic<bool> taken{false};
    std::atomic<uintptr_t> base{0};  // 0 while the slot holds no mapping
    std::atomic<uint64_t> length{0};
    std::atomic<bool> damaged{false};
};

GuardSlot g_guard_slots[GUARD_SLOTS];
struct sigaction g_previous_bus;
uint64_t g_page_bytes = 4096;

void on_bus_error(int sig, siginfo_t* info, void* uctx) {
    const uintptr_t at = uintptr_t(info->si_addr);
    if (info->si_code == BUS_ADRERR)
        for (GuardSlot& s : g_guard_slots) {
            const uintptr_t base = s.base.load(std::memory_order_acquire);
            if (base == 0 || at < base || at - base >= s.length.load(std::memory_order_relaxed)) continue;
            // Zeros from the faulting page to the mapping's end in one
            // mapping: a page at a time would split the range into as many
            // mappings as the lost pages, past the process's limit.
            const uintptr_t page = at & ~uintptr_t(g_page_bytes - 1);
            const uintptr_t stop = (base + s.length.load(std::memory_order_relaxed) + g_page_bytes - 1) &
                                   ~uintptr_t(g_page_bytes - 1);
            if (::mmap(reinterpret_cast<void*>(page), stop - page, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
                break;
            s.damaged.store(true, std::memory_order_release);
            return;
        }
    // Not a guarded page: what was there before the guard.
    if ((g_previous_bus.sa_flags & SA_SIGINFO) && g_previous_bus.sa_sigaction) {
        g_previous_bus.sa_sigaction(sig, info, uctx);
        return;
    }
    if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
        g_previous_bus.sa_handler(sig);
        return;
    }
    // The default action: the faulting access runs again and ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
}

std::mutex g_guard_install;

// Puts the handler in place, again whenever another one has replaced it
// since (that one becomes the disposition handed on).
bool install_bus_guard() {
    std::lock_guard<std::mutex> lock(g_guard_install);
    struct sigaction now {};
    if (::sigaction(SIGBUS, nullptr, &now) != 0) return false;
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &on_bus_error) return true;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page_bytes = uint64_t(page);
    struct sigaction sa {};
    sa.sa_sigaction = &on_bus_error;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    struct sigaction previous {};
    if (::sigaction(SIGBUS, &sa, &previous) != 0) return false;
    g_previous_bus = previous;
    return true;
}

// A slot holding [base, base + length), or -1 when none is free.
int guard_claim(const uint8_t* base, uint64_t length) {
    if (!install_bus_guard()) return -1;
    for (int i = 0; i < GUARD_SLOTS; ++i) {
        bool expected = false;
        if (!g_guard_slots[i].taken.compare_exchange_strong(expected, true)) continue;
        g_guard_slots[i].damaged.store(false, std::memory_order_relaxed);
        g_guard_slots[i].length.store(length, std::memory_order_relaxed);
        g_guard_slots[i].base.store(uintptr_t(base), std::memory_order_release);
        return i;
    }
    return -1;
}

// The slot let go before its range is unmapped, so a later mapping at the
// same addresses is never taken for a guarded one.
void guard_release(int slot) {
    g_guard_slots[slot].base.store(0, std::memory_order_release);
    g_guard_slots[slot].taken.store(false, std::memory_order_release);
}

}  // namespace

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
    // Mapped only when a guard slot keeps it: a mapping that cannot be
    // guarded is not used, and the file is read with pread instead.
    if (f.size_ > 0 && S_ISREG(st.st_mode)) {
        void* m = ::mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE, f.fd_, 0);
        if (m != MAP_FAILED) {
            f.guard_slot_ = guard_claim(static_cast<const uint8_t*>(m), f.size_);
            if (f.guard_slot_ >= 0)
                f.map_ = static_cast<const uint8_t*>(m);
            else
                ::munmap(m, f.size_);
        }
    }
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
      dev_(o.dev_),
      map_(std::exchange(o.map_, nullptr)),
      guard_slot_(std::exchange(o.guard_slot_, -1)) {}

namespace {

// Mappings from this size on have their pages dropped on the pool before the
// unmapping: unmapping a mapping whose pages the scan touched clears them all
// on one thread (tens of milliseconds for half a gigabyte), where dropping
// them takes the mapping lock shared, so lanes do it side by side.
constexpr uint64_t DROP_ON_LANES_BYTES = uint64_t(64) << 20;
constexpr uint64_t DROP_PIECE_BYTES = uint64_t(16) << 20;

void drop_mapped_pages(const uint8_t* map, uint64_t size) noexcept {
    const uint64_t lanes = std::min(effective_workers(), size / DROP_PIECE_BYTES);
    if (size < DROP_ON_LANES_BYTES || lanes < 2) return;
    // Pieces of whole huge-page multiples, the last to the mapping's end.
    const uint64_t step = (size / lanes + (uint64_t(2) << 20) - 1) & ~((uint64_t(2) << 20) - 1);
    try {
        parallel_for(lanes, [&](uint64_t lane) {
            const uint64_t at = lane * step;
            if (at >= size) return;
            ::madvise(const_cast<uint8_t*>(map) + at, std::min(step, size - at), MADV_DONTNEED);
        });
    } catch (...) {
        // The unmapping that follows drops them all the same.
    }
}

}  // namespace

CsvFile::~CsvFile() {
    if (map_) {
        guard_release(guard_slot_);
        drop_mapped_pages(map_, size_);
        ::munmap(const_cast<uint8_t*>(map_), size_);
    }
    if (fd_ >= 0) ::close(fd_);
}

EngineError CsvFile::changed() const { return EngineError::io_msg(path_ + " changed while it was read"); }

Result<void> CsvFile::read_at(uint64_t offset, uint64_t len, uint8_t* dst) const {
    if (offset > size_ || len > size_ - offset) return fail(changed());
    if (map_) {
        if (len) std::memcpy(dst, map_ + offset, len);
        return {};
    }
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
    if (map_ && g_guard_slots[guard_slot_].damaged.load(std::memory_order_acquire)) return fail(changed());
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
