// The worker protocol's byte forms and checks, a scripted worker on a
// loopback socket for the client's bounds, and the object fetcher's URL and
// response-header parsing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "alloc/mapping.h"
#include "dist/wire.h"
#include "kernels/table.h"
#include "io/native/fetch.h"
#include "net/client.h"
#include "net/http.h"
#include "net/protocol.h"

namespace dravik {
namespace {

// Takes ints so that byte values can be written as plain hex literals. Each value is cut to eight
// bits, so callers keep to 0 through 0xff.
std::vector<uint8_t> bytes_of(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(WorkerProtocol, VarintsEncodeAndDecodeTheTableValues) {
    struct Case {
        uint64_t value;
        std::vector<uint8_t> bytes;
    };
    // Each byte carries seven bits, lowest group first, with the top bit set while more follow.
    // 300 is 0x2c plus 2 << 7, so it becomes 0x2c | 0x80 = 0xac and then 0x02. UINT64_MAX fills
    // nine bytes with 63 bits and leaves one bit for a tenth.
    const std::vector<Case> cases = {
        {0, bytes_of({0x00})},
        {127, bytes_of({0x7f})},
        {128, bytes_of({0x80, 0x01})},
        {300, bytes_of({0xac, 0x02})},
        {UINT64_MAX, bytes_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        write_varint(out, c.value);
        EXPECT_EQ(out, c.bytes) << c.value;
        BodyReader r(c.bytes);
        EXPECT_EQ(r.varint().value(), c.value);
        // Nothing left over shows that the reader stopped at the byte whose top bit is clear.
        EXPECT_EQ(r.left(), 0u);
    }
    // The tenth byte gives bit 63 from its lowest bit only.
    auto ten = bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f});
    // The nine 0x80 bytes add only zero bits. Of 0x7f, bit 0 lands at shift 63 and the six bits
    // above it are dropped without an error.
    EXPECT_EQ(BodyReader(ten).varint().value(), uint64_t(1) << 63);
    auto over = ten;
    // 0x81 asks for an eleventh byte. While that byte is absent the body counts as truncated; once
    // it is there, the same varint is an overflow.
    over.back() = 0x81;
    EXPECT_EQ(BodyReader(over).varint().error().display(), "io error: truncated body");
    over.push_back(0);
    EXPECT_EQ(BodyReader(over).varint().error().display(), "io error: varint overflow");
}

TEST(WorkerProtocol, FixedFramesAreTheirExactBytes) {
    // The length prefix is four bytes, little-endian, and counts the body alone: 4 magic bytes, 1
    // protocol byte, 1 version length and 5 version characters make 11, or 0x0b.
    std::vector<uint8_t> hello = {0x0b, 0, 0, 0, 'D', 'V', 'K', 'W', 2, 5, '0', '.', '1', '.', '0'};
    EXPECT_EQ(hello_frame(), hello);
    EXPECT_EQ(cancel_frame(), bytes_of({1, 0, 0, 0, 5}));
}

TEST(WorkerProtocol, HelloReplyChecksRunInOrder) {
    // Builds a reply body without its frame length. Passing nullopt leaves the protocol byte out
    // altogether, which gives a body that ends right after the magic.
    auto reply = [](std::string_view magic, std::optional<uint8_t> protocol, std::string tail) {
        std::vector<uint8_t> b(magic.begin(), magic.end());
        if (protocol) b.push_back(*protocol);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    struct Case {
        std::vector<uint8_t> body;
        std::string error;  // empty: accepted
    };
    // The version's length byte is a separate literal because a hex escape would otherwise swallow
    // the '0' after it. Bytes after the version are accepted, a length of 6 over five characters
    // is truncated, and a version that is not UTF-8 is reported as such before it is compared with
    // the engine's.
    const std::vector<Case> cases = {
        {reply("DVKW", 2, "\x05" "0.1.0"), ""},
        {reply("DVKW", 2, "\x05" "0.1.0trailing"), ""},
        {reply("DVK", std::nullopt, ""), "truncated body"},
        {reply("DVKW", std::nullopt, ""), "truncated body"},
        {reply("XVKW", 2, "\x05" "0.1.0"), "protocol mismatch"},
        {reply("DVKW", 1, "\x05" "0.1.0"), "protocol mismatch"},
        {reply("DVKW", 2, "\x05" "0.1.1"), "engine version mismatch"},
        {reply("DVKW", 2, "\x03" "0.1"), "engine version mismatch"},
        {reply("DVKW", 2, "\x06" "0.1.0"), "truncated body"},
        {reply("DVKW", 2, "\x02\xff\xfe"), "bad utf-8"},
    };
    for (const Case& c : cases) {
        auto r = check_hello(c.body);
        if (c.error.empty()) EXPECT_TRUE(r.has_value());
        else {
            // Stops the test here, since error() may not be called on a result that holds a value.
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_EQ(r.error().display(), "io error: " + c.error);
        }
    }
}

TEST(WorkerProtocol, AddressesAreHostColonPort) {
    EXPECT_EQ(parse_host_port("localhost").error().message(), "invalid socket address");
    EXPECT_EQ(parse_host_port("h:65536").error().message(), "invalid port value");
    EXPECT_EQ(parse_host_port("h:x1").error().message(), "invalid port value");
    // An unbracketed IPv6 address leaves it unclear which colon starts the port, so it is refused.
    // The bracketed form below is accepted and the host loses its brackets.
    EXPECT_EQ(parse_host_port("::1:80").error().message(), "invalid socket address");
    auto v6 = parse_host_port("[::1]:8080").value();
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.port, 8080);
    EXPECT_EQ(tcp_connect_addr("no-colon").error().message(), "invalid socket address");
}

// A loopback listener whose one connection gets scripted bytes after the
// client's hello; what the client sent is kept.
struct ScriptedWorker {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;
    // Filled by the worker thread, so join that thread before reading it. The client's hello goes
    // to a separate buffer and does not appear here.
    std::vector<uint8_t> received;

