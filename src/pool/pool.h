// The worker pool: detached "dravik-worker" threads, started on demand up to a
// cap, fed from one queue of jobs, each a claim on one lane of a run. A pool run
// executes a callable for lanes 0..n-1; the caller runs lane 0, then claims the
// run's lanes no worker has taken, so every run finishes on its caller alone,
// nested or not. While its last lanes run elsewhere the caller helps with other
// runs' queued jobs, except inside a once-only build (`call_once_building`):
// such a job may wait on that very build. A stop raised in a lane is raised
// again on the caller after every lane has finished.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>

#include "runtime/stop.h"

namespace dravik {

inline constexpr uint64_t POOL_WAIT_NS = 1'000'000;      // a helping caller's timed wait
inline constexpr uint64_t POOL_WORKER_STACK = 2097152;  // 2 MiB per worker thread
inline constexpr const char POOL_WORKER_NAME[] = "dravik-worker";
inline constexpr uint64_t SPLIT_SUM_CHUNK = 65536;
// How long an idle worker, and a caller whose lanes are still running, poll
// before they sleep.
inline constexpr uint64_t POOL_SPIN_NS = 100'000;

// Non-owning reference to a callable taking a lane index. The callable must
// outlive every use; a pool run guarantees this by not returning before all
// lanes have finished.
class LaneJob {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, LaneJob>)
    LaneJob(F& f)  // NOLINT: implicit on purpose
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, uint64_t lane) { (*static_cast<F*>(o))(lane); }) {}
    void operator()(uint64_t lane) const { call_(obj_, lane); }

private:
    void* obj_;
    void (*call_)(void*, uint64_t);
};

// The shared record of one pool run, counted by the caller and by each queued
// job. Lives in a pool block.
struct PoolTask {
    PoisonMutex stop_lock;
    std::exception_ptr stop_slot;  // first stop raised by a lane
    std::condition_variable done_signal;
    PoisonMutex done_lock;
    std::atomic<uint64_t> pending;    // lanes not yet finished
    std::atomic<uint64_t> next_lane;  // next lane to claim; lane 0 is the caller's
    uint64_t lanes;
    LaneJob job;
    std::atomic<uint32_t> refs;
    // Started inside a once-only build: its lanes, wherever they run, take no
    // other run's jobs either.
    bool building;

    PoolTask(uint64_t n, LaneJob j, uint32_t handles, bool in_build)
        : pending(n), next_lane(1), lanes(n), job(j), refs(handles), building(in_build) {}
};

// Runs one lane of a task, keeping a stop it raises, and accounts for its end.
void job_run(PoolTask& task, uint64_t lane);

// Claims and runs lanes of the task until none is left unclaimed, handing
// back the headers each lane parked after it.
void task_run_claims(PoolTask& task);

namespace pool_detail {
// Depth of once-only builds (and lanes of runs started in one) on this thread.
inline thread_local uint32_t t_building = 0;
struct BuildingScope {
    BuildingScope() { ++t_building; }
    ~BuildingScope() { --t_building; }
    BuildingScope(const BuildingScope&) = delete;
    BuildingScope& operator=(const BuildingScope&) = delete;
};
}  // namespace pool_detail

// std::call_once for a lazily built structure shared by pool jobs, whose build
// may itself run on the pool. While it builds, this thread's pool runs take no
// other run's queued jobs (one of them could wait on this same build), and
// neither do their lanes.
template <class F>
void call_once_building(std::once_flag& flag, F&& build) {
    std::call_once(flag, [&] {
        pool_detail::BuildingScope scope;
        build();
    });
}

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    // A pool with no threads that will start at most `cap` (at least 1) workers.
    static std::shared_ptr<WorkerPool> create(uint64_t cap);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    uint64_t cap() const { return cap_; }
    uint64_t spawned() const { return spawned_.load(std::memory_order_acquire); }

    // Makes sure min(requested, cap) workers have been started. Stops with
    // "worker thread spawn: {system error}" when the system refuses a thread.
    void spawn_workers(uint64_t requested);

    // The pool run: job(lane) for every lane of 0..n-1 (n >= 2), lane 0 on the
    // caller. Raises again the first stop any lane raised, after all finished.
    void run(uint64_t n, LaneJob job);

    // Queued jobs not yet taken (diagnostics).
    uint64_t queued();

private:
    struct Job {
        PoolTask* task;  // holds one count of the task; runs whichever lane it claims
    };
    explicit WorkerPool(uint64_t cap);
    static void* worker_main(void* arg);
    [[noreturn]] void worker_loop();
    // Pops the front job (first queued, first run) when there is one.
    bool try_pop(Job& out);
    void push_locked(Job j);

    PoisonMutex queue_lock_;
    Job* ring_ = nullptr;  // ring buffer of jobs, capacity doubles when full
    uint64_t ring_cap_ = 0;
    uint64_t ring_head_ = 0;
    uint64_t ring_len_ = 0;
    // ring_len_ as last set under the queue lock, for workers that poll
    // without taking it.
    std::atomic<uint64_t> queued_hint_{0};
    std::condition_variable queue_signal_;
    std::atomic<uint64_t> spawned_{0};
    uint64_t cap_;
};

// The process-wide pool (owned by the runtime record, created on first use).
WorkerPool& global_pool();

// Runs job(lane) for lanes 0..n-1 on the given pool and returns when all have
// finished. n = 0 does nothing; n = 1 calls job(0) on the caller without the pool.
template <class F>
void parallel_for(WorkerPool& pool, uint64_t n, F&& job) {
    if (n == 0) return;
    if (n == 1) {
        job(uint64_t(0));
        return;
    }
    pool.run(n, LaneJob(job));
}

// parallel_for on the process-wide pool.
template <class F>
void parallel_for(uint64_t n, F&& job) {
    if (n == 0) return;
    if (n == 1) {
        job(uint64_t(0));
        return;
    }
    global_pool().run(n, LaneJob(job));
}

// Element-wise sum of per-worker count arrays into one total, chunk by chunk.
struct SumCounts {
    std::atomic<uint64_t> counter{0};  // next chunk to claim
    uint64_t chunks;
    uint64_t len;                                     // total length L
    std::span<const std::span<const uint64_t>> parts;  // each of length at least L
    std::span<uint64_t> dest;                         // length L

    SumCounts(std::span<const std::span<const uint64_t>> per_worker, std::span<uint64_t> total)
        : chunks((total.size() + SPLIT_SUM_CHUNK - 1) / SPLIT_SUM_CHUNK),
          len(total.size()),
          parts(per_worker),
          dest(total) {}
};

// Adds every per-worker array into sums.dest on n lanes; lanes claim disjoint
// chunks of SPLIT_SUM_CHUNK elements. A per-worker array shorter than the
// destination is an internal stop when its missing part is reached.
void parallel_sum_counts(uint64_t n, SumCounts& sums);
void parallel_sum_counts(WorkerPool& pool, uint64_t n, SumCounts& sums);

}  // namespace dravik
