// Frame encoding and the two frame readers of the worker protocol.
#include "net/protocol.h"

#include <algorithm>
#include <cstring>

// Bodies share the plan wire form's varints and length-prefixed strings.
#include "dist/wire.h"
#include "io/native/manifest.h"

namespace dravik {

namespace {

// Validates before building the string, so text from either reader is whole UTF-8 or an error,
// never partly converted.
Result<std::string> utf8_text(std::vector<uint8_t> bytes) {
    if (!is_valid_utf8(bytes)) return fail(EngineError::io_msg("bad utf-8"));
    return std::string(bytes.begin(), bytes.end());
}

EngineError truncated_body() { return EngineError::io_msg("truncated body"); }
EngineError truncated_frame() { return EngineError::io_msg("truncated frame"); }

}  // namespace

std::vector<uint8_t> frame_bytes(std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    out.reserve(4 + body.size());
    // The length counts the body alone, not its own four bytes, and a body must stay below 4 GiB
    // to fit the 32-bit prefix.
    const uint32_t n = uint32_t(body.size());
    // Low byte first: a body of 258 bytes (0x102) is announced as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> hello_frame() {
    std::vector<uint8_t> body(std::begin(WORKER_MAGIC), std::end(WORKER_MAGIC));
    body.push_back(PROTOCOL_VERSION);
    // The body is 4 magic bytes, 1 protocol byte, a 1-byte count and the 5 characters of the
    // version, 11 in all; the length prefix makes it 15.
    write_bytes(body, ENGINE_VERSION);
    return frame_bytes(body);
}

std::vector<uint8_t> cancel_frame() {
    const uint8_t body[] = {uint8_t(FrameTag::Cancel)};
    return frame_bytes(body);
}

Result<uint8_t> BodyReader::byte() {
    if (pos_ >= body_.size()) return fail(truncated_body());
    return body_[pos_++];
}

Result<std::string> BodyReader::string() {
    uint64_t n = DV_TRY(varint());
    // Comparing with left() instead of adding n to pos_ keeps a huge count from wrapping round,
    // and refuses it before anything is allocated.
    if (n > left()) return fail(truncated_body());
    std::vector<uint8_t> bytes(body_.begin() + pos_, body_.begin() + pos_ + n);
    pos_ += n;
    return utf8_text(std::move(bytes));
}

Result<uint8_t> FrameReader::byte() {
    if (pos_ == filled_) {
        if (remaining_ == 0) return fail(truncated_frame());
        // Never asks for bytes past the frame's end, so the next frame stays on the socket: with
        // 70000 bytes remaining, the refills are 65536 and then 4464.
        const size_t chunk = size_t(std::min(remaining_, FRAME_BUFFER_BYTES));
        if (buf_.size() < chunk) buf_.resize(chunk);
        DV_TRY_VOID(recv_exact(s_, buf_.data(), chunk, watch_));
        // remaining_ counts only what is still on the socket; a refill moves the chunk from there
        // into the buffered part, leaving left() unchanged until a byte is taken.
        remaining_ -= chunk;
        pos_ = 0;
        filled_ = chunk;
    }
    return buf_[pos_++];
}

Result<void> FrameReader::read_into(uint8_t* dst, uint64_t k) {
    if (k > left()) return fail(truncated_frame());
    const size_t buffered = std::min<uint64_t>(filled_ - pos_, k);
    // Before the first refill buf_ is empty and its data() may be null, which memcpy must not get
    // even for zero bytes.
    if (buffered) std::memcpy(dst, buf_.data() + pos_, buffered);
    pos_ += buffered;
    const uint64_t rest = k - buffered;
    if (rest) {
        // With 10 bytes buffered and k = 100, the other 90 skip the buffer, and only those 90 come
        // off remaining_, since the refill already subtracted the 10.
        DV_TRY_VOID(recv_exact(s_, dst + buffered, size_t(rest), watch_));
        remaining_ -= rest;
    }
    return {};
}

Result<std::string> FrameReader::string() {
    uint64_t n = DV_TRY(varint());
    if (n > left()) return fail(truncated_frame());
    // The announced length is not trusted: the string grows with what arrives.
    std::vector<uint8_t> bytes;
    while (bytes.size() < n) {
        const size_t at = bytes.size();
        // Steps start at 65536 and then double the size held: n = 200000 is read as 65536, 65536
        // and 68928.
        const size_t step = size_t(std::min<uint64_t>(n - at, std::max<uint64_t>(at, FRAME_BUFFER_BYTES)));
        bytes.resize(at + step);
        DV_TRY_VOID(read_into(bytes.data() + at, step));
    }
    return utf8_text(std::move(bytes));
}

Result<uint32_t> read_frame_length(Socket& s, const WaitWatch& watch) {
    uint8_t len[4];
    // At the minimum pace four bytes add 4 * 1000 / 1048576 = 0 ms, so the deadline is just the
    // idle time-out.
    DV_TRY_VOID(recv_exact(s, len, 4, transfer_watch(watch, 4)));
    // Each byte is widened before its shift, so a high bit in the last one cannot land in the sign
    // bit of an int.
    return uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
}

Result<std::vector<uint8_t>> read_frame(Socket& s, const WaitWatch& watch) {
    const uint32_t n = DV_TRY(read_frame_length(s, watch));
    // The body is left unread here, so after this error the stream no longer stands at a frame
    // boundary.
    if (n > SMALL_FRAME_CAP) return fail(EngineError::io_msg("frame too large"));
    // The body must arrive at the least pace however its bytes are spaced.
    const WaitWatch paced = transfer_watch(watch, n);
    std::vector<uint8_t> body;
    // The buffer grows by what arrives, never by what was announced.
    while (body.size() < n) {
        const size_t at = body.size();
        const size_t want = std::min<size_t>(n - at, std::max<size_t>(at, FRAME_BUFFER_BYTES));
        body.resize(at + want);
        size_t got = 0;
        while (got < want) {
            size_t r = DV_TRY(recv_some(s, body.data() + at + got, want - got, paced));
            // At least one byte was asked for, so zero means that the peer closed inside the body.
            if (r == 0) return fail(EngineError::io_msg("failed to fill whole buffer"));
            got += r;
        }
    }
    return body;
}

Result<void> check_hello(std::span<const uint8_t> body) {
    // The comparison below reads four bytes, so a shorter reply must fail first.
    if (body.size() < 4) return fail(truncated_body());
    if (!std::equal(body.begin(), body.begin() + 4, std::begin(WORKER_MAGIC)))
        return fail(EngineError::io_msg("protocol mismatch"));
    BodyReader r(body, 4);
    uint8_t protocol = DV_TRY(r.byte());
    // Checked before the version is decoded, because another protocol may lay out the rest
    // differently.
    if (protocol != PROTOCOL_VERSION) return fail(EngineError::io_msg("protocol mismatch"));
    std::string version = DV_TRY(r.string());
    if (version != ENGINE_VERSION) return fail(EngineError::io_msg("engine version mismatch"));
    return {};
}

}  // namespace dravik
