// The appender: one buffer per column file, written at the file's aligned end
// with one write and one sync; the manifest rename makes the rows visible.
#include "io/native/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "alloc/mapping.h"
#include "blocks/layout.h"
#include "decode/decode.h"
#include "io/native/fileio.h"
#include "io/native/manifest.h"
#include "io/native/mapfile.h"
#include "io/native/reader.h"
#include "io/native/record.h"
#include "io/native/storage.h"
#include "io/native/writer.h"
#include "io/native/writer_dict.h"
#include "io/sketch.h"
#include "kernels/table.h"

namespace dravik {

namespace {

// Closes the descriptor on each way out of append_column, including the early returns inside
// DV_TRY.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool is_dict_tag(uint16_t t) { return t == uint16_t(ExtentTag::DictRecords) || t == uint16_t(ExtentTag::DictFsst); }

void merge_old_sketch(const std::string& path, const ManifestColumn& col, SketchRegisters& regs, Result<void>& err) {
    const SideExtent* ext = nullptr;
    for (const SideExtent& e : col.extents)
        if (e.tag == uint16_t(ExtentTag::Sketch)) {
            ext = &e;
            break;
        }
    if (!ext) return;
    struct stat st;
    Result<int> opened = open_regular_file(path, O_NOFOLLOW, &st);
    if (!opened) {
        err = fail(std::move(opened).error());
        return;
    }
    const int fd = *opened;
    const uint64_t size = uint64_t(st.st_size);
    std::vector<uint8_t> bytes;
    for (const ExtentPiece& p : ext->pieces) {
        // Written as a subtraction so that a huge offset plus length cannot wrap round and pass.
        if (p.offset > size || p.length > size - p.offset) continue;
        if (bytes.size() + p.length > SKETCH_BLOB_BYTES) {
            bytes.clear();
            bytes.resize(SKETCH_BLOB_BYTES + 1);  // malformed: too long
            break;
        }
        size_t at = bytes.size();
        bytes.resize(at + p.length);
        if (!pread_exact(fd, p.offset, bytes.data() + at, p.length)) {
            // A read that ends early may leave errno at 0, so EIO stands in for it.
            err = fail(EngineError::io_os(errno ? errno : EIO));
            ::close(fd);
            return;
        }
    }
    ::close(fd);
    // Registers combine by taking the larger of each pair, which gives the registers of the union
    // of both sets of values.
    if (auto old = parse_sketch_blob(bytes))
        for (size_t j = 0; j < SKETCH_REGISTERS; ++j) regs[j] = std::max(regs[j], (*old)[j]);
}

// The column's dictionary-coded records: new dictionary records (when there
// are new entries) then the code blocks of the tail and the appended lanes.
Result<std::vector<RecordRef>> append_dict_column(const std::string& path, ManifestColumn& col, const Cell* c,
                                                  bool tail_partial, std::vector<uint8_t>& buf, uint64_t end) {
    const SideExtent d = *col.dict_extent();
    Mapping m = DV_TRY(map_column_file(path));
    // The lambda catches the early returns of DV_TRY, so the mapping is released below on failure
    // as well as on success.
    Result<CellRef> dict_r = [&]() -> Result<CellRef> {
        DV_TRY_VOID(check_column_header(m.bytes()));
        return read_dictionary_extent(path, ColumnImage{m.start, m.length, m.start, Kind::Str}, &d);
    }();
    mapping_release(m.start);
    CellRef dict = DV_TRY(std::move(dict_r));
    if (!dict) stop_unreachable("a dict entry always has records");
    DictMap map;
    DictEntries entries;
    seed_dict_map(dict.get(), map, entries);
    const uint64_t s = entries.size();
    std::vector<uint32_t> codes;
    std::vector<uint8_t> validity;
    // A partly filled last record is read back as codes and placed ahead of the new lanes, so that
    // write_code_blocks can write both together. Its codes stay usable because the map was seeded
    // with the existing entries.
    if (tail_partial) {
        const RecordRef last = col.records.back();
        CellRef t = DV_TRY(open_cached_column(path, std::span<const RecordRef>(&last, 1), Kind::Str, last.lanes, &d));
        std::optional<DictCodes> tc = vector_global_dict_codes(t.get());
        if (!tc) return fail(EngineError::format("a dicted column's tail record is not dictionary-coded"));
        codes = std::move(tc->codes);
        validity = std::move(tc->validity);
    }
    dict_intern_and_code(map, entries, c, codes, validity);
    // Codes are held in 32 bits, so the dictionary must stay below 2^32 entries.
    if (entries.size() >= (uint64_t(1) << 32))
        return fail(EngineError::format("column " + col.name + " dictionary overflows the code width"));
    std::vector<ExtentPiece> pieces;
    // Existing plain dictionary records stay in place and only gain pieces. A dictionary under the
    // other tag is written out again in full from entry 0, because the column ends up with a
    // single DictRecords extent.
    if (d.tag == uint16_t(ExtentTag::DictRecords)) {
        pieces = d.pieces;
        if (entries.size() > s) {
            uint64_t from = s;
            // A short last piece is replaced rather than followed by another: with s = 10 and a
            // last piece of 10 entries, from becomes 0 and the piece is dropped, so those entries
            // are written again together with the new ones.
            if (!pieces.empty() && pieces.back().length != BLOCK_LANES && pieces.back().length <= s) {
                from = s - pieces.back().length;
                pieces.pop_back();
            }
            // Offsets are absolute in the file. buf will land at end, so the next record starts at
            // end plus what buf already holds.
            for (const RecordRef& r : write_dict_records_at(entries, from, buf, end + buf.size()))
                pieces.push_back({r.offset, r.lanes});
        }
    } else {
        for (const RecordRef& r : write_dict_records_at(entries, 0, buf, end + buf.size()))
            pieces.push_back({r.offset, r.lanes});
    }
    std::vector<RecordRef> recs = write_code_blocks(codes, validity, entries.size(), buf, end + buf.size());
    // The old dictionary extent goes before the new one is added, so that dict_extent cannot find
    // a stale one.
    std::erase_if(col.extents, [](const SideExtent& e) { return is_dict_tag(e.tag); });
    SideExtent ne;
    ne.tag = uint16_t(ExtentTag::DictRecords);
    ne.pieces = std::move(pieces);
    col.extents.push_back(std::move(ne));
    return recs;
}

// Gathers all new bytes of one column in buf, writes and syncs them, and only then changes the
// column's record list in memory. Existing bytes in the file are never overwritten, so the
// manifest on disk stays true until append_native_table replaces it.
Result<void> append_column(const std::string& dir, ManifestColumn& col, const Cell* c) {
    const std::string path = join_table_path(dir, col.file);
    const bool tail_partial = !col.records.empty() && col.records.back().lanes != BLOCK_LANES;
    Fd f;
    // O_APPEND puts each write at the file's end, which is why the offsets computed from the size
    // below match where buf lands. O_NOFOLLOW refuses a symbolic link in place of the column file.
    f.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0) return fail(EngineError::io_os(errno));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return fail(EngineError::io_os(errno));
    const uint64_t size = uint64_t(st.st_size);
    // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays.
    const uint64_t end = (size + 7) & ~uint64_t(7);
    // The padding must be in the file before buf is written, or every offset counted from end
    // would be too large.
    if (end > size) {
        std::vector<uint8_t> zeros(end - size, 0);
        DV_TRY_VOID(write_all_fd(f.fd, zeros));
    }
    std::vector<uint8_t> buf;
    std::vector<RecordRef> new_records;
    if (col.dict_extent()) {
        new_records = DV_TRY(append_dict_column(path, col, c, tail_partial, buf, end));
    } else {
        CellRef stored;
        // A partly filled last record is merged with the new lanes into one vector, tail first to
        // keep row order, and written again as new records.
        if (tail_partial) {
            const RecordRef last = col.records.back();
            CellRef t = DV_TRY(open_cached_column(path, std::span<const RecordRef>(&last, 1), col.kind, last.lanes,
                                                  nullptr));
            const Cell* parts[2] = {t.get(), c};
            stored = rebuild_vector(col.kind, parts);
        } else {
            const Cell* parts[1] = {c};
            stored = rebuild_vector(col.kind, parts);
        }
        new_records = write_column_records_at(stored.get(), buf, end);
    }
    std::erase_if(col.extents, [](const SideExtent& e) {
        return e.tag == uint16_t(ExtentTag::Sketch) || e.tag == uint16_t(ExtentTag::ColumnFlag) ||
               e.tag == uint16_t(ExtentTag::BlockIndex);
    });
    // A scratch table (a spill run) keeps no sketch: nothing plans over it.
    if (!scratch_writes_active()) {
        SketchRegisters regs{};
        ColumnSketch(c, regs);
        Result<void> err;
        merge_old_sketch(path, col, regs, err);
        DV_TRY_VOID(err);
        while ((end + buf.size()) % 8) buf.push_back(0);
        // The padding before this makes the blob's offset a multiple of 8.
        const uint64_t at = end + buf.size();
        std::vector<uint8_t> blob = encode_sketch_blob(regs);
        buf.insert(buf.end(), blob.begin(), blob.end());
        SideExtent se;
        se.tag = uint16_t(ExtentTag::Sketch);
        se.pieces.push_back({at, blob.size()});
        col.extents.push_back(std::move(se));
    }
    DV_TRY_VOID(write_all_fd(f.fd, buf));
    // The sync comes before the manifest is written, so a manifest never names records that might
    // still be lost in a crash.
    DV_TRY_VOID(full_sync_fd(f.fd));
    // The old tail's lanes are now part of new_records; keeping its entry would count those rows
    // twice. Its bytes stay in the file with no record pointing to them.
    if (tail_partial) col.records.pop_back();
    col.records.insert(col.records.end(), new_records.begin(), new_records.end());
    return {};
}

// Shape mismatch unless the table has the manifest's column names and kinds,
// in order, and its rows keep the total within 64 bits.
Result<void> check_appended_schema(const Manifest& m, const Cell* table) {
    const std::vector<std::string> names = table_column_names(table);
    std::span<Cell* const> children = table->children();
    if (names.size() != m.columns.size()) return fail(EngineError::shape());
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] != m.columns[i].name || children[i + 1]->kind_enum() != m.columns[i].kind)
            return fail(EngineError::shape());
    // Compared by subtraction because the sum itself could wrap.
    if (m.total_rows > UINT64_MAX - table->lanes) return fail(EngineError::shape());
    return {};
}

}  // namespace

