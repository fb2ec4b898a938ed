// Partial aggregate pushdown: a group-by of sums, minima, maxima and counts
// over inner joins first aggregates the join input that holds every
// aggregated column, grouped by its group keys and join keys, where the
// native files say that shrinks it at least eightfold; the top then combines
// the partial columns "__ea{j}" (or only renames them when no join between
// can multiply a partial row).
#include "opt/partial_agg.h"

#include <algorithm>
#include <set>

#include "opt/detail/rebuild.h"
#include "opt/estimates.h"
#include "plan/schema.h"

namespace dravik {

namespace {

using opt_detail::make_expr;
using opt_detail::make_plan;
using opt_detail::take;

// Partial column j is named from this prefix and its index, so the third aggregate's is "__ea2".
// examine also reads the prefix to recognise group-bys this pass has already split.
constexpr std::string_view PARTIAL_PREFIX = "__ea";

// Entry j of partials, finals and names belongs to aggregate j: partials[j] writes the column that
// finals[j] reads and renames to names[j].
struct AggSplit {
    std::vector<Expr> partials;
    std::vector<Expr> finals;
    std::vector<std::string> names;  // output names, aggregate order
    std::vector<std::string> referenced;
};

using KeySet = std::set<std::string>;

// Result of one push attempt. The plan travels in by move, so a refusal hands it back here with
// pushed false. When pushed, partial_keys are the group keys of the partial group-by, pairs
// collects the join equalities between it and the top, and exact holds while no join above it can
// multiply a partial row.
struct PushOutcome {
    Plan plan;
    bool pushed = false;
    std::vector<std::string> partial_keys;
    std::vector<NamePair> pairs;
    bool exact = true;
};

PushOutcome declined(Plan p) { return PushOutcome{std::move(p), false, {}, {}, true}; }

std::string partial_name(size_t j) { return std::string(PARTIAL_PREFIX) + std::to_string(j); }

Expr alias_of(Expr inner, std::string name) { return make_expr(Expr::Alias{std::move(name), ExprBox(std::move(inner))}); }

// One aggregate that cannot be split refuses the whole group-by: it must be a sum, min, max or
// count, bare or under one alias.
std::optional<AggSplit> split_aggs(const std::vector<Expr>& aggs) {
    AggSplit s;
    for (size_t j = 0; j < aggs.size(); ++j) {
        const Expr& e = aggs[j];
        const Expr::Agg* agg = nullptr;
        std::string name;
        if (const auto* a = e.as<Expr::Alias>()) {
            agg = a->inner->as<Expr::Agg>();
            name = a->name;
        } else if ((agg = e.as<Expr::Agg>())) {
            // A bare aggregate's final form reads a "__ea" column, so its original output name is
            // taken here and put back as an alias.
            auto n = expr_output_name(e);
            if (!n) return std::nullopt;
            name = std::string(*n);
        }
        if (!agg) return std::nullopt;
        const auto code = agg->op.code;
        if (code != AggFn::Sum && code != AggFn::Min && code != AggFn::Max && code != AggFn::Count) return std::nullopt;
        s.partials.push_back(alias_of(make_expr(Expr::Agg{agg->op, ExprBox(Expr(*agg->inner))}), partial_name(j)));
        AggFn fin = agg->op;
        // Partial counts are added, not counted again: partial rows counting 3 and 5 combine to 8,
        // where a second count would give 2. Sums, minima and maxima combine with their own
        // function.
        if (code == AggFn::Count) fin.code = AggFn::Sum;
        s.finals.push_back(alias_of(make_expr(Expr::Agg{fin, ExprBox(Expr::col(partial_name(j)))}), name));
        s.names.push_back(name);
        expr_referenced_columns(*agg->inner, s.referenced);
    }
    return s;
}

bool all_in(const std::vector<std::string>& names, const Schema& s) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return s.contains(n); });
}

// The gate: puts the partial group-by on the plan only with one or two keys, estimates for the
// rows and for each key, and at least eight rows per estimated group.
PushOutcome gated_partial(Plan plan, const std::vector<std::string>& keys, const std::vector<Expr>& partials) {
    if (keys.empty() || keys.size() > 2) return declined(std::move(plan));
    std::optional<double> rows = estimate_plan_rows(plan);
    if (!rows) return declined(std::move(plan));
    double groups = 1.0;
    for (const std::string& k : keys) {
        std::optional<double> d = estimate_column_distinct(plan, k);
        if (!d) return declined(std::move(plan));
        // The group estimate is the largest distinct count of a single key, not the product. With
        // 1000 rows and keys of 100 and 50 distinct values it is 100, so the ratio is 10 and the
        // gate opens.
        groups = std::max(groups, *d);
    }
    // The comparisons are negated so that a NaN estimate declines as well.
    if (!(groups > 0.0) || !(*rows / groups >= 8.0)) return declined(std::move(plan));
    std::vector<Expr> kexprs;
    for (const std::string& k : keys) kexprs.push_back(Expr::col(k));
    Plan g = make_plan(Plan::GroupBy{std::move(kexprs), partials, PlanBox(std::move(plan))});
    return PushOutcome{std::move(g), true, keys, {}, true};
}

