// Partitioned row-table group sink: streaming scatter in the push, one row
// table per hash partition in the finish.
#include "pipeline/sinks/group_part.h"

#include <algorithm>
#include <atomic>

#include "decode/decode.h"
#include "exec/mapops.h"
#include "kernels/concat.h"
#include "pipeline/eval.h"
#include "pipeline/mod/dispatch.h"
#include "pipeline/mod/run.h"
#include "pipeline/sinks/group.h"
#include "pipeline/sinks/group_vec.h"
#include "pool/pool.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

// ---- buffered inputs ----

uint64_t PartInput::size() const {
    // Count and Bool columns both land in the default branch: they keep one byte per row in bytes,
    // so its length is the row count.
    switch (type) {
        case Type::I8: return i8.size();
        case Type::I16: return i16.size();
        case Type::I32: return i32.size();
        case Type::I64: return i64.size();
        case Type::F64: return f64.size();
        default: return bytes.size();
    }
}

// Sign-extends the element of whichever integer vector is current. The default branch reads i64,
// so the call only makes sense on a column of integer type; at() checks the index against that
// vector.
int64_t PartInput::int_at(uint64_t i) const {
    switch (type) {
        case Type::I8: return i8.at(i);
        case Type::I16: return i16.at(i);
        case Type::I32: return i32.at(i);
        default: return i64.at(i);
    }
}

namespace {

// Round-trip test: the value fits when narrowing it to T and widening it back gives the same
// number. For int8_t, 200 comes back as -56 and fails, while -128 comes back unchanged and fits.
template <class T>
bool fits(int64_t v) {
    return int64_t(T(v)) == v;
}

}  // namespace

// Tries the current width first and returns there when v fits; a break out of the switch means v
// was too wide. An I8 column holding 1 and 2 that receives 300 becomes I16 holding 1, 2, 300, and
// 70000 would take it straight to I32. The column is never narrowed again.
void part_input_push_int(PartInput& c, int64_t v) {
    using T = PartInput::Type;
    switch (c.type) {
        case T::I8:
            if (fits<int8_t>(v)) return c.i8.push_back(int8_t(v));
            break;
        case T::I16:
            if (fits<int16_t>(v)) return c.i16.push_back(int16_t(v));
            break;
        case T::I32:
            if (fits<int32_t>(v)) return c.i32.push_back(int32_t(v));
            break;
        case T::I64: return c.i64.push_back(v);
        default: stop("int aggregate input is int-shaped");
    }
    // Widen: every held value to 64 bits, then the narrowest width holding v.
    std::vector<int64_t> all;
    all.reserve(c.size() + 1);
    // size() and int_at() both choose their vector by c.type, so the old values must be copied out
    // before the type changes below.
    for (uint64_t i = 0; i < c.size(); ++i) all.push_back(c.int_at(i));
    all.push_back(v);
    c.i8.clear(), c.i8.shrink_to_fit(), c.i16.clear(), c.i16.shrink_to_fit(), c.i32.clear(), c.i32.shrink_to_fit();
    // Casting the held values down loses nothing: v did not fit the old width, so the width picked
    // for v is wider than the one that already held them all.
    if (fits<int16_t>(v)) {
        c.type = T::I16;
        for (int64_t x : all) c.i16.push_back(int16_t(x));
    } else if (fits<int32_t>(v)) {
        c.type = T::I32;
        for (int64_t x : all) c.i32.push_back(int32_t(x));
    } else {
        c.type = T::I64;
        c.i64 = std::move(all);
    }
}

// ---- spec and state ----

