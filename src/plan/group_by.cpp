// Group-by construction. Plain aggregates go straight into the GroupBy node;
// when an aggregate expression combines aggregate results (a sum divided by a
// count), every aggregate inside it is lifted into a hidden "__dv_agg_{n}"
// column of the GroupBy and a Select on top computes the combination.
#include <string>

#include "plan/plan.h"

namespace dravik {

namespace {

std::unexpected<KernelError> type_error() { return fail(KernelError::type()); }

const Expr& strip_alias(const Expr& e) {
    const Expr* cur = &e;
    while (auto* a = cur->as<Expr::Alias>()) cur = &*a->inner;
    return *cur;
}

bool is_plain_agg(const Expr& e) {
    const Expr& s = strip_alias(e);
    return s.is<Expr::Agg>() || s.is<Expr::AggPair>();
}

KernelError nested_single(const Expr& input) {
    return KernelError::column("nested aggregate inside aggregate: " + debug_text(input) +
                               " is itself (or contains) an aggregate, which group_by().agg(...) cannot evaluate "
                               "-- an aggregate's input must be row-level");
}

KernelError nested_pair(const Expr& a, const Expr& b) {
    return KernelError::column("nested aggregate inside aggregate: one of " + debug_text(a) + ", " + debug_text(b) +
                               " is itself (or contains) an aggregate, which group_by().agg(...) cannot evaluate "
                               "-- an aggregate's input must be row-level");
}

// An Agg over an aggregate, or an AggPair with an aggregate operand, fails.
KernelResult<void> check_plain_agg_impl(const Expr& e) {
    const Expr& s = strip_alias(e);
    if (auto* a = s.as<Expr::Agg>()) {
        if (expr_has_agg(*a->inner)) return fail(nested_single(*a->inner));
    } else if (auto* p = s.as<Expr::AggPair>()) {
        if (expr_has_agg(*p->a) || expr_has_agg(*p->b)) return fail(nested_pair(*p->a, *p->b));
    }
    return {};
}

struct Lifting {
    const std::vector<std::string>& key_names;
    std::vector<std::string> taken;
    std::vector<std::pair<Expr, std::string>> hidden;

    bool is_key(std::string_view name) const {
        for (const auto& k : key_names)
            if (k == name) return true;
        return false;
    }

    KernelResult<Expr> hidden_agg_name(const Expr& agg) {
        for (const auto& [e, name] : hidden)
            if (e == agg) return Expr::col(name);
        std::string name = "__dv_agg_" + std::to_string(hidden.size());
        for (const auto& t : taken)
            if (t == name)
                return fail(KernelError::column(
                    "column '" + name +
                    "' collides with a hidden aggregate name generated for this group_by().agg(...) call; rename "
                    "the existing column before combining aggregates with arithmetic"));
        hidden.emplace_back(agg, name);
        return Expr::col(name);
    }

    // The combined expression with every aggregate replaced by a reference to
    // its hidden column. A key's output name may be referenced directly: the
    // grouped output holds that key column under that name.
    KernelResult<Expr> rewrite(const Expr& e) {
        switch (e.tag()) {
            case ExprTag::Col: {
                const std::string& name = e.as<Expr::Col>()->name;
                if (is_key(name)) return e;
                return fail(KernelError::column(
                    "column '" + name +
                    "' cannot be used outside an aggregate in group_by().agg(...) (only aggregate results, keys, "
                    "and literals may combine there)"));
            }
            case ExprTag::Lit: return e;
            case ExprTag::Agg: {
                auto& a = *e.as<Expr::Agg>();
                if (expr_has_agg(*a.inner)) return fail(nested_single(*a.inner));
                return hidden_agg_name(e);
            }
            case ExprTag::AggPair: {
                auto& p = *e.as<Expr::AggPair>();
                if (expr_has_agg(*p.a) || expr_has_agg(*p.b)) return fail(nested_pair(*p.a, *p.b));
                return hidden_agg_name(e);
            }
            case ExprTag::Window:
            case ExprTag::RollingBy:
            case ExprTag::Over: return type_error();
            default: return rewrite_children(e);
        }
    }

    // The same node with its expression children rewritten in field order and
    // every other field copied.
    KernelResult<Expr> rewrite_children(const Expr& e) {
        return expr_map_children(e, [&](const Expr& c) { return rewrite(c); });
    }
};

}  // namespace

KernelResult<Plan> Plan::group_by(Plan input, std::vector<Expr> keys, std::vector<Expr> aggs) {
    Schema s = DV_TRY(plan_schema(input));
    std::vector<std::string> key_names;
    for (const Expr& k : keys) {
        DV_TRY(schema::expr_kind(k, s));
        auto name = expr_output_name(k);
        if (!name) return type_error();
        key_names.emplace_back(*name);
    }

    bool direct = true;
    for (const Expr& a : aggs) direct = direct && is_plain_agg(a);

    std::vector<Expr> group_aggs;
    std::vector<Expr> select_list;
    if (direct) {
        for (const Expr& a : aggs) DV_TRY_VOID(check_plain_agg_impl(a));
        group_aggs = std::move(aggs);
    } else {
        Lifting lift{key_names, {}, {}};
        for (const auto& e : s.entries) lift.taken.push_back(e.name);
        for (const auto& k : key_names) lift.taken.push_back(k);
        for (const Expr& a : aggs)
            if (auto n = expr_output_name(a)) lift.taken.emplace_back(*n);

        for (Expr& a : aggs) {
            auto name = expr_output_name(a);
            if (!name) return type_error();
            std::string n(*name);
            if (is_plain_agg(a)) {
                DV_TRY_VOID(check_plain_agg_impl(a));
                group_aggs.push_back(std::move(a));
                select_list.push_back(Expr::col(n));
                continue;
            }
            Expr rewritten = DV_TRY(lift.rewrite(a));
            if (rewritten.is<Expr::Alias>())
                select_list.push_back(std::move(rewritten));
            else
                select_list.push_back(DV_TRY(Expr::alias(std::move(rewritten), n)));
        }
        for (auto& [e, name] : lift.hidden) group_aggs.push_back(DV_TRY(Expr::alias(std::move(e), name)));
    }

    // Final typing of what the GroupBy holds; on the direct path the output
    // names must also be distinct, as the Select of the lifting path demands.
    std::vector<std::string_view> names(key_names.begin(), key_names.end());
    for (const Expr& a : group_aggs) {
        DV_TRY(schema::expr_kind(a, s));
        auto name = expr_output_name(a);
        if (!name) return type_error();
        names.push_back(*name);
    }
    if (direct)
        for (size_t i = 0; i < names.size(); ++i)
            for (size_t j = i + 1; j < names.size(); ++j)
                if (names[i] == names[j]) return type_error();

    Plan group = DV_TRY(make(GroupBy{std::move(keys), std::move(group_aggs), PlanBox(std::move(input))}));
    if (direct) return group;

    std::vector<Expr> exprs;
    exprs.reserve(key_names.size() + select_list.size());
    for (const auto& k : key_names) exprs.push_back(Expr::col(k));
    for (Expr& e : select_list) exprs.push_back(std::move(e));
    return select(std::move(group), std::move(exprs));
}

}  // namespace dravik
