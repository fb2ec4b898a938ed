// Builders by kind, block-layout alignment and map-stage lineage.
#include "exec/mapops.h"

#include "blocks/leaf.h"
#include "decode/decode.h"
#include "scratch/leaf_str_visit.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// The empty builder of a column kind; none for a table, which no builder makes.
std::optional<ColumnBuilder> column_builder(Kind kind) {
    switch (kind) {
        case Kind::Bool: return bool_builder_new();
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        // The temporal kinds share IntBuilder, so the kind has to be handed over here; the variant
        // position alone could not recover it later.
        case Kind::Time: return int_builder_new(kind);
        case Kind::Float: return float_builder_new();
        case Kind::Str: return str_builder_new();
        default: return std::nullopt;
    }
}

}  // namespace

ColumnBuilder kind_builder(Kind kind) {
    std::optional<ColumnBuilder> b = column_builder(kind);
    // A table here breaks an internal invariant, hence stop_unreachable; builder_for_kind meets
    // the same empty result with an ordinary stop and its own message.
    if (!b) stop_unreachable("table columns never appear inside a map stage");
    return std::move(*b);
}

ColumnBuilder builder_for_kind(Kind kind) {
    std::optional<ColumnBuilder> b = column_builder(kind);
    if (!b) stop("table columns never appear as a group key or agg output");
    return std::move(*b);
}

void builder_push_val(ColumnBuilder& b, const Val& v) {
    // Once the indexes agree, each std::get below asks for the alternative actually held and
    // cannot throw.
    if (b.index() != v.index()) stop("agg builder kind mismatches the accumulator value's kind");
    switch (v.index()) {
        case 0: int_builder_push(std::get<IntBuilder>(b), std::get<int64_t>(v)); return;
        case 1: float_builder_push(std::get<FloatBuilder>(b), std::get<double>(v)); return;
        case 2: bool_builder_push(std::get<BoolBuilder>(b), std::get<bool>(v) ? 1 : 0); return;
        default: str_builder_push(std::get<StrBuilder>(b), std::get<std::string>(v)); return;
    }
}

void builder_push_null(ColumnBuilder& b) {
    std::visit(
        [](auto& bl) {
            using T = std::decay_t<decltype(bl)>;
            if constexpr (std::is_same_v<T, IntBuilder>) int_builder_push_null(bl);
            else if constexpr (std::is_same_v<T, FloatBuilder>) float_builder_push_null(bl);
            else if constexpr (std::is_same_v<T, BoolBuilder>) bool_builder_push_null(bl);
            else str_builder_push_null(bl);
        },
        b);
}

void finish_builders_into(std::vector<CellRef>& out, std::vector<ColumnBuilder>&& builders) {
    out.reserve(out.size() + builders.size());
    for (ColumnBuilder& b : builders) out.push_back(builder_finish(std::move(b)));
    // The finished builders are moved-from, and an rvalue reference does not empty the caller's
    // vector by itself, so it is cleared to keep them from being used again.
    builders.clear();
}

void push_str_sym8_value(PushStrSym8State& s, uint64_t lane, uint64_t symbol) {
    // Validity is tested first, so the symbol stored under a null lane is never turned into a
    // string.
    if (!s.validity.valid(lane)) {
        str_builder_push_null(*s.builder);
        return;
    }
    // A symbol unpacks to at most 8 bytes. The buffer dies with this call, so the builder has to
    // copy them.
    uint8_t b[8];
    uint32_t len = sym8_bytes(symbol, b);
    str_builder_push(*s.builder, {reinterpret_cast<const char*>(b), len});
}

// Defines the walks from the same list the header declares them from, so name, state and step
// cannot drift apart.
DV_BUILDER_SYM8_WALKS(DV_DEFINE_SYM8_WALK)

namespace {

// The lane index is ignored because the builder only appends; lanes must therefore be visited in
// order, nulls included, or later values would shift.
struct BuilderStrVisitor {
    StrBuilder* b;
    void on_str(uint64_t, const uint8_t* p, uint32_t len) { str_builder_push(*b, {reinterpret_cast<const char*>(p), len}); }
    void on_null(uint64_t) { str_builder_push_null(*b); }
};

void extend_str(StrBuilder& b, const Cell* column) {
    std::vector<Leaf> leaves;
    vector_leaves(column, leaves);
    std::vector<uint8_t> mask;
    BuilderStrVisitor vis{&b};
    for (const Leaf& leaf : leaves) {
        // Sym8For blocks skip the general visitor: their symbols are unpacked and pushed straight
        // into the builder. Both paths append to the same builder, so leaves of either sort may
        // alternate within a column.
        if (leaf.tag == LeafTag::Cell && leaf.cell()->enc() == Encoding::Sym8For) {
            PushStrSym8State st{{}, &b};
            run_sym8for_walk(leaf.cell(), st, &unpack_each_push_str_sym8, &push_str_sym8_value);
            continue;
        }
        leaf_str_visit(leaf, leaf.lanes, mask, vis);
    }
}

}  // namespace

