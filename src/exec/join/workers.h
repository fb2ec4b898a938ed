// The worker count the join drivers use: the host's, unless the caller caps it
// for the joins it runs on this thread (the grace join runs its partitions
// side by side, each on one worker, under a cap of 1).
#pragma once

#include <algorithm>
#include <cstdint>

#include "runtime/host.h"

namespace dravik {

namespace join_detail {
inline thread_local uint64_t worker_cap = 0;  // 0: no cap
}

inline uint64_t join_worker_count() {
    const uint64_t w = effective_worker_count(host_resources());
    return join_detail::worker_cap != 0 ? std::min(w, join_detail::worker_cap) : w;
}

// Caps join_worker_count() on this thread for its lifetime.
class JoinWorkerCap {
public:
    explicit JoinWorkerCap(uint64_t cap) : prev_(join_detail::worker_cap) { join_detail::worker_cap = cap; }
    ~JoinWorkerCap() { join_detail::worker_cap = prev_; }
    JoinWorkerCap(const JoinWorkerCap&) = delete;
    JoinWorkerCap& operator=(const JoinWorkerCap&) = delete;

private:
    uint64_t prev_;
};

}  // namespace dravik
