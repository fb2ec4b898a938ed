// Dense takes of 8-byte lanes (see take_words.h).
#include "kernels/take_words.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "decode/decode.h"
#include "runtime/host.h"
#include "scratch/scratch.h"

namespace dravik {

namespace {

// A column of uneven leaves: decoded once, read as one leaf.
template <class T>
void flat_word_lanes(WordLanes& w, Lanes<T>&& flat) {
    const uint64_t n = flat.values.size();
    w.owned.resize(n);
    if (n) std::memcpy(w.owned.data(), flat.values.data(), 8 * n);
    w.leaves = {reinterpret_cast<const uint8_t*>(w.owned.data())};
    bool nulls = false;
    for (uint8_t v : flat.validity) nulls |= !(v & 1);
    if (!nulls) return;
    w.bits.assign((n + 7) / 8 + 8, 0);
    for (uint64_t r = 0; r < n; ++r) w.bits[r >> 3] |= uint8_t((flat.validity[r] & 1) << (r & 7));
}

template <class T, class Decode, class Flat>
WordLanes word_lanes(const CellRef& col, Decode&& decode, Flat&& flat) {
    WordLanes w;
    w.lanes = col->lanes;
    if (w.lanes == 0) return w;
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    bool uniform = !leaves.empty();
    for (size_t i = 0; uniform && i < leaves.size(); ++i)
        uniform = i + 1 < leaves.size() ? leaves[i].lanes == BLOCK_LANES : leaves[i].lanes <= BLOCK_LANES;
    if (!uniform) {
        flat_word_lanes(w, flat(col.get()));
        return w;
    }
    w.shift = uint32_t(std::countr_zero(BLOCK_LANES));
    w.low = BLOCK_LANES - 1;
    w.leaves.resize(leaves.size());
    std::vector<T> values;
    std::vector<uint8_t> mask;
    auto keep_mask = [&](size_t li, const uint8_t* m) {
        // Every leaf before the first with a mask is all valid.
        if (w.bits.empty()) w.bits.assign(leaves.size() * MASK_BYTES + 8, 0xff);
        std::memcpy(w.bits.data() + li * MASK_BYTES, m, MASK_BYTES);
    };
    for (size_t li = 0; li < leaves.size(); ++li) {
        const Leaf& leaf = leaves[li];
        if (leaf.tag == LeafTag::Cell && plain_words_fit(leaf.cell(), leaf.lanes)) {
            const Cell* c = leaf.cell();
            w.leaves[li] = c->payload;
            if (c->attrs & attrs::HAS_NULLS)
                if (const uint8_t* m = block_mask(c)) keep_mask(li, m);
            continue;
        }
        if (w.owned.empty()) w.owned.resize(w.lanes);
        const bool masked = decode(leaf, values, mask);
        std::memcpy(w.owned.data() + leaf.offset, values.data(), 8 * leaf.lanes);
        w.leaves[li] = reinterpret_cast<const uint8_t*>(w.owned.data() + leaf.offset);
        if (masked) keep_mask(li, mask.data());
    }
    return w;
}

inline uint64_t word_at(const uint8_t* const* leaves, uint32_t shift, uint64_t low, uint64_t row) {
    uint64_t v;
    std::memcpy(&v, leaves[row >> shift] + 8 * (row & low), 8);
    return v;
}
inline uint8_t bit_at(const uint8_t* bits, uint64_t row) { return (bits[row >> 3] >> (row & 7)) & 1; }

// Reads ahead of the gather by this many indexes: a row's lane is asked for
// while the ones before it are still on their way.
constexpr uint64_t AHEAD = 16;

// The gather, read by read, the lane of a later index asked for ahead. Each
// index is tested against the lane count as it is first read (the first
// AHEAD before any read, every later one when its lane is asked for), so
// the indexes are read once; at the first out of range the gather stops,
// its position in *bad.
struct DirectGatherBody {
    template <Isa>
    [[gnu::always_inline]] static void run(const WordLanes* src, const uint64_t* idx, uint64_t n, uint64_t* values,
                                           uint8_t* valid, uint64_t* bad) {
        const uint8_t* const* leaves = src->leaves.data();
        const uint32_t shift = src->shift;
        const uint64_t low = src->low;
        const uint64_t len = src->lanes;
        const uint64_t head = n < AHEAD ? n : AHEAD;
        for (uint64_t j = 0; j < head; ++j)
            if (idx[j] >= len) [[unlikely]] {
                *bad = j;
                return;
            }
        const uint64_t ahead_end = n > AHEAD ? n - AHEAD : 0;
        uint64_t i = 0;
        for (; i < ahead_end; ++i) {
            const uint64_t next = idx[i + AHEAD];
            if (next >= len) [[unlikely]] {
                *bad = i + AHEAD;
                return;
            }
            __builtin_prefetch(leaves[next >> shift] + 8 * (next & low));
            values[i] = word_at(leaves, shift, low, idx[i]);
        }
        for (; i < n; ++i) values[i] = word_at(leaves, shift, low, idx[i]);
        if (valid) {
            const uint8_t* bits = src->bits.data();
            for (uint64_t j = 0; j < n; ++j) valid[j] = bit_at(bits, idx[j]);
        }
        *bad = n;
    }
};

}  // namespace

WordLanes int_word_lanes(const CellRef& col) {
    return word_lanes<int64_t>(
        col, [](const Leaf& l, std::vector<int64_t>& v, std::vector<uint8_t>& m) { return leaf_into_int(l, l.lanes, v, m); },
        [](const Cell* c) { return vector_into_int(c); });
}

WordLanes float_word_lanes(const CellRef& col) {
    return word_lanes<double>(
        col, [](const Leaf& l, std::vector<double>& v, std::vector<uint8_t>& m) { return leaf_into_float(l, l.lanes, v, m); },
        [](const Cell* c) { return vector_into_float(c); });
}

uint64_t gather_words(const WordLanes& src, std::span<const uint64_t> idx, uint64_t* values, uint8_t* valid) {
    const uint64_t n = idx.size();
    if (n == 0) return 0;
    uint64_t bad = n;
    run_narrow<DirectGatherBody, const WordLanes*, const uint64_t*, uint64_t, uint64_t*, uint8_t*, uint64_t*>(
        &src, idx.data(), n, values, src.bits.empty() ? nullptr : valid, &bad);
    if (bad == n && src.bits.empty() && valid) std::memset(valid, 1, n);
    return bad;
}

}  // namespace dravik
