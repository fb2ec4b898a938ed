// Takes by index and optional index, leaf readers and the window gather.
#include "kernels/take.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_set>

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "builder/builder.h"
#include "decode/decode.h"
#include "encode/encode.h"
#include "kernels/chunks.h"
#include "kernels/take_words.h"
#include "scratch/scratch.h"
#include "strviews/strviews.h"

namespace dravik {

namespace {

// Gathers chosen rows of a column into a new column, by index, by optional index or through a
// reader kept across windows. take picks a route by kind and by the share of rows asked for: dense
// takes lay out the whole column's lanes once, sparse ones go to the leaves their rows fall in. A
// LeafReader caches decoded leaves up to its limit and reuses one scratch slot past it. Strings
// asked for densely enough are first tried in coded form, so that codes or symbols are gathered
// instead of bytes. A row past the end goes to stop and does not become a KernelError.
[[noreturn]] void index_out_of_range(uint64_t index, uint64_t len) {
    stop("take index " + std::to_string(index) + " out of range for len " + std::to_string(len));
}
inline void check_index(uint64_t index, uint64_t len) {
    if (index >= len) [[unlikely]]
        index_out_of_range(index, len);
}

bool decode_leaf(const Leaf& l, std::vector<int64_t>& v, std::vector<uint8_t>& m) { return leaf_into_int(l, l.lanes, v, m); }
bool decode_leaf(const Leaf& l, std::vector<double>& v, std::vector<uint8_t>& m) { return leaf_into_float(l, l.lanes, v, m); }
bool decode_leaf(const Leaf& l, std::vector<uint8_t>& v, std::vector<uint8_t>& m) { return leaf_into_bool(l, l.lanes, v, m); }

template <class T>
LeafReader<T> make_reader(const CellRef& col) {
    LeafReader<T> r;
    r.column = col;
    vector_leaves(col.get(), r.leaves);
    r.cache.resize(r.leaves.size());
    if (!r.leaves.empty()) {
        uint64_t n = r.leaves[0].lanes;
        // Uniform means that the leaves before the last share one power-of-two lane count and the
        // last is no longer than that. The leaf of a row is then a shift: with leaves of 2048,
        // 2048 and 100 lanes the shift is 11, and row 4100 falls in leaf 2. A first leaf of zero
        // lanes has no single bit set, so such a column is searched instead.
        bool uniform = std::has_single_bit(n);
        for (size_t i = 1; uniform && i < r.leaves.size(); ++i) {
            uint64_t l = r.leaves[i].lanes;
            uniform = i + 1 < r.leaves.size() ? l == n : l <= n;
        }
        r.uniform = uniform;
        r.shift = uniform ? uint32_t(std::countr_zero(n)) : 0;
    }
    return r;
}

// The decoded leaf: from the cache, decoded into it within the limit, or
// decoded into the scratch slot past it.
template <class T>
const typename LeafReader<T>::Decoded& reader_leaf(LeafReader<T>& r, size_t li) {
    auto& slot = r.cache[li];
    if (slot) return *slot;
    // decoded counts the leaves put in the cache, and nothing in these functions takes one out
    // again.
    if (r.decoded < r.limit) {
        ++r.decoded;
        slot = std::make_unique<typename LeafReader<T>::Decoded>();
        decode_leaf(r.leaves[li], slot->values, slot->mask);
        return *slot;
    }
    // The next uncached leaf overwrites this slot, so a caller must be done with the reference
    // before it asks for another leaf. Nothing records which leaf the slot holds, so even the same
    // leaf is decoded again.
    decode_leaf(r.leaves[li], r.scratch.values, r.scratch.mask);
    return r.scratch;
}

// The row must already be checked against the column. The value is returned as a copy, so it
// outlives a reuse of the scratch slot; for a null lane only the flag has meaning.
template <class T>
std::pair<T, bool> reader_get(LeafReader<T>& r, uint64_t row) {
    size_t li = leaf_reader_locate(r, row);
    const auto& d = reader_leaf(r, li);
    uint64_t k = row - r.leaves[li].offset;
    return {d.values[k], mask_lane(d.mask.data(), k)};
}

// Leaf holding row among leaves, by last hit or binary search.
size_t locate_in(const std::vector<Leaf>& leaves, uint64_t& last_hit, uint64_t row) {
    // Neighbouring rows often fall in the same leaf, so the last one is tried before the search.
    // The hint may hold any number, as it is tested against both the leaf count and the leaf's
    // range.
    if (last_hit < leaves.size()) {
        const Leaf& l = leaves[last_hit];
        if (l.offset <= row && row < l.offset + l.lanes) return last_hit;
    }
    // Finds the first leaf whose end lies past the row. With ends at 2048, 2100 and 4148, row 2048
    // is in the second leaf; a leaf without lanes is passed over.
    auto it = std::upper_bound(leaves.begin(), leaves.end(), row,
                               [](uint64_t r, const Leaf& l) { return r < l.offset + l.lanes; });
    DV_ASSERT_MSG(it != leaves.end(), "row lies inside the column");
    last_hit = uint64_t(it - leaves.begin());
    return size_t(last_hit);
}

// Rounds up without forming a + b - 1, which could overflow. It sets the line between sparse and
// dense: for 100 lanes it gives 13, so 12 rows are sparse and 13 are dense.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// True when n indices reach one per 2048 lanes of L (n >= 2^53 always does).
bool dense_for_codes(uint64_t n, uint64_t L) { return n >= (uint64_t(1) << 53) || n * BLOCK_LANES >= L; }

// Since all lanes hold the same value, the indices decide only the length of the result, but each
// is still checked. The caller must have ruled out a null mask.
KernelResult<CellRef> constant_take(const Cell* c, std::span<const uint64_t> idx) {
    if (kind_from_byte(c->kind) == Kind::Table) return fail(KernelError::type());
    for (uint64_t i : idx) check_index(i, c->lanes);
    CellRef out = cell_new_ref(kind_from_byte(c->kind), Encoding::Constant, idx.size());
    Cell* m = out.mut();
    if (c->payload_len) {
        payload_alloc(m, c->payload_len);
        std::memcpy(m->payload, c->payload, c->payload_len);
    }
    // The fields that describe the value go with the payload; for a string, child is its byte
    // length.
    m->child = c->child;
    m->step = c->step;
    m->min = c->min;
    m->max = c->max;
    // The copy owns its payload; without mask bytes there is no null lane.
    m->attrs |= uint8_t(c->attrs & ~(attrs::MAPPED | attrs::BORROWED | attrs::HAS_NULLS));
    return out;
}

// A dense take touches (nearly) every leaf, so the column is decoded once into
// flat lanes and gathered from there: the same lanes the leaf reader would give,
// without a leaf lookup per index.
template <class T>
void gather_flat(const Lanes<T>& lanes, std::span<const uint64_t> idx, std::vector<T>& vals,
                 std::vector<uint8_t>& valid) {
    const uint64_t L = lanes.values.size();
    vals.resize(idx.size());
    valid.resize(idx.size());
    for (size_t i = 0; i < idx.size(); ++i) {
        uint64_t row = idx[i];
        // Tested in the same pass that gathers, just before the row is read. Null rows have their
        // value copied as well, with the validity byte marking them.
        check_index(row, L);
        vals[i] = lanes.values[row];
        valid[i] = lanes.validity[row];
    }
}

// The gather moves raw 8-byte words. These overloads only view them as the builder's own type, so
// the bits of a double pass through unconverted and dense_word_take serves both builders.
void builder_extend(IntBuilder& b, const uint64_t* v, size_t n, ValidityIn ok) {
    int_builder_extend(b, std::span<const int64_t>(reinterpret_cast<const int64_t*>(v), n), ok);
}
void builder_extend(FloatBuilder& b, const uint64_t* v, size_t n, ValidityIn ok) {
    float_builder_extend(b, std::span<const double>(reinterpret_cast<const double*>(v), n), ok);
}
CellRef builder_finish(IntBuilder&& b) { return int_builder_finish(std::move(b)); }
CellRef builder_finish(FloatBuilder&& b) { return float_builder_finish(std::move(b)); }

// A dense take of 8-byte lanes: the rows gathered from the column's lanes as
// they lie (or decoded once), without validity bytes when no row is null.
template <class Builder>
CellRef dense_word_take(const WordLanes& lanes, std::span<const uint64_t> idx, Builder b) {
    // A block's worth at a time, so the gathered lanes stay cached until the
    // builder has them; the gather tests each index as it reads it.
    const bool nulls = !lanes.bits.empty();
    alignas(64) uint64_t vals[BLOCK_LANES];
    alignas(64) uint8_t valid[BLOCK_LANES];
    for (size_t at = 0; at < idx.size(); at += BLOCK_LANES) {
        const size_t m = std::min<size_t>(BLOCK_LANES, idx.size() - at);
        // gather_words returns m when all went well, otherwise the position of a bad index within
        // this run; adding at gives its place in idx for the message.
        if (const uint64_t bad = gather_words(lanes, idx.subspan(at, m), vals, nulls ? valid : nullptr); bad != m)
            [[unlikely]] index_out_of_range(idx[at + bad], lanes.lanes);
        builder_extend(b, vals, m, nulls ? ValidityIn(valid, m) : ValidityIn{});
    }
    return builder_finish(std::move(b));
}

// Serves the kinds stored as 64-bit integers; kind reaches the builder, so a Date column stays a
// Date column.
CellRef take_int(const CellRef& col, Kind kind, std::span<const uint64_t> idx) {
    const uint64_t L = col->lanes;
    const size_t n = idx.size();
    const bool sparse = n < ceil_div(L, 8);
    if (!sparse) return dense_word_take(int_word_lanes(col), idx, int_builder_new(kind));
    std::vector<int64_t> vals(n);
    std::vector<uint8_t> valid(n);
    IntLeafReader r = leaf_reader_int(col);
    for (size_t i = 0; i < n; ++i) {
        uint64_t row = idx[i];
        check_index(row, L);
        {
            size_t li = leaf_reader_locate(r, row);
            const Leaf& leaf = r.leaves[li];
            // One lane of a For block can be read straight from its packed bits, which spares
            // decoding the whole leaf and using up a cache slot. A leaf that is already cached is
            // read from the cache instead.
            if (!r.cache[li] && leaf.tag == LeafTag::Cell && leaf.cell()->encoding == uint8_t(Encoding::For)) {
                const Cell* c = leaf.cell();
                ForView fv = for_view(c);
                uint64_t k = row - leaf.offset;
                // Width 0 means that all lanes equal the base and there are no bits to read.
                // Otherwise lane k starts at bit k * width: with width 5, lane 3 starts at bit 15.
                uint64_t code =
                    fv.width == 0 ? 0 : read_bits(fv.codes, fv.codes_len, fv.width, width_mask(fv.width), k * fv.width);
                // The sum is taken in unsigned 64-bit arithmetic and then read as signed, so a
                // negative base works: base -5 and code 7 give 2.
                vals[i] = int64_t(fv.base + code);
                const uint8_t* mask = block_mask(c);
                // A block without a mask has no null lanes.
                valid[i] = mask ? mask_lane(mask, k) : 1;
                continue;
            }
        }
        auto [v, ok] = reader_get(r, row);
        vals[i] = v;
        valid[i] = ok;
    }
    IntBuilder b = int_builder_new(kind);
    int_builder_extend(b, vals, valid);
    return int_builder_finish(std::move(b));
}

// The reader is passed by value, so the leaves it caches last for this take only. The extend and
// finish functions come in as arguments because they differ by builder.
template <class T, class Builder, class Extend, class Finish>
CellRef take_through_reader(LeafReader<T> r, std::span<const uint64_t> idx, Builder b, Extend extend, Finish finish) {
    const uint64_t L = r.column->lanes;
    std::vector<T> vals(idx.size());
    std::vector<uint8_t> valid(idx.size());
    for (size_t i = 0; i < idx.size(); ++i) {
        check_index(idx[i], L);
        auto [v, ok] = reader_get(r, idx[i]);
        vals[i] = v;
        valid[i] = ok;
    }
    extend(b, std::span<const T>(vals), ValidityIn(valid));
    return finish(std::move(b));
}

// Output runs of up to 2048 lanes from a views table; a null (or a long view
// without bytes) is an empty slice with its bit clear.
template <class RowOf>
CellRef views_take(const StrViews& views, size_t n, RowOf&& row_of) {
    ChunkList list(Kind::Str);
    std::vector<std::string_view> strs;
    for (size_t at = 0; at < n; at += BLOCK_LANES) {
        size_t m = std::min<size_t>(BLOCK_LANES, n - at);
        chunks_push_str_lanes(
            list, m,
            [&](uint64_t i) -> std::optional<std::string_view> {
                // i counts within the run, so at is added to get the output lane: lane 5 of the
                // second run is output lane 2053.
                std::optional<uint64_t> row = row_of(at + i);
                return row ? str_views_get(views, *row) : std::nullopt;
            },
            strs);
    }
    return chunks_finish(std::move(list));
}

// The coded forms of a string column, gathered lane by lane; none when no
// coded form applies. row_of(i) gives the source row of output lane i, or
// none for an absent (null) lane.
template <class RowOf>
std::optional<CellRef> coded_str_take(const CellRef& col, size_t n, RowOf&& row_of) {
    // The gathers below index codes and keys without a bounds test, so rows must be checked
    // beforehand or by row_of itself.
    if (auto gd = vector_global_dict_codes(col.get())) {
        // Both vectors start as zeros, so an absent row is left as code 0 with validity 0 and
        // comes out null.
        std::vector<uint32_t> codes(n);
        std::vector<uint8_t> valid(n);
        for (size_t i = 0; i < n; ++i)
            if (auto r = row_of(i)) codes[i] = gd->codes[*r], valid[i] = gd->validity[*r];
        return codes_to_column(codes, valid, gd->dict);
    }
    // Here each string is one packed 8-byte symbol, so copying words copies the strings and no
    // dictionary is involved.
    if (auto sk = str_vector_sym8_keys(col.get())) {
        std::vector<uint64_t> syms(n);
        std::vector<uint8_t> valid(n);
        for (size_t i = 0; i < n; ++i)
            if (auto r = row_of(i)) syms[i] = sk->keys[*r], valid[i] = sk->validity[*r];
        return symbols_to_column(syms, valid);
    }
    if (auto ud = str_vector_unify_dict(col.get())) {
        std::vector<uint32_t> codes(n);
        std::vector<uint8_t> valid(n);
        for (size_t i = 0; i < n; ++i)
            if (auto r = row_of(i)) codes[i] = ud->codes[*r], valid[i] = ud->validity[*r];
        return codes_to_column(codes, valid, ud->dict);
    }
    return std::nullopt;
}

// Few rows of a text column: the leaves they fall in are visited in row
// order, each decoded to views once and released before the next, and the
// rows' bytes copied out as they are read; the output is then built in the
// order asked. A GlobalDict leaf reads its dictionary's entries (one by one
// at first, then through the cached views of the dictionary).
KernelResult<CellRef> take_str_sparse(const CellRef& col, std::span<const uint64_t> idx) {
    std::vector<Leaf> leaves;
    vector_leaves(col.get(), leaves);
    const size_t n = idx.size();
    // All rows are checked in the order asked and before the sort, since locate_in needs rows that
    // lie inside the column.
    for (uint64_t row : idx) check_index(row, col->lanes);
    std::vector<uint64_t> order(n);
    std::iota(order.begin(), order.end(), uint64_t(0));
    // order holds output positions, not rows: indices 900, 5, 900 give the order 1, 0, 2. Indices
    // that already ascend keep the identity order and skip the sort.
    if (!std::is_sorted(idx.begin(), idx.end()))
        std::stable_sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) { return idx[x] < idx[y]; });
    std::string bytes;
    std::vector<uint64_t> from(n), len(n);
    std::vector<uint8_t> valid(n, 0);
    auto keep = [&](uint64_t pos, std::string_view s) {
        // Offsets are kept instead of views, because bytes may move as it grows.
        from[pos] = bytes.size(), len[pos] = s.size(), valid[pos] = 1;
        bytes.append(s);
    };
    std::optional<StrViews> views;  // of leaf `views_leaf` only
    // Matches no leaf, so the first row that needs views decodes its leaf.
    size_t views_leaf = SIZE_MAX;
    uint64_t last_hit = 0;
    uint64_t fetches = 0;
    for (uint64_t pos : order) {
        const uint64_t row = idx[pos];
        size_t li = locate_in(leaves, last_hit, row);
        const Leaf& leaf = leaves[li];
        uint64_t k = row - leaf.offset;
        if (leaf.tag == LeafTag::Cell && leaf.cell()->encoding == uint8_t(Encoding::GlobalDict)) {
            const Cell* c = leaf.cell();
            const uint8_t* mask = block_mask(c);
            // A skipped row keeps the validity 0 it started with and becomes null.
            if (mask && !mask_lane(mask, k)) continue;
            Cell* dict = c->child_cell();
            if (!dict) return fail(KernelError::type());
            uint32_t code = load_code(c->payload, global_dict_block_code_width(c), k);
            // fetches runs over the whole take, not per leaf. With a dictionary of 1000 entries,
            // the first 1000 rows that are not null are fetched singly and later ones go through
            // the dictionary's views, so single fetches never outnumber its entries.
            if (fetches < dict->lanes) {
                ++fetches;
                uint64_t one[1] = {code};
                // The dictionary is itself a string column, so a single entry is a take of one
                // row, which also checks the code against its length. keep copies the text before
                // s and strs go out of scope.
                CellRef s = DV_TRY(take(CellRef::retain(dict), one));
                auto strs = vector_into_str(s.get());
                if (strs.validity[0]) keep(pos, strs.values[0]);
                continue;
            }
            StrViewsRc dv = cached_str_views(dict);
            if (auto s = str_views_get(*dv, code)) keep(pos, *s);
            continue;
        }
        if (views_leaf != li) {
            // Released before the next leaf is decoded, so two leaves' views are not held at once.
            // As rows come in ascending order, a leaf left behind is not needed again.
            views.reset();
            views = leaf_into_str_views(leaf, leaf.lanes);
            views_leaf = li;
        }
        if (auto s = str_views_get(*views, k)) keep(pos, *s);
    }
    views.reset();
    StrBuilder b = str_builder_new();
    // Walks output positions in the order asked, which undoes the sort; a position that keep did
    // not fill is pushed as null.
    for (uint64_t pos = 0; pos < n; ++pos) {
        if (valid[pos]) str_builder_push(b, std::string_view(bytes).substr(from[pos], len[pos]));
        else str_builder_push_null(b);
    }
    return str_builder_finish(std::move(b));
}

