// The whole-table writer and the safe directory swap shared by every writer
// that replaces a table.
#include "io/native/writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "decode/decode.h"
#include "exec/join/keyruns.h"
#include "exec/parallel.h"
#include "io/blockindex.h"
#include "io/native/fileio.h"
#include "io/native/reader.h"
#include "io/native/record.h"
#include "io/native/storage.h"
#include "io/native/writer_dict.h"
#include "io/sketch.h"
#include "kernels/table.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

namespace fs = std::filesystem;

std::string normalize_table_dir(std::string_view dir) {
    std::string d(dir);
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

namespace {

Result<void> check_path_text(const std::string& p) {
    if (p.find('\0') != std::string::npos)
        return fail(EngineError::io_msg("file name contained an unexpected NUL byte"));
    return {};
}

std::mutex& lock_table_mu() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::map<std::string, std::weak_ptr<std::mutex>>& lock_table() {
    static auto* t = new std::map<std::string, std::weak_ptr<std::mutex>>;
    return *t;
}

std::string lock_key(const std::string& dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(dir), ec);
    if (ec) return dir;
    return normalize_table_dir(abs.lexically_normal().string());
}

bool is_integer_like(Kind k) { return k == Kind::Int || k == Kind::Date || k == Kind::Timestamp || k == Kind::Time; }

void add_extent(ManifestColumn& entry, ExtentTag tag, uint64_t offset, uint64_t length) {
    SideExtent e;
    e.tag = uint16_t(tag);
    e.pieces.push_back({offset, length});
    entry.extents.push_back(std::move(e));
}

// The uniqueness flag of an integer-like column: 1 distinct, 0 a repeat, none
// when the value range cannot be bounded cheaply or a value lies outside its
// block's zone map.
std::optional<uint8_t> uniqueness_flag(const Cell* column) {
    if (column->has(attrs::HAS_NULLS) && column->payload_len >= MASK_BYTES) return std::nullopt;
    std::optional<KeyRuns> runs = collect_key_runs(column);
    if (!runs || !is_integer_like(runs->kind)) return std::nullopt;
    auto range = key_range_from_blocks(*runs);
    if (!range) return std::nullopt;
    const __int128 span = __int128(range->second) - __int128(range->first);
    if (span >= __int128(64) * __int128(std::max<uint64_t>(column->lanes, 1)) || span >= (__int128(1) << 31))
        return std::nullopt;
    std::optional<KeyBitmap> bits = parallel_chunks(*runs, range->first, uint64_t(span));
    if (!bits) return std::nullopt;
    return bits->all_distinct ? 1 : 0;
}

// The column's blocks in record order, as write_column_records stores them.
template <class F>
void each_block(const Cell* column, F&& f) {
    if (column->enc() == Encoding::Directory) {
        for (const Cell* b : column->children()) f(b);
    } else if (column->lanes > 0) {
        f(column);
    }
}

bool full_records(const std::vector<RecordRef>& recs) {
    for (size_t i = 0; i + 1 < recs.size(); ++i)
        if (recs[i].lanes != BLOCK_LANES) return false;
    return true;
}

}  // namespace

// ---- the write lock ----

Result<TableWriteLock> TableWriteLock::acquire(const std::string& dir) {
    DV_TRY_VOID(check_path_text(dir));
    TableWriteLock l;
    {
        std::lock_guard g(lock_table_mu());
        auto& table = lock_table();
        // Paths no writer holds any more (spill runs, above all) are dropped
        // now and then, so the table stays the size of the live writers.
        if (table.size() >= 1024)
            std::erase_if(table, [](const auto& e) { return e.second.expired(); });
        auto& slot = table[lock_key(dir)];
        l.mu_ = slot.lock();
        if (!l.mu_) {
            l.mu_ = std::make_shared<std::mutex>();
            slot = l.mu_;
        }
    }
    l.mu_->lock();
    std::string path = dir + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int e = errno;
        l.mu_->unlock();
        l.mu_.reset();
        return fail(EngineError::io_os(e));
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        l.mu_->unlock();
        l.mu_.reset();
        return fail(EngineError::io_os(e));
    }
    l.fd_ = fd;
    return l;
}

TableWriteLock::TableWriteLock(TableWriteLock&& o) noexcept
    : mu_(std::move(o.mu_)), fd_(std::exchange(o.fd_, -1)), tmp_fd_(std::exchange(o.tmp_fd_, -1)) {}

