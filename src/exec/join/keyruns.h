// Key runs: a join key column read block by block straight into 64-bit key
// words (frame-of-reference codes widened with their base, constants and
// sequences generated, delta and run-length blocks expanded, short strings
// taken as their packed symbols), without materialising a typed vector.
// Also the key range from block metadata, the membership bitmap of an
// integer key column over a known range, and the two walker instances the
// decoder runs over Delta and Sym8For blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/kinds.h"
#include "blocks/leaf.h"
#include "mask.h"
#include "scratch/scratch.h"

namespace dravik {

// The leaves of a key column (row order, own offsets and lane counts) and the
// column's kind; exists only when every leaf decodes into key words. Refers
// to the column's cells: it must not outlive the column.
struct KeyRuns {
    std::vector<Leaf> leaves;
    Kind kind = Kind::Int;
    uint64_t rows() const { return leaves.empty() ? 0 : leaves.back().offset + leaves.back().lanes; }
};

// Buffers reused from leaf to leaf by one thread; callers read `words` and
// `valid` (1 = usable key) of the last decoded leaf.
struct KeyDecodeScratch {
    NarrowInts narrow;
    std::vector<double> f64;
    std::vector<uint8_t> bools;
    std::vector<std::string> strs;
    std::vector<uint8_t> mask;
    std::vector<uint64_t> words;
    std::vector<uint8_t> valid;
};

// The key runs of a column, or none when some block gives no 64-bit word
// (a Str block that is not packed symbols or a short constant, a Table).
// Never none for an Int, Date, Timestamp or Time column.
std::optional<KeyRuns> collect_key_runs(const Cell* column);
// Fills the scratch's words and n validity bytes for one leaf.
void decode_key_runs(KeyDecodeScratch& s, Kind kind, const Leaf& leaf, uint64_t n);
// The words and validity bytes of rows [a, b), in row order.
void decode_key_rows(const KeyRuns& runs, uint64_t a, uint64_t b, KeyDecodeScratch& s, std::vector<uint64_t>& words,
                     std::vector<uint8_t>& valid);
// (min, max) of an integer-like key column from block metadata alone, or none.
std::optional<std::pair<int64_t, int64_t>> key_range_from_blocks(const KeyRuns& runs);

// Appends base + code for each code, wrapping.
template <class Code>
void extend_words_base(std::vector<uint64_t>& out, std::span<const Code> codes, uint64_t base) {
    const size_t at = out.size();
    out.resize(at + codes.size());
    uint64_t* o = out.data() + at;
    for (size_t i = 0; i < codes.size(); ++i) o[i] = base + uint64_t(codes[i]);
}
inline constexpr auto extend_words_u8_base = &extend_words_base<uint8_t>;
inline constexpr auto extend_words_u16_base = &extend_words_base<uint16_t>;
inline constexpr auto extend_words_u32_base = &extend_words_base<uint32_t>;
inline constexpr auto extend_words_u64_base = &extend_words_base<uint64_t>;

// ---- probe-side block filter ----

// The build keys of a join on one integer-like key, in the form a probe
// side's block metadata tests: a probe leaf whose bounds (zone map, constant,
// sequence) hold no build key has no match and is passed over undecoded.
struct KeyZoneFilter {
    std::vector<int64_t> keys;  // sorted distinct build keys; empty when only the range is kept
    int64_t min = 0;
    int64_t max = -1;  // min > max: no usable build key
    // Whether no usable key of the leaf can equal a build key. False when the
    // leaf's bounds are unknown.
    bool excludes(const Leaf& l) const;
};
// The distinct build keys kept in a filter; more keep their range alone.
inline constexpr size_t ZONE_FILTER_KEYS = 4096;
// The filter of the usable build keys (any order, repeats allowed).
KeyZoneFilter key_zone_filter(std::vector<int64_t> keys);
// A filter of a known bound on every usable build key.
KeyZoneFilter key_zone_range(int64_t min, int64_t max);

// ---- the walker instances of the decoder ----

struct JoinKeysDeltaState {
    int64_t running;
    int64_t min_delta;
    std::vector<uint64_t>* words;
};
// Over the lanes - 1 codes of a Delta block: running += min_delta + code,
// each new running value appended (wrapping).
void unpack_chunks_join_keys_delta(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n,
                                   JoinKeysDeltaState& st);
struct JoinKeysSym8State {
    uint64_t base;
    std::vector<uint64_t>* words;
};
// Over the lanes codes of a Sym8For block (width 1..64): base + code appended.
void unpack_each_join_keys_sym8(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n,
                                JoinKeysSym8State& st);

// ---- membership bitmap over a known range ----

inline constexpr uint64_t DENSE_MAX_RANGE = uint64_t(1) << 28;

struct KeyBitmap {
    std::vector<uint64_t> words;  // span / 64 + 1 words; bit v - min set for each valid v
    int64_t min = 0;
    bool all_distinct = true;  // no valid value occurred twice
};
// The bitmap of the valid values of integer-like key runs, all inside
// [min, min + span], built on min(leaves, workers, processors) pool lanes. A value
// outside that range (block metadata that lies) gives none, so the caller
// takes a route that does not trust the range.
std::optional<KeyBitmap> parallel_chunks(const KeyRuns& runs, int64_t min, uint64_t span);

// Whether a key span is narrow enough for a value-indexed table over `rows`
// rows: span < 16 * max(rows, 1) and span < 2^28 (span as a signed 128-bit
// difference, negative never).
bool dense_span(__int128 span, uint64_t rows);

}  // namespace dravik
