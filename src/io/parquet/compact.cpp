// Compact-encoding reads over a bounded cursor. Skipping recurses over nested
// structs, lists and maps with a depth limit.
#include "io/parquet/compact.h"

#include <string>

namespace dravik {

namespace {

EngineError truncated() { return EngineError::format("metadata truncated"); }

Result<void> skip_at(ThriftCursor& c, uint8_t type, uint32_t depth);

// A boolean inside a list or map takes one byte; other types skip as values.
Result<void> skip_element(ThriftCursor& c, uint8_t type, uint32_t depth) {
    if (type == THRIFT_TRUE || type == THRIFT_FALSE) {
        DV_TRY(thrift_read_byte(c));
        return {};
    }
    return skip_at(c, type, depth);
}

Result<void> skip_at(ThriftCursor& c, uint8_t type, uint32_t depth) {
    switch (type) {
        case THRIFT_TRUE:
        case THRIFT_FALSE: return {};
        case THRIFT_BYTE: DV_TRY(thrift_read_byte(c)); return {};
        case THRIFT_I16:
        case THRIFT_I32:
        case THRIFT_I64: DV_TRY(thrift_read_varint(c)); return {};
        case THRIFT_DOUBLE:
            if (c.remaining() < 8) return fail(truncated());
            c.position += 8;
            return {};
        case THRIFT_BINARY: DV_TRY(thrift_read_binary(c)); return {};
        default: break;
    }
    if (type == 0 || type > THRIFT_STRUCT) return fail(EngineError::format("unknown metadata field type " + std::to_string(type)));
    if (depth >= THRIFT_MAX_SKIP_DEPTH) return fail(EngineError::format("metadata nested too deeply"));
    if (type == THRIFT_LIST || type == THRIFT_SET) {
        ThriftList l = DV_TRY(thrift_read_list_header(c));
        for (uint64_t i = 0; i < l.count; ++i) DV_TRY_VOID(skip_element(c, l.element_type, depth + 1));
        return {};
    }
    if (type == THRIFT_MAP) {
        uint64_t count = DV_TRY(thrift_read_varint(c));
        if (count == 0) return {};
        uint8_t kv = DV_TRY(thrift_read_byte(c));
        // Each pair takes at least two bytes.
        if (count > c.remaining() / 2) return fail(truncated());
        for (uint64_t i = 0; i < count; ++i) {
            DV_TRY_VOID(skip_element(c, uint8_t(kv >> 4), depth + 1));
            DV_TRY_VOID(skip_element(c, uint8_t(kv & 0x0f), depth + 1));
        }
        return {};
    }
    // Struct: fields up to STOP.
    int16_t last = 0;
    for (;;) {
        ThriftField f = DV_TRY(thrift_read_field_header(c, last));
        if (f.stop) return {};
        DV_TRY_VOID(skip_at(c, f.type, depth + 1));
    }
}

}  // namespace

Result<uint8_t> thrift_read_byte(ThriftCursor& c) {
    if (c.position >= c.length) [[unlikely]]
        return fail(truncated());
    return c.bytes[c.position++];
}

Result<uint64_t> thrift_read_varint(ThriftCursor& c) {
    uint64_t v = 0;
    for (uint32_t k = 0; k < 10; ++k) {
        if (c.position >= c.length) [[unlikely]]
            return fail(truncated());
        uint8_t b = c.bytes[c.position++];
        if (k == 9) {
            if (b & 0x80) return fail(EngineError::format("varint overflow"));
            return v | (uint64_t(b & 1) << 63);
        }
        v |= uint64_t(b & 0x7f) << (7 * k);
        if (!(b & 0x80)) return v;
    }
    return v;  // not reached
}

Result<int64_t> thrift_read_i64(ThriftCursor& c) { return zigzag_decode(DV_TRY(thrift_read_varint(c))); }

Result<int32_t> thrift_read_i32(ThriftCursor& c) { return int32_t(uint32_t(uint64_t(DV_TRY(thrift_read_i64(c))))); }

Result<ThriftField> thrift_read_field_header(ThriftCursor& c, int16_t& last_id) {
    uint8_t b = DV_TRY(thrift_read_byte(c));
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

Result<ThriftList> thrift_read_list_header(ThriftCursor& c) {
    uint8_t b = DV_TRY(thrift_read_byte(c));
    ThriftList l;
    l.element_type = uint8_t(b & 0x0f);
    l.count = b >> 4;
    if (l.count == 15) l.count = DV_TRY(thrift_read_varint(c));
    // Every element takes at least one byte (booleans included), so a larger
    // count cannot be backed by the bytes left; nothing is reserved for it.
    if (l.count > c.remaining()) return fail(truncated());
    return l;
}

Result<std::string_view> thrift_read_binary(ThriftCursor& c) {
    uint64_t n = DV_TRY(thrift_read_varint(c));
    if (n > c.remaining()) return fail(truncated());
    std::string_view v(reinterpret_cast<const char*>(c.bytes + c.position), n);
    c.position += n;
    return v;
}

Result<void> thrift_skip(ThriftCursor& c, uint8_t type) { return skip_at(c, type, 0); }

}  // namespace dravik
