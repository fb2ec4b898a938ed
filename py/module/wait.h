// The calling thread's wait for engine work that may run long (a collect, a
// remote collect, a fetch over the network). The work runs off the
// interpreter lock; on the interpreter's main thread it runs on a thread of
// its own while the caller waits in short slices, re-taking the lock briefly
// after each to run pending signal handlers. A handler that raises (Ctrl-C's
// KeyboardInterrupt) cancels the work through the query record's flag and the
// exception is raised at once: the cancelled work ends on its own thread,
// releasing what it built there, and interpreter exit waits for it. A cancel
// of the record from elsewhere is the work's to honour: the call returns when
// the work has stopped. Elsewhere
// signals are never handled, and the work runs on the calling thread.
// The main thread's work runs on one standing thread while that thread is
// free, so each query finds the per-thread caches (block cache, parked cell
// headers, decompression contexts, scratch) its predecessor left warm; while
// an interrupted run still ends there, the next run gets a thread of its own.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>

#include "net/http.h"
#include "pipeline/mod/ctx.h"
#include "runtime/stop.h"

namespace dravik {

namespace nb = nanobind;

// How often a waiting main thread looks for a pending interrupt.
inline constexpr std::chrono::milliseconds INTERRUPT_SLICE{20};
// Longest interpreter exit waits for interrupted work still ending.
inline constexpr std::chrono::seconds INTERRUPTED_EXIT_WAIT{30};

// True on the interpreter's main thread, the only one that runs signal
// handlers. Needs the interpreter lock.
inline bool on_main_thread() {
    static const unsigned long main_ident = [] {
        nb::object t = nb::module_::import_("threading").attr("main_thread")();
        return nb::cast<unsigned long>(t.attr("ident"));
    }();
    return PyThread_get_thread_ident() == main_ident;
}

// The count of interrupted runs still ending; never destroyed, so a run may
// end after static destruction has begun.
struct EndingRuns {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t count = 0;
};
inline EndingRuns& ending_runs() {
    static EndingRuns* runs = new EndingRuns;
    return *runs;
}
// Interpreter exit waits (boundedly) for interrupted runs to end.
inline void wait_for_ending_runs() {
    EndingRuns& e = ending_runs();
    std::unique_lock lock(e.mu);
    e.cv.wait_for(lock, INTERRUPTED_EXIT_WAIT, [&] { return e.count == 0; });
}

// The standing thread that runs the main thread's work, one job at a time.
// Never destroyed: it waits for jobs until the process ends. A fork's child
// starts without it (the parent's thread is not there) and makes its own.
struct StandingRunner {
    std::mutex mu;
    std::condition_variable cv;
    std::move_only_function<void()> job;
    bool busy = false;  // a job handed over has not yet returned

