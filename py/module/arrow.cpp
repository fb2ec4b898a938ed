// Arrow export and import. Export copies each column out of its encoded
// blocks into plain Arrow buffers owned by private records, released through
// the C Data Interface callbacks on any thread. Import reads a producer's
// schema and batches through the same interface, checks every count, length
// and offset it is given, copies the values into engine columns and releases
// every structure it obtained exactly once.
#include "arrow.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arrow_c.h"
#include "blocks/leaf.h"
#include "blocks/utf8.h"
#include "columns.h"
#include "decode/decode.h"
#include "frame/frame.h"
#include "kernels/table.h"
#include "runtime/host.h"
#include "runtime/stop.h"
#include "scratch/leaf_str_visit.h"

namespace dravik {

namespace {

// Number of private records now alive, raised and lowered by the LiveCount member of each record
// type. Consumers may release on any thread, hence the atomic; relaxed order is enough because no
// other data is published through it.
std::atomic<int64_t> g_live_exports{0};

// Copying is disabled because a copy would skip the counting constructor yet still count down when
// destroyed, leaving the total too low.
struct LiveCount {
    LiveCount() { g_live_exports.fetch_add(1, std::memory_order_relaxed); }
    ~LiveCount() { g_live_exports.fetch_sub(1, std::memory_order_relaxed); }
    LiveCount(const LiveCount&) = delete;
    LiveCount& operator=(const LiveCount&) = delete;
};

[[noreturn]] void raise_compute(const std::string& message) { raise_error(compute_error_type(), message); }

// ============================================================================
// Export
// ============================================================================

struct ExportField {
    std::string name;
    Kind kind;
};

// The format fixes the buffer layout the consumer will read, so each entry must agree with what
// export_column writes for that kind. Dates are the case to watch: the engine hands them over as
// 64-bit lanes, but "tdD" promises 32-bit days. The pointers are string literals and need no
// owner.
const char* column_format(Kind k) {
    switch (k) {
        case Kind::Bool: return "b";
        case Kind::Int: return "l";
        case Kind::Float: return "g";
        case Kind::Str: return "u";
        case Kind::Date: return "tdD";
        case Kind::Timestamp: return "tsn:";
        case Kind::Time: return "ttn";
        default: stop_unreachable("filtered by callers before reaching column_format");
    }
}

// ---- schema nodes ----

struct SchemaPrivate {
    LiveCount live;
    // The node's format and name pointers lead into these strings, so they must stay unchanged
    // while the node is live.
    std::string format;
    std::string name;
    std::vector<ArrowSchema*> children;
};

// The release of an exported node: its children first (each released if
// still live, then freed), then its private record; the node is left marked
// released, so a second call does nothing.
template <class Node, class Private>
void release_node(Node* n) {
    if (!n || !n->release) return;
    auto* p = static_cast<Private*>(n->private_data);
    for (Node* c : p->children) {
        // A consumer may have moved a child out, leaving its release null. In that case the
        // contents belong to the consumer and only the empty shell is deleted here.
        if (c && c->release) c->release(c);
        delete c;
    }
    delete p;
    n->release = nullptr;
    n->private_data = nullptr;
    n->children = nullptr;
    n->n_children = 0;
    // Only array nodes have a buffers member, so this part is compiled out for schema nodes.
    if constexpr (requires { n->buffers; }) {
        n->buffers = nullptr;
        n->n_buffers = 0;
    }
}

void release_schema(ArrowSchema* s) { release_node<ArrowSchema, SchemaPrivate>(s); }

// Builds a heap node that owns its children and copies of its strings. A null name stays null in
// the node, unlike an empty name, which gives a pointer to an empty string. The caller owns the
// result until a parent, a capsule or a consumer takes it.
ArrowSchema* arrow_schema_node(const char* format, const std::string* name, int64_t flags,
                               std::vector<ArrowSchema*> children) {
    auto* p = new SchemaPrivate;
    p->format = format;
    if (name) p->name = *name;
    p->children = std::move(children);
    auto* s = new ArrowSchema{};
    // These pointers are taken only after the strings sit in the heap record. A short string may
    // keep its characters inside the object itself, so a pointer taken before the copy would lead
    // to the wrong place.
    s->format = p->format.c_str();
    s->name = name ? p->name.c_str() : nullptr;
    s->metadata = nullptr;
    s->flags = flags;
    s->n_children = int64_t(p->children.size());
    s->children = p->children.empty() ? nullptr : p->children.data();
    s->dictionary = nullptr;
    s->release = &release_schema;
    s->private_data = p;
    return s;
}

// For nodes that no consumer received: the release empties the node and frees what it owns, and
// the shell, which the release callback does not free, is deleted after it.
void free_schema_node(ArrowSchema* s) {
    release_schema(s);
    delete s;
}

// The schema of the fields, or the text of the one way it can fail.
std::expected<ArrowSchema*, std::string> arrow_schema_for_fields(const std::vector<ExportField>& fields) {
    std::vector<ArrowSchema*> children;
    children.reserve(fields.size());
    for (const ExportField& f : fields) {
        // Names leave as C strings, so a NUL inside one would silently cut it short for the
        // consumer.
        if (f.name.find('\0') != std::string::npos) {
            // The parent that would own these children is not built on this path, so they are
            // freed one by one.
            for (ArrowSchema* c : children) free_schema_node(c);
            return std::unexpected(std::string("Arrow export: column name contains a NUL byte"));
        }
        // Each column is declared nullable whether or not it holds nulls, because the schema is
        // built from names and kinds without looking at the values.
        children.push_back(arrow_schema_node(column_format(f.kind), &f.name, ARROW_FLAG_NULLABLE, {}));
    }
    // The top node is a struct with one child per column. It has no name and no nullable flag,
    // since rows themselves are not null here.
    return arrow_schema_node("+s", nullptr, 0, std::move(children));
}

// ---- array nodes ----

using OwnedBuffer =
    std::variant<std::vector<uint8_t>, std::vector<int32_t>, std::vector<int64_t>, std::vector<double>>;

// An empty buffer is exported as a null pointer instead of whatever data() returns for an empty
// vector.
const void* buffer_data(const OwnedBuffer& b) {
    return std::visit([](const auto& v) -> const void* { return v.empty() ? nullptr : v.data(); }, b);
}

// The pointers array is what the consumer sees as the node's buffers, and its entries lead into
// the vectors in buffers. Neither may be changed once the node is built.
struct ArrayPrivate {
    LiveCount live;
    std::vector<OwnedBuffer> buffers;
    std::vector<const void*> pointers;
    std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* a) { release_node<ArrowArray, ArrayPrivate>(a); }

// Takes over the buffers and children, and takes pointers only once the vectors have reached their
// final place in the record. The buffer order given by the caller is the order the consumer sees,
// so it must match the column's format.
ArrowArray* arrow_array_node(int64_t length, int64_t null_count, std::vector<OwnedBuffer> buffers,
                             std::vector<ArrowArray*> children) {
    auto* p = new ArrayPrivate;
    p->buffers = std::move(buffers);
    for (auto& b : p->buffers) {
        // Drops spare capacity before the pointer is taken. The order matters because shrinking
        // may move the storage.
        std::visit([](auto& v) { v.shrink_to_fit(); }, b);
        p->pointers.push_back(buffer_data(b));
    }
    p->children = std::move(children);
    auto* a = new ArrowArray{};
    a->length = length;
    a->null_count = null_count;
    // The values were copied out from their first lane, so there is nothing to skip.
    a->offset = 0;
    a->n_buffers = int64_t(p->pointers.size());
    a->buffers = p->pointers.empty() ? nullptr : p->pointers.data();
    a->n_children = int64_t(p->children.size());
    a->children = p->children.empty() ? nullptr : p->children.data();
    a->dictionary = nullptr;
    a->release = &release_array;
    a->private_data = p;
    return a;
}

void free_array_node(ArrowArray* a) {
    release_array(a);
    delete a;
}

// Bit i set when byte i is non-zero; the bits past n in the last byte are 0.
std::vector<uint8_t> validity_to_bitmap(std::span<const uint8_t> bytes) {
    // Lanes go to bits starting from the lowest. Bytes 1, 0, 2 give one output byte with bits 0
    // and 2 set, which is 5. For 10 lanes the size is (10 + 7) / 8 = 2 bytes, and no lanes give an
    // empty vector.
    const size_t n = bytes.size();
    std::vector<uint8_t> out((n + 7) / 8, 0);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint8_t b = 0;
        for (size_t j = 0; j < 8; ++j) b |= uint8_t(bytes[i + j] != 0) << j;
        out[i >> 3] = b;
    }
    // Packs the last one to seven lanes. With 10 lanes, lanes 8 and 9 go to bits 0 and 1 of byte
    // 1, and the other six bits keep their initial 0.
    for (; i < n; ++i) out[i >> 3] |= uint8_t(bytes[i] != 0) << (i & 7);
    return out;
}

int64_t count_nulls(std::span<const uint8_t> validity) {
    int64_t n = 0;
    for (uint8_t v : validity) n += v == 0;
    return n;
}

// The string lanes of a column appended as Arrow offsets and bytes.
struct Utf8Collector {
    // The collector holds references to the caller's vectors, so those must outlive it and may be
    // moved away only after the last leaf was visited. The caller puts the leading 0 into offsets.
    std::vector<int32_t>& offsets;
    std::vector<uint8_t>& bytes;
    std::vector<uint8_t>& validity;
    const std::string& column;
    void push(const uint8_t* p, uint32_t len) {
        // The bytes held so far never pass the limit, because each push is checked, so the
        // subtraction cannot wrap. With 2147483640 bytes held, a string of 7 bytes still fits and
        // one of 8 is refused.
        if (len > uint64_t(std::numeric_limits<int32_t>::max()) - bytes.size())
            raise_compute("Arrow export: column " + column + " exceeds the i32 offset limit for Utf8 (\"u\") export");
        bytes.insert(bytes.end(), p, p + len);
        offsets.push_back(int32_t(bytes.size()));
    }
    void on_str(uint64_t, const uint8_t* p, uint32_t len) {
        push(p, len);
        validity.push_back(1);
    }
    // A null lane still adds an offset, equal to the one before it, so that offsets and validity
    // stay in step with the lanes.
    void on_null(uint64_t) {
        push(nullptr, 0);
        validity.push_back(0);
    }
};

// Decodes one column into fresh vectors and wraps them as a childless array node. The validity
// bitmap goes first in each case, followed by the values, or by offsets and then bytes for
// strings. The byte form of the validity is kept until the end because both the length and the
// null count are read from it, so each case must fill it.
ArrowArray* export_column(const std::string& name, const CellRef& col) {
    const Kind kind = col->kind_enum();
    std::vector<OwnedBuffer> buffers;
    std::vector<uint8_t> validity;
    switch (kind) {
        case Kind::Bool: {
            Lanes<uint8_t> l = vector_into_bool(col.get());
            validity = std::move(l.validity);
            buffers.emplace_back(validity_to_bitmap(validity));
            // Boolean values are packed to bits the same way as validity, giving two bitmaps.
            buffers.emplace_back(validity_to_bitmap(l.values));
            break;
        }
        case Kind::Int:
        case Kind::Timestamp:
        case Kind::Time: {
            Lanes<int64_t> l = vector_into_int(col.get());
            validity = std::move(l.validity);
            buffers.emplace_back(validity_to_bitmap(validity));
            buffers.emplace_back(std::move(l.values));
            break;
        }
        case Kind::Float: {
            Lanes<double> l = vector_into_float(col.get());
            validity = std::move(l.validity);
            buffers.emplace_back(validity_to_bitmap(validity));
            buffers.emplace_back(std::move(l.values));
            break;
        }
        case Kind::Date: {
            Lanes<int64_t> l = vector_into_int(col.get());
            std::vector<int32_t> days(l.values.size(), 0);
            // Only valid lanes are range-checked; a null lane exports as 0
            // whatever value it hides.
            for (size_t i = 0; i < days.size(); ++i) {
                if (!l.validity[i]) continue;
                const int64_t d = l.values[i];
                // Tested before the narrowing cast, which would turn day 2147483648 into a large
                // negative day instead of failing.
                if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max())
                    raise_compute("Arrow export: column " + name + " has a date outside the Date32 (i32 day count) range");
                days[i] = int32_t(d);
            }
            validity = std::move(l.validity);
            buffers.emplace_back(validity_to_bitmap(validity));
            buffers.emplace_back(std::move(days));
            break;
        }
        case Kind::Str: {
            std::vector<int32_t> offsets;
            std::vector<uint8_t> bytes;
            // One offset more than there are lanes: the leading 0 and then the end of each lane.
            // The lanes "ab", null, "c" give offsets 0, 2, 2, 3 and bytes "abc".
            offsets.reserve(col->lanes + 1);
            validity.reserve(col->lanes);
            offsets.push_back(0);
            Utf8Collector v{offsets, bytes, validity, name};
            std::vector<Leaf> leaves;
            vector_leaves(col.get(), leaves);
            std::vector<uint8_t> mask;
            // Leaves are visited in the order vector_leaves lists them, and the collector appends
            // as it goes, so that order becomes the row order of the export.
            for (const Leaf& leaf : leaves) leaf_str_visit(leaf, leaf.lanes, mask, v);
            buffers.emplace_back(validity_to_bitmap(validity));
            buffers.emplace_back(std::move(offsets));
            buffers.emplace_back(std::move(bytes));
            break;
        }
        default: raise_type_error("Arrow export does not support " + std::string(kind_name(kind)) + "-valued Series");
    }
    const int64_t nulls = count_nulls(validity);
    return arrow_array_node(int64_t(validity.size()), nulls, std::move(buffers), {});
}