TableWriteLock::~TableWriteLock() {
    if (tmp_fd_ >= 0) ::close(tmp_fd_);
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
    if (mu_) mu_->unlock();
}

void TableWriteLock::hold_tmp_dir(int fd) {
    if (tmp_fd_ >= 0) ::close(tmp_fd_);
    tmp_fd_ = fd;
}

// ---- replacement checks and the swap ----

Result<void> check_replaceable(const std::string& path) {
    DV_TRY_VOID(check_path_text(path));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(EngineError::io_os(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        struct stat ms;
        std::string m = join_table_path(path, MANIFEST_FILE);
        if (::lstat(m.c_str(), &ms) == 0 && S_ISREG(ms.st_mode)) return {};
    }
    return fail(EngineError::io_msg(path + " exists and is not a native table; refusing to replace it"));
}

void sync_dir(const std::string& path) {
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)full_sync_fd(fd);
    ::close(fd);
}

namespace {
std::string parent_of(const std::string& dir) {
    fs::path p = fs::path(dir).parent_path();
    return p.empty() ? std::string(".") : p.string();
}
void remove_tree(const std::string& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}
// Files of a replaced table whose blocks the release thread frees: the
// largest ones, which are what takes the time, and few enough that a wide
// table's descriptors held until then leave the process room to open files.
inline constexpr size_t REPLACED_FILES_CLOSED_LATER = 64;

// Removes the directory of a table just replaced: its largest regular files
// are opened and unlinked and the directory removed here, so none of its
// names is left when this returns, and those files' blocks are freed as
// their descriptors close on the release thread (the unlink of a large
// file's last name would free them here). The rest goes as before.
void remove_replaced_table(const std::string& p) {
    std::vector<std::pair<uintmax_t, std::string>> files;
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
        const uintmax_t size = it->file_size(kind);
        if (!kind) files.emplace_back(size, it->path().string());
    }
    const size_t kept = std::min(files.size(), REPLACED_FILES_CLOSED_LATER);
    std::partial_sort(files.begin(), files.begin() + kept, files.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<int> fds;
    for (size_t i = 0; i < kept; ++i) {
        const std::string& file = files[i].second;
        const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::unlink(file.c_str()) == 0) fds.push_back(fd);
        else ::close(fd);
    }
    remove_tree(p);
    close_fds_later(std::move(fds));
}
}  // namespace

namespace {

std::atomic<SwapStepHook> swap_hook{nullptr};

// Whether the swap stops before this step (test hook).
bool stop_at(int step) {
    SwapStepHook h = swap_hook.load(std::memory_order_acquire);
    return h && h(step);
}

// What a table writer leaves in "<dir>.tmp": column files, their ".gdict"
// scratch files, the manifest.
bool is_table_file_name(const std::string& n) {
    if (n == MANIFEST_FILE || n == MANIFEST_TMP_FILE) return true;
    std::string_view v(n);
    if (v.ends_with(".gdict")) v.remove_suffix(6);
    if (!v.starts_with("c") || !v.ends_with(".dvk") || v.size() < 8) return false;
    for (char c : v.substr(1, v.size() - 5))
        if (c < '0' || c > '9') return false;
    return true;
}

// A leftover "<dir>.tmp" of a killed write: a real directory that no writer
// holds (its flock is free) and that holds only regular table files. The
// descriptor keeps the flock when the answer is yes.
int stale_tmp_dir(const std::string& tmp) {
    int fd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return -1;  // a live writer holds it
    }
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& e = *it;
        if (e.is_symlink(ec) || !e.is_regular_file(ec) || !is_table_file_name(e.path().filename().string())) {
            ::close(fd);
            return -1;
        }
    }
    if (ec) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// renameat2(RENAME_EXCHANGE) through the system call, which older C
// libraries do not wrap.
int exchange_paths(const std::string& a, const std::string& b) {
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned EXCHANGE = 1u << 1;  // RENAME_EXCHANGE
    return int(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), EXCHANGE));
#else
    errno = EINVAL;
    return -1;
#endif
}

EngineError killed_at(int step) { return EngineError::io_msg("table swap stopped before step " + std::to_string(step)); }

}  // namespace

void set_swap_step_hook(SwapStepHook hook) { swap_hook.store(hook, std::memory_order_release); }

