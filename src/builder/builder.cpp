// Column builders. Int, Bool and Float builders share one template for their
// pending block, extend and flush; IntBuilder adds the whole-column run
// tracker and the kind retag, StrBuilder keeps bytes and end offsets.
#include "builder/builder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "blockpool/blockpool.h"
#include "encode/encode.h"
#include "encode/views.h"
#include "mask.h"
#include "runtime/stop.h"

namespace dravik {

namespace detail {

// Gathers values into a pending block of up to BLOCK_LANES lanes, encodes it when full, and at
// finish joins the blocks into one column cell. Int, Bool and Float share the fixed_ templates,
// with Lanes<B> supplying what differs by type; strings have their own functions of the same
// shape. A push sets the validity bit of a valid lane and leaves that of a null clear, so the mask
// must be zero when a block starts. Int also watches for one arithmetic run and Str for one
// repeated string, so that such a column can become a single cell.
template <class T>
PoolArray<T>::PoolArray(uint64_t cap, bool zero) : cap_(cap) {
    p_ = static_cast<T*>(blockpool_alloc(64, cap * sizeof(T)));
    if (!p_) stop("builder buffer allocation failed");
    if (zero) std::memset(static_cast<void*>(p_), 0, cap * sizeof(T));
}

template <class T>
void PoolArray<T>::release() {
    // The size and alignment must match those of the allocation. Clearing the pointer makes a
    // second release do nothing.
    if (p_) blockpool_dealloc(p_, 64, cap_ * sizeof(T));
    p_ = nullptr;
    cap_ = 0;
}

// The constructor and release() are defined in this source file, so other translation units can
// link only against the element types instantiated here.
template class PoolArray<int64_t>;
template class PoolArray<uint8_t>;
template class PoolArray<uint32_t>;
template class PoolArray<double>;

}  // namespace detail

namespace {

// Without nulls the set bits are ignored and the encoders get NO_MASK.
MaskIn pending_mask(const detail::PoolArray<uint8_t>& validity, bool has_nulls) {
    return has_nulls ? MaskIn(validity.data(), MASK_BYTES) : NO_MASK;
}

// Per lane type: the value type, the block encoders of a flush and the finish
// of a column of several blocks that are all the same constant.
template <class B>
struct Lanes;

template <>
struct Lanes<IntBuilder> {
    using T = int64_t;
    // Tries Constant, then Sequence, and falls back to Plain. The encoders are not given the kind,
    // so a Date, Timestamp or Time block is retagged afterwards.
    static CellRef encode(const IntBuilder& b, std::span<const int64_t> v, MaskIn m) {
        CellRef c = try_constant_int_block(v, m);
        if (!c) c = try_sequence_int_block(v, m);
        if (!c) c = plain_int_block(v, m);
        if (b.kind != Kind::Int) c = set_cell_kind(std::move(c), b.kind);
        return c;
    }
    static CellRef constant_column(const IntBuilder& b, const Cell* first) {
        CellRef c = int_constant_vector(int64_t(first->child), b.total_lanes);
        if (b.kind != Kind::Int) c = set_cell_kind(std::move(c), b.kind);
        return c;
    }
    static uint64_t constant_word(const Cell* c) { return c->child; }
    static Kind kind(const IntBuilder& b) { return b.kind; }
};

template <>
struct Lanes<BoolBuilder> {
    using T = uint8_t;
    static CellRef encode(const BoolBuilder&, std::span<const uint8_t> v, MaskIn m) {
        CellRef c = try_constant_bool_block(v, m);
        return c ? std::move(c) : boolbits_block(v, m);
    }
    // Encodes a single lane as a constant, then raises its lane count to that of the whole column.
    static CellRef constant_column(const BoolBuilder& b, const Cell* first) {
        uint8_t v = (first->child & 0xFF) != 0 ? 1 : 0;
        CellRef c = try_constant_bool_block(std::span<const uint8_t>(&v, 1), NO_MASK);
        c.mut()->lanes = b.total_lanes;
        return c;
    }
    static uint64_t constant_word(const Cell* c) { return c->child & 0xFF; }
    static Kind kind(const BoolBuilder&) { return Kind::Bool; }
};

template <>
struct Lanes<FloatBuilder> {
    using T = double;
    static CellRef encode(const FloatBuilder&, std::span<const double> v, MaskIn m) {
        CellRef c = try_constant_float_block(v, m);
        return c ? std::move(c) : plain_float_block(v, m);
    }
    // Goes through the bit pattern, so -0.0 or a NaN keeps its exact bits.
    static CellRef constant_column(const FloatBuilder& b, const Cell* first) {
        return float_constant_vector(b.total_lanes, std::bit_cast<double>(first->child));
    }
    // Compares bits, not numbers: blocks of -0.0 and +0.0 count as different, while NaNs with
    // equal bits count as the same.
    static uint64_t constant_word(const Cell* c) { return c->child; }
    static Kind kind(const FloatBuilder&) { return Kind::Float; }
};

template <class B>
B fixed_new() {
    B b;
    b.values = detail::PoolArray<typename Lanes<B>::T>(BLOCK_LANES, false);  // pending lanes are written first
    b.validity = detail::PoolArray<uint8_t>(MASK_BYTES);
    return b;
}

// Encodes the pending lanes as one block, possibly a short one, and resets the per-block state.
// total_lanes and column_has_nulls describe the whole column and stay.
template <class B>
void fixed_flush(B& b) {
    if (b.pending == 0) return;
    using T = typename Lanes<B>::T;
    CellRef c = Lanes<B>::encode(b, std::span<const T>(b.values.data(), b.pending),
                                 pending_mask(b.validity, b.block_has_nulls));
    b.blocks.push_back(std::move(c));
    b.pending = 0;
    // Null lanes never clear their bit, so a bit left over from this block would make a null in
    // the next one read as valid.
    std::memset(b.validity.data(), 0, MASK_BYTES);
    b.block_has_nulls = 0;
}

template <class B, class T>
inline void fixed_push(B& b, T v) {
    mask_set(b.validity.data(), b.pending);
    b.values[b.pending++] = v;
    ++b.total_lanes;
    // Flushing as soon as the block is full keeps pending below BLOCK_LANES between calls, so the
    // next push has room.
    if (b.pending == BLOCK_LANES) fixed_flush(b);
}

template <class B>
inline void fixed_push_null(B& b) {
    // A null lane still takes a slot, filled with zero so that the encoder reads no unset memory.
    b.values[b.pending++] = typename Lanes<B>::T{};
    b.block_has_nulls = 1;
    b.column_has_nulls = 1;
    ++b.total_lanes;
    if (b.pending == BLOCK_LANES) fixed_flush(b);
}

// No validity array means every lane is valid. In an array only bit 0 of each byte counts, so 0x03
// is valid and 0x02 is null; eight bytes are tested at a time.
bool validity_all_set(ValidityIn validity) {
    if (!validity.data()) return true;
    const uint8_t* p = validity.data();
    const uint64_t n = validity.size();
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w & 0x0101010101010101ull) != 0x0101010101010101ull) return false;
    }
    for (; i < n; ++i)
        if (!(p[i] & 1)) return false;
    return true;
}

