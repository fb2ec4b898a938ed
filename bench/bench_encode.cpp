// Throughput of bit packing and unpacking per width (values per ns) and of
// the column builders' push and extend paths (rows per second).
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "bitpack/bitpack.h"
#include "builder/builder.h"

using namespace dravik;
using namespace dravik::bench;

namespace {

volatile uint64_t g_sink;

void bench_width(uint32_t w) {
    const uint64_t n = 1 << 16;  // values per pass
    const int passes = 200;
    std::mt19937_64 rng(w);
    std::vector<uint64_t> vals(n);
    for (auto& v : vals) v = rng() & width_mask(w);
    std::vector<uint8_t> packed(packed_len(n, w) + 16, 0);

    double tp = seconds([&] {
        for (int p = 0; p < passes; ++p) pack_bits_into(vals.data(), n, w, packed.data());
    });
    g_sink = packed[n / 3];

    UnpackStep64 step = unpack_step64(w);
    uint64_t buf[32];
    uint64_t acc = 0;
    double tu = seconds([&] {
        for (int p = 0; p < passes; ++p) {
            for (uint64_t i = 0; i + 32 <= n; i += 32) {
                step(packed.data() + (i * w) / 8, buf);
                acc += buf[p & 31];
            }
        }
    });
    g_sink = acc;
    double total = double(n) * passes;
    std::printf("pack_w%u: %.3f values/ns\n", w, total / (tp * 1e9));
    std::printf("unpack_w%u: %.3f values/ns\n", w, total / (tu * 1e9));
}

}  // namespace

int main() {
    for (uint32_t w : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 11u, 12u, 16u, 17u, 21u, 24u, 31u, 32u, 33u, 40u, 48u, 57u,
                       63u, 64u})
        bench_width(w);

    const int64_t rows = 20'000'000;
    std::mt19937_64 rng(7);
    std::vector<int64_t> rnd(rows);
    for (auto& v : rnd) v = int64_t(rng() % 1000000);

    double t = seconds([&] {
        IntBuilder b = int_builder_new(Kind::Int);
        for (int64_t v : rnd) int_builder_push(b, v);
        g_sink = int_builder_finish(std::move(b))->lanes;
    });
    std::printf("int_push: %.0f rows/s\n", rows / t);

    t = seconds([&] {
        IntBuilder b = int_builder_new(Kind::Int);
        for (int64_t i = 0; i < rows; ++i) int_builder_push(b, i);
        g_sink = int_builder_finish(std::move(b))->lanes;
    });
    std::printf("int_push_sequence: %.0f rows/s\n", rows / t);

    t = seconds([&] {
        IntBuilder b = int_builder_new(Kind::Int);
        for (int64_t at = 0; at < rows; at += 100000)
            int_builder_extend(b, std::span<const int64_t>(rnd.data() + at, 100000));
        g_sink = int_builder_finish(std::move(b))->lanes;
    });
    std::printf("int_extend: %.0f rows/s\n", rows / t);

    std::vector<uint8_t> valid(rows, 1);
    for (int64_t i = 0; i < rows; i += 97) valid[i] = 0;
    t = seconds([&] {
        IntBuilder b = int_builder_new(Kind::Int);
        for (int64_t at = 0; at < rows; at += 100000)
            int_builder_extend(b, std::span<const int64_t>(rnd.data() + at, 100000),
                               std::span<const uint8_t>(valid.data() + at, 100000));
        g_sink = int_builder_finish(std::move(b))->lanes;
    });
    std::printf("int_extend_nulls: %.0f rows/s\n", rows / t);

    std::vector<double> f(rnd.begin(), rnd.end());
    t = seconds([&] {
        FloatBuilder b = float_builder_new();
        for (double v : f) float_builder_push(b, v);
        g_sink = float_builder_finish(std::move(b))->lanes;
    });
    std::printf("float_push: %.0f rows/s\n", rows / t);

    t = seconds([&] {
        FloatBuilder b = float_builder_new();
        for (int64_t at = 0; at < rows; at += 100000) float_builder_extend(b, std::span<const double>(f.data() + at, 100000));
        g_sink = float_builder_finish(std::move(b))->lanes;
    });
    std::printf("float_extend: %.0f rows/s\n", rows / t);

    const int64_t srows = 5'000'000;
    std::vector<std::string> strs(1000);
    for (int i = 0; i < 1000; ++i) strs[i] = "s" + std::to_string(i * 7919);
    std::vector<std::string> longs(1000);
    for (int i = 0; i < 1000; ++i) longs[i] = "a longer string value " + std::to_string(i);
    t = seconds([&] {
        StrBuilder b = str_builder_new();
        for (int64_t i = 0; i < srows; ++i) str_builder_push(b, strs[i % 1000]);
        g_sink = str_builder_finish(std::move(b))->lanes;
    });
    std::printf("str_push_short: %.0f rows/s\n", srows / t);
    t = seconds([&] {
        StrBuilder b = str_builder_new();
        for (int64_t i = 0; i < srows; ++i) str_builder_push(b, longs[i % 1000]);
        g_sink = str_builder_finish(std::move(b))->lanes;
    });
    std::printf("str_push_long: %.0f rows/s\n", srows / t);

    std::vector<uint8_t> bools(rows);
    for (int64_t i = 0; i < rows; ++i) bools[i] = uint8_t(rnd[i] & 1);
    t = seconds([&] {
        BoolBuilder b = bool_builder_new();
        for (int64_t at = 0; at < rows; at += 100000)
            bool_builder_extend(b, std::span<const uint8_t>(bools.data() + at, 100000));
        g_sink = bool_builder_finish(std::move(b))->lanes;
    });
    std::printf("bool_extend: %.0f rows/s\n", rows / t);
    return 0;
}
