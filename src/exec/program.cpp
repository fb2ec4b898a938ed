// Compilation of expressions into slot programs, and the program walks that
// lowering and the aggregate sinks use (merging, column-versus-literal shape).
#include "exec/program.h"

#include <bit>
#include <type_traits>
#include <utility>

#include "regex/regex.h"
#include "runtime/stop.h"

#include "kernels/compare.h"
#include "kernels/isin.h"
#include "kernels/recode.h"

namespace dravik {

namespace {

// Turns an expression tree into a flat list of instructions in which operands come before their
// users and repeated subtrees share a slot. compile_program strips aliases, then Lowering walks
// the tree depth first and looks each node up in its memo before emitting it. merge_programs
// extends the sharing across finished programs, comparing instructions instead of trees, and
// match_col_cmp_lit recognises one small shape in a finished program. Both kinds of sharing
// compare float literals by bits, since 0.0 == -0.0 would otherwise let one stand in for the
// other.
constexpr std::string_view OP_NAMES[Instr::VARIANTS] = {
    "col",        "lit",       "arith",  "cmp",     "bool",         "not",          "cast",
    "is_in",      "is_nan",    "is_null", "neg",    "abs",          "math",         "pow",
    "clip",       "fill_null", "nan_to_null", "recode", "str_contains", "str_extract", "str_len",
    "year",       "temporal",  "truncate", "if_else",
};

// ---- structural comparison of subtrees with float literals by bits ----

bool float_bits_match(const Literal& a, const Literal& b) {
    // Only a pair of floats can fail here; for other tags bits add nothing to the equality already
    // tested.
    return a.tag() != Literal::Tag::Float || b.tag() != Literal::Tag::Float ||
           std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
}

// Expr equality already holds; checks every float literal pair by bits.
bool literal_bits_match(const Expr& a, const Expr& b) {
    bool ok = std::visit(
        [&](const auto& na) {
            using T = std::decay_t<decltype(na)>;
            // Relies on a == b: both nodes then hold the same alternative, so this get cannot
            // throw, and the loops below can index both lists by the length of the first.
            const T& nb = std::get<T>(b.node());
            if constexpr (std::is_same_v<T, Expr::Lit>) return float_bits_match(na.value, nb.value);
            if constexpr (std::is_same_v<T, Expr::Pow>) return float_bits_match(na.exp, nb.exp);
            if constexpr (std::is_same_v<T, Expr::Clip>)
                return float_bits_match(na.lo, nb.lo) && float_bits_match(na.hi, nb.hi);
            if constexpr (std::is_same_v<T, Expr::FillNull>) return float_bits_match(na.fill, nb.fill);
            if constexpr (std::is_same_v<T, Expr::IsIn>) {
                for (size_t i = 0; i < na.set.size(); ++i)
                    if (!float_bits_match(na.set[i], nb.set[i])) return false;
            }
            if constexpr (std::is_same_v<T, Expr::Recode>) {
                for (size_t i = 0; i < na.pairs.size(); ++i)
                    if (!float_bits_match(na.pairs[i].first, nb.pairs[i].first) ||
                        !float_bits_match(na.pairs[i].second, nb.pairs[i].second))
                        return false;
                // In equal trees the defaults are both present or both absent, so testing one side
                // is enough before reading both.
                if (na.default_ && !float_bits_match(*na.default_, *nb.default_)) return false;
            }
            return true;
        },
        a.node());
    if (!ok) return false;
    // Children are gathered by pointer so that the two lists can be walked in step; equal trees
    // give lists of the same length and order.
    std::vector<const Expr*> ca, cb;
    expr_for_each_child(a, [&](const Expr& c) { ca.push_back(&c); });
    expr_for_each_child(b, [&](const Expr& c) { cb.push_back(&c); });
    for (size_t i = 0; i < ca.size(); ++i)
        if (!literal_bits_match(*ca[i], *cb[i])) return false;
    return true;
}

// The order matters: literal_bits_match may only see trees that == has found equal. A NaN literal
// fails ==, so a subtree that holds one gets a new slot each time it occurs.
bool same_subtree(const Expr& a, const Expr& b) { return a == b && literal_bits_match(a, b); }

// The state of one compilation. instrs[i] writes slot i, and memo keeps a copy of each lowered
// node with its slot, so a subtree is found again wherever it recurs. The schema is held by
// reference and must outlive this object.
struct Lowering {
    const Schema& schema;
    std::vector<Instr> instrs;
    std::vector<std::pair<Expr, uint64_t>> memo;

