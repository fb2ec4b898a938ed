// The flat text-key join: one text key pair whose build side is small. The
// build's strings go into one table whose slots hold each key's hash beside
// its newest entry; probe rows are read from their blocks where they lie
// (Sym8, Views) or from their leaf's decoded views, hashed once and tested
// against a one-hash bit filter before any table walk. No key ids or key
// words are made for either side. The probe ranges go to the fused
// probe-and-gather stage like the other drivers'.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "blocks/leaf.h"
#include "exec/join/fused.h"
#include "exec/join/tables.h"
#include "strviews/strviews.h"

namespace dravik {

struct FlatTextTable {
    struct Slot {
        uint64_t hash = 0;
        uint32_t head = CHAIN_END;  // CHAIN_END: empty
        uint32_t key = 0;           // the key's position in `keys`
    };
    std::vector<Slot> slots;            // a power of two, at most half in use
    std::vector<std::string_view> keys; // each distinct key's bytes, in the build's views
    std::vector<uint32_t> rows;         // build row of each entry
    std::vector<uint32_t> prev;         // next older entry of the same key, or CHAIN_END
    std::vector<uint64_t> filter;       // the key filter of every key's hash, word h >> filter_shift
    uint64_t mask = 0;
    unsigned slot_shift = 64;
    unsigned filter_shift = 64;
    StrViews build;                     // keeps the keys' bytes alive

    bool may_hold(uint64_t h) const { return key_filter_pass(filter.data(), filter_shift, h); }
    // The newest entry of the key with hash h, or CHAIN_END.
    uint32_t find(std::string_view s, uint64_t h) const;
};

// The hash of a text key's bytes, the same from every encoding.
uint64_t text_key_hash(const uint8_t* p, uint64_t n);

// The table over a build text column, or none past FLAT_MAX_ENTRIES rows.
std::optional<FlatTextTable> flat_text_table(const CellRef& build_key);

// What the probe kernel reads: the probe key column's leaves, the table, the
// join kind (Inner or Left; the build side is always the right input).
struct TextProbeCtx {
    std::span<const Leaf> leaves;
    const FlatTextTable* table = nullptr;
    uint8_t kind = 0;
};
JoinIndices text_flat_probe_chunk(const TextProbeCtx& c, uint64_t start, uint64_t end);
// The rows of [start, end) a semi join (semi) or an anti join keeps, ascending.
std::vector<uint64_t> text_flat_kept_chunk(const TextProbeCtx& c, uint64_t start, uint64_t end, bool semi);

DV_FUSED_NAMES(text_flat, &text_flat_probe_chunk, TextProbeCtx)
inline constexpr auto fused_probe_gather_text_flat = &fused_probe_gather<TextProbeCtx, &text_flat_probe_chunk>;

// The leaves of a probe key column, checked to cover its lanes in order.
std::vector<Leaf> text_probe_leaves(const CellRef& key);

// One text key pair, Inner or Left, with a right side of at most
// FLAT_MAX_ENTRIES rows that an Inner join would not swap; none otherwise.
std::optional<Result<std::vector<CellRef>>> join_text_flat(const CellRef& left_key, const CellRef& right_key,
                                                           JoinKind kind, std::span<const GatherDescriptor> out_cols,
                                                           QueryCtx& ctx, JoinMemory& mem);

}  // namespace dravik