// Appends the table's rows to each column file, then publishes them all at once through the
// manifest. If a column fails, files already extended keep their extra bytes, but the manifest on
// disk does not mention them and the next append starts after them.
Result<void> append_native_table(std::string_view dir_in, const Cell* table) {
    const std::string dir = normalize_table_dir(dir_in);
    // Held from before the manifest is read until after it is written, so two appenders cannot
    // both start from the same row count and lose one's rows.
    TableWriteLock lock = DV_TRY(TableWriteLock::acquire(dir));
    Manifest m = DV_TRY(read_manifest(dir));
    DV_TRY_VOID(check_appended_schema(m, table));
    std::span<Cell* const> children = table->children();
    const uint64_t rows = table->lanes;
    // Tested after the schema, so an empty table of the wrong shape is still an error, while a
    // matching one touches no file.
    if (rows == 0) return {};
    for (size_t i = 0; i < m.columns.size(); ++i) DV_TRY_VOID(append_column(dir, m.columns[i], children[i + 1]));
    m.total_rows += rows;
    return write_manifest(dir, m);
}

// The source must be left without descriptors, or its destructor would close files that now belong
// to this object.
ScratchTableAppender::ScratchTableAppender(ScratchTableAppender&& o) noexcept
    : dir_(std::move(o.dir_)), m_(std::move(o.m_)), fds_(std::move(o.fds_)), sizes_(std::move(o.sizes_)) {
    o.fds_.clear();
}

