// Partial aggregates, the worker phase and the merge of scatter-gather. Each
// aggregate of the cut becomes partial sums, counts, minima or maxima that a
// worker computes over its slice; one scoped thread per worker takes encoded
// tasks from a shared stack; the replies are concatenated and aggregated
// again by a local plan, which then applies the sorts, slices and selects
// that stood above the cut.
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "dist/scatter.h"
#include "frame/frame.h"
#include "net/client.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// Turns a grouped or global aggregation into worker plans and a local merge plan, and runs the
// worker part. split_cut builds a CutSplit from the cut node, worker_plan puts its partials over
// one share of the input, run_tasks_on_workers collects one reply per task, and merge_plan builds
// the final result from them. The names made by partial_name tie the two sides together: the merge
// reads columns by the names the workers wrote. Threads share one WorkerPhase, with mutexes around
// its stack and replies and atomics for its counters. The Type error made here tells
// collect_distributed to run the whole query locally.
std::unexpected<EngineError> run_locally() { return fail(EngineError::type()); }

Expr lit_int(int64_t v) { return Expr::lit(Literal::int_(v)); }
Expr lit_float(double v) { return Expr::lit(Literal::float_(v)); }
// The null carries the Float kind so that both branches of the if_else calls below agree.
Expr null_float() { return Expr::lit(Literal::null(Kind::Float)); }

KernelResult<Expr> agg_as(Expr e, AggFn::Code code, const std::string& name) {
    return Expr::alias(DV_TRY(Expr::agg(std::move(e), AggFn{code})), name);
}

// sum / count, null where the count is 0 (an all-null group, or no rows),
// as the undivided mean gives.
KernelResult<Expr> mean_from_sums(Expr s, Expr n) {
    // Sums and counts are merged separately because means cannot be averaged: sums 6 over 3 rows
    // and 10 over 1 row give 16 / 4 = 4, while the mean of the two means would be 6. The test
    // copies n before the division moves it.
    Expr none = DV_TRY(Expr::eq(n, lit_int(0)));
    Expr q = DV_TRY(Expr::div(std::move(s), std::move(n)));
    return Expr::if_else(std::move(none), null_float(), std::move(q));
}

// One column a worker computes for an aggregate, and how the replies' copies of that column are
// combined. The tag becomes the end of the column name, so tags must differ within one aggregate.
struct Partial {
    const char* tag;
    AggFn::Code worker;  // over the input
    AggFn::Code merge;   // over the partial column
    bool floats;         // over the input cast to Float
    bool square;         // over the square of that
};

// The partials of each splittable aggregate, in column order.
std::vector<Partial> partials_of(AggFn::Code code) {
    switch (code) {
        case AggFn::Sum: return {{"s", AggFn::Sum, AggFn::Sum, false, false}};
        case AggFn::Min: return {{"l", AggFn::Min, AggFn::Min, false, false}};
        case AggFn::Max: return {{"h", AggFn::Max, AggFn::Max, false, false}};
        // Counts are merged by summing: partial counts 3 and 5 make 8, whereas counting the
        // partial rows would give 2.
        case AggFn::Count: return {{"n", AggFn::Count, AggFn::Sum, false, false}};
        case AggFn::Mean: return {{"s", AggFn::Sum, AggFn::Sum, true, false}, {"n", AggFn::Count, AggFn::Sum, false, false}};
        case AggFn::Var:
            // The order s, ss, n is relied on by split_impl, which passes the merged columns to
            // variance_from_sums by position.
            return {{"s", AggFn::Sum, AggFn::Sum, true, false},
                    {"ss", AggFn::Sum, AggFn::Sum, true, true},
                    {"n", AggFn::Count, AggFn::Sum, false, false}};
        // An empty list marks an aggregate without a split; split_impl turns it into an error and
        // the query runs locally.
        default: return {};
    }
}

