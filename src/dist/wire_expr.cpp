// The expression part of the plan wire form: expression nodes, literals and
// window functions. The wire tags are an order of their own; the two tables
// below map them to and from the in-memory node kinds.
#include <array>
#include <cmath>

#include "dist/wire.h"

namespace dravik {

namespace {

// Turns expression trees into a flat run of bytes and back. Encoding writes a node's tag byte
// followed by its fields and children; decoding reads the tag, looks up the node kind and hands
// over to the reader of that kind, which takes the same fields in the same order. Literals and
// window functions have their own pair of functions, called from both sides. No field carries a
// name or a skip length, so a change to one direction needs the same change at the same place in
// the other. Nesting depth is counted in the reader object.
std::unexpected<KernelError> bad() { return fail(KernelError::type()); }

// In-memory node kind of each expression wire tag.
constexpr ExprTag WIRE_TO_EXPR[31] = {
    ExprTag::Col,       ExprTag::Lit,         ExprTag::BinOp,      ExprTag::Cmp,    ExprTag::BoolOp,
    ExprTag::Not,       ExprTag::Cast,        ExprTag::Alias,      ExprTag::Agg,    ExprTag::AggPair,
    ExprTag::IsIn,      ExprTag::IsNan,       ExprTag::FillNull,   ExprTag::NanToNull, ExprTag::Recode,
    ExprTag::StrContains, ExprTag::StrExtract, ExprTag::StrLen,    ExprTag::Year,   ExprTag::IfElse,
    ExprTag::Window,    ExprTag::Over,        ExprTag::IsNull,     ExprTag::Neg,    ExprTag::Abs,
    ExprTag::Math,      ExprTag::Pow,         ExprTag::Clip,       ExprTag::Temporal, ExprTag::Truncate,
    ExprTag::RollingBy,
};

// Inverts the table above at compile time, so the two directions cannot drift apart: Not stands at
// position 5, so the slot of Not becomes 5. Each kind has to appear once in the table; a repeated
// kind would leave some other slot at 0, the tag of Col.
constexpr auto EXPR_TO_WIRE = [] {
    std::array<uint8_t, 31> t{};
    for (uint8_t w = 0; w < 31; ++w) t[size_t(WIRE_TO_EXPR[w])] = w;
    return t;
}();

// Window function code of each window wire tag.
constexpr WindowFn::Code WIRE_TO_WINDOW[17] = {
    WindowFn::CumSum,     WindowFn::Shift,      WindowFn::Diff,       WindowFn::RollingMean, WindowFn::ForwardFill,
    WindowFn::RollingSum, WindowFn::RollingMin, WindowFn::RollingMax, WindowFn::RollingStd,  WindowFn::RollingVar,
    WindowFn::CumMin,     WindowFn::CumMax,     WindowFn::EwmMean,    WindowFn::EwmStd,      WindowFn::EwmVar,
    WindowFn::Rank,       WindowFn::RowNumber,
};

constexpr auto WINDOW_TO_WIRE = [] {
    std::array<uint8_t, 17> t{};
    for (uint8_t w = 0; w < 17; ++w) t[size_t(WIRE_TO_WINDOW[w])] = w;
    return t;
}();

// The tag alone tells which parameters follow, and decode_window_fn makes the same tests in the
// same order. A code matched by no branch is one byte long.
void encode_window_fn(WireBuf& out, const WindowFn& fn) {
    out.push_back(WINDOW_TO_WIRE[fn.code]);
    if (fn.code == WindowFn::Shift) {
        write_i64(out, fn.n);
    } else if (WindowFn::is_rolling(fn.code)) {
        write_varint(out, fn.size);
        write_varint(out, fn.min_samples);
    } else if (WindowFn::is_ewm(fn.code)) {
        write_f64(out, fn.alpha);
    } else if (fn.code == WindowFn::Rank) {
        out.push_back(uint8_t(fn.method));
        out.push_back(fn.descending ? 1 : 0);
    }
}

// The count goes first because the literals have differing lengths and no end mark; read_node
// takes it back with read_len.
void write_literals(WireBuf& out, const std::vector<Literal>& lits) {
    write_varint(out, lits.size());
    for (const Literal& l : lits) encode_literal(out, l);
}

}  // namespace

void encode_literal(WireBuf& out, const Literal& lit) {
    out.push_back(uint8_t(lit.tag()));
    switch (lit.tag()) {
        case Literal::Tag::Float: write_f64(out, lit.as_float()); break;
        case Literal::Tag::Bool: out.push_back(lit.as_bool() ? 1 : 0); break;
        case Literal::Tag::Str: write_bytes(out, lit.as_str()); break;
        // A null keeps its kind, so it comes back as a null of the same type.
        case Literal::Tag::Null: out.push_back(uint8_t(lit.null_kind())); break;
        // Int, Date, Timestamp and Time share this form; the tag byte already written is what
        // tells them apart on reading.
        default: write_i64(out, lit.as_int()); break;
    }
}

// Writes the node's own fields and returns the child written last, so that
// chains through a last child are walked by the loop instead of recursion.
void encode_expr(WireBuf& out, const Expr& root) {
    const Expr* e = &root;
    while (e) {
        // Stays null for a leaf, and for a node that writes something after its last child; the
        // loop then ends. Such a child must go through recursion, since next is written after this
        // visit returns.
        const Expr* next = nullptr;
        out.push_back(EXPR_TO_WIRE[size_t(e->tag())]);
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<T, Expr::Col>) {
                    write_bytes(out, n.name);
                } else if constexpr (std::is_same_v<T, Expr::Lit>) {
                    encode_literal(out, n.value);
                } else if constexpr (std::is_same_v<T, Expr::BinOp> || std::is_same_v<T, Expr::Cmp> ||
                                     std::is_same_v<T, Expr::BoolOp>) {
                    out.push_back(uint8_t(n.op));
                    // The left side is written whole before the loop goes on to the right. A Cmp
                    // of a column and a literal gives tag 3, the operator, tag 0 with the name,
                    // then tag 1 with the literal.
                    encode_expr(out, *n.lhs);
                    next = &*n.rhs;
                } else if constexpr (requires { n.operand; }) {
                    // Matches by shape: a node with a member called operand lands here and has
                    // just that child written. A node type with further fields would need its own
                    // branch ahead of this one.
                    next = &*n.operand;
                } else if constexpr (std::is_same_v<T, Expr::Cast>) {
                    out.push_back(uint8_t(n.to));
                    next = &*n.inner;
                } else if constexpr (std::is_same_v<T, Expr::Alias>) {
                    write_bytes(out, n.name);
                    next = &*n.inner;
                } else if constexpr (std::is_same_v<T, Expr::Agg>) {
                    out.push_back(uint8_t(n.op.code));
                    if (n.op.code == AggFn::Quantile) write_f64(out, n.op.q);
                    next = &*n.inner;
                } else if constexpr (std::is_same_v<T, Expr::AggPair>) {
                    // The pair function has a byte of its own on the wire, fixed at 0; the reader
                    // refuses other values.
                    out.push_back(0);
                    encode_expr(out, *n.a);
                    next = &*n.b;
                } else if constexpr (std::is_same_v<T, Expr::IsIn>) {
                    encode_expr(out, *n.inner);
                    write_literals(out, n.set);
                } else if constexpr (std::is_same_v<T, Expr::FillNull>) {
                    encode_expr(out, *n.inner);
                    encode_literal(out, n.fill);
                } else if constexpr (std::is_same_v<T, Expr::Recode>) {
                    encode_expr(out, *n.inner);
                    write_varint(out, n.pairs.size());
                    for (const auto& [from, to] : n.pairs) {
                        encode_literal(out, from);
                        encode_literal(out, to);
                    }
                    out.push_back(n.default_ ? 1 : 0);
                    if (n.default_) encode_literal(out, *n.default_);
                } else if constexpr (std::is_same_v<T, Expr::StrContains> || std::is_same_v<T, Expr::StrExtract>) {
                    encode_expr(out, *n.inner);
                    write_bytes(out, n.pat);
                } else if constexpr (std::is_same_v<T, Expr::IfElse>) {
                    encode_expr(out, *n.cond);
                    encode_expr(out, *n.then);
                    next = &*n.otherwise;
                } else if constexpr (std::is_same_v<T, Expr::Window>) {
                    encode_window_fn(out, n.op);
                    next = &*n.inner;
                } else if constexpr (std::is_same_v<T, Expr::Over>) {
                    encode_expr(out, *n.inner);
                    write_varint(out, n.partition_by.size());
                    for (const Expr& p : n.partition_by) encode_expr(out, p);
                } else if constexpr (std::is_same_v<T, Expr::Math> || std::is_same_v<T, Expr::Temporal>) {
                    out.push_back(uint8_t(n.op));
                    next = &*n.inner;
                } else if constexpr (std::is_same_v<T, Expr::Pow>) {
                    encode_expr(out, *n.inner);
                    encode_literal(out, n.exp);
                } else if constexpr (std::is_same_v<T, Expr::Clip>) {
                    encode_expr(out, *n.inner);
                    encode_literal(out, n.lo);
                    encode_literal(out, n.hi);
                } else if constexpr (std::is_same_v<T, Expr::Truncate>) {
                    write_i64(out, n.every_ns);
                    next = &*n.inner;
                } else if constexpr (std::is_same_v<T, Expr::RollingBy>) {
                    out.push_back(uint8_t(n.op));
                    write_i64(out, n.window_ns);
                    encode_expr(out, *n.inner);
                    next = &*n.time;
                } else {
                    // The condition depends on T, so it fails just when this branch is
                    // instantiated: a node type without a branch stops the build instead of
                    // writing a bare tag.
                    static_assert(sizeof(T) == 0, "every expression node has a wire form");
                }
            },
            e->node());
        e = next;
    }
}

