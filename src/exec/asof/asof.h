// As-of joins: every left row paired with at most one right row, the nearest
// one by an ordered on key within groups of equal by keys. The entry resolves
// the named columns and picks a matcher (grouped, threaded Backward for one by
// key, two-key Backward); the matchers prove the key order instead of sorting
// and return one match per left row, which the output assembly gathers into
// the right columns. The pipeline driver calls `asof_join` over its two
// resident inputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/keys.h"
#include "exec/sort.h"
#include "kernels/take.h"
#include "pipeline/mod/ctx.h"
#include "plan/ops.h"
#include "plan/plan.h"

namespace dravik {

// One entry per left row: bit 0 of `present` set = matched, `row` the right
// row. The gather reads the list as it is.
using AsofMatch = OptIndex;
using AsofMatches = std::vector<AsofMatch>;

// Bit 0 of `present` set = a tolerance is given; `value` in the on key's own
// integer unit, the bound inclusive.
struct AsofTolerance {
    uint64_t present = 0;
    int64_t value = 0;
    static AsofTolerance of(std::optional<int64_t> t) { return t ? AsofTolerance{1, *t} : AsofTolerance{}; }
    bool given() const { return (present & 1) != 0; }
};

struct AsofJoined {
    std::vector<CellRef> columns;
    std::vector<std::string> names;
};

// ---- entry ----

KernelResult<AsofJoined> asof_join(const std::vector<CellRef>& left_cols, const std::vector<std::string>& left_names,
                                   const std::vector<CellRef>& right_cols,
                                   const std::vector<std::string>& right_names, const NamePair& on,
                                   const std::vector<NamePair>& by, AsofStrategy strategy, AsofTolerance tolerance,
                                   QueryCtx& ctx);

// The matcher that serves a request. The threaded and two-key matchers hold
// right rows in 32 bits, so right tables of 2^32 rows or more go to the
// grouped one, as every request does under the test switch.
enum class AsofMatcher : uint8_t { Grouped, Threaded, ByKeys };
AsofMatcher asof_matcher_for(AsofStrategy strategy, uint64_t by_count, uint64_t right_rows);

// Single-valued pieces of the column: constant and null leaves and Constant blocks.
uint64_t count_constant_blocks(const CellRef& column);

// Test-only: when set, every request goes to the grouped matcher.
std::atomic<bool>& asof_grouped_only();

// ---- on-key readers and ordering proofs ----

// The on key of one side. Integer-like and Float keys are decoded into flat
// arrays once (the matchers' loops read them directly); Str keys are read
// through the sort-key form. `present` holds one byte per row: not null and,
// for Float, not NaN.
struct AsofKeyReader {
    SortKeyKind kind = SortKeyKind::Int;
    Kind column_kind = Kind::Int;
    std::vector<int64_t> ints;
    std::vector<double> floats;
    SortKeyColumn text;
    std::vector<uint8_t> present;
    uint64_t rows = 0;
};

AsofKeyReader asof_key_reader(const CellRef& column);
bool asof_key_valid(const AsofKeyReader& key, uint64_t row);
int64_t asof_key_i64(const AsofKeyReader& key, uint64_t row);
double asof_key_f64(const AsofKeyReader& key, uint64_t row);
// Whether a's value at row ra is at most b's value at row rb; Str compares bytes unsigned.
bool asof_key_le(const AsofKeyReader& a, uint64_t ra, const AsofKeyReader& b, uint64_t rb);

// Block metadata of one block of an on column.
struct BlockZone {
    uint64_t has_zone;
    uint64_t min;
    uint64_t max;
    uint64_t first_row;
    uint64_t lanes;
    uint8_t sorted;    // metadata proves the block non-decreasing and null-free
    uint8_t no_nulls;
};

std::vector<BlockZone> asof_block_zones(const CellRef& column);
// Every value present and non-decreasing: Shape error otherwise.
KernelResult<void> asof_column_sorted(const CellRef& column, const AsofKeyReader& key);
KernelResult<void> asof_group_sorted(const CellRef& column, const AsofKeyReader& key,
                                     const std::vector<KeyIdList>& by_ids, uint64_t by_count);
KernelResult<void> asof_run_sorted(const AsofKeyReader& key, const std::vector<BlockZone>& zones, uint64_t first,
                                   uint64_t count);
KernelResult<void> asof_runs_ordered(const std::vector<KeyRun>& runs, const AsofKeyReader& key);

// ---- matchers ----

KernelResult<AsofMatches> asof_join_grouped(const std::vector<CellRef>& left_cols,
                                            const std::vector<CellRef>& right_cols,
                                            const std::vector<size_t>& left_by, const std::vector<size_t>& right_by,
                                            size_t left_on, size_t right_on, AsofStrategy strategy,
                                            AsofTolerance tolerance, QueryCtx& ctx);

// Backward with one by key, left runs cut into partitions matched on threads.
KernelResult<AsofMatches> asof_join_threaded(const CellRef& left_by, const CellRef& right_by, const CellRef& left_on,
                                             const CellRef& right_on, AsofTolerance tolerance, QueryCtx& ctx);

// Partitions of left runs for `threads` threads: whole runs, each closed as
// soon as it holds ceil(rows / threads) rows; the run count of each.
std::vector<uint64_t> asof_partition_runs(const std::vector<KeyRun>& runs, uint64_t threads);

// Backward with two by keys (primary first). nullopt: the order along the
// primary key does not hold and the grouped matcher must answer.
std::optional<KernelResult<AsofMatches>> asof_join_by_keys(const CellRef& left_primary, const CellRef& right_primary,
                                                           const CellRef& left_secondary,
                                                           const CellRef& right_secondary, const CellRef& left_on,
                                                           const CellRef& right_on, AsofTolerance tolerance,
                                                           QueryCtx& ctx);

// ---- output ----

KernelResult<AsofJoined> asof_gather_output(const std::vector<CellRef>& left_cols,
                                            const std::vector<std::string>& left_names,
                                            const std::vector<CellRef>& right_cols,
                                            const std::vector<std::string>& right_names, const std::string& right_on,
                                            const std::vector<NamePair>& by, const AsofMatches& matches);

}  // namespace dravik
