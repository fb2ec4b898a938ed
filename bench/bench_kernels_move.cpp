// Row-moving kernel throughput: filter and take in rows per second over Plain,
// For and Sym8For columns of 10^7 rows. Each figure is the best of a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "builder/builder.h"
#include "encode/encode.h"
#include "kernels/filter.h"
#include "kernels/take.h"

using namespace dravik;

namespace {

constexpr uint64_t ROWS = 10'000'000;

CellRef directory_of(Kind kind, std::vector<CellRef> blocks) {
    uint64_t total = 0;
    for (auto& b : blocks) total += b->lanes;
    return directory_cell(kind, std::move(blocks), total, false);
}

CellRef plain_column(std::mt19937_64& rng) {
    std::vector<CellRef> blocks;
    std::vector<int64_t> v(BLOCK_LANES);
    for (uint64_t at = 0; at < ROWS; at += BLOCK_LANES) {
        size_t n = std::min<uint64_t>(BLOCK_LANES, ROWS - at);
        v.resize(n);
        for (auto& x : v) x = int64_t(rng());
        blocks.push_back(plain_int_block(v, NO_MASK));
    }
    return directory_of(Kind::Int, std::move(blocks));
}

CellRef for_column(std::mt19937_64& rng) {
    std::vector<CellRef> blocks;
    std::vector<int64_t> v(BLOCK_LANES);
    for (uint64_t at = 0; at < ROWS; at += BLOCK_LANES) {
        size_t n = std::min<uint64_t>(BLOCK_LANES, ROWS - at);
        v.resize(n);
        for (auto& x : v) x = 1'000'000 + int64_t(rng() % 100'000);
        blocks.push_back(for_int_block(v, NO_MASK));
    }
    return directory_of(Kind::Int, std::move(blocks));
}

CellRef sym8for_column(std::mt19937_64& rng) {
    std::vector<CellRef> blocks;
    std::vector<uint64_t> v(BLOCK_LANES);
    const uint64_t base = *pack_sym8("key00000");
    for (uint64_t at = 0; at < ROWS; at += BLOCK_LANES) {
        size_t n = std::min<uint64_t>(BLOCK_LANES, ROWS - at);
        v.resize(n);
        for (auto& x : v) x = base + (rng() % 1000);
        blocks.push_back(sym8for_block(v, NO_MASK));
    }
    return directory_of(Kind::Str, std::move(blocks));
}

CellRef half_mask(std::mt19937_64& rng) {
    BoolBuilder b = bool_builder_new();
    for (uint64_t i = 0; i < ROWS; ++i) bool_builder_push(b, uint8_t(rng() & 1));
    return bool_builder_finish(std::move(b));
}

template <class F>
double best_seconds(F&& f) {
    double best = 1e30;
    for (int r = 0; r < 3; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return best;
}

}  // namespace

int main() {
    std::mt19937_64 rng(7);
    struct Col {
        const char* name;
        CellRef col;
    } cols[] = {{"plain", plain_column(rng)}, {"for", for_column(rng)}, {"sym8for", sym8for_column(rng)}};
    CellRef mask = half_mask(rng);
    std::vector<uint64_t> perm(ROWS);
    for (uint64_t i = 0; i < ROWS; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);

    for (auto& c : cols) {
        double fs = best_seconds([&] {
            auto r = kernels::filter(c.col, mask);
            if (!r || (*r)->lanes == 0) std::abort();
        });
        std::printf("filter_%s: %.0f rows/s\n", c.name, double(ROWS) / fs);
        double ts = best_seconds([&] {
            auto r = take(c.col, perm);
            if (!r || (*r)->lanes != ROWS) std::abort();
        });
        std::printf("take_%s: %.0f rows/s\n", c.name, double(ROWS) / ts);
    }
    return 0;
}
