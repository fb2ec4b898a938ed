// The object fetcher: URL checks, the GET and its response header, the
// download into a private temporary file renamed into the cache, and the
// cache's directory checks, walk and trim.
#include "net/http.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/native/fetch.h"
#include "io/native/fileio.h"
#include "io/native/manifest.h"
#include "net/socket.h"

namespace dravik {

namespace {

// Turns an HTTP object address into a local file path, downloading the object only when no regular
// file for it is cached yet. The address is parsed into host, port, path and cache name, then one
// GET is sent, its header is read and judged, and the body goes through a temporary file that is
// renamed into place. The cache is trimmed after each successful download, and a lookup variant
// answers from the cache without touching the network. The variable here is per-thread state: a
// scope object sets it, and downloads on the same thread read it for their waits, so the scope
// must be open before the fetch starts.
thread_local const std::atomic<uint8_t>* tl_fetch_cancel = nullptr;

EngineError bad_url(std::string_view url) { return EngineError::io_msg("bad object url " + std::string(url)); }

// The text after the leading "http://" (all repetitions of it).
std::string_view after_scheme(std::string_view url) {
    while (url.starts_with(HTTP_PREFIX)) url.remove_prefix(HTTP_PREFIX.size());
    return url;
}

// Compares whole segments, so "a/../b" and a trailing "a/.." match while "a/..b" and "a/b..c" do
// not. The final segment has no slash after it and is tested before the loop gives up.
bool has_dotdot_segment(std::string_view s) {
    size_t start = 0;
    for (;;) {
        size_t end = s.find('/', start);
        std::string_view seg = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (seg == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// host[:port] with a DNS-style host or a bracketed IPv6 literal.
bool split_authority(std::string_view auth, std::string& host, uint16_t& port) {
    // The port text stays empty unless a colon introduces one, and that is how the code below
    // tells "no port" from a bad one; a colon with nothing after it is refused in both branches.
    std::string_view h = auth;
    std::string_view p;
    if (auth.starts_with('[')) {
        size_t close = auth.find(']');
        // Refuses a bracket that is never closed and the empty literal "[]", where the closing
        // bracket sits at index 1.
        if (close == std::string_view::npos || close == 1) return false;
        h = auth.substr(1, close - 1);
        for (char c : h)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
                return false;
        std::string_view rest = auth.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            p = rest.substr(1);
            if (p.empty()) return false;
        }
    } else {
        // The split is at the first colon, so an unbracketed IPv6 address cannot pass: "::1"
        // leaves an empty host, and "fe80::1" leaves ":1" as the port, which fails the digit
        // check.
        size_t colon = auth.find(':');
        if (colon != std::string_view::npos) {
            h = auth.substr(0, colon);
            p = auth.substr(colon + 1);
            if (p.empty()) return false;
        }
        if (h.empty()) return false;
        for (char c : h)
            if (!host_char(c)) return false;
    }
    port = 80;
    if (!p.empty()) {
        // Five digits at most keep the sum at 99999 or below, so it cannot overflow 32 bits before
        // the range check. "65535" passes; "65536" and "0" are refused.
        if (p.size() > 5) return false;
        uint32_t v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + uint32_t(c - '0');
        }
        if (v == 0 || v > 65535) return false;
        port = uint16_t(v);
    }
    host = std::string(h);
    return true;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Folds only the ASCII letters, so header names compare the same under every locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Yields nothing for empty text, a non-digit or a value beyond 64 bits; one leading plus sign is
// accepted.
std::optional<uint64_t> decimal_u64(std::string_view v) {
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = uint64_t(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With n at
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while for 6
        // the limit drops to 1844674407370955160 and the value is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// Decodes the header as UTF-8 (invalid bytes as U+FFFD) and splits it at LF,
// dropping the CR before each LF.
std::vector<std::string> header_lines(std::span<const uint8_t> header) {
    std::string text;
    size_t i = 0;
    while (i < header.size()) {
        // Gathers a lead byte and up to three continuation bytes, the longest a UTF-8 character
        // can be.
        size_t j = i + 1;
        while (j < header.size() && (header[j] & 0xC0) == 0x80 && j - i < 4) ++j;
        if (is_valid_utf8(header.subspan(i, j - i))) text.append(reinterpret_cast<const char*>(&header[i]), j - i);
        else {
            text += "\xEF\xBF\xBD";
            // Only the first byte is given up, and the rest is tried again. For E2 82 41, E2 and
            // 82 each become a replacement character and 41 survives as "A".
            j = i + 1;
        }
        i = j;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) lf = text.size();
        std::string line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = lf + 1;
    }
    return lines;
}

// "HTTP/x.y 200 ..." and nothing else passes.
bool status_is_200(std::string_view line) {
    if (!line.starts_with("HTTP/")) return false;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    std::string_view rest = line.substr(sp + 1);
    // The space after the code is required, so "HTTP/1.1 2000 x" fails, and so does a line that
    // ends right after "200".
    return rest.size() >= 4 && rest.substr(0, 3) == "200" && rest[3] == ' ';
}

// The state behind a socket-backed response source. Reads go through a pointer to it, so replacing
// the watch between two reads changes the deadline of the later ones; the socket is borrowed and
// must outlive it.
struct SocketSource {
    Socket* socket;
    WaitWatch watch;
};

Result<void> socket_read(void* self, uint8_t* dst, size_t n) {
    auto* src = static_cast<SocketSource*>(self);
    return recv_exact(*src->socket, dst, n, src->watch);
}

// Here the sink's state is a pointer to the descriptor, which must stay open and in scope for the
// whole copy.
Result<void> fd_write(void* self, std::span<const uint8_t> bytes) { return write_all_fd(*static_cast<int*>(self), bytes); }

// Accepts only a real directory that belongs to the calling user and that neither group nor others
// can write. Because lstat does not follow links, a symbolic link fails the directory test even if
// it points to a suitable directory.
Result<void> check_private_dir(const std::string& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return fail(EngineError::io_os(errno));
    auto unsafe = [&](const char* why) {
        return fail(EngineError::io_msg("unsafe object cache directory " + dir + ": " + why));
    };
    if (!S_ISDIR(st.st_mode)) return unsafe("not a directory");
    if (st.st_uid != ::getuid()) return unsafe("owned by another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return unsafe("writable by other users");
    return {};
}

// Creates the missing directories between the cache directory and the file.
Result<void> make_parents(const std::string& cache_dir, std::string_view object_name) {
    // Works from the outermost directory inward, as mkdir creates one level at a time. For
    // "h_8080/a/b.bin" it makes "h_8080", then "h_8080/a"; the part after the last slash is the
    // file and is left alone.
    size_t pos = 0;
    for (;;) {
        size_t slash = object_name.find('/', pos);
        if (slash == std::string_view::npos) return {};
        std::string d = cache_dir + "/" + std::string(object_name.substr(0, slash));
        // An existing entry is no error here, as another fetch may have made it, but the lstat
        // below must still find a directory and not a link or a file.
        if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return fail(EngineError::io_os(errno));
        struct stat st;
        if (::lstat(d.c_str(), &st) != 0) return fail(EngineError::io_os(errno));
        if (!S_ISDIR(st.st_mode)) return fail(EngineError::io_msg("object cache entry " + d + " is not a directory"));
        pos = slash + 1;
    }
}

// The cache file's path with its extension replaced by "fetch-{pid}-{n}".
std::string temp_path_of(const std::string& path) {
    // The process id separates processes and the counter separates downloads within one. Relaxed
    // order is enough because only the uniqueness of the number matters.
    static std::atomic<uint64_t> counter{0};
    const std::string ext = "fetch-" + std::to_string(::getpid()) + "-" +
                            std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // A dot counts as an extension only inside the file name and not as its first character.
    // "/c/h/a.bin" becomes "/c/h/a.fetch-12-0", but "/c/ex.com/data" has its last dot in a
    // directory and gets the suffix appended. Either way the temporary file shares the target's
    // directory, which keeps the rename within that directory.
    if (dot == std::string::npos || dot <= base) return path + "." + ext;
    return path.substr(0, dot + 1) + ext;
}

// Downloads the URL into a fresh temporary file and renames it over the
// cache file; the temporary file never outlives a failure. Every wait
// watches this thread's fetch cancel flag, and the request, the header and
// the body each must arrive within their transfer deadline.
Result<void> download(std::string_view url, const ObjectUrl& u, const std::string& cache_dir,
                      const std::string& file) {
    const WaitWatch watch{tl_fetch_cancel, 0};
    Socket s = DV_TRY(tcp_connect(u.host, u.port, watch));
    std::string req = http_request_bytes(u);
    DV_TRY_VOID(send_all(s, {reinterpret_cast<const uint8_t*>(req.data()), req.size()}, transfer_watch(watch, req.size())));
    SocketSource src{&s, transfer_watch(watch, MAX_RESPONSE_HEADER)};
    std::vector<uint8_t> header = DV_TRY(read_response_header({socket_read, &src}));
    const uint64_t length = DV_TRY(response_body_length(url, header));
    // The announced length is refused before a byte is written when the
    // cache could not keep it; the copy then stops at exactly that length.
    DV_TRY_VOID(check_body_length(url, length, object_cache_budget()));
    DV_TRY_VOID(make_parents(cache_dir, u.object_name));
    const std::string tmp = temp_path_of(file);
    // O_EXCL makes the open fail if the name already exists, so the download never writes into a
    // file it did not create.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(EngineError::io_os(errno));
    // The body gets its own deadline, based on its length. The source holds a pointer to this
    // object, so the change takes effect for the copy below.
    src.watch = transfer_watch(watch, length);
    Result<void> r = copy_response_body({socket_read, &src}, {fd_write, &fd}, length);
    // Syncing comes before the rename, so the final name appears only once the contents have been
    // flushed. Each later step runs only if the earlier ones succeeded, except the close, which
    // always runs and reports its own error only when there is no earlier one.
    if (r) r = full_sync_fd(fd);
    if (::close(fd) != 0 && r) r = fail(EngineError::io_os(errno));
    if (r && ::rename(tmp.c_str(), file.c_str()) != 0) r = fail(EngineError::io_os(errno));
    if (!r) ::unlink(tmp.c_str());
    return r;
}

// The object name of an authority: '_' escaped first, so that the ':' of a
// port written '_' cannot meet a host's own '_' ('%' never appears in an
// authority).
std::string authority_object_name(std::string_view authority) {
    // "a:80" becomes "a_80" while the host "a_80" becomes "a%5F80", so the two get separate cache
    // directories.
    std::string out;
    for (char c : authority) {
        if (c == '_') out += "%5F";
        else out += c == ':' ? '_' : c;
    }
    return out;
}

}  // namespace

Result<ObjectUrl> parse_object_url(std::string_view url) {
    if (!url.starts_with(HTTP_PREFIX)) return fail(bad_url(url));
    std::string_view rest = after_scheme(url);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return fail(bad_url(url));
    // Only printable ASCII without spaces passes. The request builder copies path and authority in
    // unescaped, and a space or line break there would change the request's structure.
    for (char c : rest)
        if (uint8_t(c) <= 0x20 || uint8_t(c) > 0x7e) return fail(bad_url(url));
    // A leading slash would mean an empty authority. A ".." segment would let the object name,
    // which is used as a relative path, climb out of the cache directory.
    if (rest.starts_with('/') || has_dotdot_segment(rest)) return fail(bad_url(url));
    ObjectUrl u;
    u.authority = std::string(rest.substr(0, slash));
    if (!split_authority(u.authority, u.host, u.port)) return fail(bad_url(url));
    u.path = std::string(rest.substr(slash + 1));
    u.object_name = authority_object_name(u.authority) + "/" + u.path;
    return u;
}

// Expects the fields of a parsed address and does no escaping itself. Host repeats the authority
// as written, including any port.
std::string http_request_bytes(const ObjectUrl& url) {
    return "GET /" + url.path + " HTTP/1.1\r\nHost: " + url.authority + "\r\nConnection: close\r\n\r\n";
}

// Reads one byte at a time so that nothing past the blank line is consumed and the next read
// starts at the first body byte. The terminator is tested before the size, so a header of exactly
// the maximum length still passes.
Result<std::vector<uint8_t>> read_response_header(ResponseSource src) {
    std::vector<uint8_t> h;
    for (;;) {
        if (h.size() >= 4 && std::memcmp(h.data() + h.size() - 4, "\r\n\r\n", 4) == 0) return h;
        if (h.size() >= MAX_RESPONSE_HEADER) return fail(EngineError::io_msg("oversized response header"));
        uint8_t b = 0;
        DV_TRY_VOID(src.read(src.self, &b, 1));
        h.push_back(b);
    }
}

Result<void> check_body_length(std::string_view url, uint64_t length, uint64_t budget) {
    if (length <= budget) return {};
    return fail(EngineError::io_msg("object fetch " + std::string(url) + ": content length " + std::to_string(length) +
                                    " exceeds the object cache budget of " + std::to_string(budget) + " bytes"));
}

// Reads exactly n bytes and never asks for more, so the source need not reach its end. With n of
// zero the buffer is empty and neither callback runs; a failure leaves the chunks already written
// in the sink for the caller to discard.
Result<void> copy_response_body(ResponseSource src, BodySink sink, uint64_t n) {
    std::vector<uint8_t> buf(size_t(std::min(n, FETCH_COPY_BYTES)));
    while (n > 0) {
        const size_t chunk = size_t(std::min<uint64_t>(n, buf.size()));
        DV_TRY_VOID(src.read(src.self, buf.data(), chunk));
        DV_TRY_VOID(sink.write(sink.self, {buf.data(), chunk}));
        n -= chunk;
    }
    return {};
}

// Judges the header in order: status, then transfer encoding, then length. Header names must match
// right up to the colon, ignoring case.
Result<uint64_t> response_body_length(std::string_view url, std::span<const uint8_t> header) {
    std::vector<std::string> lines = header_lines(header);
    const std::string status = lines.empty() ? std::string() : lines[0];
    if (!status_is_200(status)) return fail(EngineError::io_msg("object fetch " + std::string(url) + ": " + status));
    // Only a body sent as it stands is read: one framed in chunks (or
    // otherwise encoded) would be cached with its framing as its content,
    // whatever length the header also gives.
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "transfer-encoding")) continue;
        std::string_view coding = trim(line.substr(colon + 1));
        if (!iequals(coding, "identity"))
            return fail(EngineError::io_msg("object fetch " + std::string(url) + ": transfer encoding " +
                                            std::string(coding) + " is not supported"));
    }
    // Every usable Content-Length must agree: a body cached under the wrong
    // one of two would be kept truncated (or padded) for good.
    std::optional<uint64_t> length;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "content-length")) continue;
        std::optional<uint64_t> n = decimal_u64(trim(line.substr(colon + 1)));
        // A value that does not parse is passed over, not treated as a conflict; if no other line
        // supplies a length, the fetch fails at the end.
        if (!n) continue;
        if (length && *length != *n)
            return fail(EngineError::io_msg("object fetch " + std::string(url) + ": conflicting content lengths"));
        length = n;
    }
    if (length) return *length;
    return fail(EngineError::io_msg("object fetch " + std::string(url) + ": no content length"));
}

