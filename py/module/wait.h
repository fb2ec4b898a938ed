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
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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
    std::thread runner;
    try {
        runner = std::thread([handover, ctx, work = std::optional<F>(std::move(work))]() mutable {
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
        });
    } catch (const std::system_error& e) {
        stop(std::string("query thread spawn: ") + e.what());
    }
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
