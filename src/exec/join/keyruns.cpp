// Key runs of join key columns and their decoding into 64-bit key words.
#include "exec/join/keyruns.h"
#include "exec/join/workers.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "bitpack/bitpack.h"
#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "exec/join/thread_bodies.h"
#include "exec/parallel.h"
#include "kernels/gather.h"
#include "runtime/host.h"
#include "runtime/stop.h"

namespace dravik {

// Turns the blocks of a join key column into 64-bit words with one validity byte per row, and
// draws key bounds from block metadata. collect_key_runs gathers the leaves and gives none if one
// has no such words; decode_key_runs later expands a leaf into a scratch, and decode_key_rows and
// parallel_chunks go through it leaf by leaf. The Str decoders lean on that earlier acceptance and
// stop on a form it should have refused. The range and zone filter functions read only leaf
// bounds, while parallel_chunks tests each valid word it decodes against the range it was given.
void unpack_chunks_join_keys_delta(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n,
                                   JoinKeysDeltaState& st) {
    unpack_chunks(codes, byte_len, w, n, [&st](std::span<const uint64_t> chunk) {
        // The sum is kept unsigned so that it wraps instead of overflowing. With a first value of
        // 10, min_delta -2 and codes 0 and 5, the words are 8 and 11.
        uint64_t run = uint64_t(st.running);
        const uint64_t d = uint64_t(st.min_delta);
        for (uint64_t c : chunk) {
            run += d + c;
            st.words->push_back(run);
        }
        // Written back so that the next chunk goes on from the last value of this one.
        st.running = int64_t(run);
    });
}

void unpack_each_join_keys_sym8(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n,
                                JoinKeysSym8State& st) {
    unpack_each(codes, byte_len, w, n, [&st](uint64_t code) { st.words->push_back(st.base + code); });
}

namespace {

// A string constant gives key words when it is null or packs as a symbol.
bool str_packs(const Leaf& leaf) {
    std::vector<std::string> s;
    std::vector<uint8_t> mask;
    leaf_into_str(leaf, 1, s, mask);
    // A null constant needs no packing: its lanes decode to word 0 and are marked invalid.
    if (!(mask[0] & 1)) return true;
    return pack_sym8(s[0]).has_value();
}

// Has to agree with decode_key_runs: a Str form let through here without a matching decoder ends
// in a stop there, not in a fallback.
bool leaf_accepted(const Leaf& leaf, Kind kind) {
    switch (leaf.tag) {
        case LeafTag::Cell:
            // Other kinds take any encoding: Delta and Rle have their own decoders and the rest go
            // through the typed leaf readers.
            if (kind != Kind::Str) return true;
            switch (leaf.cell()->enc()) {
                case Encoding::Sym8:
                case Encoding::Sym8For: return true;
                case Encoding::Constant: return str_packs(leaf);
                default: return false;
            }
        case LeafTag::IntConst: return kind == Kind::Bool || is_int_laned(kind) || kind == Kind::Float;
        case LeafTag::FloatConst: return kind == Kind::Float;
        case LeafTag::BoolConst: return kind == Kind::Bool;
        case LeafTag::StrConst: return kind == Kind::Str && str_packs(leaf);
        case LeafTag::Sequence: return kind != Kind::Str;
        case LeafTag::Null: return true;
    }
    return false;
}

void valid_from_mask(KeyDecodeScratch& s, uint64_t n) {
    s.valid.clear();
    push_mask_bits(s.valid, s.mask.data(), s.mask.size(), 0, n);
}

void valid_from_block(KeyDecodeScratch& s, const Cell* c, uint64_t n) {
    s.valid.clear();
    if (const uint8_t* m = block_mask(c)) push_mask_bits(s.valid, m, MASK_BYTES, 0, n);
    else s.valid.assign(n, 1);
}

uint64_t sym8_of(const std::string& str) {
    std::optional<uint64_t> sym = pack_sym8(str);
    if (!sym) stop("key_runs vetted");
    return *sym;
}

// Validity comes from the block's own mask on each route, so the word of a null lane carries no
// meaning.
void decode_str_cell(KeyDecodeScratch& s, const Leaf& leaf, uint64_t n) {
    const Cell* c = leaf.cell();
    switch (c->enc()) {
        case Encoding::Sym8: {
            // Checked before the resize and the copy: 100 lanes need 800 payload bytes.
            if (payload_body_len(c) < 8 * n) stop("key_runs vetted");
            s.words.resize(n);
            std::memcpy(s.words.data(), c->payload, 8 * n);
            break;
        }
        case Encoding::Sym8For: {
            // The header must be there before for_view reads it, and this also keeps the
            // subtraction of FOR_HEADER below from wrapping.
            if (payload_body_len(c) < FOR_HEADER) stop("key_runs vetted");
            ForView f = for_view(c);
            // Width 0 means that each lane equals the base, so there are no codes to unpack.
            if (f.width == 0) {
                s.words.assign(n, f.base);
            } else {
                const uint64_t len = packed_len(n, f.width);
                if (len > payload_body_len(c) - FOR_HEADER) stop("key_runs vetted");
                JoinKeysSym8State st{f.base, &s.words};
                unpack_each_join_keys_sym8(f.codes, len, f.width, n, st);
            }
            break;
        }
        default: {
            s.strs.clear();
            leaf_into_str(leaf, n, s.strs, s.mask);
            s.words.resize(n);
            // Lane i is bit i & 7 of mask byte i >> 3, so lane 10 is bit 2 of byte 1. Null lanes
            // skip sym8_of, which would stop on text that does not pack.
            for (uint64_t i = 0; i < n; ++i) s.words[i] = (s.mask[i >> 3] >> (i & 7)) & 1 ? sym8_of(s.strs[i]) : 0;
            break;
        }
    }
    valid_from_block(s, c, n);
}

// The first value comes from the header and the other n - 1 lanes from codes, so five lanes read
// four codes. It appends to s.words, which the caller must have cleared, and marks each lane valid
// without looking for a mask.
void decode_delta(KeyDecodeScratch& s, const Cell* c, uint64_t n) {
    if (c->payload_len < DELTA_HEADER) stop("index out of range: delta block shorter than its header");
    DeltaView d = delta_view(c);
    s.words.push_back(uint64_t(d.first));
    if (n > 1) {
        JoinKeysDeltaState st{d.first, d.min_delta, &s.words};
        unpack_chunks_join_keys_delta(d.codes, d.codes_len, d.width, n - 1, st);
    }
    s.valid.assign(n, 1);
}

// Runs must lie inside the payload and their lengths sum to the lanes: a
// stored length never sizes an allocation.
void decode_rle(KeyDecodeScratch& s, const Cell* c, uint64_t n) {
    const uint64_t body = payload_body_len(c);
    if (body < 4) stop("index out of range: rle block shorter than its run count");
    const uint64_t runs = rle_run_count(c);
    // Dividing the remaining bytes avoids a product that a huge stored count could overflow. The
    // min keeps the subtraction at 0 for a body shorter than the header, where a non-zero count
    // then stops.
    if (runs > (body - std::min(body, RLE_HEADER)) / RLE_RUN_BYTES) stop("index out of range: rle run past the block");
    s.words.reserve(n);
    uint64_t filled = 0;
    for (uint64_t j = 0; j < runs; ++j) {
        const uint64_t len = rle_run_len(c, j);
        // filled never passes n, so the subtraction cannot wrap. With 10 lanes and 7 filled, a run
        // of 4 stops before anything is inserted.
        if (len > n - filled) stop("rle run lengths exceed the block's lanes");
        s.words.insert(s.words.end(), len, uint64_t(rle_run_value(c, j)));
        filled += len;
    }
    if (filled != n) stop("rle run lengths do not sum to the block's lanes");
    valid_from_block(s, c, n);
}

}  // namespace

std::optional<KeyRuns> collect_key_runs(const Cell* column) {
    const Kind kind = kind_from_byte(column->kind);
    if (kind == Kind::Table) return std::nullopt;
    KeyRuns runs;
    runs.kind = kind;
    vector_leaves_pooled(column, runs.leaves, join_worker_count());
    for (const Leaf& l : runs.leaves)
        if (!leaf_accepted(l, kind)) return std::nullopt;
    return runs;
}

// Both outputs are overwritten on each call, so a caller copies what it needs before decoding the
// next leaf into the same scratch. Constants, sequences and nulls are produced inside the switch;
// only a Cell leaf goes on to the choice by kind and encoding.
void decode_key_runs(KeyDecodeScratch& s, Kind kind, const Leaf& leaf, uint64_t n) {
    s.words.clear();
    s.valid.clear();
    switch (leaf.tag) {
        case LeafTag::IntConst:
        case LeafTag::FloatConst:
            s.words.assign(n, leaf.value);
            s.valid.assign(n, 1);
            return;
        case LeafTag::BoolConst:
            s.words.assign(n, leaf.bool_value);
            s.valid.assign(n, 1);
            return;
        case LeafTag::Sequence: {
            s.words.resize(n);
            const uint64_t step = uint64_t(leaf.step);
            // Unsigned wrapping makes negative steps work: value 10 and step -3 give 10, 7, 4.
            for (uint64_t i = 0; i < n; ++i) s.words[i] = leaf.value + step * i;
            s.valid.assign(n, 1);
            return;
        }
        case LeafTag::Null:
            s.words.assign(n, 0);
            s.valid.assign(n, 0);
            return;
        case LeafTag::StrConst: {
            s.strs.clear();
            leaf_into_str(leaf, 1, s.strs, s.mask);
            const uint8_t ok = s.mask[0] & 1;
            uint64_t sym = 0;
            if (ok) {
                std::optional<uint64_t> p = pack_sym8(s.strs[0]);
                if (!p) stop("vetted");
                sym = *p;
            }
            s.words.assign(n, sym);
            s.valid.assign(n, ok);
            return;
        }
        case LeafTag::Cell: break;
    }
    const Cell* c = leaf.cell();
    if (kind == Kind::Str) return decode_str_cell(s, leaf, n);
    // Delta and Rle are tested before the kinds because their decoders write words directly,
    // whatever the non-Str kind.
    if (c->enc() == Encoding::Delta) return decode_delta(s, c, n);
    if (c->enc() == Encoding::Rle) return decode_rle(s, c, n);
    if (kind == Kind::Bool) {
        leaf_into_bool(leaf, n, s.bools, s.mask);
        s.words.resize(n);
        for (uint64_t i = 0; i < n; ++i) s.words[i] = s.bools[i];
        return valid_from_mask(s, n);
    }
    if (kind == Kind::Float) {
        leaf_into_float(leaf, n, s.f64, s.mask);
        s.words.resize(n);
        // The word is the bit pattern, not a conversion to integer: 1.0 becomes
        // 0x3FF0000000000000.
        for (uint64_t i = 0; i < n; ++i) s.words[i] = std::bit_cast<uint64_t>(s.f64[i]);
        return valid_from_mask(s, n);
    }
    auto [width, nulls] = leaf_into_int_narrow(leaf, n, s.narrow, s.mask);
    const uint64_t base = uint64_t(s.narrow.base);
    // The width tells which code buffer holds this leaf. Narrow codes are offsets, so base 1000
    // and code 7 give 1007.
    switch (width) {
        case NarrowWidth::U8: extend_words_u8_base(s.words, std::span<const uint8_t>(s.narrow.codes8), base); break;
        case NarrowWidth::U16: extend_words_u16_base(s.words, std::span<const uint16_t>(s.narrow.codes16), base); break;
        case NarrowWidth::U32: extend_words_u32_base(s.words, std::span<const uint32_t>(s.narrow.codes32), base); break;
        case NarrowWidth::I64: {
            std::span<const int64_t> v(s.narrow.values64);
            // These are whole values, hence base 0. Reading int64_t through uint64_t is allowed
            // and keeps the bits.
            extend_words_u64_base(
                s.words, std::span<const uint64_t>(reinterpret_cast<const uint64_t*>(v.data()), v.size()), 0);
            break;
        }
    }
    // A leaf without nulls has an all-ones mask: its bytes need no unpacking.
    if (nulls) valid_from_mask(s, n);
    else s.valid.assign(n, 1);
}

void decode_key_rows(const KeyRuns& runs, uint64_t a, uint64_t b, KeyDecodeScratch& s, std::vector<uint64_t>& words,
                     std::vector<uint8_t>& valid) {
    words.clear();
    valid.clear();
    // Also keeps b - a from wrapping in the reserves below.
    if (b <= a) return;
    words.reserve(b - a);
    valid.reserve(b - a);
    for (const Leaf& l : runs.leaves) {
        const uint64_t o = l.offset, m = l.lanes;
        // Both ranges are half-open, so a leaf that ends exactly at a or starts at b is not
        // decoded.
        if (!(o < b && a < o + m)) continue;
        decode_key_runs(s, runs.kind, l, m);
        // The leaf is decoded whole and then cut. For a leaf at offset 100 with 50 lanes and rows
        // [120, 130), lo is 20 and hi is 30.
        const uint64_t lo = a > o ? a - o : 0, hi = std::min(o + m, b) - o;
        if (s.words.size() < hi || s.valid.size() < hi) stop("index out of range: join key leaf decoded short");
        words.insert(words.end(), s.words.begin() + lo, s.words.begin() + hi);
        valid.insert(valid.end(), s.valid.begin() + lo, s.valid.begin() + hi);
    }
}

std::optional<std::pair<int64_t, int64_t>> key_range_from_blocks(const KeyRuns& runs) {
    if (!is_int_laned(runs.kind)) return std::nullopt;
    bool any = false;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const Leaf& l : runs.leaves) {
        int64_t a, b;
        switch (l.tag) {
            // Null leaves add no value; a column of nothing else leaves `any` false and gives
            // none.
            case LeafTag::Null: continue;
            case LeafTag::Cell: {
                const Cell* c = l.cell();
                // One block without bounds makes the whole range unknown, since the other blocks
                // alone could give one that is too narrow.
                if (!c->has(attrs::HAS_ZONEMAP)) return std::nullopt;
                a = int64_t(c->min), b = int64_t(c->max);
                break;
            }
            case LeafTag::IntConst: a = b = l.int_value(); break;
            case LeafTag::Sequence: {
                const int64_t last = int64_t(l.value + uint64_t(l.step) * (l.lanes - 1));
                a = std::min(l.int_value(), last), b = std::max(l.int_value(), last);
                break;
            }
            default: return std::nullopt;
        }
        any = true;
        lo = std::min(lo, a), hi = std::max(hi, b);
    }
    if (!any) return std::nullopt;
    return std::pair{lo, hi};
}

