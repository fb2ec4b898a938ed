// Column files into cells, the column and dictionary caches, and the three
// table readers. A cache miss does its file work under the cache's own lock,
// so one file is opened once however many readers ask at the same time.
#include "io/native/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>

#include "alloc/mapping.h"
#include "io/native/dict_extent.h"
#include "io/native/fetch.h"
#include "io/native/fileio.h"
#include "io/native/manifest_index.h"
#include "io/native/mapfile.h"
#include "kernels/slice.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "plan/schema.h"

namespace dravik {

namespace {

// Turns a table directory into cells: the manifest supplies record lists, requests are matched
// against it, and column bytes pass a header check, a dictionary lookup and record parsing before
// a table is assembled. Whole-column reads share cells through the column cache, while row and
// range reads parse just the records they need and bypass it, sharing only dictionaries. An opened
// table does its manifest and dictionary work once, so that repeated range reads fetch record
// bytes alone. The column cache's lock may be held while the dictionary cache's is taken, so the
// reverse order could deadlock.
struct FileKey {
    int64_t dev = 0;
    uint64_t ino = 0;
    uint64_t a = 0;  // last record offset / last dictionary range offset
    uint64_t b = 0;  // rows / dictionary lanes
    uint64_t size = 0;
    uint64_t mtime_ns = 0;
    uint64_t ctime_ns = 0;
    bool operator==(const FileKey&) const = default;
};

// A bounded least-recently-used list of cells, front = least recently used.
struct CellCache {
    std::mutex mu;
    struct Entry {
        FileKey key;
        // Plays no part in a lookup, which compares keys alone. It is kept so that
        // native_caches_forget_dir can find the entries of a directory.
        std::string path;
        CellRef cell;
    };
    std::list<Entry> entries;
    uint64_t capacity;

    explicit CellCache(uint64_t cap) : capacity(cap) {}

    // The cached cell (moved to the back), or an empty handle. Caller holds mu.
    CellRef hit(const FileKey& k) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->key == k) {
                // Splicing relinks the node without copying the cell, and the entry is then the
                // last one, so back() is the one just found.
                entries.splice(entries.end(), entries, it);
                return entries.back().cell;
            }
        }
        return {};
    }
    // Caller holds mu and has just missed with hit under the same lock, since nothing here looks
    // for an entry with an equal key. At capacity the front entry, the one unused for longest,
    // makes room.
    void insert(const FileKey& k, std::string_view path, const CellRef& c) {
        if (entries.size() >= capacity) entries.pop_front();
        entries.push_back(Entry{k, std::string(path), c});
    }
};

CellCache& column_cache() {
    static CellCache* c = new CellCache(COLUMN_CACHE_ENTRIES);
    return *c;
}
CellCache& dictionary_cache() {
    static CellCache* c = new CellCache(DICT_CACHE_ENTRIES);
    return *c;
}

// Fills in the file's identity only and leaves a and b at zero. Callers set them to tell apart
// different record lists or dictionary extents of the same file.
Result<FileKey> stat_key(std::string_view path) {
    std::string local = DV_TRY(object_fetch(path));
    if (local.find('\0') != std::string::npos)
        return fail(EngineError::io_msg("file name contained an unexpected NUL byte"));
    struct stat st;
    if (::stat(local.c_str(), &st) != 0) return fail(EngineError::io_os(errno));
    FileKey k;
    k.dev = int64_t(st.st_dev);
    k.ino = uint64_t(st.st_ino);
    k.size = uint64_t(st.st_size);
    k.mtime_ns = uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
    k.ctime_ns = uint64_t(st.st_ctim.tv_sec) * 1000000000ull + uint64_t(st.st_ctim.tv_nsec);
    return k;
}

std::atomic<uint64_t> g_whole_opens{0}, g_whole_bytes{0}, g_fetched_records{0}, g_fetched_bytes{0},
    g_dict_bytes{0};

// One borrow of a registered mapping, given back when the holder goes.
struct MappingBorrow {
    const uint8_t* start = nullptr;
    ~MappingBorrow() {
        if (start) mapping_release(start);
    }
};