// ---- stream ----

struct ExportStreamState {
    // Everything the stream's callbacks need, reached through the stream's private_data. It keeps
    // names, kinds and the copied batch but no reference to the table, so the stream does not
    // depend on the table staying alive.
    LiveCount live;
    std::vector<ExportField> fields;
    ArrowArray* pending = nullptr;  // the batch node, owned until handed out
    std::optional<std::string> last_error;
    // Covers a stream that is dropped before its batch was asked for. After a handover pending is
    // null and there is nothing to free.
    ~ExportStreamState() {
        if (pending) free_array_node(pending);
    }
};

// Builds a new schema from the fields on each call, so it can be asked for repeatedly, before or
// after the batch. On failure it leaves out untouched, keeps the text for stream_get_last_error
// and returns non-zero, since a C callback must not raise a Python error.
int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* st = static_cast<ExportStreamState*>(s->private_data);
    auto schema = arrow_schema_for_fields(st->fields);
    if (!schema) {
        std::string text = "ComputeError: " + schema.error();
        // The text is handed out as a C string, so one with a NUL inside is not kept and the
        // caller then gets no message.
        if (text.find('\0') == std::string::npos) st->last_error = std::move(text);
        else st->last_error.reset();
        return 22;
    }
    *out = **schema;
    delete *schema;  // the node's contents now live in `out`
    return 0;
}

