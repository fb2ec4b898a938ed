// Predicate evaluation over one block (see predicate.h). Between conjuncts the
// surviving rows are a byte mask; only at the end does it become a selection,
// and the columns are gathered only when asked to.
// The mask loops here are written to vectorise; the vectoriser's cheapest
// cost model (the default at -O2) leaves loops of run-time length scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")

#include "pipeline/predicate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "blocks/layout.h"
#include "kernels/isin.h"
#include "pipeline/eval.h"
#include "pipeline/predicate_leaves.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

[[noreturn]] void index_oob(uint64_t len, uint64_t index) {
    stop("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index));
}

using RowMask = std::optional<std::vector<uint8_t>>;

void combine(RowMask& r, std::vector<uint8_t> m) {
    if (!r) {
        r = std::move(m);
        return;
    }
    uint8_t* __restrict a = r->data();
    const uint8_t* __restrict b = m.data();
    const size_t k = std::min(r->size(), m.size());
    for (size_t i = 0; i < k; ++i) a[i] &= b[i];
}

// A conjunct of two instructions: a column and its membership test.
struct Membership {
    uint64_t column;
    const IsInSet* set;
};
std::optional<Membership> match_membership(const Program& p) {
    if (p.instrs.size() != 2) return std::nullopt;
    const auto* col = p.instrs[0].as<Instr::Col>();
    const auto* in = p.instrs[1].as<Instr::IsIn>();
    if (!col || !in || in->src != col->dst || in->dst != p.out || !in->set) return std::nullopt;
    return Membership{col->index, in->set.get()};
}

bool int_literal(const Literal& l) {
    auto t = l.tag();
    return t == Literal::Tag::Int || t == Literal::Tag::Date || t == Literal::Tag::Timestamp ||
           t == Literal::Tag::Time;
}

// The kind of a source column's cell; stops on a byte outside the kind list.
Kind cell_kind(const Cell* c) { return kind_from_byte(c->kind); }

// ---- statistics ----

template <class T>
StatsDecision decide_range(CmpOp op, T lo, T hi, T v) {
    switch (op) {
        case CmpOp::Eq:
            if (v < lo || v > hi) return StatsDecision::Fails;
            if (lo == hi && hi == v) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
        case CmpOp::Ne:
            if (lo == hi && hi == v) return StatsDecision::Fails;
            if (v < lo || v > hi) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
        case CmpOp::Lt:
            if (lo >= v) return StatsDecision::Fails;
            if (hi < v) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
        case CmpOp::Le:
            if (lo > v) return StatsDecision::Fails;
            if (hi <= v) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
        case CmpOp::Gt:
            if (hi <= v) return StatsDecision::Fails;
            if (lo > v) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
        case CmpOp::Ge:
            if (hi < v) return StatsDecision::Fails;
            if (lo >= v) return StatsDecision::PassesWhereValid;
            return StatsDecision::Undecided;
    }
    return StatsDecision::Undecided;
}

StatsDecision decide_f64(CmpOp op, double lo, double hi, double v) {
    // Comparisons with NaN are false: nothing is decided from them.
    if (std::isnan(v) || std::isnan(lo) || std::isnan(hi)) return StatsDecision::Undecided;
    return decide_range(op, lo, hi, v);
}

// Offsets of the set bits of every byte value, in ascending order, and
// their number (the baseline instruction set has no population count).
struct BitOffsets {
    uint8_t at[256][8];
    uint8_t count[256];
};
constexpr BitOffsets bit_offsets() {
    BitOffsets t{};
    for (int b = 0; b < 256; ++b) {
        int k = 0;
        for (int j = 0; j < 8; ++j)
            if (b >> j & 1) t.at[b][k++] = uint8_t(j);
        t.count[b] = uint8_t(k);
    }
    return t;
}
constexpr BitOffsets BIT_OFFSETS = bit_offsets();

// Bit j set when row j of the 16 at m is kept.
inline uint32_t row_bits16(const uint8_t* m) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
    return uint32_t(_mm_movemask_epi8(_mm_slli_epi16(v, 7)));
#else
    uint64_t lo, hi;
    std::memcpy(&lo, m, 8);
    std::memcpy(&hi, m + 8, 8);
    constexpr uint64_t ONES = 0x0101010101010101ull, GATHER = 0x0102040810204080ull;
    return uint32_t(((lo & ONES) * GATHER) >> 56) | uint32_t(((hi & ONES) * GATHER) >> 56) << 8;
#endif
}

}  // namespace

