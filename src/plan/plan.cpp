// Plan nodes and their depth check, scan-source texts, output schemas, the join
// naming rules and the checked constructors of every node but GroupBy.
#include "plan/plan.h"

#include <algorithm>

#include "io/csv/csv.h"

#include "plan/detail/text.h"
#include "runtime/stop.h"

namespace dravik {

std::string ScanSource::display() const {
    switch (v.index()) {
        case 0: return "table";
        case 1: return "csv";
        case 2: return "native";
        case 3: return "parquet";
        case 4: return "dataset";
        default: {
            std::string out = "shared#";
            detail::append_u64(out, std::get<Shared>(v).id);
            return out;
        }
    }
}

PlanBox::PlanBox(Plan p) : p_(new Plan(std::move(p))) {}
PlanBox::PlanBox(const PlanBox& o) : p_(o.p_ ? new Plan(*o.p_) : nullptr) {}

PlanBox& PlanBox::operator=(const PlanBox& o) {
    if (this != &o) {
        PlanBox tmp(o);
        std::swap(p_, tmp.p_);
    }
    return *this;
}

PlanBox& PlanBox::operator=(PlanBox&& o) noexcept {
    if (this != &o) {
        PlanBox old(std::move(*this));
        p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
}

PlanBox::~PlanBox() {
    if (p_) release_tree(std::exchange(p_, nullptr));
}

void PlanBox::release_tree(Plan* root) {
    std::vector<Plan*> pending;
    for (Plan* p = root; p;) {
        // Detach the boxed inputs so destroying this node recurses no further;
        // the inputs of a Union are released the same way when their list goes.
        std::visit(
            [&](auto& n) {
                auto detach = [&](PlanBox& b) {
                    if (b.p_) pending.push_back(std::exchange(b.p_, nullptr));
                };
                if constexpr (requires { n.input; }) detach(n.input);
                if constexpr (requires { n.left; }) {
                    detach(n.left);
                    detach(n.right);
                }
            },
            p->node_);
        delete p;
        if (pending.empty()) break;
        p = pending.back();
        pending.pop_back();
    }
}

Plan PlanBox::take() && {
    DV_ASSERT_MSG(p_ != nullptr, "a moved-from child plan is never read");
    Plan p(std::move(*p_));
    release_tree(std::exchange(p_, nullptr));  // a moved-from node holds no inputs
    return p;
}

namespace {

// Copies one node before the variant is built, keeping a level of the copy to
// the node copy and the child box frames.
template <size_t I>
Plan::Node clone_alt(const Plan::Node& n) {
    std::variant_alternative_t<I, Plan::Node> copy(*std::get_if<I>(&n));
    return Plan::Node(std::in_place_index<I>, std::move(copy));
}

template <size_t... I>
Plan::Node clone_node(const Plan::Node& n, std::index_sequence<I...>) {
    using Fn = Plan::Node (*)(const Plan::Node&);
    static constexpr Fn table[] = {&clone_alt<I>...};
    return table[n.index()](n);
}

}  // namespace

Plan::Plan(const Plan& o)
    : node_(clone_node(o.node_, std::make_index_sequence<std::variant_size_v<Node>>{})), depth_(o.depth_) {}

std::string plan_depth_message() {
    return "plan nesting exceeds the limit of " + std::to_string(MAX_PLAN_DEPTH) +
           " levels; collect intermediate results or combine steps into fewer calls";
}

KernelResult<Plan> Plan::make(Node node) {
    uint32_t deepest = 0;
    auto see = [&](const PlanBox& b) { deepest = std::max(deepest, b->depth()); };
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (requires { n.input; }) {
                see(n.input);
            } else if constexpr (requires { n.left; }) {
                see(n.left);
                see(n.right);
            } else if constexpr (std::is_same_v<T, Union>) {
                for (const Plan& p : n.inputs) deepest = std::max(deepest, p.depth());
            }
        },
        node);
    if (deepest >= MAX_PLAN_DEPTH) return fail(KernelError::column(plan_depth_message()));
    return Plan(std::move(node), deepest + 1);
}

KernelResult<Plan> Plan::scan(Schema schema, ScanSource source) {
    return make(Scan{std::nullopt, std::move(schema), std::nullopt, std::move(source), std::nullopt});
}

LazyPlan Plan::scan_csv(std::string_view path, CsvOptions options) {
    Result<Schema> schema = infer_csv_schema(path, options);
    if (!schema) return LazyPlan(std::move(schema).error());
    Schema copy = *schema;
    return LazyPlan::from(scan(std::move(*schema), ScanSource{ScanSource::Csv{std::string(path), std::move(options),
                                                                              std::move(copy)}}));
}

void debug_append(std::string& out, const SortKey& key) {
    out += "SortKey { name: ";
    debug_append_str(out, key.name);
    out += key.descending ? ", descending: true }" : ", descending: false }";
}

// ---------------------------------------------------------------- schemas

namespace {

std::unexpected<KernelError> type_error() { return fail(KernelError::type()); }

}  // namespace

