// Block columns backed by block cells (see block.h).
#include "pipeline/block.h"

#include <bit>
#include <utility>

#include "blocks/layout.h"

namespace dravik {

namespace {

// Provides the columns that read from block cells: decoding selected rows later, turning a cell's
// zone map into statistics, and wrapping cells into a block. It also keeps one reusable selection
// buffer per thread. The decoder holds its own reference to the cell, which lets it outlive the
// column that made it.
class CellSelectionDecoder final : public SelectionDecoder {
public:
    explicit CellSelectionDecoder(CellRef cell) : cell_(std::move(cell)) {}
    Result<Vector> decode(Selection sel) override { return vector_from_cell_selected(cell_.get(), sel); }

private:
    CellRef cell_;
};

}  // namespace

namespace {

// The thread's spare selection: a lane runs one block at a time, so the
// buffer one block's selection was built in serves the next block's.
thread_local std::vector<uint32_t> spare;

}  // namespace

std::vector<uint32_t> spare_selection() {
    // The buffer leaves the spare slot, so a second call before it is handed back gets a fresh
    // vector, not the same storage.
    std::vector<uint32_t> sel = std::exchange(spare, {});
    sel.clear();
    return sel;
}

void keep_spare_selection(std::vector<uint32_t> sel) {
    // Only the larger buffer is kept; a smaller one is freed on return.
    if (sel.capacity() > spare.capacity()) spare = std::move(sel);
}

std::unique_ptr<SelectionDecoder> LaneSource::selection_decoder() const {
    CellRef c = cell();
    if (!c) return nullptr;
    return std::make_unique<CellSelectionDecoder>(std::move(c));
}

ColumnStats CellLaneSource::cell_column_stats(const Cell* c) {
    ColumnStats s;
    // Set for every kind, even when no range can be given below and the tag stays None.
    s.all_valid = !c->has(attrs::HAS_NULLS);
    Kind k = c->kind_enum();
    if (is_int_laned(k)) {
        if (c->has(attrs::HAS_ZONEMAP)) {
            s.tag = ColumnStats::Tag::IntRange;
            s.int_min = int64_t(c->min);
            s.int_max = int64_t(c->max);
        }
    } else if (k == Kind::Float) {
        if (c->has(attrs::HAS_ZONEMAP)) {
            s.tag = ColumnStats::Tag::FloatRange;
            s.float_min = std::bit_cast<double>(c->min);
            s.float_max = std::bit_cast<double>(c->max);
        }
    } else if (k == Kind::Str) {
        const Cell* z = nullptr;
        switch (c->enc()) {
            case Encoding::Constant:
            case Encoding::Sym8:
            case Encoding::Sym8For: z = c; break;
            // The range comes from the dictionary's zone map, so it describes the dictionary's
            // entries, not this block's lanes.
            case Encoding::Dict: {
                const Cell* d = c->child_cell();
                if (d && (d->enc() == Encoding::Sym8 || d->enc() == Encoding::Sym8For)) z = d;
                break;
            }
            default: break;
        }
        if (z && z->has(attrs::HAS_ZONEMAP)) {
            s.tag = ColumnStats::Tag::KeyRange;
            s.key_min = z->min;
            s.key_max = z->max;
        }
    }
    return s;
}

Block block_of_cells(std::span<const CellRef> cells) {
    Block b;
    // The first cell sets the row count that the others must match; no cells means zero rows.
    b.rows = cells.empty() ? 0 : cells[0]->lanes;
    for (const CellRef& c : cells) {
        DV_ASSERT_MSG(c->lanes == b.rows, "block columns have one row count");
        b.columns.push_back(BlockColumn::of(LaneSourceRc::make<CellLaneSource>(c)));
    }
    return b;
}

}  // namespace dravik
