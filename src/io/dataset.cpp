// The dataset manifest parser (every count, length and text checked against
// the bytes present) and the segment scan.
#include "io/dataset.h"

#include <sys/stat.h>

#include <cstring>

#include "blocks/layout.h"
#include "decode/decode.h"
#include "io/native/fileio.h"
#include "io/native/manifest.h"
#include "io/native/mapfile.h"
#include "io/native/reader.h"
#include "io/native/storage.h"
#include "io/sketch.h"
#include "kernels/table.h"

namespace dravik {

namespace {

EngineError truncated() { return EngineError::format("dataset manifest truncated"); }

// A forward cursor over the manifest bytes. pos never passes b.size(), so the subtraction in each
// length check cannot wrap, and a failed integer read leaves pos where it was.
struct DatasetManifestReader {
    std::span<const uint8_t> b;
    uint64_t pos = 0;

    Result<uint8_t> u8() {
        if (b.size() - pos < 1) return fail(truncated());
        return b[pos++];
    }
    Result<uint32_t> u32() {
        if (b.size() - pos < 4) return fail(truncated());
        uint32_t v = 0;
        // Integers are little-endian whatever the host's byte order: the bytes 2C 01 00 00 give
        // 300.
        for (int i = 0; i < 4; ++i) v |= uint32_t(b[pos + i]) << (8 * i);
        pos += 4;
        return v;
    }
    Result<uint64_t> u64() {
        if (b.size() - pos < 8) return fail(truncated());
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(b[pos + i]) << (8 * i);
        pos += 8;
        return v;
    }
    Result<std::string> text(std::string_view label) {
        uint32_t n = DV_TRY(u32());
        // A length larger than the whole manifest gets an error naming the field, while one that
        // merely runs past the remaining bytes is reported as truncation. Both tests come before
        // the string is allocated.
        if (n > b.size())
            return fail(EngineError::format(std::string(label) + " length " + std::to_string(n) +
                                            " exceeds manifest size"));
        if (b.size() - pos < n) return fail(truncated());
        std::span<const uint8_t> s = b.subspan(pos, n);
        if (!is_valid_utf8(s)) return fail(EngineError::format(std::string(label) + " is not valid text"));
        pos += n;
        return std::string(reinterpret_cast<const char*>(s.data()), s.size());
    }
};

bool accepted_kind(uint8_t k) { return k <= 4 || (k >= 16 && k <= 18); }

// Tells whether no key in the closed range lo to hi can meet the bounds. Bounds on other columns,
// and bounds that are not 64-bit integers, exclude nothing. For keys 10 to 20 a lower bound of 21
// excludes the segment, but one of 20 keeps it, because the end value itself may be present.
bool excluded(int64_t lo, int64_t hi, const std::string& key, const std::vector<ColumnRange>& bounds) {
    // A minimum above the maximum describes a range that holds no key, so the segment is skipped
    // even without bounds.
    if (lo > hi) return true;
    for (const ColumnRange& r : bounds) {
        if (r.name != key) continue;
        if (r.lower)
            if (const int64_t* v = std::get_if<int64_t>(&r.lower->v); v && *v > hi) return true;
        if (r.upper)
            if (const int64_t* v = std::get_if<int64_t>(&r.upper->v); v && *v < lo) return true;
    }
    return false;
}

// True for a string column stored wholly as global dictionary codes, either as one vector or as a
// directory in which each block is so encoded. The final call then decides whether the codes can
// be taken as one set.
bool shares_one_global_dict(const Cell* col) {
    if (col->kind_enum() != Kind::Str) return false;
    if (col->enc() == Encoding::Directory) {
        if (col->children().empty()) return false;
        for (const Cell* b : col->children())
            if (b->enc() != Encoding::GlobalDict) return false;
    } else if (col->enc() != Encoding::GlobalDict) {
        return false;
    }
    return vector_global_dict_codes(col).has_value();
}

}  // namespace

// Reads the fixed head by hand (8 magic bytes, then a 2-byte version), so a foreign file or
// another version is refused before any count is believed. The cursor then starts at byte 10, and
// the columns come before the segments.
Result<DatasetManifest> parse_dataset_manifest_bytes(std::span<const uint8_t> bytes) {
    static constexpr uint8_t MAGIC[8] = {'d', 'v', 'k', 's', 'e', 't', 0, 0};
    if (bytes.size() < 8) return fail(truncated());
    if (std::memcmp(bytes.data(), MAGIC, 8) != 0) return fail(EngineError::format("bad dataset manifest magic"));
    if (bytes.size() < 10) return fail(truncated());
    uint16_t version = uint16_t(bytes[8] | (bytes[9] << 8));
    if (version != DATASET_VERSION) return fail(EngineError::format("unsupported dataset format version"));
    if (bytes.size() < 14) return fail(truncated());
    DatasetManifestReader r{bytes, 10};
    DatasetManifest m;
    m.key_column = DV_TRY(r.u32());
    uint32_t nc = DV_TRY(r.u32());
    // The count comes from the file, so the reservation is capped. A huge count with few bytes
    // behind it ends in a truncation error in the loop instead of a huge allocation here.
    m.columns.entries.reserve(std::min<uint32_t>(nc, 4096));
    for (uint32_t i = 0; i < nc; ++i) {
        std::string name = DV_TRY(r.text("column name"));
        uint8_t k = DV_TRY(r.u8());
        // The code is checked before kind_from_byte turns it into a Kind.
        if (!accepted_kind(k)) return fail(EngineError::format("unknown kind code " + std::to_string(k)));
        uint8_t flag = DV_TRY(r.u8());
        m.columns.push(std::move(name), kind_from_byte(k));
        // dict_flags runs parallel to the column entries; scan_dataset looks up both with the same
        // index.
        m.dict_flags.push_back(flag != 0);
    }
    uint32_t ns = DV_TRY(r.u32());
    m.segments.reserve(std::min<uint32_t>(ns, 1 << 20));
    for (uint32_t i = 0; i < ns; ++i) {
        DatasetSegment s;
        s.dir = DV_TRY(r.text("segment dir"));
        // The name is later joined to the dataset directory, so it must be a single component. The
        // test is on the substring, so a name such as "a..b" is refused too.
        if (s.dir.find('/') != std::string::npos || s.dir.find("..") != std::string::npos)
            return fail(EngineError::format("segment dir escapes the dataset directory"));
        s.reserved = DV_TRY(r.u64());
        // Keys are stored as the 64-bit pattern of a signed value: eight FF bytes read back as -1.
        s.key_min = int64_t(DV_TRY(r.u64()));
        s.key_max = int64_t(DV_TRY(r.u64()));
        m.segments.push_back(std::move(s));
    }
    if (r.pos != bytes.size()) return fail(EngineError::format("trailing bytes after dataset manifest"));
    return m;
}

Result<DatasetManifest> parse_dataset_manifest(std::string_view dir) {
    std::string path = join_table_path(dir, DATASET_FILE);
    Mapping m = DV_TRY(map_file(path));
    // The parser copies each text into the manifest, so the result does not refer to the mapped
    // bytes after the return.
    MappingGuard guard(m);
    return parse_dataset_manifest_bytes(m.bytes());
}

bool is_dataset_dir(std::string_view dir) {
    std::string path = join_table_path(dir, DATASET_FILE);
    // stat takes a C string and would stop at a NUL, testing a different path from the one given.
    if (path.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Reads the segments that survive the bounds, one part each in manifest order, then settles per
// string column whether dictionary codes may stay in all parts. That choice needs every part
// loaded first, hence the second pass over out.parts.
Result<DatasetScan> scan_dataset(std::string_view dir, const Schema& schema, uint32_t key_index,
                                 const std::vector<ColumnRange>& bounds, const std::vector<std::string>& names) {
    std::vector<RequestedColumn> requested = DV_TRY(requested_columns(schema, names));
    DatasetManifest man = DV_TRY(parse_dataset_manifest(dir));
    if (key_index >= schema.size()) return fail(EngineError::type());
    const std::string& key = schema.entries[key_index].name;
    DatasetScan out;
    // Starts at 1 for string columns and drops to 0 for good as soon as one part fails
    // shares_one_global_dict.
    std::vector<uint8_t> str_flag(requested.size());
    for (size_t i = 0; i < requested.size(); ++i) str_flag[i] = requested[i].kind == Kind::Str;
    out.estimates.assign(requested.size(), std::nullopt);
    uint64_t morsel = 0;
    for (const DatasetSegment& seg : man.segments) {
        if (excluded(seg.key_min, seg.key_max, key, bounds)) continue;
        const std::string path = join_table_path(dir, seg.dir);
        CellRef part = DV_TRY(read_native_columns(path, requested));
        if (!requested.empty()) {
            const uint64_t rows = part->lanes;
            if (rows > 0) {
                // A damaged index is refused, never used to skip blocks.
                {
                    std::vector<BlockIndexRc> idx = DV_TRY(read_block_indexes(path, names));
                    bool any = false;
                    for (const auto& x : idx) any |= bool(x);
                    // Segments without any index get no entry, so first_morsel is what ties an
                    // entry to its part.
                    if (any) out.block_indexes.push_back({morsel, std::move(idx)});
                }
            }
            // Each part starts on a new morsel and a partial block counts as a whole one:
            // BLOCK_LANES + 1 rows advance the count by 2.
            morsel += (rows + BLOCK_LANES - 1) / BLOCK_LANES;
        }
        // Estimates are summed over the segments, so values present in several are counted once
        // for each: two segments with the same 100 values give 200. A column stays without an
        // estimate only if no scanned segment supplies one.
        if (auto est = estimate_distinct_counts(path, names))
            for (size_t i = 0; i < est->size() && i < requested.size(); ++i)
                if ((*est)[i]) out.estimates[i] = out.estimates[i].value_or(0.0) + *(*est)[i];
        std::span<Cell* const> cols = part->children();
        // Child 0 of a table is not one of its columns, so column i is child i + 1.
        for (size_t i = 0; i < requested.size(); ++i)
            if (str_flag[i] && !shares_one_global_dict(cols[i + 1])) str_flag[i] = 0;
        out.parts.push_back(std::move(part));
    }
    // Codes stay only where every part shares one dictionary per column and the
    // dataset says they may be kept; other GlobalDict columns become plain strings.
    std::vector<uint8_t> keep(requested.size(), 0);
    bool any_decode = false;
    for (size_t i = 0; i < requested.size(); ++i) {
        if (requested[i].kind != Kind::Str) continue;
        uint8_t flag = 0;
        // A requested column the manifest does not list keeps flag 0, and its codes are decoded.
        for (size_t j = 0; j < man.columns.size(); ++j)
            if (man.columns.entries[j].name == requested[i].name) {
                flag = man.dict_flags[j];
                break;
            }
        keep[i] = str_flag[i] && flag;
        any_decode |= !keep[i];
    }
    if (any_decode) {
        for (CellRef& part : out.parts) {
            std::span<Cell* const> cols = part->children();
            if (cols.size() < requested.size() + 1) return fail(EngineError::type());
            std::vector<CellRef> next;
            bool changed = false;
            for (size_t i = 0; i < requested.size(); ++i) {
                const Cell* c = cols[i + 1];
                // Only columns that still hold codes are rebuilt; the rest pass into the new table
                // by an added reference, because the old part keeps its own until it is replaced.
                if (requested[i].kind == Kind::Str && !keep[i] && shares_one_global_dict(c)) {
                    const Cell* one[1] = {c};
                    next.push_back(rebuild_vector(Kind::Str, one));
                    changed = true;
                } else {
                    next.push_back(CellRef::retain(const_cast<Cell*>(c)));
                }
            }
            if (changed) {
                auto t = table_from_columns(names, std::move(next));
                if (!t) return fail(t.error().to_engine());
                part = std::move(*t);
            }
        }
    }
    // With no segments, or all of them excluded, the caller still gets one table of zero rows with
    // the requested names and kinds.
    if (out.parts.empty()) {
        std::vector<CellRef> empty;
        for (const RequestedColumn& rc : requested) empty.push_back(cell_new_ref(rc.kind, Encoding::Plain, 0));
        auto t = table_from_columns(names, std::move(empty));
        if (!t) return fail(t.error().to_engine());
        out.parts.push_back(std::move(*t));
    }
    return out;
}

}  // namespace dravik
