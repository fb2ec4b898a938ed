// Vectorised group sink, table mode: template, lane state, push and the
// partitioned merge finish.
#include "pipeline/sinks/group_vec.h"

#include <algorithm>
#include <bit>

#include "encode/encode.h"
#include "exec/parallel.h"
#include "kernels/concat.h"
#include "pipeline/eval.h"
#include "pipeline/mod/run.h"
#include "pipeline/sinks/group.h"
#include "pipeline/sinks/group_vec_part.h"
#include "pipeline/vector.h"
#include "runtime/host.h"

namespace dravik {

// Groups rows in per-lane tables, merges those tables into key and aggregate columns, and chooses
// the route a grouped segment takes. group_vec_route weighs key ranges, group estimates and the
// memory budget; group_vec_table_segment then builds one GroupVecSink that the lanes share by
// pointer. A push turns the key values of a block into table entry ids and folds the aggregate
// inputs by those ids. At the finish, lane tables that are dense over equal bounds merge by slot
// range, the others by hash partition. With several lanes, a lane's open unit is ended and its
// held values grouped before merge parts read its table.
std::atomic<uint8_t>& group_route_override() {
    static std::atomic<uint8_t> route{0};
    return route;
}

// ---- template ----

Result<GroupKinds> group_kinds_for(const std::vector<Kind>& column_kinds, const std::vector<GroupKey>& keys,
                                   const std::vector<AggSpec>& aggs) {
    // One null block of length 1 per input column is enough to evaluate the programs and learn the
    // kinds they give, so no source data is read here.
    std::vector<CellRef> probe;
    for (Kind k : column_kinds) probe.push_back(null_block(k, 1));
    std::vector<const Program*> kp, ap;
    for (const GroupKey& k : keys) kp.push_back(&k.second);
    for (const AggSpec& a : aggs) ap.push_back(&a.input);
    GroupKinds out;
    auto key_kinds = probe_kinds(kp, probe);
    if (!key_kinds) return fail(key_kinds.error().to_engine());
    auto input_kinds = probe_kinds(ap, probe);
    if (!input_kinds) return fail(input_kinds.error().to_engine());
    out.keys = std::move(*key_kinds);
    out.inputs = std::move(*input_kinds);
    // The seconds list gets an element for every aggregate, so it stays aligned with aggs by
    // index. Kind::Table fills the place of an aggregate that has no second input.
    for (const AggSpec& a : aggs) {
        if (!a.second) {
            out.seconds.push_back(Kind::Table);
            continue;
        }
        const Program* p = &*a.second;
        auto k = probe_kinds(std::span<const Program* const>(&p, 1), probe);
        if (!k) return fail(k.error().to_engine());
        out.seconds.push_back((*k)[0]);
    }
    return out;
}

// Puts every aggregate's input programs into one merged program and notes where each one went. The
// refs are positions in the merged outs, not slots: with a one-input, a two-input and a one-input
// aggregate the first positions are 0, 1 and 3, since the pair takes 1 and 2.
AggInputProgram agg_input_program(std::span<const AggSpec> aggs) {
    std::vector<Program> list;
    AggInputProgram out;
    for (const AggSpec& a : aggs) {
        AggInputRef r;
        r.first = list.size();
        list.push_back(a.input);
        if (a.second) {
            r.paired = true;
            list.push_back(*a.second);
        }
        // This is set for unpaired aggregates too, where it names the next aggregate's input or
        // lies past the end. It may be read only when paired is true.
        r.second = r.first + 1;
        out.refs.push_back(r);
    }
    out.merged = merge_programs(list);
    return out;
}

// Returns one vector per merged output, in the order of the outs, so AggInputRef positions index
// the result directly. A grouping without aggregates evaluates nothing and gets an empty list.
Result<std::vector<VectorRc>> eval_agg_inputs(const AggInputProgram& p, std::span<BlockColumn> columns, uint64_t n,
                                              OpCounts& counts) {
    if (p.merged.outs.empty()) return std::vector<VectorRc>{};
    return eval_requested_slots(p.merged.program, columns, n, p.merged.outs, counts);
}

std::optional<GroupVecSink> group_vec_sink_new(const std::vector<GroupKey>& keys, const std::vector<AggSpec>& aggs,
                                               const GroupKinds& kinds, bool extended, uint64_t budget_bytes) {
    auto kernels = type_row_table_aggs(aggs, kinds.inputs, kinds.seconds, extended);
    // Without one kernel for each aggregate there is no sink, and group_vec_table_segment falls
    // back to sink_group. Past this point kernels, params, inputs and moments_from all share the
    // index of aggs.
    if (!kernels || kernels->size() != aggs.size()) return std::nullopt;
    GroupVecSink s;
    s.keys = keys;
    s.aggs = aggs;
    s.key_kinds = kinds.keys;
    s.input_kinds = kinds.inputs;
    for (const AggSpec& a : aggs) s.agg_kinds.push_back(a.kind);
    for (Kind k : kinds.keys) s.text_keys.push_back(k == Kind::Str ? 1 : 0);
    s.kernels = std::move(*kernels);
    // Only a quantile carries a parameter; every other aggregate gets 0.0 so that the list keeps
    // one element per aggregate.
    for (const AggSpec& a : aggs) {
        const auto* fn = std::get_if<AggFn>(&a.agg);
        s.params.push_back(fn && fn->code == AggFn::Quantile ? fn->q : 0.0);
    }
    s.inputs = agg_input_program(aggs);
    // A Std / Var whose input program is a held order statistic's (one
    // merged slot) reads the same values in the same rows.
    s.moments_from.assign(aggs.size(), VT_NO_AGG);
    // The merged output slot of an aggregate's first input. Equal slots mean that two aggregates
    // read the very same evaluated vector.
    auto slot = [&](uint64_t i) { return s.inputs.merged.outs.at(s.inputs.refs.at(i).first); };
    for (uint64_t i = 0; i < aggs.size(); ++i) {
        const AggKernel k = s.kernels[i].first;
        if ((k != AggKernel::Std && k != AggKernel::Var) || s.inputs.refs[i].paired) continue;
        // The first matching order statistic is taken. For Std, Median and Quantile over one slot,
        // in that order, moments_from becomes 1, none, none: the Std is tied to the Median at
        // index 1, and the held aggregates themselves stay untied.
        for (uint64_t j = 0; j < aggs.size(); ++j) {
            const AggKernel h = s.kernels[j].first;
            if ((h == AggKernel::Median || h == AggKernel::Quantile) && !s.inputs.refs[j].paired && slot(j) == slot(i)) {
                s.moments_from[i] = uint32_t(j);
                break;
            }
        }
    }
    // One budget object serves the whole sink. The tables get a raw pointer to it, so the sink
    // must outlive every table made from it.
    s.budget = std::make_shared<MemBudget>(budget_bytes);
    return s;
}

// Ties each marked Std or Var of the table to the held aggregate that reads the same values. The
// indexes are aggregate positions, so the table must have been built from this sink's kernels in
// the same order.
void group_vec_fold_moments(const GroupVecSink& sink, VecTable& t) {
    for (uint64_t i = 0; i < sink.moments_from.size(); ++i)
        if (sink.moments_from[i] != VT_NO_AGG) vectable_fold_moments_from(t, i, sink.moments_from[i]);
}

// ---- table mode ----

GroupVecTableState group_vec_new_table_state(const GroupVecSink& sink) {
    // The state keeps the address of the sink, which must therefore neither move nor die while
    // lanes push. The table starts as a hash table and becomes dense just below when the sink has
    // bounds; bounds for a single key win over those for several keys.
    GroupVecTableState st{vectable_new(sink.text_keys, sink.kernels, 1024, sink.budget.get(), sink.params), {}, {}, {}, &sink};
    if (sink.dense) vectable_set_dense(st.table, sink.dense->first, sink.dense->second);
    else if (!sink.dense_keys.empty()) vectable_set_dense_keys(st.table, sink.dense_keys);
    group_vec_fold_moments(sink, st.table);
    return st;
}

Result<void> group_vec_push_table(GroupVecTableState& st, Block block) {
    // Entry ids are made one per row, and keys and aggregate inputs must line up with them. The
    // selected rows are therefore taken into a compact block first, and the row count is read only
    // after that.
    if (block.selection) block = DV_TRY(block_take(block.columns, *block.selection));
    const GroupVecSink& sink = *st.sink;
    const uint64_t n = block.rows;
    OpCounts& counts = *sink.counts;
    std::vector<VectorRc> keys;
    keys.reserve(sink.keys.size());
    for (const GroupKey& k : sink.keys) keys.push_back(DV_TRY(eval_out_slot(k.second, block.columns, n, counts)));
    // Resolvers live in the lane state and are sized on the first push, one per key, so each key
    // column meets its own resolver again in every later block.
    if (st.resolvers.empty()) st.resolvers.resize(sink.keys.size());
    std::vector<VecKeyCol> cols;
    cols.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        cols.push_back(key_input_from_vector(*keys[i], st.resolvers[i], KeyColumnRead::InPlace));
    // The dense and code probes find rows by their keys' codes and hash only
    // the keys of the entries they add: no row hashes for them.
    if (st.table.dense || wants_dense_codes(st.table, cols)) st.hashes.clear();
    else vectable_hash_keys(cols, n, st.hashes);
    // The dense probe and the one-key probe run over flat values: a numeric key
    // read in place is flattened for them once per chunk rather than read
    // through its form on every row.
    if (st.table.dense || cols.size() == 1)
        for (size_t i = 0; i < cols.size(); ++i) vectable_key_flatten(cols[i], st.resolvers[i]);
    DV_TRY_VOID(vectable_probe_chunk(st.table, cols, st.hashes, n, st.ids));
    // The column views may read the key vectors in place, so the views are dropped before the
    // vectors. The entry ids in the state are all that the aggregate updates below still need from
    // the keys.
    cols.clear();
    keys.clear();
    std::vector<VectorRc> inputs = DV_TRY(eval_agg_inputs(sink.inputs, block.columns, n, counts));
    // These two holders are refilled for each aggregate. The second is filled and read only for a
    // paired aggregate.
    AggInput x, y;
    for (uint64_t i = 0; i < sink.aggs.size(); ++i) {
        const AggInputRef& ref = sink.inputs.refs.at(i);
        const AggKernel k = sink.kernels.at(i).first;
        agg_input(x, *inputs.at(ref.first), k);
        if (ref.paired) {
            agg_input(y, *inputs.at(ref.second), k);
            vectable_update_pair_aggs(st.table, i, st.ids, x, y);
        } else {
            vectable_update_aggs(st.table, i, st.ids, x);
        }
    }
    // The budget is tested after the block has been folded, so a block can take the query past its
    // limit before the push fails with a memory error.
    if (sink.budget && sink.budget->over()) return fail(EngineError::memory());
    return {};
}

// Maps morsel p to its unit and closes the lane's earlier unit when the number changes. With 8
// morsels per unit, morsels 0 to 7 belong to unit 0 and morsel 8 opens unit 1. A unit size of 0 is
// read as 1 to avoid dividing by zero. The lane's last unit is still open after its final push,
// and group_vec_finish ends it.
Result<void> group_vec_push_unit(GroupVecTableState& st, uint64_t p, Block block) {
    const uint64_t unit = p / std::max<uint64_t>(st.sink->unit_morsels, 1);
    if (unit != st.unit) {
        if (st.unit != VT_ALL_UNITS) vectable_end_unit(st.table, st.unit);
        st.unit = unit;
    }
    return group_vec_push_table(st, std::move(block));
}

// Gives at least one partition per worker, more when there are many groups, and at most 256. One
// million groups give 1000000 / 32768 = 30, rounded up to 32: 8 workers get 32 partitions, 48
// workers get 48. So the count need not be a power of two.
uint64_t group_vec_merge_partitions(uint64_t groups, uint64_t workers) {
    const uint64_t g = groups < 65536 ? 1 : std::bit_ceil(groups / 32768);
    return std::min<uint64_t>(std::max<uint64_t>(g, std::max<uint64_t>(workers, 1)), 256);
}

// Zero-lane columns of the right kinds, keys before aggregates. They are the result when no lane
// ran, and they stand in for a column to which no merge part added rows.
std::vector<CellRef> group_vec_empty_columns(const GroupVecSink& sink) {
    std::vector<CellRef> out;
    for (Kind k : sink.key_kinds) out.push_back(cell_new_ref(k, Encoding::Plain, 0));
    for (Kind k : sink.agg_kinds) out.push_back(cell_new_ref(k, Encoding::Plain, 0));
    return out;
}

// Pieces a column needs for the columns to be concatenated side by side.
inline constexpr uint64_t CONCAT_SIDE_BY_SIDE = 32;

Result<std::vector<CellRef>> group_vec_concat_parts(const GroupVecSink& sink,
                                                    std::vector<std::vector<CellRef>> parts) {
    const uint64_t n_cols = sink.key_kinds.size() + sink.agg_kinds.size();
    std::vector<std::vector<CellRef>> lists(n_cols);
    // Pieces are taken in part order for every column, which keeps the rows of different columns
    // aligned. A part without groups may be an empty list of columns and adds nothing; pieces
    // without lanes are dropped.
    for (auto& part : parts)
        for (uint64_t j = 0; j < part.size() && j < n_cols; ++j)
            if (part[j] && part[j]->lanes > 0) lists[j].push_back(std::move(part[j]));
    std::vector<CellRef> empty = group_vec_empty_columns(sink);
    std::vector<CellRef> out(n_cols);
    // One byte per column rather than a packed vector of bools: columns may be built on different
    // threads, and packed flags would share bytes between those writers.
    std::vector<uint8_t> failed(n_cols, 0);
    auto column = [&](uint64_t j) {
        if (lists[j].empty()) out[j] = std::move(empty[j]);
        else if (lists[j].size() == 1) out[j] = std::move(lists[j][0]);
        else if (auto c = kernels::concat(std::move(lists[j]))) out[j] = std::move(*c);
        else failed[j] = 1;
    };
    // The merge's many parts make columns of as many pieces each, which
    // the calling thread would concatenate one column after another.
    uint64_t long_lists = 0;
    for (const auto& l : lists) long_lists += l.size() >= CONCAT_SIDE_BY_SIDE ? 1 : 0;
    // Threads are used only when at least two columns have 32 or more pieces each; a single long
    // column would leave nothing to run beside it.
    if (long_lists >= 2 && effective_workers() > 1) {
        detail::run_chunk_threads(n_cols, column);
    } else {
        for (uint64_t j = 0; j < n_cols; ++j) column(j);
    }
    // The column step runs on other threads and returns nothing, so a failed concatenation is only
    // flagged there and becomes an error once every column is done.
    for (uint64_t j = 0; j < n_cols; ++j)
        if (failed[j]) return fail(EngineError::shape());
    return out;
}

namespace {

// One partition of every lane table merged into a fresh table; Cancelled
// when the query's flag is seen before a lane's part.
Result<std::vector<CellRef>> merge_partition_groups(const GroupVecSink& sink,
                                                    const std::vector<GroupVecTableState>& states,
                                                    const std::vector<std::vector<std::vector<uint32_t>>>& lists,
                                                    uint64_t p, const QueryCtx& ctx) {
    // A sum over the lanes, which counts a group once for each lane that saw it. It is thus an
    // upper bound for the reserve below: three lanes with the same 1000 groups reserve 3000 places
    // for 1000 entries. A zero sum returns no columns at all, which group_vec_concat_parts
    // accepts.
    uint64_t groups = 0;
    for (const auto& l : lists) groups += l.at(p).size();
    if (groups == 0) return std::vector<CellRef>{};
    VecTable t = vectable_new(sink.text_keys, sink.kernels, 1024, sink.budget.get(), sink.params);
    vectable_reserve(t, groups);
    std::vector<VecKeyResolver> resolvers(sink.keys.size());
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> ids;
    for (size_t k = 0; k < states.size(); ++k) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        const std::vector<uint32_t>& list = lists[k].at(p);
        if (list.empty()) continue;
        const VecTable& src = states[k].table;
        VecGathered g = vectable_gather_keys(src, list);
        std::vector<VecKeyCol> cols;
        for (size_t i = 0; i < g.vectors.size(); ++i) cols.push_back(key_input_from_vector(g.vectors[i], resolvers[i]));
        hashes.clear();
        // The row hashes stored in the lane table are reused, in the order of the list, so the
        // probe gets one for each gathered key without hashing again.
        for (uint32_t e : list) hashes.push_back(src.hashes.at(e));
        DV_TRY_VOID(vectable_probe_chunk(t, cols, hashes, list.size(), ids));
        // Position i of ids names the merged entry for position i of list. The state merge pairs
        // the two by position, so their lengths must agree.
        if (ids.size() != list.size()) stop_assert("ids.len() == list.len()");
        for (uint64_t a = 0; a < t.aggs.size() && a < src.aggs.size(); ++a) vectable_merge_states(t, a, ids, src, list);
    }
    return vectable_emit_columns(t, sink.key_kinds, sink.agg_kinds);
}

// Whether every lane table is dense over the same bounds with every entry
// named by a slot or the null entry: then lanes merge slot range by slot
// range, with no key hashed or probed again.
bool dense_mergeable(const std::vector<GroupVecTableState>& states) {
    // Holds the lane table seen last, not always the first one: each lane is compared with its
    // predecessor, which is enough because equality carries along the chain. It stays null for an
    // empty list, and the answer is then false.
    const VecDense* first = nullptr;
    for (const GroupVecTableState& s : states) {
        if (!s.table.dense) return false;
        const VecDense& d = *s.table.dense;
        if (!d.overflow.empty() || d.outside != 0) return false;
        if (first && (d.min != first->min || d.range != first->range || d.mins != first->mins || d.spans != first->spans))
            return false;
        first = &d;
    }
    return first != nullptr;
}

// The held aggregates that every dense lane table holds in bins of one
// shift (none when any lane holds one otherwise): the merge reads them
// straight from the lanes' bins, bin range by bin range.
struct LaneBins {
    std::vector<uint8_t> binned;  // per aggregate
    std::optional<unsigned> shift;
};

// Finds the held aggregates whose bins can be merged directly. Aggregates that hold no values stay
// marked 0 and do not stand in the way; they merge through their states.
LaneBins lane_bins(const std::vector<GroupVecTableState>& states) {
    LaneBins out;
    const VecTable& first = states.at(0).table;
    out.binned.assign(first.aggs.size(), 0);
    for (uint64_t a = 0; a < first.aggs.size(); ++a) {
        if (!is_held_kernel(first.aggs[a].kernel)) continue;
        const std::optional<unsigned> s = vectable_bin_shift(first, a);
        // One lane without bins for this aggregate, or with another shift, gives up the bins for
        // all aggregates. The returned value then has an empty binned list as well as no shift, so
        // binned may be indexed only after shift was found set.
        for (const GroupVecTableState& st : states)
            if (!s || vectable_bin_shift(st.table, a) != s || (out.shift && *out.shift != *s)) return {};
        out.binned[a] = 1;
        out.shift = s;
    }
    return out;
}

// Slots [lo, hi) of every dense lane table (and, with `nulls`, their null
// entries) merged into a fresh table, lanes in order: a slot's first lane
// gives its entry (keys copied, row hash kept), every lane's state folds in.
// Binned held values are taken from bins [b0, b1) of every lane, which
// cover those slots' positions; a Std / Var tied to them folds them there.
Result<std::vector<CellRef>> merge_dense_range(const GroupVecSink& sink, const std::vector<GroupVecTableState>& states,
                                               uint64_t lo, uint64_t hi, bool nulls, const LaneBins& bins, uint64_t b0,
                                               uint64_t b1, const QueryCtx& ctx) {
    VecTable t = vectable_new(sink.text_keys, sink.kernels, 16, nullptr, sink.params);
    const VecTable& first = states.at(0).table;
    // Marks the aggregates whose values come from the bins at the end. The state merge below must
    // pass over them, or their rows would be counted twice.
    std::vector<uint8_t> skip(t.aggs.size(), 0);
    if (bins.shift) {
        for (uint64_t a = 0; a < t.aggs.size() && a < first.aggs.size(); ++a) {
            skip[a] = bins.binned.at(a);
            // The tie between a Std or Var and its held aggregate was set on the lane tables; the
            // fresh table has none yet, so it is set again before the bins are taken.
            const uint32_t of = first.aggs[a].moments_of;
            if (of != VT_NO_AGG && of < bins.binned.size() && bins.binned[of]) {
                vectable_fold_moments_from(t, a, of);
                skip[a] = 1;
            }
        }
    }
    // Entry id in the fresh table for each slot, counted from lo, with VT_NO_ENTRY until some lane
    // shows the slot in use. The null entry has no slot and is tracked on its own.
    std::vector<uint32_t> dst_of(hi - lo, VT_NO_ENTRY);
    uint32_t null_dst = VT_NO_ENTRY;
    std::vector<uint32_t> from, to, fresh;
    std::vector<VecKeyResolver> resolvers(sink.keys.size());
    // Over units, which lane took a slot's first rows hangs on timing: the
    // entries are made in slot order (the null entry first) instead.
    if (sink.unit_morsels) {
        // The owner of a slot is the first lane, in state order, that uses it. A slot stores its
        // entry id plus one, so 0 means unused and the reads below subtract 1.
        std::vector<uint32_t> owner(hi - lo, VT_NO_ENTRY);
        uint32_t null_owner = VT_NO_ENTRY;
        for (uint32_t l = 0; l < states.size(); ++l) {
            const VecDense& d = *states[l].table.dense;
            if (d.slots.size() < hi) stop_index(d.slots.size(), hi - 1);
            if (nulls && d.null_entry != VT_NO_ENTRY && null_owner == VT_NO_ENTRY) null_owner = l;
            for (uint64_t i = lo; i < hi; ++i)
                if (d.slots[i] && owner[i - lo] == VT_NO_ENTRY) owner[i - lo] = l;
        }
        // Each lane's entries to copy, and the lane of each entry in order.
        std::vector<std::vector<uint32_t>> lists(states.size());
        std::vector<uint32_t> lane_of;
        // Hands out the next id in the fresh table and notes which lane and entry supply its keys.
        // The ids are fixed here, before anything is pushed, so the pushes below must happen in
        // exactly this order.
        auto make = [&](uint32_t l, uint32_t e, uint32_t& dst) {
            dst = uint32_t(lane_of.size());
            lane_of.push_back(l);
            lists[l].push_back(e);
        };
        if (null_owner != VT_NO_ENTRY) make(null_owner, states[null_owner].table.dense->null_entry, null_dst);
        for (uint64_t i = lo; i < hi; ++i)
            if (owner[i - lo] != VT_NO_ENTRY)
                make(owner[i - lo], states[owner[i - lo]].table.dense->slots[i] - 1, dst_of[i - lo]);
        // These lists are sized once and outlive the push loop, because the key columns built for
        // a lane read from its gathered vectors and resolvers.
        std::vector<VecGathered> gathered(states.size());
        std::vector<std::vector<VecKeyCol>> cols(states.size());
        std::vector<std::vector<VecKeyResolver>> lane_resolvers(states.size());
        for (size_t l = 0; l < states.size(); ++l) {
            if (lists[l].empty()) continue;
            gathered[l] = vectable_gather_keys(states[l].table, lists[l]);
            lane_resolvers[l].resize(sink.keys.size());
            for (size_t i = 0; i < gathered[l].vectors.size(); ++i)
                cols[l].push_back(key_input_from_vector(gathered[l].vectors[i], lane_resolvers[l][i]));
        }
        // A cursor into each lane's gathered keys. If slots 3, 4 and 5 belong to lanes 1, 0 and 1,
        // lane_of is 1, 0, 1; the third push takes key 1 of lane 1, because its key 0 went to slot
        // 3.
        std::vector<uint32_t> taken(states.size(), 0);
        for (uint64_t j = 0; j < lane_of.size(); ++j) {
            const uint32_t l = lane_of[j], k = taken[l]++;
            if (vectable_push_entry(t, cols[l], k, states[l].table.hashes.at(lists[l][k])) != j)
                stop_assert("fresh entries take the next ids");
        }
    }
    // When the entries were already made in slot order above, visit finds every destination set,
    // fresh stays empty, and this loop only folds states. Otherwise it also creates the entries,
    // lane by lane.
    for (const GroupVecTableState& s : states) {
        if (ctx.is_cancelled()) return fail(EngineError::cancelled());
        const VecTable& src = s.table;
        const VecDense& d = *src.dense;
        from.clear(), to.clear(), fresh.clear();
        uint32_t next = uint32_t(t.entries());
        // Builds the parallel lists from (entry in the lane) and to (entry in the fresh table).
        // With 5 entries present, an unseen slot followed by one already at id 2 gives to = 5, 2
        // and puts the first slot's entry in fresh.
        auto visit = [&](uint32_t e, uint32_t& dst) {
            if (dst == VT_NO_ENTRY) dst = next++, fresh.push_back(e);
            from.push_back(e);
            to.push_back(dst);
        };
        if (nulls && d.null_entry != VT_NO_ENTRY) visit(d.null_entry, null_dst);
        if (d.slots.size() < hi) stop_index(d.slots.size(), hi - 1);
        const uint32_t* slots = d.slots.data();
        for (uint64_t i = lo; i < hi; ++i)
            if (slots[i]) visit(slots[i] - 1, dst_of[i - lo]);
        // New entries must exist before the state merge, as the to list already names their ids.
        // The two checks stop the run if a pushed id differs from the one visit promised.
        if (!fresh.empty()) {
            VecGathered g = vectable_gather_keys(src, fresh);
            std::vector<VecKeyCol> cols;
            for (size_t i = 0; i < g.vectors.size(); ++i) cols.push_back(key_input_from_vector(g.vectors[i], resolvers[i]));
            const uint64_t base = t.entries();
            for (uint64_t j = 0; j < fresh.size(); ++j)
                if (vectable_push_entry(t, cols, j, src.hashes.at(fresh[j])) != base + j)
                    stop_assert("fresh entries take the next ids");
            if (t.entries() != next) stop_assert("fresh entries take the next ids");
        }
        for (uint64_t a = 0; a < t.aggs.size() && a < src.aggs.size(); ++a)
            if (!skip[a]) vectable_merge_states(t, a, to, src, from);
    }
    if (bins.shift) {
        // Position p of the bins: slot p (one key: slot p - 1, the null entry at 0).
        const unsigned shift = *bins.shift;
        // With a shift of 10 and b0 = 2 the bins start at position 2048. For one key that is slot
        // 2047, as positions run one ahead of slots; for several keys it is slot 2048.
        const uint64_t plo = b0 << shift, one_key = first.dense->mins.empty() ? 1 : 0;
        // Translates each position of these bins to an entry of the fresh table. Positions without
        // a group keep VT_NO_ENTRY.
        std::vector<uint32_t> entry((b1 - b0) << shift, VT_NO_ENTRY);
        for (uint64_t i = lo; i < hi; ++i) {
            if (dst_of[i - lo] == VT_NO_ENTRY) continue;
            const uint64_t p = i + one_key;
            if (p < plo || p - plo >= entry.size()) stop_assert("a merge range's slots lie inside its bins");
            entry[p - plo] = dst_of[i - lo];
        }
        if (null_dst != VT_NO_ENTRY) {
            if (!one_key || plo != 0) stop_assert("the null entry sits at the first position");
            entry[0] = null_dst;
        }
        // The tables are listed in the order of the states.
        std::vector<const VecTable*> sources;
        for (const GroupVecTableState& s : states) sources.push_back(&s.table);
        for (uint64_t a = 0; a < t.aggs.size(); ++a)
            if (bins.binned.at(a)) vectable_take_bins(t, a, sources, b0, b1 - b0, entry);
    }
    return vectable_emit_columns(t, sink.key_kinds, sink.agg_kinds);
}

// Merge parts per worker of a dense table's bins.
inline constexpr uint64_t MERGE_PARTS_PER_WORKER = 16;

// The lane tables dropped side by side: each frees its bins' blocks and
// its states, which one thread would free one table after another.
void free_lane_tables(std::vector<GroupVecTableState>& states, uint64_t workers) {
    // Must run only after every merge part has returned, since the parts read the lane tables by
    // reference.
    auto drop = [&](uint64_t k) { states[k].table = VecTable{}; };
    if (workers <= 1 || states.size() <= 1) {
        for (size_t k = 0; k < states.size(); ++k) drop(k);
    } else {
        detail::run_chunk_threads(states.size(), drop);
    }
    states.clear();
}

}  // namespace

