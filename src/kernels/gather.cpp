// Gather sources, row gathers and the parallel column gathers of join
// outputs. Sources are built once and shared read-only by every thread that
// gathers from them; gathered blocks are re-encoded (Constant, Sequence, For,
// GlobalDict, Sym8) rather than left plain.
#include "kernels/gather.h"
#include "blocks/distinct_map.h"
#include "kernels/nunique.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "blocks/float_order.h"
#include "blocks/block_leaves.h"
#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "exec/parallel.h"
#include "kernels/chunks.h"
#include "kernels/slice.h"
#include "mask.h"
#include "pool/pool.h"
#include "runtime/host.h"
#include "runtime/raw_vector.h"
#include "scratch/scratch.h"

namespace dravik {

namespace {
std::atomic<uint64_t> g_whole_decodes{0};
}  // namespace

uint64_t gather_whole_decodes() { return g_whole_decodes.load(std::memory_order_relaxed); }

// The flat form of a column kept encoded, made by the first gather that needs it.
struct GatherWhole {
    std::once_flag once;
    std::atomic<bool> ready{false};
    GatherSource source;
    std::once_flag in_place_once;
    std::shared_ptr<const GatherInPlace> in_place;
    std::once_flag leaves_once;
    std::atomic<bool> leaves_ready{false};
    std::vector<Leaf> leaves;
};

// How a gather of lanes of type T (int64_t for Int-laned kinds, double for
// Float, uint8_t for Bool) reads one leaf where it lies: its plain lanes, its
// For codes one by one, a constant or a step. `mask` is the block's validity,
// null when every lane is valid.
template <class T>
struct GatherLeafInPlace {
    enum class Form : uint8_t { Lanes, Packed, Constant, Step, Null };
    Form form = Form::Null;
    const T* lanes = nullptr;
    T value{};          // Constant; Step's first lane
    uint64_t step = 0;  // Step
    ForView codes{};    // Packed
    uint64_t code_mask = 0;
    const uint8_t* mask = nullptr;
};

// The readers of every leaf of a column kept encoded whose leaves are all
// read where they lie and hold rows [2048 i, 2048 (i + 1)) (every one full
// but the last): row r is lane r % 2048 of leaf r / 2048, so rows in any
// order are read without decoding the column. One list, by the column's kind.
// How a text gather reads one Sym8, Views or Constant block where it lies,
// its header fields copied out once so that a lane's address needs no read
// of the block's header.
struct TextLeafInPlace {
    enum class Form : uint8_t { Null, Views, Sym8, Constant };
    Form form = Form::Null;
    uint32_t const_len = 0;  // Constant: the string's length
    const uint8_t* payload = nullptr;
    const uint8_t* mask = nullptr;  // null when every lane is valid
    uint64_t payload_len = 0;
    uint64_t lanes = 0;
};

struct GatherInPlace {
    std::vector<GatherLeafInPlace<int64_t>> ints;
    std::vector<GatherLeafInPlace<double>> floats;
    std::vector<TextLeafInPlace> texts;  // of str_leaf_in_place's blocks; Null for a leaf of nulls
};

uint64_t GatherSource::rows() const {
    return std::visit(
        [](const auto& s) -> uint64_t {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Views>) return s.views.size();
            else if constexpr (std::is_same_v<S, Blocks>) return s.column->lanes;
            else return s.validity.size();
        },
        v);
}

Kind GatherSource::kind() const {
    switch (v.index()) {
        case 0: return std::get<Ints>(v).kind;
        case 1: return std::get<IntOffsets>(v).kind;
        case 2: return Kind::Float;
        case 3: return Kind::Bool;
        case 7: return std::get<Blocks>(v).kind;
        default: return Kind::Str;
    }
}

// ---- decoding ------------------------------------------------------------------

namespace {

struct PartSummary {
    PoisonMutex lock;
    int64_t min = INT64_MAX;
    int64_t max = INT64_MIN;
    bool all_valid = true;
};

}  // namespace

DecodedInts decode_blocks_parallel(const CellRef& col) {
    const uint64_t n = col->lanes;
    DecodedInts d{{}, {}, INT64_MAX, INT64_MIN, true};
    if (n == 0) return d;
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    bool plain_leaves = std::all_of(leaves.begin(), leaves.end(), [](const Leaf& l) {
        return l.tag == LeafTag::Cell || l.tag == LeafTag::IntConst || l.tag == LeafTag::Null;
    });
    if (!plain_leaves) {
        auto [values, valid] = vector_into_int(col.get());
        for (size_t i = 0; i < values.size(); ++i) {
            if (valid[i]) {
                d.min = std::min(d.min, values[i]);
                d.max = std::max(d.max, values[i]);
            } else {
                d.all_valid = false;
            }
        }
        d.values = std::move(values);
        d.validity = std::move(valid);
        return d;
    }
    d.values.resize(n);
    d.validity.resize(n);
    const uint64_t workers = effective_workers();
    const uint64_t p = (n < PARALLEL_DECODE_MIN_ROWS || workers < 2) ? 1 : std::min<uint64_t>(leaves.size(), workers);
    std::vector<uint64_t> sizes = split_balanced(leaves.size(), p);
    std::vector<uint64_t> first(sizes.size() + 1, 0);
    for (size_t k = 0; k < sizes.size(); ++k) first[k + 1] = first[k] + sizes[k];
    std::vector<PartSummary> slots(sizes.size());
    int64_t* values = d.values.data();
    uint8_t* validity = d.validity.data();
    auto part = [&](uint64_t k) {
        int64_t mn = INT64_MAX, mx = INT64_MIN;
        bool all = true;
        for (uint64_t li = first[k]; li < first[k + 1]; ++li) {
            const Leaf& leaf = leaves[li];
            int64_t* out = values + leaf.offset;
            uint8_t* ov = validity + leaf.offset;
            switch (leaf.tag) {
                case LeafTag::Cell: {
                    auto [bv, bvalid] = vector_into_int(leaf.cell());
                    DV_ASSERT_EQ(bv.size(), leaf.lanes);
                    std::copy(bv.begin(), bv.end(), out);
                    std::copy(bvalid.begin(), bvalid.end(), ov);
                    for (uint64_t i = 0; i < leaf.lanes; ++i) {
                        if (ov[i]) {
                            mn = std::min(mn, out[i]);
                            mx = std::max(mx, out[i]);
                        } else {
                            all = false;
                        }
                    }
                    break;
                }
                case LeafTag::IntConst: {
                    int64_t v = leaf.int_value();
                    std::fill(out, out + leaf.lanes, v);
                    std::fill(ov, ov + leaf.lanes, uint8_t(1));
                    mn = std::min(mn, v);
                    mx = std::max(mx, v);
                    break;
                }
                case LeafTag::Null:
                    std::fill(out, out + leaf.lanes, int64_t(0));
                    std::fill(ov, ov + leaf.lanes, uint8_t(0));
                    all = false;
                    break;
                default: stop_unreachable("plain leaves checked above");
            }
        }
        auto g = slots[k].lock.lock();
        slots[k].min = mn;
        slots[k].max = mx;
        slots[k].all_valid = all;
    };
    if (sizes.size() <= 1) {
        if (!sizes.empty()) part(0);
    } else {
        global_pool().spawn_workers(sizes.size() - 1);
        parallel_for(sizes.size(), part);
    }
    for (auto& s : slots) {
        auto g = s.lock.lock();
        d.min = std::min(d.min, s.min);
        d.max = std::max(d.max, s.max);
        d.all_valid = d.all_valid && s.all_valid;
    }
    return d;
}

namespace {

std::string_view view_bytes_checked(const StrViews& views, uint64_t r) {
    const View& v = views.views[r];
    if (!(views.validity[r] & 1) || (!v.is_inline() && v.address() == nullptr)) stop("dictable columns have no nulls");
    return v.bytes();
}

}  // namespace

DictEncoded dict_encode_views(const StrViews& views, uint64_t start, uint64_t end) {
    DictEncoded out;
    DistinctMap seen;
    out.codes.resize(end - start);
    bool fresh;
    for (uint64_t r = start; r < end; ++r) out.codes[r - start] = seen.intern(view_bytes_checked(views, r), out.distinct, fresh);
    return out;
}

std::vector<uint32_t> gather_u32(std::vector<uint32_t> codes, std::vector<uint32_t> remap) {
    std::vector<uint32_t> out(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] >= remap.size())
            stop_index(remap.size(), codes[i]);
        out[i] = remap[codes[i]];
    }
    return out;
}

namespace {

struct RowRange {
    uint64_t start;
    uint64_t end;
};
struct CodesRemap {
    std::vector<uint32_t> codes;
    std::vector<uint32_t> remap;
};

// The scoped fan-outs of the gathers, one named instance each.
std::vector<DictEncoded> scoped_gather_str(const StrViews& views, std::vector<RowRange> ranges, uint64_t threads) {
    return scoped_map(std::move(ranges), threads, views,
                      [](const StrViews& v, RowRange&& r) { return dict_encode_views(v, r.start, r.end); });
}

std::vector<std::vector<uint32_t>> scoped_gather_u32(std::vector<CodesRemap> items, uint64_t threads) {
    return scoped_map(std::move(items), threads,
                      [](CodesRemap&& p) { return gather_u32(std::move(p.codes), std::move(p.remap)); });
}

// Codes of null-free views into one dictionary of first-appearance order.
GatherSource::Codes dict_encode_column(const StrViews& views) {
    const uint64_t n = views.size();
    const uint64_t e = effective_workers();
    GatherSource::Codes out;
    StrBuilder dict = str_builder_new();
    if (n < PARALLEL_DICT_MIN_ROWS || e < 2) {
        DictEncoded enc = dict_encode_views(views, 0, n);
        for (std::string_view s : enc.distinct) str_builder_push(dict, s);
        out.codes = std::move(enc.codes);
    } else {
        std::vector<RowRange> ranges;
        uint64_t at = 0;
        for (uint64_t sz : split_balanced(n, e)) {
            ranges.push_back({at, at + sz});
            at += sz;
        }
        std::vector<DictEncoded> parts = scoped_gather_str(views, std::move(ranges), e);
        // Interning in range order, and within a range in local code order,
        // gives every string its code of first appearance in the column.
        DistinctMap global;
        std::vector<std::string_view> global_distinct;
        std::vector<CodesRemap> pairs;
        pairs.reserve(parts.size());
        for (DictEncoded& p : parts) {
            std::vector<uint32_t> remap(p.distinct.size());
            for (size_t c = 0; c < p.distinct.size(); ++c) {
                bool fresh;
                remap[c] = global.intern(p.distinct[c], global_distinct, fresh);
                if (fresh) str_builder_push(dict, p.distinct[c]);
            }
            pairs.push_back({std::move(p.codes), std::move(remap)});
        }
        std::vector<std::vector<uint32_t>> coded = scoped_gather_u32(std::move(pairs), e);
        out.codes.reserve(n);
        for (auto& c : coded) out.codes.insert(out.codes.end(), c.begin(), c.end());
    }
    out.validity.assign(n, 1);
    out.dictionary = str_builder_finish(std::move(dict));
    return out;
}

bool all_ones(const std::vector<uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return (b & 1) != 0; });
}

// Whether coding a null-free text column against one dictionary repays
// interning every row: DICT_SAMPLE_ROWS rows spread evenly over the column
// must repeat, at most one distinct string in two. A column of mostly
// distinct strings is gathered from its views, at a cost in proportion to
// the rows gathered.
constexpr uint64_t DICT_SAMPLE_ROWS = 16384;
bool dictionary_pays(const StrViews& views) {
    const uint64_t n = views.size();
    if (n < PARALLEL_DICT_MIN_ROWS) return true;
    const uint64_t m = std::min(n, DICT_SAMPLE_ROWS), stride = n / m;
    DistinctMap seen;
    std::vector<std::string_view> distinct;
    bool fresh;
    for (uint64_t i = 0; i < m; ++i) seen.intern(view_bytes_checked(views, i * stride), distinct, fresh);
    return distinct.size() * 2 <= m;
}

// Decoded integers as u32 offsets from their least valid value when their
// spread allows, else as they are.
GatherSource int_source(DecodedInts d, Kind k) {
    if (d.min <= d.max && uint64_t(d.max) - uint64_t(d.min) <= GATHER_OFFSET_SPAN_MAX) {
        std::vector<uint32_t> off(d.values.size());
        const uint64_t base = uint64_t(d.min);
        if (d.all_valid) {
            for (size_t i = 0; i < off.size(); ++i) off[i] = uint32_t(uint64_t(d.values[i]) - base);
        } else {
            for (size_t i = 0; i < off.size(); ++i) off[i] = d.validity[i] ? uint32_t(uint64_t(d.values[i]) - base) : 0;
        }
        return {GatherSource::IntOffsets{std::move(off), std::move(d.validity), d.min, d.all_valid, k}};
    }
    return {GatherSource::Ints{std::move(d.values), std::move(d.validity), d.all_valid, k}};
}