bool KeyZoneFilter::excludes(const Leaf& l) const {
    int64_t lo, hi;
    switch (l.tag) {
        case LeafTag::IntConst: lo = hi = l.int_value(); break;
        case LeafTag::Sequence: {
            const __int128 a = l.int_value();
            const __int128 b = a + __int128(l.step) * __int128(l.lanes - 1);
            // If the end leaves the signed 64-bit range, the decoded lanes wrap and the two ends
            // no longer bound them. INT64_MAX with step 1 and two lanes decodes to INT64_MAX and
            // INT64_MIN, so such a leaf is kept.
            if (b < INT64_MIN || b > INT64_MAX) return false;
            lo = int64_t(std::min(a, b)), hi = int64_t(std::max(a, b));
            break;
        }
        case LeafTag::Cell: {
            // A zone map bounds the valid lanes; nulls match nothing.
            const Cell* c = l.cell();
            if (!c->has(attrs::HAS_ZONEMAP)) return false;
            lo = int64_t(c->min), hi = int64_t(c->max);
            break;
        }
        // Keeping a leaf costs only its decoding, while wrongly excluding one would lose matches.
        default: return false;
    }
    if (lo > hi) return false;  // bounds that bound nothing are not trusted
    if (hi < min || lo > max) return true;
    if (keys.empty()) return false;
    // Finds the first build key not below lo. With keys 10, 50, 90 and a leaf bounded by [20, 40]
    // that is 50, so the leaf is excluded although it lies inside [10, 90].
    auto it = std::lower_bound(keys.begin(), keys.end(), lo);
    return it == keys.end() || *it > hi;
}

