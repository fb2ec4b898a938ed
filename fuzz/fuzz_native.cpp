// Fuzz target of the native storage readers: manifests, column file headers
// and record tables (with dictionary extents in both forms), block indexes and
// sketches. Every column that a reader accepts is decoded whole on every
// route, so a check the record gate misses shows up in the sanitizers. A
// refusal must be an engine error; an internal stop is a finding.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <vector>

#include "alloc/mapping.h"
#include "blocks/leaf.h"
#include "blocks/utf8.h"
#include "decode/decode.h"
#include "io/blockindex.h"
#include "io/native/dict_extent.h"
#include "io/native/manifest.h"
#include "io/native/mapfile.h"
#include "io/native/record.h"
#include "io/sketch.h"
#include "native_input.h"
#include "runtime/stop.h"
#include "scratch/leaf_str_visit.h"
#include "strviews/strviews.h"

using namespace dravik;

namespace {

// Columns longer than this are accepted but not decoded whole (a single
// Constant record may stand for 2^48 lanes).
constexpr uint64_t DECODE_LANES_MAX = uint64_t(1) << 20;

struct CountVisitor {
    uint64_t bytes = 0, nulls = 0;
    void on_str(uint64_t, const uint8_t* p, uint32_t len) {
        for (uint32_t i = 0; i < len; ++i) bytes += p[i];
    }
    void on_null(uint64_t) { ++nulls; }
};

void decode_whole(const Cell* col) {
    if (col->lanes > DECODE_LANES_MAX) return;
    SketchRegisters regs{};
    ColumnSketch(col, regs);
    (void)sketch_estimate(regs);
    switch (col->kind_enum()) {
        case Kind::Bool: (void)vector_into_bool(col); break;
        case Kind::Float: (void)vector_into_float(col); break;
        case Kind::Str: {
            auto l = vector_into_str(col);
            // An accepted text record decodes to valid UTF-8 in every lane.
            for (const std::string& s : l.values)
                if (!utf8_valid(s)) std::abort();
            StrViews v = build_str_views(CellRef::retain(const_cast<Cell*>(col)));
            if (v.size() != col->lanes) std::abort();
            std::vector<Leaf> leaves;
            vector_leaves(col, leaves);
            std::vector<uint8_t> mask;
            CountVisitor visit;
            for (const Leaf& leaf : leaves) leaf_str_visit(leaf, leaf.lanes, mask, visit);
            // The routes agree on which lanes are null.
            uint64_t nulls = 0;
            for (size_t i = 0; i < l.validity.size(); ++i) {
                nulls += l.validity[i] == 0;
                if ((v.validity[i] & 1) != l.validity[i]) std::abort();
            }
            if (nulls != visit.nulls) std::abort();
            break;
        }
        default: {
            (void)vector_into_int(col);
            BlockIndexBuilder b;
            if (col->enc() == Encoding::Directory)
                for (const Cell* c : col->children()) block_index_add_block(b, c);
            else
                block_index_add_block(b, col);
            if (auto ix = block_index_finish(std::move(b))) (void)parse_block_index(encode_block_index(*ix));
        }
    }
}

std::span<const uint8_t> piece_bytes(std::span<const uint8_t> file, const ExtentPiece& p) {
    if (p.offset > file.size() || p.length > file.size() - p.offset) return {};
    return file.subspan(p.offset, p.length);
}

void run_column(const fuzz::ColumnCase& c) {
    if (auto ix = parse_block_index(piece_bytes(c.file, c.block_index)))
        for (int64_t k : ix->keys) (void)ix->blocks_of(k);
    if (auto regs = parse_sketch_blob(piece_bytes(c.file, c.sketch))) (void)sketch_estimate(*regs);
    if (c.file.empty() || !check_column_header(c.file)) return;
    auto kind = column_kind_from_byte(c.kind);
    if (!kind) return;
    auto m = registered_image_copy(c.file);
    if (!m) return;
    ColumnImage image{m->start, m->length, m->start, *kind};
    {
        CellRef dict;
        bool ok = true;
        if (c.dict.tag == 2 || c.dict.tag == 3) {
            auto d = decode_dict_extent(image, c.dict);
            if (d) {
                dict = std::move(*d);
                decode_whole(dict.get());
            } else {
                ok = false;
            }
        }
        uint64_t rows = 0;
        for (const auto& r : c.records) rows += r.lanes;
        if (ok) {
            auto col = read_record_table(image, c.records, *kind, rows, dict.get());
            if (col) decode_whole(col->get());
        }
    }
    mapping_release(m->start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> in(data + 1, size - 1);
    try {
        if ((data[0] & 1) == 0) {
            auto m = parse_manifest(in);
            if (m && !m->columns.empty()) {
                (void)encode_manifest(*m);
                (void)parse_manifest(in, std::vector<std::string>{m->columns[0].name});
            }
        } else if (auto c = fuzz::read_column_case(in)) {
            run_column(*c);
        }
    } catch (const InternalStop& s) {
        std::fprintf(stderr, "internal stop on fuzz input: %s\n", s.what());
        std::abort();
    }
    return 0;
}