    // Binding and listening happen before the thread starts, so a client may connect as soon as
    // the constructor returns and will wait in the backlog. The port is left at zero for the
    // kernel to pick and is read back with getsockname. With stay_silent the thread keeps reading
    // until the client closes; otherwise it closes after one read.
    explicit ScriptedWorker(std::vector<uint8_t> script, bool stay_silent = false) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this, script = std::move(script), stay_silent] {
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) return;
            // The client's hello frame is 4 length bytes plus an 11-byte body. MSG_WAITALL keeps a
            // split arrival from leaving part of it for the loop below.
            std::vector<uint8_t> hello(15);
            (void)::recv(c, hello.data(), hello.size(), MSG_WAITALL);
            std::vector<uint8_t> ok = {'D', 'V', 'K', 'W', 2, 5, '0', '.', '1', '.', '0'};
            // The accepted hello reply gets a correct length prefix, while the script is appended
            // raw so that a test can send broken frames. MSG_NOSIGNAL turns a client that has
            // already gone into a failed send instead of a SIGPIPE.
            std::vector<uint8_t> out = frame_bytes(ok);
            out.insert(out.end(), script.begin(), script.end());
            (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            uint8_t buf[4096];
            for (;;) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                received.insert(received.end(), buf, buf + n);
                if (!stay_silent) break;
            }
            ::close(c);
        });
    }
    // Shutting the listener down wakes an accept that no client ever reached, so the join can
    // finish. The descriptor is closed after the join because the thread may still be using it. A
    // test may have joined the thread already, hence the check.
    ~ScriptedWorker() {
        ::shutdown(listener, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        ::close(listener);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// Runs one handshake and one request with a fixed five-byte plan. A failed connection or hello
// returns early through DV_TRY. Without a context there is nothing to cancel and progress is
// dropped.
Result<CellRef> request_on(ScriptedWorker& w, QueryCtx* ctx = nullptr) {
    Socket s = DV_TRY(worker_connect(w.addr()));
    const uint8_t plan[] = {'D', 'V', 'K', 'P', 1};
    return worker_request(s, plan, ctx, ctx ? progress_to_ctx(*ctx) : ignore_progress());
}

// Gives each body its own length prefix and joins the results into one byte stream.
std::vector<uint8_t> frames(std::initializer_list<std::vector<uint8_t>> bodies) {
    std::vector<uint8_t> out;
    for (const auto& b : bodies) {
        auto f = frame_bytes(b);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST(WorkerClient, EmptyHeaderThenDoneIsATableWithoutColumns) {
    QueryCtx ctx;
    // Three frames: progress (tag 4), a Header (tag 1) with zero names, and Done (tag 3).
    ScriptedWorker w(frames({{4, 7, 9, 3, 4, 100}, {1, 0}, {3}}));
    auto r = request_on(w, &ctx);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(table_column_names(r->get()).empty());
    // The worker sent 7, 9, 3, 4, 100. The last three reach the context as they are, while its
    // first two fields read 0 and 1 and not the worker's 7 and 9.
    EXPECT_EQ(ctx.progress(), (QueryProgress{0, 1, 3, 4, 100}));
    // Length 6, then tag 0 for the request, then the five plan bytes.
    std::vector<uint8_t> request = {6, 0, 0, 0, 0, 'D', 'V', 'K', 'P', 1};
    w.thread.join();
    EXPECT_EQ(std::vector<uint8_t>(w.received.begin(), w.received.begin() + 10), request);
}

TEST(WorkerClient, AnnouncedSizesDoNotDriveAllocations) {
    // Taken before the cases run, so mappings that are already alive in the process do not affect
    // the comparison at the end.
    const uint64_t before = mapping_count();
    struct Case {
        std::vector<uint8_t> script;
        // When empty, the message is left open and just the Format variant is required.
        std::string error;
    };
    // A Column frame: tag, name "a", kind Int, rows, record count, then m.
    auto column = [](std::vector<uint8_t> tail) {
        // One row is announced here. The tail begins at the record count, so each case chooses the
        // counts, the image length and the image bytes.
        std::vector<uint8_t> b = {2, 1, 'a', 1, 1};
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // One name of length 1, matching the name in the column frames that follow it.
    const std::vector<uint8_t> header = {1, 1, 1, 'a'};
    // In the varints, 0x40 after eight 0x80 bytes is 2^6 << 56 = 2^62, and 0x20 after five is 2^5
    // << 35 = 2^40. The image cases announce 16 bytes: the first carries 17, the version case
    // exactly 16. The last case claims five rows and a record of 16 and 5 over an image of just 16
    // bytes.
    const std::vector<Case> cases = {
        // A small frame announcing 4 GiB - 1 bytes, then a few.
        {bytes_of({0xff, 0xff, 0xff, 0xff, 1, 2}), "io error: frame too large"},
        // A Header announcing 2^62 names.
        {frames({{1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}}), "io error: truncated body"},
        // A Column frame announcing 2^40 records.
        {frames({header, column({0x80, 0x80, 0x80, 0x80, 0x80, 0x20})}), "io error: truncated frame"},
        // A Column frame of 4 GiB - 16 bytes whose name announces 2 GiB, then a close.
        {[&] {
             auto b = frames({header});
             // Written by hand because frame_bytes would store the true length. f0 ff ff ff is
             // 2^32 - 16, and the name length is 8 << 28 = 2^31. Seven body bytes follow before
             // the worker closes, so the client's read falls short.
             for (int x : {0xf0, 0xff, 0xff, 0xff, 2, 0x80, 0x80, 0x80, 0x80, 0x08, int('a')}) b.push_back(uint8_t(x));
             return b;
         }(),
         "io error: failed to fill whole buffer"},
        // An image length one short of the frame.
        {frames({header, column({0, 16, 'd', 'v', 'k', 'c', 'o', 'l', 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0})}),
         "io error: column image length disagrees with frame"},
        {frames({header, column({0, 0})}), "format error: empty column image"},
        {frames({header, column({0, 16, 'd', 'v', 'k', 'c', 'o', 'l', 0, 0, 9, 0, 0, 0, 0, 0, 0, 0})}),
         "format error: unsupported format version"},
        // Records the image does not hold.
        {frames({header, std::vector<uint8_t>{2, 1, 'a', 1, 5, 1, 16, 5, 16, 'd', 'v', 'k', 'c', 'o', 'l', 0, 0, 2,
                                               0, 0, 0, 0, 0, 0, 0}}),
         ""},
    };
    for (const Case& c : cases) {
        // A worker serves a single connection, so each case needs a new one.
        ScriptedWorker w(c.script);
        auto r = request_on(w);
        ASSERT_FALSE(r.has_value());
        if (!c.error.empty()) EXPECT_EQ(r.error().display(), c.error);
        else EXPECT_EQ(r.error().variant(), EngineError::Variant::Format) << r.error().display();
    }
    // Every mapping of a failed request is gone again.
    EXPECT_EQ(mapping_count(), before);
}

TEST(WorkerClient, SilentWorkerTimesOutAndCancelEndsTheWait) {
    // The timeout is shared by the whole process; the call hands back the earlier value, which is
    // restored at the end.
    const uint64_t was = set_net_timeout_ms(300);
    {
        // The hello is still answered, so the connection succeeds and the 300 ms run out while
        // waiting for the first response frame.
        ScriptedWorker w({}, true);
        auto r = request_on(w);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().os_code(), ETIMEDOUT);
    }
    // Well above the canceller's 150 ms sleep, so the cancel arrives before the timeout can end
    // the wait.
    set_net_timeout_ms(1000);
    {
        ScriptedWorker w({}, true);
        QueryCtx ctx;
        // request_on blocks this thread, so the cancel has to come from another one.
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ctx.cancel();
        });
        auto r = request_on(w, &ctx);
        // Joined before the assertion, because leaving the scope with a joinable std::thread would
        // terminate the process.
        canceller.join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().variant(), EngineError::Variant::Cancelled);
        // The silent worker reads until the client's socket closes, so after this join received
        // holds everything that was sent.
        w.thread.join();
        // The Request, then the Cancel frame.
        ASSERT_GE(w.received.size(), 5u);
        // The cancel frame is 4 length bytes and 1 tag; the size check above keeps end() - 5
        // inside the vector.
        EXPECT_EQ(std::vector<uint8_t>(w.received.end() - 5, w.received.end()), cancel_frame());
    }
    set_net_timeout_ms(was);
}

TEST(ObjectFetch, UrlsAreCheckedBeforeAnyConnection) {
    auto u = parse_object_url("http://host:9000/t/c0.dvk").value();
    EXPECT_EQ(u.authority, "host:9000");
    EXPECT_EQ(u.host, "host");
    EXPECT_EQ(u.port, 9000);
    // The authority's colon becomes an underscore, and the result serves as the object's relative
    // path in the cache.
    EXPECT_EQ(u.object_name, "host_9000/t/c0.dvk");
    EXPECT_EQ(http_request_bytes(u), "GET /t/c0.dvk HTTP/1.1\r\nHost: host:9000\r\nConnection: close\r\n\r\n");
    // A doubled scheme is reduced to one.
    EXPECT_EQ(parse_object_url("http://http://h/x").value().object_name, "h/x");
    EXPECT_EQ(parse_object_url("http://h/x").value().port, 80);
    // The name becomes a file path and the target goes into the request text, so parent segments,
    // spaces, control characters and non-ASCII bytes are refused, as are a missing path or host, a
    // user part and ports outside 1 to 65535. The last string gives its length, 12, because a
    // plain literal would end at the NUL.
    for (std::string bad : std::vector<std::string>{"http://host", "http:///etc/passwd", "http://h/../x", "http://h/a/../../x",
                            "http://h/a b", "http://h/a\r\nX-Injected: 1", "http://h/\x7f", "http://h/\xc3\xa9",
                            "http://user@h/x", "http://h:0/x", "http://h:99999/x", "http://h:/x", "http://[zz]/x",
                            std::string("http://h/a\0b", 12)}) {
        auto r = parse_object_url(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), "bad object url " + bad);
    }
}