// The lanes of consecutive leaves, each decoded through a scratch block.
template <class T, bool (*Decode)(const Leaf&, uint64_t, std::vector<T>&, std::vector<uint8_t>&)>
Lanes<T> decode_leaf_range(std::span<const Leaf> leaves) {
    Lanes<T> out;
    const uint64_t n = leaves.empty() ? 0 : leaves.back().offset + leaves.back().lanes - leaves.front().offset;
    out.values.reserve(n);
    out.validity.reserve(n);
    std::vector<T> scratch;
    std::vector<uint8_t> mask;
    for (const Leaf& l : leaves) {
        // Plain blocks of 8-byte lanes are appended straight from the payload.
        const Cell* c = l.tag == LeafTag::Cell ? l.cell() : nullptr;
        if constexpr (sizeof(T) == 8)
            if (c && c->encoding == uint8_t(Encoding::Plain) && c->payload_len >= 8 * l.lanes) {
                // Copied as bytes, without clearing the lanes first.
                const T* p = reinterpret_cast<const T*>(c->payload);
                out.values.insert(out.values.end(), p, p + l.lanes);
                if (const uint8_t* m = block_mask(c)) mask_to_bytes(m, MASK_BYTES, l.lanes, out.validity);
                else out.validity.insert(out.validity.end(), l.lanes, 1);
                continue;
            }
        Decode(l, l.lanes, scratch, mask);
        out.values.insert(out.values.end(), scratch.begin(), scratch.begin() + l.lanes);
        mask_to_bytes(mask.data(), mask.size(), l.lanes, out.validity);
    }
    return out;
}

// Leaves first..end of a column kept encoded in the flat form of a whole
// decode, holding the rows from the first leaf's offset on.
GatherSource window_source(const GatherSource::Blocks& b, uint64_t first, uint64_t end) {
    std::span<const Leaf> leaves(b.leaves().data() + first, end - first);
    switch (b.kind) {
        case Kind::Str: {
            GatherSource::Views out;
            for (const Leaf& l : leaves) {
                StrViews part = leaf_into_str_views(l, l.lanes);
                out.views.views.insert(out.views.views.end(), part.views.begin(), part.views.end());
                out.views.validity.insert(out.views.validity.end(), part.validity.begin(), part.validity.end());
                for (ViewOwner& o : part.owners) out.views.owners.push_back(std::move(o));
            }
            return {std::move(out)};
        }
        case Kind::Float: {
            auto [values, valid] = decode_leaf_range<double, leaf_into_float>(leaves);
            bool all = all_ones(valid);
            return {GatherSource::Floats{std::move(values), std::move(valid), all}};
        }
        case Kind::Bool: {
            auto [values, valid] = decode_leaf_range<uint8_t, leaf_into_bool>(leaves);
            return {GatherSource::Bools{std::move(values), std::move(valid)}};
        }
        default: {
            auto [values, valid] = decode_leaf_range<int64_t, leaf_into_int>(leaves);
            DecodedInts d{std::move(values), std::move(valid), INT64_MAX, INT64_MIN, true};
            for (size_t i = 0; i < d.values.size(); ++i) {
                if (d.validity[i]) {
                    d.min = std::min(d.min, d.values[i]);
                    d.max = std::max(d.max, d.values[i]);
                } else {
                    d.all_valid = false;
                }
            }
            return int_source(std::move(d), b.kind);
        }
    }
}

GatherSource whole_source(const CellRef& col);
std::shared_ptr<const GatherInPlace> in_place_leaves(const std::vector<Leaf>& leaves, Kind kind, uint64_t rows);

}  // namespace

// The alignment walk runs on the calling thread. A caller that knows the
// column is long passes blocks_aligned_pooled's answer itself.
GatherSource gather_source_new(const CellRef& col) { return gather_source_new(col, blocks_aligned(col.get())); }

GatherSource gather_source_new(const CellRef& col, bool aligned) {
    Kind k = kind_from_byte(col->kind);
    const bool blockwise = k == Kind::Bool || k == Kind::Float || k == Kind::Int || k == Kind::Date ||
                           k == Kind::Timestamp || k == Kind::Time || k == Kind::Str;
    if (blockwise && col->lanes > GATHER_WINDOW_BLOCKS * BLOCK_LANES) {
        const bool dir = col->encoding == uint8_t(Encoding::Directory);
        return {GatherSource::Blocks{col, k, std::make_shared<GatherWhole>(), aligned && dir}};
    }
    return whole_source(col);
}

namespace {

// Blocks per lane of a pooled walk over a Directory's block headers, at the least.
constexpr uint64_t POOLED_WALK_BLOCKS = 4096;

// Calls f(part, a, b) for near-equal ranges [a, b) of n blocks, on the pool
// when there are enough of them; the number of parts.
template <class F>
uint64_t block_ranges_pooled(uint64_t n, uint64_t workers, F&& f) {
    const uint64_t parts = std::max<uint64_t>(1, std::min<uint64_t>(workers, n / POOLED_WALK_BLOCKS));
    if (parts < 2) {
        f(uint64_t(0), uint64_t(0), n);
        return 1;
    }
    const std::vector<uint64_t> sizes = split_balanced(n, parts);
    std::vector<uint64_t> at(sizes.size() + 1, 0);
    for (size_t k = 0; k < sizes.size(); ++k) at[k + 1] = at[k] + sizes[k];
    global_pool().spawn_workers(sizes.size() - 1);
    parallel_for(sizes.size(), [&](uint64_t k) {
        if (k >= sizes.size()) stop_index(sizes.size(), k);
        f(k, at[k], at[k + 1]);
    });
    return sizes.size();
}

}  // namespace

void vector_leaves_pooled(const Cell* column, std::vector<Leaf>& out, uint64_t workers) {
    if (column->encoding != uint8_t(Encoding::Directory) || workers < 2 ||
        column->children().size() < 2 * POOLED_WALK_BLOCKS) {
        vector_leaves(column, out);
        return;
    }
    const std::span<Cell* const> kids = column->children();
    out.assign(kids.size(), Leaf{});
    std::vector<uint64_t> lanes(workers + 1, 0);
    std::atomic<bool> bad{false};
    // Each part lists its blocks and counts their lanes, then takes its first
    // row from the parts before it.
    const uint64_t parts = block_ranges_pooled(kids.size(), workers, [&](uint64_t k, uint64_t a, uint64_t b) {
        const uint64_t sum = block_leaves(kids, a, b, 0, out.data() + a);
        if (sum == UINT64_MAX) bad.store(true, std::memory_order_relaxed);
        lanes[k + 1] = sum;
    });
    if (bad.load()) stop("a block of 1 to 2048 lanes");
    for (uint64_t k = 0; k < parts; ++k) lanes[k + 1] += lanes[k];
    if (lanes[parts] != column->lanes) stop_index(column->lanes, lanes[parts]);
    block_ranges_pooled(kids.size(), workers, [&](uint64_t k, uint64_t a, uint64_t b) {
        for (uint64_t i = a; i < b; ++i) out[i].offset += lanes[k];
    });
}

bool blocks_aligned_pooled(const Cell* column, uint64_t workers) {
    return blocks_aligned_pooled(std::span<const Cell* const>(&column, 1), workers)[0] != 0;
}

std::vector<uint8_t> blocks_aligned_pooled(std::span<const Cell* const> columns, uint64_t workers) {
    std::vector<uint8_t> out(columns.size(), 0);
    // Every block but the last of a long Directory holds 2048 lanes: those
    // blocks, cut into ranges, are read on the pool; other columns here.
    struct Range {
        size_t column;
        uint64_t a, b;
    };
    std::vector<Range> ranges;
    for (size_t j = 0; j < columns.size(); ++j) {
        const Cell* c = columns[j];
        if (!c) continue;
        if (c->encoding != uint8_t(Encoding::Directory) || workers < 2 ||
            c->children().size() < 2 * POOLED_WALK_BLOCKS) {
            out[j] = blocks_aligned(c);
            continue;
        }
        out[j] = 1;
        const uint64_t n = c->children().size() - 1;
        for (uint64_t a = 0; a < n; a += POOLED_WALK_BLOCKS) ranges.push_back({j, a, std::min(n, a + POOLED_WALK_BLOCKS)});
    }
    if (ranges.empty()) return out;
    std::vector<uint8_t> ok(ranges.size(), 1);
    const uint64_t lanes = std::min<uint64_t>(workers, ranges.size());
    global_pool().spawn_workers(lanes - 1);
    std::atomic<uint64_t> next{0};
    parallel_for(lanes, [&](uint64_t) {
        constexpr size_t AHEAD = 16;
        for (uint64_t r; (r = next.fetch_add(1, std::memory_order_relaxed)) < ranges.size();) {
            const std::span<Cell* const> kids = columns[ranges[r].column]->children();
            const uint64_t a = ranges[r].a, b = ranges[r].b;
            for (uint64_t i = a; i < b; ++i) {
                if (i + AHEAD < b) __builtin_prefetch(kids[i + AHEAD]);
                if (kids[i]->lanes != BLOCK_LANES) {
                    ok[r] = 0;
                    break;
                }
            }
        }
    });
    for (size_t r = 0; r < ranges.size(); ++r)
        if (!ok[r]) out[ranges[r].column] = 0;
    return out;
}

const std::vector<Leaf>& GatherSource::Blocks::leaves() const {
    if (!whole->leaves_ready.load(std::memory_order_acquire)) {
        call_once_building(whole->leaves_once, [this] {
            if (column) vector_leaves(column.get(), whole->leaves);
            whole->leaves_ready.store(true, std::memory_order_release);
        });
    }
    return whole->leaves;
}

namespace {

GatherSource whole_source(const CellRef& col) {
    Kind k = kind_from_byte(col->kind);
    switch (k) {
        case Kind::Bool: {
            auto [values, valid] = vector_into_bool(col.get());
            return {GatherSource::Bools{std::move(values), std::move(valid)}};
        }
        case Kind::Float: {
            auto [values, valid] = vector_into_float(col.get());
            bool all = all_ones(valid);
            return {GatherSource::Floats{std::move(values), std::move(valid), all}};
        }
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: return int_source(decode_blocks_parallel(col), k);
        case Kind::Str: {
            if (auto g = vector_global_dict_codes(col.get()))
                return {GatherSource::Codes{std::move(g->codes), std::move(g->validity), std::move(g->dict)}};
            if (auto s = str_vector_sym8_keys(col.get()))
                return {GatherSource::Symbols{std::move(s->keys), std::move(s->validity)}};
            if (auto m = str_vector_unify_dict(col.get()))
                return {GatherSource::Codes{std::move(m->codes), std::move(m->validity), std::move(m->dict)}};
            StrViews views = build_str_views(col);
            uint64_t n = views.size();
            if (n >= 1 && n <= 0xFFFFFFFFull && all_ones(views.validity) && dictionary_pays(views))
                return {dict_encode_column(views)};
            return {GatherSource::Views{std::move(views)}};
        }
        case Kind::Table: stop_unreachable("entry points reject table columns");
    }
    stop("valid kind");
}

}  // namespace

// ---- row gathers -------------------------------------------------------------

namespace {

// Walks the indices of one block: at(lane, row - bias) for a present row,
// absent(lane) for an absent optional entry. Rows are checked against the
// column's `rows`; the source's lanes start at row `bias`.
template <class At, class Absent>
void for_block_rows(const GatherIndices& idx, uint64_t s, uint64_t m, uint64_t rows, uint64_t bias, At&& at,
                    Absent&& absent) {
    if (idx.side == GatherSide::Plain) {
        for (uint64_t j = 0; j < m; ++j) {
            uint64_t r = idx.plain[s + j];
            if (r >= rows) stop_index(rows, r);
            at(j, r - bias);
        }
    } else {
        for (uint64_t j = 0; j < m; ++j) {
            const OptIndex& o = idx.optional[s + j];
            if (!(o.present & 1)) {
                absent(j);
                continue;
            }
            if (o.row >= rows) stop_index(rows, o.row);
            at(j, o.row - bias);
        }
    }
}

// Whether every entry of indices s..s+m names a row (always, for a plain list).
bool all_present(const GatherIndices& idx, uint64_t s, uint64_t m) {
    if (idx.side == GatherSide::Plain) return true;
    uint8_t all = 1;
    for (uint64_t j = 0; j < m; ++j) all &= idx.optional[s + j].present;
    return all & 1;
}

// Whether no entry of optional indices s..s+m names a row.
bool none_present(const GatherIndices& idx, uint64_t s, uint64_t m) {
    uint8_t any = 0;
    for (uint64_t j = 0; j < m; ++j) any |= idx.optional[s + j].present;
    return !(any & 1);
}

// The least and greatest row the indices name, checked against `rows`; none
// when no entry is present.
std::optional<std::pair<uint64_t, uint64_t>> row_span(const GatherIndices& idx, uint64_t rows) {
    uint64_t lo = UINT64_MAX, hi = 0;
    if (idx.side == GatherSide::Plain) {
        for (uint64_t r : idx.plain) lo = std::min(lo, r), hi = std::max(hi, r);
    } else {
        for (const OptIndex& o : idx.optional)
            if (o.present & 1) lo = std::min(lo, o.row), hi = std::max(hi, o.row);
    }
    if (lo > hi) return std::nullopt;
    if (hi >= rows) stop_index(rows, hi);
    return std::pair{lo, hi};
}

CellRef retag_int(CellRef c, Kind k) { return k == Kind::Int ? c : set_cell_kind(std::move(c), k); }

// A Constant Int block made directly (the common null-free case).
CellRef direct_constant_block(int64_t v, uint64_t m) {
    CellRef c = cell_new_ref(Kind::Int, Encoding::Constant, m);
    Cell* w = c.mut();
    w->child = uint64_t(v);
    w->min = uint64_t(v);
    w->max = uint64_t(v);
    w->attrs |= attrs::SORTED | attrs::HAS_ZONEMAP;
    return c;
}

}  // namespace

