// One forward pass over the metadata bytes. Fields the reader keeps are read
// as the structure the format gives them, whatever type code their header
// carries; everything else is skipped in place. Lists are grown as elements
// decode, so a hostile count reserves nothing.
#include "io/parquet/footer.h"

#include <cstring>
#include <string>

#include "blocks/utf8.h"
#include "io/parquet/compact.h"

namespace dravik {

namespace {

// Copies the bytes, so the kept metadata does not depend on the buffer being parsed. There is no
// UTF-8 check, as this reads statistics, which are raw value bytes.
Result<std::string> read_string(ThriftCursor& c) { return std::string(DV_TRY(thrift_read_binary(c))); }

// The compact protocol stores a boolean field's value in the type code of its header. No payload
// follows, so callers neither read nor skip anything after this.
bool header_true(const ThriftField& f) { return f.type == THRIFT_TRUE; }

// Absent means the element has no logical annotation, Other that it has one which map_type does
// not act on; both lead to the plain reading of the physical type unless an older annotation
// applies.
enum class Logical : uint8_t { Absent, Other, String, Date, Time, Timestamp, Integer, Decimal };

struct Annotation {
    Logical logical = Logical::Absent;
    // The multiplier that brings a stored time to nanoseconds: 1'000'000 for milliseconds, 1'000
    // for microseconds, 1 for nanoseconds.
    int64_t factor = 1'000'000;
    bool is_signed = true;
    int32_t scale = 0;
};

// Raw fields of one schema element, filled in whatever order they arrive and judged later by
// check_schema and map_type. Type and repetition are optional because 0 is a meaningful value for
// both and must differ from an absent field.
struct Element {
    std::optional<int32_t> type;
    std::optional<int32_t> repetition;
    std::string name;
    int64_t num_children = 0;
    std::optional<int32_t> converted;
    // The scale of the older decimal annotation.
    int32_t scale = 0;
    Annotation annotation;
};

// TIME and TIMESTAMP members: the unit decides the factor.
Result<int64_t> read_time_unit_member(ThriftCursor& c) {
    int64_t factor = 1'000'000;
    DV_TRY_VOID(thrift_read_struct(c, [&](const ThriftField& f) -> Result<void> {
        // Field 2 holds the unit, itself a struct in which the id of the member present is the
        // whole information: id 2 gives the factor 1'000.
        if (f.id == 2 && f.type == THRIFT_STRUCT) {
            return thrift_read_struct(c, [&](const ThriftField& u) -> Result<void> {
                if (u.id == 1) factor = 1'000'000;
                else if (u.id == 2) factor = 1'000;
                else if (u.id == 3) factor = 1;
                // The member's body is still skipped, so that the cursor stands at the next header
                // when the inner read goes on.
                return thrift_skip(c, u.type);
            });
        }
        return thrift_skip(c, f.type);
    }));
    return factor;
}

// The annotation is a union: the id of its member selects the case, and only decimals, times and
// integers have contents worth reading. Every branch must consume its member's bytes, or the
// following fields would be read from the wrong place.
Result<Annotation> read_logical_type(ThriftCursor& c) {
    Annotation a;
    // Set before reading, so that an unknown member still counts as an annotation being present.
    a.logical = Logical::Other;
    DV_TRY_VOID(thrift_read_struct(c, [&](const ThriftField& f) -> Result<void> {
        switch (f.id) {
            case 1:
                a.logical = Logical::String;
                return thrift_skip(c, f.type);
            case 5: {
                // Remains 0 if the annotation gives no scale. The other decimal fields are
                // skipped.
                int32_t scale = 0;
                DV_TRY_VOID(thrift_read_struct(c, [&](const ThriftField& g) -> Result<void> {
                    if (g.id == 1) {
                        scale = DV_TRY(thrift_read_i32(c));
                        return {};
                    }
                    return thrift_skip(c, g.type);
                }));
                a.logical = Logical::Decimal;
                a.scale = scale;
                return {};
            }
            case 6:
                a.logical = Logical::Date;
                return thrift_skip(c, f.type);
            case 7:
            case 8:
                // Both members have the same layout, so one reader serves them and the id alone
                // tells time from timestamp.
                a.factor = DV_TRY(read_time_unit_member(c));
                a.logical = f.id == 7 ? Logical::Time : Logical::Timestamp;
                return {};
            case 10: {
                bool is_signed = true;
                DV_TRY_VOID(thrift_read_struct(c, [&](const ThriftField& g) -> Result<void> {
                    if (g.id == 2) {
                        // The flag was in the header, so there is nothing to skip here.
                        is_signed = header_true(g);
                        return {};
                    }
                    return thrift_skip(c, g.type);
                }));
                a.logical = Logical::Integer;
                a.is_signed = is_signed;
                return {};
            }
            default: return thrift_skip(c, f.type);
        }
    }));
    return a;
}

// Fields that do not occur keep their defaults; in particular an element without a child count has
// 0 children and is taken for a leaf.
Result<Element> read_schema_element(ThriftCursor& c) {
    Element e;
    DV_TRY_VOID(thrift_read_struct(c, [&](const ThriftField& f) -> Result<void> {
        switch (f.id) {
            case 1: e.type = DV_TRY(thrift_read_i32(c)); return {};
            case 3: e.repetition = DV_TRY(thrift_read_i32(c)); return {};
            case 4: {
                std::string_view name = DV_TRY(thrift_read_binary(c));
                // The name goes into the engine schema and into error messages as text, so bad
                // bytes are refused at this point.
                if (!utf8_valid(name)) return fail(EngineError::format("schema name is not valid utf-8"));
                e.name = std::string(name);
                return {};
            }
            case 5: e.num_children = DV_TRY(thrift_read_i64(c)); return {};
            case 6: e.converted = DV_TRY(thrift_read_i32(c)); return {};
            case 7: e.scale = DV_TRY(thrift_read_i32(c)); return {};
            case 10: e.annotation = DV_TRY(read_logical_type(c)); return {};
            default: return thrift_skip(c, f.type);
        }
    }));
    return e;
}

// Converted-type numbers of the older annotations.
constexpr int32_t CONVERTED_DECIMAL = 5;
constexpr int32_t CONVERTED_DATE = 6;
constexpr int32_t CONVERTED_TIME_MILLIS = 7;
constexpr int32_t CONVERTED_TIME_MICROS = 8;
constexpr int32_t CONVERTED_TIMESTAMP_MILLIS = 9;
constexpr int32_t CONVERTED_TIMESTAMP_MICROS = 10;
constexpr int32_t CONVERTED_UINT_8 = 11;
constexpr int32_t CONVERTED_UINT_16 = 12;
constexpr int32_t CONVERTED_UINT_32 = 13;
constexpr int32_t CONVERTED_UINT_64 = 14;

// Dereferences e.type, so it may be called only once the type is known to be present. `what`
// carries its own trailing space, as in "decimal over physical type".
EngineError unsupported_type(const Element& e, const char* what) {
    return EngineError::format("column " + e.name + ": " + what + "physical type " + std::to_string(*e.type) +
                               " is not supported");
}

// The kind and conversion of a leaf, or the refusal of its type.
Result<void> map_type(const Element& e, ColumnSchema& col) {
    const Annotation& a = e.annotation;
    // -1 equals none of the converted-type numbers, so an element without the older annotation
    // fails every comparison below.
    const int32_t ct = e.converted.value_or(-1);
    col.physical_type = *e.type;
    col.conversion = {};
    // Decimals over integers read as floats; the logical annotation's scale
    // wins over the older one's.
    if (a.logical == Logical::Decimal || ct == CONVERTED_DECIMAL) {
        // Decimals are settled before the switch, which would otherwise give them the plain
        // integer kind. With scale 2 a stored 12345 stands for 123.45.
        if (*e.type != PHYSICAL_INT32 && *e.type != PHYSICAL_INT64) return fail(unsupported_type(e, "decimal over "));
        col.kind = Kind::Float;
        col.conversion = {ConversionTag::Decimal, 1, a.logical == Logical::Decimal ? a.scale : e.scale};
        return {};
    }
    switch (*e.type) {
        case PHYSICAL_BOOLEAN: col.kind = Kind::Bool; return {};
        case PHYSICAL_INT32:
            // Either annotation generation is enough to select a kind. For times the logical one
            // is tested first, since it names its unit; the older one implies milliseconds.
            if (a.logical == Logical::Date || ct == CONVERTED_DATE) {
                col.kind = Kind::Date;
            } else if (a.logical == Logical::Time) {
                col.kind = Kind::Time;
                col.conversion = {ConversionTag::Scale, a.factor};
            } else if (ct == CONVERTED_TIME_MILLIS) {
                col.kind = Kind::Time;
                col.conversion = {ConversionTag::Scale, 1'000'000};
            } else if ((a.logical == Logical::Integer && !a.is_signed) || ct == CONVERTED_UINT_8 ||
                       ct == CONVERTED_UINT_16 || ct == CONVERTED_UINT_32) {
                col.kind = Kind::Int;
                // Every unsigned 32-bit value fits a signed 64-bit integer, so a conversion is
                // enough and the column remains an ordinary Int.
                col.conversion = {ConversionTag::Unsigned32, 1};
            } else {
                col.kind = Kind::Int;
            }
            return {};
        case PHYSICAL_INT64:
            if (a.logical == Logical::Timestamp) {
                col.kind = Kind::Timestamp;
                col.conversion = {ConversionTag::Scale, a.factor};
            } else if (ct == CONVERTED_TIMESTAMP_MILLIS || ct == CONVERTED_TIMESTAMP_MICROS) {
                col.kind = Kind::Timestamp;
                // The older annotations fix the unit: 1'500 milliseconds times 1'000'000 are
                // 1'500'000'000 nanoseconds, and microseconds need only 1'000.
                col.conversion = {ConversionTag::Scale, ct == CONVERTED_TIMESTAMP_MILLIS ? 1'000'000 : 1'000};
            } else if (a.logical == Logical::Time) {
                col.kind = Kind::Time;
                col.conversion = {ConversionTag::Scale, a.factor};
            } else if (ct == CONVERTED_TIME_MICROS) {
                col.kind = Kind::Time;
                col.conversion = {ConversionTag::Scale, 1'000};
            } else {
                col.kind = Kind::Int;
                // Unsigned 64-bit values can exceed the signed range, so no conversion is set and
                // the column is flagged instead.
                col.unsigned64 = (a.logical == Logical::Integer && !a.is_signed) || ct == CONVERTED_UINT_64;
            }
            return {};
        case PHYSICAL_FLOAT:
            col.kind = Kind::Float;
            col.conversion = {ConversionTag::Float32, 1};
            return {};
        case PHYSICAL_DOUBLE: col.kind = Kind::Float; return {};
        case PHYSICAL_BYTE_ARRAY: col.kind = Kind::Str; return {};
        default: return fail(unsupported_type(e, ""));
    }
}

EngineError nested() { return EngineError::format("nested schemas are not supported"); }

// Accepts a flat schema only: the first element is the root and every other one a leaf directly
// below it. `elements` must not be empty, which parse_file_metadata ensures by refusing an empty
// list.
Result<std::vector<ColumnSchema>> check_schema(const std::vector<Element>& elements) {
    const Element& root = elements.front();
    // The elements are a tree flattened in depth-first order. In a flat schema of four elements
    // the root has three children; any other count means a deeper level or a malformed list.
    if (root.num_children != int64_t(elements.size() - 1)) return fail(nested());
    std::vector<ColumnSchema> columns;
    columns.reserve(elements.size() - 1);
    for (size_t i = 1; i < elements.size(); ++i) {
        const Element& e = elements[i];
        if (e.num_children != 0) return fail(nested());
        // 0 is a required field, 1 a nullable one and 2 a repeated one. The last is refused
        // separately below so that its message names the real cause.
        if (!e.repetition || *e.repetition < 0 || *e.repetition > 2)
            return fail(EngineError::format("field " + e.name + " lacks a repetition mode"));
        if (*e.repetition == 2) return fail(EngineError::format("repeated field " + e.name + " is not supported"));
        // Must come before map_type, which dereferences the type unconditionally.
        if (!e.type) return fail(EngineError::format("field " + e.name + " lacks a type"));
        ColumnSchema col;
        col.name = e.name;
        col.nullable = *e.repetition == 1;
        DV_TRY_VOID(map_type(e, col));
        columns.push_back(std::move(col));
    }
    return columns;
}

Result<void> read_statistics(ThriftCursor& c, ColumnChunkMeta& m) {
    // The deprecated bounds are kept aside because fields may come in any order; which pair wins
    // is decided after the whole struct has been read.
    std::optional<std::string> old_min, old_max;
    DV_TRY_VOID(thrift_read_struct(c, [&](const ThriftField& f) -> Result<void> {
        switch (f.id) {
            case 1: old_max = DV_TRY(read_string(c)); return {};
            case 2: old_min = DV_TRY(read_string(c)); return {};
            case 3: m.null_count = DV_TRY(thrift_read_i64(c)); return {};
            case 5: m.max_value = DV_TRY(read_string(c)); return {};
            case 6: m.min_value = DV_TRY(read_string(c)); return {};
            case 7: m.is_max_value_exact = header_true(f); return {};
            case 8: m.is_min_value_exact = header_true(f); return {};
            default: return thrift_skip(c, f.type);
        }
    }));
    // Chosen separately for each bound, so a chunk with only the newer minimum still gets its
    // maximum from the older field. If neither was written, the bound stays empty.
    m.min = m.min_value ? m.min_value : old_min;
    m.max = m.max_value ? m.max_value : old_max;
    return {};
}

// Stores the fields as found, without checks of their values; read_row_group later compares the
// value count with the group's rows.
Result<void> read_column_metadata(ThriftCursor& c, ColumnChunkMeta& m) {
    return thrift_read_struct(c, [&](const ThriftField& f) -> Result<void> {
        switch (f.id) {
            case 4: m.codec = DV_TRY(thrift_read_i32(c)); return {};
            case 5: m.num_values = DV_TRY(thrift_read_i64(c)); return {};
            case 6: m.total_uncompressed_size = DV_TRY(thrift_read_i64(c)); return {};
            case 7: m.total_compressed_size = DV_TRY(thrift_read_i64(c)); return {};
            case 9: m.data_page_offset = DV_TRY(thrift_read_i64(c)); return {};
            case 11: m.dictionary_page_offset = DV_TRY(thrift_read_i64(c)); return {};
            case 12: return read_statistics(c, m);
            default: return thrift_skip(c, f.type);
        }
    });
}

Result<ColumnChunkMeta> read_column_chunk_meta(ThriftCursor& c) {
    ColumnChunkMeta m;
    bool has_meta = false;
    DV_TRY_VOID(thrift_read_struct(c, [&](const ThriftField& f) -> Result<void> {
        if (f.id == 3) {
            // Starts from a blank record, so if the field occurs twice nothing of the first
            // occurrence mixes with the second.
            m = ColumnChunkMeta{};
            has_meta = true;
            return read_column_metadata(c, m);
        }
        return thrift_skip(c, f.type);
    }));
    if (!has_meta) return fail(EngineError::format("column chunk lacks embedded metadata"));
    return m;
}

// List elements have no headers of their own, so the element type is checked once here; reading
// other elements as structs would misinterpret their bytes.
Result<ThriftList> read_struct_list(ThriftCursor& c, const char* message) {
    ThriftList l = DV_TRY(thrift_read_list_header(c));
    if (l.element_type != THRIFT_STRUCT) return fail(EngineError::format(message));
    return l;
}

Result<RowGroupMeta> read_row_group(ThriftCursor& c) {
    RowGroupMeta g;
    DV_TRY_VOID(thrift_read_struct(c, [&](const ThriftField& f) -> Result<void> {
        switch (f.id) {
            case 1: {
                ThriftList l = DV_TRY(read_struct_list(c, "column-chunk list element is not a struct"));
                // A repeated field replaces the earlier list instead of extending it.
                g.columns.clear();
                for (uint64_t i = 0; i < l.count; ++i) g.columns.push_back(DV_TRY(read_column_chunk_meta(c)));
                return {};
            }
            case 3: g.num_rows = DV_TRY(thrift_read_i64(c)); return {};
            default: return thrift_skip(c, f.type);
        }
    }));
    if (g.num_rows < 0) return fail(EngineError::format("row group row count out of range"));
    // With flat columns each row accounts for exactly one value, nulls included, so a chunk that
    // states its count must match the group. A chunk without a count passes.
    for (const ColumnChunkMeta& m : g.columns)
        if (m.num_values && *m.num_values != g.num_rows)
            return fail(EngineError::format("column chunk value count disagrees with its row group"));
    return g;
}

}  // namespace

// Reads the whole struct first and compares its parts afterwards, because the row groups may
// precede the schema or the total row count in the bytes.
Result<FileMeta> parse_file_metadata(const uint8_t* bytes, uint64_t length) {
    ThriftCursor c{bytes, length, 0};
    FileMeta meta;
    bool has_schema = false;
    // Optional, so that a file without a total is accepted and only a stated total is compared
    // with the groups.
    std::optional<int64_t> num_rows;
    DV_TRY_VOID(thrift_read_struct(c, [&](const ThriftField& f) -> Result<void> {
        switch (f.id) {
            case 3: num_rows = DV_TRY(thrift_read_i64(c)); return {};
            case 2: {
                ThriftList l = DV_TRY(read_struct_list(c, "schema list element is not a struct"));
                if (l.count == 0) return fail(EngineError::format("empty schema"));
                std::vector<Element> elements;
                for (uint64_t i = 0; i < l.count; ++i) elements.push_back(DV_TRY(read_schema_element(c)));
                // Checked as soon as the list is read, so an unsupported schema is refused before
                // any later fields are decoded.
                meta.columns = DV_TRY(check_schema(elements));
                has_schema = true;
                return {};
            }
            case 4: {
                ThriftList l = DV_TRY(read_struct_list(c, "row-group list element is not a struct"));
                meta.row_groups.clear();
                for (uint64_t i = 0; i < l.count; ++i) meta.row_groups.push_back(DV_TRY(read_row_group(c)));
                return {};
            }
            default: return thrift_skip(c, f.type);
        }
    }));
    if (!has_schema) return fail(EngineError::format("file carries no schema"));
    // Chunks are matched to schema columns by position, so equal counts are what lets one index
    // serve both vectors.
    for (const RowGroupMeta& g : meta.row_groups)
        if (g.columns.size() != meta.columns.size())
            return fail(EngineError::format("row group column count disagrees with the schema"));
    if (num_rows) {
        // Row group counts are checked non-negative as they are read.
        int64_t sum = 0;
        bool overflow = false;
        // The flag is kept across iterations because the sum wraps and could by chance equal the
        // total. Two groups of 2^62 rows already overflow, as the largest value is 2^63 - 1.
        for (const RowGroupMeta& g : meta.row_groups) overflow |= __builtin_add_overflow(sum, g.num_rows, &sum);
        if (overflow || sum != *num_rows)
            return fail(EngineError::format("file row count disagrees with its row groups"));
    }
    return meta;
}

// Reads the file from its end: the last four bytes are the magic, the four before them the
// metadata length, and the metadata lies directly in front of those.
Result<FileMeta> parse_footer(std::span<const uint8_t> file) {
    const uint64_t n = file.size();
    // Twelve bytes are the two magics and the length field. Testing the size first keeps the reads
    // at both ends within the file.
    if (n < 12 || std::memcmp(file.data(), PARQUET_MAGIC, 4) != 0 || std::memcmp(file.data() + n - 4, PARQUET_MAGIC, 4) != 0)
        return fail(EngineError::format("not a columnar interchange file"));
    const uint8_t* l = file.data() + n - 8;
    // Assembled byte by byte as little-endian, independent of the host's order and of alignment:
    // 10 01 00 00 is 272.
    const uint64_t m = uint64_t(l[0]) | uint64_t(l[1]) << 8 | uint64_t(l[2]) << 16 | uint64_t(l[3]) << 24;
    // Compared with n - 8 before the subtraction below, which would wrap otherwise. For n = 100
    // and m = 60 the metadata starts at 32 and ends at 92, where the length field begins.
    if (m > n - 8) return fail(EngineError::format("metadata length runs past the file"));
    return parse_file_metadata(file.data() + n - 8 - m, m);
}

}  // namespace dravik
