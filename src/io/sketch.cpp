// Sketch hashing, the per-kind register updates (strings walked leaf by leaf
// straight from their encoded blocks), the estimator and the extent readers.
#include "io/sketch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "bitpack/walk.h"
#include "blocks/layout.h"
#include "blocks/leaf.h"
#include "decode/decode.h"
#include "io/native/fetch.h"
#include "io/native/fileio.h"
#include "io/native/manifest.h"
#include "io/native/manifest_index.h"
#include "scratch/leaf_str_visit.h"

namespace dravik {

namespace {

// Builds HyperLogLog registers from a column's non-null values, estimates distinct counts from
// them, and reads stored sketches and flags back from column files. ColumnSketch chooses a path by
// kind, and on each path a value becomes a 64-bit hash that sketch_add_hash uses to raise one
// register. Registers only ever rise, so order and repeats do not matter, and the caller must zero
// them before the first column. The two extent readers load the manifest once, answer in the order
// of the names, and turn an unreadable extent into no answer instead of an error.
constexpr uint64_t K = 0x9e3779b97f4a7c15ull;
constexpr uint64_t SEED = 0x243f6a8885a308d3ull;

// Each step can be undone (a shift-xor or an odd multiplier), so different states stay different.
// The mixing matters because sketch_add_hash takes the register index from the top 12 bits and the
// rank from the rest.
inline uint64_t finish(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 29;
    return h;
}

// The length goes into the starting state because the tail is padded with zeros: "a" and "a"
// followed by a zero byte load the same tail word and differ only through n.
inline uint64_t hash_bytes(const uint8_t* p, uint64_t n) {
    uint64_t h = (n * K) ^ SEED;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * K;
        h ^= h >> 29;
    }
    if (n % 8) {
        uint64_t t = 0;
        // i stands after the last full word, so this reads just the remaining bytes: for n = 11,
        // one word and then 3 bytes from offset 8.
        std::memcpy(&t, p + i, n % 8);
        h = (h ^ t) * K;
    }
    return finish(h);
}

// The string visitor of the sketch: valid lanes raise their register.
struct SketchVisitor {
    SketchRegisters* regs;
    void on_str(uint64_t, const uint8_t* p, uint32_t len) { sketch_add_hash(*regs, hash_bytes(p, len)); }
    void on_null(uint64_t) {}
};

// Both routes below end in hash_bytes over the string's own bytes, so equal strings raise the same
// register whatever their encoding. The mask buffer is shared by the leaves to save allocations.
void sketch_str(const Cell* column, SketchRegisters& regs) {
    std::vector<Leaf> leaves;
    vector_leaves(column, leaves);
    std::vector<uint8_t> mask;
    SketchVisitor v{&regs};
    for (const Leaf& leaf : leaves) {
        if (leaf.tag == LeafTag::Cell && leaf.cell()->enc() == Encoding::Sym8For) {
            const Cell* c = leaf.cell();
            const uint8_t* m = block_mask(c);
            // Bit 0 records whether there is a mask at all; the per-value step tests it before
            // touching the pointer, which may be null.
            SketchSym8State st{&regs, uint8_t(m ? 1 : 0), m};
            unpack_each_sketch_sym8(c, st);
            continue;
        }
        leaf_str_visit(leaf, leaf.lanes, mask, v);
    }
}

template <class T, class Hash>
void sketch_lanes(const Lanes<T>& l, SketchRegisters& regs, Hash&& hash) {
    for (size_t i = 0; i < l.values.size(); ++i)
        if (l.validity[i]) sketch_add_hash(regs, hash(l.values[i]));
}

std::optional<std::string> column_path(std::string_view dir, const ManifestColumn& col) {
    return object_cache_path(join_table_path(dir, col.file));
}

// Reads the extent's pieces in order; none on any failure.
std::optional<std::vector<uint8_t>> read_pieces(int fd, const SideExtent& ext, uint64_t limit) {
    std::vector<uint8_t> buf;
    for (const ExtentPiece& p : ext.pieces) {
        // Each appended piece has passed this test, so buf.size() never exceeds limit and the
        // subtraction cannot wrap. With a limit of 4099, a piece of 100 bytes after one of 4000 is
        // refused before the buffer grows.
        if (p.length > limit - buf.size()) return std::nullopt;
        size_t at = buf.size();
        buf.resize(at + p.length);
        if (!pread_exact(fd, p.offset, buf.data() + at, p.length)) return std::nullopt;
    }
    return buf;
}

// Folds every open error into -1, as the readers treat them alike. The caller closes a descriptor
// that is not negative.
int open_read(const std::string& path) {
    Result<int> fd = open_regular_file(path);
    return fd ? *fd : -1;
}

}  // namespace