namespace {

// The entries of a gather list a flat gather walks block by block: a plain or
// optional list, whose rows are checked against the column's `rows` and read
// from lanes starting at row `bias`.
struct ListedRows {
    const GatherIndices& idx;
    uint64_t rows, bias;
    bool plain() const { return idx.side == GatherSide::Plain; }
    bool none(uint64_t s, uint64_t m) const { return !plain() && none_present(idx, s, m); }
    bool all(uint64_t s, uint64_t m) const { return all_present(idx, s, m); }
    // at(lane, lane row) per present entry, absent(lane) per absent one.
    template <class At, class Absent, class AbsentCount>
    void each(uint64_t s, uint64_t m, At&& at, Absent&& absent, AbsentCount&&) const {
        for_block_rows(idx, s, m, rows, bias, at, absent);
    }
};

// Optional entries given by their present ones only: entry at[i] names row
// row[i] (at ascending, below n; rows checked by the caller), every other
// entry is absent. A block's absent lanes are counted at once and keep the
// zero its lanes start at.
struct PresentRows {
    std::span<const uint32_t> at;
    std::span<const uint64_t> row;
    bool plain() const { return false; }
    std::pair<size_t, size_t> hits(uint64_t s, uint64_t m) const {
        const auto a = std::lower_bound(at.begin(), at.end(), s);
        const auto b = std::lower_bound(a, at.end(), s + m);
        return {size_t(a - at.begin()), size_t(b - at.begin())};
    }
    bool none(uint64_t s, uint64_t m) const {
        auto [a, b] = hits(s, m);
        return a == b;
    }
    bool all(uint64_t s, uint64_t m) const {
        auto [a, b] = hits(s, m);
        return b - a == m;
    }
    template <class At, class Absent, class AbsentCount>
    void each(uint64_t s, uint64_t m, At&& at_lane, Absent&&, AbsentCount&& absent_count) const {
        auto [a, b] = hits(s, m);
        for (size_t i = a; i < b; ++i) at_lane(at[i] - s, row[i]);
        if (m > b - a) absent_count(m - (b - a));
    }
};

// The Float block of lanes s..s+m of present entries whose lanes are not all
// present (so some lane is null): the block the Float encoder makes of those
// lanes, its choice read from the present lanes alone.
CellRef present_float_block(const GatherSource::Floats& so, const PresentRows& rl, uint64_t s, uint64_t m,
                            std::vector<uint8_t>& bitmap, std::vector<double>& lanes) {
    const auto [a, b] = rl.hits(s, m);
    std::fill(bitmap.begin(), bitmap.end(), 0);
    FloatLaneStats st;
    for (size_t i = a; i < b; ++i) {
        const uint64_t r = rl.row[i];
        if (!(so.validity[r] & 1)) continue;
        mask_set(bitmap.data(), rl.at[i] - s);
        st.add(so.values[r]);
    }
    const MaskIn mask(bitmap);
    if (st.same) return float_constant_of_stats(st, m, mask);
    lanes.assign(m, st.fill());
    for (size_t i = a; i < b; ++i)
        if (so.validity[rl.row[i]] & 1) lanes[rl.at[i] - s] = so.values[rl.row[i]];
    CellRef c = cell_with_payload(Kind::Float, Encoding::Plain, m, reinterpret_cast<const uint8_t*>(lanes.data()),
                                  8 * m, mask);
    set_float_zone(c.get(), st);
    return c;
}

// The listed rows of a flat source, block by block.
template <class Rows>
std::vector<CellRef> gather_flat_rows(const GatherSource& src, const Rows& rl, uint64_t n) {
    std::vector<CellRef> out;
    out.reserve((n + BLOCK_LANES - 1) / BLOCK_LANES);
    std::vector<uint8_t> bitmap(MASK_BYTES);
    std::vector<double> float_lanes;
    const bool plain = rl.plain();
    // The block of a run of absent entries (a left join's unmatched rows) is
    // made once per length and shared by every later such block of the call.
    CellRef absent_block;
    uint64_t absent_lanes = 0;
    for (uint64_t s = 0; s < n; s += BLOCK_LANES) {
        const uint64_t m = std::min<uint64_t>(BLOCK_LANES, n - s);
        const bool absent = rl.none(s, m);
        if (absent && absent_block && absent_lanes == m) {
            out.push_back(absent_block);
            continue;
        }
        std::fill(bitmap.begin(), bitmap.end(), 0);
        uint64_t nulls = 0;
        auto mask_of = [&]() { return nulls ? MaskIn(bitmap) : NO_MASK; };
        auto count_nulls = [&](uint64_t c) { nulls += c; };
        auto no_nulls = [](uint64_t) {};
        CellRef block = std::visit(
            [&](const auto& so) -> CellRef {
                using S = std::decay_t<decltype(so)>;
                auto mark = [&](uint64_t j, bool valid) {
                    if (valid) mask_set(bitmap.data(), j);
                    else ++nulls;
                };
                // The block's lanes of one value array with its validity; rows
                // outside the source are null lanes holding zero.
                auto lanes_of = [&](const auto& values, const std::vector<uint8_t>& validity) {
                    using T = std::decay_t<decltype(values[0])>;
                    std::vector<T> v(m);
                    rl.each(
                        s, m,
                        [&](uint64_t j, uint64_t r) {
                            v[j] = values[r];
                            mark(j, validity[r] & 1);
                        },
                        [&](uint64_t j) { v[j] = T{}, mark(j, false); }, count_nulls);
                    return v;
                };
                if constexpr (std::is_same_v<S, GatherSource::Ints>) {
                    if (plain && so.all_valid) {
                        std::vector<int64_t> v(m);
                        rl.each(s, m, [&](uint64_t j, uint64_t r) { v[j] = so.values[r]; }, [](uint64_t) {},
                                no_nulls);
                        bool same = std::all_of(v.begin(), v.end(), [&](int64_t x) { return x == v[0]; });
                        if (same) return retag_int(direct_constant_block(v[0], m), so.kind);
                        CellRef c = try_sequence_int_block(v, NO_MASK);
                        if (!c) c = plain_int_block(v, NO_MASK);
                        return retag_int(std::move(c), so.kind);
                    }
                    std::vector<int64_t> v = lanes_of(so.values, so.validity);
                    return retag_int(int_chain_block(v, mask_of()), so.kind);
                } else if constexpr (std::is_same_v<S, GatherSource::IntOffsets>) {
                    // Every lane valid (the common inner-join case): one
                    // branch-free copy of the offsets, without validity marks.
                    if (so.all_valid && rl.all(s, m)) {
                        std::vector<uint32_t> off(m);
                        rl.each(s, m, [&](uint64_t j, uint64_t r) { off[j] = so.offsets[r]; }, [](uint64_t) {},
                                no_nulls);
                        return for_cell_from_u32(so.kind, so.base, off);
                    }
                    std::vector<uint32_t> off = lanes_of(so.offsets, so.validity);
                    if (nulls == 0) return for_cell_from_u32(so.kind, so.base, off);
                    std::vector<int64_t> v(m);
                    for (uint64_t j = 0; j < m; ++j) v[j] = int64_t(uint64_t(so.base) + off[j]);
                    return retag_int(int_chain_block(v, mask_of()), so.kind);
                } else if constexpr (std::is_same_v<S, GatherSource::Floats>) {
                    if constexpr (std::is_same_v<Rows, PresentRows>) {
                        if (!rl.all(s, m)) return present_float_block(so, rl, s, m, bitmap, float_lanes);
                    }
                    std::vector<double> v = lanes_of(so.values, so.validity);
                    if (CellRef c = try_constant_float_block(v, mask_of())) return c;
                    return plain_float_block(v, mask_of());
                } else if constexpr (std::is_same_v<S, GatherSource::Bools>) {
                    std::vector<uint8_t> v = lanes_of(so.values, so.validity);
                    if (CellRef c = try_constant_bool_block(v, mask_of())) return c;
                    return boolbits_block(v, mask_of());
                } else if constexpr (std::is_same_v<S, GatherSource::Codes>) {
                    std::vector<uint32_t> v = lanes_of(so.codes, so.validity);
                    CellRef c = global_dict_cell(v, mask_of(), so.dictionary->lanes);
                    c.mut()->child = uint64_t(CellRef(so.dictionary).into_raw());
                    return c;
                } else if constexpr (std::is_same_v<S, GatherSource::Symbols>) {
                    std::vector<uint64_t> v = lanes_of(so.symbols, so.validity);
                    return sym8_cell_from_u64(v, mask_of());
                } else if constexpr (std::is_same_v<S, GatherSource::Blocks>) {
                    stop_unreachable("kept-encoded columns gather through a decoded form");
                } else {
                    std::vector<std::string_view> v(m);
                    const StrViews& views = so.views;
                    rl.each(
                        s, m,
                        [&](uint64_t j, uint64_t r) {
                            const View& view = views.views[r];
                            bool valid = (views.validity[r] & 1) && (view.is_inline() || view.address() != nullptr);
                            v[j] = valid ? view.bytes() : std::string_view();
                            mark(j, valid);
                        },
                        [&](uint64_t j) { v[j] = {}, mark(j, false); }, count_nulls);
                    if (CellRef c = try_constant_str_block(v, mask_of())) return c;
                    if (CellRef c = try_sym8_block(v, mask_of())) return c;
                    return views_block(v, mask_of());
                }
            },
            src.v);
        if (absent) absent_block = block, absent_lanes = m;
        out.push_back(std::move(block));
    }
    return out;
}

// The rows of a flat source whose lanes start at column row `bias`.
std::vector<CellRef> gather_flat(const GatherSource& src, GatherIndices idx, uint64_t rows, uint64_t bias) {
    return gather_flat_rows(src, ListedRows{idx, rows, bias}, idx.size());
}

}  // namespace

// ---- in-place gathers of ascending rows ----

