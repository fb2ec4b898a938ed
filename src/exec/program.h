// Expression programs: the flat slot form of one row-wise expression. An
// expression compiles against an ordered column list (`Schema`) into
// instructions that each write one slot; whole-column evaluation
// (exec/eval_column.h), the block evaluator and the plan lowering read them.
// Also the program walks around compilation: `strip_alias`, `contains_agg`,
// `merge_programs` and `match_col_cmp_lit`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "blocks/error.h"
#include "plan/expr.h"
#include "plan/schema.h"

namespace dravik {

// Shared, read-only parameters of instructions, owned by the kernels that use them.
struct IsInSet;
struct RecodeMap;
struct CompiledPattern;

using IsInSetRc = std::shared_ptr<const IsInSet>;
using RecodeMapRc = std::shared_ptr<const RecodeMap>;
using PatternRc = std::shared_ptr<const CompiledPattern>;

// One instruction; every variant carries its out slot `dst`. The variant order
// is fixed: evaluators switch on it and operation counters map by it.
struct Instr {
    struct Col { uint64_t dst; uint64_t index; };
    struct Lit { uint64_t dst; Literal value; };
    struct Arith { uint64_t dst; uint64_t lhs; uint64_t rhs; ArithOp op; };
    struct Cmp { uint64_t dst; uint64_t lhs; uint64_t rhs; CmpOp op; };
    struct Bool { uint64_t dst; uint64_t lhs; uint64_t rhs; LogicOp op; };
    struct Not { uint64_t dst; uint64_t src; };
    struct Cast { uint64_t dst; uint64_t src; Kind to; };
    struct IsIn { uint64_t dst; uint64_t src; IsInSetRc set; };
    struct IsNan { uint64_t dst; uint64_t src; };
    struct IsNull { uint64_t dst; uint64_t src; };
    struct Neg { uint64_t dst; uint64_t src; };
    struct Abs { uint64_t dst; uint64_t src; };
    struct Math { uint64_t dst; uint64_t src; MathFn func; };
    struct Pow { uint64_t dst; uint64_t src; double exponent; };
    struct Clip { uint64_t dst; uint64_t src; Literal lo; Literal hi; };
    struct FillNull { uint64_t dst; uint64_t src; Literal fill; };
    struct NanToNull { uint64_t dst; uint64_t src; };
    struct Recode { uint64_t dst; uint64_t src; RecodeMapRc map; };
    struct StrContains { uint64_t dst; uint64_t src; std::string needle; };
    struct StrExtract { uint64_t dst; uint64_t src; PatternRc pattern; };
    struct StrLen { uint64_t dst; uint64_t src; };
    struct Year { uint64_t dst; uint64_t src; };
    struct Temporal { uint64_t dst; uint64_t src; TemporalPart part; };
    struct Truncate { uint64_t dst; uint64_t src; int64_t every; };
    struct IfElse { uint64_t dst; uint64_t cond; uint64_t then; uint64_t otherwise; };

    using Node = std::variant<Col, Lit, Arith, Cmp, Bool, Not, Cast, IsIn, IsNan, IsNull, Neg, Abs, Math, Pow,
                              Clip, FillNull, NanToNull, Recode, StrContains, StrExtract, StrLen, Year, Temporal,
                              Truncate, IfElse>;
    Node node;

    enum class Tag : uint8_t {
        Col = 0, Lit, Arith, Cmp, Bool, Not, Cast, IsIn, IsNan, IsNull, Neg, Abs, Math, Pow,
        Clip, FillNull, NanToNull, Recode, StrContains, StrExtract, StrLen, Year, Temporal, Truncate, IfElse,
    };
    static constexpr size_t VARIANTS = 25;

    template <class T>
    Instr(T v) : node(std::move(v)) {}

    Tag tag() const { return Tag(node.index()); }
    uint64_t dst() const;
    void set_dst(uint64_t d);
    // The operand slots, in field order (at most three).
    std::vector<uint64_t> operands() const;
    // The name under which executions of this variant are counted.
    std::string_view op_name() const;
    template <class T>
    const T* as() const { return std::get_if<T>(&node); }
};

// The op names by variant order.
std::string_view instr_op_name(Instr::Tag tag);

// Calls f on each operand slot of an instruction, as const or mutable
// references following the instruction's own constness.
template <class T>
void each_operand(T& n, auto&& f) {
    if constexpr (requires { n.src; }) f(n.src);
    if constexpr (requires { n.lhs; }) {
        f(n.lhs);
        f(n.rhs);
    }
    if constexpr (requires { n.cond; }) {
        f(n.cond);
        f(n.then);
        f(n.otherwise);
    }
}

// A compiled program: instruction i writes slot i; `out` is the result slot.
struct Program {
    std::vector<Instr> instrs;
    uint64_t out = 0;
    uint64_t n_slots = 0;
};

// Compiles the expression against the schema (column i of the input is entry
// i of the schema). Aggregates, windows and `over` are Type errors.
KernelResult<Program> compile_program(const Expr& e, const Schema& schema);

// A copy with every Alias node replaced by its (stripped) operand.
Expr strip_alias(const Expr& e);

// Whether any node is an aggregate (Agg or AggPair).
bool contains_agg(const Expr& e);

// Several programs merged into one where identical instructions run once;
// `outs[i]` is the merged slot holding program i's result.
struct MergedPrograms {
    Program program;
    std::vector<uint64_t> outs;
};
MergedPrograms merge_programs(const std::vector<Program>& programs);

// A program of the shape column-compared-with-literal (in either order),
// read as (column index, operator, literal).
struct ColCmpLit {
    uint64_t index;
    CmpOp op;
    const Literal* lit;
};
std::optional<ColCmpLit> match_col_cmp_lit(const Program& p);

// The operator that compares the sides swapped (Lt <-> Gt, Le <-> Ge).
CmpOp mirror_cmp(CmpOp op);

// Literals that may share one slot: equal by value and, for floats, also by
// bit pattern, so 0.0 and -0.0 stay apart (and a NaN equals nothing).
bool literal_same_value(const Literal& a, const Literal& b);

}  // namespace dravik
