// The arithmetic kernel families (see gen/kernels.h): one template per
// family, one loop per operator (and per side of a scalar), so no lane
// branches on the operator, the form or the code width.
// The kernel loops here are written to vectorise; the vectoriser's cheapest
// cost model (the default at -O2) leaves loops of run-time length scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include <array>
#include <bit>
#include <cmath>
#include <type_traits>
#include <utility>

#include "pipeline/compute.h"
#include "pipeline/gen/kernels.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// The loop of fill_lanes, compiled for the baseline and for AVX2: the AVX2
// copy builds a 64-bit multiply from 32-bit halves four lanes at a time, the
// baseline two. An AVX-512 copy (a 64-bit multiply and conversions to double)
// was three times as fast alone but no faster in whole queries at one worker
// and slower at fifteen: in a pipeline these loops wait on their operands'
// reads.
template <class T, class F>
struct FillBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(T* o, uint64_t n, const F* f) {
        T* __restrict out = o;
        const F g = *f;
        for (uint64_t i = 0; i < n; ++i) out[i] = g(i);
    }
};

// out[i] = f(i) over n lanes; the operands are captured by value so the
// stores cannot alias them and the loop vectorises.
template <class T, class F>
inline void fill_lanes(T* o, uint64_t n, F f) {
    run_narrow<FillBody<T, F>>(o, n, &f);
}

// The bounds and order of integer lanes as a result block's zone map holds them.
struct LaneBounds {
    int64_t mn = 0, mx = 0;
    bool sorted = true;
};

// fill_lanes for integer lanes, finding their bounds and order in the same
// pass: the loop waits on its operands' reads, so the comparisons cost
// nothing, where a second pass over the block afterwards reads it again.
// Lane i - 1 is computed anew for the order rather than read back from the
// output, so no lane waits on the store before it; for that reason only
// the cheap steps (addition and subtraction) take this loop.
template <class F>
struct ZoneFillBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(int64_t* o, uint64_t n, const F* f, LaneBounds* z) {
        int64_t* __restrict out = o;
        const F g = *f;
        const int64_t first = g(0);
        out[0] = first;
        int64_t mn = first, mx = first;
        uint64_t descents = 0;
        for (uint64_t i = 1; i < n; ++i) {
            const int64_t x = g(i);
            out[i] = x;
            mn = x < mn ? x : mn;
            mx = x > mx ? x : mx;
            descents |= uint64_t(x < g(i - 1));
        }
        *z = {mn, mx, descents == 0};
    }
};

// The n lanes of a fresh integer result, out[i] = f(i), with the zone map of
// the block they lie in set as they are written: the block is the result's
// own and its values no longer change, so the conversion to a column keeps
// the map instead of computing it again.
// The baseline copy has no 64-bit vector comparison, so there the pass stays
// the plain one and the zone map is found afterwards.
template <class F>
inline void fill_int_lanes(LaneValues<int64_t>& out, uint64_t n, F f) {
    int64_t* o = out.fill();
    if (n == 0) return;
    if (active_isa() == Isa::Base) return fill_lanes(o, n, f);
    LaneBounds z;
    run_narrow<ZoneFillBody<F>>(o, n, &f, &z);
    const Cell* from = out.borrowed_from();
    if (!from || !from->is_unique() || reinterpret_cast<const int64_t*>(from->payload) != o || from->lanes != n) return;
    Cell* c = const_cast<Cell*>(from);
    c->min = uint64_t(z.mn);
    c->max = uint64_t(z.mx);
    c->attrs |= attrs::HAS_ZONEMAP;
    if (z.sorted) c->attrs |= attrs::SORTED;
}

// ---- floating ----

