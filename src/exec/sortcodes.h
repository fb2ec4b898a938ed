// Radix sort codes: every row's sort keys packed into one unsigned 64-bit
// code whose unsigned order is the comparison sort's row order (only the
// informative bytes of each key spend bits, ranked), and the stable LSB radix
// sort of those codes. The table sort tries this before any comparison sort,
// and keys that pass one code it packs into a few words per row instead
// (`WideKeys`); the window scans use the codes for one Int key. Also the two walker instances that
// read Delta and Sym8For blocks straight into a key's codes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "exec/sort.h"
#include "pipeline/mod/ctx.h"
#include "runtime/raw_vector.h"

namespace dravik {

// One key's codes (unsigned order = ascending value order); validity one byte
// per row, empty when no row is null (null rows have code 0).
struct KeyCodes {
    std::vector<uint64_t> codes;
    std::vector<uint8_t> validity;
};

// One informative byte position of a key: its index (0 = least significant),
// the rank of each occurring byte value, and the bits the ranks need.
struct CodeByte {
    uint32_t index = 0;
    uint8_t rank[256] = {};
    uint32_t bits = 0;
};

struct SortCodes {
    RawVector<uint64_t> codes;
    uint32_t bits = 0;  // 1..64: only the low bits of a code are used
};

struct SortCodeKey {
    const CellRef* column;
    uint8_t descending;  // bit 0 counts
};

struct RadixOrder {
    RawVector<uint64_t> order;
    uint64_t distinct = 0;
};

// Keys past one 64-bit code: every row's keys packed into `words` 64-bit
// words, most significant first, whose lexicographic unsigned order is the
// comparison sort's row order (the same ranked bytes, validity bits and
// descending flips as the radix codes). A text key without codes is coded by
// its first 16 bytes (zero-padded) and its length up to 17; its field ends a
// word, and two rows whose words agree up to there and whose texts are both
// longer than 16 bytes compare their texts (`compare_tie`) before later words.
struct WideKeys {
    struct Field {
        const uint64_t* codes = nullptr;  // a ranked code field, or
        const uint8_t* valid = nullptr;   // a one-bit validity field
        std::vector<CodeByte> bytes;  // the ranked bytes above the raw ones
        uint32_t raw_bytes = 0;       // low bytes in which every value occurs, taken as they are
        uint32_t bits = 0;
        uint32_t pos = 0;  // first bit, counted from the top of word 0
        bool descending = false;
    };
    struct Tie {
        uint32_t end_word = 0;  // the key's field ends before this word
        bool descending = false;
        SortKeyColumn key;
        RawVector<uint8_t> long_rows;  // 1 where the text is longer than 16 bytes
    };
    uint32_t words = 0;  // 0 until planned
    uint32_t bits = 0;   // bits in use from the top of word 0, padding included
    std::vector<Field> fields;
    std::vector<Tie> ties;
    // The arrays the fields read.
    RawVector<uint64_t> lead;
    std::vector<RawArray<uint64_t>> codes;
    std::vector<RawArray<uint8_t>> validity;

    // The row's words at out[0 .. words).
    void pack(uint64_t row, uint64_t* out) const;
    // Both rows' texts of the tie's key, longer than 16 bytes and equal in
    // their first 16: their order, the key's direction applied.
    int8_t compare_tie(const Tie& t, uint64_t a, uint64_t b) const;
};
// The most words a row of wide keys may take.
inline constexpr uint32_t WIDE_KEY_MAX_WORDS = 4;

// A key's codes, or none when the key cannot be coded (Table, a long or
// dictionary-coded text, ...).
std::optional<KeyCodes> encode_key_codes(const CellRef& column, uint64_t n);
// The packed codes of all keys, or none: no keys, n = 0, n >= 2^32, a key
// without codes, more than 64 bits, or 0 bits. From PARALLEL_MIN_ROWS rows
// the keys are coded, surveyed and packed in row ranges on `threads` threads.
// With `wide` given, keys that pass 64 bits (or a text key without codes)
// are planned into it instead, up to WIDE_KEY_MAX_WORDS words; it stays
// unplanned (words 0) when a key cannot be coded at all. A set `cancel` flag,
// looked at before each key and in the packing's ranges, also gives none.
std::optional<SortCodes> build_sort_codes(std::span<const SortCodeKey> keys, uint64_t n, uint64_t threads = 1,
                                          WideKeys* wide = nullptr, const std::atomic<uint8_t>* cancel = nullptr);
// Stable least-significant-byte radix sort of the codes; Cancelled when the
// context's cancel flag is set at the start or at the start of a pass. From PARALLEL_MIN_ROWS
// rows every pass counts and scatters consecutive ranges of pairs on
// `threads` threads (each range with its own cursors, so the pass stays stable).
KernelResult<RadixOrder> radix_sort_codes(std::span<const uint64_t> codes, uint32_t bits, const QueryCtx& ctx,
                                          uint64_t threads = 1);
// The same, the row order written over the codes' own storage.
KernelResult<RadixOrder> radix_sort_codes(RawVector<uint64_t>&& codes, uint32_t bits, const QueryCtx& ctx,
                                          uint64_t threads);

// One text block's Sym8 keys at out[0..lanes) (a Constant of at most 8 bytes
// without a zero byte, Sym8, Sym8For; a null lane's key is left as the block
// holds it); false for any other block. `scratch` is the caller's.
bool str_block_codes(const Cell* b, uint64_t* out, std::vector<uint64_t>& scratch);

// ---- walker instances ----

// Delta block: appends (running + min delta + code) ^ 2^63 per code, updating running.
struct DeltaSortCodeState {
    int64_t* running;
    const int64_t* min_delta;
    std::vector<uint64_t>* codes;
};
void unpack_chunks_sort_codes_delta(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t n,
                                    DeltaSortCodeState& st);

// Sym8For block: appends base + code per lane.
struct Sym8SortCodeEnv {
    std::vector<uint64_t>* values;
    const uint64_t* base;
};
void unpack_each_sort_codes(const uint8_t* codes, uint64_t byte_len, uint32_t w, uint64_t lanes, Sym8SortCodeEnv& env);

}  // namespace dravik
