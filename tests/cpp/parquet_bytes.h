// Hand-built columnar interchange bytes for the reader tests and the fuzz
// seeds: a compact-encoding writer, page headers and whole files of flat
// columns with PLAIN pages.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::parquet_test {

using Bytes = std::vector<uint8_t>;

// Builds Parquet test input in layers: page() puts a header before a stored body, the results fill
// ColumnSpec chunks, and build_file() lays those out and appends the metadata. CompactWriter
// encodes both headers and metadata in Thrift's compact protocol. Its last_ stack holds the
// previous field id of each open struct, because short field headers store only the step from it.
// The outermost struct is open from construction, so it is closed by one end() with no matching
// begin(); no field may be written after that.
class CompactWriter {
public:
    Bytes out;

    void byte(uint8_t b) { out.push_back(b); }
    void varint(uint64_t v) {
        while (v >= 0x80) {
            // The cast keeps the low byte, so this emits seven bits with the continuation bit set:
            // 300 (0x12c) gives 0xac, and 300 >> 7 leaves 2 as the final byte.
            out.push_back(uint8_t(v | 0x80));
            v >>= 7;
        }
        out.push_back(uint8_t(v));
    }
    // v >> 63 is all ones for a negative v and zero otherwise, so small numbers of either sign
    // stay short: 4 becomes 8 and -3 becomes 5.
    void zigzag(int64_t v) { varint((uint64_t(v) << 1) ^ uint64_t(v >> 63)); }
    // A field header; ids more than 15 above the last one take the long form.
    void field(int16_t id, uint8_t type, bool long_form = false) {
        const int delta = id - last_.back();
        // A repeated or falling id has a step of zero or less and also takes the long form, whose
        // zero high nibble tells a reader which form it has.
        if (!long_form && delta > 0 && delta <= 15) {
            byte(uint8_t(delta << 4 | type));
        } else {
            byte(type);
            zigzag(id);
        }
        last_.back() = id;
    }
    void i32(int16_t id, int64_t v) { field(id, 5), zigzag(v); }
    void i64(int16_t id, int64_t v) { field(id, 6), zigzag(v); }
    // The type nibble is itself the value, so no value byte follows the header.
    void boolean(int16_t id, bool v) { field(id, v ? 1 : 2); }
    void binary(std::string_view s) {
        varint(s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    void bin(int16_t id, std::string_view s) { field(id, 8), binary(s); }
    void list(uint8_t element_type, uint64_t n) {
        // A high nibble of 15 marks the long form, so a count of exactly 15 already needs the
        // varint.
        if (n < 15) {
            byte(uint8_t(n << 4 | element_type));
        } else {
            byte(uint8_t(0xf0 | element_type));
            varint(n);
        }
    }
    void list_field(int16_t id, uint8_t element_type, uint64_t n) { field(id, 9), list(element_type, n); }
    // A struct value: as a field (begin_field) or as a list element (begin).
    void begin_field(int16_t id) { field(id, 12), begin(); }
    void begin() { last_.push_back(0); }
    void end() {
        byte(0);
        last_.pop_back();
    }

private:
    std::vector<int16_t> last_{0};
};

// PLAIN bytes of little-endian words.
template <class T>
Bytes le(std::initializer_list<T> vs) {
    Bytes b;
    for (T v : vs) {
        uint8_t w[sizeof(T)];
        // Copies the host's byte order, so the little-endian result depends on a little-endian
        // host.
        std::memcpy(w, &v, sizeof(T));
        b.insert(b.end(), w, w + sizeof(T));
    }
    return b;
}

inline Bytes plain_texts(std::initializer_list<std::string_view> vs) {
    Bytes b;
    for (std::string_view s : vs) {
        Bytes l = le<uint32_t>({uint32_t(s.size())});
        b.insert(b.end(), l.begin(), l.end());
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

// Definition levels of a V1 page: four-byte length, then bit-packed runs of
// width 1 (groups of eight).
inline Bytes v1_levels(const std::vector<int>& levels) {
    Bytes runs;
    // Rounds up to whole groups; the low header bit marks a bit-packed run. Levels {1, 0, 1} give
    // one group, header 0x03 and byte 0x05, so the result is 02 00 00 00 03 05. Unused high bits
    // stay zero.
    const uint64_t groups = (levels.size() + 7) / 8;
    CompactWriter w;
    w.varint(groups << 1 | 1);
    runs = w.out;
    for (uint64_t g = 0; g < groups; ++g) {
        uint8_t b = 0;
        for (uint64_t i = 0; i < 8 && g * 8 + i < levels.size(); ++i) b |= uint8_t(levels[g * 8 + i] & 1) << i;
        runs.push_back(b);
    }
    Bytes out = le<uint32_t>({uint32_t(runs.size())});
    out.insert(out.end(), runs.begin(), runs.end());
    return out;
}

struct PageSpec {
    int32_t type = 0;  // 0 data, 2 dictionary, 3 data V2
    int64_t num_values = 0;
    int32_t encoding = 0;
    Bytes body;  // as stored
    std::optional<int64_t> uncompressed{};  // the body's length when absent
    int64_t v2_levels_len = 0;
    bool v2_compressed = true;
};

inline Bytes page(const PageSpec& p) {
    CompactWriter w;
    w.i32(1, p.type);
    // Stating a size apart from the body lets a caller describe compressed pages, whose stored
    // length differs.
    w.i32(2, p.uncompressed.value_or(int64_t(p.body.size())));
    w.i32(3, int64_t(p.body.size()));
    if (p.type == 0) {
        w.begin_field(5);
        w.i32(1, p.num_values);
        w.i32(2, p.encoding);
        // Fields 3 and 4 name the encodings of the definition and repetition levels; 3 is RLE, the
        // hybrid whose bit-packed runs v1_levels writes.
        w.i32(3, 3);
        w.i32(4, 3);
        w.end();
    } else if (p.type == 2) {
        w.begin_field(7);
        w.i32(1, p.num_values);
        w.i32(2, p.encoding);
        w.end();
    } else if (p.type == 3) {
        w.begin_field(8);
        w.i32(1, p.num_values);
        // The null count is written as zero whatever levels the body holds, and the row count
        // below equals the value count because columns are flat.
        w.i32(2, 0);
        w.i32(3, p.num_values);
        w.i32(4, p.encoding);
        w.i32(5, p.v2_levels_len);
        w.i32(6, 0);
        w.boolean(7, p.v2_compressed);
        w.end();
    }
    w.end();
    Bytes out = w.out;
    out.insert(out.end(), p.body.begin(), p.body.end());
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Callers fill this by position, so the member order matters; scale comes last with a default so
// that they can leave it out.
struct ColumnSpec {
    std::string name;
    int32_t type = 1;
    int32_t repetition = 0;
    std::optional<int32_t> converted;
    // Chunks, one per row group: their pages (already encoded) and statistics.
    struct Chunk {
        Bytes pages;
        int32_t codec = 0;
        std::optional<std::string> min{}, max{}, min_value{}, max_value{};
        std::optional<int64_t> null_count{};
        bool dictionary_first = false;
    };
    std::vector<Chunk> chunks;
    // SchemaElement.scale, of the older decimal annotation.
    std::optional<int32_t> scale = std::nullopt;
};

// A whole file: "PAR1", every chunk's pages, the metadata, its length, "PAR1".
inline Bytes build_file(const std::vector<ColumnSpec>& columns, const std::vector<int64_t>& row_counts) {
    Bytes file{'P', 'A', 'R', '1'};
    std::vector<std::vector<int64_t>> offsets(columns.size());
    for (size_t g = 0; g < row_counts.size(); ++g)
        for (size_t c = 0; c < columns.size(); ++c) {
            offsets[c].push_back(int64_t(file.size()));
            // Indexed without a check: each column needs at least one chunk per entry of
            // row_counts.
            const Bytes& p = columns[c].chunks[g].pages;
            file.insert(file.end(), p.begin(), p.end());
        }
    CompactWriter w;
    w.i32(1, 2);
    // One element more than the columns, for the root that precedes them and carries their number
    // as its child count.
    w.list_field(2, 12, columns.size() + 1);
    w.begin();
    w.bin(4, "schema");
    w.i32(5, int64_t(columns.size()));
    w.end();
    for (const ColumnSpec& c : columns) {
        w.begin();
        w.i32(1, c.type);
        w.i32(3, c.repetition);
        w.bin(4, c.name);
        if (c.converted) w.i32(6, *c.converted);
        if (c.scale) w.i32(7, *c.scale);
        w.end();
    }
    int64_t total = 0;
    for (int64_t r : row_counts) total += r;
    w.i64(3, total);
    w.list_field(4, 12, row_counts.size());
    for (size_t g = 0; g < row_counts.size(); ++g) {
        w.begin();
        w.list_field(1, 12, columns.size());
        for (size_t c = 0; c < columns.size(); ++c) {
            const ColumnSpec::Chunk& k = columns[c].chunks[g];
            w.begin();
            w.i64(2, offsets[c][g]);
            w.begin_field(3);
            w.i32(1, columns[c].type);
            w.i32(4, k.codec);
            w.i64(5, row_counts[g]);
            // The uncompressed and compressed totals both get the stored length, even when codec
            // names a compression.
            w.i64(6, int64_t(k.pages.size()));
            w.i64(7, int64_t(k.pages.size()));
            w.i64(9, offsets[c][g]);
            // The dictionary page opens the chunk, so its offset equals the chunk's start, which
            // field 9 also holds.
            if (k.dictionary_first) w.i64(11, offsets[c][g]);
            // With nothing set the struct is left out altogether, so a reader sees absent
            // statistics rather than empty ones.
            if (k.min || k.max || k.min_value || k.max_value || k.null_count) {
                w.begin_field(12);
                if (k.max) w.bin(1, *k.max);
                if (k.min) w.bin(2, *k.min);
                if (k.null_count) w.i64(3, *k.null_count);
                if (k.max_value) w.bin(5, *k.max_value);
                if (k.min_value) w.bin(6, *k.min_value);
                w.end();
            }
            // Closes the column metadata, then the chunk around it.
            w.end();
            w.end();
        }
        w.i64(3, row_counts[g]);
        w.end();
    }
    w.end();
    file.insert(file.end(), w.out.begin(), w.out.end());
    // A reader finds the metadata from the end of the file: the last eight bytes are this length
    // and the magic.
    Bytes len = le<uint32_t>({uint32_t(w.out.size())});
    file.insert(file.end(), len.begin(), len.end());
    for (char ch : std::string_view("PAR1")) file.push_back(uint8_t(ch));
    return file;
}

}  // namespace dravik::parquet_test
