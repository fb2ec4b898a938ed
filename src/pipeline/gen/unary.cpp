// The unary clip, sign and math kernels on encoded Int lanes (see
// gen/kernels.h): one template per lane form over the per-lane operation;
// For codes are widened in one straight loop, each Rle run is computed once
// and filled, Delta lanes are summed as they go.
// The kernel loops here are written to vectorise; the vectoriser's cheapest
// cost model (the default at -O2) leaves loops of run-time length scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include <algorithm>
#include <cmath>
#include <string>

#include "pipeline/gen/kernels.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

[[noreturn]] void clip_bounds(int64_t lo, int64_t hi) {
    stop("min > max. min = " + std::to_string(lo) + ", max = " + std::to_string(hi));
}

struct ClipOp {
    int64_t lo, hi;
    int64_t operator()(int64_t v) const { return v < lo ? lo : v > hi ? hi : v; }
};
struct SignOp {
    int64_t operator()(int64_t v) const { return (v > 0) - (v < 0); }
};
template <MathFn F>
struct MathOp {
    double operator()(int64_t v) const {
        const double x = double(v);
        if constexpr (F == MathFn::Log) return std::log(x);
        else if constexpr (F == MathFn::Log1p) return std::log1p(x);
        else if constexpr (F == MathFn::Exp) return std::exp(x);
        else if constexpr (F == MathFn::Sqrt) return std::sqrt(x);
        else if constexpr (F == MathFn::Sign) return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0;
        else return x;  // an integer is its own rounding
    }
};

// Calls f with the function as a compile-time MathOp.
template <class F>
auto with_math_op(MathFn func, F&& f) {
    switch (func) {
        case MathFn::Log: return f(MathOp<MathFn::Log>{});
        case MathFn::Log1p: return f(MathOp<MathFn::Log1p>{});
        case MathFn::Exp: return f(MathOp<MathFn::Exp>{});
        case MathFn::Sqrt: return f(MathOp<MathFn::Sqrt>{});
        case MathFn::Sign: return f(MathOp<MathFn::Sign>{});
        default: return f(MathOp<MathFn::Round>{});
    }
}

template <class T, class Op>
std::vector<T> on_for(const vec::Lanes::For& f, Op op) {
    return std::visit(
        [&](const auto& codes) {
            const uint64_t n = codes.size();
            std::vector<T> out(n);
            T* __restrict o = out.data();
            const auto* c = codes.data();
            const uint64_t base = uint64_t(f.base);
            for (uint64_t i = 0; i < n; ++i) o[i] = op(int64_t(base + uint64_t(c[i])));
            return out;
        },
        f.codes.codes);
}

template <class T, class Op>
std::vector<T> on_rle(const RleRuns& r, Op op) {
    const uint64_t runs = std::min(r.values.size(), r.ends.size());
    std::vector<T> out;
    out.reserve(r.total);
    uint64_t prev = 0;
    for (uint64_t k = 0; k < runs; ++k) {
        const uint64_t end = r.ends[k];
        if (end <= prev) continue;
        out.resize(end, op(r.values[k]));
        prev = end;
    }
    return out;
}

template <class T, class Op>
std::vector<T> on_delta(const vec::Lanes::Delta& d, Op op) {
    return std::visit(
        [&](const auto& codes) {
            const uint64_t c = codes.size();
            std::vector<T> out(c + 1);
            uint64_t run = uint64_t(d.first);
            const uint64_t md = uint64_t(d.min_delta);
            out[0] = op(d.first);
            for (uint64_t k = 0; k < c; ++k) {
                run += md + uint64_t(codes[k]);
                out[k + 1] = op(int64_t(run));
            }
            return out;
        },
        d.codes.codes);
}

uint64_t lanes_of(const vec::Lanes::For& f) { return f.codes.size(); }
uint64_t lanes_of(const RleRuns& r) { return std::min(r.values.size(), r.ends.size()); }
uint64_t lanes_of(const vec::Lanes::Delta&) { return 1; }  // the bounds are checked always

}  // namespace

#define DV_DEFINE_UNARY(F, T)                                                                \
    std::vector<int64_t> clip_##F(T lanes, int64_t lo, int64_t hi) {                          \
        if (hi < lo && lanes_of(lanes) > 0) clip_bounds(lo, hi);                              \
        return on_##F<int64_t>(lanes, ClipOp{lo, hi});                                        \
    }                                                                                         \
    std::vector<int64_t> sign_##F(T lanes) { return on_##F<int64_t>(lanes, SignOp{}); }       \
    std::vector<double> math_##F(T lanes, MathFn func) {                                      \
        return with_math_op(func, [&](auto op) { return on_##F<double>(lanes, op); });        \
    }
DV_UNARY_FORMS(DV_DEFINE_UNARY)
#undef DV_DEFINE_UNARY

}  // namespace dravik