// Hands out the single batch on the first call. Later calls write a zeroed array, whose null
// release tells the consumer that the stream has ended.
int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* st = static_cast<ExportStreamState*>(s->private_data);
    if (st->pending) {
        *out = *st->pending;
        // Only the shell is freed, without calling its release, because the consumer's copy now
        // holds the release callback and the private record.
        delete st->pending;
        st->pending = nullptr;
    } else {
        *out = ArrowArray{};
    }
    return 0;
}

// The returned pointer leads into the stream's own record, so it holds only until the message is
// replaced or the stream is released.
const char* stream_get_last_error(ArrowArrayStream* s) {
    auto* st = static_cast<ExportStreamState*>(s->private_data);
    return st && st->last_error ? st->last_error->c_str() : nullptr;
}

void stream_release(ArrowArrayStream* s) {
    // A null release means the stream was released already, which makes a second call harmless.
    // Deleting the record also frees a batch nobody fetched.
    if (!s || !s->release) return;
    delete static_cast<ExportStreamState*>(s->private_data);
    s->private_data = nullptr;
    s->get_schema = nullptr;
    s->get_next = nullptr;
    s->get_last_error = nullptr;
    s->release = nullptr;
}

// ---- capsules ----

void schema_capsule_destructor(PyObject* capsule) {
    // Asking for the pointer fails when the capsule no longer has this name. A destructor has no
    // caller to report to, so the error is cleared.
    auto* rec = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (!rec) {
        PyErr_Clear();
        return;
    }
    // The struct is copied so that its heap shell can be freed first. Releasing through the copy
    // works because release_node reaches the record through private_data, not through the address
    // of the node. If a consumer took the contents, release is null and only the shell goes.
    ArrowSchema s = *rec;
    delete rec;
    if (s.release) s.release(&s);
}

void stream_capsule_destructor(PyObject* capsule) {
    auto* rec = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (!rec) {
        PyErr_Clear();
        return;
    }
    // Same order as for the schema: copy, free the shell, then release if nobody else has done so.
    ArrowArrayStream s = *rec;
    delete rec;
    if (s.release) s.release(&s);
}

// Looks up each column only for its kind, which lets the schema be exported without touching
// values. A nested table is refused here, before any lane is copied, for both the schema and the
// stream.
std::vector<ExportField> arrow_export_fields(const CellRef& table) {
    std::vector<ExportField> fields;
    for (std::string& name : table_column_names(table.get())) {
        auto col = column_by_name(table.get(), name);
        if (!col) raise_engine_error(col.error());
        const Kind k = col->second->kind_enum();
        if (k == Kind::Table)
            raise_type_error("Arrow export does not support " + std::string(kind_name(k)) + "-valued Series");
        fields.push_back({std::move(name), k});
    }
    return fields;
}

// Exports names and types alone. The capsule owns the node once it exists, and its destructor
// frees whatever the consumer leaves behind.
nb::object export_schema(nb::handle self) {
    CellRef table = frame_table_ref(self.ptr());
    std::vector<ExportField> fields = arrow_export_fields(table);
    auto schema = arrow_schema_for_fields(fields);
    if (!schema) raise_compute(schema.error());
    PyObject* cap = PyCapsule_New(*schema, "arrow_schema", &schema_capsule_destructor);
    // Without a capsule there is no destructor to free the node, so it is freed here before the
    // Python error is thrown.
    if (!cap) {
        free_schema_node(*schema);
        throw_pending();
    }
    return nb::steal(cap);
}

// All copying happens during this call, so conversion errors reach the Python caller directly
// instead of showing up later in a stream callback. The callbacks then only hand out what is
// ready.
nb::object export_stream(nb::handle self) {
    CellRef table = frame_table_ref(self.ptr());
    auto st = std::make_unique<ExportStreamState>();
    st->fields = arrow_export_fields(table);
    std::vector<ArrowArray*> children;
    // The children are bare pointers until the top node takes them. If a later column fails to
    // convert, those already built must be freed here.
    try {
        for (const ExportField& f : st->fields) {
            auto col = column_by_name(table.get(), f.name);
            if (!col) raise_engine_error(col.error());
            children.push_back(export_column(f.name, col->second));
        }
    } catch (...) {
        for (ArrowArray* c : children) free_array_node(c);
        throw;
    }
    const uint64_t rows = table->lanes;
    // The top-level struct has a validity bitmap with each row set. For 10 rows its bytes are 255
    // and 3, matching the null count of 0 given below.
    std::vector<uint8_t> all(rows, 1);
    std::vector<OwnedBuffer> top;
    top.emplace_back(validity_to_bitmap(all));
    // From here the state owns the whole tree, so its destructor frees the batch on any later
    // failure.
    st->pending = arrow_array_node(int64_t(rows), 0, std::move(top), std::move(children));

    auto* stream = new ArrowArrayStream{};
    stream->get_schema = &stream_get_schema;
    stream->get_next = &stream_get_next;
    stream->get_last_error = &stream_get_last_error;
    stream->release = &stream_release;
    // Ownership of the state passes to the stream, so from now on stream_release must be what
    // frees it, as the capsule failure below does.
    stream->private_data = st.release();
    PyObject* cap = PyCapsule_New(stream, "arrow_array_stream", &stream_capsule_destructor);
    if (!cap) {
        stream_release(stream);
        delete stream;
        throw_pending();
    }
    return nb::steal(cap);
}

