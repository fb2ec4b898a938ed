// Join-output gathers. A column is decoded once into a `GatherSource` (flat
// per-row lists in the cheapest form its kind and encodings allow: 32-bit
// offsets, shared dictionary codes, packed symbols, ...), or, when it is a
// large Int-laned, Float or Bool column, kept encoded: ascending rows are read
// in place from the blocks they fall in, others from the blocks they reach or
// the whole column decoded once; `gather_rows` copies
// the rows a row list names into new encoded blocks; `share_block_range`
// shares whole input blocks for aligned identity runs; `gather_columns` builds
// every output column of a join, preparing columns and gathering 65,536-row
// chunks on scoped threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/kinds.h"
#include "blocks/leaf.h"
#include "kernels/slice.h"
#include "kernels/take.h"
#include "strviews/strviews.h"

namespace dravik {

inline constexpr uint64_t PARALLEL_DECODE_MIN_ROWS = 1048576;
inline constexpr uint64_t PARALLEL_DICT_MIN_ROWS = 65536;
inline constexpr uint64_t GATHER_CHUNK_ROWS = 65536;
// Largest value spread held as u32 offsets (one less than the largest u32).
inline constexpr uint64_t GATHER_OFFSET_SPAN_MAX = 0xFFFFFFFE;
// A gather from a column kept encoded reads it in groups of this many listed
// rows (whole output blocks). A group whose rows ascend reads only the blocks
// they fall in, each in place (plain lanes; For codes when few rows fall in
// the block) or decoded once. Any other group reads each row where it lies
// when the column allows (every block 2048 rows but the last, each of plain
// lanes, For codes, a constant, Sym8 or Views); else one whose rows lie within
// at most GATHER_WINDOW_BLOCKS consecutive blocks per GATHER_GROUP_ROWS of its
// rows decodes just those, any other reads the whole column, decoded once. An
// Int-laned, Float, Bool or Str column of more rows than GATHER_WINDOW_BLOCKS
// full blocks is kept encoded.
inline constexpr uint64_t GATHER_GROUP_ROWS = 8192;
inline constexpr uint64_t GATHER_WINDOW_BLOCKS = 64;

struct GatherWhole;
struct GatherInPlace;

struct GatherSource {
    struct Ints {
        std::vector<int64_t> values;
        std::vector<uint8_t> validity;
        bool all_valid;
        Kind kind;
    };
    struct IntOffsets {
        std::vector<uint32_t> offsets;  // value - base; 0 for a null row
        std::vector<uint8_t> validity;
        int64_t base;  // least valid value
        bool all_valid;
        Kind kind;
    };
    struct Floats {
        std::vector<double> values;
        std::vector<uint8_t> validity;
        bool all_valid;
    };
    struct Bools {
        std::vector<uint8_t> values;
        std::vector<uint8_t> validity;
    };
    struct Codes {
        std::vector<uint32_t> codes;  // code c names lane c of the dictionary
        std::vector<uint8_t> validity;
        CellRef dictionary;
    };
    struct Symbols {
        std::vector<uint64_t> symbols;  // 0 for a null row
        std::vector<uint8_t> validity;
    };
    struct Views {
        StrViews views;
    };
    // The column's own blocks (leaves borrow from `column`); `whole` holds
    // the flat form, made once by the first gather that needs it, and the
    // readers `in_place` gives: when every leaf is read where it lies and the
    // leaves hold whole 2048-row windows, unordered rows are read from the
    // blocks instead (none otherwise). The readers too are made once, by the
    // first unordered gather, so a source only read in row order never
    // walks its blocks for them.
    struct Blocks {
        CellRef column;
        Kind kind;
        std::shared_ptr<GatherWhole> whole;
        // Whether the column is a Directory whose blocks start at multiples
        // of 2048 rows, so that a gather of few rows reads just their blocks.
        bool aligned = false;
        // The column's leaves, listed by the first gather that needs them all.
        const std::vector<Leaf>& leaves() const;
        const GatherInPlace* in_place() const;
    };
    std::variant<Ints, IntOffsets, Floats, Bools, Codes, Symbols, Views, Blocks> v;

