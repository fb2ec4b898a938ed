// A column as an explicit list of block cells.
#include "exec/map_stage.h"

#include <bit>
#include <string>
#include <string_view>

#include "blocks/leaf.h"
#include "blocks/utf8.h"
#include "encode/encode.h"
#include "exec/prog.h"
#include "scratch/scratch.h"

namespace dravik {

namespace {

// Flattens a column into block cells that follow its lane order. compact_column takes the column's
// leaves and turns each into one output cell: a block cell is shared, constants and sequences are
// rebuilt from their few stored numbers, and other leaves go through reencode_leaf, which decodes
// the lanes and tries the compact encodings before the general one. The column's kind travels
// along, because integer lanes alone do not tell Int from Date, Timestamp or Time.
[[noreturn]] void table_in_map_stage() { stop_unreachable("table columns never appear inside a map stage"); }

// The mask counts only when the decoder reported nulls; otherwise the block functions get NO_MASK
// and its contents play no part.
MaskIn leaf_mask(bool nulls, const std::vector<uint8_t>& mask) { return nulls ? MaskIn(mask) : NO_MASK; }

// A leaf that is neither a cell nor a plain constant or sequence, decoded and
// encoded as one block.
CellRef reencode_leaf(Kind kind, const Leaf& leaf) {
    std::vector<uint8_t> mask;
    switch (kind) {
        case Kind::Str: {
            std::vector<std::string> vals;
            bool nulls = leaf_into_str(leaf, leaf.lanes, vals, mask);
            // The views borrow the bytes of vals, so vals must stay alive and unchanged until the
            // block is built.
            std::vector<std::string_view> views(vals.begin(), vals.end());
            CellRef c = try_constant_str_block(views, leaf_mask(nulls, mask));
            if (!c) c = try_sym8_block(views, leaf_mask(nulls, mask));
            return c ? c : views_block(views, leaf_mask(nulls, mask));
        }
        case Kind::Bool: {
            std::vector<uint8_t> vals;
            bool nulls = leaf_into_bool(leaf, leaf.lanes, vals, mask);
            CellRef c = try_constant_bool_block(vals, leaf_mask(nulls, mask));
            return c ? c : boolbits_block(vals, leaf_mask(nulls, mask));
        }
        case Kind::Float: {
            std::vector<double> vals;
            bool nulls = leaf_into_float(leaf, leaf.lanes, vals, mask);
            CellRef c = try_constant_float_block(vals, leaf_mask(nulls, mask));
            return c ? c : plain_float_block(vals, leaf_mask(nulls, mask));
        }
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: {
            std::vector<int64_t> vals;
            bool nulls = leaf_into_int(leaf, leaf.lanes, vals, mask);
            CellRef c = try_constant_int_block(vals, leaf_mask(nulls, mask));
            // Constant is tried before sequence, since equal lanes such as 7, 7, 7 would also form
            // a sequence of step 0.
            if (!c) c = try_sequence_int_block(vals, leaf_mask(nulls, mask));
            if (!c) c = plain_int_block(vals, leaf_mask(nulls, mask));
            // The integer encoders are not told the kind, so a temporal kind is set on the
            // finished cell.
            return kind == Kind::Int ? c : set_cell_kind(std::move(c), kind);
        }
        case Kind::Table: break;
    }
    table_in_map_stage();
}

Literal int_literal(Kind kind, int64_t v) {
    switch (kind) {
        case Kind::Date: return Literal::date(v);
        case Kind::Timestamp: return Literal::timestamp(v);
        case Kind::Time: return Literal::time(v);
        default: return Literal::int_(v);
    }
}

}  // namespace

std::vector<CellRef> compact_column(const CellRef& col) {
    Kind kind = kind_from_byte(col->kind);
    // Refused before the leaves are taken, so neither the switch below nor reencode_leaf has to
    // handle a table.
    if (kind == Kind::Table) table_in_map_stage();
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    std::vector<CellRef> out;
    out.reserve(leaves.size());
    for (const Leaf& leaf : leaves) {
        switch (leaf.tag) {
            case LeafTag::Cell: out.push_back(CellRef::retain(leaf.cell())); break;
            case LeafTag::IntConst: out.push_back(const_column(int_literal(kind, leaf.int_value()), leaf.lanes)); break;
            case LeafTag::FloatConst:
                // The leaf holds the double as its raw bits: 0x3FF0000000000000 must come back as
                // 1.0, where a numeric conversion would give about 4.6e18.
                out.push_back(const_column(Literal::float_(std::bit_cast<double>(leaf.value)), leaf.lanes));
                break;
            case LeafTag::BoolConst: out.push_back(const_column(Literal::bool_(leaf.bool_value != 0), leaf.lanes)); break;
            case LeafTag::Sequence: {
                CellRef c = int_sequence_vector(leaf.int_value(), leaf.step, leaf.lanes);
                out.push_back(kind == Kind::Int ? std::move(c) : set_cell_kind(std::move(c), kind));
                break;
            }
            case LeafTag::StrConst: {
                const Cell* src = leaf.cell();
                // Only a Constant cell without nulls is read directly, with payload as the bytes
                // and child as their length. A cell with nulls is decoded instead, so that its
                // mask is carried over.
                if (src->encoding == uint8_t(Encoding::Constant) && !(src->attrs & attrs::HAS_NULLS)) {
                    std::string_view s(reinterpret_cast<const char*>(src->payload), size_t(src->child));
                    if (!utf8_valid(s)) stop("utf8 constant");
                    out.push_back(const_column(Literal::str(s), leaf.lanes));
                    break;
                }
                out.push_back(reencode_leaf(kind, leaf));
                break;
            }
            default: out.push_back(reencode_leaf(kind, leaf)); break;
        }
    }
    return out;
}

}  // namespace dravik
