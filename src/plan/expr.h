// The expression tree: constants (`Literal`), the 31 node kinds of `Expr`, the
// builders that are the only way to make nodes, when/then chains and the debug
// text users see through `Expr.__repr__`. Typing lives in plan/schema.h, plans
// in plan/plan.h.
//
// Every node owns its children through `ExprBox` (one pool block per child);
// copies are deep and nothing changes a node after it is built. Each node keeps
// its nesting depth, and building a node deeper than `MAX_EXPR_DEPTH` fails, so
// every recursive walk over a tree stays far inside a worker's stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "blocks/error.h"
#include "blocks/kinds.h"
#include "plan/ops.h"

namespace dravik {

// The deepest expression a builder accepts (a leaf has depth 1). The walks of
// this module take well under 1 KiB of stack per level even unoptimised with
// sanitizers, so a tree this deep at the bottom of a plan at MAX_PLAN_DEPTH is
// walked in under 1 MiB of a 2 MiB worker stack; recursive walks elsewhere
// should keep their per-level frames as small.
inline constexpr uint32_t MAX_EXPR_DEPTH = 1000;

// A constant of an expression. Str texts are owned (one pool block each).
class Literal {
public:
    enum class Tag : uint8_t { Int = 0, Float = 1, Bool = 2, Str = 3, Date = 4, Timestamp = 5, Time = 6, Null = 7 };

    static Literal int_(int64_t v) { return Literal(Tag::Int, v); }
    static Literal float_(double v);
    static Literal bool_(bool v);
    static Literal str(std::string_view text);
    static Literal date(int64_t days) { return Literal(Tag::Date, days); }
    static Literal timestamp(int64_t nanos) { return Literal(Tag::Timestamp, nanos); }
    static Literal time(int64_t nanos) { return Literal(Tag::Time, nanos); }
    static Literal null(Kind kind);

    Literal(const Literal& o);
    Literal(Literal&& o) noexcept;
    Literal& operator=(const Literal& o);
    Literal& operator=(Literal&& o) noexcept;
    ~Literal();

    Tag tag() const { return Tag(tag_); }
    // The kind of the value; a Null literal has its carried kind.
    Kind kind() const;
    bool is_null() const { return tag() == Tag::Null; }
    // Int, Date, Timestamp or Time: the literal holds a 64-bit count.
    bool is_int_like() const {
        return tag() == Tag::Int || tag() == Tag::Date || tag() == Tag::Timestamp || tag() == Tag::Time;
    }
    // The stored integer of Int, Date, Timestamp and Time.
    int64_t as_int() const;
    double as_float() const;
    bool as_bool() const;
    std::string_view as_str() const;
    Kind null_kind() const;

    // Structural: same variant and equal payload; floats compare numerically.
    bool operator==(const Literal& o) const;

private:
    friend class OptLiteral;
    static constexpr uint8_t ABSENT = 0xff;  // only inside an empty OptLiteral
    Literal(Tag t, int64_t v) : tag_(uint8_t(t)) { u_.i = v; }
    Literal() : tag_(ABSENT) { u_.i = 0; }
    void release();
    void copy_from(const Literal& o);

