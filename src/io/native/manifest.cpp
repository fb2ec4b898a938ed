// Manifest parsing with every check in a fixed order, the version 2 encoder,
// and the atomic in-place replacement of a table's manifest.
#include "io/native/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "blocks/utf8.h"
#include "io/native/fileio.h"
#include "io/native/mapfile.h"

namespace dravik {

namespace {

// Translates a table's manifest between bytes and a Manifest, and puts new bytes in place on disk.
// read_manifest maps the file and passes it to parse_manifest, which moves one ManifestReader
// cursor through it and stops at the first failure. write_manifest encodes everything in memory,
// then either overwrites the file for a scratch table or writes, syncs and renames a temporary
// one. Variable parts are found only through the counts and lengths before them, so parser and
// encoder must keep the same field order.
constexpr uint8_t MANIFEST_MAGIC[8] = {'d', 'v', 'k', 'm', 'a', 'n', 0, 0};
// Upper bounds on what is reserved from counts read in the file. A short manifest claiming
// 4294967295 records reserves room for PRESIZE_RECORDS at most, then fails as truncated; a true
// larger count still grows through push_back.
constexpr uint64_t PRESIZE_COLUMNS = 4096;
constexpr uint64_t PRESIZE_RECORDS = 1 << 20;
constexpr uint64_t PRESIZE_EXTENTS = 256;

EngineError truncated() { return EngineError::format("manifest truncated"); }

// The parse cursor: every read checks the bytes left and leaves the position
// unchanged on failure.
struct ManifestReader {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos = 0;

