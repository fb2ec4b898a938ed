// Aggregate throughput over 10^7 Int rows stored as For, Delta and Plain
// blocks: sum, min/max (from zone maps, and by scanning blocks without them)
// and the distinct count (on one worker and on the default worker count), in
// rows per second (best of several runs).
#include <cstdio>
#include <random>
#include <vector>

#include "bench_util.h"
#include "encode/encode.h"
#include "kernels/agg.h"
#include "kernels/nunique.h"
#include "runtime/host.h"

using namespace dravik;
using namespace dravik::bench;

namespace {

constexpr uint64_t ROWS = 10'000'000;

// The block encoder of the column being built.
CellRef (*make_block)(std::span<const int64_t>, MaskIn) = nullptr;

// Blocks without zone maps make min/max scan their codes.
bool keep_zonemaps = true;

template <class Make>
CellRef column(Make make) {
    std::vector<int64_t> v;
    return chunked_column(Kind::Int, ROWS, [&](uint64_t at, uint64_t n) {
        v.resize(n);
        make(at, v);
        CellRef b = n >= 2 ? make_block(v, NO_MASK) : plain_int_block(v, NO_MASK);
        if (!keep_zonemaps) b.mut()->attrs &= uint8_t(~attrs::HAS_ZONEMAP);
        return b;
    });
}

template <class F>
double best_rows_per_sec(F&& f) {
    return double(ROWS) / best_seconds(5, f);
}

void report_scan(const char* enc, const CellRef& col) {
    volatile int64_t sink = 0;
    double r = best_rows_per_sec([&] { sink = sink + int64_t((*agg_min(col))->child); });
    std::printf("min_no_zonemap_%s: %.0f rows/s\n", enc, r);
}

void report(const char* enc, const CellRef& col) {
    volatile int64_t sink = 0;
    auto run = [&](const char* op, auto&& f) {
        double r = best_rows_per_sec([&] { sink = sink + int64_t(f()->child); });
        std::printf("%s_%s: %.0f rows/s\n", op, enc, r);
    };
    run("sum", [&] { return *agg_sum(col); });
    run("min", [&] { return *agg_min(col); });
    run("max", [&] { return *agg_max(col); });
    set_workers(1);
    run("n_unique_1worker", [&] { return *agg_n_unique(col); });
    set_workers(0);
    std::printf("n_unique_workers_%s: %llu threads\n", enc, (unsigned long long)effective_workers());
    run("n_unique", [&] { return *agg_n_unique(col); });
}

}  // namespace

int main() {
    for (bool zonemaps : {true, false}) {
        keep_zonemaps = zonemaps;
        std::mt19937_64 rng(42);
        make_block = for_int_block;
        CellRef f = column([&](uint64_t, std::vector<int64_t>& v) {
            for (auto& x : v) x = 1'000'000 + int64_t(rng() % 50'000);
        });
        make_block = delta_int_block;
        int64_t acc = 0;
        CellRef d = column([&](uint64_t, std::vector<int64_t>& v) {
            for (auto& x : v) x = acc += int64_t(rng() % 200);
        });
        make_block = plain_int_block;
        CellRef p = column([&](uint64_t, std::vector<int64_t>& v) {
            for (auto& x : v) x = int64_t(rng() % 5'000'000) - 2'500'000;
        });
        if (zonemaps) {
            report("for", f);
            report("delta", d);
            report("plain", p);
        } else {
            report_scan("for", f);
            report_scan("delta", d);
            report_scan("plain", p);
        }
    }
    return 0;
}