    uint8_t tag_;
    uint8_t null_kind_ = 0;
    union {
        int64_t i;
        double f;
        bool b;
        char* s;  // [u64 length][bytes], null for the empty text
    } u_;
};
static_assert(sizeof(Literal) == 16);

// An optional literal (the default of Recode), as compact as a literal.
class OptLiteral {
public:
    OptLiteral() = default;
    OptLiteral(std::nullopt_t) {}
    OptLiteral(Literal v) : v_(std::move(v)) {}
    OptLiteral(std::optional<Literal> v) {
        if (v) v_ = std::move(*v);
    }
    bool has_value() const { return v_.tag_ != Literal::ABSENT; }
    explicit operator bool() const { return has_value(); }
    const Literal& operator*() const { return v_; }
    const Literal* operator->() const { return &v_; }
    std::optional<Literal> to_optional() const {
        return has_value() ? std::optional<Literal>(v_) : std::nullopt;
    }
    bool operator==(const OptLiteral& o) const {
        return has_value() == o.has_value() && (!has_value() || v_ == o.v_);
    }

private:
    Literal v_;
};

using LiteralPair = std::pair<Literal, Literal>;

class Expr;

// Owning pointer to one child node; copies deeply. Null only after a move.
class ExprBox {
public:
    explicit ExprBox(Expr e);
    ExprBox(const ExprBox& o);
    ExprBox(ExprBox&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ExprBox& operator=(const ExprBox& o);
    ExprBox& operator=(ExprBox&& o) noexcept;
    ~ExprBox();

    const Expr& operator*() const { return *p_; }
    const Expr* operator->() const { return p_; }
    const Expr& get() const { return *p_; }
    // Moves the child out and frees its block.
    Expr take() &&;
    // Compares the children structurally.
    bool operator==(const ExprBox& o) const;

private:
    // Frees a detached tree with an explicit work list instead of recursion.
    static void release_tree(Expr* root);
    Expr* p_;
};

// Node tags 0..30; 31 marks "no expression" where one is optional.
enum class ExprTag : uint8_t {
    Col = 0,
    Lit,
    BinOp,
    Cmp,
    BoolOp,
    Not,
    Cast,
    Alias,
    Agg,
    AggPair,
    IsIn,
    IsNan,
    IsNull,
    Neg,
    Abs,
    Math,
    Pow,
    Clip,
    FillNull,
    NanToNull,
    Recode,
    StrContains,
    StrExtract,
    StrLen,
    Year,
    Temporal,
    Truncate,
    IfElse,
    Window,
    RollingBy,
    Over,
    None = 31,
};

class Expr {
public:
    // Node kinds, fields in declared order (the order of the debug text).
    struct Col { std::string name; bool operator==(const Col&) const = default; };
    struct Lit { Literal value; bool operator==(const Lit&) const = default; };
    struct BinOp { ArithOp op; ExprBox lhs; ExprBox rhs; bool operator==(const BinOp&) const = default; };
    struct Cmp { CmpOp op; ExprBox lhs; ExprBox rhs; bool operator==(const Cmp&) const = default; };
    struct BoolOp { LogicOp op; ExprBox lhs; ExprBox rhs; bool operator==(const BoolOp&) const = default; };
    struct Not { ExprBox operand; bool operator==(const Not&) const = default; };
    struct Cast { Kind to; ExprBox inner; bool operator==(const Cast&) const = default; };
    struct Alias { std::string name; ExprBox inner; bool operator==(const Alias&) const = default; };
    struct Agg { AggFn op; ExprBox inner; bool operator==(const Agg&) const = default; };
    struct AggPair { PairAggFn op; ExprBox a; ExprBox b; bool operator==(const AggPair&) const = default; };
    struct IsIn { ExprBox inner; std::vector<Literal> set; bool operator==(const IsIn&) const = default; };
    struct IsNan { ExprBox operand; bool operator==(const IsNan&) const = default; };
    struct IsNull { ExprBox operand; bool operator==(const IsNull&) const = default; };
    struct Neg { ExprBox operand; bool operator==(const Neg&) const = default; };
    struct Abs { ExprBox operand; bool operator==(const Abs&) const = default; };
    struct Math { MathFn op; ExprBox inner; bool operator==(const Math&) const = default; };
    struct Pow { ExprBox inner; Literal exp; bool operator==(const Pow&) const = default; };
    struct Clip { ExprBox inner; Literal lo; Literal hi; bool operator==(const Clip&) const = default; };
    struct FillNull { ExprBox inner; Literal fill; bool operator==(const FillNull&) const = default; };
    struct NanToNull { ExprBox operand; bool operator==(const NanToNull&) const = default; };
    struct Recode { ExprBox inner; std::vector<LiteralPair> pairs; OptLiteral default_; bool operator==(const Recode&) const = default; };
    struct StrContains { ExprBox inner; std::string pat; bool operator==(const StrContains&) const = default; };
    struct StrExtract { ExprBox inner; std::string pat; bool operator==(const StrExtract&) const = default; };
    struct StrLen { ExprBox operand; bool operator==(const StrLen&) const = default; };
    struct Year { ExprBox operand; bool operator==(const Year&) const = default; };
    struct Temporal { TemporalPart op; ExprBox inner; bool operator==(const Temporal&) const = default; };
    struct Truncate { int64_t every_ns; ExprBox inner; bool operator==(const Truncate&) const = default; };
    struct IfElse { ExprBox cond; ExprBox then; ExprBox otherwise; bool operator==(const IfElse&) const = default; };
    struct Window { WindowFn op; ExprBox inner; bool operator==(const Window&) const = default; };
    struct RollingBy { RollingAgg op; ExprBox inner; ExprBox time; int64_t window_ns; bool operator==(const RollingBy&) const = default; };
    struct Over { ExprBox inner; std::vector<Expr> partition_by; bool operator==(const Over&) const = default; };

