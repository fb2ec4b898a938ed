// Timing, input and column-building helpers shared by the benchmark programs:
// one timed run, the best of several, a rows-per-second rate, the value of a
// result that must hold one, the fixed-seed generator of the inputs, random
// Int columns and Directory columns cut into full blocks.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/kinds.h"
#include "builder/builder.h"

namespace dravik::bench {

// The processors this process may run on (its affinity set), at least 1: a
// bench pinned to two of them measures "all workers" as a two-core host does.
inline uint64_t usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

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

// The value of a result the program cannot go on without; an error ends the
// program with "{what}: {the error's text}".
template <class T, class E>
T must(std::expected<T, E> r, const char* what = "plan") {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
        std::exit(1);
    }
    return std::move(*r);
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

// An Int column of `rows` lanes, each rng() % range, built block by block.
inline CellRef random_ints(uint64_t rows, XorShift64& rng, uint64_t range) {
    IntBuilder b = int_builder_new(Kind::Int);
    std::vector<int64_t> chunk(BLOCK_LANES);
    for (uint64_t at = 0; at < rows; at += BLOCK_LANES) {
        uint64_t n = std::min<uint64_t>(BLOCK_LANES, rows - at);
        for (uint64_t i = 0; i < n; ++i) chunk[i] = int64_t(rng() % range);
        int_builder_extend(b, std::span<const int64_t>(chunk.data(), n));
    }
    return int_builder_finish(std::move(b));
}

// A Float column of `rows` lanes uniform in [0, 1), built block by block.
inline CellRef random_unit_floats(uint64_t rows, XorShift64& rng) {
    FloatBuilder b = float_builder_new();
    std::vector<double> chunk(BLOCK_LANES);
    for (uint64_t at = 0; at < rows; at += BLOCK_LANES) {
        uint64_t n = std::min<uint64_t>(BLOCK_LANES, rows - at);
        for (uint64_t i = 0; i < n; ++i) chunk[i] = double(rng() >> 11) * 0x1p-53;
        float_builder_extend(b, std::span<const double>(chunk.data(), n));
    }
    return float_builder_finish(std::move(b));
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

// A Directory column of `blocks` full blocks: make(b) builds block b.
template <class Make>
CellRef full_blocks_column(Kind kind, uint64_t blocks, Make&& make) {
    return chunked_column(kind, blocks * BLOCK_LANES, [&](uint64_t at, uint64_t) { return make(at / BLOCK_LANES); });
}

}  // namespace dravik::bench