// Sets mask bits [at, at + k).
void mask_set_run(uint8_t* mask, uint64_t at, uint64_t k) {
    // Single bits up to a byte boundary, whole bytes, then single bits again. For at = 5 and k =
    // 20, bits 5 to 7 are set singly, bytes 1 and 2 by memset, and bit 24 singly.
    uint64_t end = at + k;
    for (; at < end && (at & 7); ++at) mask_set(mask, at);
    if (const uint64_t bytes = (end - at) / 8) {
        std::memset(mask + at / 8, 0xFF, bytes);
        at += 8 * bytes;
    }
    for (; at < end; ++at) mask_set(mask, at);
}

// Appends lanes [i, n) while a block is pending, or [i, n) entirely when
// `until_empty` is false (then fewer than BLOCK_LANES remain).
template <class B, class T>
uint64_t append_lanes(B& b, std::span<const T> values, ValidityIn validity, uint64_t i, bool until_empty) {
    // With until_empty the loop ends once a flush brings pending to 0, and does nothing if it was
    // 0 at the start. Returns the index of the first lane not taken; total_lanes is left to
    // fixed_extend.
    const uint64_t n = values.size();
    // Every lane valid: runs copied at once up to the end of the pending block.
    if (!validity.data()) {
        while (i < n && (!until_empty || b.pending > 0)) {
            const uint64_t k = std::min<uint64_t>(n - i, BLOCK_LANES - b.pending);
            std::memcpy(b.values.data() + b.pending, values.data() + i, k * sizeof(T));
            mask_set_run(b.validity.data(), b.pending, k);
            b.pending += k;
            i += k;
            if (b.pending == BLOCK_LANES) fixed_flush(b);
        }
        return i;
    }
    while (i < n && (!until_empty || b.pending > 0)) {
        bool valid = !validity.data() || (validity[i] & 1);
        if (valid) {
            mask_set(b.validity.data(), b.pending);
            b.values[b.pending] = values[i];
        } else {
            // The caller's value under a null is dropped for zero, just as fixed_push_null stores
            // it.
            b.values[b.pending] = T{};
            b.block_has_nulls = 1;
        }
        ++b.pending;
        ++i;
        if (b.pending == BLOCK_LANES) fixed_flush(b);
    }
    return i;
}

