// Null filling. Bool, Int-laned and Float columns are decoded whole and
// rebuilt with every lane valid; string lanes are copied straight from their
// blocks into one StrBuilder, Sym8For blocks through the fill walk.
#include "kernels/fill_null.h"

#include <cmath>
#include <vector>

#include "builder/builder.h"
#include "decode/decode.h"
#include "kernels/fill_walk.h"
#include "scratch/leaf_str_visit.h"

namespace dravik {

// Called per lane by the Sym8For walk. Each call pushes exactly one string, the fill or the
// unpacked symbol, so the builder stays in step with the lanes. The fill goes through the builder
// as a string and so may be longer than the 8 bytes a symbol can hold.
void fill_null_sym8_value(FillNullSym8State& s, uint64_t lane, uint64_t symbol) {
    if (!s.validity.valid(lane)) {
        str_builder_push(*s.builder, s.fill);
        return;
    }
    uint8_t b[8];
    uint32_t len = sym8_bytes(symbol, b);
    str_builder_push(*s.builder, std::string_view(reinterpret_cast<const char*>(b), len));
}

DV_FILL_SYM8_WALKS(DV_DEFINE_SYM8_WALK)

namespace {

// Tags must match exactly, with no widening: an Int literal is refused for a Float or Date column.
// Kinds not listed, such as Table, fit no literal.
bool literal_fits(Kind k, const Literal& fill) {
    using T = Literal::Tag;
    switch (k) {
        case Kind::Bool: return fill.tag() == T::Bool;
        case Kind::Int: return fill.tag() == T::Int;
        case Kind::Float: return fill.tag() == T::Float;
        case Kind::Str: return fill.tag() == T::Str;
        case Kind::Date: return fill.tag() == T::Date;
        case Kind::Timestamp: return fill.tag() == T::Timestamp;
        case Kind::Time: return fill.tag() == T::Time;
        default: return false;
    }
}

// The lane numbers are ignored because strings are appended in the order they are visited.
struct FillVisitor {
    StrBuilder* b;
    std::string_view fill;
    void on_str(uint64_t, const uint8_t* p, uint32_t len) {
        str_builder_push(*b, std::string_view(reinterpret_cast<const char*>(p), len));
    }
    void on_null(uint64_t) { str_builder_push(*b, fill); }
};

// One builder takes all leaves in turn, so the order of the leaves is the order of the output
// lanes. The mask buffer is shared across the leaf visits.
CellRef fill_str(const CellRef& col, std::string_view fill) {
    StrBuilder b = str_builder_new();
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    std::vector<uint8_t> mask;
    FillVisitor v{&b, fill};
    for (const Leaf& leaf : leaves) {
        if (leaf.tag == LeafTag::Cell && leaf.cell()->encoding == uint8_t(Encoding::Sym8For)) {
            FillNullSym8State st{{}, &b, fill};
            run_sym8for_walk<FillNullSym8State>(leaf.cell(), st, &unpack_each_fill_null_sym8, &fill_null_sym8_value);
            continue;
        }
        leaf_str_visit(leaf, leaf.lanes, mask, v);
    }
    return str_builder_finish(std::move(b));
}

}  // namespace

// The literal is checked against the column's kind before anything is decoded, so each case below
// can read it with the matching accessor.
KernelResult<CellRef> fill_null_kernel(const CellRef& col, const Literal& fill) {
    Kind k = kind_from_byte(col->kind);
    if (!literal_fits(k, fill)) return fail(KernelError::type());
    switch (k) {
        case Kind::Bool: {
            auto [v, valid] = vector_into_bool(col.get());
            uint8_t f = fill.as_bool() ? 1 : 0;
            size_t n = std::min(v.size(), valid.size());
            // Validity alone decides, not the value under a null: values 1, 0, 1 with validity 1,
            // 0, 0 and a true fill give 1, 0, 1.
            for (size_t i = 0; i < n; ++i) v[i] = valid[i] ? v[i] : f;
            BoolBuilder b = bool_builder_new();
            bool_builder_extend(b, std::span<const uint8_t>(v.data(), n));
            return bool_builder_finish(std::move(b));
        }
        case Kind::Float: {
            auto [v, valid] = vector_into_float(col.get());
            double f = fill.as_float();
            size_t n = std::min(v.size(), valid.size());
            // A NaN in a valid lane is kept; nan_to_null_kernel is what turns those into nulls.
            for (size_t i = 0; i < n; ++i) v[i] = valid[i] ? v[i] : f;
            FloatBuilder b = float_builder_new();
            float_builder_extend(b, std::span<const double>(v.data(), n));
            return float_builder_finish(std::move(b));
        }
        case Kind::Str: return fill_str(col, fill.as_str());
        // Only Int, Date, Timestamp and Time get here, since literal_fits has refused Table.
        // Passing k to the builder keeps the column's own kind.
        default: {
            auto [v, valid] = vector_into_int(col.get());
            int64_t f = fill.as_int();
            size_t n = std::min(v.size(), valid.size());
            for (size_t i = 0; i < n; ++i) v[i] = valid[i] ? v[i] : f;
            IntBuilder b = int_builder_new(k);
            int_builder_extend(b, std::span<const int64_t>(v.data(), n));
            return int_builder_finish(std::move(b));
        }
    }
}

// Existing nulls stay null and valid NaN lanes join them; any kind but Float is a type error.
KernelResult<CellRef> nan_to_null_kernel(const CellRef& col) {
    if (kind_from_byte(col->kind) != Kind::Float) return fail(KernelError::type());
    auto [v, valid] = vector_into_float(col.get());
    size_t n = std::min(v.size(), valid.size());
    // NaN is the one value unequal to itself, so infinities stay valid. Values 1.5, NaN, 3.0 with
    // validity 1, 1, 0 end with validity 1, 0, 0. This test needs IEEE comparison, which compiler
    // modes that assume no NaN would remove.
    for (size_t i = 0; i < n; ++i) valid[i] = (valid[i] && v[i] == v[i]) ? 1 : 0;
    FloatBuilder b = float_builder_new();
    float_builder_extend(b, std::span<const double>(v.data(), n), std::span<const uint8_t>(valid.data(), n));
    return float_builder_finish(std::move(b));
}

}  // namespace dravik
