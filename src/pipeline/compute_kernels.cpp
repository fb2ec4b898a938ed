// The comparison kernel families (see compute_kernels.h): one loop template
// per family, instantiated per operator so the inner loop holds no branch.
// The kernel loops here are written to vectorise; the vectoriser's cheapest
// cost model (the default at -O2) leaves loops of run-time length scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include "pipeline/compute_kernels.h"

#include <bit>
#include <type_traits>

#include "runtime/host.h"

namespace dravik {

namespace {

// How a loop stores its answer byte: written, or ANDed into the byte there
// (a filter narrowing the rows kept so far in place).
struct Assign {
    [[gnu::always_inline]] static void put(uint8_t& o, uint8_t v) { o = v; }
};
struct AndInto {
    [[gnu::always_inline]] static void put(uint8_t& o, uint8_t v) { o &= v; }
};

// ---- portable and AVX2 loops ----
//
// The baseline instruction set has no 64-bit integer comparison and cannot
// compare doubles into bytes in vector registers, and no x86 set before
// AVX-512 converts 64-bit integers to doubles there, so the comparison loops
// also come as AVX2 clones, chosen once per process when the processor has
// AVX2. Each pair of clones is one loop body. The floating body reads its
// lanes through a reader: the portable reader converts an integer lane with
// the ordinary conversion; the AVX2 reader builds the top 16 and the low 48
// bits as two exact doubles from their bit patterns, whose one rounded
// addition gives the same nearest double (ties to even), in plain 64-bit
// vector steps. The loops take their operands by value: the byte stores
// cannot alias them, so nothing is reloaded per lane.

// The exact conversion of a signed 64-bit integer to the nearest double
// through bit patterns: (x >> 48) * 2^48 + (x mod 2^48).
[[gnu::always_inline]] inline double split_to_f64(int64_t x) {
    const uint64_t u = uint64_t(x);
    const uint64_t top = ((u >> 48) ^ 0x8000u) - 0x8000u;  // x >> 48, sign-extended
    // 2^52 + 2^51 + top, less 2^52 + 2^51, is top exactly; times 2^48 still exact.
    const double hi = (std::bit_cast<double>(0x4338000000000000ull + top) - 6755399441055744.0) * 281474976710656.0;
    // 2^52 + the low 48 bits, less 2^52.
    const double lo = std::bit_cast<double>((u & 0xFFFFFFFFFFFFull) | 0x4330000000000000ull) - 4503599627370496.0;
    return hi + lo;
}

struct PortableReader {
    template <class L>
    [[gnu::always_inline]] static double at(const L& l, uint64_t i) { return l.atf(i); }
};
struct SplitReader {
    [[gnu::always_inline]] static double at(const F64Lanes& l, uint64_t i) { return l.data[i]; }
    template <class L>
    [[gnu::always_inline]] static double at(const L& l, uint64_t i) { return split_to_f64(l.at(i)); }
};

template <CmpOp OP, class L, class R>
[[gnu::always_inline]] inline void cmp_int_body(uint8_t* o, const L& a, const R& b, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) o[i] = cmp_values<OP>(a.at(i), b.at(i));
}
template <CmpOp OP, class Put, class L>
[[gnu::always_inline]] inline void cmp_int_const_body(uint8_t* o, const L& a, const int64_t c, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) Put::put(o[i], cmp_values<OP>(a.at(i), c));
}
template <CmpOp OP, class Reader, class L, class R>
[[gnu::always_inline]] inline void cmp_float_body(uint8_t* o, const L& a, const R& b, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) o[i] = cmp_values<OP>(Reader::at(a, i), Reader::at(b, i));
}
template <CmpOp OP, class Reader, class Put, class L>
[[gnu::always_inline]] inline void cmp_float_const_body(uint8_t* o, const L& a, const double c, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) Put::put(o[i], cmp_values<OP>(Reader::at(a, i), c));
}

