// Throughput of bit packing (each instruction-set copy too) and unpacking
// per width (values per ns), of each block encoder and the chooser over
// blocks that favour each candidate (millions of rows per second), and of
// the column builders' push and extend paths (rows per second).
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "bitpack/bitpack.h"
#include "builder/builder.h"
#include "encode/encode.h"
#include "mask.h"
#include "runtime/host.h"

using namespace dravik;
using namespace dravik::bench;

namespace {

// Results are written here so that the timed work counts as used and cannot be optimised away.
volatile uint64_t g_sink;

// The steps depend on their order: the unpack timing reads the bytes that the pack timing left in
// packed.
void bench_width(uint32_t w) {
    const uint64_t n = 1 << 16;  // values per pass
    const int passes = 200;
    // Seeded by the width, so a width gets the same values in each run, whichever other widths are
    // measured.
    std::mt19937_64 rng(w);
    std::vector<uint64_t> vals(n);
    for (auto& v : vals) v = rng() & width_mask(w);
    // The 16 spare bytes leave room behind the packed data, since the unpack loop below calls the
    // step up to the last group without checking the remaining length.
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
            // n is a multiple of 32, so a pass covers all 2048 groups with no tail. A group takes
            // 4 * w bytes and therefore starts on a whole byte.
            for (uint64_t i = 0; i + 32 <= n; i += 32) {
                step(packed.data() + (i * w) / 8, buf);
                // Adding one lane of each group, a different one from pass to pass, makes the
                // unpacked codes count as used at little cost.
                acc += buf[p & 31];
            }
        }
    });
    g_sink = acc;
    double total = double(n) * passes;
    std::printf("pack_w%u: %.3f values/ns\n", w, total / (tp * 1e9));
    std::printf("unpack_w%u: %.3f values/ns\n", w, total / (tu * 1e9));
    // The packer's copies side by side, each the best of a few passes in
    // turn (pack_w<w>_base, pack_w<w>_avx2), and the AVX2 copy's speed-up.
    const char* names[] = {"base", "avx2"};
    // 1e30 stands for "not measured": a copy that was skipped keeps it and is left out of the
    // printout.
    double best[2] = {1e30, 1e30};
    // The copies take turns within a round, so a slow spell of the machine is less likely to fall
    // on just one of them.
    for (int round = 0; round < 5; ++round)
        for (Isa isa : {Isa::Base, Isa::Avx2}) {
            force_isa_cap(isa);
            // The cap only limits the choice. If the processor lacks the set, the active one
            // differs from the one asked for, and timing it would put the figure under the wrong
            // name.
            if (active_isa() != isa) continue;
            // The enum value serves as the index, so Base must be 0 and Avx2 must be 1, in the
            // order of names.
            best[uint8_t(isa)] = std::min(best[uint8_t(isa)], seconds([&] {
                // A quarter of the passes, 50 instead of 200, which is why the rate below divides
                // total by 4.
                for (int p = 0; p < passes / 4; ++p) pack_bits_into(vals.data(), n, w, packed.data());
            }));
        }
    // Lift the cap again, or the next width's first timings and later encoders would run on a
    // limited copy.
    force_isa_cap(Isa::Avx512);
    g_sink = packed[n / 5];
    for (int k = 0; k < 2; ++k)
        if (best[k] < 1e30) std::printf("pack_w%u_%s: %.3f values/ns\n", w, names[k], total / 4 / (best[k] * 1e9));
    // Base time over AVX2 time, so 2.00 means that the AVX2 copy took half as long.
    if (best[1] < 1e30) std::printf("pack_w%u_avx2_vs_base: %.2f ratio\n", w, best[0] / best[1]);
}

// Encodes `blocks` blocks of 2048 lanes with `encode` (block b's lanes at
// values + 2048 * b) and prints the rate in millions of rows per second.
template <class T, class F>
void bench_encoder(const char* name, const std::vector<T>& values, F&& encode) {
    // The division drops a tail shorter than 2048 lanes; the inputs used here are exactly 512
    // blocks long.
    const uint64_t blocks = values.size() / BLOCK_LANES;
    uint64_t lanes = 0;
    double t = best_seconds(5, [&] {
        for (uint64_t b = 0; b < blocks; ++b) {
            // The cell is released at the end of each iteration, so the time includes freeing it
            // as well as building it.
            CellRef c = encode(std::span<const T>(values.data() + b * BLOCK_LANES, BLOCK_LANES));
            // An encoder may return an empty cell, which adds no lanes. The rate is worked out
            // from the rows offered, not from this sum.
            lanes += c ? c->lanes : 0;
        }
    });
    g_sink = lanes;
    std::printf("encode_%s: %.1f Mrows/s\n", name, double(blocks * BLOCK_LANES) / t / 1e6);
}

