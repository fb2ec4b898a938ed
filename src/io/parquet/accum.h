// The column value accumulator: the rows of a chunk's pages, page by page in
// file order, as values of the column's kind plus, once a null has come, one
// validity byte per row.
// Integers stay 32-bit offsets from a base while they fit, so a chunk can be
// handed on in frame-of-reference form without widening.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "blocks/error.h"
#include "io/parquet/dict.h"
#include "io/parquet/meta.h"
#include "io/parquet/page.h"

namespace dravik {

// The values make(i) for i counting up, as an iterator for a bulk insert.
template <class T, class Make>
struct MadeValues {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;
    Make* make;
    size_t i;
    T operator*() const { return (*make)(i); }
    MadeValues& operator++() { ++i; return *this; }
    MadeValues& operator--() { --i; return *this; }
    MadeValues& operator+=(difference_type k) { i += size_t(k); return *this; }
    MadeValues& operator-=(difference_type k) { i -= size_t(k); return *this; }
    MadeValues operator+(difference_type k) const { return MadeValues{make, i + size_t(k)}; }
    difference_type operator-(const MadeValues& o) const { return difference_type(i) - difference_type(o.i); }
    bool operator==(const MadeValues& o) const { return i == o.i; }
    bool operator!=(const MadeValues& o) const { return i != o.i; }
};

// Appends make(0), ..., make(n - 1) to `v` without filling the new room
// first: the values are written once, straight into fresh memory.
template <class T, class Make>
void append_made(std::vector<T>& v, size_t n, Make&& make) {
    using M = std::remove_reference_t<Make>;
    v.insert(v.end(), MadeValues<T, M>{&make, 0}, MadeValues<T, M>{&make, n});
}

struct ColumnAcc {
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<uint8_t> bools;
    std::vector<std::string_view> texts;
    // Empty while has_nulls is false (every row so far valid).
    std::vector<uint8_t> validity;
    // Pending row j holds base + codes[j].
    std::vector<uint32_t> codes;
    int64_t base = 0;
    bool has_nulls = false;
    bool codes_closed = false;
    Kind kind = Kind::Int;
    uint64_t n = 0;
    // The dictionary gather_ints last coded (it must outlive the
    // accumulator's use of it): its extremes, and each entry's code from
    // entry_base.
    const int64_t* entry_dict = nullptr;
    size_t entry_dict_size = 0;
    int64_t entry_lo = 0;
    int64_t entry_hi = 0;
    int64_t entry_base = 0;
    std::vector<uint32_t> entry_codes;

    explicit ColumnAcc(Kind k) : kind(k) {}

    void append_ints(std::span<const int64_t> v);
    void append_floats(std::span<const double> v);
    void append_bools(std::span<const uint8_t> v);
    void append_texts(std::span<const std::string_view> v);
    void gather_ints(std::span<const int64_t> dict, std::span<const uint32_t> idx);
    // Entries by index, every index below dict.size().
    void gather_floats(std::span<const double> dict, std::span<const uint32_t> idx);
    void gather_texts(std::span<const std::string_view> dict, std::span<const uint32_t> idx);
    // Room for `rows` rows of the column's kind (a hint).
    void reserve(uint64_t rows);
    // PLAIN INT32 values straight into codes; false when they do not fit.
    Result<bool> append_int32_codes(std::span<const uint8_t> bytes, uint64_t n);
    void flush_codes();
    void push_null();
    // Counts k more valid rows (their validity bytes once a null has come).
    void mark_valid(uint64_t k) {
        n += k;
        if (has_nulls) validity.insert(validity.end(), k, 1);
    }
    // The validity bytes of every row, ones filled in when nothing was null.
    std::vector<uint8_t>& full_validity() {
        if (!has_nulls && validity.size() != n) validity.assign(n, 1);
        return validity;
    }
    uint64_t rows() const { return n; }
};

// The accumulated rows as chunk values: Bool, Float, IntCodes when only
// 32-bit offsets were gathered, else Int (Str accumulators are not finished
// this way). With `fill_validity` false the validity of rows without a null
// stays empty instead of being filled with ones.
ChunkValues column_acc_values(ColumnAcc acc, bool fill_validity = true);

// Appends the rows of one data page.
Result<void> decode_page_values(const DataPage& page, const ColumnSchema& column, const DictValues& dict,
                                ColumnAcc& acc);

// Room to make for the rows of a chunk's pages: their value slots, but no
// more than their bytes could hold at a bit-packed eighth of a byte each (the
// counts are the file's claim; runs that hold more grow the vectors as they
// come).
uint64_t chunk_rows_hint(std::span<const DataPage> pages);

// The greatest of the indexes (0 for none) in one vectorised pass: the
// indexes of a dictionary-coded page are checked against the entry count
// through it, not one test per index.
uint32_t greatest_index(std::span<const uint32_t> idx);

// The V dictionary indexes of a dictionary-coded page's value bytes (a width
// byte, then the hybrid runs).
Result<std::vector<uint32_t>> decode_dict_indexes(std::span<const uint8_t> values, uint64_t present);

}  // namespace dravik
