// Computing kernel throughput over 10^7 rows: arithmetic (Plain + Plain,
// For * scalar, Float / Int) and the join gathers (a shuffled gather of an Int
// and a Str column, serial and with all workers). Rows per second, best of a
// few runs.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "bench_util.h"
#include "builder/builder.h"
#include "encode/encode.h"
#include "kernels/arith.h"
#include "kernels/gather.h"
#include "runtime/host.h"

using namespace dravik;
using namespace dravik::bench;

namespace {

constexpr uint64_t ROWS = 10'000'000;

// Builds the column block by block, handing `value` the absolute row index in ascending order, so
// a generator that draws from an rng gives the same data on each run.
template <class Gen>
CellRef int_column(Gen&& value, bool for_blocks) {
    std::vector<int64_t> v;
    return chunked_column(Kind::Int, ROWS, [&](uint64_t at, uint64_t n) {
        v.resize(n);
        for (size_t i = 0; i < n; ++i) v[i] = value(at + i);
        CellRef b = for_blocks ? for_int_block(v, NO_MASK) : CellRef();
        // An empty handle, either because For was not asked for or because the encoder returned
        // none, falls back to a Plain block.
        return b ? b : plain_int_block(v, NO_MASK);
    });
}

CellRef float_column(std::mt19937_64& rng) {
    std::vector<double> v;
    return chunked_column(Kind::Float, ROWS, [&](uint64_t, uint64_t n) {
        v.resize(n);
        for (auto& x : v) x = double(rng() % 1000000) / 7.0;
        return plain_float_block(v, NO_MASK);
    });
}

// Turns seconds for one pass over ROWS into millions of rows per second: 0.05 s prints as 200.0.
void report(const char* name, double secs) { std::printf("%s: %.1f Mrows/s\n", name, double(ROWS) / secs / 1e6); }

}  // namespace

int main() {
    std::mt19937_64 rng(7);
    // All random columns draw from the one rng, so reordering or adding a column changes the
    // values of those built after it.
    CellRef plain_a = int_column([&](uint64_t) { return int64_t(rng() % 1'000'000'000); }, false);
    CellRef plain_b = int_column([&](uint64_t) { return int64_t(rng() % 1'000'000'000); }, false);
    // Values span 1,000,000 to 1,099,999, so offsets from a block's minimum fit in 17 bits.
    CellRef for_col = int_column([&](uint64_t) { return 1'000'000 + int64_t(rng() % 100'000); }, true);
    CellRef floats = float_column(rng);
    CellRef three = int_constant_vector(3, 1);

    report("arith_add_plain_plain", best_seconds(3, [&] { (void)arith_kernel(ArithOp::Add, plain_a, plain_b); }));
    report("arith_mul_for_scalar", best_seconds(3, [&] { (void)arith_kernel(ArithOp::Mul, for_col, three); }));
    report("arith_mod_plain_scalar", best_seconds(3, [&] { (void)arith_kernel(ArithOp::Mod, plain_a, three); }));
    report("arith_div_float_int", best_seconds(3, [&] { (void)arith_kernel(ArithOp::Div, floats, plain_b); }));

    std::vector<uint64_t> rows(ROWS);
    // The multiplier shares no factor with ROWS, so this visits each row exactly once in scattered
    // order: 0, 4435761, 8871522, 3307283. The largest product is about 2.7e16, well within 64
    // bits.
    for (uint64_t i = 0; i < ROWS; ++i) rows[i] = (i * 2654435761u) % ROWS;
    StrBuilder sb = str_builder_new();
    // Only 50,000 distinct strings occur; rows 0 and 50000 both hold "customer-0".
    for (uint64_t i = 0; i < ROWS; ++i) str_builder_push(sb, "customer-" + std::to_string(i % 50000));
    CellRef words = str_builder_finish(std::move(sb));
    std::vector<GatherDescriptor> d{{GatherSide::Plain, for_col}, {GatherSide::Plain, words}};
    const uint64_t all = effective_workers();
    report("gather_int_str_serial", best_seconds(2, [&] { (void)gather_columns(d, rows, {}, 1); }));
    std::string par = "gather_int_str_workers_" + std::to_string(all);
    report(par.c_str(), best_seconds(2, [&] { (void)gather_columns(d, rows, {}, all); }));
    return 0;
}