// An unset or empty TMPDIR falls back to "/tmp". The user id in the name gives each user a
// separate directory.
std::string object_cache_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/dravik-objects-" + std::to_string(::getuid());
}

// The check runs whether the directory was just made or already there, so an existing one is used
// only if it meets the same ownership and permission rules.
Result<std::string> ensure_object_cache_dir() {
    std::string dir = object_cache_dir();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(EngineError::io_os(errno));
    DV_TRY_VOID(check_private_dir(dir));
    return dir;
}

// Remembers the previous flag so that scopes can nest. The flag is borrowed and must outlive the
// scope, which has to end on the thread that opened it because the variable is per thread.
FetchCancelScope::FetchCancelScope(const std::atomic<uint8_t>* cancel) : was_(tl_fetch_cancel) {
    tl_fetch_cancel = cancel;
}

FetchCancelScope::~FetchCancelScope() { tl_fetch_cancel = was_; }

// A path without the HTTP prefix comes back unchanged. A cached regular file is returned without
// asking the server again, so a changed remote object is not noticed while its copy remains.
Result<std::string> object_fetch(std::string_view path) {
    if (!path.starts_with(HTTP_PREFIX)) return std::string(path);
    ObjectUrl u = DV_TRY(parse_object_url(path));
    const std::string dir = DV_TRY(ensure_object_cache_dir());
    const std::string file = dir + "/" + u.object_name;
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        DV_TRY_VOID(download(path, u, dir, file));
        object_cache_trim();
    }
    if (!is_valid_utf8({reinterpret_cast<const uint8_t*>(file.data()), file.size()}))
        return fail(EngineError::io_msg("bad cache path"));
    return file;
}