// Peels at most one alias off the aggregate, then builds three layers for it: partials over the
// worker's input, merges over the partial columns, and a final expression over the merged columns.
KernelResult<AggSplit> split_impl(const Expr& agg, size_t i) {
    auto name = expr_output_name(agg);
    const Expr* e = &agg;
    if (const auto* a = e->as<Expr::Alias>()) e = &*a->inner;
    const auto* g = e->as<Expr::Agg>();
    if (!g || !name) return fail(KernelError::type());
    const Expr& x = *g->inner;
    // A window or nested aggregate inside the argument would need rows that belong to other tasks,
    // so it cannot be computed per slice.
    if (expr_has_window(x) || expr_has_agg(x)) return fail(KernelError::type());
    std::vector<Partial> parts = partials_of(g->op.code);
    if (parts.empty()) return fail(KernelError::type());

    // The two column expressions are placeholders; both finals are assigned before the return.
    AggSplit out{{}, {}, Expr::col(""), Expr::col("")};
    std::vector<Expr> merged;  // the merged partial columns, in order
    for (const Partial& p : parts) {
        std::string pname = partial_name(i, p.tag);
        Expr in = x;
        if (p.floats) in = DV_TRY(Expr::cast(std::move(in), Kind::Float));
        // The square is taken after the cast, so an Int input is multiplied as Float and cannot
        // overflow the integer range.
        if (p.square) in = DV_TRY(Expr::mul(in, in));
        out.partials.push_back(DV_TRY(agg_as(std::move(in), p.worker, pname)));
        // The merge writes its result under the name it reads, so the final expression can refer
        // to the same name after merging.
        out.merges.push_back(DV_TRY(agg_as(Expr::col(pname), p.merge, pname)));
        merged.push_back(Expr::col(pname));
    }
    // Sum, Min, Max and Count have a single partial, and its merged column is already the answer.
    Expr final_expr = merged[0];
    if (g->op.code == AggFn::Mean) final_expr = DV_TRY(mean_from_sums(merged[0], merged[1]));
    if (g->op.code == AggFn::Var) final_expr = DV_TRY(variance_from_sums(merged[0], merged[1], merged[2]));
    // Both finals carry the undivided aggregate's output name, so the merged
    // result names its columns as a local run does.
    out.final_grouped = DV_TRY(Expr::alias(std::move(final_expr), *name));
    out.final_global = out.final_grouped;
    return out;
}

// A key is a column, or a column under one alias; its output name.
std::optional<std::string> key_name(const Expr& k) {
    if (const auto* c = k.as<Expr::Col>()) return c->name;
    if (const auto* a = k.as<Expr::Alias>())
        if (a->inner->is<Expr::Col>()) return a->name;
    // A computed key gives no name, which makes split_cut refuse the whole cut.
    return std::nullopt;
}

// ---- worker phase ----

struct TaskProgress {
    // Counters of one task, indexed by task and not by worker, so a task that is retried
    // overwrites the figures of its failed attempt.
    std::atomic<uint64_t> blocks_done{0}, blocks_total{0}, rows_out{0};
};

// A reply that stays empty after the threads have ended means that the task was not completed.
struct TaskResult {
    std::mutex mu;
    std::optional<CellRef> reply;
};

// State shared by the worker threads. It holds references to the tasks and the context, so both
// must outlive the threads. The results and progress vectors get their size in the constructor and
// must not grow, since their mutexes and atomics cannot be moved.
struct WorkerPhase {
    const std::vector<WireBuf>& tasks;
    QueryCtx& ctx;
    std::mutex stack_mu;
    std::vector<size_t> stack;
    std::vector<TaskResult> results;
    std::vector<TaskProgress> progress;

    WorkerPhase(const std::vector<WireBuf>& t, QueryCtx& c)
        : tasks(t), ctx(c), results(t.size()), progress(t.size()) {
        // Pushed from last to first so that take, which pops the back, hands out task 0 first:
        // three tasks are stacked as 2, 1, 0.
        for (size_t k = t.size(); k-- > 0;) stack.push_back(k);
    }

    // An empty stack means that no task is waiting, not that all are finished; another thread may
    // still hold one and give it back.
    std::optional<size_t> take() {
        std::lock_guard<std::mutex> g(stack_mu);
        if (stack.empty()) return std::nullopt;
        size_t t = stack.back();
        stack.pop_back();
        return t;
    }
    void give_back(size_t t) {
        std::lock_guard<std::mutex> g(stack_mu);
        stack.push_back(t);
    }
};

// Argument of the progress callback. It lives on the worker thread's stack for the length of one
// request.
struct ProgressSlot {
    WorkerPhase* phase;
    size_t task;
};

