// Row-table group sink: template, lane state, push and the partitioned finish.
#include "pipeline/sinks/group.h"

#include "encode/encode.h"
#include "kernels/concat.h"
#include "pipeline/eval.h"
#include "pipeline/vector.h"
#include "pool/reaper.h"

namespace dravik {

// ---- template and lane state ----

std::optional<GroupSink> group_sink_new(std::vector<GroupKey> keys, std::vector<AggSpec> aggs,
                                        std::vector<Kind> key_kinds, const std::vector<Kind>& input_kinds,
                                        uint64_t budget_bytes) {
    // No layout means the row table cannot hold these keys or aggregates, and the caller gets none
    // instead of a sink. The key kinds are moved into the sink only after the layout has been
    // built from them.
    auto layout = row_layout_for_keys(key_kinds, aggs, input_kinds);
    if (!layout) return std::nullopt;
    GroupSink s;
    s.keys = std::move(keys);
    s.aggs = std::move(aggs);
    s.layout = std::move(*layout);
    s.key_kinds = std::move(key_kinds);
    s.budget = std::make_shared<MemBudget>(budget_bytes);
    return s;
}

// One null row per column is enough to learn the kinds of the key and aggregate expressions, so no
// segment data is read. A failed probe is returned as an engine error.
Result<GroupSink> group_sink_for(const std::vector<Kind>& column_kinds, const std::vector<GroupKey>& keys,
                                 const std::vector<AggSpec>& aggs, const QueryCtx& ctx) {
    std::vector<CellRef> probe;
    for (Kind k : column_kinds) probe.push_back(null_block(k, 1));
    std::vector<const Program*> kp, ap;
    for (const GroupKey& k : keys) kp.push_back(&k.second);
    for (const AggSpec& a : aggs) ap.push_back(&a.input);
    auto key_kinds = probe_kinds(kp, probe);
    if (!key_kinds) return fail(key_kinds.error().to_engine());
    auto input_kinds = probe_kinds(ap, probe);
    if (!input_kinds) return fail(input_kinds.error().to_engine());
    auto sink = group_sink_new(keys, aggs, std::move(*key_kinds), *input_kinds, query_memory_budget(ctx));
    // The planner is expected to have ruled this case out, so it stops the program instead of
    // returning an error.
    if (!sink) stop("the planner types every aggregate the row table holds");
    return std::move(*sink);
}

// Keys come first, then aggregates: the same order in which group_finish lays out its columns.
std::vector<std::string> group_output_names(const std::vector<GroupKey>& keys, const std::vector<AggSpec>& aggs) {
    std::vector<std::string> names;
    for (const GroupKey& k : keys) names.push_back(k.first);
    for (const AggSpec& a : aggs) names.push_back(a.name);
    return names;
}

// The state keeps plain pointers to the sink and its budget, so the sink must stay in place and
// outlive every lane state made from it.
GroupLaneState group_new_state(const GroupSink& sink) {
    GroupLaneState st{RowTable(sink.layout, 4096, sink.budget.get()), {}, {}, {}, {}, {}, &sink};
    for (const SlotDesc& d : sink.layout.slots) st.text_flags.push_back(is_text_slot(d.kind) ? 1 : 0);
    return st;
}

// ---- push ----

Result<void> group_push(GroupLaneState& st, Block block) {
    // Applied first so that row j means the same row in the keys, the handles and the aggregate
    // inputs below.
    if (block.selection) block = DV_TRY(block_take(block.columns, *block.selection));
    const GroupSink& sink = *st.sink;
    const uint64_t n = block.rows;
    OpCounts& counts = *sink.counts;
    std::vector<VectorRc> keys;
    keys.reserve(sink.keys.size());
    for (const GroupKey& k : sink.keys) keys.push_back(DV_TRY(eval_out_slot(k.second, block.columns, n, counts)));

    RowTable& t = st.table;
    const uint64_t kb = sink.layout.key_bytes;
    st.handles.resize(n);
    for (uint64_t s = 0; s < n; s += GROUP_CHUNK_ROWS) {
        const uint64_t c = std::min<uint64_t>(GROUP_CHUNK_ROWS, n - s);
        // Reset for each chunk, so no key bytes or partial hashes carry over from the previous
        // one. Row j of the chunk owns the kb bytes from j * kb: with kb = 12, row 3 starts at
        // byte 36.
        st.key_rows.assign(c * kb, 0);
        st.key_hashes.assign(c, 0);
        uint64_t off = 0;
        for (const VectorRc& kv : keys)
            off += pack_key_column(st.key_rows.data(), st.key_rows.size(), kb, off, st.key_hashes.data(), c, *kv, s);
        st.probe_hashes.resize(c);
        for (uint64_t j = 0; j < c; ++j) st.probe_hashes[j] = row_hash_finish(st.key_hashes[j]);
        // Asked before the mask is read, since growth changes the capacity it comes from. The
        // chunk can add at most c groups, when every row brings a new key.
        rowtable_grow_if_full(t, c);
        const uint64_t mask = t.capacity() - 1;
        // Warms the slots of the first 16 rows; the loop below then stays 16 rows ahead. At j = 0
        // it fetches the slot of row 16, while row 8's slot was requested here.
        for (uint64_t j = 0; j < c && j < 16; ++j) __builtin_prefetch(&t.index[(st.probe_hashes[j] >> 16) & mask]);
        for (uint64_t j = 0; j < c; ++j) {
            if (j + 16 < c) __builtin_prefetch(&t.index[(st.probe_hashes[j + 16] >> 16) & mask]);
            // The slot of row j + 8 is in cache by now: fetch the row it names.
            if (j + 8 < c) {
                // Zero marks an empty slot. The row fetched is only a guess at the match; the
                // lookup below decides.
                const uint64_t e = t.index[(st.probe_hashes[j + 8] >> 16) & mask];
                if (e) __builtin_prefetch(t.row(e & ROW_HANDLE_MASK));
            }
            // Handles are indexed over the whole block, key rows only within the chunk, hence s +
            // j against j.
            st.handles[s + j] = rowtable_find_or_insert(t, st.probe_hashes[j], st.key_rows.data() + j * kb);
        }
    }
    // From here on the handles alone tie each row to its group, so the key vectors are let go
    // before the aggregate inputs are evaluated.
    keys.clear();

    for (uint64_t i = 0; i < sink.aggs.size(); ++i) {
        const AggSpec& a = sink.aggs[i];
        VectorRc x = DV_TRY(eval_out_slot(a.input, block.columns, n, counts));
        // An aggregate over two inputs goes row by row, and a row lacking either value leaves its
        // group's slot untouched.
        if (a.second) {
            VectorRc y = DV_TRY(eval_out_slot(*a.second, block.columns, n, counts));
            for (uint64_t j = 0; j < n; ++j) {
                auto xv = vector_f64_at(*x, j);
                if (!xv) continue;
                auto yv = vector_f64_at(*y, j);
                if (yv) rowtable_update_pair(t, st.handles[j], i, *xv, *yv);
            }
            continue;
        }
        rowtable_update_vector(t, i, *x, st.handles, st.text_flags[i] != 0);
    }
    // Checked once per block, after its updates, so a table can pass the budget by what one block
    // adds before the push fails.
    if (t.over_budget()) return fail(EngineError::memory());
    return {};
}

// ---- finish ----

namespace {

// A cancelled finish leaves the lanes' tables (and their row splits) to the
// release thread: a table of a million groups takes long to free, and the
// caller is waiting for the cancel to return. The tables leave the query's
// budget first, since they are freed after it is gone.
struct CancelledRelease {
    std::vector<GroupLaneState>& states;
    std::vector<std::vector<std::vector<uint64_t>>>& splits;
    const QueryCtx* ctx;
    // Runs on every way out of group_finish, early returns included, and does nothing without a
    // context or a cancel.
    ~CancelledRelease() {
        if (!ctx || !ctx->is_cancelled()) return;
        for (GroupLaneState& s : states) s.table.leave_budget();
        release_later(std::move(states), std::move(splits));
    }
};

}  // namespace

Result<std::vector<CellRef>> group_finish(const GroupSink& sink, std::vector<GroupLaneState> states,
                                          const QueryCtx* ctx) {
    // One partition per lane, and still one when there are no lanes.
    const uint64_t p = std::max<uint64_t>(states.size(), 1);
    std::vector<std::vector<std::vector<uint64_t>>> splits;
    // Declared after the splits so that it is destroyed before them, while both things it refers
    // to are still alive.
    const CancelledRelease release{states, splits, ctx};
    splits.reserve(states.size());
    for (GroupLaneState& s : states) {
        if (s.table.over_budget()) return fail(EngineError::memory());
        if (ctx && ctx->is_cancelled()) return fail(EngineError::cancelled());
        // One lane's table is emitted as it stands, without its rows split.
        splits.push_back(states.size() == 1 ? std::vector<std::vector<uint64_t>>(1) : rowtable_split_rows(s.table, p));
        // Only the table and its row split are needed from here on, so the lane's scratch is freed
        // before the merge allocates.
        s.key_rows = {};
        s.key_hashes = {};
        s.probe_hashes = {};
        s.handles = {};
        s.text_flags = {};
    }
    // The sources point into states and splits, so neither vector may be resized until the merge
    // returns.
    std::vector<PartitionSource> sources;
    for (size_t i = 0; i < states.size(); ++i) sources.push_back({&states[i].table, &splits[i]});
    auto merged = DV_TRY(
        group_partitions_on_threads(sources, p, sink.aggs, sink.budget.get(), ctx ? &ctx->cancelled : nullptr));

    const uint64_t n_cols = sink.keys.size() + sink.aggs.size();
    // One list of parts per output column, filled in partition order; parts without rows are left
    // out.
    std::vector<std::vector<CellRef>> lists(n_cols);
    if (merged)
        for (auto& part : *merged)
            for (uint64_t j = 0; j < part.size() && j < n_cols; ++j)
                if (part[j]->lanes > 0) lists[j].push_back(std::move(part[j]));
    std::vector<CellRef> out;
    out.reserve(n_cols);
    for (uint64_t j = 0; j < n_cols; ++j) {
        // With 2 keys and 3 aggregates, column 3 is the aggregate at index 1.
        const Kind kind = j < sink.keys.size() ? sink.key_kinds[j] : sink.aggs[j - sink.keys.size()].kind;
        // No groups at all still gives every column, with its proper kind and zero rows.
        if (lists[j].empty()) {
            out.push_back(cell_new_ref(kind, Encoding::Plain, 0));
        } else if (lists[j].size() == 1) {
            out.push_back(std::move(lists[j][0]));
        } else {
            auto c = kernels::concat(std::move(lists[j]));
            if (!c) return fail(EngineError::shape());
            out.push_back(std::move(*c));
        }
    }
    return out;
}

}  // namespace dravik