template <class B, class T>
void fixed_extend(B& b, std::span<const T> values, ValidityIn validity) {
    const uint64_t n = values.size();
    if (n == 0) return;
    if (validity.data()) DV_ASSERT_MSG(validity.size() >= n, "validity.len() >= values.len()");
    const bool all_valid = validity_all_set(validity);
    // Dropping a validity array without nulls lets append_lanes copy whole runs by memcpy.
    if (all_valid) validity = {};
    else b.column_has_nulls = 1;

    // The begun block is filled first, since encoding later lanes ahead of it would break lane
    // order. With 2000 lanes pending and 5000 new ones, 48 complete that block, two full blocks
    // follow directly, and 856 stay pending.
    uint64_t i = append_lanes(b, values, validity, 0, true);
    // Full blocks straight from the caller's slice; with nulls through one
    // reused scratch block and a mask built from the validity bytes.
    detail::PoolArray<T> scratch;
    BlockMask mask;
    while (n - i >= BLOCK_LANES) {
        std::span<const T> run = values.subspan(i, BLOCK_LANES);
        MaskIn m = NO_MASK;
        if (!all_valid) {
            // Decided per block: one for which this is zero is encoded straight from the caller's
            // slice without a mask, even if other blocks have nulls.
            if (validity_into_mask(validity.data() + i, BLOCK_LANES, mask.data()) > 0) {
                if (!scratch.data()) scratch = detail::PoolArray<T>(BLOCK_LANES, false);
                // The caller's values are const, so zeroing the null lanes needs a copy.
                for (uint64_t k = 0; k < BLOCK_LANES; ++k) scratch[k] = (validity[i + k] & 1) ? run[k] : T{};
                run = std::span<const T>(scratch.data(), BLOCK_LANES);
                m = MaskIn(mask.data(), MASK_BYTES);
            }
        }
        b.blocks.push_back(Lanes<B>::encode(b, run, m));
        i += BLOCK_LANES;
    }
    append_lanes(b, values, validity, i, false);
    // Added once for the whole call; the flushes on the way do not read total_lanes.
    b.total_lanes += n;
}

// Picks the smallest form of the column: an empty Plain cell, the lone block itself, one constant
// for the whole column, or a Directory over the blocks.
template <class B>
CellRef fixed_finish_blocks_or_vector(B& b) {
    if (b.blocks.empty()) return cell_new_ref(Lanes<B>::kind(b), Encoding::Plain, 0);
    if (b.blocks.size() == 1) return std::move(b.blocks[0]);
    // Blocks merge only if each is a Constant without nulls and holds the same word as the first;
    // a single differing block leads to the Directory.
    if (!b.column_has_nulls) {
        const Cell* first = b.blocks[0].get();
        bool same = true;
        for (const CellRef& c : b.blocks) {
            if (encoding_from_byte(c->encoding) != Encoding::Constant || (c->attrs & attrs::HAS_NULLS) ||
                Lanes<B>::constant_word(c.get()) != Lanes<B>::constant_word(first)) {
                same = false;
                break;
            }
        }
        if (same) return Lanes<B>::constant_column(b, first);
    }
    return directory_cell(Lanes<B>::kind(b), std::move(b.blocks), b.total_lanes, b.column_has_nulls);
}

// Ends the builder: its buffers go back to the pool, so nothing may be pushed afterwards.
template <class B>
CellRef fixed_finish(B& b) {
    fixed_flush(b);
    CellRef out = fixed_finish_blocks_or_vector(b);
    b.blocks.clear();
    b.values.release();
    b.validity.release();
    return out;
}