Result<CellRef> to_engine(KernelResult<CellRef> r) {
    if (!r) return fail(r.error().to_engine());
    return std::move(*r);
}

// "<dir>/<file>" of a manifest column; the manifest parser already refused
// file names that could leave the directory.
std::string column_file_path(std::string_view dir, const ManifestColumn& col) { return join_table_path(dir, col.file); }

// Resolves a planned column against the manifest as it is now. The table may have been rewritten
// since the plan was made, so a missing name or a different kind is an error here and never
// reaches the record parser.
Result<const ManifestColumn*> find_requested(const ManifestIndex& m, const RequestedColumn& rc) {
    const ManifestColumn* col = m.find(rc.name);
    if (!col) return fail(EngineError::format("column " + rc.name + " is gone from the table"));
    if (col->kind != rc.kind)
        return fail(EngineError::format("column " + rc.name + " changed kind since the plan was built"));
    return col;
}

// Keeps the request's order and any repeats, because the table readers use the same list both to
// filter the manifest and to name the result's columns.
std::vector<std::string> requested_names(std::span<const RequestedColumn> requested) {
    std::vector<std::string> names;
    names.reserve(requested.size());
    for (const auto& r : requested) names.push_back(r.name);
    return names;
}

}  // namespace

// A column without a dictionary extent yields an empty handle, which callers pass on as a null
// dictionary. Otherwise the decoded cell is shared through the dictionary cache, whose lock stays
// held during the decode, so simultaneous readers of one dictionary decode it once.
Result<CellRef> read_dictionary_extent(std::string_view path, const ColumnImage& image, const SideExtent* ext) {
    if (!ext) return CellRef{};
    if (ext->pieces.empty()) return fail(EngineError::format("empty dictionary metablock"));
    FileKey k = DV_TRY(stat_key(path));
    // The last piece's offset and the summed piece lengths pick out the extent within the file.
    // Pieces (100, 20) and (300, 50), for example, give a = 300 and b = 70. The same sum is what
    // the dictionary byte counter grows by on a miss.
    k.a = ext->pieces.back().offset;
    uint64_t sum = 0;
    for (const ExtentPiece& p : ext->pieces) sum += p.length;
    k.b = sum;
    CellCache& cache = dictionary_cache();
    std::lock_guard lock(cache.mu);
    if (CellRef c = cache.hit(k)) return c;
    CellRef dict = DV_TRY(decode_dict_extent(image, *ext));
    g_dict_bytes.fetch_add(sum, std::memory_order_relaxed);
    cache.insert(k, path, dict);
    return dict;
}

