// Compact metadata primitives: varints, zigzag, field and list headers,
// binary values and skipping, with their truncation and depth checks.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "io/parquet/compact.h"

using namespace dravik;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the Thrift compact readers over literal bytes and checks the value, the cursor position or
// the exact error. Each test wraps a byte vector with this helper, and the read functions advance
// the cursor's position, so successive calls on one cursor continue where the last stopped. The
// cursor is given a pointer into the vector, so the vector must stay alive and unchanged while it
// is read; the tests keep theirs in named locals.
ThriftCursor cursor(const Bytes& b) { return ThriftCursor{b.data(), b.size(), 0}; }

}  // namespace

TEST(ParquetCompact, Varints) {
    struct Case {
        Bytes b;
        uint64_t value;
        uint64_t consumed;
    } cases[] = {
        {{0x00}, 0, 1},
        {{0x7f, 0x55}, 127, 1},
        {{0xac, 0x02}, 300, 2},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, ~uint64_t(0), 10},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, uint64_t(1) << 63, 10},
        // The tenth byte gives only its lowest bit.
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, uint64_t(1) << 63, 10},
    };
    // The position shows that reading stops at the first byte with a clear top bit: {0x7f, 0x55}
    // yields 127 and leaves 0x55 unread. In {0xac, 0x02} the groups are 44 and 2, so the value is
    // 44 + 2 * 128 = 300.
    for (const Case& c : cases) {
        ThriftCursor cur = cursor(c.b);
        auto r = thrift_read_varint(cur);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.value);
        EXPECT_EQ(cur.position, c.consumed);
    }
    // Nine groups of seven bits fill 63 bits, so a tenth byte may end a 64-bit value but not
    // continue it. The input also ends here, yet the overflow is what gets reported.
    Bytes over{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    ThriftCursor o = cursor(over);
    EXPECT_EQ(thrift_read_varint(o).error(), EngineError::format("varint overflow"));
    // Empty input and input ending on a set continuation bit fail alike as long as ten bytes have
    // not been read.
    for (Bytes cut : {Bytes{}, Bytes{0x80}, Bytes{0xff, 0xff}}) {
        ThriftCursor c = cursor(cut);
        EXPECT_EQ(thrift_read_varint(c).error(), EngineError::format("metadata truncated"));
    }
}

