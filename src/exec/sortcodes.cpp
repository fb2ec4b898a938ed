// Per-key sort codes, byte planning and packing, and the radix sort.
#include "exec/sortcodes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "decode/decode.h"
#include "kernels/permute.h"
#include "mask.h"
#include "pipeline/vector.h"
#include "scratch/scratch.h"

namespace dravik {

namespace {

// XOR with this top bit turns signed order into unsigned order: -1 becomes 0x7FFF...FF and 0
// becomes 0x8000...00, so the codes compare correctly as plain uint64_t.
constexpr uint64_t SIGN = 0x8000000000000000ull;

// Does not return, so the code after a length check may read the payload up to the checked end.
[[noreturn]] void slice_end_failure(uint64_t end, uint64_t len) {
    stop("range end index " + std::to_string(end) + " out of range for slice of length " + std::to_string(len));
}


// Maps a double to an unsigned code in numeric order. A negative value has all its bits flipped,
// so a larger magnitude gets a smaller code; any other value just gets the top bit set. For
// example -1.0 (0xBFF0...) becomes 0x400F..., below 1.0 (0x3FF0...), which becomes 0xBFF0....
inline uint64_t float_code(double v) {
    uint64_t x = std::bit_cast<uint64_t>(v);
    return (x & SIGN) ? ~x : (x | SIGN);
}

// Validity bytes of `lanes` rows from a block mask (all 1 without one) at out;
// returns whether a row is null.
bool mask_validity_into(const uint8_t* mask, uint64_t lanes, uint8_t* out, std::vector<uint8_t>& scratch) {
    if (!mask) {
        std::memset(out, 1, lanes);
        return false;
    }
    // The buffer is shared between calls, so it is emptied first; the copy below reads the rows'
    // bytes from its front.
    scratch.clear();
    mask_to_bytes(mask, MASK_BYTES, lanes, scratch);
    std::memcpy(out, scratch.data(), lanes);
    return !mask_all_valid(mask, lanes);
}

// Null rows get code 0.
void clear_null_codes(uint64_t* codes, const uint8_t* valid, uint64_t lanes) {
    // Branch-free: 0 - 1 is all ones and keeps the code, 0 - 0 is zero and clears it. Code 0 is
    // also the code of the smallest int64, so only the validity byte tells a null from that value.
    for (uint64_t i = 0; i < lanes; ++i) codes[i] &= uint64_t(0) - uint64_t(valid[i] != 0);
}

// The codes and validity bytes of Int-like leaves, each written at its
// offset; returns whether a row is null.
bool int_leaf_codes(std::span<const Leaf> leaves, uint64_t* codes, uint8_t* valid) {
    // These buffers are declared outside the loop so that their storage is reused from leaf to
    // leaf.
    NarrowInts narrow;
    std::vector<uint8_t> mask, scratch;
    std::vector<uint64_t> delta;
    bool any_null = false;
    for (const Leaf& leaf : leaves) {
        const Cell* c = leaf.tag == LeafTag::Cell ? leaf.cell() : nullptr;
        if (c) (void)encoding_from_byte(c->encoding);  // a corrupt encoding byte stops here
        uint64_t* out = codes + leaf.offset;
        uint8_t* ov = valid + leaf.offset;
        const uint64_t lanes = leaf.lanes;
        bool nulls;
        if (c && c->enc() == Encoding::Rle) {
            RleRuns runs = rle_runs(c);
            uint64_t at = 0;
            for (size_t j = 0; j < runs.values.size(); ++j) {
                // Run ends are exclusive row numbers within the leaf. Values {5, 7} with ends {3,
                // 4} give rows 0 to 2 the code of 5 and row 3 the code of 7. The assertion stands
                // before the writes so that a run can't pass the leaf's end, and the one after the
                // loop ensures that no row is left unwritten.
                const uint64_t until = runs.ends[j];
                DV_ASSERT(until <= lanes);
                const uint64_t code = uint64_t(runs.values[j]) ^ SIGN;
                for (; at < until; ++at) out[at] = code;
            }
            DV_ASSERT(at == lanes);
            nulls = mask_validity_into(block_mask(c), lanes, ov, scratch);
        } else if (c && c->enc() == Encoding::Delta) {
            if (c->payload_len < DELTA_HEADER) slice_end_failure(DELTA_HEADER, c->payload_len);
            DeltaView h = delta_view(c);
            delta.clear();
            // The first value comes from the header, so only lanes - 1 deltas are unpacked and the
            // leaf must have at least one row. With first 10, min_delta 2 and packed codes 0 and
            // 3, the values are 10, 12 and 17.
            delta.push_back(uint64_t(h.first) ^ SIGN);
            int64_t running = h.first;
            DeltaSortCodeState st{&running, &h.min_delta, &delta};
            unpack_chunks_sort_codes_delta(h.codes, h.codes_len, h.width, lanes - 1, st);
            DV_ASSERT(delta.size() == lanes);
            std::memcpy(out, delta.data(), 8 * lanes);
            // This branch takes a Delta leaf as having no nulls: it marks all rows valid without
            // looking for a block mask.
            std::memset(ov, 1, lanes);
            nulls = false;
        } else {
            auto [width, has_mask] = leaf_into_int_narrow(leaf, lanes, narrow, mask);
            // The base is added as unsigned, so a negative base or a wrapping sum is well defined
            // and still gives the right 64-bit pattern before the sign flip.
            const uint64_t base = uint64_t(narrow.base);
            // Generic over the element type, so each width below gets its own loop and the switch
            // runs once per leaf, not once per row.
            auto put = [&](const auto& vals) {
                for (uint64_t i = 0; i < lanes; ++i) out[i] = (base + uint64_t(vals[i])) ^ SIGN;
            };
            switch (width) {
                case NarrowWidth::U8: put(narrow.codes8); break;
                case NarrowWidth::U16: put(narrow.codes16); break;
                case NarrowWidth::U32: put(narrow.codes32); break;
                case NarrowWidth::I64: put(narrow.values64); break;
            }
            nulls = mask_validity_into(has_mask ? mask.data() : nullptr, lanes, ov, scratch);
        }
        if (nulls) clear_null_codes(out, ov, lanes);
        any_null |= nulls;
    }
    return any_null;
}

// Text keys: Constant (short, no zero byte), Sym8 and Sym8For blocks only.
// The validity is kept once any block carries a null mask.
bool str_codes(const CellRef& column, uint64_t* codes, RawArray<uint8_t>& validity, uint64_t threads) {
    // Collects the blocks first, as their lengths fix where each one writes. Threads can then fill
    // separate parts of the codes without any shared position.
    std::vector<const Cell*> blocks;
    if (column->enc() == Encoding::Directory)
        for (const Cell* b : column->children()) blocks.push_back(b);
    else if (column->lanes > 0)
        blocks.push_back(column.get());
    // Running row offsets: blocks of 4, 2 and 5 rows give 0, 4, 6 and 11, the last of which must
    // equal the column's row count.
    std::vector<uint64_t> at(blocks.size() + 1, 0);
    bool masks = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
        at[i + 1] = at[i] + blocks[i]->lanes;
        masks |= block_mask(blocks[i]) != nullptr;
    }
    DV_ASSERT(at.back() == column->lanes);
    // Allocated for the whole column before the threads start. A block without a mask must then
    // still fill its part with 1, which mask_validity_into does for a null mask.
    if (masks) validity = raw_array<uint8_t>(column->lanes);
    const uint64_t parts = sort_phase_threads(column->lanes, threads);
    // One flag per range, as bytes: the packed bits of a vector<bool> could not be written by
    // several threads at once.
    std::vector<uint8_t> ok(parts, 1);
    for_each_range(blocks.size(), parts, [&](uint64_t k, uint64_t lo, uint64_t hi) {
        std::vector<uint64_t> scratch;
        std::vector<uint8_t> bytes;
        for (uint64_t i = lo; i < hi; ++i) {
            const Cell* b = blocks[i];
            CellRef hold = CellRef::retain(const_cast<Cell*>(b));
            if (!str_block_codes(b, codes + at[i], scratch)) {
                // A single block without codes makes the whole key fail. This range stops here
                // while others may go on, so after a false result the codes are only partly
                // written and must not be used.
                ok[k] = 0;
                return;
            }
            if (masks) {
                uint8_t* ov = validity.get() + at[i];
                if (mask_validity_into(block_mask(b), b->lanes, ov, bytes)) clear_null_codes(codes + at[i], ov, b->lanes);
            }
        }
    });
    return std::all_of(ok.begin(), ok.end(), [](uint8_t v) { return v != 0; });
}

// A key's codes at codes[0..lanes) and its validity bytes (left null when no
// row is null); false when the key has no codes.
bool encode_codes_into(const CellRef& column, uint64_t* codes, RawArray<uint8_t>& validity,
                       uint64_t threads) {
    // An empty validity tells the caller that there are no nulls, so a leftover array must go
    // first.
    validity.reset();
    const uint64_t lanes = column->lanes;
    const uint64_t parts = sort_phase_threads(lanes, threads);
    Kind kind = kind_from_byte(column->kind);
    switch (kind) {
        case Kind::Table: return false;
        case Kind::Str: return str_codes(column, codes, validity, threads);
        case Kind::Bool:
        case Kind::Float: {
            validity = raw_array<uint8_t>(lanes);
            bool all;
            if (kind == Kind::Bool) {
                RawArray<uint8_t> v = raw_array<uint8_t>(lanes);
                all = decode_lanes_into(column.get(), v.get(), validity.get(), parts);
                for_each_range(lanes, parts, [&](uint64_t, uint64_t lo, uint64_t hi) {
                    // Reduces any nonzero byte to 1, so a Bool key has at most two distinct codes
                    // and needs at most one bit when packed.
                    for (uint64_t i = lo; i < hi; ++i) codes[i] = v[i] ? 1 : 0;
                });
            } else {
                RawArray<double> v = raw_array<double>(lanes);
                all = decode_lanes_into(column.get(), v.get(), validity.get(), parts);
                for_each_range(lanes, parts, [&](uint64_t, uint64_t lo, uint64_t hi) {
                    for (uint64_t i = lo; i < hi; ++i) codes[i] = float_code(v[i]);
                });
            }
            if (all) {
                // Dropping the array matters beyond memory: build_sort_codes spends one key bit on
                // each key that has a validity array.
                validity.reset();
            } else {
                for_each_range(lanes, parts, [&](uint64_t, uint64_t lo, uint64_t hi) {
                    // The decoded value under a null is not part of the key. Clearing it makes all
                    // nulls equal and keeps stray byte values out of the survey that sets the
                    // key's width.
                    clear_null_codes(codes + lo, validity.get() + lo, hi - lo);
                });
            }
            return true;
        }
        default: {
            validity = raw_array<uint8_t>(lanes);
            std::vector<Leaf> leaves;
            vector_leaves(column.get(), leaves);
            std::vector<uint8_t> nulls(parts, 0);
            const std::span<const Leaf> ls(leaves);
            for_each_range(leaves.size(), parts, [&](uint64_t k, uint64_t lo, uint64_t hi) {
                // Each call gets the array starts, not shifted pointers, because a leaf's offset
                // counts from the column's start. Leaves cover different rows, so the ranges do
                // not write over each other.
                nulls[k] = int_leaf_codes(ls.subspan(lo, hi - lo), codes, validity.get());
            });
            if (std::none_of(nulls.begin(), nulls.end(), [](uint8_t v) { return v != 0; })) validity.reset();
            return true;
        }
    }
}

}  // namespace

