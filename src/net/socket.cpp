// TCP sockets with sliced waits: connect, send and receive poll the socket in
// WAIT_SLICE_MS slices, checking the watched cancel flag between slices and
// giving up after the idle time-out or at the transfer's deadline.
#include "net/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace dravik {

namespace {

// Shared by the whole process. Relaxed order is enough because the number stands alone and
// publishes no other data.
std::atomic<uint64_t> g_timeout_ms{DEFAULT_NET_TIMEOUT_MS};

uint64_t timeout_of(const WaitWatch& w) { return w.timeout_ms ? w.timeout_ms : net_timeout_ms(); }

bool cancel_seen(const WaitWatch& w) { return w.cancel && w.cancel->load(std::memory_order_acquire) != 0; }

using Clock = NetClock;

// Polls for the events until they come, the flag is set, or the idle time-out
// or the transfer's deadline passes.
Result<WaitResult> wait_events(int fd, short events, const WaitWatch& watch) {
    // Each call starts a fresh idle time-out, so a caller making progress keeps renewing it; only
    // the transfer's deadline bounds the sum of its waits.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_of(watch));
    if (watch.deadline) deadline = std::min(deadline, *watch.deadline);
    for (;;) {
        // Looked at before the clock and before each poll, so a set flag wins over both an expired
        // deadline and a socket that is already ready.
        if (cancel_seen(watch)) return WaitResult::Cancelled;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return WaitResult::TimedOut;
        pollfd p{fd, events, 0};
        // With 120 ms left the slices are about 50, 50 and 20 ms; an empty slice loops back to
        // check the flag again.
        int r = ::poll(&p, 1, int(std::min<int64_t>(left, WAIT_SLICE_MS)));
        if (r < 0) {
            // The deadline was fixed before the loop, so repeated signals cannot stretch the wait.
            if (errno == EINTR) continue;
            return fail(EngineError::io_os(errno));
        }
        // Errors and hang-ups also count as events, so Ready means that the next call will not
        // block, not that it will succeed.
        if (r > 0) return WaitResult::Ready;
    }
}

// A wait that must end ready: a cancel is Cancelled, a time-out its error.
Result<void> wait_ready(int fd, short events, const WaitWatch& watch) {
    switch (DV_TRY(wait_events(fd, events, watch))) {
        case WaitResult::Ready: return {};
        case WaitResult::Cancelled: return fail(EngineError::cancelled());
        case WaitResult::TimedOut: break;
    }
    return fail(timed_out_error());
}

bool all_digits(std::string_view s) {
    // Without this an empty port would parse as 0.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

void set_blocking(int fd, bool on) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0) return;
    ::fcntl(fd, F_SETFL, on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

// A non-blocking connect finished by a sliced wait.
Result<Socket> connect_one(const addrinfo* ai, const WaitWatch& watch) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return fail(EngineError::io_os(errno));
    // From here on the Socket owns the descriptor, and every early return below closes it.
    Socket s(fd);
    set_blocking(fd, false);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // An interrupted connect carries on in the background, so it is waited for like one in
        // progress instead of being called again.
        if (errno != EINPROGRESS && errno != EINTR) return fail(EngineError::io_os(errno));
        WaitWatch connecting = watch;
        // With the default idle time-out of 300000 ms the limit is 30000 ms; an idle time-out of
        // 5000 ms would keep 5000.
        connecting.timeout_ms = std::min(timeout_of(watch), CONNECT_TIMEOUT_MS);
        DV_TRY_VOID(wait_ready(fd, POLLOUT, connecting));
        int err = 0;
        socklen_t len = sizeof err;
        // Becoming writable only says that the attempt has ended; SO_ERROR tells whether it
        // connected.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(EngineError::io_os(errno));
        if (err != 0) return fail(EngineError::io_os(err));
    }
    set_blocking(fd, true);
    // Small frames such as the 5-byte Cancel should not be held back to be merged with later data.
    // A failure costs only latency, so it is ignored.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

}  // namespace

uint64_t net_timeout_ms() { return g_timeout_ms.load(std::memory_order_relaxed); }

WaitWatch transfer_watch(const WaitWatch& base, uint64_t n) {
    // Whole seconds of the pace plus the idle time-out, saturating far below
    // the clock's range.
    const uint64_t pace_ms = std::min<uint64_t>(n / TRANSFER_MIN_BYTES_PER_SEC, uint64_t(1) << 30) * 1000 +
                             (n % TRANSFER_MIN_BYTES_PER_SEC) * 1000 / TRANSFER_MIN_BYTES_PER_SEC;
    // The copy keeps the base's cancel flag and idle time-out, so each wait is still bounded by
    // itself as well as by the deadline.
    WaitWatch w = base;
    // Splitting n into quotient and remainder above avoids overflowing n * 1000. For 1572864 bytes
    // the pace gives 1000 + 500 = 1500 ms, so with the default time-out the deadline is 301500 ms
    // away.
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_of(base) + pace_ms);
    w.deadline = base.deadline ? std::min(*base.deadline, end) : end;
    return w;
}