uint64_t dict_string_hash(std::span<const uint8_t> bytes) { return hash_bytes(bytes.data(), bytes.size()); }

uint64_t dict_word_hash(uint64_t w) {
    // This is the starting state of hash_bytes for n = 8, that is (8 * K) ^ SEED modulo 2^64, and
    // the next two lines are its single loop round. A change to K, SEED or that loop must be
    // carried over here, or the two hashes part.
    uint64_t h = 0xd584a7437ff0e87bull;
    h = (h ^ w) * K;
    h ^= h >> 29;
    return finish(h);
}

void sketch_hash_sym8_value(SketchSym8State& st, uint64_t lane, uint64_t symbol) {
    if ((st.has_nulls & 1) && !mask_lane(st.mask, lane)) return;
    uint8_t b[8];
    // The symbol is turned back into its string bytes first; hashing the symbol itself would count
    // the same string twice when another block encodes it differently.
    uint32_t len = sym8_bytes(symbol, b);
    sketch_add_hash(*st.regs, hash_bytes(b, len));
}

void unpack_each_sketch_sym8(const Cell* c, SketchSym8State& st) {
    ForView h = for_view(c);
    sym8for_each(h.base, h.width, h.codes, c->lanes,
                 [&](uint64_t lane, uint64_t sym) { sketch_hash_sym8_value(st, lane, sym); });
}

void ColumnSketch(const Cell* column, SketchRegisters& regs) {
    Kind k = kind_from_byte(column->kind);
    if (column->lanes == 0) return;
    switch (k) {
        // A table column adds nothing to the registers.
        case Kind::Table: return;
        case Kind::Bool:
            sketch_lanes(vector_into_bool(column), regs, [](uint8_t v) { return dict_word_hash(v); });
            return;
        case Kind::Float:
            // Floats are hashed by bit pattern, so lanes holding 0.0 and -0.0 count as two
            // distinct values.
            sketch_lanes(vector_into_float(column), regs,
                         [](double v) { return dict_word_hash(std::bit_cast<uint64_t>(v)); });
            return;
        case Kind::Str: sketch_str(column, regs); return;
        // The remaining kinds, temporal ones included, are hashed as their 64-bit integer lanes,
        // which is why sketch_ints gives matching registers.
        default:
            sketch_lanes(vector_into_int(column), regs, [](int64_t v) { return dict_word_hash(uint64_t(v)); });
            return;
    }
}

void sketch_ints(std::span<const int64_t> values, SketchRegisters& regs) {
    for (int64_t v : values) sketch_add_hash(regs, dict_word_hash(uint64_t(v)));
}

double sketch_estimate(const SketchRegisters& regs) {
    // The sum of 2^-(r % 64) over the registers, from a count of each value:
    // exact in 2^-63 units (4096 * 2^63 < 2^128), rounded once to a double.
    // Four tallies, so that runs of one value do not wait on one counter.
    uint32_t tally[4][256] = {};
    // Stepping by four stays in bounds because the register count is a multiple of four.
    for (uint64_t i = 0; i < SKETCH_REGISTERS; i += 4)
        for (uint64_t j = 0; j < 4; ++j) ++tally[j][regs[i + j]];
    unsigned __int128 units = 0;
    for (uint32_t r = 0; r < 256; ++r) {
        const uint32_t count = tally[0][r] + tally[1][r] + tally[2][r] + tally[3][r];
        // A register of 0 adds 2^63 units (1.0) and one of 1 adds 2^62 (0.5). The remainder keeps
        // the shift within 0 to 63, and the cast must come before the shift, which would overflow
        // 32 bits.
        units += (unsigned __int128)count << (63 - r % 64);
    }
    const double s = std::ldexp(double(units), -63);
    const uint64_t z = tally[0][0] + tally[1][0] + tally[2][0] + tally[3][0];
    // The constant is the HyperLogLog bias factor 0.7213 / (1 + 1.079 / m) times m squared for m =
    // 4096, so it must change with the register count. s is never zero, as each register adds a
    // positive amount.
    double e = 12098218.894406674 / s;
    constexpr double m = double(SKETCH_REGISTERS);
    // Small counts are estimated from the untouched registers instead: 2048 zeros give 4096 * ln
    // 2, about 2839, and all 4096 zeros give 0. Without a zero register the division would fail,
    // so the first estimate stands.
    if (e <= 2.5 * m && z > 0) e = m * std::log(m / double(z));
    return e;
}

