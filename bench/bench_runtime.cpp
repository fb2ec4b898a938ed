// Runtime micro-benchmarks: pooled alloc/free against the system allocator,
// cell create/drop, and an empty pool run over all workers.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alloc/cell.h"
#include "blockpool/blockpool.h"
#include "pool/pool.h"
#include "runtime/host.h"

using namespace dravik;

namespace {

// The empty asm takes p as an input and claims to touch memory, so the compiler must assume the
// block is used and cannot delete an allocation and its release as a dead pair.
inline void keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// f receives the iteration count and runs the loop itself, so the call of f is paid once per timed
// run and not once per iteration. The result is the time of one iteration as f defines it, which
// may be a whole batch.
template <class F>
double ns_per(uint64_t iters, F f) {
    // A tenth of the count runs untimed first: 2,000,000 iterations when iters is 20,000,000.
    f(iters / 10);  // warm up
    auto t0 = std::chrono::steady_clock::now();
    f(iters);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(iters);
}

void print(const std::string& name, double v, const char* unit) { std::printf("%s: %.2f %s\n", name.c_str(), v, unit); }

}  // namespace

int main() {
    const uint64_t N = 20'000'000;
    for (size_t size : {64, 256, 4096}) {
        std::string s = std::to_string(size);
        print("blockpool_alloc_free_" + s, ns_per(N, [size](uint64_t n) {
                  for (uint64_t i = 0; i < n; ++i) {
                      void* p = blockpool_alloc(64, size);
                      keep(p);
                      // Release passes the same 64 and size as the allocation, while std::free
                      // below gets the pointer alone.
                      blockpool_dealloc(p, 64, size);
                  }
              }),
              "ns/op");
        print("malloc_free_" + s, ns_per(N, [size](uint64_t n) {
                  for (uint64_t i = 0; i < n; ++i) {
                      void* p = std::malloc(size);
                      keep(p);
                      std::free(p);
                  }
              }),
              "ns/op");
    }
    // Batches of 16 live blocks, freed in allocation order (not a pure ping-pong).
    print("blockpool_batch16_256", ns_per(N / 16, [](uint64_t n) {
              // One iteration here is a batch, so N / 16 gives 1,250,000 batches, or 20,000,000
              // blocks; dividing the result by 16 turns time per batch into time per block.
              void* ps[16];
              for (uint64_t i = 0; i < n; ++i) {
                  for (auto& p : ps) keep(p = blockpool_alloc(64, 256));
                  for (auto* p : ps) blockpool_dealloc(p, 64, 256);
              }
          }) / 16,
          "ns/op");
    print("malloc_batch16_256", ns_per(N / 16, [](uint64_t n) {
              void* ps[16];
              for (uint64_t i = 0; i < n; ++i) {
                  for (auto& p : ps) keep(p = std::malloc(256));
                  for (auto* p : ps) std::free(p);
              }
          }) / 16,
          "ns/op");
    print("cell_new_drop", ns_per(N / 2, [](uint64_t n) {
              for (uint64_t i = 0; i < n; ++i) {
                  Cell* c = cell_new(Kind::Int, Encoding::Plain, 2048);
                  keep(c);
                  cell_drop(c);
              }
          }),
          "ns/op");

    const uint64_t lanes = effective_worker_count(host_resources());
    parallel_for(lanes, [](uint64_t) {});  // start the workers outside the timing
    // One iteration is a whole parallel_for call, so the figure is not divided by the number of
    // lanes.
    print("parallel_for_empty_" + std::to_string(lanes) + "_lanes", ns_per(20000, [lanes](uint64_t n) {
              for (uint64_t i = 0; i < n; ++i) parallel_for(lanes, [](uint64_t lane) { keep(&lane); });
          }),
          "ns/run");
    return 0;
}
