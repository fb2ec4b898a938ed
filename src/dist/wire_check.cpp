// The checked rebuild of a decoded plan. The decoder builds nodes as the
// grammar gives them; before such a plan is handed to the optimizer and the
// execution stages, every node is rebuilt through the constructors the
// lazy-frame methods use (names, kinds, join keys, tolerances, group-by
// aggregates), and the scan fields that no constructor covers are checked
// here. Anything refused is the one decoding error.
#include <cmath>
#include <map>

#include "dist/wire.h"

namespace dravik {

namespace {

std::unexpected<KernelError> bad() { return fail(KernelError::type()); }

// Expression rules no builder applies: a quantile level within [0, 1], as the
// Python method requires.
bool expr_fields_ok(const Expr& e) {
    if (const auto* a = e.as<Expr::Agg>())
        if (a->op.code == AggFn::Quantile && !(a->op.q >= 0.0 && a->op.q <= 1.0)) return false;
    bool ok = true;
    expr_for_each_child(e, [&](const Expr& c) { ok = ok && expr_fields_ok(c); });
    return ok;
}

bool exprs_ok(const std::vector<Expr>& exprs) {
    for (const Expr& e : exprs)
        if (!expr_fields_ok(e)) return false;
    return true;
}

bool schema_ok(const Schema& s) {
    for (const auto& e : s.entries)
        if (e.kind == Kind::Table) return false;
    return true;
}

const Expr& strip_alias(const Expr& e) {
    const Expr* cur = &e;
    while (const auto* a = cur->as<Expr::Alias>()) cur = &*a->inner;
    return *cur;
}

struct Checker {
    // The encoded sub-plan of every shared id met so far: one id names one plan.
    std::map<uint64_t, WireBuf> shared;

    [[gnu::noinline]] KernelResult<ScanSource> source(const ScanSource& src, const Schema& scan_schema) {
        if (const auto* s = src.as<ScanSource::Shared>()) {
            Plan sub = DV_TRY(plan(*s->plan));
            if (DV_TRY(plan_schema(sub)) != scan_schema) return bad();
            WireBuf bytes;
            DV_TRY_VOID(encode_plan_node(bytes, sub));
            auto [it, fresh] = shared.try_emplace(s->id, bytes);
            if (!fresh && it->second != bytes) return bad();
            return ScanSource{ScanSource::Shared{std::make_shared<const Plan>(std::move(sub)), s->id}};
        }
        const Schema* own = nullptr;
        if (const auto* c = src.as<ScanSource::Csv>()) {
            for (const auto& [name, kind] : c->options.kind_overrides)
                if (kind == Kind::Table) return bad();
            own = &c->schema;
        } else if (const auto* n = src.as<ScanSource::Native>()) {
            own = &n->schema;
        } else if (const auto* p = src.as<ScanSource::Parquet>()) {
            own = &p->schema;
        } else if (const auto* d = src.as<ScanSource::Dataset>()) {
            own = &d->schema;
        } else {
            return bad();
        }
        // A file scan reads the columns its source schema names.
        if (*own != scan_schema || !schema_ok(*own)) return bad();
        return src;
    }

    [[gnu::noinline]] KernelResult<Plan> scan(const Plan::Scan& n) {
        ScanSource src = DV_TRY(source(n.source, n.schema));
        Plan::Scan out{n.limit, n.schema, n.columns, std::move(src), std::nullopt};
        if (n.columns) {
            for (size_t i = 0; i < n.columns->size(); ++i) {
                const std::string& c = (*n.columns)[i];
                if (!n.schema.contains(c)) return bad();
                for (size_t j = 0; j < i; ++j)
                    if ((*n.columns)[j] == c) return bad();
            }
        }
        if (n.predicate) {
            // A scan predicate is a row filter over the columns the scan keeps.
            const Expr& p = *n.predicate;
            if (!expr_fields_ok(p) || expr_has_window(p) || expr_has_agg(p)) return bad();
            Plan bare = DV_TRY(Plan::make(Plan::Scan{std::nullopt, n.schema, n.columns, out.source, std::nullopt}));
            Schema kept = DV_TRY(plan_schema(bare));
            if (DV_TRY(schema::expr_kind(p, kept)) != Kind::Bool) return bad();
            out.predicate = p;
        }
        return Plan::make(std::move(out));
    }

