// Constant leaf classification from leaf tags and cell headers.
#include "kernels/constleaf.h"

#include <algorithm>
#include <bit>

#include "alloc/cell.h"
#include "mask.h"

namespace dravik {

namespace {

// The mask is tested before the constant word because a masked cell is never reported as Constant:
// it is AllNull when no lane is valid, else General, even if every lane turns out valid.
LeafConstState constant_cell_state(const Cell* c) {
    if ((c->attrs & attrs::HAS_NULLS) && c->payload && c->payload_len >= MASK_BYTES) {
        // The mask is the last MASK_BYTES of the payload, so the length test above keeps this
        // pointer from landing before the payload's start.
        const uint8_t* mask = c->payload + c->payload_len - MASK_BYTES;
        if (mask_count_valid(mask, std::min<uint64_t>(c->lanes, BLOCK_LANES)) == 0) return {ConstClass::AllNull, 0};
        return {ConstClass::General, 0};
    }
    return {ConstClass::Constant, c->child};
}

}  // namespace

// A FloatConst leaf falls to General here, while a Float Constant cell returns its raw bits as the
// word.
LeafConstState leaf_const_state(const Leaf& leaf) {
    switch (leaf.tag) {
        case LeafTag::Null:
            return {ConstClass::AllNull, 0};
        case LeafTag::IntConst:
            return {ConstClass::Constant, leaf.value};
        case LeafTag::Cell: {
            const Cell* c = leaf.cell();
            if (encoding_from_byte(c->encoding) != Encoding::Constant) return {ConstClass::General, 0};
            return constant_cell_state(c);
        }
        default:
            return {ConstClass::General, 0};
    }
}

LeafConstStateF64 leaf_const_state_f64(const Leaf& leaf) {
    switch (leaf.tag) {
        case LeafTag::Null:
            return {ConstClass::AllNull, 0.0};
        case LeafTag::FloatConst:
            return {ConstClass::Constant, std::bit_cast<double>(leaf.value)};
        case LeafTag::Cell: {
            const Cell* c = leaf.cell();
            // Float cells must be caught before the integer fallback, which would convert their
            // bits as a number: 1.0 would come out as 4607182418800017408.
            if (kind_from_byte(c->kind) == Kind::Float) {
                if (encoding_from_byte(c->encoding) != Encoding::Constant) return {ConstClass::General, 0.0};
                LeafConstState s = constant_cell_state(c);
                return {s.cls, s.is_constant() ? std::bit_cast<double>(s.word) : 0.0};
            }
            break;
        }
        default:
            break;
    }
    LeafConstState s = leaf_const_state(leaf);
    // The word is read as signed, so all 64 bits set gives -1.0; magnitudes above 2^53 may round.
    return {s.cls, s.is_constant() ? double(int64_t(s.word)) : 0.0};
}

}  // namespace dravik