KernelResult<CellRef> take_str(const CellRef& col, std::span<const uint64_t> idx) {
    const uint64_t L = col->lanes;
    const size_t n = idx.size();
    // For 100,000 lanes, coded forms are tried from 49 rows on; if none applies, fewer than 12,500
    // rows go leaf by leaf and more go through a views table of the whole column. The 2^53 test in
    // dense_for_codes comes first because 2^53 times 2048 no longer fits in 64 bits.
    if (dense_for_codes(n, L)) {
        for (uint64_t i : idx) check_index(i, L);
        if (auto r = coded_str_take(col, n, [&](size_t i) { return std::optional<uint64_t>(idx[i]); }))
            return std::move(*r);
    }
    if (n < ceil_div(L, 8)) return take_str_sparse(col, idx);
    for (uint64_t i : idx) check_index(i, L);
    StrViews views = build_str_views(col);
    return views_take(views, n, [&](size_t i) { return std::optional<uint64_t>(idx[i]); });
}

}  // namespace

// Callers check the row against the column's lanes first; on the uniform path the assertion tests
// only the leaf number.
template <class T>
size_t leaf_reader_locate(LeafReader<T>& r, uint64_t row) {
    if (r.uniform) {
        size_t li = size_t(row >> r.shift);
        DV_ASSERT_MSG(li < r.leaves.size(), "row lies inside the column");
        return li;
    }
    return locate_in(r.leaves, r.last_hit, row);
}
// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template size_t leaf_reader_locate(IntLeafReader&, uint64_t);
template size_t leaf_reader_locate(FloatLeafReader&, uint64_t);
template size_t leaf_reader_locate(BoolLeafReader&, uint64_t);