namespace {

// The whole file when it is no larger than SMALL_COLUMN_FILE_BYTES, else none.
Result<std::optional<std::vector<uint8_t>>> read_small_file(std::string_view path) {
    std::string local = DV_TRY(object_fetch(path));
    struct stat st;
    const int fd = DV_TRY(open_regular_file(local, 0, &st));
    std::optional<std::vector<uint8_t>> out;
    // An empty file also yields none. The caller then goes on to map it, and map_file reports
    // "empty file", so that case needs no error here.
    if (st.st_size > 0 && uint64_t(st.st_size) <= SMALL_COLUMN_FILE_BYTES) {
        out.emplace(size_t(st.st_size));
        // The size came from the stat at opening, so a read that falls short means the file shrank
        // or could not be read in full. The descriptor is closed before the error returns.
        if (!pread_exact(fd, 0, out->data(), out->size())) {
            ::close(fd);
            return fail(EngineError::io_msg(local + " changed while it was read"));
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<CellRef> open_column_file(std::string_view path, std::span<const RecordRef> records, Kind kind, uint64_t rows,
                                 const SideExtent* ext) {
    // A wide table's columns are small files: mapping each would cost a
    // mapping, a page fault and an unmap per column, and keep one mapping per
    // column alive for as long as its cells live.
    if (auto bytes = DV_TRY(read_small_file(path))) {
        DV_TRY_VOID(check_column_header(*bytes));
        // The bytes live in a local buffer that is gone when this function returns, unlike a
        // cached mapping that cells can keep alive. The trailing true is passed for such buffers
        // and left out for mapped files.
        ColumnImage image{bytes->data(), bytes->size(), bytes->data(), kind, path, true};
        CellRef dict = DV_TRY(read_dictionary_extent(path, image, ext));
        g_whole_opens.fetch_add(1, std::memory_order_relaxed);
        g_whole_bytes.fetch_add(bytes->size(), std::memory_order_relaxed);
        return read_record_table(image, records, kind, rows, dict.get());
    }
    Mapping m = DV_TRY(map_column_file(path));
    // Covers this function's own use of the bytes. Cells that borrow from the mapping hold
    // references of their own, so the release on return does not pull it from under them.
    MappingBorrow borrow{m.start};
    DV_TRY_VOID(check_column_header(m.bytes()));
    ColumnImage image{m.start, m.length, m.start, kind, path};
    CellRef dict = DV_TRY(read_dictionary_extent(path, image, ext));
    g_whole_opens.fetch_add(1, std::memory_order_relaxed);
    g_whole_bytes.fetch_add(m.length, std::memory_order_relaxed);
    return read_record_table(image, records, kind, rows, dict.get());
}

Result<CellRef> open_cached_column(std::string_view path, std::span<const RecordRef> records, Kind kind, uint64_t rows,
                                   const SideExtent* ext) {
    // A column without records never touches its file: it is a plain empty cell when the table has
    // no rows, and an error when it has some.
    if (records.empty()) {
        if (rows > 0) return fail(EngineError::format("no records for a non-empty column"));
        return cell_new_ref(kind, Encoding::Plain, 0);
    }
    // The identity is taken before the file is opened. Adding the last record's offset and the row
    // count keeps a cell built for one record list from answering for another whose end or row
    // count differs, even when the file itself is unchanged.
    FileKey k = DV_TRY(stat_key(path));
    k.a = records.back().offset;
    k.b = rows;
    CellCache& cache = column_cache();
    std::lock_guard lock(cache.mu);
    if (CellRef c = cache.hit(k)) return c;
    // Runs with the column cache locked and may take the dictionary and mapping caches' locks
    // inside. A failure returns before the insert, so errors are not cached and the next caller
    // tries again.
    CellRef col = DV_TRY(open_column_file(path, records, kind, rows, ext));
    cache.insert(k, path, col);
    return col;
}

Result<CellRef> read_native_table(std::string_view dir) {
    Manifest m = DV_TRY(read_manifest(dir));
    std::vector<std::string> names;
    std::vector<CellRef> cells;
    for (const ManifestColumn& col : m.columns) {
        names.push_back(col.name);
        cells.push_back(DV_TRY(open_cached_column(column_file_path(dir, col), col.records, col.kind, m.total_rows,
                                                  col.dict_extent())));
    }
    return to_engine(table_from_columns(names, std::move(cells)));
}

// Ties each name to its kind in the schema, in the order asked. The readers later compare that
// kind with the manifest's through find_requested. An unknown name is a type error.
Result<std::vector<RequestedColumn>> requested_columns(const Schema& schema, std::span<const std::string> names) {
    std::vector<RequestedColumn> out;
    for (const std::string& n : names) {
        const SchemaEntry* e = schema.find(n);
        if (!e) return fail(EngineError::type());
        out.push_back({e->name, e->kind});
    }
    return out;
}

Result<CellRef> read_native_columns(std::string_view dir, std::span<const RequestedColumn> requested) {
    std::vector<std::string> names = requested_names(requested);
    // Passing the names leaves the record lists of other columns empty, so only columns found by
    // those names may be opened from this manifest.
    Manifest m = DV_TRY(read_manifest(dir, names));
    const ManifestIndex index(m);
    std::vector<CellRef> cells;
    for (const RequestedColumn& rc : requested) {
        const ManifestColumn* col = DV_TRY(find_requested(index, rc));
        cells.push_back(DV_TRY(open_cached_column(column_file_path(dir, *col), col->records, col->kind, m.total_rows,
                                                  col->dict_extent())));
    }
    return to_engine(table_from_columns(names, std::move(cells)));
}

namespace {

// Where each record of a column starts among its rows (one entry past the
// last: the column's rows, which must be the table's).
Result<std::vector<uint64_t>> record_starts(const ManifestColumn& col, uint64_t total_rows) {
    const size_t n = col.records.size();
    std::vector<uint64_t> starts(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        // The first test rules out wrap-around, so the addition in the second is exact. Lanes 4, 0
        // and 6 in a table of 10 rows give starts 0, 4, 4, 10.
        if (col.records[i].lanes > UINT64_MAX - starts[i] || starts[i] + col.records[i].lanes > total_rows)
            return fail(EngineError::format("record rows do not sum to the column row count"));
        starts[i + 1] = starts[i] + col.records[i].lanes;
    }
    if (starts[n] != total_rows) return fail(EngineError::format("record rows do not sum to the column row count"));
    return starts;
}

// The listed records parsed from an image of the column's bytes that starts
// at file offset `at`, into one cell of their rows in record order.
Result<CellRef> parse_column_records(const ColumnImage& image, uint64_t at, const ManifestColumn& col,
                                     const Cell* dict, std::span<const uint32_t> needed) {
    std::vector<CellRef> cells;
    uint64_t sum = 0;
    bool has_nulls = false;
    for (const uint32_t r : needed) {
        const RecordRef& rr = col.records[r];
        // Offsets in the manifest count from the file's start, while the image may begin at a
        // later record. Without this test the unsigned subtraction below would wrap to a huge
        // offset.
        if (rr.offset < at) return fail(EngineError::format("record offsets out of order"));
        ParsedRecord pr = DV_TRY(parse_record_header(image, rr.offset - at, true));
        // The row positions computed by the callers rest on the manifest's lane counts, so a
        // record that disagrees would shift the rows after it.
        if (pr.cell->lanes != rr.lanes) return fail(EngineError::format("record lane count disagrees with manifest"));
        DV_TRY_VOID(attach_global_dict(pr.cell.get(), dict));
        g_fetched_records.fetch_add(1, std::memory_order_relaxed);
        g_fetched_bytes.fetch_add(pr.next - (rr.offset - at), std::memory_order_relaxed);
        sum += rr.lanes;
        has_nulls |= pr.cell->has(attrs::HAS_NULLS);
        cells.push_back(std::move(pr.cell));
    }
    // A single record is returned as it is. Several are joined under a directory cell that needs
    // their total rows and whether any of them has nulls. Callers pass at least one record.
    if (cells.size() == 1) return std::move(cells[0]);
    return directory_cell(col.kind, std::move(cells), sum, has_nulls);
}

// The listed records of a column (ascending, distinct) parsed from its file
// into one cell of their rows in record order, without opening the rest.
Result<CellRef> read_column_records(const std::string& path, const ManifestColumn& col,
                                    std::span<const uint32_t> needed) {
    // The whole file is mapped, but only the listed records are parsed, with the image starting at
    // file offset 0. The column cache is not consulted, so a partial result never stands in for a
    // whole column.
    Mapping mp = DV_TRY(map_column_file(path));
    MappingBorrow borrow{mp.start};
    DV_TRY_VOID(check_column_header(mp.bytes()));
    ColumnImage image{mp.start, mp.length, mp.start, col.kind, path};
    CellRef dict = DV_TRY(read_dictionary_extent(path, image, col.dict_extent()));
    return parse_column_records(image, 0, col, dict.get(), needed);
}

}  // namespace

// Returns one cell per requested column with the given rows in the given order, repeats included.
// Take record lanes 4, 3, 5 (starts 0, 4, 7, 12) and rows 8, 1, 8. The rows fall in records 2, 0,
// 2, so records 0 and 2 are loaded, starting at 0 and 4 in the loaded cell. Row 8 becomes 4 + (8 -
// 7) = 5 and row 1 stays 1, so the positions taken are 5, 1, 5.
Result<std::vector<CellRef>> scan_native_columns(std::string_view dir, std::span<const RequestedColumn> requested,
                                                 std::span<const uint64_t> rows) {
    std::vector<std::string> names = requested_names(requested);
    Manifest m = DV_TRY(read_manifest(dir, names));
    const ManifestIndex index(m);
    std::vector<CellRef> out;
    for (const RequestedColumn& rc : requested) {
        const ManifestColumn* col = DV_TRY(find_requested(index, rc));
        const size_t n = col->records.size();
        const std::vector<uint64_t> starts = DV_TRY(record_starts(*col, m.total_rows));
        std::vector<uint32_t> rec_of(rows.size());
        for (size_t j = 0; j < rows.size(); ++j) {
            uint64_t r = rows[j];
            if (r >= m.total_rows)
                return fail(EngineError::format("row " + std::to_string(r) + " is past the end of column " + rc.name));
            // The greatest i < n with starts[i] <= r.
            auto it = std::upper_bound(starts.begin(), starts.begin() + ptrdiff_t(n), r);
            // With starts 0, 4, 4 the second record is empty, and row 4 resolves to the third, the
            // last one starting at or before it. The end entry is left out of the search, so the
            // result is a real record.
            rec_of[j] = uint32_t(std::distance(starts.begin(), it) - 1);
        }
        std::vector<uint32_t> needed = rec_of;
        std::sort(needed.begin(), needed.end());
        // unique removes only neighbouring repeats, hence the sort before it. Sorted order is also
        // what the lower_bound below relies on.
        needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
        if (needed.empty()) {
            out.push_back(cell_new_ref(col->kind, Encoding::Plain, 0));
            continue;
        }
        CellRef loaded = DV_TRY(read_column_records(column_file_path(dir, *col), *col, needed));
        std::vector<uint64_t> loaded_start(needed.size());
        // Where each loaded record starts once the skipped ones are left out: a running sum over
        // the needed records only.
        for (size_t i = 1; i < needed.size(); ++i) loaded_start[i] = loaded_start[i - 1] + col->records[needed[i - 1]].lanes;
        std::vector<uint64_t> pos(rows.size());
        for (size_t j = 0; j < rows.size(); ++j) {
            size_t li = size_t(std::lower_bound(needed.begin(), needed.end(), rec_of[j]) - needed.begin());
            pos[j] = loaded_start[li] + (rows[j] - starts[rec_of[j]]);
        }
        out.push_back(DV_TRY(to_engine(take(loaded, pos))));
    }
    return out;
}

Result<CellRef> read_native_range(std::string_view dir, std::span<const RequestedColumn> requested, uint64_t offset,
                                  uint64_t count) {
    std::vector<std::string> names = requested_names(requested);
    Manifest m = DV_TRY(read_manifest(dir, names));
    const ManifestIndex index(m);
    const uint64_t lo = std::min(offset, m.total_rows);
    // Clamping count to the rows left keeps the sum from overflowing, even for the largest count.
    // With 12 rows, offset 5 and count 100 give lo = 5 and hi = 12, and an offset past the end
    // gives an empty range.
    const uint64_t hi = lo + std::min(count, m.total_rows - lo);
    std::vector<CellRef> cells;
    for (const RequestedColumn& rc : requested) {
        const ManifestColumn* col = DV_TRY(find_requested(index, rc));
        const std::vector<uint64_t> starts = DV_TRY(record_starts(*col, m.total_rows));
        // Must come before the record search, because hi - 1 names a real row only when the range
        // is not empty.
        if (lo == hi) {
            cells.push_back(cell_new_ref(col->kind, Encoding::Plain, 0));
            continue;
        }
        // The records from the one holding row lo to the one holding row hi - 1.
        const size_t n = col->records.size();
        const auto first = uint32_t(std::upper_bound(starts.begin(), starts.begin() + ptrdiff_t(n), lo) - starts.begin() - 1);
        const auto last = uint32_t(std::upper_bound(starts.begin(), starts.begin() + ptrdiff_t(n), hi - 1) - starts.begin() - 1);
        std::vector<uint32_t> needed(last - first + 1);
        for (uint32_t i = 0; i < needed.size(); ++i) needed[i] = first + i;
        CellRef loaded = DV_TRY(read_column_records(column_file_path(dir, *col), *col, needed));
        // Loaded rows begin at the first record's start, so the slice offset is relative to it.
        // With starts 0, 4, 7, 12 and rows 5 to 11, records 1 and 2 are loaded and the slice takes
        // 7 rows from offset 5 - 4 = 1.
        cells.push_back(slice_column(loaded, lo - starts[first], hi - lo));
    }
    return to_engine(table_from_columns(names, std::move(cells)));
}

struct OpenNativeTable {
    struct Column {
        std::string path;
        std::vector<uint64_t> starts;  // each record's first row, then the rows
        uint64_t file_bytes = 0;
        CellRef dict;
    };
    Manifest manifest;
    std::vector<Column> columns;  // in manifest order
};

// Gathers what read_open_range needs again and again: the manifest, row starts, file sizes and
// decoded dictionaries. The result is shared as const, so later ranges use this one manifest and
// do not read it again.
Result<std::shared_ptr<const OpenNativeTable>> open_native_table(std::string_view dir) {
    auto t = std::make_shared<OpenNativeTable>();
    t->manifest = DV_TRY(read_manifest(dir));
    t->columns.reserve(t->manifest.columns.size());
    for (const ManifestColumn& col : t->manifest.columns) {
        OpenNativeTable::Column& c = t->columns.emplace_back();
        c.path = column_file_path(dir, col);
        c.starts = DV_TRY(record_starts(col, t->manifest.total_rows));
        // record_starts has just shown that such a column goes with a table of no rows. Its file
        // stays unopened, and read_open_range makes an empty cell for it before looking at any
        // record.
        if (col.records.empty()) continue;
        std::string local = DV_TRY(object_fetch(c.path));
        struct stat st;
        const int fd = DV_TRY(open_regular_file(local, 0, &st));
        uint8_t head[COLUMN_HEADER_BYTES];
        // The size test avoids a read that cannot succeed. Both outcomes are kept until the
        // descriptor is closed, so none of the error returns below leaks it.
        const bool whole = uint64_t(st.st_size) >= sizeof head && pread_exact(fd, 0, head, sizeof head);
        ::close(fd);
        if (st.st_size == 0) return fail(EngineError::format("empty file"));
        if (!whole) return fail(EngineError::format("column file shorter than its header"));
        DV_TRY_VOID(check_column_header(std::span<const uint8_t>(head, sizeof head)));
        c.file_bytes = uint64_t(st.st_size);
        if (const SideExtent* ext = col.dict_extent()) {
            // The dictionary is decoded once, from the file mapped for as
            // long as that takes.
            Mapping m = DV_TRY(map_column_file(c.path));
            MappingBorrow borrow{m.start};
            ColumnImage image{m.start, m.length, m.start, col.kind, c.path};
            c.dict = DV_TRY(read_dictionary_extent(c.path, image, ext));
        }
    }
    return std::shared_ptr<const OpenNativeTable>(std::move(t));
}

// The room a thread keeps between range reads.
constexpr uint64_t KEPT_RANGE_BUFFER_BYTES = uint64_t(4) << 20;

// Reads rows of an opened table without its manifest or dictionaries being loaded again. Each
// column's file is opened, read once and closed within the call, so no descriptor stays open
// between ranges.
Result<CellRef> read_open_range(const OpenNativeTable& t, uint64_t offset, uint64_t count) {
    const Manifest& m = t.manifest;
    const uint64_t lo = std::min(offset, m.total_rows);
    const uint64_t hi = lo + std::min(count, m.total_rows - lo);
    // The records' bytes come into a buffer each thread keeps for its next
    // range: a fresh one per range would be mapped and unmapped each time.
    thread_local std::vector<uint8_t> bytes;
    std::vector<std::string> names;
    std::vector<CellRef> cells;
    names.reserve(m.columns.size());
    cells.reserve(m.columns.size());
    for (size_t i = 0; i < m.columns.size(); ++i) {
        const ManifestColumn& col = m.columns[i];
        const OpenNativeTable::Column& c = t.columns[i];
        names.push_back(col.name);
        if (lo == hi) {
            cells.push_back(cell_new_ref(col.kind, Encoding::Plain, 0));
            continue;
        }
        // The records from the one holding row lo to the one holding row hi
        // - 1, read as the bytes from the first's start to the next record's
        // (the file's end after the last record).
        const size_t n = col.records.size();
        const auto first = uint32_t(std::upper_bound(c.starts.begin(), c.starts.begin() + ptrdiff_t(n), lo) - c.starts.begin() - 1);
        const auto last = uint32_t(std::upper_bound(c.starts.begin(), c.starts.begin() + ptrdiff_t(n), hi - 1) - c.starts.begin() - 1);
        const uint64_t from = col.records[first].offset;
        // With records at offsets 100, 300 and 700 in a file of 1000 bytes, record 1 alone is
        // bytes 300 to 700, and records 1 and 2 are bytes 300 to 1000. The check below refuses
        // offsets that run backwards or past the size seen at opening, before they size the
        // buffer.
        const uint64_t to = last + 1 < n ? col.records[last + 1].offset : c.file_bytes;
        if (from >= to || to > c.file_bytes) return fail(EngineError::format("record offsets out of order"));
        bytes.resize(to - from);
        std::string local = DV_TRY(object_fetch(c.path));
        const int fd = DV_TRY(open_regular_file(local));
        const bool read = pread_exact(fd, from, bytes.data(), bytes.size());
        ::close(fd);
        if (!read) return fail(EngineError::format("record payload past end of file"));
        std::vector<uint32_t> needed(last - first + 1);
        for (uint32_t r = 0; r < needed.size(); ++r) needed[r] = first + r;
        // The buffer is overwritten by the next column and the next range on this thread, so this
        // image too carries the trailing true. Passing from as the image's start turns file
        // offsets into buffer offsets: with from = 300, the record at 700 is parsed at 400.
        const ColumnImage image{bytes.data(), bytes.size(), bytes.data(), col.kind, c.path, true};
        CellRef loaded = DV_TRY(parse_column_records(image, from, col, c.dict.get(), needed));
        cells.push_back(slice_column(loaded, lo - c.starts[first], hi - lo));
    }
    // A thread keeps no more than a few MiB for its next range once the read is done.
    if (bytes.capacity() > KEPT_RANGE_BUFFER_BYTES) std::vector<uint8_t>().swap(bytes);
    return to_engine(table_from_columns(names, std::move(cells)));
}

void native_caches_clear() {
    for (CellCache* c : {&column_cache(), &dictionary_cache()}) {
        // Declared outside the locked block, so the cells are destroyed after the lock is given up
        // and freeing them does not hold up readers. The two caches are locked one after the
        // other, never together.
        std::list<CellCache::Entry> dropped;
        {
            std::lock_guard lock(c->mu);
            dropped.swap(c->entries);
        }
    }
}
void native_caches_forget_dir(std::string_view dir) {
    const std::string prefix = std::string(dir) + "/";
    for (CellCache* c : {&column_cache(), &dictionary_cache()}) {
        std::list<CellCache::Entry> dropped;
        {
            std::lock_guard lock(c->mu);
            for (auto it = c->entries.begin(); it != c->entries.end();) {
                auto next = std::next(it);
                // Moves the node out without freeing its cell under the lock. The next iterator
                // was saved beforehand because, after the splice, this one walks the dropped list.
                if (it->path.starts_with(prefix)) dropped.splice(dropped.end(), c->entries, it);
                it = next;
            }
        }
    }
    // Comes after the cell caches have let go of their cells, so mappings that only those cells
    // and the mapping cache held can be unmapped here.
    file_mapping_cache_forget_dir(dir);
}
// The counters are loaded one by one with relaxed order, so while reads are running the values
// need not belong to a single moment.
NativeReadCounts native_read_counts() {
    return NativeReadCounts{g_whole_opens.load(std::memory_order_relaxed), g_whole_bytes.load(std::memory_order_relaxed),
                            g_fetched_records.load(std::memory_order_relaxed),
                            g_fetched_bytes.load(std::memory_order_relaxed),
                            g_dict_bytes.load(std::memory_order_relaxed)};
}
uint64_t column_cache_size() {
    std::lock_guard lock(column_cache().mu);
    return column_cache().entries.size();
}
uint64_t dictionary_cache_size() {
    std::lock_guard lock(dictionary_cache().mu);
    return dictionary_cache().entries.size();
}

}  // namespace dravik
