// Spill directories and sort runs. Every operator that outgrows the memory
// budget (external sort "sort", spilling group-by "group", grace join "join")
// gets a fresh private directory inside the spill base (the process-wide
// setting, else $TMPDIR, else /tmp), created by mkdtemp with mode 0700 and
// named "dravik-spill-{pid}-{tag}-{n}-" plus six random characters, and
// removes it - without following symbolic links - when it ends, whatever the
// outcome. Runs inside it are native tables "run-0000", "run-0001", ...; a
// sort run holds "__dravik_key_{i}" columns and "__dravik_row_idx", a
// group-by run key columns "k{i}" and aggregate input columns "v{j}": one
// worker's buffered rows of all its partitions at one flush, the partitions
// one after another in partition order, each partition's row range noted by
// the worker (a partition is its ranges in the runs of its workers, in
// worker order and each worker's in the order written). Also the spilling
// group-by itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/acc.h"
#include "exec/group.h"
#include "exec/physical.h"
#include "exec/sort.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

inline constexpr std::string_view SPILL_DIR_PREFIX = "dravik-spill-";
inline constexpr std::string_view SORT_RUN_KEY_PREFIX = "__dravik_key_";
inline constexpr std::string_view SORT_RUN_ROW_INDEX = "__dravik_row_idx";

// The directory spill directories are made in.
std::string spill_base_dir();
// Creates a fresh private spill directory for the tag; Io on failure.
Result<std::string> spill_dir(std::string_view tag);
// The path of run `run` inside the directory (bytes kept as they are).
std::string spill_run_path(std::string_view dir, uint64_t run);
// Removes the directory tree without following symbolic links, after dropping
// the cached cells and mappings of its files; failures are ignored.
void spill_dir_remove(const std::string& dir);
// The same removal with the unlinks on the background release thread: the
// open runs and cached mappings of its files are let go here, the tree is
// removed there (`release_drain` waits for it; process exit drains it).
void spill_dir_remove_later(std::string dir) noexcept;

// Hands the heap's free pages back to the system between phases: what one
// phase freed (a failed in-memory attempt's table, the partition buffers,
// each worker's join tables) lies scattered among live blocks and over the
// workers' arenas, out of reach of the heap's own trim at its top, and would
// stay resident beside the next phase's memory.
void release_free_heap() noexcept;

// Owns one spill directory and removes it when it goes out of scope, on
// success, on error and while an internal stop unwinds. Given the query's
// cancel flag, a directory that goes while the flag is set is removed on the
// release thread, so that a cancelled operator returns without waiting for
// its runs' unlinks; once its owner calls `finished` (its work ended with
// an answer) it is removed on this thread whatever the flag says.
class SpillDir {
public:
    static Result<SpillDir> create(std::string_view tag, const std::atomic<uint8_t>* cancelled = nullptr);
    SpillDir(SpillDir&& o) noexcept
        : path_(std::exchange(o.path_, std::string())), cancelled_(o.cancelled_) {}
    SpillDir& operator=(SpillDir&&) = delete;
    SpillDir(const SpillDir&) = delete;
    ~SpillDir();
    const std::string& path() const { return path_; }
    void finished() { cancelled_ = nullptr; }
    // `r` passed on, the directory marked finished when it holds an answer.
    template <class T>
    T ended(T r) {
        if (r) finished();
        return r;
    }

private:
    SpillDir(std::string p, const std::atomic<uint8_t>* cancelled) : path_(std::move(p)), cancelled_(cancelled) {}
    std::string path_;
    const std::atomic<uint8_t>* cancelled_ = nullptr;
};

// The steps of the spilling operators at which they read the cancel flag.
// The group-by's: a block routed, a block grouped in place, a block
// scattered, a run about to be written, a run about to be read back, a block
// split again, a partition's answer about to be finished. The grace join's
// and the external sort's: hashing a block of keys, writing a partition's or
// a sort's run, joining one partition, reading a run back, a stretch of the
// merge, a piece of the output.
enum class SpillStep : uint8_t {
    Route, InPlace, Scatter, Write, Read, Split, Finish,
    Partition, WriteRun, JoinPartition, ReadRun, Merge, Output,
    Probe,  // between one thread's probe chunks of an in-memory join
};

// Where runs are kept: a table written as a new run, rows appended to an
// existing run, a run read back, a run no longer needed removed (when set;
// the spill directory goes at the end in any case), and the rows [offset,
// offset + count) of a run read back (when set; else the run is read and cut),
// and a new run written a column at a time (when set, the group-by writes
// its runs so: column(i) makes the i-th of the named columns, each let go
// once written, so no writer holds every column and their images at once).
struct SpillRunIo {
    std::function<Result<void>(const std::string& path, const CellRef& table)> write;
    std::function<Result<void>(const std::string& path, const CellRef& table)> append;
    std::function<Result<CellRef>(const std::string& path)> read;
    std::function<void(const std::string& path)> remove;
    std::function<Result<CellRef>(const std::string& path, uint64_t offset, uint64_t count)> read_range;
    std::function<Result<void>(const std::string& path, const std::vector<std::string>& names, uint64_t rows,
                               const std::function<Result<CellRef>(size_t)>& column)>
        write_columns;
};

// Runs kept on disk as native tables, without syncs (the runs die with the
// operation): a run is written straight into a new directory of its own at
// the path (no write lock, staging directory or swap: nobody else knows the
// path), appended to by `append_native_table`, read by `read_native_table`
// or, for a row range, through `open_native_table` (the run held open from
// its first range read until it is removed) and `read_open_range`, and
// removed as a spill directory is.
const SpillRunIo& native_spill_io();

