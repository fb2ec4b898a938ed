// The release thread and its queue. The lock guards the queue and the
// thread's state only; it is never held while an item is freed.
#include "pool/reaper.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "alloc/cell.h"

namespace dravik {

namespace {

inline constexpr uint64_t REAPER_STACK = 2097152;  // 2 MiB

struct Reaper {
    std::mutex mu;
    std::condition_variable work;  // an item arrived, or exit began
    std::condition_variable idle;  // the queue emptied
    std::deque<std::unique_ptr<Released>> items;
    uint64_t freeing = 0;  // items taken off the queue and not yet freed
    bool running = false;
    bool exiting = false;  // process exit under way: no new thread, free inline
    pthread_t thread{};
};

// Never destroyed: releases may come during static destruction.
Reaper& reaper() {
    static Reaper* r = new Reaper;
    return *r;
}

void* reaper_main(void*) {
    Reaper& r = reaper();
    std::unique_lock lock(r.mu);
    for (;;) {
        r.work.wait(lock, [&] { return !r.items.empty() || r.exiting; });
        if (r.items.empty()) break;
        std::unique_ptr<Released> item = std::move(r.items.front());
        r.items.pop_front();
        ++r.freeing;
        lock.unlock();
        item.reset();
        flush_parked_headers();
        lock.lock();
        --r.freeing;
        if (r.items.empty() && r.freeing == 0) r.idle.notify_all();
    }
    return nullptr;
}

// At exit: free what is queued, then join the thread.
void reaper_shutdown() {
    Reaper& r = reaper();
    pthread_t t{};
    {
        std::lock_guard lock(r.mu);
        r.exiting = true;
        if (!r.running) return;
        r.running = false;
        t = r.thread;
    }
    r.work.notify_all();
    pthread_join(t, nullptr);
}

// A forked child has no release thread: the next release starts one. The
// lock is held across the fork so the child's copy is never caught held.
void before_fork() { reaper().mu.lock(); }
void after_fork_parent() { reaper().mu.unlock(); }
void after_fork_child() {
    Reaper& r = reaper();
    r.running = false;
    r.freeing = 0;
    r.mu.unlock();
}

// Starts the thread; false when the system refuses it. Called with the lock held.
bool start_locked(Reaper& r) {
    static const bool hooks = [] {
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        return std::atexit(reaper_shutdown) == 0;
    }();
    if (!hooks) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, REAPER_STACK);
    const bool ok = pthread_create(&r.thread, &attr, reaper_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
    r.running = ok;
    return ok;
}

}  // namespace

void release_in_background(std::unique_ptr<Released> item) noexcept {
    if (!item) return;
    Reaper& r = reaper();
    {
        std::lock_guard lock(r.mu);
        if (!r.exiting && (r.running || start_locked(r))) {
            try {
                r.items.push_back(std::move(item));
            } catch (...) {
                // No room in the queue: freed below, here.
            }
        }
    }
    if (item) {
        item.reset();
        return;
    }
    r.work.notify_one();
}

void release_drain() {
    Reaper& r = reaper();
    std::unique_lock lock(r.mu);
    r.idle.wait(lock, [&] { return (r.items.empty() && r.freeing == 0) || !r.running; });
}

uint64_t release_pending() {
    Reaper& r = reaper();
    std::lock_guard lock(r.mu);
    return r.items.size() + r.freeing;
}

}  // namespace dravik