    uint64_t rows() const;
    // The output kind of gathered blocks.
    Kind kind() const;
};

struct DecodedInts {
    std::vector<int64_t> values;
    std::vector<uint8_t> validity;
    int64_t min;  // INT64_MAX when no row is valid
    int64_t max;  // INT64_MIN when no row is valid
    bool all_valid;
};

// The column prepared for random-access gathers: decoded whole, or for an
// Int-laned, Float or Bool column of more than GATHER_WINDOW_BLOCKS full
// blocks kept encoded. A table column stops.
GatherSource gather_source_new(const CellRef& col);
// The same for a caller that already knows the column's `blocks_aligned`.
GatherSource gather_source_new(const CellRef& col, bool aligned);

// vector_leaves and blocks_aligned of a column, its block headers walked by
// ranges of blocks on up to `workers` lanes of the pool when it is a Directory
// of many blocks: a walk over 50,000 headers on one thread costs more than a
// join that lists a few rows of the column.
void vector_leaves_pooled(const Cell* column, std::vector<Leaf>& out, uint64_t workers);
bool blocks_aligned_pooled(const Cell* column, uint64_t workers);
// blocks_aligned of each column (1 or 0), the long Directories' headers walked
// by ranges of blocks of all of them in one pool run.
std::vector<uint8_t> blocks_aligned_pooled(std::span<const Cell* const> columns, uint64_t workers);
// Whole decodes of columns kept encoded since the process started (a test probe).
uint64_t gather_whole_decodes();
// An Int-laned column decoded into one list, in parts on the worker pool from
// PARALLEL_DECODE_MIN_ROWS rows with two or more workers.
DecodedInts decode_blocks_parallel(const CellRef& col);

// Rows start..end of null-free views: the distinct strings in order of first
// appearance (borrowed from the views) and each row's position among them.
struct DictEncoded {
    std::vector<std::string_view> distinct;
    std::vector<uint32_t> codes;
};
DictEncoded dict_encode_views(const StrViews& views, uint64_t start, uint64_t end);
// out[i] = remap[codes[i]]; a code past remap stops.
std::vector<uint32_t> gather_u32(std::vector<uint32_t> codes, std::vector<uint32_t> remap);

enum class GatherSide : uint8_t { Plain = 0, Optional = 1 };

struct GatherIndices {
    GatherSide side;
    std::span<const uint64_t> plain;
    std::span<const OptIndex> optional;

