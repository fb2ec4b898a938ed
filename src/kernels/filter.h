// Filter by mask: keeps the lanes of a column where a Bool mask column of the
// same length is valid and true. The two are walked leaf by leaf after common
// block boundaries are made; leaves with nothing selected are skipped
// undecoded. Kept strings gather in one byte buffer that is cut into encoded
// 2048-lane blocks as soon as enough are pending.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "alloc/cell.h"
#include "blocks/error.h"
#include "kernels/chunks.h"

namespace dravik {

namespace kernels {
KernelResult<CellRef> filter(const CellRef& column, const CellRef& mask);
}  // namespace kernels

// The string gathering state of one filter call.
struct FilterStrLanes {
    const uint8_t* mask_validity = nullptr;  // current mask leaf's 256-byte bitmap
    const uint8_t* mask_values = nullptr;    // current mask leaf's bool bytes
    std::vector<char> bytes;                 // kept strings, end to end
    std::vector<uint8_t> validity;           // one byte per kept lane: 1 valid, 0 null
    std::vector<uint32_t> ends;              // buffer length after each kept lane
    ChunkList* out = nullptr;                // finished blocks

    bool selected(uint64_t lane) const {
        return ((mask_validity[lane >> 3] >> (lane & 7)) & 1) && (mask_values[lane] & 1);
    }
};

// Keeps the lane when the mask selects it: its bytes (or a null for none).
void filter_push_str_lane(FilterStrLanes& s, uint64_t lane, std::optional<std::string_view> bytes);

// Turns pending kept lanes into string blocks: every full run of 2048, and with
// `final` the rest as well.
void filter_flush_str_blocks(FilterStrLanes& s, bool final);

}  // namespace dravik