// Writes one order-preserving word per row of a text block, or returns false when the block's
// encoding or text has no such word. Nulls are not handled here; str_codes clears their codes
// afterwards.
bool str_block_codes(const Cell* b, uint64_t* out, std::vector<uint64_t>& scratch) {
    const uint64_t lanes = b->lanes;
    switch (encoding_from_byte(b->encoding)) {
        case Encoding::Constant: {
            // For a Constant block `child` is the byte length of the one text in the payload. It
            // is packed once and repeated for all rows.
            if (b->payload_len < b->child) slice_end_failure(b->child, b->payload_len);
            auto sym = pack_sym8({reinterpret_cast<const char*>(b->payload), size_t(b->child)});
            if (!sym) return false;
            std::fill(out, out + lanes, *sym);
            return true;
        }
        case Encoding::Sym8:
            if (b->payload_len < 8 * lanes) slice_end_failure(8 * lanes, b->payload_len);
            std::memcpy(out, b->payload, 8 * lanes);
            return true;
        case Encoding::Sym8For: {
            if (b->payload_len < FOR_HEADER) slice_end_failure(FOR_HEADER, b->payload_len);
            ForView h = for_view(b);
            // With width 0 there are no packed codes to read: all rows equal the base.
            if (h.width == 0) {
                std::fill(out, out + lanes, h.base);
            } else {
                uint64_t len = packed_len(lanes, h.width);
                if (h.width <= 64 && FOR_HEADER + len > b->payload_len) slice_end_failure(FOR_HEADER + len, b->payload_len);
                // unpack_each_sort_codes appends, so words left by an earlier block would shift
                // this block's rows and break the size assertion.
                scratch.clear();
                Sym8SortCodeEnv env{&scratch, &h.base};
                unpack_each_sort_codes(h.codes, len, h.width, lanes, env);
                DV_ASSERT(scratch.size() == lanes);
                std::memcpy(out, scratch.data(), 8 * lanes);
            }
            return true;
        }
        default: return false;
    }
}

