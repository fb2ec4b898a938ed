// Timing and column-building helpers shared by the benchmark programs: one
// timed run, the best of several, and a Directory column cut into full blocks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "alloc/cell.h"
#include "blocks/kinds.h"

namespace dravik::bench {

// Wall-clock seconds of one call of f.
template <class F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The fastest of `runs` calls of f, in seconds.
template <class F>
double best_seconds(int runs, F&& f) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) best = std::min(best, seconds(f));
    return best;
}

// A Directory column of `rows` lanes in blocks of BLOCK_LANES (the last one
// shorter): make(at, n) builds the block holding lanes at .. at + n - 1.
template <class Make>
CellRef chunked_column(Kind kind, uint64_t rows, Make&& make) {
    std::vector<CellRef> blocks;
    for (uint64_t at = 0; at < rows; at += BLOCK_LANES)
        blocks.push_back(make(at, std::min<uint64_t>(BLOCK_LANES, rows - at)));
    return directory_cell(kind, std::move(blocks), rows, false);
}

}  // namespace dravik::bench
