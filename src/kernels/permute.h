// Column permutation: reorders a column by a sorted row order. Large
// fixed-width columns (text whose blocks all hold Sym8 keys among them)
// stream their input in row order and scatter each value through the
// inverse permutation into at most 256 buckets of consecutive output
// positions; other text, tables, small columns and partial orders gather
// with `take`. The table sort claims its columns on pool lanes, each free to
// use every worker: its decode, its pair pass and its buckets (or, for text,
// its output rows) are row ranges that any idle lane takes.
// Also the row-range fan-out, the threaded whole-column decode that the sort
// phases share, and the threaded column build from whole lane arrays that the
// window routes use.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/parallel.h"
#include "pool/pool.h"
#include "runtime/raw_vector.h"

namespace dravik {

inline constexpr uint64_t PERMUTE_SCATTER_MIN_BYTES = 1048576;
inline constexpr uint64_t PERMUTE_MAX_BUCKETS = 256;

// Threads one sort phase over n rows uses: `workers` from PARALLEL_MIN_ROWS
// rows on, else 1.
uint64_t sort_phase_threads(uint64_t n, uint64_t workers);

// Runs fn(i) for every i of 0..items on min(threads, items) lanes of the
// worker pool, each lane taking the next item no lane has taken, so a lane
// the loaded machine slows takes fewer items; on the calling thread when
// there is one lane.
template <class Fn>
void claim_items(uint64_t items, uint64_t threads, Fn&& fn) {
    const uint64_t lanes = threads < items ? threads : items;
    if (lanes <= 1) {
        for (uint64_t i = 0; i < items; ++i) fn(i);
        return;
    }
    std::atomic<uint64_t> next{0};
    parallel_for(lanes, [&](uint64_t) {
        for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < items;) fn(i);
    });
}

// Maps every item through fn(ctx, item) on pool lanes that claim the items
// one at a time (claim_items) and returns the results in item order. When fn
// returns std::expected<V, E> the result is std::expected<std::vector<V>, E>
// holding the first error in item order (every item still runs); otherwise
// it is std::vector<V>.
template <class Item, class Ctx, class Fn>
auto claimed_map(std::vector<Item> items, uint64_t threads, const Ctx& ctx, Fn&& fn) {
    using R = std::invoke_result_t<Fn&, const Ctx&, Item&&>;
    std::vector<std::optional<R>> got(items.size());
    claim_items(items.size(), threads, [&](uint64_t i) { got[i].emplace(fn(ctx, std::move(items[i]))); });
    if constexpr (detail::is_expected<R>::value) {
        using Out = std::expected<std::vector<typename R::value_type>, typename R::error_type>;
        std::vector<typename R::value_type> out;
        out.reserve(got.size());
        for (std::optional<R>& r : got) {
            if (!*r) return Out(std::unexpect, std::move(*r).error());
            out.push_back(std::move(**r));
        }
        return Out(std::move(out));
    } else {
        std::vector<R> out;
        out.reserve(got.size());
        for (std::optional<R>& r : got) out.push_back(std::move(*r));
        return out;
    }
}

// claimed_map without a shared context: fn(item).
template <class Item, class Fn>
auto claimed_map(std::vector<Item> items, uint64_t threads, Fn&& fn) {
    struct NoContext {};
    return claimed_map(std::move(items), threads, NoContext{},
                       [&fn](const NoContext&, Item&& item) { return fn(std::move(item)); });
}

// Ranges a pass cut for claiming takes per thread: enough that a lane the
// machine slows leaves its share to the others, few enough that per-range
// state stays small.
inline constexpr uint64_t RANGES_PER_THREAD = 4;
inline uint64_t claimed_parts(uint64_t threads) { return threads <= 1 ? 1 : threads * RANGES_PER_THREAD; }

// Runs fn(part, lo, hi) over the split_balanced(n, parts) consecutive ranges
// of 0..n, claimed by up to `threads` pool lanes (claim_items; on the calling
// thread when there is one range). Returns the number of ranges.
template <class Fn>
uint64_t for_each_range(uint64_t n, uint64_t parts, uint64_t threads, Fn&& fn) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t at = 0;
    for (uint64_t s : split_balanced(n, parts)) ranges.emplace_back(at, at + s), at += s;
    if (ranges.size() == 1) {
        fn(uint64_t(0), uint64_t(0), n);
        return 1;
    }
    claim_items(ranges.size(), threads, [&](uint64_t k) { fn(k, ranges[k].first, ranges[k].second); });
    return ranges.size();
}