IntLeafReader leaf_reader_int(const CellRef& col) { return make_reader<int64_t>(col); }
FloatLeafReader leaf_reader_float(const CellRef& col) { return make_reader<double>(col); }
BoolLeafReader leaf_reader_bool(const CellRef& col) { return make_reader<uint8_t>(col); }

// These getters do not check the row, which must lie inside the column; the flag is false for a
// null lane.
std::pair<int64_t, bool> leaf_reader_get_int(IntLeafReader& r, uint64_t row) { return reader_get(r, row); }
std::pair<double, bool> leaf_reader_get_float(FloatLeafReader& r, uint64_t row) { return reader_get(r, row); }
std::pair<uint8_t, bool> leaf_reader_get_bool(BoolLeafReader& r, uint64_t row) { return reader_get(r, row); }

KernelResult<CellRef> take(const CellRef& col, std::span<const uint64_t> idx) {
    const Encoding enc = encoding_from_byte(col->encoding);
    // A masked Constant has lanes that differ, so it takes the ordinary route. So does an empty
    // index list, whose result then comes from a builder like that of other encodings.
    if (enc == Encoding::Constant && !block_mask(col.get()) && !idx.empty()) return constant_take(col.get(), idx);
    const Kind kind = kind_from_byte(col->kind);
    switch (kind) {
        case Kind::Bool:
            if (idx.size() >= ceil_div(col->lanes, 8)) {
                std::vector<uint8_t> vals, valid;
                // Decoded Bool lanes are single bytes, so they are gathered here and not by the
                // 8-byte word gather.
                gather_flat(vector_into_bool(col.get()), idx, vals, valid);
                BoolBuilder b = bool_builder_new();
                bool_builder_extend(b, vals, valid);
                return bool_builder_finish(std::move(b));
            }
            return take_through_reader(leaf_reader_bool(col), idx, bool_builder_new(),
                                       [](BoolBuilder& b, std::span<const uint8_t> v, ValidityIn ok) { bool_builder_extend(b, v, ok); },
                                       [](BoolBuilder&& b) { return bool_builder_finish(std::move(b)); });
        case Kind::Float:
            if (idx.size() >= ceil_div(col->lanes, 8)) return dense_word_take(float_word_lanes(col), idx, float_builder_new());
            return take_through_reader(leaf_reader_float(col), idx, float_builder_new(),
                                       [](FloatBuilder& b, std::span<const double> v, ValidityIn ok) { float_builder_extend(b, v, ok); },
                                       [](FloatBuilder&& b) { return float_builder_finish(std::move(b)); });
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: return take_int(col, kind, idx);
        case Kind::Str: return take_str(col, idx);
        case Kind::Table: return fail(KernelError::type());
    }
    // Each case returns, so this is reached only by a value outside the listed kinds.
    stop("valid kind");
}

