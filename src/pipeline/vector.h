// The block vector: one block column decoded for evaluation inside a pipeline
// lane. Cheap encodings stay encoded (constants, sequences, frame-of-reference
// and delta codes, runs, dictionary codes, packed short strings, bit-packed
// booleans) so evaluator fast paths read them directly; the rest is expanded
// into plain values. Built from cells (`vector_from_cell`), gathered by a row
// selection (`vector_take`, `vector_from_cell_selected`) and encoded back
// into cells (`vector_to_cell`).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "blocks/kinds.h"
#include "runtime/raw_vector.h"
#include "strviews/strviews.h"

namespace dravik {

struct Vector;

// A single-threaded counted handle to an immutable Vector: it never leaves
// the lane that made it, so its counts are plain integers.
class VectorRc {
public:
    VectorRc() = default;
    static VectorRc make(Vector v);
    VectorRc(const VectorRc& o);
    VectorRc(VectorRc&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    VectorRc& operator=(VectorRc o) noexcept {
        std::swap(r_, o.r_);
        return *this;
    }
    ~VectorRc();
    const Vector& operator*() const;
    const Vector* operator->() const { return get(); }
    const Vector* get() const;
    explicit operator bool() const { return r_ != nullptr; }
    uint64_t use_count() const;

private:
    struct Record;
    Record* r_ = nullptr;
};

// The value of a constant vector; a Str value is shared and immutable.
struct ConstValue {
    enum class Tag : uint8_t { Int = 0, Float = 1, Bool = 2, Str = 3, Null = 4 };
    Tag tag = Tag::Null;
    int64_t i = 0;
    double f = 0;
    bool b = false;
    std::shared_ptr<const std::string> s;

    static ConstValue int_(int64_t v) { return {Tag::Int, v, 0, false, {}}; }
    static ConstValue float_(double v) { return {Tag::Float, 0, v, false, {}}; }
    static ConstValue bool_(bool v) { return {Tag::Bool, 0, 0, v, {}}; }
    static ConstValue str(std::string v) { return {Tag::Str, 0, 0, false, std::make_shared<const std::string>(std::move(v))}; }
    static ConstValue null() { return {}; }
};

// Unpacked frame-of-reference codes in the narrowest width class.
struct ForCodes {
    enum class Tag : uint8_t { U8 = 0, U16 = 1, U32 = 2 };
    std::variant<std::vector<uint8_t>, std::vector<uint16_t>, std::vector<uint32_t>> codes;

    Tag tag() const { return Tag(codes.index()); }
    uint64_t size() const {
        return std::visit([](const auto& v) { return uint64_t(v.size()); }, codes);
    }
    // Code i, bounds-checked.
    uint64_t at(uint64_t i) const {
        return std::visit([i](const auto& v) { return uint64_t(v.at(i)); }, codes);
    }
};

struct RleRuns {
    std::vector<int64_t> values;
    std::vector<uint32_t> ends;  // cumulative lane count through each run
    uint64_t total = 0;
};

// Plain lane values: owned, or borrowed from the payload of a plain block
// cell the object holds a reference on (decoding such a block copies
// nothing). Reads go straight to the values; any write first makes the values
// the object's own, so a borrowed payload is never written.

template <class T>
class LaneValues {
public:
    using value_type = T;
    using const_iterator = const T*;

    LaneValues() = default;
    LaneValues(std::vector<T> v) : own_(std::move(v)) { point_own(); }
    LaneValues(std::initializer_list<T> l) : own_(l) { point_own(); }
    // The n values at p, kept alive by `keep`.
    static LaneValues borrowed(const T* p, uint64_t n, CellRef keep) {
        LaneValues out;
        out.p_ = p;
        out.n_ = n;
        out.keep_ = std::move(keep);
        return out;
    }
    // n values to be written through `fill()`, in the payload of a new plain
    // block cell of the kind that only this object holds (recycled block
    // memory, not cleared: the caller writes every value; the vector hands
    // that cell on as its own without a copy).
    static LaneValues fresh(Kind kind, uint64_t n) {
        if (n == 0) return {};
        CellRef c = cell_new_ref(kind, Encoding::Plain, n);
        payload_alloc_for_overwrite(c.get(), n * sizeof(T));
        const T* p = reinterpret_cast<const T*>(c->payload);
        return borrowed(p, n, std::move(c));
    }
    LaneValues(const LaneValues& o) : own_(o.own_), keep_(o.keep_), p_(o.p_), n_(o.n_) {
        if (!keep_) point_own();
    }
    LaneValues(LaneValues&& o) noexcept
        : own_(std::move(o.own_)), keep_(std::move(o.keep_)), p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {
        if (!keep_) point_own();
    }
    LaneValues& operator=(LaneValues o) noexcept {
        own_.swap(o.own_);
        std::swap(keep_, o.keep_);
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        if (!keep_) point_own();
        return *this;
    }

