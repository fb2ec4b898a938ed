// Column sketches: the string hash and register rule, the estimator, one set
// of strings giving the same registers in every Str encoding, and the readers
// of stored sketch and flag extents.
#include "io/sketch.h"

#include <gtest/gtest.h>

#include <cmath>

#include "encode/encode.h"
#include "fixtures.h"
#include "io/native/fileio.h"
#include "io/native/manifest.h"
#include "native_tmpdir.h"
#include "test_util.h"

using namespace dravik;
using namespace dravik::native_test;
using namespace dravik::test_util;

// Pins the hash constants and the rule that turns a hash into a register index and value. The
// later tests build on this: expected registers come from dict_string_hash and sketch_add_hash,
// are compared with what ColumnSketch fills in, and a filled set is then estimated directly or
// stored as a blob and read back through a manifest.
TEST(Sketch, HashAndRegisterRule) {
    EXPECT_EQ(dict_string_hash("abc"), 0x342dfbac819cc559ull);
    EXPECT_EQ(dict_string_hash(""), 0x63c3925e69e9f700ull);
    uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(dict_string_hash(std::span<const uint8_t>(one, 8)), 0xedc63f33c9d6e0f9ull);
    // A word hashes like its eight little-endian bytes, so this must equal the constant above.
    EXPECT_EQ(dict_word_hash(1), 0xedc63f33c9d6e0f9ull);

    SketchRegisters a{}, t{}, f{};
    ColumnSketch(ints({1}).get(), a);
    // The top 12 bits of the hash, 0xedc, give index 3804. The bits after them start 0110, and one
    // leading zero plus one gives 2.
    EXPECT_EQ(a[3804], 2);
    ColumnSketch(ints({1}, Kind::Timestamp).get(), t);
    EXPECT_EQ(a, t);
    ColumnSketch(floats({1.0}).get(), f);
    EXPECT_NE(a, f);
    SketchRegisters s{};
    ColumnSketch(strs({"abc"}).get(), s);
    // The hash of "abc" starts 0x342, which is 834.
    EXPECT_GE(s[834], 1);
}

TEST(Sketch, Estimates) {
    SketchRegisters empty{};
    EXPECT_EQ(sketch_estimate(empty), 0.0);
    // Nulls add no hash, so the registers stay zero.
    ColumnSketch(ints({std::nullopt, std::nullopt}).get(), empty);
    EXPECT_EQ(sketch_estimate(empty), 0.0);

    SketchRegisters r{};
    ColumnSketch(int_constant_vector(77, 1000000).get(), r);
    // A million equal lanes set one register and leave 4095 at zero, so the estimate is 4096 *
    // ln(4096 / zero registers).
    EXPECT_NEAR(sketch_estimate(r), 4096 * std::log(4096.0 / 4095.0), 1e-9);
    EXPECT_NEAR(sketch_estimate(r), 1.00012, 1e-4);

    SketchRegisters many{};
    std::vector<OI> v;
    for (int64_t i = 0; i < 100000; ++i) v.push_back(i * 31);
    ColumnSketch(ints(v).get(), many);
    // The usual error for 4096 registers is 1.04 / 64, about 1.6%, so 5% leaves roughly three
    // deviations.
    EXPECT_NEAR(sketch_estimate(many), 100000.0, 100000.0 * 0.05);
}

// One set of strings, stored in every Str encoding, gives the same registers.
TEST(Sketch, EveryStrEncodingGivesTheSameRegisters) {
    std::vector<std::string> words{"ab", "cd", "x", "", "ab", "cd", "ab", "zz"};
    // Lane 4 is null, while the empty string in lane 3 is valid and counts as a value.
    std::vector<uint8_t> validity{1, 1, 1, 1, 0, 1, 1, 1};
    auto mask = *validity_to_mask(validity);
    std::vector<std::string_view> sv(words.begin(), words.end());
    std::vector<uint64_t> syms;
    for (auto& w : words) syms.push_back(*pack_sym8(w));
    std::vector<std::string_view> distinct{"ab", "cd", "x", "", "zz"};
    // Codes index the distinct list, so "zz" is 4. The null lane still holds an in-range code.
    std::vector<uint32_t> gcodes{0, 1, 2, 3, 0, 1, 0, 4};

    SketchRegisters want{};
    // The reference is hashed straight from the words, without going through any cell.
    for (size_t i = 0; i < words.size(); ++i)
        if (validity[i]) sketch_add_hash(want, dict_string_hash(words[i]));

    StrBuilder db = str_builder_new();
    for (auto d : distinct) str_builder_push(db, d);
    CellRef gdict = str_builder_finish(std::move(db));
    CellRef gd = global_dict_cell(gcodes, mask, gdict->lanes);
    // A copy of gdict becomes the raw child pointer, so the local reference stays usable.
    gd.mut()->child = uint64_t(CellRef(gdict).into_raw());

    std::vector<std::pair<const char*, CellRef>> forms;
    forms.emplace_back("Views", views_block(sv, mask));
    forms.emplace_back("Sym8", sym8_cell_from_u64(syms, mask));
    forms.emplace_back("Sym8For", sym8for_block(syms, mask));
    forms.emplace_back("Dict", dict_str_block(distinct, std::vector<uint8_t>(gcodes.begin(), gcodes.end()), mask));
    forms.emplace_back("GlobalDict", gd);
    for (auto& [name, cell] : forms) {
        ASSERT_TRUE(cell) << name;
        SketchRegisters got{};
        ColumnSketch(cell.get(), got);
        EXPECT_EQ(got, want) << name;
    }
    // A constant: each valid lane adds the one string.
    SketchRegisters c1{}, c2{};
    ColumnSketch(try_constant_str_block(std::vector<std::string_view>(5, "same"), NO_MASK).get(), c1);
    // One add matches five lanes because repeating a hash leaves its register unchanged.
    sketch_add_hash(c2, dict_string_hash("same"));
    EXPECT_EQ(c1, c2);
    // Sym8For of width 0: every lane the base.
    SketchRegisters w0{};
    CellRef zero = sym8for_block(std::vector<uint64_t>(9, *pack_sym8("ab")), NO_MASK);
    // Confirms the block really has width 0 before it is sketched.
    EXPECT_EQ(zero->payload[8], 0);
    ColumnSketch(zero.get(), w0);
    SketchRegisters ab{};
    sketch_add_hash(ab, dict_string_hash("ab"));
    EXPECT_EQ(w0, ab);
}

