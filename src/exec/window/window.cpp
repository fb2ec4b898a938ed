#include "exec/window/window.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

#include "decode/decode.h"
#include "exec/parallel.h"
#include "exec/eval_column.h"
#include "exec/prog.h"
#include "exec/program.h"
#include "exec/window/over.h"
#include "kernels/agg.h"
#include "kernels/concat.h"
#include "kernels/nunique.h"
#include "kernels/permute.h"
#include "kernels/scan/scan.h"
#include "kernels/slice.h"
#include "pipeline/mod/ctx.h"
#include "plan/schema.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

thread_local bool on_eval_thread = false;

namespace {

// Stack the walk may use beyond a scoped thread's own before a caller's
// frames count as too deep for it to walk in place.
constexpr uint64_t EVAL_STACK_MARGIN = 262144;

// Bytes of this thread's stack below the current frame (0 when unknown),
// the bounds read once per thread.
uint64_t stack_left() {
    thread_local uintptr_t low = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t(0);
        void* base = nullptr;
        size_t size = 0;
        const int rc = pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
        return rc == 0 ? uintptr_t(base) : uintptr_t(0);
    }();
    const uintptr_t here = uintptr_t(__builtin_frame_address(0));
    return low != 0 && here > low ? here - low : 0;
}

bool is_whole_column_node(ExprTag t) {
    return t == ExprTag::Window || t == ExprTag::RollingBy || t == ExprTag::Over || t == ExprTag::Agg ||
           t == ExprTag::AggPair;
}
}  // namespace

bool holds_whole_column_node(const Expr& e) {
    if (is_whole_column_node(e.tag())) return true;
    bool found = false;
    expr_for_each_child(e, [&](const Expr& c) { found = found || holds_whole_column_node(c); });
    return found;
}

namespace {

// Rows per range of a row-wise program over a table, at least.
constexpr uint64_t PROGRAM_RANGE_MIN_ROWS = 65536;

// Calls f(const Expr&) -> Expr on each child and puts the result in its place.
template <class T, class F>
void replace_children(T& n, F& f) {
    if constexpr (std::is_same_v<T, Expr::Col> || std::is_same_v<T, Expr::Lit>) {
    } else if constexpr (requires { n.operand; }) {
        n.operand = ExprBox(f(*n.operand));
    } else if constexpr (requires { n.lhs; }) {
        n.lhs = ExprBox(f(*n.lhs));
        n.rhs = ExprBox(f(*n.rhs));
    } else if constexpr (std::is_same_v<T, Expr::AggPair>) {
        n.a = ExprBox(f(*n.a));
        n.b = ExprBox(f(*n.b));
    } else if constexpr (std::is_same_v<T, Expr::IfElse>) {
        n.cond = ExprBox(f(*n.cond));
        n.then = ExprBox(f(*n.then));
        n.otherwise = ExprBox(f(*n.otherwise));
    } else if constexpr (std::is_same_v<T, Expr::RollingBy>) {
        n.inner = ExprBox(f(*n.inner));
        n.time = ExprBox(f(*n.time));
    } else if constexpr (std::is_same_v<T, Expr::Over>) {
        n.inner = ExprBox(f(*n.inner));
        for (Expr& p : n.partition_by) p = f(p);
    } else {
        n.inner = ExprBox(f(*n.inner));
    }
}

std::optional<Literal> lane0_literal(const Cell* c) {
    const Kind k = c->kind_enum();
    switch (k) {
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: {
            const Lanes<int64_t> l = vector_into_int(c);
            if (!l.validity[0]) return Literal::null(k);
            const int64_t v = l.values[0];
            return k == Kind::Int ? Literal::int_(v)
                   : k == Kind::Date ? Literal::date(v)
                   : k == Kind::Timestamp ? Literal::timestamp(v)
                                          : Literal::time(v);
        }
        case Kind::Float: {
            const Lanes<double> l = vector_into_float(c);
            return l.validity[0] ? Literal::float_(l.values[0]) : Literal::null(k);
        }
        case Kind::Bool: {
            const Lanes<uint8_t> l = vector_into_bool(c);
            return l.validity[0] ? Literal::bool_(l.values[0] != 0) : Literal::null(k);
        }
        case Kind::Str: {
            const Lanes<std::string> l = vector_into_str(c);
            return l.validity[0] ? Literal::str(l.values[0]) : Literal::null(k);
        }
        case Kind::Table: return std::nullopt;
    }
    return std::nullopt;
}

KernelResult<CellRef> agg_of(AggFn fn, const CellRef& c) {
    switch (fn.code) {
        case AggFn::Sum: return agg_sum(c);
        case AggFn::Min: return agg_min(c);
        case AggFn::Max: return agg_max(c);
        case AggFn::Mean: return agg_mean(c);
        case AggFn::Count: return agg_count(c);
        case AggFn::First: return agg_first_last(c, true);
        case AggFn::Last: return agg_first_last(c, false);
        case AggFn::Std: return agg_std(c);
        case AggFn::Median: return agg_median(c);
        case AggFn::NUnique: return agg_n_unique(c);
        case AggFn::Var: return agg_var(c);
        case AggFn::Quantile: return agg_quantile(c, fn.q);
    }
    return fail(KernelError::type());
}

struct Walker {
    const std::vector<CellRef>& columns;
    const std::vector<std::string>& names;
    uint64_t rows;
    const QueryCtx& ctx;

