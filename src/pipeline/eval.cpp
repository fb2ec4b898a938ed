// The block evaluator's slot walk, its general path through the whole-column
// kernels, the evaluation entries and the map steps over a block (see eval.h).
#include "pipeline/eval.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "blocks/layout.h"
#include "kernels/arith.h"
#include "kernels/cast.h"
#include "kernels/compare.h"
#include "kernels/fill_null.h"
#include "kernels/isin.h"
#include "kernels/logic.h"
#include "kernels/math.h"
#include "kernels/null_tests.h"
#include "kernels/recode.h"
#include "kernels/select.h"
#include "kernels/strings.h"
#include "kernels/temporal_parts.h"
#include "mask.h"
#include "pipeline/compute.h"
#include "pipeline/predicate.h"
#include "pipeline/predicate_leaves.h"
#include "regex/regex.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// The counter of each instruction variant: the one that bears its op name.
const std::array<OpCounter, Instr::VARIANTS>& counter_of_tag() {
    // The function-local static is filled once, on the first call, and only read after that, so
    // finding a counter during a block walk costs one array index. The search by name below runs
    // just while the table is built.
    static const std::array<OpCounter, Instr::VARIANTS> table = [] {
        std::array<OpCounter, Instr::VARIANTS> t{};
        for (size_t i = 0; i < Instr::VARIANTS; ++i) {
            std::string_view name = instr_op_name(Instr::Tag(i));
            size_t k = 0;
            while (k < OP_COUNTERS && OP_COUNTER_NAMES[k] != name) ++k;
            // The scan stops at OP_COUNTERS when no counter bears the op's name, which ends here
            // instead of storing an index past the counters. A new instruction variant therefore
            // needs a counter of the same name before this table can be built.
            DV_ASSERT_MSG(k < OP_COUNTERS, "every instruction has a counter");
            t[i] = OpCounter(k);
        }
        return t;
    }();
    return table;
}

// Checks the bounds only: an index past the table stops, while a slot inside the table may still
// be unwritten. Callers tell that case apart by finding neither a column nor a vector in it.
const SlotValue& read_slot(const SlotTable& slots, uint64_t i) {
    if (i >= slots.size()) stop_index(slots.size(), i);
    return slots[i];
}

// The operand as a column cell for a kernel.
CellRef operand_cell(const SlotTable& slots, uint64_t i) {
    const SlotValue& s = read_slot(slots, i);
    // A slot holds either a column cell or a vector. A cell is handed on as it is, while a vector
    // is converted on each call, so two general-path instructions reading the same vector slot
    // convert it twice.
    if (const CellRef* c = s.as_column()) return *c;
    if (const VectorRc* v = s.as_vector()) return vector_to_cell(**v);
    stop("program slots are written before use");
}

// The literal as a constant vector of `lanes` lanes.
Vector literal_vector(const Literal& lit, uint64_t lanes) {
    switch (lit.tag()) {
        case Literal::Tag::Int: return const_vector(Kind::Int, lanes, ConstValue::int_(lit.as_int()));
        case Literal::Tag::Float: return const_vector(Kind::Float, lanes, ConstValue::float_(lit.as_float()));
        case Literal::Tag::Bool: return const_vector(Kind::Bool, lanes, ConstValue::bool_(lit.as_bool()));
        case Literal::Tag::Str: return const_vector(Kind::Str, lanes, ConstValue::str(std::string(lit.as_str())));
        // The three temporal kinds share the integer payload of Int. Only the kind taken from the
        // literal keeps a date apart from a plain number in the resulting vector.
        case Literal::Tag::Date:
        case Literal::Tag::Timestamp:
        case Literal::Tag::Time: return const_vector(lit.kind(), lanes, ConstValue::int_(lit.as_int()));
        // A null literal still carries its kind, so the constant vector is a typed null and
        // instructions that look at the operand's kind find one.
        case Literal::Tag::Null: return const_vector(lit.kind(), lanes, ConstValue::null());
    }
    stop_unreachable("a literal has one of eight tags");
}

// The operand's vector when the slot holds one (a fast path needs every
// operand as a vector).
const Vector* slot_vec(const SlotTable& slots, uint64_t i) {
    // Null means the slot holds no vector, for example a column cell left by a general-path kernel
    // or a block column still in its packed form. Callers take null as a reason to decline, not as
    // an error.
    const VectorRc* v = read_slot(slots, i).as_vector();
    return v ? v->get() : nullptr;
}

// One flag for each thread, so a FastPathsOff guard changes only the evaluations run by its own
// thread. Besides fast_path it also switches off column deferral, fusion and the kept-rows
// evaluation.
thread_local bool fast_paths_off = false;

