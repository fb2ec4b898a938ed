// Leaf decoders. Cell leaves are read by their encoding's payload layout;
// constant, sequence and null leaves are filled without touching a cell.
// Cells reaching here were built or validated by the engine, so payloads are
// checked once per block (never per lane) against what the layout needs.
#include "scratch/scratch.h"

#include <bit>
#include <cstring>

#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "strviews/kernels.h"
#include "strviews/strviews.h"

namespace dravik {
namespace {

[[noreturn]] void not_implemented(const char* op, const Cell* c) {
    stop(std::string("not implemented: ") + op + " for " + std::string(encoding_name(c->enc())));
}

// Zero bytes may come with a null payload, but a non-zero need requires both the length and a
// pointer. Callers use it before they read the payload.
void need_payload(const Cell* c, uint64_t bytes) {
    if (c->payload_len < bytes || (bytes && !c->payload)) [[unlikely]]
        stop("range end index " + std::to_string(bytes) + " out of range for slice of length " +
             std::to_string(c->payload_len));
}

// The mask ends up MASK_BYTES long whatever its earlier size, and the bits past the leaf's last
// lane get the same value as the rest.
void fill_mask(std::vector<uint8_t>& mask, uint8_t byte) { mask.assign(MASK_BYTES, byte); }

// The view points into the cell's payload, so callers build their own string from it before the
// cell can go away.
std::string_view constant_str(const Cell* c) {
    need_payload(c, c->child);
    return {reinterpret_cast<const char*>(c->payload), size_t(c->child)};
}

// The string is built from an explicit length, so the buffer needs no terminator.
void append_sym8_string(std::vector<std::string>& out, uint64_t sym) {
    char b[8];
    uint32_t len = unpack_sym8(sym, b);
    out.emplace_back(b, len);
}

// Fills the values only. Nulls are the caller's concern through `mask_from_cell`, and a null lane
// keeps whatever value its encoding yields.
void cell_into_int(const Cell* c, uint64_t n, std::vector<int64_t>& values) {
    switch (c->enc()) {
        case Encoding::Plain: {
            need_payload(c, 8 * n);
            values.resize(n);
            // An empty leaf may have a null payload, and memcpy must not be given null pointers
            // even for zero bytes.
            if (n) std::memcpy(values.data(), c->payload, 8 * n);
            return;
        }
        case Encoding::Constant:
            values.assign(n, int64_t(c->child));
            return;
        case Encoding::Sequence: {
            values.resize(n);
            // Unsigned arithmetic makes overflow wrap instead of being undefined. A negative step
            // works the same way: start 10 and step -3 give 10, 7, 4.
            uint64_t v = c->child;
            for (uint64_t i = 0; i < n; ++i, v += c->step) values[i] = int64_t(v);
            return;
        }
        case Encoding::For: {
            need_payload(c, FOR_HEADER);
            ForView h = for_view(c);
            // The walker appends, so values left from an earlier leaf have to go first.
            values.clear();
            unpack_chunks_codes_u64(h.codes, h.codes_len, h.width, n, int64_t(h.base), values);
            return;
        }
        case Encoding::Delta: {
            need_payload(c, DELTA_HEADER);
            DeltaView h = delta_view(c);
            values.resize(n);
            // Leaving here keeps an empty leaf from writing `values[0]` and keeps `n - 1` below
            // from wrapping to a huge count.
            if (n == 0) return;
            values[0] = h.first;
            uint64_t running = uint64_t(h.first);
            uint64_t i = 1;
            int64_t* out = values.data();
            // Lane 0 comes from the header and each later lane adds `min_delta` plus its code to
            // the one before. With first 100, min_delta -2 and codes 5, 0, 3 the lanes are 100,
            // 103, 101, 102.
            const uint64_t md = uint64_t(h.min_delta);
            // Only n - 1 codes are stored. `running` and `i` live outside the callback because the
            // sum and the output position carry on from one chunk to the next.
            unpack_chunks(h.codes, h.codes_len, h.width, n - 1, [&](std::span<const uint64_t> codes) {
                for (uint64_t code : codes) {
                    running += md + code;
                    out[i++] = int64_t(running);
                }
            });
            return;
        }
        case Encoding::Dict: {
            const Cell* dict = c->child_cell();
            DV_ASSERT_MSG(dict != nullptr, "a Dict cell has its dictionary");
            // Integer dictionary codes take one byte per lane, so n bytes suffice and a code can
            // name at most entry 255.
            need_payload(c, n);
            Leaf dl{LeafTag::Cell, 0, uint64_t(dict), 0, 0, dict->lanes};
            std::vector<int64_t> dvals;
            std::vector<uint8_t> dmask;
            // The dictionary is itself a cell and is decoded as a leaf of its own, with its own
            // lane count. Its mask is dropped here; the lanes' validity comes from the outer cell.
            leaf_into_int(dl, dict->lanes, dvals, dmask);
            values.resize(n);
            for (uint64_t i = 0; i < n; ++i) {
                uint8_t code = c->payload[i];
                // The check runs for null lanes too, so their codes must also lie inside the
                // dictionary.
                if (code >= dvals.size()) [[unlikely]]
                    stop_index(dvals.size(), code);
                values[i] = dvals[code];
            }
            return;
        }
        case Encoding::Rle: {
            // The run count must be in the payload before it can be read and used to size the
            // second check.
            need_payload(c, 4);
            uint32_t runs = rle_run_count(c);
            need_payload(c, RLE_HEADER + RLE_RUN_BYTES * uint64_t(runs));
            values.clear();
            for (uint32_t j = 0; j < runs; ++j) {
                // `values` never holds more than n entries here, so the subtraction below cannot
                // wrap. With n = 10 and 7 lanes filled, a run of 4 stops.
                uint64_t len = rle_run_len(c, j);
                // Runs must cover exactly the leaf: a longer total would overrun
                // the caller's lane count, a shorter one leave lanes undefined.
                if (len > n - values.size()) [[unlikely]]
                    stop_assert("Rle run lengths add up to the block's lanes");
                values.insert(values.end(), len, rle_run_value(c, j));
            }
            if (values.size() != n) [[unlikely]]
                stop_assert("Rle run lengths add up to the block's lanes");
            return;
        }
        default:
            not_implemented("leaf_into_int", c);
    }
}

}  // namespace

bool mask_from_cell(const Cell* cell, std::vector<uint8_t>& mask) {
    if (const uint8_t* m = block_mask(cell)) {
        // The mask is copied, so `cell_into_str` can later clear bits in it without changing the
        // cell.
        mask.assign(m, m + MASK_BYTES);
        // True does not prove that a null exists: a cell mask with all bits set gives true as
        // well.
        return true;
    }
    fill_mask(mask, 0xFF);
    return false;
}

bool leaf_into_int(const Leaf& leaf, uint64_t n, std::vector<int64_t>& values, std::vector<uint8_t>& mask) {
    switch (leaf.tag) {
        case LeafTag::IntConst:
            values.assign(n, leaf.int_value());
            fill_mask(mask, 0xFF);
            return false;
        case LeafTag::Sequence: {
            values.resize(n);
            uint64_t v = leaf.value;
            for (uint64_t i = 0; i < n; ++i, v += uint64_t(leaf.step)) values[i] = int64_t(v);
            fill_mask(mask, 0xFF);
            return false;
        }
        case LeafTag::Null:
            // Null lanes still get a defined value, so code that computes over all lanes before
            // looking at the mask reads zeros.
            values.assign(n, 0);
            fill_mask(mask, 0x00);
            return true;
        case LeafTag::Cell: {
            bool nulls = mask_from_cell(leaf.cell(), mask);
            cell_into_int(leaf.cell(), n, values);
            return nulls;
        }
        default:
            stop("kind mismatch in leaf_into_int");
    }
}

bool leaf_into_float(const Leaf& leaf, uint64_t n, std::vector<double>& values, std::vector<uint8_t>& mask) {
    switch (leaf.tag) {
        case LeafTag::FloatConst:
            // `value` carries the bit pattern of the double, so it is reinterpreted, not
            // converted: 1.0 is held as 0x3FF0000000000000.
            values.assign(n, std::bit_cast<double>(leaf.value));
            fill_mask(mask, 0xFF);
            return false;
        case LeafTag::Null:
            values.assign(n, 0.0);
            fill_mask(mask, 0x00);
            return true;
        case LeafTag::Cell: {
            const Cell* c = leaf.cell();
            bool nulls = mask_from_cell(c, mask);
            switch (c->enc()) {
                case Encoding::Plain:
                    need_payload(c, 8 * n);
                    values.resize(n);
                    if (n) std::memcpy(values.data(), c->payload, 8 * n);
                    break;
                case Encoding::Constant:
                    values.assign(n, std::bit_cast<double>(c->child));
                    break;
                default:
                    not_implemented("leaf_into_float", c);
            }
            return nulls;
        }
        default:
            stop("kind mismatch in leaf_into_float");
    }
}

bool leaf_into_bool(const Leaf& leaf, uint64_t n, std::vector<uint8_t>& values, std::vector<uint8_t>& mask) {
    switch (leaf.tag) {
        case LeafTag::BoolConst:
            values.assign(n, leaf.bool_value ? 1 : 0);
            fill_mask(mask, 0xFF);
            return false;
        case LeafTag::Null:
            values.assign(n, 0);
            fill_mask(mask, 0x00);
            return true;
        case LeafTag::Cell: {
            const Cell* c = leaf.cell();
            bool nulls = mask_from_cell(c, mask);
            switch (c->enc()) {
                case Encoding::Constant:
                    // Only the low byte of `child` counts: 0x01 gives true and 0x100 gives false.
                    values.assign(n, (c->child & 0xFF) ? 1 : 0);
                    break;
                case Encoding::BoolBits:
                    // The bitmap has MASK_BYTES bytes, so a larger lane count would index past the
                    // part checked below.
                    if (n > BLOCK_LANES) [[unlikely]]
                        stop_index(MASK_BYTES, n / 8);
                    // The full bitmap is required even when n is small.
                    need_payload(c, MASK_BYTES);
                    values.resize(n);
                    // Bits are expanded to one byte per lane, lowest bit first: lane 10 reads byte
                    // 1, bit 2.
                    for (uint64_t i = 0; i < n; ++i) values[i] = (c->payload[i >> 3] >> (i & 7)) & 1;
                    break;
                default:
                    not_implemented("leaf_into_bool", c);
            }
            return nulls;
        }
        default:
            stop("kind mismatch in leaf_into_bool");
    }
}

// Goes through `leaf_into_str`, so a dictionary may use the string encodings that decoder handles.
// The entries are owned copies, and the dictionary's null flag and mask are dropped.
std::vector<std::string> dict_str_entries(const Cell* c) {
    const Cell* dict = c->child_cell();
    DV_ASSERT_MSG(dict != nullptr, "a Dict cell has its dictionary");
    Leaf dl{LeafTag::Cell, 0, uint64_t(dict), 0, 0, dict->lanes};
    std::vector<std::string> entries;
    std::vector<uint8_t> dmask;
    leaf_into_str(dl, dict->lanes, entries, dmask);
    return entries;
}

namespace {

// Returns whether lanes the mask shows valid were found null (a GlobalDict
// code whose dictionary entry is null), their mask bits cleared.
bool cell_into_str(const Cell* c, uint64_t n, std::vector<std::string>& values, std::vector<uint8_t>& mask) {
    // Most arms append, so the vector must start empty.
    values.clear();
    switch (c->enc()) {
        case Encoding::Constant: {
            std::string_view s = constant_str(c);
            values.assign(n, std::string(s));
            return false;
        }
        case Encoding::Dict: {
            std::vector<std::string> dvals = dict_str_entries(c);
            // Codes are as wide as the dictionary's lane count requires, so the payload need is n
            // * cw and not n as for integer dictionaries.
            uint32_t cw = dict_code_width(c->child_cell()->lanes);
            need_payload(c, n * cw);
            values.reserve(n);
            for (uint64_t i = 0; i < n; ++i) {
                uint32_t code = load_code(c->payload, cw, i);
                if (code >= dvals.size()) [[unlikely]]
                    stop_index(dvals.size(), code);
                values.push_back(dvals[code]);
            }
            return false;
        }
        case Encoding::Sym8: {
            need_payload(c, 8 * n);
            values.reserve(n);
            for (uint64_t i = 0; i < n; ++i) append_sym8_string(values, load_le<uint64_t>(c->payload + 8 * i));
            return false;
        }
        case Encoding::Views: {
            // The heap starts after n views, so n must be the lane count the cell was laid out
            // with. A different n would read heap bytes as views or the reverse.
            uint64_t heap_at = VIEW_BYTES * n;
            need_payload(c, heap_at + c->child);
            values.reserve(n);
            for (uint64_t i = 0; i < n; ++i) {
                const uint8_t* v = c->payload + VIEW_BYTES * i;
                uint32_t len = load_le<uint32_t>(v);
                if (len <= VIEW_INLINE) {
                    values.emplace_back(reinterpret_cast<const char*>(v + 4), len);
                } else {
                    uint64_t off = load_le<uint64_t>(v + 8);
                    // The length is compared with what is left after the offset, so a large offset
                    // cannot wrap around into range.
                    if (off > c->child || len > c->child - off) [[unlikely]]
                        stop("range end index " + std::to_string(off + len) + " out of range for slice of length " +
                             std::to_string(c->child));
                    values.emplace_back(reinterpret_cast<const char*>(c->payload + heap_at + off), len);
                }
            }
            return false;
        }
        case Encoding::GlobalDict: {
            const Cell* dict = c->child_cell();
            if (!dict) stop("a loaded GlobalDict cell has its child");
            // The dictionary is used through its cached views and is not decoded into strings for
            // each block.
            StrViewsRc dv = cached_str_views(dict);
            uint32_t cw = global_dict_block_code_width(c);
            need_payload(c, n * cw);
            // The copy helpers receive a bare mask pointer and clear bits in it, so the mask must
            // already be filled and must cover all n lanes.
            DV_ASSERT(mask.size() >= MASK_BYTES && n <= BLOCK_LANES);
            uint8_t* m = mask.data();
            // Codes are 1, 2 or 4 bytes wide, and each width has its own copy helper. Its result
            // is passed on as the null flag of this function.
            switch (cw) {
                case 1: return dict_copy_entries_u8(*dv, {c->payload, n}, values, m);
                case 2: return dict_copy_entries_u16(*dv, {reinterpret_cast<const uint16_t*>(c->payload), n}, values, m);
                default: return dict_copy_entries_u32(*dv, {reinterpret_cast<const uint32_t*>(c->payload), n}, values, m);
            }
        }
        case Encoding::Sym8For: {
            need_payload(c, FOR_HEADER);
            ForView h = for_view(c);
            // The cell's lane count sizes both the packed codes and the output here, so it must
            // equal n for the caller to receive n strings.
            uint64_t lanes = c->lanes;
            need_payload(c, FOR_HEADER + packed_len(lanes, h.width));
            values.reserve(lanes);
            LeafStrSym8Step step{&values, h.base};
            if (h.width == 0) {
                // At width 0 no codes are stored and every lane is the base symbol. The walker in
                // the other branch takes widths from 1.
                for (uint64_t i = 0; i < lanes; ++i) append_sym8_string(values, h.base);
            } else {
                unpack_each_sym8_bytes(h.codes, packed_len(lanes, h.width), h.width, lanes, step);
            }
            return false;
        }
        default:
            not_implemented("leaf_into_str", c);
    }
}

}  // namespace

bool leaf_into_str(const Leaf& leaf, uint64_t n, std::vector<std::string>& values, std::vector<uint8_t>& mask) {
    switch (leaf.tag) {
        case LeafTag::StrConst: {
            const Cell* c = leaf.cell();
            // A Constant cell with enough lanes has one string and a mask that covers n lanes, so
            // it keeps validity per lane. Otherwise one lane decides for all.
            if (c->enc() == Encoding::Constant && c->lanes >= n) {
                bool nulls = mask_from_cell(c, mask);
                values.assign(n, std::string(constant_str(c)));
                return nulls;
            }
            // The one lane of a broadcast column, which may be held in any
            // shape: decode that lane and let it decide every lane.
            std::vector<Leaf> leaves;
            vector_leaves(c, leaves);
            DV_ASSERT(!leaves.empty());
            std::vector<std::string> first;
            leaf_into_str(leaves[0], leaves[0].lanes, first, mask);
            // `mask` serves as scratch for the inner decode, so lane 0's bit must be read before
            // `fill_mask` overwrites it.
            bool valid = mask[0] & 1;
            // A null lane gives n empty strings, so the values stay defined under the all-zero
            // mask.
            values.assign(n, valid ? first[0] : std::string());
            fill_mask(mask, valid ? 0xFF : 0x00);
            return !valid;
        }
        case LeafTag::Null:
            values.assign(n, std::string());
            fill_mask(mask, 0x00);
            return true;
        case LeafTag::Cell: {
            // The mask must be in place first, because the GlobalDict arm clears bits in it for
            // null dictionary entries. Either source of nulls sets the flag.
            bool nulls = mask_from_cell(leaf.cell(), mask);
            nulls |= cell_into_str(leaf.cell(), n, values, mask);
            return nulls;
        }
        default:
            stop("kind mismatch in leaf_into_str");
    }
}

NarrowWidth narrow_sequence(int64_t start, int64_t step, uint64_t n, NarrowInts& narrow) {
    // The last lane is n - 1 steps from the start. An empty sequence uses 0, as n - 1 would wrap.
    uint64_t k = n <= 1 ? 0 : n - 1;
    // 128-bit arithmetic holds the exact end point even where start + step * k leaves the int64
    // range, so the test below sees the true value.
    __int128 end = __int128(start) + __int128(step) * __int128(k);
    __int128 span = end >= start ? end - start : __int128(start) - end;
    // Full values are written if the end lies outside int64, where lanes wrap, or if the offsets
    // would not fit in 32 bits.
    if (end < INT64_MIN || end > INT64_MAX || span >= (__int128(1) << 32)) {
        narrow.values64.resize(n);
        uint64_t v = uint64_t(start);
        for (uint64_t i = 0; i < n; ++i, v += uint64_t(step)) narrow.values64[i] = int64_t(v);
        narrow.base = 0;
        return NarrowWidth::I64;
    }
    // The base is the smaller end, so offsets are never negative. Start 100, step -10, n = 5 ends
    // at 60: base is 60, the first offset 40, and the codes are 40, 30, 20, 10, 0.
    int64_t base = end < start ? int64_t(end) : start;
    narrow.base = base;
    uint64_t first = uint64_t(start) - uint64_t(base);
    auto fill = [&](auto& vec) {
        using T = typename std::remove_reference_t<decltype(vec)>::value_type;
        vec.resize(n);
        // The offset is stepped in 64 bits and cut to T on storing. A falling sequence adds a
        // wrapped negative step, which is exact because the true offsets stay within the span.
        uint64_t v = first;
        for (uint64_t i = 0; i < n; ++i, v += uint64_t(step)) vec[i] = T(v);
    };
    // The span is the largest offset, so 255 still fits in a byte and 256 moves on to 16 bits.
    if (span < 256) {
        fill(narrow.codes8);
        return NarrowWidth::U8;
    }
    if (span < 65536) {
        fill(narrow.codes16);
        return NarrowWidth::U16;
    }
    fill(narrow.codes32);
    return NarrowWidth::U32;
}

// The width is chosen from the leaf's form and header without scanning values. Arrays not named by
// the returned width may hold data from an earlier call and must not be read.
std::pair<NarrowWidth, bool> leaf_into_int_narrow(const Leaf& leaf, uint64_t n, NarrowInts& narrow,
                                                  std::vector<uint8_t>& mask) {
    switch (leaf.tag) {
        case LeafTag::IntConst:
            // A repeated value needs no information per lane: zero codes plus the value as base
            // give it back.
            narrow.codes8.assign(n, 0);
            narrow.base = leaf.int_value();
            fill_mask(mask, 0xFF);
            return {NarrowWidth::U8, false};
        case LeafTag::Null:
            narrow.codes8.assign(n, 0);
            narrow.base = 0;
            fill_mask(mask, 0x00);
            return {NarrowWidth::U8, true};
        case LeafTag::Sequence:
            fill_mask(mask, 0xFF);
            return {narrow_sequence(leaf.int_value(), leaf.step, n, narrow), false};
        case LeafTag::Cell: {
            const Cell* c = leaf.cell();
            switch (c->enc()) {
                case Encoding::Constant: {
                    bool nulls = mask_from_cell(c, mask);
                    narrow.codes8.assign(n, 0);
                    narrow.base = int64_t(c->child);
                    return {NarrowWidth::U8, nulls};
                }
                case Encoding::Sequence:
                    fill_mask(mask, 0xFF);
                    return {narrow_sequence(int64_t(c->child), int64_t(c->step), n, narrow), false};
                case Encoding::For: {
                    bool nulls = mask_from_cell(c, mask);
                    need_payload(c, FOR_HEADER);
                    ForView h = for_view(c);
                    // The base stays separate, so packed codes go straight into the narrow array
                    // without an addition per lane.
                    narrow.base = int64_t(h.base);
                    // The packed width picks the array: 8 bits still fit in `codes8`, while 9 go
                    // to `codes16` and 17 to `codes32`.
                    if (h.width <= 8) {
                        narrow.codes8.clear();
                        narrow.codes8.reserve(n);
                        unpack_chunks_codes_u8(h.codes, h.codes_len, h.width, n, narrow.codes8);
                        return {NarrowWidth::U8, nulls};
                    }
                    if (h.width <= 16) {
                        narrow.codes16.clear();
                        narrow.codes16.reserve(n);
                        unpack_chunks_codes_u16(h.codes, h.codes_len, h.width, n, narrow.codes16);
                        return {NarrowWidth::U16, nulls};
                    }
                    if (h.width <= 32) {
                        narrow.codes32.clear();
                        narrow.codes32.reserve(n);
                        unpack_chunks_codes_u32(h.codes, h.codes_len, h.width, n, narrow.codes32);
                        return {NarrowWidth::U32, nulls};
                    }
                    narrow.values64.clear();
                    narrow.values64.reserve(n);
                    unpack_chunks_codes_u64(h.codes, h.codes_len, h.width, n, int64_t(h.base), narrow.values64);
                    // The walker has already added the base to these values. Resetting it keeps
                    // `narrow_ints_widen` from adding it twice.
                    narrow.base = 0;
                    return {NarrowWidth::I64, nulls};
                }
                default: {
                    // Other encodings have no narrow path, so they are decoded to full values.
                    // This call also fills the mask.
                    bool nulls = leaf_into_int(leaf, n, narrow.values64, mask);
                    narrow.base = 0;
                    return {NarrowWidth::I64, nulls};
                }
            }
        }
        default:
            stop("kind mismatch in leaf_into_int_narrow");
    }
}

// `out` must not be one of the arrays in `narrow`, since it is emptied before they are read.
void narrow_ints_widen(const NarrowInts& narrow, NarrowWidth width, std::vector<int64_t>& out) {
    out.clear();
    auto widen = [&](const auto& vec) {
        out.resize(vec.size());
        const uint64_t base = uint64_t(narrow.base);
        // The sum is unsigned so that it wraps: base -5 and code 7 give 2. For I64 the base is 0
        // and the values pass through unchanged.
        for (size_t i = 0; i < vec.size(); ++i) out[i] = int64_t(base + uint64_t(vec[i]));
    };
    switch (width) {
        case NarrowWidth::U8: widen(narrow.codes8); break;
        case NarrowWidth::U16: widen(narrow.codes16); break;
        case NarrowWidth::U32: widen(narrow.codes32); break;
        case NarrowWidth::I64: widen(narrow.values64); break;
    }
}

// ---- walker instances ----

namespace {
// Appends without clearing, so callers empty `out` first. The cast keeps the low bits of a code,
// which loses nothing as long as w does not exceed the width of T.
template <class T>
void codes_into(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n, std::vector<T>& out) {
    unpack_chunks(bytes, byte_len, w, n, [&](std::span<const uint64_t> codes) {
        // The buffer relies on `unpack_chunks` handing over at most 32 codes at a time. Converting
        // there allows one bulk insert per chunk.
        T buf[32];
        for (size_t j = 0; j < codes.size(); ++j) buf[j] = T(codes[j]);
        out.insert(out.end(), buf, buf + codes.size());
    });
}
}  // namespace

void unpack_chunks_codes_u8(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n,
                            std::vector<uint8_t>& out) {
    codes_into(bytes, byte_len, w, n, out);
}
void unpack_chunks_codes_u16(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n,
                             std::vector<uint16_t>& out) {
    codes_into(bytes, byte_len, w, n, out);
}
void unpack_chunks_codes_u32(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n,
                             std::vector<uint32_t>& out) {
    codes_into(bytes, byte_len, w, n, out);
}
void unpack_chunks_codes_u64(const uint8_t* bytes, uint64_t byte_len, uint32_t w, uint64_t n, int64_t base,
                             std::vector<int64_t>& out) {
    // The base is added as unsigned, so a negative base or a sum past the int64 range wraps with
    // defined behaviour.
    const uint64_t b = uint64_t(base);
    unpack_chunks(bytes, byte_len, w, n, [&](std::span<const uint64_t> codes) {
        int64_t buf[32];
        for (size_t j = 0; j < codes.size(); ++j) buf[j] = int64_t(b + codes[j]);
        out.insert(out.end(), buf, buf + codes.size());
    });
}

void unpack_each_sym8_bytes(const uint8_t* codes, uint64_t code_bytes, uint32_t w, uint64_t n,
                            LeafStrSym8Step& step) {
    std::vector<std::string>& out = *step.out;
    const uint64_t base = step.base;
    // Base plus code is the packed symbol itself, which is then unpacked to its string. Strings
    // are appended in lane order after whatever `out` already holds.
    unpack_each(codes, code_bytes, w, n, [&](uint64_t code) { append_sym8_string(out, base + code); });
}

}  // namespace dravik