// Counted first, then sixteen rows at a time their bits gather into one word
// and the offsets of each byte of it are written without a branch per row
// (the writes run up to 15 entries past the kept count).
std::vector<uint32_t> kept_row_indexes(std::span<const uint8_t> rows) {
    const uint8_t* m = rows.data();
    const size_t len = rows.size();
    const auto& count = BIT_OFFSETS.count;
    size_t kept = 0, r = 0;
    for (; r + 16 <= len; r += 16) {
        const uint32_t bits = row_bits16(m + r);
        kept += count[bits & 255] + count[bits >> 8];
    }
    for (; r < len; ++r) kept += m[r] & 1;
    std::vector<uint32_t> sel(kept + 16);
    uint32_t* out = sel.data();
    size_t k = 0;
    for (r = 0; r + 16 <= len; r += 16) {
        const uint32_t bits = row_bits16(m + r);
        const uint8_t* lo = BIT_OFFSETS.at[bits & 255];
        const uint8_t* hi = BIT_OFFSETS.at[bits >> 8];
        for (int j = 0; j < 8; ++j) out[k + j] = uint32_t(r) + lo[j];
        k += count[bits & 255];
        for (int j = 0; j < 8; ++j) out[k + j] = uint32_t(r) + 8 + hi[j];
        k += count[bits >> 8];
    }
    for (; r < len; ++r) {
        out[k] = uint32_t(r);
        k += m[r] & 1;
    }
    sel.resize(kept);
    return sel;
}

StatsDecision decide_from_stats(const ColumnStats& s, CmpOp op, const Literal& lit) {
    StatsDecision d = StatsDecision::Undecided;
    switch (s.tag) {
        case ColumnStats::Tag::IntRange:
            if (int_literal(lit)) d = decide_range(op, s.int_min, s.int_max, lit.as_int());
            else if (lit.tag() == Literal::Tag::Float)
                d = decide_f64(op, double(s.int_min), double(s.int_max), lit.as_float());
            break;
        case ColumnStats::Tag::FloatRange:
            if (lit.tag() == Literal::Tag::Int) d = decide_f64(op, s.float_min, s.float_max, double(lit.as_int()));
            else if (lit.tag() == Literal::Tag::Float) d = decide_f64(op, s.float_min, s.float_max, lit.as_float());
            break;
        case ColumnStats::Tag::KeyRange:
            if (lit.tag() == Literal::Tag::Str) {
                if (auto key = pack_sym8(lit.as_str())) d = decide_range(op, s.key_min, s.key_max, *key);
            }
            break;
        case ColumnStats::Tag::None: break;
    }
    if (d == StatsDecision::PassesWhereValid && s.all_valid) return StatsDecision::Passes;
    return d;
}