uint64_t set_net_timeout_ms(uint64_t ms) {
    // Zero is never stored: timeout_of would then return 0 and waits would time out before
    // polling.
    return g_timeout_ms.exchange(ms ? ms : DEFAULT_NET_TIMEOUT_MS, std::memory_order_relaxed);
}

EngineError timed_out_error() { return EngineError::io_os(ETIMEDOUT); }

void Socket::close() {
    // The member becomes -1 before the system call runs, so a second close or the destructor
    // cannot close a descriptor number that has since been reused.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void Socket::shutdown_both() {
    // The descriptor stays open and owned; only close() gives its number back.
    if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

Result<HostPort> parse_host_port(std::string_view addr) {
    // The last colon separates the port, so "[::1]:9000" splits into "[::1]" and "9000".
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail(EngineError::io_msg("invalid socket address"));
    std::string_view host = addr.substr(0, colon);
    std::string_view port = addr.substr(colon + 1);
    // At most five digits keep the sum below within 99999, so it cannot overflow before the range
    // check.
    if (!all_digits(port) || port.size() > 5) return fail(EngineError::io_msg("invalid port value"));
    uint32_t p = 0;
    for (char c : port) p = p * 10 + uint32_t(c - '0');
    if (p > 65535) return fail(EngineError::io_msg("invalid port value"));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string_view::npos) return fail(EngineError::io_msg("invalid socket address"));
    // The host is a view into addr, so the caller's text must outlive the result.
    return HostPort{host, uint16_t(p)};
}

Result<Socket> tcp_connect(std::string_view host, uint16_t port, const WaitWatch& watch) {
    std::string h(host);
    // The resolver takes a C string and would stop at the zero byte, looking up a shorter name
    // than the one given.
    if (h.find('\0') != std::string::npos) return fail(EngineError::io_msg("invalid socket address"));
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // errno is meaningful only for EAI_SYSTEM; other codes have their own texts.
        std::string text = rc == EAI_SYSTEM ? EngineError::io_os(errno).message() : ::gai_strerror(rc);
        return fail(EngineError::io_msg("failed to lookup address information: " + text));
    }
    Result<Socket> last = fail(EngineError::io_msg("could not resolve to any addresses"));
    // Each address gets its own connect time-out: two silent ones can take 60 seconds by default
    // unless the watch carries a deadline.
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        last = connect_one(ai, watch);
        if (last) break;
        // A cancel ends the whole attempt, while other errors move on to the next address. Leaving
        // by break lets the list be freed on every path.
        if (last.error().variant() == EngineError::Variant::Cancelled) break;
    }
    ::freeaddrinfo(list);
    return last;
}

Result<Socket> tcp_connect_addr(std::string_view addr, const WaitWatch& watch) {
    HostPort hp = DV_TRY(parse_host_port(addr));
    return tcp_connect(hp.host, hp.port, watch);
}

Result<void> send_all(Socket& s, std::span<const uint8_t> bytes, const WaitWatch& watch) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A full send buffer returns EAGAIN instead of blocking, which leaves the waiting to
        // wait_ready. The flag and deadline are therefore looked at only when the socket has no
        // room.
        ssize_t n = ::send(s.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n == 0) return fail(EngineError::io_msg("failed to write whole buffer"));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(EngineError::io_os(errno));
        DV_TRY_VOID(wait_ready(s.fd(), POLLOUT, watch));
    }
    return {};
}

Result<size_t> recv_some(Socket& s, uint8_t* dst, size_t n, const WaitWatch& watch) {
    for (;;) {
        // Reads before waiting, so bytes already there are delivered even when the flag is set or
        // the deadline has passed.
        ssize_t r = ::recv(s.fd(), dst, n, MSG_DONTWAIT);
        if (r >= 0) return size_t(r);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(EngineError::io_os(errno));
        DV_TRY_VOID(wait_ready(s.fd(), POLLIN, watch));
    }
}

Result<void> recv_exact(Socket& s, uint8_t* dst, size_t n, const WaitWatch& watch) {
    size_t done = 0;
    while (done < n) {
        // Every call may wait a full idle time-out again, so a slowly dripping peer is bounded
        // only when the watch has a deadline.
        size_t got = DV_TRY(recv_some(s, dst + done, n - done, watch));
        if (got == 0) return fail(EngineError::io_msg("failed to fill whole buffer"));
        done += got;
    }
    return {};
}

// Cancel and time-out come back as values here, not as errors, so the caller can decide to keep
// waiting.
Result<WaitResult> wait_readable(Socket& s, const WaitWatch& watch) { return wait_events(s.fd(), POLLIN, watch); }

}  // namespace dravik