// Stores one task's counters, then the sums over all tasks into the context.
void progress_sum_to_ctx(void* arg, uint64_t done, uint64_t total, uint64_t rows) {
    auto* slot = static_cast<ProgressSlot*>(arg);
    WorkerPhase& ph = *slot->phase;
    constexpr auto relaxed = std::memory_order_relaxed;
    TaskProgress& mine = ph.progress[slot->task];
    mine.blocks_done.store(done, relaxed);
    mine.blocks_total.store(total, relaxed);
    mine.rows_out.store(rows, relaxed);
    // The counts are running totals per task, so the sum is rebuilt on each report instead of
    // being added to: task 0 at 3 of 10 blocks and task 1 at 5 of 10 show as 8 of 20. Relaxed
    // loads suffice because the figures are for display and guard no other data.
    uint64_t d = 0, t = 0, r = 0;
    for (const TaskProgress& p : ph.progress) {
        d += p.blocks_done.load(relaxed);
        t += p.blocks_total.load(relaxed);
        r += p.rows_out.load(relaxed);
    }
    ph.ctx.stage.store(0, relaxed);
    ph.ctx.stages.store(1, relaxed);
    ph.ctx.blocks_done.store(d, relaxed);
    ph.ctx.blocks_total.store(t, relaxed);
    ph.ctx.rows_out.store(r, relaxed);
}

void worker_thread(WorkerPhase& ph, const std::string& addr) {
    auto conn = worker_connect(addr, &ph.ctx.cancelled);
    if (!conn) return;  // an unreachable worker takes no task
    // Cancellation is checked between tasks here; the context also goes into each request.
    while (!ph.ctx.is_cancelled()) {
        std::optional<size_t> t = ph.take();
        if (!t) break;
        ProgressSlot slot{&ph, *t};
        Result<CellRef> r = worker_request(*conn, ph.tasks[*t], &ph.ctx, ProgressSink{&progress_sum_to_ctx, &slot});
        if (!r) {
            // Another worker takes the task next; this one stops.
            ph.give_back(*t);
            break;
        }
        // The task was popped from the stack, so no other thread holds it while its reply is
        // stored.
        std::lock_guard<std::mutex> g(ph.results[*t].mu);
        ph.results[*t].reply = std::move(*r);
    }
    // Reached alike after an empty stack, a cancellation or a failed request.
    conn->close();
}

}  // namespace

// The aggregate's position keeps equal tags apart: the sums of aggregates 0 and 1 become __p0_s
// and __p1_s.
std::string partial_name(size_t i, std::string_view tag) {
    std::string out = "__p" + std::to_string(i) + "_";
    out += tag;
    return out;
}

// Sample variance as (ss - s * s / n) / (n - 1). For the values 1, 2 and 3, s is 6, ss is 14 and n
// is 3: 36 / 3 = 12, 14 - 12 = 2, and 2 / 2 = 1.
KernelResult<Expr> variance_from_sums(Expr s, Expr ss, Expr n) {
    Expr nf = DV_TRY(Expr::cast(n, Kind::Float));
    // Fewer than two rows give null, which also hides the division by zero at n = 1.
    Expr few = DV_TRY(Expr::lt(std::move(n), lit_int(2)));
    Expr sq = DV_TRY(Expr::mul(s, s));
    Expr mean_sq = DV_TRY(Expr::div(std::move(sq), nf));
    Expr dev = DV_TRY(Expr::sub(std::move(ss), std::move(mean_sq)));
    // Rounding can leave the difference slightly below zero when the values are nearly equal; the
    // clip keeps the variance from turning negative.
    Expr clipped = DV_TRY(Expr::clip(std::move(dev), Literal::float_(0.0),
                                     Literal::float_(std::numeric_limits<double>::infinity())));
    Expr denom = DV_TRY(Expr::sub(std::move(nf), lit_float(1.0)));
    Expr var = DV_TRY(Expr::div(std::move(clipped), std::move(denom)));
    return Expr::if_else(std::move(few), null_float(), std::move(var));
}