    // Alternative index == tag.
    using Node = std::variant<Col, Lit, BinOp, Cmp, BoolOp, Not, Cast, Alias, Agg, AggPair, IsIn, IsNan,
                              IsNull, Neg, Abs, Math, Pow, Clip, FillNull, NanToNull, Recode, StrContains,
                              StrExtract, StrLen, Year, Temporal, Truncate, IfElse, Window, RollingBy, Over>;

    // Copies the whole tree; children are released without recursion (see
    // ExprBox), so both stay within a small stack whatever the depth.
    Expr(const Expr& o);
    Expr(Expr&&) noexcept = default;
    Expr& operator=(const Expr& o) {
        if (this != &o) *this = Expr(o);
        return *this;
    }
    Expr& operator=(Expr&&) noexcept = default;
    ~Expr() = default;

    ExprTag tag() const { return ExprTag(node_.index()); }
    const Node& node() const { return node_; }
    template <class T>
    const T* as() const { return std::get_if<T>(&node_); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(node_); }
    // 1 for a leaf, else 1 + the deepest child.
    uint32_t depth() const { return depth_; }
    // Takes the node apart (to rebuild it with `make`).
    Node into_node() && { return std::move(node_); }

    // Wraps a node; fails when it would nest deeper than MAX_EXPR_DEPTH.
    static KernelResult<Expr> make(Node node);

    // Structural equality (tags, codes, parameters, texts, literals, children).
    bool operator==(const Expr& o) const;

    // ---- builders: operands are taken over; receivers come first ----
    static Expr col(std::string_view name);
    static Expr lit(Literal value);

    static KernelResult<Expr> not_(Expr e);
    static KernelResult<Expr> is_null(Expr e);
    static KernelResult<Expr> is_not_null(Expr e);
    static KernelResult<Expr> is_nan(Expr e);
    static KernelResult<Expr> nan_to_null(Expr e);
    static KernelResult<Expr> neg(Expr e);
    static KernelResult<Expr> abs(Expr e);
    static KernelResult<Expr> str_len(Expr e);
    static KernelResult<Expr> year(Expr e);

    static KernelResult<Expr> math(Expr e, MathFn fn);
    static KernelResult<Expr> log(Expr e) { return math(std::move(e), MathFn::Log); }
    static KernelResult<Expr> log1p(Expr e) { return math(std::move(e), MathFn::Log1p); }
    static KernelResult<Expr> exp(Expr e) { return math(std::move(e), MathFn::Exp); }
    static KernelResult<Expr> sqrt(Expr e) { return math(std::move(e), MathFn::Sqrt); }
    static KernelResult<Expr> sign(Expr e) { return math(std::move(e), MathFn::Sign); }
    static KernelResult<Expr> round(Expr e) { return math(std::move(e), MathFn::Round); }
    static KernelResult<Expr> floor(Expr e) { return math(std::move(e), MathFn::Floor); }
    static KernelResult<Expr> ceil(Expr e) { return math(std::move(e), MathFn::Ceil); }

