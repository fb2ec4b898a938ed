// The TCP layer of remote execution: "HOST:PORT" addresses, connecting, and
// sends and receives that never block for long. Every wait polls in short
// slices, so a watched cancel flag is seen within one slice; a peer that stops
// answering fails with a time-out, and one that drips bytes fails when the
// transfer's deadline passes, instead of hanging its caller. Writes to a
// closed peer come back as errors (no process signal).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "blocks/error.h"

namespace dravik {

// Length of one poll slice of a socket wait.
inline constexpr int WAIT_SLICE_MS = 50;
// Longest a connect, a send or a receive may wait with no byte moving.
inline constexpr uint64_t DEFAULT_NET_TIMEOUT_MS = 300000;
// Longest a connect may wait (shorter when the idle time-out is).
inline constexpr uint64_t CONNECT_TIMEOUT_MS = 30000;
// The slowest average pace a transfer of known size may keep: a transfer of n
// bytes must end within the idle time-out plus n / TRANSFER_MIN_BYTES_PER_SEC
// seconds, however steadily its bytes trickle in.
inline constexpr uint64_t TRANSFER_MIN_BYTES_PER_SEC = uint64_t(1) << 20;

// The idle time-out of socket waits now in force, in milliseconds.
uint64_t net_timeout_ms();
// Sets the idle time-out (0 restores the default); returns the previous value.
uint64_t set_net_timeout_ms(uint64_t ms);

// One connected TCP stream socket, closed when the holder goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Socket() { close(); }
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();
    // Shuts both directions down; errors are ignored.
    void shutdown_both();

private:
    int fd_ = -1;
};

using NetClock = std::chrono::steady_clock;

// What a socket wait watches besides its time-out: a cancel flag (none when
// null) and a deadline for the whole transfer (none when unset). A wait that
// sees the flag set fails with Cancelled; one that reaches the deadline times
// out like an idle wait.
struct WaitWatch {
    const std::atomic<uint8_t>* cancel = nullptr;
    // Longest wait with no progress; 0 takes net_timeout_ms().
    uint64_t timeout_ms = 0;
    std::optional<NetClock::time_point> deadline{};
};

// The watch with a deadline for a transfer of n bytes starting now: the idle
// time-out plus the time n bytes take at TRANSFER_MIN_BYTES_PER_SEC (an
// earlier deadline already set is kept).
WaitWatch transfer_watch(const WaitWatch& base, uint64_t n);

// The host and port of "HOST:PORT" ("[v6]:PORT" for IPv6 literals): no colon is
// "invalid socket address", a bad port "invalid port value".
struct HostPort {
    std::string_view host;
    uint16_t port = 0;
};
Result<HostPort> parse_host_port(std::string_view addr);

// Resolves the host and connects to the first address that accepts, with
// TCP_NODELAY set. Resolver failures are "failed to lookup address
// information: {}", no address "could not resolve to any addresses", else the
// last connect error.
Result<Socket> tcp_connect(std::string_view host, uint16_t port, const WaitWatch& watch = {});
// parse_host_port, then tcp_connect.
Result<Socket> tcp_connect_addr(std::string_view addr, const WaitWatch& watch = {});

// Sends every byte; a send that moves nothing is "failed to write whole buffer".
Result<void> send_all(Socket& s, std::span<const uint8_t> bytes, const WaitWatch& watch = {});
// Receives exactly n bytes; the peer closing first is "failed to fill whole buffer".
Result<void> recv_exact(Socket& s, uint8_t* dst, size_t n, const WaitWatch& watch = {});
// Receives what is there, at most n bytes, after waiting for at least one;
// returns 0 when the peer has closed.
Result<size_t> recv_some(Socket& s, uint8_t* dst, size_t n, const WaitWatch& watch = {});

enum class WaitResult : uint8_t { Ready, Cancelled, TimedOut };
// Waits until the socket has a byte to read (or has closed), the watched flag
// is set or the time-out passes; a poll failure is its system error.
Result<WaitResult> wait_readable(Socket& s, const WaitWatch& watch);

// The time-out error of a wait.
EngineError timed_out_error();

}  // namespace dravik
