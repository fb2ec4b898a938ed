// The CSV writer: "," between fields, a header of column names, a line feed
// after every line, quotes only where a text needs them and an empty field for
// a null. The file is written as a new temporary beside the target, synced and
// renamed over it; on any failure the temporary is removed and an old file at
// the target stays as it was.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "decode/decode.h"
#include "io/csv/csv.h"
#include "kernels/slice.h"
#include "kernels/table.h"
#include "temporal/temporal.h"

namespace dravik {

namespace {

constexpr uint64_t WRITE_BUFFER_BYTES = 8192;
// Rows decoded at a time, so a large table is never held twice in memory.
constexpr uint64_t WRITE_WINDOW_ROWS = 65536;
constexpr const char NEWLINE_TEXT[] = "string contains a newline, which csv cannot represent";

// The file a path names, following symbolic links (a missing file is named by
// the path itself).
std::string resolve_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(4096, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || size_t(n) >= target.size()) return path;
        target.resize(size_t(n));
        if (!target.empty() && target[0] != '/') {
            auto slash = path.rfind('/');
            target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
        path = std::move(target);
    }
    return path;
}

std::string random_tag() {
    uint8_t raw[8] = {};
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += size_t(n);
    }
    if (got < sizeof raw) {
        // No random source: the process id and a clock still make the name
        // unlikely to repeat, and O_EXCL refuses a name that exists.
        uint64_t w = uint64_t(::getpid()) << 32 ^ uint64_t(::clock());
        std::memcpy(raw, &w, sizeof raw);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : raw) s.push_back(HEX[b >> 4]), s.push_back(HEX[b & 15]);
    return s;
}

// The open temporary: removed again unless committed.
class TempFile {
public:
    TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    TempFile(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    Result<void> write_all(const char* p, uint64_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(EngineError::io_os(errno));
            }
            p += w, n -= uint64_t(w);
        }
        return {};
    }
    Result<void> commit(const std::string& target) {
        if (::fsync(fd_) != 0) return fail(EngineError::io_os(errno));
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return fail(EngineError::io_os(errno));
        if (::rename(path_.c_str(), target.c_str()) != 0) return fail(EngineError::io_os(errno));
        committed_ = true;
        return {};
    }

private:
    std::string path_;
    int fd_;
    bool committed_ = false;
};

// Lines written in blocks of WRITE_BUFFER_BYTES. A line is handed on whole
// (`put`) or built field by field straight in the buffer (`room`, `done`).
class OutBuffer {
public:
    explicit OutBuffer(TempFile& f) : f_(f), buf_(new char[WRITE_BUFFER_BYTES]), cap_(WRITE_BUFFER_BYTES) {}
    Result<void> put(const std::string& line) {
        char* p = DV_TRY(room(line.size()));
        std::memcpy(p, line.data(), line.size());
        done(p + line.size());
        return {};
    }
    // Room for n more bytes at the buffer's end, ended by `done` with the end
    // of what was written there: what the buffer holds is written out first
    // when they would not fit, and a field longer than the buffer grows it.
    Result<char*> room(uint64_t n) {
        if (len_ + n > WRITE_BUFFER_BYTES) {
            DV_TRY_VOID(flush());
            if (n > cap_) {
                buf_.reset(new char[n]);
                cap_ = n;
            }
        }
        return buf_.get() + len_;
    }
    void done(const char* end) { len_ = uint64_t(end - buf_.get()); }
    Result<void> flush() {
        DV_TRY_VOID(f_.write_all(buf_.get(), len_));
        len_ = 0;
        return {};
    }

private:
    TempFile& f_;
    std::unique_ptr<char[]> buf_;
    uint64_t cap_;
    uint64_t len_ = 0;
};

// One window of a column, decoded.
using Decoded = KindLanes;

Decoded decode_window(const CellRef& col, uint64_t offset, uint64_t len) {
    CellRef part = offset == 0 && len == col->lanes ? col : slice_column(col, offset, len);
    return vector_into_kind_lanes(part.get());
}

// The most bytes a Float's text takes (sign, 17 digits, point or exponent).
constexpr uint64_t FLOAT_TEXT_MAX = 48;

template <size_t N>
char* put_text(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

// A Float's text at p, at most FLOAT_TEXT_MAX bytes; the end returned.
char* put_float(char* p, double v) {
    if (std::isnan(v)) return put_text(p, "NaN");
    if (std::signbit(v)) *p++ = '-', v = -v;
    if (std::isinf(v)) return put_text(p, "inf");
    if (v == 0) return put_text(p, "0.0");
    if (v < 1e16 && v >= 1e-4) {
        // The shortest round-trip text in plain notation is those digits
        // placed about the point; a whole number gains ".0".
        char* end = std::to_chars(p, p + 40, v, std::chars_format::fixed).ptr;
        if (std::memchr(p, '.', size_t(end - p)) == nullptr) end = put_text(end, ".0");
        return end;
    }
    // The shortest round-trip digits d1.d2d3... as they stand, then the
    // decimal exponent without its plus sign or leading zeros.
    char buf[40];
    const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', size_t(end - buf)));
    std::memcpy(p, buf, size_t(e - buf));
    p += e - buf;
    *p++ = 'e';
    const char* x = e + 1;
    if (*x == '-') *p++ = '-';
    if (*x == '-' || *x == '+') ++x;
    while (x + 1 < end && *x == '0') ++x;
    std::memcpy(p, x, size_t(end - x));
    return p + (end - x);
}

}  // namespace

