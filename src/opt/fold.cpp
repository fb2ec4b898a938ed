// Constant folding. Literal results follow the column kernels lane for lane:
// wrapping integer arithmetic with the kernels' Mod, IEEE floating operations,
// nearest-double conversion of Int operands and saturating Float to Int casts.
#include "opt/fold.h"

#include <cmath>
#include <cstring>

#include "kernels/arith.h"
#include "kernels/cast.h"
#include "opt/detail/rebuild.h"
#include "runtime/stop.h"

namespace dravik {

using opt_detail::make_expr;
using opt_detail::make_plan;
using opt_detail::take;

// Works the schema out on first use and keeps it. input_ is cleared before the result is checked,
// so a failed attempt is not repeated and later calls return null at once. After a computed
// success schema_ points into this object.
const Schema* FoldSchema::get() {
    if (schema_) return schema_;
    if (!input_) return nullptr;
    auto s = plan_schema(*input_);
    input_ = nullptr;
    if (!s) return nullptr;
    computed_ = std::move(*s);
    schema_ = &*computed_;
    return schema_;
}

namespace {

using Tag = Literal::Tag;

bool numeric(Kind k) { return k == Kind::Int || k == Kind::Float; }
// The caller must have checked that the kind is numeric. Ints past 2^53 can round:
// 9007199254740993 becomes 9007199254740992.
double as_f64(const Literal& l) { return l.tag() == Tag::Int ? double(l.as_int()) : l.as_float(); }

Literal int_like(Kind k, int64_t v) {
    switch (k) {
        case Kind::Date: return Literal::date(v);
        case Kind::Timestamp: return Literal::timestamp(v);
        case Kind::Time: return Literal::time(v);
        default: return Literal::int_(v);
    }
}

// The pointer reaches into the expression and dies once that is moved or taken apart.
const Literal* lit_of(const Expr& e) {
    auto* l = e.as<Expr::Lit>();
    return l ? &l->value : nullptr;
}

bool is_bool_lit(const Expr& e, bool v) {
    const Literal* l = lit_of(e);
    return l && l->tag() == Tag::Bool && l->as_bool() == v;
}

// ---- literal arithmetic -----------------------------------------------------

Literal fold_arith(ArithOp op, const Literal& l, const Literal& r) {
    Kind lk = l.kind(), rk = r.kind();
    if (is_temporal(lk) || is_temporal(rk)) {
        auto k = temporal_arith_kind(op, lk, rk);
        if (!k) stop_unreachable("only matrix-legal temporal combos reach folding");
        if (l.is_null() || r.is_null()) return Literal::null(*k);
        // Unsigned so that overflow wraps instead of being undefined: the largest int64 plus 1
        // gives the smallest.
        uint64_t a = uint64_t(l.as_int()), b = uint64_t(r.as_int());
        return int_like(*k, int64_t(op == ArithOp::Add ? a + b : a - b));
    }
    if (!numeric(lk) || !numeric(rk)) stop_unreachable("arithmetic folds only numeric literals");
    // Division leaves the Int path even for two Ints: 7 / 2 is 3.5. A null operand follows the
    // same choice, so null Int + 1 is a null Int and null Int / 1 a null Float.
    bool ints = lk == Kind::Int && rk == Kind::Int && op != ArithOp::Div;
    if (l.is_null() || r.is_null()) return Literal::null(ints ? Kind::Int : Kind::Float);
    if (ints) return Literal::int_(int_arith_op(op, l.as_int(), r.as_int()));
    double a = as_f64(l), b = as_f64(r);
    switch (op) {
        case ArithOp::Add: return Literal::float_(a + b);
        case ArithOp::Sub: return Literal::float_(a - b);
        case ArithOp::Mul: return Literal::float_(a * b);
        // No check for zero is needed: 1 / 0 is infinity and 0 / 0 is NaN under IEEE rules.
        case ArithOp::Div: return Literal::float_(a / b);
        // fmod takes the sign of the dividend: -7.5 mod 2 is -1.5.
        case ArithOp::Mod: return Literal::float_(std::fmod(a, b));
    }
    stop_unreachable("an arithmetic operator is one of five");
}

// The result kind of op over operands of kinds l and r, as typing gives it.
std::optional<Kind> arith_kind(ArithOp op, Kind l, Kind r) {
    // Must agree with the kind fold_arith gives its literals; no value means the operands don't
    // fit the operator.
    if (is_temporal(l) || is_temporal(r)) {
        auto k = temporal_arith_kind(op, l, r);
        return k ? std::optional<Kind>(*k) : std::nullopt;
    }
    if (!numeric(l) || !numeric(r)) return std::nullopt;
    if (op == ArithOp::Div) return Kind::Float;
    return l == Kind::Int && r == Kind::Int ? Kind::Int : Kind::Float;
}

// Matches both Float zeros, as -0.0 == 0.0 holds; lit_neg_zero tells them apart by the sign bit.
bool lit_zero(const Literal& l) {
    return (l.tag() == Tag::Int && l.as_int() == 0) || (l.tag() == Tag::Float && l.as_float() == 0.0);
}
bool lit_one(const Literal& l) {
    return (l.tag() == Tag::Int && l.as_int() == 1) || (l.tag() == Tag::Float && l.as_float() == 1.0);
}
bool lit_neg_zero(const Literal& l) { return l.tag() == Tag::Float && l.as_float() == 0.0 && std::signbit(l.as_float()); }

// Which operand an identity keeps: 0 none, 1 lhs, 2 rhs. An identity applies
// only when the kept operand has the kind of the whole expression, and never
// where it would turn a Float -0.0 into +0.0 (x + 0.0 and x - (-0.0) do).
int identity_keep(ArithOp op, const Expr& lhs, const Expr& rhs, FoldSchema& fs) {
    const Literal* ll = lit_of(lhs);
    const Literal* rl = lit_of(rhs);
    int keep = 0;
    const Literal* neutral = nullptr;
    if (op == ArithOp::Add) {
        if (rl && lit_zero(*rl)) keep = 1, neutral = rl;
        else if (ll && lit_zero(*ll)) keep = 2, neutral = ll;
    } else if (op == ArithOp::Sub) {
        // Only the right operand counts: 0 - x is not x.
        if (rl && lit_zero(*rl)) keep = 1, neutral = rl;
    } else if (op == ArithOp::Mul) {
        if (rl && lit_one(*rl)) keep = 1, neutral = rl;
        else if (ll && lit_one(*ll)) keep = 2, neutral = ll;
    }
    if (!keep) return 0;
    // Asked for only once a neutral literal is found, since the first call may compute the schema
    // of the whole input plan.
    const Schema* s = fs.get();
    if (!s) return 0;
    auto lk = schema::expr_kind(lhs, *s);
    auto rk = schema::expr_kind(rhs, *s);
    if (!lk || !rk) return 0;
    auto whole = arith_kind(op, *lk, *rk);
    Kind kept = keep == 1 ? *lk : *rk;
    // Keeps the expression's type: for an Int x, x * 1.0 is a Float and must not shrink to x,
    // while a Float x times Int 1 may.
    if (!whole || *whole != kept) return 0;
    // For a Float x, x + 0 stays because the Int 0 converts to +0.0, but x - 0 becomes x.
    // Multiplying by one preserves the sign of zero, so it needs no test.
    if (kept == Kind::Float) {
        // -0.0 + (+0.0) is +0.0: an added zero must itself be -0.0, a
        // subtracted one +0.0 (or Int 0).
        if (op == ArithOp::Add && !lit_neg_zero(*neutral)) return 0;
        if (op == ArithOp::Sub && lit_neg_zero(*neutral)) return 0;
    }
    return keep;
}

// ---- literal comparison -----------------------------------------------------

Literal fold_cmp(CmpOp op, const Literal& l, const Literal& r) {
    // Null compared with anything is null, for every operator, equality included.
    if (l.is_null() || r.is_null()) return Literal::null(Kind::Bool);
    Kind lk = l.kind(), rk = r.kind();
    // Int pairs are compared as integers; as doubles 2^53 and 2^53 + 1 would count as equal.
    if (lk == Kind::Int && rk == Kind::Int) return Literal::bool_(cmp_holds(op, l.as_int(), r.as_int()));
    if (numeric(lk) && numeric(rk)) return Literal::bool_(cmp_holds(op, as_f64(l), as_f64(r)));
    // Bools know only equality here; an ordering operator falls through to the stop.
    if (lk == Kind::Bool && rk == Kind::Bool && (op == CmpOp::Eq || op == CmpOp::Ne))
        return Literal::bool_(cmp_holds(op, l.as_bool(), r.as_bool()));
    if (lk == Kind::Str && rk == Kind::Str) {
        // Byte-wise: std::char_traits<char> compares as unsigned bytes.
        return Literal::bool_(cmp_holds(op, l.as_str().compare(r.as_str()), 0));
    }
    if (is_temporal(lk) && lk == rk) return Literal::bool_(cmp_holds(op, l.as_int(), r.as_int()));
    stop_unreachable("comparison folding meets only kinds that typing accepts");
}

// ---- casts --------------------------------------------------------------------

std::optional<Literal> fold_cast(const Literal& l, Kind to) {
    // A null changes only its kind, and only for the pairs listed. No value means the Cast stays
    // in the tree.
    if (l.is_null()) {
        Kind from = l.null_kind();
        bool ok = false;
        if (to == Kind::Int)
            ok = from == Kind::Bool || is_temporal(from) || from == Kind::Int || from == Kind::Float;
        else if (to == Kind::Float)
            ok = from == Kind::Int || from == Kind::Float;
        else if (to == Kind::Date || to == Kind::Timestamp || to == Kind::Time)
            ok = from == Kind::Int;
        if (ok) return Literal::null(to);
        return std::nullopt;
    }
    switch (l.tag()) {
        case Tag::Int:
            if (to == Kind::Int) return l;
            if (to == Kind::Float) return Literal::float_(double(l.as_int()));
            if (to == Kind::Date) return Literal::date(l.as_int());
            if (to == Kind::Timestamp) return Literal::timestamp(l.as_int());
            return std::nullopt;
        case Tag::Float:
            // Out of range values clamp: 1e300 becomes the largest int64.
            if (to == Kind::Int) return Literal::int_(saturating_f64_to_i64(l.as_float()));
            if (to == Kind::Float) return l;
            return std::nullopt;
        case Tag::Date:
        case Tag::Timestamp:
            if (to == Kind::Int) return Literal::int_(l.as_int());
            return std::nullopt;
        default: return std::nullopt;
    }
}

// ---- the walk -----------------------------------------------------------------

Expr fold_rec(Expr e, FoldSchema& fs);

// Folds every child of a node in field order (two operands: lhs, then rhs).
template <class T>
void fold_children(T& n, FoldSchema& fs) {
    opt_detail::map_expr_children(n, [&](Expr c) { return fold_rec(std::move(c), fs); });
}

// The rule of a node kind after its children are folded; most kinds are only
// rebuilt.
template <class T>
[[gnu::noinline]] Expr fold_node(T n, FoldSchema& fs) {
    fold_children(n, fs);
    return make_expr(std::move(n));
}

// Children first, so constants rise: in x + (2 - 2) the right side folds to 0, and for an Int x
// the whole becomes x. l and r point into the operands, so they must not be used after either is
// taken.
template <>
[[gnu::noinline]] Expr fold_node(Expr::BinOp n, FoldSchema& fs) {
    fold_children(n, fs);
    const Literal* l = lit_of(*n.lhs);
    const Literal* r = lit_of(*n.rhs);
    if (l && r) return Expr::lit(fold_arith(n.op, *l, *r));
    switch (identity_keep(n.op, *n.lhs, *n.rhs, fs)) {
        case 1: return std::move(n.lhs).take();
        case 2: return std::move(n.rhs).take();
        default: return make_expr(std::move(n));
    }
}

template <>
[[gnu::noinline]] Expr fold_node(Expr::Cmp n, FoldSchema& fs) {
    fold_children(n, fs);
    const Literal* l = lit_of(*n.lhs);
    const Literal* r = lit_of(*n.rhs);
    if (l && r) return Expr::lit(fold_cmp(n.op, *l, *r));
    return make_expr(std::move(n));
}

template <>
[[gnu::noinline]] Expr fold_node(Expr::BoolOp n, FoldSchema& fs) {
    fold_children(n, fs);
    const Literal* l = lit_of(*n.lhs);
    const Literal* r = lit_of(*n.rhs);
    if (l && r) {
        // Either null decides the result, so false and null is null, not false.
        if (l->is_null() || r->is_null()) return Expr::lit(Literal::null(Kind::Bool));
        if (l->tag() != Tag::Bool || r->tag() != Tag::Bool)
            stop_unreachable("logic folding meets only Bool literals");
        bool v = n.op == LogicOp::And ? (l->as_bool() && r->as_bool()) : (l->as_bool() || r->as_bool());
        return Expr::lit(Literal::bool_(v));
    }
    // Only the neutral literal is dropped. x and false stays as it is, because by the null rule
    // above a null x makes it null and not false.
    bool neutral = n.op == LogicOp::And;  // true under And, false under Or
    if (is_bool_lit(*n.rhs, neutral)) return std::move(n.lhs).take();
    if (is_bool_lit(*n.lhs, neutral)) return std::move(n.rhs).take();
    return make_expr(std::move(n));
}

// A null operand is its own negation. The operand is folded already, so a run of Nots collapses
// pairwise from the inside: four leave x, three leave not x.
template <>
[[gnu::noinline]] Expr fold_node(Expr::Not n, FoldSchema& fs) {
    fold_children(n, fs);
    if (const Literal* l = lit_of(*n.operand)) {
        if (l->tag() == Tag::Bool) return Expr::lit(Literal::bool_(!l->as_bool()));
        if (l->is_null()) return std::move(n.operand).take();
    }
    if (n.operand->is<Expr::Not>()) {
        Expr inner = std::move(n.operand).take();
        auto node = std::move(inner).into_node();
        return std::move(std::get<Expr::Not>(node).operand).take();
    }
    return make_expr(std::move(n));
}

template <>
[[gnu::noinline]] Expr fold_node(Expr::Cast n, FoldSchema& fs) {
    fold_children(n, fs);
    if (const Literal* l = lit_of(*n.inner))
        if (auto v = fold_cast(*l, n.to)) return Expr::lit(std::move(*v));
    return make_expr(std::move(n));
}

Expr fold_rec(Expr e, FoldSchema& fs) {
    if (e.is<Expr::Col>() || e.is<Expr::Lit>()) return e;
    Expr::Node node = std::move(e).into_node();
    return std::visit([&](auto& n) { return fold_node(std::move(n), fs); }, node);
}

// Whether some node of the tree matches a rule on its children as they are:
// every change of a fold starts at such a node, so a tree without one folds
// to itself and is kept without being rebuilt.
bool may_fold(const Expr& e) {
    // Has to cover every rule of fold_node: a rule it misses would not run on trees where nothing
    // else matches. It may say yes too often, as for x + 5, which costs a rebuild without a
    // change.
    bool hit = false;
    auto lit = [](const ExprBox& b) { return b->is<Expr::Lit>(); };
    switch (e.tag()) {
        case ExprTag::BinOp: hit = lit(e.as<Expr::BinOp>()->lhs) || lit(e.as<Expr::BinOp>()->rhs); break;
        // Both sides, unlike the arithmetic and logic cases, as comparisons fold only between two
        // literals.
        case ExprTag::Cmp: hit = lit(e.as<Expr::Cmp>()->lhs) && lit(e.as<Expr::Cmp>()->rhs); break;
        case ExprTag::BoolOp: hit = lit(e.as<Expr::BoolOp>()->lhs) || lit(e.as<Expr::BoolOp>()->rhs); break;
        case ExprTag::Not: {
            const Expr& o = *e.as<Expr::Not>()->operand;
            hit = o.is<Expr::Lit>() || o.is<Expr::Not>();
            break;
        }
        case ExprTag::Cast: hit = lit(e.as<Expr::Cast>()->inner); break;
        default: break;
    }
    if (!hit) expr_for_each_child(e, [&](const Expr& c) { hit = hit || may_fold(c); });
    return hit;
}

Expr fold_top(Expr e, FoldSchema& fs) { return may_fold(e) ? fold_rec(std::move(e), fs) : std::move(e); }

// One FoldSchema serves the whole list, so the input is typed at most once.
void fold_all(std::vector<Expr>& exprs, FoldSchema& fs) {
    for (Expr& e : exprs) e = fold_top(std::move(e), fs);
}

}  // namespace

Expr fold_constants(Expr e, FoldSchema& schema) { return fold_top(std::move(e), schema); }

// Works bottom-up: a node's inputs are folded before its own expressions, which then get their
// kinds from the folded input.
Plan fold_plan_constants(Plan plan) {
    Plan::Node node = std::move(plan).into_node();
    std::optional<Plan> replaced;
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Plan::Scan>) {
                if (n.predicate) {
                    FoldSchema fs(&n.schema);
                    n.predicate = fold_top(std::move(*n.predicate), fs);
                }
            } else if constexpr (std::is_same_v<T, Plan::Select> || std::is_same_v<T, Plan::WithColumns>) {
                n.input = PlanBox(fold_plan_constants(take(n.input)));
                // Refers to the plan inside n.input, so it is built after the assignment, and that
                // plan must stay in place while fs is used.
                FoldSchema fs(&*n.input);
                fold_all(n.exprs, fs);
            } else if constexpr (std::is_same_v<T, Plan::Filter>) {
                n.input = PlanBox(fold_plan_constants(take(n.input)));
                FoldSchema fs(&*n.input);
                n.predicate = fold_top(std::move(n.predicate), fs);
                // Only a literal true removes the filter; false or null keeps it. The input is
                // parked in replaced and returned after the visit, since this node is still being
                // visited.
                if (is_bool_lit(n.predicate, true)) replaced = take(n.input);
            } else if constexpr (std::is_same_v<T, Plan::GroupBy>) {
                n.input = PlanBox(fold_plan_constants(take(n.input)));
                FoldSchema fs(&*n.input);
                fold_all(n.keys, fs);
                fold_all(n.aggs, fs);
            } else if constexpr (requires { n.input; }) {
                // Chosen by the members a node has: one input, then left and right, and last a
                // list of inputs. No expressions of these nodes are folded here.
                n.input = PlanBox(fold_plan_constants(take(n.input)));
            } else if constexpr (requires { n.left; }) {
                n.left = PlanBox(fold_plan_constants(take(n.left)));
                n.right = PlanBox(fold_plan_constants(take(n.right)));
            } else {
                for (Plan& p : n.inputs) p = fold_plan_constants(std::move(p));
            }
        },
        node);
    if (replaced) return std::move(*replaced);
    return make_plan(std::move(node));
}

}  // namespace dravik