Result<std::string> create_tmp_dir(const std::string& dir, TableWriteLock& lock) {
    std::string tmp = dir + ".tmp";
    DV_TRY_VOID(check_path_text(tmp));
    for (int attempt = 0;; ++attempt) {
        if (::mkdir(tmp.c_str(), 0777) == 0) break;
        int e = errno;
        if (e != EEXIST) return fail(EngineError::io_os(e));
        // This writer holds the table's lock, so a leftover nobody holds was
        // left by a write that died: it goes, and the write goes on.
        int stale = attempt == 0 ? stale_tmp_dir(tmp) : -1;
        if (stale < 0)
            return fail(EngineError::io_msg(tmp + " already exists (another write of " + dir +
                                            " is under way, or it holds files of its own); remove it to write " +
                                            dir));
        remove_tree(tmp);
        ::close(stale);
    }
    int fd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        remove_tree(tmp);
        return fail(EngineError::io_os(e));
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        remove_tree(tmp);
        return fail(EngineError::io_os(e));
    }
    lock.hold_tmp_dir(fd);
    return tmp;
}

Result<void> swap_table_dir(const std::string& tmp_dir, const std::string& dir) {
    DV_TRY_VOID(check_replaceable(dir));
    struct stat st;
    const bool present = ::lstat(dir.c_str(), &st) == 0;
    if (!present) {
        if (stop_at(2)) return fail(killed_at(2));
        if (::rename(tmp_dir.c_str(), dir.c_str()) != 0) return fail(EngineError::io_os(errno));
        sync_dir(dir);
        sync_dir(parent_of(dir));
        return {};
    }
    std::string old = dir + ".old";
    DV_TRY_VOID(check_replaceable(old));
    if (stop_at(1)) return fail(killed_at(1));
    remove_tree(old);
    if (stop_at(2)) return fail(killed_at(2));
    const bool refuse_exchange = stop_at(0);
    if (!refuse_exchange && exchange_paths(tmp_dir, dir) == 0) {
        // The old table now stands at tmp_dir.
        sync_dir(dir);
        sync_dir(parent_of(dir));
        native_caches_forget_dir(dir);
        if (stop_at(4)) return fail(killed_at(4));
        remove_replaced_table(tmp_dir);
        return {};
    }
    const int xe = refuse_exchange ? EINVAL : errno;
    if (xe != EINVAL && xe != ENOSYS && xe != ENOTSUP && xe != EOPNOTSUPP)
        return fail(EngineError::io_os(xe));
    // The file system refuses the exchange: two renames, between which no
    // table stands at dir.
    if (::rename(dir.c_str(), old.c_str()) != 0) return fail(EngineError::io_os(errno));
    if (stop_at(3)) return fail(killed_at(3));
    if (::rename(tmp_dir.c_str(), dir.c_str()) != 0) {
        int e = errno;
        (void)::rename(old.c_str(), dir.c_str());
        return fail(EngineError::io_os(e));
    }
    sync_dir(dir);
    sync_dir(parent_of(dir));
    native_caches_forget_dir(dir);
    if (stop_at(4)) return fail(killed_at(4));
    remove_replaced_table(old);
    return {};
}

namespace {

// A descriptor closed when it goes.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    OwnedFd& operator=(OwnedFd&&) = delete;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Creates the file (O_EXCL, no links followed) and writes it whole; its
// write-back is started, its sync left to the caller.
Result<OwnedFd> write_new_file_unsynced(const std::string& path, std::span<const std::span<const uint8_t>> parts) {
    DV_TRY_VOID(check_path_text(path));
    OwnedFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (f.fd < 0) return fail(EngineError::io_os(errno));
    for (std::span<const uint8_t> bytes : parts) DV_TRY_VOID(write_all_fd(f.fd, bytes));
    start_writeback(f.fd);
    return f;
}
// One buffer's bytes as the whole file.
Result<OwnedFd> write_new_file_unsynced(const std::string& path, std::span<const uint8_t> bytes) {
    return write_new_file_unsynced(path, std::span<const std::span<const uint8_t>>(&bytes, 1));
}

}  // namespace

Result<void> write_new_file(const std::string& path, std::span<const uint8_t> bytes) {
    OwnedFd f = DV_TRY(write_new_file_unsynced(path, bytes));
    return full_sync_fd(f.fd);
}

// ---- column images ----

uint64_t ColumnFileImage::size() const {
    uint64_t n = head.size() + tail.size();
    for (const RecordSegment& s : segments) n += s.bytes.size();
    return n;
}

std::vector<std::span<const uint8_t>> ColumnFileImage::parts() const {
    std::vector<std::span<const uint8_t>> out{head};
    for (const RecordSegment& s : segments) out.push_back(s.bytes);
    out.push_back(tail);
    return out;
}