std::optional<GroupPartSpec> group_part_spec_new(const std::vector<GroupKey>& keys, const std::vector<AggSpec>& aggs,
                                                 std::vector<Kind> key_kinds, std::vector<Kind> input_kinds) {
    // Input kinds are matched to aggregates by position, so the two lists must have the same
    // length.
    if (input_kinds.size() != aggs.size()) return std::nullopt;
    for (uint64_t i = 0; i < aggs.size(); ++i) {
        if (aggs[i].second) return std::nullopt;
        const Kind k = input_kinds[i];
        // A count needs only the validity of its input, so it is accepted over an input of
        // whatever kind.
        if (agg_fn_code(aggs[i]) == agg_code::COUNT) continue;
        if (!is_int_laned(k) && k != Kind::Float && k != Kind::Bool) return std::nullopt;
    }
    // The layout reads key_kinds and input_kinds, so it has to be built before both are moved into
    // the spec below.
    auto layout = row_layout_for_keys(key_kinds, aggs, input_kinds);
    if (!layout) return std::nullopt;
    for (const SlotDesc& d : layout->slots)
        if (is_text_slot(d.kind)) return std::nullopt;
    GroupPartSpec s;
    s.keys = keys;
    s.aggs = aggs;
    s.layout = std::move(*layout);
    s.key_kinds = std::move(key_kinds);
    s.input_kinds = std::move(input_kinds);
    return s;
}

// Types each partition's input columns once, from the layout's slots and the input kinds. Integers
// start at I8 and widen on demand, separately in each partition. The state keeps a pointer to the
// spec, which must outlive it.
PartLaneState group_part_new_state(const GroupPartSpec& spec) {
    PartLaneState s;
    s.spec = &spec;
    s.parts.resize(GROUP_PART_PARTITIONS);
    for (PartRows& p : s.parts) {
        p.inputs.resize(spec.aggs.size());
        for (uint64_t a = 0; a < spec.aggs.size(); ++a) {
            PartInput& c = p.inputs[a];
            const Kind k = spec.input_kinds.at(a);
            // The count test comes first because a count over a Float or Bool input must still
            // buffer validity bytes, not values.
            if (spec.layout.slots.at(a).kind == SlotKind::Count) c.type = PartInput::Type::Count;
            else if (k == Kind::Float) c.type = PartInput::Type::F64;
            else if (k == Kind::Bool) c.type = PartInput::Type::Bool;
            else c.type = PartInput::Type::I8;
        }
    }
    return s;
}

