// The input layout of the native storage fuzz target, shared by the target and
// its seed writer. Byte 0 picks the form:
//   even: the rest is manifest bytes;
//   odd:  a column case: kind byte, record count n (u8), n records of (u32
//         offset, u32 lanes), dictionary extent tag (u8: 0 none, 2 records,
//         3 FSST), piece count m (u8), m pieces of (u32, u32), the block-index
//         piece (u32 offset, u32 length), the sketch piece (u32, u32), then the
//         column file bytes to the end.
// All integers little-endian.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "io/native/manifest.h"

namespace dravik::fuzz {

struct ColumnCase {
    uint8_t kind = 1;
    std::vector<RecordRef> records;
    SideExtent dict;  // tag 0: none
    ExtentPiece block_index;
    ExtentPiece sketch;
    std::span<const uint8_t> file;
};

class InputReader {
public:
    explicit InputReader(std::span<const uint8_t> b) : b_(b) {}
    bool u8(uint8_t& v) { return take(&v, 1); }
    bool u32(uint32_t& v) { return take(&v, 4); }
    std::span<const uint8_t> rest() const { return b_.subspan(pos_); }

private:
    bool take(void* out, size_t n) {
        if (b_.size() - pos_ < n) return false;
        std::memcpy(out, b_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

inline std::optional<ColumnCase> read_column_case(std::span<const uint8_t> in) {
    InputReader r(in);
    ColumnCase c;
    uint8_t n = 0, tag = 0, m = 0;
    if (!r.u8(c.kind) || !r.u8(n)) return std::nullopt;
    for (uint8_t i = 0; i < n; ++i) {
        uint32_t off, lanes;
        if (!r.u32(off) || !r.u32(lanes)) return std::nullopt;
        c.records.push_back({off, lanes});
    }
    if (!r.u8(tag) || !r.u8(m)) return std::nullopt;
    c.dict.tag = tag;
    for (uint8_t i = 0; i < m; ++i) {
        uint32_t a, b;
        if (!r.u32(a) || !r.u32(b)) return std::nullopt;
        c.dict.pieces.push_back({a, b});
    }
    uint32_t bo, bl, so, sl;
    if (!r.u32(bo) || !r.u32(bl) || !r.u32(so) || !r.u32(sl)) return std::nullopt;
    c.block_index = {bo, bl};
    c.sketch = {so, sl};
    c.file = r.rest();
    return c;
}

inline void put32(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// The input bytes of a column case (the form byte included).
inline std::vector<uint8_t> write_column_case(const ColumnCase& c) {
    std::vector<uint8_t> out{1, c.kind, uint8_t(c.records.size())};
    for (const auto& rr : c.records) put32(out, rr.offset), put32(out, rr.lanes);
    out.push_back(uint8_t(c.dict.tag));
    out.push_back(uint8_t(c.dict.pieces.size()));
    for (const auto& p : c.dict.pieces) put32(out, p.offset), put32(out, p.length);
    put32(out, c.block_index.offset), put32(out, c.block_index.length);
    put32(out, c.sketch.offset), put32(out, c.sketch.length);
    out.insert(out.end(), c.file.begin(), c.file.end());
    return out;
}

}  // namespace dravik::fuzz