    static void loop(StandingRunner* r) {
        std::unique_lock lock(r->mu);
        for (;;) {
            r->cv.wait(lock, [&] { return bool(r->job); });
            std::move_only_function<void()> job = std::move(r->job);
            r->job = nullptr;
            lock.unlock();
            job();
            job = nullptr;  // what the job owns goes before the runner counts as free
            lock.lock();
            r->busy = false;
            r->cv.notify_all();
        }
    }
};
// The current runner, or null before the first run (and in a fork's child).
inline StandingRunner*& standing_runner_slot() {
    static StandingRunner* runner = nullptr;
    return runner;
}
inline void forget_standing_runner() { standing_runner_slot() = nullptr; }

// Hands job to the standing runner when it is free (starting it on first
// use) and returns it; null when it is busy or cannot be started, and the
// caller runs job on a thread of its own. Only the interpreter's main thread
// calls this, with the interpreter lock held.
inline StandingRunner* hand_to_standing_runner(std::move_only_function<void()>& job) {
    StandingRunner*& slot = standing_runner_slot();
    if (!slot) {
        static const bool fork_hook = [] { return pthread_atfork(nullptr, nullptr, forget_standing_runner) == 0; }();
        if (!fork_hook) return nullptr;
        auto* r = new StandingRunner;
        try {
            std::thread(StandingRunner::loop, r).detach();
        } catch (const std::system_error&) {
            delete r;
            return nullptr;
        }
        slot = r;
    }
    StandingRunner* r = slot;
    std::lock_guard lock(r->mu);
    if (r->busy) return nullptr;
    r->busy = true;
    r->job = std::move(job);
    r->cv.notify_all();
    return r;
}

// The thread a run of the main thread's work went to: the standing runner or
// a thread of its own.
class RunThread {
public:
    RunThread() = default;
    explicit RunThread(std::move_only_function<void()> job) {
        runner_ = hand_to_standing_runner(job);
        if (runner_) return;
        try {
            own_ = std::thread(std::move(job));
        } catch (const std::system_error& e) {
            stop(std::string("query thread spawn: ") + e.what());
        }
    }
    // Waits until the job has returned and its thread is free.
    void join() {
        if (runner_) {
            std::unique_lock lock(runner_->mu);
            runner_->cv.wait(lock, [&] { return !runner_->busy; });
            runner_ = nullptr;
        } else if (own_.joinable()) {
            own_.join();
        }
    }
    // Leaves the job to end on its own; a standing runner stays busy until it has.
    void detach() {
        runner_ = nullptr;
        if (own_.joinable()) own_.detach();
    }

private:
    StandingRunner* runner_ = nullptr;
    std::thread own_;
};

// One run's hand-over between its thread and the waiting caller.
template <class R>
struct RunHandover {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;  // the caller was interrupted and left
    std::optional<R> result;
    std::exception_ptr raised;
};

// Test aid: the route that answered the latest partitioned window of a run
// this thread waited for (0: none yet). Each run keeps its own record in its
// context, so a run on another thread cannot change what this one reads.
inline thread_local uint8_t waited_over_route = 0;
inline void note_waited_over_route(const QueryCtx& ctx) {
    if (uint8_t r = ctx.over_route.load(std::memory_order_relaxed)) waited_over_route = r;
}

// Runs work() with the interpreter lock released and returns its result; a
// pending interrupt cancels ctx and is raised without waiting for work() to
// end. work owns everything it uses (it may outlive the call) and its fetches
// watch ctx's cancel flag. Called with the lock held.
template <class F>
auto run_interruptible(std::shared_ptr<QueryCtx> ctx, F work) -> decltype(work()) {
    using R = decltype(work());
    if (!on_main_thread()) {
        nb::gil_scoped_release unlocked;
        FetchCancelScope fetch_cancel(&ctx->cancelled);
        struct Note {
            const QueryCtx& ctx;
            ~Note() { note_waited_over_route(ctx); }
        } note{*ctx};
        return work();
    }
    static const bool exit_hook = [] { return Py_AtExit(wait_for_ending_runs) == 0; }();
    (void)exit_hook;
    auto handover = std::make_shared<RunHandover<R>>();
    RunThread runner(std::move_only_function<void()>(
        [handover, ctx, work = std::optional<F>(std::move(work))]() mutable {
            std::optional<R> r;
            std::exception_ptr raised;
            {
                FetchCancelScope fetch_cancel(&ctx->cancelled);
                try {
                    r.emplace((*work)());
                } catch (...) {
                    raised = std::current_exception();
                }
                // What the work owns goes now, before an abandoned run counts
                // as ended.
                work.reset();
            }
            std::unique_lock lock(handover->mu);
            if (handover->abandoned) {
                // Nobody waits for this result: release it here, off the
                // caller's thread, then let interpreter exit go on.
                lock.unlock();
                r.reset();
                EndingRuns& e = ending_runs();
                std::lock_guard count_lock(e.mu);
                --e.count;
                e.cv.notify_all();
                return;
            }
            handover->result = std::move(r);
            handover->raised = raised;
            handover->done = true;
            handover->cv.notify_one();
        }));
    for (;;) {
        bool finished;
        {
            nb::gil_scoped_release unlocked;
            std::unique_lock lock(handover->mu);
            finished = handover->cv.wait_for(lock, INTERRUPT_SLICE, [&] { return handover->done; });
        }
        if (finished) break;
        if (PyErr_CheckSignals() == 0) continue;
        ctx->cancel();
        std::unique_lock lock(handover->mu);
        if (handover->done) {
            // It ended meanwhile: the interrupt still wins over its result.
            lock.unlock();
            runner.join();
            throw nb::python_error();
        }
        handover->abandoned = true;
        {
            EndingRuns& e = ending_runs();
            std::lock_guard count_lock(e.mu);
            ++e.count;
        }
        lock.unlock();
        runner.detach();
        throw nb::python_error();
    }
    {
        nb::gil_scoped_release unlocked;
        runner.join();
    }
    note_waited_over_route(*ctx);
    if (handover->raised) std::rethrow_exception(handover->raised);
    return std::move(*handover->result);
}

}  // namespace dravik