Result<std::vector<CellRef>> group_vec_finish(const GroupVecSink& sink, std::vector<GroupVecTableState> states,
                                              QueryCtx& ctx) {
    if (ctx.is_cancelled()) return fail(EngineError::cancelled());
    if (sink.budget && sink.budget->over()) return fail(EngineError::memory());
    for (GroupVecTableState& s : states) {
        s.resolvers = {};
        s.hashes = {};
        s.ids = {};
    }
    // The last unit of each lane ends (on the lanes' threads with the
    // grouping below, which needs them ended).
    auto end_unit = [&](GroupVecTableState& s) {
        if (s.unit != VT_ALL_UNITS) vectable_end_unit(s.table, s.unit);
        s.unit = VT_ALL_UNITS;
    };
    if (states.empty()) return group_vec_empty_columns(sink);
    // A single lane already holds every group, so its table is emitted as it stands, without
    // partitions or a merge.
    if (states.size() == 1) {
        end_unit(states[0]);
        return vectable_emit_columns(states[0].table, sink.key_kinds, sink.agg_kinds);
    }
    uint64_t total = 0;
    // Counts a group once per lane that holds it, so this is an upper bound on the groups of the
    // result.
    for (const GroupVecTableState& s : states) total += s.table.entries();
    const uint64_t workers = std::max<uint64_t>(effective_workers(), 1);
    if (dense_mergeable(states)) {
        // The bins are looked up before the held values are grouped, because the grouping step is
        // told whether the merge will read them from bins.
        const LaneBins bins = lane_bins(states);
        auto group = [&](uint64_t k) {
            end_unit(states[k]);
            vectable_group_held(states[k].table, bins.shift.has_value());
        };
        if (workers <= 1) {
            for (size_t k = 0; k < states.size(); ++k) group(k);
        } else {
            detail::run_chunk_threads(states.size(), group);
        }
        if (bins.shift) {
            // Parts of whole bins; a part's slots are those of its bins'
            // positions. The parts are small (about one bin each on many
            // workers), so a worker the host holds back leaves few for the
            // others to wait on.
            const VecDense& d = *states[0].table.dense;
            const unsigned shift = *bins.shift;
            // Positions are rounded up to whole bins: 5000 positions with a shift of 10 give (4999
            // >> 10) + 1 = 5 bins. There are never more parts than bins.
            const uint64_t positions = std::max<uint64_t>(d.positions, 1), one_key = d.mins.empty() ? 1 : 0;
            const uint64_t nbins = ((positions - 1) >> shift) + 1;
            const std::vector<uint64_t> sizes =
                split_balanced(nbins, std::min<uint64_t>(workers * MERGE_PARTS_PER_WORKER, nbins));
            std::vector<uint64_t> starts(sizes.size() + 1, 0);
            for (size_t i = 0; i < sizes.size(); ++i) starts[i + 1] = starts[i] + sizes[i];
            auto merged = group_vec_merge_parts(sink, sizes.size(), workers, [&](uint64_t q) {
                const uint64_t plo = starts[q] << shift, phi = std::min(starts[q + 1] << shift, positions);
                // Turns the part's positions back into slots. With one key and a shift of 10, part
                // bins [0, 1) cover the null entry and slots 0 to 1022, and bins [1, 2) cover
                // slots 1023 to 2046. The upper end is raised to lo if it falls below it, since hi
                // - lo is unsigned and would wrap.
                const uint64_t lo = std::min(plo > one_key ? plo - one_key : 0, d.range);
                const uint64_t hi = std::min(phi - one_key, d.range);
                return merge_dense_range(sink, states, lo, std::max(lo, hi), one_key && plo == 0, bins, starts[q],
                                         starts[q + 1], ctx);
            });
            free_lane_tables(states, workers);
            return merged;
        }
        const uint64_t range = states[0].table.dense->range;
        // Four parts per worker, but none much smaller than 256 slots: with 8 workers a range of
        // 10000 gives min(32, 39) = 32 parts and a range of 1000 gives 3. The first part alone
        // takes the null entries.
        const uint64_t p = std::min<uint64_t>(workers * 4, std::max<uint64_t>(range / 256, 1));
        const std::vector<uint64_t> sizes = split_balanced(range, p);
        std::vector<uint64_t> starts(sizes.size() + 1, 0);
        for (size_t i = 0; i < sizes.size(); ++i) starts[i + 1] = starts[i] + sizes[i];
        auto merged = group_vec_merge_parts(sink, sizes.size(), workers, [&](uint64_t q) {
            return merge_dense_range(sink, states, starts[q], starts[q + 1], q == 0, LaneBins{}, 0, 0, ctx);
        });
        free_lane_tables(states, workers);
        return merged;
    }
    const uint64_t p = group_vec_merge_partitions(total, workers);
    // Each lane table, on a thread of its own, lists its entries by
    // partition and lays out its held values entry by entry.
    std::vector<std::vector<std::vector<uint32_t>>> lists(states.size());
    // Every lane uses the same partition count and the same function of the stored hash, so equal
    // keys from different lanes meet in the same partition and the partitions can be merged
    // independently. Each call writes only to lists[k] and states[k], which lets the lanes run on
    // separate threads.
    auto prepare = [&](uint64_t k) {
        lists[k].resize(p);
        end_unit(states[k]);
        VecTable& t = states[k].table;
        vectable_group_held(t);
        // The entries are counted by partition first, so each list is reserved to its exact size
        // before it is filled.
        std::vector<uint32_t> sizes(p, 0);
        for (uint64_t e = 0; e < t.entries(); ++e) ++sizes[group_vec_partition_of(t.hashes[e], p)];
        for (uint64_t q = 0; q < p; ++q) lists[k][q].reserve(sizes[q]);
        for (uint64_t e = 0; e < t.entries(); ++e) lists[k][group_vec_partition_of(t.hashes[e], p)].push_back(uint32_t(e));
    };
    if (workers <= 1) {
        for (size_t k = 0; k < states.size(); ++k) prepare(k);
    } else {
        detail::run_chunk_threads(states.size(), prepare);
    }
    auto merged = group_vec_merge_parts(sink, p, workers,
                                        [&](uint64_t q) { return merge_partition_groups(sink, states, lists, q, ctx); });
    free_lane_tables(states, workers);
    return merged;
}

