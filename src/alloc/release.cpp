/*
 * Releases a big tree in two steps. One thread first moves the references out of the directories'
 * slots into a flat list, then lanes drop that list in runs. The root handle goes last, at return,
 * when only emptied directories remain below it.
 */
#include "alloc/release.h"

#include <algorithm>
#include <atomic>

#include "pool/pool.h"

namespace dravik {

void detach_shared_leaves(Cell* root, std::vector<Cell*>& out) {
    if (!root || root->enc() != Encoding::Directory || !root->is_unique() || !root->payload) return;
    auto** kids = reinterpret_cast<Cell**>(root->payload);
    const uint64_t n = root->payload_len / 8;
    for (uint64_t i = 0; i < n; ++i) {
        Cell* k = kids[i];
        if (!k) continue;
        // A nested Directory held only here stays in its slot and is freed with the root; a shared
        // one is taken whole, since other holders still read its slots.
        if (k->enc() == Encoding::Directory && k->is_unique()) {
            detach_shared_leaves(k, out);
        } else {
            // The slot's reference moves without a count change; cell_release skips null slots, so
            // it is dropped once.
            out.push_back(k);
            kids[i] = nullptr;
        }
    }
}

void drop_in_parallel(CellRef root, uint64_t workers) noexcept {
    if (workers < 2 || !root.is_unique() || root->enc() != Encoding::Directory) return;
    std::vector<Cell*> leaves;
    detach_shared_leaves(root.get(), leaves);
    const uint64_t n = leaves.size();
    if (n < PARALLEL_RELEASE_MIN_CELLS) {
        for (Cell* c : leaves) cell_drop(c);
        return;
    }
    // Lanes claim runs of cells from one counter; whatever no lane claimed
    // (the pool could not start its workers) is dropped here: a release
    // never fails.
    const uint64_t runs = (n + PARALLEL_RELEASE_SHARE - 1) / PARALLEL_RELEASE_SHARE;
    std::atomic<uint64_t> next{0};
    auto lane = [&](uint64_t) {
        for (uint64_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < runs;) {
            // The last run may be short: 600 leaves make 3 runs, the last covering 512 to 599.
            const uint64_t to = std::min(n, (r + 1) * PARALLEL_RELEASE_SHARE);
            for (uint64_t i = r * PARALLEL_RELEASE_SHARE; i < to; ++i) cell_drop(leaves[i]);
        }
    };
    try {
        parallel_for(std::min(workers, runs), lane);
    } catch (...) {
        // Continues from the shared counter, so runs already claimed are not dropped twice.
        lane(0);
    }
}

}  // namespace dravik
