// The kind families of the in-place changes: how a block or column is
// materialised into values and validity bytes and how patched values are
// encoded again. One descriptor per family, one dispatch over the kind.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"

namespace dravik::mutate_detail {

struct BoolFamily {
    using T = uint8_t;
    using Builder = BoolBuilder;
    static Lanes<T> read(const Cell* c) { return vector_into_bool(c); }
    static Builder make(Kind) { return bool_builder_new(); }
    static void extend(Builder& b, std::span<const T> v, std::span<const uint8_t> ok) { bool_builder_extend(b, v, ok); }
    static CellRef finish(Builder&& b) { return bool_builder_finish(std::move(b)); }
    static std::vector<CellRef> blocks(Builder&& b) { return bool_builder_finish_blocks(std::move(b)); }
};

struct IntFamily {
    using T = int64_t;
    using Builder = IntBuilder;
    static Lanes<T> read(const Cell* c) { return vector_into_int(c); }
    static Builder make(Kind k) { return int_builder_new(k); }
    static void extend(Builder& b, std::span<const T> v, std::span<const uint8_t> ok) { int_builder_extend(b, v, ok); }
    static CellRef finish(Builder&& b) { return int_builder_finish(std::move(b)); }
    static std::vector<CellRef> blocks(Builder&& b) { return int_builder_finish_blocks(std::move(b)); }
};

struct FloatFamily {
    using T = double;
    using Builder = FloatBuilder;
    static Lanes<T> read(const Cell* c) { return vector_into_float(c); }
    static Builder make(Kind) { return float_builder_new(); }
    static void extend(Builder& b, std::span<const T> v, std::span<const uint8_t> ok) {
        float_builder_extend(b, v, ok);
    }
    static CellRef finish(Builder&& b) { return float_builder_finish(std::move(b)); }
    static std::vector<CellRef> blocks(Builder&& b) { return float_builder_finish_blocks(std::move(b)); }
};

struct StrFamily {
    using T = std::string;
    using Builder = StrBuilder;
    static Lanes<T> read(const Cell* c) { return vector_into_str(c); }
    static Builder make(Kind) { return str_builder_new(); }
    static void extend(Builder& b, std::span<const T> v, std::span<const uint8_t> ok) {
        for (size_t i = 0; i < v.size(); ++i) {
            if (ok[i])
                str_builder_push(b, v[i]);
            else
                str_builder_push_null(b);
        }
    }
    static CellRef finish(Builder&& b) { return str_builder_finish(std::move(b)); }
    static std::vector<CellRef> blocks(Builder&& b) {
        str_builder_flush(b);
        return std::move(b.blocks);
    }
};

// Calls fn with the family descriptor of the kind; a Table column has none
// and gives `none()`.
template <class Fn, class None>
auto with_family(Kind kind, Fn&& fn, None&& none) {
    switch (kind) {
        case Kind::Bool: return fn(BoolFamily{});
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: return fn(IntFamily{});
        case Kind::Float: return fn(FloatFamily{});
        case Kind::Str: return fn(StrFamily{});
        case Kind::Table: break;
    }
    return none();
}

// A block whose masked lanes take the replacement row's value and validity:
// lane j (row first + j) with mask[first + j] set takes entry source(first + j)
// of `repl`; the patched lanes are encoded again into one cell.
template <class F, class Source>
CellRef patch_block(const Cell* block, Kind kind, uint64_t first, const uint8_t* mask,
                    const Lanes<typename F::T>& repl, Source source) {
    Lanes<typename F::T> old = F::read(block);
    for (uint64_t j = 0; j < block->lanes; ++j) {
        if (!mask[first + j]) continue;
        uint64_t s = source(first + j);
        old.values[j] = repl.values[s];
        old.validity[j] = repl.validity[s];
    }
    typename F::Builder b = F::make(kind);
    F::extend(b, old.values, old.validity);
    return F::finish(std::move(b));
}

}  // namespace dravik::mutate_detail