namespace {

// Whether the rows the list names (its present entries) never decrease, as
// a probe side's matches do in probe order.
bool rows_ascending(const GatherIndices& idx) {
    if (idx.side == GatherSide::Plain) {
        const uint64_t* r = idx.plain.data();
        uint8_t up = 1;  // without an early exit, so that it vectorises
        for (uint64_t i = 1; i < idx.plain.size(); ++i) up &= uint8_t(r[i - 1] <= r[i]);
        return up;
    }
    uint64_t last = 0;
    for (const OptIndex& o : idx.optional) {
        if (!(o.present & 1)) continue;
        if (o.row < last) return false;
        last = o.row;
    }
    return true;
}

// A leaf touched by fewer than one listed row per this many lanes reads its
// For codes one by one in place; a denser one is unpacked whole.
constexpr uint64_t GATHER_SPARSE_LANES = 4;

// How an ascending gather reads one leaf: in place, else from the leaf
// decoded once into scratch (`mask` then the decoded validity).
template <class T>
struct LeafReader : GatherLeafInPlace<T> {
    std::vector<T> scratch;
    std::vector<uint8_t> scratch_mask;
};

template <class T>
using LeafDecode = bool (*)(const Leaf&, uint64_t, std::vector<T>&, std::vector<uint8_t>&);

// Sets rd to read leaf l where it lies (its For codes one by one only when
// `packed`); false when the leaf has to be decoded.
template <class T>
bool leaf_in_place(GatherLeafInPlace<T>& rd, const Leaf& l, bool packed) {
    using Form = typename GatherLeafInPlace<T>::Form;
    rd.mask = nullptr;
    if (l.tag == LeafTag::Null) {
        rd.form = Form::Null;
        return true;
    }
    if constexpr (std::is_same_v<T, int64_t>) {
        if (l.tag == LeafTag::IntConst || l.tag == LeafTag::Sequence) {
            rd.form = Form::Step;
            rd.value = int64_t(l.value);
            rd.step = l.tag == LeafTag::Sequence ? uint64_t(l.step) : 0;
            return true;
        }
    }
    if constexpr (std::is_same_v<T, double>) {
        if (l.tag == LeafTag::FloatConst) {
            rd.form = Form::Constant;
            rd.value = std::bit_cast<double>(l.value);
            return true;
        }
    }
    if (l.tag != LeafTag::Cell) return false;
    const Cell* c = l.cell();
    if (l.lanes > c->lanes) return false;
    const Encoding e = c->enc();
    if constexpr (sizeof(T) == 8) {
        if (e == Encoding::Plain && c->payload_len >= 8 * l.lanes) {
            rd.form = Form::Lanes;
            rd.lanes = reinterpret_cast<const T*>(c->payload);
            rd.mask = block_mask(c);
            return true;
        }
        if (e == Encoding::Constant) {
            rd.form = Form::Constant;
            rd.value = std::bit_cast<T>(c->child);
            rd.mask = block_mask(c);
            return true;
        }
    }
    if constexpr (std::is_same_v<T, int64_t>) {
        if (e == Encoding::Sequence) {
            rd.form = Form::Step;
            rd.value = int64_t(c->child);
            rd.step = c->step;
            rd.mask = block_mask(c);
            return true;
        }
        if (e == Encoding::For && c->payload_len >= FOR_HEADER && packed) {
            rd.codes = for_view(c);
            if (rd.codes.width <= 64) {
                rd.form = Form::Packed;
                rd.code_mask = width_mask(rd.codes.width);
                rd.mask = block_mask(c);
                return true;
            }
        }
    }
    return false;
}

// Prepares the reader for leaf l, which `listed` rows of the gather fall in.
template <class T, LeafDecode<T> Decode>
void read_leaf(LeafReader<T>& rd, const Leaf& l, uint64_t listed) {
    using Form = typename GatherLeafInPlace<T>::Form;
    if (leaf_in_place<T>(rd, l, listed * GATHER_SPARSE_LANES < l.lanes)) return;
    const bool nulls = Decode(l, l.lanes, rd.scratch, rd.scratch_mask);
    rd.form = Form::Lanes;
    rd.lanes = rd.scratch.data();
    rd.mask = nulls ? rd.scratch_mask.data() : nullptr;
}

// Entries a..b of the block from s, whose present rows all lie in the leaf
// from row `off`: each entry's lane and validity.
template <class T, class LaneAt>
void read_run(const GatherIndices& idx, uint64_t s, uint64_t a, uint64_t b, uint64_t off, const uint8_t* mask,
              LaneAt&& lane_at, T* v, uint8_t* ok) {
    if (idx.side == GatherSide::Plain) {
        const uint64_t* rows = idx.plain.data() + s;
        for (uint64_t j = a; j < b; ++j) v[j] = lane_at(rows[j] - off);
        if (mask) {
            for (uint64_t j = a; j < b; ++j) ok[j] = uint8_t(mask_lane(mask, rows[j] - off));
        } else {
            std::memset(ok + a, 1, b - a);
        }
        return;
    }
    const OptIndex* opt = idx.optional.data() + s;
    for (uint64_t j = a; j < b; ++j) {
        const bool present = opt[j].present & 1;
        const uint64_t i = present ? opt[j].row - off : 0;
        v[j] = present ? lane_at(i) : T{};
        ok[j] = uint8_t(present && (!mask || mask_lane(mask, i)));
    }
}

// Calls f(lane_at) with the function that reads lane i of the leaf rd reads;
// false, with no call, for a leaf of nulls.
template <class T, class F>
bool visit_lanes(const GatherLeafInPlace<T>& rd, F&& f) {
    using Form = typename GatherLeafInPlace<T>::Form;
    switch (rd.form) {
        case Form::Lanes: {
            const T* p = rd.lanes;
            f([p](uint64_t i) { return p[i]; });
            return true;
        }
        case Form::Packed: {
            if constexpr (std::is_same_v<T, int64_t>) {
                const ForView h = rd.codes;
                const uint64_t cm = rd.code_mask;
                f([&](uint64_t i) {
                    return int64_t(h.base + read_bits(h.codes, h.codes_len, h.width, cm, i * h.width));
                });
                return true;
            }
            stop_unreachable("only Int lanes are read from packed codes");
        }
        case Form::Constant: {
            const T x = rd.value;
            f([x](uint64_t) { return x; });
            return true;
        }
        case Form::Step: {
            if constexpr (std::is_same_v<T, int64_t>) {
                const uint64_t first = uint64_t(rd.value), step = rd.step;
                f([=](uint64_t i) { return int64_t(first + step * i); });
                return true;
            }
            stop_unreachable("only Int lanes step");
        }
        case Form::Null: return false;
    }
    return false;
}

template <class T>
void read_leaf_run(const GatherLeafInPlace<T>& rd, const GatherIndices& idx, uint64_t s, uint64_t a, uint64_t b,
                   uint64_t off, T* v, uint8_t* ok) {
    if (visit_lanes(rd, [&](auto lane_at) { read_run<T>(idx, s, a, b, off, rd.mask, lane_at, v, ok); })) return;
    for (uint64_t j = a; j < b; ++j) v[j] = T{};
    std::memset(ok + a, 0, b - a);
}

// One gathered block of m lanes in the form a flat source's gather gives.
CellRef gathered_int_block(Kind kind, std::span<const int64_t> v, uint64_t nulls, MaskIn mask) {
    if (nulls) return retag_int(int_chain_block(v, mask), kind);
    int64_t mn = v[0], mx = v[0];
    for (int64_t x : v) mn = std::min(mn, x), mx = std::max(mx, x);
    if (uint64_t(mx) - uint64_t(mn) <= GATHER_OFFSET_SPAN_MAX) {
        uint32_t off[BLOCK_LANES];
        for (size_t j = 0; j < v.size(); ++j) off[j] = uint32_t(uint64_t(v[j]) - uint64_t(mn));
        return for_cell_from_u32(kind, mn, std::span<const uint32_t>(off, v.size()));
    }
    CellRef c = try_sequence_int_block(v, NO_MASK);
    if (!c) c = plain_int_block(v, NO_MASK);
    return retag_int(std::move(c), kind);
}

// One gathered block of m lanes v, with their validity bytes ok, as the
// gathers of a column kept encoded make it (in row order or not).
template <class T>
CellRef gathered_lanes_block(Kind kind, const T* v, const uint8_t* ok, uint64_t m, std::vector<uint8_t>& bitmap) {
    const std::span<const T> lanes(v, m);
    const uint64_t nulls = validity_into_mask(ok, m, bitmap.data());
    const MaskIn mask = nulls ? MaskIn(bitmap) : NO_MASK;
    if constexpr (std::is_same_v<T, int64_t>) {
        return gathered_int_block(kind, lanes, nulls, mask);
    } else if constexpr (std::is_same_v<T, double>) {
        CellRef c = try_constant_float_block(lanes, mask);
        return c ? std::move(c) : plain_float_block(lanes, mask);
    } else {
        CellRef c = try_constant_bool_block(lanes, mask);
        return c ? std::move(c) : boolbits_block(lanes, mask);
    }
}

// The leaf holding row r, searched from leaf `from` on (the rows of an
// ascending gather never go back).
size_t leaf_holding(const std::vector<Leaf>& leaves, size_t from, uint64_t r) {
    const size_t li = size_t(std::upper_bound(leaves.begin() + from, leaves.end(), r,
                                              [](uint64_t x, const Leaf& l) { return x < l.offset; }) -
                             leaves.begin()) -
                      1;
    if (li >= leaves.size() || r < leaves[li].offset || r - leaves[li].offset >= leaves[li].lanes) [[unlikely]]
        stop_assert("a kept-encoded column's leaves cover its rows");
    return li;
}

// The listed rows of a column kept encoded, all ascending, read leaf by leaf
// in one forward walk: each leaf a row falls in is read in place or decoded
// once; leaves without a listed row are never touched. Each output block of
// up to 2048 entries from s goes to emit(s, v, ok, m, absent) (`absent`: no
// entry present), unless skip(s, m, absent) takes it unread; skip sees each
// block's entries before any of them is read.
template <class T, LeafDecode<T> Decode, class Skip, class Emit>
void walk_ascending_as(const GatherSource::Blocks& b, GatherIndices idx, uint64_t rows, Skip&& skip, Emit&& emit) {
    const uint64_t n = idx.size();
    const bool plain = idx.side == GatherSide::Plain;
    const std::vector<Leaf>& leaves = b.leaves();
    LeafReader<T> rd;
    size_t li = 0, prepared = SIZE_MAX;
    std::vector<T> v(BLOCK_LANES);
    std::vector<uint8_t> ok(BLOCK_LANES);
    auto present = [&](uint64_t i) { return plain || (idx.optional[i].present & 1); };
    auto row_of = [&](uint64_t i) { return plain ? idx.plain[i] : idx.optional[i].row; };
    for (uint64_t s = 0; s < n; s += BLOCK_LANES) {
        const uint64_t m = std::min<uint64_t>(BLOCK_LANES, n - s);
        const bool absent = !plain && none_present(idx, s, m);
        if (skip(s, m, absent)) continue;
        for (uint64_t j = 0; j < m;) {
            if (!present(s + j)) {
                v[j] = T{}, ok[j] = 0, ++j;
                continue;
            }
            const uint64_t r = row_of(s + j);
            if (r >= rows) stop_index(rows, r);
            if (prepared == SIZE_MAX || leaves[li].offset + leaves[li].lanes <= r)
                li = leaf_holding(leaves, prepared == SIZE_MAX ? 0 : li, r);
            const Leaf& l = leaves[li];
            const uint64_t end = l.offset + l.lanes;
            uint64_t e = j + 1;
            if (plain) {
                e = uint64_t(std::lower_bound(idx.plain.begin() + s + j + 1, idx.plain.begin() + s + m, end) -
                             (idx.plain.begin() + s));
            } else {
                while (e < m && (!present(s + e) || row_of(s + e) < end)) ++e;
            }
            if (prepared != li) {
                read_leaf<T, Decode>(rd, l, e - j);
                prepared = li;
            }
            read_leaf_run<T>(rd, idx, s, j, e, l.offset, v.data(), ok.data());
            j = e;
        }
        emit(s, v.data(), ok.data(), m, absent);
    }
}

// The blocks of that walk, built as a flat source's gather builds them.
template <class T, LeafDecode<T> Decode>
std::vector<CellRef> gather_ascending_as(const GatherSource::Blocks& b, GatherIndices idx, uint64_t rows) {
    std::vector<CellRef> out;
    out.reserve((idx.size() + BLOCK_LANES - 1) / BLOCK_LANES);
    std::vector<uint8_t> bitmap(MASK_BYTES);
    CellRef absent_block;  // shared as in gather_flat
    uint64_t absent_lanes = 0;
    walk_ascending_as<T, Decode>(
        b, idx, rows,
        [&](uint64_t, uint64_t m, bool absent) {
            if (!absent || !absent_block || absent_lanes != m) return false;
            out.push_back(absent_block);
            return true;
        },
        [&](uint64_t, const T* v, const uint8_t* ok, uint64_t m, bool absent) {
            out.push_back(gathered_lanes_block<T>(b.kind, v, ok, m, bitmap));
            if (absent) absent_block = out.back(), absent_lanes = m;
        });
    return out;
}

// A text leaf whose lanes are read one by one where they lie: a Sym8, Views
// or Constant block (or the Constant column of a constant leaf), its payload
// long enough for its lanes. Null for any other leaf, which is decoded whole.
const Cell* str_leaf_in_place(const Leaf& l) {
    if (l.tag != LeafTag::Cell && l.tag != LeafTag::StrConst) return nullptr;
    const Cell* c = l.cell();
    if (l.lanes > c->lanes) return nullptr;
    const Encoding e = c->enc();
    if (l.tag == LeafTag::Cell && e == Encoding::Sym8 && c->payload_len >= 8 * c->lanes) return c;
    if (l.tag == LeafTag::Cell && e == Encoding::Views && c->payload_len >= VIEW_BYTES * c->lanes) return c;
    // A constant's one string leads its payload (the mask, if any, ends it).
    if (e == Encoding::Constant && c->child <= UINT32_MAX &&
        c->payload_len >= c->child + (block_mask(c) ? MASK_BYTES : 0))
        return c;
    return nullptr;
}
// The reader of such a block (Null for no block).
TextLeafInPlace text_leaf_reader(const Cell* c) {
    using Form = TextLeafInPlace::Form;
    TextLeafInPlace d;
    if (!c) return d;
    const Encoding e = c->enc();
    d.form = e == Encoding::Constant ? Form::Constant : e == Encoding::Sym8 ? Form::Sym8 : Form::Views;
    d.const_len = e == Encoding::Constant ? uint32_t(c->child) : 0;
    d.payload = c->payload;
    d.mask = block_mask(c);
    d.payload_len = c->payload_len;
    d.lanes = c->lanes;
    return d;
}
// Lane i of a block read in place as a view; false for a null lane (every
// lane of a Null reader). A long view's bytes are checked to lie within the
// payload.
inline bool text_lane_in_place(const TextLeafInPlace& d, uint64_t i, View& out) {
    using Form = TextLeafInPlace::Form;
    if (d.form == Form::Null) return false;
    if (i >= d.lanes) [[unlikely]]
        stop_index(d.lanes, i);
    if (d.mask && !mask_lane(d.mask, i)) return false;
    if (d.form == Form::Constant) {
        out = View::of(d.payload, d.const_len);
        return true;
    }
    if (d.form == Form::Sym8) {
        uint8_t b[8];
        out = View{};
        out.len = sym8_bytes(load_le<uint64_t>(d.payload + 8 * i), b);
        std::memcpy(out.data, b, 8);
        return true;
    }
    const uint64_t heap_at = VIEW_BYTES * d.lanes;
    const uint8_t* sv = d.payload + VIEW_BYTES * i;
    const uint32_t len = load_le<uint32_t>(sv);
    if (len <= VIEW_INLINE) {
        out = View::stored_inline(sv, len);
        return true;
    }
    const uint64_t start = heap_at + load_le<uint64_t>(sv + 8);
    if (start < heap_at || start > d.payload_len || len > d.payload_len - start) [[unlikely]]
        stop_index(d.payload_len, start);
    out = View::of(d.payload + start, len);
    return true;
}

// One output block of m gathered texts (ok[j] says which are present): a
// constant or packed-symbol block where the lanes allow it, else views.
CellRef gathered_text_block(const std::vector<std::string_view>& v, const std::vector<uint8_t>& ok, uint64_t m,
                            std::vector<uint8_t>& bitmap) {
    const std::span<const std::string_view> lanes(v.data(), m);
    const uint64_t nulls = validity_into_mask(ok.data(), m, bitmap.data());
    const MaskIn mask = nulls ? MaskIn(bitmap) : NO_MASK;
    CellRef c = try_constant_str_block(lanes, mask);
    if (!c) c = try_sym8_block(lanes, mask);
    if (!c) c = views_block(lanes, mask);
    return c;
}

// The same block from the lanes' views (inline ones with their bytes past
// the string clear): when every valid lane holds one string or at most 8
// bytes (a constant or packed symbols may then hold them) as
// gathered_text_block builds it, else the Views block views_block would
// make, written straight from the views.
CellRef gathered_views_block(const std::vector<View>& lv, std::vector<std::string_view>& v,
                             const std::vector<uint8_t>& ok, uint64_t m, std::vector<uint8_t>& bitmap) {
    uint64_t heap = 0, first = m;
    uint32_t longest = 0;
    bool alike = true;
    for (uint64_t j = 0; j < m; ++j) {
        if (!ok[j]) continue;
        const uint32_t len = lv[j].len;
        longest = std::max(longest, len);
        heap += len > VIEW_INLINE ? len : 0;
        if (first == m) first = j;
        else alike = alike && lv[j].len == lv[first].len && lv[j].bytes() == lv[first].bytes();
    }
    if (first == m || alike || longest <= 8) {
        for (uint64_t j = 0; j < m; ++j) v[j] = ok[j] ? lv[j].bytes() : std::string_view();
        return gathered_text_block(v, ok, m, bitmap);
    }
    const uint64_t nulls = validity_into_mask(ok.data(), m, bitmap.data());
    const uint64_t body = VIEW_BYTES * m + heap;
    CellRef c = cell_new_ref(Kind::Str, Encoding::Views, m);
    payload_alloc_for_overwrite(c.get(), body + (nulls ? MASK_BYTES : 0));
    uint8_t* views = c->payload;
    uint8_t* heap_at = c->payload + VIEW_BYTES * m;
    uint64_t off = 0;
    for (uint64_t j = 0; j < m; ++j) {
        uint8_t* o = views + VIEW_BYTES * j;
        if (!ok[j]) {
            std::memset(o, 0, VIEW_BYTES);
            continue;
        }
        const View& x = lv[j];
        if (x.len <= VIEW_INLINE) {
            std::memcpy(o, &x, VIEW_BYTES);
            continue;
        }
        const uint8_t* src = x.address();
        store_le<uint32_t>(o, x.len);
        std::memcpy(o + 4, src, 4);
        store_le<uint64_t>(o + 8, off);
        std::memcpy(heap_at + off, src, x.len);
        off += x.len;
    }
    if (nulls) {
        std::memcpy(c->payload + body, bitmap.data(), MASK_BYTES);
        c.mut()->attrs |= attrs::HAS_NULLS;
    }
    c.mut()->child = heap;
    return c;
}

// The listed rows of a text column kept encoded, all ascending: each leaf a
// row falls in is read in place (Sym8, Views) or decoded into views once, the
// rows' bytes copied into new blocks; leaves without a listed row are never
// touched.
std::vector<CellRef> gather_ascending_str(const GatherSource::Blocks& b, GatherIndices idx, uint64_t rows) {
    const uint64_t n = idx.size();
    const bool plain = idx.side == GatherSide::Plain;
    std::vector<CellRef> out;
    out.reserve((n + BLOCK_LANES - 1) / BLOCK_LANES);
    const std::vector<Leaf>& leaves = b.leaves();
    std::vector<std::string_view> v(BLOCK_LANES);
    std::vector<uint8_t> ok(BLOCK_LANES);
    std::vector<uint8_t> bitmap(MASK_BYTES);
    // The decoded leaves the current output block reads; their bytes stay
    // alive until the block is built.
    std::vector<StrViews> held;
    std::vector<View> lane_views(BLOCK_LANES);
    TextLeafInPlace in_place;  // the current leaf's reader, Null when it was decoded
    size_t li = 0, prepared = SIZE_MAX;
    auto present = [&](uint64_t i) { return plain || (idx.optional[i].present & 1); };
    auto row_of = [&](uint64_t i) { return plain ? idx.plain[i] : idx.optional[i].row; };
    for (uint64_t s = 0; s < n; s += BLOCK_LANES) {
        const uint64_t m = std::min<uint64_t>(BLOCK_LANES, n - s);
        held.clear();
        prepared = SIZE_MAX;
        for (uint64_t j = 0; j < m; ++j) {
            ok[j] = 0;
            if (!present(s + j)) continue;
            const uint64_t r = row_of(s + j);
            if (r >= rows) stop_index(rows, r);
            if (prepared == SIZE_MAX || leaves[li].offset + leaves[li].lanes <= r) li = leaf_holding(leaves, li, r);
            if (prepared != li) {
                const Cell* c = str_leaf_in_place(leaves[li]);
                in_place = text_leaf_reader(c);
                if (!c) held.push_back(leaf_into_str_views(leaves[li], leaves[li].lanes));
                prepared = li;
            }
            const uint64_t i = r - leaves[li].offset;
            if (in_place.form != TextLeafInPlace::Form::Null) {
                ok[j] = uint8_t(text_lane_in_place(in_place, i, lane_views[j]));
                continue;
            }
            const StrViews& views = held.back();
            const View& view = views.views[i];
            const bool valid = (views.validity[i] & 1) && (view.is_inline() || view.address() != nullptr);
            if (valid) lane_views[j] = View::of(view.bytes());
            ok[j] = uint8_t(valid);
        }
        out.push_back(gathered_views_block(lane_views, v, ok, m, bitmap));
    }
    return out;
}

std::vector<CellRef> gather_ascending(const GatherSource::Blocks& b, GatherIndices idx, uint64_t rows) {
    switch (b.kind) {
        case Kind::Str: return gather_ascending_str(b, idx, rows);
        case Kind::Float: return gather_ascending_as<double, leaf_into_float>(b, idx, rows);
        case Kind::Bool: return gather_ascending_as<uint8_t, leaf_into_bool>(b, idx, rows);
        default: return gather_ascending_as<int64_t, leaf_into_int>(b, idx, rows);
    }
}

// How the one-walk gather of several ascending lists reads the leaves of a
// column of lanes T: each leaf in place or decoded once for all the lists'
// rows in it, its blocks built as gather_ascending_as builds them.
template <class T, LeafDecode<T> Decode>
struct LanesWalk {
    using Value = T;
    Kind kind;
    LeafReader<T> rd;
    void prepare(const Leaf& l, uint64_t listed) { read_leaf<T, Decode>(rd, l, listed); }
    void read(const uint32_t* rows, uint64_t k, uint64_t off, T* v, uint8_t* ok) const {
        const bool lanes = visit_lanes(rd, [&](auto lane_at) {
            for (uint64_t j = 0; j < k; ++j) v[j] = lane_at(rows[j] - off);
            if (rd.mask) {
                for (uint64_t j = 0; j < k; ++j) ok[j] = uint8_t(mask_lane(rd.mask, rows[j] - off));
            } else {
                std::memset(ok, 1, k);
            }
        });
        if (lanes) return;
        std::fill_n(v, k, T{});
        std::memset(ok, 0, k);
    }
    CellRef block(const std::vector<T>& v, const std::vector<uint8_t>& ok, uint64_t m, std::vector<uint8_t>& bitmap) {
        return gathered_lanes_block<T>(kind, v.data(), ok.data(), m, bitmap);
    }
};

// The same for a text column whose leaves are all read where they lie (or
// hold only nulls); the views of its lanes borrow the column's blocks, and
// its blocks are built as gather_ascending_str builds them.
struct TextWalk {
    using Value = View;
    TextLeafInPlace rd;
    std::vector<std::string_view> scratch = std::vector<std::string_view>(BLOCK_LANES);
    void prepare(const Leaf& l, uint64_t) { rd = text_leaf_reader(str_leaf_in_place(l)); }
    void read(const uint32_t* rows, uint64_t k, uint64_t off, View* v, uint8_t* ok) const {
        for (uint64_t j = 0; j < k; ++j) ok[j] = uint8_t(text_lane_in_place(rd, rows[j] - off, v[j]));
    }
    CellRef block(const std::vector<View>& v, const std::vector<uint8_t>& ok, uint64_t m,
                  std::vector<uint8_t>& bitmap) {
        return gathered_views_block(v, scratch, ok, m, bitmap);
    }
};

// Every list's rows read in one forward walk over the leaves: a leaf is
// prepared once for the rows of all the lists in it, and each list's lanes
// are put into its own block of output lanes, built once full.
template <class W>
std::vector<std::vector<CellRef>> walk_ascending_lists(W& w, const std::vector<Leaf>& leaves, uint64_t rows,
                                                       std::span<const std::span<const uint32_t>> lists,
                                                       std::span<const uint64_t> starts) {
    struct Cursor {
        uint64_t at = 0, fill = 0, len = 0, end = 0;
        std::vector<typename W::Value> v;
        std::vector<uint8_t> ok;
    };
    const size_t nl = lists.size();
    std::vector<std::vector<CellRef>> out(nl);
    std::vector<Cursor> cur(nl);
    for (size_t q = 0; q < nl; ++q) {
        const std::span<const uint32_t> l = lists[q];
        if (l.empty()) continue;
        uint8_t up = 1;
        for (size_t i = 1; i < l.size(); ++i) up &= uint8_t(l[i - 1] <= l[i]);
        if (!up) stop("rows listed in ascending order");
        if (l.back() >= rows) stop_index(rows, l.back());
        cur[q].len = std::min<uint64_t>(l.size(), BLOCK_LANES - starts[q] % BLOCK_LANES);
        cur[q].v.resize(BLOCK_LANES);
        cur[q].ok.resize(BLOCK_LANES);
        out[q].reserve((l.size() + 2 * BLOCK_LANES - 1) / BLOCK_LANES);
    }
    std::vector<uint8_t> bitmap(MASK_BYTES);
    size_t li = 0;
    for (;;) {
        uint64_t next = UINT64_MAX;
        for (size_t q = 0; q < nl; ++q)
            if (cur[q].at < lists[q].size()) next = std::min<uint64_t>(next, lists[q][cur[q].at]);
        if (next == UINT64_MAX) break;
        li = leaf_holding(leaves, li, next);
        const Leaf& l = leaves[li];
        const uint64_t end = l.offset + l.lanes;
        // Each list's rows in the leaf, found from its cursor on by steps
        // that double: the rows of one leaf are few beside a list's rest.
        uint64_t listed = 0;
        for (size_t q = 0; q < nl; ++q) {
            const std::span<const uint32_t> r = lists[q];
            const uint64_t at = cur[q].at, n = r.size();
            uint64_t step = 1;
            while (at + step < n && r[at + step] < end) step *= 2;
            const auto from = r.begin() + int64_t(at + step / 2), to = r.begin() + int64_t(std::min(n, at + step));
            cur[q].end = at >= n ? n : uint64_t(std::lower_bound(from, to, end) - r.begin());
            listed += cur[q].end - at;
        }
        w.prepare(l, listed);
        for (size_t q = 0; q < nl; ++q) {
            Cursor& c = cur[q];
            while (c.at < c.end) {
                const uint64_t k = std::min(c.end - c.at, c.len - c.fill);
                w.read(lists[q].data() + c.at, k, l.offset, c.v.data() + c.fill, c.ok.data() + c.fill);
                c.fill += k;
                c.at += k;
                if (c.fill == c.len) {
                    out[q].push_back(w.block(c.v, c.ok, c.len, bitmap));
                    c.fill = 0;
                    c.len = std::min<uint64_t>(BLOCK_LANES, lists[q].size() - c.at);
                }
            }
        }
    }
    return out;
}

}  // namespace

