// Decode throughput: whole columns of one encoding materialised into plain
// vectors (rows per second), and the string-view build rate per encoding.
// `bench_decode unpack` runs only the bit-unpacking section: one 2048-lane
// block per width 1..64 unpacked again and again in cache (nanoseconds per
// block), through the chunk walker into 64-bit codes and, for widths up to
// 32, through the width's 32-code step into 32-bit codes as the fused
// frame-of-reference arithmetic calls it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "strviews/strviews.h"

using namespace dravik;

namespace {

constexpr uint64_t BLOCKS = 512;  // 1 Mi rows per column
constexpr uint64_t ROWS = BLOCKS * BLOCK_LANES;
constexpr double MIN_SECS = 0.3;  // timed span of each rate

// Shared by the sections, so the values one section gets depend on the draws made before it.
// Adding, removing or reordering a section changes the data of those that follow.
bench::XorShift64 rnd;

// A write to a volatile must happen, so the compiler has to produce the stored size and cannot
// drop the work it depends on.
volatile uint64_t sink;

void report(const char* name, double v) { std::printf("%s: %.0f rows/s\n", name, v); }

// Nanoseconds per call of f, the best of 31 spans of `reps` calls each (short
// spans, so that one of them misses the neighbours' bursts).
template <class F>
double ns_per_call(int reps, F&& f) {
    // One untimed call first, so that touching the buffers for the first time stays out of the
    // spans.
    f();
    // Seconds per span become nanoseconds per call: a best span of 50 µs with 500 calls gives
    // 50e-6 * 1e9 / 500 = 100 ns.
    return bench::best_seconds(31, [&] {
               for (int r = 0; r < reps; ++r) f();
           }) * 1e9 / reps;
}

void bench_unpack() {
    constexpr int REPS = 500;
    std::vector<uint64_t> vals(BLOCK_LANES);
    alignas(64) static uint64_t out64[BLOCK_LANES];
    alignas(64) static uint32_t out32[BLOCK_LANES];
    for (uint32_t w = 1; w <= 64; ++w) {
        // Each value is cut to w bits because only w bits a lane are packed; a higher bit would be
        // lost and the comparison with vals below would fail.
        for (auto& v : vals) v = rnd() & width_mask(w);
        const std::vector<uint8_t> packed = pack_bits(vals, w);
        const uint8_t* bytes = packed.data();
        const uint64_t len = packed.size();
        // The cursor restarts at out64 on each call. The walker hands over chunks of codes, and
        // copy appends each one and advances by its size, so chunks need not be of equal length.
        auto walk = [&] {
            uint64_t* dst = out64;
            auto copy = [&](std::span<const uint64_t> c) __attribute__((always_inline)) {
                std::memcpy(dst, c.data(), c.size() * sizeof(uint64_t));
                dst += c.size();
            };
            detail::unpack_chunks_as<uint64_t>(bytes, len, w, BLOCK_LANES, copy);
            // The empty asm takes the buffer's address and clobbers memory, so the compiler must
            // assume the codes are read here. Without it the stores of repeated calls could be
            // removed as dead.
            asm volatile("" : : "r"(out64) : "memory");
        };
        // Run once before timing so that the round trip can be compared with vals. A mismatch is
        // printed but neither stops the run nor changes the exit status.
        walk();
        if (std::memcmp(out64, vals.data(), sizeof out64) != 0) std::printf("unpack_w%u: MISMATCH\n", w);
        std::printf("unpack_walk_u64_w%u: %.1f ns/block\n", w, ns_per_call(REPS, walk));
        // Codes wider than 32 bits do not fit the 32-bit output, so those widths get the walker's
        // figure alone.
        if (w > 32) continue;
        const UnpackStep32 step = unpack_step32(w);
        auto steps = [&] {
            // 32 codes of w bits fill exactly 4 * w bytes, so each group starts on a whole byte.
            // With w = 5, the group at i = 64 starts at byte 64 * 5 / 8 = 40.
            for (uint64_t i = 0; i < BLOCK_LANES && unpack_step_fits(i, BLOCK_LANES, w, len); i += 32)
                step(bytes + (i * w) / 8, out32 + i);
            asm volatile("" : : "r"(out32) : "memory");
        };
        std::printf("unpack_step_u32_w%u: %.1f ns/block\n", w, ns_per_call(REPS, steps));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "unpack") == 0) {
        bench_unpack();
        return 0;
    }
    std::vector<int64_t> vals(BLOCK_LANES);
    // The column is built once, outside the timed part, from fill(b, i) for lane i of block b. The
    // scratch vector vals is overwritten for each block. enc is a plain function pointer, so an
    // encoder passed here must have exactly this signature.
    auto ints = [&](const char* name, auto&& fill, CellRef (*enc)(std::span<const int64_t>, MaskIn)) {
        CellRef col = bench::full_blocks_column(Kind::Int, BLOCKS, [&](uint64_t b) {
            for (uint64_t i = 0; i < BLOCK_LANES; ++i) vals[i] = fill(b, i);
            return enc(vals, NO_MASK);
        });
        report(name, bench::rows_per_sec(ROWS, MIN_SECS, [&] { sink = vector_into_int(col.get()).values.size(); }));
    };
    ints("decode_int_plain", [](uint64_t, uint64_t) { return int64_t(rnd()); }, plain_int_block);
    ints("decode_int_for_w12", [](uint64_t, uint64_t) { return int64_t(rnd() % 4096); }, for_int_block);
    ints("decode_int_for_w27", [](uint64_t, uint64_t) { return int64_t(rnd() % (1 << 27)); }, for_int_block);
    // Neighbouring lanes differ by 3 to 7 (5 plus a jitter change of -2 to 2), while the blocks
    // start a million apart. The deltas are therefore tiny although the values grow large.
    ints("decode_int_delta", [](uint64_t b, uint64_t i) { return int64_t(b * 1000000 + i * 5 + rnd() % 3); },
         delta_int_block);
    // Each block holds 2048 / 64 = 32 runs of 64 equal lanes, with values 0 to 31.
    ints("decode_int_rle", [](uint64_t, uint64_t i) { return int64_t(i / 64); }, rle_int_block);
    // At most 200 distinct values, spread up to 199 * 1000003, so a code into a dictionary is much
    // narrower than the value.
    ints("decode_int_dict", [](uint64_t, uint64_t) { return int64_t(rnd() % 200) * 1000003; }, dict_int_block);
    {
        CellRef seq = int_sequence_vector(0, 3, ROWS);
        report("decode_int_sequence",
               bench::rows_per_sec(ROWS, MIN_SECS, [&] { sink = vector_into_int(seq.get()).values.size(); }));
    }
    {
        std::vector<double> d(BLOCK_LANES);
        CellRef col = bench::full_blocks_column(Kind::Float, BLOCKS, [&](uint64_t) {
            for (auto& x : d) x = double(rnd() % 100000) / 7.0;
            return plain_float_block(d, NO_MASK);
        });
        report("decode_float_plain",
               bench::rows_per_sec(ROWS, MIN_SECS, [&] { sink = vector_into_float(col.get()).values.size(); }));
    }
    {
        std::vector<uint8_t> bits(BLOCK_LANES);
        CellRef col = bench::full_blocks_column(Kind::Bool, BLOCKS, [&](uint64_t) {
            for (auto& x : bits) x = rnd() & 1;
            return boolbits_block(bits, NO_MASK);
        });
        report("decode_bool_boolbits",
               bench::rows_per_sec(ROWS, MIN_SECS, [&] { sink = vector_into_bool(col.get()).values.size(); }));
    }