template <CmpOp OP, class L, class R>
void cmp_int_loop(uint8_t* o, const L a, const R b, uint64_t n) {
    cmp_int_body<OP>(o, a, b, n);
}
template <CmpOp OP, class Put, class L>
void cmp_int_const_loop(uint8_t* o, const L a, const int64_t c, uint64_t n) {
    cmp_int_const_body<OP, Put>(o, a, c, n);
}
template <CmpOp OP, class L, class R>
[[gnu::target("avx2")]] void cmp_int_loop_avx2(uint8_t* o, const L a, const R b, uint64_t n) {
    cmp_int_body<OP>(o, a, b, n);
}
template <CmpOp OP, class Put, class L>
[[gnu::target("avx2")]] void cmp_int_const_loop_avx2(uint8_t* o, const L a, const int64_t c, uint64_t n) {
    cmp_int_const_body<OP, Put>(o, a, c, n);
}
template <CmpOp OP, class L, class R>
void cmp_float_loop(uint8_t* o, const L a, const R b, uint64_t n) {
    cmp_float_body<OP, PortableReader>(o, a, b, n);
}
template <CmpOp OP, class Put, class L>
void cmp_float_const_loop(uint8_t* o, const L a, const double c, uint64_t n) {
    cmp_float_const_body<OP, PortableReader, Put>(o, a, c, n);
}
template <CmpOp OP, class L, class R>
[[gnu::target("avx2")]] void cmp_float_loop_avx2(uint8_t* o, const L a, const R b, uint64_t n) {
    cmp_float_body<OP, SplitReader>(o, a, b, n);
}
template <CmpOp OP, class Put, class L>
[[gnu::target("avx2")]] void cmp_float_const_loop_avx2(uint8_t* o, const L a, const double c, uint64_t n) {
    cmp_float_const_body<OP, SplitReader, Put>(o, a, c, n);
}

// Integer family: values compared as signed 64-bit integers.
template <class L, class R>
CmpBytes cmp_int_lanes(CmpOp op, const L& l, const R& r, uint64_t n) {
    if (l.len < n || r.len < n) return std::nullopt;
    std::vector<uint8_t> out(n);
    const bool avx2 = n != 0 && cpu_has_avx2();
    with_cmp_op(op, [&](auto opc) {
        if (avx2) cmp_int_loop_avx2<decltype(opc)::value>(out.data(), l, r, n);
        else cmp_int_loop<decltype(opc)::value>(out.data(), l, r, n);
    });
    return out;
}
template <class Put, class L>
void cmp_int_const_into(CmpOp op, const L& l, int64_t c, uint64_t n, uint8_t* o) {
    const bool avx2 = n != 0 && cpu_has_avx2();
    with_cmp_op(op, [&](auto opc) {
        if (avx2) cmp_int_const_loop_avx2<decltype(opc)::value, Put>(o, l, c, n);
        else cmp_int_const_loop<decltype(opc)::value, Put>(o, l, c, n);
    });
}
template <class L>
CmpBytes cmp_int_const(CmpOp op, const L& l, int64_t c, uint64_t n) {
    if (l.len < n) return std::nullopt;
    std::vector<uint8_t> out(n);
    cmp_int_const_into<Assign>(op, l, c, n, out.data());
    return out;
}

// Floating family: every lane converted to double, IEEE comparison.
template <class L, class R>
CmpBytes cmp_float_lanes(CmpOp op, const L& l, const R& r, uint64_t n) {
    if (l.len < n || r.len < n) return std::nullopt;
    std::vector<uint8_t> out(n);
    const bool avx2 = n != 0 && cpu_has_avx2();
    with_cmp_op(op, [&](auto opc) {
        if (avx2) cmp_float_loop_avx2<decltype(opc)::value>(out.data(), l, r, n);
        else cmp_float_loop<decltype(opc)::value>(out.data(), l, r, n);
    });
    return out;
}
template <class Put, class L>
void cmp_float_const_into(CmpOp op, const L& l, double c, uint64_t n, uint8_t* o) {
    const bool avx2 = n != 0 && cpu_has_avx2();
    with_cmp_op(op, [&](auto opc) {
        if (avx2) cmp_float_const_loop_avx2<decltype(opc)::value, Put>(o, l, c, n);
        else cmp_float_const_loop<decltype(opc)::value, Put>(o, l, c, n);
    });
}
template <class L>
CmpBytes cmp_float_const(CmpOp op, const L& l, double c, uint64_t n) {
    if (l.len < n) return std::nullopt;
    std::vector<uint8_t> out(n);
    cmp_float_const_into<Assign>(op, l, c, n, out.data());
    return out;
}

}  // namespace