// Hands out the blocks as they are, with no merging of equal constants and no Directory. The
// builder is used up here too.
template <class B>
std::vector<CellRef> fixed_finish_blocks(B& b) {
    fixed_flush(b);
    std::vector<CellRef> out = std::move(b.blocks);
    b.blocks.clear();
    b.values.release();
    b.validity.release();
    return out;
}

// Step tracker: one valid value v pushed after `pos` lanes. Differences are
// exact, so a tracked run never wraps past the 64-bit range.
inline void track(IntBuilder& b, int64_t v, uint64_t pos) {
    if (!b.tracking) return;
    int64_t d;
    // A null ends tracking for good, so the first value seen here is lane 0. It opens the run;
    // lane 1 then fixes the step, and each later value must repeat it. After 10, 13, 16 the step
    // is 3, and a following 20 ends the run.
    if (b.state != 1) {
        b.state = 1;
        b.first = b.last = v;
        b.step = 0;
    } else if (pos == 1) {
        if (__builtin_sub_overflow(v, b.last, &d)) {
            b.tracking = 0, b.state = 0;
            return;
        }
        b.step = d;
        b.last = v;
    } else if (!__builtin_sub_overflow(v, b.last, &d) && d == b.step) {
        b.last = v;
    } else {
        b.tracking = 0, b.state = 0;
    }
}

}  // namespace

// ---- IntBuilder ----------------------------------------------------------------

IntBuilder int_builder_new(Kind kind) {
    DV_ASSERT(is_int_laned(kind));
    IntBuilder b = fixed_new<IntBuilder>();
    b.kind = kind;
    return b;
}

void int_builder_push(IntBuilder& b, int64_t v) {
    // Must come before the push, which raises total_lanes: track needs the number of lanes ahead
    // of v.
    track(b, v, b.total_lanes);
    fixed_push(b, v);
}

void int_builder_push_null(IntBuilder& b) {
    // A sequence cannot hold a null, so the column can no longer become one.
    b.tracking = 0;
    b.state = 0;
    fixed_push_null(b);
}

void int_builder_extend(IntBuilder& b, std::span<const int64_t> values, ValidityIn validity) {
    if (values.empty()) return;
    if (validity.data()) DV_ASSERT_MSG(validity.size() >= values.size(), "validity.len() >= values.len()");
    if (validity_all_set(validity)) {
        // Stops at the first value that breaks the run, so irregular data costs little here.
        // total_lanes is still the old count, which makes total_lanes + i the lane's index.
        for (uint64_t i = 0; i < values.size() && b.tracking; ++i) track(b, values[i], b.total_lanes + i);
    } else {
        b.tracking = 0;
        b.state = 0;
    }
    fixed_extend(b, values, validity);
}

// Closes the pending block early, so a column may hold blocks shorter than BLOCK_LANES. With
// nothing pending no block is added.
void int_builder_flush(IntBuilder& b) { fixed_flush(b); }

CellRef int_builder_finish(IntBuilder&& b) {
    fixed_flush(b);
    // A step of 0 is a constant column, which fixed_finish merges instead.
    if (b.tracking && b.total_lanes >= 2 && b.state != 0 && b.step != 0) {
        int64_t second, span, last;
        // Checked arithmetic, as the run's end must fit in 64 bits. From 10 with step 3 over 5000
        // lanes, span is 4999 * 3 = 14997 and last is 15007.
        bool fits = !__builtin_add_overflow(b.first, b.step, &second) &&
                    !__builtin_mul_overflow(b.step, int64_t(b.total_lanes - 1), &span) &&
                    !__builtin_add_overflow(b.first, span, &last);
        if (fits) {
            // Two lanes are enough to have the encoder record start and step; the lane count is
            // then raised to the full column.
            int64_t two[2] = {b.first, second};
            if (CellRef c = try_sequence_int_block(two, NO_MASK)) {
                Cell* m = c.mut();
                m->lanes = b.total_lanes;
                // The zone must cover the full run, not just the two encoded lanes. With a
                // negative step the last value is the minimum: 10 with step -3 over 4 lanes gives
                // 1 to 10.
                m->min = uint64_t(std::min(b.first, last));
                m->max = uint64_t(std::max(b.first, last));
                m->attrs |= attrs::HAS_ZONEMAP;
                if (b.kind != Kind::Int) c = set_cell_kind(std::move(c), b.kind);
                // The blocks encoded along the way are dropped, since the one cell replaces them.
                b.blocks.clear();
                b.values.release();
                b.validity.release();
                return c;
            }
        }
    }
    return fixed_finish(b);
}