// x as a double, rounded as static_cast<double> rounds it, in operations every
// vector width has (baseline and AVX2 lack a 64-bit integer conversion, so a
// plain cast runs one lane at a time). With x = hi * 2^32 + lo, hi signed and
// lo unsigned 32-bit halves: hi + 2^31 (its sign bit flipped) becomes the
// mantissa of 2^84, whose mantissa step is 2^32, and lo that of 2^52. Taking
// 2^84 + 2^63 + 2^52 from the first leaves hi * 2^32 - 2^52 exactly (a
// multiple of 2^32 below 2^64 in magnitude, so the subtraction is exact), and
// adding the second, 2^52 + lo, rounds the exact sum x once, in the current
// rounding mode, as the conversion does.
inline double exact_f64(int64_t x) {
    constexpr double hi_bias = 0x1p84 + 0x1p63 + 0x1p52;
    const uint64_t u = uint64_t(x);
    const double hi = std::bit_cast<double>((u >> 32) ^ 0x4530000080000000ull) - hi_bias;
    const double lo = std::bit_cast<double>((u & 0xffffffffull) | 0x4330000000000000ull);
    return hi + lo;
}

// Lane i of a floating operand; integer forms convert through exact_f64.
template <class L>
[[gnu::always_inline]] inline double lane_f(const L& a, uint64_t i) {
    if constexpr (requires { a.at(i); }) return exact_f64(a.at(i));
    else return a.atf(i);
}

template <class L, class R>
F64Result float_pair(uint8_t op, const L a, const R b, uint64_t n) {
    if (a.len < n || b.len < n) return std::nullopt;
    LaneValues<double> out = LaneValues<double>::fresh(Kind::Float, n);
    double* o = out.fill();
    switch (op) {
        case 0: fill_lanes(o, n, [a, b](uint64_t i) { return lane_f(a, i) + lane_f(b, i); }); break;
        case 1: fill_lanes(o, n, [a, b](uint64_t i) { return lane_f(a, i) - lane_f(b, i); }); break;
        case 2: fill_lanes(o, n, [a, b](uint64_t i) { return lane_f(a, i) * lane_f(b, i); }); break;
        case 3: fill_lanes(o, n, [a, b](uint64_t i) { return lane_f(a, i) / lane_f(b, i); }); break;
        default: fill_lanes(o, n, [a, b](uint64_t i) { return std::fmod(lane_f(a, i), lane_f(b, i)); }); break;
    }
    return out;
}

template <class L>
F64Result float_const(uint8_t op, const L a, bool const_on_left, uint64_t n, const double c) {
    if (a.len < n) return std::nullopt;
    LaneValues<double> out = LaneValues<double>::fresh(Kind::Float, n);
    double* o = out.fill();
    const bool left = const_on_left & 1;
    switch (op) {
        case 0:
            if (left) fill_lanes(o, n, [a, c](uint64_t i) { return c + lane_f(a, i); });
            else fill_lanes(o, n, [a, c](uint64_t i) { return lane_f(a, i) + c; });
            break;
        case 1:
            if (left) fill_lanes(o, n, [a, c](uint64_t i) { return c - lane_f(a, i); });
            else fill_lanes(o, n, [a, c](uint64_t i) { return lane_f(a, i) - c; });
            break;
        case 2:
            if (left) fill_lanes(o, n, [a, c](uint64_t i) { return c * lane_f(a, i); });
            else fill_lanes(o, n, [a, c](uint64_t i) { return lane_f(a, i) * c; });
            break;
        case 3:
            if (left) fill_lanes(o, n, [a, c](uint64_t i) { return c / lane_f(a, i); });
            else fill_lanes(o, n, [a, c](uint64_t i) { return lane_f(a, i) / c; });
            break;
        default:
            if (left) fill_lanes(o, n, [a, c](uint64_t i) { return std::fmod(c, lane_f(a, i)); });
            else fill_lanes(o, n, [a, c](uint64_t i) { return std::fmod(lane_f(a, i), c); });
            break;
    }
    return out;
}

// ---- integer ----

inline int64_t wrap_add(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
inline int64_t wrap_sub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
inline int64_t wrap_mul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }
inline int64_t safe_mod(int64_t a, int64_t b) { return (b == 0 || b == -1) ? 0 : a % b; }

[[noreturn]] void div_on_int() { stop_unreachable("div lowers to f64"); }

