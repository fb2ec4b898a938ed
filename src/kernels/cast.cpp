// Casts: a strict matrix of kind pairs. Float to Int and Int to Float walk the
// leaves and never decode null or constant leaves; relabelling decodes each
// leaf once and re-encodes it with the cheap Int chain.
#include "kernels/cast.h"

#include <cmath>
#include <vector>

#include "bitpack/bitpack.h"
#include "blocks/leaf.h"
#include "builder/builder.h"
#include "encode/encode.h"
#include "kernels/chunks.h"
#include "kernels/constleaf.h"
#include "scratch/scratch.h"

namespace dravik {

// Converts a column from one kind to another. cast_kernel picks a converter from the source and
// target kinds; the converter splits the column into leaves, turns them into new lanes in order
// and joins the results through a ChunkList, or through an IntBuilder for Bool input. Scratch
// vectors are reused from leaf to leaf, so a mask is read only when the decode call for that leaf
// returned true. Null lanes stay null in every conversion.
int64_t saturating_f64_to_i64(double v) {
    // NaN has to be caught first: it compares false with both bounds below and would reach the
    // integer conversion, which is undefined for it.
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; every double at or above it saturates.
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(v);  // truncates toward zero, in range
}

CellRef int_column_to_float(const CellRef& col) {
    if (col->lanes == 0) return cell_new_ref(Kind::Float, Encoding::Plain, 0);
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    ChunkList list(Kind::Float);
    std::vector<int64_t> iv;
    std::vector<double> fv;
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        LeafConstState s = leaf_const_state(leaf);
        if (s.is_all_null()) {
            chunks_push_cell(list, null_block(Kind::Float, leaf.lanes));
        } else if (s.is_constant()) {
            // The word is read as signed before it becomes a double, so a word with all bits set
            // gives -1.0 and not about 1.8e19.
            chunks_push_cell(list, float_constant_vector(leaf.lanes, double(int64_t(s.word))));
        } else {
            bool nulls = leaf_into_int(leaf, leaf.lanes, iv, mask);
            fv.resize(iv.size());
            // Above 2^53 neighbouring integers can share a double: 9007199254740993 becomes
            // 9007199254740992.0. Null lanes are converted too, and the mask marks them.
            for (size_t i = 0; i < iv.size(); ++i) fv[i] = double(iv[i]);
            chunks_push_f64(list, fv, nulls ? mask.data() : nullptr);
        }
    }
    return chunks_finish(std::move(list));
}

namespace {

// Accepts 0 to 4 and 16 to 18 only, so that cast_kernel refuses other bytes before it turns one
// into a Kind.
bool kind_byte_valid(uint8_t b) { return b <= 4 || (b >= 16 && b <= 18); }

CellRef float_to_int(const CellRef& col) {
    if (col->lanes == 0) return cell_new_ref(Kind::Int, Encoding::Plain, 0);
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    ChunkList list(Kind::Int);
    std::vector<double> fv;
    std::vector<int64_t> iv;
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        LeafConstStateF64 s = leaf_const_state_f64(leaf);
        if (s.is_all_null()) {
            chunks_push_cell(list, null_block(Kind::Int, leaf.lanes));
        } else if (s.is_constant()) {
            chunks_push_cell(list, int_constant_vector(saturating_f64_to_i64(s.value), leaf.lanes));
        } else {
            bool nulls = leaf_into_float(leaf, leaf.lanes, fv, mask);
            iv.resize(fv.size());
            // Lanes under a null also pass through here, so the conversion must be defined for
            // whatever double they hold; a bare int64_t cast would not be.
            for (size_t i = 0; i < fv.size(); ++i) iv[i] = saturating_f64_to_i64(fv[i]);
            chunks_push_i64(list, iv, nulls ? mask.data() : nullptr);
        }
    }
    return chunks_finish(std::move(list));
}

// Through an IntBuilder, so an all-true or all-false column becomes one
// whole-column Constant.
CellRef bool_to_int(const CellRef& col) {
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    std::vector<uint8_t> bv, mask, valid;
    std::vector<int64_t> iv;
    IntBuilder b = int_builder_new(Kind::Int);
    for (const Leaf& leaf : leaves) {
        bool nulls = leaf_into_bool(leaf, leaf.lanes, bv, mask);
        iv.resize(bv.size());
        for (size_t i = 0; i < bv.size(); ++i) iv[i] = bv[i] ? 1 : 0;
        if (nulls) {
            // The builder takes validity as one byte per lane, so the bitmap is expanded first,
            // into a vector emptied of the previous leaf's bytes.
            valid.clear();
            mask_to_bytes(mask.data(), mask.size(), leaf.lanes, valid);
            int_builder_extend(b, iv, valid);
        } else {
            int_builder_extend(b, iv);
        }
    }
    return int_builder_finish(std::move(b));
}

// Int lanes under another Int-laned kind: each leaf decoded once and encoded
// with the constant / sequence / plain chain, then retagged.
CellRef relabel(const CellRef& col, Kind target) {
    if (col->lanes == 0) return cell_new_ref(target, Encoding::Plain, 0);
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    ChunkList list(target);
    std::vector<int64_t> iv;
    std::vector<uint8_t> mask;
    for (const Leaf& leaf : leaves) {
        bool nulls = leaf_into_int(leaf, leaf.lanes, iv, mask);
        MaskIn m = nulls ? MaskIn(mask) : NO_MASK;
        CellRef c = try_constant_int_block(iv, m);
        if (!c) c = try_sequence_int_block(iv, m);
        if (!c) c = plain_int_block(iv, m);
        // The retag must happen on each block: chunks_finish returns a lone block as it is,
        // without applying the list's kind, so a one-leaf column would otherwise keep the kind
        // Int.
        if (target != Kind::Int) c = set_cell_kind(std::move(c), target);
        chunks_push_cell(list, std::move(c));
    }
    return chunks_finish(std::move(list));
}

}  // namespace

KernelResult<CellRef> cast_kernel(const CellRef& col, uint8_t target) {
    Kind from = kind_from_byte(col->kind);
    // Tested before the target byte is validated; the result shares the operand's cell, with no
    // new column built.
    if (col->kind == target) return col;
    if (!kind_byte_valid(target)) return fail(KernelError::type());
    Kind to = Kind(target);
    // Pairs without a return here fall through to the type error. Date to Timestamp is one of
    // them, so a caller has to go through Int in two casts.
    switch (from) {
        case Kind::Bool:
            if (to == Kind::Int) return bool_to_int(col);
            break;
        case Kind::Int:
            if (to == Kind::Float) return int_column_to_float(col);
            if (is_temporal(to)) return relabel(col, to);
            break;
        case Kind::Float:
            if (to == Kind::Int) return float_to_int(col);
            break;
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time:
            if (to == Kind::Int) return relabel(col, to);
            break;
        default: break;
    }
    return fail(KernelError::type());
}

}  // namespace dravik