#define DV_DEFINE_CMP_INT_PAIR(L, LT, R, RT)                                           \
    CmpBytes cmp_int_##L##_##R(CmpOp op, const LT& l, const RT& r, uint64_t n) {       \
        return cmp_int_lanes(op, l, r, n);                                              \
    }
#define DV_DEFINE_CMP_INT_ROW(L, LT)                                                   \
    DV_CMP_INT_FORMS_R(DV_DEFINE_CMP_INT_PAIR, L, LT)                                   \
    CmpBytes cmp_int_##L##_const(CmpOp op, const LT& l, int64_t c, uint64_t n) {        \
        return cmp_int_const(op, l, c, n);                                              \
    }
DV_CMP_INT_FORMS(DV_DEFINE_CMP_INT_ROW)

#define DV_DEFINE_CMP_FLOAT_PAIR(L, LT, R, RT)                                         \
    CmpBytes cmp_float_##L##_##R(CmpOp op, const LT& l, const RT& r, uint64_t n) {     \
        return cmp_float_lanes(op, l, r, n);                                            \
    }
#define DV_DEFINE_CMP_FLOAT_ROW(L, LT)                                                 \
    DV_CMP_NUM_FORMS_R(DV_DEFINE_CMP_FLOAT_PAIR, L, LT)                                 \
    CmpBytes cmp_float_##L##_const(CmpOp op, const LT& l, double c, uint64_t n) {       \
        return cmp_float_const(op, l, c, n);                                            \
    }
DV_CMP_NUM_FORMS(DV_DEFINE_CMP_FLOAT_ROW)

CmpBytes cmp_int_forms(CmpOp op, const IntLaneForm& l, const IntLaneForm& r, uint64_t n) {
    return std::visit([&](const auto& a, const auto& b) { return cmp_int_lanes(op, a, b, n); }, l, r);
}
CmpBytes cmp_int_forms_const(CmpOp op, const IntLaneForm& l, int64_t c, uint64_t n) {
    return std::visit([&](const auto& a) { return cmp_int_const(op, a, c, n); }, l);
}
CmpBytes cmp_float_forms(CmpOp op, const NumLaneForm& l, const NumLaneForm& r, uint64_t n) {
    return std::visit([&](const auto& a, const auto& b) { return cmp_float_lanes(op, a, b, n); }, l, r);
}
CmpBytes cmp_float_forms_const(CmpOp op, const NumLaneForm& l, double c, uint64_t n) {
    return std::visit([&](const auto& a) { return cmp_float_const(op, a, c, n); }, l);
}

bool cmp_int_forms_const_and(CmpOp op, const IntLaneForm& l, int64_t c, uint64_t n, uint8_t* rows) {
    return std::visit(
        [&](const auto& a) {
            if (a.len < n) return false;
            cmp_int_const_into<AndInto>(op, a, c, n, rows);
            return true;
        },
        l);
}
bool cmp_float_forms_const_and(CmpOp op, const NumLaneForm& l, double c, uint64_t n, uint8_t* rows) {
    return std::visit(
        [&](const auto& a) {
            if (a.len < n) return false;
            cmp_float_const_into<AndInto>(op, a, c, n, rows);
            return true;
        },
        l);
}

}  // namespace dravik