    // Replaces the placeholder 0 that callers pass as dst with the next free index. Callers lower
    // their operands first, so an operand slot is smaller than the slot that reads it.
    uint64_t emit(const Expr& node, auto instr) {
        uint64_t dst = instrs.size();
        instr.dst = dst;
        instrs.emplace_back(std::move(instr));
        memo.emplace_back(node, dst);
        return dst;
    }

    // Searches the memo before dispatching on the node type. For (a + 1) * (a + 1) the left side
    // takes slots 0 for a, 1 for the literal and 2 for the sum; the right side is then found
    // whole, and the product in slot 3 reads slot 2 twice.
    KernelResult<uint64_t> lower(const Expr& node) {
        for (const auto& [e, slot] : memo)
            if (same_subtree(e, node)) return slot;
        return std::visit([&](const auto& n) -> KernelResult<uint64_t> { return lower_node(node, n); },
                          node.node());
    }

    // Operand-only nodes whose instruction has just `src`.
    template <class I>
    KernelResult<uint64_t> unary(const Expr& node, const Expr& operand) {
        uint64_t src = DV_TRY(lower(operand));
        return emit(node, I{0, src});
    }

    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Col& n) {
        // The name is resolved to a position once, here, so an evaluator has to be given its
        // columns in schema order. A name that the schema lacks is a type error.
        auto idx = schema.index_of(n.name);
        if (!idx) return fail(KernelError::type());
        return emit(node, Instr::Col{0, uint64_t(*idx)});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Lit& n) {
        return emit(node, Instr::Lit{0, n.value});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::BinOp& n) {
        uint64_t l = DV_TRY(lower(*n.lhs));
        uint64_t r = DV_TRY(lower(*n.rhs));
        return emit(node, Instr::Arith{0, l, r, n.op});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Cmp& n) {
        // The left operand goes first, and match_col_cmp_lit depends on that: it expects the left
        // side in slot 0 and the right side in slot 1.
        uint64_t l = DV_TRY(lower(*n.lhs));
        uint64_t r = DV_TRY(lower(*n.rhs));
        return emit(node, Instr::Cmp{0, l, r, n.op});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::BoolOp& n) {
        uint64_t l = DV_TRY(lower(*n.lhs));
        uint64_t r = DV_TRY(lower(*n.rhs));
        return emit(node, Instr::Bool{0, l, r, n.op});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Not& n) { return unary<Instr::Not>(node, *n.operand); }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::IsNan& n) { return unary<Instr::IsNan>(node, *n.operand); }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::IsNull& n) { return unary<Instr::IsNull>(node, *n.operand); }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Neg& n) { return unary<Instr::Neg>(node, *n.operand); }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Abs& n) { return unary<Instr::Abs>(node, *n.operand); }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::NanToNull& n) {
        return unary<Instr::NanToNull>(node, *n.operand);
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::StrLen& n) { return unary<Instr::StrLen>(node, *n.operand); }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Year& n) { return unary<Instr::Year>(node, *n.operand); }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Cast& n) {
        uint64_t src = DV_TRY(lower(*n.inner));
        return emit(node, Instr::Cast{0, src, n.to});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Math& n) {
        uint64_t src = DV_TRY(lower(*n.inner));
        return emit(node, Instr::Math{0, src, n.op});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Temporal& n) {
        uint64_t src = DV_TRY(lower(*n.inner));
        return emit(node, Instr::Temporal{0, src, n.op});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::IsIn& n) {
        uint64_t src = DV_TRY(lower(*n.inner));
        // The set is built during compilation, so a list it rejects fails here before any row is
        // read, and copies of the instruction share one read-only set.
        IsInSetRc set = DV_TRY(is_in_set_new(n.set));
        return emit(node, Instr::IsIn{0, src, std::move(set)});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Pow& n) {
        uint64_t src = DV_TRY(lower(*n.inner));
        double e;
        // Int and Float exponents both become a double, so powers of 2 and 2.0 over the same
        // operand give identical instructions that merge_programs can share. Any other tag, null
        // included, is a type error.
        if (n.exp.tag() == Literal::Tag::Int)
            e = double(n.exp.as_int());
        else if (n.exp.tag() == Literal::Tag::Float)
            e = n.exp.as_float();
        else
            return fail(KernelError::type());
        return emit(node, Instr::Pow{0, src, e});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Clip& n) {
        uint64_t src = DV_TRY(lower(*n.inner));
        return emit(node, Instr::Clip{0, src, n.lo, n.hi});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::FillNull& n) {
        uint64_t src = DV_TRY(lower(*n.inner));
        return emit(node, Instr::FillNull{0, src, n.fill});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Recode& n) {
        uint64_t src = DV_TRY(lower(*n.inner));
        // As with the is-in set, the mapping is built once, and a failure to build it ends the
        // compilation.
        RecodeMapRc map = DV_TRY(recode_map_new(n.pairs, n.default_));
        return emit(node, Instr::Recode{0, src, std::move(map)});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::StrContains& n) {
        uint64_t src = DV_TRY(lower(*n.inner));
        return emit(node, Instr::StrContains{0, src, n.pat});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::StrExtract& n) {
        uint64_t src = DV_TRY(lower(*n.inner));
        // Parsing happens here instead of during evaluation, so a pattern that does not parse
        // shows up as a type error of the whole expression.
        auto pattern = parse_pattern(n.pat);
        if (!pattern) return fail(KernelError::type());
        return emit(node, Instr::StrExtract{0, src, std::make_shared<const CompiledPattern>(std::move(*pattern))});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::Truncate& n) {
        uint64_t src = DV_TRY(lower(*n.inner));
        return emit(node, Instr::Truncate{0, src, n.every_ns});
    }
    KernelResult<uint64_t> lower_node(const Expr& node, const Expr::IfElse& n) {
        // A program is a straight list without jumps, so both branches are lowered and get their
        // slots ahead of the selection, whatever the condition will be.
        uint64_t c = DV_TRY(lower(*n.cond));
        uint64_t t = DV_TRY(lower(*n.then));
        uint64_t o = DV_TRY(lower(*n.otherwise));
        return emit(node, Instr::IfElse{0, c, t, o});
    }
    // Aggregates and windows never lower into a program: they are stages.
    static KernelResult<uint64_t> not_a_program_node() { return fail(KernelError::type()); }
    KernelResult<uint64_t> lower_node(const Expr&, const Expr::Agg&) { return not_a_program_node(); }
    KernelResult<uint64_t> lower_node(const Expr&, const Expr::AggPair&) { return not_a_program_node(); }
    KernelResult<uint64_t> lower_node(const Expr&, const Expr::Window&) { return not_a_program_node(); }
    KernelResult<uint64_t> lower_node(const Expr&, const Expr::RollingBy&) { return not_a_program_node(); }
    KernelResult<uint64_t> lower_node(const Expr&, const Expr::Over&) { return not_a_program_node(); }
    KernelResult<uint64_t> lower_node(const Expr&, const Expr::Alias&) {
        stop_unreachable("strip_alias removes every Alias before lowering");
    }
};

