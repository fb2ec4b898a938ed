// Concatenation by sharing blocks, with the serial and parallel rebuild of
// fragmented results and the Sym8For concat walk.
#include "kernels/concat.h"

#include <algorithm>

#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/map_stage.h"
#include "exec/parallel.h"
#include "kernels/table.h"
#include "kernels/walk_instances.h"
#include "runtime/host.h"
#include "scratch/leaf_str_visit.h"

namespace dravik {

void concat_sym8_value(ConcatSym8State& s, uint64_t lane, uint64_t symbol) {
    uint64_t p = s.offset + lane;
    if (p < s.start_local || p >= s.end_local) return;
    if (!s.validity.valid(lane)) {
        str_builder_push_null(*s.builder);
        return;
    }
    char buf[8];
    uint32_t len = unpack_sym8(symbol, buf);
    str_builder_push(*s.builder, std::string_view(buf, len));
}

DV_DEFINE_SYM8_WALK(unpack_each_concat_sym8, ConcatSym8State, concat_sym8_value)

namespace {

// Blocks shared into a result, with their lane total and has-nulls flag.
struct BlockList {
    std::vector<CellRef> blocks;
    uint64_t total = 0;
    bool has_nulls = false;

    void push(CellRef b) {
        total += b->lanes;
        has_nulls |= (b->attrs & attrs::HAS_NULLS) != 0;
        blocks.push_back(std::move(b));
    }
    // A Directory gives its children, a longer Constant or Sequence its
    // compacted blocks, anything else itself; empty columns give nothing.
    void contribute(const CellRef& col) {
        if (col->lanes == 0) return;
        if (col->encoding == uint8_t(Encoding::Directory)) {
            for (Cell* ch : col->children()) push(CellRef::retain(ch));
        } else if (col->lanes > BLOCK_LANES) {
            for (CellRef& b : compact_column(col)) push(std::move(b));
        } else {
            push(col);
        }
    }
    CellRef form(Kind kind) && {
        if (blocks.empty()) return cell_new_ref(kind, Encoding::Plain, 0);
        if (blocks.size() == 1) return std::move(blocks[0]);
        return directory_cell(kind, std::move(blocks), total, has_nulls);
    }
};

// Pushes string lanes whose position within the input lies in [lo, hi).
struct ConcatStrVisitor {
    StrBuilder* builder;
    uint64_t offset, lo, hi;
    void on_str(uint64_t lane, const uint8_t* bytes, uint32_t len) {
        uint64_t p = offset + lane;
        if (p >= lo && p < hi) str_builder_push(*builder, std::string_view(reinterpret_cast<const char*>(bytes), len));
    }
    void on_null(uint64_t lane) {
        uint64_t p = offset + lane;
        if (p >= lo && p < hi) str_builder_push_null(*builder);
    }
};

void rebuild_str_vector(StrBuilder& b, const Cell* vec, uint64_t lo, uint64_t hi, std::vector<Leaf>& leaves,
                        std::vector<uint8_t>& mask) {
    vector_leaves(vec, leaves);
    for (const Leaf& leaf : leaves) {
        // Leaves wholly outside the window push nothing; skip them undecoded.
        if (leaf.offset + leaf.lanes <= lo || leaf.offset >= hi) continue;
        if (leaf.tag == LeafTag::Cell && leaf.cell()->encoding == uint8_t(Encoding::Sym8For)) {
            ConcatSym8State st{{}, lo, hi, leaf.offset, &b};
            run_sym8for_walk(leaf.cell(), st, &unpack_each_concat_sym8, &concat_sym8_value);
        } else {
            ConcatStrVisitor v{&b, leaf.offset, lo, hi};
            leaf_str_visit(leaf, leaf.lanes, mask, v);
        }
    }
}

struct RebuildRange {
    uint64_t start, end;
};

struct RebuildCtx {
    Kind kind;
    std::span<const ConcatPiece> pieces;
    const std::vector<uint64_t>* offsets;  // pieces + 1 prefix sums
};

CellRef rebuild_range(const RebuildCtx& ctx, RebuildRange r) {
    const std::vector<uint64_t>& off = *ctx.offsets;
    // The last piece whose offset is <= start.
    size_t b = size_t(std::upper_bound(off.begin(), off.end() - 1, r.start) - off.begin()) - 1;
    return concat_chunk_rebuild(ctx.kind, ctx.pieces.subspan(b), off[b], r.start, r.end);
}

// The lanes of a plain block without nulls, read where they lie, else empty:
// a filtered result is thousands of such short blocks, and decoding them all
// into one vector with a validity array first cost more than the rebuild.
template <class T>
std::span<const T> plain_lanes(const Cell* c) {
    static_assert(sizeof(T) == 8);
    const uint8_t* p = plain_words_in_place(c, c->lanes);
    if (!p) return {};
    return {reinterpret_cast<const T*>(p), size_t(c->lanes)};
}

// Lanes [lo, hi) of a column of 8-byte lanes, block by block: a directory's
// children in turn, a plain block without nulls in place (`plain`), any other
// block decoded on its own (`other`, given the block and its local range).
template <class T, class Plain, class Other>
void fixed_range(const Cell* v, uint64_t lo, uint64_t hi, Plain&& plain, Other&& other) {
    if (v->encoding == uint8_t(Encoding::Directory)) {
        uint64_t q = 0;
        for (const Cell* ch : v->children()) {
            const uint64_t m = ch->lanes;
            if (q >= hi) break;
            if (q + m > lo) fixed_range<T>(ch, lo > q ? lo - q : 0, std::min(q + m, hi) - q, plain, other);
            q += m;
        }
        return;
    }
    if (std::span<const T> p = plain_lanes<T>(v); !p.empty()) plain(p.subspan(lo, hi - lo));
    else other(v, lo, hi);
}

}  // namespace

CellRef concat_chunk_rebuild(Kind kind, std::span<const ConcatPiece> pieces, uint64_t base, uint64_t start,
                             uint64_t end) {
    // Each piece's lanes [lo, hi) that fall in [start, end), in order.
    auto each_piece = [&](auto&& push_range) {
        uint64_t q = base;
        for (const ConcatPiece& v : pieces) {
            const uint64_t m = v.lanes;
            if (q >= end) break;
            if (q + m > start) push_range(v, start > q ? start - q : 0, std::min(q + m, end) - q);
            q += m;
        }
    };
    // Cells only: held lanes are of Int-laned and Float kinds.
    auto walk = [&](auto&& push_range) {
        each_piece([&](const ConcatPiece& v, uint64_t lo, uint64_t hi) {
            if (!v.cell) stop_assert("held lanes are of a kind of 8-byte lanes");
            push_range(v.cell, lo, hi);
        });
    };
    // Any piece: a cell's lanes through `fixed_range`, held lanes as they lie.
    auto walk_words = [&](auto&& plain, auto&& other) {
        each_piece([&](const ConcatPiece& v, uint64_t lo, uint64_t hi) {
            if (v.cell) fixed_range<uint64_t>(v.cell, lo, hi, plain, other);
            else plain(std::span<const uint64_t>(v.words + lo, hi - lo));
        });
    };
    // A kind of 8-byte lanes through its builder.
    auto words = [&]<class T, class B>(B b, void (*extend)(B&, std::span<const T>, ValidityIn),
                                       Lanes<T> (*decode)(const Cell*), CellRef (*finish)(B&&)) {
        walk_words(
            [&](std::span<const uint64_t> p) {
                extend(b, std::span(reinterpret_cast<const T*>(p.data()), p.size()), {});
            },
            [&](const Cell* c, uint64_t a, uint64_t z) {
                auto d = decode(c);
                extend(b, std::span<const T>(d.values).subspan(a, z - a),
                       std::span<const uint8_t>(d.validity).subspan(a, z - a));
            });
        return finish(std::move(b));
    };
    switch (kind) {
        case Kind::Bool: {
            BoolBuilder b = bool_builder_new();
            walk([&](const Cell* v, uint64_t lo, uint64_t hi) {
                auto d = vector_into_bool(v);
                bool_builder_extend(b, std::span<const uint8_t>(d.values).subspan(lo, hi - lo),
                                    std::span<const uint8_t>(d.validity).subspan(lo, hi - lo));
            });
            return bool_builder_finish(std::move(b));
        }
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: return words(int_builder_new(kind), int_builder_extend, vector_into_int, int_builder_finish);
        case Kind::Float:
            return words(float_builder_new(), float_builder_extend, vector_into_float, float_builder_finish);
        case Kind::Str: {
            StrBuilder b = str_builder_new();
            std::vector<Leaf> leaves;
            std::vector<uint8_t> mask;
            walk([&](const Cell* v, uint64_t lo, uint64_t hi) { rebuild_str_vector(b, v, lo, hi, leaves, mask); });
            return str_builder_finish(std::move(b));
        }
        case Kind::Table: break;
    }
    stop_unreachable("rejected by concat's entry guard");
}

namespace kernels {

KernelResult<CellRef> concat(std::vector<CellRef> columns) {
    if (columns.empty()) return fail(KernelError::type());
    const Kind kind = kind_from_byte(columns[0]->kind);
    if (kind == Kind::Table) return fail(KernelError::type());
    bool any_lanes = false;
    for (const CellRef& c : columns) {
        if (kind_from_byte(c->kind) != kind) return fail(KernelError::type());
        any_lanes |= c->lanes != 0;
    }
    if (!any_lanes) return columns[0];

    BlockList shared;
    for (const CellRef& c : columns) shared.contribute(c);
    columns.clear();
    const uint64_t total = shared.total;
    if (!concat_rebuilds(shared.blocks.size(), total)) return std::move(shared).form(kind);
    if (total < CONCAT_PARALLEL_MIN_LANES || effective_worker_count(host_resources()) < 2) {
        // Serially the blocks are read as one column, decoded at once.
        CellRef d = std::move(shared).form(kind);
        const ConcatPiece whole{d.get(), nullptr, total};
        return concat_chunk_rebuild(kind, std::span(&whole, 1), 0, 0, total);
    }
    std::vector<ConcatPiece> pieces;
    pieces.reserve(shared.blocks.size());
    for (const CellRef& b : shared.blocks) pieces.push_back({b.get(), nullptr, b->lanes});
    return concat_rebuild(kind, pieces, total);
}

}  // namespace kernels

void concat_blocks(const CellRef& col, std::vector<CellRef>& out) {
    BlockList list;
    list.blocks = std::move(out);
    list.contribute(col);
    out = std::move(list.blocks);
}

bool concat_rebuilds(uint64_t blocks, uint64_t total) {
    const uint64_t least = (total + BLOCK_LANES - 1) / BLOCK_LANES;
    return blocks > 1 && blocks > 8 * least;
}

CellRef concat_rebuild(Kind kind, std::span<const ConcatPiece> pieces, uint64_t total) {
    const uint64_t workers = effective_worker_count(host_resources());
    if (total < CONCAT_PARALLEL_MIN_LANES || workers < 2) return concat_chunk_rebuild(kind, pieces, 0, 0, total);
    std::vector<uint64_t> offsets;
    offsets.reserve(pieces.size() + 1);
    uint64_t at = 0;
    for (const ConcatPiece& p : pieces) {
        offsets.push_back(at);
        at += p.lanes;
    }
    offsets.push_back(at);

    // Ranges of whole 2048-lane blocks, balanced over the workers: every range
    // but the last starts and ends on a block boundary, so the rebuilt blocks
    // stay full.
    std::vector<RebuildRange> ranges;
    uint64_t s = 0;
    for (uint64_t part : split_balanced((total + BLOCK_LANES - 1) / BLOCK_LANES, workers)) {
        uint64_t e = std::min(s + part * BLOCK_LANES, total);
        ranges.push_back({s, e});
        s = e;
    }
    RebuildCtx ctx{kind, pieces, &offsets};
    std::vector<CellRef> rebuilt;
    if (ranges.size() == 1)
        rebuilt.push_back(rebuild_range(ctx, ranges[0]));
    else
        rebuilt = scoped_map(std::move(ranges), workers, ctx, &rebuild_range);

    BlockList out;
    for (const CellRef& r : rebuilt) out.contribute(r);
    return std::move(out).form(kind);
}

Result<CellRef> concat_named_column(std::string_view name, std::span<const CellRef> tables) {
    std::vector<CellRef> found;
    found.reserve(tables.size());
    for (const CellRef& t : tables) {
        Cell* c = table_column(t.get(), name);
        if (!c) return fail(EngineError::type());
        found.push_back(CellRef::retain(c));
    }
    auto r = kernels::concat(std::move(found));
    if (!r) return fail(r.error().to_engine());
    return std::move(*r);
}

}  // namespace dravik