// The reader of one sort run being merged: the run's key and row-index
// blocks, the accessors over the current block and the position in it.
struct SpillRunReader {
    std::vector<std::vector<CellRef>> key_blocks;  // per key
    std::vector<CellRef> index_blocks;
    uint64_t block = 0;
    std::vector<SortKeyColumn> keys;  // over the current block
    // Per key over the current block, for Int-like, Float and Bool keys (empty
    // for text): words whose signed order is the key's value order (floats in
    // their total order) and one validity byte per row.
    std::vector<std::vector<int64_t>> words;
    std::vector<std::vector<uint8_t>> valid;
    std::vector<int64_t> rows;  // input row numbers of the current block
    uint64_t position = 0;
    uint64_t block_size = 0;  // 0 once every block is consumed
    uint64_t consumed = 0;
    uint64_t total = 0;
    bool exhausted() const { return consumed >= total; }
};

// A reader over a run table as read back from disk: Format "spill run
// missing key" / "spill run missing index" when a column is absent.
Result<SpillRunReader> spill_run_reader(const CellRef& run_table, uint64_t key_count);
// Loads the block at the reader's block index, or marks the run empty.
void spill_run_load_block(SpillRunReader& reader);

// ---- Spilling group-by ----

inline constexpr uint64_t GROUP_SPILL_PARTITIONS = 32;

// One key value of a row; the variant index is the value's number in the
// partition hash stream (Int 0, Float 1, Bool 2, Str 3, Null 4).
using KeyVal = std::variant<int64_t, double, bool, std::string, std::monostate>;
// SipHash-1-3 with both keys 0.
uint64_t siphash13(std::span<const uint8_t> bytes);
// Appends one key value to a partition hash message: its variant index as 8
// bytes, then an Int or Float as 8 bytes, a Bool as one byte, or a Str's
// bytes and 0xff; a Null adds nothing more.
void append_key_val_message(std::vector<uint8_t>& s, const KeyVal& v);
// The partition (0..31) of a row's key tuple.
uint64_t group_spill_partition(std::span<const KeyVal> key);
// The SipHash of every row's key values, the first `rows` lanes of each key
// column, over the messages above: the key values in order, after the words
// 0 and the key count when `counted` (the group-by's form; the join's has none).
void spill_row_hashes(std::span<const CellRef> keys, uint64_t rows, bool counted, std::vector<uint64_t>& hashes);
// The same hashes of key columns already decoded.
void spill_row_hashes(std::span<const DecodedKey> keys, uint64_t rows, bool counted, std::vector<uint64_t>& hashes);

// The bytes of partition buffers a worker of the spilling group-by may hold
// at least, whatever its share of the budget: a partition is written as a
// run once it holds a 32nd of the worker's buffer bytes.
inline constexpr uint64_t SPILL_BUFFER_MIN_BYTES = uint64_t(8) << 20;
// The floor the spilling group-by applies; tests lower it so that small
// inputs reach the writes of split partitions' parts.
inline std::atomic<uint64_t> spill_buffer_min_bytes{SPILL_BUFFER_MIN_BYTES};

// Which way the spilling group-by may go: as its estimates decide, always
// through runs, or from the input in place whatever the estimates (still
// spilling if the groups pass the cap).
enum class SpillGroupRoute : uint8_t { Any, Runs, InPlace };

// A grouped aggregation whose groups outgrow memory: rows are hash-partitioned
// by key into 32 partitions on up to `workers` workers (each scattering a
// contiguous range of blocks into runs of its own, sketching each
// partition's distinct keys), then the workers group one partition (or one
// part of a split partition) each at a time, taken from one shared queue,
// range by range, under max_groups / workers groups apiece. A
// worker writes one run each time its partition buffers fill, holding every
// partition's buffered rows in partition order; a run is removed once every
// partition with rows in it is done with them. A partition estimated to hold
// more groups than that (or found to while grouped) is split on the next
// bits of the hash (as many as its estimate needs, up to 5) into runs of its
// parts (written the same way, once the worker's buffers fill, and a part
// none of whose rows was written grouped from the buffers; the parts whose
// rows come to half a buffer are kept in it to the end, the others written
// each time they fill the other half), each part a task
// on the queue, and so on. First every row's partition is
// noted (a byte per row) with the sketches, when that fits half the budget;
// then, when all partitions' groups are estimated to fit the budget beside
// those bytes, each worker groups its share of the partitions in one pass
// over the input blocks and no run is written (the same groups in the same
// order as through runs that need no split; the blocks are evaluated and cut
// into the workers' rows once, a window of four blocks a worker at a time).
// Resident beyond the budget: in place, per worker four blocks' key and value
// columns and their cut into pieces; through runs, per worker its partition buffers (flushed once
// their bytes reach the larger of its budget share and
// SPILL_BUFFER_MIN_BYTES, their room up to twice that), while a run is
// written one of its columns and that column's image, and while grouping
// one range being read or split. Keys in key
// order, then one column per aggregate: partitions in order, a split
// partition's parts in order, and within each its groups in input order.
// Memory only once the hash bits are spent.
Result<std::vector<CellRef>> group_by_spilling(const std::vector<CellRef>& columns,
                                               std::span<const std::pair<std::string, Program>> keys,
                                               std::span<const AggSpec> aggs, std::span<const Kind> key_kinds,
                                               std::span<const Kind> input_kinds, uint64_t max_groups, QueryCtx& ctx,
                                               const SpillRunIo& io = native_spill_io(), uint64_t workers = 1,
                                               SpillGroupRoute route = SpillGroupRoute::Any);

}  // namespace dravik