// Rebuilds a node with every child passed through f (Expr -> Expr).
template <class F>
Expr map_children(const Expr& e, F&& f) {
    // Edits a copy: redo puts a new box in place of each child instead of writing into the old
    // one, so e is left as it was.
    Expr::Node node = e.node();
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            auto redo = [&](ExprBox& b) { b = ExprBox(f(*b)); };
            // Columns and literals have no children. The later branches go partly by field name,
            // so a new node type whose children sit in other fields needs a branch of its own.
            if constexpr (std::is_same_v<T, Expr::Col> || std::is_same_v<T, Expr::Lit>) {
            } else if constexpr (requires { n.operand; }) {
                redo(n.operand);
            } else if constexpr (requires { n.lhs; }) {
                redo(n.lhs);
                redo(n.rhs);
            } else if constexpr (std::is_same_v<T, Expr::AggPair>) {
                redo(n.a);
                redo(n.b);
            } else if constexpr (std::is_same_v<T, Expr::IfElse>) {
                redo(n.cond);
                redo(n.then);
                redo(n.otherwise);
            } else if constexpr (std::is_same_v<T, Expr::RollingBy>) {
                redo(n.inner);
                redo(n.time);
            } else if constexpr (std::is_same_v<T, Expr::Over>) {
                redo(n.inner);
                for (Expr& p : n.partition_by) p = f(p);
            } else {
                // What is left has inner as its one child. RollingBy and Over have an inner too
                // and must be caught earlier, or their time and partition expressions would keep
                // their aliases.
                redo(n.inner);
            }
        },
        node);
    // Stripping never deepens a tree, so rebuilding cannot exceed the depth limit.
    auto rebuilt = Expr::make(std::move(node));
    DV_ASSERT(rebuilt.has_value());
    return std::move(*rebuilt);
}

