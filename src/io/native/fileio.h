// Whole-buffer writes, full syncs and positioned reads for the storage files:
// short writes continue, interrupted calls are retried, a write that stores
// nothing is the Io error "failed to write whole buffer".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "blocks/error.h"

struct stat;

namespace dravik {

Result<void> write_all_fd(int fd, std::span<const uint8_t> bytes);

// Opens a file for reading without ever blocking in open (a FIFO with no
// writer would block for ever) and refuses what is not a regular file with
// the Format error "{path} is not a regular file". flags are or-ed into
// O_RDONLY | O_NONBLOCK | O_CLOEXEC; the descriptor belongs to the caller,
// who may fstat it into *st.
Result<int> open_regular_file(const std::string& path, int flags = 0, struct stat* st = nullptr);
// Syncs the descriptor to stable storage (a full sync where the platform has
// one); skipped while a ScratchWriteScope lives on the calling thread.
Result<void> full_sync_fd(int fd);

// Starts writing the descriptor's dirty pages back without waiting for them
// (where the platform can). Files written one after another, each started so,
// and then synced together cost the device about one flush for the group
// instead of one per file. Skipped while a ScratchWriteScope lives on the
// calling thread; a failure is left to the sync that follows.
void start_writeback(int fd);
// The same for the bytes [offset, offset + length) alone.
void start_writeback(int fd, uint64_t offset, uint64_t length);
// Full syncs of the descriptors on up to `threads` scoped threads (the first
// failure in descriptor order); skipped while a ScratchWriteScope lives on
// the calling thread.
Result<void> full_sync_fds(std::span<const int> fds, uint64_t threads);

// Closes the descriptors on the background release thread (pool/reaper.h).
// A file whose names are all gone is freed by its last close, which for a
// large file, or one whose pages are still being written back, takes a
// while: there it holds up no caller, and no name of the file is left.
// Process exit drains the thread; without it they are closed here.
void close_fds_later(std::vector<int> fds) noexcept;

// Scratch tables (spill runs) need no durability: they are read back whole
// by the same operation and removed after it, whatever its outcome. While one
// of these lives, the native writers on this thread skip their syncs and the
// side extents only planning reads (uniqueness flags, block indexes).
// Whether a ScratchWriteScope lives on the calling thread.
bool scratch_writes_active();
class ScratchWriteScope {
public:
    ScratchWriteScope();
    ~ScratchWriteScope();
    ScratchWriteScope(const ScratchWriteScope&) = delete;
    ScratchWriteScope& operator=(const ScratchWriteScope&) = delete;
};
// Fills out with len bytes read at offset (at most 2^31 - 1 per call); false on
// any failure or a read that ends early.
bool pread_exact(int fd, uint64_t offset, uint8_t* out, uint64_t len);

// Text of a message argument: texts as they are, integers in decimal.
template <class T>
std::string to_text(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string(std::string_view(v));
    else if constexpr (std::is_signed_v<T>) return std::to_string((long long)v);
    else return std::to_string((unsigned long long)v);
}

// Little-endian appends to a growable byte buffer.
inline void put_u8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
inline void put_u16(std::vector<uint8_t>& b, uint16_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put_u64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put_bytes(std::vector<uint8_t>& b, const void* p, uint64_t n) {
    auto* s = static_cast<const uint8_t*>(p);
    b.insert(b.end(), s, s + n);
}
// Zero bytes up to the next multiple of 8 of the buffer's length.
inline void pad_to_8(std::vector<uint8_t>& b) {
    while (b.size() % 8) b.push_back(0);
}

}  // namespace dravik
