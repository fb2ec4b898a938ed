// Lane readers: one small reader per `Vector` lane form, giving valid(r) and
// value(r) by absolute lane index, and `with_reader`, which calls a generic
// body with the reader of a vector's form. The group tables read aggregate
// inputs and keys through them, so every form is read one way.
#pragma once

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

namespace dravik::lane_read {

enum class LaneClass : uint8_t { Int, Float, Bool, Text };

inline const std::vector<uint8_t>* validity_of(const Vector& v) { return v.validity ? &*v.validity : nullptr; }

struct Validity {
    const uint8_t* bytes = nullptr;
    uint64_t len = 0;
    bool valid(uint64_t r) const { return !bytes || (r < len && (bytes[r] & 1)); }
    static Validity of(const std::vector<uint8_t>* v) { return v ? Validity{v->data(), v->size()} : Validity{}; }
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
            stop("index out of bounds: the len is " + std::to_string(dict_len) + " but the index is " + std::to_string(c));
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

struct DeltaReader {
    const vec::Lanes::Delta* d;
    uint64_t limit;
    mutable uint64_t at = ~uint64_t(0);
    mutable int64_t cur = 0;
    bool valid(uint64_t) const { return true; }
    int64_t value(uint64_t r) const {
        if (at != ~uint64_t(0) && r == at + 1 && r >= 1) {
            cur = int64_t(uint64_t(cur) + uint64_t(d->min_delta) + d->codes.at(r - 1));
        } else if (r != at) {
            cur = delta_lane_at(*d, r);
        }
        at = r;
        return cur;
    }
};

struct RleReader {
    const RleRuns* runs;
    uint64_t limit;
    Validity ok;
    mutable uint64_t run = 0;
    mutable uint64_t last = 0;
    bool valid(uint64_t r) const { return ok.valid(r); }
    int64_t value(uint64_t r) const {
        if (r < last) run = 0;
        last = r;
        while (run < runs->ends.size() && runs->ends[run] <= r) ++run;
        if (run >= runs->ends.size()) [[unlikely]]
            stop("index out of bounds: the len is " + std::to_string(runs->total) + " but the index is " +
                 std::to_string(r));
        return runs->values[run];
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
    const StrViews* sv;
    uint64_t limit;
    bool valid(uint64_t r) const { return r < sv->validity.size() && sv->validity[r]; }
    View value(uint64_t r) const { return sv->views[r]; }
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

struct DictTextReader {
    const uint32_t* codes;
    const StrViews* dict;
    uint64_t limit;
    Validity ok;
    bool valid(uint64_t r) const {
        if (!ok.valid(r)) return false;
        uint32_t c = codes[r];
        if (c >= dict->views.size() || c >= dict->validity.size()) [[unlikely]]
            stop("index out of bounds: the len is " + std::to_string(dict->views.size()) + " but the index is " +
                 std::to_string(c));
        return dict->validity[c] != 0;
    }
    View value(uint64_t r) const { return dict->views[codes[r]]; }
};

struct NullReader {
    uint64_t limit;
};

// Calls f(reader, class) with the reader of the vector's lane form (lanes
// are read by absolute index); a null constant calls f(NullReader, class of the kind).
template <class F>
void with_reader(const Vector& v, F&& f) {
    const uint64_t n = v.size();
    const Validity ok = Validity::of(validity_of(v));
    using L = vec::Lanes;
    switch (v.lanes.tag()) {
        case L::Tag::I64: {
            auto& a = std::get<L::I64>(v.lanes.v);
            f(ArrayReader<int64_t>{a.values.data(), a.values.size(), ok}, LaneClass::Int);
            return;
        }
        case L::Tag::F64: {
            auto& a = std::get<L::F64>(v.lanes.v);
            f(ArrayReader<double>{a.values.data(), a.values.size(), ok}, LaneClass::Float);
            return;
        }
        case L::Tag::Bool: {
            auto& a = std::get<L::Bool>(v.lanes.v);
            f(ArrayReader<uint8_t>{a.values.data(), a.values.size(), ok}, LaneClass::Bool);
            return;
        }
        case L::Tag::BoolBits: {
            auto& a = std::get<L::BoolBits>(v.lanes.v);
            const Cell* c = a.cell.get();
            DV_ASSERT_MSG(c->payload_len >= (c->lanes + 7) / 8, "bool bits lie inside the payload");
            f(BitsReader{c->payload, c->lanes, ok}, LaneClass::Bool);
            return;
        }
        case L::Tag::IntDict: {
            auto& a = std::get<L::IntDict>(v.lanes.v);
            const Cell* c = a.cell.get();
            DV_ASSERT_MSG(c->payload_len >= c->lanes, "dictionary codes lie inside the payload");
            f(IntDictReader{c->payload, a.values.data(), a.values.size(), c->lanes, ok}, LaneClass::Int);
            return;
        }
        case L::Tag::Str: {
            auto& a = std::get<L::Str>(v.lanes.v);
            f(ViewsReader{&a.views, a.views.views.size()}, LaneClass::Text);
            return;
        }
        case L::Tag::Sym8: {
            auto& a = std::get<L::Sym8>(v.lanes.v);
            Sym8Reader r;
            r.ok = ok;
            if (a.cell) {
                const Cell* c = a.cell.get();
                r.cell = c;
                r.limit = c->lanes;
                if (c->enc() == Encoding::Sym8For) {
                    DV_ASSERT_MSG(c->payload_len >= FOR_HEADER, "Sym8For payload holds its 16-byte header");
                    ForView h = for_view(c);
                    r.sym8for = true;
                    r.base = h.base;
                    r.width = h.width;
                    if (h.width > 64) stop_unreachable("widths are 1..=64");
                } else {
                    DV_ASSERT_MSG(c->payload_len >= 8 * c->lanes, "Sym8 symbols lie inside the payload");
                }
            } else {
                r.symbols = a.symbols.data();
                r.limit = a.symbols.size();
            }
            f(r, LaneClass::Text);
            return;
        }
        case L::Tag::DictText: {
            auto& a = std::get<L::DictText>(v.lanes.v);
            const L::Str* s = a.values ? a.values->lanes.as<L::Str>() : nullptr;
            if (!s) stop("internal error: entered unreachable code: dictionaries hold text values in v9 scope");
            f(DictTextReader{a.codes.data(), &s->views, a.codes.size(), ok}, LaneClass::Text);
            return;
        }
        case L::Tag::Const: {
            auto& a = std::get<L::Const>(v.lanes.v);
            switch (a.value.tag) {
                case ConstValue::Tag::Int: f(ConstReader<int64_t>{a.value.i, a.lanes}, LaneClass::Int); return;
                case ConstValue::Tag::Float: f(ConstReader<double>{a.value.f, a.lanes}, LaneClass::Float); return;
                case ConstValue::Tag::Bool:
                    f(ConstReader<uint8_t>{uint8_t(a.value.b ? 1 : 0), a.lanes}, LaneClass::Bool);
                    return;
                case ConstValue::Tag::Str: {
                    const std::string& s = *a.value.s;
                    f(ConstReader<View>{View::of(s), a.lanes}, LaneClass::Text);
                    return;
                }
                case ConstValue::Tag::Null: {
                    LaneClass c = v.kind == Kind::Str     ? LaneClass::Text
                                  : v.kind == Kind::Float ? LaneClass::Float
                                  : v.kind == Kind::Bool  ? LaneClass::Bool
                                                          : LaneClass::Int;
                    f(NullReader{a.lanes}, c);
                    return;
                }
            }
            return;
        }
        case L::Tag::Seq: {
            auto& a = std::get<L::Seq>(v.lanes.v);
            f(SeqReader{a.start, a.step, a.lanes}, LaneClass::Int);
            return;
        }
        case L::Tag::For: {
            auto& a = std::get<L::For>(v.lanes.v);
            std::visit(
                [&](const auto& codes) {
                    using C = typename std::decay_t<decltype(codes)>::value_type;
                    f(ForReader<C>{a.base, codes.data(), codes.size(), ok}, LaneClass::Int);
                },
                a.codes.codes);
            return;
        }
        case L::Tag::Delta: {
            auto& a = std::get<L::Delta>(v.lanes.v);
            f(DeltaReader{&a, a.codes.size() + 1}, LaneClass::Int);
            return;
        }
        case L::Tag::Rle: {
            auto& a = std::get<L::Rle>(v.lanes.v);
            f(RleReader{&a.runs, a.runs.total, ok}, LaneClass::Int);
            return;
        }
    }
    (void)n;
}

// Whether a reader has no null lane at all (no validity to test).
template <class R>
bool reader_all_valid(const R& rd) {
    // A dictionary can hold a null entry, so its rows are always tested.
    if constexpr (std::is_same_v<R, DictTextReader>) return false;
    else if constexpr (requires { rd.ok; }) return rd.ok.bytes == nullptr;
    else if constexpr (std::is_same_v<R, SeqReader> || std::is_same_v<R, DeltaReader>) return true;
    else if constexpr (requires { rd.v; }) return true;  // constants
    else return false;
}

}  // namespace dravik::lane_read
