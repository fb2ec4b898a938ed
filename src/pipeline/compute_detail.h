// Row readers of the flat operand forms, shared by the compute helpers and
// the comparison dispatcher: inline so per-row loops visit a form once and
// then read it without dispatch. Private to the compute module.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pipeline/compute.h"
#include "runtime/stop.h"

namespace dravik::detail {

[[noreturn]] void compute_slice_oob(uint64_t end, uint64_t len);
[[noreturn]] void divide_by_zero();
uint64_t sym8_lane_key(const vec::Lanes::Sym8& s, uint64_t i);
// The first n keys at once (stops as the row reads do).
std::vector<uint64_t> sym8_lane_keys(const vec::Lanes::Sym8& s, uint64_t n);

inline int64_t flat_row(const FlatInt::Plain& x, uint64_t i) {
    if (i >= x.len) [[unlikely]]
        stop_index(x.len, i);
    return x.data[i];
}
inline int64_t flat_row(const FlatInt::Const& x, uint64_t) { return x.present ? x.value : 0; }
inline int64_t flat_row(const FlatInt::Seq& x, uint64_t i) {
    return int64_t(uint64_t(x.start) + uint64_t(x.step) * i);
}
inline int64_t flat_row(const FlatInt::For& x, uint64_t i) {
    return std::visit(
        [&](const auto& c) {
            if (i >= c.size()) [[unlikely]]
                stop_index(c.size(), i);
            return int64_t(uint64_t(x.base) + uint64_t(c[i]));
        },
        x.codes->codes);
}
inline int64_t flat_row(const FlatInt::Delta& x, uint64_t i) { return delta_lane_at(*x.lanes, i); }
inline int64_t flat_row(const FlatInt::Rle& x, uint64_t i) {
    const auto& ends = x.runs->ends;
    uint64_t r = uint64_t(std::upper_bound(ends.begin(), ends.end(), uint32_t(std::min<uint64_t>(i, UINT32_MAX))) -
                          ends.begin());
    if (r >= x.runs->values.size()) [[unlikely]]
        stop_index(x.runs->values.size(), r);
    return x.runs->values[r];
}
inline int64_t flat_row(const FlatInt::Dict& x, uint64_t i) {
    if (i >= x.len) [[unlikely]]
        stop_index(x.len, i);
    uint8_t c = x.codes[i];
    if (c >= x.n_values) [[unlikely]]
        stop_index(x.n_values, c);
    return x.values[c];
}

inline double flat_row_f64(const FlatNum::PlainF64& x, uint64_t i) {
    if (i >= x.len) [[unlikely]]
        stop_index(x.len, i);
    return x.data[i];
}
inline double flat_row_f64(const FlatNum::ConstF64& x, uint64_t) { return x.present ? x.value : 0.0; }
template <class T>
inline double flat_row_f64(const T& x, uint64_t i) {
    return double(flat_row(x, i));
}

}  // namespace dravik::detail