// ---------------------------------------------------------------- decoder

KernelResult<Literal> decode_literal(PlanReader& r) {
    uint8_t tag = DV_TRY(read_byte(r));
    switch (Literal::Tag(tag)) {
        case Literal::Tag::Int: return Literal::int_(DV_TRY(read_i64(r)));
        case Literal::Tag::Float: return Literal::float_(DV_TRY(read_f64(r)));
        case Literal::Tag::Bool: return Literal::bool_(DV_TRY(read_flag(r)));
        case Literal::Tag::Str: return Literal::str(DV_TRY(read_string(r)));
        case Literal::Tag::Date: return Literal::date(DV_TRY(read_i64(r)));
        case Literal::Tag::Timestamp: return Literal::timestamp(DV_TRY(read_i64(r)));
        case Literal::Tag::Time: return Literal::time(DV_TRY(read_i64(r)));
        case Literal::Tag::Null: return Literal::null(DV_TRY(read_kind(r)));
    }
    return bad();
}

KernelResult<WindowFn> decode_window_fn(PlanReader& r) {
    uint8_t tag = DV_TRY(read_byte(r));
    // Tags run from 0 to 16, and the check has to come before the byte is used as an index.
    if (tag > 16) return bad();
    WindowFn::Code code = WIRE_TO_WINDOW[tag];
    if (code == WindowFn::Shift) return WindowFn::shift(DV_TRY(read_i64(r)));
    if (WindowFn::is_rolling(code)) {
        uint64_t size = DV_TRY(read_varint(r));
        uint64_t min_samples = DV_TRY(read_varint(r));
        return WindowFn::rolling(code, size, min_samples);
    }
    if (WindowFn::is_ewm(code)) {
        double alpha = DV_TRY(read_f64(r));
        if (!(alpha > 0.0 && alpha <= 1.0)) return bad();  // NaN fails too
        return WindowFn::ewm(code, alpha);
    }
    if (code == WindowFn::Rank) {
        uint8_t method = DV_TRY(read_byte(r));
        if (method > 4) return bad();
        uint8_t desc = DV_TRY(read_byte(r));  // any non-zero byte is descending
        return WindowFn::rank(RankMethod(method), desc != 0);
    }
    return WindowFn::plain(code);
}