std::vector<uint8_t> ColumnFileImage::joined() const {
    std::vector<uint8_t> out;
    out.reserve(size());
    for (std::span<const uint8_t> p : parts()) out.insert(out.end(), p.begin(), p.end());
    return out;
}

ColumnFileImage build_column_image(const Cell* column, ManifestColumn& entry, uint64_t threads, bool keep_blocks) {
    const Kind kind = column->kind_enum();
    ColumnFileImage image;
    write_column_header(image.head);
    entry.extents.clear();
    entry.records.clear();
    image.segments = write_column_record_segments(column, image.head.size(), threads, keep_blocks);
    for (const RecordSegment& s : image.segments)
        entry.records.insert(entry.records.end(), s.records.begin(), s.records.end());
    // Bytes go on the tail, which starts where the records end.
    uint64_t base = image.size();
    std::vector<uint8_t>& tail = image.tail;
    auto pad = [&] { tail.resize(tail.size() + (8 - (base + tail.size()) % 8) % 8, 0); };
    // Scratch tables (spill runs) are written once, read back whole and never
    // planned over: their text stays plain, with no dictionary to build or to
    // decode, and they carry no sketch, uniqueness flag or block index.
    if (scratch_writes_active()) {
        pad();
        return image;
    }
    SketchRegisters regs{};
    ColumnSketch(column, regs);
    if (kind == Kind::Str) {
        bool any_valid = false;
        {
            std::vector<Leaf> leaves;
            vector_leaves(column, leaves);
            for (const Leaf& l : leaves) {
                if (l.tag == LeafTag::Null) continue;
                const Cell* c = l.cell();
                const uint8_t* m = c ? c->mask() : nullptr;
                if (!m || mask_count_valid(m, l.lanes) > 0) {
                    any_valid = true;
                    break;
                }
            }
        }
        if (any_valid && sketch_estimate(regs) <= DICT_ESTIMATE_LIMIT) {
            std::vector<uint8_t> dimage;
            write_column_header(dimage);
            std::optional<DictColumn> dict = write_dict_column(column, dimage);
            if (dict && dimage.size() < base) {
                image.head = std::move(dimage);
                image.segments.clear();
                entry.records = std::move(dict->records);
                entry.extents.push_back(std::move(dict->extent));
                base = image.size();
            }
        }
    }
    auto add = [&](ExtentTag tag, std::span<const uint8_t> bytes) {
        const uint64_t at = base + tail.size();
        tail.insert(tail.end(), bytes.begin(), bytes.end());
        add_extent(entry, tag, at, bytes.size());
    };
    if (is_integer_like(kind)) {
        if (std::optional<uint8_t> flag = uniqueness_flag(column)) {
            pad();
            const uint8_t bytes[2] = {COLUMN_FLAG_VERSION, *flag};
            add(ExtentTag::ColumnFlag, bytes);
        }
    }
    pad();
    add(ExtentTag::Sketch, encode_sketch_blob(regs));
    if (is_integer_like(kind) && entry.records.size() >= 64 &&
        sketch_estimate(regs) >= 4.0 * double(entry.records.size()) && full_records(entry.records)) {
        BlockIndexBuilder b;
        each_block(column, [&](const Cell* block) { block_index_add_block(b, block); });
        if (std::optional<BlockIndex> idx = block_index_finish(std::move(b))) {
            std::vector<uint8_t> bytes = encode_block_index(*idx);
            if (bytes.size() < base + tail.size()) {
                pad();
                add(ExtentTag::BlockIndex, bytes);
            }
        }
    }
    return image;
}

