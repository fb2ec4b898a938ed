// Column builders: values and nulls in, an encoded column out. Lanes gather in
// a pending block of at most BLOCK_LANES with a 256-byte validity mask; each
// full block is flushed through a short fixed list of block encoders, and
// finish returns one vector cell (a block, a whole-column Constant or
// Sequence, or a Directory) or, with finish_blocks, the bare block list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/kinds.h"

namespace dravik {

namespace detail {
// A fixed-size pending buffer from the block pool, released with the builder.
template <class T>
class PoolArray {
public:
    PoolArray() = default;
    // Zeroed unless `zero` is false: a buffer whose lanes are all written
    // before they are read need not be cleared.
    explicit PoolArray(uint64_t cap, bool zero = true);
    PoolArray(PoolArray&& o) noexcept : p_(o.p_), cap_(o.cap_) { o.p_ = nullptr, o.cap_ = 0; }
    PoolArray& operator=(PoolArray&& o) noexcept {
        if (this != &o) {
            release();
            p_ = o.p_, cap_ = o.cap_;
            o.p_ = nullptr, o.cap_ = 0;
        }
        return *this;
    }
    ~PoolArray() { release(); }
    T* data() const { return p_; }
    T& operator[](uint64_t i) const { return p_[i]; }
    void release();

private:
    T* p_ = nullptr;
    uint64_t cap_ = 0;
};
}  // namespace detail

struct IntBuilder {
    uint64_t state = 0;  // 0 no value yet (or broken), 1 inside a run
    int64_t first = 0;
    int64_t step = 0;
    int64_t last = 0;
    detail::PoolArray<int64_t> values;   // pending lanes (null lanes hold 0)
    uint64_t pending = 0;                // pending lane count
    detail::PoolArray<uint8_t> validity; // 256-byte mask of the pending block
    std::vector<CellRef> blocks;
    uint64_t total_lanes = 0;
    uint8_t block_has_nulls = 0;
    uint8_t column_has_nulls = 0;
    uint8_t tracking = 1;
    Kind kind = Kind::Int;
};

struct StrBuilder {
    std::vector<char> bytes;             // pending lanes' bytes, back to back
    detail::PoolArray<uint32_t> ends;    // end offset of each pending lane
    uint64_t pending = 0;
    detail::PoolArray<uint8_t> validity;
    std::vector<CellRef> blocks;
    std::optional<std::string> first_value;
    uint64_t total_lanes = 0;
    uint8_t block_has_nulls = 0;
    uint8_t column_has_nulls = 0;
    uint8_t all_equal = 1;
};

struct BoolBuilder {
    detail::PoolArray<uint8_t> values;
    uint64_t pending = 0;
    detail::PoolArray<uint8_t> validity;
    std::vector<CellRef> blocks;
    uint64_t total_lanes = 0;
    uint8_t block_has_nulls = 0;
    uint8_t column_has_nulls = 0;
};

struct FloatBuilder {
    detail::PoolArray<double> values;
    uint64_t pending = 0;
    detail::PoolArray<uint8_t> validity;
    std::vector<CellRef> blocks;
    uint64_t total_lanes = 0;
    uint8_t block_has_nulls = 0;
    uint8_t column_has_nulls = 0;
};

// Validity slices of extend: one byte per value, bit 0 set = valid; a span
// with null data means all valid. A validity slice shorter than the values stops.
using ValidityIn = std::span<const uint8_t>;

IntBuilder int_builder_new(Kind kind);
void int_builder_push(IntBuilder& b, int64_t v);
void int_builder_push_null(IntBuilder& b);
void int_builder_extend(IntBuilder& b, std::span<const int64_t> values, ValidityIn validity = {});
void int_builder_flush(IntBuilder& b);
CellRef int_builder_finish(IntBuilder&& b);
std::vector<CellRef> int_builder_finish_blocks(IntBuilder&& b);

StrBuilder str_builder_new();
void str_builder_push(StrBuilder& b, std::string_view s);
void str_builder_push_null(StrBuilder& b);
void str_builder_flush(StrBuilder& b);
// A whole block of lanes into a builder holding no pending lane: the block
// that pushing them one by one would flush, made from the caller's views
// without copying their bytes. `valid` (one byte per lane, or null for all
// valid) marks the null lanes, whose views are ignored; `long_bytes` is the
// sum of the valid lanes' lengths above VIEW_INLINE.
void str_builder_push_block(StrBuilder& b, std::span<std::string_view> lanes, const uint8_t* valid,
                            uint64_t long_bytes);
// A finished block of BLOCK_LANES lanes into a builder holding no pending
// lane, as the one pushing its lanes would have flushed: the caller has made
// it the encoding that flush would choose, and its valid lanes are not all
// equal (so it is no Constant block). `nulls`: some lane is null.
void str_builder_push_encoded_block(StrBuilder& b, CellRef block, bool nulls);
CellRef str_builder_finish(StrBuilder&& b);

BoolBuilder bool_builder_new();
void bool_builder_push(BoolBuilder& b, uint8_t v);
void bool_builder_push_null(BoolBuilder& b);
void bool_builder_extend(BoolBuilder& b, std::span<const uint8_t> values, ValidityIn validity = {});
void bool_builder_flush(BoolBuilder& b);
CellRef bool_builder_finish(BoolBuilder&& b);
std::vector<CellRef> bool_builder_finish_blocks(BoolBuilder&& b);

FloatBuilder float_builder_new();
void float_builder_push(FloatBuilder& b, double v);
void float_builder_push_null(FloatBuilder& b);
void float_builder_extend(FloatBuilder& b, std::span<const double> values, ValidityIn validity = {});
void float_builder_flush(FloatBuilder& b);
CellRef float_builder_finish(FloatBuilder&& b);
std::vector<CellRef> float_builder_finish_blocks(FloatBuilder&& b);

}  // namespace dravik