    static KernelResult<Expr> temporal(Expr e, TemporalPart part);
    static KernelResult<Expr> month(Expr e) { return temporal(std::move(e), TemporalPart::Month); }
    static KernelResult<Expr> day(Expr e) { return temporal(std::move(e), TemporalPart::Day); }
    static KernelResult<Expr> hour(Expr e) { return temporal(std::move(e), TemporalPart::Hour); }
    static KernelResult<Expr> minute(Expr e) { return temporal(std::move(e), TemporalPart::Minute); }
    static KernelResult<Expr> second(Expr e) { return temporal(std::move(e), TemporalPart::Second); }
    static KernelResult<Expr> weekday(Expr e) { return temporal(std::move(e), TemporalPart::Weekday); }
    static KernelResult<Expr> week(Expr e) { return temporal(std::move(e), TemporalPart::Week); }
    static KernelResult<Expr> quarter(Expr e) { return temporal(std::move(e), TemporalPart::Quarter); }
    static KernelResult<Expr> ordinal_day(Expr e) { return temporal(std::move(e), TemporalPart::OrdinalDay); }

    static KernelResult<Expr> agg(Expr e, AggFn fn);
    static KernelResult<Expr> sum(Expr e) { return agg(std::move(e), AggFn{AggFn::Sum}); }
    static KernelResult<Expr> min(Expr e) { return agg(std::move(e), AggFn{AggFn::Min}); }
    static KernelResult<Expr> max(Expr e) { return agg(std::move(e), AggFn{AggFn::Max}); }
    static KernelResult<Expr> mean(Expr e) { return agg(std::move(e), AggFn{AggFn::Mean}); }
    static KernelResult<Expr> count(Expr e) { return agg(std::move(e), AggFn{AggFn::Count}); }
    static KernelResult<Expr> first(Expr e) { return agg(std::move(e), AggFn{AggFn::First}); }
    static KernelResult<Expr> last(Expr e) { return agg(std::move(e), AggFn{AggFn::Last}); }
    static KernelResult<Expr> std(Expr e) { return agg(std::move(e), AggFn{AggFn::Std}); }
    static KernelResult<Expr> median(Expr e) { return agg(std::move(e), AggFn{AggFn::Median}); }
    static KernelResult<Expr> n_unique(Expr e) { return agg(std::move(e), AggFn{AggFn::NUnique}); }
    static KernelResult<Expr> var(Expr e) { return agg(std::move(e), AggFn{AggFn::Var}); }
    static KernelResult<Expr> quantile(Expr e, double q) { return agg(std::move(e), AggFn::quantile(q)); }

    static KernelResult<Expr> window(Expr e, WindowFn fn);
    static KernelResult<Expr> cum_sum(Expr e) { return window(std::move(e), WindowFn::plain(WindowFn::CumSum)); }
    static KernelResult<Expr> cum_min(Expr e) { return window(std::move(e), WindowFn::plain(WindowFn::CumMin)); }
    static KernelResult<Expr> cum_max(Expr e) { return window(std::move(e), WindowFn::plain(WindowFn::CumMax)); }
    static KernelResult<Expr> shift(Expr e, int64_t n) { return window(std::move(e), WindowFn::shift(n)); }
    static KernelResult<Expr> diff(Expr e) { return window(std::move(e), WindowFn::plain(WindowFn::Diff)); }
    static KernelResult<Expr> rolling_mean(Expr e, uint64_t size, uint64_t min_samples) {
        return window(std::move(e), WindowFn::rolling(WindowFn::RollingMean, size, min_samples));
    }
    static KernelResult<Expr> rolling_sum(Expr e, uint64_t size, uint64_t min_samples) {
        return window(std::move(e), WindowFn::rolling(WindowFn::RollingSum, size, min_samples));
    }
    static KernelResult<Expr> rolling_min(Expr e, uint64_t size, uint64_t min_samples) {
        return window(std::move(e), WindowFn::rolling(WindowFn::RollingMin, size, min_samples));
    }
    static KernelResult<Expr> rolling_max(Expr e, uint64_t size, uint64_t min_samples) {
        return window(std::move(e), WindowFn::rolling(WindowFn::RollingMax, size, min_samples));
    }
    static KernelResult<Expr> rolling_std(Expr e, uint64_t size, uint64_t min_samples) {
        return window(std::move(e), WindowFn::rolling(WindowFn::RollingStd, size, min_samples));
    }
    static KernelResult<Expr> rolling_var(Expr e, uint64_t size, uint64_t min_samples) {
        return window(std::move(e), WindowFn::rolling(WindowFn::RollingVar, size, min_samples));
    }
    static KernelResult<Expr> ewm_mean(Expr e, double alpha) { return window(std::move(e), WindowFn::ewm(WindowFn::EwmMean, alpha)); }
    static KernelResult<Expr> ewm_std(Expr e, double alpha) { return window(std::move(e), WindowFn::ewm(WindowFn::EwmStd, alpha)); }
    static KernelResult<Expr> ewm_var(Expr e, double alpha) { return window(std::move(e), WindowFn::ewm(WindowFn::EwmVar, alpha)); }
    static KernelResult<Expr> rank(Expr e, RankMethod method, bool descending) {
        return window(std::move(e), WindowFn::rank(method, descending));
    }
    static KernelResult<Expr> row_number(Expr e) { return window(std::move(e), WindowFn::plain(WindowFn::RowNumber)); }
    static KernelResult<Expr> forward_fill(Expr e) { return window(std::move(e), WindowFn::plain(WindowFn::ForwardFill)); }

