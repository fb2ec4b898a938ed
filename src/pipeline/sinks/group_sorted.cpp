// Sorted-key group sink: runs of equal keys per block, folds into the open
// group, lanes chained at the finish.
#include "pipeline/sinks/group_sorted.h"

#include <algorithm>
#include <atomic>

#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/eval_column.h"
#include "exec/mapops.h"
#include "pipeline/eval.h"
#include "pipeline/mod/dispatch.h"
#include "pipeline/mod/run.h"
#include "pipeline/sinks/group.h"
#include "pipeline/vector.h"
#include "runtime/stop.h"

namespace dravik {

bool sorted_kernels_ok(std::span<const AggSpec> aggs, std::span<const Kind> input_kinds) {
    if (input_kinds.size() < aggs.size()) return false;
    for (uint64_t i = 0; i < aggs.size(); ++i) {
        const AggSpec& a = aggs[i];
        const Kind k = input_kinds[i];
        if (a.second) continue;  // Corr
        const bool numeric = k == Kind::Float || k == Kind::Int || k == Kind::Date || k == Kind::Timestamp ||
                             k == Kind::Time;
        switch (agg_fn_code(a)) {
            case agg_code::COUNT: break;
            case agg_code::SUM:
            case agg_code::MEAN:
            case agg_code::STD:
            case agg_code::MIN:
            case agg_code::MAX:
                if (!numeric) return false;
                break;
            default: return false;
        }
    }
    return true;
}

uint64_t sym8_word(std::string_view s) {
    if (s.size() > 8) stop("the gate proved a packed Sym8 domain");
    uint64_t w = 0;
    for (uint64_t i = 0; i < s.size(); ++i) w |= uint64_t(uint8_t(s[i])) << (56 - 8 * i);
    return w;
}

namespace {

EngineError out_of_order() { return EngineError::format("sorted key column is out of order"); }

bool text_key(const SortedGroupSpec& spec) { return spec.key_kind == Kind::Str; }
// a < b in the key's order: signed for int-laned keys, unsigned for words.
bool key_less(bool text, uint64_t a, uint64_t b) { return text ? a < b : int64_t(a) < int64_t(b); }

Program column_program(uint64_t index) {
    Program p;
    p.instrs.push_back(Instr{Instr::Col{0, index}});
    p.out = 0;
    p.n_slots = 1;
    return p;
}

}  // namespace

SortedGroupState group_sorted_new_state(const SortedGroupSpec& spec) {
    SortedGroupState s;
    s.spec = &spec;
    s.accs.n_aggs = spec.aggs.size();
    return s;
}

Result<void> group_sorted_push(SortedGroupState& s, Block block) {
    const SortedGroupSpec& spec = *s.spec;
    const uint64_t n = block.rows;
    if (n == 0) return {};
    DV_ASSERT_MSG(!block.selection, "the sorted route runs without block stages");
    OpCounts& counts = *spec.counts;
    // The key words of the block's lanes.
    VectorRc kv = DV_TRY(eval_out_slot(spec.key.second, block.columns, n, counts));
    CellRef kc = vector_to_cell(*kv);
    const bool text = text_key(spec);
    std::vector<uint64_t> words(n);
    std::vector<uint8_t> valid(n, 1);
    if (text) {
        auto l = vector_into_str(kc.get());
        DV_ASSERT_MSG(l.values.size() >= n, "every lane has a key");
        for (uint64_t i = 0; i < n; ++i) {
            valid[i] = l.validity[i];
            words[i] = valid[i] ? sym8_word(l.values[i]) : 0;
        }
    } else {
        if (!is_int_laned(kc->kind_enum()))
            stop_unreachable("the sorted route gates on int-laned or Sym8 text keys");
        auto l = vector_into_int(kc.get());
        DV_ASSERT_MSG(l.values.size() >= n, "every lane has a key");
        for (uint64_t i = 0; i < n; ++i) {
            valid[i] = l.validity[i];
            words[i] = valid[i] ? uint64_t(l.values[i]) : 0;
        }
    }
    // Runs of equal keys; a descending step anywhere is a damaged input. A
    // null lane (which the route's ordering proof rules out) forms runs of
    // its own, so it never joins a valid key's group.
    std::vector<uint32_t> gids(n);
    bool have_prev = !s.keys.empty();
    uint64_t prev = have_prev ? s.keys.back() : 0;
    bool prev_null = false;
    uint64_t g = s.keys.empty() ? 0 : s.keys.size() - 1;
    const uint64_t groups_before = s.keys.size();
    std::vector<uint8_t> group_valid;
    for (uint64_t i = 0; i < n; ++i) {
        const bool null = !valid[i];
        bool fresh;
        if (!have_prev) {
            fresh = true;
        } else if (null || prev_null) {
            fresh = null != prev_null || i == 0;
        } else {
            if (key_less(text, words[i], prev)) return fail(out_of_order());
            fresh = words[i] != prev;
        }
        if (fresh) {
            if (s.keys.size() >= 0xffffffffull) return fail(EngineError::memory());
            s.keys.push_back(words[i]);
            g = s.keys.size() - 1;
            for (uint64_t a = 0; a < spec.aggs.size(); ++a)
                s.accs.accs.push_back(Acc::make(agg_fn_code(spec.aggs[a]), spec.input_kinds[a], agg_fn_q(spec.aggs[a])));
        }
        gids[i] = uint32_t(g);
        have_prev = true;
        prev_null = null;
        if (!null) prev = words[i];
    }
    // Aggregate inputs as cells, folded into the groups of their rows.
    std::vector<CellRef> inputs;
    std::vector<AggSpec> local;
    for (const AggSpec& a : spec.aggs) {
        AggSpec l;
        l.agg = a.agg;
        l.kind = a.kind;
        VectorRc x = DV_TRY(eval_out_slot(a.input, block.columns, n, counts));
        inputs.push_back(vector_to_cell(*x));
        l.input = column_program(inputs.size() - 1);
        if (a.second) {
            VectorRc y = DV_TRY(eval_out_slot(*a.second, block.columns, n, counts));
            inputs.push_back(vector_to_cell(*y));
            l.second = column_program(inputs.size() - 1);
        }
        local.push_back(std::move(l));
    }
    const uint64_t heap_before = s.accs.heap_bytes;
    auto r = group_accumulate_block(local, inputs, gids, s.accs, n);
    if (!r) return fail(r.error().to_engine());
    if (spec.budget) {
        const uint64_t fresh = s.keys.size() - groups_before;
        spec.budget->charge(int64_t(fresh * (8 + sizeof(Acc) * spec.aggs.size()) + (s.accs.heap_bytes - heap_before)));
        if (spec.budget->over()) return fail(EngineError::memory());
    }
    return {};
}

Result<std::vector<CellRef>> group_sorted_finish(const SortedGroupSpec& spec, std::vector<SortedGroupState> states,
                                                 QueryCtx& ctx) {
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    const bool text = text_key(spec);
    const uint64_t na = spec.aggs.size();
    // Chain the lanes: a lane whose first key equals the previous lane's
    // last key continues that group.
    std::vector<uint64_t> keys;
    std::vector<Acc> accs;
    for (SortedGroupState& s : states) {
        if (s.keys.empty()) continue;
        uint64_t skip = 0;
        if (!keys.empty()) {
            if (key_less(text, s.keys.front(), keys.back())) return fail(out_of_order());
            if (s.keys.front() == keys.back()) {
                skip = 1;
                Acc* last = accs.data() + (keys.size() - 1) * na;
                for (uint64_t a = 0; a < na; ++a) last[a].merge(std::move(s.accs.accs[a]));
            }
        }
        keys.insert(keys.end(), s.keys.begin() + skip, s.keys.end());
        for (uint64_t i = skip * na; i < s.accs.accs.size(); ++i) accs.push_back(std::move(s.accs.accs[i]));
        s = SortedGroupState{};
    }
    std::vector<CellRef> out;
    if (text) {
        StrBuilder b = str_builder_new();
        char buf[8];
        for (uint64_t w : keys) {
            uint64_t len = 0;
            for (; len < 8; ++len) {
                const char c = char(uint8_t(w >> (56 - 8 * len)));
                if (c == 0) break;
                buf[len] = c;
            }
            str_builder_push(b, std::string_view(buf, len));
        }
        out.push_back(str_builder_finish(std::move(b)));
    } else {
        IntBuilder b = int_builder_new(spec.key_kind);
        for (uint64_t w : keys) int_builder_push(b, int64_t(w));
        out.push_back(int_builder_finish(std::move(b)));
    }
    std::vector<ColumnBuilder> bs;
    for (const AggSpec& a : spec.aggs) bs.push_back(builder_for_kind(a.kind));
    for (uint64_t i = 0; i < accs.size(); ++i) {
        OptVal v = std::move(accs[i]).finish();
        if (v) builder_push_val(bs[i % na], *v);
        else builder_push_null(bs[i % na]);
    }
    finish_builders_into(out, std::move(bs));
    return out;
}

// ---- route ----

namespace {
std::atomic<uint64_t> sorted_runs{0};
}  // namespace

uint64_t group_sorted_runs() { return sorted_runs.load(std::memory_order_relaxed); }

std::optional<Result<SegmentOutput>> group_sorted_route(SegmentRun& run, const std::vector<GroupKey>& keys,
                                                        const std::vector<AggSpec>& aggs) {
    if (keys.size() != 1 || run.stages.limited || !run.stages.conjuncts.empty()) return std::nullopt;
    for (const auto& m : run.stages.map_stages)
        if (!m.empty()) return std::nullopt;
    const Program& kp = keys[0].second;
    if (kp.instrs.size() != 1) return std::nullopt;
    const auto* col = kp.instrs[0].as<Instr::Col>();
    if (!col || col->dst != kp.out || col->index >= run.out.kinds.size()) return std::nullopt;
    const Kind kk = run.out.kinds[col->index];
    if (kk != Kind::Str && !is_int_laned(kk)) return std::nullopt;
    // Kinds from one-lane null probes of the segment's columns.
    std::vector<CellRef> probe;
    for (Kind k : run.out.kinds) probe.push_back(null_block(k, 1));
    std::vector<Kind> input_kinds;
    for (const AggSpec& a : aggs) {
        auto c = prog_eval(a.input, probe);
        if (!c) return std::nullopt;
        input_kinds.push_back((*c)->kind_enum());
        if (a.second) {
            auto y = prog_eval(*a.second, probe);
            if (!y || (*y)->kind_enum() == Kind::Str || (*c)->kind_enum() == Kind::Str) return std::nullopt;
        }
    }
    if (!sorted_kernels_ok(aggs, input_kinds)) return std::nullopt;
    if (!run.source.is_ordered(col->index)) return std::nullopt;
    if (kk == Kind::Str) {
        // Dictionary-coded text is not taken as ordered on this route.
        for (uint64_t m = 0; m < run.source.morsel_count(); ++m) {
            auto cells = run.source.morsel_columns(m);
            if (!cells || col->index >= cells->size()) return std::nullopt;
            const Encoding e = (*cells)[col->index]->enc();
            if (e == Encoding::Dict || e == Encoding::GlobalDict) return std::nullopt;
        }
    }
    SortedGroupSpec spec;
    spec.key = keys[0];
    spec.aggs = aggs;
    spec.input_kinds = input_kinds;
    spec.key_kind = kk;
    spec.budget = std::make_shared<MemBudget>(query_memory_budget(run.ctx));
    sorted_runs.fetch_add(1, std::memory_order_relaxed);
    auto cols = parallel_run<SortedGroupSinkKind>(run.source, run.stages, spec, run.workers, run.ctx);
    if (!cols) return Result<SegmentOutput>(std::unexpect, std::move(cols).error());
    add_op_counts(*spec.counts, run.usage);
    return Result<SegmentOutput>(SegmentOutput{std::move(*cols), group_output_names(keys, aggs)});
}

}  // namespace dravik
