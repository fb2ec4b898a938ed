// The thread bodies of the parallel join drivers. A driver cuts its items into
// consecutive shares (`fused_shares`), runs one lane of the worker pool per
// share (`scoped_fan_out`) and collects the results in share order. Each lane
// runs one body over its `TaskRecord`: the share, which the lane owns, and the
// driver's read-only context. The pool keeps its threads, so a driver's
// successive waves start no thread of their own. There are two shapes, one template each:
// - `scoped_task_body` runs a worker that cannot fail on every item in share
//   order and returns one result per item;
// - `scoped_task_body_checked` pulls a step over the share that may record an
//   error, stops at the first one, releases every result collected when one
//   was recorded, and flushes the thread's parked cell headers before it ends.
// Workers are called as worker(context, start, end) for row ranges,
// worker(context, list) for partition builds and worker(list) for builds
// whose items carry everything (no context).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/parallel.h"
#include "pool/pool.h"

namespace dravik {

// The ten key shapes of the partition-table joins, for member tables: X(name
// suffix, key word, key count), a count of 0 standing for more than four.
#define DV_JOIN_KEY_SHAPES(X)                                                                \
    X(u64_k1, uint64_t, 1) X(u64_k2, uint64_t, 2) X(u64_k3, uint64_t, 3) X(u64_k4, uint64_t, 4) \
    X(u64_kn, uint64_t, 0) X(u128_k1, u128, 1) X(u128_k2, u128, 2) X(u128_k3, u128, 3)         \
    X(u128_k4, u128, 4) X(u128_kn, u128, 0)

// A half-open range [start, end) of probe rows, or of item positions.
struct ChunkRange {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const ChunkRange&) const = default;
};

// The consecutive shares of n items over T threads, each of ceil(n / min(n, T))
// items but the last (item indices, first and end); one share when T < 2 or n < 2.
std::vector<ChunkRange> fused_shares(uint64_t n, uint64_t T);

// The context of workers whose items carry everything.
struct NoTaskContext {};

// What a driver moves into one thread: its share and the shared context.
template <class Item, class Ctx>
struct TaskRecord {
    std::vector<Item> share;
    const Ctx* context = nullptr;
};

// A step's view of a share: the items, the next position, the context and the
// error slot of the body that steps it.
template <class Item, class Ctx>
struct TaskCursor {
    std::vector<Item> items;
    size_t at = 0;
    const Ctx* context = nullptr;
    std::optional<EngineError>* error = nullptr;
};

// How a worker is called on one item, by the worker's signature.
template <auto Worker>
struct TaskWorker;
template <class R, class Ctx, R (*Worker)(const Ctx&, uint64_t, uint64_t)>
struct TaskWorker<Worker> {
    using Item = ChunkRange;
    using Context = Ctx;
    using Value = R;
    static R run(const Ctx* c, ChunkRange&& r) { return Worker(*c, r.start, r.end); }
};
template <class R, class Ctx, class List, R (*Worker)(const Ctx&, List)>
struct TaskWorker<Worker> {
    using Item = List;
    using Context = Ctx;
    using Value = R;
    static R run(const Ctx* c, List&& list) { return Worker(*c, std::move(list)); }
};
template <class R, class List, R (*Worker)(List)>
struct TaskWorker<Worker> {
    using Item = List;
    using Context = NoTaskContext;
    using Value = R;
    static R run(const NoTaskContext*, List&& list) { return Worker(std::move(list)); }
};

template <auto Worker>
using TaskRecordOf = TaskRecord<typename TaskWorker<Worker>::Item, typename TaskWorker<Worker>::Context>;
template <auto Worker>
using TaskCursorOf = TaskCursor<typename TaskWorker<Worker>::Item, typename TaskWorker<Worker>::Context>;

// The plain shape: the worker's result for every item of the share, in share
// order, in a vector allocated once at its final size (none for an empty
// share). List items are moved into the worker, which consumes them.
template <auto Worker>
std::vector<typename TaskWorker<Worker>::Value> scoped_task_body(TaskRecordOf<Worker> task) {
    using W = TaskWorker<Worker>;
    std::vector<typename W::Value> out;
    if (!task.share.empty()) out.reserve(task.share.size());
    for (typename W::Item& item : task.share) out.push_back(W::run(task.context, std::move(item)));
    std::vector<typename W::Item>().swap(task.share);
    return out;
}

// The step of a worker that reports no error: its result for the next item,
// none at the end of the share.
template <auto Worker>
std::optional<typename TaskWorker<Worker>::Value> worker_step(TaskCursorOf<Worker>& c) {
    if (c.at >= c.items.size()) return std::nullopt;
    return TaskWorker<Worker>::run(c.context, std::move(c.items[c.at++]));
}

// What a step yields and steps over, by the step's signature.
template <auto Step>
struct TaskStep;
template <class V, class Item, class Ctx, std::optional<V> (*Step)(TaskCursor<Item, Ctx>&)>
struct TaskStep<Step> {
    using Value = V;
    using Record = TaskRecord<Item, Ctx>;
    using Cursor = TaskCursor<Item, Ctx>;
};