// An absent expression is a success holding an empty optional, while a failed read leaves through
// DV_TRY as an error, so callers can tell the two apart.
KernelResult<std::optional<Expr>> read_opt_expr(PlanReader& r) {
    if (!DV_TRY(read_flag(r))) return std::optional<Expr>();
    return std::optional<Expr>(DV_TRY(decode_expr(r)));
}

KernelResult<OptLiteral> read_opt_literal(PlanReader& r) {
    if (!DV_TRY(read_flag(r))) return OptLiteral();
    return OptLiteral(DV_TRY(decode_literal(r)));
}

namespace {

// Expr::make may refuse the node; whatever its reason, the caller gets the one error that bad()
// makes.
KernelResult<Expr> make_expr(Expr::Node node) {
    auto e = Expr::make(std::move(node));
    if (!e) return bad();
    return std::move(*e);
}

// Goes back through decode_expr, so a child counts against the depth limit like the root.
KernelResult<ExprBox> child(PlanReader& r) { return ExprBox(DV_TRY(decode_expr(r))); }

// The largest code allowed is max itself, so 4 admits five operators. Callers cast the result to
// an enum, which is why the bound is checked first.
KernelResult<uint8_t> read_op(PlanReader& r, uint8_t max) {
    uint8_t op = DV_TRY(read_byte(r));
    if (op > max) return bad();
    return op;
}

// One reader per node kind, each out of line so the recursion through
// decode_expr keeps a small frame per level.
template <class T>
[[gnu::noinline]] KernelResult<Expr> read_node(PlanReader& r) {
    if constexpr (std::is_same_v<T, Expr::Col>) {
        // Columns and literals have no child expressions and are built directly, without the check
        // in make_expr.
        return Expr::col(DV_TRY(read_string(r)));
    } else if constexpr (std::is_same_v<T, Expr::Lit>) {
        return Expr::lit(DV_TRY(decode_literal(r)));
    } else if constexpr (std::is_same_v<T, Expr::BinOp> || std::is_same_v<T, Expr::Cmp> ||
                         std::is_same_v<T, Expr::BoolOp>) {
        // Highest operator code per type: 0 to 4 for BinOp, 0 to 5 for Cmp, 0 and 1 for BoolOp. An
        // operator added to one of these enums is refused until its bound here is raised.
        constexpr uint8_t max = std::is_same_v<T, Expr::BinOp> ? 4 : std::is_same_v<T, Expr::Cmp> ? 5 : 1;
        uint8_t op = DV_TRY(read_op(r, max));
        ExprBox lhs = DV_TRY(child(r));
        ExprBox rhs = DV_TRY(child(r));
        return make_expr(T{decltype(T::op)(op), std::move(lhs), std::move(rhs)});
    } else if constexpr (requires(T n) { n.operand; }) {
        return make_expr(T{DV_TRY(child(r))});
    } else if constexpr (std::is_same_v<T, Expr::Cast>) {
        Kind to = DV_TRY(read_kind(r));
        return make_expr(T{to, DV_TRY(child(r))});
    } else if constexpr (std::is_same_v<T, Expr::Alias>) {
        std::string name = DV_TRY(read_string(r));
        return make_expr(T{std::move(name), DV_TRY(child(r))});
    } else if constexpr (std::is_same_v<T, Expr::Agg>) {
        // Quantile doubles as the highest code, so a code numbered after it would be refused.
        uint8_t op = DV_TRY(read_op(r, AggFn::Quantile));
        AggFn fn{AggFn::Code(op)};
        if (fn.code == AggFn::Quantile) fn.q = DV_TRY(read_f64(r));
        return make_expr(T{fn, DV_TRY(child(r))});
    } else if constexpr (std::is_same_v<T, Expr::AggPair>) {
        DV_TRY(read_op(r, 0));
        ExprBox a = DV_TRY(child(r));
        ExprBox b = DV_TRY(child(r));
        return make_expr(T{PairAggFn::Corr, std::move(a), std::move(b)});
    } else if constexpr (std::is_same_v<T, Expr::IsIn>) {
        ExprBox inner = DV_TRY(child(r));
        uint64_t n = DV_TRY(read_len(r));
        std::vector<Literal> set;
        set.reserve(n);
        for (uint64_t i = 0; i < n; ++i) set.push_back(DV_TRY(decode_literal(r)));
        return make_expr(T{std::move(inner), std::move(set)});
    } else if constexpr (std::is_same_v<T, Expr::FillNull> || std::is_same_v<T, Expr::Pow>) {
        ExprBox inner = DV_TRY(child(r));
        return make_expr(T{std::move(inner), DV_TRY(decode_literal(r))});
    } else if constexpr (std::is_same_v<T, Expr::Clip>) {
        ExprBox inner = DV_TRY(child(r));
        Literal lo = DV_TRY(decode_literal(r));
        Literal hi = DV_TRY(decode_literal(r));
        return make_expr(T{std::move(inner), std::move(lo), std::move(hi)});
    } else if constexpr (std::is_same_v<T, Expr::Recode>) {
        ExprBox inner = DV_TRY(child(r));
        uint64_t n = DV_TRY(read_len(r));
        std::vector<LiteralPair> pairs;
        pairs.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            // Both literals are read in statements of their own: C++ does not fix the order in
            // which function arguments are evaluated, and from must come off the wire before to.
            Literal from = DV_TRY(decode_literal(r));
            Literal to = DV_TRY(decode_literal(r));
            pairs.emplace_back(std::move(from), std::move(to));
        }
        OptLiteral def = DV_TRY(read_opt_literal(r));
        return make_expr(T{std::move(inner), std::move(pairs), std::move(def)});
    } else if constexpr (std::is_same_v<T, Expr::StrContains> || std::is_same_v<T, Expr::StrExtract>) {
        ExprBox inner = DV_TRY(child(r));
        return make_expr(T{std::move(inner), DV_TRY(read_string(r))});
    } else if constexpr (std::is_same_v<T, Expr::IfElse>) {
        ExprBox c = DV_TRY(child(r));
        ExprBox t = DV_TRY(child(r));
        ExprBox o = DV_TRY(child(r));
        return make_expr(T{std::move(c), std::move(t), std::move(o)});
    } else if constexpr (std::is_same_v<T, Expr::Window>) {
        WindowFn fn = DV_TRY(decode_window_fn(r));
        return make_expr(T{fn, DV_TRY(child(r))});
    } else if constexpr (std::is_same_v<T, Expr::Over>) {
        ExprBox inner = DV_TRY(child(r));
        uint64_t n = DV_TRY(read_len(r));
        std::vector<Expr> parts;
        parts.reserve(n);
        for (uint64_t i = 0; i < n; ++i) parts.push_back(DV_TRY(decode_expr(r)));
        return make_expr(T{std::move(inner), std::move(parts)});
    } else if constexpr (std::is_same_v<T, Expr::Math> || std::is_same_v<T, Expr::Temporal>) {
        constexpr uint8_t max = std::is_same_v<T, Expr::Math> ? 7 : 8;
        uint8_t op = DV_TRY(read_op(r, max));
        return make_expr(T{decltype(T::op)(op), DV_TRY(child(r))});
    } else if constexpr (std::is_same_v<T, Expr::Truncate>) {
        int64_t every = DV_TRY(read_i64(r));
        return make_expr(T{every, DV_TRY(child(r))});
    } else if constexpr (std::is_same_v<T, Expr::RollingBy>) {
        uint8_t op = DV_TRY(read_op(r, 5));
        int64_t window = DV_TRY(read_i64(r));
        ExprBox inner = DV_TRY(child(r));
        ExprBox time = DV_TRY(child(r));
        // The locals follow the wire order, which is operator, window, inner, time; the node takes
        // the window last.
        return make_expr(T{RollingAgg(op), std::move(inner), std::move(time), window});
    } else {
        static_assert(sizeof(T) == 0, "every expression node has a reader");
    }
}