// Closes what finish did not; after finish the list is empty, so nothing is closed twice.
ScratchTableAppender::~ScratchTableAppender() {
    for (int fd : fds_) ::close(fd);
}

// Makes a new directory, failing if it exists, with one column file per column, and appends the
// table as the first batch. The table also fixes the names and kinds that later batches must
// match.
Result<ScratchTableAppender> ScratchTableAppender::create(const std::string& dir, const Cell* table) {
    ScratchWriteScope scratch;
    ScratchTableAppender a;
    a.dir_ = dir;
    if (::mkdir(dir.c_str(), 0700) != 0) return fail(EngineError::io_os(errno));
    const std::vector<std::string> names = table_column_names(table);
    std::span<Cell* const> children = table->children();
    for (size_t i = 0; i < names.size(); ++i) {
        ManifestColumn entry = column_entry(names[i], children[i + 1]->kind_enum(), i);
        a.fds_.push_back(DV_TRY(create_column_file(join_table_path(dir, entry.file))));
        // fds_, sizes_ and the manifest's columns share one index. Each size starts just past the
        // header, where the first record goes.
        a.sizes_.push_back(COLUMN_HEADER_BYTES);
        a.m_.columns.push_back(std::move(entry));
    }
    DV_TRY_VOID(a.append(table));
    return a;
}

// Adds one batch straight to the open files, with no sync and no manifest write. Unlike
// append_column it never reads back or merges a partial tail, which is why the batches must come
// in whole blocks.
Result<void> ScratchTableAppender::append(const Cell* table) {
    ScratchWriteScope scratch;
    // After finish the descriptor list is empty, so a late append to a table with columns fails
    // here instead of writing to closed files.
    if (fds_.size() != m_.columns.size()) return fail(EngineError::shape());
    DV_TRY_VOID(check_appended_schema(m_, table));
    std::span<Cell* const> children = table->children();
    const uint64_t rows = table->lanes;
    if (rows == 0) return {};
    // A batch with a partial block is allowed but must be the last one that has rows: any further
    // rows stop here.
    if (m_.total_rows % BLOCK_LANES) stop("a scratch table's batches but its last hold whole blocks");
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < m_.columns.size(); ++i) {
        buf.clear();
        std::vector<RecordRef> recs = write_column_records_at(children[i + 1], buf, sizes_[i]);
        for (const RecordRef& r : recs)
            if (r.lanes > BLOCK_LANES) stop("a scratch table's batches come in blocks");
        while (buf.size() % 8) buf.push_back(0);
        DV_TRY_VOID(write_all_fd(fds_[i], buf));
        // Tracks the file's end without a stat call; the next batch takes its record offsets from
        // this.
        sizes_[i] += buf.size();
        std::vector<RecordRef>& to = m_.columns[i].records;
        to.insert(to.end(), recs.begin(), recs.end());
    }
    // The row count moves only after every column has been written.
    m_.total_rows += rows;
    return {};
}

// Writes the manifest last. Until then the directory holds only column files, and the rows are
// known only to this object.
Result<void> ScratchTableAppender::finish() {
    ScratchWriteScope scratch;
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    return write_new_file(join_table_path(dir_, MANIFEST_FILE), encode_manifest(m_));
}

}  // namespace dravik