template <class L, class R>
I64Result int_pair(uint8_t op, const L a, const R b, uint64_t n) {
    if (a.len < n || b.len < n) return std::nullopt;
    if (op != 0 && op != 1 && op != 2 && op != 4) div_on_int();
    LaneValues<int64_t> out = LaneValues<int64_t>::fresh(Kind::Int, n);
    switch (op) {
        case 0: fill_int_lanes(out, n, [a, b](uint64_t i) { return wrap_add(a.at(i), b.at(i)); }); break;
        case 1: fill_int_lanes(out, n, [a, b](uint64_t i) { return wrap_sub(a.at(i), b.at(i)); }); break;
        case 2: fill_lanes(out.fill(), n, [a, b](uint64_t i) { return wrap_mul(a.at(i), b.at(i)); }); break;
        default: fill_lanes(out.fill(), n, [a, b](uint64_t i) { return safe_mod(a.at(i), b.at(i)); }); break;
    }
    return out;
}

template <class L>
I64Result int_const(uint8_t op, const L a, const int64_t c, bool const_on_left, uint64_t n) {
    if (a.len < n) return std::nullopt;
    if (op != 0 && op != 1 && op != 2 && op != 4) div_on_int();
    LaneValues<int64_t> out = LaneValues<int64_t>::fresh(Kind::Int, n);
    const bool left = const_on_left & 1;
    switch (op) {
        case 0: fill_int_lanes(out, n, [a, c](uint64_t i) { return wrap_add(c, a.at(i)); }); break;
        case 1:
            if (left) fill_int_lanes(out, n, [a, c](uint64_t i) { return wrap_sub(c, a.at(i)); });
            else fill_int_lanes(out, n, [a, c](uint64_t i) { return wrap_sub(a.at(i), c); });
            break;
        case 2:
            // A power of two is a shift: the baseline copy has no 64-bit
            // multiply and builds one from three 32-bit ones two lanes at a
            // time, where a shift is one instruction (a wrapping product by
            // 2^k is the lane shifted left k places).
            if (c > 0 && std::has_single_bit(uint64_t(c))) {
                const int k = std::countr_zero(uint64_t(c));
                fill_lanes(out.fill(), n, [a, k](uint64_t i) { return int64_t(uint64_t(a.at(i)) << k); });
            } else {
                fill_lanes(out.fill(), n, [a, c](uint64_t i) { return wrap_mul(c, a.at(i)); });
            }
            break;
        default:
            if (left) fill_lanes(out.fill(), n, [a, c](uint64_t i) { return safe_mod(c, a.at(i)); });
            else if (c == 0 || c == -1) fill_lanes(out.fill(), n, [](uint64_t) { return int64_t(0); });
            else fill_lanes(out.fill(), n, [a, c](uint64_t i) { return a.at(i) % c; });
            break;
    }
    return out;
}

// ---- fused ----

template <int OP>
inline int64_t int_step(int64_t a, int64_t b) {
    if constexpr (OP == 0) return wrap_add(a, b);
    else if constexpr (OP == 1) return wrap_sub(a, b);
    else return wrap_mul(a, b);
}
template <int OP>
inline double float_step(double a, double b) {
    if constexpr (OP == 0) return a + b;
    else if constexpr (OP == 1) return a - b;
    else if constexpr (OP == 2) return a * b;
    else return a / b;
}

// One member per (op1, side of the scalar, op2, side of the inner value): the
// operand order of each step is the instructions' own.
template <class T, int OP1, bool CL, int OP2, bool IL>
struct FusedStep {
    static T step1(T a, T b) {
        if constexpr (std::is_same_v<T, double>) return float_step<OP1>(a, b);
        else return int_step<OP1>(a, b);
    }
    static T step2(T a, T b) {
        if constexpr (std::is_same_v<T, double>) return float_step<OP2>(a, b);
        else return int_step<OP2>(a, b);
    }
    template <class L>
    static void run(T* o, const L x, const L y, const T c, uint64_t n) {
        fill_lanes(o, n, [x, y, c](uint64_t i) {
            T xv, yv;
            if constexpr (std::is_same_v<T, double>) xv = lane_f(x, i), yv = lane_f(y, i);
            else xv = x.at(i), yv = y.at(i);
            const T t = CL ? step1(c, xv) : step1(xv, c);
            return IL ? step2(t, yv) : step2(yv, t);
        });
    }
};