// ---- in-place gathers of unordered rows ----

namespace {

std::shared_ptr<const GatherInPlace> in_place_leaves(const std::vector<Leaf>& leaves, Kind kind, uint64_t rows) {
    // The leaves' block headers, asked for this many leaves ahead.
    constexpr size_t IN_PLACE_AHEAD = 16;
    if (kind == Kind::Bool) return nullptr;
    for (size_t i = 0; i < leaves.size(); ++i) {
        const Leaf& l = leaves[i];
        const bool last = i + 1 == leaves.size();
        if (l.offset != i * BLOCK_LANES || l.lanes == 0 || l.lanes > BLOCK_LANES || (!last && l.lanes != BLOCK_LANES))
            return nullptr;
        if (last && l.offset + l.lanes != rows) return nullptr;
    }
    auto t = std::make_shared<GatherInPlace>();
    auto readers = [&](auto& list) {
        list.resize(leaves.size());
        for (size_t i = 0; i < leaves.size(); ++i) {
            if (i + IN_PLACE_AHEAD < leaves.size() && leaves[i + IN_PLACE_AHEAD].tag == LeafTag::Cell)
                __builtin_prefetch(leaves[i + IN_PLACE_AHEAD].cell());
            if (!leaf_in_place(list[i], leaves[i], true)) return false;
        }
        return true;
    };
    if (kind == Kind::Str) {
        t->texts.reserve(leaves.size());
        for (size_t i = 0; i < leaves.size(); ++i) {
            if (i + IN_PLACE_AHEAD < leaves.size() && leaves[i + IN_PLACE_AHEAD].tag == LeafTag::Cell)
                __builtin_prefetch(leaves[i + IN_PLACE_AHEAD].cell());
            const Leaf& l = leaves[i];
            const Cell* c = l.tag == LeafTag::Null ? nullptr : str_leaf_in_place(l);
            if (!c && l.tag != LeafTag::Null) return nullptr;
            t->texts.push_back(text_leaf_reader(c));
        }
    } else if (kind == Kind::Float) {
        if (!readers(t->floats)) return nullptr;
    } else if (!readers(t->ints)) {
        return nullptr;
    }
    return t;
}

}  // namespace

