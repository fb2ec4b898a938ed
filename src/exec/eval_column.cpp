// The whole-column interpreter: one kernel call per instruction over a
// per-thread register file that is reused from one evaluation to the next.
#include "exec/eval_column.h"

#include <type_traits>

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
#include "regex/regex.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// Evaluates a program by visiting its instructions in order: each one reads operand columns from
// numbered slots, runs one kernel and stores the result in its own slot. The slots live in a
// thread-local file that `prog_eval` borrows, empties and sizes for each program, so operands must
// be written before they are read and evaluations on one thread cannot nest. The chosen output
// slot is moved out at the end, while other slots keep their columns until the next evaluation on
// that thread clears them.
struct RegisterFile {
    std::vector<CellRef> slots;
    bool taken = false;
};
thread_local RegisterFile tls_registers;

// Holds the register file for one evaluation.
struct RegisterBorrow {
    RegisterFile& f;
    RegisterBorrow() : f(tls_registers) {
        // Checked before the flag is set: a nested evaluation would clear the slots the outer one
        // is still reading.
        DV_ASSERT_MSG(!f.taken, "the register file is not borrowed twice");
        f.taken = true;
    }
    // Runs on early failure returns too, so a failed program does not leave the thread's file
    // marked as taken.
    ~RegisterBorrow() { f.taken = false; }
};

struct Eval {
    const std::vector<CellRef>& inputs;
    std::vector<CellRef>& slots;
    uint64_t len;

    const CellRef& at(uint64_t s) const {
        // The bounds test comes first because the second test indexes the vector; an empty slot
        // means no earlier instruction wrote it.
        DV_ASSERT_MSG(s < slots.size() && slots[s], "operand slot was written");
        return slots[s];
    }

    KernelResult<CellRef> run(const Instr::Col& i) {
        DV_ASSERT_MSG(i.index < inputs.size(), "column index within the inputs");
        return inputs[i.index];
    }
    KernelResult<CellRef> run(const Instr::Lit& i) {
        // Zero rows: an empty column of the literal's kind (no constant of no lanes).
        if (len == 0) return cell_new_ref(i.value.kind(), Encoding::Plain, 0);
        return const_column(i.value, len);
    }
    KernelResult<CellRef> run(const Instr::Arith& i) { return arith_kernel(i.op, at(i.lhs), at(i.rhs)); }
    KernelResult<CellRef> run(const Instr::Cmp& i) { return cmp_kernel(i.op, at(i.lhs), at(i.rhs)); }
    KernelResult<CellRef> run(const Instr::Bool& i) {
        // Any op other than Or is evaluated as And, so a new `LogicOp` value needs its own case
        // here.
        return i.op == LogicOp::Or ? or_kernel(at(i.lhs), at(i.rhs)) : and_kernel(at(i.lhs), at(i.rhs));
    }
    KernelResult<CellRef> run(const Instr::Not& i) { return not_kernel(at(i.src)); }
    KernelResult<CellRef> run(const Instr::Cast& i) { return cast_kernel(at(i.src), i.to); }
    KernelResult<CellRef> run(const Instr::IsIn& i) { return is_in_kernel(at(i.src), *i.set); }
    KernelResult<CellRef> run(const Instr::IsNan& i) { return is_nan_kernel(at(i.src)); }
    KernelResult<CellRef> run(const Instr::IsNull& i) { return is_null_kernel(at(i.src)); }
    KernelResult<CellRef> run(const Instr::Neg& i) { return neg_kernel(at(i.src)); }
    KernelResult<CellRef> run(const Instr::Abs& i) { return abs_kernel(at(i.src)); }
    KernelResult<CellRef> run(const Instr::Math& i) { return math_kernel(at(i.src), i.func); }
    KernelResult<CellRef> run(const Instr::Pow& i) { return pow_kernel(at(i.src), i.exponent); }
    KernelResult<CellRef> run(const Instr::Clip& i) { return clip_kernel(at(i.src), i.lo, i.hi); }
    KernelResult<CellRef> run(const Instr::FillNull& i) { return fill_null_kernel(at(i.src), i.fill); }
    KernelResult<CellRef> run(const Instr::NanToNull& i) { return nan_to_null_kernel(at(i.src)); }
    KernelResult<CellRef> run(const Instr::Recode& i) { return recode_kernel(at(i.src), *i.map); }
    KernelResult<CellRef> run(const Instr::StrContains& i) { return str_contains_kernel(at(i.src), i.needle); }
    KernelResult<CellRef> run(const Instr::StrExtract& i) { return str_extract_kernel(at(i.src), *i.pattern); }
    KernelResult<CellRef> run(const Instr::StrLen& i) { return str_len_kernel(at(i.src)); }
    KernelResult<CellRef> run(const Instr::Year& i) { return year_kernel(at(i.src)); }
    KernelResult<CellRef> run(const Instr::Temporal& i) { return temporal_part(at(i.src), i.part); }
    KernelResult<CellRef> run(const Instr::Truncate& i) { return truncate_kernel(at(i.src), i.every); }
    KernelResult<CellRef> run(const Instr::IfElse& i) {
        // Both branches are columns computed by earlier instructions, so a kernel failure in
        // either one fails the program even if no row selects that branch.
        return if_else_kernel(at(i.cond), at(i.then), at(i.otherwise));
    }
};

}  // namespace

KernelResult<CellRef> prog_eval(const Program& p, const std::vector<CellRef>& inputs) {
    RegisterBorrow regs;
    if (inputs.empty()) stop("eval needs at least one column to determine block length");
    std::vector<CellRef>& slots = regs.f.slots;
    // Without the clear, resize would keep old columns, and a read of an unwritten slot would pass
    // the check in `at`. Going from 5 slots to 3, all 5 are dropped and 3 empty ones made.
    slots.clear();
    slots.resize(p.n_slots);
    Eval ev{inputs, slots, inputs[0]->lanes};
    for (const Instr& in : p.instrs) {
        uint64_t dst = in.dst();
        DV_ASSERT_MSG(dst < slots.size(), "dst slot within the register file");
        KernelResult<CellRef> r = std::visit([&](const auto& i) { return ev.run(i); }, in.node);
        if (!r) return fail(std::move(r).error());
        // Stored only after the kernel has returned, so an instruction may write to a slot it also
        // reads.
        slots[dst] = std::move(*r);
    }
    DV_ASSERT_MSG(p.out < slots.size() && slots[p.out], "out slot was written");
    return std::move(slots[p.out]);
}

size_t register_file_held() {
    size_t n = 0;
    // An empty slot adds 0 and a filled one 1; after a failed evaluation this counts the results
    // stored before the failure.
    for (const CellRef& c : tls_registers.slots) n += bool(c);
    return n;
}

}  // namespace dravik