    uint64_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const T* data() const { return p_; }
    const T& operator[](uint64_t i) const { return p_[i]; }
    const T& at(uint64_t i) const {
        if (i >= n_) throw std::out_of_range("lane index");
        return p_[i];
    }
    const T* begin() const { return p_; }
    const T* end() const { return p_ + n_; }
    const T& front() const { return p_[0]; }
    const T& back() const { return p_[n_ - 1]; }
    operator std::span<const T>() const { return {p_, size_t(n_)}; }
    // The cell whose payload the values borrow, else null.
    const Cell* borrowed_from() const { return keep_.get(); }

    // The values for writing: in place while the object alone holds the cell
    // they lie in (a fresh one), else after making them its own.
    T* fill() {
        if (keep_ && keep_.is_unique()) return const_cast<T*>(p_);
        return own().data();
    }
    // Writes: the values are made the object's own first.
    T* data() { return own().data(); }
    T& operator[](uint64_t i) { return own()[i]; }
    T* begin() { return own().data(); }
    T* end() { return own().data() + n_; }
    void resize(uint64_t n) { own().resize(n), point_own(); }
    void resize(uint64_t n, const T& v) { own().resize(n, v), point_own(); }
    void reserve(uint64_t n) { own().reserve(n), point_own(); }
    void push_back(const T& v) { own().push_back(v), point_own(); }
    void clear() { own().clear(), point_own(); }
    template <class It>
    void assign(It a, It b) { own().assign(a, b), point_own(); }
    void assign(uint64_t n, const T& v) { own().assign(n, v), point_own(); }

    std::vector<T> to_vector() const& { return std::vector<T>(p_, p_ + n_); }
    std::vector<T> to_vector() && {
        if (keep_) return to_vector();
        std::vector<T> out = std::move(own_);
        point_own();
        return out;
    }
    operator std::vector<T>() const& { return to_vector(); }
    operator std::vector<T>() && { return std::move(*this).to_vector(); }

    friend bool operator==(const LaneValues& a, const LaneValues& b) { return std::ranges::equal(a, b); }
    friend bool operator==(const LaneValues& a, const std::vector<T>& b) { return std::ranges::equal(a, b); }

private:
    std::vector<T>& own() {
        if (keep_) {
            own_.assign(p_, p_ + n_);
            keep_.reset();
            point_own();
        }
        return own_;
    }
    void point_own() {
        p_ = own_.data();
        n_ = own_.size();
    }
    std::vector<T> own_;
    CellRef keep_;
    const T* p_ = nullptr;
    uint64_t n_ = 0;
};

// The lane forms (in a namespace of their own: decode's Lanes<T> is the
// plain values-plus-validity pair).
namespace vec {
struct Lanes {
    struct I64 { LaneValues<int64_t> values; };
    struct F64 { LaneValues<double> values; };
    struct Bool { std::vector<uint8_t> values; };
    struct BoolBits { CellRef cell; };
    struct IntDict { CellRef cell; std::vector<int64_t> values; };
    struct Str { StrViews views; };
    struct Sym8 { RawVector<uint64_t> symbols; CellRef cell; };  // the cell when set, else the symbols
    struct DictText { CellRef global; CellRef local; VectorRc values; std::vector<uint32_t> codes; };
    struct Const { uint64_t lanes; ConstValue value; };
    struct Seq { int64_t start; int64_t step; uint64_t lanes; };
    struct For { int64_t base; ForCodes codes; };
    struct Delta { ForCodes codes; std::vector<int64_t> checkpoints; int64_t first; int64_t min_delta; };
    struct Rle { RleRuns runs; };

    enum class Tag : uint8_t { I64 = 0, F64, Bool, BoolBits, IntDict, Str, Sym8, DictText, Const, Seq, For, Delta, Rle };
    std::variant<I64, F64, Bool, BoolBits, IntDict, Str, Sym8, DictText, Const, Seq, For, Delta, Rle> v;

