// Row-moving kernel throughput: filter and take in rows per second over Plain,
// For and Sym8For columns of 10^7 rows. Each figure is the best of a few runs.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "bench_util.h"
#include "builder/builder.h"
#include "encode/encode.h"
#include "kernels/filter.h"
#include "kernels/take.h"
#include "runtime/host.h"

using namespace dravik;
using namespace dravik::bench;

namespace {

constexpr uint64_t ROWS = 10'000'000;

// The vector lives outside the lambda so one allocation serves successive chunks, and resize(n)
// fits it to the length asked for. Values are raw 64-bit draws, so they share no narrow range.
CellRef plain_column(std::mt19937_64& rng) {
    std::vector<int64_t> v;
    return chunked_column(Kind::Int, ROWS, [&](uint64_t, uint64_t n) {
        v.resize(n);
        for (auto& x : v) x = int64_t(rng());
        return plain_int_block(v, NO_MASK);
    });
}

// Values lie in 1,000,000 to 1,099,999, so an offset from the smallest fits in 17 bits (99,999 <
// 131,072).
CellRef for_column(std::mt19937_64& rng) {
    std::vector<int64_t> v;
    return chunked_column(Kind::Int, ROWS, [&](uint64_t, uint64_t n) {
        v.resize(n);
        for (auto& x : v) x = 1'000'000 + int64_t(rng() % 100'000);
        return for_int_block(v, NO_MASK);
    });
}

CellRef sym8for_column(std::mt19937_64& rng) {
    std::vector<uint64_t> v;
    const uint64_t base = *pack_sym8("key00000");
    return chunked_column(Kind::Str, ROWS, [&](uint64_t, uint64_t n) {
        v.resize(n);
        // Symbols stay within 999 of base, so their offsets need at most 10 bits.
        for (auto& x : v) x = base + (rng() % 1000);
        return sym8for_block(v, NO_MASK);
    });
}

CellRef half_mask(std::mt19937_64& rng) {
    BoolBuilder b = bool_builder_new();
    for (uint64_t i = 0; i < ROWS; ++i) bool_builder_push(b, uint8_t(rng() & 1));
    return bool_builder_finish(std::move(b));
}

}  // namespace

int main() {
    // The fixed seed repeats the data from run to run. The columns, the mask and the permutation
    // draw from this one generator in turn, so reordering them changes what is measured.
    std::mt19937_64 rng(7);
    struct Col {
        const char* name;
        CellRef col;
    } cols[] = {{"plain", plain_column(rng)}, {"for", for_column(rng)}, {"sym8for", sym8for_column(rng)}};
    CellRef mask = half_mask(rng);
    std::vector<uint64_t> perm(ROWS);
    for (uint64_t i = 0; i < ROWS; ++i) perm[i] = i;
    // Shuffling keeps each row number exactly once, so take must return ROWS lanes, while its
    // reads jump across the column.
    std::shuffle(perm.begin(), perm.end(), rng);

    for (auto& c : cols) {
        double fs = best_seconds(3, [&] {
            auto r = kernels::filter(c.col, mask);
            if (!r || (*r)->lanes == 0) std::abort();
        });
        std::printf("filter_%s: %.0f rows/s\n", c.name, double(ROWS) / fs);
        // The filter's copies per instruction set side by side.
        const char* ISA_NAMES[] = {"base", "avx2"};
        for (Isa isa : {Isa::Base, Isa::Avx2}) {
            force_isa_cap(isa);
            // A host that cannot reach the requested level stays on another one; skipping it
            // avoids printing a rate under the wrong name.
            if (active_isa() != isa) continue;
            double s = best_seconds(3, [&] {
                auto r = kernels::filter(c.col, mask);
                if (!r || (*r)->lanes == 0) std::abort();
            });
            std::printf("filter_%s_%s: %.0f rows/s\n", c.name, ISA_NAMES[uint8_t(isa)], double(ROWS) / s);
        }
        // Raises the cap again; otherwise take and the next column's first filter would still run
        // under the Avx2 cap.
        force_isa_cap(Isa::Avx512);
        double ts = best_seconds(3, [&] {
            auto r = take(c.col, perm);
            if (!r || (*r)->lanes != ROWS) std::abort();
        });
        std::printf("take_%s: %.0f rows/s\n", c.name, double(ROWS) / ts);
    }
    return 0;
}