// Finishes lanes that grouped the output of a join. Only the group tables matter from here on, so
// each lane's probe and chain are let go before its table is moved out and merged like any other.
Result<std::vector<CellRef>> group_vec_finish_slots(const GroupVecSink& sink, std::vector<GroupVecJoinState> states,
                                                    QueryCtx& ctx) {
    std::vector<GroupVecTableState> tables;
    tables.reserve(states.size());
    for (GroupVecJoinState& s : states) {
        s.probe = {};
        s.chain.reset();
        tables.push_back(std::move(s.group));
    }
    states.clear();
    return group_vec_finish(sink, std::move(tables), ctx);
}

}  // namespace dravik

// ---- route ----

namespace dravik {

// Returns the column index if the program does nothing but read one column into its output slot.
// The check of dst matters: a lone column read into another slot would not be the program's
// result.
std::optional<uint64_t> plain_key_column(const Program& p) {
    if (p.instrs.size() != 1) return std::nullopt;
    const auto* c = p.instrs[0].as<Instr::Col>();
    if (!c || c->dst != p.out) return std::nullopt;
    return c->index;
}

namespace {

GroupEstimate no_decision() { return {}; }

// The hash count over sampled morsels.
GroupEstimate sample_group_count(Source& source, BlockStages& stages, const std::vector<GroupKey>& keys) {
    // A failure anywhere in the sampling only gives up the estimate; it is not passed on as an
    // error.
    if (stages.limited) return no_decision();
    const uint64_t n = source.morsel_count();
    if (n == 0) return no_decision();
    const uint64_t k = std::min<uint64_t>(n, GROUP_SAMPLE_MORSELS);
    // Spreads the samples over the input. With 100 morsels and k = 8 the step is 12, so morsels 0,
    // 12 and so on up to 84 are read; the last index always stays below n.
    const uint64_t step = std::max<uint64_t>(n / k, 1);
    U64Set seen;
    uint64_t sampled = 0;
    OpCounts counts;
    std::vector<VecKeyResolver> resolvers(keys.size());
    std::vector<uint64_t> hashes;
    for (uint64_t s = 0; s < k; ++s) {
        auto cells = source.morsel_columns(s * step);
        if (!cells) return no_decision();
        if (cells->empty() || (*cells)[0]->lanes == 0) continue;
        Block b;
        b.rows = (*cells)[0]->lanes;
        for (const CellRef& c : *cells) b.columns.push_back(BlockColumn::of(VectorRc::make(vector_from_cell(c.get()))));
        // The segment's stages run on the sample too, so rows that they filter out do not count as
        // groups.
        auto ran = run_block_stages(stages, std::move(b));
        if (!ran) return no_decision();
        Block blk = std::move(*ran);
        if (blk.rows == 0 || (blk.selection && blk.selection->empty())) continue;
        if (blk.selection) {
            auto taken = block_take(blk.columns, *blk.selection);
            if (!taken) return no_decision();
            blk = std::move(*taken);
        }
        std::vector<VectorRc> kv;
        for (const GroupKey& key : keys) {
            auto v = eval_out_slot(key.second, blk.columns, blk.rows, counts);
            if (!v) return no_decision();
            kv.push_back(std::move(*v));
        }
        std::vector<VecKeyCol> cols;
        for (size_t i = 0; i < kv.size(); ++i) cols.push_back(key_input_from_vector(*kv[i], resolvers[i]));
        vectable_hash_keys(cols, blk.rows, hashes);
        for (uint64_t h : hashes) seen.insert(h);
        sampled += blk.rows;
        // Sampling stops early, though not on the first morsel, once at least nine rows in ten are
        // distinct: 3700 distinct hashes in 4096 rows pass, as 0.9 * 4096 = 3686.4.
        if (s > 0 && 0.9 * double(sampled) <= double(seen.size())) break;
    }
    if (sampled == 0) return no_decision();
    // The first flag asks whether at least half of the sampled rows were distinct: 2048 of 4096
    // says yes, 2000 says no. The count is that of the sample; group_partition_count scales it to
    // the whole input.
    return GroupEstimate{double(sampled) / 2 <= double(seen.size()), true, double(seen.size()), sampled};
}

}  // namespace

// Tries the cheap evidence first: the source's distinct estimates, then key ranges, and only then
// a sample. The first two describe source columns, so they are used only when no conjunct or map
// step lies between the source and the keys.
GroupEstimate estimate_group_count(Source& source, BlockStages& stages, const std::vector<GroupKey>& keys) {
    const bool plain_stages = stages.conjuncts.empty() && !stages.limited;
    bool no_map = true;
    for (const auto& m : stages.map_stages)
        if (!m.empty()) no_map = false;
    if (plain_stages && no_map && !keys.empty()) {
        std::optional<double> m;
        for (const GroupKey& k : keys) {
            auto c = plain_key_column(k.second);
            auto e = c ? source.distinct_estimate(*c) : std::nullopt;
            if (!e) {
                m.reset();
                break;
            }
            // There are at least as many key combinations as distinct values in any one key, so
            // the largest estimate is a floor for the group count. With several keys it therefore
            // settles the matter only when it is already large; with one key it is the count
            // itself.
            m = std::max(m.value_or(0.0), *e);
        }
        if (m && std::isfinite(*m) && (*m > GROUP_ESTIMATE_LARGE || keys.size() == 1)) {
            // The sampled row count is set to the size that group_partition_count assumes for the
            // input, so its scaling leaves this whole-column estimate unchanged.
            return GroupEstimate{*m > GROUP_ESTIMATE_LARGE, true, std::max(*m, 0.0),
                                 std::max<uint64_t>(source.morsel_count() * 2048, 1)};
        }
    }
    // Plain integer keys whose ranges allow few key combinations make few
    // groups: no sample needed (each key's values and a null, multiplied).
    if (!keys.empty() && stages.conjuncts.empty() && no_map) {
        if (stages.limited) return no_decision();
        // Zero stands for unknown or too many and leads on to the sample. The wide type holds the
        // width of a full 64-bit range. Keys spanning 1 to 12 with nulls and 0 to 30 without give
        // 13 * 31 = 403 combinations.
        __int128 combos = source.morsel_count() > 0 ? 1 : 0;
        for (size_t k = 0; k < keys.size() && combos != 0; ++k) {
            auto c = plain_key_column(keys[k].second);
            if (!c) {
                combos = 0;
                break;
            }
            bool nulls = false;
            __int128 lo = 0, hi = 0;
            for (uint64_t i = 0; i < source.morsel_count(); ++i) {
                auto r = source.morsel_column_range(i, *c);
                if (!r) {
                    combos = 0;
                    break;
                }
                if (i == 0) lo = r->min, hi = r->max;
                lo = std::min<__int128>(lo, r->min);
                hi = std::max<__int128>(hi, r->max);
                nulls = nulls || r->has_nulls;
            }
            if (combos == 0) break;
            combos *= hi - lo + 1 + (nulls ? 1 : 0);
            if (combos > __int128(GROUP_RANGE_SMALL)) combos = 0;
        }
        if (combos != 0) return no_decision();
    }
    return sample_group_count(source, stages, keys);
}

namespace {

// Always a power of two from 64 to 128. One million groups give 30, rounded to 32 and raised to
// 64; three million give 91, rounded up to 128.
uint64_t partitions_for_groups(uint64_t n) {
    if (n < 65536) return 64;
    return std::clamp<uint64_t>(std::bit_ceil(n / 32768), 64, 128);
}

}  // namespace

uint64_t group_partition_count(const GroupEstimate& g, uint64_t morsels) {
    // Scales the distinct share of the sample to the whole input: 9000 distinct in 16384 rows over
    // 5000 morsels of 2048 rows gives 5625000 groups. The maximum with 1 avoids dividing by zero.
    const double groups = g.estimate / double(std::max<uint64_t>(g.sampled_rows, 1)) * double(morsels * 2048);
    // Converting a double beyond the 64-bit range to an integer is undefined, so huge values are
    // capped first.
    return partitions_for_groups(groups >= 1.8e19 ? ~uint64_t(0) : uint64_t(groups));
}

namespace {

// Whether an aggregate holds its input values (median, quantile, distinct count).
bool holds_values(const std::vector<AggSpec>& aggs) {
    for (const AggSpec& a : aggs)
        if (const auto* fn = std::get_if<AggFn>(&a.agg))
            if (fn->code == AggFn::Median || fn->code == AggFn::Quantile || fn->code == AggFn::NUnique) return true;
    return false;
}

// Whether every aggregate is a plain fold the partitioned sink buffers
// (with `held`, medians, quantiles and distinct counts too).
bool many_group_aggs(const std::vector<AggSpec>& aggs, const std::vector<Kind>& inputs, bool held = false) {
    for (size_t i = 0; i < aggs.size(); ++i) {
        const auto* fn = std::get_if<AggFn>(&aggs[i].agg);
        if (!fn) return false;
        switch (fn->code) {
            case AggFn::Median:
            case AggFn::Quantile:
            case AggFn::NUnique:
                if (!held) return false;
                break;
            case AggFn::Count:
            case AggFn::Sum:
            case AggFn::Mean:
            case AggFn::Std:
            case AggFn::Var: break;
            case AggFn::Min:
            case AggFn::Max:
                // These two kinds are refused for Min and Max only; the input kinds are aligned
                // with aggs by index.
                if (inputs[i] == Kind::Str || inputs[i] == Kind::Bool) return false;
                break;
            default: return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> group_dense_range(Source& source, bool map_steps,
                                                             const std::vector<GroupKey>& keys,
                                                             const std::vector<Kind>& key_kinds) {
    // The bounds come from the source's column, which describes the key only if no map step may
    // have changed what that column index refers to.
    if (keys.size() != 1 || key_kinds.size() != 1 || map_steps) return std::nullopt;
    const Kind k = key_kinds[0];
    if (k != Kind::Int && k != Kind::Date && k != Kind::Timestamp && k != Kind::Time) return std::nullopt;
    auto c = plain_key_column(keys[0].second);
    if (!c) return std::nullopt;
    auto r = source.column_range(*c);
    if (!r || r->second < r->first) return std::nullopt;
    // Unsigned subtraction gives the right width even when the signed difference would overflow,
    // as from the lowest to the highest 64-bit value.
    if (uint64_t(r->second) - uint64_t(r->first) >= DENSE_KEY_SPAN) return std::nullopt;
    return r;
}

std::vector<std::pair<int64_t, int64_t>> group_dense_key_ranges(Source& source, bool map_steps,
                                                                const std::vector<GroupKey>& keys,
                                                                const std::vector<Kind>& key_kinds) {
    std::vector<std::pair<int64_t, int64_t>> out;
    if (keys.size() < 2 || keys.size() > 4 || key_kinds.size() != keys.size() || map_steps) return out;
    uint64_t range = 1;
    for (size_t i = 0; i < keys.size(); ++i) {
        auto c = is_int_laned(key_kinds[i]) ? plain_key_column(keys[i].second) : std::nullopt;
        auto r = c ? source.column_range(*c) : std::nullopt;
        if (!r || r->second < r->first || uint64_t(r->second) - uint64_t(r->first) >= VT_DENSE_KEYS_SPAN) return {};
        // Each key counts its values plus one place for null: keys over 1 to 12 and 0 to 30 need
        // 13 * 32 = 416 codes. The limit is tested after every key, which keeps the running
        // product small before the next multiplication. Any key that fails empties the whole
        // result.
        range *= uint64_t(r->second) - uint64_t(r->first) + 2;
        if (range > VT_DENSE_KEYS_SPAN) return {};
        out.push_back(*r);
    }
    return out;
}

namespace {

// Whether a dense table's lanes may claim units of the input in any order:
// its positions are binned, and every aggregate is an Int or Float median
// or quantile (held in bins) or a Std / Var folded from one, so the merge
// reads every group's values in input order and no answer hangs on which
// lane took which rows.
bool unit_claims(const GroupVecSink& s) {
    // Counts the table's positions, nulls included; it stays 0 for a table that is not dense,
    // which is then refused.
    uint64_t positions = 0;
    if (s.dense) {
        positions = uint64_t(s.dense->second) - uint64_t(s.dense->first) + 2;
    } else if (!s.dense_keys.empty()) {
        positions = 1;
        for (const auto& [lo, hi] : s.dense_keys) positions *= uint64_t(hi) - uint64_t(lo) + 2;
    }
    if (positions == 0 || positions > VT_BIN_POSITIONS) return false;
    bool held = false;
    for (uint64_t i = 0; i < s.aggs.size(); ++i) {
        const AggKernel k = s.kernels.at(i).first;
        if (k == AggKernel::Median || k == AggKernel::Quantile) {
            if (s.input_kinds.at(i) != Kind::Int && s.input_kinds.at(i) != Kind::Float) return false;
            held = true;
        } else if (s.moments_from.at(i) == VT_NO_AGG) {
            return false;
        }
    }
    // Without aggregates the loop refuses nothing, so this flag makes the answer false in that
    // case.
    return held;
}

}  // namespace

Result<SegmentOutput> group_vec_table_segment(SegmentRun& run, const Breaker::GroupAgg& group,
                                              std::optional<std::pair<int64_t, int64_t>> dense,
                                              std::vector<std::pair<int64_t, int64_t>> dense_keys) {
    GroupKinds kinds = DV_TRY(group_kinds_for(run.out.kinds, group.keys, group.aggs));
    auto spec = group_vec_sink_new(group.keys, group.aggs, kinds, true, query_memory_budget(run.ctx));
    if (!spec) return sink_group(run, group);
    // A single-key range takes precedence, and at most one of the two kinds of bounds is ever set
    // on the sink.
    spec->dense = dense;
    if (!dense) spec->dense_keys = std::move(dense_keys);
    const uint64_t lanes = lane_count(run.workers, run.source.morsel_count());
    std::vector<CellRef> cols;
    if (lanes > 1 && unit_claims(*spec)) {
        // A nonzero unit size does more than set the claim size: merge_dense_range reads it as the
        // sign that entries must be made in slot order.
        spec->unit_morsels = group_vec_unit_morsels(run.source.morsel_count(), lanes);
        cols = DV_TRY(parallel_run<GroupVecUnitSinkKind>(run.source, run.stages, *spec, run.workers, run.ctx));
    } else {
        cols = DV_TRY(parallel_run<GroupVecSinkKind>(run.source, run.stages, *spec, run.workers, run.ctx));
    }
    add_op_counts(*spec->counts, run.usage);
    return SegmentOutput{std::move(cols), group_output_names(group.keys, group.aggs)};
}

// Picks the route in a fixed order. A forced route comes first, then the memory budget, then dense
// key ranges, then the estimated number of groups, with the lane tables as the last resort.
Result<SegmentOutput> group_vec_route(SegmentRun& run, const Breaker::GroupAgg& group) {
    switch (GroupRoute(group_route_override().load(std::memory_order_relaxed))) {
        case GroupRoute::RowTable: return sink_group(run, group);
        case GroupRoute::VecTable: return group_vec_table_segment(run, group, std::nullopt);
        case GroupRoute::VecPartitions: return group_vec_part_segment(run, group, 64);
        case GroupRoute::Auto:
        case GroupRoute::DenseTable: break;
    }
    const bool forced_dense = group_route_override().load(std::memory_order_relaxed) == uint8_t(GroupRoute::DenseTable);
    // Any nonzero memory budget sends the query to the table-then-group route before key ranges or
    // estimates are looked at, unless the dense route was forced.
    if (!forced_dense && run.ctx.memory_budget.load(std::memory_order_relaxed) != 0) return sink_table_group(run, group);
    GroupKinds kinds = DV_TRY(group_kinds_for(run.out.kinds, group.keys, group.aggs));
    auto dense = group_dense_range(run.source, run.segment().has_map_steps(), group.keys, kinds.keys);
    // Several small numeric keys: a dense table of their combined codes.
    auto dense_keys = dense ? std::vector<std::pair<int64_t, int64_t>>{}
                            : group_dense_key_ranges(run.source, run.segment().has_map_steps(), group.keys, kinds.keys);
    // Forcing this route does not guarantee a dense table: if neither range applies, both bounds
    // are empty and the lanes use hashed tables.
    if (forced_dense) return group_vec_table_segment(run, group, dense, std::move(dense_keys));
    if (!dense && dense_keys.empty() && many_group_aggs(group.aggs, kinds.inputs)) {
        GroupEstimate g = estimate_group_count(run.source, run.stages, group.keys);
        if (g.decision) return group_vec_part_segment(run, group, group_partition_count(g, run.source.morsel_count()));
    }
    // Held values on several workers over a dense range wider than each
    // worker's rows: the lane tables would hold nearly one entry per row and
    // their merge would gather one piece per entry, so the rows go to
    // partitions by group instead.
    if ((dense || !dense_keys.empty()) && run.workers > 1 && holds_values(group.aggs) &&
        many_group_aggs(group.aggs, kinds.inputs, true)) {
        uint64_t range = 1;
        if (dense) range = uint64_t(dense->second) - uint64_t(dense->first) + 1;
        for (const auto& [lo, hi] : dense_keys) range *= uint64_t(hi) - uint64_t(lo) + 2;
        // An upper figure that takes every morsel as full. The partition count uses the smaller of
        // range and rows, as there can be no more groups than rows: a range of 5 million over 2
        // million rows is sized for 2 million and gives 64 partitions.
        const uint64_t rows = run.source.morsel_count() * BLOCK_LANES;
        if (range * run.workers > rows / HELD_DENSE_SHARE)
            return group_vec_part_segment(run, group, partitions_for_groups(std::min(range, rows)));
    }
    return group_vec_table_segment(run, group, dense, std::move(dense_keys));
}

}  // namespace dravik
