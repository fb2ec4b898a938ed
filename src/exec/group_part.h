// The parallel group-by of a collected table: the partitioned driver (route
// choice by a key-cardinality sample, per-part workers, merge of the parts'
// groups by hash partition), the hash-scatter driver for many distinct
// numeric keys, the radix-partitioned serial grouping of one large worker,
// and the group-key hash that makes equal keys of different workers meet.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "exec/group.h"
#include "exec/keys.h"
#include "exec/rowtable.h"

namespace dravik {

inline constexpr uint64_t SCATTER_MIN_ROWS = 262144;
inline constexpr uint64_t CARDINALITY_SAMPLE_ROWS = 65536;
inline constexpr uint64_t RADIX_MIN_ROWS = 262144;
inline constexpr uint64_t SCATTER_PARTITIONS = 64;
inline constexpr uint64_t KEY_SLOTS_INITIAL = 4096;

// Which driver and worker path a group-by took (for tests and diagnostics).
struct GroupRouteTrace {
    bool scatter = false;
    bool row_tables = false;     // general route, row-table workers
    bool vector_blocks = false;  // general route, vector-block workers
    uint64_t parts = 0;
    std::vector<uint64_t> part_blocks;
    uint64_t merge_partitions = 0;
    uint64_t radix_workers = 0;
    uint64_t serial_workers = 0;
    std::vector<uint64_t> unit_chunks;  // units per unit thread on the scatter route
    uint64_t max_slots = 0;             // largest vector-block slot array
};

// The group-key hash of one row: per key a null folds 0; a valid lane folds
// 1 and then its value (one word for numbers and Bool, the bytes in 8-byte
// little-endian pieces for text); finished as the row hash.
void group_key_hashes(const std::vector<CellRef>& key_columns, uint64_t rows, std::vector<uint64_t>& out);

// The group-key hash fold of a Sym8For key leaf: lane i updates the hash of
// row offset + i (a null lane folds 0; a valid one folds 1, then the symbol's
// bytes as one little-endian word unless the symbol is the empty string).
struct GroupKeyHashSym8State {
    Sym8LaneValidity validity;
    uint64_t* hashes;
    uint64_t hashes_len;
    uint64_t offset;
};
void key_hash_sym8_value(GroupKeyHashSym8State& s, uint64_t lane, uint64_t symbol);

// Member table: (instance, per-lane state, per-lane step); widths 1..64.
#define DV_GROUP_PART_WALKS(X) X(unpack_each_group_key_hash_sym8, GroupKeyHashSym8State, key_hash_sym8_value)
#define DV_DECLARE_GROUP_PART_WALK(name, State, step) \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, Sym8WalkEnv<State>& env);
DV_GROUP_PART_WALKS(DV_DECLARE_GROUP_PART_WALK)
#undef DV_DECLARE_GROUP_PART_WALK

// Aggregate inputs of scattered rows: tag 0 i64, 1 f64, 2 bool bytes.
struct ValueColumn {
    uint8_t tag = 0;
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<uint8_t> bools;
    std::vector<uint8_t> validity;
};
uint8_t value_tag_of(Kind k);

template <uint32_t K>
struct ScatterPartition {
    std::vector<std::array<KeyId, K>> keys;
    std::vector<uint64_t> rows;
    std::vector<ValueColumn> values;
};

// One large worker's rows scattered into 64 partitions by key-identity hash,
// each grouped with its own map; groups partition by partition.
Result<SerialGroups> group_by_radix(const ChunkedTable& blocks, std::span<const GroupKey> keys,
                                    std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                    uint64_t first_row, QueryCtx& ctx, MemBudget* budget);

// The whole group-by of a resident table on w >= 2 workers: key columns in
// key order, then aggregate columns. Rows come in hash-partition order.
Result<std::vector<CellRef>> group_by_partitioned(const std::vector<CellRef>& columns, const ChunkedTable& chunked,
                                                  std::span<const GroupKey> keys, std::span<const AggSpec> aggs,
                                                  std::span<const Kind> input_kinds, uint64_t w, QueryCtx& ctx,
                                                  std::span<const Kind> key_kinds, MemBudget* budget,
                                                  GroupRouteTrace* trace = nullptr);

// The hash-scatter members (one and two keys).
Result<std::vector<CellRef>> group_by_scatter_k1(const std::vector<CellRef>& columns, const ChunkedTable& chunked,
                                                 std::span<const GroupKey> keys, std::span<const Kind> key_kinds,
                                                 std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                                 uint64_t w, QueryCtx& ctx, MemBudget* budget,
                                                 GroupRouteTrace* trace = nullptr, bool force_acc_mode = false);
Result<std::vector<CellRef>> group_by_scatter_k2(const std::vector<CellRef>& columns, const ChunkedTable& chunked,
                                                 std::span<const GroupKey> keys, std::span<const Kind> key_kinds,
                                                 std::span<const AggSpec> aggs, std::span<const Kind> input_kinds,
                                                 uint64_t w, QueryCtx& ctx, MemBudget* budget,
                                                 GroupRouteTrace* trace = nullptr, bool force_acc_mode = false);

// Zero-row key columns of the key programs' kinds.
KernelResult<std::vector<CellRef>> empty_key_columns(const std::vector<CellRef>& columns,
                                                     std::span<const GroupKey> keys);

// Whole column of a run of block cells (shared, not copied).
CellRef whole_column(std::span<const CellRef> blocks, Kind kind_if_empty);

}  // namespace dravik
