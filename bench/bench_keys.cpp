// Key identities and block vectors: key-id build rate per column shape
// (serial ids and parallel runs) and the block-to-vector decode rate per
// encoding, in rows per second.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "builder/builder.h"
#include "encode/encode.h"
#include "exec/keys.h"
#include "pipeline/vector.h"
#include "runtime/host.h"

using namespace dravik;

namespace {

constexpr uint64_t BLOCKS = 512;  // 1 Mi rows per column
constexpr uint64_t ROWS = BLOCKS * BLOCK_LANES;
constexpr double MIN_SECS = 0.5;  // timed span of each rate

// Shared by the column and block generators below, so adding or moving a draw changes the data
// built after it.
bench::XorShift64 rnd;

// Returns n values in 0 to range - 1; range must not be zero, since it is a divisor.
std::vector<int64_t> ints(uint64_t n, uint64_t range) {
    std::vector<int64_t> v(n);
    for (auto& x : v) x = int64_t(rnd() % range);
    return v;
}

}  // namespace

int main() {
    CellRef int_col = bench::full_blocks_column(
        Kind::Int, BLOCKS, [](uint64_t) { return plain_int_block(ints(BLOCK_LANES, 1000), NO_MASK); });
    CellRef sym_col = bench::full_blocks_column(Kind::Str, BLOCKS, [](uint64_t) {
        std::vector<uint64_t> syms(BLOCK_LANES);
        // Gives 500 distinct symbols in steps of 2^24, the highest 499 * 2^24 above the lowest.
        for (auto& s : syms) s = 0x6b65790000000000ull + ((rnd() % 500) << 24);
        return sym8for_block(syms, NO_MASK);
    });
    // The names are 15 to 17 characters long, too long for an eight-byte symbol. The string views
    // taken below point into these strings, so the list must be complete before the first view and
    // must not change while a block is being built.
    std::vector<std::string> longs;
    for (int i = 0; i < 300; ++i) longs.push_back("customer-name-" + std::to_string(i));
    CellRef views_col = bench::full_blocks_column(Kind::Str, BLOCKS, [&](uint64_t) {
        std::vector<std::string_view> v(BLOCK_LANES);
        for (auto& s : v) s = longs[rnd() % longs.size()];
        return views_block(v, NO_MASK);
    });
    // Each block repeats one string, and the string switches every 64 blocks: blocks 0 to 63 hold
    // "right", 64 to 127 "left", and so on, which makes eight long runs over the column.
    CellRef const_col = bench::full_blocks_column(Kind::Str, BLOCKS, [](uint64_t b) {
        std::vector<std::string_view> v(BLOCK_LANES, (b / 64) % 2 ? "left" : "right");
        return try_constant_str_block(v, NO_MASK);
    });

    struct KeyCase {
        const char* name;
        CellRef col;
    };
    KeyIdList out;
    for (const KeyCase& k : {KeyCase{"int", int_col}, KeyCase{"sym8for", sym_col}, KeyCase{"views", views_col},
                             KeyCase{"str_constant", const_col}}) {
        double ids = bench::rows_per_sec(ROWS, MIN_SECS, [&] {
            // The borrow below ends with the round, so this reset never runs while the loop body
            // still holds the scratch.
            reset_vm_scratch();
            VmScratchBorrow s;
            column_key_ids(k.col, *s, out);
        });
        std::printf("key_ids_%s: %.0f rows/s\n", k.name, ids);
        for (uint64_t w : {1, 4}) {
            set_workers(w);
            double runs = bench::rows_per_sec(ROWS, MIN_SECS, [&] {
                reset_vm_scratch();
                auto r = column_key_ids_par(k.col);
                (void)r;
            });
            std::printf("key_runs_%s_w%llu: %.0f rows/s\n", k.name, (unsigned long long)w, runs);
        }
    }
    // Drops the explicit count of 4 that the loop leaves behind.
    set_workers(0);

    struct DecodeCase {
        const char* name;
        CellRef block;
    };
    std::vector<int64_t> sorted(BLOCK_LANES);
    int64_t x = 0;
    // A running sum of steps from 0 to 4 gives non-decreasing values with repeats for the delta
    // block: steps 3, 0, 4 become 3, 3, 7.
    for (auto& v : sorted) v = x += int64_t(rnd() % 5);
    // The ranges set the offset widths: values below 200 fit in 8 bits and values below 2^20 in
    // 20. The last two cases retain the first block of the columns above, so each holds its own
    // reference.
    std::vector<DecodeCase> blocks = {
        {"plain_int", plain_int_block(ints(BLOCK_LANES, 1u << 30), NO_MASK)},
        {"for8", for_int_block(ints(BLOCK_LANES, 200), NO_MASK)},
        {"for20", for_int_block(ints(BLOCK_LANES, 1u << 20), NO_MASK)},
        {"delta", delta_int_block(sorted, NO_MASK)},
        {"sym8for", CellRef::retain(sym_col->children()[0])},
        {"views", CellRef::retain(views_col->children()[0])},
    };
    for (const DecodeCase& d : blocks) {
        // The row count passed here must match the 64 decodes in the loop, or the rate is scaled
        // wrongly.
        double r = bench::rows_per_sec(BLOCK_LANES * 64, MIN_SECS, [&] {
            for (int i = 0; i < 64; ++i) {
                Vector v = vector_from_cell(d.block.get());
                (void)v;
            }
        });
        std::printf("vector_from_cell_%s: %.0f rows/s\n", d.name, r);
        // The vector is decoded once per round and converted 16 times, so the decode's cost is
        // spread over the 16 blocks counted.
        double back = bench::rows_per_sec(BLOCK_LANES * 16, MIN_SECS, [&] {
            Vector v = vector_from_cell(d.block.get());
            for (int i = 0; i < 16; ++i) {
                CellRef c = vector_to_cell(v);
                (void)c;
            }
        });
        std::printf("vector_to_cell_%s: %.0f rows/s\n", d.name, back);
    }
    return 0;
}
