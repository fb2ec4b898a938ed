// The match-count route: gating, counting the right side, the count column
// of the left rows and the rewritten grouped Sum.
#include "pipeline/mod/matchcount.h"

#include <atomic>

#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/parallel.h"
#include "exec/program.h"
#include "kernels/gather.h"
#include "kernels/table.h"
#include "plan/schema.h"
#include "pool/pool.h"
#include "runtime/host.h"

namespace dravik {

// Answers a grouped count over a left join without building the joined rows. The right side is run
// and its counted values are tallied per join key in MatchCounts; then the left side is run, its
// rows look up their tallies, and a new plan sums these per group through run_pipeline. Tallies
// sit in an array indexed by key - min when the key range is small enough, else in a hash map, and
// an unseen key reads as 0 in both forms. The plan's shape is checked before either side runs.
uint64_t MatchCounts::at(int64_t key) const {
    if (dense) {
        // Unsigned subtraction avoids signed overflow when key and min lie far apart. With min 10
        // and three slots, key 12 reads slot 2, key 13 fails the size test and key 5 fails key >=
        // min.
        const uint64_t d = uint64_t(key) - uint64_t(min);
        return key >= min && d < slots.size() ? slots[d] : 0;
    }
    auto it = sparse.find(key);
    return it == sparse.end() ? 0 : it->second;
}

namespace {

// Dense counting on the pool: one counter array per part of the rows, then
// the arrays added into the totals chunk by chunk (each chunk on one lane).
template <class C>
void dense_parallel(std::span<const int64_t> keys, std::span<const uint8_t> key_valid,
                    std::span<const uint8_t> counted_valid, MatchCounts& mc, uint64_t workers) {
    const uint64_t slots = mc.slots.size();
    std::vector<uint64_t> sizes = split_balanced(keys.size(), workers);
    std::vector<uint64_t> starts(sizes.size(), 0);
    for (size_t i = 1; i < sizes.size(); ++i) starts[i] = starts[i - 1] + sizes[i - 1];
    std::vector<std::vector<C>> lanes(sizes.size());
    parallel_for(sizes.size(), [&](uint64_t lane) {
        // Each lane fills an array of its own over the full slot range, so no counter is shared
        // while rows are read. The price is memory of lanes times slots.
        std::vector<C> counts(slots, 0);
        const uint64_t lo = starts[lane], hi = lo + sizes[lane];
        for (uint64_t r = lo; r < hi; ++r) {
            // A row counts when its key and its counted value are both non-null; an empty
            // counted_valid means there are no nulls to check. The test precedes the subtraction
            // because the stored value under a null key need not lie in the range.
            if (!key_valid[r] || (!counted_valid.empty() && !counted_valid[r])) continue;
            const uint64_t d = uint64_t(keys[r]) - uint64_t(mc.min);
            if (d >= slots)
                stop("index out of bounds: the len is " + std::to_string(slots) + " but the index is " +
                     std::to_string(d));
            ++counts[d];
        }
        lanes[lane] = std::move(counts);
    });
    const uint64_t chunks = (slots + MATCH_SUM_CHUNK - 1) / MATCH_SUM_CHUNK;
    std::atomic<uint64_t> next{0};
    parallel_for(std::min(chunks, workers), [&](uint64_t) {
        for (;;) {
            // Gives each chunk number to one lane. Relaxed order is enough because lanes write
            // disjoint slot ranges and the per-lane arrays were filled by the earlier
            // parallel_for.
            const uint64_t j = next.fetch_add(1, std::memory_order_relaxed);
            if (j >= chunks) return;
            const uint64_t lo = j * MATCH_SUM_CHUNK, hi = std::min(slots, lo + MATCH_SUM_CHUNK);
            uint64_t* dst = mc.slots.data();
            for (const std::vector<C>& l : lanes)
                for (uint64_t s = lo; s < hi; ++s) dst[s] += l[s];
        }
    });
}

}  // namespace

MatchCounts match_counts_build(std::span<const int64_t> keys, std::span<const uint8_t> key_valid,
                               std::span<const uint8_t> counted_valid, int64_t min, int64_t max,
                               uint64_t workers) {
    MatchCounts mc;
    const uint64_t n = keys.size();
    if (key_valid.size() < n || (!counted_valid.empty() && counted_valid.size() < n))
        stop("assertion failed: validity covers every key");
    int64_t range = 0;
    // A range that does not fit int64_t, such as min = INT64_MIN with max = 0, goes to the hash
    // map, as does a max below min. Keys from 5 to 9 give range 4 and therefore 5 slots.
    const bool overflow = __builtin_sub_overflow(max, min, &range);
    if (!overflow && range >= 0 && uint64_t(range) < MATCH_DENSE_SPAN) {
        mc.dense = true;
        mc.min = min;
        mc.slots.assign(uint64_t(range) + 1, 0);
        if (uint64_t(range) < MATCH_PARALLEL_SPAN && workers >= 2 && n >= MATCH_PARALLEL_ROWS) {
            // 32-bit lane counters unless a lane's part could reach 2^32 rows.
            if ((n + workers - 1) / workers >= (uint64_t(1) << 32))
                dense_parallel<uint64_t>(keys, key_valid, counted_valid, mc, workers);
            else
                dense_parallel<uint32_t>(keys, key_valid, counted_valid, mc, workers);
            return mc;
        }
        for (uint64_t r = 0; r < n; ++r) {
            if (!key_valid[r] || (!counted_valid.empty() && !counted_valid[r])) continue;
            const uint64_t d = uint64_t(keys[r]) - uint64_t(min);
            if (d >= mc.slots.size())
                stop("index out of bounds: the len is " + std::to_string(mc.slots.size()) + " but the index is " +
                     std::to_string(d));
            ++mc.slots[d];
        }
        return mc;
    }
    for (uint64_t r = 0; r < n; ++r)
        if (key_valid[r] && (counted_valid.empty() || counted_valid[r])) ++mc.sparse[keys[r]];
    return mc;
}

namespace {

// The column a program reads when it is exactly one column read.
std::optional<uint64_t> plain_column(const Program& p) {
    if (p.instrs.size() != 1) return std::nullopt;
    const auto* c = p.instrs[0].as<Instr::Col>();
    if (!c || c->dst != p.out) return std::nullopt;
    return c->index;
}

// Whether a kind byte names an int-laned kind; Bool, Float, Str and Table
// do not, any other byte is no kind.
bool int_laned_byte(uint8_t k) {
    const Kind kind = kind_from_byte(k);
    return is_int_laned(kind);
}

// The validity of every row of a counted column; empty when it has no null.
std::vector<uint8_t> counted_validity(const Cell* c) {
    // The null flag is looked for on the cell and, for a Directory, on its children; without one
    // nothing is decoded. match_counts_build reads the empty result as "no nulls", so a flagged
    // column must return its validity for the rows.
    bool nulls = c->has(attrs::HAS_NULLS);
    if (c->enc() == Encoding::Directory)
        for (const Cell* k : c->children()) nulls = nulls || k->has(attrs::HAS_NULLS);
    if (!nulls) return {};
    const Kind k = kind_from_byte(c->kind);
    if (is_int_laned(k)) return vector_into_int(c).validity;
    switch (k) {
        case Kind::Float: return vector_into_float(c).validity;
        case Kind::Str: return vector_into_str(c).validity;
        case Kind::Bool: return vector_into_bool(c).validity;
        default: stop("valid kind");
    }
}

}  // namespace

// A left row with m matching non-null values adds m to its group, so tallies can replace the
// joined rows. Take left keys 1, 1, 2, null and right key 1 three times, once with a null counted
// value: the tally for 1 is 2, the left rows get 2, 2, 0, 0, and groups 1, 2 and null sum to 4, 0
// and 0.
RouteResult<PipelineOutput> match_count_route(const PhysPlan& plan, QueryCtx& ctx, OpUsage& usage) {
    using R = Result<PipelineOutput>;
    if (plan.source.limit || !plan.source.conjuncts.empty() || plan.stages.empty()) return std::nullopt;
    const auto* group = std::get_if<Stage::GroupAgg>(&plan.stages[0].v);
    if (!group || group->keys.size() != 1 || group->aggs.size() != 1) return std::nullopt;
    const AggSpec& agg = group->aggs[0];
    const auto* fn = std::get_if<AggFn>(&agg.agg);
    if (!fn || fn->code != AggFn::Count || agg.second) return std::nullopt;
    const auto k = plain_column(group->keys[0].second);
    const auto c = plain_column(agg.input);
    if (!k || !c) return std::nullopt;
    const auto* join = std::get_if<SourceKind::Join>(&plan.source.kind.v);
    // The join must be a Left one: an inner join would drop unmatched left rows, while here they
    // remain as groups counting 0.
    if (!join || join->on.size() != 1 || join->kind != JoinKind::Left) return std::nullopt;
    const std::vector<std::string>& proj = plan.source.columns;
    // The rewritten input holds just the left join key and the counts, so the group key has to be
    // that very column.
    if (*k >= proj.size() || proj[*k] != join->on[0].first) return std::nullopt;
    if (*c >= proj.size() || proj[*c] == join->on[0].second || proj[*c] == proj[*k]) return std::nullopt;
    const std::string& key_name = proj[*k];
    const std::string& counted = proj[*c];
    // The counted name must exist on the right side and not on the left, or the projection would
    // not tell which side is meant.
    if (schema_kind_of(join->right->schema, counted) == KIND_NONE) return std::nullopt;
    if (schema_kind_of(join->left->schema, counted) != KIND_NONE) return std::nullopt;
    const uint8_t left_key_kind = schema_kind_of(join->left->schema, key_name);
    if (left_key_kind == KIND_NONE || !int_laned_byte(left_key_kind)) return std::nullopt;

    // Right side: counts per key (its columns are released once counted).
    MatchCounts counts;
    {
        auto right = run_pipeline(*join->right, ctx);
        if (!right) return R(std::unexpected(right.error()));
        add_op_usage(right->op_usage, usage);
        const auto rk = name_position(right->names, join->on[0].second);
        const auto rc = name_position(right->names, counted);
        if (!rk || !rc || *rk >= right->columns.size() || *rc >= right->columns.size()) return std::nullopt;
        const CellRef& right_key = right->columns[*rk];
        if (!int_laned_byte(right_key->kind)) return std::nullopt;
        DecodedInts rkeys = decode_blocks_parallel(right_key);
        const std::vector<uint8_t> rvalid = counted_validity(right->columns[*rc].get());
        counts = match_counts_build(rkeys.values, rkeys.validity, rvalid, rkeys.min, rkeys.max, effective_workers());
    }

    // Left side: each row's count.
    auto left = run_pipeline(*join->left, ctx);
    if (!left) return R(std::unexpected(left.error()));
    add_op_usage(left->op_usage, usage);
    const auto lk = name_position(left->names, key_name);
    if (!lk || *lk >= left->columns.size() || name_position(left->names, counted)) return std::nullopt;
    CellRef left_key = left->columns[*lk];
    if (!int_laned_byte(left_key->kind)) return std::nullopt;
    Lanes<int64_t> lkeys = vector_into_int(left_key.get());
    // Starting from 0 settles null keys: they match nothing, yet their rows stay in the table and
    // still form a group.
    std::vector<int64_t> per_row(lkeys.values.size(), 0);
    for (size_t r = 0; r < per_row.size(); ++r)
        if (lkeys.validity[r]) per_row[r] = int64_t(counts.at(lkeys.values[r]));
    IntBuilder b = int_builder_new(Kind::Int);
    int_builder_extend(b, per_row);
    CellRef count_col = int_builder_finish(std::move(b));

    const std::string& group_name = group->keys[0].first;
    std::vector<std::string> names{group_name, "__match_count"};
    auto table = table_from_columns(names, std::vector<CellRef>{left_key, std::move(count_col)});
    if (!table) return R(std::unexpected(table.error().to_engine()));

    // The rewritten plan: a grouped Sum of the counts over the left rows.
    Schema counted_schema;
    counted_schema.push(group_name, kind_from_byte(left_key->kind));
    counted_schema.push("__match_count", Kind::Int);
    auto key_prog = compile_program(Expr::col(group_name), counted_schema);
    if (!key_prog) return R(std::unexpected(key_prog.error().to_engine()));
    auto sum_prog = compile_program(Expr::col("__match_count"), counted_schema);
    if (!sum_prog) return R(std::unexpected(sum_prog.error().to_engine()));
    AggFn sum = *fn;
    sum.code = AggFn::Sum;
    PhysPlan next;
    next.source.kind.v = SourceKind::Table{std::move(*table)};
    next.source.columns = names;
    // The schema and, below, the aggregate's name are taken from the original plan, so the later
    // stages copied over still fit. Stage 0 is not copied because the new GroupAgg replaces it.
    next.schema = plan.schema;
    next.stages.push_back(Stage{Stage::GroupAgg{
        {{group_name, std::move(*key_prog)}},
        {AggSpec{sum, agg.name, std::move(*sum_prog), std::nullopt, Kind::Int}}}});
    for (size_t i = 1; i < plan.stages.size(); ++i) next.stages.push_back(plan.stages[i]);
    // The new plan aggregates with Sum over a Table source, so this route declines it and the
    // recursion ends.
    auto out = run_pipeline(next, ctx);
    if (!out) return R(std::unexpected(out.error()));
    // The counts are now both in `usage` and in the returned output, so a caller must use one of
    // them and not add the two.
    add_op_usage(out->op_usage, usage);
    return R(std::move(*out));
}

}  // namespace dravik
