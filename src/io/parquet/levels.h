// The RLE/bit-packed hybrid decoder (definition levels, RLE booleans and
// dictionary indexes) and the definition levels of a data page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bitpack/bitpack.h"
#include "blocks/error.h"
#include "io/parquet/compact.h"
#include "io/parquet/page.h"

namespace dravik {

inline constexpr uint32_t RLE_MAX_BIT_WIDTH = 32;
inline constexpr uint32_t LEVEL_ENCODING_RLE = 3;

struct DefLevels {
    // One level per value slot (1 present, 0 null); absent for a required
    // column and for a page whose levels are one run of 1 over every slot.
    std::optional<std::vector<uint32_t>> levels;
    // Offset in the page data at which the encoded values start.
    uint64_t value_offset = 0;
};

// Whether the run of header `header` announces more values than the `want`
// still due: a repeated run longer than them, or a bit-packed run with more
// groups than they fill (its last group may pad past them). Writers encode
// exactly their value count, so such a run means a damaged page whose later
// values would otherwise be taken from the wrong bytes.
inline bool rle_run_overruns(uint64_t header, uint64_t want) {
    const uint64_t length = header >> 1;
    if (header & 1) return length > want / 8 + (want % 8 != 0);
    return length > want;
}

EngineError rle_run_overrun();

// Appends values of width `width` decoded from `bytes` until `out` holds `n`;
// a run announcing more values than are due is refused.
Result<void> decode_rle_hybrid(std::span<const uint8_t> bytes, uint32_t width, uint64_t n, std::vector<uint32_t>& out);

// Decodes exactly `n` indexes of width `width` from `bytes` and writes
// map[index] for each to out[0..n), a bounded piece at a time (each index
// checked against `map_size` before it is looked up). False on any fault: a
// short or overrunning run, a width above 32, an index not below map_size;
// out is then partly written.
// T is uint32_t (codes) or double (Float entries).
template <class T>
bool decode_rle_hybrid_mapped(std::span<const uint8_t> bytes, uint32_t width, uint64_t n, const T* map,
                              uint64_t map_size, T* out);

// The same decoding of `n` mapped indexes, read in pieces of any length: a
// run is left part-read between calls, so a page's rows go straight into
// blocks that need not start or end where its runs do. Each piece checks its
// headers and indexes as above. T is uint8_t (Dict codes), uint32_t (codes)
// or double (Float entries).
template <class T>
class RleMappedReader {
public:
    // False when the width is above 32 or the map is empty. A null map is
    // the identity over [0, map_size), each index its own value (map_size
    // must then not exceed what T holds).
    bool open(std::span<const uint8_t> bytes, uint32_t width, uint64_t n, const T* map, uint64_t map_size);
    // The next k values into out[0..k); false on any fault, or when fewer
    // than k values are left (out then partly written).
    bool next(uint64_t k, T* out);
    uint64_t left() const { return n_ - done_; }

private:
    ThriftCursor c_{};
    const T* map_ = nullptr;
    uint64_t map_size_ = 0;
    UnpackRange32 unpack_ = nullptr;
    uint32_t width_ = 0;
    uint64_t n_ = 0;     // values of the stream
    uint64_t done_ = 0;  // values handed out so far
    // The run being read: a bit-packed run's bytes and values, or a repeated
    // run's value; `run_at` of its `run_count` values are handed out.
    bool packed_ = false;
    const uint8_t* run_ = nullptr;
    uint64_t run_bytes_ = 0;
    uint64_t run_count_ = 0;
    uint64_t run_at_ = 0;
    T repeat_{};
};

// The length a first-form page's level bytes are led by: four bytes, little
// endian, from p.
inline uint64_t level_length_at(const uint8_t* p) {
    return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
}

// Whether a page's definition-level bytes are one repeated run of level 1
// over all its n values: every row present.
bool levels_all_present(std::span<const uint8_t> level_bytes, uint64_t n);

Result<DefLevels> decode_def_levels(const DataPage& page, bool optional);

// The levels of a page, the count of its present rows (levels equal to 1,
// else every row) and its value bytes.
struct PageRows {
    std::optional<std::vector<uint32_t>> levels;
    uint64_t present = 0;
    std::span<const uint8_t> values;

    bool valid_at(uint64_t row) const { return !levels || (*levels)[row] != 0; }
};
Result<PageRows> page_rows(const DataPage& page, bool nullable);

}  // namespace dravik
