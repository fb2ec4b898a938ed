// The worker protocol's bytes: length-prefixed frames, the tags, the hellos
// ("DVKW", protocol 2, engine version "0.1.0"), LEB128 varints and strings,
// and the readers over a frame held whole (`BodyReader`) or still arriving
// from the socket (`FrameReader`). Nothing a worker announces is trusted:
// small frames are capped and grow only with the bytes that actually arrive.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/error.h"
#include "blocks/leb128.h"
#include "net/socket.h"

namespace dravik {

inline constexpr uint8_t WORKER_MAGIC[4] = {'D', 'V', 'K', 'W'};
inline constexpr uint8_t PROTOCOL_VERSION = 2;
inline constexpr std::string_view ENGINE_VERSION = "0.1.0";
// Largest frame the client reads whole (hello reply, progress, header, error, done).
inline constexpr uint64_t SMALL_FRAME_CAP = uint64_t(1) << 26;
// Most bytes a Column frame's buffer holds at once.
inline constexpr uint64_t FRAME_BUFFER_BYTES = 65536;

enum class FrameTag : uint8_t {
    Request = 0,
    Header = 1,
    Column = 2,
    Done = 3,
    Progress = 4,
    Cancel = 5,
    Error = 255,
};

// The 4-byte little-endian length followed by the body.
std::vector<uint8_t> frame_bytes(std::span<const uint8_t> body);
// The client's hello frame: always the same 15 bytes.
std::vector<uint8_t> hello_frame();
// The Cancel frame: 01 00 00 00 05.
std::vector<uint8_t> cancel_frame();

// Decodes LEB128 from any byte source with `Result<uint8_t> byte()`: ten bytes
// at most, the tenth giving bit 63; a tenth byte with the high bit set is
// "varint overflow" after one more byte is taken.
template <class Src>
Result<uint64_t> read_varint_from(Src& src) {
    const std::optional<uint64_t> v = DV_TRY(read_leb128([&] { return src.byte(); }));
    if (!v) {
        DV_TRY(src.byte());
        return fail(EngineError::io_msg("varint overflow"));
    }
    return *v;
}

// A cursor over a frame body held in memory; reading past its end is
// "truncated body".
class BodyReader {
public:
    explicit BodyReader(std::span<const uint8_t> body, size_t pos = 0) : body_(body), pos_(pos) {}
    Result<uint8_t> byte();
    Result<uint64_t> varint() { return read_varint_from(*this); }
    // A varint byte count, then that many bytes of valid UTF-8 ("bad utf-8").
    Result<std::string> string();
    size_t left() const { return body_.size() - pos_; }

private:
    std::span<const uint8_t> body_;
    size_t pos_;
};

// A bounded buffered reader over one Column frame still arriving on the
// socket: reads never pass the frame's end ("truncated frame"), and strings
// and images longer than the buffered bytes go straight into their memory.
// Every read waits under the watch given, which carries the frame's deadline.
class FrameReader {
public:
    FrameReader(Socket& s, uint64_t length, const WaitWatch& watch) : s_(s), remaining_(length), watch_(watch) {}
    Result<uint8_t> byte();
    Result<uint64_t> varint() { return read_varint_from(*this); }
    Result<std::string> string();
    // Exactly k bytes into dst.
    Result<void> read_into(uint8_t* dst, uint64_t k);
    // Frame bytes not taken yet: buffered plus still on the socket.
    uint64_t left() const { return (filled_ - pos_) + remaining_; }

private:
    Socket& s_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    size_t filled_ = 0;
    uint64_t remaining_;
    WaitWatch watch_;
};

// Reads one whole frame: the 4-byte length, then the body. Bodies past
// SMALL_FRAME_CAP are "frame too large"; the buffer grows with what arrives.
// The body must arrive within its transfer deadline (`transfer_watch`).
Result<std::vector<uint8_t>> read_frame(Socket& s, const WaitWatch& watch = {});
// Reads a frame's 4-byte length, all four bytes within one idle time-out.
Result<uint32_t> read_frame_length(Socket& s, const WaitWatch& watch = {});
// The checks of the worker's hello reply, in order: "truncated body",
// "protocol mismatch", "engine version mismatch", "bad utf-8".
Result<void> check_hello(std::span<const uint8_t> body);

}  // namespace dravik
