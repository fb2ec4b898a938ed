// Fuzz target of the worker client: every input is what a worker sends after
// its hello, fed through a socket pair into one request (and checked as a
// hello reply too). The client must end every input with an engine error or
// a table; an internal stop or a sanitizer report is a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/client.h"
#include "net/protocol.h"

using namespace dravik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // What fits a socket buffer at once: the writer never blocks.
    if (size > (1u << 16)) return 0;
    (void)check_hello({data, size});
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int buf = 1 << 18;
    (void)::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::send(sv[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += size_t(n);
    }
    ::shutdown(sv[1], SHUT_WR);
    {
        Socket s(sv[0]);
        const uint8_t plan[] = {'D', 'V', 'K', 'P', 1};
        QueryCtx ctx;
        (void)worker_request(s, plan, &ctx, progress_to_ctx(ctx));
    }
    ::close(sv[1]);
    return 0;
}