KeySet join_right_key_set(const std::vector<NamePair>& on) {
    KeySet keys;
    for (const auto& p : on) keys.insert(p.second);
    return keys;
}

namespace {
std::string right_output_name(const Schema& left, const std::string& name) {
    return left.contains(name) ? name + "_right" : name;
}
}  // namespace

KernelResult<Schema> join_output_schema(const Schema& left, const Schema& right, const KeySet& keys) {
    Schema out = left;
    for (const auto& e : right.entries) {
        if (keys.contains(e.name)) continue;
        std::string name = right_output_name(left, e.name);
        if (out.contains(name)) return type_error();
        out.push(std::move(name), e.kind);
    }
    return out;
}

std::vector<NamePair> join_right_output_names(const Schema& left, const Schema& right, const KeySet& keys) {
    std::vector<NamePair> out;
    for (const auto& e : right.entries)
        if (!keys.contains(e.name)) out.emplace_back(right_output_name(left, e.name), e.name);
    return out;
}

namespace {

// The schema recursion fills `out` and answers false for every failure (the
// only failure is Type). One small frame per level: each node kind's rule is
// out of line, and pass-through nodes recurse in tail position.
bool schema_rec(const Plan& plan, Schema& out);

// Appends (name, kind) of each expression typed against s.
bool append_named(const std::vector<Expr>& exprs, const Schema& s, Schema& out) {
    for (const Expr& e : exprs) {
        auto k = schema::expr_kind(e, s);
        auto name = expr_output_name(e);
        if (!k || !name) return false;
        out.push(std::string(*name), *k);
    }
    return true;
}

[[gnu::noinline]] bool scan_rule(const Plan::Scan& n, Schema& out) {
    if (!n.columns) {
        out = n.schema;
        return true;
    }
    out.entries.clear();
    for (const auto& c : *n.columns) {
        const SchemaEntry* e = n.schema.find(c);
        if (!e) return false;
        out.entries.push_back(*e);
    }
    return true;
}

[[gnu::noinline]] bool select_rule(const Plan::Select& n, Schema& out) {
    Schema s;
    if (!schema_rec(*n.input, s)) return false;
    out.entries.clear();
    return append_named(n.exprs, s, out);
}

[[gnu::noinline]] bool with_columns_rule(const Plan::WithColumns& n, Schema& out) {
    if (!schema_rec(*n.input, out)) return false;
    Schema s = out;
    for (const Expr& e : n.exprs) {
        auto k = schema::expr_kind(e, s);
        auto name = expr_output_name(e);
        if (!k || !name) return false;
        if (auto i = out.index_of(*name))
            out.entries[*i].kind = *k;
        else
            out.push(std::string(*name), *k);
    }
    return true;
}

[[gnu::noinline]] bool group_by_rule(const Plan::GroupBy& n, Schema& out) {
    Schema s;
    if (!schema_rec(*n.input, s)) return false;
    out.entries.clear();
    return append_named(n.keys, s, out) && append_named(n.aggs, s, out);
}

[[gnu::noinline]] bool join_rule(const Plan& left, const Plan& right, const KeySet& keys, Schema& out) {
    Schema l, r;
    if (!schema_rec(left, l) || !schema_rec(right, r)) return false;
    auto j = join_output_schema(l, r, keys);
    if (!j) return false;
    out = std::move(*j);
    return true;
}

[[gnu::noinline]] bool join_rule(const Plan::Join& n, Schema& out) {
    return join_rule(*n.left, *n.right, join_right_key_set(n.on), out);
}

[[gnu::noinline]] bool asof_rule(const Plan::JoinAsof& n, Schema& out) {
    KeySet keys = join_right_key_set(n.by);
    keys.insert(n.right_on);
    return join_rule(*n.left, *n.right, keys, out);
}

[[gnu::noinline]] bool union_rule(const Plan::Union& n, Schema& out) {
    if (n.inputs.empty() || !schema_rec(n.inputs.front(), out)) return false;
    for (size_t i = 1; i < n.inputs.size(); ++i) {
        Schema s;
        if (!schema_rec(n.inputs[i], s) || s != out) return false;
    }
    return true;
}

bool schema_rec(const Plan& plan, Schema& out) {
    switch (plan.tag()) {
        case PlanTag::Scan: return scan_rule(*plan.as<Plan::Scan>(), out);
        case PlanTag::Select: return select_rule(*plan.as<Plan::Select>(), out);
        case PlanTag::WithColumns: return with_columns_rule(*plan.as<Plan::WithColumns>(), out);
        case PlanTag::Filter: return schema_rec(*plan.as<Plan::Filter>()->input, out);
        case PlanTag::Sort: return schema_rec(*plan.as<Plan::Sort>()->input, out);
        case PlanTag::Slice: return schema_rec(*plan.as<Plan::Slice>()->input, out);
        case PlanTag::GroupBy: return group_by_rule(*plan.as<Plan::GroupBy>(), out);
        case PlanTag::Join: {
            auto& n = *plan.as<Plan::Join>();
            if (n.kind == JoinKind::Semi || n.kind == JoinKind::Anti) return schema_rec(*n.left, out);
            return join_rule(n, out);
        }
        case PlanTag::JoinAsof: return asof_rule(*plan.as<Plan::JoinAsof>(), out);
        case PlanTag::Union: return union_rule(*plan.as<Plan::Union>(), out);
    }
    stop_unreachable("a plan node has one of ten tags");
}

}  // namespace