// ============================================================================
// Import
// ============================================================================

enum class ImportType : uint8_t { Int64, Float64, Bool, Utf8, LargeUtf8, Date32, TimestampNs, TimeNs, Dictionary };

struct ImportField {
    std::string name;
    ImportType type;
    std::string index_format;  // Dictionary
    bool large_values = false;  // Dictionary of "U"
};

// Both string layouts and dictionaries fall to the default and become Str, so the encoding a
// producer chose does not survive the import.
Kind import_kind(ImportType t) {
    switch (t) {
        case ImportType::Int64: return Kind::Int;
        case ImportType::Float64: return Kind::Float;
        case ImportType::Bool: return Kind::Bool;
        case ImportType::Date32: return Kind::Date;
        case ImportType::TimestampNs: return Kind::Timestamp;
        case ImportType::TimeNs: return Kind::Time;
        default: return Kind::Str;
    }
}

// The values of one column: Int-laned kinds in `ints`, Float in `floats`,
// Bool in `bools`, Str as one byte buffer with each row's end offset and
// validity.
struct ImportedColumn {
    Kind kind;
    std::vector<OptionalInt> ints;
    std::vector<OptionalFloat> floats;
    std::vector<OptionalBool> bools;
    std::string bytes;
    std::vector<uint64_t> ends;
    std::vector<uint8_t> valid;

    void append(ImportedColumn&& b) {
        ints.insert(ints.end(), b.ints.begin(), b.ints.end());
        floats.insert(floats.end(), b.floats.begin(), b.floats.end());
        bools.insert(bools.end(), b.bools.begin(), b.bools.end());
        // Row ends count from the start of their own batch, so they are shifted by the bytes
        // already held. The base is read before the bytes grow: with "ab" and "c" held (ends 2 and
        // 3), appending "xyz" with end 3 stores end 6.
        const uint64_t base = bytes.size();
        bytes += b.bytes;
        for (uint64_t e : b.ends) ends.push_back(base + e);
        valid.insert(valid.end(), b.valid.begin(), b.valid.end());
    }
    void push_str(const uint8_t* p, uint64_t n) {
        bytes.append(reinterpret_cast<const char*>(p), n);
        ends.push_back(bytes.size());
        valid.push_back(1);
    }
    // The end repeats the one before it, just as for an empty string, so only the validity byte
    // tells the two apart.
    void push_null_str() {
        ends.push_back(bytes.size());
        valid.push_back(0);
    }
};

[[noreturn]] void import_error(const std::string& detail) { raise_compute("Arrow import: " + detail); }
[[noreturn]] void malformed_utf8_error(const std::string& detail) {
    raise_compute("Arrow import: malformed Utf8 array (" + detail + ")");
}
[[noreturn]] void malformed_counts() { import_error("malformed array (bad buffer or child count)"); }
[[noreturn]] void overflowing() { import_error("malformed array (offset plus length overflows)"); }

// Adds a readable type name to the error text for formats that are known but refused, such as "i"
// giving " (Int32)". Any other format gets no suffix.
std::string suffix_of(std::string_view format) {
    static const std::pair<const char*, const char*> names[] = {
        {"n", " (Null)"},   {"c", " (Int8)"},   {"C", " (UInt8)"},  {"s", " (Int16)"},   {"S", " (UInt16)"},
        {"i", " (Int32)"},  {"I", " (UInt32)"}, {"L", " (UInt64)"}, {"e", " (Float16)"}, {"f", " (Float32)"},
    };
    for (auto& [f, s] : names)
        if (format == f) return s;
    return "";
}

[[noreturn]] void unsupported_arrow_type(std::string_view format) {
    raise_type_error("unsupported Arrow type: " + std::string(format) + suffix_of(format));
}

// Copies a producer's C string after checking it for null and for valid UTF-8. The copy matters
// because the schema is released before the names are used to build the table.
std::string schema_text(const char* p, const char* label) {
    if (!p) raise_compute(std::string("Arrow import: schema node has a NULL ") + label);
    const size_t n = std::strlen(p);
    if (!utf8_valid(reinterpret_cast<const uint8_t*>(p), n))
        raise_compute(std::string("Arrow import: schema ") + label + " string is not valid UTF-8");
    return std::string(p, n);
}

void check_schema_children(const ArrowSchema* s) {
    if (s->n_children < 0 || (s->n_children > 0 && !s->children))
        raise_compute("Arrow import: malformed schema (bad child count)");
}

// Settles the type of each column from its format before any batch is read, so an unsupported
// column fails early. The result holds copies only, and its order is the order in which
// import_batch expects the children.
std::vector<ImportField> import_schema(const ArrowSchema* top) {
    std::string format = schema_text(top->format, "format");
    if (format != "+s")
        raise_type_error("from_arrow: expected a struct/table Arrow type at the top level, got format " + format);
    check_schema_children(top);
    std::vector<ImportField> fields;
    for (int64_t i = 0; i < top->n_children; ++i) {
        const ArrowSchema* c = top->children[i];
        if (!c) raise_compute("Arrow import: schema child is NULL");
        ImportField f;
        // A missing name is accepted and becomes the empty name.
        f.name = c->name ? schema_text(c->name, "name") : std::string();
        // The plain "tsn:" has to match exactly. A longer form such as "tsn:UTC" names a time zone
        // and gets its own message instead of the general unsupported type error.
        std::string fmt = schema_text(c->format, "format");
        // Tested before the plain formats: with a dictionary attached, the column's own format
        // describes the indices and the dictionary's format the values. Otherwise a dictionary
        // with "l" indices would be taken for an integer column.
        if (c->dictionary) {
            std::string values = schema_text(c->dictionary->format, "format");
            if (values != "u" && values != "U") unsupported_arrow_type("dictionary<values=" + values + ">");
            f.type = ImportType::Dictionary;
            f.index_format = std::move(fmt);
            f.large_values = values == "U";
        } else if (fmt == "l") f.type = ImportType::Int64;
        else if (fmt == "g") f.type = ImportType::Float64;
        else if (fmt == "b") f.type = ImportType::Bool;
        else if (fmt == "u") f.type = ImportType::Utf8;
        else if (fmt == "U") f.type = ImportType::LargeUtf8;
        else if (fmt == "tdD") f.type = ImportType::Date32;
        else if (fmt == "ttn") f.type = ImportType::TimeNs;
        else if (fmt == "tsn:") f.type = ImportType::TimestampNs;
        else if (fmt.size() > 4 && fmt.starts_with("tsn:"))
            raise_type_error("from_arrow: timezone-aware timestamps are not supported (column format " + fmt +
                             "); dravik only supports naive (timezone-free) Timestamp[ns] columns");
        else unsupported_arrow_type(fmt);
        fields.push_back(std::move(f));
    }
    return fields;
}