template <class T, class L, int OPS>
struct FusedTable {
    using Fn = void (*)(T*, const L, const L, const T, uint64_t);
    template <size_t I>
    static constexpr Fn member() {
        return &FusedStep<T, int(I / (4 * OPS)), bool((I / (2 * OPS)) % 2), int((I / 2) % OPS), bool(I % 2)>::template run<L>;
    }
    template <size_t... I>
    static constexpr std::array<Fn, sizeof...(I)> build(std::index_sequence<I...>) {
        return {member<I>()...};
    }
    static constexpr std::array<Fn, 4 * OPS * OPS> table = build(std::make_index_sequence<4 * OPS * OPS>());
    static Fn pick(uint8_t op1, bool cl, uint8_t op2, bool il) {
        return table[((size_t(op1) * 2 + cl) * OPS + op2) * 2 + il];
    }
};

}  // namespace

#define DV_DEFINE_ARITH_FLOAT_PAIR(L, LT, R, RT)                                        \
    F64Result arith_float_##L##_##R(uint8_t op, const LT& l, const RT& r, uint64_t n) { \
        return float_pair(op, l, r, n);                                                  \
    }
#define DV_DEFINE_ARITH_FLOAT_ROW(L, LT)                                                                  \
    DV_CMP_NUM_FORMS_R(DV_DEFINE_ARITH_FLOAT_PAIR, L, LT)                                                  \
    F64Result arith_float_##L##_const(uint8_t op, const LT& l, bool const_on_left, uint64_t n, double c) { \
        return float_const(op, l, const_on_left, n, c);                                                    \
    }
DV_CMP_NUM_FORMS(DV_DEFINE_ARITH_FLOAT_ROW)

#define DV_DEFINE_ARITH_INT_PAIR(L, LT, R, RT)                                        \
    I64Result arith_int_##L##_##R(uint8_t op, const LT& l, const RT& r, uint64_t n) { \
        return int_pair(op, l, r, n);                                                  \
    }
#define DV_DEFINE_ARITH_INT_ROW(L, LT)                                                                      \
    DV_CMP_INT_FORMS_R(DV_DEFINE_ARITH_INT_PAIR, L, LT)                                                      \
    I64Result arith_int_##L##_const(uint8_t op, const LT& l, int64_t c, bool const_on_left, uint64_t n) {    \
        return int_const(op, l, c, const_on_left, n);                                                        \
    }
DV_CMP_INT_FORMS(DV_DEFINE_ARITH_INT_ROW)

// ---- dispatchers ----
// The pair of forms picks the member; std::visit over the form variants is
// the member table (one entry per pair, built by the compiler).

I64Result arith_int_dispatch(ArithOp op, const FlatInt& l, const FlatInt& r, uint64_t n) {
    const FlatClass kl = flat_class(l), kr = flat_class(r);
    if (kl == FlatClass::None || kr == FlatClass::None) return std::nullopt;
    const uint8_t code = uint8_t(op);
    if (kl == FlatClass::Const && kr == FlatClass::Const)
        stop_unreachable("const x const collapses before the flat path");
    if (kl == FlatClass::Const) {
        const int64_t c = std::get<FlatInt::Const>(l.v).value;
        return std::visit([&](const auto& b) { return int_const(code, b, c, true, n); }, *int_lane_form(r));
    }
    if (kr == FlatClass::Const) {
        const int64_t c = std::get<FlatInt::Const>(r.v).value;
        return std::visit([&](const auto& a) { return int_const(code, a, c, false, n); }, *int_lane_form(l));
    }
    return std::visit([&](const auto& a, const auto& b) { return int_pair(code, a, b, n); }, *int_lane_form(l),
                      *int_lane_form(r));
}