// Tells whether b computes the same as a, so that one can be dropped. The comparison leaves out
// dst, because a candidate carries a fresh slot, but operand slots must be equal, so both
// instructions have to use the same slot numbering.
bool instr_identical(const Instr& a, const Instr& b) {
    if (a.tag() != b.tag()) return false;
    return std::visit(
        [&](const auto& na) -> bool {
            using T = std::decay_t<decltype(na)>;
            const T& nb = std::get<T>(b.node);
            if constexpr (std::is_same_v<T, Instr::IsIn> || std::is_same_v<T, Instr::Recode> ||
                          std::is_same_v<T, Instr::StrExtract>) {
                // These hold pointers to built parameters whose contents are not compared. Two of
                // them stay separate even when they mean the same, which costs a repeated
                // evaluation but does not change a result.
                return false;
            } else {
                bool same = true;
                std::vector<uint64_t> oa, ob;
                each_operand(na, [&](uint64_t s) { oa.push_back(s); });
                each_operand(nb, [&](uint64_t s) { ob.push_back(s); });
                if (oa != ob) return false;
                if constexpr (std::is_same_v<T, Instr::Col>) same = na.index == nb.index;
                if constexpr (std::is_same_v<T, Instr::Lit>) same = literal_same_value(na.value, nb.value);
                if constexpr (requires { na.op; }) same = na.op == nb.op;
                if constexpr (std::is_same_v<T, Instr::Cast>) same = na.to == nb.to;
                if constexpr (std::is_same_v<T, Instr::Math>) same = na.func == nb.func;
                if constexpr (std::is_same_v<T, Instr::Temporal>) same = na.part == nb.part;
                if constexpr (std::is_same_v<T, Instr::Pow>) same = na.exponent == nb.exponent;
                if constexpr (std::is_same_v<T, Instr::Clip>)
                    same = literal_same_value(na.lo, nb.lo) && literal_same_value(na.hi, nb.hi);
                if constexpr (std::is_same_v<T, Instr::FillNull>) same = literal_same_value(na.fill, nb.fill);
                if constexpr (std::is_same_v<T, Instr::StrContains>) same = na.needle == nb.needle;
                if constexpr (std::is_same_v<T, Instr::Truncate>) same = na.every == nb.every;
                return same;
            }
        },
        a.node);
}

}  // namespace

// The tag's number is the index, so OP_NAMES has to keep the order of Instr::Tag, and a new
// variant needs its name at the same position.
std::string_view instr_op_name(Instr::Tag tag) { return OP_NAMES[size_t(tag)]; }

uint64_t Instr::dst() const {
    return std::visit([](const auto& n) { return n.dst; }, node);
}
void Instr::set_dst(uint64_t d) {
    std::visit([d](auto& n) { n.dst = d; }, node);
}
std::vector<uint64_t> Instr::operands() const {
    std::vector<uint64_t> out;
    std::visit([&](const auto& n) { each_operand(n, [&](uint64_t s) { out.push_back(s); }); }, node);
    return out;
}
std::string_view Instr::op_name() const { return instr_op_name(tag()); }

bool literal_same_value(const Literal& a, const Literal& b) { return a == b && float_bits_match(a, b); }

KernelResult<Program> compile_program(const Expr& e, const Schema& schema) {
    // Aliases go first because Lowering stops when it meets one. Without them, a renamed subtree
    // also matches the bare one in the memo.
    Expr stripped = strip_alias(e);
    Lowering low{schema, {}, {}};
    uint64_t out = DV_TRY(low.lower(stripped));
    Program p;
    // Each instruction has a slot of its own, so the two counts are equal; it is read before the
    // move empties the vector.
    p.n_slots = low.instrs.size();
    p.instrs = std::move(low.instrs);
    // The root is emitted after all its operands, so out is also the highest slot.
    p.out = out;
    return p;
}

