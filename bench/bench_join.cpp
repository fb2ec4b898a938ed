// Grace join against the in-memory join on the same inputs (default 10^6
// left rows on an int key to 10^5 right rows, each left row matching about
// one right row), Inner and Left: seconds of each route and the
// grace route's time over the in-memory time, at one and at all workers.
// Prints `name: value unit` lines.
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "builder/builder.h"
#include "exec/join/driver.h"
#include "runtime/host.h"

using namespace dravik;

int main(int argc, char** argv) {
    const uint64_t n = argc > 1 ? std::stoull(argv[1]) : 1000000;
    const uint64_t m = n / 10 > 0 ? n / 10 : 1;
    bench::XorShift64 rng;
    IntBuilder lk = int_builder_new(Kind::Int), lv = int_builder_new(Kind::Int);
    IntBuilder rk = int_builder_new(Kind::Int), rv = int_builder_new(Kind::Int);
    for (uint64_t i = 0; i < n; ++i) int_builder_push(lk, int64_t(rng() % (m + m / 10))), int_builder_push(lv, int64_t(i));
    for (uint64_t i = 0; i < m; ++i) int_builder_push(rk, int64_t(i)), int_builder_push(rv, int64_t(rng() % 1000));
    const std::vector<CellRef> left = {int_builder_finish(std::move(lk)), int_builder_finish(std::move(lv))};
    const std::vector<CellRef> right = {int_builder_finish(std::move(rk)), int_builder_finish(std::move(rv))};
    const std::vector<std::string> lnames = {"k", "a"}, rnames = {"k", "b"};
    const std::vector<NamePair> on = {{"k", "k"}};
    const uint64_t all = host_cpu_count();
    for (uint64_t w : {uint64_t(1), all}) {
        set_workers(w);
        for (JoinKind kind : {JoinKind::Inner, JoinKind::Left}) {
            const char* name = kind == JoinKind::Inner ? "inner" : "left";
            const auto wl = (unsigned long long)w;
            double secs[2];
            for (int grace = 0; grace < 2; ++grace) {
                secs[grace] = bench::best_seconds(3, [&] {
                    QueryCtx ctx;
                    ctx.memory_budget = grace ? 1 : 0;
                    auto r = hash_join(JoinSide{left, lnames}, JoinSide{right, rnames}, on, kind, std::nullopt, ctx);
                    if (!r) std::printf("error: %s\n", r.error().display().c_str());
                });
            }
            std::printf("join_%s_in_memory_w%llu: %.4f s\n", name, wl, secs[0]);
            std::printf("join_%s_grace_w%llu: %.4f s\n", name, wl, secs[1]);
            std::printf("join_%s_grace_over_in_memory_w%llu: %.2f x\n", name, wl, secs[1] / secs[0]);
        }
    }
    set_workers(0);
    std::printf("join_left_rows: %llu rows\n", (unsigned long long)n);
    return 0;
}