PushOutcome push_partial_aggs(Plan plan, const KeySet& keys, const AggSplit& split);

// Walks down the inner joins towards the input holding the aggregated columns, adding join keys to
// the grouping on the way, and tries the gate where the joins end. Refusals past the point where a
// join is taken apart must rebuild it from its moved-out inputs.
PushOutcome push_partial_aggs(Plan plan, const KeySet& keys, const AggSplit& split) {
    if (plan.is<Plan::GroupBy>()) return declined(std::move(plan));
    if (const auto* j = plan.as<Plan::Join>()) {
        if (j->kind != JoinKind::Inner) return declined(std::move(plan));
        Plan::Join node = std::get<Plan::Join>(std::move(plan).into_node());
        auto rebuild = [&](Plan l, Plan r) {
            return make_plan(Plan::Join{node.on, PlanBox(std::move(l)), PlanBox(std::move(r)), JoinKind::Inner});
        };
        Plan l = take(node.left), r = take(node.right);
        auto sl = plan_schema(l), sr = plan_schema(r);
        if (!sl || !sr) return declined(rebuild(std::move(l), std::move(r)));
        // A name both inputs hold is the left input's column in the join output.
        bool right_side = std::all_of(split.referenced.begin(), split.referenced.end(),
                                      [&](const std::string& n) { return sr->contains(n) && !sl->contains(n); });
        // With no referenced columns both tests would hold, and the right side wins.
        bool left_side = !right_side && all_in(split.referenced, *sl);
        if (!right_side && !left_side) return declined(rebuild(std::move(l), std::move(r)));
        const Schema& ss = right_side ? *sr : *sl;
        const Schema& os = right_side ? *sl : *sr;
        // Rows may be merged on this side only if they agree on its group keys and on its join
        // keys. Grouping by x over a join on id = bid, with x and bid on this side, gives {bid,
        // x}.
        KeySet pkeys;
        for (const std::string& k : keys)
            if (ss.contains(k) && (!right_side || !sl->contains(k))) pkeys.insert(k);
        for (const NamePair& p : node.on) pkeys.insert(right_side ? p.second : p.first);
        // A group key found on neither side, such as a name that only the join output has, cannot
        // be carried through, so the push is refused.
        for (const std::string& k : keys)
            if (!os.contains(k) && !pkeys.contains(k)) return declined(rebuild(std::move(l), std::move(r)));
        std::vector<std::string> other_names;
        for (const NamePair& p : node.on) other_names.push_back(right_side ? p.first : p.second);
        PushOutcome below = push_partial_aggs(right_side ? std::move(r) : std::move(l), pkeys, split);
        if (below.pushed) {
            const Plan& other = right_side ? l : r;
            // If the other side's join keys are unique, a partial row meets at most one row there
            // and is not repeated.
            bool exact = below.exact && join_keys_unique(other, other_names);
            std::vector<NamePair> pairs = std::move(below.pairs);
            pairs.insert(pairs.end(), node.on.begin(), node.on.end());
            Plan out = right_side ? rebuild(std::move(l), std::move(below.plan)) : rebuild(std::move(below.plan), std::move(r));
            return PushOutcome{std::move(out), true, std::move(below.partial_keys), std::move(pairs), exact};
        }
        // below.plan is the side that was moved into the recursion, so it goes back into its place
        // before refusing.
        if (!right_side) return declined(rebuild(std::move(below.plan), std::move(r)));
        r = std::move(below.plan);
        // Second chance for a right input that did not shrink alone: (A join B) join C becomes A
        // join (partial over B join C).
        if (!l.is<Plan::Join>() || l.as<Plan::Join>()->kind != JoinKind::Inner) return declined(rebuild(std::move(l), std::move(r)));
        // Reassociation: C (r) joins to B alone, and no group key is a column of C alone.
        Plan::Join inner = std::get<Plan::Join>(std::move(l).into_node());
        Plan a = take(inner.left), b = take(inner.right);
        auto re = [&](Plan aa, Plan bb, Plan cc) {
            Plan ll = make_plan(Plan::Join{inner.on, PlanBox(std::move(aa)), PlanBox(std::move(bb)), JoinKind::Inner});
            return rebuild(std::move(ll), std::move(cc));
        };
        auto sa = plan_schema(a), sb = plan_schema(b);
        if (!sa || !sb) return declined(re(std::move(a), std::move(b), std::move(r)));
        for (const NamePair& p : node.on)
            if (!sb->contains(p.first)) return declined(re(std::move(a), std::move(b), std::move(r)));
        for (const std::string& k : keys)
            if (sr->contains(k) && !sa->contains(k) && !sb->contains(k))
                return declined(re(std::move(a), std::move(b), std::move(r)));
        // Groups B join C by the group keys that come from B and by B's keys towards A, without
        // duplicates; more than two of them fail the gate.
        std::vector<std::string> rkeys;
        for (const std::string& k : keys)
            if (sb->contains(k) && !sa->contains(k)) rkeys.push_back(k);
        for (const NamePair& p : inner.on)
            if (std::find(rkeys.begin(), rkeys.end(), p.second) == rkeys.end()) rkeys.push_back(p.second);
        Plan bc = make_plan(Plan::Join{node.on, PlanBox(std::move(b)), PlanBox(std::move(r)), JoinKind::Inner});
        PushOutcome g = gated_partial(std::move(bc), rkeys, split.partials);
        if (!g.pushed) {
            // A refusal returns the join just built, so B and C can be taken out again to restore
            // the original nesting.
            Plan::Join back = std::get<Plan::Join>(std::move(g.plan).into_node());
            return declined(re(std::move(a), take(back.left), take(back.right)));
        }
        std::vector<std::string> a_names;
        for (const NamePair& p : inner.on) a_names.push_back(p.first);
        bool exact = g.exact && join_keys_unique(a, a_names);
        std::vector<NamePair> pairs = std::move(g.pairs);
        pairs.insert(pairs.end(), inner.on.begin(), inner.on.end());
        Plan out = make_plan(Plan::Join{inner.on, PlanBox(std::move(a)), PlanBox(std::move(g.plan)), JoinKind::Inner});
        return PushOutcome{std::move(out), true, std::move(g.partial_keys), std::move(pairs), exact};
    }
    // The joins end here: this plan must itself supply the aggregated columns and the grouping
    // keys.
    auto s = plan_schema(plan);
    if (!s || !all_in(split.referenced, *s)) return declined(std::move(plan));
    std::vector<std::string> kv(keys.begin(), keys.end());
    if (!all_in(kv, *s)) return declined(std::move(plan));
    return gated_partial(std::move(plan), kv, split.partials);
}

