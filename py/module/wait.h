// The calling thread's wait for engine work that may run long (a collect, a
// remote collect, a fetch over the network). The work runs off the
// interpreter lock; on the interpreter's main thread it runs on a thread of
// its own while the caller waits in short slices, re-taking the lock briefly
// after each to run pending signal handlers. A handler that raises (Ctrl-C's
// KeyboardInterrupt) cancels the work through the query record's flag; the
// caller waits for the work to stop, drops what it returned and raises the
// handler's exception. Elsewhere signals are never handled, and the work runs
// on the calling thread.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "net/http.h"
#include "pipeline/mod/ctx.h"

namespace dravik {

namespace nb = nanobind;

// How often a waiting main thread looks for a pending interrupt.
inline constexpr std::chrono::milliseconds INTERRUPT_SLICE{20};

// True on the interpreter's main thread, the only one that runs signal
// handlers. Needs the interpreter lock.
inline bool on_main_thread() {
    static const unsigned long main_ident = [] {
        nb::object t = nb::module_::import_("threading").attr("main_thread")();
        return nb::cast<unsigned long>(t.attr("ident"));
    }();
    return PyThread_get_thread_ident() == main_ident;
}

// Runs work() with the interpreter lock released and returns its result; a
// pending interrupt cancels ctx and is raised once work() has returned.
// Fetches made by work() watch ctx's cancel flag. Called with the lock held.
template <class F>
auto run_interruptible(QueryCtx& ctx, F&& work) -> decltype(work()) {
    using R = decltype(work());
    auto watched = [&]() -> R {
        FetchCancelScope fetch_cancel(&ctx.cancelled);
        return work();
    };
    if (!on_main_thread()) {
        nb::gil_scoped_release unlocked;
        return watched();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<R> result;
    std::exception_ptr raised;
    std::thread runner;
    try {
        runner = std::thread([&] {
            try {
                R r = watched();
                std::lock_guard lock(mu);
                result.emplace(std::move(r));
            } catch (...) {
                std::lock_guard lock(mu);
                raised = std::current_exception();
            }
            {
                std::lock_guard lock(mu);
                done = true;
            }
            cv.notify_one();
        });
    } catch (const std::system_error&) {
        // No thread to spare: run here, without interrupts.
        nb::gil_scoped_release unlocked;
        return watched();
    }
    bool interrupted = false;
    for (;;) {
        bool finished;
        {
            nb::gil_scoped_release unlocked;
            std::unique_lock lock(mu);
            finished = cv.wait_for(lock, INTERRUPT_SLICE, [&] { return done; });
        }
        if (finished) break;
        if (!interrupted && PyErr_CheckSignals() != 0) {
            interrupted = true;
            ctx.cancel();
        }
    }
    {
        nb::gil_scoped_release unlocked;
        runner.join();
    }
    if (interrupted) {
        result.reset();
        throw nb::python_error();
    }
    if (raised) std::rethrow_exception(raised);
    return std::move(*result);
}

}  // namespace dravik
