// Lane builders and small readers shared by the block evaluator's fast-path
// files (compute_fast.cpp, compute_fast_text.cpp): inline, private to the
// compute module.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "encode/encode.h"
#include "pipeline/compute.h"
#include "pipeline/compute_detail.h"
#include "temporal/temporal.h"

namespace dravik::detail {

using L = vec::Lanes;
using Validity = std::optional<std::vector<uint8_t>>;

inline Vector i64_vector(LaneValues<int64_t> values, Validity validity, Kind kind) {
    Vector v;
    v.lanes.v = L::I64{std::move(values)};
    v.validity = std::move(validity);
    v.kind = kind;
    return v;
}
inline Vector f64_vector(LaneValues<double> values, Validity validity) {
    Vector v;
    v.lanes.v = L::F64{std::move(values)};
    v.validity = std::move(validity);
    v.kind = Kind::Float;
    return v;
}
inline Vector bytes_vector(std::vector<uint8_t> values, Validity validity) {
    return bool_lanes_vector(std::move(values), std::move(validity));
}
// Validity bytes, or none when every row is valid.
inline Validity drop_if_all_valid(std::vector<uint8_t> valid) {
    for (uint8_t b : valid)
        if (b != 1) return valid;
    return std::nullopt;
}
inline Vector seq_vector(int64_t start, int64_t step, uint64_t lanes, Kind kind) {
    Vector v;
    v.lanes.v = L::Seq{start, step, lanes};
    v.kind = kind;
    return v;
}
// The run start + i * step of `lanes` values: a Seq while its exact end fits
// in 64 bits, else its wrapped values as plain lanes (a Seq that wraps would
// let a reader take its two ends for its extremes).
inline Vector run_vector(int64_t start, int64_t step, uint64_t lanes, Kind kind) {
    if (sequence_end_fits(start, step, lanes)) return seq_vector(start, step, lanes, kind);
    std::vector<int64_t> values(lanes);
    uint64_t x = uint64_t(start);
    for (uint64_t i = 0; i < lanes; ++i, x += uint64_t(step)) values[i] = int64_t(x);
    return i64_vector(std::move(values), std::nullopt, kind);
}
inline Vector relabel(const Vector& src, Kind kind) {
    Vector v = src;
    v.kind = kind;
    return v;
}

inline int64_t wadd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
inline int64_t wsub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
inline int64_t wmul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }
inline int64_t wneg(int64_t a) { return int64_t(0 - uint64_t(a)); }
inline int64_t wabs(int64_t a) { return a < 0 ? wneg(a) : a; }

inline const ConstValue* const_of(const Vector& v) {
    const auto* c = v.lanes.as<L::Const>();
    return c ? &c->value : nullptr;
}

// Every value of an integer-valued lane form, row by row, through the flat view.
template <class F>
inline std::vector<int64_t> map_int_rows(const FlatInt& f, uint64_t n, F op) {
    std::vector<int64_t> out(n);
    std::visit(
        [&](const auto& x) {
            for (uint64_t i = 0; i < n; ++i) out[i] = op(flat_row(x, i));
        },
        f.v);
    return out;
}

// The lane count of an integer form as the general path would see it: the
// stored lanes (codes, values, runs), not the block's row count.
inline uint64_t int_form_lanes(const Vector& v, uint64_t n) {
    switch (v.lanes.tag()) {
        case L::Tag::I64: return v.lanes.as<L::I64>()->values.size();
        case L::Tag::IntDict: return v.lanes.as<L::IntDict>()->cell->lanes;
        case L::Tag::Seq: return v.lanes.as<L::Seq>()->lanes;
        case L::Tag::For: return v.lanes.as<L::For>()->codes.size();
        case L::Tag::Delta: return v.lanes.as<L::Delta>()->codes.size() + 1;
        case L::Tag::Rle: return v.lanes.as<L::Rle>()->runs.total;
        default: return n;
    }
}

inline bool int_kind(Kind k) { return k == Kind::Int || is_temporal(k); }


}  // namespace dravik::detail