void format_csv_float(double v, std::string& out) {
    char buf[FLOAT_TEXT_MAX];
    out.append(buf, put_float(buf, v));
}

namespace {

// Per byte: 1 when a text holding it must be quoted, 2 for the line feed,
// which no field may hold.
constexpr std::array<uint8_t, 256> FIELD_BYTE_CLASS = [] {
    std::array<uint8_t, 256> t{};
    t[uint8_t(',')] = t[uint8_t('"')] = t[uint8_t('\r')] = 1;
    t[uint8_t('\n')] = 2;
    return t;
}();

// The most bytes a text's field takes: every byte a doubled quote, and the
// two quotes about it.
uint64_t field_text_max(std::string_view text) { return 2 * uint64_t(text.size()) + 2; }

// A text as one field at p (room for field_text_max bytes), quoted when it
// must be; the end returned, or the error for a text holding a line feed.
Result<char*> put_field(char* p, std::string_view text, uint64_t line_no) {
    // One pass over the text classes every byte at once.
    uint8_t seen = 0;
    for (char c : text) seen |= FIELD_BYTE_CLASS[uint8_t(c)];
    if (seen & 2) return fail(EngineError::csv(NEWLINE_TEXT, line_no));
    if (!text.empty() && seen == 0) {
        std::memcpy(p, text.data(), text.size());
        return p + text.size();
    }
    *p++ = '"';
    for (char c : text) {
        *p++ = c;
        if (c == '"') *p++ = '"';
    }
    *p++ = '"';
    return p;
}

}  // namespace

Result<void> write_csv_field(std::string_view text, std::string& line, uint64_t line_no) {
    const size_t at = line.size();
    line.resize(at + field_text_max(text));
    Result<char*> end = put_field(line.data() + at, text, line_no);
    line.resize(end ? size_t(*end - line.data()) : at);
    if (!end) return fail(end.error());
    return {};
}

Result<void> write_csv(const Cell* table, std::string_view path) {
    const std::vector<std::string> names = table_column_names(table);
    for (const auto& n : names)
        if (n.find('\n') != std::string::npos) return fail(EngineError::csv(NEWLINE_TEXT, 1));
    if (path.find('\0') != std::string_view::npos)
        return fail(EngineError::io_msg("file name contained an unexpected NUL byte"));
    const std::vector<CellRef> columns = table_columns_range(table, 0, names.size());
    const uint64_t rows = columns.empty() ? 0 : columns[0]->lanes;

    const std::string target = resolve_target(std::string(path));
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmp_path;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp_path = dir + name + "." + random_tag() + ".tmp";
        fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail(EngineError::io_os(errno));
    }
    if (fd < 0) return fail(EngineError::io_os(EEXIST));
    TempFile tmp(tmp_path, fd);
    OutBuffer out(tmp);

    std::string line;
    line.reserve(256);
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) line.push_back(',');
        DV_TRY_VOID(write_csv_field(names[i], line, 1));
    }
    line.push_back('\n');
    DV_TRY_VOID(out.put(line));

    std::vector<Decoded> window;
    for (uint64_t base = 0; base < rows; base += WRITE_WINDOW_ROWS) {
        const uint64_t len = std::min(WRITE_WINDOW_ROWS, rows - base);
        window.clear();
        for (const auto& c : columns) window.push_back(decode_window(c, base, len));
        // Each field is built straight in the write buffer: its separator and
        // text in room for the most bytes it can take.
        for (uint64_t r = 0; r < len; ++r) {
            const uint64_t line_no = base + r + 2;
            bool empty = true;
            for (size_t c = 0; c < window.size(); ++c) {
                const Decoded& d = window[c];
                const bool valid = d.validity()[r];
                uint64_t most = 1;
                std::string temporal;
                if (valid) {
                    switch (d.kind) {
                        case Kind::Int: most += 20; break;
                        case Kind::Float: most += FLOAT_TEXT_MAX; break;
                        case Kind::Bool: most += 5; break;
                        case Kind::Str: most += field_text_max(d.strs.values[r]); break;
                        case Kind::Date: temporal = format_date(d.ints.values[r]); break;
                        case Kind::Timestamp: temporal = format_timestamp(d.ints.values[r]); break;
                        case Kind::Time: temporal = format_time(d.ints.values[r]); break;
                        case Kind::Table: stop_unreachable("tables hold no table columns");
                    }
                    most += temporal.size();
                }
                char* p = DV_TRY(out.room(most));
                if (c) *p++ = ',';
                if (valid) {
                    empty = false;
                    switch (d.kind) {
                        case Kind::Int: p = std::to_chars(p, p + 20, d.ints.values[r]).ptr; break;
                        case Kind::Float: p = put_float(p, d.floats.values[r]); break;
                        case Kind::Bool: p = d.bools.values[r] ? put_text(p, "true") : put_text(p, "false"); break;
                        case Kind::Str: p = DV_TRY(put_field(p, d.strs.values[r], line_no)); break;
                        default:
                            std::memcpy(p, temporal.data(), temporal.size());
                            p += temporal.size();
                    }
                }
                out.done(p);
            }
            // A lone null would be an empty line, which reads back as no record.
            char* p = DV_TRY(out.room(3));
            if (window.size() == 1 && empty) p = put_text(p, "\"\"");
            *p++ = '\n';
            out.done(p);
        }
    }
    DV_TRY_VOID(out.flush());
    DV_TRY_VOID(tmp.commit(target));
    std::string dir_path = dir.empty() ? std::string(".") : dir;
    int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace dravik
