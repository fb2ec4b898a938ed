// Timing, input and column-building helpers shared by the benchmark programs:
// one timed run, the best of several, a rows-per-second rate, the fixed-seed
// generator of the inputs and Directory columns cut into full blocks.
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

// Rows per second of f over `rows` rows: one warm-up call, then calls
// repeated until at least `min_secs` seconds have passed.
template <class F>
double rows_per_sec(uint64_t rows, double min_secs, F&& f) {
    f();  // warm up
    int reps = 0;
    auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        f();
        ++reps;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (elapsed < min_secs);
    return double(rows) * reps / elapsed;
}

// The xorshift64 generator the inputs of a program are drawn from; the fixed
// seed gives every run the same data.
struct XorShift64 {
    uint64_t state = 88172645463325252ull;
    uint64_t operator()() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// A Directory column of `rows` lanes in blocks of BLOCK_LANES (the last one
// shorter): make(at, n) builds the block holding lanes at .. at + n - 1.
template <class Make>
CellRef chunked_column(Kind kind, uint64_t rows, Make&& make) {
    std::vector<CellRef> blocks;
    for (uint64_t at = 0; at < rows; at += BLOCK_LANES)
        blocks.push_back(make(at, std::min<uint64_t>(BLOCK_LANES, rows - at)));
    return directory_cell(kind, std::move(blocks), rows, false);
}

// A Directory column of `blocks` full blocks: make(b) builds block b.
template <class Make>
CellRef full_blocks_column(Kind kind, uint64_t blocks, Make&& make) {
    return chunked_column(kind, blocks * BLOCK_LANES, [&](uint64_t at, uint64_t) { return make(at / BLOCK_LANES); });
}

}  // namespace dravik::bench