// Validity comes as one byte per lane, of which only the lowest bit counts, and goes out as one
// bit per lane. A block without nulls is pushed without a mask.
CellRef symbols_to_column(std::span<const uint64_t> symbols, std::span<const uint8_t> validity) {
    DV_ASSERT_MSG(symbols.size() == validity.size(), "symbols.len() == validity.len()");
    ChunkList list(Kind::Str);
    alignas(64) uint8_t mask[MASK_BYTES];
    for (size_t at = 0; at < symbols.size(); at += BLOCK_LANES) {
        size_t n = std::min<size_t>(BLOCK_LANES, symbols.size() - at);
        bool any_null = false;
        for (size_t i = 0; i < n && !any_null; ++i) any_null = !(validity[at + i] & 1);
        if (any_null) {
            // The buffer serves every block, so bits of the block before must go; in a short last
            // block the lanes past its end also stay 0.
            std::memset(mask, 0, sizeof mask);
            // Lane 10 sets bit 2 of byte 1.
            for (size_t i = 0; i < n; ++i)
                if (validity[at + i] & 1) mask[i >> 3] |= uint8_t(1u << (i & 7));
        }
        chunks_push_cell(list, sym8_cell_from_u64(symbols.subspan(at, n), any_null ? MaskIn(mask, MASK_BYTES) : NO_MASK));
    }
    return chunks_finish(std::move(list));
}

