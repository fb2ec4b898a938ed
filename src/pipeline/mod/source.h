// The source interface: an object shared by every lane of a parallel run that
// cuts its input into numbered morsels, hands each morsel out once as a
// `Block`, and answers the questions that let the driver and the runs skip
// work (ranges, distinct estimates, per-morsel ranges, a keep mask of morsels,
// ordering). Sources must be safe for concurrent use; the `LaneSource`
// columns of the blocks they hand out stay on the lane that loaded them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/program.h"
#include "pipeline/block.h"

namespace dravik {

// The zone map of one column of one morsel.
struct MorselColumnRange {
    int64_t min = 0;
    int64_t max = 0;
    bool has_nulls = false;
    bool operator==(const MorselColumnRange&) const = default;
};

// Column positions are positions in the source's requested-column list.
// The defaults are what a source answers when it knows nothing better.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t morsel_count() const = 0;
    // The morsel's block (no selection); every morsel is loaded at most once.
    virtual Result<Block> load_morsel(uint64_t i) = 0;
    // The morsel's column cells, each one more reference, without consuming it.
    virtual std::optional<std::vector<CellRef>> morsel_columns(uint64_t i) { return std::nullopt; }
    // (min, max) of column c over the whole source.
    virtual std::optional<std::pair<int64_t, int64_t>> column_range(uint64_t c) { return std::nullopt; }
    virtual std::optional<double> distinct_estimate(uint64_t c) { return std::nullopt; }
    virtual std::optional<MorselColumnRange> morsel_column_range(uint64_t i, uint64_t c) { return std::nullopt; }
    // One byte per morsel, 1 = read it, from the pushed-down conjuncts.
    virtual std::optional<std::vector<uint8_t>> keep_mask(std::span<const Program> conjuncts) {
        return std::nullopt;
    }
    // Whether column c is non-decreasing across the morsels in order.
    virtual bool is_ordered(uint64_t c) { return false; }
};

}  // namespace dravik