std::vector<uint8_t> encode_sketch_blob(const SketchRegisters& regs) {
    std::vector<uint8_t> b;
    b.reserve(SKETCH_BLOB_BYTES);
    b.push_back(SKETCH_VERSION);
    b.push_back(SKETCH_PRECISION);
    b.insert(b.end(), regs.begin(), regs.end());
    return b;
}

std::optional<SketchRegisters> parse_sketch_blob(std::span<const uint8_t> bytes) {
    // The size is tested first, which makes the two byte reads and the copy below stay within the
    // span.
    if (bytes.size() != SKETCH_BLOB_BYTES || bytes[0] != SKETCH_VERSION || bytes[1] != SKETCH_PRECISION)
        return std::nullopt;
    SketchRegisters r;
    std::memcpy(r.data(), bytes.data() + 2, SKETCH_REGISTERS);
    return r;
}

// Examples: bytes {1, 1} give 1, {1} and {1, 7} give 0, and {2, 1} gives unknown because of its
// version. Bytes after the second are ignored.
uint8_t parse_column_flag(std::span<const uint8_t> bytes) {
    if (bytes.empty() || bytes[0] != COLUMN_FLAG_VERSION) return COLUMN_FLAG_UNKNOWN;
    if (bytes.size() == 1) return 0;
    return bytes[1] == 1 ? 1 : 0;
}

Result<std::vector<std::optional<double>>> estimate_distinct_counts(std::string_view dir,
                                                                    const std::vector<std::string>& names) {
    Manifest m = DV_TRY(read_manifest(dir, names));
    const ManifestIndex index(m);
    std::vector<std::optional<double>> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        std::optional<double> est;
        const ManifestColumn* col = index.find(name);
        // When a column has several sketch extents, the last one counts.
        const SideExtent* ext = col ? col->last_extent(ExtentTag::Sketch) : nullptr;
        if (ext) {
            int fd = open_read(*column_path(dir, *col));
            if (fd >= 0) {
                // The limit is one byte above a valid blob, so an extent slightly too long is read
                // and then refused by its size, while larger ones stop in read_pieces.
                if (auto bytes = read_pieces(fd, *ext, SKETCH_BLOB_BYTES + 1))
                    if (auto regs = parse_sketch_blob(*bytes)) est = sketch_estimate(*regs);
                ::close(fd);
            }
        }
        out.push_back(est);
    }
    return out;
}

Result<std::vector<uint8_t>> read_column_flags(std::string_view dir, const std::vector<std::string>& names) {
    Manifest m = DV_TRY(read_manifest(dir, names));
    const ManifestIndex index(m);
    std::vector<uint8_t> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        uint8_t flag = COLUMN_FLAG_UNKNOWN;
        const ManifestColumn* col = index.find(name);
        const SideExtent* ext = col ? col->last_extent(ExtentTag::ColumnFlag) : nullptr;
        // Only the first piece is consulted, and an empty one leaves the flag unknown.
        if (ext && !ext->pieces.empty() && ext->pieces[0].length > 0) {
            int fd = open_read(*column_path(dir, *col));
            if (fd >= 0) {
                // Only the first two bytes decide; a longer piece is read no further.
                uint64_t len = std::min<uint64_t>(ext->pieces[0].length, 2);
                uint8_t b[2];
                // A failed read leaves the flag at unknown, and the descriptor is closed either
                // way.
                if (pread_exact(fd, ext->pieces[0].offset, b, len)) flag = parse_column_flag({b, size_t(len)});
                ::close(fd);
            }
        }
        out.push_back(flag);
    }
    return out;
}

}  // namespace dravik
