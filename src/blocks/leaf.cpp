// Cutting a column into leaves of at most BLOCK_LANES lanes.
#include "blocks/leaf.h"
#include "blocks/block_leaves.h"

#include "runtime/stop.h"

namespace dravik {

// Turns a column into leaves in lane order. vector_leaves chooses by encoding and size: a
// Directory gives one leaf per child through block_leaves, a column of at most BLOCK_LANES lanes
// is one leaf over its own cell, and longer Constant or Sequence columns are cut into pieces.
uint64_t block_leaves(std::span<Cell* const> kids, size_t a, size_t b, uint64_t offset, Leaf* out) {
    // The blocks' headers lie apart: each is asked for a few blocks ahead,
    // so that a walk over many blocks waits on memory once, not per block.
    constexpr size_t AHEAD = 16;
    bool bad = false;
    for (size_t i = a; i < b; ++i) {
        if (i + AHEAD < b) __builtin_prefetch(kids[i + AHEAD]);
        Cell* c = kids[i];
        // Gathered without leaving the loop; one child of 0 or more than 2048 lanes makes the
        // whole result UINT64_MAX.
        bad |= c->lanes < 1 || c->lanes > BLOCK_LANES;
        Leaf& l = out[i - a];
        l = Leaf{};
        l.tag = LeafTag::Cell;
        l.value = reinterpret_cast<uint64_t>(c);
        l.offset = offset;
        l.lanes = c->lanes;
        offset += c->lanes;
    }
    return bad ? UINT64_MAX : offset;
}

void vector_leaves(const Cell* vec, std::vector<Leaf>& out) {
    out.clear();
    Kind kind = kind_from_byte(vec->kind);
    DV_ASSERT_MSG(kind != Kind::Table, "k.kind() != Kind::Table");
    const uint64_t n = vec->lanes;
    if (n == 0) return;
    Encoding enc = encoding_from_byte(vec->encoding);
    if (enc == Encoding::Directory) {
        const std::span<Cell* const> kids = vec->children();
        out.resize(kids.size());
        const uint64_t end = block_leaves(kids, 0, kids.size(), 0, out.data());
        DV_ASSERT_MSG(end != UINT64_MAX, "!c.is_empty() && c.len() <= BLOCK_LANES");
        // The children's lane counts must add up to the column's own count.
        DV_ASSERT_EQ(end, n);
        return;
    }
    if (n <= BLOCK_LANES) {
        Leaf l;
        l.tag = LeafTag::Cell;
        l.value = reinterpret_cast<uint64_t>(vec);
        l.lanes = n;
        out.push_back(l);
        return;
    }
    if (enc == Encoding::Constant) {
        DV_ASSERT_MSG((vec->attrs & attrs::HAS_NULLS) == 0, "k.cell().attrs & attrs::HAS_NULLS == 0");
        Leaf proto;
        switch (kind) {
            case Kind::Bool:
                proto.tag = LeafTag::BoolConst;
                // A Bool constant sits in the low byte of child; any nonzero value becomes 1.
                proto.bool_value = (vec->child & 0xFF) != 0 ? 1 : 0;
                break;
            case Kind::Float:
                proto.tag = LeafTag::FloatConst;
                proto.value = vec->child;
                break;
            case Kind::Str:
                proto.tag = LeafTag::StrConst;
                // A string does not fit in the leaf's value, so each piece points back to the
                // column's cell.
                proto.value = reinterpret_cast<uint64_t>(vec);
                break;
            default:
                proto.tag = LeafTag::IntConst;
                proto.value = vec->child;
                break;
        }
        // Rounds up: 5000 lanes give (5000 + 2047) / 2048 = 3 leaves, of 2048, 2048 and 904 lanes.
        out.reserve(out.size() + (n + BLOCK_LANES - 1) / BLOCK_LANES);
        for (uint64_t off = 0; off < n; off += BLOCK_LANES) {
            Leaf l = proto;
            l.offset = off;
            l.lanes = n - off < BLOCK_LANES ? n - off : BLOCK_LANES;
            out.push_back(l);
        }
        return;
    }
    if (enc == Encoding::Sequence) {
        out.reserve(out.size() + (n + BLOCK_LANES - 1) / BLOCK_LANES);
        for (uint64_t off = 0; off < n; off += BLOCK_LANES) {
            Leaf l;
            l.tag = LeafTag::Sequence;
            // Each piece starts at its own first value: with child 10 and step 3, the second leaf
            // starts at 10 + 3 * 2048 = 6154.
            l.value = vec->child + vec->step * off;
            l.step = int64_t(vec->step);
            l.offset = off;
            l.lanes = n - off < BLOCK_LANES ? n - off : BLOCK_LANES;
            out.push_back(l);
        }
        return;
    }
    stop_unreachable("vector-level cells are Constant, Sequence, or Directory");
}

}  // namespace dravik