TEST(ObjectFetch, ResponseHeadersNeedStatus200AndAContentLength) {
    // The fixed URL is there to appear in the error messages.
    auto length = [](std::string h) {
        return response_body_length("http://h/x", {reinterpret_cast<const uint8_t*>(h.data()), h.size()});
    };
    EXPECT_EQ(length("HTTP/1.1 200 OK\r\nCONTENT-LENGTH:  42 \r\n\r\n").value(), 42u);
    EXPECT_EQ(length("HTTP/1.0 200 OK\r\nContent-Length: +7\r\n\r\n").value(), 7u);
    // A negative length is skipped and the search goes on to the next header.
    EXPECT_EQ(length("HTTP/1.1 200 OK\r\nContent-Length: -1\r\nContent-Length: 5\r\n\r\n").value(), 5u);
    // The space before the colon keeps the first header from matching. Zero is a valid length,
    // distinct from having none.
    EXPECT_EQ(length("HTTP/1.1 200 OK\r\nContent-Length : 3\r\nContent-Length: 0\r\n\r\n").value(), 0u);
    EXPECT_EQ(length("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n").error().message(),
              "object fetch http://h/x: HTTP/1.1 404 Not Found");
    // A 200 elsewhere on the line is not the status.
    EXPECT_EQ(length("HTTP/1.1 404 200 x\r\nContent-Length: 3\r\n\r\n").error().message(),
              "object fetch http://h/x: HTTP/1.1 404 200 x");
    // A status line that ends right after 200, with no space following, is refused.
    EXPECT_EQ(length("HTTP/1.1 200\r\nContent-Length: 3\r\n\r\n").error().message(),
              "object fetch http://h/x: HTTP/1.1 200");
    // 10^20 - 1 is above the 64-bit maximum of about 1.8 * 10^19, so the header counts as absent.
    EXPECT_EQ(length("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n").error().message(),
              "object fetch http://h/x: no content length");
    // A chunked body would be cached with its framing, whatever the length says.
    EXPECT_EQ(length("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n").error().message(),
              "object fetch http://h/x: transfer encoding chunked is not supported");
    // Identity adds no framing, so it is allowed in any letter case and with spaces around it.
    EXPECT_EQ(length("HTTP/1.1 200 OK\r\ntransfer-encoding:  Identity \r\nContent-Length: 9\r\n\r\n").value(), 9u);
}