F64Result arith_float_dispatch(ArithOp op, const FlatNum& l, const FlatNum& r, uint64_t n) {
    const FlatClass kl = flat_class(l), kr = flat_class(r);
    if (kl == FlatClass::None || kr == FlatClass::None) return std::nullopt;
    const uint8_t code = uint8_t(op);
    if (kl == FlatClass::Const && kr == FlatClass::Const)
        stop_unreachable("const x const collapses before the flat path");
    if (kl == FlatClass::Const) {
        const double c = std::get<FlatNum::ConstF64>(l.v).value;
        return std::visit([&](const auto& b) { return float_const(code, b, true, n, c); }, *num_lane_form(r));
    }
    if (kr == FlatClass::Const) {
        const double c = std::get<FlatNum::ConstF64>(r.v).value;
        return std::visit([&](const auto& a) { return float_const(code, a, false, n, c); }, *num_lane_form(l));
    }
    return std::visit([&](const auto& a, const auto& b) { return float_pair(code, a, b, n); }, *num_lane_form(l),
                      *num_lane_form(r));
}

namespace {

// One fused pass of (x op1 c) op2 y (or its mirrored forms) over n plain lanes;
// declines an operator past the table's OPS members or a short operand.
template <class T, class Lanes, int OPS>
std::optional<LaneValues<T>> fused_lanes(Kind kind, uint8_t op1, T c, bool const_on_left, uint8_t op2,
                                         bool inner_on_left, const Lanes& x, const Lanes& y, uint64_t n) {
    if (op1 >= OPS || op2 >= OPS || x.len < n || y.len < n) return std::nullopt;
    LaneValues<T> out = LaneValues<T>::fresh(kind, n);
    FusedTable<T, Lanes, OPS>::pick(op1, const_on_left, op2, inner_on_left)(out.fill(), x, y, c, n);
    return out;
}

// One pass of (x op1 y) op2 z, or z op2 (x op1 y) when IL is clear, over
// three lane operands: the inner step in TI (int64_t wraps; double takes
// integer lanes through lane_f), its value and z as the outer step's TO.
template <class TI, class TO, int OP1, int OP2, bool IL>
struct LanesStep {
    template <class LX, class LZ>
    static void run(TO* o, const LX x, const LX y, const LZ z, uint64_t n) {
        fill_lanes(o, n, [x, y, z](uint64_t i) {
            TI t;
            if constexpr (std::is_same_v<TI, double>) t = float_step<OP1>(lane_f(x, i), lane_f(y, i));
            else t = int_step<OP1>(x.at(i), y.at(i));
            TO tv, zv;
            if constexpr (std::is_same_v<TO, double>) {
                if constexpr (std::is_same_v<TI, double>) tv = t;
                else tv = exact_f64(t);
                zv = lane_f(z, i);
            } else {
                tv = t, zv = z.at(i);
            }
            if constexpr (std::is_same_v<TO, double>) return IL ? float_step<OP2>(tv, zv) : float_step<OP2>(zv, tv);
            else return IL ? int_step<OP2>(tv, zv) : int_step<OP2>(zv, tv);
        });
    }
};

// The members of LanesStep for one set of operand forms, by (op1, op2, side).
template <class TI, class TO, class LX, class LZ, int OPS1, int OPS2>
struct LanesTable {
    using Fn = void (*)(TO*, const LX, const LX, const LZ, uint64_t);
    template <size_t I>
    static constexpr Fn member() {
        return &LanesStep<TI, TO, int(I / (2 * OPS2)), int((I / 2) % OPS2), bool(I % 2)>::template run<LX, LZ>;
    }
    template <size_t... I>
    static constexpr std::array<Fn, sizeof...(I)> build(std::index_sequence<I...>) {
        return {member<I>()...};
    }
    static constexpr std::array<Fn, 2 * OPS1 * OPS2> table = build(std::make_index_sequence<2 * OPS1 * OPS2>());
};

template <class TI, class TO, int OPS1, int OPS2, class LX, class LZ>
std::optional<LaneValues<TO>> fused_three(Kind kind, uint8_t op1, uint8_t op2, bool inner_on_left, const LX& x,
                                          const LX& y, const LZ& z, uint64_t n) {
    if (op1 >= OPS1 || op2 >= OPS2 || x.len < n || y.len < n || z.len < n) return std::nullopt;
    LaneValues<TO> out = LaneValues<TO>::fresh(kind, n);
    LanesTable<TI, TO, LX, LZ, OPS1, OPS2>::table[(size_t(op1) * OPS2 + op2) * 2 + (inner_on_left & 1)](out.fill(), x,
                                                                                                          y, z, n);
    return out;
}

}  // namespace