// Single-threaded form that returns its own vectors. The validity vector stays empty when
// encode_codes_into leaves no validity array, so an empty vector means no nulls.
std::optional<KeyCodes> encode_key_codes(const CellRef& column, uint64_t n) {
    (void)n;
    KeyCodes k;
    RawArray<uint8_t> validity;
    k.codes.resize(column->lanes);
    if (!encode_codes_into(column, k.codes.data(), validity, 1)) return std::nullopt;
    if (validity) k.validity.assign(validity.get(), validity.get() + column->lanes);
    return k;
}

namespace {

// The informative byte positions of n codes, most significant first (in row
// ranges on `parts` threads, each finding the positions that vary in it and
// surveying only those in one read); `bits` gets the bits their ranks take.
std::vector<CodeByte> survey_code_bytes(const uint64_t* codes, uint64_t n, uint64_t parts, uint32_t& bits) {
    // Each range has 32 words: 8 byte positions times 256 bits, one bit per byte value seen. They
    // start at zero, so a range without rows adds nothing to the union.
    std::vector<std::array<uint64_t, 32>> seen_parts(parts);
    for_each_range(n, parts, [&](uint64_t k, uint64_t lo, uint64_t hi) {
        if (lo >= hi) return;
        // The positions whose byte differs from the range's first code (one
        // vectorised pass): only they are surveyed row by row, the others
        // hold the first code's byte.
        const uint64_t x0 = codes[lo];
        // A bit set in `diff` means that some code differs from the first in that bit. Codes
        // 0x0105 and 0x0107 give 0x02, so only position 0 varies; position 1 is recorded once with
        // the value 0x01.
        uint64_t diff = 0;
        for (uint64_t i = lo; i < hi; ++i) diff |= codes[i] ^ x0;
        uint32_t varying[8];
        uint32_t count = 0;
        // Plain byte stores (no read-modify-write chain per position), folded into bits after.
        uint8_t hit[8][256] = {};
        for (uint32_t pos = 0; pos < 8; ++pos) {
            if ((diff >> (8 * pos)) & 0xFF) varying[count++] = pos;
            else hit[pos][(x0 >> (8 * pos)) & 0xFF] = 1;
        }
        // The count is a template argument, so the inner loop has a fixed length that can be
        // unrolled. The switch below picks the instance once per range; its default is the case of
        // all 8 positions.
        auto mark = [&]<uint32_t C>() {
            for (uint64_t i = lo; i < hi; ++i) {
                const uint64_t x = codes[i];
                for (uint32_t j = 0; j < C; ++j) hit[varying[j]][(x >> (8 * varying[j])) & 0xFF] = 1;
            }
        };
        switch (count) {
            case 0: break;
            case 1: mark.template operator()<1>(); break;
            case 2: mark.template operator()<2>(); break;
            case 3: mark.template operator()<3>(); break;
            case 4: mark.template operator()<4>(); break;
            case 5: mark.template operator()<5>(); break;
            case 6: mark.template operator()<6>(); break;
            case 7: mark.template operator()<7>(); break;
            default: mark.template operator()<8>(); break;
        }
        uint64_t seen[8][4] = {};
        for (int pos = 0; pos < 8; ++pos)
            for (int v = 0; v < 256; ++v) seen[pos][v >> 6] |= uint64_t(hit[pos][v]) << (v & 63);
        std::memcpy(seen_parts[k].data(), seen, sizeof seen);
    });
    // The union has to come before positions are dropped: a byte can be constant within each range
    // and still differ between ranges, as when one holds only 3 and the next only 4.
    uint64_t seen[8][4] = {};
    for (const auto& sp : seen_parts)
        for (int w = 0; w < 32; ++w) seen[w / 4][w % 4] |= sp[size_t(w)];
    std::vector<CodeByte> out;
    bits = 0;
    // Goes from the top byte down, so the ranks can be joined in the order of the result and still
    // compare like the codes.
    for (int pos = 7; pos >= 0; --pos) {
        uint32_t count = 0;
        // Ranks number the byte values that occur in ascending order, which keeps their order.
        // Values 3, 10 and 200 get ranks 0, 1 and 2 and need 2 bits instead of 8.
        CodeByte cb;
        cb.index = uint32_t(pos);
        for (int v = 0; v < 256; ++v)
            if ((seen[pos][v >> 6] >> (v & 63)) & 1) cb.rank[v] = uint8_t(count++);
        // A position with the same value in all rows cannot order anything, so it takes no bits.
        if (count <= 1) continue;
        // Bits needed for the highest rank, count - 1: 2 values take 1 bit, 3 take 2, 17 take 5
        // and 256 take 8.
        cb.bits = 32 - uint32_t(std::countl_zero(count - 1));
        bits += cb.bits;
        out.push_back(cb);
    }
    return out;
}

// Joins the ranks of a code's informative bytes, first entry highest. Rank 2 in 2 bits followed by
// rank 1 in 1 bit gives (2 << 1) | 1 = 5. With no informative bytes the result is 0.
inline uint64_t ranked_code(const std::vector<CodeByte>& bytes, uint64_t c) {
    uint64_t j = 0;
    for (const CodeByte& cb : bytes) j = (j << cb.bits) | cb.rank[(c >> (8 * cb.index)) & 0xFF];
    return j;
}


// Longest text a wide key codes exactly (its first two words).
constexpr uint64_t TEXT_PREFIX_BYTES = 16;

// One code array of a key: its codes, their informative bytes and bits.
struct SubCode {
    // Not owned: points into PlannedKey::owned or, for the first key with codes, into the `first`
    // array of build_sort_codes. That storage must stay in place as long as the pointer is used.
    const uint64_t* codes = nullptr;
    std::vector<CodeByte> bytes;
    uint32_t bits = 0;
};

// A key with codes has one entry in `subs`; a text key without codes has three, most significant
// first. `width` is the sum of their bits plus one for a validity array.
struct PlannedKey {
    RawArray<uint64_t> owned[3];
    RawArray<uint8_t> validity;
    std::vector<SubCode> subs;
    uint32_t width = 0;
    bool descending = false;
    // A text key without codes: its prefix words, length and long rows.
    bool text = false;
    bool any_long = false;
    SortKeyColumn key;
    RawVector<uint8_t> long_rows;
};

// A text's first 16 bytes as two big-endian words, zero-padded. `room`
// bytes may be read from p on (at least the text's own); with 16 of them
// the words are two loads, masked past the text.
inline void text_prefix_words(const char* p, uint64_t size, uint64_t room, uint64_t& w0, uint64_t& w1) {
    // Fewer than 16 readable bytes means that two 8-byte loads could run past the buffer, so the
    // words are built from the text's own bytes.
    if (room < TEXT_PREFIX_BYTES) {
        const std::string_view v(p, size);
        w0 = text_word(v, 0);
        w1 = text_word(v, 8);
        return;
    }
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    // After the swap the text's first byte is the word's top byte, so comparing the words as
    // integers compares the texts byte by byte.
    a = __builtin_bswap64(a);
    b = __builtin_bswap64(b);
    // Keep the top `k` bytes of a word (k up to 8).
    auto keep = [](uint64_t w, uint64_t k) { return k >= 8 ? w : k == 0 ? 0 : w & ~(~uint64_t(0) >> (8 * k)); };
    // The loads may have picked up bytes of the following text, which must be cleared. For a
    // 3-byte text the first word keeps only its top 3 bytes and the second becomes 0.
    w0 = keep(a, size);
    w1 = keep(b, size > 8 ? size - 8 : 0);
}

// The prefix codes of one text: words, length up to 17 and whether it is longer than 16 bytes.
struct TextPrefix {
    uint64_t w0 = 0, w1 = 0;
    uint32_t len = 0;
    uint8_t long_text = 0;
};
inline TextPrefix text_prefix_of(const char* p, uint64_t size, uint64_t room) {
    TextPrefix t;
    text_prefix_words(p, size, room, t.w0, t.w1);
    // The length separates texts that zero padding makes equal: "a" and "a" followed by a zero
    // byte have the same words but lengths 1 and 2. All texts over 16 bytes share length 17, so
    // two of them with equal words stay tied here and need their full texts compared.
    t.len = uint32_t(std::min<uint64_t>(size, TEXT_PREFIX_BYTES + 1));
    t.long_text = size > TEXT_PREFIX_BYTES;
    return t;
}

// A text key without codes as three code arrays: its first 16 bytes as two
// big-endian words and its length up to 17 (all 0 for a null row), read
// block by block on `parts` threads. Plain blocks read their texts in place;
// a dictionary met by two blocks in a row (or small) has its entries' codes
// worked out once per thread and looked up by code.
void plan_text_prefix(const CellRef& column, uint64_t n, uint64_t parts, uint64_t threads, PlannedKey& p) {
    p.text = true;
    p.key = sort_key_encode(column, threads);
    // For a key after the first, this also replaces the array that the failed try in
    // encode_codes_into has partly written.
    for (auto& o : p.owned) o = raw_array<uint64_t>(n);
    p.long_rows.resize(n);
    if (!p.key.no_nulls) p.validity = raw_array<uint8_t>(n);
    uint64_t* w0 = p.owned[0].get();
    uint64_t* w1 = p.owned[1].get();
    uint64_t* len = p.owned[2].get();
    uint8_t* valid = p.validity.get();
    uint8_t* longr = p.long_rows.data();
    const SortKeyColumn& key = p.key;
    std::vector<uint8_t> longs(parts, 0);
    for_each_range(key.blocks.size(), parts, [&](uint64_t k, uint64_t lo, uint64_t hi) {
        // `memo` holds the entries of `memo_dict`, while `last_dict` is the dictionary of the
        // latest Dict block, memoised or not. Both are compared by address.
        const StrTable* memo_dict = nullptr;
        const StrTable* last_dict = nullptr;
        std::vector<TextPrefix> memo;
        uint8_t any_long = 0;
        auto put = [&](uint64_t r, const TextPrefix& t) {
            w0[r] = t.w0;
            w1[r] = t.w1;
            len[r] = t.len;
            longr[r] = t.long_text;
        };
        for (uint64_t i = lo; i < hi; ++i) {
            const KeyBlock& blk = key.blocks[i];
            const StrKeyBlock& sb = std::get<StrKeyBlock>(blk.acc);
            const uint64_t at = key.block_starts[i];
            const uint64_t lanes = blk.lanes;
            using T = StrKeyBlock::Tag;
            if (sb.tag == T::Plain && sb.plain.size() >= lanes) {
                const char* bytes = sb.plain.bytes.data();
                const uint64_t total = sb.plain.bytes.size();
                for (uint64_t lane = 0; lane < lanes; ++lane) {
                    // Ends are exclusive, and a text starts where the one before it ends: ends {3,
                    // 3, 7} are texts of 3, 0 and 4 bytes. The bounds are checked before the bytes
                    // are read.
                    const uint64_t b = lane ? sb.plain.ends[lane - 1] : 0, e = sb.plain.ends[lane];
                    if (b > e || e > total) stop_index(total, e);
                    // Passing the rest of the buffer as room lets short texts take the two-load
                    // path too; only texts starting in the last 15 bytes take the slow one. Null
                    // rows are coded here as well and zeroed further down.
                    put(at + lane, text_prefix_of(bytes + b, e - b, total - b));
                }
            } else if (sb.tag == T::Dict && sb.dict &&
                       (sb.dict.get() == last_dict || sb.dict->size() <= lanes) &&
                       sb.dict_codes.bytes.size() >= lanes * sb.dict_codes.width) {
                // Coding all entries pays off when there are no more of them than rows in this
                // block, or when the Dict block before it had the same dictionary. Otherwise the
                // block falls to the row-by-row branch.
                const StrTable& d = *sb.dict;
                // Blocks in a row with the same dictionary keep the memo, so its entries are
                // worked out once per range.
                if (memo_dict != &d) {
                    memo.resize(d.size());
                    const char* bytes = d.bytes.data();
                    const uint64_t total = d.bytes.size();
                    for (uint64_t c = 0; c < d.size(); ++c) {
                        const uint64_t b = c ? d.ends[c - 1] : 0, e = d.ends[c];
                        if (b > e || e > total) stop_index(total, e);
                        memo[c] = text_prefix_of(bytes + b, e - b, total - b);
                    }
                    memo_dict = &d;
                }
                const uint8_t* cb = sb.dict_codes.bytes.data();
                const uint32_t width = sb.dict_codes.width;
                const uint64_t size = memo.size();
                for (uint64_t lane = 0; lane < lanes; ++lane) {
                    const uint32_t code = load_code(cb, width, lane);
                    if (code < size) put(at + lane, memo[code]);
                    else if (blk.valid(lane)) stop_index(size, code);
                    else put(at + lane, TextPrefix{});  // a null lane's code is not read
                }
            } else {
                // Handles whatever the two fast branches turn down. Nulls are skipped before the
                // text is looked up, and the room is the text's own size, so no byte beyond it is
                // read.
                for (uint64_t lane = 0; lane < lanes; ++lane) {
                    if (!blk.valid(lane)) {
                        put(at + lane, TextPrefix{});
                        continue;
                    }
                    const KeyStr t = key_str_at(sb, lane);
                    const std::string_view v = t.view();
                    put(at + lane, text_prefix_of(v.data(), v.size(), v.size()));
                }
            }
            // Set even when the block took the row-by-row path: a second block with the same
            // dictionary then builds the memo, however large the dictionary is.
            if (sb.tag == T::Dict) last_dict = sb.dict.get();
            // Null rows code as all zeros.
            if (!blk.validity.empty()) {
                for (uint64_t lane = 0; lane < lanes; ++lane) {
                    const uint64_t r = at + lane;
                    const uint8_t ok = blk.valid(lane);
                    // The fast branches may have coded bytes stored under a null. Zeroing makes
                    // all null rows equal, and clearing the long flag before the loop below keeps
                    // them from setting `any_long`.
                    if (!ok) w0[r] = w1[r] = len[r] = 0, longr[r] = 0;
                    if (valid) valid[r] = ok;
                }
            } else if (valid) {
                // Other blocks have nulls or the array was already allocated, so this block's rows
                // must still be marked valid.
                std::memset(valid + at, 1, lanes);
            }
            for (uint64_t lane = 0; lane < lanes; ++lane) any_long |= longr[at + lane];
        }
        longs[k] = any_long;
    });
    p.any_long = std::any_of(longs.begin(), longs.end(), [](uint8_t v) { return v != 0; });
    // The order is that of significance: first word, second word, then length, which decides only
    // when both words are equal.
    for (int s = 0; s < 3; ++s) p.subs.push_back(SubCode{p.owned[s].get(), {}, 0});
}

// Wide keys from the planned keys; unplanned when they take more than
// WIDE_KEY_MAX_WORDS words.
void plan_wide(std::vector<PlannedKey>& plan, RawVector<uint64_t>& lead, WideKeys& wide) {
    // Next free bit, counted from the top of word 0, so fields placed earlier weigh more when the
    // words are compared in order.
    uint32_t pos = 0;
    WideKeys w;
    for (PlannedKey& p : plan) {
        // The validity bit goes above the key's codes. Ascending, a null has 0 and sorts before
        // the values; descending, pack flips the bit and nulls come last.
        if (p.validity) {
            WideKeys::Field f;
            f.valid = p.validity.get();
            f.bits = 1;
            f.pos = pos++;
            f.descending = p.descending;
            w.fields.push_back(std::move(f));
        }
        for (SubCode& s : p.subs) {
            if (s.bits == 0) continue;
            WideKeys::Field f;
            f.codes = s.codes;
            f.bytes = std::move(s.bytes);
            // Low bytes 0, 1, ... in which all 256 values occur rank as themselves.
            while (!f.bytes.empty() && f.bytes.back().index == f.raw_bytes && f.bytes.back().bits == 8 &&
                   f.bytes.back().rank[255] == 255) {
                // Only an unbroken run of full bytes from byte 0 upwards is taken out, since pack
                // copies those low bytes from the code in one go instead of ranking them one by
                // one.
                f.bytes.pop_back();
                ++f.raw_bytes;
            }
            // The width does not change with raw bytes: each still takes the 8 bits that its ranks
            // would have taken.
            f.bits = s.bits;
            f.pos = pos;
            f.descending = p.descending;
            pos += s.bits;
            w.fields.push_back(std::move(f));
        }
        if (p.text && p.any_long) {
            // Rounds up to a whole word so that the words before `end_word` hold this key and
            // those before it, and later keys start in a fresh word. With pos 70 it becomes 128
            // and end_word is 2. The full texts can thus be compared before any later key counts.
            pos = (pos + 63) / 64 * 64;
            WideKeys::Tie t;
            t.end_word = pos / 64;
            t.descending = p.descending;
            t.key = std::move(p.key);
            t.long_rows = std::move(p.long_rows);
            w.ties.push_back(std::move(t));
        }
    }
    const uint32_t words = std::max<uint32_t>(1, (pos + 63) / 64);
    // `wide` is assigned only at the end, so returning here leaves it as the caller passed it.
    if (words > WIDE_KEY_MAX_WORDS) return;
    w.words = words;
    w.bits = pos;
    // The fields point into the plan's arrays and, for a first key with codes, into `lead`. Moving
    // the arrays into the result keeps those pointers valid after the plan is gone.
    w.lead = std::move(lead);
    for (PlannedKey& p : plan) {
        for (auto& o : p.owned)
            if (o) w.codes.push_back(std::move(o));
        if (p.validity) w.validity.push_back(std::move(p.validity));
    }
    wide = std::move(w);
}

}  // namespace

