// Row ordering: sort-key columns (a key column kept in its block encodings
// with a per-lane accessor and a page index), the one row order every sort
// route produces (`compare_rows` and the typed single-key comparators), run
// sorting for the table sort's threads, the ordering proofs read from block
// metadata, and the table sort itself (`sort_table`) with its output sinks.
// Top-k, the as-of join and the external sort's merge read keys through here.
#pragma once

#include <bit>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/float_order.h"
#include "blocks/kinds.h"
#include "pipeline/mod/ctx.h"
#include "plan/plan.h"

namespace dravik {

// Bytes from..from+7 of the text as a big-endian word, zero-padded: the
// words of two texts compare as their bytes do.
inline uint64_t text_word(std::string_view v, size_t from) {
    uint8_t be[8] = {};
    if (v.size() > from) std::memcpy(be, v.data() + from, v.size() - from < 8 ? v.size() - from : 8);
    uint64_t w;
    std::memcpy(&w, be, 8);
    return __builtin_bswap64(w);
}

// ---- Sort key columns ----------------------------------------------------------

// Lanes between the Delta checkpoints a key keeps (any lane is at most 15 steps away).
inline constexpr uint64_t DELTA_CHECKPOINT_LANES = 16;

// Key kind tags: Int also stands for Date, Timestamp and Time.
enum class SortKeyKind : uint64_t { Int = 0, Float = 1, Bool = 2, Str = 3 };

// Strings back to back with end offsets (entry i is bytes[ends[i-1] .. ends[i])).
struct StrTable {
    std::vector<char> bytes;
    std::vector<uint64_t> ends;
    uint64_t size() const { return ends.size(); }
    std::string_view at(uint64_t i) const {
        uint64_t lo = i == 0 ? 0 : ends[i - 1];
        return {bytes.data() + lo, size_t(ends[i] - lo)};
    }
    void push(std::string_view s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        ends.push_back(bytes.size());
    }
};

// Dictionary codes of one block, 1, 2 or 4 little-endian bytes per lane.
struct SortDictCodes {
    std::vector<uint8_t> bytes;
    uint32_t width = 1;
    uint32_t at(uint64_t i) const;
};
SortDictCodes dict_codes_from_bytes(const uint8_t* raw, uint64_t lanes, uint32_t width);

struct IntKeyBlock {
    enum class Tag : uint8_t { Plain, Constant, Sequence, For, Delta, Rle, Dict };
    Tag tag = Tag::Plain;
    int64_t a = 0;       // constant, sequence start, For base, Delta first value
    int64_t b = 0;       // sequence step, Delta minimum delta
    uint32_t width = 0;  // For and Delta code width
    std::vector<int64_t> values;     // Plain values, Rle run values, Delta checkpoints
    std::vector<uint8_t> codes;      // For and Delta packed codes
    std::vector<uint32_t> run_ends;  // Rle cumulative run ends
    SortDictCodes dict_codes;
    std::shared_ptr<const std::vector<int64_t>> dict;
};

struct FloatKeyBlock {
    bool constant = false;
    double value = 0;
    std::vector<double> values;
};

struct BoolKeyBlock {
    bool constant = false;
    uint8_t value = 0;
    std::vector<uint8_t> bits;  // least significant bit first
};

struct StrKeyBlock {
    enum class Tag : uint8_t { Plain, Constant, Sym8, Sym8For, Dict };
    Tag tag = Tag::Plain;
    StrTable plain;
    std::string constant;
    std::vector<uint64_t> symbols;
    uint64_t base = 0;
    uint32_t width = 0;
    std::vector<uint8_t> codes;
    SortDictCodes dict_codes;
    std::shared_ptr<const StrTable> dict;
};

struct KeyBlock {
    std::vector<uint8_t> validity;  // the block's 256-byte mask; empty = every lane valid
    std::variant<IntKeyBlock, FloatKeyBlock, BoolKeyBlock, StrKeyBlock> acc;
    uint64_t lanes = 0;
    bool valid(uint64_t lane) const { return validity.empty() || ((validity[lane >> 3] >> (lane & 7)) & 1); }
};

struct SortKeyColumn {
    SortKeyKind kind = SortKeyKind::Int;
    std::vector<uint64_t> block_starts;
    std::vector<uint64_t> page_index;  // per 2048 rows: the last block starting at or before the page
    std::vector<KeyBlock> blocks;
    uint8_t no_nulls = 1;
    uint8_t descending = 0;  // bit 0 counts; set by the caller
    uint64_t rows() const { return blocks.empty() ? 0 : block_starts.back() + blocks.back().lanes; }
};

// Decoded dictionaries of one `sort_key_encode` call, by dictionary cell.
struct DictValueCache {
    std::unordered_map<const Cell*, std::shared_ptr<const std::vector<int64_t>>> ints;
    std::unordered_map<const Cell*, std::shared_ptr<const StrTable>> strs;
};

// A string read from a key: borrowed bytes, or up to 8 bytes of a symbol inline.
struct KeyStr {
    const char* ptr = nullptr;
    uint32_t len = 0;
    bool held = false;
    char buf[8];
    // A short text lives in buf: the view is of a held KeyStr only.
    std::string_view view() const& { return {held ? buf : ptr, len}; }
    std::string_view view() const&& = delete;
};

// Builds the key form of a column; it holds no reference to the column's
// cells. From PARALLEL_MIN_ROWS rows its blocks are built on `threads`
// pool lanes.
SortKeyColumn sort_key_encode(const CellRef& column, uint64_t threads = 1);
std::pair<uint64_t, uint64_t> locate_key_block(const SortKeyColumn& key, uint64_t row);
int64_t key_int_at(const IntKeyBlock& b, uint64_t lane);
KeyStr key_str_at(const StrKeyBlock& b, uint64_t lane);
std::shared_ptr<const StrTable> cached_global_dict_strings(const Cell* dict, DictValueCache& cache);

// As-of on-key readers of one global row.
bool asof_key_valid(const SortKeyColumn& key, uint64_t row);
double asof_key_f64(const SortKeyColumn& key, uint64_t row);
int64_t asof_key_i64(const SortKeyColumn& key, uint64_t row);

// ---- Row comparators ------------------------------------------------------------

// -1 Less, 0 Equal, 1 Greater. Keys compare in order, the first unequal one
// decides; nulls first ascending and last descending; no row-number tie-break.
int8_t compare_rows(std::span<const SortKeyColumn> keys, uint64_t a, uint64_t b);

// One key's ascending comparison of two of its rows (the descending flag is not read).
int8_t compare_rows_int(const SortKeyColumn& k, uint64_t a, uint64_t b);
int8_t compare_rows_float(const SortKeyColumn& k, uint64_t a, uint64_t b);
int8_t compare_rows_bool(const SortKeyColumn& k, uint64_t a, uint64_t b);
int8_t compare_rows_str(const SortKeyColumn& k, uint64_t a, uint64_t b);
int8_t compare_rows_int_no_nulls(const SortKeyColumn& k, uint64_t a, uint64_t b);
int8_t compare_rows_float_no_nulls(const SortKeyColumn& k, uint64_t a, uint64_t b);
int8_t compare_rows_bool_no_nulls(const SortKeyColumn& k, uint64_t a, uint64_t b);
int8_t compare_rows_str_no_nulls(const SortKeyColumn& k, uint64_t a, uint64_t b);

// Value order of one key between a row of one key column and a row of another
// column of the same key kind (two runs of an external sort); ascending, nulls first.
int8_t compare_key_values(const SortKeyColumn& ka, uint64_t a, const SortKeyColumn& kb, uint64_t b);

// Stable sort of row numbers by the keys.
void sort_row_indices(std::span<uint64_t> rows, std::span<const SortKeyColumn> keys);
// The stable row order of n rows under planned wide keys into order[0..n),
// by the in-memory sort's wide-key route on up to `workers` threads; false
// when cancelled.
struct WideKeys;
bool sort_wide_key_order(const WideKeys& wide, uint64_t n, const QueryCtx& ctx, uint64_t workers, uint64_t* order);
// Rows first .. end-1 sorted by the keys (the body of one sort thread).
std::vector<uint64_t> sort_chunk_thread(std::span<const SortKeyColumn> keys, uint64_t first, uint64_t end);

// One row of a single text key with the first 16 bytes of its string (two
// big-endian words, zero-padded), its length and validity: sorts and merges
// by one text key compare these and read the key blocks only for equal
// prefixes of two strings longer than 16 bytes.
struct StrSortItem {
    uint64_t prefix;
    uint64_t prefix2;
    uint64_t row;
    uint32_t len;
    uint32_t valid;
};
// Ascending comparison of two items of the key (the descending flag is not read).
int8_t compare_str_items(const SortKeyColumn& key, const StrSortItem& x, const StrSortItem& y);
// The items of rows first .. end-1, sorted stably by the key (its direction included).
std::vector<StrSortItem> sort_str_items(const SortKeyColumn& key, uint64_t first, uint64_t end);

// ---- Ordering proofs from block metadata ------------------------------------------

// The block's metadata proves its values non-decreasing and free of nulls.
bool block_known_sorted(Kind kind, const Cell* block);
// Metadata alone proves the whole column non-decreasing and free of nulls.
bool sorted_by_zonemaps(const CellRef& column);

// ---- The table sort ---------------------------------------------------------------

// Limits up to this many rows always sort in memory, whatever the budget.
inline constexpr uint64_t SORT_SELECT_MAX_LIMIT = 1048576;
// A run merge reads the cancel flag after every this many output rows.
inline constexpr uint64_t MERGE_CANCEL_ROWS = 65536;

// Receives sorted output one chunk at a time: one block cell per column, of
// equal lane count, in column order.
struct SortOutputSink {
    virtual ~SortOutputSink() = default;
    virtual Result<void> append_block(std::span<const CellRef> blocks) = 0;
};
using SortedChunkReceiver = SortOutputSink;

// The in-memory receiver: one block list per column, in arrival order.
struct ColumnCollector final : SortOutputSink {
    std::vector<std::vector<CellRef>> lists;
    explicit ColumnCollector(size_t columns) : lists(columns) {}
    // A chunk whose first column has no lanes changes nothing; always Ok.
    Result<void> accept_chunk(std::span<const CellRef> chunk);
    Result<void> append_block(std::span<const CellRef> blocks) override { return accept_chunk(blocks); }
    // Column i: an empty column of kinds[i], its one block, or a Directory.
    std::vector<CellRef> into_columns(const std::vector<Kind>& kinds);
};

struct SortedTable {
    std::vector<CellRef> columns;  // empty when a receiver took the rows
    std::vector<std::string> names;
};

// Which way one sort went (tests read it; the sort never needs it).
struct SortTrace {
    std::string route;  // "external", "sorted", "radix", "limited", "parallel", "serial"
    uint64_t shares = 0;
    uint64_t merge_rounds = 0;
    uint64_t permute_threads = 0;
};

struct SpillRunIo;

// Sorts the table's rows by the keys. With a receiver the sorted rows go to
// it and no columns come back; with a limit only the first `limit` rows of
// the order are produced. A table whose estimate passes the memory budget
// (and no limit of at most SORT_SELECT_MAX_LIMIT) sorts externally, its runs
// kept by `spill` when given, else on disk as native tables.
Result<SortedTable> sort_table(std::vector<CellRef> columns, std::vector<std::string> names,
                               std::span<const SortKey> keys, QueryCtx& ctx, uint64_t stage, uint64_t stages,
                               SortOutputSink* receiver, bool limited, uint64_t limit, SortTrace* trace = nullptr,
                               const SpillRunIo* spill = nullptr);
// Hands finished columns on: counts progress, or streams them to the receiver block by block.
Result<SortedTable> emit_sorted_table(std::vector<CellRef> columns, std::vector<std::string> names, uint64_t rows,
                                      QueryCtx& ctx, SortOutputSink* receiver);
// Every column as its list of block cells.
std::vector<std::vector<CellRef>> materialize_cells(const std::vector<CellRef>& columns);

// The table-then-sort finish over an assembled table: sort (limited to
// offset + len when a slice follows), then cut the slice.
struct SortSlice {
    uint64_t offset = 0;
    uint64_t len = 0;
};
Result<std::vector<CellRef>> sort_then_slice(std::vector<CellRef> columns, std::vector<std::string> names,
                                             std::span<const SortKey> keys, std::optional<SortSlice> slice,
                                             QueryCtx& ctx, uint64_t stage, uint64_t stages);

}  // namespace dravik