// The fast path of one instruction over its operands' lanes, or none when it
// does not apply and the general path answers.
std::optional<VectorRc> fast_path(const Instr& ins, const SlotTable& slots, uint64_t n) {
    if (fast_paths_off) return std::nullopt;
    auto one = [&](uint64_t src) { return slot_vec(slots, src); };
    // Turns a fast kernel's answer into a shared vector and passes a refusal through unchanged, so
    // each case below can return its kernel's result directly.
    auto wrap = [](std::optional<Vector> v) -> std::optional<VectorRc> {
        if (!v) return std::nullopt;
        return VectorRc::make(std::move(*v));
    };
    // Instructions with several operands, and Cast with its same-kind shortcut, are settled in
    // this first switch. Whatever breaks out of it is treated below as having at most one operand.
    switch (ins.tag()) {
        case Instr::Tag::Cmp: {
            const auto& x = *ins.as<Instr::Cmp>();
            const Vector* l = one(x.lhs);
            const Vector* r = one(x.rhs);
            // One operand that is no vector is enough to decline. The general path can read both
            // forms, since operand_cell converts a vector to a cell where needed.
            if (!l || !r) return std::nullopt;
            return wrap(cmp_dispatch(x.op, *l, *r, n));
        }
        case Instr::Tag::Arith: {
            const auto& x = *ins.as<Instr::Arith>();
            const Vector* l = one(x.lhs);
            const Vector* r = one(x.rhs);
            if (!l || !r) return std::nullopt;
            return wrap(arith_fast(x.op, *l, *r, n));
        }
        case Instr::Tag::Bool: {
            const auto& x = *ins.as<Instr::Bool>();
            const Vector* l = one(x.lhs);
            const Vector* r = one(x.rhs);
            if (!l || !r) return std::nullopt;
            return wrap(bool_fast(x.op, *l, *r, n));
        }
        case Instr::Tag::IfElse: {
            const auto& x = *ins.as<Instr::IfElse>();
            const Vector* m = one(x.cond);
            const Vector* t = one(x.then);
            const Vector* e = one(x.otherwise);
            if (!m || !t || !e) return std::nullopt;
            return wrap(if_else_fast(*m, *t, *e, n));
        }
        case Instr::Tag::Cast: {
            const auto& x = *ins.as<Instr::Cast>();
            const VectorRc* src = read_slot(slots, x.src).as_vector();
            if (!src) return std::nullopt;
            // A cast to the kind the operand already has is answered by another reference to the
            // same vector. The source slot and the result slot then share their lanes, so neither
            // may be changed in place.
            if ((*src)->kind == x.to) return *src;  // shared once more, no copy
            return wrap(cast_fast(x.to, **src, n));
        }
        default: break;
    }
    // One-operand instructions (every remaining variant with a `src` slot).
    const Vector* v = std::visit(
        [&](const auto& x) -> const Vector* {
            // The check is made at compile time for each variant: one without a `src` member
            // yields null and so ends in the general path. A new one-operand instruction whose
            // member has another name would never reach the switch below.
            if constexpr (requires { x.src; }) return one(x.src);
            else return nullptr;
        },
        ins.node);
    if (!v) return std::nullopt;
    switch (ins.tag()) {
        case Instr::Tag::Not: return wrap(not_fast(*v, n));
        // Neg and Abs share one kernel; the leading flag selects which of them it computes, false
        // here for negation and true in the next case.
        case Instr::Tag::Neg: return wrap(neg_abs_fast(false, *v, n));
        case Instr::Tag::Abs: return wrap(neg_abs_fast(true, *v, n));
        case Instr::Tag::Math: return wrap(math_fast(ins.as<Instr::Math>()->func, *v, n));
        case Instr::Tag::Pow: return wrap(pow_fast(ins.as<Instr::Pow>()->exponent, *v, n));
        case Instr::Tag::Clip: {
            const auto& x = *ins.as<Instr::Clip>();
            return wrap(clip_fast(x.lo, x.hi, *v, n));
        }
        case Instr::Tag::NanToNull: return wrap(nan_to_null_fast(*v, n));
        case Instr::Tag::IsNan: return wrap(is_nan_fast(*v, n));
        case Instr::Tag::IsNull: return wrap(is_null_fast(*v, n));
        case Instr::Tag::Year: return wrap(year_fast(*v, n));
        case Instr::Tag::Temporal: return wrap(temporal_fast(ins.as<Instr::Temporal>()->part, *v, n));
        case Instr::Tag::Truncate: return wrap(truncate_fast(ins.as<Instr::Truncate>()->every, *v, n));
        case Instr::Tag::FillNull: return wrap(fill_null_fast(ins.as<Instr::FillNull>()->fill, *v, n));
        case Instr::Tag::IsIn: {
            const auto& x = *ins.as<Instr::IsIn>();
            // Without a set there is nothing to test membership against, so the fast path declines
            // before it dereferences the pointer. The pattern of StrExtract and the map of Recode
            // are guarded in the same way.
            if (!x.set) return std::nullopt;
            return wrap(is_in_fast(*x.set, *v, n));
        }
        case Instr::Tag::StrContains: return wrap(str_contains_fast(ins.as<Instr::StrContains>()->needle, *v, n));
        case Instr::Tag::StrLen: return wrap(str_len_fast(*v, n));
        case Instr::Tag::StrExtract: {
            const auto& x = *ins.as<Instr::StrExtract>();
            if (!x.pattern) return std::nullopt;
            return wrap(str_extract_fast(*x.pattern, *v, n));
        }
        case Instr::Tag::Recode: {
            const auto& x = *ins.as<Instr::Recode>();
            if (!x.map) return std::nullopt;
            return wrap(recode_vector(*v, *x.map, n));
        }
        default: return std::nullopt;
    }
}

}  // namespace

// The earlier value is remembered rather than assumed false, so guards nest. With an outer and an
// inner guard on one thread, the inner one saves true and puts true back, and the fast paths
// return only when the outer one, which saved false, ends.
FastPathsOff::FastPathsOff() : was_(fast_paths_off) { fast_paths_off = true; }
FastPathsOff::~FastPathsOff() { fast_paths_off = was_; }

