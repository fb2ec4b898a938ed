// Boolean logic kernels: classification shortcuts first (whole column, then
// leaf pair), then bitmap combination of BoolBits pairs, then byte-wise
// combination of decoded leaves.
#include "kernels/logic.h"

#include <vector>

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "encode/encode.h"
#include "kernels/arith.h"
#include "kernels/chunks.h"
#include "kernels/slice.h"
#include "mask.h"
#include "scratch/scratch.h"

namespace dravik {

// Applies And, Or and Not to Bool columns by trying the cheapest evidence first. A leaf is sorted
// into a class, and the classes of two operands may settle a result without decoding, first for
// the whole column and then for each pair of leaves. What remains is combined on bitmaps or on
// decoded bytes, and the pieces are gathered in a ChunkList that chunks_finish turns into the
// result. The And and Or entry points let align_chunks replace both operands before the shared
// core runs.
uint8_t bool_leaf_class(const Leaf& leaf) {
    switch (leaf.tag) {
        case LeafTag::Null: return 2;
        case LeafTag::BoolConst: return leaf.bool_value ? 1 : 0;
        case LeafTag::Cell: break;
        default: return 3;
    }
    const Cell* c = leaf.cell();
    if (encoding_from_byte(c->encoding) != Encoding::Constant) return 3;
    const uint8_t* m = block_mask(c);
    if (!m) return (c->child & 0xff) ? 1 : 0;
    // The count stops at BLOCK_LANES, so for a longer column class 2 speaks only for the first
    // block, and callers that pass a whole column must guard against that.
    return mask_count_valid(m, std::min<uint64_t>(c->lanes, BLOCK_LANES)) == 0 ? 2 : 3;
}

CellRef bool_pair_shortcut(bool or_flag, const Leaf& a, const Leaf& b, uint64_t lanes) {
    uint8_t ca = bool_leaf_class(a), cb = bool_leaf_class(b);
    // Null goes first because nulls are strict: false And null is null, not false.
    if (ca == 2 || cb == 2) return null_block(Kind::Bool, lanes);
    if (ca <= 1 && cb <= 1) return bool_constant_vector(or_flag ? (ca | cb) : (ca & cb), lanes);
    const uint8_t dom = or_flag ? 1 : 0;
    auto other_has_nulls = [](const Leaf& l) { return l.tag == LeafTag::Cell && (l.cell()->attrs & attrs::HAS_NULLS); };
    // A dominant operand (1 for Or, 0 for And) fixes the value but not the validity, so this holds
    // only when the other side has no nulls. With nulls there, the pair stays undecided and its
    // lanes are combined later.
    if (ca == dom && cb == 3 && !other_has_nulls(b)) return bool_constant_vector(dom, lanes);
    if (cb == dom && ca == 3 && !other_has_nulls(a)) return bool_constant_vector(dom, lanes);
    return {};
}

namespace {

bool is_boolbits_cell(const Leaf& l) {
    return l.tag == LeafTag::Cell && l.cell()->encoding == uint8_t(Encoding::BoolBits);
}

}  // namespace

KernelResult<CellRef> bool_logic_core(bool or_flag, const CellRef& a, const CellRef& b) {
    // A one-lane operand is broadcast: 1 and 5000 lanes give 5000, 1 and 0 give 0, while 2 and 3
    // are a shape error.
    uint64_t na = a->lanes, nb = b->lanes, n;
    if (na == nb) n = na;
    else if (na == 1) n = nb;
    else if (nb == 1) n = na;
    else return fail(KernelError::shape());
    Kind ka = kind_from_byte(a->kind), kb = kind_from_byte(b->kind);
    if (ka != Kind::Bool || kb != Kind::Bool) return fail(KernelError::type());
    if (n == 0) return cell_new_ref(Kind::Bool, Encoding::Plain, 0);
    // A constant with nulls that spans several blocks skips the whole-column shortcut, because its
    // class would come from the first block's mask alone.
    if (!(n > BLOCK_LANES && (is_constant_with_nulls(a.get()) || is_constant_with_nulls(b.get())))) {
        if (CellRef c = bool_pair_shortcut(or_flag, whole_column_leaf(a.get(), n), whole_column_leaf(b.get(), n), n))
            return c;
    }
    std::vector<Leaf> la, lb;
    paired_leaves(a.get(), b.get(), n, la, lb);
    ChunkList list(Kind::Bool);
    std::vector<uint8_t> va, vb, ma, mb, out, mask(MASK_BYTES), bits(MASK_BYTES);
    for (size_t i = 0; i < la.size(); ++i) {
        const Leaf& x = la[i];
        const Leaf& y = lb[i];
        uint64_t l = x.lanes;
        DV_ASSERT_EQ(l, y.lanes);
        if (CellRef c = bool_pair_shortcut(or_flag, x, y, l)) {
            chunks_push_cell(list, std::move(c));
            continue;
        }
        if (is_boolbits_cell(x) && is_boolbits_cell(y)) {
            const Cell* cx = x.cell();
            const Cell* cy = y.cell();
            uint64_t nbytes = (l + 7) / 8;
            DV_ASSERT(payload_body_len(cx) >= nbytes && payload_body_len(cy) >= nbytes);
            for (uint64_t j = 0; j < nbytes; ++j)
                bits[j] = or_flag ? (cx->payload[j] | cy->payload[j]) : (cx->payload[j] & cy->payload[j]);
            out.clear();
            // For 10 lanes, 2 bitmap bytes are combined; expanding to l lanes leaves the 6 spare
            // bits out.
            mask_to_bytes(bits.data(), nbytes, l, out);
            const uint8_t* mx = block_mask(cx);
            const uint8_t* my = block_mask(cy);
            const uint8_t* mp = nullptr;
            if (mx || my) {
                // A side without a mask counts as fully valid (0xff), so a lane survives only if
                // both sides hold it valid.
                for (uint64_t j = 0; j < MASK_BYTES; ++j) mask[j] = (mx ? mx[j] : 0xff) & (my ? my[j] : 0xff);
                mp = mask.data();
            }
            chunks_push_bool(list, out, mp);
            continue;
        }
        bool nx = leaf_into_bool(x, l, va, ma);
        bool ny = leaf_into_bool(y, l, vb, mb);
        out.resize(l);
        if (or_flag)
            for (uint64_t j = 0; j < l; ++j) out[j] = va[j] | vb[j];
        else
            for (uint64_t j = 0; j < l; ++j) out[j] = va[j] & vb[j];
        const uint8_t* mp = nullptr;
        if (nx || ny) {
            // Both masks are read even if only one side has nulls, so this relies on
            // leaf_into_bool filling the mask in either case.
            for (uint64_t j = 0; j < MASK_BYTES; ++j) mask[j] = ma[j] & mb[j];
            mp = mask.data();
        }
        chunks_push_bool(list, out, mp);
    }
    return chunks_finish(std::move(list));
}

KernelResult<CellRef> and_kernel(const CellRef& a, const CellRef& b) {
    if (auto pair = align_chunks(a, b)) return and_kernel(pair->first, pair->second);
    return bool_logic_core(false, a, b);
}

KernelResult<CellRef> or_kernel(const CellRef& a, const CellRef& b) {
    if (auto pair = align_chunks(a, b)) return or_kernel(pair->first, pair->second);
    return bool_logic_core(true, a, b);
}

KernelResult<CellRef> not_kernel(const CellRef& a) {
    if (kind_from_byte(a->kind) != Kind::Bool) return fail(KernelError::type());
    uint64_t n = a->lanes;
    if (n == 0) return cell_new_ref(Kind::Bool, Encoding::Plain, 0);
    uint8_t whole = bool_leaf_class(whole_column_leaf(a.get(), n));
    if (whole <= 1) return bool_constant_vector(!whole, n);
    // Longer all-null candidates fall through to the leaf loop, which classifies each block by
    // itself.
    if (whole == 2 && n <= BLOCK_LANES) return null_block(Kind::Bool, n);
    std::vector<Leaf> leaves;
    vector_leaves(a.get(), leaves);
    ChunkList list(Kind::Bool);
    std::vector<uint8_t> v, m;
    for (const Leaf& leaf : leaves) {
        uint8_t cls = bool_leaf_class(leaf);
        if (cls == 2) {
            chunks_push_cell(list, null_block(Kind::Bool, leaf.lanes));
        } else if (cls <= 1) {
            chunks_push_cell(list, bool_constant_vector(!cls, leaf.lanes));
        } else {
            bool nulls = leaf_into_bool(leaf, leaf.lanes, v, m);
            // Null lanes are flipped too, which is harmless since the mask still hides them.
            for (auto& x : v) x = uint8_t(!x) & 1;
            chunks_push_bool(list, v, nulls ? m.data() : nullptr);
        }
    }
    return chunks_finish(std::move(list));
}

}  // namespace dravik