    Tag tag() const { return Tag(v.index()); }
    template <class T>
    const T* as() const { return std::get_if<T>(&v); }
};
}  // namespace vec

struct Vector {
    vec::Lanes lanes;
    std::optional<std::vector<uint8_t>> validity;  // one byte per lane, 1 valid; absent = all valid
    Kind kind = Kind::Int;

    uint64_t size() const;
};

// Ascending row indexes within one block.
using Selection = std::span<const uint32_t>;

Vector vector_from_cell(const Cell* cell);
ForCodes unpack_for_codes(const uint8_t* bytes, uint64_t len, uint32_t width, uint64_t count);
RleRuns rle_runs(const Cell* cell);
int64_t delta_lane_at(const vec::Lanes::Delta& d, uint64_t i);
int64_t rle_value_at(const RleRuns& r, uint64_t i);
// Lane i of a Sym8 or Sym8For block cell as its 8-byte key; stops past the
// cell's lanes.
uint64_t sym8_cell_key(const Cell* c, uint64_t i);
// Bit lane i of a BoolBits block cell (0 or 1); stops past the cell's lanes.
uint8_t bool_cell_bit(const Cell* c, uint64_t i);
// The text of a dictionary cell as a Str vector, from the calling thread's
// cache of the 8 most recently used dictionaries.
VectorRc dict_values_vector(const Cell* dict);
// Number of dictionaries the calling thread's cache holds (tests).
size_t dict_values_cached();

// ---- gathering ----

Vector vector_take(const Vector& v, const uint32_t* idx, uint64_t n);
// The selected rows of a block cell: rows are gathered from the cell first
// when fewer than one lane in eight is wanted, else the block is decoded first.
Result<Vector> vector_from_cell_selected(const Cell* cell, Selection sel);
// Whether vector_from_cell_selected gathers before decoding.
inline bool take_first(uint64_t selected, uint64_t lanes) { return selected * 8 < lanes; }
// An empty vector of a kind (no lanes).
Vector empty_vector(Kind kind);

// ---- block columns (the types are in pipeline/block.h) ----

struct BlockColumn;
struct Block;

// Every column gathered by the selection; no decode for an empty selection.
// An ascending selection (a block's pending one) has its plain gathers
// checked by its last index alone.
Result<Block> block_take(std::span<const BlockColumn> columns, Selection sel, bool ascending = false);
// One column of block_take.
Result<BlockColumn> column_take(const BlockColumn& column, Selection sel);
// The columns at the selected rows, each as column_take gives it; the plain
// 8-byte source columns among them are gathered in one walk of the
// selection (checked by its last index alone when it is ascending).
Result<std::vector<BlockColumn>> columns_take(std::span<const BlockColumn* const> columns, Selection sel,
                                              bool ascending = false);
// The column as a shared vector; a source column is decoded once and
// replaced in the block by its vector.
Result<VectorRc> block_column_vector(BlockColumn& col);

// ---- back to cells ----

CellRef vector_to_cell(const Vector& v, std::optional<Selection> sel = std::nullopt);
// The lanes of a vector of Int-laned or Float values without nulls, as 8-byte
// words, when vector_to_cell (with no selection) makes its cell as
// own_words_cell makes it from them: it builds the cell from the words, or
// gives back the block they were written into in place that it alone holds
// (a Float one then lacking the zone map own_words_cell gives it); else (a
// block cell the vector lends) null.
const uint64_t* vector_own_words(const Vector& v);
// The block vector_to_cell builds from n <= BLOCK_LANES such words of a kind.
CellRef own_words_cell(Kind kind, const uint64_t* words, uint64_t n);
CellRef constant_lanes_cell(Kind kind, const std::optional<ConstValue>& value, uint64_t n);
void for_codes_append_u32(const ForCodes& codes, std::optional<Selection> sel, uint64_t start, uint64_t count,
                          std::vector<uint32_t>& out);
std::vector<int64_t> delta_range_values(const vec::Lanes::Delta& d, uint64_t start, uint64_t end);
// Any block column as a cell, preferring the cell a source already holds.
Result<CellRef> lane_source_to_cell(const BlockColumn& col, std::optional<Selection> sel);

}  // namespace dravik
