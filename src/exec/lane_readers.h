// Aggregate kernel inputs and lane readers. `agg_input` views one evaluated
// input `Vector` in the form its kernel class reads (`AggInput`, borrowing
// the vector's lanes, nothing expanded); `with_reader` calls a generic body
// with the small reader of an input's form, giving valid(r) and value(r) by
// absolute lane index. Both group tables read their aggregate inputs, and the
// row table its keys, through these readers, so every form is read one way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "alloc/cell.h"
#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "pipeline/vector.h"
#include "runtime/stop.h"
#include "strviews/strviews.h"

namespace dravik {

// The kernel of an aggregate (a flag byte beside it: 1 Min / First, 0 Max /
// Last). Its class fixes the input form: Count reads validity only,
// MinMaxText and FirstLastText text, FirstLastBool booleans, every other
// kernel numbers. Median, Quantile and NUnique hold one value per input row.
enum class AggKernel : uint8_t {
    Count = 0, SumInt, SumFloat, Mean, Std, Var, MinMaxInt, MinMaxFloat, Corr, MinMaxText,
    FirstLastInt, FirstLastFloat, FirstLastBool, FirstLastText, Median, Quantile, NUnique
};

// One aggregate input of one chunk, borrowed from its `Vector` (valid while
// the chunk is processed). Validity, where a form has it: one byte per row,
// bit 0 set for a valid row; null means every row is valid.
struct AggInput {
    enum class Form : uint8_t {
        ValidCount = 0, ConstCount, Ints, ConstInt, Sequence, ForCodes, IntDict, Delta, Runs,
        Floats, ConstFloat, Bools, ConstBool, BoolBits, Views, Sym8Values, DictCodes, ConstStr
    };
    Form form = Form::ValidCount;
    uint64_t rows = 0;  // the lanes the form covers
    const uint8_t* validity = nullptr;
    uint64_t validity_len = 0;
    // ConstCount, ConstInt, ConstFloat: 1 present, 0 null; ConstBool: 0 false, 1 true, 2 null.
    uint8_t present = 0;
    int64_t value = 0;   // ConstInt; Sequence start; ForCodes base
    double fvalue = 0;   // ConstFloat
    int64_t step = 0;    // Sequence
    uint8_t width = 0;   // ForCodes: 0 8-bit, 1 16-bit, 2 32-bit codes
    const void* codes = nullptr;     // ForCodes codes; IntDict 8-bit codes; BoolBits bits; DictCodes 32-bit codes
    const int64_t* ints = nullptr;   // Ints; IntDict dictionary values; Runs run values
    const double* floats = nullptr;  // Floats
    const uint8_t* bytes = nullptr;  // Bools
    uint64_t count = 0;              // IntDict dictionary values; Runs runs taken
    const uint32_t* ends = nullptr;  // Runs: exclusive end row of each run, ascending
    const vec::Lanes::Delta* delta = nullptr;
    const View* views = nullptr;            // Views
    const uint64_t* symbols = nullptr;      // Sym8Values: decoded symbols, or
    const Cell* sym_cell = nullptr;         //   a Sym8 / Sym8For block
    const StrViews* dict = nullptr;         // DictCodes: the dictionary's entries
    const std::string* text = nullptr;      // ConstStr; null for a null constant
};

// The input of `kernel` over v. A pairing the planner excludes stops.
void agg_input(AggInput& out, const Vector& v, AggKernel kernel);
// The input form of v's lanes whatever the kernel (a Count reads its values too).
void agg_input_lanes(AggInput& out, const Vector& v);

namespace lane_read {

enum class LaneClass : uint8_t { Int, Float, Bool, Text };

struct Validity {
    const uint8_t* bytes = nullptr;
    uint64_t len = 0;
    bool valid(uint64_t r) const { return !bytes || (r < len && (bytes[r] & 1)); }
};

template <class T>
struct ArrayReader {
    const T* values;
    uint64_t limit;
    Validity ok;
    bool valid(uint64_t r) const { return ok.valid(r); }
    T value(uint64_t r) const { return values[r]; }
};

struct IntDictReader {
    const uint8_t* codes;
    const int64_t* dict;
    uint64_t dict_len;
    uint64_t limit;
    Validity ok;
    bool valid(uint64_t r) const { return ok.valid(r); }
    int64_t value(uint64_t r) const {
        uint8_t c = codes[r];
        if (c >= dict_len) [[unlikely]]
            stop_index(dict_len, c);
        return dict[c];
    }
};

struct SeqReader {
    int64_t start, step;
    uint64_t limit;
    bool valid(uint64_t) const { return true; }
    int64_t value(uint64_t r) const { return int64_t(uint64_t(start) + r * uint64_t(step)); }
};

template <class C>
struct ForReader {
    int64_t base;
    const C* codes;
    uint64_t limit;
    Validity ok;
    bool valid(uint64_t r) const { return ok.valid(r); }
    int64_t value(uint64_t r) const { return int64_t(uint64_t(base) + uint64_t(codes[r])); }
};

// Row r of Delta lanes (row 0 the first value, each further row adding the
// minimum delta and its code) from a cursor that keeps the last row read
// and the one before it: rows read in order cost one addition each, a jump
// reads from the checkpoint before the row. code(i) is code i.
template <class Code>
int64_t delta_read(const vec::Lanes::Delta& d, Code code, uint64_t r, uint64_t& at, int64_t& cur, int64_t& prev) {
    constexpr uint64_t NONE = ~uint64_t(0);
    if (r == at) return cur;
    if (at != NONE && r + 1 == at) return prev;
    if (at != NONE && r == at + 1) {
        prev = cur;
        cur = int64_t(uint64_t(cur) + uint64_t(d.min_delta) + uint64_t(code(r - 1)));
    } else {
        cur = r == 0 ? d.first : delta_lane_at(d, r);
        prev = r == 0 ? 0 : delta_lane_at(d, r - 1);
    }
    at = r;
    return cur;
}

// The run of `runs` (exclusive ascending ends) that holds row r: the hint,
// a neighbour of it, else a binary search; `runs` when none does.
inline uint64_t run_holding(const uint32_t* ends, uint64_t runs, uint64_t hint, uint64_t r) {
    auto holds = [&](uint64_t k) { return k < runs && r < ends[k] && (k == 0 || ends[k - 1] <= r); };
    if (holds(hint)) [[likely]]
        return hint;
    if (holds(hint + 1)) return hint + 1;
    if (hint > 0 && holds(hint - 1)) return hint - 1;
    if (r >= UINT32_MAX) return runs;
    return uint64_t(std::upper_bound(ends, ends + runs, uint32_t(r)) - ends);
}

template <class C>
struct DeltaReader {
    const vec::Lanes::Delta* d;
    const C* codes;  // limit - 1 of them
    uint64_t limit;
    mutable uint64_t at = ~uint64_t(0);
    mutable int64_t cur = 0, prev = 0;
    bool valid(uint64_t) const { return true; }
    int64_t value(uint64_t r) const {
        return delta_read(*d, [this](uint64_t i) { return codes[i]; }, r, at, cur, prev);
    }
    // The running walk over rows 0 .. n - 1.
    template <class Op>
    void each(uint64_t n, Op op) const {
        if (n == 0) return;
        uint64_t v = uint64_t(d->first);
        op(uint64_t(0), int64_t(v));
        const uint64_t md = uint64_t(d->min_delta);
        for (uint64_t i = 1; i < n; ++i) {
            v += md + uint64_t(codes[i - 1]);
            op(i, int64_t(v));
        }
    }
};

// Runs: the run holding a row found from the last one read (a step either
// way, else a binary search over the run ends).
struct RleReader {
    const int64_t* values;
    const uint32_t* ends;
    uint64_t runs;  // runs taken: min(values, ends)
    uint64_t limit;
    Validity ok;
    mutable uint64_t run = 0;
    bool valid(uint64_t r) const { return ok.valid(r); }
    int64_t value(uint64_t r) const {
        run = run_holding(ends, runs, run, r);
        if (run >= runs) [[unlikely]]
            stop_index(limit, r);
        return values[run];
    }
    // Each run's value read once, then the rows of the run (masked rows skipped).
    template <class Op>
    void each(uint64_t n, Op op) const {
        uint64_t lo = 0;
        for (uint64_t k = 0; k < runs && lo < n; ++k) {
            const uint64_t hi = std::min<uint64_t>(ends[k], n);
            const int64_t v = values[k];
            if (!ok.bytes)
                for (uint64_t i = lo; i < hi; ++i) op(i, v);
            else
                for (uint64_t i = lo; i < hi; ++i)
                    if (ok.bytes[i] & 1) op(i, v);
            lo = std::max(lo, hi);
        }
        if (lo < n) [[unlikely]]
            stop_index(lo, n - 1);
    }
};

template <class T>
struct ConstReader {
    T v;
    uint64_t limit;
    bool valid(uint64_t) const { return true; }
    T value(uint64_t) const { return v; }
};

struct BitsReader {
    const uint8_t* bits;
    uint64_t limit;
    Validity ok;
    bool valid(uint64_t r) const { return ok.valid(r); }
    uint8_t value(uint64_t r) const { return (bits[r >> 3] >> (r & 7)) & 1; }
};

struct ViewsReader {
    const View* views;
    uint64_t limit;
    Validity ok;
    bool valid(uint64_t r) const { return ok.valid(r); }
    View value(uint64_t r) const { return views[r]; }
};

inline View sym_view(uint64_t sym) {
    uint8_t b[8];
    uint32_t len = sym8_bytes(sym, b);
    return View::of(b, len);
}

struct Sym8Reader {
    const uint64_t* symbols = nullptr;  // decoded symbols, or
    const Cell* cell = nullptr;         // a Sym8 / Sym8For cell
    uint64_t base = 0;
    uint32_t width = 0;
    bool sym8for = false;
    uint64_t limit;
    Validity ok;
    bool valid(uint64_t r) const { return ok.valid(r); }
    View value(uint64_t r) const {
        uint64_t s;
        if (symbols) s = symbols[r];
        else if (!sym8for) s = load_le<uint64_t>(cell->payload + 8 * r);
        else s = base + (width ? read_bits(cell->payload + FOR_HEADER, cell->payload_len - FOR_HEADER, width, width_mask(width), r * width) : 0);
        return sym_view(s);
    }
};

// Dictionary codes; a row whose entry is null is a null row.
struct DictTextReader {
    const uint32_t* codes;
    const StrViews* dict;
    uint64_t limit;
    Validity ok;
    bool valid(uint64_t r) const {
        if (!ok.valid(r)) return false;
        uint32_t c = codes[r];
        if (c >= dict->views.size() || c >= dict->validity.size()) [[unlikely]]
            stop_index(dict->views.size(), c);
        return dict->validity[c] != 0;
    }
    View value(uint64_t r) const { return dict->views[codes[r]]; }
};

// Validity only (a Count input).
struct CountReader {
    uint64_t limit;
    Validity ok;
    bool valid(uint64_t r) const { return ok.valid(r); }
    uint8_t value(uint64_t) const { return 1; }
};

struct NullReader {
    uint64_t limit;
};

// Calls f(reader, class) with the reader of an input's form; a null
// constant calls f(NullReader, class of its kernel class).
template <class F>
void with_reader(const AggInput& in, F&& f) {
    using Fm = AggInput::Form;
    const Validity ok{in.validity, in.validity_len};
    const uint64_t n = in.rows;
    switch (in.form) {
        case Fm::ValidCount: f(CountReader{n, ok}, LaneClass::Int); return;
        case Fm::ConstCount:
            if (in.present) f(CountReader{n, {}}, LaneClass::Int);
            else f(NullReader{n}, LaneClass::Int);
            return;
        case Fm::Ints: f(ArrayReader<int64_t>{in.ints, n, ok}, LaneClass::Int); return;
        case Fm::ConstInt:
            if (in.present) f(ConstReader<int64_t>{in.value, n}, LaneClass::Int);
            else f(NullReader{n}, LaneClass::Int);
            return;
        case Fm::Sequence: f(SeqReader{in.value, in.step, n}, LaneClass::Int); return;
        case Fm::ForCodes:
            switch (in.width) {
                case 0: f(ForReader<uint8_t>{in.value, static_cast<const uint8_t*>(in.codes), n, ok}, LaneClass::Int); return;
                case 1: f(ForReader<uint16_t>{in.value, static_cast<const uint16_t*>(in.codes), n, ok}, LaneClass::Int); return;
                default: f(ForReader<uint32_t>{in.value, static_cast<const uint32_t*>(in.codes), n, ok}, LaneClass::Int); return;
            }
        case Fm::IntDict:
            f(IntDictReader{static_cast<const uint8_t*>(in.codes), in.ints, in.count, n, ok}, LaneClass::Int);
            return;
        case Fm::Delta:
            std::visit(
                [&](const auto& codes) {
                    using C = typename std::decay_t<decltype(codes)>::value_type;
                    f(DeltaReader<C>{in.delta, codes.data(), n}, LaneClass::Int);
                },
                in.delta->codes.codes);
            return;
        case Fm::Runs: f(RleReader{in.ints, in.ends, in.count, n, ok}, LaneClass::Int); return;
        case Fm::Floats: f(ArrayReader<double>{in.floats, n, ok}, LaneClass::Float); return;
        case Fm::ConstFloat:
            if (in.present) f(ConstReader<double>{in.fvalue, n}, LaneClass::Float);
            else f(NullReader{n}, LaneClass::Float);
            return;
        case Fm::Bools: f(ArrayReader<uint8_t>{in.bytes, n, ok}, LaneClass::Bool); return;
        case Fm::ConstBool:
            if (in.present < 2) f(ConstReader<uint8_t>{in.present, n}, LaneClass::Bool);
            else f(NullReader{n}, LaneClass::Bool);
            return;
        case Fm::BoolBits: f(BitsReader{static_cast<const uint8_t*>(in.codes), n, ok}, LaneClass::Bool); return;
        case Fm::Views: f(ViewsReader{in.views, n, ok}, LaneClass::Text); return;
        case Fm::Sym8Values: {
            Sym8Reader r;
            r.ok = ok;
            r.limit = n;
            if (const Cell* c = in.sym_cell) {
                r.cell = c;
                if (c->enc() == Encoding::Sym8For) {
                    ForView h = for_view(c);
                    r.sym8for = true;
                    r.base = h.base;
                    r.width = h.width;
                }
            } else {
                r.symbols = in.symbols;
            }
            f(r, LaneClass::Text);
            return;
        }
        case Fm::DictCodes: f(DictTextReader{static_cast<const uint32_t*>(in.codes), in.dict, n, ok}, LaneClass::Text); return;
        case Fm::ConstStr:
            if (in.text) f(ConstReader<View>{View::of(*in.text), n}, LaneClass::Text);
            else f(NullReader{n}, LaneClass::Text);
            return;
    }
}

// The same over a vector's lanes.
template <class F>
void with_reader(const Vector& v, F&& f) {
    AggInput in;
    agg_input_lanes(in, v);
    with_reader(in, std::forward<F>(f));
}

// Whether a reader has no null lane at all (no validity to test).
template <class R>
bool reader_all_valid(const R& rd) {
    // A dictionary can hold a null entry, so its rows are always tested.
    if constexpr (std::is_same_v<R, DictTextReader>) return false;
    else if constexpr (requires { rd.ok; }) return rd.ok.bytes == nullptr;
    else if constexpr (std::is_same_v<R, SeqReader> || requires { rd.d; }) return true;
    else if constexpr (requires { rd.v; }) return true;  // constants
    else return false;
}

}  // namespace lane_read

}  // namespace dravik
