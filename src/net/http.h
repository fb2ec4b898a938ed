// Table files named by "http://" URLs: the URL checks, one plain HTTP/1.1
// GET per cache miss, and the per-user object cache in the temporary
// directory that the native and Parquet readers open instead of the URL
// (`object_fetch` and `object_cache_path`, declared with the readers in
// io/native/fetch.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/error.h"

namespace dravik {

inline constexpr std::string_view HTTP_PREFIX = "http://";
// Longest response header accepted, its blank line included.
inline constexpr uint64_t MAX_RESPONSE_HEADER = 65536;
// Bytes moved per read and write of a download.
inline constexpr uint64_t FETCH_COPY_BYTES = uint64_t(1) << 20;
// Most bytes the cache keeps, whatever the free space.
inline constexpr uint64_t OBJECT_CACHE_MAX_BYTES = uint64_t(64) << 30;

// An "http://" URL taken apart: the authority (host[:port]) and the request
// path as sent, and the object name the cache files it under: the authority
// with '_' written "%5F" and then ':' written '_' (so "h:1" and a host named
// "h_1" stay apart), then the path as it stands.
struct ObjectUrl {
    std::string authority;
    std::string host;
    uint16_t port = 80;
    std::string path;
    std::string object_name;
};
// "bad object url {url}" for anything but host[:port] followed by '/' and a
// path of printable ASCII without blanks or ".." segments.
Result<ObjectUrl> parse_object_url(std::string_view url);

// "GET /{path} HTTP/1.1\r\nHost: {authority}\r\nConnection: close\r\n\r\n".
std::string http_request_bytes(const ObjectUrl& url);
// Where the bytes of a response come from: `read` fills exactly n bytes of
// dst or fails (the stream ending first is an error). `self` is passed back.
struct ResponseSource {
    Result<void> (*read)(void* self, uint8_t* dst, size_t n) = nullptr;
    void* self = nullptr;
};
// Where a body goes: `write` takes every byte or fails.
struct BodySink {
    Result<void> (*write)(void* self, std::span<const uint8_t> bytes) = nullptr;
    void* self = nullptr;
};

// Reads a response header one byte at a time, up to and including its blank
// line, so that the body stays in the source: "oversized response header"
// when a byte comes while MAX_RESPONSE_HEADER bytes are held without it.
Result<std::vector<uint8_t>> read_response_header(ResponseSource src);
// The body length of a 200 response header (the bytes up to and including
// the blank line): "object fetch {url}: {status line}" for another status,
// "object fetch {url}: transfer encoding {value} is not supported" for a
// body framed otherwise than by its length, "object fetch {url}: no content
// length" without a usable Content-Length, "object fetch {url}: conflicting
// content lengths" when two usable ones differ.
Result<uint64_t> response_body_length(std::string_view url, std::span<const uint8_t> header);
// "object fetch {url}: content length {n} exceeds the object cache budget of
// {budget} bytes" for a length the cache could not keep.
Result<void> check_body_length(std::string_view url, uint64_t length, uint64_t budget);
// Moves exactly n body bytes from the source to the sink, at most
// FETCH_COPY_BYTES at a time; no byte after them is read.
Result<void> copy_response_body(ResponseSource src, BodySink sink, uint64_t n);

// "{TMPDIR or /tmp}/dravik-objects-{uid}"; not created.
std::string object_cache_dir();
// Creates the cache directory (mode 0700) when missing and checks that it is a
// real directory of this user that nobody else may write; else an Io error.
Result<std::string> ensure_object_cache_dir();

struct ObjectCacheEntry {
    int64_t mtime_sec = 0;
    uint32_t mtime_nsec = 0;
    uint64_t size = 0;
    std::string path;
};
// Appends a record of every file below dir, at any depth, without following
// symbolic links; what cannot be read is skipped.
void walk_object_cache(const std::string& dir, std::vector<ObjectCacheEntry>& out);
// The cache's budget: a quarter of the space available to it, at most
// OBJECT_CACHE_MAX_BYTES. No download may be larger.
uint64_t object_cache_budget();
// Deletes the files downloaded longest ago until the cache fits its budget.
void object_cache_trim();

// While one lives, the fetches of this thread watch the cancel flag (a
// query's, or the binding's own for a call that fetches): a set flag ends the
// fetch with Cancelled within one wait slice. Scopes nest.
class FetchCancelScope {
public:
    explicit FetchCancelScope(const std::atomic<uint8_t>* cancel);
    ~FetchCancelScope();
    FetchCancelScope(const FetchCancelScope&) = delete;
    FetchCancelScope& operator=(const FetchCancelScope&) = delete;

private:
    const std::atomic<uint8_t>* was_;
};

}  // namespace dravik
