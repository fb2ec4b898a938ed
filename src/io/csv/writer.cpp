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

// Lines handed on whole, written in blocks of WRITE_BUFFER_BYTES.
class OutBuffer {
public:
    explicit OutBuffer(TempFile& f) : f_(f) { buf_.reserve(WRITE_BUFFER_BYTES); }
    Result<void> put(const std::string& line) {
        if (buf_.size() + line.size() > WRITE_BUFFER_BYTES) {
            DV_TRY_VOID(flush());
            if (line.size() >= WRITE_BUFFER_BYTES) return f_.write_all(line.data(), line.size());
        }
        buf_.append(line);
        return {};
    }
    Result<void> flush() {
        DV_TRY_VOID(f_.write_all(buf_.data(), buf_.size()));
        buf_.clear();
        return {};
    }

private:
    TempFile& f_;
    std::string buf_;
};

// One window of a column, decoded.
using Decoded = KindLanes;

Decoded decode_window(const CellRef& col, uint64_t offset, uint64_t len) {
    CellRef part = offset == 0 && len == col->lanes ? col : slice_column(col, offset, len);
    return vector_into_kind_lanes(part.get());
}

void append_int(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void format_csv_float(double v, std::string& out) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::signbit(v)) out.push_back('-'), v = -v;
    if (std::isinf(v)) {
        out += "inf";
        return;
    }
    if (v == 0) {
        out += "0.0";
        return;
    }
    char buf[40];
    if (v < 1e16 && v >= 1e-4) {
        // The shortest round-trip text in plain notation is those digits
        // placed about the point; a whole number gains ".0".
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        out.append(buf, r.ptr);
        if (std::memchr(buf, '.', size_t(r.ptr - buf)) == nullptr) out += ".0";
        return;
    }
    // Shortest round-trip digits d1.d2d3... and the decimal exponent.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, size_t(r.ptr - buf));
    size_t e_pos = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    std::from_chars(s.data() + e_pos + 1 + (s[e_pos + 1] == '+'), s.data() + s.size(), exp);
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    append_int(out, exp);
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

}  // namespace

Result<void> write_csv_field(std::string_view text, std::string& line, uint64_t line_no) {
    // One pass over the text classes every byte at once.
    uint8_t seen = 0;
    for (char c : text) seen |= FIELD_BYTE_CLASS[uint8_t(c)];
    if (seen & 2) return fail(EngineError::csv(NEWLINE_TEXT, line_no));
    if (!text.empty() && seen == 0) {
        line.append(text);
        return {};
    }
    line.push_back('"');
    for (char c : text) {
        line.push_back(c);
        if (c == '"') line.push_back('"');
    }
    line.push_back('"');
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
        for (uint64_t r = 0; r < len; ++r) {
            line.clear();
            const uint64_t line_no = base + r + 2;
            for (size_t c = 0; c < window.size(); ++c) {
                if (c) line.push_back(',');
                const Decoded& d = window[c];
                if (!d.validity()[r]) continue;
                switch (d.kind) {
                    case Kind::Int: append_int(line, d.ints.values[r]); break;
                    case Kind::Float: format_csv_float(d.floats.values[r], line); break;
                    case Kind::Bool: line += d.bools.values[r] ? "true" : "false"; break;
                    case Kind::Str: DV_TRY_VOID(write_csv_field(d.strs.values[r], line, line_no)); break;
                    case Kind::Date: line += format_date(d.ints.values[r]); break;
                    case Kind::Timestamp: line += format_timestamp(d.ints.values[r]); break;
                    case Kind::Time: line += format_time(d.ints.values[r]); break;
                    case Kind::Table: stop_unreachable("tables hold no table columns");
                }
            }
            // A lone null would be an empty line, which reads back as no record.
            if (window.size() == 1 && line.empty()) line += "\"\"";
            line.push_back('\n');
            DV_TRY_VOID(out.put(line));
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