// ---- batch decoding ----

struct Window {
    // Both count elements, not bytes, so read_values scales them by the element size and
    // bitmap_to_bytes uses them as bit positions.
    int64_t offset;
    int64_t length;
};

// The array's counts are usable: non-negative, with arrays behind them.
void check_counts(const ArrowArray* a) {
    if (a->n_buffers < 0 || (a->n_buffers > 0 && !a->buffers)) malformed_counts();
    if (a->n_children < 0 || (a->n_children > 0 && !a->children)) malformed_counts();
}

Window read_offset_length(const ArrowArray* a) {
    if (a->offset < 0 || a->length < 0)
        import_error("malformed array (offset=" + std::to_string(a->offset) + " and length=" +
                     std::to_string(a->length) + " must both be non-negative)");
    // Compares by subtraction because the sum itself could overflow. An offset of 1 with the
    // largest int64 as length is refused, while the same length with offset 0 passes this check.
    if (a->length > std::numeric_limits<int64_t>::max() - a->offset) overflowing();
    return {a->offset, a->length};
}

// The count must match exactly, since the buffers are then read by fixed position.
void expect_buffer_count(const ArrowArray* a, int64_t want) {
    if (a->n_buffers != want)
        raise_compute("Arrow import: expected " + std::to_string(want) + " buffer(s) for this column's type, array has " +
                      std::to_string(a->n_buffers));
}

// Bytes for n rows of `width` bytes past `offset` elements: refuses a size
// that overflows or that the memory budget cannot hold.
void check_extent(Window w, uint64_t width) {
    const uint64_t end = uint64_t(w.offset) + uint64_t(w.length);
    // Dividing the limit avoids computing a product that wraps. For 8-byte values, an end above
    // 2305843009213693951 is refused.
    if (end > std::numeric_limits<uint64_t>::max() / width) overflowing();
    // Only the rows in the window are copied, so the budget is compared with the length and not
    // with the end. The product cannot wrap after the check above.
    if (uint64_t(w.length) * width > host_memory_budget(host_resources())) raise_engine_error(EngineError::memory());
}

std::vector<uint8_t> bitmap_to_bytes(const void* bitmap, int64_t offset, int64_t n, uint8_t dflt) {
    // A missing bitmap stands for a single value in all rows. Callers reading validity pass 1, so
    // an array without a bitmap counts as having no nulls.
    if (!bitmap || n == 0) return std::vector<uint8_t>(size_t(n), dflt);
    const auto* b = static_cast<const uint8_t*>(bitmap);
    std::vector<uint8_t> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // Bits are addressed from the start of the buffer, lowest bit first. With offset 10, row 0
        // is bit 10, found in byte 1 at bit 2.
        const uint64_t k = uint64_t(offset) + uint64_t(i);
        out[size_t(i)] = (b[k >> 3] >> (k & 7)) & 1;
    }
    return out;
}

template <class T>
std::vector<T> read_values(const void* buffer, Window w) {
    // An empty window returns before the buffer is looked at, so a producer may leave the buffer
    // of an empty column null.
    if (w.length == 0) return {};
    if (!buffer) import_error("malformed array (NULL buffer for a non-empty read)");
    // Runs before the allocation and before the offset is applied, so an absurd length fails with
    // an error and not in the allocator.
    check_extent(w, sizeof(T));
    std::vector<T> out(size_t(w.length));
    std::memcpy(out.data(), static_cast<const T*>(buffer) + w.offset, sizeof(T) * size_t(w.length));
    return out;
}