// Writes one row's key into `words` words at `out`. The fields are joined with OR, so the words
// must be zeroed first.
void WideKeys::pack(uint64_t row, uint64_t* out) const {
    for (uint32_t i = 0; i < words; ++i) out[i] = 0;
    for (const Field& f : fields) {
        uint64_t j;
        if (!f.codes) {
            j = f.valid[row] != 0;
        } else {
            const uint64_t c = f.codes[row];
            const uint32_t raw = 8 * f.raw_bytes;
            // Ranks of the upper bytes go above the raw low bytes. The case of 8 raw bytes is
            // split off because a shift by 64 is undefined.
            j = raw == 64 ? c : (ranked_code(f.bytes, c) << raw) | (c & width_mask(raw));
        }
        // The complement within the field's own width reverses its order: in 3 bits, rank 2
        // becomes 5 and rank 5 becomes 2.
        if (f.descending) j = ~j & width_mask(f.bits);
        // Bits [pos, pos + bits) from the top of word 0; a field may span two words.
        const uint32_t word = f.pos / 64, off = f.pos % 64;
        if (off + f.bits <= 64) {
            out[word] |= j << (64 - off - f.bits);
        } else {
            // Splits a field over two words. At offset 60 with 10 bits, the top 4 bits end word 0
            // (j >> 6) and the low 6 start the next word (j << 58).
            out[word] |= j >> (off + f.bits - 64);
            out[word + 1] |= j << (128 - off - f.bits);
        }
    }
}