    static KernelResult<Expr> rolling_by(Expr e, RollingAgg op, Expr time, int64_t window_ns);
    static KernelResult<Expr> rolling_sum_by(Expr e, Expr time, int64_t window_ns) {
        return rolling_by(std::move(e), RollingAgg::Sum, std::move(time), window_ns);
    }
    static KernelResult<Expr> rolling_mean_by(Expr e, Expr time, int64_t window_ns) {
        return rolling_by(std::move(e), RollingAgg::Mean, std::move(time), window_ns);
    }
    static KernelResult<Expr> rolling_min_by(Expr e, Expr time, int64_t window_ns) {
        return rolling_by(std::move(e), RollingAgg::Min, std::move(time), window_ns);
    }
    static KernelResult<Expr> rolling_max_by(Expr e, Expr time, int64_t window_ns) {
        return rolling_by(std::move(e), RollingAgg::Max, std::move(time), window_ns);
    }
    static KernelResult<Expr> rolling_std_by(Expr e, Expr time, int64_t window_ns) {
        return rolling_by(std::move(e), RollingAgg::Std, std::move(time), window_ns);
    }
    static KernelResult<Expr> rolling_var_by(Expr e, Expr time, int64_t window_ns) {
        return rolling_by(std::move(e), RollingAgg::Var, std::move(time), window_ns);
    }

    static KernelResult<Expr> arith(ArithOp op, Expr lhs, Expr rhs);
    static KernelResult<Expr> add(Expr lhs, Expr rhs) { return arith(ArithOp::Add, std::move(lhs), std::move(rhs)); }
    static KernelResult<Expr> sub(Expr lhs, Expr rhs) { return arith(ArithOp::Sub, std::move(lhs), std::move(rhs)); }
    static KernelResult<Expr> mul(Expr lhs, Expr rhs) { return arith(ArithOp::Mul, std::move(lhs), std::move(rhs)); }
    static KernelResult<Expr> div(Expr lhs, Expr rhs) { return arith(ArithOp::Div, std::move(lhs), std::move(rhs)); }
    static KernelResult<Expr> rem(Expr lhs, Expr rhs) { return arith(ArithOp::Mod, std::move(lhs), std::move(rhs)); }

    static KernelResult<Expr> cmp(CmpOp op, Expr lhs, Expr rhs);
    static KernelResult<Expr> eq(Expr lhs, Expr rhs) { return cmp(CmpOp::Eq, std::move(lhs), std::move(rhs)); }
    static KernelResult<Expr> ne(Expr lhs, Expr rhs) { return cmp(CmpOp::Ne, std::move(lhs), std::move(rhs)); }
    static KernelResult<Expr> lt(Expr lhs, Expr rhs) { return cmp(CmpOp::Lt, std::move(lhs), std::move(rhs)); }
    static KernelResult<Expr> le(Expr lhs, Expr rhs) { return cmp(CmpOp::Le, std::move(lhs), std::move(rhs)); }
    static KernelResult<Expr> gt(Expr lhs, Expr rhs) { return cmp(CmpOp::Gt, std::move(lhs), std::move(rhs)); }
    static KernelResult<Expr> ge(Expr lhs, Expr rhs) { return cmp(CmpOp::Ge, std::move(lhs), std::move(rhs)); }