// Creates and downloads nothing. A bad address, an unsuitable cache directory and an object that
// is not cached all give an empty string, so the caller cannot tell them apart.
std::string object_cache_path(std::string_view path) {
    if (!path.starts_with(HTTP_PREFIX)) return std::string(path);
    Result<ObjectUrl> u = parse_object_url(path);
    if (!u) return {};
    const std::string dir = object_cache_dir();
    if (!check_private_dir(dir)) return {};
    std::string file = dir + "/" + u->object_name;
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return file;
}

// Appends to the list, descending into subdirectories but not through symbolic links. Entries that
// cannot be opened or examined are skipped, so the result is a best effort.
void walk_object_cache(const std::string& dir, std::vector<ObjectCacheEntry>& out) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // On success the directory stream owns the descriptor and closes it in closedir; only when
    // this call fails must it be closed by hand.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    for (;;) {
        // readdir returns null both at the end and on an error and leaves errno alone at the end,
        // so clearing it first is what makes the two distinguishable.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno == 0) break;
            continue;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + std::string(name);
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walk_object_cache(path, out);
            continue;
        }
        out.push_back(ObjectCacheEntry{int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec), uint64_t(st.st_size),
                                       std::move(path)});
    }
    ::closedir(d);
}

// The smaller of the fixed cap and a quarter of the space available to unprivileged users: with 8
// GiB available, the second limit is 2 GiB. The parent directory is measured because the cache
// directory may not exist yet, and if that fails the fixed cap stands alone.
uint64_t object_cache_budget() {
    const std::string dir = object_cache_dir();
    uint64_t budget = OBJECT_CACHE_MAX_BYTES;
    const std::string parent = dir.substr(0, dir.rfind('/'));
    struct statvfs vfs;
    if (::statvfs(parent.empty() ? "/" : parent.c_str(), &vfs) == 0)
        budget = std::min<uint64_t>(budget, uint64_t(vfs.f_frsize) * uint64_t(vfs.f_bavail) / 4);
    return budget;
}

void object_cache_trim() {
    const std::string dir = object_cache_dir();
    const uint64_t budget = object_cache_budget();
    std::vector<ObjectCacheEntry> entries;
    walk_object_cache(dir, entries);
    uint64_t total = 0;
    for (const ObjectCacheEntry& e : entries) total += e.size;
    if (total <= budget) return;
    // Oldest modification first, with nanoseconds breaking ties within a second; entries with
    // equal times keep the order of the walk.
    std::stable_sort(entries.begin(), entries.end(), [](const ObjectCacheEntry& a, const ObjectCacheEntry& b) {
        return a.mtime_sec != b.mtime_sec ? a.mtime_sec < b.mtime_sec : a.mtime_nsec < b.mtime_nsec;
    });
    // Removes only as much as needed. With a budget of 100 and sizes 60, 50 and 30 from the
    // oldest, the total of 140 falls to 80 after one removal and the loop stops. A file that
    // cannot be removed still counts, so the next one is tried.
    for (const ObjectCacheEntry& e : entries) {
        if (total <= budget) break;
        if (::unlink(e.path.c_str()) == 0) total -= e.size;
    }
}

}  // namespace dravik