using NodeReader = KernelResult<Expr> (*)(PlanReader&);
// Holds one reader per name in DV_EXPR_NODES, in that list's order. decode_expr indexes it by node
// kind and not by wire tag, so the list and ExprTag have to agree in order.
constexpr NodeReader NODE_READERS[] = {
#define DV_WIRE_READER(T) &read_node<Expr::T>,
    DV_EXPR_NODES(DV_WIRE_READER)
#undef DV_WIRE_READER
};

}  // namespace

// Reads one expression, children included, and leaves the reader just past it. A level of nesting
// costs a call here even along the chains that the encoder walks in its loop.
KernelResult<Expr> decode_expr(PlanReader& r) {
    uint8_t tag = DV_TRY(read_byte(r));
    // Both checks come before any work: the first keeps the table index within its 31 entries, the
    // second bounds the recursion. With MAX_EXPR_DEPTH levels open, the next node is refused.
    if (tag > 30 || r.expr_depth >= MAX_EXPR_DEPTH) return bad();
    ++r.expr_depth;
    // The result is kept and not passed through DV_TRY, because an early return would skip the
    // decrement below and leave the count too high for later expressions.
    KernelResult<Expr> out = NODE_READERS[size_t(WIRE_TO_EXPR[tag])](r);
    --r.expr_depth;
    return out;
}

}  // namespace dravik