template <class T>
std::vector<OptionalInt> zip_ints(const std::vector<uint8_t>& validity, const std::vector<T>& values) {
    // The size comes from the validity, so values must have been read with the same window. The
    // value under a null row is carried along, marked by its zero validity byte.
    std::vector<OptionalInt> out(validity.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = {validity[i], int64_t(values[i])};
    return out;
}

// Does no bounds check, so callers must first run check_counts and make sure that the array has a
// buffer at this position.
const void* buffer_at(const ArrowArray* a, int64_t i) { return a->buffers[i]; }

// The common start of the two-buffer types: counts, window and validity.
std::vector<uint8_t> two_buffer_start(const ArrowArray* a, Window& w) {
    // The order matters: the counts are checked before a buffer is read, and the extent before a
    // validity byte is allocated for each row. The window is handed back through w for reading the
    // values.
    check_counts(a);
    expect_buffer_count(a, 2);
    w = read_offset_length(a);
    check_extent(w, 1);
    return bitmap_to_bytes(buffer_at(a, 0), w.offset, w.length, 1);
}

// A Utf8 or LargeUtf8 array as one byte buffer with row ends and validity.
ImportedColumn import_utf8(const ArrowArray* a, bool large) {
    // Checks all offsets first and then copies row by row. The result starts its ends from 0
    // whatever the producer's first offset was, so a sliced array comes out compact.
    ImportedColumn col;
    col.kind = Kind::Str;
    check_counts(a);
    expect_buffer_count(a, 3);
    Window w = read_offset_length(a);
    check_extent(w, 1);
    std::vector<uint8_t> validity = bitmap_to_bytes(buffer_at(a, 0), w.offset, w.length, 1);
    // Returns before the offsets are needed, so an empty array may have a null offsets buffer.
    if (w.length == 0) return col;
    const void* offsets_buf = buffer_at(a, 1);
    if (!offsets_buf) malformed_utf8_error("NULL offsets buffer for a non-empty array");
    // A window of n strings needs n + 1 offsets, because each string lies between two neighbours.
    Window ow{w.offset, w.length + 1};
    std::vector<int64_t> offsets;
    if (large) {
        offsets = read_values<int64_t>(offsets_buf, ow);
    } else {
        std::vector<int32_t> narrow = read_values<int32_t>(offsets_buf, ow);
        offsets.assign(narrow.begin(), narrow.end());
    }
    // Later code relies on offsets that never go down: it takes end minus start as an unsigned
    // length. Offsets 0, 3, 2 are refused at the 2. The first offset may be above 0.
    int64_t prev = 0;
    for (int64_t o : offsets) {
        if (o < 0 || o < prev) malformed_utf8_error("offsets are not non-negative and non-decreasing");
        prev = o;
    }
    // The distance between the outer offsets bounds the bytes to be copied. Offsets 5, 7, 7, 9
    // describe strings of 2, 0 and 2 bytes, at most 4 in total.
    if (uint64_t(offsets.back() - offsets.front()) > host_memory_budget(host_resources()))
        raise_engine_error(EngineError::memory());
    const auto* bytes = static_cast<const uint8_t*>(buffer_at(a, 2));
    col.ends.reserve(size_t(w.length));
    col.valid.reserve(size_t(w.length));
    for (int64_t i = 0; i < w.length; ++i) {
        // The bytes behind a null row are neither read nor checked, so invalid text there does not
        // fail the import.
        if (!validity[size_t(i)]) {
            col.push_null_str();
            continue;
        }
        const int64_t start = offsets[size_t(i)], end = offsets[size_t(i) + 1];
        // Handled before the data buffer is needed, so a column of only empty and null strings may
        // come with a null data buffer.
        if (start == end) {
            col.push_str(nullptr, 0);
            continue;
        }
        if (!bytes) raise_compute("Arrow import: malformed Utf8 array (NULL data buffer for a non-empty string)");
        // Each string is checked by itself, so a multi-byte character split between two rows is
        // refused even if the bytes are valid as a whole.
        if (!utf8_valid(bytes + start, uint64_t(end - start)))
            raise_compute("Arrow import: Utf8 array contains invalid UTF-8");
        col.push_str(bytes + start, uint64_t(end - start));
    }
    return col;
}

// Dictionary indices widened to 64 bits, or none for a refused index format.
std::optional<std::vector<int64_t>> read_indices(const std::string& fmt, const void* buf, Window w) {
    auto widen = [](auto v) { return std::vector<int64_t>(v.begin(), v.end()); };
    if (fmt == "c") return widen(read_values<int8_t>(buf, w));
    if (fmt == "C") return widen(read_values<uint8_t>(buf, w));
    if (fmt == "s") return widen(read_values<int16_t>(buf, w));
    if (fmt == "S") return widen(read_values<uint16_t>(buf, w));
    if (fmt == "i") return widen(read_values<int32_t>(buf, w));
    if (fmt == "I") return widen(read_values<uint32_t>(buf, w));
    // Unsigned 64-bit indices are read as signed. One too large for int64 turns negative and is
    // refused by the range check in import_dictionary.
    if (fmt == "l" || fmt == "L") return read_values<int64_t>(buf, w);
    return std::nullopt;
}

// Expands the dictionary: each row gets its own copy of the string it refers to. A row is null
// when its own validity says so or when the entry it points at is null.
ImportedColumn import_dictionary(const ImportField& f, const ArrowArray* a) {
    static const char* const index_formats[] = {"c", "C", "s", "S", "i", "I", "l", "L"};
    bool known = false;
    // The format is settled before the array is touched. This list must stay equal to the formats
    // read_indices accepts, since its result is used below without testing for none.
    for (const char* x : index_formats) known |= f.index_format == x;
    if (!known) unsupported_arrow_type(f.index_format);
    Window w{};
    std::vector<uint8_t> validity = two_buffer_start(a, w);
    std::vector<int64_t> idx = *read_indices(f.index_format, buffer_at(a, 1), w);
    if (!a->dictionary) raise_compute("Arrow import: dictionary-encoded column's array has no dictionary values attached");
    // The dictionary is an array of its own, read with its own offset and length. Indices count
    // from the start of that window.
    ImportedColumn dict = import_utf8(a->dictionary, f.large_values);
    const auto entries = int64_t(dict.ends.size());
    ImportedColumn col;
    col.kind = Kind::Str;
    col.ends.reserve(size_t(w.length));
    col.valid.reserve(size_t(w.length));
    for (int64_t i = 0; i < w.length; ++i) {
        if (!validity[size_t(i)]) {
            col.push_null_str();
            continue;
        }
        // Range-checked only for valid rows, so a null row may carry any index.
        const int64_t k = idx[size_t(i)];
        if (k < 0 || k >= entries) raise_compute("Arrow import: dictionary index out of range");
        if (!dict.valid[size_t(k)]) {
            col.push_null_str();
            continue;
        }
        // An entry begins where the one before it ended. With entries "red" and "blue" the ends
        // are 3 and 7, so index 1 copies 4 bytes starting at 3.
        const uint64_t start = k == 0 ? 0 : dict.ends[size_t(k) - 1];
        col.push_str(reinterpret_cast<const uint8_t*>(dict.bytes.data()) + start, dict.ends[size_t(k)] - start);
    }
    return col;
}

ImportedColumn import_child(const ImportField& f, const ArrowArray* a) {
    ImportedColumn col;
    col.kind = import_kind(f.type);
    // Filled in by two_buffer_start, which therefore has to run before the values are read in each
    // case below. Strings and dictionaries read their own windows.
    Window w{};
    switch (f.type) {
        // These three share one layout of 64-bit values. Only the kind set above keeps them apart
        // when the table is built.
        case ImportType::Int64:
        case ImportType::TimestampNs:
        case ImportType::TimeNs: {
            std::vector<uint8_t> validity = two_buffer_start(a, w);
            col.ints = zip_ints(validity, read_values<int64_t>(buffer_at(a, 1), w));
            return col;
        }
        case ImportType::Date32: {
            std::vector<uint8_t> validity = two_buffer_start(a, w);
            // The 32-bit day counts are widened by zip_ints, so dates travel on as 64-bit lanes
            // like the other integer kinds.
            col.ints = zip_ints(validity, read_values<int32_t>(buffer_at(a, 1), w));
            return col;
        }
        case ImportType::Float64: {
            std::vector<uint8_t> validity = two_buffer_start(a, w);
            std::vector<double> v = read_values<double>(buffer_at(a, 1), w);
            col.floats.resize(validity.size());
            for (size_t i = 0; i < validity.size(); ++i) col.floats[i] = {validity[i], v[i]};
            return col;
        }
        case ImportType::Bool: {
            std::vector<uint8_t> validity = two_buffer_start(a, w);
            // Checked here because bitmap_to_bytes treats a null bitmap as a default value, which
            // would import each row as false instead of failing.
            if (w.length > 0 && !buffer_at(a, 1))
                raise_compute("Arrow import: malformed Bool array (NULL values buffer for a non-empty read)");
            std::vector<uint8_t> values = bitmap_to_bytes(buffer_at(a, 1), w.offset, w.length, 0);
            // Value and validity share one entry per row here: 0 or 1 for a valid row, and the
            // missing marker for a null one, whatever bit it hides.
            col.bools.resize(validity.size());
            for (size_t i = 0; i < validity.size(); ++i)
                col.bools[i] = validity[i] ? values[i] : OPTIONAL_BOOL_MISSING;
            return col;
        }
        case ImportType::Utf8:
        case ImportType::LargeUtf8: return import_utf8(a, f.type == ImportType::LargeUtf8);
        case ImportType::Dictionary: return import_dictionary(f, a);
    }
    stop_unreachable("every import type is decoded");
}

// Decodes one struct array into columns, in the order of the schema's fields. The checks on the
// struct come first, so the loop can index the children by field and assume equal row counts.
std::vector<ImportedColumn> import_batch(const std::vector<ImportField>& fields, const ArrowArray* top) {
    check_counts(top);
    Window w = read_offset_length(top);
    // An offset on the struct would have to be added to the window of each child, which the column
    // readers do not do. An offset on a child itself is fine, as each child is read through its
    // own window.
    if (w.offset != 0)
        raise_type_error(
            "from_arrow: sliced struct/table arrays are not supported (top-level array.offset != 0); combine chunks "
            "or re-materialize the table before importing");
    if (top->n_buffers < 1) raise_compute("Arrow import: array is missing an expected buffer");
    // Bounds the row count before the bitmap below is expanded to a byte per row.
    check_extent(w, 1);
    for (uint8_t v : bitmap_to_bytes(buffer_at(top, 0), 0, w.length, 1))
        if (!v)
            raise_type_error(
                "from_arrow: sliced or null-bearing struct arrays are not supported (a top-level row is null); "
                "combine chunks / drop top-level nulls first");
    // After this check, children[i] exists for each field.
    if (top->n_children != int64_t(fields.size()))
        raise_compute("Arrow import: batch's child count does not match the stream's schema");
    std::vector<ImportedColumn> out;
    out.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const ArrowArray* c = top->children[i];
        if (!c) raise_compute("Arrow import: array child is NULL");
        // Equal lengths keep the columns of the finished table aligned, and the same holds batch
        // by batch when they are appended.
        if (c->length != w.length)
            import_error("struct child " + std::to_string(i) + " has length " + std::to_string(c->length) +
                         " but the parent array's length is " + std::to_string(w.length));
        out.push_back(import_child(fields[i], c));
    }
    return out;
}