    static KernelResult<Expr> logic(LogicOp op, Expr lhs, Expr rhs);
    static KernelResult<Expr> and_(Expr lhs, Expr rhs) { return logic(LogicOp::And, std::move(lhs), std::move(rhs)); }
    static KernelResult<Expr> or_(Expr lhs, Expr rhs) { return logic(LogicOp::Or, std::move(lhs), std::move(rhs)); }

    static KernelResult<Expr> corr(Expr a, Expr b);

    static KernelResult<Expr> cast(Expr e, Kind to);
    static KernelResult<Expr> alias(Expr e, std::string_view name);
    static KernelResult<Expr> is_in(Expr e, std::vector<Literal> set);
    static KernelResult<Expr> pow(Expr e, Literal exponent);
    static KernelResult<Expr> clip(Expr e, Literal lo, Literal hi);
    static KernelResult<Expr> fill_null(Expr e, Literal fill);
    static KernelResult<Expr> recode(Expr e, std::vector<LiteralPair> pairs, OptLiteral default_value);
    static KernelResult<Expr> str_contains(Expr e, std::string_view pat);
    static KernelResult<Expr> str_extract(Expr e, std::string_view pat);
    static KernelResult<Expr> truncate(Expr e, int64_t every_ns);
    static KernelResult<Expr> if_else(Expr cond, Expr then, Expr otherwise);
    static KernelResult<Expr> over(Expr e, std::vector<Expr> partition_by);

    // coalesce(a, b, c) = if_else(not(is_null(a)), a, if_else(not(is_null(b)), b, c));
    // an empty list gives no expression, one element gives that element.
    static KernelResult<std::optional<Expr>> coalesce(std::vector<Expr> exprs);

private:
    friend class ExprBox;
    Expr(Node node, uint32_t depth) : node_(std::move(node)), depth_(depth) {}
    Node node_;
    uint32_t depth_;
};
static_assert(sizeof(Expr) <= 64, "expression nodes fill one 64-byte pool block");

// The payload of a when/then chain: (condition, value) pairs in call order.
struct WhenThen {
    std::vector<std::pair<Expr, Expr>> branches;

