// Writes the seed corpus of the HTTP response fuzz target into the directory
// given as its argument: what a server may answer to one GET. Besides good
// responses with a Content-Length (a body, an empty body, bytes after the
// body) they cover what a server may get wrong or lie about: conflicting and
// unusable lengths, a length past what is sent (a drip that stops) and one
// far past any cache, a chunked body, statuses other than 200, a header cut
// short, and headers at and just past their size limit.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/http.h"

using namespace dravik;

namespace {

std::string ok_header(const std::string& lines) { return "HTTP/1.1 200 OK\r\n" + lines + "\r\n"; }

std::string with_length(const std::string& body) {
    return ok_header("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// A 200 header whose filler line brings it to exactly `total` bytes, blank
// line included.
std::string header_of_size(size_t total) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-Fill: ";
    const std::string tail = "\r\n\r\n";
    head.append(total - head.size() - tail.size(), 'f');
    return head + tail;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    const std::vector<std::string> seeds = {
        with_length("DVKM manifest bytes"),
        with_length(""),
        with_length("body") + "bytes after the body",
        ok_header("Server: t\r\ncontent-length:  +4 \r\nConnection: close\r\n") + "abcd",
        "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi",
        ok_header("Content-Length: 4\r\nContent-Length: 4\r\n") + "same",
        ok_header("Content-Length: 4\r\nContent-Length: 5\r\n") + "conflict",
        ok_header("Content-Length: -1\r\nContent-Length: x\r\nContent-Length: 99999999999999999999\r\n") + "none",
        ok_header("Content-Length : 3\r\n") + "abc",
        ok_header("Content-Length: 1048576\r\n") + "only a few bytes of the body",
        ok_header("Content-Length: 1000000000000\r\n") + std::string(64, '\0'),
        ok_header("Transfer-Encoding: chunked\r\n") + "4\r\nwiki\r\n0\r\n\r\n",
        ok_header("Transfer-Encoding: chunked\r\nContent-Length: 15\r\n") + "4\r\nwiki\r\n0\r\n\r\n",
        ok_header("Transfer-Encoding: identity\r\nContent-Length: 2\r\n") + "ok",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnot",
        "HTTP/1.1 200\r\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n",
        ok_header("X-Bytes: \xc3\xa9\xff\xfe\xe2\x82\r\nContent-Length: 1\r\n") + "z",
        header_of_size(size_t(MAX_RESPONSE_HEADER)) + "abc",
        header_of_size(size_t(MAX_RESPONSE_HEADER) + 1) + "abc",
    };
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream f(dir / ("seed" + std::to_string(i)), std::ios::binary);
        f.write(seeds[i].data(), std::streamsize(seeds[i].size()));
        if (!f) return 1;
    }
    return 0;
}