// Evaluates keys and inputs for the whole block, then scatters its rows over the partitions. An
// evaluation error returns before a segment is opened or a row appended, so a failed push leaves
// the partitions as they were.
Result<void> group_part_push(PartLaneState& s, uint64_t morsel, Block block) {
    const GroupPartSpec& spec = *s.spec;
    const uint64_t n = block.rows;
    if (n == 0) return {};
    OpCounts& counts = *spec.counts;
    std::vector<VectorRc> keys;
    for (const GroupKey& k : spec.keys) keys.push_back(DV_TRY(eval_out_slot(k.second, block.columns, n, counts)));
    // Aggregate inputs, decoded to plain lanes.
    struct Lanes3 {
        Lanes<int64_t> i;
        Lanes<double> f;
        Lanes<uint8_t> b;
        std::vector<uint8_t> valid;
    };
    std::vector<Lanes3> in(spec.aggs.size());
    for (uint64_t a = 0; a < spec.aggs.size(); ++a) {
        VectorRc v = DV_TRY(eval_out_slot(spec.aggs[a].input, block.columns, n, counts));
        CellRef c = vector_to_cell(*v);
        // Partition 0 can speak for the others: integer columns may have widened differently per
        // partition, but those widths share the default branch, and the remaining types do not
        // change after creation.
        switch (s.parts[0].inputs[a].type) {
            case PartInput::Type::Count:
                in[a].valid = v->validity ? *v->validity : std::vector<uint8_t>(n, 1);
                // A constant null is recognised by its tag, so its lanes are cleared here whatever
                // the mask said; otherwise the count would include them.
                if (v->lanes.tag() == vec::Lanes::Tag::Const && v->lanes.as<vec::Lanes::Const>()->value.tag == ConstValue::Tag::Null)
                    std::fill(in[a].valid.begin(), in[a].valid.end(), 0);
                break;
            case PartInput::Type::F64:
                if (c->kind_enum() != Kind::Float) stop("float aggregate input is float-shaped");
                in[a].f = vector_into_float(c.get());
                break;
            case PartInput::Type::Bool:
                if (c->kind_enum() != Kind::Bool) stop("bool aggregate input is bool-shaped");
                in[a].b = vector_into_bool(c.get());
                break;
            default:
                if (!is_int_laned(c->kind_enum())) stop("int aggregate input is int-shaped");
                in[a].i = vector_into_int(c.get());
        }
    }
    const uint64_t kb = spec.layout.key_bytes;
    // Open a segment of this morsel in every partition; those left empty are
    // dropped again below.
    for (PartRows& p : s.parts) p.segments.push_back(PartSegment{morsel, p.hashes.size()});
    // Rows are packed in chunks to bound the scratch buffers: a block of 10000 rows takes chunks
    // of 4096, 4096 and 1808.
    for (uint64_t s0 = 0; s0 < n; s0 += 4096) {
        const uint64_t c = std::min<uint64_t>(4096, n - s0);
        // Both scratch buffers are zeroed for each chunk, so no key bytes or hashes carry over
        // from the one before.
        s.key_scratch.assign(c * kb, 0);
        s.hash_scratch.assign(c, 0);
        // off is where the next key column starts inside a packed row; each call returns how far
        // to advance it.
        uint64_t off = 0;
        for (const VectorRc& kv : keys)
            off += pack_key_column(s.key_scratch.data(), s.key_scratch.size(), kb, off, s.hash_scratch.data(), c, *kv,
                                   s0);
        for (uint64_t j = 0; j < c; ++j) {
            const uint64_t h = s.hash_scratch[j];
            const uint64_t m = (h ^ (h >> 33)) * 0xff51afd7ed558ccdull;
            // The top six bits of m give a number from 0 to 63, one for each of the 64 partitions.
            // Equal keys hash alike in each lane and so meet in the same partition, which is why
            // the finish can build the partitions independently.
            PartRows& p = s.parts[m >> 58];
            p.keys.insert(p.keys.end(), s.key_scratch.begin() + j * kb, s.key_scratch.begin() + (j + 1) * kb);
            // Rows of one partition share their top six bits, so the stored hash folds the upper
            // bits into the lower ones.
            p.hashes.push_back(m ^ (m >> 33));
            const uint64_t r = s0 + j;
            // Each row adds one entry to each input column, nulls included, so that index j means
            // the same row in keys, hashes, inputs and validity.
            for (uint64_t a = 0; a < spec.aggs.size(); ++a) {
                PartInput& col = p.inputs[a];
                switch (col.type) {
                    case PartInput::Type::Count: col.bytes.push_back(in[a].valid.at(r)); break;
                    case PartInput::Type::F64:
                        col.f64.push_back(in[a].f.values.at(r));
                        col.validity.push_back(in[a].f.validity.at(r));
                        break;
                    case PartInput::Type::Bool:
                        col.bytes.push_back(in[a].b.values.at(r));
                        col.validity.push_back(in[a].b.validity.at(r));
                        break;
                    default:
                        part_input_push_int(col, in[a].i.values.at(r));
                        col.validity.push_back(in[a].i.validity.at(r));
                }
            }
        }
    }
    // With empty segments gone, the starts in a partition ascend strictly and the first is 0,
    // which the finish checks before it relies on them.
    for (PartRows& p : s.parts)
        if (p.segments.back().start == p.hashes.size()) p.segments.pop_back();
    // Packed text keys view the key vectors' strings: keep them.
    for (VectorRc& kv : keys)
        if (kv->kind == Kind::Str) s.pinned.push_back(std::move(kv));
    return {};
}

