// Table sort throughput over 10^7 rows: one Int key (radix codes), one Str
// key of 12-byte strings (comparison runs) and two keys, each at one worker
// and at all workers, with a payload column permuted alongside. Prints rows/s
// and the all-worker scaling of each case; then the external sort of a table
// 4, 10 and 184 times its budget against the in-memory sort, checked for order: with
// its runs on disk as native tables in a spill directory (the real route),
// and with an in-memory run store (the sort and merge alone).
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "exec/extsort.h"
#include "exec/sort.h"
#include "exec/spill.h"
#include "kernels/take.h"
#include "runtime/host.h"

using namespace dravik;

int main(int argc, char** argv) {
    const uint64_t n = argc > 1 ? std::stoull(argv[1]) : 10000000;
    // Optional: only the case of this name, at only this worker count (for profiling).
    const std::string only = argc > 2 ? argv[2] : "";
    const uint64_t only_workers = argc > 3 ? std::stoull(argv[3]) : 0;
    bench::XorShift64 rng;
    IntBuilder a = int_builder_new(Kind::Int), b = int_builder_new(Kind::Int), p = int_builder_new(Kind::Int);
    StrBuilder s = str_builder_new();
    char buf[32];
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t r = rng();
        int_builder_push(a, int64_t(r % 1000000007));
        int_builder_push(b, int64_t((r >> 40) % 1000));
        int_builder_push(p, int64_t(i));
        std::snprintf(buf, sizeof buf, "s%011llu", (unsigned long long)((r >> 7) % 100000000000ull));
        str_builder_push(s, buf);
    }
    std::vector<CellRef> cols = {int_builder_finish(std::move(a)), int_builder_finish(std::move(b)),
                                 str_builder_finish(std::move(s)), int_builder_finish(std::move(p))};
    const std::vector<std::string> names = {"a", "b", "s", "p"};
    struct Case {
        const char* name;
        std::vector<SortKey> keys;
    };
    const Case cases[] = {
        {"int_key", {{"a", false}}},
        {"str_key", {{"s", false}}},
        {"two_keys", {{"b", false}, {"a", true}}},
    };
    const uint64_t all = host_cpu_count();
    for (const Case& c : cases) {
        if (!only.empty() && only != c.name) continue;
        double rate[2] = {0, 0};
        for (int w = 0; w < 2; ++w) {
            if (only_workers && only_workers != (w == 0 ? 1 : all)) continue;
            set_workers(w == 0 ? 1 : all);
            double secs = bench::best_seconds(3, [&] {
                QueryCtx ctx;
                auto r = sort_table(cols, names, c.keys, ctx, 0, 1, nullptr, false, 0);
                if (!r) std::printf("error: %s\n", r.error().display().c_str());
            });
            rate[w] = double(n) / secs;
            std::printf("sort_%s_w%llu: %.0f rows/s\n", c.name, (unsigned long long)(w == 0 ? 1 : all), rate[w]);
        }
        if (rate[0] > 0 && rate[1] > 0) std::printf("sort_%s_scaling: %.2f x\n", c.name, rate[1] / rate[0]);
    }
    // External sort of a table four times the budget.
    if (only.empty()) {
        const uint64_t m = n / 4;
        std::vector<CellRef> ext = {cols[0], cols[3]};
        std::vector<uint64_t> idx(m);
        for (uint64_t i = 0; i < m; ++i) idx[i] = i;
        for (CellRef& c : ext) c = take(c, idx).value();
        std::map<std::string, CellRef> runs;
        SpillRunIo io{[&](const std::string& p, const CellRef& t) -> Result<void> { runs[p] = t; return {}; },
                      [&](const std::string&, const CellRef&) -> Result<void> { return fail(EngineError::type()); },
                      [&](const std::string& p) -> Result<CellRef> { return runs.at(p); },
                      [&](const std::string& p) { runs.erase(p); }};
        set_workers(1);
        const std::vector<std::string> ext_names = {"a", "p"};
        const std::vector<SortKey> key = {{"a", false}};
        double mem_secs = bench::best_seconds(3, [&] {
            QueryCtx ctx;
            (void)sort_table(ext, ext_names, key, ctx, 0, 1, nullptr, false, 0);
        });
        // Budgets of a quarter, a tenth and a 184th of the table: the merge
        // cost must not grow with the run count beyond its logarithm.
        for (uint64_t parts : {uint64_t(4), uint64_t(10), uint64_t(184)}) {
            auto external = [&](const SpillRunIo* store, bool& ordered) {
                CellRef sorted;
                double secs = bench::best_seconds(3, [&] {
                    QueryCtx ctx;
                    ctx.memory_budget = m * 16 / parts;
                    runs.clear();
                    SortTrace tr;
                    auto r = sort_table(ext, ext_names, key, ctx, 0, 1, nullptr, false, 0, &tr, store);
                    if (r && tr.route == "external") sorted = r->columns[0];
                });
                ordered = false;
                if (sorted) {
                    auto v = vector_into_int(sorted.get()).values;
                    ordered = std::is_sorted(v.begin(), v.end()) && v.size() == m;
                }
                return secs;
            };
            bool disk_ok = false, mem_ok = false;
            const double disk_secs = external(nullptr, disk_ok);
            const double store_secs = external(&io, mem_ok);
            const auto p = (unsigned long long)parts;
            std::printf("extsort_%llux_budget_disk_w1: %.0f rows/s\n", p, double(m) / disk_secs);
            std::printf("extsort_%llux_budget_memory_store_w1: %.0f rows/s\n", p, double(m) / store_secs);
            std::printf("ratio_extsort_%llux_disk_over_inmemory: %.2f x\n", p, mem_secs / disk_secs);
            std::printf("ratio_extsort_%llux_memory_store_over_inmemory: %.2f x\n", p, mem_secs / store_secs);
            std::printf("extsort_%llux_order_checked: %d ok\n", p, disk_ok && mem_ok ? 1 : 0);
        }
        std::printf("inmemory_sort_w1: %.0f rows/s\n", double(m) / mem_secs);
    }
    set_workers(0);
    return 0;
}