int8_t WideKeys::compare_tie(const Tie& t, uint64_t a, uint64_t b) const {
    // The kept texts are in ascending order, unlike the packed fields, which pack has already
    // complemented, so the direction is applied here.
    const int8_t r = compare_rows_str_no_nulls(t.key, a, b);
    return t.descending ? int8_t(-r) : r;
}

// Rows packed between two looks at the cancel flag.
constexpr uint64_t PACK_CANCEL_ROWS = 65536;

// Returns packed codes of at most 64 bits for the radix sort. Otherwise the result is empty, and
// `wide` may have been filled instead when the caller passed one. An empty result with `wide`
// untouched also covers no keys, no rows, cancellation and keys that all rows share.
std::optional<SortCodes> build_sort_codes(std::span<const SortCodeKey> keys, uint64_t n, uint64_t threads,
                                          WideKeys* wide, const std::atomic<uint8_t>* cancel) {
    auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    if (keys.empty() || n == 0) return std::nullopt;
    // Row numbers of the radix pairs are 32-bit: larger tables take the comparison sort.
    const bool radix = n < (uint64_t(1) << 32);
    if (!radix && !wide) return std::nullopt;
    const uint64_t parts = sort_phase_threads(n, threads);
    // The first key's codes are written over by the packed codes.
    RawVector<uint64_t> first;
    std::vector<PlannedKey> plan;
    plan.reserve(keys.size());
    uint32_t total = 0;
    bool text_prefix = false;
    for (const SortCodeKey& key : keys) {
        if (cancelled()) return std::nullopt;
        const CellRef& column = *key.column;
        const uint64_t lanes = column->lanes;
        // The loops below read rows 0 to n - 1 of each code array without checks, so a shorter
        // column has to stop here.
        if (lanes < n) stop_index(lanes, n - 1);
        PlannedKey p;
        p.descending = (key.descending & 1) != 0;
        uint64_t* dst;
        // Only the first key finds the plan empty, as each pass of the loop adds one entry.
        if (plan.empty()) {
            first.resize(lanes);
            dst = first.data();
        } else {
            p.owned[0] = raw_array<uint64_t>(lanes);
            dst = p.owned[0].get();
        }
        if (!encode_codes_into(column, dst, p.validity, parts)) {
            if (!wide || kind_from_byte(column->kind) != Kind::Str) return std::nullopt;
            plan_text_prefix(column, n, parts, threads, p);
            text_prefix = true;
        } else {
            p.subs.push_back(SubCode{dst, {}, 0});
        }
        for (SubCode& s : p.subs) {
            s.bytes = survey_code_bytes(s.codes, n, parts, s.bits);
            p.width += s.bits;
        }
        if (p.validity) p.width += 1;
        total += p.width;
        // The total only grows, so without `wide` there is no point in surveying the remaining
        // keys.
        if (total > 64 && !wide) return std::nullopt;
        plan.push_back(std::move(p));
    }
    // A text key coded by its prefix goes to wide keys even if it fits in 64 bits, since texts
    // over 16 bytes may need the full comparison. The checks above make sure that `wide` is set
    // whenever this is reached with a true condition.
    if (text_prefix || total > 64 || !radix) {
        plan_wide(plan, first, *wide);
        return std::nullopt;
    }
    if (total == 0 || cancelled()) return std::nullopt;
    // Packing: key k holds bits [R - B_k, R), the first key the most significant.
    std::vector<uint32_t> shifts;
    // Widths 5, 3 and 4 give a total of 12 and shifts of 7, 4 and 0.
    uint32_t remaining = total;
    for (const PlannedKey& p : plan) shifts.push_back(remaining -= p.width);
    uint64_t* out = first.data();
    for_each_range(n, parts, [&](uint64_t, uint64_t lo, uint64_t hi) {
        for (uint64_t g = lo; g < hi; ++g) {
            if ((g - lo) % PACK_CANCEL_ROWS == 0 && cancelled()) return;
            uint64_t code = 0;
            for (size_t k = 0; k < plan.size(); ++k) {
                const PlannedKey& p = plan[k];
                // Besides saving work, this avoids an undefined shift: a leading key of width 0
                // has shift 64 when the total is 64.
                if (p.width == 0) continue;
                // One code array is enough here, because plans with three-part text keys have
                // already left for plan_wide.
                const SubCode& s = p.subs[0];
                uint64_t j = p.validity ? uint64_t(p.validity[g] != 0) : 0;
                for (const CodeByte& cb : s.bytes) j = (j << cb.bits) | cb.rank[(s.codes[g] >> (8 * cb.index)) & 0xFF];
                if (p.descending) j = ~j & width_mask(p.width);
                code |= j << shifts[k];
            }
            // Written only after all keys of row g are read: `out` is also the first key's code
            // array, and its entry g is not needed again.
            out[g] = code;
        }
    });
    // A range that saw the flag has stopped early and left a mix of packed and unpacked codes,
    // which must not be returned.
    if (cancelled()) return std::nullopt;
    // The column may have more rows than n; the rest holds unpacked codes.
    first.resize(n);
    SortCodes result;
    result.bits = total;
    result.codes = std::move(first);
    return result;
}

