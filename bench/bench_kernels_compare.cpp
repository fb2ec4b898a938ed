// Comparison with a scalar over 10^7 rows: For, Delta and Sym8For columns
// compared in their encoded form against the same comparison on the decoded
// (Plain integer, Views string) column of the same values. Every block's
// range holds the scalar, so no zone map answers a block. Rows per second,
// best of a few runs, and the speed-up over the decoded column; last, the
// Bool block builder that every result block goes through.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "alloc/cell.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "encode/encode.h"
#include "kernels/compare.h"
#include "kernels/compare_packed.h"

using namespace dravik;

namespace {

constexpr uint64_t ROWS = 10'000'000;

template <class Make>
CellRef column(Kind kind, Make&& make) {
    std::vector<CellRef> blocks;
    for (uint64_t at = 0; at < ROWS; at += BLOCK_LANES) blocks.push_back(make(std::min<uint64_t>(BLOCK_LANES, ROWS - at)));
    return directory_cell(kind, std::move(blocks), ROWS, false);
}

template <class F>
double best_seconds(int runs, F&& f) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

uint64_t sink = 0;

double run(CmpOp op, const CellRef& col, const CellRef& scalar) {
    return best_seconds(5, [&] {
        auto r = cmp_kernel(op, col, scalar);
        if (!r) std::abort();
        sink += (*r)->lanes;
    });
}

// The packed comparison alone, block by block (no output column).
double run_packed(CmpOp op, const CellRef& col, int64_t scalar) {
    NarrowInts narrow;
    std::vector<uint8_t> validity, values;
    return best_seconds(5, [&] {
        for (Cell* b : col->children()) {
            Leaf l;
            l.tag = LeafTag::Cell;
            l.value = uint64_t(b);
            l.lanes = b->lanes;
            cmp_packed_scalar(op, l, b->lanes, scalar, narrow, validity, values);
            sink += values.size();
        }
    });
}

void report(const char* name, double encoded, double plain) {
    std::printf("cmp_scalar_%s: %.1f Mrows/s\n", name, ROWS / encoded / 1e6);
    std::printf("cmp_scalar_%s_decoded: %.1f Mrows/s\n", name, ROWS / plain / 1e6);
    std::printf("cmp_scalar_%s_speedup: %.2f x\n", name, plain / encoded);
}

}  // namespace

int main() {
    std::mt19937_64 rng(42);
    std::vector<int64_t> v(BLOCK_LANES);

    // For: values 0..4095 in every block (12-bit codes), scalar inside.
    std::vector<std::vector<int64_t>> for_vals;
    auto for_col = column(Kind::Int, [&](uint64_t n) {
        v.resize(n);
        for (auto& x : v) x = int64_t(rng() % 4096);
        for_vals.push_back(v);
        CellRef b = for_int_block(v, NO_MASK);
        if (!b || b->encoding != uint8_t(Encoding::For)) std::abort();
        return b;
    });
    size_t k = 0;
    auto for_plain = column(Kind::Int, [&](uint64_t) { return plain_int_block(for_vals[k++], NO_MASK); });
    for_vals.clear();
    CellRef s2048 = int_constant_vector(2048, 1);
    report("for", run(CmpOp::Gt, for_col, s2048), run(CmpOp::Gt, for_plain, s2048));
    report("for_packed_only", run_packed(CmpOp::Gt, for_col, 2048), run_packed(CmpOp::Gt, for_plain, 2048));

    // Delta: a rising saw tooth 0..~4096 per block with deltas 1..3.
    std::vector<std::vector<int64_t>> delta_vals;
    auto delta_col = column(Kind::Int, [&](uint64_t n) {
        v.resize(n);
        int64_t x = 0;
        for (auto& y : v) y = x += 1 + int64_t(rng() % 3);
        delta_vals.push_back(v);
        CellRef b = delta_int_block(v, NO_MASK);
        if (!b) std::abort();
        return b;
    });
    k = 0;
    auto delta_plain = column(Kind::Int, [&](uint64_t) { return plain_int_block(delta_vals[k++], NO_MASK); });
    delta_vals.clear();
    report("delta", run(CmpOp::Le, delta_col, s2048), run(CmpOp::Le, delta_plain, s2048));
    report("delta_packed_only", run_packed(CmpOp::Le, delta_col, 2048), run_packed(CmpOp::Le, delta_plain, 2048));

    // Sym8For: strings "k" + two letters; the decoded form is a Views column.
    std::vector<std::vector<std::string>> str_vals;
    auto sym_col = column(Kind::Str, [&](uint64_t n) {
        std::vector<std::string> s(n);
        std::vector<uint64_t> syms(n);
        for (uint64_t i = 0; i < n; ++i) {
            s[i] = std::string("k") + char('A' + rng() % 26) + char('A' + rng() % 26);
            syms[i] = *pack_sym8(s[i]);
        }
        str_vals.push_back(s);
        CellRef b = sym8for_block(syms, NO_MASK);
        if (!b) std::abort();
        return b;
    });
    k = 0;
    auto views_col = column(Kind::Str, [&](uint64_t) {
        const auto& s = str_vals[k++];
        std::vector<std::string_view> sv(s.begin(), s.end());
        return views_block(sv, NO_MASK);
    });
    StrBuilder sb = str_builder_new();
    str_builder_push(sb, "kMM");
    CellRef key = str_builder_finish(std::move(sb));
    report("sym8for", run(CmpOp::Lt, sym_col, key), run(CmpOp::Lt, views_col, key));

    // The Bool block builder alone: 2048 result bytes, about half of them 1,
    // into the 256 bytes of value bits, without and with a validity mask.
    std::vector<uint8_t> bools(BLOCK_LANES);
    for (auto& b : bools) b = uint8_t(rng() & 1);
    std::vector<uint8_t> mask(MASK_BYTES, 0xFF);
    mask[3] = 0xF7;
    for (bool masked : {false, true}) {
        double t = best_seconds(5, [&] {
            for (uint64_t at = 0; at < ROWS; at += BLOCK_LANES) {
                CellRef b = boolbits_block(bools, masked ? MaskIn(mask.data(), MASK_BYTES) : NO_MASK);
                sink += b->payload[at % MASK_BYTES];
            }
        });
        std::printf("boolbits_block%s: %.1f Mrows/s\n", masked ? "_masked" : "", ROWS / t / 1e6);
    }

    if (sink == 0) std::printf("unreachable\n");
    return 0;
}