// Does not consult the run tracker, so a long arithmetic run stays a list of blocks.
std::vector<CellRef> int_builder_finish_blocks(IntBuilder&& b) { return fixed_finish_blocks(b); }

// ---- BoolBuilder / FloatBuilder ------------------------------------------------

BoolBuilder bool_builder_new() { return fixed_new<BoolBuilder>(); }
void bool_builder_push(BoolBuilder& b, uint8_t v) { fixed_push(b, v); }
void bool_builder_push_null(BoolBuilder& b) { fixed_push_null(b); }
void bool_builder_extend(BoolBuilder& b, std::span<const uint8_t> values, ValidityIn validity) {
    fixed_extend(b, values, validity);
}
void bool_builder_flush(BoolBuilder& b) { fixed_flush(b); }
CellRef bool_builder_finish(BoolBuilder&& b) { return fixed_finish(b); }
std::vector<CellRef> bool_builder_finish_blocks(BoolBuilder&& b) { return fixed_finish_blocks(b); }

FloatBuilder float_builder_new() { return fixed_new<FloatBuilder>(); }
void float_builder_push(FloatBuilder& b, double v) { fixed_push(b, v); }
void float_builder_push_null(FloatBuilder& b) { fixed_push_null(b); }
void float_builder_extend(FloatBuilder& b, std::span<const double> values, ValidityIn validity) {
    fixed_extend(b, values, validity);
}
void float_builder_flush(FloatBuilder& b) { fixed_flush(b); }
CellRef float_builder_finish(FloatBuilder&& b) { return fixed_finish(b); }
std::vector<CellRef> float_builder_finish_blocks(FloatBuilder&& b) { return fixed_finish_blocks(b); }

// ---- StrBuilder ----------------------------------------------------------------

StrBuilder str_builder_new() {
    StrBuilder b;
    // Need not be zeroed: each push writes its end offset before the lane counts as pending.
    b.ends = detail::PoolArray<uint32_t>(BLOCK_LANES, false);
    b.validity = detail::PoolArray<uint8_t>(MASK_BYTES);
    return b;
}

void str_builder_push(StrBuilder& b, std::string_view s) {
    // Lane 0 sets first_value, and the first different string clears all_equal for good. Blocks
    // are built meanwhile, as the outcome is known only at finish.
    if (b.all_equal) {
        if (b.total_lanes == 0)
            b.first_value.emplace(s);
        else if (!b.first_value || *b.first_value != s)
            b.all_equal = 0;
    }
    // End offsets are 32-bit: refuse a block whose bytes would pass 4 GiB
    // rather than wrap and corrupt the strings after it.
    DV_ASSERT_MSG(s.size() <= std::numeric_limits<uint32_t>::max() - b.bytes.size(),
                  "pending string bytes fit 32-bit offsets");
    mask_set(b.validity.data(), b.pending);
    b.bytes.insert(b.bytes.end(), s.begin(), s.end());
    // Taken after the bytes are appended, so it is the string's end; its start is the end before
    // it. Pushing "ab", "" and "c" records 2, 2, 3.
    b.ends[b.pending++] = uint32_t(b.bytes.size());
    ++b.total_lanes;
    if (b.pending == BLOCK_LANES) str_builder_flush(b);
}

void str_builder_push_null(StrBuilder& b) {
    b.all_equal = 0;
    b.first_value.reset();
    // Repeats the previous end, so the null lane reads as an empty string while its validity bit
    // stays clear.
    b.ends[b.pending++] = uint32_t(b.bytes.size());
    b.block_has_nulls = 1;
    b.column_has_nulls = 1;
    ++b.total_lanes;
    if (b.pending == BLOCK_LANES) str_builder_flush(b);
}

