// Worker threads, the shared job queue and the pool-run protocol. The queue
// lock guards the queue only and is never held while a job runs or together
// with a task's own locks.
#include "pool/pool.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "alloc/cell.h"
#include "blockpool/blockpool.h"
#include "runtime/host.h"

namespace dravik {

namespace {

PoolTask* task_new(uint64_t n, LaneJob job) {
    void* mem = blockpool_alloc(alignof(PoolTask), sizeof(PoolTask));
    if (!mem) blockpool_alloc_failed(sizeof(PoolTask), alignof(PoolTask));
    // One handle for the caller and one for each queued claim.
    return new (mem) PoolTask(n, job, uint32_t(n), pool_detail::t_building != 0);
}

void task_drop(PoolTask* t) {
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        t->~PoolTask();
        blockpool_dealloc(t, alignof(PoolTask), sizeof(PoolTask));
    }
}

// Waits on a condition variable while the poisonable guard keeps ownership.
template <class Pred>
void wait_guarded(std::condition_variable& cv, PoisonMutex::Guard& g, Pred pred) {
    std::unique_lock<std::mutex> ul(g.native(), std::adopt_lock);
    cv.wait(ul, pred);
    ul.release();
}

void wait_guarded_for(std::condition_variable& cv, PoisonMutex::Guard& g, uint64_t ns) {
    std::unique_lock<std::mutex> ul(g.native(), std::adopt_lock);
    cv.wait_for(ul, std::chrono::nanoseconds(ns));
    ul.release();
}

// Polls done() for up to POOL_SPIN_NS before the calling thread sleeps. Pool
// runs come in bursts (a query's stages, a loop of queries), and a thread woken
// from sleep can wait a millisecond or two for a processor: on the virtual
// machines measured here the woken worker was often queued behind the busy
// caller while other processors idled. The poll yields between checks, so a
// thread queued on this processor runs at once.
template <class Done>
void spin_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(POOL_SPIN_NS);
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) return;
        sched_yield();
    }
}

}  // namespace

void job_run(PoolTask& task, uint64_t lane) {
    std::exception_ptr caught;
    try {
        if (task.building) {
            pool_detail::BuildingScope scope;
            task.job(lane);
        } else {
            task.job(lane);
        }
    } catch (...) {
        caught = std::current_exception();
    }
    if (caught) {
        auto g = task.stop_lock.lock();
        if (!task.stop_slot) task.stop_slot = std::move(caught);
    }
    if (task.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto g = task.done_lock.lock();
        task.done_signal.notify_all();
    }
}

void task_run_claims(PoolTask& task) {
    for (;;) {
        uint64_t lane = task.next_lane.fetch_add(1, std::memory_order_relaxed);
        if (lane >= task.lanes) return;
        job_run(task, lane);
        // Headers parked by the lane go back to this thread's block cache
        // before the next lane, as after any job.
        flush_parked_headers();
    }
}

std::shared_ptr<WorkerPool> WorkerPool::create(uint64_t cap) {
    return std::shared_ptr<WorkerPool>(new WorkerPool(cap));
}

WorkerPool::WorkerPool(uint64_t cap) : cap_(cap == 0 ? 1 : cap) {}

WorkerPool::~WorkerPool() {
    // Only reached when no worker holds the pool (none was ever started).
    for (uint64_t i = 0; i < ring_len_; ++i) task_drop(ring_[(ring_head_ + i) % ring_cap_].task);
    if (ring_) blockpool_dealloc(ring_, alignof(Job), ring_cap_ * sizeof(Job));
}

void WorkerPool::push_locked(Job j) {
    if (ring_len_ == ring_cap_) {
        uint64_t ncap = ring_cap_ ? ring_cap_ * 2 : 16;
        auto* n = static_cast<Job*>(blockpool_alloc(alignof(Job), ncap * sizeof(Job)));
        if (!n) blockpool_alloc_failed(ncap * sizeof(Job), alignof(Job));
        for (uint64_t i = 0; i < ring_len_; ++i) n[i] = ring_[(ring_head_ + i) % ring_cap_];
        if (ring_) blockpool_dealloc(ring_, alignof(Job), ring_cap_ * sizeof(Job));
        ring_ = n;
        ring_cap_ = ncap;
        ring_head_ = 0;
    }
    ring_[(ring_head_ + ring_len_) % ring_cap_] = j;
    ++ring_len_;
    queued_hint_.store(ring_len_, std::memory_order_relaxed);
}

bool WorkerPool::try_pop(Job& out) {
    auto g = queue_lock_.lock();
    if (ring_len_ == 0) return false;
    out = ring_[ring_head_];
    ring_head_ = (ring_head_ + 1) % ring_cap_;
    --ring_len_;
    queued_hint_.store(ring_len_, std::memory_order_relaxed);
    return true;
}