void builder_extend_from_leaf(ColumnBuilder& b, const Cell* block) {
    const Kind k = block->kind_enum();
    std::visit(
        [&](auto& bl) {
            using T = std::decay_t<decltype(bl)>;
            if constexpr (std::is_same_v<T, IntBuilder>) {
                // This asks only for integer lanes, not for the builder's exact kind. Keeping Date
                // apart from Int is up to the caller, as align_column_blocks does by making the
                // builder from the column's own kind.
                DV_ASSERT_MSG(is_int_laned(k), "block kind matches the builder");
                auto l = vector_into_int(block);
                int_builder_extend(bl, l.values, l.validity);
            } else if constexpr (std::is_same_v<T, FloatBuilder>) {
                DV_ASSERT_MSG(k == Kind::Float, "block kind matches the builder");
                auto l = vector_into_float(block);
                float_builder_extend(bl, l.values, l.validity);
            } else if constexpr (std::is_same_v<T, BoolBuilder>) {
                DV_ASSERT_MSG(k == Kind::Bool, "block kind matches the builder");
                auto l = vector_into_bool(block);
                bool_builder_extend(bl, l.values, l.validity);
            } else {
                DV_ASSERT_MSG(k == Kind::Str, "block kind matches the builder");
                extend_str(bl, block);
            }
        },
        b);
}

CellRef builder_finish(ColumnBuilder&& b) {
    return std::visit(
        [](auto&& bl) -> CellRef {
            using T = std::decay_t<decltype(bl)>;
            if constexpr (std::is_same_v<T, IntBuilder>) return int_builder_finish(std::move(bl));
            else if constexpr (std::is_same_v<T, FloatBuilder>) return float_builder_finish(std::move(bl));
            else if constexpr (std::is_same_v<T, BoolBuilder>) return bool_builder_finish(std::move(bl));
            else return str_builder_finish(std::move(bl));
        },
        std::move(b));
}

namespace {

std::vector<uint64_t> layout_of(const std::vector<CellRef>& list) {
    std::vector<uint64_t> out;
    out.reserve(list.size());
    for (const CellRef& b : list) out.push_back(b->lanes);
    return out;
}

// For 5000 lanes the list must have (5000 + 2047) / 2048 = 3 blocks, the first two full. The last
// is not checked, as its 904 lanes follow from the total. Writing i + 1 < size keeps an empty list
// from wrapping around.
bool standard_layout(const std::vector<CellRef>& list, uint64_t lanes) {
    if (list.size() != (lanes + BLOCK_LANES - 1) / BLOCK_LANES) return false;
    for (size_t i = 0; i + 1 < list.size(); ++i)
        if (list[i]->lanes != BLOCK_LANES) return false;
    return true;
}

}  // namespace

std::vector<std::vector<CellRef>> align_column_blocks(const std::vector<CellRef>& columns) {
    std::vector<std::vector<CellRef>> lists;
    lists.reserve(columns.size());
    for (const CellRef& c : columns) lists.push_back(compact_column(c));
    if (lists.size() < 2) return lists;
    const auto first = layout_of(lists[0]);
    bool same = true;
    for (size_t i = 1; i < lists.size() && same; ++i) same = layout_of(lists[i]) == first;
    // A shared layout is kept even when it is not the standard one, since walking in lockstep
    // needs only equal block sizes.
    if (same) return lists;
    for (size_t i = 0; i < lists.size(); ++i) {
        const CellRef& col = columns[i];
        // With layouts {1000, 1048} and {2048}, only the first column is rebuilt. Sending every
        // odd list to the standard layout makes equal lengths agree without comparing pairs.
        if (standard_layout(lists[i], col->lanes)) continue;
        ColumnBuilder b = kind_builder(col->kind_enum());
        for (const CellRef& blk : lists[i]) builder_extend_from_leaf(b, blk.get());
        CellRef rebuilt = builder_finish(std::move(b));
        // The builder yields a single column cell, so it is split into its blocks again.
        lists[i] = compact_column(rebuilt);
    }
    return lists;
}

std::optional<Lineage> map_column_lineage(uint64_t n_inputs, const std::vector<std::string>& names,
                                          const std::vector<MapStep>& steps) {
    std::vector<std::pair<std::string, std::optional<uint64_t>>> cur;
    for (uint64_t j = 0; j < std::min<uint64_t>(n_inputs, names.size()); ++j) cur.emplace_back(names[j], j);
    for (const MapStep& step : steps) {
        const auto* proj = std::get_if<MapStep::Project>(&step.v);
        // Any step other than a projection ends the tracking, because outputs may then no longer
        // match their inputs lane for lane.
        if (!proj) return std::nullopt;
        // Collected apart from cur, so all expressions of a step see the columns as they were
        // before it. Projecting b as a and a as b over inputs a, b gives positions 1 and 0;
        // updating in place would give 1 and 1.
        std::vector<std::pair<std::string, std::optional<uint64_t>>> fresh;
        for (const auto& [name, prog] : proj->exprs) {
            std::optional<uint64_t> lin;
            // A pass-through is a program whose sole instruction loads a column into its output
            // register. The index refers to the current columns, so looking it up in cur carries
            // the original input position through several steps; a computed column stays without
            // one.
            if (prog.instrs.size() == 1) {
                const auto* c = prog.instrs[0].as<Instr::Col>();
                if (c && c->dst == prog.out && c->index < cur.size()) lin = cur[c->index].second;
            }
            fresh.emplace_back(name, lin);
        }
        if (proj->select) {
            cur = std::move(fresh);
            continue;
        }
        // Without select, existing columns stay: a matching name is overwritten in its place and a
        // new one goes to the end. Columns x, y with a step yielding y, z end up as x, y, z.
        for (auto& e : fresh) {
            bool replaced = false;
            for (auto& c : cur)
                if (c.first == e.first) {
                    c.second = e.second;
                    replaced = true;
                    break;
                }
            if (!replaced) cur.push_back(std::move(e));
        }
    }
    Lineage out;
    out.reserve(cur.size());
    for (auto& c : cur) out.push_back(c.second);
    return out;
}

}  // namespace dravik
