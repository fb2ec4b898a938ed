// Compact-encoding reads over a bounded cursor. Skipping recurses over nested
// structs, lists and maps with a depth limit.
#include "io/parquet/compact.h"

#include <string>

namespace dravik {

namespace {

EngineError truncated() { return thrift_truncated(); }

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