    // Strings: owned decode and view build per encoding.
    std::vector<std::string> owned(BLOCK_LANES);
    // The views point into owned, so a view is set only after its string has been assigned, and
    // neither vector is resized while the views are in use.
    std::vector<std::string_view> sv(BLOCK_LANES);
    // encode takes no argument: it reads the block just written to sv and owned, or its own
    // scratch data. Both printed rates, owned decode and view build, come from the same column.
    auto strs = [&](const char* shape, auto&& text, auto&& encode) {
        CellRef col = bench::full_blocks_column(Kind::Str, BLOCKS, [&](uint64_t b) {
            for (uint64_t i = 0; i < BLOCK_LANES; ++i) {
                owned[i] = text(b, i);
                sv[i] = owned[i];
            }
            return encode();
        });
        std::string a = std::string("decode_str_") + shape;
        std::string v = std::string("views_build_") + shape;
        report(a.c_str(),
               bench::rows_per_sec(ROWS, MIN_SECS, [&] { sink = vector_into_str(col.get()).values.size(); }));
        report(v.c_str(), bench::rows_per_sec(ROWS, MIN_SECS, [&] { sink = build_str_views(col).size(); }));
    };
    auto short_text = [](uint64_t, uint64_t) { return "k" + std::to_string(rnd() % 100000); };
    strs("sym8", short_text, [&] { return try_sym8_block(sv, NO_MASK); });
    strs("sym8for", short_text, [&] {
        std::vector<uint64_t> syms(BLOCK_LANES);
        // The dereference needs a text that pack_sym8 accepts. short_text yields "k" and one to
        // five digits, at most 6 characters.
        for (uint64_t i = 0; i < BLOCK_LANES; ++i) syms[i] = *pack_sym8(owned[i]);
        return sym8for_block(syms, NO_MASK);
    });
    strs("views", [](uint64_t, uint64_t) { return "a-string-longer-than-twelve-" + std::to_string(rnd() % 1000); },
         [&] { return views_block(sv, NO_MASK); });
    strs("dict", [](uint64_t, uint64_t) { return "category-value-" + std::to_string(rnd() % 100); },
         [&] { return try_dict_str_block(sv, NO_MASK); });
    {
        StrBuilder b = str_builder_new();
        for (int i = 0; i < 5000; ++i) str_builder_push(b, "global-dictionary-entry-" + std::to_string(i));
        CellRef dict = str_builder_finish(std::move(b));
        std::vector<uint32_t> codes(BLOCK_LANES);
        // The text callback's result is not used for this shape; the cells are built from codes
        // alone.
        strs("globaldict", [](uint64_t, uint64_t) { return std::string(); }, [&] {
            // Codes stay below 5000, the number of entries pushed, so each one names a lane of
            // dict.
            for (auto& c : codes) c = uint32_t(rnd() % 5000);
            CellRef g = global_dict_cell(codes, NO_MASK, dict->lanes);
            // CellRef(dict) makes a second handle, and into_raw turns that one into the raw value
            // kept in child. dict itself stays usable for the next block.
            g.mut()->child = uint64_t(CellRef(dict).into_raw());
            return g;
        });
    }
    {
        // A column large enough for the parallel build (2^21 lanes, 1024 Views blocks).
        CellRef col = bench::full_blocks_column(Kind::Str, 2 * BLOCKS, [&](uint64_t) {
            for (uint64_t i = 0; i < BLOCK_LANES; ++i) {
                owned[i] = "a-string-longer-than-twelve-" + std::to_string(rnd() % 1000);
                sv[i] = owned[i];
            }
            return views_block(sv, NO_MASK);
        });
        // rows_per_sec is told ROWS per call, but this column holds 2 * ROWS rows, hence the
        // doubling of its result.
        double r = bench::rows_per_sec(ROWS, MIN_SECS, [&] { sink = build_str_views(col).size(); }) * 2;
        report("views_build_views_parallel_2p21", r);
    }
    return 0;
}