// The general path: operands are brought to column cells, the whole-column kernel runs, and its
// result goes back as a column slot. The caller stores that result, since the slot table is
// read-only here. In eval_slots this is reached only after the fast path has declined.
KernelResult<SlotValue> run_slot_program(const Instr& ins, const SlotTable& slots, OpCounts& counts) {
    // The count is raised before the kernel runs, so an instruction whose kernel fails is counted
    // too. One answered by a fast path never comes here and leaves the counts as they were.
    counts.bump(counter_of_tag()[size_t(ins.tag())]);
    // Keeps a kernel's error as it is and wraps a success as a column slot, so later fast paths
    // that need a vector will decline on this slot.
    auto col = [&](const KernelResult<CellRef>& r) -> KernelResult<SlotValue> {
        if (!r) return std::unexpected(r.error());
        return SlotValue::column(*r);
    };
    switch (ins.tag()) {
        case Instr::Tag::Col:
        // Both need something this function is not given: Col the block's columns and Lit the
        // number of lanes. The slot walk answers them itself before it would call here.
        case Instr::Tag::Lit: stop_unreachable("handled above");
        case Instr::Tag::Arith: {
            const auto& x = *ins.as<Instr::Arith>();
            CellRef l = operand_cell(slots, x.lhs), r = operand_cell(slots, x.rhs);
            return col(arith_kernel(x.op, l, r));
        }
        case Instr::Tag::Cmp: {
            const auto& x = *ins.as<Instr::Cmp>();
            CellRef l = operand_cell(slots, x.lhs), r = operand_cell(slots, x.rhs);
            return col(cmp_kernel(x.op, l, r));
        }
        case Instr::Tag::Bool: {
            const auto& x = *ins.as<Instr::Bool>();
            CellRef l = operand_cell(slots, x.lhs), r = operand_cell(slots, x.rhs);
            // Only Or is tested for; any other logic operator goes to the conjunction kernel. A
            // further operator would need a case of its own here.
            return col(x.op == LogicOp::Or ? or_kernel(l, r) : and_kernel(l, r));
        }
        case Instr::Tag::Not: return col(not_kernel(operand_cell(slots, ins.as<Instr::Not>()->src)));
        case Instr::Tag::Cast: {
            const auto& x = *ins.as<Instr::Cast>();
            return col(cast_kernel(operand_cell(slots, x.src), x.to));
        }
        case Instr::Tag::IsIn: {
            const auto& x = *ins.as<Instr::IsIn>();
            return col(is_in_kernel(operand_cell(slots, x.src), *x.set));
        }
        case Instr::Tag::IsNan: return col(is_nan_kernel(operand_cell(slots, ins.as<Instr::IsNan>()->src)));
        case Instr::Tag::IsNull: return col(is_null_kernel(operand_cell(slots, ins.as<Instr::IsNull>()->src)));
        case Instr::Tag::Neg: return col(neg_kernel(operand_cell(slots, ins.as<Instr::Neg>()->src)));
        case Instr::Tag::Abs: return col(abs_kernel(operand_cell(slots, ins.as<Instr::Abs>()->src)));
        case Instr::Tag::Math: {
            const auto& x = *ins.as<Instr::Math>();
            return col(math_kernel(operand_cell(slots, x.src), x.func));
        }
        case Instr::Tag::Pow: {
            const auto& x = *ins.as<Instr::Pow>();
            return col(pow_kernel(operand_cell(slots, x.src), x.exponent));
        }
        case Instr::Tag::Clip: {
            const auto& x = *ins.as<Instr::Clip>();
            return col(clip_kernel(operand_cell(slots, x.src), x.lo, x.hi));
        }
        case Instr::Tag::FillNull: {
            const auto& x = *ins.as<Instr::FillNull>();
            return col(fill_null_kernel(operand_cell(slots, x.src), x.fill));
        }
        case Instr::Tag::NanToNull:
            return col(nan_to_null_kernel(operand_cell(slots, ins.as<Instr::NanToNull>()->src)));
        case Instr::Tag::Recode: {
            const auto& x = *ins.as<Instr::Recode>();
            return col(recode_kernel(operand_cell(slots, x.src), *x.map));
        }
        case Instr::Tag::StrContains: {
            const auto& x = *ins.as<Instr::StrContains>();
            return col(str_contains_kernel(operand_cell(slots, x.src), x.needle));
        }
        case Instr::Tag::StrExtract: {
            const auto& x = *ins.as<Instr::StrExtract>();
            return col(str_extract_kernel(operand_cell(slots, x.src), *x.pattern));
        }
        case Instr::Tag::StrLen: return col(str_len_kernel(operand_cell(slots, ins.as<Instr::StrLen>()->src)));
        case Instr::Tag::Year: return col(year_kernel(operand_cell(slots, ins.as<Instr::Year>()->src)));
        case Instr::Tag::Temporal: {
            const auto& x = *ins.as<Instr::Temporal>();
            return col(temporal_part(operand_cell(slots, x.src), x.part));
        }
        case Instr::Tag::Truncate: {
            const auto& x = *ins.as<Instr::Truncate>();
            return col(truncate_kernel(operand_cell(slots, x.src), x.every));
        }
        case Instr::Tag::IfElse: {
            const auto& x = *ins.as<Instr::IfElse>();
            CellRef c = operand_cell(slots, x.cond), t = operand_cell(slots, x.then),
                    o = operand_cell(slots, x.otherwise);
            return col(if_else_kernel(c, t, o));
        }
    }
    stop_unreachable("an instruction has one of its variants");
}

namespace {

// Integer arithmetic reads frame-of-reference source columns in their packed
// block cells: their Col slots hold the cell until an instruction other than
// such an arithmetic reads them, which decodes the column then (once, as
// block_column_vector does); a slot still holding its cell at the end is
// decoded by whoever reads it.
struct DeferredColumns {
    // The offset by one leaves 0 free to mean "not deferred". Block column 0 in slot 3 is stored
    // as column[3] = 1, and decode subtracts the one again.
    std::vector<uint64_t> column;  // per slot: the block column + 1, or 0
    // False when the program has no use for packed cells. The column list then stays empty, and
    // holds answers false before it looks at it.
    bool any = false;