// Pool lanes claim partitions from a shared counter and build one row table for each. The lane
// states are only read meanwhile, and each task writes its results to its own slot.
Result<std::vector<CellRef>> group_part_finish_parallel(const GroupPartSpec& spec, std::vector<PartLaneState> states,
                                                        QueryCtx& ctx) {
    const uint64_t n = std::max<uint64_t>(effective_workers(), 1);
    struct Slot {
        std::optional<EngineError> err;
        std::vector<std::pair<uint64_t, std::vector<CellRef>>> parts;
    };
    std::vector<Slot> slots(n);
    std::atomic<uint64_t> next{0};
    const uint64_t kb = spec.layout.key_bytes;
    auto task = [&](uint64_t lane) {
        Slot& out = slots.at(lane);
        for (;;) {
            const uint64_t p = next.fetch_add(1);
            if (p >= GROUP_PART_PARTITIONS) break;
            uint64_t rows = 0;
            for (const PartLaneState& s : states) rows += s.parts.at(p).hashes.size();
            if (rows == 0) continue;
            // Each row could be a group of its own, so the row count bounds the table's size. Room
            // is made here because the insert loop below makes no grow call.
            RowTable t = rowtable_new(spec.layout, rows, spec.budget.get());
            rowtable_grow_if_full(t, rows);
            // Every lane's rows of this partition, one morsel's run at a time
            // in morsel order: the order the rows had in the input.
            struct Run {
                uint64_t morsel;
                const PartRows* rows;
                uint64_t begin, end;
            };
            std::vector<Run> order;
            for (const PartLaneState& s : states) {
                const PartRows& pr = s.parts[p];
                if (pr.segments.empty() ? !pr.hashes.empty() : pr.segments[0].start != 0)
                    stop_assert("segments cover a partition's rows");
                for (uint64_t i = 0; i < pr.segments.size(); ++i) {
                    // A segment ends where the next one starts, and the last ends with the rows:
                    // starts 0 and 5 over 9 rows give [0, 5) and [5, 9).
                    const uint64_t end = i + 1 < pr.segments.size() ? pr.segments[i + 1].start : pr.hashes.size();
                    if (pr.segments[i].start > end) stop_index(end, pr.segments[i].start);
                    order.push_back(Run{pr.segments[i].morsel, &pr, pr.segments[i].start, end});
                }
            }
            // The sort must be stable: several blocks of one morsel carry the same number and have
            // to keep the order they were pushed in.
            std::stable_sort(order.begin(), order.end(), [](const Run& a, const Run& b) { return a.morsel < b.morsel; });
            for (const Run& run : order) {
                // Cancellation is polled once per run, not per row. The lane stops at once, and
                // its error makes the whole finish fail.
                if (ctx.is_cancelled()) {
                    out.err = EngineError::cancelled();
                    return;
                }
                const PartRows& pr = *run.rows;
                for (uint64_t j = run.begin; j < run.end; ++j) {
                    // The group is created before validity is looked at, so a key whose inputs are
                    // all null still appears in the output.
                    const uint64_t h = rowtable_find_or_insert(t, pr.hashes[j], pr.keys.data() + j * kb);
                    for (uint64_t a = 0; a < pr.inputs.size(); ++a) {
                        const PartInput& c = pr.inputs[a];
                        switch (c.type) {
                            case PartInput::Type::Count:
                                // For a count only the call matters, so the value passed is a
                                // plain 0.
                                if (c.bytes[j] & 1) rowtable_update_i64(t, h, a, 0);
                                break;
                            case PartInput::Type::F64:
                                if (c.validity[j] == 1) rowtable_update_f64(t, h, a, c.f64[j]);
                                break;
                            case PartInput::Type::Bool:
                                if (c.validity[j] == 1) rowtable_update_bool(t, h, a, c.bytes[j]);
                                break;
                            default:
                                if (c.validity[j] == 1) rowtable_update_i64(t, h, a, c.int_at(j));
                        }
                    }
                }
                // The budget is shared by the tables of all partitions, so this lane can also stop
                // because of what the others hold.
                if (t.over_budget()) {
                    out.err = EngineError::memory();
                    return;
                }
            }
            std::vector<CellRef> cols;
            rowtable_emit_key_columns(cols, t);
            for (CellRef& c : rowtable_emit_agg_columns(t, spec.aggs)) cols.push_back(std::move(c));
            out.parts.emplace_back(p, std::move(cols));
            flush_parked_headers();
        }
    };
    parallel_for(global_pool(), n, task);
    std::vector<std::pair<uint64_t, std::vector<CellRef>>> all;
    for (Slot& s : slots) {
        if (s.err) return fail(*s.err);
        for (auto& pc : s.parts) all.push_back(std::move(pc));
    }
    // Partitions were claimed in an arbitrary order; sorting by number makes the output order
    // independent of which lane built what.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const uint64_t n_out = spec.keys.size() + spec.aggs.size();
    std::vector<CellRef> out;
    for (uint64_t c = 0; c < n_out; ++c) {
        std::vector<CellRef> pieces;
        for (auto& pc : all)
            if (c < pc.second.size() && pc.second[c]->lanes > 0) pieces.push_back(std::move(pc.second[c]));
        if (pieces.empty()) {
            // Without rows the output still has its columns, each empty and of its declared kind.
            const Kind k = c < spec.keys.size() ? spec.key_kinds[c] : spec.aggs[c - spec.keys.size()].kind;
            out.push_back(cell_new_ref(k, Encoding::Plain, 0));
        } else if (pieces.size() == 1) {
            out.push_back(std::move(pieces[0]));
        } else {
            auto j = kernels::concat(std::move(pieces));
            if (!j) return fail(EngineError::shape());
            out.push_back(std::move(*j));
        }
    }
    return out;
}