KernelResult<CellRef> take_opt(const CellRef& col, std::span<const OptIndex> idx) {
    const Kind kind = kind_from_byte(col->kind);
    const uint64_t L = col->lanes;
    const size_t n = idx.size();
    auto row_of = [&](size_t i) -> std::optional<uint64_t> {
        // The row of an absent index is neither read nor checked, so it may hold anything.
        if (!(idx[i].present & 1)) return std::nullopt;
        check_index(idx[i].row, L);
        return idx[i].row;
    };
    auto gather = [&](auto reader, auto builder, auto push, auto push_null, auto finish) {
        for (size_t i = 0; i < n; ++i) {
            auto row = row_of(i);
            if (!row) {
                push_null(builder);
                continue;
            }
            // A null source lane and an absent index both come out as null, with nothing in the
            // result to tell them apart.
            auto [v, ok] = reader_get(reader, *row);
            if (ok)
                push(builder, v);
            else
                push_null(builder);
        }
        return finish(std::move(builder));
    };
    switch (kind) {
        case Kind::Float:
            return gather(leaf_reader_float(col), float_builder_new(), float_builder_push, float_builder_push_null,
                          [](FloatBuilder&& b) { return float_builder_finish(std::move(b)); });
        case Kind::Bool:
            return gather(leaf_reader_bool(col), bool_builder_new(), bool_builder_push, bool_builder_push_null,
                          [](BoolBuilder&& b) { return bool_builder_finish(std::move(b)); });
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time:
            return gather(leaf_reader_int(col), int_builder_new(kind), int_builder_push, int_builder_push_null,
                          [](IntBuilder&& b) { return int_builder_finish(std::move(b)); });
        case Kind::Str: {
            // Run only for its check: a row out of range stops here, before any coded form or
            // views table is built.
            for (size_t i = 0; i < n; ++i) (void)row_of(i);
            if (auto r = coded_str_take(col, n, row_of)) return std::move(*r);
            StrViews views = build_str_views(col);
            return views_take(views, n, row_of);
        }
        case Kind::Table: return fail(KernelError::type());
    }
    stop("valid kind");
}