    KernelResult<CellRef> eval(const Expr& root) {
        const Expr* e = &root;
        while (const auto* a = e->as<Expr::Alias>()) e = &*a->inner;
        if (!holds_whole_column_node(*e)) return run_program(*e, {}, {});
        if (const auto* w = e->as<Expr::Window>()) {
            CellRef in = DV_TRY(eval(*w->inner));
            return scan_kernel(w->op, in);
        }
        if (const auto* r = e->as<Expr::RollingBy>()) {
            CellRef in = DV_TRY(eval(*r->inner));
            CellRef time = DV_TRY(eval(*r->time));
            return rolling_by_kernel(in, time, r->window_ns, r->op);
        }
        if (const auto* o = e->as<Expr::Over>()) return eval_over(*o, columns, names, rows, ctx);
        if (const auto* a = e->as<Expr::Agg>()) {
            CellRef in = DV_TRY(eval(*a->inner));
            return agg_of(a->op, in);
        }
        if (const auto* p = e->as<Expr::AggPair>()) {
            CellRef x = DV_TRY(eval(*p->a));
            CellRef y = DV_TRY(eval(*p->b));
            if (x->lanes != y->lanes) return fail(KernelError::shape());
            return agg_corr(x, y);
        }
        if (const auto* c = e->as<Expr::Cmp>()) {
            std::optional<CellRef> top = DV_TRY(top_rank_compare(*e, *c));
            if (top) return std::move(*top);
        }
        // An ordinary node over whole-column children: each such child is
        // evaluated, widened to the table's rows, and read by the program
        // as an extra input column.
        std::vector<CellRef> extra;
        std::vector<std::string> extra_names;
        std::optional<KernelError> err;
        auto sub = [&](const Expr& child) -> Expr {
            if (err || !holds_whole_column_node(child)) return child;
            auto col = eval(child);
            if (col) col = fit_rows(std::move(*col), rows);
            if (!col) {
                err = col.error();
                return child;
            }
            std::string name = "\x01window#" + std::to_string(extra.size());
            extra.push_back(std::move(*col));
            extra_names.push_back(name);
            return Expr::col(name);
        };
        Expr::Node node = e->node();
        std::visit([&](auto& n) { replace_children(n, sub); }, node);
        if (err) return fail(std::move(*err));
        auto rebuilt = Expr::make(std::move(node));
        if (!rebuilt) return fail(rebuilt.error());
        return run_program(*rebuilt, extra, extra_names);
    }

    // A partitioned rank by Ordinal or Min compared with an Int literal
    // reads the ranks only up to the literal: those ranks come from
    // eval_over_top_ranks and the comparison runs over them. None when the
    // comparison is of another shape or the route declines.
    KernelResult<std::optional<CellRef>> top_rank_compare(const Expr& e, const Expr::Cmp& c) {
        auto bare = [](const Expr* x) {
            while (const auto* a = x->as<Expr::Alias>()) x = &*a->inner;
            return x;
        };
        const Expr* l = bare(&*c.lhs);
        const Expr* r = bare(&*c.rhs);
        const bool over_left = l->is<Expr::Over>() && r->is<Expr::Lit>();
        if (!over_left && !(r->is<Expr::Over>() && l->is<Expr::Lit>())) return std::optional<CellRef>{};
        const Literal& lit = (over_left ? r : l)->as<Expr::Lit>()->value;
        if (lit.tag() != Literal::Tag::Int) return std::optional<CellRef>{};
        // As rank op k: ranks up to k decide <=, >, == and !=; up to k - 1 decide < and >=.
        CmpOp op = c.op;
        if (!over_left) op = op == CmpOp::Lt ? CmpOp::Gt : op == CmpOp::Gt ? CmpOp::Lt : op == CmpOp::Le ? CmpOp::Ge
                            : op == CmpOp::Ge ? CmpOp::Le : op;
        const int64_t k = lit.as_int();
        const int64_t cap = op == CmpOp::Lt || op == CmpOp::Ge ? k - 1 : k;
        if (cap < 1 || cap > int64_t(TOP_RANK_MAX_CAP)) return std::optional<CellRef>{};
        std::optional<CellRef> ranks =
            DV_TRY(eval_over_top_ranks(*(over_left ? l : r)->as<Expr::Over>(), uint64_t(cap), columns, names, rows, ctx));
        if (!ranks) return std::optional<CellRef>{};
        const std::string name = "\x01window#0";
        Expr::Node node = e.node();
        Expr::Cmp& cmp = std::get<Expr::Cmp>(node);
        (over_left ? cmp.lhs : cmp.rhs) = ExprBox(Expr::col(name));
        auto rebuilt = Expr::make(std::move(node));
        if (!rebuilt) return fail(rebuilt.error());
        return std::optional<CellRef>(DV_TRY(run_program(*rebuilt, {*ranks}, {name})));
    }

