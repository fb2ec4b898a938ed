// Worker pool: inline runs, on-demand workers up to the cap, worker names and
// stacks, stops carried back to the submitter, nested runs, the header flush
// after every job, the chunked count sum and the per-thread counter shards.
#include "pool/pool.h"
#include "pool/shard.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc/cell.h"
#include "runtime/host.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::test_util;
using namespace std::chrono_literals;

namespace {

// Holds every lane until all n lanes are running at once (or a deadline passes):
// with n <= cap + 1 this forces lanes 1..n-1 onto distinct workers.
struct Gate {
    std::atomic<uint64_t> arrived{0};
    bool pass(uint64_t n) {
        arrived.fetch_add(1);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (arrived.load() < n)
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    }
};

uint64_t threads_named(const std::string& name) {
    uint64_t n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        if (comm == name) ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

TEST(Pool, ZeroAndOneLaneRunOnTheCallerWithoutThreads) {
    auto pool = WorkerPool::create(4);
    int calls = 0;
    parallel_for(*pool, 0, [&](uint64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    std::thread::id ran_on;
    parallel_for(*pool, 1, [&](uint64_t lane) {
        EXPECT_EQ(lane, 0u);
        ran_on = std::this_thread::get_id();
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(pool->spawned(), 0u);
}

TEST(Pool, WorkersStartOnDemandUpToTheCap) {
    auto pool = WorkerPool::create(4);
    std::vector<std::atomic<int>> hits(16);
    parallel_for(*pool, 16, [&](uint64_t lane) { hits[lane].fetch_add(1); });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_EQ(pool->spawned(), 4u);
    parallel_for(*pool, 16, [&](uint64_t lane) { hits[lane].fetch_add(1); });
    for (auto& h : hits) EXPECT_EQ(h.load(), 2);
    EXPECT_EQ(pool->spawned(), 4u);

    auto small = WorkerPool::create(8);
    parallel_for(*small, 3, [](uint64_t) {});
    EXPECT_EQ(small->spawned(), 2u);  // n - 1 lanes need workers
}

TEST(Pool, ConcurrentSubmittersNeverStartMoreThanTheCap) {
    auto pool = WorkerPool::create(8);
    std::atomic<uint64_t> lanes{0};
    std::atomic<int> ready{0};
    auto submit = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        parallel_for(*pool, 8, [&](uint64_t) { lanes.fetch_add(1); });
    };
    std::thread a(submit), b(submit);
    a.join();
    b.join();
    EXPECT_EQ(lanes.load(), 16u);
    EXPECT_EQ(pool->spawned(), 7u);
}

// Runs back to back find the workers polling, runs after a pause find them
// asleep; either way every lane of every run must run exactly once, and a
// run whose lanes wait for each other must see every worker wake (a lost
// wake-up fails the gate instead of hanging). Two submitters at once
// contend for the queue as the polling workers do.
TEST(Pool, ManyTinyRunsWakeEveryWorkerAndRunEveryLaneOnce) {
    for (uint64_t cap : {1u, 8u}) {
        SCOPED_TRACE(cap);
        auto pool = WorkerPool::create(cap);
        const uint64_t n = cap + 1;
        for (uint64_t round = 0; round < 200; ++round) {
            if (round % 8 == 7) std::this_thread::sleep_for(std::chrono::nanoseconds(4 * POOL_SPIN_NS));
            Gate gate;
            std::vector<std::atomic<int>> hits(n);
            bool all_met = true;
            std::mutex met_lock;
            parallel_for(*pool, n, [&](uint64_t lane) {
                hits[lane].fetch_add(1);
                if (!gate.pass(n)) {
                    std::lock_guard g(met_lock);
                    all_met = false;
                }
            });
            ASSERT_TRUE(all_met) << "round " << round;
            for (auto& h : hits) ASSERT_EQ(h.load(), 1) << "round " << round;
        }
        std::atomic<uint64_t> lanes{0};
        auto submit = [&] {
            for (int r = 0; r < 500; ++r) parallel_for(*pool, 2 * n, [&](uint64_t lane) { lanes.fetch_add(lane + 1); });
        };
        std::thread a(submit), b(submit);
        a.join();
        b.join();
        EXPECT_EQ(lanes.load(), 2u * 500u * (2 * n) * (2 * n + 1) / 2);
    }
}

TEST(Pool, WorkersAreNamedAndHaveTwoMebibyteStacks) {
    auto pool = WorkerPool::create(3);
    Gate gate;
    struct Seen {
        bool gated = false, on_caller = false;
        std::string name;
        size_t stack = 0;
    };
    std::vector<Seen> seen(4);
    const auto caller = pthread_self();
    parallel_for(*pool, 4, [&](uint64_t lane) {
        Seen& s = seen[lane];
        s.gated = gate.pass(4);
        s.on_caller = pthread_equal(pthread_self(), caller);
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        s.name = name;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &s.stack);
            pthread_attr_destroy(&attr);
        }
    });
    EXPECT_TRUE(seen[0].on_caller);
    for (uint64_t lane = 1; lane < 4; ++lane) {
        SCOPED_TRACE(lane);
        EXPECT_TRUE(seen[lane].gated);
        EXPECT_FALSE(seen[lane].on_caller);
        EXPECT_EQ(seen[lane].name, "dravik-worker");
        // The C library may hand a worker a cached stack of an ended thread,
        // which can be larger than the 2 MiB asked for, never smaller.
        EXPECT_GE(seen[lane].stack, POOL_WORKER_STACK);
    }
    EXPECT_GE(threads_named("dravik-worker"), 3u);
}

TEST(Pool, TheGlobalPoolStartsWorkersOnlyForRunsOfTwoOrMoreLanes) {
    WorkerPool& pool = global_pool();
    EXPECT_EQ(pool.cap(), host_resources().pool->cap());
    uint64_t before = pool.spawned();
    uint64_t named_before = threads_named("dravik-worker");
    parallel_for(1, [](uint64_t) {});
    EXPECT_EQ(pool.spawned(), before);
    std::atomic<uint64_t> sum{0};
    parallel_for(pool.cap() + 1, [&](uint64_t lane) { sum.fetch_add(lane); });
    EXPECT_EQ(sum.load(), pool.cap() * (pool.cap() + 1) / 2);
    EXPECT_EQ(pool.spawned(), pool.cap());
    EXPECT_EQ(threads_named("dravik-worker") - named_before, pool.spawned() - before);
}

TEST(Pool, StopInALaneIsRaisedOnTheCallerAfterEveryLaneFinished) {
    auto pool = WorkerPool::create(4);
    struct Case {
        std::vector<uint64_t> stopping;
    };
    const Case cases[] = {{{3}}, {{0}}, {{2, 5}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stopping.size() == 1 ? c.stopping[0] : 99);
        std::atomic<uint64_t> finished{0};
        auto stops = [&](uint64_t lane) {
            for (uint64_t s : c.stopping)
                if (s == lane) return true;
            return false;
        };
        std::string text = stop_text([&] {
            parallel_for(*pool, 8, [&](uint64_t lane) {
                if (stops(lane)) stop("lane " + std::to_string(lane) + " broke");
                std::this_thread::sleep_for(5ms);
                finished.fetch_add(1);
            });
        });
        EXPECT_EQ(finished.load(), 8u - c.stopping.size());
        bool one_of = false;
        for (uint64_t s : c.stopping) one_of |= text == "lane " + std::to_string(s) + " broke";
        EXPECT_TRUE(one_of) << text;
    }
    // The pool keeps working after a failed run.
    std::atomic<int> ok{0};
    parallel_for(*pool, 6, [&](uint64_t) { ok.fetch_add(1); });
    EXPECT_EQ(ok.load(), 6);
}

TEST(Pool, NestedRunsFinishWhenEveryWorkerIsBusy) {
    auto pool = WorkerPool::create(2);
    std::atomic<uint64_t> inner{0};
    parallel_for(*pool, 3, [&](uint64_t) {
        parallel_for(*pool, 4, [&](uint64_t) {
            parallel_for(*pool, 3, [&](uint64_t) { inner.fetch_add(1); });
        });
    });
    EXPECT_EQ(inner.load(), 3u * 4u * 3u);
}

// A lazily built structure shared by pool jobs, whose build runs on the pool.
// The build's second lane runs on a worker while another run, whose every lane
// waits on the build, has jobs queued: the building thread, out of lanes of its
// own, must wait for that worker rather than take one of those jobs (which
// would wait on the build it is inside, for ever).
TEST(Pool, OnceOnlyBuildsOnThePoolNeverWaitOnThemselves) {
    auto pool = WorkerPool::create(3);
    pool->spawn_workers(3);
    std::once_flag flag;
    std::atomic<bool> second_lane_started{false};
    std::atomic<uint64_t> built{0}, waiters{0};
    parallel_for(*pool, 2, [&](uint64_t outer) {
        if (outer == 0) {
            call_once_building(flag, [&] {
                parallel_for(*pool, 2, [&](uint64_t lane) {
                    if (lane == 1) {
                        second_lane_started = true;
                        std::this_thread::sleep_for(50ms);
                        return;
                    }
                    // Hold the build's first lane until the waiting run's jobs are queued.
                    const auto deadline = std::chrono::steady_clock::now() + 5s;
                    while (pool->queued() < 8 && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::yield();
                });
                built.fetch_add(1);
            });
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!second_lane_started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        parallel_for(*pool, 32, [&](uint64_t) {
            call_once_building(flag, [&] { built.fetch_add(100); });
            if (built.load() == 1) waiters.fetch_add(1);
        });
    });
    EXPECT_EQ(built.load(), 1u);
    EXPECT_EQ(waiters.load(), 32u);  // every waiting job saw the finished build
    // Outside a build the pool still helps: nested runs finish while every
    // worker is busy.
    std::atomic<uint64_t> n{0};
    parallel_for(*pool, 5, [&](uint64_t) { parallel_for(*pool, 5, [&](uint64_t) { n.fetch_add(1); }); });
    EXPECT_EQ(n.load(), 25u);
}

TEST(Pool, WorkersFlushParkedHeadersAfterEveryJob) {
    auto pool = WorkerPool::create(3);
    const auto caller = pthread_self();
    // Every lane parks a header; the workers must hand theirs to their block
    // cache before taking the next job.
    parallel_for(*pool, 12, [](uint64_t) {
        CellRef c = cell_new_ref(Kind::Int, Encoding::Plain, 1);
        std::this_thread::sleep_for(2ms);
    });
    std::atomic<uint64_t> worker_lanes{0}, parked{0};
    parallel_for(*pool, 12, [&](uint64_t) {
        uint64_t at_start = parked_header_count();
        CellRef c = cell_new_ref(Kind::Int, Encoding::Plain, 1);
        std::this_thread::sleep_for(2ms);
        if (pthread_equal(pthread_self(), caller)) return;  // the caller flushes only after popped jobs
        worker_lanes.fetch_add(1);
        parked.fetch_add(at_start);
    });
    EXPECT_GT(worker_lanes.load(), 0u);
    EXPECT_EQ(parked.load(), 0u);
}

TEST(Pool, SumCountsAddsEveryChunkIncludingTheShortLastOne) {
    auto pool = WorkerPool::create(4);
    const uint64_t L = 200000;
    std::vector<std::vector<uint64_t>> per(3, std::vector<uint64_t>(L));
    for (uint64_t w = 0; w < 3; ++w)
        for (uint64_t i = 0; i < L; ++i) per[w][i] = i * (w + 1);
    std::vector<std::span<const uint64_t>> views(per.begin(), per.end());
    for (uint64_t lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        std::vector<uint64_t> total(L, 1);
        SumCounts sums(views, total);
        EXPECT_EQ(sums.chunks, 4u);
        parallel_sum_counts(*pool, lanes, sums);
        for (uint64_t i = 0; i < L; ++i) ASSERT_EQ(total[i], 1 + 6 * i) << i;
    }

    per[1].resize(196608 + 10);  // short: only the last chunk reaches past its end
    views.assign(per.begin(), per.end());
    std::vector<uint64_t> total(L, 0);
    SumCounts sums(views, total);
    EXPECT_EQ(stop_text([&] { parallel_sum_counts(*pool, 4, sums); }),
              "assertion failed: counts.len() >= end");
    EXPECT_EQ(total[0], 0u + 0u + 0u);
    EXPECT_EQ(total[100000], 600000u);
}

// More threads than shards, so some share one: every add still lands once.
TEST(Pool, ShardedCountersSumEveryThreadsAdds) {
    ShardedCounters<3> counts;
    const uint64_t threads = 2 * SHARDS + 3, adds = 20000;
    std::vector<std::thread> ts;
    for (uint64_t t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (uint64_t i = 0; i < adds; ++i) {
                counts.add(0, 1);
                counts.add(2, t);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counts.get(0), threads * adds);
    EXPECT_EQ(counts.get(1), 0u);
    EXPECT_EQ(counts.get(2), adds * threads * (threads - 1) / 2);
}
