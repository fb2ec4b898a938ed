// Bucketed scatter of fixed-width columns through the inverse permutation,
// and the gather fallback. With several threads a column decodes its leaves
// in parts, builds its pairs from ranges of input rows (each range with its
// own cursor per bucket, so a bucket holds its pairs in input order) and
// fills ranges of buckets, each range into its own builder; bucket widths are
// multiples of the block size, so the blocks come out as one builder would
// cut them.
#include "kernels/permute.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/map_stage.h"
#include "exec/sortcodes.h"
#include "kernels/chunks.h"
#include "kernels/take.h"
#include "mask.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "scratch/scratch.h"
#include "strviews/strviews.h"

namespace dravik {

namespace {


// ---- threaded decode ----

inline bool decode_leaf(const Leaf& l, uint64_t n, std::vector<int64_t>& v, std::vector<uint8_t>& m) {
    return leaf_into_int(l, n, v, m);
}
inline bool decode_leaf(const Leaf& l, uint64_t n, std::vector<double>& v, std::vector<uint8_t>& m) {
    return leaf_into_float(l, n, v, m);
}
inline bool decode_leaf(const Leaf& l, uint64_t n, std::vector<uint8_t>& v, std::vector<uint8_t>& m) {
    return leaf_into_bool(l, n, v, m);
}

// Per-thread buffers of the leaf decoders.
template <class T>
struct LeafScratch {
    std::vector<T> values;
    std::vector<uint8_t> mask, bytes;
};

// One leaf's values at out and validity bytes at ov; false when a row is null.
template <class T>
bool decode_leaf_into(const Leaf& l, T* out, uint8_t* ov, LeafScratch<T>& s) {
    auto mask_bytes = [&](const uint8_t* m) {
        s.bytes.clear();
        mask_to_bytes(m, MASK_BYTES, l.lanes, s.bytes);
        std::memcpy(ov, s.bytes.data(), l.lanes);
        return mask_all_valid(m, l.lanes);
    };
    const Cell* c = l.tag == LeafTag::Cell ? l.cell() : nullptr;
    if constexpr (sizeof(T) == 8) {
        if (c && c->encoding == uint8_t(Encoding::Plain)) {
            if (c->payload_len < 8 * l.lanes)
                stop("range end index " + std::to_string(8 * l.lanes) + " out of range for slice of length " +
                     std::to_string(c->payload_len));
            std::memcpy(out, c->payload, 8 * l.lanes);
            if (const uint8_t* m = block_mask(c)) return mask_bytes(m);
            std::memset(ov, 1, l.lanes);
            return true;
        }
    }
    const bool nulls = decode_leaf(l, l.lanes, s.values, s.mask);
    DV_ASSERT_EQ(s.values.size(), l.lanes);
    std::memcpy(out, s.values.data(), l.lanes * sizeof(T));
    if (nulls) return mask_bytes(s.mask.data());
    std::memset(ov, 1, l.lanes);
    return true;
}

// A text leaf's Sym8 keys at out (the leaf is a block that sym8_leaves
// admitted) and validity bytes at ov; false when a row is null.
template <>
bool decode_leaf_into<uint64_t>(const Leaf& l, uint64_t* out, uint8_t* ov, LeafScratch<uint64_t>& s) {
    const Cell* c = l.tag == LeafTag::Cell ? l.cell() : nullptr;
    if (!c || !str_block_codes(c, out, s.values)) stop_unreachable("a text leaf of Sym8 keys");
    if (const uint8_t* m = block_mask(c)) {
        s.bytes.clear();
        mask_to_bytes(m, MASK_BYTES, l.lanes, s.bytes);
        std::memcpy(ov, s.bytes.data(), l.lanes);
        return mask_all_valid(m, l.lanes);
    }
    std::memset(ov, 1, l.lanes);
    return true;
}

// Whether every leaf of a text column is a block of Sym8 keys (Sym8, Sym8For,
// or a Constant of at most 8 bytes without a zero byte): such a column
// permutes as fixed-width keys.
bool sym8_leaves(const Cell* col) {
    auto keyed = [](const Cell* b) {
        switch (encoding_from_byte(b->encoding)) {
            case Encoding::Sym8:
            case Encoding::Sym8For: return true;
            case Encoding::Constant:
                return b->payload_len >= b->child &&
                       pack_sym8({reinterpret_cast<const char*>(b->payload), size_t(b->child)}).has_value();
            default: return false;
        }
    };
    if (col->lanes == 0) return false;
    if (col->enc() != Encoding::Directory) return col->lanes <= BLOCK_LANES && keyed(col);
    for (const Cell* b : col->children())
        if (!keyed(b)) return false;
    return true;
}

// Decodes the leaves in order at their offsets, each leaf then handed to
// on_leaf(part, leaf, leaf_all_valid) while its lanes are in cache; false
// when a row is null.
template <class T, class OnLeaf>
bool decode_leaves(std::span<const Leaf> leaves, T* values, uint8_t* valid, uint64_t part, OnLeaf& on_leaf) {
    LeafScratch<T> s;
    bool all = true;
    for (const Leaf& l : leaves) {
        const bool full = decode_leaf_into(l, values + l.offset, valid + l.offset, s);
        on_leaf(part, l, full);
        all &= full;
    }
    return all;
}

struct NoLeafHook {
    void operator()(uint64_t, const Leaf&, bool) const {}
};

// The leaves cut into parts (claimed_parts of the phase's threads) decoded on
// pool lanes; on_leaf sees each leaf on its part's lane.
template <class T, class OnLeaf = const NoLeafHook>
bool decode_lanes(const Cell* col, T* values, uint8_t* valid, uint64_t threads, OnLeaf&& on_leaf = NoLeafHook{}) {
    std::vector<Leaf> leaves;
    vector_leaves(col, leaves);
    const uint64_t P = sort_phase_threads(col->lanes, threads), parts = claimed_parts(P);
    std::vector<uint8_t> all(parts, 1);
    const std::span<const Leaf> ls(leaves);
    for_each_range(leaves.size(), parts, P, [&](uint64_t k, uint64_t lo, uint64_t hi) {
        all[k] = decode_leaves(ls.subspan(lo, hi - lo), values, valid, k, on_leaf);
    });
    return std::all_of(all.begin(), all.end(), [](uint8_t a) { return a != 0; });
}

// ---- output assembly ----

// The builder of one kind of values, for one stretch of output rows.
template <class T>
struct StretchBuilder;
template <>
struct StretchBuilder<int64_t> {
    IntBuilder b;
    explicit StretchBuilder(Kind k) : b(int_builder_new(k)) {}
    void extend(const int64_t* v, const uint8_t* valid, uint64_t len) {
        int_builder_extend(b, {v, len}, valid ? ValidityIn(valid, len) : ValidityIn{});
    }
    CellRef finish() { return int_builder_finish(std::move(b)); }
    std::vector<CellRef> blocks() { return int_builder_finish_blocks(std::move(b)); }
};
template <>
struct StretchBuilder<double> {
    FloatBuilder b;
    explicit StretchBuilder(Kind) : b(float_builder_new()) {}
    void extend(const double* v, const uint8_t* valid, uint64_t len) {
        float_builder_extend(b, {v, len}, valid ? ValidityIn(valid, len) : ValidityIn{});
    }
    CellRef finish() { return float_builder_finish(std::move(b)); }
    std::vector<CellRef> blocks() { return float_builder_finish_blocks(std::move(b)); }
};
template <>
struct StretchBuilder<uint8_t> {
    BoolBuilder b;
    explicit StretchBuilder(Kind) : b(bool_builder_new()) {}
    void extend(const uint8_t* v, const uint8_t* valid, uint64_t len) {
        bool_builder_extend(b, {v, len}, valid ? ValidityIn(valid, len) : ValidityIn{});
    }
    CellRef finish() { return bool_builder_finish(std::move(b)); }
    std::vector<CellRef> blocks() { return bool_builder_finish_blocks(std::move(b)); }
};

// Text of Sym8 keys: whole blocks of 2048 lanes (a stretch starts on a block
// bound), as the take of such a column builds them.
template <>
struct StretchBuilder<uint64_t> {
    ChunkList list{Kind::Str};
    explicit StretchBuilder(Kind) {}
    void extend(const uint64_t* v, const uint8_t* valid, uint64_t len) {
        alignas(64) uint8_t mask[MASK_BYTES];
        for (uint64_t at = 0; at < len; at += BLOCK_LANES) {
            const uint64_t m = std::min<uint64_t>(BLOCK_LANES, len - at);
            bool any_null = false;
            if (valid) {
                std::memset(mask, 0, sizeof mask);
                for (uint64_t i = 0; i < m; ++i) {
                    const uint8_t ok = valid[at + i] & 1;
                    mask[i >> 3] |= uint8_t(ok << (i & 7));
                    any_null |= !ok;
                }
            }
            chunks_push_cell(list, sym8_cell_from_u64({v + at, size_t(m)}, any_null ? MaskIn(mask, MASK_BYTES) : NO_MASK));
        }
    }
    CellRef finish() { return chunks_finish(std::move(list)); }
    std::vector<CellRef> blocks() { return std::move(list.chunks); }
};

// One column from the blocks of consecutive stretches, with the whole-column
// forms one builder would have given: a constant column when every block is
// the same null-free constant, an Int sequence when the blocks continue one
// arithmetic run with a step other than 0.
CellRef join_stretches(Kind kind, std::vector<std::vector<CellRef>> parts, uint64_t n) {
    std::vector<CellRef> blocks;
    bool nulls = false;
    for (auto& p : parts)
        for (CellRef& b : p) nulls |= b->has(attrs::HAS_NULLS), blocks.push_back(std::move(b));
    if (blocks.empty()) return cell_new_ref(kind, Encoding::Plain, 0);
    if (blocks.size() == 1) return std::move(blocks[0]);
    if (!nulls && kind != Kind::Str) {
        const Cell* first = blocks[0].get();
        const uint64_t word = kind == Kind::Bool ? (first->child & 0xFF) : first->child;
        bool same = true;
        for (const CellRef& c : blocks)
            same = same && c->enc() == Encoding::Constant &&
                   (kind == Kind::Bool ? (c->child & 0xFF) : c->child) == word;
        if (same) {
            if (kind == Kind::Float) return float_constant_vector(n, std::bit_cast<double>(word));
            if (kind == Kind::Bool) {
                uint8_t v = word != 0;
                CellRef c = try_constant_bool_block(std::span<const uint8_t>(&v, 1), NO_MASK);
                c.mut()->lanes = n;
                return c;
            }
            CellRef c = int_constant_vector(int64_t(word), n);
            return kind == Kind::Int ? c : set_cell_kind(std::move(c), kind);
        }
        if (kind != Kind::Float && kind != Kind::Bool && first->enc() == Encoding::Sequence && first->step != 0) {
            const uint64_t start = first->child, step = first->step;
            uint64_t next = start;
            bool run = true;
            for (const CellRef& c : blocks) {
                const bool seq = c->enc() == Encoding::Sequence && c->step == step;
                const bool tail = c->enc() == Encoding::Constant && c->lanes == 1 && &c == &blocks.back();
                if (!(seq || tail) || c->child != next) {
                    run = false;
                    break;
                }
                next += step * c->lanes;
            }
            if (run) {
                CellRef c = int_sequence_vector(int64_t(start), int64_t(step), n);
                return kind == Kind::Int ? c : set_cell_kind(std::move(c), kind);
            }
        }
    }
    return directory_cell(kind, std::move(blocks), n, nulls);
}

// Builds the output from fill(part, builder) over `parts` stretches; one
// stretch is one builder's own column.
template <class T, class Fill>
CellRef build_stretches(Kind kind, uint64_t n, uint64_t parts, uint64_t threads, Fill&& fill) {
    if (parts <= 1 || threads <= 1) {
        StretchBuilder<T> b(kind);
        fill(uint64_t(0), parts, b);
        return b.finish();
    }
    std::vector<std::vector<CellRef>> out(claimed_parts(threads));
    const uint64_t used = for_each_range(parts, out.size(), threads, [&](uint64_t k, uint64_t lo, uint64_t hi) {
        StretchBuilder<T> b(kind);
        fill(lo, hi, b);
        out[k] = b.blocks();
    });
    out.resize(used);
    return join_stretches(kind, std::move(out), n);
}

// Scatters each input row's value to output position inverse[j] and builds
// the column. The input is decoded leaf by leaf as the rows are read (leaves
// cut into consecutive parts, one per thread), with its validity bytes; one
// bucket fills one buffer of n values; several buckets first group the pairs
// (position, value) by bucket in input order, then fill one bucket at a time
// into a buffer of its width.
template <class T>
CellRef scatter_column(const Cell* col, Kind kind, const SortPermutation& perm, const PermuteBuckets& g,
                       uint64_t threads) {
    const uint64_t n = perm.order.size();
    const uint32_t* inverse = perm.inverse.data();
    std::vector<Leaf> leaves;
    vector_leaves(col, leaves);
    const std::span<const Leaf> ls(leaves);
    const uint64_t P = sort_phase_threads(n, threads);
    std::vector<uint64_t> leaf_at;  // first leaf of each part, then the leaf count
    {
        uint64_t at = 0;
        for (uint64_t k : split_balanced(leaves.size(), P)) leaf_at.push_back(at), at += k;
        leaf_at.push_back(at);
    }
    const uint64_t parts = leaf_at.size() - 1;
    auto rows_of = [&](uint64_t k) {
        const Leaf& last = leaves[leaf_at[k + 1] - 1];
        return std::pair<uint64_t, uint64_t>(leaves[leaf_at[k]].offset, last.offset + last.lanes);
    };
    DV_ASSERT(leaves.empty() || rows_of(parts - 1).second == n);
    RawArray<uint8_t> valid = raw_array<uint8_t>(n);
    std::vector<uint8_t> all_valid(parts, 1);
    // Decodes part k's leaves, handing each one's values to put(values, first row, lanes).
    auto decode_part = [&](uint64_t k, auto&& put) {
        LeafScratch<T> s;
        T vals[BLOCK_LANES];
        for (uint64_t li = leaf_at[k]; li < leaf_at[k + 1]; ++li) {
            const Leaf& l = leaves[li];
            DV_ASSERT(l.lanes <= BLOCK_LANES);
            if (!decode_leaf_into(l, vals, valid.get() + l.offset, s)) all_valid[k] = 0;
            put(vals, l.offset, l.lanes);
        }
    };
    RawArray<T> one;
    std::vector<uint64_t> start;
    // The pairs (position, value) side by side in two arrays (no padding between them).
    RawArray<uint32_t> pair_pos;
    RawArray<T> pair_value;
    const uint32_t s = g.shift;
    const uint64_t W = g.count == 1 ? n : uint64_t(1) << s, B = g.count;
    DV_ASSERT(B == 1 || W % BLOCK_LANES == 0);
    if (B == 1) {
        one = raw_array<T>(n);
        T* out = one.get();
        for_each_range(parts, parts, [&](uint64_t k, uint64_t, uint64_t) {
            decode_part(k, [&](const T* v, uint64_t first, uint64_t lanes) {
                for (uint64_t j = 0; j < lanes; ++j) {
                    const uint32_t p = inverse[first + j];
                    if (p >= n) stop_index(n, p);
                    out[p] = v[j];
                }
            });
        });
    } else {
        // Pairs per part and bucket, then each part's cursor per bucket.
        std::vector<uint64_t> cursor(parts * B, 0);
        for_each_range(parts, parts, [&](uint64_t k, uint64_t, uint64_t) {
            uint64_t* cnt = cursor.data() + k * B;
            auto [lo, hi] = rows_of(k);
            for (uint64_t j = lo; j < hi; ++j) {
                const uint64_t b = inverse[j] >> s;
                if (b >= B) stop_index(B, b);
                ++cnt[b];
            }
        });
        start.assign(B + 1, 0);
        uint64_t at = 0;
        for (uint64_t b = 0; b < B; ++b) {
            start[b] = at;
            for (uint64_t k = 0; k < parts; ++k) {
                const uint64_t c = cursor[k * B + b];
                cursor[k * B + b] = at;
                at += c;
            }
        }
        start[B] = at;
        pair_pos = raw_array<uint32_t>(n);
        pair_value = raw_array<T>(n);
        uint32_t* pp = pair_pos.get();
        T* pv = pair_value.get();
        for_each_range(parts, parts, [&](uint64_t k, uint64_t, uint64_t) {
            uint64_t* cur = cursor.data() + k * B;
            decode_part(k, [&](const T* v, uint64_t first, uint64_t lanes) {
                for (uint64_t j = 0; j < lanes; ++j) {
                    const uint32_t p = inverse[first + j];
                    const uint64_t at = cur[p >> s]++;
                    pp[at] = p;
                    pv[at] = v[j];
                }
            });
        });
    }
    // Output validity: a gather of the input's, none when every row is valid.
    RawArray<uint8_t> out_valid;
    if (!std::all_of(all_valid.begin(), all_valid.end(), [](uint8_t a) { return a != 0; })) {
        out_valid = raw_array<uint8_t>(n);
        const uint64_t* order = perm.order.data();
        for_each_range(n, P, [&](uint64_t, uint64_t lo, uint64_t hi) {
            for (uint64_t i = lo; i < hi; ++i) {
                if (order[i] >= n) stop_index(n, order[i]);
                out_valid[i] = valid[order[i]];
            }
        });
    }
    valid.reset();
    auto valid_at = [&out_valid](uint64_t from) { return out_valid ? out_valid.get() + from : nullptr; };
    if (B == 1) {
        // Stretches of whole blocks.
        const T* out = one.get();
        const uint64_t blocks = (n + BLOCK_LANES - 1) / BLOCK_LANES;
        return build_stretches<T>(kind, n, blocks, threads, [&](uint64_t lo, uint64_t hi, StretchBuilder<T>& b) {
            const uint64_t from = lo * BLOCK_LANES, to = std::min(n, hi * BLOCK_LANES);
            b.extend(out + from, valid_at(from), to - from);
        });
    }
    const uint32_t* pp = pair_pos.get();
    const T* pv = pair_value.get();
    return build_stretches<T>(kind, n, B, threads, [&](uint64_t lo, uint64_t hi, StretchBuilder<T>& bld) {
        RawArray<T> buf = raw_array<T>(std::min(W, n));
        for (uint64_t b = lo; b < hi; ++b) {
            const uint64_t first = b * W;
            const uint64_t len = n - first < W ? n - first : W;
            for (uint64_t i = start[b]; i < start[b + 1]; ++i) {
                const uint64_t off = pp[i] - first;
                if (off >= len) stop_index(len, off);
                buf[off] = pv[i];
            }
            bld.extend(buf.get(), valid_at(first), len);
        }
    });
}

bool all_view_blocks(const Cell* col) {
    if (col->enc() == Encoding::Views) return true;
    if (col->enc() != Encoding::Directory) return false;
    for (const Cell* b : col->children())
        if (b->enc() != Encoding::Views) return false;
    return true;
}

// One row's 16-byte view, the address its long-string offsets count from,
// the bytes there, and the row's validity.
struct BlockView {
    const uint8_t* view;
    uintptr_t heap;
    uint64_t heap_len;
    bool valid;
};

// Rows ahead of the gathered row whose view (and then bytes) are fetched early.
constexpr uint64_t VIEW_PREFETCH = 16;

// The strings of the listed rows into a builder, each row read at random
// through view(row) -> (view bytes, heap of its block, valid); the views and
// long strings' bytes are prefetched ahead of their use.
template <class ViewAt>
CellRef gather_views(std::span<const uint64_t> rows, ViewAt&& view_at) {
    const uint64_t m = rows.size();
    StrBuilder b = str_builder_new();
    for (uint64_t i = 0; i < m; ++i) {
        if (i + 2 * VIEW_PREFETCH < m) __builtin_prefetch(view_at(rows[i + 2 * VIEW_PREFETCH]).view);
        if (i + VIEW_PREFETCH < m) {
            auto ahead = view_at(rows[i + VIEW_PREFETCH]);
            const uint32_t len = load_le<uint32_t>(ahead.view);
            if (len > VIEW_INLINE) __builtin_prefetch(reinterpret_cast<const void*>(ahead.heap + load_le<uint64_t>(ahead.view + 8)));
        }
        auto at = view_at(rows[i]);
        if (!at.valid) {
            str_builder_push_null(b);
            continue;
        }
        const uint32_t len = load_le<uint32_t>(at.view);
        if (len <= VIEW_INLINE) {
            str_builder_push(b, {reinterpret_cast<const char*>(at.view + 4), len});
        } else {
            const uint64_t off = load_le<uint64_t>(at.view + 8);
            if (off > at.heap_len || len > at.heap_len - off)
                stop("range end index " + std::to_string(off + len) + " out of range for slice of length " +
                     std::to_string(at.heap_len));
            str_builder_push(b, {reinterpret_cast<const char*>(at.heap + off), len});
        }
    }
    return str_builder_finish(std::move(b));
}

// Output rows cut into ranges of whole blocks, at most
// PERMUTE_STR_RANGE_ROWS each and at least one per thread.
std::vector<std::span<const uint64_t>> str_ranges(std::span<const uint64_t> order, uint64_t threads) {
    const uint64_t n = order.size();
    uint64_t per = ((n + threads - 1) / threads + BLOCK_LANES - 1) / BLOCK_LANES * BLOCK_LANES;
    per = std::max<uint64_t>(BLOCK_LANES, std::min(per, PERMUTE_STR_RANGE_ROWS));
    std::vector<std::span<const uint64_t>> ranges;
    for (uint64_t at = 0; at < n; at += per) ranges.push_back(order.subspan(at, std::min(per, n - at)));
    return ranges;
}

// The ranges' columns as one column of their blocks.
CellRef join_str_parts(const std::vector<CellRef>& parts, uint64_t n) {
    std::vector<CellRef> out;
    bool nulls = false;
    for (const CellRef& part : parts)
        for (CellRef& b : compact_column(part)) {
            nulls |= b->has(attrs::HAS_NULLS);
            out.push_back(std::move(b));
        }
    if (out.size() == 1) return std::move(out[0]);
    return directory_cell(Kind::Str, std::move(out), n, nulls);
}

bool is_set(const std::atomic<uint8_t>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// The ranges mapped on pool lanes, each to a column by fn(rows), and
// joined; Cancelled when the flag is seen before a range.
template <class Fn>
Result<CellRef> gather_ranges(std::span<const uint64_t> order, uint64_t threads, const std::atomic<uint8_t>* cancel,
                              Fn&& fn) {
    auto parts = claimed_map(str_ranges(order, threads), threads,
                            [&fn, cancel](std::span<const uint64_t> rows) -> Result<CellRef> {
                                if (is_set(cancel)) return fail(EngineError::cancelled());
                                return fn(rows);
                            });
    if (!parts) return fail(std::move(parts).error());
    return join_str_parts(*parts, order.size());
}

// The gather of a text column of view blocks: output rows cut into ranges of
// whole blocks, each range built on a pool lane. Rows are read in
// their blocks when every block but the last holds a full block of lanes,
// else through one decoded view table.
Result<CellRef> str_gather_in_ranges(const CellRef& col, std::span<const uint64_t> order, uint64_t threads,
                                     const std::atomic<uint8_t>* cancel) {
    const uint64_t n = order.size();
    const uint64_t lanes = col->lanes;
    for_each_range(n, threads, [&](uint64_t, uint64_t lo, uint64_t hi) {
        for (uint64_t i = lo; i < hi; ++i)
            if (order[i] >= lanes)
                stop("take index " + std::to_string(order[i]) + " out of range for len " + std::to_string(lanes));
    });
    std::vector<const Cell*> blocks;
    if (col->enc() == Encoding::Directory)
        for (const Cell* b : col->children()) blocks.push_back(b);
    else
        blocks.push_back(col.get());
    bool regular = true;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Cell* b = blocks[i];
        if (b->payload_len < VIEW_BYTES * b->lanes)
            stop("range end index " + std::to_string(VIEW_BYTES * b->lanes) + " out of range for slice of length " +
                 std::to_string(b->payload_len));
        regular &= i + 1 == blocks.size() ? b->lanes <= BLOCK_LANES : b->lanes == BLOCK_LANES;
    }
    if (regular) {
        // Each block's views, heap and mask, side by side.
        struct Blk {
            const uint8_t* views;
            uintptr_t heap;
            uint64_t heap_len;
            const uint8_t* mask;
        };
        std::vector<Blk> bs;
        for (const Cell* b : blocks) {
            const uint8_t* m = block_mask(b);
            const uint64_t end = m ? b->payload_len - MASK_BYTES : b->payload_len;
            const uint64_t heap_at = VIEW_BYTES * b->lanes;
            bs.push_back(Blk{b->payload, reinterpret_cast<uintptr_t>(b->payload + heap_at),
                             end >= heap_at ? end - heap_at : 0, m});
        }
        const Blk* bp = bs.data();
        auto view_at = [bp](uint64_t r) {
            const uint64_t lane = r % BLOCK_LANES;
            const Blk& k = bp[r / BLOCK_LANES];
            return BlockView{k.views + VIEW_BYTES * lane, k.heap, k.heap_len,
                             !k.mask || ((k.mask[lane >> 3] >> (lane & 7)) & 1)};
        };
        return gather_ranges(order, threads, cancel, [&view_at](std::span<const uint64_t> rows) {
            return gather_views(rows, view_at);
        });
    }
    if (is_set(cancel)) return fail(EngineError::cancelled());
    const StrViews views = build_str_views(col);
    const View* v = views.views.data();
    const uint8_t* valid = views.validity.data();
    auto view_at = [v, valid](uint64_t r) {
        // A table view holds the address of a long string's bytes where a
        // block view holds its heap offset.
        const View& w = v[r];
        return BlockView{reinterpret_cast<const uint8_t*>(&w), 0, ~uint64_t(0),
                         (valid[r] & 1) && (w.is_inline() || w.address())};
    };
    return gather_ranges(order, threads, cancel,
                         [&view_at](std::span<const uint64_t> rows) { return gather_views(rows, view_at); });
}

// Rows ahead of the gathered row whose value and validity are fetched early.
constexpr uint64_t CODE_PREFETCH = 24;

// out[i] = values[rows[i]] and ok[i] = valid[rows[i]], each row's value and
// validity fetched CODE_PREFETCH rows ahead (rows are checked by the caller).
template <class T>
void gather_prefetched(const T* values, const uint8_t* valid, std::span<const uint64_t> rows, T* out, uint8_t* ok) {
    const uint64_t m = rows.size(), ahead = m > CODE_PREFETCH ? m - CODE_PREFETCH : 0;
    for (uint64_t i = 0; i < ahead; ++i) {
        const uint64_t r = rows[i + CODE_PREFETCH];
        __builtin_prefetch(values + r);
        __builtin_prefetch(valid + r);
        out[i] = values[rows[i]], ok[i] = valid[rows[i]];
    }
    for (uint64_t i = ahead; i < m; ++i) out[i] = values[rows[i]], ok[i] = valid[rows[i]];
}

// The gather of a coded text column (Sym8 keys, or codes into one shared
// dictionary): the codes are decoded once, then gathered in ranges of output
// rows as str_gather_in_ranges does, each range coded as the whole-column
// take codes it. None for a column of another form.
std::optional<Result<CellRef>> coded_str_gather_in_ranges(const CellRef& col, std::span<const uint64_t> order,
                                                          uint64_t threads, const std::atomic<uint8_t>* cancel) {
    const uint64_t lanes = col->lanes;
    auto check = [&](std::span<const uint64_t> rows) {
        for (uint64_t r : rows)
            if (r >= lanes) stop("take index " + std::to_string(r) + " out of range for len " + std::to_string(lanes));
    };
    if (auto gd = vector_global_dict_codes(col.get())) {
        const uint32_t* codes = gd->codes.data();
        const uint8_t* valid = gd->validity.data();
        return gather_ranges(order, threads, cancel, [&](std::span<const uint64_t> rows) {
            check(rows);
            RawVector<uint32_t> c(rows.size());
            RawVector<uint8_t> ok(rows.size());
            gather_prefetched(codes, valid, rows, c.data(), ok.data());
            return codes_to_column(c, ok, gd->dict);
        });
    }
    if (is_set(cancel)) return fail(EngineError::cancelled());
    if (auto sk = str_vector_sym8_keys(col.get())) {
        const uint64_t* keys = sk->keys.data();
        const uint8_t* valid = sk->validity.data();
        return gather_ranges(order, threads, cancel, [&](std::span<const uint64_t> rows) {
            check(rows);
            RawVector<uint64_t> k(rows.size());
            RawVector<uint8_t> ok(rows.size());
            gather_prefetched(keys, valid, rows, k.data(), ok.data());
            return symbols_to_column(k, ok);
        });
    }
    return std::nullopt;
}

}  // namespace

uint64_t sort_phase_threads(uint64_t n, uint64_t workers) {
    return workers > 1 && n >= PARALLEL_MIN_ROWS ? workers : 1;
}

bool decode_lanes_into(const Cell* col, int64_t* values, uint8_t* valid, uint64_t threads) {
    return decode_lanes(col, values, valid, threads);
}
bool decode_lanes_into(const Cell* col, double* values, uint8_t* valid, uint64_t threads) {
    return decode_lanes(col, values, valid, threads);
}
bool decode_lanes_into(const Cell* col, uint8_t* values, uint8_t* valid, uint64_t threads) {
    return decode_lanes(col, values, valid, threads);
}

bool decode_lanes_bounds(const Cell* col, int64_t* values, uint8_t* valid, uint64_t threads, int64_t& least,
                         int64_t& largest) {
    const uint64_t parts = claimed_parts(sort_phase_threads(col->lanes, threads));
    std::vector<std::pair<int64_t, int64_t>> bounds(
        parts, {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()});
    auto on_leaf = [&](uint64_t k, const Leaf& l, bool full) {
        const int64_t* v = values + l.offset;
        const uint8_t* ok = valid + l.offset;
        int64_t mn = bounds[k].first, mx = bounds[k].second;
        if (full) {
            for (uint64_t i = 0; i < l.lanes; ++i) mn = std::min(mn, v[i]), mx = std::max(mx, v[i]);
        } else {
            for (uint64_t i = 0; i < l.lanes; ++i)
                if (ok[i]) mn = std::min(mn, v[i]), mx = std::max(mx, v[i]);
        }
        bounds[k] = {mn, mx};
    };
    const bool all = decode_lanes(col, values, valid, threads, on_leaf);
    least = std::numeric_limits<int64_t>::max(), largest = std::numeric_limits<int64_t>::min();
    for (auto [a, b] : bounds) least = std::min(least, a), largest = std::max(largest, b);
    return all;
}

namespace {

template <class T>
CellRef column_of_lanes(Kind kind, const T* values, const uint8_t* valid, uint64_t n, uint64_t threads) {
    const uint64_t blocks = (n + BLOCK_LANES - 1) / BLOCK_LANES;
    return build_stretches<T>(kind, n, blocks, sort_phase_threads(n, threads),
                              [&](uint64_t lo, uint64_t hi, StretchBuilder<T>& b) {
                                  const uint64_t from = lo * BLOCK_LANES, to = std::min(n, hi * BLOCK_LANES);
                                  b.extend(values + from, valid ? valid + from : nullptr, to - from);
                              });
}

}  // namespace

CellRef int_column_of_lanes(Kind kind, const int64_t* values, const uint8_t* valid, uint64_t n, uint64_t threads) {
    return column_of_lanes<int64_t>(kind, values, valid, n, threads);
}

CellRef float_column_of_lanes(const double* values, const uint8_t* valid, uint64_t n, uint64_t threads) {
    return column_of_lanes<double>(Kind::Float, values, valid, n, threads);
}

std::shared_ptr<const SortPermutation> sort_permutation_new(RawVector<uint64_t> order, uint64_t n,
                                                             uint64_t threads) {
    auto p = std::make_shared<SortPermutation>();
    p->order = std::move(order);
    if (n > 0 && p->order.size() == n && n < (uint64_t(1) << 32)) {
        p->inverse.resize(n);
        const uint64_t* o = p->order.data();
        uint32_t* inv = p->inverse.data();
        for_each_range(n, sort_phase_threads(n, threads), [&](uint64_t, uint64_t lo, uint64_t hi) {
            for (uint64_t i = lo; i < hi; ++i) {
                const uint64_t r = o[i];
                if (r >= n) stop_index(n, r);
                inv[r] = uint32_t(i);
            }
        });
    }
    return p;
}

PermuteBuckets permute_buckets(uint64_t n, bool bool_values, const PermuteHint& hint) {
    if (hint.from_radix && hint.distinct <= PERMUTE_MAX_BUCKETS) return {0, 1};
    uint32_t s = bool_values ? 19 : 16;
    auto buckets = [&](uint32_t sh) { return (n + (uint64_t(1) << sh) - 1) >> sh; };
    while (buckets(s) > PERMUTE_MAX_BUCKETS) ++s;
    return {s, buckets(s)};
}

bool permute_scatters(const Cell* column, const SortPermutation& perm) {
    const uint64_t n = perm.order.size();
    Kind kind = kind_from_byte(column->kind);
    if (kind == Kind::Table) return false;
    const uint64_t width = kind == Kind::Bool ? 1 : 8;
    return perm.inverse.size() == n && n > 0 && n < (uint64_t(1) << 32) && column->lanes == n &&
           n * width >= PERMUTE_SCATTER_MIN_BYTES && (kind != Kind::Str || sym8_leaves(column));
}

Result<CellRef> permute_column(ColumnTask task, const PermuteHint& hint) {
    const SortPermutation& perm = *task.perm;
    const Cell* col = task.column.get();
    const uint64_t threads = std::max<uint64_t>(1, task.threads ? task.threads : hint.threads);
    if (!permute_scatters(col, perm)) {
        // A large text gather runs in ranges, so that it may use threads and
        // sees the cancel flag between ranges.
        if (col->kind == uint8_t(Kind::Str) && perm.order.size() >= PERMUTE_PARALLEL_STR_MIN_ROWS) {
            if (all_view_blocks(col)) return str_gather_in_ranges(task.column, perm.order, threads, hint.cancel);
            if (auto r = coded_str_gather_in_ranges(task.column, perm.order, threads, hint.cancel)) return std::move(*r);
        }
        return DV_TRY_K(take(task.column, perm.order));
    }
    // A scatter is one pass of fixed-width values: the flag is seen before it.
    if (is_set(hint.cancel)) return fail(EngineError::cancelled());
    const Kind kind = kind_from_byte(col->kind);
    const PermuteBuckets g = permute_buckets(perm.order.size(), kind == Kind::Bool, hint);
    if (kind == Kind::Str) return scatter_column<uint64_t>(col, kind, perm, g, threads);
    if (kind == Kind::Float) return scatter_column<double>(col, kind, perm, g, threads);
    if (kind == Kind::Bool) return scatter_column<uint8_t>(col, kind, perm, g, threads);
    return scatter_column<int64_t>(col, kind, perm, g, threads);
}

Result<std::vector<CellRef>> permute_columns_thread(std::vector<ColumnTask> tasks, const PermuteHint& hint) {
    std::vector<CellRef> out;
    out.reserve(tasks.size());
    for (ColumnTask& t : tasks) {
        if (hint.cancel && hint.cancel->load(std::memory_order_relaxed)) return fail(EngineError::cancelled());
        out.push_back(DV_TRY(permute_column(std::move(t), hint)));
    }
    return out;
}

}  // namespace dravik