const GatherInPlace* GatherSource::Blocks::in_place() const {
    call_once_building(whole->in_place_once,
                   [this] { whole->in_place = in_place_leaves(leaves(), kind, column ? column->lanes : 0); });
    return whole->in_place.get();
}

namespace {

// Rows an unordered gather reads ahead of the row it copies, for the
// prefetch of that row's lane: the rows fall at random in a column too large
// for the caches.
constexpr uint64_t UNORDERED_PREFETCH_ROWS = 16;

// The row of list entry k, or `rows` for an absent entry.
inline uint64_t listed_row(const GatherIndices& idx, uint64_t k, uint64_t rows) {
    if (idx.side == GatherSide::Plain) return idx.plain[k];
    const OptIndex& o = idx.optional[k];
    return (o.present & 1) ? o.row : rows;
}

// Where lane i of a leaf read in place lies (null when it is no byte of its own).
template <class T>
inline const void* lane_address(const GatherLeafInPlace<T>& d, uint64_t i) {
    using Form = typename GatherLeafInPlace<T>::Form;
    if (d.form == Form::Lanes) return d.lanes + i;
    if (d.form == Form::Packed) return d.codes.codes + std::min<uint64_t>(i * d.codes.width / 8, d.codes.codes_len);
    return nullptr;
}
inline const void* lane_address(const TextLeafInPlace& d, uint64_t i) {
    if (d.form == TextLeafInPlace::Form::Views) return d.payload + VIEW_BYTES * i;
    if (d.form == TextLeafInPlace::Form::Sym8) return d.payload + 8 * i;
    return nullptr;
}

// Prefetches the lane of list entry k, when it names a row of the column.
template <class L>
inline void prefetch_listed(const GatherIndices& idx, uint64_t k, uint64_t rows, const std::vector<L>& leaves) {
    const uint64_t r = listed_row(idx, k, rows);
    if (r >= rows || r / BLOCK_LANES >= leaves.size()) return;
    if (const void* a = lane_address(leaves[r / BLOCK_LANES], r % BLOCK_LANES)) __builtin_prefetch(a);
}

// Lane i of a leaf read in place, and whether it is valid.
template <class T>
inline T lane_in_place(const GatherLeafInPlace<T>& d, uint64_t i, uint8_t& ok) {
    using Form = typename GatherLeafInPlace<T>::Form;
    ok = uint8_t(!d.mask || mask_lane(d.mask, i));
    switch (d.form) {
        case Form::Lanes: return d.lanes[i];
        case Form::Constant: return d.value;
        case Form::Packed:
            if constexpr (std::is_same_v<T, int64_t>)
                return int64_t(d.codes.base + read_bits(d.codes.codes, d.codes.codes_len, d.codes.width, d.code_mask,
                                                        i * d.codes.width));
            stop_unreachable("only Int lanes are read from packed codes");
        case Form::Step:
            if constexpr (std::is_same_v<T, int64_t>) return int64_t(uint64_t(d.value) + d.step * i);
            stop_unreachable("only Int lanes step");
        case Form::Null: break;
    }
    ok = 0;
    return T{};
}

// The listed rows, in any order, of a column whose leaves are read in place:
// each row's lane read from its block, new blocks of the gathered lanes.
template <class T>
std::vector<CellRef> gather_unordered_as(Kind kind, const std::vector<GatherLeafInPlace<T>>& leaves, GatherIndices idx,
                                         uint64_t rows) {
    const uint64_t n = idx.size();
    const bool plain = idx.side == GatherSide::Plain;
    std::vector<CellRef> out;
    out.reserve((n + BLOCK_LANES - 1) / BLOCK_LANES);
    std::vector<T> v(BLOCK_LANES);
    std::vector<uint8_t> ok(BLOCK_LANES);
    std::vector<uint8_t> bitmap(MASK_BYTES);
    for (uint64_t s = 0; s < n; s += BLOCK_LANES) {
        const uint64_t m = std::min<uint64_t>(BLOCK_LANES, n - s);
        for (uint64_t j = 0; j < std::min(m, UNORDERED_PREFETCH_ROWS); ++j) prefetch_listed(idx, s + j, rows, leaves);
        for (uint64_t j = 0; j < m; ++j) {
            if (j + UNORDERED_PREFETCH_ROWS < m) prefetch_listed(idx, s + j + UNORDERED_PREFETCH_ROWS, rows, leaves);
            if (!plain && !(idx.optional[s + j].present & 1)) {
                v[j] = T{}, ok[j] = 0;
                continue;
            }
            const uint64_t r = plain ? idx.plain[s + j] : idx.optional[s + j].row;
            if (r >= rows) stop_index(rows, r);
            const uint64_t b = r / BLOCK_LANES;
            if (b >= leaves.size()) [[unlikely]]
                stop_index(leaves.size(), b);
            v[j] = lane_in_place(leaves[b], r % BLOCK_LANES, ok[j]);
            if (!ok[j]) v[j] = T{};
        }
        out.push_back(gathered_lanes_block<T>(kind, v.data(), ok.data(), m, bitmap));
    }
    return out;
}

// One text block's lanes as gathered_views_block takes them: inline and
// Sym8 lanes are viewed from lane_views until the block is built.
struct ViewBlockLanes {
    std::vector<std::string_view> v = std::vector<std::string_view>(BLOCK_LANES);
    std::vector<uint8_t> ok = std::vector<uint8_t>(BLOCK_LANES);
    std::vector<uint8_t> bitmap = std::vector<uint8_t>(MASK_BYTES);
    std::vector<View> lane_views = std::vector<View>(BLOCK_LANES);
};

// The same for a text column of Sym8 and Views blocks (and leaves of nulls).
std::vector<CellRef> gather_unordered_str(const std::vector<TextLeafInPlace>& leaves, GatherIndices idx, uint64_t rows) {
    const uint64_t n = idx.size();
    const bool plain = idx.side == GatherSide::Plain;
    std::vector<CellRef> out;
    out.reserve((n + BLOCK_LANES - 1) / BLOCK_LANES);
    ViewBlockLanes lanes;
    auto& [v, ok, bitmap, lane_views] = lanes;
    for (uint64_t s = 0; s < n; s += BLOCK_LANES) {
        const uint64_t m = std::min<uint64_t>(BLOCK_LANES, n - s);
        for (uint64_t j = 0; j < std::min(m, UNORDERED_PREFETCH_ROWS); ++j) prefetch_listed(idx, s + j, rows, leaves);
        for (uint64_t j = 0; j < m; ++j) {
            if (j + UNORDERED_PREFETCH_ROWS < m) prefetch_listed(idx, s + j + UNORDERED_PREFETCH_ROWS, rows, leaves);
            v[j] = {}, ok[j] = 0;
            if (!plain && !(idx.optional[s + j].present & 1)) continue;
            const uint64_t r = plain ? idx.plain[s + j] : idx.optional[s + j].row;
            if (r >= rows) stop_index(rows, r);
            const uint64_t b = r / BLOCK_LANES;
            if (b >= leaves.size()) [[unlikely]]
                stop_index(leaves.size(), b);
            ok[j] = uint8_t(text_lane_in_place(leaves[b], r % BLOCK_LANES, lane_views[j]));
        }
        out.push_back(gathered_views_block(lane_views, v, ok, m, bitmap));
    }
    return out;
}

std::vector<CellRef> gather_unordered(Kind kind, const GatherInPlace& t, GatherIndices idx, uint64_t rows) {
    switch (kind) {
        case Kind::Str: return gather_unordered_str(t.texts, idx, rows);
        case Kind::Float: return gather_unordered_as<double>(kind, t.floats, idx, rows);
        default: return gather_unordered_as<int64_t>(kind, t.ints, idx, rows);
    }
}

std::vector<CellRef> gather_unordered(const GatherSource::Blocks& b, GatherIndices idx, uint64_t rows) {
    return gather_unordered(b.kind, *b.in_place(), idx, rows);
}

// A gather reads only the blocks its rows fall in when the whole call lists
// at most one row per this many blocks of an aligned column whose leaves are
// not listed: its work then follows its rows, where listing the leaves and
// their readers would walk every block of the column on one thread.
constexpr uint64_t SPARSE_GATHER_BLOCKS_PER_ROW = 1;

// The listed rows of an aligned Directory read from just the blocks they fall
// in: those blocks, in column order, taken as a column of their own and the
// rows renumbered into it, so that the work follows the rows listed and not
// the column's blocks. None when the gather lists too many rows, or when its
// rows are unordered and the blocks cannot be read where they lie (the
// column's own route then answers). `listed` is the whole call's row count,
// of which idx is one group.
std::optional<std::vector<CellRef>> gather_sparse(const GatherSource::Blocks& b, GatherIndices idx, uint64_t rows,
                                                  uint64_t listed) {
    if (!b.aligned || b.whole->leaves_ready.load(std::memory_order_acquire)) return std::nullopt;
    const std::span<Cell* const> kids = b.column->children();
    const uint64_t n = idx.size();
    if (kids.empty() || std::max(n, listed) * SPARSE_GATHER_BLOCKS_PER_ROW > kids.size()) return std::nullopt;
    const uint64_t last_kid = kids.size() - 1;
    auto block_of = [&](uint64_t r) { return std::min<uint64_t>(r / BLOCK_LANES, last_kid); };
    std::vector<uint64_t> blocks;
    blocks.reserve(n);
    for (uint64_t k = 0; k < n; ++k) {
        const bool present = idx.side == GatherSide::Plain || (idx.optional[k].present & 1);
        if (!present) continue;
        const uint64_t r = idx.side == GatherSide::Plain ? idx.plain[k] : idx.optional[k].row;
        if (r >= rows) stop_index(rows, r);
        blocks.push_back(block_of(r));
    }
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    std::vector<Leaf> leaves, part;
    uint64_t compact_rows = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        vector_leaves(kids[blocks[i]], part);
        for (Leaf l : part) {
            l.offset += i * BLOCK_LANES;
            leaves.push_back(l);
        }
        compact_rows = i * BLOCK_LANES + kids[blocks[i]]->lanes;
    }
    // Row r of the column is row position(block) * 2048 + (r - block * 2048) of the blocks taken.
    auto renumber = [&](uint64_t r) {
        const uint64_t bl = block_of(r);
        const uint64_t pos = uint64_t(std::lower_bound(blocks.begin(), blocks.end(), bl) - blocks.begin());
        return pos * BLOCK_LANES + (r - bl * BLOCK_LANES);
    };
    std::vector<uint64_t> plain;
    std::vector<OptIndex> optional;
    GatherIndices local;
    if (idx.side == GatherSide::Plain) {
        plain.resize(n);
        for (uint64_t k = 0; k < n; ++k) plain[k] = renumber(idx.plain[k]);
        local = GatherIndices::of_plain(plain);
    } else {
        optional.assign(idx.optional.begin(), idx.optional.end());
        for (OptIndex& o : optional)
            if (o.present & 1) o.row = renumber(o.row);
        local = GatherIndices::of_optional(optional);
    }
    GatherSource::Blocks taken{CellRef(), b.kind, std::make_shared<GatherWhole>(), false};
    std::call_once(taken.whole->leaves_once, [&] {
        taken.whole->leaves = std::move(leaves);
        taken.whole->leaves_ready.store(true, std::memory_order_release);
    });
    if (rows_ascending(local)) return gather_ascending(taken, local, compact_rows);
    const std::shared_ptr<const GatherInPlace> t = in_place_leaves(taken.leaves(), b.kind, compact_rows);
    if (!t) return std::nullopt;
    return gather_unordered(b.kind, *t, local, compact_rows);
}

}  // namespace