uint64_t WorkerPool::queued() {
    auto g = queue_lock_.lock();
    return ring_len_;
}

void* WorkerPool::worker_main(void* arg) {
    auto* handle = static_cast<std::shared_ptr<WorkerPool>*>(arg);
    std::shared_ptr<WorkerPool> pool = std::move(*handle);
    delete handle;
    try {
        pool->worker_loop();
    } catch (...) {
        // Only a broken queue lock gets here; the thread ends and the callers,
        // which always help with queued jobs, still finish every run.
    }
    return nullptr;
}

void WorkerPool::worker_loop() {
    for (;;) {
        Job j;
        spin_until([this] { return queued_hint_.load(std::memory_order_relaxed) != 0; });
        {
            auto g = queue_lock_.lock();
            wait_guarded(queue_signal_, g, [this] { return ring_len_ > 0; });
            j = ring_[ring_head_];
            ring_head_ = (ring_head_ + 1) % ring_cap_;
            --ring_len_;
            queued_hint_.store(ring_len_, std::memory_order_relaxed);
        }
        task_run_claims(*j.task);
        task_drop(j.task);
    }
}

void WorkerPool::spawn_workers(uint64_t requested) {
    uint64_t target = requested < cap_ ? requested : cap_;
    uint64_t seen = spawned_.load(std::memory_order_acquire);
    for (;;) {
        if (seen >= target) return;
        if (!spawned_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            continue;
        // This increment is ours: start exactly one worker for it.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, POOL_WORKER_STACK);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        auto* handle = new std::shared_ptr<WorkerPool>(shared_from_this());
        pthread_t tid;
        int rc = pthread_create(&tid, &attr, &WorkerPool::worker_main, handle);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete handle;
            spawned_.fetch_sub(1, std::memory_order_acq_rel);
            stop(std::string("worker thread spawn: ") + std::strerror(rc));
        }
        // Named by the creator, so the name is in place when this call returns.
        pthread_setname_np(tid, POOL_WORKER_NAME);
        seen = spawned_.load(std::memory_order_acquire);
    }
}

void WorkerPool::run(uint64_t n, LaneJob job) {
    DV_ASSERT(n >= 2);
    spawn_workers(n - 1);
    PoolTask* task = task_new(n, job);
    {
        auto g = queue_lock_.lock();
        for (uint64_t lane = 1; lane < n; ++lane) push_locked(Job{task});
    }
    queue_signal_.notify_all();

    job_run(*task, 0);
    task_run_claims(*task);
    // Every lane is claimed; some may still run on workers. Inside a once-only
    // build the caller only waits: another run's job could wait on the build.
    const bool help = pool_detail::t_building == 0;
    while (task->pending.load(std::memory_order_acquire) != 0) {
        Job j;
        if (help && try_pop(j)) {
            // A claim on another run's lanes (or a spent claim on this one's).
            task_run_claims(*j.task);
            task_drop(j.task);
            continue;
        }
        spin_until([&] {
            return task->pending.load(std::memory_order_acquire) == 0 ||
                   (help && queued_hint_.load(std::memory_order_relaxed) != 0);
        });
        if (task->pending.load(std::memory_order_acquire) == 0) break;
        if (help && queued_hint_.load(std::memory_order_relaxed) != 0) continue;
        auto g = task->done_lock.lock();
        if (task->pending.load(std::memory_order_acquire) != 0)
            wait_guarded_for(task->done_signal, g, POOL_WAIT_NS);
    }

    std::exception_ptr raised;
    {
        auto g = task->stop_lock.lock();
        raised = std::move(task->stop_slot);
        task->stop_slot = nullptr;
    }
    task_drop(task);
    if (raised) std::rethrow_exception(raised);
}

WorkerPool& global_pool() { return *host_resources().pool; }

namespace {

void sum_counts_lane(SumCounts& s) {
    for (;;) {
        uint64_t k = s.counter.fetch_add(1, std::memory_order_relaxed);
        if (k >= s.chunks) return;
        uint64_t lo = k * SPLIT_SUM_CHUNK;
        uint64_t hi = lo + SPLIT_SUM_CHUNK < s.len ? lo + SPLIT_SUM_CHUNK : s.len;
        uint64_t* dst = s.dest.data();
        for (const auto& v : s.parts) {
            DV_ASSERT_MSG(v.size() >= hi, "counts.len() >= end");
            const uint64_t* src = v.data();
            for (uint64_t i = lo; i < hi; ++i) dst[i] += src[i];
        }
    }
}

}  // namespace

void parallel_sum_counts(WorkerPool& pool, uint64_t n, SumCounts& sums) {
    parallel_for(pool, n, [&sums](uint64_t) { sum_counts_lane(sums); });
}

void parallel_sum_counts(uint64_t n, SumCounts& sums) {
    parallel_for(n, [&sums](uint64_t) { sum_counts_lane(sums); });
}

}  // namespace dravik
