// The whole-table writer: every column file of a resident table built in
// memory (string columns both plain and dictionary-coded, the smaller kept;
// sketches, uniqueness flags and block indexes), written into "<dir>.tmp",
// then swapped into place. Every writer of a table holds its write lock from
// its first look at the table to its last rename, and replaces only a missing
// path or a real native table directory.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "io/native/manifest.h"
#include "io/native/storage.h"

namespace dravik {

// The table path with its trailing "/" removed (a lone "/" stays).
std::string normalize_table_dir(std::string_view dir);

// The exclusive write lock of one table: a per-path mutex of this process and
// a flock on "<dir>.lock" beside the table. Waits until both are held.
class TableWriteLock {
public:
    static Result<TableWriteLock> acquire(const std::string& dir);
    TableWriteLock(TableWriteLock&& o) noexcept;
    TableWriteLock& operator=(TableWriteLock&&) = delete;
    TableWriteLock(const TableWriteLock&) = delete;
    ~TableWriteLock();

    // Keeps the descriptor of the "<dir>.tmp" being written, with its flock,
    // until the lock goes; a leftover directory nobody holds so is stale.
    void hold_tmp_dir(int fd);

private:
    TableWriteLock() = default;
    std::shared_ptr<std::mutex> mu_;
    int fd_ = -1;
    int tmp_fd_ = -1;
};

// Ok when the path is missing or is a real directory (not a link) holding
// "manifest.dvk"; else the Io error "{path} exists and is not a native table;
// refusing to replace it".
Result<void> check_replaceable(const std::string& path);

// The table written as a native table directory at dir, replacing the table
// there. Runs under the table's write lock.
Result<void> write_table_dir(const Cell* table, std::string_view dir);
// All column files and the manifest into the existing empty tmp_dir.
Result<void> write_columns(const std::vector<std::string>& names, const Cell* table, const std::string& tmp_dir,
                           uint64_t total_rows);
// The columns and the manifest into the existing empty dir, one column at a
// time: column(i) is asked for the i-th named column (total_rows rows), whose
// file is written and which is let go, with its image, before the next is
// asked for; so no more than one column and its image are held at once.
Result<void> write_columns_streamed(const std::vector<std::string>& names, uint64_t total_rows, const std::string& dir,
                                    const std::function<Result<CellRef>(size_t)>& column);
// The complete tmp_dir moved to dir. An existing table is exchanged with
// tmp_dir in one atomic step, so a reader finds the old table or the new one
// at dir at every instant, and the old one is then removed; where the file
// system refuses the exchange, the old table moves through "<dir>.old" by two
// renames. Both directories are synced afterwards. Caller holds the lock.
Result<void> swap_table_dir(const std::string& tmp_dir, const std::string& dir);
// Creates "<dir>.tmp" and holds it through the lock. A leftover one that no
// live writer holds and that holds only table files is removed first; one a
// writer holds, or that holds anything else, is an Io error naming it.
Result<std::string> create_tmp_dir(const std::string& dir, TableWriteLock& lock);

// Test hook: called with each step of a table swap before it is taken
// (1 before the old "<dir>.old" is cleared, 2 before the exchange or the
// first rename, 3 before the second rename of the fallback, 4 before the old
// table is removed); returning true ends the swap there as a killed process
// would, with an Io error. Step 0 asks whether to act as a file system that
// refuses the exchange (true takes the fallback). Null (the default) runs
// every step.
using SwapStepHook = bool (*)(int step);
void set_swap_step_hook(SwapStepHook hook);

// Column files the whole-table writer writes before it syncs them together.
inline constexpr size_t SYNC_GROUP_FILES = 256;

// A column file's bytes in the parts it is written from: head, the record
// segments, then tail.
struct ColumnFileImage {
    std::vector<uint8_t> head;
    std::vector<RecordSegment> segments;
    std::vector<uint8_t> tail;
    uint64_t size() const;
    std::vector<std::span<const uint8_t>> parts() const;
    std::vector<uint8_t> joined() const;
};
// One column file image: the header and the records, made in record segments
// on up to `threads` pool lanes, then the padding; a table's (outside a
// scratch write) also carries its side extents (sketch, uniqueness flag,
// block index), and its text the dictionary-coded records in the head in
// place of the segments when those are smaller. Fills the manifest entry's
// records and extents. With `keep_blocks`, a record for each block as it is
// (see write_column_record_segments).
ColumnFileImage build_column_image(const Cell* column, ManifestColumn& entry, uint64_t threads,
                                   bool keep_blocks = false);
// Writes, fully syncs and closes a new file (O_EXCL, no links followed).
Result<void> write_new_file(const std::string& path, std::span<const uint8_t> bytes);
// Syncs a directory (errors ignored).
void sync_dir(const std::string& path);

}  // namespace dravik