// ---- assembly ----

nb::object build_imported_table(const std::vector<ImportField>& fields, std::vector<ImportedColumn>& cols) {
    std::vector<NamedCell> pairs;
    for (size_t i = 0; i < fields.size(); ++i) {
        ImportedColumn& c = cols[i];
        const std::string& name = fields[i].name;
        switch (c.kind) {
            case Kind::Int: pairs.push_back(int_column_from_options(name, c.ints)); break;
            case Kind::Date: pairs.push_back(date_column_from_options(name, c.ints)); break;
            case Kind::Timestamp: pairs.push_back(timestamp_column_from_options(name, c.ints)); break;
            case Kind::Time: pairs.push_back(time_column_from_options(name, c.ints)); break;
            case Kind::Float: pairs.push_back(float_column_from_options(name, c.floats)); break;
            case Kind::Bool: pairs.push_back(bool_column_from_options(name, c.bools)); break;
            default: {
                // The views point into the column's byte buffer without copying, so that buffer
                // must stay unchanged until the engine column has been built from them.
                std::vector<OptionalStr> views(c.ends.size());
                uint64_t start = 0;
                for (size_t r = 0; r < views.size(); ++r) {
                    const uint64_t end = c.ends[r];
                    // With ends 2, 2, 5 the rows cover bytes 0 to 2, nothing, and 2 to 5. The
                    // start moves on after null rows too, and a null row is passed as a null
                    // pointer, which keeps it distinct from an empty string.
                    views[r] = c.valid[r] ? OptionalStr{c.bytes.data() + start, end - start} : OptionalStr{nullptr, 0};
                    start = end;
                }
                pairs.push_back(str_column_from_options(name, views));
                break;
            }
        }
        c = ImportedColumn{};  // the engine column holds the values now
    }
    auto frame = table_from_named(std::move(pairs));
    if (!frame) raise_engine_error(frame.error());
    return wrap_data_frame(std::move(*frame));
}

// Releases a producer's structure once, on every way out, and marks it
// released so that the producer's capsule finds nothing left to release.
template <class T>
struct ReleaseOnce {
    // The struct itself belongs to someone else, a local variable or a capsule. Only its contents
    // are released here.
    T* s;
    void operator()() {
        if (s && s->release) {
            auto rel = s->release;
            rel(s);
            // Set to null even if the producer's callback did not do so, which makes the call from
            // the destructor do nothing after an explicit one.
            s->release = nullptr;
        }
    }
    ~ReleaseOnce() { (*this)(); }
};

// Must run while the stream is still live, since the message belongs to the producer; it is copied
// out before the stream is released. Bytes that are not valid UTF-8 are replaced, and a failed
// decoding is cleared so that the import error itself still gets raised.
std::string stream_error_text(ArrowArrayStream* s, const char* (*get_last_error)(ArrowArrayStream*)) {
    if (!get_last_error) return "unknown error (stream provided no get_last_error callback)";
    const char* text = get_last_error(s);
    if (!text) return "unknown error";
    nb::object decoded = nb::steal(PyUnicode_DecodeUTF8(text, Py_ssize_t(std::strlen(text)), "replace"));
    if (!decoded.is_valid()) {
        PyErr_Clear();
        return "unknown error";
    }
    return nb::cast<std::string>(decoded);
}