    KernelResult<CellRef> run_program(const Expr& e, const std::vector<CellRef>& extra,
                                      const std::vector<std::string>& extra_names) {
        Schema schema;
        std::vector<CellRef> inputs = columns;
        for (size_t i = 0; i < columns.size(); ++i) schema.entries.push_back({names[i], columns[i]->kind_enum()});
        // A program learns its row count from its first input: an
        // expression that names no column (a partition's literal) is given
        // an all-null column of the rows it runs over.
        if (inputs.empty() && extra.empty()) {
            inputs.push_back(rows == 0 ? cell_new_ref(Kind::Int, Encoding::Plain, 0)
                                       : const_column(Literal::null(Kind::Int), rows));
            schema.entries.push_back({"\x01rows", Kind::Int});
        }
        for (size_t i = 0; i < extra.size(); ++i) {
            schema.entries.push_back({extra_names[i], extra[i]->kind_enum()});
            inputs.push_back(extra[i]);
        }
        Program p = DV_TRY(compile_program(e, schema));
        // A bare column or literal costs nothing to run whole.
        if (e.is<Expr::Col>() || e.is<Expr::Lit>()) return prog_eval(p, inputs);
        return eval_in_ranges(p, inputs);
    }

    // A row-wise program over a large table runs on the workers in row
    // ranges of whole blocks, several per worker claimed one at a time, the
    // pieces joined in row order; on a
    // partition's chunk thread, over fewer rows, or when a piece does not
    // give a lane per row, it runs in one call.
    KernelResult<CellRef> eval_in_ranges(const Program& p, const std::vector<CellRef>& inputs) {
        const uint64_t workers = over_chunk_thread() ? 1 : effective_worker_count(host_resources());
        const uint64_t ranges = std::clamp<uint64_t>(rows / PROGRAM_RANGE_MIN_ROWS, 1, claimed_parts(workers));
        bool whole = ranges < 2 || inputs.empty();
        for (const CellRef& c : inputs) whole = whole || c->lanes != rows;
        if (whole) return prog_eval(p, inputs);
        const uint64_t step = (rows / ranges + 2047) / 2048 * 2048;
        std::vector<std::pair<uint64_t, uint64_t>> pieces;
        for (uint64_t lo = 0; lo < rows; lo += step) pieces.emplace_back(lo, std::min(step, rows - lo));
        std::atomic<bool> per_row{true};
        std::vector<CellRef> parts = DV_TRY(claimed_map(std::move(pieces), workers, [&](std::pair<uint64_t, uint64_t> r) {
            std::vector<CellRef> sliced;
            sliced.reserve(inputs.size());
            for (const CellRef& c : inputs) sliced.push_back(slice_column(c, r.first, r.second));
            KernelResult<CellRef> out = prog_eval(p, sliced);
            if (out && (*out)->lanes != r.second) per_row.store(false, std::memory_order_relaxed);
            return out;
        }));
        if (!per_row.load(std::memory_order_relaxed)) return prog_eval(p, inputs);
        return kernels::concat(std::move(parts));
    }
};

}  // namespace

KernelResult<CellRef> fit_rows(CellRef column, uint64_t rows) {
    if (column->lanes == rows) return column;
    if (column->lanes != 1) return fail(KernelError::shape());
    if (rows == 0) return cell_new_ref(column->kind_enum(), Encoding::Plain, 0);
    std::optional<Literal> lit = lane0_literal(column.get());
    if (!lit) return fail(KernelError::type());
    return const_column(*lit, rows);
}

KernelResult<CellRef> eval_column_expr(const Expr& e, const std::vector<CellRef>& columns,
                                       const std::vector<std::string>& names, uint64_t rows, const QueryCtx& ctx) {
    if (columns.size() != names.size()) stop_assert("columns.size() == names.size()");
    if (on_eval_thread) {
        Walker w{columns, names, rows, ctx};
        return w.eval(e);
    }
    // The walk recurses once per tree level; the deepest tree the builders
    // allow needs a known stack. A caller with that much stack left below it
    // walks in place; any other moves the top-level call to a scoped thread
    // of 2 MiB. Either way everything it calls (partition chunks included)
    // evaluates in place.
    std::optional<KernelResult<CellRef>> out;
    auto body = [&] {
        struct OnEval {
            bool was = std::exchange(on_eval_thread, true);
            ~OnEval() { on_eval_thread = was; }
        } scope;
        Walker w{columns, names, rows, ctx};
        out.emplace(w.eval(e));
    };
    if (stack_left() >= SCOPED_THREAD_STACK + EVAL_STACK_MARGIN) {
        body();
        return std::move(*out);
    }
    auto moved = [&] {
        body();
        flush_parked_headers();
    };
    ScopedThread t(moved);
    if (std::exception_ptr stopped = t.join()) std::rethrow_exception(stopped);
    return std::move(*out);
}

}  // namespace dravik
