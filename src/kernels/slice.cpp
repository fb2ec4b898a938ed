// Chunk geometry, rechunking, operand alignment and slicing.
#include "kernels/slice.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/map_stage.h"
#include "exec/parallel.h"
#include "exec/prog.h"
#include "kernels/chunks.h"
#include "kernels/table.h"
#include "mask.h"
#include "strviews/strviews.h"

namespace dravik {

namespace {

// Being noreturn, it can close functions such as `constant_literal` and `rechunk_pieces` after
// their switch without a return value.
[[noreturn]] void table_in_dyadic() { stop_unreachable("table columns never reach a dyadic kernel"); }

// Lanes cut into blocks of 2048, the last shorter.
std::vector<uint64_t> full_block_lengths(uint64_t lanes) {
    // 5000 lanes give 2048, 2048, 904, and the rounded-up division reserves exactly those 3
    // entries. Zero lanes give an empty list.
    std::vector<uint64_t> out;
    out.reserve((lanes + BLOCK_LANES - 1) / BLOCK_LANES);
    for (uint64_t at = 0; at < lanes; at += BLOCK_LANES) out.push_back(std::min(BLOCK_LANES, lanes - at));
    return out;
}

// Only the order of these ranks matters: `align_chunks` compares them to choose which operand to
// rebuild. Int, Date, Timestamp, Time and Float all fall to the default and tie at 1.
int kind_rank(Kind k) {
    switch (k) {
        case Kind::Bool: return 0;
        case Kind::Str: return 2;
        case Kind::Table: return 3;
        default: return 1;
    }
}

// The pieces as one column. A longer vector-level Constant or Sequence piece
// stays whole when it is the only piece and is cut into blocks otherwise, so
// that a Directory never holds a child of more than 2048 lanes.
CellRef finish_pieces(Kind kind, std::vector<CellRef> pieces) {
    ChunkList list(kind);
    bool long_piece = false;
    // A Directory counts as long whatever its lane count, because it too must be broken into its
    // blocks before joining other pieces.
    for (const CellRef& p : pieces) long_piece |= p->lanes > BLOCK_LANES || p->encoding == uint8_t(Encoding::Directory);
    // The choice covers the whole list: one long piece among several sends all of them through
    // `compact_column`. Empty pieces are dropped on either path.
    if (pieces.size() > 1 && long_piece) {
        for (CellRef& p : pieces) {
            if (p->lanes == 0) continue;
            for (CellRef& b : compact_column(p)) chunks_push_cell(list, std::move(b));
        }
    } else {
        for (CellRef& p : pieces)
            if (p->lanes != 0) chunks_push_cell(list, std::move(p));
    }
    return chunks_finish(std::move(list));
}

// The literal of a maskless Constant column's value.
Literal constant_literal(const Cell* c) {
    // The child word holds the value itself for the fixed-width kinds: the low byte for Bool, the
    // integer for Int and the time kinds, the raw bits of the double for Float. For Str it is the
    // byte length and payload points at the bytes. The caller must have ruled out nulls, as they
    // are not looked at here.
    Kind k = kind_from_byte(c->kind);
    switch (k) {
        case Kind::Bool: return Literal::bool_((c->child & 0xff) != 0);
        case Kind::Int: return Literal::int_(int64_t(c->child));
        case Kind::Date: return Literal::date(int64_t(c->child));
        case Kind::Timestamp: return Literal::timestamp(int64_t(c->child));
        case Kind::Time: return Literal::time(int64_t(c->child));
        case Kind::Float: return Literal::float_(std::bit_cast<double>(c->child));
        case Kind::Str:
            return Literal::str(std::string_view(reinterpret_cast<const char*>(c->payload), size_t(c->child)));
        case Kind::Table: break;
    }
    table_in_dyadic();
}

template <class MakePiece>
void cut_pieces(std::span<const uint64_t> lengths, uint64_t skip, uint64_t total, MakePiece&& make) {
    // Lengths are laid end to end from skip: skip 100 with lengths 50 and 30 calls make(100, 50),
    // then make(150, 30). Zero lengths are passed on too, so each callback has to ignore them
    // itself.
    uint64_t at = skip;
    for (uint64_t len : lengths) {
        DV_ASSERT_MSG(at + len <= total, "piece lengths stay within the column");
        make(at, len);
        at += len;
    }
}

// The pieces of the given lengths that follow the column's first `skip` lanes.
std::vector<CellRef> rechunk_pieces(const CellRef& col, std::span<const uint64_t> lengths, uint64_t skip = 0) {
    // A zero length yields no piece, so the result can be shorter than lengths. A caller that
    // pairs the two by index must remove the zeros first, as `slice_column` does.
    const Cell* c = col.get();
    Kind kind = kind_from_byte(c->kind);
    Encoding enc = encoding_from_byte(c->encoding);
    std::vector<CellRef> pieces;
    pieces.reserve(lengths.size());
    if (kind == Kind::Table) table_in_dyadic();

    if (enc == Encoding::Sequence) {
        int64_t start = int64_t(c->child), step = int64_t(c->step);
        uint64_t at = skip;
        for (uint64_t len : lengths) {
            DV_ASSERT_MSG(at + len <= c->lanes, "piece lengths stay within the column");
            if (len) {
                // Worked out in unsigned arithmetic so that an extreme start or step wraps instead
                // of being signed overflow, which is undefined. Start 10 and step 3 cut at lane
                // 2048 give a piece starting at 10 + 2048 * 3 = 6154.
                int64_t s = int64_t(uint64_t(start) + at * uint64_t(step));
                CellRef p = int_sequence_vector(s, step, len);
                // The sequence is built as Int, so a Date, Timestamp or Time column needs its own
                // kind put back.
                if (kind != Kind::Int) p = set_cell_kind(std::move(p), kind);
                pieces.push_back(std::move(p));
            }
            at += len;
        }
        return pieces;
    }
    // A Constant with nulls can't be described by its literal alone, so it goes on to the decoding
    // paths below.
    if (enc == Encoding::Constant && !(c->attrs & attrs::HAS_NULLS)) {
        DV_ASSERT(c->lanes >= 1);
        Literal lit = constant_literal(c);
        uint64_t at = skip;
        for (uint64_t len : lengths) {
            DV_ASSERT_MSG(at + len <= c->lanes, "piece lengths stay within the column");
            if (len) pieces.push_back(const_column(lit, len));
            at += len;
        }
        return pieces;
    }

    // From here the column is decoded once and each piece is built from a range of the flat
    // buffers, so the number of pieces does not multiply the decoding.
    const uint64_t total = c->lanes;
    switch (kind) {
        case Kind::Bool: {
            auto dec = vector_into_bool(c);
            cut_pieces(lengths, skip, total, [&](uint64_t at, uint64_t len) {
                if (!len) return;
                BoolBuilder b = bool_builder_new();
                for (uint64_t i = at; i < at + len; ++i) {
                    if (dec.validity[i])
                        bool_builder_push(b, dec.values[i]);
                    else
                        bool_builder_push_null(b);
                }
                pieces.push_back(bool_builder_finish(std::move(b)));
            });
            return pieces;
        }
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: {
            auto dec = vector_into_int(c);
            cut_pieces(lengths, skip, total, [&](uint64_t at, uint64_t len) {
                if (!len) return;
                IntBuilder b = int_builder_new(kind);
                int_builder_extend(b, std::span<const int64_t>(dec.values.data() + at, len),
                                   std::span<const uint8_t>(dec.validity.data() + at, len));
                pieces.push_back(int_builder_finish(std::move(b)));
            });
            return pieces;
        }
        case Kind::Float: {
            auto dec = vector_into_float(c);
            cut_pieces(lengths, skip, total, [&](uint64_t at, uint64_t len) {
                if (!len) return;
                FloatBuilder b = float_builder_new();
                float_builder_extend(b, std::span<const double>(dec.values.data() + at, len),
                                     std::span<const uint8_t>(dec.validity.data() + at, len));
                pieces.push_back(float_builder_finish(std::move(b)));
            });
            return pieces;
        }
        case Kind::Str: {
            // Dictionary strings are cut as ranges of codes, and every piece is given the same
            // dictionary, so no string is looked at.
            if (auto gd = vector_global_dict_codes(c)) {
                cut_pieces(lengths, skip, total, [&](uint64_t at, uint64_t len) {
                    if (!len) return;
                    pieces.push_back(codes_to_column(std::span<const uint32_t>(gd->codes.data() + at, len),
                                                     std::span<const uint8_t>(gd->validity.data() + at, len),
                                                     gd->dict));
                });
                return pieces;
            }
            StrViews views = build_str_views(col);
            std::vector<std::string_view> strs;
            cut_pieces(lengths, skip, total, [&](uint64_t at, uint64_t len) {
                if (!len) return;
                // A piece longer than one block can't go through the single-chunk path below, so
                // it is built lane by lane into one column.
                if (len > BLOCK_LANES) {
                    StrBuilder b = str_builder_new();
                    for (uint64_t i = at; i < at + len; ++i) {
                        auto s = str_views_get(views, i);
                        if (s)
                            str_builder_push(b, *s);
                        else
                            str_builder_push_null(b);
                    }
                    pieces.push_back(str_builder_finish(std::move(b)));
                    return;
                }
                ChunkList one(Kind::Str);
                chunks_push_str_lanes(one, len, [&](uint64_t i) { return str_views_get(views, at + i); }, strs);
                // Only the first chunk is taken, which relies on the piece fitting one block; the
                // length test above ensures len is at most 2048.
                pieces.push_back(std::move(one.chunks[0]));
            });
            return pieces;
        }
        case Kind::Table: break;
    }
    table_in_dyadic();
}

}  // namespace

std::vector<uint64_t> chunk_lengths(const Cell* col) {
    // A Directory reports its real children, which may be uneven. For any other column the lengths
    // are the cuts it would get, even if it is held as one long cell.
    if (col->encoding == uint8_t(Encoding::Directory)) {
        std::vector<uint64_t> out;
        for (const Cell* ch : col->children()) out.push_back(ch->lanes);
        return out;
    }
    return full_block_lengths(col->lanes);
}

bool blocks_aligned(const Cell* col) {
    if (col->encoding != uint8_t(Encoding::Directory)) return col->lanes <= BLOCK_LANES;
    auto kids = col->children();
    // Headers asked for a few blocks ahead: the walk waits on memory once, not per block.
    constexpr size_t AHEAD = 16;
    // The last block may have any length, so it is not tested. Writing the bound as i + 1 also
    // keeps an empty Directory from underflowing; it counts as aligned.
    for (size_t i = 0; i + 1 < kids.size(); ++i) {
        if (i + AHEAD < kids.size()) __builtin_prefetch(kids[i + AHEAD]);
        if (kids[i]->lanes != BLOCK_LANES) return false;
    }
    return true;
}

CellRef rechunk(const CellRef& col, std::span<const uint64_t> lengths) {
    Kind kind = kind_from_byte(col->kind);
    // The asserts in `rechunk_pieces` catch lengths that run past the column, but not a sum that
    // falls short, so the caller must make them add up to the column's lanes.
    return finish_pieces(kind, rechunk_pieces(col, lengths));
}

namespace {

// Output blocks one thread of `align_blocks` builds at the least, so that a
// small column is cut on the calling thread.
constexpr uint64_t ALIGN_BLOCKS_PER_THREAD = 64;

// A half-open range of output block numbers, not of rows.
struct BlockRange {
    uint64_t start;
    uint64_t end;
};

// A Directory's blocks and the row each starts at (one more entry: the lanes).
struct BlockGeometry {
    // Borrowed from the column's children, so the column must outlive the geometry. Children of
    // 1000, 2048 and 500 lanes give starts 0, 1000, 3048, 3548.
    std::span<Cell* const> kids;
    std::vector<uint64_t> starts;
    Kind kind;
};

// Lanes skip..skip+len (at most 2048) of a few blocks as one block. Integers
// are packed frame-of-reference where no shorter form applies, as gathered
// join blocks are, rather than left at eight bytes a lane.
CellRef window_block(const CellRef& window, uint64_t skip, uint64_t len) {
    const Kind kind = kind_from_byte(window->kind);
    // Sequences skip this path because `rechunk_pieces` cuts them by arithmetic without decoding.
    if (is_int_laned(kind) && window->encoding != uint8_t(Encoding::Sequence)) {
        Lanes<int64_t> d = vector_into_int(window.get());
        DV_ASSERT_MSG(skip + len <= d.values.size() && len <= BLOCK_LANES, "window lanes within the blocks");
        const std::span<const int64_t> v(d.values.data() + skip, len);
        // The mask stays in a named local because m points into its bytes while the encoders below
        // run.
        std::optional<BlockMask> mask = validity_to_mask(std::span<const uint8_t>(d.validity.data() + skip, len));
        const MaskIn m = mask ? MaskIn(mask->data(), MASK_BYTES) : NO_MASK;
        // Each encoder is tried only if the one before returned no cell, so the order sets the
        // preference: constant, sequence, frame of reference, then plain. The kind is put back
        // last for the Date and time kinds.
        CellRef c = try_constant_int_block(v, m);
        if (!c) c = try_sequence_int_block(v, m);
        if (!c) c = for_int_block(v, m);
        if (!c) c = plain_int_block(v, m);
        return kind == Kind::Int ? c : set_cell_kind(std::move(c), kind);
    }
    // The range has one length, which must not be zero, or no piece would come back and the assert
    // below would stop.
    std::vector<CellRef> piece = rechunk_pieces(window, std::span<const uint64_t>(&len, 1), skip);
    DV_ASSERT_MSG(piece.size() == 1 && piece[0]->lanes == len, "one output block per window");
    return std::move(piece[0]);
}

// Output blocks first..end of the geometry: a block already starting on its
// output boundary with the output block's length is shared, any other output
// block is built from the input blocks it overlaps alone.
std::vector<CellRef> aligned_blocks_range(const BlockGeometry& g, uint64_t first, uint64_t end) {
    const uint64_t n = g.starts.back();
    std::vector<CellRef> out;
    out.reserve(end - first);
    // The input block holding row first * 2048; later ones are found walking on.
    size_t i = size_t(std::upper_bound(g.starts.begin(), g.starts.end(), first * BLOCK_LANES) - g.starts.begin()) - 1;
    for (uint64_t b = first; b < end; ++b) {
        // With starts 0, 1000, 3048, 3548, output block 1 covers rows 2048 to 3548. The walk moves
        // i to input block 1, j reaches block 2, and the window of those two holds 2548 lanes, of
        // which 1048 are skipped and 1500 kept.
        const uint64_t lo = b * BLOCK_LANES, hi = std::min(n, lo + BLOCK_LANES);
        while (g.starts[i + 1] <= lo) ++i;
        // Both ends have to match. An input block that starts on the boundary but is shorter than
        // the output block still has to be merged with its successors.
        if (g.starts[i] == lo && g.starts[i + 1] == hi) {
            out.push_back(CellRef::retain(g.kids[i]));
            continue;
        }
        size_t j = i;
        while (g.starts[j + 1] < hi) ++j;
        CellRef window;
        // One input block is enough when a short last output block lies inside it: blocks of 1000
        // and 1548 lanes leave rows 2048 to 2548 within the second.
        if (j == i) {
            window = CellRef::retain(g.kids[i]);
        } else {
            std::vector<CellRef> kids;
            kids.reserve(j - i + 1);
            // The temporary Directory is told whether it has nulls, so the flag must be gathered
            // from every child it takes.
            bool nulls = false;
            for (size_t k = i; k <= j; ++k) {
                nulls = nulls || (g.kids[k]->attrs & attrs::HAS_NULLS);
                kids.push_back(CellRef::retain(g.kids[k]));
            }
            window = directory_cell(g.kind, std::move(kids), g.starts[j + 1] - g.starts[i], nulls);
        }
        out.push_back(window_block(window, lo - g.starts[i], hi - lo));
    }
    return out;
}

}  // namespace

CellRef align_blocks(const CellRef& col, uint64_t workers) {
    if (blocks_aligned(col.get())) return col;
    const Kind kind = kind_from_byte(col->kind);
    if (kind == Kind::Table) table_in_dyadic();
    if (col->encoding != uint8_t(Encoding::Directory)) return rechunk(col, chunk_lengths(col.get()));
    BlockGeometry g{col->children(), {}, kind};
    g.starts.reserve(g.kids.size() + 1);
    uint64_t at = 0;
    for (const Cell* k : g.kids) {
        // A Directory's children are blocks; anything else is rebuilt whole.
        if (k->lanes > BLOCK_LANES || k->encoding == uint8_t(Encoding::Directory))
            return rechunk(col, full_block_lengths(col->lanes));
        g.starts.push_back(at);
        at += k->lanes;
    }
    g.starts.push_back(at);
    DV_ASSERT_MSG(at == col->lanes, "a Directory's blocks hold its lanes");
    const uint64_t blocks = (at + BLOCK_LANES - 1) / BLOCK_LANES;
    // 300 blocks with 8 workers give 300 / 64 = 4 threads. Fewer than 128 blocks, or a worker
    // count of 0, give one.
    const uint64_t threads = std::max<uint64_t>(1, std::min(workers, blocks / ALIGN_BLOCKS_PER_THREAD));
    std::vector<BlockRange> shares;
    uint64_t b = 0;
    for (uint64_t size : split_balanced(blocks, threads)) {
        shares.push_back({b, b + size});
        b += size;
    }
    std::vector<std::vector<CellRef>> parts = scoped_map(
        std::move(shares), threads, g,
        [](const BlockGeometry& geo, BlockRange&& r) { return aligned_blocks_range(geo, r.start, r.end); });
    // The parts are joined in share order, and the shares are consecutive, so the blocks return to
    // row order.
    ChunkList list(kind);
    for (std::vector<CellRef>& p : parts)
        for (CellRef& c : p) chunks_push_cell(list, std::move(c));
    return chunks_finish(std::move(list));
}

std::optional<std::pair<CellRef, CellRef>> align_chunks(const CellRef& left, const CellRef& right) {
    if (left->lanes != right->lanes) return std::nullopt;
    bool ldir = left->encoding == uint8_t(Encoding::Directory);
    bool rdir = right->encoding == uint8_t(Encoding::Directory);
    if (!ldir && !rdir) return std::nullopt;
    std::vector<uint64_t> ll = chunk_lengths(left.get()), rl = chunk_lengths(right.get());
    // Equal boundaries are checked after both lists are built, so a plain column beside a
    // Directory of full blocks needs no rebuilding.
    if (ll == rl) return std::nullopt;
    int lrank = kind_rank(kind_from_byte(left->kind)), rrank = kind_rank(kind_from_byte(right->kind));
    // With Str on the left and Int on the right, the Int side is recut to the string side's
    // blocks. On a tie the left side is recut.
    if (lrank > rrank) return std::pair{left, rechunk(right, ll)};
    return std::pair{rechunk(left, rl), right};
}

CellRef slice_column(const CellRef& col, uint64_t offset, uint64_t length) {
    const uint64_t lanes = col->lanes;
    // The sum saturates, since offset 5 with the largest 64-bit length would otherwise wrap round
    // to 4 and cut the slice short.
    uint64_t sum = offset > std::numeric_limits<uint64_t>::max() - length ? std::numeric_limits<uint64_t>::max()
                                                                         : offset + length;
    const uint64_t end = std::min(sum, lanes);
    // Clamping start to end keeps end - start from underflowing. Offset 10 and length 5 on 8 lanes
    // give start = end = 8, an empty slice.
    const uint64_t start = std::min(offset, end);
    if (sum >= lanes && start == 0) return col;
    Kind kind = kind_from_byte(col->kind);

    if (kind == Kind::Table) {
        std::vector<std::string> names = table_column_names(col.get());
        std::vector<CellRef> cols = table_columns_range(col.get(), 0, names.size());
        // Every column gets the same clamped range, so the slices keep equal lane counts, as a
        // table needs.
        for (CellRef& c : cols) c = slice_column(c, start, end - start);
        auto t = table_from_columns(names, std::move(cols));
        DV_ASSERT_MSG(t.has_value(), "slices of a table's columns form a table");
        return std::move(*t);
    }

    ChunkList list(kind);
    if (col->encoding == uint8_t(Encoding::Directory)) {
        // t and w are the child's first row and the row after its last, both counted in the whole
        // column.
        uint64_t t = 0;
        for (Cell* ch : col->children()) {
            if (t >= end) break;
            uint64_t w = t + ch->lanes;
            if (w > start) {
                if (t >= start && w <= end) {
                    chunks_push_cell(list, CellRef::retain(ch));
                } else {
                    uint64_t s = std::max(start, t);
                    // The range is turned into the child's own rows. Rows 3000 to 5000 over
                    // children of 2048 lanes take 1096 lanes from lane 952 of the second child and
                    // 904 from lane 0 of the third.
                    CellRef part = slice_column(CellRef::retain(ch), s - t, std::min(w, end) - s);
                    // An empty slice that falls inside a child reaches this point with no lanes
                    // and must not add a block.
                    if (part->lanes) chunks_push_cell(list, std::move(part));
                }
            }
            t = w;
        }
        return chunks_finish(std::move(list));
    }

    // The column is cut into the part before, the part kept and the part after: rows 3 to 7 of 10
    // give 3, 4, 3. Zeros are left out so that lengths[i] stays matched to pieces[i].
    std::vector<uint64_t> lengths;
    for (uint64_t v : {start, end - start, lanes - end})
        if (v) lengths.push_back(v);
    std::vector<CellRef> pieces = rechunk_pieces(col, lengths);
    uint64_t at = 0;
    std::vector<CellRef> kept;
    for (size_t i = 0; i < pieces.size(); ++i) {
        uint64_t len = lengths[i];
        // Only the middle part lies within start and end. For an empty range no part does, and the
        // result is an empty column of the same kind.
        if (at >= start && at + len <= end && len) kept.push_back(std::move(pieces[i]));
        at += len;
    }
    return finish_pieces(kind, std::move(kept));
}

}  // namespace dravik