Result<Block> eval_predicate(std::span<const Program> conjuncts, Block block, bool gather, OpCounts& counts) {
    if (conjuncts.empty()) return block;
    const uint64_t n = block.rows;
    auto emptied = [&]() -> Result<Block> { return block_take(block.columns, Selection{}); };
    auto source_of = [&](uint64_t c) -> const LaneSourceRc* {
        if (c >= block.columns.size()) index_oob(block.columns.size(), c);
        return block.columns[c].source();
    };

    // Column-literal conjuncts, grouped by column in order of first appearance.
    struct Group {
        uint64_t column;
        std::vector<size_t> conjuncts;
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < conjuncts.size(); ++i) {
        auto m = match_col_cmp_lit(conjuncts[i]);
        if (!m) continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.column == m->index; });
        if (g == groups.end()) groups.push_back({m->index, {i}});
        else g->conjuncts.push_back(i);
    }

    std::vector<uint8_t> handled(conjuncts.size(), 0);
    RowMask rows;

    for (const Group& g : groups) {
        const LaneSourceRc* src = source_of(g.column);
        if (!src) continue;
        std::vector<Condition> conds;
        conds.reserve(g.conjuncts.size());
        for (size_t i : g.conjuncts) {
            auto m = match_col_cmp_lit(conjuncts[i]);
            if (!m) stop("grouped above");
            conds.push_back(Condition{m->op, *m->lit});
        }
        // The block's statistics may decide the whole group.
        const ColumnStats stats = (*src)->stats();
        bool all_pass = true;
        for (const Condition& c : conds) {
            StatsDecision d = decide_from_stats(stats, c.op, c.literal);
            if (d == StatsDecision::Fails) return emptied();
            all_pass &= d == StatsDecision::Passes;
        }
        if (all_pass) {
            for (size_t i : g.conjuncts) handled[i] = 1;
            continue;
        }
        ConditionBytes answer = DV_TRY((*src)->eval_conditions(conds));
        if (!answer && conds.size() >= 2) {
            CellRef cell = (*src)->cell();
            if (cell && is_int_laned(cell_kind(cell.get())) &&
                std::all_of(conds.begin(), conds.end(), [](const Condition& c) { return int_literal(c.literal); })) {
                std::vector<IntCondition> ints;
                for (const Condition& c : conds) ints.push_back({c.op, c.literal.as_int()});
                answer = int_conditions_on_leaves(cell.get(), ints);
            }
        }
        if (!answer) continue;
        counts.bump(OpCounter::CmpEncoded);
        combine(rows, std::move(*answer));
        for (size_t i : g.conjuncts) handled[i] = 1;
    }

    for (size_t i = 0; i < conjuncts.size(); ++i) {
        if (handled[i]) continue;
        const Program& p = conjuncts[i];
        std::optional<std::vector<uint8_t>> answer;

        if (auto mem = match_membership(p)) {
            if (const LaneSourceRc* src = source_of(mem->column)) {
                if (mem->set->variant == IsInSet::Variant::Str) {
                    ColumnStats s = (*src)->stats();
                    if (s.tag == ColumnStats::Tag::KeyRange) {
                        const auto& keys = mem->set->str.symbols;
                        auto it = std::lower_bound(keys.begin(), keys.end(), s.key_min);
                        if (it == keys.end() || *it > s.key_max) return emptied();
                        if (s.key_min == s.key_max && s.all_valid && *it == s.key_min) continue;
                    }
                }
                if (CellRef cell = (*src)->cell()) {
                    Kind k = cell_kind(cell.get());
                    auto v = mem->set->variant;
                    bool pairs = (v == IsInSet::Variant::Str && k == Kind::Str) ||
                                 (v == IsInSet::Variant::Int && is_int_laned(k)) ||
                                 (v == IsInSet::Variant::Float && k == Kind::Float);
                    if (pairs) answer = membership_on_leaves(cell.get(), *mem->set);
                }
            }
        } else if (auto m = match_col_cmp_lit(p)) {
            if (const LaneSourceRc* src = source_of(m->index)) {
                StatsDecision d = decide_from_stats((*src)->stats(), m->op, *m->lit);
                if (d == StatsDecision::Fails) return emptied();
                if (d == StatsDecision::Passes) continue;
                if (CellRef cell = (*src)->cell()) {
                    Kind k = cell_kind(cell.get());
                    if (int_literal(*m->lit) && is_int_laned(k))
                        answer = int_condition_on_leaves(cell.get(), m->op, m->lit->as_int());
                    else if (m->lit->tag() == Literal::Tag::Str && k == Kind::Str)
                        answer = str_condition_on_leaves(cell.get(), m->op, m->lit->as_str());
                    else if (k == Kind::Float && m->lit->tag() == Literal::Tag::Float)
                        answer = float_condition_on_leaves(cell.get(), m->op, m->lit->as_float());
                    else if (k == Kind::Float && m->lit->tag() == Literal::Tag::Int)
                        answer = float_condition_on_leaves(cell.get(), m->op, double(m->lit->as_int()));
                }
            }
        }
        if (answer) {
            counts.bump(OpCounter::CmpEncoded);
            combine(rows, std::move(*answer));
            continue;
        }

        // The block evaluator answers.
        VectorRc v = DV_TRY(eval_out_slot(p, block.columns, n, counts));
        const std::optional<std::vector<uint8_t>>& valid = v->validity;
        auto valid_at = [&](uint64_t r) -> uint8_t {
            if (!valid) return 1;
            if (r >= valid->size()) index_oob(valid->size(), r);
            return (*valid)[r] & 1;
        };
        std::vector<uint8_t> mask;
        if (const auto* b = v->lanes.as<vec::Lanes::Bool>()) {
            const size_t len = b->values.size();
            const uint8_t* __restrict val = b->values.data();
            const uint8_t* __restrict ok = nullptr;
            if (valid) {
                if (valid->size() < len) index_oob(valid->size(), len - 1);
                ok = valid->data();
            }
            if (rows) {
                // ANDed straight into the rows kept so far: no mask of its own.
                uint8_t* __restrict out = rows->data();
                const size_t k = std::min(rows->size(), len);
                if (ok) for (size_t r = 0; r < k; ++r) out[r] &= val[r] & ok[r] & 1;
                else for (size_t r = 0; r < k; ++r) out[r] &= val[r] & 1;
                continue;
            }
            mask.resize(len);
            uint8_t* __restrict out = mask.data();
            if (ok) for (size_t r = 0; r < len; ++r) out[r] = val[r] & ok[r] & 1;
            else for (size_t r = 0; r < len; ++r) out[r] = val[r] & 1;
        } else if (const auto* bits = v->lanes.as<vec::Lanes::BoolBits>()) {
            const Cell* c = bits->cell.get();
            mask.resize(c->lanes);
            for (uint64_t r = 0; r < c->lanes; ++r) mask[r] = ((c->payload[r >> 3] >> (r & 7)) & 1) & valid_at(r);
        } else if (const auto* k = v->lanes.as<vec::Lanes::Const>()) {
            if (k->value.tag == ConstValue::Tag::Bool && k->value.b) continue;
            return emptied();
        } else {
            stop_unreachable("predicates type to Bool, see schema::expr_kind");
        }
        combine(rows, std::move(mask));
    }

    if (!rows) return block;
    std::vector<uint32_t> sel = kept_row_indexes(*rows);
    if (sel.size() == n) return block;
    if (gather || sel.empty()) return block_take(block.columns, sel);
    block.selection = std::move(sel);
    return block;
}

}  // namespace dravik