namespace {

// A column file written (its write-back started, not yet synced), with its
// manifest entry.
struct WrittenColumn {
    ManifestColumn entry;
    OwnedFd file;
};

// Column i of a table, its image built on up to `threads` pool lanes (its
// blocks kept as they are with `keep_blocks`), written as a new file of dir.
Result<WrittenColumn> write_column_file(const std::string& dir, const std::string& name, const Cell* column, size_t i,
                                        uint64_t threads, bool keep_blocks = false) {
    ManifestColumn entry = column_entry(name, column->kind_enum(), i);
    const ColumnFileImage image = build_column_image(column, entry, threads, keep_blocks);
    OwnedFd f = DV_TRY(write_new_file_unsynced(join_table_path(dir, entry.file), image.parts()));
    return WrittenColumn{std::move(entry), std::move(f)};
}

// A scratch table (a spill run, read back once) is written while the
// operator's other lanes work beside it: each column's image is made in
// record segments on the pool and written segment after segment, and the
// columns one after another. Only text columns, whose blocks are re-encoded,
// take the pool: a number column's image is quick to make and its lanes
// would only slow the run sorted beside.
Result<void> write_scratch_columns(const std::vector<std::string>& names, std::span<Cell* const> children,
                                   const std::string& dir, Manifest m) {
    const uint64_t workers = effective_worker_count(host_resources());
    for (size_t i = 0; i < names.size(); ++i) {
        const Cell* column = children[i + 1];
        const uint64_t threads = column->kind_enum() == Kind::Str ? workers : 1;
        WrittenColumn w = DV_TRY(write_column_file(dir, names[i], column, i, threads));
        m.columns.push_back(std::move(w.entry));
    }
    return write_new_file(join_table_path(dir, MANIFEST_FILE), encode_manifest(m));
}

}  // namespace

Result<void> write_columns(const std::vector<std::string>& names, const Cell* table, const std::string& tmp_dir,
                           uint64_t total_rows) {
    Manifest m;
    m.total_rows = total_rows;
    std::span<Cell* const> children = table->children();
    DV_ASSERT(children.size() >= names.size() + 1);
    // Column files are independent: each is built and written on one of up to
    // the worker count of pool lanes, which write scratch tables as the
    // calling thread does.
    //
    // The files are synced a group at a time: a group's files are written with
    // their write-back started, then all synced at once, so the device takes
    // their flushes together rather than one after another, and no more than
    // a group's descriptors are open. Every column file is synced before the
    // manifest is written.
    if (scratch_writes_active()) return write_scratch_columns(names, children, tmp_dir, std::move(m));
    const uint64_t threads = std::min<uint64_t>(effective_worker_count(host_resources()), names.size());
    m.columns.reserve(names.size());
    for (size_t g = 0; g < names.size(); g += SYNC_GROUP_FILES) {
        std::vector<size_t> order;
        for (size_t i = g; i < std::min<size_t>(names.size(), g + SYNC_GROUP_FILES); ++i) order.push_back(i);
        auto written = scoped_map(std::move(order), threads, [&](size_t i) {
            return write_column_file(tmp_dir, names[i], children[i + 1], i, 1);
        });
        if (!written) return fail(std::move(written).error());
        std::vector<int> fds;
        fds.reserve(written->size());
        for (const WrittenColumn& w : *written) fds.push_back(w.file.fd);
        DV_TRY_VOID(full_sync_fds(fds, threads));
        for (WrittenColumn& w : *written) m.columns.push_back(std::move(w.entry));
    }
    return write_new_file(join_table_path(tmp_dir, MANIFEST_FILE), encode_manifest(m));
}

Result<void> write_columns_streamed(const std::vector<std::string>& names, uint64_t total_rows, const std::string& dir,
                                    const std::function<Result<CellRef>(size_t)>& column) {
    Manifest m;
    m.total_rows = total_rows;
    m.columns.reserve(names.size());
    // A streamed scratch table (a spill run read back by row ranges cut along
    // its blocks) keeps its blocks as they come, short ones too, so a range
    // read needs no cut.
    const bool keep_blocks = scratch_writes_active();
    for (size_t i = 0; i < names.size(); ++i) {
        CellRef c = DV_TRY(column(i));
        if (c->lanes != total_rows) stop("a streamed column has the table's rows");
        WrittenColumn w = DV_TRY(write_column_file(dir, names[i], c.get(), i, 1, keep_blocks));
        c = CellRef();
        DV_TRY_VOID(full_sync_fd(w.file.fd));
        m.columns.push_back(std::move(w.entry));
    }
    return write_new_file(join_table_path(dir, MANIFEST_FILE), encode_manifest(m));
}

Result<void> write_table_dir(const Cell* table, std::string_view dir_in) {
    const std::string dir = normalize_table_dir(dir_in);
    TableWriteLock lock = DV_TRY(TableWriteLock::acquire(dir));
    DV_TRY_VOID(check_replaceable(dir));
    DV_TRY_VOID(check_replaceable(dir + ".old"));
    std::string tmp = DV_TRY(create_tmp_dir(dir, lock));
    Result<void> w = write_columns(table_column_names(table), table, tmp, table->lanes);
    if (!w) {
        remove_tree(tmp);
        return w;
    }
    return swap_table_dir(tmp, dir);
}

}  // namespace dravik