// ---- route ----

namespace {
std::atomic<uint64_t> part_runs{0};
}  // namespace

uint64_t group_part_runs() { return part_runs.load(std::memory_order_relaxed); }

// None means the route does not apply and the caller may try another; an engaged result means the
// sink ran, even if it holds an error.
std::optional<Result<SegmentOutput>> group_part_route(SegmentRun& run, const std::vector<GroupKey>& keys,
                                                      const std::vector<AggSpec>& aggs) {
    auto kinds = group_kinds_for(run.out.kinds, keys, aggs);
    if (!kinds) return std::nullopt;
    // Aggregates the vectorised sinks type are theirs, except the held ones
    // (medians, quantiles, distinct counts), which stay here for many groups.
    if (auto typed = type_row_table_aggs(aggs, kinds->inputs, kinds->seconds, true)) {
        bool held = false;
        for (const KernelPair& k : *typed) held = held || is_held_kernel(k.first);
        if (!held) return std::nullopt;
    }
    // A dense key range (one plain int-laned key of a short span) is left to the other sinks.
    if (keys.size() == 1 && run.stages.map_stages.empty() && keys[0].second.instrs.size() == 1 &&
        is_int_laned(kinds->keys[0])) {
        if (const auto* c = keys[0].second.instrs[0].as<Instr::Col>()) {
            if (auto r = run.source.column_range(c->index)) {
                // The difference of two 64-bit bounds can overflow 64 bits, so it is taken in 128.
                // Keys from 0 to 8388607 span 8388607 and are turned away; one key more and they
                // stay.
                const __int128 span = __int128(r->second) - __int128(r->first);
                if (span >= 0 && span < 8388608) return std::nullopt;
            }
        }
    }
    auto spec = group_part_spec_new(keys, aggs, kinds->keys, kinds->inputs);
    if (!spec) return std::nullopt;
    // The group estimate looks at the source, so it is asked only after the checks on kinds and
    // layout have passed.
    if (!estimate_group_count(run.source, run.stages, keys).decision) return std::nullopt;
    spec->budget = std::make_shared<MemBudget>(query_memory_budget(run.ctx));
    part_runs.fetch_add(1, std::memory_order_relaxed);
    auto cols = parallel_run<GroupPartSinkKind>(run.source, run.stages, *spec, run.workers, run.ctx);
    if (!cols) return Result<SegmentOutput>(std::unexpect, std::move(cols).error());
    add_op_counts(*spec->counts, run.usage);
    return Result<SegmentOutput>(SegmentOutput{std::move(*cols), group_output_names(keys, aggs)});
}

}  // namespace dravik
