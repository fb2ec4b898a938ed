// Radix sort codes: every row's sort keys packed into one unsigned 64-bit
// code whose unsigned order is the comparison sort's row order (only the
// informative bytes of each key spend bits, ranked), and the stable LSB radix
// sort of those codes. The table sort tries this before any comparison sort;
// the window scans use it for one Int key. Also the two walker instances that
// read Delta and Sym8For blocks straight into a key's codes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "pipeline/mod/ctx.h"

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
    std::vector<uint64_t> codes;
    uint32_t bits = 0;  // 1..64: only the low bits of a code are used
};

struct SortCodeKey {
    const CellRef* column;
    uint8_t descending;  // bit 0 counts
};

struct RadixOrder {
    std::vector<uint64_t> order;
    uint64_t distinct = 0;
};

// A key's codes, or none when the key cannot be coded (Table, a long or
// dictionary-coded text, ...).
std::optional<KeyCodes> encode_key_codes(const CellRef& column, uint64_t n);
// The packed codes of all keys, or none: no keys, n = 0, n >= 2^32, a key
// without codes, more than 64 bits, or 0 bits. From PARALLEL_MIN_ROWS rows
// the keys are coded, surveyed and packed in row ranges on `threads` threads.
std::optional<SortCodes> build_sort_codes(std::span<const SortCodeKey> keys, uint64_t n, uint64_t threads = 1);
// Stable least-significant-byte radix sort of the codes; Cancelled when the
// context's cancel flag is set at the start of a pass. From PARALLEL_MIN_ROWS
// rows every pass counts and scatters consecutive ranges of pairs on
// `threads` threads (each range with its own cursors, so the pass stays stable).
KernelResult<RadixOrder> radix_sort_codes(std::span<const uint64_t> codes, uint32_t bits, const QueryCtx& ctx,
                                          uint64_t threads = 1);
// The same, the row order written over the codes' own storage.
KernelResult<RadixOrder> radix_sort_codes(std::vector<uint64_t>&& codes, uint32_t bits, const QueryCtx& ctx,
                                          uint64_t threads);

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