KernelResult<Schema> plan_schema(const Plan& plan) {
    Schema out;
    if (!schema_rec(plan, out)) return type_error();
    return out;
}

// ---------------------------------------------------------------- constructors

namespace {

// The checks shared by select and with_columns: every expression types and
// has an output name, and the names are pairwise distinct.
KernelResult<void> check_projection(const Plan& input, const std::vector<Expr>& exprs) {
    Schema s = DV_TRY(plan_schema(input));
    std::vector<std::string_view> names;
    names.reserve(exprs.size());
    for (const Expr& e : exprs) {
        DV_TRY(schema::expr_kind(e, s));
        auto name = expr_output_name(e);
        if (!name) return type_error();
        names.push_back(*name);
    }
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i + 1; j < names.size(); ++j)
            if (names[i] == names[j]) return type_error();
    return {};
}

}  // namespace

KernelResult<Plan> Plan::select(Plan input, std::vector<Expr> exprs) {
    DV_TRY_VOID(check_projection(input, exprs));
    return make(Select{std::move(exprs), PlanBox(std::move(input))});
}

KernelResult<Plan> Plan::with_columns(Plan input, std::vector<Expr> exprs) {
    DV_TRY_VOID(check_projection(input, exprs));
    return make(WithColumns{std::move(exprs), PlanBox(std::move(input))});
}

KernelResult<Plan> Plan::filter(Plan input, Expr predicate) {
    Schema s = DV_TRY(plan_schema(input));
    Kind k = DV_TRY(schema::expr_kind(predicate, s));
    if (k != Kind::Bool) return type_error();
    return make(Filter{std::move(predicate), PlanBox(std::move(input))});
}

KernelResult<Plan> Plan::sort(Plan input, std::vector<SortKey> keys) {
    Schema s = DV_TRY(plan_schema(input));
    for (const auto& k : keys)
        if (!s.contains(k.name)) return type_error();
    return make(Sort{std::move(keys), PlanBox(std::move(input))});
}

KernelResult<Plan> Plan::slice(Plan input, uint64_t offset, uint64_t len) {
    DV_TRY(plan_schema(input));
    return make(Slice{PlanBox(std::move(input)), offset, len});
}

KernelResult<Plan> Plan::union_(std::vector<Plan> inputs) {
    if (inputs.empty()) return type_error();
    Schema first = DV_TRY(plan_schema(inputs.front()));
    for (size_t i = 1; i < inputs.size(); ++i) {
        Schema s = DV_TRY(plan_schema(inputs[i]));
        if (s != first) return type_error();
    }
    return make(Union{std::move(inputs)});
}

KernelResult<Plan> Plan::join(Plan left, Plan right, std::vector<NamePair> on, JoinKind kind) {
    if (on.empty()) return type_error();
    Schema l = DV_TRY(plan_schema(left));
    Schema r = DV_TRY(plan_schema(right));
    for (const auto& [ln, rn] : on) {
        const SchemaEntry* le = l.find(ln);
        const SchemaEntry* re = r.find(rn);
        if (!le || !re || le->kind != re->kind) return type_error();
    }
    if (kind == JoinKind::Inner || kind == JoinKind::Left) DV_TRY(join_output_schema(l, r, join_right_key_set(on)));
    return make(Join{std::move(on), PlanBox(std::move(left)), PlanBox(std::move(right)), kind});
}

KernelResult<Plan> Plan::join_asof_with(Plan left, Plan right, NamePair on, std::vector<NamePair> by,
                                        AsofStrategy strategy, std::optional<int64_t> tolerance) {
    Schema l = DV_TRY(plan_schema(left));
    Schema r = DV_TRY(plan_schema(right));
    const SchemaEntry* le = l.find(on.first);
    if (!le) return type_error();
    const SchemaEntry* re = r.find(on.second);
    if (!re || re->kind != le->kind) return type_error();
    Kind k = le->kind;
    if (!kind_is_orderable(k)) return type_error();
    if (strategy == AsofStrategy::Nearest && k == Kind::Str) return type_error();
    if (tolerance && (*tolerance <= 0 || (k != Kind::Int && k != Kind::Timestamp))) return type_error();
    for (const auto& [ln, rn] : by) {
        const SchemaEntry* lb = l.find(ln);
        const SchemaEntry* rb = r.find(rn);
        if (!lb || !rb || lb->kind != rb->kind) return type_error();
    }
    KeySet keys = join_right_key_set(by);
    keys.insert(on.second);
    DV_TRY(join_output_schema(l, r, keys));
    return make(JoinAsof{tolerance, std::move(on.first), std::move(on.second), std::move(by),
                         PlanBox(std::move(left)), PlanBox(std::move(right)), strategy});
}

}  // namespace dravik