namespace {

struct RadixPair {
    uint64_t code;
    uint32_t row;
};

// The radix sort over `codes`, its row order written to order[0..n) (which
// may be the codes' own storage: the codes are read once, first).
KernelResult<uint64_t> radix_into(std::span<const uint64_t> codes, uint32_t bits, const QueryCtx& ctx,
                                  uint64_t threads, uint64_t* order) {
    const uint64_t n = codes.size();
    DV_ASSERT(n < (uint64_t(1) << 32));
    if (ctx.is_cancelled()) return fail(KernelError::cancelled());
    const uint64_t P = sort_phase_threads(n, threads);
    // One pass per started byte: 12 bits take 2 passes. Bits above the last pass are not sorted
    // on, so codes must fit in `bits`. With 0 bits no pass runs and the rows keep their order.
    const uint32_t passes = (bits + 7) / 8;
    std::vector<uint64_t> part_lo;
    {
        // Only the number of ranges is used from this split. All the parallel loops below run over
        // the same n and P, so range k covers the same positions when counting as when moving,
        // which the cursors depend on.
        uint64_t at = 0;
        for (uint64_t s : split_balanced(n, P)) part_lo.push_back(at), at += s;
        part_lo.push_back(at);
    }
    const uint64_t parts = part_lo.size() - 1;
    RawArray<RadixPair> cur = raw_array<RadixPair>(n), next;
    // Byte counts per range and pass, all passes in the one read that builds
    // the pairs (valid for the first pass that moves anything, while the
    // pairs are still in row order).
    std::vector<uint64_t> counts(std::max<uint64_t>(parts, 1) * passes * 256, 0);
    {
        const uint64_t* c = codes.data();
        RadixPair* pr = cur.get();
        for_each_range(n, P, [&](uint64_t k, uint64_t lo, uint64_t hi) {
            uint64_t* cnt = counts.data() + k * passes * 256;
            for (uint64_t i = lo; i < hi; ++i) {
                const uint64_t x = c[i];
                pr[i] = RadixPair{x, uint32_t(i)};
                // The count for range k, pass o and byte value v is at (k * passes + o) * 256 + v.
                for (uint32_t o = 0; o < passes; ++o) ++cnt[256 * o + ((x >> (8 * o)) & 0xFF)];
            }
        });
    }
    bool row_order = true;
    std::vector<uint64_t> cursor(parts * 256);
    for (uint32_t o = 0; o < passes; ++o) {
        if (ctx.is_cancelled()) return fail(KernelError::cancelled());
        uint64_t total[256] = {};
        for (uint64_t k = 0; k < parts; ++k)
            for (int v = 0; v < 256; ++v) total[v] += counts[(k * passes + o) * 256 + v];
        bool trivial = false;
        // If one byte value holds all n pairs, the pass would move nothing and is skipped. The
        // totals are right even when earlier passes have shuffled pairs between ranges, since only
        // the split among ranges changes, not the sum.
        for (int v = 0; v < 256; ++v) trivial |= total[v] == n;
        if (trivial) continue;
        const uint32_t shift = 8 * o;
        RadixPair* src = cur.get();
        if (!row_order) {
            // The ranges hold other pairs now: count them again.
            for_each_range(n, P, [&](uint64_t k, uint64_t lo, uint64_t hi) {
                uint64_t* cnt = counts.data() + (k * passes + o) * 256;
                std::fill(cnt, cnt + 256, 0);
                for (uint64_t i = lo; i < hi; ++i) ++cnt[(src[i].code >> shift) & 0xFF];
            });
        }
        // Each range's cursors: the byte value's start, then the earlier ranges' pairs of that value.
        uint64_t sum = 0;
        for (int v = 0; v < 256; ++v)
            for (uint64_t k = 0; k < parts; ++k) {
                // With two ranges, counts of 2 and 1 for value 0 and of 1 and 3 for value 1, the
                // cursors are 0 and 2 for value 0, then 3 and 4 for value 1.
                cursor[k * 256 + v] = sum;
                sum += counts[(k * passes + o) * 256 + v];
            }
        // The second buffer is only needed once a pass moves pairs, so already uniform codes do
        // without it.
        if (!next) next = raw_array<RadixPair>(n);
        RadixPair* dst = next.get();
        for_each_range(n, P, [&](uint64_t k, uint64_t lo, uint64_t hi) {
            uint64_t* cur_k = cursor.data() + k * 256;
            // Ranges write to separate slots, so no locking is needed. Reading in order keeps
            // pairs with equal bytes in their earlier order; without this stability a later pass
            // would undo the passes on lower bytes, and equal codes would lose their row order.
            for (uint64_t i = lo; i < hi; ++i) dst[cur_k[(src[i].code >> shift) & 0xFF]++] = src[i];
        });
        cur.swap(next);
        row_order = false;
    }
    const RadixPair* pr = cur.get();
    std::vector<uint64_t> changes(parts, 0);
    for_each_range(n, P, [&](uint64_t k, uint64_t lo, uint64_t hi) {
        uint64_t d = 0;
        for (uint64_t i = lo; i < hi; ++i) {
            // Compares with the pair before it even across a range's start, so a change at a
            // boundary is counted exactly once. The pairs are only read here, which makes that
            // look back into another range possible.
            d += i > 0 && pr[i].code != pr[i - 1].code;
            order[i] = pr[i].row;
        }
        changes[k] = d;
    });
    // The number of distinct codes is one more than the number of changes between neighbours, or 0
    // without rows. Codes 4, 4, 9 have one change and give 2.
    uint64_t distinct = n == 0 ? 0 : 1;
    for (uint64_t d : changes) distinct += d;
    return distinct;
}

}  // namespace