void str_builder_flush(StrBuilder& b) {
    if (b.pending == 0) return;
    std::string_view lanes[BLOCK_LANES];
    uint32_t start = 0;
    for (uint64_t i = 0; i < b.pending; ++i) {
        // These views point into b.bytes, so the bytes are cleared only after the block is
        // encoded.
        lanes[i] = std::string_view(b.bytes.data() + start, b.ends[i] - start);
        start = b.ends[i];
    }
    std::span<const std::string_view> v(lanes, b.pending);
    MaskIn m = pending_mask(b.validity, b.block_has_nulls);
    CellRef c = try_constant_str_block(v, m);
    if (!c) c = try_sym8_block(v, m);
    if (!c) c = views_block(v, m);
    b.blocks.push_back(std::move(c));
    b.bytes.clear();
    b.pending = 0;
    std::memset(b.validity.data(), 0, MASK_BYTES);
    b.block_has_nulls = 0;
}

// Encodes a full block straight from the caller's views, bypassing bytes and ends. Nothing may be
// pending, or lane order would break. The caller's span is modified: null lanes are set to empty
// views.
void str_builder_push_block(StrBuilder& b, std::span<std::string_view> lanes, const uint8_t* valid,
                            uint64_t long_bytes) {
    DV_ASSERT(b.pending == 0 && lanes.size() == BLOCK_LANES);
    const uint64_t n = lanes.size();
    bool nulls = false;
    if (valid) {
        uint8_t* m = b.validity.data();
        for (uint64_t i = 0; i < n; ++i) {
            // Any nonzero byte means valid here, unlike the fixed builders, which test bit 0.
            if (valid[i]) {
                mask_set(m, i);
            } else {
                lanes[i] = std::string_view();
                nulls = true;
            }
        }
    }
    // The column's constant watch, as the pushes would leave it.
    if (b.all_equal) {
        for (uint64_t i = 0; i < n && b.all_equal; ++i) {
            if (valid && !valid[i]) {
                b.all_equal = 0;
                b.first_value.reset();
            } else if (b.total_lanes + i == 0) {
                b.first_value.emplace(lanes[i]);
            } else if (!b.first_value || *b.first_value != lanes[i]) {
                b.all_equal = 0;
            }
        }
    }
    if (nulls) {
        // The watch above stops at the first unequal string, so a null after it would not have
        // reset first_value there.
        b.first_value.reset();
        b.column_has_nulls = 1;
    }
    MaskIn m = nulls ? MaskIn(b.validity.data(), MASK_BYTES) : NO_MASK;
    CellRef c = try_constant_str_block(lanes, m);
    if (!c) c = try_sym8_block(lanes, m);
    if (!c) c = views_block_sized(lanes, m, long_bytes);
    b.blocks.push_back(std::move(c));
    b.total_lanes += n;
    // The mask was built in the buffer that pending lanes use, so it must be zero again before the
    // next push.
    std::memset(b.validity.data(), 0, MASK_BYTES);
}

// Takes a block that is already encoded and must be full. The caller's nulls must tell whether it
// holds any, because column_has_nulls is passed on to the Directory.
void str_builder_push_encoded_block(StrBuilder& b, CellRef block, bool nulls) {
    DV_ASSERT(b.pending == 0 && block->lanes == BLOCK_LANES);
    // Lanes not all equal: the column is no constant.
    b.all_equal = 0;
    b.first_value.reset();
    if (nulls) b.column_has_nulls = 1;
    b.total_lanes += BLOCK_LANES;
    b.blocks.push_back(std::move(block));
}

CellRef str_builder_finish(StrBuilder&& b) {
    str_builder_flush(b);
    CellRef out;
    if (b.blocks.empty()) {
        out = cell_new_ref(Kind::Str, Encoding::Plain, 0);
    } else if (b.blocks.size() == 1) {
        out = std::move(b.blocks[0]);
    } else if (!b.column_has_nulls && b.all_equal && b.first_value) {
        // This view refers to first_value, which is therefore reset only after the constant is
        // built. As for Bool, one encoded lane is widened to the whole column.
        std::string_view one = *b.first_value;
        out = try_constant_str_block(std::span<const std::string_view>(&one, 1), NO_MASK);
        out.mut()->lanes = b.total_lanes;
    } else {
        out = directory_cell(Kind::Str, std::move(b.blocks), b.total_lanes, b.column_has_nulls);
    }
    b.blocks.clear();
    b.bytes = {};
    b.ends.release();
    b.validity.release();
    b.first_value.reset();
    return out;
}

}  // namespace dravik
