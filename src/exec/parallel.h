// Scoped fan-out: one operation cuts its items into at most T contiguous
// chunks, maps each chunk as a lane of a worker-pool run, waits for every
// chunk and returns the results in input order, or the first chunk's error.
// `split_balanced` is the rule for cutting n units of work into near-equal
// parts. `ScopedThread` remains for a walk that needs a stack of known size.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "pool/pool.h"
#include "runtime/stop.h"

namespace dravik {

inline constexpr uint64_t SCOPED_THREAD_STACK = 2097152;  // 2 MiB

// At most k positive part sizes summing to n, in order, the first ones one
// larger than the rest; k = 0 counts as 1, n = 0 gives no part.
std::vector<uint64_t> split_balanced(uint64_t n, uint64_t k);

// A joinable thread with an explicit 2 MiB stack running `body` (borrowed: it
// must outlive the thread). Joined at the latest by the destructor. An exception
// escaping the body is kept and handed out by join(). Stops with
// "failed to spawn thread" when the system refuses the thread.
class ScopedThread {
public:
    template <class F>
    explicit ScopedThread(F& body)
        : obj_(static_cast<void*>(std::addressof(body))),
          call_([](void* o) { (*static_cast<F*>(o))(); }) {
        start();
    }
    ScopedThread(const ScopedThread&) = delete;
    ScopedThread& operator=(const ScopedThread&) = delete;
    ~ScopedThread() { (void)join(); }
    // Waits for the thread; returns what escaped its body (null when nothing).
    std::exception_ptr join();

private:
    void start();
    static void* trampoline(void* self);

    void* obj_;
    void (*call_)(void*);
    pthread_t tid_{};
    bool joinable_ = false;
    std::exception_ptr escaped_;
};

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Runs body(k) for k = 0..count-1 as lanes of a worker-pool run (the caller
// takes lane 0 and claims what no worker has taken, so any count completes
// whatever the pool's cap, nested in a pool lane or not), each chunk ending
// with flush_parked_headers. A stop a chunk raises is kept per chunk; after
// every chunk has ended the first one in chunk order is raised.
template <class Body>
void run_chunk_threads(uint64_t count, Body& body) {
    if (count == 0) return;
    std::vector<std::exception_ptr> stops(count);
    auto lane = [&](uint64_t k) {
        try {
            body(k);
        } catch (...) {
            stops[k] = std::current_exception();
        }
        flush_parked_headers();
    };
    parallel_for(count, lane);
    for (std::exception_ptr& e : stops)
        if (e) std::rethrow_exception(e);
}

// The values of per-part results in part order, or the first error among them.
template <class T, class E>
std::expected<std::vector<T>, E> values_or_first_error(std::vector<std::expected<T, E>> results) {
    std::vector<T> out;
    out.reserve(results.size());
    for (auto& r : results) {
        if (!r) return std::unexpected(std::move(r).error());
        out.push_back(std::move(*r));
    }
    return out;
}

// Per-chunk outcome: the values mapped so far and, for fallible functions,
// the error that stopped the chunk.
template <class R, bool Fallible = is_expected<R>::value>
struct ChunkOut {
    using Value = R;
    std::vector<R> values;
    template <class Fn, class Item>
    bool map(Fn& fn, Item&& item) {
        values.push_back(fn(std::forward<Item>(item)));
        return true;
    }
    bool failed() const { return false; }
};
template <class R>
struct ChunkOut<R, true> {
    using Value = typename R::value_type;
    std::vector<Value> values;
    std::optional<typename R::error_type> err;
// g++ 12 takes the moved-from vector that the destructor of `r` releases
// for a heap block freed off the stack (-Wfree-nonheap-object, a false
// positive of its std::expected destructor under inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
    template <class Fn, class Item>
    bool map(Fn& fn, Item&& item) {
        R r = fn(std::forward<Item>(item));
        if (!r) {
            err.emplace(std::move(r).error());
            return false;
        }
        values.push_back(std::move(*r));
        return true;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    bool failed() const { return err.has_value(); }
};

}  // namespace detail

// Maps every item through fn(ctx, item) in up to T chunks run on the worker
// pool (run_chunk_threads) and returns the results in item order. When fn
// returns std::expected<V, E> the result is std::expected<std::vector<V>, E>
// holding the first error in chunk order (each chunk stops at its first
// error; other chunks still run); otherwise it is std::vector<V>. T < 2 or fewer than 2 items run on the calling thread. A stop
// raised in a chunk is raised again after all chunks have ended (the first
// such chunk in chunk order). Each chunk flushes its parked cell headers
// before it ends.
template <class Item, class Ctx, class Fn>
auto scoped_map(std::vector<Item> items, uint64_t threads, const Ctx& ctx, Fn&& fn) {
    using R = std::invoke_result_t<Fn&, const Ctx&, Item&&>;
    using Chunk = detail::ChunkOut<R>;
    using V = typename Chunk::Value;
    constexpr bool fallible = detail::is_expected<R>::value;
    auto call = [&ctx, &fn](Item&& item) -> R { return fn(ctx, std::move(item)); };
    const uint64_t n = items.size();

    // Cut into consecutive chunks of c = ceil(n / min(n, T)) items.
    const bool sequential = threads < 2 || n < 2;
    const uint64_t m = sequential ? 1 : (n < threads ? n : threads);
    const uint64_t c = n == 0 ? 1 : n / m + (n % m != 0);
    const uint64_t count = sequential ? 1 : (n + c - 1) / c;
    std::vector<Chunk> parts(count);
    auto body = [&](uint64_t k) {
        uint64_t lo = k * c, hi = lo + c < n ? lo + c : n;
        if (sequential) lo = 0, hi = n;
        parts[k].values.reserve(hi - lo);
        for (uint64_t i = lo; i < hi; ++i)
            if (!parts[k].map(call, std::move(items[i]))) return;
    };
    if (sequential)
        body(0);
    else
        detail::run_chunk_threads(count, body);

    std::vector<V> out;
    for (auto& p : parts) {
        if constexpr (fallible) {
            if (p.failed()) return std::expected<std::vector<V>, typename R::error_type>(std::unexpect, std::move(*p.err));
        }
    }
    out.reserve(n);
    for (auto& p : parts)
        for (auto& v : p.values) out.push_back(std::move(v));
    if constexpr (fallible)
        return std::expected<std::vector<V>, typename R::error_type>(std::move(out));
    else
        return out;
}

// scoped_map without a shared context: fn(item).
template <class Item, class Fn>
auto scoped_map(std::vector<Item> items, uint64_t threads, Fn&& fn) {
    struct NoContext {};
    return scoped_map(std::move(items), threads, NoContext{},
                      [&fn](const NoContext&, Item&& item) { return fn(std::move(item)); });
}

}  // namespace dravik
