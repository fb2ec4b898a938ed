// The table source: the `Source` over resident tables (in-memory tables,
// native tables read into memory, the segment tables of a dataset). Morsels
// are 2048-row blocks; an aligned Directory column lends its own blocks, any
// other column is rebuilt once to the morsel lengths. The blocks of all
// morsels lie in one flat array; each morsel has a taken flag (in its first
// entry, so lanes loading neighbouring morsels do not write one shared line)
// and one of a set of padded locks, so lanes do not wait for one another.
// Block indexes (io/blockindex.h: sorted key values with the blocks holding
// each) let `keep_mask` prune morsels for equality and membership conjuncts;
// the blocks' own bounds prune them for any column-literal comparison.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "io/blockindex.h"
#include "pipeline/mod/source.h"
#include "plan/schema.h"
#include "runtime/stop.h"

namespace dravik {

// The indexes of one table from its first morsel on, one optional per
// requested column.
struct BlockIndexSegment {
    uint64_t start = 0;
    std::vector<std::shared_ptr<const BlockIndex>> columns;
};

class TableSource final : public Source {
public:
    TableSource() = default;
    TableSource(const TableSource&) = delete;
    TableSource& operator=(const TableSource&) = delete;
    ~TableSource() override;
    uint64_t morsel_count() const override { return morsels_; }
    Result<Block> load_morsel(uint64_t i) override;
    std::optional<std::vector<CellRef>> morsel_columns(uint64_t i) override;
    std::optional<std::pair<int64_t, int64_t>> column_range(uint64_t c) override;
    std::optional<double> distinct_estimate(uint64_t c) override;
    std::optional<MorselColumnRange> morsel_column_range(uint64_t i, uint64_t c) override;
    std::optional<std::vector<uint8_t>> keep_mask(std::span<const Program> conjuncts) override;
    bool is_ordered(uint64_t c) override;

    const std::vector<Kind>& kinds() const { return kinds_; }
    const std::vector<uint64_t>& table_starts() const { return table_starts_; }
    void set_estimates(std::vector<std::optional<double>> e) { estimates_ = std::move(e); }
    // Per-morsel mask from the indexes of column c for the values; none when
    // an index does not fit its table.
    std::optional<std::vector<uint8_t>> block_index_prune(uint64_t c, std::span<const int64_t> values) const;
    // Per-morsel mask of column c's blocks whose bounds (zone maps, or the
    // ends of a Sequence or Constant run) leave no row for `lane op lit`;
    // none when no morsel is excluded.
    std::optional<std::vector<uint8_t>> zone_prune(uint64_t c, CmpOp op, const Literal& lit) const;

private:
    friend Result<std::unique_ptr<TableSource>> table_source_new(std::span<const CellRef> tables,
                                                                 const std::vector<std::string>& columns);
    friend void table_source_set_block_index(TableSource& s, std::vector<std::shared_ptr<const BlockIndex>> idx);
    friend void table_source_set_block_segments(TableSource& s, std::vector<BlockIndexSegment> segments);

    // Block of requested column c of morsel m: entry m * width_ + c. A lent
    // block belongs to a column that `holders_` keeps; a rebuilt one holds a
    // reference of its own, handed to the loaded block. The first entry of a
    // morsel also says whether it was loaded (read and written under the
    // morsel's lock); a morsel has at least one column. The payload address
    // is noted when the source is made, so that the previous morsel's load
    // can name it without reading a header another lane may be releasing.
    struct Entry {
        Cell* cell = nullptr;
        bool owned = false;
        bool taken = false;
        const uint8_t* payload = nullptr;
    };
    const Entry* morsel_entries(uint64_t i) const { return cells_.data() + i * width_; }
    bool& taken(uint64_t i) { return cells_[i * width_].taken; }
    bool taken(uint64_t i) const { return cells_[i * width_].taken; }
    uint64_t morsels_ = 0;
    uint64_t width_ = 0;
    std::vector<Entry> cells_;
    std::vector<CellRef> holders_;
    // Morsel i's lock is stripe i % LOCK_STRIPES, each on its own cache line,
    // so lanes claiming neighbouring morsels never share one; whether a
    // morsel was loaded is read under its lock.
    static constexpr uint64_t LOCK_STRIPES = 64;
    struct alignas(64) LockStripe {
        PoisonMutex lock;
    };
    PoisonMutex& lock_of(uint64_t i) const { return stripes_[i % LOCK_STRIPES].lock; }
    std::unique_ptr<LockStripe[]> stripes_{new LockStripe[LOCK_STRIPES]};
    std::vector<Kind> kinds_;
    std::vector<std::optional<double>> estimates_;
    std::vector<BlockIndexSegment> segments_;
    std::vector<uint64_t> table_starts_;
};

// A source over the tables' requested columns; Type when one is missing.
Result<std::unique_ptr<TableSource>> table_source_new(std::span<const CellRef> tables,
                                                      const std::vector<std::string>& columns);
// One segment from morsel 0 (native table scans).
void table_source_set_block_index(TableSource& s, std::vector<std::shared_ptr<const BlockIndex>> idx);
// One segment per segment table (dataset scans).
void table_source_set_block_segments(TableSource& s, std::vector<BlockIndexSegment> segments);

// Bounds of an int-laned block cell: its zone map, else the value of a
// null-free Constant or the two ends of a Sequence run (none when the run's
// end leaves the signed 64-bit range).
std::optional<std::pair<int64_t, int64_t>> int_block_bounds(const Cell* c);
// Morsels handed out by the table sources of this process, for tests that
// show what pruning spared.
uint64_t table_source_morsels_loaded();

// The requested columns as (name, kind) pairs in requested order; Type for
// the first name the schema lacks.
Result<Schema> lookup_fields(const std::vector<std::string>& names, const Schema& schema);

}  // namespace dravik
