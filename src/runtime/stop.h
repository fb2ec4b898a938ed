// Internal stops and poisonable locks: the two engine-wide helpers for broken
// invariants. A stop is a C++ exception carrying the exact message users see at
// the Python boundary; pool runs and scoped threads catch it per lane and raise
// it again on the submitting thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace dravik {

// The engine's stop exception. Its message is exactly the text reported to the
// caller ("assertion failed: ...", "internal error: entered unreachable code: ...",
// or a fixed runtime text such as "cell allocation failed").
class InternalStop : public std::exception {
public:
    explicit InternalStop(std::string msg) : msg_(std::move(msg)) {}
    const char* what() const noexcept override { return msg_.c_str(); }
    const std::string& message() const noexcept { return msg_; }

private:
    std::string msg_;
};

// Stops with the given text unchanged.
[[noreturn]] void stop(std::string msg);
// Stops with "assertion failed: {condition}".
[[noreturn]] void stop_assert(const char* condition);
// Stops with "internal error: entered unreachable code: {reason}".
[[noreturn]] void stop_unreachable(const std::string& reason);
// Stops with "index out of bounds: the len is {len} but the index is {index}",
// the one text every checked lane, slot and code lookup reports.
[[noreturn]] void stop_index(uint64_t len, uint64_t index);
// A signed length or index would print wrapped past 2^63: such a call does
// not compile, so every caller passes the unsigned value it compared.
template <class A, class B>
    requires(std::is_signed_v<A> || std::is_signed_v<B>)
void stop_index(A, B) = delete;

// Asserts an invariant; the condition text is the source text of the expression.
#define DV_ASSERT(cond)                                   \
    do {                                                  \
        if (!(cond)) [[unlikely]]                         \
            ::dravik::stop_assert(#cond);                 \
    } while (0)

// Asserts with an explicit condition text (used where the message names the
// invariant differently from the C++ expression).
#define DV_ASSERT_MSG(cond, text)                         \
    do {                                                  \
        if (!(cond)) [[unlikely]]                         \
            ::dravik::stop_assert(text);                  \
    } while (0)

// Asserts a == b; the stop prints both values ("assertion `left == right` failed").
[[noreturn]] void stop_assert_eq(const char* left_text, const char* right_text,
                                 unsigned long long left, unsigned long long right);
#define DV_ASSERT_EQ(a, b)                                                          \
    do {                                                                            \
        auto dv_l_ = (a);                                                           \
        auto dv_r_ = (b);                                                           \
        if (!(dv_l_ == dv_r_)) [[unlikely]]                                         \
            ::dravik::stop_assert_eq(#a, #b, (unsigned long long)dv_l_,             \
                                     (unsigned long long)dv_r_);                    \
    } while (0)

// A mutex that becomes poisoned when an internal stop (or any exception)
// escapes while it is held: every later lock of it stops too, so state left
// half-updated by the failed holder is never read again.
class PoisonMutex {
public:
    class Guard {
    public:
        explicit Guard(PoisonMutex& m) : m_(&m), exceptions_(std::uncaught_exceptions()) {
            m_->mu_.lock();
            if (m_->poisoned_.load(std::memory_order_relaxed)) {
                m_->mu_.unlock();
                m_ = nullptr;
                stop_assert("!lock.poisoned()");
            }
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exceptions_(o.exceptions_) {}
        ~Guard() { unlock(); }
        // Releases early; a guard released this way does not poison.
        void unlock() {
            if (!m_) return;
            if (std::uncaught_exceptions() > exceptions_)
                m_->poisoned_.store(true, std::memory_order_relaxed);
            m_->mu_.unlock();
            m_ = nullptr;
        }
        std::mutex& native() { return m_->mu_; }

    private:
        PoisonMutex* m_;
        int exceptions_;
    };

    Guard lock() { return Guard(*this); }
    bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
    // Marks the lock broken (used when a stop is raised deliberately while held).
    void poison() { poisoned_.store(true, std::memory_order_relaxed); }
    std::mutex& native() { return mu_; }

private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace dravik