// The same with a lane per range.
template <class Fn>
uint64_t for_each_range(uint64_t n, uint64_t parts, Fn&& fn) {
    return for_each_range(n, parts, parts, std::forward<Fn>(fn));
}

// The values and validity bytes (1 = valid) of every row of an Int-like,
// Float or Bool column, written to values[0..lanes) and valid[0..lanes); the
// column's leaves are cut into `threads` parts decoded on pool lanes.
// Returns whether every row is valid.
bool decode_lanes_into(const Cell* col, int64_t* values, uint8_t* valid, uint64_t threads);
bool decode_lanes_into(const Cell* col, double* values, uint8_t* valid, uint64_t threads);
bool decode_lanes_into(const Cell* col, uint8_t* values, uint8_t* valid, uint64_t threads);
// The same for an Int-laned column, with the least and the largest valid
// value found as each leaf is decoded (least above largest when no row is
// valid).
bool decode_lanes_bounds(const Cell* col, int64_t* values, uint8_t* valid, uint64_t threads, int64_t& least,
                         int64_t& largest);

// The sorted row order and, when it covers every row, its inverse.
struct SortPermutation {
    RawVector<uint64_t> order;
    RawVector<uint32_t> inverse;
};
// Builds the inverse when the order has exactly n > 0 entries and n < 2^32,
// on `threads` pool lanes from PARALLEL_MIN_ROWS rows.
std::shared_ptr<const SortPermutation> sort_permutation_new(RawVector<uint64_t> order, uint64_t n,
                                                             uint64_t threads = 1);

struct PermuteHint {
    bool from_radix = false;
    uint64_t distinct = 0;
    // Threads one column's permutation may use (the table sort hands every
    // column all the workers and claims the columns on lanes of their own).
    uint64_t threads = 1;
    // The query's cancel flag (none when null), looked at before each column
    // and each range of a text gather.
    const std::atomic<uint8_t>* cancel = nullptr;
};

// Rows from which a text column of view blocks or of codes is gathered in
// ranges of output rows on pool lanes, the cancel flag looked at before
// each range; a range holds at most PERMUTE_STR_RANGE_ROWS rows.
inline constexpr uint64_t PERMUTE_PARALLEL_STR_MIN_ROWS = 262144;
inline constexpr uint64_t PERMUTE_STR_RANGE_ROWS = 131072;

struct ColumnTask {
    CellRef column;
    std::shared_ptr<const SortPermutation> perm;
    // Threads of this column when not 0 (else the hint's).
    uint64_t threads = 0;
};

// Bucket shift s (bucket width 2^s) and bucket count for n rows of a column
// whose values take 8 bytes (16 at least) or 1 byte (Bool, 19 at least).
struct PermuteBuckets {
    uint32_t shift;
    uint64_t count;
};
PermuteBuckets permute_buckets(uint64_t n, bool bool_values, const PermuteHint& hint);
// Whether a column of that kind, form and lane count scatters under the permutation.
bool permute_scatters(const Cell* column, const SortPermutation& perm);

// The column one builder fed values[0..n) with their validity bytes (null:
// every row valid) would finish, its stretches of whole blocks built on
// `threads` pool lanes from PARALLEL_MIN_ROWS rows.
CellRef int_column_of_lanes(Kind kind, const int64_t* values, const uint8_t* valid, uint64_t n, uint64_t threads);
CellRef float_column_of_lanes(const double* values, const uint8_t* valid, uint64_t n, uint64_t threads);

Result<CellRef> permute_column(ColumnTask task, const PermuteHint& hint);
// Runs permute_column over the tasks in order; stops at the first error, or
// with Cancelled when the hint's cancel flag is seen before a column.
Result<std::vector<CellRef>> permute_columns_thread(std::vector<ColumnTask> tasks, const PermuteHint& hint);

}  // namespace dravik