    // Decides from the program alone whether keeping cells can pay: it needs a step that can read
    // one in place, namely Add, Sub or Mul, an equality with a text literal, or membership in an
    // integer set with small members. Whether a given column is in a suitable form is decided for
    // each block when its Col instruction runs.
    static bool wanted(const Program& p) {
        if (fast_paths_off) return false;
        // The slots holding a text literal (a Views column's equality partner).
        auto text_literal = [&](uint64_t slot) {
            // The first literal found writing the slot decides; a slot written by something else,
            // such as a column read, is no text literal.
            for (const Instr& ins : p.instrs)
                if (const auto* l = ins.as<Instr::Lit>(); l && l->dst == slot) return l->value.tag() == Literal::Tag::Str;
            return false;
        };
        for (const Instr& ins : p.instrs) {
            if (const auto* a = ins.as<Instr::Arith>())
                if (a->op == ArithOp::Add || a->op == ArithOp::Sub || a->op == ArithOp::Mul) return true;
            if (const auto* c = ins.as<Instr::Cmp>())
                if ((c->op == CmpOp::Eq || c->op == CmpOp::Ne) && (text_literal(c->lhs) || text_literal(c->rhs)))
                    return true;
            // The remaining reader of packed cells is zoned_membership. The set must exist, hold
            // integers and have a non-empty small_members list, or this instruction gives no
            // reason to defer.
            if (const auto* m = ins.as<Instr::IsIn>())
                if (m->set && m->set->variant == IsInSet::Variant::Int && !m->set->small_members.empty()) return true;
        }
        return false;
    }
    // The test of `any` comes first because the list is empty without it. The size test lets a
    // slot number past the list count as not deferred, and the later slot read reports it.
    bool holds(uint64_t slot) const { return any && slot < column.size() && column[slot] != 0; }
    // Decodes a deferred slot the instruction reads.
    Result<bool> decode(SlotTable& slots, std::span<BlockColumn> columns, uint64_t slot) {
        // A slot that is not deferred needs no work. The returned bool carries no information; the
        // Result type is there so that a failed decode can be reported.
        if (!holds(slot)) return true;
        const uint64_t index = column[slot] - 1;
        // The mark goes away together with the cell: after this the slot holds a vector, and every
        // later holds, packed_side_of or fast path must treat it as one. A second reader of the
        // slot then finds nothing left to decode.
        column[slot] = 0;
        slots[slot] = SlotValue::vector(DV_TRY(block_column_vector(columns[index])));
        return true;
    }
};

// A slot as a side of the packed arithmetic: its packed cell while deferred,
// else its vector (none for a column cell of the general path).
PackedArithSide packed_side_of(const SlotTable& slots, const DeferredColumns& d, uint64_t slot) {
    // At most one of the two members gets set. When both stay null the slot holds a column cell
    // that is not deferred, and the callers decline.
    PackedArithSide s;
    if (d.holds(slot)) s.packed = read_slot(slots, slot).as_column()->get();
    else s.vec = slot_vec(slots, slot);
    return s;
}

// A block column kept as its cell for a text equality read in place.
bool views_cell(const Cell* c, uint64_t n) { return c->enc() == Encoding::Views && c->lanes >= n; }

// Eq or Ne of a deferred Views column and a text constant, read where the
// views lie (nulls from the block's mask), or none.
std::optional<VectorRc> views_equality(const Instr::Cmp& x, const SlotTable& slots, const DeferredColumns& d,
                                       uint64_t n) {
    if (x.op != CmpOp::Eq && x.op != CmpOp::Ne) return std::nullopt;
    const bool left = d.holds(x.lhs);
    // Equal answers mean both sides are deferred or neither is. Exactly one deferred side is
    // needed, since the other has to be the constant; the side it stands on does not matter for
    // equality.
    if (left == d.holds(x.rhs)) return std::nullopt;
    const Cell* cell = read_slot(slots, left ? x.lhs : x.rhs).as_column()->get();
    // The other operand must be a constant vector holding a present string, with no validity lanes
    // of its own. A null literal has another tag and is refused here, so the null rules of the
    // ordinary comparison apply to it.
    const Vector* other = slot_vec(slots, left ? x.rhs : x.lhs);
    const auto* k = other ? other->lanes.as<vec::Lanes::Const>() : nullptr;
    if (!views_cell(cell, n) || !k || k->value.tag != ConstValue::Tag::Str || !k->value.s || other->validity)
        return std::nullopt;
    std::optional<std::vector<uint8_t>> out = views_text_equality(cell, n, x.op, *k->value.s);
    if (!out) return std::nullopt;
    const uint8_t* mask = block_mask(cell);
    // Left empty when the block has no mask, which gives a result without nulls. Otherwise the
    // column's nulls become the result's nulls, because the constant side adds none.
    std::optional<std::vector<uint8_t>> valid;
    if (mask) valid = mask_lane_bytes(n, mask);
    return VectorRc::make(bool_lanes_vector(std::move(*out), std::move(valid)));
}

// The membership of a deferred integer column answered from its cell's zone
// map, or none.
std::optional<VectorRc> zoned_membership(const Instr::IsIn& x, const SlotTable& slots, const DeferredColumns& d,
                                         uint64_t n) {
    // Only a column still held as its cell can be answered this way, as the zone map belongs to
    // the cell. Once another instruction has decoded the slot, the membership goes through
    // fast_path instead.
    if (!x.set || !d.holds(x.src)) return std::nullopt;
    std::optional<Vector> v = is_in_zone_fast(*x.set, read_slot(slots, x.src).as_column()->get(), n);
    if (!v) return std::nullopt;
    return VectorRc::make(std::move(*v));
}

// The arithmetic over at least one packed column slot, or none.
std::optional<VectorRc> packed_arith(const Instr::Arith& x, const SlotTable& slots, const DeferredColumns& d,
                                     uint64_t n) {
    // With no packed side there is nothing to gain here, and fast_path handles two plain vectors.
    // Mixed operands are accepted: one side may be a packed cell and the other a vector, such as a
    // literal's constant.
    if (!d.holds(x.lhs) && !d.holds(x.rhs)) return std::nullopt;
    auto side = [&](uint64_t slot) { return packed_side_of(slots, d, slot); };
    const PackedArithSide l = side(x.lhs), r = side(x.rhs);
    // A side with neither form is a general-path column cell. Declining makes the caller decode
    // the deferred operands and try the other paths.
    if ((!l.packed && !l.vec) || (!r.packed && !r.vec)) return std::nullopt;
    std::optional<Vector> v = arith_packed_fast(x.op, l, r, n);
    if (!v) return std::nullopt;
    return VectorRc::make(std::move(*v));
}

// Whether the instruction reads the slot.
bool reads_slot(const Instr& ins, uint64_t slot) {
    return std::visit(
        [slot](const auto& x) {
            // The flag collects over all operands, so an instruction that reads the slot twice
            // still answers true once. fusion_partner has to tell that case apart itself.
            bool r = false;
            each_operand(x, [&](uint64_t s) { r = r || s == slot; });
            return r;
        },
        ins.node);
}

// The later arithmetic instruction an arithmetic one feeds and nothing else
// reads (its value is no result of the program): the pair may run fused.
std::optional<size_t> fusion_partner(const Program& p, size_t k) {
    const auto* a = p.instrs[k].as<Instr::Arith>();
    // Mod is never fused. A step that writes the out slot cannot be held back either, because its
    // value is read after the walk and a fused step never writes its slot.
    if (!a || a->op == ArithOp::Mod || a->dst == p.out) return std::nullopt;
    std::optional<size_t> reader;
    for (size_t j = k + 1; j < p.instrs.size(); ++j) {
        if (!reads_slot(p.instrs[j], a->dst)) continue;
        // A second reader rules the pair out: the fused run leaves the first step's slot
        // unwritten, so another instruction reading it would find nothing.
        if (reader) return std::nullopt;
        const auto* b = p.instrs[j].as<Instr::Arith>();
        // The reader must take the value on exactly one side. For b = t * t, with t the first
        // step's result, both comparisons are true and therefore equal, so the pair is refused;
        // the fused kernels take one inner result and one other operand.
        if (!b || b->op == ArithOp::Mod || (b->lhs == a->dst) == (b->rhs == a->dst)) return std::nullopt;
        reader = j;
    }
    return reader;
}

// The two instructions in one pass with packed column slots among their
// operands: the waiting step's constant applied to each chunk as its side is
// read. None unless one operand of the waiting step is a present Int
// constant.
std::optional<VectorRc> fused_packed_pair(const Instr::Arith& a, const Instr::Arith& b, const SlotTable& slots,
                                          const DeferredColumns& d, uint64_t n) {
    // Records on which side of the second step the first result stands, which matters for Sub.
    // With b = s0 - t the inner result is on the right, so inner_left is false and the other
    // operand is s0.
    const bool inner_left = b.lhs == a.dst;
    const uint64_t other = inner_left ? b.rhs : b.lhs;
    // Gives the slot's constant only when it is an Int that is present. A deferred slot is refused
    // first because it holds a cell, and a null constant fails the tag test.
    auto int_const = [&](uint64_t slot) -> const ConstValue* {
        if (d.holds(slot)) return nullptr;
        const Vector* v = slot_vec(slots, slot);
        const auto* k = v ? v->lanes.as<vec::Lanes::Const>() : nullptr;
        return k && v->kind == Kind::Int && k->value.tag == ConstValue::Tag::Int ? &k->value : nullptr;
    };
    const ConstValue* cl = int_const(a.lhs);
    // The left operand is tried first, so with two constants the left one becomes the applied
    // constant and the right one is read as the lanes.
    const ConstValue* c = cl ? cl : int_const(a.rhs);
    if (!c) return std::nullopt;
    const PackedArithSide lanes = packed_side_of(slots, d, cl ? a.rhs : a.lhs), o = packed_side_of(slots, d, other);
    if ((!lanes.packed && !lanes.vec) || (!o.packed && !o.vec)) return std::nullopt;
    // For a = 100 - s1 and b = s0 * a, the constant is 100 and stands on the left, the lanes come
    // from s1, inner_left is false and the other operand is s0. The constant's side has to be
    // passed on, or 100 - s1 could not be told from s1 - 100.
    std::optional<Vector> v = arith_packed_fused_fast(a.op, lanes, c->i, cl != nullptr, b.op, inner_left, o, n);
    if (!v) return std::nullopt;
    return VectorRc::make(std::move(*v));
}

// The two instructions in one pass over their operands' vectors, or none.
std::optional<VectorRc> fused_pair(const Instr::Arith& a, const Instr::Arith& b, const SlotTable& slots,
                                   const DeferredColumns& d, uint64_t n) {
    const bool inner_left = b.lhs == a.dst;
    const uint64_t other = inner_left ? b.rhs : b.lhs;
    // One deferred operand is enough to choose the packed form, as such a slot has no vector for
    // the code below. If that form declines, the answer is none; the walk then runs the two steps
    // singly, where deferred operands can still be decoded.
    if (d.holds(a.lhs) || d.holds(a.rhs) || d.holds(other)) return fused_packed_pair(a, b, slots, d, n);
    const Vector* x = slot_vec(slots, a.lhs);
    const Vector* y = slot_vec(slots, a.rhs);
    const Vector* z = slot_vec(slots, other);
    if (!x || !y || !z) return std::nullopt;
    std::optional<Vector> v = arith_fused_fast(a.op, *x, *y, b.op, inner_left, *z, n);
    if (!v) return std::nullopt;
    return VectorRc::make(std::move(*v));
}

// Programs longer than this run their steps one by one: the search for a
// step's readers is repeated on every block.
constexpr size_t FUSE_MAX_INSTRS = 32;

// The slot walk; with `fuse` set only the out slot is read afterwards, so an
// arithmetic step that feeds one other may wait for it and run fused with it.
Result<SlotTable> eval_slots(const Program& p, std::span<BlockColumn> columns, uint64_t n, OpCounts& counts,
                             bool fuse) {
    // The table is new for each block and its slots start unwritten. A slot is filled when its
    // instruction has run, or stays empty if that instruction was fused into its partner.
    SlotTable slots(p.n_slots);
    DeferredColumns deferred;
    if (DeferredColumns::wanted(p)) {
        deferred.column.assign(p.n_slots, 0);
        deferred.any = true;
    }
    // The default branch below for one instruction.
    auto run = [&](const Instr& ins) -> Result<SlotValue> {
        // Steps that can read packed cells get the first try while the cells are still there. The
        // decode further down replaces them, so it has to come after these attempts.
        if (deferred.any) {
            if (const auto* a = ins.as<Instr::Arith>()) {
                if (std::optional<VectorRc> fast = packed_arith(*a, slots, deferred, n))
                    return SlotValue::vector(std::move(*fast));
            }
            if (const auto* c = ins.as<Instr::Cmp>()) {
                if (std::optional<VectorRc> fast = views_equality(*c, slots, deferred, n))
                    return SlotValue::vector(std::move(*fast));
            }
            if (const auto* m = ins.as<Instr::IsIn>()) {
                if (std::optional<VectorRc> fast = zoned_membership(*m, slots, deferred, n))
                    return SlotValue::vector(std::move(*fast));
            }
            // Any other reader gets the decoded column.
            std::optional<EngineError> error;
            // Every deferred operand is decoded, including those of an arithmetic, equality or
            // membership whose packed form has just declined. fast_path and the kernels then see
            // ordinary vectors.
            std::visit(
                [&](const auto& x) {
                    auto read = [&](uint64_t slot) {
                        // After a first failure the other operands are left alone, so the error
                        // reported is that of the earliest operand that failed.
                        if (error) return;
                        if (auto r = deferred.decode(slots, columns, slot); !r) error = r.error();
                    };
                    each_operand(x, read);
                },
                ins.node);
            if (error) return fail(std::move(*error));
        }
        // The fast path comes first and the whole-column kernels are the fallback. Both must give
        // the same values, since which one answers depends on the form of the operands and on the
        // thread's flag.
        if (std::optional<VectorRc> fast = fast_path(ins, slots, n)) return SlotValue::vector(std::move(*fast));
        KernelResult<SlotValue> r = run_slot_program(ins, slots, counts);
        if (!r) return fail(r.error().to_engine());
        return std::move(*r);
    };
    // The arithmetic instruction waiting for its partner, and the partner.
    std::optional<size_t> waiting;
    // Has a meaning only while `waiting` is set; 0 is just a starting value.
    size_t partner = 0;
    for (size_t k = 0; k < p.instrs.size(); ++k) {
        const Instr& ins = p.instrs[k];
        const uint64_t dst = ins.dst();
        SlotValue value;
        switch (ins.tag()) {
            case Instr::Tag::Col: {
                const uint64_t index = ins.as<Instr::Col>()->index;
                if (index >= columns.size()) stop_index(columns.size(), index);
                // The mark list has p.n_slots entries. A destination beyond it skips deferral and
                // is stopped by the bounds check at the end of the loop.
                if (deferred.any && dst < deferred.column.size()) {
                    if (const LaneSourceRc* src = columns[index].source()) {
                        CellRef cell = (*src)->cell();
                        // The cell is kept if any of the three readers could use it. Which
                        // instruction will read the slot is not looked at; an unsuitable reader
                        // simply causes the decode then.
                        if (cell && (packed_arith_cell(cell.get(), n) || views_cell(cell.get(), n) ||
                                     is_in_zone_cell(cell.get(), n))) {
                            // The mark and the cell have to be set together: holds lets its
                            // callers read the slot as a column without testing for null. The
                            // break goes on to the common store below.
                            deferred.column[dst] = index + 1;
                            value = SlotValue::column(std::move(cell));
                            break;
                        }
                    }
                    // The column is decoded at once in this case, so any mark on the slot is
                    // cleared to agree with the vector it is about to hold.
                    deferred.column[dst] = 0;
                }
                value = SlotValue::vector(DV_TRY(block_column_vector(columns[index])));
                break;
            }
            case Instr::Tag::Lit:
                // An empty block still gets a constant of one lane: n = 0 gives max(0, 1) = 1, and
                // n = 500 gives 500.
                value = SlotValue::vector(VectorRc::make(literal_vector(ins.as<Instr::Lit>()->value, std::max<uint64_t>(n, 1))));
                break;
            default:
                // The partner index came from fusion_partner, which looks only at later
                // instructions and accepts only arithmetic. The walk therefore always gets here
                // for a waiting step, and both casts to Arith below succeed.
                if (waiting && k == partner) {
                    // The waiting step and this one fused, else one after the other.
                    const Instr& first = p.instrs[*waiting];
                    // Cleared before the pair runs, so a later step may start a new pair. The
                    // partner itself is not offered as a waiting step: in a chain a, b, c where
                    // each feeds the next, a and b are paired and c runs alone.
                    waiting.reset();
                    if (std::optional<VectorRc> both = fused_pair(*first.as<Instr::Arith>(), *ins.as<Instr::Arith>(),
                                                                  slots, deferred, n)) {
                        value = SlotValue::vector(std::move(*both));
                        break;
                    }
                    // The waiting step skipped the common bounds check when it was put off, so its
                    // destination is checked here before the write.
                    if (first.dst() >= slots.size()) stop_index(slots.size(), first.dst());
                    // Fusion declined, so the first step runs now and fills its slot; only then
                    // can the current step, run below, read that operand.
                    slots[first.dst()] = DV_TRY(run(first));
                } else if (fuse && !waiting && !fast_paths_off && p.instrs.size() <= FUSE_MAX_INSTRS) {
                    // Only one step waits at a time; the instructions between it and its partner
                    // run as usual. The waiting step reads its operands when the partner is
                    // reached, so nothing in between may overwrite those slots. If it finds a
                    // deferred operand decoded by then, it uses the vector.
                    if (std::optional<size_t> j = fusion_partner(p, k)) {
                        waiting = k;
                        partner = *j;
                        // Leaves the loop body before the common store, so nothing is written to
                        // this step's slot for now.
                        continue;  // its slot stays unwritten: only the partner reads it
                    }
                }
                value = DV_TRY(run(ins));
                break;
        }
        if (dst >= slots.size()) stop_index(slots.size(), dst);
        slots[dst] = std::move(value);
    }
    return slots;
}

}  // namespace

