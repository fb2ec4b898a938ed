// Lane counts, ordered ranges and the lane fan-out of the parallel runs.
#include "pipeline/mod/run.h"

#include "exec/parallel.h"
#include "runtime/host.h"

namespace dravik {

uint64_t requested_workers() {
    uint64_t w = effective_worker_count(host_resources());
    return w == 0 ? 1 : w;
}

std::vector<std::pair<uint64_t, uint64_t>> lane_ranges(uint64_t morsels, uint64_t lanes) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    uint64_t start = 0;
    for (uint64_t size : split_balanced(morsels, lanes)) {
        out.emplace_back(start, start + size);
        start += size;
    }
    return out;
}

void run_lanes(uint64_t n, LaneJob job) {
    if (n <= 1) {
        job(0);
        return;
    }
    global_pool().run(n, job);
}

}  // namespace dravik
