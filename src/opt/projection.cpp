// Projection pushdown. The pass changes nothing but scan column lists, adds a
// narrowing Select over a scan whose predicate reads columns nobody above
// needs, and keeps the inputs of a Union agreeing on one schema.
#include "opt/projection.h"

#include <algorithm>
#include <unordered_set>

#include "opt/detail/rebuild.h"

namespace dravik {

using opt_detail::make_plan;
using opt_detail::schema_or_stop;
using opt_detail::take;

namespace {


bool has(const RequiredNames& set, std::string_view name) { return set.find(name) != set.end(); }

void add_all(const std::vector<Expr>& exprs, RequiredNames& set) {
    for (const Expr& e : exprs) add_expr_columns(e, set);
}

// Steps shared by the scan rule and the Select-over-scan rule: the columns the
// scan keeps for the names `need`, in schema order, never extending a list set
// earlier and never empty while the schema is not.
std::vector<std::string> scan_keep(const Plan::Scan& n, const RequiredNames& need) {
    RequiredNames read;
    if (n.predicate) add_expr_columns(*n.predicate, read);
    std::vector<std::string> keep;
    std::unordered_set<std::string_view> listed;
    if (n.columns) listed.insert(n.columns->begin(), n.columns->end());
    for (const auto& e : n.schema.entries) {
        if (!has(need, e.name) && !has(read, e.name)) continue;
        if (n.columns && !listed.contains(e.name)) continue;
        keep.push_back(e.name);
    }
    if (keep.empty() && !n.schema.empty()) keep.push_back(n.schema.entries.front().name);
    return keep;
}

Plan scan_rule(Plan::Scan n, const RequiredNames& required) {
    std::vector<std::string> keep = scan_keep(n, required);
    std::vector<Expr> out;
    for (const std::string& name : keep)
        if (has(required, name)) out.push_back(Expr::col(name));
    size_t kept = keep.size();
    n.columns = std::move(keep);
    Plan scan = make_plan(std::move(n));
    if (out.empty() || out.size() == kept) return scan;
    return make_plan(Plan::Select{std::move(out), PlanBox(std::move(scan))});
}

// Left and right needs of an inner or left join (and of an as-of join, whose
// as-of key pair is one more key); suffixed right columns keep the left
// column they clash with.
std::pair<RequiredNames, RequiredNames> join_needs(const Plan& left, const Plan& right,
                                                   const std::vector<NamePair>& keys, const RequiredNames& required) {
    Schema ls = schema_or_stop(left);
    Schema rs = schema_or_stop(right);
    KeySet rk = join_right_key_set(keys);
    RequiredNames l, r;
    for (const auto& e : ls.entries)
        if (has(required, e.name)) l.insert(e.name);
    for (const auto& [ln, rn] : keys) {
        l.insert(ln);
        r.insert(rn);
    }
    for (const auto& [out, name] : join_right_output_names(ls, rs, rk)) {
        if (!has(required, out)) continue;
        r.insert(name);
        if (out != name) l.insert(name);
    }
    return {std::move(l), std::move(r)};
}

Plan union_rule(Plan::Union n, const RequiredNames& required) {
    // Every input must end with the same columns: the union's names that are
    // required (its first column when none is), in the union's order.
    Plan whole = make_plan(std::move(n));
    Schema s = schema_or_stop(whole);
    n = std::get<Plan::Union>(std::move(whole).into_node());
    std::vector<std::string> want;
    for (const auto& e : s.entries)
        if (has(required, e.name)) want.push_back(e.name);
    if (want.empty() && !s.empty()) want.push_back(s.entries.front().name);
    RequiredNames need(want.begin(), want.end());
    for (Plan& p : n.inputs) {
        p = pushdown_projection(std::move(p), need);
        Schema got = schema_or_stop(p);
        bool same = got.size() == want.size();
        for (size_t i = 0; same && i < want.size(); ++i) same = got.entries[i].name == want[i];
        if (same) continue;
        std::vector<Expr> cols;
        for (const std::string& name : want) cols.push_back(Expr::col(name));
        p = make_plan(Plan::Select{std::move(cols), PlanBox(std::move(p))});
    }
    return make_plan(std::move(n));
}

}  // namespace

void add_expr_columns(const Expr& e, RequiredNames& set) {
    if (auto* c = e.as<Expr::Col>()) {
        set.insert(c->name);
        return;
    }
    expr_for_each_child(e, [&](const Expr& child) { add_expr_columns(child, set); });
}

Plan pushdown_projection(Plan plan, RequiredNames required) {
    switch (plan.tag()) {
        case PlanTag::Scan: return scan_rule(std::get<Plan::Scan>(std::move(plan).into_node()), required);
        case PlanTag::Select: {
            auto n = std::get<Plan::Select>(std::move(plan).into_node());
            RequiredNames need;
            add_all(n.exprs, need);
            if (n.input->is<Plan::Scan>()) {
                // The select already projects: narrow the scan without a second select.
                auto scan = std::get<Plan::Scan>(take(n.input).into_node());
                scan.columns = scan_keep(scan, need);
                n.input = PlanBox(make_plan(std::move(scan)));
            } else {
                n.input = PlanBox(pushdown_projection(take(n.input), std::move(need)));
            }
            return make_plan(std::move(n));
        }
        case PlanTag::WithColumns: {
            // A column that an expression replaces keeps its place only if the
            // input still provides it, so its name stays required; a name
            // that the input lacks is simply not found below.
            auto n = std::get<Plan::WithColumns>(std::move(plan).into_node());
            add_all(n.exprs, required);
            n.input = PlanBox(pushdown_projection(take(n.input), std::move(required)));
            return make_plan(std::move(n));
        }
        case PlanTag::Filter: {
            auto n = std::get<Plan::Filter>(std::move(plan).into_node());
            add_expr_columns(n.predicate, required);
            n.input = PlanBox(pushdown_projection(take(n.input), std::move(required)));
            return make_plan(std::move(n));
        }
        case PlanTag::GroupBy: {
            auto n = std::get<Plan::GroupBy>(std::move(plan).into_node());
            RequiredNames need;
            add_all(n.keys, need);
            add_all(n.aggs, need);
            n.input = PlanBox(pushdown_projection(take(n.input), std::move(need)));
            return make_plan(std::move(n));
        }
        case PlanTag::Sort: {
            auto n = std::get<Plan::Sort>(std::move(plan).into_node());
            for (const SortKey& k : n.keys) required.insert(k.name);
            n.input = PlanBox(pushdown_projection(take(n.input), std::move(required)));
            return make_plan(std::move(n));
        }
        case PlanTag::Slice: {
            auto n = std::get<Plan::Slice>(std::move(plan).into_node());
            n.input = PlanBox(pushdown_projection(take(n.input), std::move(required)));
            return make_plan(std::move(n));
        }
        case PlanTag::Union:
            return union_rule(std::get<Plan::Union>(std::move(plan).into_node()), required);
        case PlanTag::Join: {
            auto n = std::get<Plan::Join>(std::move(plan).into_node());
            RequiredNames l, r;
            if (n.kind == JoinKind::Semi || n.kind == JoinKind::Anti) {
                l = std::move(required);
                for (const auto& [ln, rn] : n.on) {
                    l.insert(ln);
                    r.insert(rn);
                }
            } else {
                std::tie(l, r) = join_needs(*n.left, *n.right, n.on, required);
            }
            n.left = PlanBox(pushdown_projection(take(n.left), std::move(l)));
            n.right = PlanBox(pushdown_projection(take(n.right), std::move(r)));
            return make_plan(std::move(n));
        }
        case PlanTag::JoinAsof: {
            auto n = std::get<Plan::JoinAsof>(std::move(plan).into_node());
            std::vector<NamePair> keys = n.by;
            keys.emplace_back(n.left_on, n.right_on);
            auto [l, r] = join_needs(*n.left, *n.right, keys, required);
            n.left = PlanBox(pushdown_projection(take(n.left), std::move(l)));
            n.right = PlanBox(pushdown_projection(take(n.right), std::move(r)));
            return make_plan(std::move(n));
        }
    }
    stop_unreachable("a plan node has one of ten tags");
}

}  // namespace dravik