TEST(ParquetCompact, ZigzagWidths) {
    EXPECT_EQ(zigzag_decode(0), 0);
    EXPECT_EQ(zigzag_decode(1), -1);
    EXPECT_EQ(zigzag_decode(2), 1);
    // The two largest codes map to the ends of the signed range, so decoding has to work on
    // unsigned bits without overflowing.
    EXPECT_EQ(zigzag_decode(~uint64_t(0)), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(zigzag_decode(~uint64_t(0) - 1), std::numeric_limits<int64_t>::max());
    // 2^33 decodes to 2^32; a 32-bit field keeps its low 32 bits.
    Bytes b{0x80, 0x80, 0x80, 0x80, 0x20};
    ThriftCursor c = cursor(b);
    // The low 32 bits of 2^32 are all zero, so the result is 0 and not a range error.
    EXPECT_EQ(thrift_read_i32(c).value(), 0);
    Bytes m{0x03};
    ThriftCursor cm = cursor(m);
    EXPECT_EQ(thrift_read_i32(cm).value(), -2);
}

TEST(ParquetCompact, FieldHeadersShortAndLong) {
    // Short form: delta 1 type I32; long form: id 300 type BINARY; delta 2
    // from 300 type STRUCT; then STOP. Headers only, no values between.
    Bytes b{0x15, 0x08, 0xd8, 0x04, 0x2c, 0x00};
    ThriftCursor c = cursor(b);
    // Carries the previous id from call to call. The third header, 0x2c, holds just a step of 2,
    // so it yields 302 only if the second call stored 300 here.
    int16_t last = 0;
    auto f1 = thrift_read_field_header(c, last).value();
    EXPECT_EQ(f1.type, THRIFT_I32);
    EXPECT_EQ(f1.id, 1);
    auto f2 = thrift_read_field_header(c, last).value();
    EXPECT_EQ(f2.type, THRIFT_BINARY);
    EXPECT_EQ(f2.id, 300);
    auto f3 = thrift_read_field_header(c, last).value();
    EXPECT_EQ(f3.type, THRIFT_STRUCT);
    EXPECT_EQ(f3.id, 302);
    EXPECT_TRUE(thrift_read_field_header(c, last).value().stop);
    // The stop byte was the last one, so reading on reports truncation instead of a second stop.
    EXPECT_EQ(thrift_read_field_header(c, last).error(), EngineError::format("metadata truncated"));
}

TEST(ParquetCompact, ListHeaders) {
    Bytes short_form{0x35, 1, 2, 3};
    ThriftCursor s = cursor(short_form);
    auto l = thrift_read_list_header(s).value();
    EXPECT_EQ(l.count, 3u);
    EXPECT_EQ(l.element_type, THRIFT_I32);

    Bytes long_form{0xfc, 20};
    // Two header bytes plus one byte for each of the 20 announced elements: the count is compared
    // with the bytes left, and one byte fewer would be refused.
    long_form.resize(22, 0);
    ThriftCursor lf = cursor(long_form);
    auto l2 = thrift_read_list_header(lf).value();
    EXPECT_EQ(l2.count, 20u);
    EXPECT_EQ(l2.element_type, THRIFT_STRUCT);

    // A count above the bytes left is refused before anything is sized by it.
    Bytes huge{0xfc, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00};
    // The varint is 2^32 - 1 while a single byte remains.
    ThriftCursor h = cursor(huge);
    EXPECT_EQ(thrift_read_list_header(h).error(), EngineError::format("metadata truncated"));
}

TEST(ParquetCompact, Binaries) {
    Bytes b{0x03, 'a', 'b', 'c', 0x05, 'x'};
    ThriftCursor c = cursor(b);
    EXPECT_EQ(thrift_read_binary(c).value(), "abc");
    EXPECT_EQ(thrift_read_binary(c).error(), EngineError::format("metadata truncated"));
    // The length is 2^64 - 1. After its ten bytes, position plus length would wrap round to 9,
    // below the size of 11, so a bounds check by addition would let it through.
    Bytes wrap{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 'x'};
    ThriftCursor w = cursor(wrap);
    EXPECT_EQ(thrift_read_binary(w).error(), EngineError::format("metadata truncated"));
}

// Each case is one value of the type, followed by a marker byte 0xEE that the
// skip must leave unread.
TEST(ParquetCompact, SkipConsumesExactlyOneValue) {
    // A boolean outside a container takes no bytes, while in a list or map it takes one. In
    // map_bool_to_binary, 0x02 is the count and 0x18 the key and value types, followed by the
    // entries 01 → "a" and 02 → "". An empty map is its zero count alone, with no type byte.
    struct Case {
        const char* name;
        uint8_t type;
        Bytes b;
    } cases[] = {
        {"bool_in_type", THRIFT_TRUE, {}},
        {"byte", THRIFT_BYTE, {0x7f}},
        {"i64", THRIFT_I64, {0xff, 0x01}},
        {"double", THRIFT_DOUBLE, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"binary", THRIFT_BINARY, {0x02, 'h', 'i'}},
        {"bool_list", THRIFT_LIST, {0x31, 1, 2, 1}},
        {"struct_list", THRIFT_LIST, {0x2c, 0x15, 0x02, 0x00, 0x00}},
        {"set_of_i32", THRIFT_SET, {0x25, 0x02, 0x04}},
        {"empty_map", THRIFT_MAP, {0x00}},
        {"map_bool_to_binary", THRIFT_MAP, {0x02, 0x18, 0x01, 0x01, 'a', 0x02, 0x00}},
        {"nested_struct", THRIFT_STRUCT, {0x1c, 0x15, 0x04, 0x00, 0x29, 0x15, 0x02, 0x00}},
        {"long_field_id_struct", THRIFT_STRUCT, {0x05, 0xd8, 0x04, 0x02, 0x00}},
    };
    for (const Case& c : cases) {
        Bytes b = c.b;
        b.push_back(0xee);
        ThriftCursor cur = cursor(b);
        auto r = thrift_skip(cur, c.type);
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        // This is the index of the marker, so reading too little fails as well as reading too
        // much.
        EXPECT_EQ(cur.position, c.b.size()) << c.name;
    }
}

TEST(ParquetCompact, SkipRefusals) {
    // The unknown types 13 and 0 come with no bytes at all, so the type must be judged before any
    // read for these messages to appear. The list announces 128 elements and the map 2047 entries,
    // each with one byte left.
    struct Case {
        const char* name;
        uint8_t type;
        Bytes b;
        std::string error;
    } cases[] = {
        {"unknown_type", 13, {}, "unknown metadata field type 13"},
        {"unknown_field_in_struct", THRIFT_STRUCT, {0x1f, 0x00}, "unknown metadata field type 15"},
        {"stop_type", 0, {}, "unknown metadata field type 0"},
        {"struct_without_stop", THRIFT_STRUCT, {0x15, 0x02}, "metadata truncated"},
        {"double_cut", THRIFT_DOUBLE, {1, 2, 3}, "metadata truncated"},
        {"list_count_past_end", THRIFT_LIST, {0xf5, 0x80, 0x01, 0x00}, "metadata truncated"},
        {"map_count_past_end", THRIFT_MAP, {0xff, 0x0f, 0x55, 0x00}, "metadata truncated"},
    };
    for (const Case& c : cases) {
        ThriftCursor cur = cursor(c.b);
        auto r = thrift_skip(cur, c.type);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), EngineError::format(c.error)) << c.name;
    }
}

TEST(ParquetCompact, SkipDepthIsBounded) {
    // Structs nested through field 1 of each: depth d needs d headers and d
    // stops. 64 levels are skipped; 65 are refused.
    auto nested = [](int depth) {
        // The outermost struct has no header here because its type is passed to thrift_skip, so
        // depth 3 is 1c 1c 00 00 00.
        Bytes b(size_t(depth - 1), 0x1c);
        b.insert(b.end(), size_t(depth), 0x00);
        return b;
    };
    Bytes ok = nested(THRIFT_MAX_SKIP_DEPTH);
    ThriftCursor c = cursor(ok);
    ASSERT_TRUE(thrift_skip(c, THRIFT_STRUCT));
    EXPECT_EQ(c.position, ok.size());

    Bytes deep = nested(THRIFT_MAX_SKIP_DEPTH + 1);
    ThriftCursor d = cursor(deep);
    EXPECT_EQ(thrift_skip(d, THRIFT_STRUCT).error(), EngineError::format("metadata nested too deeply"));

    // A hostile stream of a million nested list headers ends with the same
    // error rather than exhausting the stack.
    Bytes lists(1000000, 0x19);
    // Each 0x19 announces one element that is itself a list. With bytes still remaining, the count
    // check passes at every level, and the depth limit has to end the descent.
    ThriftCursor l = cursor(lists);
    EXPECT_EQ(thrift_skip(l, THRIFT_LIST).error(), EngineError::format("metadata nested too deeply"));
}