WindowReader window_reader_for(const CellRef& col) {
    Kind kind = kind_from_byte(col->kind);
    switch (kind) {
        case Kind::Float: {
            FloatLeafReader r = leaf_reader_float(col);
            // Caps how many decoded leaves the reader holds while it is reused from window to
            // window.
            r.limit = WINDOW_READER_LIMIT;
            return r;
        }
        case Kind::Bool: {
            BoolLeafReader r = leaf_reader_bool(col);
            r.limit = WINDOW_READER_LIMIT;
            return r;
        }
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: {
            // The integer reader yields bare 64-bit values, so the kind is kept beside it for the
            // builder.
            WindowIntReader w{leaf_reader_int(col), kind};
            w.reader.limit = WINDOW_READER_LIMIT;
            return w;
        }
        // Strings and tables get no reader; take_window_column passes them on to take.
        default: return std::monostate{};
    }
}

namespace {

// False when gathering the indices would decode more new leaves than the
// reader's limit leaves room for.
template <class T>
bool within_budget(LeafReader<T>& r, std::span<const uint64_t> idx) {
    if (r.limit == std::numeric_limits<uint64_t>::max()) return true;
    // Assumes the worst, one new leaf per index. With limit 8, 3 leaves decoded and 5 indices the
    // sum is 8, so the answer is yes without locating a row. A sum that wraps is set to the
    // maximum so that it cannot pass as small.
    uint64_t sum = r.decoded + idx.size();
    if (sum < r.decoded) sum = std::numeric_limits<uint64_t>::max();
    if (r.limit >= sum) return true;
    uint64_t budget = r.decoded > r.limit ? 0 : r.limit - r.decoded;
    // Charges each new leaf once, however many rows fall in it. With limit 8 and 6 leaves decoded,
    // 100 rows over two new leaves pass, and a third new leaf gives false.
    std::unordered_set<size_t> fresh;
    for (uint64_t row : idx) {
        if (row >= r.column->lanes) continue;  // the gather reports it
        size_t li = leaf_reader_locate(r, row);
        if (r.cache[li] || fresh.count(li)) continue;
        if (budget == 0) return false;
        --budget;
        fresh.insert(li);
    }
    return true;
}

// Takes the reader by reference, unlike take_through_reader, so the leaves decoded for this window
// serve the next ones.
template <class T, class Make>
CellRef reader_gather(LeafReader<T>& r, std::span<const uint64_t> idx, Make&& make) {
    const uint64_t L = r.column->lanes;
    std::vector<T> vals(idx.size());
    std::vector<uint8_t> valid(idx.size());
    for (size_t i = 0; i < idx.size(); ++i) {
        check_index(idx[i], L);
        auto [v, ok] = reader_get(r, idx[i]);
        vals[i] = v;
        valid[i] = ok;
    }
    return make(std::span<const T>(vals), ValidityIn(valid));
}

}  // namespace