KeyZoneFilter key_zone_filter(std::vector<int64_t> keys) {
    KeyZoneFilter f;
    if (keys.empty()) return f;
    // Beyond 16384 values the sort is skipped for one pass over them, so a long list of few
    // distinct keys keeps its range alone too.
    if (keys.size() > 4 * ZONE_FILTER_KEYS) {
        const auto [a, b] = std::minmax_element(keys.begin(), keys.end());
        f.min = *a, f.max = *b;
        return f;
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Taken before the move below empties the list.
    f.min = keys.front(), f.max = keys.back();
    if (keys.size() <= ZONE_FILTER_KEYS) f.keys = std::move(keys);
    return f;
}

KeyZoneFilter key_zone_range(int64_t min, int64_t max) {
    KeyZoneFilter f;
    f.min = min, f.max = max;
    return f;
}

bool dense_span(__int128 span, uint64_t rows) {
    // 100 rows allow a span up to 1599; from 2^24 rows on, the fixed limit decides.
    return span >= 0 && span < __int128(DENSE_MAX_RANGE) && span < __int128(16) * __int128(std::max<uint64_t>(rows, 1));
}

std::optional<KeyBitmap> parallel_chunks(const KeyRuns& runs, int64_t min, uint64_t span) {
    KeyBitmap out;
    out.min = min;
    // The span is inclusive: a span of 64 means 65 bits and so two words.
    out.words.assign(span / 64 + 1, 0);
    const uint64_t workers = std::min(join_worker_count(), host_cpu_count());
    const uint64_t n = runs.leaves.size();
    const uint64_t k = n >= 2 && workers >= 2 ? std::min(n, workers) : 1;
    std::vector<uint64_t> sizes = split_balanced(n, k);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t at = 0;
    for (uint64_t sz : sizes) ranges.push_back({at, at + sz}), at += sz;
    // A column without leaves still gets one empty range, so that body(0) has something to read.
    if (ranges.empty()) ranges.push_back({0, 0});
    std::atomic<uint8_t> repeat{0}, outside{0};
    uint64_t* words = out.words.data();
    auto body = [&](uint64_t t) {
        KeyDecodeScratch s;
        bool rep = false;
        for (uint64_t li = ranges[t].first; li < ranges[t].second; ++li) {
            const Leaf& l = runs.leaves[li];
            decode_key_runs(s, runs.kind, l, l.lanes);
            for (uint64_t i = 0; i < l.lanes; ++i) {
                // Null lanes are neither range-checked nor counted as repeats.
                if (!s.valid[i]) continue;
                const uint64_t off = s.words[i] - uint64_t(min);
                // A value above the range has an offset beyond span. One below min wraps to a huge
                // offset, which a very large span could still admit, hence the signed test as
                // well.
                if (int64_t(s.words[i]) < min || off > span) {
                    outside.store(1, std::memory_order_relaxed);
                    return;
                }
                const uint64_t bit = uint64_t(1) << (off & 63);
                // Leaves in different lanes can hit the same word, so the update is atomic. The
                // old word it returns shows whether any lane had set the bit before; offset 70 is
                // bit 6 of word 1.
                rep |= (std::atomic_ref<uint64_t>(words[off >> 6]).fetch_or(bit, std::memory_order_relaxed) & bit) != 0;
            }
        }
        if (rep) repeat.store(1, std::memory_order_relaxed);
    };
    // The lanes use locals of this function by reference, so they must all have finished before
    // the flags are read.
    if (ranges.size() == 1) body(0);
    else join_pool_lanes(ranges.size(), body);
    if (outside.load()) return std::nullopt;
    out.all_distinct = repeat.load() == 0;
    return out;
}

}  // namespace dravik
