// Writes the seed corpus of the native storage fuzz target into the directory
// given as its argument: every test fixture column as a column file (stored
// through the storage encoder and also record by record as it is), the
// dictionary-coded columns with their dictionary in both extent forms, and
// sketches, block indexes and manifests beside them, and text columns of
// multi-byte strings in every text encoding.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "fixtures.h"
#include "encode/encode.h"
#include "io/blockindex.h"
#include "io/native/dict_extent.h"
#include "io/native/fileio.h"
#include "io/native/manifest.h"
#include "io/native/record.h"
#include "io/native/storage.h"
#include "io/sketch.h"
#include "native_input.h"

using namespace dravik;

namespace {

struct Writer {
    std::filesystem::path dir;
    int n = 0;
    void write(const std::vector<uint8_t>& bytes) {
        std::ofstream f(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
};

std::vector<const Cell*> blocks_of(const Cell* c) {
    if (c->lanes == 0) return {};
    if (c->enc() == Encoding::Directory) {
        auto k = c->children();
        return {k.begin(), k.end()};
    }
    return {c};
}

// Appends the side extents (sketch, block index) and fills the case's pieces.
void add_side_extents(const Cell* column, std::vector<uint8_t>& file, fuzz::ColumnCase& c) {
    SketchRegisters regs{};
    ColumnSketch(column, regs);
    pad_to_8(file);
    auto sk = encode_sketch_blob(regs);
    c.sketch = {file.size(), sk.size()};
    put_bytes(file, sk.data(), sk.size());
    if (!is_int_laned(column->kind_enum())) return;
    BlockIndexBuilder b;
    for (const Cell* blk : blocks_of(column)) block_index_add_block(b, blk);
    if (auto ix = block_index_finish(std::move(b))) {
        pad_to_8(file);
        auto bytes = encode_block_index(*ix);
        c.block_index = {file.size(), bytes.size()};
        put_bytes(file, bytes.data(), bytes.size());
    }
}

void emit(Writer& w, const Cell* column, std::vector<uint8_t> file, std::vector<RecordRef> refs, SideExtent dict) {
    fuzz::ColumnCase c;
    c.kind = column->kind;
    c.records = std::move(refs);
    c.dict = std::move(dict);
    add_side_extents(column, file, c);
    c.file = file;
    w.write(fuzz::write_column_case(c));

    Manifest m;
    m.total_rows = column->lanes;
    ManifestColumn mc{"col", column->kind_enum(), column_file_name(0), c.records, {}};
    mc.extents.push_back({uint16_t(ExtentTag::Sketch), 0, 0, {c.sketch}});
    if (c.dict.tag) mc.extents.push_back(c.dict);
    if (c.block_index.length) mc.extents.push_back({uint16_t(ExtentTag::BlockIndex), 0, 0, {c.block_index}});
    m.columns.push_back(mc);
    std::vector<uint8_t> man{0};
    auto enc = encode_manifest(m);
    man.insert(man.end(), enc.begin(), enc.end());
    w.write(man);
}

void seed_column(Writer& w, const Cell* column) {
    std::vector<const Cell*> blocks = blocks_of(column);
    bool coded = !blocks.empty() && blocks[0]->enc() == Encoding::GlobalDict;
    if (!coded) {
        std::vector<uint8_t> stored;
        write_column_header(stored);
        auto refs = write_column_records(column, stored);
        emit(w, column, stored, refs, {});
    }
    // Record by record as the cells are, dictionary extent first for codes.
    for (uint16_t tag : coded ? std::vector<uint16_t>{2, 3} : std::vector<uint16_t>{0}) {
        std::vector<uint8_t> file;
        write_column_header(file);
        SideExtent dict{tag, 0, 0, {}};
        if (tag == 2) {
            for (const auto& r : write_column_records(blocks[0]->child_cell(), file)) dict.pieces.push_back({r.offset, r.lanes});
        } else if (tag == 3) {
            auto l = vector_into_str(blocks[0]->child_cell());
            std::vector<std::string_view> entries(l.values.begin(), l.values.end());
            auto blob = encode_fsst_dictionary(entries);
            pad_to_8(file);
            dict.pieces.push_back({file.size(), blob->size()});
            put_bytes(file, blob->data(), blob->size());
            pad_to_8(file);
        }
        std::vector<RecordRef> refs;
        for (const Cell* b : blocks) {
            refs.push_back({file.size(), b->lanes});
            serialize_record(b, file);
        }
        emit(w, column, file, refs, dict);
    }
}

// An Int column of 64 small blocks whose values are scattered over few blocks
// each, so that it gets a block index.
CellRef indexed_column() {
    std::vector<CellRef> blocks;
    for (uint64_t blk = 0; blk < 64; ++blk) {
        std::vector<int64_t> v(16);
        for (uint64_t i = 0; i < v.size(); ++i) v[i] = int64_t((blk * 37 + i % 3) % 300);
        blocks.push_back(plain_int_block(v, NO_MASK));
    }
    return directory_cell(Kind::Int, std::move(blocks), 64 * 16, false);
}

// Text columns of strings beyond ASCII in every text encoding, so that the
// UTF-8 checks of the record reader see well-formed multi-byte text to damage.
std::vector<CellRef> text_columns() {
    const std::vector<std::string> words = {"é", "ü€", "日本", "ß", "naïve", "ça va", "😀", "Ωmega"};
    std::vector<std::string> shortv, longv, few;
    for (uint64_t i = 0; i < 300; ++i) {
        shortv.push_back(words[i % words.size()]);
        longv.push_back("long text " + words[i % words.size()] + " number " + std::to_string(i));
        few.push_back("a dictionary entry " + words[i % 3]);
    }
    auto views_of = [](const std::vector<std::string>& v) {
        return std::vector<std::string_view>(v.begin(), v.end());
    };
    std::vector<CellRef> out;
    auto sv = views_of(shortv), lv = views_of(longv), fv = views_of(few);
    std::vector<std::string_view> same(40, "même texte");
    if (CellRef c = try_constant_str_block(same, NO_MASK)) out.push_back(std::move(c));
    if (CellRef c = try_sym8_block(sv, NO_MASK)) out.push_back(std::move(c));
    std::vector<uint64_t> syms;
    for (std::string_view s : std::vector<std::string_view>(sv.begin(), sv.begin() + 3))
        if (auto sym = pack_sym8(s)) syms.push_back(*sym);
    if (!syms.empty()) out.push_back(sym8for_block(syms, NO_MASK));
    out.push_back(views_block(lv, NO_MASK));
    if (CellRef c = try_dict_str_block(fv, NO_MASK)) out.push_back(std::move(c));
    if (CellRef c = try_dict_str_block(sv, NO_MASK)) out.push_back(std::move(c));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    Writer w{argv[1]};
    std::filesystem::create_directories(w.dir);
    for (auto& tc : fixtures::roundtrip_cases()) seed_column(w, tc.column.get());
    CellRef ix = indexed_column();
    seed_column(w, ix.get());
    for (const CellRef& c : text_columns()) seed_column(w, c.get());
    std::printf("wrote %d seeds\n", w.n);
    return 0;
}