// The reader must have been made from this same column, which is not checked here. When the budget
// holds, each new leaf fits in the cache and the scratch slot is not needed; otherwise the window
// is served by a plain take and the reader's cache stays as it was.
KernelResult<CellRef> take_window_column(WindowReader& reader, const CellRef& col, std::span<const uint64_t> idx) {
    if (auto* w = std::get_if<WindowIntReader>(&reader)) {
        if (!within_budget(w->reader, idx)) return take(col, idx);
        return reader_gather(w->reader, idx, [&](std::span<const int64_t> v, ValidityIn ok) {
            IntBuilder b = int_builder_new(w->kind);
            int_builder_extend(b, v, ok);
            return int_builder_finish(std::move(b));
        });
    }
    if (auto* f = std::get_if<FloatLeafReader>(&reader)) {
        if (!within_budget(*f, idx)) return take(col, idx);
        return reader_gather(*f, idx, [](std::span<const double> v, ValidityIn ok) {
            FloatBuilder b = float_builder_new();
            float_builder_extend(b, v, ok);
            return float_builder_finish(std::move(b));
        });
    }
    if (auto* bl = std::get_if<BoolLeafReader>(&reader)) {
        if (!within_budget(*bl, idx)) return take(col, idx);
        return reader_gather(*bl, idx, [](std::span<const uint8_t> v, ValidityIn ok) {
            BoolBuilder b = bool_builder_new();
            bool_builder_extend(b, v, ok);
            return bool_builder_finish(std::move(b));
        });
    }
    // Reached when the reader is empty: strings are taken in the ordinary way and a table gets its
    // type error from take.
    return take(col, idx);
}

}  // namespace dravik