void bench_encoders() {
    const uint64_t n = 512 * BLOCK_LANES;  // 1M lanes, 8 MiB of values
    std::mt19937_64 rng(52);
    // gen is called once per lane in rising order, which the running sum of deltas relies on.
    auto ints = [&](auto gen) {
        std::vector<int64_t> v(n);
        for (uint64_t i = 0; i < n; ++i) v[i] = gen(i);
        return v;
    };
    const auto narrow = ints([&](uint64_t) { return int64_t(rng() % 100000); });
    const auto wide = ints([&](uint64_t) { return int64_t(rng()); });
    int64_t acc = 0;
    const auto deltas = ints([&](uint64_t) { return acc += int64_t(rng() % 50); });
    // Runs of 16 equal lanes, 128 to a block. The factor and modulus scatter the run values: run
    // 126 has 997794 and run 127 wraps to 1005713 - 1000003 = 5710.
    const auto runs = ints([&](uint64_t i) { return int64_t((i / 16) * 7919 % 1000003); });
    const auto few = ints([&](uint64_t) { return int64_t(rng() % 200) * 1000003; });
    const auto seq = ints([&](uint64_t i) { return int64_t(i) * 3; });
    BlockMask nulls{};
    // A set bit marks a valid lane. Lanes 0, 7, 14 and so on stay clear, which makes 293 nulls in
    // a block. nm refers to this array, so it must outlive the calls that use nm.
    for (uint64_t i = 0; i < BLOCK_LANES; ++i)
        if (i % 7) mask_set(nulls.data(), i);
    const MaskIn nm(nulls.data(), nulls.size());

    auto chooser = [](std::span<const int64_t> v) { return encode_block(v, NO_MASK); };
    bench_encoder("choose_for", narrow, chooser);
    bench_encoder("choose_plain", wide, chooser);
    bench_encoder("choose_delta", deltas, chooser);
    bench_encoder("choose_rle", runs, chooser);
    bench_encoder("choose_dict", few, chooser);
    bench_encoder("choose_sequence", seq, chooser);
    bench_encoder("choose_for_nulls", narrow, [&](std::span<const int64_t> v) { return encode_block(v, nm); });
    bench_encoder("plain", narrow, [](std::span<const int64_t> v) { return plain_int_block(v, NO_MASK); });
    bench_encoder("for", narrow, [](std::span<const int64_t> v) { return for_int_block(v, NO_MASK); });
    bench_encoder("delta", deltas, [](std::span<const int64_t> v) { return delta_int_block(v, NO_MASK); });
    bench_encoder("rle", runs, [](std::span<const int64_t> v) { return rle_int_block(v, NO_MASK); });
    bench_encoder("dict", few, [](std::span<const int64_t> v) { return dict_int_block(v, NO_MASK); });
    // Random values are neither constant nor a sequence, so this measures two attempts that fail
    // plus the plain encoding they fall back to.
    bench_encoder("chain_plain", narrow, [](std::span<const int64_t> v) {
        CellRef c = try_constant_int_block(v, NO_MASK);
        if (!c) c = try_sequence_int_block(v, NO_MASK);
        return c ? c : plain_int_block(v, NO_MASK);
    });

    std::vector<uint32_t> codes(n);
    for (auto& c : codes) c = uint32_t(rng() % 100000);
    bench_encoder("for_from_u32", codes, [](std::span<const uint32_t> v) { return for_cell_from_u32(Kind::Int, 1, v); });

    std::vector<uint64_t> syms(n);
    std::vector<std::string> texts(n);
    char buf[16];
    for (uint64_t i = 0; i < n; ++i) {
        // Gives "id001" to "id100": 100 distinct texts of 5 characters, short enough for the
        // unchecked dereference of pack_sym8 below.
        std::snprintf(buf, sizeof buf, "id%03u", unsigned(rng() % 100 + 1));
        texts[i] = buf;
        syms[i] = *pack_sym8(texts[i]);
    }
    // These views point into texts, which must stay unchanged from here on.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    bench_encoder("sym8", views, [](std::span<const std::string_view> v) { return try_sym8_block(v, NO_MASK); });
    bench_encoder("sym8for", syms, [](std::span<const uint64_t> v) { return sym8for_block(v, NO_MASK); });
    bench_encoder("sym8_from_u64", syms, [](std::span<const uint64_t> v) { return sym8_cell_from_u64(v, NO_MASK); });
    std::vector<double> floats(n);
    for (auto& f : floats) f = double(rng() % 1000000) / 7.0;
    bench_encoder("plain_float", floats, [](std::span<const double> v) { return plain_float_block(v, NO_MASK); });
}

}  // namespace

int main() {
    bench_encoders();
    for (uint32_t w : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 11u, 12u, 16u, 17u, 21u, 24u, 31u, 32u, 33u, 37u, 40u, 45u, 48u,
                       52u, 57u, 63u, 64u})
        bench_width(w);

    // Must remain a multiple of 100000, because the extend loops below take spans of that fixed
    // length and would otherwise read past the end of the data.
    const int64_t rows = 20'000'000;
    std::mt19937_64 rng(7);
    std::vector<int64_t> rnd(rows);
    for (auto& v : rnd) v = int64_t(rng() % 1000000);

    double t = seconds([&] {
        // Creating, filling and finishing the builder are all timed, so the rate covers the
        // finished column and not just the pushes.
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
        // 100000 is 48 * 2048 + 1696, so batches do not end on multiples of the block length.
        for (int64_t at = 0; at < rows; at += 100000)
            int_builder_extend(b, std::span<const int64_t>(rnd.data() + at, 100000));
        g_sink = int_builder_finish(std::move(b))->lanes;
    });
    std::printf("int_extend: %.0f rows/s\n", rows / t);

    std::vector<uint8_t> valid(rows, 1);
    // Every 97th row is null, 21 or 22 in each 2048 rows. The value in rnd stays as it was, and
    // only the validity byte differs from the run above.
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
    // The texts are made ahead so that building them is not timed. The largest number is 999 *
    // 7919 = 7911081, so they have 2 to 8 characters.
    for (int i = 0; i < 1000; ++i) strs[i] = "s" + std::to_string(i * 7919);
    std::vector<std::string> longs(1000);
    // These have 23 to 25 characters, well beyond eight bytes.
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
