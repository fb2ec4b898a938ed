// Literals, child boxes, the node builders with their depth check, when/then
// and coalesce chains, and the debug text of expressions.
#include "plan/expr.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "blockpool/blockpool.h"
#include "plan/detail/text.h"
#include "runtime/stop.h"

namespace dravik {

// ---------------------------------------------------------------- Literal

Literal Literal::float_(double v) {
    // The constructor sets the tag with an integer payload of 0; the float then replaces that
    // payload in the shared union. Tag and union member must change together, since each reader
    // picks the member by the tag.
    Literal l(Tag::Float, 0);
    l.u_.f = v;
    return l;
}

Literal Literal::bool_(bool v) {
    Literal l(Tag::Bool, 0);
    l.u_.b = v;
    return l;
}

// A string lives in one pool block: its length as eight bytes, then the characters with no
// terminator. "abc" takes 8 + 3 = 11 bytes. Empty text allocates nothing and is kept as a null
// pointer, which as_str and release both expect.
Literal Literal::str(std::string_view text) {
    Literal l(Tag::Str, 0);
    l.u_.s = nullptr;
    if (!text.empty()) {
        size_t bytes = sizeof(uint64_t) + text.size();
        auto* block = static_cast<char*>(blockpool_alloc(8, bytes));
        uint64_t n = text.size();
        std::memcpy(block, &n, sizeof n);
        std::memcpy(block + sizeof n, text.data(), text.size());
        l.u_.s = block;
    }
    return l;
}

// Only the kind is kept, in a field of its own; the payload stays 0.
Literal Literal::null(Kind kind) {
    Literal l(Tag::Null, 0);
    l.null_kind_ = uint8_t(kind);
    return l;
}

// The pool wants the size and alignment used at allocation, so the size is rebuilt from the stored
// length before the block goes back. Clearing the pointer makes a second call harmless and leaves
// an empty string behind.
void Literal::release() {
    if (tag_ == uint8_t(Tag::Str) && u_.s) {
        uint64_t n;
        std::memcpy(&n, u_.s, sizeof n);
        blockpool_dealloc(u_.s, 8, sizeof(uint64_t) + n);
        u_.s = nullptr;
    }
}

// Overwrites the payload without freeing it, so the target must not own a block yet; the copy
// constructor is the caller here. A string gets a fresh block.
void Literal::copy_from(const Literal& o) {
    if (o.tag_ == uint8_t(Tag::Str)) {
        Literal c = str(o.as_str());
        tag_ = c.tag_;
        null_kind_ = 0;
        // The temporary gives up its pointer, otherwise its destructor would free the block just
        // taken over.
        u_.s = std::exchange(c.u_.s, nullptr);
        return;
    }
    tag_ = o.tag_;
    null_kind_ = o.null_kind_;
    u_ = o.u_;
}

Literal::Literal(const Literal& o) : tag_(ABSENT) { copy_from(o); }

// A moved-from string keeps its tag but loses its block, so it reads as empty and frees nothing.
// Other literals leave the source unchanged.
Literal::Literal(Literal&& o) noexcept : tag_(o.tag_), null_kind_(o.null_kind_), u_(o.u_) {
    if (o.tag_ == uint8_t(Tag::Str)) o.u_.s = nullptr;
}

// The copy is complete before the old value is released, and the move assignment then takes over
// the temporary's block.
Literal& Literal::operator=(const Literal& o) {
    if (this != &o) {
        Literal tmp(o);
        *this = std::move(tmp);
    }
    return *this;
}

Literal& Literal::operator=(Literal&& o) noexcept {
    // Without this test a self-move would free the string in release and then lose it.
    if (this != &o) {
        release();
        tag_ = o.tag_;
        null_kind_ = o.null_kind_;
        u_ = o.u_;
        if (o.tag_ == uint8_t(Tag::Str)) o.u_.s = nullptr;
    }
    return *this;
}

Literal::~Literal() { release(); }

// A typed null answers with the kind it stands for, so an integer null reports Kind::Int just as
// an integer value does.
Kind Literal::kind() const {
    switch (tag()) {
        case Tag::Int: return Kind::Int;
        case Tag::Float: return Kind::Float;
        case Tag::Bool: return Kind::Bool;
        case Tag::Str: return Kind::Str;
        case Tag::Date: return Kind::Date;
        case Tag::Timestamp: return Kind::Timestamp;
        case Tag::Time: return Kind::Time;
        case Tag::Null: return Kind(null_kind_);
    }
    stop_unreachable("a present literal has one of eight tags");
}

// Serves the temporal tags as well as Int: the explain and debug texts read dates, timestamps and
// times through it.
int64_t Literal::as_int() const {
    DV_ASSERT_MSG(is_int_like(), "literal holds an integer");
    return u_.i;
}

double Literal::as_float() const {
    DV_ASSERT_MSG(tag() == Tag::Float, "literal holds a float");
    return u_.f;
}

bool Literal::as_bool() const {
    DV_ASSERT_MSG(tag() == Tag::Bool, "literal holds a bool");
    return u_.b;
}

// The view points into the literal's own block, so it is valid only until the literal is assigned
// to, moved from or destroyed. A null pointer stands for the empty string.
std::string_view Literal::as_str() const {
    DV_ASSERT_MSG(tag() == Tag::Str, "literal holds a string");
    if (!u_.s) return {};
    uint64_t n;
    std::memcpy(&n, u_.s, sizeof n);
    return std::string_view(u_.s + sizeof n, n);
}

Kind Literal::null_kind() const {
    DV_ASSERT_MSG(tag() == Tag::Null, "literal is a typed null");
    return Kind(null_kind_);
}

// Tags are compared first, so Int 1 and Float 1.0 differ. Floats follow ordinary comparison: NaN
// is unequal even to itself, and 0.0 equals -0.0. Strings compare by content, not by block.
bool Literal::operator==(const Literal& o) const {
    if (tag_ != o.tag_) return false;
    switch (tag()) {
        case Tag::Float: return u_.f == o.u_.f;
        case Tag::Bool: return u_.b == o.u_.b;
        case Tag::Str: return as_str() == o.as_str();
        case Tag::Null: return null_kind_ == o.null_kind_;
        default: return u_.i == o.u_.i;
    }
}

// ---------------------------------------------------------------- ExprBox

namespace {

// Builds the node in a pool block with placement new. It must be undone by an explicit destructor
// call and blockpool_dealloc with the same size and alignment, as release_tree does, and not by
// delete.
Expr* box_alloc(Expr&& e) {
    void* block = blockpool_alloc(alignof(Expr), sizeof(Expr));
    return new (block) Expr(std::move(e));
}

Expr* box_alloc_copy(const Expr& e) {
    void* block = blockpool_alloc(alignof(Expr), sizeof(Expr));
    return new (block) Expr(e);
}

// A work list that lives on the stack for small trees.
class PendingBoxes {
public:
    // The first 32 pointers go into the inline array and later ones spill into the vector, so a
    // small tree is released without the list allocating memory.
    void push(Expr* e) {
        if (n_ < INLINE)
            inline_[n_++] = e;
        else
            more_.push_back(e);
    }
    // Takes from the spill first, then from the array, so the last pushed comes out first. Null
    // means nothing is left, which is what ends the loop in release_tree.
    Expr* pop() {
        if (!more_.empty()) {
            Expr* e = more_.back();
            more_.pop_back();
            return e;
        }
        return n_ ? inline_[--n_] : nullptr;
    }

private:
    static constexpr size_t INLINE = 32;
    // Left uninitialised; only the slots below n_ hold pointers.
    Expr* inline_[INLINE];
    size_t n_ = 0;
    std::vector<Expr*> more_;
};

}  // namespace

ExprBox::ExprBox(Expr e) : p_(box_alloc(std::move(e))) {}

// Copies the whole subtree, so two boxes do not share a node. An empty box copies as empty.
ExprBox::ExprBox(const ExprBox& o) : p_(o.p_ ? box_alloc_copy(*o.p_) : nullptr) {}

// The copy is made first and swapped in; the temporary then releases the old tree as it goes out
// of scope.
ExprBox& ExprBox::operator=(const ExprBox& o) {
    if (this != &o) {
        ExprBox tmp(o);
        std::swap(p_, tmp.p_);
    }
    return *this;
}

ExprBox& ExprBox::operator=(ExprBox&& o) noexcept {
    if (this != &o) {
        // The old tree is parked here and released only at the end of the block, after o has been
        // read. That order matters when o lies inside the old tree, as when a node is replaced by
        // its own child: freeing first would destroy o before its pointer is taken.
        ExprBox old(std::move(*this));
        p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
}

ExprBox::~ExprBox() {
    if (p_) release_tree(std::exchange(p_, nullptr));
}

// Frees a subtree with a loop and a work list in place of nested destructors, so the stack does
// not grow with the depth of the boxed children.
void ExprBox::release_tree(Expr* root) {
    PendingBoxes pending;
    for (Expr* e = root; e; e = pending.pop()) {
        // Detach the boxed children first so destroying this node recurses no
        // further; the elements of an Over's key list are released the same
        // way when the list goes.
        std::visit(
            [&](auto& n) {
                // Nulling the box hands its child to the work list, so the destructor of the
                // parent node finds an empty box and does not free the child a second time.
                auto detach = [&](ExprBox& b) {
                    if (b.p_) pending.push(std::exchange(b.p_, nullptr));
                };
                using T = std::decay_t<decltype(n)>;
                // Children are found by field name, or by type for AggPair and IfElse. A new node
                // type whose boxes have other names would still be freed by their own destructors,
                // but recursively, so it needs a branch here.
                if constexpr (requires { n.operand; }) detach(n.operand);
                if constexpr (requires { n.lhs; }) {
                    detach(n.lhs);
                    detach(n.rhs);
                }
                if constexpr (std::is_same_v<T, Expr::AggPair>) {
                    detach(n.a);
                    detach(n.b);
                }
                if constexpr (std::is_same_v<T, Expr::IfElse>) {
                    detach(n.cond);
                    detach(n.then);
                    detach(n.otherwise);
                }
                if constexpr (requires { n.inner; }) detach(n.inner);
                // Not an alternative to the branch above: RollingBy has both inner and time, and
                // both must be detached.
                if constexpr (requires { n.time; }) detach(n.time);
            },
            e->node_);
        // The node's own strings, literals and lists go with its destructor, which must run before
        // the block is returned to the pool.
        e->~Expr();
        blockpool_dealloc(e, alignof(Expr), sizeof(Expr));
    }
}

// Moves the node out and frees the block it sat in, leaving the box empty. The assertion means a
// box can be taken from once.
Expr ExprBox::take() && {
    DV_ASSERT_MSG(p_ != nullptr, "a moved-from child is never read");
    Expr e(std::move(*p_));
    release_tree(std::exchange(p_, nullptr));  // a moved-from node holds no children
    return e;
}

// Two empty boxes are equal, and an empty one differs from a filled one. Otherwise the subtrees
// are compared by value.
bool ExprBox::operator==(const ExprBox& o) const {
    if (!p_ || !o.p_) return p_ == o.p_;
    return *p_ == *o.p_;
}

// ---------------------------------------------------------------- Expr

std::string expr_depth_message() {
    return "expression nesting exceeds the limit of " + std::to_string(MAX_EXPR_DEPTH) +
           " levels; build very deep expressions in smaller steps (for example sum columns pairwise)";
}

KernelResult<Expr> Expr::make(Node node) {
    // Children already carry their depths, so the check costs one look per child.
    uint32_t deepest = 0;
    // The node is wrapped with a provisional depth of 0 so that the child visitor can walk it; the
    // real depth is set only after the check below.
    Expr probe(std::move(node), 0);
    expr_for_each_child(probe, [&](const Expr& c) { deepest = std::max(deepest, c.depth_); });
    // A child already at the limit cannot get a parent, so a node built here has a depth of at
    // most MAX_EXPR_DEPTH. On failure the probe is destroyed together with the children moved into
    // it.
    if (deepest >= MAX_EXPR_DEPTH) return fail(KernelError::column(expr_depth_message()));
    // A column has depth 1, a + b has 2, and (a + b) + c has 3.
    probe.depth_ = deepest + 1;
    return probe;
}

namespace {

// Copies one node: the node's own copy runs before the variant is built, so a
// level of the copy costs only the node copy and the child box frames.
template <size_t I>
Expr::Node clone_alt(const Expr::Node& n) {
    // The pointer is non-null because clone_node picks this function by the variant's current
    // index.
    std::variant_alternative_t<I, Expr::Node> copy(*std::get_if<I>(&n));
    return Expr::Node(std::in_place_index<I>, std::move(copy));
}

template <size_t... I>
Expr::Node clone_node(const Expr::Node& n, std::index_sequence<I...>) {
    using Fn = Expr::Node (*)(const Expr::Node&);
    // One entry per variant alternative in index order, so index() selects the matching copier
    // directly.
    static constexpr Fn table[] = {&clone_alt<I>...};
    return table[n.index()](n);
}

}  // namespace

// The stored depth is copied along with the node, so a copy needs no new depth check.
Expr::Expr(const Expr& o)
    : node_(clone_node(o.node_, std::make_index_sequence<std::variant_size_v<Node>>{})), depth_(o.depth_) {}

// Compares structure only; the depth follows from the structure and needs no test of its own.
bool Expr::operator==(const Expr& o) const { return node_ == o.node_; }

// Leaves skip make and set depth 1 directly. With no child there is no limit to exceed, so the
// result is a plain Expr and not a KernelResult.
Expr Expr::col(std::string_view name) { return Expr(Col{std::string(name)}, 1); }

Expr Expr::lit(Literal value) { return Expr(Lit{std::move(value)}, 1); }

// The builders below share one pattern: move each operand into a box, then let make check the
// depth. The operands are consumed even when make fails.
KernelResult<Expr> Expr::not_(Expr e) { return make(Not{ExprBox(std::move(e))}); }
KernelResult<Expr> Expr::is_null(Expr e) { return make(IsNull{ExprBox(std::move(e))}); }
// There is no node of its own for this test. It builds Not over IsNull and so adds two levels,
// either of which can hit the depth limit.
KernelResult<Expr> Expr::is_not_null(Expr e) { return not_(DV_TRY(is_null(std::move(e)))); }
KernelResult<Expr> Expr::is_nan(Expr e) { return make(IsNan{ExprBox(std::move(e))}); }
KernelResult<Expr> Expr::nan_to_null(Expr e) { return make(NanToNull{ExprBox(std::move(e))}); }
KernelResult<Expr> Expr::neg(Expr e) { return make(Neg{ExprBox(std::move(e))}); }
KernelResult<Expr> Expr::abs(Expr e) { return make(Abs{ExprBox(std::move(e))}); }
KernelResult<Expr> Expr::str_len(Expr e) { return make(StrLen{ExprBox(std::move(e))}); }
KernelResult<Expr> Expr::year(Expr e) { return make(Year{ExprBox(std::move(e))}); }

// The braces follow the field order of the node struct, not the order of the parameters: here the
// function comes before the operand.
KernelResult<Expr> Expr::math(Expr e, MathFn fn) { return make(Math{fn, ExprBox(std::move(e))}); }
KernelResult<Expr> Expr::temporal(Expr e, TemporalPart part) { return make(Temporal{part, ExprBox(std::move(e))}); }
KernelResult<Expr> Expr::agg(Expr e, AggFn fn) { return make(Agg{fn, ExprBox(std::move(e))}); }
KernelResult<Expr> Expr::window(Expr e, WindowFn fn) { return make(Window{fn, ExprBox(std::move(e))}); }

KernelResult<Expr> Expr::rolling_by(Expr e, RollingAgg op, Expr time, int64_t window_ns) {
    return make(RollingBy{op, ExprBox(std::move(e)), ExprBox(std::move(time)), window_ns});
}

// The result is one level deeper than its deeper operand, so a long sum built left to right gains
// a level per term, while pairwise sums grow far more slowly.
KernelResult<Expr> Expr::arith(ArithOp op, Expr lhs, Expr rhs) {
    return make(BinOp{op, ExprBox(std::move(lhs)), ExprBox(std::move(rhs))});
}
KernelResult<Expr> Expr::cmp(CmpOp op, Expr lhs, Expr rhs) {
    return make(Cmp{op, ExprBox(std::move(lhs)), ExprBox(std::move(rhs))});
}
KernelResult<Expr> Expr::logic(LogicOp op, Expr lhs, Expr rhs) {
    return make(BoolOp{op, ExprBox(std::move(lhs)), ExprBox(std::move(rhs))});
}
KernelResult<Expr> Expr::corr(Expr a, Expr b) {
    return make(AggPair{PairAggFn::Corr, ExprBox(std::move(a)), ExprBox(std::move(b))});
}

KernelResult<Expr> Expr::cast(Expr e, Kind to) { return make(Cast{to, ExprBox(std::move(e))}); }
KernelResult<Expr> Expr::alias(Expr e, std::string_view name) {
    return make(Alias{std::string(name), ExprBox(std::move(e))});
}
KernelResult<Expr> Expr::is_in(Expr e, std::vector<Literal> set) {
    return make(IsIn{ExprBox(std::move(e)), std::move(set)});
}
KernelResult<Expr> Expr::pow(Expr e, Literal exponent) { return make(Pow{ExprBox(std::move(e)), std::move(exponent)}); }
KernelResult<Expr> Expr::clip(Expr e, Literal lo, Literal hi) {
    return make(Clip{ExprBox(std::move(e)), std::move(lo), std::move(hi)});
}
KernelResult<Expr> Expr::fill_null(Expr e, Literal fill) {
    return make(FillNull{ExprBox(std::move(e)), std::move(fill)});
}
KernelResult<Expr> Expr::recode(Expr e, std::vector<LiteralPair> pairs, OptLiteral default_value) {
    return make(Recode{ExprBox(std::move(e)), std::move(pairs), std::move(default_value)});
}
KernelResult<Expr> Expr::str_contains(Expr e, std::string_view pat) {
    return make(StrContains{ExprBox(std::move(e)), std::string(pat)});
}
KernelResult<Expr> Expr::str_extract(Expr e, std::string_view pat) {
    return make(StrExtract{ExprBox(std::move(e)), std::string(pat)});
}
KernelResult<Expr> Expr::truncate(Expr e, int64_t every_ns) { return make(Truncate{every_ns, ExprBox(std::move(e))}); }
KernelResult<Expr> Expr::if_else(Expr cond, Expr then, Expr otherwise) {
    return make(IfElse{ExprBox(std::move(cond)), ExprBox(std::move(then)), ExprBox(std::move(otherwise))});
}
KernelResult<Expr> Expr::over(Expr e, std::vector<Expr> partition_by) {
    return make(Over{ExprBox(std::move(e)), std::move(partition_by)});
}

// Folds from the last expression to the first: [a, b, c] becomes if_else(not null a, a,
// if_else(not null b, b, c)). An empty list gives no expression, and a single one comes back
// unchanged. Each further entry nests one level deeper, so a long list can fail the depth check.
KernelResult<std::optional<Expr>> Expr::coalesce(std::vector<Expr> exprs) {
    if (exprs.empty()) return std::optional<Expr>();
    Expr acc = std::move(exprs.back());
    exprs.pop_back();
    while (!exprs.empty()) {
        Expr x = std::move(exprs.back());
        exprs.pop_back();
        // x is copied here because it is needed twice, as the operand of the test and as the
        // value; the second use can then move it.
        Expr test = DV_TRY(is_not_null(x));
        acc = DV_TRY(if_else(std::move(test), std::move(x), std::move(acc)));
    }
    return std::optional<Expr>(std::move(acc));
}

// Walks the branches backwards so that the first becomes the outermost test and wins when several
// conditions hold: (c1, v1), (c2, v2) and default d give if_else(c1, v1, if_else(c2, v2, d)).
// Without branches the default is returned as it is.
KernelResult<Expr> WhenThen::otherwise(WhenThen chain, Expr default_expr) {
    Expr acc = std::move(default_expr);
    for (auto it = chain.branches.rbegin(); it != chain.branches.rend(); ++it)
        acc = DV_TRY(Expr::if_else(std::move(it->first), std::move(it->second), std::move(acc)));
    return acc;
}

// Keeps the order of the names, and repeated names stay repeated.
std::vector<Expr> col_exprs(const std::vector<std::string>& names) {
    std::vector<Expr> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(Expr::col(n));
    return out;
}

// ---------------------------------------------------------------- debug text

void debug_append_str(std::string& out, std::string_view text) { detail::append_quoted_escaped(out, text); }

void debug_append_float(std::string& out, double v) { detail::append_float_debug(out, v); }

void debug_append(std::string& out, Kind kind) {
    std::string_view n = kind_name(kind);
    if (n.empty()) {
        // Not a kind of the column model; shows its code so a fault stays visible.
        out += "Kind(";
        detail::append_u64(out, uint8_t(kind));
        out += ')';
        return;
    }
    out += n;
}

// Each case writes its opening parenthesis and the shared line after the switch closes it, so a
// new case must open one too. Temporal values print as raw integers, such as Date(19000), where
// the explain text formats them.
void debug_append(std::string& out, const Literal& lit) {
    switch (lit.tag()) {
        case Literal::Tag::Int: out += "Int("; detail::append_i64(out, lit.as_int()); break;
        case Literal::Tag::Float: out += "Float("; debug_append_float(out, lit.as_float()); break;
        case Literal::Tag::Bool: out += lit.as_bool() ? "Bool(true" : "Bool(false"; break;
        case Literal::Tag::Str: out += "Str("; debug_append_str(out, lit.as_str()); break;
        case Literal::Tag::Date: out += "Date("; detail::append_i64(out, lit.as_int()); break;
        case Literal::Tag::Timestamp: out += "Timestamp("; detail::append_i64(out, lit.as_int()); break;
        case Literal::Tag::Time: out += "Time("; detail::append_i64(out, lit.as_int()); break;
        case Literal::Tag::Null: out += "Null("; debug_append(out, lit.null_kind()); break;
    }
    out += ')';
}

// An absent literal gives None and a present integer 5 gives Some(Int(5)), so a missing value
// cannot be confused with a typed null, which reads Some(Null(...)).
void debug_append(std::string& out, const OptLiteral& lit) {
    if (!lit) {
        out += "None";
        return;
    }
    out += "Some(";
    debug_append(out, *lit);
    out += ')';
}

// Quantile is the code with a parameter to show, as in "Quantile { q: 0.5 }"; the others print
// their name alone.
void debug_append(std::string& out, const AggFn& fn) {
    if (fn.code == AggFn::Quantile) {
        out += "Quantile { q: ";
        debug_append_float(out, fn.q);
        out += " }";
        return;
    }
    out += agg_code_name(fn.code);
}

// Shift shows its count in parentheses; the rolling, ewm and rank groups use named fields. A code
// outside these groups prints only its name.
void debug_append(std::string& out, const WindowFn& fn) {
    out += window_code_name(fn.code);
    if (fn.code == WindowFn::Shift) {
        out += '(';
        detail::append_i64(out, fn.n);
        out += ')';
    } else if (WindowFn::is_rolling(fn.code)) {
        out += " { size: ";
        detail::append_u64(out, fn.size);
        out += ", min_samples: ";
        detail::append_u64(out, fn.min_samples);
        out += " }";
    } else if (WindowFn::is_ewm(fn.code)) {
        out += " { alpha: ";
        debug_append_float(out, fn.alpha);
        out += " }";
    } else if (fn.code == WindowFn::Rank) {
        out += " { method: ";
        out += rank_method_name(fn.method);
        out += fn.descending ? ", descending: true }" : ", descending: false }";
    }
}

// Only the Column variant shows its message, quoted and escaped; the others print their bare name.
void debug_append(std::string& out, const KernelError& err) {
    switch (err.variant()) {
        case KernelError::Variant::Type: out += "Type"; return;
        case KernelError::Variant::Shape: out += "Shape"; return;
        case KernelError::Variant::Cancelled: out += "Cancelled"; return;
        case KernelError::Variant::Column:
            out += "Column(";
            debug_append_str(out, err.message());
            out += ')';
            return;
    }
}

namespace {

// Writes "Name { f1: v1, f2: v2 }" one field at a time.
struct Record {
    // A reference to the caller's string, so nested records append to the same text in the order
    // they run.
    std::string& out;
    bool first = true;
    Record(std::string& o, std::string_view name) : out(o) {
        out += name;
        out += " { ";
    }
    // Writes the separator and the label, then returns the string so that the caller appends the
    // value directly behind it. In debug_append(r.field("lhs"), *n.lhs) the label is written while
    // the arguments are evaluated, before the value.
    std::string& field(std::string_view name) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += ": ";
        return out;
    }
    // The closing brace comes from the destructor, so a Record must live until its last field is
    // written. A child's record ends inside the nested call and therefore closes before its
    // parent's.
    ~Record() { out += " }"; }
};

// The short form for nodes with a single operand and nothing else: Not(IsNull(Col("a"))).
void tuple(std::string& out, std::string_view name, const Expr& child) {
    out += name;
    out += '(';
    debug_append(out, child);
    out += ')';
}

// The element type selects the debug_append overload, so the same loop prints the literals of a
// set and the expressions of a partition list.
template <class T>
void list(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        debug_append(out, items[i]);
    }
    out += ']';
}

// One function per node kind keeps each level of the recursion to one small
// frame, even in unoptimised or sanitised builds.
#define DV_NODE(T) [[gnu::noinline]] void node_text(std::string& out, const Expr::T& n)

DV_NODE(Col) {
    out += "Col(";
    debug_append_str(out, n.name);
    out += ')';
}
DV_NODE(Lit) {
    out += "Lit(";
    debug_append(out, n.value);
    out += ')';
}
DV_NODE(BinOp) {
    Record r(out, "BinOp");
    r.field("op") += arith_op_name(n.op);
    debug_append(r.field("lhs"), *n.lhs);
    debug_append(r.field("rhs"), *n.rhs);
}
DV_NODE(Cmp) {
    Record r(out, "Cmp");
    r.field("op") += cmp_op_name(n.op);
    debug_append(r.field("lhs"), *n.lhs);
    debug_append(r.field("rhs"), *n.rhs);
}
DV_NODE(BoolOp) {
    Record r(out, "BoolOp");
    r.field("op") += logic_op_name(n.op);
    debug_append(r.field("lhs"), *n.lhs);
    debug_append(r.field("rhs"), *n.rhs);
}
DV_NODE(Not) { tuple(out, "Not", *n.operand); }
DV_NODE(Cast) {
    Record r(out, "Cast");
    debug_append(r.field("to"), n.to);
    debug_append(r.field("inner"), *n.inner);
}
// The name is part of the debug text, so two expressions that differ only in an alias differ here,
// while explain_expr renders them alike.
DV_NODE(Alias) {
    Record r(out, "Alias");
    debug_append_str(r.field("name"), n.name);
    debug_append(r.field("inner"), *n.inner);
}
DV_NODE(Agg) {
    Record r(out, "Agg");
    debug_append(r.field("op"), n.op);
    debug_append(r.field("inner"), *n.inner);
}
DV_NODE(AggPair) {
    Record r(out, "AggPair");
    r.field("op") += pair_agg_fn_name(n.op);
    debug_append(r.field("a"), *n.a);
    debug_append(r.field("b"), *n.b);
}
DV_NODE(IsIn) {
    Record r(out, "IsIn");
    debug_append(r.field("inner"), *n.inner);
    list(r.field("set"), n.set);
}
DV_NODE(IsNan) { tuple(out, "IsNan", *n.operand); }
DV_NODE(IsNull) { tuple(out, "IsNull", *n.operand); }
DV_NODE(Neg) { tuple(out, "Neg", *n.operand); }
DV_NODE(Abs) { tuple(out, "Abs", *n.operand); }
DV_NODE(Math) {
    Record r(out, "Math");
    r.field("op") += math_fn_name(n.op);
    debug_append(r.field("inner"), *n.inner);
}
DV_NODE(Pow) {
    Record r(out, "Pow");
    debug_append(r.field("inner"), *n.inner);
    debug_append(r.field("exp"), n.exp);
}
DV_NODE(Clip) {
    Record r(out, "Clip");
    debug_append(r.field("inner"), *n.inner);
    debug_append(r.field("lo"), n.lo);
    debug_append(r.field("hi"), n.hi);
}
DV_NODE(FillNull) {
    Record r(out, "FillNull");
    debug_append(r.field("inner"), *n.inner);
    debug_append(r.field("fill"), n.fill);
}
DV_NODE(NanToNull) { tuple(out, "NanToNull", *n.operand); }
DV_NODE(Recode) {
    Record r(out, "Recode");
    debug_append(r.field("inner"), *n.inner);
    // The same string as out, kept in a reference so that the pairs can be written by hand after
    // the label: "pairs: [(Int(1), Int(2))], default: None".
    std::string& o = r.field("pairs");
    o += '[';
    for (size_t i = 0; i < n.pairs.size(); ++i) {
        if (i) o += ", ";
        o += '(';
        debug_append(o, n.pairs[i].first);
        o += ", ";
        debug_append(o, n.pairs[i].second);
        o += ')';
    }
    o += ']';
    debug_append(r.field("default"), n.default_);
}
DV_NODE(StrContains) {
    Record r(out, "StrContains");
    debug_append(r.field("inner"), *n.inner);
    debug_append_str(r.field("pat"), n.pat);
}
DV_NODE(StrExtract) {
    Record r(out, "StrExtract");
    debug_append(r.field("inner"), *n.inner);
    debug_append_str(r.field("pat"), n.pat);
}
DV_NODE(StrLen) { tuple(out, "StrLen", *n.operand); }
DV_NODE(Year) { tuple(out, "Year", *n.operand); }
DV_NODE(Temporal) {
    Record r(out, "Temporal");
    r.field("op") += temporal_part_name(n.op);
    debug_append(r.field("inner"), *n.inner);
}
DV_NODE(Truncate) {
    Record r(out, "Truncate");
    detail::append_i64(r.field("every_ns"), n.every_ns);
    debug_append(r.field("inner"), *n.inner);
}
DV_NODE(IfElse) {
    Record r(out, "IfElse");
    debug_append(r.field("cond"), *n.cond);
    debug_append(r.field("then"), *n.then);
    debug_append(r.field("otherwise"), *n.otherwise);
}
DV_NODE(Window) {
    Record r(out, "Window");
    debug_append(r.field("op"), n.op);
    debug_append(r.field("inner"), *n.inner);
}
DV_NODE(RollingBy) {
    Record r(out, "RollingBy");
    r.field("op") += rolling_agg_name(n.op);
    debug_append(r.field("inner"), *n.inner);
    debug_append(r.field("time"), *n.time);
    detail::append_i64(r.field("window_ns"), n.window_ns);
}
DV_NODE(Over) {
    Record r(out, "Over");
    debug_append(r.field("inner"), *n.inner);
    list(r.field("partition_by"), n.partition_by);
}

#undef DV_NODE

}  // namespace

// Dispatches on the tag as explain_expr does, but to the node_text overloads of this file; both
// sets sit in unnamed namespaces and do not clash.
void debug_append(std::string& out, const Expr& e) {
    switch (e.tag()) {
#define DV_CASE(T) \
    case ExprTag::T: return node_text(out, *e.as<Expr::T>());
        DV_EXPR_NODES(DV_CASE)
#undef DV_CASE
        case ExprTag::None: break;
    }
    stop_unreachable("an expression node has a tag from 0 to 30");
}

}  // namespace dravik