// Runs without fusion, so every instruction writes its slot and callers may read any of them
// afterwards, not just the out slot.
Result<SlotTable> eval_block_expr(const Program& p, std::span<BlockColumn> columns, uint64_t n, OpCounts& counts) {
    return eval_slots(p, columns, n, counts, false);
}

// Accepts both forms a slot can end in. A vector is shared, while a column cell, from a
// whole-column kernel or a block column nobody decoded, is turned into a new vector on each call.
VectorRc slot_vector(const SlotValue& v) {
    if (const VectorRc* x = v.as_vector()) return *x;
    if (const CellRef* c = v.as_column()) return VectorRc::make(vector_from_cell(c->get()));
    stop("program slots are written before use");
}

// Evaluates a program for its single result. As no other slot is read afterwards, fusion is
// allowed, and fusion_partner makes sure the step writing p.out is never the one put off.
Result<VectorRc> eval_out_slot(const Program& p, std::span<BlockColumn> columns, uint64_t n, OpCounts& counts) {
    SlotTable slots = DV_TRY(eval_slots(p, columns, n, counts, true));
    if (p.out >= slots.size()) stop_index(slots.size(), p.out);
    // Takes the value out of the table, which is dropped on return, so no copy of the slot is
    // made.
    SlotValue out = std::exchange(slots[p.out], SlotValue{});
    if (!out.written()) stop("the out slot is always written");
    return slot_vector(out);
}

