// Filter pushdown and its join rules. A predicate that holds a window or an
// aggregate depends on the rows around each row, so such a filter is never
// split or moved and stops the conjuncts above it; projections that compute a
// window or an aggregate stop every conjunct for the same reason.
#include "opt/filters.h"

#include <unordered_set>

#include "opt/detail/rebuild.h"

namespace dravik {

using opt_detail::make_expr;
using opt_detail::make_plan;
using opt_detail::map_inputs;
using opt_detail::schema_or_stop;
using opt_detail::take;

namespace {

// Whether the predicate reads other rows than its own (windows, aggregates).
bool whole_input(const Expr& e) { return expr_has_window(e) || expr_has_agg(e); }

bool any_whole_input(const std::vector<Expr>& exprs) {
    for (const Expr& e : exprs)
        if (whole_input(e)) return true;
    return false;
}

std::vector<std::string> refs_of(const Expr& e) {
    std::vector<std::string> out;
    expr_referenced_columns(e, out);
    return out;
}

// The conjuncts and-ed from the left, cut into as few predicates as the
// expression depth limit allows (one, but for conjunctions of about a
// thousand levels).
std::vector<Expr> conjoin_chunks(std::vector<Expr> list) {
    std::vector<Expr> out;
    std::optional<Expr> acc;
    for (Expr& c : list) {
        if (!acc) {
            acc.emplace(std::move(c));
            continue;
        }
        // An And is one level deeper than its deeper operand, so both sides are checked before
        // joining. Left nesting makes acc grow by a level per conjunct: a, b, c become (a and b)
        // and c.
        if (acc->depth() + 1 < MAX_EXPR_DEPTH && c.depth() + 1 < MAX_EXPR_DEPTH) {
            auto joined = Expr::and_(std::move(*acc), std::move(c));
            if (!joined) stop_unreachable("a conjunction within the depth limit always builds");
            acc.emplace(std::move(*joined));
        } else {
            out.push_back(std::move(*acc));
            acc.emplace(std::move(c));
        }
    }
    if (acc) out.push_back(std::move(*acc));
    return out;
}

Plan filter_chunks(Plan plan, std::vector<Expr> chunks) {
    for (Expr& p : chunks) plan = make_plan(Plan::Filter{std::move(p), PlanBox(std::move(plan))});
    return plan;
}

Plan push_into_scan(Plan::Scan n, std::vector<Expr> list) {
    // A filter above a limited scan sees only the rows the limit let through; as the scan's
    // predicate it could admit others in their place.
    if (n.limit) return filter_over(make_plan(std::move(n)), std::move(list));
    std::vector<Expr> all;
    all.reserve(list.size() + 1);
    if (n.predicate) all.push_back(std::move(*n.predicate));
    for (Expr& c : list) all.push_back(std::move(c));
    std::vector<Expr> chunks = conjoin_chunks(std::move(all));
    // The list must not be empty, or there may be no front chunk; push_conjuncts returns early in
    // that case. The scan holds a single predicate, so chunks cut off by the depth limit become
    // filters above it.
    n.predicate = std::move(chunks.front());
    chunks.erase(chunks.begin());
    return filter_chunks(make_plan(std::move(n)), std::move(chunks));
}

// A conjunct passes a Select when every column it reads is a bare column of
// the select (a renamed or computed column does not count).
bool passes_select(const Expr& c, const std::vector<Expr>& exprs) {
    std::vector<std::string> refs = refs_of(c);
    // A conjunct without columns reads nothing that the projection could rename or compute, so it
    // may cross.
    if (refs.empty()) return true;
    if (exprs.empty()) return false;
    for (const std::string& name : refs) {
        bool found = false;
        for (const Expr& e : exprs) {
            auto* col = e.as<Expr::Col>();
            if (col && col->name == name) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

// A conjunct passes a WithColumns when none of the columns it reads is
// redefined by the last entry producing that name.
bool passes_with_columns(const Expr& c, const std::vector<Expr>& exprs) {
    std::vector<std::string> refs = refs_of(c);
    if (refs.empty() || exprs.empty()) return true;
    for (const std::string& name : refs) {
        // Searched from the back because the last entry for a name wins: with a followed by a + 1
        // named a, a conjunct on a must stay above.
        for (size_t i = exprs.size(); i-- > 0;) {
            auto out = expr_output_name(exprs[i]);
            if (!out || *out != name) continue;
            auto* col = exprs[i].as<Expr::Col>();
            if (!col || col->name != name) return false;
            break;
        }
    }
    return true;
}

template <class Node, class Pass>
Plan push_through_projection(Node n, std::vector<Expr> list, Pass&& passes) {
    // Filtering first would take rows away from the windows or aggregates computed here and change
    // their values.
    if (any_whole_input(n.exprs)) return filter_over(make_plan(std::move(n)), std::move(list));
    std::vector<Expr> pass, stay;
    // Over an added column b = a * 2, the list a > 1, b < 5 splits: a > 1 sinks into the input and
    // b < 5 stays on top.
    for (Expr& c : list) (passes(c, n.exprs) ? pass : stay).push_back(std::move(c));
    n.input = PlanBox(push_conjuncts(take(n.input), std::move(pass)));
    return filter_over(make_plan(std::move(n)), std::move(stay));
}

using NameSet = std::unordered_set<std::string_view>;

// The set holds views, so the schema or name pairs it was filled from must outlive it.
bool all_in(const std::vector<std::string>& refs, const NameSet& set) {
    for (const std::string& r : refs)
        if (!set.contains(r)) return false;
    return true;
}

}  // namespace

// Walks down the left operands with an explicit stack instead of recursing, so long chains cost no
// call depth. For (a and b) and (c and d) it stacks c and d, then b, emits a, pops b, then splits
// c and d. An Or is kept whole.
std::vector<Expr> split_conjuncts(Expr e) {
    std::vector<Expr> out;
    std::vector<Expr> pending;  // right operands still to split, innermost last
    pending.push_back(std::move(e));
    while (!pending.empty()) {
        Expr cur = std::move(pending.back());
        pending.pop_back();
        while (true) {
            auto* b = cur.as<Expr::BoolOp>();
            if (!b || b->op != LogicOp::And) break;
            auto node = std::get<Expr::BoolOp>(std::move(cur).into_node());
            pending.push_back(std::move(node.rhs).take());
            cur = std::move(node.lhs).take();
        }
        out.push_back(std::move(cur));
    }
    return out;
}

std::optional<Expr> conjoin(std::vector<Expr> list) {
    if (list.empty()) return std::nullopt;
    std::vector<Expr> chunks = conjoin_chunks(std::move(list));
    // One expression is promised here, so a list too deep for it throws, whereas filter_over can
    // stack several filters.
    if (chunks.size() != 1) throw opt_detail::DepthOverflow{};
    return std::move(chunks.front());
}

Plan filter_over(Plan plan, std::vector<Expr> list) {
    if (list.empty()) return plan;
    return filter_chunks(std::move(plan), conjoin_chunks(std::move(list)));
}

// Recurses one node at a time and hands the list to the rule of that node; where a node stops it,
// filter_over puts it on top. The conjuncts must not hold windows or aggregates, which
// pushdown_filters checks before it calls.
Plan push_conjuncts(Plan plan, std::vector<Expr> list) {
    if (list.empty()) return plan;
    switch (plan.tag()) {
        case PlanTag::Scan:
            return push_into_scan(std::get<Plan::Scan>(std::move(plan).into_node()), std::move(list));
        case PlanTag::Filter: {
            if (whole_input(plan.as<Plan::Filter>()->predicate)) return filter_over(std::move(plan), std::move(list));
            auto n = std::get<Plan::Filter>(std::move(plan).into_node());
            // The filter dissolves: its own conjuncts go first, then the ones from above, and they
            // sink as one list. Filter a over filter b continues as b, a.
            std::vector<Expr> merged = split_conjuncts(std::move(n.predicate));
            for (Expr& c : list) merged.push_back(std::move(c));
            return push_conjuncts(take(n.input), std::move(merged));
        }
        case PlanTag::Sort: {
            auto n = std::get<Plan::Sort>(std::move(plan).into_node());
            // Removing rows before or after sorting leaves the survivors in the same order.
            n.input = PlanBox(push_conjuncts(take(n.input), std::move(list)));
            return make_plan(std::move(n));
        }
        // A slice picks rows by position, so filtering below it would pick different ones; above a
        // group-by the conjuncts read its output rows, so they stay too.
        case PlanTag::Slice:
        case PlanTag::GroupBy: return filter_over(std::move(plan), std::move(list));
        case PlanTag::Select:
            return push_through_projection(std::get<Plan::Select>(std::move(plan).into_node()), std::move(list),
                                           passes_select);
        case PlanTag::WithColumns:
            return push_through_projection(std::get<Plan::WithColumns>(std::move(plan).into_node()),
                                           std::move(list), passes_with_columns);
        case PlanTag::Union: {
            auto n = std::get<Plan::Union>(std::move(plan).into_node());
            for (size_t i = 0; i < n.inputs.size(); ++i) {
                // Each input needs the whole list; the last one takes the original instead of a
                // copy.
                std::vector<Expr> copy = i + 1 < n.inputs.size() ? list : std::move(list);
                n.inputs[i] = push_conjuncts(std::move(n.inputs[i]), std::move(copy));
            }
            return make_plan(std::move(n));
        }
        case PlanTag::Join: {
            auto n = std::get<Plan::Join>(std::move(plan).into_node());
            return push_conjuncts_into_join(take(n.left), take(n.right), std::move(n.on), n.kind, std::move(list));
        }
        case PlanTag::JoinAsof:
            return push_conjuncts_into_asof(std::get<Plan::JoinAsof>(std::move(plan).into_node()), std::move(list));
    }
    stop_unreachable("a plan node has one of ten tags");
}

Plan pushdown_filters(Plan plan) {
    switch (plan.tag()) {
        case PlanTag::Scan: return plan;
        case PlanTag::Filter: {
            auto n = std::get<Plan::Filter>(std::move(plan).into_node());
            // The input is finished first, so these conjuncts sink into an already pushed-down
            // plan: a over b over a scan first gives a scan with b, then one with b and a.
            Plan input = pushdown_filters(take(n.input));
            if (whole_input(n.predicate)) return make_plan(Plan::Filter{std::move(n.predicate), PlanBox(std::move(input))});
            return push_conjuncts(std::move(input), split_conjuncts(std::move(n.predicate)));
        }
        default: return map_inputs(std::move(plan), [](Plan p) { return pushdown_filters(std::move(p)); });
    }
}

// ---- joins ------------------------------------------------------------------

Plan push_conjuncts_into_join(Plan left, Plan right, std::vector<NamePair> on, JoinKind kind,
                              std::vector<Expr> list) {
    if (kind == JoinKind::Semi || kind == JoinKind::Anti) {
        // The output is the left rows with the left columns.
        Plan l = push_conjuncts(std::move(left), std::move(list));
        return make_plan(Plan::Join{std::move(on), PlanBox(std::move(l)), PlanBox(std::move(right)), kind});
    }
    Schema ls = schema_or_stop(left);
    Schema rs = schema_or_stop(right);
    NameSet left_names;
    for (const auto& e : ls.entries) left_names.insert(e.name);
    // Pairs of output name and right column name, since a right column may be called something
    // else in the join's output.
    std::vector<NamePair> map = join_right_output_names(ls, rs, join_right_key_set(on));
    NameSet right_out;
    for (const auto& [out, _] : map) right_out.insert(out);

    std::vector<Expr> to_left, to_right, stay;
    for (Expr& c : list) {
        std::vector<std::string> refs = refs_of(c);
        // With left columns k, a and right columns k, b joined on k, a > 1 goes left, b < 3 goes
        // right if the join is inner, and a < b stays. In a join that keeps unmatched left rows,
        // filtering the right side early would turn matches into unmatched rows instead of
        // dropping them.
        if (refs.empty() || (!left_names.empty() && all_in(refs, left_names)))
            to_left.push_back(std::move(c));
        else if (kind == JoinKind::Inner && !map.empty() && all_in(refs, right_out))
            to_right.push_back(rename_to_right_columns(std::move(c), map));
        else
            stay.push_back(std::move(c));
    }
    Plan l = push_conjuncts(std::move(left), std::move(to_left));
    Plan r = push_conjuncts(std::move(right), std::move(to_right));
    Plan join = make_plan(Plan::Join{std::move(on), PlanBox(std::move(l)), PlanBox(std::move(r)), kind});
    return filter_over(std::move(join), std::move(stay));
}

Plan push_conjuncts_into_asof(Plan::JoinAsof join, std::vector<Expr> list) {
    Schema ls = schema_or_stop(*join.left);
    NameSet left_names;
    for (const auto& e : ls.entries) left_names.insert(e.name);
    std::vector<Expr> to_left, stay;
    for (Expr& c : list) {
        std::vector<std::string> refs = refs_of(c);
        // Conjuncts on right columns stay above even if they read nothing else: dropping right
        // rows first would let a left row match another, less close row.
        if (refs.empty() || (!left_names.empty() && all_in(refs, left_names)))
            to_left.push_back(std::move(c));
        else
            stay.push_back(std::move(c));
    }
    join.left = PlanBox(push_conjuncts(take(join.left), std::move(to_left)));
    return filter_over(make_plan(std::move(join)), std::move(stay));
}

Expr rename_to_right_columns(Expr e, const std::vector<NamePair>& map) {
    if (auto* c = e.as<Expr::Col>()) {
        // With the pair b_right, b the conjunct b_right > 5 becomes b > 5, a form the right input
        // can evaluate on its own schema.
        for (const auto& [out, right] : map)
            if (out == c->name) return Expr::col(right);
        stop_unreachable("conjunct classified as right-only must have every column in `map`");
    }
    Expr::Node node = std::move(e).into_node();
    std::visit(
        [&](auto& n) {
            opt_detail::map_expr_children(n, [&](Expr child) { return rename_to_right_columns(std::move(child), map); });
        },
        node);
    return make_expr(std::move(node));
}

}  // namespace dravik