Expr strip_alias(const Expr& e) {
    // Recursing on the operand removes directly nested aliases too: an alias of an alias of x
    // gives x.
    if (const auto* a = e.as<Expr::Alias>()) return strip_alias(*a->inner);
    if (e.is<Expr::Col>() || e.is<Expr::Lit>()) return e;
    return map_children(e, [](const Expr& c) { return strip_alias(c); });
}

bool contains_agg(const Expr& e) {
    if (e.is<Expr::Agg>() || e.is<Expr::AggPair>()) return true;
    bool found = false;
    // The callback cannot end the walk early, so found makes the remaining calls do nothing once
    // an aggregate has turned up.
    expr_for_each_child(e, [&](const Expr& c) {
        if (!found && contains_agg(c)) found = true;
    });
    return found;
}

// Handles the programs one after another and renumbers operands before looking for a match, so
// sharing builds up from the leaves. For a + 1 and a * 2 the first program fills slots 0 to 2; in
// the second, a maps to slot 0, the literal 2 takes slot 3 and the product slot 4, so outs is {2,
// 4}.
MergedPrograms merge_programs(const std::vector<Program>& programs) {
    MergedPrograms m;
    for (const Program& p : programs) {
        DV_ASSERT_MSG(!p.instrs.empty(), "merged programs have instructions");
        // Translates this program's slots to merged slots. An entry stays empty until its
        // instruction has been handled, which is how an operand used before it is written gets
        // caught.
        std::vector<std::optional<uint64_t>> map(p.instrs.size());
        for (size_t i = 0; i < p.instrs.size(); ++i) {
            Instr copy = p.instrs[i];
            std::visit(
                [&](auto& n) {
                    // s refers into copy, so the renumbering leaves the input program untouched.
                    each_operand(n, [&](uint64_t& s) {
                        DV_ASSERT_MSG(s < map.size() && map[s].has_value(), "operand slot merged before use");
                        s = *map[s];
                    });
                },
                copy.node);
            uint64_t at = m.program.instrs.size();
            copy.set_dst(at);
            // The search is linear over the merged list, so the work grows with the square of the
            // instruction count. A match makes the new slot number unused, and the next
            // instruction takes it.
            std::optional<uint64_t> found;
            for (size_t k = 0; k < m.program.instrs.size() && !found; ++k)
                if (instr_identical(m.program.instrs[k], copy)) found = k;
            if (found) {
                map[i] = *found;
            } else {
                m.program.instrs.push_back(std::move(copy));
                map[i] = at;
            }
        }
        DV_ASSERT_MSG(p.out < map.size() && map[p.out].has_value(), "program out slot was written");
        m.outs.push_back(*map[p.out]);
    }
    m.program.n_slots = m.program.instrs.size();
    // This is just the last slot, which need not be the result of the last program if that result
    // was shared; results are found through outs. With no programs it is 0 although there are no
    // slots.
    m.program.out = m.program.instrs.empty() ? 0 : m.program.instrs.size() - 1;
    return m;
}

CmpOp mirror_cmp(CmpOp op) { return cmp_swap_op(op); }

// The returned literal pointer points into p, so p must outlive the result and keep its
// instructions unchanged.
std::optional<ColCmpLit> match_col_cmp_lit(const Program& p) {
    // Two operands and the comparison make exactly three instructions. A column compared with
    // itself compiles to two, because its operand is shared, and is turned down here.
    if (p.instrs.size() != 3) return std::nullopt;
    const auto* cmp = p.instrs[2].as<Instr::Cmp>();
    if (!cmp || cmp->dst != p.out) return std::nullopt;
    const Instr& a = p.instrs[0];
    const Instr& b = p.instrs[1];
    if (const auto* col = a.as<Instr::Col>()) {
        const auto* lit = b.as<Instr::Lit>();
        if (lit && cmp->lhs == col->dst && cmp->rhs == lit->dst) return ColCmpLit{col->index, cmp->op, &lit->value};
    } else if (const auto* lit = a.as<Instr::Lit>()) {
        const auto* col = b.as<Instr::Col>();
        // With the literal on the left the operator is mirrored, so the result always reads column
        // first: 5 < x comes back as x > 5.
        if (col && cmp->lhs == lit->dst && cmp->rhs == col->dst)
            return ColCmpLit{col->index, mirror_cmp(cmp->op), &lit->value};
    }
    return std::nullopt;
}

}  // namespace dravik
