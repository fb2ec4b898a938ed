// Runs are read header by header; bit-packed runs go to the shared unpacking
// primitive and repeated runs are written as one fill.
#include "io/parquet/levels.h"

#include <algorithm>
#include <string>

#include "bitpack/bitpack.h"
#include "io/parquet/accum.h"
#include "io/parquet/compact.h"
#include "io/parquet/snappy.h"
#include "runtime/host.h"

namespace dravik {

namespace {

// Turns run-length and bit-packed hybrid bytes into level vectors or mapped dictionary values, and
// splits a data page into its levels and its value bytes. Two decoders read the same run headers:
// decode_rle_hybrid appends raw values to a vector, while RleMappedReader keeps a part-read run
// between calls and looks indexes up as it writes them. page_rows calls decode_def_levels, which
// falls back to decode_rle_hybrid only when levels_all_present cannot settle a nullable page from
// its first run. A reader must be opened with success before next is called, and both decoders
// refuse a run longer than the values still due.
EngineError run_truncated() { return EngineError::format("run-length data truncated"); }
EngineError levels_truncated() { return EngineError::format("page levels truncated"); }

}  // namespace

EngineError rle_run_overrun() { return EngineError::format("run-length data runs past its value count"); }

Result<void> decode_rle_hybrid(std::span<const uint8_t> bytes, uint32_t width, uint64_t n, std::vector<uint32_t>& out) {
    // n is the final size of out, not a number to add: with 3 values already there and n = 10,
    // seven are decoded.
    if (out.size() >= n) return {};
    if (width > RLE_MAX_BIT_WIDTH)
        return fail(EngineError::format("run-length bit width " + std::to_string(width) + " is not supported"));
    ThriftCursor c{bytes.data(), bytes.size(), 0};
    // A repeated value takes whole bytes: width 1 takes one, width 9 takes two, and width 0 takes
    // none, so its value stays 0.
    const uint64_t value_bytes = (width + 7) / 8;
    while (out.size() < n) {
        const uint64_t header = DV_TRY(thrift_read_varint(c));
        const uint64_t want = n - out.size();
        if (header & 1) {
            const uint64_t groups = header >> 1;
            // width <= 32 and groups < 2^63, so the product fits in 128 bits;
            // compare without forming it.
            if (width != 0 && groups > c.remaining() / width) return fail(run_truncated());
            // This must come before groups * 8 is formed. At width 0 the check above is skipped,
            // so only this one keeps a huge group count from wrapping the product.
            if (rle_run_overruns(header, want)) return fail(rle_run_overrun());
            // A group is eight values of width bits, hence width bytes: 2 groups at width 3 are 6
            // bytes holding 16 values.
            const uint64_t run_bytes = groups * width;
            // The last group may be padded. With 10 values due and 2 groups, 10 of the 16 are
            // kept, yet the cursor still steps over all the run's bytes.
            const uint64_t count = std::min(want, groups * 8);
            unpack_append_u32(c.bytes + c.position, run_bytes, width, count, out);
            c.position += run_bytes;
        } else {
            const uint64_t run = header >> 1;
            if (c.remaining() < value_bytes) return fail(run_truncated());
            if (rle_run_overruns(header, want)) return fail(rle_run_overrun());
            uint32_t v = 0;
            // Little endian: at width 9 the bytes 0x2C 0x01 give 300. The value is not masked to
            // the width, so a caller that needs a range has to check it.
            for (uint64_t i = 0; i < value_bytes; ++i) v |= uint32_t(c.bytes[c.position + i]) << (8 * i);
            c.position += value_bytes;
            out.insert(out.end(), run, v);
        }
    }
    return {};
}

template <class T>
bool RleMappedReader<T>::open(std::span<const uint8_t> bytes, uint32_t width, uint64_t n, const T* map,
                              uint64_t map_size) {
    if (width > RLE_MAX_BIT_WIDTH || map_size == 0) return false;
    c_ = ThriftCursor{bytes.data(), bytes.size(), 0};
    map_ = map;
    map_size_ = map_size;
    width_ = width;
    // Width 0 has no unpacker; next turns such a run into a repeated one, so the null pointer is
    // never called.
    unpack_ = width == 0 ? nullptr : unpack_range32(width);
    n_ = n;
    done_ = 0;
    // Equal counts mean no run is open, which makes the first call of next read a header.
    run_count_ = run_at_ = 0;
    return true;
}

template <class T>
bool RleMappedReader<T>::next(uint64_t k, T* out) {
    if (k > n_ - done_) return false;
    // Indexes of a bit-packed run are unpacked this many at a time into
    // scratch that stays in cache, then checked and looked up from there.
    // A piece starts on a multiple of 32 lanes of its run, as the unpacker
    // asks, so up to 31 lanes before the first wanted are unpacked too.
    constexpr uint64_t PIECE = 2048;
    alignas(64) uint32_t piece[PIECE + 32];
    const uint64_t value_bytes = (width_ + 7) / 8;
    while (k > 0) {
        if (run_at_ == run_count_) {
            auto header = thrift_read_varint(c_);
            if (!header) return false;
            // Checked ahead of both branches, so groups * 8 below cannot wrap and a repeated run
            // cannot pass the end of the stream.
            if (rle_run_overruns(*header, n_ - done_)) return false;
            if (*header & 1) {
                const uint64_t groups = *header >> 1;
                if (width_ != 0 && groups > c_.remaining() / width_) return false;
                packed_ = true;
                run_ = c_.bytes + c_.position;
                run_bytes_ = groups * width_;
                run_count_ = std::min(n_ - done_, groups * 8);
                // The cursor leaves the whole run behind at once while its values are unpacked
                // later through run_, so the bytes given to open must outlive the reader.
                c_.position += run_bytes_;
                if (width_ == 0) {
                    // Every index of a zero-width run is 0.
                    packed_ = false;
                    repeat_ = map_ ? map_[0] : T(0);
                }
            } else {
                const uint64_t run = *header >> 1;
                if (c_.remaining() < value_bytes) return false;
                uint64_t v = 0;
                for (uint64_t i = 0; i < value_bytes; ++i) v |= uint64_t(c_.bytes[c_.position + i]) << (8 * i);
                c_.position += value_bytes;
                // One check here covers the whole repeated run, which is then filled without
                // looking at the map again.
                if (v >= map_size_) return false;
                packed_ = false;
                repeat_ = map_ ? map_[v] : T(v);
                run_count_ = run;
            }
            run_at_ = 0;
            // Going round again, rather than falling through, lets a run of zero values pass: the
            // counts are still equal, so the next header is read.
            continue;
        }
        const uint64_t m = std::min(k, run_count_ - run_at_);
        if (packed_) {
            for (uint64_t i = 0; i < m; i += PIECE) {
                const uint64_t j = std::min(PIECE, m - i);
                // With run_at_ = 100, unpacking starts at lane 96 and skip is 4, so the wanted
                // indexes begin at piece + 4. PIECE is a multiple of 32, so skip stays the same
                // for each piece of this run.
                const uint64_t from = run_at_ + i, skip = from % 32;
                unpack_(run_, run_bytes_, from - skip, skip + j, piece);
                const uint32_t* idx = piece + skip;
                // The wanted lanes are checked together before the first lookup; the skipped lanes
                // are left out of the check.
                if (greatest_index(std::span<const uint32_t>(idx, j)) >= map_size_) return false;
                T* to = out + i;
                if (map_)
                    for (uint64_t x = 0; x < j; ++x) to[x] = map_[idx[x]];
                else
                    for (uint64_t x = 0; x < j; ++x) to[x] = T(idx[x]);
            }
        } else {
            std::fill(out, out + m, repeat_);
        }
        run_at_ += m;
        done_ += m;
        out += m;
        k -= m;
    }
    return true;
}

// The member bodies live in this source file, so a reader over another T needs its own line here
// to link.
template class RleMappedReader<uint8_t>;
template class RleMappedReader<uint32_t>;
template class RleMappedReader<double>;

template <class T>
bool decode_rle_hybrid_mapped(std::span<const uint8_t> bytes, uint32_t width, uint64_t n, const T* map,
                              uint64_t map_size, T* out) {
    RleMappedReader<T> r;
    return r.open(bytes, width, n, map, map_size) && r.next(n, out);
}

template bool decode_rle_hybrid_mapped(std::span<const uint8_t>, uint32_t, uint64_t, const uint32_t*, uint64_t,
                                       uint32_t*);
template bool decode_rle_hybrid_mapped(std::span<const uint8_t>, uint32_t, uint64_t, const double*, uint64_t, double*);

bool levels_all_present(std::span<const uint8_t> level_bytes, uint64_t n) {
    ThriftCursor c{level_bytes.data(), level_bytes.size(), 0};
    auto header = thrift_read_varint(c);
    // For n = 100 the header is 200, an even number whose upper bits give 100, and the next byte
    // is 1. Equivalent levels split over several runs return false and take the full decoding.
    return header && (*header & 1) == 0 && (*header >> 1) == n && c.remaining() >= 1 && level_bytes[c.position] == 1;
}

Result<DefLevels> decode_def_levels(const DataPage& page, bool optional) {
    DefLevels r;
    const std::span<const uint8_t> data = page.bytes();
    if (!optional) {
        // A required column's page of the second form may still carry level bytes, which are
        // stepped over undecoded. Their length is not checked here; page_rows does that before
        // slicing.
        r.value_offset = page.kind == DATA_PAGE_V2 ? page.def_levels_len : 0;
        return r;
    }
    std::span<const uint8_t> level_bytes;
    if (page.kind == DATA_PAGE_V2) {
        if (page.def_levels_len > data.size()) return fail(levels_truncated());
        level_bytes = std::span(data.data(), page.def_levels_len);
        r.value_offset = page.def_levels_len;
    } else {
        if (page.def_level_encoding != LEVEL_ENCODING_RLE)
            return fail(EngineError::format(
                "definition-level encoding " + std::to_string(int32_t(page.def_level_encoding)) + " is not supported"));
        if (data.size() < 4) return fail(levels_truncated());
        // A length of 2 puts the levels at bytes 4 and 5 and the values at offset 6.
        const uint64_t len = level_length_at(data.data());
        if (len > data.size() - 4) return fail(levels_truncated());
        level_bytes = std::span(data.data() + 4, len);
        r.value_offset = 4 + len;
    }
    // The common page of a nullable column without nulls, told apart
    // without a level per value.
    if (levels_all_present(level_bytes, page.num_values)) return r;
    // A repeated run can announce any count, so the page's value count sizes
    // the vector, within the memory budget.
    if (page.num_values > page_memory_budget() / sizeof(uint32_t)) return fail(EngineError::memory());
    std::vector<uint32_t> levels;
    levels.reserve(page.num_values);
    DV_TRY_VOID(decode_rle_hybrid(level_bytes, 1, page.num_values, levels));
    // A flat column has levels 0 and 1 only; a larger value can come only from
    // a corrupt repeated run, whose value is taken as stored.
    if (std::any_of(levels.begin(), levels.end(), [](uint32_t l) { return l > 1; }))
        return fail(EngineError::format("definition level out of range"));
    r.levels = std::move(levels);
    return r;
}

Result<PageRows> page_rows(const DataPage& page, bool nullable) {
    DefLevels lv = DV_TRY(decode_def_levels(page, nullable));
    const std::span<const uint8_t> data = page.bytes();
    if (lv.value_offset > data.size()) return fail(levels_truncated());
    PageRows r;
    r.values = std::span(data.data() + lv.value_offset, data.size() - lv.value_offset);
    // Only present rows have an encoded value: levels 1 0 1 give 2 values for 3 rows.
    r.present = lv.levels ? uint64_t(std::count(lv.levels->begin(), lv.levels->end(), 1u)) : page.num_values;
    r.levels = std::move(lv.levels);
    return r;
}

}  // namespace dravik