// Reads the schema once, then decodes batches and appends them column by column until the producer
// signals the end, and builds a single table from the result. Any failure leaves through the
// guards, which release the batch or schema first and the stream last.
nb::object import_stream(ArrowArrayStream* s) {
    auto get_schema = s->get_schema;
    auto get_next = s->get_next;
    auto get_last_error = s->get_last_error;
    // Declared ahead of the schema and batch guards, so it is destroyed after them. The callback
    // is saved at the start and release is nulled afterwards, so the capsule's destructor does not
    // release the stream a second time.
    struct StreamRelease {
        ArrowArrayStream* s;
        void (*release)(ArrowArrayStream*);
        ~StreamRelease() {
            if (release) release(s);
            s->release = nullptr;
        }
    } guard{s, s->release};
    // Tested only once the guard exists, so that a stream lacking a callback is released as well.
    if (!get_schema) raise_compute("Arrow import: stream has no get_schema callback");
    if (!get_next) raise_compute("Arrow import: stream has no get_next callback");

    std::vector<ImportField> fields;
    {
        // Starts zeroed, so if get_schema fails without filling it in, release is null and the
        // guard does nothing.
        ArrowSchema schema{};
        ReleaseOnce<ArrowSchema> release{&schema};
        if (get_schema(s, &schema) != 0)
            raise_compute("Arrow import: stream get_schema failed: " + stream_error_text(s, get_last_error));
        fields = import_schema(&schema);
    }
    std::vector<ImportedColumn> acc(fields.size());
    // The kinds come from the schema and not from the first batch, so a stream without batches
    // still gives a table with the right column types and no rows.
    for (size_t i = 0; i < fields.size(); ++i) acc[i].kind = import_kind(fields[i].type);
    for (;;) {
        ArrowArray batch{};
        ReleaseOnce<ArrowArray> release{&batch};
        if (get_next(s, &batch) != 0)
            raise_compute("Arrow import: stream get_next failed: " + stream_error_text(s, get_last_error));
        // Success with a null release is the end-of-stream signal. An empty batch with a release
        // callback is still imported and the loop goes on.
        if (!batch.release) break;
        std::vector<ImportedColumn> cols = import_batch(fields, &batch);
        // The values are copies by now, so the producer's memory is given back before the columns
        // are appended and the next batch is fetched.
        release();
        for (size_t i = 0; i < cols.size(); ++i) {
            if (cols[i].kind != acc[i].kind)
                raise_compute("Arrow import: a later stream batch's column type does not match the stream's schema");
            acc[i].append(std::move(cols[i]));
        }
    }
    return build_imported_table(fields, acc);
}

// Imports one schema and one array. Both structs stay in their capsules and only their contents
// are released here. If the schema is refused, the array has not been touched and is left to its
// own capsule.
nb::object import_array_pair(PyObject* schema_capsule, PyObject* array_capsule) {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_capsule, "arrow_schema"));
    if (!schema) throw_pending();
    std::vector<ImportField> fields;
    {
        ReleaseOnce<ArrowSchema> release{schema};
        fields = import_schema(schema);
    }
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(array_capsule, "arrow_array"));
    if (!array) throw_pending();
    std::vector<ImportedColumn> cols;
    {
        ReleaseOnce<ArrowArray> release{array};
        cols = import_batch(fields, array);
    }
    return build_imported_table(fields, cols);
}

// The attribute, or none when the object has no such attribute.
nb::object optional_attr(PyObject* obj, const char* name) {
    PyObject* a = PyObject_GetAttrString(obj, name);
    if (a) return nb::steal(a);
    // Only AttributeError means that the attribute is absent. Other errors, for example from a
    // property that fails, are passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    return nb::object();
}

// Prefers the stream method and tries the array method only when the object has no stream
// attribute. A stream method that fails raises its error without falling back to the array.
nb::object from_arrow(nb::handle obj) {
    if (nb::object method = optional_attr(obj.ptr(), "__arrow_c_stream__"); method.is_valid()) {
        PyObject* result = PyObject_CallNoArgs(method.ptr());
        if (!result) throw_pending();
        // The stream struct lives in this capsule, so the reference must be held until
        // import_stream has returned.
        nb::object cap = nb::steal(result);
        if (Py_TYPE(cap.ptr()) != &PyCapsule_Type) raise_type_error("__arrow_c_stream__() must return a PyCapsule");
        auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(cap.ptr(), "arrow_array_stream"));
        if (!stream) throw_pending();
        return import_stream(stream);
    }
    nb::object method = optional_attr(obj.ptr(), "__arrow_c_array__");
    if (!method.is_valid())
        raise_type_error(
            "from_arrow() requires an object implementing __arrow_c_stream__ or __arrow_c_array__ (the Arrow "
            "PyCapsule Interface)");
    PyObject* result = PyObject_CallNoArgs(method.ptr());
    if (!result) throw_pending();
    nb::object pair = nb::steal(result);
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
        raise_type_error("__arrow_c_array__() must return a (schema_capsule, array_capsule) pair");
    // Both items are borrowed from the tuple, so pair has to stay alive during the import.
    PyObject* s = PyTuple_GET_ITEM(pair.ptr(), 0);
    PyObject* a = PyTuple_GET_ITEM(pair.ptr(), 1);
    if (Py_TYPE(s) != &PyCapsule_Type || Py_TYPE(a) != &PyCapsule_Type)
        raise_type_error("__arrow_c_array__() must return (schema_capsule, array_capsule)");
    return import_array_pair(s, a);
}

}  // namespace

// A snapshot: release callbacks on other threads may change the count at any moment. It counts
// records, not exports, so one exported table adds several.
int64_t arrow_live_export_records() { return g_live_exports.load(std::memory_order_relaxed); }

void define_arrow_frame_methods(nb::class_<PyDataFrame>& cls) {
    cls.def("__arrow_c_schema__", [](nb::handle self) { return export_schema(self); },
            nb::sig("def __arrow_c_schema__(self) -> typing_extensions.CapsuleType"));
    // The requested schema is accepted, as the unnamed parameter shows, but has no effect: the
    // exported types follow column_format alone.
    cls.def("__arrow_c_stream__", [](nb::handle self, nb::handle) { return export_stream(self); },
            nb::arg("requested_schema").none() = nb::none(),
            nb::sig("def __arrow_c_stream__(self, requested_schema: object | None = None) -> "
                    "typing_extensions.CapsuleType"));
}

void register_arrow_functions(nb::module_& m) {
    // None is allowed through so that it reaches from_arrow and gets the message about the two
    // required methods.
    m.def("from_arrow", [](nb::handle obj) { return from_arrow(obj); }, nb::arg("obj").none(),
          nb::sig("def from_arrow(obj: object) -> DataFrame"));
    module_add(m.ptr(), "from_arrow", m.attr("from_arrow").ptr());
}

}  // namespace dravik
