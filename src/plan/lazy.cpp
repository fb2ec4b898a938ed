// Lazy-frame builders: each checks its arguments against the input's output
// schema and returns a LazyPlan holding the new node or the error that stopped
// it. A stored error travels on unchanged; only the run operations report it.

#include "plan/lazy.h"

#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "exec/query.h"
#include "opt/optimize.h"
#include "plan/explain.h"

namespace dravik {

namespace {

// Applies a checked constructor to the input's plan, or passes its error on.
template <class Build>
LazyPlan with_input(LazyPlan plan, Build build) {
    // Must come before the dereference on the next line, since a stored error leaves no plan to
    // take out. The builder callback is not called in that case, so nothing is checked against a
    // schema that cannot be computed.
    if (plan.is_error()) return plan;
    Plan input = *std::move(plan).into_result();
    return build(std::move(input));
}

// The shared body of select, with_columns, filter and agg: schema, column
// check, then the constructor.
template <class Build>
LazyPlan checked_builder(LazyPlan plan, const std::vector<Expr>& checked, Build build) {
    // Reference captures are enough here because with_input calls the lambda before it returns.
    // The schema is taken while `input` is still whole; only the last step moves it into the
    // constructor.
    return with_input(std::move(plan), [&](Plan input) -> LazyPlan {
        auto schema = plan_schema(input);
        if (!schema) return LazyPlan(schema.error().to_engine());
        // `checked` may refer to the very vector that `build` moves from, as it does in select,
        // with_columns and filter, so the check has to finish before `build` runs.
        if (auto ok = check_columns_exist(checked, *schema); !ok) return LazyPlan(ok.error());
        return LazyPlan::from(build(std::move(input)));
    });
}

// The shared body of join and join_asof: both inputs, their schemas, every
// key pair's names in the left and right schema in turn, then the constructor.
template <class Build>
LazyPlan checked_join(LazyPlan left, LazyPlan right, std::initializer_list<std::span<const NamePair>> keys,
                      Build build) {
    // With two failed inputs the left error is the one returned; the right one is dropped. Both
    // tests precede the dereferences below.
    if (left.is_error()) return left;
    if (right.is_error()) return right;
    Plan l = *std::move(left).into_result();
    Plan r = *std::move(right).into_result();
    auto ls = plan_schema(l);
    if (!ls) return LazyPlan(ls.error().to_engine());
    auto rs = plan_schema(r);
    if (!rs) return LazyPlan(rs.error().to_engine());
    // Pairs are taken one at a time, left name before right name. With on = {(a, x), (b, y)}, x
    // missing on the right and b missing on the left, the error names x, because the first pair is
    // finished before the second starts. The spans view the callers' own key lists, so those may
    // be moved from only in `build`.
    for (std::span<const NamePair> pairs : keys)
        for (const NamePair& p : pairs) {
            if (!ls->contains(p.first)) return LazyPlan(EngineError::column(p.first));
            if (!rs->contains(p.second)) return LazyPlan(EngineError::column(p.second));
        }
    return LazyPlan::from(build(std::move(l), std::move(r)));
}

// Builds a sort followed by a slice of rows 0 to k. Every name gets the same direction, and the
// order of `by` becomes the order of the sort keys. A missing column is caught in LazyPlan::sort;
// its error then passes through with_input and no slice is added.
LazyPlan k_rows(LazyPlan plan, uint64_t k, const std::vector<std::string_view>& by, bool descending) {
    std::vector<SortKey> keys;
    keys.reserve(by.size());
    for (std::string_view name : by) keys.push_back(SortKey{std::string(name), descending});
    LazyPlan sorted = LazyPlan::sort(std::move(plan), std::move(keys));
    return with_input(std::move(sorted), [&](Plan p) { return LazyPlan::from(Plan::slice(std::move(p), 0, k)); });
}

}  // namespace

Result<void> check_columns_exist(const std::vector<Expr>& exprs, const Schema& schema) {
    std::vector<std::string> names;
    for (const Expr& e : exprs) {
        // The buffer is reused between expressions; clearing it keeps names already checked from
        // being looked up again.
        names.clear();
        expr_referenced_columns(e, names);
        for (const std::string& n : names)
            if (!schema.contains(n)) return fail(EngineError::column(n));
    }
    return {};
}

LazyPlan LazyPlan::select(LazyPlan plan, std::vector<Expr> exprs) {
    return checked_builder(std::move(plan), exprs,
                           [&](Plan input) { return Plan::select(std::move(input), std::move(exprs)); });
}

LazyPlan LazyPlan::with_columns(LazyPlan plan, std::vector<Expr> exprs) {
    return checked_builder(std::move(plan), exprs,
                           [&](Plan input) { return Plan::with_columns(std::move(input), std::move(exprs)); });
}

// The predicate is put into a one-element vector so that it can go through the shared check; the
// callback then moves it back out of that same slot.
LazyPlan LazyPlan::filter(LazyPlan plan, Expr predicate) {
    std::vector<Expr> checked;
    checked.push_back(std::move(predicate));
    return checked_builder(std::move(plan), checked,
                           [&](Plan input) { return Plan::filter(std::move(input), std::move(checked[0])); });
}

LazyPlan LazyPlan::agg(LazyPlan plan, std::vector<Expr> keys, std::vector<Expr> aggs) {
    // Keys are checked before the aggregates, so a missing key column wins.
    std::vector<Expr> checked = keys;
    // These are copies, because `keys` and `aggs` themselves are moved into Plan::group_by once
    // the check has passed.
    checked.insert(checked.end(), aggs.begin(), aggs.end());
    return checked_builder(std::move(plan), checked, [&](Plan input) {
        return Plan::group_by(std::move(input), std::move(keys), std::move(aggs));
    });
}

LazyPlan LazyPlan::sort(LazyPlan plan, std::vector<SortKey> keys) {
    return with_input(std::move(plan), [&](Plan input) -> LazyPlan {
        auto schema = plan_schema(input);
        if (!schema) return LazyPlan(schema.error().to_engine());
        for (const SortKey& k : keys)
            if (!schema->contains(k.name)) return LazyPlan(EngineError::column(k.name));
        return LazyPlan::from(Plan::sort(std::move(input), std::move(keys)));
    });
}

// Descending order puts the largest values first, so k = 3 by "price" keeps the three rows with
// the highest prices, highest first. bottom_k differs only in the flag.
LazyPlan LazyPlan::top_k(LazyPlan plan, uint64_t k, const std::vector<std::string_view>& by) {
    return k_rows(std::move(plan), k, by, true);
}

LazyPlan LazyPlan::bottom_k(LazyPlan plan, uint64_t k, const std::vector<std::string_view>& by) {
    return k_rows(std::move(plan), k, by, false);
}

LazyPlan LazyPlan::slice(LazyPlan plan, uint64_t offset, uint64_t len) {
    return with_input(std::move(plan),
                      [&](Plan input) { return LazyPlan::from(Plan::slice(std::move(input), offset, len)); });
}

LazyPlan LazyPlan::join(LazyPlan left, LazyPlan right, std::vector<NamePair> on, JoinKind kind) {
    return checked_join(std::move(left), std::move(right), {on}, [&](Plan l, Plan r) {
        return Plan::join(std::move(l), std::move(r), std::move(on), kind);
    });
}

LazyPlan LazyPlan::join_asof(LazyPlan left, LazyPlan right, NamePair on, std::vector<NamePair> by,
                             AsofStrategy strategy, std::optional<int64_t> tolerance) {
    // The single `on` pair is viewed as a span of length one, so it is checked ahead of the `by`
    // pairs and its missing column is reported first.
    return checked_join(std::move(left), std::move(right), {std::span<const NamePair>(&on, 1), by},
                        [&](Plan l, Plan r) {
                            return Plan::join_asof_with(std::move(l), std::move(r), std::move(on), std::move(by),
                                                        strategy, tolerance);
                        });
}

LazyPlan LazyPlan::concat(std::vector<LazyPlan> frames) {
    std::vector<Plan> plans;
    plans.reserve(frames.size());
    for (LazyPlan& f : frames) {
        // The first failed frame in list order decides the result; later frames are not looked at.
        // An empty list reaches Plan::union_ as an empty vector.
        if (f.is_error()) return std::move(f);
        plans.push_back(*std::move(f).into_result());
    }
    return LazyPlan::from(Plan::union_(std::move(plans)));
}

LazyPlan LazyPlan::drop_nulls(LazyPlan plan, const std::vector<std::string_view>& subset) {
    // An empty subset returns the plan unchanged, and this also guarantees that `pred` holds a
    // value when it is dereferenced at the end.
    if (subset.empty()) return plan;
    std::optional<Expr> pred;
    // Folds the terms to the left: for a, b, c the predicate is ((a not null and b not null) and c
    // not null), so a row stays only if all the named columns have values. Column names are not
    // checked here but in filter.
    for (std::string_view name : subset) {
        auto term = Expr::is_not_null(Expr::col(name));
        if (!term) return LazyPlan(term.error().to_engine());
        if (!pred) {
            pred = std::move(*term);
            continue;
        }
        auto both = Expr::and_(std::move(*pred), std::move(*term));
        if (!both) return LazyPlan(both.error().to_engine());
        pred = std::move(*both);
    }
    return LazyPlan::filter(std::move(plan), std::move(*pred));
}

// The context lives only for this call; use collect_with to run with one the caller owns.
Result<CellRef> LazyPlan::collect(LazyPlan plan) {
    QueryCtx ctx;
    return collect_with(std::move(plan), ctx);
}

Result<CellRef> LazyPlan::collect_with(LazyPlan plan, QueryCtx& ctx) {
    if (plan.is_error()) return fail(plan.error());
    Plan optimised = optimize_plan(*std::move(plan).into_result());
    return run_query(optimised, ctx);
}

Result<std::string> LazyPlan::explain(const LazyPlan& plan) {
    if (plan.is_error()) return fail(plan.error());
    // The plan is only borrowed here, so it stays usable afterwards. It goes through the same
    // optimizer as in collect_with, so the text describes the optimised plan, not the one the
    // builders put together.
    Plan optimised = optimize_plan(plan.plan());
    return explain_plan(optimised);
}

}  // namespace dravik