// Evaluates a program at the selected rows only, for one narrow shape. An empty optional is no
// failure: it tells the caller to evaluate over all rows and gather. No counts are raised on this
// path.
Result<std::optional<VectorRc>> eval_out_slot_kept(const Program& p, std::span<BlockColumn> columns, uint64_t n,
                                                   Selection sel) {
    if (fast_paths_off || sel.empty()) return std::optional<VectorRc>{};
    // Column reads and exactly two arithmetic steps, the first feeding the
    // second alone, whose value is the result.
    std::optional<size_t> first, second;
    for (size_t k = 0; k < p.instrs.size(); ++k) {
        const Instr::Tag t = p.instrs[k].tag();
        if (t == Instr::Tag::Col) continue;
        // A literal, a comparison or a third arithmetic step ends the attempt. The assignment
        // below fills `first` at the first arithmetic step and `second` at the next.
        if (t != Instr::Tag::Arith || second) return std::optional<VectorRc>{};
        (first ? second : first) = k;
    }
    // Comparing with `second` demands that fusion_partner found a reader and that it is this very
    // step. That also rules out Mod in either step, a first result used twice, and a first step
    // that writes the out slot.
    if (!second || p.instrs[*second].dst() != p.out || fusion_partner(p, *first) != second)
        return std::optional<VectorRc>{};
    const auto& a = *p.instrs[*first].as<Instr::Arith>();
    const auto& b = *p.instrs[*second].as<Instr::Arith>();
    const bool inner_left = b.lhs == a.dst;
    // The three operands straight from the columns their slots read, with no
    // slot table: a plain block cell without a mask is lent to a vector on
    // the stack (nothing to decode, so nothing worth keeping in the block),
    // any other column is decoded once and kept there.
    Vector lent[3];
    // Holds borrowed pointers: each points into a column's own vector or at an entry of `lent`, so
    // both must outlive the arithmetic call below.
    const Vector* ops[3] = {};
    // The operands in the order the fused kernel takes them. For a = s0 * s1 and b = s2 - a,
    // inner_left is false and the list is s0, s1, s2.
    const uint64_t want[3] = {a.lhs, a.rhs, inner_left ? b.rhs : b.lhs};
    for (int k = 0; k < 3; ++k) {
        // Uses the slot number as an instruction index, which finds the column read only where the
        // two numbers agree. The next line checks that by the destination; a program numbered
        // otherwise just gets no answer here.
        const auto* c = want[k] < p.instrs.size() ? p.instrs[want[k]].as<Instr::Col>() : nullptr;
        if (!c || c->dst != want[k]) return std::optional<VectorRc>{};
        if (c->index >= columns.size()) stop_index(columns.size(), c->index);
        BlockColumn& col = columns[c->index];
        // A vector the column already has is used first, so a column decoded earlier is not
        // converted again.
        if (const VectorRc* vr = col.vector()) {
            ops[k] = vr->get();
        } else if (const Cell* cell = held_source_cell(col);
                   cell && cell->enc() == Encoding::Plain && !block_mask(cell)) {
            lent[k] = vector_from_cell(cell);
            ops[k] = &lent[k];
        } else {
            const VectorRc v = DV_TRY(block_column_vector(col));
            ops[k] = v.get();  // the column keeps a reference of its own
        }
    }
    std::optional<Vector> v = arith_fused_kept(a.op, *ops[0], *ops[1], b.op, inner_left, *ops[2], n, sel, true);
    // The kernel may refuse the operands, for example their kinds or layouts, and the caller then
    // takes the full evaluation.
    if (!v) return std::optional<VectorRc>{};
    return std::optional<VectorRc>{VectorRc::make(std::move(*v))};
}

