// The generated kernel families of block evaluation: every member of every
// family against a scalar reference over random and extreme operands of its
// forms, for block sizes around the 32-lane steps; an operand one lane short
// makes a member decline. Then the named cases of the unary kernels.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"
#include "pipeline/compute.h"
#include "pipeline/gen/kernels.h"
#include "runtime/host.h"
#include "test_util.h"

namespace dravik {
namespace {

// An empty result holds no buffer: no heap capacity, no block cell.
template <class V>
bool holds_nothing(const V& v) {
    // Results come in two shapes. A type with a capacity, such as a vector, must have reserved
    // nothing; any other must have neither a data pointer nor a cell it borrows from.
    if constexpr (requires { v.capacity(); }) return v.capacity() == 0;
    else return v.data() == nullptr && v.borrowed_from() == nullptr;
}

using fixtures::Rng;

// With steps of 32 lanes, 31 never fills a step, 32 fills exactly one and 33 leaves a single lane
// for the tail. 2047 and 2048 do the same for long runs, and 0 checks the empty result.
constexpr uint64_t SIZES[] = {0, 1, 7, 31, 32, 33, 2047, 2048};
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();

// Backing storage of one operand; the form points into it.
struct Store {
    // A form holds only a pointer into these vectors, so the store must outlive it, and making a
    // second form of the same type in the same store would invalidate the first. Each live operand
    // therefore needs its own store.
    std::vector<int64_t> i64;
    std::vector<double> f64;
    std::vector<uint8_t> c8;
    std::vector<uint16_t> c16;
    std::vector<uint32_t> c32;
};

// Four draws in six pick edge values and the rest are random bits. I64_MIN together with -1
// matters most, since that pair overflows a plain division or remainder.
int64_t rand_i64(Rng& r) {
    switch (r.below(6)) {
        case 0: return I64_MIN;
        case 1: return I64_MAX;
        case 2: return int64_t(r.below(7)) - 3;
        case 3: return -1;
        default: return int64_t(r.next());
    }
}
// Five draws in nine are NaN, the infinities and both zeros, and one is a whole number from -5 to
// 5. The rest are multiples of 1/1024, built from 53 random bits so that the conversion to double
// is exact.
double rand_f64(Rng& r) {
    switch (r.below(9)) {
        case 0: return NAN;
        case 1: return INFINITY;
        case 2: return -INFINITY;
        case 3: return -0.0;
        case 4: return 0.0;
        case 5: return double(int64_t(r.below(11)) - 5);
        default: return (double(int64_t(r.next() >> 11)) - 4e15) / 1024.0;
    }
}
// The base I64_MAX - 200 is near enough to the limit that even an 8-bit code can push the sum past
// it, so wrapping is exercised in each code width. The random bases lie from -2^61 up to just
// below 2^61.
int64_t rand_base(Rng& r) {
    switch (r.below(4)) {
        case 0: return 0;
        case 1: return -100;
        case 2: return I64_MAX - 200;
        default: return int64_t(r.next() >> 2) - (int64_t(1) << 61);
    }
}

// There is no general body: each operand form has its own specialization below, which fills the
// matching vector of the store and returns a form pointing into it.
template <class T>
T make(Store& s, uint64_t len, Rng& r);
template <>
I64Lanes make<I64Lanes>(Store& s, uint64_t len, Rng& r) {
    s.i64.resize(len);
    for (auto& x : s.i64) x = rand_i64(r);
    return I64Lanes{s.i64.data(), len};
}
template <>
F64Lanes make<F64Lanes>(Store& s, uint64_t len, Rng& r) {
    s.f64.resize(len);
    for (auto& x : s.f64) x = rand_f64(r);
    return F64Lanes{s.f64.data(), len};
}
template <class C>
ForLanes<C> make_for(std::vector<C>& codes, uint64_t len, Rng& r) {
    codes.resize(len);
    // One code in five is the largest of its width. A kernel that widened codes with their sign
    // would read such a code as -1, so these lanes expose it.
    for (auto& c : codes) c = r.below(5) == 0 ? std::numeric_limits<C>::max() : C(r.next());
    return ForLanes<C>{rand_base(r), codes.data(), len};
}
template <>
For8Lanes make<For8Lanes>(Store& s, uint64_t len, Rng& r) { return make_for(s.c8, len, r); }
template <>
For16Lanes make<For16Lanes>(Store& s, uint64_t len, Rng& r) { return make_for(s.c16, len, r); }
template <>
For32Lanes make<For32Lanes>(Store& s, uint64_t len, Rng& r) { return make_for(s.c32, len, r); }
// Scalars carry their value themselves, so the store and the length are ignored.
template <>
F64Scalar make<F64Scalar>(Store&, uint64_t, Rng& r) { return F64Scalar{rand_f64(r)}; }
template <>
I64Scalar make<I64Scalar>(Store&, uint64_t, Rng& r) { return I64Scalar{rand_i64(r)}; }

// The same form one lane shorter (scalars have no length).
template <class T>
T shortened(T x) {
    if constexpr (requires { x.len; }) --x.len;
    return x;
}
// Tells lane forms from scalars, so that each_size tries a short operand only where there is a
// length to shorten.
template <class T>
constexpr bool has_len = requires(T x) { x.len; };

// Lane values, computed here independently of the forms' own readers.
int64_t ival(const I64Lanes& x, uint64_t i) { return int64_t(uint64_t(x.base) + uint64_t(x.data[i])); }
// The sum is formed unsigned because a signed overflow would be undefined. Base I64_MAX - 200 with
// code 255 wraps to I64_MIN + 54, which is the value the kernels must produce too.
template <class C>
int64_t ival(const ForLanes<C>& x, uint64_t i) { return int64_t(uint64_t(x.base) + uint64_t(x.codes[i])); }
int64_t ival(const I64Scalar& x, uint64_t) { return x.value; }
double fval(const F64Lanes& x, uint64_t i) { return x.data[i]; }
double fval(const F64Scalar& x, uint64_t) { return x.value; }
// Catches the integer forms, whose lanes are widened to double after base and code are added. The
// two float forms match the plain overloads above instead.
template <class T>
double fval(const T& x, uint64_t i) { return double(ival(x, i)); }

// Comparing bits keeps 0.0 and -0.0 apart, which == would not. NaNs count as equal whatever their
// payload.
bool same_f64(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}
// Bytes above 3 all mean the remainder, so the tests may pass 5, 9 or 255 and still have a defined
// answer.
double ref_float(uint8_t op, double a, double b) {
    switch (op) {
        case 0: return a + b;
        case 1: return a - b;
        case 2: return a * b;
        case 3: return a / b;
        default: return std::fmod(a, b);
    }
}
// Sums, differences and products wrap through unsigned arithmetic. A remainder by 0 is defined as
// 0; by -1 it is 0 for any dividend, and it is answered without dividing because I64_MIN % -1
// overflows. There is no case for division, which the integer members refuse.
int64_t ref_int(uint8_t op, int64_t a, int64_t b) {
    switch (op) {
        case 0: return int64_t(uint64_t(a) + uint64_t(b));
        case 1: return int64_t(uint64_t(a) - uint64_t(b));
        case 2: return int64_t(uint64_t(a) * uint64_t(b));
        default: return (b == 0 || b == -1) ? 0 : a % b;
    }
}
// Bytes above 4 all mean >=, so 5, 6 and 255 agree. With a NaN on either side only != gives 1.
uint8_t ref_cmp(uint8_t op, auto a, auto b) {
    switch (op) {
        case 0: return a == b;
        case 1: return a != b;
        case 2: return a < b;
        case 3: return a <= b;
        case 4: return a > b;
        default: return a >= b;
    }
}

// Runs check(l, r, n) for every size over fresh random operands, then checks
// that each lane operand one lane short makes `call` decline.
template <class LT, class RT, class Call, class Check>
void each_size(const std::string& name, Call call, Check check) {
    // The seed comes from the name, so within a run the same name draws the same operands. A
    // member is thus tested on identical data under each instruction-set copy.
    Rng rng{0x9e3779b97f4a7c15ull ^ std::hash<std::string>{}(name)};
    for (uint64_t n : SIZES) {
        Store ls, rs;
        // Operands may be up to two lanes longer than n, each side on its own, so a member must go
        // by n and not by the operands' lengths.
        const uint64_t extra = rng.below(3);
        LT l = make<LT>(ls, n + extra, rng);
        RT r = make<RT>(rs, n + rng.below(3), rng);
        SCOPED_TRACE(name + " n=" + std::to_string(n));
        // An ASSERT inside check returns only from that lambda. The loop goes on to the short
        // operands and the remaining sizes, and the trace names the size that failed.
        check(l, r, n);
        // For n = 0 there is nothing shorter, and n - 1 would wrap to a huge length.
        if (n > 0) {
            // Both calls below can share this store, because the first has returned before the
            // second refills it.
            Store s2;
            if constexpr (has_len<LT>) EXPECT_FALSE(call(make<LT>(s2, n - 1, rng), r, n).has_value());
            if constexpr (has_len<RT>) EXPECT_FALSE(call(l, make<RT>(s2, n - 1, rng), n).has_value());
        }
    }
}

// ---- arithmetic ----

TEST(GenKernels, FloatArithmeticMembersEqualTheScalarReference) {
    int members = 0;
    // The last two arguments carry only their types: pair reads LT and RT from them, and each_size
    // makes the real operands.
    auto pair = [&](const std::string& name, auto member, auto tl, auto tr) {
        using LT = decltype(tl);
        using RT = decltype(tr);
        ++members;
        // 5 and 255 are no listed operation and must behave as the remainder, as in ref_float.
        for (uint8_t op : {0, 1, 2, 3, 4, 5, 255}) {
            auto call = [&](const auto& l, const auto& r, uint64_t n) { return member(op, l, r, n); };
            each_size<LT, RT>(name + std::to_string(op), call, [&](const LT& l, const RT& r, uint64_t n) {
                auto out = call(l, r, n);
                ASSERT_TRUE(out.has_value());
                ASSERT_EQ(out->size(), n);
                if (n == 0) EXPECT_TRUE(holds_nothing(*out));
                for (uint64_t i = 0; i < n; ++i)
                    ASSERT_TRUE(same_f64((*out)[i], ref_float(op, fval(l, i), fval(r, i)))) << i;
            });
        }
    };
    auto with_const = [&](const std::string& name, auto member, auto tl) {
        using LT = decltype(tl);
        ++members;
        // The flag left puts the constant on the left side. This matters for subtraction, division
        // and remainder, where c - x and x - c differ; 9 is again treated as the remainder.
        for (uint8_t op : {0, 1, 2, 3, 4, 9})
            for (bool left : {false, true}) {
                auto call = [&](const auto& l, const F64Scalar& c, uint64_t n) { return member(op, l, left, n, c.value); };
                each_size<LT, F64Scalar>(name, call, [&](const LT& l, const F64Scalar& c, uint64_t n) {
                    auto out = call(l, c, n);
                    ASSERT_TRUE(out.has_value());
                    ASSERT_EQ(out->size(), n);
                if (n == 0) EXPECT_TRUE(holds_nothing(*out));  // nothing allocated
                    for (uint64_t i = 0; i < n; ++i) {
                        double want = left ? ref_float(op, c.value, fval(l, i)) : ref_float(op, fval(l, i), c.value);
                        ASSERT_TRUE(same_f64((*out)[i], want)) << i;
                    }
                });
            }
    };
    // Every member under each instruction-set copy the processor runs.
    const std::vector<Isa> isas = test_util::runnable_isas();
    // The cap picks which copy of the kernels runs, so the whole list of members is repeated under
    // each one.
    for (Isa isa : isas) {
        SCOPED_TRACE("isa " + std::to_string(int(isa)));
        force_isa_cap(isa);
// The form names are pasted into both the label and the function, so i64 and f64 give "i64_f64"
// and arith_float_i64_f64. The lambda is needed because pair takes the member as an ordinary
// argument and calls it with different operand types.
#define PAIR(L, LT, R, RT) pair(#L "_" #R, [](auto... a) { return arith_float_##L##_##R(a...); }, LT{}, RT{});
// One row is a left form against each right form in the list, followed by that left form against a
// constant.
#define ROW(L, LT)                          \
    DV_CMP_NUM_FORMS_R(PAIR, L, LT)         \
    with_const(#L "_const", [](auto... a) { return arith_float_##L##_const(a...); }, LT{});
        DV_CMP_NUM_FORMS(ROW)
#undef PAIR
#undef ROW
    }
    // The cap stays in force after the loop, so it is set back before other tests run.
    force_isa_cap(Isa::Avx512);
    // The count catches a form that drops out of the macro lists, which would otherwise just
    // shrink the test silently. 30 fits five forms: 5 * 5 pairs and 5 members with a constant.
    EXPECT_EQ(members, 30 * int(isas.size()));
}

// Integer lanes become doubles rounded exactly as static_cast<double> rounds
// them: the limits, the edges of the exact range, ties to even at every
// exponent, and random values of every bit length, through the pair, the
// scalar and a frame-of-reference form, under each instruction-set copy.
TEST(GenKernels, FloatArithmeticConvertsEveryIntExactly) {
    std::vector<int64_t> v = {0, 1, -1, I64_MAX, I64_MIN, I64_MIN + 1, I64_MAX - 1,
                              int64_t(0xffffffff), int64_t(1) << 32, -(int64_t(1) << 32), -(int64_t(1) << 31),
                              (int64_t(1) << 31) - 1, int64_t(0xffffffff00000000ull), int64_t(0x80000000ffffffffull)};
    // Above 2^53 doubles are 2 apart, so odd integers are ties: 2^53 + 1 rounds down to 2^53,
    // while 2^53 + 3 rounds up to 2^53 + 4. Both go to the even neighbour.
    for (int64_t sign : {1, -1})
        for (int64_t d : {-1, 0, 1, 2, 3, 5})
            v.push_back(sign * ((int64_t(1) << 53) + d));
    Rng rng{0x51ed};
    for (int bits = 1; bits <= 63; ++bits)
        for (int k = 0; k < 24; ++k) {
            // The top bit is set and the bits below it are random, so x has exactly the wanted
            // length. For one bit the mask is 0 and x is 1.
            uint64_t x = (uint64_t(1) << (bits - 1)) | (rng.next() & ((uint64_t(1) << (bits - 1)) - 1));
            if (bits > 54 && k % 3 == 0) {
                // A tie: the bits below the kept 53 are exactly one half, with the
                // kept lowest bit even or odd.
                const int drop = bits - 53;
                // For 55 bits drop is 2: the two lowest bits are cleared and then set to binary
                // 10, which is half of the 4 between neighbouring doubles.
                x = (x & ~((uint64_t(1) << drop) - 1)) | (uint64_t(1) << (drop - 1));
            }
            // Signs alternate with k while ties come at every third k, so ties occur with both
            // signs.
            v.push_back(k % 2 ? -int64_t(x) : int64_t(x));
        }
    const uint64_t n = v.size();
    const std::vector<double> zf(n, 0.0);
    const std::vector<int64_t> zi(n, 0);
    // The same values as base + code of a 32-bit frame of reference.
    const int64_t base = I64_MAX - 0xffffffff;
    std::vector<uint32_t> codes(n);
    for (uint64_t i = 0; i < n; ++i) codes[i] = uint32_t(rng.next());
    for (Isa isa : test_util::runnable_isas()) {
        SCOPED_TRACE("isa " + std::to_string(int(isa)));
        force_isa_cap(isa);
        const I64Lanes a{v.data(), n};
        // Adding 0.0, subtracting 0 and multiplying by 1.0 leave a double unchanged, so a wrong
        // result can come only from the conversion of the integer lanes.
        const auto plus = arith_float_i64_f64(0, a, F64Lanes{zf.data(), n}, n);
        const auto minus = arith_float_i64_i64(1, a, I64Lanes{zi.data(), n}, n);
        const auto times = arith_float_i64_const(2, a, false, n, 1.0);
        const auto fo = arith_float_for32_const(2, For32Lanes{base, codes.data(), n}, true, n, 1.0);
        ASSERT_TRUE(plus && minus && times && fo);
        for (uint64_t i = 0; i < n; ++i) {
            const double want = static_cast<double>(v[i]);
            ASSERT_TRUE(same_f64((*plus)[i], want)) << v[i];
            ASSERT_TRUE(same_f64((*minus)[i], want)) << v[i];
            ASSERT_TRUE(same_f64((*times)[i], want)) << v[i];
            const int64_t f = int64_t(uint64_t(base) + codes[i]);
            ASSERT_TRUE(same_f64((*fo)[i], static_cast<double>(f))) << f;
        }
    }
    force_isa_cap(Isa::Avx512);
}

TEST(GenKernels, IntArithmeticMembersEqualTheScalarReference) {
    int members = 0;
    auto pair = [&](const std::string& name, auto member, auto tl, auto tr) {
        using LT = decltype(tl);
        using RT = decltype(tr);
        ++members;
        // Operation 3 is left out because the integer members stop on division, which is checked
        // after this loop.
        for (uint8_t op : {0, 1, 2, 4}) {
            auto call = [&](const auto& l, const auto& r, uint64_t n) { return member(op, l, r, n); };
            each_size<LT, RT>(name, call, [&](const LT& l, const RT& r, uint64_t n) {
                auto out = call(l, r, n);
                ASSERT_TRUE(out.has_value());
                ASSERT_EQ(out->size(), n);
                if (n == 0) EXPECT_TRUE(holds_nothing(*out));  // nothing allocated
                for (uint64_t i = 0; i < n; ++i) ASSERT_EQ((*out)[i], ref_int(op, ival(l, i), ival(r, i))) << i;
            });
        }
        // Div and unknown bytes are internal stops, also for n = 0.
        Store s;
        Rng rng{7};
        LT l = make<LT>(s, 4, rng);
        RT r = make<RT>(s, 4, rng);
        // The stop must come even with no lanes to work on, so the operation has to be looked at
        // before any early return for n = 0.
        EXPECT_EQ(test_util::stop_text([&] { member(3, l, r, 0); }),
                  "internal error: entered unreachable code: div lowers to f64");
    };
    auto with_const = [&](const std::string& name, auto member, auto tl) {
        using LT = decltype(tl);
        ++members;
        for (uint8_t op : {0, 1, 2, 4})
            for (bool left : {false, true})
                for (int64_t fixed : {int64_t(0), int64_t(-1), int64_t(3), I64_MIN}) {
                    // The constant members take the value before the flag left and the count,
                    // unlike the float ones, where the value comes last.
                    auto call = [&](const auto& l, const I64Scalar& c, uint64_t n) {
                        return member(op, l, c.value, left, n);
                    };
                    // The scalar drawn by each_size serves only the call with a short operand. The
                    // values checked use fixed, so 0 and -1 are certain to appear as divisors and
                    // I64_MIN as a dividend.
                    each_size<LT, I64Scalar>(name, call, [&](const LT& l, const I64Scalar&, uint64_t n) {
                        auto out = call(l, I64Scalar{fixed}, n);
                        ASSERT_TRUE(out.has_value());
                        ASSERT_EQ(out->size(), n);
                if (n == 0) EXPECT_TRUE(holds_nothing(*out));  // nothing allocated
                        for (uint64_t i = 0; i < n; ++i) {
                            int64_t want = left ? ref_int(op, fixed, ival(l, i)) : ref_int(op, ival(l, i), fixed);
                            ASSERT_EQ((*out)[i], want) << i;
                        }
                    });
                }
    };
    const std::vector<Isa> isas = test_util::runnable_isas();
    for (Isa isa : isas) {
        SCOPED_TRACE("isa " + std::to_string(int(isa)));
        force_isa_cap(isa);
#define PAIR(L, LT, R, RT) pair(#L "_" #R, [](auto... a) { return arith_int_##L##_##R(a...); }, LT{}, RT{});
#define ROW(L, LT)                  \
    DV_CMP_INT_FORMS_R(PAIR, L, LT) \
    with_const(#L "_const", [](auto... a) { return arith_int_##L##_const(a...); }, LT{});
        DV_CMP_INT_FORMS(ROW)
#undef PAIR
#undef ROW
    }
    force_isa_cap(Isa::Avx512);
    // 20 fits four integer forms: 4 * 4 pairs and 4 members with a constant.
    EXPECT_EQ(members, 20 * int(isas.size()));
}

// ---- comparisons ----

TEST(GenKernels, ComparisonMembersEqualTheScalarReference) {
    int members = 0;
    auto pair = [&](const std::string& name, auto member, auto tl, auto tr, auto floating) {
        using LT = decltype(tl);
        using RT = decltype(tr);
        ++members;
        for (uint8_t op : {0, 1, 2, 3, 4, 5, 6, 255}) {
            auto call = [&](const auto& l, const auto& r, uint64_t n) {
                // The constant members take a bare value, not a scalar form, so it is unwrapped
                // here. That lets the same pair helper serve both kinds of member.
                if constexpr (std::is_same_v<RT, F64Scalar> || std::is_same_v<RT, I64Scalar>)
                    return member(CmpOp(op), l, r.value, n);
                else return member(CmpOp(op), l, r, n);
            };
            each_size<LT, RT>(name, call, [&](const LT& l, const RT& r, uint64_t n) {
                auto out = call(l, r, n);
                ASSERT_TRUE(out.has_value());
                ASSERT_EQ(out->size(), n);
                if (n == 0) EXPECT_TRUE(holds_nothing(*out));  // nothing allocated
                for (uint64_t i = 0; i < n; ++i) {
                    uint8_t want;
                    // The flag decides how integer lanes are compared. The float members compare
                    // them as doubles, where 2^53 and 2^53 + 1 are equal; the integer members keep
                    // them apart.
                    if constexpr (decltype(floating)::value) want = ref_cmp(op, fval(l, i), fval(r, i));
                    else want = ref_cmp(op, ival(l, i), ival(r, i));
                    ASSERT_EQ((*out)[i], want) << i;
                }
                if constexpr (std::is_same_v<RT, F64Scalar> || std::is_same_v<RT, I64Scalar>) {
                    // The in-place form ANDs the same answers into rows already narrowed.
                    std::vector<uint8_t> rows(n);
                    // About a third of the rows start at 0, for op 0 the rows 0, 3, 6 and so on.
                    // These must stay 0 even where the comparison holds, and the shift by op moves
                    // them between operations.
                    for (uint64_t i = 0; i < n; ++i) rows[i] = uint8_t((i * 7 + op) % 3 != 0);
                    const std::vector<uint8_t> before = rows;
                    bool done;
                    // The in-place form is reached through one general entry that takes the
                    // operand wrapped in a lane form, and it returns whether it handled that form.
                    if constexpr (decltype(floating)::value)
                        done = cmp_float_forms_const_and(CmpOp(op), NumLaneForm{l}, r.value, n, rows.data());
                    else done = cmp_int_forms_const_and(CmpOp(op), IntLaneForm{l}, r.value, n, rows.data());
                    ASSERT_TRUE(done);
                    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(rows[i], before[i] & (*out)[i]) << i;
                }
            });
        }
    };
    // Every member runs its vector loops where the processor has them, and
    // its portable loops when forced: both against the reference.
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable loops" : "vector loops where the processor has them");
        force_baseline_isa(portable);
        // Confirms that forcing took effect, since otherwise both rounds could run the same loops.
        // Nothing is asked of the first round, as the processor may lack AVX2.
        EXPECT_TRUE(!portable || !cpu_has_avx2());
// The last argument tells pair at compile time to work out the expected answers as doubles; the
// integer rows below pass false_type.
#define PAIR(L, LT, R, RT) pair(#L "_" #R, [](auto... a) { return cmp_float_##L##_##R(a...); }, LT{}, RT{}, std::true_type{});
#define ROW(L, LT)                  \
    DV_CMP_NUM_FORMS_R(PAIR, L, LT) \
    pair(#L "_const", [](auto... a) { return cmp_float_##L##_const(a...); }, LT{}, F64Scalar{}, std::true_type{});
        DV_CMP_NUM_FORMS(ROW)
#undef PAIR
#undef ROW
#define PAIR(L, LT, R, RT) pair(#L "_" #R, [](auto... a) { return cmp_int_##L##_##R(a...); }, LT{}, RT{}, std::false_type{});
#define ROW(L, LT)                  \
    DV_CMP_INT_FORMS_R(PAIR, L, LT) \
    pair(#L "_const", [](auto... a) { return cmp_int_##L##_const(a...); }, LT{}, I64Scalar{}, std::false_type{});
        DV_CMP_INT_FORMS(ROW)
#undef PAIR
#undef ROW
    }
    force_baseline_isa(false);
    // Two rounds, each with 30 float members and 20 integer members.
    EXPECT_EQ(members, 100);
}

// ---- selects ----

TEST(GenKernels, SelectMembersEqualTheScalarReference) {
    int members = 0;
    auto pair = [&](const std::string& name, auto member, auto tl, auto tr, auto floating) {
        using LT = decltype(tl);
        using RT = decltype(tr);
        ++members;
        Rng mr{42};
        // The mask must cover the largest size plus one, 2049 bytes, because the check below
        // passes a mask length of n + 1.
        std::vector<uint8_t> mask(2050);
        for (auto& b : mask) b = uint8_t(mr.below(2));
        auto call = [&](const auto& l, const auto& r, uint64_t n) { return member(mask.data(), n, l, r, n); };
        each_size<LT, RT>(name, call, [&](const LT& l, const RT& r, uint64_t n) {
            // A mask longer than the lanes is accepted, and the result still has n lanes.
            auto out = member(mask.data(), n + 1, l, r, n);
            ASSERT_TRUE(out.has_value());
            ASSERT_EQ(out->size(), n);
                if (n == 0) EXPECT_TRUE(holds_nothing(*out));  // nothing allocated
            for (uint64_t i = 0; i < n; ++i) {
                if constexpr (decltype(floating)::value) {
                    // A select must pass on the chosen value bit for bit, -0.0 included, so the
                    // comparison is the strict one. Integer lanes in a float select arrive as
                    // doubles.
                    ASSERT_TRUE(same_f64((*out)[i], mask[i] ? fval(l, i) : fval(r, i))) << i;
                } else {
                    ASSERT_EQ(int64_t((*out)[i]), mask[i] ? ival(l, i) : ival(r, i)) << i;
                }
            }
            // A mask one byte short declines, the scalar pair included.
            if (n > 0) EXPECT_FALSE(member(mask.data(), n - 1, l, r, n).has_value());
        });
    };
// The select lists contain scalars as forms of their own, so there is no separate row for
// constants.
#define PAIR(L, LT, R, RT) pair(#L "_" #R, [](auto... a) { return select_float_##L##_##R(a...); }, LT{}, RT{}, std::true_type{});
#define ROW(L, LT) DV_SELECT_FLOAT_FORMS_R(PAIR, L, LT)
    DV_SELECT_FLOAT_FORMS(ROW)
#undef PAIR
#undef ROW
#define PAIR(L, LT, R, RT) pair(#L "_" #R, [](auto... a) { return select_int_##L##_##R(a...); }, LT{}, RT{}, std::false_type{});
#define ROW(L, LT) DV_SELECT_INT_FORMS_R(PAIR, L, LT)
    DV_SELECT_INT_FORMS(ROW)
#undef PAIR
#undef ROW
    EXPECT_EQ(members, 36 + 25);
}

// ---- named cases ----

// The greatest index of a selection, under every copy: every length past a
// whole step of running maxima, the top at every place, and indexes with the
// high bit set (a signed maximum would pass them over).
TEST(GenKernels, SelectionTopIsTheGreatestIndexUnderEveryCopy) {
    uint64_t checked = 0;
    for (Isa isa : test_util::runnable_isas()) {
        force_isa_cap(isa);
        // An empty selection has no greatest index and answers 0 without reading the null pointer.
        EXPECT_EQ(selection_top(nullptr, 0), 0u);
        for (uint32_t high : {0u, 0x80000000u})
            for (uint64_t n = 1; n <= 40; ++n)
                for (uint64_t at = 0; at < n; ++at) {
                    std::vector<uint32_t> sel(n);
                    // The fillers are at most 12, so the value placed at `at` is the only maximum.
                    // Missing any single position therefore gives a wrong answer.
                    for (uint64_t i = 0; i < n; ++i) sel[i] = uint32_t(i * 7 % 13);
                    sel[at] = high + 100;
                    ASSERT_EQ(selection_top(sel.data(), n), high + 100)
                        << "n=" << n << " at " << at << " isa " << int(isa);
                    ++checked;
                }
    }
    force_isa_cap(Isa::Avx512);
    // Fails if the list of instruction sets was empty and nothing was compared.
    EXPECT_GT(checked, 0u);
}

TEST(GenKernels, NamedArithmeticAndComparisonCases) {
    std::vector<int64_t> a = {7, -7, 1, -1, 0};
    std::vector<int64_t> b = {2, 2, 0, 0, 0};
    // Integer lanes are turned into doubles before dividing, so a zero divisor gives an infinity
    // with the dividend's sign, or NaN for 0 / 0, and no trap.
    auto q = arith_float_i64_i64(3, I64Lanes{a.data(), 5}, I64Lanes{b.data(), 5}, 5);
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)[0], 3.5);
    EXPECT_EQ((*q)[2], INFINITY);
    EXPECT_EQ((*q)[3], -INFINITY);
    EXPECT_TRUE(std::isnan((*q)[4]));
    std::vector<int64_t> three = {3};
    // The lane is -7, and the remainder takes the sign of the dividend: -7 % 3 is -1, not 2.
    EXPECT_EQ((*arith_int_i64_const(4, I64Lanes{a.data() + 1, 1}, 3, false, 1))[0], -1);
    std::vector<int64_t> divisors = {3, 0, -1, -4};
    // The constant is the left operand here: 10 % 3 = 1, 10 % 0 is defined as 0, 10 % -1 = 0 and
    // 10 % -4 = 2.
    EXPECT_EQ(*arith_int_i64_const(4, I64Lanes{divisors.data(), 4}, 10, true, 4), (std::vector<int64_t>{1, 0, 0, 2}));
    // For8 code 200 base -100 and For16 code 0 base 100 are both 100.
    std::vector<uint8_t> c8 = {200, 5};
    std::vector<uint16_t> c16 = {0, 5};
    EXPECT_EQ((*cmp_int_for8_for16(CmpOp::Eq, For8Lanes{-100, c8.data(), 1}, For16Lanes{100, c16.data(), 1}, 1))[0], 1);
    // For32 code 2^32 - 1 is not -1.
    std::vector<uint32_t> c32 = {0xffffffffu};
    EXPECT_EQ((*cmp_int_for32_const(CmpOp::Gt, For32Lanes{0, c32.data(), 1}, 0, 1))[0], 1);
    std::vector<uint16_t> wide = {600};
    std::vector<uint8_t> narrow = {3};
    // Each side is decoded with its own base before subtracting: (-5 + 600) - (7 + 3) = 585.
    EXPECT_EQ((*arith_int_for16_for8(1, For16Lanes{-5, wide.data(), 1}, For8Lanes{7, narrow.data(), 1}, 1))[0], 585);
}

vec::Lanes::For for_lanes(int64_t base, std::vector<uint8_t> codes) {
    return vec::Lanes::For{base, ForCodes{std::move(codes)}};
}

TEST(GenKernels, UnaryKernelsOnEncodedLanes) {
    auto f = for_lanes(100, {0, 5, 250});
    // The lanes are 100, 105 and 350. The first is raised to 103, the last lowered to 200, and the
    // base has to be counted in before clipping.
    EXPECT_EQ(clip_for(f, 103, 200), (std::vector<int64_t>{103, 105, 200}));
    EXPECT_EQ(sign_for(f), (std::vector<int64_t>{1, 1, 1}));
    EXPECT_EQ(math_for(f, MathFn::Sqrt), (std::vector<double>{10.0, std::sqrt(105.0), std::sqrt(350.0)}));
    auto g = for_lanes(-2, {0, 2, 4});
    EXPECT_EQ(sign_for(g), (std::vector<int64_t>{-1, 0, 1}));
    // The lanes are -2, 0 and 2, so the logarithm meets a negative number, zero and an ordinary
    // value in turn.
    auto logs = math_for(g, MathFn::Log);
    EXPECT_TRUE(std::isnan(logs[0]));
    EXPECT_EQ(logs[1], -INFINITY);
    EXPECT_EQ(logs[2], std::log(2.0));

    // The second list holds the end of each run, not its length: 7 fills lanes 0 and 1, and -3
    // fills lanes 2 to 4.
    RleRuns r{{7, -3}, {2, 5}, 5};
    EXPECT_EQ(clip_rle(r, 0, 5), (std::vector<int64_t>{5, 5, 0, 0, 0}));
    EXPECT_EQ(sign_rle(r), (std::vector<int64_t>{1, 1, -1, -1, -1}));
    // The middle run ends where it starts and must add no lane. Writing at least one lane per run
    // would give five lanes instead of four.
    RleRuns empty_run{{1, 2, 3}, {2, 2, 4}, 4};
    EXPECT_EQ(sign_rle(empty_run), (std::vector<int64_t>{1, 1, 1, 1}));

    // Each code plus -3 is a step from the lane before, starting at 10. Steps of -3, -2 and 3 give
    // 10, 7, 5, 8, so three codes make four lanes, and clipping must not feed back into the
    // running value.
    vec::Lanes::Delta d{ForCodes{std::vector<uint8_t>{0, 1, 6}}, {}, 10, -3};
    EXPECT_EQ(clip_delta(d, 6, 9), (std::vector<int64_t>{9, 7, 6, 8}));
    EXPECT_EQ(sign_delta(d), (std::vector<int64_t>{1, 1, 1, 1}));
    // With no codes only the first value is left, so the result still has one lane.
    vec::Lanes::Delta lone{ForCodes{std::vector<uint8_t>{}}, {}, 4, 0};
    EXPECT_EQ(math_delta(lone, MathFn::Sqrt), (std::vector<double>{2.0}));
    // Equal limits are allowed and turn each lane into that value; only a minimum above the
    // maximum stops.
    EXPECT_EQ(clip_for(f, 7, 7), (std::vector<int64_t>{7, 7, 7}));
    EXPECT_EQ(test_util::stop_text([&] { clip_delta(lone, 5, 4); }), "min > max. min = 5, max = 4");

    // Every lane form against the plain reference, random widths and values.
    Rng rng{5};
    for (int round = 0; round < 20; ++round) {
        const uint64_t n = 1 + rng.below(300);
        std::vector<uint16_t> codes(n);
        for (auto& c : codes) c = uint16_t(rng.next());
        // Halving the base leaves room for a 16-bit code, so the plain signed sum in the loop
        // below cannot overflow.
        vec::Lanes::For x{rand_base(rng) / 2, ForCodes{codes}};
        auto clipped = clip_for(x, -1000, 1000);
        auto signs = sign_for(x);
        auto logs2 = math_for(x, MathFn::Log1p);
        for (uint64_t i = 0; i < n; ++i) {
            int64_t v = x.base + codes[i];
            ASSERT_EQ(clipped[i], std::clamp<int64_t>(v, -1000, 1000));
            ASSERT_EQ(signs[i], (v > 0) - (v < 0));
            // Lanes below -1 have no real logarithm and give NaN on both sides, which same_f64
            // accepts as equal.
            ASSERT_TRUE(same_f64(logs2[i], std::log1p(double(v))));
        }
    }
}

}  // namespace
}  // namespace dravik
