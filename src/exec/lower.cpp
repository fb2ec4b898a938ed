// Lowering of logical plans into physical plans, aggregates included.
#include "exec/lower.h"

#include <cmath>
#include <limits>

namespace dravik {

namespace {

// Builds the node through Expr::make and returns the fallback when it is refused, so the helpers
// below yield an expression and never an error.
Expr make_or(Expr::Node node, const Expr& fallback) {
    auto r = Expr::make(std::move(node));
    return r ? std::move(*r) : fallback;
}

Expr binop(ArithOp op, Expr l, Expr r, const Expr& fallback) {
    return make_or(Expr::BinOp{op, ExprBox(std::move(l)), ExprBox(std::move(r))}, fallback);
}

// Takes x by const reference, so rewrite_sum_of_offset can put one operand under both a Sum and a
// Count.
Expr agg_of(AggFn::Code code, const Expr& x, const Expr& fallback) {
    return make_or(Expr::Agg{AggFn{code}, ExprBox(x)}, fallback);
}

Expr alias_of(std::string name, Expr e, const Expr& fallback) {
    return make_or(Expr::Alias{std::move(name), ExprBox(std::move(e))}, fallback);
}

// The result is a reference into e, however many aliases are nested, so e must outlive it. The
// output name sits on an outer alias and has to be read from e itself.
const Expr& strip_aliases(const Expr& e) {
    const Expr* p = &e;
    while (const auto* a = p->as<Expr::Alias>()) p = &a->inner.get();
    return *p;
}

// Looks at the outermost node below the aliases only: sum(x) AS s passes, sum(x) + 1 does not.
// lower_global_agg relies on this to tell a bare aggregate from an expression built over one.
bool is_aggregate(const Expr& e) {
    const Expr& s = strip_aliases(e);
    return s.is<Expr::Agg>() || s.is<Expr::AggPair>();
}

bool any_window(const std::vector<Expr>& exprs) {
    for (const auto& e : exprs)
        if (expr_has_window(e)) return true;
    return false;
}

// Int, Date, Timestamp and Time literals all give a plain int64 bound that no longer says which
// kind it came from. A literal of another kind gives no bound, which the caller takes as "cannot
// narrow", not as an error.
std::optional<RangeBound> range_bound(const Literal& lit) {
    switch (lit.tag()) {
        case Literal::Tag::Int:
        case Literal::Tag::Date:
        case Literal::Tag::Timestamp:
        case Literal::Tag::Time: return RangeBound{lit.as_int()};
        case Literal::Tag::Float: return RangeBound{lit.as_float()};
        case Literal::Tag::Str: return RangeBound{std::string(lit.as_str())};
        default: return std::nullopt;
    }
}

KernelResult<PhysSource> lower_scan(const Plan& node, const Plan::Scan& scan) {
    PhysSource src;
    if (scan.columns)
        src.columns = *scan.columns;
    else
        src.columns = schema_names(scan.schema);
    Schema out = DV_TRY(plan_schema(node));
    if (scan.predicate) {
        // Splits the predicate at its ANDs with an explicit stack. The right side is pushed first
        // so the left is popped first: (a AND b) AND c gives the conjuncts a, b, c in written
        // order. An OR stays whole as one conjunct.
        std::vector<const Expr*> work{&*scan.predicate};
        while (!work.empty()) {
            const Expr* e = work.back();
            work.pop_back();
            if (const auto* b = e->as<Expr::BoolOp>(); b && b->op == LogicOp::And) {
                work.push_back(&b->rhs.get());
                work.push_back(&b->lhs.get());
                continue;
            }
            src.conjuncts.push_back(DV_TRY(compile_program(*e, out)));
        }
    }
    src.limit = scan.limit;
    const ScanSource& s = scan.source;
    if (const auto* t = s.as<ScanSource::Table>()) {
        src.kind.v = SourceKind::Table{t->table};
    } else if (const auto* c = s.as<ScanSource::Csv>()) {
        SourceKind::Csv k{std::nullopt, c->path, c->options, c->schema};
        // The limit may move into the reader only when there is no conjunct. It counts rows that
        // pass the filter, so a reader stopping after 10 raw rows could leave fewer than 10
        // matches. Once moved, it is cleared from src so that it is held in one place.
        if (scan.limit && src.conjuncts.empty()) {
            k.limit = scan.limit;
            src.limit.reset();
        }
        src.kind.v = std::move(k);
    } else if (const auto* n = s.as<ScanSource::Native>()) {
        SourceKind::Native k{std::nullopt, n->path, n->schema};
        // Same rule as for Csv, with the limit written as a range from row 0. The range being set
        // also keeps a Slice above this scan from overwriting it in lower_plan.
        if (scan.limit && src.conjuncts.empty()) {
            k.range = SourceKind::NativeRange{0, *scan.limit};
            src.limit.reset();
        }
        src.kind.v = std::move(k);
    } else if (const auto* p = s.as<ScanSource::Parquet>()) {
        // The ranges are an addition to the conjuncts compiled above, which stay in src and still
        // decide each row. They can therefore be looser than the predicate.
        src.kind.v = SourceKind::Parquet{p->path, p->schema, scan_prune_ranges(scan.predicate)};
    } else if (const auto* d = s.as<ScanSource::Dataset>()) {
        src.kind.v = SourceKind::Dataset{d->path, d->schema, d->column_index, scan_prune_ranges(scan.predicate)};
    } else {
        stop_unreachable("shared sources resolve to tables before lowering");
    }
    return src;
}

}  // namespace

std::vector<std::string> schema_names(const Schema& schema) {
    std::vector<std::string> out;
    out.reserve(schema.size());
    for (const auto& e : schema.entries) out.push_back(e.name);
    return out;
}

// Returns the steps of a trailing Map stage, adding one if the last stage is something else, so
// neighbouring filters and projections share a stage and run in the order appended. The reference
// points into `stages` and must not be kept across a later push to it.
std::vector<MapStep>& last_map_steps(std::vector<Stage>& stages) {
    if (stages.empty() || !std::holds_alternative<Stage::Map>(stages.back().v)) stages.push_back(Stage{Stage::Map{}});
    auto* m = std::get_if<Stage::Map>(&stages.back().v);
    if (!m) stop_unreachable("just ensured the last stage is a Map");
    return m->steps;
}

// Every expression is compiled against the same input schema, so one in the list cannot refer to
// another's output. An expression without an output name fails the whole list with a type error.
KernelResult<std::vector<std::pair<std::string, Program>>> compile_named_exprs(const std::vector<Expr>& exprs,
                                                                                const Schema& schema) {
    std::vector<std::pair<std::string, Program>> out;
    out.reserve(exprs.size());
    for (const auto& e : exprs) {
        auto name = expr_output_name(e);
        if (!name) return fail(KernelError::type());
        out.emplace_back(std::string(*name), DV_TRY(compile_program(e, schema)));
    }
    return out;
}

// Unlike compile_named_exprs, keeps the expressions uncompiled, since the Window stage takes them
// as trees. A nameless one is a type error here too.
KernelResult<std::vector<std::pair<std::string, Expr>>> named_window_exprs(const std::vector<Expr>& exprs) {
    std::vector<std::pair<std::string, Expr>> out;
    out.reserve(exprs.size());
    for (const auto& e : exprs) {
        auto name = expr_output_name(e);
        if (!name) return fail(KernelError::type());
        out.emplace_back(std::string(*name), e);
    }
    return out;
}

// Turns a conjunction of column-against-literal comparisons into one range per comparison; two on
// the same column give two entries, not a merged one. An empty result means no narrowing, not that
// no row matches.
std::vector<ColumnRange> scan_prune_ranges(const std::optional<Expr>& predicate) {
    std::vector<ColumnRange> out;
    if (!predicate) return out;
    std::vector<const Expr*> work{&*predicate};
    while (!work.empty()) {
        const Expr* e = work.back();
        work.pop_back();
        if (const auto* b = e->as<Expr::BoolOp>()) {
            // An OR or other non-AND node drops the ranges gathered so far as well, so the result
            // is empty for the whole predicate.
            if (b->op != LogicOp::And) return {};
            work.push_back(&b->lhs.get());
            work.push_back(&b->rhs.get());
            continue;
        }
        const auto* c = e->as<Expr::Cmp>();
        if (!c) return {};
        const Expr::Col* col = c->lhs->as<Expr::Col>();
        const Expr::Lit* lit = c->rhs->as<Expr::Lit>();
        CmpOp op = c->op;
        // The literal may stand on the left: 5 < x is read as x > 5, hence the mirrored operator.
        // Two columns or two literals fail both attempts and end the search with no ranges.
        if (!col || !lit) {
            col = c->rhs->as<Expr::Col>();
            lit = c->lhs->as<Expr::Lit>();
            op = mirror_cmp(op);
        }
        if (!col || !lit) return {};
        auto bound = range_bound(lit->value);
        // A literal with no usable bound skips just this comparison. Leaving out one part of an
        // AND only makes the ranges wider, so the others still hold.
        if (!bound) continue;
        ColumnRange r{col->name, std::nullopt, std::nullopt, std::nullopt};
        switch (op) {
            // Strictness is not recorded: x > 5 and x >= 5 both give lower = 5. A reader of the
            // range must treat its ends as inclusive and leave the exact test to the conjuncts.
            case CmpOp::Gt:
            case CmpOp::Ge: r.lower = bound; break;
            case CmpOp::Lt:
            case CmpOp::Le: r.upper = bound; break;
            case CmpOp::Eq:
                r.lower = bound;
                r.upper = bound;
                break;
            case CmpOp::Ne:
                // NaN is unequal even to itself, so it is no value to exclude by equality. The
                // continue belongs to the while loop and skips the push_back below the switch.
                if (const double* f = std::get_if<double>(&bound->v); f && std::isnan(*f)) continue;
                r.not_equal = bound;
                break;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Walks down to the source first and appends each node's stage on the way back up, so `stages`
// ends in execution order and is still empty when a source is reached. Joins and unions count as
// sources: their inputs become complete plans of their own, and `stages` holds only what runs
// above them. After an error `stages` may be partly filled and should be dropped.
KernelResult<PhysSource> lower_plan(const Plan& plan, std::vector<Stage>& stages) {
    switch (plan.tag()) {
        case PlanTag::Scan: return lower_scan(plan, *plan.as<Plan::Scan>());
        case PlanTag::Filter: {
            const auto& f = *plan.as<Plan::Filter>();
            PhysSource src = DV_TRY(lower_plan(*f.input, stages));
            if (expr_has_window(f.predicate)) {
                stages.push_back(Stage{Stage::WindowFilter{f.predicate}});
            } else {
                // The predicate is compiled against the input's schema, the columns present when
                // the step runs.
                Schema in = DV_TRY(plan_schema(*f.input));
                Program p = DV_TRY(compile_program(f.predicate, in));
                last_map_steps(stages).push_back(MapStep{MapStep::Filter{std::move(p)}});
            }
            return src;
        }
        case PlanTag::WithColumns:
        case PlanTag::Select: {
            const bool select = plan.tag() == PlanTag::Select;
            const auto& exprs = select ? plan.as<Plan::Select>()->exprs : plan.as<Plan::WithColumns>()->exprs;
            const Plan& input = select ? *plan.as<Plan::Select>()->input : *plan.as<Plan::WithColumns>()->input;
            PhysSource src = DV_TRY(lower_plan(input, stages));
            // A single window expression sends the entire list to a Window stage, plain
            // expressions included. This test comes before the aggregate one, so a Select with
            // both takes this path.
            if (any_window(exprs)) {
                stages.push_back(Stage{Stage::Window{DV_TRY(named_window_exprs(exprs)), select}});
                return src;
            }
            Schema in = DV_TRY(plan_schema(input));
            if (select) {
                // One aggregate in any expression turns the whole Select into a global
                // aggregation. WithColumns keeps its input rows and skips this test.
                bool aggs = false;
                for (const auto& e : exprs) aggs = aggs || contains_agg(e);
                if (aggs) {
                    stages.push_back(DV_TRY(lower_global_agg(exprs, in)));
                    return src;
                }
            }
            auto pairs = DV_TRY(compile_named_exprs(exprs, in));
            last_map_steps(stages).push_back(MapStep{MapStep::Project{std::move(pairs), select}});
            return src;
        }
        case PlanTag::GroupBy: {
            const auto& g = *plan.as<Plan::GroupBy>();
            PhysSource src = DV_TRY(lower_plan(*g.input, stages));
            Schema in = DV_TRY(plan_schema(*g.input));
            auto keys = DV_TRY(compile_named_exprs(g.keys, in));
            // The aggregates go in as written, without the rewriting lower_global_agg does. Each
            // must be an aggregate, aliased or not; sum(x) + 1 fails here with a type error.
            auto aggs = DV_TRY(agg_specs_from_exprs(g.aggs, in));
            stages.push_back(Stage{Stage::GroupAgg{std::move(keys), std::move(aggs)}});
            return src;
        }
        case PlanTag::Sort: {
            const auto& s = *plan.as<Plan::Sort>();
            PhysSource src = DV_TRY(lower_plan(*s.input, stages));
            stages.push_back(Stage{Stage::Sort{s.keys}});
            return src;
        }
        case PlanTag::Slice: {
            const auto& s = *plan.as<Plan::Slice>();
            PhysSource src = DV_TRY(lower_plan(*s.input, stages));
            auto* native = std::get_if<SourceKind::Native>(&src.kind.v);
            // The slice can become the reader's row range only if it applies to raw source rows:
            // no stage, limit, conjunct or earlier range may come before it. The offset must also
            // be a multiple of 2048. Over a bare native scan, offset 4096 is pushed down, while
            // offset 100 becomes a Slice stage.
            if (stages.empty() && !src.limit && src.conjuncts.empty() && s.offset % 2048 == 0 && native &&
                !native->range) {
                native->range = SourceKind::NativeRange{s.offset, s.len};
            } else {
                stages.push_back(Stage{Stage::Slice{s.offset, s.len}});
            }
            return src;
        }
        case PlanTag::Join: {
            const auto& j = *plan.as<Plan::Join>();
            // Each side is lowered with its own stage list, so filters below the join stay inside
            // that side's plan. The output columns come from the schema of the join node, not from
            // either side.
            PhysPlan left = DV_TRY(lower_to_physical(*j.left));
            PhysPlan right = DV_TRY(lower_to_physical(*j.right));
            PhysSource src;
            src.columns = schema_names(DV_TRY(plan_schema(plan)));
            src.kind.v = SourceKind::Join{j.on, std::make_unique<PhysPlan>(std::move(left)),
                                          std::make_unique<PhysPlan>(std::move(right)), j.kind};
            return src;
        }
        case PlanTag::JoinAsof: {
            const auto& j = *plan.as<Plan::JoinAsof>();
            PhysPlan left = DV_TRY(lower_to_physical(*j.left));
            PhysPlan right = DV_TRY(lower_to_physical(*j.right));
            PhysSource src;
            src.columns = schema_names(DV_TRY(plan_schema(plan)));
            src.kind.v = SourceKind::JoinAsof{j.tolerance,
                                              j.left_on,
                                              j.right_on,
                                              j.by,
                                              std::make_unique<PhysPlan>(std::move(left)),
                                              std::make_unique<PhysPlan>(std::move(right)),
                                              j.strategy};
            return src;
        }
        case PlanTag::Union: {
            const auto& u = *plan.as<Plan::Union>();
            SourceKind::Union k;
            for (const auto& in : u.inputs) k.inputs.push_back(DV_TRY(lower_to_physical(in)));
            PhysSource src;
            src.columns = schema_names(DV_TRY(plan_schema(plan)));
            src.kind.v = std::move(k);
            return src;
        }
    }
    stop_unreachable("every plan node lowers");
}

KernelResult<PhysPlan> lower_to_physical(const Plan& plan) {
    // The schema is worked out on the logical plan before lowering, so a plan that does not type
    // fails before any stage is built.
    Schema schema = DV_TRY(plan_schema(plan));
    std::vector<Stage> stages;
    PhysSource src = DV_TRY(lower_plan(plan, stages));
    return PhysPlan{std::move(src), std::move(stages), std::move(schema)};
}

// ---- aggregates ----

KernelResult<AggSpec> agg_spec_from_expr(const Expr& e, const Schema& schema) {
    // Name and kind come from e with its aliases on; only then are they stripped to reach the
    // aggregate, which alone would lose the alias name.
    auto name = expr_output_name(e);
    if (!name) return fail(KernelError::type());
    Kind kind = DV_TRY(schema::expr_kind(e, schema));
    const Expr& s = strip_aliases(e);
    if (const auto* a = s.as<Expr::Agg>()) {
        Program input = DV_TRY(compile_program(*a->inner, schema));
        return AggSpec{a->op, std::string(*name), std::move(input), std::nullopt, kind};
    }
    if (const auto* p = s.as<Expr::AggPair>()) {
        Program left = DV_TRY(compile_program(*p->a, schema));
        Program right = DV_TRY(compile_program(*p->b, schema));
        return AggSpec{p->op, std::string(*name), std::move(left), std::move(right), kind};
    }
    return fail(KernelError::type());
}

KernelResult<std::vector<AggSpec>> agg_specs_from_exprs(const std::vector<Expr>& exprs, const Schema& schema) {
    std::vector<AggSpec> out;
    out.reserve(exprs.size());
    for (const auto& e : exprs) out.push_back(DV_TRY(agg_spec_from_expr(e, schema)));
    return out;
}

// Rewrites sum(x + c) as sum(x) + c * count(x), so the constant is no longer added row by row. For
// x = 1, null, 3 and c = 10, both give 24: 11 + 13, and 4 + 10 * 2, as the null row is not
// counted. It descends through arithmetic and aliases only; whatever does not fit comes back
// unchanged.
Expr rewrite_sum_of_offset(const Expr& e, const Schema& schema) {
    if (const auto* b = e.as<Expr::BinOp>())
        return binop(b->op, rewrite_sum_of_offset(*b->lhs, schema), rewrite_sum_of_offset(*b->rhs, schema), e);
    if (const auto* a = e.as<Expr::Alias>()) return alias_of(a->name, rewrite_sum_of_offset(*a->inner, schema), e);
    const auto* agg = e.as<Expr::Agg>();
    if (!agg || agg->op.code != AggFn::Sum) return e;
    const auto* add = agg->inner->as<Expr::BinOp>();
    if (!add || (add->op != ArithOp::Add && add->op != ArithOp::Sub)) return e;
    auto int_lit = [](const Expr& x) -> std::optional<int64_t> {
        const auto* l = x.as<Expr::Lit>();
        if (l && l->value.tag() == Literal::Tag::Int) return l->value.as_int();
        return std::nullopt;
    };
    std::optional<int64_t> c;
    const Expr* x = nullptr;
    bool const_left = false;
    // The right operand is tried first, so with two literals the right one is the constant. Which
    // side it was on matters only for Sub, as addition gives the same either way.
    if ((c = int_lit(*add->rhs))) {
        x = &add->lhs.get();
    } else if ((c = int_lit(*add->lhs))) {
        x = &add->rhs.get();
        const_left = true;
    } else {
        return e;
    }
    auto k = schema::expr_kind(*x, schema);
    // Integers only: a float sum depends on the order of its roundings, so the rewritten form
    // could give another result. An operand whose kind cannot be found is left alone too.
    if (!k || *k != Kind::Int) return e;
    Expr sum = agg_of(AggFn::Sum, *x, e);
    Expr count = agg_of(AggFn::Count, *x, e);
    auto lit = [](int64_t v) { return Expr::lit(Literal::int_(v)); };
    if (add->op == ArithOp::Add)
        return binop(ArithOp::Add, std::move(sum), binop(ArithOp::Mul, lit(*c), std::move(count), e), e);
    if (!const_left) {
        // x - c: the constant negated; the one constant without a negation stays as written.
        if (*c == std::numeric_limits<int64_t>::min()) return e;
        // For x = 5, 7 and c = 3 this gives 12 + (-3 * 2) = 6, the same as 2 + 4.
        return binop(ArithOp::Add, std::move(sum), binop(ArithOp::Mul, lit(-*c), std::move(count), e), e);
    }
    // Here the constant is on the left, c - x: for x = 4, 7 and c = 10, 10 * 2 - 11 = 9, the same
    // as 6 + 3.
    return binop(ArithOp::Sub, binop(ArithOp::Mul, lit(*c), std::move(count), e), std::move(sum), e);
}

std::vector<Expr> rewrite_exprs_keep_names(const std::vector<Expr>& exprs, const Schema& schema) {
    std::vector<Expr> out;
    out.reserve(exprs.size());
    for (const auto& e : exprs) {
        auto before = expr_output_name(e);
        Expr r = rewrite_sum_of_offset(e, schema);
        // The rewrite can turn a named aggregate into arithmetic that has no name, so the earlier
        // name is put back as an alias. An expression that had none to begin with stays nameless
        // and is refused later.
        if (before && !expr_output_name(r)) r = alias_of(std::string(*before), std::move(r), e);
        out.push_back(std::move(r));
    }
    return out;
}

// Replaces each outermost aggregate in e by a column __aggN, where N is its index in `aggs`. Equal
// aggregates share one entry, also across calls with the same list: after sum(x) / count(x), a
// sum(x) * 2 reuses __agg0. Entries must not be reordered or removed afterwards, because the names
// already handed out depend on their positions.
KernelResult<Expr> extract_aggregates(const Expr& e, std::vector<Expr>& aggs) {
    if (e.is<Expr::Agg>() || e.is<Expr::AggPair>()) {
        size_t i = 0;
        while (i < aggs.size() && !(aggs[i] == e)) ++i;
        if (i == aggs.size()) aggs.push_back(e);
        return Expr::col("__agg" + std::to_string(i));
    }
    return expr_map_children(e, [&](const Expr& c) { return extract_aggregates(c, aggs); });
}

// Bare aggregates need only their specs. Otherwise the distinct aggregates are computed first and
// the outputs are compiled as programs over them: sum(x + 1) and sum(x + 2) over integers come
// down to one sum(x) and one count(x), combined twice.
KernelResult<Stage> lower_global_agg(const std::vector<Expr>& exprs, const Schema& input) {
    std::vector<Expr> rewritten = rewrite_exprs_keep_names(exprs, input);
    bool plain = true;
    for (const auto& e : rewritten) plain = plain && is_aggregate(e);
    if (plain) return Stage{Stage::GlobalAgg{DV_TRY(agg_specs_from_exprs(rewritten, input)), std::nullopt}};
    std::vector<Expr> aggs;
    std::vector<std::pair<std::string, Expr>> outputs;
    for (const auto& e : rewritten) {
        auto name = expr_output_name(e);
        if (!name) return fail(KernelError::type());
        std::string n(*name);
        // The output name is taken from e, not from the extracted expression, where a bare
        // aggregate has become a column called __aggN.
        outputs.emplace_back(std::move(n), DV_TRY(extract_aggregates(e, aggs)));
    }
    std::vector<AggSpec> specs;
    Schema agg_schema;
    for (size_t i = 0; i < aggs.size(); ++i) {
        // Must match the name extract_aggregates built from the same index, since the output
        // programs find their inputs by it.
        std::string name = "__agg" + std::to_string(i);
        Expr aliased = alias_of(name, aggs[i], aggs[i]);
        AggSpec spec = DV_TRY(agg_spec_from_expr(aliased, input));
        agg_schema.push(name, spec.kind);
        specs.push_back(std::move(spec));
    }
    std::vector<std::pair<std::string, Program>> post;
    // agg_schema holds nothing but the __aggN columns, so an output expression can draw on
    // aggregate results and literals, not on input columns outside an aggregate.
    for (const auto& [name, e] : outputs) post.emplace_back(name, DV_TRY(compile_program(e, agg_schema)));
    return Stage{Stage::GlobalAgg{std::move(specs), std::move(post)}};
}

}  // namespace dravik