Result<std::vector<VectorRc>> eval_requested_slots(const Program& p, std::span<BlockColumn> columns, uint64_t n,
                                                   std::span<const uint64_t> wanted, OpCounts& counts) {
    // Uses the walk without fusion because any slot may be asked for, and a fused first step would
    // leave its slot empty.
    SlotTable slots = DV_TRY(eval_block_expr(p, columns, n, counts));
    std::vector<VectorRc> out;
    out.reserve(wanted.size());
    // The results follow the order of `wanted`, not that of the slots, and a slot asked for twice
    // appears twice.
    for (uint64_t i : wanted) {
        if (i >= slots.size()) stop_index(slots.size(), i);
        if (!slots[i].written()) stop("requested slots are always written");
        out.push_back(slot_vector(slots[i]));
    }
    return out;
}

namespace {

// The rows a Bool predicate result keeps: true and valid.
std::vector<uint32_t> kept_rows(const Vector& v) {
    std::vector<uint32_t> sel;
    // Reads a row's validity; without validity lanes every row counts as valid. An index past the
    // lanes stops instead of being taken as null.
    auto valid = [&](uint64_t i) {
        if (!v.validity) return true;
        if (i >= v.validity->size()) stop_index(v.validity->size(), i);
        return ((*v.validity)[i] & 1) != 0;
    };
    if (const auto* b = v.lanes.as<vec::Lanes::Bool>()) {
        if (!v.validity) return kept_row_indexes(b->values);
        // Only the lanes that have a validity entry can be combined. With 5 values and 4 entries,
        // known is 4 and lane 4 is left for the loop below.
        const size_t len = b->values.size(), known = std::min<size_t>(len, v.validity->size());
        // A lane without a validity entry is harmless while its value is false, since it is not
        // kept either way. A true one stops, which matches the bit-packed case, where validity is
        // read only for set bits.
        for (size_t i = known; i < len; ++i)
            if (b->values[i] & 1) stop_index(known, i);
        std::vector<uint8_t> kept(known);
        // Values 1, 1, 0 with validity 1, 0, 1 give 1, 0, 0: the null second row is dropped just
        // like the false third one.
        for (size_t i = 0; i < known; ++i) kept[i] = b->values[i] & (*v.validity)[i];
        return kept_row_indexes(kept);
    } else if (const auto* bits = v.lanes.as<vec::Lanes::BoolBits>()) {
        const Cell* c = bits->cell.get();
        // The bits lie lowest first within each byte: row 10 is bit 2 of byte 1, as 10 >> 3 = 1
        // and 10 & 7 = 2.
        for (uint64_t i = 0; i < c->lanes; ++i)
            if (((c->payload[i >> 3] >> (i & 7)) & 1) && valid(i)) sel.push_back(uint32_t(i));
    } else if (const auto* k = v.lanes.as<vec::Lanes::Const>()) {
        // A true constant keeps every row, 0 up to its lane count less one. A false or null
        // constant fails the test and leaves the selection empty.
        if (k->value.tag == ConstValue::Tag::Bool && k->value.b) {
            sel.resize(k->lanes);
            for (uint64_t i = 0; i < k->lanes; ++i) sel[i] = uint32_t(i);
        }
    } else {
        stop_unreachable("predicates type to Bool, see schema::expr_kind");
    }
    return sel;
}

}  // namespace

// Recognises a program that only passes a block column through: one column read that writes the
// out slot. Callers can then share or gather that column without running the evaluator.
std::optional<uint64_t> bare_column(const Program& p) {
    if (p.instrs.size() != 1) return std::nullopt;
    const auto* c = p.instrs[0].as<Instr::Col>();
    if (!c || c->dst != p.out) return std::nullopt;
    return c->index;
}