TEST(ObjectFetch, LocalPathsPassAndLookupsNeverFetch) {
    for (std::string p : {"", "/data/t", "https://h/t", "HTTP://h/t", "http:/h/t"})
        EXPECT_EQ(object_fetch(p).value(), p);
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/dravik-net-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string tmp = tmpl;
    const char* was = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer from getenv. After that, was serves just to
    // tell whether the variable was set.
    const std::string saved = was ? was : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // Nothing listens on port 1: a lookup that connected would be refused.
    EXPECT_EQ(object_cache_path("http://127.0.0.1:1/t/c000.dvk"), "");
    const std::string dir = ensure_object_cache_dir().value();
    EXPECT_EQ(dir, tmp + "/dravik-objects-" + std::to_string(::getuid()));
    // h_1 is the cache form of the authority h:1. mkdir creates one level at a time, so parents
    // come first.
    ASSERT_EQ(::mkdir((dir + "/h_1").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/h_1/t").c_str(), 0700), 0);
    // Lies beside the cache directory, reachable from inside it through the link alone.
    ASSERT_EQ(::mkdir((tmp + "/outside").c_str(), 0700), 0);
    // Returns void because ASSERT_NE needs that; a failed open leaves the lambda, not the test.
    auto touch = [](const std::string& path, size_t n) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (size_t i = 0; i < n; ++i) std::fputc('x', f);
        std::fclose(f);
    };
    touch(dir + "/h_1/t/c000.dvk", 5);
    touch(tmp + "/outside/keep", 7);
    ASSERT_EQ(::symlink((tmp + "/outside").c_str(), (dir + "/h_1/link").c_str()), 0);
    EXPECT_EQ(object_cache_path("http://h:1/t/c000.dvk"), dir + "/h_1/t/c000.dvk");
    // The file is already cached, so the fetch returns its path and needs no server.
    EXPECT_EQ(object_fetch("http://h:1/t/c000.dvk").value(), dir + "/h_1/t/c000.dvk");
    // The walk lists the link itself, never what it points to.
    std::vector<ObjectCacheEntry> entries;
    walk_object_cache(dir, entries);
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.path);
    // Directory order is unspecified, so the paths are sorted before comparison.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{dir + "/h_1/link", dir + "/h_1/t/c000.dvk"}));
    // Within its budget a trim deletes nothing.
    object_cache_trim();
    EXPECT_EQ(object_cache_path("http://h:1/t/c000.dvk"), dir + "/h_1/t/c000.dvk");
    // The environment belongs to the whole process, so later tests must find it as it was. An
    // unset variable is removed, since an empty value would not be the same.
    if (was) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    // remove_all deletes a symlink itself and does not follow it.
    std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace dravik