    uint64_t size() const { return side == GatherSide::Plain ? plain.size() : optional.size(); }
    static GatherIndices of_plain(std::span<const uint64_t> rows) { return {GatherSide::Plain, rows, {}}; }
    static GatherIndices of_optional(std::span<const OptIndex> rows) { return {GatherSide::Optional, {}, rows}; }
};

// New blocks of at most 2048 lanes (all full but the last) holding the named
// rows in order. A row past the source stops; callers validate beforehand.
KernelResult<std::vector<CellRef>> gather_rows(const GatherSource& src, GatherIndices idx);

// A row list in row order: `rows` ascending and at[k] the list position of
// rows[k] (equal rows in list order). A list of 2^32 rows or more stops.
// `ascending_group`: some group of GATHER_GROUP_ROWS listed rows ascends,
// which gather_rows reads as it lies (found once for every column).
struct RowOrder {
    std::vector<uint64_t> rows;
    std::vector<uint32_t> at;
    bool ascending_group = false;
};
// Whether some group of GATHER_GROUP_ROWS listed rows ascends.
bool rows_ascending_group(std::span<const uint64_t> rows);
// `ascending_group` given when the caller has found it already.
RowOrder row_order_new(std::span<const uint64_t> rows, std::optional<bool> ascending_group = std::nullopt);
// Whether gather_rows_in_row_order reads the column in row order for a list
// of `listed` rows (else it answers with gather_rows, which a caller without
// a row order may call itself). A column built whole since reads as it lies.
bool gather_reads_in_row_order(const GatherSource& src, uint64_t listed, bool ascending_group);
// The blocks gather_rows makes of the rows, for rows given with their row
// order: a column kept encoded and read in place is read in row order, each
// lane put at its list position, which from a large column takes each of its
// blocks and pages once for many rows rather than once per row.
KernelResult<std::vector<CellRef>> gather_rows_in_row_order(const GatherSource& src, std::span<const uint64_t> rows,
                                                            const RowOrder& order);

// Whether gather_ascending_lists reads the column: one kept encoded and not
// decoded whole, a text one only when every block is read where it lies.
bool gathers_ascending_lists(const GatherSource& src);
// The blocks gather_rows makes of each of several lists of ascending rows
// when list q starts at output position starts[q] (its blocks end where the
// output's 2048-row blocks end and at its own end), all the lists read in one
// forward walk over the column: each of its blocks is read or decoded once
// for the rows of every list in it, rather than once per list. A row past
// the column or a list out of order stops; the column must be one that
// gathers_ascending_lists reads.
std::vector<std::vector<CellRef>> gather_ascending_lists(const GatherSource& src,
                                                         std::span<const std::span<const uint32_t>> lists,
                                                         std::span<const uint64_t> starts);

// True when rows[from, to) are each below n and above the row before it
// (rows[from - 1] too, for a from past 0), tested in one branch-free pass.
inline bool rows_ascend_below(std::span<const uint64_t> rows, uint64_t from, uint64_t to, uint64_t n) {
    uint8_t bad = 0;
    for (uint64_t i = from; i < to; ++i) bad |= uint8_t(rows[i] >= n) | uint8_t(i > 0 && rows[i] <= rows[i - 1]);
    return !bad;
}

// The values of an integer-laned column (Int, Date, Timestamp, Time) at
// ascending rows as plain words and validity bytes (1: valid), a column kept
// encoded read in one forward walk over the blocks the rows fall in; false,
// with nothing written, for a source of another kind. A row past the column
// or out of order stops.
bool gather_ascending_ints(const GatherSource& src, std::span<const uint64_t> rows, int64_t* values,
                           uint8_t* valid);

// Columns gathered at one list of rows as gather_rows makes them, each that
// gather_rows_in_row_order reads in row order through one row order of the
// list, made when the first such column comes (and never when none does).
class RowOrderGather {
public:
    explicit RowOrderGather(std::span<const uint64_t> rows) : rows_(rows) {}
    KernelResult<std::vector<CellRef>> gather(const GatherSource& src);

private:
    std::span<const uint64_t> rows_;
    std::optional<bool> ascending_group_;
    std::optional<RowOrder> order_;
};

// The same for n optional entries given by their present ones: entry at[i]
// (ascending, below n) names row row[i], every other entry is absent. The
// blocks are those of gather_rows over the entries listed in full. A flat
// source is read at the present entries only, and a Float block is encoded
// from its present lanes alone; a kept-encoded column reads the full list.
KernelResult<std::vector<CellRef>> gather_rows_present(const GatherSource& src, uint64_t n,
                                                      std::span<const uint32_t> at, std::span<const uint64_t> row);

// The column's own blocks holding exactly rows start..end, or none when the
// range does not fall on whole blocks. Callers that cut many ranges of one
// column pass its `blocks_aligned` (kernels/slice.h) once, instead of a walk over its blocks
// per range.
std::optional<std::vector<CellRef>> share_block_range(const CellRef& col, uint64_t start, uint64_t end);
std::optional<std::vector<CellRef>> share_block_range(const CellRef& col, uint64_t start, uint64_t end, bool aligned);

// One output column: the input column it copies and the list it follows.
struct GatherDescriptor {
    GatherSide side;
    CellRef column;
};
struct GatherLists {
    std::span<const uint64_t> plain;
    std::span<const OptIndex> optional;
};
struct PreparedColumn {
    GatherSource source;
    GatherSide side;
};

// Every output column of a join in descriptor order, each of n rows (n = the
// plain list's length when a Plain descriptor exists, else the optional
// list's). Shape for a row outside its column, Type for a table column.
// The rows are gathered in chunks of `chunk_rows` (a multiple of
// GATHER_GROUP_ROWS) on the pool.
KernelResult<std::vector<CellRef>> gather_columns(std::span<const GatherDescriptor> descriptors,
                                                  std::span<const uint64_t> plain, std::span<const OptIndex> optional,
                                                  uint64_t workers, uint64_t chunk_rows = GATHER_CHUNK_ROWS);
// The source of one column after checking its side's rows against it.
KernelResult<PreparedColumn> prepare_gather_column(const GatherLists& lists, CellRef column, GatherSide side);
// Per prepared column, the blocks of list entries start..end.
KernelResult<std::vector<std::vector<CellRef>>> gather_columns_range(std::span<const PreparedColumn> prepared,
                                                                     const GatherLists& lists, uint64_t start,
                                                                     uint64_t end);

}  // namespace dravik