I64Result arith_int_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const I64Lanes& x, const I64Lanes& y,
                                const I64Lanes& z, uint64_t n) {
    return fused_three<int64_t, int64_t, 3, 3>(Kind::Int, op1, op2, inner_on_left, x, y, z, n);
}

F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const I64Lanes& x, const I64Lanes& y,
                                  const I64Lanes& z, uint64_t n) {
    return fused_three<int64_t, double, 3, 4>(Kind::Float, op1, op2, inner_on_left, x, y, z, n);
}

F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const I64Lanes& x, const I64Lanes& y,
                                  const F64Lanes& z, uint64_t n) {
    return fused_three<int64_t, double, 3, 4>(Kind::Float, op1, op2, inner_on_left, x, y, z, n);
}

F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const F64Lanes& x, const F64Lanes& y,
                                  const F64Lanes& z, uint64_t n) {
    return fused_three<double, double, 4, 4>(Kind::Float, op1, op2, inner_on_left, x, y, z, n);
}

namespace {

// The greatest of n indexes, kept as eight running maxima: the AVX2 copy
// takes them in one register with the unsigned 32-bit maximum the baseline
// lacks (which emulates it in several steps a vector). It runs before every
// kept-rows pass.
constexpr int TOP_LANES = 8;
struct SelectionTopBody {
    template <Isa I>
    [[gnu::always_inline]] static void run(const uint32_t* sel, uint64_t n, uint32_t* top) {
        uint32_t t[TOP_LANES] = {};
        uint64_t i = 0;
        for (; i + TOP_LANES <= n; i += TOP_LANES)
            for (int k = 0; k < TOP_LANES; ++k) t[k] = sel[i + k] > t[k] ? sel[i + k] : t[k];
        for (; i < n; ++i) t[0] = sel[i] > t[0] ? sel[i] : t[0];
        uint32_t m = t[0];
        for (int k = 1; k < TOP_LANES; ++k) m = t[k] > m ? t[k] : m;
        *top = m;
    }
};

}  // namespace

uint32_t selection_top(const uint32_t* sel, uint64_t n) {
    uint32_t top = 0;
    run_narrow<SelectionTopBody>(sel, n, &top);
    return top;
}

I64Result arith_int_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const SelI64Lanes& x,
                                const SelI64Lanes& y, const SelI64Lanes& z, uint64_t n) {
    return fused_three<int64_t, int64_t, 3, 3>(Kind::Int, op1, op2, inner_on_left, x, y, z, n);
}

F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const SelI64Lanes& x,
                                  const SelI64Lanes& y, const SelI64Lanes& z, uint64_t n) {
    return fused_three<int64_t, double, 3, 4>(Kind::Float, op1, op2, inner_on_left, x, y, z, n);
}

F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const SelI64Lanes& x,
                                  const SelI64Lanes& y, const SelF64Lanes& z, uint64_t n) {
    return fused_three<int64_t, double, 3, 4>(Kind::Float, op1, op2, inner_on_left, x, y, z, n);
}

F64Result arith_float_fused_lanes(uint8_t op1, uint8_t op2, bool inner_on_left, const SelF64Lanes& x,
                                  const SelF64Lanes& y, const SelF64Lanes& z, uint64_t n) {
    return fused_three<double, double, 4, 4>(Kind::Float, op1, op2, inner_on_left, x, y, z, n);
}

I64Result arith_int_fused(uint8_t op1, int64_t c, bool const_on_left, uint8_t op2, bool inner_on_left,
                          const I64Lanes& x, const I64Lanes& y, uint64_t n) {
    return fused_lanes<int64_t, I64Lanes, 3>(Kind::Int, op1, c, const_on_left, op2, inner_on_left, x, y, n);
}

F64Result arith_float_fused(uint8_t op1, double c, bool const_on_left, uint8_t op2, bool inner_on_left,
                            const F64Lanes& x, const F64Lanes& y, uint64_t n) {
    return fused_lanes<double, F64Lanes, 4>(Kind::Float, op1, c, const_on_left, op2, inner_on_left, x, y, n);
}

}  // namespace dravik
