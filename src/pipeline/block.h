// A morsel on its way through a pipeline: the `Block` (its columns, an
// optional pending row selection and its row count) and the column forms it
// holds - a decoded `Vector`, or a `LaneSource` that a source hands out and
// that decodes on request, answers statistics and may evaluate simple
// conditions on its stored values. `CellLaneSource` is the column backed by
// one block cell of a resident table. Gathering a block by a selection
// (`block_take`) and decoding a column in place (`block_column_vector`) live
// with the vectors in pipeline/vector.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blockpool/blockpool.h"
#include "blocks/error.h"
#include "blocks/kinds.h"
#include "pipeline/vector.h"
#include "plan/expr.h"
#include "plan/ops.h"

namespace dravik {

// What a source knows of one block column without decoding it.
struct ColumnStats {
    enum class Tag : uint8_t { IntRange = 0, FloatRange = 1, KeyRange = 2, None = 3 };
    Tag tag = Tag::None;
    int64_t int_min = 0, int_max = 0;          // IntRange
    double float_min = 0, float_max = 0;       // FloatRange
    uint64_t key_min = 0, key_max = 0;         // KeyRange: short-string keys
    bool all_valid = false;                    // the column has no null lane
};

// One column-against-literal condition: lane op literal.
struct Condition {
    CmpOp op;
    Literal literal;
};

// Row bytes of a condition list: 1 where every condition holds and the row is
// valid; none when the source cannot evaluate them.
using ConditionBytes = std::optional<std::vector<uint8_t>>;

class LaneSourceRc;

// Decodes chosen rows of one block later, after the block itself has moved on
// (the top-k sink postpones the columns that travel with its sort keys).
class SelectionDecoder {
public:
    virtual ~SelectionDecoder() = default;
    virtual Result<Vector> decode(Selection sel) = 0;
};

// A lazily decoded block column. Confined to one pipeline lane: its count is
// a plain integer.
class LaneSource {
public:
    virtual ~LaneSource() = default;
    virtual Kind kind() const = 0;
    virtual ColumnStats stats() const = 0;
    virtual Result<Vector> to_vector() = 0;
    // The selected rows (a non-empty selection) as a vector.
    virtual Result<Vector> to_vector_selected(Selection sel) = 0;
    virtual Result<ConditionBytes> eval_conditions(std::span<const Condition> conditions) = 0;
    // The block cell the column holds (a new reference), or none.
    virtual CellRef cell() const = 0;
    // A decoder of row selections of this block that outlives the column;
    // the default decodes through the column's cell (none without one).
    virtual std::unique_ptr<SelectionDecoder> selection_decoder() const;
    // Where the same column's next block lies, when the source knows it:
    // a kernel streaming this block's lanes asks for the next block's first
    // lines as it nears the end, so that the next block starts warm. Only
    // prefetched, never read (the block may be another lane's, or gone).
    virtual const void* next_lanes() const { return nullptr; }
    // The block cell a source reading one straight from a resident table
    // holds, without a new reference; none for any other source (a source
    // that makes its cells, or decodes its lanes, answers cell() alone).
    virtual const Cell* held_cell() const { return nullptr; }

    // Sources are made and dropped for every column of every block: their
    // storage comes from the calling thread's block cache, not the heap.
    static void* operator new(size_t n) {
        void* p = blockpool_alloc(alignof(std::max_align_t), n);
        if (!p) blockpool_alloc_failed(n, alignof(std::max_align_t));
        return p;
    }
    static void operator delete(void* p, size_t n) { blockpool_dealloc(p, alignof(std::max_align_t), n); }

private:
    friend class LaneSourceRc;
    uint64_t refs_ = 0;
};

// Single-threaded counted handle to a LaneSource.
class LaneSourceRc {
public:
    LaneSourceRc() = default;
    template <class T, class... A>
    static LaneSourceRc make(A&&... args) {
        return LaneSourceRc(new T(std::forward<A>(args)...));
    }
    LaneSourceRc(const LaneSourceRc& o) : p_(o.p_) {
        if (p_) ++p_->refs_;
    }
    LaneSourceRc(LaneSourceRc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    LaneSourceRc& operator=(LaneSourceRc o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~LaneSourceRc() {
        if (p_ && --p_->refs_ == 0) delete p_;
    }
    LaneSource* get() const { return p_; }
    LaneSource* operator->() const { return p_; }
    LaneSource& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    uint64_t use_count() const { return p_ ? p_->refs_ : 0; }

private:
    explicit LaneSourceRc(LaneSource* p) : p_(p) { ++p_->refs_; }
    LaneSource* p_ = nullptr;
};

// One column of a block: a decoded vector or a source column.
struct BlockColumn {
    std::variant<VectorRc, LaneSourceRc> v;

    static BlockColumn of(VectorRc vec) { return BlockColumn{std::move(vec)}; }
    static BlockColumn of(LaneSourceRc src) { return BlockColumn{std::move(src)}; }
    const VectorRc* vector() const { return std::get_if<VectorRc>(&v); }
    const LaneSourceRc* source() const { return std::get_if<LaneSourceRc>(&v); }
};

// A block's column list. Every morsel makes one and drops it: its storage
// comes from the calling thread's block cache, not the heap.
using BlockColumns = std::vector<BlockColumn, PoolAllocator<BlockColumn>>;

struct Block {
    BlockColumns columns;
    // Strictly ascending row indexes below `rows`, when rows were selected
    // but not yet gathered.
    std::optional<std::vector<uint32_t>> selection;
    uint64_t rows = 0;
};

// The calling thread's spare selection buffer, emptied (its storage kept),
// and the handing back of a selection no longer read: the selections a lane
// builds block after block reuse one buffer instead of a fresh allocation each.
std::vector<uint32_t> spare_selection();
void keep_spare_selection(std::vector<uint32_t> sel);

// The column of one block cell (at most BLOCK_LANES lanes): decodes with
// vector_from_cell, answers statistics from the cell's zone map, never
// evaluates conditions itself.
class CellLaneSource final : public LaneSource {
public:
    explicit CellLaneSource(CellRef cell, const void* next_lanes = nullptr)
        : cell_(std::move(cell)), next_lanes_(next_lanes) {}
    Kind kind() const override { return cell_->kind_enum(); }
    ColumnStats stats() const override { return cell_column_stats(cell_.get()); }
    Result<Vector> to_vector() override { return vector_from_cell(cell_.get()); }
    Result<Vector> to_vector_selected(Selection sel) override { return vector_from_cell_selected(cell_.get(), sel); }
    Result<ConditionBytes> eval_conditions(std::span<const Condition>) override { return ConditionBytes{}; }
    CellRef cell() const override { return cell_; }
    const void* next_lanes() const override { return next_lanes_; }
    const Cell* held_cell() const override { return cell_.get(); }

    // Statistics of a block cell: an integer range from the zone map of an
    // int-laned cell, a floating range for Float, a short-string key range for
    // Str (a packable Constant, a Dict over a Sym8 or Sym8For dictionary, a
    // Sym8 or Sym8For cell, each with a zone map), else none.
    static ColumnStats cell_column_stats(const Cell* c);

private:
    CellRef cell_;
    const void* next_lanes_;
};

// The block cell a source column reads from, without a new reference; null
// for a computed column or a source of another kind.
inline const Cell* held_source_cell(const BlockColumn& c) {
    const LaneSourceRc* src = c.source();
    const LaneSource* s = src ? src->get() : nullptr;
    return s ? s->held_cell() : nullptr;
}

// A block of source columns over block cells of equal length.
Block block_of_cells(std::span<const CellRef> cells);

}  // namespace dravik
