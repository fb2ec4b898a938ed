// The background release: handed-over objects are freed on the release
// thread, one after another in the order given; a cancel guard hands its
// objects over only when the flag is set; a drain waits for every free.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pool/reaper.h"

namespace dravik {
namespace {

// Records which thread freed it and in which place among its peers.
struct Witness {
    struct Log {
        std::mutex mu;
        std::vector<std::pair<int, std::thread::id>> freed;
    };
    std::shared_ptr<Log> log;
    int id = 0;
    Witness(std::shared_ptr<Log> l, int i) : log(std::move(l)), id(i) {}
    Witness(Witness&& o) noexcept : log(std::move(o.log)), id(o.id) {}
    ~Witness() {
        if (!log) return;
        std::lock_guard g(log->mu);
        log->freed.emplace_back(id, std::this_thread::get_id());
    }
};

TEST(Reaper, FreesOnItsOwnThreadInTheOrderGiven) {
    auto log = std::make_shared<Witness::Log>();
    for (int round = 0; round < 3; ++round) {
        Witness a(log, 3 * round), b(log, 3 * round + 1);
        std::vector<int> big(1 << 20, round);
        release_later(std::move(a), std::move(big), std::move(b), Witness(log, 3 * round + 2));
        EXPECT_TRUE(big.empty());
    }
    release_drain();
    EXPECT_EQ(release_pending(), 0u);
    std::lock_guard g(log->mu);
    ASSERT_EQ(log->freed.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(log->freed[size_t(i)].first, i);
        EXPECT_NE(log->freed[size_t(i)].second, std::this_thread::get_id());
    }
}

TEST(Reaper, CancelGuardHandsOverOnlyWhenTheFlagIsSet) {
    for (bool cancelled : {false, true}) {
        auto log = std::make_shared<Witness::Log>();
        std::atomic<uint8_t> flag{0};
        {
            Witness w(log, 1);
            std::vector<Witness> many;
            many.emplace_back(log, 2);
            const ReleaseOnCancel guard(&flag, w, many);
            if (cancelled) flag.store(1);
        }
        // Freed here, or handed over: then nothing is freed before the drain's
        // thread gets to it, and the drain sees both.
        if (!cancelled) {
            std::lock_guard g(log->mu);
            ASSERT_EQ(log->freed.size(), 2u);
            for (const auto& f : log->freed) EXPECT_EQ(f.second, std::this_thread::get_id());
        }
        release_drain();
        std::lock_guard g(log->mu);
        ASSERT_EQ(log->freed.size(), 2u);
        // In place the scope's order (the vector first); handed over, the guard's.
        EXPECT_EQ(log->freed[0].first, cancelled ? 1 : 2);
        for (const auto& f : log->freed) EXPECT_EQ(f.second == std::this_thread::get_id(), !cancelled);
    }
    // A guard without a flag never hands over.
    auto log = std::make_shared<Witness::Log>();
    {
        Witness w(log, 7);
        const ReleaseOnCancel guard(nullptr, w);
    }
    std::lock_guard g(log->mu);
    ASSERT_EQ(log->freed.size(), 1u);
    EXPECT_EQ(log->freed[0].second, std::this_thread::get_id());
}

}  // namespace
}  // namespace dravik