Plan examine(Plan plan) {
    const auto* g = plan.as<Plan::GroupBy>();
    if (!g || !g->input->is<Plan::Join>() || g->aggs.empty()) return plan;
    std::vector<std::string> key_names;
    for (const Expr& k : g->keys) {
        const auto* c = k.as<Expr::Col>();
        if (!c) return plan;
        key_names.push_back(c->name);
    }
    std::optional<AggSplit> split = split_aggs(g->aggs);
    if (!split) return plan;
    // Reading a partial column marks a top group-by from an earlier round. Splitting it again
    // would keep the plan changing from round to round.
    for (const std::string& n : split->referenced)
        if (n.starts_with(PARTIAL_PREFIX)) return plan;
    // A group-by that outputs only partial names is itself a pushed partial and may sit over a
    // join, so it is left alone.
    if (std::all_of(split->names.begin(), split->names.end(),
                    [](const std::string& n) { return n.starts_with(PARTIAL_PREFIX); }))
        return plan;
    KeySet keys(key_names.begin(), key_names.end());
    // g points into the plan, so it must not be used after this move; split holds its own copies
    // of the expressions.
    Plan::GroupBy node = std::get<Plan::GroupBy>(std::move(plan).into_node());
    PushOutcome out = push_partial_aggs(take(node.input), keys, *split);
    if (!out.pushed) {
        node.input = PlanBox(std::move(out.plan));
        return make_plan(std::move(node));
    }
    auto is_key = [&](const std::string& n) { return keys.contains(n); };
    // Renaming is enough when a group has exactly one partial row: no join repeats rows, and each
    // partial key is a group key or equated with one by a join pair. With group key id, partial
    // key bid and the pair id = bid, one id means one bid.
    bool projection = out.exact && std::all_of(out.partial_keys.begin(), out.partial_keys.end(), [&](const std::string& pk) {
        if (is_key(pk)) return true;
        for (const NamePair& p : out.pairs)
            if ((p.first == pk && is_key(p.second)) || (p.second == pk && is_key(p.first))) return true;
        return false;
    });
    if (projection) {
        // Keys first, then aggregates in order, so the Select gives the same column order as the
        // group-by it replaces.
        std::vector<Expr> exprs = node.keys;
        for (size_t j = 0; j < split->names.size(); ++j) exprs.push_back(alias_of(Expr::col(partial_name(j)), split->names[j]));
        return make_plan(Plan::Select{std::move(exprs), PlanBox(std::move(out.plan))});
    }
    // Otherwise the top combines again. If two rows of the other input match a partial sum of 10,
    // the final sum is 20, as it would be over the unaggregated rows.
    return make_plan(Plan::GroupBy{std::move(node.keys), std::move(split->finals), PlanBox(std::move(out.plan))});
}

// Works from the top down: a node is examined first, and the inputs of the result, including a
// partial group-by just inserted, are visited next.
Plan rewrite(Plan plan) {
    if (plan.is<Plan::Scan>()) return plan;
    return opt_detail::map_inputs(examine(std::move(plan)), rewrite);
}

}  // namespace

Plan partial_agg_pushdown(Plan plan) {
    return opt_detail::rewrite_nesting_deeper(std::move(plan), rewrite);
}

}  // namespace dravik