// Applies the steps in order, each to the block the one before it left. `names` is changed in
// place and runs parallel to the block's columns, so the two must be updated together.
Result<Block> eval_projection(Block block, std::span<const MapStep> steps, std::vector<std::string>& names,
                              bool apply_filters, OpCounts& counts) {
    for (const MapStep& step : steps) {
        // With filters applied, a block without rows ends the walk at once. The remaining
        // projections neither run nor change `names`, so an empty result may have fewer or other
        // columns than a full one.
        if (apply_filters && block.rows == 0) return block;
        if (const auto* f = std::get_if<MapStep::Filter>(&step.v)) {
            // When the caller asks for no filtering, the predicate is not even evaluated and the
            // rows stay as they are.
            if (!apply_filters) continue;
            VectorRc pred = DV_TRY(eval_out_slot(f->predicate, block.columns, block.rows, counts));
            std::vector<uint32_t> sel = kept_rows(*pred);
            // The kept rows are gathered into a new block, so later steps see only those rows,
            // numbered from 0 again.
            if (block.rows > 0) block = DV_TRY(block_take(block.columns, sel));
            continue;
        }
        const auto& proj = std::get<MapStep::Project>(step.v);
        // All results are collected before any is put in place, so each expression reads the
        // columns as they were before the step. With a = b and b = a in one step, the two columns
        // swap.
        std::vector<std::pair<std::string, BlockColumn>> fresh;
        fresh.reserve(proj.exprs.size());
        for (const auto& [name, prog] : proj.exprs) {
            if (auto index = bare_column(prog)) {
                if (*index >= block.columns.size()) stop_index(block.columns.size(), *index);
                // The column is copied rather than moved, because another expression of this step
                // may read or pass on the same one.
                fresh.emplace_back(name, block.columns[*index]);
            } else {
                VectorRc v = DV_TRY(eval_out_slot(prog, block.columns, block.rows, counts));
                fresh.emplace_back(name, BlockColumn::of(std::move(v)));
            }
        }
        // A select replaces the whole column list, in the order of its expressions. Without it,
        // the step only replaces or adds columns, as below.
        if (proj.select) {
            block.columns.clear();
            names.clear();
            for (auto& [name, column] : fresh) {
                names.push_back(std::move(name));
                block.columns.push_back(std::move(column));
            }
            continue;
        }
        // A known name takes over that column's position and a new one goes to the end: names a, b
        // with fresh b, c become a, b, c. A name given twice in one step is found the second time,
        // so its last value stays.
        for (auto& [name, column] : fresh) {
            size_t k = 0;
            while (k < names.size() && names[k] != name) ++k;
            if (k < names.size()) {
                DV_ASSERT_MSG(k < block.columns.size(), "every name has its column");
                block.columns[k] = std::move(column);
            } else {
                names.push_back(std::move(name));
                block.columns.push_back(std::move(column));
            }
        }
    }
    return block;
}

// Like eval_projection with filters applied, for a block that may carry a selection of rows not
// yet gathered. Gathering is put off to the last projection, so columns that step discards are
// never gathered.
Result<Block> eval_projection_kept(Block block, std::span<const MapStep> steps, std::vector<std::string>& names,
                                   OpCounts& counts) {
    const auto* last = steps.empty() ? nullptr : std::get_if<MapStep::Project>(&steps.back().v);
    if (!block.selection || !last) {
        // Without a selection, or when the last step is no projection, all steps run over the
        // block's full rows. A selection still present afterwards is then gathered from every
        // column.
        block = DV_TRY(eval_projection(std::move(block), steps, names, true, counts));
        if (block.selection) block = DV_TRY(block_take(block.columns, Selection(*block.selection)));
        return block;
    }
    block = DV_TRY(eval_projection(std::move(block), steps.first(steps.size() - 1), names, true, counts));
    // The earlier steps may hand back a block that no longer has a selection. Nothing is left to
    // gather then, and the last step runs in the ordinary way.
    if (!block.selection) return eval_projection(std::move(block), steps.last(1), names, true, counts);
    // The row list is taken out of the block and stays here while `sel` is in use. It is given to
    // keep_spare_selection only at the end, when the last column has been gathered.
    std::vector<uint32_t> kept = std::move(*block.selection);
    block.selection.reset();
    const Selection sel(kept);
    // The step's columns at the kept rows: a passed column gathered, a
    // computed one evaluated there when its program allows, else over every
    // row and gathered.
    // The passed columns are gathered together, in one walk of the rows.
    std::vector<const BlockColumn*> passed;
    for (const auto& e : last->exprs)
        if (auto index = bare_column(e.second)) {
            if (*index >= block.columns.size()) stop_index(block.columns.size(), *index);
            // Pointers into block.columns, valid because that list is not resized before the
            // gather. The order is that of the expressions, and a column passed twice is listed
            // twice.
            passed.push_back(&block.columns[*index]);
        }
    std::vector<BlockColumn> taken = DV_TRY(columns_take(passed, sel, true));
    size_t next_taken = 0;
    std::vector<std::pair<std::string, BlockColumn>> fresh;
    fresh.reserve(last->exprs.size());
    for (const auto& [name, prog] : last->exprs) {
        if (bare_column(prog)) {
            // Works because this loop meets the bare columns in the same order as the loop that
            // listed them, so the counter always points at the matching gathered column.
            fresh.emplace_back(name, std::move(taken[next_taken++]));
            continue;
        }
        std::optional<VectorRc> at_kept = DV_TRY(eval_out_slot_kept(prog, block.columns, block.rows, sel));
        if (!at_kept) {
            // The evaluation covers all block.rows rows, including those not selected, and the
            // next line picks the kept ones. The result then has sel.size() lanes like every other
            // column of the output block.
            VectorRc all = DV_TRY(eval_out_slot(prog, block.columns, block.rows, counts));
            at_kept = VectorRc::make(vector_take(*all, sel.data(), sel.size()));
        }
        fresh.emplace_back(name, BlockColumn::of(std::move(*at_kept)));
    }
    Block out;
    out.rows = sel.size();
    if (last->select) {
        names.clear();
        out.columns.reserve(fresh.size());
        for (auto& [name, column] : fresh) {
            names.push_back(std::move(name));
            out.columns.push_back(std::move(column));
        }
        keep_spare_selection(std::move(kept));
        return out;
    }
    // As eval_projection places them; the block's columns no fresh one
    // replaces are gathered afterwards.
    std::vector<std::optional<BlockColumn>> placed(block.columns.size());
    for (auto& [name, column] : fresh) {
        size_t k = 0;
        while (k < names.size() && names[k] != name) ++k;
        if (k < names.size()) {
            DV_ASSERT_MSG(k < placed.size(), "every name has its column");
            placed[k] = std::move(column);
        } else {
            names.push_back(std::move(name));
            placed.push_back(std::move(column));
        }
    }
    out.columns.reserve(placed.size());
    // Only columns that stay are gathered here. One that was replaced is skipped, which saves
    // gathering values that would be thrown away.
    for (size_t k = 0; k < placed.size(); ++k)
        out.columns.push_back(placed[k] ? std::move(*placed[k]) : DV_TRY(column_take(block.columns[k], sel)));
    keep_spare_selection(std::move(kept));
    return out;
}

}  // namespace dravik
