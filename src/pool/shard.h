// Per-thread shards for counters that every lane of a run bumps. A counter
// that all lanes add to on one cache line moves that line between the cores
// at every add; split into shards on lines of their own, each thread adds to
// its own shard (two threads share one only past SHARDS threads, which stays
// correct, only slower) and a reader sums the shards.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace dravik {

inline constexpr uint32_t SHARDS = 16;

// The calling thread's shard, dealt round-robin at its first call.
inline uint32_t thread_shard() {
    static std::atomic<uint32_t> dealt{0};
    thread_local const uint32_t mine = dealt.fetch_add(1, std::memory_order_relaxed) % SHARDS;
    return mine;
}

// N relaxed counters split over SHARDS cache-line-aligned shards.
template <size_t N>
class ShardedCounters {
public:
    void add(size_t i, uint64_t k) { shards_[thread_shard()].c[i].fetch_add(k, std::memory_order_relaxed); }
    uint64_t get(size_t i) const {
        uint64_t sum = 0;
        for (const Shard& s : shards_) sum += s.c[i].load(std::memory_order_relaxed);
        return sum;
    }

private:
    struct alignas(64) Shard {
        std::array<std::atomic<uint64_t>, N> c{};
    };
    std::array<Shard, SHARDS> shards_{};
};

}  // namespace dravik