// The checked shape: the step's results over the share, in share order, until
// it yields nothing; then the error it recorded, if any, with every result
// collected released first. Results wait for the driver's merge, so lists are
// kept at their length. The thread's parked cell headers (those of released
// cells included) are flushed in every case.
template <auto Step>
Result<std::vector<typename TaskStep<Step>::Value>> scoped_task_body_checked(typename TaskStep<Step>::Record task) {
    using S = TaskStep<Step>;
    using V = typename S::Value;
    std::optional<EngineError> error;
    std::vector<V> out;
    {
        typename S::Cursor cursor{std::move(task.share), 0, task.context, &error};
        while (std::optional<V> r = Step(cursor)) {
            if constexpr (requires(V& v) { v.shrink_to_fit(); }) r->shrink_to_fit();
            out.push_back(std::move(*r));
        }
    }
    Result<std::vector<V>> result = error ? Result<std::vector<V>>(std::unexpect, std::move(*error))
                                          : Result<std::vector<V>>(std::move(out));
    std::vector<V>().swap(out);
    flush_parked_headers();
    return result;
}

// body(k) for k = 0..count-1 (count >= 2) on lanes of the worker pool, lane 0
// on the calling thread; returns when every lane has finished, then raises
// again a stop a lane raised. Pool workers flush their parked cell headers
// after each lane.
template <class Body>
void join_pool_lanes(uint64_t count, Body& body) {
    parallel_for(count, [&body](uint64_t k) { body(k); });
}

// Runs body(task record) for each share of `fused_shares(items, T)`: one pool
// lane per share, or the calling thread when there is one share; the bodies'
// results in share order (none for a void body). Every lane has finished
// before this returns or raises; then a stop a lane raised is raised.
template <class Item, class Ctx, class Body>
auto scoped_fan_out(std::vector<Item> items, uint64_t T, const Ctx* context, Body body) {
    using R = std::invoke_result_t<Body&, TaskRecord<Item, Ctx>&&>;
    const std::vector<ChunkRange> cut = fused_shares(items.size(), T);
    std::vector<TaskRecord<Item, Ctx>> tasks;
    tasks.reserve(cut.size());
    for (const ChunkRange& s : cut) {
        TaskRecord<Item, Ctx> t{{}, context};
        t.share.reserve(s.end - s.start);
        for (uint64_t i = s.start; i < s.end; ++i) t.share.push_back(std::move(items[i]));
        tasks.push_back(std::move(t));
    }
    std::vector<Item>().swap(items);
    if constexpr (std::is_void_v<R>) {
        auto run = [&](uint64_t k) { body(std::move(tasks[k])); };
        if (tasks.size() == 1) run(0);
        else if (!tasks.empty()) join_pool_lanes(tasks.size(), run);
    } else {
        std::vector<std::optional<R>> results(tasks.size());
        auto run = [&](uint64_t k) { results[k].emplace(body(std::move(tasks[k]))); };
        if (tasks.size() == 1) run(0);
        else if (!tasks.empty()) join_pool_lanes(tasks.size(), run);
        std::vector<R> out;
        out.reserve(results.size());
        for (std::optional<R>& r : results) {
            if (!r) stop("thread result present");
            out.push_back(std::move(*r));
        }
        return out;
    }
}

// fn(i) for i = 0..n-1 on up to T pool lanes that claim the next index as
// they finish one, so a thread held up by a slow item or a busy core leaves
// the rest to the others; the results in index order. T < 2 or n < 2 run on
// the calling thread. A fallible fn (returning Result<V>) gives the first
// error in index order, after every item has run; a stop is raised after
// every lane has finished.
template <class Fn>
auto claimed_map(uint64_t n, uint64_t T, Fn&& fn) {
    using R = std::invoke_result_t<Fn&, uint64_t>;
    std::vector<std::optional<R>> slots(n);
    if (T < 2 || n < 2) {
        for (uint64_t i = 0; i < n; ++i) slots[i].emplace(fn(i));
    } else {
        std::atomic<uint64_t> next{0};
        auto body = [&](uint64_t) {
            for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) slots[i].emplace(fn(i));
        };
        join_pool_lanes(std::min(n, T), body);
    }
    if constexpr (detail::is_expected<R>::value) {
        using V = typename R::value_type;
        std::vector<V> out;
        out.reserve(n);
        for (std::optional<R>& s : slots) {
            if (!s) stop("thread result present");
            if (!*s) return Result<std::vector<V>>(std::unexpect, std::move(*s).error());
            out.push_back(std::move(**s));
        }
        return Result<std::vector<V>>(std::move(out));
    } else {
        std::vector<R> out;
        out.reserve(n);
        for (std::optional<R>& s : slots) {
            if (!s) stop("thread result present");
            out.push_back(std::move(*s));
        }
        return out;
    }
}

// The plain bodies' results joined in share order.
template <class V>
std::vector<V> join_task_results(std::vector<std::vector<V>> parts) {
    uint64_t n = 0;
    for (const std::vector<V>& p : parts) n += p.size();
    std::vector<V> out;
    out.reserve(n);
    for (std::vector<V>& p : parts) {
        for (V& v : p) out.push_back(std::move(v));
        std::vector<V>().swap(p);
    }
    return out;
}

// The checked bodies' results joined in share order, or the first error in
// share order (every result is then released).
template <class V>
Result<std::vector<V>> join_checked_results(std::vector<Result<std::vector<V>>> parts) {
    for (Result<std::vector<V>>& p : parts)
        if (!p) return std::unexpected(std::move(p).error());
    std::vector<std::vector<V>> values;
    values.reserve(parts.size());
    for (Result<std::vector<V>>& p : parts) values.push_back(std::move(*p));
    return join_task_results(std::move(values));
}

}  // namespace dravik
