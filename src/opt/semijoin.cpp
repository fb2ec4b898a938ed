// Semi-join reduction: when one input of an inner join is a group-by keyed by
// the join keys and the other input reduces its rows, a Semi join against the
// other input goes under the group-by, so that only rows whose keys find a
// partner are aggregated. Steered by the inputs' sizes on disk.
#include "opt/semijoin.h"

#include <optional>

#include "opt/detail/rebuild.h"
#include "opt/estimates.h"
#include "plan/schema.h"

namespace dravik {

namespace {

using opt_detail::make_plan;
using opt_detail::take;

// Goes through the plan and, at each inner join, tries to put a Semi join under a group-by on the
// right input, then on the left if the right did not qualify. try_reduce makes all its checks
// while both inputs are whole, and only then takes the group-by apart and rebuilds it in place
// through the pointer find_group returned. The other input is copied for the Semi join, so it
// appears twice in the result: once as the inner join's input and once under the group-by.
template <class F>
bool any_node(const Plan& root, F&& pred) {
    std::vector<const Plan*> stack{&root};
    while (!stack.empty()) {
        const Plan* p = stack.back();
        stack.pop_back();
        if (pred(*p)) return true;
        std::visit(
            [&](const auto& n) {
                if constexpr (requires { n.input; }) stack.push_back(&n.input.get());
                else if constexpr (requires { n.left; }) {
                    stack.push_back(&n.left.get());
                    stack.push_back(&n.right.get());
                } else if constexpr (requires { n.inputs; }) {
                    for (const Plan& in : n.inputs) stack.push_back(&in);
                }
            },
            p->node());
    }
    return false;
}

// The other input will be present twice after the rewrite, so one holding a group-by at any depth
// or a scan of a shared source is refused.
bool excluded_other(const Plan& other) {
    return any_node(other, [](const Plan& p) {
        if (p.is<Plan::GroupBy>()) return true;
        const auto* s = p.as<Plan::Scan>();
        return s && s->source.as<ScanSource::Shared>() != nullptr;
    });
}

// A Filter, Slice, join of any kind or scan with a predicate or limit,
// reached through Select, WithColumns, Sort, as-of joins and unions.
bool reduces_rows(const Plan& root) {
    std::vector<const Plan*> stack{&root};
    while (!stack.empty()) {
        const Plan* p = stack.back();
        stack.pop_back();
        if (p->is<Plan::Filter>() || p->is<Plan::Slice>() || p->is<Plan::Join>()) return true;
        if (const auto* s = p->as<Plan::Scan>()) {
            // A scan without predicate or limit ends its branch with no result, as does a
            // group-by, which matches no case here.
            if (s->predicate || s->limit) return true;
        } else if (const auto* n = p->as<Plan::Select>()) {
            stack.push_back(&n->input.get());
        } else if (const auto* n = p->as<Plan::WithColumns>()) {
            stack.push_back(&n->input.get());
        } else if (const auto* n = p->as<Plan::Sort>()) {
            stack.push_back(&n->input.get());
        } else if (const auto* n = p->as<Plan::JoinAsof>()) {
            stack.push_back(&n->left.get());
            stack.push_back(&n->right.get());
        } else if (const auto* n = p->as<Plan::Union>()) {
            for (const Plan& in : n->inputs) stack.push_back(&in);
        }
    }
    return false;
}

bool is_col(const Expr& e, const std::string& name) {
    const auto* c = e.as<Expr::Col>();
    return c && c->name == name;
}

// The GroupBy reached from the target through key-preserving projections.
Plan* find_group(Plan& target, const std::vector<std::string>& keys) {
    Plan* p = &target;
    for (;;) {
        if (const auto* s = p->as<Plan::Select>()) {
            for (const std::string& k : keys) {
                bool ok = false;
                // Each join key must come out of the Select as the bare column of that name; a
                // computed or renamed key would no longer be the group-by's own key.
                for (const Expr& e : s->exprs) ok |= is_col(e, k);
                if (!ok) return nullptr;
            }
            p = const_cast<Plan*>(&s->input.get());
        } else if (const auto* w = p->as<Plan::WithColumns>()) {
            for (const std::string& k : keys) {
                // Searched from the back, so the last expression that outputs the key's name
                // decides. With key k, an expression x + 1 named k stops the search for a group,
                // while a key that no expression outputs passes through from the input.
                for (auto it = w->exprs.rbegin(); it != w->exprs.rend(); ++it) {
                    auto name = expr_output_name(*it);
                    if (!name || *name != k) continue;
                    if (!is_col(*it, k)) return nullptr;
                    break;
                }
            }
            // The pointer leads into the target, which rewrite holds as a non-const local, so
            // try_reduce may overwrite the node through it.
            p = const_cast<Plan*>(&w->input.get());
        } else {
            break;
        }
    }
    const auto* g = p->as<Plan::GroupBy>();
    if (!g) return nullptr;
    // Every join key must be a group key. Then all rows of a group share their join key values,
    // and the Semi join keeps or drops whole groups without changing the aggregates of those that
    // stay.
    for (const std::string& k : keys) {
        bool ok = false;
        for (const Expr& e : g->keys) ok |= is_col(e, k);
        if (!ok) return nullptr;
    }
    return p;
}

// Rewrites the GroupBy input under `target` when every rule holds.
bool try_reduce(Plan& target, const Plan& other, const std::vector<NamePair>& on, bool target_is_right) {
    if (excluded_other(other) || !reduces_rows(other)) return false;
    std::vector<std::string> tkeys, okeys;
    for (const NamePair& p : on) {
        tkeys.push_back(target_is_right ? p.second : p.first);
        okeys.push_back(target_is_right ? p.first : p.second);
    }
    Plan* gp = find_group(target, tkeys);
    if (!gp) return false;
    const auto* g = gp->as<Plan::GroupBy>();
    // A Semi join on the same target keys in the same order already sits here, so another round
    // must not stack a second one on top.
    if (const auto* j = g->input->as<Plan::Join>(); j && j->kind == JoinKind::Semi && j->on.size() == tkeys.size()) {
        bool same = true;
        for (size_t i = 0; i < tkeys.size(); ++i) same &= j->on[i].first == tkeys[i];
        if (same) return false;
    }
    const uint64_t a = estimate_plan_bytes(g->input.get());
    const uint64_t b = estimate_plan_bytes(other);
    // The group-by's input must be at least twice the size of the other input: 100 against 50 goes
    // ahead, 100 against 51 does not.
    if (a < (b << 1)) return false;
    // The node is moved out here, so g is no longer usable and every refusal has to come before
    // this line.
    Plan::GroupBy node = std::get<Plan::GroupBy>(std::move(*gp).into_node());
    std::vector<Expr> cols;
    std::vector<NamePair> pairs;
    for (size_t i = 0; i < tkeys.size(); ++i) {
        cols.push_back(Expr::col(okeys[i]));
        pairs.emplace_back(tkeys[i], okeys[i]);
    }
    Plan right = make_plan(Plan::Select{std::move(cols), PlanBox(Plan(other))});
    Plan semi = make_plan(Plan::Join{std::move(pairs), PlanBox(take(node.input)), PlanBox(std::move(right)), JoinKind::Semi});
    node.input = PlanBox(std::move(semi));
    *gp = make_plan(std::move(node));
    return true;
}

Plan rewrite(Plan plan) {
    if (plan.is<Plan::Scan>()) return plan;
    if (const auto* j = plan.as<Plan::Join>(); j && j->kind == JoinKind::Inner) {
        Plan::Join node = std::get<Plan::Join>(std::move(plan).into_node());
        Plan left = take(node.left);
        Plan right = take(node.right);
        // At most one side is reduced per join, because the left is tried only when the right was
        // refused.
        if (!try_reduce(right, left, node.on, true)) try_reduce(left, right, node.on, false);
        node.left = PlanBox(std::move(left));
        node.right = PlanBox(std::move(right));
        plan = make_plan(std::move(node));
    }
    return opt_detail::map_inputs(std::move(plan), rewrite);
}

}  // namespace

Plan semi_join_reduction(Plan plan) {
    return opt_detail::rewrite_nesting_deeper(std::move(plan), rewrite);
}

}  // namespace dravik
