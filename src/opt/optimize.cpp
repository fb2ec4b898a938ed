// The optimizer driver: the shared pass once, then up to MAX_OPTIMIZER_ROUNDS
// rounds of the rewriting passes, stopping at the first round whose result has
// the same explain text as the plan it started from.
#include "opt/optimize.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <optional>

#include "opt/detail/rebuild.h"
#include "opt/filters.h"
#include "opt/fold.h"
#include "opt/partial_agg.h"
#include "opt/projection.h"
#include "opt/semijoin.h"
#include "opt/shared.h"
#include "opt/slices.h"
#include "plan/explain.h"

namespace dravik {

namespace {

std::atomic<bool> g_enabled{true};

// A pass that may nest a plan deeper runs on a copy when the plan is within
// reach of the depth limit, and is skipped if it would pass it. Filter
// pushdown can at most double the depth of a plan (one Filter over each other
// node of a path); projection pushdown adds at most two levels (a narrowing
// Select over a scan and one over a union input). The other passes never
// nest deeper.
constexpr uint32_t NEVER_DEEPER = MAX_PLAN_DEPTH + 1;
constexpr uint32_t FILTERS_GUARD = MAX_PLAN_DEPTH / 2 - 8;
constexpr uint32_t PROJECTION_GUARD = MAX_PLAN_DEPTH - 2;

template <class Pass>
Plan run_pass(Plan plan, uint32_t guard_depth, Pass&& pass) {
    if (plan.depth() < guard_depth) {
        try {
            return pass(std::move(plan));
        } catch (const opt_detail::DepthOverflow&) {
            stop_unreachable("an optimizer pass nests a plan past the depth limit only from a guarded depth");
        }
    }
    Plan saved = plan;
    try {
        return pass(std::move(plan));
    } catch (const opt_detail::DepthOverflow&) {
        return saved;
    }
}

// Plans deeper than this are optimised on a helper thread with a large stack
// while the caller waits: the passes recurse once per plan level, with frames
// of about a kilobyte, so a plan near the depth limit would not fit the
// stacks of pool workers (2 MiB) in every build.
constexpr uint32_t DEEP_PLAN = 64;
constexpr size_t DEEP_STACK = size_t(64) << 20;

Plan optimize_rounds(Plan plan, uint32_t& rounds);

Plan optimize_on_big_stack(Plan plan, uint32_t& rounds) {
    struct Job {
        Plan plan;
        uint32_t rounds = 0;
        std::exception_ptr error;
    } job{std::move(plan), 0, nullptr};
    auto body = [](void* p) -> void* {
        Job& j = *static_cast<Job*>(p);
        try {
            j.plan = optimize_rounds(std::move(j.plan), j.rounds);
        } catch (...) {
            j.error = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_t th;
    bool started = pthread_attr_init(&attr) == 0;
    started = started && pthread_attr_setstacksize(&attr, DEEP_STACK) == 0 && pthread_create(&th, &attr, body, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        // No thread to be had: optimise here, as for any other plan.
        body(&job);
    } else {
        pthread_join(th, nullptr);
    }
    if (job.error) std::rethrow_exception(job.error);
    rounds = job.rounds;
    return std::move(job.plan);
}

}  // namespace

void set_optimizer_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool optimizer_enabled() { return g_enabled.load(std::memory_order_relaxed); }

Plan optimize_plan_counted(Plan plan, uint32_t& rounds) {
    rounds = 0;
    if (!optimizer_enabled()) return plan;
    if (plan.depth() > DEEP_PLAN) return optimize_on_big_stack(std::move(plan), rounds);
    return optimize_rounds(std::move(plan), rounds);
}

namespace {

Plan optimize_rounds(Plan plan, uint32_t& rounds) {
    plan = run_pass(std::move(plan), NEVER_DEEPER, share_repeated_subplans);
    std::string previous = explain_plan(plan);
    while (rounds < MAX_OPTIMIZER_ROUNDS) {
        ++rounds;
        plan = run_pass(std::move(plan), NEVER_DEEPER, fold_plan_constants);
        plan = run_pass(std::move(plan), FILTERS_GUARD, pushdown_filters);
        // Both keep the plan as it is for now; once they insert nodes they
        // need a guard depth of their own.
        plan = run_pass(std::move(plan), NEVER_DEEPER, semi_join_reduction);
        plan = run_pass(std::move(plan), NEVER_DEEPER, partial_agg_pushdown);
        Schema schema = opt_detail::schema_or_stop(plan);
        RequiredNames required;
        for (auto& e : schema.entries) required.insert(std::move(e.name));
        plan = run_pass(std::move(plan), PROJECTION_GUARD,
                        [&](Plan p) { return pushdown_projection(std::move(p), std::move(required)); });
        plan = run_pass(std::move(plan), NEVER_DEEPER, pushdown_slices);
        std::string text = explain_plan(plan);
        if (text == previous) break;
        previous = std::move(text);
    }
    return plan;
}

}  // namespace

Plan optimize_plan(Plan&& plan) {
    uint32_t rounds = 0;
    return optimize_plan_counted(std::move(plan), rounds);
}

Plan optimize_plan(const Plan& plan) { return optimize_plan(Plan(plan)); }

}  // namespace dravik