TEST(Sketch, StoredExtentsAndFlagsAreReadOrAbsent) {
    TmpDir d;
    SketchRegisters regs{};
    ColumnSketch(ints({1, 2, 3, 4}).get(), regs);
    auto blob = encode_sketch_blob(regs);
    // 4096 one-byte registers follow two header bytes, the second being the precision.
    ASSERT_EQ(blob.size(), 4098u);

    std::vector<uint8_t> file(16, 0);
    auto place = [&](const std::vector<uint8_t>& bytes) {
        // Padding must come before the offset is taken: the first blob sits at 16 and ends at
        // 4114, so the next starts at 4120.
        pad_to_8(file);
        ExtentPiece p{file.size(), bytes.size()};
        put_bytes(file, bytes.data(), bytes.size());
        return p;
    };
    auto bad_precision = blob;
    bad_precision[1] = 11;
    ExtentPiece good = place(blob), bad = place(bad_precision);
    ExtentPiece f11 = place({1, 1}), f10 = place({1, 0}), f17 = place({1, 7}), f21 = place({2, 1}), f1 = place({1});
    write_bytes(d.file("c000.dvk"), file);

    Manifest m;
    auto col = [](std::string name, std::vector<SideExtent> ext) {
        return ManifestColumn{name, Kind::Int, "c000.dvk", {}, std::move(ext)};
    };
    auto sk = [](std::vector<ExtentPiece> p) { return SideExtent{uint16_t(ExtentTag::Sketch), 0, 0, std::move(p)}; };
    auto fl = [](ExtentPiece p) { return SideExtent{uint16_t(ExtentTag::ColumnFlag), 0, 0, {p}}; };
    // The split pieces add up to 2000 + 2098 = 4098 bytes and join into the same blob. The short
    // and long extents miss that size by one byte each.
    m.columns = {col("good", {sk({good}), fl(f11)}),
                 col("split", {sk({{good.offset, 2000}, {good.offset + 2000, 2098}}), fl(f10)}),
                 col("short", {sk({{good.offset, 4097}}), fl(f17)}),
                 col("long", {sk({{good.offset, 4099}}), fl(f21)}),
                 col("precision", {sk({bad}), fl(f1)}),
                 col("none", {})};
    ASSERT_TRUE(write_manifest(d.path(), m));
    std::vector<std::string> names{"good", "split", "short", "long", "precision", "none", "missing"};
    auto est = estimate_distinct_counts(d.path() + "///", names);
    ASSERT_TRUE(est) << est.error().display();
    ASSERT_EQ(est->size(), names.size());
    // The fallback of -1 makes an absent estimate fail here.
    EXPECT_NEAR((*est)[0].value_or(-1), 4.0, 0.01);
    EXPECT_EQ((*est)[1], (*est)[0]);
    for (size_t i = 2; i < names.size(); ++i) EXPECT_FALSE((*est)[i].has_value()) << names[i];

    auto flags = read_column_flags(d.path(), names);
    ASSERT_TRUE(flags);
    // Only {1, 1} reads as 1. {1, 0}, {1, 7} and the lone byte read as 0, while {2, 1} gives 2, as
    // do a column without a flag and an unknown name.
    EXPECT_EQ(*flags, (std::vector<uint8_t>{1, 0, 0, 2, 0, 2, 2}));

    // A missing directory fails the whole call, whereas an unusable sketch only empties its own
    // entry.
    EXPECT_FALSE(estimate_distinct_counts(d.file("nothing-here"), names));
}
