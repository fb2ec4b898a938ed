// Small helpers shared by the engine tests: columns built from lists of
// optional values through the builders, columns decoded back to such lists
// (Bool lanes also as 1 / 0 / -1 integers),
// the text of an internal stop, a fresh-thread runner, a worker-count guard and the expression
// shorthands of the plan tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "bitpack/bitpack.h"
#include "blocks/error.h"
#include "blocks/leaf.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "plan/expr.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik::test_util {

// The instruction-set copies this processor can run, narrowest first; lifts
// any cap a test left so each can then be forced in turn.
inline std::vector<Isa> runnable_isas() {
    std::vector<Isa> out{Isa::Base};
    force_isa_cap(Isa::Avx512);
    if (cpu_has_avx2()) out.push_back(Isa::Avx2);
    if (cpu_has_avx512()) out.push_back(Isa::Avx512);
    return out;
}

// Whether this binary runs under AddressSanitizer, whose stack frames are
// several times the size of optimised ones: tests of deep recursion on a
// fixed-size thread stack only hold for the release build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ADDRESS_SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool ADDRESS_SANITIZED = true;
#else
inline constexpr bool ADDRESS_SANITIZED = false;
#endif
#else
inline constexpr bool ADDRESS_SANITIZED = false;
#endif

using OI = std::optional<int64_t>;
using OF = std::optional<double>;
using OB = std::optional<bool>;
using OS = std::optional<std::string>;

// ---- columns from values (nullopt is a null lane) ----

inline CellRef ints(const std::vector<OI>& v, Kind k = Kind::Int) {
    IntBuilder b = int_builder_new(k);
    for (const auto& x : v) x ? int_builder_push(b, *x) : int_builder_push_null(b);
    return int_builder_finish(std::move(b));
}
inline CellRef floats(const std::vector<OF>& v) {
    FloatBuilder b = float_builder_new();
    for (const auto& x : v) x ? float_builder_push(b, *x) : float_builder_push_null(b);
    return float_builder_finish(std::move(b));
}
inline CellRef bools(const std::vector<OB>& v) {
    BoolBuilder b = bool_builder_new();
    for (const auto& x : v) x ? bool_builder_push(b, *x ? 1 : 0) : bool_builder_push_null(b);
    return bool_builder_finish(std::move(b));
}
inline CellRef strs(const std::vector<OS>& v) {
    StrBuilder b = str_builder_new();
    for (const auto& x : v) x ? str_builder_push(b, *x) : str_builder_push_null(b);
    return str_builder_finish(std::move(b));
}

// A Directory over the given blocks: lanes summed, nulls if any block has them.
inline CellRef dir(Kind kind, std::vector<CellRef> blocks) {
    uint64_t lanes = 0;
    bool nulls = false;
    for (auto& b : blocks) lanes += b->lanes, nulls |= b->has(attrs::HAS_NULLS);
    return directory_cell(kind, std::move(blocks), lanes, nulls);
}

// ---- columns back to values ----

inline std::vector<OI> int_lanes(const CellRef& c) {
    auto [v, ok] = vector_into_int(c.get());
    std::vector<OI> out;
    for (size_t i = 0; i < v.size(); ++i) out.push_back(ok[i] ? OI(v[i]) : std::nullopt);
    return out;
}
inline std::vector<OF> float_lanes(const CellRef& c) {
    auto [v, ok] = vector_into_float(c.get());
    std::vector<OF> out;
    for (size_t i = 0; i < v.size(); ++i) out.push_back(ok[i] ? OF(v[i]) : std::nullopt);
    return out;
}
inline std::vector<OB> bool_lanes(const CellRef& c) {
    auto [v, ok] = vector_into_bool(c.get());
    std::vector<OB> out;
    for (size_t i = 0; i < v.size(); ++i) out.push_back(ok[i] ? OB(v[i] != 0) : std::nullopt);
    return out;
}
// Bool lanes as 1 / 0, NULL_BOOL for a null lane (the column must be Bool).
inline constexpr int NULL_BOOL = -1;
inline std::vector<int> bool_ints(const CellRef& c) {
    EXPECT_EQ(c->kind, uint8_t(Kind::Bool));
    auto [v, ok] = vector_into_bool(c.get());
    std::vector<int> out;
    for (size_t i = 0; i < v.size(); ++i) out.push_back(ok[i] ? int(v[i] != 0) : NULL_BOOL);
    return out;
}
inline std::vector<OS> strings_of(const Cell* c) {
    auto d = vector_into_str(c);
    std::vector<OS> out;
    for (size_t i = 0; i < d.values.size(); ++i) out.push_back(d.validity[i] ? OS(d.values[i]) : std::nullopt);
    return out;
}

// A leaf over the whole of one block cell (borrowed: c must outlive it).
inline Leaf cell_leaf(const CellRef& c) {
    Leaf l;
    l.tag = LeafTag::Cell;
    l.value = uint64_t(c.get());
    l.lanes = c->lanes;
    return l;
}

// n random codes of w bits each.
inline std::vector<uint64_t> random_codes(uint64_t n, uint32_t w, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> v(n);
    for (auto& x : v) x = rng() & width_mask(w);
    return v;
}

// ---- stops and threads ----

// The message of the internal stop f raises, or "" when it returns normally.
template <class F>
std::string stop_text(F&& f) {
    try {
        f();
    } catch (const InternalStop& s) {
        return s.message();
    }
    return "";
}

// Runs f on a fresh thread, whose caches start empty, and waits for it.
template <class F>
void on_fresh_thread(F f) {
    std::thread t(f);
    t.join();
}

// Sets the worker count for a scope and puts the previous setting back.
struct WorkersGuard {
    uint64_t saved = host_resources().workers.load();
    explicit WorkersGuard(uint64_t n) { set_workers(n); }
    ~WorkersGuard() { set_workers(saved); }
};

// The body under the baseline copies of the kernel families, then under the
// widest ones the processor has; the baseline is unforced after.
template <class F>
void under_each_isa(F&& body) {
    struct Unforce {
        ~Unforce() { force_baseline_isa(false); }
    } unforce;
    for (bool base : {true, false}) {
        force_baseline_isa(base);
        SCOPED_TRACE(base ? "baseline copy" : "widest copy");
        body();
    }
}

// ---- plan shorthands ----

// The value of a check that must succeed (a failure ends the test with its text).
template <class T>
T ok(KernelResult<T> r) {
    if (!r) throw std::runtime_error("unexpected failure: " + debug_text(r.error()));
    return std::move(*r);
}
template <class T>
T ok(Result<T> r) {
    if (!r) throw std::runtime_error("unexpected failure: " + r.error().display());
    return std::move(*r);
}

inline Expr col(const char* n) { return Expr::col(n); }
inline Expr li(int64_t v) { return Expr::lit(Literal::int_(v)); }
inline Expr lf(double v) { return Expr::lit(Literal::float_(v)); }
inline Expr ls(std::string_view v) { return Expr::lit(Literal::str(v)); }

}  // namespace dravik::test_util