    void push(Expr cond, Expr value) { branches.emplace_back(std::move(cond), std::move(value)); }
    // when(c1).then(t1).when(c2).then(t2).otherwise(d) =
    //   if_else(c1, t1, if_else(c2, t2, d)); no branches gives d itself.
    static KernelResult<Expr> otherwise(WhenThen chain, Expr default_expr);
};

// One Col node per name, in order (the key columns of a group-by).
std::vector<Expr> col_exprs(const std::vector<std::string>& names);

// The message of a node built past MAX_EXPR_DEPTH (KernelError Column).
std::string expr_depth_message();

// ---- debug text: Rust-like record/tuple forms, e.g.
//   BinOp { op: Add, lhs: Col("a"), rhs: Lit(Int(1)) }
void debug_append(std::string& out, const Expr& e);
void debug_append(std::string& out, const Literal& lit);
void debug_append(std::string& out, const OptLiteral& lit);
void debug_append(std::string& out, const AggFn& fn);
void debug_append(std::string& out, const WindowFn& fn);
void debug_append(std::string& out, const KernelError& err);
void debug_append(std::string& out, Kind kind);
// A text in double quotes with backslash escapes.
void debug_append_str(std::string& out, std::string_view text);
// A float in the shortest round-trip form: 1.0, 0.5, 1e-5, 1e16, NaN, inf.
void debug_append_float(std::string& out, double v);

// The node kinds in tag order, for dispatch tables: X(Col) X(Lit) ... X(Over).
#define DV_EXPR_NODES(X)                                                                                  \
    X(Col) X(Lit) X(BinOp) X(Cmp) X(BoolOp) X(Not) X(Cast) X(Alias) X(Agg) X(AggPair) X(IsIn) X(IsNan)     \
        X(IsNull) X(Neg) X(Abs) X(Math) X(Pow) X(Clip) X(FillNull) X(NanToNull) X(Recode) X(StrContains) \
            X(StrExtract) X(StrLen) X(Year) X(Temporal) X(Truncate) X(IfElse) X(Window) X(RollingBy) X(Over)

namespace detail {
template <class T, class F>
void node_children(const T& n, F& f) {
    if constexpr (std::is_same_v<T, Expr::Col> || std::is_same_v<T, Expr::Lit>) {
    } else if constexpr (requires { n.operand; }) {
        f(*n.operand);
    } else if constexpr (requires { n.lhs; }) {
        f(*n.lhs);
        f(*n.rhs);
    } else if constexpr (std::is_same_v<T, Expr::AggPair>) {
        f(*n.a);
        f(*n.b);
    } else if constexpr (std::is_same_v<T, Expr::IfElse>) {
        f(*n.cond);
        f(*n.then);
        f(*n.otherwise);
    } else if constexpr (std::is_same_v<T, Expr::RollingBy>) {
        f(*n.inner);
        f(*n.time);
    } else if constexpr (std::is_same_v<T, Expr::Over>) {
        f(*n.inner);
        for (const Expr& p : n.partition_by) f(p);
    } else {
        f(*n.inner);
    }
}
}  // namespace detail

// Calls f(const Expr&) on each child in field order (Over: inner, then the
// partition expressions). Literal operands are not children.
template <class F>
void expr_for_each_child(const Expr& e, F&& f) {
    switch (e.tag()) {
#define DV_CHILDREN_CASE(T) \
    case ExprTag::T: return detail::node_children(*e.as<Expr::T>(), f);
        DV_EXPR_NODES(DV_CHILDREN_CASE)
#undef DV_CHILDREN_CASE
        case ExprTag::None: return;
    }
}

// The node rebuilt with each child replaced by f(child), a KernelResult<Expr>,
// in the order expr_for_each_child visits them; every other field is copied.
// The first failing child ends the rebuild with its failure.
template <class F>
KernelResult<Expr> expr_map_children(const Expr& e, F&& f) {
    return std::visit(
        [&](const auto& n) -> KernelResult<Expr> {
            using T = std::decay_t<decltype(n)>;
            T copy = n;
            auto redo = [&](ExprBox& box) -> KernelResult<void> {
                box = ExprBox(DV_TRY(f(*box)));
                return {};
            };
            if constexpr (std::is_same_v<T, Expr::Col> || std::is_same_v<T, Expr::Lit>) {
            } else if constexpr (requires { copy.operand; }) {
                DV_TRY_VOID(redo(copy.operand));
            } else if constexpr (requires { copy.lhs; }) {
                DV_TRY_VOID(redo(copy.lhs));
                DV_TRY_VOID(redo(copy.rhs));
            } else if constexpr (std::is_same_v<T, Expr::AggPair>) {
                DV_TRY_VOID(redo(copy.a));
                DV_TRY_VOID(redo(copy.b));
            } else if constexpr (std::is_same_v<T, Expr::IfElse>) {
                DV_TRY_VOID(redo(copy.cond));
                DV_TRY_VOID(redo(copy.then));
                DV_TRY_VOID(redo(copy.otherwise));
            } else if constexpr (std::is_same_v<T, Expr::RollingBy>) {
                DV_TRY_VOID(redo(copy.inner));
                DV_TRY_VOID(redo(copy.time));
            } else if constexpr (std::is_same_v<T, Expr::Over>) {
                DV_TRY_VOID(redo(copy.inner));
                for (Expr& p : copy.partition_by) p = DV_TRY(f(p));
            } else {
                DV_TRY_VOID(redo(copy.inner));
            }
            return Expr::make(std::move(copy));
        },
        e.node());
}

template <class T>
std::string debug_text(const T& v) {
    std::string out;
    debug_append(out, v);
    return out;
}

}  // namespace dravik
