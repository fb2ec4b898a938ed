// Sort-key columns, the row comparators and run sorting, and the ordering
// proofs from block metadata. The table sort that drives them lives in
// sort_table.cpp.
#include "exec/sort.h"

#include <algorithm>
#include <cstring>

#include "bitpack/bitpack.h"
#include "blocks/layout.h"
#include "decode/decode.h"
#include "exec/map_stage.h"
#include "kernels/permute.h"
#include "pipeline/vector.h"
#include "runtime/stop.h"

namespace dravik {

namespace {

// Turns a column into a SortKeyColumn of decoded or randomly readable blocks and orders row
// numbers by such keys. sort_key_encode builds the blocks along with block_starts and page_index;
// locate_key_block uses these to turn a row into a block and lane, and the value readers and
// comparators then work on that pair. Sorting permutes row numbers only and is stable, so rows
// with equal keys keep their incoming order. Comparisons put nulls lowest, and a descending key
// reverses that too. The last functions read as-of keys and decide from block attributes and zone
// maps whether a column is already in order.
[[noreturn]] void slice_end_failure(uint64_t end, uint64_t len) {
    stop("range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len));
}
// Copies len payload bytes from offset, checking that the payload holds them.
std::vector<uint8_t> copy_payload(const Cell* c, uint64_t offset, uint64_t len) {
    // Checked before the subtraction below, which would wrap for an offset past the payload.
    // Subtracting rather than adding offset and len keeps the second check free of overflow.
    if (c->payload_len < offset) slice_end_failure(offset, c->payload_len);
    if (c->payload_len - offset < len) slice_end_failure(offset + len, c->payload_len);
    return std::vector<uint8_t>(c->payload + offset, c->payload + offset + len);
}

// For a constant text block `child` is the byte length and the text starts the payload. The view
// points into the cell, so a caller that outlives the cell has to copy it.
std::string_view str_constant_bytes(const Cell* c) {
    if (c->payload_len < c->child) slice_end_failure(c->child, c->payload_len);
    return {reinterpret_cast<const char*>(c->payload), size_t(c->child)};
}

// The dictionary child of a Dict or GlobalDict block, held while it is read.
CellRef dict_child(const Cell* c) {
    Cell* d = c->child_cell();
    if (c->enc() == Encoding::GlobalDict && d == nullptr) stop("loaded GlobalDict sort key has its dictionary");
    DV_ASSERT_MSG(d != nullptr, "a Dict cell has its dictionary");
    return CellRef::retain(d);
}

// A Dict block's code width follows from the number of entries in its dictionary, while a
// GlobalDict block's width is read from the block itself.
uint32_t block_dict_width(const Cell* c, const Cell* dict) {
    return c->enc() == Encoding::GlobalDict ? global_dict_block_code_width(c) : dict_code_width(dict->lanes);
}

// The length check has to come first: dict_codes_from_bytes gets a bare pointer and copies lanes *
// width bytes from it.
SortDictCodes block_dict_codes(const Cell* c, uint32_t width) {
    uint64_t need = c->lanes * width;
    if (c->payload_len < need) slice_end_failure(need, c->payload_len);
    return dict_codes_from_bytes(c->payload, c->lanes, width);
}

// Decodes a dictionary once, however many blocks share it. The cache is keyed by the cell's
// address, so the dictionary must stay alive as long as the cache does, or another cell at that
// address would find the wrong values.
std::shared_ptr<const std::vector<int64_t>> cached_dict_ints(const Cell* dict, DictValueCache& cache) {
    auto it = cache.ints.find(dict);
    if (it != cache.ints.end()) return it->second;
    auto values = std::make_shared<const std::vector<int64_t>>(vector_into_int(dict).values);
    cache.ints.emplace(dict, values);
    return values;
}

// Keeps each encoding in a form key_int_at can read at a random lane, instead of expanding
// everything to plain values. The meaning of `a`, `b` and `values` depends on the tag. Payload
// bytes are copied, and dictionary values are held by shared pointer, so the block doesn't point
// back into the cell.
IntKeyBlock int_key_block(const Cell* c, DictValueCache& cache) {
    IntKeyBlock k;
    const uint64_t n = c->lanes;
    switch (c->enc()) {
        case Encoding::Plain: {
            k.tag = IntKeyBlock::Tag::Plain;
            if (c->payload_len < 8 * n) slice_end_failure(8 * n, c->payload_len);
            k.values.resize(n);
            std::memcpy(k.values.data(), c->payload, 8 * n);
            break;
        }
        case Encoding::Constant:
            k.tag = IntKeyBlock::Tag::Constant;
            k.a = int64_t(c->child);
            break;
        case Encoding::Sequence:
            k.tag = IntKeyBlock::Tag::Sequence;
            k.a = int64_t(c->child);
            k.b = int64_t(c->step);
            break;
        case Encoding::For: {
            k.tag = IntKeyBlock::Tag::For;
            if (c->payload_len < FOR_HEADER) slice_end_failure(FOR_HEADER, c->payload_len);
            ForView h = for_view(c);
            k.a = int64_t(h.base);
            k.width = h.width;
            k.codes = copy_payload(c, FOR_HEADER, packed_len(n, h.width));
            break;
        }
        case Encoding::Delta: {
            k.tag = IntKeyBlock::Tag::Delta;
            if (c->payload_len < DELTA_HEADER) slice_end_failure(DELTA_HEADER, c->payload_len);
            DeltaView h = delta_view(c);
            k.a = h.first;
            k.b = h.min_delta;
            k.width = h.width;
            // n lanes need only n - 1 codes, because the first value stands in the header.
            k.codes = copy_payload(c, DELTA_HEADER, packed_len(n - 1, h.width));
            const uint64_t mask = width_mask(h.width);
            // Delta values can only be reached by summing, so the running value is kept at every
            // DELTA_CHECKPOINT_LANES-th lane: values[c] is the value of lane c *
            // DELTA_CHECKPOINT_LANES. A later lookup then sums from the nearest checkpoint before
            // it rather than from lane 0.
            k.values.reserve(n / DELTA_CHECKPOINT_LANES + 1);
            k.values.push_back(h.first);
            uint64_t v = uint64_t(h.first);
            for (uint64_t lane = 1; lane < n; ++lane) {
                // Lane 1 uses the code at position 0, hence lane - 1. Width 0 means every step is
                // exactly min_delta and there are no codes to read. With first 100, min_delta 2
                // and codes 0 and 3, the lanes are 100, 102 and 107.
                uint64_t code = h.width ? read_bits(k.codes.data(), k.codes.size(), h.width, mask, (lane - 1) * h.width) : 0;
                // Added as unsigned so that a sum passing the int64 range wraps instead of being
                // undefined; key_int_at does the same and so reaches the same value.
                v += uint64_t(h.min_delta) + code;
                if (lane % DELTA_CHECKPOINT_LANES == 0) k.values.push_back(int64_t(v));
            }
            break;
        }
        case Encoding::Rle: {
            k.tag = IntKeyBlock::Tag::Rle;
            RleRuns runs = rle_runs(c);
            k.values = std::move(runs.values);
            k.run_ends = std::move(runs.ends);
            break;
        }
        case Encoding::Dict: {
            k.tag = IntKeyBlock::Tag::Dict;
            CellRef dict = dict_child(c);
            k.dict_codes = block_dict_codes(c, block_dict_width(c, dict.get()));
            k.dict = cached_dict_ints(dict.get(), cache);
            break;
        }
        // GlobalDict ends here as well: only text keys accept it.
        default: stop_unreachable("integer sort key encoding " + std::to_string(c->encoding));
    }
    return k;
}

// Floats are accepted only as plain values or as one constant, whose bits are stored in `child`.
FloatKeyBlock float_key_block(const Cell* c) {
    FloatKeyBlock k;
    switch (c->enc()) {
        case Encoding::Plain:
            if (c->payload_len < 8 * c->lanes) slice_end_failure(8 * c->lanes, c->payload_len);
            k.values.resize(c->lanes);
            std::memcpy(k.values.data(), c->payload, 8 * c->lanes);
            break;
        case Encoding::Constant:
            k.constant = true;
            k.value = std::bit_cast<double>(c->child);
            break;
        default: stop_unreachable("float sort key encoding " + std::to_string(c->encoding));
    }
    return k;
}

BoolKeyBlock bool_key_block(const Cell* c) {
    BoolKeyBlock k;
    switch (c->enc()) {
        case Encoding::Constant:
            k.constant = true;
            k.value = (c->child & 0xFF) != 0;
            break;
        // Eight lanes to a byte, rounded up: 10 lanes take 2 bytes.
        case Encoding::BoolBits: k.bits = copy_payload(c, 0, (c->lanes + 7) / 8); break;
        default: stop_unreachable("bool sort key encoding " + std::to_string(c->encoding));
    }
    return k;
}

// Text counterpart of int_key_block. Sym8 and Sym8For blocks stay as packed 64-bit words and are
// unpacked per lookup in key_str_at; Dict and GlobalDict blocks share one decoded table through
// the cache.
StrKeyBlock str_key_block(const Cell* c, DictValueCache& cache) {
    StrKeyBlock k;
    const uint64_t n = c->lanes;
    switch (c->enc()) {
        case Encoding::Views: {
            k.tag = StrKeyBlock::Tag::Plain;
            if (c->payload_len < VIEW_BYTES * n) slice_end_failure(VIEW_BYTES * n, c->payload_len);
            k.plain.ends.reserve(n);
            for (uint64_t i = 0; i < n; ++i) k.plain.push(view_str(c, i));
            break;
        }
        case Encoding::Constant:
            k.tag = StrKeyBlock::Tag::Constant;
            // Copied into the block's own string, since the view aliases the cell's payload.
            k.constant = std::string(str_constant_bytes(c));
            break;
        case Encoding::Sym8:
            k.tag = StrKeyBlock::Tag::Sym8;
            if (c->payload_len < 8 * n) slice_end_failure(8 * n, c->payload_len);
            k.symbols.resize(n);
            std::memcpy(k.symbols.data(), c->payload, 8 * n);
            break;
        case Encoding::Sym8For: {
            k.tag = StrKeyBlock::Tag::Sym8For;
            if (c->payload_len < FOR_HEADER) slice_end_failure(FOR_HEADER, c->payload_len);
            ForView h = for_view(c);
            k.base = h.base;
            k.width = h.width;
            k.codes = copy_payload(c, FOR_HEADER, packed_len(n, h.width));
            break;
        }
        case Encoding::Dict:
        case Encoding::GlobalDict: {
            k.tag = StrKeyBlock::Tag::Dict;
            CellRef dict = dict_child(c);
            k.dict_codes = block_dict_codes(c, block_dict_width(c, dict.get()));
            k.dict = cached_global_dict_strings(dict.get(), cache);
            break;
        }
        default: stop_unreachable("text sort key encoding " + std::to_string(c->encoding));
    }
    return k;
}

}  // namespace

uint32_t SortDictCodes::at(uint64_t i) const {
    // Tests the end of the code, not its start. With width 2 and 6 bytes, code 2 ends at byte 6
    // and passes, while code 3 would end at byte 8 and stops.
    if ((i + 1) * width > bytes.size()) stop_index(bytes.size() / width, i);
    return load_code(bytes.data(), width, i);
}

// `raw` must hold lanes * width readable bytes. Only widths 1, 2 and 4 are accepted.
SortDictCodes dict_codes_from_bytes(const uint8_t* raw, uint64_t lanes, uint32_t width) {
    DV_ASSERT(width == 1 || width == 2 || width == 4);
    SortDictCodes d;
    d.width = width;
    d.bytes.assign(raw, raw + lanes * width);
    return d;
}

// Serves Dict and GlobalDict text alike, with the same address-keyed rule as cached_dict_ints. The
// table is filled before it is published as const, so blocks sharing it can read it from several
// threads.
std::shared_ptr<const StrTable> cached_global_dict_strings(const Cell* dict, DictValueCache& cache) {
    auto it = cache.strs.find(dict);
    if (it != cache.strs.end()) return it->second;
    auto decoded = vector_into_str(dict);
    auto table = std::make_shared<StrTable>();
    table->ends.reserve(decoded.values.size());
    for (const std::string& s : decoded.values) table->push(s);
    std::shared_ptr<const StrTable> shared = std::move(table);
    cache.strs.emplace(dict, shared);
    return shared;
}

// Encodes the column block by block, on several threads when sort_phase_threads grants more than
// one, then builds the row lookup in one pass. Blocks may have different encodings, but all hold
// the variant alternative that matches key.kind, which the typed comparators depend on.
SortKeyColumn sort_key_encode(const CellRef& column, uint64_t threads) {
    SortKeyColumn key;
    Kind kind = kind_from_byte(column->kind);
    switch (kind) {
        case Kind::Float: key.kind = SortKeyKind::Float; break;
        case Kind::Bool: key.kind = SortKeyKind::Bool; break;
        case Kind::Str: key.kind = SortKeyKind::Str; break;
        case Kind::Table: stop_unreachable("table columns never appear as a sort key");
        // The remaining kinds, such as Date, Timestamp and Time, are compared as their 64-bit
        // integers.
        default: key.kind = SortKeyKind::Int; break;
    }
    // These references keep the cells alive while blocks are built. The cache is declared after
    // them and so is destroyed first, which keeps its address keys valid.
    std::vector<CellRef> cells = compact_column(column);
    DictValueCache cache;
    auto build = [&](const Cell* c) {
        (void)encoding_from_byte(c->encoding);  // a corrupt encoding byte stops here
        KeyBlock b;
        b.lanes = c->lanes;
        switch (key.kind) {
            case SortKeyKind::Int: b.acc = int_key_block(c, cache); break;
            case SortKeyKind::Float: b.acc = float_key_block(c); break;
            case SortKeyKind::Bool: b.acc = bool_key_block(c); break;
            case SortKeyKind::Str: b.acc = str_key_block(c, cache); break;
        }
        // Only a block with a mask gets validity bytes; an empty vector stands for no nulls. The
        // full MASK_BYTES are copied whatever the lane count.
        if (const uint8_t* m = block_mask(c)) b.validity.assign(m, m + MASK_BYTES);
        return b;
    };
    const uint64_t parts = sort_phase_threads(column->lanes, threads);
    if (parts <= 1) {
        key.blocks.reserve(cells.size());
        for (const CellRef& cell : cells) key.blocks.push_back(build(cell.get()));
    } else {
        // Every dictionary is decoded first, so the blocks, built on scoped
        // threads, only read the cache.
        for (const CellRef& cell : cells) {
            const Cell* c = cell.get();
            (void)encoding_from_byte(c->encoding);
            // Other encodings never touch the cache. An integer GlobalDict block passes this test
            // but is not decoded below; build then stops on it.
            if (c->enc() != Encoding::Dict && c->enc() != Encoding::GlobalDict) continue;
            if (key.kind == SortKeyKind::Str) {
                CellRef dict = dict_child(c);
                (void)cached_global_dict_strings(dict.get(), cache);
            } else if (key.kind == SortKeyKind::Int && c->enc() == Encoding::Dict) {
                CellRef dict = dict_child(c);
                (void)cached_dict_ints(dict.get(), cache);
            }
        }
        // Sized up front so that each thread assigns to its own elements and the vector never
        // reallocates under them.
        key.blocks.resize(cells.size());
        for_each_range(cells.size(), parts, [&](uint64_t, uint64_t lo, uint64_t hi) {
            for (uint64_t i = lo; i < hi; ++i) key.blocks[i] = build(cells[i].get());
        });
    }
    uint64_t start = 0;
    key.block_starts.reserve(key.blocks.size());
    for (const KeyBlock& b : key.blocks) {
        key.block_starts.push_back(start);
        start += b.lanes;
        // The mere presence of a mask clears the flag, even if every bit in it is set. That only
        // costs the faster comparators, whereas a flag wrongly left set would let nulls be
        // compared as values.
        if (!b.validity.empty()) key.no_nulls = 0;
    }
    // One entry per BLOCK_LANES rows, rounded up, naming the block that holds the page's first
    // row. Writing B for BLOCK_LANES, blocks of B/2, B and B/2 lanes start at 0, B/2 and 3B/2; the
    // two pages begin at rows 0 and B, so page_index is {0, 1}.
    const uint64_t pages = (start + BLOCK_LANES - 1) / BLOCK_LANES;
    key.page_index.reserve(pages);
    uint64_t blk = 0;
    for (uint64_t p = 0; p < pages; ++p) {
        while (blk + 1 < key.blocks.size() && key.block_starts[blk + 1] <= p * BLOCK_LANES) ++blk;
        key.page_index.push_back(blk);
    }
    return key;
}

// Starts at the block holding the page's first row and walks forward to the last block starting at
// or before `row`. In the B/2, B, B/2 example, row 3B/2 is on page 1, starts from block 1 and
// steps once to block 2, lane 0. Because equal starts are stepped over, empty blocks are skipped.
std::pair<uint64_t, uint64_t> locate_key_block(const SortKeyColumn& key, uint64_t row) {
    const uint64_t page = row / BLOCK_LANES;
    if (page >= key.page_index.size()) stop_index(key.page_index.size(), page);
    uint64_t b = key.page_index[page] + 1;
    const uint64_t count = key.blocks.size();
    while (b < count && key.block_starts[b] <= row) ++b;
    const uint64_t blk = b - 1;
    const uint64_t lane = row - key.block_starts[blk];
    // Catches a row past the column's end that still falls on the last, partly filled page, which
    // the page check lets through.
    if (lane >= key.blocks[blk].lanes) stop_index(key.blocks[blk].lanes, lane);
    return {blk, lane};
}

// Reads one lane without expanding the block. Plain, Constant, Sequence and For take constant
// time, Delta sums codes from a checkpoint, and Rle does a binary search. The caller ensures that
// `i` is below the block's lane count.
int64_t key_int_at(const IntKeyBlock& b, uint64_t i) {
    using T = IntKeyBlock::Tag;
    switch (b.tag) {
        case T::Plain: return b.values[i];
        case T::Constant: return b.a;
        // Unsigned arithmetic gives the two's complement result for negative steps too: base 10,
        // step -3, lane 2 gives 4.
        case T::Sequence: return int64_t(uint64_t(b.a) + uint64_t(i) * uint64_t(b.b));
        case T::For:
            // Width 0 means every lane equals the base, so no codes are read.
            if (b.width == 0) return b.a;
            return int64_t(uint64_t(b.a) +
                           read_bits(b.codes.data(), b.codes.size(), b.width, width_mask(b.width), i * b.width));
        case T::Delta: {
            if (i == 0) return b.a;
            // The checkpoint at or before the lane; fewer than DELTA_CHECKPOINT_LANES steps remain
            // from there.
            const uint64_t c = i / DELTA_CHECKPOINT_LANES;
            if (c >= b.values.size()) stop_index(b.values.size(), c);
            uint64_t v = uint64_t(b.values[c]);
            const uint64_t from = c * DELTA_CHECKPOINT_LANES;
            // With no codes each step is min_delta, so the rest is a multiplication. Five lanes
            // past a checkpoint of 40 with min_delta 2 gives 50.
            if (b.width == 0) return int64_t(v + uint64_t(b.b) * (i - from));
            const uint64_t mask = width_mask(b.width);
            // Code k (k >= 1) of lane k is stored at position k - 1.
            for (uint64_t k = from + 1; k <= i; ++k)
                v += uint64_t(b.b) + read_bits(b.codes.data(), b.codes.size(), b.width, mask, (k - 1) * b.width);
            return int64_t(v);
        }
        case T::Rle: {
            // Run ends are exclusive, so the wanted run is the first whose end is greater than the
            // lane. With ends {3, 5}, lane 2 is in run 0, lane 3 in run 1, and lane 5 is out of
            // range and stops.
            auto it = std::upper_bound(b.run_ends.begin(), b.run_ends.end(), uint32_t(i));
            if (it == b.run_ends.end()) stop_index(b.run_ends.size(), i);
            return b.values[size_t(it - b.run_ends.begin())];
        }
        case T::Dict: {
            uint32_t code = b.dict_codes.at(i);
            // Codes come straight from the block's bytes, so each is checked against the
            // dictionary before use.
            if (code >= b.dict->size()) stop_index(b.dict->size(), code);
            return (*b.dict)[code];
        }
    }
    stop_unreachable("integer key block tag");
}

// Plain, Constant and Dict results point into the key block or its shared dictionary and stay
// valid as long as those do. Sym8 results are unpacked into the KeyStr's own buffer, so a view of
// one must not outlive the KeyStr.
KeyStr key_str_at(const StrKeyBlock& b, uint64_t i) {
    KeyStr out;
    using T = StrKeyBlock::Tag;
    uint64_t sym = 0;
    switch (b.tag) {
        case T::Plain: {
            std::string_view s = b.plain.at(i);
            out.ptr = s.data();
            out.len = uint32_t(s.size());
            return out;
        }
        case T::Constant:
            out.ptr = b.constant.data();
            out.len = uint32_t(b.constant.size());
            return out;
        case T::Dict: {
            uint32_t code = b.dict_codes.at(i);
            if (code >= b.dict->size()) stop_index(b.dict->size(), code);
            std::string_view s = b.dict->at(code);
            out.ptr = s.data();
            out.len = uint32_t(s.size());
            return out;
        }
        case T::Sym8: sym = b.symbols[i]; break;
        case T::Sym8For:
            // Sym8For stores each packed word as an offset from the base; width 0 means every lane
            // is the base.
            sym = b.base + (b.width ? read_bits(b.codes.data(), b.codes.size(), b.width, width_mask(b.width), i * b.width)
                                    : 0);
            break;
    }
    // Marks the bytes as lying in `buf`, as `ptr` is not set on this path.
    out.held = true;
    out.len = unpack_sym8(sym, out.buf);
    return out;
}

namespace {

inline double float_at(const FloatKeyBlock& b, uint64_t lane) { return b.constant ? b.value : b.values[lane]; }
inline uint8_t bool_at(const BoolKeyBlock& b, uint64_t lane) {
    // The lowest bit comes first: lane 10 is bit 2 of byte 1.
    return b.constant ? b.value : uint8_t((b.bits[lane >> 3] >> (lane & 7)) & 1);
}

template <class T>
inline int8_t cmp3(const T& x, const T& y) {
    return x < y ? -1 : (y < x ? 1 : 0);
}

// Compares bytes as unsigned values, and a text that is a prefix of another sorts before it.
inline int8_t cmp_str(std::string_view x, std::string_view y) {
    int c = x.compare(y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Ascending comparison of lane la of block A with lane lb of block B, both of kind K.
template <SortKeyKind K>
inline int8_t compare_values(const KeyBlock& A, uint64_t la, const KeyBlock& B, uint64_t lb) {
    // K must match the alternative the blocks hold, because the get_if results are dereferenced
    // directly. Values are compared after decoding, so the two blocks may have different
    // encodings.
    if constexpr (K == SortKeyKind::Int) {
        return cmp3(key_int_at(*std::get_if<IntKeyBlock>(&A.acc), la), key_int_at(*std::get_if<IntKeyBlock>(&B.acc), lb));
    } else if constexpr (K == SortKeyKind::Float) {
        // Floats go through float_total_order because a plain < is false both ways for NaN. NaN
        // would then tie with every number, which breaks the consistent order std::stable_sort
        // requires.
        return cmp3(float_total_order(float_at(*std::get_if<FloatKeyBlock>(&A.acc), la)),
                    float_total_order(float_at(*std::get_if<FloatKeyBlock>(&B.acc), lb)));
    } else if constexpr (K == SortKeyKind::Bool) {
        return cmp3(bool_at(*std::get_if<BoolKeyBlock>(&A.acc), la), bool_at(*std::get_if<BoolKeyBlock>(&B.acc), lb));
    } else {
        // Named locals, because the views taken below may point into their buffers.
        KeyStr x = key_str_at(*std::get_if<StrKeyBlock>(&A.acc), la);
        KeyStr y = key_str_at(*std::get_if<StrKeyBlock>(&B.acc), lb);
        return cmp_str(x.view(), y.view());
    }
}

template <SortKeyKind K, bool Nulls>
inline int8_t compare_blocks(const KeyBlock& A, uint64_t la, const KeyBlock& B, uint64_t lb) {
    if constexpr (Nulls) {
        bool va = A.valid(la), vb = B.valid(lb);
        // Two nulls tie, and a null is less than any valid value. The Nulls = false form skips
        // this test and is correct only when neither lane is null.
        if (!va || !vb) return va == vb ? 0 : (va ? 1 : -1);
    }
    return compare_values<K>(A, la, B, lb);
}

// The typed single-key comparator family; the eight named members below.
template <SortKeyKind K, bool Nulls>
inline int8_t compare_rows_typed(const SortKeyColumn& k, uint64_t a, uint64_t b) {
    auto [ba, la] = locate_key_block(k, a);
    auto [bb, lb] = locate_key_block(k, b);
    return compare_blocks<K, Nulls>(k.blocks[ba], la, k.blocks[bb], lb);
}

// Checks for nulls regardless of no_nulls and returns the ascending order; compare_rows applies
// the direction.
inline int8_t compare_one_key(const SortKeyColumn& k, uint64_t a, uint64_t b) {
    switch (k.kind) {
        case SortKeyKind::Int: return compare_rows_typed<SortKeyKind::Int, true>(k, a, b);
        case SortKeyKind::Float: return compare_rows_typed<SortKeyKind::Float, true>(k, a, b);
        case SortKeyKind::Bool: return compare_rows_typed<SortKeyKind::Bool, true>(k, a, b);
        case SortKeyKind::Str: return compare_rows_typed<SortKeyKind::Str, true>(k, a, b);
    }
    stop_unreachable("sort key kind");
}

template <SortKeyKind K, bool Nulls, bool Desc>
void stable_sort_single(std::span<uint64_t> rows, const SortKeyColumn& k) {
    std::stable_sort(rows.begin(), rows.end(), [&k](uint64_t a, uint64_t b) {
        // Descending swaps the arguments instead of reversing a sorted result, so equal rows still
        // keep their incoming order.
        return Desc ? compare_rows_typed<K, Nulls>(k, b, a) < 0 : compare_rows_typed<K, Nulls>(k, a, b) < 0;
    });
}


// Gathers what a comparison needs first: the validity flag, two words of leading text and the
// length. Comparisons settled by these never go back to the key blocks. The row number stays with
// the item, both as the sort's result and for reading the full text when needed.
StrSortItem str_item(const SortKeyColumn& k, uint64_t row) {
    auto [b, lane] = locate_key_block(k, row);
    const KeyBlock& blk = k.blocks[b];
    const auto text = key_str_at(*std::get_if<StrKeyBlock>(&blk.acc), lane);  // may hold the bytes itself
    std::string_view v = text.view();
    return StrSortItem{text_word(v, 0), text_word(v, 8), row, uint32_t(v.size()), uint32_t(blk.valid(lane))};
}

void stable_sort_items(std::vector<StrSortItem>& items, const SortKeyColumn& k) {
    // Only the lowest bit of `descending` gives the direction. As in stable_sort_single, the
    // arguments are swapped so that ties stay in order.
    if (k.descending & 1)
        std::stable_sort(items.begin(), items.end(),
                         [&k](const StrSortItem& x, const StrSortItem& y) { return compare_str_items(k, y, x) < 0; });
    else
        std::stable_sort(items.begin(), items.end(),
                         [&k](const StrSortItem& x, const StrSortItem& y) { return compare_str_items(k, x, y) < 0; });
}

// A single text key sorts its rows as items.
void sort_single_str(std::span<uint64_t> rows, const SortKeyColumn& k) {
    std::vector<StrSortItem> items(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) items[i] = str_item(k, rows[i]);
    stable_sort_items(items, k);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = items[i].row;
}

// Picks the instantiation once per sort, so the null and direction flags are not tested again in
// each comparison. Text takes the item path, where validity is part of the item.
template <SortKeyKind K>
void sort_single_of_kind(std::span<uint64_t> rows, const SortKeyColumn& k) {
    if constexpr (K == SortKeyKind::Str) {
        sort_single_str(rows, k);
        return;
    }
    const bool nulls = !k.no_nulls, desc = (k.descending & 1) != 0;
    if (nulls) {
        if (desc) stable_sort_single<K, true, true>(rows, k);
        else stable_sort_single<K, true, false>(rows, k);
    } else {
        if (desc) stable_sort_single<K, false, true>(rows, k);
        else stable_sort_single<K, false, false>(rows, k);
    }
}

}  // namespace

// Each entry is a function name, its key kind and whether it checks nulls. These comparators
// return ascending order and ignore `descending`; the no_nulls ones must be used only on keys
// whose no_nulls flag is set.
#define DV_SORT_COMPARATORS(X)                              \
    X(compare_rows_int, SortKeyKind::Int, true)             \
    X(compare_rows_float, SortKeyKind::Float, true)         \
    X(compare_rows_bool, SortKeyKind::Bool, true)           \
    X(compare_rows_str, SortKeyKind::Str, true)             \
    X(compare_rows_int_no_nulls, SortKeyKind::Int, false)   \
    X(compare_rows_float_no_nulls, SortKeyKind::Float, false) \
    X(compare_rows_bool_no_nulls, SortKeyKind::Bool, false) \
    X(compare_rows_str_no_nulls, SortKeyKind::Str, false)
#define DV_DEFINE_COMPARATOR(name, kind, nulls) \
    int8_t name(const SortKeyColumn& k, uint64_t a, uint64_t b) { return compare_rows_typed<kind, nulls>(k, a, b); }
DV_SORT_COMPARATORS(DV_DEFINE_COMPARATOR)
#undef DV_DEFINE_COMPARATOR
#undef DV_SORT_COMPARATORS

int8_t compare_rows(std::span<const SortKeyColumn> keys, uint64_t a, uint64_t b) {
    // Keys are taken in order of priority, and a later key counts only when all earlier ones tie.
    for (const SortKeyColumn& k : keys) {
        int8_t r = compare_one_key(k, a, b);
        // Negating the result also moves nulls from first to last for a descending key.
        if (k.descending & 1) r = int8_t(-r);
        if (r != 0) return r;
    }
    return 0;
}

// Compares rows of two separately encoded columns of the same kind, as when ordering rows from
// different runs. The result is ascending whatever `descending` says, so the caller has to apply
// the direction.
int8_t compare_key_values(const SortKeyColumn& ka, uint64_t a, const SortKeyColumn& kb, uint64_t b) {
    if (ka.kind != kb.kind) stop_unreachable("a sort key's Kind is identical across runs");
    auto [xa, la] = locate_key_block(ka, a);
    auto [xb, lb] = locate_key_block(kb, b);
    const KeyBlock& A = ka.blocks[xa];
    const KeyBlock& B = kb.blocks[xb];
    switch (ka.kind) {
        case SortKeyKind::Int: return compare_blocks<SortKeyKind::Int, true>(A, la, B, lb);
        case SortKeyKind::Float: return compare_blocks<SortKeyKind::Float, true>(A, la, B, lb);
        case SortKeyKind::Bool: return compare_blocks<SortKeyKind::Bool, true>(A, la, B, lb);
        case SortKeyKind::Str: return compare_blocks<SortKeyKind::Str, true>(A, la, B, lb);
    }
    stop_unreachable("sort key kind");
}

void sort_row_indices(std::span<uint64_t> rows, std::span<const SortKeyColumn> keys) {
    if (rows.size() < 2) return;
    // A single key resolves its kind, direction and null handling before sorting; several keys go
    // through compare_rows, which decides them in every comparison.
    if (keys.size() == 1) {
        const SortKeyColumn& k = keys[0];
        switch (k.kind) {
            case SortKeyKind::Int: sort_single_of_kind<SortKeyKind::Int>(rows, k); return;
            case SortKeyKind::Float: sort_single_of_kind<SortKeyKind::Float>(rows, k); return;
            case SortKeyKind::Bool: sort_single_of_kind<SortKeyKind::Bool>(rows, k); return;
            case SortKeyKind::Str: sort_single_of_kind<SortKeyKind::Str>(rows, k); return;
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [keys](uint64_t a, uint64_t b) { return compare_rows(keys, a, b) < 0; });
}

// Returns the rows of [first, end) in key order, as row numbers of the whole column. They start
// out ascending, so the stable sort leaves ties in row order. An empty or reversed range gives an
// empty result.
std::vector<uint64_t> sort_chunk_thread(std::span<const SortKeyColumn> keys, uint64_t first, uint64_t end) {
    std::vector<uint64_t> rows;
    if (end <= first) return rows;
    rows.resize(end - first);
    for (uint64_t i = 0; i < rows.size(); ++i) rows[i] = first + i;
    sort_row_indices(rows, keys);
    return rows;
}

// Must agree with the full text comparison while reading the blocks as rarely as possible. The
// order is ascending with nulls first, and the tests run from cheapest to dearest.
int8_t compare_str_items(const SortKeyColumn& k, const StrSortItem& x, const StrSortItem& y) {
    if (x.valid != y.valid) return x.valid ? 1 : -1;
    if (!x.valid) return 0;
    if (x.prefix != y.prefix) return x.prefix < y.prefix ? -1 : 1;
    if (x.prefix2 != y.prefix2) return x.prefix2 < y.prefix2 ? -1 : 1;
    // Both words tie here, so the first 16 bytes match up to padding. If either text ends within
    // them, the length decides: a 16-byte text sorts before a 20-byte one that begins with it.
    // This relies on text_word padding short texts with zero bytes.
    if (x.len <= 16 || y.len <= 16) return cmp3(x.len, y.len);
    // Both texts are longer than 16 bytes and both rows are valid, so the form without null checks
    // can be used.
    return compare_rows_typed<SortKeyKind::Str, false>(k, x.row, y.row);
}

// Like sort_chunk_thread for one text key, but returns the items themselves, so the caller can go
// on comparing them with compare_str_items without building them again.
std::vector<StrSortItem> sort_str_items(const SortKeyColumn& k, uint64_t first, uint64_t end) {
    DV_ASSERT(k.kind == SortKeyKind::Str);
    std::vector<StrSortItem> items;
    if (end <= first) return items;
    items.resize(end - first);
    for (uint64_t r = first; r < end; ++r) items[r - first] = str_item(k, r);
    stable_sort_items(items, k);
    return items;
}

// ---- as-of readers ----

bool asof_key_valid(const SortKeyColumn& key, uint64_t row) {
    if (key.kind == SortKeyKind::Bool) stop_unreachable("bool is not an asof on-key");
    auto [b, lane] = locate_key_block(key, row);
    const KeyBlock& blk = key.blocks[b];
    if (!blk.valid(lane)) return false;
    if (key.kind == SortKeyKind::Float) {
        double v = float_at(*std::get_if<FloatKeyBlock>(&blk.acc), lane);
        // False only for NaN, so a NaN on-key counts as missing, just like a null.
        return v == v;
    }
    return true;
}

// Does not look at validity: whether the row holds a usable key is asof_key_valid's answer.
double asof_key_f64(const SortKeyColumn& key, uint64_t row) {
    if (key.kind != SortKeyKind::Float) stop_unreachable("f64 accessor used for a non-f64 asof on-key");
    auto [b, lane] = locate_key_block(key, row);
    return float_at(*std::get_if<FloatKeyBlock>(&key.blocks[b].acc), lane);
}

int64_t asof_key_i64(const SortKeyColumn& key, uint64_t row) {
    if (key.kind != SortKeyKind::Int) stop_unreachable("i64 accessor used for a non-i64 asof on-key");
    auto [b, lane] = locate_key_block(key, row);
    return key_int_at(*std::get_if<IntKeyBlock>(&key.blocks[b].acc), lane);
}

// ---- ordering proofs ----

namespace {
[[noreturn]] void not_orderable() {
    stop_unreachable("asof on-key must be orderable, see Kind::is_orderable");
}
}  // namespace

// True only when the block's own metadata shows its lanes ascending; false means not proven, not
// unsorted.
bool block_known_sorted(Kind kind, const Cell* block) {
    if ((block->attrs & 3) != attrs::SORTED) return false;
    Encoding enc = encoding_from_byte(block->encoding);
    switch (kind) {
        // The sorted flag alone is not enough for floats; a zone map is required too, since zone
        // maps carry no NaN.
        case Kind::Float: return (block->attrs & attrs::HAS_ZONEMAP) != 0;
        case Kind::Int:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time: {
            // Other integer encodings rely on the flag. A Sequence is also checked by its
            // arithmetic, because its values wrap in key_int_at when they pass the int64 range.
            if (enc != Encoding::Sequence) return true;
            int64_t step = int64_t(block->step);
            if (step < 0) return false;
            // Computed in 128 bits so the last value cannot overflow. A start of INT64_MAX - 1
            // with step 1 ends at INT64_MAX for 2 lanes and is accepted, but 3 lanes would pass it
            // and are refused. Zero lanes are handled apart because lanes - 1 would wrap.
            __int128 last = __int128(int64_t(block->child)) +
                            __int128(step) * __int128(block->lanes == 0 ? 0 : block->lanes - 1);
            return last >= INT64_MIN && last <= INT64_MAX;
        }
        case Kind::Str: return true;
        case Kind::Bool:
        case Kind::Table: not_orderable();
    }
    stop("valid kind");
}

// Proves order without reading values: each block must be sorted in itself, and each block's
// maximum must not exceed the next one's minimum. A false result only means that no proof was
// found. An empty column counts as sorted.
bool sorted_by_zonemaps(const CellRef& column) {
    if (column->lanes == 0) return true;
    Kind kind = kind_from_byte(column->kind);
    if (kind == Kind::Bool || kind == Kind::Table) not_orderable();
    // A single block has no neighbour to compare with, so its own proof is enough.
    if (column->enc() != Encoding::Directory) return block_known_sorted(kind, column.get());
    auto blocks = column->children();
    for (const Cell* b : blocks)
        if (!block_known_sorted(kind, b) || !(b->attrs & attrs::HAS_ZONEMAP)) return false;
    for (size_t i = 1; i < blocks.size(); ++i) {
        const Cell* p = blocks[i - 1];
        const Cell* q = blocks[i];
        if (!(p->attrs & attrs::HAS_ZONEMAP) || !(q->attrs & attrs::HAS_ZONEMAP)) stop("HAS_ZONEMAP checked by caller");
        bool ok;
        if (kind == Kind::Float) {
            // Zone maps carry no NaN but either zero for a block of both:
            // equal zeros at a bound prove nothing about -0.0 before +0.0.
            double pm = std::bit_cast<double>(p->max), qm = std::bit_cast<double>(q->min);
            // Equal bounds are accepted unless they are zero: 5.0 next to 5.0 passes, but 0.0 next
            // to 0.0 fails, because -0.0 == 0.0 hides which zero either bound was.
            ok = pm < qm || (pm == qm && pm != 0.0);
        } else if (kind == Kind::Str) {
            ok = p->max <= q->min;
        } else {
            // The bounds are cast to signed before comparing; as unsigned words, -1 would rank
            // above every positive value.
            ok = int64_t(p->max) <= int64_t(q->min);
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace dravik