    // Cannot wrap: pos starts at 10 in a buffer of at least 14 bytes and moves only after a check
    // against what is left.
    uint64_t left() const { return size - pos; }
    Result<std::span<const uint8_t>> read_bytes(uint64_t n) {
        if (n > left()) return fail(truncated());
        std::span<const uint8_t> s(data + pos, size_t(n));
        pos += n;
        return s;
    }
    // Copied with memcpy because names of any length precede the numbers, leaving them unaligned.
    // The value is taken in host byte order, which has to match the little-endian put_u32.
    Result<uint32_t> read_u32() {
        auto b = DV_TRY(read_bytes(4));
        uint32_t v;
        std::memcpy(&v, b.data(), 4);
        return v;
    }
    Result<uint64_t> read_u64() {
        auto b = DV_TRY(read_bytes(8));
        uint64_t v;
        std::memcpy(&v, b.data(), 8);
        return v;
    }
    // Reads a 32-bit length and that many bytes. The failures after the length was read put pos
    // back to start, as read_u32 has already moved it.
    Result<std::string> read_text(std::string_view field) {
        uint64_t start = pos;
        uint32_t len = DV_TRY(read_u32());
        // A length larger than the whole manifest gets its own message. In a 200-byte manifest
        // with 10 bytes left, length 300 fails here and length 50 fails below as truncated.
        if (len > size) {
            pos = start;
            return fail(EngineError::format(std::string()+to_text(field) + " length " + to_text(len) + " exceeds manifest size"));
        }
        if (len > left()) {
            pos = start;
            return fail(truncated());
        }
        std::span<const uint8_t> b(data + pos, len);
        if (!is_valid_utf8(b)) {
            pos = start;
            return fail(EngineError::format(std::string()+to_text(field) + " is not valid text"));
        }
        pos += len;
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
};

// Refuses two dots anywhere, so a name such as "a..b" is turned down as well.
bool escapes_directory(std::string_view name) {
    return name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos;
}

// A wrapped sum could match the row count by chance: lanes of 2^63, 2^63 and 5 would add up to 5.
// Here the sum sticks at UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace

// Searches from the back, so of several extents with one tag the last listed wins. The pointer is
// into extents and lasts only while that vector is unchanged.
const SideExtent* ManifestColumn::last_extent(ExtentTag tag) const {
    for (auto it = extents.rbegin(); it != extents.rend(); ++it)
        if (it->tag == uint16_t(tag)) return &*it;
    return nullptr;
}

// Both dictionary forms compete in one search: the later in the list wins, whichever its tag.
const SideExtent* ManifestColumn::dict_extent() const {
    for (auto it = extents.rbegin(); it != extents.rend(); ++it)
        if (it->tag == uint16_t(ExtentTag::DictRecords) || it->tag == uint16_t(ExtentTag::DictFsst)) return &*it;
    return nullptr;
}

const ManifestColumn* Manifest::find(std::string_view name) const {
    for (const auto& c : columns)
        if (c.name == name) return &c;
    return nullptr;
}

// Pads to at least three digits: 7 gives c007.dvk, 1234 gives c1234.dvk.
std::string column_file_name(uint64_t index) {
    std::string digits = std::to_string(index);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return "c" + digits + ".dvk";
}

ManifestColumn column_entry(std::string name, Kind kind, uint64_t index) {
    ManifestColumn entry;
    entry.name = std::move(name);
    entry.kind = kind;
    entry.file = column_file_name(index);
    return entry;
}

// Accepts 0 to 3 and 16 to 18; code 4 is refused with a message of its own.
Result<Kind> column_kind_from_byte(uint8_t code) {
    if (code > 18 || (code >= 5 && code <= 15)) return fail(EngineError::format(std::string("unknown kind code ") + to_text(code)));
    if (code == 4) return fail(EngineError::format("table kind is not a column kind"));
    return Kind(code);
}

bool is_valid_utf8(std::span<const uint8_t> b) { return utf8_valid(b.data(), b.size()); }

// With wanted set, the other columns still appear with name, kind and file, but with empty records
// and extents, and their row sums go unchecked. A wanted name that the table lacks is no error
// here.
Result<Manifest> parse_manifest(std::span<const uint8_t> bytes, const std::optional<std::vector<std::string>>& wanted) {
    if (bytes.size() < 8) return fail(truncated());
    if (std::memcmp(bytes.data(), MANIFEST_MAGIC, 8) != 0) return fail(EngineError::format("bad manifest magic"));
    // The size is tested in steps, so a 9-byte file with a wrong magic reports the magic and not
    // truncation.
    if (bytes.size() < 10) return fail(truncated());
    uint16_t version;
    std::memcpy(&version, bytes.data() + 8, 2);
    if (version != 1 && version != 2) return fail(EngineError::format("unsupported format version"));
    if (bytes.size() < 14) return fail(truncated());
    ManifestReader r{bytes.data(), bytes.size(), 10};
    uint32_t ncols = DV_TRY(r.read_u32());
    Manifest m;
    m.total_rows = DV_TRY(r.read_u64());
    m.columns.reserve(std::min<uint64_t>(ncols, PRESIZE_COLUMNS));
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string_view> wanted_names;
    if (wanted) wanted_names.insert(wanted->begin(), wanted->end());
    for (uint32_t ci = 0; ci < ncols; ++ci) {
        ManifestColumn col;
        col.name = DV_TRY(r.read_text("column name"));
        auto kb = DV_TRY(r.read_bytes(1));
        col.kind = DV_TRY(column_kind_from_byte(kb[0]));
        col.file = DV_TRY(r.read_text("column file name"));
        if (escapes_directory(col.file))
            return fail(EngineError::format("column file name escapes the table directory"));
        uint32_t nrec = DV_TRY(r.read_u32());
        const bool want = !wanted || wanted_names.contains(col.name);
        if (want) {
            col.records.reserve(std::min<uint64_t>(nrec, PRESIZE_RECORDS));
            uint64_t sum = 0;
            for (uint32_t k = 0; k < nrec; ++k) {
                uint64_t off = DV_TRY(r.read_u64());
                uint64_t lanes = DV_TRY(r.read_u64());
                col.records.push_back({off, lanes});
                sum = saturating_add(sum, lanes);
            }
            // A column without records sums to 0 and so passes only in a table of no rows.
            if (sum != m.total_rows)
                return fail(EngineError::format(std::string("column ") + to_text(col.name) + " rows disagree with the table"));
        } else {
            // Skipped in one step but still bounds-checked. The count is below 2^32, so the
            // product stays below 2^36.
            DV_TRY(r.read_bytes(16 * uint64_t(nrec)));
        }
        // In version 1 a column ends after its records.
        if (version == 2) {
            uint32_t next = DV_TRY(r.read_u32());
            if (want) col.extents.reserve(std::min<uint64_t>(next, PRESIZE_EXTENTS));
            for (uint32_t e = 0; e < next; ++e) {
                auto tb = DV_TRY(r.read_bytes(2));
                SideExtent ext;
                std::memcpy(&ext.tag, tb.data(), 2);
                // Kept uninterpreted so that encode_manifest can write both fields back unchanged.
                ext.reserved_a = DV_TRY(r.read_u64());
                ext.reserved_b = DV_TRY(r.read_u64());
                uint32_t np = DV_TRY(r.read_u32());
                if (want) {
                    ext.pieces.reserve(std::min<uint64_t>(np, PRESIZE_RECORDS));
                    for (uint32_t p = 0; p < np; ++p) {
                        uint64_t off = DV_TRY(r.read_u64());
                        uint64_t len = DV_TRY(r.read_u64());
                        ext.pieces.push_back({off, len});
                    }
                    col.extents.push_back(std::move(ext));
                } else {
                    DV_TRY(r.read_bytes(16 * uint64_t(np)));
                }
            }
        }
        // Runs for unwanted columns too, and after the column's body, so damage inside a repeated
        // column is reported before the repetition.
        if (!seen.insert(col.name).second)
            return fail(EngineError::format(std::string("duplicate column name ") + to_text(col.name)));
        m.columns.push_back(std::move(col));
    }
    if (r.left() != 0) return fail(EngineError::format("trailing bytes after manifest"));
    return m;
}

// Expects a manifest parsed in full: a column that parse_manifest skipped as unwanted has no
// records and would be written with a count of 0. Counts and text lengths are cut to 32 bits, so
// they must stay below 2^32.
std::vector<uint8_t> encode_manifest(const Manifest& m) {
    std::vector<uint8_t> b;
    put_bytes(b, MANIFEST_MAGIC, 8);
    put_u16(b, MANIFEST_VERSION);
    put_u32(b, uint32_t(m.columns.size()));
    put_u64(b, m.total_rows);
    for (const auto& c : m.columns) {
        put_u32(b, uint32_t(c.name.size()));
        put_bytes(b, c.name.data(), c.name.size());
        put_u8(b, uint8_t(c.kind));
        put_u32(b, uint32_t(c.file.size()));
        put_bytes(b, c.file.data(), c.file.size());
        put_u32(b, uint32_t(c.records.size()));
        for (const auto& rr : c.records) put_u64(b, rr.offset), put_u64(b, rr.lanes);
        put_u32(b, uint32_t(c.extents.size()));
        for (const auto& e : c.extents) {
            put_u16(b, e.tag);
            put_u64(b, e.reserved_a);
            put_u64(b, e.reserved_b);
            put_u32(b, uint32_t(e.pieces.size()));
            for (const auto& p : e.pieces) put_u64(b, p.offset), put_u64(b, p.length);
        }
    }
    return b;
}

std::string join_table_path(std::string_view dir, std::string_view name) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    // After the trimming, "t//" and "m" give "t/m", "/" gives "/m", and an empty dir gives "m",
    // relative to the working directory.
    std::string p(dir);
    if (!p.empty() && p != "/") p += '/';
    p += name;
    return p;
}

Result<Manifest> read_manifest(std::string_view dir, const std::optional<std::vector<std::string>>& wanted) {
    Mapping m = DV_TRY(map_file(join_table_path(dir, MANIFEST_FILE)));
    MappingGuard guard(m);
    return parse_manifest(guard.bytes(), wanted);
}

Result<void> write_manifest(std::string_view dir, const Manifest& m) {
    std::string tmp = join_table_path(dir, MANIFEST_TMP_FILE);
    std::string dst = join_table_path(dir, MANIFEST_FILE);
    if (tmp.find('\0') != std::string::npos)
        return fail(EngineError::io_msg("file name contained an unexpected NUL byte"));
    if (scratch_writes_active()) {
        // A scratch table (a spill run) has one writer and no reader until it
        // is written: its manifest is overwritten where it stands, not renamed
        // over, which on some file systems would force the new file's
        // write-back at every append.
        int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return fail(EngineError::io_os(errno));
        std::vector<uint8_t> bytes = encode_manifest(m);
        Result<void> done = write_all_fd(fd, bytes);
        // The open does not truncate, so a shorter manifest would keep the old tail: 500 bytes
        // over 800 leave 300, which parse_manifest refuses as trailing bytes.
        if (done && ::ftruncate(fd, off_t(bytes.size())) != 0) done = fail(EngineError::io_os(errno));
        ::close(fd);
        return done;
    }
    // Writers call this under the table's write lock, so a temporary file
    // standing here is a leftover of a killed writer.
    ::unlink(tmp.c_str());
    // O_EXCL fails if the name has reappeared since the unlink, so the descriptor always refers to
    // a new, empty file and needs no ftruncate.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(EngineError::io_os(errno));
    std::vector<uint8_t> bytes = encode_manifest(m);
    // Wrapped in a lambda so that an early return still reaches the close below. The sync precedes
    // the rename; otherwise a crash could leave the final name on contents that never reached the
    // disk.
    auto done = [&]() -> Result<void> {
        DV_TRY_VOID(write_all_fd(fd, bytes));
        DV_TRY_VOID(full_sync_fd(fd));
        if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(EngineError::io_os(errno));
        return {};
    }();
    ::close(fd);
    // The rename is the last step that can fail, so the old manifest still stands here. The
    // temporary file stays too, until the next call unlinks it.
    if (!done) return done;
    // Syncing the directory makes the rename itself durable. Its failure is not reported, because
    // readers already see the new manifest.
    std::string d(dir.empty() ? "." : dir);
    int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)full_sync_fd(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace dravik
