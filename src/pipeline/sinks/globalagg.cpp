// Global-aggregate sink: template, lane state, push with its block partials,
// and the combining finish.
#include "pipeline/sinks/globalagg.h"

#include <cmath>
#include <cstring>
#include <span>
#include <type_traits>

#include "blocks/layout.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/group.h"
#include "exec/mapops.h"
#include "exec/query.h"
#include "kernels/agg.h"
#include "pipeline/eval.h"
#include "pipeline/predicate.h"
#include "pipeline/mod/dispatch.h"
#include "pipeline/mod/run.h"
#include "pipeline/vector.h"

namespace dravik {

// ---- template and lane state ----

std::optional<GlobalAggSink> globalagg_sink_new(std::vector<AggSpec> aggs, std::vector<Kind> input_kinds,
                                                uint64_t budget_bytes) {
    auto layout = row_layout({}, aggs, input_kinds);
    if (!layout || layout->slots.size() != aggs.size()) return std::nullopt;
    GlobalAggSink s;
    s.aggs = std::move(aggs);
    s.input_kinds = std::move(input_kinds);
    s.layout = std::move(*layout);
    s.budget = std::make_shared<MemBudget>(budget_bytes);
    return s;
}

std::optional<GlobalAggSink> globalagg_sink_new(std::vector<AggSpec> aggs, std::vector<Kind> input_kinds,
                                                const QueryCtx& ctx) {
    auto s = globalagg_sink_new(std::move(aggs), std::move(input_kinds), ~uint64_t(0));
    if (!s) return s;
    const bool grows = std::any_of(s->layout.slots.begin(), s->layout.slots.end(),
                                   [](const SlotDesc& d) { return is_side_kind(d.kind); });
    if (grows || query_memory_budget_is_set(ctx)) s->budget->limit = query_memory_budget(ctx);
    return s;
}

Result<GlobalAggSink> globalagg_sink_for(const std::vector<Kind>& column_kinds, const std::vector<AggSpec>& aggs,
                                         const QueryCtx& ctx) {
    std::vector<CellRef> probe;
    for (Kind k : column_kinds) probe.push_back(null_block(k, 1));
    std::vector<const Program*> progs;
    for (const AggSpec& a : aggs) progs.push_back(&a.input);
    auto kinds = probe_kinds(progs, probe);
    if (!kinds) return fail(kinds.error().to_engine());
    auto sink = globalagg_sink_new(aggs, std::move(*kinds), ctx);
    if (!sink) stop("the planner types every aggregate the row table holds");
    return std::move(*sink);
}

GlobalAggState globalagg_new_state(const GlobalAggSink& sink) {
    GlobalAggState st{RowTable(sink.layout, 16, sink.budget.get()), {}, {}, {}, &sink};
    for (const SlotDesc& d : sink.layout.slots) st.text_flags.push_back(is_text_slot(d.kind) ? 1 : 0);
    return st;
}

// ---- push ----

namespace {

// The lane's single row, inserted on first use.
uint64_t single_row(GlobalAggState& st) {
    if (st.row == GlobalAggState::NO_ROW) st.row = rowtable_find_or_insert(st.table, 0, nullptr);
    return st.row;
}

// The aggregates that reduce a block to one partial value.
enum class Partial : uint8_t { None, Count, SumInt, SumFloat, Mean, MinInt, MaxInt, MinFloat, MaxFloat, Moments };

Partial partial_of(const SlotDesc& d) {
    switch (d.kind) {
        case SlotKind::Count: return Partial::Count;
        case SlotKind::SumInt: return Partial::SumInt;
        case SlotKind::SumFloat: return Partial::SumFloat;
        case SlotKind::Mean: return Partial::Mean;
        case SlotKind::MinMaxInt: return d.param ? Partial::MinInt : Partial::MaxInt;
        case SlotKind::MinMaxFloat: return d.param ? Partial::MinFloat : Partial::MaxFloat;
        case SlotKind::Std:
        case SlotKind::Var: return Partial::Moments;
        default: return Partial::None;
    }
}

// The block column a program reads when it is exactly one column read.
std::optional<uint64_t> plain_column(const Program& p) {
    if (p.instrs.size() != 1) return std::nullopt;
    const auto* c = p.instrs[0].as<Instr::Col>();
    if (!c || c->dst != p.out) return std::nullopt;
    return c->index;
}

// One lane value of a one-lane kernel result.
std::optional<int64_t> one_int(const CellRef& c) {
    Lanes<int64_t> l = vector_into_int(c.get());
    if (l.values.empty() || !l.validity[0]) return std::nullopt;
    return l.values[0];
}
std::optional<double> one_float(const CellRef& c) {
    Lanes<double> l = vector_into_float(c.get());
    if (l.values.empty() || !l.validity[0]) return std::nullopt;
    return l.values[0];
}

// A block's mean partial as the row takes it: n valid lanes and the block's
// mean times n (the block's agg_mean over its agg_count).
void add_block_mean(RowTable& t, uint64_t h, uint64_t slot, uint64_t n, const MeanParts& parts) {
    if (n == 0 || parts.count == 0) return;
    const double m = parts.total / double(parts.count);
    rowtable_add_mean(t, h, slot, n, m * double(n));
}

// Adds the partials of the blocks waiting for aggregate i to its slot, in
// block order (an Int sum's group as one wrapping total).
void add_waiting_sums(GlobalAggState& st, uint64_t h, uint64_t i) {
    if (i >= st.waiting_sums.size() || st.waiting_sums[i].empty()) return;
    std::vector<CellRef>& w = st.waiting_sums[i];
    const Cell* blocks[SUM_GROUP];
    for (size_t k = 0; k < w.size(); ++k) blocks[k] = w[k].get();
    const std::span<const Cell* const> group(blocks, w.size());
    const Partial p = partial_of(st.table.layout.slots[i]);
    if (p == Partial::SumInt) {
        rowtable_update_i64(st.table, h, i, int_block_sum(group));
    } else {
        double sums[SUM_GROUP];
        block_f64_sums(group, sums);
        for (size_t k = 0; k < w.size(); ++k) {
            if (p == Partial::Mean) add_block_mean(st.table, h, i, BLOCK_LANES, MeanParts{BLOCK_LANES, 0.0 + sums[k]});
            else rowtable_update_f64(st.table, h, i, sums[k]);
        }
    }
    w.clear();
}

// A block's Float vectors without a mask whose sums (of a Float sum or
// mean) are taken side by side: each one's lane-order sum from 0.0, as
// apply_vector_partial takes it, with the chains of additions of up to
// SUM_GROUP aggregates overlapping.
struct WaitingFloatVectors {
    uint64_t slots[SUM_GROUP];
    bool means[SUM_GROUP];
    VectorRc vectors[SUM_GROUP];
    int held = 0;
};

// Whether v waits among w's vectors: a maskless Float vector of n lanes.
bool waits_as_float_vector(const Vector& v, uint64_t n) {
    const auto* a = v.lanes.as<vec::Lanes::F64>();
    return a && !v.validity && a->values.size() == n;
}

void add_float_vector_sums(RowTable& t, uint64_t h, WaitingFloatVectors& w, uint64_t n) {
    if (w.held == 0) return;
    const double* arrays[SUM_GROUP];
    for (int k = 0; k < w.held; ++k) arrays[k] = w.vectors[k]->lanes.as<vec::Lanes::F64>()->values.data();
    double sums[SUM_GROUP];
    f64_array_sums(std::span(arrays, size_t(w.held)), n, sums);
    for (int k = 0; k < w.held; ++k) {
        if (n && w.means[k]) rowtable_add_mean(t, h, w.slots[k], n, sums[k]);
        else if (n) rowtable_update_f64(t, h, w.slots[k], sums[k]);
        w.vectors[k] = VectorRc();
    }
    w.held = 0;
}

// Whether a block's cell waits to be summed with the next such blocks, side
// by side: a full plain block without a mask, of the sum's own kind or of
// either kind for a mean.
bool waits_for_group(Partial p, const Cell* cell) {
    const Kind kind = kind_from_byte(cell->kind);
    return ((p == Partial::SumInt && kind == Kind::Int) || (p == Partial::SumFloat && kind == Kind::Float) ||
            (p == Partial::Mean && (kind == Kind::Int || kind == Kind::Float))) &&
           sum_side_by_side(cell);
}

// Whole-column kernel on the block cell, applied to the single row. Counts,
// sums and the extremes of int-laned and Float cells come back as plain
// values (no one-lane result column per block).
KernelResult<void> apply_cell_partial(RowTable& t, uint64_t h, uint64_t slot, Partial p, const CellRef& cell) {
    const Kind kind = kind_from_byte(cell->kind);
    switch (p) {
        case Partial::Count: rowtable_add_i64(t, h, slot, int64_t(DV_TRY(column_valid_count(cell.get())))); break;
        case Partial::SumInt:
            if (kind == Kind::Int) rowtable_update_i64(t, h, slot, DV_TRY(int_column_sum(cell.get())));
            else if (auto s = one_int(DV_TRY(agg_sum(cell)))) rowtable_update_i64(t, h, slot, *s);
            break;
        case Partial::SumFloat:
            if (kind == Kind::Float) rowtable_update_f64(t, h, slot, DV_TRY(float_column_sum(cell.get())));
            else if (auto s = one_float(DV_TRY(agg_sum(cell)))) rowtable_update_f64(t, h, slot, *s);
            break;
        case Partial::Mean: {
            const uint64_t n = DV_TRY(column_valid_count(cell.get()));
            if (n == 0) break;
            add_block_mean(t, h, slot, n, DV_TRY(column_mean_parts(cell.get())));
            break;
        }
        case Partial::MinInt:
        case Partial::MaxInt:
            if (is_int_laned(kind)) {
                if (IntMinMax r = int_min_max(cell.get()); r.has_value)
                    rowtable_update_i64(t, h, slot, p == Partial::MinInt ? r.min : r.max);
            } else if (auto v = one_int(DV_TRY(p == Partial::MinInt ? agg_min(cell) : agg_max(cell)))) {
                rowtable_update_i64(t, h, slot, *v);
            }
            break;
        case Partial::MinFloat:
        case Partial::MaxFloat:
            if (kind == Kind::Float) {
                if (FloatMinMax r = float_min_max(cell.get()); r.has_value)
                    rowtable_update_f64(t, h, slot, p == Partial::MinFloat ? r.min : r.max);
            } else if (auto v = one_float(DV_TRY(p == Partial::MinFloat ? agg_min(cell) : agg_max(cell)))) {
                rowtable_update_f64(t, h, slot, *v);
            }
            break;
        case Partial::Moments:
        case Partial::None: stop_unreachable("only partial classes reach the whole-column path");
    }
    return {};
}

// ---- block partials over integer lanes ----
//
// Each fold sees the valid values of one block: `add` one value, `run` a
// value repeated n times. Integer sums wrap.

struct SumFold {
    uint64_t sum = 0, n = 0;
    void add(int64_t v) { sum += uint64_t(v), ++n; }
    void run(int64_t v, uint64_t k) { sum += uint64_t(v) * k, n += k; }
};
struct MeanFold {
    double sum = 0;
    uint64_t n = 0;
    void add(int64_t v) { sum += double(v), ++n; }
    void run(int64_t v, uint64_t k) {
        for (uint64_t i = 0; i < k; ++i) sum += double(v);
        n += k;
    }
};
template <bool Min>
struct ExtremeFold {
    int64_t best = Min ? INT64_MAX : INT64_MIN;
    bool seen = false;
    void add(int64_t v) {
        best = Min ? (v < best ? v : best) : (v > best ? v : best);
        seen = true;
    }
    void run(int64_t v, uint64_t k) {
        if (k) add(v);
    }
};

inline bool lane_valid(const std::vector<uint8_t>* ok, uint64_t r) { return !ok || ((*ok)[r] & 1); }

template <class T, class F>
void fold_array(const T* values, uint64_t n, const std::vector<uint8_t>* ok, F& f) {
    if (!ok) {
        for (uint64_t r = 0; r < n; ++r) f.add(int64_t(values[r]));
        return;
    }
    const uint8_t* m = ok->data();
    for (uint64_t r = 0; r < n; ++r)
        if (m[r] & 1) f.add(int64_t(values[r]));
}

// Folds the valid lanes of an integer-class vector; false when the lane form
// has no integer partial (the caller falls back to row updates). A Null
// constant folds nothing.
template <class F>
bool fold_int_lanes(const Vector& v, F& f) {
    using L = vec::Lanes;
    const std::vector<uint8_t>* ok = v.validity ? &*v.validity : nullptr;
    switch (v.lanes.tag()) {
        case L::Tag::I64: {
            const auto& a = std::get<L::I64>(v.lanes.v).values;
            if (ok && ok->size() < a.size()) return false;
            fold_array(a.data(), a.size(), ok, f);
            return true;
        }
        case L::Tag::IntDict: {
            const auto& a = std::get<L::IntDict>(v.lanes.v);
            const Cell* c = a.cell.get();
            if (c->payload_len < c->lanes || (ok && ok->size() < c->lanes)) return false;
            for (uint64_t r = 0; r < c->lanes; ++r) {
                if (!lane_valid(ok, r)) continue;
                const uint8_t code = c->payload[r];
                if (code >= a.values.size()) [[unlikely]]
                    stop_index(a.values.size(), code);
                f.add(a.values[code]);
            }
            return true;
        }
        case L::Tag::For: {
            const auto& a = std::get<L::For>(v.lanes.v);
            if (ok && ok->size() < a.codes.size()) return false;
            std::visit(
                [&](const auto& codes) {
                    const uint64_t base = uint64_t(a.base);
                    struct Rebased {
                        F& f;
                        uint64_t base;
                        void add(int64_t c) { f.add(int64_t(base + uint64_t(c))); }
                    } rb{f, base};
                    fold_array(codes.data(), codes.size(), ok, rb);
                },
                a.codes.codes);
            return true;
        }
        case L::Tag::Rle: {
            const auto& r = std::get<L::Rle>(v.lanes.v).runs;
            if (!ok) {
                uint64_t prev = 0;
                for (size_t j = 0; j < r.values.size(); ++j) {
                    f.run(r.values[j], r.ends[j] - prev);
                    prev = r.ends[j];
                }
                return true;
            }
            if (ok->size() < r.total) return false;
            uint64_t lane = 0;
            for (size_t j = 0; j < r.values.size(); ++j)
                for (; lane < r.ends[j]; ++lane)
                    if (lane_valid(ok, lane)) f.add(r.values[j]);
            return true;
        }
        case L::Tag::Delta: {
            const auto& d = std::get<L::Delta>(v.lanes.v);
            uint64_t cur = uint64_t(d.first);
            f.add(int64_t(cur));
            std::visit(
                [&](const auto& codes) {
                    for (auto c : codes) {
                        cur += uint64_t(d.min_delta) + uint64_t(c);
                        f.add(int64_t(cur));
                    }
                },
                d.codes.codes);
            return true;
        }
        case L::Tag::Seq: {
            const auto& s = std::get<L::Seq>(v.lanes.v);
            for (uint64_t r = 0; r < s.lanes; ++r) f.add(int64_t(uint64_t(s.start) + r * uint64_t(s.step)));
            return true;
        }
        case L::Tag::Const: {
            const auto& c = std::get<L::Const>(v.lanes.v);
            if (c.value.tag == ConstValue::Tag::Null) return true;
            if (c.value.tag != ConstValue::Tag::Int) return false;
            f.run(c.value.i, c.lanes);
            return true;
        }
        default: return false;
    }
}

// Sum of a sequence of n lanes: n * start + step * n(n-1)/2, wrapping.
uint64_t seq_sum(int64_t start, int64_t step, uint64_t n) {
    const unsigned __int128 tri = (unsigned __int128)n * (n ? n - 1 : 0) / 2;
    return uint64_t(n) * uint64_t(start) + uint64_t(tri) * uint64_t(step);
}

// The number of valid lanes, or none when the form is left to row updates.
std::optional<uint64_t> count_partial(const Vector& v) {
    using L = vec::Lanes;
    switch (v.lanes.tag()) {
        case L::Tag::Str: {
            uint64_t n = 0;
            for (uint8_t b : std::get<L::Str>(v.lanes.v).views.validity) n += b & 1;
            return n;
        }
        case L::Tag::DictText: return std::nullopt;
        case L::Tag::Const: {
            const auto& c = std::get<L::Const>(v.lanes.v);
            return c.value.tag == ConstValue::Tag::Null ? 0 : c.lanes;
        }
        case L::Tag::Seq: return std::get<L::Seq>(v.lanes.v).lanes;
        case L::Tag::Delta: return std::get<L::Delta>(v.lanes.v).codes.size() + 1;
        default: break;
    }
    if (v.validity) {
        uint64_t n = 0;
        for (uint8_t b : *v.validity) n += b & 1;
        return n;
    }
    return v.size();
}

// Applies the block partial of class p over v; false when v's lane form has
// none for p.
bool apply_vector_partial(RowTable& t, uint64_t h, uint64_t slot, Partial p, const Vector& v) {
    using L = vec::Lanes;
    const std::vector<uint8_t>* ok = v.validity ? &*v.validity : nullptr;
    switch (p) {
        case Partial::Count: {
            auto n = count_partial(v);
            if (!n) return false;
            rowtable_add_i64(t, h, slot, int64_t(*n));
            return true;
        }
        case Partial::SumInt: {
            if (const auto* s = v.lanes.as<L::Seq>()) {
                if (s->lanes) rowtable_update_i64(t, h, slot, int64_t(seq_sum(s->start, s->step, s->lanes)));
                return true;
            }
            SumFold f;
            if (!fold_int_lanes(v, f)) return false;
            if (f.n) rowtable_update_i64(t, h, slot, int64_t(f.sum));
            return true;
        }
        case Partial::Mean: {
            if (const auto* a = v.lanes.as<L::F64>()) {
                if (ok && ok->size() < a->values.size()) return false;
                double sum = 0;
                uint64_t n = 0;
                if (!ok) {
                    for (double x : a->values) sum += x;
                    n = a->values.size();
                } else {
                    for (uint64_t r = 0; r < a->values.size(); ++r)
                        if ((*ok)[r] & 1) sum += a->values[r], ++n;
                }
                if (n) rowtable_add_mean(t, h, slot, n, sum);
                return true;
            }
            if (const auto* c = v.lanes.as<L::Const>(); c && c->value.tag == ConstValue::Tag::Int) {
                if (c->lanes) rowtable_add_mean(t, h, slot, c->lanes, double(c->lanes) * double(c->value.i));
                return true;
            }
            MeanFold f;
            if (!fold_int_lanes(v, f)) return false;
            if (f.n) rowtable_add_mean(t, h, slot, f.n, f.sum);
            return true;
        }
        case Partial::MinInt:
        case Partial::MaxInt: {
            const bool min = p == Partial::MinInt;
            // A run's two ends bound it only when it does not wrap; a run that
            // wraps is folded lane by lane below.
            if (const auto* s = v.lanes.as<L::Seq>(); s && sequence_end_fits(s->start, s->step, s->lanes)) {
                if (!s->lanes) return true;
                const int64_t first = s->start;
                const int64_t last = int64_t(uint64_t(s->start) + (s->lanes - 1) * uint64_t(s->step));
                rowtable_update_i64(t, h, slot, min ? std::min(first, last) : std::max(first, last));
                return true;
            }
            if (min) {
                ExtremeFold<true> f;
                if (!fold_int_lanes(v, f)) return false;
                if (f.seen) rowtable_update_i64(t, h, slot, f.best);
            } else {
                ExtremeFold<false> f;
                if (!fold_int_lanes(v, f)) return false;
                if (f.seen) rowtable_update_i64(t, h, slot, f.best);
            }
            return true;
        }
        case Partial::SumFloat:
        case Partial::MinFloat:
        case Partial::MaxFloat: {
            const auto* a = v.lanes.as<L::F64>();
            if (!a || (ok && ok->size() < a->values.size())) return false;
            const double* x = a->values.data();
            const uint64_t n = a->values.size();
            if (p == Partial::SumFloat) {
                double sum = 0;
                uint64_t seen = 0;
                if (!ok) {
                    for (uint64_t r = 0; r < n; ++r) sum += x[r];
                    seen = n;
                } else {
                    for (uint64_t r = 0; r < n; ++r)
                        if ((*ok)[r] & 1) sum += x[r], ++seen;
                }
                if (seen) rowtable_update_f64(t, h, slot, sum);
                return true;
            }
            // NaN never decides; ties (0.0 against -0.0 included) keep the
            // earlier lane.
            const bool min = p == Partial::MinFloat;
            double best = 0;
            bool seen = false;
            for (uint64_t r = 0; r < n; ++r) {
                if (ok && !((*ok)[r] & 1)) continue;
                const double y = x[r];
                if (y != y) continue;
                if (!seen || (min ? y < best : y > best)) best = y, seen = true;
            }
            if (seen) rowtable_update_f64(t, h, slot, best);
            return true;
        }
        case Partial::Moments:
        case Partial::None: return false;
    }
    return false;
}

// Std and Var: the block's moments from two passes over its valid values
// (their mean, then the squared deviations), merged into the slot with
// Chan's rule; false for lane forms without numeric values.
struct CollectFold {
    std::vector<double>& out;
    void add(int64_t v) { out.push_back(double(v)); }
    void run(int64_t v, uint64_t k) { out.insert(out.end(), k, double(v)); }
};

bool apply_moments_partial(RowTable& t, uint64_t h, uint64_t slot, const Vector& v, std::vector<double>& xs) {
    using L = vec::Lanes;
    xs.clear();
    if (const auto* a = v.lanes.as<L::F64>()) {
        const std::vector<uint8_t>* ok = v.validity ? &*v.validity : nullptr;
        if (ok && ok->size() < a->values.size()) return false;
        if (!ok) {
            xs.assign(a->values.begin(), a->values.end());
        } else {
            for (uint64_t r = 0; r < a->values.size(); ++r)
                if ((*ok)[r] & 1) xs.push_back(a->values[r]);
        }
    } else {
        CollectFold f{xs};
        if (!fold_int_lanes(v, f)) return false;
    }
    if (xs.empty()) return true;
    Moments b;
    b.n = xs.size();
    double sum = 0;
    for (double x : xs) sum += x;
    b.mean = sum / double(b.n);
    double m2 = 0;
    for (double x : xs) m2 += (x - b.mean) * (x - b.mean);
    b.m2 = m2;
    uint8_t* p = t.row(h) + t.layout.slots[slot].offset;
    Moments m;
    std::memcpy(&m, p, sizeof(Moments));
    m.merge(b);
    std::memcpy(p, &m, sizeof(Moments));
    return true;
}

// ---- partials over a pending selection ----
//
// A filtered block reaches the sink with its kept rows as a selection. The
// count, sum and extremes of a source column read only the selected lanes
// of its block cell where they lie, so a column that is only counted or
// folded is never gathered. The lanes fold in selection order, the order
// the gathered column would have.

// The plain cell of a source column of the block's rows whose selected
// lanes a partial may read in place, or null: 8-byte lanes, and a validity
// mask wherever the cell has nulls.
const Cell* selected_cell(const BlockColumn& col, uint64_t rows, CellRef& hold) {
    const LaneSourceRc* src = col.source();
    if (!src) return nullptr;
    hold = (*src)->cell();
    const Cell* c = hold.get();
    if (!c || c->lanes != rows || !plain_words_fit(c, rows)) return nullptr;
    if ((c->attrs & attrs::HAS_NULLS) && !block_mask(c)) return nullptr;
    return c;
}

// Whether aggregate a of partial class p can fold the block's selected rows
// without gathering them.
bool folds_selected(const AggSpec& a, Partial p, const Block& block) {
    if (a.second) return false;
    const auto c = plain_column(a.input);
    if (!c || *c >= block.columns.size()) return false;
    const BlockColumn& col = block.columns[*c];
    const LaneSourceRc* src = col.source();
    if (!src) return false;
    if (p == Partial::Count && (*src)->stats().all_valid) return true;
    CellRef hold;
    const Cell* cell = selected_cell(col, block.rows, hold);
    if (!cell) return false;
    const Kind kind = kind_from_byte(cell->kind);
    switch (p) {
        case Partial::Count: return true;
        case Partial::SumInt: return kind == Kind::Int;
        case Partial::MinInt:
        case Partial::MaxInt: return is_int_laned(kind);
        case Partial::SumFloat:
        case Partial::MinFloat:
        case Partial::MaxFloat: return kind == Kind::Float;
        default: return false;
    }
}

// The selected lanes' fold of one 8-byte lane type: sum, or the extreme that
// a strictly better value replaces (ties keep the earlier lane; a NaN never
// decides). `valid` is the cell's mask or null.
template <class T, Partial P>
struct SelectedFold {
    static bool run(const T* x, const uint8_t* valid, std::span<const uint32_t> sel, T& out) {
        constexpr bool sum = P == Partial::SumInt || P == Partial::SumFloat;
        bool seen = false;
        T acc{};
        auto take = [&](T y) {
            if constexpr (sum) {
                if constexpr (std::is_same_v<T, int64_t>) acc = int64_t(uint64_t(acc) + uint64_t(y));
                else acc += y;
                seen = true;
            } else {
                if constexpr (std::is_same_v<T, double>)
                    if (y != y) return;
                constexpr bool min = P == Partial::MinInt || P == Partial::MinFloat;
                if (!seen || (min ? y < acc : y > acc)) acc = y, seen = true;
            }
        };
        if (!valid) {
            for (uint32_t r : sel) take(x[r]);
        } else {
            for (uint32_t r : sel)
                if (mask_lane(valid, r)) take(x[r]);
        }
        out = acc;
        return seen;
    }
};

// Folds the selected rows of aggregate i's column into its slot (the
// aggregate passed folds_selected).
void fold_selected(GlobalAggState& st, uint64_t h, uint64_t i, Partial p, const Block& block) {
    RowTable& t = st.table;
    const BlockColumn& col = block.columns[*plain_column(st.sink->aggs[i].input)];
    const std::vector<uint32_t>& sel = *block.selection;
    // A selection ascends: its last index bounds every other.
    if (!sel.empty() && sel.back() >= block.rows) stop_index(block.rows, sel.back());
    add_waiting_sums(st, h, i);
    if (p == Partial::Count && (*col.source())->stats().all_valid) {
        rowtable_add_i64(t, h, i, int64_t(sel.size()));
        return;
    }
    CellRef hold;
    const Cell* cell = selected_cell(col, block.rows, hold);
    const uint8_t* valid = block_mask(cell);
    if (p == Partial::Count) {
        uint64_t n = sel.size();
        if (valid) {
            n = 0;
            for (uint32_t r : sel) n += mask_lane(valid, r);
        }
        rowtable_add_i64(t, h, i, int64_t(n));
        return;
    }
    const uint8_t* body = cell->payload;
    auto ints = [&]<Partial P>() {
        int64_t v;
        if (SelectedFold<int64_t, P>::run(reinterpret_cast<const int64_t*>(body), valid, sel, v))
            rowtable_update_i64(t, h, i, v);
    };
    auto floats = [&]<Partial P>() {
        double v;
        if (SelectedFold<double, P>::run(reinterpret_cast<const double*>(body), valid, sel, v))
            rowtable_update_f64(t, h, i, v);
    };
    switch (p) {
        case Partial::SumInt: ints.template operator()<Partial::SumInt>(); break;
        case Partial::MinInt: ints.template operator()<Partial::MinInt>(); break;
        case Partial::MaxInt: ints.template operator()<Partial::MaxInt>(); break;
        case Partial::SumFloat: floats.template operator()<Partial::SumFloat>(); break;
        case Partial::MinFloat: floats.template operator()<Partial::MinFloat>(); break;
        case Partial::MaxFloat: floats.template operator()<Partial::MaxFloat>(); break;
        default: stop_unreachable("only folds_selected partials fold a selection");
    }
}

// Every aggregate of a block with a pending selection folded from its
// selected rows in place; false, nothing folded, when some aggregate cannot
// be (the block is then gathered).
bool push_selected(GlobalAggState& st, const Block& block) {
    RowTable& t = st.table;
    const auto& aggs = st.sink->aggs;
    if (t.layout.slots.size() < aggs.size()) return false;
    for (uint64_t i = 0; i < aggs.size(); ++i)
        if (!folds_selected(aggs[i], partial_of(t.layout.slots[i]), block)) return false;
    const uint64_t h = single_row(st);
    for (uint64_t i = 0; i < aggs.size(); ++i) fold_selected(st, h, i, partial_of(t.layout.slots[i]), block);
    return true;
}

// Whether every aggregate counts a source column of the block that has no
// null lane: the block's kept rows then need only be counted.
bool counts_only_valid(const GlobalAggSink& sink, const Block& block) {
    for (const AggSpec& a : sink.aggs) {
        const auto c = plain_column(a.input);
        if (!c || *c >= block.columns.size()) return false;
        const LaneSourceRc* src = block.columns[*c].source();
        if (!src || !(*src)->stats().all_valid) return false;
    }
    return true;
}

}  // namespace

bool globalagg_counts_columns(const std::vector<AggSpec>& aggs, const RowLayout& layout) {
    if (aggs.empty() || layout.slots.size() != aggs.size()) return false;
    for (uint64_t i = 0; i < aggs.size(); ++i)
        if (aggs[i].second || partial_of(layout.slots[i]) != Partial::Count || !plain_column(aggs[i].input))
            return false;
    return true;
}

Result<void> globalagg_push(GlobalAggState& st, Block block) {
    if (!st.sink->conjuncts.empty() && !block.selection && block.rows) {
        const GlobalAggSink& sink = *st.sink;
        if (counts_only_valid(sink, block)) {
            if (sink.counted)
                if (auto kept = count_plain_conjuncts(*sink.counted, block, st.counted_encoded)) {
                    st.counted_rows += *kept;
                    st.counted_any = true;
                    return {};
                }
            const uint64_t kept = DV_TRY(eval_predicate_count(sink.conjuncts, block, *sink.counts));
            RowTable& t = st.table;
            const uint64_t h = single_row(st);
            for (uint64_t i = 0; i < sink.aggs.size(); ++i) rowtable_add_i64(t, h, i, int64_t(kept));
            return {};
        }
        block = DV_TRY(eval_predicate(sink.conjuncts, std::move(block), false, *sink.counts));
        if (block.rows == 0) return {};
    }
    if (block.selection) {
        if (push_selected(st, block)) return {};
        block = DV_TRY(block_take(block.columns, *block.selection));
    }
    const GlobalAggSink& sink = *st.sink;
    const uint64_t n = block.rows;
    RowTable& t = st.table;
    const uint64_t h = single_row(st);
    OpCounts& counts = *sink.counts;
    WaitingFloatVectors floats;
    for (uint64_t i = 0; i < sink.aggs.size(); ++i) {
        if (i >= t.layout.slots.size())
            stop_index(t.layout.slots.size(), i);
        const AggSpec& a = sink.aggs[i];
        if (a.second) {
            VectorRc x = DV_TRY(eval_out_slot(a.input, block.columns, n, counts));
            VectorRc y = DV_TRY(eval_out_slot(*a.second, block.columns, n, counts));
            for (uint64_t r = 0; r < n; ++r) {
                auto xv = vector_f64_at(*x, r);
                if (!xv) continue;
                if (auto yv = vector_f64_at(*y, r)) rowtable_update_pair(t, h, i, *xv, *yv);
            }
            continue;
        }
        const Partial p = partial_of(t.layout.slots[i]);
        if (p != Partial::None && p != Partial::Moments)
            if (auto c = plain_column(a.input); c && *c < block.columns.size())
                if (const LaneSourceRc* src = block.columns[*c].source())
                    if (CellRef cell = (*src)->cell()) {
                        if (waits_for_group(p, cell.get())) {
                            // Summed with the group's other blocks, side by side.
                            prefetch_sum_head(cell.get());
                            if (st.waiting_sums.size() < sink.aggs.size()) st.waiting_sums.resize(sink.aggs.size());
                            st.waiting_sums[i].push_back(std::move(cell));
                            if (st.waiting_sums[i].size() == SUM_GROUP) add_waiting_sums(st, h, i);
                            continue;
                        }
                        add_waiting_sums(st, h, i);
                        auto applied = apply_cell_partial(t, h, i, p, cell);
                        if (!applied) return fail(applied.error().to_engine());
                        continue;
                    }
        add_waiting_sums(st, h, i);
        VectorRc v = DV_TRY(eval_out_slot(a.input, block.columns, n, counts));
        if ((p == Partial::SumFloat || p == Partial::Mean) && waits_as_float_vector(*v, n)) {
            floats.slots[floats.held] = i;
            floats.means[floats.held] = p == Partial::Mean;
            floats.vectors[floats.held++] = std::move(v);
            if (floats.held == SUM_GROUP) add_float_vector_sums(t, h, floats, n);
            continue;
        }
        if (p == Partial::Moments ? apply_moments_partial(t, h, i, *v, st.scratch)
                                  : p != Partial::None && apply_vector_partial(t, h, i, p, *v))
            continue;
        st.handles.assign(v->size(), h);
        rowtable_update_vector(t, i, *v, st.handles, st.text_flags[i] != 0);
    }
    add_float_vector_sums(t, h, floats, n);
    if (t.over_budget()) return fail(EngineError::memory());
    return {};
}

// ---- finish ----

Result<std::vector<CellRef>> globalagg_finish(const GlobalAggSink& sink, std::vector<GlobalAggState> states,
                                              const QueryCtx* ctx) {
    std::optional<RowTable> base;
    for (GlobalAggState& s : states) {
        // A lane's distinct sets can take long to fold in.
        if (ctx && ctx->is_cancelled()) return fail(EngineError::cancelled());
        if (s.counted_any) {
            const uint64_t h = rowtable_find_or_insert(s.table, 0, nullptr);
            for (uint64_t i = 0; i < sink.aggs.size(); ++i) rowtable_add_i64(s.table, h, i, int64_t(s.counted_rows));
            if (s.counted_encoded) sink.counts->add(OpCounter::CmpEncoded, s.counted_encoded);
            s.counted_any = false;
        }
        if (!s.waiting_sums.empty()) {
            const uint64_t h = rowtable_find_or_insert(s.table, 0, nullptr);
            for (uint64_t i = 0; i < s.waiting_sums.size(); ++i) add_waiting_sums(s, h, i);
            s.waiting_sums = {};
        }
        s.handles = {};
        s.text_flags = {};
        s.scratch = {};
        if (s.table.over_budget()) return fail(EngineError::memory());
        if (s.table.rows == 0) continue;
        if (!base) {
            base.emplace(std::move(s.table));
            continue;
        }
        if (s.table.layout.slots.size() != base->layout.slots.size())
            stop("internal error: entered unreachable code: descriptors agree across combined tables");
        const std::atomic<uint8_t>* cancel = ctx ? &ctx->cancelled : nullptr;
        rowtable_group_held(s.table);
        rowtable_for_each_row(s.table,
                              [&](uint64_t, const uint8_t* row) { rowtable_combine_row(*base, row, s.table, cancel); });
        if (base->over_budget()) return fail(EngineError::memory());
    }
    // A fold the flag stopped part way left the base incomplete.
    if (ctx && ctx->is_cancelled()) return fail(EngineError::cancelled());
    if (base) return rowtable_emit_agg_columns(*base, sink.aggs);

    // No lane saw a row: what each aggregate yields over no input.
    std::vector<ColumnBuilder> bs;
    const uint64_t n = std::min(sink.aggs.size(), sink.input_kinds.size());
    for (uint64_t i = 0; i < n; ++i) {
        const AggSpec& a = sink.aggs[i];
        ColumnBuilder b = builder_for_kind(a.kind);
        OptVal v = Acc::make(agg_fn_code(a), sink.input_kinds[i], agg_fn_q(a)).finish();
        if (v) builder_push_val(b, *v);
        else builder_push_null(b);
        bs.push_back(std::move(b));
    }
    std::vector<CellRef> out;
    finish_builders_into(out, std::move(bs));
    return out;
}

Result<std::vector<CellRef>> globalagg_finish_slots(const GlobalAggSink& sink, std::vector<GlobalAggJoinState> states) {
    std::vector<GlobalAggState> aggs;
    aggs.reserve(states.size());
    for (GlobalAggJoinState& s : states) {
        s.probe = ProbeScratch{};
        s.chain.reset();
        aggs.push_back(std::move(s.agg));
    }
    states.clear();
    return globalagg_finish(sink, std::move(aggs));
}

// ---- the segment ----

Result<SegmentOutput> globalagg_segment(SegmentRun& run, const std::vector<AggSpec>& aggs,
                                        const std::optional<std::vector<std::pair<std::string, Program>>>& post) {
    GlobalAggSink spec = DV_TRY(globalagg_sink_for(run.out.kinds, aggs, run.ctx));
    // The sink folds a pending selection itself: a filter's kept rows are
    // gathered only for aggregates that cannot read them in place.
    const bool gathered = run.stages.gather_selection;
    // (A head limit counts gathered rows, so it keeps the gather.)
    run.stages.gather_selection = run.segment().has_map_steps() || run.stages.limited;
    // Counts alone take the filter into the sink, which counts the rows it
    // keeps without listing them.
    const bool in_sink = !run.stages.gather_selection && !run.stages.conjuncts.empty() &&
                         globalagg_counts_columns(spec.aggs, spec.layout);
    if (in_sink) {
        spec.conjuncts = run.stages.conjuncts;
        spec.counted = counted_conjuncts(spec.conjuncts);
    }
    run.stages.predicate_in_sink = in_sink;
    auto cols = parallel_run<GlobalAggSinkKind>(run.source, run.stages, spec, run.workers, run.ctx);
    run.stages.gather_selection = gathered;
    run.stages.predicate_in_sink = false;
    if (!cols) return fail(std::move(cols.error()));
    add_op_counts(*spec.counts, run.usage);
    std::vector<std::string> names;
    for (const AggSpec& a : aggs) names.push_back(a.name);
    NamedColumns out = DV_TRY(apply_map_stage(std::move(*cols), std::move(names), post));
    return SegmentOutput{std::move(out.columns), std::move(out.names)};
}

}  // namespace dravik
