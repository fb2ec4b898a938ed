// Reading primitives of the compact binary encoding that columnar interchange
// footers and page headers use: varints, zigzag integers, field and list
// headers, binary values and skipping of unread values. Every read is checked
// against the end of the byte range; nothing reads past it.
#pragma once

#include <cstdint>
#include <string_view>

#include "blocks/error.h"
#include "blocks/leb128.h"

namespace dravik {

// Compact type codes.
inline constexpr uint8_t THRIFT_STOP = 0;
inline constexpr uint8_t THRIFT_TRUE = 1;
inline constexpr uint8_t THRIFT_FALSE = 2;
inline constexpr uint8_t THRIFT_BYTE = 3;
inline constexpr uint8_t THRIFT_I16 = 4;
inline constexpr uint8_t THRIFT_I32 = 5;
inline constexpr uint8_t THRIFT_I64 = 6;
inline constexpr uint8_t THRIFT_DOUBLE = 7;
inline constexpr uint8_t THRIFT_BINARY = 8;
inline constexpr uint8_t THRIFT_LIST = 9;
inline constexpr uint8_t THRIFT_SET = 10;
inline constexpr uint8_t THRIFT_MAP = 11;
inline constexpr uint8_t THRIFT_STRUCT = 12;

// Skipped values nested deeper than this are refused ("metadata nested too
// deeply"), so hostile metadata cannot exhaust the stack.
inline constexpr uint32_t THRIFT_MAX_SKIP_DEPTH = 64;

struct ThriftCursor {
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
    uint64_t position = 0;

    uint64_t remaining() const { return length - position; }
};

// One field header: `stop` at the end of a struct, else the type code and id.
struct ThriftField {
    bool stop = false;
    uint8_t type = 0;
    int16_t id = 0;
};

// One list or set header. `count` is at most the bytes left after the header,
// since every element takes at least one byte.
struct ThriftList {
    uint64_t count = 0;
    uint8_t element_type = 0;
};

inline int64_t zigzag_decode(uint64_t v) { return int64_t((v >> 1) ^ (uint64_t(0) - (v & 1))); }

inline EngineError thrift_truncated() { return EngineError::format("metadata truncated"); }

// The reads below run once per metadata byte, so they are inline.
inline Result<uint8_t> thrift_read_byte(ThriftCursor& c) {
    if (c.position >= c.length) [[unlikely]]
        return fail(thrift_truncated());
    return c.bytes[c.position++];
}

inline Result<uint64_t> thrift_read_varint(ThriftCursor& c) {
    const std::optional<uint64_t> v = DV_TRY(read_leb128([&] { return thrift_read_byte(c); }));
    if (!v) return fail(EngineError::format("varint overflow"));
    return *v;
}

// Zigzag varints cut to the field's width.
inline Result<int64_t> thrift_read_i64(ThriftCursor& c) { return zigzag_decode(DV_TRY(thrift_read_varint(c))); }
inline Result<int32_t> thrift_read_i32(ThriftCursor& c) {
    return int32_t(uint32_t(uint64_t(DV_TRY(thrift_read_i64(c)))));
}

// Reads and updates the struct's last field id (0 at the start of a struct).
inline Result<ThriftField> thrift_read_field_header(ThriftCursor& c, int16_t& last_id) {
    const uint8_t b = DV_TRY(thrift_read_byte(c));
    if (b == 0) return ThriftField{true, 0, 0};
    ThriftField f;
    f.type = uint8_t(b & 0x0f);
    if (b >> 4)
        f.id = int16_t(uint16_t(uint16_t(last_id) + uint16_t(b >> 4)));
    else
        f.id = int16_t(uint16_t(uint64_t(DV_TRY(thrift_read_i64(c)))));
    last_id = f.id;
    return f;
}
// Calls on(field) for every field of the struct at the cursor, up to its stop;
// `on` reads or skips the field's value. A nested struct read this way starts
// its own field ids and the outer struct resumes after its stop.
template <class OnField>
Result<void> thrift_read_struct(ThriftCursor& c, OnField&& on) {
    int16_t last = 0;
    for (;;) {
        ThriftField f = DV_TRY(thrift_read_field_header(c, last));
        if (f.stop) return {};
        DV_TRY_VOID(on(f));
    }
}
// A list or set header; a count above the bytes left is "metadata truncated".
Result<ThriftList> thrift_read_list_header(ThriftCursor& c);
// A binary value as a view into the cursor's bytes.
Result<std::string_view> thrift_read_binary(ThriftCursor& c);
// Consumes one value of the type code.
Result<void> thrift_skip(ThriftCursor& c, uint8_t type);

}  // namespace dravik
