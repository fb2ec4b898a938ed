// The explain text of plans and expressions.
#include "plan/explain.h"

#include "plan/detail/text.h"
#include "runtime/stop.h"
#include "temporal/temporal.h"

namespace dravik {

namespace {

using detail::append_float_plain;
using detail::append_i64;
using detail::append_u64;

// This table and those below, through strategy_text, are indexed by the enumerator's numeric value
// without a range check. The strings must therefore follow the enum's value order. Adding or
// reordering an enumerator without the same change here prints a wrong word or reads past the
// array.
std::string_view arith_symbol(ArithOp op) {
    static constexpr std::string_view s[] = {"+", "-", "*", "/", "%"};
    return s[unsigned(op)];
}
std::string_view cmp_symbol(CmpOp op) {
    static constexpr std::string_view s[] = {"==", "!=", "<", "<=", ">", ">="};
    return s[unsigned(op)];
}
// The Agg node writes Quantile itself, because that text carries q, so this lookup serves the
// other codes. The "quantile" entry keeps the table as long as the enum's range.
std::string_view agg_text(AggFn::Code c) {
    static constexpr std::string_view s[] = {"sum",  "min", "max",    "mean",     "count", "first",
                                             "last", "std", "median", "n_unique", "var",   "quantile"};
    return s[unsigned(c)];
}
std::string_view math_text(MathFn fn) {
    static constexpr std::string_view s[] = {"log", "log1p", "exp", "sqrt", "sign", "round", "floor", "ceil"};
    return s[unsigned(fn)];
}
std::string_view part_text(TemporalPart p) {
    static constexpr std::string_view s[] = {"month",   "day",  "hour",    "minute",     "second",
                                             "weekday", "week", "quarter", "ordinal_day"};
    return s[unsigned(p)];
}
// Gives the bare name only; window_fn_text adds the parameters.
std::string_view window_text(WindowFn::Code c) {
    static constexpr std::string_view s[] = {
        "cum_sum",     "cum_min",     "cum_max",     "shift",    "diff",    "rolling_mean", "rolling_sum",
        "rolling_min", "rolling_max", "rolling_std", "rolling_var", "ewm_mean", "ewm_std", "ewm_var",
        "rank",        "row_number",  "forward_fill"};
    return s[unsigned(c)];
}
std::string_view rolling_by_text(RollingAgg a) {
    static constexpr std::string_view s[] = {"rolling_sum_by", "rolling_mean_by", "rolling_min_by",
                                             "rolling_max_by", "rolling_std_by",  "rolling_var_by"};
    return s[unsigned(a)];
}
std::string_view rank_text(RankMethod m) {
    static constexpr std::string_view s[] = {"average", "min", "max", "dense", "ordinal"};
    return s[unsigned(m)];
}
std::string_view join_text(JoinKind k) {
    static constexpr std::string_view s[] = {"inner", "left", "semi", "anti"};
    return s[unsigned(k)];
}
std::string_view strategy_text(AsofStrategy st) {
    static constexpr std::string_view s[] = {"backward", "forward", "nearest"};
    return s[unsigned(st)];
}

// Copies the bytes unchanged between the quotes, with no escapes. The debug text in expr.cpp goes
// through append_quoted_escaped instead, so the two renderings differ for a text holding a quote
// or a newline.
void quoted_raw(std::string& out, std::string_view text) {
    out += '"';
    out += text;
    out += '"';
}

// The arguments after a call's first operand: further operands, literals,
// quoted patterns and signed counts.
struct Quoted {
    // Borrowed from the node's pattern for the length of one call. The wrapper type selects the
    // quoting overload of call_arg.
    std::string_view text;
};
// The overload is picked by the argument's static type, so an operand must be passed dereferenced
// (*n.then, not the box) to be rendered as an expression.
void call_arg(std::string& out, const Expr& e) { explain_expr(e, out); }
void call_arg(std::string& out, const Literal& lit) { explain_literal(lit, out); }
void call_arg(std::string& out, Quoted q) { quoted_raw(out, q.text); }
void call_arg(std::string& out, int64_t v) { append_i64(out, v); }

// "{name}({inner}, {rest}...)"
template <class... Rest>
void call(std::string& out, std::string_view name, const Expr& inner, const Rest&... rest) {
    // An empty name leaves just "(inner)". Cast, Window and Quantile rely on this after writing
    // their own prefix, as in "cast<f64>(x)".
    out += name;
    out += '(';
    // The fold that follows writes ", " before each further argument, left to right, so a call
    // with no further arguments ends right after the first operand: "abs(x)" against "if_else(c,
    // a, b)".
    explain_expr(inner, out);
    ((out += ", ", call_arg(out, rest)), ...);
    out += ')';
}

// The outer parentheses are written every time, so nesting shows without precedence rules: a plus
// the product of b and c reads "(a + (b * c))".
void binary(std::string& out, const Expr& l, std::string_view op, const Expr& r) {
    out += '(';
    explain_expr(l, out);
    out += ' ';
    out += op;
    out += ' ';
    explain_expr(r, out);
    out += ')';
}

// Appends the name, then in brackets the parameters that belong to that code: "shift[-1]",
// "rolling_mean[7,3]" for size 7 and min_samples 3, "rank[dense,desc]". A code matching no branch
// stays bare. Without the brackets, two windows differing only in a parameter would give equal
// texts, and the optimizer compares these texts.
void window_fn_text(std::string& out, const WindowFn& fn) {
    out += window_text(fn.code);
    if (fn.code == WindowFn::Shift) {
        out += '[';
        append_i64(out, fn.n);
        out += ']';
    } else if (WindowFn::is_rolling(fn.code)) {
        out += '[';
        append_u64(out, fn.size);
        out += ',';
        append_u64(out, fn.min_samples);
        out += ']';
    } else if (WindowFn::is_ewm(fn.code)) {
        out += '[';
        append_float_plain(out, fn.alpha);
        out += ']';
    } else if (fn.code == WindowFn::Rank) {
        out += '[';
        out += rank_text(fn.method);
        out += fn.descending ? ",desc]" : ",asc]";
    }
}

void name_list(std::string& out, const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
}

// Writes the first name of each pair, then the second: (id, user_id) and (day, date) give
// "id=user_id, day=date".
void pair_list(std::string& out, const std::vector<NamePair>& pairs) {
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += ", ";
        out += pairs[i].first;
        out += '=';
        out += pairs[i].second;
    }
}

// The caller's writer decides how an entry looks: explain_expr drops an alias name,
// explain_named_expr shows it. An empty list writes nothing between the caller's brackets.
template <class F>
void expr_list(std::string& out, const std::vector<Expr>& exprs, F&& write) {
    for (size_t i = 0; i < exprs.size(); ++i) {
        if (i) out += ", ";
        write(exprs[i], out);
    }
}

// Length of the text without its trailing Unicode White_Space characters.
size_t trimmed_length(std::string_view s) {
    // Works backwards one character at a time; end is the length kept so far and moves only after
    // a whole white space character has been recognised.
    size_t end = s.size();
    while (end > 0) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte. The distance limit stops
        // after four bytes, the longest UTF-8 sequence, so malformed text cannot drag the scan
        // further back.
        size_t start = end - 1;
        while (start > 0 && (uint8_t(s[start]) & 0xc0) == 0x80 && end - start < 4) --start;
        auto* p = reinterpret_cast<const uint8_t*>(s.data() + start);
        size_t n = end - start;
        uint32_t cp;
        // Length and lead byte must agree before the bits are combined. The bytes E3 80 80 give
        // 0x3000, an ideographic space, and all three are trimmed. A stray continuation byte
        // matches no branch and ends the trim, as does a four-byte sequence; no White_Space
        // character needs four bytes.
        if (n == 1 && p[0] < 0x80)
            cp = p[0];
        else if (n == 2 && (p[0] & 0xe0) == 0xc0)
            cp = (uint32_t(p[0] & 0x1f) << 6) | (p[1] & 0x3f);
        else if (n == 3 && (p[0] & 0xf0) == 0xe0)
            cp = (uint32_t(p[0] & 0x0f) << 12) | (uint32_t(p[1] & 0x3f) << 6) | (p[2] & 0x3f);
        else
            break;  // not a one- to three-byte sequence: no white space ends here
        bool space = (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
                     (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
                     cp == 0x205f || cp == 0x3000;
        if (!space) break;
        end = start;
    }
    // A text made only of white space, or an empty one, gives 0.
    return end;
}

}  // namespace

// Each known kind returns from the switch. A value outside the enumerators falls through to "kind"
// plus its number, such as "kind200", so it still yields a readable text.
void kind_short_name(Kind kind, std::string& out) {
    switch (kind) {
        case Kind::Bool: out += "bool"; return;
        case Kind::Int: out += "i64"; return;
        case Kind::Float: out += "f64"; return;
        case Kind::Str: out += "str"; return;
        case Kind::Table: out += "table"; return;
        case Kind::Date: out += "date"; return;
        case Kind::Timestamp: out += "timestamp"; return;
        case Kind::Time: out += "time"; return;
    }
    out += "kind";
    append_u64(out, uint8_t(kind));
}

// The tag is checked first because the as_ accessors assert on it. Dates, timestamps and times
// share the integer payload, so the "date", "ts" or "time" prefix is what tells them apart from
// each other.
void explain_literal(const Literal& lit, std::string& out) {
    switch (lit.tag()) {
        case Literal::Tag::Int: append_i64(out, lit.as_int()); return;
        case Literal::Tag::Float: append_float_plain(out, lit.as_float()); return;
        case Literal::Tag::Bool: out += lit.as_bool() ? "true" : "false"; return;
        case Literal::Tag::Str: quoted_raw(out, lit.as_str()); return;
        case Literal::Tag::Date:
            out += "date";
            quoted_raw(out, format_date(lit.as_int()));
            return;
        case Literal::Tag::Timestamp:
            out += "ts";
            quoted_raw(out, format_timestamp(lit.as_int()));
            return;
        case Literal::Tag::Time:
            out += "time";
            quoted_raw(out, format_time(lit.as_int()));
            return;
        // A null carries its kind, so an integer null reads "null:i64" and differs from a string
        // null.
        case Literal::Tag::Null:
            out += "null:";
            kind_short_name(lit.null_kind(), out);
            return;
    }
}

namespace {

// One function per node kind: one small frame per level of recursion.
#define DV_NODE(T) [[gnu::noinline]] void node_text(std::string& out, const Expr::T& n)

DV_NODE(Col) {
    out += n.name;
}

DV_NODE(Lit) {
    explain_literal(n.value, out);
}

DV_NODE(BinOp) {
    binary(out, *n.lhs, arith_symbol(n.op), *n.rhs);
}

DV_NODE(Cmp) {
    binary(out, *n.lhs, cmp_symbol(n.op), *n.rhs);
}

DV_NODE(BoolOp) {
    binary(out, *n.lhs, n.op == LogicOp::And ? "and" : "or", *n.rhs);
}

DV_NODE(Not) {
    out += "not (";
    explain_expr(*n.operand, out);
    out += ')';
}

DV_NODE(Cast) {
    out += "cast<";
    kind_short_name(n.to, out);
    out += '>';
    call(out, "", *n.inner);
}

// The name is dropped at this level. It appears only when the alias is the outermost node of an
// output entry, where explain_named_expr handles it before coming here.
DV_NODE(Alias) {
    explain_expr(*n.inner, out);
}

DV_NODE(Agg) {
    // Quantile must leave early with its parameter in the text: q = 0.5 gives "quantile[0.5](x)".
    if (n.op.code == AggFn::Quantile) {
        out += "quantile[";
        append_float_plain(out, n.op.q);
        out += ']';
        return call(out, "", *n.inner);
    }
    call(out, agg_text(n.op.code), *n.inner);
}

DV_NODE(AggPair) {
    call(out, "corr", *n.a, *n.b);
}

// Adds no parentheses of its own: "x in [1, 2]". The values keep the order of the set.
DV_NODE(IsIn) {
    explain_expr(*n.inner, out);
    out += " in [";
    for (size_t i = 0; i < n.set.size(); ++i) {
        if (i) out += ", ";
        explain_literal(n.set[i], out);
    }
    out += ']';
}

DV_NODE(IsNan) {
    call(out, "is_nan", *n.operand);
}

DV_NODE(IsNull) {
    call(out, "is_null", *n.operand);
}

DV_NODE(Neg) {
    call(out, "neg", *n.operand);
}

DV_NODE(Abs) {
    call(out, "abs", *n.operand);
}

DV_NODE(Math) {
    call(out, math_text(n.op), *n.inner);
}

DV_NODE(Pow) {
    call(out, "pow", *n.inner, n.exp);
}

DV_NODE(Clip) {
    call(out, "clip", *n.inner, n.lo, n.hi);
}

DV_NODE(FillNull) {
    call(out, "fill_null", *n.inner, n.fill);
}

DV_NODE(NanToNull) {
    call(out, "nan_to_null", *n.operand);
}

DV_NODE(Recode) {
    out += "recode(";
    explain_expr(*n.inner, out);
    out += ", ";
    append_u64(out, n.pairs.size());
    out += n.default_ ? " pairs, defaulted)" : " pairs)";
}

DV_NODE(StrContains) {
    call(out, "str_contains", *n.inner, Quoted{n.pat});
}

DV_NODE(StrExtract) {
    call(out, "str_extract", *n.inner, Quoted{n.pat});
}

DV_NODE(StrLen) {
    call(out, "str_len", *n.operand);
}

DV_NODE(Year) {
    call(out, "year", *n.operand);
}

DV_NODE(Temporal) {
    call(out, part_text(n.op), *n.inner);
}

DV_NODE(Truncate) {
    call(out, "truncate", *n.inner, n.every_ns);
}

DV_NODE(IfElse) {
    call(out, "if_else", *n.cond, *n.then, *n.otherwise);
}

// The window text comes first and the nameless call adds the operand, giving
// "rolling_mean[7,3](price)".
DV_NODE(Window) {
    window_fn_text(out, n.op);
    call(out, "", *n.inner);
}

DV_NODE(RollingBy) {
    call(out, rolling_by_text(n.op), *n.inner, *n.time, n.window_ns);
}

// The partition keys go through explain_expr, so an alias on a key does not show: "sum(x) over
// [k]".
DV_NODE(Over) {
    explain_expr(*n.inner, out);
    out += " over [";
    expr_list(out, n.partition_by, [](const Expr& x, std::string& o) { explain_expr(x, o); });
    out += ']';
}

#undef DV_NODE

}  // namespace

// The macro list expands to one case for each node type, and each picks its node_text overload by
// type; a listed type without an overload does not compile. The dereference holds because the tag
// has just been matched. Recursion is bounded by the depth limit that Expr::make enforces.
void explain_expr(const Expr& e, std::string& out) {
    switch (e.tag()) {
#define DV_CASE(T) \
    case ExprTag::T: return node_text(out, *e.as<Expr::T>());
        DV_EXPR_NODES(DV_CASE)
#undef DV_CASE
        case ExprTag::None: break;
    }
    stop_unreachable("an expression node has a tag from 0 to 30");
}

// The order of the tests matters. A column prints as "a", not "a = a"; an alias prints its own
// name and then its inner expression; the rest asks expr_output_name and, when there is no name,
// prints the expression alone.
void explain_named_expr(const Expr& e, std::string& out) {
    if (auto* c = e.as<Expr::Col>()) {
        out += c->name;
        return;
    }
    if (auto* a = e.as<Expr::Alias>()) {
        out += a->name;
        out += " = ";
        explain_expr(*a->inner, out);
        return;
    }
    if (auto name = expr_output_name(e)) {
        out += *name;
        out += " = ";
    }
    explain_expr(e, out);
}

namespace {

void named_list(std::string& out, const std::vector<Expr>& exprs) {
    out += '[';
    expr_list(out, exprs, [](const Expr& x, std::string& o) { explain_named_expr(x, o); });
    out += ']';
}

// One function per plan node kind: one small frame per level of recursion.
#define DV_PLAN_NODE(T) [[gnu::noinline]] void plan_text(std::string& out, uint32_t depth, const Plan::T& n)

DV_PLAN_NODE(Scan) {
    out += "SCAN ";
    out += n.source.display();
    // The cast gives null for the other source kinds, so a path is printed for a dataset only.
    if (auto* d = n.source.as<ScanSource::Dataset>()) {
        out += ' ';
        out += d->path;
    }
    // An absent column list prints "cols=*", while a present but empty one prints "cols=[]"; the
    // two stay distinct.
    if (n.columns) {
        out += " cols=[";
        name_list(out, *n.columns);
        out += ']';
    } else {
        out += " cols=*";
    }
    if (n.predicate) {
        out += " predicate=";
        explain_expr(*n.predicate, out);
    }
    if (n.limit) {
        out += " limit=";
        append_u64(out, *n.limit);
    }
    out += '\n';
}

// Finishes its own line with a newline before descending, as the other nodes with inputs do. The
// indentation of the input's line is written by explain_node, not here.
DV_PLAN_NODE(Select) {
    out += "SELECT ";
    named_list(out, n.exprs);
    out += '\n';
    explain_node(*n.input, depth + 1, out);
}

DV_PLAN_NODE(WithColumns) {
    out += "WITH ";
    named_list(out, n.exprs);
    out += '\n';
    explain_node(*n.input, depth + 1, out);
}

DV_PLAN_NODE(Filter) {
    out += "FILTER ";
    explain_expr(n.predicate, out);
    out += '\n';
    explain_node(*n.input, depth + 1, out);
}

// Keys are plain expressions without alias names; aggregates are output entries and show theirs,
// as in "GROUPBY keys=[k] aggs=[total = sum(x)]".
DV_PLAN_NODE(GroupBy) {
    out += "GROUPBY keys=[";
    expr_list(out, n.keys, [](const Expr& x, std::string& o) { explain_expr(x, o); });
    out += "] aggs=";
    named_list(out, n.aggs);
    out += '\n';
    explain_node(*n.input, depth + 1, out);
}

// Only descending keys are marked: "SORT [a, b desc]".
DV_PLAN_NODE(Sort) {
    out += "SORT [";
    for (size_t i = 0; i < n.keys.size(); ++i) {
        if (i) out += ", ";
        out += n.keys[i].name;
        if (n.keys[i].descending) out += " desc";
    }
    out += "]\n";
    explain_node(*n.input, depth + 1, out);
}

// Prints start and exclusive end, not the length: offset 5 and len 10 give "SLICE 5..15".
DV_PLAN_NODE(Slice) {
    out += "SLICE ";
    append_u64(out, n.offset);
    out += "..";
    // offset + len as an exact decimal, even past 2^64.
    unsigned __int128 end = (unsigned __int128)n.offset + n.len;
    // A non-zero upper half means the sum does not fit append_u64. Digits are then produced from
    // the last to the first, filling the buffer from its end. The largest possible sum has 20
    // digits, so 48 bytes suffice.
    if (end >> 64) {
        char buf[48];
        int i = sizeof buf;
        while (end) {
            buf[--i] = char('0' + unsigned(end % 10));
            end /= 10;
        }
        out.append(buf + i, sizeof buf - size_t(i));
    } else {
        append_u64(out, uint64_t(end));
    }
    out += '\n';
    explain_node(*n.input, depth + 1, out);
}

// Left comes before right at the same depth, so the order of the two blocks tells the sides apart.
DV_PLAN_NODE(Join) {
    out += "JOIN ";
    out += join_text(n.kind);
    out += " on=[";
    pair_list(out, n.on);
    out += "]\n";
    explain_node(*n.left, depth + 1, out);
    explain_node(*n.right, depth + 1, out);
}

// The "<=" between the time columns is fixed text for every strategy; the direction of the match
// is told by "strategy=".
DV_PLAN_NODE(JoinAsof) {
    out += "JOIN asof on=[";
    out += n.left_on;
    out += "<=";
    out += n.right_on;
    out += ']';
    if (!n.by.empty()) {
        out += " by=[";
        pair_list(out, n.by);
        out += ']';
    }
    out += " strategy=";
    out += strategy_text(n.strategy);
    if (n.tolerance) {
        out += " tolerance=";
        append_i64(out, *n.tolerance);
    }
    out += '\n';
    explain_node(*n.left, depth + 1, out);
    explain_node(*n.right, depth + 1, out);
}

DV_PLAN_NODE(Union) {
    out += "union [";
    append_u64(out, n.inputs.size());
    out += " inputs]\n";
    for (const Plan& p : n.inputs) explain_node(p, depth + 1, out);
}

#undef DV_PLAN_NODE

}  // namespace

// Indents two spaces per level, so depth 2 starts after four spaces, then hands over to the node's
// own function. Those functions call back here with depth + 1, which prints the tree parent first.
void explain_node(const Plan& plan, uint32_t depth, std::string& out) {
    out.append(size_t(depth) * 2, ' ');
    switch (plan.tag()) {
        case PlanTag::Scan: return plan_text(out, depth, *plan.as<Plan::Scan>());
        case PlanTag::Select: return plan_text(out, depth, *plan.as<Plan::Select>());
        case PlanTag::WithColumns: return plan_text(out, depth, *plan.as<Plan::WithColumns>());
        case PlanTag::Filter: return plan_text(out, depth, *plan.as<Plan::Filter>());
        case PlanTag::GroupBy: return plan_text(out, depth, *plan.as<Plan::GroupBy>());
        case PlanTag::Sort: return plan_text(out, depth, *plan.as<Plan::Sort>());
        case PlanTag::Slice: return plan_text(out, depth, *plan.as<Plan::Slice>());
        case PlanTag::Join: return plan_text(out, depth, *plan.as<Plan::Join>());
        case PlanTag::JoinAsof: return plan_text(out, depth, *plan.as<Plan::JoinAsof>());
        case PlanTag::Union: return plan_text(out, depth, *plan.as<Plan::Union>());
    }
}

// Each node ends its line with a newline, so the text arrives here with at least one to trim.
// Callers of explain_node get that newline untouched.
std::string explain_plan(const Plan& plan) {
    std::string out;
    explain_node(plan, 0, out);
    out.resize(trimmed_length(out));
    return out;
}

}  // namespace dravik