    [[gnu::noinline]] KernelResult<Plan> group_by(const Plan::GroupBy& n) {
        // A group-by node holds plain aggregates only; the constructor would
        // lift anything else into a different plan.
        for (const Expr& a : n.aggs) {
            const Expr& s = strip_alias(a);
            if (!s.is<Expr::Agg>() && !s.is<Expr::AggPair>()) return bad();
        }
        if (!exprs_ok(n.keys) || !exprs_ok(n.aggs)) return bad();
        Plan input = DV_TRY(plan(*n.input));
        Plan out = DV_TRY(Plan::group_by(std::move(input), n.keys, n.aggs));
        if (!out.is<Plan::GroupBy>()) return bad();
        return out;
    }

    // One small frame per plan level: the dispatch recurses through the
    // out-of-line rule of each node kind.
    KernelResult<Plan> plan(const Plan& p) {
        switch (p.tag()) {
            case PlanTag::Scan: return scan(*p.as<Plan::Scan>());
            case PlanTag::Select: return select(*p.as<Plan::Select>());
            case PlanTag::WithColumns: return with_columns(*p.as<Plan::WithColumns>());
            case PlanTag::Filter: return filter(*p.as<Plan::Filter>());
            case PlanTag::GroupBy: return group_by(*p.as<Plan::GroupBy>());
            case PlanTag::Sort: return sort(*p.as<Plan::Sort>());
            case PlanTag::Slice: return slice(*p.as<Plan::Slice>());
            case PlanTag::Join: return join(*p.as<Plan::Join>());
            case PlanTag::JoinAsof: return asof(*p.as<Plan::JoinAsof>());
            case PlanTag::Union: return union_(*p.as<Plan::Union>());
        }
        return bad();
    }

    [[gnu::noinline]] KernelResult<Plan> select(const Plan::Select& n) {
        if (!exprs_ok(n.exprs)) return bad();
        return Plan::select(DV_TRY(plan(*n.input)), n.exprs);
    }
    [[gnu::noinline]] KernelResult<Plan> with_columns(const Plan::WithColumns& n) {
        if (!exprs_ok(n.exprs)) return bad();
        return Plan::with_columns(DV_TRY(plan(*n.input)), n.exprs);
    }
    [[gnu::noinline]] KernelResult<Plan> filter(const Plan::Filter& n) {
        if (!expr_fields_ok(n.predicate)) return bad();
        return Plan::filter(DV_TRY(plan(*n.input)), n.predicate);
    }
    [[gnu::noinline]] KernelResult<Plan> sort(const Plan::Sort& n) {
        return Plan::sort(DV_TRY(plan(*n.input)), n.keys);
    }
    [[gnu::noinline]] KernelResult<Plan> slice(const Plan::Slice& n) {
        return Plan::slice(DV_TRY(plan(*n.input)), n.offset, n.len);
    }
    [[gnu::noinline]] KernelResult<Plan> join(const Plan::Join& n) {
        Plan l = DV_TRY(plan(*n.left));
        Plan r = DV_TRY(plan(*n.right));
        return Plan::join(std::move(l), std::move(r), n.on, n.kind);
    }
    [[gnu::noinline]] KernelResult<Plan> asof(const Plan::JoinAsof& n) {
        Plan l = DV_TRY(plan(*n.left));
        Plan r = DV_TRY(plan(*n.right));
        return Plan::join_asof_with(std::move(l), std::move(r), NamePair{n.left_on, n.right_on}, n.by, n.strategy,
                                    n.tolerance);
    }
    [[gnu::noinline]] KernelResult<Plan> union_(const Plan::Union& n) {
        std::vector<Plan> inputs;
        inputs.reserve(n.inputs.size());
        for (const Plan& in : n.inputs) inputs.push_back(DV_TRY(plan(in)));
        return Plan::union_(std::move(inputs));
    }
};

}  // namespace

KernelResult<Plan> check_decoded_plan(const Plan& plan) {
    Checker c;
    return c.plan(plan);
}

}  // namespace dravik
