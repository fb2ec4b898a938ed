// Column permutation: reorders a column by a sorted row order. Large
// fixed-width columns stream their input in row order and scatter each value
// through the inverse permutation into at most 256 buckets of consecutive
// output positions; text, tables, small columns and partial orders gather
// with `take`. The table sort runs one task per column, chunks of tasks on
// scoped threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"

namespace dravik {

inline constexpr uint64_t PERMUTE_SCATTER_MIN_BYTES = 1048576;
inline constexpr uint64_t PERMUTE_MAX_BUCKETS = 256;

// The sorted row order and, when it covers every row, its inverse.
struct SortPermutation {
    std::vector<uint64_t> order;
    std::vector<uint32_t> inverse;
};
// Builds the inverse when the order has exactly n > 0 entries and n < 2^32.
std::shared_ptr<const SortPermutation> sort_permutation_new(std::vector<uint64_t> order, uint64_t n);

struct PermuteHint {
    bool from_radix = false;
    uint64_t distinct = 0;
    // Threads one text column's gather may use (the table sort hands each
    // column its share of the workers).
    uint64_t threads = 1;
};

// Rows from which a text column of view blocks is gathered in ranges of
// output rows on scoped threads, over one decoded view table.
inline constexpr uint64_t PERMUTE_PARALLEL_STR_MIN_ROWS = 262144;

struct ColumnTask {
    CellRef column;
    std::shared_ptr<const SortPermutation> perm;
};

// Bucket shift s (bucket width 2^s) and bucket count for n rows of a column
// whose values take 8 bytes (16 at least) or 1 byte (Bool, 19 at least).
struct PermuteBuckets {
    uint32_t shift;
    uint64_t count;
};
PermuteBuckets permute_buckets(uint64_t n, bool bool_values, const PermuteHint& hint);
// Whether a column of that kind and lane count scatters under the permutation.
bool permute_scatters(const Cell* column, const SortPermutation& perm);

Result<CellRef> permute_column(ColumnTask task, const PermuteHint& hint);
// Runs permute_column over the tasks in order; stops at the first error.
Result<std::vector<CellRef>> permute_columns_thread(std::vector<ColumnTask> tasks, const PermuteHint& hint);

}  // namespace dravik
