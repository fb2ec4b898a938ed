// The background release: what a cancelled query built and nobody will read
// again (lane tables, per-group keys and states, large vectors) is handed to
// one thread of its own that frees it, so the cancelled call returns without
// waiting for millions of frees. One queue under one lock; process exit
// drains the queue and joins the thread, so nothing handed over outlives the
// process's own teardown, and a forked child starts a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace dravik {

// One handed-over item; its destructor does the freeing.
class Released {
public:
    virtual ~Released() = default;
};

// Queues `item` for the release thread (started on first use). Frees it on
// the calling thread when no thread can be had (refused spawn, process exit
// under way).
void release_in_background(std::unique_ptr<Released> item) noexcept;
// Waits until everything queued so far has been freed.
void release_drain();
// Items queued or being freed now (diagnostics and tests).
uint64_t release_pending();

namespace detail {

// Moves the object out and frees it at once.
template <class U>
void free_now(U& o) {
    U gone(std::move(o));
}

// Frees its objects in the order given (a budget or an arena listed after the
// tables that point into it outlives them).
template <class... T>
class ReleasedObjects final : public Released {
public:
    explicit ReleasedObjects(T&&... objs) : objs_(std::move(objs)...) {}
    ~ReleasedObjects() override {
        // One at a time: each is moved out and freed before the next.
        std::apply([](T&... o) { (free_now(o), ...); }, objs_);
    }

private:
    std::tuple<T...> objs_;
};

}  // namespace detail

// Moves the objects to the release thread. Moves are cheap for the
// containers and handles this takes; when even the small record cannot be
// allocated the objects stay where they are, for their owner to free.
template <class... T>
    requires(sizeof...(T) > 0 && (!std::is_lvalue_reference_v<T> && ...) && (!std::is_const_v<T> && ...))
void release_later(T&&... objs) noexcept {
    std::unique_ptr<Released> item;
    try {
        item = std::make_unique<detail::ReleasedObjects<T...>>(std::move(objs)...);
    } catch (...) {
        return;
    }
    release_in_background(std::move(item));
}

// A scope guard that moves the referenced objects to the release thread
// when the scope ends with the flag set (a cancelled query) or after
// `hand_over()` (structures so large that freeing them would hold up the
// call); otherwise they are freed where they stand. Declare it after the
// objects, so that it runs before their destructors.
template <class... T>
    requires((!std::is_const_v<T> && ...))
class ReleaseOnCancel {
public:
    ReleaseOnCancel(const std::atomic<uint8_t>* flag, T&... objs) : flag_(flag), objs_(objs...) {}
    ReleaseOnCancel(const ReleaseOnCancel&) = delete;
    ReleaseOnCancel& operator=(const ReleaseOnCancel&) = delete;
    ~ReleaseOnCancel() {
        if (!always_ && (!flag_ || flag_->load(std::memory_order_relaxed) == 0)) return;
        std::apply([](T&... o) { release_later(std::move(o)...); }, objs_);
    }
    void hand_over() { always_ = true; }

private:
    const std::atomic<uint8_t>* flag_;
    std::tuple<T&...> objs_;
    bool always_ = false;
};

}  // namespace dravik