KernelResult<RadixOrder> radix_sort_codes(std::span<const uint64_t> codes, uint32_t bits, const QueryCtx& ctx,
                                          uint64_t threads) {
    RadixOrder out;
    out.order.resize(codes.size());
    out.distinct = DV_TRY(radix_into(codes, bits, ctx, threads, out.order.data()));
    return out;
}

KernelResult<RadixOrder> radix_sort_codes(RawVector<uint64_t>&& codes, uint32_t bits, const QueryCtx& ctx,
                                          uint64_t threads) {
    RadixOrder out;
    // Reuses the codes' storage for the row order instead of allocating. This works because
    // radix_into copies the codes into pairs before it writes any row number. The caller's vector
    // is given up even if the sort is cancelled.
    out.order = std::move(codes);
    out.distinct = DV_TRY(radix_into(out.order, bits, ctx, threads, out.order.data()));
    return out;
}

// ---- walker instances ----

void unpack_chunks_sort_codes_delta(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n,
                                    DeltaSortCodeState& st) {
    if (w > 64) walk_width_failure();
    int64_t& running = *st.running;
    const uint64_t md = uint64_t(*st.min_delta);
    std::vector<uint64_t>& out = *st.codes;
    unpack_chunks(codes, byte_len, w, n, [&](std::span<const uint64_t> chunk) {
        // Works on an unsigned copy so that the running sum may wrap: a min_delta of -3 is added
        // as 2^64 - 3, which subtracts 3.
        uint64_t r = uint64_t(running);
        for (uint64_t c : chunk) {
            r += md + c;
            out.push_back(r ^ SIGN);
        }
        // Stored back so that the next chunk goes on from the last value of this one.
        running = int64_t(r);
    });
}

// Appends base + code for each row to the caller's vector without clearing it. The base is added
// as unsigned, so the sums keep the order of the codes as long as they do not wrap.
void unpack_each_sort_codes(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t lanes, Sym8SortCodeEnv& env) {
    std::vector<uint64_t>& out = *env.values;
    const uint64_t base = *env.base;
    unpack_each(codes, byte_len, w, lanes, [&](uint64_t code) { out.push_back(base + code); });
}

}  // namespace dravik
