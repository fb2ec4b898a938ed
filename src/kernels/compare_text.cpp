// Text comparison fast paths: symbol comparisons on Sym8 / Sym8For blocks
// (zone map first), per-entry comparisons of Dict blocks, and the operand
// classification every text path starts with.
// The word loops here are written to vectorise; the vectoriser's cheapest
// cost model (the default at -O2) leaves loops of run-time length scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include "kernels/compare_text.h"

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "kernels/chunks.h"
#include "kernels/cmp_walk.h"
#include "kernels/compare_gdict.h"
#include "mask.h"
#include "pipeline/compute_kernels.h"
#include "strviews/kernels.h"

namespace dravik {

// Compares text blocks with a constant string while decoding as little text as possible.
// cmp_operand_constant decides whether an operand is one constant string, and sym8_literal turns
// that string into a 64-bit key with a matching operator, or into one answer for every lane.
// cmp_sym8_block tries that answer, then the zone map, then the words or packed codes.
// cmp_dict_scalar compares dictionary entries instead and maps the block's codes through the
// results. Both return an empty ref when the operands do not fit.
#define DV_DEFINE_CMP_SYM8(name)                                                            \
    void name(const uint8_t* codes, uint64_t len, uint32_t w, uint64_t n, CmpSym8Env& env) { \
        cmp_sym8_walk(codes, len, w, n, env);                                                 \
    }
DV_CMP_SYM8_MEMBERS(DV_DEFINE_CMP_SYM8)
#undef DV_DEFINE_CMP_SYM8

bool bytes_cmp_op(CmpOp op, std::string_view a, std::string_view b) { return str_cmp_op(uint8_t(op), a, b) != 0; }

// A word holds at most 8 bytes and no zero byte inside its text, so a longer literal, or one with
// a zero byte, equals no word. The key is then the packed prefix, and the word equal to that
// prefix sorts below the literal.
Sym8Literal sym8_literal(CmpOp op, std::string_view text) {
    size_t cut = 0;
    while (cut < text.size() && cut < 8 && text[cut] != 0) ++cut;
    Sym8Literal r{op, *pack_sym8(text.substr(0, cut)), -1};
    if (cut == text.size()) return r;
    // Every word up to key lies below the literal, every word above it lies above.
    switch (op) {
        case CmpOp::Eq: r.decided = 0; break;
        case CmpOp::Ne: r.decided = 1; break;
        case CmpOp::Lt:
        // With "abcdefghij" the key packs "abcdefgh". That word is less than the literal although
        // it equals the key, so both Lt and Le must become Le on the key; by the same argument Gt
        // and Ge become Gt.
        case CmpOp::Le: r.op = CmpOp::Le; break;
        default: r.op = CmpOp::Gt; break;
    }
    return r;
}

namespace {

template <CmpOp OP>
void words_cmp(const uint8_t* __restrict p, uint64_t n, uint64_t key, uint8_t* __restrict o) {
    if constexpr (OP == CmpOp::Eq || OP == CmpOp::Ne) {
        // Equality as two 32-bit halves: the baseline vector instructions
        // compare 32-bit lanes but not 64-bit ones.
        const uint32_t lo = uint32_t(key), hi = uint32_t(key >> 32);
        for (uint64_t i = 0; i < n; ++i) {
            // Each XOR is zero only when its halves agree, so d is zero only when all 64 bits
            // match.
            const uint32_t d = (load_le<uint32_t>(p + 8 * i) ^ lo) | (load_le<uint32_t>(p + 8 * i + 4) ^ hi);
            o[i] = OP == CmpOp::Eq ? d == 0 : d != 0;
        }
    } else {
        // Ordering cannot be split into independent halves, as the low half matters only when the
        // high halves tie, so whole unsigned words are compared.
        for (uint64_t i = 0; i < n; ++i) o[i] = cmp_values<OP>(load_le<uint64_t>(p + 8 * i), key);
    }
}

}  // namespace

// The operator is resolved once, outside the loop. The caller provides 8 * n readable bytes and n
// writable ones, and the two ranges must not overlap.
void sym8_words_cmp(const uint8_t* words, uint64_t n, CmpOp op, uint64_t key, uint8_t* out) {
    with_cmp_op(op, [&](auto opc) { words_cmp<decltype(opc)::value>(words, n, key, out); });
}

namespace {

CmpOperand constant_cell_operand(const Cell* c) {
    CmpOperand r;
    // With nulls present the cell is never reported as Constant, even if its mask marks every lane
    // valid: no valid lane gives AllNull, one or more give Varying. The mask is the last
    // MASK_BYTES of the payload.
    if ((c->attrs & attrs::HAS_NULLS) && c->payload && c->payload_len >= MASK_BYTES) {
        const uint8_t* m = c->payload + c->payload_len - MASK_BYTES;
        r.cls = mask_count_valid(m, std::min<uint64_t>(c->lanes, BLOCK_LANES)) == 0 ? CmpOperand::Class::AllNull
                                                                                   : CmpOperand::Class::Varying;
        return r;
    }
    // In a Constant cell, child is the byte length of the text at the start of the payload, so it
    // is checked against the payload before the copy.
    if (c->child > c->payload_len) stop_index(c->payload_len, c->child);
    r.cls = CmpOperand::Class::Constant;
    r.bytes.assign(reinterpret_cast<const char*>(c->payload), size_t(c->child));
    return r;
}

// Symbols of a Sym8 / Sym8For cell compared with the key (key present).
void sym8_cell_bytes(const Cell* c, uint8_t op, uint64_t key, std::vector<uint8_t>& out, bool block_member) {
    const uint64_t n = c->lanes;
    out.clear();
    out.reserve(n);
    const uint8_t bits = cmp_outcome_bits(op);
    if (c->encoding == uint8_t(Encoding::Sym8)) {
        if (c->payload_len < 8 * n) stop_index(c->payload_len, 8 * n);
        out.resize(n);
        sym8_words_cmp(c->payload, n, CmpOp(op), key, out.data());
        return;
    }
    if (c->payload_len < FOR_HEADER) stop_index(c->payload_len, FOR_HEADER);
    ForView h = for_view(c);
    // Zero-width codes carry no bits, so every lane equals the base and one comparison fills the
    // block.
    if (h.width == 0) {
        out.assign(n, cmp_u64_op(bits, h.base, key));
        return;
    }
    uint64_t len = packed_len(n, h.width);
    if (h.width <= 64 && len > h.codes_len) stop_index(h.codes_len, len);
    CmpSym8Env env{&out, op, key, h.base};
    if (block_member) unpack_each_cmp_sym8_block(h.codes, len, h.width, n, env);
    else unpack_each_cmp_sym8_bytes(h.codes, len, h.width, n, env);
}

bool is_sym8_cell(const Cell* c) {
    Encoding e = encoding_from_byte(c->encoding);
    return e == Encoding::Sym8 || e == Encoding::Sym8For;
}

// The zone-map answer for a block without nulls: 1 all true, 0 all false, -1 undecided.
int zone_decides(CmpOp op, uint64_t lo, uint64_t hi, uint64_t key) {
    // The bounds are inclusive and compared unsigned. For lo = 10, hi = 20 and key = 20, Le is all
    // true because hi <= key, while Lt stays undecided: 20 itself fails but 10 passes.
    switch (op) {
        case CmpOp::Eq:
            if (key < lo || key > hi) return 0;
            if (lo == hi) return 1;
            return -1;
        case CmpOp::Ne:
            if (key < lo || key > hi) return 1;
            if (lo == hi) return 0;
            return -1;
        case CmpOp::Lt:
            if (hi < key) return 1;
            if (lo >= key) return 0;
            return -1;
        case CmpOp::Le:
            if (hi <= key) return 1;
            if (lo > key) return 0;
            return -1;
        case CmpOp::Gt:
            if (lo > key) return 1;
            if (hi <= key) return 0;
            return -1;
        default:
            if (lo >= key) return 1;
            if (hi < key) return 0;
            return -1;
    }
}

// A null mask pointer means no nulls. The constant form is tried first, and the bit-packed block
// is built only when that gives an empty ref.
CellRef bool_block_with_mask(std::span<const uint8_t> values, const uint8_t* mask) {
    MaskIn m = mask ? MaskIn(mask, MASK_BYTES) : NO_MASK;
    CellRef c = try_constant_bool_block(values, m);
    return c ? c : boolbits_block(values, m);
}

}  // namespace

CmpOperand cmp_operand_constant(const Leaf& leaf) {
    CmpOperand r;
    switch (leaf.tag) {
        case LeafTag::Null:
            r.cls = CmpOperand::Class::AllNull;
            return r;
        case LeafTag::StrConst: {
            const Cell* c = leaf.cell();
            if (encoding_from_byte(c->encoding) == Encoding::Constant) return constant_cell_operand(c);
            // A one-lane operand of another encoding: its single lane decides.
            Lanes<std::string> one = vector_into_str(c);
            if (one.values.empty() || !(one.validity[0] & 1)) {
                r.cls = CmpOperand::Class::AllNull;
                return r;
            }
            r.cls = CmpOperand::Class::Constant;
            r.bytes = std::move(one.values[0]);
            return r;
        }
        case LeafTag::Cell: {
            const Cell* c = leaf.cell();
            // A full block of another encoding is not decoded to see whether its lanes happen to
            // agree; it simply does not count as constant.
            if (encoding_from_byte(c->encoding) != Encoding::Constant) return r;
            return constant_cell_operand(c);
        }
        default:
            return r;
    }
}

// Gives one byte per lane of the cell and ignores its null mask, so the caller must deal with null
// lanes itself. An empty optional means the cell is not in a symbol encoding, not that nothing
// matched.
std::optional<std::vector<uint8_t>> cmp_sym8_scalar(const Cell* cell, CmpOp op, std::string_view scalar) {
    if (!is_sym8_cell(cell)) return std::nullopt;
    const Sym8Literal lit = sym8_literal(op, scalar);
    if (lit.decided >= 0) return std::vector<uint8_t>(cell->lanes, uint8_t(lit.decided));
    std::vector<uint8_t> out;
    sym8_cell_bytes(cell, uint8_t(lit.op), lit.key, out, false);
    return out;
}

CellRef cmp_sym8_block(CmpOp op, const Leaf& left, const Leaf& right, uint64_t lanes) {
    if (left.tag != LeafTag::Cell || !is_sym8_cell(left.cell())) return {};
    CmpOperand rhs = cmp_operand_constant(right);
    if (!rhs.is_constant()) return {};
    const Cell* c = left.cell();
    const uint8_t* mask = block_mask(c);
    const Sym8Literal lit = sym8_literal(op, rhs.bytes);
    if (lit.decided >= 0) {
        // A constant result carries no mask, so a block with nulls needs a byte per lane to which
        // its mask can be attached.
        if (c->attrs & attrs::HAS_NULLS) {
            std::vector<uint8_t> values(c->lanes, uint8_t(lit.decided));
            return bool_block_with_mask(values, mask);
        }
        return bool_constant_vector(lit.decided == 1, lanes);
    }
    if ((c->attrs & attrs::HAS_ZONEMAP) && !(c->attrs & attrs::HAS_NULLS)) {
        // The literal's operator must be used here, not op. If a cut literal under Lt has lo == hi
        // == key, every lane matches; Le says so, while Lt against the same key would answer all
        // false.
        int d = zone_decides(lit.op, c->min, c->max, lit.key);
        if (d >= 0) return bool_constant_vector(d == 1, lanes);
    }
    std::vector<uint8_t> values;
    sym8_cell_bytes(c, uint8_t(lit.op), lit.key, values, true);
    return bool_block_with_mask(values, mask);
}

CellRef cmp_dict_scalar(CmpOp op, const Leaf& left, const Leaf& right, uint64_t lanes) {
    if (left.tag != LeafTag::Cell || encoding_from_byte(left.cell()->encoding) != Encoding::Dict) return {};
    CmpOperand rhs = cmp_operand_constant(right);
    if (!rhs.is_constant()) return {};
    const Cell* c = left.cell();
    const Cell* dict = c->child_cell();
    DV_ASSERT_MSG(dict != nullptr, "a Dict cell has its dictionary");
    std::vector<uint8_t> per_entry;
    // Each entry is compared once, however many lanes refer to it. For entries "a", "b", "c" and
    // Ge "b", per_entry is 0, 1, 1, and lanes with codes 2, 0, 1 become 1, 0, 1.
    if (auto bytes = cmp_sym8_scalar(dict, op, rhs.bytes)) {
        per_entry = std::move(*bytes);
        // A null entry compares as nothing, as on the decoding route below.
        if (const uint8_t* dm = block_mask(dict))
            for (size_t e = 0; e < per_entry.size() && e < BLOCK_LANES; ++e)
                if (!mask_lane(dm, e)) per_entry[e] = 0;
    } else {
        Lanes<std::string> entries = vector_into_str(dict);
        per_entry.resize(entries.values.size());
        for (size_t e = 0; e < per_entry.size(); ++e)
            per_entry[e] = (entries.validity[e] & 1) && bytes_cmp_op(op, entries.values[e], rhs.bytes);
    }
    std::vector<uint8_t> values;
    dict_block_lookup(c, lanes, per_entry, values);
    ChunkList list(Kind::Bool);
    // The values come from the dictionary's entries, but the mask comes from the block c, since a
    // lane can be null whatever its code refers to.
    chunks_push_bool_block_mask(list, values, c);
    return chunks_finish(std::move(list));
}

}  // namespace dravik
