// Node rebuilding shared by the optimizer passes. A pass takes nodes apart and
// wraps the rewritten parts again; a rewrite that would nest a plan past
// MAX_PLAN_DEPTH throws `DepthOverflow`, which the driver answers by keeping
// the plan it had before that pass.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "plan/plan.h"
#include "runtime/stop.h"

namespace dravik::opt_detail {

struct DepthOverflow : std::exception {
    const char* what() const noexcept override { return "plan rewrite past the depth limit"; }
};

inline Plan make_plan(Plan::Node node) {
    auto r = Plan::make(std::move(node));
    if (!r) [[unlikely]]
        throw DepthOverflow{};
    return std::move(*r);
}

// Expression rewrites never nest deeper than their input.
inline Expr make_expr(Expr::Node node) {
    auto r = Expr::make(std::move(node));
    if (!r) [[unlikely]]
        stop_unreachable("a rewritten expression is never deeper than its input");
    return std::move(*r);
}

inline Plan take(PlanBox& box) { return std::move(box).take(); }

// Runs a rewrite that inserts nodes, nesting a plan at most a few levels
// deeper: near the depth limit the plan stays as it is; a deep plan is copied
// first and the copy returned if the rewrite passes the limit after all.
template <class Rewrite>
Plan rewrite_nesting_deeper(Plan plan, Rewrite&& rewrite) {
    if (plan.depth() + 8 >= MAX_PLAN_DEPTH) return plan;
    std::optional<Plan> saved;
    if (plan.depth() > 64) saved = plan;
    try {
        return rewrite(std::move(plan));
    } catch (const DepthOverflow&) {
        if (!saved) stop_unreachable("a shallow plan stays within the depth limit");
        return std::move(*saved);
    }
}

// The output schema of a plan that must type-check: every pass keeps a plan
// well typed, so a failure is an internal stop.
inline Schema schema_or_stop(const Plan& plan) {
    auto s = plan_schema(plan);
    if (!s) [[unlikely]]
        stop("optimizer input must type-check: " + debug_text(s.error()));
    return std::move(*s);
}

// Replaces every child expression of a node by f(child) (f: Expr -> Expr),
// in field order; literal operands are not children.
template <class T, class F>
void map_expr_children(T& n, F&& f) {
    auto box = [&](ExprBox& b) { b = ExprBox(f(std::move(b).take())); };
    if constexpr (std::is_same_v<T, Expr::Col> || std::is_same_v<T, Expr::Lit>) {
    } else if constexpr (requires { n.operand; }) {
        box(n.operand);
    } else if constexpr (requires { n.lhs; }) {
        box(n.lhs);
        box(n.rhs);
    } else if constexpr (std::is_same_v<T, Expr::AggPair>) {
        box(n.a);
        box(n.b);
    } else if constexpr (std::is_same_v<T, Expr::IfElse>) {
        box(n.cond);
        box(n.then);
        box(n.otherwise);
    } else if constexpr (std::is_same_v<T, Expr::RollingBy>) {
        box(n.inner);
        box(n.time);
    } else if constexpr (std::is_same_v<T, Expr::Over>) {
        box(n.inner);
        for (Expr& p : n.partition_by) p = f(std::move(p));
    } else {
        box(n.inner);
    }
}

// Calls f(Plan&&) -> Plan on every input of a node in order (a join's left
// before its right, a union's inputs in order) and rebuilds the node.
template <class F>
Plan map_inputs(Plan plan, F&& f) {
    Plan::Node node = std::move(plan).into_node();
    std::visit(
        [&](auto& n) {
            if constexpr (requires { n.input; }) {
                n.input = PlanBox(f(take(n.input)));
            } else if constexpr (requires { n.left; }) {
                n.left = PlanBox(f(take(n.left)));
                n.right = PlanBox(f(take(n.right)));
            } else if constexpr (requires { n.inputs; }) {
                for (Plan& p : n.inputs) p = f(std::move(p));
            }
        },
        node);
    return make_plan(std::move(node));
}

}  // namespace dravik::opt_detail