namespace {

// The rows one group of indices names from a column kept encoded: ascending
// rows are read from the blocks they fall in; unordered rows where they lie
// when the column allows, else within few enough consecutive blocks by
// decoding just those blocks; the whole column otherwise (decoded once for
// every gather that needs it) or once it has been decoded anyway.
std::vector<CellRef> gather_kept(const GatherSource::Blocks& b, GatherIndices idx, uint64_t rows, uint64_t listed) {
    GatherWhole& w = *b.whole;
    if (!w.ready.load(std::memory_order_acquire)) {
        if (std::optional<std::vector<CellRef>> few = gather_sparse(b, idx, rows, listed)) return std::move(*few);
        if (rows_ascending(idx)) return gather_ascending(b, idx, rows);
        if (b.in_place()) return gather_unordered(b, idx, rows);
        const auto span = row_span(idx, rows);
        if (!span) return gather_flat(window_source(b, 0, 0), idx, rows, 0);
        auto leaf_of = [&](uint64_t r) -> uint64_t {
            auto it = std::upper_bound(b.leaves().begin(), b.leaves().end(), r,
                                       [](uint64_t x, const Leaf& l) { return x < l.offset; });
            return uint64_t(it - b.leaves().begin()) - 1;
        };
        // A window is decoded for at most GATHER_WINDOW_BLOCKS blocks per
        // GATHER_GROUP_ROWS listed rows, so it never costs more than 16
        // decoded lanes per gathered row.
        const uint64_t first = leaf_of(span->first), last = leaf_of(span->second);
        if ((last - first + 1) * GATHER_GROUP_ROWS <= GATHER_WINDOW_BLOCKS * idx.size())
            return gather_flat(window_source(b, first, last + 1), idx, rows, b.leaves()[first].offset);
    }
    call_once_building(w.once, [&] {
        w.source = whole_source(b.column);
        g_whole_decodes.fetch_add(1, std::memory_order_relaxed);
        w.ready.store(true, std::memory_order_release);
    });
    return gather_flat(w.source, idx, rows, 0);
}

}  // namespace

KernelResult<std::vector<CellRef>> gather_rows(const GatherSource& src, GatherIndices idx) {
    const uint64_t rows = src.rows();
    const auto* b = std::get_if<GatherSource::Blocks>(&src.v);
    if (!b) return gather_flat(src, idx, rows, 0);
    // Groups of whole output blocks, each deciding how it reads the column.
    const uint64_t n = idx.size();
    std::vector<CellRef> out;
    out.reserve((n + BLOCK_LANES - 1) / BLOCK_LANES);
    for (uint64_t s = 0; s < n; s += GATHER_GROUP_ROWS) {
        const uint64_t len = std::min(GATHER_GROUP_ROWS, n - s);
        GatherIndices part = idx.side == GatherSide::Plain ? GatherIndices::of_plain(idx.plain.subspan(s, len))
                                                           : GatherIndices::of_optional(idx.optional.subspan(s, len));
        std::vector<CellRef> blocks = gather_kept(*b, part, rows, n);
        for (CellRef& c : blocks) out.push_back(std::move(c));
    }
    return out;
}

bool rows_ascending_group(std::span<const uint64_t> rows) {
    const uint64_t n = rows.size();
    for (uint64_t s = 0; s < n; s += GATHER_GROUP_ROWS)
        if (rows_ascending(GatherIndices::of_plain(rows.subspan(s, std::min(GATHER_GROUP_ROWS, n - s))))) return true;
    return false;
}

namespace {

// Least significant digit first over `bits` bits of each key from `shift`
// up, in as few passes as digits of at most ROW_ORDER_DIGIT bits allow: each
// pass is stable, so after the last the keys ascend over those bits and keys
// equal there keep their order. `keys` ends sorted; `spare` is scratch of
// the same length.
template <class K>
void radix_sort_bits(RawVector<K>& keys, RawVector<K>& spare, unsigned shift, unsigned bits) {
    constexpr unsigned ROW_ORDER_DIGIT = 11;
    if (bits == 0) return;
    const unsigned passes = (bits + ROW_ORDER_DIGIT - 1) / ROW_ORDER_DIGIT;
    const unsigned digit = (bits + passes - 1) / passes;
    const uint64_t buckets = uint64_t(1) << digit;
    std::vector<uint32_t> count(buckets);
    const uint64_t n = keys.size();
    for (unsigned at = shift; at < shift + bits; at += digit) {
        std::fill(count.begin(), count.end(), 0);
        const K* from = keys.data();
        for (uint64_t i = 0; i < n; ++i) ++count[(from[i] >> at) & (buckets - 1)];
        uint32_t sum = 0;
        for (uint32_t& c : count) sum += std::exchange(c, sum);
        K* to = spare.data();
        for (uint64_t i = 0; i < n; ++i) to[count[(from[i] >> at) & (buckets - 1)]++] = from[i];
        keys.swap(spare);
    }
}

}  // namespace

RowOrder row_order_new(std::span<const uint64_t> rows, std::optional<bool> ascending_group) {
    const uint64_t n = rows.size();
    if (n > UINT32_MAX) stop("a row list of at most 2^32 - 1 rows");
    RowOrder o;
    o.ascending_group = ascending_group ? *ascending_group : rows_ascending_group(rows);
    uint64_t any = 0;
    for (uint64_t r : rows) any |= r;
    const unsigned bits = unsigned(std::bit_width(any));
    const unsigned at_bits = unsigned(std::bit_width(n));
    o.rows.resize(n);
    o.at.resize(n);
    if (bits + at_bits <= 64) {
        // Each row and its list position in one word, the position below:
        // one array of keys is sorted over the row's bits alone.
        RawVector<uint64_t> keys(n), spare(n);
        for (uint64_t i = 0; i < n; ++i) keys[i] = rows[i] << at_bits | i;
        radix_sort_bits(keys, spare, at_bits, bits);
        const uint64_t low = (uint64_t(1) << at_bits) - 1;
        for (uint64_t i = 0; i < n; ++i) {
            o.rows[i] = keys[i] >> at_bits;
            o.at[i] = uint32_t(keys[i] & low);
        }
        return o;
    }
    // Rows too wide to share a word with their positions: the positions are
    // sorted by the row each names.
    struct Wide {
        uint64_t row;
        uint32_t at;
        uint64_t operator>>(unsigned s) const { return row >> s; }
    };
    RawVector<Wide> keys(n), spare(n);
    for (uint64_t i = 0; i < n; ++i) keys[i] = Wide{rows[i], uint32_t(i)};
    radix_sort_bits(keys, spare, 0, bits);
    for (uint64_t i = 0; i < n; ++i) {
        o.rows[i] = keys[i].row;
        o.at[i] = keys[i].at;
    }
    return o;
}

namespace {

// Calls read(leaf, lane, at) for every row of the order, in row order, the
// lane of a row some rows ahead prefetched; a row past the column stops.
template <class L, class Read>
void read_in_row_order(const std::vector<L>& leaves, const RowOrder& order, uint64_t rows, Read&& read) {
    const uint64_t n = order.rows.size();
    for (uint64_t k = 0; k < n; ++k) {
        if (k + UNORDERED_PREFETCH_ROWS < n) {
            const uint64_t ahead = order.rows[k + UNORDERED_PREFETCH_ROWS];
            if (ahead < rows && ahead / BLOCK_LANES < leaves.size())
                if (const void* a = lane_address(leaves[ahead / BLOCK_LANES], ahead % BLOCK_LANES)) __builtin_prefetch(a);
        }
        const uint64_t r = order.rows[k], at = order.at[k];
        if (r >= rows) stop_index(rows, r);
        if (at >= n) [[unlikely]]
            stop_index(n, at);
        const uint64_t b = r / BLOCK_LANES;
        if (b >= leaves.size()) [[unlikely]]
            stop_index(leaves.size(), b);
        read(leaves[b], r % BLOCK_LANES, at);
    }
}

// The listed rows of a column read in place, its lanes read in row order and
// each put at its list position, then cut into the blocks gather_unordered
// makes of the same list.
template <class T>
std::vector<CellRef> gather_in_row_order_as(Kind kind, const std::vector<GatherLeafInPlace<T>>& leaves,
                                            const RowOrder& order, uint64_t rows) {
    const uint64_t n = order.rows.size();
    std::vector<T> v(n);
    std::vector<uint8_t> ok(n);
    read_in_row_order(leaves, order, rows, [&](const GatherLeafInPlace<T>& leaf, uint64_t lane, uint64_t at) {
        v[at] = lane_in_place(leaf, lane, ok[at]);
        if (!ok[at]) v[at] = T{};
    });
    std::vector<CellRef> out;
    out.reserve((n + BLOCK_LANES - 1) / BLOCK_LANES);
    std::vector<uint8_t> bitmap(MASK_BYTES);
    for (uint64_t s = 0; s < n; s += BLOCK_LANES)
        out.push_back(gathered_lanes_block<T>(kind, v.data() + s, ok.data() + s, std::min<uint64_t>(BLOCK_LANES, n - s),
                                              bitmap));
    return out;
}

std::vector<CellRef> gather_in_row_order_str(const std::vector<TextLeafInPlace>& leaves, const RowOrder& order,
                                             uint64_t rows) {
    const uint64_t n = order.rows.size();
    std::vector<View> views(n);
    std::vector<uint8_t> ok(n);
    read_in_row_order(leaves, order, rows, [&](const TextLeafInPlace& leaf, uint64_t lane, uint64_t at) {
        ok[at] = uint8_t(text_lane_in_place(leaf, lane, views[at]));
    });
    std::vector<CellRef> out;
    out.reserve((n + BLOCK_LANES - 1) / BLOCK_LANES);
    ViewBlockLanes lanes;
    auto& [v, block_ok, bitmap, lane_views] = lanes;
    for (uint64_t s = 0; s < n; s += BLOCK_LANES) {
        const uint64_t m = std::min<uint64_t>(BLOCK_LANES, n - s);
        std::copy_n(views.begin() + int64_t(s), m, lane_views.begin());
        std::copy_n(ok.begin() + int64_t(s), m, block_ok.begin());
        out.push_back(gathered_views_block(lane_views, v, block_ok, m, bitmap));
    }
    return out;
}

}  // namespace