std::optional<AggSplit> split_aggregate(const Expr& agg, size_t i) {
    auto r = split_impl(agg, i);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The node must be a GroupBy or a Select, the two kinds cut_walk returns; the Select branch
// dereferences without a check.
Result<CutSplit> split_cut(const Plan& cut) {
    CutSplit out;
    const std::vector<Expr>* aggs = nullptr;
    if (const auto* g = cut.as<Plan::GroupBy>()) {
        out.grouped = true;
        out.keys = g->keys;
        for (const Expr& k : g->keys) {
            auto name = key_name(k);
            if (!name) return run_locally();
            // Workers group by the full key expression, but the replies already hold the key under
            // its output name. A column a aliased to b is therefore merged as plain column b.
            out.merge_keys.push_back(Expr::col(*name));
        }
        aggs = &g->aggs;
    } else {
        aggs = &cut.as<Plan::Select>()->exprs;
    }
    for (size_t i = 0; i < aggs->size(); ++i) {
        auto s = split_aggregate((*aggs)[i], i);
        // One aggregate that cannot be split sends the whole query to the local run.
        if (!s) return run_locally();
        out.aggs.push_back(std::move(*s));
    }
    return out;
}

Result<Plan> worker_plan(const CutSplit& split, Plan sub) {
    std::vector<Expr> partials;
    // The partials are laid out in aggregate order for each task, so the replies have matching
    // columns when they are concatenated.
    for (const AggSplit& a : split.aggs) partials.insert(partials.end(), a.partials.begin(), a.partials.end());
    if (split.grouped) return DV_TRY_K(Plan::group_by(std::move(sub), split.keys, std::move(partials)));
    return DV_TRY_K(Plan::select(std::move(sub), std::move(partials)));
}

Result<Plan> merge_plan(const CutSplit& split, const Cut& cut, std::vector<CellRef> replies) {
    std::vector<LazyPlan> sources;
    sources.reserve(replies.size());
    for (CellRef& t : replies) sources.push_back(frame_plan(Frame(std::move(t))));
    LazyPlan merged = LazyPlan::concat(std::move(sources));

    std::vector<Expr> merges, finals;
    for (const AggSplit& a : split.aggs) {
        merges.insert(merges.end(), a.merges.begin(), a.merges.end());
        finals.push_back(split.grouped ? a.final_grouped : a.final_global);
    }
    // The global form aggregates the partial columns first and then computes
    // the finals over that one row, as the grouped form does per group.
    std::vector<Expr> out = split.merge_keys;
    // Keys come first, then the finals in aggregate order; the select below also drops the partial
    // columns.
    out.insert(out.end(), finals.begin(), finals.end());
    if (split.grouped)
        merged = LazyPlan::agg(std::move(merged), split.merge_keys, std::move(merges));
    else
        merged = LazyPlan::select(std::move(merged), std::move(merges));
    merged = LazyPlan::select(std::move(merged), std::move(out));

    // The stack was filled from the top of the plan downwards, so it is replayed backwards. A
    // Slice over a Sort over the cut is stored as Slice, Sort, and the Sort has to run first.
    for (auto it = cut.stack.rbegin(); it != cut.stack.rend(); ++it) {
        const Plan& n = **it;
        if (const auto* s = n.as<Plan::Select>()) {
            merged = LazyPlan::select(std::move(merged), s->exprs);
        } else if (const auto* s = n.as<Plan::Sort>()) {
            merged = LazyPlan::sort(std::move(merged), s->keys);
        } else if (const auto* s = n.as<Plan::Slice>()) {
            // into_result is dereferenced on the next line, so an earlier error must leave the
            // loop here; the return below hands it on.
            if (merged.is_error()) break;
            auto sliced = Plan::slice(*std::move(merged).into_result(), s->offset, s->len);
            merged = sliced ? LazyPlan(std::move(*sliced)) : LazyPlan(sliced.error().to_engine());
        } else {
            // The kinds handled here must match those cut_walk pushes; a new one has to be added
            // in both places.
            stop_unreachable("find_cut only stacks sort/slice/select");
        }
    }
    return std::move(merged).into_result();
}

Result<std::vector<CellRef>> run_tasks_on_workers(const std::vector<std::string>& addrs,
                                                  const std::vector<WireBuf>& tasks, QueryCtx& ctx) {
    WorkerPhase ph(tasks, ctx);
    // One slot per thread, written by that thread alone, so no lock is needed.
    std::vector<std::exception_ptr> stops(addrs.size());
    {
        // The jthreads join at the end of this scope, which is why the stops and replies below can
        // be read without locking.
        std::vector<std::jthread> threads;
        threads.reserve(addrs.size());
        for (size_t w = 0; w < addrs.size(); ++w)
            threads.emplace_back([&, w] {
                // An exception that left the thread function would terminate the process, so it is
                // kept and rethrown on the calling thread.
                try {
                    worker_thread(ph, addrs[w]);
                } catch (...) {
                    stops[w] = std::current_exception();
                }
            });
    }
    for (const auto& s : stops)
        if (s) std::rethrow_exception(s);
    std::vector<CellRef> out;
    out.reserve(tasks.size());
    // Replies are returned in task order, whatever order the workers finished in.
    for (TaskResult& r : ph.results) {
        if (!r.reply) {
            // Cancellation is checked first, because the Type error would otherwise make
            // collect_distributed start a local run of a cancelled query.
            if (ctx.is_cancelled()) return fail(EngineError::cancelled());
            return run_locally();
        }
        out.push_back(std::move(*r.reply));
    }
    return out;
}

}  // namespace dravik
