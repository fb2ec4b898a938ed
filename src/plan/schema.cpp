// Expression typing against a schema and the shared expression walks. Every
// rejection is the KernelError Type: the kernels rely on these rules instead
// of checking kinds again.
#include "plan/schema.h"

#include <cmath>
#include <unordered_map>

#include "kernels/arith.h"
#include "runtime/stop.h"

namespace dravik {

// A reference or iterator taken from non-const entries marks the index when
// it is taken: entries are changed through it before the next lookup, not
// between lookups; a hit is checked against its entry all the same.
struct SchemaEntries::NameIndex {
    // Name to the position of its first entry; the views point into the
    // entries, which stay as they are while the index is current.
    std::unordered_map<std::string_view, size_t> first;
};

std::optional<size_t> SchemaEntries::position_of(std::string_view name) const {
    auto linear = [&]() -> std::optional<size_t> {
        for (size_t i = 0; i < size(); ++i)
            if ((*this)[i].name == name) return i;
        return std::nullopt;
    };
    if (size() < INDEX_FROM) return linear();
    std::shared_ptr<const NameIndex> ix;
    {
        std::lock_guard g(mu_);
        const uint64_t v = version_.load(std::memory_order_relaxed);
        if (!index_ || index_version_ != v) {
            if (index_version_ != v) {
                index_.reset();
                index_version_ = v;
                lookups_ = 0;
            }
            // A lookup or two after a change is a scan; the index pays for
            // itself from the third on.
            if (++lookups_ <= 2) return linear();
            auto built = std::make_shared<NameIndex>();
            built->first.reserve(size());
            for (size_t i = 0; i < size(); ++i) built->first.emplace((*this)[i].name, i);
            index_ = std::move(built);
        }
        ix = index_;
    }
    auto it = ix->first.find(name);
    if (it == ix->first.end()) return std::nullopt;
    if (it->second >= size() || (*this)[it->second].name != name) return linear();  // changed behind a reference
    return it->second;
}

const SchemaEntry* Schema::find(std::string_view name) const {
    std::optional<size_t> i = entries.position_of(name);
    return i ? &entries[*i] : nullptr;
}

std::optional<size_t> Schema::index_of(std::string_view name) const { return entries.position_of(name); }

bool cast_allowed(Kind from, Kind to) {
    switch (from) {
        case Kind::Bool: return to == Kind::Int;
        case Kind::Int:
            return to == Kind::Int || to == Kind::Float || to == Kind::Date || to == Kind::Timestamp ||
                   to == Kind::Time;
        case Kind::Float: return to == Kind::Int || to == Kind::Float;
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: return to == Kind::Int;
        case Kind::Str:
        case Kind::Table: return false;
    }
    return false;
}

uint8_t schema_kind_of(const Schema& s, std::string_view name) {
    const SchemaEntry* e = s.find(name);
    return e ? uint8_t(e->kind) : KIND_NONE;
}

namespace schema {

namespace {

// The typing recursion returns a kind code, or BAD for every failure (the only
// failure is Type). Each node's rule is its own out-of-line function so a level
// of recursion costs one small frame, even in unoptimised or sanitised builds.
constexpr int BAD = -1;
int kind_rec(const Expr& e, const Schema& s);

#define DV_RULE [[gnu::noinline]] static int

int k(Kind kind) { return int(kind); }
bool numeric(int kind) { return kind == k(Kind::Int) || kind == k(Kind::Float); }
bool temporal(int kind) { return kind >= 0 && is_temporal(Kind(kind)); }
bool is_num_lit(const Literal& l) { return l.tag() == Literal::Tag::Int || l.tag() == Literal::Tag::Float; }
double lit_as_f64(const Literal& l) { return l.tag() == Literal::Tag::Int ? double(l.as_int()) : l.as_float(); }

// The operand's kind when it is numeric.
int numeric_operand(const Expr& e, const Schema& s) {
    int kind = kind_rec(e, s);
    return numeric(kind) ? kind : BAD;
}

// `result` when the operand has exactly the kind `want`.
int exactly(const Expr& e, const Schema& s, Kind want, Kind result) {
    return kind_rec(e, s) == k(want) ? k(result) : BAD;
}

DV_RULE col_rule(const Expr::Col& n, const Schema& s) {
    const SchemaEntry* en = s.find(n.name);
    return en ? k(en->kind) : BAD;
}

DV_RULE binop_rule(const Expr::BinOp& n, const Schema& s) {
    int l = kind_rec(*n.lhs, s);
    if (l == BAD) return BAD;
    int r = kind_rec(*n.rhs, s);
    if (r == BAD) return BAD;
    if (temporal(l) || temporal(r)) {
        auto t = temporal_arith_kind(n.op, Kind(l), Kind(r));
        return t ? k(*t) : BAD;
    }
    if (!numeric(l) || !numeric(r)) return BAD;
    if (n.op == ArithOp::Div) return k(Kind::Float);
    return l == k(Kind::Int) && r == k(Kind::Int) ? k(Kind::Int) : k(Kind::Float);
}

DV_RULE cmp_rule(const Expr::Cmp& n, const Schema& s) {
    int l = kind_rec(*n.lhs, s);
    if (l == BAD) return BAD;
    int r = kind_rec(*n.rhs, s);
    if (r == BAD) return BAD;
    bool good = false;
    if (numeric(l))
        good = numeric(r);
    else if (l == k(Kind::Bool))
        good = r == k(Kind::Bool) && (n.op == CmpOp::Eq || n.op == CmpOp::Ne);
    else if (l == k(Kind::Str))
        good = r == k(Kind::Str);
    else if (temporal(l))
        good = r == l;
    return good ? k(Kind::Bool) : BAD;
}

DV_RULE bool_op_rule(const Expr::BoolOp& n, const Schema& s) {
    if (exactly(*n.lhs, s, Kind::Bool, Kind::Bool) == BAD) return BAD;
    return exactly(*n.rhs, s, Kind::Bool, Kind::Bool);
}

DV_RULE cast_rule(const Expr::Cast& n, const Schema& s) {
    int from = kind_rec(*n.inner, s);
    if (from == BAD || !cast_allowed(Kind(from), n.to)) return BAD;
    return k(n.to);
}

DV_RULE agg_rule(const Expr::Agg& n, const Schema& s) {
    int kind = kind_rec(*n.inner, s);
    if (kind == BAD) return BAD;
    switch (n.op.code) {
        case AggFn::Sum: return numeric(kind) ? kind : BAD;
        case AggFn::Min:
        case AggFn::Max: return kind == k(Kind::Bool) || kind == k(Kind::Table) ? BAD : kind;
        case AggFn::Mean:
        case AggFn::Std:
        case AggFn::Median:
        case AggFn::Var: return numeric(kind) ? k(Kind::Float) : BAD;
        case AggFn::Count:
        case AggFn::NUnique: return k(Kind::Int);
        case AggFn::First:
        case AggFn::Last: return kind;
        case AggFn::Quantile:
            // NaN fails both comparisons; -0.0 passes.
            return numeric(kind) && n.op.q >= 0.0 && n.op.q <= 1.0 ? k(Kind::Float) : BAD;
    }
    return BAD;
}

DV_RULE agg_pair_rule(const Expr::AggPair& n, const Schema& s) {
    if (numeric_operand(*n.a, s) == BAD || numeric_operand(*n.b, s) == BAD) return BAD;
    return k(Kind::Float);
}

// Membership types what the membership kernel answers: an empty set over any
// column kind; otherwise a set of the operand's kind, never of Bool, and no
// nulls.
DV_RULE is_in_rule(const Expr::IsIn& n, const Schema& s) {
    int kind = kind_rec(*n.inner, s);
    if (kind == BAD) return BAD;
    if (kind == k(Kind::Table) || (!n.set.empty() && kind == k(Kind::Bool))) return BAD;
    for (const Literal& l : n.set)
        if (l.is_null() || k(l.kind()) != kind) return BAD;
    return k(Kind::Bool);
}

DV_RULE math_rule(const Expr::Math& n, const Schema& s) {
    int kind = numeric_operand(*n.inner, s);
    if (kind == BAD) return BAD;
    switch (n.op) {
        case MathFn::Log:
        case MathFn::Log1p:
        case MathFn::Exp:
        case MathFn::Sqrt: return k(Kind::Float);
        default: return kind;
    }
}

DV_RULE pow_rule(const Expr::Pow& n, const Schema& s) {
    if (!is_num_lit(n.exp) || numeric_operand(*n.inner, s) == BAD) return BAD;
    return k(Kind::Float);
}

DV_RULE clip_rule(const Expr::Clip& n, const Schema& s) {
    if (!is_num_lit(n.lo) || !is_num_lit(n.hi)) return BAD;
    if (!(lit_as_f64(n.lo) <= lit_as_f64(n.hi))) return BAD;
    bool both_int = n.lo.tag() == Literal::Tag::Int && n.hi.tag() == Literal::Tag::Int;
    if (both_int && n.lo.as_int() > n.hi.as_int()) return BAD;
    int kind = kind_rec(*n.inner, s);
    if (kind == k(Kind::Float)) return kind;
    if (kind == k(Kind::Int) && both_int) return kind;
    return BAD;
}

DV_RULE fill_null_rule(const Expr::FillNull& n, const Schema& s) {
    int kind = kind_rec(*n.inner, s);
    return kind != BAD && k(n.fill.kind()) == kind ? kind : BAD;
}

// Recoding types exactly what the recode kernel runs: with no pairs and no
// default every value is kept, whatever its kind; otherwise Str maps to Str,
// Int to Int (or to Str with a Str default), and a temporal kind to itself.
// A null literal is no key and no replacement.
DV_RULE recode_rule(const Expr::Recode& n, const Schema& s) {
    int in = kind_rec(*n.inner, s);
    if (in == BAD) return BAD;
    if (n.pairs.empty() && !n.default_) return in;
    int out = n.pairs.empty() ? in : k(n.pairs.front().second.kind());
    for (const auto& [from, to] : n.pairs)
        if (from.is_null() || to.is_null() || k(from.kind()) != in || k(to.kind()) != out) return BAD;
    if (n.default_) {
        if (n.default_->is_null() || k(n.default_->kind()) != out) return BAD;
    } else if (out != in) {
        return BAD;
    }
    const Kind kin = Kind(in);
    const Kind kout = Kind(out);
    if (kin == Kind::Str) return kout == Kind::Str ? out : BAD;
    if (kin == Kind::Int) return kout == Kind::Int || kout == Kind::Str ? out : BAD;
    if (kin == Kind::Date || kin == Kind::Timestamp || kin == Kind::Time) return kout == kin ? out : BAD;
    return BAD;
}

DV_RULE temporal_rule(const Expr::Temporal& n, const Schema& s) {
    int kind = kind_rec(*n.inner, s);
    bool clock = n.op == TemporalPart::Hour || n.op == TemporalPart::Minute || n.op == TemporalPart::Second;
    if (kind == k(Kind::Timestamp)) return k(Kind::Int);
    if (kind == k(Kind::Date)) return clock ? BAD : k(Kind::Int);
    if (kind == k(Kind::Time)) return clock ? k(Kind::Int) : BAD;
    return BAD;
}

DV_RULE truncate_rule(const Expr::Truncate& n, const Schema& s) {
    if (n.every_ns < 1) return BAD;
    int kind = kind_rec(*n.inner, s);
    if (kind == k(Kind::Timestamp)) return kind;
    if (kind == k(Kind::Date)) return n.every_ns % NANOS_PER_DAY == 0 ? kind : BAD;
    if (kind == k(Kind::Time)) return n.every_ns < NANOS_PER_DAY ? kind : BAD;
    return BAD;
}

DV_RULE if_else_rule(const Expr::IfElse& n, const Schema& s) {
    if (exactly(*n.cond, s, Kind::Bool, Kind::Bool) == BAD) return BAD;
    int t = kind_rec(*n.then, s);
    if (t == BAD) return BAD;
    return kind_rec(*n.otherwise, s) == t ? t : BAD;
}

// A window types only with the parameters its scan kernel runs: a shift
// forward (never back), a rolling window of at least one row and a smoothing
// factor in (0, 1] (NaN fails) are refused there before any lane is read.
DV_RULE window_rule(const Expr::Window& n, const Schema& s) {
    int kind = kind_rec(*n.inner, s);
    if (kind == BAD) return BAD;
    if (n.op.code == WindowFn::Shift && n.op.n < 0) return BAD;
    if (WindowFn::is_rolling(n.op.code) && n.op.size == 0) return BAD;
    if (WindowFn::is_ewm(n.op.code) && !(n.op.alpha > 0.0 && n.op.alpha <= 1.0)) return BAD;
    switch (n.op.code) {
        case WindowFn::CumSum:
        case WindowFn::CumMin:
        case WindowFn::CumMax:
            if (kind == k(Kind::Bool) || kind == k(Kind::Int)) return k(Kind::Int);
            return kind == k(Kind::Float) ? kind : BAD;
        case WindowFn::Shift:
        case WindowFn::ForwardFill: return kind;
        case WindowFn::Diff:
        case WindowFn::RollingSum:
        case WindowFn::RollingMin:
        case WindowFn::RollingMax: return numeric(kind) ? kind : BAD;
        case WindowFn::RollingMean:
        case WindowFn::RollingStd:
        case WindowFn::RollingVar:
        case WindowFn::EwmMean:
        case WindowFn::EwmStd:
        case WindowFn::EwmVar: return numeric(kind) ? k(Kind::Float) : BAD;
        case WindowFn::Rank:
            if (!numeric(kind)) return BAD;
            return n.op.method == RankMethod::Average ? k(Kind::Float) : k(Kind::Int);
        case WindowFn::RowNumber: return k(Kind::Int);
    }
    return BAD;
}

DV_RULE rolling_by_rule(const Expr::RollingBy& n, const Schema& s) {
    if (n.window_ns < 1) return BAD;
    if (exactly(*n.time, s, Kind::Timestamp, Kind::Timestamp) == BAD) return BAD;
    int kind = numeric_operand(*n.inner, s);
    if (kind == BAD) return BAD;
    switch (n.op) {
        case RollingAgg::Sum:
        case RollingAgg::Min:
        case RollingAgg::Max: return kind;
        default: return k(Kind::Float);
    }
}

DV_RULE over_rule(const Expr::Over& n, const Schema& s) {
    for (const Expr& p : n.partition_by)
        if (kind_rec(p, s) == BAD) return BAD;
    return kind_rec(*n.inner, s);
}

#undef DV_RULE

int kind_rec(const Expr& e, const Schema& s) {
    switch (e.tag()) {
        case ExprTag::Col: return col_rule(*e.as<Expr::Col>(), s);
        case ExprTag::Lit: return k(e.as<Expr::Lit>()->value.kind());
        case ExprTag::BinOp: return binop_rule(*e.as<Expr::BinOp>(), s);
        case ExprTag::Cmp: return cmp_rule(*e.as<Expr::Cmp>(), s);
        case ExprTag::BoolOp: return bool_op_rule(*e.as<Expr::BoolOp>(), s);
        case ExprTag::Not: return exactly(*e.as<Expr::Not>()->operand, s, Kind::Bool, Kind::Bool);
        case ExprTag::Cast: return cast_rule(*e.as<Expr::Cast>(), s);
        case ExprTag::Alias: return kind_rec(*e.as<Expr::Alias>()->inner, s);
        case ExprTag::Agg: return agg_rule(*e.as<Expr::Agg>(), s);
        case ExprTag::AggPair: return agg_pair_rule(*e.as<Expr::AggPair>(), s);
        case ExprTag::IsIn: return is_in_rule(*e.as<Expr::IsIn>(), s);
        case ExprTag::IsNan: return exactly(*e.as<Expr::IsNan>()->operand, s, Kind::Float, Kind::Bool);
        case ExprTag::IsNull: return kind_rec(*e.as<Expr::IsNull>()->operand, s) == BAD ? BAD : k(Kind::Bool);
        case ExprTag::Neg: return numeric_operand(*e.as<Expr::Neg>()->operand, s);
        case ExprTag::Abs: return numeric_operand(*e.as<Expr::Abs>()->operand, s);
        case ExprTag::Math: return math_rule(*e.as<Expr::Math>(), s);
        case ExprTag::Pow: return pow_rule(*e.as<Expr::Pow>(), s);
        case ExprTag::Clip: return clip_rule(*e.as<Expr::Clip>(), s);
        case ExprTag::FillNull: return fill_null_rule(*e.as<Expr::FillNull>(), s);
        case ExprTag::NanToNull: return exactly(*e.as<Expr::NanToNull>()->operand, s, Kind::Float, Kind::Float);
        case ExprTag::Recode: return recode_rule(*e.as<Expr::Recode>(), s);
        case ExprTag::StrContains: return exactly(*e.as<Expr::StrContains>()->inner, s, Kind::Str, Kind::Bool);
        case ExprTag::StrExtract: return exactly(*e.as<Expr::StrExtract>()->inner, s, Kind::Str, Kind::Str);
        case ExprTag::StrLen: return exactly(*e.as<Expr::StrLen>()->operand, s, Kind::Str, Kind::Int);
        case ExprTag::Year: return exactly(*e.as<Expr::Year>()->operand, s, Kind::Date, Kind::Int);
        case ExprTag::Temporal: return temporal_rule(*e.as<Expr::Temporal>(), s);
        case ExprTag::Truncate: return truncate_rule(*e.as<Expr::Truncate>(), s);
        case ExprTag::IfElse: return if_else_rule(*e.as<Expr::IfElse>(), s);
        case ExprTag::Window: return window_rule(*e.as<Expr::Window>(), s);
        case ExprTag::RollingBy: return rolling_by_rule(*e.as<Expr::RollingBy>(), s);
        case ExprTag::Over: return over_rule(*e.as<Expr::Over>(), s);
        case ExprTag::None: break;
    }
    stop_unreachable("an expression node has a tag from 0 to 30");
}

}  // namespace

KernelResult<Kind> expr_kind(const Expr& e, const Schema& s) {
    int kind = kind_rec(e, s);
    if (kind == BAD) return fail(KernelError::type());
    return Kind(kind);
}

}  // namespace schema

std::optional<std::string_view> expr_output_name(const Expr& e) {
    // Single-operand wrappers pass their operand's name through; walk down
    // iteratively (the chain can be as deep as the tree).
    const Expr* cur = &e;
    for (;;) {
        switch (cur->tag()) {
            case ExprTag::Col: return std::string_view(cur->as<Expr::Col>()->name);
            case ExprTag::Alias: return std::string_view(cur->as<Expr::Alias>()->name);
            case ExprTag::Lit:
            case ExprTag::BinOp:
            case ExprTag::Cmp:
            case ExprTag::BoolOp:
            case ExprTag::Not:
            case ExprTag::AggPair:
            case ExprTag::IfElse:
            case ExprTag::None: return std::nullopt;
            default: {
                const Expr* next = nullptr;
                expr_for_each_child(*cur, [&](const Expr& c) {
                    if (!next) next = &c;  // inner / operand comes first
                });
                DV_ASSERT_MSG(next != nullptr, "a wrapper node has an operand");
                cur = next;
            }
        }
    }
}

void expr_referenced_columns(const Expr& e, std::vector<std::string>& out) {
    if (auto* c = e.as<Expr::Col>()) {
        out.push_back(c->name);
        return;
    }
    expr_for_each_child(e, [&](const Expr& c) { expr_referenced_columns(c, out); });
}

bool expr_has_window(const Expr& e) {
    switch (e.tag()) {
        case ExprTag::Window:
        case ExprTag::RollingBy:
        case ExprTag::Over: return true;
        default: break;
    }
    bool found = false;
    expr_for_each_child(e, [&](const Expr& c) { found = found || expr_has_window(c); });
    return found;
}

bool expr_has_agg(const Expr& e) {
    if (e.is<Expr::Agg>() || e.is<Expr::AggPair>()) return true;
    bool found = false;
    expr_for_each_child(e, [&](const Expr& c) { found = found || expr_has_agg(c); });
    return found;
}

}  // namespace dravik