bool gather_ascending_ints(const GatherSource& src, std::span<const uint64_t> rows, int64_t* values,
                           uint8_t* valid) {
    if (!is_int_laned(src.kind())) return false;
    const uint64_t n = src.rows();
    // The rows' order and range are checked as they are read, a block of
    // them at a time before any is read, rather than in a pass of their own.
    auto check = [&](uint64_t s, uint64_t m) {
        if (!rows_ascend_below(rows, s, s + m, n)) stop("index out of range: ascending int gather");
    };
    auto flat = [&](auto&& value_at, const std::vector<uint8_t>& validity, bool all_valid) {
        if (validity.size() < n) stop_index(validity.size(), n);
        for (uint64_t s = 0; s < rows.size(); s += BLOCK_LANES) {
            const uint64_t m = std::min<uint64_t>(BLOCK_LANES, rows.size() - s);
            check(s, m);
            for (uint64_t i = s; i < s + m; ++i) {
                values[i] = value_at(rows[i]);
                valid[i] = uint8_t(all_valid || (validity[rows[i]] & 1));
            }
        }
    };
    if (const auto* d = std::get_if<GatherSource::Ints>(&src.v)) {
        if (d->values.size() < n) stop_index(d->values.size(), n);
        flat([&](uint64_t r) { return d->values[r]; }, d->validity, d->all_valid);
        return true;
    }
    if (const auto* d = std::get_if<GatherSource::IntOffsets>(&src.v)) {
        if (d->offsets.size() < n) stop_index(d->offsets.size(), n);
        flat([&](uint64_t r) { return int64_t(uint64_t(d->base) + d->offsets[r]); }, d->validity, d->all_valid);
        return true;
    }
    const auto* b = std::get_if<GatherSource::Blocks>(&src.v);
    if (!b) return false;
    walk_ascending_as<int64_t, leaf_into_int>(
        *b, GatherIndices::of_plain(rows), n,
        [&](uint64_t s, uint64_t m, bool) {
            check(s, m);
            return false;
        },
        [&](uint64_t s, const int64_t* v, const uint8_t* ok, uint64_t m, bool) {
            std::memcpy(values + s, v, m * sizeof(int64_t));
            std::memcpy(valid + s, ok, m);
        });
    return true;
}

bool gathers_ascending_lists(const GatherSource& src) {
    const auto* b = std::get_if<GatherSource::Blocks>(&src.v);
    if (!b || b->whole->ready.load(std::memory_order_acquire)) return false;
    if (b->kind != Kind::Str) return true;
    for (const Leaf& l : b->leaves())
        if (l.tag != LeafTag::Null && !str_leaf_in_place(l)) return false;
    return true;
}

std::vector<std::vector<CellRef>> gather_ascending_lists(const GatherSource& src,
                                                         std::span<const std::span<const uint32_t>> lists,
                                                         std::span<const uint64_t> starts) {
    if (starts.size() != lists.size() || !gathers_ascending_lists(src)) stop("lists gathered in one walk");
    const auto& b = std::get<GatherSource::Blocks>(src.v);
    const uint64_t rows = src.rows();
    switch (b.kind) {
        case Kind::Str: {
            TextWalk w;
            return walk_ascending_lists(w, b.leaves(), rows, lists, starts);
        }
        case Kind::Float: {
            LanesWalk<double, leaf_into_float> w{b.kind, {}};
            return walk_ascending_lists(w, b.leaves(), rows, lists, starts);
        }
        case Kind::Bool: {
            LanesWalk<uint8_t, leaf_into_bool> w{b.kind, {}};
            return walk_ascending_lists(w, b.leaves(), rows, lists, starts);
        }
        default: {
            LanesWalk<int64_t, leaf_into_int> w{b.kind, {}};
            return walk_ascending_lists(w, b.leaves(), rows, lists, starts);
        }
    }
}

bool gather_reads_in_row_order(const GatherSource& src, uint64_t listed, bool ascending_group) {
    const auto* b = std::get_if<GatherSource::Blocks>(&src.v);
    // Where gather_rows would not read every row where it lies (a group of
    // its rows ascending among them), it answers.
    if (!b || b->whole->ready.load(std::memory_order_acquire) || ascending_group) return false;
    return !(b->aligned && !b->whole->leaves_ready.load(std::memory_order_acquire) &&
             listed * SPARSE_GATHER_BLOCKS_PER_ROW <= b->column->children().size());
}

KernelResult<std::vector<CellRef>> gather_rows_in_row_order(const GatherSource& src, std::span<const uint64_t> rows,
                                                            const RowOrder& order) {
    if (order.rows.size() != rows.size() || order.at.size() != rows.size()) stop("a row order of the listed rows");
    const GatherIndices idx = GatherIndices::of_plain(rows);
    if (!gather_reads_in_row_order(src, rows.size(), order.ascending_group)) return gather_rows(src, idx);
    const auto* b = std::get_if<GatherSource::Blocks>(&src.v);
    const GatherInPlace* t = b->in_place();
    if (!t) return gather_rows(src, idx);
    const uint64_t n = src.rows();
    switch (b->kind) {
        case Kind::Str: return gather_in_row_order_str(t->texts, order, n);
        case Kind::Float: return gather_in_row_order_as<double>(b->kind, t->floats, order, n);
        default: return gather_in_row_order_as<int64_t>(b->kind, t->ints, order, n);
    }
}

KernelResult<std::vector<CellRef>> RowOrderGather::gather(const GatherSource& src) {
    if (!rows_.empty() && std::holds_alternative<GatherSource::Blocks>(src.v)) {
        if (!ascending_group_) ascending_group_ = rows_ascending_group(rows_);
        if (gather_reads_in_row_order(src, rows_.size(), *ascending_group_)) {
            if (!order_) order_ = row_order_new(rows_, ascending_group_);
            return gather_rows_in_row_order(src, rows_, *order_);
        }
    }
    return gather_rows(src, GatherIndices::of_plain(rows_));
}

KernelResult<std::vector<CellRef>> gather_rows_present(const GatherSource& src, uint64_t n,
                                                      std::span<const uint32_t> at, std::span<const uint64_t> row) {
    if (at.size() != row.size()) stop("present entries of one length");
    const uint64_t rows = src.rows();
    for (size_t i = 0; i < at.size(); ++i) {
        if (at[i] >= n || (i && at[i] <= at[i - 1])) stop_index(n, at[i]);
        if (row[i] >= rows) stop_index(rows, row[i]);
    }
    if (!std::holds_alternative<GatherSource::Blocks>(src.v)) return gather_flat_rows(src, PresentRows{at, row}, n);
    // A kept-encoded column reads through the listed form.
    std::vector<OptIndex> listed(n, OptIndex{0, 0});
    for (size_t i = 0; i < at.size(); ++i) listed[at[i]] = OptIndex{1, row[i]};
    return gather_rows(src, GatherIndices::of_optional(listed));
}

std::optional<std::vector<CellRef>> share_block_range(const CellRef& col, uint64_t start, uint64_t end, bool aligned) {
    if (!aligned) return std::nullopt;
    std::vector<CellRef> out;
    if (col->encoding == uint8_t(Encoding::Directory)) {
        auto kids = col->children();
        DV_ASSERT_MSG(!kids.empty(), "a Directory has children");
        if (start % BLOCK_LANES != 0) return std::nullopt;
        uint64_t end_block;
        if (end == col->lanes) {
            end_block = kids.size();
        } else {
            if (end % BLOCK_LANES != 0) return std::nullopt;
            end_block = end / BLOCK_LANES;
        }
        uint64_t first = start / BLOCK_LANES;
        if (end_block < first || end_block > kids.size()) return std::nullopt;
        out.reserve(end_block - first);
        for (uint64_t b = first; b < end_block; ++b) out.push_back(CellRef::retain(kids[b]));
        return out;
    }
    if (start == 0 && end == col->lanes) {
        out.push_back(col);
        return out;
    }
    return std::nullopt;
}

std::optional<std::vector<CellRef>> share_block_range(const CellRef& col, uint64_t start, uint64_t end) {
    return share_block_range(col, start, end, blocks_aligned(col.get()));
}

// ---- parallel column gathers ---------------------------------------------------

namespace {

struct PrepareItem {
    CellRef column;
    GatherSide side;
};

KernelResult<std::vector<PreparedColumn>> scoped_gather_columns(const GatherLists& lists,
                                                                std::vector<PrepareItem> items, uint64_t threads) {
    return scoped_map(std::move(items), threads, lists, [](const GatherLists& l, PrepareItem&& it) {
        return prepare_gather_column(l, std::move(it.column), it.side);
    });
}

struct ChunkCtx {
    std::span<const PreparedColumn> prepared;
    const GatherLists* lists;
};

KernelResult<std::vector<std::vector<std::vector<CellRef>>>> scoped_gather_chunks(const ChunkCtx& ctx,
                                                                                  std::vector<RowRange> ranges,
                                                                                  uint64_t threads) {
    return scoped_map(std::move(ranges), threads, ctx, [](const ChunkCtx& c, RowRange&& r) {
        return gather_columns_range(c.prepared, *c.lists, r.start, r.end);
    });
}

bool any_kind_valid(uint8_t b) { return b <= 4 || (b >= 16 && b <= 18); }

}  // namespace

KernelResult<PreparedColumn> prepare_gather_column(const GatherLists& lists, CellRef column, GatherSide side) {
    Kind k = kind_from_byte(column->kind);
    if (k == Kind::Table) return fail(KernelError::type());
    const uint64_t r = column->lanes;
    if (side == GatherSide::Plain) {
        for (uint64_t row : lists.plain)
            if (row >= r) return fail(KernelError::shape());
    } else {
        for (const OptIndex& o : lists.optional)
            if ((o.present & 1) && o.row >= r) return fail(KernelError::shape());
    }
    PreparedColumn p{gather_source_new(column), side};
    column.reset();
    return p;
}

KernelResult<std::vector<std::vector<CellRef>>> gather_columns_range(std::span<const PreparedColumn> prepared,
                                                                     const GatherLists& lists, uint64_t start,
                                                                     uint64_t end) {
    std::vector<std::vector<CellRef>> out;
    out.reserve(prepared.size());
    for (const PreparedColumn& p : prepared) {
        GatherIndices idx;
        if (p.side == GatherSide::Plain) {
            DV_ASSERT_MSG(end <= lists.plain.size(), "the plain list covers the chunk");
            idx = GatherIndices::of_plain(lists.plain.subspan(start, end - start));
        } else {
            DV_ASSERT_MSG(end <= lists.optional.size(), "the optional list covers the chunk");
            idx = GatherIndices::of_optional(lists.optional.subspan(start, end - start));
        }
        out.push_back(DV_TRY(gather_rows(p.source, idx)));
    }
    return out;
}

KernelResult<std::vector<CellRef>> gather_columns(std::span<const GatherDescriptor> d, std::span<const uint64_t> plain,
                                                  std::span<const OptIndex> optional, uint64_t workers,
                                                  uint64_t chunk_rows) {
    DV_ASSERT_MSG(chunk_rows > 0 && chunk_rows % GATHER_GROUP_ROWS == 0, "chunks of whole gather groups");
    std::vector<CellRef> result;
    if (d.empty()) return result;
    const bool has_plain = std::any_of(d.begin(), d.end(), [](const auto& x) { return x.side == GatherSide::Plain; });
    const uint64_t n = has_plain ? plain.size() : optional.size();
    if (n == 0) {
        for (const auto& x : d) {
            if (!any_kind_valid(x.column->kind)) stop("valid kind");
            result.push_back(cell_new_ref(Kind(x.column->kind), Encoding::Plain, 0));
        }
        return result;
    }
    if (has_plain) {
        bool identity = true;
        for (uint64_t i = 0; i < n && identity; ++i) identity = plain[i] == i;
        for (const auto& x : d)
            if (x.side == GatherSide::Plain && x.column->lanes != n) identity = false;
        if (identity) {
            std::vector<GatherDescriptor> opt;
            for (const auto& x : d)
                if (x.side == GatherSide::Optional) opt.push_back(x);
            std::vector<CellRef> inner;
            if (!opt.empty()) inner = DV_TRY(gather_columns(opt, {}, optional, workers, chunk_rows));
            size_t next = 0;
            for (const auto& x : d) result.push_back(x.side == GatherSide::Plain ? x.column : std::move(inner[next++]));
            return result;
        }
    }
    GatherLists lists{plain, optional};
    std::vector<PrepareItem> items;
    items.reserve(d.size());
    for (const auto& x : d) items.push_back({x.column, x.side});
    std::vector<PreparedColumn> prepared = DV_TRY(scoped_gather_columns(lists, std::move(items), workers));
    std::vector<RowRange> ranges;
    for (uint64_t s = 0; s < n; s += chunk_rows) ranges.push_back({s, std::min(n, s + chunk_rows)});
    ChunkCtx ctx{prepared, &lists};
    auto chunks = DV_TRY(scoped_gather_chunks(ctx, std::move(ranges), workers));
    for (size_t c = 0; c < prepared.size(); ++c) {
        std::vector<CellRef> blocks;
        bool nulls = false;
        for (auto& chunk : chunks)
            for (CellRef& b : chunk[c]) {
                nulls = nulls || (b->attrs & attrs::HAS_NULLS);
                blocks.push_back(std::move(b));
            }
        if (blocks.size() == 1) result.push_back(std::move(blocks[0]));
        else result.push_back(directory_cell(prepared[c].source.kind(), std::move(blocks), n, nulls));
    }
    return result;
}

}  // namespace dravik
